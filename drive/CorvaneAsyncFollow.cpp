// The write-back queue's changes follow their folder (see "Changes follow their folder" in
// CorvaneAsync.h): the record of where a queued path's folder stood, kept beside the queued row,
// and the look for where that folder stands when the change runs. What the thread then does
// with the answer is in CorvaneAsync.cpp (RunOperation, the uploads ahead).
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "AsyncThread.h"
#include "CVException.h"
#include "CacheDB.h"
#include "CorvaneAdv.h"
#include "CorvaneAsync.h"
#include "CorvaneBase.h"
#include "CorvaneSupport.h"
#include "DirectoryCache.h"
#include "DirectoryEntry.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"

namespace {

const char* const kFoldersKeyPrefix = "queued folders ";
// How far up a queued path the record looks for a folder with a marker (folders queued to be
// made have none yet).
const int kMaxRecordLevels = 16;

CStr FoldersKey(int64_t operationID)
{
    CStr key;
    key.Format("%s%lld", kFoldersKeyPrefix, static_cast<long long>(operationID));
    return key;
}

const char* OrDash(const CStr& text)
{
    return text.IsEmpty() ? "-" : text.GetString();
}

// One "<levels> <marker> <parent marker>" group at `next`, moved past; false when what stands
// there is not one.
bool ReadRecord(const char*& next, int& recordLevels, CStr& recordMarker, CStr& recordParent)
{
    char marker[64];
    char parent[64];
    int levels = 0;
    int used = 0;
    if (sscanf(next, " %d %63s %63s%n", &levels, marker, parent, &used) != 3 || levels < 0 ||
        levels > kMaxRecordLevels) {
        return false;
    }
    next += used;
    recordMarker = strcmp(marker, "-") == 0 ? "" : marker;
    recordParent = strcmp(parent, "-") == 0 ? "" : parent;
    recordLevels = recordMarker.IsEmpty() ? 0 : levels;
    return true;
}

// `path` without its last `levels` names, and those names (with their leading "/") in `rest`.
bool CutPath(const CStr& path, int levels, CStr& folder, CStr& rest)
{
    folder = path;
    rest.Empty();
    for (int i = 0; i < levels; ++i) {
        const int slash = folder.ReverseFind('/');
        if (slash < 0) {
            return false;
        }
        CStr tail;
        folder.GetMiddle(static_cast<unsigned>(slash), folder.GetLength() - static_cast<unsigned>(slash), tail);
        rest = tail + rest;
        folder.TruncateAt(static_cast<unsigned>(slash));
    }
    return true;
}

}  // namespace

CorvaneAsync::FolderRecord CorvaneAsync::RecordFolderOf(const char* path)
{
    FolderRecord record;
    if (path == nullptr || dynamic_cast<CorvaneAdv*>(m_Disk) == nullptr || IsFolderCopyQueued()) {
        return record;
    }
    try {
        CStr folder(path);
        for (int levels = 1; levels <= kMaxRecordLevels; ++levels) {
            folder = GetBucketParentDirectory(folder, false);
            if (folder.IsEmpty()) {
                // The root stays where it is.
                return record;
            }
            std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(folder));
            if (entry == nullptr) {
                // The path led to the folder when the drive answered for it (a file is made in
                // a folder the kernel looked up) and leads nowhere now: another computer moved
                // or deleted it since. The folder the user meant is the one the drive showed.
                const CStr seen = FolderSeenAt(folder);
                if (!seen.IsEmpty()) {
                    record.levels = levels;
                    record.marker = seen;
                    VELMOR_DEBUG_PRINT(4, "The folder of %s has left its path; recorded as %s, as last seen", path,
                                       seen.GetString());
                }
                return record;
            }
            if (!entry->isDirectory) {
                return record;
            }
            if (entry->GetMarker() == nullptr || entry->GetMarker()[0] == '\0') {
                continue;
            }
            const CStr above = GetBucketParentDirectory(folder, false);
            CStr parentMarker;
            if (above.IsEmpty()) {
                parentMarker = CorvaneAdv::kRootMarker;
            } else {
                std::unique_ptr<DirectoryEntry> parent(GetDirectoryEntry(above));
                if (parent != nullptr && parent->GetMarker() != nullptr) {
                    parentMarker = parent->GetMarker();
                }
            }
            record.levels = levels;
            record.marker = entry->GetMarker();
            record.parentMarker = parentMarker;
            return record;
        }
    } catch (CVException& e) {
        // Queued without the record: it runs by its path, as rows always did.
        VELMOR_DEBUG_EXCEPTION(4, ExceptionInformational, e, "Folder of %s not recorded", path);
    }
    return FolderRecord();
}

void CorvaneAsync::StoreQueuedFolders(int64_t operationID, const QueuedFolders& folders)
{
    if (folders.path.levels == 0 && folders.source.levels == 0) {
        return;
    }
    CStr value;
    value.Format("%d %s %s %d %s %s", folders.path.levels, OrDash(folders.path.marker),
                 OrDash(folders.path.parentMarker), folders.source.levels, OrDash(folders.source.marker),
                 OrDash(folders.source.parentMarker));
    try {
        m_CacheDB->AddUpdateKeyValue(FoldersKey(operationID), value);
        QueueLock lock(m_Queue);
        m_QueuedFolders[operationID] = folders;
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to record the folder of queued operation %lld",
                               static_cast<long long>(operationID));
    }
}

void CorvaneAsync::DropQueuedFolders(int64_t operationID)
{
    {
        QueueLock lock(m_Queue);
        if (m_QueuedFolders.erase(operationID) == 0) {
            return;
        }
    }
    try {
        m_CacheDB->DeleteKeyValue(FoldersKey(operationID));
    } catch (CVException& e) {
        // The next start drops it: its row is gone.
        VELMOR_DEBUG_EXCEPTION(4, ExceptionInformational, e, "Failed to drop the folder record of %lld",
                               static_cast<long long>(operationID));
    }
}

CorvaneAsync::QueuedFolders CorvaneAsync::QueuedFoldersOf(const QueuedOperation* operation)
{
    QueueLock lock(m_Queue);
    auto found = m_QueuedFolders.find(operation->operationID);
    return found != m_QueuedFolders.end() ? found->second : QueuedFolders();
}

void CorvaneAsync::LoadQueuedFolders(const QueuedOperationList& loaded)
{
    std::vector<std::pair<CStr, CStr>> stored;
    try {
        stored = m_CacheDB->GetKeyValuesWithPrefix(kFoldersKeyPrefix);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to read the folders of queued operations");
        return;
    }
    std::set<int64_t> queued;
    for (int i = 0; i < loaded.Count(); ++i) {
        queued.insert(loaded.GetAt(i)->operationID);
    }
    for (const std::pair<CStr, CStr>& row : stored) {
        long long id = 0;
        QueuedFolders folders;
        const char* next = row.second.GetString();
        const bool readable = ParseWholeNumber(row.first.GetString() + strlen(kFoldersKeyPrefix), 1, INT64_MAX, id) &&
                              ReadRecord(next, folders.path.levels, folders.path.marker, folders.path.parentMarker) &&
                              ReadRecord(next, folders.source.levels, folders.source.marker,
                                         folders.source.parentMarker);
        if (readable && queued.count(id) != 0) {
            m_QueuedFolders[id] = folders;
            continue;
        }
        // The record of a row that has left the queue (a kill between the two deletes).
        try {
            m_CacheDB->DeleteKeyValue(row.first);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(4, ExceptionInformational, e, "Failed to drop %s", row.first.GetString());
        }
    }
}

void CorvaneAsync::TakeFolderFindings(CorvaneAdv* disk)
{
    const std::vector<CorvaneAdv::FolderFinding> findings = disk->TakeFolderFindings();
    std::lock_guard<std::mutex> lock(m_FolderMovesLock);
    for (const CorvaneAdv::FolderFinding& finding : findings) {
        const std::string marker = finding.marker.GetString();
        m_FoldersUnsettled.erase(marker);
        if (finding.gone) {
            m_FolderMoves.erase(marker);
            m_FoldersGone.insert(marker);
        } else {
            m_FolderMoves[marker] = finding.path;
        }
    }
}

CorvaneAsync::FolderNow CorvaneAsync::FollowFolder(const CStr& path, const FolderRecord& record, CStr& now,
                                                   bool forWrite)
{
    now = path;
    CorvaneAdv* disk = dynamic_cast<CorvaneAdv*>(m_Disk);
    CStr folder;
    CStr rest;
    if (record.levels == 0 || disk == nullptr || !CutPath(path, record.levels, folder, rest) || folder.IsEmpty()) {
        return FolderNow::Same;
    }
    TakeFolderFindings(disk);
    CStr marker;
    if (disk->GetMarkerForPath(folder, marker) && marker.Compare(record.marker) == 0) {
        // The cached listing may predate the other client's change: the store has the word. A
        // write right in the folder hears it from its own check after it is stored, unless this
        // queue has learnt of the folder already (its listing is stale then).
        bool checkedByWrite = forWrite && record.levels == 1;
        if (checkedByWrite) {
            const std::string recorded = record.marker.GetString();
            std::lock_guard<std::mutex> lock(m_FolderMovesLock);
            checkedByWrite = m_FoldersGone.count(recorded) == 0 && m_FolderMoves.count(recorded) == 0 &&
                             m_FoldersUnsettled.count(recorded) == 0;
        }
        if (record.parentMarker.IsEmpty() || checkedByWrite ||
            disk->FolderStandsIn(record.marker, record.parentMarker)) {
            std::lock_guard<std::mutex> lock(m_FolderMovesLock);
            m_FoldersUnsettled.erase(record.marker.GetString());
            return FolderNow::Same;
        }
        try {
            m_Disk->GetDirectoryCache()->WriteBackAndDeleteCachedDirectory(GetBucketParentDirectory(folder, false));
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(4, ExceptionInformational, e, "Cached listing above %s kept", folder.GetString());
        }
    }
    CStr found;
    {
        std::lock_guard<std::mutex> lock(m_FolderMovesLock);
        if (m_FoldersGone.count(record.marker.GetString()) != 0) {
            return FolderNow::Gone;
        }
        auto known = m_FolderMoves.find(record.marker.GetString());
        if (known != m_FolderMoves.end()) {
            found = known->second;
        }
    }
    bool stands = false;
    if (!found.IsEmpty()) {
        stands = disk->GetMarkerForPath(found, marker) && marker.Compare(record.marker) == 0;
    }
    if (!stands) {
        const CStr lastParentPath = GetBucketParentDirectory(folder, false);
        bool named = false;
        stands = disk->FindFolderByMarker(record.marker, record.parentMarker.IsEmpty() ? nullptr : record.parentMarker.GetString(),
                                          lastParentPath, found, &named);
        if (!stands && !named) {
            // The look lists the pointers in parts, one after the other: a move on another
            // computer that writes the folder's new pointer into a part already listed and
            // removes the old one from a part not yet listed leaves the folder unnamed in that
            // look. Gone is final (its deletions are dropped, its files go to "/lost and
            // found"), so it takes a second look that finds no pointer either; that costs one
            // more look only for a folder that is gone, once.
            stands = disk->FindFolderByMarker(record.marker,
                                              record.parentMarker.IsEmpty() ? nullptr : record.parentMarker.GetString(),
                                              lastParentPath, found, &named);
        }
        std::lock_guard<std::mutex> lock(m_FolderMovesLock);
        if (stands) {
            m_FolderMoves[record.marker.GetString()] = found;
            m_FoldersUnsettled.erase(record.marker.GetString());
        } else {
            m_FolderMoves.erase(record.marker.GetString());
            if (named) {
                // Still named by a pointer: the folder is being moved about on another computer
                // (a folder above it between the two steps of its move while the store was
                // looked over). Gone it is not; the change is tried again, when it has settled.
                // A pointer that never reaches the root (its folder's delete was cut off on the
                // way) does not settle: past the bound the folder is taken for gone, so that the
                // change ends where the user finds it rather than after its last retry.
                const unsigned tick = ThreadTickCount();
                const unsigned since = m_FoldersUnsettled.emplace(record.marker.GetString(), tick).first->second;
                if (tick - since < kFolderSettleMs) {
                    CV_THROW_FORMAT(xParentDirectoryNotFound,
                                    "The folder of %s is being moved on another computer; the change is tried again",
                                    path.GetString());
                }
                VELMOR_DEBUG_PRINT(3, "The folder of %s is named on the store but reached by no path for %u s",
                                   path.GetString(), (tick - since) / 1000);
            }
            m_FoldersUnsettled.erase(record.marker.GetString());
            m_FoldersGone.insert(record.marker.GetString());
        }
    }
    if (!stands) {
        VELMOR_DEBUG_PRINT(3, "The folder of %s is gone (%s)", path.GetString(), record.marker.GetString());
        return FolderNow::Gone;
    }
    now = found + rest;
    VELMOR_DEBUG_PRINT(4, "The folder of %s stands at %s now: the change goes to %s", path.GetString(),
                       found.GetString(), now.GetString());
    return FolderNow::Moved;
}

bool CorvaneAsync::FollowDeletedFolder(const QueuedOperation* operation, CStr& path)
{
    CorvaneAdv* disk = dynamic_cast<CorvaneAdv*>(m_Disk);
    const CStr& marker = operation->attributes;
    if (disk == nullptr || marker.IsEmpty() || operation->attributesSet) {
        return true;
    }
    FolderRecord own;
    own.levels = 1;
    own.marker = marker;
    const CStr parent = GetBucketParentDirectory(path, false);
    if (parent.IsEmpty()) {
        own.parentMarker = CorvaneAdv::kRootMarker;
    } else if (!disk->GetMarkerForPath(parent, own.parentMarker)) {
        own.parentMarker.Empty();
    }
    // FollowFolder moves the folder of a path's last name; the folder here is the path itself.
    CStr now;
    if (FollowFolder(path + "/-", own, now) == FolderNow::Gone) {
        VELMOR_DEBUG_PRINT(3, "The folder %s was deleted elsewhere already", path.GetString());
        return false;
    }
    const CStr followed = GetBucketParentDirectory(now, false);
    if (followed.Compare(path) != 0) {
        VELMOR_DEBUG_PRINT(3, "The deletion of %s goes to %s, where that folder stands now", path.GetString(),
                           followed.GetString());
    }
    path = followed;
    return true;
}

bool CorvaneAsync::IsTheDeletedFile(const QueuedOperation* operation, const CStr& path)
{
    CorvaneAdv* disk = dynamic_cast<CorvaneAdv*>(m_Disk);
    const CStr& marker = operation->attributes;
    if (disk == nullptr || marker.IsEmpty() || operation->attributesSet) {
        return true;
    }
    std::unique_ptr<DirectoryEntry> entry(m_Disk->GetDirectoryEntry(path));
    if (entry == nullptr || entry->GetMarker() == nullptr || marker.Compare(entry->GetMarker()) == 0) {
        return true;
    }
    // Another version stands at the name: one this client's queue wrote after the deletion was
    // queued (the user's file, which goes), or another client's save or folder, which the user
    // never saw. The version the user deleted is gone already then: an earlier attempt of this
    // deletion, cut before it was told so, or that save removed it.
    if (!entry->isDirectory && disk->WroteFileVersion(entry.get())) {
        return true;
    }
    VELMOR_DEBUG_PRINT(3, "The file %s the user deleted is gone; what stands at its name now was put there elsewhere",
                       path.GetString());
    return false;
}

bool CorvaneAsync::WaitsForFolderToSettle(const QueuedOperation* operation)
{
    const QueuedFolders folders = QueuedFoldersOf(operation);
    std::lock_guard<std::mutex> lock(m_FolderMovesLock);
    for (const FolderRecord* record : {&folders.path, &folders.source}) {
        if (record->levels != 0 && m_FoldersUnsettled.count(record->marker.GetString()) != 0) {
            return true;
        }
    }
    return false;
}

void CorvaneAsync::NoteFolderSeen(const char* path, const DirectoryEntry* entry)
{
    // While a folder copy is queued the view shows the copy's entries with the markers of its
    // source, which name other folders.
    if (path == nullptr || entry == nullptr || !entry->isDirectory || entry->GetMarker() == nullptr ||
        entry->GetMarker()[0] == '\0' || IsFolderCopyQueued()) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_FoldersSeenLock);
    auto found = m_FoldersSeen.find(path);
    if (found != m_FoldersSeen.end()) {
        found->second = entry->GetMarker();
        return;
    }
    if (m_FoldersSeen.size() >= kFoldersSeenMax) {
        // Bounded; a folder not noted any more only loses the fallback of a change queued
        // after it left its path.
        m_FoldersSeen.erase(m_FoldersSeen.begin());
    }
    m_FoldersSeen.emplace(path, entry->GetMarker());
}

CStr CorvaneAsync::FolderSeenAt(const CStr& path)
{
    std::lock_guard<std::mutex> lock(m_FoldersSeenLock);
    auto found = m_FoldersSeen.find(path.GetString());
    return found != m_FoldersSeen.end() ? CStr(found->second.c_str()) : CStr();
}

// The folder the user made the file in is gone (deleted on another computer while the file
// waited here, or found nowhere through the write's retries): the file is stored where the user
// finds it, under a free name in "/lost and found", and the user hears where, as an error the
// monitor lists.
void CorvaneAsync::StoreInLostAndFound(QueuedOperation* operation, bool folderDeleted)
{
    const CStr folder(CorvaneAdv::kLostAndFoundPath);
    m_Disk->CreateDirectoryRecursive(folder, 0);
    const char* name = ExtractFileName(operation->path, '/');
    CStr stored;
    for (int copy = 1;; ++copy) {
        if (copy == 1) {
            stored.Format("%s/%s", folder.GetString(), name);
        } else {
            CStr base(name);
            CStr extension;
            const int dot = base.ReverseFind('.');
            if (dot > 0) {
                base.GetMiddle(static_cast<unsigned>(dot), base.GetLength() - static_cast<unsigned>(dot), extension);
                base.TruncateAt(static_cast<unsigned>(dot));
            }
            stored.Format("%s/%s (%d)%s", folder.GetString(), base.GetString(), copy, extension.GetString());
        }
        std::unique_ptr<DirectoryEntry> taken(m_Disk->GetDirectoryEntry(stored));
        if (taken == nullptr) {
            break;
        }
    }
    int64_t sent = 0;
    UploadQueuedFile(operation->srcpath, stored, operation->attributesSet ? &operation->attributes : nullptr, &sent);
    CVException notice(xParentDirectoryNotFound, __FILE__, __LINE__, "", "xParentDirectoryNotFound",
                       static_cast<const CVException*>(nullptr), operation->path.GetString());
    if (folderDeleted) {
        VELMOR_DEBUG_EXCEPTION(1, ExceptionError, notice,
                               "The folder of %s was deleted on another computer before the file was stored; the "
                               "file is stored as \"%s\"",
                               operation->path.GetString(), stored.GetString());
    } else {
        VELMOR_DEBUG_EXCEPTION(1, ExceptionError, notice,
                               "The folder of %s is no longer on the disk (moved or deleted on another computer) "
                               "and was not found; the file is stored as \"%s\"",
                               operation->path.GetString(), stored.GetString());
    }
}
