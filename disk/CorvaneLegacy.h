// CorvaneLegacy: the 1.0 disk layout (layout type 1). Object names carry the depth of the path,
// the escaped path and the kind (CorvaneLegacyNames.h draws them); an entry's attributes live in
// an empty attribute object named after the entry and the escaped attribute text, listed right
// after the entry itself:
//
//     1.Docs.dir                         the directory /Docs
//     2.Docs.a_-txt.file                 the file /Docs/a.txt
//     2.Docs.a_-txt.file.mtime_005.attr  its attributes "mtime" = "5"
//
// New files are encrypted when the disk has an encryption key. The layout is also the reading
// side of a conversion to the 2.0 layout (IConverterSource.h).
//
// What it is not: the naming rules themselves (CorvaneLegacyNames.h), the shared network
// operations (CorvaneSimple.h) or the storage binding.
#pragma once

#include "CorvaneSimple.h"
#include "IConverterSource.h"

class CorvaneLegacy : public CorvaneSimple, public IConverterSource {
public:
    CorvaneLegacy() = default;
    ~CorvaneLegacy() override = default;

    DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
    // Replaces the entry's attribute object; equal attributes write nothing, and the root has
    // none.
    void SetFileAttributes(const char* path, const CStr& attributes, int runId) override;
    // The walk by depth: parents are met before their children.
    using CorvaneBase::RunConsistencyCheck;
    void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) override;
    void CancelActiveOperation(int operationId) override;
    // The storage secret key, "encryptionKey" for new files and the "decryptionKeys".
    void SetupKeyManager() override;

    CStr GetObjectName(const char* path, CVFileType fileType) override;
    CStr GetPathFromObjectName(FoundObjectType foundType, const char* objectName, CVFileType& fileType,
                               CStr* attributes) override;
    CStr GetPrefixForDirectory(const char* path) override;
    const char* GetListingSeparator() override;
    // An empty object named by GetAttributeFilename.
    void DeleteAttributesObject(const char* path, CVFileType fileType, const CStr& attributes) override;
    void CreateAttributesObject(const char* path, CVFileType fileType, const CStr& attributes) override;
    void CheckInvalidHexChars(const char* objectName) override;

    // The disk's storage request (inside its per-object lock), from which a conversion copies
    // objects on the server.
    BaseStorageRequest* GetS3Request() override;
};
