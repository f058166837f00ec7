// CorvaneAdvNames: the naming rules of the 2.0 layout that need no storage: markers, the names
// of pointer and content objects and how they are read back, the encoding of an entry's
// attributes inside a pointer name, the encryption of file names, and the new name that a
// listing gives the older of two entries with one path.
//
// What it is not: it does no storage I/O, looks nothing up in the directory cache and holds no
// keys; the disk object passes the file-name key in for each call and does the listing, the
// parent look-ups and the repairs itself.
//
// Object names of a 2.0 disk (every pointer object holds 16 random bytes; its ETag versions
// the entry):
//
//     "0.dir"                                          the root directory (marker "ROOT")
//     parent/marker/dir/name[/attributes]              a directory
//     parent/marker/file/name/size/blocksize[/attributes]   a file
//     FILES/marker/block                               a file's data (block 0)
//     FILES/marker/renamed-from                        a rename mark: empty, written before the
//                                                      pointer whose name's MD5 (32 lower-case
//                                                      hex digits) is `from` is written again
//                                                      under another name (CorvaneAdv.h)
//
// "parent" and "marker" are markers: 32 lower-case hex digits, the first 8 the creation second
// (low 32 bits, little-endian bytes), the rest random; the children of the root have the parent
// "ROOT". Markers are ordered by their second read as a number, then by the other 24 digits in
// byte order (CompareMarkers). A file's new version whose second is not past that of the version
// it replaces takes that second and continues from its digits (CreateMarkerAfter), so that two
// pointers of one name that a listing dates to the same second still tell the newer version.
// "name" is the last path component, plain or encrypted (below). Sizes and block sizes
// are decimal. A name is at most 1023 characters long.
//
// Attributes (key, NUL, value, NUL, ...) are written byte by byte without their final NUL:
//
//     NUL -> "-"      "-" -> "_-"      "_" -> "__"
//     bytes below 0x20, 0x3A-0x40, above 0x7E, '*', '"', '/', '\' -> "_" and two lower-case hex
//     anything else   -> itself
//
// Encrypted names: the name's bytes, filled with zero bytes up to a multiple of 16, are
// encrypted with AES-256-CBC under the disk's file-name key, with the marker's first 16 bytes
// (read as hex) as initialisation vector, and written in Base64 with '[' and ']' as the 62nd and
// 63rd characters and '_' as padding.
//
// Every operation is static and stateless; any thread may call them. Failures are CVExceptions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "CStrMgr.h"

// The length of a file-name key: AES-256.
const size_t kAdvFilenameKeyLength = 32;
// The length of a marker in hex digits.
const unsigned kAdvMarkerLength = 32;
// The longest object name that is written or read.
const unsigned kAdvMaxObjectNameLength = 1023;

// What an object name says. For the root ("0.dir"): parent marker and marker "ROOT", empty
// name, a directory. For a content object: the marker and the block number, nothing else.
struct ParsedObjectName {
    CStr parentMarker;
    CStr marker;
    // The name component as stored: encrypted when the disk encrypts names; empty when the
    // pointer name has none.
    CStr name;
    bool isDirectory = false;
    int64_t size = 0;
    int32_t blockSize = 0;
    bool hasAttributes = false;
    // The attribute component as stored (still encoded), when hasAttributes.
    CStr encodedAttributes;
    bool isContentObject = false;
    int32_t blockNumber = 0;
};

class CorvaneAdvNames {
public:
    // A new marker: the current time (Now(), so tests can fix it) and 24 random hex digits from
    // the crypto library's generator.
    static CStr CreateMarker();
    // A new marker that orders after `previous` (a marker of the version being replaced): a
    // fresh one when it does; else one of `previous`'s second whose other digits are
    // `previous`'s plus one plus 64 random bits (the next second, fresh, when they would
    // overflow). A `previous` that is null or no marker of this layout orders before any marker.
    static CStr CreateMarkerAfter(const char* previous);
    // Which of two markers is the later: their seconds as numbers, then the other digits in byte
    // order; a text that is no marker (32 lower-case hex digits) orders before every marker, and
    // such texts among themselves in byte order. Negative, 0 or positive like strcmp. This is how
    // a listing and the consistency check tell apart two pointers of one name of the same
    // second; the check's query (ConsistencyDB) orders by the same key.
    static int CompareMarkers(const char* a, const char* b);

    // The pointer name of an entry. `name` is its last path component; it is encrypted when
    // `encryptNames` is set, with `filenameKey` (kAdvFilenameKeyLength bytes). Sizes are
    // written for files only; the attributes when they are not empty.
    // Throws xInvalidFilename for a name that could not be read back as it was written (empty,
    // ".", "..", or holding "/" when not encrypted) and for a result longer than
    // kAdvMaxObjectNameLength; xAssertFailed when `encryptNames` is set without a key.
    static CStr GetObjectName(const char* name, const char* marker, const char* parentMarker, bool isDirectory,
                              int64_t size, int32_t blockSize, const CStr& attributes, bool encryptNames,
                              const unsigned char* filenameKey);
    // "FILES/<marker>/<block>".
    static CStr GetContentObjectName(const char* marker, int32_t blockNumber);
    // "FILES/<marker>/renamed-<MD5 of fromPointer>", the mark of a rename away from the pointer
    // `fromPointer`; whether a name is such a mark (its marker and digest into the arguments
    // that are not null). A rename mark is no content object: ParseObjectName refuses it.
    // PointerDigest: the MD5 of a pointer name in lower-case hex, as a mark holds it.
    static CStr GetRenameMarkName(const char* marker, const char* fromPointer);
    static bool IsRenameMarkName(const char* objectName, CStr* marker, CStr* fromDigest = nullptr);
    static CStr PointerDigest(const char* pointerName);
    // "FILES/<marker>/": one listing shows the content and its rename mark.
    static CStr GetContentPrefix(const char* marker);

    // Reads an object name. Throws xInvalidFilename "Object name too long: %s" and "Invalid
    // object name: %s". The name component is returned as stored (see DecryptFilename).
    static ParsedObjectName ParseObjectName(const char* objectName);

    // The two directions of the attribute encoding. DecodeAttributes always returns a text that
    // ends in NUL and throws xInvalidFilename "Invalid attribute string: %s" when its NUL count
    // is odd (a key without value).
    static CStr EncodeAttributes(const CStr& attributes);
    static CStr DecodeAttributes(const char* encoded);

    // File-name encryption with the entry's own marker as initialisation vector. An empty name
    // stays empty. DecryptFilename throws xInvalidFilename "Invalid encrypted file name: %s"
    // (the stored text) when the text is no whole number of cipher blocks or when the plain
    // name would be ".", ".." or hold "/"; a name that decrypts to nothing is returned empty.
    static CStr EncryptFilename(const char* name, const char* marker, const unsigned char* filenameKey);
    static CStr DecryptFilename(const char* encrypted, const char* marker, const unsigned char* filenameKey);

    // The path that a listing gives the older of two entries with one path: "-" and the marker
    // inserted before the last "." of the last path component, or appended when it has none.
    static CStr MakeDuplicateEntryPath(const char* path, const char* marker);

    // Of two names of one marker (one entry's pointers under two names: a move or a rename
    // between its two steps, one cut between them, or one the store carried out late), whether
    // `a` is the one shown -- by a listing, which only leaves the other out, and by the
    // consistency check, which removes the other. A repair's name (`repairName`: one a listing or
    // a check gave, never the user) loses to the user's own; then a name with a byte of 0x80 or
    // above wins over one without; then the pointer the store dates later (`time`, seconds)
    // wins: the newer name. Within one second nothing tells the steps apart, so the smaller
    // name in byte order wins, alike on every client. `name` is the entry's name or path;
    // both sides give the same kind. Two names that one writer wrote (`writer`, as the pointers
    // hold it; 0: unknown) go by that writer's `stamp` right after the repair rule: the writer's
    // later write is the name it did not leave, even when the store dates the other later (a
    // write whose answer was lost, landed after the writer's next change).
    struct NameOfMarker {
        int64_t time;
        const char* name;
        bool repairName;
        uint64_t writer = 0;
        uint64_t stamp = 0;
    };
    static bool PrefersName(const NameOfMarker& a, const NameOfMarker& b);
};
