// The vault engine fixture of VaultEngineTestSupport.h. The work of a run is queued as a backup
// operation; the engine's test hook carries it out when the operation thread takes it, and then
// turns the operation into a kind that the engine passes over, so that the engine's own backup
// run never starts on it.
#include "VaultEngineTestSupport.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <set>
#include <vector>

#include "BackupDBTestUtil.h"
#include "BackupDatabaseInfo.h"
#include "CVException.h"
#include "DiskTestUtil.h"
#include "OperationType.h"
#include "ThreadTestUtil.h"
#include "VFileFinder.h"
#include "VelmorTime.h"

namespace vaulttest {

using testutil::SortedEntries;

namespace {

// A large folder on the Swift peer takes a while; a wait that ends is a failure, not a hang.
const int kRunBoundMs = 300000;

// The bytes of the search rows added below `folder`: the run's maximum.
long AddRowsOfFolder(BackupDB& db, int32_t backupJobID, const std::string& folder)
{
    long changed = 0;
    // The folder's row is fetched first because the visit mark, the list of current versions and
    // the search rows below all use its id.
    int64_t directoryID = db.GetDirectoryID(folder.c_str(), true);
    // The rows are read back joined with the search's folder rows; a folder left unvisited has
    // its files reported missing at the end.
    db.MarkDirectoryVisited(directoryID, folder.c_str());
    BackupDirectoryList current;
    db.GetBackupDirectoryList(&current, directoryID);
    // Names met on disk. The loop after the walk compares the database's versions with this set to
    // find the ones that are gone.
    std::set<std::string> seen;
    for (const std::string& name : SortedEntries(folder)) {
        std::string path = folder + "/" + name;
        VFoundFile found;
        // An entry whose details cannot be read is skipped before it enters `seen`, so a current
        // version of it is reported missing below.
        if (!GetFileInformation(path.c_str(), found)) {
            continue;
        }
        seen.insert(name);
        BackupFileType type = BackupFileTypeOf(found);
        BackupDirectoryFile* previous = current.Lookup(name.c_str());
        // A version that belongs to another job does not count as a predecessor: the entry is then
        // recorded as new for this job, with -1 as its previous file id.
        if (previous != nullptr && previous->backupJobID != backupJobID) {
            previous = nullptr;
        }
        // The modification time alone decides. With 1000 stored and 1000 on disk the entry gets no
        // search row, even if its size differs; with 1001 on disk it gets one as updated.
        bool changedEntry = previous == nullptr || previous->lastModified != found.modifiedTime;
        if (changedEntry) {
            db.AddBackupSearchFile(previous != nullptr ? previous->fileID : -1, directoryID, name.c_str(),
                                   found.fileSize, type,
                                   previous != nullptr ? BackupFileStatusUpdated : BackupFileStatusNew);
            changed += static_cast<long>(found.fileSize);
        }
        // Folders are entered whether or not their own entry changed, because editing a file
        // deeper down leaves the modification time of the folders above it as it was.
        if (type == BackupFileTypeDirectory) {
            changed += AddRowsOfFolder(db, backupJobID, path);
        }
    }
    // The job's current versions in this folder that the walk did not meet.
    for (const std::string& row : backupdbtest::Query(
             db, "select fileid, size, type, filename from files where directoryid = " + std::to_string(directoryID) +
                     " and backupjobid = " + std::to_string(backupJobID) + " and lastbackupid = 2000000000;")) {
        long long fileID = 0, size = 0;
        int type = 0, consumed = 0;
        // `%n` stores how many characters were read and is not counted in the result, so a full
        // match gives 3. For "12|340|1|a|b.txt" `consumed` is 9 and the name is "a|b.txt": the
        // name comes last in the query so that it may contain bars and spaces.
        if (sscanf(row.c_str(), "%lld|%lld|%d|%n", &fileID, &size, &type, &consumed) != 3) {
            ADD_FAILURE() << "files row " << row;
            continue;
        }
        std::string name = row.substr(static_cast<size_t>(consumed));
        if (seen.count(name) == 0) {
            // The size passed here is the stored one. It is not added to `changed`, since a
            // missing file has nothing to upload.
            db.AddBackupSearchFile(fileID, directoryID, name.c_str(), size, static_cast<BackupFileType>(type),
                                   BackupFileStatusMissing);
        }
    }
    return changed;
}

// The search of a whole folder: its entries, and the files of folders that are gone.
long AddRowsOfTree(BackupDB& db, int32_t backupJobID, const std::string& folder)
{
    // The order matters: the walk marks each folder it enters, and the unvisited ones are turned
    // into missing files only after it. Done before the walk, that last step would find folders
    // that are still to be walked.
    db.GenerateUnvisitedDirectories(backupJobID);
    long changed = AddRowsOfFolder(db, backupJobID, folder);
    db.InsertMissingFilesFromUnvisited(backupJobID);
    return changed;
}

}  // namespace

VaultEngineFixture::VaultEngineFixture(BaseStorageRequest* storage, const std::string& folder,
                                       const VaultEngineOptions& choices)
    : options(choices)
{
    disk.reset(new disktest::AdvTestDisk(storage));
    disk->Global().configGUID.value = "cfg-vault-test";
    disk->Global().computerName.value = "vault-test-host";
    disk->Configure(folder);
    // The password is set before OpenBackup, so the vault is created with it already in place. An
    // empty option leaves the disk without one.
    if (!options.password.empty()) {
        disk->SetBucketPassword("", options.password.c_str(), false, nullptr);
        disk->Disk()->encryptionKey.value = options.password.c_str();
    }
    cacheFolder = folder + "/advbucket/";
    // The result is not checked: if the folder is already there, mkdir fails and changes nothing.
    mkdir(cacheFolder.c_str(), 0700);
    engine.reset(new BlockBackupManager());
    // The hook goes in before the vault is opened, so it is in place before RunAsBackup can queue
    // an operation.
    engine->SetOperationHookForTesting(&VaultEngineFixture::Hook, this);
    try {
        engine->OpenBackup(disk.get(), options.vaultGUID.c_str(), OpenBackupCreate);
    } catch (const CVException& e) {
        ADD_FAILURE() << "A new vault could not be opened: " << e.errorDetails.GetString();
        // Leaves before `ready` is computed; RunAsBackup looks at that flag and queues nothing on
        // a vault that is not open.
        return;
    }
    // Uploads retried after a fault never wait for the real Internet check.
    engine->GetChunkManager().SetOnlineQueriesForTesting([] { return true; }, [] { return true; });
    ready = engine->GetOpenProgress() == 100 && engine->GetBackupState() == bsIdle;
}

VaultEngineFixture::~VaultEngineFixture()
{
    // The engine was opened on a plain pointer to the disk, so it is shut down and destroyed
    // before the disk goes.
    if (engine) {
        engine->Shutdown();
        engine.reset();
    }
    disk.reset();
}

// Runs on the engine's operation thread while RunAsBackup waits on the test's thread. It prepares
// the search database and the upload threads, runs the pending work, and turns an exception into a
// code and a message that the waiting thread picks up.
void VaultEngineFixture::Hook(BlockBackupManager* engine, BackupOperation* operation, void* context)
{
    VaultEngineFixture* self = static_cast<VaultEngineFixture*>(context);
    auto* run = dynamic_cast<BackupOperationRunBackup*>(operation);
    // Other kinds of operation, and runs queued while no work is pending, go on to the engine
    // untouched.
    if (run == nullptr || self->pendingWork == nullptr) {
        return;
    }
    BackupDB& db = engine->GetBackupDB();
    ChunkManager& chunks = engine->GetChunkManager();
    int code = 0;
    std::string message;
    try {
        BackupJobConfig* job = run->backupJobConfig;
        run->chunkManager = &chunks;
        run->backupJobID = db.GetBackupJobIDFromGUID(job->backupJobGUID.value.GetString(),
                                                     job->archiveCleanupConfig.archiveDuration.value);
        // The search database of an earlier run is deleted before a new one is attached, so its
        // rows cannot mix with those of this run.
        engine->DeleteBackupSearchDB();
        db.AttachBackupSearchDB(engine->GetBackupSearchDBPath().GetString());
        chunks.ResetState();
        chunks.StartUploadThreads(self->options.uploadThreads);
        (*self->pendingWork)(*engine, *run);
    } catch (const CVException& e) {
        code = static_cast<int>(e.code);
        message = e.errorDetails.GetString();
    } catch (const std::exception& e) {
        // Exceptions without a code of their own are reported as -1, with the text in the message;
        // 0 stays reserved for work that ended normally.
        code = -1;
        message = e.what();
    }
    // Reached after success and after a caught failure alike, so the next run can start its own
    // upload threads.
    chunks.ShutdownUploadThreads();
    try {
        db.DetachBackupSearchDB();
    } catch (const CVException&) {
        // Not attached: the work failed before it.
    }
    engine->SetBackupState(bsIdle);
    // Passed over by the engine: its own backup run must not start on this operation.
    operation->ChangeOpType(CopyFile);
    // Code and message are written before the flag. The release store pairs with the acquire load
    // in RunAsBackup, so a thread that sees the flag set also sees both values.
    self->pendingCode = code;
    self->pendingMessage = message;
    __atomic_store_n(&self->pendingDone, true, __ATOMIC_RELEASE);
}

// Queues `work` as a backup run and blocks until the hook has carried it out. Returns 0 on
// success, the exception's code on failure, and -1 if the vault is not open. `work` is held by
// pointer only, so it must outlive the wait.
int VaultEngineFixture::RunAsBackup(const RunWork& work, const std::string& jobGUID, const JobSetup& configure,
                                    std::string* message)
{
    if (!ready) {
        ADD_FAILURE() << "The vault is not open";
        return -1;
    }
    BackupJobConfig* job = new BackupJobConfig();
    job->jobName.value = "vault test job";
    job->backupJobGUID.value = jobGUID.c_str();
    job->multipleUploads.value = options.uploadThreads;
    // Called after the defaults are set, so a test can override any of them, the job's GUID
    // included.
    if (configure) {
        configure(*job);
    }
    // Both fields are set before the operation is queued, because the hook may run as soon as it
    // is.
    pendingWork = &work;
    pendingDone = false;
    engine->AddAsyncOperation(new BackupOperationRunBackup(job), false);
    bool done = threadtest::WaitUntil([this] { return __atomic_load_n(&pendingDone, __ATOMIC_ACQUIRE); }, kRunBoundMs);
    if (!done) {
        ADD_FAILURE() << "The backup operation did not end within " << kRunBoundMs << " ms";
        // After the first bound the operation is cancelled and given the same time again, since
        // the work may still be using objects of the caller.
        engine->CancelCurrentOperation();
        threadtest::WaitUntil([this] { return __atomic_load_n(&pendingDone, __ATOMIC_ACQUIRE); }, kRunBoundMs);
    }
    // The operation is deleted after the hook; wait until the engine is idle again.
    threadtest::WaitUntil([this] { return !engine->IsActive(); }, kRunBoundMs);
    // From here on the hook passes over further runs until the next call sets new work.
    pendingWork = nullptr;
    if (message != nullptr) {
        *message = pendingMessage;
    }
    return pendingCode;
}

void VaultEngineFixture::AddSearchRows(BlockBackupManager& engine, int32_t backupJobID, const std::string& folder)
{
    AddRowsOfTree(engine.GetBackupDB(), backupJobID, folder);
}

// Backs up one folder as a run does: search rows, file backup, then the retiring of old versions.
// The work captures this call's locals by reference, which holds because RunAsBackup waits for it.
// A failure is rolled back and returned in the result, not thrown.
FolderBackupResult VaultEngineFixture::BackupFolder(const std::string& folder, const std::string& jobGUID,
                                                    const JobSetup& configure, const std::function<void()>& afterSearch)
{
    FolderBackupResult result;
    RunWork work = [&](BlockBackupManager& engine, BackupOperationRunBackup& run) {
        BackupDB& db = engine.GetBackupDB();
        // Copies the run's figures out while the operation still exists; it is deleted after the
        // hook. Both the success and the failure path call it.
        auto keep = [&] {
            result.backupID = run.backupID;
            result.backupJobID = run.backupJobID;
            result.updatedFileCount = run.updatedFileCount;
            result.errorCount = run.errorCount;
            result.compressedUploadSize = run.compressedUploadSize;
            result.processedBytes = run.processedBytes;
            result.rawUploadSize = run.rawUploadSize;
        };
        try {
            run.rawUploadSize = AddRowsOfTree(db, run.backupJobID, folder);
            run.SetProgressPointers(&run.processedBytes, &run.rawUploadSize);
            // At this point the search rows exist but no file has been backed up, so a test can
            // change or remove a file between the two steps.
            if (afterSearch) {
                afterSearch();
            }
            engine.SetBackupState(bsSearchComplete);
            engine.RunFileBackup();

            // The retiring of replaced versions and the completion, in one transaction.
            int32_t future = engine.CalculateFutureCleanupIndex(
                Now(), run.backupJobConfig->archiveCleanupConfig.archiveDuration.value, engine.GetGCOffset());
            // Held until the transaction has been committed or rolled back, as the inner handler
            // runs within this scope.
            VAutoMutex lock(&db);
            db.BeginTransaction();
            try {
                db.StartFileBlockCleanup();
                int64_t entryID = 0;
                BackupSearchFile row;
                // Only these two statuses have a previous version to retire; a new file's row
                // carries -1 as its previous id.
                while (db.GetNextBackupSearchFile(entryID, BackupFileStatusMissing | BackupFileStatusUpdated, row)) {
                    db.UpdateFileLastBackupIDandCleanupIndex(row.previousFileID, run.backupID - 1, future);
                }
                // Takes the same number that the loop wrote. If this run is backup 7, the replaced
                // versions end in backup 6, and the clean-up of their blocks is asked for backup
                // 6.
                db.FileBlockCleanupForLastBackup(run.backupID - 1);
                db.FinishFileBlockCleanup();
                // Part of the same transaction, so the backup is not marked complete unless the
                // old versions were retired too.
                db.UpdateBackupState(run.backupID, BackupStateComplete);
                db.CommitTransaction();
            } catch (...) {
                db.RollbackTransaction();
                throw;
            }
            keep();
        } catch (...) {
            // The figures are kept before the rollback, so the result still names the backup that
            // failed. Uploads are aborted before its records are rolled back.
            keep();
            engine.GetChunkManager().AbortUploads();
            // -1 means that the failure came before the backup had an id, for example during the
            // search, so there is nothing to roll back.
            if (run.backupID != -1) {
                engine.RollbackFailedBackup(run.backupID);
            }
            throw;
        }
    };
    result.failureCode = RunAsBackup(work, jobGUID, configure, &result.failureMessage);
    return result;
}

// Rebuilds the stored bytes of a file's current version: first those held in its own row, then its
// blocks in `idx` order. No current version gives an empty string and `found` false, which tells
// it apart from an empty file.
std::string VaultEngineFixture::ReadStoredStream(const std::string& directory, const std::string& name, bool* found)
{
    if (found != nullptr) {
        *found = false;
    }
    BackupDB& db = DB();
    // Names of the tests' own files: no quote in them.
    backupdbtest::Rows rows = backupdbtest::Query(
        db, "select f.fileid, hex(f.blockdata) from files f join directories d on f.directoryid = d.directoryid "
            "where d.path = '" +
                directory + "' and f.filename = '" + name + "' and f.lastbackupid = 2000000000;");
    if (rows.size() != 1) {
        EXPECT_LE(rows.size(), 1u) << "more than one current version of " << directory << "/" << name;
        return std::string();
    }
    if (found != nullptr) {
        *found = true;
    }
    const std::string& row = rows[0];
    // The row "12|4869" splits at position 2 into file id 12 and hex 4869, which the loop below
    // turns into the two bytes "Hi".
    size_t bar = row.find('|');
    std::string fileID = row.substr(0, bar);
    std::string hex = row.substr(bar + 1);
    std::string stream;
    if (hex != "NULL" && !hex.empty()) {
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            stream += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
    }
    // A chunk manager of its own, so the blocks are not read through the state of the engine's
    // one.
    ChunkManager reader(db);
    reader.SetCorvane(disk.get());
    reader.SetBackupGUID(options.vaultGUID.c_str());
    reader.SetOnlineQueriesForTesting([] { return true; }, [] { return true; });
    for (const std::string& block :
         backupdbtest::Query(db, "select b.chunkid, b.chunkoffset, b.size from fileblocks fb join blocks b on "
                                 "fb.blockid = b.blockid where fb.fileid = " +
                                     fileID + " order by fb.idx;")) {
        long chunkID = 0, offset = 0, size = 0;
        if (sscanf(block.c_str(), "%ld|%ld|%ld", &chunkID, &offset, &size) != 3) {
            ADD_FAILURE() << "block row " << block;
            continue;
        }
        try {
            // The chunk has to be fetched before a block can be read out of it. A block that fails
            // is reported and the loop goes on, so later bad blocks show up too and the returned
            // stream is shorter.
            reader.EnsureDownloadedChunk(chunkID);
            CStr plain = reader.ReadBlockData(chunkID, static_cast<int>(offset), static_cast<int>(size));
            stream.append(plain.GetString(), plain.GetLength());
        } catch (const CVException& e) {
            ADD_FAILURE() << "block " << block << " of " << name << " unreadable: " << e.errorDetails.GetString();
        }
    }
    reader.CleanAllDownloadedChunks();
    return stream;
}

std::vector<std::pair<int, int64_t>> ListedDatabaseCopies(CorvaneBase& disk, const std::string& vaultGUID)
{
    BackupDatabaseInfoList* list = disk.GetBackupDatabases(vaultGUID.c_str());
    std::vector<std::pair<int, int64_t>> copies;
    for (BackupDatabaseInfo* info = list->BeginIteration(); info != nullptr; info = list->NextItem(info)) {
        copies.emplace_back(info->backupID, info->size);
    }
    DeleteBackupDatabaseList(list);
    // Sorts by backup id and then by size, so tests do not depend on the order in which storage
    // lists the copies: (3, 10), (2, 50) becomes (2, 50), (3, 10).
    std::sort(copies.begin(), copies.end());
    return copies;
}

std::vector<int> ListedDatabaseCopyIndexes(CorvaneBase& disk, const std::string& vaultGUID)
{
    std::vector<int> indexes;
    for (const auto& copy : ListedDatabaseCopies(disk, vaultGUID)) {
        indexes.push_back(copy.first);
    }
    return indexes;
}

int64_t ListedDatabaseCopySize(CorvaneBase& disk, const std::string& vaultGUID, int index)
{
    // If an index is listed twice, the smaller size is returned, because the copies come sorted;
    // -1 means that none has this index.
    for (const auto& copy : ListedDatabaseCopies(disk, vaultGUID)) {
        if (copy.first == index) {
            return copy.second;
        }
    }
    return -1;
}

// Runs `work` on the engine's operation thread: the marker is queued, and when Take is handed that
// same operation it calls the stored function. Returns the code ThrownCode gives for the work.
int OperationThreadWork::Run(BlockBackupManager& engine, BackupOperation* marker,
                             const std::function<void(BackupOperation*)>& work, std::chrono::seconds bound)
{
    std::promise<int> done;
    m_Work = [&](BackupOperation* operation) {
        const int code = disktest::ThrownCode([&] { work(operation); });
        // What the work posted in the background has been answered, as at an operation's end.
        engine.WaitForEventPost();
        // The last step, because Run may return once the value is set, and the locals this
        // function refers to are then gone.
        done.set_value(code);
    };
    m_Marker = marker;
    engine.AddAsyncOperation(marker, false);
    std::future<int> result = done.get_future();
    // Passing the bound fails the test, but `get` below still waits for the value.
    EXPECT_EQ(std::future_status::ready, result.wait_for(bound));
    return result.get();
}

void OperationThreadWork::Take(BackupOperation* operation)
{
    // Compared by address, so only the queued marker triggers the work. The function is moved out
    // and the member cleared before the call, so it runs once even if the marker is handed in
    // again.
    if (operation == m_Marker && m_Work) {
        auto work = std::move(m_Work);
        m_Work = nullptr;
        work(operation);
    }
}

}  // namespace vaulttest
