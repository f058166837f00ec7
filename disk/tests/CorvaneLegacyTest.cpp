// The 1.0 layout and the simple-layout base under it, over the in-memory object store: attribute
// objects (written, read by another client, replaced, duplicates and left-overs removed),
// encrypted files read back, writes that archive the old version first, the resource-fork
// repair and the depth walk of the consistency check with the parents it creates, and a 1.0
// disk converted into a 2.0 disk through IConverterSource and ImportFile.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CVConfiguration.h"
#include "CorvaneLegacy.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "IConverterDestination.h"
#include "IConverterSource.h"
#include "MemoryStorageRequest.h"
#include "SimpleTestDisk.h"
#include "ThreadTestUtil.h"
#include "VelmorHTTP.h"

using simpletest::Attributes;
using simpletest::StoreCopyRelay;

namespace {

typedef simpletest::SimpleTestDisk<CorvaneLegacy> LegacyDisk;

const int64_t kStart = 1300000000;

class CorvaneLegacyTest : public ::testing::Test {
protected:
    // Another client of the same bucket, with caches of its own.
    LegacyDisk& Other()
    {
        otherFolders.push_back(std::make_unique<testutil::TempDir>());
        others.push_back(std::make_unique<LegacyDisk>(&store, &relay));
        LegacyDisk& other = *others.back();
        other.Disk()->encryptionKey.value = disk.Disk()->encryptionKey.value;
        other.Configure(otherFolders.back()->Path());
        return other;
    }
    // The journal's entries from `from` on.
    std::vector<std::string> JournalFrom(size_t from)
    {
        std::vector<std::string> all = store.Journal();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }
    static long IndexOf(const std::vector<std::string>& list, const std::string& item)
    {
        auto found = std::find(list.begin(), list.end(), item);
        return found == list.end() ? -1 : static_cast<long>(found - list.begin());
    }

    disktest::SettableClock clock{kStart};
    // The directory cache's last write-back waits before telling its observers.
    threadtest::ShortSleeps shortSleeps;
    testutil::TempDir folder;
    MemoryStorageRequest store;
    StoreCopyRelay relay{&store};
    LegacyDisk disk{&store, &relay};
    std::vector<std::unique_ptr<testutil::TempDir>> otherFolders;
    std::vector<std::unique_ptr<LegacyDisk>> others;
};

// ---------------------------------------------------------------------------------------------
// Attribute objects

TEST_F(CorvaneLegacyTest, AttributeObjectsAreWrittenReadAndReplaced)
{
    disk.Disk()->archiveFlag.value = 0;
    disk.Configure(folder.Path());
    const CStr five = Attributes({{"mtime", "5"}});
    const CStr six = Attributes({{"mtime", "6"}});
    disk.WriteText("/f", "data", &five);
    EXPECT_EQ((std::vector<std::string>{"0.dir", "1.f.file", "1.f.file.mtime_005.attr"}), store.Names());
    EXPECT_EQ("", store.Get("1.f.file.mtime_005.attr").data);
    EXPECT_EQ((std::vector<std::string>{"/f mtime=5;"}), Other().Describe(""));

    disk.SetFileAttributes("/f", six, 0);
    EXPECT_EQ((std::vector<std::string>{"0.dir", "1.f.file", "1.f.file.mtime_006.attr"}), store.Names());
    const int uploads = store.Calls("UploadEmptyFile");
    const int deletes = store.Calls("DeleteFile");
    disk.SetFileAttributes("/f", six, 0);
    EXPECT_EQ(uploads, store.Calls("UploadEmptyFile"));
    EXPECT_EQ(deletes, store.Calls("DeleteFile"));

    // A rewrite without attributes keeps them; one with other attributes replaces them.
    disk.WriteText("/f", "more data");
    EXPECT_TRUE(store.Has("1.f.file.mtime_006.attr"));
    disk.WriteText("/f", "data again", &five);
    EXPECT_FALSE(store.Has("1.f.file.mtime_006.attr"));
    EXPECT_TRUE(store.Has("1.f.file.mtime_005.attr"));

    // Directories carry theirs in a ".dir" attribute object; the root has none.
    disk.CreateDirectory("/d", 0);
    disk.SetFileAttributes("/d", five, 0);
    EXPECT_TRUE(store.Has("1.d.dir.mtime_005.attr"));
    disk.SetFileAttributes("", five, 0);
    EXPECT_EQ((std::vector<std::string>{"/d/ mtime=5;", "/f mtime=5;"}), Other().Describe(""));

    EXPECT_EQ(xFileNotFound, disktest::ThrownCode([&] { disk.SetFileAttributes("/missing", five, 0); }));

    // Deleting takes the attribute objects along.
    disk.Delete("/f", 0, nullptr);
    disk.Delete("/d", 0, nullptr);
    EXPECT_EQ((std::vector<std::string>{"0.dir"}), store.Names());
}

TEST_F(CorvaneLegacyTest, DuplicateAndLeftOverAttributeObjectsAreDeleted)
{
    store.Put("0.dir", "0123456789abcdef");
    store.Put("1.f.file", "f");
    store.Put("1.f.file.mtime_005.attr", "");
    store.Put("1.h.file", "h");
    store.Put("1.h.file.mtime_006.attr", "");
    clock.Advance(10);
    // /f: the newer one is listed second and wins; /h: the newer one is listed first and wins.
    store.Put("1.f.file.mtime_006.attr", "");
    store.Put("1.h.file.mtime_005.attr", "");
    // Attributes whose entry is gone, one of a directory after a file of the same name, and a
    // name that is not the layout's.
    store.Put("1.g.file.mtime_007.attr", "");
    store.Put("1.h.dir.mtime_008.attr", "");
    store.Put("1.bad", "");

    disk.Configure(folder.Path());
    EXPECT_EQ((std::vector<std::string>{"/f mtime=6;", "/h mtime=5;"}), disk.Describe(""));
    EXPECT_EQ((std::vector<std::string>{"0.dir", "1.bad", "1.f.file", "1.f.file.mtime_006.attr", "1.h.file",
                                        "1.h.file.mtime_005.attr"}),
              store.Names());
}

// ---------------------------------------------------------------------------------------------
// Encryption

TEST_F(CorvaneLegacyTest, EncryptedWritesAreReadBack)
{
    disk.Disk()->encryptionKey.value = "disk key";
    disk.Configure(folder.Path());
    const std::string plain = "a payload nobody else may read";
    disk.WriteText("/secret.txt", plain);

    MemoryStorageRequest::Object stored = store.Get("1.secret_-txt.file");
    EXPECT_EQ(plain.size(), stored.data.size());
    EXPECT_EQ(std::string::npos, stored.data.find("payload"));
    EXPECT_NE(std::string::npos, stored.headers.find("x-amz-meta-crypt: aes_salted_")) << stored.headers;

    // Another client with the key reads the plain text; the key only among the older keys
    // reads it too; without the key the read fails.
    EXPECT_EQ(plain, Other().ReadText("/secret.txt"));

    testutil::TempDir olderFolder;
    LegacyDisk older(&store, &relay);
    older.Disk()->decryptionKeys.values.Append("disk key");
    older.Configure(olderFolder.Path());
    EXPECT_EQ(plain, older.ReadText("/secret.txt"));

    testutil::TempDir strangerFolder;
    LegacyDisk stranger(&store, &relay);
    stranger.Configure(strangerFolder.Path());
    EXPECT_EQ(xUnknownEncryptionKey, disktest::ThrownCode([&] { stranger.ReadText("/secret.txt"); }));
    // What the stranger writes stays plain.
    stranger.WriteText("/open.txt", "open");
    EXPECT_EQ("open", store.Get("1.open_-txt.file").data);
}

// ---------------------------------------------------------------------------------------------
// Writes, archive, deletions

TEST_F(CorvaneLegacyTest, OverwritesAndDeletionsArchiveTheOldVersionFirst)
{
    disk.Configure(folder.Path());
    disk.WriteText("/a.txt", "version one");
    clock.Advance(100);
    const size_t mark = store.Journal().size();
    disk.WriteText("/a.txt", "version two!");

    const std::string archived = "2.~VersionArchive.ARCHIVE1300000100-a_-txt.file";
    EXPECT_EQ("version one", store.Get(archived).data);
    EXPECT_EQ("version two!", store.Get("1.a_-txt.file").data);
    const std::vector<std::string> journal = JournalFrom(mark);
    const long archiveWrite = IndexOf(journal, "WriteFile " + archived);
    const long fileWrite = IndexOf(journal, "WriteFile 1.a_-txt.file");
    ASSERT_NE(-1, archiveWrite);
    ASSERT_NE(-1, fileWrite);
    EXPECT_LT(archiveWrite, fileWrite);

    // The archived version says when it was last modified; the file itself does not.
    EXPECT_TRUE(store.Has("1.~VersionArchive.dir"));
    EXPECT_TRUE(store.Has(archived + ".btime_001300000000.attr"));
    LegacyDisk& other = Other();
    EXPECT_EQ((std::vector<std::string>{"/a.txt", "/~VersionArchive/"}), other.Describe(""));
    EXPECT_EQ((std::vector<std::string>{"/~VersionArchive/ARCHIVE1300000100-a.txt btime=1300000000;"}),
              other.Describe("/~VersionArchive"));

    // Deleting archives the last version too.
    clock.Advance(100);
    disk.Delete("/a.txt", 0, nullptr);
    EXPECT_FALSE(store.Has("1.a_-txt.file"));
    EXPECT_EQ("version two!", store.Get("2.~VersionArchive.ARCHIVE1300000200-a_-txt.file").data);

    // An empty previous version is not archived.
    disk.WriteText("/e.txt", "");
    clock.Advance(100);
    disk.WriteText("/e.txt", "now with data");
    for (const std::string& name : store.Names()) {
        EXPECT_EQ(std::string::npos, name.find("e_-txt.file.")) << name;
        EXPECT_EQ(std::string::npos, name.find("-e_-txt")) << name;
    }

    // A file never replaces a directory.
    disk.CreateDirectory("/folder", 0);
    std::string message;
    EXPECT_EQ(xFileExists, disktest::ThrownCode([&] { disk.WriteText("/folder", "x"); }, &message));
    EXPECT_EQ("Can't overwrite existing directory with a file of the same name: /folder", message);
    EXPECT_FALSE(store.Has("1.folder.file"));
}

// A block-level update whose relay server cannot be reached: the write fails and the stored
// version stays as it was, unless the disk may fall back to a whole upload.
TEST_F(CorvaneLegacyTest, UnreachableRelayFailsTheWriteUnlessFallbackIsOn)
{
    HTTPSleepFunction previousSleep = SetHTTPSleepFunctionForTesting([](unsigned) {});
    relay.SetStorageRequest(&store);
    relay.SetPlusServer("127.0.0.1:9");
    relay.SetLoginTicket("ticket");
    disk.Global().loginTicket.value = "ticket";
    disk.Disk()->archiveFlag.value = 0;
    disk.Configure(folder.Path());
    const std::string first(1048576, 'a');
    const std::string second(1048576, 'b');
    disk.WriteText("/big.bin", first);

    std::string message;
    const int code = disktest::ThrownCode([&] { disk.WriteText("/big.bin", second); }, &message);
    EXPECT_EQ(xConnectFailed, code) << message;
    EXPECT_TRUE(store.Get("1.big_-bin.file").data == first);

    disk.Disk()->plusFallback.value = true;
    disk.WriteText("/big.bin", second);
    EXPECT_TRUE(store.Get("1.big_-bin.file").data == second);
    EXPECT_TRUE(Other().ReadText("/big.bin") == second);
    SetHTTPSleepFunctionForTesting(previousSleep);
}

// A server-side copy that leaves the file cache alone must still not leave the replaced
// file's content cached for the destination.
TEST_F(CorvaneLegacyTest, UncachedServerSideCopyDropsTheDestinationsCachedContent)
{
    disk.Disk()->archiveFlag.value = 0;
    disk.Configure(folder.Path());
    auto readCached = [&](const char* path) {
        std::string data;
        disk.ReadFile(
            path,
            [](const char* piece, int length, const HTTPDataReceivedContext& context) {
                static_cast<std::string*>(context.userData)->append(piece, static_cast<size_t>(length));
            },
            &data, false, false, 0);
        return data;
    };
    for (bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        disk.WriteText("/a", "alpha");
        disk.WriteText("/b", "beta");
        EXPECT_EQ("beta", readCached("/b"));
        disk.CopyMovePath("/a", "/b", true, move, true, 0);
        EXPECT_EQ("alpha", readCached("/b"));
    }
}

TEST_F(CorvaneLegacyTest, ListingsOfMissingDirectories)
{
    disk.Configure(folder.Path());
    // The root's placeholder is written when missing; any other directory without one is not
    // there.
    EXPECT_TRUE(disk.Describe("").empty());
    EXPECT_TRUE(store.Has("0.dir"));
    bool found = true;
    DeleteDirectoryList(disk.GetDirectoryListing("/nowhere", &found));
    EXPECT_FALSE(found);

    // A directory created, then copied into on the server: the copy carries the attributes.
    disk.CreateDirectory("/docs", 0);
    const CStr attributes = Attributes({{"ctime", "7"}});
    disk.WriteText("/docs/a.txt", "alpha", &attributes);
    disk.CopyMovePath("/docs/a.txt", "/docs/b.txt", false, false, false, 0);
    EXPECT_EQ(1, relay.copies);
    EXPECT_TRUE(store.Has("2.docs.b_-txt.file.ctime_007.attr"));
    EXPECT_EQ((std::vector<std::string>{"/docs/a.txt ctime=7;", "/docs/b.txt ctime=7;"}), Other().Describe("/docs"));
    EXPECT_EQ("alpha", Other().ReadText("/docs/b.txt"));
}

// ---------------------------------------------------------------------------------------------
// Consistency check

// An AppleDouble header with one entry (Finder info, 32 bytes of data at offset 38).
std::string ShortResourceFork()
{
    std::string bytes = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
    bytes += std::string(16, '\0');
    bytes += std::string{0x00, 0x01};
    bytes += std::string{0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x26, 0x00, 0x00, 0x00, 0x20};
    for (char c = 'A'; c < 'A' + 32; ++c) {
        bytes += c;
    }
    return bytes;
}

TEST_F(CorvaneLegacyTest, ShortResourceForksBecomeEightyTwoBytes)
{
    const std::string fork = ShortResourceFork();
    ASSERT_EQ(70u, fork.size());
    std::string expected = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
    expected += std::string(16, '\0');
    expected += std::string{0x00, 0x02};
    expected += std::string{0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x32, 0x00, 0x00, 0x00, 0x20};
    expected += std::string{0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x52, 0x00, 0x00, 0x00, 0x00};
    expected += "ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`";
    ASSERT_EQ(82u, expected.size());

    store.Put("0.dir", "0123456789abcdef");
    store.Put("1._-__fork.file", fork);
    store.Put("1._-__long.file", fork + "!");
    store.Put("1.plain.file", fork);
    disk.Disk()->archiveFlag.value = 0;
    disk.Configure(folder.Path());
    int errors = -1, fixed = -1, files = -1, directories = -1;
    disk.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    EXPECT_EQ(1, fixed);
    EXPECT_EQ(3, files);
    EXPECT_EQ(1, directories);
    EXPECT_TRUE(store.Get("1._-__fork.file").data == expected);
    EXPECT_EQ(fork + "!", store.Get("1._-__long.file").data);
    EXPECT_EQ(fork, store.Get("1.plain.file").data);
}

TEST_F(CorvaneLegacyTest, DepthWalkCreatesMissingParentsTopDown)
{
    store.Put("0.dir", "0123456789abcdef");
    store.Put("3.a.b.c.file", "orphan");
    // Malformed escapes and a path that is not UTF-8 are errors, and nothing is done for them.
    store.Put("1.x_zz.file", "");
    store.Put("1._c3_28.file", "");
    disk.Configure(folder.Path());

    const size_t mark = store.Journal().size();
    int errors = -1, fixed = -1, files = -1, directories = -1;
    disk.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(2, errors);
    EXPECT_EQ(2, fixed);
    EXPECT_EQ(1, files);
    EXPECT_EQ(3, directories);

    std::vector<std::string> writes;
    std::vector<std::string> listings;
    for (const std::string& line : JournalFrom(mark)) {
        if (line.compare(0, 10, "WriteFile ") == 0) {
            writes.push_back(line.substr(10));
        } else if (line.compare(0, 16, "GetObjectListCB ") == 0) {
            listings.push_back(line.substr(16));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"1.a.dir", "2.a.b.dir"}), writes);
    // Five depths in a row without objects end the walk.
    EXPECT_EQ((std::vector<std::string>{"0.", "1.", "2.", "3.", "4.", "5.", "6.", "7.", "8."}), listings);
    EXPECT_EQ((std::vector<std::string>{"/a/b/c"}), disk.Describe("/a/b"));

    disk.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(2, errors);
    EXPECT_EQ(0, fixed);
    EXPECT_EQ(3, directories);
}

// ---------------------------------------------------------------------------------------------
// Conversion to the 2.0 layout

// What the service manager's converter does with the two sides.
void Convert(IConverterSource& source, IConverterDestination& destination, const char* path)
{
    DirectoryList* listing = source.GetDirectoryListing(path, nullptr);
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->NextItem(entry)) {
        if (entry->isDirectory) {
            destination.CreateDirectory(entry->GetPath(), 0);
            if (entry->attributes.GetLength() > 0) {
                destination.SetFileAttributes(entry->GetPath(), entry->attributes, 0);
            }
            Convert(source, destination, entry->GetPath());
        } else {
            destination.ImportFile(entry, source.GetObjectName(entry->GetPath(), cvfFile), source.GetS3Request());
        }
    }
    DeleteDirectoryList(listing);
}

TEST_F(CorvaneLegacyTest, ConvertedDiskShowsTheFilesInTheNewLayout)
{
    disk.Configure(folder.Path());
    const CStr report = Attributes({{"mtime", "1234"}});
    const CStr folderAttributes = Attributes({{"wattr", "16"}});
    disk.CreateDirectory("/docs", 0);
    disk.SetFileAttributes("/docs", folderAttributes, 0);
    disk.CreateDirectory("/docs/sub", 0);
    disk.WriteText("/docs/report.txt", "quarterly report", &report);
    disk.WriteText("/docs/sub/deep.bin", std::string(5000, 'd'));
    disk.WriteText("/top.txt", "top");

    IConverterSource& source = disk;
    int errors = -1, fixed = -1, files = -1, directories = -1;
    source.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors + fixed);

    MemoryStorageRequest newStore;
    newStore.Put("0.dir", std::string(16, 'p'));
    StoreCopyRelay newRelay(&newStore);
    testutil::TempDir newFolder;
    {
        disktest::AdvTestDisk destination(&newStore, &newRelay);
        destination.Configure(newFolder.Path());
        Convert(source, destination, "");
        EXPECT_EQ(3, newRelay.copies);
    }

    // A fresh 2.0 disk object on the new bucket sees the converted tree.
    testutil::TempDir readerFolder;
    disktest::AdvTestDisk reader(&newStore, &newRelay);
    reader.Configure(readerFolder.Path());
    auto read = [&](const char* path) {
        std::string data;
        reader.ReadFile(
            path,
            [](const char* piece, int length, const HTTPDataReceivedContext& context) {
                static_cast<std::string*>(context.userData)->append(piece, static_cast<size_t>(length));
            },
            &data, false, true, 0);
        return data;
    };
    EXPECT_EQ("quarterly report", read("/docs/report.txt"));
    EXPECT_EQ(std::string(5000, 'd'), read("/docs/sub/deep.bin"));
    EXPECT_EQ("top", read("/top.txt"));
    std::unique_ptr<DirectoryEntry> entry(reader.GetDirectoryEntry("/docs/report.txt"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(1234, entry->GetLocalModifiedTime(0));
    EXPECT_EQ(16, entry->size);
    std::unique_ptr<DirectoryEntry> docs(reader.GetDirectoryEntry("/docs"));
    ASSERT_NE(nullptr, docs);
    EXPECT_TRUE(docs->isDirectory);
    EXPECT_EQ(16u, docs->GetWin32FileAttributes(0));

    // Cancelling through the source side reaches its running operations.
    source.CancelActiveOperation(-1);
}

}  // namespace
