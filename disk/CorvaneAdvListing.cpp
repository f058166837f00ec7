// Listing a directory of the 2.0 layout: one storage listing of the directory's marker, each
// pointer name read back into an entry, duplicate names repaired; and the version checks and
// write-backs that the directory cache and the file cache ask of the disk.
//
// Listing, step by step:
//
//     root:   prefix "ROOT/"; a missing "0.dir" is written at once (an empty disk)
//     other:  the directory's entry from its parent's listing (none: no directory);
//             its pointer missing -> drop the parent's cached listing and look again once;
//             still missing -> write the pointer again (the listing is then dirty)
//             prefix "<marker>/"
//     then:   every object under the prefix -> one entry; names that cannot be read are
//             skipped; of two names of one marker only the one CorvaneAdvNames::PrefersName
//             picks stays in the listing (a move or a rename between its two steps); entries
//             sharing a path, ordered by their pointers' times and, within one second, by their
//             markers (CompareVersionAge) -> an empty folder beside another folder leaves the
//             listing; an older one of the newest's marker is a stale pointer of that file and
//             leaves it too; an older file beside a newer file younger than the late-landing
//             window leaves it as well (IsChangeStillUnderWay: the newer one may be a change
//             between its two steps, whose writer removes the older one next); the other older
//             ones get new names, except the old version of a
//             replace this client recorded, and the version of a failed write of this client
//             whose pointer landed after a later write of the file (which takes the name back),
//             which go instead, also from the names an earlier listing gave them (see
//             FinishPendingReplacesInListing); a renamed file version whose pointer and content
//             are both gone by then (an overwrite under way when the listing was taken has
//             removed it) loses its new name again and leaves the listing
//
// A listing deletes no name of its own accord: only the renaming of the older of two entries
// of one path, and the replaces this client recorded, change the store.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "CacheDB.h"
#include "CorvaneAdv.h"
#include "CorvaneAdvNames.h"
#include "CorvaneSupport.h"
#include "DirectoryCache.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorTime.h"

namespace {

typedef std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> ListingHolder;

// Which of two entries of one path is the newer version, the one that keeps the name: the one
// whose pointer the store dates later (a move or a rename keeps its marker, so only the pointer
// tells when it was put at the name), and within one second the one with the later marker (a
// write draws its marker after the one it replaces; byte order would not do, a marker's second
// is written low byte first). A failed write whose pointer lands after a later write of the
// file thereby looks newer: the writer's own listing puts it aside (see
// FinishPendingReplacesInListing). Negative, 0 or positive like strcmp. The consistency
// check's query (ConsistencyDB) orders a name's pointers by the same key.
int CompareVersionAge(const DirectoryEntry& a, const DirectoryEntry& b)
{
    if (a.modifiedTime != b.modifiedTime) {
        return a.modifiedTime < b.modifiedTime ? -1 : 1;
    }
    return CorvaneAdvNames::CompareMarkers(a.GetMarker() != nullptr ? a.GetMarker() : "",
                                           b.GetMarker() != nullptr ? b.GetMarker() : "");
}

int CompareForDuplicates(DirectoryEntry** a, DirectoryEntry** b)
{
    int byPath = strcmp((*a)->GetPath(), (*b)->GetPath());
    if (byPath != 0) {
        return byPath;
    }
    return CompareVersionAge(**a, **b);
}

// Whether a version that a listing met has been removed since: its pointer and its content are
// both gone. Checked after its new name was written: while the old pointer is still there, a
// removal that comes later looks for other pointers of the marker after deleting it, finds the
// new name and keeps the content. A check that fails counts as still there.
bool WasRemovedSinceListed(BaseStorageRequest* storage, const char* pointer, const char* contentObject)
{
    try {
        return !storage->CheckObjectExists(pointer) && !storage->CheckObjectExists(contentObject);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot tell whether %s is still stored", pointer);
        return false;
    }
}

// How many passes over recorded replaces run on this thread. Finishing one may list another
// folder (the archive's), and listing that folder looks its entry up in the listing of its
// parent: for a file in the root, the very listing being finished.
thread_local int finishingReplaces = 0;

struct Finishing {
    Finishing() { ++finishingReplaces; }
    ~Finishing() { --finishingReplaces; }
};

// Another file pointer at `version`'s path in the listing, of another marker.
bool HasOtherVersionAtPath(DirectoryList* list, const DirectoryEntry* version)
{
    for (const DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (entry != version && !entry->isDirectory && entry->GetMarker() != nullptr &&
            strcmp(entry->GetPath(), version->GetPath()) == 0 && strcmp(entry->GetMarker(), version->GetMarker()) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listing

DirectoryList* CorvaneAdv::GetNetworkDirectoryListing(const char* path, CStr& etag, bool& dirty)
{
    int64_t start = Now();
    try {
        return ListDirectory(path != nullptr ? path : "", etag, dirty);
    } catch (CVException& e) {
        // Listings are not logged; this only asks the Internet check for a connection failure.
        LogNetworkOperation(0, OperationType::GetDirectoryListing, path, 0, 0, start, &e);
        CV_RETHROW(e);
    }
}

DirectoryList* CorvaneAdv::ListDirectory(const char* path, CStr& etag, bool& dirty)
{
    BaseStorageRequest* storage = GetStorageRequest();
    CV_ASSERT(storage != nullptr);
    CStr prefix;
    CStr directoryMarker;
    if (path[0] == '\0') {
        directoryMarker = kRootMarker;
        if (etag.IsEmpty()) {
            etag = storage->GetObjectEtag(kRootObjectName, nullptr);
            if (etag.IsEmpty()) {
                // An empty disk: its root gets its version object.
                etag = WritePointer(kRootObjectName);
            }
        }
    } else {
        for (int attempt = 0;; ++attempt) {
            std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
            // A file is no directory to list.
            if (entry == nullptr || !entry->isDirectory) {
                return nullptr;
            }
            CStr pointerName;
            try {
                pointerName = GetObjectNameFromEntry(entry.get());
            } catch (CVException& e) {
                if (e.code == xParentDirectoryNotFound) {
                    return nullptr;
                }
                CV_RETHROW(e);
            }
            if (etag.IsEmpty()) {
                etag = storage->GetObjectEtag(pointerName, nullptr);
            }
            if (etag.IsEmpty()) {
                if (attempt == 0) {
                    // The parent's cached listing may be older than a rename by another client.
                    VELMOR_DEBUG_PRINT(5, "Directory pointer does not exist; flushing parent directory : %s",
                                       pointerName.GetString());
                    ForgetCachedListing(GetBucketParentDirectory(path, false));
                    continue;
                }
                etag = WritePointer(pointerName);
                dirty = true;
            }
            directoryMarker = entry->GetMarker();
            break;
        }
    }
    prefix = directoryMarker + "/";

    ActiveOperation operation(GetActiveOperations(), OperationType::GetDirectoryListing, path);
    ListingHolder list(nullptr, &DeleteDirectoryList);
    auto listStorage = [&]() {
        list.reset(new DirectoryList());
        GetObjectDataAdv context;
        context.path = path;
        context.list = list.get();
        context.disk = this;
        context.operation = &operation;
        storage->GetObjectListCB(prefix, &CorvaneAdv::OnFoundObjectAdv, &context, nullptr, 0, nullptr);
    };
    listStorage();
    if (FinishPendingReplacesInListing(list.get(), path, directoryMarker)) {
        // Finishing a replace may have made a folder here (the archive's, in the root) while
        // the listing was under way: the folder is listed again, once.
        listStorage();
        FinishPendingReplacesInListing(list.get(), path, directoryMarker);
    }
    try {
        if (RepairDuplicates(list.get(), directoryMarker)) {
            dirty = true;
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    return list.release();
}

bool CorvaneAdv::OnFoundObjectAdv(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                  const char* etag, void* context)
{
    GetObjectDataAdv* data = static_cast<GetObjectDataAdv*>(context);
    if (data->operation != nullptr && data->operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The directory listing was cancelled");
    }
    if (type == FoundObject) {
        data->disk->AddObjectToDirectoryList(name, size, modifiedTime, etag, data);
    }
    return true;
}

void CorvaneAdv::AddObjectToDirectoryList(const char* name, int64_t, int64_t modifiedTime, const char*,
                                          GetObjectDataAdv* context)
{
    try {
        ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(name);
        if (parsed.isContentObject) {
            CV_THROW_FORMAT(xInvalidFilename, "Got file object instead of pointer: %s", name);
        }
        // A late write of a name this client has left since: not the entry's name any more.
        if (IsNameLeft(name)) {
            VELMOR_DEBUG_PRINT(4, "%s: a name this client has left is not shown", name);
            return;
        }
        CStr attributes;
        if (parsed.hasAttributes) {
            attributes = DecodeAttributes(parsed.encodedAttributes);
        }
        CStr entryName = parsed.name;
        if (GetKeyManager()->IsFileNameEncryptionEnabled()) {
            DecryptFilename(entryName, parsed.marker);
        }
        // A nameless entry or one that steps out of its directory would give a path that no
        // operation can address; the consistency check repairs such pointers.
        if (entryName.IsEmpty() || entryName.Compare(".") == 0 || entryName.Compare("..") == 0 ||
            entryName.Find('/') >= 0) {
            CV_THROW_FORMAT(xInvalidFilename, "Invalid object name: %s", name);
        }
        CStr entryPath = context->path;
        entryPath += "/";
        entryPath += entryName;
        DirectoryEntry* entry =
            context->list->AddEntry(entryPath, parsed.isDirectory, parsed.size, modifiedTime, parsed.blockSize);
        entry->SetMarker(parsed.marker);
        if (parsed.hasAttributes) {
            entry->attributes = attributes;
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Invalid filename found: %s", name);
    }
}

// ---------------------------------------------------------------------------------------------
// Replaces of this client cut off before the old version went

void CorvaneAdv::FinishPendingReplaces()
{
    KeepMovedPointersStanding();
    RemoveLandedPointersOfRemovedEntries();
    FinishCutAttributeChanges();
    // Cleared before the look-up: a write that leaves a row meanwhile sets it again.
    if (!m_PendingReplacesLeft.exchange(false)) {
        return;
    }
    LoadLateVersions();
    if (Now() >= m_UnnamedContentRetryAt.load()) {
        if (DeleteRecordedUnnamedContent(false)) {
            m_UnnamedContentRetryAt.store(0);
        } else {
            m_UnnamedContentRetryAt.store(Now() + kPendingRetrySeconds);
            m_PendingReplacesLeft.store(true);
        }
    } else {
        m_PendingReplacesLeft.store(true);
    }
    std::set<std::string> folders;
    try {
        const int64_t now = Now();
        for (const PendingReplace& replace : GetCacheDB()->GetPendingReplaces()) {
            CStr folder;
            CStr name;
            std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
            const auto retry = m_ReplaceRetryAt.find(replace.replaceID);
            if (retry != m_ReplaceRetryAt.end() && now < retry->second) {
                // Looked at a moment ago and left waiting: a later pass looks again.
                m_PendingReplacesLeft.store(true);
                continue;
            }
            if (SplitPath(replace.path, folder, name, '/') && m_ReplacesInFlight.count(replace.replaceID) == 0) {
                folders.insert(folder.GetString());
            }
        }
    } catch (CVException& e) {
        m_PendingReplacesLeft.store(true);
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot read the recorded replaces");
        return;
    }
    for (const std::string& folder : folders) {
        try {
            // The cached listing may still show the old version (a kill before it was updated).
            GetDirectoryCache()->WriteBackAndDeleteCachedDirectory(folder.c_str());
            DirectoryList* listing = GetDirectoryListing(folder.c_str(), nullptr);
            if (listing != nullptr) {
                DeleteDirectoryList(listing);
            }
        } catch (CVException& e) {
            m_PendingReplacesLeft.store(true);
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot finish the recorded replaces in %s",
                                   folder.c_str());
        }
    }
}

void CorvaneAdv::Shutdown()
{
    if (Configured()) {
        FinishPendingReplacesAtStop();
    }
    CorvaneBulk::Shutdown();
}

void CorvaneAdv::FinishPendingReplacesAtStop()
{
    // Offline, the look would only hold the stop up through the store's retries; the records
    // stay, and the first pass of the next start looks.
    if (!GetDirectoryCache()->IsOnline(false)) {
        VELMOR_DEBUG_PRINT(3, "Offline at the stop: the recorded unnamed content waits for the next start");
        return;
    }
    try {
        if (DeleteRecordedUnnamedContent(true)) {
            m_UnnamedContentRetryAt.store(0);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "The last pass over the recorded unnamed content failed");
    }
}

bool CorvaneAdv::FinishPendingReplacesInListing(DirectoryList* list, const char* path, const CStr& directoryMarker)
{
    LoadLateVersions();
    std::vector<PendingReplace> replaces;
    try {
        replaces = GetCacheDB()->GetPendingReplaces();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot read the recorded replaces of %s", path);
        return false;
    }
    bool changed = false;
    for (const PendingReplace& replace : replaces) {
        CStr folder;
        CStr name;
        if (!SplitPath(replace.path, folder, name, '/') || folder.Compare(path) != 0) {
            continue;
        }
        // A listing made while this thread finishes replaces leaves them to that pass, which
        // is under way, as it leaves those of running writes.
        bool inFlight = finishingReplaces > 0;
        {
            std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
            inFlight = inFlight || m_ReplacesInFlight.count(replace.replaceID) != 0;
        }
        // The two versions of the record: at the path, or under the name that a listing gives
        // the older of two entries of one path (another client listed, or a consistency check
        // ran, before this client finished the replace).
        const CStr oldRenamed = replace.oldMarker.NotEmpty()
                                    ? CorvaneAdvNames::MakeDuplicateEntryPath(replace.path, replace.oldMarker)
                                    : CStr();
        const CStr newRenamed = CorvaneAdvNames::MakeDuplicateEntryPath(replace.path, replace.newMarker);
        // A later write of this process that stood while this record's pointer could still
        // land: the user's last version, wherever a listing put it.
        CStr supersededBy;
        bool mayStillLand = false;
        {
            std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
            const auto late = m_LateVersions.find(replace.replaceID);
            mayStillLand = late != m_LateVersions.end();
            if (mayStillLand && late->second.supersededBy != replace.newMarker.GetString()) {
                supersededBy = late->second.supersededBy.c_str();
            }
        }
        const CStr laterRenamed =
            supersededBy.NotEmpty() ? CorvaneAdvNames::MakeDuplicateEntryPath(replace.path, supersededBy) : CStr();
        DirectoryEntry* oldVersion = nullptr;
        DirectoryEntry* newVersion = nullptr;
        DirectoryEntry* later = nullptr;
        bool bothAtPath = true;
        for (DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            if (entry->isDirectory || entry->GetMarker() == nullptr) {
                continue;
            }
            const bool atPath = replace.path.Compare(entry->GetPath()) == 0;
            if (supersededBy.NotEmpty() && supersededBy.Compare(entry->GetMarker()) == 0 &&
                (atPath || laterRenamed.Compare(entry->GetPath()) == 0)) {
                later = entry;
                continue;
            }
            if (replace.oldMarker.NotEmpty() && replace.oldMarker.Compare(entry->GetMarker()) == 0 &&
                (atPath || oldRenamed.Compare(entry->GetPath()) == 0)) {
                oldVersion = entry;
                bothAtPath = bothAtPath && atPath;
            } else if (replace.newMarker.Compare(entry->GetMarker()) == 0 &&
                       (atPath || newRenamed.Compare(entry->GetPath()) == 0)) {
                newVersion = entry;
                bothAtPath = bothAtPath && atPath;
            } else if (mayStillLand && supersededBy.IsEmpty() &&
                       CorvaneAdvNames::CompareMarkers(entry->GetMarker(), replace.newMarker) > 0 &&
                       (atPath || CorvaneAdvNames::MakeDuplicateEntryPath(replace.path, entry->GetMarker())
                                          .Compare(entry->GetPath()) == 0) &&
                       (later == nullptr || CorvaneAdvNames::CompareMarkers(entry->GetMarker(), later->GetMarker()) > 0)) {
                // A version of the path whose content was made after this failed attempt began:
                // another client's write, which stood while this pointer could still land. It
                // is the user's last version, as a later write of this client would be.
                later = entry;
            }
        }
        if (inFlight) {
            // A write of this client stands between its new pointer and the removal of the old
            // one (another upload into the same folder lists it meanwhile). The old version is
            // replaced already and the write removes it: it leaves the listing, or the duplicate
            // repair would rename it into a second file whose content the write then deletes.
            if (oldVersion != nullptr && newVersion != nullptr && bothAtPath) {
                list->Remove(oldVersion);
                delete oldVersion;
            }
            continue;
        }
        // The version that goes: the new one itself when a later write of this process has
        // stood since (the write failed, and its pointer landed after the user's next write of
        // the file: the store's later time would give it the name); else the old one once the
        // new one is there.
        DirectoryEntry* goes = nullptr;
        if (newVersion != nullptr && (supersededBy.NotEmpty() || later != nullptr)) {
            goes = newVersion;
        } else if (oldVersion != nullptr && (newVersion != nullptr || later != nullptr)) {
            // Replaced by this version, or by a later one that replaced this version in turn.
            goes = oldVersion;
        }
        // A new pointer whose write may still land keeps its record a while, also once the old
        // version has gone for a later one: when it lands, the record is what takes it away
        // again, or it would stand beside the later version as a second file.
        bool awaitsOwnPointer = false;
        if (newVersion == nullptr) {
            std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
            const auto late = m_LateVersions.find(replace.replaceID);
            awaitsOwnPointer = late != m_LateVersions.end() && Now() < late->second.until;
        }
        if (awaitsOwnPointer) {
            m_PendingReplacesLeft.store(true);
        }
        bool finished = goes == nullptr && !awaitsOwnPointer;
        if (goes != nullptr) {
            Finishing finishing;
            changed = true;
            try {
                // Archived as a version of the path, whatever name a listing gave it.
                std::unique_ptr<DirectoryEntry> version(goes->Clone());
                version->SetFilename(replace.path);
                const bool archive = ShouldArchive(replace.path, 0, false, goes->size, nullptr) && goes->size > 0;
                const bool archived = archive && (IsVersionInArchive(replace.path, goes->GetMarker()) ||
                                                  ArchiveFile(version.get(), 0, nullptr));
                RemoveFileVersion(GetObjectName(goes->GetFileNameFromPath(), goes->GetMarker(), directoryMarker, false,
                                                goes->size, goes->blockSize, goes->attributes),
                                  archived);
                finished = !awaitsOwnPointer;
            } catch (CVException& e) {
                m_PendingReplacesLeft.store(true);
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to remove the replaced version of %s",
                                       replace.path.GetString());
            }
            // Replaced: never shown as a second file, also while its removal fails.
            list->Remove(goes);
            delete goes;
        }
        if (goes != nullptr && later != nullptr && replace.path.Compare(later->GetPath()) != 0) {
            // Another listing put the user's last version aside while the failed one held the
            // name: it takes the name back (its new pointer first, so that a failure in between
            // shows it twice, never not at all).
            try {
                std::unique_ptr<DirectoryEntry> atPath(later->Clone());
                atPath->SetFilename(replace.path);
                WritePointer(GetObjectName(atPath->GetFileNameFromPath(), later->GetMarker(), directoryMarker, false,
                                           later->size, later->blockSize, later->attributes));
                GetStorageRequest()->DeleteFile(GetObjectName(later->GetFileNameFromPath(), later->GetMarker(),
                                                              directoryMarker, false, later->size, later->blockSize,
                                                              later->attributes));
                later->SetFilename(replace.path);
            } catch (CVException& e) {
                finished = false;
                m_PendingReplacesLeft.store(true);
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to give %s its name back",
                                       replace.path.GetString());
            }
        }
        if (finished && newVersion != nullptr && goes != newVersion &&
            replace.path.Compare(newVersion->GetPath()) == 0 && HasOtherVersionAtPath(list, newVersion)) {
            // The save this row records was cut before it looked for the versions another
            // client's concurrent save, or an earlier write of this one, left at its name: that
            // look is part of the save, and is made before its record goes.
            Finishing finishing;
            changed = true;
            if (!RemoveVersionsOlderThanSave(replace.path,
                                             GetObjectName(newVersion->GetFileNameFromPath(), newVersion->GetMarker(),
                                                           directoryMarker, false, newVersion->size,
                                                           newVersion->blockSize, newVersion->attributes),
                                             false, 0, nullptr)) {
                finished = false;
                m_PendingReplacesLeft.store(true);
            }
        }
        if (!finished) {
            std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
            m_ReplaceRetryAt[replace.replaceID] = Now() + kPendingRetrySeconds;
        }
        if (finished) {
            bool wasLate = false;
            {
                std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
                wasLate = m_LateVersions.erase(replace.replaceID) != 0;
                m_ReplaceRetryAt.erase(replace.replaceID);
            }
            if (wasLate) {
                StoreLateVersion(replace.replaceID, nullptr);
            }
            try {
                GetCacheDB()->DeletePendingReplace(replace.replaceID);
            } catch (CVException& e) {
                m_PendingReplacesLeft.store(true);
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to delete the record of a finished replace");
            }
        }
    }
    return changed;
}

// ---------------------------------------------------------------------------------------------
// Duplicate names

bool CorvaneAdv::CheckDuplicateDirectoryEntries(DirectoryList* list)
{
    DirectoryEntry* first = list->GetFirst();
    if (first == nullptr) {
        return false;
    }
    CStr directoryMarker;
    CStr directory = GetBucketParentDirectory(first->GetPath(), false);
    if (!GetMarkerForPath(directory, directoryMarker)) {
        CV_THROW_FORMAT(xParentDirectoryNotFound, "Missing parent directory for: %s", first->GetPath());
    }
    return RepairDuplicates(list, directoryMarker);
}

bool CorvaneAdv::RepairDuplicates(DirectoryList* list, const CStr& directoryMarker)
{
    HideOlderNamesOfMarkers(list, directoryMarker);
    list->LargeSort(&CompareForDuplicates);
    // The entries that share a path, older first (the sort's order), gathered before any is
    // dropped from the list.
    std::vector<std::vector<DirectoryEntry*>> groups;
    DirectoryEntry* previous = nullptr;
    for (DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (previous != nullptr && strcmp(previous->GetPath(), entry->GetPath()) == 0) {
            if (groups.empty() || groups.back().back() != previous) {
                groups.push_back({previous});
            }
            groups.back().push_back(entry);
        }
        previous = entry;
    }

    bool renamed = false;
    for (std::vector<DirectoryEntry*>& group : groups) {
        HideEmptyDirectoryTwins(list, group);
        // Pointers of one entry at this path dated to one second (an attribute change whose old
        // pointer stayed, or one under way): the one with the smaller pointer name stands for
        // the entry, as in the consistency check's repair of links, whatever order the store
        // listed them in.
        // Pointers that one writer wrote all (the tags they hold) go by that writer's order: a
        // pointer whose write lost its answer may land after the writer's next write of the
        // path, and the store then dates the abandoned one later.
        std::map<const DirectoryEntry*, uint64_t> stamps;
        uint64_t writer = 0;
        for (const DirectoryEntry* entry : group) {
            PointerTag tag;
            const CStr pointer =
                GetObjectName(entry->GetFileNameFromPath(), entry->GetMarker() != nullptr ? entry->GetMarker() : "",
                              directoryMarker, entry->isDirectory, entry->size, entry->blockSize, entry->attributes);
            if (!ReadPointerTag(pointer, tag) || (writer != 0 && tag.writer != writer)) {
                stamps.clear();
                break;
            }
            writer = tag.writer;
            stamps[entry] = tag.stamp;
        }
        std::stable_sort(group.begin(), group.end(), [&](DirectoryEntry* a, DirectoryEntry* b) {
            if (!stamps.empty() && stamps[a] != stamps[b]) {
                return stamps[a] < stamps[b];
            }
            const int age = CompareVersionAge(*a, *b);
            if (age != 0) {
                return age < 0;
            }
            auto pointerOf = [&](const DirectoryEntry* entry) {
                return GetObjectName(entry->GetFileNameFromPath(), entry->GetMarker() != nullptr ? entry->GetMarker() : "",
                                     directoryMarker, entry->isDirectory, entry->size, entry->blockSize,
                                     entry->attributes);
            };
            return pointerOf(a).Compare(pointerOf(b)) > 0;
        });
        std::set<std::string> markers;
        // Newest first: the newest entry keeps the path.
        for (size_t i = group.size(); i-- > 0;) {
            DirectoryEntry* entry = group[i];
            const char* marker = entry->GetMarker() != nullptr ? entry->GetMarker() : "";
            if (!markers.insert(marker).second) {
                // A newer pointer of the same path and marker is the same file (an attribute
                // change whose old pointer stayed, or one under way): this one is stale and
                // only leaves the listing. Deleting it here could take the pointer that a
                // change still in flight leaves as the only one; the writer of the change, or
                // the consistency check, removes it.
                list->Remove(entry);
                delete entry;
                continue;
            }
            if (i == group.size() - 1) {
                continue;
            }
            if (IsChangeStillUnderWay(entry->isDirectory, group.back()->isDirectory, group.back()->modifiedTime)) {
                // The newer file may be a change between its two steps (an overwrite, a move
                // or a copy onto this file, of this client or another) whose writer removes
                // this version next: a new name now would outlive that removal. It only leaves
                // the listing; once no change can still stand between its steps, a listing or
                // the consistency check gives it its name.
                VELMOR_DEBUG_PRINT(4, "%s: an older version beside a recent one is not shown", entry->GetPath());
                list->Remove(entry);
                delete entry;
                continue;
            }
            CStr pointer = GetObjectName(entry->GetFileNameFromPath(), marker, directoryMarker, entry->isDirectory,
                                         entry->size, entry->blockSize, entry->attributes);
            // An older version of another marker gets a name of its own. The new pointer is
            // written before the old one goes: a failure in between shows the version twice,
            // never not at all. Its content object is named by its marker and stays.
            CStr oldPath(entry->GetPath());
            CStr newPath = CorvaneAdvNames::MakeDuplicateEntryPath(oldPath, marker);
            std::unique_ptr<DirectoryEntry> moved(entry->Clone());
            moved->SetFilename(newPath);
            const CStr movedPointer =
                GetObjectName(moved->GetFileNameFromPath(), marker, directoryMarker, entry->isDirectory, entry->size,
                              entry->blockSize, entry->attributes);
            // A file's new name is a rename: its mark goes first (see MarkContentRenamed); a
            // version removed since the listing gets no new name.
            if (!entry->isDirectory && !MarkContentRenamed(marker, pointer)) {
                VELMOR_DEBUG_PRINT(3, "%s: the older version of a duplicate entry was removed meanwhile",
                                   entry->GetPath());
                list->Remove(entry);
                delete entry;
                continue;
            }
            WritePointer(movedPointer);
            if (!entry->isDirectory &&
                WasRemovedSinceListed(GetStorageRequest(), pointer, GetObjectNameForFile(marker, 0))) {
                // The listing was taken while an overwrite (of this client or another) stood
                // between its new pointer and the removal of this version, which it has removed
                // since, content and all: the new name would name nothing.
                try {
                    GetStorageRequest()->DeleteFile(movedPointer);
                } catch (CVException& e) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to remove pointer %s of removed content",
                                           movedPointer.GetString());
                }
                VELMOR_DEBUG_PRINT(3, "%s: the older version of a duplicate entry was removed meanwhile",
                                   entry->GetPath());
                list->Remove(entry);
                delete entry;
                continue;
            }
            GetStorageRequest()->DeleteFile(pointer);
            entry->SetFilename(newPath);
            renamed = true;
            if (velmorDebugLevel >= 3) {
                CVException report(xDuplicateDirectoryEntry, __FILE__, __LINE__, "", "xDuplicateDirectoryEntry",
                                   nullptr, pointer);
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, report,
                                       "%s duplicate directory entry (extra copy renamed to %s)", oldPath.GetString(),
                                       newPath.GetString());
            }
        }
    }
    return renamed;
}

bool CorvaneAdv::IsChangeStillUnderWay(bool olderIsDirectory, bool newerIsDirectory, int64_t newerTime)
{
    return !olderIsDirectory && !newerIsDirectory && newerTime > Now() - kLateLandingSeconds;
}

void CorvaneAdv::HideOlderNamesOfMarkers(DirectoryList* list, const CStr& directoryMarker)
{
    std::map<std::string, std::vector<DirectoryEntry*>> byMarker;
    for (DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (entry->GetMarker() != nullptr && entry->GetMarker()[0] != '\0') {
            byMarker[entry->GetMarker()].push_back(entry);
        }
    }
    for (auto& named : byMarker) {
        std::vector<DirectoryEntry*>& twins = named.second;
        if (twins.size() < 2) {
            continue;
        }
        // Who wrote each name (one read per name; two names of one marker in one folder are a
        // change under way or a late write, seldom met).
        std::map<const DirectoryEntry*, PointerTag> tags;
        for (const DirectoryEntry* twin : twins) {
            PointerTag tag;
            try {
                const CStr pointer = GetObjectName(twin->GetFileNameFromPath(), named.first.c_str(), directoryMarker,
                                                   twin->isDirectory, twin->size, twin->blockSize, twin->attributes);
                if (ReadPointerTag(pointer, tag)) {
                    tags[twin] = tag;
                }
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Cannot name the pointer of %s", twin->GetPath());
            }
        }
        // A name that a repair made from another name of the same marker is the repair's.
        auto asName = [&](const DirectoryEntry* entry) {
            bool repairName = false;
            for (const DirectoryEntry* other : twins) {
                if (other != entry && CorvaneAdvNames::MakeDuplicateEntryPath(other->GetPath(), named.first.c_str())
                                              .Compare(entry->GetPath()) == 0) {
                    repairName = true;
                }
            }
            CorvaneAdvNames::NameOfMarker name{entry->modifiedTime, entry->GetPath(), repairName};
            const auto tag = tags.find(entry);
            if (tag != tags.end()) {
                name.writer = tag->second.writer;
                name.stamp = tag->second.stamp;
            }
            return name;
        };
        DirectoryEntry* shown = twins[0];
        for (DirectoryEntry* twin : twins) {
            if (twin != shown && CorvaneAdvNames::PrefersName(asName(twin), asName(shown))) {
                shown = twin;
            }
        }
        for (DirectoryEntry* twin : twins) {
            // One path of the marker is one entry's pointers (an attribute change whose old
            // pointer stayed); the repair of names sorts those out.
            if (twin == shown || strcmp(twin->GetPath(), shown->GetPath()) == 0 ||
                twin->isDirectory != shown->isDirectory) {
                continue;
            }
            VELMOR_DEBUG_PRINT(4, "%s: an older name of the entry at %s is not shown", twin->GetPath(),
                               shown->GetPath());
            list->Remove(twin);
            delete twin;
        }
    }
}

bool CorvaneAdv::FolderHoldsSomething(const char* marker)
{
    CStr prefix(marker);
    prefix += "/";
    int children = 0;
    CStr from;
    try {
        GetStorageRequest()->GetObjectListCB(
            prefix,
            [](FoundObjectType type, const char*, int64_t, int64_t, const char*, void* context) {
                if (type == FoundObject) {
                    ++*static_cast<int*>(context);
                }
                return true;
            },
            &children, &from, 1, nullptr);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot count the children of folder %s", marker);
        return true;
    }
    return children > 0;
}

void CorvaneAdv::HideEmptyDirectoryTwins(DirectoryList* list, std::vector<DirectoryEntry*>& group)
{
    // Only folders beside folders: an empty folder beside a file of its name is a user's, and
    // gets a name of its own like any other twin.
    std::vector<DirectoryEntry*> folders;
    for (DirectoryEntry* entry : group) {
        if (entry->isDirectory && entry->GetMarker() != nullptr) {
            folders.push_back(entry);
        }
    }
    if (folders.size() < 2) {
        return;
    }
    std::vector<DirectoryEntry*> empty;
    for (DirectoryEntry* folder : folders) {
        if (!FolderHoldsSomething(folder->GetMarker())) {
            empty.push_back(folder);
        }
    }
    // One folder keeps the name: the one that holds something, or the newest when none or
    // several do; the empty ones beside it are left out of the listing. Nothing is deleted:
    // their maker may still put something into one (then it is shown, under a name of its
    // own when the other holds something too), and the consistency check removes them.
    if (empty.size() == folders.size()) {
        empty.pop_back();  // the group is sorted older first
    }
    for (DirectoryEntry* folder : empty) {
        VELMOR_DEBUG_PRINT(4, "%s: an empty second folder of the name is not shown", folder->GetPath());
        group.erase(std::find(group.begin(), group.end(), folder));
        list->Remove(folder);
        delete folder;
    }
}

// ---------------------------------------------------------------------------------------------
// Versions

bool CorvaneAdv::CheckPathModified(const char* path, bool checkServer, CStr& etag, int64_t* modifiedTime)
{
    if (modifiedTime != nullptr) {
        *modifiedTime = 0;
    }
    // The folder's entry in its parent's cached listing, taken before the look-up below checks
    // that listing (and the ones above it) and may drop it: when the folder is no longer found,
    // it is all that still knows the folder's marker.
    std::unique_ptr<DirectoryEntry> listed;
    CStr directory;
    CStr name;
    if (checkServer && SplitPath(path, directory, name, '/')) {
        bool parentListed = false;
        listed.reset(GetDirectoryCache()->GetListedDirectoryEntry(directory, name, parentListed));
    }
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr) {
        NoteFolderNotFound(path, listed.get());
        if (checkServer) {
            NoteUntoldFoldersBelow(path);
        }
        return true;
    }
    {
        // Found at its path again: an earlier note is stale.
        std::lock_guard<std::mutex> lock(m_FoldersNotFoundLock);
        m_FoldersNotFound.erase(path);
    }
    CStr current;
    if (checkServer) {
        CStr pointerName = GetObjectNameFromEntry(entry.get());
        current = GetStorageRequest()->GetObjectEtag(pointerName, modifiedTime);
    } else if (entry->GetMarker() != nullptr) {
        current = entry->GetMarker();
    }
    if (current.Compare(etag) == 0) {
        return false;
    }
    etag = current;
    return true;
}

void CorvaneAdv::FlushDirtyDirectory(const char* path, CStr& etag)
{
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr) {
        GetDirectoryCache()->DeleteCachedDirectory(path);
        WriteBackWhereFolderStands(path, etag);
        return;
    }
    try {
        const CStr pointer = GetObjectNameFromEntry(entry.get());
        // No version of the pointer (the write-back's check found none): another client moved,
        // renamed or deleted the folder after this one listed its parent. Writing the name again
        // would put the folder back at its old place as well, its children (named by its marker)
        // shown at both; the change is told where the folder stands now instead.
        if (etag.IsEmpty() && !GetStorageRequest()->CheckObjectExists(pointer)) {
            FlushMovedDirectory(path, entry.get(), etag);
            return;
        }
        etag = WritePointer(pointer, PointerMark::WrittenBack);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void CorvaneAdv::FlushMovedDirectory(const char* path, DirectoryEntry* entry, CStr& etag)
{
    const CStr marker(entry->GetMarker() != nullptr ? entry->GetMarker() : "");
    const CStr parent = GetBucketParentDirectory(path, false);
    CStr parentMarker;
    if (!GetMarkerForPath(parent, parentMarker)) {
        parentMarker.Empty();
    }
    // Both listings name a folder that is no longer there.
    GetDirectoryCache()->DeleteCachedDirectory(path);
    ForgetCachedListing(parent);
    WritePointerWhereFolderStands(path, marker, parentMarker.IsEmpty() ? nullptr : parentMarker.GetString(), parent,
                                  etag);
}

void CorvaneAdv::NoteFolderNotFound(const char* path, const DirectoryEntry* listed)
{
    // A handful is plenty: a note lives from one check of a listing to its write-back.
    const size_t kMostNotes = 64;
    // A look-up that no longer finds the parent's listing keeps the note an earlier one made.
    if (listed == nullptr || !listed->isDirectory || listed->GetMarker() == nullptr || listed->GetMarker()[0] == '\0') {
        return;
    }
    std::lock_guard<std::mutex> lock(m_FoldersNotFoundLock);
    if (m_FoldersNotFound.size() >= kMostNotes && m_FoldersNotFound.count(path) == 0) {
        m_FoldersNotFound.erase(m_FoldersNotFound.begin());
    }
    m_FoldersNotFound[path] = listed->GetMarker();
}

void CorvaneAdv::NoteUntoldFoldersBelow(const char* path)
{
    // The caller drops the listing of `path` next, and with it the markers of the folders in
    // it: folders below with a change not yet written back are noted while it still stands.
    CacheDB* db = GetCacheDB();
    CacheEntryList* below = db->GetCacheEntriesUnderPath(path, CacheEntryDirectoryList);
    if (below == nullptr) {
        return;
    }
    std::vector<std::string> untold;
    for (int i = 0; i < below->Count(); ++i) {
        if (below->GetAt(i)->dirty) {
            untold.push_back(below->GetAt(i)->path.GetString());
        }
    }
    db->DeleteCacheEntryList(below);
    for (const std::string& folder : untold) {
        CStr directory;
        CStr name;
        if (!SplitPath(folder.c_str(), directory, name, '/')) {
            continue;
        }
        // Read from the database without the folders' locks: the caller holds the lock of
        // `path`, and taking a lock below it would wait against a thread that holds that
        // lower lock and waits for this one (the order is child first, then parent).
        CacheEntry* parent = db->GetCacheEntry(directory);
        if (parent == nullptr) {
            continue;
        }
        std::unique_ptr<DirectoryEntry> listed;
        if (parent->type == CacheEntryDirectoryList) {
            listed.reset(db->GetDatabaseDirectoryEntry(parent->cacheID, name, directory));
        }
        db->ReleaseCacheEntry(parent);
        NoteFolderNotFound(folder.c_str(), listed.get());
    }
}

void CorvaneAdv::WriteBackWhereFolderStands(const char* path, CStr& etag)
{
    CStr marker;
    {
        std::lock_guard<std::mutex> lock(m_FoldersNotFoundLock);
        const auto found = m_FoldersNotFound.find(path);
        if (found == m_FoldersNotFound.end()) {
            VELMOR_DEBUG_PRINT(4, "FlushDirtyDirectory: %s is gone; nothing to write back", path);
            return;
        }
        marker = found->second.c_str();
        m_FoldersNotFound.erase(found);
    }
    // Not known where it went (the folder or a folder above it moved, or it was deleted): one
    // look over the folder pointers, only for a folder that left its path with a change untold.
    WritePointerWhereFolderStands(path, marker, nullptr, nullptr, etag);
}

void CorvaneAdv::WritePointerWhereFolderStands(const char* path, const CStr& marker, const char* lastParent,
                                               const char* lastParentPath, CStr& etag)
{
    // The look over the pointers takes a while, and the folder's mover may move it on
    // meanwhile: a pointer written where the look found it would put back a name the folder has
    // just left, the folder then standing at two places. So the pointer there is checked right
    // before it is written, as the write-back at a folder's own path does, and the folder is
    // looked for once more when it has gone. This leaves the window of one check and one
    // write, the same as the plain write-back's.
    const int kLooks = 2;
    for (int look = 1; look <= kLooks; ++look) {
        CStr now;
        if (marker.IsEmpty() || !FindFolderByMarker(marker, lastParent, lastParentPath, now)) {
            VELMOR_DEBUG_PRINT(4, "FlushDirtyDirectory: %s is gone; nothing to write back", path);
            return;
        }
        std::unique_ptr<DirectoryEntry> moved(GetDirectoryEntry(now));
        if (moved == nullptr) {
            return;
        }
        const CStr pointer = GetObjectNameFromEntry(moved.get());
        if (GetStorageRequest()->CheckObjectExists(pointer)) {
            VELMOR_DEBUG_PRINT(4, "FlushDirtyDirectory: %s stands at %s now; written back there", path,
                               now.GetString());
            etag = WritePointer(pointer, PointerMark::WrittenBack);
            return;
        }
        VELMOR_DEBUG_PRINT(4, "FlushDirtyDirectory: %s left %s while it was looked for", path, now.GetString());
        ForgetCachedListing(GetBucketParentDirectory(now, false));
    }
    // Its mover's own write-backs tell the others of it; nothing here is lost, this client's
    // change only stays untold until the folder changes again.
    VELMOR_DEBUG_PRINT(3, "FlushDirtyDirectory: %s keeps moving on another computer; not written back", path);
}

bool CorvaneAdv::IsVersionInArchive(const CStr& path, const CStr& marker)
{
    // The interrupted write archived the old version before its removal failed, under a name made
    // from that moment's time; a later pass makes a new name, so it looks for the version itself.
    CStr base = GetArchivePath();
    if (base.IsEmpty() || base[0] != '/' || marker.IsEmpty()) {
        return false;
    }
    CStr archived = base;
    archived += path;
    CStr folder;
    CStr name;
    if (!SplitPath(archived, folder, name, '/')) {
        return false;
    }
    try {
        for (const CStr& twin : GetArchiveFolders(folder)) {
            std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(GetDirectoryListing(twin, nullptr),
                                                                             &DeleteDirectoryList);
            for (DirectoryEntry* entry = listing != nullptr ? listing->GetFirst() : nullptr; entry != nullptr;
                 entry = entry->m_Next[0]) {
                if (!entry->isDirectory && entry->GetMarker() != nullptr && marker.Compare(entry->GetMarker()) == 0) {
                    return true;
                }
            }
        }
    } catch (CVException& e) {
        // Archiving again keeps the version twice, never loses it.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot list the archive of %s", path.GetString());
    }
    return false;
}
