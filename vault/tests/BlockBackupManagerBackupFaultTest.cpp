// Whole backup runs under the faults a user's machine meets: a single storage fault at every call
// of a run (refused, answer lost after the call was carried out, storage gone from then on) over
// the in-memory store, and the process killed (SIGKILL) at a storage call or at a moment of a run
// on the local Swift peer, many times over a tree that changes between kills. After each fault
// the vault opens again, no chunk row names an object that storage lacks, no current file names
// a block the database lacks, the run either completed or left no backup of its own visible,
// and the backups restore byte for byte to what was backed up.
//
// Both tests take a seeded share of their cases (tests/support/CaseSample.h); the share and the
// seed are printed at the end of each.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupDBTestUtil.h"
#include "BackupUtil.h"
#include "BlockBackupManager.h"
#include "CaseSample.h"
#include "DiskTestUtil.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "RestoreFileList.h"
#include "RestoreLeftovers.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VelmorHTTP.h"
#include "VelmorLogger.h"
#include "VelmorPortUnix.h"

using Fault = FaultInjectingStorageRequest::Fault;

namespace {

const char* const kVault = "d1e5a7c3-run-vault";
const char* const kPassword = "run password";
const char* const kJobGUID = "job-durable";

// Relative path -> bytes of every regular file of a tree; a folder is listed as "<path>/" with
// no bytes, so that an empty folder counts too.
using Tree = std::map<std::string, std::string>;

void NoSleep(unsigned int) {}
void ShortSleep(unsigned int)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void ReadTree(const std::string& root, const std::string& relative, Tree& tree)
{
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    for (const std::string& name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat info;
        if (lstat((root + "/" + path).c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            tree[path + "/"] = "";
            ReadTree(root, path, tree);
        } else if (S_ISREG(info.st_mode)) {
            tree[path] = ReadBytes(root + "/" + path);
        } else {
            tree[path] = "<not a file>";
        }
    }
}

Tree ReadTree(const std::string& root)
{
    Tree tree;
    ReadTree(root, "", tree);
    return tree;
}

// The first difference of two trees, or "" when they are equal.
std::string TreeDifference(const Tree& expected, const Tree& found)
{
    for (const auto& entry : expected) {
        auto other = found.find(entry.first);
        if (other == found.end()) {
            return "missing " + entry.first;
        }
        if (other->second != entry.second) {
            return "different bytes in " + entry.first + " (" + std::to_string(other->second.size()) + " bytes, " +
                   std::to_string(entry.second.size()) + " expected)";
        }
    }
    for (const auto& entry : found) {
        if (expected.count(entry.first) == 0) {
            return "unexpected " + entry.first;
        }
    }
    return "";
}

// Bytes from a seed that do not compress.
std::string Noise(size_t count, uint32_t seed)
{
    std::string bytes(count, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Writes `bytes` at `root`/`relative` (its folders made) with modification time `time`.
void PutFile(const std::string& root, const std::string& relative, const std::string& bytes, int64_t time)
{
    const std::string path = root + "/" + relative;
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        mkdir((root + "/" + relative.substr(0, slash)).c_str(), 0700);
    }
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    struct timeval times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
    ASSERT_EQ(0, lutimes(path.c_str(), times)) << path;
}

// A storage request that hands every call to another one, and lets a test act just before a
// call and just after it was answered: what a process killed at that point left.
class WatchedStorageRequest : public BaseStorageRequest {
public:
    explicit WatchedStorageRequest(BaseStorageRequest& inner) : m_Inner(inner) {}

    // (call index from 1, operation, whether it is before the call or after its answer)
    std::function<void(int, const char*, bool)> watch;
    int Calls() const { return m_Count.load(); }

    int64_t ReadFile(const char* path, HTTPDataReceivedCallback onData, HTTPHeadersCallback onHeaders, void* context,
                     int64_t rangeStart) override
    {
        return Call<int64_t>("ReadFile", [&] { return m_Inner.ReadFile(path, onData, onHeaders, context, rangeStart); });
    }
    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback source, void* context,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        return Call<int64_t>("WriteFile", [&] {
            return m_Inner.WriteFile(path, length, source, context, wantModifiedTime, extraHeaders, etagOut);
        });
    }
    int64_t UploadEmptyFile(const char* path, bool wantModifiedTime) override
    {
        return Call<int64_t>("UploadEmptyFile", [&] { return m_Inner.UploadEmptyFile(path, wantModifiedTime); });
    }
    void DeleteFile(const char* path) override
    {
        Call<int>("DeleteFile", [&] {
            m_Inner.DeleteFile(path);
            return 0;
        });
    }
    CStr GetFileHeaders(const char* path) override
    {
        return Call<CStr>("GetFileHeaders", [&] { return m_Inner.GetFileHeaders(path); });
    }
    int64_t GetLastModifiedTime(const char* path, int64_t* size, CStr* etag) override
    {
        return Call<int64_t>("GetLastModifiedTime", [&] { return m_Inner.GetLastModifiedTime(path, size, etag); });
    }
    CStr GetObjectEtag(const char* path, int64_t* modifiedTime) override
    {
        return Call<CStr>("GetObjectEtag", [&] { return m_Inner.GetObjectEtag(path, modifiedTime); });
    }
    bool CheckObjectExists(const char* path) override
    {
        return Call<bool>("CheckObjectExists", [&] { return m_Inner.CheckObjectExists(path); });
    }
    FoundFileList* GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) override
    {
        return Call<FoundFileList*>("GetObjectList",
                                    [&] { return m_Inner.GetObjectList(prefix, marker, maxCount, delimiter); });
    }
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override
    {
        Call<int>("GetObjectListCB", [&] {
            m_Inner.GetObjectListCB(prefix, callback, context, marker, maxCount, delimiter);
            return 0;
        });
    }
    FoundFileList* GetBucketList() override
    {
        return Call<FoundFileList*>("GetBucketList", [&] { return m_Inner.GetBucketList(); });
    }
    bool CheckBucketExists(const char* name) override
    {
        return Call<bool>("CheckBucketExists", [&] { return m_Inner.CheckBucketExists(name); });
    }
    bool IsBucketUS(const char* name) override
    {
        return Call<bool>("IsBucketUS", [&] { return m_Inner.IsBucketUS(name); });
    }
    void SetBucket(const char* name, bool pathStyle) override { m_Inner.SetBucket(name, pathStyle); }
    void CreateAndSetBucket(const char* name, const char* location) override
    {
        Call<int>("CreateAndSetBucket", [&] {
            m_Inner.CreateAndSetBucket(name, location);
            return 0;
        });
    }
    void DeleteEmptyBucket() override
    {
        Call<int>("DeleteEmptyBucket", [&] {
            m_Inner.DeleteEmptyBucket();
            return 0;
        });
    }
    void DeleteBucketAndContents(const char* name) override
    {
        Call<int>("DeleteBucketAndContents", [&] {
            m_Inner.DeleteBucketAndContents(name);
            return 0;
        });
    }
    void SetProxyServer(const char* proxy) override { m_Inner.SetProxyServer(proxy); }
    void SetRateLimiter(RateLimiterPair* limiters) override { m_Inner.SetRateLimiter(limiters); }
    void SetUseSSL(bool on) override
    {
        BaseStorageRequest::SetUseSSL(on);
        m_Inner.SetUseSSL(on);
    }
    void SetBandwidthReporter(BandwidthReporter* reporter) override { m_Inner.SetBandwidthReporter(reporter); }
    void SetBucketID(int id) override
    {
        BaseStorageRequest::SetBucketID(id);
        m_Inner.SetBucketID(id);
    }

private:
    template <typename T>
    T Call(const char* operation, const std::function<T()>& apply)
    {
        const int index = ++m_Count;
        if (watch) {
            watch(index, operation, false);
        }
        T result = apply();
        if (watch) {
            watch(index, operation, true);
        }
        return result;
    }

    BaseStorageRequest& m_Inner;
    std::atomic<int> m_Count{0};
};

// One vault engine over the 2.0-layout test disk on `storage`, with its cache folder below
// `base`: a new vault (OpenBackupCreate) or the one already there (OpenBackupNoCheck, as the
// service opens a vault it owns). Events and reports go to a closed port. One test thread
// drives it; the engine's own thread runs the operations.
class RunVault {
public:
    RunVault(BaseStorageRequest* storage, const std::string& base, OpenBackupMode mode)
    {
        disk.reset(new disktest::AdvTestDisk(storage));
        disk->Disk()->bucketName.value = "advbucket";
        disk->Global().computerName.value = "run-host";
        // A new vault's disk gets its password; an existing one is opened with it.
        if (mode != OpenBackupCreate) {
            disk->Disk()->encryptionKey.value = kPassword;
        }
        disk->Configure(base);
        disk->SetServerOptionReaderForTesting([](const char* name, const char* defaultValue) {
            return std::string(name) == "chunkvalidation" ? CStr("0") : CStr(defaultValue);
        });
        mkdir((base + "/advbucket").c_str(), 0700);
        if (mode == OpenBackupCreate) {
            disk->SetBucketPassword("", kPassword, false, nullptr);
            disk->Disk()->encryptionKey.value = kPassword;
        }
        logger.reset(new VelmorLogger(30));
        logFolder = std::string(VelmorLogger::LogFolderInCache((base + "/").c_str()).GetString()) + "/";
        logger->SetLogDirectory(logFolder.c_str());
        disk->SetVelmorLogger(logger.get());

        engine.reset(new BlockBackupManager());
        engine->SetOperationHookForTesting(&Hook, this);
        engine->GetChunkManager().SetOnlineQueriesForTesting([] { return true; }, [] { return true; });
        openCode = disktest::ThrownCode([&] { engine->OpenBackup(disk.get(), kVault, mode); });
        Drain();
    }
    ~RunVault()
    {
        engine.reset();
        disk.reset();
        logger.reset();
    }

    bool IsOpen() { return openCode == 0 && engine->GetOpenProgress() == 100 && engine->GetBackupDB().IsOpen(); }

    // Waits until everything queued so far has run.
    void Drain()
    {
        std::promise<void> done;
        marker = new BackupOperation(BlockBackup);
        onMarker = [&] { done.set_value(); };
        engine->AddAsyncOperation(marker, false);
        ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(std::chrono::seconds(300)));
    }

    // Runs `job` and returns the run's result ("COMPLETE", "FAILED", ...).
    std::string Run(const BackupJobConfig& job)
    {
        engine->QueueBackupOperation(new BackupJobConfig(job, true));
        Drain();
        logger->FlushLogs();
        std::istringstream in(ReadBytes(logFolder + "backuplog.csv"));
        std::string line;
        std::string last;
        while (std::getline(in, line)) {
            if (!line.empty()) {
                last = line;
            }
        }
        std::vector<std::string> fields;
        std::istringstream split(last);
        std::string field;
        while (std::getline(split, field, ',')) {
            fields.push_back(field);
        }
        return fields.size() >= 10 ? fields[9] : "<no summary>";
    }

    // Restores folder `remote` as backup `backupID` held it into the new folder `local`.
    Tree Restore(int backupID, const std::string& remote, const std::string& local)
    {
        RestoreFileList* list = new RestoreFileList();
        list->AddRestoreFile(remote.c_str(), local.c_str(), true, false, backupID, true, 0, nullptr, false, 0);
        engine->QueueRestoreOperation(list);
        Drain();
        return ReadTree(local);
    }

    std::vector<int> CompleteBackups()
    {
        std::vector<int> ids;
        for (const std::string& row :
             backupdbtest::Query(engine->GetBackupDB(), "select backupid from backups where state = 1 and backupjobid "
                                                        "<> 0 order by backupid;")) {
            ids.push_back(std::stoi(row));
        }
        return ids;
    }

    // What must hold whatever happened: every chunk the database names is stored, and every
    // block of a current file is in the database.
    void ExpectConsistent()
    {
        BackupDB& db = engine->GetBackupDB();
        std::set<int64_t> chunks;
        for (const std::string& row : backupdbtest::Query(db, "select chunkid from chunks;")) {
            chunks.insert(std::stoll(row));
        }
        const std::set<int64_t> missing = disk->CheckStorageForChunks(kVault, chunks);
        EXPECT_TRUE(missing.empty()) << missing.size() << " chunk rows name objects that are not stored, the first "
                                     << (missing.empty() ? 0 : *missing.begin());
        EXPECT_EQ("0", backupdbtest::Value(db, "select count(*) from fileblocks fb join files f on f.fileid = "
                                               "fb.fileid where f.lastbackupid = 2000000000 and fb.blockid not in "
                                               "(select blockid from blocks);"))
            << "current files name blocks the database lacks";
        EXPECT_EQ("0", backupdbtest::Value(db, "select count(*) from blocks where chunkid not in (select chunkid "
                                               "from chunks);"))
            << "blocks lie in chunks the database lacks";
    }

    std::unique_ptr<disktest::AdvTestDisk> disk;
    std::unique_ptr<VelmorLogger> logger;
    std::unique_ptr<BlockBackupManager> engine;
    std::string logFolder;
    int openCode = -1;

private:
    static void Hook(BlockBackupManager*, BackupOperation* operation, void* context)
    {
        auto* self = static_cast<RunVault*>(context);
        if (operation == self->marker) {
            auto done = std::move(self->onMarker);
            self->onMarker = nullptr;
            done();
        }
    }

    BackupOperation* marker = nullptr;
    std::function<void()> onMarker;
};

BackupJobConfig* NewJob(const std::string& folder)
{
    BackupJobConfig* job = new BackupJobConfig();
    job->jobName.value = "Durable";
    job->backupJobGUID.value = kJobGUID;
    job->archiveCleanupConfig.archiveDuration.value = 30;
    job->reportSummaries.value = false;
    job->scriptsEnabled.value = false;
    BackupDirectoryConfig* directory = new BackupDirectoryConfig();
    directory->directoryName.value = folder.c_str();
    directory->includeSubdirs.value = true;
    directory->includeType.value = ExcludeListedTypes;
    job->AddBackupDirectoryConfig(directory);
    return job;
}

// The kill tests' child process (BackupFaultTest.KillChild) is told what to do through these.
const char* const kKillChildBase = "CORVANE_TEST_BACKUP_KILL_BASE";
const char* const kKillChildSource = "CORVANE_TEST_BACKUP_KILL_SOURCE";
const char* const kKillChildBucket = "CORVANE_TEST_BACKUP_KILL_BUCKET";
// "call <index> before", "call <index> after" or "time <milliseconds>".
const char* const kKillChildPoint = "CORVANE_TEST_BACKUP_KILL_POINT";
// When set: the child restores backup <id> of the source folder into <folder> ("<id> <folder>")
// instead of running a backup.
const char* const kKillChildRestore = "CORVANE_TEST_BACKUP_KILL_RESTORE";
const int kKillChildFinished = 3;

// The process-wide settings of these runs: events and reports at a closed port, the engine's
// pauses short, the HTTP client's retries without pauses.
class BackupFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_PreviousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
        m_PreviousHTTPSleep = SetHTTPSleepFunctionForTesting(&NoSleep);
        BackupUtil::SetEventHost("127.0.0.1:9");
        BackupUtil::SetReportHost("127.0.0.1:9");
        source = folder.Path() + "/home";
        ASSERT_EQ(0, mkdir(source.c_str(), 0700));
        base = folder.Path() + "/cache";
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        job.reset(NewJob(source));
    }
    void TearDown() override
    {
        BackupUtil::SetEventHost(nullptr);
        BackupUtil::SetReportHost(nullptr);
        SetHTTPSleepFunctionForTesting(m_PreviousHTTPSleep);
        SetThreadSleepFunctionForTesting(m_PreviousSleep);
    }

    // Restores every backup of `backups` that `expected` knows into a fresh folder and compares
    // it with what was backed up; returns the number of files compared.
    int ExpectRestores(RunVault& vault, const std::vector<int>& backups, const std::map<int, Tree>& expected)
    {
        int compared = 0;
        for (int id : backups) {
            auto tree = expected.find(id);
            if (tree == expected.end()) {
                ADD_FAILURE() << "backup " << id << " holds no tree the test backed up";
                continue;
            }
            const std::string target = folder.Path() + "/restored-" + std::to_string(++m_Restores);
            const Tree restored = vault.Restore(id, source, target);
            EXPECT_EQ("", TreeDifference(tree->second, restored)) << "backup " << id;
            compared += static_cast<int>(tree->second.size());
            EXPECT_EQ(0, system(("rm -rf '" + target + "'").c_str()));
        }
        return compared;
    }

    // Runs BackupFaultTest.KillChild in a child process (this test binary afresh: a fork of this
    // process, whose other threads may hold locks, could not go on safely) on the vault in
    // `base`: a backup of `source` or, with `restore` ("<backup id> <folder>"), that restore,
    // killed at `point`. False when it did not end within five minutes (it is killed then);
    // else `status` is its wait status.
    bool RunKillChild(const std::string& bucket, const std::string& point, const std::string& restore, int& status)
    {
        const pid_t child = fork();
        if (child == 0) {
            setenv(kKillChildBase, base.c_str(), 1);
            setenv(kKillChildSource, source.c_str(), 1);
            setenv(kKillChildBucket, bucket.c_str(), 1);
            setenv(kKillChildPoint, point.c_str(), 1);
            if (!restore.empty()) {
                setenv(kKillChildRestore, restore.c_str(), 1);
            }
            execl("/proc/self/exe", "vault_tests", "--gtest_filter=BackupFaultTest.KillChild", nullptr);
            _exit(2);
        }
        if (child < 0) {
            return false;
        }
        pid_t ended = 0;
        if (!threadtest::WaitUntil([&] { return (ended = waitpid(child, &status, WNOHANG)) != 0; }, 300000)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        return ended == child;
    }

    testutil::TempDir folder;
    std::string source;
    std::string base;
    std::unique_ptr<BackupJobConfig> job;

private:
    ThreadSleepFunction m_PreviousSleep = nullptr;
    HTTPSleepFunction m_PreviousHTTPSleep = nullptr;
    int m_Restores = 0;
};

// ---------------------------------------------------------------------------------------------
// A storage fault at every call of a run

// A first backup, then a second run over changes (a file changed, one new, one gone, a large
// file changed in its middle) with one fault at one call. Whatever the run reports, the vault
// opens again, what the database names is stored, the run either completed (its backup
// restores as the changed tree) or left no backup of its own, the first backup still restores,
// and a run with the storage back completes.
TEST_F(BackupFaultTest, AFaultAtAnyStorageCallOfARunLosesNoBackup)
{
    MemoryStorageRequest store;
    FaultInjectingStorageRequest faults(store);
    const std::string large = Noise(300000, 1);
    PutFile(source, "a.txt", "alpha", 1600000000);
    PutFile(source, "docs/b.bin", Noise(4000, 2), 1600000000);
    PutFile(source, "docs/c.bin", Noise(4000, 2), 1600000000);  // identical to b.bin
    PutFile(source, "docs/large.bin", large, 1600000000);
    PutFile(source, "deep/er/d.txt", std::string(150, 'd'), 1600000000);
    std::map<int, Tree> expected;
    {
        RunVault vault(&faults, base, OpenBackupCreate);
        ASSERT_TRUE(vault.IsOpen());
        vault.engine->GetChunkManager().SetTargetChunkSize(2000, 40000, 80000);
        ASSERT_EQ("COMPLETE", vault.Run(*job));
        ASSERT_EQ((std::vector<int>{1}), vault.CompleteBackups());
        expected[1] = ReadTree(source);
    }
    const std::string pristineCache = folder.Path() + "/pristine-cache";
    ASSERT_EQ(0, system(("cp -a '" + base + "' '" + pristineCache + "'").c_str()));
    const auto pristineStore = store.Snapshot();

    PutFile(source, "a.txt", "alpha, changed", 1600000100);
    PutFile(source, "docs/new.bin", Noise(9000, 3), 1600000100);
    ASSERT_EQ(0, unlink((source + "/docs/c.bin").c_str()));
    PutFile(source, "docs/large.bin", large.substr(0, 150000) + "inserted" + large.substr(150000), 1600000100);
    const Tree changed = ReadTree(source);

    auto reset = [&] {
        store.Restore(pristineStore);
        ASSERT_EQ(0, system(("rm -rf '" + base + "' && cp -a '" + pristineCache + "' '" + base + "'").c_str()));
    };
    // The calls of the second run.
    int calls = 0;
    {
        reset();
        RunVault vault(&faults, base, OpenBackupNoCheck);
        ASSERT_TRUE(vault.IsOpen());
        vault.engine->GetChunkManager().SetTargetChunkSize(2000, 40000, 80000);
        faults.Arm(Fault::None, 0);
        ASSERT_EQ("COMPLETE", vault.Run(*job));
        calls = faults.Calls();
    }
    ASSERT_GT(calls, 5);

    corvane_test::CaseSample sample(0.25);
    SCOPED_TRACE(sample.Describe());
    int completed = 0;
    int failed = 0;
    int filesCompared = 0;
    for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
        for (int call = 1; call <= calls; ++call) {
            if (!sample.Take(call == 1 || call == calls)) {
                continue;
            }
            SCOPED_TRACE(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                         std::to_string(call));
            reset();
            std::string result;
            {
                RunVault vault(&faults, base, OpenBackupNoCheck);
                ASSERT_TRUE(vault.IsOpen());
                vault.engine->GetChunkManager().SetTargetChunkSize(2000, 40000, 80000);
                faults.Arm(fault, call);
                result = vault.Run(*job);
                faults.Disarm();
            }
            SCOPED_TRACE("the fault hit " + faults.FiredCall() + "; the run ended " + result);
            const bool ranComplete = result.compare(0, 8, "COMPLETE") == 0;
            (ranComplete ? completed : failed)++;
            {
                RunVault vault(&faults, base, OpenBackupNoCheck);
                ASSERT_TRUE(vault.IsOpen()) << "the vault does not open after the run (" << result << ")";
                vault.ExpectConsistent();
                const std::vector<int> backups = vault.CompleteBackups();
                if (ranComplete) {
                    EXPECT_EQ((std::vector<int>{1, 2}), backups) << result;
                } else {
                    EXPECT_EQ((std::vector<int>{1}), backups) << result;
                }
                std::map<int, Tree> trees = expected;
                trees[2] = changed;
                filesCompared += ExpectRestores(vault, backups, trees);

                // With the storage back the next run completes and restores as the tree.
                vault.engine->GetChunkManager().SetTargetChunkSize(2000, 40000, 80000);
                EXPECT_EQ("COMPLETE", vault.Run(*job));
                const std::vector<int> after = vault.CompleteBackups();
                ASSERT_FALSE(after.empty());
                trees[after.back()] = changed;
                filesCompared += ExpectRestores(vault, {after.back()}, trees);
                vault.ExpectConsistent();
            }
            if (HasFailure()) {
                return;
            }
        }
    }
    printf("Backup run faults: %d cases of %d (%d completed, %d failed), %d calls per run, %d files compared\n",
           sample.Ran(), sample.Total(), completed, failed, calls, filesCompared);
}

// ---------------------------------------------------------------------------------------------
// Process kills on the Swift peer

// The child of the kill test: opens the vault in the named folder on the named bucket of the
// Swift peer, runs one backup of the named folder (or the named restore) and is killed (SIGKILL,
// by itself) at the named point; exits with kKillChildFinished when the run ends first.
TEST_F(BackupFaultTest, KillChild)
{
    const char* childBase = getenv(kKillChildBase);
    if (childBase == nullptr) {
        GTEST_SKIP() << "the child process of AKilledRunLosesNoBackup";
    }
    CORVANE_LOAD_SWIFT_PEER(peer);
    source = getenv(kKillChildSource);
    job.reset(NewJob(source));
    corvane_test::SwiftS3Session session;
    session.Open(peer);
    S3Request s3;
    session.Configure(s3);
    s3.SetBucket(getenv(kKillChildBucket), true);  // as CreateAndSetBucket selects a bucket without a location
    WatchedStorageRequest storage(s3);

    std::istringstream pointText(getenv(kKillChildPoint));
    std::string mode;
    std::string when;
    int number = 0;
    pointText >> mode >> number >> when;
    ASSERT_TRUE(mode == "call" || mode == "time") << getenv(kKillChildPoint);
    RunVault vault(&storage, childBase, OpenBackupNoCheck);
    ASSERT_TRUE(vault.IsOpen());
    const int opened = storage.Calls();
    if (mode == "call") {
        const bool after = when == "after";
        // Calls come from the engine's and the upload threads: the watch holds copies.
        storage.watch = [opened, number, after](int index, const char*, bool answered) {
            if (index - opened == number && answered == after) {
                raise(SIGKILL);
            }
        };
    } else {
        // A moment of the run, whatever the engine is doing then: its own wait, not the test's.
        std::thread([number] {
            std::this_thread::sleep_for(std::chrono::milliseconds(number));
            raise(SIGKILL);
        }).detach();
    }
    if (const char* restore = getenv(kKillChildRestore)) {
        std::istringstream restoreText(restore);
        int backupID = 0;
        std::string target;
        restoreText >> backupID >> target;
        vault.Restore(backupID, source, target);
    } else {
        vault.Run(*job);
    }
    _exit(kKillChildFinished);
}

// A restore killed (SIGKILL) part-way, after a quarter, a half and three quarters of its storage
// calls: the next restore into the same folder leaves exactly the backed-up tree there (none of
// the killed run's half-written temporary files) and no cached chunk in the cache folder.
TEST_F(BackupFaultTest, AKilledRestoreLeavesNothingBehindAfterTheNext)
{
    CORVANE_LOAD_SWIFT_PEER(peer);
    corvane_test::SwiftS3Session session;
    session.Open(peer);
    S3Request s3;
    session.Configure(s3);
    const std::string bucket = session.NewBucket(s3, corvane_test::SwiftPeer::UniqueName("restorekill"));

    // Large files whose blocks fill several chunks, so that files are half-written when the
    // kill comes, and small ones between them.
    const int64_t time = 1600000000;
    for (int i = 0; i < 8; ++i) {
        PutFile(source, "d" + std::to_string(i % 3) + "/large" + std::to_string(i), Noise(1200000, 7000 + i), time);
        PutFile(source, "d" + std::to_string(i % 3) + "/small" + std::to_string(i), "small " + std::to_string(i),
                time);
    }
    const Tree tree = ReadTree(source);
    int backupID = 0;
    int callsOfRestore = 0;
    {
        WatchedStorageRequest storage(s3);
        RunVault vault(&storage, base, OpenBackupCreate);
        ASSERT_TRUE(vault.IsOpen());
        ASSERT_EQ("COMPLETE", vault.Run(*job));
        backupID = vault.CompleteBackups().back();
        const int before = storage.Calls();
        EXPECT_EQ("", TreeDifference(tree, vault.Restore(backupID, source, folder.Path() + "/whole")));
        callsOfRestore = storage.Calls() - before;
    }
    ASSERT_GT(callsOfRestore, 8);

    auto cachedChunks = [&] {
        int count = 0;
        for (const std::string& name : testutil::SortedEntries(base + "/advbucket")) {
            count += name.size() > 6 && name.compare(name.size() - 6, 6, ".chunk") == 0 ? 1 : 0;
        }
        return count;
    };
    for (int quarter = 1; quarter <= 3; ++quarter) {
        const int call = callsOfRestore * quarter / 4;
        SCOPED_TRACE("killed after storage call " + std::to_string(call) + " of " + std::to_string(callsOfRestore));
        const std::string target = folder.Path() + "/restored-" + std::to_string(quarter);
        int status = 0;
        ASSERT_TRUE(RunKillChild(bucket, "call " + std::to_string(call) + " after",
                                 std::to_string(backupID) + " " + target, status))
            << "the child's restore did not end within five minutes";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        const Tree left = ReadTree(target);
        int partial = 0;
        for (const auto& entry : left) {
            partial += tree.count(entry.first) == 0 ? 1 : 0;
        }
        printf("Restore kill after call %d of %d: %d partial files in the folder, %d chunks in the cache\n", call,
               callsOfRestore, partial, cachedChunks());

        WatchedStorageRequest storage(s3);
        RunVault vault(&storage, base, OpenBackupNoCheck);
        ASSERT_TRUE(vault.IsOpen());
        EXPECT_EQ("", TreeDifference(tree, vault.Restore(backupID, source, target)));
        EXPECT_EQ(0, cachedChunks());
        struct stat info;
        EXPECT_NE(0, lstat(RestoreLeftovers::LogPath((base + "/advbucket/").c_str(), kVault).GetString(), &info))
            << "the log of temporary files outlived the run";
    }
    session.Close();
}

// A tree of some 430 files (most small and kept in the database's rows, some in
// chunks, some identical, a few large) on the Swift peer. Each round changes the tree (files
// changed, added and removed, a large file changed in its middle), runs a backup in a child
// process and kills it (SIGKILL) before or right after a storage call drawn from the calls of
// the previous round's run, or at a moment of it. Then the vault opens again, holds nothing
// inconsistent, every earlier backup is still listed, a run completes, and the backups made
// since the last round (the killed run's too, when it completed) restore as the trees they were
// made of, every fourth round one earlier backup as well; at the end every backup not restored
// yet. The rounds go on until at least 20 runs were killed, or, on a machine so loaded that
// they would pass the test's time limit, until three minutes are spent and at least 8 were.
TEST_F(BackupFaultTest, AKilledRunLosesNoBackup)
{
    CORVANE_LOAD_SWIFT_PEER(peer);
    corvane_test::SwiftS3Session session;
    session.Open(peer);
    S3Request s3;
    session.Configure(s3);
    const std::string bucket = session.NewBucket(s3, corvane_test::SwiftPeer::UniqueName("vaultkill"));

    // The tree: 300 files of a few bytes, 100 of one to six KiB, 30 copies of ten of them, two
    // large files and one copy of one of them, in 40 folders: some 430 files, as many as keep
    // twenty rounds to a couple of CPU-minutes under the sanitizers.
    int64_t time = 1600000000;
    for (int i = 0; i < 300; ++i) {
        PutFile(source, "f" + std::to_string(i % 40) + "/s" + std::to_string(i), "small " + std::to_string(i), time);
    }
    for (int i = 0; i < 100; ++i) {
        PutFile(source, "f" + std::to_string(i % 40) + "/m" + std::to_string(i), Noise(1024 + (i * 97) % 5120, i),
                time);
    }
    for (int i = 0; i < 30; ++i) {
        PutFile(source, "copies/c" + std::to_string(i), Noise(1024 + (i % 10) * 700, 5000 + i % 10), time);
    }
    const std::string large = Noise(500000, 9000);
    PutFile(source, "large/one.bin", large, time);
    PutFile(source, "large/same.bin", large, time);
    PutFile(source, "large/two.bin", Noise(300000, 9001), time);

    std::map<int, Tree> expected;
    int lastKnown = 0;
    int callsOfLastRun = 0;
    int64_t millisOfLastRun = 0;
    {
        WatchedStorageRequest storage(s3);
        RunVault vault(&storage, base, OpenBackupCreate);
        ASSERT_TRUE(vault.IsOpen());
        const int opened = storage.Calls();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ("COMPLETE", vault.Run(*job));
        millisOfLastRun = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 start)
                              .count();
        callsOfLastRun = storage.Calls() - opened;
        const std::vector<int> backups = vault.CompleteBackups();
        ASSERT_EQ(1u, backups.size());
        lastKnown = backups.back();
        expected[lastKnown] = ReadTree(source);
    }

    corvane_test::CaseSample sample(1.0);
    SCOPED_TRACE(sample.Describe());
    const int kKills = 20;
    const int kKillsWithinBudget = 8;
    const auto budgetEnds = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    const int kRoundLimit = 40;
    int kills = 0;
    int rounds = 0;
    int filesCompared = 0;
    std::set<int> restoredOnce;
    for (; kills < kKills && rounds < kRoundLimit; ++rounds) {
        if (kills >= kKillsWithinBudget && std::chrono::steady_clock::now() > budgetEnds) {
            printf("Backup run kills: the time budget is spent after %d kills (a loaded machine)\n", kills);
            break;
        }
        SCOPED_TRACE("round " + std::to_string(rounds + 1));
        sample.Take(true);
        // Changes.
        time += 100;
        for (int i = 0; i < 10; ++i) {
            const int small = sample.Uniform(0, 299);
            PutFile(source, "f" + std::to_string(small % 40) + "/s" + std::to_string(small),
                    "small " + std::to_string(small) + " changed in round " + std::to_string(rounds), time);
        }
        for (int i = 0; i < 4; ++i) {
            const int medium = sample.Uniform(0, 99);
            PutFile(source, "f" + std::to_string(medium % 40) + "/m" + std::to_string(medium),
                    Noise(2000 + sample.Uniform(0, 6000), 100000 + rounds * 10 + i), time);
        }
        PutFile(source, "added/r" + std::to_string(rounds), Noise(3000, 200000 + rounds), time);
        const std::string removed =
            source + "/f" + std::to_string((299 - rounds) % 40) + "/s" + std::to_string(299 - rounds);
        unlink(removed.c_str());
        if (rounds % 4 == 0) {
            std::string changedLarge = ReadBytes(source + "/large/two.bin");
            changedLarge.insert(static_cast<size_t>(sample.Uniform(0, static_cast<int>(changedLarge.size()))),
                                "round " + std::to_string(rounds));
            PutFile(source, "large/two.bin", changedLarge, time);
        }
        const Tree tree = ReadTree(source);

        // The kill point: before or after one of the calls the last run made, or a moment of
        // about its length.
        std::string point;
        const int draw = sample.Uniform(0, 2);
        if (draw == 2) {
            point = "time " + std::to_string(sample.Uniform(0, static_cast<int>(millisOfLastRun)));
        } else {
            point = "call " + std::to_string(sample.Uniform(1, std::max(1, callsOfLastRun))) +
                    (draw == 0 ? " before" : " after");
        }
        SCOPED_TRACE("killed at " + point);
        int status = 0;
        ASSERT_TRUE(RunKillChild(bucket, point, "", status)) << "the child's run did not end within five minutes";
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == kKillChildFinished))
            << "the child failed before its run (status " << status << ")";
        kills += killed ? 1 : 0;

        WatchedStorageRequest storage(s3);
        RunVault vault(&storage, base, OpenBackupNoCheck);
        ASSERT_TRUE(vault.IsOpen()) << "the vault does not open after the kill";
        vault.ExpectConsistent();
        // A backup the child completed holds this round's tree; none is lost.
        std::vector<int> fresh;
        for (int id : vault.CompleteBackups()) {
            if (id > lastKnown) {
                expected[id] = tree;
                fresh.push_back(id);
            }
        }
        for (const auto& known : expected) {
            const std::vector<int> now = vault.CompleteBackups();
            EXPECT_TRUE(std::find(now.begin(), now.end(), known.first) != now.end())
                << "backup " << known.first << " is gone";
        }
        const int opened = storage.Calls();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ("COMPLETE", vault.Run(*job));
        millisOfLastRun = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 start)
                              .count();
        callsOfLastRun = storage.Calls() - opened;
        const std::vector<int> backups = vault.CompleteBackups();
        ASSERT_FALSE(backups.empty());
        ASSERT_GT(backups.back(), lastKnown);
        expected[backups.back()] = tree;
        fresh.push_back(backups.back());
        lastKnown = backups.back();

        std::vector<int> restore = fresh;
        const std::vector<int> older(backups.begin(), backups.end() - 1);
        if (!older.empty() && rounds % 4 == 3) {
            restore.push_back(older[static_cast<size_t>(sample.Uniform(0, static_cast<int>(older.size()) - 1))]);
        }
        filesCompared += ExpectRestores(vault, restore, expected);
        restoredOnce.insert(restore.begin(), restore.end());
        if (HasFailure()) {
            return;
        }
    }
    EXPECT_GE(kills, std::chrono::steady_clock::now() > budgetEnds ? kKillsWithinBudget : kKills)
        << "in " << rounds << " rounds";
    {
        WatchedStorageRequest storage(s3);
        RunVault vault(&storage, base, OpenBackupNoCheck);
        ASSERT_TRUE(vault.IsOpen());
        std::vector<int> unchecked;
        for (int id : vault.CompleteBackups()) {
            if (restoredOnce.count(id) == 0) {
                unchecked.push_back(id);
            }
        }
        filesCompared += ExpectRestores(vault, unchecked, expected);
        EXPECT_EQ(expected.size(), vault.CompleteBackups().size());
        vault.ExpectConsistent();
        printf("Backup run kills: %d kills in %d rounds, %zu backups, %d files compared\n", kills, rounds,
               expected.size(), filesCompared);
    }
    session.Close();
}

}  // namespace
