// The name and path rules of sync.
//
// Fixed texts:
//   " - Conflict %d"          suffix of a conflict copy, with the copy number
//   ".sync.db"                the state database; "-journal", "-shm", "-wal" follow it in
//                             SQLite's side files
//   ".$$$syncing$$$", ".$$$restoring$$$", ".$$$cs-test$$$"
//                             endings of sync's and the restore task's temporary files (the
//                             restore task downloads to "." + name + ".$$$restoring$$$")
//   ".tmp"                    extension of temporary files that sync leaves alone
//   "~$"                      beginning of lock-file names that sync leaves alone
//   "." + fseventsd, Spotlight-V100, dbfseventsd, Trash, Trashes, vol
//                             system folders that sync never enters
//   "._"                      prefix of a resource-fork companion file
#include "SyncUtil.h"

#include <cstring>

#include "CVException.h"
#include "VFileFinder.h"
#include "VelmorPath.h"

const char SyncUtil::kSyncDatabaseName[] = ".sync.db";
const char SyncUtil::kConflictMarker[] = " - Conflict ";

namespace {

const char* const kTempSyncFileEndings[] = {".$$$syncing$$$", ".$$$restoring$$$", ".$$$cs-test$$$"};
const char* const kIgnoredDirectoryNames[] = {".fseventsd", ".Spotlight-V100", ".dbfseventsd",
                                              ".Trash",     ".Trashes",        ".vol"};

const char* OrEmpty(const char* text)
{
    return text ? text : "";
}

bool EndsWith(const char* text, const char* ending)
{
    size_t textLength = strlen(text);
    size_t endingLength = strlen(ending);
    return textLength >= endingLength && memcmp(text + textLength - endingLength, ending, endingLength) == 0;
}

}  // namespace

CStr SyncUtil::PathToConflictedPath(const char* path, int copyCount)
{
    CV_ASSERT(copyCount > 0);
    path = OrEmpty(path);

    CStr suffix(kConflictMarker);
    suffix.AddInt(copyCount);

    CStr result(path);
    const char* lastDot = strrchr(path, '.');
    const char* lastSlash = strrchr(path, '/');
    // The suffix goes before the extension of the last component only; a "." in a folder name
    // or at the very start of a relative path is no extension.
    if (lastDot != nullptr && lastDot != path && (lastSlash == nullptr || lastDot > lastSlash)) {
        result.InsertAt(static_cast<unsigned>(lastDot - path), suffix);
    } else {
        result += suffix;
    }
    return result;
}

bool SyncUtil::IsConflicted(const char* path)
{
    return path != nullptr && strstr(path, kConflictMarker) != nullptr;
}

bool SyncUtil::IsSyncDB(const char* path)
{
    const char* name = ExtractLocalFileName(OrEmpty(path));
    return strncmp(name, kSyncDatabaseName, sizeof(kSyncDatabaseName) - 1) == 0;
}

bool SyncUtil::IsTempSyncFile(const char* path)
{
    path = OrEmpty(path);
    for (const char* ending : kTempSyncFileEndings) {
        if (EndsWith(path, ending)) {
            return true;
        }
    }
    return false;
}

bool SyncUtil::ShouldIgnoreFile(const char* name)
{
    name = OrEmpty(name);
    if (strstr(name, kSyncDatabaseName) != nullptr || strncmp(name, "~$", 2) == 0) {
        return true;
    }
    const char* extension = strrchr(name, '.');
    if (extension == nullptr) {
        return false;
    }
    if (strcmp(extension, ".tmp") == 0) {
        return true;
    }
    for (const char* ending : kTempSyncFileEndings) {
        if (strcmp(extension, ending) == 0) {
            return true;
        }
    }
    return false;
}

bool SyncUtil::ShouldIgnoreFile(uint64_t)
{
    return false;
}

bool SyncUtil::ShouldIgnoreFile(const VFoundFile& found)
{
    return ShouldIgnoreFile(found.GetWindowsFileAttributes()) || ShouldIgnoreFile(found.fileName);
}

bool SyncUtil::ShouldIgnoreDirectory(const char* name)
{
    name = OrEmpty(name);
    for (const char* ignored : kIgnoredDirectoryNames) {
        if (strcmp(name, ignored) == 0) {
            return true;
        }
    }
    return false;
}

bool SyncUtil::ShouldIgnoreDirectory(uint64_t)
{
    return false;
}

bool SyncUtil::ShouldIgnoreDirectory(const VFoundFile& found)
{
    return ShouldIgnoreDirectory(found.GetWindowsFileAttributes()) || ShouldIgnoreDirectory(found.fileName);
}

CStr SyncUtil::PathToResourceForkPath(const char* path, char separator)
{
    CStr folder;
    CStr name;
    if (!SplitPath(OrEmpty(path), folder, name, separator)) {
        // No folder part: the companion lives beside the file. Joining the two empty parts
        // would give "/._" at the root, which names some other file.
        CStr result("._");
        result += OrEmpty(path);
        return result;
    }
    folder.AddChar(separator);
    folder += "._";
    folder += name;
    return folder;
}

bool SyncUtil::IsMonitorRunning(bool)
{
    CV_THROW(xNotImplemented, "Checking whether the folder monitor runs is not available on this platform");
}
