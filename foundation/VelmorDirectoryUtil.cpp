// Directory utilities and file probes over the port layer and the directory enumerator.
#include "VelmorDirectoryUtil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "CVException.h"
#include "VFileFinder.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Deleting a tree
//
// Every step works relative to an open directory, and every directory is opened without
// following a link: a sub-directory that is swapped for a link while the tree is deleted is
// then simply not entered, and nothing outside the tree is ever removed.

void DeleteContents(int directoryFd)
{
    DIR* stream = fdopendir(directoryFd);
    if (stream == nullptr) {
        close(directoryFd);
        return;
    }
    while (struct dirent* entry = readdir(stream)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
            continue;
        }
        struct stat info;
        if (fstatat(directoryFd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            int child = openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                DeleteContents(child);
                unlinkat(directoryFd, name, AT_REMOVEDIR);
            }
        } else if (S_ISREG(info.st_mode)) {
            unlinkat(directoryFd, name, 0);
        }
        // Links and special files stay; their directory then stays as well.
    }
    closedir(stream);
}

// ---------------------------------------------------------------------------------------------
// Probe files

// A probe file is new (it did not exist before), written, and never reached through a link.
const int kProbeFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

std::atomic<unsigned> g_ProbeCounter{0};

// The writeability probe's name: a fixed stem, then the process and a counter, so that two
// probes never share a name and a name planted by someone else is passed over.
CStr WriteProbeName()
{
    CStr name;
    name.AppendFormat(".$$$is-writeable-test$$$.%d-%u.tmp", static_cast<int>(getpid()), g_ProbeCounter++);
    return name;
}

void WriteByte(int fd, char byte)
{
    // The byte only makes the file real on volumes that create lazily; its failure is the
    // failure of nothing the probe relies on.
    if (write(fd, &byte, 1) != 1) {
    }
}

// ---------------------------------------------------------------------------------------------
// Online probe

void RealSleep(int milliseconds)
{
    struct timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

std::atomic<ProbeSleepFunction> g_ProbeSleep{nullptr};

// True when a new file can be made (and is removed again) in the folder held by `folder`.
bool CanMakeProbeFileIn(int folder)
{
    const int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        CStr name = WriteProbeName();
        int fd = openat(folder, name, kProbeFileFlags, 0600);
        if (fd >= 0) {
            close(fd);
            unlinkat(folder, name, 0);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

// True when the folder held by `folder` lists an entry that is not a special file. A regular
// file among them is opened and closed unread, which makes a network volume fetch real data;
// it is opened as OpenEntryAt opens it, so a link, pipe or device put there is never opened.
bool ListsAnEntry(int folder)
{
    OwnedFd readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = readable.Get() >= 0 ? fdopendir(readable.Get()) : nullptr;
    if (listing == nullptr) {
        return false;
    }
    readable.Release();
    bool found = false;
    while (struct dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        struct stat info;
        if (fstatat(dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISREG(info.st_mode)) {
            OwnedFd file(OpenEntryAt(dirfd(listing), entry->d_name, O_RDONLY, nullptr, nullptr));
        } else if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
            continue;
        }
        found = true;
        break;
    }
    closedir(listing);
    return found;
}

bool ProbeOnline(const char* path, bool tryAncestors)
{
    if (path == nullptr) {
        CV_THROW(xAssertFailed, "0 != backupDir");
    }
    // The folder (a backup source, a share) is looked up once, as a chosen folder, and listed
    // and written through that descriptor: one that another user swaps for a link to a folder
    // of someone else's is not probed at all.
    OwnedFd folder(OpenChosenFolder(path[0] != '\0' ? path : "/"));
    if (folder.Get() >= 0 && (ListsAnEntry(folder.Get()) || CanMakeProbeFileIn(folder.Get()))) {
        return true;
    }
    if (!tryAncestors) {
        return false;
    }
    CStr parent = GetParentDirectory2(CStr(path), '/');
    if (parent.GetLength() >= 3 && parent.Find('/', 2) >= 0) {
        return ProbeOnline(parent, true);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Mount folder and the case-sensitivity cache

const char kMountFolder[] = "/mnt/";
std::mutex g_MountFolderLock;
std::string g_MountFolder = kMountFolder;

std::string MountFolder()
{
    std::lock_guard<std::mutex> lock(g_MountFolderLock);
    return g_MountFolder;
}

// One lock covers the look-up, the probe and the insertion, so a folder is probed only once
// even when several threads ask about it at the same time.
std::mutex g_CaseCacheLock;
std::map<std::string, bool> g_CaseCache;

// Creates two files whose names differ only in letter case in the folder held by `folder` and
// sees whether they are two. Everything is done in that folder through its descriptor, so a
// folder above it swapped for a link meanwhile leads no probe file elsewhere. Both files are
// created exclusively: where the volume ignores case, the second creation finds the first file,
// which is recognised by its identity, not only by its name.
bool ProbeCaseSensitivity(int folder)
{
    const int kMaxNames = 1000;
    struct stat seen;
    for (int n = 0; n < kMaxNames; ++n) {
        CStr lower;
        CStr upper;
        lower.Format(".%d.aBa.$$$cs-test$$$", n);
        upper.Format(".%d.AbA.$$$cs-test$$$", n);
        if (fstatat(folder, lower, &seen, AT_SYMLINK_NOFOLLOW) == 0 ||
            fstatat(folder, upper, &seen, AT_SYMLINK_NOFOLLOW) == 0) {
            continue;
        }
        int first = openat(folder, lower, kProbeFileFlags, 0600);
        if (first < 0) {
            if (errno == EEXIST) {
                continue;
            }
            return false;
        }
        WriteByte(first, 'A');
        int second = openat(folder, upper, kProbeFileFlags, 0600);
        int secondError = errno;
        bool sensitive = false;
        bool retry = false;
        if (second >= 0) {
            WriteByte(second, 'B');
            close(second);
            unlinkat(folder, upper, 0);
            sensitive = true;
        } else if (secondError == EEXIST) {
            struct stat mine;
            struct stat found;
            bool same = fstat(first, &mine) == 0 && fstatat(folder, upper, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
                        mine.st_dev == found.st_dev && mine.st_ino == found.st_ino;
            // Something else appeared under the second name in the meantime: try other names.
            retry = !same;
        }
        close(first);
        unlinkat(folder, lower, 0);
        if (!retry) {
            return sensitive;
        }
    }
    return false;
}

}  // namespace

int DeleteDirectory(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    DeleteContents(fd);
    return rmdir(path);
}

bool ForceCreateDirectory(const char* path, uint32_t uid, uint32_t gid)
{
    CStr directory(path);
    if (!directory.EndsWith('/')) {
        directory += '/';
    }
    // The folders made this way are the user's (sync folders and the folders inside them, a
    // chosen cache folder): a file standing in the way is the user's too and is kept; the call
    // fails instead.
    ForceDirectoryOptions keepFiles;
    keepFiles.removeFileInTheWay = false;
    return ForceDirectoryForFile(directory, nullptr, nullptr, uid, gid, keepFiles);
}

void OwnedFd::Reset(int fd)
{
    if (m_Fd >= 0 && m_Fd != fd) {
        close(m_Fd);
    }
    m_Fd = fd;
}

namespace {

// A folder made for a user's files (made 0700, so nothing reaches it meanwhile) gets the
// user's folder mode and the owner asked for, else the owner of the folder it was made in.
// Done through a descriptor of the folder itself, so a name swapped meanwhile changes
// nothing else. A folder left as it was is still usable: only a debug line.
void GiveCreatedFolderToUser(int parent, const char* name, uint32_t uid, uint32_t gid)
{
    const int made = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat above;
    if (made < 0 || fstat(parent, &above) != 0) {
        if (made >= 0) {
            close(made);
        }
        return;
    }
    const uid_t owner = uid != kKeepOwner && gid != kKeepOwner ? static_cast<uid_t>(uid) : above.st_uid;
    const gid_t group = uid != kKeepOwner && gid != kKeepOwner ? static_cast<gid_t>(gid) : above.st_gid;
    struct stat info;
    if (fstat(made, &info) == 0 && (info.st_uid != owner || info.st_gid != group) &&
        fchown(made, owner, group) != 0) {
        VELMOR_DEBUG_PRINT(4, "Unable to give the folder %s to uid=%d gid=%d (%d)", name, static_cast<int>(owner),
                           static_cast<int>(group), errno);
    }
    if (fchmod(made, UserFolderMode()) != 0) {
        VELMOR_DEBUG_PRINT(4, "Unable to set the mode of the folder %s (%d)", name, errno);
    }
    close(made);
}

}  // namespace

namespace {

// OpenChosenFolder's walk of `path` from the folder `start` (a descriptor that stays the
// caller's); `hops` counts the links followed so far.
int WalkChosenPath(int start, const char* path, int& hops)
{
    int folder = fcntl(start, F_DUPFD_CLOEXEC, 0);
    const char* cursor = path;
    while (folder >= 0) {
        while (*cursor == '/') {
            ++cursor;
        }
        if (*cursor == '\0') {
            return folder;
        }
        const char* end = strchr(cursor, '/');
        const std::string name(cursor, end != nullptr ? static_cast<size_t>(end - cursor) : strlen(cursor));
        cursor += name.size();
        if (name == ".") {
            continue;
        }
        OwnedFd here(folder);
        OwnedFd next(openat(here.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat info;
        if (next.Get() < 0 || fstat(next.Get(), &info) != 0) {
            return -1;
        }
        if (S_ISDIR(info.st_mode)) {
            folder = next.Release();
            continue;
        }
        if (!S_ISLNK(info.st_mode)) {
            errno = ENOTDIR;
            return -1;
        }
        // The link's text and owner read from the link itself, looked up once above.
        if (++hops > 40) {
            errno = ELOOP;
            return -1;
        }
        char text[4096];
        const ssize_t length = readlinkat(next.Get(), "", text, sizeof text - 1);
        if (length <= 0) {
            errno = length == 0 ? ENOENT : errno;
            return -1;
        }
        text[length] = '\0';
        OwnedFd top(text[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
        OwnedFd reached(WalkChosenPath(text[0] == '/' ? top.Get() : here.Get(), text, hops));
        struct stat target;
        if (reached.Get() < 0 || fstat(reached.Get(), &target) != 0) {
            return -1;
        }
        // Another user's link may lead only to a folder of that user's own: through it the
        // service would otherwise act, as root, in a folder that user could not touch.
        if (info.st_uid != 0 && info.st_uid != target.st_uid) {
            VELMOR_DEBUG_PRINT(3, "The link %s (of user %d) leads to a folder of another user; it is not followed",
                               name.c_str(), static_cast<int>(info.st_uid));
            errno = EACCES;
            return -1;
        }
        folder = reached.Release();
    }
    return -1;
}

}  // namespace

int OpenChosenFolder(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    OwnedFd start(open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (start.Get() < 0) {
        return -1;
    }
    int hops = 0;
    return WalkChosenPath(start.Get(), path, hops);
}

int OpenFolderBelow(const char* root, const char* relative, bool create, uint32_t uid, uint32_t gid)
{
    if (root == nullptr || root[0] == '\0' || relative == nullptr) {
        errno = EINVAL;
        return -1;
    }
    OwnedFd held(OpenChosenFolder(root));
    if (held.Get() < 0) {
        return -1;
    }
    return OpenFolderBelowAt(held.Get(), relative, create, uid, gid);
}

int OpenFolderBelowAt(int root, const char* relative, bool create, uint32_t uid, uint32_t gid)
{
    if (root < 0 || relative == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A descriptor of its own, so that the walk can close each folder it leaves.
    int folder = fcntl(root, F_DUPFD_CLOEXEC, 0);
    const char* cursor = relative;
    while (folder >= 0) {
        while (*cursor == '/') {
            ++cursor;
        }
        if (*cursor == '\0') {
            return folder;
        }
        const char* end = strchr(cursor, '/');
        const std::string name(cursor, end != nullptr ? static_cast<size_t>(end - cursor) : strlen(cursor));
        cursor += name.size();
        if (name == "." || name == "..") {
            close(folder);
            errno = EINVAL;
            return -1;
        }
        int next = openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(folder, name.c_str(), 0700) == 0) {
                GiveCreatedFolderToUser(folder, name.c_str(), uid, gid);
            } else if (errno != EEXIST) {
                const int error = errno;
                close(folder);
                errno = error;
                return -1;
            }
            next = openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            int error = errno;
            struct stat info;
            // O_NOFOLLOW with O_PATH|O_DIRECTORY reports a link as "not a folder": say what it is.
            if (error == ENOTDIR && fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(info.st_mode)) {
                error = ELOOP;
            }
            close(folder);
            errno = error;
            return -1;
        }
        close(folder);
        folder = next;
    }
    return -1;
}

int OpenOrMakeChosenFolder(const char* path, uint32_t uid, uint32_t gid)
{
    if (path == nullptr || path[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    std::string existing(path);
    while (existing.size() > 1 && existing.back() == '/') {
        existing.pop_back();
    }
    // The nearest folder of the path that is there, and below it the part that is missing.
    std::string missing;
    for (;;) {
        OwnedFd held(OpenChosenFolder(existing.c_str()));
        if (held.Get() >= 0) {
            return missing.empty() ? held.Release()
                                   : OpenFolderBelowAt(held.Get(), missing.c_str(), true, uid, gid);
        }
        if (errno != ENOENT || existing == "/" || existing == ".") {
            return -1;
        }
        // A relative path's nearest folder may be the working folder itself.
        const size_t slash = existing.rfind('/');
        const std::string name = slash == std::string::npos ? existing : existing.substr(slash + 1);
        missing = missing.empty() ? name : name + "/" + missing;
        existing = slash == std::string::npos ? std::string(".") : existing.substr(0, slash == 0 ? 1 : slash);
        while (existing.size() > 1 && existing.back() == '/') {
            existing.pop_back();
        }
    }
}

EntryIdentity IdentityOf(uint64_t device, uint64_t inode, uint64_t mode)
{
    EntryIdentity identity;
    identity.device = device;
    identity.inode = inode;
    identity.type = static_cast<uint32_t>(mode & S_IFMT);
    return identity;
}

int OpenEntryAt(int folder, const char* name, int flags, const EntryIdentity* scanned, struct stat* found)
{
    if (folder < 0 || name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
        strcmp(name, "..") == 0) {
        errno = EINVAL;
        return -1;
    }
    OwnedFd handle(openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (handle.Get() < 0 || fstat(handle.Get(), &info) != 0) {
        return -1;
    }
    if (scanned != nullptr && scanned->inode != 0 &&
        (static_cast<uint64_t>(info.st_dev) != scanned->device ||
         static_cast<uint64_t>(info.st_ino) != scanned->inode ||
         static_cast<uint32_t>(info.st_mode & S_IFMT) != scanned->type)) {
        errno = ESTALE;
        return -1;
    }
    if (flags == O_PATH) {
        if (found != nullptr) {
            *found = info;
        }
        return handle.Release();
    }
    if (S_ISLNK(info.st_mode)) {
        errno = ELOOP;
        return -1;
    }
    if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
        errno = ENXIO;
        return -1;
    }
    const int fd = openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
        close(fd);
        errno = ESTALE;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (found != nullptr) {
        *found = opened;
    }
    return fd;
}

int OpenEntryBelow(const char* root, const char* relative, int flags, const EntryIdentity* scanned, struct stat* found)
{
    if (root == nullptr || root[0] == '\0' || relative == nullptr) {
        errno = EINVAL;
        return -1;
    }
    OwnedFd held(OpenChosenFolder(root));
    if (held.Get() < 0) {
        return -1;
    }
    return OpenEntryBelowAt(held.Get(), relative, flags, scanned, found);
}

int OpenEntryBelowAt(int root, const char* relative, int flags, const EntryIdentity* scanned, struct stat* found)
{
    if (relative == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string folderPart(relative);
    while (!folderPart.empty() && folderPart.back() == '/') {
        folderPart.pop_back();
    }
    const size_t slash = folderPart.rfind('/');
    const std::string name = slash == std::string::npos ? folderPart : folderPart.substr(slash + 1);
    folderPart.resize(slash == std::string::npos ? 0 : slash);
    OwnedFd folder(OpenFolderBelowAt(root, folderPart.c_str(), false, kKeepOwner, kKeepOwner));
    if (folder.Get() < 0) {
        return -1;
    }
    return OpenEntryAt(folder.Get(), name.c_str(), flags, scanned, found);
}

size_t ChosenRootLength(const char* path, const std::vector<std::string>& roots)
{
    size_t best = 0;
    for (std::string root : roots) {
        while (root.size() > 1 && root.back() == '/') {
            root.pop_back();
        }
        const size_t length = root.size();
        if (length == 0 || path == nullptr || strncmp(path, root.c_str(), length) != 0 ||
            (path[length] != '\0' && path[length] != '/' && root != "/")) {
            continue;
        }
        if (best == 0 || length < best) {
            best = length;
        }
    }
    return best;
}

bool HasSubFolders(const char* path)
{
    VFileFinder finder;
    for (VFoundFile* entry = finder.FindFirst(path, "*", true, false, false); entry != nullptr;
         entry = finder.FindNext()) {
        if (entry->IsDirectory()) {
            return true;
        }
    }
    return false;
}

bool IsDirectoryEmpty(const char* path)
{
    VFileFinder finder;
    return finder.FindFirst(path, "*", true, true, false) == nullptr;
}

bool IsDirectoryWriteableUTF8(const char* path)
{
    // The folder is looked up once, as a chosen folder, and the probe made and removed in it
    // through that descriptor.
    OwnedFd folder(path != nullptr && path[0] != '\0' ? OpenChosenFolder(path) : -1);
    return folder.Get() >= 0 && CanMakeProbeFileIn(folder.Get());
}

bool IsDirectoryOnline(const char* path, bool tryAncestors)
{
    if (ProbeOnline(path, tryAncestors)) {
        return true;
    }
    ProbeSleepFunction sleep = g_ProbeSleep.load();
    (sleep != nullptr ? sleep : RealSleep)(250);
    return ProbeOnline(path, tryAncestors);
}

bool EnumerateMountedVolumes(VelmorStringArray& list)
{
    list.Clear(false);
    return true;
}

bool IsParentVolumeMounted(CStr path)
{
    const std::string mountFolder = MountFolder();
    if (path.StartsWith(mountFolder.c_str())) {
        int end = path.Find('/', static_cast<unsigned>(mountFolder.size()));
        if (end >= 0) {
            path.TruncateAt(static_cast<unsigned>(end));
        }
        return DirectoryExistsUTF8(path) && !IsDirectoryEmpty(path);
    }
    if (path.EndsWith('/')) {
        path.RemoveRight(1);
    }
    while (path.NotEmpty()) {
        if (DirectoryExistsUTF8(path)) {
            return true;
        }
        path = GetParentDirectory2(path, '/');
    }
    return false;
}

bool IsDirectoryCaseSensitive(const char* path)
{
    return IsDirectoryCaseSensitiveAt(-1, path);
}

bool IsDirectoryCaseSensitiveAt(int folder, const char* path)
{
    std::string key = path != nullptr ? path : "";
    std::lock_guard<std::mutex> lock(g_CaseCacheLock);
    auto cached = g_CaseCache.find(key);
    if (cached != g_CaseCache.end()) {
        return cached->second;
    }
    // A folder known only by its name is looked up once, as a chosen folder, and probed
    // through that descriptor.
    OwnedFd named(folder < 0 && !key.empty() ? OpenChosenFolder(key.c_str()) : -1);
    const int probed = folder >= 0 ? folder : named.Get();
    bool sensitive = probed >= 0 && ProbeCaseSensitivity(probed);
    g_CaseCache[key] = sensitive;
    return sensitive;
}

bool FileExistsInApplicationDirectoryUTF8(const char* name)
{
    char directory[kDataFolderBufferSize];
    GetApplicationDirectoryUTF8(directory);
    size_t length = strlen(directory) + (name != nullptr ? strlen(name) : 0);
    if (length > 1023) {
        return false;
    }
    CStr path(directory);
    path += name;
    return FileExistsUTF8(path);
}

bool FileInUse(const char* path)
{
    if (!FileExistsUTF8(path)) {
        return false;
    }
    // Opened for appending, which changes nothing; without waiting, so that a pipe without a
    // reader counts as in use instead of blocking the caller.
    int fd = open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return true;
    }
    close(fd);
    return false;
}

int64_t GetFileSizeUTF8(const char* path)
{
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0) {
        return -1;
    }
    return static_cast<int64_t>(info.st_size);
}

int64_t GetFileSizeFromHandle(FILE* file)
{
    CV_ASSERT(file != nullptr);
    // A seek to the end reads the file's last block into the stream's buffer only to drop it
    // again: for the small files of a backup, a second read of each. A regular file's size is
    // its status, once the stream's unwritten bytes are in it (the seek wrote them too); the
    // stream still goes back to the start, as it does after the seeks.
    struct stat info;
    if (fflush(file) == 0 && fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode)) {
        fseeko(file, 0, SEEK_SET);
        return static_cast<int64_t>(info.st_size);
    }
    fseeko(file, 0, SEEK_END);
    int64_t size = static_cast<int64_t>(ftello(file));
    fseeko(file, 0, SEEK_SET);
    return size;
}

bool SetFileTimeUTF8(const char* path, int64_t time)
{
    return SetFileTimeUTF8(path, time, 0);
}

ProbeSleepFunction SetProbeSleepForTesting(ProbeSleepFunction sleep)
{
    return g_ProbeSleep.exchange(sleep);
}

void SetMountFolderForTesting(const char* folder)
{
    std::lock_guard<std::mutex> lock(g_MountFolderLock);
    g_MountFolder = folder != nullptr ? folder : kMountFolder;
}

void ResetCaseSensitivityCacheForTesting()
{
    std::lock_guard<std::mutex> lock(g_CaseCacheLock);
    g_CaseCache.clear();
}
