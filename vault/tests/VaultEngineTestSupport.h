// A vault engine with a new vault and a way to put content into it, for the tests of everything
// that needs a vault with backups in it (restores, clean-ups, validations, listings) and of the
// file writing itself.
//
// The engine runs over the real 2.0-layout test disk (AdvTestDisk) on whatever storage request
// the test hands in: the in-memory store, with or without fault injection, or an S3 request on
// the local Swift peer. Its cache folder, vault database and chunk cache live in the test's
// temporary folder.
//
// Content goes in through the engine's own file writer (RunFileBackup), the way a backup run
// writes it: BackupFolder walks a local folder like a run's search (new and changed entries by
// name and modification time; the job's current versions that are gone, also those of folders
// that are gone, as missing), records them in the search database, writes them, retires the
// versions they replace or that are gone (their last backup the previous one, their cleanup
// index from the job's "archiveDuration" and Now(), which a test may fix) and completes the
// backup record. One job backs up one folder: the job's files outside it count as gone. It
// does not run scripts, the file-block audit or chunk validation, and does not upload the
// vault database: that is the backup run's work.
//
// Everything the engine does runs on its operation thread, as the active operation of a
// backup run; the calls below block the test's thread until it has ended (bounded wait). Not
// thread-safe: one test thread uses a fixture.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AdvTestDisk.h"
#include "BlockBackupManager.h"

class BaseStorageRequest;
class CorvaneBase;

namespace vaulttest {

// The copies of the vault database `disk` lists for the vault `vaultGUID`: (copy index, listed
// size), by index.
std::vector<std::pair<int, int64_t>> ListedDatabaseCopies(CorvaneBase& disk, const std::string& vaultGUID);
// Their indexes alone, in order.
std::vector<int> ListedDatabaseCopyIndexes(CorvaneBase& disk, const std::string& vaultGUID);
// The listed size of copy `index`; -1 when it is not listed.
int64_t ListedDatabaseCopySize(CorvaneBase& disk, const std::string& vaultGUID, int index);

struct VaultEngineOptions {
    std::string vaultGUID = "5eed0001-test-vault";
    // The disk's encryption password; empty: the chunks are stored unencrypted.
    std::string password = "vault test password";
    // Chunk upload workers of a run.
    int uploadThreads = 1;
};

// What one BackupFolder run did.
struct FolderBackupResult {
    int failureCode = 0;               // the code of the failure that ended the run; 0: it completed
    std::string failureMessage;        // its message
    int32_t backupID = -1;             // the run's backup record; -1 when none was started
    int32_t backupJobID = -1;          // the job's id in the vault database
    int32_t updatedFileCount = 0;      // entries written
    int32_t errorCount = 0;            // entries that failed (and were skipped)
    int64_t compressedUploadSize = 0;  // bytes the written entries added to the vault
    long processedBytes = 0;           // the run's progress at its end
    long rawUploadSize = 0;            // the run's maximum at its end
};

// Runs a test's work on a vault engine's operation thread: the work rides on a marker operation,
// queued behind everything queued before it, and the test's operation hook hands each operation
// to Take. One test thread uses it; the marker's work must have ended before the next Run.
class OperationThreadWork {
public:
    // Queues `marker` on `engine` (the engine takes it) and waits, at most `bound`, until `work`
    // has run with it on the operation thread and the events it posted in the background are
    // answered; returns the code of what `work` threw (0: nothing).
    int Run(BlockBackupManager& engine, BackupOperation* marker, const std::function<void(BackupOperation*)>& work,
            std::chrono::seconds bound);
    // From the engine's operation hook (operation thread): runs the pending work when
    // `operation` is its marker.
    void Take(BackupOperation* operation);

private:
    std::function<void(BackupOperation*)> m_Work;
    BackupOperation* m_Marker = nullptr;
};

class VaultEngineFixture {
public:
    // Makes the disk over `storage` (not owned; it must outlive the fixture) with its caches in
    // `folder` (a fresh temporary folder), and an engine with a new vault opened in it
    // (OpenBackupCreate). A failure to do so fails the test (ASSERT in the caller: check
    // IsReady()).
    VaultEngineFixture(BaseStorageRequest* storage, const std::string& folder,
                       const VaultEngineOptions& options = VaultEngineOptions());
    // Shuts the engine down, then the disk.
    ~VaultEngineFixture();
    VaultEngineFixture(const VaultEngineFixture&) = delete;
    VaultEngineFixture& operator=(const VaultEngineFixture&) = delete;

    bool IsReady() const { return ready; }
    BlockBackupManager& Engine() { return *engine; }
    disktest::AdvTestDisk& Disk() { return *disk; }
    BackupDB& DB() { return engine->GetBackupDB(); }
    const std::string& VaultGUID() const { return options.vaultGUID; }
    // The disk's cache folder (with its trailing "/"): the vault database, the search database
    // and the restore's chunk cache are there.
    const std::string& CacheFolder() const { return cacheFolder; }

    // The job that BackupFolder and RunAsBackup run; `configure` may change its settings
    // (archive duration, snapshots) before each run.
    typedef std::function<void(BackupJobConfig&)> JobSetup;
    // What runs as the backup operation, on the operation thread.
    typedef std::function<void(BlockBackupManager&, BackupOperationRunBackup&)> RunWork;

    // Backs up every entry below `folder` (not the folder itself) for the job `jobGUID`, as
    // described above, and returns what the run did. A run that fails is rolled back (its
    // record marked aborted, the versions it added gone) and reports the failure's code.
    // `afterSearch`, when given, runs on the operation thread between the walk and the writing
    // (to change or remove a file the walk has seen).
    FolderBackupResult BackupFolder(const std::string& folder, const std::string& jobGUID = "job-1",
                                    const JobSetup& configure = JobSetup(),
                                    const std::function<void()>& afterSearch = std::function<void()>());

    // The lower step, for tests of the writer itself: runs `work` as the active operation, a
    // backup run of the job `jobGUID` whose backupJobID and chunk manager are set up, the chunk
    // manager reset, its upload threads started and the search database attached (empty);
    // backupState is bsIdle. Afterwards the upload threads are shut down, the search database is
    // detached and the state is bsIdle again, whatever `work` did. Returns the code of what
    // `work` threw (0: nothing; -1 an exception that is not a CVException).
    int RunAsBackup(const RunWork& work, const std::string& jobGUID = "job-1", const JobSetup& configure = JobSetup(),
                    std::string* message = nullptr);

    // The stored backup stream (bulk metadata, then data) of the current version of
    // `directory`/`name`, read back without the writer: its inline bytes, or its blocks in
    // order, each downloaded and decoded by a chunk manager of its own. `found` tells whether
    // the vault holds a current version. Test thread, while no operation runs.
    std::string ReadStoredStream(const std::string& directory, const std::string& name, bool* found = nullptr);

    // Adds the search rows that BackupFolder's walk makes for the entries below `folder` (the
    // search database must be attached: inside RunAsBackup). Operation thread.
    static void AddSearchRows(BlockBackupManager& engine, int32_t backupJobID, const std::string& folder);

private:
    static void Hook(BlockBackupManager* engine, BackupOperation* operation, void* context);

    VaultEngineOptions options;
    std::unique_ptr<disktest::AdvTestDisk> disk;
    std::unique_ptr<BlockBackupManager> engine;
    std::string cacheFolder;
    bool ready = false;
    // The work of the operation being run, and what it left.
    const RunWork* pendingWork = nullptr;
    int pendingCode = 0;
    std::string pendingMessage;
    bool pendingDone = false;
};

}  // namespace vaulttest
