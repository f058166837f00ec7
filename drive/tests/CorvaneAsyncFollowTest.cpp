// Two clients on one store: changes that wait in one client's queue while the other renames,
// moves or deletes their folder. Each queued write, deletion, attribute change and move is
// carried out where the folder stands when it runs; a file whose folder is gone is stored under
// "/lost and found" and the user hears its name; a move that finds its entry at the new name
// already is done. What a fresh client with an empty cache reads is what counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AsyncThread.h"
#include "CVException.h"
#include "CorvaneAsyncTestSupport.h"
#include "DirectoryCache.h"
#include "DirectoryEntry.h"
#include "FoundationTestUtil.h"
#include "VelmorDebug.h"

namespace {

using asynctest::Attributes;
using asynctest::FilesIn;
using asynctest::Listing;
using asynctest::Read;
using asynctest::RecordingDisk;
using asynctest::Write;

class CorvaneAsyncFollowTest : public asynctest::AsyncLayerTest {
protected:
    void SetUp() override
    {
        AsyncLayerTest::SetUp();
        other.reset(new RecordingDisk(&store, &relay));
        other->Disk()->archiveFlag.value = 0;
        other->Configure(otherFolder.Path());
        previousSink = SetDebugMonitorApp(&sink);
    }
    void TearDown() override
    {
        SetDebugMonitorApp(previousSink);
        AsyncLayerTest::TearDown();
        other.reset();
    }

    // The folder /docs with three files, and /archive, stored by this client.
    void StoreDocs()
    {
        disk->CreateDirectory("/docs", 0);
        disk->CreateDirectory("/archive", 0);
        Write(*disk, "/docs/old.txt", "old");
        Write(*disk, "/docs/keep.txt", "keep");
        Write(*disk, "/docs/name.txt", "name");
    }

    // Time passes: this client's cached listings are checked again before they are used.
    void ForgetListings()
    {
        for (const char* folderPath : {"", "/docs", "/archive", "/papers"}) {
            disk->GetDirectoryCache()->WriteBackAndDeleteCachedDirectory(folderPath);
        }
    }

    // A client with an empty cache.
    std::unique_ptr<RecordingDisk> Fresh()
    {
        freshFolders.emplace_back(new testutil::TempDir());
        std::unique_ptr<RecordingDisk> fresh(new RecordingDisk(&store, &relay));
        fresh->Configure(freshFolders.back()->Path());
        return fresh;
    }

    // Both clients start over with empty caches on an empty store, and nothing told yet.
    void BothStartOver()
    {
        other.reset();
        layer.reset();
        disk.reset();
        store.Restore({});
        StartOver();
        other = Fresh();
        sink.reports.clear();
    }

    void RunDeletedFolderCase(bool listingsExpired);

    // The errors the user was told of, by text.
    std::vector<std::string> Errors()
    {
        std::vector<std::string> told;
        for (const auto& report : sink.reports) {
            if (report.type == ExceptionError) {
                told.push_back(report.text);
            }
        }
        return told;
    }

    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    IDebugEventSink* previousSink = nullptr;
    testutil::TempDir otherFolder;
    std::unique_ptr<RecordingDisk> other;
    std::vector<std::unique_ptr<testutil::TempDir>> freshFolders;
};

TEST_F(CorvaneAsyncFollowTest, QueuedChangesAreCarriedOutWhereAnotherClientMovedTheirFolder)
{
    struct Case {
        const char* name;
        // Where the other client puts /docs.
        const char* target;
        // It makes a new, empty /docs in its place.
        bool newFolderAtOldPath;
        // This client is stopped and started again while its changes wait.
        bool restart;
        // Looks over every pointer of the store that the queue makes: a folder renamed in place
        // is found in its old parent, one moved elsewhere costs one look for all its changes.
        int scans;
    };
    const Case cases[] = {
        {"renamed", "/papers", false, false, 0},
        {"moved into another folder", "/archive/docs", false, false, 1},
        {"renamed, a new folder made at its old name", "/papers", true, false, 0},
        {"moved while this client was stopped", "/archive/docs", false, true, 1},
    };
    const CStr mode = Attributes({{"mode", "600"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
        BothStartOver();
        StoreDocs();
        StartLayer(true);
        Write(*layer, "/docs/new.txt", "new");
        layer->CreateDirectory("/docs/sub", 0);
        Write(*layer, "/docs/sub/deep.txt", "deep");
        layer->Delete("/docs/old.txt", 0, nullptr);
        layer->SetFileAttributes("/docs/keep.txt", mode, 0);
        layer->CopyMovePath("/docs/name.txt", "/docs/renamed.txt", false, true, false, 0);
        if (c.restart) {
            layer.reset();
        }

        other->CopyMovePath("/docs", c.target, false, true, false, 0);
        if (c.newFolderAtOldPath) {
            other->CreateDirectory("/docs", 0);
        }
        ForgetListings();
        const size_t before = store.Journal().size();
        if (c.restart) {
            StartLayer();
        }
        RunQueueAndStop();
        const std::vector<std::string> journal = store.Journal();
        // Each look over the store lists the pointers whose parent marker begins with "0" once.
        EXPECT_EQ(c.scans, std::count(journal.begin() + static_cast<std::ptrdiff_t>(before), journal.end(),
                                      "GetObjectListCB 0"));

        const std::string target = c.target;
        std::unique_ptr<RecordingDisk> fresh = Fresh();
        EXPECT_EQ((std::vector<std::string>{target + "/keep.txt 4", target + "/new.txt 3", target + "/renamed.txt 4",
                                            target + "/sub/"}),
                  Listing(*fresh, c.target));
        EXPECT_EQ("new", Read(*fresh, (target + "/new.txt").c_str()));
        EXPECT_EQ("deep", Read(*fresh, (target + "/sub/deep.txt").c_str()));
        EXPECT_EQ("name", Read(*fresh, (target + "/renamed.txt").c_str()));
        EXPECT_EQ("600", Attribute(*fresh, (target + "/keep.txt").c_str(), "mode"));
        if (c.newFolderAtOldPath) {
            EXPECT_TRUE(Listing(*fresh, "/docs").empty());
        }
        EXPECT_TRUE(FilesIn(folder.Path() + "/FailedUploads").empty());
        EXPECT_TRUE(Errors().empty());
        EXPECT_TRUE(Rows().empty());
        } catch (const CVException& e) {
            ADD_FAILURE() << "CVException " << e.code << ": " << e.errorDetails.GetString();
        }
    }
}

void CorvaneAsyncFollowTest::RunDeletedFolderCase(bool listingsExpired)
{
    StoreDocs();
    StartLayer(true);
    Write(*layer, "/docs/new.txt", "new");
    layer->CreateDirectory("/docs/sub", 0);
    Write(*layer, "/docs/sub/new.txt", "deeper new");
    layer->Delete("/docs/old.txt", 0, nullptr);
    layer->SetFileAttributes("/docs/keep.txt", Attributes({{"mode", "600"}}), 0);
    layer->CopyMovePath("/docs/name.txt", "/archive/name.txt", false, true, false, 0);
    Write(*layer, "/archive/kept.txt", "kept");
    layer->CopyMovePath("/archive/kept.txt", "/docs/kept.txt", false, true, false, 0);

    // Beside each row: names below the folder, its marker and its parent's, for the path and
    // then for the source.
    std::unique_ptr<DirectoryEntry> docs(disk->GetDirectoryEntry("/docs"));
    std::unique_ptr<DirectoryEntry> archive(disk->GetDirectoryEntry("/archive"));
    ASSERT_TRUE(docs != nullptr && archive != nullptr);
    const std::string inDocs = "1 " + std::string(docs->GetMarker()) + " ROOT";
    const std::string inArchive = "1 " + std::string(archive->GetMarker()) + " ROOT";
    std::vector<std::string> records;
    for (const auto& row : disk->GetCacheDB()->GetKeyValuesWithPrefix("queued folders ")) {
        records.push_back(row.second.GetString());
    }
    EXPECT_EQ((std::vector<std::string>{inDocs + " 0 - -", inDocs + " 0 - -",
                                        "2 " + std::string(docs->GetMarker()) + " ROOT 0 - -", inDocs + " 0 - -",
                                        inDocs + " 0 - -", inArchive + " " + inDocs, inArchive + " 0 - -",
                                        inDocs + " " + inArchive}),
              records);

    other->Delete("/docs", 0, nullptr);
    if (listingsExpired) {
        ForgetListings();
    }
    const size_t before = store.Journal().size();
    RunQueueAndStop();
    // Two looks over the store (a folder being moved may pass one unseen) tell that the folder
    // is gone, for all seven changes made in it.
    const std::vector<std::string> journal = store.Journal();
    EXPECT_EQ(2, std::count(journal.begin() + static_cast<std::ptrdiff_t>(before), journal.end(),
                            "GetObjectListCB 0"));

    std::unique_ptr<RecordingDisk> fresh = Fresh();
    EXPECT_EQ((std::vector<std::string>{"/lost and found/new (2).txt 10", "/lost and found/new.txt 3"}),
              Listing(*fresh, "/lost and found"));
    EXPECT_EQ("new", Read(*fresh, "/lost and found/new.txt"));
    EXPECT_EQ("deeper new", Read(*fresh, "/lost and found/new (2).txt"));
    // A move into the deleted folder leaves the file where it was.
    EXPECT_EQ((std::vector<std::string>{"/archive/kept.txt 4"}), Listing(*fresh, "/archive"));
    const std::vector<std::string> told = Errors();
    ASSERT_EQ(3u, told.size());
    EXPECT_NE(std::string::npos, told[0].find("/docs/new.txt")) << told[0];
    EXPECT_NE(std::string::npos, told[0].find("\"/lost and found/new.txt\"")) << told[0];
    EXPECT_NE(std::string::npos, told[1].find("/docs/sub/new.txt")) << told[1];
    EXPECT_NE(std::string::npos, told[1].find("\"/lost and found/new (2).txt\"")) << told[1];
    EXPECT_NE(std::string::npos, told[2].find("/archive/kept.txt")) << told[2];
    EXPECT_TRUE(FilesIn(folder.Path() + "/FailedUploads").empty());
    EXPECT_TRUE(Rows().empty());
    EXPECT_TRUE(disk->GetCacheDB()->GetKeyValuesWithPrefix("queued folders ").empty());
}

TEST_F(CorvaneAsyncFollowTest, FilesWhoseFolderWasDeletedElsewhereGoToLostAndFoundAndTheUserHearsTheirNames)
{
    // With this client's listings checked again since, and with listings that still show the
    // folder: the store has the word.
    for (bool listingsExpired : {true, false}) {
        SCOPED_TRACE(listingsExpired ? "listings expired" : "listings still cached");
        BothStartOver();
        RunDeletedFolderCase(listingsExpired);
    }
}

// A small write queued into a folder that stands where this client's listing has it costs its
// content, its pointer and one check of the folder's pointer once the file stands (the check
// that sends a file whose folder went meanwhile to "/lost and found"): the folder is not listed
// besides. So for a run of writes, whose uploads go ahead of their turn.
TEST_F(CorvaneAsyncFollowTest, ASmallQueuedWriteIntoAFolderListsNothing)
{
    struct Case {
        const char* name;
        int files;
    };
    const Case cases[] = {
        {"one write", 1},
        {"writes uploaded ahead", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BothStartOver();
        StoreDocs();
        std::unique_ptr<DirectoryEntry> docs(disk->GetDirectoryEntry("/docs"));
        ASSERT_NE(nullptr, docs);
        const std::string docsPointer = disk->GetObjectNameFromEntry(docs.get()).GetString();
        StartLayer(true);
        for (int file = 0; file < c.files; ++file) {
            Write(*layer, ("/docs/new" + std::to_string(file) + ".txt").c_str(), "new");
        }
        const size_t before = store.Journal().size();
        RunQueueAndStop();
        const std::vector<std::string> journal = store.Journal();
        std::map<std::string, int> calls;
        for (auto line = journal.begin() + static_cast<std::ptrdiff_t>(before); line != journal.end(); ++line) {
            const std::string operation = line->substr(0, line->find(' '));
            ++calls[operation == "CheckObjectExists" && line->substr(operation.size() + 1) == docsPointer
                        ? "folder check"
                        : operation];
        }
        EXPECT_EQ((std::map<std::string, int>{{"WriteFile", 2 * c.files}, {"folder check", c.files}}), calls);

        std::unique_ptr<RecordingDisk> fresh = Fresh();
        for (int file = 0; file < c.files; ++file) {
            EXPECT_EQ("new", Read(*fresh, ("/docs/new" + std::to_string(file) + ".txt").c_str()));
        }
        EXPECT_TRUE(Errors().empty());
    }
}

// The other client moves /docs into /archive, and /archive about as this client's queue looks
// over the store for /docs: that look finds /docs's pointer but none of /archive (its move was
// between its two steps as the look passed). The folder is not gone: the write is tried again
// and goes into the folder where it stands, not to "/lost and found".
TEST_F(CorvaneAsyncFollowTest, AFolderBeingMovedAboutElsewhereIsLookedForAgainNotTakenForGone)
{
    StoreDocs();
    std::atomic<bool> armed{false};
    std::atomic<bool> restored{false};
    // Looks over every pointer (the first prefix of each).
    std::atomic<int> scans{0};
    store.beforeOperation = [&](const std::string& operation, const std::string& name) {
        if (operation == "GetObjectListCB" && name == "0") {
            ++scans;
        }
    };
    std::map<std::string, MemoryStorageRequest::Object> whole;
    // StartLayer's set-up, with an Internet check that (on the layer's thread, between its
    // attempts) lets /archive's move finish.
    layer.reset(new CorvaneAsync());
    layer->SetOnlineQueryForTesting([&](bool) {
        if (armed.load() && scans.load() > 0 && !restored.exchange(true)) {
            store.Restore(whole);
        }
        return true;
    });
    layer->PauseQueuedOperations();
    layer->Init(disk.get());
    Write(*layer, "/docs/new.txt", "new");

    other->CopyMovePath("/docs", "/archive/docs", false, true, false, 0);
    ForgetListings();
    std::unique_ptr<DirectoryEntry> archive(other->GetDirectoryEntry("/archive"));
    ASSERT_NE(nullptr, archive);
    whole = store.Snapshot();
    std::map<std::string, MemoryStorageRequest::Object> cut = whole;
    const std::string pointer = other->GetObjectNameFromEntry(archive.get()).GetString();
    ASSERT_EQ(1u, cut.erase(pointer));
    store.Restore(cut);
    armed.store(true);
    RunQueueAndStop();

    std::unique_ptr<RecordingDisk> fresh = Fresh();
    EXPECT_EQ("new", Read(*fresh, "/archive/docs/new.txt"));
    EXPECT_TRUE(Listing(*fresh, "/lost and found").empty());
    EXPECT_TRUE(FilesIn(folder.Path() + "/FailedUploads").empty());
    EXPECT_TRUE(Errors().empty());
    EXPECT_TRUE(restored.load());
    store.beforeOperation = nullptr;
}

// The other client moves /docs into /archive as this client's queue looks over the store for it:
// the look lists the pointers in parts, and the move writes the new pointer into a part already
// listed and removes the old one from a part not yet listed, so that look finds /docs nowhere.
// The folder is not gone: the deletion waiting here is carried out where /docs stands (taken
// for gone, it would be dropped and the deleted file would stay), and so is the write.
TEST_F(CorvaneAsyncFollowTest, AFolderItsMoveHidesFromOneLookIsNotTakenForGone)
{
    StoreDocs();
    StartLayer(true);
    layer->Delete("/docs/old.txt", 0, nullptr);
    Write(*layer, "/docs/new.txt", "new");

    other->CopyMovePath("/docs", "/archive/docs", false, true, false, 0);
    ForgetListings();
    std::unique_ptr<DirectoryEntry> moved(other->GetDirectoryEntry("/archive/docs"));
    ASSERT_NE(nullptr, moved);
    const std::map<std::string, MemoryStorageRequest::Object> whole = store.Snapshot();
    std::map<std::string, MemoryStorageRequest::Object> cut = whole;
    ASSERT_EQ(1u, cut.erase(other->GetObjectNameFromEntry(moved.get()).GetString()));
    store.Restore(cut);
    // A look begins with the prefix "0" and ends with "ROOT/"; the first one passes the move.
    std::atomic<int> looks{0};
    store.afterListing = [&](const std::string& prefix) {
        if (prefix == "0") {
            ++looks;
        } else if (prefix == "ROOT/" && looks.load() == 1) {
            store.Restore(whole);
        }
    };
    RunQueueAndStop();
    store.afterListing = nullptr;

    std::unique_ptr<RecordingDisk> fresh = Fresh();
    EXPECT_EQ((std::vector<std::string>{"/archive/docs/keep.txt 4", "/archive/docs/name.txt 4",
                                        "/archive/docs/new.txt 3"}),
              Listing(*fresh, "/archive/docs"));
    EXPECT_TRUE(Listing(*fresh, "/lost and found").empty());
    EXPECT_TRUE(Errors().empty());
    EXPECT_GE(looks.load(), 2);
    EXPECT_TRUE(Rows().empty());
}

// /docs's pointer is gone from the store while /docs/sub's stays: a pointer names /docs/sub,
// but no path reaches it. That is a folder being moved about on another computer, which the
// write waits for beyond its retries; or an orphan left by a delete cut off on the way, which
// never settles: after the bound (by the queue's clock) the file goes to "/lost and found", not
// to the cache's failed uploads, where no drive shows it.
TEST_F(CorvaneAsyncFollowTest, AFolderNoPathReachesIsWaitedForWithinABoundThenTakenForGone)
{
    struct Case {
        const char* name;
        // The look over every pointer before which /docs stands again; 0: never.
        int settlesAtScan;
        // How far the queue's clock moves once the write has met the folder so.
        unsigned clockMovesMs;
        const char* storedAt;
    };
    const Case cases[] = {
        {"settles after more looks than the queue has retries", 10, CorvaneAsync::kFolderSettleMs - 1000,
         "/docs/sub/new.txt"},
        {"never settles", 0, CorvaneAsync::kFolderSettleMs, "/lost and found/new.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BothStartOver();
        StoreDocs();
        disk->CreateDirectory("/docs/sub", 0);
        std::atomic<int> scans{0};
        std::atomic<bool> restored{false};
        std::map<std::string, MemoryStorageRequest::Object> whole;
        store.beforeOperation = [&](const std::string& operation, const std::string& name) {
            if (operation == "GetObjectListCB" && name == "0") {
                ++scans;
            }
        };
        layer.reset(new CorvaneAsync());
        layer->SetOnlineQueryForTesting([&](bool) {
            if (c.settlesAtScan > 0 && scans.load() >= c.settlesAtScan - 1 && !restored.exchange(true)) {
                store.Restore(whole);
            }
            return true;
        });
        layer->PauseQueuedOperations();
        layer->Init(disk.get());
        Write(*layer, "/docs/sub/new.txt", "new");

        std::unique_ptr<DirectoryEntry> docs(other->GetDirectoryEntry("/docs"));
        ASSERT_NE(nullptr, docs);
        whole = store.Snapshot();
        std::map<std::string, MemoryStorageRequest::Object> cut = whole;
        ASSERT_EQ(1u, cut.erase(other->GetObjectNameFromEntry(docs.get()).GetString()));
        store.Restore(cut);
        ForgetListings();
        layer->UnpauseQueuedOperations();
        // The second look begins once the first has found the folder unreachable.
        ASSERT_TRUE(threadtest::WaitUntil([&] { return scans.load() >= 2; }));
        ThreadSleepMs(c.clockMovesMs);
        RunQueueAndStop();
        store.beforeOperation = nullptr;

        std::unique_ptr<RecordingDisk> fresh = Fresh();
        try {
            EXPECT_EQ("new", Read(*fresh, c.storedAt));
        } catch (const CVException& e) {
            ADD_FAILURE() << "CVException " << e.code << ": " << e.errorDetails.GetString();
        }
        EXPECT_TRUE(FilesIn(folder.Path() + "/FailedUploads").empty());
        const std::vector<std::string> told = Errors();
        if (c.settlesAtScan > 0) {
            EXPECT_TRUE(restored.load());
            EXPECT_TRUE(Listing(*fresh, "/lost and found").empty());
            EXPECT_TRUE(told.empty());
        } else {
            ASSERT_EQ(1u, told.size());
            EXPECT_NE(std::string::npos, told[0].find("/docs/sub/new.txt")) << told[0];
            EXPECT_NE(std::string::npos, told[0].find("\"/lost and found/new.txt\"")) << told[0];
        }
        EXPECT_TRUE(Rows().empty());
    }
}

// The other client writes into /docs after this client listed it, and this client's queued
// `rm -r /docs` runs after that: the files this client listed go, the other's file and /docs
// stay, and the user is told once that the folder was not deleted (no retry takes more).
TEST_F(CorvaneAsyncFollowTest, AQueuedFolderDeletionLeavesWhatAnotherClientWroteIntoTheFolder)
{
    StoreDocs();
    StartLayer(true);
    layer->Delete("/docs", 0, nullptr);
    Write(*other, "/docs/theirs.txt", "theirs");
    RunQueueAndStop();

    std::unique_ptr<RecordingDisk> fresh = Fresh();
    EXPECT_EQ((std::vector<std::string>{"/docs/theirs.txt 6"}), Listing(*fresh, "/docs"));
    EXPECT_EQ("theirs", Read(*fresh, "/docs/theirs.txt"));
    int kept = 0;
    for (const auto& report : sink.reports) {
        if (report.type == ExceptionError) {
            EXPECT_EQ(xFolderNotEmpty, report.code) << report.text;
            EXPECT_NE(std::string::npos, report.text.find("/docs")) << report.text;
            ++kept;
        }
    }
    EXPECT_EQ(1, kept);
    EXPECT_TRUE(Rows().empty());
}

TEST_F(CorvaneAsyncFollowTest, AMoveThatFindsItsEntryAtTheNewNameAlreadyIsDone)
{
    StoreDocs();
    // The record of a row that left the queue just before a kill goes at the next start.
    disk->GetCacheDB()->AddUpdateKeyValue("queued folders 999", "1 0123456789abcdef0123456789abcdef ROOT 0 - -");
    StartLayer(true);
    EXPECT_TRUE(disk->GetCacheDB()->GetKeyValuesWithPrefix("queued folders ").empty());
    layer->CopyMovePath("/docs/name.txt", "/docs/renamed.txt", false, true, false, 0);
    layer->CopyMovePath("/docs", "/papers", false, true, false, 0);
    other->CopyMovePath("/docs/name.txt", "/docs/renamed.txt", false, true, false, 0);
    other->CopyMovePath("/docs", "/papers", false, true, false, 0);
    ForgetListings();
    RunQueueAndStop();

    std::unique_ptr<RecordingDisk> fresh = Fresh();
    EXPECT_EQ((std::vector<std::string>{"/papers/keep.txt 4", "/papers/old.txt 3", "/papers/renamed.txt 4"}),
              Listing(*fresh, "/papers"));
    EXPECT_EQ("name", Read(*fresh, "/papers/renamed.txt"));
    EXPECT_TRUE(Errors().empty());
}

// A queued `rm -r` acts on the folder the user deleted, wherever it stands when the queue runs:
// another client moved it away and made a new folder of the same name meanwhile (a laptop wakes
// with the deletion queued), so the new folder and what was written into it stay, and the old
// folder goes where it is now, with the file whose deletion went along with it. The folder
// renamed in place, or deleted there already, is the same case.
TEST_F(CorvaneAsyncFollowTest, AQueuedFolderDeletionActsOnTheFolderItWasQueuedFor)
{
    const struct {
        const char* name;
        const char* target;  // where the other client puts /docs; null: it deletes it
        bool newFolderAtOldPath;
    } cases[] = {
        {"moved into another folder, a new one made at its name", "/archive/docs", true},
        {"renamed, a new one made at its name", "/papers", true},
        {"moved into another folder", "/archive/docs", false},
        {"deleted there", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            BothStartOver();
            StoreDocs();
            StartLayer(true);
            layer->Delete("/docs/old.txt", 0, nullptr);
            layer->Delete("/docs/keep.txt", 0, nullptr);
            layer->Delete("/docs/name.txt", 0, nullptr);
            layer->Delete("/docs", 0, nullptr);

            if (c.target != nullptr) {
                other->CopyMovePath("/docs", c.target, false, true, false, 0);
            } else {
                other->Delete("/docs", 0, nullptr);
            }
            if (c.newFolderAtOldPath) {
                other->CreateDirectory("/docs", 0);
                Write(*other, "/docs/theirs.txt", "theirs");
            }
            ForgetListings();
            RunQueueAndStop();

            std::unique_ptr<RecordingDisk> fresh = Fresh();
            if (c.newFolderAtOldPath) {
                EXPECT_EQ((std::vector<std::string>{"/docs/theirs.txt 6"}), Listing(*fresh, "/docs"));
                EXPECT_EQ("theirs", Read(*fresh, "/docs/theirs.txt"));
            }
            if (c.target != nullptr) {
                std::unique_ptr<DirectoryEntry> left(fresh->GetDirectoryEntry(c.target));
                EXPECT_EQ(nullptr, left) << c.target << " stands, with the files the user deleted";
            }
            EXPECT_TRUE(Errors().empty());
            EXPECT_TRUE(Rows().empty());
        } catch (const CVException& e) {
            ADD_FAILURE() << "CVException " << e.code << ": " << e.errorDetails.GetString();
        }
    }
}

// A queued `rm` of a file acts on the version the user deleted. Another client's save over the
// file before the queue runs (or before a restart runs the deletion again) is a version the user
// never saw, and stays; a version this client wrote since is the user's file, and goes.
TEST_F(CorvaneAsyncFollowTest, AQueuedFileDeletionActsOnTheVersionItWasQueuedFor)
{
    const struct {
        const char* name;
        bool otherSaves;   // else this client writes the file again
        const char* left;  // what a fresh client reads at the name afterwards
    } cases[] = {
        {"another client saved over it", true, "theirs"},
        {"this client wrote it again", false, "<missing>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            BothStartOver();
            StoreDocs();
            StartLayer(true);
            layer->Delete("/docs/old.txt", 0, nullptr);

            Write(c.otherSaves ? static_cast<CorvaneAPI&>(*other) : static_cast<CorvaneAPI&>(*disk), "/docs/old.txt",
                  c.otherSaves ? "theirs" : "mine");
            ForgetListings();
            RunQueueAndStop();

            std::unique_ptr<RecordingDisk> fresh = Fresh();
            EXPECT_EQ(c.left, fresh->PathExists("/docs/old.txt") ? Read(*fresh, "/docs/old.txt") : "<missing>");
            EXPECT_EQ("keep", Read(*fresh, "/docs/keep.txt"));
            EXPECT_TRUE(Errors().empty());
            EXPECT_TRUE(Rows().empty());
        } catch (const CVException& e) {
            ADD_FAILURE() << "CVException " << e.code << ": " << e.errorDetails.GetString();
        }
    }
}

// A drive's `rm -r` of a folder comes as one deletion per file and then one per folder. When the
// other client is moving that folder into another folder (its new pointer written, the old one
// not yet removed, or left by a cut until its queue retries the move), every file deleted through
// the old name is the moved folder's too: the queue deletes the tree as the folder's deletion,
// which leaves the children to the folder's other name. Nobody moving it, the tree goes whole.
// The deletions arrive as they do: all while the queue is behind; one by one while it runs (the
// first is held while only deletions follow it); or the service stops once the deletions that
// the folder's takes along have left the queue, and starts again (the folder's row stays).
TEST_F(CorvaneAsyncFollowTest, RmROfAFoldersOldNameLeavesTheFolderTheOtherClientIsMovingWhole)
{
    enum class Mover { NotMoving, FinishesItsSecondStep, IsCutAndRetries };
    enum class Arrival { WhileBehind, OneByOneWhileRunning, StoppedBeforeTheFolder };
    const struct {
        const char* name;
        Mover mover;
    } movers[] = {
        {"nobody moves it", Mover::NotMoving},
        {"the move stands between its steps", Mover::FinishesItsSecondStep},
        {"the move was cut and is tried again", Mover::IsCutAndRetries},
    };
    const struct {
        const char* name;
        Arrival arrival;
    } arrivals[] = {
        {"queued while the queue is behind", Arrival::WhileBehind},
        {"queued one by one while the queue runs", Arrival::OneByOneWhileRunning},
        {"stopped before the folder's deletion", Arrival::StoppedBeforeTheFolder},
    };
    const std::vector<std::string> files = {"/a.txt", "/b.txt", "/sub/c.txt"};
    struct Case {
        std::string name;
        Mover mover;
        Arrival arrival;
    };
    std::vector<Case> cases;
    for (const auto& how : arrivals) {
        for (const auto& mover : movers) {
            cases.push_back({std::string(mover.name) + ", " + how.name, mover.mover, how.arrival});
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            BothStartOver();
            disk->CreateDirectory("/src", 0);
            disk->CreateDirectory("/dst", 0);
            disk->CreateDirectory("/src/d", 0);
            disk->CreateDirectory("/src/d/sub", 0);
            for (const std::string& file : files) {
                Write(*disk, ("/src/d" + file).c_str(), "content of " + file);
            }
            // This client has listed the whole tree.
            ASSERT_EQ(3u, Listing(*disk, "/src/d").size());
            ASSERT_EQ(1u, Listing(*disk, "/src/d/sub").size());

            // The move's first step: the old name marked as one its folder leaves (a pointer's
            // 16 bytes and the mark 1), then the folder's pointer under /dst.
            std::string oldPointer;
            if (c.mover != Mover::NotMoving) {
                std::unique_ptr<DirectoryEntry> moved(other->GetDirectoryEntry("/src/d"));
                ASSERT_NE(nullptr, moved);
                oldPointer = other->GetObjectNameFromEntry(moved.get()).GetString();
                const std::string body = store.Get(oldPointer).data.substr(0, 16);
                store.Put(oldPointer, body + std::string(1, '\x01'));
                moved->SetFilename("/dst/d");
                store.Put(other->GetObjectNameFromEntry(moved.get()).GetString(), body);
            }

            // As the kernel deletes the tree: each file, then each folder once empty.
            const char* const deletions[] = {"/src/d/a.txt", "/src/d/sub/c.txt", "/src/d/sub", "/src/d/b.txt",
                                             "/src/d"};
            std::atomic<bool> firstTaken{false};
            std::atomic<bool> stopped{false};
            beforeExecute = [&](const QueuedOperation& operation) {
                firstTaken = firstTaken || operation.path.Compare("/src/d/a.txt") == 0;
                if (c.arrival == Arrival::StoppedBeforeTheFolder && operation.path.Compare("/src/d") == 0 &&
                    !stopped.exchange(true)) {
                    layer->ShutdownAsyncThread();
                }
            };
            StartLayer(c.arrival != Arrival::OneByOneWhileRunning);
            // No hold ends by the clock here: only what is queued ends it, at the end the user's
            // next change.
            layer->SetFolderDeleteHoldForTesting(600000, 600000);
            for (const char* path : deletions) {
                layer->Delete(path, 0, nullptr);
                if (path == deletions[0] && c.arrival == Arrival::OneByOneWhileRunning) {
                    ASSERT_TRUE(threadtest::WaitUntil([&] { return firstTaken.load(); }));
                }
            }
            layer->CreateDirectory("/next", 0);
            if (c.arrival == Arrival::StoppedBeforeTheFolder) {
                layer->UnpauseQueuedOperations();
                ASSERT_TRUE(threadtest::WaitUntil([&] { return stopped.load(); }));
                layer.reset();
                // Only the folder's deletion and the next change are left, in the journal too.
                EXPECT_EQ(2u, Rows().size());
                beforeExecute = nullptr;
                StartLayer(true);
            }
            RunQueueAndStop();
            beforeExecute = nullptr;

            if (c.mover == Mover::FinishesItsSecondStep) {
                store.Erase(oldPointer);
            } else if (c.mover == Mover::IsCutAndRetries) {
                try {
                    other->CopyMovePath("/src/d", "/dst/d", true, true, false, 0);
                } catch (const CVException&) {
                    // The old name is gone already; the folder stands at its new one.
                }
            }

            std::unique_ptr<RecordingDisk> fresh = Fresh();
            EXPECT_TRUE(Listing(*fresh, "/src").empty());
            if (c.mover == Mover::NotMoving) {
                EXPECT_TRUE(Listing(*fresh, "/dst").empty());
                for (const std::string& name : store.Names()) {
                    EXPECT_NE(0u, name.compare(0, 6, "FILES/")) << name << " was left";
                }
            } else {
                for (const std::string& file : files) {
                    EXPECT_EQ("content of " + file, Read(*fresh, ("/dst/d" + file).c_str())) << file;
                }
            }
            EXPECT_TRUE(Rows().empty());
        } catch (const CVException& e) {
            ADD_FAILURE() << "CVException " << e.code << ": " << e.errorDetails.GetString();
        }
    }
}

// A file made in a folder whose path another client took away between this drive's look-up of
// the folder and the write's queueing (the kernel looked /docs up, then the file was written
// and closed after this client's listings were checked again). The write knows its folder from
// the drive's look-up and follows it; a folder deleted, or one this drive never answered for,
// sends the file to "/lost and found" with the user told, never only into FailedUploads.
TEST_F(CorvaneAsyncFollowTest, AFileMadeInAFolderThatLeftItsPathBeforeTheWriteWasQueuedIsNotLost)
{
    struct Case {
        const char* name;
        bool lookedUp;
        bool deleted;
        // Where a fresh client reads the file, and what the user was told ("" for nothing).
        const char* storedAt;
        const char* told;
    };
    const Case cases[] = {
        {"moved after the drive looked it up", true, false, "/archive/docs/new.txt", ""},
        {"deleted after the drive looked it up", true, true, "/lost and found/new.txt", "was deleted"},
        {"moved, never looked up by the drive", false, false, "/lost and found/new.txt", "is no longer on the disk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BothStartOver();
        StoreDocs();
        StartLayer(true);
        if (c.lookedUp) {
            std::unique_ptr<DirectoryEntry> docs(layer->GetDirectoryEntry("/docs"));
            ASSERT_TRUE(docs != nullptr && docs->isDirectory);
        }
        if (c.deleted) {
            other->Delete("/docs", 0, nullptr);
        } else {
            other->CopyMovePath("/docs", "/archive/docs", false, true, false, 0);
        }
        ForgetListings();
        Write(*layer, "/docs/new.txt", "new");
        RunQueueAndStop();

        std::unique_ptr<RecordingDisk> fresh = Fresh();
        try {
            EXPECT_EQ("new", Read(*fresh, c.storedAt));
        } catch (const CVException& e) {
            ADD_FAILURE() << c.storedAt << " not stored: " << e.errorDetails.GetString();
        }
        EXPECT_TRUE(Listing(*fresh, "/docs").empty());
        const std::vector<std::string> told = Errors();
        if (c.told[0] == '\0') {
            EXPECT_TRUE(told.empty()) << told[0];
        } else {
            ASSERT_EQ(1u, told.size());
            EXPECT_NE(std::string::npos, told[0].find(c.told)) << told[0];
            EXPECT_NE(std::string::npos, told[0].find("/docs/new.txt")) << told[0];
            EXPECT_NE(std::string::npos, told[0].find(std::string("\"") + c.storedAt + "\"")) << told[0];
        }
        EXPECT_TRUE(FilesIn(folder.Path() + "/FailedUploads").empty());
        EXPECT_TRUE(Rows().empty());
    }
}

// A deletion inside a folder is held only while nothing but deletions is queued behind it: any
// other change queued ends the hold at once (it never waits for the clock), and the deletion
// runs as it would have.
TEST_F(CorvaneAsyncFollowTest, ADeletionHeldForItsFolderHoldsNoOtherChangeUp)
{
    disk->CreateDirectory("/src", 0);
    Write(*disk, "/src/a.txt", "a");
    std::atomic<bool> taken{false};
    beforeExecute = [&](const QueuedOperation& operation) {
        taken = taken || operation.path.Compare("/src/a.txt") == 0;
    };
    StartLayer();
    layer->SetFolderDeleteHoldForTesting(600000, 600000);
    layer->Delete("/src/a.txt", 0, nullptr);
    ASSERT_TRUE(threadtest::WaitUntil([&] { return taken.load(); }));
    Write(*layer, "/b.txt", "b");
    // Far below the hold set above.
    EXPECT_TRUE(threadtest::WaitUntil([&] { return layer->GetQueuedOperationCount() == 0; }, 60000));
    layer.reset();
    beforeExecute = nullptr;

    std::unique_ptr<RecordingDisk> fresh = Fresh();
    EXPECT_TRUE(Listing(*fresh, "/src").empty());
    EXPECT_EQ("b", Read(*fresh, "/b.txt"));
    EXPECT_TRUE(Rows().empty());
}

// `rm dir/*`: a run of file deletions that no folder deletion follows. The first waits for the
// quiet that tells no folder deletion is coming; the rest of the run, queued by then, need not
// wait again (each waiting its own quiet made a thousand files take minutes).
TEST_F(CorvaneAsyncFollowTest, ARunOfFileDeletionsNoFolderDeletionFollowsWaitsOneQuietNotOneEach)
{
    const int files = 30;
    disk->CreateDirectory("/src", 0);
    for (int i = 0; i < files; ++i) {
        Write(*disk, ("/src/f" + std::to_string(i)).c_str(), "f");
    }
    StartLayer(true);
    // Thirty quiet waits would take a minute.
    layer->SetFolderDeleteHoldForTesting(2000, 600000);
    for (int i = 0; i < files; ++i) {
        layer->Delete(("/src/f" + std::to_string(i)).c_str(), 0, nullptr);
    }
    layer->UnpauseQueuedOperations();
    EXPECT_TRUE(threadtest::WaitUntil([&] { return layer->GetQueuedOperationCount() == 0; }, 30000));
    layer.reset();

    std::unique_ptr<RecordingDisk> fresh = Fresh();
    EXPECT_TRUE(Listing(*fresh, "/src").empty());
    EXPECT_TRUE(Rows().empty());
}

// Nobody moving the folder (or one above it), a deletion in it has nothing to keep for another
// name: it runs at once, with no quiet waited for, whether it comes while the queue runs or
// while it is behind; the folder's deletion, where one follows, removes what is left.
TEST_F(CorvaneAsyncFollowTest, ADeletionInAFolderStandingAtOneNameWaitsNoQuiet)
{
    const struct {
        const char* name;
        const char* folder;
        bool folderDeletedToo;
        bool whileBehind;
    } cases[] = {
        {"rm dir/* while the queue runs", "/src", false, false},
        {"rm dir/* in a subfolder, queued while behind", "/src/sub", false, true},
        {"rm -r while the queue runs", "/src/sub", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BothStartOver();
        const std::string folder = c.folder;
        disk->CreateDirectory("/src", 0);
        if (folder != "/src") {
            disk->CreateDirectory(c.folder, 0);
        }
        for (int i = 0; i < 3; ++i) {
            Write(*disk, (folder + "/f" + std::to_string(i)).c_str(), "f");
        }
        ASSERT_EQ(3u, Listing(*disk, c.folder).size());
        std::atomic<bool> firstTaken{false};
        beforeExecute = [&](const QueuedOperation& operation) {
            firstTaken = firstTaken || operation.path.Compare((folder + "/f0").c_str()) == 0;
        };
        StartLayer(c.whileBehind);
        layer->SetFolderDeleteHoldForTesting(2000, 600000);
        for (int i = 0; i < 3; ++i) {
            layer->Delete((folder + "/f" + std::to_string(i)).c_str(), 0, nullptr);
            if (i == 0 && !c.whileBehind) {
                ASSERT_TRUE(threadtest::WaitUntil([&] { return firstTaken.load(); }));
            }
        }
        if (c.folderDeletedToo) {
            layer->Delete(c.folder, 0, nullptr);
        }
        RunQueue();
        EXPECT_EQ(0u, layer->GetFolderDeleteQuietWaitsForTesting());
        layer.reset();
        beforeExecute = nullptr;

        std::unique_ptr<RecordingDisk> fresh = Fresh();
        if (c.folderDeletedToo) {
            std::unique_ptr<DirectoryEntry> left(fresh->GetDirectoryEntry(c.folder));
            EXPECT_EQ(nullptr, left);
        } else {
            EXPECT_TRUE(Listing(*fresh, c.folder).empty());
        }
        EXPECT_TRUE(Rows().empty());
    }
}

// Two folders moved into each other at once: this client's queued move of /docs into /archive
// lands after the other client moved /archive into /docs. The disk undoes this client's move
// (the two folders would hold each other) once, and the user hears of it once; the queue does
// not move it again.
TEST_F(CorvaneAsyncFollowTest, AQueuedMoveThatWouldPutAFolderInsideItselfIsUndoneOnceAndTold)
{
    disk->Disk()->retryCount.value = 2;
    StoreDocs();
    StartLayer(true);
    layer->CopyMovePath("/docs", "/archive/docs", false, true, false, 0);
    other->CopyMovePath("/archive", "/docs/archive", false, true, false, 0);
    RunQueueAndStop();

    std::unique_ptr<RecordingDisk> fresh = Fresh();
    EXPECT_EQ((std::vector<std::string>{"/docs/"}), Listing(*fresh, ""));
    EXPECT_EQ((std::vector<std::string>{"/docs/archive/", "/docs/keep.txt 4", "/docs/name.txt 4", "/docs/old.txt 3"}),
              Listing(*fresh, "/docs"));
    const std::vector<std::string> told = Errors();
    ASSERT_EQ(1u, told.size());
    EXPECT_NE(std::string::npos, told[0].find("/docs")) << told[0];
    EXPECT_TRUE(Rows().empty());
    // The folder's pointer at its old name was written twice: when it was made, and when the
    // move was undone (once: the queue did not move it again).
    std::vector<std::string> written;
    for (const std::string& operation : store.Journal()) {
        if (operation.compare(0, 10, "WriteFile ") == 0 && operation.find("/dir/docs") != std::string::npos) {
            written.push_back(operation);
        }
    }
    EXPECT_EQ(2u, written.size()) << ::testing::PrintToString(written);
}

}  // namespace
