// The disk base over an in-memory layout: the interface's shared operations, access rights,
// running operations (report, cancel, shutdown), change notices, the cache notices of other
// clients' changes and the vault operations that only the 2.0 layout has.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "ThreadTestUtil.h"

using disktest::FakeLayout;
using disktest::TextCollector;
using disktest::TextSupplier;
using disktest::ThrownCode;

namespace {

// Keeps a copy of each notice and its cookie in two parallel vectors, so the same index in both
// refers to the same notice. ChangeNoticesOfEachOperation compares them after all its operations
// have run.
class RecordingObserver : public IObserver<FileChangeEvent, int> {
public:
    void OnEvent(int cookie, FileChangeEvent* event) override
    {
        // The observer owns the event it is handed. The copy is stored before the unique_ptr frees
        // the original at the end of the call.
        std::unique_ptr<FileChangeEvent> owned(event);
        cookies.push_back(cookie);
        events.push_back(*event);
    }
    std::vector<int> cookies;
    std::vector<FileChangeEvent> events;
};

// Flattens an event to "path|sourcePath|entity|operation|source" with the enums as numbers, so
// that a whole sequence can be compared as strings. A folder moved from /d to /e reads
// "/e|/d|1|3|1"; an empty source path leaves two bars side by side, as in "/f||2|4|1".
std::string Describe(const FileChangeEvent& event)
{
    return std::string(event.path.GetString()) + "|" + event.sourcePath.GetString() + "|" +
           std::to_string(event.entity) + "|" + std::to_string(event.operation) + "|" + std::to_string(event.source);
}

class CorvaneBaseTest : public ::testing::Test {
protected:
    void SetUp() override { disk.Configure(folder); }

    // Writes through the disk's own interface, so access rights, notices and caches all take part,
    // unlike PutFile. The supplier lives on this stack frame and is used only while WriteFile
    // runs.
    void WriteText(const char* path, const std::string& data, int runId = 0)
    {
        TextSupplier supplier(data);
        disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, false, false, nullptr,
                       nullptr, nullptr, runId, nullptr);
    }
    // Reads through the disk, so the answer may come from its caches and not from the layout. The
    // cache tests below rely on that difference.
    std::string ReadText(const char* path)
    {
        TextCollector collector;
        disk.ReadFile(path, &TextCollector::Collect, &collector, false, false, 0);
        return collector.text;
    }

    // Write-backs wait before they tell their observers; not in tests.
    threadtest::ShortSleeps shortSleeps;
    // Members are destroyed in reverse order: the disk goes first, while the folder it was
    // configured with still exists and the sleeps are still short. Keep disk last.
    testutil::TempDir folder;
    FakeLayout disk;
};

}  // namespace

TEST_F(CorvaneBaseTest, PathExistsAndRecursiveCreation)
{
    // The empty path is the root, which exists before anything has been created.
    EXPECT_TRUE(disk.PathExists(""));
    EXPECT_FALSE(disk.PathExists("/a"));

    // Parents are made before children, and the trailing slash adds no fourth, nameless directory.
    disk.CreateDirectoryRecursive("/a/b/c/", 0);
    EXPECT_EQ(disk.createdDirectories, (std::vector<std::string>{"/a", "/a/b", "/a/b/c"}));
    EXPECT_TRUE(disk.PathExists("/a/b/c"));

    // Existing parents are not made again.
    disk.createdDirectories.clear();
    disk.CreateDirectoryRecursive("/a/b/d", 0);
    EXPECT_EQ(disk.createdDirectories, (std::vector<std::string>{"/a/b/d"}));

    EXPECT_EQ(ThrownCode([&] { disk.CreateDirectoryRecursive("noslash", 0); }), xInvalidDirectory);
}

// The check has three outcomes: false when the directory is already there (the root counts), true
// when the name is free, and an exception when a file holds the name or the name is not valid.
TEST_F(CorvaneBaseTest, CheckCreateDirectoryRequest)
{
    disk.PutDirectory("/dir");
    disk.PutFile("/file", "x");

    EXPECT_FALSE(disk.CheckCreateDirectoryRequest(""));
    EXPECT_FALSE(disk.CheckCreateDirectoryRequest("/dir"));
    EXPECT_TRUE(disk.CheckCreateDirectoryRequest("/new"));

    std::string message;
    EXPECT_EQ(ThrownCode([&] { disk.CheckCreateDirectoryRequest("/file"); }, &message), xFileExists);
    EXPECT_EQ(message, "File already exists with same name: /file");
    // The trailing slash leaves an empty last name, which is refused here although
    // CreateDirectoryRecursive accepts such a path.
    EXPECT_EQ(ThrownCode([&] { disk.CheckCreateDirectoryRequest("/new/"); }, &message), xInvalidFilename);
    EXPECT_EQ(message, "Unable to create empty directory name: /new/");
    // The byte 0xff cannot occur in UTF-8 text.
    EXPECT_EQ(ThrownCode([&] { disk.CheckCreateDirectoryRequest("/bad\xff"); }), xInvalidFilename);
}

// In the access value, 1 grants reading and 2 grants writing. Each row sets one value and then
// tries a read, a write, a delete, a copy and the quick check on the same disk object.
TEST_F(CorvaneBaseTest, AccessBits)
{
    disk.PutFile("/f", "data");
    struct Case {
        int access;
        int expectRead;   // code thrown by a read, 0 none
        int expectWrite;  // code thrown by a write
        // The text expected from the one direction that is refused. It is empty where nothing is
        // compared: value 3 refuses nothing, and value 0 refuses both directions.
        const char* message;
    } cases[] = {
        {3, 0, 0, ""},
        {1, 0, xAccessDenied, "You do not have write access to this online disk"},
        {2, xAccessDenied, 0, "You do not have read access to this online disk"},
        {0, xAccessDenied, xAccessDenied, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        // Changed after Configure, on the live settings: the operations have to follow the current
        // value, not one remembered from the start.
        disk.Disk()->bucketAccess.value = c.access;
        std::string readMessage;
        std::string writeMessage;
        EXPECT_EQ(ThrownCode([&] { ReadText("/f"); }, &readMessage), c.expectRead);
        EXPECT_EQ(ThrownCode([&] { WriteText("/g", "new"); }, &writeMessage), c.expectWrite);
        // Only a refusal for lack of rights is of interest. The path does not exist, so whatever
        // else the call does counts as having passed the access check.
        EXPECT_EQ(ThrownCode([&] { disk.Delete("/nothing", 0, nullptr); }) == xAccessDenied, c.expectWrite != 0);
        // A copy is judged by the write right alone: with value 2 it is not denied, although
        // ReadText on the same file is.
        EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/f", "/h", true, false, false, 0); }) == xAccessDenied,
                  c.expectWrite != 0);
        if (c.message[0] != '\0') {
            EXPECT_EQ(c.expectRead != 0 ? readMessage : writeMessage, c.message);
        }
        // Asking for 3 succeeds with value 1 or 2 as well, so one matching bit is enough; this is
        // not a test for having both rights.
        EXPECT_EQ(disk.QuickAccessCheck(3), c.access != 0);
    }
}

TEST_F(CorvaneBaseTest, CancelOneOperationById)
{
    // The first two operations agree in type and path, so only the ID can tell them apart. Each is
    // listed as active for as long as its object lives.
    ActiveOperation first(disk.GetActiveOperations(), Write, "/same");
    ActiveOperation second(disk.GetActiveOperations(), Write, "/same");
    ActiveOperation third(disk.GetActiveOperations(), Read, "/other");
    EXPECT_TRUE(disk.IsActive());

    disk.CancelActiveOperation(static_cast<int>(second.GetOperationID()));
    EXPECT_FALSE(first.IsCancelled());
    EXPECT_TRUE(second.IsCancelled());
    EXPECT_FALSE(third.IsCancelled());

    // The ID -1 stands for every active operation.
    disk.CancelActiveOperation(-1);
    EXPECT_TRUE(first.IsCancelled());
    EXPECT_TRUE(third.IsCancelled());
}

TEST_F(CorvaneBaseTest, CancelEndsARunningRead)
{
    disk.PutFile("/big", std::string(40, 'x'));
    struct Canceller {
        static void OnData(const char*, int, const HTTPDataReceivedContext& context)
        {
            // The disk was given to ReadFile as user data and comes back in the context, so the
            // cancel happens from inside the read it is meant to end.
            CorvaneBase* self = static_cast<CorvaneBase*>(context.userData);
            self->CancelActiveOperation(-1);
        }
    };
    EXPECT_EQ(ThrownCode([&] { disk.ReadFile("/big", &Canceller::OnData, &disk, false, false, 0); }),
              xOperationAborted);
    // The read has left the list of active operations even though it ended with an exception.
    EXPECT_FALSE(disk.IsActive());
}

TEST_F(CorvaneBaseTest, OperationReportXMLAndRows)
{
    // Set before the operations are created, so that their start times come from this clock and
    // the later step of 7 gives an elapsed time of exactly 7.
    disktest::SettableClock clock(1700000000);
    ActiveOperation write(disk.GetActiveOperations(), Write, "/a&b <c.txt");
    write.SetProgress(10, 100);
    // A null path is reported as an empty path element.
    ActiveOperation read(disk.GetActiveOperations(), Read, nullptr);
    clock.Advance(7);

    // The IDs are taken from the operations because their values are not fixed. Operations appear
    // in the order they were created, and & and < in a path are escaped.
    std::string expected = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations>"
                           "<Write id=\"" +
                           std::to_string(write.GetOperationID()) +
                           "\"><path>/a&amp;b &lt;c.txt</path><elapsedTime>7</elapsedTime><progress>10</progress>"
                           "<maxprogress>100</maxprogress></Write>"
                           "<Read id=\"" +
                           std::to_string(read.GetOperationID()) +
                           "\"><path></path><elapsedTime>7</elapsedTime><progress>0</progress>"
                           "<maxprogress>0</maxprogress></Read>"
                           "</activeOperations></operationReport>";
    EXPECT_EQ(std::string(disk.GetOperationReportXML().GetString()), expected);

    // The caller owns the report, while its rows belong to the report. Here the path is the raw
    // one, without the XML escapes.
    std::unique_ptr<OperationReport> report(disk.GetOperationReport(nullptr));
    ASSERT_EQ(report->Count(), 2);
    OperationReportEntry* row = report->GetFirst();
    EXPECT_EQ(row->opType, Write);
    EXPECT_EQ(row->operationID, write.GetOperationID());
    EXPECT_STREQ(row->path, "/a&b <c.txt");
    EXPECT_EQ(row->elapsedTime, 7u);
    EXPECT_EQ(row->totalProgress, 10);
    EXPECT_EQ(row->maxProgress, 100);
}

TEST_F(CorvaneBaseTest, EmptyOperationReport)
{
    EXPECT_STREQ(disk.GetOperationReportXML().GetString(),
                 "<?xml version=\"1.0\" encoding=\"utf-8\" ?><operationReport><activeOperations>"
                 "</activeOperations></operationReport>");
}

TEST_F(CorvaneBaseTest, ShutdownGivesUpAfterItsBoundAndStillShutsTheCachesDown)
{
    // A change leaves the root's listing dirty; the shutdown must write it back.
    WriteText("/f", "data");
    // Makes sure there is something to write back, as otherwise the last check of this test would
    // prove nothing. The result is null when no entry is dirty; a list that is returned must be
    // released through DeleteCacheEntryList.
    CacheEntryList* dirty = disk.GetCacheDB()->GetDirtyCacheEntries(CacheEntryDirectoryList);
    ASSERT_NE(dirty, nullptr);
    disk.GetCacheDB()->DeleteCacheEntryList(dirty);

    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    unsigned int start = threadtest::FakeThreadClock::Now();
    {
        // An operation that ignores its cancel flag for good.
        ActiveOperation stuck(disk.GetActiveOperations(), Write, "/stuck");
        disk.Shutdown();
        EXPECT_TRUE(stuck.IsCancelled());
    }
    // Unsigned subtraction gives the right span even if the counter wraps between the two
    // readings.
    unsigned int waited = threadtest::FakeThreadClock::Now() - start;
    EXPECT_GE(waited, CorvaneBase::kShutdownWaitMs);
    // Plus the directory cache's last write-back, which waits 5 s before telling observers.
    EXPECT_LE(waited, CorvaneBase::kShutdownWaitMs + CorvaneBase::kShutdownPollMs + 5000);

    EXPECT_FALSE(disk.GetDirectoryCache()->AsyncThreadRunning());
    EXPECT_EQ(disk.GetCacheDB()->GetDirtyCacheEntries(CacheEntryDirectoryList), nullptr);
}

TEST_F(CorvaneBaseTest, ShutdownReturnsOnceTheOperationsEnd)
{
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    unsigned int start = threadtest::FakeThreadClock::Now();
    // On the heap, because the hook has to end it while Shutdown is still waiting.
    auto* operation = new ActiveOperation(disk.GetActiveOperations(), Write, "/ending");
    // The operation notices its flag at the third step.
    static ActiveOperation* s_Operation;
    // A static can be used in a lambda without being captured.
    s_Operation = operation;
    threadtest::FakeThreadClock::SetHook([](int sleeps) {
        if (sleeps == 3 && s_Operation != nullptr) {
            delete s_Operation;
            // Cleared so that the operation cannot be deleted twice, and so that the test can see
            // that the hook ran.
            s_Operation = nullptr;
        }
    });
    disk.Shutdown();
    EXPECT_EQ(s_Operation, nullptr);
    // Well below the 5 s wait of a write-back: this test changes nothing, so no listing is dirty.
    EXPECT_LT(threadtest::FakeThreadClock::Now() - start, 1000u);
}

TEST_F(CorvaneBaseTest, ChangeNoticesOfEachOperation)
{
    RecordingObserver observer;
    disk.AddObserver(&observer, 42);
    // Put straight into the layout, which sends no notice; the seven calls below account for all
    // seven events.
    disk.PutDirectory("/d");
    disk.PutFile("/d/inner", "i");

    WriteText("/f", "one");
    WriteText("/f", "two");
    // The fourth argument decides between copying (false) and moving (true).
    disk.CopyMovePath("/f", "/g", false, false, false, 0);
    disk.CopyMovePath("/g", "/h", false, true, false, 0);
    disk.CopyMovePath("/d", "/e", false, true, false, 0);
    disk.Delete("/h", 0, nullptr);
    disk.Delete("/e", 0, nullptr);
    disk.RemoveObserver(&observer);

    EXPECT_EQ(observer.cookies, std::vector<int>(7, 42));
    std::vector<std::string> described;
    for (const FileChangeEvent& event : observer.events) {
        described.push_back(Describe(event));
    }
    // The first write of /f reports operation 4 and the second 1, but the copy reports 1 although
    // /g is new. Copies and moves carry the new path first and the old one second.
    EXPECT_EQ(described, (std::vector<std::string>{
                             "/f||2|4|1",    // created
                             "/f||2|1|1",    // changed
                             "/g|/f|2|1|1",  // copied
                             "/h|/g|2|3|1",  // moved
                             "/e|/d|1|3|1",  // folder moved
                             "/h||2|2|1",    // deleted
                             "/e||1|2|1",    // folder deleted; nothing for its children
                         }));
    // The child moved along with /d and was then deleted with /e, so it must be gone under both
    // paths.
    EXPECT_FALSE(disk.Has("/d/inner"));
    EXPECT_FALSE(disk.Has("/e/inner"));
}

TEST_F(CorvaneBaseTest, OtherClientsChangesReachTheCachesOnlyThroughTheirNotice)
{
    disk.PutDirectory("/d");
    disk.PutFile("/d/f", "old");
    EXPECT_EQ(ReadText("/d/f"), "old");
    // Fills the listing cache, as the read above filled the content cache. Listings are released
    // through DeleteDirectoryList, hence the custom deleter.
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> before(disk.GetDirectoryListing("/d", nullptr),
                                                                    &DeleteDirectoryList);
    EXPECT_EQ(before->Count(), 1);

    // Another client writes: the caches still answer with what they hold.
    disk.PutFile("/d/f", "new!");
    disk.PutFile("/d/g", "g");
    // An unchanged counter after the next read shows that the old content came from the cache and
    // not from the layout.
    int reads = disk.networkReads;
    EXPECT_EQ(ReadText("/d/f"), "old");
    EXPECT_EQ(disk.networkReads, reads);

    // A notice of unknown kind changes nothing.
    disk.ExpireClearCacheForFileChange(FileChangeEvent("/d/f", nullptr, fseUnknown, fsoChanged, fcsRemote));
    EXPECT_EQ(ReadText("/d/f"), "old");

    disk.ExpireClearCacheForFileChange(FileChangeEvent("/d/f", nullptr, fseFile, fsoChanged, fcsRemote));
    EXPECT_EQ(ReadText("/d/f"), "new!");
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> after(disk.GetDirectoryListing("/d", nullptr),
                                                                   &DeleteDirectoryList);
    // The notice named only /d/f, yet /d/g shows up too: a file notice also drops the listing of
    // the folder around it.
    EXPECT_EQ(after->Count(), 2);

    // A folder notice expires the content of every file in it.
    EXPECT_EQ(ReadText("/d/g"), "g");
    disk.PutFile("/d/g", "g2");
    EXPECT_EQ(ReadText("/d/g"), "g");
    disk.ExpireClearCacheForFileChange(FileChangeEvent("/d", nullptr, fseFolder, fsoChanged, fcsRemote));
    EXPECT_EQ(ReadText("/d/g"), "g2");
}

// A notice of another client's change drops the cached listing; a listing this client changed
// and has not written back yet is written back first, or the other clients never learn of it.
TEST_F(CorvaneBaseTest, NoticeOfAnotherClientsChangeWritesBackADirtyListingBeforeDroppingIt)
{
    struct Case {
        const char* label;
        FileChangeEvent event;
    };
    const Case cases[] = {
        {"file", FileChangeEvent("/d/g", nullptr, fseFile, fsoChanged, fcsRemote)},
        {"folder", FileChangeEvent("/d", nullptr, fseFolder, fsoChanged, fcsRemote)},
    };
    disk.PutDirectory("/d");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Leaves the listing of /d changed but not written back. The label serves as content, so
        // the second round cannot pass on what the first one wrote.
        WriteText("/d/f", c.label);
        CStr version;
        // Called for the version it leaves behind; the answer is ignored. It has to sit between
        // the write and the notice, so that a later difference can only come from the write-back.
        disk.CheckPathModified("/d", true, version, nullptr);
        disk.ExpireClearCacheForFileChange(c.event);
        EXPECT_TRUE(disk.CheckPathModified("/d", true, version, nullptr));
        // This client's own file survives the dropping of the listing.
        EXPECT_EQ(ReadText("/d/f"), c.label);
    }
}

TEST_F(CorvaneBaseTest, DirectoriesFlushedObserversGetThePathsWrittenBack)
{
    struct Flushed : IObserver<VelmorStringArray, int> {
        void OnEvent(int, VelmorStringArray* paths) override
        {
            for (int i = 0; i < paths->Count(); ++i) {
                seen.insert(paths->GetAt(i)->GetString());
            }
            // As with change notices, the observer owns what it is handed.
            delete paths;
        }
        // A set, because neither the order of the paths nor a path reported twice matters.
        std::set<std::string> seen;
    } observer;
    disk.AddDirectoriesFlushedObserver(&observer, 1);
    disk.PutDirectory("/d");
    WriteText("/d/f", "x");
    disk.ExpireDirectoryCache();
    disk.RemoveDirectoriesFlushedObserver(&observer);
    // The empty string is the root: writing /d/f leaves the root's listing to be written back as
    // well as that of /d.
    EXPECT_EQ(observer.seen, (std::set<std::string>{"", "/d"}));
}

TEST_F(CorvaneBaseTest, VaultOperationsAreNotImplemented)
{
    CStr text;
    std::set<int64_t> ids;
    // Wrapped one by one so that each exception is caught separately. The arguments are mere
    // fillers, since the refusal does not depend on them.
    std::vector<std::function<void()>> calls = {
        [&] { disk.GetBackupVaultList(); },
        [&] { disk.GetBackupDatabases("g"); },
        [&] { disk.GetBackupGCJournals("g"); },
        [&] { disk.ReadBackupDatabase("g", 1, 0, nullptr, nullptr, 0); },
        [&] { disk.WriteBackupDatabase("g", 1, 0, 0, 0, nullptr, nullptr, 0); },
        [&] { disk.ReadChunkFile("g", 1, nullptr, nullptr, 0); },
        [&] { disk.WriteChunkFile("g", 1, 0, nullptr, nullptr, 0); },
        [&] { disk.DeleteChunkFile("g", 1, 0); },
        [&] { disk.WriteBackupInfo("g", "c", "m", "n", 0, nullptr, nullptr, nullptr); },
        [&] { disk.DeleteEntireBackup("g", 0); },
        [&] { disk.DeleteBackupDatabase("g", 1, 0); },
        [&] { disk.GetChunkFileList("g", 10); },
        [&] { disk.CheckStorageForChunks("g", ids); },
        [&] { disk.GCStart("g", 0); },
        [&] { disk.GCCreateChunk("s", 1, 0); },
        [&] { disk.GCDownloadAndRepackChunk("g", "s", 1, text, 0); },
        [&] { disk.GCUploadChunk("g", "s", 1, 0); },
        [&] { disk.GCComplete("s", 0); },
        [&] { disk.CanRunValidation(); },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        // Names the failing call by its position, counted from 0: a trace of 3 means
        // ReadBackupDatabase.
        SCOPED_TRACE(i);
        EXPECT_EQ(ThrownCode(calls[i]), xNotImplemented);
    }
}

TEST_F(CorvaneBaseTest, ConsistencyCheckWithoutCountsRunsTheLayoutsCheck)
{
    disk.RunConsistencyCheck();
    EXPECT_EQ(disk.consistencyChecks, 1);
}
