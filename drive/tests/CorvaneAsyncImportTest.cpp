// The one-time import of the earlier generation's queue file: what it queues, what completion
// records take back, the staged contents it takes over, and the files it stops at. The file is
// written literally as the earlier generation wrote it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CorvaneAsyncTestSupport.h"
#include "FoundationTestUtil.h"
#include "OperationType.h"
#include "VelmorPortUnix.h"

#include <unistd.h>

namespace {

using asynctest::AsyncLayerTest;
using asynctest::Read;

// One operation record of kind t with its two path lines, the two unused numbers and a size,
// and (version 6) an attributes line.
std::string Record(int t, const std::string& path, const std::string& second, long size = 0,
                   const char* attributes = nullptr)
{
    std::string text =
        "0 " + std::to_string(t) + "\n" + path + "\n" + second + "\n0\n0\n" + std::to_string(size) + "\n";
    if (attributes != nullptr) {
        text += std::string(attributes) + "\n";
    }
    return text;
}

const char kDone[] = "0 -1\n";

struct Row {
    std::string text;  // "Kind path <- source size"
    std::string attributes;
    bool attributesSet;
};

class CorvaneAsyncImportTest : public AsyncLayerTest {
protected:
    std::string QueueFile() const { return folder / CorvaneAsync::kOldQueueFileName; }
    std::string OldStaged(unsigned n) const { return folder / ("2._-tmp." + std::to_string(n) + "_-temp.file"); }

    // Starts a paused layer, which imports the file first, and waits until the file is gone.
    void Import(const std::string& text)
    {
        ASSERT_TRUE(testutil::WriteFile(QueueFile(), text));
        StartLayer(true);
        ASSERT_TRUE(threadtest::WaitUntil([this] { return !FileExistsUTF8(QueueFile().c_str()); }));
    }

    std::vector<Row> FullRows()
    {
        QueuedOperationPool pool(10, 25);
        QueuedOperationList rows(false, 10, 25);
        disk->GetCacheDB()->GetQueuedOperations(&rows, &pool);
        std::vector<Row> out;
        for (int i = 0; i < rows.Count(); ++i) {
            QueuedOperation* row = rows.GetAt(i);
            std::string text = std::string(GetOperationTypeName(row->operationType)) + " " + row->path.GetString();
            if (row->srcpath.NotEmpty() && row->operationType != Write) {
                text += " <- " + std::string(row->srcpath.GetString());
            }
            if (row->operationType == Write) {
                text += " " + std::to_string(row->fileSize);
            }
            out.push_back({text, asynctest::Bytes(row->attributes), row->attributesSet});
            pool.Release(row);
        }
        return out;
    }
    std::vector<std::string> RowTexts()
    {
        std::vector<std::string> texts;
        for (const Row& row : FullRows()) {
            texts.push_back(row.text);
        }
        return texts;
    }
};

TEST_F(CorvaneAsyncImportTest, RecordsOfEveryKindAreQueuedInOrder)
{
    // Version 6: every operation record ends with an attributes line.
    Import("-1 6\n" + Record(4, "/docs", "*", 0, "*") + Record(0, "/docs/copy.txt", "/docs/orig.txt", 0, "*") +
           Record(2, "/old.txt", "*", 0, "*") + Record(3, "/olddir", "*", 0, "*") + Record(9, "*", "*", 0, "*") +
           Record(10, "30", "*", 0, "*") + Record(8, "/docs", "*", 0, "mode\0010600\001") +
           Record(8, "/plain", "*", 0, "*") + Record(12, "/unknown", "*", 0, "*"));
    const std::vector<Row> rows = FullRows();
    EXPECT_EQ((std::vector<std::string>{"CreateDir /docs", "CopyFile /docs/copy.txt <- /docs/orig.txt",
                                        "DeleteFile /old.txt", "DeleteDir /olddir", "ChkDsk ", "ArchiveCleanup 30",
                                        "SetAttr /docs", "SetAttr /plain"}),
              RowTexts());
    ASSERT_EQ(8u, rows.size());
    EXPECT_EQ(std::string("mode\0000600\000", 10), rows[6].attributes);
    EXPECT_TRUE(rows[6].attributesSet);
    EXPECT_FALSE(rows[7].attributesSet);
}

TEST_F(CorvaneAsyncImportTest, AVersionFiveAttributeChangeHasEmptyAttributesSet)
{
    Import(Record(8, "/docs", "*"));
    const std::vector<Row> rows = FullRows();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("SetAttr /docs", rows[0].text);
    EXPECT_EQ("", rows[0].attributes);
    EXPECT_TRUE(rows[0].attributesSet);
}

TEST_F(CorvaneAsyncImportTest, CompletionRecordsTakeBackTheOldestOperations)
{
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> rows;
    } cases[] = {
        {"every operation completed", Record(4, "/a", "*") + Record(4, "/b", "*") + kDone + kDone, {}},
        {"two writes, one completion",
         Record(1, "/one.txt", "/.tmp/7.temp", 5) + Record(1, "/two.txt", "/.tmp/8.temp", 6) + kDone,
         {"Write /two.txt 6"}},
        {"completions interleaved",
         Record(4, "/a", "*") + kDone + Record(4, "/b", "*") + Record(4, "/c", "*") + kDone,
         {"CreateDir /c"}},
        {"a completion before any operation", std::string(kDone) + Record(4, "/a", "*"), {"CreateDir /a"}},
        // A kind that queues nothing still owns its completion record.
        {"unknown kind completed",
         Record(4, "/a", "*") + Record(12, "/u", "*") + Record(4, "/b", "*") + kDone + kDone,
         {"CreateDir /b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartOver();
        ASSERT_TRUE(testutil::WriteFile(OldStaged(7), "first"));
        ASSERT_TRUE(testutil::WriteFile(OldStaged(8), "second"));
        Import(c.file);
        EXPECT_EQ(c.rows, RowTexts());
    }
    // The second write of the last file but one reads its old staged content; the completed
    // first one left no staged content behind.
    StartOver();
    ASSERT_TRUE(testutil::WriteFile(OldStaged(7), "first"));
    ASSERT_TRUE(testutil::WriteFile(OldStaged(8), "second"));
    Import(cases[1].file);
    EXPECT_EQ(1, StagedCount());
    EXPECT_EQ("second", Read(*layer, "/two.txt"));
    EXPECT_FALSE(FileExistsUTF8(OldStaged(7).c_str()));
    EXPECT_FALSE(FileExistsUTF8(OldStaged(8).c_str()));
    RunQueueAndStop();
    EXPECT_EQ("second", Read(*disk, "/two.txt"));
    EXPECT_EQ(0, StagedCount());
}

TEST_F(CorvaneAsyncImportTest, TheImportStopsAtARecordItCannotRead)
{
    const std::string tooLong = "/" + std::string(1100, 'x');
    struct Case {
        const char* what;
        std::string file;
        std::vector<std::string> rows;
    } cases[] = {
        {"file ends inside a record", Record(4, "/kept", "*") + "0 2\n/cut\n*\n0\n", {"CreateDir /kept"}},
        {"last line without its end",
         Record(4, "/kept", "*") + Record(4, "/cut", "*").substr(0, 16),
         {"CreateDir /kept"}},
        {"line longer than 1023 bytes",
         Record(4, "/kept", "*") + Record(4, tooLong, "*") + Record(4, "/after", "*"),
         {"CreateDir /kept"}},
        {"number that is not one",
         Record(4, "/kept", "*") + "0 4\n/bad\n*\n0\n0\nlots\n" + Record(4, "/after", "*"),
         {"CreateDir /kept"}},
        {"negative size",
         Record(4, "/kept", "*") + Record(1, "/neg", "/.tmp/1.temp", -5) + Record(4, "/after", "*"),
         {"CreateDir /kept"}},
        {"head that is not two numbers",
         Record(4, "/kept", "*") + "zero four\n" + Record(4, "/after", "*"),
         {"CreateDir /kept"}},
        {"0 byte inside a path",
         Record(4, "/kept", "*") + Record(4, std::string("/a\0b", 4), "*"),
         {"CreateDir /kept"}},
        {"empty file", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartOver();
        Import(c.file);
        EXPECT_EQ(c.rows, RowTexts());
    }
}

// The file cache goes through the cache folder's old files when the disk starts, before the
// layer exists: it leaves the queue file and the staged contents for the layer.
TEST_F(CorvaneAsyncImportTest, TheFileCachesOwnImportLeavesTheQueueFileAndItsContents)
{
    TearDown();
    ASSERT_TRUE(testutil::WriteFile(QueueFile(), Record(1, "/kept.txt", "/.tmp/3.temp", 4)));
    ASSERT_TRUE(testutil::WriteFile(OldStaged(3), "kept"));
    SetUp();
    ASSERT_TRUE(threadtest::WaitUntil([this] { return !disk->GetFileCache()->AsyncThreadRunning(); }));
    EXPECT_TRUE(FileExistsUTF8(QueueFile().c_str()));
    EXPECT_TRUE(FileExistsUTF8(OldStaged(3).c_str()));
    StartLayer(true);
    ASSERT_TRUE(threadtest::WaitUntil([this] { return !FileExistsUTF8(QueueFile().c_str()); }));
    EXPECT_EQ("kept", Read(*layer, "/kept.txt"));
}

// The argument of an archive cleanup is a number of days; 0 would remove every archived
// version, so a text that is not a whole number runs no cleanup at all.
TEST_F(CorvaneAsyncImportTest, AnArchiveCleanupRunsOnlyWithAWholeNumberOfDays)
{
    Import(Record(10, "30", "*") + Record(10, "*", "*") + Record(10, "abc", "*") + Record(10, "7x", "*") +
           Record(10, "-1", "*") + Record(10, "99999999999", "*") + Record(10, " 5", "*"));
    layer->RunArchiveCleanup(12);
    RunQueueAndStop();
    EXPECT_EQ((std::vector<int>{30, -1, 12}), disk->Cleanups());
    EXPECT_TRUE(RowTexts().empty());
}

// Operations loaded from the database are never taken back by the file's completion records.
TEST_F(CorvaneAsyncImportTest, CompletionRecordsLeaveOperationsFromTheDatabaseAlone)
{
    StartLayer(true);
    layer->CreateDirectory("/loaded", 0);
    layer.reset();
    Import(Record(12, "/unknown", "*") + kDone + Record(4, "/imported", "*") + kDone + kDone);
    EXPECT_EQ((std::vector<std::string>{"CreateDir /loaded"}), RowTexts());
}

// Only a regular file is taken over as old content: a link in its place could make the upload
// read any file the service can read.
TEST_F(CorvaneAsyncImportTest, AWriteWhoseOldContentIsGoneOrNotARegularFileFailsWithoutACopy)
{
    disk->Disk()->retryCount.value = 0;
    testutil::TempDir outside;
    ASSERT_TRUE(testutil::WriteFile(outside / "secret", "secret"));
    ASSERT_EQ(0, symlink((outside / "secret").c_str(), OldStaged(5).c_str()));
    Import(Record(1, "/lost.txt", "/.tmp/99.temp", 10) + Record(1, "/odd.txt", "not a temp name", 0) +
           Record(1, "/link.txt", "/.tmp/5.temp", 6));
    EXPECT_EQ((std::vector<std::string>{"Write /lost.txt 10", "Write /odd.txt 0", "Write /link.txt 6"}), RowTexts());
    RunQueueAndStop();
    EXPECT_TRUE(RowTexts().empty());
    EXPECT_FALSE(FileExistsUTF8((folder.Path() + "/FailedUploads").c_str()));
    EXPECT_TRUE(disk->Uploads().empty());
}

}  // namespace
