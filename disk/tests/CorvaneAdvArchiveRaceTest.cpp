// Writers of one 2.0 disk racing each other. Two changes of one 2.0 disk that replace the same
// old version at once must not lose the archived copy: the first archives the version (its
// archived pointer names the version's content), and the second, finding the version "archived
// a moment ago", must keep the content rather than delete it. The interleaving is driven without
// threads: the second write's pointer upload runs the whole first write before it goes on, which
// is the order in which both had looked the old version up before either replaced it. A write
// that names the version it replaces fails, leaving nothing of it visible, when another client
// changed the file meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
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
    // The same, just before the next upload of a file's content.
    std::function<void()> beforeNextContent;

    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        std::string name(path);
        if (beforeNextContent && name.compare(0, 6, "FILES/") == 0) {
            std::function<void()> step = beforeNextContent;
            beforeNextContent = nullptr;
            step();
        }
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

// Every content object of the store is named by some pointer (a file's, or an archived one).
bool EveryContentIsNamed(MemoryStorageRequest& store)
{
    std::set<std::string> named;
    std::vector<std::string> contents;
    for (const std::string& name : store.Names()) {
        if (name.compare(0, 6, "FILES/") == 0) {
            contents.push_back(name.substr(6, name.find('/', 6) - 6));
        } else if (name.find("/file/") != std::string::npos) {
            size_t first = name.find('/');
            named.insert(name.substr(first + 1, name.find('/', first + 1) - first - 1));
        }
    }
    for (const std::string& marker : contents) {
        if (named.count(marker) == 0) {
            return false;
        }
    }
    return true;
}

// A write that names the version it replaces never replaces another one: whatever another
// client did to the file since (unseen by this client's cached listing), the write fails with
// nothing of it visible and no content of it left behind, and the other client's change stands.
TEST_F(CorvaneAdvArchiveRaceTest, AWriteNamingTheVersionItReplacesNeverReplacesAnother)
{
    enum Other { kNothing, kWroteBefore, kWroteDuring, kDeletedDuring };
    struct Case {
        const char* label;
        bool fileBefore;
        Other other;
        const char* expected;  // what the path holds afterwards ("" none)
    };
    const Case cases[] = {
        {"nobody else wrote", true, kNothing, "mine"},
        {"nobody else wrote, no file expected", false, kNothing, "mine"},
        {"another client replaced it before the write began", true, kWroteBefore, "theirs"},
        {"another client replaced it during the upload", true, kWroteDuring, "theirs"},
        {"another client made it during the upload, no file expected", false, kWroteDuring, "theirs"},
        {"another client deleted it during the upload", true, kDeletedDuring, ""},
    };
    testutil::TempDir otherFolder;
    AdvTestDisk other(&store);
    other.Disk()->archiveFlag.value = 3;
    other.Configure(otherFolder.Path());
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = "/race" + std::to_string(++number) + ".txt";
        std::string seen;
        if (c.fileBefore) {
            Write(path.c_str(), "old");
            std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(path.c_str()));
            ASSERT_NE(nullptr, entry);
            seen = entry->GetMarker();
        }
        auto act = [&] {
            // The other client looks at the storage afresh.
            other.ClearDirectoryCache();
            if (c.other == kDeletedDuring) {
                other.Delete(path.c_str(), 0, nullptr);
            } else {
                TextSupplier supplier("theirs");
                other.WriteFile(path.c_str(), 6, &TextSupplier::Supply, &supplier, true, false, nullptr, nullptr,
                                nullptr, 0, nullptr);
            }
        };
        if (c.other == kWroteBefore) {
            act();
        } else if (c.other != kNothing) {
            store.beforeNextContent = act;
        }
        TextSupplier supplier("mine");
        bool failed = false;
        try {
            disk->WriteFileReplacing(seen.c_str(), path.c_str(), 4, &TextSupplier::Supply, &supplier, true, false,
                                     nullptr, nullptr, nullptr, 0, nullptr);
        } catch (CVException& e) {
            failed = true;
            EXPECT_EQ(xFileExists, e.code);
            EXPECT_NE(std::string::npos, std::string(e.errorDetails.GetString()).find("changed by another client"))
                << e.errorDetails.GetString();
        }
        EXPECT_EQ(c.other != kNothing, failed);
        EXPECT_EQ(nullptr, store.beforeNextContent);
        EXPECT_TRUE(EveryContentIsNamed(store));
        // What a client that has seen nothing reads, and what this one reads now.
        testutil::TempDir readerFolder;
        AdvTestDisk reader(&store);
        reader.Configure(readerFolder.Path());
        for (AdvTestDisk* client : {&reader, disk.get()}) {
            std::unique_ptr<DirectoryEntry> held(client->GetDirectoryEntry(path.c_str()));
            if (c.expected[0] == '\0') {
                EXPECT_EQ(nullptr, held);
                continue;
            }
            ASSERT_NE(nullptr, held);
            TextCollector collector;
            client->ReadFile(path.c_str(), &TextCollector::Collect, &collector, false, true, 0);
            EXPECT_EQ(c.expected, collector.text);
        }
    }
}

// What naming the replaced version costs: one listing of the file's directory on the storage,
// and nothing more.
TEST_F(CorvaneAdvArchiveRaceTest, NamingTheReplacedVersionCostsOneListingOfTheDirectory)
{
    disk->Disk()->archiveFlag.value = 0;
    Write("/cost.txt", "old");
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry("/cost.txt"));
    ASSERT_NE(nullptr, entry);
    store.ResetCalls();
    Write("/cost.txt", "plain");
    const int plainWrites = store.Calls("WriteFile");
    const int plainDeletes = store.Calls("DeleteFile");
    const int plainListings = store.Calls("GetObjectListCB");
    std::unique_ptr<DirectoryEntry> current(disk->GetDirectoryEntry("/cost.txt"));
    store.ResetCalls();
    TextSupplier supplier("named");
    disk->WriteFileReplacing(current->GetMarker(), "/cost.txt", 5, &TextSupplier::Supply, &supplier, true, false,
                             nullptr, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(plainWrites, store.Calls("WriteFile"));
    EXPECT_EQ(plainDeletes, store.Calls("DeleteFile"));
    EXPECT_EQ(plainListings + 1, store.Calls("GetObjectListCB"));
    EXPECT_EQ("named", Read("/cost.txt"));
}

}  // namespace
