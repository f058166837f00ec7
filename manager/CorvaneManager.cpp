// CorvaneManager: construction, the settings lifecycle, Reconfigure, the engine's start-up and
// shut-down, single disks, the once-a-second Think, the cache move and the RPC dispatch. Login
// is in CorvaneManagerLogin.cpp, the drives and the remote change monitor in
// CorvaneManagerDrives.cpp, the administration and per-disk operations in
// CorvaneManagerOperations.cpp.
#include "CorvaneManager.h"

#include <atomic>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "AsyncDriveMapper.h"
#include "BucketManager.h"
#include "CacheFolderMove.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "ManagerMethodTableHook.h"
#include "ManagerTask.h"
#include "NotifexClientSingleton.h"
#include "SyncManager.h"
#include "UpdateCheckSchedule.h"
#include "VXRMethodCall.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"

const char* const CorvaneManager::kDefaultConfigFileName = "corvaneserver-settings.xml";
CStr CorvaneManager::sqliteTempPath;

namespace {

// The one manager of the process, from its construction to its destruction.
CorvaneManager* globalManagerInstance = nullptr;

// SQLite keeps the pointer: the text must outlive every later temporary file.
char* sqliteTempDirectory = nullptr;

void SetSqliteTempDirectory(const CStr& path)
{
    char* copy = sqlite3_mprintf("%s", static_cast<const char*>(path));
    char* previous = sqlite3_temp_directory;
    sqlite3_temp_directory = copy;
    if (previous != nullptr && previous == sqliteTempDirectory) {
        sqlite3_free(previous);
    }
    sqliteTempDirectory = copy;
}

// A caller's settings name sync folders by absolute paths (the monitor and wizards send them
// so); any other is refused before the settings are taken, and the settings deleted.
void RefuseRelativeSyncFolders(GlobalConfig* configuration)
{
    try {
        for (BucketConfig* disk = configuration->buckets.GetFirst(); disk != nullptr; disk = disk->m_Next[0]) {
            SyncManager::CheckSyncFolderPaths(disk);
        }
    } catch (CVException& e) {
        delete configuration;
        CV_RETHROW(e);
    }
}

// The service's folders in the cache folder, and whether the entries in each are made private
// as well: the failed uploads (whole copies of a user's files) and the logs. The disks' cache
// folders keep themselves private (FileCache); anything else a user keeps in the folder is not
// the service's to change.
const struct {
    const char* name;
    bool withEntries;
} kServiceCacheFolders[] = {{"temp", false}, {"logs", true}, {"FailedUploads", true}};

// Takes the group and other bits off the open entry `fd` when it is a folder or a regular file
// of this process's user; another user's entry, or anything else, stays as it is.
void TakeOthersAccessAway(int fd, const char* name)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_uid != geteuid() || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) ||
        (info.st_mode & 07077) == 0) {
        return;
    }
    if (fchmod(fd, info.st_mode & 0700) != 0) {
        VELMOR_DEBUG_PRINT(3, "Unable to make %s in the cache folder private (%d)", name, errno);
    }
}

// Opens `name` in `folder` without following a link or blocking on a pipe.
int OpenEntry(int folder, const char* name, int flags = 0)
{
    return openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags);
}

// The service's folders are its own: its folders named in kServiceCacheFolders (and the entries
// of those that say so) lose the group and other bits, whatever modes an earlier version left.
// `folder` is the open service folder. Nothing is reached through a link.
void MakeServiceFoldersPrivate(int folder)
{
    for (const auto& serviceFolder : kServiceCacheFolders) {
        const int fd = OpenEntry(folder, serviceFolder.name, O_DIRECTORY);
        if (fd < 0) {
            continue;
        }
        TakeOthersAccessAway(fd, serviceFolder.name);
        const int listed = serviceFolder.withEntries ? dup(fd) : -1;
        DIR* listing = listed >= 0 ? fdopendir(listed) : nullptr;
        if (listing == nullptr && listed >= 0) {
            close(listed);
        }
        while (struct dirent* entry = listing != nullptr ? readdir(listing) : nullptr) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            const int child = OpenEntry(fd, entry->d_name);
            if (child >= 0) {
                TakeOthersAccessAway(child, entry->d_name);
                close(child);
            }
        }
        if (listing != nullptr) {
            closedir(listing);
        }
        close(fd);
    }
}

// A single name in a folder: not empty, ".", ".." or a path.
bool IsPlainEntryName(const char* name)
{
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

// A cache folder another user can write in held the service's files directly before it kept
// them in a folder of its own. Its own folders (real folders of this process's user, not links)
// move in, so that writes queued for upload and the vaults' local databases are not lost; what
// another user owns stays where it is and is never used. The temporary folder is left: nothing
// in it outlives a run.
void MoveOwnFoldersIn(int chosen, int own, GlobalConfig& configuration)
{
    std::vector<CStr> names = {"logs", "FailedUploads"};
    for (BucketConfig* disk = configuration.buckets.GetFirst(); disk != nullptr; disk = disk->m_Next[0]) {
        names.push_back(disk->bucketName.value);
    }
    for (const CStr& name : names) {
        struct stat info;
        if (!IsPlainEntryName(name) || fstatat(chosen, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
            VELMOR_DEBUG_PRINT(3, "The cache folder's entry %s is not the service's; it is left where it is",
                               name.GetString());
            continue;
        }
        if (fstatat(own, name, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
            continue;
        }
        if (renameat(chosen, name, own, name) != 0) {
            VELMOR_DEBUG_PRINT(3, "Unable to move %s into the service's cache folder (%s)", name.GetString(),
                               strerror(errno));
        }
    }
}

[[noreturn]] void RefuseCacheFolder(const CStr& folder, const char* reason)
{
    CV_THROW_FORMAT(xCreateCacheDirectoryFailed, "The cache folder %s cannot be used: %s.", folder.GetString(),
                    reason);
}

// Makes the place where the service keeps its files in the cache folder the configuration
// names, and returns it: empty when that is the cache folder itself, else the service's folder
// inside it (ending in "/").
//
// The folder the user chose keeps its mode: it may be shared with others (a system cache
// folder, /tmp), and that is the user's to decide. What the service writes must not be reachable
// by another user, though, who could otherwise plant links or files under the names the service
// uses before it starts. So:
//   - a folder only this user can write in (or the service's default folder, which it makes
//     private) holds the service's files directly, as it always has;
//   - a folder of another user is refused: its owner can rename or replace anything in it;
//   - a folder others can write in gets a folder of the service's own ("corvane-<uid>", mode
//     0700, made here, never a link, refused when another user owns it). Without the sticky bit
//     anyone could rename that away and put their own in its place, so such a folder is refused.
// `heldServiceFolder` gets the service's folder, held open, for the caller's later steps in it.
// Failure: a CVException (xCreateCacheDirectoryFailed) that says why and what to do.
CStr PrepareServiceCacheFolder(GlobalConfig& configuration, OwnedFd& heldServiceFolder)
{
    const CStr chosen = configuration.cacheDirectory.value;
    const bool folderIsTheServices = chosen == GlobalConfig::DefaultCacheDirectory();
    CStr withSeparator = chosen.EndsWith('/') ? chosen : chosen + "/";
    const uid_t self = geteuid();
    // The folder is looked up once, by the chosen-folder rules (a link of one user to a folder
    // of another's is not followed), and made below the nearest folder of its path that is
    // there when missing; everything after works through this descriptor. A file that stands
    // in the folder's way is the user's: it is kept, and the folder refused.
    OwnedFd held(chosen.IsEmpty() ? -1 : OpenOrMakeChosenFolder(chosen, self, getegid()));
    if (held.Get() < 0 && errno == EACCES) {
        RefuseCacheFolder(chosen, "it is reached through a link of one user to a folder of another; choose the "
                                  "folder itself");
    }
    if (held.Get() < 0) {
        int error = chosen.IsEmpty() ? EINVAL : errno;
        CV_THROW_FORMAT(xCreateCacheDirectoryFailed, "Unable to create the cache directory %s (%s)",
                        static_cast<const char*>(chosen), strerror(error));
    }
    OwnedFd root(openat(held.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (root.Get() < 0 || fstat(root.Get(), &info) != 0) {
        int error = errno;
        CV_THROW_FORMAT(xCreateCacheDirectoryFailed, "Unable to open the cache directory %s (%s)",
                        static_cast<const char*>(chosen), strerror(error));
    }
    if (info.st_uid != self && info.st_uid != 0) {
        RefuseCacheFolder(chosen, "it belongs to another user, who could replace anything the service keeps in it; "
                                  "choose a folder of your own");
    }
    const bool othersCanWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    CStr serviceFolder;
    OwnedFd ownFolder;
    if (folderIsTheServices || !othersCanWrite) {
        if (folderIsTheServices) {
            TakeOthersAccessAway(root.Get(), chosen.GetString());
        }
    } else {
        if ((info.st_mode & S_ISVTX) == 0) {
            RefuseCacheFolder(chosen, "other users can write in it and rename what is in it; choose a folder only "
                                      "you can write in, or one with the sticky bit set (as /tmp has)");
        }
        CStr name;
        name.Format("corvane-%u", static_cast<unsigned>(self));
        if (mkdirat(root.Get(), name, 0700) != 0 && errno != EEXIST) {
            int error = errno;
            CV_THROW_FORMAT(xCreateCacheDirectoryFailed, "Unable to create the service's folder %s%s (%s)",
                            withSeparator.GetString(), name.GetString(), strerror(error));
        }
        ownFolder.Reset(openat(root.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat ownInfo;
        if (ownFolder.Get() < 0 || fstat(ownFolder.Get(), &ownInfo) != 0 || ownInfo.st_uid != self) {
            CStr reason;
            reason.Format("its entry %s, where the service keeps its files, is a link, not a folder, or belongs to "
                          "another user; remove that entry or choose another cache folder",
                          name.GetString());
            RefuseCacheFolder(chosen, reason);
        }
        if ((ownInfo.st_mode & 07777) != 0700 && fchmod(ownFolder.Get(), 0700) != 0) {
            int error = errno;
            CV_THROW_FORMAT(xCreateCacheDirectoryFailed, "Unable to make the service's folder %s%s private (%s)",
                            withSeparator.GetString(), name.GetString(), strerror(error));
        }
        MoveOwnFoldersIn(root.Get(), ownFolder.Get(), configuration);
        serviceFolder = withSeparator + name + "/";
    }
    MakeServiceFoldersPrivate(ownFolder.Get() >= 0 ? ownFolder.Get() : root.Get());
    heldServiceFolder.Reset(ownFolder.Get() >= 0 ? ownFolder.Release() : root.Release());
    return serviceFolder;
}

// Makes the temporary folder in the service's folder, held by `serviceFolder`; `shown` names
// the cache folder in the message of a failure.
void MakeTemporaryFolder(int serviceFolder, const CStr& shown)
{
    if (mkdirat(serviceFolder, "temp", 0700) != 0 && errno != EEXIST) {
        int error = errno;
        CV_THROW_FORMAT(xCreateCacheDirectoryFailed, "Unable to create the cache directory %s (%s)", shown.GetString(),
                        strerror(error));
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction

CorvaneManager* CorvaneManager::Create(CorvaneManagerEvents* events, CorvaneManagerDelegate* delegate)
{
    return new CorvaneManager(events, delegate);
}

CorvaneManager::CorvaneManager(CorvaneManagerEvents* events, CorvaneManagerDelegate* delegate)
    : m_ConfigFileName(kDefaultConfigFileName), m_Logger(new VelmorLogger(2147483647)), m_Config(nullptr),
      m_PreviousConfig(nullptr), m_Events(events), m_Delegate(delegate),
      m_Tasks(new TaskList<ManagerTask>(DeleteIdleTasksOnThink)), m_State(msUnconfigured), m_NextTicketRenewal(0),
      m_LoginInterval(0), m_UpdateCheckInterval(0), m_DriveMapper(nullptr), m_AccountUserID(0),
      m_RemoteMonitor(nullptr), m_ChangeRelay(nullptr), m_DebugBridge(this)
{
    globalManagerInstance = this;
    SetDebugManager(this);
    m_DriveMapper = new AsyncDriveMapper(this);
}

CorvaneManager::~CorvaneManager()
{
    // A running check calls back into this object: it ends before anything here goes.
    m_Updater.Shutdown();
    // The drive thread first: it may still run a job of a disk manager handed over to it.
    delete m_DriveMapper;
    m_DriveMapper = nullptr;
    delete m_ChangeRelay;
    m_ChangeRelay = nullptr;
    if (globalManagerInstance == this) {
        globalManagerInstance = nullptr;
    }
    SetDebugManager(nullptr);
    // The owner shut the engine down; disk managers still here (a Shutdown that was skipped)
    // are shut down rather than leaked.
    while (!m_Buckets.empty()) {
        BucketManager* disk = m_Buckets.back();
        m_Buckets.pop_back();
        try {
            disk->Shutdown();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error shutting down an online disk");
        }
        delete disk;
    }
    m_Tasks->ShutdownTasks(false);
    delete m_Tasks;
    delete m_Config;
    delete m_PreviousConfig;
    delete m_RemoteMonitor;
    delete m_Logger;
}

void CorvaneManager::DebugBridge::OnDebugPrint(const char* text)
{
    if (m_Owner->m_Events != nullptr) {
        m_Owner->m_Events->OnDebugPrint(text);
    }
}

void CorvaneManager::DebugBridge::OnException(ExceptionType type, const CVException& exception, const char* text)
{
    if (m_Owner->m_Events != nullptr) {
        m_Owner->m_Events->OnException(type, exception, text);
    }
}

void CorvaneManager::DebugBridge::OnClearException(int activityId)
{
    if (m_Owner->m_Events != nullptr) {
        m_Owner->m_Events->OnClearException(activityId);
    }
}

// ---------------------------------------------------------------------------------------------
// Settings lifecycle

namespace {
std::atomic<bool> withoutRelayServers{false};
}  // namespace

void CorvaneManager::SetWithoutRelayServers(bool without)
{
    withoutRelayServers = without;
}

void CorvaneManager::KeepDiskOffRelayServers(BucketConfig* disk)
{
    if (withoutRelayServers && disk != nullptr) {
        disk->uploadResume.Set(false);
        disk->deltaUpdates.Set(false);
    }
}

void CorvaneManager::SetConfig(GlobalConfig* configuration)
{
    if (configuration == nullptr) {
        CV_THROW(xAssertFailed, "newConfig != NULL");
    }
    RefuseRelativeSyncFolders(configuration);
    TakeConfig(configuration);
}

void CorvaneManager::TakeConfig(GlobalConfig* configuration)
{
    VAutoMutex lock(&m_Mutex);
    // The cache folder is made before the running settings are let go: settings whose cache
    // cannot exist are refused whole, and the engine keeps the ones it has (so that whoever chose
    // the folder can choose again).
    CStr temporaryFolder;
    try {
        OwnedFd serviceFolder;
        configuration->serviceCacheDirectory = PrepareServiceCacheFolder(*configuration, serviceFolder);
        temporaryFolder = configuration->ServiceCacheDirectory() + "temp";
        MakeTemporaryFolder(serviceFolder.Get(), configuration->cacheDirectory.value);
    } catch (CVException& e) {
        delete configuration;
        CV_RETHROW(e);
    }
    try {
        Shutdown();
    } catch (CVException& e) {
        delete configuration;
        CV_RETHROW(e);
    }
    m_State = msStopped;
    VelmorConfigFile::CleanConfigurationOptions(configuration);
    m_Config = configuration;
    for (BucketConfig* disk = m_Config->buckets.GetFirst(); disk != nullptr; disk = disk->m_Next[0]) {
        KeepDiskOffRelayServers(disk);
    }

    sqliteTempPath = temporaryFolder;
    SetSqliteTempDirectory(sqliteTempPath);

    CStr proxy = m_Config->proxyServer.GetPackedString();
    VelmorOnlineCheck::Instance().SetProxyServer(proxy);
    NotifexClient::SetProxyServer(proxy);
    m_RequestSigner.SetProxyServer(&m_Config->proxyServer);

    m_RateLimiters.download.SetRateLimitConfig(m_Config->downloadLimit);
    m_RateLimiters.upload.SetRateLimitConfig(m_Config->uploadLimit);

    m_Logger->SetLogDuration(m_Config->logDuration.value);
    m_Logger->SetLogDirectory(VelmorLogger::LogFolderInCache(m_Config->ServiceCacheDirectory()));
}

bool CorvaneManager::LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                                const char* overrideConfigFilename)
{
    VAutoMutex lock(&m_Mutex);
    m_ConfigFileName = (overrideConfigFilename != nullptr && overrideConfigFilename[0] != '\0')
                           ? CStr(overrideConfigFilename)
                           : CStr(kDefaultConfigFileName);
    GlobalConfig* loaded = nullptr;
    try {
        loaded = VelmorConfigFile::LoadGlobalConfigFromFile(password, forceLoadOnProtectedKeyFailure, m_ConfigFileName);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    if (loaded == nullptr) {
        return false;
    }
    TakeConfig(loaded);
    return true;
}

void CorvaneManager::SaveConfig(ShouldAllowUserInteraction allowUserInteraction)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        return;
    }
    try {
        VelmorConfigFile::SaveConfigToFile(m_ConfigFileName, m_Config, allowUserInteraction);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Failed to save configuration file");
        // Only logged, the change would be gone at the next start without a word.
        CV_THROW_NESTED(xFileWriteFailed, e,
                        "The settings could not be saved: the changes are lost when the service stops. Check that "
                        "the settings folder can be written, then make the changes again.");
    }
}

void CorvaneManager::SaveConfigOrReport(ShouldAllowUserInteraction allowUserInteraction)
{
    try {
        SaveConfig(allowUserInteraction);
    } catch (CVException& e) {
        if (m_Events != nullptr) {
            m_Events->OnException(ExceptionError, e, "The settings could not be saved");
        }
    }
}

void CorvaneManager::BackupConfig()
{
    VAutoMutex lock(&m_Mutex);
    if (m_ConfigFileName.IsEmpty()) {
        return;
    }
    try {
        VelmorConfigFile::BackupConfigFile(m_ConfigFileName);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Unable to backup configurationfile");
    }
}

void CorvaneManager::DeleteConfig()
{
    VAutoMutex lock(&m_Mutex);
    try {
        bool inApplicationFolder = false;
        CStr path = CVConfiguration::ConfigurationFilePath(m_ConfigFileName, inApplicationFolder);
        if (unlink(path) != 0) {
            CV_THROW_FORMAT(xFileDeleteFailed, "Unable to delete %s: %s", static_cast<const char*>(path),
                            strerror(errno));
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Failed to delete configuration file");
    }
}

GlobalConfig* CorvaneManager::GetActiveConfiguration()
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        return GetEmptyConfiguration();
    }
    // Unmarked: the active tree keeps the marks of the engine's own changes (a login's user
    // name, a moved disk), and Reconfigure must see only what the caller changed in the copy.
    return new GlobalConfig(*m_Config, false);
}

GlobalConfig* CorvaneManager::GetEmptyConfiguration()
{
    GlobalConfig* config = new GlobalConfig();
    if (m_Delegate != nullptr) {
        config->proxyServer.FromPackedString(m_Delegate->GetDefaultProxyServer());
    }
    return config;
}

// ---------------------------------------------------------------------------------------------
// Reconfigure

void CorvaneManager::Reconfigure(GlobalConfig* configuration)
{
    VAutoMutex lock(&m_Mutex);
    if (configuration == nullptr) {
        CV_THROW(xAssertFailed, "newConfig != NULL");
    }
    if (m_Config == nullptr || m_State == msUnconfigured) {
        delete configuration;
        CV_THROW(xAssertFailed, "globalConfig != NULL && managerState != msUnconfigured");
    }
    RefuseRelativeSyncFolders(configuration);
    try {
        // Stopped, not deleted: every disk that keeps running is reconfigured or restarted below
        // and watched again, so the watches follow the new sync folders.
        if (m_RemoteMonitor != nullptr) {
            m_RemoteMonitor->Stop();
        }
        VelmorConfigFile::CleanConfigurationOptions(configuration);
        for (BucketConfig* disk = configuration->buckets.GetFirst(); disk != nullptr; disk = disk->m_Next[0]) {
            KeepDiskOffRelayServers(disk);
        }
        delete m_PreviousConfig;
        m_PreviousConfig = m_Config;
        m_Config = configuration;
        GlobalConfig* newConfig = m_Config;
        GlobalConfig* oldConfig = m_PreviousConfig;

        if (newConfig->proxyServer.Modified()) {
            CStr proxy = newConfig->proxyServer.GetPackedString();
            VelmorOnlineCheck::Instance().SetProxyServer(proxy);
            VelmorOnlineCheck::Instance().IsOnlineNow(nullptr);
            NotifexClient::SetProxyServer(proxy);
            m_RequestSigner.SetProxyServer(&newConfig->proxyServer);
        }
        if (newConfig->downloadLimit.Modified()) {
            m_RateLimiters.download.SetRateLimitConfig(newConfig->downloadLimit);
        }
        if (newConfig->uploadLimit.Modified()) {
            m_RateLimiters.upload.SetRateLimitConfig(newConfig->uploadLimit);
        }
        if (newConfig->logDuration.Modified()) {
            m_Logger->SetLogDuration(newConfig->logDuration.value);
        }

        // Settings that came over the wire do not carry where the service keeps its files.
        newConfig->serviceCacheDirectory = oldConfig->serviceCacheDirectory;
        bool cacheChanged = newConfig->cacheDirectory.Modified();
        if (cacheChanged || newConfig->loginAccount.Modified()) {
            bool wasStarted = m_State == msStarted;
            if (wasStarted) {
                ShutdownBuckets();
            }
            if (cacheChanged) {
                CStr oldFolder = oldConfig->cacheDirectory.value;
                CStr newFolder = newConfig->cacheDirectory.value;
                if (!newFolder.IsEmpty() && newFolder != oldFolder && IsDirectoryEmpty(newFolder)) {
                    // The old folder holds the only copy of writes staged for upload: a move that
                    // fails keeps every disk on it.
                    try {
                        OwnedFd serviceFolder;
                        newConfig->serviceCacheDirectory = PrepareServiceCacheFolder(*newConfig, serviceFolder);
                        MoveCacheDirectory(oldConfig->ServiceCacheDirectory(), newConfig->ServiceCacheDirectory());
                        m_Logger->SetLogDirectory(VelmorLogger::LogFolderInCache(newConfig->ServiceCacheDirectory()));
                        sqliteTempPath = newConfig->ServiceCacheDirectory() + "temp";
                        // The cache has moved by now: a temporary folder that cannot be made
                        // is reported, not taken for a failed move.
                        try {
                            MakeTemporaryFolder(serviceFolder.Get(), newFolder);
                        } catch (CVException& e) {
                            ExternDebugPrintException(ExceptionWarning, e, "Cache folder");
                        }
                        SetSqliteTempDirectory(sqliteTempPath);
                        if (m_CacheMoveFailureShown && m_Events != nullptr) {
                            m_Events->OnClearException(m_CacheMoveFailureActivity);
                        }
                        m_CacheMoveFailureShown = false;
                    } catch (CVException& e) {
                        newConfig->cacheDirectory.value = oldFolder;
                        newConfig->serviceCacheDirectory = oldConfig->serviceCacheDirectory;
                        CStr text;
                        text.Format("The cache folder could not be moved to %s; it stays at %s",
                                    static_cast<const char*>(newFolder), static_cast<const char*>(oldFolder));
                        VELMOR_DEBUG_PRINT(1, "%s: %s", text.GetString(), e.errorDetails.GetString());
                        if (m_CacheMoveFailureActivity == 0) {
                            m_CacheMoveFailureActivity = CVException::AllocateExceptionActivityID();
                        }
                        // One activity for every failed move: the latest replaces the earlier
                        // report rather than piling up beside it.
                        e.exceptionActivityID = m_CacheMoveFailureActivity;
                        if (m_Events != nullptr) {
                            m_Events->OnException(ExceptionError, e, text);
                            m_CacheMoveFailureShown = true;
                        }
                    }
                } else {
                    VELMOR_DEBUG_PRINT(1, "Rejecting new cache directory setting: '%s'.  Reverting to old: '%s'.",
                                       static_cast<const char*>(newFolder), static_cast<const char*>(oldFolder));
                    newConfig->cacheDirectory.value = oldFolder;
                    newConfig->serviceCacheDirectory = oldConfig->serviceCacheDirectory;
                }
            }
            if (wasStarted) {
                try {
                    Login(true);
                    StartBuckets();
                } catch (CVException& e) {
                    // No disk runs now: the engine is stopped, so that the service's next start
                    // brings it back rather than finding it "started".
                    m_State = msStopped;
                    CV_RETHROW(e);
                }
            }
        } else {
            ReconfigureBucketsInPlace();
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    if (m_Events != nullptr) {
        m_Events->OnConfigurationChanged();
    }
}

// Every running disk must leave this with its settings in the new tree: the replaced tree is
// deleted at the next Reconfigure. A disk whose reconfiguration fails is therefore shut down (its
// data flushed) rather than left half-configured on the old settings, the other disks still take
// theirs, and the first failure is passed on at the end.
void CorvaneManager::ReconfigureBucketsInPlace()
{
    bool globalDriveChange =
        m_Config->useFileSystemDriver.Modified() || m_Config->useFileSystemNetworkRedirector.Modified();
    std::unique_ptr<CVException> firstFailure;
    for (BucketConfig* config = m_Config->buckets.GetFirst(); config != nullptr; config = config->m_Next[0]) {
        BucketManager* disk = GetBucketByID(config->bucketID.value);
        if (disk == nullptr) {
            continue;
        }
        bool remap = globalDriveChange || config->networkDrive.Modified() || config->linuxAllowOthers.Modified() ||
                     config->asyncOperations.Modified() || config->localhostDriveMapping.Modified();
        if (remap) {
            m_DriveMapper->Unmap(disk);
            if (!m_DriveMapper->PauseAndDrain()) {
                VELMOR_DEBUG_PRINT(3, "Timed out while waiting to remap a network drive");
            }
        }
        try {
            disk->Reconfigure(config);
        } catch (CVException& e) {
            if (remap) {
                m_DriveMapper->UnpauseQueue();
            }
            e.AddStackTrace(__FILE__, __LINE__, "");
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Unable to apply the new settings to an online disk");
            if (!firstFailure) {
                firstFailure.reset(e.Copy());
            }
            ShutdownBucket(disk);
            continue;
        }
        if (remap) {
            m_DriveMapper->UnpauseQueue();
            m_DriveMapper->Map(disk);
        }
    }
    // Disks that left the settings.
    std::vector<int> gone;
    for (BucketManager* disk : m_Buckets) {
        int id = disk->GetBucketConfig()->bucketID.value;
        if (m_Config->GetBucketConfigByID(id) == nullptr) {
            gone.push_back(id);
        }
    }
    for (int id : gone) {
        RemoveBucketInternal(id, false);
    }
    if (firstFailure) {
        CVException failure(*firstFailure);
        CV_RETHROW(failure);
    }
}

// The disk managers still point at disk settings of the replaced tree: a disk that left the
// settings is shut down before its old settings go with the previous tree at the next Reconfigure.
void CorvaneManager::RemoveBucketInternal(int bucketID, bool notify)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig");
    }
    BucketManager* disk = GetBucketByID(bucketID);
    bool hadSync = false;
    if (disk != nullptr) {
        hadSync = disk->GetSyncManager() != nullptr;
        // Whatever the caches still hold for the disk is written back and dropped first.
        disk->ExpireClearCache(ctAllCaches, false);
        ShutdownBucket(disk);
    } else {
        VELMOR_DEBUG_PRINT(3, "RemoveBucket() failed; bucketID=%d not found among %d online disks.", bucketID,
                           static_cast<int>(m_Buckets.size()));
    }
    BucketConfig* config = m_Config->GetBucketConfigByID(bucketID);
    if (config != nullptr) {
        // The sync folders' state databases would otherwise outlive the disk and be taken for
        // its state if a disk of the same folders were added again.
        if (hadSync) {
            SyncManager::DeleteSyncDatabases(config);
        }
        m_Config->buckets.Remove(config);
        delete config;
    }
    if (notify && m_Events != nullptr) {
        m_Events->OnConfigurationChanged();
    }
}

void CorvaneManager::MoveCacheDirectory(const char* from, const char* to)
{
    cache_folder_move::MoveCacheFolder(from, to);
}

// ---------------------------------------------------------------------------------------------
// Start-up and shut-down

void CorvaneManager::Startup()
{
    VAutoMutex lock(&m_Mutex);
    if (m_State == msStarted) {
        VELMOR_DEBUG_PRINT(1, "Startup() called on manager but state is already started.");
        return;
    }
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig != NULL");
    }
    try {
        Login(true);
        NotifySysLog("Connection established to storage provider.");
        StartupSyncEventMonitors();
        StartBuckets();
        m_State = msStarted;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    if (m_Events != nullptr) {
        m_Events->OnConfigurationChanged();
    }
}

void CorvaneManager::Shutdown()
{
    VAutoMutex lock(&m_Mutex);
    m_Tasks->ShutdownTasks(false);
    ShutdownBuckets();
    ShutdownSyncEventMonitors();
    m_State = msStopped;
    m_NextTicketRenewal = 0;
    delete m_Config;
    m_Config = nullptr;
}

void CorvaneManager::InitChangeNoticeRelay()
{
    delete m_ChangeRelay;
    m_ChangeRelay = nullptr;
    if (ChangeNoticeRelayFactory factory = GetChangeNoticeRelayFactory()) {
        m_ChangeRelay = factory(this);
    }
}

void CorvaneManager::StartBuckets()
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        CV_THROW(xAssertFailed, "globalConfig != NULL");
    }
    InitChangeNoticeRelay();
    for (BucketConfig* config = m_Config->buckets.GetFirst(); config != nullptr; config = config->m_Next[0]) {
        try {
            StartBucket(config, false, false);
        } catch (CVException& e) {
            ShutdownBuckets();
            e.exceptionActivityID = config->bucketID.value;
            CV_RETHROW(e);
        }
    }
    try {
        StartDrives();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e,
                               "Error starting the local WebDAV server; network drive functionality may be limited.");
    }
}

void CorvaneManager::StartBucket(BucketConfig* config, bool mapDrive, bool resetSyncDatabases)
{
    VAutoMutex lock(&m_Mutex);
    for (BucketManager* running : m_Buckets) {
        if (running->GetBucketConfig()->bucketName.value == config->bucketName.value) {
            CV_THROW_FORMAT(xDuplicateBucketInConfig,
                            "The configuration contains two online disks named %s. Corvane will consolidate them "
                            "into one.",
                            static_cast<const char*>(config->bucketName.value));
        }
    }
    BucketAccountType type = config->accountType.Get();
    BucketManager* disk = new BucketManager(config, this);
    try {
        disk->StartBucket(resetSyncDatabases, m_Logger, &m_RateLimiters, GetRequestSigner(type),
                          GetBandwidthReporter(type));
    } catch (CVException& e) {
        // The disk's own start may have registered it with the remote change monitor before it
        // failed: nothing may keep pointing at the disk manager deleted here.
        StopObservingBucket(disk);
        delete disk;
        CV_RETHROW(e);
    }
    m_Buckets.push_back(disk);
    if (mapDrive) {
        m_DriveMapper->Map(disk);
    }
    if (m_ChangeRelay != nullptr) {
        try {
            m_ChangeRelay->StartObserving(disk);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Unable to start observing bucket for remote changes.");
        }
    }
}

void CorvaneManager::StopObservingBucket(BucketManager* disk)
{
    if (m_ChangeRelay != nullptr) {
        try {
            m_ChangeRelay->StopObserving(disk);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Unable to stop observing bucket for remote changes.");
        }
    }
    StopWatchingCloudFsEvents(disk);
}

void CorvaneManager::ShutdownBucket(BucketManager* disk)
{
    VAutoMutex lock(&m_Mutex);
    if (m_ChangeRelay != nullptr) {
        m_ChangeRelay->StopReceiving(disk);
    }
    m_DriveMapper->Unmap(disk);
    bool drained = m_DriveMapper->PauseAndDrain();
    if (!drained) {
        VELMOR_DEBUG_PRINT(3, "Timed out while waiting to remap a network drive");
    }
    m_DriveMapper->UnpauseQueue();
    m_Buckets.erase(std::remove(m_Buckets.begin(), m_Buckets.end(), disk), m_Buckets.end());
    // When the drain ran out of time a drive job still holds the disk manager: its Shutdown
    // waits for that job to end (and unmounts what a late mount left), so the job never works
    // on a deleted disk manager.
    try {
        disk->Shutdown();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error shutting down an online disk");
    }
    // Only now: the disk's last write-back, during its shut-down, is announced to the other
    // clients like every earlier one.
    if (m_ChangeRelay != nullptr) {
        try {
            m_ChangeRelay->StopObserving(disk);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Unable to stop observing bucket for remote changes.");
        }
    }
    delete disk;
}

void CorvaneManager::ShutdownBuckets()
{
    VAutoMutex lock(&m_Mutex);
    m_RequestSigner.FlushBandwidthReports();
    while (!m_Buckets.empty()) {
        ShutdownBucket(m_Buckets.front());
    }
}

BucketManager* CorvaneManager::GetBucketByID(int bucketID)
{
    for (BucketManager* disk : m_Buckets) {
        if (disk->GetBucketConfig()->bucketID.value == bucketID) {
            return disk;
        }
    }
    return nullptr;
}

bool CorvaneManager::HasAnyConnectedBuckets()
{
    VAutoMutex lock(&m_Mutex);
    return !m_Buckets.empty();
}

std::vector<BucketManager*> CorvaneManager::GetBucketManagers()
{
    VAutoMutex lock(&m_Mutex);
    return m_Buckets;
}

S3RequestSigner* CorvaneManager::GetRequestSigner(BucketAccountType type)
{
    if (type == BucketAccountManagedS3 || type == BucketAccountGoogle) {
        return &m_RequestSigner;
    }
    return nullptr;
}

BandwidthReporter* CorvaneManager::GetBandwidthReporter(BucketAccountType type)
{
    if (type == BucketAccountOwnS3) {
        return nullptr;
    }
    return &m_RequestSigner;
}

// ---------------------------------------------------------------------------------------------
// Periodic work

void CorvaneManager::Think(long now)
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        return;
    }
    bool active = IsActive();
    for (BucketManager* disk : std::vector<BucketManager*>(m_Buckets)) {
        disk->Think(now);
    }
    m_Tasks->Think(now);
    if (m_NextTicketRenewal != 0 && m_NextTicketRenewal < now) {
        RenewLoginTicket();
    }
    if (m_Config != nullptr && m_UpdateSchedule.TakeDueCheck(now, active, m_UpdateCheckInterval)) {
        m_Updater.StartCheck(m_Config->proxyServer.GetPackedString(), this, m_Config->enableUpdateInstall.value, 0);
    }
}

bool CorvaneManager::IsActive()
{
    VAutoMutex lock(&m_Mutex);
    if (m_Config == nullptr) {
        return false;
    }
    {
        VPolicyLock<VelmorList<ManagerTask, VFastMutex, 0>> tasksLock(*m_Tasks);
        for (ManagerTask* task = m_Tasks->GetFirst(); task != nullptr; task = task->m_Next[0]) {
            if (task->IsActive()) {
                return true;
            }
        }
    }
    for (BucketManager* disk : m_Buckets) {
        if (disk->IsActive()) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// RPC dispatch and forwards

void CorvaneManager::HandleMethodCall(VXRDispatcher*, VXRMethodCall* call, VXRMethodResponse* response)
{
    ManagerMethodTableHook* table = GetManagerMethodTable();
    if (table == nullptr) {
        CV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", static_cast<const char*>(call->GetMethodName()));
    }
    table->Dispatch(this, call, response);
}

void CorvaneManager::PostRefreshSyncFolderIcon(const char* path)
{
    if (m_Events != nullptr) {
        m_Events->OnRefreshSyncFolderIcon(path);
    }
}

void CorvaneManager::PostMoveToTrashOrDelete(const char* path)
{
    if (m_Events != nullptr) {
        m_Events->OnMoveToTrashOrDelete(path);
    }
}

void CorvaneManager::PostShowConfiguration(ShowableConfiguration sc)
{
    if (m_Events != nullptr) {
        m_Events->OnShowConfiguration(sc);
    }
}

// The update callbacks run on the update thread and read the settings without the mutex.
void CorvaneManager::OnUpdateMessage(ExceptionType type, const CStr& text)
{
    if (type == ExceptionInformational) {
        return;
    }
    CVException report(xUpdateCheckInfo, __FILE__, __LINE__, "", "xUpdateCheckInfo", nullptr, text);
    VELMOR_DEBUG_EXCEPTION(3, type, report, "%s", static_cast<const char*>(text));
}

void CorvaneManager::OnUpdateAvailable(int, const CStr& title, const CStr& url, const CStr& localPath)
{
    // Called on the updater's thread: SetConfig may replace and delete the settings meanwhile.
    bool install = false;
    {
        VAutoMutex lock(&m_Mutex);
        if (m_Config == nullptr) {
            return;
        }
        install = m_Config->enableUpdateInstall.value;
    }
    if (install) {
        CVException report =
            CreateCVException(xSoftwareUpdateAvailable, "Starting installation from %s", "xSoftwareUpdateAvailable",
                              __FILE__, __LINE__, "", static_cast<const char*>(localPath));
        VELMOR_DEBUG_EXCEPTION(3, ExceptionInformational, report, "A new version of Corvane is being installed: %s",
                               static_cast<const char*>(title));
        // Installing a downloaded build is not done on this platform.
        return;
    }
    CVException report =
        CreateCVException(xSoftwareUpdateAvailable, "You can download it from %s", "xSoftwareUpdateAvailable", __FILE__,
                          __LINE__, "", static_cast<const char*>(url));
    VELMOR_DEBUG_EXCEPTION(3, ExceptionInformational, report, "A new version of Corvane is available: %s",
                           static_cast<const char*>(title));
}

// ---------------------------------------------------------------------------------------------
// Seams

namespace {
ChangeNoticeRelayFactory changeNoticeRelayFactory = nullptr;
RemoteChangeMonitorFactory remoteChangeMonitorFactory = nullptr;
}  // namespace

ChangeNoticeRelayFactory SetChangeNoticeRelayFactory(ChangeNoticeRelayFactory factory)
{
    ChangeNoticeRelayFactory previous = changeNoticeRelayFactory;
    changeNoticeRelayFactory = factory;
    return previous;
}

RemoteChangeMonitorFactory SetRemoteChangeMonitorFactory(RemoteChangeMonitorFactory factory)
{
    RemoteChangeMonitorFactory previous = remoteChangeMonitorFactory;
    remoteChangeMonitorFactory = factory;
    return previous;
}

ChangeNoticeRelayFactory GetChangeNoticeRelayFactory()
{
    return changeNoticeRelayFactory;
}
RemoteChangeMonitorFactory GetRemoteChangeMonitorFactory()
{
    return remoteChangeMonitorFactory;
}
