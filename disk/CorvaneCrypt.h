// Per-object encryption of file data: the crypt headers of an encrypted object, the choice of
// cipher for a new upload (WriteSetupEncryption) and the three data callbacks through which
// every upload and download of the disk layer passes, so that the storage holds cipher text
// while callers, cache files and digests only ever see plain data.
//
// Crypt headers (the prefix is the storage's metadata prefix: "x-amz-meta-" on S3 and Google
// storage, "X-Object-Meta-" on Loftstore):
//
//     <prefix>crypt: aes_salted_<key hash>       written now: AES-256 in counter mode
//                    rc4_salted_<key hash>       read only: RC4
//                    rc4_awskey                  read only: RC4 under the account's secret key
//     <prefix>crypt-salt: <salt text>            written: 32 lower-case hex digits (MD5 of 16
//                                                random bytes); read: any text, URL-decoded;
//                                                absent or empty means no salt
//
// A new upload's header block is "%scrypt: %s\r\n%scrypt-salt: %s\r\n" (prefix, crypt value,
// prefix, salt). The key hash is KeyManager's; the ciphers are ActiveOperation's.
//
// Not here: the key file (KeyFileManager.h), the storage requests that carry the headers, and
// the file operations that fill the two records below.
//
// Threads: the callbacks of one transfer run on the thread of its storage request; the records
// and the operation belong to that transfer alone. The key manager is shared and locked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ActiveOperation.h"
#include "CStrMgr.h"
#include "KeyManager.h"
#include "VelmorHTTP.h"
#include "VelmorServerData.h"

// The read record of one object download, handed to the storage request as the callbacks'
// context. Nothing in it is owned but the scratch buffer of decrypted pieces.
struct ReadFileUserData {
    // The caller's callback for each plain piece, and its value handed back in the context.
    HTTPDataReceivedCallback m_DataCallback = nullptr;
    void* m_UserData = nullptr;
    // Open cache file that receives the plain content, or null; bytes written to it since its
    // writeback was last started.
    FILE* m_CacheFile = nullptr;
    int64_t m_CacheBytesUnsynced = 0;
    // Progress, cancel flag and cipher of the read.
    ActiveOperation* m_Operation = nullptr;
    // The disk's keys, for the cipher that the object's headers name.
    KeyManager* m_KeyManager = nullptr;
    // Content-Length of the answer; plain bytes passed on so far.
    int64_t m_ContentLength = 0;
    int64_t m_BytesReceived = 0;
    // The ETag found in the answer's headers.
    CStr m_Etag;
    // The object byte that the answer's first byte stands at (a ranged read starts late), so
    // that the cipher starts there.
    int64_t m_Offset = 0;
    // The answer's crypt and salt header values as found ("<crypt> <salt>", empty without
    // crypt header), and whether the answer named a content encoding other than "identity":
    // the ranges of one file must agree on both.
    CStr m_CryptHeaders;
    bool m_ContentEncoded = false;
    // The storage's metadata header prefix.
    const char* m_MetadataPrefix = nullptr;
    // Where each encrypted piece is decrypted; grown to the largest piece, then reused.
    std::vector<char> m_Plain;
};

// The write record of one upload, handed to the storage request as its data source's context.
// Nothing in it is owned.
struct WriteFileUserData {
    // The caller's data source and its context.
    HTTPDataSourceCallback m_DataCallback = nullptr;
    void* m_UserData = nullptr;
    // Open cache file that receives the plain content, or null.
    FILE* m_CacheFile = nullptr;
    // Progress, cancel flag, digest and cipher of the upload.
    ActiveOperation* m_Operation = nullptr;
    // Plain bytes supplied so far.
    int64_t m_BytesSupplied = 0;
};

// Prepares the encryption of one upload.
//   encrypt:      whether the object is to be encrypted (the disk's encryption key is set);
//   update:       in/out, whether the upload is a block-level update (null: it is not);
//   headers:      out, the header block for the storage request (empty: no headers);
//   serverCrypt:  null, or the cipher and salt of the existing object or partial upload as the
//                 relay server reported them;
//   resume:       null, or the resume record of a resumed upload.
// An existing encryption under the disk's current key is continued (same headers, same key
// stream). Any other existing encryption cannot be continued: the update is turned off, or else
// the resume offset is set to 0, and the upload gets a new salt like a new object. A new
// encryption draws a random salt number and salt text from the crypto library's generator.
void WriteSetupEncryption(bool encrypt, bool* update, CStr& headers, ActiveOperation* operation,
                          const _ServerCryptData* serverCrypt, ServerResumeData* resume, KeyManager* keyManager,
                          const char* metadataPrefix);

// Header callback of every object download (context: ReadFileUserData). Stores the content
// length and ETag and sets up the cipher that the crypt headers name; an object without crypt
// header, or with a crypt value of no known form, is read as stored. A failed key lookup
// (xInvalidEncryptionHeader, xUnknownEncryptionKey) propagates out of the download, and so
// does xNotSupported for an RC4 object read from an offset other than 0.
void OnNetworkReadHeader(int status, int64_t contentLength, CStr headers, void* userData);

// Data callback of every download (context.userData: ReadFileUserData). Decrypts the piece,
// then throws xOperationAborted when the operation was cancelled, then hands the plain piece
// to the caller's callback, counts it, reports progress and appends it to the cache file
// (xFileWriteFailed when that fails).
void OnNetworkReadData(const char* data, int length, const HTTPDataReceivedContext& context);

// Data source of every upload (context: WriteFileUserData). Throws xOperationAborted when the
// operation was cancelled, before anything else; asks the caller's source for up to `maximum`
// bytes; when it answers true, the plain bytes go to the cache file (xFileWriteFailed when that
// fails), the operation's digest and progress, and are then encrypted in place. Returns the
// caller's answer.
bool OnNetworkWriteFileGetData(char* buffer, int* length, int maximum, void* userData);
