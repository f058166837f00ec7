// CorvaneAdv: an online disk in the "2.0" layout. Every file and every directory is a small
// pointer object whose name carries the entry's parent marker, its own marker, its kind, its
// (optionally encrypted) name, a file's size and block size and the encoded attributes; a
// file's data lives in a content object named after its marker (the name formats are drawn in
// CorvaneAdvNames.h). Listing a directory is one storage listing with the directory's marker
// as prefix; renaming or moving a file or a whole directory replaces one pointer object.
//
// How a file changes on the storage (a failure at any step loses nothing):
//
//     1. new content "FILES/<new marker>/0" written        (invisible: no pointer names it)
//     1a. the replace recorded in the cache database       (path, old and new marker)
//     2. new pointer written                               (visible; for a moment beside the old)
//        a failure here deletes the new content again, once the store says the pointer is
//        not there (a write's answer can be lost after the store applied it) and will not be:
//        after a connection cut the store may still apply the write later, so the content
//        stays and a pointer that lands names a whole version, which the recorded replace
//        finishes like any other; content that a certain failure left (the store could not
//        be asked, or not delete it) is recorded for this client's next pass
//        (RecordUnnamedContent), which survives a restart
//     3. old pointer deleted
//     4. old content deleted, unless another pointer of its marker still names it (see
//        RemoveFileVersion), or kept by an archived pointer with the old marker; a delete
//        that fails is recorded for the next pass the same way
//     5. the folder listed once: other versions of the path older than the new pointer (another
//        client's save made from a listing as old as this one's) go as the old one did
//        (RemoveVersionsOlderThanSave); a move onto a file does the same. The replace's record
//        of step 1a stays until this look is made, and each version it removes is recorded
//        the same way first, so that a failure or a kill leaves the look, or the removal, to
//        this client's next listing of the folder
//
// A failure after step 2 leaves at worst an old pointer or an unreferenced content object. An
// old pointer of a recorded replace is finished by this client's next listing of the folder
// (the write-back queue asks for one at its start and after each operation, and for a record
// left waiting at most every 30 s): removed, or archived, once the new pointer is listed; the
// record is dropped when the new one is not. The record goes with step 3. Any other listing
// that meets two pointers of one name renames the older one (the repair below), or leaves it
// out when it has the same marker (one file), or when the newer one is a file younger than the
// late-landing window (a change that may stand between steps 2 and 3, whose writer removes the
// old version: a name given to it now would outlive that removal; the consistency check waits
// the same); two names of one marker show only the newer one.
// A listing deletes no name: the writer of a change removes its old pointers, and the
// consistency check what nothing refers to. A listing can meet both pointers while
// the write is between steps 2 and 3 and repair them after step 4: the renamed version then
// names deleted content, so the repair takes the new name back when it finds the old pointer
// and the content gone. A deletion runs steps 3 and 4.
//
// Which of two pointers of one name is older: the one the listing dates to the earlier
// second, and within one second the one with the earlier marker. A listing's times are
// seconds, so the new version's marker (step 1) is drawn to order after the marker of the
// version it replaces, and after that of an earlier attempt of this process at the path whose
// pointer may still land. A write whose old pointer stays beside its new one (a refused delete or
// archive, or a process killed after step 2) thereby leaves the new version at the name. When
// the old pointer it could not remove is one that another client wrote during the upload with
// a later marker, the write takes its own version back and fails, rather than report a version
// that a listing would put aside.
//
// Directory versions: a directory's version is the ETag of its pointer object ("0.dir" for
// the root); every write of a pointer gives it 16 new random bytes and thus a new ETag, which
// the directory cache compares to decide whether to list again. A file's version is its
// marker.
//
// What it is not: a storage binding. The storage and relay requests, the configuration and
// the metadata header prefix come from the binding classes. The consistency check with the
// import of a converted disk (CorvaneAdvCheck.cpp) and the backup vault's storage
// (CorvaneAdvVault.cpp) have their own blocks below.
//
// Threads: called from many threads at once (RPC, write-back, backups, the directory cache's
// thread, the bulk copy pool). Nothing here takes a lock of its own but the short one over the
// replaces that running writes have recorded: the storage request's
// per-object lock keeps writes and deletes of one object name apart, and the directory cache
// serialises each directory's listing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BaseStorageRequest.h"
#include "CStrMgr.h"
#include "CorvaneBulk.h"
#include "IConverterDestination.h"

class ActiveOperation;
class BackupJobConfig;
class DirectoryEntry;
class DirectoryList;
class VelmorStringArray;
// The consistency check block below.
class ConsistencyDB;
struct ConsistencyObject;
struct ConUserData;

class CorvaneAdv;
struct ParsedObjectName;

// The context of one directory listing, handed through the storage listing to
// OnFoundObjectAdv.
struct GetObjectDataAdv {
    CStr path;                      // the listed directory
    DirectoryList* list = nullptr;  // filled; not owned
    CorvaneAdv* disk = nullptr;
    ActiveOperation* operation = nullptr;  // its cancel flag stops the listing
};

class CorvaneAdv : public CorvaneBulk, public IConverterDestination {
public:
    // The root directory's pointer object and marker.
    static const char* const kRootObjectName;
    static const char* const kRootMarker;
    // A marker's text with its terminating NUL.
    static constexpr unsigned kMarkerBufferSize = 33;

    CorvaneAdv();
    ~CorvaneAdv() override;

    // ---------------------------------------------------------------------------------------
    // Changes of the disk interface

    // Creates the directory (its parent must exist); an existing directory is left alone and
    // nothing is logged.
    void CreateDirectory(const char* path, int runId) override;
    // Replaces the entry's attributes by rewriting its pointer; equal attributes touch nothing.
    void SetFileAttributes(const char* path, const CStr& attributes, int runId) override;
    // The consistency check and repair of this layout (see the block below).
    using CorvaneBase::RunConsistencyCheck;
    void RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories) override;

    // Where entries that lost their folder are put where the user finds them: the consistency
    // check's orphans, and files whose queued upload found its folder deleted elsewhere.
    static const char* const kLostAndFoundPath;
    // Where the folder with this marker stands now (CorvaneAdvLocate.cpp): its path, which the
    // disk's own look-up confirms, or false when no chain of folder pointers links the marker
    // to the root any more (the folder was deleted, here or by another client). `lastParent`,
    // when given, is the marker of the folder it was last seen in and `lastParentPath` that
    // folder's path then: a folder renamed in place is found there with one short listing;
    // only a folder that left it costs a listing of every pointer of the bucket. A failure of
    // the storage propagates. Any thread. `named`, when given, tells whether the store still
    // holds a folder pointer of the marker anywhere: a folder another client is moving about
    // may have no chain to the root in one look over the pointers (its parent's pointer was
    // moved between two of the look's listings) and still stand. A folder that stands in a
    // loop of folders (or below one), none of which reaches the root, is found after the loop
    // was broken (BreakFolderLoop): under "/lost and found", the user told.
    bool FindFolderByMarker(const char* marker, const char* lastParent, const char* lastParentPath, CStr& path,
                            bool* named = nullptr);
    // Whether the store holds a pointer of the folder `marker` in the folder `parentMarker`
    // (under any name): one short listing, which a cached listing that predates another
    // client's move or deletion of the folder cannot answer.
    bool FolderStandsIn(const char* marker, const char* parentMarker);
    // What a write learnt of its folder when the folder's pointer was no longer where this
    // client's listing had it (MoveOutOfDeletedFolder): gone from the store (deleted on another
    // computer; two looks over the pointers found none), or standing at `path`. The write-back
    // queue takes them, so that its later changes in that folder need no look of their own.
    struct FolderFinding {
        CStr marker;
        bool gone = false;
        CStr path;  // where it stands, when not gone
    };
    // The findings since the last call, oldest first; they are handed out once. Any thread.
    std::vector<FolderFinding> TakeFolderFindings();

    // The binding's (configuration with its requests and caches; its header prefix).
    void SetInitialConfiguration(BucketConfig* config, S3RequestSigner* signer,
                                 BandwidthReporter* reporter) override = 0;
    CStr GetMetadataPrefix() override = 0;

    // ---------------------------------------------------------------------------------------
    // What the directory cache and the file cache ask (IDirectoryProvider)

    // One storage listing of the directory's marker. `etag` (in/out) is the directory's
    // pointer ETag; `dirty` is set when the listing changed the storage (a missing pointer
    // written again, duplicate names repaired). Null when the directory has no entry.
    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override;
    // With `checkServer` the version is the pointer's ETag (its time to `modifiedTime`), else
    // the entry's marker. True (with `etag` replaced) when it differs, and when the path has
    // no entry.
    bool CheckPathModified(const char* path, bool checkServer, CStr& etag, int64_t* modifiedTime) override;
    // The entry's marker in the folder's listing as held in the directory cache against `etag`
    // (a content's marker); a held listing without a file entry of the path lists another
    // version too, a folder without a held listing none.
    bool ListsOtherVersion(const char* path, const CStr& etag) override;
    // Writes the directory's pointer again so that it gets a new ETag; a directory that no
    // longer exists only loses its cached listing.
    void FlushDirtyDirectory(const char* path, CStr& etag) override;

    // ---------------------------------------------------------------------------------------
    // Network operations under the disk base

    // `newVersion` receives the file's new marker.
    void NetworkWriteFile(const char* path, int64_t size, const CStr* attributes, HTTPDataSourceCallback source,
                          void* userData, ActiveOperation* operation, int64_t& bytesSent, CStr& newVersion, int runId,
                          BackupJobConfig* job) override;
    // A file's version is its marker: the write checks the marker at the path, in the cached
    // listing before the upload and after it, and on the storage (one listing of the parent
    // directory) right before the new pointer is written.
    void NetworkWriteFileReplacing(const char* expectedVersion, const char* path, int64_t size, const CStr* attributes,
                                   HTTPDataSourceCallback source, void* userData, ActiveOperation* operation,
                                   int64_t& bytesSent, CStr& newVersion, int runId, BackupJobConfig* job) override;
    bool SupportsExpectedVersionWrites() override { return true; }
    // Deletes the recorded unnamed content (DeleteRecordedUnnamedContent), and lists afresh
    // each folder that holds a recorded replace no running write owns; the listing finishes
    // it (FinishPendingReplacesInListing).
    void FinishPendingReplaces() override;
    // The last pass at a stop: runs the look over every pointer for the recorded unnamed content
    // at once when any record is due, so that none waits for a next start (which may never come
    // on this computer); asks nothing of the store when none is. Never throws.
    void FinishPendingReplacesAtStop();
    // FinishPendingReplacesAtStop, then the stop of every layout.
    void Shutdown() override;
    // Looks once at the pointers of the entry's marker in its folder; a name goes only when a
    // listing would hide it behind the shown one (IsHiddenBehind).
    void RemoveOlderNameOfEntry(const char* olderPath, const char* shownPath) override;
    // One look over every folder pointer, for the folder's names that lie inside the folder
    // itself; where one does, the undo is finished (UndoMoveIntoItself's outcome) and the user
    // told by xInvalidDirectory.
    void UndoCutMoveIntoItself(const char* source, const char* destination, const char* marker) override;
    // Archives the file when the archive rules say so; then deletes its pointer and, unless
    // archived, its content (RemoveFileVersion).
    void NetworkDeleteFile(DirectoryEntry* entry, int runId, BackupJobConfig* job) override;
    void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int runId) override;
    // A directory's children are named by its marker, which a move takes along: while another
    // folder holds a pointer of that marker (a move into it between its two steps, or cut
    // there), deleting this name leaves them to the other. One look over the pointers of the
    // bucket per deleted tree: its subdirectories use the same look.
    bool ChildrenGoWithDirectory(DirectoryEntry* entry) override;
    // Whether the folder named by `pointerName` stands at that name alone, as one listing of
    // its own folder shows it (see the source); false leaves the question to a look over every
    // folder pointer. A listing's failure propagates.
    bool FolderStandsAtOneName(const char* pointerName);
    // Lists the folder's marker (one listing): an entry neither in `seen` nor left there by this
    // client keeps the folder (see CorvaneBase); a failure to list propagates, and the folder
    // stays.
    void KeepFolderWithOthersEntries(DirectoryEntry* entry, const std::set<std::string>& seen,
                                     bool pointerGone) override;
    // A move to a free name is one pointer rename; copies and moves onto an existing
    // directory go through the bulk layer.
    void NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                  ActiveOperation* operation, int runId) override;
    void NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                             int runId) override;
    // Reads the key file "0.key" with the disk password ("encryptionKey").
    void SetupKeyManager() override;
    // The content object of the file; `marker` receives the file's marker (its version).
    // xFileNotFound for an unknown path.
    CStr GetObjectNameForReadFile(const char* path, CStr& marker) override;
    // Reads the file's content object. When the cached listing named a version whose content
    // is gone before any byte came (another client replaced or deleted the file since), the
    // folder is listed again and the version found there is read: xFileNotFound when the file
    // is gone, the first failure when the listing still names that version.
    void NetworkReadFile(const char* path, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                         void* userData, CStr& etag) override;
    // The same for the range that picks the version (an empty `objectName`): the download of a
    // large file in ranges meets a version gone as the whole read does.
    void NetworkReadFileRange(const char* path, CStr& objectName, CStr& etag, int64_t begin, int64_t end,
                              const char* version, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                              void* userData) override;
    // Copies the content object on the server under a new marker and writes the new pointer.
    void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                      bool move, int runId) override;
    // One file of a disk being converted into this layout: its object copied on the server
    // under a new marker, then its pointer; a path that exists already is left alone.
    void ImportFile(DirectoryEntry* entry, const char* sourceObjectName, BaseStorageRequest* sourceRequest) override;

    // Sets or changes the disk password through the key file (see KeyFileManager.h).
    void SetBucketPassword(const char* oldPassword, const char* newPassword, bool encryptFileNames,
                           const VelmorStringArray* extraKeys);
    // Whether the store may still carry out a request that failed: its connection broke once
    // the request could have gone out, so its answer may have been lost in flight.
    static bool MayStillBeApplied(const CVException& failure);

    // ---------------------------------------------------------------------------------------
    // Object names

    // Writes a new marker and its NUL into `buffer` (kMarkerBufferSize bytes at least).
    static void CreateMarker(char* buffer);
    // The same, ordered after `previous` (the marker of the version a write replaces; null for
    // none), also within one second (CorvaneAdvNames::CreateMarkerAfter).
    static void CreateMarkerAfter(const char* previous, char* buffer);
    // The pointer name of an entry (see CorvaneAdvNames.h); the name is encrypted when the key
    // manager says file names are.
    CStr GetObjectName(const char* name, const char* marker, const char* parentMarker, bool isDirectory, int64_t size,
                       int32_t blockSize, const CStr& attributes);
    // The pointer name of an existing entry: "0.dir" for the root; else named under its
    // parent's marker. xParentDirectoryNotFound when the parent has no entry, xMissingMarker
    // when the entry (or its parent) has no marker.
    CStr GetObjectNameFromEntry(DirectoryEntry* entry);
    // "ROOT" for the root, else the entry's marker; false when the path has no entry.
    bool GetMarkerForPath(const char* path, CStr& marker);
    // Whether this client wrote the pointer that shows the file `entry`: a queued deletion
    // tells by it a version its own queue wrote since it was queued from one another client
    // saved over the file. Reads the pointer once; a pointer gone meanwhile counts as this
    // client's (the deletion then finds nothing to delete), one of a client that writes no tag
    // as another's. A failure to ask the store propagates.
    bool WroteFileVersion(DirectoryEntry* entry);
    // "FILES/<marker>/<block>"; xInvalidMarker for a null marker.
    static CStr GetObjectNameForFile(const char* marker, int32_t blockNumber);
    static CStr EncodeAttributes(const CStr& attributes);
    static CStr DecodeAttributes(const char* encoded);
    // Decrypts the stored name in place with the disk's file-name key.
    void DecryptFilename(CStr& name, const char* marker);

    // ---------------------------------------------------------------------------------------
    // Listing

    // The storage listing's callback (context: GetObjectDataAdv). Throws xOperationAborted
    // once the listing's operation is cancelled; skips common prefixes.
    static bool OnFoundObjectAdv(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                 const char* etag, void* context);
    // Adds the entry a pointer name describes; a name that cannot be read is skipped with a
    // debug line.
    void AddObjectToDirectoryList(const char* name, int64_t size, int64_t modifiedTime, const char* etag,
                                  GetObjectDataAdv* context);
    // Of the entries that share a path, the newest keeps it (older first, then by marker; of
    // pointers all of one writer, the one it wrote last, by the tags they hold); an
    // older one of the same marker is a stale pointer of that same file and leaves the listing
    // (nothing is deleted), an empty folder beside another folder too, and an older file beside
    // a newer file that a change may still stand behind (IsChangeStillUnderWay); every other
    // gets a name of its own. Of two names of one marker only the one CorvaneAdvNames::PrefersName picks is
    // listed. The list is left sorted. True when it renamed any.
    bool CheckDuplicateDirectoryEntries(DirectoryList* list);

    // ---------------------------------------------------------------------------------------
    // Pieces of the changes

    // Keeps the file's current version in the archive folder (a second pointer with the same
    // marker). True also when another change archived this very version (same marker) a moment
    // ago, so that its content stays; false when the archive rules give it no archive name.
    // `written` (may be null) receives the archived path and pointer when this call stored one.
    struct ArchivedPointer {
        CStr path;
        CStr pointer;
    };
    bool ArchiveFile(DirectoryEntry* entry, int runId, BackupJobConfig* job, ArchivedPointer* written = nullptr);
    // Archives `entry` when `archive`, then removes its version `pointerName`; true when it was
    // archived (its content stays). The archived pointer is taken back when the version turns
    // out gone already with its content (TakeBackArchivedPointerWithoutContent).
    bool ArchiveAndRemoveFileVersion(DirectoryEntry* entry, const char* pointerName, bool archive, int runId,
                                     BackupJobConfig* job);
    // An archived pointer just written for `version`, whose own pointer another client had
    // removed meanwhile: one that deleted it without archiving took its content along, and the
    // archive would show a version that cannot be read. Taken back then; kept while the content
    // stands (the other client moved the entry, or archived it too).
    void TakeBackArchivedPointerWithoutContent(DirectoryEntry* version, const ArchivedPointer& archived);
    // Replaces the entry's pointer by one for `newPath` (same marker), and moves it between
    // the cached listings; `etag` receives the new pointer's ETag. `replacedMarker`: the
    // version at `newPath` that a file's move replaces, if any (see MovedNameTakenByAnotherSave).
    void RenameFile(DirectoryEntry* entry, const char* newPath, CStr& etag, const char* replacedMarker = nullptr);
    // A file's new pointer not found after its write's answer was lost, while another version
    // stands at that name which is neither the moved file nor the one the move replaces: the
    // pointer landed and another client's save replaced it (its content may be going with it),
    // or it never landed and that save came meanwhile. Either way the other save is the later
    // one, and the moved pointer is not written again.
    bool MovedNameTakenByAnotherSave(const char* newPath, const char* newPointer, const char* replacedMarker);
    // The two steps of a rename. The new pointer: a write whose answer was lost counts once the
    // store shows the pointer, and one that may still land is written again, so that it stands
    // (its ETag is returned). The old pointer: a delete whose answer was lost counts once the
    // store no longer shows it, and a failed one is tried once more; when the store refused
    // both, the new pointer is taken back and the entry keeps its old name.
    // `takenMeanwhile`, when given, is asked before a pointer found missing is written again;
    // true: it is not, and an empty ETag is returned.
    CStr WriteMovedPointer(const char* newPointer, const std::function<bool()>& takenMeanwhile = {});
    // Whether a move from `oldPointer` to `newPointer` takes the entry into another folder.
    static bool LeavesItsFolder(const char* oldPointer, const char* newPointer);
    // Writes the entry's own pointer again (the same name), so that it is younger than its
    // content and marked as leaving (see WritePointer); true when a first write may still land
    // (it is noted, and written once more).
    bool TouchPointer(const char* pointerName);
    // After the name `pointerName` went: a touch of it that may still land is taken away by the
    // passes whoever else names the entry (it never carried the entry to that name).
    void NoteTouchLeft(const char* pointerName);
    // Before a file's pointer `oldPointer` is written again under another name (a rename, a
    // move, an attribute change): writes the rename mark of the old name, then looks
    // whether the old pointer still stands; false when it is gone (another client removed,
    // replaced or moved the file since this client listed it). A client that removes a name of
    // a file looks for the marks after its removal (DeleteContentOfRemovedPointer): of two such
    // clients one sees the other's step, so either the new name is never written or the content
    // is never deleted unlooked. That holds for every write of the new name that follows the
    // look, also one made again after a lost answer, and whichever names the other client
    // removed. The mark therefore stands before the look: a write whose answer was lost is
    // written again. Failures propagate, with nothing else changed.
    // `markedAt`: when the mark was written, by this client's clock, when not null.
    bool MarkContentRenamed(const char* marker, const char* oldPointer, int64_t* markedAt = nullptr);
    // Whether two entries are one file or one folder under two names (one marker).
    // After a retry found a file's move done: when the content of the moved version is gone
    // (another client replaced or deleted it before the move), the new name is taken back and
    // the move fails with xFileNotFound.
    void TakeBackMoveOfReplacedFile(DirectoryEntry* entry, const char* destination);
    static bool IsSameEntry(const DirectoryEntry* first, const DirectoryEntry* second);
    // After a move finished over the pointer an earlier attempt of it left at `destination`
    // (`ownPointer`; empty: none): removes that pointer when it is not the one just written.
    void DropOwnEarlierPointer(const CStr& ownPointer, DirectoryEntry* entry, const char* destination);
    // One pass over the pointers kept standing (see CorvaneAdvChanges.cpp): one that a late
    // delete removed while nothing else names its entry is written again. Run by
    // FinishPendingReplaces.
    void KeepMovedPointersStanding();
    void RemoveMovedPointer(const char* oldPointer, const char* newPointer);

    // ===== Consistency check and repair, import (CorvaneAdvCheck.cpp) =========================
    // The check lists the whole bucket once into the scratch database "consistency.db" in the
    // cache folder, then runs the repairs in this order, each on the rows of one query:
    // missing parents, doubly linked files, unlinked files, hanging pointers, file size
    // mismatches, duplicate directory entries, empty file names. Each repair counts a fix or
    // an error per row and goes on. A listing that is cancelled (by the user or by a row that
    // can't be recorded) ends the check before any repair.

    // The listing's callback (context: ConUserData); false stops the listing.
    static bool OnConsistencyObject(FoundObjectType type, const char* objectName, int64_t size, int64_t lastModified,
                                    const char* etag, void* context);
    // Records one listed object; false once the check's operation is cancelled.
    bool AddConsistencyObject(const char* objectName, int64_t size, int64_t lastModified, ConUserData* data);
    // The repairs. Each takes its query's rows (not owned) and counts into errors and fixed.
    void FixMissingParents(VelmorList<ConsistencyObject>* list, ConsistencyDB* database, int& errors, int& fixed);
    // Takes every folder row (GetFolders).
    void FixFolderLoops(VelmorList<ConsistencyObject>* list, ConsistencyDB* database, int& errors, int& fixed);
    void FixDoublyLinkedFiles(VelmorList<ConsistencyObject>* list, ConsistencyDB* database, int& errors, int& fixed);
    // One marker's rows, first to last inclusive: keeps one, removes the other links.
    void FixDoublyLinkedGroup(ConsistencyObject* first, ConsistencyObject* last, ConsistencyDB* database, int& errors,
                              int& fixed);
    void FixUnlinkedFiles(VelmorList<ConsistencyObject>* list, ConsistencyDB* database, int& errors, int& fixed);
    void FixHangingPointers(VelmorList<ConsistencyObject>* list, ConsistencyDB* database, int& errors, int& fixed);
    void FixFileSizeMismatches(VelmorList<ConsistencyObject>* list, ConsistencyDB* database, int& errors, int& fixed);
    void FixDuplicateDirectoryEntries(VelmorList<ConsistencyObject>* list, ConsistencyDB* database, int& errors, int& fixed);
    void FixEmptyFilenames(VelmorList<ConsistencyObject>* list, ConsistencyDB* database, int& errors, int& fixed);
    // Removes the rename marks of `marks` (name, marker) whose content the check did not list.
    void RemoveMarksOfMissingContent(const std::vector<std::pair<CStr, CStr>>& marks, ConsistencyDB& database);
    // Of the rows of one (parent, name), newest first, the empty folders beside another folder
    // are removed (and leave `group`).
    void RemoveEmptyFolderTwins(std::vector<ConsistencyObject*>& group, ConsistencyDB* database, int& errors,
                                int& fixed);
    // Whether the folder of this marker holds anything (one listing of at most one object); a
    // listing that fails counts as holding something.
    bool FolderHoldsSomething(const char* marker);

protected:
    // A pointer's name rebuilt from its parsed fields with another plain file name and size
    // (the name is encrypted again when the disk encrypts names).
    CStr RebuildPointerName(const char* objectName, const char* fileName, int64_t size);
    // Writes the new pointer object, then deletes the old one (a failure in between leaves
    // two links, which the next check resolves, never none). False, with nothing done, when
    // the old object no longer exists.
    bool ReplacePointerObject(const char* oldObjectName, const char* newObjectName);
    // Of `markers`, those that some pointer object names now (one listing per possible first
    // character of a pointer name, content and vault objects left out).
    std::set<std::string> FindNamedMarkers(const std::set<std::string>& markers);
    // The same look, for every directory pointer of the bucket: its name by its marker.
    std::map<std::string, std::vector<std::string>> FindDirectoryPointers();

public:
    // ===== End of the consistency check block ==================================================

    // See ListContentAndMark.
    struct ContentAndMark {
        CStr contentObject;
        bool content = false;
        int64_t contentTime = 0;
        // The rename marks with their dates.
        std::vector<std::pair<std::string, int64_t>> marks;
        // Whether a mark of a rename away from one of `removed` is listed: the new name may
        // stand, or be written still (also when the remover took it too: a write made again
        // after a lost answer follows). `lateSince`: only a mark dated after it (0: any).
        bool MarksRenameAwayFrom(const std::vector<std::string>& removed, int64_t lateSince = 0) const;
    };

private:
    // After a read of the version `marker` met its content gone before any byte: lists the file's
    // folder afresh; true when the file is now another version (`marker` and `objectName` name
    // it), false when the listing still names the same one; xFileNotFound when the file is gone.
    bool ListedVersionAgain(const char* path, CStr& marker, CStr& objectName);
    // After a write's pointer `pointerObject` of `path` stands (`written`: its entry): when
    // the folder is gone from the store and stands nowhere else (another client deleted it), the
    // file goes under a free name in "/lost and found", and the user is told. True then (the
    // write's cached listing is not updated); false when the folder stands.
    bool MoveOutOfDeletedFolder(const CStr& pointerObject, const char* path, const DirectoryEntry& written);
    // Whether the folder `folderMarker` is one whose delete by this client may still land after
    // this client wrote into it: the passes write its pointer again (KeepMovedPointersStanding).
    bool IsFolderKeptStanding(const char* folderMarker);
    // Where the lost-and-found step put a write of a path, so that the write run again (its
    // process cut after that step, or a queue's retry) finds its own earlier attempt rather
    // than leave the file at two names. One row of the cache database's key-value table per
    // path, so that it outlives the process:
    //     key    "lost and found copy <path>"
    //     value  "<md5 of the content> <pointer under /lost and found>"
    // Recorded before the pointer there is written; dropped once a later write of the path
    // stands at the path (LostAndFoundCopyStandsElsewhere for one that does not).
    void RecordLostAndFoundCopy(const char* path, const char* md5, const CStr& storedPointer);
    // The recorded copy of `path` when it holds the content `md5` under another marker than
    // `marker` (an earlier attempt of the same write), and its pointer still stands; empty
    // otherwise. A failure to look propagates.
    CStr EarlierLostAndFoundCopy(const char* path, const char* md5, const char* marker);
    // After a write of `path` (`written`: its entry) stands at the path: an earlier attempt of
    // the same content that the lost-and-found step put away goes, the file now standing where
    // the user put it; a copy of other content stays where the user was told it is. The record
    // goes either way. Failures are only reported (the copy stays, and so does the record).
    void TakeAwayEarlierLostAndFoundCopy(const char* path, const DirectoryEntry& written);
    // The write of both forms; `expectedVersion` null: whatever version is there is replaced.
    void WriteNewVersion(const char* expectedVersion, const char* path, int64_t size, const CStr* attributes,
                         HTTPDataSourceCallback source, void* userData, ActiveOperation* operation, int64_t& bytesSent,
                         CStr& newVersion, int runId, BackupJobConfig* job);
    // Fails with xFileExists (after taking `contentObject` back, when given) unless `current`
    // (null: no file) is the expected version.
    void CheckExpectedVersion(const char* expectedVersion, const DirectoryEntry* current, const char* path,
                              const char* contentObject);
    // The same check against the storage's own listing of the parent directory; a difference
    // is also put into the cached listing. A listing that fails takes the content back too.
    void CheckStoredVersion(const char* expectedVersion, const char* path, const CStr& directory, const CStr& name,
                            const char* contentObject);
    DirectoryList* ListDirectory(const char* path, CStr& etag, bool& dirty);
    // Finishes the recorded replaces of files in the listed directory `path` that no running
    // write of this process still owns: where the new version is listed, the old one is
    // archived (when archiving is on) and removed, and leaves the listing; where a later write
    // of this process has stood since, or, for a version whose pointer may still land, a
    // version of the path whose marker is later than its own (another client's write made after
    // this one began), the new version itself goes the same way (its write failed, and its
    // pointer landed after that write), and that write's version takes the name back, and the
    // old version goes as well; where it is not listed, the old version stays the file, and
    // the record waits a while when its pointer may still land. Each version is also found under the name a
    // listing gives the older of two entries of one path. A row is deleted once finished; one
    // whose removal fails stays for the next listing, and its old version is left out of this
    // listing all the same.
    // True when it went to the storage to finish one (the folder may have changed meanwhile).
    // A listing made on this thread while it finishes one leaves every recorded replace to it.
    bool FinishPendingReplacesInListing(DirectoryList* list, const char* path, const CStr& directoryMarker);
    // Whether the archive folder of `path` (any folder that stands for it, see
    // GetArchiveFolders) holds a pointer to the version with this marker.
    bool IsVersionInArchive(const CStr& path, const CStr& marker);
    // Two clients that archive into a folder none of them has listed yet each make it: the
    // archive then holds two folders of one name (at the archive's top, or any folder below),
    // listed at the name and, once both hold versions, the older under the name the listing's
    // repair gives it (CorvaneAdvNames::MakeDuplicateEntryPath). Every folder that stands for
    // the archive folder `folder`, path and marker, found through the listings of the folders
    // above it from the archive's own parent down (cached listings: no request where the
    // cache holds them); `folder` alone when it lies outside the archive. A failure to list
    // propagates.
    std::vector<std::pair<CStr, CStr>> FindArchiveFolderTwins(const char* folder);
    std::vector<CStr> GetArchiveFolders(const char* folder) override;
    // The folder that archived versions of `folder` are written into: of the folders standing
    // for it, the one with the lowest marker, so that every client that lists them all picks
    // the same; `folder` itself when no listing can tell.
    CStr ChooseArchiveFolder(const CStr& folder);
    // The recorded replaces of writes still running in this process (guarded by the mutex).
    std::mutex m_PendingReplacesLock;
    std::set<int64_t> m_ReplacesInFlight;
    // Versions whose new pointer failed in a way the store may still carry out, by the id of
    // their record (guarded by the mutex): their path, their marker, and until when a listing
    // that does not find the pointer keeps the record (a request in flight lands within that
    // time or never). They outlive the process: each is also a row of the cache database's
    // key-value table, stored in one statement (so whole or not at all) by StoreLateVersion:
    //     key    "late version <replace id>"  (the id of the pendingreplaces row, which holds
    //                                          the path and the version's marker)
    //     value  "<until> <superseded by>"    (seconds since 1970; the marker of the later
    //                                          write that stood, or "-" for none)
    // An empty value is no record (the row of a finished one). Read back at the first look
    // after a start (LoadLateVersions).
    struct LateVersion {
        std::string path;
        std::string marker;
        int64_t until;
        // The marker of a later write of the path that succeeded: the user's last version,
        // which holds the name against this one when it lands.
        std::string supersededBy;
    };
    std::map<int64_t, LateVersion> m_LateVersions;
    static constexpr int64_t kLateLandingSeconds = 600;
    bool m_LateVersionsLoaded = false;
    // Reads the stored records once (under the mutex); a failure leaves a debug line and is
    // tried again at the next look.
    void LoadLateVersions();
    // Stores the record of `replaceID` (null: removes it); a failure only leaves a debug line,
    // the record then lives in memory alone.
    void StoreLateVersion(int64_t replaceID, const LateVersion* version);
    // When a record that a pass left unfinished is looked at again by the next pass, by its id
    // (guarded by the mutex): a record that waits for a pointer that may still land would
    // otherwise list its folder after every operation of the write-back queue. A listing of
    // the folder for any other reason still finishes it at once; a later write of its path
    // clears the wait.
    std::map<int64_t, int64_t> m_ReplaceRetryAt;
    static constexpr int64_t kPendingRetrySeconds = 30;
    // Records the version `marker` of `path`, whose pointer may still land (a new file gets its
    // record now, with no old version); a failure to record only leaves a debug line.
    void RememberLateVersion(const char* path, const char* marker, int64_t replaceID);
    // What a write of `path` draws its marker after: the version it replaces, or a version of
    // an earlier attempt of this process at the path that may still land, whichever is later.
    CStr MarkerToFollow(const char* path, const char* replacedMarker);
    // A write of `path` stands with the version `marker`: the attempts at the path whose
    // pointer may still land are put aside by it.
    void SupersedeLateVersions(const char* path, const char* marker);
    // False once a pass found no recorded replace to finish, until a write leaves one: spares
    // the queue a database look-up after each operation. True at start for the last process's.
    std::atomic<bool> m_PendingReplacesLeft{true};
    // When a pass that could not delete recorded unnamed content tries again (seconds since
    // 1970; 0: the next pass).
    std::atomic<int64_t> m_UnnamedContentRetryAt{0};
    // Pointers a late delete may remove: a delete sent whose answer was lost is noted with the
    // end of its window; a pointer written under a noted name is kept standing, by the passes of
    // KeepMovedPointersStanding, until no such delete can land any more. Both outlive the
    // process, each map one row of the cache database's key-value table, stored whole on each
    // change (under m_MovedPointersLock) and without what has passed its window:
    //     key    "pointer deletes that may still land"
    //     value  "<until> <length>:<pointer name>" for each, one after the other
    //     key    "pointers kept standing"
    //     value  "<until> <directory 0/1> <length>:<marker><length>:<pointer name>" for each
    void NoteDeleteInFlight(const char* pointerName);
    void KeepStandingIfDeleteInFlight(const char* pointerName, const char* marker, bool isDirectory);
    // The pointer `pointerName` is about to be written into a folder whose pointer a delete of
    // this client may still remove (a folder delete reported failed): that folder's pointer is
    // kept standing the same way, or what is written there would be reached by no name.
    void KeepFolderOfWriteStanding(const char* pointerName);
    // A folder's pointer about to be deleted (`guard`), or deleted and looked at once more
    // (KeepFolderWithOthersEntries): kept standing in between, then no more.
    void GuardFolderDelete(const CStr& pointer, const char* marker, bool guard);
    struct PointerToKeep {
        std::string marker;
        bool isDirectory = false;
        int64_t until = 0;
    };
    // The recorded replace of a move onto a file while the move runs (see NetworkCopyMoveFile):
    // Add records it and keeps listings off it; Finished deletes the row; a row left behind is
    // for the next listing of the folder.
    // A copy onto a file records its replace the same way, once the server-side copy has drawn
    // the new version's marker (FastFileCopy, below the bulk layer): `copyPath` and
    // `copyOldMarker` say what it replaces, and the copy's thread finds the record through
    // s_CopyReplace while the copy runs.
    struct MoveReplaceRecord {
        explicit MoveReplaceRecord(CorvaneAdv* owner) : disk(owner) {}
        ~MoveReplaceRecord();
        MoveReplaceRecord(const MoveReplaceRecord&) = delete;
        MoveReplaceRecord& operator=(const MoveReplaceRecord&) = delete;
        void Add(const char* path, const char* oldMarker, const char* newMarker);
        void Finished();
        CorvaneAdv* disk;
        int64_t id = 0;
        bool deleted = false;
        CStr copyPath;
        CStr copyOldMarker;
    };
    static thread_local MoveReplaceRecord* s_CopyReplace;
    std::mutex m_MovedPointersLock;  // guards the two maps
    std::map<std::string, int64_t> m_DeletesInFlight;
    std::map<std::string, PointerToKeep> m_PointersToKeep;
    bool m_DeletesInFlightLoaded = false;
    // The records' "<length>:<text>": read at `next` and moved past (false when what stands
    // there is not that), or appended.
    static bool ReadCountedText(const char*& next, std::string& text);
    static void AppendCountedText(std::string& value, const std::string& text);
    // Under m_MovedPointersLock; a failure of the cache database only leaves a debug line.
    void LoadDeletesInFlight();
    void StoreDeletesInFlight();
    // Pointer writes of moves and attribute changes that may still land (a write whose answer
    // was lost: written again so that a move stands, or an attribute change reported failed),
    // and the names this client's moves took folders away from, which another client's
    // write-back may still put back (see RemoveWrittenBackName):
    // when this client leaves such a name (the entry deleted since, replaced, moved on or
    // changed again), the first write landing later would bring the name back, an empty folder,
    // a file without content, or one entry under two names. Each is kept until the end of its
    // late-landing window; one this client left is left out of its listings and looked for on
    // the passes of FinishPendingReplaces (at most every kPendingRetrySeconds, at once after a
    // listing met it), and removed again when it stands with this client's own tag (see
    // WritePointer) -- for an entry moved on, only while another name of the entry stands. They
    // outlive the process:
    // all of them are one row of the cache database's key-value table,
    //     key    "pointer writes that may still land"
    //     value  "<until> <state> <length>:<pointer name>" for each, one after the other, with
    //            the state as the digit of its NameState below
    // stored whole on each change (guarded by m_MovedPointersLock, like the maps above).
    // A name this client has not left is looked at on the same passes: found gone, it is one
    // another client has left (the entry renamed, moved or deleted there), and so is this
    // client's too; found holding a write of this client other than the last one it made or
    // kept there, an earlier write landed late, and when the entry stands at another path too
    // (another client moved it on meanwhile) the name goes again. Which write that was lives
    // in a second row, beside the first and written with it:
    //     key    "pointer write stamps"
    //     value  "<stamp> <length>:<pointer name>" for each name with one (see WritePointer)
    //
    // What this client knows of one such name. Each step changes the state of the names it
    // acts on and of no other: removing one name of an entry that stands elsewhere leaves the
    // entry's other names as they were.
    enum class NameState {
        // The entry's name by this client's last change (its write may still land again). The
        // passes take it for left once it is found gone, and take a late write of it away
        // again when the entry stands at another path too. Listings show it.
        Standing = 0,
        // This client moved the entry on to another name (a move, a rename, an attribute
        // change, or an older name removed behind the one shown). A write of this client
        // landing here goes again, but only while another name of the entry stands: another
        // client may have moved the entry back. Listings leave it out.
        LeftForAnotherName = 1,
        // Removed with its entry, which this client deleted (or another client's later save
        // replaced): a write of this client landing here goes again. Listings leave it out.
        RemovedWithEntry = 2,
        // A folder's name left by a move of this client that landed (NoteFolderNameLeft).
        // Another client's write-back may put it back; that copy goes while the folder stands
        // elsewhere (RemoveWrittenBackName). Listings show it, since another client may have
        // moved the folder back to it.
        FolderNameLeft = 3,
    };
    // Whether this client has moved away from a name in that state.
    static bool IsLeft(NameState state) { return state != NameState::Standing; }
    // The state a stored digit stands for.
    static NameState StoredNameState(int digit);
    struct WriteInFlight {
        int64_t until = 0;
        NameState state = NameState::Standing;
        int64_t nextLook = 0;  // memory only
        // The stamp of this client's last write of the name, or of its write found there and
        // kept; 0: none known.
        uint64_t seenStamp = 0;
    };
    std::map<std::string, WriteInFlight> m_WritesInFlight;
    bool m_WritesInFlightLoaded = false;
    // A file pointer whose content is gone: its version was removed (another client's save over
    // the name, or a delete) after this client wrote it, and a write of it that landed late
    // names nothing. Asks the store once.
    bool NamesRemovedContent(const char* pointerName);
    // Takes such a late pointer away again; its name is left.
    void RemoveLateNameOfRemovedVersion(const char* pointerName);
    // Whether another version of the file pointer's path (another marker) was written at or
    // after `since` (the store's seconds): another client's save over the name, or a move onto
    // it, which removed this version or will, and may keep its content for the look over all
    // pointers; this pointer, written before or landing late, would show the version it
    // replaced. One listing of the pointer's folder; a failure propagates.
    bool IsReplacedSince(const char* pointerName, int64_t since);
    // An attribute change of a file writes its new pointer after its look at the old one, and
    // looks for a version of the path written since (IsReplacedSince) once the new one stands.
    // Cut before that look (a failure, a kill, or a write whose answer was lost and lands
    // later), it leaves this record in the cache database's key-value table, which outlives
    // the process:
    //     key    "attribute change <new pointer>"
    //     value  "<since>"   (the store's seconds from which a version of the path counts)
    // RecordAttributeChange stores it before the write; DropAttributeChange drops it after the
    // look; AttributeChangeSince reads it (false: none). TakeBackIfReplacedSince removes the
    // new pointer when such a version stands (its content waits for the look over every
    // pointer); true then. FinishCutAttributeChanges, run by each pass, makes the look for every
    // record whose pointer stands, and drops the records of pointers that no longer can land.
    void RecordAttributeChange(const char* newPointer, int64_t since);
    void DropAttributeChange(const char* newPointer);
    bool AttributeChangeSince(const char* newPointer, int64_t& since);
    bool TakeBackIfReplacedSince(const char* newPointer, int64_t since);
    void FinishCutAttributeChanges();
    // `sentStamp`: the stamp of the write that may still land (0: unknown).
    void NoteWriteInFlight(const char* pointerName, uint64_t sentStamp);
    // A folder's name this client's move has just removed (the folder stands elsewhere).
    void NoteFolderNameLeft(const char* pointerName);
    // Another client's write-back put the folder pointer `pointerName` back after this client
    // moved the folder away from it (it checked the name, then wrote it): the name goes, when
    // the folder stands under another name that leads to the root without passing the folder
    // itself (one look over every folder pointer), and the folder it stood in is written back,
    // so that the others list it again. False, and nothing changed, when that name is all that
    // leads to the folder (the others may have moved a folder above its other name into it), or
    // when another name is not a plain pointer (a move may be leaving it); false, and the name
    // written again, when another name changed while it went.
    bool RemoveWrittenBackName(const char* pointerName);
    // This client removed the name `pointerName`, and the entry still stands at another name:
    // that name alone is left (a write of it that may still land goes again once it lands).
    void NoteNameRemoved(const char* pointerName);
    // This client removed the entry whose name `pointerName` was: every name of the entry whose
    // write may still land is removed with it (see NoteNamesLeft).
    void NoteEntryRemoved(const char* pointerName);
    // Another client's later save or delete removed the version whose pointer `pointerName` this
    // client wrote: a write of that name that may still land goes again once it lands.
    void NoteVersionRemovedElsewhere(const char* pointerName);
    // A name of this client still in the state Standing takes `state` (and is looked at on the
    // next pass); any other state stays.
    void NoteStandingNameLeft(const char* pointerName, NameState state);
    // Each folder marker's parent markers, one per folder pointer of the marker (one look over
    // every folder pointer of the bucket; a failure propagates).
    using FolderParents = std::multimap<std::string, std::string>;
    FolderParents ListFolderParents();
    // Whether the folder `marker` reaches the root by the pointers of `parents`, never through a
    // marker in `passed`, which collects every folder the walk looked at: a folder met once
    // needs no second look, and a loop of folders ends the walk there.
    static bool ReachesRoot(const FolderParents& parents, const std::string& marker, std::set<std::string>& passed);
    // Whether the folder `marker`, now in the folder `parentPath`, is inside itself as stored:
    // one short listing per folder up the chain that this client's listings give, and one look
    // over every folder pointer only where a folder on the way stands elsewhere now (another
    // client moved it). A failure propagates.
    bool IsFolderInsideItself(const char* marker, const char* parentPath);
    // After this client moved a folder from `source` to `destination`: when another client's
    // move of a folder at the same time put the folder inside itself (A into B and B into A, no
    // folder of the two reaching the root), the move is undone, the folder back at `source` or,
    // when that name is taken or no longer reaches the root, under a free name in
    // "/lost and found" (each step tried a few times), and the user is told: xInvalidDirectory,
    // as a move into itself is refused. Nothing happens to a folder that reaches the root.
    void UndoMoveIntoItself(const char* source, const char* destination);
    // One attempt to put the folder `marker` back at `source` (or under a free name in
    // "/lost and found" when that is taken or no longer reaches the root), its names inside
    // itself removed; the path it stands at now. A failure propagates.
    CStr PutFolderBack(const char* source, const std::string& marker, const CStr& attributes,
                       const std::vector<CStr>& namesInside);
    // Tells the user that the move from `source` to `destination` was undone (the folder now
    // at `target`), or that putting it back failed (`failure`): throws xInvalidDirectory.
    [[noreturn]] void TellMoveIntoItselfUndone(const char* source, const char* destination, const CStr& target,
                                               const CVException* failure);
    // "/lost and found/<name>", or "<name> (N)" when taken; the folder is made when missing.
    CStr FreeNameInLostAndFound(const char* name);
    // The folder pointers of a loop (each folder's pointer names the next one's folder as its
    // parent, the last the first's), as one look over all pointers found them: when each still
    // stands, the first is put under "/lost and found" and the user is told. False, with nothing
    // changed, when one is gone (the look met two moves made one after the other); a failure
    // propagates.
    bool BreakFolderLoop(const std::vector<std::string>& loop);
    // Moves the entry of the pointer `pointerName` into "/lost and found" under its own name (a
    // name taken there is the listings' repair to tell apart), made when missing; the new
    // pointer's name, or empty when the pointer is gone already. A failure propagates.
    CStr PutUnderLostAndFound(const char* pointerName);
    void RemoveLandedPointersOfRemovedEntries();
    // The entry of `marker` stands at `keptPointer` now (null: it is gone): every other name
    // of it whose write may still land is one this client has left, and the passes take it
    // away when it lands. `keptPointer` itself stands again, written anew.
    void NoteNamesLeft(const char* marker, const char* keptPointer);
    // Whether this client has left the name `pointerName` (a write that may still land); its
    // listings leave such a name out, and the next pass looks for it at once.
    bool IsNameLeft(const char* pointerName);
    // The same, or a name whose removal by this client (a move's second step) may still land:
    // either way one this client has moved its entry away from.
    bool IsNameLeftByThisClient(const char* pointerName);
    // Whether a pointer other than `pointerName` names its marker (one listing per possible
    // first character of a pointer name); with `atAnotherPath`, only one under another parent
    // or name counts (not a pointer of the same path with other attributes). A listing's
    // failure propagates.
    bool IsNamedElsewhere(const char* pointerName, bool atAnotherPath = false);
    // `stamp`, when not 0, is that of the write of `pointerName` that stands now.
    void NoteNameStandsAgain(const char* pointerName, uint64_t stamp = 0);
    // Who wrote a pointer and when by its own clock (see WritePointer); false when the pointer
    // cannot be read or holds no such thing.
    struct PointerTag {
        uint64_t writer = 0;
        uint64_t stamp = 0;
        bool writtenBack = false;
        bool leaving = false;
    };
    bool ReadPointerTag(const char* pointerName, PointerTag& tag);
    // This client's writer id (drawn once, kept in the cache database) and the stamp of its
    // next pointer write (rising within the process).
    uint64_t GetPointerWriter();
    uint64_t NextPointerStamp();
    std::mutex m_PointerWriterLock;  // guards m_PointerWriter
    uint64_t m_PointerWriter = 0;
    std::atomic<uint64_t> m_LastPointerStamp{0};
    // Under m_MovedPointersLock; a failure of the cache database only leaves a debug line.
    void LoadWritesInFlight();
    void StoreWritesInFlight();
    // The repair of CheckDuplicateDirectoryEntries in the directory of this marker.
    bool RepairDuplicates(DirectoryList* list, const CStr& directoryMarker);
    // Whether the repair of names leaves an older file beside a newer file of its path (dated
    // `newerTime` by the store) alone, in listings and in the consistency check alike: while
    // the newer one is younger than the window in which a change can stand between its two
    // steps, its writer may be about to remove the older one, and a new name given to it then
    // would outlive that removal. Listings leave the older one out meanwhile.
    static bool IsChangeStillUnderWay(bool olderIsDirectory, bool newerIsDirectory, int64_t newerTime);
    // Of entries of one kind that share a marker under different names in the listed folder (a
    // move between its two steps, or one the store carried out late), the one that
    // CorvaneAdvNames::PrefersName picks stays in the listing and the others leave it. A
    // listing is a read: no pointer is deleted here, the writer of the change or the
    // consistency check removes the other names.
    // Between two names of one writer (the tags in the pointers) the one it wrote last is the
    // one it did not leave, whatever the store's dates say (a write whose answer was lost can
    // land after the writer's next change); `directoryMarker` names the listed folder.
    void HideOlderNamesOfMarkers(DirectoryList* list, const CStr& directoryMarker);
    // Of folders that share a path (`group`, in `list`), the empty ones leave the listing while a
    // folder that holds something, or the newest, keeps the name: a folder made again after its
    // creation's answer was lost (or two clients that made one folder). Nothing is deleted; a
    // twin that holds anything is left to the renaming.
    void HideEmptyDirectoryTwins(DirectoryList* list, std::vector<DirectoryEntry*>& group);
    // Fills `key` with the file-name key; false when names are not encrypted.
    bool GetFilenameKey(unsigned char key[32]);
    // Writes a pointer object and returns its ETag. Its 16 bytes say which client wrote it and
    // when by that client's clock (the format is beside the code); a name this client had left
    // stands again. `Leaving`: the entry is about to leave this name for another folder, which
    // the pointer tells by one byte more, so that a listing shows it by the pointer's size.
    // `WrittenBack`: a folder's name written again to tell the others of a change in it, not
    // by a change of the name (two bytes more).
    // `sentStamp`, when given, receives the stamp of the write before it is sent: a write
    // that fails may still land, and that stamp is how the passes know it for this one.
    enum class PointerMark { None, Leaving, WrittenBack };
    CStr WritePointer(const char* objectName, PointerMark mark = PointerMark::None, uint64_t* sentStamp = nullptr);
    // Whether a listed pointer of `size` bytes was written by a move that takes its entry into
    // another folder (see WritePointer).
    static bool IsLeavingPointerSize(int64_t size);
    // Whether a listed pointer of `size` bytes carries no mark: neither a move's nor a
    // write-back's (which may have written over a move's mark).
    static bool IsPlainPointerSize(int64_t size);
    // Writes the pointer that makes `contentObject` visible. The answer of a write can be lost
    // after the store applied it, so a failed write deletes the content only once the store
    // says the pointer is not there and its failure says it never will be (an answer of the
    // store, or no connection made); a pointer found stored counts as written (no exception).
    // When the store cannot be asked, or may still apply the write later (a connection cut
    // once the request could have gone out), the content stays: a pointer that lands late
    // names a whole version, and content never named is the consistency check's.
    void WritePointerNamingContent(const char* pointerName, const char* contentObject);
    // Drops the cached listing of `directory` (written back first when dirty), so that the
    // next look lists the storage; a failure only leaves a debug line.
    void ForgetCachedListing(const char* directory);
    // The write-back of a folder whose pointer is gone from `path` (another client moved,
    // renamed or deleted it): the cached listings of the folder and its parent are dropped, and
    // where the folder (its marker) stands now its pointer is written, so that clients holding
    // its listing there see that it changed; `etag` is then that pointer's, else left empty.
    void FlushMovedDirectory(const char* path, DirectoryEntry* entry, CStr& etag);
    // A folder's listing may hold a change of this client that is not yet written back when
    // another client moves the folder or a folder above it: a check of the listing then finds
    // nothing at its path, and dropping the parents' listings on the way loses the folder's
    // marker with them. The check notes the marker its parent's cached listing gave
    // (NoteFolderNotFound), and the write-back of that path writes the folder's pointer where
    // the marker stands now (WriteBackWhereFolderStands), so that clients holding its listing
    // there list it again. Kept in memory, a few at a time: a folder found at the path again,
    // or written back, is forgotten.
    void NoteFolderNotFound(const char* path, const DirectoryEntry* listed);
    void NoteUntoldFoldersBelow(const char* path);
    void WriteBackWhereFolderStands(const char* path, CStr& etag);
    // The step both write-backs above end in: finds the folder of `marker` (`lastParent` and
    // `lastParentPath` as FindFolderByMarker takes them) and writes its pointer there, `etag`
    // then that pointer's; a folder found nowhere leaves `etag` as it is and writes nothing.
    void WritePointerWhereFolderStands(const char* path, const CStr& marker, const char* lastParent,
                                       const char* lastParentPath, CStr& etag);
    // Records what a write found of its folder; the oldest goes past kMostFolderFindings.
    void NoteFolderFinding(const CStr& marker, bool gone, const CStr& path);
    std::mutex m_FolderFindingsLock;  // guards m_FolderFindings
    std::vector<FolderFinding> m_FolderFindings;
    std::mutex m_FoldersNotFoundLock;  // guards m_FoldersNotFound
    std::map<std::string, std::string> m_FoldersNotFound;  // path -> marker
    // Removes one version of a file: its pointer first, then (unless `keepContent`) its
    // content, which goes only when no other pointer of the same marker names it: none in that
    // directory, and, when the pointer was written later than the content (the entry was
    // renamed, moved or changed, and may stand in another folder too) or by a move into another
    // folder (marked as leaving, however young the file), none in the bucket,
    // which a later pass looks at for all such content together (RecordUnnamedContent). A
    // pointer that is gone already (another client moved or removed the entry since this
    // client listed it) leaves the content alone. A second pointer of the same name and marker
    // is a stale copy of this very pointer (an attribute change whose old pointer stayed) and
    // goes with it. A failure to look or to delete the pointer propagates; what happens after
    // it is only reported, since the version is gone from every listing and unreferenced
    // content is the consistency check's. False when the pointer was gone already.
    bool RemoveFileVersion(const char* pointerName, bool keepContent);
    // Content that a change of this client meant to delete or left without its pointer: a
    // removed file's content whose delete failed, or that another folder may still name (its
    // pointer was written later than the content: the entry was renamed, moved or changed); a
    // new version's content whose pointer write the store certainly did not carry out; and the
    // content of every write from before its upload until its pointer stands (a pointer write
    // that may still land keeps the record until it can land no more). Without the record a
    // process that is cut there and restarted, or a retry that writes the version afresh, would
    // leave it for the consistency check, which puts it under "/lost and found". Each is a row
    // of the cache database's key-value table, so that it outlives the process:
    //     key    "unnamed content <content object>"
    //     value  "<time> <pointer>"   (the pointer whose content it was, dated as the store
    //                                  listed it, 0 for a pointer that was never written; or
    //                                  "<until> -" for the content of a write, kept until then)
    // RecordUnnamedContent stores one (a failure only leaves a debug line);
    // DeleteRecordedUnnamedContent, run by FinishPendingReplaces, looks once over every pointer
    // of the bucket for all records that are due together, deletes each content object that no
    // pointer of its marker names, and drops the records. A look lists the whole bucket, so the
    // records of removed names, which every save past the archive's tenth version and every
    // delete of a renamed file leave, wait for it: it runs once kUnnamedContentLookRecords
    // records are due, or once the first of them has waited kUnnamedContentLookSeconds, or at a
    // stop (`stopping`) when any is due. A record that a failure left makes it due at once: a
    // write's, once its "<until>" has passed and the write has ended; a pointer's that was
    // never written ("0"); a failed delete's made by this process.
    // Looks are also spaced by at least kPendingRetrySeconds and four times the last one's
    // length, but for the one at a stop. Waiting content costs space, not requests; a check of
    // this client leaves it alone (IsRecordedUnnamedContent), a check of another client puts
    // it under "/lost and found" as it would any unnamed content. False when a record is left
    // for a later pass.
    // `mayWait`: content of a removed name that another folder may still name, which waits
    // for the look; any other record (a failure left it) makes the look due at once.
    void RecordUnnamedContent(const char* pointerName, int64_t pointerTime, bool mayWait = false);
    bool DeleteRecordedUnnamedContent(bool stopping);
    static constexpr int64_t kUnnamedContentLookSeconds = 3600;
    static constexpr size_t kUnnamedContentLookRecords = 1000;
    // Since when the first record due for the next look has waited (seconds since 1970; 0:
    // none known yet). Set by the first record, or by the pass that first finds one due: a
    // write's record once its time has passed, records left by an earlier process.
    std::atomic<int64_t> m_UnnamedContentDueSince{0};
    // A record made by this process that may not wait (RecordUnnamedContent's `mayWait`). True
    // at start: records an earlier process left had their look cut off by a kill or a crash,
    // which a stop would have run.
    std::atomic<bool> m_UnnamedContentLookNow{true};
    void RecordContentBeingWritten(const char* contentObject);
    // `named`: the pointer naming it stands, and the record goes.
    void EndContentBeingWritten(const char* contentObject, bool named);
    // Whether this client holds a record of the content (which the consistency check leaves to
    // the pass rather than restore); a failure to read propagates.
    bool IsRecordedUnnamedContent(const char* contentObject);
    // The content objects that writes of this process are uploading or naming (guarded by
    // m_PendingReplacesLock): a pass never deletes them.
    std::set<std::string> m_ContentBeingWritten;
    std::atomic<int64_t> m_NextNamedMarkersLookAt{0};
    // Deletes the content of the removed pointer `removed` (dated `pointerTime`; `removedNames`:
    // it and the names removed with it), or records it when another pointer of its marker may
    // name it elsewhere (see RemoveFileVersion): a rename mark of one of the removed names
    // stands, or `leaving` (a move of an older client into another folder wrote a pointer that
    // went with it), or the pointer is younger than the content. The content's rename marks go
    // with it.
    void DeleteContentOfRemovedPointer(const char* pointerName, const ParsedObjectName& removed, int64_t pointerTime,
                                       bool leaving, const std::vector<std::string>& removedNames);
    // Deletes what `found` listed: the content object, then its rename marks (a failure there
    // leaves marks of nothing, which the consistency check removes).
    void DeleteContentAndMarks(const ContentAndMark& found);
    // What one listing of "FILES/<marker>/" shows: the content object and the rename mark, with
    // the store's dates. A listing's failure propagates.
    void ListContentAndMark(const char* marker, ContentAndMark& found);
    // The names of the pointer's marker in the pointer's directory with their dates (one
    // listing, into `names`); the date of the pointer itself, -1 when it is not among them.
    // A listing's failure propagates.
    int64_t ListNamesOfMarker(const char* pointerName, std::vector<std::pair<std::string, int64_t>>& names);
    // After a folder's pointer was deleted: its other names in that directory that a listing
    // hid behind it (a move of the folder between or cut between its two steps) go too; a
    // failure only leaves a debug line. `names`: the folder's names in that directory with
    // their times, listed before its pointer went (none of them goes when it was not there).
    // `removedTime` and `pointerTag`: the pointer's date and tag, read before it went (writer
    // 0: unknown). True when a name of the folder still stands there (one not hidden behind
    // it, or one whose removal failed): the folder is named elsewhere.
    bool RemoveHiddenNamesOfFolder(const char* pointerName, int64_t removedTime, const PointerTag& pointerTag,
                                   const std::vector<std::pair<std::string, int64_t>>& names);
    // Whether a listing shows the pointer `removedPointer` (dated `removedTime`, written as
    // `removedTag` says; writer 0: unknown) in place of `otherPointer`, another name of the
    // same marker in the same directory (CorvaneAdvNames::PrefersName, with the writer and
    // stamp of both, as HideOlderNamesOfMarkers judges them; the other's tag is read here);
    // false when a name cannot be read.
    bool IsHiddenBehind(const char* removedPointer, int64_t removedTime, const PointerTag& removedTag,
                        const char* otherPointer, int64_t otherTime);
    // The plain name of a parsed pointer (decrypted when the disk encrypts names).
    CStr PlainNameOf(const ParsedObjectName& parsed);
    // Takes back a write's new version (its pointer, then its content) when the write cannot
    // stand at its path; a failure only leaves a debug line, the version then stays listed.
    void WithdrawNewVersion(const char* pointerName, const char* path);
    // After a save over a name (a write, or a move onto a file) whose pointer `savedPointer`
    // now stands at `path`: the save removed the version its listing knew, but another
    // client's save made from a listing as old, or a late write of this client, may have left
    // more versions of the path beside it, which a listing would give names of their own. One
    // listing of the folder; every other file pointer of the path that is older than the
    // saved one goes, archived first when the archive rules of the change (`asDelete`: a
    // delete's, as a move onto a file removes what it replaces; else a write's) keep replaced
    // versions. Older: by the writer's stamps when one writer wrote both; otherwise only a
    // pointer the store dates to an earlier second, since within one second nothing tells two
    // clients' saves apart and the other saver may be removing this one (the listing's repair
    // decides those). A newer pointer (another client's later save) stays: its saver removes
    // this one. The look is tried a few times; each removal is recorded as a replace by the
    // save first, so that one cut short is finished by this client's next listing of the
    // folder. A failure only leaves a debug line: the save stands. False when the look could not
    // be made, or a version that the save's own recorded replace covers could not be removed:
    // that row then stays, and finishing it looks again.
    bool RemoveVersionsOlderThanSave(const char* path, const CStr& savedPointer, bool asDelete, int runId,
                                     BackupJobConfig* job);
    // The operation-log line of a failed change, after the Internet check for a connection
    // failure.
    void LogFailure(int runId, OperationType type, const char* path, int64_t startTime, const CVException& failure);
    // ===========================================================================================
    // Backup vault storage (CorvaneAdvVault.cpp): the vault's objects under "BACKUPS/", plain
    // objects of the bucket written and read straight through the storage request. Garbage
    // collection goes to the relay server, or to the client-side helper when the maker's
    // service does not allow it there or the relay server cannot start a session.
public:
    // Databases and journals are stored in pieces of at most this many bytes (5 GiB).
    static constexpr int64_t kVaultPieceSize = 0x140000000LL;

    BackupVaultInfoList* GetBackupVaultList() override;
    BackupDatabaseInfoList* GetBackupDatabases(const char* vaultGUID) override;
    BackupGCJournalInfoList* GetBackupGCJournals(const char* vaultGUID) override;
    // Streams every piece in order; `type` decides which pieces are counted and read.
    int ReadBackupDatabase(const char* vaultGUID, int backupId, int type, HTTPDataReceivedCallback callback,
                           void* userData, int runId) override;
    int64_t WriteBackupDatabase(const char* vaultGUID, int backupId, int baseBackupId, int type, int64_t size,
                                HTTPDataSourceCallback source, void* userData, int runId) override;
    void ReadChunkFile(const char* vaultGUID, int64_t chunkId, HTTPDataReceivedCallback callback, void* userData,
                       int runId) override;
    void WriteChunkFile(const char* vaultGUID, int64_t chunkId, int64_t size, HTTPDataSourceCallback source,
                        void* userData, int runId) override;
    void DeleteChunkFile(const char* vaultGUID, int64_t chunkId, int runId) override;
    void WriteBackupInfo(const char* vaultGUID, const char* configGUID, const char* machineId,
                         const char* computerName, int64_t timeStamp, const char* oldConfigGUID,
                         const char* oldMachineId, const char* oldComputerName) override;
    void DeleteEntireBackup(const char* vaultGUID, int runId) override;
    void DeleteBackupDatabase(const char* vaultGUID, int backupId, int runId) override;
    ChunkFileInfoList* GetChunkFileList(const char* vaultGUID, uint64_t maximumCount) override;
    std::set<int64_t> CheckStorageForChunks(const char* vaultGUID, const std::set<int64_t>& chunkIds) override;
    CStr GCStart(const char* vaultGUID, int runId, const std::atomic<bool>* cancel = nullptr) override;
    void GCCreateChunk(const char* session, int64_t chunkId, int runId) override;
    bool GCDownloadAndRepackChunk(const char* vaultGUID, const char* session, int64_t chunkId, CStr& moveMap,
                                  int runId) override;
    bool GCUploadChunk(const char* vaultGUID, const char* session, int64_t chunkId, int runId) override;
    void GCComplete(const char* session, int runId) override;
    bool CanRunValidation() override;

    // A new record from an information object's name (xInvalidFilename when it is none).
    static class BackupVaultInfo* ParseBlockBackupName(const char* objectName);
    // A new record from a chunk object's name (xInvalidFilename "Invalid chunk file: %s").
    static class ChunkFileInfo* ParseChunkFileName(const char* vaultGUID, const char* objectName, int64_t size);
    // A new record of the vault's information object, or null when it has none.
    class BackupVaultInfo* GetBackupVaultInfo(const char* vaultGUID);
    // The pieces of backup `backupId`: of its database (type 0) or of its journal (type 1);
    // 0 when there are none.
    int GetBackupDatabaseBlockCount(const char* vaultGUID, int backupId, int type = 0);
    // Writes one piece; returns the bytes written.
    int64_t WriteBackupDatabaseHelper(const char* vaultGUID, int backupId, int baseBackupId, int type,
                                      int64_t pieceLength, HTTPDataSourceCallback source, int piece, void* userData,
                                      ActiveOperation* operation);
    // Client-side collections still open (a session that was started and not completed).
    size_t OpenClientSideGCSessionCount();

    // Tests: the piece size (kVaultPieceSize unless set), and what reads the maker's
    // server-side options ("serversidegc", "chunkvalidation") in place of the options document.
    void SetVaultPieceSizeForTesting(int64_t size) { m_VaultPieceSize = size; }
    void SetServerOptionReaderForTesting(std::function<CStr(const char* name, const char* defaultValue)> reader)
    {
        m_ServerOptionReader = reader;
    }

private:
    CStr GetVaultMachineKey();
    CStr ReadServerOption(const char* name, const char* defaultValue);
    BaseStorageRequest* RequireVaultStorage(const char* what);
    // Deletes one vault object and logs the operation, failed or not; a failure is rethrown.
    void DeleteVaultObject(BaseStorageRequest* storage, const CStr& name, int runId);

    int64_t m_VaultPieceSize = kVaultPieceSize;
    std::function<CStr(const char*, const char*)> m_ServerOptionReader;
    // Deletes the pieces of a database (or journal) beyond the `pieces` just written.
    void DeleteStaleDatabasePieces(const char* vaultGUID, int backupId, int type, int pieces, int runId);
    // The client-side collector of the session `session`, or null when the session is not one
    // of them (it is the relay server's).
    std::shared_ptr<class GarbageCollectionHelper> FindClientSideGCSession(const char* session);

    // Client-side collections by session id, one per vault: a vault's cleanup runs on one
    // thread, so a new start for a vault whose session is still open replaces that abandoned
    // session. Steps go where their session id says, so an abandoned session never holds up
    // another vault's cleanup or a cleanup on the relay server.
    VFastMutex m_GCSessionsLock;  // guards m_GCSessions
    std::map<std::string, std::shared_ptr<class GarbageCollectionHelper>> m_GCSessions;
    // End of the backup vault storage block.
    // ===========================================================================================
};
