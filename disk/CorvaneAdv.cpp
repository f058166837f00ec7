// The 2.0 layout's object names as the disk object uses them: markers, pointer names of
// entries (with the disk's file-name key), the look-up of a path's marker, the key set-up
// through the key file, and the shared pieces of the changes. The listing
// is in CorvaneAdvListing.cpp, file writes and deletions in CorvaneAdvWrite.cpp, directories,
// copies, moves and attributes in CorvaneAdvChanges.cpp.
#include "CorvaneAdv.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneAdvNames.h"
#include "CorvaneSupport.h"
#include "DirectoryCache.h"
#include "DirectoryEntry.h"
#include "KeyFileManager.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"

const char* const CorvaneAdv::kRootObjectName = "0.dir";
const char* const CorvaneAdv::kRootMarker = "ROOT";

CorvaneAdv::CorvaneAdv() = default;

CorvaneAdv::~CorvaneAdv() = default;

// ---------------------------------------------------------------------------------------------
// Names

void CorvaneAdv::CreateMarker(char* buffer)
{
    CreateMarkerAfter(nullptr, buffer);
}

void CorvaneAdv::CreateMarkerAfter(const char* previous, char* buffer)
{
    CStr marker = CorvaneAdvNames::CreateMarkerAfter(previous);
    if (marker.GetLength() >= kMarkerBufferSize) {
        CV_THROW(xAssertFailed, "counter.Len() < STANDARD_MARKER_LENGTH");
    }
    memcpy(buffer, marker.GetString(), marker.GetLength() + 1);
}

bool CorvaneAdv::GetFilenameKey(unsigned char key[kAdvFilenameKeyLength])
{
    static_assert(kAdvFilenameKeyLength == KeyManager::kFileNameKeySize, "one key length for names");
    return GetKeyManager()->CopyFileNameKey(key);
}

CStr CorvaneAdv::GetObjectName(const char* name, const char* marker, const char* parentMarker, bool isDirectory,
                               int64_t size, int32_t blockSize, const CStr& attributes)
{
    unsigned char key[kAdvFilenameKeyLength];
    bool encrypt = GetFilenameKey(key);
    CStr objectName;
    try {
        objectName = CorvaneAdvNames::GetObjectName(name, marker, parentMarker, isDirectory, size, blockSize,
                                                    attributes, encrypt, encrypt ? key : nullptr);
    } catch (CVException& e) {
        OPENSSL_cleanse(key, sizeof(key));
        CV_RETHROW(e);
    }
    OPENSSL_cleanse(key, sizeof(key));
    return objectName;
}

CStr CorvaneAdv::GetObjectNameFromEntry(DirectoryEntry* entry)
{
    const char* path = entry->GetPath();
    if (path[0] == '\0') {
        return CStr(kRootObjectName);
    }
    CStr parentMarker;
    CStr parent = GetBucketParentDirectory(path, false);
    if (!GetMarkerForPath(parent, parentMarker)) {
        CV_THROW_FORMAT(xParentDirectoryNotFound, "Missing parent directory for: %s", path);
    }
    if (entry->GetMarker() == nullptr || entry->GetMarker()[0] == '\0') {
        CV_THROW_FORMAT(xMissingMarker, "Missing marker for: %s", path);
    }
    return GetObjectName(entry->GetFileNameFromPath(), entry->GetMarker(), parentMarker, entry->isDirectory,
                         entry->size, entry->blockSize, entry->attributes);
}

bool CorvaneAdv::GetMarkerForPath(const char* path, CStr& marker)
{
    if (path == nullptr || path[0] == '\0') {
        marker = kRootMarker;
        return true;
    }
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr) {
        return false;
    }
    if (entry->GetMarker() == nullptr || entry->GetMarker()[0] == '\0') {
        CV_THROW_FORMAT(xMissingMarker, "Missing marker for: %s", path);
    }
    marker = entry->GetMarker();
    return true;
}

CStr CorvaneAdv::GetObjectNameForFile(const char* marker, int32_t blockNumber)
{
    if (marker == nullptr) {
        CV_THROW(xInvalidMarker, "Null marker in GetObjectNameForFile");
    }
    return CorvaneAdvNames::GetContentObjectName(marker, blockNumber);
}

CStr CorvaneAdv::EncodeAttributes(const CStr& attributes)
{
    return CorvaneAdvNames::EncodeAttributes(attributes);
}

CStr CorvaneAdv::DecodeAttributes(const char* encoded)
{
    return CorvaneAdvNames::DecodeAttributes(encoded);
}

void CorvaneAdv::DecryptFilename(CStr& name, const char* marker)
{
    unsigned char key[kAdvFilenameKeyLength];
    if (!GetFilenameKey(key)) {
        CV_THROW(xAssertFailed, "File-name encryption is off");
    }
    try {
        name = CorvaneAdvNames::DecryptFilename(name, marker, key);
    } catch (CVException& e) {
        OPENSSL_cleanse(key, sizeof(key));
        CV_RETHROW(e);
    }
    OPENSSL_cleanse(key, sizeof(key));
}

CStr CorvaneAdv::GetObjectNameForReadFile(const char* path, CStr& marker)
{
    if (!GetMarkerForPath(path, marker) || path == nullptr || path[0] == '\0') {
        CV_THROW_FORMAT(xFileNotFound, "File not found: %s", path != nullptr ? path : "");
    }
    return GetObjectNameForFile(marker, 0);
}

bool CorvaneAdv::ListsOtherVersion(const char* path, const CStr& etag)
{
    CStr directory;
    CStr name;
    if (!SplitPath(path, directory, name, '/')) {
        return false;
    }
    // The listing as held, neither checked nor fetched: it is what the drive shows of the file
    // (a look-up of the entry checks it when due), and a read asks the store nothing more.
    bool listed = false;
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryCache()->GetListedDirectoryEntry(directory, name, listed));
    if (!listed) {
        return false;
    }
    if (entry == nullptr || entry->isDirectory || entry->GetMarker() == nullptr) {
        return true;
    }
    // A marker names one content for good: the same marker is the same bytes, whatever the
    // entry's other fields say since (a rename, an attribute change).
    return etag.Compare(entry->GetMarker()) != 0;
}

namespace {

// The caller's callbacks, counting what reached it: a read that has handed on data is never
// begun again from another version.
struct CountedRead {
    HTTPDataReceivedCallback callback;
    HTTPHeadersCallback headers;
    void* userData;
    int64_t delivered;

    static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        CountedRead* read = static_cast<CountedRead*>(context.userData);
        HTTPDataReceivedContext callerContext = context;
        callerContext.userData = read->userData;
        read->callback(data, length, callerContext);
        read->delivered += length;
    }
    static void OnHeaders(int status, int64_t totalLength, CStr headerBlock, void* context)
    {
        CountedRead* read = static_cast<CountedRead*>(context);
        if (read->headers != nullptr) {
            read->headers(status, totalLength, headerBlock, read->userData);
        }
    }
};

}  // namespace

bool CorvaneAdv::ListedVersionAgain(const char* path, CStr& marker, CStr& objectName)
{
    // A listing cached before another client replaced or deleted the file names content that is
    // gone. The storage's own listing of the folder tells what the file is now.
    CStr folder;
    CStr name;
    if (!SplitPath(path, folder, name, '/')) {
        return false;
    }
    GetDirectoryCache()->WriteBackAndDeleteCachedDirectory(folder);
    const CStr listed = marker;
    objectName = GetObjectNameForReadFile(path, marker);
    if (marker.Compare(listed) == 0) {
        return false;
    }
    VELMOR_DEBUG_PRINT(3, "%s was replaced since its folder was listed; reading the version listed now", path);
    return true;
}

void CorvaneAdv::NetworkReadFile(const char* path, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                                 void* userData, CStr& etag)
{
    CountedRead read{callback, headers, userData, 0};
    CStr marker;
    CStr objectName = GetObjectNameForReadFile(path, marker);
    try {
        NetworkReadObject(objectName, &CountedRead::OnData, &CountedRead::OnHeaders, &read);
        etag = marker;
        return;
    } catch (CVException& e) {
        if (e.code != xHTTPBadResult || e.resultCode != 404 || read.delivered > 0 ||
            !ListedVersionAgain(path, marker, objectName)) {
            CV_RETHROW(e);
        }
    }
    NetworkReadObject(objectName, &CountedRead::OnData, &CountedRead::OnHeaders, &read);
    etag = marker;
}

void CorvaneAdv::NetworkReadFileRange(const char* path, CStr& objectName, CStr& etag, int64_t begin, int64_t end,
                                      const char* version, HTTPDataReceivedCallback callback,
                                      HTTPHeadersCallback headers, void* userData)
{
    // Only the read that picks the version may pick another one; later ranges stay with it.
    if (objectName.NotEmpty()) {
        CorvaneBulk::NetworkReadFileRange(path, objectName, etag, begin, end, version, callback, headers, userData);
        return;
    }
    CountedRead read{callback, headers, userData, 0};
    try {
        CorvaneBulk::NetworkReadFileRange(path, objectName, etag, begin, end, version, &CountedRead::OnData,
                                          &CountedRead::OnHeaders, &read);
        return;
    } catch (CVException& e) {
        if (e.code != xHTTPBadResult || e.resultCode != 404 || read.delivered > 0 ||
            !ListedVersionAgain(path, etag, objectName)) {
            CV_RETHROW(e);
        }
    }
    CorvaneBulk::NetworkReadFileRange(path, objectName, etag, begin, end, version, &CountedRead::OnData,
                                      &CountedRead::OnHeaders, &read);
}

// ---------------------------------------------------------------------------------------------
// Keys

void CorvaneAdv::SetupKeyManager()
{
    BucketConfig* config = GetRunningConfiguration();
    CV_ASSERT(config != nullptr);
    CStr prefix = GetMetadataPrefix();
    KeyFileManager manager(GetKeyManager(), config->GetSecretKey(), GetActiveOperations(), GetStorageRequest(), prefix);
    manager.SetDiskName(config->bucketName.value);
    manager.SetWriteRecord(GetCacheDB());
    try {
        manager.SetupKeyManager(config->encryptionKey.value);
    } catch (CVException& e) {
        SetKeySetupFailed(true);
        CV_RETHROW(e);
    }
    SetKeySetupFailed(false);
}

void CorvaneAdv::SetBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                                   const VelmorStringArray* extraKeys)
{
    BucketConfig* config = GetRunningConfiguration();
    CV_ASSERT(config != nullptr);
    CStr prefix = GetMetadataPrefix();
    KeyFileManager manager(GetKeyManager(), config->GetSecretKey(), GetActiveOperations(), GetStorageRequest(), prefix);
    manager.SetDiskName(config->bucketName.value);
    manager.SetWriteRecord(GetCacheDB());
    try {
        manager.SetBucketPassword(oldPassword, newPassword, encryptFileNames, extraKeys);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    // The key manager now holds the keys of the stored key file.
    SetKeySetupFailed(false);
}

// ---------------------------------------------------------------------------------------------
// Shared pieces of the changes

void CorvaneAdv::LogFailure(int runId, OperationType type, const char* path, int64_t startTime,
                            const CVException& failure)
{
    // LogNetworkOperation runs the Internet check for a connection failure, also when the
    // operation log does not want the kind.
    LogNetworkOperation(runId, type, path, 0, 0, startTime, &failure);
}
