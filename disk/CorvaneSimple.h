// CorvaneSimple: the common base of the two older disk layouts, the compatible layout
// (CorvaneCompat.h) and the 1.0 layout (CorvaneLegacy.h). In both, every file and every
// directory of the online disk is one object of the bucket named from its path by the layout's
// own rule; a directory is an empty placeholder object whose ETag is the directory's version,
// and a listing of a directory is an object listing of the bucket under the layout's prefix.
// Where a layout keeps attributes (the key/value text of a DirectoryEntry), they live in an
// empty attribute object of their own whose name carries them.
//
// Here is the network half of the disk interface for those layouts: listing, the change check
// and the write-back of dirty directories for the directory cache, directory creation, writes
// (archive first when due, then optionally a block-level update or a resumable upload through
// the relay server), deletions, server-side copies, the repair of short resource-fork files
// and the consistency check. The naming rules are virtual operations each layout supplies.
//
// What it is not: a naming rule, a storage binding (the S3 binding below supplies the requests
// and the configuration) or a vault: these layouts have no backup vaults, no markers and no
// block store.
//
// Listing and attribute objects. The bucket lists keys in byte order, and the 1.0 layout names
// an entry's attribute objects as its own name followed by "." and the escaped attributes, so
// they come right after the entry they belong to:
//
//     1.f.file                       the file /f
//     1.f.file.mtime_005.attr        its attributes "mtime" = "5"
//
// An attribute object is attached to the entry listed just before it when path and kind match;
// of two for one entry the newer one wins and the older one is deleted, and one that follows no
// matching entry is deleted as left over.
//
// AppleDouble resource-fork repair (a "._" file of exactly 70 bytes has one entry descriptor and
// 32 bytes of entry data; it becomes 82 bytes with a second, empty resource-fork entry):
//
//     offset  0..23   magic, version, filler            unchanged
//            24..25   entry count (big-endian)          1 -> 2
//            26..37   descriptor 1: id, offset, length  offset 38 -> 50
//            38..49   descriptor 2 (new)                id 2, offset 82, length 0
//            50..81   entry data (was at 38..69)        moved
//
// Threads: called from many threads at once (write-back, bulk copy workers, the directory
// cache's thread, manager tasks). Nothing here holds a lock of its own; writes and deletions of
// one object are kept apart by the storage request's per-object lock, and each listing and each
// consistency check keeps its state on its own stack.
#pragma once

#include <cstdint>

#include "BaseStorageRequest.h"
#include "BlockAllocator.h"
#include "CStrMgr.h"
#include "CVFileType.h"
#include "CorvaneBindings.h"
#include "CorvaneBulk.h"
#include "VelmorHash.h"
#include "VelmorList.h"

class ActiveOperation;
class BackupJobConfig;
class DirectoryEntry;
class DirectoryList;

// The S3 binding of the bulk layer, on which both simple layouts stand.
typedef CorvaneS3<CorvaneBulk, S3Request, S3VelmorServerRequest> CorvaneSimpleBinding;

class CorvaneSimple;

// The context of one directory listing, handed through the storage listing to
// OnFoundObjectSimp.
struct GetObjectDataSimple {
    CStr prefix;  // the listing prefix
    CorvaneSimple* disk = nullptr;
    DirectoryList* list = nullptr;        // filled; not owned
    DirectoryEntry* lastEntry = nullptr;  // in `list`, or null
    int64_t lastAttributeTime = 0;        // of the attribute object attached to lastEntry
    ActiveOperation* operation = nullptr;
};

// One directory known to exist during a consistency check; its key lives in the check's arena.
struct _CheckDir {
    const char* key = nullptr;
    const char* Key() const { return key; }

    _CheckDir* m_Next[1] = {nullptr};
    _CheckDir* m_Prev[1] = {nullptr};
};

class CorvaneSimple : public CorvaneSimpleBinding {
public:
    // What the resource-fork repair looks for and makes.
    static constexpr int kShortResourceForkSize = 70;
    static constexpr int kRepairedResourceForkSize = 82;
    // Listing pages of the consistency check, and how many empty depths end its walk by depth.
    static constexpr int kCheckPageSize = 1000;
    static constexpr int kCheckEmptyDepthsToStop = 5;
    // A new directory's entry size.
    static constexpr int kDirectoryEntrySize = 16;

    CorvaneSimple() = default;
    ~CorvaneSimple() override = default;

    // ---------------------------------------------------------------------------------------
    // The disk interface

    // Writes the directory's placeholder and enters it in the directory cache; the root or an
    // existing directory is left alone.
    void CreateDirectory(const char* path, int runId) override;
    // These layouts have no vaults: always a new, empty list.
    BackupVaultInfoList* GetBackupVaultList() override;

    // ---------------------------------------------------------------------------------------
    // What the caches ask (IDirectoryProvider)

    // One object listing under the directory's prefix. `etag` (in/out) is the placeholder's
    // ETag; an empty one is read first. Null when the directory's placeholder is missing,
    // except for the root, whose placeholder is then written. `dirty` is left alone.
    DirectoryList* GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty) override;
    // Compares the object's current ETag (directory placeholder or file object) with `etag`;
    // true with `etag` replaced when it differs.
    bool CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* modifiedTime) override;
    // Writes the directory's placeholder again and hands back its new ETag.
    void FlushDirtyDirectory(const char* path, CStr& etag) override;

    // ---------------------------------------------------------------------------------------
    // Network operations under the disk base

    // `newVersion` receives the object's new ETag.
    void NetworkWriteFile(const char* path, int64_t size, const CStr* attributes, HTTPDataSourceCallback source,
                          void* userData, ActiveOperation* operation, int64_t& bytesSent, CStr& newVersion, int runId,
                          BackupJobConfig* job) override;
    void NetworkDeleteFile(DirectoryEntry* entry, int runId, BackupJobConfig* job) override;
    void NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int runId) override;
    // The object name of the path as a file; the ETag is left to the download's headers.
    CStr GetObjectNameForReadFile(const char* path, CStr& etag) override;
    // The server-side copy of the file object, with the attribute objects following.
    void FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool leaveFileCache,
                      bool move, int runId) override;

    // ---------------------------------------------------------------------------------------
    // The naming rules and the rest, in this order

    // The object name of a path as a directory, file or attribute owner.
    virtual CStr GetObjectName(const char* path, CVFileType fileType) = 0;
    // Path and kind of a listed object; for an attribute object also its attribute text when
    // `attributes` is not null. Throws xInvalidFilename for a name that is not the layout's.
    virtual CStr GetPathFromObjectName(FoundObjectType foundType, const char* objectName, CVFileType& fileType,
                                       CStr* attributes) = 0;
    // The listing prefix that yields the direct children of a directory.
    virtual CStr GetPrefixForDirectory(const char* path) = 0;
    // The delimiter of the object listing; empty for none.
    virtual const char* GetListingSeparator() = 0;
    virtual void DeleteAttributesObject(const char* path, CVFileType fileType, const CStr& attributes) = 0;
    virtual void CreateAttributesObject(const char* path, CVFileType fileType, const CStr& attributes) = 0;
    // Throws xInvalidFilename when the name holds an escape the layout never writes.
    virtual void CheckInvalidHexChars(const char* objectName) = 0;

    // ---------------------------------------------------------------------------------------
    // Pieces shared by the layouts

    // Keeps the current version of the file in the archive folder (a server-side copy), when
    // the archive rules give it an archive name. Copy failures are rethrown; a failed trim of
    // older versions is only reported.
    void ArchiveFile(const char* path, const CStr* attributes, int64_t size, int64_t modifiedTime, int runId,
                     BackupJobConfig* job);
    // Repairs a "._" file of exactly 70 bytes into 82 (see the file comment); true when it was
    // rewritten. Any other size leaves the file alone.
    bool FixBadResourceForkFile(const char* path);
    // The 70-byte header turned into the 82-byte one (exposed for tests).
    static void RepairResourceForkHeader(const unsigned char in[kShortResourceForkSize],
                                         unsigned char out[kRepairedResourceForkSize]);
    // Lists the bucket (whole, or depth by depth with the prefixes "0.", "1.", ...), creates
    // missing parent directories, repairs short resource forks and counts what it saw.
    void RunConsistencyCheckInternal(int& errors, int& fixed, int& files, int& directories, bool byDepth);

    // The storage listing's callback (context: GetObjectDataSimple).
    static bool OnFoundObjectSimp(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                  const char* etag, void* context);
    // Adds the entry a listed name describes, or attaches or removes an attribute object.
    void AddObjectToDirectoryList(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                  GetObjectDataSimple* context);

protected:
    // The layout's separator as the storage listing takes it (null for none).
    const char* ListingDelimiter();

private:
    typedef VelmorHash<_CheckDir, const char*, const char*, 500> CheckDirTable;

    // Per object of the consistency check.
    struct CheckState {
        CheckDirTable* known = nullptr;
        BlockAllocator* arena = nullptr;
        ActiveOperation* operation = nullptr;
        bool rootSeen = false;
        int errors = 0;
        int fixed = 0;
        int files = 0;
        int directories = 0;
        int attributes = 0;
        int64_t totalSize = 0;
    };
    void CheckObject(const char* objectName, int64_t size, CheckState& state);
    // Makes sure the parent of `path` is known, creating missing ancestors top down.
    void EnsureParentKnown(const char* path, CheckState& state);
    bool IsKnownDirectory(const char* path, const CheckState& state);
    void AddKnownDirectory(const char* path, CheckState& state);
};
