// The operations FUSE calls on a mounted drive. Each runs on one of the threads of the mount's
// loop, finds the mount record as the private data of the FUSE context and reaches the disk
// through the record's normalising decorator.
//
// Folders and attributes go to the disk at once. File content goes through the open file's
// staging file: open fetches the whole remote file into it, read and write work on it, flush
// uploads it whole. A file opened only for reading is read from the disk's cached copy of its
// content instead, so that its fetch writes the content once; open only starts that fetch, and
// each read waits for the bytes it asks for, not for the whole file. Attribute changes made while a
// file is open for writing land on the staging file and are pushed to the disk after the upload
// (the write-back layer folds the two into one queued write).
//
// The retry rule: a disk call that fails is tried again up to the mount's retry count; a
// cancelled disk operation ends at once with EIO; a failure that no retry can mend (a name the
// disk refuses, a missing entry, no write access) ends at once with its own errno; after the
// last attempt the failure is reported and the result is EIO.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "CVException.h"
#include "ContentFetch.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FileCache.h"
#include "HTTPSingleAttempt.h"
#include "VelmorDebug.h"
#include "VelmorFuse.h"
#include "VelmorFuseMount.h"
#include "VelmorPortUnix.h"

namespace {

// The longest last path component that the drive creates; what statfs reports too.
const size_t kMaxCreatedNameLength = 255;

int TimeField()
{
    return static_cast<int>(time(nullptr) % 1000);
}

_FuseMount* CurrentMount()
{
    return static_cast<_FuseMount*>(fuse_get_context()->private_data);
}

// FUSE names the root "/", the disk "".
const char* DiskPath(const char* path)
{
    return (path[0] == '/' && path[1] == '\0') ? "" : path;
}

bool CreatedNameTooLong(const char* path)
{
    const char* slash = strrchr(path, '/');
    return strlen(slash != nullptr ? slash + 1 : path) > kMaxCreatedNameLength;
}

void ReportFailure(const CVException& exception, const CStr& message)
{
    VAutoMutex lock(&debugLock);
    ExternDebugPrintException(ExceptionError, exception, "%s", message.GetString());
}

// The errno of a failure that another attempt cannot mend, else 0.
int FinalErrno(const CVException& exception)
{
    switch (exception.code) {
    case xAccessDenied:
        return -EACCES;
    case xFileExists:
        return -EEXIST;
    case xInvalidFilename:
    case xInvalidDirectory:
    case xInvalidUTF8:
    case xInvalidPath:
        return -EINVAL;
    case xLowDiskSpace:
        // The cache's file system is full: another attempt only fails again.
        return -ENOSPC;
    case xFolderNotEmpty:
        // Another computer wrote into the folder after this one listed it empty.
        return -ENOTEMPTY;
    default:
        return 0;
    }
}

enum AbortRule { AbortEndsAtOnce, AbortRetried };

// Runs `call` up to 1 + retry count times. `early` may end the attempts with a result of its
// own (a negative errno, or 0 for success); it answers 1 to go on by the rule. `message` makes
// the failure message of the last attempt.
template <class Call, class Early, class Message>
int WithRetries(_FuseMount* mount, AbortRule abortRule, Call call, Early early, Message message)
{
    for (unsigned attempt = 0;; ++attempt) {
        try {
            call();
            return 0;
        } catch (CVException& exception) {
            int result = early(exception);
            if (result != 1) {
                return result;
            }
            result = FinalErrno(exception);
            if (result != 0) {
                return result;
            }
            if (abortRule == AbortEndsAtOnce && exception.code == xOperationAborted) {
                return -EIO;
            }
            if (attempt >= mount->retryCount) {
                ReportFailure(exception, message());
                return -EIO;
            }
        }
    }
}

int GoOn(const CVException&)
{
    return 1;
}

void FillStat(const DirectoryEntry& entry, struct stat* st)
{
    memset(st, 0, sizeof(*st));
    const uint32_t umask = static_cast<uint32_t>(cv::fuse::GetUmask());
    uint32_t mode = entry.GetUIntAttribute("mode", (entry.isDirectory ? 0777u : 0666u) & ~umask) & 07777u;
    if (entry.isDirectory) {
        mode |= S_IFDIR;
    } else {
        uint32_t type = entry.GetUIntAttribute("type", 0) & S_IFMT;
        mode |= type != 0 ? type : S_IFREG;
    }
    uint32_t uid = 0;
    uint32_t gid = 0;
    GetRunningUserIdAndGroup(uid, gid);
    st->st_mode = mode;
    st->st_nlink = 1;
    st->st_uid = entry.GetUIntAttribute("uid", uid);
    st->st_gid = entry.GetUIntAttribute("gid", gid);
    st->st_rdev = entry.GetUIntAttribute("dev", 0);
    st->st_size = entry.size;
    st->st_blksize = 1024;
    st->st_blocks = (entry.size + 511) / 512;
    st->st_atime = entry.GetUIntAttribute("atime", static_cast<uint32_t>(entry.modifiedTime));
    st->st_mtime = entry.GetUIntAttribute("mtime", static_cast<uint32_t>(entry.modifiedTime));
    st->st_ctime = st->st_mtime;
}

int GetEntryStat(_FuseMount* mount, const char* path, struct stat* st, const char* name)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|%s|---|%s", TimeField(), name, path);
    const char* diskPath = DiskPath(path);
    std::unique_ptr<DirectoryEntry> entry;
    // A person waits for the answer: each storage request makes one attempt, and the disk
    // answers a cached listing while the storage cannot be reached (HTTPSingleAttempt.h).
    HTTPSingleAttempt interactive;
    int result = WithRetries(
        mount, AbortEndsAtOnce, [&] { entry.reset(mount->disk->GetDirectoryEntry(diskPath)); }, GoOn,
        [&] {
            CStr text;
            text.Format("%s(%s) failed to GetDirectoryEntry", name, path);
            return text;
        });
    if (result != 0) {
        return result;
    }
    if (entry == nullptr) {
        return -ENOENT;
    }
    FillStat(*entry, st);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Moving content between the disk and a staging file

void WriteToLocalFile(const char* data, int length, const HTTPDataReceivedContext& context)
{
    int fd = *static_cast<int*>(context.userData);
    while (length > 0) {
        ssize_t written = write(fd, data, static_cast<size_t>(length));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            CV_THROW_FORMAT(FileCache::IsNoSpaceError(error) ? xLowDiskSpace : xFileWriteFailed, "File write failed: %d",
                            error);
        }
        data += written;
        length -= static_cast<int>(written);
    }
}

struct LocalSource {
    int fd;
    off_t offset;
};

bool ReadFromLocalFile(char* buffer, int* produced, int capacity, void* context)
{
    LocalSource* source = static_cast<LocalSource*>(context);
    for (;;) {
        ssize_t got = pread(source->fd, buffer, static_cast<size_t>(capacity), source->offset);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            CV_THROW_FORMAT(xFileReadFailed, "File read failed: %d", errno);
        }
        source->offset += got;
        *produced = static_cast<int>(got);
        return got > 0;
    }
}

void SetTimes(int fd, int64_t accessTime, int64_t modifiedTime, const char* path, const char* what)
{
    struct timeval times[2] = {};
    times[0].tv_sec = static_cast<time_t>(accessTime);
    times[1].tv_sec = static_cast<time_t>(modifiedTime);
    if (futimes(fd, times) != 0) {
        VELMOR_DEBUG_PRINT(4, "%s(%s) failed resetting timestamps: %d", what, path, errno);
    }
}

// Fetches the remote content of an open file, once. `readHandle`, when given, receives the
// descriptor that holds the content.
//
// A file opened only for reading is served from the file cache's copy (the fetch fills the
// cache and writes the content nowhere else); a writable one gets its own copy in its staging
// file, which its close uploads, and that upload is what the cache keeps, so its fetch skips
// the cache. Either way a fetch that fails leaves the open file without content.
int ExecuteRead(_FuseMount* mount, int handle, int* readHandle = nullptr)
{
    bool pending = false;
    if (!mount->GetFuseFileState(handle, nullptr, nullptr, &pending, nullptr, readHandle)) {
        return -EBADF;
    }
    if (!pending) {
        return 0;
    }
    _FuseFile* file = mount->LockFuseFileByHandle(handle);
    if (file == nullptr) {
        return -EBADF;
    }
    if (!file->contentPending) {
        if (readHandle != nullptr) {
            *readHandle = file->ReadHandle();
        }
        file->lock.Unlock();
        return 0;
    }
    CStr path(file->pathKey.path.GetString());
    int fd = file->handle;
    const bool readOnly = file->readOnly;
    int copy = -1;
    int result = WithRetries(
        mount, AbortEndsAtOnce,
        [&] {
            if (copy >= 0) {
                close(copy);
                copy = -1;
            }
            if (readOnly) {
                copy = mount->disk->OpenCachedContent(path.GetString(), false, 0);
            }
            if (copy < 0) {
                if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
                    CV_THROW_FORMAT(xFileWriteFailed, "File write failed: %d", errno);
                }
                mount->disk->ReadFile(path.GetString(), WriteToLocalFile, &fd, false, !readOnly, 0);
            }
            std::unique_ptr<DirectoryEntry> entry(mount->disk->GetDirectoryEntry(DiskPath(path.GetString())));
            if (entry != nullptr) {
                SetTimes(fd, entry->GetUIntAttribute("atime", static_cast<uint32_t>(entry->modifiedTime)),
                         entry->GetUIntAttribute("mtime", static_cast<uint32_t>(entry->modifiedTime)),
                         path.GetString(), "ExecuteRead");
            }
        },
        [&](const CVException& exception) {
            // A missing object is missing on every attempt.
            if (exception.code == xFileNotFound ||
                (exception.code == xHTTPBadResult && exception.resultCode == 404)) {
                VELMOR_DEBUG_PRINT(4, "ExecuteRead(%s) file not found in ReadFile", path.GetString());
                return -ENOENT;
            }
            if (exception.code == xUnknownEncryptionKey) {
                CStr text;
                text.Format("ExecuteRead(%s) failed to ReadFile", path.GetString());
                ReportFailure(exception, text);
                return -EIO;
            }
            return 1;
        },
        [&] {
            CStr text;
            text.Format("ExecuteRead(%s) failed to ReadFile", path.GetString());
            return text;
        });
    if (result == 0) {
        lseek(fd, 0, SEEK_SET);
        file->contentHandle = copy;
        file->contentPending = false;
        if (readHandle != nullptr) {
            *readHandle = copy >= 0 ? copy : fd;
        }
    } else if (copy >= 0) {
        close(copy);
    }
    file->lock.Unlock();
    return result;
}

// A file opened only for reading starts the download of its content and returns: its reads
// wait only for the bytes they ask for (ReadFromFetch). Where the disk has no such fetch (the
// content is local already, or no cache file can be made) the content is opened the way
// ExecuteRead does it.
int StartFetch(_FuseMount* mount, int handle, const char* path, off_t size)
{
    std::unique_ptr<ContentFetch> fetch;
    try {
        fetch = mount->disk->FetchContent(path, false, 0);
    } catch (CVException& e) {
        // ExecuteRead meets the same failure again with its retries and its errno.
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "open(%s) cannot start the content's download", path);
    }
    if (fetch == nullptr) {
        return ExecuteRead(mount, handle);
    }
    _FuseFile* file = mount->LockFuseFileByHandle(handle);
    if (file == nullptr) {
        return -EBADF;
    }
    file->fetch = std::move(fetch);
    file->sizeAtOpen = static_cast<int64_t>(size);
    file->contentPending = false;
    file->lock.Unlock();
    return 0;
}

// ReadFromFetch's answer when the fetch failed before anything of it was read: the file is
// fetched again whole, as a file opened for writing is (ExecuteRead, with its retries).
const int kFetchDropped = 1;

int ReadFromFetch(_FuseMount* mount, int handle, const std::shared_ptr<ContentFetch>& fetch, char* buf, size_t size,
                  off_t offset)
{
    const bool whole = fetch->Complete();
    try {
        fetch->WaitFor(static_cast<int64_t>(offset), static_cast<int64_t>(offset) + static_cast<int64_t>(size));
    } catch (CVException& e) {
        _FuseFile* file = mount->LockFuseFileByHandle(handle);
        if (file == nullptr) {
            return -EBADF;
        }
        // A cancelled download ends the read at once, as every cancelled disk operation does.
        const bool dropped = file->fetch == fetch && !file->fetchServed && e.code != xOperationAborted;
        if (dropped) {
            file->fetch.reset();
            file->contentPending = true;
        }
        const CStr remotePath(file->pathKey.path.GetString());
        file->lock.Unlock();
        if (dropped) {
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "read(%s): the download failed; fetching it again",
                                   remotePath.GetString());
            return kFetchDropped;
        }
        CStr text;
        text.Format("read(%s) failed: the download of its content broke off", remotePath.GetString());
        ReportFailure(e, text);
        return -EIO;
    }
    if (!whole) {
        _FuseFile* file = mount->LockFuseFileByHandle(handle);
        if (file == nullptr) {
            return -EBADF;
        }
        if (file->fetch == fetch) {
            file->fetchServed = true;
        }
        file->lock.Unlock();
    }
    ssize_t got = pread(fetch->Descriptor(), buf, size, offset);
    return got >= 0 ? static_cast<int>(got) : -errno;
}

// Attribute change of an entry that is not open for writing: read, change, write back whole.
int UpdateEntryAttributes(_FuseMount* mount, const char* path, const char* name,
                          std::initializer_list<std::pair<const char*, uint32_t>> pairs)
{
    if (pairs.size() == 0) {
        return 0;
    }
    const char* diskPath = DiskPath(path);
    std::unique_ptr<DirectoryEntry> entry;
    int result = WithRetries(
        mount, AbortEndsAtOnce, [&] { entry.reset(mount->disk->GetDirectoryEntry(diskPath)); }, GoOn,
        [&] {
            CStr text;
            text.Format("%s(%s) failed to GetDirectoryEntry", name, path);
            return text;
        });
    if (result != 0) {
        return result;
    }
    if (entry == nullptr) {
        return -ENOENT;
    }
    for (const auto& pair : pairs) {
        entry->SetUIntAttribute(pair.first, pair.second);
    }
    return WithRetries(
        mount, AbortEndsAtOnce, [&] { mount->disk->SetFileAttributes(diskPath, entry->attributes, 0); },
        [](const CVException& exception) { return exception.code == xFileNotFound ? -ENOENT : 1; },
        [&] {
            CStr text;
            text.Format("%s(%s) failed to SetFileAttributes", name, path);
            return text;
        });
}

int FlushFuseFileAttributes(_FuseMount* mount, int handle, const char* path, int flags)
{
    struct stat st;
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    if (fstat(handle, &st) != 0 || !mount->GetFuseFileOwnership(handle, mode, uid, gid)) {
        return 0;
    }
    std::pair<const char*, uint32_t> pairs[5];
    size_t count = 0;
    if (flags & cv::fuse::kFuseAttrMode) {
        pairs[count++] = {"mode", mode & 07777};
    }
    if (flags & cv::fuse::kFuseAttrOwner) {
        pairs[count++] = {"uid", uid};
    }
    if (flags & cv::fuse::kFuseAttrGroup) {
        pairs[count++] = {"gid", gid};
    }
    if (flags & cv::fuse::kFuseAttrTimes) {
        pairs[count++] = {"atime", static_cast<uint32_t>(st.st_atime)};
        pairs[count++] = {"mtime", static_cast<uint32_t>(st.st_mtime)};
    }
    // One call per pair count keeps the list a plain initializer list.
    switch (count) {
    case 0:
        return 0;
    case 1:
        return UpdateEntryAttributes(mount, path, "flushattr", {pairs[0]});
    case 2:
        return UpdateEntryAttributes(mount, path, "flushattr", {pairs[0], pairs[1]});
    case 3:
        return UpdateEntryAttributes(mount, path, "flushattr", {pairs[0], pairs[1], pairs[2]});
    case 4:
        return UpdateEntryAttributes(mount, path, "flushattr", {pairs[0], pairs[1], pairs[2], pairs[3]});
    default:
        return UpdateEntryAttributes(mount, path, "flushattr", {pairs[0], pairs[1], pairs[2], pairs[3], pairs[4]});
    }
}

// ---------------------------------------------------------------------------------------------
// The operations

int FuseFgetattr(const char* path, struct stat* st, struct fuse_file_info* fi);

int FuseGetattr(const char* path, struct stat* st)
{
    _FuseMount* mount = CurrentMount();
    _FuseFile* file = mount->LockFuseFileByPath(path);
    if (file != nullptr) {
        VELMOR_DEBUG_PRINT(5, "%03d|---|GETATTR|---|%s (using local open file %d)", TimeField(), path, file->handle);
        struct fuse_file_info fi;
        memset(&fi, 0, sizeof(fi));
        fi.fh = static_cast<uint64_t>(file->handle);
        int result = FuseFgetattr(path, st, &fi);
        file->lock.Unlock();
        return result;
    }
    return GetEntryStat(mount, path, st, "GETATTR");
}

int FuseFgetattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|FGETATTR|---|%s", TimeField(), path);
    _FuseMount* mount = CurrentMount();
    int handle = static_cast<int>(fi->fh);
    bool pending = false;
    int readHandle = -1;
    if (!mount->GetFuseFileState(handle, nullptr, nullptr, &pending, nullptr, &readHandle)) {
        return -EBADF;
    }
    uint32_t mode = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    if (!mount->GetFuseFileOwnership(handle, mode, uid, gid)) {
        return -EBADF;
    }
    if (fstat(handle, st) != 0) {
        return -errno;
    }
    // The staging file is the service's private file: the open file's own mode and owner.
    st->st_mode = S_IFREG | (mode & 07777);
    st->st_uid = uid;
    st->st_gid = gid;
    if (readHandle != handle) {
        // The content is the cached copy's; the times are the staging file's.
        struct stat content;
        if (fstat(readHandle, &content) != 0) {
            return -errno;
        }
        st->st_size = content.st_size;
        st->st_blocks = content.st_blocks;
    }
    st->st_nlink = 1;
    st->st_dev = 0;
    st->st_ino = 0;
    int64_t sizeAtOpen = 0;
    std::shared_ptr<ContentFetch> fetch = mount->GetFuseFileFetch(handle, &sizeAtOpen);
    if (fetch != nullptr && !fetch->Complete()) {
        // The content file holds only what has arrived so far. Its size is the length of the
        // version the download reads, once its answer told it: the entry looked up at open may
        // already be of another version (the listing was checked again in between), and its
        // size over these bytes would cut them or pad them.
        const int64_t length = fetch->Length();
        st->st_size = static_cast<off_t>(length >= 0 ? length : sizeAtOpen);
    }
    if (pending) {
        struct stat scratch;
        if (GetEntryStat(mount, path, &scratch, "FGETATTR") == 0) {
            st->st_size = scratch.st_size;
        }
    }
    return 0;
}

struct LinkBuffer {
    char* next;
    size_t room;
};

void ReadLinkData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    LinkBuffer* buffer = static_cast<LinkBuffer*>(context.userData);
    // The text is ended with a 0 byte: a piece must leave room for it.
    if (static_cast<size_t>(length) >= buffer->room) {
        CV_THROW_FORMAT(xBufferOverflow, "ReadLinkData - buffer too small for %d bytes", length);
    }
    memcpy(buffer->next, data, static_cast<size_t>(length));
    buffer->next += length;
    buffer->room -= static_cast<size_t>(length);
}

int FuseReadlink(const char* path, char* buf, size_t size)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|READLINK|---|%s", TimeField(), path);
    _FuseMount* mount = CurrentMount();
    if (size == 0) {
        return -ENAMETOOLONG;
    }
    LinkBuffer buffer;
    int result = WithRetries(
        mount, AbortEndsAtOnce,
        [&] {
            buffer.next = buf;
            buffer.room = size;
            mount->disk->ReadFile(path, ReadLinkData, &buffer, false, false, 0);
        },
        [](const CVException& exception) {
            if (exception.code == xBufferOverflow) {
                return -ENAMETOOLONG;
            }
            return exception.code == xFileNotFound ? -ENOENT : 1;
        },
        [&] {
            CStr text;
            text.Format("readlink(%s) failed to ReadFile", path);
            return text;
        });
    if (result == 0) {
        *buffer.next = '\0';
    }
    return result;
}

bool GetLinkString(char* buffer, int* produced, int capacity, void* context)
{
    LinkBuffer* source = static_cast<LinkBuffer*>(context);
    if (source->room == 0) {
        *produced = 0;
        return false;
    }
    if (static_cast<size_t>(capacity) < source->room) {
        VELMOR_DEBUG_PRINT(2, "GetLinkString: ERROR: Link length too long");
        *produced = 0;
        return false;
    }
    memcpy(buffer, source->next, source->room);
    *produced = static_cast<int>(source->room);
    source->next += source->room;
    source->room = 0;
    return true;
}

// Deletes what mknod or symlink made when its attributes could not be set.
void DeleteQuietly(_FuseMount* mount, const char* path)
{
    try {
        mount->disk->Delete(path, 0, nullptr);
    } catch (CVException& exception) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, exception, "Delete(%s) after a failed attribute change", path);
    }
}

int SetAttributesOrDelete(_FuseMount* mount, const char* path, const CStr& attributes, const CStr& failure)
{
    int result = WithRetries(
        mount, AbortRetried, [&] { mount->disk->SetFileAttributes(path, attributes, 0); }, GoOn,
        [&] { return failure; });
    if (result != 0) {
        DeleteQuietly(mount, path);
    }
    return result;
}

CStr AttributeText(std::initializer_list<std::pair<const char*, uint32_t>> pairs)
{
    CStr text;
    for (const auto& pair : pairs) {
        char value[16];
        snprintf(value, sizeof(value), "%u", pair.second);
        text.CoreAddChars(pair.first, static_cast<unsigned>(strlen(pair.first) + 1));
        text.CoreAddChars(value, static_cast<unsigned>(strlen(value) + 1));
    }
    return text;
}

int FuseMknod(const char* path, mode_t mode, dev_t dev)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|MKNOD|---|%s|%o|%o", TimeField(), path, mode, static_cast<unsigned>(dev));
    _FuseMount* mount = CurrentMount();
    if (CreatedNameTooLong(path)) {
        return -ENAMETOOLONG;
    }
    int result = WithRetries(
        mount, AbortEndsAtOnce,
        [&] { mount->disk->WriteFile(path, 0, nullptr, nullptr, false, false, nullptr, nullptr, nullptr, 0, nullptr); },
        GoOn,
        [&] {
            CStr text;
            text.Format("mknod(%s) failed to WriteFile", path);
            return text;
        });
    if (result != 0) {
        return result;
    }
    CStr failure;
    failure.Format("mknod(%s) failed to SetFileAttributes", path);
    return SetAttributesOrDelete(mount, path,
                                 AttributeText({{"type", static_cast<uint32_t>(mode & S_IFMT)},
                                                {"mode", static_cast<uint32_t>(mode & ~S_IFMT)},
                                                {"dev", static_cast<uint32_t>(dev)}}),
                                 failure);
}

int FuseMkdir(const char* path, mode_t)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|MKDIR|---|%s", TimeField(), path);
    _FuseMount* mount = CurrentMount();
    if (CreatedNameTooLong(path)) {
        return -ENAMETOOLONG;
    }
    return WithRetries(
        mount, AbortEndsAtOnce, [&] { mount->disk->CreateDirectory(path, 0); }, GoOn,
        [&] {
            CStr text;
            text.Format("mkdir(%s) failed to CreateDirectory", path);
            return text;
        });
}

int DeletePath(_FuseMount* mount, const char* path)
{
    return WithRetries(
        mount, AbortEndsAtOnce, [&] { mount->disk->Delete(path, 0, nullptr); },
        [](const CVException& exception) { return exception.code == xFileNotFound ? -ENOENT : 1; },
        [&] {
            CStr text;
            text.Format("unlink(%s) failed to Delete", path);
            return text;
        });
}

int FuseUnlink(const char* path)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|UNLINK|---|%s", TimeField(), path);
    return DeletePath(CurrentMount(), path);
}

int FuseRmdir(const char* path)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|RMDIR|---|%s", TimeField(), path);
    _FuseMount* mount = CurrentMount();
    // The disk deletes a folder with everything in it; rmdir removes only an empty one.
    DirectoryList* listing = nullptr;
    bool exists = false;
    int result = WithRetries(
        mount, AbortEndsAtOnce, [&] { listing = mount->disk->GetDirectoryListing(path, &exists); }, GoOn,
        [&] {
            CStr text;
            text.Format("rmdir(%s) failed to get a directory listing.", path);
            return text;
        });
    if (result != 0) {
        return result;
    }
    int count = 0;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (strcmp(entry->GetFileNameFromPath(), "~VersionArchive") != 0) {
            ++count;
        }
    }
    DeleteDirectoryList(listing);
    if (!exists) {
        return -ENOENT;
    }
    if (count > 0) {
        return -ENOTEMPTY;
    }
    return DeletePath(mount, path);
}

int FuseSymlink(const char* target, const char* path)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|SYMLINK|---|%s|%s", TimeField(), target, path);
    _FuseMount* mount = CurrentMount();
    if (CreatedNameTooLong(path)) {
        return -ENAMETOOLONG;
    }
    const size_t length = strlen(target);
    int result = WithRetries(
        mount, AbortEndsAtOnce,
        [&] {
            LinkBuffer source{const_cast<char*>(target), length};
            mount->disk->WriteFile(path, static_cast<int64_t>(length), GetLinkString, &source, false, false, nullptr,
                                   nullptr, nullptr, 0, nullptr);
        },
        GoOn,
        [&] {
            CStr text;
            text.Format("symlink(%s,%s) failed to WriteFile", target, path);
            return text;
        });
    if (result != 0) {
        return result;
    }
    CStr failure;
    failure.Format("symlink(%s,%s) failed to SetFileAttributes", target, path);
    return SetAttributesOrDelete(mount, path, AttributeText({{"type", static_cast<uint32_t>(S_IFLNK)}}), failure);
}

int FuseRename(const char* from, const char* to)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|RENAME|---|%s|%s", TimeField(), from, to);
    _FuseMount* mount = CurrentMount();
    if (CreatedNameTooLong(to)) {
        return -ENAMETOOLONG;
    }
    int result = WithRetries(
        mount, AbortEndsAtOnce, [&] { mount->disk->CopyMovePath(from, to, true, true, false, 0); },
        [](const CVException& exception) { return exception.code == xFileNotFound ? -ENOENT : 1; },
        [&] {
            CStr text;
            text.Format("rename(%s,%s) failed to CopyMovePath", from, to);
            return text;
        });
    if (result == 0 || result == -ENOENT) {
        // A new file not yet uploaded exists only as an open file: renaming it is enough.
        if (mount->RenameFuseFile(from, to) && result == -ENOENT) {
            result = 0;
        }
    }
    return result;
}

int FuseChmod(const char* path, mode_t mode)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|CHMOD|---|%s|%o", TimeField(), path, mode);
    _FuseMount* mount = CurrentMount();
    _FuseFile* file = nullptr;
    if (mount->MarkFuseFileAttributes(path, cv::fuse::kFuseAttrMode, &file)) {
        VELMOR_DEBUG_PRINT(5, "%03d|---|CHMOD|---|%s|%o (setting on open local file)", TimeField(), path, mode);
        file->mode = static_cast<uint32_t>(mode & 07777);
        file->lock.Unlock();
        return 0;
    }
    return UpdateEntryAttributes(mount, path, "chmod", {{"mode", static_cast<uint32_t>(mode & 07777)}});
}

int FuseChown(const char* path, uid_t uid, gid_t gid)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|CHOWN|---|%s|%d|%d", TimeField(), path, static_cast<int>(uid),
                       static_cast<int>(gid));
    const bool setUid = uid != static_cast<uid_t>(-1);
    const bool setGid = gid != static_cast<gid_t>(-1);
    if (!setUid && !setGid) {
        return 0;
    }
    _FuseMount* mount = CurrentMount();
    int bits = (setUid ? cv::fuse::kFuseAttrOwner : 0) | (setGid ? cv::fuse::kFuseAttrGroup : 0);
    _FuseFile* file = nullptr;
    if (mount->MarkFuseFileAttributes(path, bits, &file)) {
        VELMOR_DEBUG_PRINT(5, "%03d|---|CHOWN|---|%s|%d|%d (setting on open local file)", TimeField(), path,
                           static_cast<int>(uid), static_cast<int>(gid));
        if (setUid) {
            file->uid = static_cast<uint32_t>(uid);
        }
        if (setGid) {
            file->gid = static_cast<uint32_t>(gid);
        }
        file->lock.Unlock();
        return 0;
    }
    if (setUid && setGid) {
        return UpdateEntryAttributes(mount, path, "chown",
                                     {{"uid", static_cast<uint32_t>(uid)}, {"gid", static_cast<uint32_t>(gid)}});
    }
    if (setUid) {
        return UpdateEntryAttributes(mount, path, "chown", {{"uid", static_cast<uint32_t>(uid)}});
    }
    return UpdateEntryAttributes(mount, path, "chown", {{"gid", static_cast<uint32_t>(gid)}});
}

int FuseUtimens(const char* path, const struct timespec tv[2])
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|UTIMENS|---|%s", TimeField(), path);
    _FuseMount* mount = CurrentMount();
    struct timeval times[2];
    for (int i = 0; i < 2; ++i) {
        times[i].tv_sec = tv[i].tv_sec;
        times[i].tv_usec = tv[i].tv_nsec / 1000;
    }
    _FuseFile* file = nullptr;
    if (mount->MarkFuseFileAttributes(path, cv::fuse::kFuseAttrTimes, &file)) {
        VELMOR_DEBUG_PRINT(5, "%03d|---|UTIMENS|---|%s (setting on open local file %d)", TimeField(), path,
                           file->handle);
        int result = mount->UnshareStagingFile(file);
        if (result == 0) {
            result = futimes(file->handle, times) == 0 ? 0 : -EPERM;
        }
        file->lock.Unlock();
        return result;
    }
    return UpdateEntryAttributes(mount, path, "utimens",
                                 {{"atime", static_cast<uint32_t>(tv[0].tv_sec)},
                                  {"mtime", static_cast<uint32_t>(tv[1].tv_sec)}});
}

// Runs `change` on the open file's staging file under the file's lock, after making sure the
// staging file is not content already handed to the disk.
template <typename Change> int ChangeStagingFile(_FuseMount* mount, int handle, Change change)
{
    _FuseFile* file = mount->LockFuseFileByHandle(handle);
    if (file == nullptr) {
        return -EBADF;
    }
    int result = mount->UnshareStagingFile(file);
    if (result == 0) {
        result = change();
    }
    file->lock.Unlock();
    return result;
}

int FuseOpen(const char* path, struct fuse_file_info* fi);
int FuseCreate(const char* path, mode_t mode, struct fuse_file_info* fi);
int FuseFlush(const char* path, struct fuse_file_info* fi);
int FuseRelease(const char* path, struct fuse_file_info* fi);

int FuseTruncate(const char* path, off_t size)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|TRUNCATE|---|%s|%lld", TimeField(), path, static_cast<long long>(size));
    // A file open for writing (as by open with O_TRUNC, which the kernel truncates by path
    // after the open) is cut in its own staging file, which its close uploads; a separate
    // upload here would be overwritten by that close with the old content.
    _FuseMount* mount = CurrentMount();
    if (_FuseFile* open = mount->LockFuseFileByPath(path)) {
        if (!open->readOnly) {
            const int handle = open->handle;
            int result = ExecuteRead(mount, handle);
            if (result == 0) {
                result = mount->UnshareStagingFile(open);
            }
            if (result == 0 && ftruncate(handle, size) != 0) {
                result = -errno;
            }
            open->flushPending = true;
            open->lock.Unlock();
            return result;
        }
        open->lock.Unlock();
    }
    struct fuse_file_info fi;
    memset(&fi, 0, sizeof(fi));
    if (size != 0) {
        fi.flags = O_RDWR;
        int result = FuseOpen(path, &fi);
        if (result != 0) {
            VELMOR_DEBUG_PRINT(3, "truncate(%s,%lld) open failed - %d", path, static_cast<long long>(size), result);
            return result;
        }
        if (ftruncate(static_cast<int>(fi.fh), size) != 0) {
            int error = errno;
            VELMOR_DEBUG_PRINT(3, "truncate(%s,%lld) ftruncate failed - %d", path, static_cast<long long>(size),
                               error);
            FuseRelease(path, &fi);
            return -error;
        }
    } else {
        fi.flags = O_WRONLY | O_CREAT;
        int result = FuseCreate(path, 0, &fi);
        if (result != 0) {
            VELMOR_DEBUG_PRINT(3, "truncate(%s,%lld) create failed - %d", path, static_cast<long long>(size), result);
            return result;
        }
    }
    int result = FuseFlush(path, &fi);
    if (result != 0) {
        VELMOR_DEBUG_PRINT(3, "truncate(%s,%lld) flush failed - %d", path, static_cast<long long>(size), -result);
    }
    FuseRelease(path, &fi);
    return result;
}

int FuseFtruncate(const char* path, off_t size, struct fuse_file_info* fi)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|FTRUNCATE|---|%s|%lld", TimeField(), path, static_cast<long long>(size));
    // The old content must be present before it is cut.
    _FuseMount* mount = CurrentMount();
    const int handle = static_cast<int>(fi->fh);
    int result = ExecuteRead(mount, handle);
    if (result != 0) {
        return result;
    }
    return ChangeStagingFile(mount, handle, [&] { return ftruncate(handle, size) == 0 ? 0 : -errno; });
}

int FuseCreate(const char* path, mode_t mode, struct fuse_file_info* fi)
{
    _FuseMount* mount = CurrentMount();
    if (CreatedNameTooLong(path)) {
        return -ENAMETOOLONG;
    }
    // The folder is looked up first: another computer may have moved or deleted it since the
    // kernel last asked (the kernel keeps entries long). A file made there could be stored
    // nowhere the user would look, so the create is refused as a local disk would; and the
    // look is what lets a write queued into a folder that moves on right after follow it. The
    // kernel looked the new name up in that folder just before, so this reads the same cached
    // listing.
    const char* slash = strrchr(path, '/');
    if (slash != nullptr && slash != path) {
        const std::string folder(path, static_cast<size_t>(slash - path));
        struct stat folderStat;
        const int found = GetEntryStat(mount, folder.c_str(), &folderStat, "CREATE-FOLDER");
        if (found != 0) {
            return found;
        }
        if (!S_ISDIR(folderStat.st_mode)) {
            return -ENOTDIR;
        }
    }
    int handle = mount->CreateFuseFile(path, false, false);
    if (handle >= 0 && mode != 0) {
        _FuseFile* file = mount->LockFuseFileByHandle(handle);
        if (file != nullptr) {
            file->attributeFlags |= cv::fuse::kFuseAttrMode;
            file->mode = static_cast<uint32_t>(mode & 07777);
            file->lock.Unlock();
        }
    }
    VELMOR_DEBUG_PRINT(5, "%03d|---|CREATE|---|%s|%o --> %d", TimeField(), path, mode, handle);
    if (handle < 0) {
        return handle;
    }
    fi->fh = static_cast<uint64_t>(handle);
    return 0;
}

const char* OpenFlagsText(int flags, char* text, size_t size)
{
    int access = flags & O_ACCMODE;
    snprintf(text, size, "|%s", access == O_RDONLY ? "O_RDONLY" : access == O_WRONLY ? "O_WRONLY" : "O_RDWR");
    const struct {
        int bits;
        const char* name;
    } names[] = {{O_CREAT, "O_CREAT"},         {O_EXCL, "O_EXCL"},         {O_TRUNC, "O_TRUNC"},
                 {O_APPEND, "O_APPEND"},       {O_DIRECTORY, "O_DIRECTORY"}, {O_DIRECT, "O_DIRECT"},
                 {O_NOATIME, "O_NOATIME"},     {O_NOFOLLOW, "O_NOFOLLOW"}, {O_SYNC, "O_SYNC"}};
    for (const auto& name : names) {
        if ((name.bits == O_SYNC ? (flags & O_SYNC) != 0 : (flags & name.bits) == name.bits)) {
            strncat(text, "|", size - strlen(text) - 1);
            strncat(text, name.name, size - strlen(text) - 1);
        }
    }
    return text;
}

int FuseOpen(const char* path, struct fuse_file_info* fi)
{
    char flagsText[160];
    VELMOR_DEBUG_PRINT(5, "%03d|---|OPEN|---|%s%s", TimeField(), path,
                       OpenFlagsText(fi->flags, flagsText, sizeof(flagsText)));
    _FuseMount* mount = CurrentMount();
    struct stat st;
    int result = GetEntryStat(mount, path, &st, "OPEN-GETATTR");
    if (result != 0) {
        return result;
    }
    const bool readOnly = (fi->flags & O_ACCMODE) == O_RDONLY;
    int handle = mount->CreateFuseFile(path, readOnly, true);
    if (handle < 0) {
        return -EBADF;
    }
    result = readOnly ? StartFetch(mount, handle, path, st.st_size) : ExecuteRead(mount, handle);
    if (result != 0) {
        mount->RemoveFuseFile(handle);
        return result;
    }
    SetTimes(handle, st.st_atime, st.st_mtime, path, "open");
    // The entry's mode and owner go to the open file's record; the staging file, which holds
    // the plain content, keeps its own private mode and the service's owner.
    _FuseFile* file = mount->LockFuseFileByHandle(handle);
    if (file != nullptr) {
        file->mode = static_cast<uint32_t>((st.st_mode & 07177) | 0600);
        file->uid = static_cast<uint32_t>(st.st_uid);
        file->gid = static_cast<uint32_t>(st.st_gid);
        file->lock.Unlock();
    }
    fi->fh = static_cast<uint64_t>(handle);
    return 0;
}

int FuseRead(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|READ|---|%s|%d|%lld", TimeField(), path, static_cast<int>(size),
                       static_cast<long long>(offset));
    _FuseMount* mount = CurrentMount();
    const int handle = static_cast<int>(fi->fh);
    std::shared_ptr<ContentFetch> fetch = mount->GetFuseFileFetch(handle);
    if (fetch != nullptr) {
        const int served = ReadFromFetch(mount, handle, fetch, buf, size, offset);
        if (served != kFetchDropped) {
            return served;
        }
    }
    int readHandle = -1;
    int result = ExecuteRead(mount, handle, &readHandle);
    if (result != 0) {
        return result;
    }
    ssize_t got = pread(readHandle, buf, size, offset);
    return got >= 0 ? static_cast<int>(got) : -errno;
}

int FuseWrite(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|WRITE|---|%s|%d|%lld", TimeField(), path, static_cast<int>(size),
                       static_cast<long long>(offset));
    _FuseMount* mount = CurrentMount();
    int handle = static_cast<int>(fi->fh);
    int result = ExecuteRead(mount, handle);
    if (result != 0) {
        return result;
    }
    return ChangeStagingFile(mount, handle, [&] {
        ssize_t written = pwrite(handle, buf, size, offset);
        return written >= 0 ? static_cast<int>(written) : -errno;
    });
}

// Every write is staged in the cache folder before it goes anywhere, so the space a writer can
// count on is what the cache's file system has free (the store tells no quota).
int FuseStatfs(const char* path, struct statvfs* st)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|STATFS|---|%s", TimeField(), path);
    if (statvfs(CurrentMount()->stagingFolder.GetString(), st) != 0) {
        return -errno;
    }
    st->f_namemax = kMaxCreatedNameLength;
    return 0;
}

// Hands the staging file itself to the disk when the disk can take it over, under the file's
// lock so that no write slips in between; from then on changes of the open file go to a copy.
bool HandOverStagingFile(_FuseMount* mount, int handle, const CStr& path)
{
    _FuseFile* file = mount->LockFuseFileByHandle(handle);
    if (file == nullptr) {
        return false;
    }
    bool handedOver = false;
    try {
        handedOver = mount->disk->WriteLocalFile(path.GetString(), handle, nullptr);
    } catch (...) {
        file->lock.Unlock();
        throw;
    }
    if (handedOver) {
        file->contentShared = true;
    }
    file->lock.Unlock();
    return handedOver;
}

// Uploads the whole staging file, then pushes the attributes changed on it.
int UploadFuseFile(_FuseMount* mount, int handle, const CStr& path, int flags)
{
    int result = WithRetries(
        mount, AbortEndsAtOnce,
        [&] {
            if (HandOverStagingFile(mount, handle, path)) {
                return;
            }
            struct stat st;
            if (fstat(handle, &st) != 0) {
                CV_THROW_FORMAT(xFileReadFailed, "File read failed: %d", errno);
            }
            LocalSource source{handle, 0};
            mount->disk->WriteFile(path.GetString(), st.st_size, ReadFromLocalFile, &source, false, false, nullptr,
                                   nullptr, nullptr, 0, nullptr);
        },
        GoOn,
        [&] {
            CStr text;
            text.Format("flush(%s) failed to WriteFile", path.GetString());
            return text;
        });
    if (result != 0) {
        return result;
    }
    mount->ClearFuseFileFlushPending(handle);
    if (flags != 0) {
        result = FlushFuseFileAttributes(mount, handle, path.GetString(), flags);
        mount->ClearFuseFileAttributesOfHandle(handle);
    }
    return result;
}

int FuseFlush(const char* path, struct fuse_file_info* fi)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|FLUSH|---|%s", TimeField(), path != nullptr ? path : "[path is null]");
    if (path == nullptr) {
        return 0;
    }
    _FuseMount* mount = CurrentMount();
    int handle = static_cast<int>(fi->fh);
    bool readOnly = false;
    bool pending = false;
    bool shared = false;
    int flags = 0;
    CStr remotePath;
    if (!mount->GetFuseFileState(handle, &readOnly, &remotePath, &pending, &flags, nullptr, &shared)) {
        return -EBADF;
    }
    // A staging file still shared with the disk is exactly the content an earlier flush or
    // fsync queued (any change since went to a copy): the close after an fsync would otherwise
    // queue and upload the same bytes a second time.
    if (readOnly || pending || shared) {
        if (flags != 0) {
            int result = FlushFuseFileAttributes(mount, handle, remotePath.GetString(), flags);
            mount->ClearFuseFileAttributesOfHandle(handle);
            return result;
        }
        return 0;
    }
    return UploadFuseFile(mount, handle, remotePath, flags);
}

int FuseRelease(const char* path, struct fuse_file_info* fi)
{
    char flagsText[160];
    VELMOR_DEBUG_PRINT(5, "%03d|---|RELEASE|---|%s%s (%d)", TimeField(), path != nullptr ? path : "",
                       OpenFlagsText(fi->flags, flagsText, sizeof(flagsText)), static_cast<int>(fi->fh));
    _FuseMount* mount = CurrentMount();
    int handle = static_cast<int>(fi->fh);
    _FuseFile* file = mount->LockFuseFileByHandle(handle);
    if (file == nullptr) {
        return 0;
    }
    if (file->flushPending) {
        CStr remotePath(file->pathKey.path.GetString());
        FuseFlush(remotePath.GetString(), fi);
    } else if (file->attributeFlags != 0) {
        // A close returns before the kernel sends the release, and a mapping holds the release
        // back further: a chmod, chown or time change meanwhile found the file still open and
        // was kept on it, after the last flush had pushed it.
        CStr remotePath(file->pathKey.path.GetString());
        FlushFuseFileAttributes(mount, handle, remotePath.GetString(), file->attributeFlags);
        file->attributeFlags = 0;
    }
    file->lock.Unlock();
    mount->RemoveFuseFile(handle);
    return 0;
}

// The staging file has no name and dies with the process: what an application fsyncs is kept
// only once it has been handed to the disk, which (through the write-back queue) files it in
// the cache folder, on disk, and records it in the cache database before the hand-over
// returns. So fsync hands the file to the disk as flush does.
int FuseFsync(const char* path, int, struct fuse_file_info* fi)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|FSYNC|---|%s", TimeField(), path);
    if (fsync(static_cast<int>(fi->fh)) != 0) {
        return -errno;
    }
    return FuseFlush(path, fi);
}

CStr ListingFailure(const char* path, const CVException* last)
{
    CStr text;
    if (last != nullptr && last->code == xHTTPBadResult) {
        text.Format("Corvane could not get a directory listing for %s. The online storage provider is unavailable.",
                    path);
    } else {
        text.Format("opendir(%s) failed to get a directory listing.", path);
    }
    return text;
}

int FuseOpendir(const char* path, struct fuse_file_info* fi)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|OPENDIR|---|%s|", TimeField(), path);
    _FuseMount* mount = CurrentMount();
    fi->fh = 0;
    bool exists = false;
    std::unique_ptr<CVException> last;
    HTTPSingleAttempt interactive;
    int result = WithRetries(
        mount, AbortEndsAtOnce, [&] { exists = path[0] == '/' && path[1] == '\0' ? true : mount->disk->PathExists(path); },
        [&](const CVException& exception) {
            last.reset(exception.Copy());
            return 1;
        },
        [&] { return ListingFailure(path, last.get()); });
    if (result != 0) {
        return result;
    }
    return exists ? 0 : -ENOENT;
}

int FuseReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info*)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|READDIR|---|%s|", TimeField(), path);
    _FuseMount* mount = CurrentMount();
    filler(buf, ".", nullptr, 0);
    filler(buf, "..", nullptr, 0);
    DirectoryList* listing = nullptr;
    bool exists = false;
    std::unique_ptr<CVException> last;
    HTTPSingleAttempt interactive;
    int result = WithRetries(
        mount, AbortEndsAtOnce, [&] { listing = mount->disk->GetDirectoryListing(DiskPath(path), &exists); },
        [&](const CVException& exception) {
            last.reset(exception.Copy());
            return 1;
        },
        [&] { return ListingFailure(path, last.get()); });
    if (result != 0) {
        return result;
    }
    if (!exists) {
        DeleteDirectoryList(listing);
        return -ENOENT;
    }
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        const char* name = entry->GetFileNameFromPath();
        if (strcmp(name, "~VersionArchive") == 0) {
            continue;
        }
        VELMOR_DEBUG_PRINT(5, "%03d|---|READDIR:ITER|---|%s|", TimeField(), entry->GetPath());
        struct stat st;
        FillStat(*entry, &st);
        if (filler(buf, name, &st, 0) != 0) {
            result = -ENOMEM;
            break;
        }
    }
    DeleteDirectoryList(listing);
    return result;
}

int FuseReleasedir(const char* path, struct fuse_file_info*)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|RELEASEDIR|---|%s|", TimeField(), path);
    return 0;
}

void* FuseInit(struct fuse_conn_info* connection)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|INIT|---", TimeField());
    // Writes arrive in pieces of up to 128 KiB instead of one page each.
    if (connection != nullptr && (connection->capable & FUSE_CAP_BIG_WRITES) != 0) {
        connection->want |= FUSE_CAP_BIG_WRITES;
    }
    _FuseMount* mount = static_cast<_FuseMount*>(fuse_get_context()->private_data);
    mount->fuseHandle = fuse_get_context()->fuse;
    mount->initialised.store(true);
    return mount;
}

void FuseDestroy(void*)
{
    VELMOR_DEBUG_PRINT(5, "%03d|---|DESTROY|---", TimeField());
}

// Every request passes here first: once the mount's connection is being cut (Unmount), the
// disk's owner is about to take the disk down, so a request that arrives then fails at once
// instead of reaching it. Requests already past this point keep the disk alive through the
// mount (VelmorFuse.h).
template <class Operation, Operation operation> struct Gated;
template <class... Arguments, int (*operation)(Arguments...)> struct Gated<int (*)(Arguments...), operation> {
    static int Call(Arguments... arguments)
    {
        if (CurrentMount()->closed.load()) {
            return -EIO;
        }
        return operation(arguments...);
    }
};
#define GATED(operation) &Gated<decltype(&operation), &operation>::Call

}  // namespace

void cv::fuse::FillFuseOperations(struct fuse_operations& operations)
{
    operations.getattr = GATED(FuseGetattr);
    operations.readlink = GATED(FuseReadlink);
    operations.mknod = GATED(FuseMknod);
    operations.mkdir = GATED(FuseMkdir);
    operations.unlink = GATED(FuseUnlink);
    operations.rmdir = GATED(FuseRmdir);
    operations.symlink = GATED(FuseSymlink);
    operations.rename = GATED(FuseRename);
    operations.chmod = GATED(FuseChmod);
    operations.chown = GATED(FuseChown);
    operations.truncate = GATED(FuseTruncate);
    operations.open = GATED(FuseOpen);
    operations.read = GATED(FuseRead);
    operations.write = GATED(FuseWrite);
    operations.statfs = GATED(FuseStatfs);
    operations.flush = GATED(FuseFlush);
    operations.release = GATED(FuseRelease);
    operations.fsync = GATED(FuseFsync);
    operations.opendir = GATED(FuseOpendir);
    operations.readdir = GATED(FuseReaddir);
    operations.releasedir = FuseReleasedir;
    operations.init = FuseInit;
    operations.destroy = FuseDestroy;
    operations.create = GATED(FuseCreate);
    operations.ftruncate = GATED(FuseFtruncate);
    operations.fgetattr = GATED(FuseFgetattr);
    operations.utimens = GATED(FuseUtimens);
}
