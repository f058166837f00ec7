// The "What to Backup" page's counting without a display: a job of named folders and an oracle
// that answers each folder's count from a script, tick by tick. Covers the rows and the total
// line a count leaves, the order of the oracle calls, a failing call, removing folders, a page
// hidden without being left, and leaving with a cancel that works or fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BackupJobOracle.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "FoundationTestUtil.h"
#include "VelmorDebug.h"
#include "WhatToBackupCount.h"

namespace {

// One answer of a folder's count: what GetEnumerationCounts says and whether the count still runs.
struct Answer {
    int files;
    int64_t bytes;
    bool running;
};

// Answers each folder's count from `script` (by folder name), one answer per tick (the last one
// repeated), records every call as "start <folder>", "counts", "running" or "cancel", and fails
// the calls whose first word is in `failing`, as a lost service does.
class ScriptedOracle : public IBackupJobOracle {
public:
    void StartBackupEnumeration(BackupDirectoryConfig* folder, bool countTypes) override
    {
        EXPECT_FALSE(countTypes) << "the page shows no counts per type";
        Call("start", std::string(" ") + folder->directoryName.value.GetString());
        m_Folder = folder->directoryName.value.GetString();
        m_Tick = 0;
    }
    void CancelBackupEnumeration() override
    {
        Call("cancel");
        m_Folder.clear();
    }
    void GetEnumerationCounts(int& count, int64_t& size) override
    {
        Call("counts");
        count = Current().files;
        size = Current().bytes;
    }
    bool BackupEnumerationActive() override
    {
        Call("running");
        bool running = Current().running;
        ++m_Tick;
        return running;
    }

    std::map<std::string, std::vector<Answer>> script;
    std::set<std::string> failing;
    std::vector<std::string> calls;

private:
    void Call(const std::string& what, const std::string& detail = "")
    {
        calls.push_back(what + detail);
        if (failing.count(what) != 0) {
            throw CVException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", "%s",
                              ("Transport error during " + what).c_str());
        }
    }
    const Answer& Current()
    {
        static const Answer nothing{0, 0, false};
        auto found = script.find(m_Folder);
        if (found == script.end() || found->second.empty()) {
            return nothing;
        }
        size_t index = std::min(m_Tick, found->second.size() - 1);
        return found->second[index];
    }
    std::string m_Folder;
    size_t m_Tick = 0;
};

// "folder | files | size" per row.
std::vector<std::string> RowTexts(const WhatToBackupCount& count)
{
    std::vector<std::string> rows;
    for (const WhatToBackupCount::Row& row : count.GetRows()) {
        rows.push_back(row.folder + " | " + row.files + " | " + row.size);
    }
    return rows;
}

// "<type> <code> <text>" per exception report the debug sink passed on.
std::vector<std::string> ReportTexts(const testutil::RecordingEventSink& sink)
{
    std::vector<std::string> texts;
    for (const testutil::RecordingEventSink::Report& report : sink.reports) {
        texts.push_back(std::to_string(static_cast<int>(report.type)) + " " + std::to_string(report.code) + " " +
                        report.text);
    }
    return texts;
}

const std::string kCountFailed = "2 110 Unable to count the files of a backup folder";
const std::string kCancelFailed = "2 110 Unable to cancel the count of a backup folder";

class WhatToBackupCountTest : public testing::Test {
protected:
    void SetUp() override
    {
        SetDebugMonitorApp(&sink);
        velmorDebugLevel = 2;
    }
    void TearDown() override { SetDebugMonitorApp(nullptr); }

    // Adds a folder of that name to the job with its script; returns its id.
    int AddFolder(const std::string& name, const std::vector<Answer>& answers = {{0, 0, false}})
    {
        auto* folder = new BackupDirectoryConfig();
        folder->directoryName.value = name.c_str();
        job->AddBackupDirectoryConfig(folder);
        oracle.script[name] = answers;
        return folder->backupDirectoryID.value;
    }
    std::vector<std::string> JobFolders()
    {
        std::vector<std::string> names;
        ConfigList<BackupDirectoryConfig>& list = job->backupDirectories;
        for (BackupDirectoryConfig* folder = list.BeginIteration(); folder != nullptr; folder = list.NextItem(folder)) {
            names.push_back(folder->directoryName.value.GetString());
        }
        return names;
    }
    // Ticks a shown page until the counting stops; false when it did not within the bound.
    bool TickUntilStopped()
    {
        for (int tick = 0; tick < 50; ++tick) {
            if (!count.IsCounting()) {
                return true;
            }
            count.Tick(true);
        }
        return !count.IsCounting();
    }

    testutil::CleanDebugSink cleanSink;
    testutil::RecordingEventSink sink;
    std::unique_ptr<BackupJobConfig> job = std::make_unique<BackupJobConfig>();
    ScriptedOracle oracle;
    WhatToBackupCount count{&oracle, job.get()};
};

}  // namespace

TEST_F(WhatToBackupCountTest, EachFolderIsCountedInTurnIntoItsRowThenTheTotalIsShown)
{
    const int64_t kGiB = 1024LL * 1024 * 1024;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<Answer>>> folders;
        std::vector<std::string> rows;
        std::string total;
    };
    const Case cases[] = {
        {"three folders, the first over two ticks",
         {{"/alpha", {{1, 1000, true}, {3, 6000, false}}},
          {"/beta", {{1, 100000, false}}},
          {"/empty", {{0, 0, false}}}},
         {"/alpha | 3 | 5 KB", "/beta | 1 | 97 KB", "/empty | 0 | 0 bytes"},
         "Total Backup Size: 4 files (103 KB)"},
        {"files of no size still make a total",
         {{"/zero", {{2, 0, false}}}},
         {"/zero | 2 | 0 bytes"},
         "Total Backup Size: 2 files (0 bytes)"},
        {"nothing found leaves the line empty",
         {{"/empty", {{0, 0, false}}}, {"/empty2", {{0, 0, false}}}},
         {"/empty | 0 | 0 bytes", "/empty2 | 0 | 0 bytes"},
         ""},
        {"sizes beyond 32 bits",
         {{"/big", {{1, 3 * kGiB, false}}}, {"/bigger", {{2, 2 * kGiB, false}}}},
         {"/big | 1 | 3.00 GB", "/bigger | 2 | 2.00 GB"},
         "Total Backup Size: 3 files (5.00 GB)"},
        {"a job without folders", {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        job->backupDirectories.Clear(true);
        for (const auto& folder : c.folders) {
            AddFolder(folder.first, folder.second);
        }
        count.Start();
        ASSERT_TRUE(TickUntilStopped());
        EXPECT_EQ(c.rows, RowTexts(count));
        EXPECT_EQ(c.total, count.GetTotalText());
        EXPECT_EQ(c.folders.empty() ? WhatToBackupCount::kIdle : WhatToBackupCount::kDone, count.GetState());
    }
    EXPECT_TRUE(sink.reports.empty());
}

TEST_F(WhatToBackupCountTest, ARunningCountShowsItsFilesSoFarAndTheLastFolderIsCancelledOnceDone)
{
    AddFolder("/alpha", {{1, 1000, true}, {3, 6000, false}});
    AddFolder("/beta", {{1, 100000, false}});
    count.Start();
    EXPECT_EQ(WhatToBackupCount::kCounting, count.GetState());
    EXPECT_EQ((std::vector<std::string>{"/alpha |  | ", "/beta |  | "}), RowTexts(count));

    count.Tick(true);
    EXPECT_EQ(WhatToBackupCount::kCounting, count.GetState());
    EXPECT_EQ((std::vector<std::string>{"/alpha | 1 | 1000 bytes", "/beta |  | "}), RowTexts(count));
    EXPECT_EQ("", count.GetTotalText()) << "the total waits for the last folder";

    ASSERT_TRUE(TickUntilStopped());
    EXPECT_EQ((std::vector<std::string>{"start /alpha", "counts", "running", "counts", "running", "start /beta",
                                        "counts", "running", "cancel"}),
              oracle.calls);
    EXPECT_EQ(2, count.GetCountsStarted());
    // Further ticks (the timer's last ones) ask nothing.
    count.Tick(true);
    EXPECT_EQ(9u, oracle.calls.size());

    // Shown again: counted afresh from the first folder, with the rows and the total emptied.
    oracle.calls.clear();
    count.Start();
    EXPECT_EQ((std::vector<std::string>{"/alpha |  | ", "/beta |  | "}), RowTexts(count));
    EXPECT_EQ("", count.GetTotalText());
    EXPECT_EQ((std::vector<std::string>{"start /alpha"}), oracle.calls);
    ASSERT_TRUE(TickUntilStopped());
    EXPECT_EQ("Total Backup Size: 4 files (103 KB)", count.GetTotalText());
}

TEST_F(WhatToBackupCountTest, AFailingCallStopsTheCountAfterOneTryAndIsLogged)
{
    struct Case {
        const char* failing;
        int okTicks;  // ticks that go well before the call starts failing
        std::vector<std::string> rows;
        std::vector<std::string> lastCalls;  // from the failing tick on
    };
    const Case cases[] = {
        {"counts", 0, {"/alpha |  | ", "/beta |  | "}, {"counts"}},
        {"running", 1, {"/alpha | 3 | 5 KB", "/beta |  | "}, {"counts", "running"}},
        // The next folder's count cannot be started.
        {"start", 1, {"/alpha | 3 | 5 KB", "/beta |  | "}, {"counts", "running", "start /beta"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        job->backupDirectories.Clear(true);
        AddFolder("/alpha", {{1, 1000, true}, {3, 6000, false}});
        AddFolder("/beta", {{1, 100000, false}});
        oracle.failing.clear();
        sink.reports.clear();
        count.Start();
        for (int tick = 0; tick < c.okTicks; ++tick) {
            count.Tick(true);
        }
        oracle.failing.insert(c.failing);
        oracle.calls.clear();
        count.Tick(true);
        EXPECT_EQ(WhatToBackupCount::kFailed, count.GetState());
        EXPECT_EQ(c.lastCalls, oracle.calls);
        // The next ticks ask nothing: a lost service is not asked four times a second.
        count.Tick(true);
        count.Tick(true);
        EXPECT_EQ(c.lastCalls, oracle.calls);
        EXPECT_EQ(c.rows, RowTexts(count)) << "the rows keep what they showed";
        EXPECT_EQ("", count.GetTotalText());
        EXPECT_EQ((std::vector<std::string>{kCountFailed}), ReportTexts(sink));
    }

    // The service answers again: the next start counts everything.
    oracle.failing.clear();
    count.Start();
    ASSERT_TRUE(TickUntilStopped());
    EXPECT_EQ("Total Backup Size: 4 files (103 KB)", count.GetTotalText());
}

TEST_F(WhatToBackupCountTest, AFirstCountThatCannotStartIsLoggedWithTheFoldersListed)
{
    AddFolder("/alpha");
    AddFolder("/beta");
    oracle.failing.insert("start");
    EXPECT_NO_THROW(count.Start());
    EXPECT_EQ(WhatToBackupCount::kFailed, count.GetState());
    EXPECT_EQ((std::vector<std::string>{"/alpha |  | ", "/beta |  | "}), RowTexts(count));
    EXPECT_EQ((std::vector<std::string>{kCountFailed}), ReportTexts(sink));
    count.Tick(true);
    EXPECT_EQ((std::vector<std::string>{"start /alpha"}), oracle.calls);
}

TEST_F(WhatToBackupCountTest, RemovingAFolderStartsOverFromTheFirstFolderLeft)
{
    const int alpha = AddFolder("/alpha", {{1, 1000, true}});  // never ends on its own
    AddFolder("/beta", {{1, 100000, false}});
    const int gamma = AddFolder("/gamma", {{2, 2048, false}});
    count.Start();
    count.Tick(true);
    ASSERT_EQ(WhatToBackupCount::kCounting, count.GetState());

    // The folder under count goes: the job loses it at once, and the count restarts on beta
    // with empty rows and totals.
    oracle.calls.clear();
    count.Remove(alpha);
    EXPECT_EQ((std::vector<std::string>{"/beta", "/gamma"}), JobFolders());
    EXPECT_EQ((std::vector<std::string>{"/beta |  | ", "/gamma |  | "}), RowTexts(count));
    EXPECT_EQ((std::vector<std::string>{"start /beta"}), oracle.calls);
    ASSERT_TRUE(TickUntilStopped());
    EXPECT_EQ((std::vector<std::string>{"/beta | 1 | 97 KB", "/gamma | 2 | 2 KB"}), RowTexts(count));
    EXPECT_EQ("Total Backup Size: 3 files (99 KB)", count.GetTotalText());

    // The last folder goes once the count is done: beta alone is counted again.
    count.Remove(gamma);
    EXPECT_EQ((std::vector<std::string>{"/beta"}), JobFolders());
    EXPECT_EQ("", count.GetTotalText());
    ASSERT_TRUE(TickUntilStopped());
    EXPECT_EQ((std::vector<std::string>{"/beta | 1 | 97 KB"}), RowTexts(count));
    EXPECT_EQ("Total Backup Size: 1 files (97 KB)", count.GetTotalText());

    // A folder the job no longer holds only starts over.
    count.Remove(alpha);
    EXPECT_EQ((std::vector<std::string>{"/beta"}), JobFolders());
    EXPECT_EQ(WhatToBackupCount::kCounting, count.GetState());

    // The only folder goes: nothing is left to count.
    oracle.calls.clear();
    count.Remove(count.GetRows().front().directoryId);
    EXPECT_TRUE(JobFolders().empty());
    EXPECT_TRUE(count.GetRows().empty());
    EXPECT_EQ(WhatToBackupCount::kIdle, count.GetState());
    EXPECT_TRUE(oracle.calls.empty());
}

TEST_F(WhatToBackupCountTest, AHiddenPageStopsAtItsNextTickWithoutTouchingTheJob)
{
    AddFolder("/alpha", {{1, 1000, true}, {3, 6000, false}});
    AddFolder("/beta");
    count.Start();
    count.Tick(true);
    oracle.calls.clear();

    // The window retired the page and then freed the working copy the job lived in (the
    // sanitizer sees a tick that reads it).
    job.reset();
    count.Tick(false);
    EXPECT_EQ(WhatToBackupCount::kIdle, count.GetState());
    count.Tick(true);
    EXPECT_TRUE(oracle.calls.empty());
    EXPECT_EQ((std::vector<std::string>{"/alpha | 1 | 1000 bytes", "/beta |  | "}), RowTexts(count));
}

TEST_F(WhatToBackupCountTest, LeavingCancelsTheServicesCountAndAFailedCancelIsOnlyLogged)
{
    AddFolder("/alpha", {{1, 1000, true}});
    count.Start();
    count.Tick(true);
    oracle.calls.clear();
    count.Leave();
    EXPECT_EQ(WhatToBackupCount::kIdle, count.GetState());
    EXPECT_EQ((std::vector<std::string>{"cancel"}), oracle.calls);
    count.Tick(true);
    EXPECT_EQ(1u, oracle.calls.size()) << "a left page asks nothing more";
    EXPECT_TRUE(sink.reports.empty());

    // A service that cannot be told to drop the count does not keep the user on the page.
    count.Start();
    oracle.failing.insert("cancel");
    EXPECT_NO_THROW(count.Leave());
    EXPECT_EQ(WhatToBackupCount::kIdle, count.GetState());
    EXPECT_EQ((std::vector<std::string>{kCancelFailed}), ReportTexts(sink));

    // Nor does it hide a total already known when the last folder's count is dropped.
    sink.reports.clear();
    oracle.script["/alpha"] = {{3, 6000, false}};
    count.Start();
    ASSERT_TRUE(TickUntilStopped());
    EXPECT_EQ(WhatToBackupCount::kDone, count.GetState());
    EXPECT_EQ("Total Backup Size: 3 files (5 KB)", count.GetTotalText());
    EXPECT_EQ((std::vector<std::string>{kCancelFailed}), ReportTexts(sink));
}
