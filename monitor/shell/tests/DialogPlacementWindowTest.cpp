// The main window's dialogs on a small screen as a user has it: 1024x768, a window manager that
// reports the work area, and a 32-pixel panel along the bottom edge. Every dialog that the main
// window's menus and buttons open (the configuration with its password prompt, About, the restore
// source choice and the restore dialog, the cleanup and preview results, the no-backups prompt,
// the backup history and the debug log) must stand whole within the work area, its frame and
// title bar included, and so must each of its buttons; the main window stands low on the screen,
// where a dialog centred on it would run under the panel. A screenshot of the whole screen is
// kept for each dialog.
#include <gtest/gtest.h>

#include <sstream>

#include <wx/button.h>
#include <wx/display.h>

#include "BackupThreadSearchData.h"
#include "CVMBackupCleanupDialog.h"
#include "CVMBackupPreviewDialog.h"
#include "CVMConfigureDialog.h"
#include "CVMDebugDialog.h"
#include "CVMLogViewerDialog.h"
#include "CVMNetworkDriveRestoreDialog.h"
#include "CVMNoBackupsDialog.h"
#include "DeletedFileList.h"
#include "FrameServiceWindowTest.h"
#include "MonitorAppServices.h"
#include "PasswordPromptDialog.h"
#include "RestoreSourceDialog.h"

namespace {

using corvane_test::ModalSequence;
using corvane_test::WxTestHarness;
using namespace shelltest;
using Step = std::function<void(wxDialog&)>;

const int kPanelHeight = 32;

std::string Describe(const wxRect& rect)
{
    std::ostringstream text;
    text << rect.width << "x" << rect.height << " at " << rect.x << "," << rect.y << " (ends at x=" << rect.GetRight() + 1
         << ", y=" << rect.GetBottom() + 1 << ")";
    return text.str();
}

void Press(wxDialog& dialog, int id)
{
    wxWindow* button = dialog.FindWindow(id);
    ASSERT_NE(nullptr, button) << id;
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

class DialogPlacementWindowTest : public FrameServiceWindowTest {
protected:
    static void SetUpTestSuite()
    {
        // The screen's size is chosen when the display starts: the first window test of the
        // process decides it.
        if (!WxTestHarness::Started()) {
            setenv("CORVANE_TEST_SCREEN", "1024x768", 1);
        }
    }
    void SetUp() override
    {
        FrameServiceWindowTest::SetUp();
        const wxRect screen = wxDisplay(0u).GetGeometry();
        if (screen.GetSize() != wxSize(1024, 768)) {
            GTEST_SKIP() << "the display of this process started at " << screen.width << "x" << screen.height
                         << "; run this suite in a process of its own (as ctest does)";
        }
        workArea = WxTestHarness::Get().StartDesktop(kPanelHeight);
        desktopStarted = true;
    }
    void TearDown() override
    {
        FrameServiceWindowTest::TearDown();
        if (desktopStarted) {
            WxTestHarness::Get().StopDesktop();
        }
    }

    // Puts the main window low on the screen, where the window manager leaves it.
    void PlaceMainWindowLow()
    {
        ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(Frame()));
        Frame()->Move(260, 380);
        ASSERT_TRUE(Until([&] { return WxTestHarness::Get().FrameOnScreen(Frame()).GetTopLeft() == wxPoint(260, 380); }))
            << "the main window stands at " << Describe(WxTestHarness::Get().FrameOnScreen(Frame()));
    }

    bool Inside(const wxRect& rect) const { return workArea.Contains(rect); }

    // Waits (bounded) until the window manager has framed `window` and its frame stands within
    // the work area; then checks that and every shown button, and keeps a screenshot.
    void ExpectWithinWorkArea(wxWindow* window, const std::string& name)
    {
        WxTestHarness& harness = WxTestHarness::Get();
        auto frame = [&] { return harness.FrameOnScreen(window); };
        auto framed = [&] { return frame().GetHeight() > window->GetClientSize().GetHeight(); };
        harness.ProcessUntil([&] { return framed() && Inside(frame()); }, std::chrono::seconds(30));
        EXPECT_TRUE(framed()) << name << ": the window manager put no frame around it";
        const wxRect where = frame();
        placements.push_back(name + ": " + Describe(where));
        EXPECT_TRUE(Inside(where)) << name << " ends outside the work area " << Describe(workArea) << ": "
                                   << Describe(where);
        WxTestHarness::FindChild(window, [&](wxWindow* child) {
            auto* button = dynamic_cast<wxButton*>(child);
            if (button != nullptr && button->IsShownOnScreen()) {
                EXPECT_TRUE(Inside(button->GetScreenRect()))
                    << name << ": button \"" << Utf8(button->GetLabelText()) << "\" at "
                    << Describe(button->GetScreenRect()) << " is outside the work area";
            }
            return false;
        });
        harness.ScreenScreenshot("DialogPlacementWindowTest." + name);
    }

    // Runs an action of the main window whose dialogs the steps answer, with the polls held.
    void RunFlow(const std::function<void()>& action, std::vector<Step> steps)
    {
        transport->HoldPolls();
        {
            ModalSequence sequence(std::move(steps));
            action();
            EXPECT_TRUE(Until([&] { return sequence.Done() && WxTestHarness::CurrentModalDialog() == nullptr; }));
            EXPECT_EQ(0, sequence.Unexpected()) << "a dialog came that no step answered";
        }
        transport->ReleasePolls();
    }
    // A step that checks the dialog of the expected class, then closes it with `button`.
    template <class Dialog> Step Check(const std::string& name, int button = wxID_CANCEL)
    {
        return [this, name, button](wxDialog& shown) {
            EXPECT_NE(nullptr, dynamic_cast<Dialog*>(&shown)) << name << " is " << Utf8(shown.GetTitle());
            ExpectWithinWorkArea(&shown, name);
            Press(shown, button);
        };
    }

    wxRect workArea;
    bool desktopStarted = false;
    std::vector<std::string> placements;
};

std::unique_ptr<GlobalConfig> OneDiskWithPassword()
{
    auto config = std::make_unique<GlobalConfig>();
    config->computerName.Set("workstation-7");
    AddDisk(*config, 1, "Photos", "/mnt/photos");
    config->securityFlags.Set(8);  // the configuration asks for the account's password
    config->loginAccount.password.Set("Se3cret");
    return config;
}

template <class T> T* ShownTopLevel()
{
    for (wxWindow* window : wxTopLevelWindows) {
        if (auto* found = dynamic_cast<T*>(window); found != nullptr && !found->IsBeingDeleted() && found->IsShown()) {
            return found;
        }
    }
    return nullptr;
}

TEST_F(DialogPlacementWindowTest, EveryDialogOfTheMainWindowStandsWithinTheWorkAreaWithItsButtons)
{
    StartAndConnect(OneDiskWithPassword());
    PlaceMainWindowLow();
    EXPECT_EQ(wxRect(0, 0, 1024, 768 - kPanelHeight), workArea);

    // The password prompt, then the configuration.
    RunFlow([&] { Frame()->ShowConfiguration(1, 0, 0); },
            {[&](wxDialog& shown) {
                 auto* prompt = dynamic_cast<PasswordPromptDialog*>(&shown);
                 ASSERT_NE(nullptr, prompt);
                 ExpectWithinWorkArea(&shown, "PasswordPrompt");
                 prompt->passwordField->SetValue("Se3cret");
                 Press(shown, wxID_OK);
             },
             Check<CVMConfigureDialog>("Configuration")});

    RunFlow(
        [&] {
            wxCommandEvent about(wxEVT_MENU, wxID_ABOUT);
            Frame()->GetEventHandler()->ProcessEvent(about);
        },
        {Check<wxDialog>("About", wxID_OK)});

    // Without a vault the restore goes straight to the drive's files; with one the source is
    // asked first.
    RunFlow([&] { Frame()->ShowRestoreDialog(1); }, {Check<CVMNetworkDriveRestoreDialog>("RestoreFiles")});
    Manager().makeVaultList = [] {
        auto* list = new BackupVaultInfoList();
        list->PutRear(new BackupVaultInfo("GUID-HOME", "cfg", "m1", "home", 1700000000));
        return list;
    };
    RunFlow([&] { Frame()->ShowRestoreDialog(1); }, {Check<RestoreSourceDialog>("RestoreSource")});

    RunFlow(
        [&] {
            auto* deleted = new DeletedFileList(1, 11);
            deleted->AddDeletedFile("/B/old.txt", false);
            Frame()->OnBackupFileList(new BackupThreadSearchData(nullptr, false), deleted, 1, 11,
                                      EVT_CLEANUP_SEARCH_COMPLETE);
        },
        {Check<CVMBackupCleanupDialog>("BackupCleanup")});
    RunFlow(
        [&] {
            auto* files = new BackupThreadSearchData(nullptr, false);
            files->AddFile("/home/u", "/B/z", "new.txt", 2048, 0, 0, FileStatusNew, SyncDirectionUpload, false, false);
            Frame()->OnBackupFileList(files, new DeletedFileList(1, 11), 1, 11, EVT_PREVIEW_SEARCH_COMPLETE);
        },
        {Check<CVMBackupPreviewDialog>("BackupPreview")});

    // Answered as seen before it closes, so that the window's own tick does not ask again.
    CVMConfiguration& settings = GetMonitorAppServices()->GetMonitorConfiguration();
    const CStr answered = settings.GetSetting("prompt.nobackup", "");
    settings.SaveSetting("prompt.nobackup", "");
    Manager().boolResult = true;  // online
    RunFlow([&] { Frame()->PromtToConfigureBackup(); },
            {[&](wxDialog& shown) {
                settings.SaveSetting("prompt.nobackup", answered);
                Check<CVMNoBackupsDialog>("NoBackups", CVMNoBackupsDialog::ID_REMIND_LATER)(shown);
            }});

    // The history and the debug log are not modal: they stay open beside the main window.
    RunMenu(CVMFrame::ID_VIEW_LOGS);
    CVMLogViewerDialog* history = ShownTopLevel<CVMLogViewerDialog>();
    ASSERT_NE(nullptr, history);
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(history));
    ExpectWithinWorkArea(history, "BackupHistory");
    history->Close();

    app->ShowDebugDialog();
    CVMDebugDialog* debug = ShownTopLevel<CVMDebugDialog>();
    ASSERT_NE(nullptr, debug);
    ASSERT_TRUE(WxTestHarness::Get().ShowAndWait(debug));
    ExpectWithinWorkArea(debug, "DebugLog");
    debug->Hide();

    std::string all;
    for (const std::string& placement : placements) {
        all += placement + "\n";
    }
    EXPECT_EQ(10u, placements.size()) << all;
    std::cout << "Where the dialogs stood:\n" << all;
}

}  // namespace
