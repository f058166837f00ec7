// BackupJobOracle, its asynchronous enumerator and the batch file finder (see the header).
#include "BackupJobOracle.h"

#include <cstring>
#include <memory>

#include "BackupDirectorySearch.h"
#include "BackupUtil.h"
#include "CVException.h"
#include "VFileFinder.h"
#include "VPolicyLock.h"
#include "VelmorFileTypes.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"
#include "VelmorStringUtil.h"

namespace {

// Ends any network-user impersonation when the enumeration leaves, also by an exception.
class AutoRevertNetworkUserToSelf {
public:
    // Written out because declaring the copy constructor, even as deleted, takes away the implicit
    // default constructor.
    AutoRevertNetworkUserToSelf() = default;
    ~AutoRevertNetworkUserToSelf() { RevertNetworkUserToSelf(); }
    AutoRevertNetworkUserToSelf(const AutoRevertNetworkUserToSelf&) = delete;
    AutoRevertNetworkUserToSelf& operator=(const AutoRevertNetworkUserToSelf&) = delete;
};

// True for the two include types whose fileList holds extensions and group keys. For
// IncludeListedFiles the same list holds file names, which is why SetBackupOptions asks this
// before it keeps a list.
bool UsesTypesList(int includeType)
{
    return includeType == IncludeListedTypes || includeType == ExcludeListedTypes;
}

// Compares byte for byte, so letter case counts. A null entry is taken as an empty string and
// equals "".
bool ArrayHolds(const VelmorArray<CStr, VNullMutex>& values, const char* text)
{
    for (int i = 0; i < values.Count(); ++i) {
        const CStr* value = values.GetAt(i);
        if (strcmp(value != nullptr ? value->GetString() : "", text) == 0) {
            return true;
        }
    }
    return false;
}

// Appends text to the list unless an equal entry is there; marks the item only on a change.
void AddUnlessPresent(ConfigStringArray& item, const char* text)
{
    if (ArrayHolds(item.values, text)) {
        return;
    }
    // A copy is extended and handed to Set, rather than changing item.values in place, because Set
    // is what records the change in the settings.
    VelmorStringArray values(item.values);
    values.Append(text);
    item.Set(values);
}

// Removes every entry equal to text; marks the item only on a change.
void RemoveEvery(ConfigStringArray& item, const char* text)
{
    // Builds a new list of the entries that differ, in their old order. Null entries come out as
    // empty strings.
    VelmorStringArray values(4, 25);
    for (int i = 0; i < item.values.Count(); ++i) {
        const CStr* value = item.values.GetAt(i);
        const char* entry = value != nullptr ? value->GetString() : "";
        if (strcmp(entry, text) != 0) {
            values.Append(entry);
        }
    }
    item.Set(values);
}

// The key of an extension entry: lower case, cut to what a key holds. A cut never splits a
// UTF-8 sequence, so a name that was valid text gives a key that is valid text.
CStr ExtensionKey(const char* extension)
{
    size_t length = strlen(extension);
    if (length > static_cast<size_t>(kFileTypeKeyMax)) {
        length = kFileTypeKeyMax;
        // extension[length] is the first byte cut off. While it is a UTF-8 continuation byte
        // (binary 10xxxxxx), the cut lies inside a character and moves back. If it is the third
        // byte of a three-byte character, length drops by two and the whole character goes.
        while (length > 0 && (static_cast<unsigned char>(extension[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    CStr key;
    key.AddChars(extension, 0, static_cast<unsigned>(length));
    key.MakeLower();
    return key;
}

// Atomic because the walking thread reads it while another thread may set it.
std::atomic<AsyncBackupEnumerator::FileReportedHook> fileReportedHook(nullptr);

}  // namespace

// ---------------------------------------------------------------------------------------------
// AsyncBackupEnumerator

AsyncBackupEnumerator::FileReportedHook AsyncBackupEnumerator::SetFileReportedHookForTesting(FileReportedHook hook)
{
    // Returns the hook that was set before, so a test can put it back.
    return fileReportedHook.exchange(hook);
}

// Takes ownership of folder, which the destructor deletes; the caller must hand over an object of
// its own. Nothing runs until Start.
AsyncBackupEnumerator::AsyncBackupEnumerator(BackupDirectoryConfig* folder, bool countTypes)
    : AsyncThread("AsyncBackupEnumerator"), folder(folder), countTypes(countTypes), filesSeen(0), includedFiles(0),
      includedBytes(0), typeTable(IStringHash, IStringCompare)
{
}

AsyncBackupEnumerator::~AsyncBackupEnumerator()
{
    // The walk uses the folder copy and the table: the thread ends before either goes.
    ShutdownAndWait();
    delete folder;
    VPolicyLock<VFastMutex> lock(typeTableMutex);
    typeTable.Clear(true);
}

// Called on the finished object, since the new thread goes on to use the members and callbacks set
// up by the constructor.
void AsyncBackupEnumerator::Start()
{
    StartAsyncThread(false);
}

void AsyncBackupEnumerator::ExecuteAsyncThread()
{
    // Without a job there are no settings to connect a share with, so the folder is walked as it
    // is.
    if (folder->parent != nullptr) {
        bool connected = false;
        BackupUtil::ConnectIfNetworkShare(folder->directoryName.value, folder->parent, connected);
    }
    // Declared before the search, so it is destroyed after it and a network user stays in force
    // for the whole walk.
    AutoRevertNetworkUserToSelf revert;
    BackupDirectorySearch search(folder, false);
    // Excluded files are not skipped, because OnFile counts them as seen and may count their
    // types. Links and special files stay out. The result is not used: a walk that was stopped
    // leaves the counts reached so far.
    search.EnumerateFiles(this, false, nullptr, false, false, false, false);
}

// Runs on the enumerator's thread while other threads read the counters. The counters are raised
// one after the other, so a reader may see a file counted whose bytes are not yet added.
void AsyncBackupEnumerator::OnFile(const char* listedFolder, VFoundFile* file, BackupFileIncludeState state,
                                   bool& abort)
{
    FileReportedHook hook = fileReportedHook.load();
    if (hook != nullptr) {
        hook(listedFolder, file);
    }
    // A shutdown request is noticed at the next reported entry; the destructor waits for that.
    if (AsyncShutdownRequested()) {
        abort = true;
        return;
    }
    filesSeen.fetch_add(1);
    if (state == fileIncluded) {
        includedFiles.fetch_add(1);
        includedBytes.fetch_add(file->fileSize);
    }
    // Files left out because of their type are still counted by type, so the types that are not
    // selected show their numbers as well. Files excluded by name or wildcard do not enter the
    // table.
    if (!countTypes || (state != fileIncluded && state != fileTypeExcluded)) {
        return;
    }
    CountFileType(file->fileName, file->fileSize);
}

void AsyncBackupEnumerator::OnDirectory(const char*, VFoundFile*, BackupFileIncludeState, bool& abort)
{
    // Checked here too, so that a tree of many folders and few files can also be stopped soon.
    if (AsyncShutdownRequested()) {
        abort = true;
    }
}

// Adds the file to the entry of its extension and, if the extension has a group, to the group's
// entry. Take "a.JPG" with 10 bytes and "b.jpg" with 20: both go under ".jpg", which ends with
// count 2 and size 30. Its group, if it has one, gains the same 2 and 30 and lists ".jpg" once.
void AsyncBackupEnumerator::CountFileType(const char* name, int64_t size)
{
    const char* dot = strrchr(name, '.');
    // Files without a dot share the entry with the empty key.
    const char* extension = dot != nullptr ? dot : "";
    // Looked up by the key it is kept under, so that every file of an extension longer than a
    // key lands in one entry rather than one entry each.
    CStr key = ExtensionKey(extension);
    // The group is sought with the whole extension, not with the key, which may have been cut.
    int group = GetFileGroupForFile(extension);

    // Held over both updates, so a reader does not find a file in its extension's entry that its
    // group still lacks.
    VPolicyLock<VFastMutex> lock(typeTableMutex);
    FileTypeCounts* entry = typeTable.Lookup(key);
    if (entry != nullptr) {
        entry->count += 1;
        entry->size += size;
    } else {
        entry = new FileTypeCounts(key);
        entry->count = 1;
        entry->size = size;
        CStr groupKey = FileTypeCounts::GetKeyForGroup(group);
        // The check state is worked out once, when the entry is made: an extension starts as
        // checked by its group if the folder's list holds the group's key. Later files change the
        // numbers alone.
        entry->checkState = ArrayHolds(folder->fileList.values, groupKey) ? typeCheckedByGroup : typeUnchecked;
        typeTable.Insert(entry);
    }
    // Group 0 stands for an extension without a group, which gets no group entry.
    if (group == 0) {
        return;
    }
    CStr groupKey = FileTypeCounts::GetKeyForGroup(group);
    FileTypeCounts* groupEntry = typeTable.Lookup(groupKey);
    if (groupEntry != nullptr) {
        groupEntry->count += 1;
        groupEntry->size += size;
        // The extension's own key, so that its letter-case forms join the group once.
        if (!ArrayHolds(groupEntry->extensions, key)) {
            groupEntry->extensions.Append(key);
        }
    } else {
        groupEntry = new FileTypeCounts(groupKey);
        groupEntry->count = 1;
        groupEntry->size = size;
        groupEntry->extensions.Append(key);
        typeTable.Insert(groupEntry);
    }
}

// The callback runs with the table locked, so the counting thread waits at its next file to be
// counted by type until the callback has been through the table. Callbacks should be short.
void AsyncBackupEnumerator::EnumerateFileTypes(FileTypeCallback callback, void* context)
{
    VPolicyLock<VFastMutex> lock(typeTableMutex);
    typeTable.Map(callback, context);
}

// Copies the numbers out under the lock, so the caller holds no pointer into a table that is still
// changing. For an unknown key it returns false and leaves the outputs as they were.
bool AsyncBackupEnumerator::GetFileTypeCounts(const char* key, int& count, int64_t& size, VelmorStringArray* extensions)
{
    VPolicyLock<VFastMutex> lock(typeTableMutex);
    FileTypeCounts* entry = typeTable.Lookup(key);
    if (entry == nullptr) {
        return false;
    }
    count = entry->count;
    size = entry->size;
    if (extensions != nullptr) {
        *extensions = entry->extensions;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// BackupBatchFileFinder

void BackupBatchFileFinder::OnFile(const char*, VFoundFile* file, BackupFileIncludeState state, bool& abort)
{
    // Once abort is set, further files are dropped. The others are queued at the rear and so keep
    // the order in which they were reported.
    if (!abort) {
        files.PutRear(new VFoundBackupFile(file, state));
    }
}

// Folders are not collected: a batch holds files alone.
void BackupBatchFileFinder::OnDirectory(const char*, VFoundFile*, BackupFileIncludeState, bool&) {}

// ---------------------------------------------------------------------------------------------
// BackupJobOracle: life and RPC

BackupJobOracle::BackupJobOracle(BackupJobConfig* job) : job(job), enumerator(nullptr) {}

BackupJobOracle::~BackupJobOracle()
{
    DeleteUnusedNetworkBackupDirectories();
    // Must come before the job is deleted: the enumerator's folder copy points to the job as its
    // parent, and its thread may still be using it.
    CancelBackupEnumeration();
    delete job;
}

void BackupJobOracle::HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response)
{
    const CStr& method = call->GetMethodName();
    if (method.Compare("bjo.BackupEnumerationActive") == 0) {
        response->AddParam("return", BackupEnumerationActive());
    } else if (method.Compare("bjo.CancelBackupEnumeration") == 0) {
        CancelBackupEnumeration();
    } else if (method.Compare("bjo.GetEnumerationCounts") == 0) {
        int count = 0;
        int64_t size = 0;
        // With no enumeration the answer is 0 and 0, not a fault.
        GetEnumerationCounts(count, size);
        response->AddParam("count", count);
        response->AddParam("size", static_cast<long>(size));
    } else if (method.Compare("bjo.StartBackupEnumeration") == 0) {
        // Both parameters are read before anything changes: a bad call leaves the running
        // enumeration as it was.
        bool countTypes = call->GetBoolParam("count");
        CStr text = call->GetStringParam("configuration");
        std::unique_ptr<BackupDirectoryConfig> folder(BackupDirectoryConfig::CreateFromXML(text, nullptr, 0));
        // StartBackupEnumeration works on a copy of its own, so this folder can be freed on
        // leaving the branch, also when the call throws.
        StartBackupEnumeration(folder.get(), countTypes);
    } else if (method.Compare("bjo.Delete") == 0) {
        // Deleted by the dispatcher once this call has been answered.
        dispatcher->UnregisterCallable(this, false);
        dispatcher->DeleteAfterResponse(this);
    }
    // Other names are answered empty, without a fault.
}

// ---------------------------------------------------------------------------------------------
// Queries

BackupDirectoryConfig* BackupJobOracle::GetExactBackupDirForDirectory(const char* path) const
{
    // Paths must be equal byte for byte: "/a" does not find "/a/", and letter case counts.
    for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
         folder = job->backupDirectories.NextItem(folder)) {
        if (strcmp(folder->directoryName.value, path) == 0) {
            // A loop left before its end has to cancel the iteration. Loops that run until the
            // list gives null, like the one in GetParentBackupDirForDirectory, do without it.
            job->backupDirectories.CancelIteration();
            return folder;
        }
    }
    return nullptr;
}

// Picks the deepest folder that covers the path. The candidates all contain the path, so the
// longest name is the deepest: for "/home/ann/docs", "/home/ann" (9 characters) wins over "/home"
// (5). Folders without subfolders are passed over, since they cover nothing below themselves.
BackupDirectoryConfig* BackupJobOracle::GetParentBackupDirForDirectory(const char* path) const
{
    BackupDirectoryConfig* best = nullptr;
    for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
         folder = job->backupDirectories.NextItem(folder)) {
        if (folder->includeSubdirs.value && PathContains(folder->directoryName.value, path, '/') &&
            (best == nullptr || folder->directoryName.value.GetLength() > best->directoryName.value.GetLength())) {
            best = folder;
        }
    }
    return best;
}

// An exact entry wins even if it leaves out its subfolders. match is set to matchAbove also when
// no folder is found, so the caller has to test the pointer first.
BackupDirectoryConfig* BackupJobOracle::GetBackupDirForDirectory(const char* path, BackupDirMatch& match) const
{
    BackupDirectoryConfig* exact = GetExactBackupDirForDirectory(path);
    if (exact != nullptr) {
        match = matchExact;
        return exact;
    }
    match = matchAbove;
    return GetParentBackupDirForDirectory(path);
}

bool BackupJobOracle::HasChildBackupDirs(const char* path) const
{
    for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
         folder = job->backupDirectories.NextItem(folder)) {
        if (PathContains(path, folder->directoryName.value, '/')) {
            job->backupDirectories.CancelIteration();
            return true;
        }
    }
    return false;
}

// Returns 0 for not excluded, 1 for excluded by its own entry, 2 for lying below a folder excluded
// by an entry, and 3 for excluded by a wildcard, here or further up. If "/data" excludes the
// folder "/data/a", then "/data/a" gives 1, and "/data/a/b" and "/data/a/b/f.txt" give 2.
int BackupJobOracle::CheckExcludeStatus(const char* path, bool isDirectory, BackupDirectoryConfig* folder) const
{
    // A path that no backup folder covers has no rules to be excluded by and gives 0.
    if (folder == nullptr) {
        folder = GetParentBackupDirForDirectory(path);
        if (folder == nullptr) {
            return 0;
        }
    }
    CStr parent;
    CStr name(path);
    SplitPath(path, parent, name, '/');

    // The levels above are judged first, as folders, and the outermost exclusion decides. The
    // recursion ends at the backup folder, once parent is no longer than its name.
    if (parent.GetLength() > folder->directoryName.value.GetLength()) {
        int parentStatus = CheckExcludeStatus(parent, true, folder);
        if (parentStatus == 1 || parentStatus == 2) {
            return 2;
        }
        if (parentStatus == 3) {
            return 3;
        }
    }

    const ConfigStringArray& named = isDirectory ? folder->excludeDirectories : folder->excludeFiles;
    const ConfigStringArray& wildcards =
        isDirectory ? folder->excludeDirectoriesWildcard : folder->excludeFilesWildcard;
    // This shortcut has to follow the look at the parents: a file can lie in an excluded folder
    // although both file lists are empty.
    if (named.values.Count() == 0 && wildcards.values.Count() == 0) {
        return 0;
    }
    // Entries are tried before wildcards, with and without letter case respectively, in the same
    // order as in BackupDirectorySearch, so both give the same reason for an exclusion.
    if (ShouldExclude(parent, name, named.values, false, '/')) {
        return 1;
    }
    if (ShouldExclude(parent, name, wildcards.values, true, '/')) {
        return 3;
    }
    return 0;
}

// Finds the tree state from the strongest fact down: the path's own entry, no folder covering it,
// an exclusion, and last whether the covering folder takes everything below the path or just a
// part.
BackupNodeCheckState BackupJobOracle::GetCheckStateForDirectory(const char* path) const
{
    BackupDirMatch match;
    BackupDirectoryConfig* folder = GetBackupDirForDirectory(path, match);
    if (folder != nullptr && match == matchExact) {
        // Fully checked means that nothing is held back: all files, with subfolders, and four
        // empty exclusion lists. A single entry in one of them makes the folder partial.
        bool plain = folder->includeType.value == IncludeAllFiles && folder->includeSubdirs.value &&
                     folder->excludeDirectories.values.Count() == 0 && folder->excludeFiles.values.Count() == 0 &&
                     folder->excludeDirectoriesWildcard.values.Count() == 0 &&
                     folder->excludeFilesWildcard.values.Count() == 0;
        return plain ? checkChecked : checkCheckedPartial;
    }
    if (folder == nullptr) {
        // The path itself is not backed up here; the state tells whether a backup folder lies
        // somewhere below it.
        return HasChildBackupDirs(path) ? checkChildChecked : checkUnchecked;
    }

    switch (CheckExcludeStatus(path, true, folder)) {
    case 1:
        return checkManualExcluded;
    case 2:
        return checkParentManualExcluded;
    case 3:
        return checkWildcardExcluded;
    default:
        break;
    }

    // A type rule or a wildcard can strike anywhere below the folder, so the path counts as
    // partial without a look at what it really contains.
    if (folder->includeType.value != IncludeAllFiles || folder->excludeDirectoriesWildcard.values.Count() > 0 ||
        folder->excludeFilesWildcard.values.Count() > 0) {
        return checkParentCheckedPartial;
    }
    // Entries name particular paths, so they matter only if they lie within this one. If "/data"
    // excludes "/data/a/x.txt", then "/data/a" is partial while "/data/b" stays fully checked.
    const ConfigStringArray* named[] = {&folder->excludeFiles, &folder->excludeDirectories};
    for (const ConfigStringArray* list : named) {
        for (int i = 0; i < list->values.Count(); ++i) {
            const CStr* entry = list->values.GetAt(i);
            if (entry != nullptr && PathContains(path, *entry, '/')) {
                return checkParentCheckedPartial;
            }
        }
    }
    return checkParentChecked;
}

// Follows the nearest configured folder above, so that a folder keeps its place relative to it in
// the backup. If "/home" is stored under "/backups/pc/home", then "/home/ann/docs" gives
// "/backups/pc/home/ann/docs/". With no such folder, the path is placed below the computer's name.
CStr BackupJobOracle::GetBasePathForDirectory(const char* path) const
{
    for (CStr ancestor = GetParentDirectory(path, false, '/'); !ancestor.IsEmpty();
         ancestor = GetParentDirectory(ancestor, false, '/')) {
        BackupDirectoryConfig* folder = GetExactBackupDirForDirectory(ancestor);
        if (folder == nullptr) {
            continue;
        }
        CStr basePath = folder->basePath.value;
        // A base path set without its closing "/" (advanced options take it as typed) must
        // not run into the folder's name.
        if (basePath.GetLastChar() != '/') {
            basePath += "/";
        }
        // Skips the ancestor's name and the separator after it: for "/home" that is 5 + 1
        // characters, leaving "ann/docs".
        basePath += path + ancestor.GetLength() + 1;
        if (basePath.GetLastChar() != '/') {
            basePath += "/";
        }
        return basePath;
    }

    char computerName[255];
    GetComputerNameUTF8(computerName, sizeof(computerName));
    // On a computer named "pc1", "/srv/www" becomes "/backups/pc1/srv/www/". The "/" between the
    // name and the path is added just for paths that do not bring their own.
    CStr basePath("/backups/");
    basePath += computerName;
    if (path[0] != '/') {
        basePath += "/";
    }
    basePath += path;
    // Drops the colon of a drive letter: "C:/x" continues as "C/x" below the computer's name.
    basePath.Replace(":", "");
    SanitizePath(basePath, TrailingSlashAdd, PathStyleUnix);
    return basePath;
}

// The path must be a configured backup folder, not merely lie within one. The lists are copied
// out, so changing them has no effect until SetBackupAdvancedOptions takes them back.
void BackupJobOracle::GetBackupAdvancedOptions(const char* path, CStr& basePath, VelmorStringArray& folderWildcards,
                                               VelmorStringArray& fileWildcards, bool& backupUnchanged) const
{
    BackupDirectoryConfig* backupDir = GetExactBackupDirForDirectory(path);
    CV_ASSERT(NULL != backupDir);
    basePath = backupDir->basePath.value;
    folderWildcards = backupDir->excludeDirectoriesWildcard.values;
    fileWildcards = backupDir->excludeFilesWildcard.values;
    backupUnchanged = backupDir->alwaysBackup.value;
}

NetworkShareConfig* BackupJobOracle::GetNetworkShareByPath(const char* path) const
{
    return job->GetNetworkShareByPath(path);
}

// Collects the share roots of the folders named in the "\\server\share" form; "\\server\share\dir"
// gives "\\server\share". Roots that are equal byte for byte are listed once. The caller owns the
// returned list.
VelmorStringArray* BackupJobOracle::GetNetworkBackupDirectories() const
{
    std::unique_ptr<VelmorStringArray> roots(new VelmorStringArray(4, 25));
    for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
         folder = job->backupDirectories.NextItem(folder)) {
        const char* name = folder->directoryName.value;
        // For an empty name the first test already succeeds, so name[1] is not read.
        if (name[0] != '\\' || name[1] != '\\') {
            continue;
        }
        const char* serverEnd = strchr(name + 2, '\\');
        // A name with a server and no share has no root to connect to and is left out.
        if (serverEnd == nullptr) {
            continue;
        }
        const char* shareEnd = strchr(serverEnd + 1, '\\');
        CStr root;
        // Without a further backslash the name is itself the root and is taken whole.
        root.AddChars(name, 0, shareEnd != nullptr ? static_cast<unsigned>(shareEnd - name) : strlen(name));
        if (!ArrayHolds(*roots, root)) {
            roots->Append(root);
        }
    }
    return roots.release();
}

// The caller owns the new configuration.
BackupJobConfig* BackupJobOracle::CreateBackupJobConfig() const
{
    return new BackupJobConfig(*job, false);
}

// ---------------------------------------------------------------------------------------------
// Changes

BackupDirectoryConfig* BackupJobOracle::AddBackupDirectory(const char* path, IncludeTypeSetting includeType,
                                                           bool includeSubdirs)
{
    // Held by the smart pointer until the job has taken the folder, so an exception on the way
    // frees it. This does not look for an existing entry with the same path; SetBackupOptions does
    // so before it calls here.
    std::unique_ptr<BackupDirectoryConfig> folder(new BackupDirectoryConfig);
    folder->directoryName.Set(path);
    folder->basePath.Set(GetBasePathForDirectory(path));
    folder->includeSubdirs.Set(includeSubdirs);
    folder->includeType.Set(includeType);
    job->AddBackupDirectoryConfig(folder.get());
    return folder.release();
}

void BackupJobOracle::RemoveBackupDirectory(const char* path)
{
    BackupDirectoryConfig* folder = GetExactBackupDirForDirectory(path);
    if (folder != nullptr) {
        // Taken out of the job's list before it is deleted. Pointers to this folder that were
        // handed out earlier end here; a path without an entry changes nothing.
        job->backupDirectories.Remove(folder);
        delete folder;
    }
}

// Adds, changes or removes the entry of the path. IncludeNoOwnFiles means removal here, and null
// is returned since no entry is left; otherwise the result is the entry now in force.
BackupDirectoryConfig* BackupJobOracle::SetBackupOptions(const char* path, IncludeTypeSetting includeType,
                                                         bool includeSubdirs)
{
    BackupDirectoryConfig* folder = GetExactBackupDirForDirectory(path);
    if (folder == nullptr) {
        if (includeType == IncludeNoOwnFiles) {
            return nullptr;
        }
        return AddBackupDirectory(path, includeType, includeSubdirs);
    }
    if (includeType == IncludeNoOwnFiles) {
        RemoveBackupDirectory(path);
        return nullptr;
    }
    // Type keys and file names mean nothing to each other: a switch between the two kinds of
    // list starts the new one empty.
    if (UsesTypesList(folder->includeType.value) != UsesTypesList(includeType)) {
        // Going from included to excluded types keeps the list, while going from types to
        // IncludeListedFiles empties it. This has to happen before the new include type is stored,
        // because the comparison needs the old one.
        folder->fileList.Set(VelmorStringArray(4, 25));
    }
    folder->includeType.Set(includeType);
    folder->includeSubdirs.Set(includeSubdirs);
    return folder;
}

// Replaces all four values at once, so a caller that wants to change one passes the others as
// GetBackupAdvancedOptions gave them. The path needs an entry of its own.
BackupDirectoryConfig* BackupJobOracle::SetBackupAdvancedOptions(const char* path, const char* basePath,
                                                                 const VelmorStringArray& folderWildcards,
                                                                 const VelmorStringArray& fileWildcards,
                                                                 bool backupUnchanged)
{
    BackupDirectoryConfig* backupDir = GetExactBackupDirForDirectory(path);
    CV_ASSERT(NULL != backupDir);
    backupDir->basePath.Set(basePath);
    backupDir->excludeDirectoriesWildcard.Set(folderWildcards);
    backupDir->excludeFilesWildcard.Set(fileWildcards);
    backupDir->alwaysBackup.Set(backupUnchanged);
    return backupDir;
}

void BackupJobOracle::ExcludeDirectoryFromBackup(const char* path)
{
    BackupDirectoryConfig* folder = GetParentBackupDirForDirectory(path);
    if (folder != nullptr) {
        // Stored as a full path, so the entry holds "/" and is matched against whole paths: a
        // folder of the same name elsewhere is not affected. It goes to the deepest backup folder
        // covering the path; a path outside them all is ignored.
        AddUnlessPresent(folder->excludeDirectories, path);
    }
}

void BackupJobOracle::UnexcludeDirectoryFromBackup(const char* path)
{
    BackupDirectoryConfig* folder = GetParentBackupDirForDirectory(path);
    if (folder != nullptr) {
        // Takes away entries equal to the path. An exclusion that comes from a wildcard or from a
        // folder further up stays in force.
        RemoveEvery(folder->excludeDirectories, path);
    }
}

// Expects the name without its folder, because that is what the search compares with fileList. The
// folder must not be null.
void BackupJobOracle::AddFileToListOfFiles(const char* name, BackupDirectoryConfig* folder)
{
    BackupDirectoryConfig* dirConfig = folder;
    CV_ASSERT(NULL != dirConfig);
    AddUnlessPresent(dirConfig->fileList, name);
}

// Expects the name in the same form as AddFileToListOfFiles, since entries are removed by exact
// comparison.
void BackupJobOracle::RemoveFileFromListOfFiles(const char* name, BackupDirectoryConfig* folder)
{
    BackupDirectoryConfig* dirConfig = folder;
    CV_ASSERT(NULL != dirConfig);
    RemoveEvery(dirConfig->fileList, name);
}

// Takes the full path, unlike the list of files: an entry without "/" would be matched by name and
// strike files of that name in the subfolders as well.
void BackupJobOracle::ExcludeFileFromBackup(const char* fullPath, BackupDirectoryConfig* folder)
{
    BackupDirectoryConfig* dirConfig = folder;
    CV_ASSERT(NULL != dirConfig);
    AddUnlessPresent(dirConfig->excludeFiles, fullPath);
}

// Removes the entry for the full path from this folder's list; wildcards that match the file are
// not touched.
void BackupJobOracle::UnexcludeFileFromBackup(const char* fullPath, BackupDirectoryConfig* folder)
{
    BackupDirectoryConfig* dirConfig = folder;
    CV_ASSERT(NULL != dirConfig);
    RemoveEvery(dirConfig->excludeFiles, fullPath);
}

bool BackupJobOracle::AddOrUpdateNetworkShare(const char* path, const char* username, const char* password)
{
    job->AddOrUpdateNetworkShare(path, username, password);
    return true;
}

void BackupJobOracle::DeleteUnusedNetworkBackupDirectories() {}

// ---------------------------------------------------------------------------------------------
// Enumerations

void BackupJobOracle::StartDirectoryEnumeration(BackupSearchFileFinder* finder, const char* path,
                                                BackupDirectoryConfig* folder)
{
    // Three cases: no backup folder covers the path, the path is excluded, or the rules have to be
    // applied file by file. In the first two, one state holds for all files listed.
    BackupFileIncludeState listedState = fileIncluded;
    if (folder == nullptr) {
        listedState = fileFolderNotIncluded;
    } else if (CheckExcludeStatus(path, true, folder) != 0) {
        listedState = fileParentExcluded;
    }

    if (listedState != fileIncluded) {
        // Nothing of this folder is backed up: its files are listed as they are, without rules.
        VFileFinder lister;
        bool abort = false;
        for (VFoundFile* file = lister.FindFirst(path, "*", false, false, false); file != nullptr;
             file = lister.FindNext()) {
            finder->OnFile(path, file, listedState, abort);
        }
        return;
    }

    // Made anew for each listing, so the types come from the settings as they are now.
    BackupDirectorySearch search(folder, false);
    // Lists this one folder without going deeper. Excluded files are reported with their state,
    // and links and special files are shown too, unlike in the counting walk of
    // AsyncBackupEnumerator.
    search.EnumerateFiles(finder, false, path, true, false, true, true);
}

// Works on the caller's thread and has finished when it returns. The new files are appended, so
// entries already in the list stay.
void BackupJobOracle::EnumerateDirectory(const char* path, BackupDirectoryConfig* folder, VFoundBackupFileList& files)
{
    BackupBatchFileFinder batch;
    StartDirectoryEnumeration(&batch, path, folder);
    files.AppendFrom(&batch.files);
}

void BackupJobOracle::StartBackupEnumeration(BackupDirectoryConfig* folder, bool countTypes)
{
    // The walker takes an empty path for "/" and a relative one from the service's working
    // folder: counting either would answer for files that are no part of the folder.
    if (folder->directoryName.value[0] != '/') {
        // Thrown before the cancel below, so a refused folder leaves a running enumeration and its
        // counts alone.
        CV_THROW_FORMAT(xInvalidDirectory, "Not a local folder that can be counted: \"%s\"",
                        folder->directoryName.value.GetString());
    }
    // There is one enumeration at a time. This waits for the old thread to end, and its counts are
    // gone afterwards.
    CancelBackupEnumeration();
    // The thread goes on after this call returns, so it gets its own copy; the caller may change
    // or free folder meanwhile. The enumerator owns the copy and deletes it.
    BackupDirectoryConfig* copy = new BackupDirectoryConfig(*folder, false);
    // Through this parent the walk finds the job's settings for connecting a network share and the
    // disk whose own network drive is left out. The job is not owned by the copy.
    copy->parent = job;
    enumerator = new AsyncBackupEnumerator(copy, countTypes);
    enumerator->Start();
}

void BackupJobOracle::CancelBackupEnumeration()
{
    // The destructor asks the thread to stop and waits for it. Deleting null does nothing, so this
    // can be called with no enumeration present.
    delete enumerator;
    enumerator = nullptr;
}

// An enumeration that has finished is kept, so its totals can be read until the next start or
// cancel.
void BackupJobOracle::GetEnumerationCounts(int& count, int64_t& size)
{
    count = enumerator != nullptr ? enumerator->GetIncludedFiles() : 0;
    size = enumerator != nullptr ? enumerator->GetIncludedBytes() : 0;
}

bool BackupJobOracle::BackupEnumerationActive()
{
    // Turns false when the thread ends, although the counts remain readable.
    return enumerator != nullptr && enumerator->AsyncThreadRunning();
}

int BackupJobOracle::GetFileCountUpdateValue() const
{
    // Counts excluded files too, so the value keeps rising while the included totals stand still.
    return enumerator != nullptr ? enumerator->GetFilesSeen() : 0;
}

void BackupJobOracle::EnumerateFileTypes(AsyncBackupEnumerator::FileTypeCallback callback, void* context)
{
    // Without an enumeration the callback is not called at all. Otherwise it runs under the lock
    // of the type table.
    if (enumerator != nullptr) {
        enumerator->EnumerateFileTypes(callback, context);
    }
}
