// The cache folder's move: plan, place (link or copy, flush, compare), then remove the old
// entries (see the header for the order and what a failure leaves).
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

// Every entry below `from` + `relative`, parents before their content. The new folder itself is
// left out in case it lies inside the old one.
void Collect(const std::string& from, const std::string& relative, const struct stat& target, std::vector<Entry>& out)
{
    const std::string folder = from + relative;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) {
        Fail(xFileReadFailed, "reading", folder, errno);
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
        Fail(xFileReadFailed, "reading", folder, readError);
    }
    for (const std::string& name : names) {
        Entry entry;
        entry.relative = relative + name;
        const std::string path = from + entry.relative;
        if (lstat(path.c_str(), &entry.info) != 0) {
            Fail(xFileReadFailed, "examining", path, errno);
        }
        if (S_ISDIR(entry.info.st_mode)) {
            // Hidden top-level folders are not the cache's (a desktop's trash, a mount's own).
            if ((relative.empty() && name[0] == '.') || SameFile(entry.info, target)) {
                continue;
            }
            entry.kind = Entry::Folder;
            out.push_back(entry);
            Collect(from, entry.relative + "/", target, out);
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

// Copies the file, flushes it to the device and reads both back to compare them.
void CopyFile(const std::string& source, const std::string& target, const struct stat& info)
{
    OwnedFd input(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (input.Get() < 0) {
        Fail(xCopyWriteFailed, "opening", source, errno);
    }
    // Set-id bits never travel with a copy.
    const int output = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777);
    if (output < 0) {
        Fail(xCopyWriteFailed, "creating", target, errno);
    }
    // A partial copy is never left behind under the entry's name.
    try {
        FillAndCheck(input.Get(), output, source, target, info);
    } catch (CVException&) {
        close(output);
        unlink(target.c_str());
        throw;
    }
    if (close(output) != 0) {
        const int error = errno;
        unlink(target.c_str());
        Fail(xCopyWriteFailed, "closing", target, error);
    }
}

void SyncFolder(const std::string& path)
{
    OwnedFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0 || fsync(folder.Get()) != 0) {
        Fail(xFileWriteFailed, "flushing the folder", path, errno);
    }
}

// Puts one entry in the new folder; returns normally only when it is there, complete.
void Place(const std::string& from, const std::string& to, const Entry& entry)
{
    const std::string source = from + entry.relative;
    const std::string target = to + entry.relative;
    switch (entry.kind) {
    case Entry::Folder:
        if (mkdir(target.c_str(), entry.info.st_mode & 07777) != 0) {
            Fail(xFileWriteFailed, "creating the folder", target, errno);
        }
        // The mode as it was, not as the umask leaves it.
        chmod(target.c_str(), entry.info.st_mode & 07777);
        if (chown(target.c_str(), entry.info.st_uid, entry.info.st_gid) != 0) {
            VELMOR_DEBUG_PRINT(3, "Cache move: %s keeps the mover as owner (%s)", target.c_str(), strerror(errno));
        }
        break;
    case Entry::Link: {
        std::vector<char> text(static_cast<size_t>(entry.info.st_size) + 1);
        ssize_t length = readlink(source.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<size_t>(length) >= text.size()) {
            Fail(xFileWriteFailed, "reading the link", source, length < 0 ? errno : ENAMETOOLONG);
        }
        if (symlink(std::string(text.data(), static_cast<size_t>(length)).c_str(), target.c_str()) != 0) {
            Fail(xFileWriteFailed, "creating the link", target, errno);
        }
        break;
    }
    case Entry::File:
        // On one file system a second name is the whole move of the content.
        if (link(source.c_str(), target.c_str()) != 0) {
            CopyFile(source, target, entry.info);
        }
        break;
    }
}

// Removes what the move made in the new folder, newest first.
void Undo(const std::string& to, const std::vector<Entry>& entries, size_t placed)
{
    for (size_t i = placed; i-- > 0;) {
        const std::string target = to + entries[i].relative;
        int result = entries[i].kind == Entry::Folder ? rmdir(target.c_str()) : unlink(target.c_str());
        if (result != 0 && errno != ENOENT) {
            VELMOR_DEBUG_PRINT(3, "Cache move: could not remove %s again (%s)", target.c_str(), strerror(errno));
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
    struct stat sourceInfo;
    if (lstat(source.c_str(), &sourceInfo) != 0 && errno == ENOENT) {
        VELMOR_DEBUG_PRINT(3, "Cache move: the old cache folder %s does not exist; nothing to move", from);
        ForceCreateDirectory(to, 0xFFFFFFFF, 0xFFFFFFFF);
        return;
    }
    if (!ForceCreateDirectory(to, 0xFFFFFFFF, 0xFFFFFFFF)) {
        Fail(xCreateDirectoryFailed, "creating", target, errno);
    }
    struct stat targetInfo;
    if (stat(target.c_str(), &targetInfo) != 0) {
        Fail(xCreateDirectoryFailed, "examining", target, errno);
    }

    std::vector<Entry> entries;
    Collect(source, "", targetInfo, entries);

    size_t placed = 0;
    try {
        for (; placed < entries.size(); ++placed) {
            Place(source, target, entries[placed]);
        }
        for (const Entry& entry : entries) {
            if (entry.kind == Entry::Folder) {
                SyncFolder(target + entry.relative);
            }
        }
        SyncFolder(target);
    } catch (CVException& e) {
        VELMOR_DEBUG_PRINT(3, "Cache move failed, undoing it: %s", e.errorDetails.GetString());
        Undo(target, entries, placed);
        CV_RETHROW(e);
    }

    // Everything is in the new folder: the old entries go, content before its folders.
    for (size_t i = entries.size(); i-- > 0;) {
        const std::string path = source + entries[i].relative;
        int result = entries[i].kind == Entry::Folder ? rmdir(path.c_str()) : unlink(path.c_str());
        if (result != 0) {
            VELMOR_DEBUG_PRINT(3, "Cache move: could not remove the old %s (%s)", path.c_str(), strerror(errno));
        }
    }
}

}  // namespace cache_folder_move
