// Tests of the file-by-file backup job: runs against a real 2.0 disk on the local Swift peer;
// the merge of local files with the disk's listings on a 2.0 disk over the in-memory store, with
// failures injected into that store; the activities (refusal, cancel, time limit, shutdown during
// a report) with the reporting service faked on loopback; and a cleanup list from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AsyncThread.h"
#include "BackupJobTestUtil.h"
#include "BackupThreadSearchData.h"
#include "BindingTestSupport.h"
#include "CorvaneBindings.h"
#include "DeletedFileList.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeService.h"
#include "FaultInjectingStorageRequest.h"
#include "LinkSwapLoop.h"
#include "SimpleBackupJob.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VelmorLogger.h"
#include "VelmorTrustedRoots.h"

using backuptest::JobDisk;
using backuptest::RecordedDebugOutput;
using testutil::TempDir;

namespace {

const int64_t kFileTime = 1700000000;

// A local file with fixed content and modification time; folders on the way are made.
void MakeFile(const std::string& path, const std::string& content, int64_t time = kFileTime)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0700);
    }
    ASSERT_TRUE(testutil::WriteFile(path, content)) << path;
    struct timeval times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times)) << path;
}

// The directory cache waits 5 s after writing directories back, before it tells observers
// (none here); every disk shut down in these tests would wait so. Other pauses are real.
class SkipFlushNotifyDelay {
public:
    SkipFlushNotifyDelay() { m_Previous = SetThreadSleepFunctionForTesting(&Sleep); }
    ~SkipFlushNotifyDelay() { SetThreadSleepFunctionForTesting(m_Previous); }

private:
    static void Sleep(unsigned int ms)
    {
        if (ms != 5000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        }
    }
    ThreadSleepFunction m_Previous;
};

// Waits, with a bound, until the job has no activity and no report pending.
void WaitIdle(SimpleBackupJob& job)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (job.IsActive() || job.HasPendingReports()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job did not finish";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Receives a search's lists and describes them.
class ListReceiver final : public BackupJobEvents {
public:
    ~ListReceiver() override
    {
        delete files;
        delete deletions;
    }
    void OnBackupFileList(BackupThreadSearchData* f, DeletedFileList* d, int, int, int param) override
    {
        files = f;
        deletions = d;
        notifyParam = param;
    }
    // "remote folder/name status", in list order.
    std::vector<std::string> Files() const
    {
        std::vector<std::string> described;
        for (BackupFile* file = files->files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
            described.push_back(std::string(file->remotePath) + "/" + file->filename + " " +
                                std::to_string(file->fileStatus));
        }
        return described;
    }
    // "path d" or "path f", in list order.
    std::vector<std::string> Deletions() const
    {
        std::vector<std::string> described;
        for (DeletedFileInfo* entry = deletions->entries.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            described.push_back(std::string(entry->path) + (entry->isDir ? " d" : " f"));
        }
        return described;
    }

    BackupThreadSearchData* files = nullptr;
    DeletedFileList* deletions = nullptr;
    int notifyParam = 0;
};

// Pauses of the job: counted, none taken.
struct Pauses {
    std::atomic<int> listingRetries{0};
    std::function<void(unsigned int)> Function()
    {
        return [this](unsigned int ms) {
            if (ms == 5000) {
                ++listingRetries;
            } else if (ms > 10) {
                ADD_FAILURE() << "unexpected pause of " << ms << " ms";
            } else {
                std::this_thread::yield();
            }
        };
    }
};

// ---------------------------------------------------------------------------------------------
// On a 2.0 disk over the in-memory store

class SimpleBackupJobTest : public ::testing::Test {
protected:
    SimpleBackupJobTest()
    {
        disk.Bucket()->archivePath.value = "/B/a/Archive";
        disk.Bucket()->retryCount.value = 2;
        config = disk.AddJob("files");
        config->autoCleanup.value = true;
        config->reportSummaries.value = false;
        NewJob();
    }
    ~SimpleBackupJobTest() override
    {
        job.reset();
        store().beforeOperation = nullptr;
    }

    void NewJob()
    {
        job.reset();
        job.reset(new SimpleBackupJob(&disk.Disk(), config));
        job->SetCachedOnlineCheckForTesting([] { return true; });
        job->SetSleepForTesting(pauses.Function());
    }
    MemoryStorageRequest& store() { return *static_cast<MemoryStorageRequest*>(disk.Disk().GetStorageRequest()); }

    BackupDirectoryConfig* AddFolder(BackupJobConfig* to, const std::string& local, const char* base)
    {
        BackupDirectoryConfig* folder = new BackupDirectoryConfig;
        folder->directoryName.value = local.c_str();
        folder->basePath.value = base;
        folder->includeType.value = IncludeAllFiles;
        folder->includeSubdirs.value = true;
        to->AddBackupDirectoryConfig(folder);
        return folder;
    }

    // A remote file with the stored local time (none when time is 0).
    void PutRemote(const std::string& path, const std::string& content, int64_t time = kFileTime)
    {
        disk.Disk().CreateDirectoryRecursive(path.substr(0, path.rfind('/')).c_str(), 0);
        bindingtest::PatternSource source(content.empty() ? "x" : content, static_cast<int64_t>(content.size()));
        CStr attributes;
        if (time != 0) {
            attributes.SetInt64KV("mtime", static_cast<long>(time));
        }
        disk.Disk().WriteFile(path.c_str(), source.size, bindingtest::PatternSource::Read, &source, true, true,
                              &attributes, nullptr, nullptr, 0, nullptr);
    }
    bool RemoteExists(const std::string& path) { return disk.Disk().PathExists(path.c_str()); }
    std::string RemoteContent(const std::string& path)
    {
        std::string data;
        disk.Disk().ReadFile(path.c_str(), bindingtest::AppendData, &data, true, true, 0);
        return data;
    }

    void Run()
    {
        ASSERT_TRUE(job->StartThreadedBackup());
        WaitIdle(*job);
    }

    SkipFlushNotifyDelay skipDelay;
    RecordedDebugOutput debug;
    TempDir local;
    JobDisk disk;
    BackupJobConfig* config;
    Pauses pauses;
    std::unique_ptr<SimpleBackupJob> job;
};

// One search over a set-up that holds each case of the merge.
TEST_F(SimpleBackupJobTest, MergeSortsFilesAndFindsWhatToDelete)
{
    const std::string a = local / "a";
    MakeFile(a + "/new.txt", "new");
    MakeFile(a + "/same.txt", "same");
    MakeFile(a + "/changed.txt", "changed now");
    MakeFile(a + "/sub/deep.txt", "deep");
    MakeFile(a + "/s2/f.txt", "f");
    MakeFile(local / "c/c.txt", "c");
    MakeFile(local / "ab/ab.txt", "ab");
    AddFolder(config, a, "/B/a/");
    AddFolder(config, a + "/sub", "/B/a/sub/");  // nested: listed once, its file once
    AddFolder(config, local / "c", "/B/a/c/");   // nested, sorting between the two above
    AddFolder(config, local / "ab", "/B/ab/");   // a name that extends /B/a
    AddFolder(config, local / "missing", "/B/a/m/");

    PutRemote("/B/a/same.txt", "same");
    PutRemote("/B/a/changed.txt", "changed");
    PutRemote("/B/a/gone.txt", "gone");
    PutRemote("/B/a/oldfolder/x.txt", "x");
    PutRemote("/B/a/s/old.txt", "old");  // "s" beside the local "s2"
    PutRemote("/B/a/sub/deep.txt", "deep");
    PutRemote("/B/a/Archive/v.txt", "archived");    // the disk's archive folder
    PutRemote("/B/a/m/keep.txt", "keep");           // the copy of a missing local folder
    PutRemote("/B/a/other/keep.txt", "keep");       // another job's folder
    PutRemote("/B/a/lead/inner/keep.txt", "keep");  // a folder leading to another job's folder
    PutRemote("/B/ab/ab.txt", "ab");
    BackupJobConfig* other = disk.AddJob("other");
    AddFolder(other, local / "o1", "/B/a/other/");
    AddFolder(other, local / "o2", "/B/a/lead/inner/");

    ListReceiver receiver;
    ASSERT_TRUE(job->StartThreadedBackupSearch(&receiver, 77));
    WaitIdle(*job);
    ASSERT_NE(nullptr, receiver.files);
    ASSERT_NE(nullptr, receiver.deletions);
    EXPECT_EQ(77, receiver.notifyParam);
    EXPECT_EQ((std::vector<std::string>{"/B/a/changed.txt 3", "/B/a/new.txt 2", "/B/a/same.txt 4", "/B/a/c/c.txt 2",
                                        "/B/a/s2/f.txt 2", "/B/a/sub/deep.txt 4", "/B/ab/ab.txt 4"}),
              receiver.Files());
    EXPECT_EQ((std::vector<std::string>{"/B/a/gone.txt f", "/B/a/oldfolder d", "/B/a/s d"}), receiver.Deletions());
    EXPECT_EQ(config->backupJobID.value, receiver.deletions->backupJobID);
    EXPECT_TRUE(debug.Errors().empty());
}

// A local folder that cannot be read looks empty to the walk: its remote copy stays, and the run
// counts the folder as an error.
TEST_F(SimpleBackupJobTest, UnreadableLocalFolderKeepsItsCopy)
{
    const std::string a = local / "a";
    MakeFile(a + "/top.txt", "top");
    MakeFile(a + "/locked/inner.txt", "inner");
    AddFolder(config, a, "/B/a/");
    PutRemote("/B/a/top.txt", "top");
    PutRemote("/B/a/locked/inner.txt", "inner");
    PutRemote("/B/a/locked/deeper/x.txt", "x");
    job->SetFolderReadableCheckForTesting([&](const char* path) { return std::string(path) != a + "/locked"; });
    // What the walker reports for such a folder: nothing inside it.
    ASSERT_EQ(0, unlink((a + "/locked/inner.txt").c_str()));

    Run();
    EXPECT_EQ("COMPLETE WITH ERRORS", job->GetLastResultForTesting());
    EXPECT_EQ(1, job->GetLastErrorsForTesting());
    EXPECT_EQ("inner", RemoteContent("/B/a/locked/inner.txt"));
    EXPECT_EQ("x", RemoteContent("/B/a/locked/deeper/x.txt"));
}

// A run uploads new and modified files, deletes what the search found, and a second run with
// nothing changed uploads nothing.
TEST_F(SimpleBackupJobTest, RunUploadsChangesAndCleansUp)
{
    const std::string a = local / "a";
    MakeFile(a + "/new.txt", "new");
    MakeFile(a + "/changed.txt", "changed now");
    MakeFile(a + "/same.txt", "same");
    AddFolder(config, a, "/B/a/");
    PutRemote("/B/a/changed.txt", "changed");
    PutRemote("/B/a/same.txt", "same");
    PutRemote("/B/a/gone/x.txt", "x");

    Run();
    EXPECT_EQ("COMPLETE", job->GetLastResultForTesting());
    SimpleBackupJob::RunCounters counters = job->GetLastCountersForTesting();
    EXPECT_EQ(3, counters.totalFiles);
    EXPECT_EQ(3 + 11 + 4, counters.totalBytes);
    EXPECT_EQ(2, counters.newFiles);
    EXPECT_EQ("new", RemoteContent("/B/a/new.txt"));
    EXPECT_EQ("changed now", RemoteContent("/B/a/changed.txt"));
    EXPECT_FALSE(RemoteExists("/B/a/gone"));

    Run();
    EXPECT_EQ("COMPLETE", job->GetLastResultForTesting());
    EXPECT_EQ(0, job->GetLastCountersForTesting().newFiles);
    EXPECT_EQ(3, job->GetLastCountersForTesting().totalFiles);
}

// An upload that keeps failing is tried retryCount + 1 times, more while attempts get further;
// it counts one error and the run goes on with the next file.
TEST_F(SimpleBackupJobTest, FailingUploadIsRetriedThenCountedOnce)
{
    const std::string u = local / "u";
    MakeFile(u + "/a.txt", "");  // sends nothing: no attempt gets further
    MakeFile(u + "/b.txt", "fine");
    MakeFile(u + "/c.txt", "some data");  // every attempt reads the file: the first gets further
    AddFolder(config, u, "/U/");
    std::atomic<int> attemptsA{0};
    std::atomic<int> attemptsC{0};
    store().beforeOperation = [&](const std::string& operation, const std::string& name) {
        if (operation != "WriteFile") {
            return;
        }
        if (name.find("/file/a.txt/") != std::string::npos) {
            ++attemptsA;
            CV_THROW(xSendDisconnected, "injected");
        }
        if (name.find("/file/c.txt/") != std::string::npos) {
            ++attemptsC;
            CV_THROW(xSendDisconnected, "injected");
        }
    };

    Run();
    EXPECT_EQ(3, attemptsA.load());  // retryCount 2
    EXPECT_EQ(4, attemptsC.load());
    EXPECT_EQ("COMPLETE WITH ERRORS", job->GetLastResultForTesting());
    EXPECT_EQ(2, job->GetLastErrorsForTesting());
    EXPECT_EQ(1, job->GetLastCountersForTesting().newFiles);
    EXPECT_EQ(1, job->GetLastCountersForTesting().totalFiles);
    store().beforeOperation = nullptr;
    EXPECT_EQ("fine", RemoteContent("/U/b.txt"));
    EXPECT_FALSE(RemoteExists("/U/a.txt"));
    EXPECT_FALSE(RemoteExists("/U/c.txt"));
    EXPECT_EQ(2u, debug.Errors().size());
}

// A folder that cannot be listed is not taken for empty: its files are neither uploaded nor
// deleted, and it counts one error.
TEST_F(SimpleBackupJobTest, FailedListingChangesNothing)
{
    const std::string u = local / "u";
    MakeFile(u + "/a.txt", "changed locally");
    MakeFile(u + "/n.txt", "new");
    AddFolder(config, u, "/U/");
    PutRemote("/U/a.txt", "old");
    PutRemote("/U/extra.txt", "stays");
    // Listings come from the storage, not from what the set-up left in the cache.
    disk.Disk().ClearDirectoryCache();
    store().ResetCalls();
    store().beforeOperation = [](const std::string& operation, const std::string&) {
        if (operation == "GetObjectListCB") {
            CV_THROW(xRecvDisconnected, "injected");
        }
    };

    Run();
    store().beforeOperation = nullptr;
    EXPECT_EQ("COMPLETE WITH ERRORS", job->GetLastResultForTesting());
    EXPECT_EQ(1, job->GetLastErrorsForTesting());
    EXPECT_EQ(3, pauses.listingRetries.load());  // retryCount + 1 pauses: retryCount + 2 attempts
    EXPECT_EQ(0, store().Calls("WriteFile"));
    EXPECT_EQ(0, store().Calls("DeleteFile"));
    EXPECT_EQ("old", RemoteContent("/U/a.txt"));
    EXPECT_EQ("stays", RemoteContent("/U/extra.txt"));
    EXPECT_FALSE(RemoteExists("/U/n.txt"));
}

// While an activity runs every other start is refused; a refused cleanup list is the job's to
// delete. Cancelling the run ends it "CANCELED" without a report.
TEST_F(SimpleBackupJobTest, OneActivityAtATimeAndCancel)
{
    const std::string u = local / "u";
    MakeFile(u + "/a.txt", "a");
    MakeFile(u + "/b.txt", "b");
    AddFolder(config, u, "/U/");
    config->reportSummaries.value = true;
    corvane_test::FakeService fake;
    VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
    BackupUtil::SetReportHost(fake.HostPort().c_str());

    std::promise<void> writing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    store().beforeOperation = [&](const std::string& operation, const std::string&) {
        if (operation == "WriteFile" && first.exchange(false)) {
            writing.set_value();
            released.wait();
        }
    };
    ASSERT_TRUE(job->StartThreadedBackup());
    writing.get_future().wait();
    ListReceiver receiver;
    EXPECT_FALSE(job->StartThreadedBackup());
    EXPECT_FALSE(job->StartThreadedBackupSearch(&receiver, 1));
    EXPECT_FALSE(job->StartThreadedCleanup(new DeletedFileList(1, 1)));
    job->CancelCurrentOperation();
    release.set_value();
    WaitIdle(*job);

    EXPECT_EQ("CANCELED", job->GetLastResultForTesting());
    EXPECT_EQ(nullptr, receiver.files);
    store().beforeOperation = nullptr;
    EXPECT_FALSE(RemoteExists("/U/b.txt"));
    EXPECT_TRUE(fake.Requests().empty());
    BackupUtil::SetReportHost(nullptr);
    VelmorTrustedRoots::SetTestAuthority(nullptr);
}

// A shutdown right after a start stops that run: the thread's start does not undo the cancel.
TEST_F(SimpleBackupJobTest, ShutdownRightAfterTheStartStopsTheRun)
{
    MakeFile(local / "u/a.txt", "a");
    AddFolder(config, local / "u", "/U/");
    // The run's storage calls wait until the shutdown is polling for the thread to end, which it
    // does only after it has cancelled: a loaded machine could otherwise let the whole run finish
    // before the shutdown is called. The thread's own start is not held, so a start that undid
    // the cancel would still show.
    std::atomic<bool> shutdownPolling{false};
    job->SetSleepForTesting([&](unsigned int) {
        shutdownPolling = true;
        std::this_thread::yield();
    });
    const std::thread::id testThread = std::this_thread::get_id();
    store().beforeOperation = [&](const std::string&, const std::string&) {
        if (std::this_thread::get_id() != testThread) {
            EXPECT_TRUE(threadtest::WaitUntil([&] { return shutdownPolling.load(); }, 60000));
        }
    };
    ASSERT_TRUE(job->StartThreadedBackup());
    job->Shutdown();
    store().beforeOperation = nullptr;
    EXPECT_FALSE(job->IsActive());
    EXPECT_EQ("CANCELED", job->GetLastResultForTesting());
    EXPECT_FALSE(RemoteExists("/U/a.txt"));
}

// Local names that are odd or hostile stay inside the job's remote folder; those the disk takes
// are matched on the next run (nothing uploaded again, nothing deleted), those it refuses are
// errors.
TEST_F(SimpleBackupJobTest, HostileLocalNamesStayInsideTheBase)
{
    const std::string u = local / "u";
    const std::vector<std::string> names = {"star*.txt", "new\nline.txt",       "back\\slash.txt",
                                            "...",       std::string(200, 'n'), "q?\"<>|:.txt"};
    for (const std::string& name : names) {
        MakeFile(u + "/" + name, "content of " + name.substr(0, 10));
    }
    MakeFile(u + "/bad\xff\xfe.bin", "not UTF-8");
    MakeFile(u + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + ".txt", "deep and long");
    AddFolder(config, u, "/U/");

    Run();
    const int firstErrors = job->GetLastErrorsForTesting();
    const int firstNew = job->GetLastCountersForTesting().newFiles;
    EXPECT_EQ(8, firstNew + firstErrors);
    for (const std::string& name : names) {
        EXPECT_EQ("content of " + name.substr(0, 10), RemoteContent("/U/" + name)) << name;
    }
    // Nothing landed outside the job's folder.
    bool found = false;
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> root(disk.Disk().GetDirectoryListing("", &found),
                                                                  &DeleteDirectoryList);
    for (DirectoryEntry* entry = root->GetFirst(); entry != nullptr; entry = root->NextItem(entry)) {
        EXPECT_TRUE(std::string(entry->GetPath()) == "/U" || std::string(entry->GetPath()) == "/B") << entry->GetPath();
    }

    store().ResetCalls();
    Run();
    EXPECT_EQ(0, job->GetLastCountersForTesting().newFiles);
    EXPECT_EQ(firstErrors, job->GetLastErrorsForTesting());
    EXPECT_EQ(firstNew, job->GetLastCountersForTesting().totalFiles);
    EXPECT_EQ(0, store().Calls("DeleteFile"));
}

// The service runs as root; the backed-up folder belongs to uid 65534, who can swap any name in
// it between the walk and the upload's open. Neither a link put in the file's place, nor a
// second name of a root-only file, nor a folder of the path turned into a link, gets root's file
// onto the disk.
TEST_F(SimpleBackupJobTest, TheUploadReadsOnlyTheFileTheWalkSawWhateverTheFolderOwnerSwapsIn)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    TempDir rootOnly;
    MakeFile(rootOnly / "sub/a.txt", "root only");
    ASSERT_EQ(0, chmod((rootOnly / "sub/a.txt").c_str(), 0600));
    ASSERT_EQ(0, chmod((rootOnly / "sub").c_str(), 0700));
    const std::string u = local / "u";
    const std::string file = u + "/sub/a.txt";
    struct Swap {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Swap> swaps = {
        {"the file for a link",
         [&] {
             EXPECT_EQ(0, unlink(file.c_str()));
             EXPECT_EQ(0, symlink((rootOnly / "sub/a.txt").c_str(), file.c_str()));
         }},
        {"the file for a second name of another file",
         [&] {
             EXPECT_EQ(0, unlink(file.c_str()));
             EXPECT_EQ(0, link((rootOnly / "sub/a.txt").c_str(), file.c_str()));
         }},
        {"its folder for a link",
         [&] {
             EXPECT_EQ(0, rename((u + "/sub").c_str(), (u + "/moved").c_str()));
             EXPECT_EQ(0, symlink((rootOnly / "sub").c_str(), (u + "/sub").c_str()));
         }},
    };
    AddFolder(config, u, "/U/");
    NewJob();
    for (const Swap& swap : swaps) {
        SCOPED_TRACE(swap.what);
        MakeFile(file, "the user's");
        ASSERT_EQ(0, chown(u.c_str(), 65534, 65534));
        ASSERT_EQ(0, chown((u + "/sub").c_str(), 65534, 65534));
        int swapped = 0;
        job->SetBeforeFileOpenForTesting([&](const char* path) {
            if (path == file && swapped++ == 0) {
                swap.make();
            }
        });
        Run();
        EXPECT_EQ(1, swapped);
        EXPECT_TRUE(!RemoteExists("/U/sub/a.txt") || RemoteContent("/U/sub/a.txt") != "root only");
        EXPECT_EQ("root only", testutil::ReadFile(rootOnly / "sub/a.txt"));
        EXPECT_EQ(1, job->GetLastErrorsForTesting());
        // Back to the user's own folder for the next case.
        unlink((u + "/sub").c_str());
        unlink(file.c_str());
        rmdir((u + "/sub").c_str());
        unlink((u + "/moved/a.txt").c_str());
        rmdir((u + "/moved").c_str());
    }
}

// Runs beside uid 65534 swapping a folder of the backed-up tree with a link to a root-only
// folder, again and again: the walk never lists root's folder into the backup, reports the swapped
// folder as changed (a warning, not a file error), and the folder's copy stays.
TEST_F(SimpleBackupJobTest, RunsBesideAFolderSwappedForALinkStoreNothingOfRoots)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the service's part";
    }
    const char kRootsName[] = "roots-own-file.txt";
    TempDir rootOnly;
    MakeFile(rootOnly / kRootsName, "root only");
    ASSERT_EQ(0, chmod(rootOnly.Path().c_str(), 0700));
    ASSERT_EQ(0, chmod(local.Path().c_str(), 0755));
    const std::string u = local / "u";
    MakeFile(u + "/top.txt", "top");
    MakeFile(u + "/sub/mine.txt", "mine");
    ASSERT_EQ(0, chown(u.c_str(), 65534, 65534));
    ASSERT_EQ(0, chown((u + "/sub").c_str(), 65534, 65534));
    AddFolder(config, u, "/U/");
    NewJob();

    LinkSwapLoop loop(u + "/sub", rootOnly.Path());
    ASSERT_TRUE(loop.Started());
    auto changedWarnings = [&] {
        int count = 0;
        for (const auto& report : debug.sink.reports) {
            count += report.type == ExceptionWarning &&
                     report.text.find("folder changed while it was read") != std::string::npos;
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    int runs = 0;
    while ((changedWarnings() == 0 || runs < 25) && std::chrono::steady_clock::now() < deadline) {
        Run();
        ++runs;
    }
    loop.Stop();
    for (const std::string& name : store().Names()) {
        EXPECT_EQ(std::string::npos, name.find(kRootsName)) << name;
    }
    for (const auto& report : debug.sink.reports) {
        EXPECT_EQ(std::string::npos, report.text.find(kRootsName)) << report.text;
    }
    EXPECT_GT(changedWarnings(), 0) << "in " << runs << " runs";
    EXPECT_EQ("root only", testutil::ReadFile(rootOnly / kRootsName));
}

// The time limit stops the uploads but the run still reports; a disk without write access
// starts nothing.
TEST_F(SimpleBackupJobTest, TimeLimitReportsAndNoWriteAccessStartsNothing)
{
    disktest::SettableClock clock(kFileTime + 86400);
    const std::string u = local / "u";
    MakeFile(u + "/a.txt", "a");
    MakeFile(u + "/b.txt", "b");
    AddFolder(config, u, "/U/");
    config->reportSummaries.value = true;
    config->reportLogs.value = true;
    config->maxBackupMin.value = 1;
    VelmorLogger logger(30);
    logger.SetLogDirectory(VelmorLogger::LogFolderInCache(disk.Disk().Global().cacheDirectory.value));
    disk.Disk().SetVelmorLogger(&logger);
    corvane_test::FakeService fake;
    fake.SetRoutes(R"([{"method": "POST", "path": "/services/submitbackupreport.ashx", "body": "OK"}])");
    VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
    BackupUtil::SetReportHost(fake.HostPort().c_str());
    store().beforeOperation = [&](const std::string& operation, const std::string& name) {
        if (operation == "WriteFile" && name.find("/file/a.txt/") != std::string::npos) {
            clock.Advance(60);
        }
    };

    Run();
    store().beforeOperation = nullptr;
    EXPECT_EQ("TIME LIMIT EXCEEDED", job->GetLastResultForTesting());
    EXPECT_EQ("a", RemoteContent("/U/a.txt"));
    EXPECT_FALSE(RemoteExists("/U/b.txt"));
    auto requests = fake.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_NE(std::string::npos, requests[0].Get("path").find("result=TIME+LIMIT+EXCEEDED")) << requests[0].Get("path");

    disk.Bucket()->bucketAccess.value = 1;
    EXPECT_FALSE(job->StartThreadedBackup());
    EXPECT_FALSE(job->IsActive());
    ASSERT_EQ(1u, debug.Errors().size());
    disk.Disk().SetVelmorLogger(nullptr);
    BackupUtil::SetReportHost(nullptr);
    VelmorTrustedRoots::SetTestAuthority(nullptr);
}

// The pause between report attempts, taken for real on the job's semaphore, after telling the
// test that it began.
std::atomic<bool> reportWaiting{false};
std::atomic<int> reportWaits{0};
bool WaitOnSemaphore(VSemaphore* semaphore, int ms)
{
    ++reportWaits;
    reportWaiting = true;
    return semaphore->TimedWait(ms);
}

TEST_F(SimpleBackupJobTest, ShutdownCutsTheReportsWait)
{
    MakeFile(local / "u/a.txt", "a");
    AddFolder(config, local / "u", "/U/");
    config->reportSummaries.value = true;
    corvane_test::FakeService fake;
    fake.SetRoutes(
        R"([{"method": "POST", "path": "/services/submitbackupreport.ashx", "status": 500, "body": "busy"}])");
    VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
    BackupUtil::SetReportHost(fake.HostPort().c_str());
    reportWaiting = false;
    reportWaits = 0;
    auto previous = BackupUtil::SetReportWaitForTesting(&WaitOnSemaphore);

    ASSERT_TRUE(job->StartThreadedBackup());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!reportWaiting) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    job->Shutdown();
    EXPECT_FALSE(job->IsActive());
    EXPECT_FALSE(job->HasPendingReports());
    EXPECT_EQ(1, reportWaits.load());
    EXPECT_EQ(1u, fake.Requests().size());

    BackupUtil::SetReportWaitForTesting(previous);
    BackupUtil::SetReportHost(nullptr);
    VelmorTrustedRoots::SetTestAuthority(nullptr);
}

// A cleanup list comes from outside: only paths inside this job's folders whose local file is
// gone are deleted; every other path is skipped as an error.
TEST_F(SimpleBackupJobTest, CleanupDeletesOnlyWhatIsGoneLocally)
{
    const std::string h = local / "h";
    MakeFile(h + "/here.txt", "here");
    MakeFile(h + "/A", "an A");
    AddFolder(config, h, "/H/");
    BackupJobConfig* other = disk.AddJob("other");
    AddFolder(other, local / "o", "/H/job2/");
    disk.Bucket()->archivePath.value = "/H/Archive";
    for (const char* path :
         {"/H/gone.txt", "/H/here.txt", "/H/A", "/H/job2/f.txt", "/H/Archive/v.txt", "/H2/evil", "/Other/file"}) {
        PutRemote(path, "data");
    }

    auto* list = new DeletedFileList(disk.Bucket()->bucketID.value, config->backupJobID.value);
    for (const char* path :
         {"/H/gone.txt", "/H/here.txt",
          "/H/A",  // what a name "&#x41;" reads back as
          "/H/job2/f.txt", "/H/job2", "/H/Archive", "/H/Archive/v.txt", "/H", "/", "", "/H2/evil", "/Other/file",
          "H/gone.txt", "/H/../Other/file", "/H/./gone.txt", "/H//gone.txt", "/H/gone.txt/"}) {
        list->AddDeletedFile(path, false);
    }
    ASSERT_TRUE(job->StartThreadedCleanup(list));
    WaitIdle(*job);

    EXPECT_EQ("CLEANUP COMPLETE", job->GetLastResultForTesting());
    EXPECT_EQ(16, job->GetLastErrorsForTesting());
    EXPECT_FALSE(RemoteExists("/H/gone.txt"));
    for (const char* path : {"/H/here.txt", "/H/A", "/H/job2/f.txt", "/H/Archive/v.txt", "/H2/evil", "/Other/file"}) {
        EXPECT_TRUE(RemoteExists(path)) << path;
    }
}

// ---------------------------------------------------------------------------------------------
// One storage fault at each call of a run

// At every call of a run, a refusal, a lost answer and storage gone: the run never reports an
// error-free result with a file missing or wrong, no copy whose local file exists is lost, the
// local files stay as they were, and the next run without faults completes the backup.
void EveryCallFaultedLosesNothing();
TEST(SimpleBackupJobFaultTest, EveryCallFaultedLosesNothing)
{
    try {
        EveryCallFaultedLosesNothing();
    } catch (const CVException& e) {
        FAIL() << GetExceptionCodeName(e.code) << ": " << e.errorDetails.GetString();
    }
}
void EveryCallFaultedLosesNothing()
{
    SkipFlushNotifyDelay skipDelay;
    RecordedDebugOutput debug;
    TempDir local;
    const std::string u = local / "u";
    MakeFile(u + "/a.txt", "new file");
    MakeFile(u + "/b.txt", "modified file", kFileTime + 100);
    MakeFile(u + "/c.txt", "unchanged");
    MakeFile(u + "/d/e.txt", "new in a new folder");
    const std::map<std::string, std::string> expected = {
        {"a.txt", "new file"}, {"b.txt", "modified file"}, {"c.txt", "unchanged"}, {"d/e.txt", "new in a new folder"}};
    using Fault = FaultInjectingStorageRequest::Fault;

    // Opens a disk on the store, runs the job once, and gives its result and errors.
    struct Outcome {
        std::string result;
        int errors = -1;
    };
    auto runOnce = [&](BaseStorageRequest* storage, const std::function<void()>& arm) {
        TempDir cache;
        disktest::AdvTestDisk disk(storage);
        disk.Disk()->retryCount.value = 0;
        disk.Configure(cache.Path());
        BackupJobConfig* config = new BackupJobConfig;
        config->jobName.value = "faults";
        config->autoCleanup.value = true;
        config->reportSummaries.value = false;
        disk.Disk()->AddBackupJobConfig(config);
        BackupDirectoryConfig* folder = new BackupDirectoryConfig;
        folder->directoryName.value = u.c_str();
        folder->basePath.value = "/U/";
        folder->includeType.value = IncludeAllFiles;
        folder->includeSubdirs.value = true;
        config->AddBackupDirectoryConfig(folder);
        SimpleBackupJob job(&disk, config);
        job.SetCachedOnlineCheckForTesting([] { return true; });
        job.SetSleepForTesting([](unsigned int) { std::this_thread::yield(); });
        // Faults begin with the job: the disk's own opening is not under test here.
        arm();
        Outcome outcome;
        EXPECT_TRUE(job.StartThreadedBackup());
        WaitIdle(job);
        outcome.result = job.GetLastResultForTesting();
        outcome.errors = job.GetLastErrorsForTesting();
        return outcome;
    };
    // What a fresh disk object reads of each file ("" when absent), and whether gone.txt is.
    auto readBack = [&](MemoryStorageRequest& store, std::map<std::string, std::string>& found, bool& goneThere) {
        TempDir cache;
        disktest::AdvTestDisk disk(&store);
        disk.Configure(cache.Path());
        for (const auto& file : expected) {
            std::string path = "/U/" + file.first;
            std::string data;
            if (disk.PathExists(path.c_str())) {
                disk.ReadFile(path.c_str(), bindingtest::AppendData, &data, true, true, 0);
            }
            found[file.first] = data;
        }
        goneThere = disk.PathExists("/U/gone.txt");
    };
    auto prepare = [&](MemoryStorageRequest& store) {
        // The copies stored before were written long before the run, as they are in use: two
        // versions of one name made in the same second are the disk's to tell apart.
        disktest::SettableClock earlier(kFileTime);
        TempDir cache;
        disktest::AdvTestDisk disk(&store);
        disk.Configure(cache.Path());
        for (const auto& file : std::vector<std::pair<std::string, std::string>>{
                 {"/U/b.txt", "old b"}, {"/U/c.txt", "unchanged"}, {"/U/gone.txt", "gone"}}) {
            disk.CreateDirectoryRecursive("/U", 0);
            bindingtest::PatternSource source(file.second, static_cast<int64_t>(file.second.size()));
            CStr attributes;
            attributes.SetInt64KV("mtime", static_cast<long>(kFileTime));
            disk.WriteFile(file.first.c_str(), source.size, bindingtest::PatternSource::Read, &source, true, true,
                           &attributes, nullptr, nullptr, 0, nullptr);
        }
        disk.GetDirectoryCache()->FlushDirtyDirectories();
    };

    int calls = 0;
    {
        MemoryStorageRequest store;
        prepare(store);
        FaultInjectingStorageRequest faults(store);
        Outcome clean = runOnce(&faults, [&] { faults.Arm(Fault::None, 0); });
        ASSERT_EQ("COMPLETE", clean.result);
        calls = faults.Calls();
        std::map<std::string, std::string> found;
        bool goneThere = true;
        readBack(store, found, goneThere);
        ASSERT_EQ(expected, found);
        ASSERT_FALSE(goneThere);
    }
    ASSERT_GT(calls, 5);

    for (Fault fault : {Fault::Refuse, Fault::LoseAnswer, Fault::StorageDown}) {
        for (int index = 1; index <= calls; ++index) {
            SCOPED_TRACE(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                         std::to_string(index));
            MemoryStorageRequest store;
            prepare(store);
            FaultInjectingStorageRequest faults(store);
            Outcome faulted = runOnce(&faults, [&] { faults.Arm(fault, index); });
            faults.Disarm();

            std::map<std::string, std::string> found;
            bool goneThere = false;
            readBack(store, found, goneThere);
            for (const auto& file : expected) {
                // Nothing stored before is lost: a file is there with its old or its new content.
                if (file.first == "b.txt") {
                    EXPECT_TRUE(found[file.first] == "old b" || found[file.first] == file.second) << found[file.first];
                }
                if (file.first == "c.txt") {
                    EXPECT_EQ("unchanged", found[file.first]);
                }
            }
            if (faulted.result == "COMPLETE") {
                EXPECT_EQ(expected, found) << faults.FiredCall();
                EXPECT_FALSE(goneThere);
            } else {
                EXPECT_EQ("COMPLETE WITH ERRORS", faulted.result);
                EXPECT_GE(faulted.errors, 1);
            }
            for (const auto& file : expected) {
                EXPECT_EQ(file.second, testutil::ReadFile(u + "/" + file.first));
            }

            Outcome again = runOnce(&store, [] {});
            EXPECT_EQ("COMPLETE", again.result);
            readBack(store, found, goneThere);
            EXPECT_EQ(expected, found);
            EXPECT_FALSE(goneThere);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// On a real 2.0 disk on the local Swift peer

class SimpleBackupJobSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(raw);
        bucket = peerS3.NewBucket(raw, corvane_test::SwiftPeer::UniqueName("simplejob"));
    }
    void TearDown() override { peerS3.Close(); }

    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string bucket;
};

// Every file of the tree is on the disk with its content and the times and mode sent.
void ExpectDiskEqualsTree(CorvaneAPI& disk, const std::string& root, const std::string& base,
                          const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = base + "/" + name;
        std::string data;
        disk.ReadFile(path.c_str(), bindingtest::AppendData, &data, true, true, 0);
        EXPECT_EQ(testutil::ReadFile(root + "/" + name), data);
        std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path.c_str()));
        ASSERT_NE(nullptr, entry);
        struct stat info;
        ASSERT_EQ(0, lstat((root + "/" + name).c_str(), &info));
        const char* mode = entry->GetAttribute("mode");
        const char* mtime = entry->GetAttribute("mtime");
        const char* ctime = entry->GetAttribute("ctime");
        ASSERT_NE(nullptr, mode);
        ASSERT_NE(nullptr, mtime);
        ASSERT_NE(nullptr, ctime);
        EXPECT_EQ(std::to_string(info.st_mode), mode);
        EXPECT_EQ(std::to_string(info.st_mtime), mtime);
        EXPECT_EQ(std::to_string(info.st_ctime), ctime);
        EXPECT_EQ(nullptr, entry->GetAttribute("wattr"));
    }
}

TEST_F(SimpleBackupJobSwiftTest, RunsKeepTheDiskEqualToTheTree)
{
    SkipFlushNotifyDelay skipDelay;
    TempDir cache;
    TempDir tree;
    bindingtest::DiskSettings settings(cache.Path() + "/", bucket, Peer().s3AccessKey, Peer().s3SecretKey,
                                       BucketAccountOwnS3, "");
    BackupJobConfig* config = new BackupJobConfig;
    config->jobName.value = "tree";
    config->autoCleanup.value = true;
    config->reportSummaries.value = false;
    settings.disk->AddBackupJobConfig(config);
    BackupDirectoryConfig* folder = new BackupDirectoryConfig;
    folder->directoryName.value = tree.Path().c_str();
    folder->basePath.value = "/Backups/host/tree/";
    folder->includeType.value = IncludeAllFiles;
    folder->includeSubdirs.value = true;
    config->AddBackupDirectoryConfig(folder);

    MakeFile(tree / "a.txt", "first file");
    MakeFile(tree / "docs/b.txt", std::string(300000, 'b'));
    MakeFile(tree / "docs/deep/c.bin", "c");
    chmod((tree / "a.txt").c_str(), 0640);

    CorvaneAdvS3 disk;
    disk.SetInitialConfiguration(settings.disk, nullptr, nullptr);
    ASSERT_TRUE(disk.Configured());
    {
        SimpleBackupJob job(&disk, config);
        job.SetCachedOnlineCheckForTesting([] { return true; });
        ASSERT_TRUE(job.StartThreadedBackup());
        WaitIdle(job);
        EXPECT_EQ("COMPLETE", job.GetLastResultForTesting());
        EXPECT_EQ(3, job.GetLastCountersForTesting().newFiles);
        ExpectDiskEqualsTree(disk, tree.Path(), "/Backups/host/tree", {"a.txt", "docs/b.txt", "docs/deep/c.bin"});

        MakeFile(tree / "docs/b.txt", "now shorter", kFileTime + 100);
        MakeFile(tree / "docs/new.txt", "new");
        ASSERT_EQ(0, unlink((tree / "docs/deep/c.bin").c_str()));
        ASSERT_TRUE(job.StartThreadedBackup());
        WaitIdle(job);
        EXPECT_EQ("COMPLETE", job.GetLastResultForTesting());
        SimpleBackupJob::RunCounters counters = job.GetLastCountersForTesting();
        EXPECT_EQ(2, counters.newFiles);
        EXPECT_EQ(3, counters.totalFiles);
        ExpectDiskEqualsTree(disk, tree.Path(), "/Backups/host/tree", {"a.txt", "docs/b.txt", "docs/new.txt"});
        EXPECT_FALSE(disk.PathExists("/Backups/host/tree/docs/deep"));
    }
    disk.Shutdown();
}

}  // namespace
