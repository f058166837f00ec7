// The 2.0 layout over the in-memory object store: files written and read back (plain, with
// encrypted content, with encrypted names), the order in which a write touches the storage,
// the failures that must come before any upload, moves and attribute changes that touch one
// pointer, and the listing's repairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"

namespace {

using disktest::AdvTestDisk;
using disktest::TextCollector;
using disktest::Write;

typedef std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> ListingHolder;

std::string Content(size_t size, char seed)
{
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text.push_back(static_cast<char>(seed + i % 23));
    }
    return text;
}

std::string Read(CorvaneAPI& disk, const char* path, bool noCache = true)
{
    TextCollector collector;
    disk.ReadFile(path, &TextCollector::Collect, &collector, false, noCache, 0);
    return collector.text;
}

// The journal's entries of these operations, with each marker replaced by M1, M2 ... in order
// of appearance, so that sequences can be written out literally.
std::vector<std::string> Changes(MemoryStorageRequest& store, const std::vector<std::string>& operations)
{
    std::vector<std::string> markers;
    std::vector<std::string> out;
    for (const std::string& line : store.Journal()) {
        std::string operation = line.substr(0, line.find(' '));
        if (std::find(operations.begin(), operations.end(), operation) == operations.end()) {
            continue;
        }
        std::string text = line;
        for (size_t i = 0; i + 32 <= text.size(); ++i) {
            // Markers stand after a "/" or a blank (an "md5-" digest does not).
            if (i == 0 || (text[i - 1] != '/' && text[i - 1] != ' ')) {
                continue;
            }
            std::string candidate = text.substr(i, 32);
            if (candidate.find_first_not_of("0123456789abcdef") != std::string::npos) {
                continue;
            }
            auto found = std::find(markers.begin(), markers.end(), candidate);
            if (found == markers.end()) {
                markers.push_back(candidate);
                found = markers.end() - 1;
            }
            text.replace(i, 32, "M" + std::to_string(found - markers.begin() + 1));
        }
        out.push_back(text);
    }
    return out;
}

std::vector<std::string> Paths(DirectoryList* listing)
{
    std::vector<std::string> paths;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        paths.push_back(entry->GetPath());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

class CorvaneAdvTest : public ::testing::Test {
protected:
    // The directory cache's wait after its last write-back, and the bulk layer's retry waits,
    // would otherwise take seconds.
    static void ShortSleep(unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    void SetUp() override
    {
        previousSleep = SetThreadSleepFunctionForTesting(&ShortSleep);
        disk.reset(new AdvTestDisk(&store));
        disk->Disk()->archiveFlag.value = 0;
    }
    void TearDown() override
    {
        disk.reset();
        SetThreadSleepFunctionForTesting(previousSleep);
    }

    void Start() { disk->Configure(folder.Path()); }
    // A second client of the same store, with caches of its own.
    std::unique_ptr<AdvTestDisk> OtherClient(testutil::TempDir& otherFolder)
    {
        std::unique_ptr<AdvTestDisk> other(new AdvTestDisk(&store));
        other->Configure(otherFolder.Path());
        return other;
    }

    ThreadSleepFunction previousSleep = nullptr;
    testutil::TempDir folder;
    MemoryStorageRequest store;
    std::unique_ptr<AdvTestDisk> disk;
};

// ---------------------------------------------------------------------------------------------
// Round trips

struct RoundTripCase {
    const char* label;
    const char* password;  // null: no key file
    bool encryptNames;
};

class CorvaneAdvRoundTripTest : public CorvaneAdvTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(CorvaneAdvRoundTripTest, WrittenFileReadsBackEqualAlsoForAnotherClient)
{
    const RoundTripCase& c = GetParam();
    Start();
    if (c.password != nullptr) {
        disk->SetBucketPassword("", c.password, c.encryptNames, nullptr);
        disk->Disk()->encryptionKey.value = c.password;
    }
    const std::string data = Content(70000, 'a');
    disk->CreateDirectory("/docs", 0);
    CStr attributes;
    attributes.SetKV("mtime", "1300000000");
    Write(*disk, "/docs/report 1.txt", data, &attributes);
    EXPECT_EQ(data, Read(*disk, "/docs/report 1.txt"));

    // What the store holds: one content object of the plain size, cipher text when encrypted,
    // and the name in the pointers only when names are not encrypted.
    std::string content;
    bool nameVisible = false;
    for (const std::string& name : store.Names()) {
        if (name.compare(0, 6, "FILES/") == 0) {
            content = store.Get(name).data;
        }
        nameVisible = nameVisible || name.find("report 1.txt") != std::string::npos;
    }
    ASSERT_EQ(data.size(), content.size());
    EXPECT_EQ(c.password == nullptr, content == data);
    EXPECT_EQ(!c.encryptNames, nameVisible);

    // Another client with the same password lists and reads it.
    testutil::TempDir otherFolder;
    std::unique_ptr<AdvTestDisk> other(new AdvTestDisk(&store));
    if (c.password != nullptr) {
        other->Disk()->encryptionKey.value = c.password;
    }
    other->Configure(otherFolder.Path());
    ListingHolder listing(other->GetDirectoryListing("/docs", nullptr), &DeleteDirectoryList);
    ASSERT_EQ(1, listing->Count());
    DirectoryEntry* entry = listing->GetFirst();
    EXPECT_STREQ("/docs/report 1.txt", entry->GetPath());
    EXPECT_EQ(static_cast<int64_t>(data.size()), entry->size);
    EXPECT_STREQ("1300000000", entry->GetAttribute("mtime"));
    MD5Helper digest;
    digest.UpdateHash(data.data(), static_cast<unsigned>(data.size()));
    EXPECT_STREQ(digest.FinalizeHashHex().GetString(), entry->GetHexMD5());
    EXPECT_EQ(data, Read(*other, "/docs/report 1.txt"));
}

INSTANTIATE_TEST_SUITE_P(Keys, CorvaneAdvRoundTripTest,
                         ::testing::Values(RoundTripCase{"Plain", nullptr, false},
                                           RoundTripCase{"EncryptedContent", "disk password", false},
                                           RoundTripCase{"EncryptedNames", "disk password", true}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// The order of a write

TEST_F(CorvaneAdvTest, RewriteWritesContentThenPointerThenRemovesTheOldVersion)
{
    Start();
    Write(*disk, "/a.txt", "first");
    Write(*disk, "/a.txt", "second!");
    std::vector<std::string> all = Changes(store, {"WriteFile", "DeleteFile"});
    // M1 is the first version, M2 the rewrite.
    ASSERT_GE(all.size(), 7u);
    EXPECT_EQ("WriteFile 0.dir", all[0]);
    EXPECT_EQ("WriteFile FILES/M1/0", all[1]);
    EXPECT_EQ(0u, all[2].find("WriteFile ROOT/M1/file/a.txt/5/0/md5-"));
    EXPECT_EQ("WriteFile FILES/M2/0", all[3]);
    EXPECT_EQ(0u, all[4].find("WriteFile ROOT/M2/file/a.txt/7/0/md5-"));
    EXPECT_EQ(0u, all[5].find("DeleteFile ROOT/M1/file/a.txt/5/0/md5-"));
    EXPECT_EQ("DeleteFile FILES/M1/0", all[6]);
    EXPECT_EQ(7u, all.size());
    EXPECT_EQ("second!", Read(*disk, "/a.txt"));
}

TEST_F(CorvaneAdvTest, RewriteWithArchiveKeepsOldContentUnderAnArchivedPointer)
{
    disk->Disk()->archiveFlag.value = 3;
    Start();
    Write(*disk, "/a.txt", "first");
    Write(*disk, "/a.txt", "second!");
    std::vector<std::string> all = Changes(store, {"WriteFile", "DeleteFile"});
    // After the new pointer: the archive folder appears and an archived pointer with the old
    // marker keeps the old content; only then does the old pointer go. Nothing deletes
    // FILES/M1/0.
    ASSERT_GE(all.size(), 7u);
    EXPECT_EQ("WriteFile FILES/M2/0", all[3]);
    EXPECT_EQ(0u, all[4].find("WriteFile ROOT/M2/file/a.txt/7/0/"));
    EXPECT_EQ(all.end(), std::find(all.begin(), all.end(), "DeleteFile FILES/M1/0"));
    EXPECT_EQ(0u, all[all.size() - 2].find("WriteFile M3/M1/file/ARCHIVE"));
    EXPECT_EQ(0u, all.back().find("DeleteFile ROOT/M1/file/a.txt/5/0/"));

    ListingHolder archive(disk->GetDirectoryListing("/~VersionArchive", nullptr), &DeleteDirectoryList);
    ASSERT_EQ(1, archive->Count());
    std::string archivedPath = archive->GetFirst()->GetPath();
    EXPECT_EQ("first", Read(*disk, archivedPath.c_str()));
    EXPECT_EQ("second!", Read(*disk, "/a.txt"));
}

TEST_F(CorvaneAdvTest, RewriteWhoseArchivingFailsKeepsTheOldVersion)
{
    disk->Disk()->archiveFlag.value = 3;
    Start();
    Write(*disk, "/a.txt", "first");
    store.beforeOperation = [](const std::string& operation, const std::string& name) {
        if (operation == "WriteFile" && name.find("/ARCHIVE") != std::string::npos) {
            CV_THROW(xHTTPBadResult, "archived pointer refused by the test");
        }
    };
    Write(*disk, "/a.txt", "second!");
    store.beforeOperation = nullptr;

    // The write stands, and the old version keeps its pointer and its content.
    EXPECT_EQ("second!", Read(*disk, "/a.txt"));
    std::vector<std::string> all = Changes(store, {"DeleteFile"});
    EXPECT_TRUE(all.empty()) << all.front();
    int oldPointers = 0;
    int contents = 0;
    for (const std::string& name : store.Names()) {
        oldPointers += name.compare(0, 5, "ROOT/") == 0 && name.find("/file/a.txt/5/") != std::string::npos;
        contents += name.compare(0, 6, "FILES/") == 0;
    }
    EXPECT_EQ(1, oldPointers);
    EXPECT_EQ(2, contents);
}

TEST_F(CorvaneAdvTest, WritingOntoADirectoryFailsBeforeAnyUpload)
{
    Start();
    disk->CreateDirectory("/d", 0);
    store.ResetCalls();
    std::string message;
    EXPECT_EQ(xFileExists, disktest::ThrownCode([&] { Write(*disk, "/d", "data"); }, &message));
    EXPECT_NE(std::string::npos, message.find("Can't overwrite existing directory with a file of the same name: /d"));
    EXPECT_EQ(0, store.Calls("WriteFile"));
    // Nor into a folder that does not exist.
    EXPECT_EQ(xParentDirectoryNotFound, disktest::ThrownCode([&] { Write(*disk, "/missing/x", "data"); }));
    EXPECT_EQ(0, store.Calls("WriteFile"));
}

TEST_F(CorvaneAdvTest, SizeZeroRewriteNeverArchives)
{
    disk->Disk()->archiveFlag.value = 3;
    Start();
    Write(*disk, "/empty", "");
    Write(*disk, "/empty", "now with data");
    std::vector<std::string> all = Changes(store, {"WriteFile", "DeleteFile"});
    EXPECT_EQ("DeleteFile FILES/M1/0", all.back());
    for (const std::string& name : store.Names()) {
        EXPECT_EQ(std::string::npos, name.find("ARCHIVE")) << name;
    }
}

TEST_F(CorvaneAdvTest, FailedPointerWriteRemovesTheNewContent)
{
    Start();
    Write(*disk, "/a.txt", "old");
    store.beforeOperation = [](const std::string& operation, const std::string& name) {
        if (operation == "WriteFile" && name.compare(0, 5, "ROOT/") == 0) {
            CV_THROW(xConnectFailed, "pointer write refused by the test");
        }
    };
    disk->SetConnectionFailureCheckForTesting([] {});
    EXPECT_EQ(xConnectFailed, disktest::ThrownCode([&] { Write(*disk, "/a.txt", "new!"); }));
    store.beforeOperation = nullptr;
    int contents = 0;
    for (const std::string& name : store.Names()) {
        contents += name.compare(0, 6, "FILES/") == 0 ? 1 : 0;
    }
    EXPECT_EQ(1, contents);
    EXPECT_EQ("old", Read(*disk, "/a.txt"));
}

// ---------------------------------------------------------------------------------------------
// Moves, copies and attributes

// However many files it holds: the old pointer marked as leaving, the new one, the old one's delete.
TEST_F(CorvaneAdvTest, DirectoryMoveIsTwoPointerWritesAndOneDelete)
{
    Start();
    disk->CreateDirectory("/a", 0);
    disk->CreateDirectory("/a/sub", 0);
    for (int i = 0; i < 5; ++i) {
        Write(*disk, ("/a/f" + std::to_string(i)).c_str(), "content " + std::to_string(i));
    }
    Write(*disk, "/a/sub/deep", "deep content");
    store.ResetCalls();
    disk->CopyMovePath("/a", "/b", false, true, false, 0);
    EXPECT_EQ(2, store.Calls("WriteFile"));
    EXPECT_EQ(1, store.Calls("DeleteFile"));

    EXPECT_FALSE(disk->PathExists("/a"));
    ListingHolder moved(disk->GetDirectoryListing("/b", nullptr), &DeleteDirectoryList);
    EXPECT_EQ(6, moved->Count());
    EXPECT_EQ("deep content", Read(*disk, "/b/sub/deep"));

    // Another client sees the same tree.
    testutil::TempDir otherFolder;
    std::unique_ptr<AdvTestDisk> other = OtherClient(otherFolder);
    EXPECT_FALSE(other->PathExists("/a"));
    EXPECT_EQ("content 3", Read(*other, "/b/f3"));
}

TEST_F(CorvaneAdvTest, FileMoveAndServerlessCopyFailureStayConsistent)
{
    Start();
    disk->CreateDirectory("/x", 0);
    Write(*disk, "/x/one", "payload");
    store.ResetCalls();
    disk->CopyMovePath("/x/one", "/two", false, true, false, 0);
    // Into another folder: the rename mark of the old name, a look at that name, then the new
    // pointer; the content is neither copied nor written.
    EXPECT_EQ(1, store.Calls("UploadEmptyFile"));
    EXPECT_EQ(1, store.Calls("WriteFile"));
    EXPECT_EQ(1, store.Calls("DeleteFile"));
    EXPECT_FALSE(disk->PathExists("/x/one"));
    EXPECT_EQ("payload", Read(*disk, "/two"));

    // Moving a file onto a directory is refused.
    std::string message;
    EXPECT_EQ(xFileExists,
              disktest::ThrownCode([&] { disk->CopyMovePath("/two", "/x", true, true, false, 0); }, &message));
    EXPECT_NE(std::string::npos, message.find("Can't overwrite directory /x with file /two"));
}

// Another thread that lists the folder while a file is renamed back and forth finds it under
// one of its names (or both, for a moment), never under neither: a look-up of the write-back
// queue's view, which runs beside the move, would otherwise answer that the file is gone.
TEST_F(CorvaneAdvTest, AFileBeingRenamedIsAlwaysListedUnderOneOfItsNames)
{
    Start();
    disk->CreateDirectory("/x", 0);
    Write(*disk, "/x/a", "payload");
    std::atomic<bool> renaming{true};
    std::atomic<int> listings{0};
    std::atomic<int> missing{0};
    std::thread lister([&] {
        while (renaming.load()) {
            ListingHolder listing(disk->GetDirectoryListing("/x", nullptr), &DeleteDirectoryList);
            if (listing->FindEntryInList("/x/a") == nullptr && listing->FindEntryInList("/x/b") == nullptr) {
                ++missing;
            }
            ++listings;
        }
    });
    for (int round = 0; round < 150 && missing.load() == 0; ++round) {
        const bool atA = round % 2 == 0;
        disk->CopyMovePath(atA ? "/x/a" : "/x/b", atA ? "/x/b" : "/x/a", false, true, false, 0);
    }
    renaming = false;
    lister.join();
    EXPECT_EQ(0, missing.load()) << "of " << listings.load() << " listings";
    EXPECT_GT(listings.load(), 0);
    EXPECT_EQ("payload", Read(*disk, "/x/a"));
}

TEST_F(CorvaneAdvTest, RepeatedAttributeChangeTouchesStorageOnce)
{
    Start();
    Write(*disk, "/f", "x");
    disk->CreateDirectory("/d", 0);
    CStr attributes;
    attributes.SetKV("ctime", "5-6_7");
    for (const char* path : {"/f", "/d"}) {
        store.ResetCalls();
        disk->SetFileAttributes(path, attributes, 0);
        EXPECT_EQ(1, store.Calls("WriteFile")) << path;
        EXPECT_EQ(1, store.Calls("DeleteFile")) << path;
        store.ResetCalls();
        disk->SetFileAttributes(path, attributes, 0);
        EXPECT_EQ(0, store.Calls("WriteFile") + store.Calls("DeleteFile")) << path;
    }
    bool found = false;
    for (const std::string& name : store.Names()) {
        found = found || name.find("/dir/d/ctime-5_-6__7") != std::string::npos;
    }
    EXPECT_TRUE(found);
    testutil::TempDir otherFolder;
    std::unique_ptr<AdvTestDisk> other = OtherClient(otherFolder);
    std::unique_ptr<DirectoryEntry> entry(other->GetDirectoryEntry("/f"));
    ASSERT_NE(nullptr, entry);
    EXPECT_STREQ("5-6_7", entry->GetAttribute("ctime"));
}

// ---------------------------------------------------------------------------------------------
// Listing repairs

TEST_F(CorvaneAdvTest, EmptyDiskListingWritesRootPointer)
{
    Start();
    ListingHolder listing(disk->GetDirectoryListing("", nullptr), &DeleteDirectoryList);
    EXPECT_EQ(0, listing->Count());
    EXPECT_TRUE(store.Has("0.dir"));
    EXPECT_EQ(16u, store.Get("0.dir").data.size());
}

TEST_F(CorvaneAdvTest, DuplicatePointersGiveTheOlderANewName)
{
    const std::string m1 = "01000000aaaaaaaaaaaaaaaaaaaaaaaa";
    const std::string m2 = "02000000bbbbbbbbbbbbbbbbbbbbbbbb";
    {
        testutil::FixedClock clock(1300000000);
        store.Put("0.dir", "0123456789abcdef");
        store.Put("ROOT/" + m2 + "/file/a.txt/3/0", "0123456789abcdef");
        store.Put("FILES/" + m2 + "/0", "new");
    }
    {
        testutil::FixedClock clock(1200000000);
        store.Put("ROOT/" + m1 + "/file/a.txt/3/0", "0123456789abcdef");
        store.Put("FILES/" + m1 + "/0", "old");
    }
    Start();
    CStr etag;
    bool dirty = false;
    ListingHolder listing(disk->GetNetworkDirectoryListing("", etag, dirty), &DeleteDirectoryList);
    ASSERT_NE(nullptr, listing);
    EXPECT_TRUE(dirty);
    EXPECT_EQ((std::vector<std::string>{"/a-" + m1 + ".txt", "/a.txt"}), Paths(listing.get()));
    EXPECT_FALSE(store.Has("ROOT/" + m1 + "/file/a.txt/3/0"));
    EXPECT_TRUE(store.Has("ROOT/" + m1 + "/file/a-" + m1 + ".txt/3/0"));
    EXPECT_EQ("new", Read(*disk, "/a.txt"));
    EXPECT_EQ("old", Read(*disk, ("/a-" + m1 + ".txt").c_str()));
}

// Pointers of one second: the marker's second is read as the number it is (its bytes are
// written low byte first), so that the version begun in the later second is the newer.
TEST_F(CorvaneAdvTest, DuplicatePointersOfOneSecondAreOrderedByTheSecondsOfTheirMarkers)
{
    // Seconds 0x1ff and 0x200: in byte order the older marker would sort last.
    const std::string older = "ff010000" + std::string(24, '9');
    const std::string newer = "00020000" + std::string(24, '1');
    {
        testutil::FixedClock clock(1300000000);
        store.Put("0.dir", "0123456789abcdef");
        store.Put("ROOT/" + older + "/file/a.txt/3/0", "0123456789abcdef");
        store.Put("FILES/" + older + "/0", "old");
        store.Put("ROOT/" + newer + "/file/a.txt/3/0", "0123456789abcdef");
        store.Put("FILES/" + newer + "/0", "new");
    }
    Start();
    CStr etag;
    bool dirty = false;
    ListingHolder listing(disk->GetNetworkDirectoryListing("", etag, dirty), &DeleteDirectoryList);
    ASSERT_NE(nullptr, listing);
    EXPECT_TRUE(dirty);
    EXPECT_EQ((std::vector<std::string>{"/a-" + older + ".txt", "/a.txt"}), Paths(listing.get()));
    EXPECT_EQ("new", Read(*disk, "/a.txt"));
    EXPECT_EQ("old", Read(*disk, ("/a-" + older + ".txt").c_str()));
}

TEST_F(CorvaneAdvTest, MissingDirectoryPointerIsWrittenAgain)
{
    // The listing shows the folder under a name that is not its pointer's own (a trailing
    // slash): the pointer the disk names does not exist, and is written again.
    const std::string m = "03000000cccccccccccccccccccccccc";
    store.Put("0.dir", "0123456789abcdef");
    store.Put("ROOT/" + m + "/dir/docs/", "0123456789abcdef");
    store.Put(m + "/04000000dddddddddddddddddddddddd/file/in.txt/2/0", "0123456789abcdef");
    store.Put("FILES/04000000dddddddddddddddddddddddd/0", "hi");
    Start();
    CStr etag;
    bool dirty = false;
    ListingHolder listing(disk->GetNetworkDirectoryListing("/docs", etag, dirty), &DeleteDirectoryList);
    ASSERT_NE(nullptr, listing);
    EXPECT_TRUE(dirty);
    EXPECT_TRUE(store.Has("ROOT/" + m + "/dir/docs"));
    EXPECT_EQ(store.Get("ROOT/" + m + "/dir/docs").etag, std::string(etag.GetString()));
    EXPECT_EQ((std::vector<std::string>{"/docs/in.txt"}), Paths(listing.get()));

    // A folder that has no entry at all lists as nothing.
    CStr noEtag;
    EXPECT_EQ(nullptr, disk->GetNetworkDirectoryListing("/nowhere", noEtag, dirty));
}

TEST_F(CorvaneAdvTest, UnreadableNamesAreSkipped)
{
    store.Put("0.dir", "0123456789abcdef");
    store.Put("ROOT/05000000eeeeeeeeeeeeeeeeeeeeeeee/file/ok/1/0", "0123456789abcdef");
    store.Put("ROOT/06000000ffffffffffffffffffffffff/file/..", "0123456789abcdef");
    store.Put("ROOT/07000000aaaaaaaaaaaaaaaaaaaaaaaa/file/bad/notanumber/0", "0123456789abcdef");
    store.Put("ROOT/08000000aaaaaaaaaaaaaaaaaaaaaaaa/file/odd/1/0/key-", "0123456789abcdef");
    Start();
    ListingHolder listing(disk->GetDirectoryListing("", nullptr), &DeleteDirectoryList);
    EXPECT_EQ((std::vector<std::string>{"/ok"}), Paths(listing.get()));
}

TEST_F(CorvaneAdvTest, VersionsOfFilesAndDirectories)
{
    Start();
    disk->CreateDirectory("/d", 0);
    Write(*disk, "/d/f", "one");
    std::unique_ptr<DirectoryEntry> file(disk->GetDirectoryEntry("/d/f"));
    CStr version(file->GetMarker());
    EXPECT_FALSE(disk->CheckPathModified("/d/f", false, version, nullptr));
    Write(*disk, "/d/f", "two");
    EXPECT_TRUE(disk->CheckPathModified("/d/f", false, version, nullptr));
    std::unique_ptr<DirectoryEntry> rewritten(disk->GetDirectoryEntry("/d/f"));
    EXPECT_STREQ(rewritten->GetMarker(), version.GetString());

    CStr directoryVersion;
    int64_t modified = 0;
    EXPECT_TRUE(disk->CheckPathModified("/d", true, directoryVersion, &modified));
    EXPECT_FALSE(disk->CheckPathModified("/d", true, directoryVersion, nullptr));
    CStr flushed;
    disk->FlushDirtyDirectory("/d", flushed);
    EXPECT_STREQ(flushed.GetString(),
                 [&] {
                     CStr current = directoryVersion;
                     disk->CheckPathModified("/d", true, current, nullptr);
                     return current;
                 }()
                     .GetString());
    EXPECT_NE(0, directoryVersion.Compare(flushed));
    EXPECT_TRUE(disk->CheckPathModified("/gone", true, directoryVersion, nullptr));
}

}  // namespace
