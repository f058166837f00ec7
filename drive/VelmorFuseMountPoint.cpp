// The drive folder held by descriptor and the mount recorded on it (see VelmorFuseMountPoint.h).
#include "VelmorFuseMountPoint.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "CVException.h"
#include "VelmorDebug.h"

namespace {

// A mount is cleared from the drive folder, and the folder looked at again, this many times at
// most (each time one mount of a stack goes).
const int kHoldAttempts = 6;
// How many times the mount just made is looked for.
const int kRecordLooks = 4;

// The mount table writes a blank, tab, newline and backslash in a name as "\ooo".
std::string Unescape(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && text[i + 2] >= '0' &&
            text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            plain += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

std::string LastName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the kernel says a descriptor is now ("" when it cannot).
std::string PathOf(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char text[4096];
    const ssize_t length = readlink(link, text, sizeof text - 1);
    return length > 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
}

bool IsDriveMount(const cv::fuse::MountTableEntry& entry)
{
    return entry.source == "corvane" && entry.type.compare(0, 4, "fuse") == 0;
}

bool IsFuseMount(const cv::fuse::MountTableEntry& entry)
{
    return entry.type == "fuse" || entry.type.compare(0, 5, "fuse.") == 0;
}

// The mount whose root the descriptor is, or false (the descriptor lies inside a mount, not at
// its root).
bool MountRootedAt(int fd, cv::fuse::MountTableEntry* entry)
{
    const int id = cv::fuse::MountIdOf(fd);
    if (id < 0 || !cv::fuse::FindMountEntry(id, entry)) {
        return false;
    }
    // The kernel names a mount's root by the mount point's path, anything below it by more.
    return PathOf(fd) == entry->mountPoint;
}

// Unmounts the mount `id` where the name `name` in the folder held by `above` leads to it (the
// top of what is mounted there), never following a link at the name. The name of a mount point
// cannot change while it is mounted on, and `above` is a descriptor, so a name swapped anywhere
// on the way since changes nothing. 0, or the errno (ESTALE: the name leads elsewhere).
int UnmountAtName(int above, const std::string& name, int id, int flags)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return EINVAL;
    }
    {
        OwnedFd top(openat(above, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
        if (top.Get() < 0) {
            return errno == ENOTDIR || errno == ELOOP ? ESTALE : errno;
        }
        if (cv::fuse::MountIdOf(top.Get()) != id) {
            return ESTALE;
        }
    }
    char path[4200];
    snprintf(path, sizeof path, "/proc/self/fd/%d/%s", above, name.c_str());
    return umount2(path, flags | UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
}

// Clears the mount `stale` whose root is `root` (released here) off the drive folder: unmounted
// where nothing uses it; a dead one (`detachBusy`) is otherwise detached, as nothing can use it.
// True when it went.
bool ClearMountAt(OwnedFd& root, const cv::fuse::MountTableEntry& stale, bool detachBusy)
{
    OwnedFd above(openat(root.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    root.Reset(-1);
    if (above.Get() < 0) {
        return false;
    }
    const std::string name = LastName(stale.mountPoint);
    VELMOR_DEBUG_PRINT(3, "Clearing the mount %d (%s) left at %s", stale.id, stale.type.c_str(),
                       stale.mountPoint.c_str());
    int error = UnmountAtName(above.Get(), name, stale.id, 0);
    if (error != 0 && error != ESTALE && detachBusy) {
        error = UnmountAtName(above.Get(), name, stale.id, MNT_DETACH);
    }
    if (error != 0) {
        VELMOR_DEBUG_PRINT(3, "The mount %d at %s cannot be cleared: %s", stale.id, stale.mountPoint.c_str(),
                           strerror(error));
    }
    return error == 0;
}

}  // namespace

bool cv::fuse::FindMountEntry(int id, MountTableEntry* entry)
{
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        MountTableEntry found;
        std::string device, root, point, field;
        if (!(fields >> found.id >> found.parentId >> device >> root >> point) || found.id != id) {
            continue;
        }
        // Options, then optional fields up to "-", then the type and the source.
        while (fields >> field && field != "-") {
        }
        fields >> found.type >> found.source;
        if (sscanf(device.c_str(), "%u:%u", &found.major, &found.minor) != 2) {
            return false;
        }
        found.mountPoint = Unescape(point);
        found.source = Unescape(found.source);
        *entry = found;
        return true;
    }
    return false;
}

int cv::fuse::MountIdOf(int fd)
{
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fdinfo/%d", fd);
    std::ifstream info(name);
    std::string field;
    while (info >> field) {
        if (field == "mnt_id:") {
            int id = -1;
            return info >> id ? id : -1;
        }
    }
    return -1;
}

void cv::fuse::HeldDriveFolder::Hold(const CStr& path)
{
    std::string wanted(path.GetString());
    while (wanted.size() > 1 && wanted.back() == '/') {
        wanted.pop_back();
    }
    const std::string name = LastName(wanted);
    const std::string above = wanted.size() > name.size() ? wanted.substr(0, wanted.size() - name.size()) : ".";
    for (int attempt = 0;; ++attempt) {
        const bool mayRetry = attempt + 1 < kHoldAttempts;
        OwnedFd folder(OpenChosenFolder(wanted.c_str()));
        int error = folder.Get() < 0 ? errno : 0;
        if (error == ENOENT && mayRetry) {
            // Only the drive folder itself is made, in the folder above as it is held.
            OwnedFd parent(OpenChosenFolder(above.c_str()));
            if (parent.Get() >= 0 && !name.empty() && name != "." && name != ".." &&
                (mkdirat(parent.Get(), name.c_str(), 0700) == 0 || errno == EEXIST)) {
                continue;
            }
            error = errno;
            CV_THROW_FORMAT(xDriveMapFailed, "Failed to create mount point (%s): %s (%d)", path.GetString(),
                            strerror(error), error);
        }
        if (error == ENOTCONN && mayRetry) {
            // A drive whose service was killed: its mount answers nothing, not even a look at its
            // root. Reached by its name in the held folder above, without following a link.
            OwnedFd parent(OpenChosenFolder(above.c_str()));
            OwnedFd root(parent.Get() >= 0
                             ? openat(parent.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)
                             : -1);
            MountTableEntry stale;
            if (root.Get() >= 0 && MountRootedAt(root.Get(), &stale) && IsFuseMount(stale) &&
                ClearMountAt(root, stale, true)) {
                continue;
            }
            CV_THROW_FORMAT(xDriveMapFailed, "Mount point in use - please unmount (%s)", path.GetString());
        }
        if (error == EACCES) {
            CV_THROW_FORMAT(xDriveMapFailed,
                            "The drive cannot be mounted at %s: a link on the way to it leads to a folder of another "
                            "user, and the service follows a user's link only to that user's own folders. Make the "
                            "drive folder a folder of its user's again",
                            path.GetString());
        }
        struct stat status;
        if (error == 0 && fstat(folder.Get(), &status) != 0) {
            error = errno;
        }
        if (error == ENOTDIR) {
            OwnedFd parent(OpenChosenFolder(above.c_str()));
            if (parent.Get() >= 0) {
                CV_THROW_FORMAT(xDriveMapFailed, "Mount point is not a directory (%s)", path.GetString());
            }
        }
        if (error != 0) {
            CV_THROW_FORMAT(xDriveMapFailed, "Unable to access mount point (%s): %s (%d)", path.GetString(),
                            strerror(error), error);
        }
        // A drive's mount still on the folder (this process's or a killed service's, answering
        // or not) goes first, as its service is gone or lets go of it here.
        MountTableEntry left;
        if (mayRetry && MountRootedAt(folder.Get(), &left) && IsDriveMount(left)) {
            if (ClearMountAt(folder, left, false)) {
                continue;
            }
            CV_THROW_FORMAT(xDriveMapFailed, "Mount point in use - please unmount (%s)", path.GetString());
        }
        m_FolderMountId = MountIdOf(folder.Get());
        m_Folder.Reset(folder.Release());
        return;
    }
}

void cv::fuse::HeldDriveFolder::CheckEmpty(const CStr& path) const
{
    struct stat status;
    if (fstat(m_Folder.Get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        CV_THROW_FORMAT(xDriveMapFailed, "Mount point is not a directory (%s)", path.GetString());
    }
    // FUSE refuses a folder that holds anything, in words that do not say which folder or what
    // to do. What is there was put in while the drive was not mounted (the drive would hide it).
    std::string first;
    const int listing = openat(m_Folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        const int error = errno;
        CV_THROW_FORMAT(xDriveMapFailed, "Unable to access mount point (%s): %s (%d)", path.GetString(),
                        strerror(error), error);
    }
    if (DIR* folder = fdopendir(listing)) {
        while (struct dirent* entry = readdir(folder)) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                first = entry->d_name;
                break;
            }
        }
        closedir(folder);
    } else {
        close(listing);
    }
    if (!first.empty()) {
        CV_THROW_FORMAT(xDriveMapFailed,
                        "The drive folder %s is not empty (it holds \"%s\", put there while the drive was not "
                        "mounted), and a drive is mounted only on an empty folder: move what it holds elsewhere, "
                        "then start the service again",
                        path.GetString(), first.c_str());
    }
}

std::string cv::fuse::HeldDriveFolder::DescriptorPath() const
{
    return "/proc/self/fd/" + std::to_string(m_Folder.Get());
}

bool cv::fuse::HeldDriveFolder::RecordMount()
{
    // What is mounted on the held folder is what its name in the folder above leads to; it must
    // sit right on the held folder's mount. A rename of the folder that was under way as the
    // mount was made may still move it once (none can start after), hence a few looks.
    for (int look = 0; look < kRecordLooks; ++look) {
        const std::string where = PathOf(m_Folder.Get());
        const std::string name = LastName(where);
        OwnedFd above(openat(m_Folder.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        OwnedFd top(above.Get() >= 0 && !name.empty()
                        ? openat(above.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)
                        : -1);
        MountTableEntry made;
        if (top.Get() >= 0 && FindMountEntry(MountIdOf(top.Get()), &made) && made.parentId == m_FolderMountId &&
            IsDriveMount(made) && made.mountPoint == where) {
            m_Mount = made;
            VELMOR_DEBUG_PRINT(4, "The drive is mount %d (device %u:%u) at %s", made.id, made.major, made.minor,
                               made.mountPoint.c_str());
            return true;
        }
    }
    VELMOR_DEBUG_PRINT(1, "The drive's mount on %s is not in the mount table as made", PathOf(m_Folder.Get()).c_str());
    return false;
}

int cv::fuse::HeldDriveFolder::Unmount(int flags)
{
    if (!Recorded()) {
        return ENOENT;
    }
    MountTableEntry now;
    if (!FindMountEntry(m_Mount.id, &now) || now.major != m_Mount.major || now.minor != m_Mount.minor ||
        now.parentId != m_Mount.parentId) {
        VELMOR_DEBUG_PRINT(3,
                           "The drive's mount %d (device %u:%u, made at %s) is no longer mounted; nothing is "
                           "unmounted",
                           m_Mount.id, m_Mount.major, m_Mount.minor, m_Mount.mountPoint.c_str());
        return ENOENT;
    }
    // Still on the held folder (the kernel names both by the same path), reached by the name it
    // has now: a rename under way at the mount may have changed it once.
    int error = ESTALE;
    if (PathOf(m_Folder.Get()) == now.mountPoint) {
        OwnedFd above(openat(m_Folder.Get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        error = above.Get() < 0 ? errno : UnmountAtName(above.Get(), LastName(now.mountPoint), m_Mount.id, flags);
    }
    if (error == ESTALE) {
        VELMOR_DEBUG_PRINT(3,
                           "The drive's mount %d at %s is not what its folder's name leads to (something is "
                           "mounted over it); it is not unmounted",
                           m_Mount.id, now.mountPoint.c_str());
    } else if (error != 0) {
        VELMOR_DEBUG_PRINT(4, "The drive's mount %d at %s: unmount (%d): %s", m_Mount.id, now.mountPoint.c_str(), flags,
                           strerror(error));
    }
    return error;
}
