// The vault backup search's comparison of a folder walk with the vault (BlockBackupSearchData.h).
#include "BlockBackupSearchData.h"

#include "BackupOperation.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "FileSnapshotManager.h"
#include "VFileFinder.h"
#include "VelmorDebug.h"

namespace {

const int kSecondsPerHour = 3600;
// A time-zone change moves local times by at most this many hours either way.
const long kLargestZoneShiftHours = 12;

}  // namespace

BlockBackupSearchData::BlockBackupSearchData(BackupDB& database, BackupJobConfig* job,
                                             BackupOperationRunBackup* runOperation, int jobID)
    : currentPath("INVALID DIRECTORY NAME"), currentDirectoryID(-1), totalBytes(0), changedBytes(0), totalFiles(0),
      changedFiles(0), backupDB(&database), jobConfig(job), backupJobID(jobID), directoryConfig(nullptr),
      operation(runOperation)
{
}

BlockBackupSearchData::~BlockBackupSearchData() {}

void BlockBackupSearchData::OnFile(const char* directory, VFoundFile* found, BackupFileIncludeState, bool& cancel)
{
    if (operation != nullptr && operation->IsCancelled()) {
        cancel = true;
        return;
    }
    UpdateDirListIfPathChanged(directory);
    BackupDirectoryFile* previous = dirFiles.Lookup(found->fileName);
    totalBytes += found->fileSize;
    totalFiles += 1;
    if (BackupFileTypeOf(*found) != BackupFileTypeDirectory) {
        totalPlainFiles += 1;
    }

    int64_t previousFileID = -1;
    BackupFileStatus status;
    if (previous != nullptr) {
        // Found: whatever happens below, this version is not missing.
        dirFiles.Remove(previous);
        previousFileID = previous->fileID;
        bool alwaysBackup = directoryConfig != nullptr && directoryConfig->alwaysBackup.value;
        // Times are kept to the second: a file rewritten within the second of its stored
        // version shows the same time, and only its size tells.
        const bool resized = previous->type == BackupFileTypeFile && BackupFileTypeOf(*found) == BackupFileTypeFile &&
                             previous->plainSize != found->fileSize;
        if (!alwaysBackup && !resized &&
            !FileTimesDifferent(static_cast<long>(previous->lastModified), static_cast<long>(found->modifiedTime))) {
            return;
        }
        status = BackupFileStatusUpdated;
        VELMOR_DEBUG_PRINT(5, "Backup Vault: Search - UPDATED %s/%s", directory, found->fileName);
    } else {
        status = BackupFileStatusNew;
        VELMOR_DEBUG_PRINT(5, "Backup Vault: Search - NEW %s/%s", directory, found->fileName);
    }

    changedBytes += found->fileSize;
    changedFiles += 1;
    BackupFileType type = BackupFileTypeOf(*found);
    if (type != BackupFileTypeDirectory) {
        backupDB->DeleteDuplicateBackupSearchFile(currentDirectoryID, found->fileName, type);
    }
    backupDB->AddBackupSearchFile(previousFileID, currentDirectoryID, found->fileName, found->fileSize, type, status);
}

void BlockBackupSearchData::OnDirectory(const char* directory, VFoundFile* found, BackupFileIncludeState state,
                                        bool& cancel)
{
    OnFile(directory, found, state, cancel);
}

void BlockBackupSearchData::OnDirectoryChanged(const char* directory, VFoundFile* found, bool& /*cancel*/)
{
    CStr path(directory);
    if (!path.EndsWith('/')) {
        path += '/';
    }
    path += found->fileName;
    backupDB->MarkDirectoryAndSubDirectoriesVisited(path.GetString());
    // The path as a const text: a plain char* would select the formatting constructor, with no
    // format to format.
    CVException warning(xInvalidDirectory, __FILE__, __LINE__, "", "xInvalidDirectory", nullptr,
                        static_cast<const char*>(path.GetString()));
    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, warning,
                           "Backup Search: folder changed while it was read; its backup is left unchanged: %s",
                           path.GetString());
}

void BlockBackupSearchData::UpdateDirListIfPathChanged(const char* path)
{
    if (currentPath == path) {
        return;
    }
    MarkMissingFilesDeleted();
    currentDirectoryID = backupDB->GetDirectoryID(path, true);
    currentPath = path;
    backupDB->GetBackupDirectoryList(&dirFiles, currentDirectoryID);
    // Several jobs may back up one folder; each compares only with its own versions. Another
    // job's version found by name would hide this job's own (leaving that one to be retired as
    // missing) or, for a file this job never stored, stand for it (so it never would be).
    dirFiles.Map(&DropOtherJobsFile, this);
    backupDB->MarkDirectoryVisited(currentDirectoryID, path);
}

bool BlockBackupSearchData::DropOtherJobsFile(BackupDirectoryFile* file, void* context)
{
    auto* self = static_cast<BlockBackupSearchData*>(context);
    if (file->backupJobID != self->backupJobID) {
        self->dirFiles.Remove(file);
    }
    return true;
}

bool BlockBackupSearchData::FileTimesDifferent(long vaultTime, long fileTime)
{
    if (vaultTime == fileTime) {
        return false;
    }
    if (jobConfig != nullptr && jobConfig->ignoreTZChanges.value) {
        long difference = vaultTime - fileTime;
        if (difference % kSecondsPerHour == 0 && difference / kSecondsPerHour >= -kLargestZoneShiftHours &&
            difference / kSecondsPerHour <= kLargestZoneShiftHours) {
            return false;
        }
    }
    return true;
}

void BlockBackupSearchData::MarkMissingFilesDeleted()
{
    dirFiles.Map(&AddMissingRow, this);
    dirFiles.Clear();
}

bool BlockBackupSearchData::AddMissingRow(BackupDirectoryFile* file, void* context)
{
    auto* self = static_cast<BlockBackupSearchData*>(context);
    if (file->backupJobID == self->backupJobID) {
        VELMOR_DEBUG_PRINT(5, "BlockBackupSearchData::MarkMissingFilesDeleted - MISSING %s/%s",
                           self->currentPath.GetString(), file->fileName);
        self->backupDB->AddBackupSearchFile(file->fileID, self->currentDirectoryID, file->fileName, file->size,
                                            static_cast<BackupFileType>(file->type), BackupFileStatusMissing);
    }
    return true;
}

void BlockBackupSearchData::MarkMissingDirectoriesDeleted()
{
    MarkMissingFilesDeleted();
    backupDB->InsertMissingFilesFromUnvisited(backupJobID);
}
