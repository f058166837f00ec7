// The main window against a real service: a service manager with a disk on the local Swift peer,
// served by the service's real RPC object on a loopback port, and the monitor application
// connected to it as it connects to a local service. What a user meets there: the no-backups
// prompt's job kept in the service's settings file whatever follows its "Success!" box, a
// settings folder that cannot be written told rather than lost, the end of a real restore told
// by the window while the last backup line stays a backup's, and a disk whose stored password
// is wrong opened with the right one entered where the service's advice says.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AccountPrompts.h"
#include "CVMConfigureDialog.h"
#include "CVMErrorBox.h"
#include "CVMErrorPanel.h"
#include "CVMFrame.h"
#include "CVMNoBackupsDialog.h"
#include "CVMTaskBarIcon.h"
#include "CVService.h"
#include "CorvaneManager.h"
#include "FakeLayout.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "MonitorAppServices.h"
#include "MonitorEntryPoint.h"
#include "ReportedCall.h"
#include "RestoreFileList.h"
#include "RestoreTask.h"
#include "ShellTestSupport.h"
#include "VelmorConfigFile.h"
#include "VelmorGrowl.h"
#include "VelmorStringUtil.h"

namespace {

using corvane_test::ModalSequence;
using corvane_test::WxTestHarness;
using namespace shelltest;

std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

// Ends the dialogs that open inside another dialog's handler, where a sequence's step cannot
// reach them: the configuration window with Cancel (the review the prompt opens) and the error
// boxes with OK, each title kept.
class NestedDialogCloser : public wxTimer {
public:
    NestedDialogCloser() { Start(50); }
    void Notify() override
    {
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(window);
            if (dialog == nullptr || !dialog->IsModal() || !dialog->IsShownOnScreen()) {
                continue;
            }
            if (dynamic_cast<CVMConfigureDialog*>(dialog) != nullptr) {
                ++configurationsCancelled;
                dialog->EndModal(wxID_CANCEL);
                return;
            }
            if (WxTestHarness::Find<CVMErrorPanel>(dialog) != nullptr) {
                std::string text;
                for (const std::string& line : WxTestHarness::TextsOf(dialog)) {
                    text += line + "|";
                }
                errorBoxes.push_back(text);
                dialog->EndModal(wxID_OK);
                return;
            }
        }
    }
    int configurationsCancelled = 0;
    std::vector<std::string> errorBoxes;
};

// Stands in for the process's notification component and keeps what reaches it.
class CountingGrowl : public VelmorGrowl {
public:
    void Notify(CStr title, CStr text, CStr category, int) override
    {
        std::lock_guard<std::mutex> scope(lock);
        notices.push_back(std::string(title.GetString()) + "|" + text.GetString() + "|" + category.GetString());
    }
    void OnNotify(CStr, CStr, CStr, int) override {}
    std::string AllText()
    {
        std::lock_guard<std::mutex> scope(lock);
        std::string all;
        for (const std::string& notice : notices) {
            all += notice + "\n";
        }
        return all;
    }
    size_t CountOf(const std::string& text)
    {
        std::lock_guard<std::mutex> scope(lock);
        return std::count_if(notices.begin(), notices.end(),
                             [&](const std::string& notice) { return notice.find(text) != std::string::npos; });
    }

private:
    std::mutex lock;
    std::vector<std::string> notices;
};

class FrameRealServiceWindowTest : public managertest::QuietManagerTest {
protected:
    void SetUp() override
    {
        managertest::QuietManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        WxTestHarness::Get();
        // The monitor's own settings in a home of the test's, the prompt not yet answered.
        const char* home = getenv("HOME");
        previousHome = home != nullptr ? home : "";
        setenv("HOME", monitorHome.Path().c_str(), 1);
        mkdir((monitorHome.Path() + "/.corvane").c_str(), 0700);
        CVMTaskBarIcon::SetWaitFunctionsForTesting([](int) {}, [this]() { return trayClock += 30; });
        previousBoxes =
            SetMonitorMessageBoxHandlerForTesting([this](const wxString& message, const wxString& caption, long) {
                boxes.push_back(Utf8(caption) + ": " + Utf8(message));
                return wxOK;
            });
        previousGrowl = VelmorGrowl::SetInstanceForTesting(&growl);
        SetMonitorDesktopNotifier([](const char* title, const char* text, const char* name, int priority) {
            VelmorGrowl::Instance()->Notify(title, text, name, priority);
        });
        ResetMonitorEndRequestForTesting();
        ready = true;
    }
    void TearDown() override
    {
        if (ready) {
            app.reset();
            rpc.reset();  // the RPC object goes before the manager it serves
            if (readOnlyData) {
                umount2(DataFolder().c_str(), MNT_DETACH);
            }
            SetMonitorDesktopNotifier(nullptr);
            VelmorGrowl::SetInstanceForTesting(previousGrowl);
            SetMonitorMessageBoxHandlerForTesting(previousBoxes);
            CVMTaskBarIcon::SetWaitFunctionsForTesting(nullptr, nullptr);
            setenv("HOME", previousHome.c_str(), 1);
        }
        managertest::QuietManagerTest::TearDown();
    }

    std::string DataFolder() const { return home.Path() + "/data"; }
    std::string SettingsFile() const { return DataFolder() + "/" + CorvaneManager::kDefaultConfigFileName; }

    // The service runs `config` from its settings file; its RPC object serves it.
    void Serve(GlobalConfig* config)
    {
        config->logDuration.value = 30;  // the service keeps its run history
        manager->SetConfig(config);
        manager->SaveConfig(kNoUserInteraction);
        manager->Startup();
        ASSERT_EQ(1u, manager->GetBucketManagers().size());
        rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
    }

    // The monitor connects to the service and its window shows the service's configuration.
    void Connect()
    {
        app = MakeApp();
        ASSERT_TRUE(app->OnInit());
        app->AddPendingEvent(wxCommandEvent(EVT_GATEWAY_SERVICE_SELECTED, -1));
        ASSERT_TRUE(WxTestHarness::Get().ProcessUntil([&] {
            return app->IsManagerReady() && app->GetConnection().GetState() == asPolling &&
                   app->GetMainFrame() != nullptr && app->GetMainFrame()->Configuration() != nullptr;
        })) << events.AllText() << (boxes.empty() ? std::string() : "\nbox " + boxes.front());
    }

    CVMFrame* Frame() { return app->GetMainFrame(); }

    // The jobs of the first disk in the service's settings file, by name.
    std::vector<std::string> JobsInSettingsFile()
    {
        std::unique_ptr<GlobalConfig> stored;
        try {
            stored.reset(VelmorConfigFile::LoadGlobalConfigFromFile("", false, CorvaneManager::kDefaultConfigFileName));
        } catch (CVException& e) {
            ADD_FAILURE() << "the settings file cannot be read: " << e.codeString.GetString() << " "
                          << e.errorDetails.GetString();
        }
        std::vector<std::string> names;
        BucketConfig* disk = stored ? stored->buckets.GetFirst() : nullptr;
        for (BackupJobConfig* job = disk ? disk->backupJobs.GetFirst() : nullptr; job != nullptr;
             job = disk->backupJobs.NextItem(job)) {
            names.push_back(job->jobName.value.GetString());
        }
        return names;
    }

    // Asks the no-backups prompt and presses "Create backup"; the configuration window it opens
    // and the error boxes are left to a NestedDialogCloser.
    void AnswerCreateBackup()
    {
        ModalSequence sequence({[](wxDialog& shown) {
            EXPECT_NE(nullptr, dynamic_cast<CVMNoBackupsDialog*>(&shown));
            wxCommandEvent press(wxEVT_BUTTON, wxID_OK);
            press.SetEventObject(shown.FindWindow(wxID_OK));
            shown.GetEventHandler()->ProcessEvent(press);
        }});
        // A monitor that lost its service has no window to ask from; the boxes tell why.
        CVMFrame* frame = Frame();
        ASSERT_NE(nullptr, frame) << (boxes.empty() ? std::string("the window is gone") : boxes.front());
        frame->PromtToConfigureBackup();
        EXPECT_TRUE(WxTestHarness::Get().ProcessUntil(
            [&] { return sequence.Done() && WxTestHarness::CurrentModalDialog() == nullptr; }));
        EXPECT_EQ(0, sequence.Unexpected());
    }

    // One disk of the layout that holds backup vaults: a folder of a shared bucket.
    GlobalConfig* VaultDisk()
    {
        GlobalConfig* config = Settings({NewSharedBucket() + "/1-Disk"});
        config->buckets.GetFirst()->archiveFlag.value = 0;
        return config;
    }

    CVMConfiguration& MonitorSettings() { return GetMonitorAppServices()->GetMonitorConfiguration(); }

    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    AppPointer app;
    std::vector<std::string> boxes;
    CountingGrowl growl;
    bool readOnlyData = false;

private:
    testutil::TempDir monitorHome;
    std::string previousHome;
    long trayClock = 0;
    MonitorMessageBoxHandler previousBoxes;
    VelmorGrowl* previousGrowl = nullptr;
    bool ready = false;
};

TEST_F(FrameRealServiceWindowTest, TheNoBackupsPromptsJobIsInTheServicesSettingsFileAfterTheReviewIsCancelled)
{
    Serve(VaultDisk());
    ASSERT_NO_FATAL_FAILURE(Connect());
    app->ThinkTimer().Stop();  // the prompt is asked by the test, not by a tick meanwhile
    MonitorSettings().SaveSetting("prompt.nobackup", "");
    ASSERT_TRUE(JobsInSettingsFile().empty());

    NestedDialogCloser closer;
    AnswerCreateBackup();
    EXPECT_EQ((std::vector<std::string>{"Success!: Your new backup job has been configured!\n\nNext, you can review "
                                        "what will be backed up and make any changes necessary."}),
              boxes);
    EXPECT_EQ(1, closer.configurationsCancelled) << "the review was opened and cancelled";
    EXPECT_TRUE(closer.errorBoxes.empty()) << closer.errorBoxes.front();
    // The job is in the file the service starts from, and the prompt is answered.
    EXPECT_EQ((std::vector<std::string>{GetComputerNameUTF8().GetString()}), JobsInSettingsFile());
    EXPECT_STRNE("", MonitorSettings().GetSetting("prompt.nobackup", "").GetString());
}

TEST_F(FrameRealServiceWindowTest, ASettingsFolderThatCannotBeWrittenIsToldAndThePromptAsksAgain)
{
    Serve(VaultDisk());
    ASSERT_NO_FATAL_FAILURE(Connect());
    app->ThinkTimer().Stop();
    MonitorSettings().SaveSetting("prompt.nobackup", "");
    // The vault is made first (its name is saved with the disk), then the folder is made read
    // only, as a full or read-only disk would leave it (root writes through permissions).
    // (The service's own object: the monitor's handle has taken the RPC one over.)
    manager->CreateBackupVault(manager->GetBucketManagers()[0]->GetBucketConfig()->bucketID.value);
    ASSERT_EQ(0, mount(DataFolder().c_str(), DataFolder().c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
    readOnlyData = true;
    ASSERT_EQ(0, mount(nullptr, DataFolder().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr))
        << strerror(errno);

    NestedDialogCloser closer;
    try {
        AnswerCreateBackup();
    } catch (CVException& e) {
        FAIL() << "passed on: " << e.codeString.GetString() << " " << e.errorDetails.GetString();
    }
    EXPECT_TRUE(boxes.empty()) << "no \"Success!\": " << boxes.front();
    EXPECT_EQ(0, closer.configurationsCancelled);
    ASSERT_EQ(1u, closer.errorBoxes.size());
    EXPECT_NE(std::string::npos, closer.errorBoxes[0].find("Error saving the new backup job")) << closer.errorBoxes[0];
    EXPECT_NE(std::string::npos, closer.errorBoxes[0].find("The settings could not be saved")) << closer.errorBoxes[0];
    EXPECT_STREQ("", MonitorSettings().GetSetting("prompt.nobackup", "").GetString()) << "asked again next time";
    EXPECT_TRUE(JobsInSettingsFile().empty());
}

TEST_F(FrameRealServiceWindowTest, ARealRestoreThatEndsIsToldAndTheLastBackupLineStaysABackups)
{
    RestoreTask::SetOnlineQueryForTesting([] { return true; });
    GlobalConfig* config = Settings({NewBucket("told")});
    config->buckets.GetFirst()->asyncOperations.value = false;
    Serve(config);
    BucketManager* disk = manager->GetBucketManagers()[0];
    // The test's own file on the peer, tried again when a loaded peer is slow to answer.
    corvane_test::ReportedWithRetries("writing /told.txt to the peer", 3, [&] {
        disktest::TextSupplier source("restored by the service\n");
        disk->GetCorvane()->WriteFile("/told.txt", static_cast<int64_t>(source.text.size()),
                                      disktest::TextSupplier::Supply, &source, false, false, nullptr, nullptr, nullptr,
                                      0, nullptr);
    });
    ASSERT_NO_FATAL_FAILURE(Connect());
    // The window has polled the service's state once before the restore starts.
    ASSERT_TRUE(WxTestHarness::Get().ProcessUntil(
        [&] { return Utf8(Frame()->LastBackupText()->GetLabel()).rfind("Last backup:", 0) == 0; }));
    const std::string lastBackupBefore = Utf8(Frame()->LastBackupText()->GetLabel());

    testutil::TempDir target;
    auto* list = new RestoreFileList();
    list->AddRestoreFile("/told.txt", (target.Path() + "/told.txt").c_str(), false, false, 0, true, 0, nullptr, false,
                         0);
    // Started through the monitor's own manager proxy, as its restore window starts it.
    corvane_test::Reported("starting the restore through the monitor's proxy", [&] {
        app->GetManager()->StartLegacyRestore(disk->GetBucketConfig()->bucketID.value, list);
    });
    ASSERT_TRUE(WxTestHarness::Get().ProcessUntil([&] { return growl.CountOf("Restore") == 1; }))
        << growl.AllText() << "\n"
        << events.AllText();
    EXPECT_EQ("restored by the service\n", testutil::ReadFile(target.Path() + "/told.txt"));
    EXPECT_EQ(1u, growl.CountOf("Corvane|Restore complete: 1 file restored.|Restore Complete")) << growl.AllText();
    ASSERT_TRUE(WxTestHarness::Get().ProcessUntil([&] { return Frame()->ErrorBox()->GetItemCount() >= 1; }));
    EXPECT_EQ(lastBackupBefore, Utf8(Frame()->LastBackupText()->GetLabel())) << "a restore is not a backup";
    WxTestHarness::Get().Screenshot(Frame(), "FrameRealServiceWindowTest.RestoreTold");
    RestoreTask::SetOnlineQueryForTesting(nullptr);
}

TEST_F(FrameRealServiceWindowTest, ADiskWithAWrongPasswordOpensWithTheRightOneEnteredWhereTheAdviceSays)
{
    // A 2.0 disk whose key file is made under "right password".
    const std::string bucket = NewSharedBucket() + "/1-Disk";
    GlobalConfig* first = Settings({bucket});
    const int diskId = first->buckets.GetFirst()->bucketID.value;
    manager->SetConfig(first);
    manager->Startup();
    ASSERT_TRUE(manager->ChangeBucketPassword(diskId, "", "right password", false, nullptr));
    manager->Shutdown();
    delete manager;
    MakeManager();

    // The settings keep a wrong password: the service cannot start the disk.
    GlobalConfig* wrong = Settings({bucket});
    wrong->buckets.GetFirst()->encryptionKey.value = "wrong password";
    wrong->logDuration.value = 30;
    const int wrongDiskId = wrong->buckets.GetFirst()->bucketID.value;
    manager->SetConfig(wrong);
    manager->SaveConfig(kNoUserInteraction);
    std::unique_ptr<CVException> failed;
    try {
        manager->Startup();
    } catch (CVException& e) {
        failed.reset(e.Copy());
    }
    ASSERT_TRUE(failed) << "the disk started with the wrong password";
    const CVException& startFailure = *failed;
    // What the user reads: the cause, and where the right password goes; the error list's row
    // names the wrong password, not the wrapper with the stored bucket name.
    const std::string advice = CVService::StartFailureText(startFailure).GetString();
    EXPECT_NE(std::string::npos, advice.find("\"Incorrect online disk password\"")) << advice;
    CVException shown = CVService::ShownFailure(startFailure);
    EXPECT_EQ(xIncorrectBucketPassword, shown.code) << shown.codeString.GetString();
    EXPECT_EQ(wrongDiskId, shown.exceptionActivityID);
    EXPECT_EQ(std::string::npos, std::string(shown.errorDetails.GetString()).find("cv2-"))
        << shown.errorDetails.GetString();
    rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);

    // The place the advice names: the prompt the monitor shows when its start meets the wrong
    // password (the answer 1 of its start-up handling), through the monitor's manager proxy; the
    // right password, then the monitor's retried start, opens the disk.
    std::string prompt;
    {
        BadBucketPasswordDialog dialog(nullptr, rpc->proxy.get(), wrongDiskId);
        int answer = WxTestHarness::Get().RunModal(dialog, [&](wxDialog& shown) {
            prompt = Utf8(shown.GetTitle());
            WxTestHarness::Get().Screenshot(&shown, "FrameRealServiceWindowTest.DiskPasswordPrompt");
            dialog.passwordField->ChangeValue("right password");
            WxTestHarness::Click(shown.FindWindow(BadBucketPasswordDialog::ID_VERIFY));
        });
        EXPECT_EQ(wxID_OK, answer);
    }
    EXPECT_EQ("Incorrect online disk password", prompt);
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    try {
        rpc->proxy->Startup();
    } catch (CVException& e) {
        FAIL() << e.codeString.GetString() << " " << e.errorDetails.GetString();
    }
    EXPECT_EQ(1u, manager->GetBucketManagers().size()) << events.AllText();
    std::unique_ptr<GlobalConfig> stored(
        VelmorConfigFile::LoadGlobalConfigFromFile("", false, CorvaneManager::kDefaultConfigFileName));
    ASSERT_TRUE(stored);
    EXPECT_STREQ("right password", stored->buckets.GetFirst()->encryptionKey.value.GetString());
}

}  // namespace
