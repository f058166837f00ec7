// RestoreFileList: the files and folders a user chose to restore, with the restore options. The
// monitor's restore dialogs build it; it crosses the RPC boundary only in its XML form (an
// object parameter "rfList"); the service rebuilds it and hands it to a restore from a backup
// vault or to the file-by-file restore from the online disk, whose owner deletes it.
//
// What it is not: a check of the paths it carries. The texts come from outside and are kept as
// bytes; the restore that turns them into local paths checks them.
//
// XML form (one line, no declaration; every text through XMLEncode, numbers in decimal):
//
//     <restoreFileList defaultOwner='OWNER' restoreOptions='OPTIONS'><restoreFiles>
//     <file remotePath='R' remoteFileName='NAME' localPath='L' localFileName='NAME'
//           lastModified='T' hasResourceFork='0|1' isLocalRestore='0|1' isDir='0|1' fileSize='N' />
//     ...</restoreFiles><strings><s>PATH</s>...</strings></restoreFileList>
//
// R and L are indexes into the string table <strings>, which holds every distinct folder text
// once in the order of first use (for each entry the local folder first, then the remote one).
// Reading takes the children of <restoreFiles> and <strings> whatever their names, with the
// defaults restoreOptions 0, names empty, lastModified, hasResourceFork, isDir and fileSize 0,
// isLocalRestore 1; an index that is no number or lies outside the table stops the reading
// (xAssertFailed "idx < stringsArraySize") with the entries before it kept.
//
// Memory: every entry and every text lives in the list's arena; consecutive entries of one
// folder share the folder's text, and a local name equal to the remote name shares its text.
// Removed entries keep their memory until Clear or the list's end.
//
// No lock: one thread at a time uses a list.
#pragma once

#include <cstdint>

#include "BlockAllocator.h"
#include "CStrMgr.h"
#include "FileSnapshotManager.h"
#include "VXRSerializer.h"
#include "VelmorList.h"

class SyncJob;
class VXMLElement;

// Restore option bit beside the two of BackupFileOptions: restore only the files missing from
// the destination folder.
const BackupFileOptions BackupFileOptionOnlyMissingFiles = static_cast<BackupFileOptions>(4);

// One entry. Texts point into the list's arena (or at a constant "/"); never write to them.
struct _RestoreFileInfo {
    // For a file the folder with its trailing separator; for a folder entry its whole path.
    char* remotePath;
    // The file's name; empty for a folder entry.
    char* remoteFileName;
    char* localPath;
    char* localFileName;
    // From the online disk: the file's modification time (seconds since 1970). From a backup
    // vault: the id of the backup to restore from.
    int64_t lastModified;
    bool hasResourceFork;
    int64_t fileSize;
    // True: the destination is a local path. False: a path on the online disk.
    bool isLocalRestore;
    // The sync job that asked for the download, not owned; null for a user's restore.
    SyncJob* syncJob;
    bool rename;
    // The row of the restore dialog the entry came from; 0 when unknown.
    int32_t selectionIndex;
    bool isDirectory;
    // Filled and read by the file-by-file restore only; never serialised.
    int64_t fileAttributes;
    // The stored permission bits, owner and group of the remote file (-1: none stored), for
    // a restore that puts them back. Filled and read by the file-by-file restore only.
    int64_t storedMode;
    int64_t storedUid;
    int64_t storedGid;
    // The stored file type bits (S_IFMT; -1: none stored): a link made on the network drive
    // is stored as its target's text with the type S_IFLNK.
    int64_t storedType;
    _RestoreFileInfo* m_Next[1];
    _RestoreFileInfo* m_Prev[1];
};

class RestoreFileList : public VXRDirectlySerializable {
public:
    RestoreFileList();
    ~RestoreFileList() override;
    RestoreFileList(const RestoreFileList&) = delete;
    RestoreFileList& operator=(const RestoreFileList&) = delete;

    // Adds an entry from two whole paths. A folder's paths are kept whole with empty names; a
    // file's are cut at their last separator ("/" for a path that begins with "/", else a
    // backslash) into folder and name. Adds fileSize to the total size.
    void AddRestoreFile(const char* remoteFullPath, const char* localFullPath, bool isDir, bool hasResourceFork,
                        int64_t lastModified, bool isLocalRestore, int64_t fileSize, SyncJob* job, bool rename,
                        int index);
    // Appends an entry whose texts are already in this list's arena; adds fileSize to the
    // total size.
    void AddRestoreFile(char* remotePath, char* remoteName, char* localPath, char* localName, bool isDir,
                        bool hasResourceFork, int64_t lastModified, bool isLocalRestore, int64_t fileSize, SyncJob* job,
                        bool rename, int index);

    // Cuts fullPath (not null) after its last separator: folder gets the text up to and with
    // the separator (lastFolder itself when equal), name the rest (lastName itself when
    // equal); other texts are new arena copies. Without a separator the folder is "/" and the
    // name the whole path.
    void ExtractPathParts(const char* fullPath, char*& folder, char*& name, char* lastFolder, char* lastName);

    // Removes every entry of that selection index and subtracts its size from the total.
    void RemoveFilesForIndex(int index);
    // True when every bit of `options` is set in the restore options (so always for 0).
    bool HasRestoreOption(BackupFileOptions options) const;
    int Count() const { return m_Files.Count(); }
    // The sum of the entries' sizes; past either end of 64 bits it stays at the limit.
    int64_t GetTotalSize() const
    {
        return m_TotalSize > INT64_MAX ? INT64_MAX : m_TotalSize < INT64_MIN ? INT64_MIN : static_cast<int64_t>(m_TotalSize);
    }
    // The entries in order, for iteration (GetFirst, NextItem); the list keeps them.
    const VelmorList<_RestoreFileInfo, VNullMutex, 0>& GetFiles() const { return m_Files; }

    // Forgets every entry and text and sets the total size to 0; the default owner and the
    // options stay.
    virtual void Clear();

    // strcmp of the local paths, then of the local file names.
    static int RestoreFileCompare(_RestoreFileInfo** a, _RestoreFileInfo** b);
    // Sorts the entries by RestoreFileCompare and keeps one entry per destination: the first
    // of equal ones in the list's order. The sizes of the dropped ones leave the total size.
    void RemoveDupes();

    // Appends the XML form (file comment).
    void SerializeTo(CStr& out) override;
    // Reads the XML form from the child "restoreFileList" of `parent` and appends its entries.
    void DeserializeFrom(VXMLElement* parent) override;

    // The owner for restored files, "uid:gid" in decimal; empty: none.
    CStr defaultOwner;
    // BackupFileOptions bits, and BackupFileOptionOnlyMissingFiles.
    BackupFileOptions restoreOptions;

private:
    char* CopyText(const char* text);

    VelmorList<_RestoreFileInfo, VNullMutex, 0> m_Files;
    // Kept exact, wider than any size: sizes come from outside, and a sum cut at the limit
    // would depend on the order of the entries and go wrong when entries are removed.
    __int128 m_TotalSize;
    BlockAllocator m_Arena;
    // The folder texts of the last file added on each side, shared with the next entry of the
    // same folder; null at first and after Clear or a new reading.
    char* m_LastRemoteFolder;
    char* m_LastLocalFolder;
};
