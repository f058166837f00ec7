// FileSnapshotManager: the port layer's access to local files on the road of every backup and
// restore. A backup turns one local entry (regular file, directory, symbolic link, pipe, socket
// or device node) into a stream handed to an IBackupCallback: key/value attributes, then the
// extended metadata (access ACL and extended attributes) as one byte stream, then, for a
// regular file, the content in blocks of 1 MiB. A restore recreates the entry from an
// IRestoreCallback and puts owner, permission bits, ACL and extended attributes back; the
// times are put back by a separate call once the caller has moved the entry to its final name.
// Hard links are the caller's business (CreateHardlinkUTF8).
//
// The class also offers the plain file primitives that file-by-file backup and folder sync use.
// It holds no state and takes no locks: any number of threads may use one object at once.
// Paths are UTF-8 byte strings handed to the system unchanged.
//
// Links are never followed. A backup describes a link as a link (lstat, its whole target text,
// no ACL of whatever it points to). A restore never writes through a link, in any component of
// its path: each folder on the way is opened without following a link, so an earlier restored
// link "dir" -> "/elsewhere" makes a later "dir/file" fail instead of writing to
// "/elsewhere/file". Content replaces a link found at the path itself, and owner, mode, ACL,
// extended attributes and times land on the entry at the path. The forms that take a restore
// folder (root) follow links in the root only, which the user chose; the forms that take a
// whole path follow none, from "/" on.
//
// A restored entry stays private to its owner (file 0600, folder 0700, special file 0600) until
// its content is complete and its stored mode is put back. When the caller asked for no owner
// and mode (BackupFileOptionNoSecurity), an entry the restore made becomes the user's as if
// the user had made it in the destination: the owner and group of the folder it lies in, and
// the modes the user's umask leaves (UserFileMode, UserFolderMode); an entry that was there
// keeps its own, and so does one the caller restores under another name to replace it (see
// RestoreFile). A mode, ACL or extended attribute that cannot be put back fails the restore;
// an owner that cannot be set (a restore by a user other than root) is only a debug line.
//
// The restore data come from storage and are treated as outside input: a malformed metadata
// stream or attribute value fails with a CVException before anything of it is applied.
//
// What this file does not do: walk folders (VFileFinder), decide what is backed up, store the
// stream anywhere (the callbacks do), or move a restored entry to its final name.
#pragma once

#include <stdio.h>

#include <cstdint>

#include "CStrMgr.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPlatform.h"

class VFoundFile;

// The kind of a local entry, as a bit set formed from its VFoundFile (BackupFileTypeOf).
enum BackupFileType : int32_t {
    BackupFileTypeFile = 0,          // regular file: the only kind whose content is streamed
    BackupFileTypeDirectory = 1,     // directory
    BackupFileTypeSymbolicLink = 2,  // symbolic link: its target travels as the key "target"
    BackupFileTypeSpecial = 4,       // pipe, socket or device node: recreated from "attr" and "rdevid"
};

// 4 when the record is a special file, plus 2 for a symbolic link, plus 1 for a directory.
BackupFileType BackupFileTypeOf(const VFoundFile& file);

// Options of backup and restore, as a bit set; other bits are ignored here. With both bits (3)
// a restore puts back neither owner, permission bits nor extended metadata, which is how a
// caller retries an entry whose extended metadata could not be restored.
enum BackupFileOptions : int32_t {
    // Backup: no extended metadata. Restore: no owner, group or permission bits, and the
    // extended metadata stream is not read.
    BackupFileOptionNoSecurity = 1,
    // Backup: no extended metadata. Restore: the extended metadata stream is not read; owner,
    // group and permission bits are still put back.
    BackupFileOptionNoExtendedMetadata = 2,
};

// Receives the backup stream of one entry, in this order: every WriteKVMetadata; then, when
// there is extended metadata, StartBulkMetadataBackup and its WriteBulkMetadata calls; then,
// for a regular file that is not empty, StartFileBackup and its WriteFileData calls. An
// exception thrown by any of them ends the entry's backup and reaches the caller.
class IBackupCallback {
public:
    virtual ~IBackupCallback() = default;
    // The extended metadata stream begins; platform is the code of the machine that captured
    // it. No record need follow.
    virtual void StartBulkMetadataBackup(PlatformVersion platform) = 0;
    // The next bytes of the extended metadata stream. A record comes in two calls: its header
    // (name, zero byte, length digits, zero byte), then its value unless the value is empty.
    virtual void WriteBulkMetadata(const char* data, int length) = 0;
    // The content of a regular file begins; not called for an empty file.
    virtual void StartFileBackup() = 0;
    // The next content block; remaining is the size measured when the file was opened minus
    // every byte delivered so far, this block included (negative when the file grew).
    virtual void WriteFileData(const char* data, int length, int64_t remaining) = 0;
    // One key/value attribute.
    virtual void WriteKVMetadata(const char* key, const char* value) = 0;
};

// Supplies what was stored for one entry.
class IRestoreCallback {
public:
    virtual ~IRestoreCallback() = default;
    // The platform code and byte length of the stored extended metadata stream. The caller
    // presets PlatformLinux and 0, so an implementation with nothing to report may leave both.
    virtual void QueryBulkMetadata(PlatformVersion& platform, int64_t& length) = 0;
    // Copies the next bytes of the stored stream, at most capacity, and returns their count;
    // at least 1 while bytes remain.
    virtual int ReadBulkMetadata(char* buffer, int capacity) = 0;
    // The content length in bytes.
    virtual void QueryFileData(int64_t& length) = 0;
    // Copies the next content bytes, at most capacity, and returns their count: at least 1
    // while content remains, 0 or less once it is exhausted. When the extended metadata stream
    // was not read, the implementation skips it itself before the first content byte.
    virtual int ReadFileData(char* buffer, int capacity) = 0;
    // The value stored for the key, empty when there is none.
    virtual CStr ReadKVMetadata(const char* key) = 0;
};

// Stream formats (all numbers decimal ASCII).
//
// Key/value attributes, in this order:
//   "attr"    the mode word from lstat (type and permission bits), unsigned (0100644 -> 33188)
//   "nlinks"  the hard-link count, low 32 bits, signed
//   "rdevid"  the device number of a special file, 0 for any other entry, 64-bit
//   "uid", "gid"  owner and group, unsigned
//   "target"  only for a symbolic link: its whole target text
//   "mtime", "ctime", "atime"  seconds since 1970, the low 32 bits, unsigned
//
// Extended metadata stream: records of
//   name, 0x00, value length (digits, no sign, no padding), 0x00, value (exactly that many bytes)
// First "com.corvane.acl" with the access ACL in the long text form of acl_to_text (when the
// entry has one that converts), then one record per extended attribute in the order llistxattr
// gives. "system.posix_acl_access" is left out, as the ACL record carries it already;
// "system.posix_acl_default" (a folder's default ACL) travels as an ordinary attribute. The
// stream is tagged with the platform code and a restore applies only its own platform's.
//
// Content: blocks of at most 1 MiB.
class FileSnapshotManager {
public:
    // The flag (read through a file system snapshot) has no effect on this platform.
    explicit FileSnapshotManager(bool useSnapshot = false);
    ~FileSnapshotManager();
    FileSnapshotManager(const FileSnapshotManager&) = delete;
    FileSnapshotManager& operator=(const FileSnapshotManager&) = delete;

    // ---- Plain file primitives

    // The file opened as fopen "rb" when forReading, else "wb" (made or emptied): its folder as
    // a folder the user chose (OpenChosenFolder), the file itself never through a link (ELOOP),
    // nor, for reading, a pipe or device (ENXIO). Throws xFileOpenFailed "%s (%d)" (system
    // error text, error number). The caller closes the stream with CloseFile.
    FILE* OpenUTF8(const char* path, bool forReading);
    // The regular file `relativePath` below `root` for reading, reached through descriptors and
    // only when it is still what the scan saw (OpenEntryBelow): no link below root is followed
    // and a file swapped since the scan is not opened. Throws xFileOpenFailed. This is how a
    // file in a folder that another user can write is read.
    FILE* OpenScannedUTF8(const char* root, const char* relativePath, const EntryIdentity* scanned);
    // The same below a folder already held open (`root`, which stays the caller's; `shownRoot` is
    // its name for messages): the folder is not looked up by name again.
    FILE* OpenScannedUTF8(int root, const char* shownRoot, const char* relativePath, const EntryIdentity* scanned);
    // Closes the stream; null is ignored.
    void CloseFile(FILE* file);
    // Reads up to length bytes; the count, 0 at the end of the file or on an error.
    int64_t ReadFile(void* buffer, int length, FILE* file);
    // Writes; the count written.
    int64_t WriteFile(const void* data, int length, FILE* file);
    // Reads up to the first 1024 bytes and goes back to the start; reports nothing.
    void TestFileReadable(FILE* file);
    // The size of the open file; leaves the position at the start.
    int64_t GetFileSize(FILE* file);
    // fstat of the open file: modification and status change times, Windows attribute bits
    // (always 0 here) and the mode word. False, with the outputs untouched, when fstat fails.
    bool GetFileInfo(FILE* file, int64_t& modifiedTime, int64_t& changeTime, uint32_t& windowsAttributes,
                     uint32_t& unixMode);
    // The free GetFileInformation (lstat into the record).
    bool GetFileInformation(const char* path, VFoundFile& file);
    // llistxattr and lgetxattr of the entry itself (never a link's target), unchanged; its
    // folder is reached as OpenUTF8 reaches it. -1 with errno when the entry cannot be held.
    long ListExtendedAttributes(const char* path, char* buffer, long size);
    long GetExtendedAttributeValue(const char* path, const char* name, void* buffer, long size);

    // ---- Backup

    // Writes the key/value attributes of the entry. Throws xFileReadFailed when lstat fails,
    // xInvalidLinkTarget when a link's target cannot be read.
    void BackupKVAttributes(BackupFileType type, const char* path, IBackupCallback* cb);
    // The whole backup stream of one entry: attributes, extended metadata unless an option bit
    // is set, and the content of a regular file. Throws xExtendedAttribute when the extended
    // attributes cannot be read, the content's open failure rethrown, xFileReadFailed when the
    // content cannot be read to its end, and whatever a callback throws.
    void BackupFile(BackupFileType type, const char* path, IBackupCallback* cb, BackupFileOptions options);
    // The same for the entry `relativePath` below `root`, its folders entered without following
    // a link (OpenFolderBelow) and, when `scanned` is given, only while it is the entry the
    // scan saw (else xFileReadFailed). Everything is read from the entry looked up once.
    void BackupFile(BackupFileType type, const char* root, const char* relativePath, const EntryIdentity* scanned,
                    IBackupCallback* cb, BackupFileOptions options);

    // ---- Restore (the caller's order: RestoreFile, then after any rename
    // RestoreAttributesToFinalFile on the final path)
    //
    // Each comes in two forms: a whole path, walked from "/" without following any link (".."
    // is refused); or a restore folder `root`, which may lie below links, and the entry's path
    // below it, whose names come from storage: it may begin with one "/", and an empty, "." or
    // ".." name in it is refused (xInvalidPath) before anything is touched. A folder on the way
    // that is a link fails the step as the system would for a path that cannot be reached
    // (ELOOP), with the step's own code. RestoreFile and RestoreAttributesToFinalFile also come
    // in a third form for a caller that restores many entries of one folder: the folder held
    // open by the caller (reached without following links; it stays the caller's), one plain
    // name in it (an empty, ".", ".." or "/"-holding name is refused with xInvalidPath), and the
    // path shown in messages; nothing is walked.

    // Creates a symbolic link or special file and, unless NoSecurity is set, puts owner, group
    // and permission bits back (a link never gets a mode). Throws xFileWriteFailed when the mode
    // cannot be set.
    void RestoreKVAttributes(BackupFileType type, const char* path, IRestoreCallback* cb, BackupFileOptions options);
    void RestoreKVAttributes(BackupFileType type, const char* root, const char* relativePath, IRestoreCallback* cb,
                             BackupFileOptions options);
    // The whole restore of one entry except its times. A failure after the content was written
    // leaves the written file in place and runs none of the later steps. Throws
    // xCreateDirectoryFailed when a folder cannot be made (something else is in its place),
    // xExtendedAttribute when the ACL or an extended attribute cannot be put back.
    void RestoreFile(BackupFileType type, const char* path, IRestoreCallback* cb, BackupFileOptions options);
    void RestoreFile(BackupFileType type, const char* root, const char* relativePath, IRestoreCallback* cb,
                     BackupFileOptions options);
    // `replacedName` (held-folder form only): the name in the same folder of the entry that the
    // caller will replace with this one by a rename. Without owner and mode (NoSecurity), the
    // new entry then takes the owner, group and permission bits of that entry, when it is of
    // the same kind, instead of the folder owner's and the user's modes: a replaced file keeps
    // what its user gave it.
    void RestoreFile(BackupFileType type, int folder, const char* name, const char* shownPath, IRestoreCallback* cb,
                     BackupFileOptions options, const char* replacedName = nullptr);
    // Puts access and modification times back on the entry itself (a link's own times).
    static void RestoreAttributesToFinalFile(const char* path, IRestoreCallback* cb);
    static void RestoreAttributesToFinalFile(const char* root, const char* relativePath, IRestoreCallback* cb);
    static void RestoreAttributesToFinalFile(int folder, const char* name, const char* shownPath, IRestoreCallback* cb);
};

// The permission bits every restore gives a file it puts into a folder: `mode` without its
// set-uid and set-gid bits unless `fileOwner` (the file's owner once restored) is `folderOwner`
// (the owner of the folder it is restored into). A stored owner and mode are only what the
// version says, and a user can make a version say owner 0 and 04755 on another machine: set-id
// bits on a file of someone else's in a user's folder would let the user run it as that someone.
// When bits are taken away the restore warns, naming `shownPath`.
mode_t RestoredFileMode(mode_t mode, uid_t fileOwner, uid_t folderOwner, const char* shownPath);

// link(existingPath, newPath), both paths walked as the whole-path restore forms walk them (no
// link followed on the way, no ".."); throws xCreateHardlinkFailed "%s (%d)".
void CreateHardlinkUTF8(const char* newPath, const char* existingPath);
// The same for two paths below a restore folder, checked and walked as the restore forms do
// (no empty, "." or ".." name, xInvalidPath; no link followed below root), so that neither the
// new name nor the file it names lies outside the restore folder.
void CreateHardlinkUTF8(const char* root, const char* newRelativePath, const char* existingRelativePath);
// symlink(target, linkPath), linkPath walked as the whole-path restore forms walk it; throws
// xCreateSymbolicLinkFailed "%s (%d)".
void CreateSymbolicLinkUTF8(const char* linkPath, const char* target);
