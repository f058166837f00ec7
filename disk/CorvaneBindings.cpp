// The parts of the storage bindings that do not depend on the storage provider: the settings
// checks, the bucket selection after an existence check, the cache folder and the start of the
// disk's caches. The binding templates themselves live in CorvaneBindings.h.
#include "CorvaneBindings.h"

#include "CorvaneBulk.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

namespace corvane_binding {

GlobalConfig& GlobalOf(const BucketConfig& config)
{
    if (config.parent == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig != NULL");
    }
    return *config.parent;
}

void CheckS3Settings(const BucketConfig& config, bool haveSigner, const CStr& secretKey)
{
    if (config.accessKey.value.IsEmpty()) {
        CV_THROW(xInvalidSettingsData, "Missing access key");
    }
    if (!haveSigner && secretKey.IsEmpty()) {
        CV_THROW(xInvalidSettingsData, "Missing secret key");
    }
    if (config.accessKey.value.GetLength() > kMaxKeyLength) {
        CV_THROW(xInvalidSettingsData, "Access key too long");
    }
    if (secretKey.GetLength() > kMaxKeyLength) {
        CV_THROW(xInvalidSettingsData, "Secret key too long");
    }
    if (config.bucketName.value.GetLength() > kMaxBucketNameLength) {
        CV_THROW(xInvalidSettingsData, "Online disk name too long");
    }
}

void CheckLSSettings(const BucketConfig& config)
{
    if (config.accessKey.value.IsEmpty()) {
        CV_THROW(xInvalidSettingsData, "Missing Access Key");
    }
    if (GlobalOf(config).loginTicket.value.IsEmpty()) {
        CV_THROW(xInvalidSettingsData, "Missing Login Ticket");
    }
}

void SelectExistingBucket(BaseStorageRequest& storage, const char* bucketName)
{
    if (!storage.CheckBucketExists(bucketName)) {
        CV_THROW(xBucketNotFound, bucketName);
    }
    storage.SetBucket(bucketName, storage.IsBucketUS(bucketName));
}

CStr PrepareCacheDirectory(const BucketConfig& config)
{
    if (GlobalOf(config).cacheDirectory.value.IsEmpty()) {
        CV_THROW(xCreateCacheDirectoryFailed, "Invalid cache directory in configuration.");
    }
    CStr folder = config.GetBucketCacheDirectory();
    if (!IsParentVolumeMounted(folder)) {
        CV_THROW_FORMAT(xCreateCacheDirectoryFailed, "Unable to create cache directory; resides on missing volume: %s",
                        folder.GetString());
    }
    // The folder ends in "/": this makes the folder itself, not only its parent.
    if (!ForceDirectoryForFile(folder, nullptr, nullptr, kKeepOwner, kKeepOwner)) {
        CV_THROW_FORMAT(xCreateCacheDirectoryFailed, "Failed to create cache directory: %s", folder.GetString());
    }
    return folder;
}

void StartCaches(CorvaneBulk& disk, const BucketConfig& config, const CStr& folder)
{
    const int checkInterval = config.cacheCheckInterval.value;
    const int64_t maxBytes = static_cast<int64_t>(config.maxCacheSize.value) * 1048576;
    try {
        if (disk.GetCacheDB()->IsOpen()) {
            // A configuration that failed in the key setup left the caches running; starting
            // them again would open a second connection and a second import.
            disk.GetDirectoryCache()->SetCacheCheckInterval(checkInterval, DirectoryFlushInterval(checkInterval));
            disk.GetFileCache()->SetCacheCheckInterval(checkInterval);
            disk.GetFileCache()->SetMaxCacheSize(maxBytes);
            return;
        }
        CStr databasePath(folder);
        databasePath += "cache.db";
        disk.GetCacheDB()->Open(databasePath);
        disk.GetDirectoryCache()->Init(&disk, disk.GetCacheDB(), checkInterval, DirectoryFlushInterval(checkInterval));
        disk.GetFileCache()->Init(&disk, disk.GetCacheDB(), folder, checkInterval, maxBytes);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

}  // namespace corvane_binding
