// Finding a folder by its marker: where a folder stands now that another client may have renamed
// or moved it, for changes that were queued by path while it stood elsewhere. A folder's
// children are named by its marker, so a change made where the marker now stands reaches the
// same entries as the one queued.
//
// The pointer of a folder is "<parent marker>/<marker>/dir/<name>": with the parent known one
// listing of that prefix finds it; otherwise nothing but a listing of every pointer of the
// bucket does. The path then comes from the chain of folder pointers up to the root, and the
// disk's own look-up must confirm it before it is used, so a folder is never reported where the
// disk's listings would not show it.
//
// Every folder reaches the root: a folder that this client moved into another while a second
// client moved that one into it (neither had seen the other's move) would stand in a loop no
// path leads into. The mover looks up the stored chain of parents after its move lands and
// undoes the move when it closed such a loop (UndoMoveIntoItself); the consistency check breaks
// any loop left in the store.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AsyncThread.h"
#include "CVException.h"
#include "CorvaneAdv.h"
#include "CorvaneAdvNames.h"
#include "CorvaneSupport.h"
#include "DirectoryCache.h"
#include "DirectoryEntry.h"
#include "FileCache.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"

const char* const CorvaneAdv::kLostAndFoundPath = "/lost and found";

namespace {

// Every pointer name a listing gives, content objects and other names left out.
bool CollectPointerName(FoundObjectType type, const char* objectName, int64_t, int64_t, const char*, void* context)
{
    if (type == FoundObject) {
        static_cast<std::vector<std::string>*>(context)->push_back(objectName);
    }
    return true;
}

struct FolderPointer {
    std::string object;
    std::string parent;
    ParsedObjectName parsed;
};

// Every folder pointer of the bucket by its marker, once. Pointer names begin with their
// parent's marker (lower-case hex) or "ROOT/"; content and vault objects, which make up most of
// a bucket, are left out.
void ListFolderPointers(BaseStorageRequest* storage, std::multimap<std::string, FolderPointer>& folders)
{
    static const char* const kPointerPrefixes[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                                   "9", "a", "b", "c", "d", "e", "f", "ROOT/"};
    for (const char* prefix : kPointerPrefixes) {
        std::vector<std::string> names;
        storage->GetObjectListCB(prefix, &CollectPointerName, &names, nullptr, 0, nullptr);
        for (const std::string& name : names) {
            try {
                ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(name.c_str());
                if (!parsed.isContentObject && parsed.isDirectory) {
                    FolderPointer pointer;
                    pointer.object = name;
                    pointer.parent = parsed.parentMarker.GetString();
                    pointer.parsed = parsed;
                    folders.emplace(parsed.marker.GetString(), pointer);
                }
            } catch (CVException&) {
                // Not a pointer of this layout; the consistency check reports it.
            }
        }
    }
}

// The pointers of the loop that the first pointer of each folder leads into, up from `marker`
// (the one entered first leads); empty when that chain reaches the root or ends at a folder
// without a pointer.
std::vector<std::string> LoopAbove(const std::multimap<std::string, FolderPointer>& folders, const std::string& marker)
{
    std::vector<std::string> chain;
    std::vector<std::string> objects;
    std::string at = marker;
    while (at != CorvaneAdv::kRootMarker && std::find(chain.begin(), chain.end(), at) == chain.end()) {
        const auto pointer = folders.find(at);
        if (pointer == folders.end()) {
            return std::vector<std::string>();
        }
        chain.push_back(at);
        objects.push_back(pointer->second.object);
        at = pointer->second.parent;
    }
    if (at == CorvaneAdv::kRootMarker) {
        return std::vector<std::string>();
    }
    const auto start = std::find(chain.begin(), chain.end(), at) - chain.begin();
    return std::vector<std::string>(objects.begin() + start, objects.end());
}

CStr ChildPath(const CStr& folder, const CStr& name)
{
    CStr path(folder);
    path += "/";
    path += name;
    return path;
}

}  // namespace

bool CorvaneAdv::ReachesRoot(const FolderParents& parents, const std::string& marker, std::set<std::string>& passed)
{
    if (marker == kRootMarker) {
        return true;
    }
    if (!passed.insert(marker).second) {
        return false;
    }
    const auto range = parents.equal_range(marker);
    for (auto it = range.first; it != range.second; ++it) {
        if (ReachesRoot(parents, it->second, passed)) {
            return true;
        }
    }
    return false;
}

CorvaneAdv::FolderParents CorvaneAdv::ListFolderParents()
{
    std::multimap<std::string, FolderPointer> folders;
    ListFolderPointers(GetStorageRequest(), folders);
    FolderParents parents;
    for (const auto& folder : folders) {
        parents.emplace(folder.first, folder.second.parent);
    }
    return parents;
}

bool CorvaneAdv::FolderStandsIn(const char* marker, const char* parentMarker)
{
    std::vector<std::string> names;
    CStr prefix;
    prefix.Format("%s/%s/", parentMarker, marker);
    GetStorageRequest()->GetObjectListCB(prefix, &CollectPointerName, &names, nullptr, 0, nullptr);
    for (const std::string& name : names) {
        try {
            ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(name.c_str());
            if (!parsed.isContentObject && parsed.isDirectory) {
                return true;
            }
        } catch (CVException&) {
            // Not a pointer of this layout.
        }
    }
    return false;
}

bool CorvaneAdv::FindFolderByMarker(const char* marker, const char* lastParent, const char* lastParentPath, CStr& path,
                                    bool* named)
{
    if (named != nullptr) {
        *named = false;
    }
    if (marker == nullptr || marker[0] == '\0') {
        return false;
    }
    if (strcmp(marker, kRootMarker) == 0) {
        path = "";
        return true;
    }
    // Whether the disk shows the folder of `marker` at `candidate`. A cached listing on the way
    // may predate the other client's change: each folder above it is listed afresh once before
    // the answer is no.
    auto confirmed = [this, marker](const CStr& candidate) {
        CStr found;
        if (GetMarkerForPath(candidate, found) && found.Compare(marker) == 0) {
            return true;
        }
        CStr folder(candidate);
        CStr parent;
        CStr name;
        while (SplitPath(folder, parent, name, '/')) {
            ForgetCachedListing(parent);
            if (parent.IsEmpty()) {
                break;
            }
            folder = parent;
        }
        return GetMarkerForPath(candidate, found) && found.Compare(marker) == 0;
    };

    // Renamed in place: its pointer is still under the folder it was last seen in.
    if (lastParent != nullptr && lastParent[0] != '\0' && lastParentPath != nullptr) {
        CStr parentMarker;
        if (GetMarkerForPath(lastParentPath, parentMarker) && parentMarker.Compare(lastParent) == 0) {
            std::vector<std::string> names;
            CStr prefix;
            prefix.Format("%s/%s/", lastParent, marker);
            GetStorageRequest()->GetObjectListCB(prefix, &CollectPointerName, &names, nullptr, 0, nullptr);
            for (const std::string& name : names) {
                try {
                    ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(name.c_str());
                    if (parsed.isContentObject || !parsed.isDirectory) {
                        continue;
                    }
                    const CStr candidate = ChildPath(CStr(lastParentPath), PlainNameOf(parsed));
                    if (confirmed(candidate)) {
                        path = candidate;
                        return true;
                    }
                } catch (CVException& e) {
                    VELMOR_DEBUG_EXCEPTION(4, ExceptionInformational, e, "Pointer %s not followed", name.c_str());
                }
            }
        }
    }

    // Moved into another folder: every folder pointer of the bucket, once.
    std::multimap<std::string, FolderPointer> folders;
    ListFolderPointers(GetStorageRequest(), folders);
    // The paths the pointers of `wanted` give, walking up to the root; a marker met twice on
    // the way (a loop of late pointers) or one without a pointer ends that walk.
    std::vector<CStr> candidates;
    struct Walk {
        std::multimap<std::string, FolderPointer>& folders;
        CorvaneAdv* disk;
        void Paths(const std::string& wanted, std::vector<std::string>& seen, std::vector<CStr>& out)
        {
            if (wanted == kRootMarker) {
                out.push_back(CStr(""));
                return;
            }
            for (const std::string& passed : seen) {
                if (passed == wanted) {
                    return;
                }
            }
            seen.push_back(wanted);
            auto range = folders.equal_range(wanted);
            for (auto it = range.first; it != range.second; ++it) {
                CStr name;
                try {
                    name = disk->PlainNameOf(it->second.parsed);
                } catch (CVException&) {
                    continue;
                }
                std::vector<CStr> above;
                Paths(it->second.parent, seen, above);
                for (const CStr& parentPath : above) {
                    out.push_back(ChildPath(parentPath, name));
                }
            }
            seen.pop_back();
        }
    } walk{folders, this};
    if (named != nullptr) {
        *named = folders.count(marker) != 0;
    }
    std::vector<std::string> seen;
    walk.Paths(marker, seen, candidates);
    for (const CStr& candidate : candidates) {
        if (confirmed(candidate)) {
            path = candidate;
            return true;
        }
    }
    // No path leads to the folder because it stands in a loop of folders, or below one: the
    // loop is broken, and the folder looked for once more where it stands now.
    FolderParents parents;
    for (const auto& folder : folders) {
        parents.emplace(folder.first, folder.second.parent);
    }
    std::set<std::string> passed;
    if (folders.count(marker) == 0 || ReachesRoot(parents, marker, passed) ||
        !BreakFolderLoop(LoopAbove(folders, marker))) {
        return false;
    }
    return FindFolderByMarker(marker, nullptr, nullptr, path, named);
}

bool CorvaneAdv::BreakFolderLoop(const std::vector<std::string>& loop)
{
    if (loop.empty()) {
        return false;
    }
    // One look over all pointers may meet a folder's old pointer and another's new one of two
    // moves made one after the other: a loop counts once each of its pointers still stands.
    for (const std::string& pointer : loop) {
        if (!GetStorageRequest()->CheckObjectExists(pointer.c_str())) {
            return false;
        }
    }
    const CStr moved = PutUnderLostAndFound(loop.front().c_str());
    if (moved.IsEmpty()) {
        return false;
    }
    const CStr name = PlainNameOf(CorvaneAdvNames::ParseObjectName(moved));
    CVException notice(xInvalidDirectory, __FILE__, __LINE__, "", "xInvalidDirectory",
                       static_cast<const CVException*>(nullptr), moved.GetString());
    VELMOR_DEBUG_EXCEPTION(1, ExceptionError, notice,
                           "The folder \"%s\" stood inside itself (two folders moved into each other on two "
                           "computers at once), so no path led to it; it is now \"%s/%s\"",
                           name.GetString(), kLostAndFoundPath, name.GetString());
    return true;
}

CStr CorvaneAdv::PutUnderLostAndFound(const char* pointerName)
{
    CreateDirectoryRecursive(kLostAndFoundPath, 0);
    CStr lostAndFoundMarker;
    if (!GetMarkerForPath(kLostAndFoundPath, lostAndFoundMarker)) {
        CV_THROW_FORMAT(xParentDirectoryNotFound, "Path: %s", kLostAndFoundPath);
    }
    // The parent marker is the name's first component; only that one changes, so a name that
    // happens to hold the marker keeps it.
    const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(pointerName);
    const CStr prefix = parsed.parentMarker + "/";
    if (parsed.isContentObject || !CStr(pointerName).StartsWith(prefix)) {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid object name: %s", pointerName);
    }
    CStr newName = lostAndFoundMarker + "/";
    newName += pointerName + prefix.GetLength();
    if (!ReplacePointerObject(pointerName, newName)) {
        return CStr();
    }
    ForgetCachedListing(kLostAndFoundPath);
    return newName;
}

bool CorvaneAdv::RemoveWrittenBackName(const char* pointerName)
{
    const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(pointerName);
    if (parsed.isContentObject || !parsed.isDirectory) {
        return false;
    }
    std::multimap<std::string, FolderPointer> folders;
    ListFolderPointers(GetStorageRequest(), folders);
    FolderParents parents;
    for (const auto& folder : folders) {
        parents.emplace(folder.first, folder.second.parent);
    }
    // Never through the folder itself (passed from the start).
    std::set<std::string> passed{parsed.marker.GetString()};
    std::vector<std::pair<std::string, PointerTag>> elsewhere;
    const auto names = folders.equal_range(parsed.marker.GetString());
    for (auto it = names.first; it != names.second; ++it) {
        if (it->second.object != pointerName && ReachesRoot(parents, it->second.parent, passed)) {
            elsewhere.emplace_back(it->second.object, PointerTag());
        }
    }
    if (elsewhere.empty()) {
        return false;
    }
    // Another client's move of the folder back to this name writes the name, which the stale
    // write may have covered since, between marking the name it leaves and removing it. So the
    // name goes only while the folder's other names are pointers that no move is leaving (one
    // written back by another client may have covered such a mark; this client's own write-back
    // of the folder there is the one left open), and comes back when one of them changed while
    // it went: a move that wrote this name before the look has marked its old name before the
    // look too.
    for (auto& other : elsewhere) {
        if (!ReadPointerTag(other.first.c_str(), other.second) || other.second.leaving ||
            (other.second.writtenBack && other.second.writer != GetPointerWriter())) {
            return false;
        }
    }
    CStr parentPointer;
    if (parsed.parentMarker.Compare(kRootMarker) == 0) {
        parentPointer = kRootObjectName;
    } else {
        const auto parents = folders.find(parsed.parentMarker.GetString());
        if (parents != folders.end()) {
            parentPointer = parents->second.object.c_str();
        }
    }
    GetStorageRequest()->DeleteFile(pointerName);
    for (const auto& other : elsewhere) {
        PointerTag now;
        if (!ReadPointerTag(other.first.c_str(), now) || now.leaving || now.writer != other.second.writer ||
            now.stamp != other.second.stamp) {
            VELMOR_DEBUG_PRINT(3, "Folder pointer %s changed while written-back %s went; writing that one again",
                               other.first.c_str(), pointerName);
            WritePointer(pointerName);
            return false;
        }
    }
    // Written where it still stands only, as any write-back is.
    if (parentPointer.NotEmpty() && GetStorageRequest()->CheckObjectExists(parentPointer)) {
        WritePointer(parentPointer, PointerMark::WrittenBack);
    }
    return true;
}

bool CorvaneAdv::IsFolderInsideItself(const char* marker, const char* parentPath)
{
    // The chain as this client's listings give it, each link confirmed by one short listing:
    // where all stand, the chain reaches the root and nothing else is needed.
    CStr folder(parentPath);
    bool confirmed = true;
    while (folder.NotEmpty()) {
        CStr parent;
        CStr name;
        CStr folderMarker;
        CStr parentMarker;
        if (!SplitPath(folder, parent, name, '/') || !GetMarkerForPath(folder, folderMarker) ||
            !GetMarkerForPath(parent, parentMarker) || folderMarker.Compare(marker) == 0 ||
            !FolderStandsIn(folderMarker, parentMarker)) {
            confirmed = false;
            break;
        }
        folder = parent;
    }
    if (confirmed) {
        return false;
    }
    // A folder on the way stands elsewhere now (another client moved it): the stored pointers
    // decide, and the folder is inside itself when the walk up from its new parent meets it.
    CStr parentMarker;
    if (!GetMarkerForPath(parentPath, parentMarker)) {
        return false;
    }
    const FolderParents parents = ListFolderParents();
    std::set<std::string> passed;
    return !ReachesRoot(parents, parentMarker.GetString(), passed) && passed.count(marker) != 0;
}

namespace {

// Attempts of each step of putting a folder back where it reaches the root.
const int kPutBackAttempts = 3;
const unsigned kPutBackRetryWaitMs = 2000;

}  // namespace

CStr CorvaneAdv::FreeNameInLostAndFound(const char* name)
{
    CreateDirectoryRecursive(kLostAndFoundPath, 0);
    for (int copy = 1;; ++copy) {
        CStr candidate;
        if (copy == 1) {
            candidate.Format("%s/%s", kLostAndFoundPath, name);
        } else {
            candidate.Format("%s/%s (%d)", kLostAndFoundPath, name, copy);
        }
        std::unique_ptr<DirectoryEntry> taken(GetDirectoryEntry(candidate));
        if (taken == nullptr) {
            return candidate;
        }
    }
}

CStr CorvaneAdv::PutFolderBack(const char* source, const std::string& marker, const CStr& attributes,
                               const std::vector<CStr>& namesInside)
{
    CStr sourceParent;
    CStr sourceName;
    SplitPath(source, sourceParent, sourceName, '/');
    ForgetCachedListing(sourceParent);
    CStr targetParentMarker;
    bool back = false;
    if (GetMarkerForPath(sourceParent, targetParentMarker)) {
        // An earlier attempt may have put the folder back there already.
        std::unique_ptr<DirectoryEntry> standing(GetDirectoryEntry(source));
        const bool taken =
            standing != nullptr && (standing->GetMarker() == nullptr || marker != standing->GetMarker());
        std::set<std::string> passed{marker};
        back = !taken && ReachesRoot(ListFolderParents(), targetParentMarker.GetString(), passed);
    }
    const CStr target = back ? CStr(source) : FreeNameInLostAndFound(sourceName);
    if (!back && !GetMarkerForPath(kLostAndFoundPath, targetParentMarker)) {
        CV_THROW_FORMAT(xParentDirectoryNotFound, "Path: %s", kLostAndFoundPath);
    }
    const CStr targetPointer = GetObjectName(ExtractFileName(target, '/'), marker.c_str(), targetParentMarker, true,
                                             0, 0, attributes);
    WriteMovedPointer(targetPointer);
    // The move's own removal of this very name may still land (its answer was lost).
    KeepStandingIfDeleteInFlight(targetPointer, marker.c_str(), true);
    for (const CStr& inside : namesInside) {
        if (inside.Compare(targetPointer) != 0) {
            RemoveMovedPointer(inside, targetPointer);
            NoteFolderNameLeft(inside);
        }
    }
    NoteNamesLeft(marker.c_str(), targetPointer);
    ForgetCachedListing(GetBucketParentDirectory(target, false));
    return target;
}

void CorvaneAdv::TellMoveIntoItselfUndone(const char* source, const char* destination, const CStr& target,
                                          const CVException* failure)
{
    CStr destinationParent;
    CStr name;
    SplitPath(destination, destinationParent, name, '/');
    CVException notice(xInvalidDirectory, __FILE__, __LINE__, "", "xInvalidDirectory", failure, destination);
    if (failure != nullptr) {
        VELMOR_DEBUG_EXCEPTION(1, ExceptionError, notice,
                               "The folder %s was moved into %s while another computer moved that folder into it: "
                               "the two folders are inside each other, and putting %s back failed; the next "
                               "consistency check puts it under \"%s\"",
                               source, destination, source, kLostAndFoundPath);
        CV_THROW_NESTED(xInvalidDirectory, *failure, "Cannot move a folder into itself");
    }
    VELMOR_DEBUG_EXCEPTION(1, ExceptionError, notice,
                           "The folder %s was not moved to %s: another computer moved a folder of that path into it "
                           "at the same time, which would put it inside itself; it is now \"%s\"",
                           source, destination, target.GetString());
    CV_THROW_FORMAT(xInvalidDirectory,
                    "Cannot move a folder into itself: another computer moved %s into %s at the same time; the "
                    "folder is now \"%s\"",
                    destinationParent.GetString(), source, target.GetString());
}

void CorvaneAdv::UndoMoveIntoItself(const char* source, const char* destination)
{
    std::unique_ptr<DirectoryEntry> moved(GetDirectoryEntry(destination));
    if (moved == nullptr || moved->GetMarker() == nullptr) {
        return;
    }
    const std::string marker = moved->GetMarker();
    CStr destinationParent;
    CStr name;
    SplitPath(destination, destinationParent, name, '/');
    // Renamed in its own folder, it keeps the chain it had.
    if (destinationParent.Compare(GetBucketParentDirectory(source, false)) == 0 ||
        !IsFolderInsideItself(marker.c_str(), destinationParent)) {
        return;
    }
    VELMOR_DEBUG_PRINT(2, "Folder %s is inside itself after its move (another computer moved a folder into it): "
                       "the move is undone", destination);
    // The move's own pointer, named while this client's listings still lead to it.
    const CStr movedPointer = GetObjectNameFromEntry(moved.get());
    // Back at its old name, when that is free and its folder reaches the root without passing
    // the moved folder; else where the user finds it.
    CStr target;
    std::unique_ptr<CVException> failure;
    for (int attempt = 0; attempt < kPutBackAttempts; ++attempt) {
        if (attempt > 0) {
            ThreadSleepMs(kPutBackRetryWaitMs);
        }
        try {
            target = PutFolderBack(source, marker, moved->attributes, {movedPointer});
            failure.reset();
            break;
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to put folder %s back at %s", destination, source);
            failure.reset(new CVException(e));
        }
    }
    // The caches showed the folder where no path leads any more.
    GetFileCache()->RemoveCachedFilesUnderPath(destination);
    GetDirectoryCache()->DeleteCachedDirectoryAndSubdirectories(destination);
    ForgetCachedListing(destinationParent);
    TellMoveIntoItselfUndone(source, destination, target, failure.get());
}

void CorvaneAdv::UndoCutMoveIntoItself(const char* source, const char* destination, const char* marker)
{
    if (marker == nullptr || marker[0] == '\0') {
        return;
    }
    std::multimap<std::string, FolderPointer> folders;
    ListFolderPointers(GetStorageRequest(), folders);
    FolderParents parents;
    for (const auto& folder : folders) {
        parents.emplace(folder.first, folder.second.parent);
    }
    // Each name of the folder either leads to the root without passing the folder, or lies
    // inside the folder itself; only the second kind is the cut attempt's doing.
    std::vector<CStr> namesInside;
    CStr attributes;
    bool reachesRoot = false;
    const auto names = folders.equal_range(marker);
    for (auto it = names.first; it != names.second; ++it) {
        std::set<std::string> passed{marker};
        if (ReachesRoot(parents, it->second.parent, passed)) {
            reachesRoot = true;
            continue;
        }
        namesInside.push_back(it->second.object.c_str());
        if (it->second.parsed.hasAttributes) {
            attributes = DecodeAttributes(it->second.parsed.encodedAttributes);
        }
    }
    if (namesInside.empty()) {
        return;
    }
    VELMOR_DEBUG_PRINT(2, "Folder %s is inside itself after a cut attempt to move it to %s: the move is undone", source,
                       destination);
    CStr target;
    std::unique_ptr<CVException> failure;
    try {
        if (reachesRoot) {
            // The attempt was cut between its own steps, or between those of its undo: the
            // folder stands where the root leads too, and its names inside itself go.
            for (const CStr& inside : namesInside) {
                try {
                    GetStorageRequest()->DeleteFile(inside);
                } catch (CVException& e) {
                    if (MayStillBeApplied(e)) {
                        NoteDeleteInFlight(inside);
                    }
                    CV_RETHROW(e);
                }
                NoteFolderNameLeft(inside);
            }
            CStr sourceParent = GetBucketParentDirectory(source, false);
            ForgetCachedListing(sourceParent);
            CStr standing;
            target = GetMarkerForPath(source, standing) && standing.Compare(marker) == 0 ? CStr(source)
                                                                                         : CStr("its other name");
        } else {
            target = PutFolderBack(source, marker, attributes, namesInside);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to put folder %s back", source);
        failure.reset(new CVException(e));
    }
    GetFileCache()->RemoveCachedFilesUnderPath(destination);
    GetDirectoryCache()->DeleteCachedDirectoryAndSubdirectories(destination);
    ForgetCachedListing(GetBucketParentDirectory(destination, false));
    TellMoveIntoItselfUndone(source, destination, target, failure.get());
}
