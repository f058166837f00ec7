// The cache folder's move: plan, place (link or copy, flush, compare), then remove the old
// entries (see the header for the order, what a failure leaves and how the folders are reached).
#include "CacheFolderMove.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

namespace cache_folder_move {

namespace {

const size_t kBlockSize = 1 << 16;

struct Entry {
    enum Kind { Folder, File, Link };
    std::string relative;
    Kind kind;
    struct stat info;
};

[[noreturn]] void Fail(CVExceptionCode code, const char* what, const std::string& path, int error)
{
    throw CreateCVException(code, "Could not move the cache folder: %s %s failed (%s)", GetExceptionCodeName(code),
                            __FILE__, __LINE__, "", what, path.c_str(), strerror(error));
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folders of one side of the move, reached from the side's folder, held open since it was
// chosen, without following a link: a name above it that another user swaps meanwhile leads
// the move nowhere else.
class HeldSide {
public:
    HeldSide(int root, const std::string& path) : m_Root(root), m_Path(path) {}

    int Root() const { return m_Root; }
    const std::string& Path() const { return m_Path; }
    // The folder that holds the entry `relative` (kept for the next entry in the same folder), or
    // -1 with errno.
    int FolderOf(const std::string& relative)
    {
        const size_t slash = relative.rfind('/');
        const std::string folder = slash == std::string::npos ? "" : relative.substr(0, slash);
        if (m_Folder.Get() < 0 || folder != m_FolderRelative) {
            const int opened = OpenFolderBelowAt(m_Root, folder.c_str(), false, kKeepOwner, kKeepOwner);
            const int error = errno;
            m_Folder.Reset(opened);
            m_FolderRelative = folder;
            errno = error;
        }
        return m_Folder.Get();
    }

private:
    int m_Root;
    std::string m_Path;
    std::string m_FolderRelative;
    OwnedFd m_Folder;
};

std::string NameOf(const std::string& relative)
{
    const size_t slash = relative.rfind('/');
    return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

EntryIdentity IdentityOfEntry(const struct stat& info)
{
    return IdentityOf(info.st_dev, info.st_ino, info.st_mode);
}

// Every entry below the folder `folder` (a readable descriptor of `from` + `relative`), parents
// before their content. The new folder itself is left out in case it lies inside the old one.
void Collect(int folder, const std::string& from, const std::string& relative, const struct stat& target,
             std::vector<Entry>& out)
{
    const std::string shown = from + relative;
    // The listing takes a descriptor of its own, so that `folder` stays the caller's.
    const int copy = fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* listing = copy >= 0 ? fdopendir(copy) : nullptr;
    if (listing == nullptr) {
        const int error = errno;
        if (copy >= 0) {
            close(copy);
        }
        Fail(xFileReadFailed, "reading", shown, error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    const int readError = errno;
    closedir(listing);
    if (readError != 0) {
        Fail(xFileReadFailed, "reading", shown, readError);
    }
    for (const std::string& name : names) {
        Entry entry;
        entry.relative = relative + name;
        const std::string path = from + entry.relative;
        if (fstatat(folder, name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0) {
            Fail(xFileReadFailed, "examining", path, errno);
        }
        if (S_ISDIR(entry.info.st_mode)) {
            // Hidden top-level folders are not the cache's (a desktop's trash, a mount's own).
            if ((relative.empty() && name[0] == '.') || SameFile(entry.info, target)) {
                continue;
            }
            entry.kind = Entry::Folder;
            out.push_back(entry);
            // Entered only as the folder just examined: one swapped meanwhile is not listed.
            const EntryIdentity examined = IdentityOfEntry(entry.info);
            OwnedFd below(OpenEntryAt(folder, name.c_str(), O_RDONLY | O_DIRECTORY, &examined, nullptr));
            if (below.Get() < 0) {
                Fail(xFileReadFailed, "reading", path, errno);
            }
            Collect(below.Get(), from, entry.relative + "/", target, out);
        } else if (S_ISREG(entry.info.st_mode)) {
            entry.kind = Entry::File;
            out.push_back(entry);
        } else if (S_ISLNK(entry.info.st_mode)) {
            entry.kind = Entry::Link;
            out.push_back(entry);
        } else {
            VELMOR_DEBUG_PRINT(3, "Cache move: leaving the special file %s behind", path.c_str());
        }
    }
}

ssize_t ReadSome(int fd, char* buffer, size_t length)
{
    for (;;) {
        ssize_t count = read(fd, buffer, length);
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}

// Fills `buffer` as far as the file goes; the count, or -1.
ssize_t ReadFull(int fd, char* buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t count = ReadSome(fd, buffer + done, length - done);
        if (count < 0) {
            return -1;
        }
        if (count == 0) {
            break;
        }
        done += static_cast<size_t>(count);
    }
    return static_cast<ssize_t>(done);
}

void FillAndCheck(int input, int output, const std::string& source, const std::string& target, const struct stat& info)
{
    std::vector<char> block(kBlockSize);
    uint64_t copied = 0;
    for (;;) {
        ssize_t count = ReadSome(input, block.data(), block.size());
        if (count < 0) {
            Fail(xCopyWriteFailed, "reading", source, errno);
        }
        if (count == 0) {
            break;
        }
        if (!WriteWhole(output, block.data(), static_cast<size_t>(count))) {
            Fail(xCopyWriteFailed, "writing", target, errno);
        }
        copied += static_cast<uint64_t>(count);
    }
    if (fchown(output, info.st_uid, info.st_gid) != 0) {
        VELMOR_DEBUG_PRINT(3, "Cache move: %s keeps the mover as owner (%s)", target.c_str(), strerror(errno));
    }
    fchmod(output, info.st_mode & 0777);
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    futimens(output, times);
    if (fsync(output) != 0) {
        Fail(xCopyWriteFailed, "flushing", target, errno);
    }

    // What the new file system holds now is what was read from the old one. (Only a log file
    // can still grow meanwhile: the disks are stopped. Its later lines stay behind.)
    std::vector<char> other(kBlockSize);
    if (lseek(input, 0, SEEK_SET) != 0 || lseek(output, 0, SEEK_SET) != 0) {
        Fail(xCopyWriteFailed, "checking", target, errno);
    }
    uint64_t checked = 0;
    for (;;) {
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(block.size(), copied - checked));
        ssize_t expected = ReadFull(input, block.data(), wanted);
        ssize_t found = ReadFull(output, other.data(), other.size());
        if (expected < 0 || found < 0) {
            Fail(xCopyWriteFailed, "checking", target, errno);
        }
        if (expected != found || memcmp(block.data(), other.data(), static_cast<size_t>(found)) != 0) {
            Fail(xCopyWriteFailed, "checking", target, EIO);
        }
        if (found == 0) {
            break;
        }
        checked += static_cast<uint64_t>(found);
    }
}

// Copies the file `name` of the folder `from` into `to`, flushes it to the device and reads both
// back to compare them.
void CopyFile(int from, int to, const std::string& name, const std::string& source, const std::string& target,
              const struct stat& info)
{
    const EntryIdentity planned = IdentityOfEntry(info);
    OwnedFd input(OpenEntryAt(from, name.c_str(), O_RDONLY, &planned, nullptr));
    if (input.Get() < 0) {
        Fail(xCopyWriteFailed, "opening", source, errno);
    }
    // Set-id bits never travel with a copy.
    const int output =
        openat(to, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777);
    if (output < 0) {
        Fail(xCopyWriteFailed, "creating", target, errno);
    }
    // A partial copy is never left behind under the entry's name.
    try {
        FillAndCheck(input.Get(), output, source, target, info);
    } catch (CVException&) {
        close(output);
        unlinkat(to, name.c_str(), 0);
        throw;
    }
    if (close(output) != 0) {
        const int error = errno;
        unlinkat(to, name.c_str(), 0);
        Fail(xCopyWriteFailed, "closing", target, error);
    }
}

// Flushes the folder `relative` of the new side (its entries' names) to the device.
void SyncFolder(const HeldSide& side, const std::string& relative)
{
    OwnedFd held(OpenFolderBelowAt(side.Root(), relative.c_str(), false, kKeepOwner, kKeepOwner));
    OwnedFd folder(held.Get() < 0 ? -1 : openat(held.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0 || fsync(folder.Get()) != 0) {
        Fail(xFileWriteFailed, "flushing the folder", side.Path() + relative, errno);
    }
}

// Puts one entry in the new folder; returns normally only when it is there, complete.
void Place(HeldSide& from, HeldSide& to, const Entry& entry)
{
    const std::string source = from.Path() + entry.relative;
    const std::string target = to.Path() + entry.relative;
    const std::string name = NameOf(entry.relative);
    const int sourceFolder = from.FolderOf(entry.relative);
    if (sourceFolder < 0) {
        Fail(xFileReadFailed, "reaching", source, errno);
    }
    const int targetFolder = to.FolderOf(entry.relative);
    if (targetFolder < 0) {
        Fail(xFileWriteFailed, "reaching", target, errno);
    }
    switch (entry.kind) {
    case Entry::Folder: {
        if (mkdirat(targetFolder, name.c_str(), entry.info.st_mode & 07777) != 0) {
            Fail(xFileWriteFailed, "creating the folder", target, errno);
        }
        OwnedFd made(openat(targetFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.Get() < 0) {
            Fail(xFileWriteFailed, "opening the new folder", target, errno);
        }
        // The mode as it was, not as the umask leaves it.
        fchmod(made.Get(), entry.info.st_mode & 07777);
        if (fchown(made.Get(), entry.info.st_uid, entry.info.st_gid) != 0) {
            VELMOR_DEBUG_PRINT(3, "Cache move: %s keeps the mover as owner (%s)", target.c_str(), strerror(errno));
        }
        break;
    }
    case Entry::Link: {
        std::vector<char> text(static_cast<size_t>(entry.info.st_size) + 1);
        ssize_t length = readlinkat(sourceFolder, name.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<size_t>(length) >= text.size()) {
            Fail(xFileWriteFailed, "reading the link", source, length < 0 ? errno : ENAMETOOLONG);
        }
        if (symlinkat(std::string(text.data(), static_cast<size_t>(length)).c_str(), targetFolder, name.c_str()) != 0) {
            Fail(xFileWriteFailed, "creating the link", target, errno);
        }
        break;
    }
    case Entry::File:
        // On one file system a second name is the whole move of the content; it must name the
        // file the plan saw, else it goes again.
        if (linkat(sourceFolder, name.c_str(), targetFolder, name.c_str(), 0) == 0) {
            struct stat linked;
            if (fstatat(targetFolder, name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
                !SameFile(linked, entry.info)) {
                unlinkat(targetFolder, name.c_str(), 0);
                Fail(xFileWriteFailed, "linking", target, ESTALE);
            }
        } else {
            CopyFile(sourceFolder, targetFolder, name, source, target, entry.info);
        }
        break;
    }
}

// Removes the first `count` entries from one side, newest first (content before its folders);
// what cannot be removed is logged (`which`: "old " or "new ").
void RemoveEntries(HeldSide& side, const std::vector<Entry>& entries, size_t count, const char* which)
{
    for (size_t i = count; i-- > 0;) {
        const std::string path = side.Path() + entries[i].relative;
        const int folder = side.FolderOf(entries[i].relative);
        const int result = folder < 0 ? -1
                                      : unlinkat(folder, NameOf(entries[i].relative).c_str(),
                                                 entries[i].kind == Entry::Folder ? AT_REMOVEDIR : 0);
        if (result != 0 && errno != ENOENT) {
            VELMOR_DEBUG_PRINT(3, "Cache move: could not remove the %s%s (%s)", which, path.c_str(), strerror(errno));
        }
    }
}

}  // namespace

void MoveCacheFolder(const char* from, const char* to)
{
    const std::string source(from);
    const std::string target(to);
    if (source == target) {
        return;
    }
    // Either folder may lie below folders another user can rename: each is looked up once, by
    // the chosen-folder rules (a link of one user to a folder of another's is not followed), and
    // everything below it is reached from that descriptor, never by the path again.
    OwnedFd sourceRoot(OpenChosenFolder(from));
    if (sourceRoot.Get() < 0 && errno == ENOENT) {
        VELMOR_DEBUG_PRINT(3, "Cache move: the old cache folder %s does not exist; nothing to move", from);
        OwnedFd made(OpenOrMakeChosenFolder(to, geteuid(), getegid()));
        if (made.Get() < 0) {
            Fail(xCreateDirectoryFailed, "creating", target, errno);
        }
        return;
    }
    if (sourceRoot.Get() < 0) {
        Fail(xFileReadFailed, "opening", source, errno);
    }
    OwnedFd targetRoot(OpenOrMakeChosenFolder(to, geteuid(), getegid()));
    if (targetRoot.Get() < 0) {
        Fail(xCreateDirectoryFailed, "creating", target, errno);
    }
    struct stat targetInfo;
    if (fstat(targetRoot.Get(), &targetInfo) != 0) {
        Fail(xCreateDirectoryFailed, "examining", target, errno);
    }

    std::vector<Entry> entries;
    {
        OwnedFd listing(openat(sourceRoot.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listing.Get() < 0) {
            Fail(xFileReadFailed, "reading", source, errno);
        }
        Collect(listing.Get(), source, "", targetInfo, entries);
    }

    HeldSide oldSide(sourceRoot.Get(), source);
    HeldSide newSide(targetRoot.Get(), target);
    size_t placed = 0;
    try {
        for (; placed < entries.size(); ++placed) {
            Place(oldSide, newSide, entries[placed]);
        }
        for (const Entry& entry : entries) {
            if (entry.kind == Entry::Folder) {
                SyncFolder(newSide, entry.relative);
            }
        }
        SyncFolder(newSide, "");
    } catch (CVException& e) {
        VELMOR_DEBUG_PRINT(3, "Cache move failed, undoing it: %s", e.errorDetails.GetString());
        RemoveEntries(newSide, entries, placed, "new ");
        CV_RETHROW(e);
    }

    // Everything is in the new folder: the old entries go, content before its folders.
    RemoveEntries(oldSide, entries, entries.size(), "old ");
}

}  // namespace cache_folder_move
