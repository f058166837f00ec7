// The main window's modal flows on the real window, against the service's real RPC object in
// this process (the service bench): the password gate of the configuration, the restore flow
// with its source choice, search results turned into the cleanup and preview dialogs, the
// discipline that closes a modal dialog when the connection is lost or after an exit request,
// and the no-backups prompt. The dialogs the window opens itself are answered from inside their
// modal loops (ModalSequence); the manager calls are read at the recording manager.
#include <gtest/gtest.h>

#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "BackupThreadSearchData.h"
#include "CVMBackupCleanupDialog.h"
#include "CVMBackupPreviewDialog.h"
#include "CVMBlockBackupRestoreDialog.h"
#include "CVMConfiguration.h"
#include "CVMConfigureDialog.h"
#include "CVMErrorPanel.h"
#include "CVMNetworkDriveRestoreDialog.h"
#include "CVMNoBackupsDialog.h"
#include "DeletedFileList.h"
#include "FrameServiceWindowTest.h"
#include "MonitorAppServices.h"
#include "PasswordPromptDialog.h"
#include "RestoreSourceDialog.h"
#include "VelmorStringUtil.h"

namespace {

using corvane_test::ModalSequence;
using corvane_test::WxTestHarness;
using namespace shelltest;
using Step = std::function<void(wxDialog&)>;

bool HasCall(const Calls& calls, const std::string& prefix)
{
    for (const std::string& call : calls) {
        if (call.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

// A click on a button of the dialog, handled before this returns: each step of a sequence ends
// its dialog.
void Press(wxDialog& dialog, int id)
{
    wxWindow* button = dialog.FindWindow(id);
    ASSERT_NE(nullptr, button) << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Answers the error boxes (a dialog holding a CVMErrorPanel) that open inside another dialog's handler, where a
// sequence's step cannot reach them: each is kept open until `holdOpen` has passed, then ended.
class ErrorBoxWatcher : public wxTimer {
public:
    explicit ErrorBoxWatcher(std::chrono::milliseconds holdOpen = std::chrono::milliseconds(0)) : hold(holdOpen)
    {
        Start(20);
    }
    void Notify() override
    {
        // The box runs inside another modal dialog, which the harness would name first.
        wxDialog* box = nullptr;
        for (wxWindow* window : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<wxDialog*>(window);
            if (dialog != nullptr && dialog->IsModal() && WxTestHarness::Find<CVMErrorPanel>(dialog) != nullptr) {
                box = dialog;
            }
        }
        if (box == nullptr || !box->IsShownOnScreen()) {
            return;
        }
        if (box != current) {
            current = box;
            since = std::chrono::steady_clock::now();
            titles.push_back(Utf8(box->GetTitle()));
            if (!screenshot.empty()) {
                WxTestHarness::Get().Screenshot(box, screenshot);
                screenshot.clear();
            }
        }
        if (std::chrono::steady_clock::now() - since >= hold) {
            current = nullptr;
            box->EndModal(wxID_OK);
        }
    }
    std::vector<std::string> titles;
    std::string screenshot;

private:
    std::chrono::milliseconds hold;
    wxDialog* current = nullptr;
    std::chrono::steady_clock::time_point since;
};

// Sets a control's value and sends its event in one step, as the toolkit does.
void Choose(wxRadioButton* button)
{
    button->SetValue(true);
    wxCommandEvent event(wxEVT_RADIOBUTTON, button->GetId());
    event.SetEventObject(button);
    event.SetInt(1);
    button->GetEventHandler()->ProcessEvent(event);
}

void Check(wxCheckBox* box, bool value)
{
    box->SetValue(value);
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(value ? 1 : 0);
    box->GetEventHandler()->ProcessEvent(event);
}

class CVMFrameModalFlowsWindowTest : public FrameServiceWindowTest {
protected:
    void TearDown() override
    {
        Manager().failOperation.clear();
        FrameServiceWindowTest::TearDown();
    }
    // Runs an action of the window with the polls held while the sequence answers its dialogs;
    // the manager calls it made.
    Calls RunFlow(const std::function<void()>& action, std::vector<Step> steps, int* unexpected = nullptr)
    {
        transport->HoldPolls();
        Manager().calls.clear();
        boxes.clear();
        int stray = 0;
        {
            ModalSequence sequence(std::move(steps));
            action();
            EXPECT_TRUE(Until([&] { return sequence.Done() && WxTestHarness::CurrentModalDialog() == nullptr; }));
            WxTestHarness::Get().ProcessPending();
            EXPECT_TRUE(sequence.Done());
            stray = sequence.Unexpected();
        }
        if (unexpected != nullptr) {
            *unexpected = stray;
        } else {
            EXPECT_EQ(0, stray) << "a dialog came that no step answered";
        }
        Calls calls = Manager().calls;
        transport->ReleasePolls();
        return calls;
    }
    void Shoot(wxDialog& dialog, const std::string& name)
    {
        WxTestHarness::Get().ProcessPending();
        WxTestHarness::Get().Screenshot(&dialog, name);
    }
};

// One disk "Photos" (id 1) without jobs; its vault "GUID-HOME" when vaults is set.
std::unique_ptr<GlobalConfig> OneDisk(int securityFlags = 0, const char* password = "")
{
    auto config = std::make_unique<GlobalConfig>();
    config->computerName.Set("workstation-7");
    AddDisk(*config, 1, "Photos", "/mnt/photos");
    config->securityFlags.Set(securityFlags);
    config->loginAccount.password.Set(password);
    return config;
}

// Closes the configuration dialog that the window opened with Cancel.
Step CancelConfiguration()
{
    return [](wxDialog& shown) {
        EXPECT_NE(nullptr, dynamic_cast<CVMConfigureDialog*>(&shown));
        EXPECT_EQ("Corvane Configuration", Utf8(shown.GetTitle()));
        Press(shown, wxID_CANCEL);
    };
}

// Closes the configuration window with Cancel when it opens inside another dialog's handler,
// where a sequence's step cannot reach it.
class ConfigurationCanceller : public wxTimer {
public:
    ConfigurationCanceller() { Start(50); }
    void Notify() override
    {
        auto* shown = dynamic_cast<CVMConfigureDialog*>(WxTestHarness::CurrentModalDialog());
        if (shown != nullptr && shown->IsModal() && shown->IsShown()) {
            ++closed;
            shown->EndModal(wxID_CANCEL);
        }
    }
    int closed = 0;
};

void OfferVaults(testsupport::RecordingManager& manager)
{
    manager.makeVaultList = [] {
        auto* list = new BackupVaultInfoList();
        list->PutRear(new BackupVaultInfo("GUID-HOME", "cfg", "m1", "home", 1700000000));
        return list;
    };
}

// ---------------------------------------------------------------------------------------------
// The modal discipline

TEST_F(CVMFrameModalFlowsWindowTest, ALostConnectionClosesTheOpenDialogAsCancelledAndAnExitRequestShowsNone)
{
    StartAndConnect(OneDisk());
    OfferVaults(Manager());
    bool wasCurrent = false;
    Calls calls = RunFlow([&] { Frame()->ShowRestoreDialog(1); },
                          {[&](wxDialog& shown) {
                              EXPECT_NE(nullptr, dynamic_cast<RestoreSourceDialog*>(&shown));
                              wasCurrent = Frame()->ModalDialog() == &shown;
                              Frame()->OnManagerHandleInvalidated();
                          }});
    EXPECT_TRUE(wasCurrent);
    EXPECT_EQ(nullptr, Frame()->ModalDialog());
    EXPECT_EQ((Calls{"GetBackupVaultList(1)", "GetDirectoryListing(1, \"\")"}), calls) << "nothing opened or started";

    // After an exit request every modal step answers Cancel at once: no dialog shows.
    ASSERT_TRUE(Frame()->ShouldExit(true));
    calls = RunFlow([&] { Frame()->ShowRestoreDialog(1); }, {});
    EXPECT_EQ((Calls{"GetBackupVaultList(1)", "GetDirectoryListing(1, \"\")"}), calls);
    wxDialog plain(Frame(), wxID_ANY, "plain");
    EXPECT_EQ(wxID_CANCEL, Frame()->ShowModalHelper(&plain));
    EXPECT_FALSE(plain.IsShown());
}

// ---------------------------------------------------------------------------------------------
// The password gate

TEST_F(CVMFrameModalFlowsWindowTest, TheConfigurationPasswordIsAskedUntilRightAndOnlyWhenThereIsOne)
{
    StartAndConnect(OneDisk(8, "Se3cret"));
    auto answer = [this](const char* text, int button, bool shoot = false) -> Step {
        return [this, text, button, shoot](wxDialog& shown) {
            auto* prompt = dynamic_cast<PasswordPromptDialog*>(&shown);
            ASSERT_NE(nullptr, prompt);
            EXPECT_EQ("Password required to configure", Utf8(prompt->GetTitle()));
            EXPECT_EQ(Frame()->ModalDialog(), &shown);
            prompt->passwordField->SetValue(text);
            if (shoot) {
                Shoot(shown, "CVMFrameModalFlowsWindowTest.PasswordPrompt");
            }
            Press(shown, button);
        };
    };
    // Two wrong passwords (one differs only in case), then the right one opens the configuration.
    Calls calls = RunFlow([&] { Frame()->ShowConfiguration(1, 0, 0); },
                          {answer("wrong", wxID_OK, true), answer("se3cret", wxID_OK), answer("Se3cret", wxID_OK),
                           CancelConfiguration()});
    const std::string incorrect = "Incorrect password: Sorry, that password is incorrect.  Please try again.";
    EXPECT_EQ((Calls{incorrect, incorrect}), boxes);
    EXPECT_TRUE(HasCall(calls, "GetActiveConfiguration"));
    EXPECT_FALSE(HasCall(calls, "Reconfigure")) << "a cancelled configuration applies nothing";
    EXPECT_FALSE(HasCall(calls, "SaveConfig"));
    EXPECT_EQ(nullptr, Frame()->ConfigureDialog());

    // Cancel at the prompt ends the command silently.
    RunFlow([&] { Frame()->ShowConfiguration(1, 0, 0); }, {answer("", wxID_CANCEL)});
    EXPECT_TRUE(boxes.empty());

    // With the bit set but no password, nothing is asked.
    Manager().activeConfiguration = OneDisk(8, "");
    Frame()->UpdateForConfig(nullptr);
    RunFlow([&] { Frame()->ShowConfiguration(1, 0, 0); }, {CancelConfiguration()});
    EXPECT_TRUE(boxes.empty());
}

// ---------------------------------------------------------------------------------------------
// Restore

TEST_F(CVMFrameModalFlowsWindowTest, TheRestoreSourceIsAskedOnlyWhenTheDiskHasVaults)
{
    StartAndConnect(OneDisk());
    // No vault: straight to the network drive's restore dialog.
    Calls calls = RunFlow([&] { Frame()->ShowRestoreDialog(1); },
                          {[&](wxDialog& shown) {
                              EXPECT_NE(nullptr, dynamic_cast<CVMNetworkDriveRestoreDialog*>(&shown));
                              EXPECT_EQ("Restore files", Utf8(shown.GetTitle()));
                              Shoot(shown, "CVMFrameModalFlowsWindowTest.NetworkDriveRestore");
                              Press(shown, wxID_CANCEL);
                          }});
    EXPECT_FALSE(HasCall(calls, "StartLegacyRestore"));

    // Vaults: the source choice; Cancel there starts nothing.
    OfferVaults(Manager());
    calls = RunFlow([&] { Frame()->ShowRestoreDialog(1); },
                    {[&](wxDialog& shown) {
                        EXPECT_NE(nullptr, dynamic_cast<RestoreSourceDialog*>(&shown));
                        Shoot(shown, "CVMFrameModalFlowsWindowTest.RestoreSource");
                        Press(shown, wxID_CANCEL);
                    }});
    EXPECT_EQ((Calls{"GetBackupVaultList(1)", "GetDirectoryListing(1, \"\")"}), calls);
}

TEST_F(CVMFrameModalFlowsWindowTest, ARestoreAskedForAtSetupOpensOnceAfterTheNextConfigurationUpdate)
{
    StartAndConnect(OneDisk());
    Frame()->RestoreAfterSetup(1);
    Calls calls = RunFlow(
        [&] {
            Frame()->UpdateForConfig(OneDisk().release());
            EXPECT_EQ(nullptr, WxTestHarness::CurrentModalDialog()) << "not inside the update";
        },
        {[&](wxDialog& shown) {
            EXPECT_NE(nullptr, dynamic_cast<CVMNetworkDriveRestoreDialog*>(&shown));
            Press(shown, wxID_CANCEL);
        }});
    EXPECT_TRUE(HasCall(calls, "GetBackupVaultList(1)"));

    // Asked for once: later updates open nothing.
    calls = RunFlow([&] { Frame()->UpdateForConfig(OneDisk().release()); }, {});
    EXPECT_FALSE(HasCall(calls, "GetBackupVaultList"));
}

TEST_F(CVMFrameModalFlowsWindowTest, AVaultProgressPollThatFailsShowsOneBoxAndCancels)
{
    StartAndConnect(OneDisk());
    OfferVaults(Manager());
    const int platform = Manager().intResult;
    Manager().intResult = 50;  // the vault's database is still downloading
    // The box stays open a while: the source dialog must not poll again under it.
    ErrorBoxWatcher errorBoxes(std::chrono::milliseconds(2500));
    errorBoxes.screenshot = "CVMFrameModalFlowsWindowTest.VaultPollFailed";
    Calls calls = RunFlow([&] { Frame()->ShowRestoreDialog(1); },
                          {[&](wxDialog& shown) {
                              auto* source = dynamic_cast<RestoreSourceDialog*>(&shown);
                              ASSERT_NE(nullptr, source);
                              Press(shown, wxID_OK);
                              ASSERT_TRUE(source->GetTimer().IsRunning());
                              // Every poll from now on fails as a service that refuses.
                              Manager().failOperation = "OpenBackupVaultForRestore";
                              EXPECT_TRUE(Until([&] { return !shown.IsModal(); }));
                          }});
    Manager().intResult = platform;
    EXPECT_EQ((Calls{"Corvane Error"}), errorBoxes.titles);
    EXPECT_EQ((Calls{"GetBackupVaultList(1)", "GetDirectoryListing(1, \"\")",
                     "OpenBackupVaultForRestore(1, \"GUID-HOME\", true)",
                     "OpenBackupVaultForRestore(1, \"GUID-HOME\", false)"}),
              calls);
}

// ---------------------------------------------------------------------------------------------
// Search results

TEST_F(CVMFrameModalFlowsWindowTest, ACleanupResultIsConfirmedBeforeTheCleanupStarts)
{
    StartAndConnect(OneDisk());
    auto* deleted = new DeletedFileList(1, 11);
    deleted->AddDeletedFile("/B/old.txt", false);
    deleted->AddDeletedFile("/B/gone", true);
    deleted->AddDeletedFile("/B/gone/x.txt", false);
    Calls calls = RunFlow(
        [&] {
            Frame()->OnBackupFileList(new BackupThreadSearchData(nullptr, false), deleted, 1, 11,
                                      EVT_CLEANUP_SEARCH_COMPLETE);
        },
        {[&](wxDialog& shown) {
            auto* dialog = dynamic_cast<CVMBackupCleanupDialog*>(&shown);
            ASSERT_NE(nullptr, dialog);
            EXPECT_EQ("Backup Cleanup Confirmation", Utf8(shown.GetTitle()));
            EXPECT_TRUE(WxTestHarness::HasText(
                &shown, "2 files and 1 directories were found that are no longer present locally."));
            wxWindow* ok = shown.FindWindow(wxID_OK);
            EXPECT_FALSE(ok->IsEnabled());
            Choose(dialog->YesButton());
            EXPECT_TRUE(ok->IsEnabled());
            Choose(dialog->NoButton());
            EXPECT_FALSE(ok->IsEnabled());
            Check(dialog->PreviewCheckBox(), true);
            EXPECT_EQ(3u, dialog->PreviewList()->GetCount());
            EXPECT_EQ("/B/gone (directory)", Utf8(dialog->PreviewList()->GetString(1)));
            Choose(dialog->YesButton());
            Shoot(shown, "CVMFrameModalFlowsWindowTest.CleanupConfirmation");
            Check(dialog->PreviewCheckBox(), false);
            EXPECT_EQ(0u, dialog->PreviewList()->GetCount());
            Press(shown, wxID_OK);
        }});
    EXPECT_EQ((Calls{"StartBackupCleanup(list)"}), calls);
    ASSERT_NE(nullptr, Manager().lastDeletedList);
    EXPECT_EQ(3, Manager().lastDeletedList->Count());

    // Nothing found: a box, no dialog.
    calls = RunFlow(
        [&] {
            Frame()->OnBackupFileList(new BackupThreadSearchData(nullptr, false), new DeletedFileList(1, 11), 1, 11,
                                      EVT_CLEANUP_SEARCH_COMPLETE);
        },
        {});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ((Calls{"Cleanup Complete: No files found for cleanup"}), boxes);
}

TEST_F(CVMFrameModalFlowsWindowTest, APreviewResultShowsSortedRowsAndStartsTheJob)
{
    StartAndConnect(OneDisk());
    auto* files = new BackupThreadSearchData(nullptr, false);
    files->AddFile("/home/u", "/B/z", "new.txt", 2048, 0, 0, FileStatusNew, SyncDirectionUpload, false, false);
    files->AddFile("/home/u", "/B/a", "upd.txt", 1024, 0, 0, FileStatusModified, SyncDirectionUpload, false, false);
    files->AddFile("/home/u", "/B/m", "same.txt", 9, 0, 0, FileStatusExisting, SyncDirectionUpload, false, false);
    auto* deleted = new DeletedFileList(1, 11);
    deleted->AddDeletedFile("/B/c/old.txt", false);
    Calls calls = RunFlow(
        [&] { Frame()->OnBackupFileList(files, deleted, 1, 11, EVT_PREVIEW_SEARCH_COMPLETE); },
        {[&](wxDialog& shown) {
            auto* dialog = dynamic_cast<CVMBackupPreviewDialog*>(&shown);
            ASSERT_NE(nullptr, dialog);
            EXPECT_EQ("Backup Preview", Utf8(shown.GetTitle()));
            EXPECT_EQ("1 deleted, 1 new, 1 updated, 3 KB total.", Utf8(dialog->SummaryText()->GetLabel()));
            CVMPreviewListBox* list = dialog->List();
            // Sorted by remote path; the unchanged file hidden.
            ASSERT_EQ(3, list->GetItemCount());
            EXPECT_EQ("/B/a/upd.txt", Utf8(list->GetItemText(0, 3)));
            EXPECT_EQ("/B/c/old.txt", Utf8(list->GetItemText(1, 3)));
            EXPECT_EQ("/B/z/new.txt", Utf8(list->GetItemText(2, 3)));
            EXPECT_TRUE(dialog->HideUnchangedCheckBox()->IsShown());
            Check(dialog->HideUnchangedCheckBox(), false);
            ASSERT_EQ(4, list->GetItemCount());
            EXPECT_EQ("Unchanged", Utf8(list->GetItemText(2, 2)));
            Shoot(shown, "CVMFrameModalFlowsWindowTest.BackupPreview");
            Press(shown, wxID_OK);
        }});
    EXPECT_EQ((Calls{"RunBackup(1, 11)"}), calls);

    // Only deleted files: still the dialog; Close starts nothing.
    auto* onlyDeleted = new DeletedFileList(1, 11);
    onlyDeleted->AddDeletedFile("/B/c/old.txt", false);
    calls = RunFlow(
        [&] {
            Frame()->OnBackupFileList(new BackupThreadSearchData(nullptr, false), onlyDeleted, 1, 11,
                                      EVT_PREVIEW_SEARCH_COMPLETE);
        },
        {[&](wxDialog& shown) {
            auto* dialog = dynamic_cast<CVMBackupPreviewDialog*>(&shown);
            ASSERT_NE(nullptr, dialog);
            EXPECT_FALSE(dialog->HideUnchangedCheckBox()->IsShown());
            Press(shown, wxID_CANCEL);
        }});
    EXPECT_TRUE(calls.empty());

    // Nothing at all: a box.
    calls = RunFlow(
        [&] {
            Frame()->OnBackupFileList(new BackupThreadSearchData(nullptr, false), new DeletedFileList(1, 11), 1, 11,
                                      EVT_PREVIEW_SEARCH_COMPLETE);
        },
        {});
    EXPECT_EQ((Calls{"Backup Preview Complete: No files found for backup"}), boxes);

    // A result without a job is refused (in the monitor the application's event guard takes the
    // failure; the test's application has none) and both lists are freed: the sanitizer run's
    // leak check sees them otherwise.
    auto* unowned = new BackupThreadSearchData(nullptr, false);
    unowned->AddFile("/home/u", "/B/z", "new.txt", 2048, 0, 0, FileStatusNew, SyncDirectionUpload, false, false);
    auto* unownedDeleted = new DeletedFileList(1, 0);
    unownedDeleted->AddDeletedFile("/B/c/old.txt", false);
    transport->HoldPolls();
    Manager().calls.clear();
    boxes.clear();
    Frame()->OnBackupFileList(unowned, unownedDeleted, 1, 0, EVT_PREVIEW_SEARCH_COMPLETE);
    int code = 0;
    try {
        WxTestHarness::Get().ProcessPending();
    } catch (CVException& e) {
        code = e.code;
    }
    EXPECT_EQ(xAssertFailed, code);
    calls = Manager().calls;
    transport->ReleasePolls();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(boxes.empty());
}

// ---------------------------------------------------------------------------------------------
// The no-backups prompt

TEST_F(CVMFrameModalFlowsWindowTest, TheNoBackupsPromptCreatesAVaultJobAndSaysSoOnlyWhenTheJobWasAdded)
{
    StartAndConnect(OneDisk());
    // The test makes the window's passes itself. The application's own ticks would reach the
    // window during the prompt's dialogs too (they are kept out only while a tick of their own
    // runs), find a dialog open on the prompt's pass and set the prompt again for ten passes
    // later: a prompt at a moment of their choosing, with no one to answer it.
    app->ThinkTimer().Stop();
    CVMConfiguration& settings = GetMonitorAppServices()->GetMonitorConfiguration();
    settings.SaveSetting("prompt.nobackup", "");
    Manager().boolResult = true;  // IsOnline
    Manager().intResult = 42;     // the new job's id
    auto create = [this](wxDialog& shown) {
        EXPECT_NE(nullptr, dynamic_cast<CVMNoBackupsDialog*>(&shown));
        EXPECT_EQ("No Backups Configured", Utf8(shown.GetTitle()));
        Shoot(shown, "CVMFrameModalFlowsWindowTest.NoBackupsPrompt");
        Press(shown, wxID_OK);
    };

    // The window's tick asks on its eleventh pass (counted from here: the application's own
    // ticks have passed the count while the window connected).
    Frame()->RestartPromptCountForTesting();
    ConfigurationCanceller configuration;
    Calls calls = RunFlow(
        [&] {
            {
                // The passes that count are those of a configured service (the bench's polls
                // leave the flag unset).
                VAutoMutex lock(&Frame()->monitorData.mutex);
                Frame()->monitorData.isConfigured = true;
            }
            for (int pass = 0; pass < 10; ++pass) {
                Frame()->Think();
            }
            EXPECT_FALSE(HasCall(Manager().calls, "IsOnline")) << "asked before the eleventh pass";
            Frame()->Think();
        },
        {create});
    EXPECT_EQ(1, configuration.closed) << "the configuration window opened after the job was made";
    EXPECT_TRUE(HasCall(calls, "IsOnline(true)"));
    EXPECT_TRUE(HasCall(calls, "CreateBackupVault(1)"));
    EXPECT_TRUE(HasCall(calls, "AddBackupJob(1, \"" + std::string(GetComputerNameUTF8().GetString()) + "\")"));
    EXPECT_TRUE(HasCall(calls, "SaveConfig(2)")) << "the job is kept before the box says so";
    ASSERT_NE(nullptr, Manager().lastJob);
    EXPECT_EQ(BackupJobTypeVault, Manager().lastJob->backupJobType.value);
    EXPECT_EQ((Calls{"Success!: Your new backup job has been configured!\n\nNext, you can review what will be backed "
                     "up and make any changes necessary."}),
              boxes);
    EXPECT_STREQ("Corvane 3.32.0 Duzav Odudozu z64", settings.GetSetting("prompt.nobackup", "").GetString());

    // A job the service did not add, or a failed call: the error box only, no "Success!", no
    // configuration.
    ErrorBoxWatcher errorBoxes;
    errorBoxes.screenshot = "CVMFrameModalFlowsWindowTest.AddBackupJobFailed";
    for (int answer : {0, -1}) {
        settings.SaveSetting("prompt.nobackup", "");
        Manager().intResult = answer;
        calls = RunFlow([&] { Frame()->PromtToConfigureBackup(); }, {create});
        EXPECT_TRUE(HasCall(calls, "AddBackupJob(1")) << answer;
        EXPECT_TRUE(boxes.empty()) << answer;
        EXPECT_STREQ("", settings.GetSetting("prompt.nobackup", "").GetString()) << "asks again: " << answer;
    }
    // A failed call, and a job the service added but could not save: the prompt is not
    // answered either.
    Manager().intResult = 42;
    for (const char* failing : {"AddBackupJob", "SaveConfig"}) {
        settings.SaveSetting("prompt.nobackup", "");
        Manager().failOperation = failing;
        RunFlow([&] { Frame()->PromtToConfigureBackup(); }, {create});
        EXPECT_TRUE(boxes.empty()) << failing;
        EXPECT_STREQ("", settings.GetSetting("prompt.nobackup", "").GetString()) << failing;
    }
    EXPECT_EQ((Calls{"Corvane Error", "Corvane Error", "Corvane Error", "Corvane Error"}), errorBoxes.titles);

    // "Remind me later" records nothing; a disk with a job asks nothing.
    Manager().failOperation.clear();
    settings.SaveSetting("prompt.nobackup", "");
    RunFlow([&] { Frame()->PromtToConfigureBackup(); },
            {[](wxDialog& shown) { Press(shown, CVMNoBackupsDialog::ID_REMIND_LATER); }});
    EXPECT_STREQ("", settings.GetSetting("prompt.nobackup", "").GetString());
    auto withJob = OneDisk();
    AddJob(withJob->buckets.BeginIteration(), 11, "Docs", BackupJobTypeFileByFile);
    Manager().activeConfiguration = std::move(withJob);
    Frame()->UpdateForConfig(nullptr);
    calls = RunFlow([&] { Frame()->PromtToConfigureBackup(); }, {});
    EXPECT_FALSE(HasCall(calls, "CreateBackupVault"));
}

}  // namespace
