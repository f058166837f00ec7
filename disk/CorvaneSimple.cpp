// Listing, change checks, directories, deletions and server-side copies of the simple layouts,
// and their consistency check. Writes, the archive of old versions and the resource-fork repair
// are in CorvaneSimpleWrite.cpp.
#include "CorvaneSimple.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ActiveOperation.h"
#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorPath.h"
#include "VelmorTime.h"

namespace {

// A debug report that carries an exception of its own (repairs and summaries of the check).
void ReportWithException(int level, ExceptionType type, CVExceptionCode code, const char* codeName,
                         const CStr& exceptionText, const char* format, const char* argument)
{
    // Leaving early saves building the exception. The file and line it carries are those of this
    // helper, so the code name and the text must tell the reports apart.
    if (velmorDebugLevel < level) {
        return;
    }
    CVException report(code, __FILE__, __LINE__, "", codeName, nullptr, exceptionText);
    VELMOR_DEBUG_EXCEPTION(level, type, report, format, argument);
}

// One object of a consistency check's listing page, its name kept whole.
struct ListedObject {
    CStr name;
    int64_t size;
};

bool CollectListedObject(FoundObjectType, const char* name, int64_t size, int64_t, const char*, void* context)
{
    // Objects are only gathered here. CheckObject can write to the storage itself, so it runs on
    // the finished page after the listing call has returned.
    static_cast<std::vector<ListedObject>*>(context)->push_back(ListedObject{CStr(name), size});
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small pieces

BackupVaultInfoList* CorvaneSimple::GetBackupVaultList()
{
    // Callers get a new empty list, not null.
    return new BackupVaultInfoList();
}

const char* CorvaneSimple::ListingDelimiter()
{
    // An empty separator becomes null, the same value the consistency check passes to list without
    // a delimiter.
    const char* separator = GetListingSeparator();
    return separator != nullptr && separator[0] != '\0' ? separator : nullptr;
}

CStr CorvaneSimple::GetObjectNameForReadFile(const char* path, CStr& etag)
{
    // The name follows from the path alone, without a lookup, so no etag is known at this point
    // and a stale one must not be left with the caller.
    etag.Empty();
    return GetObjectName(path, cvfFile);
}

// ---------------------------------------------------------------------------------------------
// Listing

DirectoryList* CorvaneSimple::GetNetworkDirectoryListing(const char* path, CStr& etag, bool& /*dirty*/)
{
    BaseStorageRequest* storage = GetStorageRequest();
    CV_ASSERT(storage != nullptr);
    CStr pathText(path != nullptr ? path : "");
    int64_t start = Now();
    ActiveOperation operation(GetActiveOperations(), OperationType::GetDirectoryListing, pathText);
    GetObjectDataSimple context;
    context.disk = this;
    context.operation = &operation;
    try {
        // A caller that already holds an etag skips the existence check. With an empty one the
        // directory's placeholder is looked up, and a null result tells the caller that the
        // directory does not exist. The etag is settled before the objects are listed, so it can
        // be older than the list but not newer.
        if (etag.IsEmpty()) {
            CStr objectName = GetObjectName(pathText, cvfDirectory);
            etag = storage->GetObjectEtag(objectName, nullptr);
            if (etag.IsEmpty()) {
                if (pathText.NotEmpty()) {
                    return nullptr;
                }
                // The root always exists; a bucket without its placeholder gets one.
                WritePlaceholderFile(objectName, etag);
            }
        }
        context.prefix = GetPrefixForDirectory(pathText);
        // The list is created only after the early return above and is held in the context, where
        // the callback fills it and the handler below can free it when the listing fails halfway.
        context.list = new DirectoryList();
        storage->GetObjectListCB(context.prefix, &OnFoundObjectSimp, &context, nullptr, 0, ListingDelimiter());
    } catch (CVException& e) {
        if (context.list != nullptr) {
            DeleteDirectoryList(context.list);
        }
        LogNetworkOperation(0, OperationType::GetDirectoryListing, pathText, 0, 0, start, &e);
        CV_RETHROW(e);
    }
    return context.list;
}

bool CorvaneSimple::OnFoundObjectSimp(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                      const char* /*etag*/, void* context)
{
    GetObjectDataSimple* data = static_cast<GetObjectDataSimple*>(context);
    // Throwing is how a cancel ends the listing: the exception leaves through the storage call and
    // reaches GetNetworkDirectoryListing, which frees the partial list. The test must stay outside
    // AddObjectToDirectoryList, whose handler would log the exception and let the listing go on.
    if (data->operation != nullptr && data->operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The directory listing was cancelled");
    }
    data->disk->AddObjectToDirectoryList(type, name, size, modifiedTime, data);
    return true;
}

void CorvaneSimple::AddObjectToDirectoryList(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime,
                                             GetObjectDataSimple* context)
{
    // The outer handler confines a bad name to its own object: it is logged and skipped, and the
    // rest of the directory is still listed.
    try {
        if (strcmp(name, context->prefix) == 0) {
            return;  // the directory's own placeholder
        }
        CVFileType kind = cvfFile;
        CStr attributes;
        CStr path = GetPathFromObjectName(type, name, kind, &attributes);
        if (path.IsEmpty()) {
            return;  // the root's own object
        }
        if (kind == cvfDirectory || kind == cvfFile) {
            // The new entry becomes the owner for the attribute objects that follow. Resetting the
            // time to 0 keeps the previous entry's attribute time from being compared with theirs.
            context->lastEntry = context->list->AddEntry(path, kind == cvfDirectory, size, modifiedTime, 0);
            context->lastAttributeTime = 0;
            return;
        }

        // An attribute object belongs to the entry listed right before it.
        DirectoryEntry* owner = context->lastEntry;
        const bool forDirectory = kind == cvfDirectoryAttributes;
        // Path and kind must both match, and the newest attribute object wins. With times 100 then
        // 200, the second replaces the first, whose object is deleted. With 200 then 100, or with
        // equal times, the test fails for the second, which is deleted below as an extra.
        if (owner != nullptr && strcmp(owner->GetPath(), path) == 0 && owner->isDirectory == forDirectory &&
            context->lastAttributeTime < modifiedTime) {
            if (owner->attributes.GetLength() > 0) {
                VELMOR_DEBUG_PRINT(3, "Duplicate file attributes found for %s", path.GetString());
                try {
                    // The attribute text is needed to find the object to delete, so this must
                    // happen before the owner's text is overwritten.
                    DeleteAttributesObject(path, kind, owner->attributes);
                } catch (CVException& e) {
                    // Caught here because the outer handler would skip the assignment below and
                    // leave the entry with the older attributes.
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to delete older attributes of %s",
                                           path.GetString());
                }
            }
            owner->attributes = attributes;
            context->lastAttributeTime = modifiedTime;
            return;
        }
        VELMOR_DEBUG_PRINT(3, "Extra file attributes found for %s", path.GetString());
        try {
            // Reached when the object has no matching entry just before it, or when it is not
            // newer than the attributes already taken.
            DeleteAttributesObject(path, kind, attributes);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to delete extra attributes of %s", path.GetString());
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Invalid S3 Object Name: %s", name);
    }
}

// ---------------------------------------------------------------------------------------------
// Change checks and write-backs

bool CorvaneSimple::CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* modifiedTime)
{
    BaseStorageRequest* storage = GetStorageRequest();
    CV_ASSERT(storage != nullptr);
    try {
        int64_t time = 0;
        CStr current = storage->GetObjectEtag(GetObjectName(path, isDirectory ? cvfDirectory : cvfFile), &time);
        // The time is handed out whether or not the etag changed.
        if (modifiedTime != nullptr) {
            *modifiedTime = time;
        }
        // An object that has gone gives an empty etag, as the listing code also assumes. A caller
        // with a known etag is therefore told of a change and left with an empty one, while a
        // caller whose etag was already empty is told nothing changed.
        if (current == etag) {
            return false;
        }
        etag = current;
        return true;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void CorvaneSimple::FlushDirtyDirectory(const char* path, CStr& etag)
{
    try {
        // This is the same placeholder object whose etag CheckPathModified compares for a
        // directory.
        WritePlaceholderFile(GetObjectName(path, cvfDirectory), etag);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// Directories

void CorvaneSimple::CreateDirectory(const char* path, int runId)
{
    CStr pathText(path != nullptr ? path : "");
    ActiveOperation operation(GetActiveOperations(), OperationType::CreateDir, pathText);
    int64_t start = Now();
    try {
        // A false answer means there is nothing to create: the call ends normally, with no log
        // entry and no notification.
        if (!CheckCreateDirectoryRequest(pathText)) {
            return;
        }
        CheckBucketAccess(kBucketAccessWrite);
        CStr objectName = GetObjectName(pathText, cvfDirectory);
        CStr etag;
        WritePlaceholderFile(objectName, etag);
        DirectoryEntry entry(pathText, true, kDirectoryEntrySize, Now(), 0);
        try {
            // The placeholder is already stored by now. If the cache refuses the entry, the
            // placeholder is deleted again, so a call that reports failure does not leave a
            // directory behind. A failure of that cleanup is only logged, so the caller receives
            // the first exception.
            AddNewDirectoryToCache(&entry, etag);
        } catch (CVException& e) {
            try {
                GetStorageRequest()->DeleteFile(objectName);
            } catch (CVException& cleanup) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, cleanup, "Failed to remove directory placeholder %s",
                                       objectName.GetString());
            }
            CV_RETHROW(e);
        }
        NotifyObservers(pathText, fseFolder, fsoCreated);
    } catch (CVException& e) {
        LogNetworkOperation(runId, OperationType::CreateDir, pathText, 0, 0, start, &e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, OperationType::CreateDir, pathText, 0, 0, start, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Deletions

void CorvaneSimple::NetworkDeleteFile(DirectoryEntry* entry, int runId, BackupJobConfig* job)
{
    CStr path(entry->GetPath());
    try {
        // Archiving comes before the deletion, and an exception from it skips the deletion, so
        // content that should be archived is not removed without its copy.
        if (ShouldArchive(path, runId, true, entry->size, job)) {
            // Time 0: a recent archive of the same version is never taken for this one.
            std::unique_ptr<DirectoryEntry> version(entry->Clone());
            // The backup time is set on a clone, which leaves the caller's entry as it was.
            version->SetBackupTime(entry->modifiedTime);
            ArchiveFile(path, &version->attributes, entry->size, 0, runId, job);
        }
        // The file object goes first. Should the second deletion fail, the leftover attribute
        // object has no owner, and the next listing of the folder removes it as an extra.
        GetStorageRequest()->DeleteFile(GetObjectName(path, cvfFile));
        if (entry->attributes.GetLength() > 0) {
            DeleteAttributesObject(path, cvfFileAttributes, entry->attributes);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void CorvaneSimple::NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int /*runId*/)
{
    CStr path(entry->GetPath());
    try {
        // Nothing here tests that the directory is empty. The caller must have made sure of it,
        // because objects below the directory are not touched.
        GetStorageRequest()->DeleteFile(GetObjectName(path, cvfDirectory));
        if (entry->attributes.GetLength() > 0) {
            DeleteAttributesObject(path, cvfDirectoryAttributes, entry->attributes);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// Server-side copy

void CorvaneSimple::FastFileCopy(DirectoryEntry* entry, const char* destination, ActiveOperation* operation,
                                 bool leaveFileCache, bool move, int /*runId*/)
{
    CStr sourcePath(entry->GetPath());
    CStr destinationPath(destination);
    try {
        CStr sourceObject = GetObjectName(sourcePath, cvfFile);
        CStr destinationObject = GetObjectName(destinationPath, cvfFile);
        CStr oldAttributes;
        {
            // The destination's old attributes must be read before the copy and the cache update,
            // since their text is needed later to delete their object. A directory at the
            // destination is ignored.
            std::unique_ptr<DirectoryEntry> old(GetDirectoryEntry(destinationPath));
            if (old != nullptr && !old->isDirectory) {
                oldAttributes = old->attributes;
            }
        }
        CStr directory;
        CStr fileName;
        // Checked before the copy, so an invalid destination fails with nothing changed in the
        // storage.
        if (!SplitPath(destinationPath, directory, fileName, '/') || fileName.IsEmpty()) {
            CV_THROW_FORMAT(xInvalidPath, "Copy File - invalid destination: %s", destination);
        }

        // A value of -1 marks the size as unknown until the copy reports one; 0 is a valid size
        // and needs no second request.
        int64_t size = -1;
        FastObjectCopy(sourcePath, sourceObject, destinationObject, fileName, operation, size);
        if (size < 0) {
            // A copy answer without Content-Length: the copy itself tells the size.
            if (GetStorageRequest()->GetLastModifiedTime(destinationObject, &size, nullptr) < 0) {
                CV_THROW_FORMAT(xFileNotFound, "Copied object is missing: %s", destinationObject.GetString());
            }
        }

        // The new attribute object first, then the old one goes: a failure in between leaves two,
        // which the next listing resolves, never none. Equal attributes share one object name.
        if (oldAttributes != entry->attributes) {
            if (entry->attributes.GetLength() > 0) {
                CreateAttributesObject(destinationPath, cvfFileAttributes, entry->attributes);
            }
            if (oldAttributes.GetLength() > 0) {
                DeleteAttributesObject(destinationPath, cvfFileAttributes, oldAttributes);
            }
        }

        DirectoryEntry copy(destinationPath, false, size, Now(), 0, entry->attributes);
        // The directory cache is updated only once the object and its attributes are stored, so a
        // failure before this point leaves no entry for a copy that was not completed.
        GetDirectoryCache()->AddUpdateCachedDirectoryEntry(directory, &copy);

        if (!leaveFileCache) {
            // Here `move` only decides what becomes of the cached content. The source object is
            // not deleted in this method, even for a move.
            if (move) {
                GetFileCache()->RenameCachedFile(sourcePath, destinationPath);
            } else {
                GetFileCache()->CopyCachedFile(sourcePath, destinationPath, nullptr);
            }
        } else {
            // Whatever the cache held for the destination is the replaced file's content.
            GetFileCache()->RemoveCachedFile(destinationPath, nullptr);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// Consistency check

void CorvaneSimple::RunConsistencyCheckInternal(int& errors, int& fixed, int& files, int& directories, bool byDepth)
{
    errors = fixed = files = directories = 0;
    BaseStorageRequest* storage = GetStorageRequest();
    CV_ASSERT(storage != nullptr);
    CStr name("Online Disk: ");
    if (GetRunningConfiguration() != nullptr) {
        name += GetRunningConfiguration()->GetDisplayName();
    }
    ActiveOperation operation(GetActiveOperations(), OperationType::ChkDsk, name);

    // The nodes and keys of the table are allocated from this arena. It is declared before the
    // table so that it outlives it, as locals are destroyed in reverse order.
    BlockAllocator arena(65500);
    CheckDirTable known(StringHash, StringCompare);
    CheckState state;
    state.known = &known;
    state.arena = &arena;
    state.operation = &operation;
    // Called on success and before the rethrow below, so a caller that catches the exception still
    // gets the counts reached so far.
    auto publish = [&]() {
        errors = state.errors;
        fixed = state.fixed;
        files = state.files;
        directories = state.directories;
    };

    try {
        int emptyPrefixes = 0;
        // By depth, the prefixes "0.", "1.", "2." and so on are listed in turn, which brings
        // parents before their children. The "." matters: a bare "1" would also match the names of
        // depth 10. Otherwise a single round with an empty prefix lists everything.
        for (int depth = 0;; ++depth) {
            CStr prefix;
            if (byDepth) {
                prefix.Format("%d.", depth);
            }
            bool listedAny = false;
            CStr marker;
            do {
                std::vector<ListedObject> page;
                // The storage moves the marker on after each page, and an empty marker ends the
                // loop. An object created by CheckObject may thus turn up on a later page.
                storage->GetObjectListCB(prefix, &CollectListedObject, &page, &marker, kCheckPageSize, nullptr);
                for (const ListedObject& found : page) {
                    listedAny = true;
                    CheckObject(found.name, found.size, state);
                }
            } while (marker.NotEmpty() && !operation.IsCancelled());
            if (!byDepth || operation.IsCancelled()) {
                break;
            }
            // One listed object resets the count, so only consecutive empty depths end the check.
            // Objects below a gap in the tree are still reached as long as the gap is shorter than
            // the limit.
            emptyPrefixes = listedAny ? 0 : emptyPrefixes + 1;
            if (emptyPrefixes >= kCheckEmptyDepthsToStop) {
                break;
            }
        }
    } catch (CVException& e) {
        known.Clear(false);
        publish();
        CV_RETHROW(e);
    }
    known.Clear(false);
    publish();

    // Repairs write straight to the storage, so cached listings may lack the new directories or
    // describe the old files.
    if (state.fixed > 0) {
        ClearDirectoryCache();
    }
    if (velmorDebugLevel >= 1) {
        CStr totals;
        totals.Format("%d dirs, %d files, %d attrs, %ld bytes total size", state.directories, state.files,
                      state.attributes, state.totalSize);
        CVException summary(xConsistencyCheck, __FILE__, __LINE__, "", "xConsistencyCheck", nullptr, totals);
        // Repaired problems are not part of `errors`, hence the sum: 2 errors and 3 repairs are
        // reported as 5 issues found, 3 fixed.
        VELMOR_DEBUG_EXCEPTION(1, ExceptionInformational, summary,
                               "Consistency Check Complete (%d issues found, %d fixed)", state.errors + state.fixed,
                               state.fixed);
    }
}

void CorvaneSimple::CheckObject(const char* objectName, int64_t size, CheckState& state)
{
    CVFileType kind = cvfFile;
    CStr path;
    try {
        // The name must be read first, as the UTF-8 test needs the decoded path while the escape
        // test looks at the raw name. All three share one handler, so a bad name counts as one
        // error however many rules it breaks, and it is not counted as a file or directory.
        path = GetPathFromObjectName(FoundObject, objectName, kind, nullptr);
        CheckInvalidHexChars(objectName);
        if (!IsValidUTF8(path)) {
            CV_THROW(xInvalidFilename, "Invalid UTF8 sequence");
        }
    } catch (CVException& e) {
        ++state.errors;
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Invalid file name: %s", objectName);
        state.operation->ReportProgress(1, -1);
        return;
    }

    // The root has no parent, and attribute objects do not get one created on their behalf.
    if ((kind == cvfDirectory || kind == cvfFile) && path.NotEmpty()) {
        EnsureParentKnown(path, state);
    }

    switch (kind) {
    case cvfDirectory:
        ++state.directories;
        // The directory may already be in the table, for instance when EnsureParentKnown created
        // it for an object listed earlier.
        if (!IsKnownDirectory(path, state)) {
            AddKnownDirectory(path, state);
        }
        break;
    case cvfFile: {
        ++state.files;
        state.totalSize += size;
        const char* slash = strrchr(path, '/');
        const char* fileName = slash != nullptr ? slash + 1 : path.GetString();
        // Only the last path component counts: "docs/._a.txt" is tested as "._a.txt". Names
        // starting with "._" are the companion files in which macOS keeps resource forks. The size
        // test keeps the repair from being tried on files of any other length.
        if (size == kShortResourceForkSize && strncmp(fileName, "._", 2) == 0) {
            try {
                // A false result counts neither as a repair nor as an error.
                if (FixBadResourceForkFile(path)) {
                    ++state.fixed;
                    ReportWithException(1, ExceptionWarning, xResourceForkFixed, "xResourceForkFixed", path,
                                        "Updated resource fork: %s", path);
                }
            } catch (CVException& e) {
                ++state.errors;
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Resource fork update failed: %s", path.GetString());
            }
        }
        break;
    }
    default:
        ++state.attributes;
        break;
    }
    state.operation->ReportProgress(1, -1);
}

bool CorvaneSimple::IsKnownDirectory(const char* path, const CheckState& state)
{
    return state.known->Lookup(path) != nullptr;
}

void CorvaneSimple::AddKnownDirectory(const char* path, CheckState& state)
{
    // Does not look for duplicates: callers must have found the path missing with
    // IsKnownDirectory. Node and key both live in the arena, so they last until the check ends and
    // do not depend on the caller's string.
    void* memory = state.arena->Alloc(sizeof(_CheckDir));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    _CheckDir* directory = new (memory) _CheckDir();
    directory->key = state.arena->StrDup(path);
    state.known->Insert(directory);
}

void CorvaneSimple::EnsureParentKnown(const char* path, CheckState& state)
{
    CStr parent = GetBucketParentDirectory(path, false);
    // Each round creates one directory, from the top down. For "a/b/c.txt" with only the root
    // known, the first round climbs from "a/b" to "a" and creates "a"; the second finds "a" known
    // and creates "a/b"; then the loop ends, with `directories` and `fixed` each raised by 2.
    while (!IsKnownDirectory(parent, state)) {
        // The highest missing ancestor: its own parent is known, or it is the root itself.
        CStr missing = parent;
        while (missing.NotEmpty()) {
            CStr above = GetBucketParentDirectory(missing, false);
            if (IsKnownDirectory(above, state)) {
                break;
            }
            missing = above;
        }
        try {
            CStr etag;
            WritePlaceholderFile(GetObjectName(missing, cvfDirectory), etag);
        } catch (CVException& e) {
            ++state.errors;
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to create missing directory: %s",
                                   missing.GetString());
            // Giving up is required: the parent would stay unknown and the loop would try the same
            // directory forever. A later object below it tries again and counts another error if
            // that fails too.
            return;
        }
        // Recorded only after the write succeeded, and needed for the loop to make progress.
        AddKnownDirectory(missing, state);
        ++state.directories;
        ++state.fixed;
        CStr orphan;
        orphan.Format("Orphaned file: %s", path);
        ReportWithException(1, ExceptionWarning, xMissingDirCreated, "xMissingDirCreated", orphan,
                            "Created missing directory: %s", missing);
    }
}
