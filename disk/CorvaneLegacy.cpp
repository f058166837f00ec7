// The 1.0 layout: its naming rules through CorvaneLegacyNames, its attribute objects and the
// setting of attributes, its key set-up and its side of a layout conversion.
#include "CorvaneLegacy.h"

#include <cstring>
#include <memory>

#include "ActiveOperation.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneLegacyNames.h"
#include "DirectoryEntry.h"
#include "VelmorTime.h"

// Implements a layout in which an entry's attributes are part of an object's name. The naming
// methods delegate to CorvaneLegacyNames, passing file kinds as plain ints. SetFileAttributes ties
// the rest together: it looks up the entry, creates and deletes attribute objects, then updates
// the directory cache, notifies observers and logs the outcome. Listing and cancelling go straight
// to CorvaneSimple.
DirectoryList* CorvaneLegacy::GetDirectoryListing(const char* path, bool* found)
{
    return CorvaneSimple::GetDirectoryListing(path, found);
}

void CorvaneLegacy::CancelActiveOperation(int operationId)
{
    CorvaneSimple::CancelActiveOperation(operationId);
}

void CorvaneLegacy::RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories)
{
    RunConsistencyCheckInternal(errors, fixed, files, directories, true);
}

void CorvaneLegacy::SetupKeyManager()
{
    BucketConfig* config = GetRunningConfiguration();
    CV_ASSERT(config != nullptr);
    GetKeyManager()->SetKeys(config->GetSecretKey(), config->encryptionKey.value, &config->decryptionKeys.values, false,
                             nullptr);
}

BaseStorageRequest* CorvaneLegacy::GetS3Request()
{
    return GetStorageRequest();
}

// ---------------------------------------------------------------------------------------------
// Names

CStr CorvaneLegacy::GetObjectName(const char* path, CVFileType fileType)
{
    // The kind crosses as a number, so the values of CVFileType must stay in step with those
    // CorvaneLegacyNames expects. A null path is treated as an empty one.
    return CorvaneLegacyNames::GetObjectName(path != nullptr ? path : "", static_cast<int>(fileType));
}

CStr CorvaneLegacy::GetPathFromObjectName(FoundObjectType foundType, const char* objectName, CVFileType& fileType,
                                          CStr* attributes)
{
    int kind = 0;
    CStr path =
        CorvaneLegacyNames::GetPathFromObjectNameStatic(static_cast<int>(foundType), objectName, kind, attributes);
    // Set only once the name has been parsed; if parsing throws, the caller's fileType is
    // unchanged.
    fileType = static_cast<CVFileType>(kind);
    return path;
}

CStr CorvaneLegacy::GetPrefixForDirectory(const char* path)
{
    return CorvaneLegacyNames::GetPrefixForDirectory(path != nullptr ? path : "");
}

const char* CorvaneLegacy::GetListingSeparator()
{
    return CorvaneLegacyNames::GetListingSeparator();
}

void CorvaneLegacy::CheckInvalidHexChars(const char* objectName)
{
    CorvaneLegacyNames::CheckInvalidHexChars(objectName);
}

// ---------------------------------------------------------------------------------------------
// Attributes

void CorvaneLegacy::CreateAttributesObject(const char* path, CVFileType fileType, const CStr& attributes)
{
    try {
        GetStorageRequest()->UploadEmptyFile(
            CorvaneLegacyNames::GetAttributeFilename(path, static_cast<int>(fileType), attributes), false);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void CorvaneLegacy::DeleteAttributesObject(const char* path, CVFileType fileType, const CStr& attributes)
{
    try {
        // The attribute text is part of the name, so the caller must pass the text the object was
        // created with, not the new one.
        GetStorageRequest()->DeleteFile(
            CorvaneLegacyNames::GetAttributeFilename(path, static_cast<int>(fileType), attributes));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void CorvaneLegacy::SetFileAttributes(const char* path, const CStr& attributes, int runId)
{
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    // Stands outside the try block, so an exception from this check is not logged here.
    CheckBucketAccess(kBucketAccessWrite);
    CStr pathText(path);
    ActiveOperation operation(GetActiveOperations(), OperationType::SetAttr, pathText);
    int64_t start = Now();
    try {
        std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(pathText));
        if (entry == nullptr) {
            CV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
        }
        // More than a shortcut: with equal texts, the create and delete below would address the
        // same object and leave the entry with none.
        if (entry->attributes == attributes) {
            return;
        }
        const CVFileType kind = entry->isDirectory ? cvfDirectoryAttributes : cvfFileAttributes;
        // The new attribute object before the old one goes: a failure in between leaves two,
        // which the next listing resolves (the newer wins), never none.
        if (attributes.GetLength() > 0) {
            // Empty new attributes create nothing, so clearing them comes down to the delete
            // below.
            CreateAttributesObject(pathText, kind, attributes);
        }
        if (entry->attributes.GetLength() > 0) {
            // Uses the old text still held in the entry. If that was "mtime" = "5" on /Docs/a.txt,
            // this removes 2.Docs.a_-txt.file.mtime_005.attr.
            DeleteAttributesObject(pathText, kind, entry->attributes);
        }
        // Changed only after the storage calls succeed and the old text is no longer needed; a
        // failure above leaves the cache without the new attributes.
        entry->attributes = attributes;
        GetDirectoryCache()->AddUpdateCachedDirectoryEntry(entry->GetDirectoryFromPath(), entry.get());
        NotifyObservers(pathText, entry->isDirectory ? fseFolder : fseFile, fsoChanged);
    } catch (CVException& e) {
        // A missing entry is logged here too, since its exception is thrown inside the try block.
        LogNetworkOperation(runId, OperationType::SetAttr, pathText, 0, 0, start, &e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, OperationType::SetAttr, pathText, 0, 0, start, nullptr);
}
