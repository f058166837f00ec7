// Directory utilities and file probes: deleting a folder tree, creating a folder with its
// missing parents and an owner, and the probes the engine runs before it relies on a folder
// (has sub-folders, is empty, is writeable, is reachable, is on a mounted volume, tells letter
// case apart) or a file (is in use, its size).
//
// Local UTF-8 paths with "/" separators. Failures are results (false, -1), never exceptions,
// except for the programming errors named below. Symbolic links are never followed into:
// a tree is deleted without touching what a link inside it points to. Probe files are created
// exclusively under names nobody else uses and removed again, so an entry planted in a folder
// can never make a probe write to some other file.
//
// Any thread may call these functions. The only shared state is the cache of case-sensitivity
// answers, guarded by its own lock.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CStrMgr.h"
#include "VelmorStringArray.h"

// Removes the directory with every regular file and sub-directory in it. Symbolic links and
// special files are left in place (not even a link itself is removed), so a directory holding
// one stays; if path itself is a symbolic link nothing is removed. Returns 0 when the directory
// itself was removed (and at once, removing nothing, for an empty path), else -1.
int DeleteDirectory(const char* path);

// Creates the directory and its missing parents; only the directory itself gets the owner, and
// only when neither id is 0xFFFFFFFF. True when the directory exists afterwards; false when a
// file stands where one of the folders is needed (the file is kept).
bool ForceCreateDirectory(const char* path, uint32_t uid, uint32_t gid);

// Owns one file descriptor and closes it when it goes (or when another takes its place).
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : m_Fd(fd) {}
    ~OwnedFd() { Reset(-1); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int Get() const { return m_Fd; }
    void Reset(int fd);
    // Hands the descriptor to the caller, who closes it.
    int Release()
    {
        const int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }

private:
    int m_Fd;
};

// Opens the folder a user chose, `path` (absolute, or relative to the working folder), as an
// O_PATH directory descriptor the caller closes, or -1 with errno. The path may go through
// links, as a user's chosen folder may: each is read from the link itself and followed only
// when root made it or it leads to a folder of the link's own owner (EACCES otherwise), so a
// user who can swap a folder of the path for a link leads the service into no folder of
// someone else's. The service opens a chosen folder this way once and works below it through
// the descriptor (the *BelowAt forms).
int OpenChosenFolder(const char* path);

// Opens the folder `relative` below `root` without following a link in any component below
// root; root itself is the caller's choice and is opened as OpenChosenFolder opens it. `relative` is a
// "/"-separated path (leading, trailing and doubled separators allowed, "" for root itself)
// whose components come from outside: an empty, "." or ".." component is refused (EINVAL).
// With `create`, each missing folder is made for the user whose files go there: it gets the
// user's folder mode (UserFolderMode, 0755 under the usual umask; not the process's private
// one) and, when neither id is kKeepOwner (0xFFFFFFFF), that owner, else the owner of the folder
// it is made in, without following a link. Returns an
// O_PATH directory descriptor (usable as the folder of the *at calls) that the caller closes,
// or -1 with errno set: ELOOP when a component is a link, ENOTDIR when it is something else
// that is not a folder, ENOENT when one is missing and `create` is off. Nothing that stands in
// the way is removed.
int OpenFolderBelow(const char* root, const char* relative, bool create, uint32_t uid, uint32_t gid);
// The same from a folder already held open (`root`, a directory descriptor, O_PATH or not, that
// stays the caller's): a folder the user chose is resolved once, when it is opened, and every
// later walk starts from that descriptor instead of from its name again.
int OpenFolderBelowAt(int root, const char* relative, bool create, uint32_t uid, uint32_t gid);

// Opens the folder a user chose, as OpenChosenFolder does, making it first when it is missing:
// the nearest folder of `path` that exists is opened by the chosen-folder rules, and the rest
// is made below that descriptor as OpenFolderBelowAt makes it (each new folder the user's mode
// and owner `uid`/`gid`, else its parent's owner), never by the path again. So a folder of the
// path that another user swaps for a link makes the call refuse (EACCES, ELOOP) or make the
// folder where the path really is, never anything in a folder of someone else's. Returns an
// O_PATH directory descriptor the caller closes, or -1 with errno: EACCES for a link to
// someone else's folder, ELOOP for a link that stands where a folder is to be made, ENOTDIR for
// a file in the way (it is kept), EINVAL for an empty path or a "." or ".." among the missing
// folders.
int OpenOrMakeChosenFolder(const char* path, uint32_t uid, uint32_t gid);

// What a scan saw of an entry (its lstat): device, inode and the type bits of its mode. A
// later act on the entry checks that the name still reaches this entry; an identity with inode
// 0 checks nothing.
struct EntryIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t type = 0;  // mode & S_IFMT
};
EntryIdentity IdentityOf(uint64_t device, uint64_t inode, uint64_t mode);

// Opens the entry `name` (one plain name) in the folder held by `folder` without following a
// link, and only when it is still `scanned` (when given): the name is looked up once, as an
// O_PATH handle, and that handle's fstat is what is checked. `flags` is O_PATH (a handle that
// only names the entry, a link or special file included: for fchownat, fstat) or the access
// flags of open(2) (O_RDONLY, O_WRONLY, O_RDWR, O_DIRECTORY may be added); a regular file or
// folder is then opened for real without blocking or becoming the controlling terminal, and
// kept only when it is the entry the handle holds. A link is never opened (ELOOP), and neither
// is a pipe, socket or device (ENXIO): opening one can block or act. Returns the descriptor
// (blocking again), its fstat in *found when not null, or -1 with errno: ELOOP, ENXIO, ESTALE
// (not the scanned entry, or swapped between the look-up and the open), or the system's.
int OpenEntryAt(int folder, const char* name, int flags, const EntryIdentity* scanned, struct stat* found);

// The same for the entry `relative` below `root`: its folders are entered as OpenFolderBelow
// enters them (no link followed below root; EINVAL for an empty, "." or ".." name), then the
// entry is opened as OpenEntryAt opens it. This is how the service reaches a file in a folder
// that another user can write: whatever that user swaps in after the scan, the descriptor is of
// the entry the scan saw, or there is none.
int OpenEntryBelow(const char* root, const char* relative, int flags, const EntryIdentity* scanned, struct stat* found);
// The same from a folder already held open (OpenFolderBelowAt).
int OpenEntryBelowAt(int root, const char* relative, int flags, const EntryIdentity* scanned, struct stat* found);

// The length of the shortest of `roots` (folders the user chose, trailing "/" ignored) that is
// `path` itself or a folder above it, else 0: the part of a walked path below it is the part a
// later read enters without following links (OpenEntryBelow).
size_t ChosenRootLength(const char* path, const std::vector<std::string>& roots);

// True when the directory holds at least one sub-directory (links to directories not counted).
bool HasSubFolders(const char* path);
// True when the directory holds no entry other than special files; a directory that cannot be
// opened counts as empty.
bool IsDirectoryEmpty(const char* path);
// True when a file can be created in the directory (a probe file is made and removed).
bool IsDirectoryWriteableUTF8(const char* path);

// True when the directory is reachable: it lists an entry, or a file can be created in it, or
// (with tryAncestors) that holds for an ancestor below the top level. A failed probe is run
// once more after 250 ms. Each folder is opened as OpenChosenFolder opens it and probed through
// that descriptor (a folder it refuses is not reachable). A null path throws xAssertFailed
// "0 != backupDir".
bool IsDirectoryOnline(const char* path, bool tryAncestors);

// No volume list exists on this platform: empties the list and returns true.
bool EnumerateMountedVolumes(VelmorStringArray& list);
// True when the volume holding the path is present: for a path under /mnt/ its mount folder
// (/mnt/usb for /mnt/usb/dir/file) exists and is not empty; for any other path the path or an
// ancestor below "/" exists as a directory.
bool IsParentVolumeMounted(CStr path);

// True when names that differ only in letter case are different files in the directory. The
// answer for a path text is probed once and then kept for the life of the process; a
// directory in which nothing can be created answers false.
bool IsDirectoryCaseSensitive(const char* path);
// The same for a folder already held open (`folder`, a directory descriptor that stays the
// caller's, O_PATH or not): the probe files are made and removed in that folder through the
// descriptor, and the answer is kept under `path`, the folder's name, so that a later call by
// that name gets it without probing again.
bool IsDirectoryCaseSensitiveAt(int folder, const char* path);

// True when the file exists in the application directory (the working directory); false when
// the two together would be longer than 1023 bytes.
bool FileExistsInApplicationDirectoryUTF8(const char* name);
// True when the file exists but cannot be opened for appending. The contents are not changed.
bool FileInUse(const char* path);
// Size from stat, -1 when the file cannot be examined.
int64_t GetFileSizeUTF8(const char* path);
// Size of an open file; leaves the position at the start of the file. A null file throws
// xAssertFailed.
int64_t GetFileSizeFromHandle(FILE* file);
// Sets the access and the modification time to time.
bool SetFileTimeUTF8(const char* path, int64_t time);

// ---------------------------------------------------------------------------------------------
// For tests only

// The pause between the two runs of the online probe; replaceable so that tests need not wait.
// Returns the previous function (null means the real sleep); null restores the real sleep.
typedef void (*ProbeSleepFunction)(int milliseconds);
ProbeSleepFunction SetProbeSleepForTesting(ProbeSleepFunction sleep);
// Makes IsParentVolumeMounted treat this folder (ending with "/") as the folder of mount
// points instead of "/mnt/"; null restores "/mnt/".
void SetMountFolderForTesting(const char* folder);
// Forgets every cached case-sensitivity answer.
void ResetCaseSensitivityCacheForTesting();
