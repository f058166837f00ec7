// Writing and deleting files of the 2.0 layout, and keeping a replaced version in the archive.
// A write never changes an object: the new content goes to a new marker's content object,
// then the new pointer names it, then the old pointer goes and the old content is deleted or
// kept by an archived pointer (the sequence is drawn in CorvaneAdv.h). The upload is whole, a
// block-level update against the old content through the relay server, or a resumable
// upload; the relay routes fall back to a whole upload only where the settings allow it.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CVConfiguration.h"
#include "CacheDB.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneAdv.h"
#include "CorvaneAdvNames.h"
#include "CorvaneCrypt.h"
#include "CorvaneRelayWrite.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorFileTypes.h"
#include "VelmorPath.h"
#include "VelmorServerRequest.h"
#include "VelmorTime.h"

namespace {

// The version a write replaces.
struct ReplacedVersion {
    std::unique_ptr<DirectoryEntry> entry;
    CStr contentObject;
    CStr pointerObject;
};

// Removes the content object of a version that will not be named. A failure only leaves it
// unnamed, which is invisible; the consistency check removes what nothing refers to. False then.
bool RemoveUnnamedContent(BaseStorageRequest* storage, const char* contentObject)
{
    try {
        storage->DeleteFile(contentObject);
        return true;
    } catch (CVException& cleanup) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, cleanup, "Failed to remove unnamed content object %s",
                               contentObject);
        return false;
    }
}

const char kUnnamedContentKey[] = "unnamed content ";

}  // namespace

// A time-out, a send or receive cut off or another transfer failure: the store may apply the
// request after any check. An answer of the store (an HTTP status) or a connection that was
// never made says for certain that nothing was done.
bool CorvaneAdv::MayStillBeApplied(const CVException& failure)
{
    for (const CVException* exception = &failure; exception != nullptr; exception = exception->nestedException) {
        switch (exception->code) {
        case xSocketTimeout:
        case xSendDisconnected:
        case xRecvDisconnected:
        case xHTTPRequestFailed:
            return true;
        default:
            break;
        }
    }
    return false;
}

namespace {

// False when the row stays; the next listing of the file's folder finishes (and deletes) it.
bool DeletePendingReplaceRow(CacheDB* database, int64_t replaceID)
{
    if (replaceID == 0) {
        return true;
    }
    try {
        database->DeletePendingReplace(replaceID);
        return true;
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to delete the record of a finished replace");
        return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writes

void CorvaneAdv::NetworkWriteFile(const char* path, int64_t size, const CStr* attributes, HTTPDataSourceCallback source,
                                  void* userData, ActiveOperation* operation, int64_t& bytesSent, CStr& newVersion,
                                  int runId, BackupJobConfig* job)
{
    WriteNewVersion(nullptr, path, size, attributes, source, userData, operation, bytesSent, newVersion, runId, job);
}

void CorvaneAdv::NetworkWriteFileReplacing(const char* expectedVersion, const char* path, int64_t size,
                                           const CStr* attributes, HTTPDataSourceCallback source, void* userData,
                                           ActiveOperation* operation, int64_t& bytesSent, CStr& newVersion, int runId,
                                           BackupJobConfig* job)
{
    CV_ASSERT(expectedVersion != nullptr);
    WriteNewVersion(expectedVersion, path, size, attributes, source, userData, operation, bytesSent, newVersion, runId,
                    job);
}

void CorvaneAdv::CheckExpectedVersion(const char* expectedVersion, const DirectoryEntry* current, const char* path,
                                      const char* contentObject)
{
    const char* held =
        current != nullptr && !current->isDirectory && current->GetMarker() != nullptr ? current->GetMarker() : "";
    if (current != nullptr && current->isDirectory) {
        held = "(a folder)";
    }
    if (strcmp(held, expectedVersion) == 0) {
        return;
    }
    if (contentObject != nullptr) {
        RemoveUnnamedContent(GetStorageRequest(), contentObject);
    }
    CV_THROW_FORMAT(xFileExists,
                    "%s was changed by another client since it was compared; this version was not written over it",
                    path);
}

// The write of both forms. With an expected version, every look-up of the version at the path
// is checked against it: the cached one before the upload (nothing is uploaded for a change
// already known), the cached one after it, and the storage's own listing of the parent right
// before the new pointer; a difference takes the new content back and fails.
void CorvaneAdv::WriteNewVersion(const char* expectedVersion, const char* path, int64_t size, const CStr* attributes,
                                 HTTPDataSourceCallback source, void* userData, ActiveOperation* operation,
                                 int64_t& bytesSent, CStr& newVersion, int runId, BackupJobConfig* job)
{
    BaseStorageRequest* storage = GetStorageRequest();
    VelmorServerRequest* relay = GetRelayRequest();
    BucketConfig* config = GetRunningConfiguration();
    CV_ASSERT(storage != nullptr);

    // 1. What the settings ask for.
    bool archive = ShouldArchive(path, runId, false, size, job);
    bool resume = relay != nullptr && ShouldResume(path, size);
    bool update = relay != nullptr && ShouldUpdate(path, size);
    const bool encrypt = GetKeyManager()->HasEncryptionKey();
    CStr machineKey;
    if (config != nullptr && config->parent != nullptr) {
        machineKey = config->parent->configGUID.value;
    }

    // 2. The version to replace, and the parent's marker: a write into a missing folder fails
    // here, before anything is uploaded.
    CStr directory;
    CStr name;
    if (!SplitPath(path, directory, name, '/') || name.IsEmpty()) {
        CV_THROW_FORMAT(xInvalidPath, "Write File - invalid path: %s", path);
    }
    CStr parentMarker;
    if (!GetMarkerForPath(directory, parentMarker)) {
        CV_THROW_FORMAT(xParentDirectoryNotFound, "Missing parent directory for: %s", path);
    }
    ReplacedVersion replaced;
    replaced.entry.reset(GetDirectoryEntry(path));
    if (replaced.entry != nullptr) {
        if (replaced.entry->isDirectory) {
            CV_THROW_FORMAT(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
        }
        replaced.contentObject = GetObjectNameForFile(replaced.entry->GetMarker(), 0);
        replaced.pointerObject = GetObjectNameFromEntry(replaced.entry.get());
    }
    if (expectedVersion != nullptr) {
        CheckExpectedVersion(expectedVersion, replaced.entry.get(), path, nullptr);
    }
    if (replaced.entry == nullptr || replaced.entry->size == 0) {
        archive = false;
        update = false;
    }

    // 3. Block-level update against the stored content.
    UpdateHashData hashData;
    _ServerCryptData serverCrypt;
    bool haveServerCrypt = false;
    if (update) {
        operation->SetProgress(0, size);
        operation->ChangeOpType(StartUpdate);
        try {
            if (relay->StartUpdate(machineKey, replaced.contentObject, hashData, &OnServerProgress, operation)) {
                serverCrypt = hashData.m_CryptData;
                haveServerCrypt = true;
                resume = false;
            } else {
                update = false;
            }
        } catch (CVException& e) {
            operation->ChangeOpType(Write);
            if (!CanFallBack(e, config)) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                                   "Block-level file update failed (falling back to normal upload)");
            update = false;
        }
        operation->ChangeOpType(Write);
    }

    // 4. Resumable upload.
    ServerResumeData resumeData;
    if (resume && !update) {
        try {
            relay->StartResume(machineKey, path, size, resumeData);
            if (resumeData.m_ResumeOffset >= 1) {
                serverCrypt = resumeData.m_CryptData;
                haveServerCrypt = true;
            }
        } catch (CVException& e) {
            if (!CanFallBack(e, config)) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Resume server unavailable (falling back to normal upload)");
            resume = false;
            resumeData.m_ResumeOffset = 0;
        }
    }

    // 5. The cipher of the new content.
    operation->SetProgress(0, size);
    CStr headers;
    CStr metadataPrefix = GetMetadataPrefix();
    WriteSetupEncryption(encrypt, &update, headers, operation, haveServerCrypt ? &serverCrypt : nullptr,
                         resume ? &resumeData : nullptr, GetKeyManager(), metadataPrefix);

    // 6. Names in plain only when the disk does not hide them.
    if (!GetKeyManager()->IsFileNameEncryptionEnabled()) {
        headers.AppendFormat("Content-Disposition: file; filename=%s\r\n", DispositionFileName(name).GetString());
        headers.AppendFormat("Content-Type: %s\r\n", GetMimeTypeForFile(name));
    }

    // 7. The new version's marker and content object. The marker orders after the replaced
    // version's, so that a listing which meets both pointers within one second keeps this one.
    char marker[kMarkerBufferSize];
    CreateMarkerAfter(MarkerToFollow(path, replaced.entry != nullptr ? replaced.entry->GetMarker() : nullptr), marker);
    newVersion = marker;
    CStr contentObject = GetObjectNameForFile(marker, 0);

    // 7a. The content is recorded before any of it is stored: a kill, or a failure that leaves
    // it without its pointer, leaves it to this client's pass, not to the consistency check
    // (which would give a later attempt's duplicate a name under "/lost and found").
    struct ContentRecord {
        CorvaneAdv* disk;
        CStr object;
        bool named;
        ~ContentRecord() { disk->EndContentBeingWritten(object, named); }
    };
    RecordContentBeingWritten(contentObject);
    ContentRecord contentRecord{this, contentObject, false};

    // 8. The upload.
    CStr etag;
    int64_t sent = 0;
    const bool deflate = !encrypt;
    if (update) {
        operation->ChangeOpType(WriteUpdate);
        bool uploaded = true;
        relay->UpdateFile(machineKey, contentObject, hashData, size, source, userData, &OnServerIdle, operation,
                          headers, etag, deflate, &sent, uploaded);
        if (!uploaded) {
            // The stored content is already this content: the old objects stay as they are, as
            // long as they still are the file. Another client may have replaced or deleted it
            // during the update; then this write has to stand at the path like any other, from
            // a copy of the content it matched (which fails once that content is gone too).
            bytesSent = sent;
            std::unique_ptr<DirectoryEntry> current(GetDirectoryEntry(path));
            const char* matched = replaced.entry->GetMarker();
            if (current != nullptr && !current->isDirectory && current->GetMarker() != nullptr && matched != nullptr &&
                strcmp(current->GetMarker(), matched) == 0) {
                // Nothing was stored under the new marker.
                contentRecord.named = true;
                newVersion = matched;
                if (attributes != nullptr) {
                    // The pointer keeps the content's digest, as every written pointer does.
                    CStr withDigest(*attributes);
                    withDigest.SetKV("md5", operation->GetDigest().FinalizeHashHex());
                    SetFileAttributes(path, withDigest, runId);
                }
                return;
            }
            VELMOR_DEBUG_PRINT(3, "%s changed during its block-level update; writing it again from the stored copy",
                               path);
            int64_t copiedSize = -1;
            FastObjectCopy(path, replaced.contentObject, contentObject,
                           GetKeyManager()->IsFileNameEncryptionEnabled() ? nullptr : name.GetString(), operation,
                           copiedSize);
        }
    } else if (resume) {
        relay->ResumeUpload(machineKey, path, contentObject, resumeData, size, source, userData, &OnServerIdle,
                            operation, headers, etag, deflate, &sent);
    } else {
        storage->WriteFile(contentObject, size, source, userData, false, headers, &etag);
        sent = size;
    }
    bytesSent = sent;

    // 9. Another client may have replaced or deleted the file during the upload.
    try {
        std::unique_ptr<DirectoryEntry> current(GetDirectoryEntry(path));
        if (current == nullptr || current->isDirectory) {
            // Nothing of ours to replace (a folder of that name is never removed here).
            replaced.entry.reset();
        } else if (replaced.entry == nullptr ||
                   strcmp(current->GetMarker() != nullptr ? current->GetMarker() : "",
                          replaced.entry->GetMarker() != nullptr ? replaced.entry->GetMarker() : "") != 0) {
            replaced.contentObject = GetObjectNameForFile(current->GetMarker(), 0);
            replaced.pointerObject = GetObjectNameFromEntry(current.get());
            replaced.entry = std::move(current);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Failed to recheck directory entry in write file: %s", path);
    }
    if (expectedVersion != nullptr) {
        CheckExpectedVersion(expectedVersion, replaced.entry.get(), path, contentObject);
        CheckStoredVersion(expectedVersion, path, directory, name, contentObject);
    }

    // 10. The replace is recorded before the new pointer makes two versions of the file, so that
    // a kill or a failed removal of the old one leaves a row for the next listing to finish,
    // not the old version shown beside the file under a name of its own. While this write runs,
    // listings leave its row alone.
    int64_t replaceID = 0;
    if (replaced.entry != nullptr && replaced.entry->GetMarker() != nullptr) {
        try {
            replaceID = GetCacheDB()->AddPendingReplace(path, replaced.entry->GetMarker(), marker);
        } catch (CVException& e) {
            RemoveUnnamedContent(storage, contentObject);
            CV_RETHROW(e);
        }
        std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
        m_ReplacesInFlight.insert(replaceID);
    }
    struct InFlight {
        CorvaneAdv* disk;
        int64_t id;
        bool rowDeleted;
        ~InFlight()
        {
            if (id != 0) {
                std::lock_guard<std::mutex> lock(disk->m_PendingReplacesLock);
                disk->m_ReplacesInFlight.erase(id);
                if (!rowDeleted) {
                    disk->m_PendingReplacesLeft.store(true);
                }
            }
        }
    } inFlight{this, replaceID, false};
    bool replaceFinished = false;

    // 11. The new pointer makes the new version visible.
    DirectoryEntry entry(path, false, size, Now(), 0);
    entry.SetMarker(marker);
    if (attributes != nullptr) {
        entry.attributes = *attributes;
    } else if (replaced.entry != nullptr) {
        entry.attributes = replaced.entry->attributes;
    }
    entry.SetHexMD5(operation->GetDigest().FinalizeHashHex());
    const CStr pointerObject = GetObjectName(name, marker, parentMarker, false, size, 0, entry.attributes);
    // The record's time counts from the pointer's write, which may land that long after it.
    RecordContentBeingWritten(contentObject);
    try {
        WritePointerNamingContent(pointerObject, contentObject);
        contentRecord.named = true;
    } catch (CVException& e) {
        if (MayStillBeApplied(e)) {
            // The new pointer may still land beside the old one, or beside a later write of the
            // file. The next look at the folder then lists the storage instead of this client's
            // listing, so that the recorded replace is finished before a second attempt, which
            // replaces what it finds there; the record waits a while for the pointer to land.
            RememberLateVersion(path, marker, replaceID);
            ForgetCachedListing(directory);
        }
        CV_RETHROW(e);
    }
    SupersedeLateVersions(path, marker);

    // 12. The replaced version goes (or stays in the archive); the write already stands. The
    // archived pointer is written before the old pointer goes: when archiving fails, the old
    // version keeps its pointer and the recorded replace, which the next listing finishes.
    if (replaced.entry != nullptr) {
        try {
            ArchiveAndRemoveFileVersion(replaced.entry.get(), replaced.pointerObject, archive, runId, job);
            replaceFinished = true;
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Failed to remove old pointer file: %s", path);
            // Both pointers stay until the next listing finishes the recorded replace. A
            // listing of another client keeps the one of the later second, and within one
            // second the one with the later marker; this write's marker was drawn after the
            // version it meant to replace, but another client may have put a version with a
            // later marker in its place during the upload. Then this version may be the one a
            // listing puts aside: it is taken back, and the write fails.
            // A removal cut off after it may have gone out may still take the other pointer
            // away: this version may then be the only one left, and stays (the write fails all
            // the same; a listing puts it aside while the other one is there).
            if (replaced.entry->GetMarker() != nullptr &&
                CorvaneAdvNames::CompareMarkers(marker, replaced.entry->GetMarker()) <= 0) {
                if (!MayStillBeApplied(e)) {
                    WithdrawNewVersion(pointerObject, path);
                }
                inFlight.rowDeleted = DeletePendingReplaceRow(GetCacheDB(), replaceID);
                CV_RETHROW(e);
            }
        }
    }
    // 12a. Versions of the path that this client's listing did not know (another client's save
    // made from a listing as old as this one) go as the replaced one did. The replace's row
    // stays until then: a kill before this look leaves it to the next listing of the folder.
    if (replaced.entry != nullptr && !RemoveVersionsOlderThanSave(path, pointerObject, false, runId, job)) {
        replaceFinished = false;
    }
    if (replaceFinished) {
        inFlight.rowDeleted = DeletePendingReplaceRow(GetCacheDB(), replaceID);
    }

    // 13. Another client may have deleted the folder while this write ran, after its last look
    // at it: the file then goes where it can be reached. Else the parent's cached listing shows
    // the new version.
    if (parentMarker.Compare(kRootMarker) != 0 && MoveOutOfDeletedFolder(pointerObject, path, entry)) {
        return;
    }
    TakeAwayEarlierLostAndFoundCopy(path, entry);
    try {
        GetDirectoryCache()->AddUpdateCachedDirectoryEntry(directory, &entry);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionWarning, e, "Error");
    }
}

// A folder deleted by another client removed the children it had listed and checked that no
// other was there, then removed its pointer and looked once more: a write whose pointer landed
// after that last look is this client's to save. The folder's pointer is looked at once after
// the file's stands; only when it is gone is the folder looked for elsewhere (renamed or moved
// on another computer: the file is reachable there).
bool CorvaneAdv::IsFolderKeptStanding(const char* folderMarker)
{
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadDeletesInFlight();
    const int64_t now = Now();
    for (const auto& kept : m_PointersToKeep) {
        if (kept.second.isDirectory && kept.second.until >= now && kept.second.marker == folderMarker) {
            return true;
        }
    }
    return false;
}

namespace {

const char kLostAndFoundCopyKey[] = "lost and found copy ";

// A key of the cache database's key-value table: the record's kind, then what it is about.
CStr RecordKey(const char* kind, const char* about)
{
    CStr key(kind);
    key += about;
    return key;
}

CStr LostAndFoundCopyKey(const char* path)
{
    return RecordKey(kLostAndFoundCopyKey, path);
}

}  // namespace

void CorvaneAdv::RecordLostAndFoundCopy(const char* path, const char* md5, const CStr& storedPointer)
{
    if (md5 == nullptr || md5[0] == '\0') {
        return;
    }
    CStr value;
    value.Format("%s %s", md5, storedPointer.GetString());
    try {
        GetCacheDB()->AddUpdateKeyValue(LostAndFoundCopyKey(path), value);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to record where %s was put under \"%s\"", path,
                               kLostAndFoundPath);
    }
}

namespace {

// The md5 and the pointer of a RecordLostAndFoundCopy record; false for a value that is not one.
bool ParseLostAndFoundCopy(const CStr& value, std::string& md5, std::string& pointer)
{
    const std::string text(value.GetString());
    const size_t space = text.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 >= text.size()) {
        return false;
    }
    md5 = text.substr(0, space);
    pointer = text.substr(space + 1);
    return true;
}

}  // namespace

CStr CorvaneAdv::EarlierLostAndFoundCopy(const char* path, const char* md5, const char* marker)
{
    CStr value;
    std::string recordedMD5;
    std::string pointer;
    if (md5 == nullptr || md5[0] == '\0' || !GetCacheDB()->GetKeyValue(LostAndFoundCopyKey(path), value) ||
        !ParseLostAndFoundCopy(value, recordedMD5, pointer) || recordedMD5 != md5) {
        return CStr();
    }
    if (marker != nullptr && CorvaneAdvNames::ParseObjectName(pointer.c_str()).marker.Compare(marker) == 0) {
        return CStr();
    }
    return GetStorageRequest()->CheckObjectExists(pointer.c_str()) ? CStr(pointer.c_str()) : CStr();
}

void CorvaneAdv::TakeAwayEarlierLostAndFoundCopy(const char* path, const DirectoryEntry& written)
{
    const CStr key = LostAndFoundCopyKey(path);
    CStr value;
    std::string md5;
    std::string pointer;
    try {
        if (!GetCacheDB()->GetKeyValue(key, value)) {
            return;
        }
        if (ParseLostAndFoundCopy(value, md5, pointer) && written.GetHexMD5() != nullptr &&
            md5 == written.GetHexMD5() &&
            CorvaneAdvNames::ParseObjectName(pointer.c_str()).marker.Compare(written.GetMarker()) != 0) {
            // A pointer gone already (the user moved or deleted the copy) leaves its content.
            if (RemoveFileVersion(pointer.c_str(), false)) {
                ForgetCachedListing(kLostAndFoundPath);
                VELMOR_DEBUG_PRINT(3, "%s stands where it was written; its earlier copy under \"%s\" is gone", path,
                                   kLostAndFoundPath);
            }
        }
        GetCacheDB()->DeleteKeyValue(key);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to take away the earlier copy of %s under \"%s\"", path,
                               kLostAndFoundPath);
    }
}

namespace {

const int kLostAndFoundAttempts = 3;
const int kOlderVersionsLookAttempts = 3;
const unsigned kOlderVersionsLookRetryWaitMs = 2000;
const unsigned kLostAndFoundRetryWaitMs = 2000;

}  // namespace

namespace {

// Findings kept for the queue to take: a client whose queue never takes them keeps no more.
const size_t kMostFolderFindings = 100;

}  // namespace

void CorvaneAdv::NoteFolderFinding(const CStr& marker, bool gone, const CStr& path)
{
    std::lock_guard<std::mutex> lock(m_FolderFindingsLock);
    if (m_FolderFindings.size() >= kMostFolderFindings) {
        m_FolderFindings.erase(m_FolderFindings.begin());
    }
    FolderFinding finding;
    finding.marker = marker;
    finding.gone = gone;
    finding.path = path;
    m_FolderFindings.push_back(finding);
}

std::vector<CorvaneAdv::FolderFinding> CorvaneAdv::TakeFolderFindings()
{
    std::lock_guard<std::mutex> lock(m_FolderFindingsLock);
    std::vector<FolderFinding> taken;
    taken.swap(m_FolderFindings);
    return taken;
}

bool CorvaneAdv::MoveOutOfDeletedFolder(const CStr& pointerObject, const char* path, const DirectoryEntry& written)
{
    CStr directory;
    CStr name;
    SplitPath(path, directory, name, '/');
    for (int attempt = 0;; ++attempt) {
        try {
            // The folder the file was written into, by the marker its pointer names: the path
            // may lead nowhere now (the folder's listing, looked at again during the write, no
            // longer holds it), and that is the case to catch, not a reason to look no further.
            const CStr folderMarker = CorvaneAdvNames::ParseObjectName(pointerObject).parentMarker;
            // This client's own delete of the folder, which may still land: the folder stands
            // again once it has, with this file in it.
            if (IsFolderKeptStanding(folderMarker)) {
                return false;
            }
            std::unique_ptr<DirectoryEntry> folder(GetDirectoryEntry(directory));
            if (folder != nullptr && folder->GetMarker() != nullptr &&
                folderMarker.Compare(folder->GetMarker()) == 0 &&
                GetStorageRequest()->CheckObjectExists(GetObjectNameFromEntry(folder.get()))) {
                return false;
            }
            const CStr grandParent = GetBucketParentDirectory(directory, false);
            CStr grandParentMarker;
            GetMarkerForPath(grandParent, grandParentMarker);
            // A folder whose pointer the store still holds somewhere is being moved about by
            // another client, and its files go with it. The look lists the pointers in parts,
            // one after the other, and a move on another computer may pass it unseen: gone
            // takes a second look that finds no pointer either, as the write-back queue's does,
            // since the queue takes this answer for all its later changes in the folder.
            bool named = false;
            for (int look = 0; look < 2 && !named; ++look) {
                CStr standsAt;
                if (FindFolderByMarker(folderMarker,
                                       grandParentMarker.IsEmpty() ? nullptr : grandParentMarker.GetString(),
                                       grandParent, standsAt, &named)) {
                    NoteFolderFinding(folderMarker, false, standsAt);
                    return false;
                }
            }
            if (named) {
                return false;
            }
            NoteFolderFinding(folderMarker, true, CStr());
            break;
        } catch (CVException& e) {
            // Not known to be gone: after a few looks, the file stays where it was written, as
            // any write does (a gone folder's files are then the consistency check's).
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot tell whether the folder of %s still stands", path);
            if (attempt + 1 >= kLostAndFoundAttempts) {
                return false;
            }
            ThreadSleepMs(kLostAndFoundRetryWaitMs);
        }
    }
    // Its listing is dropped without the write-back of its pointer: that would only look for
    // the folder once more, and find it nowhere.
    try {
        GetDirectoryCache()->DeleteCachedDirectory(directory);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to drop the cached listing of %s",
                               directory.GetString());
    }
    // This write run again after an earlier attempt of it was put under "/lost and found" (the
    // process cut after that step): the copy there is the file, and the user was told of it.
    try {
        const CStr earlier = EarlierLostAndFoundCopy(path, written.GetHexMD5(), written.GetMarker());
        if (earlier.NotEmpty()) {
            RemoveFileVersion(pointerObject, false);
            VELMOR_DEBUG_PRINT(3, "%s was put under \"%s\" by an earlier attempt of its write (%s)", path,
                               kLostAndFoundPath, earlier.GetString());
            return true;
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                               "Cannot tell whether an earlier attempt of %s was put under \"%s\"", path,
                               kLostAndFoundPath);
    }
    CStr stored;
    std::unique_ptr<CVException> failure;
    // Each step is tried a few times: the file is reachable from no name until it is done.
    for (int attempt = 0; attempt < kLostAndFoundAttempts; ++attempt) {
        if (attempt > 0) {
            ThreadSleepMs(kLostAndFoundRetryWaitMs);
        }
        try {
            if (stored.IsEmpty()) {
                stored = FreeNameInLostAndFound(name);
            }
            CStr lostAndFoundMarker;
            if (!GetMarkerForPath(kLostAndFoundPath, lostAndFoundMarker)) {
                CV_THROW_FORMAT(xParentDirectoryNotFound, "Path: %s", kLostAndFoundPath);
            }
            const CStr storedPointer = GetObjectName(ExtractFileName(stored, '/'), written.GetMarker(),
                                                     lostAndFoundMarker, false, written.size, 0, written.attributes);
            // The name in the deleted folder is left before the new one is written: should this
            // step be cut off between the two (the process stopped), the passes, here or after
            // a restart, take the old name away once the new one stands, rather than leave the
            // file at two names when another client puts the folder back for it.
            NoteWriteInFlight(pointerObject, 0);
            NoteNameRemoved(pointerObject);
            RecordLostAndFoundCopy(path, written.GetHexMD5(), storedPointer);
            // An earlier attempt whose last step lost its answer has moved it already.
            if (!ReplacePointerObject(pointerObject, storedPointer) &&
                (attempt == 0 || !GetStorageRequest()->CheckObjectExists(storedPointer))) {
                VELMOR_DEBUG_PRINT(3, "%s is gone from the deleted folder already", path);
                return true;
            }
            // The name in the deleted folder is one this client left for the new one: the passes
            // must not take its absence for another client's removal of the entry.
            NoteNamesLeft(written.GetMarker(), storedPointer);
            std::unique_ptr<DirectoryEntry> listed(written.Clone());
            listed->SetFilename(stored);
            GetDirectoryCache()->AddUpdateCachedDirectoryEntry(kLostAndFoundPath, listed.get());
            failure.reset();
            break;
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to put %s under \"%s\"", path, kLostAndFoundPath);
            failure.reset(new CVException(e));
        }
    }
    if (failure != nullptr) {
        VELMOR_DEBUG_EXCEPTION(1, ExceptionError, *failure,
                               "The folder of %s was deleted on another computer while the file was stored, and "
                               "the file could not be put under \"%s\"; the next consistency check puts it there",
                               path, kLostAndFoundPath);
        return true;
    }
    CVException notice(xParentDirectoryNotFound, __FILE__, __LINE__, "", "xParentDirectoryNotFound",
                       static_cast<const CVException*>(nullptr), path);
    VELMOR_DEBUG_EXCEPTION(1, ExceptionError, notice,
                           "The folder of %s was deleted on another computer while the file was stored; the file is "
                           "stored as \"%s\"",
                           path, stored.GetString());
    return true;
}

void CorvaneAdv::CheckStoredVersion(const char* expectedVersion, const char* path, const CStr& directory,
                                    const CStr& name, const char* contentObject)
{
    // The directory's own storage listing: another client's version is there once its pointer
    // is, whether or not it has told anyone.
    DirectoryList* listing = nullptr;
    try {
        CStr etag;
        bool dirty = false;
        listing = GetNetworkDirectoryListing(directory, etag, dirty);
    } catch (CVException& e) {
        // Unknown is not the expected version: nothing is written over it.
        RemoveUnnamedContent(GetStorageRequest(), contentObject);
        CV_RETHROW(e);
    }
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> holder(listing, &DeleteDirectoryList);
    const DirectoryEntry* stored = listing != nullptr ? listing->FindEntryInList(path) : nullptr;
    const char* held =
        stored != nullptr && !stored->isDirectory && stored->GetMarker() != nullptr ? stored->GetMarker() : "";
    if (stored == nullptr ? expectedVersion[0] == '\0' : strcmp(held, expectedVersion) == 0 && !stored->isDirectory) {
        return;
    }
    // This client's cached listing learns of the other version, so that the next look makes a
    // decision about it instead of trying this write again.
    try {
        if (stored != nullptr) {
            std::unique_ptr<DirectoryEntry> copy(stored->Clone());
            GetDirectoryCache()->AddUpdateCachedDirectoryEntry(directory, copy.get());
        } else {
            GetDirectoryCache()->DeleteCachedDirectoryEntry(directory, name);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to update the cached listing of %s",
                               directory.GetString());
    }
    CheckExpectedVersion(expectedVersion, stored, path, contentObject);
}

// ---------------------------------------------------------------------------------------------
// Deletions

void CorvaneAdv::NetworkDeleteFile(DirectoryEntry* entry, int runId, BackupJobConfig* job)
{
    try {
        CStr pointerName = GetObjectNameFromEntry(entry);
        ArchiveAndRemoveFileVersion(entry, pointerName, ShouldArchive(entry->GetPath(), runId, true, entry->size, job),
                                    runId, job);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

namespace {

bool CollectObjectName(FoundObjectType type, const char* name, int64_t, int64_t modifiedTime, const char*,
                       void* context);

}  // namespace

void CorvaneAdv::NetworkDeleteEmptyDirectory(DirectoryEntry* entry, int)
{
    const CStr pointer = GetObjectNameFromEntry(entry);
    // The folder's names in its parent, with their times, as they were before its own goes:
    // which of them are hidden behind it is judged by its time.
    // A pointer that was gone already (or a listing that failed) leaves the other names: they
    // are where another client renamed or moved the folder.
    std::vector<std::pair<std::string, int64_t>> names;
    int64_t time = -1;
    try {
        time = ListNamesOfMarker(pointer, names);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot list the names of folder %s", pointer.GetString());
    }
    // Read while it stands: which names hide behind it is judged by it.
    PointerTag tag;
    if (time >= 0 && names.size() > 1) {
        ReadPointerTag(pointer, tag);
    }
    try {
        GetStorageRequest()->DeleteFile(pointer);
    } catch (CVException& e) {
        // Reported failed, but the delete may land later: a file written into the folder
        // meanwhile would be reached by no name then, so the passes keep the name standing
        // once this client writes into the folder (KeepFolderOfWriteStanding).
        if (MayStillBeApplied(e)) {
            NoteDeleteInFlight(pointer);
        }
        CV_RETHROW(e);
    }
    // Listed nowhere else: the entry is gone, and so is each of its names that may still land.
    if (time < 0 || !RemoveHiddenNamesOfFolder(pointer, time, tag, names)) {
        NoteEntryRemoved(pointer);
    } else {
        NoteNameRemoved(pointer);
    }
}

// An entry of the folder that this client did not list and did not leave there itself was
// written by another client since its listing: it stays, and so does the folder, as on a local
// disk, where a folder that received files cannot be removed. Before the folder's pointer
// goes, nothing was removed from it but what the listing held; after it went, another client's
// write that landed in between would name a folder no client can reach, so the pointer is
// written again (same name and marker) and the entry stays where it was written.
void CorvaneAdv::KeepFolderWithOthersEntries(DirectoryEntry* entry, const std::set<std::string>& seen,
                                             bool pointerGone)
{
    if (entry->GetMarker() == nullptr) {
        return;
    }
    std::vector<std::pair<std::string, int64_t>> stored;
    CStr prefix;
    prefix.Format("%s/", entry->GetMarker());
    GetStorageRequest()->GetObjectListCB(prefix, &CollectObjectName, &stored, nullptr, 0, nullptr);
    std::string added;
    for (const auto& name : stored) {
        ParsedObjectName parsed;
        try {
            parsed = CorvaneAdvNames::ParseObjectName(name.first.c_str());
        } catch (CVException&) {
            continue;
        }
        if (parsed.isContentObject || parsed.parentMarker.Compare(entry->GetMarker()) != 0 ||
            seen.count(parsed.marker.GetString()) != 0 || IsNameLeftByThisClient(name.first.c_str())) {
            continue;
        }
        added = name.first;
        break;
    }
    if (added.empty()) {
        GuardFolderDelete(GetObjectNameFromEntry(entry), entry->GetMarker(), !pointerGone);
        return;
    }
    const CStr path(entry->GetPath());
    VELMOR_DEBUG_PRINT(3, "Folder %s holds %s, written elsewhere since it was listed: it stays", path.GetString(),
                       added.c_str());
    // The next look lists the folder as stored, with what the other client wrote. Should the
    // pointer's new write fail, the folder is still not deleted (its pointer stays guarded, and
    // the passes write it again), and the listing the user was shown stays: a run of this
    // deletion cut off here runs again from it and keeps what it did not show.
    bool standsAgain = true;
    if (pointerGone) {
        try {
            WritePointer(GetObjectNameFromEntry(entry));
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to write the pointer of %s again",
                                   path.GetString());
            standsAgain = false;
        }
    }
    if (standsAgain) {
        ForgetCachedListing(path);
    }
    CV_THROW_FORMAT(xFolderNotEmpty,
                    "The folder %s was not deleted: it holds files that were added on another computer after this "
                    "computer listed it",
                    path.GetString());
}

// The look after the pointer's delete is what finds another client's file that landed between
// the two looks; should it be cut off (refused, or the process stopped), the pointer is kept
// standing as one whose delete may land late: the passes write it again while the folder holds
// anything and nothing else names it. The record outlives the process.
void CorvaneAdv::GuardFolderDelete(const CStr& pointer, const char* marker, bool guard)
{
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadDeletesInFlight();
    if (guard) {
        m_PointersToKeep[pointer.GetString()] = {marker, true, Now() + kLateLandingSeconds};
    } else if (m_PointersToKeep.erase(pointer.GetString()) == 0) {
        return;
    }
    StoreDeletesInFlight();
}

namespace {

// The directory pointers of the bucket as one look found them, for the tree whose deletion
// made that look: its subdirectories are judged by it too, rather than by a look each.
struct DirectoryPointersLook {
    const void* disk = nullptr;
    std::string tree;
    int64_t at = 0;
    std::map<std::string, std::vector<std::string>> pointers;
};
thread_local DirectoryPointersLook t_DirectoryPointers;

// How long a deletion of a tree goes on using one look.
const int64_t kDirectoryLookSeconds = 300;

}  // namespace

bool CorvaneAdv::ChildrenGoWithDirectory(DirectoryEntry* entry)
{
    const CStr pointer = GetObjectNameFromEntry(entry);
    const ParsedObjectName own = CorvaneAdvNames::ParseObjectName(pointer);
    const CStr path(entry->GetPath());
    // Most folders were never moved: one listing of the folder's own folder tells so, and the
    // look over every folder pointer, which grows with the disk, is left to the others.
    if (FolderStandsAtOneName(pointer)) {
        return true;
    }
    DirectoryPointersLook& look = t_DirectoryPointers;
    const int64_t now = Now();
    // A subdirectory lies strictly inside the tree; the tree's own path is a new deletion.
    if (look.disk != this || look.tree.empty() || look.tree == path.GetString() ||
        !PathContains(look.tree.c_str(), path, '/') || now - look.at > kDirectoryLookSeconds) {
        look.disk = nullptr;
        look.pointers = FindDirectoryPointers();
        look.disk = this;
        look.tree = path.GetString();
        look.at = now;
    }
    const auto found = look.pointers.find(own.marker.GetString());
    if (found == look.pointers.end()) {
        return true;
    }
    bool ownStands = false;
    bool sameFolder = false;
    for (const std::string& other : found->second) {
        if (other == pointer.GetString()) {
            ownStands = true;
        } else if (IsNameLeftByThisClient(other.c_str())) {
            // A name this client moved the folder away from, whose write or delete may still be
            // on its way: it holds nothing of the folder's any more.
            continue;
        } else if (CorvaneAdvNames::ParseObjectName(other.c_str()).parentMarker.Compare(own.parentMarker) != 0) {
            VELMOR_DEBUG_PRINT(3, "Folder %s is also named by %s: its children stay there", path.GetString(),
                               other.c_str());
            return false;
        } else {
            sameFolder = true;
        }
    }
    if (!sameFolder) {
        return true;
    }
    // Another name in the same folder: an older one hidden behind this name is this entry's
    // and goes with it (a listing shows one name of a marker per folder); a name shown in place
    // of this one is where the folder is now (renamed by another client, between the rename's
    // two steps or after it), and the children are that name's. So is every name of the folder
    // when the name deleted is gone already.
    if (!ownStands) {
        VELMOR_DEBUG_PRINT(3, "Folder %s was renamed in its folder: its children stay there", path.GetString());
        return false;
    }
    std::vector<std::pair<std::string, int64_t>> names;
    const int64_t ownTime = ListNamesOfMarker(pointer, names);
    if (ownTime < 0) {
        return false;
    }
    PointerTag ownTag;
    bool ownTagRead = false;
    for (const auto& name : names) {
        const ParsedObjectName other = CorvaneAdvNames::ParseObjectName(name.first.c_str());
        if (name.first == pointer.GetString() || !other.isDirectory || other.isContentObject) {
            continue;
        }
        if (!ownTagRead) {
            // One that cannot be read leaves its writer unknown (0): judged by time and name.
            ReadPointerTag(pointer, ownTag);
            ownTagRead = true;
        }
        if (!IsHiddenBehind(pointer, ownTime, ownTag, name.first.c_str(), name.second)) {
            VELMOR_DEBUG_PRINT(3, "Folder %s is shown as %s: its children stay there", path.GetString(),
                               name.first.c_str());
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Pointer writes of moves that may still land

namespace {

const char* const kWritesInFlightKey = "pointer writes that may still land";
const char* const kWriteStampsKey = "pointer write stamps";

}  // namespace

CorvaneAdv::NameState CorvaneAdv::StoredNameState(int digit)
{
    switch (digit) {
        case 0:
            return NameState::Standing;
        case 2:
            return NameState::RemovedWithEntry;
        case 3:
            return NameState::FolderNameLeft;
        default:
            // Any other digit was written as a name left for another one.
            return NameState::LeftForAnotherName;
    }
}

void CorvaneAdv::LoadWritesInFlight()
{
    if (m_WritesInFlightLoaded) {
        return;
    }
    CStr value;
    try {
        if (GetCacheDB()->GetKeyValue(kWritesInFlightKey, value)) {
            const char* next = value.GetString();
            while (*next != '\0') {
                long long until = 0;
                int state = 0;
                int used = 0;
                std::string name;
                if (sscanf(next, "%lld %d %n", &until, &state, &used) != 2 || used == 0 ||
                    !ReadCountedText(next += used, name)) {
                    VELMOR_DEBUG_PRINT(3, "Unreadable record of pointer writes that may still land: %s", next);
                    break;
                }
                WriteInFlight& write = m_WritesInFlight[name];
                write.until = std::max(write.until, static_cast<int64_t>(until));
                write.state = StoredNameState(state);
            }
        }
        // Written after the row above: a stamp of a name that row no longer holds has no use.
        if (GetCacheDB()->GetKeyValue(kWriteStampsKey, value)) {
            const char* next = value.GetString();
            while (*next != '\0') {
                unsigned long long stamp = 0;
                int used = 0;
                std::string name;
                if (sscanf(next, "%llu %n", &stamp, &used) != 1 || used == 0 || !ReadCountedText(next += used, name)) {
                    VELMOR_DEBUG_PRINT(3, "Unreadable record of pointer write stamps: %s", next);
                    break;
                }
                const auto found = m_WritesInFlight.find(name);
                if (found != m_WritesInFlight.end()) {
                    found->second.seenStamp = stamp;
                }
            }
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot read the pointer writes that may still land");
        return;
    }
    m_WritesInFlightLoaded = true;
}

void CorvaneAdv::StoreWritesInFlight()
{
    std::string value;
    std::string stamps;
    for (const auto& write : m_WritesInFlight) {
        value += std::to_string(write.second.until) + " " + std::to_string(static_cast<int>(write.second.state)) + " ";
        AppendCountedText(value, write.first);
        if (write.second.seenStamp != 0) {
            stamps += std::to_string(write.second.seenStamp) + " ";
            AppendCountedText(stamps, write.first);
        }
    }
    try {
        GetCacheDB()->AddUpdateKeyValue(kWritesInFlightKey, value.c_str());
        GetCacheDB()->AddUpdateKeyValue(kWriteStampsKey, stamps.c_str());
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to store the pointer writes that may still land");
    }
}

void CorvaneAdv::NoteWriteInFlight(const char* pointerName, uint64_t sentStamp)
{
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadWritesInFlight();
    WriteInFlight& write = m_WritesInFlight[pointerName];
    write.until = Now() + kLateLandingSeconds;
    write.state = NameState::Standing;
    if (sentStamp != 0) {
        write.seenStamp = sentStamp;
    }
    StoreWritesInFlight();
}

void CorvaneAdv::NoteFolderNameLeft(const char* pointerName)
{
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadWritesInFlight();
    // A write of the name that may still land is noted already, and the move leaves it as
    // any change does (NoteNamesLeft): out of this client's listings.
    if (m_WritesInFlight.count(pointerName) != 0) {
        return;
    }
    WriteInFlight& left = m_WritesInFlight[pointerName];
    left.until = Now() + kLateLandingSeconds;
    left.state = NameState::FolderNameLeft;
    // Another client's write comes after the move, if at all.
    left.nextLook = Now() + kPendingRetrySeconds;
    StoreWritesInFlight();
}

void CorvaneAdv::NoteStandingNameLeft(const char* pointerName, NameState state)
{
    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
    LoadWritesInFlight();
    const auto found = m_WritesInFlight.find(pointerName);
    if (found == m_WritesInFlight.end() || found->second.state != NameState::Standing) {
        return;
    }
    found->second.state = state;
    found->second.nextLook = 0;
    StoreWritesInFlight();
}

void CorvaneAdv::NoteNameRemoved(const char* pointerName)
{
    NoteStandingNameLeft(pointerName, NameState::LeftForAnotherName);
}

void CorvaneAdv::NoteVersionRemovedElsewhere(const char* pointerName)
{
    NoteStandingNameLeft(pointerName, NameState::RemovedWithEntry);
}

void CorvaneAdv::NoteEntryRemoved(const char* pointerName)
{
    // The entry goes with this name: each of its names that may still land is left too (an
    // attribute change's pointer as much as a move's).
    try {
        NoteNamesLeft(CorvaneAdvNames::ParseObjectName(pointerName).marker, nullptr);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Not a pointer name: %s", pointerName);
    }
}

bool CorvaneAdv::NamesRemovedContent(const char* pointerName)
{
    const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(pointerName);
    // An empty file may have no content object to look for.
    if (parsed.isDirectory || parsed.isContentObject || parsed.size <= 0) {
        return false;
    }
    return !GetStorageRequest()->CheckObjectExists(GetObjectNameForFile(parsed.marker, 0));
}

void CorvaneAdv::RemoveLateNameOfRemovedVersion(const char* pointerName)
{
    {
        std::lock_guard<std::mutex> lock(m_MovedPointersLock);
        const auto found = m_WritesInFlight.find(pointerName);
        if (found != m_WritesInFlight.end()) {
            found->second.state = NameState::LeftForAnotherName;
            StoreWritesInFlight();
        }
    }
    VELMOR_DEBUG_PRINT(3, "Pointer %s landed late after another client removed its version; removing it",
                       pointerName);
    GetStorageRequest()->DeleteFile(pointerName);
}

bool CorvaneAdv::IsReplacedSince(const char* pointerName, int64_t since)
{
    const ParsedObjectName own = CorvaneAdvNames::ParseObjectName(pointerName);
    if (own.isDirectory || own.isContentObject) {
        return false;
    }
    const CStr ownName = PlainNameOf(own);
    std::vector<std::pair<std::string, int64_t>> listed;
    CStr prefix(own.parentMarker);
    prefix += "/";
    GetStorageRequest()->GetObjectListCB(prefix, &CollectObjectName, &listed, nullptr, 0, nullptr);
    for (const auto& name : listed) {
        try {
            const ParsedObjectName other = CorvaneAdvNames::ParseObjectName(name.first.c_str());
            if (name.second >= since && !other.isDirectory && !other.isContentObject &&
                other.marker.Compare(own.marker) != 0 && PlainNameOf(other).Compare(ownName) == 0) {
                return true;
            }
        } catch (CVException& e) {
            // A name that cannot be read tells nothing of this one.
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Cannot read pointer %s", name.first.c_str());
        }
    }
    return false;
}

namespace {

const char kAttributeChangeKey[] = "attribute change ";

}  // namespace

void CorvaneAdv::RecordAttributeChange(const char* newPointer, int64_t since)
{
    CStr value;
    value.Format("%lld", static_cast<long long>(since));
    GetCacheDB()->AddUpdateKeyValue(RecordKey(kAttributeChangeKey, newPointer), value);
}

void CorvaneAdv::DropAttributeChange(const char* newPointer)
{
    try {
        GetCacheDB()->DeleteKeyValue(RecordKey(kAttributeChangeKey, newPointer));
    } catch (CVException& e) {
        // The pass makes the look again and drops it then.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to drop the record of an attribute change");
    }
}

bool CorvaneAdv::AttributeChangeSince(const char* newPointer, int64_t& since)
{
    CStr value;
    long long time = 0;
    if (!GetCacheDB()->GetKeyValue(RecordKey(kAttributeChangeKey, newPointer), value) ||
        sscanf(value.GetString(), "%lld", &time) != 1) {
        return false;
    }
    since = time;
    return true;
}

bool CorvaneAdv::TakeBackIfReplacedSince(const char* newPointer, int64_t since)
{
    if (!IsReplacedSince(newPointer, since)) {
        return false;
    }
    NoteVersionRemovedElsewhere(newPointer);
    // Its content is left to the look over every pointer: another client's move may name it.
    if (RemoveFileVersion(newPointer, true)) {
        RecordUnnamedContent(newPointer, Now(), true);
    }
    return true;
}

void CorvaneAdv::FinishCutAttributeChanges()
{
    std::vector<std::pair<CStr, CStr>> records;
    try {
        records = GetCacheDB()->GetKeyValuesWithPrefix(kAttributeChangeKey);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot read the records of attribute changes");
        return;
    }
    const size_t prefixLength = strlen(kAttributeChangeKey);
    for (const auto& record : records) {
        const CStr pointer(record.first.GetString() + std::min<size_t>(prefixLength, record.first.GetLength()));
        long long since = 0;
        try {
            if (sscanf(record.second.GetString(), "%lld", &since) == 1) {
                // Not there (yet): its write may still land within the window; after it, nothing
                // is left to look at.
                if (GetStorageRequest()->CheckObjectExists(pointer)) {
                    if (TakeBackIfReplacedSince(pointer, since)) {
                        VELMOR_DEBUG_PRINT(3, "Pointer %s of a cut attribute change stood beside a later save; "
                                              "removed", pointer.GetString());
                    }
                } else if (Now() < since + kLateLandingSeconds + 1) {
                    continue;
                }
            }
            GetCacheDB()->DeleteKeyValue(record.first);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot look again at the attribute change of %s",
                                   pointer.GetString());
        }
    }
}

void CorvaneAdv::RemoveLandedPointersOfRemovedEntries()
{
    // Each pointer once more after its window (a write may land in its last moment).
    std::vector<std::pair<std::string, bool>> toLook;
    {
        std::lock_guard<std::mutex> lock(m_MovedPointersLock);
        LoadWritesInFlight();
        const int64_t now = Now();
        for (auto& write : m_WritesInFlight) {
            if (now >= write.second.nextLook) {
                write.second.nextLook = now + kPendingRetrySeconds;
                toLook.emplace_back(write.first, now >= write.second.until);
            }
        }
    }
    BaseStorageRequest* storage = GetStorageRequest();
    for (const auto& look : toLook) {
        try {
            NameState state = NameState::Standing;
            uint64_t seenStamp = 0;
            // When the write went out: its window ends kLateLandingSeconds later.
            int64_t writeSent = 0;
            {
                std::lock_guard<std::mutex> lock(m_MovedPointersLock);
                const auto found = m_WritesInFlight.find(look.first);
                if (found != m_WritesInFlight.end()) {
                    state = found->second.state;
                    seenStamp = found->second.seenStamp;
                    writeSent = found->second.until - kLateLandingSeconds;
                }
            }
            const bool entryGone = state == NameState::RemovedWithEntry;
            PointerTag tag;
            const bool stands = storage->CheckObjectExists(look.first.c_str());
            if (state == NameState::Standing) {
                if (!stands) {
                    // Not there while this client has not left it: another client has renamed,
                    // moved or deleted the entry (or the write was never made, and the change
                    // failed). Should the write still land, it brings back a name the entry
                    // has left: this client's listings leave it out, and its passes take it
                    // away again while the entry stands elsewhere.
                    std::lock_guard<std::mutex> lock(m_MovedPointersLock);
                    const auto found = m_WritesInFlight.find(look.first);
                    if (found != m_WritesInFlight.end() && found->second.state == NameState::Standing) {
                        found->second.state = NameState::LeftForAnotherName;
                        StoreWritesInFlight();
                    }
                } else if (ReadPointerTag(look.first.c_str(), tag) && tag.writer == GetPointerWriter() &&
                           tag.stamp != seenStamp) {
                    // A write of this client other than the one it last made here: an earlier
                    // one landed late. Another client may have moved the entry on in between;
                    // then the entry stands at another path too (one look over all pointers,
                    // for a late write that landed, which is seldom), and this name goes.
                    if (NamesRemovedContent(look.first.c_str())) {
                        RemoveLateNameOfRemovedVersion(look.first.c_str());
                    } else if (IsReplacedSince(look.first.c_str(), writeSent)) {
                        // Its content may wait for the look over all pointers, which this name
                        // would keep: it goes as a removed version does (which notes it left).
                        VELMOR_DEBUG_PRINT(3, "Pointer %s landed late after another client saved over it; removing it",
                                           look.first.c_str());
                        RemoveFileVersion(look.first.c_str(), false);
                    } else if (IsNamedElsewhere(look.first.c_str(), true)) {
                        {
                            // Unless this client has written the name again since the look.
                            std::lock_guard<std::mutex> lock(m_MovedPointersLock);
                            const auto found = m_WritesInFlight.find(look.first);
                            if (found == m_WritesInFlight.end() || found->second.state != NameState::Standing ||
                                found->second.seenStamp != seenStamp) {
                                continue;
                            }
                            found->second.state = NameState::LeftForAnotherName;
                            StoreWritesInFlight();
                        }
                        VELMOR_DEBUG_PRINT(3, "Pointer %s landed late after its entry moved on elsewhere; removing it",
                                           look.first.c_str());
                        storage->DeleteFile(look.first.c_str());
                    } else {
                        NoteNameStandsAgain(look.first.c_str(), tag.stamp);
                    }
                }
            } else if (stands && ReadPointerTag(look.first.c_str(), tag)) {
                // A name that stands again by another client's write (its own pointer) is that
                // client's; only this client's late write is taken away.
                // Moved on, the entry may have been moved back to this very name by another
                // client since, and this late write landed over that pointer: the name goes only
                // while another one names the entry (one look over all pointers, for a late
                // write that landed, which is seldom).
                if (tag.writer == GetPointerWriter() && !entryGone && NamesRemovedContent(look.first.c_str())) {
                    RemoveLateNameOfRemovedVersion(look.first.c_str());
                } else if (tag.writer == GetPointerWriter() && !entryGone && !IsNamedElsewhere(look.first.c_str())) {
                    VELMOR_DEBUG_PRINT(3, "Pointer %s landed late but is its entry's only name; kept",
                                       look.first.c_str());
                    NoteNameStandsAgain(look.first.c_str(), tag.stamp);
                } else if (tag.writer == GetPointerWriter()) {
                    // The entry was removed by this client after the pointer's first write went
                    // out: that write has landed since, and its name goes again.
                    VELMOR_DEBUG_PRINT(3, "Pointer %s landed after its entry was removed; removing it again",
                                       look.first.c_str());
                    storage->DeleteFile(look.first.c_str());
                } else if (tag.writtenBack && !entryGone && RemoveWrittenBackName(look.first.c_str())) {
                    // Not a move back: another client's write-back checked the folder's name
                    // before this client's move removed it and wrote it after. Left standing,
                    // it shows the folder at both places, and a move of a folder above the
                    // other name into the one it stands in makes the two hold each other.
                    VELMOR_DEBUG_PRINT(3, "Folder pointer %s was written back after the folder moved away; removed",
                                       look.first.c_str());
                } else {
                    // Another client put the entry back at this name: this client's listings
                    // show it again.
                    NoteNameStandsAgain(look.first.c_str());
                }
            }
            if (look.second) {
                std::lock_guard<std::mutex> lock(m_MovedPointersLock);
                m_WritesInFlight.erase(look.first);
                StoreWritesInFlight();
            }
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot look again at pointer %s", look.first.c_str());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Pointers and the content they name

void CorvaneAdv::WritePointerNamingContent(const char* pointerName, const char* contentObject)
{
    try {
        WritePointer(pointerName);
        return;
    } catch (CVException& e) {
        bool stored = false;
        try {
            stored = GetStorageRequest()->CheckObjectExists(pointerName);
        } catch (CVException& check) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, check,
                                   "Cannot tell whether pointer %s was stored; content %s is kept", pointerName,
                                   contentObject);
            if (!MayStillBeApplied(e)) {
                // Never carried out: the content goes once the store can be asked again.
                RecordUnnamedContent(pointerName, 0);
            }
            CV_RETHROW(e);
        }
        if (stored) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Pointer %s was stored although its write failed",
                                   pointerName);
            return;
        }
        if (MayStillBeApplied(e)) {
            // Not there yet is not never: the store may apply the write after this check, and
            // the pointer would then name deleted content (an entry that cannot be read, which
            // a listing puts in the place of the version it replaced). The content stays; a
            // pointer that lands is a whole version, and one that never does leaves content
            // that nothing names, for the consistency check.
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Pointer %s may still be stored; content %s is kept",
                                   pointerName, contentObject);
            CV_RETHROW(e);
        }
        if (!RemoveUnnamedContent(GetStorageRequest(), contentObject)) {
            RecordUnnamedContent(pointerName, 0);
        }
        CV_RETHROW(e);
    }
}

CStr CorvaneAdv::MarkerToFollow(const char* path, const char* replacedMarker)
{
    LoadLateVersions();
    CStr latest(replacedMarker != nullptr ? replacedMarker : "");
    std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
    for (const auto& late : m_LateVersions) {
        if (late.second.path == path && CorvaneAdvNames::CompareMarkers(late.second.marker.c_str(), latest) > 0) {
            latest = late.second.marker.c_str();
        }
    }
    return latest;
}

void CorvaneAdv::SupersedeLateVersions(const char* path, const char* marker)
{
    LoadLateVersions();
    std::vector<std::pair<int64_t, LateVersion>> changed;
    {
        std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
        for (auto& late : m_LateVersions) {
            if (late.second.path == path) {
                late.second.supersededBy = marker;
                // The next pass puts it aside at once.
                m_ReplaceRetryAt.erase(late.first);
                changed.emplace_back(late.first, late.second);
            }
        }
    }
    for (const auto& late : changed) {
        StoreLateVersion(late.first, &late.second);
    }
}

void CorvaneAdv::RememberLateVersion(const char* path, const char* marker, int64_t replaceID)
{
    LoadLateVersions();
    if (replaceID == 0) {
        // A new file: recorded now, with no version that it replaces.
        try {
            replaceID = GetCacheDB()->AddPendingReplace(path, "", marker);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to record the version of %s that may still land",
                                   path);
            return;
        }
    }
    const LateVersion version{path, marker, Now() + kLateLandingSeconds, std::string()};
    {
        std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
        m_LateVersions[replaceID] = version;
        m_PendingReplacesLeft.store(true);
    }
    StoreLateVersion(replaceID, &version);
}

namespace {

CStr LateVersionKey(int64_t replaceID)
{
    CStr key;
    key.Format("late version %lld", static_cast<long long>(replaceID));
    return key;
}

}  // namespace

void CorvaneAdv::StoreLateVersion(int64_t replaceID, const LateVersion* version)
{
    CStr value;
    if (version != nullptr) {
        value.Format("%lld %s", static_cast<long long>(version->until),
                     version->supersededBy.empty() ? "-" : version->supersededBy.c_str());
    }
    try {
        GetCacheDB()->AddUpdateKeyValue(LateVersionKey(replaceID), value);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to store the record of a version that may still land");
    }
}

void CorvaneAdv::LoadLateVersions()
{
    {
        std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
        if (m_LateVersionsLoaded) {
            return;
        }
    }
    std::map<int64_t, LateVersion> stored;
    try {
        for (const PendingReplace& replace : GetCacheDB()->GetPendingReplaces()) {
            CStr value;
            if (!GetCacheDB()->GetKeyValue(LateVersionKey(replace.replaceID), value) || value.IsEmpty()) {
                continue;
            }
            long long until = 0;
            char superseded[kMarkerBufferSize + 1] = {0};
            if (sscanf(value.GetString(), "%lld %33s", &until, superseded) != 2) {
                VELMOR_DEBUG_PRINT(3, "Unreadable record of a version that may still land: %s", value.GetString());
                continue;
            }
            LateVersion version{replace.path.GetString(), replace.newMarker.GetString(), static_cast<int64_t>(until),
                                strcmp(superseded, "-") == 0 ? std::string() : std::string(superseded)};
            stored.emplace(replace.replaceID, version);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot read the records of versions that may still land");
        return;
    }
    std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
    if (!m_LateVersionsLoaded) {
        // Records of this process made meanwhile are newer than the stored ones.
        for (const auto& late : m_LateVersions) {
            stored[late.first] = late.second;
        }
        m_LateVersions.swap(stored);
        m_LateVersionsLoaded = true;
    }
}

void CorvaneAdv::ForgetCachedListing(const char* directory)
{
    try {
        GetDirectoryCache()->WriteBackAndDeleteCachedDirectory(directory);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to drop the cached listing of %s", directory);
    }
}

void CorvaneAdv::WithdrawNewVersion(const char* pointerName, const char* path)
{
    try {
        RemoveFileVersion(pointerName, false);
    } catch (CVException& e) {
        // It stays beside the version at the path; a listing gives it a name of its own.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to take back the new version of %s", path);
    }
}

namespace {

bool CollectObjectName(FoundObjectType type, const char* name, int64_t, int64_t modifiedTime, const char*,
                       void* context)
{
    if (type == FoundObject) {
        static_cast<std::vector<std::pair<std::string, int64_t>>*>(context)->emplace_back(name, modifiedTime);
    }
    return true;
}

// The pointers of one marker in one folder with their dates, and their sizes, which tell a
// pointer that a move into another folder wrote (CorvaneAdv::IsLeavingPointerSize).
struct PointersOfMarker {
    std::vector<std::pair<std::string, int64_t>> found;
    std::map<std::string, int64_t> sizes;
};

bool CollectPointerOfMarker(FoundObjectType type, const char* name, int64_t size, int64_t modifiedTime, const char*,
                            void* context)
{
    if (type == FoundObject) {
        PointersOfMarker* pointers = static_cast<PointersOfMarker*>(context);
        pointers->found.emplace_back(name, modifiedTime);
        pointers->sizes[name] = size;
    }
    return true;
}

// How much later than its content a pointer is written by the write that made both (the upload's
// end, a look at the folder, the pointer's request). A pointer written later than that is a
// rename, a move or an attribute change of the entry.
const int64_t kPointerWrittenWithContentSeconds = 30;

}  // namespace

CStr CorvaneAdv::PlainNameOf(const ParsedObjectName& parsed)
{
    CStr plain(parsed.name);
    if (GetKeyManager()->IsFileNameEncryptionEnabled()) {
        DecryptFilename(plain, parsed.marker);
    }
    return plain;
}

int64_t CorvaneAdv::ListNamesOfMarker(const char* pointerName, std::vector<std::pair<std::string, int64_t>>& names)
{
    const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(pointerName);
    CStr prefix;
    prefix.Format("%s/%s/", parsed.parentMarker.GetString(), parsed.marker.GetString());
    GetStorageRequest()->GetObjectListCB(prefix, &CollectObjectName, &names, nullptr, 0, nullptr);
    int64_t time = -1;
    for (const auto& name : names) {
        time = name.first == pointerName ? name.second : time;
    }
    return time;
}

// A folder's other name in another folder comes from a move of it, and every move into another
// folder first writes the name it leaves again with a mark (see WritePointer). A write-back may
// write over that mark, so only a name that carries no mark at all is known to be left by no
// move: its children are the children of this name. A move that takes the folder on to this
// name while an older name still stands (the move between its two steps) leaves that older
// name marked too; the children go with the name the user deleted, which is where the folder
// is. Another name in the same folder is judged as a listing judges it: one hidden behind this
// name is this entry's, one shown in its place is not.
bool CorvaneAdv::FolderStandsAtOneName(const char* pointerName)
{
    if (IsNameLeftByThisClient(pointerName)) {
        return false;
    }
    const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(pointerName);
    CStr prefix;
    prefix.Format("%s/%s/", parsed.parentMarker.GetString(), parsed.marker.GetString());
    PointersOfMarker pointers;
    GetStorageRequest()->GetObjectListCB(prefix, &CollectPointerOfMarker, &pointers, nullptr, 0, nullptr);
    const auto own = pointers.sizes.find(pointerName);
    if (own == pointers.sizes.end() || !IsPlainPointerSize(own->second)) {
        return false;
    }
    int64_t ownTime = 0;
    for (const auto& name : pointers.found) {
        ownTime = name.first == pointerName ? name.second : ownTime;
    }
    PointerTag ownTag;
    bool ownTagRead = false;
    for (const auto& name : pointers.found) {
        if (name.first == pointerName) {
            continue;
        }
        const ParsedObjectName other = CorvaneAdvNames::ParseObjectName(name.first.c_str());
        if (other.isContentObject || !other.isDirectory) {
            continue;
        }
        if (!ownTagRead) {
            ReadPointerTag(pointerName, ownTag);
            ownTagRead = true;
        }
        if (!IsHiddenBehind(pointerName, ownTime, ownTag, name.first.c_str(), name.second)) {
            return false;
        }
    }
    return true;
}

bool CorvaneAdv::IsHiddenBehind(const char* removedPointer, int64_t removedTime, const PointerTag& removedTag,
                                const char* otherPointer, int64_t otherTime)
{
    try {
        const ParsedObjectName removed = CorvaneAdvNames::ParseObjectName(removedPointer);
        const ParsedObjectName other = CorvaneAdvNames::ParseObjectName(otherPointer);
        const CStr removedName = PlainNameOf(removed);
        const CStr otherName = PlainNameOf(other);
        const bool removedIsRepair =
            CorvaneAdvNames::MakeDuplicateEntryPath(otherName, removed.marker).Compare(removedName) == 0;
        const bool otherIsRepair =
            CorvaneAdvNames::MakeDuplicateEntryPath(removedName, removed.marker).Compare(otherName) == 0;
        CorvaneAdvNames::NameOfMarker removedAs{removedTime, removedName, removedIsRepair, removedTag.writer,
                                                removedTag.stamp};
        CorvaneAdvNames::NameOfMarker otherAs{otherTime, otherName, otherIsRepair};
        // Who wrote the other name counts only when one writer wrote both: two names one
        // client wrote in one second are told apart by its stamps, as the listing does.
        PointerTag otherTag;
        if (removedTag.writer != 0 && ReadPointerTag(otherPointer, otherTag)) {
            otherAs.writer = otherTag.writer;
            otherAs.stamp = otherTag.stamp;
        }
        return CorvaneAdvNames::PrefersName(removedAs, otherAs);
    } catch (CVException& e) {
        // A name that cannot be read is never taken for this entry's.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot compare two names of pointer %s", removedPointer);
        return false;
    }
}

bool CorvaneAdv::RemoveFileVersion(const char* pointerName, bool keepContent)
{
    BaseStorageRequest* storage = GetStorageRequest();
    ParsedObjectName removed = CorvaneAdvNames::ParseObjectName(pointerName);
    // The pointers of this marker in this directory, looked at before anything goes: they share
    // the prefix "<parent>/<marker>/". The pointer itself not among them means that another
    // client moved, renamed or removed the entry since this client listed it: its content is
    // then the other name's, or already gone, and stays.
    PointersOfMarker pointers;
    {
        CStr prefix;
        prefix.Format("%s/%s/", removed.parentMarker.GetString(), removed.marker.GetString());
        storage->GetObjectListCB(prefix, &CollectPointerOfMarker, &pointers, nullptr, 0, nullptr);
    }
    const std::vector<std::pair<std::string, int64_t>>& others = pointers.found;
    bool listed = false;
    bool stillNamed = false;
    int64_t pointerTime = 0;
    // Pointers that go with this one: a second pointer of the same name (a stale copy of this
    // very pointer, an attribute change whose old pointer stayed; the name is encrypted with the
    // marker as its vector, so the same marker and name give the same stored text), and the
    // name a listing's repair gives this version when it meets it beside a newer one of its
    // path (a listing taken while this change stood between its steps).
    std::vector<std::string> sameName;
    // Other names of the entry in this directory, by their times.
    std::vector<std::pair<std::string, int64_t>> otherNames;
    CStr repairName;
    try {
        repairName = CorvaneAdvNames::MakeDuplicateEntryPath(PlainNameOf(removed), removed.marker);
        if (GetKeyManager()->IsFileNameEncryptionEnabled()) {
            unsigned char key[kAdvFilenameKeyLength];
            GetFilenameKey(key);
            repairName = CorvaneAdvNames::EncryptFilename(repairName, removed.marker, key);
            OPENSSL_cleanse(key, sizeof(key));
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot read the name of %s", pointerName);
    }
    for (const auto& found : others) {
        const std::string& other = found.first;
        if (other == pointerName) {
            listed = true;
            pointerTime = found.second;
            continue;
        }
        ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(other.c_str());
        if (parsed.isContentObject || parsed.isDirectory != removed.isDirectory) {
            stillNamed = true;
        } else if (parsed.name.Compare(removed.name) == 0 ||
                   (repairName.NotEmpty() && parsed.name.Compare(repairName) == 0)) {
            sameName.push_back(other);
            pointerTime = std::max(pointerTime, found.second);
        } else {
            otherNames.push_back(found);
        }
    }
    if (!listed && sameName.empty()) {
        VELMOR_DEBUG_PRINT(3, "Pointer %s is gone already; the content of its marker is kept", pointerName);
        return false;
    }
    // Of two names of one entry a listing shows one: an older name hidden behind this one is
    // this entry too and goes with it; a name shown in place of this one keeps the content.
    PointerTag removedTag;
    if (!otherNames.empty()) {
        ReadPointerTag(pointerName, removedTag);
    }
    for (const auto& other : otherNames) {
        if (IsHiddenBehind(pointerName, pointerTime, removedTag, other.first.c_str(), other.second)) {
            sameName.push_back(other.first);
        } else {
            stillNamed = true;
        }
    }
    // A move into another folder marks the old name before it writes the new one: the content
    // may be named there, however close the pointer's date is to the content's.
    bool leaving = listed && IsLeavingPointerSize(pointers.sizes[pointerName]);
    for (const std::string& other : sameName) {
        leaving = leaving || IsLeavingPointerSize(pointers.sizes[other]);
    }
    try {
        storage->DeleteFile(pointerName);
    } catch (CVException& e) {
        // A delete whose answer was lost has removed the pointer all the same; its content
        // must then go too, or the consistency check would bring the removed file back under
        // "/lost and found".
        bool stillThere = true;
        try {
            stillThere = storage->CheckObjectExists(pointerName);
        } catch (CVException& check) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, check, "Cannot tell whether pointer %s was deleted",
                                   pointerName);
        }
        if (stillThere) {
            CV_RETHROW(e);
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Pointer %s was deleted although its delete failed",
                               pointerName);
    }
    // An entry named elsewhere keeps its other names; only the removed ones are left.
    if (!stillNamed) {
        NoteEntryRemoved(pointerName);
    } else {
        NoteNameRemoved(pointerName);
    }
    CStr contentObject = GetObjectNameForFile(removed.marker, 0);
    try {
        for (const std::string& other : sameName) {
            storage->DeleteFile(other.c_str());
            if (stillNamed) {
                NoteNameRemoved(other.c_str());
            }
        }
    } catch (CVException& e) {
        // That name still names the content, which stays with it.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Content %s of removed pointer %s was not deleted",
                               contentObject.GetString(), pointerName);
        return true;
    }
    if (keepContent) {
        return true;
    }
    if (stillNamed) {
        VELMOR_DEBUG_PRINT(3, "Content %s is still named by another entry (kept)", contentObject.GetString());
        return true;
    }
    try {
        std::vector<std::string> removedNames(sameName);
        removedNames.push_back(pointerName);
        DeleteContentOfRemovedPointer(pointerName, removed, pointerTime, leaving, removedNames);
    } catch (CVException& e) {
        // The pointer is gone: the next pass of this client deletes the content, also after a
        // restart, rather than leave it for the consistency check to bring back.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Content %s of removed pointer %s was not deleted",
                               contentObject.GetString(), pointerName);
        RecordUnnamedContent(pointerName, pointerTime);
    }
    return true;
}

void CorvaneAdv::DeleteContentOfRemovedPointer(const char* pointerName, const ParsedObjectName& removed,
                                               int64_t pointerTime, bool leaving,
                                               const std::vector<std::string>& removedNames)
{
    // Another name of the marker can stand in another folder, or under another name in this
    // one, only when the entry was renamed or moved there: a rename between its two steps, one
    // cut between them, one the store carried out late, or two clients that moved it into two
    // places. Every such change writes a rename mark of the name it leaves before it looks
    // whether that name still stands (MarkContentRenamed), and this look comes after the name
    // went: either the mark shows here, or that change finds the name gone and writes no new
    // one. A change of an older client shows only in its pointer's date (a rename or an
    // attribute change writes its pointer later than the content) or in the old pointer's
    // leaving mark. Such content is recorded and waits: a pass looks over every pointer once
    // for all records together, at most hourly or per 1,000 records (see
    // DeleteRecordedUnnamedContent). A look of its own per file, or one per pass, would list
    // the whole bucket for every save that trims the archive and every delete of a renamed file.
    ContentAndMark found;
    ListContentAndMark(removed.marker, found);
    if (!found.content) {
        return;
    }
    if (found.MarksRenameAwayFrom(removedNames) || leaving ||
        pointerTime > found.contentTime + kPointerWrittenWithContentSeconds) {
        VELMOR_DEBUG_PRINT(4, "Content %s may be named elsewhere; a later pass's look decides",
                           found.contentObject.GetString());
        RecordUnnamedContent(pointerName, pointerTime, true);
        return;
    }
    DeleteContentAndMarks(found);
}

bool CorvaneAdv::ContentAndMark::MarksRenameAwayFrom(const std::vector<std::string>& removed, int64_t lateSince) const
{
    std::set<std::string> digests;
    for (const std::string& pointer : removed) {
        digests.insert(CorvaneAdvNames::PointerDigest(pointer.c_str()).GetString());
    }
    for (const auto& listed : marks) {
        CStr from;
        if (CorvaneAdvNames::IsRenameMarkName(listed.first.c_str(), nullptr, &from) &&
            digests.count(from.GetString()) != 0 && listed.second >= lateSince) {
            return true;
        }
    }
    return false;
}

void CorvaneAdv::DeleteContentAndMarks(const ContentAndMark& found)
{
    BaseStorageRequest* storage = GetStorageRequest();
    if (found.content) {
        storage->DeleteFile(found.contentObject);
    }
    for (const auto& mark : found.marks) {
        try {
            storage->DeleteFile(mark.first.c_str());
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to delete rename mark %s", mark.first.c_str());
        }
    }
}

namespace {

bool CollectContentAndMark(FoundObjectType type, const char* name, int64_t, int64_t modifiedTime, const char*,
                           void* context)
{
    if (type != FoundObject) {
        return true;
    }
    CorvaneAdv::ContentAndMark* found = static_cast<CorvaneAdv::ContentAndMark*>(context);
    if (CorvaneAdvNames::IsRenameMarkName(name, nullptr)) {
        found->marks.emplace_back(name, modifiedTime);
    } else if (strcmp(name, found->contentObject.GetString()) == 0) {
        found->content = true;
        found->contentTime = modifiedTime;
    }
    return true;
}

}  // namespace

void CorvaneAdv::ListContentAndMark(const char* marker, ContentAndMark& found)
{
    found.contentObject = GetObjectNameForFile(marker, 0);
    GetStorageRequest()->GetObjectListCB(CorvaneAdvNames::GetContentPrefix(marker), &CollectContentAndMark, &found,
                                         nullptr, 0, nullptr);
}

namespace {

// The pointer part of a record of content whose write has not named it yet.
const char kPointerNotWritten[] = "-";

CStr UnnamedContentKey(const char* contentObject)
{
    return RecordKey(kUnnamedContentKey, contentObject);
}

}  // namespace

void CorvaneAdv::RecordUnnamedContent(const char* pointerName, int64_t pointerTime, bool mayWait)
{
    try {
        const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(pointerName);
        CStr value;
        value.Format("%lld %s", static_cast<long long>(pointerTime), pointerName);
        GetCacheDB()->AddUpdateKeyValue(UnnamedContentKey(GetObjectNameForFile(parsed.marker, 0)), value);
        // The first record dates the wait for the look; the next pass counts the records (in the
        // cache database only), since this one may be the one that makes the look due.
        int64_t none = 0;
        m_UnnamedContentDueSince.compare_exchange_strong(none, Now());
        if (!mayWait) {
            m_UnnamedContentLookNow.store(true);
        }
        m_UnnamedContentRetryAt.store(0);
        m_PendingReplacesLeft.store(true);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to record the unnamed content of %s", pointerName);
    }
}

void CorvaneAdv::RecordContentBeingWritten(const char* contentObject)
{
    {
        std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
        m_ContentBeingWritten.insert(contentObject);
    }
    // Dated from now, as the pointer that may name it goes out after this: a kill leaves a
    // record that the next process keeps until no such pointer write can land any more.
    CStr value;
    value.Format("%lld %s", static_cast<long long>(Now() + kLateLandingSeconds), kPointerNotWritten);
    try {
        GetCacheDB()->AddUpdateKeyValue(UnnamedContentKey(contentObject), value);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to record the content %s being written", contentObject);
    }
}

void CorvaneAdv::EndContentBeingWritten(const char* contentObject, bool named)
{
    if (named) {
        try {
            GetCacheDB()->DeleteKeyValue(UnnamedContentKey(contentObject));
        } catch (CVException& e) {
            // The pass finds it named and drops the record then.
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to drop the record of content %s", contentObject);
        }
    } else {
        m_PendingReplacesLeft.store(true);
    }
    std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
    m_ContentBeingWritten.erase(contentObject);
}

bool CorvaneAdv::IsRecordedUnnamedContent(const char* contentObject)
{
    CStr value;
    return GetCacheDB()->GetKeyValue(UnnamedContentKey(contentObject), value) && value.NotEmpty();
}

bool CorvaneAdv::DeleteRecordedUnnamedContent(bool stopping)
{
    std::vector<std::pair<CStr, CStr>> records;
    try {
        records = GetCacheDB()->GetKeyValuesWithPrefix(kUnnamedContentKey);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot read the records of unnamed content");
        return false;
    }
    // The records that are due, by the marker of their content.
    struct Due {
        CStr key;
        CStr contentObject;
        // The removed pointer whose content it was ("-" for a write's).
        CStr pointerName;
    };
    std::map<std::string, std::vector<Due>> due;
    bool waiting = false;
    // A record that a failure left (of a write, or of a pointer never written) makes the look
    // due at once: only removed names wait, which every save and delete may leave.
    bool lookNow = m_UnnamedContentLookNow.load();
    const int64_t now = Now();
    const size_t prefixLength = strlen(kUnnamedContentKey);
    for (const auto& record : records) {
        const CStr& value = record.second;
        const CStr contentObject(record.first.GetString() + std::min<size_t>(prefixLength, static_cast<size_t>(record.first.GetLength())));
        const int space = value.Find(' ');
        long long time = 0;
        const CStr pointerName(space > 0 ? value.GetString() + space + 1 : "");
        try {
            if (space <= 0 || sscanf(value.GetString(), "%lld", &time) != 1 || pointerName.IsEmpty()) {
                CV_THROW_FORMAT(xInvalidFilename, "Unreadable record of unnamed content: %s", value.GetString());
            }
            const ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(contentObject);
            if (!parsed.isContentObject) {
                CV_THROW_FORMAT(xInvalidFilename, "Record of unnamed content names no content: %s",
                                contentObject.GetString());
            }
            if (pointerName.Compare(kPointerNotWritten) == 0) {
                // Content of a write: its pointer may still go out, or land.
                bool inFlight = false;
                {
                    std::lock_guard<std::mutex> lock(m_PendingReplacesLock);
                    inFlight = m_ContentBeingWritten.count(contentObject.GetString()) != 0;
                }
                if (inFlight || now < time) {
                    waiting = true;
                    continue;
                }
                lookNow = true;
            } else if (time == 0) {
                lookNow = true;
            }
            due[parsed.marker.GetString()].push_back({record.first, contentObject, pointerName});
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Record %s dropped", record.first.GetString());
            try {
                GetCacheDB()->DeleteKeyValue(record.first);
            } catch (CVException& drop) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, drop, "Failed to drop the record %s",
                                       record.first.GetString());
            }
        }
    }
    if (due.empty()) {
        m_UnnamedContentDueSince.store(0);
        if (!waiting) {
            m_UnnamedContentLookNow.store(false);
        }
        return !waiting;
    }
    // One look over every pointer of the bucket for all records together. It costs a listing
    // of every pointer: the records wait for enough of them, or long enough, and passes space
    // looks by a multiple of what the last one took.
    size_t dueRecords = 0;
    for (const auto& marker : due) {
        dueRecords += marker.second.size();
    }
    int64_t dueSince = m_UnnamedContentDueSince.load();
    if (dueSince == 0) {
        dueSince = now;
        m_UnnamedContentDueSince.store(now);
    }
    const bool lookDue = stopping || lookNow || dueRecords >= kUnnamedContentLookRecords ||
                         now >= dueSince + kUnnamedContentLookSeconds;
    if (!lookDue || (!stopping && now < m_NextNamedMarkersLookAt.load())) {
        return false;
    }
    std::set<std::string> markers;
    for (const auto& marker : due) {
        markers.insert(marker.first);
    }
    std::set<std::string> named;
    try {
        named = FindNamedMarkers(markers);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot look for the names of recorded unnamed content");
        return false;
    }
    const int64_t took = std::max<int64_t>(Now() - now, 0);
    m_NextNamedMarkersLookAt.store(Now() + std::max(kPendingRetrySeconds, 4 * took));
    bool resolved = true;
    bool deferred = false;
    for (const auto& marker : due) {
        // A rename away from a removed name that marked it before the name went can still be
        // writing its new name, which the look then missed: that write lands within the
        // late-landing window after the mark.
        ContentAndMark found;
        bool renamedLately = false;
        if (named.count(marker.first) == 0) {
            try {
                ListContentAndMark(marker.first.c_str(), found);
                for (const Due& record : marker.second) {
                    renamedLately = renamedLately ||
                                    found.MarksRenameAwayFrom({record.pointerName.GetString()},
                                                              now - kLateLandingSeconds + 1);
                }
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot list the content of %s", marker.first.c_str());
                resolved = false;
                continue;
            }
        }
        if (renamedLately) {
            VELMOR_DEBUG_PRINT(3, "Content %s was renamed lately; a later look decides", found.contentObject.GetString());
            deferred = true;
            continue;
        }
        for (const Due& record : marker.second) {
            try {
                if (named.count(marker.first) != 0) {
                    VELMOR_DEBUG_PRINT(3, "Content %s is named (kept)", record.contentObject.GetString());
                } else if (found.content || !found.marks.empty()) {
                    DeleteContentAndMarks(found);
                    found.content = false;
                    found.marks.clear();
                }
                GetCacheDB()->DeleteKeyValue(record.key);
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to delete recorded unnamed content %s",
                                       record.contentObject.GetString());
                resolved = false;
            }
        }
    }
    if (resolved) {
        // A record made during the look is dated by the pass that next finds it; one put off
        // waits for the next look as a new one would.
        m_UnnamedContentDueSince.store(deferred ? Now() : 0);
        m_UnnamedContentLookNow.store(false);
    }
    return resolved && !waiting && !deferred;
}

bool CorvaneAdv::RemoveHiddenNamesOfFolder(const char* pointerName, int64_t removedTime, const PointerTag& pointerTag,
                                           const std::vector<std::pair<std::string, int64_t>>& names)
{
    // After the folder's own pointer: a failure leaves an older name, which then shows the
    // (empty) folder again, never a folder without a name.
    bool namedElsewhere = false;
    try {
        for (const auto& other : names) {
            ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(other.first.c_str());
            if (other.first == pointerName || !parsed.isDirectory || parsed.isContentObject) {
                continue;
            }
            if (!IsHiddenBehind(pointerName, removedTime, pointerTag, other.first.c_str(), other.second)) {
                namedElsewhere = true;
                continue;
            }
            GetStorageRequest()->DeleteFile(other.first.c_str());
            NoteNameRemoved(other.first.c_str());
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to remove the older names of folder %s", pointerName);
        return true;
    }
    return namedElsewhere;
}

void CorvaneAdv::RemoveOlderNameOfEntry(const char* olderPath, const char* shownPath)
{
    // A folder's move found done by its retry (the first attempt cut by a kill or a failure
    // after its pointer landed) may have closed a loop with another computer's move, as the
    // first attempt would have found had it gone on.
    {
        std::unique_ptr<DirectoryEntry> moved(GetDirectoryEntry(shownPath));
        if (moved != nullptr && moved->isDirectory) {
            UndoMoveIntoItself(olderPath, shownPath);
        }
        // The first attempt may have been cut before it looked whether the file it moved was
        // still there: another client's save or delete may have taken it before the move.
        if (moved != nullptr && !moved->isDirectory) {
            moved->SetFilename(olderPath);
            TakeBackMoveOfReplacedFile(moved.get(), shownPath);
        }
    }
    CStr olderFolder;
    CStr olderName;
    CStr shownFolder;
    CStr shownName;
    if (!SplitPath(olderPath, olderFolder, olderName, '/') || !SplitPath(shownPath, shownFolder, shownName, '/') ||
        olderFolder.Compare(shownFolder) != 0 || olderName.Compare(shownName) == 0) {
        return;
    }
    std::unique_ptr<DirectoryEntry> shown(GetDirectoryEntry(shownPath));
    if (shown == nullptr || shown->GetMarker() == nullptr || shown->GetMarker()[0] == '\0') {
        return;
    }
    const CStr shownPointer = GetObjectNameFromEntry(shown.get());
    const ParsedObjectName parsedShown = CorvaneAdvNames::ParseObjectName(shownPointer);
    std::vector<std::pair<std::string, int64_t>> names;
    const int64_t shownTime = ListNamesOfMarker(shownPointer, names);
    // The shown name has gone since the listing (moved on, or deleted): what stands at the
    // older name is no longer known to hide behind it.
    if (shownTime < 0) {
        return;
    }
    PointerTag shownTag;
    bool shownTagRead = false;
    auto isOlderName = [&](const ParsedObjectName& other) {
        try {
            return PlainNameOf(other).Compare(olderName) == 0;
        } catch (CVException& e) {
            // A name that cannot be read is never taken for this entry's.
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot read a name of %s", shownPath);
            return false;
        }
    };
    for (const auto& name : names) {
        const ParsedObjectName other = CorvaneAdvNames::ParseObjectName(name.first.c_str());
        if (name.first == shownPointer.GetString() || other.isContentObject ||
            other.isDirectory != parsedShown.isDirectory || !isOlderName(other)) {
            continue;
        }
        if (!shownTagRead) {
            ReadPointerTag(shownPointer, shownTag);
            shownTagRead = true;
        }
        if (!IsHiddenBehind(shownPointer, shownTime, shownTag, name.first.c_str(), name.second)) {
            continue;
        }
        VELMOR_DEBUG_PRINT(3, "%s: the older name %s of the entry goes", shownPath, olderPath);
        try {
            GetStorageRequest()->DeleteFile(name.first.c_str());
        } catch (CVException& e) {
            // A removal that may still land would take the entry away should it come back to
            // this very name meanwhile (a rename back): noted as a move's removal of its old
            // name is, so that the passes write the name again if it goes.
            if (MayStillBeApplied(e)) {
                NoteDeleteInFlight(name.first.c_str());
            }
            CV_RETHROW(e);
        }
        // The entry stands at the shown name: that name keeps its state.
        NoteNameRemoved(name.first.c_str());
    }
}

bool CorvaneAdv::RemoveVersionsOlderThanSave(const char* path, const CStr& savedPointer, bool asDelete, int runId,
                                             BackupJobConfig* job)
{
    try {
        const ParsedObjectName saved = CorvaneAdvNames::ParseObjectName(savedPointer);
        const CStr directory = GetBucketParentDirectory(path, false);
        // The folder's pointers read as a listing reads them (a name this client has left is
        // not among them): a pointer's name starts with its marker, so the versions of one
        // path are found only by their decrypted names.
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> list(new DirectoryList(), &DeleteDirectoryList);
        GetObjectDataAdv context;
        context.path = directory;
        context.list = list.get();
        context.disk = this;
        CStr prefix(saved.parentMarker);
        prefix += "/";
        // Nothing records what this look would find: a refused or lost listing would leave the
        // replaced versions to a listing's repair, which names them as files. It is tried again.
        for (int attempt = 0;; ++attempt) {
            try {
                list.reset(new DirectoryList());
                context.list = list.get();
                GetStorageRequest()->GetObjectListCB(prefix, &CorvaneAdv::OnFoundObjectAdv, &context, nullptr, 0,
                                                     nullptr);
                break;
            } catch (CVException& e) {
                if (attempt + 1 >= kOlderVersionsLookAttempts) {
                    CV_RETHROW(e);
                }
                VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Looking for older versions of %s again", path);
                ThreadSleepMs(kOlderVersionsLookRetryWaitMs);
            }
        }
        auto pointerOf = [&](const DirectoryEntry* entry) {
            return GetObjectName(entry->GetFileNameFromPath(), entry->GetMarker(), saved.parentMarker, false,
                                 entry->size, entry->blockSize, entry->attributes);
        };
        const DirectoryEntry* own = nullptr;
        std::vector<const DirectoryEntry*> others;
        for (const DirectoryEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            if (entry->isDirectory || entry->GetMarker() == nullptr || entry->GetMarker()[0] == '\0' ||
                strcmp(entry->GetPath(), path) != 0) {
                continue;
            }
            if (saved.marker.Compare(entry->GetMarker()) != 0) {
                others.push_back(entry);
            } else if (pointerOf(entry).Compare(savedPointer) == 0) {
                own = entry;
            }
            // Another pointer of the saved marker at this path is that same file's (an
            // attribute change whose old pointer stayed): not a version the save replaced.
        }
        // The saved pointer gone already: a later save, or a delete, has taken its place, and
        // what stands beside it is that change's to decide. An earlier write of it that may
        // still land would bring the replaced version back: it goes again when it lands.
        if (own == nullptr) {
            NoteVersionRemovedElsewhere(savedPointer);
            return true;
        }
        if (others.empty()) {
            return true;
        }
        PointerTag ownTag;
        const bool ownTagRead = ReadPointerTag(savedPointer, ownTag);
        // Versions whose replace this client has recorded already (the one the save itself
        // replaced, when its removal failed): that row covers them.
        std::set<std::string> recorded;
        for (const PendingReplace& replace : GetCacheDB()->GetPendingReplaces()) {
            if (replace.path.Compare(path) == 0 && replace.oldMarker.NotEmpty()) {
                recorded.insert(replace.oldMarker.GetString());
            }
        }
        bool removedAll = true;
        for (const DirectoryEntry* other : others) {
            const CStr pointer = pointerOf(other);
            PointerTag otherTag;
            // A version this client's save replaced goes whatever its pointer's date: an
            // attribute change of another client may have written it again since.
            const bool older = recorded.count(other->GetMarker()) != 0 ||
                               (ownTagRead && ReadPointerTag(pointer, otherTag) && otherTag.writer == ownTag.writer
                                    ? otherTag.stamp < ownTag.stamp
                                    : other->modifiedTime < own->modifiedTime);
            if (!older) {
                continue;
            }
            VELMOR_DEBUG_PRINT(3, "%s: an older version %s left beside the save goes", path, other->GetMarker());
            try {
                // Recorded as a replace by the save before anything is removed: a refused, lost
                // or held request, or a kill, leaves the row for this client's next listing of
                // the folder to finish, rather than the version beside the save.
                MoveReplaceRecord record(this);
                if (recorded.count(other->GetMarker()) == 0) {
                    record.Add(path, other->GetMarker(), saved.marker);
                }
                std::unique_ptr<DirectoryEntry> version(other->Clone());
                const bool archive = ShouldArchive(path, runId, asDelete, version->size, job) && version->size > 0;
                if (archive && IsVersionInArchive(path, version->GetMarker())) {
                    RemoveFileVersion(pointer, true);
                } else {
                    ArchiveAndRemoveFileVersion(version.get(), pointer, archive, runId, job);
                }
                record.Finished();
            } catch (CVException& e) {
                // It stays beside the save until the recorded replace is finished: the row made
                // here, or the caller's, which covers it and must then stay too.
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to remove the older version %s of %s",
                                       pointer.GetString(), path);
                removedAll = removedAll && recorded.count(other->GetMarker()) == 0;
            }
        }
        if (!removedAll) {
            return false;
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot look for older versions of %s beside its save", path);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The archive of old versions

bool CorvaneAdv::ArchiveAndRemoveFileVersion(DirectoryEntry* entry, const char* pointerName, bool archive, int runId,
                                             BackupJobConfig* job)
{
    ArchivedPointer written;
    const bool archived = archive && ArchiveFile(entry, runId, job, &written);
    if (!RemoveFileVersion(pointerName, archived) && written.pointer.NotEmpty()) {
        TakeBackArchivedPointerWithoutContent(entry, written);
    }
    return archived;
}

void CorvaneAdv::TakeBackArchivedPointerWithoutContent(DirectoryEntry* version, const ArchivedPointer& archived)
{
    // Called only where the version's pointer was gone: a delete or a save that removes the
    // pointer itself makes no request more.
    try {
        if (version->GetMarker() == nullptr || version->size <= 0 ||
            GetStorageRequest()->CheckObjectExists(GetObjectNameForFile(version->GetMarker(), 0))) {
            return;
        }
        VELMOR_DEBUG_PRINT(3, "The archived version %s lost its content to another client's delete: taken back",
                           archived.path.GetString());
        GetStorageRequest()->DeleteFile(archived.pointer);
        WithdrawArchiveClaim(version->GetPath(), version->modifiedTime, version->GetMarker());
        CStr directory;
        CStr name;
        if (SplitPath(archived.path, directory, name, '/')) {
            GetDirectoryCache()->DeleteCachedDirectoryEntry(directory, name);
        }
    } catch (CVException& e) {
        // It stays listed but unreadable until a consistency check removes it.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to take back the archived version %s",
                               archived.path.GetString());
    }
}

bool CorvaneAdv::ArchiveFile(DirectoryEntry* entry, int runId, BackupJobConfig* job, ArchivedPointer* written)
{
    bool sharedTime = false;
    bool alreadyArchived = false;
    CStr archivePath;
    int64_t archiveTime = 0;
    // The claim records the archive before the archived pointer exists: a second change that
    // replaces the same version at the same time (two writes of one file that both found it)
    // must learn that its content is kept, or it would delete what the archived pointer names.
    // A claim whose archived pointer was not stored is withdrawn again: a retried change that
    // took the version for archived would remove its last pointer and lose it from the archive.
    if (!ClaimFileArchivePath(entry->GetPath(), entry->modifiedTime, entry->GetMarker(), sharedTime, archivePath,
                              archiveTime, alreadyArchived)) {
        return alreadyArchived;
    }
    CStr archiveDirectory = GetBucketParentDirectory(archivePath, true);
    // The archived pointer keeps the version's marker, and with it the content object.
    std::unique_ptr<DirectoryEntry> version(entry->Clone());
    version->SetFilename(archivePath);
    version->SetBackupTime(entry->modifiedTime);
    CStr pointerName;
    try {
        if (!PathExists(archiveDirectory)) {
            CreateDirectoryRecursive(archiveDirectory, runId);
        }
        // Another client may have made this archive folder too, at the same moment.
        const CStr chosen = ChooseArchiveFolder(archiveDirectory);
        if (chosen.Compare(archiveDirectory) != 0) {
            CStr inChosen = chosen;
            inChosen += "/";
            inChosen += ExtractFileName(archivePath, '/');
            version->SetFilename(inChosen);
            archiveDirectory = chosen;
        }
        pointerName = GetObjectNameFromEntry(version.get());
        WritePointer(pointerName);
    } catch (CVException& e) {
        bool stored = false;
        if (pointerName.NotEmpty()) {
            try {
                stored = GetStorageRequest()->CheckObjectExists(pointerName);
            } catch (CVException& check) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, check, "Cannot tell whether archived pointer %s was stored",
                                       pointerName.GetString());
            }
        }
        if (!stored) {
            WithdrawArchiveClaim(entry->GetPath(), entry->modifiedTime, entry->GetMarker());
            CV_RETHROW(e);
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Archived pointer %s was stored although its write failed",
                               pointerName.GetString());
    }
    GetDirectoryCache()->AddUpdateCachedDirectoryEntry(archiveDirectory, version.get());
    if (written != nullptr) {
        written->path = version->GetPath();
        written->pointer = pointerName;
    }

    try {
        TrimArchiveOfFile(archivePath, runId, job);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionWarning, e, "Error");
    }
    return true;
}
