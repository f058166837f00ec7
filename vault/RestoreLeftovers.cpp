// The restore's log of temporary files and the removal of what a killed run left; the log's
// format is drawn in RestoreLeftovers.h.
#include "RestoreLeftovers.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

namespace {

// Gathers the bytes from the descriptor's current position. A read interrupted by a signal is
// tried again; end of file and other errors both end the loop with what has been read so far.
std::string ReadWhole(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

// "<GUID>-<digits>.chunk"
bool IsChunkFileOf(const char* name, const CStr& vaultGUID)
{
    // Equal prefixes mean the name is at least as long as the GUID, so name[guidLength] is at
    // worst its closing NUL. For GUID "G1", "G1-12.chunk" matches, while "G1-.chunk" has no digit
    // and "G1-restore-temporaries", the log itself, stops at "r".
    const size_t guidLength = vaultGUID.Len();
    if (strncmp(name, vaultGUID.GetString(), guidLength) != 0 || name[guidLength] != '-') {
        return false;
    }
    const char* digits = name + guidLength + 1;
    const char* p = digits;
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    return p > digits && strcmp(p, ".chunk") == 0;
}

}  // namespace

// Closes the descriptor but leaves the log on disk, unlike EndRun: a run that never reached EndRun
// can still be cleaned up by the next BeginRun.
RestoreLeftovers::~RestoreLeftovers()
{
    if (m_Log >= 0) {
        close(m_Log);
    }
}

// Adds no separator, so the folder must bring its own "/": "/c/" and "G1" give
// "/c/G1-restore-temporaries".
CStr RestoreLeftovers::LogPath(const CStr& cacheFolder, const CStr& vaultGUID)
{
    CStr path(cacheFolder);
    path.AppendFormat("%s-restore-temporaries", vaultGUID.GetString());
    return path;
}

int RestoreLeftovers::BeginRun(const CStr& cacheFolder, const CStr& vaultGUID)
{
    // A log still open from an earlier run of this object is closed and deleted first, so m_Log is
    // -1 from here until the new log opens. If that never happens, Write drops its notes silently
    // and the restore goes on without them.
    EndRun();
    // The GUID names files in the cache folder: one that could leave it names nothing.
    if (cacheFolder.IsEmpty() || vaultGUID.IsEmpty() || vaultGUID.Find('/') != -1 ||
        vaultGUID.Len() != strlen(vaultGUID.GetString())) {
        return 0;
    }
    const CStr logPath = LogPath(cacheFolder, vaultGUID);
    // Must come before the open below, whose O_TRUNC would wipe the names an earlier run noted.
    int removed = RemoveLoggedTemporaries(logPath) + RemoveCachedChunks(cacheFolder, vaultGUID);
    m_Log = open(logPath.GetString(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_Log < 0) {
        VELMOR_DEBUG_PRINT(3, "Restore: cannot start the log of temporary files %s (%d)", logPath.GetString(), errno);
    } else {
        m_LogPath = logPath;
    }
    return removed;
}

void RestoreLeftovers::NoteTemporary(const CStr& root, const std::string& relativeFolder, const char* name)
{
    Write('t', root, relativeFolder, name);
}

void RestoreLeftovers::NoteKept(const CStr& root, const std::string& relativeFolder, const char* name)
{
    Write('k', root, relativeFolder, name);
}

void RestoreLeftovers::Write(char kind, const CStr& root, const std::string& relativeFolder, const char* name)
{
    if (m_Log < 0) {
        return;  // no cache folder to keep it in: nothing a later run could read either
    }
    // One record is built whole and handed over in a single call. Root "/r", folder "a/b" and name
    // "x.1" give 13 bytes: "t", "/r", "a/b" and "x.1", each followed by a NUL. An empty folder
    // still writes its NUL, which keeps every record at four fields.
    std::string record(1, kind);
    record += '\0';
    record.append(root.GetString(), root.Len());
    record += '\0';
    record += relativeFolder;
    record += '\0';
    record += name;
    record += '\0';
    if (!WriteWhole(m_Log, record.data(), record.size())) {
        // Saved at once, since building the message could change errno.
        const int error = errno;
        CV_THROW_FORMAT(xFileWriteFailed, "Unable to note the temporary file of %s in %s: %s (%d)", name,
                        m_LogPath.GetString(), strerror(error), error);
    }
}

// Does nothing when no log is open, so BeginRun can call it unconditionally. Call it only once no
// temporary file is left to clean up: without the log, a later run cannot find them.
void RestoreLeftovers::EndRun()
{
    if (m_Log < 0) {
        return;
    }
    close(m_Log);
    m_Log = -1;
    if (unlink(m_LogPath.GetString()) != 0 && errno != ENOENT) {
        VELMOR_DEBUG_PRINT(3, "Restore: cannot delete the log of temporary files %s (%d)", m_LogPath.GetString(),
                           errno);
    }
    m_LogPath.Empty();
}

int RestoreLeftovers::RemoveLoggedTemporaries(const CStr& logPath)
{
    const int fd = open(logPath.GetString(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const std::string bytes = ReadWhole(fd);
    close(fd);
    std::vector<std::string> fields;
    size_t start = 0;
    // Only NUL-ended texts become fields, so a last text cut short is dropped here. The loops
    // below then step by four and ignore an incomplete group: a log ending in "t", "/r" and half a
    // folder name leaves two fields, which are never used.
    for (size_t end = bytes.find('\0'); end != std::string::npos; end = bytes.find('\0', start)) {
        fields.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    // Collected in a pass of its own, before anything is deleted, because a "k" record comes after
    // the "t" record of the same file. The key is root, folder and name together, so an equal name
    // in another folder is not spared.
    std::set<std::vector<std::string>> kept;
    for (size_t i = 0; i + 4 <= fields.size(); i += 4) {
        if (fields[i] == "k") {
            kept.insert({fields[i + 1], fields[i + 2], fields[i + 3]});
        }
    }
    int removed = 0;
    for (size_t i = 0; i + 4 <= fields.size(); i += 4) {
        const std::string& root = fields[i + 1];
        const std::string& folderBelow = fields[i + 2];
        const std::string& name = fields[i + 3];
        if (fields[i] != "t" || kept.count({root, folderBelow, name}) != 0) {
            continue;
        }
        // The name must be a single entry of the folder opened below; a "/" or ".." would let the
        // removal act somewhere else.
        if (root.empty() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            continue;
        }
        const int folder = OpenFolderBelow(root.c_str(), folderBelow.c_str(), false, kKeepOwner, kKeepOwner);
        if (folder < 0) {
            continue;  // the folder is gone, and the file with it
        }
        struct stat info;
        // A temporary already renamed over its target is no longer found under this name and is
        // passed over without being counted. AT_SYMLINK_NOFOLLOW makes a link show as a link, so
        // it fails the regular file test and stays.
        if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            if (unlinkat(folder, name.c_str(), 0) == 0) {
                ++removed;
                VELMOR_DEBUG_PRINT(3, "Restore: removed %s/%s/%s, left by a restore that did not end", root.c_str(),
                                   folderBelow.c_str(), name.c_str());
            } else {
                VELMOR_DEBUG_PRINT(3, "Restore: cannot remove %s/%s/%s, left by a restore that did not end (%d)",
                                   root.c_str(), folderBelow.c_str(), name.c_str(), errno);
            }
        }
        close(folder);
    }
    // The log goes even when some removals failed; those files are named in the debug output and
    // not tried again.
    unlink(logPath.GetString());
    return removed;
}

int RestoreLeftovers::RemoveCachedChunks(const CStr& cacheFolder, const CStr& vaultGUID)
{
    DIR* folder = opendir(cacheFolder.GetString());
    if (folder == nullptr) {
        return 0;
    }
    int removed = 0;
    for (struct dirent* entry = readdir(folder); entry != nullptr; entry = readdir(folder)) {
        // Names are removed relative to the folder being listed, so no path is built. The
        // descriptor from dirfd belongs to the listing and is released by closedir.
        if (IsChunkFileOf(entry->d_name, vaultGUID) && unlinkat(dirfd(folder), entry->d_name, 0) == 0) {
            ++removed;
        }
    }
    closedir(folder);
    if (removed > 0) {
        VELMOR_DEBUG_PRINT(3, "Restore: removed %d cached chunk files left by a restore that did not end", removed);
    }
    return removed;
}
