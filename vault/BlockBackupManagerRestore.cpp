// Restores from a backup vault: a queued restore operation (kind 20) carries a restore list; the
// operation thread finds each file version in the vault database as of the backup the entry
// names, downloads the chunks that hold its blocks into the local chunk cache, and recreates the
// entry through FileSnapshotManager, to which the engine serves the version's stored stream as
// its IRestoreCallback.
//
// One run:
//
//     start event, run log opened ──> estimate, search database attached afresh (restore log),
//       what a killed run left removed (RestoreLeftovers)
//       ──> the plan: the same walk once more, noting only which chunks and records each file
//           reads; the chunk manager downloads and decodes them from then on, in that order, a
//           window ahead
//       ──> per list entry: a file entry restores one version; a folder entry restores the
//           folder's own entry and then its contents, folder by folder, at most 100 levels deep
//       ──> "Overall restore" line, run summary, success event
//       ──> cached chunks deleted, search database detached (also after a failure)
//
// Per file: missing parent folders are made; with overwrite off an existing target is left
// alone; a second name of a hard-linked file already restored in this run becomes a hard link;
// otherwise the version is written, as its chunks arrive, under "<target>.<random>" (a folder
// at the target itself), the target is replaced by a rename and the times are put back. A
// failed file counts one error and the run goes on; a cancel, a folder walk failure or a
// database failure ends the run, which still reports its end.
//
// Names from the vault database (and the local names of the list) are outside input. Each list
// entry has a destination folder (restoreRoot: the entry's local folder, or for a folder entry
// the folder above its local path). A restored name must be one plain path component, every
// target lies below the destination folder, and every step below it walks folder by folder with
// O_NOFOLLOW, making missing folders with mkdirat, so that a link found there, planted or
// restored earlier in the same run, is never followed. The folder so reached is held open for
// the entries that follow in it (a run goes folder by folder) and walked afresh for another
// folder or after a failed entry; each entry is written through it by one plain name with
// FileSnapshotManager's held-folder forms, which hold the same rule.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "BackupUtil.h"
#include "BlockBackupManager.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "OperationType.h"
#include "RestoreFileList.h"
#include "VelmorDebug.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPath.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

namespace {

// Deepest folder level below the restored folder that a restore enters.
const int kMaxRestoreDepth = 99;

bool IsPlainName(const char* name, size_t length)
{
    if (length == 0 || strlen(name) != length) {
        return false;
    }
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        return false;
    }
    return strchr(name, '/') == nullptr;
}

bool IsPlainName(const CStr& name)
{
    return IsPlainName(name.GetString(), name.Len());
}

// The names of `folder` below `root` (both "/" paths; empty names from doubled or trailing
// separators are passed over). False when folder does not lie below root or one of its names is
// "." or "..".
bool NamesBelowRoot(const CStr& root, const CStr& folder, std::vector<std::string>& names)
{
    names.clear();
    if (root.IsEmpty() || strlen(folder.GetString()) != folder.Len()) {
        return false;
    }
    std::string rootText(root.GetString());
    while (rootText.size() > 1 && rootText.back() == '/') {
        rootText.pop_back();
    }
    std::string folderText(folder.GetString());
    if (folderText.compare(0, rootText.size(), rootText) != 0) {
        return false;
    }
    std::string rest = folderText.substr(rootText.size());
    if (!rest.empty() && rest[0] != '/' && rootText != "/") {
        return false;
    }
    std::string name;
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i == rest.size() || rest[i] == '/') {
            if (name == "." || name == "..") {
                return false;
            }
            if (!name.empty()) {
                names.push_back(name);
            }
            name.clear();
        } else {
            name += rest[i];
        }
    }
    return true;
}

std::string JoinNames(const std::vector<std::string>& names)
{
    std::string path;
    for (const std::string& name : names) {
        if (!path.empty()) {
            path += '/';
        }
        path += name;
    }
    return path;
}

// Opens the folder `names` below the held destination folder `root`, making the missing ones,
// without following a link on the way (the destination itself was looked up once, by the name
// the user chose, when the run held it). A link or anything but a folder in the way fails the
// step as the system would (ELOOP, ENOTDIR); nothing that stands in the way is removed.
int OpenRestoreFolder(int root, const std::vector<std::string>& names, const char* shownPath)
{
    std::string relative;
    for (const std::string& name : names) {
        relative += "/" + name;
    }
    const int folder = root >= 0 ? OpenFolderBelowAt(root, relative.c_str(), true, kKeepOwner, kKeepOwner) : -1;
    if (folder < 0) {
        const int error = errno;
        CV_THROW_FORMAT(xCreateDirectoryFailed, "Unable to create the folder for restored file %s: %s (%d)", shownPath,
                        strerror(error), error);
    }
    return folder;
}

bool EntryExists(int folder, const char* name)
{
    struct stat info;
    return fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether `name` in `folder` is a folder (not a link to one) that holds an entry.
bool IsFolderWithEntries(int folder, const char* name)
{
    const int fd = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
    if (listing == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    bool found = false;
    while (struct dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            found = true;
            break;
        }
    }
    closedir(listing);
    return found;
}

// One operation line in the disk's log (when it logs that kind), after the Internet check for a
// connection failure.
void LogRestoreOperation(CorvaneBase* disk, int runId, OperationType type, const char* path, int64_t size,
                         int64_t transferred, int64_t startTime, const CVException* failure)
{
    if (failure != nullptr && failure->IsConnectionException()) {
        VelmorOnlineCheck::Instance().IsOnlineNow(nullptr);
    }
    VelmorLogger* logger = disk != nullptr ? disk->GetLogger() : nullptr;
    if (logger == nullptr || !VelmorLogger::WantToLog(type)) {
        return;
    }
    BucketConfig* bucket = disk->GetRunningConfiguration();
    const char* bucketName = bucket != nullptr ? bucket->bucketName.value.GetString() : "";
    int32_t duration = static_cast<int32_t>(SecSince(startTime));
    if (failure == nullptr) {
        logger->LogOperation(runId, type, bucketName, path, size, transferred, startTime, duration, "OK", "");
    } else {
        logger->LogOperation(runId, type, bucketName, path, size, transferred, startTime, duration,
                             failure->codeString.GetString(), failure->errorDetails.GetString());
    }
}

// The folder text without trailing separators of its style ("/" stays "/").
CStr WithoutTrailingSeparators(const char* path, char separator)
{
    CStr text(path != nullptr ? path : "");
    while (text.GetLength() > 1 && text.GetLastChar() == separator) {
        text.TruncateAt(text.GetLength() - 1);
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The run

void BlockBackupManager::ExecuteRestore(BackupOperationRestore* op)
{
    EnsureBackupAndRestorePrivileges();
    const int64_t runStart = Now();
    if (op == nullptr) {
        CV_THROW(xAssertFailed, "op != NULL");
    }
    if (op->restoreList == nullptr) {
        CV_THROW(xAssertFailed, "op->itemsToRestore != NULL");
    }
    if (!backupDB.IsOpen()) {
        CV_THROW(xAssertFailed, "backupDB.IsOpen()");
    }
    RestoreFileList* list = op->restoreList;
    VELMOR_DEBUG_PRINT(1, "Initiating Restoration of %d items", list->Count());
    SendOperationEvent(op, "restore", "started", "");
    NotifySysLog(CStr::FormatStatic("Initiating Restoration of %d items", list->Count()).GetString());

    VelmorLogger* logger = disk != nullptr ? disk->GetLogger() : nullptr;
    op->logBackupID = logger != nullptr ? logger->StartBackupJob() : -1;
    chunkManager.SetLogBackupID(op->logBackupID);
    const int64_t overallStart = Now();
    BucketConfig* bucket = disk != nullptr ? disk->GetRunningConfiguration() : nullptr;
    const char* bucketName = bucket != nullptr ? bucket->bucketName.value.GetString() : "";
    bool overallLineWritten = false;

    auto releaseRunResources = [this](bool failed) {
        plannedFiles.clear();
        heldRestoreFolder.Reset(-1);
        heldRestoreFolderKey.clear();
        heldRestoreRoot.Reset(-1);
        heldRestoreRootPath.Empty();
        std::vector<ChunkManager::PlannedRecord>().swap(plannedRecords);
        if (failed) {
            // Downloads still under way for files the run will not reach stop at once.
            chunkManager.StartAbortDownloads();
        }
        try {
            chunkManager.CleanAllDownloadedChunks();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Restore: could not delete the cached chunks");
        }
        restoreLeftovers.EndRun();
        try {
            backupDB.DetachBackupSearchDB();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Restore: could not detach the search database");
        }
    };

    try {
        op->estimatedRestoreSize = static_cast<long>(EstimateRestoreSize(list));
        op->restoredBytes = 0;
        op->SetProgressPointers(&op->restoredBytes, &op->estimatedRestoreSize);
        op->chunkManager = &chunkManager;
        if (op->IsCancelled()) {
            chunkManager.StartAbortDownloads();
        }

        DeleteBackupSearchDB();
        backupDB.AttachBackupSearchDB(GetBackupSearchDBPath().GetString());
        chunkManager.ResetState();
        // ResetState clears the abort flag: a cancel that came before must still stop the run.
        if (op->IsCancelled()) {
            chunkManager.StartAbortDownloads();
        }

        // What a run killed part-way left (half-written files in the user's folders, decoded
        // chunks in the cache) goes before this run writes anything.
        restoreLeftovers.BeginRun(bucket != nullptr ? bucket->GetBucketCacheDirectory() : CStr(), backupGUID);

        const bool overwrite = !list->HasRestoreOption(BackupFileOptionOnlyMissingFiles);
        PlanRestore(list, overwrite);
        WalkRestoreList(list, overwrite);
        RevertNetworkUserToSelf();

        overallLineWritten = true;
        LogRestoreOperation(disk, op->logBackupID, Restore, "Overall restore", 0, 0, overallStart, nullptr);
        if (logger != nullptr) {
            logger->FinishBackupJob(op->logBackupID, runStart, static_cast<int32_t>(SecSince(runStart)), bucketName,
                                    op->filesRestored, op->totalRestoreSize, 0, 0, op->errorCount,
                                    op->errorCount < 1 ? "RESTORE COMPLETE" : "RESTORE COMPLETE WITH ERRORS", "");
        }
        SendOperationEvent(op, "restore", "success", op->GetReportString().GetString());
    } catch (CVException& e) {
        RevertNetworkUserToSelf();
        releaseRunResources(true);
        if (!overallLineWritten) {
            LogRestoreOperation(disk, op->logBackupID, Restore, "Overall restore", 0, 0, overallStart, &e);
        }
        const bool cancelled = e.code == xOperationAborted;
        const char* status = cancelled ? "RESTORE CANCELED" : "RESTORE FAILED";
        CStr details = op->GetErrorString(e);
        if (cancelled) {
            SendOperationEvent(op, "restore", "aborted", details.GetString());
        } else {
            SendOperationEvent(op, "restore", "failed", details.GetString());
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Restore Failed");
        }
        if (logger != nullptr) {
            logger->FinishBackupJob(op->logBackupID, runStart, static_cast<int32_t>(SecSince(runStart)), bucketName,
                                    op->filesRestored, op->totalRestoreSize, 0, 0, op->errorCount + 1, status, "");
        }
        restoreRoot.Empty();
        return;
    } catch (...) {
        // Not a failure of the restore itself (memory): the thread reports it, but the run's
        // chunk files and the search database are not left behind.
        RevertNetworkUserToSelf();
        releaseRunResources(true);
        restoreRoot.Empty();
        throw;
    }
    releaseRunResources(false);
    restoreRoot.Empty();
}

int64_t BlockBackupManager::EstimateRestoreSize(RestoreFileList* list)
{
    int64_t total = 0;
    const auto& files = list->GetFiles();
    for (_RestoreFileInfo* entry = files.GetFirst(); entry != nullptr; entry = files.NextItem(entry)) {
        const int backupId = static_cast<int32_t>(static_cast<uint32_t>(entry->lastModified & 0xFFFFFFFF));
        if (entry->isDirectory) {
            int count = 0;
            int64_t size = 0;
            GetBackupDirectorySize(backupId, entry->remotePath, true, count, size);
            total += size;
        } else {
            ActiveFile version;
            if (backupDB.GetFileInfoForPathAndFile(backupId, entry->remotePath, entry->remoteFileName, version)) {
                total += version.size;
            }
        }
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// Finding what to restore

void BlockBackupManager::RestoreOneFileByPath(int backupId, const char* remoteDir, const char* remoteName,
                                              const char* localDir, const char* localName, bool overwrite,
                                              bool reportMissing)
{
    ActiveFile version;
    if (backupDB.GetFileInfoForPathAndFile(backupId, remoteDir, remoteName, version)) {
        RestoreOneFile(backupId, &version, localDir, localName, overwrite);
        return;
    }
    if (reportMissing && !restorePlanning) {
        CVException missing(xMissingRestoreFile, __FILE__, __LINE__, "", "xMissingRestoreFile", nullptr,
                            "File to restore not found in Backup Vault");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, missing, "Restore: Failed to restore file: %s%c%s", remoteDir,
                               GetPathSeparatorChar(GetPathStyleFromPath(remoteDir)), remoteName);
    }
}

void BlockBackupManager::RestoreOneDirectoryByPath(int backupId, const char* remotePath, const char* localPath,
                                                   bool overwrite, bool reportMissing)
{
    int64_t directoryId = backupDB.GetDirectoryID(remotePath, false);
    if (directoryId != -1) {
        RestoreOneDirectory(backupId, directoryId, CStr(remotePath), CStr(localPath), CStr(remotePath), 0, overwrite);
        return;
    }
    if (reportMissing && !restorePlanning) {
        CVException missing(xMissingRestoreFile, __FILE__, __LINE__, "", "xMissingRestoreFile", nullptr,
                            "Folder to restore not found in Backup Vault");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, missing, "Restore: Failed to restore folder: %s", remotePath);
    }
}

void BlockBackupManager::RestoreOneDirectory(int backupId, int64_t directoryId, const CStr& baseRemotePath,
                                             const CStr& baseLocalPath, const CStr& currentRemotePath, int depth,
                                             bool overwrite)
{
    BackupOperationRestore* op = CurrentRestoreOperation();
    if (op->IsCancelled()) {
        CV_THROW(xOperationAborted, "Operation Aborted");
    }
    if (depth > kMaxRestoreDepth) {
        CV_THROW_FORMAT(xInvalidDirectory, "Exceeding maximum nested directories during restore: %s",
                        currentRemotePath.GetString());
    }
    // The folder's place below the restored folder, name by name in the remote path's own
    // style. The folder rows come from the vault database: one whose path does not lie below
    // the restored folder or holds an empty, "." or ".." name is refused with one error, and
    // nothing of it or below it is restored; the run goes on.
    const char remoteSeparator = GetPathSeparatorChar(GetPathStyleFromPath(baseRemotePath.GetString()));
    bool safe = strlen(currentRemotePath.GetString()) == currentRemotePath.Len() &&
                currentRemotePath.StartsWith(baseRemotePath.GetString());
    const char* rest = safe ? currentRemotePath.GetString() + baseRemotePath.GetLength() : "";
    if (safe && rest[0] != 0 && baseRemotePath.GetLastChar() != remoteSeparator) {
        safe = rest[0] == remoteSeparator;
        ++rest;
    }
    CStr localFolder(baseLocalPath);
    if (localFolder.GetLastChar() != '/') {
        localFolder += '/';
    }
    if (safe && rest[0] != 0) {
        std::string name;
        for (const char* c = rest;; ++c) {
            if (*c == remoteSeparator || *c == 0) {
                // Each name is taken as it stands: only "/" and NUL are refused by this
                // system's file names, and changing any other character could make two stored
                // folders ("a?" and "a") one local folder, one's files over the other's. A name
                // that cannot stand is refused (counted as an error), never altered.
                if (!IsPlainName(name.c_str(), name.size())) {
                    safe = false;
                    break;
                }
                localFolder += name.c_str();
                localFolder += '/';
                name.clear();
                if (*c == 0) {
                    break;
                }
            } else {
                name += *c;
            }
        }
    }
    if (!safe) {
        if (restorePlanning) {
            return;
        }
        op->errorCount++;
        VELMOR_DEBUG_PRINT(3, "Restore: not restoring folder %s: its name does not lie below %s",
                           currentRemotePath.GetString(), baseRemotePath.GetString());
        return;
    }
    VelmorList<ActiveFile> versions;
    try {
        backupDB.FileInfoForDirectoryID(backupId, directoryId, versions);
        for (ActiveFile* version = versions.GetFirst(); version != nullptr; version = versions.NextItem(version)) {
            RestoreOneFile(backupId, version, localFolder.GetString(), version->fileName.GetString(), overwrite);
        }
    } catch (...) {
        versions.Clear(true);
        throw;
    }
    versions.Clear(true);

    VelmorList<BackupDirectory> subFolders;
    try {
        backupDB.SubdirInfoForDirectoryID(directoryId, subFolders);
        for (BackupDirectory* sub = subFolders.GetFirst(); sub != nullptr; sub = subFolders.NextItem(sub)) {
            RestoreOneDirectory(backupId, sub->directoryID, baseRemotePath, baseLocalPath, sub->path, depth + 1,
                                overwrite);
        }
    } catch (...) {
        subFolders.Clear(true);
        throw;
    }
    subFolders.Clear(true);
}

// ---------------------------------------------------------------------------------------------
// The walk and its plan

void BlockBackupManager::WalkRestoreList(RestoreFileList* list, bool overwrite)
{
    BucketConfig* bucket = disk != nullptr ? disk->GetRunningConfiguration() : nullptr;
    CStr lastLocalPath;
    bool haveLastLocalPath = false;
    const auto& files = list->GetFiles();
    for (_RestoreFileInfo* entry = files.GetFirst(); entry != nullptr; entry = files.NextItem(entry)) {
        VELMOR_DEBUG_PRINT(5, "Path=%s, File=%s", entry->remotePath, entry->remoteFileName);
        if (!restorePlanning && (!haveLastLocalPath || lastLocalPath.Compare(entry->localPath) != 0)) {
            RevertNetworkUserToSelf();
            lastLocalPath = entry->localPath;
            haveLastLocalPath = true;
            CStr share(entry->localPath);
            if (share.GetLength() > 0 && (share.GetLastChar() == '\\' || share.GetLastChar() == '/')) {
                share.TruncateAt(share.GetLength() - 1);
            }
            bool connected = false;
            BackupUtil::ConnectIfNetworkShare(share.GetString(), bucket, connected);
        }
        const int backupId = static_cast<int32_t>(static_cast<uint32_t>(entry->lastModified & 0xFFFFFFFF));
        if (!entry->isDirectory) {
            restoreRoot = WithoutTrailingSeparators(entry->localPath, '/');
            RestoreOneFileByPath(backupId, entry->remotePath, entry->remoteFileName, entry->localPath,
                                 entry->localFileName, overwrite, true);
            continue;
        }
        const char remoteSeparator = GetPathSeparatorChar(GetPathStyleFromPath(entry->remotePath));
        const char localSeparator = GetPathSeparatorChar(GetPathStyleFromPath(entry->localPath));
        CStr remotePath = WithoutTrailingSeparators(entry->remotePath, remoteSeparator);
        CStr localPath = WithoutTrailingSeparators(entry->localPath, localSeparator);
        CStr remoteParent;
        CStr remoteName;
        CStr localParent;
        CStr localName;
        SplitPath(remotePath.GetString(), remoteParent, remoteName, remoteSeparator);
        SplitPath(localPath.GetString(), localParent, localName, localSeparator);
        restoreRoot = localParent.IsEmpty() ? CStr("/") : localParent;
        CStr remoteDir = remoteParent;
        remoteDir += remoteSeparator;
        CStr localDir = localParent;
        localDir += localSeparator;
        RestoreOneFileByPath(backupId, remoteDir.GetString(), remoteName.GetString(), localDir.GetString(),
                             localName.GetString(), overwrite, false);
        RestoreOneDirectoryByPath(backupId, remotePath.GetString(), localPath.GetString(), overwrite, true);
    }
}

void BlockBackupManager::PlanRestore(RestoreFileList* list, bool overwrite)
{
    plannedFiles.clear();
    plannedRecords.clear();
    restorePlanning = true;
    try {
        WalkRestoreList(list, overwrite);
    } catch (CVException& e) {
        restorePlanning = false;
        restoreRoot.Empty();
        if (e.code == xOperationAborted) {
            CV_RETHROW(e);
        }
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Restore: the plan stops early");
    } catch (...) {
        restorePlanning = false;
        throw;
    }
    restorePlanning = false;
    std::vector<std::vector<long>> fileChunks;
    fileChunks.reserve(plannedFiles.size());
    for (const PlannedRestoreFile& planned : plannedFiles) {
        fileChunks.push_back(planned.chunks);
    }
    chunkManager.BeginRestorePlan(fileChunks, plannedRecords, kParallelChunkDownloads, kRestoreLookaheadChunks);
    std::vector<ChunkManager::PlannedRecord>().swap(plannedRecords);
    VELMOR_DEBUG_PRINT(4, "Restore plan: %d files, %d chunks", static_cast<int>(plannedFiles.size()),
                       static_cast<int>(chunkManager.GetPlannedChunkCount()));
}

// ---------------------------------------------------------------------------------------------
// One file

std::function<void(const char*)>& BlockBackupManager::OnRestoreFileForTesting()
{
    static std::function<void(const char*)> hook;
    return hook;
}

int BlockBackupManager::HoldRestoreRoot()
{
    if (heldRestoreRoot.Get() < 0 || heldRestoreRootPath != restoreRoot) {
        heldRestoreRootPath = restoreRoot;
        heldRestoreRoot.Reset(restoreRoot.IsEmpty() ? -1 : OpenChosenFolder(restoreRoot));
    }
    return heldRestoreRoot.Get();
}

int BlockBackupManager::HoldRestoreFolder(const std::vector<std::string>& names, const char* shownPath)
{
    std::string key(restoreRoot.GetString());
    for (const std::string& name : names) {
        key += '/';
        key += name;
    }
    if (heldRestoreFolder.Get() < 0 || key != heldRestoreFolderKey) {
        heldRestoreFolderKey.clear();
        heldRestoreFolder.Reset(OpenRestoreFolder(HoldRestoreRoot(), names, shownPath));
        heldRestoreFolderKey = key;
    }
    return heldRestoreFolder.Get();
}

void BlockBackupManager::RestoreOneFile(int backupId, ActiveFile* file, const char* localDir, const char* localName,
                                        bool overwrite)
{
    BackupOperationRestore* op = CurrentRestoreOperation();
    if (op->IsCancelled()) {
        CV_THROW(xOperationAborted, "Operation Aborted");
    }
    if (restorePlanning) {
        PlannedRestoreFile planned;
        planned.fileID = file->fileID;
        CStr existing(localDir);
        existing += localName;
        struct stat info;
        if (!overwrite && lstat(existing.GetString(), &info) == 0) {
            // Passed over by the run as it stands now: nothing to download for it.
            plannedFiles.push_back(std::move(planned));
            return;
        }
        VelmorList<FileReassemblyInfo> blocks;
        try {
            backupDB.GetReassemblyInfoForFileID(file->fileID, blocks);
        } catch (CVException& e) {
            // The run meets the failure when it comes to the file.
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Restore plan: no blocks for %s", localName);
        }
        std::unordered_set<long> seen;
        for (FileReassemblyInfo* block = blocks.GetFirst(); block != nullptr; block = blocks.NextItem(block)) {
            if (seen.insert(static_cast<long>(block->chunkID)).second) {
                planned.chunks.push_back(static_cast<long>(block->chunkID));
            }
            ChunkManager::PlannedRecord record;
            record.chunkID = static_cast<long>(block->chunkID);
            record.offset = block->chunkOffset;
            record.length = block->size;
            plannedRecords.push_back(record);
        }
        blocks.Clear(true);
        plannedFiles.push_back(std::move(planned));
        return;
    }
    if (OnRestoreFileForTesting()) {
        OnRestoreFileForTesting()((CStr(localDir) + localName).GetString());
    }
    // The file's planned chunks are let go however the file ends, so that each is deleted
    // after the last file that reads it.
    std::vector<long> plannedChunks;
    if (!plannedFiles.empty() && plannedFiles.front().fileID == file->fileID) {
        plannedChunks.swap(plannedFiles.front().chunks);
        plannedFiles.pop_front();
    }
    struct FinishUses {
        ChunkManager& chunks;
        const std::vector<long>& ids;
        ~FinishUses() { chunks.FinishPlannedUses(ids); }
    } finishUses{chunkManager, plannedChunks};
    CStr target(localDir);
    target += localName;
    CStr writeName;
    bool usedTemporaryName = false;
    VelmorList<FileReassemblyInfo> blocks;
    try {
        // The target, checked and held as a folder below the destination and a name in it.
        std::vector<std::string> folderNames;
        CStr name(localName);
        CStr folderText(localDir);
        if (!IsPlainName(name) || !NamesBelowRoot(restoreRoot, folderText, folderNames)) {
            CV_THROW_FORMAT(xInvalidPath, "Not restoring %s: the name does not lie below the destination folder %s",
                            target.GetString(), restoreRoot.GetString());
        }
        std::string relativeFolder = JoinNames(folderNames);
        const int folder = HoldRestoreFolder(folderNames, target.GetString());

        if (!overwrite && EntryExists(folder, localName)) {
            VELMOR_DEBUG_PRINT(4, "Skipping restore of existing file: %s", target.GetString());
            return;
        }

        const bool linkable =
            file->deviceID != 0 && file->deviceID != -1 && file->deviceFileID != 0 && file->deviceFileID != -1;
        if (linkable) {
            CStr previous =
                backupDB.GetRestorePathFromLog(backupId, file->deviceID, file->deviceFileID, file->addedInBackupID,
                                               file->directoryID, file->fileName.GetString());
            if (previous.NotEmpty()) {
                VELMOR_DEBUG_PRINT(4, "Hardlink Restoring to Path=%s, PrevPath=%s", target.GetString(),
                                   previous.GetString());
                const int64_t linkStart = Now();
                try {
                    std::vector<std::string> previousNames;
                    if (!NamesBelowRoot(restoreRoot, previous, previousNames) || previousNames.empty()) {
                        CV_THROW_FORMAT(xCreateHardlinkFailed, "%s lies outside the destination folder %s",
                                        previous.GetString(), restoreRoot.GetString());
                    }
                    unlinkat(folder, localName, 0);
                    // The file restored earlier, reached from the held destination as this one is.
                    const std::string previousName = previousNames.back();
                    previousNames.pop_back();
                    OwnedFd previousFolder(OpenFolderBelowAt(HoldRestoreRoot(), JoinNames(previousNames).c_str(), false,
                                                             kKeepOwner, kKeepOwner));
                    if (previousFolder.Get() < 0 ||
                        linkat(previousFolder.Get(), previousName.c_str(), folder, localName, 0) != 0) {
                        const int error = errno;
                        CV_THROW_FORMAT(xCreateHardlinkFailed, "%s (%d)", strerror(error), error);
                    }
                    LogRestoreOperation(disk, op->logBackupID, Write, target.GetString(), file->size, 0, linkStart,
                                        nullptr);
                    return;
                } catch (CVException& e) {
                    LogRestoreOperation(disk, op->logBackupID, Write, target.GetString(), file->size, 0, linkStart, &e);
                    VELMOR_DEBUG_PRINT(3, "Unable to restore hardlink for %s (restoring as normal file)",
                                       target.GetString());
                }
            }
        }

        if ((file->fileType & BackupFileTypeDirectory) != 0) {
            writeName = target;
        } else {
            // A temporary name that nothing holds yet, so no file of the user's is truncated.
            for (int attempt = 0;; ++attempt) {
                CStr suffix = CStr::FormatStatic(".%u", GetRandomInt());
                std::string candidate = std::string(localName) + suffix.GetString();
                if (!EntryExists(folder, candidate.c_str())) {
                    restoreLeftovers.NoteTemporary(restoreRoot, relativeFolder, candidate.c_str());
                    writeName = target;
                    writeName += suffix;
                    break;
                }
                if (attempt >= 16) {
                    CV_THROW_FORMAT(xFileWriteFailed, "No free temporary name to restore %s", target.GetString());
                }
            }
            usedTemporaryName = true;
        }

        const int64_t fileStart = Now();
        try {
            backupDB.GetReassemblyInfoForFileID(file->fileID, blocks);
            VELMOR_DEBUG_PRINT(4, "Restoring to Path=%s, Filename=%s", localDir, localName);
            // The chunks arrive from the plan's downloads as the stream reaches them.
            // Written under a temporary name, the version takes over what the user gave the
            // file it replaces when no owner and mode are restored.
            RestoreFileFromChunks(file, folder, ExtractFileName(writeName.GetString(), '/'), writeName, blocks,
                                  usedTemporaryName ? localName : nullptr);
            const int64_t downloaded = chunkManager.TakeDownloadCounter();
            op->restoredBytes += static_cast<long>(downloaded);
            op->estimatedRestoreSize += static_cast<long>(downloaded - file->size);

            if (usedTemporaryName) {
                const char* temporaryName = ExtractFileName(writeName.GetString(), '/');
                CStr oldName(temporaryName);
                oldName += ".old";
                const bool hadTarget = EntryExists(folder, localName);
                // A folder with something in it cannot be deleted after it is replaced: it would
                // be left under the ".old" name while the run says it is complete. The restored
                // version stays under its temporary name instead, and the user's folder as it is.
                int error = hadTarget && IsFolderWithEntries(folder, localName) ? ENOTEMPTY : 0;
                if (error == 0 && hadTarget && renameat(folder, localName, folder, oldName.GetString()) != 0) {
                    error = errno;
                }
                if (error == 0 && renameat(folder, temporaryName, folder, localName) != 0) {
                    error = errno;
                    // The old entry goes back to its name: the user keeps what was there.
                    if (hadTarget) {
                        renameat(folder, oldName.GetString(), folder, localName);
                    }
                }
                if (error != 0) {
                    restoreLeftovers.NoteKept(restoreRoot, relativeFolder, temporaryName);
                    CV_THROW_FORMAT(xOverwriteFailed,
                                    "Failed to rename file during restore. Restored file saved as %s: %s (%d)",
                                    writeName.GetString(), strerror(error), error);
                }
                if (hadTarget && unlinkat(folder, oldName.GetString(), 0) != 0 &&
                    unlinkat(folder, oldName.GetString(), AT_REMOVEDIR) != 0) {
                    VELMOR_DEBUG_PRINT(3, "Restore: the replaced entry of %s is kept as %s%s (%d)", target.GetString(),
                                       localDir, oldName.GetString(), errno);
                }
            }
            FileSnapshotManager::RestoreAttributesToFinalFile(folder, localName, target.GetString(), this);

            op->itemsRestored++;
            if ((file->fileType & BackupFileTypeDirectory) == 0) {
                op->filesRestored++;  // a user counts the files put back; the folders hold them
            }
            op->totalRestoreSize += file->size;
            LogRestoreOperation(disk, op->logBackupID, Write, target.GetString(), file->size, file->size, fileStart,
                                nullptr);
            if (linkable) {
                backupDB.AddRestoreLogEntry(backupId, file->deviceID, file->deviceFileID, file->addedInBackupID,
                                            file->directoryID, file->fileName.GetString(), target.GetString());
            }
        } catch (CVException& e) {
            LogRestoreOperation(disk, op->logBackupID, Write, target.GetString(), file->size, file->size, fileStart,
                                &e);
            throw;
        }
        blocks.Clear(true);
    } catch (CVException& e) {
        blocks.Clear(true);
        // The folder is walked afresh for the next file: this failure may have come from it.
        heldRestoreFolder.Reset(-1);
        heldRestoreFolderKey.clear();
        // The half-written temporary file goes with a failure and with a cancel alike; only
        // after a failed rename does it hold the whole file, and the message names it.
        if (usedTemporaryName && e.code != xOverwriteFailed) {
            std::vector<std::string> names;
            if (NamesBelowRoot(restoreRoot, CStr(localDir), names)) {
                try {
                    OwnedFd folder(OpenRestoreFolder(HoldRestoreRoot(), names, target.GetString()));
                    unlinkat(folder.Get(), ExtractFileName(writeName.GetString(), '/'), 0);
                } catch (CVException&) {
                    // The folder is gone: so is the temporary file.
                }
            }
        }
        if (e.code == xOperationAborted) {
            CV_RETHROW(e);
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to restore file: %s", target.GetString());
        op->errorCount++;
    }
}

void BlockBackupManager::RestoreFileFromChunks(ActiveFile* file, int folder, const char* name, const CStr& targetPath,
                                               VelmorList<FileReassemblyInfo>& blocks, const char* replacedName)
{
    BackupOperationRestore* op = CurrentRestoreOperation();
    const BackupFileOptions options = op->restoreList->restoreOptions;
    FileSnapshotManager snapshots;
    long skip = 0;
    for (int attempt = 0;; ++attempt) {
        op->InitCurrentRestore(&chunkManager, file, &blocks);
        // The excess is passed over where the data begins (ReadFileData), not where the stream
        // begins: a stream that opens with extended metadata would otherwise have its metadata
        // header read from the wrong bytes. Without metadata both places are the same.
        restoreExcessSkip = skip;
        try {
            snapshots.RestoreFile(static_cast<BackupFileType>(file->fileType), folder, name, targetPath.GetString(),
                                  this, options, replacedName);
            return;
        } catch (CVException& e) {
            // The stream held more bytes than its stored length: stream it again with the
            // excess passed over at its start. An excess that falls on inline bytes is not
            // passed over (see AdvanceReadProgress), so it would come back for ever: a bounded
            // number of attempts, then the failure.
            if (e.code != xExcessRestoreData || attempt >= kExcessRestoreRetries) {
                CV_RETHROW(e);
            }
            skip = strtol(e.errorDetails.GetString(), nullptr, 10);
            VELMOR_DEBUG_PRINT(4, "Restore: %s held %ld bytes too many; restoring it again", targetPath.GetString(),
                               skip);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The stream of the file being restored (IRestoreCallback)

void BlockBackupManager::QueryBulkMetadata(PlatformVersion& platform, int64_t& length)
{
    BackupOperationRestore* op = CurrentRestoreOperation();
    platform = static_cast<PlatformVersion>(0);
    length = 0;
    ActiveFile* file = op->currentFile;
    if (file == nullptr || file->dataOffset <= 1) {
        return;
    }
    unsigned char headerLength = 0;
    unsigned char platformByte = 0;
    if (op->RestoreReadNextData(reinterpret_cast<char*>(&headerLength), 1) != 1) {
        return;
    }
    if (op->RestoreReadNextData(reinterpret_cast<char*>(&platformByte), 1) != 1) {
        return;
    }
    if (headerLength > 2) {
        op->AdvanceReadProgress(headerLength - 2, true);
    }
    platform = static_cast<PlatformVersion>(platformByte);
    length = file->dataOffset > headerLength ? file->dataOffset - headerLength : 0;
}

int BlockBackupManager::ReadBulkMetadata(char* buffer, int capacity)
{
    BackupOperationRestore* op = CurrentRestoreOperation();
    ActiveFile* file = op->currentFile;
    if (file == nullptr || op->streamPosition >= file->dataOffset) {
        return 0;
    }
    int64_t left = file->dataOffset - op->streamPosition;
    return op->RestoreReadNextData(buffer, static_cast<int>(left < capacity ? left : capacity));
}

void BlockBackupManager::QueryFileData(int64_t& length)
{
    BackupOperationRestore* op = CurrentRestoreOperation();
    ActiveFile* file = op->currentFile;
    length = file != nullptr ? file->size - file->dataOffset : 0;
}

int BlockBackupManager::ReadFileData(char* buffer, int capacity)
{
    BackupOperationRestore* op = CurrentRestoreOperation();
    if (op->IsCancelled()) {
        CV_THROW(xOperationAborted, "Operation Aborted");
    }
    ActiveFile* file = op->currentFile;
    if (file == nullptr) {
        return 0;
    }
    if (op->streamPosition < file->dataOffset) {
        op->AdvanceReadProgress(static_cast<long>(file->dataOffset - op->streamPosition), true);
    }
    if (restoreExcessSkip > 0) {
        long skip = restoreExcessSkip;
        restoreExcessSkip = 0;
        op->AdvanceReadProgress(skip, false);
    }
    return op->RestoreReadNextData(buffer, capacity);
}

CStr BlockBackupManager::ReadKVMetadata(const char* key)
{
    BackupOperationRestore* op = CurrentRestoreOperation();
    if (op->currentFile == nullptr) {
        return CStr();
    }
    const char* value = op->currentFile->metadata.GetKV(key);
    return CStr(value != nullptr ? value : "");
}
