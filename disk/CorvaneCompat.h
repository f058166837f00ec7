// CorvaneCompat: the compatible disk layout (layout type 0). Every file is a plain object named
// by its path, every directory an empty object with a trailing "/", so other S3 tools see the
// disk as an ordinary folder tree:
//
//     root directory (any kind)       0.dir
//     file /a/b.txt                   a/b.txt
//     directory /a/b                  a/b/
//     listing prefix of /a/b          a/b/        (root: empty), delimiter "/"
//
// The layout keeps no attributes and writes nothing encrypted: a disk encryption key is moved
// to the list of decryption keys, so files written encrypted before stay readable. A
// directory's placeholder does not change when its contents do, so every directory check
// reports a change and the directory cache lists again.
//
// What it is not: the shared network operations (CorvaneSimple.h) or the storage binding.
//
// A file at the root named "0.dir" would share its object with the root directory and vanish
// from every listing; such a name is refused.
#pragma once

#include "CorvaneSimple.h"

class CorvaneCompat : public CorvaneSimple {
public:
    // The root directory's object.
    static const char* const kRootObjectName;

    CorvaneCompat() = default;
    ~CorvaneCompat() override = default;

    // Attributes are not kept: these do nothing.
    void SetFileAttributes(const char* path, const CStr& attributes, int runId) override;
    // One listing of the whole bucket.
    using CorvaneBase::RunConsistencyCheck;
    void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) override;
    bool SupportsAttributes() override;
    // Files as the base; a directory is always reported changed with a fresh random version
    // and the current time.
    bool CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* modifiedTime) override;
    // Moves "encryptionKey" into "decryptionKeys" (once) and gives the key manager no key for
    // new files.
    void SetupKeyManager() override;

    CStr GetObjectName(const char* path, CVFileType fileType) override;
    CStr GetPathFromObjectName(FoundObjectType foundType, const char* objectName, CVFileType& fileType,
                               CStr* attributes) override;
    CStr GetPrefixForDirectory(const char* path) override;
    const char* GetListingSeparator() override;
    void DeleteAttributesObject(const char* path, CVFileType fileType, const CStr& attributes) override;
    void CreateAttributesObject(const char* path, CVFileType fileType, const CStr& attributes) override;
    void CheckInvalidHexChars(const char* objectName) override;
};
