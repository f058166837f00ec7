// The vault engine's listings over a real vault database: a folder as of a backup, folder sizes
// (recursive and not), the list of complete backups, and the answers of a closed database.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "VaultRowsTestSupport.h"

using disktest::ThrownCode;
using vaultrows::VaultRowsTest;

namespace {

// Tests fill the vault tables through the inherited helpers and read them back through the engine.
// Listing flattens a result into strings, so one vector comparison checks the names, sizes, kinds
// and order of the entries together.
class ListingsTest : public VaultRowsTest {
protected:
    // "name:size" per entry, folders as "dir:path".
    std::vector<std::string> Listing(int backup, const char* path, bool dirs, bool files)
    {
        // The caller owns the returned list. The strings are copied out of its entries before the
        // pointer frees it on return.
        std::unique_ptr<DirectoryList> list(engine->GetBackupDirectoryListing(backup, path, dirs, files));
        std::vector<std::string> names;
        for (DirectoryEntry* e = list->BeginIteration(); e != nullptr; e = list->NextItem(e)) {
            // The expected values show that GetPath gives a full path for a folder but a bare name
            // for a file: "dir:/data/sub" against "old.txt:5".
            names.push_back(e->isDirectory ? "dir:" + std::string(e->GetPath())
                                           : std::string(e->GetPath()) + ":" + std::to_string(e->size));
        }
        return names;
    }
};

TEST_F(ListingsTest, AFolderListsItsSubFoldersAndTheFilesOfTheBackup)
{
    // The order matters: what is added under the second backup must be missing from a listing as
    // of the first.
    int first = AddBackup();
    int second = AddBackup();
    AddFile("/data", "old.txt", "12345", first);
    AddFile("/data", "new.txt", "1234567", second);
    AddFolder("/data", "sub", second);
    // Both type bits are set, so this entry would go missing if the directory bit alone decided
    // what is a folder. Its two bytes of content give "dirlink:2".
    Version link;
    link.folder = "/data";
    link.name = "dirlink";
    link.type = BackupFileTypeSymbolicLink | BackupFileTypeDirectory;
    link.content = "xy";
    link.added = first;
    AddVersion(link);

    // The directory version "sub" is not a file; the link to a folder (type 3) is.
    EXPECT_EQ((std::vector<std::string>{"dir:/data/sub", "dirlink:2", "new.txt:7", "old.txt:5"}),
              Listing(second, "/data", true, true));
    // Files added after the backup are not listed; sub-folders are, whatever the backup.
    EXPECT_EQ((std::vector<std::string>{"dir:/data/sub", "dirlink:2", "old.txt:5"}),
              Listing(first, "/data", true, true));
    // The two flags select folders and files independently of each other.
    EXPECT_EQ((std::vector<std::string>{"dir:/data/sub"}), Listing(second, "/data", true, false));
    EXPECT_EQ((std::vector<std::string>{"dirlink:2", "new.txt:7", "old.txt:5"}), Listing(second, "/data", false, true));
    // An unknown path must still yield a list object, because Listing iterates over it without a
    // null check.
    EXPECT_TRUE(Listing(second, "/not/in/vault", true, true).empty());
}

TEST_F(ListingsTest, ARecursiveSizeIsTheSumOfTheFolderAndAllItsSubFolders)
{
    int backup = AddBackup();
    AddFile("/data", "a", "1234");
    AddFile("/data/x", "b", "12");
    AddFile("/data/x/y", "c", "1");
    AddFile("/data/z", "d", "123");
    AddFolder("/data", "x");  // a directory version is not counted
    struct Case {
        const char* path;
        bool recursive;
        int count;
        int64_t size;
    };
    // The files hold 4, 2, 1 and 3 bytes. "/data" alone has just "a", so 1 file and 4 bytes;
    // recursively it has 4 files and 10 bytes. "/data/x" adds its own 2 bytes to the 1 byte in
    // "y", giving 3.
    const Case cases[] = {
        {"/data", false, 1, 4},
        {"/data", true, 4, 10},
        {"/data/x", true, 2, 3},
        {"/missing", true, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting from -1 proves that the call writes both outputs, even the zeros for a missing
        // folder.
        int count = -1;
        int64_t size = -1;
        engine->GetBackupDirectorySize(backup, c.path, c.recursive, count, size);
        EXPECT_EQ(c.count, count) << c.path << " " << c.recursive;
        EXPECT_EQ(c.size, size) << c.path << " " << c.recursive;
    }
}

// Folder rows come from a database file: a cycle among them must not send the walk round for
// ever.
TEST_F(ListingsTest, AFolderCycleInTheDatabaseIsWalkedOnce)
{
    int backup = AddBackup();
    int64_t a = Folder("/data/a");
    int64_t b = Folder("/data/a/b");
    AddFile("/data/a", "f", "123");
    AddFile("/data/a/b", "g", "45");
    // "b" already has "a" as its parent, so making "b" the parent of "a" closes the loop.
    db().Exec(("update directories set parentdirectoryid=" + std::to_string(b) +
               " where directoryid=" + std::to_string(a) + ";")
                  .c_str());
    int count = 0;
    int64_t size = 0;
    engine->GetBackupDirectorySize(backup, "/data/a", true, count, size);
    // Each folder counts once: 3 bytes in "a" plus 2 in "b" make 5. Entering "a" a second time
    // would raise both totals.
    EXPECT_EQ(2, count);
    EXPECT_EQ(5, size);
}

TEST_F(ListingsTest, TheBackupListHoldsCompleteBackupsNewestFirst)
{
    int older = AddBackup(1600000000);
    int newer = AddBackup(1600500000);
    // This entry must not show up in the list, which is expected to hold just the two backups
    // above.
    db().AddBackupGarbageCollectionEntry();
    std::unique_ptr<BackupInfoList> list(engine->GetBackupList());
    std::vector<std::pair<int, int64_t>> got;
    for (BackupInfo* info = list->BeginIteration(); info != nullptr; info = list->NextItem(info)) {
        got.emplace_back(info->backupID, info->startTime);
    }
    // The ids and times were copied into got, so the comparison below does not need the entries
    // after this.
    list->Clear(true);
    EXPECT_EQ((std::vector<std::pair<int, int64_t>>{{newer, 1600500000}, {older, 1600000000}}), got);
}

TEST_F(ListingsTest, AClosedDatabaseAnswersAsAFailure)
{
    engine->CloseLocalBackupDB();
    // The thrown message is captured here and reused by each check. The deletes inside the lambdas
    // release the result should a call return instead of throwing.
    std::string message;
    EXPECT_EQ(xAssertFailed,
              ThrownCode([&] { delete engine->GetBackupDirectoryListing(1, "/data", true, true); }, &message));
    EXPECT_EQ("backupDB.IsOpen()", message);
    int count = 0;
    int64_t size = 0;
    EXPECT_EQ(xAssertFailed,
              ThrownCode([&] { engine->GetBackupDirectorySize(1, "/data", true, count, size); }, &message));
    EXPECT_EQ("backupDB.IsOpen()", message);
    // Unlike the two calls above, which fail an assertion and report its expression, the backup
    // list has its own error code and a readable message.
    EXPECT_EQ(xBackupDatabaseUnavailable, ThrownCode([&] { delete engine->GetBackupList(); }, &message));
    EXPECT_EQ("Backup Vault database is unavailable. Attempting to redownload.", message);
}

}  // namespace
