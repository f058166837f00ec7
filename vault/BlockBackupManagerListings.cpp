// The vault engine's listings: the folders and files of one backup as the monitor browses them,
// folder sizes, and the list of the vault's complete backups. They run on the thread that serves
// the monitor's request, beside whatever the operation thread is doing, and read the open local
// vault database only (each database call holds the database lock for its own length); they
// change nothing but the engine's activity time.
//
// The folder rows come from the vault database, which is outside input: a folder whose rows name
// it as its own ancestor is walked once, so a damaged database cannot send the recursive size
// into an endless descent.
#include <memory>
#include <set>

#include "BlockBackupManager.h"
#include "CVException.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"

DirectoryList* BlockBackupManager::GetBackupDirectoryListing(int backupId, const char* path, bool includeDirectories,
                                                             bool includeFiles)
{
    UpdateLastActivityTime();
    if (!backupDB.IsOpen()) {
        CV_THROW(xAssertFailed, "backupDB.IsOpen()");
    }
    try {
        std::unique_ptr<DirectoryList> list(new DirectoryList);
        int64_t directoryId = backupDB.GetDirectoryID(path != nullptr ? path : "", false);
        if (directoryId == -1) {
            return list.release();
        }
        if (includeDirectories) {
            backupDB.GetBackupDirectories(directoryId, list.get());
        }
        if (includeFiles) {
            backupDB.GetBackupDirectoryFiles(directoryId, backupId, true, list.get());
        }
        list->Sort();
        return list.release();
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BlockBackupManager::GetBackupDirectorySize(int backupId, const char* path, bool recursive, int& fileCount,
                                                int64_t& totalSize)
{
    UpdateLastActivityTime();
    if (!backupDB.IsOpen()) {
        CV_THROW(xAssertFailed, "backupDB.IsOpen()");
    }
    fileCount = 0;
    totalSize = 0;
    try {
        int64_t directoryId = backupDB.GetDirectoryID(path != nullptr ? path : "", false);
        if (directoryId == -1) {
            return;
        }
        GetBackupDirectorySize(backupId, directoryId, recursive, fileCount, totalSize);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BlockBackupManager::GetBackupDirectorySize(int backupId, int64_t directoryId, bool recursive, int& fileCount,
                                                int64_t& totalSize)
{
    // Depth first with an explicit stack: a tree as deep as the file system allows costs no
    // native stack, and each folder is counted once.
    std::vector<int64_t> pending{directoryId};
    std::set<int64_t> seen{directoryId};
    try {
        while (!pending.empty()) {
            int64_t current = pending.back();
            pending.pop_back();
            int32_t count = 0;
            int64_t size = 0;
            backupDB.GetBackupDirectorySize(current, backupId, count, size);
            fileCount += count;
            totalSize += size;
            if (!recursive) {
                break;
            }
            std::unique_ptr<VelmorBasicArray<int64_t>> children(backupDB.SubDirsForParentID(current));
            // Pushed in reverse so that the first sub-folder is visited first.
            for (int i = children->Count() - 1; i >= 0; --i) {
                int64_t child = (*children)[i];
                if (seen.insert(child).second) {
                    pending.push_back(child);
                }
            }
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

BackupInfoList* BlockBackupManager::GetBackupList()
{
    if (!backupDB.IsOpen()) {
        // Whether or not the download can be asked for now, the caller learns that the list is
        // not there yet and asks again.
        try {
            OpenNewestLocalBackupDB();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Could not ask for the newest backup vault database");
        }
        CV_THROW(xBackupDatabaseUnavailable, "Backup Vault database is unavailable. Attempting to redownload.");
    }
    return backupDB.GetBackupList();
}
