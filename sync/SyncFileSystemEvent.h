// SyncFileSystemEvent: the record of one change that makes a sync folder due for another run:
// the changed entity's path on both sides (in the local folder and on the online disk), where it
// came from when it was renamed, what it is, what happened to it and on which side it was seen.
// The remote change monitor (SyncFsEventsMonitor.h) and the local folder monitor raise them; the
// sync manager queues them as folder requests.
//
// What it is not: a decision that the folder lies under the sync folder. The monitors match a
// change to a sync folder first (on "/" boundaries, IsPathUnder) and only then map its path.
//
// Both sides use "/" as separator; nothing is converted. Plain value: not shared between threads
// while it changes; copies are independent.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "FileChangeEvent.h"  // FileSystemEntity, FileSystemOperation, FileChangeSource
#include "VelmorPortUnix.h"

class SyncFileSystemEvent {
public:
    // Sets the fields, then both entity paths from path with SetEntityPaths(path, source,
    // localBase, remoteBase); the original paths start empty.
    SyncFileSystemEvent(int bucketId, bool recursive, FileSystemEntity entity, FileSystemOperation operation,
                        const char* path, FileChangeSource source, const char* localBase, const char* remoteBase);
    SyncFileSystemEvent(const SyncFileSystemEvent& other) = default;
    SyncFileSystemEvent& operator=(const SyncFileSystemEvent& other) = default;
    ~SyncFileSystemEvent() = default;

    // Sets the source and fills the local and remote path (SetEntityPaths) or the original local
    // and original remote path (SetOriginalEntityPaths) from path as SetEntityPathsHelper says.
    void SetEntityPaths(const char* path, FileChangeSource source, const char* localBase, const char* remoteBase);
    void SetOriginalEntityPaths(const char* path, FileChangeSource source, const char* localBase,
                                const char* remoteBase);

    // Maps path between the two sides. With source local, path is a local path: localOut is path
    // and remoteOut is path with localBase replaced by remoteBase; with any other source path is
    // a remote path: remoteOut is path and localOut is path with remoteBase replaced by
    // localBase. The base is replaced only when path lies under it (IsPathUnder); a path outside
    // the base cannot be mapped and leaves the other side's path empty, rather than cutting a
    // path it does not hold into a wrong one. A base may end in "/" ("/" is the root).
    static void SetEntityPathsHelper(const char* path, FileChangeSource source, const char* localBase,
                                     const char* remoteBase, CStr& localOut, CStr& remoteOut);

    // True when path is base itself or lies below it: the text after base is empty or begins
    // with "/". "/sync/photos/x" lies under "/sync/photos" but not under "/sync/photo". A base
    // ending in "/" (the root "/" among them) counts as the same base without it. Letter case
    // counts. Null texts are read as empty ones.
    static bool IsPathUnder(const char* path, const char* base);

    // False for none; otherwise true when source, entity and operation are equal and the four
    // paths are equal texts. The bucket id and the recursive flag are not compared.
    bool IsEqualTo(const SyncFileSystemEvent* other) const;

    const CStr& GetLocalPath() const { return m_LocalPath; }
    const CStr& GetRemotePath() const { return m_RemotePath; }
    const CStr& GetOriginalLocalPath() const { return m_OriginalLocalPath; }
    const CStr& GetOriginalRemotePath() const { return m_OriginalRemotePath; }
    int GetBucketId() const { return m_BucketId; }
    bool IsRecursive() const { return m_Recursive; }
    FileSystemEntity GetEntity() const { return m_Entity; }
    FileSystemOperation GetOperation() const { return m_Operation; }
    FileChangeSource GetSource() const { return m_Source; }

    void SetBucketId(int bucketId) { m_BucketId = bucketId; }
    void SetRecursive(bool recursive) { m_Recursive = recursive; }
    void SetEntity(FileSystemEntity entity) { m_Entity = entity; }
    void SetOperation(FileSystemOperation operation) { m_Operation = operation; }
    void SetSource(FileChangeSource source) { m_Source = source; }

private:
    CStr m_LocalPath;
    CStr m_RemotePath;
    CStr m_OriginalLocalPath;   // for a rename, where the entity was, locally; else empty
    CStr m_OriginalRemotePath;  // for a rename, where it was on the disk; else empty
    int32_t m_BucketId = 0;
    // The run of this event goes through every sub-folder; when false it does not go into
    // sub-folders that exist on the disk already.
    bool m_Recursive = false;
    FileSystemEntity m_Entity = fseUnknown;
    FileSystemOperation m_Operation = fsoUnknown;
    FileChangeSource m_Source = fcsUnknown;
};
