// Held uploads of the write-back queue: files whose upload was given up for good, kept on the
// drive from their copy in the failed-uploads folder until the user writes, moves or deletes
// them (the table of changes is in CorvaneAsync.h). This file holds their rows, the thread's
// handling of queued changes that meet them and the read sources of their copies; the merged
// view's use of them is in CorvaneAsyncView.cpp, the holding itself in KeepFailedUpload.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "CVException.h"
#include "CorvaneAsync.h"
#include "CorvaneBase.h"
#include "DirectoryEntry.h"
#include "OperationType.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"

namespace {

// Read sources are disk paths ("/...") or cache keys (hexadecimal digits); a held entry's copy
// is named with this prefix before its local path.
const char kHeldSourcePrefix[] = "held:";

bool IsAtOrBelow(const CStr& path, const CStr& folder)
{
    const unsigned length = folder.GetLength();
    return path.GetLength() >= length && strncmp(path.GetString(), folder.GetString(), length) == 0 &&
           (path.GetLength() == length || path[length] == '/');
}

CStr Rebased(const CStr& path, const CStr& folder, const CStr& other)
{
    CStr rebased(other);
    rebased += path.GetString() + folder.GetLength();
    return rebased;
}

bool IsMissing(const CVException& e)
{
    for (const CVException* exception = &e; exception != nullptr; exception = exception->nestedException) {
        if (exception->code == xFileNotFound || (exception->code == xHTTPBadResult && exception->resultCode == 404)) {
            return true;
        }
    }
    return false;
}

bool ReadCopy(char* buffer, int* produced, int capacity, void* context)
{
    FILE* file = static_cast<FILE*>(context);
    size_t got = fread(buffer, 1, static_cast<size_t>(capacity > 0 ? capacity : 0), file);
    *produced = static_cast<int>(got);
    return got > 0;
}

void RemoveCopy(const CStr& copyPath)
{
    if (unlink(copyPath.GetString()) != 0 && errno != ENOENT) {
        VELMOR_DEBUG_PRINT(2, "Could not remove the copy of a deleted file, %s: %d", copyPath.GetString(), errno);
    }
}

}  // namespace

bool CorvaneAsync::IsHeldSource(const CStr& source, CStr* copyPath)
{
    const size_t prefix = sizeof(kHeldSourcePrefix) - 1;
    if (strncmp(source.GetString(), kHeldSourcePrefix, prefix) != 0) {
        return false;
    }
    if (copyPath != nullptr) {
        *copyPath = source.GetString() + prefix;
    }
    return true;
}

CStr CorvaneAsync::HeldSource(const CStr& copyPath)
{
    CStr source(kHeldSourcePrefix);
    source += copyPath;
    return source;
}

void CorvaneAsync::LoadHeldUploads()
{
    std::vector<HeldUpload> rows = m_CacheDB->GetHeldUploads();
    std::vector<HeldUpload> kept;
    for (const HeldUpload& row : rows) {
        if (FileExistsUTF8(row.copyPath)) {
            kept.push_back(row);
            continue;
        }
        // Its write was cut off before the content moved (and runs again from the queue), or
        // someone removed the copy: nothing is left to show.
        VELMOR_DEBUG_PRINT(2, "The held upload of %s is dropped: its copy %s is missing", row.path.GetString(),
                           row.copyPath.GetString());
        m_CacheDB->DeleteHeldUpload(row.path);
    }
    QueueLock lock(m_Queue);
    m_Held.swap(kept);
    m_HeldCount.store(static_cast<int>(m_Held.size()));
}

const HeldUpload* CorvaneAsync::FindHeldUpload(const char* path) const
{
    for (const HeldUpload& held : m_Held) {
        if (held.path.Compare(path) == 0) {
            return &held;
        }
    }
    return nullptr;
}

bool CorvaneAsync::HasHeldUploadAtOrBelow(const CStr& folder)
{
    QueueLock lock(m_Queue);
    for (const HeldUpload& held : m_Held) {
        if (IsAtOrBelow(held.path, folder)) {
            return true;
        }
    }
    return false;
}

void CorvaneAsync::PutHeldUpload(const HeldUpload& upload)
{
    QueueLock lock(m_Queue);
    m_CacheDB->PutHeldUpload(upload);
    auto at = std::find_if(m_Held.begin(), m_Held.end(),
                           [&](const HeldUpload& held) { return held.path.Compare(upload.path) == 0; });
    if (at != m_Held.end()) {
        *at = upload;
    } else {
        m_Held.push_back(upload);
    }
    m_HeldCount.store(static_cast<int>(m_Held.size()));
}

void CorvaneAsync::DropHeldUpload(const CStr& path, bool removeCopy)
{
    CStr copyPath;
    {
        QueueLock lock(m_Queue);
        auto at = std::find_if(m_Held.begin(), m_Held.end(),
                               [&](const HeldUpload& held) { return held.path.Compare(path) == 0; });
        if (at == m_Held.end()) {
            return;
        }
        m_CacheDB->DeleteHeldUpload(path);
        copyPath = at->copyPath;
        m_Held.erase(at);
        m_HeldCount.store(static_cast<int>(m_Held.size()));
    }
    if (removeCopy) {
        RemoveCopy(copyPath);
    }
}

bool CorvaneAsync::DiskHasEntry(const CStr& path)
{
    std::unique_ptr<DirectoryEntry> entry(m_Disk->GetDirectoryEntry(path));
    return entry != nullptr;
}

// The held entries at or below `source` go to the same places below `destination`; an entry
// already held there is replaced (the user moved over it).
void CorvaneAsync::MoveHeldUploads(const CStr& source, const CStr& destination)
{
    QueueLock lock(m_Queue);
    std::vector<HeldUpload> moving;
    for (const HeldUpload& held : m_Held) {
        if (IsAtOrBelow(held.path, source)) {
            moving.push_back(held);
        }
    }
    for (HeldUpload& held : moving) {
        const CStr target = Rebased(held.path, source, destination);
        m_CacheDB->MoveHeldUpload(held.path, target);
        m_Held.erase(std::remove_if(m_Held.begin(), m_Held.end(),
                                    [&](const HeldUpload& other) {
                                        return other.path.Compare(held.path) == 0 || other.path.Compare(target) == 0;
                                    }),
                     m_Held.end());
        held.path = target;
        m_Held.push_back(held);
    }
    m_HeldCount.store(static_cast<int>(m_Held.size()));
}

// A held file gets one more upload when it is moved, as the store may refuse a name that it
// takes under another. Stored, it is held no longer and its copy goes; refused, it stays held,
// and the user, told at the give-up, is not told again. A lost connection passes on: the move
// runs again once the storage answers (finding its held entry moved already) and so does the
// upload.
void CorvaneAsync::TryToStoreMovedHeldUploads(const CStr& destination)
{
    std::vector<HeldUpload> moved;
    {
        QueueLock lock(m_Queue);
        for (const HeldUpload& held : m_Held) {
            if (IsAtOrBelow(held.path, destination)) {
                moved.push_back(held);
            }
        }
    }
    for (const HeldUpload& held : moved) {
        FILE* copy = fopen(held.copyPath.GetString(), "rbe");
        if (copy == nullptr) {
            continue;
        }
        try {
            CStr marker;
            int64_t sent = 0;
            m_Disk->WriteFile(held.path, held.size, ReadCopy, copy, true, false,
                              held.attributesSet ? &held.attributes : nullptr, &sent, &marker, 0, nullptr);
        } catch (CVException& e) {
            fclose(copy);
            if (e.FindNestedException(xOperationAborted) != nullptr || e.IsConnectionException()) {
                throw;
            }
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "The moved file %s stays on the drive from its copy %s",
                                   held.path.GetString(), held.copyPath.GetString());
            continue;
        }
        fclose(copy);
        DropHeldUpload(held.path, true);
    }
}

// Each held entry at or below `source` gets a copy of its own at the same place below
// `destination`, so that deleting one never takes the other's content.
void CorvaneAsync::CopyHeldUploads(const CStr& source, const CStr& destination)
{
    std::vector<HeldUpload> copying;
    {
        QueueLock lock(m_Queue);
        for (const HeldUpload& held : m_Held) {
            if (IsAtOrBelow(held.path, source)) {
                copying.push_back(held);
            }
        }
    }
    const CStr parent = FailedUploadsParent();
    for (HeldUpload held : copying) {
        held.path = Rebased(held.path, source, destination);
        const CStr copyPath = NewFailedUploadPath(parent, GetFilename(held.path));
        if (!CopyFileUTF8(held.copyPath, copyPath)) {
            CV_THROW_FORMAT(xFileWriteFailed, "Could not copy the held content of %s to %s", held.copyPath.GetString(),
                            copyPath.GetString());
        }
        held.copyPath = copyPath;
        PutHeldUpload(held);
    }
}

bool CorvaneAsync::RunOnHeldUploads(QueuedOperation* operation)
{
    const CStr& path = operation->path;
    const CStr& source = operation->srcpath;
    bool heldAtPath = false;
    bool heldAtSource = false;
    {
        QueueLock lock(m_Queue);
        heldAtPath = FindHeldUpload(path) != nullptr;
        heldAtSource = source.NotEmpty() && FindHeldUpload(source) != nullptr;
    }
    switch (static_cast<int>(operation->operationType)) {
    case DeleteFile:
        if (!heldAtPath) {
            return false;
        }
        // The disk first: repeated after a kill, the entry is still there to be dropped.
        if (DiskHasEntry(path)) {
            m_Disk->Delete(path, 0, nullptr);
        }
        DropHeldUpload(path, true);
        return true;
    case DeleteDir: {
        if (!HasHeldUploadAtOrBelow(path)) {
            return false;
        }
        if (DiskHasEntry(path)) {
            m_Disk->Delete(path, 0, nullptr);
        }
        std::vector<CStr> dropping;
        {
            QueueLock lock(m_Queue);
            for (const HeldUpload& held : m_Held) {
                if (IsAtOrBelow(held.path, path)) {
                    dropping.push_back(held.path);
                }
            }
        }
        for (const CStr& held : dropping) {
            DropHeldUpload(held, true);
        }
        return true;
    }
    case SetAttr:
        if (!heldAtPath) {
            return false;
        }
        if (!CanSkipAsyncOperation(operation, nullptr)) {
            QueueLock lock(m_Queue);
            m_CacheDB->UpdateHeldUploadAttributes(path, operation->attributes, true);
            for (HeldUpload& held : m_Held) {
                if (held.path.Compare(path) == 0) {
                    held.attributes = operation->attributes;
                    held.attributesSet = true;
                }
            }
        }
        return true;
    case MoveFile:
    case CopyFile:
        if (heldAtSource) {
            const bool move = operation->operationType == MoveFile;
            if (move) {
                // A version the disk holds at the old path (an overwrite that was given up)
                // goes along, or it would show again there.
                if (DiskHasEntry(source)) {
                    m_Disk->CopyMovePath(source, path, true, true, false, 0);
                }
                MoveHeldUploads(source, path);
                TryToStoreMovedHeldUploads(path);
            } else {
                CopyHeldUploads(source, path);
            }
            return true;
        }
        if (!heldAtPath) {
            return false;
        }
        try {
            m_Disk->CopyMovePath(source, path, true, operation->operationType == MoveFile, false, 0);
        } catch (CVException& e) {
            // Repeated (after a kill or a lost connection): the held entry was moved here
            // already, with its source; its upload under the new name is what may be left.
            if (operation->operationType == MoveFile && IsMissing(e)) {
                TryToStoreMovedHeldUploads(path);
                return true;
            }
            throw;
        }
        // The user's move or copy replaced the held file.
        DropHeldUpload(path, false);
        return true;
    case MoveDir:
    case CopyDir:
        if (!HasHeldUploadAtOrBelow(source)) {
            return false;
        }
        try {
            m_Disk->CopyMovePath(source, path, true, operation->operationType == MoveDir, false, 0);
        } catch (CVException& e) {
            // A move repeated after a kill finds its source gone from the disk; its held
            // entries have still to follow.
            if (operation->operationType != MoveDir || !IsMissing(e) || DiskHasEntry(source)) {
                throw;
            }
        }
        if (operation->operationType == MoveDir) {
            MoveHeldUploads(source, path);
            try {
                TryToStoreMovedHeldUploads(path);
            } catch (CVException& e) {
                // Run again, the folder move would not find its held entries at the source:
                // they stay held where they are now.
                if (e.FindNestedException(xOperationAborted) != nullptr) {
                    throw;
                }
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                                       "The files moved into %s stay on the drive from "
                                       "their copies",
                                       path.GetString());
            }
        } else {
            CopyHeldUploads(source, path);
        }
        return true;
    default:
        return false;
    }
}
