// The merged view of the write-back queue: while operations wait, entries, listings and reads
// show the disk as it will be once they have run; and once they have run, the disk shows what
// the view showed. Every case queues behind a folder creation that the paused thread holds.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CVException.h"
#include "CorvaneAsyncTestSupport.h"
#include "DiskTestUtil.h"

namespace {

using asynctest::AsyncLayerTest;
using asynctest::Attributes;
using asynctest::Listing;
using asynctest::Read;
using asynctest::Write;

class CorvaneAsyncViewTest : public AsyncLayerTest {
protected:
    void SetUp() override
    {
        AsyncLayerTest::SetUp();
        now.reset(new disktest::SettableClock(1600000000));
    }
    void TearDown() override
    {
        AsyncLayerTest::TearDown();
        now.reset();
    }

    void StartHeld()
    {
        StartLayer(true);
        layer->CreateDirectory("/hold", 0);
    }

    DirectoryEntry* Entry(CorvaneAPI& target, const char* path) { return target.GetDirectoryEntry(path); }
    bool Exists(CorvaneAPI& target, const char* path)
    {
        return std::unique_ptr<DirectoryEntry>(target.GetDirectoryEntry(path)) != nullptr;
    }

    // Runs the queue, then expects the disk's listings of the folders to be what the view
    // showed before (the held folder aside).
    void ExpectDiskMatchesViewAfterRun(const std::vector<const char*>& folders)
    {
        std::map<std::string, std::vector<std::string>> shown;
        for (const char* folder : folders) {
            shown[folder] = Listing(*layer, folder);
        }
        RunQueueAndStop();
        for (const char* folder : folders) {
            std::vector<std::string> now = Listing(*disk, folder);
            now.erase(std::remove(now.begin(), now.end(), "/hold/"), now.end());
            std::vector<std::string> expected = shown[folder];
            expected.erase(std::remove(expected.begin(), expected.end(), "/hold/"), expected.end());
            EXPECT_EQ(expected, now) << "folder " << folder;
        }
    }

    std::unique_ptr<disktest::SettableClock> now;
};

TEST_F(CorvaneAsyncViewTest, AQueuedWriteIsListedAndReadableAndAnOverwriteKeepsTheFilesAttributes)
{
    disk->CreateDirectory("/docs", 0);
    const CStr old = Attributes({{"mtime", "12345"}});
    Write(*disk, "/docs/old.txt", "old", &old);
    StartHeld();
    const CStr mode = Attributes({{"mode", "0600"}});
    Write(*layer, "/docs/new.txt", "fresh", &mode);
    Write(*layer, "/docs/old.txt", "replaced");

    std::unique_ptr<DirectoryEntry> added(Entry(*layer, "/docs/new.txt"));
    ASSERT_NE(nullptr, added);
    EXPECT_FALSE(added->isDirectory);
    EXPECT_EQ(5, added->size);
    EXPECT_EQ(1600000000, added->modifiedTime);
    EXPECT_EQ("0600", Attribute(*layer, "/docs/new.txt", "mode"));
    EXPECT_EQ("fresh", Read(*layer, "/docs/new.txt"));

    std::unique_ptr<DirectoryEntry> replaced(Entry(*layer, "/docs/old.txt"));
    ASSERT_NE(nullptr, replaced);
    EXPECT_EQ(8, replaced->size);
    EXPECT_EQ("12345", Attribute(*layer, "/docs/old.txt", "mtime"));
    EXPECT_EQ("replaced", Read(*layer, "/docs/old.txt"));

    EXPECT_EQ((std::vector<std::string>{"/docs/new.txt 5", "/docs/old.txt 8"}), Listing(*layer, "/docs"));
    ExpectDiskMatchesViewAfterRun({"", "/docs"});
    EXPECT_EQ("12345", Attribute(*disk, "/docs/old.txt", "mtime"));
}

TEST_F(CorvaneAsyncViewTest, AFileDeletedAndWrittenAgainExistsWithItsNewContent)
{
    Write(*disk, "/a.txt", "old");
    StartHeld();
    layer->Delete("/a.txt", 0, nullptr);
    EXPECT_FALSE(Exists(*layer, "/a.txt"));
    Write(*layer, "/a.txt", "brand new");
    std::unique_ptr<DirectoryEntry> entry(Entry(*layer, "/a.txt"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(9, entry->size);
    EXPECT_EQ("brand new", Read(*layer, "/a.txt"));
    EXPECT_EQ((std::vector<std::string>{"/a.txt 9", "/hold/"}), Listing(*layer, ""));
    ExpectDiskMatchesViewAfterRun({""});
    EXPECT_EQ("brand new", Read(*disk, "/a.txt"));
}

TEST_F(CorvaneAsyncViewTest, ARenamedFileShowsUnderItsNewNameWithItsOldContent)
{
    Write(*disk, "/src.txt", "disk content");
    StartHeld();
    layer->CopyMovePath("/src.txt", "/dst.txt", false, true, false, 0);
    Write(*layer, "/q.txt", "queued");
    layer->CopyMovePath("/q.txt", "/q2.txt", false, true, false, 0);
    layer->CopyMovePath("/dst.txt", "/copy.txt", false, false, false, 0);

    EXPECT_FALSE(Exists(*layer, "/src.txt"));
    EXPECT_FALSE(Exists(*layer, "/q.txt"));
    std::unique_ptr<DirectoryEntry> moved(Entry(*layer, "/dst.txt"));
    ASSERT_NE(nullptr, moved);
    EXPECT_STREQ("/dst.txt", moved->GetPath());
    EXPECT_EQ(12, moved->size);
    EXPECT_EQ("disk content", Read(*layer, "/dst.txt"));
    EXPECT_EQ("disk content", Read(*layer, "/copy.txt"));
    EXPECT_EQ("queued", Read(*layer, "/q2.txt"));
    EXPECT_EQ((std::vector<std::string>{"/copy.txt 12", "/dst.txt 12", "/hold/", "/q2.txt 6"}), Listing(*layer, ""));
    ExpectDiskMatchesViewAfterRun({""});
    EXPECT_EQ("queued", Read(*disk, "/q2.txt"));
}

TEST_F(CorvaneAsyncViewTest, ACopiedOrMovedFolderListsTheSourcesEntriesUnderItsNewPath)
{
    disk->CreateDirectory("/tree", 0);
    disk->CreateDirectory("/tree/sub", 0);
    Write(*disk, "/tree/a.txt", "a");
    Write(*disk, "/tree/sub/b.txt", "bb");
    disk->CreateDirectory("/other", 0);
    Write(*disk, "/other/c.txt", "ccc");
    StartHeld();
    layer->CopyMovePath("/tree", "/copy", false, false, false, 0);
    layer->CopyMovePath("/other", "/moved", false, true, false, 0);
    // A write into the copy, queued after it.
    Write(*layer, "/copy/sub/late.txt", "late");

    bool found = false;
    EXPECT_EQ((std::vector<std::string>{"/copy/a.txt 1", "/copy/sub/"}), Listing(*layer, "/copy", &found));
    EXPECT_TRUE(found);
    EXPECT_EQ((std::vector<std::string>{"/copy/sub/b.txt 2", "/copy/sub/late.txt 4"}), Listing(*layer, "/copy/sub"));
    EXPECT_EQ("bb", Read(*layer, "/copy/sub/b.txt"));
    std::unique_ptr<DirectoryEntry> inner(Entry(*layer, "/copy/sub/b.txt"));
    ASSERT_NE(nullptr, inner);
    EXPECT_STREQ("/copy/sub/b.txt", inner->GetPath());

    EXPECT_EQ((std::vector<std::string>{}), Listing(*layer, "/other", &found));
    EXPECT_FALSE(found);
    EXPECT_FALSE(Exists(*layer, "/other/c.txt"));
    EXPECT_EQ((std::vector<std::string>{"/moved/c.txt 3"}), Listing(*layer, "/moved"));
    EXPECT_EQ("ccc", Read(*layer, "/moved/c.txt"));
    ExpectDiskMatchesViewAfterRun({"", "/copy", "/copy/sub", "/moved", "/tree"});
}

TEST_F(CorvaneAsyncViewTest, ANewFolderIsEmptyAndADeletedFolderHidesWhatWasQueuedInside)
{
    disk->CreateDirectory("/d", 0);
    Write(*disk, "/d/kept.txt", "x");
    StartHeld();
    layer->CreateDirectory("/fresh", 0);
    bool found = false;
    EXPECT_EQ((std::vector<std::string>{}), Listing(*layer, "/fresh", &found));
    EXPECT_TRUE(found);
    EXPECT_FALSE(Exists(*layer, "/fresh/x"));
    Write(*layer, "/fresh/x", "made later");
    EXPECT_EQ((std::vector<std::string>{"/fresh/x 10"}), Listing(*layer, "/fresh"));

    Write(*layer, "/d/queued.txt", "inside");
    layer->Delete("/d", 0, nullptr);
    EXPECT_FALSE(Exists(*layer, "/d"));
    EXPECT_FALSE(Exists(*layer, "/d/queued.txt"));
    EXPECT_FALSE(Exists(*layer, "/d/kept.txt"));
    EXPECT_EQ((std::vector<std::string>{}), Listing(*layer, "/d", &found));
    EXPECT_FALSE(found);
    EXPECT_EQ((std::vector<std::string>{"/fresh/", "/hold/"}), Listing(*layer, ""));
    ExpectDiskMatchesViewAfterRun({"", "/fresh"});
}

TEST_F(CorvaneAsyncViewTest, WhatDoesNotExistCannotBeListedOrRead)
{
    disk->CreateDirectory("/folder", 0);
    StartHeld();
    bool found = true;
    EXPECT_EQ((std::vector<std::string>{}), Listing(*layer, "/nowhere", &found));
    EXPECT_FALSE(found);
    for (const char* path : {"/folder", "/hold", "/absent.txt", "/hold/absent.txt"}) {
        std::string message;
        EXPECT_EQ(xFileNotFound, disktest::ThrownCode([&] { Read(*layer, path); }, &message)) << path;
        EXPECT_EQ("Wrong file name or directory.", message) << path;
    }
}

}  // namespace
