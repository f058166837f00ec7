// The port layer: the operating system behind one set of free functions with the same names on
// every platform the system is built for. One line to the system log; the local date and time
// texts shown to users and the offset of the local time zone; the test and creation of folders,
// down to every missing folder above a file; the file and folder primitives, the folders for
// settings, caches and temporary files; the user, host and system queries; and the shims of
// operations that exist only on another platform, with fixed answers here.
//
// These are free functions with no state of their own (apart from the replaceable system-log
// writer and the hooks for tests) and may be called from any thread. Paths are UTF-8 byte
// strings handed to the system unchanged, with "/" as the separator. The date and time texts
// follow the process's current locale and time zone. Reading and writing files for backup and
// restore is not here, nor are the directory utilities built on these functions.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "CStrMgr.h"
#include "VelmorPlatform.h"

class VelmorStringArray;
struct hostent;
struct ifconf;

// ---------------------------------------------------------------------------------------------
// System log

// Where system-log lines go. The default writer hands each line to syslog(3), opening the log
// before and closing it after the line; tests install a writer that records the lines, since
// there may be no system-log daemon at all.
class ISysLogWriter {
public:
    // One line: identity "corvane", the combined facility/priority value (user | notice = 13)
    // and the caller's text. Called on any thread; must not throw.
    virtual void WriteLine(const char* identity, int priority, const char* text) = 0;

protected:
    ~ISysLogWriter() = default;
};

// Installs a writer (null: the default syslog(3) writer) and returns the one it replaced
// (null when that was the default). The caller keeps ownership and keeps the writer alive
// until it is replaced.
ISysLogWriter* SetSysLogWriter(ISysLogWriter* writer);

// Writes one line to the system log. The log is not checked for success.
void NotifySysLog(const char* text);

// ---------------------------------------------------------------------------------------------
// Local date and time texts

// strftime "%x" of the given date (full year, month 0 = January, day from 1); the other fields
// of the broken-down time come from the current local time.
CStr GetDateString(int year, int month, int day);
// strftime "%X" of the given time. Without seconds, the three characters that begin at the last
// ":" are removed (14:05:09 -> 14:05, 02:05:09 PM -> 02:05 PM).
CStr GetTimeString(int hour, int minute, int second, bool withSeconds);
// The date text, one space and the time text with seconds.
CStr GetDateTimeString(int year, int month, int day, int hour, int minute, int second);
// The local date and time of a time value (seconds since 1970, UTC).
CStr GetDateTimeString(int64_t time);
// The current offset of the local zone from Greenwich in whole hours, truncated toward zero
// (a zone 330 minutes east gives 5, one 90 minutes west gives -1).
int GetTimeZoneHoursFromGMT();

// ---------------------------------------------------------------------------------------------
// Folders

// True for an empty path; otherwise true when stat (following links) shows a directory.
bool DirectoryExistsUTF8(const char* path);
// Creates one directory with mode 0777 less the umask. False when it fails for any reason,
// also when it exists already. A null path throws xAssertFailed.
bool CreateDirUTF8(const char* path);

// Writes all `length` bytes to `fd`, again after an interrupted or partial write. False when a
// write fails, with errno set (ENOSPC for a write that took nothing).
bool WriteWhole(int fd, const void* data, size_t length);

// Told of each directory that ForceDirectoryForFile created, outermost first.
typedef void (*ForceDirectoryCallback)(const char* directory, void* context);

// The owner id that ForceDirectoryForFile takes as "leave the owner as it is".
const uint32_t kKeepOwner = 0xFFFFFFFFu;

struct ForceDirectoryOptions {
    // Permission bits of each directory created (less the umask).
    mode_t mode = 0777;
    // Whether the removal of a file that stood where a directory was needed is written to the
    // debug sink. The debug log writer turns this off, as its line would come back to it.
    bool reportRemoval = true;
    // Whether a plain file that stands where a directory is needed is removed. Restores of a
    // user's files turn this off: the entry then fails and the file is kept.
    bool removeFileInTheWay = true;
};

// Creates every missing directory above the last name of the path; true when every directory
// above the file exists afterwards (also for a name without any separator). A plain file that
// stands where a directory is needed is removed. Only the directory directly above the file
// gets the owner uid/gid, and only when neither is kKeepOwner; the callback (may be null) hears
// of every directory created. The caller's text is not changed.
bool ForceDirectoryForFile(const char* path, ForceDirectoryCallback callback, void* context, uint32_t uid,
                           uint32_t gid);
bool ForceDirectoryForFile(const char* path, ForceDirectoryCallback callback, void* context, uint32_t uid, uint32_t gid,
                           const ForceDirectoryOptions& options);

// =============================================================================================
// Files, folders and data folders
//
// The file and folder primitives that the rest of the system calls by the same names on every
// platform it is built for, the folders in which the system keeps its settings, caches and
// temporary files, and the file-related shims of operations that exist only on another
// platform. Tests and queries never throw: a failing system call gives false, 0 or an
// unchanged output. All of them follow symbolic links except IsSymbolicLinkUTF8.

// The kind of a synced entity and of a change to it. The sync subsystem gives them meaning;
// here they are only passed to the overlay-icon shim, which ignores them.
enum FileSystemEntity : int32_t {
    fseUnknown = 0,
    fseFolder = 1,
    fseFile = 2,
};
enum FileSystemOperation : int32_t {
    fsoUnknown = 0,
    fsoChanged = 1,
    fsoDeleted = 2,
    fsoRenamed = 3,
    fsoCreated = 4,
};

// stat succeeds and shows a regular file.
bool IsRegularFileUTF8(const char* path);
// lstat succeeds and the entry itself is a symbolic link (the link is not followed).
bool IsSymbolicLinkUTF8(const char* path);
// stat succeeds, whatever the kind of entry; a link whose target is missing counts as absent.
bool FileExistsUTF8(const char* path);
// Modification time in seconds since 1970; 0 when stat fails.
int64_t GetModifiedTimeUTF8(const char* path);
// Bytes available to unprivileged users on the volume holding path (available blocks times
// the fragment size). False, with freeBytes untouched, when statvfs fails.
bool GetDiskFreeSpaceUTF8(const char* path, int64_t& freeBytes);
// The first byte is "/"; an empty path is not absolute.
bool IsAbsolutePath(const char* path);
// The text after the last "/"; a path without any "/" gives an empty text.
CStr GetFilename(const char* path);
// remotePath unchanged when localRoot is empty; otherwise localRoot, less one trailing "/",
// followed by remotePath (remote paths begin with "/").
CStr RemotePathToLocalPath(const char* remotePath, const char* localRoot);

// Sets the access and the modification time of path to time. secondTime is not used on this
// platform (callers pass 0). True on success.
bool SetFileTimeUTF8(const char* path, int64_t time, int64_t secondTime);
// Copies the content of source to destination, which is created with the source's permission
// bits (less the umask) or truncated (keeping its own bits). Set-user-id and set-group-id are
// never copied, and an existing destination loses them. Owner, times and extended attributes
// are not copied. False when the source cannot be examined or opened or the
// destination cannot be created; throws xFileWriteFailed when the transfer fails after both
// were opened (a read error, a short write, or a destination that cannot be closed cleanly).
bool CopyFileUTF8(const char* source, const char* destination);

// ---------------------------------------------------------------------------------------------
// The user's umask
//
// The process keeps its own files private (its umask is narrowed at start-up); the files and
// folders it makes for a user (restores, sync downloads, the folders made for them) take the
// modes the umask of whoever started the process leaves, as files that user made would:
// 0666 and 0777 less this mask. 022 until the process start-up sets it.
void SetUserUmask(mode_t mask);
mode_t GetUserUmask();
// 0666 (a file) or 0777 (a folder) less the user's umask.
mode_t UserFileMode();
mode_t UserFolderMode();

// ---------------------------------------------------------------------------------------------
// Data folders
//
// Each folder is written with a trailing "/". The buffers are the caller's and must hold
// kDataFolderBufferSize bytes. "Root" means that the real user id is 0.
//
//   user data     $HOME/.corvane/ (working directory + "/.corvane/" without HOME)
//   system data   /etc/corvane/ for root, else the user data folder
//   cache         /var/cache/corvane/ for root, else the user data folder
//   application   the working directory + "/"
//   temporary     /tmp/
//
// The user, system and cache folders are created with every missing parent before they are
// returned, and the functions return whether that worked; the buffer holds the folder's path
// either way. A folder created for a user is private to that user (0700); the system folders
// of root can be entered by everyone, as the monitor of another user reads the status
// file there. Neither is ever writeable by other users. Existing folders keep their modes.
//
// The modes are given exactly, whatever the process's umask: the system data folder of root
// is 0711 (a monitor of another user reads the status file there by its name, but cannot list
// the folder), root's cache folder 0700 (it holds the plain content of the drive's files), a
// user's folder 0700.

const size_t kDataFolderBufferSize = 4096;

// The working directory followed by "/". When the working directory cannot be read (it was
// removed, or its path is longer than 1023 bytes) the buffer holds "./", so that nothing ever
// lands in the root folder by accident.
void GetApplicationDirectoryUTF8(char* buffer);
// A HOME so long that the folder would not fit the buffer leaves the buffer empty and gives
// false: a cut path would name some other folder.
bool GetDefaultUserDataDirectoryUTF8(char* buffer);
bool GetDefaultSystemDataDirectoryUTF8(char* buffer);
bool GetCompanyCommonCacheDirectoryUTF8(char* buffer);
CStr GetTemporaryDirectoryUTF8();

// ---------------------------------------------------------------------------------------------
// File-related shims: operations of another platform, with fixed answers here.

bool IsMappedDrive(char driveLetter);                             // false
uint32_t GetAvailableLocalDrives();                               // 0xFFFFFFFF
bool HasResourceFork(const char* path);                           // false
bool IsFATVolume(const char* path);                               // false
bool AreFileAttributesSupported(const char* path);                // IsRegularFileUTF8(path)
uint64_t SanitizeWin32FileAttributes(uint64_t attributes, bool);  // attributes unchanged
// A directory has no stored attribute block here: data null, length 0.
void GetDirectoryAttributes(const char* path, char*& data, int& length);
void SetDirectoryAttributes(const char* path, CStr data);  // does nothing
// Nothing is moved to a trash here: returns 1 and leaves the path in place, and callers then
// delete the path themselves (0 would mean that it was moved).
int MoveToTrashUTF8(const char* path);
// These three do nothing.
void SendMountPointChanged(const char* path);
void RefreshSyncFolderIcon(const char* path);
void RefreshFileOverlayIcons(const char* path, FileSystemEntity entity, FileSystemOperation operation);
bool SetSyncFolderIcon(const char* path, bool set);       // true, nothing changed
bool SetSyncFolderBusyIcon(const char* path, bool busy);  // true, nothing changed

// =============================================================================================
// Users, host and system
//
// Which user the process runs as and who owns a folder, the local user accounts, the host's
// name and IPv4 address, name look-ups, the distribution's name, the platform code and running
// a user's script. Failures are results (false, an empty text, 0xFFFFFFFF owners, a fallback
// name) except where an exception is named.

// This platform's code, 2; the codes of the other platforms' versions are 0 here.
PlatformVersion GetPlatform();
int GetWindowsVersion();
int GetMacVersion();

// The effective user and group ids of the process.
void GetRunningUserIdAndGroup(uint32_t& uid, uint32_t& gid);
// Owner and group of the nearest existing entry on the way up from path (stat, following
// links). The root folder itself is never examined: when nothing below it exists, or path is
// "/", both are 0xFFFFFFFF.
void GetFolderUserIdAndGroup(CStr path, uint32_t& uid, uint32_t& gid);
// Appends, without clearing, the login names of the accounts whose home folder begins with
// "/home/" and exists, in the order of the user database. Walks the process-wide user database
// cursor: callers do not call it from two threads at once.
void GetRegularUsers(VelmorStringArray& users);
// The login name of the real user id, or an empty text when the user database has none.
CStr GetSystemUserForCurrentProcess();

// The host name; when it cannot be read (or does not fit) "linux-computer", cut to the buffer.
// The buffer is always zero-terminated (a size of 0 writes nothing). Always true.
bool GetComputerNameUTF8(char* buffer, uint32_t size);
// The dotted IPv4 address (at most 15 characters and a terminating zero) of the first network
// interface not named exactly "lo", among the first 25 the system lists. False, with the
// buffer untouched, when there is none or the list cannot be read. hostName is not used.
bool GetHostIPAddress(const char* hostName, char* buffer);
// The IPv4 address of a name, in network byte order. A dotted address is converted directly;
// any other text (and 255.255.255.255) is looked up, and the first address of the answer
// returned. Throws xDNSLookupFailed "DNS Error Code: %d" with the resolver's error number when
// the look-up fails or has no address.
uint32_t DNSResolveName(const char* name);
// The distribution's display name from "/etc/os-release": the value of PRETTY_NAME, else the
// whole file, else "unknown Linux".
std::string GetLinuxDistroInfo();
// The same from another file.
std::string GetLinuxDistroInfoFromFile(const char* path);

// Runs the command line through the shell and returns the status system(3) reports, once the
// command has ended.
int ExecuteScriptUTF8(const char* commandLine);

// ---------------------------------------------------------------------------------------------
// Process-related shims: operations of another platform, with fixed answers here.

bool EnsureBackupAndRestorePrivileges();                                  // true
bool ImpersonateNetworkUserUTF8(const char* user, const char* password);  // false, nothing done
void RevertNetworkUserToSelf();                                           // does nothing
void SetWakeupTime(int64_t time);                                         // does nothing
void UpdateApplicationIdle(bool idle);                                    // does nothing
CStr GetDisplayNameForUser(const char* user, bool);                       // user unchanged
// Always throws xNotImplemented, without a message.
bool GetQualifiedUsername(const char* user, const char* domain, CStr& result);
// Writes value in decimal whatever the radix, and returns buffer.
char* _itoa(int value, char* buffer, int radix);

// ---------------------------------------------------------------------------------------------
// For tests only

// Makes the port layer take this as the real user id for the data folders (-1: the real one
// again), so that the folders of an ordinary user can be tested while the tests run as root.
void PortSetUserIdForTesting(int64_t uid);
// Makes GetRegularUsers read this passwd-format file instead of the user database (null: the
// user database again).
void PortSetUserDatabaseForTesting(const char* passwdFile);
// Replaces the SIOCGIFCONF query of GetHostIPAddress (null: the real one). It fills the list
// the way the kernel does and returns 0, or -1 on failure.
typedef int (*InterfaceListQuery)(int socket, struct ifconf* list);
void PortSetInterfaceQueryForTesting(InterfaceListQuery query);
// Replaces gethostbyname_r in DNSResolveName (null: the real one).
typedef int (*HostLookup)(const char* name, struct hostent* result, char* buffer, size_t size, struct hostent** found,
                          int* error);
void PortSetHostLookupForTesting(HostLookup lookup);
