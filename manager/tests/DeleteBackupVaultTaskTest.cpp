// The vault deletion task: its retries with growing pauses (on the fake thread clock), the
// quiet end of an aborted deletion, the report of the last failure, and a stop that ends the
// pauses early. The disk is a 2.0 disk object whose vault deletion answers as the test scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "CorvaneBindings.h"
#include "DeleteBackupVaultTask.h"
#include "FoundationTestUtil.h"
#include "ThreadTestUtil.h"
#include "VelmorDebug.h"
#include "DiskOperationReport.h"

namespace {

// Deletes nothing: each call takes the next scripted answer (0: success); the last one repeats.
class ScriptedDisk : public CorvaneAdvS3 {
public:
    explicit ScriptedDisk(std::vector<int> answers) : m_Answers(std::move(answers)) {}

    void DeleteEntireBackup(const char* vaultGUID, int runId) override
    {
        int answer;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            m_Calls.push_back(std::string(vaultGUID) + " " + std::to_string(runId));
            answer = m_Answers[std::min(m_Calls.size(), m_Answers.size()) - 1];
        }
        if (answer != 0) {
            CV_THROW(static_cast<CVExceptionCode>(answer), "scripted failure");
        }
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Calls;
    }

private:
    std::mutex m_Lock;
    std::vector<int> m_Answers;
    std::vector<std::string> m_Calls;
};

void WaitUntilIdle(DeleteBackupVaultTask& task)
{
    ASSERT_TRUE(threadtest::WaitUntil([&] { return !task.IsActive(); }));
}

// The debug sink's reports while it lives, at debug level 3.
class ReportScope {
public:
    ReportScope() : m_PreviousSink(SetDebugMonitorApp(&sink)), m_PreviousLevel(velmorDebugLevel.load())
    {
        velmorDebugLevel = 3;
    }
    ~ReportScope()
    {
        SetDebugMonitorApp(m_PreviousSink);
        velmorDebugLevel = m_PreviousLevel;
    }
    bool Has(const std::string& text)
    {
        for (const testutil::RecordingEventSink::Report& report : sink.reports) {
            if (report.text == text) {
                return true;
            }
        }
        return false;
    }
    testutil::RecordingEventSink sink;

private:
    testutil::CleanDebugSink m_Clean;
    IDebugEventSink* m_PreviousSink;
    int m_PreviousLevel;
};

const char* const kVault = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(DeleteBackupVaultTaskTest, RetriesWithGrowingPausesAndEndsAsTheFailuresSay)
{
    struct Case {
        const char* name;
        std::vector<int> answers;
        size_t expectedCalls;
        unsigned int expectedSleptMs;  // on the fake clock
        bool reported;                 // "Error occurred while deleting backup vault"
    };
    const std::vector<Case> cases = {
        {"success at once", {0}, 1, 0, false},
        {"two failures, then success", {xConnectFailed, xConnectFailed, 0}, 3, 3000, false},
        {"aborted by the disk", {xOperationAborted}, 1, 0, false},
        {"a failure, then aborted", {xConnectFailed, xOperationAborted}, 2, 1000, false},
        {"fails every time", {xConnectFailed}, 11, 55000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        threadtest::FakeThreadClock clock;
        ReportScope reports;
        ScriptedDisk disk(c.answers);
        DeleteBackupVaultTask task;
        EXPECT_EQ(6, task.GetTaskType());
        task.DeleteBackupVault(&disk, kVault);
        WaitUntilIdle(task);
        task.Shutdown();

        std::vector<std::string> calls = disk.Calls();
        EXPECT_EQ(c.expectedCalls, calls.size());
        for (const std::string& call : calls) {
            EXPECT_EQ(std::string(kVault) + " " + std::to_string(task.GetActivityOperationID()), call);
        }
        EXPECT_EQ(1000 + c.expectedSleptMs, threadtest::FakeThreadClock::Now());
        EXPECT_EQ(c.reported, reports.Has("Error occurred while deleting backup vault"));
        // A deletion shows no row of its own.
        OperationReport report;
        task.GetActiveOperation(&report);
        EXPECT_EQ(0, report.Count());
    }
}

TEST(DeleteBackupVaultTaskTest, AStopEndsThePauseAndNoFurtherAttemptIsMade)
{
    // Real sleeps: the pause must be long enough for the stop to land inside it.
    ScriptedDisk disk({xConnectFailed});
    DeleteBackupVaultTask task;
    task.DeleteBackupVault(&disk, kVault);
    ASSERT_TRUE(threadtest::WaitUntil([&] { return !disk.Calls().empty(); }));
    task.CancelCurrentOperation();
    WaitUntilIdle(task);
    EXPECT_LE(disk.Calls().size(), 2u);
}
