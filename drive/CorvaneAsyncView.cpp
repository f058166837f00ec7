// The merged view of the write-back queue: entries, listings and contents as the disk will
// hold them once every queued operation has run.
//
// A look-up walks the queue from the newest operation towards the oldest and collects on a
// stack the changes that concern its path, each put at the stack's front:
//
//     queue (oldest ... newest)        walk: newest first          stack (front first)
//     Write /a   SetAttr /a   Move     <------------------------   Write /a, SetAttr /a, ...
//
// It asks the disk only when no queued operation settles the answer (a created folder, a write
// that carries its attributes, a deletion, a copy's source found further back), and then
// applies the stack from its front: the changes take effect in the order in which they were
// queued. Copies and moves send the walk on under the source's name, from the operation just
// older than themselves, so every recursion goes strictly further back and ends.
//
// Everything here runs under the queue's lock, also the disk's answers: the stack records come
// from a pool without a lock of its own, and no operation may leave while a look-up stands on
// it. The oldest operation may be running meanwhile (the thread runs it without the lock), and
// a move the disk has made already is still queued: a look-up that follows it back to its
// source and finds nothing there asks the disk at its destination.
//
// Held uploads (CorvaneAsync.h) lie between the disk and the queue: where a walk would ask the
// disk for an entry, a held entry of the path answers first, and a folder's listing from the
// disk gets the held entries of the folder put in before the queued changes apply.
#include <fcntl.h>

#include <cstring>
#include <memory>

#include "ActiveOperation.h"
#include "CVException.h"
#include "ContentFetch.h"
#include "CorvaneAsync.h"
#include "CorvaneBase.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FileCache.h"
#include "OperationType.h"
#include "VelmorTime.h"

namespace {

// The parent of a queued path; a path without "/" (a damaged row) has the root as parent.
CStr ParentOf(const CStr& path)
{
    return GetBucketParentDirectory(path, false);
}

// Whether `path` lies below the folder: longer, begins with it, and "/" follows it.
bool LiesBelow(const CStr& path, const CStr& folder)
{
    const unsigned length = folder.GetLength();
    return path.GetLength() > length && strncmp(path.GetString(), folder.GetString(), length) == 0 &&
           path[length] == '/';
}

// `path`, which lies below `folder`, moved below `other`.
CStr Rebase(const CStr& path, const CStr& folder, const CStr& other)
{
    CStr rebased(other);
    rebased += path.GetString() + folder.GetLength();
    return rebased;
}

// Whether the disk's failure says that nothing stands at the path it was asked for.
bool IsMissing(const CVException& e)
{
    return e.code == xFileNotFound || (e.code == xHTTPBadResult && e.resultCode == 404);
}

// The disk path that a read found missing. A read looks its file up again after that; a look-up
// that names the same path again ends the read with the disk's answer.
class MissingDiskPath {
public:
    // Calls read(diskPath); false when the disk had nothing there, to be looked up again.
    template <typename Read> bool Try(const CStr& diskPath, Read read)
    {
        if (m_Error != nullptr && m_Path.Compare(diskPath) == 0) {
            throw CVException(*m_Error);
        }
        try {
            read(diskPath);
        } catch (CVException& e) {
            // The disk finds a path missing before it delivers any of its content.
            if (!IsMissing(e)) {
                throw;
            }
            m_Path = diskPath;
            m_Error.reset(e.Copy());
            return false;
        }
        return true;
    }
    // Throws the disk's last "not there", if any.
    void ThrowIfAny() const
    {
        if (m_Error != nullptr) {
            throw CVException(*m_Error);
        }
    }

private:
    CStr m_Path;
    std::unique_ptr<CVException> m_Error;
};

DirectoryEntry* NewFileEntry(const QueuedOperation* operation)
{
    DirectoryEntry* entry = new DirectoryEntry(operation->path, false, operation->fileSize, Now(), 0);
    if (operation->attributesSet) {
        entry->attributes = operation->attributes;
    }
    return entry;
}

DirectoryEntry* NewFolderEntry(const CStr& path)
{
    return new DirectoryEntry(path, true, 0, Now(), 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OperationStack

OperationStack::~OperationStack()
{
    while (StackOperation* record = RemoveFirst()) {
        Release(record);
    }
}

StackOperation* OperationStack::NewRecord(int kind)
{
    StackOperation* record = m_Pool->Get();
    // Pool records keep their last use's values.
    record->kind = kind;
    record->attributes.Empty();
    record->entry = nullptr;
    record->listing = nullptr;
    record->path.Empty();
    record->newPath.Empty();
    record->keepOwnAttributes = false;
    PutFront(record);
    return record;
}

void OperationStack::Release(StackOperation* record)
{
    delete record->entry;
    record->entry = nullptr;
    if (record->listing != nullptr) {
        DeleteDirectoryList(record->listing);
        record->listing = nullptr;
    }
    m_Pool->Release(record);
}

void OperationStack::AddReplaceEntryStackOperation(DirectoryEntry* entry, bool keepOwnAttributes)
{
    StackOperation* record;
    try {
        record = NewRecord(StackOperation::ReplaceEntry);
    } catch (...) {
        delete entry;
        throw;
    }
    record->entry = entry;
    record->keepOwnAttributes = keepOwnAttributes;
}

void OperationStack::AddRemoveEntryStackOperation(const CStr& path)
{
    NewRecord(StackOperation::RemoveEntry)->path = path;
}

void OperationStack::AddUpdateAttributesStackOperation(const CStr& path, const CStr& attributes)
{
    StackOperation* record = NewRecord(StackOperation::UpdateAttributes);
    record->path = path;
    record->attributes = attributes;
}

void OperationStack::AddCombineDirectoryListingsStackOperation(DirectoryList* listing)
{
    StackOperation* record;
    try {
        record = NewRecord(StackOperation::CombineListings);
    } catch (...) {
        DeleteDirectoryList(listing);
        throw;
    }
    record->listing = listing;
}

void OperationStack::AddUpdatePathStackOperation(const CStr& oldPath, const CStr& newPath)
{
    StackOperation* record = NewRecord(StackOperation::UpdatePath);
    record->path = oldPath;
    record->newPath = newPath;
}

// ---------------------------------------------------------------------------------------------
// The interface

DirectoryEntry* CorvaneAsync::GetDirectoryEntry(const char* path)
{
    DirectoryEntry* entry;
    if (m_Queue.Count() == 0 && m_HeldCount.load() == 0) {
        entry = m_Disk->GetDirectoryEntry(path);
    } else {
        QueueLock lock(m_Queue);
        CStr source;
        entry = GetDirectoryEntryInternal(path != nullptr ? path : "", m_Queue.GetLast(), source);
    }
    NoteFolderSeen(path, entry);
    return entry;
}

DirectoryList* CorvaneAsync::GetDirectoryListing(const char* path, bool* found)
{
    if (m_Queue.Count() == 0 && m_HeldCount.load() == 0) {
        return m_Disk->GetDirectoryListing(path, found);
    }
    DirectoryList* listing;
    {
        QueueLock lock(m_Queue);
        listing = GetDirectoryListingInternal(path != nullptr ? path : "", m_Queue.GetLast());
    }
    if (found != nullptr) {
        *found = listing != nullptr;
    }
    return listing != nullptr ? listing : new DirectoryList();
}

void CorvaneAsync::ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked,
                            bool noCache, int runId)
{
    m_Disk->CheckBucketAccess(kBucketAccessRead);
    // The look-up names what to read under the queue's lock; the read comes after the lock is
    // let go, and the thread may run operations in between. Two kinds of source can go away:
    //
    // - The staged content of a queued write goes away when the write has been uploaded (it
    //   becomes the cached content of the write's path), superseded or ended, a moment before
    //   the write leaves the queue. When the same write still stands with its content gone, it
    //   has been uploaded, and the disk holds the content at the write's path.
    // - A path of the disk (the file's own, or the one that queued moves and copies lead back
    //   to) goes away when a queued move of the file or of a folder above it runs: the disk
    //   answers that nothing is there. Looked up again, the file is found where the move put it.
    //
    // Either way the read looks again. A look-up that names again the path the disk did not
    // have ends the read with the disk's answer.
    CStr missingKey;
    MissingDiskPath missing;
    auto readDisk = [&](const CStr& diskPath) {
        return missing.Try(
            diskPath, [&](const CStr& at) { m_Disk->ReadFile(at, callback, userData, untracked, noCache, runId); });
    };
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const CStr source = ReadSource(path);
        if (source.StartsWith('/')) {
            // The file's own path, or the path that a queued copy or move reads from.
            if (readDisk(source)) {
                return;
            }
            continue;
        }
        std::unique_ptr<ActiveOperation> active;
        if (!untracked) {
            active.reset(new ActiveOperation(m_Disk->GetActiveOperations(), Read, path));
        }
        CStr copyPath;
        if (IsHeldSource(source, &copyPath)) {
            // A held entry's copy goes only with the entry (an overwrite stored, a deletion):
            // then the file is looked up again.
            FILE* copy = fopen(copyPath.GetString(), "rbe");
            if (copy == nullptr) {
                continue;
            }
            try {
                CorvaneBase::ReadCacheFile(copy, callback, userData, active.get());
            } catch (...) {
                fclose(copy);
                throw;
            }
            fclose(copy);
            return;
        }
        int64_t cacheID = 0;
        FILE* file = m_FileCache->GetReadHandle(source, false, cacheID, nullptr);
        if (file != nullptr) {
            try {
                CorvaneBase::ReadCacheFile(file, callback, userData, active.get());
            } catch (...) {
                m_FileCache->ReleaseHandle(file, cacheID);
                throw;
            }
            m_FileCache->ReleaseHandle(file, cacheID);
            return;
        }
        CStr writtenPath;
        {
            QueueLock lock(m_Queue);
            for (QueuedOperation* operation = m_Queue.GetFirst(); operation != nullptr;
                 operation = operation->m_Next[0]) {
                if (operation->operationType == Write && operation->srcpath.Compare(source) == 0) {
                    writtenPath = operation->path;
                    break;
                }
            }
        }
        if (writtenPath.NotEmpty() && missingKey.Compare(source) == 0) {
            active.reset();
            if (readDisk(writtenPath)) {
                return;
            }
            continue;
        }
        missingKey = source;
    }
    missing.ThrowIfAny();
    CV_THROW(xFileNotFound, "Missing queued upload file");
}

CStr CorvaneAsync::ReadSource(const char* path)
{
    CStr source;
    QueueLock lock(m_Queue);
    std::unique_ptr<DirectoryEntry> entry(
        GetDirectoryEntryInternal(path != nullptr ? path : "", m_Queue.GetLast(), source));
    if (entry == nullptr || entry->isDirectory || source.IsEmpty()) {
        CV_THROW(xFileNotFound, "Wrong file name or directory.");
    }
    return source;
}

int CorvaneAsync::OpenCachedContent(const char* path, bool untracked, int runId)
{
    m_Disk->CheckBucketAccess(kBucketAccessRead);
    // As in ReadFile: a queued move that runs between the look-up and the disk's answer takes
    // the disk path away, and the file is looked up again where the move put it.
    MissingDiskPath missing;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const CStr source = ReadSource(path);
        if (source.StartsWith('/')) {
            int fd = -1;
            if (missing.Try(source, [&](const CStr& at) { fd = m_Disk->OpenCachedContent(at, untracked, runId); })) {
                return fd;
            }
            continue;
        }
        CStr copyPath;
        if (IsHeldSource(source, &copyPath)) {
            const int fd = open(copyPath.GetString(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                return fd;
            }
            continue;
        }
        // Staged contents, like cached ones, are never written again once complete.
        int64_t cacheID = 0;
        FILE* file = m_FileCache->GetReadHandle(source, false, cacheID, nullptr);
        if (file == nullptr) {
            return -1;
        }
        const int fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
        m_FileCache->ReleaseHandle(file, cacheID);
        return fd;
    }
    // Every attempt found its disk path gone (a look-up that names no disk path returns above).
    missing.ThrowIfAny();
    CV_THROW(xFileNotFound, "Wrong file name or directory.");
}

std::unique_ptr<ContentFetch> CorvaneAsync::FetchContent(const char* path, bool untracked, int runId)
{
    m_Disk->CheckBucketAccess(kBucketAccessRead);
    MissingDiskPath missing;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        const CStr source = ReadSource(path);
        if (!source.StartsWith('/')) {
            return nullptr;
        }
        std::unique_ptr<ContentFetch> fetch;
        if (missing.Try(source, [&](const CStr& at) { fetch = m_Disk->FetchContent(at, untracked, runId); })) {
            return fetch;
        }
    }
    missing.ThrowIfAny();
    CV_THROW(xFileNotFound, "Wrong file name or directory.");
}

// ---------------------------------------------------------------------------------------------
// Entry look-up

DirectoryEntry* CorvaneAsync::GetDirectoryEntryInternal(CStr path, QueuedOperation* from, CStr& source)
{
    OperationStack stack(&m_StackPool);
    source.Empty();
    DirectoryEntry* answer = nullptr;
    bool answered = false;
    bool stopped = false;
    // The path on the newer side of the move that the thread is running, when the walk followed
    // it back to the move's source. The thread runs it without the queue's lock: the disk may
    // have made it already, and then holds the entry there (see below).
    CStr runningMoveDestination;
    // The same for a move reloaded after the last process ended, which that process may have
    // made on the disk (or begun) before it was killed; the marker of the entry it carries
    // (recorded in its row) tells that entry at the destination from another one.
    CStr resumedMoveDestination;
    CStr resumedMoveMarker;
    try {
        for (QueuedOperation* operation = from; operation != nullptr && !answered && !stopped;
             operation = operation->m_Prev[0]) {
            const CStr& opPath = operation->path;
            const CStr& opSource = operation->srcpath;
            switch (static_cast<int>(operation->operationType)) {
            case Write:
                if (opPath.Compare(path) == 0) {
                    DirectoryEntry* entry = NewFileEntry(operation);
                    if (source.IsEmpty()) {
                        source = opSource;
                    }
                    if (operation->attributesSet) {
                        answer = entry;
                        answered = true;
                    } else {
                        stack.AddReplaceEntryStackOperation(entry, false);
                    }
                }
                break;
            case DeleteFile:
                if (opPath.Compare(path) == 0) {
                    stopped = true;
                }
                break;
            case DeleteDir:
                if (opPath.Compare(path) == 0 || LiesBelow(path, opPath)) {
                    stopped = true;
                }
                break;
            case CreateDir:
                if (opPath.Compare(path) == 0) {
                    answer = NewFolderEntry(path);
                    answered = true;
                } else if (LiesBelow(path, opPath)) {
                    // Nothing can exist yet inside a folder created that late.
                    stopped = true;
                }
                break;
            case SetAttr:
                if (opPath.Compare(path) == 0) {
                    stack.AddUpdateAttributesStackOperation(path, operation->attributes);
                }
                break;
            case MoveFile:
            case CopyFile:
                if (operation->operationType == MoveFile && opSource.Compare(path) == 0) {
                    stopped = true;  // moved away
                } else if (opPath.Compare(path) == 0) {
                    if (operation->operationType == MoveFile && operation->inProgress) {
                        runningMoveDestination = path;
                    } else if (operation->operationType == MoveFile && MayHaveBeenMadeBefore(operation)) {
                        resumedMoveDestination = path;
                        resumedMoveMarker = operation->attributes;
                    }
                    stack.AddUpdatePathStackOperation(opSource, path);
                    path = opSource;
                }
                break;
            case MoveDir:
            case CopyDir:
                if (operation->operationType == MoveDir && (opSource.Compare(path) == 0 || LiesBelow(path, opSource))) {
                    stopped = true;
                } else if (opPath.Compare(path) == 0) {
                    if (operation->operationType == MoveDir && operation->inProgress) {
                        runningMoveDestination = path;
                    } else if (operation->operationType == MoveDir && MayHaveBeenMadeBefore(operation)) {
                        resumedMoveDestination = path;
                        resumedMoveMarker = operation->attributes;
                    }
                    stack.AddUpdatePathStackOperation(opSource, path);
                    path = opSource;
                } else if (LiesBelow(path, opPath)) {
                    // An entry below the destination comes from below the source as the operation
                    // just older than this one sees it. Not found there (also when the running move
                    // has already taken it from there), the walk goes on under the destination.
                    CStr innerSource;
                    DirectoryEntry* found =
                        GetDirectoryEntryInternal(Rebase(path, opPath, opSource), operation->m_Prev[0], innerSource);
                    if (found != nullptr) {
                        found->SetFilename(path);
                        answer = found;
                        answered = true;
                        if (source.IsEmpty()) {
                            source = innerSource;
                        }
                    }
                }
                break;
            default:
                break;
            }
        }
        if (!answered && !stopped) {
            const bool sourceIsPath = source.IsEmpty();
            CStr heldSource;
            answer = GetEntryBelowQueue(path, heldSource);
            if (answer == nullptr && runningMoveDestination.NotEmpty()) {
                // The running move (the oldest operation, just before the disk) has been made on
                // the disk already: the entry stands at its destination.
                answer = GetEntryBelowQueue(runningMoveDestination, heldSource);
                if (answer != nullptr) {
                    path = runningMoveDestination;
                }
            }
            if (answer == nullptr && resumedMoveDestination.NotEmpty()) {
                std::unique_ptr<DirectoryEntry> moved(GetEntryBelowQueue(resumedMoveDestination, heldSource));
                if (moved != nullptr && moved->GetMarker() != nullptr &&
                    resumedMoveMarker.Compare(moved->GetMarker()) == 0) {
                    answer = moved.release();
                    path = resumedMoveDestination;
                } else {
                    heldSource.Empty();
                }
            }
            if (sourceIsPath) {
                source = heldSource.NotEmpty() ? heldSource : path;
            }
        }
        while (StackOperation* record = stack.PopFront()) {
            switch (record->kind) {
            case StackOperation::UpdateAttributes:
                if (answer != nullptr) {
                    answer->attributes = record->attributes;
                }
                break;
            case StackOperation::UpdatePath:
                if (answer != nullptr) {
                    answer->SetFilename(record->newPath);
                }
                break;
            case StackOperation::ReplaceEntry:
                if (answer != nullptr && !record->keepOwnAttributes) {
                    record->entry->attributes = answer->attributes;
                }
                delete answer;
                answer = record->entry;
                record->entry = nullptr;
                break;
            default:
                break;
            }
            stack.Release(record);
        }
    } catch (...) {
        delete answer;
        throw;
    }
    return answer;
}

// ---------------------------------------------------------------------------------------------
// Listing

DirectoryList* CorvaneAsync::GetDirectoryListingInternal(CStr folder, QueuedOperation* from)
{
    OperationStack stack(&m_StackPool);
    DirectoryList* base = nullptr;
    bool stopped = false;
    // Lists the source folder of a copy as the operation just older than it sees it, with
    // every entry moved into `into`, and pushes it to be combined.
    auto pushCopiedListing = [&](const CStr& sourceFolder, QueuedOperation* older, const CStr& into) {
        DirectoryList* copied = GetDirectoryListingInternal(sourceFolder, older);
        if (copied == nullptr) {
            return;
        }
        for (DirectoryEntry* entry = copied->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            CStr entryPath(entry->GetPath());
            if (ParentOf(entryPath).Compare(into) != 0) {
                CStr moved(into);
                moved += "/";
                moved += entry->GetFileNameFromPath();
                entry->SetFilename(moved);
            }
        }
        stack.AddCombineDirectoryListingsStackOperation(copied);
    };
    try {
        for (QueuedOperation* operation = from; operation != nullptr && base == nullptr && !stopped;
             operation = operation->m_Prev[0]) {
            const CStr& opPath = operation->path;
            const CStr& opSource = operation->srcpath;
            switch (static_cast<int>(operation->operationType)) {
            case Write:
                if (ParentOf(opPath).Compare(folder) == 0) {
                    stack.AddReplaceEntryStackOperation(NewFileEntry(operation), operation->attributesSet);
                }
                break;
            case DeleteFile:
                if (opPath.Compare(folder) == 0) {
                    // Nothing stands at the path any more (the disk lists a file's path as an
                    // empty folder, which the deletion ends).
                    stopped = true;
                } else if (ParentOf(opPath).Compare(folder) == 0) {
                    stack.AddRemoveEntryStackOperation(opPath);
                }
                break;
            case DeleteDir:
                if (opPath.Compare(folder) == 0 || LiesBelow(folder, opPath)) {
                    stopped = true;
                } else if (ParentOf(opPath).Compare(folder) == 0) {
                    stack.AddRemoveEntryStackOperation(opPath);
                }
                break;
            case CreateDir:
                if (opPath.Compare(folder) == 0) {
                    base = new DirectoryList();
                } else if (LiesBelow(folder, opPath)) {
                    stopped = true;
                } else if (ParentOf(opPath).Compare(folder) == 0) {
                    stack.AddReplaceEntryStackOperation(NewFolderEntry(opPath), true);
                }
                break;
            case SetAttr:
                if (ParentOf(opPath).Compare(folder) == 0) {
                    stack.AddUpdateAttributesStackOperation(opPath, operation->attributes);
                }
                break;
            case MoveFile:
            case CopyFile:
                if (operation->operationType == MoveFile && opSource.Compare(folder) == 0) {
                    stopped = true;  // moved away, as a deleted file
                    break;
                }
                if (operation->operationType == MoveFile && ParentOf(opSource).Compare(folder) == 0) {
                    stack.AddRemoveEntryStackOperation(opSource);
                }
                if (ParentOf(opPath).Compare(folder) == 0) {
                    CStr scratch;
                    DirectoryEntry* found = GetDirectoryEntryInternal(opSource, operation->m_Prev[0], scratch);
                    if (found != nullptr) {
                        found->SetFilename(opPath);
                        stack.AddReplaceEntryStackOperation(found, true);
                    }
                }
                break;
            case MoveDir:
            case CopyDir:
                if (operation->operationType == MoveDir) {
                    if (opSource.Compare(folder) == 0 || LiesBelow(folder, opSource)) {
                        stopped = true;
                        break;
                    }
                    if (ParentOf(opSource).Compare(folder) == 0) {
                        stack.AddRemoveEntryStackOperation(opSource);
                    }
                }
                if (opPath.Compare(folder) == 0) {
                    pushCopiedListing(opSource, operation->m_Prev[0], folder);
                } else if (LiesBelow(folder, opPath)) {
                    pushCopiedListing(Rebase(folder, opPath, opSource), operation->m_Prev[0], folder);
                } else if (ParentOf(opPath).Compare(folder) == 0) {
                    stack.AddReplaceEntryStackOperation(NewFolderEntry(opPath), true);
                }
                break;
            default:
                break;
            }
        }
        if (base == nullptr && !stopped) {
            bool exists = false;
            base = m_Disk->GetDirectoryListing(folder, &exists);
            if (!exists) {
                DeleteDirectoryList(base);
                base = nullptr;
            } else if (m_HeldCount.load() > 0) {
                AddHeldEntries(base, folder);
            }
        }
        while (StackOperation* record = stack.PopFront()) {
            switch (record->kind) {
            case StackOperation::ReplaceEntry:
                if (base != nullptr) {
                    DirectoryEntry* old = base->FindEntryInList(record->entry->GetPath());
                    if (old != nullptr) {
                        if (!record->keepOwnAttributes) {
                            record->entry->attributes = old->attributes;
                        }
                        base->Remove(old);
                        delete old;
                    }
                    base->PutRear(record->entry);
                    record->entry = nullptr;
                }
                break;
            case StackOperation::RemoveEntry:
                if (base != nullptr) {
                    DirectoryEntry* old = base->FindEntryInList(record->path);
                    if (old != nullptr) {
                        base->Remove(old);
                        delete old;
                    }
                }
                break;
            case StackOperation::UpdateAttributes:
                if (base != nullptr) {
                    DirectoryEntry* old = base->FindEntryInList(record->path);
                    if (old != nullptr) {
                        old->attributes = record->attributes;
                    }
                }
                break;
            case StackOperation::CombineListings: {
                DirectoryList* combined = record->listing != nullptr ? record->listing : new DirectoryList();
                record->listing = nullptr;
                if (base != nullptr) {
                    try {
                        for (DirectoryEntry* entry = base->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
                            if (combined->FindFilenameInList(entry->GetFileNameFromPath()) == nullptr) {
                                combined->CopyEntry(entry);
                            }
                        }
                    } catch (...) {
                        DeleteDirectoryList(combined);
                        throw;
                    }
                    DeleteDirectoryList(base);
                }
                base = combined;
                break;
            }
            default:
                break;
            }
            stack.Release(record);
        }
    } catch (...) {
        if (base != nullptr) {
            DeleteDirectoryList(base);
        }
        throw;
    }
    return base;
}

// ---------------------------------------------------------------------------------------------
// Held uploads

DirectoryEntry* CorvaneAsync::GetEntryBelowQueue(const CStr& path, CStr& heldSource)
{
    heldSource.Empty();
    const HeldUpload* held = m_HeldCount.load() > 0 ? FindHeldUpload(path) : nullptr;
    if (held == nullptr) {
        return m_Disk->GetDirectoryEntry(path);
    }
    std::unique_ptr<DirectoryEntry> entry(new DirectoryEntry(path, false, held->size, held->modifiedTime, 0));
    if (held->attributesSet) {
        entry->attributes = held->attributes;
    } else {
        // As a queued write without attributes: the file keeps those of the version it replaced.
        std::unique_ptr<DirectoryEntry> replaced(m_Disk->GetDirectoryEntry(path));
        if (replaced != nullptr && !replaced->isDirectory) {
            entry->attributes = replaced->attributes;
        }
    }
    heldSource = HeldSource(held->copyPath);
    return entry.release();
}

void CorvaneAsync::AddHeldEntries(DirectoryList* listing, const CStr& folder)
{
    for (const HeldUpload& held : m_Held) {
        if (ParentOf(held.path).Compare(folder) != 0) {
            continue;
        }
        DirectoryEntry* entry = new DirectoryEntry(held.path, false, held.size, held.modifiedTime, 0);
        DirectoryEntry* replaced = listing->FindEntryInList(held.path);
        if (held.attributesSet) {
            entry->attributes = held.attributes;
        } else if (replaced != nullptr && !replaced->isDirectory) {
            entry->attributes = replaced->attributes;
        }
        if (replaced != nullptr) {
            listing->Remove(replaced);
            delete replaced;
        }
        listing->PutRear(entry);
    }
}
