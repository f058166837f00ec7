// The backup vault's storage on a 2.0-layout disk: databases and journals in pieces, chunks,
// information objects, deletion of a backup or a whole vault, and the routing of garbage
// collection to the relay server or to the client-side helper (declared in the marked block of
// CorvaneAdv.h).
//
// Objects of one vault G (names in BackupUtil.h), all plain objects of the bucket:
//
//     database piece n of backup b   BACKUPS/G/DB/b[/n]   bytes [n * P, (n + 1) * P) of the
//                                                         database, with the crypt headers that
//                                                         WriteSetupEncryption chose
//     journal piece n of backup b    BACKUPS/G/GC/b[/n]   the same for a journal
//     chunk c                        BACKUPS/G/CHUNKS/c   the chunk's bytes as supplied
//     information object             BACKUPS/NAMES/...    empty; the description is its name
//
// P is the piece size, 5 GiB (0x140000000 bytes). Bytes pass through here unchanged in both
// directions: the vault engine encrypts and compresses its own data.
//
// Every transfer and deletion ends with one operation-log line (kinds Read, Write and
// DeleteFile); a connection failure first makes the Internet check test the connection.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ActiveOperation.h"
#include "BackupDatabaseInfo.h"
#include "BackupUtil.h"
#include "BackupVaultListing.h"
#include "BaseStorageRequest.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneAdv.h"
#include "CorvaneCrypt.h"
#include "CorvaneRelayWrite.h"
#include "GarbageCollectionHelper.h"
#include "ServerSideSettings.h"
#include "VelmorDebug.h"
#include "VelmorServerRequest.h"
#include "VelmorTime.h"

namespace {

// Label of a database or journal write, both for the running operation and for its log line. Reads
// and deletions log the object name instead, and a write has no single name to give because it may
// span several pieces.
const char* const kDatabaseOperationPath = "Backup Database";
// Names the running operation of a chunk transfer only; the log lines of chunks carry the object's
// name.
const char* const kChunkOperationPath = "Backup Chunk";
// How many chunks a vault deletion lists at a time.
const uint64_t kDeleteChunkBatch = 500;

// 0 selects the database and every other value the journal, so 1 and 7 both mean a journal. The
// methods below that take a `type` all convert it here, which keeps reading, writing and counting
// on the same set of objects.
BackupDatabaseType DatabaseType(int type)
{
    return type == 0 ? BackupDatabaseTypeDatabase : BackupDatabaseTypeGCJournal;
}

// Forwards the pieces of a read to the caller, counting them and honouring the cancel flag.
struct ForwardedRead {
    // The caller's callback and its own context. The transfer layer gets ForwardReadPiece with
    // this struct as context, so the two must be swapped back before the caller is called.
    HTTPDataReceivedCallback callback = nullptr;
    void* userData = nullptr;
    // Null for a database read, which then neither reports progress nor looks at a cancel flag;
    // ReadChunkFile sets it.
    ActiveOperation* operation = nullptr;
    // Bytes the caller has accepted so far. It is what the log line reports, also when the read
    // breaks off halfway.
    int64_t bytes = 0;
};

// Sits between the transfer and the caller's callback. Cancelling works by throwing: the exception
// leaves through NetworkReadObject and reaches the catch block of the reading method, which logs
// the bytes counted so far and throws it on.
void ForwardReadPiece(const char* data, int length, const HTTPDataReceivedContext& context)
{
    ForwardedRead* read = static_cast<ForwardedRead*>(context.userData);
    if (read->operation != nullptr && read->operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The backup transfer was cancelled.");
    }
    // A fresh context with the same lengths but the caller's userData; handing on `context` itself
    // would give the caller a ForwardedRead pointer in place of its own.
    HTTPDataReceivedContext forwarded;
    forwarded.contentLength = context.contentLength;
    forwarded.totalLength = context.totalLength;
    forwarded.userData = read->userData;
    read->callback(data, length, forwarded);
    // Counted after the callback returns, so a piece that the callback refused by throwing is not
    // reported as read.
    read->bytes += length;
    if (read->operation != nullptr) {
        read->operation->ReportProgress(length, context.totalLength);
    }
}

// Forwards the caller's data source to an upload, counting and honouring the cancel flag.
struct ForwardedSource {
    HTTPDataSourceCallback source = nullptr;
    void* userData = nullptr;
    // Must be set, unlike in ForwardedRead: ForwardSourcePiece uses it without a null test.
    ActiveOperation* operation = nullptr;
    // The total given with each progress report; it does not limit what the source may supply.
    int64_t size = 0;
};

// The upload side of the same idea: the cancel flag is tested before the caller's source is asked,
// so no further data is drawn from it after a cancel. The source's return value and `*produced` go
// back to the upload unchanged.
bool ForwardSourcePiece(char* buffer, int* produced, int capacity, void* context)
{
    ForwardedSource* source = static_cast<ForwardedSource*>(context);
    if (source->operation->IsCancelled()) {
        CV_THROW(xOperationAborted, "The backup transfer was cancelled.");
    }
    bool more = source->source(buffer, produced, capacity, source->userData);
    // A call that produced nothing, such as a last one that only signals the end, reports no
    // progress.
    if (*produced > 0) {
        source->operation->ReportProgress(*produced, source->size);
    }
    return more;
}

// The backup id in a listed database or journal name; a name that does not read is skipped
// with a warning, so that one stray object does not hide the vault's other backups.
bool ReadBackupID(const char* name, const char* warning, int32_t& backupID)
{
    try {
        // Assigned only when the name could be read; on failure the caller's variable keeps its
        // earlier value, so the result must be tested before the id is used.
        backupID = BackupUtil::GetBackupID(name);
        return true;
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "%s", warning);
        return false;
    }
}

// State of one database listing. `list` holds the entries and is what the caller receives;
// `byBackup` only points into it, so that a further piece finds the entry of its backup. The map
// must not be used once the list has been deleted.
struct DatabaseListing {
    CStr vaultGUID;
    BackupDatabaseInfoList* list = nullptr;
    std::map<int32_t, BackupDatabaseInfo*> byBackup;
    // Backups that have a journal. Only the presence of a key counts, never the stored bool.
    std::map<int32_t, bool> journals;
};

// Turns the listed objects of a vault into one entry per backup where the pieces can be merged:
// the first object of a backup makes the entry, and later ones are merged into it. For objects 4,
// 4/1 and 5 the list ends with two entries, 4 being made of two pieces, provided CanMerge accepts
// the second.
bool OnDatabaseObject(FoundObjectType type, const char* name, int64_t size, int64_t, const char*, void* context)
{
    // Anything but an object, such as a common prefix, is passed over, and true keeps the listing
    // going.
    if (type != FoundObject) {
        return true;
    }
    DatabaseListing* listing = static_cast<DatabaseListing*>(context);
    int32_t backupID = 0;
    if (!ReadBackupID(name, "Failed to parse backup database name", backupID)) {
        return true;
    }
    std::unique_ptr<BackupDatabaseInfo> info(new BackupDatabaseInfo(listing->vaultGUID, backupID, size));
    auto found = listing->byBackup.find(backupID);
    if (found != listing->byBackup.end() && found->second->CanMerge(*info)) {
        found->second->MergeWith(*info);
        return true;
    }
    // Only a new entry needs the flag; a merged piece belongs to an entry that already has it. The
    // journals must therefore be known before the first database object arrives.
    info->hasJournal = listing->journals.count(backupID) != 0;
    listing->byBackup[backupID] = info.get();
    // The list takes the entry over here. Until this line the unique_ptr frees it, which covers
    // the merge path above, where the temporary entry is no longer needed.
    listing->list->PutRear(info.release());
    return true;
}

struct JournalListing {
    CStr vaultGUID;
    BackupGCJournalInfoList* list = nullptr;
};

// Makes one entry per object and merges nothing: a journal of three pieces appears three times
// with the same backup id. GetBackupDatabaseBlockCount relies on this when it counts the entries.
bool OnJournalObject(FoundObjectType type, const char* name, int64_t size, int64_t, const char*, void* context)
{
    if (type != FoundObject) {
        return true;
    }
    JournalListing* listing = static_cast<JournalListing*>(context);
    int32_t backupID = 0;
    if (!ReadBackupID(name, "Failed to parse cleanup journal name", backupID)) {
        return true;
    }
    listing->list->PutRear(new BackupGCJournalInfo(listing->vaultGUID, backupID, size));
    return true;
}

struct ChunkListing {
    CStr vaultGUID;
    ChunkFileInfoList* list = nullptr;
    // Upper bound for the entries in `list`, tested before each object is taken.
    uint64_t maximum = 0;
};

// Stops the listing by returning false once the list is full. Names that cannot be parsed add no
// entry, so they do not use up the maximum.
bool OnChunkObject(FoundObjectType type, const char* name, int64_t size, int64_t, const char*, void* context)
{
    ChunkListing* listing = static_cast<ChunkListing*>(context);
    if (static_cast<uint64_t>(listing->list->Count()) >= listing->maximum) {
        return false;
    }
    if (type != FoundObject) {
        return true;
    }
    try {
        // Only the number and size are kept; the object name is built again from the number when
        // the chunk is read or deleted.
        listing->list->PutRear(CorvaneAdv::ParseChunkFileName(listing->vaultGUID, name, size));
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Failed to parse chunk file name");
    }
    return true;
}

// Every object name under a prefix, in listing order.
bool CollectName(FoundObjectType type, const char* name, int64_t, int64_t, const char*, void* context)
{
    if (type == FoundObject) {
        static_cast<std::vector<CStr>*>(context)->push_back(CStr(name));
    }
    return true;
}

// Finishes the listing before it returns, so callers can delete the named objects without changing
// a listing that is still running. The names of one prefix are all held in memory at once.
std::vector<CStr> ListNames(BaseStorageRequest* storage, const char* prefix)
{
    std::vector<CStr> names;
    storage->GetObjectListCB(prefix, &CollectName, &names, nullptr, 0, nullptr);
    return names;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Helpers

BaseStorageRequest* CorvaneAdv::RequireVaultStorage(const char* what)
{
    // `what` becomes the text of the exception, so it should state the condition that failed. The
    // returned pointer is the disk's own member and must not be deleted.
    if (storageRequest == nullptr) {
        CV_THROW(xAssertFailed, what);
    }
    return storageRequest;
}

// Identifies this machine's configuration to the relay server and goes along with its update and
// cleanup calls. Without a running configuration, or one without a parent, the key is empty rather
// than an error.
CStr CorvaneAdv::GetVaultMachineKey()
{
    if (m_RunningConfig != nullptr && m_RunningConfig->parent != nullptr) {
        return m_RunningConfig->parent->configGUID.value;
    }
    return CStr();
}

CStr CorvaneAdv::ReadServerOption(const char* name, const char* defaultValue)
{
    // A reader that has been set replaces the server's options altogether: neither the proxy nor
    // ServerSideSettings is touched.
    if (m_ServerOptionReader) {
        return m_ServerOptionReader(name, defaultValue);
    }
    CStr proxy;
    if (m_RunningConfig != nullptr && m_RunningConfig->parent != nullptr) {
        proxy = m_RunningConfig->parent->proxyServer.GetPackedString();
    }
    // Once loaded the options document is kept for the life of the process.
    return ServerSideSettings::Instance().GetSetting(name, defaultValue, proxy, -1);
}

// Decides where each cleanup step goes: a helper means the session runs in this client, null means
// it belongs to the relay server. The result is a shared pointer, so the helper stays alive for
// the step even if GCComplete takes the session out of the map meanwhile.
std::shared_ptr<GarbageCollectionHelper> CorvaneAdv::FindClientSideGCSession(const char* session)
{
    VAutoMutex lock(&m_GCSessionsLock);
    // A null session is looked up as the empty text, because a std::string must not be built from
    // a null pointer.
    auto found = m_GCSessions.find(session != nullptr ? session : "");
    return found != m_GCSessions.end() ? found->second : nullptr;
}

size_t CorvaneAdv::OpenClientSideGCSessionCount()
{
    VAutoMutex lock(&m_GCSessionsLock);
    return m_GCSessions.size();
}

// ---------------------------------------------------------------------------------------------
// Vault descriptions

BackupVaultInfoList* CorvaneAdv::GetBackupVaultList()
{
    return backupvaultlisting::ListBackupVaults(RequireVaultStorage("storageRequest != NULL"));
}

BackupVaultInfo* CorvaneAdv::ParseBlockBackupName(const char* objectName)
{
    return backupvaultlisting::ParseBlockBackupName(objectName);
}

BackupVaultInfo* CorvaneAdv::GetBackupVaultInfo(const char* vaultGUID)
{
    return backupvaultlisting::FindBackupVault(RequireVaultStorage("storageRequest != NULL"), vaultGUID);
}

// Records a vault's description, which lives in the object's name, so a changed description means
// a new object and the removal of the old one. The old values count only when all three are given;
// with one of them null nothing is deleted. Both names use the same `timeStamp`, so only the
// configuration, machine and computer values can make them differ.
void CorvaneAdv::WriteBackupInfo(const char* vaultGUID, const char* configGUID, const char* machineId,
                                 const char* computerName, int64_t timeStamp, const char* oldConfigGUID,
                                 const char* oldMachineId, const char* oldComputerName)
{
    BaseStorageRequest* storage = RequireVaultStorage("storageRequest != NULL");
    CStr name = BackupUtil::GetBackupInfoObjectName(vaultGUID, configGUID, machineId, computerName, timeStamp);
    // Written before the old object is deleted: if the work stops in between, the vault is
    // described twice for a while, but never left without a description.
    storage->UploadEmptyFile(name, false);
    if (oldConfigGUID != nullptr && oldMachineId != nullptr && oldComputerName != nullptr) {
        CStr oldName =
            BackupUtil::GetBackupInfoObjectName(vaultGUID, oldConfigGUID, oldMachineId, oldComputerName, timeStamp);
        // Unchanged values name the object just written: deleting it would hide the vault.
        if (strcmp(oldName, name) != 0) {
            storage->DeleteFile(oldName);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Databases and journals

BackupGCJournalInfoList* CorvaneAdv::GetBackupGCJournals(const char* vaultGUID)
{
    // The returned list holds one entry per journal object, not per backup, and is to be freed
    // with DeleteBackupGCJournalList.
    BaseStorageRequest* storage = RequireVaultStorage("storageRequest != NULL");
    JournalListing listing;
    listing.vaultGUID = vaultGUID;
    listing.list = new BackupGCJournalInfoList();
    try {
        CStr prefix = BackupUtil::GetBackupDatabasesObjectPrefix(vaultGUID, BackupDatabaseTypeGCJournal);
        storage->GetObjectListCB(prefix, &OnJournalObject, &listing, nullptr, 0, nullptr);
    } catch (CVException& e) {
        // After a failed listing the entries gathered so far are freed and the exception goes on;
        // a partial list is never returned as if it were complete.
        DeleteBackupGCJournalList(listing.list);
        CV_RETHROW(e);
    }
    return listing.list;
}

// Lists the journals first and the databases second, then returns a list that the caller frees
// with DeleteBackupDatabaseList. It costs two listings, so callers that need several facts should
// take them from one result.
BackupDatabaseInfoList* CorvaneAdv::GetBackupDatabases(const char* vaultGUID)
{
    BaseStorageRequest* storage = RequireVaultStorage("storageRequest != NULL");
    DatabaseListing listing;
    listing.vaultGUID = vaultGUID;
    listing.list = new BackupDatabaseInfoList();
    try {
        CStr prefix = BackupUtil::GetBackupDatabasesObjectPrefix(vaultGUID, BackupDatabaseTypeDatabase);
        // The custom deleter frees the journal list on every way out, including an exception from
        // the database listing below.
        std::unique_ptr<BackupGCJournalInfoList, void (*)(BackupGCJournalInfoList*)> journals(
            GetBackupGCJournals(vaultGUID), [](BackupGCJournalInfoList* list) { DeleteBackupGCJournalList(list); });
        for (BackupGCJournalInfo* journal = journals->BeginIteration(); journal != nullptr;
             journal = journals->NextItem(journal)) {
            // Several pieces of one journal set the same key again, which changes nothing.
            listing.journals[journal->backupID] = true;
        }
        storage->GetObjectListCB(prefix, &OnDatabaseObject, &listing, nullptr, 0, nullptr);
    } catch (CVException& e) {
        DeleteBackupDatabaseList(listing.list);
        CV_RETHROW(e);
    }
    return listing.list;
}

// Finds the number of pieces by listing the whole vault, not by asking for one backup. 0 means
// that the backup has no object of this type, which ReadBackupDatabase turns into an exception.
int CorvaneAdv::GetBackupDatabaseBlockCount(const char* vaultGUID, int backupId, int type)
{
    int count = 0;
    if (DatabaseType(type) == BackupDatabaseTypeDatabase) {
        BackupDatabaseInfoList* list = GetBackupDatabases(vaultGUID);
        for (BackupDatabaseInfo* info = list->BeginIteration(); info != nullptr; info = list->NextItem(info)) {
            if (info->backupID == backupId) {
                // For databases the listing has already merged the pieces, so the count is read
                // from the entry, whereas the journal branch has to add up entries.
                count = info->pieceCount;
            }
        }
        DeleteBackupDatabaseList(list);
    } else {
        // A journal's pieces are counted on their own: the database of the same backup may have
        // another number of pieces, and reading by its count would cut the journal short or ask
        // for pieces that do not exist.
        BackupGCJournalInfoList* list = GetBackupGCJournals(vaultGUID);
        for (BackupGCJournalInfo* info = list->BeginIteration(); info != nullptr; info = list->NextItem(info)) {
            if (info->backupID == backupId) {
                ++count;
            }
        }
        DeleteBackupGCJournalList(list);
    }
    return count;
}

// Passes the pieces to one callback in ascending order, so that the caller receives the database
// as one continuous stream, and returns their number. The lengths in the callback's context belong
// to the current piece, not to the whole database.
int CorvaneAdv::ReadBackupDatabase(const char* vaultGUID, int backupId, int type, HTTPDataReceivedCallback callback,
                                   void* userData, int runId)
{
    const int pieces = GetBackupDatabaseBlockCount(vaultGUID, backupId, type);
    if (pieces == 0) {
        CV_THROW(xMissingBackupVault, "Could not find backup vault database object");
    }
    for (int piece = 0; piece < pieces; ++piece) {
        CStr name = BackupUtil::GetBackupDBObjectName(vaultGUID, backupId, DatabaseType(type), piece);
        // New for each piece, so each log line reports the bytes of its own piece.
        ForwardedRead read;
        read.callback = callback;
        read.userData = userData;
        const int64_t start = Now();
        try {
            NetworkReadObject(name, &ForwardReadPiece, nullptr, &read);
        } catch (CVException& e) {
            // Pieces before the failed one have already reached the callback, so after an
            // exception the caller must discard what it received.
            LogNetworkOperation(runId, Read, name, read.bytes, read.bytes, start, &e);
            CV_RETHROW(e);
        }
        LogNetworkOperation(runId, Read, name, read.bytes, read.bytes, start, nullptr);
    }
    return pieces;
}

// Cuts the source into pieces and returns the bytes sent, which can be fewer than `size` when
// pieces go out as block-level updates. The source is read strictly forward: each piece continues
// where the one before ended.
int64_t CorvaneAdv::WriteBackupDatabase(const char* vaultGUID, int backupId, int baseBackupId, int type, int64_t size,
                                        HTTPDataSourceCallback source, void* userData, int runId)
{
    ActiveOperation operation(nullptr, Write, kDatabaseOperationPath);
    const int64_t start = Now();
    // A positive m_VaultPieceSize replaces the normal piece size. Reading does not depend on the
    // value, since it goes by the objects found.
    const int64_t pieceSize = m_VaultPieceSize > 0 ? m_VaultPieceSize : kVaultPieceSize;
    int64_t total = 0;
    try {
        int64_t offset = 0;
        int piece = 0;
        // The body runs at least once, so an empty database still gets its piece 0 and can be
        // found later. With 5 GiB pieces, 12 GiB gives lengths of 5, 5 and 2 GiB, and `piece` ends
        // at 3; exactly 10 GiB gives two pieces and no empty third one.
        do {
            const int64_t remaining = size - offset;
            const int64_t pieceLength = remaining < pieceSize ? remaining : pieceSize;
            total += WriteBackupDatabaseHelper(vaultGUID, backupId, baseBackupId, type, pieceLength, source, piece,
                                               userData, &operation);
            offset += pieceLength;
            ++piece;
        } while (offset < size && !operation.IsCancelled());
        // After a cancel `piece` counts only what was written so far. Clearing up by that number
        // would delete higher pieces of the earlier version, so it is done only after a run that
        // was not cancelled.
        if (!operation.IsCancelled()) {
            DeleteStaleDatabasePieces(vaultGUID, backupId, type, piece, runId);
        }
    } catch (CVException& e) {
        LogNetworkOperation(runId, Write, kDatabaseOperationPath, size, total, start, &e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, Write, kDatabaseOperationPath, size, total, start, nullptr);
    return total;
}

// Stores one piece, either whole or as an update against the same piece number of the base backup,
// and returns the bytes sent. Each obstacle to starting an update only clears `update` and leads
// to the normal upload. That is possible because the source has not been read by then; from the
// upload on, failures go to the caller.
int64_t CorvaneAdv::WriteBackupDatabaseHelper(const char* vaultGUID, int backupId, int baseBackupId, int type,
                                              int64_t pieceLength, HTTPDataSourceCallback source, int piece,
                                              void* userData, ActiveOperation* operation)
{
    BaseStorageRequest* storage = RequireVaultStorage("storageRequest != NULL");
    VelmorServerRequest* relay = relayRequest;
    const BackupDatabaseType databaseType = DatabaseType(type);
    CStr pieceName = BackupUtil::GetBackupDBObjectName(vaultGUID, backupId, databaseType, piece);
    CStr machineKey = GetVaultMachineKey();

    // 1-2. A block-level update against the same piece of the base backup.
    bool update = baseBackupId >= 1 && relay != nullptr && ShouldUpdate("", pieceLength);
    UpdateHashData hashData;
    _ServerCryptData serverCrypt;
    bool haveServerCrypt = false;
    if (update) {
        CStr oldName = BackupUtil::GetBackupDBObjectName(vaultGUID, baseBackupId, databaseType, piece);
        operation->SetProgress(0, pieceLength);
        operation->ChangeOpType(StartUpdate);
        try {
            if (relay->StartUpdate(machineKey, oldName, hashData, &OnServerProgress, operation)) {
                // The crypt data that came with the base piece's hashes is kept for
                // WriteSetupEncryption, which gets it only if the update could be started.
                serverCrypt = hashData.m_CryptData;
                haveServerCrypt = true;
            } else {
                update = false;
            }
        } catch (CVException& e) {
            update = false;
            // 404 is expected when the base backup has no such piece, for instance piece 2 of a
            // database whose base had only pieces 0 and 1. Other failures leave a warning, but the
            // piece is uploaded whole in either case.
            if (e.resultCode != 404) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                                       "Database file update failed (falling back to normal upload)");
            }
        }
        // Restored whether or not the update could be started, since a normal upload may follow.
        operation->ChangeOpType(Write);
    }

    // 3. The crypt headers only record the parameters; the bytes go out as supplied.
    operation->SetProgress(0, pieceLength);
    CStr headers;
    ServerResumeData noResume;
    CStr metadataPrefix = GetMetadataPrefix();
    // `update` is passed by address, so the choice between upload and update is made after this
    // call, on the value it leaves behind.
    WriteSetupEncryption(GetEncryptionKey().NotEmpty(), &update, headers, operation,
                         haveServerCrypt ? &serverCrypt : nullptr, &noResume, GetKeyManager(), metadataPrefix);

    // 4-5. The upload.
    CStr etag;
    if (!update) {
        storage->WriteFile(pieceName, pieceLength, source, userData, false, headers, &etag);
        return pieceLength;
    }
    operation->ChangeOpType(WriteUpdate);
    int64_t sent = 0;
    bool updated = false;
    // The update reads from the same source as a whole upload would and is given the full piece
    // length; `sent` receives what counts towards the total that WriteBackupDatabase returns and
    // logs.
    relay->UpdateFile(machineKey, pieceName, hashData, pieceLength, source, userData, &OnServerIdle, operation, headers,
                      etag, false, &sent, updated);
    if (!updated) {
        // 304: the piece is byte for byte its base piece, and the relay stored nothing. The
        // piece is made by a server-side copy of the base piece, so that the copy being
        // written is whole on its own (its base may be pruned later).
        CStr oldName = BackupUtil::GetBackupDBObjectName(vaultGUID, baseBackupId, databaseType, piece);
        relay->CopyFile(oldName, pieceName, headers, &OnServerProgress, operation, nullptr);
    }
    operation->ChangeOpType(Write);
    return sent;
}

// A database written again with fewer pieces than before would otherwise be read back with the
// old pieces after the new ones: the reader counts every object under the extra-pieces prefix.
void CorvaneAdv::DeleteStaleDatabasePieces(const char* vaultGUID, int backupId, int type, int pieces, int runId)
{
    BaseStorageRequest* storage = RequireVaultStorage("storageRequest != NULL");
    const BackupDatabaseType databaseType = DatabaseType(type);
    std::set<std::string> written;
    // Starts at 1 because piece 0 has no number in its name and does not appear under the
    // extra-pieces prefix. When a database shrinks from four pieces to two, only piece 1 is in the
    // set, so pieces 2 and 3 are deleted; with a single piece the set is empty and every extra
    // piece goes.
    for (int piece = 1; piece < pieces; ++piece) {
        written.insert(BackupUtil::GetBackupDBObjectName(vaultGUID, backupId, databaseType, piece).GetString());
    }
    CStr extraPrefix = BackupUtil::GetBackupDBExtraBlocksObjectPrefix(vaultGUID, backupId, databaseType);
    for (const CStr& name : ListNames(storage, extraPrefix)) {
        if (written.count(name.GetString()) != 0) {
            continue;
        }
        VELMOR_DEBUG_PRINT(4, "Deleting the stale database piece \"%s\"", name.GetString());
        DeleteVaultObject(storage, name, runId);
    }
}

// Deletes one object and writes its log line, whether it succeeds or fails. A failure is thrown
// on, so a loop over several objects ends at the first one that cannot be deleted and leaves the
// rest in place.
void CorvaneAdv::DeleteVaultObject(BaseStorageRequest* storage, const CStr& name, int runId)
{
    const int64_t start = Now();
    try {
        storage->DeleteFile(name);
    } catch (CVException& e) {
        LogNetworkOperation(runId, DeleteFile, name, 0, 0, start, &e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, DeleteFile, name, 0, 0, start, nullptr);
}

void CorvaneAdv::DeleteBackupDatabase(const char* vaultGUID, int backupId, int runId)
{
    BaseStorageRequest* storage = RequireVaultStorage("NULL != storageRequest");
    CStr extraPrefix = BackupUtil::GetBackupDBExtraBlocksObjectPrefix(vaultGUID, backupId, BackupDatabaseTypeDatabase);
    // The numbered pieces go before piece 0. If one of them cannot be deleted, the exception
    // leaves piece 0 standing, so the backup is still listed and the deletion can be run again.
    for (const CStr& name : ListNames(storage, extraPrefix)) {
        VELMOR_DEBUG_PRINT(5, "Deleting Backup DB block file \"%s\"", name.GetString());
        DeleteVaultObject(storage, name, runId);
    }

    CStr databaseName = BackupUtil::GetBackupDBObjectName(vaultGUID, backupId, BackupDatabaseTypeDatabase, 0);
    CStr journalName = BackupUtil::GetBackupDBObjectName(vaultGUID, backupId, BackupDatabaseTypeGCJournal, 0);
    VELMOR_DEBUG_PRINT(5, "Deleting Backup DB file \"%s\"", databaseName.GetString());
    const int64_t start = Now();
    try {
        storage->DeleteFile(databaseName);
    } catch (CVException& e) {
        LogNetworkOperation(runId, DeleteFile, databaseName, 0, 0, start, &e);
        CV_RETHROW(e);
    }
    // A failure here is only noted in the debug output: the database is already gone, and the
    // method counts as successful without a journal.
    try {
        storage->DeleteFile(journalName);
    } catch (CVException& e) {
        // Most backups have no journal.
        VELMOR_DEBUG_EXCEPTION(5, ExceptionWarning, e, "No cleanup journal deleted for \"%s\"",
                               databaseName.GetString());
    }
    LogNetworkOperation(runId, DeleteFile, databaseName, 0, 0, start, nullptr);
}

// Deletes the databases, then the journals, the chunks and finally the information object. Since
// that object is what makes the vault appear in the vault list, a deletion that breaks off leaves
// the vault visible and can be repeated; the repeat simply lists what is left.
void CorvaneAdv::DeleteEntireBackup(const char* vaultGUID, int runId)
{
    // Registered with the disk's active operations, while the transfers in this part are created
    // with a null list.
    ActiveOperation operation(GetActiveOperations(), DeleteVault, vaultGUID);
    try {
        BaseStorageRequest* storage = RequireVaultStorage("storageRequest !=0");
        BackupDatabaseInfoList* databases = GetBackupDatabases(vaultGUID);
        // The ids are copied out so that the list can be freed before the deletions, any of which
        // may throw.
        std::vector<int32_t> backups;
        for (BackupDatabaseInfo* info = databases->BeginIteration(); info != nullptr;
             info = databases->NextItem(info)) {
            backups.push_back(info->backupID);
        }
        DeleteBackupDatabaseList(databases);
        for (int32_t backupId : backups) {
            DeleteBackupDatabase(vaultGUID, backupId, runId);
        }

        // Journal pieces that no database deletion reached (pieces past the first, or journals
        // whose database is already gone) belong to the vault too.
        CStr journalPrefix = BackupUtil::GetBackupDatabasesObjectPrefix(vaultGUID, BackupDatabaseTypeGCJournal);
        for (const CStr& name : ListNames(storage, journalPrefix)) {
            DeleteVaultObject(storage, name, runId);
        }

        // Each round lists from the start again, which works because the chunks of the round
        // before are gone. With 1200 chunks the rounds delete 500, 500 and 200, and a fourth,
        // empty listing ends the loop.
        for (;;) {
            ChunkFileInfoList* chunks = GetChunkFileList(vaultGUID, kDeleteChunkBatch);
            const long count = chunks->Count();
            std::vector<int64_t> numbers;
            for (ChunkFileInfo* chunk = chunks->BeginIteration(); chunk != nullptr; chunk = chunks->NextItem(chunk)) {
                numbers.push_back(chunk->chunkNumber);
            }
            DeleteChunkFileList(chunks);
            if (count == 0) {
                break;
            }
            for (int64_t number : numbers) {
                DeleteChunkFile(vaultGUID, number, runId);
            }
        }

        CStr infoName = backupvaultlisting::FindBackupVaultObjectName(storage, vaultGUID);
        // An empty name means that the vault has no information object, as after an earlier
        // deletion that got this far; then nothing is left to do.
        if (infoName.NotEmpty()) {
            VELMOR_DEBUG_PRINT(5, "Deleting Backup Info file %s", infoName.GetString());
            storage->DeleteFile(infoName);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// ---------------------------------------------------------------------------------------------
// Chunks

ChunkFileInfo* CorvaneAdv::ParseChunkFileName(const char* vaultGUID, const char* objectName, int64_t size)
{
    // Only the presence of a "/" is tested here; reading the number is left to BackupUtil. A null
    // name is reported as an empty one, because a null pointer must not reach the %s.
    if (objectName == nullptr || strchr(objectName, '/') == nullptr) {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid chunk file: %s", objectName != nullptr ? objectName : "");
    }
    return new ChunkFileInfo(vaultGUID, BackupUtil::GetBackupChunkNumber(objectName), size);
}

void CorvaneAdv::ReadChunkFile(const char* vaultGUID, int64_t chunkId, HTTPDataReceivedCallback callback,
                               void* userData, int runId)
{
    ActiveOperation operation(nullptr, Read, kChunkOperationPath);
    CStr name = BackupUtil::GetBackupChunkObjectName(vaultGUID, chunkId);
    ForwardedRead read;
    read.callback = callback;
    read.userData = userData;
    // Gives the read its cancel flag and progress, which a database read does without.
    read.operation = &operation;
    const int64_t start = Now();
    try {
        NetworkReadObject(name, &ForwardReadPiece, nullptr, &read);
    } catch (CVException& e) {
        // Both byte counts are those that arrived, since the size of the chunk is not known from
        // the call.
        LogNetworkOperation(runId, Read, name, read.bytes, read.bytes, start, &e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, Read, name, read.bytes, read.bytes, start, nullptr);
}

// Uploads a chunk as one object with no extra headers, unlike a database piece, which carries
// crypt headers. A chunk is not split, whatever its size.
void CorvaneAdv::WriteChunkFile(const char* vaultGUID, int64_t chunkId, int64_t size, HTTPDataSourceCallback source,
                                void* userData, int runId)
{
    BaseStorageRequest* storage = RequireVaultStorage("storageRequest != NULL");
    ActiveOperation operation(nullptr, Write, kChunkOperationPath);
    operation.SetProgress(0, size);
    CStr name = BackupUtil::GetBackupChunkObjectName(vaultGUID, chunkId);
    ForwardedSource forwarded;
    forwarded.source = source;
    forwarded.userData = userData;
    forwarded.operation = &operation;
    forwarded.size = size;
    const int64_t start = Now();
    try {
        storage->WriteFile(name, size, &ForwardSourcePiece, &forwarded, false, nullptr, nullptr);
    } catch (CVException& e) {
        // A failed upload logs what the source had supplied by then, taken from the operation's
        // progress, against the full size.
        LogNetworkOperation(runId, Write, name, size, operation.GetProgress(), start, &e);
        CV_RETHROW(e);
    }
    LogNetworkOperation(runId, Write, name, size, size, start, nullptr);
}

void CorvaneAdv::DeleteChunkFile(const char* vaultGUID, int64_t chunkId, int runId)
{
    BaseStorageRequest* storage = RequireVaultStorage("storageRequest != NULL");
    CStr name = BackupUtil::GetBackupChunkObjectName(vaultGUID, chunkId);
    DeleteVaultObject(storage, name, runId);
}

// Returns at most `maximumCount` entries in a list to be freed with DeleteChunkFileList. It has no
// way to continue from an earlier call: a second call begins at the first chunk again.
ChunkFileInfoList* CorvaneAdv::GetChunkFileList(const char* vaultGUID, uint64_t maximumCount)
{
    BaseStorageRequest* storage = RequireVaultStorage("storageRequest != NULL");
    ChunkListing listing;
    listing.vaultGUID = vaultGUID;
    listing.maximum = maximumCount;
    listing.list = new ChunkFileInfoList();
    // Answered without a request to the store.
    if (maximumCount == 0) {
        return listing.list;
    }
    try {
        CStr prefix = BackupUtil::GetBackupChunksObjectPrefix(vaultGUID);
        // The page limit is an int, so a larger maximum, say 3000000000, would not fit and becomes
        // 0, the value the other listings pass. The bound itself is still kept by OnChunkObject,
        // so the limit only avoids asking for more names than needed.
        const int pageLimit = maximumCount > static_cast<uint64_t>(INT_MAX) ? 0 : static_cast<int>(maximumCount);
        storage->GetObjectListCB(prefix, &OnChunkObject, &listing, nullptr, pageLimit, nullptr);
    } catch (CVException& e) {
        DeleteChunkFileList(listing.list);
        CV_RETHROW(e);
    }
    return listing.list;
}

// Returns the ids that have no object: for 3, 7 and 9 with only 7 absent, the result holds 7. It
// makes one existence check per id, so the time grows with the set. An exception from a check ends
// the method, so a failed check is not reported as a missing chunk.
std::set<int64_t> CorvaneAdv::CheckStorageForChunks(const char* vaultGUID, const std::set<int64_t>& chunkIds)
{
    std::set<int64_t> missing;
    // Tested before the storage is required, so an empty question is answered even on a disk
    // without storage.
    if (chunkIds.empty()) {
        return missing;
    }
    BaseStorageRequest* storage = RequireVaultStorage("storageRequest != NULL");
    for (int64_t chunkId : chunkIds) {
        if (!storage->CheckObjectExists(BackupUtil::GetBackupChunkObjectName(vaultGUID, chunkId))) {
            missing.insert(chunkId);
        }
    }
    return missing;
}

// ---------------------------------------------------------------------------------------------
// Garbage collection

// A client-side session's id is the collector's own session id, "/" and the vault GUID: unique
// per vault, so that every step finds its own collector.
CStr CorvaneAdv::GCStart(const char* vaultGUID, int runId, const std::atomic<bool>* cancel)
{
    // Only a value that reads as 1 selects the relay server, which is also the default. Any other
    // number or text, "0" for example, goes straight to the client-side helper.
    if (atoi(ReadServerOption("serversidegc", "1")) == 1) {
        try {
            if (relayRequest == nullptr) {
                // Thrown inside the try block on purpose, so that a disk without a relay takes the
                // same way to the client-side helper as a relay that fails.
                CV_THROW(xAssertFailed, "The disk has no relay server");
            }
            // A relay session is not entered in m_GCSessions; its absence there is how the later
            // steps recognise it. `cancel` and `runId` are not passed on this path.
            return relayRequest->GCStart(GetVaultMachineKey(), vaultGUID);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e,
                                   "Unable to perform server-side backup cleanup, falling back to client-side");
        }
    }
    auto helper = std::make_shared<GarbageCollectionHelper>();
    helper->SetBackupGUID(vaultGUID);
    helper->SetCorvane(this);
    helper->SetCancelFlag(cancel);
    // Runs before the lock is taken, so a slow start does not hold up the steps of other sessions.
    // If it throws, nothing has been entered in the map.
    CStr session = helper->GCStart(runId);
    session += "/";
    session += vaultGUID;
    VAutoMutex lock(&m_GCSessionsLock);
    // Creates an empty slot or finds the one of an earlier start for the same vault. The reference
    // stays valid only while the entry exists, hence the lock until the end of the method.
    std::shared_ptr<GarbageCollectionHelper>& slot = m_GCSessions[session.GetString()];
    if (slot) {
        VELMOR_DEBUG_PRINT(3, "Dropping the unfinished client-side cleanup session of vault %s", vaultGUID);
    }
    slot = helper;
    return session;
}

void CorvaneAdv::GCCreateChunk(const char* session, int64_t chunkId, int runId)
{
    if (std::shared_ptr<GarbageCollectionHelper> helper = FindClientSideGCSession(session)) {
        // The helper is addressed by its own constant session id, not by `session`, which has the
        // vault GUID appended and serves only to find the helper.
        helper->GCCreateChunk(GarbageCollectionHelper::kSessionID, chunkId, runId);
    }
    // The relay server makes its destination chunks itself.
}

// The helper already knows its vault and takes the chunk's number, whereas the relay is given the
// full object name. The other arguments and the result have the same meaning to the caller on both
// paths.
bool CorvaneAdv::GCDownloadAndRepackChunk(const char* vaultGUID, const char* session, int64_t chunkId, CStr& moveMap,
                                          int runId)
{
    if (std::shared_ptr<GarbageCollectionHelper> helper = FindClientSideGCSession(session)) {
        return helper->GCDownloadAndRepackChunk(GarbageCollectionHelper::kSessionID, chunkId, moveMap, runId);
    }
    // Reached by every session that is not in the map, so a client-side id used after GCComplete
    // also ends up here; on a disk without a relay it fails at this check.
    CV_ASSERT(relayRequest != nullptr);
    return relayRequest->GCDownloadAndRepackChunk(GetVaultMachineKey(), session, moveMap,
                                                  BackupUtil::GetBackupChunkObjectName(vaultGUID, chunkId));
}

bool CorvaneAdv::GCUploadChunk(const char* vaultGUID, const char* session, int64_t chunkId, int runId)
{
    if (std::shared_ptr<GarbageCollectionHelper> helper = FindClientSideGCSession(session)) {
        return helper->GCUploadChunk(GarbageCollectionHelper::kSessionID, chunkId, runId);
    }
    CV_ASSERT(relayRequest != nullptr);
    return relayRequest->GCUploadChunk(GetVaultMachineKey(), session, chunkId,
                                       BackupUtil::GetBackupChunkObjectName(vaultGUID, chunkId));
}

// Ends a session of either kind. A client-side one is taken out of the map first, so it can be
// completed only once, and it stays removed even if its completion throws.
void CorvaneAdv::GCComplete(const char* session, int runId)
{
    // Declared outside the locked block: it keeps the helper alive after the erase, and the lock
    // is released before the completion runs, so other sessions are not blocked meanwhile.
    std::shared_ptr<GarbageCollectionHelper> helper;
    {
        VAutoMutex lock(&m_GCSessionsLock);
        auto found = m_GCSessions.find(session != nullptr ? session : "");
        if (found != m_GCSessions.end()) {
            helper = found->second;
            m_GCSessions.erase(found);
        }
    }
    if (helper) {
        helper->GCComplete(GarbageCollectionHelper::kSessionID, runId);
        return;
    }
    CV_ASSERT(relayRequest != nullptr);
    relayRequest->GCComplete(GetVaultMachineKey(), session);
}

// Validation is on unless the server option says otherwise; like the cleanup option it must read
// as 1.
bool CorvaneAdv::CanRunValidation()
{
    return atoi(ReadServerOption("chunkvalidation", "1")) == 1;
}
