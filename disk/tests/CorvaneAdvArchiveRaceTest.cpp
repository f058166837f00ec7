// Two changes of one 2.0 disk that replace the same old version at once must not lose the
// archived copy: the first archives the version (its archived pointer names the version's
// content), and the second, finding the version "archived a moment ago", must keep the content
// rather than delete it. The interleaving is driven without threads: the second write's pointer
// upload runs the whole first write before it goes on, which is the order in which both had
// looked the old version up before either replaced it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FakeLayout.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"

namespace {

using disktest::AdvTestDisk;
using disktest::TextCollector;
using disktest::TextSupplier;

typedef std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> ListingHolder;

// The in-memory store with a step that runs, once, just before the next upload of a file's
// pointer, outside the store's lock (so the step may use the disk).
class InterleavingStore : public MemoryStorageRequest {
public:
    std::function<void()> beforeNextFilePointer;

    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        std::string name(path);
        if (beforeNextFilePointer && name.compare(0, 5, "ROOT/") == 0 && name.find("/file/") != std::string::npos) {
            std::function<void()> step = beforeNextFilePointer;
            beforeNextFilePointer = nullptr;
            step();
        }
        return MemoryStorageRequest::WriteFile(path, length, dataSource, sourceContext, wantModifiedTime, extraHeaders,
                                               etagOut);
    }
};

void ShortSleep(unsigned int)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class CorvaneAdvArchiveRaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
        disk.reset(new AdvTestDisk(&store));
        disk->Disk()->archiveFlag.value = 3;
        disk->Configure(folder.Path());
    }
    void TearDown() override
    {
        disk.reset();
        SetThreadSleepFunctionForTesting(previousSleep);
    }

    void Write(const char* path, const std::string& data)
    {
        TextSupplier supplier(data);
        disk->WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, true, false, nullptr,
                        nullptr, nullptr, 0, nullptr);
    }
    std::string Read(const char* path)
    {
        TextCollector collector;
        disk->ReadFile(path, &TextCollector::Collect, &collector, false, true, 0);
        return collector.text;
    }

    ThreadSleepFunction previousSleep = nullptr;
    testutil::TempDir folder;
    InterleavingStore store;
    std::unique_ptr<AdvTestDisk> disk;
};

TEST_F(CorvaneAdvArchiveRaceTest, TwoWritesReplacingOneVersionKeepItsArchivedContent)
{
    Write("/a.txt", "version V");
    std::unique_ptr<DirectoryEntry> original(disk->GetDirectoryEntry("/a.txt"));
    ASSERT_NE(nullptr, original);
    const std::string marker = original->GetMarker();
    const std::string content = "FILES/" + marker + "/0";

    // The second write has uploaded its content and looked V up again; now the first write runs
    // to its end (it too found V, replaces and archives it), then the second goes on.
    bool firstRan = false;
    store.beforeNextFilePointer = [&] {
        Write("/a.txt", "first rewrite");
        firstRan = true;
    };
    Write("/a.txt", "second rewrite");
    ASSERT_TRUE(firstRan);

    // One archived version of V, and its content is still there.
    ListingHolder archive(disk->GetDirectoryListing("/~VersionArchive", nullptr), &DeleteDirectoryList);
    ASSERT_EQ(1, archive->Count());
    EXPECT_EQ(marker, archive->GetFirst()->GetMarker());
    EXPECT_TRUE(store.Has(content));
    for (const std::string& line : store.Journal()) {
        EXPECT_NE("DeleteFile " + content, line);
    }
    std::string archivedPath = archive->GetFirst()->GetPath();
    EXPECT_EQ("version V", Read(archivedPath.c_str()));
}

TEST_F(CorvaneAdvArchiveRaceTest, OnlyTheSameMarkerCountsAsAlreadyArchived)
{
    struct Claim {
        const char* marker;
        int64_t modifiedTime;
        bool claimed;
        bool alreadyArchived;
    };
    // After the first claim of marker A at time 1000: A again is archived already; B with the
    // same time gets no archive name either but is not archived (its content may go); B with
    // another time is a version of its own.
    const Claim claims[] = {
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1000, true, false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 1000, false, true},
        {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 1000, false, false},
        {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 2000, true, false},
        {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 2000, false, true},
    };
    for (const Claim& c : claims) {
        SCOPED_TRACE(std::string(c.marker) + " at " + std::to_string(c.modifiedTime));
        bool sharedTime = true;
        bool alreadyArchived = !c.alreadyArchived;
        CStr archivePath;
        int64_t archiveTime = 0;
        EXPECT_EQ(c.claimed, disk->ClaimFileArchivePath("/docs/f.txt", c.modifiedTime, c.marker, sharedTime,
                                                        archivePath, archiveTime, alreadyArchived));
        EXPECT_EQ(c.alreadyArchived, alreadyArchived);
        EXPECT_FALSE(sharedTime);
        EXPECT_EQ(c.claimed, archivePath.NotEmpty());
    }
    // Layouts without markers ask as before: the same time is archived already, nothing more.
    bool sharedTime = false;
    CStr archivePath;
    int64_t archiveTime = 0;
    EXPECT_FALSE(disk->GetFileArchivePath("/docs/f.txt", 1000, sharedTime, archivePath, archiveTime));
}

}  // namespace
