// The 2.0 layout under failures and concurrent changes: an attribute change, a copy or a move
// that fails halfway must leave the file it was working on readable, and a cached content must
// never outlive the version it was taken from.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "CVException.h"
#include "CacheDB.h"
#include "ContentFetch.h"
#include "CorvaneAdvNames.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "StoreCopyRelay.h"
#include "VelmorTime.h"

namespace {

// The in-memory store whose calls can lose their answers: a call the test picks is applied and
// then fails as if the connection broke before the answer came back.
class LostAnswerStore : public MemoryStorageRequest {
public:
    std::function<bool(const std::string& operation, const std::string& name)> loseAnswer;
    // What another thread or client does at that moment; unlike beforeOperation, these run
    // outside the store's lock, so they may use the store themselves.
    std::function<void(const std::string& name)> beforeDelete;
    std::function<void(const std::string& prefix)> afterListing;

    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback source, void* context,
                      bool wantModifiedTime, const char* headers, CStr* etag) override
    {
        int64_t result =
            MemoryStorageRequest::WriteFile(path, length, source, context, wantModifiedTime, headers, etag);
        LoseAnswer("WriteFile", path);
        return result;
    }
    void DeleteFile(const char* path) override
    {
        if (beforeDelete) {
            beforeDelete(path);
        }
        MemoryStorageRequest::DeleteFile(path);
        LoseAnswer("DeleteFile", path);
    }
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override
    {
        MemoryStorageRequest::GetObjectListCB(prefix, callback, context, marker, maxCount, delimiter);
        if (afterListing) {
            afterListing(prefix != nullptr ? prefix : "");
        }
    }

private:
    void LoseAnswer(const char* operation, const char* name)
    {
        if (loseAnswer && loseAnswer(operation, name)) {
            CV_THROW(xRecvDisconnected, "answer lost by the test");
        }
    }
};

bool IsPointer(const std::string& name)
{
    return name.compare(0, 5, "ROOT/") == 0;
}

// A content object (a rename mark beside one is none).
bool IsContent(const std::string& name)
{
    return name.compare(0, 6, "FILES/") == 0 && !CorvaneAdvNames::IsRenameMarkName(name.c_str(), nullptr);
}

using disktest::AdvTestDisk;
using disktest::TextCollector;
using disktest::Write;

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
        store.loseAnswer = nullptr;
        store.beforeDelete = nullptr;
        store.afterListing = nullptr;
        disk.reset();
        SetThreadSleepFunctionForTesting(previousSleep);
    }

    // A disk whose copies run on the server (through a stand-in of the relay server).
    void UseServerSideCopies()
    {
        disk.reset();
        disk.reset(new AdvTestDisk(&store, &relay));
        disk->Disk()->archiveFlag.value = 0;
        testutil::TempDir* fresh = new testutil::TempDir();
        extraFolders.emplace_back(fresh);
        disk->Configure(fresh->Path());
        disk->SetConnectionFailureCheckForTesting([] {});
    }

    // Every file a client with empty caches lists in the root, with what reading it gives.
    std::map<std::string, std::string> ListAndReadAsOtherClient()
    {
        testutil::TempDir otherFolder;
        AdvTestDisk other(&store);
        other.Configure(otherFolder.Path());
        std::map<std::string, std::string> found;
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(other.GetDirectoryListing("", nullptr),
                                                                         &DeleteDirectoryList);
        for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            try {
                found[entry->GetPath()] = Read(other, entry->GetPath());
            } catch (const CVException& e) {
                found[entry->GetPath()] = "<failed with code " + std::to_string(static_cast<int>(e.code)) + ">";
            }
        }
        return found;
    }

    size_t CountObjects(bool (*kind)(const std::string&))
    {
        size_t count = 0;
        for (const std::string& name : store.Names()) {
            count += kind(name) ? 1 : 0;
        }
        return count;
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

    // "/f" written as "older" by this client and, a second later, as "newer" by another client
    // that did not see it: two pointers of one name. Returns the older version's marker.
    std::string PutTwoVersionsOfOneName(disktest::SettableClock& clock)
    {
        Write(*disk, "/f", "older");
        std::unique_ptr<DirectoryEntry> older(disk->GetDirectoryEntry("/f"));
        const std::string olderMarker = older->GetMarker();
        clock.Advance(1);
        const std::string newerMarker = "ffffffff" + std::string(24, '1');
        store.Put("FILES/" + newerMarker + "/0", "newer");
        store.Put("ROOT/" + newerMarker + "/file/f/5/0", std::string(16, 'p'));
        // Listings name the older version once no change can still stand behind the newer one.
        clock.Advance(disktest::kPastTheLateLandingWindow);
        return olderMarker;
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
    std::vector<std::unique_ptr<testutil::TempDir>> extraFolders;
    LostAnswerStore store;
    disktest::StoreCopyRelay relay{&store};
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
    EXPECT_EQ(1u, CountObjects(&IsContent));
}

// A pointer write that fails after the store applied it (or not) decides whether the new
// content stays: the content a stored pointer names must never be deleted.
TEST_F(CorvaneAdvSafetyTest, FailedPointerWriteDeletesTheNewContentOnlyWhenThePointerIsMissing)
{
    enum Fault { Refused, AnswerLost, AnswerLostThenStorageGone };
    enum Change { Rewrite, ServerSideCopy, ServerSideCopyOntoAFile };
    struct Case {
        const char* label;
        Change change;
        Fault fault;
        bool fails;               // whether the change reports a failure
        const char* expectedAtF;  // what /f holds afterwards; null: no /f
        bool oldVersionBeside;    // the old /f is still there, under its duplicate name
    };
    const Case cases[] = {
        {"rewrite, refused", Rewrite, Refused, true, "old", false},
        {"rewrite, answer lost", Rewrite, AnswerLost, false, "new", false},
        {"rewrite, answer lost, storage gone", Rewrite, AnswerLostThenStorageGone, true, "new", true},
        {"copy, refused", ServerSideCopy, Refused, true, nullptr, false},
        {"copy, answer lost", ServerSideCopy, AnswerLost, false, "new", false},
        {"copy, answer lost, storage gone", ServerSideCopy, AnswerLostThenStorageGone, true, "new", false},
        {"copy onto a file, answer lost", ServerSideCopyOntoAFile, AnswerLost, false, "new", false},
    };
    disktest::SettableClock clock(1700000000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store.DeleteBucketAndContents(nullptr);
        UseServerSideCopies();
        Write(*disk, "/src", "new");
        std::string oldMarker;
        if (c.change != ServerSideCopy) {
            Write(*disk, "/f", "old");
            std::unique_ptr<DirectoryEntry> old(disk->GetDirectoryEntry("/f"));
            oldMarker = old->GetMarker();
        }
        clock.Advance(1);
        bool storageGone = false;
        store.beforeOperation = [&](const std::string& operation, const std::string& name) {
            if (storageGone) {
                CV_THROW(xConnectFailed, "storage gone");
            }
            if (c.fault == Refused && operation == "WriteFile" && IsPointer(name) && name.find("/f/") != name.npos) {
                CV_THROW(xConnectFailed, "pointer write refused by the test");
            }
        };
        store.loseAnswer = [&](const std::string& operation, const std::string& name) {
            if (c.fault == Refused || operation != "WriteFile" || !IsPointer(name) || name.find("/f/") == name.npos) {
                return false;
            }
            storageGone = c.fault == AnswerLostThenStorageGone;
            return true;
        };
        int code = disktest::ThrownCode([&] {
            if (c.change == Rewrite) {
                Write(*disk, "/f", "new");
            } else {
                disk->CopyMovePath("/src", "/f", true, false, false, 0);
            }
        });
        EXPECT_EQ(c.fails, code != 0) << code;
        store.beforeOperation = nullptr;
        store.loseAnswer = nullptr;

        std::map<std::string, std::string> expected = {{"/src", "new"}};
        if (c.expectedAtF != nullptr) {
            expected["/f"] = c.expectedAtF;
        }
        if (c.oldVersionBeside) {
            expected["/f-" + oldMarker] = "old";
        }
        // The old version beside the new one is named once no change can stand between its steps.
        clock.Advance(disktest::kPastTheLateLandingWindow);
        EXPECT_EQ(expected, ListAndReadAsOtherClient());
    }
}

// Deleting removes the pointer before the content: a failure in between must leave either the
// whole file or nothing listed.
TEST_F(CorvaneAdvSafetyTest, FailedDeleteLeavesTheFileReadable)
{
    Write(*disk, "/f", "only copy");
    store.beforeOperation = [](const std::string& operation, const std::string& name) {
        if (operation == "DeleteFile" && IsPointer(name)) {
            CV_THROW(xConnectFailed, "pointer delete refused by the test");
        }
    };
    EXPECT_EQ(xConnectFailed, disktest::ThrownCode([&] { disk->Delete("/f", 0, nullptr); }));
    store.beforeOperation = nullptr;
    EXPECT_EQ((std::map<std::string, std::string>{{"/f", "only copy"}}), ListAndReadAsOtherClient());

    // With the content delete refused instead, the file is gone and the content is left for the
    // consistency check.
    store.beforeOperation = [](const std::string& operation, const std::string& name) {
        if (operation == "DeleteFile" && IsContent(name)) {
            CV_THROW(xConnectFailed, "content delete refused by the test");
        }
    };
    disk->Delete("/f", 0, nullptr);
    store.beforeOperation = nullptr;
    EXPECT_TRUE(ListAndReadAsOtherClient().empty());

    // A pointer delete whose answer is lost has deleted the file: its content goes too, so that
    // no consistency check brings it back.
    store.DeleteBucketAndContents(nullptr);
    disk->ClearDirectoryCache();
    Write(*disk, "/g", "deleted");
    store.loseAnswer = [](const std::string& operation, const std::string& name) {
        return operation == "DeleteFile" && IsPointer(name);
    };
    disk->Delete("/g", 0, nullptr);
    store.loseAnswer = nullptr;
    EXPECT_TRUE(ListAndReadAsOtherClient().empty());
    EXPECT_EQ(0u, CountObjects(&IsContent));
}

TEST_F(CorvaneAdvSafetyTest, CopyOrMoveOntoAFileThatCannotBeRemovedFails)
{
    disktest::SettableClock clock(1700000000);
    UseServerSideCopies();
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        store.DeleteBucketAndContents(nullptr);
        disk->ClearDirectoryCache();
        Write(*disk, "/src", "source");
        Write(*disk, "/dst", "destination");
        clock.Advance(1);
        std::unique_ptr<DirectoryEntry> replaced(disk->GetDirectoryEntry("/dst"));
        const std::string replacedMarker = replaced->GetMarker();
        store.beforeOperation = [&](const std::string& operation, const std::string& name) {
            if (operation == "DeleteFile" && name.find(replacedMarker) != name.npos) {
                CV_THROW(xConnectFailed, "delete refused by the test");
            }
        };
        EXPECT_EQ(xConnectFailed,
                  disktest::ThrownCode([&] { disk->CopyMovePath("/src", "/dst", true, move, false, 0); }));
        store.beforeOperation = nullptr;
        if (move) {
            // Whatever is listed can be read: the new file at its name, the old one beside it
            // (named once no change can stand between its steps any more).
            clock.Advance(disktest::kPastTheLateLandingWindow);
            EXPECT_EQ((std::map<std::string, std::string>{{"/dst", "source"},
                                                          {"/dst-" + replacedMarker, "destination"}}),
                      ListAndReadAsOtherClient());
            continue;
        }
        // A copy is taken back; tried again, it replaces the file it was to replace.
        EXPECT_EQ((std::map<std::string, std::string>{{"/dst", "destination"}, {"/src", "source"}}),
                  ListAndReadAsOtherClient());
        disk->CopyMovePath("/src", "/dst", true, false, false, 0);
        EXPECT_EQ((std::map<std::string, std::string>{{"/dst", "source"}, {"/src", "source"}}),
                  ListAndReadAsOtherClient());
        EXPECT_EQ(2u, CountObjects(&IsContent));
    }
}

// An attribute change whose old pointer stayed leaves two pointers of one name and one marker:
// they are one file, not two.
TEST_F(CorvaneAdvSafetyTest, StalePointerOfTheSameFileIsOneFileWithIt)
{
    disktest::SettableClock clock(1700000000);
    CStr attributes;
    attributes.SetKV("mtime", "1400000000");
    auto changeAttributesLeavingTheOldPointer = [&] {
        store.DeleteBucketAndContents(nullptr);
        disk->ClearDirectoryCache();
        Write(*disk, "/f", "only copy");
        clock.Advance(1);
        store.beforeOperation = [](const std::string& operation, const std::string& name) {
            if (operation == "DeleteFile" && IsPointer(name)) {
                CV_THROW(xConnectFailed, "old pointer delete refused by the test");
            }
        };
        EXPECT_NE(0, disktest::ThrownCode([&] { disk->SetFileAttributes("/f", attributes, 0); }));
        store.beforeOperation = nullptr;
        ASSERT_EQ(2u, CountObjects(&IsPointer));
    };

    // A listing leaves the older pointer out instead of showing the file twice; it deletes
    // nothing (the change may still be under way), the consistency check removes it.
    changeAttributesLeavingTheOldPointer();
    EXPECT_EQ((std::map<std::string, std::string>{{"/f", "only copy"}}), ListAndReadAsOtherClient());
    EXPECT_EQ(2u, CountObjects(&IsPointer));
    {
        testutil::TempDir checkFolder;
        AdvTestDisk checker(&store);
        checker.Configure(checkFolder.Path());
        int errors = 0, fixed = 0, files = 0, directories = 0;
        checker.RunConsistencyCheck(errors, fixed, files, directories);
    }
    EXPECT_EQ(1u, CountObjects(&IsPointer));
    {
        testutil::TempDir otherFolder;
        AdvTestDisk other(&store);
        other.Configure(otherFolder.Path());
        std::unique_ptr<DirectoryEntry> entry(other.GetDirectoryEntry("/f"));
        ASSERT_NE(nullptr, entry);
        EXPECT_STREQ("1400000000", entry->GetAttribute("mtime"));
    }

    // Deleting the file before any listing saw both removes both, and then the content: the
    // attribute change marked its old name as renamed, so the content waits for the pass's look
    // over every pointer, which finds it named nowhere.
    changeAttributesLeavingTheOldPointer();
    disk->Delete("/f", 0, nullptr);
    EXPECT_EQ(1u, CountObjects(&IsContent));
    clock.Advance(disktest::kPastTheUnnamedContentLook);
    disk->FinishPendingReplaces();
    EXPECT_EQ(std::vector<std::string>({"0.dir"}), store.Names());
}

// A rewrite removes every pointer of the replaced version, also a stale one left beside it, so
// that no entry is left naming deleted content.
TEST_F(CorvaneAdvSafetyTest, RewriteRemovesAStalePointerOfTheReplacedVersion)
{
    Write(*disk, "/f", "first");
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry("/f"));
    const std::string marker = entry->GetMarker();
    store.Put("ROOT/" + marker + "/file/f/5/0/mtime-1-", std::string(16, 'p'));
    Write(*disk, "/f", "second");
    EXPECT_EQ((std::map<std::string, std::string>{{"/f", "second"}}), ListAndReadAsOtherClient());
    EXPECT_EQ(1u, CountObjects(&IsContent));
}

// Two clients wrote one name: the listing gives the older version a name of its own. The new
// name is written before the old goes, so a failure in between never hides that version.
TEST_F(CorvaneAdvSafetyTest, DuplicateRepairThatFailsKeepsBothVersionsListed)
{
    disktest::SettableClock clock(1700000000);
    const std::string olderMarker = PutTwoVersionsOfOneName(clock);

    for (const char* fault : {"refused", "answer lost"}) {
        SCOPED_TRACE(fault);
        const bool lose = std::string(fault) == "answer lost";
        store.beforeOperation = [&](const std::string& operation, const std::string& name) {
            if (!lose && operation == "WriteFile" && IsPointer(name)) {
                CV_THROW(xConnectFailed, "pointer write refused by the test");
            }
        };
        store.loseAnswer = [&](const std::string& operation, const std::string& name) {
            return lose && operation == "WriteFile" && IsPointer(name);
        };
        EXPECT_NE(0, disktest::ThrownCode([&] { ListAndReadAsOtherClient(); }));
        store.beforeOperation = nullptr;
        store.loseAnswer = nullptr;
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"/f", "newer"}, {"/f-" + olderMarker, "older"}}),
              ListAndReadAsOtherClient());
}

// A delete whose archived copy could not be written fails, and its retry must archive the
// version again rather than take it for archived and drop it.
TEST_F(CorvaneAdvSafetyTest, RetriedDeleteAfterAFailedArchiveKeepsTheVersionInTheArchive)
{
    for (bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "answer lost" : "refused");
        store.DeleteBucketAndContents(nullptr);
        disk.reset();
        disk.reset(new AdvTestDisk(&store));
        disk->Disk()->archiveFlag.value = 3;
        disk->Disk()->archiveConfig.archiveDeleted.value = true;
        testutil::TempDir* fresh = new testutil::TempDir();
        extraFolders.emplace_back(fresh);
        disk->Configure(fresh->Path());
        disk->SetConnectionFailureCheckForTesting([] {});

        Write(*disk, "/f", "only copy");
        auto isArchivedPointer = [](const std::string& operation, const std::string& name) {
            return operation == "WriteFile" && !IsPointer(name) && !IsContent(name) &&
                   name.find("/ARCHIVE") != name.npos;
        };
        store.beforeOperation = [&](const std::string& operation, const std::string& name) {
            if (!lost && isArchivedPointer(operation, name)) {
                CV_THROW(xConnectFailed, "archive refused by the test");
            }
        };
        store.loseAnswer = [&](const std::string& operation, const std::string& name) {
            return lost && isArchivedPointer(operation, name);
        };
        int code = disktest::ThrownCode([&] { disk->Delete("/f", 0, nullptr); });
        EXPECT_EQ(!lost, code != 0);
        store.beforeOperation = nullptr;
        store.loseAnswer = nullptr;
        if (code != 0) {
            disk->Delete("/f", 0, nullptr);
        }
        EXPECT_FALSE(disk->PathExists("/f"));

        testutil::TempDir otherFolder;
        AdvTestDisk other(&store);
        other.Configure(otherFolder.Path());
        std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> archive(
            other.GetDirectoryListing("/~VersionArchive", nullptr), &DeleteDirectoryList);
        ASSERT_EQ(1, archive->Count());
        EXPECT_EQ("only copy", Read(other, archive->GetFirst()->GetPath()));
    }
}

// A server-side copy that leaves the file cache alone must still not leave the replaced file's
// content cached for the destination.
TEST_F(CorvaneAdvSafetyTest, UncachedServerSideCopyDropsTheDestinationsCachedContent)
{
    UseServerSideCopies();
    Write(*disk, "/src", "source");
    Write(*disk, "/dst", "destination");
    EXPECT_EQ("destination", Read(*disk, "/dst", false));
    disk->CopyMovePath("/src", "/dst", true, false, true, 0);
    EXPECT_EQ("source", Read(*disk, "/dst", false));
}

// A directory whose pointer was stored although the answer was lost exists: trying again must
// not make a second directory of that name.
TEST_F(CorvaneAdvSafetyTest, CreateDirectoryWhoseAnswerIsLostMakesOneDirectory)
{
    store.loseAnswer = [](const std::string& operation, const std::string& name) {
        return operation == "WriteFile" && name.find("/dir/d") != name.npos;
    };
    disk->CreateDirectory("/d", 0);
    store.loseAnswer = nullptr;
    disk->CreateDirectory("/d", 0);
    Write(*disk, "/d/f", "inside");
    size_t directories = 0;
    for (const std::string& name : store.Names()) {
        directories += name.find("/dir/") != name.npos ? 1 : 0;
    }
    EXPECT_EQ(1u, directories);
    EXPECT_EQ("inside", ReadAsOtherClient("/d/f"));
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

// An overwrite whose removal of the old version is refused still reports success; the replace
// it recorded is finished by the disk's next pass, so no client ever lists the old version as a
// second file. With the archive on, the old version is archived rather than lost.
namespace {
std::atomic<int64_t> replaceTestNow{1800000000};
int64_t ReplaceTestNow()
{
    return replaceTestNow.load();
}
// The test's clock for as long as it lives.
struct ReplaceTestClock {
    NowFunction previous = SetNowFunctionForTesting(&ReplaceTestNow);
    ~ReplaceTestClock() { SetNowFunctionForTesting(previous); }
};
}  // namespace

TEST_F(CorvaneAdvSafetyTest, AReplaceLeftWithBothVersionsIsFinishedByTheNextPass)
{
    // The next start comes seconds later: archive names carry the time, so a version archived
    // again would show as a second archived copy.
    ReplaceTestClock clock;
    for (const bool archive : {false, true}) {
        SCOPED_TRACE(archive ? "archive on" : "archive off");
        disk.reset();
        testutil::TempDir* fresh = new testutil::TempDir();
        extraFolders.emplace_back(fresh);
        disk.reset(new AdvTestDisk(&store));
        disk->Disk()->archiveFlag.value = archive ? 3 : 0;
        disk->Configure(fresh->Path());
        disk->SetConnectionFailureCheckForTesting([] {});
        const std::string path = archive ? "/archived.txt" : "/plain.txt";
        Write(*disk, path.c_str(), "old");
        std::unique_ptr<DirectoryEntry> old(disk->GetDirectoryEntry(path.c_str()));
        ASSERT_NE(nullptr, old);
        const std::string oldMarker = old->GetMarker();
        store.beforeOperation = [&oldMarker](const std::string& operation, const std::string& name) {
            if (operation == "DeleteFile" && name.find("/" + oldMarker + "/file/") != std::string::npos) {
                CV_THROW(xHTTPBadResult, "pointer delete refused by the test");
            }
        };
        Write(*disk, path.c_str(), "new");
        store.beforeOperation = nullptr;
        ASSERT_EQ(1u, disk->GetCacheDB()->GetPendingReplaces().size());

        // The next start: a new disk object over the same cache folder, a while later.
        replaceTestNow += 5;
        disk.reset(new AdvTestDisk(&store));
        disk->Disk()->archiveFlag.value = archive ? 3 : 0;
        disk->Configure(fresh->Path());
        disk->SetConnectionFailureCheckForTesting([] {});
        disk->FinishPendingReplaces();
        EXPECT_TRUE(disk->GetCacheDB()->GetPendingReplaces().empty());
        std::map<std::string, std::string> listed = ListAndReadAsOtherClient();
        EXPECT_EQ("new", listed[path]);
        for (const auto& entry : listed) {
            EXPECT_TRUE(entry.first.find(path.substr(0, path.size() - 4) + "-") != 0)
                << "the old version is listed as " << entry.first;
        }
        int oldPointers = 0;
        bool oldContent = false;
        for (const std::string& name : store.Names()) {
            oldPointers += name.find("/" + oldMarker + "/file/") != std::string::npos ? 1 : 0;
            oldContent |= name == "FILES/" + oldMarker + "/0";
        }
        // Archived: one pointer in the archive folder names the old content.
        EXPECT_EQ(archive ? 1 : 0, oldPointers);
        EXPECT_EQ(archive, oldContent);
    }
}

// A replace recorded by a process that ended before the new version was stored: the next pass
// drops the record and the old version stays the file.
TEST_F(CorvaneAdvSafetyTest, AReplaceWhoseNewVersionWasNeverStoredLeavesTheOldOne)
{
    Write(*disk, "/f.txt", "kept");
    std::unique_ptr<DirectoryEntry> old(disk->GetDirectoryEntry("/f.txt"));
    ASSERT_NE(nullptr, old);
    disk->GetCacheDB()->AddPendingReplace("/f.txt", old->GetMarker(), "00000000aaaaaaaaaaaaaaaaaaaaaaaa");
    disk->FinishPendingReplaces();
    EXPECT_TRUE(disk->GetCacheDB()->GetPendingReplaces().empty());
    EXPECT_EQ((std::map<std::string, std::string>{{"/f.txt", "kept"}}), ListAndReadAsOtherClient());
}

// A listing taken while an overwrite in the same folder stands between its new pointer and the
// removal of the old one sees both versions. When the overwrite has removed the old version
// (pointer and content) before the listing repairs the pair, the repair must not give the
// removed version a name of its own: that pointer would name content that is gone, a listed
// file that no one can read. The lister is another upload of this client (which checks the
// folder's stored listing before its own pointer) or another client.
TEST_F(CorvaneAdvSafetyTest, AListingThatSawAnOverwriteUnderWayDoesNotBringBackTheRemovedVersion)
{
    for (const bool sameClient : {true, false}) {
        SCOPED_TRACE(sameClient ? "listed by this client" : "listed by another client");
        store.DeleteBucketAndContents(nullptr);
        disk->ClearDirectoryCache();
        testutil::TempDir otherFolder;
        AdvTestDisk other(&store);
        other.Configure(otherFolder.Path());
        CorvaneAdv* lister = sameClient ? static_cast<CorvaneAdv*>(disk.get()) : &other;

        Write(*disk, "/f", "first");
        std::unique_ptr<DirectoryEntry> old(disk->GetDirectoryEntry("/f"));
        ASSERT_NE(nullptr, old);
        const std::string oldPointerPart = std::string("/") + old->GetMarker() + "/file/";

        // The listing runs when the overwrite is about to remove the old pointer, and is held
        // right after the storage answered it until the overwrite has returned.
        std::promise<void> listed;
        std::promise<void> overwritten;
        std::shared_future<void> overwrittenSignal = overwritten.get_future().share();
        std::atomic<bool> holdListing{false};
        std::atomic<bool> listingFailed{false};
        std::thread listing;
        store.afterListing = [&](const std::string& prefix) {
            if (prefix == "ROOT/" && holdListing.exchange(false)) {
                listed.set_value();
                overwrittenSignal.wait_for(std::chrono::seconds(60));
            }
        };
        store.beforeDelete = [&](const std::string& name) {
            if (listing.joinable() || name.find(oldPointerPart) == std::string::npos) {
                return;
            }
            holdListing = true;
            listing = std::thread([&] {
                try {
                    CStr etag;
                    bool dirty = false;
                    DeleteDirectoryList(lister->GetNetworkDirectoryListing("", etag, dirty));
                } catch (const CVException&) {
                    listingFailed = true;
                }
            });
            ASSERT_EQ(std::future_status::ready, listed.get_future().wait_for(std::chrono::seconds(60)));
        };
        Write(*disk, "/f", "second");
        overwritten.set_value();
        ASSERT_TRUE(listing.joinable()) << "the overwrite removed no old pointer";
        listing.join();
        store.beforeDelete = nullptr;
        store.afterListing = nullptr;
        EXPECT_FALSE(listingFailed);

        EXPECT_EQ((std::map<std::string, std::string>{{"/f", "second"}}), ListAndReadAsOtherClient());
        for (const std::string& name : store.Names()) {
            if (IsPointer(name)) {
                ParsedObjectName parsed = CorvaneAdvNames::ParseObjectName(name.c_str());
                EXPECT_TRUE(parsed.isDirectory || store.Has("FILES/" + std::string(parsed.marker) + "/0"))
                    << name << " names content that is gone";
            }
        }
    }
}

// Two listings of one folder that both met a pair of versions of one name: the one that repairs
// second finds the older version already under its new name (the other repair wrote the same
// pointer and removed the old one). Its content is there: the version stays listed.
TEST_F(CorvaneAdvSafetyTest, TwoListingsRepairingOnePairKeepTheOlderVersion)
{
    disktest::SettableClock clock(1700000000);
    const std::string olderMarker = PutTwoVersionsOfOneName(clock);

    // Another client lists and repairs in full right after this client's listing was answered.
    bool held = false;
    store.afterListing = [&](const std::string& prefix) {
        if (prefix == "ROOT/" && !held) {
            held = true;
            ListAndReadAsOtherClient();
        }
    };
    CStr etag;
    bool dirty = false;
    DeleteDirectoryList(disk->GetNetworkDirectoryListing("", etag, dirty));
    store.afterListing = nullptr;
    ASSERT_TRUE(held);
    EXPECT_EQ((std::map<std::string, std::string>{{"/f", "newer"}, {"/f-" + olderMarker, "older"}}),
              ListAndReadAsOtherClient());
}

// A client whose cached listing still names a version that another client has replaced or
// deleted since (its content is gone) reads what the storage holds now: the newer content, or
// a missing file; never a failure for a file that is there, never the older content.
TEST_F(CorvaneAdvSafetyTest, ReadThroughACachedListingThatAnotherClientOutdatedFindsTheFileAsItIsNow)
{
    testutil::TempDir otherFolder;
    AdvTestDisk other(&store);
    other.Disk()->archiveFlag.value = 0;
    other.Configure(otherFolder.Path());
    Write(*disk, "/f", "first");
    Write(*disk, "/g", "doomed");
    ASSERT_EQ("first", Read(*disk, "/f"));
    Write(other, "/f", "second");
    other.Delete("/g", 0, nullptr);
    // Only the listing is out of date; the contents come from the storage.
    disk->ClearFileCache();

    EXPECT_EQ("second", Read(*disk, "/f"));
    EXPECT_EQ(xFileNotFound, disktest::ThrownCode([&] { Read(*disk, "/g"); }));
}

// The same through the download in ranges that a large file opened for reading gets: the first
// range picks the version, and a version gone since the listing was cached is looked up afresh
// rather than failing the open of a file that is there.
TEST_F(CorvaneAdvSafetyTest, ADownloadInRangesThroughAnOutdatedListingFindsTheFileAsItIsNow)
{
    testutil::TempDir otherFolder;
    AdvTestDisk other(&store);
    other.Disk()->archiveFlag.value = 0;
    other.Configure(otherFolder.Path());
    std::string first(5000, 'a');
    std::string second;
    for (int i = 0; i < 7000; ++i) {
        second += static_cast<char>('0' + i % 10);
    }
    Write(*disk, "/f", first);
    Write(*disk, "/g", first);
    ASSERT_EQ(first, Read(*disk, "/f"));
    Write(other, "/f", second);
    other.Delete("/g", 0, nullptr);
    disk->ClearFileCache();
    disk->SetFetchRangesForTesting(1024, 3);

    auto fetchWhole = [&](const char* path) {
        std::unique_ptr<ContentFetch> fetch = disk->FetchContent(path, true, 0);
        if (fetch == nullptr) {
            throw std::runtime_error("no fetch");
        }
        fetch->WaitFor(0, INT64_MAX);
        std::vector<char> bytes(static_cast<size_t>(fetch->Available()));
        EXPECT_EQ(static_cast<ssize_t>(bytes.size()), pread(fetch->Descriptor(), bytes.data(), bytes.size(), 0));
        return std::string(bytes.begin(), bytes.end());
    };
    try {
        EXPECT_EQ(second, fetchWhole("/f"));
    } catch (const CVException& e) {
        ADD_FAILURE() << e.code << " " << e.resultCode << " " << e.errorDetails.GetString();
    }
    EXPECT_EQ(xFileNotFound, disktest::ThrownCode([&] { fetchWhole("/g"); }));
}

}  // namespace
