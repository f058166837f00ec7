// Building the local watch table from the sync folders on disk.
#include "LinuxFsEventsMonitor.h"

#include <memory>

#include "BackupDirectorySearch.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "SyncFileSystemEvent.h"
#include "VFileFinder.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"

namespace {

// Trims every trailing slash but keeps a lone "/", so "/a//" gives "/a" and null gives "". Records
// are found by comparing path text, so paths must take this form before they are stored or looked
// up.
CStr WithoutTrailingSlash(const char* path)
{
    CStr result(path != nullptr ? path : "");
    while (result.GetLength() > 1 && result[result.GetLength() - 1] == '/') {
        result.TruncateAt(result.GetLength() - 1);
    }
    return result;
}

// Walks one sync folder and adds each sub-folder with its path on the online disk.
class SyncFolderFinder : public VFileFinderCallbacks {
public:
    SyncFolderFinder(LinuxFsEventsMonitor* monitor, int bucketId, const CStr& localRoot, const CStr& remoteRoot)
        : m_Monitor(monitor), m_BucketId(bucketId), m_LocalRoot(localRoot), m_RemoteRoot(remoteRoot)
    {
    }

    bool OnFile(const char*, VFoundFile*, bool&) override { return true; }
    // `directory` is the parent of the found entry, so the full local path is put together here
    // before its online counterpart is derived.
    bool OnDirectory(const char* directory, VFoundFile* entry, bool&) override
    {
        CStr localPath = WithoutTrailingSlash(directory);
        localPath += "/";
        localPath += entry->fileName;
        CStr remotePath = m_RemoteRoot;
        // Skips the local root by length and appends the rest, slash included. With roots
        // "/home/u/Docs" (12 characters) and "Sync", "/home/u/Docs/a/b" leaves "/a/b" and gives
        // "Sync/a/b". This holds only while `localPath` begins with `m_LocalRoot`.
        remotePath += localPath.GetString() + m_LocalRoot.GetLength();
        m_Monitor->AddWatchedPath(m_BucketId, localPath, remotePath);
        return true;
    }
    bool CheckRecursion(const char*, VFoundFile*, bool&) override { return true; }

private:
    LinuxFsEventsMonitor* m_Monitor;
    int m_BucketId;
    CStr m_LocalRoot;
    CStr m_RemoteRoot;
};

}  // namespace

LinuxFsEventsMonitor::LinuxFsEventsMonitor() : AsyncThread("SyncFsEventsMonitor") {}

LinuxFsEventsMonitor::~LinuxFsEventsMonitor()
{
    // The thread has to end while this object is still whole, since it runs this class's
    // `ExecuteAsyncThread`.
    Stop();
    RemoveWatchedPaths("");
}

void LinuxFsEventsMonitor::StartWatching(BucketConfig* config)
{
    if (config == nullptr) {
        return;
    }
    ExternDebugPrint("Start Watching - Bucket Name = %s", config->bucketName.value.GetString());
    for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
        AddWatchedPathAndSubPaths(config->bucketID.value, folder->directoryName.value, folder->basePath.value);
        // The walk does not consult the patterns, so excluded folders enter the table first and
        // are taken out here.
        RemoveExcludedWatches(folder);
    }
    if (config->syncConfig.Count() > 0) {
        Watch();
    }
}

void LinuxFsEventsMonitor::StopWatching(BucketConfig* config)
{
    if (config == nullptr) {
        return;
    }
    ExternDebugPrint("Stop Watching - Bucket Name = %s", config->bucketName.value.GetString());
    for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
        // Records are matched by path alone; their bucket id plays no part.
        RemoveWatchedPaths(folder->directoryName.value);
    }
    if (config->syncConfig.Count() > 0) {
        Watch();
    }
}

void LinuxFsEventsMonitor::Watch()
{
    // Stopping comes before the empty check, so a table that has just been emptied leaves no
    // thread running.
    Stop();
    if (m_Records.empty()) {
        return;
    }
    ExternDebugPrint("File system monitor watching %d paths", static_cast<int>(m_Records.size()));
    StartAsyncThread(false);
}

void LinuxFsEventsMonitor::Stop()
{
    ShutdownAsyncThread();
    WaitForAsyncShutdown();
}

void LinuxFsEventsMonitor::AddWatchedPathAndSubPaths(int bucketId, const CStr& localPath, const CStr& remotePath)
{
    CStr localRoot = WithoutTrailingSlash(localPath);
    CStr remoteRoot = WithoutTrailingSlash(remotePath);
    // The finder adds only what lies below the root, so the root gets its own record here.
    AddWatchedPath(bucketId, localRoot, remoteRoot);
    if (!DirectoryExistsUTF8(localRoot)) {
        return;
    }
    SyncFolderFinder finder(this, bucketId, localRoot, remoteRoot);
    std::unique_ptr<VFileFinder> walker(new VFileFinder());
    walker->Traverse(&finder, localRoot, true, false, false, false, 0);
}

// The first record for a path wins: adding it again with another bucket id or online folder
// changes nothing. Each call scans the whole table, so the cost of a build grows with the square
// of the folder count.
void LinuxFsEventsMonitor::AddWatchedPath(int bucketId, CStr localPath, CStr remotePath)
{
    localPath = WithoutTrailingSlash(localPath);
    remotePath = WithoutTrailingSlash(remotePath);
    if (Watching(localPath) || !DirectoryExistsUTF8(localPath)) {
        return;
    }
    m_Records.push_back(WatchRecord{localPath, bucketId, remotePath});
}

// `prefix` is a copy, so it stays valid while records are erased, even if the caller passed a
// record's own path.
void LinuxFsEventsMonitor::RemoveWatchedPaths(CStr prefix)
{
    prefix = WithoutTrailingSlash(prefix);
    for (auto it = m_Records.begin(); it != m_Records.end();) {
        if (prefix.IsEmpty() || SyncFileSystemEvent::IsPathUnder(it->localPath, prefix)) {
            // `erase` returns the element after the removed one, so the iterator advances only in
            // the other branch.
            it = m_Records.erase(it);
        } else {
            ++it;
        }
    }
}

// Works in two passes, because erasing from `m_Records` while looping over it would invalidate the
// loop. The first pass copies the matching paths, the second removes each with its subtree.
void LinuxFsEventsMonitor::RemoveExcludedWatches(BackupDirectoryConfig* folder)
{
    CV_ASSERT(folder != nullptr);
    CStr root = WithoutTrailingSlash(folder->directoryName.value);
    std::vector<CStr> excluded;
    for (const WatchRecord& record : m_Records) {
        // The sync folder itself is never tested, so a pattern that matches its name cannot drop
        // the whole folder.
        if (record.localPath == root || !SyncFileSystemEvent::IsPathUnder(record.localPath, root)) {
            continue;
        }
        CStr parent;
        CStr name;
        if (!SplitPath(record.localPath, parent, name, '/')) {
            continue;
        }
        if (ShouldExclude(parent, name, folder->excludeDirectoriesWildcard.values, false, '/')) {
            ExternDebugPrint("Excluded directory not watched: %s", record.localPath.GetString());
            excluded.push_back(record.localPath);
        }
    }
    // The folders below an excluded one go with it.
    for (const CStr& path : excluded) {
        // With "build" excluded, "/p/build/x" goes along with "/p/build". If a nested match such
        // as "/p/build/build" was collected too, its own turn finds nothing left and does no harm.
        RemoveWatchedPaths(path);
    }
}

// The argument is compared as given, without trimming: "/a/" does not find the record "/a".
bool LinuxFsEventsMonitor::Watching(CStr localPath) const
{
    for (const WatchRecord& record : m_Records) {
        if (record.localPath == localPath) {
            return true;
        }
    }
    return false;
}
