// BackupThreadSearchData: the file list of one backup run or backup search, every local file
// the run covers with its remote folder, sizes, time and status, and the progress of the upload
// that works through it. It is also the receiver of the folder walk that fills it, and it
// travels to the monitor as XML inside the "backupFileList" event.
//
// Not here: deciding what a folder covers (BackupDirectorySearch), comparing with the disk and
// uploading (the file-by-file job), the routines shared with sync (SimpleBackupSyncUtilities).
//
// Memory: every record and every string lives in the list's arena of 512 KiB blocks and goes
// with the list. Consecutive files of one folder share one copy of the folder strings: AddFile
// keeps the last local and remote folder and reuses them when the next file has the same ones.
// Records are never freed one by one; a record taken off the list stays readable until the
// list goes.
//
// XML form (one line, no white space between elements; numbers decimal):
//
//     <backupThreadSearchData totalBackupSize="%ld" progress="%ld" startTime="%d">
//     <fileList>
//       <file localPath="%d" remotePath="%d" filename="%s" fileSize="%ld" previousSize="%ld"
//             modifiedTime="%d" fileStatus="%d" />          one per file, in list order
//     </fileList><strings>
//       <s>%s</s>                                           one per folder string, in index order
//     </strings></backupThreadSearchData>
//
// localPath and remotePath are indices into the string table that follows the files: each
// distinct folder text gets the next index at its first use, and for each file the remote
// folder is numbered before the local one, so the first file has remotePath 0 and localPath 1.
// Texts go through XMLEncode (bytes that are not UTF-8 and control characters survive as
// escapes). startTime and modifiedTime are written as 32-bit numbers. Sync direction and the
// two flags are not part of the form and read back as 0 and false.
//
// Reading takes the "strings" child first, then each child of "fileList" in order. Both must
// be there. An index outside the table fails the read with xXMLParseFailed; the files read
// before it stay on the list.
//
// Threads: a list belongs to one activity at a time and is handed over as a whole. The upload
// thread writes the progress fields, which others read only under the owning job's lock. The
// list has no lock of its own.
#pragma once

#include <stdio.h>

#include <atomic>
#include <cstdint>

#include "VelmorDirectoryUtil.h"
#include "BackupSearchFileFinder.h"
#include "BackupUtil.h"
#include "BlockAllocator.h"
#include "CStrMgr.h"
#include "VelmorList.h"

class BackupDirectorySearch;
class FileSnapshotManager;
class VXMLElement;

// What a run does with a file.
enum FileStatus : int32_t {
    FileStatusResourceFork = 0,  // the separate data fork of another platform's file; never here
    FileStatusUnknown = 1,       // found locally, not yet compared (or stopped unclassified)
    FileStatusNew = 2,
    FileStatusModified = 3,
    FileStatusExisting = 4,  // unchanged, or skipped: not to be uploaded
};

// The way a file travels in folder sync; backups always upload.
enum SyncDirection : int32_t {
    SyncDirectionUpload = 0,
    SyncDirectionDownload = 1,
};

// One file of a list; 80 bytes of the list's arena. The strings belong to the list's arena and
// the folder strings may be shared with neighbouring records.
struct BackupFile {
    char* localPath;   // the local folder, as the walk gave it
    char* remotePath;  // the folder on the online disk, no trailing "/"
    char* filename;
    int64_t fileSize;
    int64_t previousSize;  // size of the copy on the disk; 0 when there is none
    int64_t modifiedTime;  // seconds since 1970
    FileStatus fileStatus;
    SyncDirection syncDirection;  // folder sync only; upload for backups
    bool syncFlag;                // folder sync only
    bool isDirectory;             // folder sync and vault listings only
    EntryIdentity scanned;        // the entry the walk found (inode 0: not known)
    BackupFile* m_Next[1];
    BackupFile* m_Prev[1];
};

class BackupThreadSearchData : public BackupSearchFileFinder {
public:
    // `abortReason` is the owner's (null: nothing ever stops the walk or the reads, which is
    // how the monitor builds a list to read a received one); it must outlive the list.
    // `forUpload` is only kept: the file-by-file job passes true, the others false.
    BackupThreadSearchData(const std::atomic<AbortOperationReason>* abortReason, bool forUpload);
    ~BackupThreadSearchData() override;
    BackupThreadSearchData(const BackupThreadSearchData&) = delete;
    BackupThreadSearchData& operator=(const BackupThreadSearchData&) = delete;

    // Walk receiver: takes each included file into the list (see EnumerateJobFiles); sets
    // `abort` once the owner's abort reason is set.
    void OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort) override;
    // Folders are not listed.
    void OnDirectory(const char* folder, VFoundFile* dir, BackupFileIncludeState state, bool& abort) override;

    // Reads the "backupThreadSearchData" element into the list (appending); see the file
    // comment. Throws xXMLParseFailed.
    virtual void LoadFromXML(VXMLElement* element);
    // Appends the XML form.
    virtual void SaveToXML(CStr& out);

    // Appends a record with the fields given; the folder strings are those of the previous
    // record when equal byte for byte, else copies; the name is always copied. Null, with
    // nothing added, when the arena cannot grow.
    BackupFile* AddFile(const char* localPath, const char* remotePath, const char* filename, int64_t fileSize,
                        int64_t previousSize, int64_t modifiedTime, FileStatus status, SyncDirection direction,
                        bool syncFlag, bool isDirectory);

    // Walks the directory of `search` recursively and lists every included file, each with
    // the remote folder that the directory's "basePath" gives its local folder: for the
    // directory /home/u and the base /Backups/host/home-u/, /home/u/docs/a.txt gets the remote
    // folder /Backups/host/home-u/docs and the files of /home/u itself /Backups/host/home-u.
    // `search` is not owned and must outlive the walk. False when the walk was stopped (abort
    // reason set). A file that cannot be taken into the list (no memory left) fails the walk
    // with xFailed, so that no run works on a list with files silently missing.
    bool EnumerateJobFiles(BackupDirectorySearch* search);

    void ResetStartTime();
    // Seconds since the list was made or ResetStartTime was last called.
    int32_t GetElapsedTime() const;
    int64_t GetProgress() const { return progress; }
    int64_t GetMaxProgress() const { return totalBackupSize; }
    bool IsForUpload() const { return m_ForUpload; }
    // True once the owner has asked the activity to stop.
    bool IsAborted() const;

    // The local file being uploaded and the object that reads it; set by the upload, read by
    // GetBackupFileData. Neither is owned.
    FILE* openFile;
    FileSnapshotManager* reader;
    VelmorList<BackupFile, VNullMutex, 0> files;
    int64_t totalBackupSize;  // bytes to upload: the progress maximum
    int64_t progress;         // bytes done
    int64_t attemptBytes;     // bytes read for the current upload attempt
    int64_t startTime;        // seconds since 1970
    const std::atomic<AbortOperationReason>* abortReason;
    BlockAllocator pool;
    // The folder strings of the last file added, reused by the next file of the same folder.
    char* lastLocalPath;
    char* lastRemotePath;
    // The directory being walked (not owned); set by EnumerateJobFiles.
    BackupDirectorySearch* currentDirectory;

private:
    // Appends a record whose folder strings are already in the arena; copies the name.
    BackupFile* AppendRecord(char* localPath, char* remotePath, const char* filename, int64_t fileSize,
                             int64_t previousSize, int64_t modifiedTime, FileStatus status, SyncDirection direction,
                             bool syncFlag, bool isDirectory);

    bool m_ForUpload;
};
