// RestoreTask: restores the entries of a RestoreFileList from one online disk, file by file.
// An entry is either downloaded to a local path (through a temporary file that takes the final
// name only once its content is complete) or copied to another path of the same disk. Two
// callers:
//  - a user's restore from the monitor: StartThreadedRestore runs the list on a detached thread
//    "RestoreTask"; the task reports itself as the running "Restore" operation, can be cancelled,
//    and writes a summary ("RESTORE COMPLETE" / "RESTORE CANCELED") to the disk's backup log.
//    The disk manager's restore-task list owns the task.
//  - the downloads of a sync run: RunRestore(list, run) from the caller's thread, the task living
//    on the run's stack; plain downloads run several at once (see RestoreTask.cpp,
//    SyncDownloadPass), conflict downloads after them one at a time. Entries that carry a sync
//    job are handed back to the run through ISyncDownloadRun (conflict rename, in-progress rows,
//    skipped files, state rows).
//
// Local safety (the names come from storage or from an RPC caller):
//  - a monitor restore writes each entry only as a plain name (not "", "." or "..", no "/")
//    inside the entry's local folder; a sync download also keeps the whole local path below the
//    run's local folder (no "", "." or ".." component below it). Other entries are skipped and
//    reported.
//  - the target's folder is opened (and made where missing) without following a link: for a
//    sync download every folder below the sync folder, for a user's restore every folder the
//    restore makes (the folders that already exist there are the user's choice and may be
//    links). The temporary file "<folder>/.<name>.$$$restoring$$$" (a shorter name for a long
//    name, see TempNameFor) is created in that open folder with O_CREAT|O_EXCL|O_NOFOLLOW (a
//    stale one is unlinked first, never followed); the final rename in it replaces whatever
//    sits at the target, a link included, instead of writing through it; the owner and mode
//    are given through the temporary file's descriptor before the rename, the time lands on
//    the entry itself (no-follow times).
//
// Modes and owners: the service's own files are private, but what a restore or a sync puts in
// a user's folder is the user's: with the option to put owner and security attributes back,
// the stored owner, group and permission bits; without it (and for sync downloads), the owner
// of the folder it lands in (the sync folder's owner for a sync) and the modes the user's
// umask leaves. A file that replaces one of the user's is never given wider permission bits
// than that one had (see GiveDownloadItsOwner). Folders a download makes get the same owner
// and the user's folder mode.
//  - a download that fails or is cancelled leaves the old target untouched and no temporary
//    file behind.
//
// Threads: a threaded restore runs on its own thread; CancelCurrentOperation, IsActive,
// GetActiveOperation and GetActivityOperationID may be called from any thread (single fields,
// read without a lock). RunRestore(list, run) returns only once every download it started has
// ended; its downloads run on up to eight threads it starts and joins.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>

#include "CStrMgr.h"
#include "ManagerTask.h"
#include "OperationType.h"

class CorvaneBase;
class RestoreFileList;
struct HTTPDataReceivedContext;
struct _RestoreFileInfo;

// What a sync run lends the downloads it hands to a RestoreTask, for entries that carry a sync
// job. Called from the download threads of RunRestore, several at once (never two for the same
// local path): each call must be safe beside the others.
class ISyncDownloadRun {
public:
    virtual ~ISyncDownloadRun() = default;
    // The sync folder (directoryName); every download must stay below it.
    virtual CStr GetSyncLocalRoot() = 0;
    // The sync folder as the run holds it open (a directory descriptor that stays the run's),
    // or -1 when the run holds none: downloads then enter the folder by its name.
    virtual int GetSyncRootFolder() { return -1; }
    // The run's operation was cancelled (checked before every entry and in every block).
    virtual bool IsSyncCancelled() = 0;
    // Adds (or, with a negative count, takes back) downloaded bytes to the operation's progress.
    virtual void IncrementDownloadFileSize(int64_t bytes) = 0;
    // Moves the local file aside under a free conflict name before a conflicting download takes
    // its place. False when the local file could not be moved: the download is then skipped, so
    // a local change is never overwritten.
    virtual bool RenameDestination(const char* localPath) = 0;
    // The download is in place: its in-progress row goes.
    virtual void ClearFileInProgress(const char* localPath) = 0;
    // The download failed or was skipped: the next run decides the file again.
    virtual void UpdateForSkippedFile(const char* localPath) = 0;
    // The download is in place with this time and size.
    virtual void SaveToSyncDatabase(const char* localPath, const char* remotePath, int64_t time, int64_t size) = 0;
    // Whether the local file is still what the run's plan saw, judged from what is at the path
    // right before the download replaces it (`found`: its lstat, null when nothing is there).
    // False: the user changed it during the run; the download is skipped and the next run
    // decides the file again.
    virtual bool LocalFileAsPlanned(const char* localPath, const struct stat* found) = 0;
};

class RestoreTask : public ManagerTask {
public:
    // The task type that GetTaskType answers.
    static const int kTaskType = 4;
    // Endings of the temporary download file.
    static const char kTempPrefix[];  // "."
    static const char kTempSuffix[];  // ".$$$restoring$$$"

    // Idle; the disk is not owned and must outlive the task.
    explicit RestoreTask(CorvaneBase* disk);
    ~RestoreTask() override;

    // Starts a user's restore on a detached thread. True: the task owns the list (deleted when
    // the restore ends). False (no disk, disk not configured, or a restore already running): the
    // list stays the caller's.
    bool StartThreadedRestore(RestoreFileList* list);
    // The downloads of a sync run, on the calling thread. The task takes the list and deletes it
    // before returning. `run` may be null (then no entry is treated as a sync entry).
    void RunRestore(RestoreFileList* list, ISyncDownloadRun* run);

    // ManagerTask
    void CancelCurrentOperation() override;
    bool IsActive() override;
    void GetActiveOperation(OperationReport* report) override;
    int GetActivityOperationID() override;
    void Shutdown() override;
    int GetTaskType() override { return kTaskType; }

    // Refused (false) when neither `activity` nor the current activity is None.
    bool SetActivity(OperationType activity);
    // With waitWhileOffline, first waits in one-second steps while the service is offline and
    // the task is not cancelled. True when cancelled (task or sync operation).
    bool CheckAbortOperation(bool waitWhileOffline);

    // The summary of the last run (for reports and tests).
    int GetFilesRestored() const { return m_FilesRestored; }
    int64_t GetBytesDone() const { return m_BytesDone; }
    int64_t GetTotalBytes() const { return m_TotalBytes; }

    // The longest file name the local file systems take (bytes).
    static const size_t kMaxNameLength = 255;
    // The temporary name of a download to the file `name` (in the same folder): "." + name +
    // ".$$$restoring$$$", or, when that would pass kMaxNameLength, "." + the MD5 digest of the
    // name in hex + ".$$$restoring$$$"; and the whole temporary path of a download to `target`.
    static CStr TempNameFor(const char* name);
    static CStr TempPathFor(const char* target);

    // Process-wide: whether the service is online (null: the online check). Tests only.
    static void SetOnlineQueryForTesting(std::function<bool()> query);

private:
    struct DownloadContext;

    void RunRestore();
    static void* StartRestoreThread(void* task);
    void SizePass();
    void RestorePass();
    // The restore pass of a sync run's list: plain downloads several at once, then the rest.
    void SyncDownloadPass();
    void RestoreLocalEntry(_RestoreFileInfo* entry, const CStr& target, const CStr& remote, int activity);
    void RestoreRemoteEntry(_RestoreFileInfo* entry, const CStr& target, const CStr& remote, CStr& lastPrepared,
                            bool& folderPrepared, int activity);
    // One line of the run's log (a user's restore only, when the disk logs that kind): the
    // path, its size, the bytes transferred, and "OK" or the failure's code and message.
    void LogRunLine(OperationType type, const char* path, int64_t size, int64_t transferred, int64_t startTime,
                    const CVException* failure) const;
    // The run's "Overall restore" line: "OK", or "Failed" with how many files could not be
    // restored, or "Canceled".
    void LogOverallLine() const;
    bool RestoreLocalFile(const CStr& target, const CStr& remote, _RestoreFileInfo* entry, bool counting, int activity);
    bool RestoreRemoteFile(const CStr& target, const CStr& source, int64_t size, bool counting, int activity);
    bool IsSyncEntry(const _RestoreFileInfo* entry) const;
    bool LocalTargetIsSafe(const _RestoreFileInfo* entry) const;
    int RetryCount() const;
    // The list's owner; false (both -1) when it names none.
    bool GetListOwner(long& uid, long& gid) const;
    // Gives the complete temporary file `fd` of the entry, in `folder`, its final owner and
    // permission bits (see RestoreTask.cpp), `name` being the entry it will replace in that
    // folder; failures are debug lines.
    void GiveDownloadItsOwner(int fd, const _RestoreFileInfo* entry, int folder, const char* name,
                              const CStr& target) const;
    // Replaces the complete temporary file `tempName` in `folder` (open as `file`, readable),
    // which holds a stored link's target, by that link, with the file's owner. Throws xInvalidLinkTarget for an empty, too
    // long or NUL-holding target, xCreateSymbolicLinkFailed when the link cannot be made.
    static void MakeDownloadALink(int file, int folder, const char* tempName, const CStr& target);
    // Puts `time` as the access and modification time on the entry `name` of `folder` (a link
    // itself, not what it points at).
    static bool SetLocalTime(int folder, const char* name, int64_t time);
    // The same for the entry's target, its folder reached as its download reached it.
    bool SetLocalTime(const _RestoreFileInfo* entry, const CStr& target, int64_t time);
    // Whether the file `name` of `folder` is one a sync download must not replace now.
    static bool LocalFileInUse(int folder, const char* name);
    // The folder of a download, made where missing (with the list's owner) and opened without
    // following a link the restore may not follow; -1 with errno when it cannot be.
    int OpenTargetFolder(const _RestoreFileInfo* entry, const CStr& folder);
    // A fresh temporary file in `folder` (a stale one unlinked first); null with errno.
    static FILE* CreateTempFile(int folder, const char* tempName, const char* shownPath);
    static void OnRestoreData(const char* data, int length, const HTTPDataReceivedContext& context);

    CorvaneBase* m_Disk;
    RestoreFileList* m_List;
    ISyncDownloadRun* m_SyncRun;
    int m_LogJob;
    std::atomic<int32_t> m_Activity;
    std::atomic<int> m_ActivityOperationID;
    std::atomic<int> m_AbortReason;
    std::atomic<int64_t> m_TotalBytes;
    std::atomic<int64_t> m_BytesDone;
    std::atomic<int> m_FilesRestored;
    // Files of this run that could not be restored; the run's summary says so.
    mutable std::atomic<int> m_FilesFailed{0};
    std::atomic<int64_t> m_StartTime;
};
