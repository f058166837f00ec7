// BackupJobOracle: answers every question that the backup-selection model asks about one backup
// job, and makes every change to it: which backup folder covers a local path, the check state
// of a folder, the remote base path a new backup folder gets, the exclusion lists, the advanced
// options, the list of files or types of a backup folder and the job's network shares. It also
// lists the files of one folder with their include states, and counts on a thread of its own
// (AsyncBackupEnumerator) how many files and bytes a backup folder would take, also per type.
//
// Two owners: the selection controller keeps one over the job it edits; the monitor can create
// one on its own over RPC ("bjo.Create" with a job's XML) and call its "bjo." methods to count
// what a backup folder would back up.
//
// Paths are compared exactly (letter case counts); "inside" means equal, or beginning with the
// other path followed by "/".
//
// Threads: every operation of the oracle runs on the thread that serves the monitor's calls,
// one at a time; the oracle itself takes no lock. Its enumerator runs one thread beside it; the
// counters are atomic and the type table with its entries is guarded by the table's lock, which
// EnumerateFileTypes holds for its whole walk, so a reader never sees an entry half changed.
#pragma once

#include <atomic>
#include <cstdint>

#include "AsyncThread.h"
#include "BackupSearchFileFinder.h"
#include "BackupSelectionStates.h"
#include "CStrMgr.h"
#include "CVConfiguration.h"
#include "FileTypeCounts.h"
#include "VFastMutex.h"
#include "VFoundBackupFileList.h"
#include "VXRDispatcher.h"
#include "VelmorHash.h"
#include "VelmorStringArray.h"

class VFoundFile;

// The asynchronous counting that both the selection controller and the monitor's stand-alone
// oracle use.
class IBackupJobOracle {
public:
    virtual ~IBackupJobOracle() {}

    // Stops and discards a running or finished enumeration (with its counts), then starts
    // counting the backup folder on a new thread. The folder is copied: the caller keeps it.
    virtual void StartBackupEnumeration(BackupDirectoryConfig* folder, bool countTypes) = 0;
    // Stops and discards the enumeration; none is left.
    virtual void CancelBackupEnumeration() = 0;
    // Included files and their bytes so far (0 and 0 without an enumeration); they grow while
    // the thread runs and keep their values after it ends, until the next start or cancel.
    virtual void GetEnumerationCounts(int& count, int64_t& size) = 0;
    // True while the enumeration's thread runs.
    virtual bool BackupEnumerationActive() = 0;
};

// Counts the files of one backup folder on its own thread ("AsyncBackupEnumerator"): files
// seen, files included with their bytes and, when asked, a table of counts per extension and per
// file group. Deleting it stops its thread and waits for it before anything it uses is freed.
class AsyncBackupEnumerator : public AsyncThread, public BackupSearchFileFinder {
public:
    // The entries of the type table: extension keys and group keys, letter case ignored.
    typedef VelmorHash<FileTypeCounts, const char*, const char*, 100> TypeTable;
    // Called for each entry of the type table; false stops the walk.
    typedef bool (*FileTypeCallback)(FileTypeCounts* entry, void* context);

    // Takes ownership of folder (a copy made for this enumerator). The thread is not started.
    AsyncBackupEnumerator(BackupDirectoryConfig* folder, bool countTypes);
    ~AsyncBackupEnumerator() override;

    // Starts the walk on the thread (normal priority).
    void Start();

    // The walk's receiver; they run on the enumerator's thread.
    void OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort) override;
    void OnDirectory(const char* folder, VFoundFile* dir, BackupFileIncludeState state, bool& abort) override;

    // Any thread. Readers accept values one file behind.
    int GetFilesSeen() const { return filesSeen.load(); }
    int GetIncludedFiles() const { return includedFiles.load(); }
    int64_t GetIncludedBytes() const { return includedBytes.load(); }

    // Passes every entry of the type table, in table order, to callback until it answers false;
    // holds the table's lock for the whole walk, so the enumeration thread waits meanwhile and
    // the callback sees every entry whole. Any thread.
    void EnumerateFileTypes(FileTypeCallback callback, void* context);
    // The entry of key (letter case ignored), copied into out under the table's lock; false
    // when there is none. Any thread.
    bool GetFileTypeCounts(const char* key, int& count, int64_t& size, VelmorStringArray* extensions);

    BackupDirectoryConfig* GetFolder() const { return folder; }

    // For tests only: a function called on the enumeration thread with every file reported,
    // before anything else is done with it (null: none). Install it before an enumeration
    // starts and remove it after the enumerator is gone; returns the one it replaced.
    typedef void (*FileReportedHook)(const char* folder, VFoundFile* file);
    static FileReportedHook SetFileReportedHookForTesting(FileReportedHook hook);

protected:
    void ExecuteAsyncThread() override;

private:
    // Adds one file to its extension's entry and its group's entry (under the table's lock).
    void CountFileType(const char* name, int64_t size);

    BackupDirectoryConfig* folder;  // owned copy; its job back-reference is the oracle's job
    bool countTypes;
    std::atomic<int32_t> filesSeen;
    std::atomic<int32_t> includedFiles;
    std::atomic<int64_t> includedBytes;
    mutable VFastMutex typeTableMutex;
    TypeTable typeTable;  // owns its entries
};

// Collects the files a listing reports, with their include states.
class BackupBatchFileFinder : public BackupSearchFileFinder {
public:
    void OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort) override;
    void OnDirectory(const char* folder, VFoundFile* dir, BackupFileIncludeState state, bool& abort) override;

    VFoundBackupFileList files;
};

// How a backup folder relates to a path: the path itself, or a folder above it that takes
// sub-folders.
enum BackupDirMatch : int32_t {
    matchExact = 0,
    matchAbove = 1,
};

class BackupJobOracle : public IBackupJobOracle, public VXRCallable {
public:
    // Takes ownership of job.
    explicit BackupJobOracle(BackupJobConfig* job);
    // Cancels the enumeration (joining its thread), then deletes the job.
    ~BackupJobOracle() override;
    BackupJobOracle(const BackupJobOracle&) = delete;
    BackupJobOracle& operator=(const BackupJobOracle&) = delete;

    // The "bjo." methods; names it does not serve are answered empty.
    void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) override;

    BackupJobConfig* GetJob() const { return job; }

    // --- Queries ---

    // The first backup folder whose name equals path, or null.
    BackupDirectoryConfig* GetExactBackupDirForDirectory(const char* path) const;
    // The longest-named backup folder that takes sub-folders and whose name is path or lies
    // above it (the first of equally long ones), or null.
    BackupDirectoryConfig* GetParentBackupDirForDirectory(const char* path) const;
    // The exact backup folder (match = matchExact), else the one above as
    // GetParentBackupDirForDirectory (match = matchAbove, also when null is returned).
    BackupDirectoryConfig* GetBackupDirForDirectory(const char* path, BackupDirMatch& match) const;
    // True when some backup folder is path or lies inside it.
    bool HasChildBackupDirs(const char* path) const;
    // 0 not excluded; 1 named in the excluded folders or files; 2 an ancestor is named in the
    // excluded folders; 3 matched by a wildcard (itself or an ancestor). folder null: the
    // backup folder above path (none: 0).
    int CheckExcludeStatus(const char* path, bool isDirectory, BackupDirectoryConfig* folder) const;
    BackupNodeCheckState GetCheckStateForDirectory(const char* path) const;
    // Where a new backup folder at path keeps its files on the online disk.
    CStr GetBasePathForDirectory(const char* path) const;
    // The advanced options of the backup folder at path; xAssertFailed when path is no backup
    // folder.
    void GetBackupAdvancedOptions(const char* path, CStr& basePath, VelmorStringArray& folderWildcards,
                                  VelmorStringArray& fileWildcards, bool& backupUnchanged) const;
    NetworkShareConfig* GetNetworkShareByPath(const char* path) const;
    // A new list (the caller owns it) of the share roots of the backup folders named by a
    // network path ("\\server\share"), each once.
    VelmorStringArray* GetNetworkBackupDirectories() const;
    // A new copy of the job; the caller owns it.
    BackupJobConfig* CreateBackupJobConfig() const;

    // --- Changes ---

    BackupDirectoryConfig* AddBackupDirectory(const char* path, IncludeTypeSetting includeType, bool includeSubdirs);
    void RemoveBackupDirectory(const char* path);
    // Makes path a backup folder with these options, changes its options, or (IncludeNoOwnFiles)
    // removes it; returns the backup folder, or null when there is none afterwards.
    BackupDirectoryConfig* SetBackupOptions(const char* path, IncludeTypeSetting includeType, bool includeSubdirs);
    // xAssertFailed when path is no backup folder; the job is then unchanged.
    BackupDirectoryConfig* SetBackupAdvancedOptions(const char* path, const char* basePath,
                                                    const VelmorStringArray& folderWildcards,
                                                    const VelmorStringArray& fileWildcards, bool backupUnchanged);
    void ExcludeDirectoryFromBackup(const char* path);
    void UnexcludeDirectoryFromBackup(const char* path);
    // These four throw xAssertFailed without a backup folder.
    void AddFileToListOfFiles(const char* name, BackupDirectoryConfig* folder);
    void RemoveFileFromListOfFiles(const char* name, BackupDirectoryConfig* folder);
    void ExcludeFileFromBackup(const char* fullPath, BackupDirectoryConfig* folder);
    void UnexcludeFileFromBackup(const char* fullPath, BackupDirectoryConfig* folder);
    bool AddOrUpdateNetworkShare(const char* path, const char* username, const char* password);
    // Nothing to do on this platform.
    void DeleteUnusedNetworkBackupDirectories();

    // --- Enumerations ---

    // Lists the files of the one folder path (no sub-folders) to finder with their include
    // states; folder is the backup folder covering path, or null.
    void StartDirectoryEnumeration(BackupSearchFileFinder* finder, const char* path, BackupDirectoryConfig* folder);
    // The same listing, appended to files.
    void EnumerateDirectory(const char* path, BackupDirectoryConfig* folder, VFoundBackupFileList& files);

    // Throws xInvalidDirectory, leaving the enumeration as it was, for a folder whose name is
    // not an absolute local path.
    void StartBackupEnumeration(BackupDirectoryConfig* folder, bool countTypes) override;
    void CancelBackupEnumeration() override;
    void GetEnumerationCounts(int& count, int64_t& size) override;
    bool BackupEnumerationActive() override;
    // The enumerator's files-seen count (its progress value); 0 without one.
    int GetFileCountUpdateValue() const;
    // The enumerator's type table, entry by entry (see AsyncBackupEnumerator); nothing without
    // an enumerator.
    void EnumerateFileTypes(AsyncBackupEnumerator::FileTypeCallback callback, void* context);
    // The running or finished enumerator, or null.
    AsyncBackupEnumerator* GetEnumerator() const { return enumerator; }

private:
    BackupJobConfig* job;               // owned
    AsyncBackupEnumerator* enumerator;  // owned; null while none was started
};
