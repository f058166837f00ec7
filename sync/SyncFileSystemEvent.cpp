// Mapping a changed path between a sync folder's local folder and its folder on the online disk.
#include "SyncFileSystemEvent.h"

#include <cstring>

namespace {

const char* OrEmpty(const char* text)
{
    return text ? text : "";
}

// The length of base without one trailing "/", so that "/" and "/sync/" compare as "" and
// "/sync" do.
size_t BaseLength(const char* base)
{
    size_t length = strlen(base);
    return (length > 0 && base[length - 1] == '/') ? length - 1 : length;
}

// Writes path with its first fromBase (under which path lies) replaced by toBase into out;
// leaves out empty when path does not lie under fromBase.
void MapPath(const char* path, const char* fromBase, const char* toBase, CStr& out)
{
    out.Empty();
    if (!SyncFileSystemEvent::IsPathUnder(path, fromBase)) {
        return;
    }
    const char* rest = path + BaseLength(fromBase);
    size_t toLength = BaseLength(toBase);
    out.CoreAddChars(toBase, static_cast<unsigned>(toLength));
    out += rest;
    if (out.IsEmpty() && toBase[0] == '/') {
        out = "/";  // the root on one side maps to the root on the other
    }
}

}  // namespace

SyncFileSystemEvent::SyncFileSystemEvent(int bucketId, bool recursive, FileSystemEntity entity,
                                         FileSystemOperation operation, const char* path, FileChangeSource source,
                                         const char* localBase, const char* remoteBase)
    : m_BucketId(bucketId), m_Recursive(recursive), m_Entity(entity), m_Operation(operation), m_Source(source)
{
    SetEntityPaths(path, source, localBase, remoteBase);
}

void SyncFileSystemEvent::SetEntityPaths(const char* path, FileChangeSource source, const char* localBase,
                                         const char* remoteBase)
{
    m_Source = source;
    SetEntityPathsHelper(path, source, localBase, remoteBase, m_LocalPath, m_RemotePath);
}

void SyncFileSystemEvent::SetOriginalEntityPaths(const char* path, FileChangeSource source, const char* localBase,
                                                 const char* remoteBase)
{
    m_Source = source;
    SetEntityPathsHelper(path, source, localBase, remoteBase, m_OriginalLocalPath, m_OriginalRemotePath);
}

void SyncFileSystemEvent::SetEntityPathsHelper(const char* path, FileChangeSource source, const char* localBase,
                                               const char* remoteBase, CStr& localOut, CStr& remoteOut)
{
    path = OrEmpty(path);
    localBase = OrEmpty(localBase);
    remoteBase = OrEmpty(remoteBase);
    if (source == fcsLocal) {
        localOut = path;
        MapPath(path, localBase, remoteBase, remoteOut);
    } else {
        remoteOut = path;
        MapPath(path, remoteBase, localBase, localOut);
    }
}

bool SyncFileSystemEvent::IsPathUnder(const char* path, const char* base)
{
    path = OrEmpty(path);
    base = OrEmpty(base);
    size_t baseLength = BaseLength(base);
    if (strncmp(path, base, baseLength) != 0) {
        return false;
    }
    char next = path[baseLength];
    return next == '\0' || next == '/';
}

bool SyncFileSystemEvent::IsEqualTo(const SyncFileSystemEvent* other) const
{
    if (other == nullptr) {
        return false;
    }
    return m_Source == other->m_Source && m_Entity == other->m_Entity && m_Operation == other->m_Operation &&
           strcmp(m_LocalPath, other->m_LocalPath) == 0 && strcmp(m_RemotePath, other->m_RemotePath) == 0 &&
           strcmp(m_OriginalLocalPath, other->m_OriginalLocalPath) == 0 &&
           strcmp(m_OriginalRemotePath, other->m_OriginalRemotePath) == 0;
}
