// The vault test fixture's own behaviour that other tests rely on: a second backup of a folder
// writes only what changed and retires what changed or is gone, also a whole subfolder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

#include "BackupDBTestUtil.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "ThreadTestUtil.h"
#include "VaultEngineTestSupport.h"

using backupdbtest::Query;
using backupdbtest::Rows;

namespace {

TEST(VaultEngineFixtureTest, ASecondBackupWritesChangesAndRetiresWhatIsGone)
{
    threadtest::ShortSleeps shortSleeps;
    testutil::TempDir cache;
    testutil::TempDir source;
    MemoryStorageRequest store;
    vaulttest::VaultEngineFixture fixture(&store, cache.Path());
    ASSERT_TRUE(fixture.IsReady());
    ASSERT_TRUE(testutil::WriteFile(source / "same.txt", "same"));
    ASSERT_TRUE(testutil::WriteFile(source / "changed.txt", "before"));
    ASSERT_TRUE(testutil::WriteFile(source / "removed.txt", "removed"));
    ASSERT_EQ(0, mkdir((source / "sub").c_str(), 0755));
    ASSERT_TRUE(testutil::WriteFile(source / "sub/inner.txt", "inner"));
    vaulttest::FolderBackupResult first = fixture.BackupFolder(source.Path());
    ASSERT_EQ(0, first.failureCode) << first.failureMessage;
    EXPECT_EQ(5, first.updatedFileCount);

    ASSERT_TRUE(testutil::WriteFile(source / "changed.txt", "after"));
    struct timeval later[2] = {{time(nullptr) + 100, 0}, {time(nullptr) + 100, 0}};
    ASSERT_EQ(0, utimes((source / "changed.txt").c_str(), later));
    ASSERT_EQ(0, unlink((source / "removed.txt").c_str()));
    ASSERT_EQ(0, unlink((source / "sub/inner.txt").c_str()));
    ASSERT_EQ(0, rmdir((source / "sub").c_str()));
    vaulttest::FolderBackupResult second = fixture.BackupFolder(source.Path());
    ASSERT_EQ(0, second.failureCode) << second.failureMessage;
    EXPECT_EQ(1, second.updatedFileCount);
    EXPECT_EQ(first.backupID + 1, second.backupID);

    // Every version: name, the backup that added it, and whether it is current (else its last
    // backup is the first one).
    const std::string first_ = std::to_string(first.backupID);
    const std::string second_ = std::to_string(second.backupID);
    EXPECT_EQ((Rows{"changed.txt|" + first_ + "|" + first_, "changed.txt|" + second_ + "|current",
                    "inner.txt|" + first_ + "|" + first_, "removed.txt|" + first_ + "|" + first_,
                    "same.txt|" + first_ + "|current", "sub|" + first_ + "|" + first_}),
              Query(fixture.DB(), "select filename, addedinbackupid, case lastbackupid when 2000000000 then 'current' "
                                  "else lastbackupid end from files order by filename, addedinbackupid;"));
    EXPECT_EQ("after", fixture.ReadStoredStream(source.Path(), "changed.txt")
                           .substr(fixture.ReadStoredStream(source.Path(), "changed.txt").size() - 5));
}

}  // namespace
