// The records of one mounted drive, shared by the mount's life cycle (VelmorFuse.cpp) and the
// FUSE operations (VelmorFuseOps.cpp): the mount record `_FuseMount` with its tables of open
// files, and one open file `_FuseFile`. Not part of the library's interface.
//
// An open file lives from CreateFuseFile (open, create, truncate) to RemoveFuseFile (release, a
// failed open, truncate). Its staging file has no name (O_TMPFILE, or unlinked the moment it is
// made), so it lives only as long as its descriptor, which is also the handle FUSE knows the
// file by, or the disk's cache once its flush handed it over; nothing is left in the staging
// folder after a crash. A file opened only for reading keeps its content in a
// descriptor of the file cache's copy instead (closed with the file).
//
// Locking: each table locks per bucket, only while a bucket's list is scanned or changed; the
// pool has a lock of its own. Each open file has a recursive lock, held while its remote content
// is fetched, while its state or path is read or changed, and by release across the final
// upload and the removal, and across each write or cut of the staging file (a flush may be
// handing it over); reads of it take no lock.
#pragma once

#define FUSE_USE_VERSION 26
#include <fuse.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CStrMgr.h"
#include "CorvaneAPI.h"
#include "VFastMutex.h"
#include "VelmorFuseMountPoint.h"
#include "VelmorHash.h"

class ContentFetch;
struct _FuseFile;

namespace cv {
namespace fuse {

// Attribute changes made on a staging file and still to be pushed to the disk.
const int kFuseAttrTimes = 1;
const int kFuseAttrMode = 2;
const int kFuseAttrOwner = 4;
const int kFuseAttrGroup = 8;

// The operations table of FUSE (VelmorFuseOps.cpp).
void FillFuseOperations(struct fuse_operations& operations);

}  // namespace fuse
}  // namespace cv

struct _FuseFile {
    // The key of the path table: the open file's remote path.
    struct _PathKey {
        const char* Key() const { return path.GetString(); }
        CStr path;
        _FuseFile* owner = nullptr;
        _PathKey* m_Next[1] = {nullptr};
        _PathKey* m_Prev[1] = {nullptr};
    };

    int Key() const { return handle; }

    VFastMutex lock;
    int handle = -1;  // the staging file's descriptor; -1 once removed
    // A file opened only for reading is read from the file cache's copy of its content, so
    // that its fetch writes the content once; its staging file stays empty and carries the
    // entry's times. -1 while there is none (the staging file holds the content).
    int contentHandle = -1;
    CStr stagingPath;
    _PathKey pathKey;
    int attributeFlags = 0;
    // The permission bits, owner and group the mount reports for the open file and pushes to
    // the disk. They live here, not on the staging file: that file holds the plain content and
    // stays the service's own (0600), whoever the file belongs to on the drive.
    uint32_t mode = 0600;
    uint32_t uid = 0;
    uint32_t gid = 0;
    // A file opened only for reading whose content is still arriving reads it through the
    // disk's fetch (shared with the reads that wait on it), and reports the size it had at
    // open until the fetch's answer tells the length of the version it reads. A read served
    // from a fetch that had not completed pins the file to that download: should it fail
    // later, the file is not fetched anew (another version could follow the bytes already
    // read), its reads past them fail.
    std::shared_ptr<ContentFetch> fetch;
    int64_t sizeAtOpen = 0;
    bool fetchServed = false;
    bool readOnly = false;
    bool contentPending = false;
    bool flushPending = false;
    // Set once the staging file has been handed to the disk as it stands (the disk's cache
    // links it): its content then belongs to the queued upload, and the next change of the
    // open file goes to a copy (UnshareStagingFile).
    bool contentShared = false;
    // The descriptor that holds the content: the fetch's, the cached copy's or the staging file.
    int ReadHandle() const;

    _FuseFile* m_Next[1] = {nullptr};
    _FuseFile* m_Prev[1] = {nullptr};
};

struct _FuseMount {
    _FuseMount(const char* mountPointIn, const char* stagingFolderIn, CorvaneAPI* diskIn);
    ~_FuseMount();
    _FuseMount(const _FuseMount&) = delete;
    _FuseMount& operator=(const _FuseMount&) = delete;

    // Makes an open file with a new staging file and returns its handle, or the negated errno
    // of mkstemp.
    int CreateFuseFile(const char* path, bool readOnly, bool contentPending);
    // Closes and forgets an open file.
    void RemoveFuseFile(int handle);
    // A new, empty, unnamed staging file in the staging folder, or the negated errno.
    int NewStagingFile();
    // Before a change of the open file (locked by the caller): when its staging file has been
    // handed to the disk, the handle is made to name a copy of it, so that the change cannot
    // reach the content already handed over. 0 or the negated errno.
    int UnshareStagingFile(_FuseFile* file);
    // The open file, locked, or null. The caller unlocks it.
    _FuseFile* LockFuseFileByHandle(int handle);
    _FuseFile* LockFuseFileByPath(const char* path);
    // Adds attribute bits to the writable open file of the path. False when there is none (or it
    // is read-only). With `out` the file is handed back locked, else unlocked.
    bool MarkFuseFileAttributes(const char* path, int bits, _FuseFile** out);
    void ClearFuseFileAttributes(const char* path);
    // The same for one open file: another open file of the same path keeps its own changes.
    void ClearFuseFileAttributesOfHandle(int handle);
    void ClearFuseFileFlushPending(int handle);
    // The open file's permission bits, owner and group; false when there is no such open file.
    bool GetFuseFileOwnership(int handle, uint32_t& mode, uint32_t& uid, uint32_t& gid);
    // Copies out what is asked for (null: not wanted); false when there is no such open file.
    // `readHandle`: the descriptor that holds the file's content (the cached copy's or the
    // staging file's). `contentShared`: the staging file is still the content last handed to
    // the disk, unchanged since.
    bool GetFuseFileState(int handle, bool* readOnly, CStr* path, bool* contentPending, int* flags,
                          int* readHandle = nullptr, bool* contentShared = nullptr);
    // The open file's fetch, or null.
    std::shared_ptr<ContentFetch> GetFuseFileFetch(int handle, int64_t* sizeAtOpen = nullptr);
    // Moves every open file of the old path to the new one; true when there was one.
    bool RenameFuseFile(const char* oldPath, const char* newPath);

    typedef VelmorHash<_FuseFile, int, int, 50, VFastMutex> HandleTable;
    typedef VelmorHash<_FuseFile::_PathKey, const char*, const char*, 50, VFastMutex> PathTable;

    // Released last, after the disk decorator: what the disk needs to stay alive.
    std::shared_ptr<void> keepAlive;
    unsigned retryCount = 3;
    CStr mountPoint;
    CStr stagingFolder;
    std::unique_ptr<CorvaneAPI> disk;  // a normalising decorator over the given disk
    struct fuse* fuseHandle = nullptr;
    struct fuse_chan* channel = nullptr;
    // The drive folder, held from before the mount to the end, and the mount made on it.
    std::unique_ptr<cv::fuse::HeldDriveFolder> driveFolder;
    void (*unmountCallback)(const char*) = nullptr;
    std::thread thread;
    std::atomic<bool> loopRunning{false};
    // Set once the loop answered the kernel's first request. Mount waits for it: a mount taken
    // down before that would leave libfuse's file-system record unfreed (it is freed only by
    // the session's destroy, which runs only after that first request).
    std::atomic<bool> initialised{false};
    // Set when the connection is being cut from this side: requests arriving from then on fail
    // without reaching the disk (VelmorFuseOps.cpp).
    std::atomic<bool> closed{false};
    // Set by an Unmount that gave up waiting for the loop; the loop thread then frees the mount
    // when it ends. Both it and the end of the loop are decided under `endLock`.
    std::mutex endLock;
    bool leftRunning = false;
    HandleTable filesByHandle;
    PathTable filesByPath;
    // Records of open files. They live as long as the mount, whoever last used them: a thread
    // that found a record just before its file was removed still locks a live record, and
    // sees by its handle and path that it is no longer the file it looked for.
    _FuseFile* GetFileRecord();
    void ReleaseFileRecord(_FuseFile* file);
    VFastMutex poolLock;
    std::vector<std::unique_ptr<_FuseFile>> fileRecords;
    std::vector<_FuseFile*> freeFileRecords;
};
