// Tests of the operation and backup logger: the exact lines of its files, its readers, the
// expiry of old files and summaries, and the "logger." RPC methods. Real files in a temporary
// folder; time through a clock the tests move.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DiskTestUtil.h"
#include "VXRDispatcher.h"
#include "VelmorDebug.h"
#include "VelmorLogger.h"

using disktest::At;
using disktest::SettableClock;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

// 2023-11-14 22:13:20 UTC.
const int64_t kT = 1700000000;

// Test bodies hold their loggers in locals, which C++ destroys before the fixture's members, so a
// logger has gone before the temporary folder, the zone and the clock it works with. The RPC
// fixture below keeps the same order by ending its logger in its own destructor.
class LoggerTest : public ::testing::Test {
protected:
    // The names of the daily logs depend on the local date. With the zone at UTC and the clock at
    // kT, an operation logged without moving the clock lands in daily-20231114.csv, the name many
    // tests below spell out.
    LoggerTest() : m_Zone("UTC"), m_Clock(kT) {}

    std::string Path(const std::string& name) const { return m_Folder / ("logs/" + name); }
    std::string Folder() const { return m_Folder / "logs"; }

    // A logger that writes into the test's folder.
    std::unique_ptr<VelmorLogger> MakeLogger(int32_t retention)
    {
        // The retention also selects the role: the tests use 0 for a logger that only reads, a
        // positive number of days for one that writes and expires, and kKeepForever for one that
        // writes and expires nothing.
        std::unique_ptr<VelmorLogger> logger(new VelmorLogger(retention));
        logger->SetLogDirectory(Folder().c_str());
        return logger;
    }

    // Holds plain copies of a list item's values, so a test can index and compare them without
    // walking the list again.
    struct Record {
        int opType;
        std::string bucket, remotePath;
        int64_t fileSize, amountTransferred, startTime;
        int duration;
        std::string result, details;
    };
    static std::vector<Record> Records(const OperationLog& log)
    {
        std::vector<Record> records;
        const auto& list = log.GetOperations();
        // NextItem takes the current item to find the one after it, and a null pointer ends the
        // walk, so an empty log gives an empty vector.
        for (_OperationInfo* info = list.BeginIteration(); info != nullptr; info = list.NextItem(info)) {
            records.push_back(Record{static_cast<int>(info->opType), info->bucket, info->remotePath, info->fileSize,
                                     info->amountTransferred, info->startTime, info->duration, info->result,
                                     info->details});
        }
        return records;
    }
    static std::vector<BackupLog> Summaries(BackupLogList* list)
    {
        std::vector<BackupLog> records;
        for (BackupLog* record = list->BeginIteration(); record != nullptr; record = list->NextItem(record)) {
            // BackupLog keeps its texts in character arrays of its own, so this copy stays valid
            // after the list is freed.
            records.push_back(*record);
        }
        return records;
    }

    testutil::CleanDebugSink m_Sink;
    testutil::TempDir m_Folder;
    testutil::ScopedTimeZone m_Zone;
    SettableClock m_Clock;
};

// ---------------------------------------------------------------------------------------------
// Operation lines

TEST_F(LoggerTest, WritesExactOperationLinesAndReadsThemBack)
{
    // The first field of each line is the numeric value of the operation type: Write is 1, Read 5,
    // DeleteDir 3 and CopyFile 0. Renumbering the enum would break this test and change the
    // meaning of logs already on disk.
    auto logger = MakeLogger(30);
    // The comma in the path is written as &comma; because a bare one would split the field in two.
    // The empty details text becomes a single blank.
    logger->LogOperation(0, Write, "photos", "/a,b/c.txt", 1024, 512, kT - 5, 3, "OK", "");
    logger->LogOperation(0, Read, "photos", "/x", 0, 0, kT, 0, "xConnectFailed", "Could not connect, try later");
    // The size 5000000000 does not fit 32 bits, so writer and reader must both carry it in 64. The
    // empty path and the null details are each written as one blank.
    logger->LogOperation(0, DeleteDir, "photos", "", 5000000000LL, 0, kT, 70000, "OK", nullptr);
    logger->LogOperation(0, CopyFile, "photos", "/plain name.txt", 1, 1, kT, 1, "xHTTPBadResult", "Forbidden (403)");
    // ReadFile opens the file separately, so lines still held in the logger's buffer have to reach
    // the file first.
    logger->FlushLogs();

    EXPECT_EQ("1,photos,/a&comma;b/c.txt,1024,512,1699999995,3,OK, ,\n"
              "5,photos,/x,0,0,1700000000,0,xConnectFailed,Could not connect&comma; try later,\n"
              "3,photos, ,5000000000,0,1700000000,70000,OK, ,\n"
              "0,photos,/plain name.txt,1,1,1700000000,1,xHTTPBadResult,Forbidden (403),\n",
              ReadFile(Path("daily-20231114.csv")));

    std::unique_ptr<OperationLog> log(logger->LoadOperationLog("daily-20231114.csv"));
    auto records = Records(*log);
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(1, records[0].opType);
    EXPECT_EQ("photos", records[0].bucket);
    EXPECT_EQ("/a,b/c.txt", records[0].remotePath);
    EXPECT_EQ(1024, records[0].fileSize);
    EXPECT_EQ(512, records[0].amountTransferred);
    EXPECT_EQ(kT - 5, records[0].startTime);
    EXPECT_EQ(3, records[0].duration);
    EXPECT_EQ("OK", records[0].result);
    EXPECT_EQ(" ", records[0].details);  // an empty text comes back as the blank it was written as
    EXPECT_EQ("Could not connect, try later", records[1].details);
    EXPECT_EQ("xConnectFailed", records[1].result);
    EXPECT_EQ(" ", records[2].remotePath);
    EXPECT_EQ(5000000000LL, records[2].fileSize);
    EXPECT_EQ(70000, records[2].duration);
    EXPECT_EQ("/plain name.txt", records[3].remotePath);
}

TEST_F(LoggerTest, ReaderSkipsLinesItCannotRead)
{
    auto logger = MakeLogger(30);
    // A disk name with a comma shifts every field after it; so does a missing closing ",".
    logger->LogOperation(0, Write, "a,b", "/f", 1, 1, kT, 1, "OK", "");
    // An ordinary line after the shifted one shows that the reader goes on after a line it cannot
    // use instead of stopping there.
    logger->LogOperation(0, Write, "disk", "/kept", 1, 1, kT, 1, "OK", "");
    logger->FlushLogs();
    std::string content = ReadFile(Path("daily-20231114.csv"));
    content += "1,disk,/no-closing-comma,1,1,1700000000,1,OK, \n";
    content += "not a line at all\n";
    content += "\n";
    ASSERT_TRUE(WriteFile(Path("daily-20231114.csv"), content));

    std::unique_ptr<OperationLog> log(logger->LoadOperationLog("daily-20231114.csv"));
    auto records = Records(*log);
    // The first line is stored as 1,a,b,/f,1,1,1700000000,1,OK, , so the fourth field, where the
    // file size belongs, holds /f and the line is dropped. The three lines added by hand go as
    // well, and only /kept is left.
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("/kept", records[0].remotePath);
}

TEST_F(LoggerTest, DirectoryListingsAreTheOnlyKindNotLogged)
{
    // The loop runs to kOperationTypeCount, so a kind added to the enum later is checked too and
    // is expected to be logged. Only the value 6 may be refused.
    for (int kind = 0; kind < kOperationTypeCount; ++kind) {
        EXPECT_EQ(kind != 6, VelmorLogger::WantToLog(static_cast<OperationType>(kind))) << kind;
    }
}

TEST_F(LoggerTest, DailyLogRollsOverAtLocalMidnight)
{
    // Replaces the fixture's UTC for this test. Local midnight in Berlin in June is 22:00 UTC, so
    // both operations fall on 1 June in UTC, and a logger that took the date from UTC would put
    // them in one file.
    testutil::ScopedTimeZone berlin("Europe/Berlin");
    m_Clock.Set(At("2024-06-01 23:59:59 +0200"));
    auto logger = MakeLogger(30);
    logger->LogOperation(0, Write, "d", "/before", 1, 1, m_Clock.Get(), 0, "OK", "");
    // The same logger object stays in use across midnight, so it has to notice the new day when it
    // writes, not only when it is created.
    m_Clock.Advance(1);
    logger->LogOperation(0, Write, "d", "/after", 1, 1, m_Clock.Get(), 0, "OK", "");
    logger->FlushLogs();

    EXPECT_EQ("1,d,/before,1,1,1717279199,0,OK, ,\n", ReadFile(Path("daily-20240601.csv")));
    EXPECT_EQ("1,d,/after,1,1,1717279200,0,OK, ,\n", ReadFile(Path("daily-20240602.csv")));
}

TEST_F(LoggerTest, ConcurrentWritersNeverInterleaveLines)
{
    auto logger = MakeLogger(30);
    const int kThreads = 4;
    const int kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The logger is shared by reference, while t is captured by value because the loop changes
        // it while the threads run.
        threads.emplace_back([&logger, t] {
            // The commas in the path and the details make the lines depend on escaping as well. If
            // two threads' output mixed, fields would shift and the reader would drop such lines,
            // which the count below would show.
            std::string path = "/thread" + std::to_string(t) + "/a,b,c";
            for (int i = 0; i < kLines; ++i) {
                logger->LogOperation(0, Write, "disk", path.c_str(), i, i, kT, 0, "OK", "details, with commas");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // There is no FlushLogs here: the log is loaded through the logger that wrote it, and the
    // result must still hold every line.
    std::unique_ptr<OperationLog> log(logger->LoadOperationLog("daily-20231114.csv"));
    auto records = Records(*log);
    // Four threads with 250 lines each must give exactly 1000 records. Fewer would mean lost or
    // damaged lines.
    ASSERT_EQ(static_cast<size_t>(kThreads * kLines), records.size());
    for (const auto& record : records) {
        ASSERT_EQ("details, with commas", record.details);
    }
}

// ---------------------------------------------------------------------------------------------
// Runs and summaries

TEST_F(LoggerTest, RunIdsWithinOneSecondFollowEachOther)
{
    // A run's id is also part of its log's name, backup-<id>.csv, so two runs started in the same
    // second need different ids to get separate files.
    auto logger = MakeLogger(30);
    int first = logger->StartBackupJob();
    int second = logger->StartBackupJob();
    int third = logger->StartBackupJob();
    EXPECT_EQ(kT, first);
    EXPECT_EQ(kT + 1, second);
    EXPECT_EQ(kT + 2, third);
    // A later second that the ids already passed still gets the next id.
    m_Clock.Advance(1);
    // The clock now reads kT + 1, but kT + 2 was the last id given out, so the next one is kT + 3.
    // The id is the later of the clock and the last id plus one.
    EXPECT_EQ(kT + 3, logger->StartBackupJob());
    m_Clock.Advance(100);
    // The clock reads kT + 101 and the last id plus one is only kT + 4, so the id follows the
    // clock again.
    EXPECT_EQ(kT + 101, logger->StartBackupJob());
}

TEST_F(LoggerTest, RunLogAndSummaryLines)
{
    auto logger = MakeLogger(30);
    int run = logger->StartBackupJob();
    ASSERT_EQ(kT, run);
    logger->LogOperation(run, Write, "disk", "/docs/a.txt", 10, 10, kT, 1, "OK", "");
    logger->LogOperation(run, Write, "disk", "/docs/b.txt", 20, 0, kT, 2, "xFileOpenFailed", "Error opening b.txt");
    // A line for an unknown run is dropped. It must not end up in the daily log either, which is
    // where lines with run 0 go; the check for /nowhere below covers that.
    logger->LogOperation(run + 7, Write, "disk", "/nowhere", 1, 1, kT, 1, "OK", "");  // no such run
    logger->FinishBackupJob(run, kT, 42, "disk", 100, 123456789012LL, 2, 30, 1, "Completed with errors", "Nightly");
    // A summary does not need a started run. The empty disk name, the null result and the empty
    // job name are each written as "*", so every field of the line has some text in it.
    logger->FinishBackupJob(run + 1, kT + 1, 5, "", 0, 0, 0, 0, 0, nullptr, "");  // never started

    // The file is read without FlushLogs: after FinishBackupJob the lines of that run must already
    // be on disk.
    EXPECT_EQ("1,disk,/docs/a.txt,10,10,1700000000,1,OK, ,\n"
              "1,disk,/docs/b.txt,20,0,1700000000,2,xFileOpenFailed,Error opening b.txt,\n",
              ReadFile(Path("backup-1700000000.csv")));
    EXPECT_EQ("1700000000,1700000000,42,disk,100,123456789012,2,30,1,Completed with errors,Nightly,\n"
              "1700000001,1700000001,5,*,0,0,0,0,0,*,*,\n",
              ReadFile(Path("backuplog.csv")));
    EXPECT_FALSE(testutil::ReadFile(Path("daily-20231114.csv")).find("/nowhere") != std::string::npos);

    std::unique_ptr<OperationLog> runLog(logger->LoadBackupOperationLog(run));
    auto records = Records(*runLog);
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("Error opening b.txt", records[1].details);

    // LoadBackupLog can return null, as it does when there is no summary file, so the pointer is
    // checked before the list is walked.
    std::unique_ptr<BackupLogList> list(logger->LoadBackupLog());
    ASSERT_TRUE(list);
    auto summaries = Summaries(list.get());
    ASSERT_EQ(2u, summaries.size());
    // Summaries are appended to the file as runs finish, and the reader returns them in reverse,
    // so the last line of the file comes first.
    EXPECT_EQ(kT + 1, summaries[0].backupID);  // newest first
    EXPECT_STREQ("*", summaries[0].bucket);    // a "*" disk name or result stays
    EXPECT_STREQ("*", summaries[0].result);
    EXPECT_STREQ("", summaries[0].jobName);  // a "*" job name is none
    EXPECT_EQ(kT, summaries[1].backupID);
    EXPECT_EQ(kT, summaries[1].startTime);
    EXPECT_EQ(42, summaries[1].duration);
    EXPECT_STREQ("disk", summaries[1].bucket);
    EXPECT_EQ(100, summaries[1].totalFileCount);
    EXPECT_EQ(123456789012LL, summaries[1].totalBackupSize);
    EXPECT_EQ(2, summaries[1].backupFileCount);
    EXPECT_EQ(30, summaries[1].backupFileSize);
    EXPECT_EQ(1, summaries[1].errorCount);
    EXPECT_STREQ("Completed with errors", summaries[1].result);
    EXPECT_STREQ("Nightly", summaries[1].jobName);
}

TEST_F(LoggerTest, SummaryReaderAcceptsAndRejectsLines)
{
    // For a rejected line the three texts are unused and stay empty.
    struct Case {
        const char* line;
        bool accepted;
        const char* bucket;
        const char* result;
        const char* jobName;
    };
    // The rule behind the table is that the first ten fields must be there: id, start, duration,
    // disk name, five numbers and a result that is not empty. The job name is optional. In the
    // line with disk name "a,b" the fifth field is b where a number belongs, so it is rejected.
    const Case cases[] = {
        {"1,100,1,disk,1,2,3,4,5,OK,job,\n", true, "disk", "OK", "job"},
        {"2,100,1,disk,1,2,3,4,5,OK,\n", true, "disk", "OK", ""},    // no job name
        {"3,100,1,disk,1,2,3,4,5,OK,*,\n", true, "disk", "OK", ""},  // "*": none
        {"4,100,1,*,1,2,3,4,5,*,job,\n", true, "*", "*", "job"},     // other "*" stay
        {"5,100,1,disk,1,2,3,4,5,OK", true, "disk", "OK", ""},       // ten fields suffice
        {"6,100,1,disk,1,2,3,4,5,\n", false, "", "", ""},            // no result
        {"6,100,1,disk,1,2,3,4\n", false, "", "", ""},               // too few fields
        {"7,100,1,a,b,1,2,3,4,5,OK,job,\n", false, "", "", ""},      // comma in the name
        {"garbage\n", false, "", "", ""},
        {"8,4294967295,1,disk,1,2,3,4,5,OK,job,\n", true, "disk", "OK", "job"},  // unsigned start
    };
    std::string content;
    for (const Case& c : cases) {
        content += c.line;
        // The case that tests ten fields without a closing comma has no line end of its own.
        // Without this one the next case would run on in the same line and both would test
        // something else.
        if (content.back() != '\n') {
            content += "\n";
        }
    }
    // The logger comes before the file because setting its directory creates the folder the file
    // is written into.
    auto logger = MakeLogger(0);
    ASSERT_TRUE(WriteFile(Path("backuplog.csv"), content));
    std::unique_ptr<BackupLogList> list(logger->LoadBackupLog());
    ASSERT_TRUE(list);
    auto summaries = Summaries(list.get());

    std::vector<const Case*> accepted;
    for (const Case& c : cases) {
        if (c.accepted) {
            // Inserting at the front turns the order of the table around, to match the
            // newest-first order of the reader.
            accepted.insert(accepted.begin(), &c);  // newest (last) line first
        }
    }
    // This has to be an ASSERT, because the loop uses the index of one list to read the other.
    ASSERT_EQ(accepted.size(), summaries.size());
    for (size_t i = 0; i < summaries.size(); ++i) {
        SCOPED_TRACE(accepted[i]->line);
        EXPECT_STREQ(accepted[i]->bucket, summaries[i].bucket);
        EXPECT_STREQ(accepted[i]->result, summaries[i].result);
        EXPECT_STREQ(accepted[i]->jobName, summaries[i].jobName);
    }
    // The last line of the table is the first summary. 4294967295 is the largest unsigned 32-bit
    // value and would come back as -1 if it were read as a signed one.
    EXPECT_EQ(4294967295LL, summaries[0].startTime);
}

TEST_F(LoggerTest, RejectedSummaryLinesAreReportedAtDebugLevelFour)
{
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    velmorDebugLevel = 4;
    auto logger = MakeLogger(0);
    ASSERT_TRUE(WriteFile(Path("backuplog.csv"), "broken line\n"));
    std::unique_ptr<BackupLogList> list(logger->LoadBackupLog());
    SetDebugMonitorApp(nullptr);
    ASSERT_TRUE(list);
    // A file in which no line can be read gives an empty list, unlike a missing file, which gives
    // null.
    EXPECT_EQ(0, list->Count());
    ASSERT_EQ(1u, sink.lines.size());
    // The rejected line is reported together with its own line end, so the message has exactly
    // one.
    EXPECT_EQ("Rejected line: broken line\n", sink.lines[0]);
}

TEST_F(LoggerTest, ReaderOnlyLoggerWritesNothing)
{
    auto logger = MakeLogger(0);
    // A logger that may not write has no run to offer, and -1 tells the caller so.
    EXPECT_EQ(-1, logger->StartBackupJob());
    logger->LogOperation(0, Write, "disk", "/f", 1, 1, kT, 1, "OK", "");
    logger->FinishBackupJob(kT, kT, 1, "disk", 1, 1, 1, 1, 0, "OK", "job");
    logger->FlushLogs();
    std::unique_ptr<FoundFileList> files(logger->EnumerateOperationLogFiles());
    // With no logs present the listing is an empty list, not null, while the summary reader below
    // does return null when its file is absent.
    EXPECT_EQ(0, files->Count());
    EXPECT_FALSE(FileExistsUTF8(Path("backuplog.csv").c_str()));
    // The temporary unique_ptr frees the list in case one is returned after all and the comparison
    // fails.
    EXPECT_EQ(nullptr, std::unique_ptr<BackupLogList>(logger->LoadBackupLog()).get());

    // It still reads what the service's logger wrote.
    auto writer = MakeLogger(30);
    writer->LogOperation(0, Write, "disk", "/f", 1, 1, kT, 1, "OK", "");
    writer->FinishBackupJob(kT, kT, 1, "disk", 1, 1, 1, 1, 0, "OK", "job");
    writer->FlushLogs();
    std::unique_ptr<OperationLog> log(logger->LoadOperationLog("daily-20231114.csv"));
    EXPECT_EQ(1, log->Count());
    std::unique_ptr<BackupLogList> list(logger->LoadBackupLog());
    ASSERT_TRUE(list);
    EXPECT_EQ(1, list->Count());
}

TEST_F(LoggerTest, NewFolderClosesOpenRunLogsButKeepsTheirSummary)
{
    auto logger = MakeLogger(30);
    int run = logger->StartBackupJob();
    logger->LogOperation(run, Write, "disk", "/first", 1, 1, kT, 1, "OK", "");
    // The path also names two folder levels that do not exist yet, so setting it must create the
    // parents as well.
    std::string other = m_Folder / "a\\b/c";  // backslashes become "/"
    logger->SetLogDirectory(other.c_str());
    // The stored directory ends in "/" although the given path did not.
    EXPECT_EQ(CStr((m_Folder / "a/b/c/").c_str()), logger->GetLogDirectory());
    struct stat info;
    ASSERT_EQ(0, stat((m_Folder / "a/b/c").c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    // The run's log was closed by the change of folder and is not opened again in the new one, so
    // this line is lost without an error.
    logger->LogOperation(run, Write, "disk", "/dropped", 1, 1, kT, 1, "OK", "");
    logger->FinishBackupJob(run, kT, 1, "disk", 1, 1, 1, 1, 0, "OK", "job");
    // The line logged before the change was never flushed by the test; closing the run's log has
    // to write it out.
    EXPECT_EQ("1,disk,/first,1,1,1700000000,1,OK, ,\n", ReadFile(Path("backup-1700000000.csv")));
    EXPECT_FALSE(FileExistsUTF8((m_Folder / "a/b/c/backup-1700000000.csv").c_str()));
    // The summary goes to the folder that is set when the run finishes, not to the one in which
    // the run began.
    EXPECT_EQ("1700000000,1700000000,1,disk,1,1,1,1,0,OK,job,\n", ReadFile(m_Folder / "a/b/c/backuplog.csv"));
}

// ---------------------------------------------------------------------------------------------
// Expiry

class LoggerExpiryTest : public LoggerTest {
protected:
    // Files present before the first expiry pass: logs of several ages, the summary log, and
    // files the expiry leaves alone.
    void Populate(int64_t now)
    {
        // The tests call this before they make a logger, so the folder has to be created here.
        ASSERT_EQ(0, mkdir(Folder().c_str(), 0700));
        for (const char* name : {"daily-20240101.csv", "daily-20240102.csv", "daily-20231231.csv", "notes.csv",
                                 "daily-2024011.csv", "backup-x.csv", "readme.txt"}) {
            ASSERT_TRUE(WriteFile(Path(name), "content\n"));
        }
        ASSERT_TRUE(WriteFile(Path(RunLog(now - 86400)), "content\n"));  // exactly one day old
        ASSERT_TRUE(WriteFile(Path(RunLog(now - 86401)), "content\n"));  // older
        std::string summaries;
        // The ages lie one second on each side of one day, plus one that is clearly recent. They
        // go from oldest to newest, the order in which real summaries are appended.
        for (int64_t age : {86401LL, 86400LL, 86399LL, 10LL}) {
            summaries += std::to_string(now - age) + "," + std::to_string(now - age) + ",1,disk,1,1,1,1,0,OK,job,\n";
        }
        // A summary whose start time is not a number has no age that could be compared, and the
        // tests expect it to be kept.
        summaries += "unreadable start,x,1,disk,1,1,1,1,0,OK,job,\n";
        ASSERT_TRUE(WriteFile(Path("backuplog.csv"), summaries));
    }
    static std::string RunLog(int64_t runId) { return "backup-" + std::to_string(runId) + ".csv"; }
    bool Exists(const std::string& name) const { return FileExistsUTF8(Path(name).c_str()); }
};

TEST_F(LoggerExpiryTest, RetentionOfOneDayInLocalTime)
{
    // The zone decides the outcome. By local time the log of 1 January begins exactly 86400
    // seconds before now, so one more second makes it too old. By UTC it would begin an hour later
    // and survive the second half of this test.
    testutil::ScopedTimeZone berlin("Europe/Berlin");
    // Exactly 24 hours after local midnight of 1 January: that day's log is not yet too old.
    int64_t now = At("2024-01-02 00:00:00 +0100");
    m_Clock.Set(now);
    Populate(now);
    auto logger = MakeLogger(1);
    logger->LogOperation(0, Write, "disk", "/f", 1, 1, now, 0, "OK", "");  // opens today's log: expiry
    EXPECT_TRUE(Exists("daily-20240101.csv"));
    EXPECT_FALSE(Exists("daily-20231231.csv"));
    EXPECT_TRUE(Exists(RunLog(now - 86400)));
    EXPECT_FALSE(Exists(RunLog(now - 86401)));
    for (const char* kept : {"notes.csv", "daily-2024011.csv", "backup-x.csv", "readme.txt", "daily-20240102.csv"}) {
        EXPECT_TRUE(Exists(kept)) << kept;
    }
    // The boundary differs between the two kinds. A summary exactly 86400 seconds old is dropped,
    // while the run log of that same age is kept above; the youngest age dropped there is 86401.
    EXPECT_EQ(std::to_string(now - 86399) + "," + std::to_string(now - 86399) + ",1,disk,1,1,1,1,0,OK,job,\n" +
                  std::to_string(now - 10) + "," + std::to_string(now - 10) + ",1,disk,1,1,1,1,0,OK,job,\n" +
                  "unreadable start,x,1,disk,1,1,1,1,0,OK,job,\n",
              ReadFile(Path("backuplog.csv")));
    // The pass rewrites the summaries by way of a .bak copy, which must be gone once the new file
    // is complete.
    EXPECT_FALSE(Exists("backuplog.csv.bak"));

    // One second later (and a run starting, which also expires) the day of 1 January has gone.
    m_Clock.Advance(1);
    EXPECT_GT(logger->StartBackupJob(), 0);
    EXPECT_FALSE(Exists("daily-20240101.csv"));
    EXPECT_TRUE(Exists("daily-20240102.csv"));
    // The summary that started at now - 86399 has just reached an age of 86400 seconds and is
    // dropped. The one from now - 10 is 11 seconds old and stays.
    EXPECT_EQ(std::to_string(now - 10) + "," + std::to_string(now - 10) + ",1,disk,1,1,1,1,0,OK,job,\n" +
                  "unreadable start,x,1,disk,1,1,1,1,0,OK,job,\n",
              ReadFile(Path("backuplog.csv")));
}

TEST_F(LoggerExpiryTest, KeepForeverDeletesNothing)
{
    // In 2030 the daily logs from 2023 and 2024 are years old, so any finite retention of ordinary
    // length would delete them.
    int64_t now = At("2030-01-01 00:00:00 +0000");
    m_Clock.Set(now);
    Populate(now);
    std::string summaries = ReadFile(Path("backuplog.csv"));
    auto logger = MakeLogger(VelmorLogger::kKeepForever);
    logger->LogOperation(0, Write, "disk", "/f", 1, 1, now, 0, "OK", "");
    // Opening the daily log and starting a run are the two moments at which expiry happens, so
    // both are gone through here.
    int run = logger->StartBackupJob();
    logger->FinishBackupJob(run, now, 1, "disk", 1, 1, 1, 1, 0, "OK", "job");
    for (const char* name : {"daily-20240101.csv", "daily-20231231.csv", "daily-20240102.csv"}) {
        EXPECT_TRUE(Exists(name)) << name;
    }
    EXPECT_TRUE(Exists(RunLog(now - 86401)));
    // The old content must be unchanged byte for byte, including the unreadable line, with the new
    // summary appended after it.
    EXPECT_EQ(summaries + std::to_string(run) + "," + std::to_string(now) + ",1,disk,1,1,1,1,0,OK,job,\n",
              ReadFile(Path("backuplog.csv")));
}

TEST_F(LoggerExpiryTest, LargeRetentionDoesNotOverflow)
{
    // 30,000 days times 86,400 seconds does not fit 32 bits; nothing here is that old.
    int64_t now = At("2024-01-02 00:00:00 +0000");
    m_Clock.Set(now);
    Populate(now);
    // The product is 2592000000. Wrapped to a signed 32-bit value it becomes -1702967296, and
    // subtracting that from now would put the limit far in the future, so every log would count as
    // expired.
    auto logger = MakeLogger(30000);
    EXPECT_GT(logger->StartBackupJob(), 0);
    EXPECT_TRUE(Exists("daily-20231231.csv"));
    EXPECT_TRUE(Exists(RunLog(now - 86401)));
    EXPECT_NE(std::string::npos, ReadFile(Path("backuplog.csv")).find(std::to_string(now - 86401)));
}

TEST_F(LoggerExpiryTest, OpenRunKeepsItsLog)
{
    auto logger = MakeLogger(1);
    int run = logger->StartBackupJob();
    logger->LogOperation(run, Write, "disk", "/early", 1, 1, kT, 0, "OK", "");
    // By its name the first run's log is now three days old, beyond the retention of one day, yet
    // the run has not finished.
    m_Clock.Advance(3 * 86400);
    int later = logger->StartBackupJob();  // expires files older than a day
    ASSERT_GT(later, run);
    logger->LogOperation(run, Write, "disk", "/late", 1, 1, kT, 0, "OK", "");
    logger->FlushLogs();
    // If expiry removed the file of an open run, the lines written later would go to a file that
    // no longer has a name, and /late could not be read back.
    EXPECT_EQ("1,disk,/early,1,1,1700000000,0,OK, ,\n1,disk,/late,1,1,1700000000,0,OK, ,\n",
              ReadFile(Path(RunLog(run))));
}

// Opens files as the real opener does, except the one path and mode the test makes fail or
// sends to a device that refuses every write.
struct FaultyOpener {
    // The state is static because Open is handed over as a plain function and has no object to
    // read it from.
    static inline std::string path;
    static inline std::string mode;
    static inline bool fullDevice = false;
    static FILE* Open(const char* file, const char* fileMode)
    {
        // Path and mode must both match, so the same file can fail for one kind of access and
        // still open for another. Both comparisons are by text, since one side is a std::string.
        if (path == file && mode == fileMode) {
            // Opening /dev/full succeeds, but writes to it fail for lack of space. Because of
            // buffering, the error may not show until the stream is flushed or closed.
            return fullDevice ? fopen("/dev/full", "w") : nullptr;
        }
        return fopen(file, fileMode);
    }
};

// Keeps the faulty opener in place for the length of a scope and then puts the previous one back,
// so a later test does not meet the fault.
class ScopedFaultyOpener {
public:
    ScopedFaultyOpener(const std::string& path, const char* mode, bool fullDevice)
    {
        FaultyOpener::path = path;
        FaultyOpener::mode = mode;
        FaultyOpener::fullDevice = fullDevice;
        m_Previous = VelmorLogger::SetFileOpenerForTesting(&FaultyOpener::Open);
    }
    ~ScopedFaultyOpener() { VelmorLogger::SetFileOpenerForTesting(m_Previous); }

private:
    VelmorLogger::FileOpener m_Previous;
};

TEST_F(LoggerExpiryTest, FailedPassPutsTheSummariesBack)
{
    struct Case {
        const char* what;
        const char* name;
        const char* mode;
        bool fullDevice;
        const char* debugLine;
    };
    // Each case breaks one step of the rewrite: creating the new file, opening the copy to read
    // it, and writing the kept lines. The opening mode tells the steps apart where the file name
    // is the same.
    const Case cases[] = {
        {"new log cannot be created", "backuplog.csv", "w", false, "CheckLogExpiration failed to open new log file: "},
        {"copy cannot be read", "backuplog.csv.bak", "r", false, "CheckLogExpiration failed to open backup log file: "},
        {"new log cannot be written", "backuplog.csv", "w", true, "CheckLogExpiration failed to write new log file: "},
    };
    int64_t now = At("2024-01-02 00:00:00 +0000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a folder of its own, so files left by one case cannot affect the next.
        testutil::TempDir folder;
        m_Clock.Set(now);
        // The first summary started at second 1 and would be dropped by a pass that succeeds, so
        // finding the file unchanged proves that the content was put back.
        std::string summaries = "1,1,1,disk,1,1,1,1,0,OK,old,\n" + std::to_string(now) + "," + std::to_string(now) +
                                ",1,disk,1,1,1,1,0,OK,new,\n";
        ASSERT_TRUE(WriteFile(folder / "backuplog.csv", summaries));
        testutil::RecordingEventSink sink;
        SetDebugMonitorApp(&sink);
        {
            // Declared before the logger and therefore destroyed after it, so everything the
            // logger opens, even while it ends, goes through the faulty opener.
            ScopedFaultyOpener faulty(folder / c.name, c.mode, c.fullDevice);
            VelmorLogger logger(1);
            logger.SetLogDirectory(folder.Path().c_str());
            // A failed expiry must not keep a run from starting.
            EXPECT_GT(logger.StartBackupJob(), 0);
        }
        // The sink is local to this round of the loop, so the monitor has to be detached before
        // the sink goes. The ASSERT below may also leave the test early.
        SetDebugMonitorApp(nullptr);
        EXPECT_EQ(summaries, ReadFile(folder / "backuplog.csv"));
        EXPECT_FALSE(FileExistsUTF8((folder / "backuplog.csv.bak").c_str()));
        // One failure gives exactly one message, naming the file that could not be used.
        ASSERT_EQ(1u, sink.lines.size());
        EXPECT_EQ(std::string(c.debugLine) + folder.Path() + "/" + c.name + "\n", sink.lines[0]);
    }
}

TEST_F(LoggerExpiryTest, CopyLeftByAnInterruptedPassIsRecovered)
{
    int64_t now = At("2024-01-02 00:00:00 +0000");
    m_Clock.Set(now);
    ASSERT_EQ(0, mkdir(Folder().c_str(), 0700));
    std::string kept = std::to_string(now) + "," + std::to_string(now) + ",1,disk,1,1,1,1,0,OK,job,\n";
    // Only the copy exists, as when a pass stopped after setting it aside and before writing the
    // new file. Its first summary is long expired, so the next pass must filter what it recovers,
    // not merely rename the copy.
    ASSERT_TRUE(WriteFile(Path("backuplog.csv.bak"), "1,1,1,disk,1,1,1,1,0,OK,old,\n" + kept));
    auto logger = MakeLogger(1);
    EXPECT_GT(logger->StartBackupJob(), 0);
    EXPECT_EQ(kept, ReadFile(Path("backuplog.csv")));
    EXPECT_FALSE(Exists("backuplog.csv.bak"));
}

// ---------------------------------------------------------------------------------------------
// Readers

TEST_F(LoggerTest, EnumeratesDailyLogsOldestFirst)
{
    auto logger = MakeLogger(30);
    // The files are written out of date order, so the expected result comes from the dates in the
    // names and not from the order of creation. The run log, the summary log and the unrelated
    // file must not be listed.
    for (const char* name : {"daily-20240105.csv", "daily-20231231.csv", "daily-20240101.csv", "backup-5.csv",
                             "backuplog.csv", "other.csv"}) {
        ASSERT_TRUE(WriteFile(Path(name), "12345"));
    }
    // The name fits the pattern of a daily log, so only the check for the type of entry can keep
    // it out.
    ASSERT_EQ(0, mkdir(Path("daily-20240109.csv").c_str(), 0700));  // folders are not listed
    std::unique_ptr<FoundFileList> files(logger->EnumerateOperationLogFiles());
    std::vector<std::string> names;
    for (VFoundFile* file = files->BeginIteration(); file != nullptr; file = files->NextItem(file)) {
        names.push_back(file->fileName);
        EXPECT_EQ(5, file->fileSize);
        EXPECT_GT(file->modifiedTime, 0);
    }
    EXPECT_EQ((std::vector<std::string>{"daily-20231231.csv", "daily-20240101.csv", "daily-20240105.csv"}), names);
}

TEST_F(LoggerTest, ReadsOnlyLogFilesOfItsFolder)
{
    auto logger = MakeLogger(30);
    // These two files exist and can be read, so a name that slipped through would find real
    // content above the log folder and not just fail to open.
    ASSERT_TRUE(WriteFile(m_Folder / "secret.csv", "1,disk,/stolen,1,1,1,1,OK, ,\n"));
    ASSERT_TRUE(WriteFile(m_Folder / "daily-20240101.csv", "1,disk,/stolen,1,1,1,1,OK, ,\n"));
    // A name must be exactly daily- with eight digits or backup- with a number, followed by .csv,
    // with no folder part of any form. 99999999999 is refused because it does not fit a 32-bit run
    // id, and backuplog.csv because it holds summaries, not operations.
    const char* refused[] = {"../secret.csv",
                             "../daily-20240101.csv",
                             "/etc/passwd",
                             "sub/daily-20240101.csv",
                             "./daily-20240101.csv",
                             "daily-20240101.csv/..",
                             "backuplog.csv",
                             "daily-2024010.csv",
                             "daily-2024010a.csv",
                             "backup-.csv",
                             "backup-12.csv.bak",
                             "backup-99999999999.csv",
                             ""};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        try {
            std::unique_ptr<OperationLog> log(logger->LoadOperationLog(name));
            ADD_FAILURE() << "read";
        } catch (const CVException& e) {
            // The refusal is an exception, so a caller can tell a forbidden name from a permitted
            // one whose file is missing, which gives an empty log.
            EXPECT_EQ(xInvalidFilename, e.code);
        }
    }
    // Names of its own logs are read; one that does not exist gives an empty log.
    std::unique_ptr<OperationLog> log(logger->LoadOperationLog("daily-20240101.csv"));
    EXPECT_EQ(0, log->Count());
    // -1 is what StartBackupJob returns when there is no run. Loading it gives an empty log, not
    // an exception.
    std::unique_ptr<OperationLog> run(logger->LoadBackupOperationLog(-1));
    EXPECT_EQ(0, run->Count());
}

// A log folder another user could once write in may hold a link or a file of theirs under a
// log's name: the user's lines (paths, sizes, times) go neither to that user's file nor through
// the link, and what such a file holds is never read as the user's log.
TEST_F(LoggerTest, PlantedLinksAndOtherUsersFilesAreNeitherWrittenNorRead)
{
    auto logger = MakeLogger(30);
    const std::string outside = m_Folder / "outside.txt";
    ASSERT_TRUE(WriteFile(outside, "root only\n"));
    const std::string planted = "1,disk,/planted,1,1,1700000000,1,OK, ,\n";
    const std::string plantedSummary = "1700000000,1700000000,1,disk,1,1,1,1,0,PLANTED,*,\n";
    ASSERT_EQ(0, symlink(outside.c_str(), Path("daily-20231114.csv").c_str()));
    // Giving a file to another user needs root, so that half of the test runs only then. Other
    // users get a second link in its place.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_TRUE(WriteFile(Path("backuplog.csv"), plantedSummary));
        ASSERT_TRUE(WriteFile(Path("backup-1700000000.csv"), planted));
        for (const char* name : {"backuplog.csv", "backup-1700000000.csv"}) {
            ASSERT_EQ(0, chown(Path(name).c_str(), 65534, 65534));
            // The files are open to everyone for writing, so their permissions are not what keeps
            // the logger's lines out of them.
            ASSERT_EQ(0, chmod(Path(name).c_str(), 0666));
        }
    } else {
        ASSERT_EQ(0, symlink(outside.c_str(), Path("backuplog.csv").c_str()));
    }

    logger->LogOperation(0, Write, "disk", "/private/report.doc", 10, 10, kT, 1, "OK", "");
    // The run starts even though its log's name is taken. Its id is kT because the clock has not
    // moved, which is why the planted run log carries 1700000000 in its name.
    const int run = logger->StartBackupJob();
    logger->LogOperation(run, Write, "disk", "/private/run.doc", 10, 10, kT, 1, "OK", "");
    logger->FinishBackupJob(run, kT, 1, "disk", 1, 10, 1, 10, 0, "RESTORE COMPLETE", "");
    logger->FlushLogs();

    EXPECT_EQ("root only\n", ReadFile(outside));
    if (root) {
        // Unchanged content shows that the lines were neither appended to the other user's file
        // nor written over it.
        EXPECT_EQ(plantedSummary, ReadFile(Path("backuplog.csv")));
        EXPECT_EQ(planted, ReadFile(Path("backup-1700000000.csv")));
        std::unique_ptr<BackupLogList> summaries(logger->LoadBackupLog());
        // Both answers are accepted here, no list or an empty one; what matters is that the
        // planted summary does not appear.
        EXPECT_TRUE(summaries == nullptr || Summaries(summaries.get()).empty());
        std::unique_ptr<OperationLog> runLog(logger->LoadBackupOperationLog(kT));
        EXPECT_EQ(0, runLog->Count());
    }
}

// ---------------------------------------------------------------------------------------------
// Summaries as RPC values

TEST_F(LoggerTest, SummaryTravelsAsStruct)
{
    BackupLog record;
    record.backupID = 77;
    // As a signed 32-bit number this is -1294967296, so the receiving side has to read the bits as
    // unsigned to get 3000000000 back.
    record.startTime = 3000000000LL;  // after 2038: travels in 32 bits, comes back unsigned
    record.duration = 9;
    strcpy(record.bucket, "disk");
    record.totalFileCount = 10;
    // This value is not sent. It is set to something other than zero so that the 0 expected after
    // the trip shows it was left out.
    record.totalBackupSize = 999;
    record.backupFileCount = 4;
    record.backupFileSize = 6000000000LL;
    record.errorCount = 1;
    strcpy(record.result, "OK");
    strcpy(record.jobName, "Nightly");

    std::unique_ptr<VXRStruct> value(BackupLogToVXRStruct(record));
    EXPECT_EQ(nullptr, value->Lookup("totalBackupSize"));
    // The struct goes through its text form and is parsed again, so the test also covers how each
    // type is written, including the size beyond 32 bits.
    CStr text = value->Serialize();
    VXRStruct parsed;
    parsed.DeserializeFrom(text);
    BackupLog back = BackupLogFromVXRStruct(parsed);
    EXPECT_EQ(77, back.backupID);
    EXPECT_EQ(3000000000LL, back.startTime);
    EXPECT_EQ(9, back.duration);
    EXPECT_STREQ("disk", back.bucket);
    EXPECT_EQ(10, back.totalFileCount);
    EXPECT_EQ(0, back.totalBackupSize);
    EXPECT_EQ(4, back.backupFileCount);
    EXPECT_EQ(6000000000LL, back.backupFileSize);
    EXPECT_EQ(1, back.errorCount);
    EXPECT_STREQ("OK", back.result);
    EXPECT_STREQ("Nightly", back.jobName);

    // Texts longer than their fields are cut and stay terminated.
    VXRStruct longTexts;
    std::string longText(300, 'x');
    // Supplies the numeric members that the sending side also includes, so the only unusual thing
    // about this struct is the length of its texts.
    for (const char* name : {"backupID", "startTime", "duration", "totalFileCount", "backupFileCount", "errorCount"}) {
        longTexts.Insert(name, 1);
    }
    longTexts.Insert("backupFileSize", 1L);
    longTexts.Insert("bucket", longText.c_str());
    longTexts.Insert("result", longText.c_str());
    longTexts.Insert("jobName", longText.c_str());
    BackupLog cut = BackupLogFromVXRStruct(longTexts);
    // The limits count characters without the terminator: 300 are given, exactly the maximum for
    // the field is kept, and the end of the text still follows.
    EXPECT_EQ(std::string(kBackupLogBucketMax, 'x'), cut.bucket);
    EXPECT_EQ(std::string(kBackupLogResultMax, 'x'), cut.result);
    EXPECT_EQ(std::string(kBackupLogJobNameMax, 'x'), cut.jobName);
}

// ---------------------------------------------------------------------------------------------
// RPC methods

class NoDefaultObject : public VXRCallable {
public:
    // Passed to the dispatcher as its default object. Each request in these tests carries the
    // logger's handle, so a call that arrives here was routed wrongly.
    void HandleMethodCall(VXRDispatcher*, VXRMethodCall*, VXRMethodResponse*) override { ADD_FAILURE(); }
};

class LoggerRPCTest : public LoggerTest {
protected:
    LoggerRPCTest()
    {
        // A raw pointer, because the dispatcher can delete the logger itself when logger.Delete is
        // called. With retention 0 the logger only reads, so the tests place the log files
        // themselves.
        m_Logger = new VelmorLogger(0);
        m_Logger->SetLogDirectory(Folder().c_str());
        m_Handle = m_Dispatcher.RegisterCallable(m_Logger);
    }
    // Passing true has the dispatcher delete the logger along with its registration; nothing else
    // in the fixture frees it.
    ~LoggerRPCTest() override { m_Dispatcher.UnregisterCallable(m_Handle, true); }

    // Calls the method on the logger and returns its "return" text.
    std::string Call(const char* method, const char* name = nullptr, const char* text = nullptr, int number = 0)
    {
        VXRMethodCall call(method);
        call.AddParam("objectHandle", m_Handle);
        // The parameter is sent as text when a text is given and as a number when the text is
        // null: ("backupJobID", nullptr, 42) sends the int 42. Without a name, only the handle is
        // sent.
        if (name != nullptr && text != nullptr) {
            call.AddParam(name, text);
        } else if (name != nullptr) {
            call.AddParam(name, number);
        }
        call.EndParams();
        // Request and answer both pass through their text form, as they would between two
        // processes.
        CStr answer = m_Dispatcher.HandleRequest(&m_Default, call.GetText());
        VXRMethodResponse response;
        response.Deserialize(answer);
        // Tells a method without a result apart from one that returns an empty string.
        if (!response.ContainsParam("return")) {
            return "<none>";
        }
        VXRValue* value = response.GetValueParam("return");
        std::string result = value->GetCheckedString().GetString();
        // The value belongs to the caller. Its text was copied into result beforehand, so it can
        // be freed here.
        delete value;
        return result;
    }

    VXRDispatcher m_Dispatcher;
    NoDefaultObject m_Default;
    VelmorLogger* m_Logger;
    int m_Handle;
};

TEST_F(LoggerRPCTest, ServesTheLogs)
{
    ASSERT_TRUE(WriteFile(Path("daily-20240101.csv"), "1,disk,/a,1,2,1700000000,3,OK, ,\n"));
    ASSERT_TRUE(
        WriteFile(Path("backup-42.csv"), "5,disk,/it's <here>,1,2,1700000000,3,xFileNotFound,gone&comma; sorry,\n"));
    ASSERT_TRUE(WriteFile(Path("backuplog.csv"), "42,1700000000,3,disk,10,20,1,2,0,OK,*,\n"
                                                 "43,1700000100,4,d<&>,10,5000000000,1,6000000000,0,OK,Job 'A',\n"));

    // The blank stored for empty details is passed on as it is, not turned into an empty
    // attribute.
    EXPECT_EQ("<operationLog><info opType='1' bucket='disk' remotePath='/a' fileSize='1' amountTransferred='2' "
              "startTime='1700000000' duration='3' result='OK' details=' ' /></operationLog>",
              Call("logger.LoadOperationLog", "filename", "daily-20240101.csv"));
    // A permitted name without a file gives an empty element and no error, the same as when the
    // logger is called directly.
    EXPECT_EQ("<operationLog></operationLog>", Call("logger.LoadOperationLog", "filename", "daily-20240102.csv"));
    // The attributes stand in single quotes, so an apostrophe must be escaped, and so must "<";
    // ">" is left alone. The stored &comma; has already become a comma again.
    EXPECT_EQ("<operationLog><info opType='5' bucket='disk' remotePath='/it&apos;s &lt;here>' fileSize='1' "
              "amountTransferred='2' startTime='1700000000' duration='3' result='xFileNotFound' details='gone, sorry' "
              "/></operationLog>",
              Call("logger.LoadBackupOperationLog", "backupJobID", nullptr, 42));
    // The newest summary comes first and the job name "*" becomes empty. Unlike the struct form of
    // a summary, this one includes totalBackupSize.
    EXPECT_EQ("<backupLog>"
              "<entry backupID='43' startTime='1700000100' duration='4' bucket='d&lt;&amp;>' totalFileCount='10' "
              "totalBackupSize='5000000000' backupFileCount='1' backupFileSize='6000000000' errorCount='0' "
              "result='OK' jobName='Job &apos;A&apos;' />"
              "<entry backupID='42' startTime='1700000000' duration='3' bucket='disk' totalFileCount='10' "
              "totalBackupSize='20' backupFileCount='1' backupFileSize='2' errorCount='0' result='OK' jobName='' />"
              "</backupLog>",
              Call("logger.LoadBackupLog"));
}

TEST_F(LoggerRPCTest, SmallAnswers)
{
    // Called directly, the logger returns null when there is no summary file; over RPC that
    // becomes an empty element.
    EXPECT_EQ("<backupLog></backupLog>", Call("logger.LoadBackupLog"));
    EXPECT_EQ("<foundFiles></foundFiles>", Call("logger.EnumerateOperationLogFiles"));

    ASSERT_TRUE(WriteFile(Path("daily-20240101.csv"), "x"));
    std::string listed = Call("logger.EnumerateOperationLogFiles");
    // Only the start of the answer and the size are compared, because the modification time
    // differs from run to run.
    EXPECT_EQ(0u, listed.find("<foundFiles><foundFile fileName='daily-20240101.csv' ")) << listed;
    EXPECT_NE(std::string::npos, listed.find(" fileSize='1' ")) << listed;
}

TEST_F(LoggerRPCTest, LastModifiedTimeIsAnInt)
{
    ASSERT_TRUE(WriteFile(Path("backuplog.csv"), ""));
    // The first entry is the access time and the second the modification time. A fixed time long
    // past cannot be confused with the moment at which the file was written.
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, Path("backuplog.csv").c_str(), times, 0));
    // The request is built by hand because Call reads the result as a string, while this method
    // returns an int.
    VXRMethodCall call("logger.GetLastModifiedTime");
    call.AddParam("objectHandle", m_Handle);
    call.EndParams();
    VXRMethodResponse response;
    response.Deserialize(m_Dispatcher.HandleRequest(&m_Default, call.GetText()));
    EXPECT_EQ(1600000000, response.GetIntParam("return"));
}

TEST_F(LoggerRPCTest, RefusesOtherFilesAndUnknownMethods)
{
    // The file really exists one level above the log folder, so a refusal cannot be mistaken for a
    // missing file.
    ASSERT_TRUE(WriteFile(m_Folder / "daily-20240101.csv", "1,disk,/a,1,2,1700000000,3,OK, ,\n"));
    try {
        Call("logger.LoadOperationLog", "filename", "../daily-20240101.csv");
        ADD_FAILURE() << "read a file outside the log folder";
    } catch (const CVException& e) {
        // The code the logger threw reaches the caller unchanged through the dispatcher and the
        // response.
        EXPECT_EQ(xInvalidFilename, e.code);
    }
    try {
        Call("logger.Rename");
        ADD_FAILURE();
    } catch (const CVException& e) {
        EXPECT_EQ(xMethodNotFound, e.code);
        EXPECT_STREQ("Method logger.Rename not recognized.", e.errorDetails.GetString());
    }
}

TEST_F(LoggerRPCTest, DeleteEndsTheLoggerAfterItsAnswer)
{
    // Delete answers without a return value.
    EXPECT_EQ("<none>", Call("logger.Delete"));
    EXPECT_EQ(nullptr, m_Dispatcher.GetCallableByHandle(m_Handle));
    EXPECT_EQ(0, m_Dispatcher.PendingDeletionCount());  // deleted once the call was answered
    // The handle is used up and m_Logger points to freed memory, so the fixture's destructor must
    // not be given the old handle again.
    m_Handle = -1;
}

}  // namespace
