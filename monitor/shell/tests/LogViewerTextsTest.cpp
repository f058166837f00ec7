// The cells of the backup history window, without a display: durations past a day, the empty
// size of an empty run, the upload that moved another amount than its size, and which record
// each row shows. Times are read in UTC.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "DiskOperationReport.h"
#include "ICVLogger.h"
#include "LogViewerTexts.h"
#include "OperationLog.h"

namespace {

using namespace log_viewer_text;

const int64_t kMiB = 1048576;
const int64_t kNoon = 1800000000;  // 2027-01-15 08:00:00 UTC

// Runs each test with the process in UTC and puts the caller's zone back afterwards. TZ belongs to
// the whole process, so without the restore the setting would leak into other tests of the same
// program.
class LogViewerTextsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into m_Zone before setenv runs, because getenv points into the
        // environment and that text may not survive the change.
        const char* zone = getenv("TZ");
        m_Zone = zone != nullptr ? zone : "";
        // Kept apart from the text because an unset TZ and an empty one both leave m_Zone empty,
        // yet they mean different zones to the C library.
        m_HadZone = zone != nullptr;
        setenv("TZ", "UTC", 1);
        // Makes the C library take up the new TZ; not every time conversion rereads the variable
        // by itself.
        tzset();
    }
    void TearDown() override
    {
        if (m_HadZone) {
            setenv("TZ", m_Zone.c_str(), 1);
        } else {
            // Setting an empty TZ here would not bring back the system's default zone.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string m_Zone;
    bool m_HadZone = false;
};

TEST_F(LogViewerTextsTest, DurationsCountHoursPastADay)
{
    // 3661 is 3600 + 60 + 1, hence 01:01:01. 360000 seconds are exactly 100 hours, so the hour
    // field grows to three digits instead of wrapping into days. A negative duration reads as
    // zero.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "00:00:00"},     {59, "00:00:59"},      {3661, "01:01:01"},
        {86399, "23:59:59"}, {360000, "100:00:00"}, {-5, "00:00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, Duration(c.first)) << c.first;
    }
}

TEST_F(LogViewerTextsTest, ARunRowShowsItsSummary)
{
    BackupLog run;
    // Lies 1000 seconds before startTime, so a row that took its time from the ID would read
    // 07:43:20 and fail.
    run.backupID = 1799999000;
    run.startTime = kNoon;
    // 3600 + 2 * 60 + 3, shown as 01:02:03.
    run.duration = 3723;
    run.totalFileCount = 120;
    run.totalBackupSize = 0;
    run.backupFileCount = 3;
    run.backupFileSize = 10 * kMiB;
    run.errorCount = 1;
    strcpy(run.result, "COMPLETE");
    strcpy(run.jobName, "My Backup");
    EXPECT_EQ((std::vector<std::string>{"01/15/27 08:00:00", "01:02:03", "120", "", "3", "10 MB", "1", "COMPLETE",
                                        "My Backup"}),
              BackupRunCells(run))
        << "an empty run's total size is an empty cell, not 0 bytes";
}

TEST_F(LogViewerTextsTest, OperationCellsAndTheUploadThatMovedAnotherAmount)
{
    OperationLog log;
    // The sizes are the object's size and then the amount moved: 10 MB (3 MB). The 125 seconds
    // become 00:02:05.
    log.AddOperation(Write, "Photos", "/docs/report.pdf", 10 * kMiB, 3 * kMiB, kNoon, 125, "OK", nullptr);
    log.AddOperation(Write, "Photos", "/docs/whole.pdf", 10 * kMiB, 10 * kMiB, kNoon, 5, "OK", nullptr);
    // Same two sizes as the first upload, so only the kind of operation can account for the
    // shorter size cell.
    log.AddOperation(Read, "Photos", "/docs/read.pdf", 10 * kMiB, 3 * kMiB, kNoon, 5, "xFailed", "gone away");
    log.AddOperation(CopyFile, "Photos", "/docs/copy.pdf", 0, 0, kNoon, 0, "OK", nullptr);
    std::vector<const _OperationInfo*> records;
    // The list is walked in the order of the additions, which lets records[0] to records[3] stand
    // for the four calls above.
    for (_OperationInfo* record = log.GetOperations().BeginIteration(); record != nullptr;
         record = log.GetOperations().NextItem(record)) {
        // Borrowed pointers: the records stay with the log, which has to outlive this vector.
        records.push_back(record);
    }
    // Stops the test here on a wrong count, since the checks below index the vector without a
    // bounds check.
    ASSERT_EQ(4u, records.size());
    auto row = [&](int record) {
        std::vector<std::string> cells;
        // The comparison with row(0) also pins kOperationColumns to seven, as vectors of different
        // length are unequal.
        for (long column = 0; column < kOperationColumns; ++column) {
            cells.push_back(OperationCell(*records[record], column));
        }
        return cells;
    };
    EXPECT_EQ((std::vector<std::string>{"01/15/27 08:00:00", "Write", "/docs/report.pdf", "10 MB (3 MB)", "00:02:05",
                                        "OK", ""}),
              row(0));
    EXPECT_EQ("10 MB", OperationCell(*records[1], 3)) << "a whole upload shows its size only";
    EXPECT_EQ("10 MB", OperationCell(*records[2], 3)) << "only uploads add what moved";
    EXPECT_EQ("gone away", OperationCell(*records[2], 6));
    EXPECT_EQ("CopyFile", OperationCell(*records[3], 1));
    EXPECT_EQ("", OperationCell(*records[3], 3));
    // Columns count from 0, so 7 is the first one past the end and yields a text rather than a
    // failure.
    EXPECT_EQ("Unknown col", OperationCell(*records[0], 7));
    EXPECT_EQ("Failed", OperationCell(*records[2], 5)) << "a failure's code name is not what a user reads";
}

TEST_F(LogViewerTextsTest, AFailuresCodeNameReadsAsWhatItCameTo)
{
    // Names starting with x become Failed, except xOperationAborted, which becomes Canceled. Texts
    // that are already readable, a code such as NoSuchKey and the empty text pass through
    // unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"OK", "OK"},
        {"xFileRenameFailed", "Failed"},
        {"xFileNotFound", "Failed"},
        {"xOperationAborted", "Canceled"},
        {"Failed", "Failed"},
        {"Canceled", "Canceled"},
        {"NoSuchKey", "NoSuchKey"},
        {"", ""},
    };
    for (const auto& [stored, shown] : cases) {
        EXPECT_EQ(shown, ResultText(stored)) << stored;
    }
}

TEST_F(LogViewerTextsTest, TheVaultsOwnObjectsAreNamedForWhatTheyHold)
{
    // Numbers lose their leading zeros, so 0000000017 reads as block 17. A second number below DB
    // does not change the text: the backup is still 3. A path counts only if it begins with
    // BACKUPS and its folder name matches whole, which is why CHUNKS2 stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"BACKUPS/5a1e0c17-run-vault/CHUNKS/0000000017", "Backup vault data (block 17)"},
        {"BACKUPS/5a1e0c17-run-vault/DB/0000000003", "Backup vault database (backup 3)"},
        {"BACKUPS/5a1e0c17-run-vault/DB/0000000003/0000000002", "Backup vault database (backup 3)"},
        {"BACKUPS/5a1e0c17-run-vault/GC/0000000004", "Backup vault cleanup journal (backup 4)"},
        {"BACKUPS/NAMES/5a1e0c17.c.m.bmFtZQ__", "Backup vault description"},
        // Anything else is the user's own path or text, shown as it is.
        {"/home/user/BACKUPS/CHUNKS/1", "/home/user/BACKUPS/CHUNKS/1"},
        {"BACKUPS/odd", "BACKUPS/odd"},
        {"BACKUPS/G/CHUNKS2/1", "BACKUPS/G/CHUNKS2/1"},
        {"Backup Database", "Backup Database"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, StoredObjectText(c.first)) << c.first;
    }
    // A null name gives an empty text, like an empty one.
    EXPECT_EQ("", StoredObjectText(nullptr));

    OperationLog log;
    log.AddOperation(Write, "Photos", "BACKUPS/1e99cf/CHUNKS/0000000001", 74, 74, kNoon, 0, "OK", nullptr);
    // The object's key is passed as the error text too, so the message column has to translate it
    // just as the path column does.
    log.AddOperation(DeleteFile, "Photos", "BACKUPS/1e99cf/DB/0000000001", 0, 0, kNoon, 0, "xFileNotFound",
                     "BACKUPS/1e99cf/DB/0000000001");
    _OperationInfo* upload = log.GetOperations().BeginIteration();
    _OperationInfo* removal = log.GetOperations().NextItem(upload);
    EXPECT_EQ("Backup vault data (block 1)", OperationCell(*upload, 2));
    EXPECT_EQ("Backup vault database (backup 1)", OperationCell(*removal, 2));
    EXPECT_EQ("Backup vault database (backup 1)", OperationCell(*removal, 6));
}

TEST_F(LogViewerTextsTest, TheNewestRecordIsTheFirstRow)
{
    // The records are numbered oldest first and the rows newest first, so with 3 records row 0 is
    // record 2 and row 2 is record 0. A row outside the list, or any row of an empty one, gives
    // -1.
    const struct {
        long row;
        int count;
        int record;
    } cases[] = {{0, 3, 2}, {2, 3, 0}, {3, 3, -1}, {-1, 3, -1}, {0, 0, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.record, RecordForRow(c.row, c.count)) << c.row << " of " << c.count;
    }
}

}  // namespace
