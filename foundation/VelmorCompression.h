// Compression of whole strings (zlib streams) and of one local file into a new zip archive.
// The relay connection sends its compressed RPC messages with DeflateCStr/InflateCStr; the backup
// reports zip their run log with ZipSingleFile.
//
// What it is not: a streaming interface. The whole input and the whole output stay in memory;
// archives with more than one entry, reading archives, gzip and bzip2 are elsewhere.
//
// Threads: no shared state; any thread may call any function.
#pragma once

#include "CStrMgr.h"

// InflateCStr refuses to expand beyond this many bytes: a small message can claim to expand to
// gigabytes, and the whole result is kept in memory.
static const unsigned VELMOR_INFLATE_MAX_OUTPUT = 256u * 1024u * 1024u;

// One zlib stream (RFC 1950: two-byte header, deflate data, Adler-32) of the bytes of `data`
// (its length delimits it, embedded NULs included), at zlib's default level.
CStr DeflateCStr(const CStr& data);

// The bytes of the one zlib stream in `data`. Throws xDeflateError when the stream is corrupt,
// needs a preset dictionary, ends before its end, is followed by further bytes, or would expand
// to more than `maxOutput` bytes (at most VELMOR_INFLATE_MAX_OUTPUT; a larger value is lowered
// to it). `expectedLength`, when the caller knows it (a stored size), sizes the output buffer
// at once; it is only a hint: any other length is still inflated whole or refused as above.
CStr InflateCStr(const CStr& data, unsigned maxOutput = VELMOR_INFLATE_MAX_OUTPUT, unsigned expectedLength = 0);

// Writes a new zip archive at `zipPath` with one entry named `entryName` holding the content of
// `sourcePath` (deflate, level 9, no date, no extra fields, no entry comment; archive comment
// "No Comment"). `displayName` names the file in error messages. Returns 0; every failure throws
// (xFileOpenFailed, xFileReadFailed, xFileWriteFailed) and leaves no archive at `zipPath`.
int ZipSingleFile(const char* sourcePath, const char* entryName, const char* zipPath, const char* displayName);
