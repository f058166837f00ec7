// CorvaneAsync: the write-back layer of one online disk. Every change a caller asks for (a new
// folder, a file's content, attributes, a copy, a move, a deletion, an archive cleanup, a
// consistency check) is checked, recorded in the disk's cache database and in memory, and the
// call returns at once; the layer's thread "CVAsync" then runs the recorded operations against
// the disk, oldest first, one at a time except for plain uploads at the front, which run
// several at once (uploads ahead, below). Reads see the disk as it will be once the queue has
// run: entries, listings and contents are a merged view of the disk and the queued operations.
//
// What it is not: an owner of the disk (the disk outlives the layer), nor a cache of its own:
// the staged contents of queued writes live in the disk's file cache as queued-upload entries,
// and the queue lives in the disk's cache database ("queuedoperations").
//
// The life of one operation:
//
//     caller thread                     CVAsync thread
//     -------------                     --------------
//     check (access, existence, names)
//     [Write: stage content in the file cache as a queued-upload entry]
//     row inserted (id = row id)
//     appended to the queue, semaphore posted
//                                       semaphore taken; front operation marked in progress
//                                       (plain uploads behind it may start ahead, see below)
//                                       wait while offline or paused (no attempt counted)
//                                       run against the disk; retry up to "retryCount" times
//                                       success / failed for good / aborted:
//                                         record leaves the queue, then its row is deleted
//                                       its server or relay still cannot be reached after
//                                       "retryCount" waits: set aside (below)
//                                       stop requested: record and row stay for the next start
//
// Because the row is deleted only after the operation has run, a kill at any point leaves every
// unfinished operation in the database; the next layer over the same cache database reloads
// them in id order and runs them again. An operation may therefore run twice (an upload may be
// repeated), never be lost or overtaken by one it concerns.
//
// Set aside: an operation whose server or relay cannot be reached (its name does not resolve,
// the connection is refused or times out) while the Internet can is waited for with growing
// pauses, none of them counted as a failure; after "retryCount" such waits it is set aside, so
// that one file whose route is down does not hold back the others. It keeps its record, its row
// and its staged content, and is tried again, once per kSetAsideRetryMs, in its turn. The thread
// then runs the oldest operation that nothing set aside holds back: an operation stays behind a
// set-aside one (and behind every operation held back so) when one of its paths (its path, and
// the source of a copy or move) is a path of that one, a folder of it or below it. So a later
// write, move or deletion of the same file, or a move or deletion of its folder, never overtakes
// it; operations elsewhere go on. Which operations are set aside lives in memory only: after a
// restart the oldest operation runs first again. Uploads ahead start only while nothing is set
// aside.
//
// Uploads ahead: plain uploads at the front of the queue run several at once. The window starts
// at the front and ends before the first operation that is not such an upload, or whose path
// is one already in the window, or a folder of one or a file under one; it spans at most
// kUploadWindow operations. A plain upload is a write of a whole non-empty content that is not
// superseded by a later write of its file, does not concern a held entry and was not reloaded
// among the first kUploadWindow rows after a restart. Each runs on a worker thread of its own
// from the staged content; the staged content stays where it is (the merged view reads it) until
// the row leaves the queue. Rows still leave strictly in order: the thread waits for the front's
// upload, and only then turns its staged content into the file's cached content and deletes the
// row. An upload ahead that failed runs again when its turn comes, as any operation does, with
// its retries; a stop cancels the running uploads and waits for them, and their rows stay.
// A paused or offline queue starts none. Content sent twice goes to the same name, and the
// disk's replace leaves one version.
//
// Any of the first kUploadWindow rows of a reloaded queue may have been cut off inside the disk,
// after it changed the storage and before the disk's cached listings (kept in the same cache
// folder) showed the change. Run again over such a listing, a write would draw its version's
// marker after a version that is no longer current and leave the current one standing beside
// it, where a listing may prefer it to every later write. So before each of them runs again
// (one at a time, never ahead), the cached listings of the folders it changes are written back
// (when dirty) and dropped, and the disk lists them afresh.
//
// A disk that replaces a file records the replace in the cache database before it writes the
// new version, and removes the old version only afterwards; a kill or a failed storage call in
// between leaves both stored. The thread has the disk finish such replaces when it starts and
// after each operation that succeeded (FinishPendingReplaces), so the old version goes (or is
// archived) before the write leaves the queue, and is never shown as a second file. The disk
// leaves alone the replaces that an upload still running (ahead) owns.
//
// Coalescing: a write takes over the attributes of a queued attribute change of its file, and
// an attribute change is folded into a queued write or attribute change of its file, as long as
// only writes and attribute changes stand between them and none of them is in progress; a write
// or attribute change that a later one of the same file supersedes is dropped when its turn
// comes, so two writes in quick succession cost one upload.
//
// Deletions of a tree: a deletion inside a folder that a deletion of the folder (or of one
// above it) queued later takes along leaves the queue without running, and the folder's
// deletion removes the tree in one (see HoldForFolderDelete). Until that deletion is queued
// the thread holds such a deletion only while nothing but deletions is queued behind it, and
// only where a folder above it may stand at two names on the store (another client moving it):
// a tree whose folders each stand at one name loses nothing by its files going one by one.
//
// Held uploads: a write that fails for good (the store keeps refusing it, or its retries are
// used up) has its content moved to the failed-uploads folder and its path recorded in the
// cache database ("helduploads"). The file stays on the drive: the merged view shows it at its
// path, with its content read from that copy, as if the held entries lay between the disk and
// the queue. It stays so until the user changes it, and the thread carries out each change on
// the held entry when its turn comes:
//
//     queued change of a held file     when it runs
//     ----------------------------     ------------
//     Write (an overwrite)             uploaded as usual; once stored the entry goes (its copy
//                                      stays in the failed-uploads folder), and when it fails
//                                      for good the new content is held instead
//     SetAttr                          the entry's attributes change; nothing is stored
//     MoveFile / MoveDir               the entry is held under its new path (a version the disk
//                                      holds at the old path moves along), and uploaded once
//                                      there: stored, it and its copy go; else it stays held
//     CopyFile / CopyDir               a second copy is held at the destination
//     DeleteFile / DeleteDir           the entry and its copy go (and a version on the disk)
//     a move, copy or write onto it    the entry goes once the disk holds the new file
//
// Each step is safe to repeat after a kill: the disk is changed before the entry, and a move
// whose source is gone while its destination is held has been made already. Held entries
// survive restarts; a row whose copy has gone missing is dropped when the layer starts.
//
// Changes follow their folder: another client may rename or move a folder, or delete it,
// while changes made in it here still wait in the queue. So a change queued by path records
// the folder it was made in by that folder's marker (on a disk whose folders have markers):
// the nearest folder above the entry that the merged view shows with a marker, how many names
// below it the entry lies, and the marker of the folder that folder stood in (a copy or move
// records its source's as well). Nothing is recorded while a folder copy is queued: the view
// shows the copy with its source's markers until it has run. The record is a row of the cache database's key-value table
// beside the operation's row, written after it and deleted after it:
//
//     key    "queued folders <operation id>"
//     value  "<names below> <folder marker> <parent marker>" for the path, then the same three
//            for the source; "0 - -" where nothing is recorded
//
// A row without its record (queued before there were records, or cut off by a kill between
// the two writes) runs by its path as it always did. When the operation runs and its folder no
// longer stands at the recorded path, the disk finds where the marker stands now (one short
// listing for a folder renamed in place, a look over every pointer for one moved elsewhere,
// remembered for the later operations of that folder) and the change is carried out there.
// Where the folder is gone for good, a write stores its file under "/lost and found" and the
// user is told with the file's name; a deletion or attribute change of an entry that went
// with its folder has nothing left to do, and a copy or move has nothing to carry.
// A write whose folder the cached listing still shows at the recorded path, with its recorded
// marker, goes ahead without a look of its own: the disk checks the folder's pointer once the
// file's stands, which a look before the write could not spare (the folder may go during the
// upload), and puts the file under "/lost and found" when the folder is gone. What that check
// finds (gone, or standing elsewhere) the queue takes from the disk for the later changes.
// A folder that a pointer still names but that no path reaches is being moved about on another
// computer (a folder above it between the two steps of its move): the change waits for it,
// with growing pauses that use none of its retries, for kFolderSettleMs from the first time
// the folder was met so; one that has not settled by then (an orphan left by a delete cut off
// on the way) is gone, and its changes go where those of a deleted folder go.
//
// Threads: the change and read methods are called from any thread (FUSE loop threads, the
// service manager, the local web server). The queue's lock guards the list; every walk of the
// queue (combining scans, skip checks, reports, the merged view) holds it from start to end,
// and the merged view holds it also while it asks the disk. The thread never holds it while it
// runs an operation. So a look-up may meet a running operation after the disk has made it, and a read may reach the disk after a queued move has taken away the path that its
// look-up named: a look-up through a running move asks the disk at the move's destination too (as does one
// through a move reloaded after a kill, which the killed process may have made: when the
// entry it carries, known by its marker, stands there),
// and a read that the disk answers with "not there" looks up again. The cache database and the
// file cache lock themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "CacheDB.h"
#include "CorvaneAPI.h"
#include "VFastMutex.h"
#include "VelmorLAS.h"
#include "VelmorList.h"

class CorvaneAdv;
class CorvaneBase;
class CVException;
class DirectoryEntry;
class DirectoryList;
class FileCache;

// Told when a queued consistency check has run. The disk manager implements it.
class CorvaneAsyncWatcher {
public:
    virtual ~CorvaneAsyncWatcher() = default;
    virtual void OnConsistencyCheckComplete() = 0;
};

// One pending change of the merged view: a record of the stack that a look-up collects while it
// walks the queue from the newest operation back, and applies oldest first.
struct StackOperation {
    enum Kind {
        ReplaceEntry = 0,
        RemoveEntry = 1,
        UpdateAttributes = 2,
        CombineListings = 3,
        UpdatePath = 4,
    };

    int kind = ReplaceEntry;
    CStr attributes;                   // UpdateAttributes
    DirectoryEntry* entry = nullptr;   // ReplaceEntry: owned until applied
    DirectoryList* listing = nullptr;  // CombineListings: owned until applied
    CStr path;                         // RemoveEntry, UpdateAttributes; the old path of UpdatePath
    CStr newPath;                      // UpdatePath
    bool keepOwnAttributes = false;    // ReplaceEntry

    StackOperation* m_Next[1] = {nullptr};
    StackOperation* m_Prev[1] = {nullptr};
};

typedef VelmorLAS<StackOperation, StackOperation, VNullMutex> StackOperationPool;

// The stack of one look-up. Each Add puts a record at the front, so walking from the front
// applies the changes in the order in which they were queued. Records still on the stack when
// it goes (and the entry or listing they own) are released. No lock: used only under the
// queue's lock.
class OperationStack : public VelmorList<StackOperation, VNullMutex, 0> {
public:
    explicit OperationStack(StackOperationPool* pool) : m_Pool(pool) {}
    ~OperationStack() override;
    OperationStack(const OperationStack&) = delete;
    OperationStack& operator=(const OperationStack&) = delete;

    // The stack owns `entry` from here on.
    void AddReplaceEntryStackOperation(DirectoryEntry* entry, bool keepOwnAttributes);
    void AddRemoveEntryStackOperation(const CStr& path);
    void AddUpdateAttributesStackOperation(const CStr& path, const CStr& attributes);
    // The stack owns `listing` from here on.
    void AddCombineDirectoryListingsStackOperation(DirectoryList* listing);
    void AddUpdatePathStackOperation(const CStr& oldPath, const CStr& newPath);

    // Takes the front record off the stack; the caller hands it back with Release.
    StackOperation* PopFront() { return RemoveFirst(); }
    // Frees what the record still owns and returns it to the pool.
    void Release(StackOperation* record);

private:
    StackOperation* NewRecord(int kind);

    StackOperationPool* m_Pool;  // not owned
};

class CorvaneAsync : public CorvaneAPI, public AsyncThread {
public:
    // The name of the old queue file in the file cache's folder.
    static const char* const kOldQueueFileName;
    // Queued operations listed one by one in the reports; the rest are summed.
    static const int kReportedOperations = 41;
    // Staging and reading move content in pieces of this size.
    static const int kPieceSize = 1048576;
    // Look-ups a read makes while the staged content it finds keeps going away.
    static const int kReadAttempts = 8;
    // Queued operations at the front whose uploads may run at once (see above).
    static const int kUploadWindow = 8;
    // How long a set-aside operation waits before it is tried again (see above).
    static const unsigned kSetAsideRetryMs = 300000;
    // How long a change waits, by the queue's clock, for a folder that a pointer still names
    // but that no path reaches (being moved on another computer) before it takes the folder for
    // gone (see "Changes follow their folder").
    static const unsigned kFolderSettleMs = 120000;

    CorvaneAsync();
    // Shutdown, then the records go back to the pool; the database rows stay for the next start.
    ~CorvaneAsync() override;
    CorvaneAsync(const CorvaneAsync&) = delete;
    CorvaneAsync& operator=(const CorvaneAsync&) = delete;

    // Takes the disk (not owned; it must outlive the layer), loads the persisted queue in id
    // order and starts the thread, whose first act is the import of the old queue file. Once per
    // layer; a database failure while loading passes to the caller and nothing starts.
    void Init(CorvaneBase* disk);
    // Stops the thread after its current step, cancelling the disk's running operations, and
    // waits for it. An operation that did not finish stays queued. Owner's thread.
    void Shutdown();
    // Not owned; null clears it.
    virtual void SetWatcher(CorvaneAsyncWatcher* watcher) { m_Watcher.store(watcher); }

    // While paused the thread keeps the operation it has taken and waits as if offline.
    void PauseQueuedOperations() { m_Paused.store(true); }
    void UnpauseQueuedOperations() { m_Paused.store(false); }
    // False for an empty queue; otherwise every queued operation (also those queued until the
    // queue is empty) is aborted without running and removed, and true is returned.
    bool CancelQueuedOperations();

    // ---------------------------------------------------------------------------------------
    // The disk interface

    void CreateDirectory(const char* path, int runId) override;
    void ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked, bool noCache,
                  int runId) override;
    // The staged content of a queued write, the copy of a held file, or the disk's cached content
    // of the path that the file's content comes from; -1 when the staged content is just going
    // (read with ReadFile).
    int OpenCachedContent(const char* path, bool untracked, int runId) override;
    // The disk's fetch when the file's content comes from the disk; null for a staged or held
    // content (local already: read it with OpenCachedContent).
    std::unique_ptr<ContentFetch> FetchContent(const char* path, bool untracked, int runId) override;
    // Stages the content and queues the write; nothing is written to bytesSent or etag.
    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override;
    // Stages the local file by linking it into the file cache (no copy) and queues the write;
    // false when the cache cannot link it (another file system).
    bool WriteLocalFile(const char* path, int fd, const CStr* attributes) override;
    DirectoryEntry* GetDirectoryEntry(const char* path) override;
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
    void SetFileAttributes(const char* path, const CStr& attributes, int runId) override;
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int runId) override;
    void Delete(const char* path, int runId, BackupJobConfig* job) override;
    void RunArchiveCleanup(int days) override;
    void RunConsistencyCheck() override;
    CStr GetOperationReportXML() override;
    OperationReport* GetOperationReport(OperationReport* report) override;
    bool QuickAccessCheck(int bits) override;

    // ---------------------------------------------------------------------------------------
    // Reports and state

    // Appends the queued operations (the one in progress left out) as XML elements.
    void GetQueuedOperationXML(CStr& out);
    int GetQueuedOperationCount() const { return m_Queue.Count(); }
    // How many queued operations are set aside now (see above). Any thread.
    int GetSetAsideCount();

    // Whether `text` is a whole decimal number within [minimum, maximum] (optionally negative,
    // nothing else around it), stored in `value`. Texts of queued rows and of the old queue
    // file are read with it.
    static bool ParseWholeNumber(const char* text, long long minimum, long long maximum, long long& value);
    CorvaneBase* GetDisk() const { return m_Disk; }

    // ---------------------------------------------------------------------------------------
    // Tests

    // What the thread asks for the Internet state: checkNow false the cached state, true a
    // fresh check (null: the process-wide online check again). Set before Init.
    void SetOnlineQueryForTesting(std::function<bool(bool checkNow)> query) { m_OnlineQuery = query; }
    // Called by the thread each time it has taken an operation, before it runs it, or starts its
    // upload ahead (in queue order, on the thread); may block.
    void SetBeforeExecuteHookForTesting(std::function<void(const QueuedOperation&)> hook) { m_BeforeExecute = hook; }
    // How long a set-aside operation waits before it is tried again (kSetAsideRetryMs).
    void SetSetAsideRetryForTesting(unsigned milliseconds) { m_SetAsideRetryMs = milliseconds; }
    // Called by the thread each time a record has left the queue and its row is gone.
    void SetAfterRemoveHookForTesting(std::function<void(int64_t operationID)> hook) { m_AfterRemove = hook; }
    // Called on the queueing thread right after an operation was handed to the thread, before
    // the queueing call returns; may block (the thread may run the operation meanwhile).
    void SetAfterQueuedHookForTesting(std::function<void(int64_t operationID)> hook) { m_AfterQueued = hook; }
    // How long a deletion inside a folder is held for a next deletion, and at most in all (see
    // HoldForFolderDelete).
    void SetFolderDeleteHoldForTesting(unsigned quietMs, unsigned holdMs)
    {
        m_FolderDeleteQuietMs = quietMs;
        m_FolderDeleteHoldMs = holdMs;
    }
    // How many times a deletion waited for a quiet while held for its folder's deletion.
    unsigned GetFolderDeleteQuietWaitsForTesting() const { return m_FolderDeleteQuietWaits.load(); }

protected:
    void ExecuteAsyncThread() override;

private:
    typedef VelmorList<QueuedOperation, VFastMutex, 0> QueuedOperationQueue;

    // Holds the queue's (re-entrant) lock for a scope.
    class QueueLock {
    public:
        explicit QueueLock(const QueuedOperationQueue& queue) : m_Queue(queue) { m_Queue.Lock(); }
        ~QueueLock() { m_Queue.Unlock(); }
        QueueLock(const QueueLock&) = delete;
        QueueLock& operator=(const QueueLock&) = delete;

    private:
        const QueuedOperationQueue& m_Queue;
    };

    // Where a queued path's folder was when the change was queued (see "Changes follow their
    // folder" above); `levels` 0: nothing recorded.
    struct FolderRecord {
        int levels = 0;
        CStr marker;
        CStr parentMarker;
    };
    struct QueuedFolders {
        FolderRecord path;
        FolderRecord source;
    };
    enum class FolderNow { Same, Moved, Gone };
    // The record of `path`'s folder as the merged view shows it now; none when no folder above
    // it has a marker, or when the disk has no markers.
    FolderRecord RecordFolderOf(const char* path);
    // Whether a folder copy is queued: until it has run, the merged view shows the copy's
    // entries with the markers of its source, which name other folders.
    bool IsFolderCopyQueued() const { return m_FolderCopiesQueued.load() > 0; }
    // Stores the record of a queued row (after the row, under the queue's lock); a failure only
    // leaves a debug line.
    void StoreQueuedFolders(int64_t operationID, const QueuedFolders& folders);
    // Drops the record of a row that has left the queue.
    void DropQueuedFolders(int64_t operationID);
    QueuedFolders QueuedFoldersOf(const QueuedOperation* operation);
    void LoadQueuedFolders(const QueuedOperationList& loaded);
    // `path` where its recorded folder stands now, in `now` (the path itself when it is Same).
    // Throws xParentDirectoryNotFound while the folder is being moved on another computer (no
    // longer than kFolderSettleMs from the first such look). `forWrite`: the change is the
    // upload of a file right in that folder, which checks its folder itself once stored.
    FolderNow FollowFolder(const CStr& path, const FolderRecord& record, CStr& now, bool forWrite = false);
    // Takes what the disk's writes found of their folders (CorvaneAdv::TakeFolderFindings) into
    // m_FolderMoves and m_FoldersGone.
    void TakeFolderFindings(CorvaneAdv* disk);
    // A queued folder deletion acts on the folder it was queued for, known by its marker (kept in
    // the row's attributes, as a move keeps its entry's): another client may have moved or renamed
    // it and made a new folder at its name since. `path` comes in where the deleted folder's
    // parent stands now and goes out where the folder itself stands; false when it stands
    // nowhere (deleted elsewhere: nothing is left to delete). A row without a marker (queued
    // before the folder was stored, or by an older process) keeps its path.
    bool FollowDeletedFolder(const QueuedOperation* operation, CStr& path);
    // A queued file deletion acts on the version the user deleted, known by its marker in the
    // row's attributes as a folder's is: false when another client's version stands at `path`
    // now (the deleted one is gone already). A version this client's own queue wrote since
    // is the user's file, and goes. A row without a marker keeps its path.
    bool IsTheDeletedFile(const QueuedOperation* operation, const CStr& path);
    // Whether a folder of `operation` was last met being moved on another computer: its failure
    // is then waited out without using a retry.
    bool WaitsForFolderToSettle(const QueuedOperation* operation);
    // The write's content stored under "/lost and found", its folder gone (deleted on another
    // computer when `folderDeleted`, else found nowhere after the write's retries); the user is
    // told.
    void StoreInLostAndFound(QueuedOperation* operation, bool folderDeleted);
    // The marker of a folder the drive answered for at `path`, for the record of a change queued
    // after the path stopped leading there (another computer moved the folder between the
    // look-up and the change); empty when none was noted.
    void NoteFolderSeen(const char* path, const DirectoryEntry* entry);
    CStr FolderSeenAt(const CStr& path);

    // Queue and database in step.
    // Returns the row's id; the record may be run and given back by the thread as soon as it is
    // queued, so the caller reads nothing of it afterwards.
    int64_t AddQueuedOperation(QueuedOperation* operation, const QueuedFolders* folders = nullptr);
    void RemoveQueuedOperation(QueuedOperation* operation);
    void UpdateQueuedOperationAttributes(QueuedOperation* operation, const CStr& attributes, bool set);
    // A record from the pool, filled.
    QueuedOperation* NewOperation(OperationType type, const char* path, const char* source, int64_t size,
                                  const CStr* attributes);
    // Queues a new record; the record goes back to the pool when the database refuses it.
    // `folders`, when given, is stored beside the row; `movedMarker`, when given, is the marker
    // of the entry a move carries (see RunMove) or of the folder a deletion removes (see
    // FollowDeletedFolder).
    void QueueOperation(OperationType type, const char* path, const char* source, int64_t size, const CStr* attributes,
                        const QueuedFolders* folders = nullptr, const CStr* movedMarker = nullptr);
    // Queues the write of the content staged under `key`, taking over a queued attribute change
    // of the path; the staged content is removed when the write cannot be queued.
    void QueueStagedWrite(const char* path, const char* key, int64_t size, const CStr* attributes);

    // Coalescing; the caller holds the queue's lock for CheckCombineAttributesForWrite.
    bool CheckCombineAttributesForSetAttr(const char* path, const CStr& attributes);
    // The queued attribute change of the path that a new write of it absorbs (its attributes
    // copied to `attributes`), or null. The caller removes it once the write is queued, so that
    // a kill between the two steps never loses the attributes.
    QueuedOperation* CheckCombineAttributesForWrite(const char* path, CStr& attributes);
    bool CanSkipAsyncOperation(QueuedOperation* operation, QueuedOperation** later);
    // Drops the disk's cached listings of the folders that `operation` changes (see above).
    void RefreshCachedListingsFor(const QueuedOperation* operation);

    // The thread's work.
    // `earlierFailure`, when set, is the failure of an attempt already made (an upload ahead):
    // it is handled as the first attempt's.
    bool ExecuteQueuedOperation(QueuedOperation* operation, std::exception_ptr earlierFailure = nullptr);
    void RunOperation(QueuedOperation* operation);
    // A drive's `rm -r` comes as one deletion per file and one per folder, each folder after
    // what it held. Run so, every file deleted through a folder's name that another client is
    // moving (its new name written, the old one not yet removed, or left by a cut move) would
    // take that file from the moved folder too: the children of both names are one. So a
    // deletion inside a folder goes with a deletion of that folder (or one above) queued after
    // it, which deletes the tree in one and leaves the children to another name of the folder.
    //
    // What is queued after `operation` (a deletion): a deletion of a folder above it with
    // nothing in between that changes that folder's tree (TakeItAlong), or deletions only
    // (StillComing: the rest of such an `rm -r` may be on its way), or anything else (None).
    // The caller holds no lock.
    enum class LaterDeletions { None, StillComing, TakeItAlong };
    LaterDeletions DeletionsQueuedAfter(QueuedOperation* operation);
    // True when a later folder deletion takes `operation` along. While only deletions are
    // queued behind it the thread waits for each next one (see kFolderDeleteQuietMs in the
    // source); anything else queued ends the wait at once, so no other work is held up. Held
    // deletions keep their rows, as every queued operation does.
    bool HoldForFolderDelete(QueuedOperation* operation);
    // Whether `folder` and each folder above it stands at one name on the store (see the
    // source); false where it cannot tell.
    bool FoldersStandAtOneName(const CStr& folder);
    // Wakes a hold for a stop or a clear.
    void WakeHeldDeletion();
    // A queued move, with what it records in its row before its first step (see the source).
    void RunMove(QueuedOperation* operation, const CStr& source, const CStr& destination);
    // Whether the disk may hold a reloaded move made already, by the process that queued it and
    // was killed inside it: one of the rows that process may have been running, with the marker
    // of the entry it carries recorded.
    bool MayHaveBeenMadeBefore(const QueuedOperation* operation) const
    {
        return operation->operationID <= m_ResumedUpToID && !operation->attributesSet &&
               operation->attributes.NotEmpty();
    }
    void UploadQueuedFile(const CStr& key, const CStr& path, const CStr* attributes, int64_t* bytesSent);
    // The upload alone: on success the staged content stays open in `staged` (cache entry
    // `cacheID`) for FinishStoredUpload; on failure it is released and the failure thrown.
    void SendStagedContent(const CStr& key, const CStr& path, const CStr* attributes, int64_t* bytesSent,
                           CStr& marker, FILE*& staged, int64_t& cacheID);
    // The staged content becomes the file's cached content of version `marker`.
    void FinishStoredUpload(FILE* staged, int64_t cacheID, const CStr& path, const CStr& marker);

    // Uploads ahead (the thread's; see above).
    struct UploadAhead;
    // Whether `operation` may upload ahead; the caller holds the queue's lock.
    bool IsPlainUpload(QueuedOperation* operation);
    // Starts the uploads of the window at the front that are not running yet.
    void StartUploadsAhead();
    UploadAhead* FindUploadAhead(const QueuedOperation* operation);
    // Waits for the front's upload ahead; true when the operation is done (stored, or failed
    // and then run in its turn), false when a stop leaves it queued.
    bool FinishUploadAhead(UploadAhead* ahead);
    void RunUploadAhead(UploadAhead* ahead);
    // Cancels and waits for the running uploads; their rows stay queued.
    void StopUploadsAhead();
    // The queued writes: the files still to be uploaded. Takes the queue's lock.
    int QueuedUploadCount();
    // Tells the user (as a notice the monitor lists, not an error) about the queue's uploads.
    void TellUploads(const CStr& text);
    // Once the queue has run empty after a start that found uploads left by the last stop: says
    // that those are done. Layer's thread.
    void TellResumedUploadsDone();
    void LoopAsyncThread();
    // The oldest operation that may run now (see "Set aside" above), or null; the caller holds
    // the queue's lock.
    QueuedOperation* NextRunnableOperation();
    // The words that name what cannot be reached in `failure`: the disk's relay server when the
    // failure names its host, else its server.
    CStr UnreachableWhat(const CVException& failure);
    void KeepFailedUpload(QueuedOperation* operation, bool aborted);
    // The cache folder that holds "FailedUploads".
    CStr FailedUploadsParent();
    // A free path in the failed-uploads folder for a copy of the file named `name`.
    CStr NewFailedUploadPath(const CStr& parent, const CStr& name);

    // Held uploads (CorvaneAsyncHeld.cpp). The held entries are read and changed under the
    // queue's lock; each change writes its row before the memory.
    void LoadHeldUploads();
    // The held entry of `path`, or null; the caller holds the queue's lock.
    const HeldUpload* FindHeldUpload(const char* path) const;
    bool HasHeldUploadAtOrBelow(const CStr& folder);
    void PutHeldUpload(const HeldUpload& upload);
    // Drops the entry of `path`, and its copy with it when `removeCopy` is set.
    void DropHeldUpload(const CStr& path, bool removeCopy);
    // Runs `operation` when it concerns a held entry (table above); false when it does not.
    bool RunOnHeldUploads(QueuedOperation* operation);
    bool DiskHasEntry(const CStr& path);
    void MoveHeldUploads(const CStr& source, const CStr& destination);
    void CopyHeldUploads(const CStr& source, const CStr& destination);
    // One upload of each held entry at or below `destination`, just moved there.
    void TryToStoreMovedHeldUploads(const CStr& destination);
    // The merged view's foot (CorvaneAsyncView.cpp): the held entry of `path` (with
    // `heldSource` set to the read source of its copy) or else the disk's entry.
    DirectoryEntry* GetEntryBelowQueue(const CStr& path, CStr& heldSource);
    // Puts the held entries of `folder` into the disk's listing of it.
    void AddHeldEntries(DirectoryList* listing, const CStr& folder);
    // Whether a read source names a held entry's copy; `copyPath` receives its local path.
    static bool IsHeldSource(const CStr& source, CStr* copyPath);
    static CStr HeldSource(const CStr& copyPath);
    bool IsOnline(bool checkNow);
    bool StopOrClearRequested() const { return AsyncShutdownRequested() || m_ClearRequested.load(); }
    int RetryCount() const;

    // The old queue file (CorvaneAsyncImport.cpp).
    void CheckQueueImport();

    // The merged view (CorvaneAsyncView.cpp); the queue's lock is held by the caller.
    DirectoryEntry* GetDirectoryEntryInternal(CStr path, QueuedOperation* from, CStr& source);
    DirectoryList* GetDirectoryListingInternal(CStr folder, QueuedOperation* from);
    // What a read of the file at `path` reads now: a disk path ("/...") or a staged content's
    // cache key. Takes the queue's lock; throws xFileNotFound when no file stands at `path`.
    CStr ReadSource(const char* path);

    // The folder records of the queued rows, by operation id; under the queue's lock.
    std::map<int64_t, QueuedFolders> m_QueuedFolders;
    // How many folder copies the queue holds.
    std::atomic<int> m_FolderCopiesQueued{0};
    // How many files the last stop left to upload, found queued at Init; 0 once they are done
    // and said to be (or cancelled). Set by Init, then the layer's thread only.
    int m_ResumedUploads = 0;
    // Where folders that left their recorded path were found, by marker, and the markers found
    // linked nowhere (deleted folders), for the later operations of the same folder; under
    // m_FolderMovesLock.
    std::map<std::string, CStr> m_FolderMoves;
    std::set<std::string> m_FoldersGone;
    // Folders last met named by a pointer but reached by no path, by marker, with the tick
    // (ThreadTickCount) of the first such look; under m_FolderMovesLock.
    std::map<std::string, unsigned> m_FoldersUnsettled;
    std::mutex m_FolderMovesLock;
    // The markers of the folders the drive answered for, by path (NoteFolderSeen); bounded by
    // kFoldersSeenMax, under m_FoldersSeenLock.
    std::map<std::string, std::string> m_FoldersSeen;
    std::mutex m_FoldersSeenLock;
    static const size_t kFoldersSeenMax = 4096;

    std::atomic<CorvaneAsyncWatcher*> m_Watcher;
    bool m_Initialised;
    CorvaneBase* m_Disk;     // not owned
    FileCache* m_FileCache;  // the disk's
    CacheDB* m_CacheDB;      // the disk's
    QueuedOperationQueue m_Queue;
    VSemaphore m_Semaphore;
    std::atomic<bool> m_ClearRequested;
    std::atomic<bool> m_Paused;
    StackOperationPool m_StackPool;
    QueuedOperationPool m_OperationPool;
    std::function<bool(bool)> m_OnlineQuery;
    std::function<void(const QueuedOperation&)> m_BeforeExecute;
    std::function<void(int64_t)> m_AfterRemove;
    std::function<void(int64_t)> m_AfterQueued;
    // The id of the last of the reloaded operations that may have been cut off by the end of the
    // last process (the first kUploadWindow rows); 0 for none. Set before the thread starts.
    int64_t m_ResumedUpToID;
    // The uploads ahead, in queue order from the front. The list is the thread's; each one's
    // `done` and result are guarded by m_AheadLock and told through m_AheadEnded.
    std::vector<std::unique_ptr<UploadAhead>> m_Ahead;
    std::mutex m_AheadLock;
    std::condition_variable m_AheadEnded;
    int m_AheadEndedCount = 0;  // uploads ahead that ended; under m_AheadLock
    // The held entries, one per path, in no particular order; under the queue's lock. The count lets the view's fast
    // path (an empty queue) see whether it may ask the disk alone.
    std::vector<HeldUpload> m_Held;
    std::atomic<int> m_HeldCount;
    // When an operation was set aside: the tick (ThreadTickCount) and the thread's idle time
    // then. It is due again once either has grown by m_SetAsideRetryMs.
    struct SetAsideTime {
        unsigned tick = 0;
        int64_t idleMs = 0;
    };
    // The operations set aside, by id; under m_SetAsideLock. ExecuteQueuedOperation sets
    // m_SetAsideNow when it gives an operation up for now (it then returns false, as for a stop).
    std::map<int64_t, SetAsideTime> m_SetAside;
    std::mutex m_SetAsideLock;
    bool m_SetAsideNow = false;
    // The thread's time spent waiting with nothing it could run while something was set aside.
    int64_t m_IdleMs = 0;
    std::atomic<unsigned> m_SetAsideRetryMs{kSetAsideRetryMs};
    // Operations queued so far, and those of them that are no file's deletion, told through
    // m_QueuedEvent (a held deletion waits for them); under m_QueuedLock.
    uint64_t m_QueuedCount = 0;
    uint64_t m_QueuedOthers = 0;
    // The newest row queued, and the newest whose deletion has had its quiet wait (a hold that
    // ended by quiet covers every row queued by then).
    int64_t m_LastQueuedID = 0;
    int64_t m_DeletionsWaitedThrough = 0;
    std::mutex m_QueuedLock;
    std::condition_variable m_QueuedEvent;
    std::atomic<unsigned> m_FolderDeleteQuietMs;
    std::atomic<unsigned> m_FolderDeleteHoldMs;
    std::atomic<unsigned> m_FolderDeleteQuietWaits{0};
    // Folders found standing at one name, with when: a run of deletions in one folder looks
    // once. The thread's alone.
    std::map<std::string, std::chrono::steady_clock::time_point> m_FoldersAtOneName;
};
