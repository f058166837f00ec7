// What the shell's window tests share: the application object made beside the harness's own
// (the harness's application stays the toolkit's instance, so its loop drives both), with the
// toolkit's exit and the windows not yet in this build replaced by counters; a transport that
// records every call with its time; and the monitor's boxes answered and recorded.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wx/evtloop.h>

#include "CVConfiguration.h"
#include "CVMConfiguration.h"
#include "CVMTaskBarIcon.h"
#include "CorvaneMonitorApp.h"
#include "DiskOperationReport.h"
#include "FoundationTestUtil.h"
#include "MonitorMessageBox.h"
#include "VXRMethodCall.h"
#include "VXRTransport.h"
#include "WxTestHarness.h"

namespace shelltest {

class TestMonitorApp : public CorvaneMonitorApp {
public:
    // The harness's loop stands for the program's main loop: the toolkit ends that one only
    // while it is the loop that runs, so an end asked from a dialog's loop is counted apart.
    void EndToolkit() override
    {
        ++toolkitEnds;
        if (wxEventLoopBase::GetActive() != mainLoop) {
            ++toolkitEndsFromADialogLoop;
        }
    }
    wxEventLoopBase* ToolkitMainLoop() const override { return mainLoop; }
    void PromptForMonitorStartupPassword() override { ++passwordPrompts; }
    void ShowExceptionBox(ExceptionType type, const CVException& exception, const char* context) override
    {
        exceptionBoxes.push_back(std::to_string(static_cast<int>(type)) + " " + context + ": " +
                                 exception.codeString.GetString() + " " + exception.errorDetails.GetString());
    }

    // The relay connector is made only for tests that log in through it; the others choose the
    // service themselves.
    void ShowGatewayConnector() override
    {
        ++gatewayConnectorShows;
        if (realGatewayConnector) {
            CorvaneMonitorApp::ShowGatewayConnector();
        }
    }

    std::atomic<int> toolkitEnds{0};
    int toolkitEndsFromADialogLoop = 0;
    wxEventLoopBase* mainLoop = wxEventLoopBase::GetActive();
    int passwordPrompts = 0;
    bool realGatewayConnector = false;
    int gatewayConnectorShows = 0;
    std::vector<std::string> exceptionBoxes;
};

// Makes and deletes the application object without it taking the toolkit's instance over.
struct AppDeleter {
    void operator()(TestMonitorApp* app) const
    {
        // The toolkit's event handler removes itself from the application's list of handlers
        // with pending events only while it is the instance; here the harness's is, so the
        // thread that posts is stopped and the application leaves that list first.
        wxAppConsole* harness = wxApp::GetInstance();
        app->GetConnection().ShutdownAndWait();
        app->DeletePendingEvents();
        harness->RemovePendingEventHandler(app);
        delete app;
        wxApp::SetInstance(harness);
    }
};
using AppPointer = std::unique_ptr<TestMonitorApp, AppDeleter>;

inline AppPointer MakeApp()
{
    wxAppConsole* harness = wxApp::GetInstance();
    AppPointer app(new TestMonitorApp());
    wxApp::SetInstance(harness);
    return app;
}

// Records the method, the call's text and the time of every call, then hands it on.
class RecordingTransport : public VXRTransport {
public:
    struct Call {
        std::string method;
        std::string text;
        std::chrono::steady_clock::time_point when;
    };
    explicit RecordingTransport(VXRTransport* inner) : m_Inner(inner) {}
    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override
    {
        {
            std::lock_guard<std::mutex> scope(m_Lock);
            m_Calls.push_back(
                {call->GetMethodName().GetString(), call->GetText().GetString(), std::chrono::steady_clock::now()});
        }
        m_Inner->Perform(call, response, timeout);
    }
    std::vector<Call> Calls(const std::string& method)
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        std::vector<Call> found;
        for (const Call& call : m_Calls) {
            if (call.method == method) {
                found.push_back(call);
            }
        }
        return found;
    }
    size_t Count(const std::string& method) { return Calls(method).size(); }

private:
    std::mutex m_Lock;
    std::vector<Call> m_Calls;
    std::unique_ptr<VXRTransport> m_Inner;
};

// The running and queued operations the recording manager reports, and the disks and jobs of a
// configuration.
// One scripted operation row.
struct Row {
    OperationType type;
    uint32_t id;
    const char* path;
    uint32_t elapsed;
    int64_t progress;
    int64_t maximum;
};

// What the recording manager reports per disk; the test changes it while the service polls.
class Script {
public:
    void SetActive(int bucketID, std::vector<Row> rows)
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Active[bucketID] = std::move(rows);
    }
    void SetPending(int bucketID, std::vector<Row> rows, int extraOperations, int64_t extraSize)
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Pending[bucketID] = {std::move(rows), extraOperations, extraSize};
    }
    // The recording manager's report maker (runs on the service's thread).
    OperationReport* Make(int bucketID, bool pending)
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        auto* report = new OperationReport();
        report->extraOperations = 0;
        report->extraSize = 0;
        const std::vector<Row>* rows = nullptr;
        if (!pending && m_Active.count(bucketID) != 0) {
            rows = &m_Active[bucketID];
        } else if (pending && m_Pending.count(bucketID) != 0) {
            rows = &m_Pending[bucketID].rows;
            report->extraOperations = m_Pending[bucketID].extraOperations;
            report->extraSize = m_Pending[bucketID].extraSize;
        }
        if (rows != nullptr) {
            for (const Row& row : *rows) {
                report->AddEntry(row.type, row.id, row.path, row.maximum, row.elapsed, row.progress);
            }
        }
        return report;
    }

private:
    struct Pending {
        std::vector<Row> rows;
        int extraOperations = 0;
        int64_t extraSize = 0;
    };
    std::mutex m_Lock;
    std::map<int, std::vector<Row>> m_Active;
    std::map<int, Pending> m_Pending;
};

inline BucketConfig* AddDisk(GlobalConfig& config, int id, const char* name, const char* mountPath)
{
    auto* disk = new BucketConfig();
    disk->bucketName.Set(name);
    disk->bucketDisabledFeatures.value = 0;
    if (mountPath != nullptr) {
        disk->networkDrive.Set(PlatformLinux, mountPath);
    }
    config.AddBucketConfig(disk);
    disk->bucketID.value = id;  // after the list numbered it
    return disk;
}

inline void AddJob(BucketConfig* disk, int id, const char* name, BackupJobType type)
{
    auto* job = new BackupJobConfig();
    job->jobName.Set(name);
    job->backupJobType.value = type;
    disk->AddBackupJobConfig(job);
    job->backupJobID.value = id;  // after the disk numbered it
}

// A tray host on the harness's display for the life of the object.
class TrayHost {
public:
    TrayHost()
    {
        m_Pid = fork();
        if (m_Pid == 0) {
            execlp("trayer", "trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                   "--SetDockType", "false", "--transparent", "false", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~TrayHost()
    {
        if (m_Pid > 0) {
            kill(m_Pid, SIGTERM);
            waitpid(m_Pid, nullptr, 0);
        }
    }

private:
    pid_t m_Pid = -1;
};

// The set-up every window test of the shell shares: the harness, a private HOME for the
// monitor's settings file, a tray wait that ends at once, and the boxes answered with OK.
class ShellWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        corvane_test::WxTestHarness::Get();
        const char* home = getenv("HOME");
        m_PreviousHome = home != nullptr ? home : "";
        setenv("HOME", m_Home.Path().c_str(), 1);
        {
            // The no-backups prompt has been answered, so that a window whose service has no
            // job does not ask in the middle of a test; the prompt's own tests clear it.
            // The file lives in the home's settings folder, which must exist for it to be written.
            mkdir((m_Home.Path() + "/.corvane").c_str(), 0700);
            CVMConfiguration answered;
            answered.SaveSetting("prompt.nobackup", "Corvane 3.32.0 Duzav Odudozu z64");
            if (!answered.SaveSettingsFile(CorvaneMonitorApp::kSettingsFileName)) {
                ADD_FAILURE() << "the monitor's settings file cannot be written in " << m_Home.Path();
            }
        }
        m_Clock = 0;
        CVMTaskBarIcon::SetWaitFunctionsForTesting([](int) {}, [this]() { return m_Clock += 30; });
        m_PreviousBoxes =
            SetMonitorMessageBoxHandlerForTesting([this](const wxString& message, const wxString& caption, long) {
                boxes.push_back(std::string(caption.utf8_str()) + ": " + std::string(message.utf8_str()));
                return wxOK;
            });
        m_Level = velmorDebugLevel;
        ResetMonitorEndRequestForTesting();
    }
    void TearDown() override
    {
        SetMonitorMessageBoxHandlerForTesting(m_PreviousBoxes);
        CVMTaskBarIcon::SetWaitFunctionsForTesting(nullptr, nullptr);
        CVMAsyncServiceConnection::SetHelloVersionForTesting(0, 0);
        setenv("HOME", m_PreviousHome.c_str(), 1);
        velmorDebugLevel = m_Level;
    }

    bool Until(const std::function<bool()>& condition)
    {
        return corvane_test::WxTestHarness::Get().ProcessUntil(condition);
    }

    std::vector<std::string> boxes;

private:
    testutil::TempDir m_Home;
    std::string m_PreviousHome;
    long m_Clock = 0;
    MonitorMessageBoxHandler m_PreviousBoxes;
    int m_Level = 3;
};

}  // namespace shelltest
