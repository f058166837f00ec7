// Tests of the vault's file version record: its block list with the revive mark, and Clear.
#include <gtest/gtest.h>

#include "ActiveFile.h"
#include "CVException.h"
#include "DiskTestUtil.h"
#include "VelmorList.h"

using disktest::ThrownCode;

namespace {

// Both marks are tried on ordinary ids and on the largest long, and the mark on id 0 as well, so
// the mark may not cost an id any of its values. Plain negation could not store it, since -0
// equals 0. The hexadecimal ids need a 64-bit long.
TEST(ActiveFileTest, BlockIdsKeepTheReviveMark)
{
    ActiveFile file;
    EXPECT_EQ(0, file.GetBlockCount());
    const struct {
        long id;
        bool revive;
    } blocks[] = {{5, true}, {5, false}, {0, true}, {0x7fffffffffffffffL, true}, {0x7fffffffffffffffL, false},
                  {1, false}};
    for (const auto& block : blocks) {
        file.AddBlock(block.id, block.revive);
    }
    // Past the first 50 slots the list grows.
    for (long id = 100; id < 300; ++id) {
        file.AddBlock(id, id % 3 == 0);
    }
    // 6 ids from the table and 200 from the loop.
    ASSERT_EQ(206, file.GetBlockCount());
    for (int i = 0; i < 6; ++i) {
        // Preset to the opposite of the expected mark, so a call that left the out parameter alone
        // would fail.
        bool revive = !blocks[i].revive;
        EXPECT_EQ(blocks[i].id, file.GetBlockID(i, revive)) << i;
        EXPECT_EQ(blocks[i].revive, revive) << i;
    }
    for (long id = 100; id < 300; ++id) {
        bool revive = false;
        // Id 100 follows the six table entries at index 6, hence id - 94; id 299 is at index 205,
        // the last.
        EXPECT_EQ(id, file.GetBlockID(static_cast<int>(id - 94), revive));
        EXPECT_EQ(id % 3 == 0, revive);
    }
    // Index 206 is one past the end. An index out of range gives id 0 and writes false to the
    // mark; it does not throw.
    bool revive = true;
    EXPECT_EQ(0, file.GetBlockID(206, revive));
    EXPECT_FALSE(revive);
    revive = true;
    EXPECT_EQ(0, file.GetBlockID(-1, revive));
    EXPECT_FALSE(revive);

    // A negative id would read back as a marked one: refused.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { file.AddBlock(-5, false); }));
    EXPECT_EQ(206, file.GetBlockCount());
}

TEST(ActiveFileTest, ClearKeepsOnlyTheDeviceNumbers)
{
    ActiveFile file;
    EXPECT_EQ(0, file.deviceID);
    EXPECT_EQ(0, file.deviceFileID);
    file.fileID = 1;
    file.directoryID = 2;
    file.deviceID = 3;
    file.deviceFileID = 4;
    file.metadata.SetKV("mode", "644");
    file.fileName = "a.txt";
    file.blockData = "inline";
    file.size = 5;
    file.dataOffset = 6;
    file.fileType = 2;
    file.lastModified = 7;
    file.addedInBackupID = 8;
    file.backupJobID = 9;
    file.AddBlock(10, true);
    // Each field was given a non-zero or non-empty value above, so a field that Clear skipped
    // would show.
    file.Clear();
    EXPECT_EQ(0, file.fileID);
    EXPECT_EQ(0, file.directoryID);
    EXPECT_EQ(3, file.deviceID);
    EXPECT_EQ(4, file.deviceFileID);
    EXPECT_STREQ("", file.metadata);
    EXPECT_STREQ("", file.fileName);
    EXPECT_STREQ("", file.blockData);
    EXPECT_EQ(0, file.size);
    EXPECT_EQ(0, file.dataOffset);
    EXPECT_EQ(0, file.fileType);
    EXPECT_EQ(0, file.lastModified);
    EXPECT_EQ(0, file.addedInBackupID);
    EXPECT_EQ(0, file.backupJobID);
    EXPECT_EQ(0, file.GetBlockCount());
    // The cleared list is filled from index 0 again, and the mark of the block formerly there does
    // not carry over.
    file.AddBlock(11, false);
    bool revive = true;
    EXPECT_EQ(11, file.GetBlockID(0, revive));
    EXPECT_FALSE(revive);
}

TEST(ActiveFileTest, RecordsSitOnAList)
{
    VelmorList<ActiveFile> files;
    ActiveFile* first = new ActiveFile();
    ActiveFile* second = new ActiveFile();
    first->fileName = "one";
    second->fileName = "two";
    files.PutRear(first);
    files.PutRear(second);
    EXPECT_EQ(2, files.Count());
    EXPECT_STREQ("two", files.GetLast()->fileName);
    // The test has no delete of its own for the two records; it leaves them to the list.
    files.Clear(true);
    EXPECT_EQ(0, files.Count());
}

}  // namespace
