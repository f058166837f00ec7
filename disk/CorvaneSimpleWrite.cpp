// Writes of the simple layouts, the archive of old versions and the resource-fork repair. A
// write replaces the file's object in place, so the old version is copied into the archive
// first when the archive rules keep it; the upload is whole, a block-level update against the
// stored object through the relay server, or a resumable upload, and the relay routes fall back
// to a whole upload only where the disk's "plusFallback" setting allows it or the relay flavour
// offers no such service.
#include <cstring>
#include <memory>

#include "ActiveOperation.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneCrypt.h"
#include "CorvaneRelayWrite.h"
#include "CorvaneSimple.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "VelmorDebug.h"
#include "VelmorFileTypes.h"
#include "VelmorPath.h"
#include "VelmorServerRequest.h"
#include "VelmorTime.h"

namespace {

// Collects the start of a file for the resource-fork repair, counting every byte delivered.
struct ForkReader {
    unsigned char data[CorvaneSimple::kShortResourceForkSize];
    int64_t total = 0;

    static void OnData(const char* piece, int length, const HTTPDataReceivedContext& context)
    {
        ForkReader* self = static_cast<ForkReader*>(context.userData);
        for (int i = 0; i < length; ++i, ++self->total) {
            if (self->total < CorvaneSimple::kShortResourceForkSize) {
                self->data[self->total] = static_cast<unsigned char>(piece[i]);
            }
        }
    }
};

struct BufferSource {
    const unsigned char* data;
    int size;
    int offset;

    static bool Read(char* buffer, int* produced, int capacity, void* context)
    {
        BufferSource* self = static_cast<BufferSource*>(context);
        int count = self->size - self->offset;
        if (count > capacity) {
            count = capacity;
        }
        memcpy(buffer, self->data + self->offset, static_cast<size_t>(count));
        self->offset += count;
        *produced = count;
        return true;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writes

void CorvaneSimple::NetworkWriteFile(const char* path, int64_t size, const CStr* attributes,
                                     HTTPDataSourceCallback source, void* userData, ActiveOperation* operation,
                                     int64_t& bytesSent, CStr& newVersion, int runId, BackupJobConfig* job)
{
    BaseStorageRequest* storage = GetStorageRequest();
    VelmorServerRequest* relay = GetRelayRequest();
    BucketConfig* config = GetRunningConfiguration();
    CV_ASSERT(storage != nullptr);
    CStr pathText(path);
    CStr directory;
    CStr name;
    if (!SplitPath(pathText, directory, name, '/') || name.IsEmpty()) {
        CV_THROW_FORMAT(xInvalidPath, "Write File - invalid path: %s", path);
    }

    // 1. What the settings ask for.
    CStr objectName = GetObjectName(pathText, cvfFile);
    bool archive = ShouldArchive(pathText, runId, false, size, job);
    bool resume = relay != nullptr && ShouldResume(pathText, size);
    bool update = relay != nullptr && ShouldUpdate(pathText, size);
    const bool encrypt = GetKeyManager()->HasEncryptionKey();
    CStr machineKey;
    if (config != nullptr && config->parent != nullptr) {
        machineKey = config->parent->configGUID.value;
    }

    // 2. The version this write replaces.
    std::unique_ptr<DirectoryEntry> existing(GetDirectoryEntry(pathText));
    try {
        if (existing != nullptr && existing->isDirectory) {
            CV_THROW_FORMAT(xFileExists, "Can't overwrite existing directory with a file of the same name: %s", path);
        }

        // 3. An empty old version is neither worth keeping nor a base for an update. The archived
        // copy records when its version was last modified; the file itself keeps its attributes.
        if (archive || update) {
            if (existing == nullptr || existing->size < 1) {
                archive = false;
                update = false;
            } else if (archive) {
                std::unique_ptr<DirectoryEntry> version(existing->Clone());
                version->SetBackupTime(existing->modifiedTime);
                ArchiveFile(pathText, &version->attributes, existing->size, existing->modifiedTime, runId, job);
            }
        }

        // 4. Block-level update against the stored object.
        UpdateHashData hashData;
        _ServerCryptData serverCrypt;
        bool haveServerCrypt = false;
        if (update) {
            operation->SetProgress(0, size);
            operation->ChangeOpType(OperationType::StartUpdate);
            try {
                if (relay->StartUpdate(machineKey, objectName, hashData, &OnServerProgress, operation)) {
                    serverCrypt = hashData.m_CryptData;
                    haveServerCrypt = true;
                    resume = false;
                } else {
                    update = false;
                }
            } catch (CVException& e) {
                operation->ChangeOpType(OperationType::Write);
                if (!CanFallBack(e, config)) {
                    CV_RETHROW(e);
                }
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                                       "Block-level file update failed (falling back to normal upload)");
                update = false;
            }
            operation->ChangeOpType(OperationType::Write);
        }

        // 5. Resumable upload.
        ServerResumeData resumeData;
        if (resume && !update) {
            try {
                relay->StartResume(machineKey, objectName, size, resumeData);
                if (resumeData.m_ResumeOffset > 0) {
                    serverCrypt = resumeData.m_CryptData;
                    haveServerCrypt = true;
                }
            } catch (CVException& e) {
                if (!CanFallBack(e, config)) {
                    CV_RETHROW(e);
                }
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                                       "Resume server unavailable (falling back to normal upload)");
                resume = false;
                resumeData.m_ResumeOffset = 0;
            }
        }

        // 6. Headers: the cipher, then what a browser downloading the object is told.
        operation->SetProgress(0, size);
        CStr headers;
        CStr metadataPrefix = GetMetadataPrefix();
        WriteSetupEncryption(encrypt, &update, headers, operation, haveServerCrypt ? &serverCrypt : nullptr,
                             resume ? &resumeData : nullptr, GetKeyManager(), metadataPrefix);
        headers.AppendFormat("Content-Disposition: file; filename=%s\r\n", DispositionFileName(name).GetString());
        headers.AppendFormat("Content-Type: %s\r\n", GetMimeTypeForFile(pathText));

        // 7. The upload.
        CStr etag;
        int64_t sent = 0;
        const bool deflate = !encrypt;
        if (update) {
            operation->ChangeOpType(OperationType::WriteUpdate);
            bool uploaded = true;
            relay->UpdateFile(machineKey, objectName, hashData, size, source, userData, &OnServerIdle, operation,
                              headers, etag, deflate, &sent, uploaded);
        } else if (resume) {
            relay->ResumeUpload(machineKey, objectName, objectName, resumeData, size, source, userData, &OnServerIdle,
                                operation, headers, etag, deflate, &sent);
        } else {
            storage->WriteFile(objectName, size, source, userData, false, headers, &etag);
            sent = size;
        }
        bytesSent = sent;
        newVersion = etag;

        // 8. Attributes. The new attribute object is written before the old one goes: a failure
        // in between leaves two, which the next listing resolves, never none. A layout without
        // attributes caches none either, so that its listings don't change once they expire.
        CStr finalAttributes = existing != nullptr ? existing->attributes : CStr();
        if (attributes != nullptr && SupportsAttributes()) {
            if (finalAttributes != *attributes) {
                if (attributes->GetLength() > 0) {
                    CreateAttributesObject(pathText, cvfFileAttributes, *attributes);
                }
                if (finalAttributes.GetLength() > 0) {
                    DeleteAttributesObject(pathText, cvfFileAttributes, finalAttributes);
                }
            }
            finalAttributes = *attributes;
        }

        // 9. The parent's cached listing shows the new version; a listing that cannot take it is
        // dropped, so that the next look lists the server again.
        DirectoryEntry entry(pathText, false, size, Now(), 0, finalAttributes);
        try {
            GetDirectoryCache()->AddUpdateCachedDirectoryEntry(directory, &entry);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to update local directory cache");
            try {
                GetDirectoryCache()->DeleteCachedDirectory(directory);
            } catch (CVException& dropFailure) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, dropFailure, "Failed to drop cached listing of %s",
                                       directory.GetString());
            }
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// The archive of old versions

void CorvaneSimple::ArchiveFile(const char* path, const CStr* attributes, int64_t /*size*/, int64_t modifiedTime,
                                int runId, BackupJobConfig* job)
{
    bool sharedTime = false;
    CStr archivePath;
    int64_t archiveTime = 0;
    if (!GetFileArchivePath(path, modifiedTime, sharedTime, archivePath, archiveTime)) {
        return;
    }
    try {
        CStr archiveDirectory = GetBucketParentDirectory(archivePath, true);
        if (!PathExists(archiveDirectory)) {
            CreateDirectoryRecursive(archiveDirectory, runId);
        }
        // The archive gets no cached content of its own: nobody is about to read it.
        CopyMovePath(path, archivePath, true, false, true, runId);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    AddRecentArchive(path, modifiedTime, archiveTime, sharedTime);
    if (attributes != nullptr && attributes->GetLength() > 0 && SupportsAttributes()) {
        // The archived version shows when it was last modified; the copy already stands, so a
        // failure here only loses that detail.
        try {
            SetFileAttributes(archivePath, *attributes, runId);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to set attributes of archived version %s",
                                   archivePath.GetString());
        }
    }
    try {
        TrimArchiveOfFile(archivePath, runId, job);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionWarning, e, "Error");
    }
}

// ---------------------------------------------------------------------------------------------
// Resource-fork repair

void CorvaneSimple::RepairResourceForkHeader(const unsigned char in[kShortResourceForkSize],
                                             unsigned char out[kRepairedResourceForkSize])
{
    static const unsigned char kResourceForkDescriptor[12] = {0, 0, 0, 2, 0, 0, 0, 82, 0, 0, 0, 0};
    memcpy(out, in, 38);
    out[25] = 2;   // entry count
    out[33] = 50;  // the first entry's data now starts after two descriptors
    memcpy(out + 38, kResourceForkDescriptor, sizeof(kResourceForkDescriptor));
    memcpy(out + 50, in + 38, 32);
}

bool CorvaneSimple::FixBadResourceForkFile(const char* path)
{
    CStr pathText(path);
    ForkReader reader;
    try {
        ReadFile(pathText, &ForkReader::OnData, &reader, false, false, 0);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    // Every other size is left alone: rewriting a longer file from its first 70 bytes would cut
    // it short.
    if (reader.total != kShortResourceForkSize) {
        return false;
    }
    unsigned char repaired[kRepairedResourceForkSize];
    RepairResourceForkHeader(reader.data, repaired);
    BufferSource source{repaired, kRepairedResourceForkSize, 0};
    try {
        WriteFile(pathText, kRepairedResourceForkSize, &BufferSource::Read, &source, false, false, nullptr, nullptr,
                  nullptr, 0, nullptr);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    return true;
}
