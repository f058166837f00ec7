// An editor's save (the new content written to a temporary file in the folder, which is then
// renamed over the file) queued and cut off at each of its storage calls: the call's answer is
// lost, it is held in flight and carried out only after the next process has run its queue, or
// the storage goes away there; from the next call on the process reaches no storage at all. Or
// the process is killed before any one of its calls. A new process over the same cache folder
// then shows the folder, and what it shows is all its user knows of the save: a temporary file
// shown is deleted there, and the file reads whole with whichever content it shows, also while
// the queue has not yet run the save's move again (the killed process may have made it). Once
// the queue has run, every client agrees with it: a fresh client shows the same names with the
// same contents, and no temporary file the user's own drive does not show stays on the store.
//
// Under the sanitizers each run takes every call that changes the store and a seeded share of
// the look-ups between them (tests/support/CaseSample.h; CORVANE_TEST_SHARE=1 runs all).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "CaseSample.h"
#include "CorvaneAsync.h"
#include "CorvaneAsyncCutTestSupport.h"
#include "CorvaneAsyncTestSupport.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "ThreadTestUtil.h"

namespace {

typedef FaultInjectingStorageRequest::Fault Fault;

const char* const kFile = "/B/stable0";
const char* const kTemporary = "/B/.~stable0.tmp";
const char* const kOld = "old content of the file";
const char* const kNew = "new content, saved by way of a temporary file";
const char* const kNewer = "newer content, written over the file in place";

// Every file a client shows in "/B" with its content.
std::map<std::string, std::string> Shown(CorvaneAPI& disk, std::string& failure)
{
    std::map<std::string, std::string> names;
    for (const disktest::ListedEntry& entry : disktest::ListFolder(disk, "/B", failure)) {
        try {
            names[entry.path] = entry.directory ? "/" : asynctest::Read(disk, entry.path.c_str());
        } catch (const CVException& e) {
            names[entry.path] = "<unreadable: " + std::to_string(e.code) + ">";
        }
    }
    return names;
}

class CorvaneAsyncSaveCutTest : public asynctest::CutProcessTest {
protected:
    void StoreFile()
    {
        disktest::AdvTestDisk setup(&store);
        setup.Disk()->archiveFlag.value = 0;
        setup.Configure(Folder("setup"));
        setup.CreateDirectory("/B", 0);
        asynctest::Write(setup, kFile, kOld);
        setup.Shutdown();
    }

    // Queues the save on a process that the injector cuts off with `fault` at call `index` from
    // the first one the queue makes (RunUntilCutOff). Returns the calls made.
    int RunCutOff(Fault fault, int index, const std::string& layerFolder)
    {
        disktest::AdvTestDisk disk(&requests);
        return RunUntilCutOff(disk, layerFolder, fault, std::string(), index, [](CorvaneAsync& layer) {
            asynctest::Write(layer, kTemporary, kNew);
            layer.CopyMovePath(kTemporary, kFile, true, true, false, 0);
        });
    }

    // Queues the save on a process that is killed just before its storage call `index` (from the
    // first one its queue makes): that call and every later one of the process wait, and no code
    // of the process runs on after them, until ReleaseKilled (they then fail). The next process
    // runs meanwhile over the same cache folder, as it finds it.
    bool RunKilled(int index, const std::string& layerFolder, bool attributesApart)
    {
        killedDisk.reset(new disktest::AdvTestDisk(&requests));
        killedDisk->Disk()->archiveFlag.value = 0;
        killedDisk->SetConnectionFailureCheckForTesting([] {});
        killedDisk->Configure(layerFolder);
        killArmed = false;
        killed = false;
        released = false;
        requests.beforeCall = [this, index](int call, const std::string&, const std::string&) {
            if (!killArmed.load() || call < index) {
                return;
            }
            killed.store(true);
            std::unique_lock<std::mutex> lock(killedLock);
            killedReleased.wait(lock, [this] { return released; });
            throw CVException(xConnectFailed, __FILE__, __LINE__, "", "xConnectFailed", nullptr,
                              "The process was killed (test)");
        };
        killedLayer.reset(new CorvaneAsync);
        killedLayer->SetOnlineQueryForTesting([](bool) { return true; });
        if (!attributesApart) {
            // The upload is held with the move until the kill is armed, so that the calls
            // counted are the same in every run: an upload the queue took at once would have
            // run before the count began.
            killedLayer->PauseQueuedOperations();
        }
        killedLayer->Init(killedDisk.get());
        asynctest::Write(*killedLayer, kTemporary, kNew);
        if (attributesApart) {
            // The file's mode and times, pushed when it was closed, came after its upload had
            // begun: a change of its own, run after the upload.
            EXPECT_TRUE(threadtest::WaitUntil([&] { return killedLayer->GetQueuedOperationCount() == 0; }));
            killedLayer->PauseQueuedOperations();
            killedLayer->SetFileAttributes(kTemporary, asynctest::Attributes({{"mode", "420"}, {"mtime", "1600000100"}}),
                                           0);
        }
        killedLayer->CopyMovePath(kTemporary, kFile, true, true, false, 0);
        requests.Arm(Fault::None, 0);
        killArmed.store(true);
        killedLayer->UnpauseQueuedOperations();
        EXPECT_TRUE(threadtest::WaitUntil(
            [&] { return killed.load() || killedLayer->GetQueuedOperationCount() == 0; }));
        return killed.load();
    }

    // Lets the killed process's threads go (their calls fail) and ends it.
    void ReleaseKilled()
    {
        if (killedLayer == nullptr) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(killedLock);
            released = true;
        }
        killedReleased.notify_all();
        killedLayer->Shutdown();
        killedLayer.reset();
        try {
            killedDisk->Shutdown();
        } catch (const CVException&) {
        }
        killedDisk.reset();
        requests.beforeCall = nullptr;
    }

    ~CorvaneAsyncSaveCutTest() override { ReleaseKilled(); }

    void ExpectAgreed(const std::string& what, const std::string& layerFolder, bool late);

    // The next process over the same cache folder, with the storage back. Before its queue runs,
    // its user looks at the folder and deletes the temporary file when it is shown; returns what
    // the folder shows then, with the temporary file gone.
    std::map<std::string, std::string> RestartAndSettle(const std::string& layerFolder, std::string& failure)
    {
        disktest::AdvTestDisk disk(&store);
        disk.Disk()->archiveFlag.value = 0;
        disk.Configure(layerFolder);
        CorvaneAsync layer;
        layer.SetOnlineQueryForTesting([](bool) { return true; });
        layer.PauseQueuedOperations();
        layer.Init(&disk);
        std::map<std::string, std::string> shown = Shown(layer, failure);
        if (shown.count(kTemporary) != 0) {
            layer.Delete(kTemporary, 0, nullptr);
            shown.erase(kTemporary);
        }
        layer.UnpauseQueuedOperations();
        EXPECT_TRUE(threadtest::WaitUntil([&] { return layer.GetQueuedOperationCount() == 0; }));
        const std::map<std::string, std::string> after = Shown(layer, failure);
        EXPECT_EQ(shown, after) << "the restarted process's own view changed while its queue ran";
        layer.Shutdown();
        disk.Shutdown();
        return shown;
    }

    std::map<std::string, std::string> FreshClient(const char* name, std::string& failure)
    {
        disktest::AdvTestDisk reader(&store);
        reader.Configure(Folder(name));
        std::map<std::string, std::string> shown = Shown(reader, failure);
        reader.Shutdown();
        return shown;
    }

    // The killed process of RunKilled, and what holds its threads.
    std::unique_ptr<disktest::AdvTestDisk> killedDisk;
    std::unique_ptr<CorvaneAsync> killedLayer;
    std::atomic<bool> killArmed{false};
    std::atomic<bool> killed{false};
    std::mutex killedLock;
    std::condition_variable killedReleased;
    bool released = false;
};

// A case's end: the next process over `layerFolder` shows the folder to its user, who deletes a
// temporary file shown there, and runs its queue; `late` lands a change held in flight then,
// after which that writer passes once more. The restarted drive showed the file with one of
// its two contents, a fresh client shows what it showed, and saved over once more, the file is
// all there is: no name of the save's content that no client showed beside it comes to light.
void CorvaneAsyncSaveCutTest::ExpectAgreed(const std::string& what, const std::string& layerFolder, bool late)
{
    std::string failure;
    const std::map<std::string, std::string> shown = RestartAndSettle(layerFolder, failure);
    if (late && requests.ApplyLateChange()) {
        // The writer's next pass.
        Restart(layerFolder);
    }
    const bool oneOfTheTwo = shown == std::map<std::string, std::string>{{kFile, kOld}} ||
                             shown == std::map<std::string, std::string>{{kFile, kNew}};
    EXPECT_TRUE(oneOfTheTwo) << what << ": the restarted drive shows " << testing::PrintToString(shown);
    EXPECT_EQ(shown, FreshClient("reader", failure)) << what;
    Restart(layerFolder, [](CorvaneAsync& layer) { asynctest::Write(layer, kFile, kNewer); });
    EXPECT_EQ((std::map<std::string, std::string>{{kFile, kNewer}}), FreshClient("later reader", failure))
        << what << ", then saved over";
    EXPECT_EQ("", failure) << what;
}

TEST_F(CorvaneAsyncSaveCutTest, ASaveCutOffAtAnyStorageCallEndsOnTheStoreAsTheRestartedDriveShowsIt)
{
    corvane_test::CaseSample sample(0.25);
    StoreFile();
    const auto stored = store.Snapshot();
    const int calls = RunCutOff(Fault::None, 0, Folder("clean"));
    {
        std::string failure;
        EXPECT_EQ((std::map<std::string, std::string>{{kFile, kNew}}), FreshClient("clean reader", failure));
        EXPECT_EQ("", failure);
    }
    ASSERT_GT(calls, 2);
    for (Fault fault : {Fault::LoseAnswer, Fault::StorageDown, Fault::ApplyHeld}) {
        for (int index = 1; index <= calls; ++index) {
            if (!sample.Take(index == 1 || index == calls)) {
                continue;
            }
            NewScratch();
            store.Restore(stored);
            RunCutOff(fault, index, Folder("layer"));
            ExpectAgreed(std::string(FaultInjectingStorageRequest::FaultName(fault)) + " at call " +
                             std::to_string(index) + " (" + requests.FiredCall() + ")",
                         Folder("layer"), true);
            if (HasFailure()) {
                return;
            }
        }
    }
}

// Killed before any of its storage calls: no code of the process runs on, not even the handling
// of a failure. The file's attributes (its mode and times, pushed when it was closed) travel
// with its upload, or come as a change of their own when the upload had begun by then.
TEST_F(CorvaneAsyncSaveCutTest, ASaveKilledBeforeAnyStorageCallEndsOnTheStoreAsTheRestartedDriveShowsIt)
{
    corvane_test::CaseSample sample(0.5);
    StoreFile();
    const auto stored = store.Snapshot();
    for (bool attributesApart : {false, true}) {
        // A process never killed: how many calls the save makes.
        EXPECT_FALSE(RunKilled(INT_MAX, Folder("clean"), attributesApart));
        const int calls = requests.Calls();
        ReleaseKilled();
        ASSERT_GT(calls, 2);
        for (int index = 1; index <= calls; ++index) {
            if (!sample.Take(index == 1 || index == calls)) {
                continue;
            }
            const std::string what = std::string(attributesApart ? "attributes apart, " : "") +
                                     "killed before call " + std::to_string(index);
            NewScratch();
            store.Restore(stored);
            ASSERT_TRUE(RunKilled(index, Folder("layer"), attributesApart)) << what;
            // What the kill leaves in the cache folder, taken while the killed process holds it.
            const std::string copy = "cp -a '" + Folder("layer") + "/.' '" + Folder("restarted") + "'";
            ASSERT_EQ(0, system(copy.c_str())) << what;
            ExpectAgreed(what, Folder("restarted"), false);
            ReleaseKilled();
            if (HasFailure()) {
                return;
            }
        }
    }
}

}  // namespace
