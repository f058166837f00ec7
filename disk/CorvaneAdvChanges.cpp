// Directories, renames, copies, moves and attribute changes of the 2.0 layout. Because the
// children of a directory are named by the directory's marker and a file's content by the
// file's marker, a rename or move of either kind, and a change of attributes, replaces one
// pointer object and touches nothing else; copies make new content objects (on the server when
// the relay server can) under new markers.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "CacheDB.h"
#include "CorvaneAdv.h"
#include "CorvaneAdvNames.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskDraws.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorPath.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

// ---------------------------------------------------------------------------------------------
// Directories

void CorvaneAdv::CreateDirectory(const char* path, int runId)
{
    if (path == nullptr || path[0] == '\0') {
        CV_THROW(xAssertFailed, "path && path[0] != '\\0'");
    }
    ActiveOperation operation(GetActiveOperations(), CreateDir, path);
    try {
        if (!CheckCreateDirectoryRequest(path)) {
            return;
        }
        CheckBucketAccess(kBucketAccessWrite);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }

    int64_t start = Now();
    try {
        CStr directory;
        CStr name;
        if (!SplitPath(path, directory, name, '/') || name.IsEmpty()) {
            CV_THROW_FORMAT(xInvalidPath, "Create Directory - invalid path: %s", path);
        }
        char marker[kMarkerBufferSize];
        CreateMarker(marker);
        DirectoryEntry entry(path, true, 16, Now(), 0);
        entry.SetMarker(marker);
        CStr pointerName = GetObjectNameFromEntry(&entry);
        CStr etag;
        try {
            etag = WritePointer(pointerName);
        } catch (CVException& e) {
            // A write whose answer was lost has made the directory all the same: taking it for
            // missing would make a retry create a second directory of that name.
            try {
                etag = GetStorageRequest()->GetObjectEtag(pointerName, nullptr);
            } catch (CVException& check) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, check, "Cannot tell whether pointer %s was stored",
                                       pointerName.GetString());
            }
            if (etag.IsEmpty()) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Pointer %s was stored although its write failed",
                                   pointerName.GetString());
        }
        try {
            AddNewDirectoryToCache(&entry, etag);
        } catch (CVException& e) {
            try {
                GetStorageRequest()->DeleteFile(pointerName);
            } catch (CVException& cleanup) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, cleanup, "Failed to remove directory pointer %s",
                                       pointerName.GetString());
            }
            CV_RETHROW(e);
        }
        NotifyObservers(path, fseFolder, fsoCreated);
    } catch (CVException& e) {
        LogFailure(runId, CreateDir, path, start, e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, CreateDir, path, 0, 0, start, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Renames and moves

bool CorvaneAdv::IsSameEntry(const DirectoryEntry* first, const DirectoryEntry* second)
{
    return first->isDirectory == second->isDirectory && first->GetMarker() != nullptr &&
           second->GetMarker() != nullptr && strcmp(first->GetMarker(), second->GetMarker()) == 0;
}

void CorvaneAdv::RenameFile(DirectoryEntry* entry, const char* newPath, CStr& etag, const char* replacedMarker)
{
    try {
        std::unique_ptr<DirectoryEntry> renamed(entry->Clone());
        renamed->SetFilename(newPath);
        CStr oldPointer = GetObjectNameFromEntry(entry);
        CStr newPointer = GetObjectNameFromEntry(renamed.get());
        bool overtaken = false;
        try {
            // A file renamed or moved has its rename mark written first, and its old pointer
            // looked at after that (MarkContentRenamed): another client that deletes or saves
            // over the old name removes the pointer before it looks for the mark, so either it
            // sees the mark and leaves the content to its pass, whose one look over all pointers
            // finds the new name, or this move finds the old name gone and fails before it
            // writes a name for content that is going. The mark matters most for a file written
            // moments before: its pointer is as young as its content.
            // A folder has its old pointer marked as leaving on any move: a deletion of that
            // name while the move stands leaves the children to the new name only when it sees
            // the mark (FolderStandsAtOneName), and the client that moved the folder away from
            // the new name before, watching that name for a stale write-back, tells this move's
            // new name, which such a write may cover, by the old one's mark
            // (RemoveWrittenBackName).
            const bool touched = entry->isDirectory && oldPointer.Compare(newPointer) != 0;
            if (touched) {
                TouchPointer(oldPointer);
            }
            if (!entry->isDirectory && oldPointer.Compare(newPointer) != 0 && entry->GetMarker() != nullptr &&
                !MarkContentRenamed(entry->GetMarker(), oldPointer)) {
                ForgetCachedListing(GetBucketParentDirectory(entry->GetPath(), false));
                GetFileCache()->RemoveCachedFile(entry->GetPath(), nullptr);
                CV_THROW_FORMAT(xFileNotFound, "%s was not moved to %s: another computer moved, replaced or deleted it meanwhile",
                                entry->GetPath(), newPath);
            }
            std::function<bool()> takenMeanwhile;
            if (!entry->isDirectory) {
                takenMeanwhile = [&] {
                    overtaken = MovedNameTakenByAnotherSave(newPath, newPointer, replacedMarker);
                    return overtaken;
                };
            }
            etag = WriteMovedPointer(newPointer, takenMeanwhile);
            if (overtaken) {
                // Written back, the pointer would stand beside that save as the newer one, and
                // this client's look for older versions would remove the other save, while that
                // save removes this content: neither version left. Should the first write still
                // land, the passes take it away again (noted below).
                ForgetCachedListing(GetBucketParentDirectory(newPath, false));
            } else {
                KeepStandingIfDeleteInFlight(newPointer, entry->GetMarker(), entry->isDirectory);
            }
            if (oldPointer.Compare(newPointer) != 0) {
                RemoveMovedPointer(oldPointer, newPointer);
                if (entry->isDirectory) {
                    NoteFolderNameLeft(oldPointer);
                }
            }
            NoteNamesLeft(entry->GetMarker(), newPointer);
            if (overtaken) {
                NoteTouchLeft(newPointer);
            }
        } catch (CVException& e) {
            // Both names may stand on the storage now or later: the next look at either folder
            // lists the storage, not what this client believed.
            ForgetCachedListing(GetBucketParentDirectory(entry->GetPath(), false));
            ForgetCachedListing(GetBucketParentDirectory(newPath, false));
            CV_RETHROW(e);
        }
        // The new name is listed before the old one leaves: a look-up on another thread between
        // the two steps finds the file under one of its names, never under neither.
        if (!overtaken) {
            GetDirectoryCache()->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(newPath, false),
                                                               renamed.get());
        }
        CStr oldDirectory;
        CStr oldName;
        if (strcmp(entry->GetPath(), newPath) != 0 && SplitPath(entry->GetPath(), oldDirectory, oldName, '/')) {
            GetDirectoryCache()->DeleteCachedDirectoryEntry(oldDirectory, oldName);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

bool CorvaneAdv::MarkContentRenamed(const char* marker, const char* oldPointer, int64_t* markedAt)
{
    BaseStorageRequest* storage = GetStorageRequest();
    const CStr mark = CorvaneAdvNames::GetRenameMarkName(marker, oldPointer);
    if (markedAt != nullptr) {
        *markedAt = Now();
    }
    try {
        storage->UploadEmptyFile(mark, false);
    } catch (CVException& e) {
        // Landing later, it could come after a removal's look for it.
        if (!MayStillBeApplied(e)) {
            CV_RETHROW(e);
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Rename mark %s may still be written; writing it again",
                               mark.GetString());
        storage->UploadEmptyFile(mark, false);
    }
    return storage->CheckObjectExists(oldPointer);
}

bool CorvaneAdv::TouchPointer(const char* pointerName)
{
    uint64_t sentStamp = 0;
    try {
        WritePointer(pointerName, PointerMark::Leaving, &sentStamp);
        return false;
    } catch (CVException& e) {
        if (!MayStillBeApplied(e)) {
            CV_RETHROW(e);
        }
        // Noted first: should everything after fail, the write may still land.
        NoteWriteInFlight(pointerName, sentStamp);
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Pointer %s may still be written; writing it again", pointerName);
    }
    WritePointer(pointerName, PointerMark::Leaving);
    return true;
}

void CorvaneAdv::NoteTouchLeft(const char* pointerName)
{
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadWritesInFlight();
    const auto found = m_WritesInFlight.find(pointerName);
    // A folder's name left by its move is watched as such: written back by another client, it
    // goes again (see NoteFolderNameLeft).
    if (found == m_WritesInFlight.end() || found->second.state == NameState::FolderNameLeft) {
        return;
    }
    found->second.state = NameState::RemovedWithEntry;
    found->second.nextLook = 0;
    StoreWritesInFlight();
}

bool CorvaneAdv::LeavesItsFolder(const char* oldPointer, const char* newPointer)
{
    return CorvaneAdvNames::ParseObjectName(oldPointer).parentMarker.Compare(
               CorvaneAdvNames::ParseObjectName(newPointer).parentMarker) != 0;
}

// Two pointers of one marker under two names show one file (or one folder, with everything in
// it) twice, and deleting either name takes the content (or the children) that the other one
// still shows. So a move whose pointer write may have been carried out, or may still be, is
// driven to the end instead of being reported failed with the new pointer in flight.
CStr CorvaneAdv::WriteMovedPointer(const char* newPointer, const std::function<bool()>& takenMeanwhile)
{
    uint64_t sentStamp = 0;
    try {
        return WritePointer(newPointer, PointerMark::None, &sentStamp);
    } catch (CVException& e) {
        // Noted before anything else is asked: should the move fail from here on and be tried
        // again, the write may still land after the entry has moved on. Found standing, it is
        // this write (its stamp), not an earlier one that landed late.
        if (MayStillBeApplied(e)) {
            NoteWriteInFlight(newPointer, sentStamp);
        }
        CStr etag;
        try {
            etag = GetStorageRequest()->GetObjectEtag(newPointer, nullptr);
        } catch (CVException& check) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, check, "Cannot tell whether pointer %s was stored", newPointer);
            CV_RETHROW(e);
        }
        if (etag.NotEmpty()) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Pointer %s was stored although its write failed",
                                   newPointer);
            return etag;
        }
        if (!MayStillBeApplied(e)) {
            CV_RETHROW(e);
        }
        // Gone may also be landed and removed since by another client's save over the name.
        if (takenMeanwhile && takenMeanwhile()) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Pointer %s is not written again: another save stands there",
                                   newPointer);
            return CStr();
        }
        // Not there yet is not never. Written again, the pointer stands now; the first write,
        // should it land later, writes the same name once more.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Pointer %s may still be stored; writing it again", newPointer);
        return WritePointer(newPointer);
    }
}

bool CorvaneAdv::MovedNameTakenByAnotherSave(const char* newPath, const char* newPointer, const char* replacedMarker)
{
    const ParsedObjectName moved = CorvaneAdvNames::ParseObjectName(newPointer);
    GetObjectDataAdv context;
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> list(new DirectoryList(), &DeleteDirectoryList);
    const CStr directory = GetBucketParentDirectory(newPath, false);
    context.path = directory;
    context.list = list.get();
    context.disk = this;
    CStr prefix(moved.parentMarker);
    prefix += "/";
    // Not known is not taken: the pointer is written again, as before this look.
    try {
        GetStorageRequest()->GetObjectListCB(prefix, &CorvaneAdv::OnFoundObjectAdv, &context, nullptr, 0, nullptr);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot look at what stands at %s", newPath);
        return false;
    }
    for (const DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (entry->isDirectory || entry->GetMarker() == nullptr || strcmp(entry->GetPath(), newPath) != 0 ||
            moved.marker.Compare(entry->GetMarker()) == 0 ||
            (replacedMarker != nullptr && strcmp(replacedMarker, entry->GetMarker()) == 0)) {
            continue;
        }
        return true;
    }
    return false;
}

void CorvaneAdv::RemoveMovedPointer(const char* oldPointer, const char* newPointer)
{
    BaseStorageRequest* storage = GetStorageRequest();
    try {
        storage->DeleteFile(oldPointer);
        return;
    } catch (CVException& e) {
        if (MayStillBeApplied(e)) {
            NoteDeleteInFlight(oldPointer);
        }
        try {
            if (!storage->CheckObjectExists(oldPointer)) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Pointer %s was deleted although its delete failed",
                                       oldPointer);
                return;
            }
        } catch (CVException& check) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, check, "Cannot tell whether pointer %s was deleted",
                                   oldPointer);
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to delete pointer %s; trying once more", oldPointer);
        try {
            storage->DeleteFile(oldPointer);
            return;
        } catch (CVException& again) {
            if (MayStillBeApplied(again)) {
                NoteDeleteInFlight(oldPointer);
            }
            // Certainly still there (the store said no, twice): the new name is taken back, and
            // the entry keeps its old one. A delete that may still land leaves the new name,
            // which may soon be the only one.
            if (!MayStillBeApplied(e) && !MayStillBeApplied(again)) {
                try {
                    storage->DeleteFile(newPointer);
                    NoteNamesLeft(CorvaneAdvNames::ParseObjectName(newPointer).marker, oldPointer);
                } catch (CVException& undo) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, undo, "Failed to take back pointer %s", newPointer);
                }
            }
            CV_RETHROW(again);
        }
    }
}

// A delete of a pointer whose answer was lost may land at any time within the late-landing
// window, and a pointer name is fully given by the entry (parent, marker, name, attributes): an
// entry moved back to the name it was moved from within that window is written under the very
// name that delete removes. Such a pointer is checked again on each pass of this client until
// the window has passed, and written again if it went while nothing else names its entry.
void CorvaneAdv::NoteDeleteInFlight(const char* pointerName)
{
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadDeletesInFlight();
    m_DeletesInFlight[pointerName] = Now() + kLateLandingSeconds;
    StoreDeletesInFlight();
}

namespace {

const char* const kDeletesInFlightKey = "pointer deletes that may still land";
const char* const kPointersToKeepKey = "pointers kept standing";

}  // namespace

bool CorvaneAdv::ReadCountedText(const char*& next, std::string& text)
{
    unsigned long length = 0;
    int used = 0;
    if (sscanf(next, "%lu:%n", &length, &used) != 1 || used == 0 || strlen(next + used) < length) {
        return false;
    }
    text.assign(next + used, length);
    next += used + length;
    return true;
}

void CorvaneAdv::AppendCountedText(std::string& value, const std::string& text)
{
    value += std::to_string(text.size());
    value += ':';
    value += text;
}

void CorvaneAdv::LoadDeletesInFlight()
{
    if (m_DeletesInFlightLoaded) {
        return;
    }
    try {
        CStr value;
        if (GetCacheDB()->GetKeyValue(kDeletesInFlightKey, value)) {
            for (const char* next = value.GetString(); *next != '\0';) {
                long long until = 0;
                int used = 0;
                std::string name;
                if (sscanf(next, "%lld %n", &until, &used) != 1 || used == 0 || !ReadCountedText(next += used, name)) {
                    VELMOR_DEBUG_PRINT(3, "Unreadable record of pointer deletes that may still land: %s", next);
                    break;
                }
                m_DeletesInFlight[name] = std::max(m_DeletesInFlight[name], static_cast<int64_t>(until));
            }
        }
        if (GetCacheDB()->GetKeyValue(kPointersToKeepKey, value)) {
            for (const char* next = value.GetString(); *next != '\0';) {
                long long until = 0;
                int directory = 0;
                int used = 0;
                PointerToKeep keep;
                std::string name;
                if (sscanf(next, "%lld %d %n", &until, &directory, &used) != 2 || used == 0 ||
                    !ReadCountedText(next += used, keep.marker) || !ReadCountedText(next, name)) {
                    VELMOR_DEBUG_PRINT(3, "Unreadable record of pointers kept standing: %s", next);
                    break;
                }
                keep.isDirectory = directory != 0;
                keep.until = until;
                m_PointersToKeep.emplace(name, keep);
            }
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot read the pointer deletes that may still land");
        return;
    }
    m_DeletesInFlightLoaded = true;
}

void CorvaneAdv::StoreDeletesInFlight()
{
    // A delete past its window can no longer land; a kept pointer is looked at once more after
    // its window by KeepMovedPointersStanding, which then drops it.
    const int64_t now = Now();
    for (auto note = m_DeletesInFlight.begin(); note != m_DeletesInFlight.end();) {
        note = note->second < now ? m_DeletesInFlight.erase(note) : std::next(note);
    }
    std::string deletes;
    for (const auto& note : m_DeletesInFlight) {
        deletes += std::to_string(note.second) + " ";
        AppendCountedText(deletes, note.first);
    }
    std::string kept;
    for (const auto& pointer : m_PointersToKeep) {
        kept += std::to_string(pointer.second.until) + (pointer.second.isDirectory ? " 1 " : " 0 ");
        AppendCountedText(kept, pointer.second.marker);
        AppendCountedText(kept, pointer.first);
    }
    try {
        GetCacheDB()->AddUpdateKeyValue(kDeletesInFlightKey, deletes.c_str());
        GetCacheDB()->AddUpdateKeyValue(kPointersToKeepKey, kept.c_str());
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to store the pointer deletes that may still land");
    }
}

void CorvaneAdv::KeepStandingIfDeleteInFlight(const char* pointerName, const char* marker, bool isDirectory)
{
    if (marker == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadDeletesInFlight();
    const auto found = m_DeletesInFlight.find(pointerName);
    if (found == m_DeletesInFlight.end()) {
        return;
    }
    if (found->second < Now()) {
        m_DeletesInFlight.erase(found);
        StoreDeletesInFlight();
        return;
    }
    m_PointersToKeep[pointerName] = {marker, isDirectory, found->second};
    StoreDeletesInFlight();
}

void CorvaneAdv::KeepFolderOfWriteStanding(const char* pointerName)
{
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadDeletesInFlight();
    if (m_DeletesInFlight.empty()) {
        return;
    }
    std::string folderMarker;
    try {
        folderMarker = CorvaneAdvNames::ParseObjectName(pointerName).parentMarker.GetString();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Not a pointer name: %s", pointerName);
        return;
    }
    const int64_t now = Now();
    bool changed = false;
    for (const auto& note : m_DeletesInFlight) {
        if (note.second < now || m_PointersToKeep.count(note.first) != 0) {
            continue;
        }
        try {
            const ParsedObjectName folder = CorvaneAdvNames::ParseObjectName(note.first.c_str());
            if (!folder.isDirectory || folder.isContentObject || folder.marker.Compare(folderMarker.c_str()) != 0) {
                continue;
            }
        } catch (CVException&) {
            continue;
        }
        VELMOR_DEBUG_PRINT(3, "%s is written into folder %s, whose delete may still land: the folder is kept",
                           pointerName, note.first.c_str());
        m_PointersToKeep[note.first] = {folderMarker, true, note.second};
        changed = true;
    }
    if (changed) {
        StoreDeletesInFlight();
    }
}

void CorvaneAdv::KeepMovedPointersStanding()
{
    std::map<std::string, PointerToKeep> pointers;
    {
        std::lock_guard<std::mutex> lock(m_MovedPointersLock);
        LoadDeletesInFlight();
        if (m_PointersToKeep.empty()) {
            return;
        }
        pointers = m_PointersToKeep;
    }
    BaseStorageRequest* storage = GetStorageRequest();
    for (const auto& pointer : pointers) {
        const PointerToKeep& keep = pointer.second;
        bool done = false;
        try {
            if (storage->CheckObjectExists(pointer.first.c_str())) {
                // Past the window no delete sent before can land any more.
                done = keep.until < Now();
            } else {
                // Gone: by that late delete, unless this or another client moved or deleted the
                // entry since. Then another pointer names it, or (a deletion) its content or
                // children are gone as well; only a nameless entry that still has them is put
                // back.
                const CStr marker(keep.marker.c_str());
                bool hasContent = false;
                if (keep.isDirectory) {
                    std::unique_ptr<FoundFileList> children(
                        storage->GetObjectList(CStr(marker + "/"), nullptr, 1, nullptr));
                    hasContent = children != nullptr && children->Count() > 0;
                } else {
                    hasContent = storage->CheckObjectExists(GetObjectNameForFile(marker, 0));
                }
                if (hasContent && FindNamedMarkers({keep.marker}).empty()) {
                    VELMOR_DEBUG_PRINT(3, "Pointer %s was removed by a delete that landed late; writing it again",
                                       pointer.first.c_str());
                    WritePointer(pointer.first.c_str());
                } else {
                    done = true;
                }
            }
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot check moved pointer %s", pointer.first.c_str());
        }
        if (done) {
            std::lock_guard<std::mutex> lock(m_MovedPointersLock);
            m_PointersToKeep.erase(pointer.first);
            StoreDeletesInFlight();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// What a pointer holds
//
// A pointer object's 16 bytes make every write of one name a new ETag. They also say which
// client wrote the pointer and when, by that client's own clock:
//
//     bytes 0-7    the writer: 8 random bytes drawn once per cache database and kept in its
//                  key-value table (key "pointer writer", value 16 lower-case hex digits)
//     bytes 8-15   the stamp: microseconds since 1970 when the writer made the request,
//                  little-endian, rising with every pointer the writer writes
//     byte 16      only in the old pointer that a move into another folder writes again
//                  before it writes the new one: kLeavingMark. The 17 bytes show in any
//                  listing: a client that deletes or saves over that name sees in the look it
//                  makes anyway that another folder may name the content, however young the
//                  file. A client that knows only 16 bytes reads no tag in it and goes by the
//                  store's dates, as for a pointer of an older client.
//     bytes 16-17  only in a folder's pointer that the write-back of a change in the folder
//                  wrote (the others' listings of it are stale): kWrittenBackMark twice. Such
//                  a write checks the name first and may still land after another client has
//                  moved the folder away from it; the mover, which knows the name it left,
//                  tells that write from a move back to the name by these bytes.
//
// The store dates a pointer when the write landed, and a write whose answer was lost can land
// after its writer's next change of the same entry. Between two pointers of one writer the
// stamps tell which change came last; pointers of other writers, and pointers of older
// clients (random bytes), go by the store's dates as before.

namespace {

const char* const kPointerWriterKey = "pointer writer";
constexpr int kPointerBytes = 16;
constexpr int kLeavingPointerBytes = kPointerBytes + 1;
constexpr unsigned char kLeavingMark = 1;
constexpr int kWrittenBackPointerBytes = kPointerBytes + 2;
constexpr unsigned char kWrittenBackMark = 2;

struct PointerBody {
    unsigned char bytes[kWrittenBackPointerBytes];
    int size = kPointerBytes;
    int offset = 0;
};

bool SupplyPointerBody(char* buffer, int* produced, int capacity, void* context)
{
    PointerBody* body = static_cast<PointerBody*>(context);
    const int count = std::min(capacity, body->size - body->offset);
    memcpy(buffer, body->bytes + body->offset, static_cast<size_t>(count));
    body->offset += count;
    *produced = count;
    return true;
}

void CollectPointerBody(const char* data, int length, const HTTPDataReceivedContext& context)
{
    std::string* bytes = static_cast<std::string*>(context.userData);
    // One byte past the largest size is enough to tell a body that is not a pointer's.
    const size_t room =
        kWrittenBackPointerBytes + 1 - std::min<size_t>(bytes->size(), kWrittenBackPointerBytes + 1);
    bytes->append(data, std::min(room, static_cast<size_t>(std::max(length, 0))));
}

void PutLittleEndian(uint64_t value, unsigned char* bytes)
{
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

uint64_t GetLittleEndian(const unsigned char* bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

uint64_t DrawWriter()
{
    uint64_t writer = 0;
    while (writer == 0) {
        writer = static_cast<uint64_t>(DrawRandomInt()) << 32 | DrawRandomInt();
    }
    return writer;
}

}  // namespace

uint64_t CorvaneAdv::GetPointerWriter()
{
    std::lock_guard<std::mutex> lock(m_PointerWriterLock);
    if (m_PointerWriter != 0) {
        return m_PointerWriter;
    }
    uint64_t writer = 0;
    try {
        CStr value;
        if (GetCacheDB()->GetKeyValue(kPointerWriterKey, value) && value.GetLength() == 16) {
            writer = strtoull(value.GetString(), nullptr, 16);
        }
        if (writer == 0) {
            writer = DrawWriter();
            char text[17];
            snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(writer));
            GetCacheDB()->AddUpdateKeyValue(kPointerWriterKey, text);
        }
    } catch (CVException& e) {
        // A writer of this process alone: its names still order among themselves.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot keep this client's pointer writer id");
        if (writer == 0) {
            writer = DrawWriter();
        }
    }
    m_PointerWriter = writer;
    return writer;
}

uint64_t CorvaneAdv::NextPointerStamp()
{
    uint64_t stamp = static_cast<uint64_t>(Now()) * 1000000 + DrawStampMicroseconds();
    uint64_t last = m_LastPointerStamp.load();
    for (;;) {
        const uint64_t next = std::max(stamp, last + 1);
        if (m_LastPointerStamp.compare_exchange_weak(last, next)) {
            return next;
        }
    }
}

bool CorvaneAdv::IsLeavingPointerSize(int64_t size)
{
    return size == kLeavingPointerBytes;
}

bool CorvaneAdv::IsPlainPointerSize(int64_t size)
{
    return size == kPointerBytes;
}

CStr CorvaneAdv::WritePointer(const char* objectName, PointerMark mark, uint64_t* sentStamp)
{
    BaseStorageRequest* storage = GetStorageRequest();
    if (storage == nullptr) {
        CV_THROW(xAssertFailed, "storageRequest != NULL");
    }
    PointerBody body;
    PutLittleEndian(GetPointerWriter(), body.bytes);
    const uint64_t stamp = NextPointerStamp();
    PutLittleEndian(stamp, body.bytes + 8);
    if (sentStamp != nullptr) {
        *sentStamp = stamp;
    }
    if (mark == PointerMark::Leaving) {
        body.bytes[kPointerBytes] = kLeavingMark;
        body.size = kLeavingPointerBytes;
    } else if (mark == PointerMark::WrittenBack) {
        body.bytes[kPointerBytes] = kWrittenBackMark;
        body.bytes[kPointerBytes + 1] = kWrittenBackMark;
        body.size = kWrittenBackPointerBytes;
    }
    // Before the write: should its answer be lost, the pointer may stand all the same.
    KeepFolderOfWriteStanding(objectName);
    CStr etag;
    storage->WriteFile(objectName, body.size, &SupplyPointerBody, &body, false, nullptr, &etag);
    NoteNameStandsAgain(objectName, stamp);
    return etag;
}

bool CorvaneAdv::ReadPointerTag(const char* pointerName, PointerTag& tag)
{
    std::string bytes;
    try {
        GetStorageRequest()->ReadFile(pointerName, &CollectPointerBody, nullptr, &bytes, 0);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Cannot read pointer %s", pointerName);
        return false;
    }
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(bytes.data());
    const bool plain = bytes.size() == static_cast<size_t>(kPointerBytes);
    const bool leaving = bytes.size() == static_cast<size_t>(kLeavingPointerBytes) && raw[kPointerBytes] == kLeavingMark;
    const bool writtenBack = bytes.size() == static_cast<size_t>(kWrittenBackPointerBytes) &&
                             raw[kPointerBytes] == kWrittenBackMark && raw[kPointerBytes + 1] == kWrittenBackMark;
    if (!plain && !leaving && !writtenBack) {
        return false;
    }
    tag.writer = GetLittleEndian(raw);
    tag.stamp = GetLittleEndian(raw + 8);
    tag.writtenBack = writtenBack;
    tag.leaving = leaving;
    return tag.writer != 0;
}

bool CorvaneAdv::WroteFileVersion(DirectoryEntry* entry)
{
    const CStr pointer = GetObjectNameFromEntry(entry);
    PointerTag tag;
    if (ReadPointerTag(pointer, tag)) {
        return tag.writer == GetPointerWriter();
    }
    // Not read: gone, a pointer without a tag, or the store not answering (the look then fails).
    return !GetStorageRequest()->CheckObjectExists(pointer);
}

// ---------------------------------------------------------------------------------------------
// Names this client has left while their writes may still land

void CorvaneAdv::NoteNamesLeft(const char* marker, const char* keptPointer)
{
    if (marker == nullptr || marker[0] == '\0') {
        return;
    }
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadWritesInFlight();
    const int64_t now = Now();
    bool changed = false;
    for (auto& write : m_WritesInFlight) {
        if (keptPointer != nullptr && write.first == keptPointer) {
            changed = changed || write.second.state != NameState::Standing;
            write.second.state = NameState::Standing;
            continue;
        }
        // A name left when the entry moved on is left for good once the entry itself is gone.
        if ((IsLeft(write.second.state) &&
             (keptPointer != nullptr || write.second.state == NameState::RemovedWithEntry)) ||
            now >= write.second.until) {
            continue;
        }
        try {
            if (CorvaneAdvNames::ParseObjectName(write.first.c_str()).marker.Compare(marker) != 0) {
                continue;
            }
        } catch (CVException&) {
            continue;
        }
        write.second.state = keptPointer == nullptr ? NameState::RemovedWithEntry : NameState::LeftForAnotherName;
        write.second.nextLook = 0;
        changed = true;
    }
    if (changed) {
        StoreWritesInFlight();
    }
}

void CorvaneAdv::NoteNameStandsAgain(const char* pointerName, uint64_t stamp)
{
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadWritesInFlight();
    const auto found = m_WritesInFlight.find(pointerName);
    if (found == m_WritesInFlight.end()) {
        return;
    }
    if (found->second.state == NameState::FolderNameLeft) {
        // The folder stands at the name again (moved back): nothing left to look for.
        m_WritesInFlight.erase(found);
        StoreWritesInFlight();
        return;
    }
    const bool changed = IsLeft(found->second.state) || (stamp != 0 && stamp != found->second.seenStamp);
    found->second.state = NameState::Standing;
    if (stamp != 0) {
        found->second.seenStamp = stamp;
    }
    if (changed) {
        StoreWritesInFlight();
    }
}

namespace {

struct OtherName {
    const char* pointer;
    ParsedObjectName own;
    bool atAnotherPath = false;
    bool found = false;
};

bool FindOtherName(FoundObjectType type, const char* objectName, int64_t, int64_t, const char*, void* context)
{
    OtherName* other = static_cast<OtherName*>(context);
    if (type != FoundObject || strcmp(objectName, other->pointer) == 0) {
        return true;
    }
    try {
        const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(objectName);
        other->found = !parsed.isContentObject && parsed.marker.Compare(other->own.marker) == 0 &&
                       (!other->atAnotherPath || parsed.parentMarker.Compare(other->own.parentMarker) != 0 ||
                        parsed.name.Compare(other->own.name) != 0);
    } catch (CVException&) {
        // Not a pointer.
    }
    return !other->found;
}

}  // namespace

bool CorvaneAdv::IsNamedElsewhere(const char* pointerName, bool atAnotherPath)
{
    OtherName other;
    other.pointer = pointerName;
    other.atAnotherPath = atAnotherPath;
    try {
        other.own = CorvaneAdvNames::ParseObjectName(pointerName);
        static const char* const kPointerPrefixes[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                                       "9", "a", "b", "c", "d", "e", "f", "ROOT/"};
        for (const char* prefix : kPointerPrefixes) {
            GetStorageRequest()->GetObjectListCB(prefix, &FindOtherName, &other, nullptr, 0, nullptr);
            if (other.found) {
                return true;
            }
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    return false;
}

bool CorvaneAdv::IsNameLeftByThisClient(const char* pointerName)
{
    if (IsNameLeft(pointerName)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadDeletesInFlight();
    const auto found = m_DeletesInFlight.find(pointerName);
    return found != m_DeletesInFlight.end() && Now() < found->second && m_PointersToKeep.count(pointerName) == 0;
}

bool CorvaneAdv::IsNameLeft(const char* pointerName)
{
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadWritesInFlight();
    if (m_WritesInFlight.empty()) {
        return false;
    }
    const auto found = m_WritesInFlight.find(pointerName);
    if (found == m_WritesInFlight.end() || !IsLeft(found->second.state)) {
        return false;
    }
    // It has landed: the next pass takes it away without waiting for its turn. A folder's
    // name left by a move is shown meanwhile: another client may have moved the folder back.
    found->second.nextLook = 0;
    return found->second.state != NameState::FolderNameLeft;
}

void CorvaneAdv::NetworkCopyMoveDirectory(DirectoryEntry* entry, const char* destination, bool move, bool noCache,
                                          ActiveOperation* operation, int runId)
{
    std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(destination));
    if (existing != nullptr && !existing->isDirectory) {
        CV_THROW_FORMAT(xFileExists, "Can't overwrite file %s with directory %s", destination, entry->GetPath());
    }
    // A destination that is this very folder (its marker) is the move's own new pointer, left by
    // an attempt cut off before it removed the old one: the move is finished as a rename. Moving
    // "onto" it would empty the folder into itself and then delete the tree under the old name.
    CStr ownPointer;
    if (move && existing != nullptr && IsSameEntry(entry, existing.get())) {
        ownPointer = GetObjectNameFromEntry(existing.get());
        existing.reset();
    }
    if (!move || existing != nullptr) {
        CorvaneBulk::NetworkCopyMoveDirectory(entry, destination, move, noCache, operation, runId);
        return;
    }
    // A move to a free name: the children are named by the directory's marker, so only its
    // pointer changes. What the caches held under the destination is stale.
    CStr source(entry->GetPath());
    GetFileCache()->RemoveCachedFilesUnderPath(destination);
    GetDirectoryCache()->DeleteCachedDirectoryAndSubdirectories(destination);
    GetDirectoryCache()->ClearDirtyFlag(source, false, nullptr);
    CStr etag;
    RenameFile(entry, destination, etag);
    DropOwnEarlierPointer(ownPointer, entry, destination);
    GetDirectoryCache()->RenamePath(source, destination);
    // Another client's listing may not show this move yet, and a move of its own can put the
    // folder this one went into inside this one: a loop no path leads into.
    UndoMoveIntoItself(source, destination);
}

thread_local CorvaneAdv::MoveReplaceRecord* CorvaneAdv::s_CopyReplace = nullptr;

void CorvaneAdv::MoveReplaceRecord::Add(const char* path, const char* oldMarker, const char* newMarker)
{
    id = disk->GetCacheDB()->AddPendingReplace(path, oldMarker, newMarker);
    std::lock_guard<std::mutex> lock(disk->m_PendingReplacesLock);
    disk->m_ReplacesInFlight.insert(id);
}

void CorvaneAdv::MoveReplaceRecord::Finished()
{
    if (id == 0) {
        return;
    }
    try {
        disk->GetCacheDB()->DeletePendingReplace(id);
        deleted = true;
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to delete the record of a finished replace");
    }
}

CorvaneAdv::MoveReplaceRecord::~MoveReplaceRecord()
{
    if (id == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(disk->m_PendingReplacesLock);
    disk->m_ReplacesInFlight.erase(id);
    if (!deleted) {
        disk->m_PendingReplacesLeft.store(true);
    }
}

// The earlier attempt's pointer is named like the one just written unless the entry's attributes
// or size changed in between; a name of its own would show the entry twice at one path.
void CorvaneAdv::DropOwnEarlierPointer(const CStr& ownPointer, DirectoryEntry* entry, const char* destination)
{
    if (ownPointer.IsEmpty()) {
        return;
    }
    try {
        std::unique_ptr<DirectoryEntry> moved(entry->Clone());
        moved->SetFilename(destination);
        if (ownPointer.Compare(GetObjectNameFromEntry(moved.get())) != 0) {
            GetStorageRequest()->DeleteFile(ownPointer);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to remove the earlier pointer %s of a move",
                               ownPointer.GetString());
    }
}

// A move's retry that finds the move done (its new name standing) cannot tell from its own
// requests that the first attempt looked at the old name before it wrote the new one: an
// attempt cut before that look, or one of a process from before rename marks, may have named
// content that another client's save over the name or delete of it then removed. The content
// is looked at: there, it stays (any later removal of a name sees the mark), or certainly
// gone, in which case the new name is taken back and the move fails: the file it was for is
// no more.
void CorvaneAdv::TakeBackMoveOfReplacedFile(DirectoryEntry* entry, const char* destination)
{
    if (entry->GetMarker() == nullptr || entry->GetMarker()[0] == '\0') {
        return;
    }
    if (GetStorageRequest()->GetObjectEtag(GetObjectNameForFile(entry->GetMarker(), 0), nullptr).NotEmpty()) {
        return;
    }
    std::unique_ptr<DirectoryEntry> moved(entry->Clone());
    moved->SetFilename(destination);
    const CStr movedPointer = GetObjectNameFromEntry(moved.get());
    GetStorageRequest()->DeleteFile(movedPointer);
    NoteEntryRemoved(movedPointer);
    CStr directory;
    CStr name;
    if (SplitPath(destination, directory, name, '/')) {
        GetDirectoryCache()->DeleteCachedDirectoryEntry(directory, name);
    }
    ForgetCachedListing(GetBucketParentDirectory(entry->GetPath(), false));
    GetFileCache()->RemoveCachedFile(entry->GetPath(), nullptr);
    CV_THROW_FORMAT(xFileNotFound, "%s was not moved to %s: another computer replaced or deleted it meanwhile",
                    entry->GetPath(), destination);
}

void CorvaneAdv::NetworkCopyMoveFile(DirectoryEntry* entry, const char* destination, bool move, bool noCache, int runId)
{
    std::unique_ptr<DirectoryEntry> existing;
    try {
        existing.reset(GetDirectoryEntry(destination));
        if (existing != nullptr && existing->isDirectory) {
            CV_THROW_FORMAT(xFileExists, "Can't overwrite directory %s with file %s", destination, entry->GetPath());
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    // A destination that is this very file (its marker) is the move's own new pointer, left by
    // an attempt cut off before it removed the old one: there is nothing to replace, and
    // "replacing" it would delete the file itself. Only the move's second step is left.
    CStr ownPointer;
    if (move && existing != nullptr && IsSameEntry(entry, existing.get())) {
        ownPointer = GetObjectNameFromEntry(existing.get());
        existing.reset();
    }
    // The file being replaced goes only once the new one stands at its name: a copy or move
    // that fails must leave it as it was. A replaced file that cannot be removed fails the
    // operation: its pointer beside the new one would show the old file under a second name.
    auto removeReplaced = [&]() {
        if (existing == nullptr) {
            return;
        }
        // A copy through the client is a write, which has already replaced the old version.
        if (GetStorageRequest()->CheckObjectExists(GetObjectNameFromEntry(existing.get()))) {
            NetworkDeleteFile(existing.get(), runId, nullptr);
            return;
        }
        // A listing taken between the move's two steps met the old version beside the moved
        // one at its name and gave it the name of the older of the two: it is still the version
        // this move replaces (the removal finds it under that name).
        if (move && existing->GetMarker() != nullptr) {
            std::unique_ptr<DirectoryEntry> renamed(existing->Clone());
            renamed->SetFilename(CorvaneAdvNames::MakeDuplicateEntryPath(existing->GetPath(), existing->GetMarker()));
            if (GetStorageRequest()->CheckObjectExists(GetObjectNameFromEntry(renamed.get()))) {
                NetworkDeleteFile(existing.get(), runId, nullptr);
            }
        }
    };
    if (!move) {
        // A copy onto a file replaces it as a write does: the replace is recorded before the
        // copy's pointer makes two versions of the destination (see FastFileCopy), so that a
        // cut or a kill before the replaced one is removed leaves a row for the next listing of
        // the folder, not the replaced file beside the copy under a name of its own.
        MoveReplaceRecord record(this);
        if (existing != nullptr && existing->GetMarker() != nullptr) {
            record.copyPath = destination;
            record.copyOldMarker = existing->GetMarker();
        }
        struct CopyScope {
            explicit CopyScope(MoveReplaceRecord* record) : outer(s_CopyReplace) { s_CopyReplace = record; }
            ~CopyScope() { s_CopyReplace = outer; }
            MoveReplaceRecord* outer;
        };
        {
            CopyScope scope(record.copyPath.NotEmpty() ? &record : nullptr);
            CorvaneBulk::NetworkCopyMoveFile(entry, destination, false, noCache, runId);
        }
        try {
            removeReplaced();
            record.Finished();
        } catch (CVException& e) {
            // The copy is taken back, so that the destination is the replaced file again. Left
            // beside it, the copy would be what a retry replaces, and the replaced file would
            // stay behind under a second name. Not when the removal may still be carried out
            // (its connection was cut once it could have gone out): the copy may then be all
            // that is left at the destination, and a replaced file that stays is only put aside
            // by a listing.
            if (MayStillBeApplied(e)) {
                CV_RETHROW(e);
            }
            try {
                std::unique_ptr<DirectoryEntry> copy(GetDirectoryEntry(destination));
                if (copy != nullptr && !copy->isDirectory && copy->GetMarker() != nullptr &&
                    existing->GetMarker() != nullptr && strcmp(copy->GetMarker(), existing->GetMarker()) != 0) {
                    RemoveFileVersion(GetObjectNameFromEntry(copy.get()), false);
                    GetFileCache()->RemoveCachedFile(destination, nullptr);
                    GetDirectoryCache()->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(destination, false),
                                                                       existing.get());
                }
            } catch (CVException& undo) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, undo, "Failed to take back the copy onto %s", destination);
            }
            CV_RETHROW(e);
        }
        return;
    }
    int64_t start = Now();
    try {
        // A move onto a file replaces it as a write does: the replace is recorded before the
        // moved pointer makes two versions of the destination, so that a cut or a kill before
        // the replaced one is removed leaves a row for the next listing of the folder to finish
        // (or for the move's next attempt), not the replaced file beside it under a name of its
        // own. While the move runs, listings leave its row alone.
        MoveReplaceRecord record(this);
        if (existing != nullptr && existing->GetMarker() != nullptr && entry->GetMarker() != nullptr) {
            record.Add(destination, existing->GetMarker(), entry->GetMarker());
        }
        CStr etag;
        RenameFile(entry, destination, etag, existing != nullptr ? existing->GetMarker() : nullptr);
        GetFileCache()->RenameCachedFile(entry->GetPath(), destination);
        DropOwnEarlierPointer(ownPointer, entry, destination);
        removeReplaced();
        if (existing != nullptr) {
            // An editor's save: the versions of the destination this client's listing did not
            // know go as the replaced one did. The replace's row stays until then, so that a
            // kill before this look leaves it to the next listing of the folder.
            std::unique_ptr<DirectoryEntry> moved(entry->Clone());
            moved->SetFilename(destination);
            CStr movedPointer;
            try {
                movedPointer = GetObjectNameFromEntry(moved.get());
            } catch (CVException& e) {
                // The move stands; what it left beside it a listing names later.
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot name the moved pointer at %s", destination);
            }
            if (movedPointer.NotEmpty() &&
                RemoveVersionsOlderThanSave(destination, movedPointer, true, runId, nullptr)) {
                record.Finished();
            }
        } else {
            record.Finished();
        }
    } catch (CVException& e) {
        LogFailure(runId, MoveFile, destination, start, e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, MoveFile, destination, entry->size, entry->size, start, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Server-side copies

void CorvaneAdv::FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation, bool noCache,
                              bool, int)
{
    try {
        // A copy onto a file (its replace to record) draws its marker after the replaced
        // version's, as a write does, so that a listing which meets both keeps the copy.
        MoveReplaceRecord* replace = s_CopyReplace != nullptr && s_CopyReplace->id == 0 &&
                                             s_CopyReplace->copyPath.Compare(destination) == 0
                                         ? s_CopyReplace
                                         : nullptr;
        char marker[kMarkerBufferSize];
        CreateMarkerAfter(replace != nullptr ? replace->copyOldMarker.GetString() : nullptr, marker);
        CStr contentObject = GetObjectNameForFile(marker, 0);
        const char* fileName =
            GetKeyManager()->IsFileNameEncryptionEnabled() ? nullptr : ExtractFileName(destination, '/');
        int64_t size = -1;
        FastObjectCopy(entry->GetPath(), GetObjectNameForFile(entry->GetMarker(), 0), contentObject, fileName,
                       operation, size);
        if (size < 0) {
            size = entry->size;
        }
        DirectoryEntry copy(destination, false, size, Now(), 0, entry->attributes);
        copy.SetMarker(marker);
        if (replace != nullptr) {
            try {
                replace->Add(destination, replace->copyOldMarker, marker);
            } catch (CVException& e) {
                try {
                    GetStorageRequest()->DeleteFile(contentObject);
                } catch (CVException& cleanup) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, cleanup, "Failed to remove unnamed content object %s",
                                           contentObject.GetString());
                }
                CV_RETHROW(e);
            }
        }
        WritePointerNamingContent(GetObjectNameFromEntry(&copy), contentObject);
        GetDirectoryCache()->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(destination, false), &copy);
        if (!noCache) {
            CStr version(marker);
            GetFileCache()->CopyCachedFile(entry->GetPath(), destination, &version);
        } else {
            // Whatever the cache held for the destination is the replaced file's content.
            GetFileCache()->RemoveCachedFile(destination, nullptr);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// Attributes

void CorvaneAdv::SetFileAttributes(const char* path, const CStr& attributes, int runId)
{
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    CheckBucketAccess(kBucketAccessWrite);
    ActiveOperation operation(GetActiveOperations(), SetAttr, path);
    int64_t start = Now();
    try {
        std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
        if (entry == nullptr) {
            CV_THROW_FORMAT(xFileNotFound, "Path: %s", path);
        }
        if (entry->attributes == attributes) {
            return;
        }
        CStr oldPointer = GetObjectNameFromEntry(entry.get());
        entry->attributes = attributes;
        CStr newPointer = GetObjectNameFromEntry(entry.get());
        const bool renamesFile =
            !entry->isDirectory && entry->GetMarker() != nullptr && oldPointer.Compare(newPointer) != 0;
        // What this client showed of the file is stale: it is listed again.
        auto failAsChangedElsewhere = [&](const char* what) {
            ForgetCachedListing(GetBucketParentDirectory(path, false));
            GetFileCache()->RemoveCachedFile(path, nullptr);
            CV_THROW_FORMAT(xFileNotFound, "The attributes of %s were not changed: another computer %s it meanwhile",
                            path, what);
        };
        // A file's pointer under new attributes is a rename: its mark goes first (see
        // MarkContentRenamed), and a file that another client removed, replaced or moved since
        // this client listed it gets no new pointer.
        bool done = false;
        int64_t markedAt = 0;
        if (renamesFile && !MarkContentRenamed(entry->GetMarker(), oldPointer, &markedAt)) {
            if (!GetStorageRequest()->CheckObjectExists(newPointer)) {
                // An earlier attempt that may still land would bring the version back then.
                NoteVersionRemovedElsewhere(newPointer);
                failAsChangedElsewhere("moved, replaced or deleted");
            }
            // The old name gone with the new one standing: an earlier attempt of this change went
            // through, its look for a save made meanwhile perhaps cut off (see
            // RecordAttributeChange).
            int64_t since = 0;
            if (AttributeChangeSince(newPointer, since)) {
                const bool replaced = TakeBackIfReplacedSince(newPointer, since);
                DropAttributeChange(newPointer);
                if (replaced) {
                    failAsChangedElsewhere("replaced");
                }
            }
            done = true;
        }
        CStr etag;
        if (!done) {
            // The new pointer first: should its write fail, the old one still names the entry.
            // Two pointers for a moment are repaired by any listing; none would lose the entry.
            if (renamesFile) {
                RecordAttributeChange(newPointer, markedAt - 1);
            }
            uint64_t sentStamp = 0;
            try {
                etag = WritePointer(newPointer, PointerMark::None, &sentStamp);
            } catch (CVException& e) {
                // The change is reported failed, but its pointer may still land: once the entry
                // moves on, that name is one this client has left.
                if (MayStillBeApplied(e)) {
                    NoteWriteInFlight(newPointer, sentStamp);
                }
                CV_RETHROW(e);
            }
            if (oldPointer.Compare(newPointer) != 0) {
                GetStorageRequest()->DeleteFile(oldPointer);
            }
            // Another client may have saved over the file between this client's look at its
            // old pointer and the new one's write: written after that save, the new pointer
            // would show the replaced version at the name in its place. One of the two looks at
            // the folder after its own pointer stands (the save at its step 5) and sees the
            // other: here, a version of the path written since the mark. The new pointer then
            // goes again. A look that fails fails the change, and leaves the record for the next
            // attempt or pass.
            if (renamesFile) {
                const bool replaced = TakeBackIfReplacedSince(newPointer, markedAt - 1);
                DropAttributeChange(newPointer);
                if (replaced) {
                    failAsChangedElsewhere("replaced");
                }
            }
        }
        if (entry->GetMarker() != nullptr) {
            NoteNamesLeft(entry->GetMarker(), newPointer);
        }
        GetDirectoryCache()->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(path, false), entry.get());
        if (entry->isDirectory) {
            GetDirectoryCache()->UpdateCachedDirectoryEtag(path, etag);
        }
        NotifyObservers(path, entry->isDirectory ? fseFolder : fseFile, fsoChanged);
    } catch (CVException& e) {
        LogFailure(runId, SetAttr, path, start, e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, SetAttr, path, 0, 0, start, nullptr);
}
