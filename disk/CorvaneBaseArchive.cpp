// The archive of old versions: which overwritten or deleted files are kept, the names of the
// kept versions, the recent archive events that let a file and its "._" companion share one
// time (and keep an unchanged version from being archived twice), trimming to the kept count,
// and the cleanup of expired versions. The layouts do the archiving itself with these answers.
//
// Archive listings are worked on sorted: files before directories; directories by full path;
// files by original name (the "._" prefix kept) and, within a name, newest archive time first.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorTime.h"

namespace {

// Picks which file versions go to the archive, names them, and later deletes the surplus.
// ShouldArchive only checks settings; ClaimFileArchivePath then picks a name and records it in
// m_RecentArchives as one locked step, and WithdrawArchiveClaim takes that record back.
// TrimArchiveOfFile and the recursive CleanupArchiveDirectory both count versions by position, so
// they depend on the order FilterAndSortArchiveListing sets up. Settings come from
// m_RunningConfig, and without it the archive path is empty, which turns naming and cleanup off.
const char kResourceForkPrefix[] = "._";
const int64_t kBytesPerMiB = 1048576;
const int64_t kSecondsPerDay = 86400;
// Above this many entries the archive listing is sorted with the library sort.
const int kSmallSortLimit = 99;

// Owns a listing and frees it through DeleteDirectoryList on every exit, exceptions included.
// Entries that must outlive the listing have to be cloned, as TrimArchiveOfFile does.
typedef std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> ListingHolder;

// The path with a "._" prefix of its file name removed; `isResourceFork` tells whether there
// was one.
CStr StripResourceFork(const char* path, bool& isResourceFork)
{
    // The name points into the path itself, so the pointer difference is the prefix's offset: for
    // "/docs/._a.txt" it is 6, and removing two characters there leaves "/docs/a.txt".
    const char* name = ExtractFileName(path, '/');
    isResourceFork = strncmp(name, kResourceForkPrefix, 2) == 0;
    if (!isResourceFork) {
        return CStr(path);
    }
    CStr stripped(path);
    stripped.RemoveMiddle(static_cast<unsigned>(name - path), 2);
    return stripped;
}

// The time comes from the archive name, not from the entry's modification time. Callers pass names
// that FilterAndSortArchiveListing has already accepted.
int64_t ArchiveTimeOf(const DirectoryEntry* entry)
{
    int64_t time = 0;
    IsArchiveFile(entry->GetFileNameFromPath(), nullptr, &time, nullptr);
    return time;
}

int CompareArchiveEntries(DirectoryEntry* a, DirectoryEntry* b)
{
    if (a->isDirectory != b->isDirectory) {
        return a->isDirectory ? 1 : -1;
    }
    if (a->isDirectory) {
        return strcmp(a->GetPath(), b->GetPath());
    }
    // A file and its "._" companion differ here, so they form separate groups and their versions
    // are counted apart.
    int byName = strcmp(a->GetOriginalFileNameFromPath(), b->GetOriginalFileNameFromPath());
    if (byName != 0) {
        return byName;
    }
    int64_t timeA = ArchiveTimeOf(a);
    int64_t timeB = ArchiveTimeOf(b);
    if (timeA == timeB) {
        return 0;
    }
    // The times are compared rather than subtracted, since a 64-bit difference need not fit the
    // int result. 1700000200 sorts before 1700000100.
    return timeA > timeB ? -1 : 1;
}

int CompareArchiveEntryPointers(DirectoryEntry** a, DirectoryEntry** b)
{
    return CompareArchiveEntries(*a, *b);
}

// These names are dropped from a listing like other files that are not archives, but without a
// debug line for each.
bool IsQuietNonArchive(const char* name)
{
    return strcmp(name, ".DS_Store") == 0 || strcmp(name, "._.DS_Store") == 0 || strcmp(name, "Thumbs.db") == 0;
}

}  // namespace

CStr CorvaneBase::GetArchivePath() const
{
    return m_RunningConfig != nullptr ? m_RunningConfig->archivePath.value : CStr();
}

// ---------------------------------------------------------------------------------------------
// Which files are archived

bool CorvaneBase::ShouldArchive(const char* path, int runId, bool isDelete, int64_t size, BackupJobConfig* job)
{
    if (m_RunningConfig == nullptr) {
        return false;
    }
    CStr archivePath = GetArchivePath();
    // An empty archive path has length 0, so the comparison matches every path and nothing is
    // archived. Otherwise this keeps archived versions from being archived again.
    if (strncmp(path, archivePath, archivePath.GetLength()) == 0) {
        return false;
    }
    const ConfigArchiveSettings& settings =
        (job != nullptr && job->customArchiveConfig.value) ? job->archiveConfig : m_RunningConfig->archiveConfig;
    if (isDelete ? !settings.archiveDeleted.value : !settings.archiveUpdated.value) {
        return false;
    }
    // Run 0 needs the bit of value 2, other runs the bit of value 1. With a flag of 2, run 7 gives
    // 2 & 1 = 0 and is refused, while run 0 passes; a flag of 3 admits both.
    int flag = m_RunningConfig->archiveFlag.value;
    if ((flag & (runId == 0 ? 2 : 1)) == 0) {
        return false;
    }
    // Zero or less means no size limit. The cast comes before the multiplication so that the
    // product is 64-bit. A limit of 10 gives 10485760 bytes, and a file of exactly that size is
    // still archived.
    if (settings.maxArchiveSize.value > 0 &&
        static_cast<int64_t>(settings.maxArchiveSize.value) * kBytesPerMiB < size) {
        return false;
    }
    const char* name = ExtractFileName(path, '/');
    if (strcmp(name, ".DS_Store") == 0 || strcmp(name, "._.DS_Store") == 0) {
        return false;
    }
    // The exclusions are always the disk's own, also for a job with its own settings.
    const ConfigArchiveSettings& disk = m_RunningConfig->archiveConfig;
    if (disk.enableExcludeFolders.value) {
        for (int i = 0; i < disk.archiveExcludeFolders.values.Count(); ++i) {
            const CStr* folder = disk.archiveExcludeFolders.values.GetAt(i);
            if (folder != nullptr && folder->NotEmpty() && PathContains(*folder, path, '/')) {
                return false;
            }
        }
    }
    // Patterns are matched against the file name alone, while the folder exclusions above look at
    // the whole path. Null and empty entries exclude nothing in both lists.
    if (disk.enableExcludeTypes.value) {
        for (int i = 0; i < disk.archiveExcludeTypes.values.Count(); ++i) {
            const CStr* pattern = disk.archiveExcludeTypes.values.GetAt(i);
            if (pattern != nullptr && pattern->NotEmpty() && MatchWildcard(*pattern, name, false, true, '/')) {
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Names of archived versions and the recent archive events

bool CorvaneBase::GetFileArchivePath(const char* path, int64_t modifiedTime, bool& sharedTime, CStr& archivePath,
                                     int64_t& archiveTime, const char* marker, bool* alreadyArchived)
{
    // Both flags are reset before the first return, so the caller can read them after a refusal
    // too. archivePath and archiveTime are written only on success.
    sharedTime = false;
    if (alreadyArchived != nullptr) {
        *alreadyArchived = false;
    }
    CStr base = GetArchivePath();
    // The leading slash also guarantees that the search for the last slash below finds one.
    if (base.IsEmpty() || base[0] != '/') {
        return false;
    }
    bool isResourceFork = false;
    CStr filePath = StripResourceFork(path, isResourceFork);

    // The current time is the default. The walk may replace it with the companion's time, or with
    // 0, which means that no name is given out.
    int64_t time = Now();
    for (_RecentArchiveFile* record = m_RecentArchives.BeginIteration(); record != nullptr;
         record = m_RecentArchives.NextItem(record)) {
        if (record->path.Compare(filePath) != 0) {
            continue;
        }
        if (record->isResourceFork == isResourceFork) {
            // A modification time of 0 never matches, so such a file is archived each time.
            // alreadyArchived needs an equal, non-empty marker as well; without it the call still
            // returns false, but leaves that flag unset.
            if (modifiedTime != 0 && record->modifiedTime == modifiedTime) {
                // This very version was archived a moment ago.
                if (alreadyArchived != nullptr && marker != nullptr && marker[0] != '\0' &&
                    record->marker.Compare(marker) == 0) {
                    *alreadyArchived = true;
                }
                time = 0;
                m_RecentArchives.CancelIteration();
                break;
            }
            // Another version of the same file decides nothing; a companion's record may still
            // follow further back in the list.
            continue;
        }
        // A record lends its time once. If "a.txt" was archived at 1700000000, "._a.txt" takes
        // that time and marks the record; a later companion version finds it used and keeps the
        // current time.
        if (!record->companionUsed) {
            time = record->archiveTime;
            record->companionUsed = true;
            sharedTime = true;
        }
        // The first companion record met ends the search even when it is used up, so that the time
        // of an older pair is not picked up. A walk left early has to be ended with
        // CancelIteration.
        m_RecentArchives.CancelIteration();
        break;
    }
    if (time == 0) {
        return false;
    }

    CStr result = base;
    result += filePath;
    int slash = result.ReverseFind('/');
    CStr prefix;
    // The prefix goes in front of the bare name, and "._" moves ahead of it. With base "/Archive"
    // and time 1700000000, "/docs/._a.txt" becomes "/Archive/docs/._ARCHIVE1700000000-a.txt".
    // Padding to ten digits keeps the time field's width even for small values.
    prefix.Format("%sARCHIVE%010ld-", isResourceFork ? kResourceForkPrefix : "", static_cast<long>(time));
    result.InsertAt(static_cast<unsigned>(slash + 1), prefix);
    archivePath = result;
    archiveTime = time;
    return true;
}

// Looks up the name and records it under one lock, so a second thread with the same version finds
// the first one's record instead of claiming it too. The record exists before the archiving is
// done, so a claim that comes to nothing must be withdrawn.
bool CorvaneBase::ClaimFileArchivePath(const char* path, int64_t modifiedTime, const char* marker, bool& sharedTime,
                                       CStr& archivePath, int64_t& archiveTime, bool& alreadyArchived)
{
    // The list's mutex is recursive: the walk and the record below take it again.
    m_RecentArchives.Lock();
    try {
        bool claimed =
            GetFileArchivePath(path, modifiedTime, sharedTime, archivePath, archiveTime, marker, &alreadyArchived);
        if (claimed) {
            // A version that borrowed its companion's time is recorded as used at once, so neither
            // half of the pair lends that time again.
            AddRecentArchive(path, modifiedTime, archiveTime, sharedTime, marker);
        }
        m_RecentArchives.Unlock();
        return claimed;
    } catch (...) {
        m_RecentArchives.Unlock();
        throw;
    }
}

// Removes the record of a claim, so that the next attempt is not taken for a version already
// archived. The arguments must be those of the claim; when no record matches, nothing happens.
void CorvaneBase::WithdrawArchiveClaim(const char* path, int64_t modifiedTime, const char* marker)
{
    bool isResourceFork = false;
    CStr filePath = StripResourceFork(path, isResourceFork);
    m_RecentArchives.Lock();
    _RecentArchiveFile* found = nullptr;
    for (_RecentArchiveFile* record = m_RecentArchives.BeginIteration(); record != nullptr;
         record = m_RecentArchives.NextItem(record)) {
        // A null marker is compared as an empty string, the form in which AddRecentArchive stores
        // it.
        if (record->path.Compare(filePath) == 0 && record->isResourceFork == isResourceFork &&
            record->modifiedTime == modifiedTime && record->marker.Compare(marker != nullptr ? marker : "") == 0) {
            found = record;
            m_RecentArchives.CancelIteration();
            break;
        }
    }
    // The removal waits until the walk has ended, while the outer lock still keeps other threads
    // from changing the list in between.
    if (found != nullptr) {
        m_RecentArchives.Remove(found);
        m_RecentArchivePool.Release(found);
    }
    m_RecentArchives.Unlock();
}

void CorvaneBase::AddRecentArchive(const char* path, int64_t modifiedTime, int64_t archiveTime, bool companionUsed,
                                   const char* marker)
{
    bool isResourceFork = false;
    CStr filePath = StripResourceFork(path, isResourceFork);
    _RecentArchiveFile* record = nullptr;
    if (m_RecentArchives.Count() < kRecentArchiveCount) {
        record = m_RecentArchivePool.Get();
    } else {
        // New records go to the front, so the last one is the oldest. When the list is full it is
        // reused, which forgets that archive event.
        record = m_RecentArchives.RemoveLast();
        if (record == nullptr) {
            record = m_RecentArchivePool.Get();
        }
    }
    // The record may be a reused one, so every field is overwritten and the links are cleared
    // before it enters the list again.
    record->path = filePath;
    record->isResourceFork = isResourceFork;
    record->archiveTime = archiveTime;
    record->modifiedTime = modifiedTime;
    record->companionUsed = companionUsed;
    record->marker = marker != nullptr ? marker : "";
    record->m_Next[0] = nullptr;
    record->m_Prev[0] = nullptr;
    m_RecentArchives.PutFront(record);
}

// ---------------------------------------------------------------------------------------------
// Archive listings

void CorvaneBase::FilterAndSortArchiveListing(DirectoryList* listing, const char* folder)
{
    DirectoryEntry* entry = listing->GetFirst();
    while (entry != nullptr) {
        // The successor is read first, because the entry may be removed and deleted below.
        DirectoryEntry* next = entry->m_Next[0];
        bool drop = false;
        if (!entry->HasPath()) {
            VELMOR_DEBUG_PRINT(3, "Archive Cleanup: Null fileName in listing for %s", folder);
            // Directories stay in the listing when they have a path, since the cleanup descends
            // into them.
            drop = true;
        } else if (!entry->isDirectory && !IsArchiveFile(entry->GetFileNameFromPath(), nullptr, nullptr, nullptr)) {
            if (!IsQuietNonArchive(entry->GetFileNameFromPath())) {
                VELMOR_DEBUG_PRINT(3, "Archive Cleanup: File is not an archive: %s", entry->GetPath());
            }
            drop = true;
        }
        if (drop) {
            listing->Remove(entry);
            delete entry;
        }
        entry = next;
    }
    // The comparators must not throw (the library sort cannot pass an exception on): check
    // every file first.
    for (DirectoryEntry* file = listing->GetFirst(); file != nullptr; file = file->m_Next[0]) {
        if (!file->isDirectory && !IsArchiveFile(file->GetFileNameFromPath(), nullptr, nullptr, nullptr)) {
            CV_THROW(xAssertFailed, "isArchive");
        }
    }
    if (listing->Count() > kSmallSortLimit) {
        listing->LargeSort(&CompareArchiveEntryPointers);
    } else {
        listing->SmallSort(&CompareArchiveEntries);
    }
}

// Here a folder stands only for itself. Callers loop over the result, so they also handle several
// folders.
std::vector<CStr> CorvaneBase::GetArchiveFolders(const char* folder)
{
    return {CStr(folder)};
}

void CorvaneBase::TrimArchiveOfFile(const char* archivePath, int runId, BackupJobConfig* job)
{
    if (m_RunningConfig == nullptr) {
        return;
    }
    // A job with its own archive settings brings its own count, as in ShouldArchive. Zero or less
    // keeps every version.
    int limit = (job != nullptr && job->customArchiveConfig.value)
                    ? job->archiveConfig.maxArchiveCount.value
                    : m_RunningConfig->archiveConfig.maxArchiveCount.value;
    if (limit <= 0) {
        return;
    }
    CStr folder;
    CStr name;
    if (!SplitPath(archivePath, folder, name, '/')) {
        return;
    }
    CStr original = ArchiveFilenameToOriginalFilename(name);

    // The file's versions in every folder that stands for its archive folder, newest first: a
    // version in a second folder counts as much as one beside it, or it would stay for good.
    std::vector<std::unique_ptr<DirectoryEntry>> versions;
    for (const CStr& twin : GetArchiveFolders(folder)) {
        ListingHolder listing(GetDirectoryListing(twin, nullptr), &DeleteDirectoryList);
        if (listing == nullptr) {
            continue;
        }
        FilterAndSortArchiveListing(listing.get(), twin);
        for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            if (!entry->isDirectory && entry->GetOriginalFileNameFromPath().Compare(original) == 0) {
                // The listing is freed at the end of this pass, while the versions are needed
                // after all folders are read, so the entry is cloned.
                versions.emplace_back(entry->Clone());
            }
        }
    }
    // Each listing was sorted on its own, but their concatenation is not. All versions share one
    // original name here, so the comparison comes down to the archive time; equal times keep the
    // folder order.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const std::unique_ptr<DirectoryEntry>& a, const std::unique_ptr<DirectoryEntry>& b) {
                         return CompareArchiveEntries(a.get(), b.get()) < 0;
                     });
    // With a limit of 3 and five versions, indexes 3 and 4, the two oldest, are deleted.
    for (size_t i = static_cast<size_t>(limit); i < versions.size(); ++i) {
        VELMOR_DEBUG_PRINT(5, "  deleting archive %s", versions[i]->GetPath());
        DeleteFileEntry(versions[i].get(), runId, job);
    }
}

// ---------------------------------------------------------------------------------------------
// Cleanup of expired versions

void CorvaneBase::RunArchiveCleanup(int days)
{
    // -1 asks for the configured duration. If the result is still negative, nothing is cleaned and
    // no cleanup time is stored.
    if (days == -1) {
        days = m_RunningConfig != nullptr ? m_RunningConfig->archiveCleanupConfig.archiveDuration.value : -1;
    }
    if (days < 0) {
        return;
    }
    CStr operationText("Online Disk: ");
    if (m_RunningConfig != nullptr) {
        operationText += m_RunningConfig->GetDisplayName();
    }
    ActiveOperation operation(&m_ActiveOperations, ArchiveCleanup, operationText);
    // For 30 days the cutoff lies 2592000 seconds back. With 0 days it is the present moment, so
    // only the minimum count holds back older versions.
    int64_t cutoff = Now() - static_cast<int64_t>(days) * kSecondsPerDay;
    CStr archivePath = GetArchivePath();
    // Without a proper archive folder the walk would start at the root and delete the user's
    // empty folders: archiving is off then, and so is its cleanup.
    if (archivePath.NotEmpty() && archivePath[0] == '/') {
        // A second archive folder that another client made at the same moment ages alike.
        std::vector<CStr> folders = GetArchiveFolders(archivePath);
        if (folders.empty()) {
            folders.push_back(archivePath);
        }
        for (const CStr& folder : folders) {
            CleanupArchiveDirectory(folder, cutoff, &operation, 0);
        }
    }
    // Reached also when there was no archive folder to walk, but not when a cancel or a failure
    // left the walk by an exception; the old time then stays.
    UpdateArchiveCleanupTime(Now());
}

// Cleans one folder and its subfolders, and returns how many archived versions remain in that
// tree. The configuration is used unchecked: RunArchiveCleanup calls this only with a non-empty
// archive path, which requires one.
int CorvaneBase::CleanupArchiveDirectory(const char* folder, int64_t cutoff, ActiveOperation* operation, int runId)
{
    int minCount = m_RunningConfig->archiveCleanupConfig.minArchiveCount.value;
    int maxCount = m_RunningConfig->archiveConfig.maxArchiveCount.value;

    ListingHolder listing(GetDirectoryListing(folder, nullptr), &DeleteDirectoryList);
    FilterAndSortArchiveListing(listing.get(), folder);

    int remaining = 0;
    int counter = 0;
    CStr previous;
    bool havePrevious = false;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (operation->IsCancelled()) {
            CV_THROW(xOperationAborted, "The archive cleanup was cancelled");
        }
        if (entry->isDirectory) {
            // Subfolders are finished first, and one left with no versions is deleted by its
            // parent. The top folder itself is not deleted, as RunArchiveCleanup ignores the
            // returned count.
            int inside = CleanupArchiveDirectory(entry->GetPath(), cutoff, operation, runId);
            if (inside == 0) {
                CancelSource cancel;
                cancel.operation = operation;
                DeleteDirectoryEntry(entry, cancel, runId, nullptr);
            }
            remaining += inside;
            continue;
        }
        CStr original = entry->GetOriginalFileNameFromPath();
        // Versions of one name are adjacent and newest first, so the counter is the version's
        // rank. havePrevious makes the first file start at 1 whatever its name.
        if (!havePrevious || original.Compare(previous) != 0) {
            counter = 1;
        } else {
            ++counter;
        }
        previous = original;
        havePrevious = true;
        // Age alone never removes the newest minCount versions. With a minimum of 2 and a maximum
        // of 5, seven expired versions shrink to two; if none has expired, ranks 6 and 7 go. The
        // maximum applies even where it is below the minimum.
        bool expired = ArchiveTimeOf(entry) < cutoff && counter > minCount;
        bool tooMany = maxCount > 0 && counter > maxCount;
        if (expired || tooMany) {
            VELMOR_DEBUG_PRINT(5, "  deleting expired archive: %s", entry->GetPath());
            DeleteFileEntry(entry, runId, nullptr);
        } else {
            ++remaining;
        }
    }
    return remaining;
}

// Returns 0 both when no time is stored and when reading it raises a CVException, so callers
// cannot tell the two apart.
int64_t CorvaneBase::GetLastArchiveCleanupTime()
{
    try {
        CStr value;
        if (m_CacheDB.GetKeyValue("lastarchivetime", value)) {
            return strtoll(value, nullptr, 10);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to read archive cleanup timestamp");
    }
    return 0;
}

// Stores the time as decimal text, the form GetLastArchiveCleanupTime parses. A CVException while
// storing is only logged, so it does not make a finished cleanup fail.
void CorvaneBase::UpdateArchiveCleanupTime(int64_t time)
{
    try {
        CStr value;
        value.Format("%ld", static_cast<long>(time));
        m_CacheDB.AddUpdateKeyValue("lastarchivetime", value);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to write archive cleanup timestamp");
    }
}
