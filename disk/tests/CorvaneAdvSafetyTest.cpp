// The 2.0 layout under failures and concurrent changes: an attribute change, a copy or a move
// that fails halfway must leave the file it was working on readable, and a cached content must
// never outlive the version it was taken from.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"

namespace {

using disktest::AdvTestDisk;
using disktest::TextCollector;
using disktest::TextSupplier;

void Write(CorvaneAPI& disk, const char* path, const std::string& data, const CStr* attributes = nullptr)
{
    TextSupplier supplier(data);
    disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, false, false, attributes,
                   nullptr, nullptr, 0, nullptr);
}

std::string Read(CorvaneAPI& disk, const char* path, bool noCache = true)
{
    TextCollector collector;
    disk.ReadFile(path, &TextCollector::Collect, &collector, false, noCache, 0);
    return collector.text;
}

class CorvaneAdvSafetyTest : public ::testing::Test {
protected:
    static void ShortSleep(unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    void SetUp() override
    {
        previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
        disk.reset(new AdvTestDisk(&store));
        disk->Disk()->archiveFlag.value = 0;
        disk->Configure(folder.Path());
        disk->SetConnectionFailureCheckForTesting([] {});
    }
    void TearDown() override
    {
        store.beforeOperation = nullptr;
        disk.reset();
        SetThreadSleepFunctionForTesting(previousSleep);
    }

    // What a client with empty caches finds at the path.
    std::string ReadAsOtherClient(const char* path)
    {
        testutil::TempDir otherFolder;
        AdvTestDisk other(&store);
        other.Configure(otherFolder.Path());
        try {
            return Read(other, path);
        } catch (const CVException& e) {
            return "<failed with code " + std::to_string(static_cast<int>(e.code)) + ">";
        }
    }

    void RefusePointerWrites()
    {
        store.beforeOperation = [](const std::string& operation, const std::string& name) {
            if (operation == "WriteFile" && name.compare(0, 5, "ROOT/") == 0) {
                CV_THROW(xConnectFailed, "pointer write refused by the test");
            }
        };
    }

    ThreadSleepFunction previousSleep = nullptr;
    testutil::TempDir folder;
    MemoryStorageRequest store;
    std::unique_ptr<AdvTestDisk> disk;
};

TEST_F(CorvaneAdvSafetyTest, FailedAttributeChangeLeavesTheFileListed)
{
    Write(*disk, "/f", "only copy");
    CStr attributes;
    attributes.SetKV("ctime", "1-2_3");
    RefusePointerWrites();
    EXPECT_EQ(xConnectFailed, disktest::ThrownCode([&] { disk->SetFileAttributes("/f", attributes, 0); }));
    store.beforeOperation = nullptr;
    EXPECT_EQ("only copy", ReadAsOtherClient("/f"));
}

TEST_F(CorvaneAdvSafetyTest, FailedCopyOrMoveOntoAFileKeepsThatFile)
{
    struct Case {
        const char* label;
        bool move;
        bool refusePointers;  // else: no relay server, so the server-side copy fails
    };
    const Case cases[] = {{"copy without relay", false, false},
                          {"copy, pointer refused", false, true},
                          {"move, pointer refused", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Write(*disk, "/src", "source");
        Write(*disk, "/dst", "destination");
        if (c.refusePointers) {
            RefusePointerWrites();
        }
        EXPECT_NE(0, disktest::ThrownCode([&] { disk->CopyMovePath("/src", "/dst", true, c.move, false, 0); }));
        store.beforeOperation = nullptr;
        EXPECT_EQ("destination", ReadAsOtherClient("/dst"));
        EXPECT_EQ("source", ReadAsOtherClient("/src"));
        disk->Delete("/src", 0, nullptr);
        disk->Delete("/dst", 0, nullptr);
    }
}

TEST_F(CorvaneAdvSafetyTest, MoveOntoAFileReplacesIt)
{
    Write(*disk, "/src", "source");
    Write(*disk, "/dst", "destination");
    disk->CopyMovePath("/src", "/dst", true, true, false, 0);
    EXPECT_EQ("source", ReadAsOtherClient("/dst"));
    EXPECT_EQ("source", Read(*disk, "/dst", false));
    EXPECT_FALSE(disk->PathExists("/src"));
    int contents = 0;
    for (const std::string& name : store.Names()) {
        contents += name.compare(0, 6, "FILES/") == 0 ? 1 : 0;
    }
    EXPECT_EQ(1, contents);
}

// A read that downloads while the same client writes the file must not file the older content
// it downloaded over the newer one the write cached.
struct WriteDuringRead {
    CorvaneAPI* disk;
    std::string text;
    bool written = false;

    static void Collect(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        WriteDuringRead* self = static_cast<WriteDuringRead*>(context.userData);
        self->text.append(data, static_cast<size_t>(length));
        if (!self->written) {
            self->written = true;
            Write(*self->disk, "/f", "newer content");
        }
    }
};

TEST_F(CorvaneAdvSafetyTest, DownloadFinishingAfterAWriteDoesNotReplaceTheWrittenContentInTheCache)
{
    Write(*disk, "/f", "older content");
    disk->ClearFileCache();
    WriteDuringRead reader;
    reader.disk = disk.get();
    disk->ReadFile("/f", &WriteDuringRead::Collect, &reader, false, false, 0);
    EXPECT_EQ("older content", reader.text);
    EXPECT_EQ("newer content", Read(*disk, "/f", false));
}

}  // namespace
