// What the write-back layer's tests of a process cut off from its storage share: caches in a
// memory-backed scratch folder, a store whose every call comes a second after the one before
// (the store's times order versions), a fault injector in front of it, a process whose queue
// runs until the injected fault cuts it off, and the next process over the same cache folder
// with the storage back. What the process queues and what a case then checks are the tests' own.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "CorvaneAsync.h"
#include "DiskTestUtil.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "ThreadTestUtil.h"

namespace asynctest {

class CutProcessTest : public ::testing::Test {
protected:
    typedef FaultInjectingStorageRequest::Fault Fault;

    CutProcessTest() : now(1600000000)
    {
        store.beforeOperation = [this](const std::string&, const std::string&) { now.Advance(1); };
    }

    // The folder of that name in the scratch folder, made when it is not there yet.
    std::string Folder(const char* name)
    {
        const std::string path = scratch->Path() + "/" + name;
        mkdir(path.c_str(), 0700);
        return path;
    }

    // A new, empty scratch folder for the next case.
    void NewScratch() { scratch.reset(new testutil::TempDir(disktest::ScratchBase())); }

    // A process's disk over the injector with its caches in `folder`: archive off, two tries of
    // a failed call, and no Internet check, so that a cut never takes it offline by itself.
    static void ConfigureCutProcess(disktest::AdvTestDisk& disk, const std::string& folder)
    {
        disk.Disk()->archiveFlag.value = 0;
        disk.Disk()->retryCount.value = 2;
        disk.SetConnectionFailureCheckForTesting([] {});
        disk.Configure(folder);
    }

    // Runs a process over `disk` (made over `requests`, configured here with its caches in
    // `layerFolder`): `queue` queues the work while the queue is held, then the injector is
    // armed with `fault` at the `index`-th call made under `tag` (empty: of all calls), and
    // from the call after the one the fault hit on the process reaches no storage at all, as if
    // it had been killed. Stops the process once it is cut off (or its queue is empty) and
    // returns the calls it made under `tag` (or all) until then; a run without a fault keeps
    // their operations in order in `cleanOperations`.
    int RunUntilCutOff(disktest::AdvTestDisk& disk, const std::string& layerFolder, Fault fault,
                       const std::string& tag, int index, const std::function<void(CorvaneAsync&)>& queue)
    {
        cleanOperations.clear();
        std::atomic<bool> cut{false};
        std::atomic<int> firedAt{0};
        std::atomic<bool> armed{false};
        requests.beforeCall = [&](int call, const std::string& operation, const std::string&) {
            if (fault == Fault::None && FaultInjectingStorageRequest::CallTag::Current() == tag) {
                cleanOperations.push_back(operation);
            }
            if (fault == Fault::None || !armed.load() || !requests.Fired()) {
                return;
            }
            int expected = 0;
            if (firedAt.compare_exchange_strong(expected, call) || call == firedAt.load()) {
                return;
            }
            cut.store(true);
            throw CVException(xConnectFailed, __FILE__, __LINE__, "", "xConnectFailed", nullptr,
                              "The process is cut off from the storage (test)");
        };
        ConfigureCutProcess(disk, layerFolder);
        int calls = 0;
        {
            CorvaneAsync layer;
            layer.SetOnlineQueryForTesting([&](bool) { return !cut.load(); });
            layer.PauseQueuedOperations();
            layer.Init(&disk);
            queue(layer);
            requests.ArmTagged(fault, tag, index);
            armed.store(true);
            layer.UnpauseQueuedOperations();
            EXPECT_TRUE(threadtest::WaitUntil(
                [&] { return layer.GetQueuedOperationCount() == 0 || (requests.Fired() && cut.load()); }));
            layer.Shutdown();
            calls = tag.empty() ? requests.Calls() : requests.TaggedCalls(tag);
        }
        requests.Disarm();
        try {
            // What a cut-off process still tries fails; a killed one would not even try.
            disk.Shutdown();
        } catch (const CVException&) {
        }
        requests.beforeCall = nullptr;
        return calls;
    }

    // The next process over the same cache folder, with the storage back: `first`, when given,
    // runs on its layer as it starts; then its queue runs empty and the process stops.
    void Restart(const std::string& layerFolder, const std::function<void(CorvaneAsync&)>& first = nullptr)
    {
        disktest::AdvTestDisk disk(&store);
        disk.Disk()->archiveFlag.value = 0;
        disk.Configure(layerFolder);
        CorvaneAsync layer;
        layer.SetOnlineQueryForTesting([](bool) { return true; });
        layer.Init(&disk);
        if (first) {
            first(layer);
        }
        EXPECT_TRUE(threadtest::WaitUntil([&] { return layer.GetQueuedOperationCount() == 0; }));
        layer.Shutdown();
        disk.Shutdown();
    }

    threadtest::FakeThreadClock clock{threadtest::FakeThreadClock::OwnThreadOnly};
    disktest::SettableClock now;
    std::unique_ptr<testutil::TempDir> scratch{new testutil::TempDir(disktest::ScratchBase())};
    MemoryStorageRequest store;
    FaultInjectingStorageRequest requests{store};
    // The operations of the calls RunUntilCutOff counted in its last run without a fault, in order.
    std::vector<std::string> cleanOperations;
};

}  // namespace asynctest
