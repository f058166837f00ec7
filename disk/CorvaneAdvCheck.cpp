// The consistency check and repair of a 2.0-layout disk, and the import of one file of another
// disk during a layout conversion.
//
// The check, step by step:
//
//     list the whole bucket once       every pointer -> pointers row, every content object ->
//                                       files/blocks rows, every vault chunk -> chunks row
//        a row that can't be recorded, or a cancel, stops here: no repair, no summary
//     1 missing parents                 entry moved under "/lost and found/<missing marker>"
//     1a folders in a loop              no folder of a loop (each inside the next, none
//                                       reaching the root: two moves into each other at once)
//                                       reaches the root: the newest of it moved under
//                                       "/lost and found", with what it holds
//     2 doubly linked (one marker)      one link kept, the others removed
//     3 unlinked content                new entry "/lost and found/<marker>"
//     4 hanging pointers                file entry without content removed
//     5 file size mismatches            size in the pointer name set to the content's
//     6 duplicate names in a directory  older entries renamed "<name>-<marker>.<ext>" (an
//                                       older file beside a file younger than the late-landing
//                                       window waits for a later check, as listings wait)
//     7 empty names                     entry renamed to its marker
//     totals and the summary line
//
// Every repair that changes a pointer writes the new pointer object before it deletes the old
// one, so a failure in between leaves an extra link (repaired by the next check), never a file
// without any. The root ("0.dir", marker "ROOT") is never renamed or removed.
//
// What it is not: the scratch database (ConsistencyDB.h) or the object name rules
// (CorvaneAdvNames.h). The directory cache is not cleared here: repaired entries show up when
// cached listings are next checked.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BackupUtil.h"
#include "BaseStorageRequest.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "ConsistencyDB.h"
#include "CorvaneAdv.h"
#include "CorvaneAdvNames.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorStringUtil.h"
#include "VelmorTime.h"

// The context of the check's listing.
struct ConUserData {
    ConsistencyDB* database = nullptr;
    int* errors = nullptr;
    int* fixed = nullptr;
    CorvaneAdv* disk = nullptr;
    // Its cancel flag also stops the listing after a fatal error.
    ActiveOperation* operation = nullptr;
    // The rename marks listed, with their markers; those whose content was not listed go after
    // the repairs.
    std::vector<std::pair<CStr, CStr>> renameMarks;
};

namespace {

const char* const kKeyObjectName = "0.key";
const char* const kVaultPrefix = "BACKUPS/";
const char* const kLostAndFound = CorvaneAdv::kLostAndFoundPath;

typedef std::unique_ptr<ConsistencyList, void (*)(ConsistencyList*)> ListHolder;

bool IsRoot(const ConsistencyObject& row)
{
    return row.marker.Compare(CorvaneAdv::kRootMarker) == 0;
}

// One per-entry report of a repair: the exception names the entry's object name.
void ReportRepair(const char* objectName, const char* format, const char* a, const char* b, const char* c = nullptr)
{
    if (velmorDebugLevel < 3) {
        return;
    }
    CVException report(xInvalidFilename, __FILE__, __LINE__, "", "xInvalidFilename", nullptr, objectName);
    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, report, format, a, b, c);
}

// A failure report of a repair carries the failure itself.
void ReportRepairFailure(const CVException& failure, const char* format, const char* a, const char* b,
                         const char* c = nullptr)
{
    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, failure, format, a, b, c);
}

// "BACKUPS/<vault GUID>/CHUNKS/<index>" -> GUID and index.
void ParseChunkName(const char* objectName, CStr& vaultGUID, int64_t& chunkIndex)
{
    try {
        chunkIndex = BackupUtil::GetBackupChunkNumber(objectName);
    } catch (CVException&) {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid Chunk Filename: %s", objectName);
    }
    const char* start = objectName + strlen(kVaultPrefix);
    const char* end = strchr(start, '/');
    vaultGUID = CStr(start, static_cast<unsigned>(end - start));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The check

void CorvaneAdv::RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories)
{
    errors = 0;
    fixed = 0;
    files = 0;
    directories = 0;

    CStr operationName("Online Disk: ");
    BucketConfig* config = GetRunningConfiguration();
    if (config != nullptr) {
        operationName += config->GetDisplayName();
    }
    ActiveOperation operation(GetActiveOperations(), OperationType::ChkDsk, operationName);

    ConsistencyDB database;
    CStr databasePath = GetCacheDirectory() + "consistency.db";
    try {
        database.Open(databasePath);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }

    ConUserData data;
    data.database = &database;
    data.errors = &errors;
    data.fixed = &fixed;
    data.disk = this;
    data.operation = &operation;
    BaseStorageRequest* storage = GetStorageRequest();
    CV_ASSERT(storage != nullptr);
    // A listing that fails part way is passed on: repairs on a partial picture of the bucket
    // would take content not yet listed for missing and remove the entries that name it.
    try {
        storage->GetObjectListCB("", &CorvaneAdv::OnConsistencyObject, &data, nullptr, 0, nullptr);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    if (operation.IsCancelled()) {
        return;
    }

    typedef ConsistencyList* (ConsistencyDB::*Query)();
    typedef void (CorvaneAdv::*Repair)(ConsistencyList*, ConsistencyDB*, int&, int&);
    static const struct {
        Query query;
        Repair repair;
    } kSteps[] = {
        {&ConsistencyDB::GetObjectsWithMissingParent, &CorvaneAdv::FixMissingParents},
        {&ConsistencyDB::GetFolders, &CorvaneAdv::FixFolderLoops},
        {&ConsistencyDB::GetDoublyLinkedFiles, &CorvaneAdv::FixDoublyLinkedFiles},
        {&ConsistencyDB::GetUnlinkedFiles, &CorvaneAdv::FixUnlinkedFiles},
        {&ConsistencyDB::GetHangingPointers, &CorvaneAdv::FixHangingPointers},
        {&ConsistencyDB::GetFileSizeMismatches, &CorvaneAdv::FixFileSizeMismatches},
        {&ConsistencyDB::GetDuplicateDirectoryEntries, &CorvaneAdv::FixDuplicateDirectoryEntries},
        {&ConsistencyDB::GetEmptyFilenames, &CorvaneAdv::FixEmptyFilenames},
    };
    int64_t fileBytes = 0;
    int64_t chunkBytes = 0;
    try {
        for (const auto& step : kSteps) {
            // A disk that shuts down cancels its operations; the repairs stop between steps.
            if (operation.IsCancelled()) {
                return;
            }
            ListHolder list((database.*step.query)(), &DeleteConsistencyList);
            (this->*step.repair)(list.get(), &database, errors, fixed);
        }
        RemoveMarksOfMissingContent(data.renameMarks, database);
        int32_t fileCount = 0;
        int32_t directoryCount = 0;
        database.GetFileTotals(fileCount, directoryCount, fileBytes, chunkBytes);
        files = fileCount;
        directories = directoryCount;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }

    if (velmorDebugLevel >= 1) {
        CStr totals;
        totals.Format("%s dirs, %s files, %s bytes [Network Drive], %s bytes [Backup Vaults]",
                      Commatize(directories).GetString(), Commatize(files).GetString(),
                      Commatize(fileBytes).GetString(), Commatize(chunkBytes).GetString());
        CVException summary(xConsistencyCheck, __FILE__, __LINE__, "", "xConsistencyCheck", nullptr, totals);
        VELMOR_DEBUG_EXCEPTION(1, ExceptionInformational, summary,
                               "Consistency Check Complete (%d issues found, %d fixed)", errors + fixed, fixed);
    }
}

void CorvaneAdv::RemoveMarksOfMissingContent(const std::vector<std::pair<CStr, CStr>>& marks, ConsistencyDB& database)
{
    // A mark outlives its content when the content's removal was cut before the mark's (or by
    // a client that knew no marks): it marks nothing, and goes.
    for (const auto& mark : marks) {
        try {
            if (!database.HasFile(mark.second)) {
                GetStorageRequest()->DeleteFile(mark.first);
            }
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to remove the rename mark %s",
                                   mark.first.GetString());
        }
    }
}

bool CorvaneAdv::OnConsistencyObject(FoundObjectType type, const char* objectName, int64_t size, int64_t lastModified,
                                     const char*, void* context)
{
    ConUserData* data = static_cast<ConUserData*>(context);
    if (data->operation->IsCancelled()) {
        return false;
    }
    if (type != FoundObject) {
        return true;
    }
    return data->disk->AddConsistencyObject(objectName, size, lastModified, data);
}

bool CorvaneAdv::AddConsistencyObject(const char* objectName, int64_t size, int64_t lastModified, ConUserData* data)
{
    if (strcmp(objectName, kKeyObjectName) == 0) {
        return true;
    }
    ConsistencyDB* database = data->database;
    ActiveOperation* operation = data->operation;

    // Vault objects: only chunks are counted; they report no progress.
    if (strncmp(objectName, kVaultPrefix, strlen(kVaultPrefix)) == 0) {
        if (strstr(objectName, "/CHUNKS/") != nullptr) {
            try {
                CStr vaultGUID;
                int64_t chunkIndex = 0;
                ParseChunkName(objectName, vaultGUID, chunkIndex);
                database->AddChunk(vaultGUID, chunkIndex, size);
            } catch (CVException& e) {
                ++*data->errors;
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Invalid file name: %s", objectName);
            }
        }
        return !operation->IsCancelled();
    }

    // A rename mark belongs to its content (see CorvaneAdv::MarkContentRenamed), and is no error.
    CStr markedContent;
    if (CorvaneAdvNames::IsRenameMarkName(objectName, &markedContent)) {
        data->renameMarks.emplace_back(CStr(objectName), markedContent);
        return !operation->IsCancelled();
    }

    // Reading the name: a name that can't be read is one error, and the listing goes on.
    ParsedObjectName parsed;
    CStr fileName;
    try {
        parsed = CorvaneAdvNames::ParseObjectName(objectName);
        fileName = parsed.name;
        if (!parsed.isContentObject && !fileName.IsEmpty() && GetKeyManager()->IsFileNameEncryptionEnabled()) {
            DecryptFilename(fileName, parsed.marker);
        }
    } catch (CVException& e) {
        ++*data->errors;
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Invalid file name: %s", objectName);
        return !operation->IsCancelled();
    }

    CStr recordedName(objectName);
    try {
        if (parsed.hasAttributes) {
            try {
                DecodeAttributes(parsed.encodedAttributes);
            } catch (CVException& e) {
                // Attribute texts once written with a doubled escape of "-" decode after the
                // escape is undone; anything else can't be read.
                if (!parsed.encodedAttributes.Contains("_-")) {
                    CV_RETHROW(e);
                }
                CStr repairedText(parsed.encodedAttributes);
                repairedText.Replace("_-", "-");
                CStr attributes = DecodeAttributes(repairedText);
                CStr correctName = GetObjectName(fileName, parsed.marker, parsed.parentMarker, parsed.isDirectory,
                                                 parsed.size, parsed.blockSize, attributes);
                if (!ReplacePointerObject(objectName, correctName)) {
                    return !operation->IsCancelled();
                }
                ++*data->fixed;
                ReportRepair(objectName, "Object %s [%s] invalid attributes %s (fixed)", objectName, fileName,
                             parsed.encodedAttributes);
                recordedName = correctName;
            }
        }
        if (parsed.isContentObject) {
            database->AddFileBlock(parsed.marker, parsed.blockNumber, size);
        } else {
            database->AddPointer(recordedName, static_cast<int32_t>(lastModified), parsed.marker, parsed.parentMarker,
                                 fileName, parsed.isDirectory, parsed.size, parsed.blockSize);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Fatal error during consistency check");
        operation->Cancel();
        return false;
    }

    operation->ReportProgress(1, -1);
    return !operation->IsCancelled();
}

// ---------------------------------------------------------------------------------------------
// Shared pieces of the repairs

CStr CorvaneAdv::RebuildPointerName(const char* objectName, const char* fileName, int64_t size)
{
    ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(objectName);
    if (parsed.isContentObject) {
        CV_THROW_FORMAT(xInvalidFilename, "Got file object instead of pointer: %s", objectName);
    }
    CStr attributes;
    if (parsed.hasAttributes) {
        attributes = DecodeAttributes(parsed.encodedAttributes);
    }
    return GetObjectName(fileName, parsed.marker, parsed.parentMarker, parsed.isDirectory, size, parsed.blockSize,
                         attributes);
}

bool CorvaneAdv::ReplacePointerObject(const char* oldObjectName, const char* newObjectName)
{
    // The disk stays in use during the check: an entry removed since the listing must not come
    // back under its repaired name, naming content that may be gone with it. A file's new name
    // is a rename: its mark goes first, so that a removal of the old name from now on leaves
    // the content (see MarkContentRenamed).
    const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(oldObjectName);
    const bool stands = parsed.isDirectory || strcmp(oldObjectName, newObjectName) == 0
                            ? GetStorageRequest()->CheckObjectExists(oldObjectName)
                            : MarkContentRenamed(parsed.marker, oldObjectName);
    if (!stands) {
        VELMOR_DEBUG_PRINT(4, "Object %s is gone since the listing (not repaired)", oldObjectName);
        return false;
    }
    WritePointer(newObjectName);
    if (strcmp(oldObjectName, newObjectName) != 0) {
        GetStorageRequest()->DeleteFile(oldObjectName);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The repairs

void CorvaneAdv::FixMissingParents(ConsistencyList* list, ConsistencyDB* database, int& errors, int& fixed)
{
    for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = row->m_Next[0]) {
        try {
            CStr directory;
            directory.Format("%s/%s", kLostAndFound, row->parentmarker.GetString());
            CreateDirectoryRecursive(directory, 0);
            std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(directory));
            if (entry == nullptr || entry->GetMarker() == nullptr) {
                continue;
            }
            // The parent marker is the name's first component; only that one changes, so a
            // file name that happens to hold the marker keeps it.
            CStr prefix = row->parentmarker + "/";
            if (!row->objectname.StartsWith(prefix)) {
                CV_THROW_FORMAT(xInvalidFilename, "Invalid object name: %s", row->objectname.GetString());
            }
            CStr newName = CStr(entry->GetMarker()) + "/";
            newName += row->objectname.GetString() + prefix.GetLength();
            if (!ReplacePointerObject(row->objectname, newName)) {
                continue;
            }
            CStr oldName = row->objectname;
            row->objectname = newName;
            database->UpdatePointer(*row);
            ++fixed;
            ReportRepair(oldName, "Object %s [%s] missing parent %s (restored under lost and found)", row->marker,
                         row->filename, row->parentmarker);
        } catch (CVException& e) {
            ++errors;
            ReportRepairFailure(e, "Object %s [%s] missing parent %s (failed to move under lost and found)",
                                row->marker, row->filename, row->parentmarker);
        }
    }
}

void CorvaneAdv::FixFolderLoops(ConsistencyList* list, ConsistencyDB* database, int& errors, int& fixed)
{
    FolderParents parents;
    std::multimap<std::string, std::string> childrenOf;
    std::map<std::string, std::vector<ConsistencyObject*>> rowsOf;
    for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = row->m_Next[0]) {
        if (!IsRoot(*row)) {
            parents.emplace(row->marker.GetString(), row->parentmarker.GetString());
            childrenOf.emplace(row->parentmarker.GetString(), row->marker.GetString());
            rowsOf[row->marker.GetString()].push_back(row);
        }
    }
    // The folders that reach the root: the root's tree, and each tree put under it below.
    std::set<std::string> reaching;
    std::set<std::string> loopsLookedAt;
    auto addTree = [&](const std::string& top) {
        std::vector<std::string> open{top};
        reaching.insert(top);
        while (!open.empty()) {
            const std::string folder = open.back();
            open.pop_back();
            const auto range = childrenOf.equal_range(folder);
            for (auto it = range.first; it != range.second; ++it) {
                if (reaching.insert(it->second).second) {
                    open.push_back(it->second);
                }
            }
        }
    };
    addTree(kRootMarker);
    for (const auto& folder : rowsOf) {
        if (reaching.count(folder.first) != 0) {
            continue;
        }
        // Follow the first pointer of each folder up until a folder comes again: those from its
        // first visit on are the loop (a folder below a loop only hangs from it).
        std::vector<std::string> chain;
        std::string at = folder.first;
        while (std::find(chain.begin(), chain.end(), at) == chain.end()) {
            chain.push_back(at);
            const auto up = parents.find(at);
            if (up == parents.end()) {
                break;
            }
            at = up->second;
        }
        const auto loopStart = std::find(chain.begin(), chain.end(), at);
        if (loopStart == chain.end()) {
            // The chain ends at a parent the missing-parents repair could not restore.
            continue;
        }
        // A loop is looked at once, from whichever of its folders or those below it comes first.
        if (loopsLookedAt.count(*loopStart) != 0) {
            continue;
        }
        loopsLookedAt.insert(loopStart, chain.end());
        // The newest pointer of the loop is the move that closed it.
        ConsistencyObject* newest = nullptr;
        for (auto it = loopStart; it != chain.end(); ++it) {
            for (ConsistencyObject* row : rowsOf[*it]) {
                if (row->parentmarker.Compare(parents.find(*it)->second.c_str()) == 0 &&
                    (newest == nullptr || row->createdate > newest->createdate)) {
                    newest = row;
                }
            }
        }
        if (newest == nullptr) {
            continue;
        }
        try {
            const CStr newName = PutUnderLostAndFound(newest->objectname);
            if (newName.IsEmpty()) {
                continue;
            }
            const CStr oldName = newest->objectname;
            newest->objectname = newName;
            newest->parentmarker = CorvaneAdvNames::ParseObjectName(newName).parentMarker;
            database->UpdatePointer(*newest);
            addTree(newest->marker.GetString());
            ++fixed;
            ReportRepair(oldName, "Folder %s [%s] was inside itself (restored under lost and found)", newest->marker,
                         newest->filename);
        } catch (CVException& e) {
            ++errors;
            ReportRepairFailure(e, "Folder %s [%s] is inside itself (failed to move under lost and found)",
                                newest->marker, newest->filename);
        }
    }
}

void CorvaneAdv::FixDoublyLinkedFiles(ConsistencyList* list, ConsistencyDB* database, int& errors, int& fixed)
{
    ConsistencyObject* first = list->GetFirst();
    while (first != nullptr) {
        ConsistencyObject* last = first;
        while (last->m_Next[0] != nullptr && last->m_Next[0]->marker.Compare(first->marker) == 0) {
            last = last->m_Next[0];
        }
        FixDoublyLinkedGroup(first, last, database, errors, fixed);
        first = last->m_Next[0];
    }
}

namespace {

// Whether the row's name is one the disk gave it rather than the user: the marker itself (an
// entry restored under "/lost and found", or an empty name replaced), an archived version's
// name (its live link may still stand when the change that archived it failed), or the
// duplicate-repair name of another row of the same marker in the same directory. Such a link
// is never kept over one that carries the user's own name.
bool HasRepairName(const ConsistencyObject* row, const ConsistencyObject* first, const ConsistencyObject* end)
{
    if (row->filename.Compare(row->marker) == 0 || IsArchiveFile(row->filename, nullptr, nullptr, nullptr)) {
        return true;
    }
    for (const ConsistencyObject* other = first; other != end; other = other->m_Next[0]) {
        if (other != row && other->parentmarker.Compare(row->parentmarker) == 0 &&
            row->filename.Compare(CorvaneAdvNames::MakeDuplicateEntryPath(other->filename, row->marker)) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void CorvaneAdv::FixDoublyLinkedGroup(ConsistencyObject* first, ConsistencyObject* last, ConsistencyDB* database,
                                      int& errors, int& fixed)
{
    ConsistencyObject* end = last->m_Next[0];
    // The name a listing shows is the one kept (CorvaneAdvNames::PrefersName): a repair's name
    // (from an earlier check's "/lost and found", or a listing that once took a stale pointer
    // of the same file for a second file) loses to the user's own name whatever their dates.
    // Between names of one writer, the one it wrote last (the tags its pointers hold): a write
    // whose answer was lost may have landed after the writer moved the entry on.
    std::map<const ConsistencyObject*, PointerTag> tags;
    for (ConsistencyObject* row = first; row != end; row = row->m_Next[0]) {
        PointerTag tag;
        if (row->objectname.Compare(kRootObjectName) != 0 && ReadPointerTag(row->objectname, tag)) {
            tags[row] = tag;
        }
    }
    auto asName = [&](const ConsistencyObject* row) {
        CorvaneAdvNames::NameOfMarker name{row->createdate, row->filename, HasRepairName(row, first, end)};
        const auto tag = tags.find(row);
        if (tag != tags.end()) {
            name.writer = tag->second.writer;
            name.stamp = tag->second.stamp;
        }
        return name;
    };
    // Two links with one name dated to one second (an attribute change whose old pointer
    // stayed): the smaller pointer name, as listings keep it.
    auto prefers = [&](const ConsistencyObject* row, const ConsistencyObject* other) {
        if (CorvaneAdvNames::PrefersName(asName(row), asName(other))) {
            return true;
        }
        return !CorvaneAdvNames::PrefersName(asName(other), asName(row)) &&
               row->objectname.Compare(other->objectname) < 0;
    };
    ConsistencyObject* keeper = first;
    for (ConsistencyObject* row = first->m_Next[0]; row != end; row = row->m_Next[0]) {
        // The root's pointer "0.dir" always stays.
        if (keeper->objectname.Compare(kRootObjectName) == 0) {
            break;
        }
        if (row->objectname.Compare(kRootObjectName) == 0 || prefers(row, keeper)) {
            keeper = row;
        }
    }
    // The disk stays in use during the check: a kept link removed since the listing (a
    // listing's own repair renames links) would leave none, so the others wait for the next
    // check then.
    try {
        if (keeper->objectname.Compare(kRootObjectName) != 0 &&
            !GetStorageRequest()->CheckObjectExists(keeper->objectname)) {
            VELMOR_DEBUG_PRINT(4, "Object %s [%s] is gone since the listing (links kept)", keeper->marker.GetString(),
                               keeper->filename.GetString());
            return;
        }
    } catch (CVException& e) {
        ++errors;
        ReportRepairFailure(e, "Object %s [%s] doubly linked (failed to remove extra link)", keeper->marker,
                            keeper->filename);
        return;
    }
    for (ConsistencyObject* row = first; row != end; row = row->m_Next[0]) {
        if (row == keeper) {
            continue;
        }
        try {
            // Two rows of one object (a pointer rewritten during the listing and met again)
            // are one link: only the extra row goes.
            if (row->objectname.Compare(keeper->objectname) != 0) {
                GetStorageRequest()->DeleteFile(row->objectname);
                database->DeletePointer(row->objectid);
                ++fixed;
                ReportRepair(row->objectname, "Object %s [%s] doubly linked (extra link removed)", row->marker,
                             row->filename);
            } else {
                database->DeletePointer(row->objectid);
            }
        } catch (CVException& e) {
            ++errors;
            ReportRepairFailure(e, "Object %s [%s] doubly linked (failed to remove extra link)", row->marker,
                                row->filename);
        }
    }
}

namespace {

// Collects, from pointer names, the markers of `wanted` that some pointer names.
struct NamedMarkers {
    const std::set<std::string>* wanted = nullptr;
    std::set<std::string> found;
};

bool CollectNamedMarker(FoundObjectType type, const char* objectName, int64_t, int64_t, const char*, void* context)
{
    NamedMarkers* markers = static_cast<NamedMarkers*>(context);
    if (type != FoundObject) {
        return true;
    }
    try {
        ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(objectName);
        if (!parsed.isContentObject && markers->wanted->count(parsed.marker.GetString()) != 0) {
            markers->found.insert(parsed.marker.GetString());
        }
    } catch (CVException&) {
        // Not a pointer; the check's own listing has reported it.
    }
    return true;
}

// Every pointer name begins with its parent's marker (lower-case hex) or "ROOT/"; content
// and vault objects, which make up most of a bucket, are left out.
const char* const kPointerPrefixes[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                        "9", "a", "b", "c", "d", "e", "f", "ROOT/"};

bool CollectDirectoryPointer(FoundObjectType type, const char* objectName, int64_t, int64_t, const char*,
                             void* context)
{
    if (type != FoundObject) {
        return true;
    }
    try {
        ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(objectName);
        if (!parsed.isContentObject && parsed.isDirectory) {
            (*static_cast<std::map<std::string, std::vector<std::string>>*>(context))[parsed.marker.GetString()]
                .push_back(objectName);
        }
    } catch (CVException&) {
        // Not a pointer.
    }
    return true;
}

}  // namespace

std::set<std::string> CorvaneAdv::FindNamedMarkers(const std::set<std::string>& markers)
{
    NamedMarkers named;
    named.wanted = &markers;
    for (const char* prefix : kPointerPrefixes) {
        GetStorageRequest()->GetObjectListCB(prefix, &CollectNamedMarker, &named, nullptr, 0, nullptr);
    }
    return named.found;
}

std::map<std::string, std::vector<std::string>> CorvaneAdv::FindDirectoryPointers()
{
    std::map<std::string, std::vector<std::string>> pointers;
    for (const char* prefix : kPointerPrefixes) {
        GetStorageRequest()->GetObjectListCB(prefix, &CollectDirectoryPointer, &pointers, nullptr, 0, nullptr);
    }
    return pointers;
}

void CorvaneAdv::FixUnlinkedFiles(ConsistencyList* list, ConsistencyDB* database, int& errors, int& fixed)
{
    if (list->GetFirst() == nullptr) {
        return;
    }
    // Content written while the check listed may have got its pointer after the listing went
    // past the place of that pointer's name: ask again, once for all, before giving any of it
    // a second entry. When that cannot be asked, nothing is linked this time.
    std::set<std::string> unlinked;
    for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = row->m_Next[0]) {
        unlinked.insert(row->marker.GetString());
    }
    std::set<std::string> namedNow;
    try {
        namedNow = FindNamedMarkers(unlinked);
    } catch (CVException& e) {
        for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = row->m_Next[0]) {
            ++errors;
            ReportRepairFailure(e, "File %s not linked (failed to restore under lost and found)", row->marker,
                                nullptr);
        }
        return;
    }
    for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = row->m_Next[0]) {
        if (namedNow.count(row->marker.GetString()) != 0) {
            VELMOR_DEBUG_PRINT(4, "File %s has its entry now (kept)", row->marker.GetString());
            continue;
        }
        try {
            // Content this client recorded is not lost: a write that has not named it yet (or
            // never will: a later attempt wrote the file again), or a removed version that
            // another folder may still name. Its pass names or deletes it.
            if (IsRecordedUnnamedContent(GetObjectNameForFile(row->marker, 0))) {
                VELMOR_DEBUG_PRINT(4, "File %s is recorded by this client's pass (kept)", row->marker.GetString());
                m_PendingReplacesLeft.store(true);
                continue;
            }
            // Content deleted since the listing needs no entry.
            if (!GetStorageRequest()->CheckObjectExists(GetObjectNameForFile(row->marker, 0))) {
                VELMOR_DEBUG_PRINT(4, "File %s is gone now", row->marker.GetString());
                continue;
            }
            CreateDirectoryRecursive(kLostAndFound, 0);
            std::unique_ptr<DirectoryEntry> directory(GetDirectoryEntry(kLostAndFound));
            if (directory == nullptr || directory->GetMarker() == nullptr) {
                continue;
            }
            CStr path;
            path.Format("%s/%s", kLostAndFound, row->marker.GetString());
            int64_t now = Now();
            DirectoryEntry entry(path, false, row->datasize, now, 0);
            entry.SetMarker(row->marker);
            CStr pointerName = GetObjectNameFromEntry(&entry);
            WritePointer(pointerName);
            database->AddPointer(pointerName, static_cast<int32_t>(now), row->marker, directory->GetMarker(),
                                 row->marker, false, row->datasize, 0);
            ++fixed;
            ReportRepair(row->objectname, "File %s not linked (restored under lost and found)", row->marker, nullptr);
        } catch (CVException& e) {
            ++errors;
            ReportRepairFailure(e, "File %s not linked (failed to restore under lost and found)", row->marker, nullptr);
        }
    }
}

void CorvaneAdv::FixHangingPointers(ConsistencyList* list, ConsistencyDB* database, int& errors, int& fixed)
{
    for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = row->m_Next[0]) {
        try {
            // The listing saw the pointer but not the content: a file written while the
            // listing ran has its content by now, and its entry must stay.
            if (GetStorageRequest()->CheckObjectExists(GetObjectNameForFile(row->marker, 0))) {
                VELMOR_DEBUG_PRINT(4, "Object %s [%s] has its content now (kept)", row->marker.GetString(),
                                   row->filename.GetString());
                continue;
            }
            GetStorageRequest()->DeleteFile(row->objectname);
            database->DeletePointer(row->objectid);
            ++fixed;
            ReportRepair(row->objectname, "Object %s [%s] missing linked file (removed)", row->marker, row->filename);
        } catch (CVException& e) {
            ++errors;
            ReportRepairFailure(e, "Object %s [%s] missing linked file (failed to remove)", row->marker, row->filename);
        }
    }
}

void CorvaneAdv::FixFileSizeMismatches(ConsistencyList* list, ConsistencyDB* database, int& errors, int& fixed)
{
    for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = row->m_Next[0]) {
        CStr sizes;
        sizes.Format("%ld/%ld", row->filesize, row->datasize);
        try {
            ReportRepair(row->objectname, "Object %s [%s] file size mismatch (corrected) [%s]", row->marker,
                         row->filename, sizes);
            // Rebuilt from its fields: a name or attribute component that reads like the old
            // size must keep its text.
            CStr newName = RebuildPointerName(row->objectname, row->filename, row->datasize);
            if (!ReplacePointerObject(row->objectname, newName)) {
                continue;
            }
            row->objectname = newName;
            database->UpdatePointer(*row);
            ++fixed;
        } catch (CVException& e) {
            ++errors;
            ReportRepairFailure(e, "Object %s [%s] file size mismatch [%s] - failed to correct", row->marker,
                                row->filename, sizes);
        }
    }
}

void CorvaneAdv::FixDuplicateDirectoryEntries(ConsistencyList* list, ConsistencyDB* database, int& errors, int& fixed)
{
    // The rows of one (parent, name), newest first.
    std::vector<std::vector<ConsistencyObject*>> groups;
    for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = row->m_Next[0]) {
        if (groups.empty() || row->parentmarker.Compare(groups.back().front()->parentmarker) != 0 ||
            row->filename.Compare(groups.back().front()->filename) != 0) {
            groups.emplace_back();
        }
        groups.back().push_back(row);
    }
    for (std::vector<ConsistencyObject*>& group : groups) {
        RemoveEmptyFolderTwins(group, database, errors, fixed);
        std::set<std::string> groupMarkers;
        for (size_t i = 0; i < group.size(); ++i) {
            ConsistencyObject* row = group[i];
            if (i == 0) {
                groupMarkers.insert(row->marker.GetString());
                continue;
            }
            // The root shares the parent "ROOT" and the empty name with a nameless top-level
            // entry; it keeps its name.
            if (IsRoot(*row)) {
                continue;
            }
            // One name and one marker are one file: a second link of it left by the doubly-linked
            // repair is that repair's to remove next time, never a second file to name.
            if (!groupMarkers.insert(row->marker.GetString()).second) {
                continue;
            }
            // As in listings: a change may still stand between its steps, its writer removes
            // this version; a later check names what is left.
            if (IsChangeStillUnderWay(row->isdir, group.front()->isdir, group.front()->createdate)) {
                continue;
            }
            CStr newFileName = CorvaneAdvNames::MakeDuplicateEntryPath(row->filename, row->marker);
            try {
                ReportRepair(row->objectname, "Object %s [%s] duplicate directory entry (renamed to %s)",
                             row->marker, row->filename, newFileName);
                ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(row->objectname);
                CStr newName = RebuildPointerName(row->objectname, newFileName, parsed.size);
                if (!ReplacePointerObject(row->objectname, newName)) {
                    continue;
                }
                row->objectname = newName;
                row->filename = newFileName;
                database->UpdatePointer(*row);
                ++fixed;
            } catch (CVException& e) {
                ++errors;
                ReportRepairFailure(e, "Object %s [%s] duplicate directory entry (failed to rename)", row->marker,
                                    row->filename);
            }
        }
    }
}

void CorvaneAdv::RemoveEmptyFolderTwins(std::vector<ConsistencyObject*>& group, ConsistencyDB* database, int& errors,
                                        int& fixed)
{
    // One folder keeps the name: the newest that holds something, else the newest. The others
    // that hold nothing go (a folder made again after its creation's answer was lost, or one
    // folder made by two clients); a folder that holds anything is left to the renaming. The
    // maker of an empty one may still write into it from its cached listing: one younger than
    // a late change can take is only left out of the renaming (listings leave it out too).
    for (int round = 0; round < 2; ++round) {
        std::vector<ConsistencyObject*> folders;
        for (ConsistencyObject* row : group) {
            if (row->isdir && !IsRoot(*row)) {
                folders.push_back(row);
            }
        }
        if (folders.size() < 2) {
            return;
        }
        std::vector<ConsistencyObject*> empty;
        for (ConsistencyObject* folder : folders) {
            if (!FolderHoldsSomething(folder->marker)) {
                empty.push_back(folder);
            }
        }
        if (empty.size() == folders.size()) {
            empty.erase(empty.begin());
        }
        bool broughtBack = false;
        for (ConsistencyObject* folder : empty) {
            if (folder->createdate > Now() - kLateLandingSeconds) {
                group.erase(std::find(group.begin(), group.end(), folder));
                continue;
            }
            try {
                GetStorageRequest()->DeleteFile(folder->objectname);
            } catch (CVException& e) {
                ++errors;
                ReportRepairFailure(e, "Object %s [%s] duplicate directory entry (failed to remove the empty folder)",
                                    folder->marker, folder->filename);
                continue;
            }
            // Its maker may have put something into it between the look and the delete: a
            // folder that holds something now is brought back, as no other pointer names its
            // marker; which of the two keeps the name is then decided again.
            if (FolderHoldsSomething(folder->marker)) {
                try {
                    WritePointer(folder->objectname);
                    broughtBack = true;
                } catch (CVException& e) {
                    // Its children are the next check's to bring back under "/lost and found".
                    ++errors;
                    ReportRepairFailure(e,
                                        "Object %s [%s] duplicate directory entry (failed to bring back the folder)",
                                        folder->marker, folder->filename);
                }
                continue;
            }
            ReportRepair(folder->objectname, "Object %s [%s] duplicate directory entry (empty folder removed)",
                         folder->marker, folder->filename);
            database->DeletePointer(folder->objectid);
            group.erase(std::find(group.begin(), group.end(), folder));
            ++fixed;
        }
        if (!broughtBack) {
            return;
        }
    }
}

void CorvaneAdv::FixEmptyFilenames(ConsistencyList* list, ConsistencyDB* database, int& errors, int& fixed)
{
    for (ConsistencyObject* row = list->GetFirst(); row != nullptr; row = row->m_Next[0]) {
        if (IsRoot(*row)) {
            continue;
        }
        try {
            ReportRepair(row->objectname, "Object %s [%s] filename is empty string (renamed to %s)", row->marker,
                         row->filename, row->marker);
            // Built through the name rules, so the marker is encrypted like every other name
            // when the disk encrypts names.
            ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(row->objectname);
            CStr newName = RebuildPointerName(row->objectname, row->marker, parsed.size);
            if (!ReplacePointerObject(row->objectname, newName)) {
                continue;
            }
            row->objectname = newName;
            row->filename = row->marker;
            database->UpdatePointer(*row);
            ++fixed;
        } catch (CVException& e) {
            ++errors;
            ReportRepairFailure(e, "Object %s [%s] filename is empty string - failed to correct", row->marker,
                                row->filename);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Import of a converted disk's file

void CorvaneAdv::ImportFile(DirectoryEntry* sourceEntry, const char* sourceObjectName,
                            BaseStorageRequest* sourceRequest)
{
    const char* path = sourceEntry->GetPath();
    if (PathExists(path)) {
        return;
    }
    if (!IsValidUTF8(path)) {
        CV_THROW_FORMAT(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);
    }
    CStr pathText(path);
    ActiveOperation operation(GetActiveOperations(), OperationType::CopyFile, pathText);
    char marker[kMarkerBufferSize];
    CreateMarker(marker);
    CStr contentName = GetObjectNameForFile(marker, 0);

    int64_t size = -1;
    try {
        FastObjectCopy(pathText, sourceObjectName, contentName, sourceEntry->GetFileNameFromPath(), &operation, size,
                       sourceRequest);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }

    CStr pointerName;
    DirectoryEntry entry(pathText, false, 0, Now(), 0, sourceEntry->attributes);
    try {
        // A copy answer without Content-Length gives no size: the copy itself tells it.
        if (size < 0) {
            int64_t copiedSize = 0;
            if (GetStorageRequest()->GetLastModifiedTime(contentName, &copiedSize, nullptr) < 0) {
                CV_THROW_FORMAT(xFileNotFound, "Copied object is missing: %s", contentName.GetString());
            }
            size = copiedSize;
        }
        entry.size = size;
        entry.SetMarker(marker);
        pointerName = GetObjectNameFromEntry(&entry);
    } catch (CVException& e) {
        try {
            GetStorageRequest()->DeleteFile(contentName);
        } catch (CVException& cleanup) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, cleanup, "Failed to delete imported content %s",
                                   contentName.GetString());
        }
        CV_RETHROW(e);
    }
    // From the pointer on the imported file stands: its content is never deleted after it.
    WritePointerNamingContent(pointerName, contentName);
    GetDirectoryCache()->AddUpdateCachedDirectoryEntry(GetBucketParentDirectory(pathText, false), &entry);
}
