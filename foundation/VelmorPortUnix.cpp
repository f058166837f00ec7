// System-log lines, local date and time texts, the zone offset, folder creation, the file and
// folder primitives, the data folders and the file-related shims.
#include "VelmorPortUnix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <mutex>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"

namespace {

const char kSysLogIdentity[] = "corvane";
const int kSysLogPriority = LOG_USER | LOG_NOTICE;  // 13

class DefaultSysLogWriter final : public ISysLogWriter {
public:
    void WriteLine(const char* identity, int priority, const char* text) override
    {
        // openlog and closelog act on the one connection of the process: two threads must not
        // interleave them, or a line may go out without its identity.
        std::lock_guard<std::mutex> lock(m_Lock);
        openlog(identity, 0, LOG_USER);
        syslog(priority, "%s", text);
        closelog();
    }

private:
    std::mutex m_Lock;
};

DefaultSysLogWriter g_DefaultSysLogWriter;
std::atomic<ISysLogWriter*> g_SysLogWriter{nullptr};

// The current local time, broken down; the fields a caller does not give come from it.
struct tm CurrentLocalTime()
{
    time_t now = time(nullptr);
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    localtime_r(&now, &parts);
    return parts;
}

CStr FormatLocal(const struct tm& parts, const char* format)
{
    char buffer[255];
    size_t length = strftime(buffer, sizeof(buffer), format, &parts);
    return CStr(length > 0 ? buffer : "");
}

bool IsDirectoryEntryWithoutFollowing(const char* path)
{
    struct stat info;
    return lstat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeDirectory(const char* path, mode_t mode)
{
    return mkdir(path, mode) == 0;
}

// Step 4 of ForceDirectoryForFile: create the directory, removing a non-directory entry that
// stands in its way. Returns whether the directory exists now and whether this call made it.
bool CreateInPlaceOfFile(const char* directory, const ForceDirectoryOptions& options, bool* created)
{
    *created = false;
    if (MakeDirectory(directory, options.mode)) {
        *created = true;
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    // Something of that name is there already. Another thread may just have made the directory
    // (or the path spells it with a doubled "/"): then there is nothing to remove.
    if (DirectoryExistsUTF8(directory)) {
        return true;
    }
    if (!options.removeFileInTheWay || IsDirectoryEntryWithoutFollowing(directory) || unlink(directory) != 0) {
        return false;
    }
    if (options.reportRemoval) {
        VELMOR_DEBUG_PRINT(3, "ForceDirectoryForFile: removed the file %s, which stood where a folder is needed",
                           directory);
    }
    if (!MakeDirectory(directory, options.mode)) {
        return false;
    }
    *created = true;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// System log

ISysLogWriter* SetSysLogWriter(ISysLogWriter* writer)
{
    return g_SysLogWriter.exchange(writer);
}

void NotifySysLog(const char* text)
{
    ISysLogWriter* writer = g_SysLogWriter.load();
    if (writer == nullptr) {
        writer = &g_DefaultSysLogWriter;
    }
    writer->WriteLine(kSysLogIdentity, kSysLogPriority, text != nullptr ? text : "");
}

// ---------------------------------------------------------------------------------------------
// Local date and time texts

CStr GetDateString(int year, int month, int day)
{
    struct tm parts = CurrentLocalTime();
    parts.tm_year = year - 1900;
    parts.tm_mon = month;
    parts.tm_mday = day;
    return FormatLocal(parts, "%x");
}

CStr GetTimeString(int hour, int minute, int second, bool withSeconds)
{
    struct tm parts = CurrentLocalTime();
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    CStr text = FormatLocal(parts, "%X");
    if (!withSeconds) {
        int colon = text.ReverseFind(':');
        if (colon >= 0) {
            unsigned count = text.GetLength() - static_cast<unsigned>(colon);
            text.RemoveMiddle(static_cast<unsigned>(colon), count < 3 ? count : 3);
        }
    }
    return text;
}

CStr GetDateTimeString(int year, int month, int day, int hour, int minute, int second)
{
    CStr text = GetDateString(year, month, day);
    text += ' ';
    text += GetTimeString(hour, minute, second, true);
    return text;
}

CStr GetDateTimeString(int64_t time)
{
    time_t value = static_cast<time_t>(time);
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    localtime_r(&value, &parts);
    return GetDateTimeString(parts.tm_year + 1900, parts.tm_mon, parts.tm_mday, parts.tm_hour, parts.tm_min,
                             parts.tm_sec);
}

int GetTimeZoneHoursFromGMT()
{
    // gettimeofday's zone is always 0 on glibc; the broken-down local time knows the offset.
    struct tm parts = CurrentLocalTime();
    long minutesWest = -(parts.tm_gmtoff / 60);
    return static_cast<int>(-minutesWest / 60);
}

// ---------------------------------------------------------------------------------------------
// Folders

bool DirectoryExistsUTF8(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return true;
    }
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

bool CreateDirUTF8(const char* path)
{
    CV_ASSERT(path != NULL);
    return MakeDirectory(path, 0777);
}

bool ForceDirectoryForFile(const char* path, ForceDirectoryCallback callback, void* context, uint32_t uid, uint32_t gid)
{
    return ForceDirectoryForFile(path, callback, context, uid, gid, ForceDirectoryOptions());
}

bool ForceDirectoryForFile(const char* path, ForceDirectoryCallback callback, void* context, uint32_t uid, uint32_t gid,
                           const ForceDirectoryOptions& options)
{
    if (path == nullptr) {
        return false;
    }
    const char* slash = strrchr(path, '/');
    const char* backslash = strrchr(path, '\\');
    const char* separator = slash > backslash ? slash : backslash;
    if (separator == nullptr) {
        return true;
    }
    CStr directory;
    directory.CoreAddChars(path, static_cast<unsigned>(separator - path));
    if (DirectoryExistsUTF8(directory)) {
        return true;
    }
    // The ancestors first; they keep the default owner.
    if (!ForceDirectoryForFile(directory, callback, context, kKeepOwner, kKeepOwner, options)) {
        return false;
    }
    bool created = false;
    if (!CreateInPlaceOfFile(directory, options, &created)) {
        return false;
    }
    if (!created) {
        return true;
    }
    if (uid != kKeepOwner && gid != kKeepOwner) {
        if (chown(directory, uid, gid) != 0) {
            // The folder is usable as it is; a failed change of owner is not a failure here.
        }
    }
    if (callback != nullptr) {
        callback(directory, context);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Files and folders

namespace {

std::atomic<int64_t> g_UserIdForTesting{-1};

bool IsRoot()
{
    int64_t injected = g_UserIdForTesting.load();
    uid_t uid = injected >= 0 ? static_cast<uid_t>(injected) : getuid();
    return uid == 0;
}

}  // namespace

void PortSetUserIdForTesting(int64_t uid)
{
    g_UserIdForTesting = uid;
}

bool IsRegularFileUTF8(const char* path)
{
    struct stat info;
    return path != nullptr && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

bool IsSymbolicLinkUTF8(const char* path)
{
    struct stat info;
    return path != nullptr && lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

bool FileExistsUTF8(const char* path)
{
    struct stat info;
    return path != nullptr && stat(path, &info) == 0;
}

int64_t GetModifiedTimeUTF8(const char* path)
{
    struct stat info;
    if (path == nullptr || stat(path, &info) != 0) {
        return 0;
    }
    return static_cast<int64_t>(info.st_mtime);
}

bool GetDiskFreeSpaceUTF8(const char* path, int64_t& freeBytes)
{
    struct statvfs info;
    if (path == nullptr || statvfs(path, &info) != 0) {
        return false;
    }
    freeBytes = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
    return true;
}

bool IsAbsolutePath(const char* path)
{
    return path != nullptr && path[0] == '/';
}

CStr GetFilename(const char* path)
{
    CStr directory;
    CStr name;
    SplitPath(path != nullptr ? path : "", directory, name, '/');
    return name;
}

CStr RemotePathToLocalPath(const char* remotePath, const char* localRoot)
{
    if (localRoot == nullptr || localRoot[0] == '\0') {
        return CStr(remotePath);
    }
    CStr local(localRoot);
    if (local.EndsWith('/')) {
        local.RemoveRight(1);
    }
    local += remotePath;
    return local;
}

bool SetFileTimeUTF8(const char* path, int64_t time, int64_t /*secondTime*/)
{
    if (path == nullptr) {
        return false;
    }
    struct utimbuf times;
    times.actime = static_cast<time_t>(time);
    times.modtime = static_cast<time_t>(time);
    return utime(path, &times) == 0;
}

bool CopyFileUTF8(const char* source, const char* destination)
{
    if (source == nullptr || destination == nullptr) {
        return false;
    }
    struct stat info;
    if (stat(source, &info) != 0) {
        return false;
    }
    int input = open(source, O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        return false;
    }
    // A copy never carries set-user-id or set-group-id: copied by root, it would hand whoever
    // runs it the owner's rights. An existing destination that has them loses them as well,
    // as it would if anyone but root wrote to it.
    const mode_t setIdBits = S_ISUID | S_ISGID;
    int output = creat(destination, info.st_mode & 07777 & ~setIdBits);
    if (output < 0) {
        close(input);
        return false;
    }
    struct stat written;
    if (fstat(output, &written) == 0 && (written.st_mode & setIdBits) != 0) {
        fchmod(output, written.st_mode & 07777 & ~setIdBits);
    }
    char block[2048];
    for (;;) {
        ssize_t count = read(input, block, sizeof(block));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count == 0) {
            close(input);
            // A destination that cannot be closed cleanly (a full network volume reports it
            // here) does not hold the copy: that is a failed transfer, not a success.
            if (close(output) != 0) {
                break;
            }
            return true;
        }
        if (count < 0 || write(output, block, static_cast<size_t>(count)) != count) {
            close(input);
            close(output);
            break;
        }
    }
    CStr message;
    message.Format("Error copying file: '%s' to '%s'", source, destination);
    CV_THROW(xFileWriteFailed, message);
}

// ---------------------------------------------------------------------------------------------
// The user's umask

namespace {

std::atomic<mode_t> g_UserUmask{022};

}  // namespace

void SetUserUmask(mode_t mask)
{
    g_UserUmask = mask & 0777;
}

mode_t GetUserUmask()
{
    return g_UserUmask.load();
}

mode_t UserFileMode()
{
    return 0666 & ~GetUserUmask();
}

mode_t UserFolderMode()
{
    return 0777 & ~GetUserUmask();
}

// ---------------------------------------------------------------------------------------------
// Data folders

namespace {

const char kDataFolderName[] = "/.corvane/";
const char kSystemDataFolder[] = "/etc/corvane/";
const char kSystemCacheFolder[] = "/var/cache/corvane/";
const mode_t kPrivateFolderMode = 0700;
// Entered, not listed: a monitor of another user reads the status file in it by its name.
const mode_t kSystemDataFolderMode = 0711;

void SetCreatedFolderMode(const char* directory, void* context)
{
    // The umask narrows what mkdir gives; the mode asked for is the one the folder gets.
    const mode_t mode = *static_cast<const mode_t*>(context);
    if (chmod(directory, mode) != 0) {
        VELMOR_DEBUG_PRINT(3, "Unable to set the mode of the folder %s (%d)", directory, errno);
    }
}

bool CreateDataFolder(const char* folder, mode_t mode)
{
    if (folder[0] == '\0') {
        return false;
    }
    ForceDirectoryOptions options;
    options.mode = mode;
    return ForceDirectoryForFile(folder, &SetCreatedFolderMode, &mode, kKeepOwner, kKeepOwner, options);
}

// Copies text into the caller's buffer when it fits whole; otherwise leaves it empty.
bool PutFolder(char* buffer, const CStr& text)
{
    if (text.GetLength() >= kDataFolderBufferSize) {
        buffer[0] = '\0';
        return false;
    }
    memcpy(buffer, text.GetString(), text.GetLength() + 1);
    return true;
}

}  // namespace

void GetApplicationDirectoryUTF8(char* buffer)
{
    if (getcwd(buffer, 1024) == nullptr) {
        VELMOR_DEBUG_PRINT(3, "The working directory cannot be read (error %d); using ./", errno);
        strcpy(buffer, "./");
        return;
    }
    strcat(buffer, "/");
}

bool GetDefaultUserDataDirectoryUTF8(char* buffer)
{
    CStr folder;
    const char* home = getenv("HOME");
    if (home != nullptr) {
        folder = home;
    } else {
        char application[kDataFolderBufferSize];
        GetApplicationDirectoryUTF8(application);
        folder = application;
    }
    folder += kDataFolderName;
    if (!PutFolder(buffer, folder)) {
        return false;
    }
    return CreateDataFolder(buffer, kPrivateFolderMode);
}

bool GetDefaultSystemDataDirectoryUTF8(char* buffer)
{
    if (!IsRoot()) {
        return GetDefaultUserDataDirectoryUTF8(buffer);
    }
    strcpy(buffer, kSystemDataFolder);
    return CreateDataFolder(buffer, kSystemDataFolderMode);
}

bool GetCompanyCommonCacheDirectoryUTF8(char* buffer)
{
    if (!IsRoot()) {
        return GetDefaultUserDataDirectoryUTF8(buffer);
    }
    strcpy(buffer, kSystemCacheFolder);
    return CreateDataFolder(buffer, kPrivateFolderMode);
}

CStr GetTemporaryDirectoryUTF8()
{
    return CStr("/tmp/");
}

// ---------------------------------------------------------------------------------------------
// File-related shims

bool IsMappedDrive(char)
{
    return false;
}

uint32_t GetAvailableLocalDrives()
{
    return 0xFFFFFFFFu;
}

bool HasResourceFork(const char*)
{
    return false;
}

bool IsFATVolume(const char*)
{
    return false;
}

bool AreFileAttributesSupported(const char* path)
{
    return IsRegularFileUTF8(path);
}

uint64_t SanitizeWin32FileAttributes(uint64_t attributes, bool)
{
    return attributes;
}

void GetDirectoryAttributes(const char*, char*& data, int& length)
{
    data = nullptr;
    length = 0;
}

void SetDirectoryAttributes(const char*, CStr) {}

int MoveToTrashUTF8(const char*)
{
    return 1;
}

void SendMountPointChanged(const char*) {}

void RefreshSyncFolderIcon(const char*) {}

void RefreshFileOverlayIcons(const char*, FileSystemEntity, FileSystemOperation) {}

bool SetSyncFolderIcon(const char*, bool)
{
    return true;
}

bool SetSyncFolderBusyIcon(const char*, bool)
{
    return true;
}

bool WriteWhole(int fd, const void* data, size_t length)
{
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t written = write(fd, next, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            if (written == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        next += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}
