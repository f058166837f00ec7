// The usage page on the real first-time wizard under Xvfb: before any choice it checks automatic
// backup exactly when the disk can back up and offers the network drive checked where the service
// can mount one, staying for the user to see it (without a drive to offer it passes on by
// itself); once choices are made it stays, its images and texts toggle their boxes (not a disabled
// network-drive box), and leaving it hands the boxes to the current disk.
#include <gtest/gtest.h>

#include <string>

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/panel.h>

#include "CVMFirstTimeSetupWizard.h"
#include "StubManager.h"
#include "UsageSelectionPage.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

class PlatformManager : public dialogs_test::StubManager {
public:
    PlatformManager(int platform, int windowsVersion) : m_Platform(platform), m_Windows(windowsVersion) {}
    int GetPlatform() override { return m_Platform; }
    int GetWindowsVersion() override { return m_Windows; }

private:
    int m_Platform;
    int m_Windows;
};

// The real wizard from the usage page straight to the completion page.
class UsageOnlyWizard : public CVMFirstTimeSetupWizard {
public:
    using CVMFirstTimeSetupWizard::CVMFirstTimeSetupWizard;
    int GetNextPage(int currentPage) override
    {
        if (currentPage == 0) {
            return kUsagePage;
        }
        return currentPage == kUsagePage ? static_cast<int>(kCompletePage) : 0;
    }
    int Finish() override { return kFinishDone; }
};

void Press(wxWindow* button)
{
    ASSERT_NE(nullptr, button);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

void Click(UsageSelectionPage* page, int id)
{
    wxCommandEvent event(wxEVT_BUTTON, id);
    page->GetEventHandler()->ProcessEvent(event);
}

int CurrentPage(CVMWizard* wizard)
{
    return wizard->GetCurrentWizardPage() != nullptr ? wizard->GetCurrentWizardPage()->GetPageId() : 0;
}

}  // namespace

TEST(UsageSelectionPageWindowTest, BeforeAnyChoiceThePageOffersBackupByTheDisksCapabilityAndTheDriveChecked)
{
    WxTestHarness& harness = WxTestHarness::Get();
    struct Case {
        int platform;
        int windowsVersion;
        int access;
        int disabledFeatures;
        bool backup;
        bool drive;  // offered: the page then stops on it
    };
    const Case cases[] = {
        {1, 0, 3, 0, true, true},    // read and write, nothing disabled
        {1, 0, 1, 0, false, true},   // read only: the drive alone, still shown
        {1, 0, 3, 8, false, true},   // backup among the disabled features
        {0, 1, 3, 0, true, false},   // a service that cannot mount: backup alone, passed on
        {0, 1, 1, 0, false, false},  // nothing to offer, passed on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.platform) + "/" + std::to_string(c.access * 100 + c.disabledFeatures));
        PlatformManager manager(c.platform, c.windowsVersion);
        auto* wizard = new UsageOnlyWizard(nullptr, &manager);
        UsageSelectionPage* page = wizard->usagePage;
        WizardBucket* disk = wizard->currentBucket;
        disk->access = c.access;
        disk->disabledFeatures = c.disabledFeatures;
        bool reachedEnd = false;
        harness.DriveNextModalDialog([&](wxDialog&) {
            harness.ProcessUntil([&] {
                const int shown = CurrentPage(wizard);
                return shown == SetupWizardState::kCompletePage ||
                       (shown == SetupWizardState::kUsagePage && page->IsShownOnScreen());
            });
            EXPECT_EQ(c.backup, page->backupPanel->IsShown());
            EXPECT_EQ(c.drive, page->drivePanel->IsShown());
            EXPECT_FALSE(page->syncPanel->IsShown());
            if (c.drive) {
                ASSERT_EQ(SetupWizardState::kUsagePage, CurrentPage(wizard)) << "the drive is offered: the page stays";
                EXPECT_EQ(c.backup, page->backupBox->GetValue());
                EXPECT_TRUE(page->driveBox->GetValue());
                if (c.backup) {
                    harness.Screenshot(wizard, "UsageSelectionPageWindowTest.FirstShowing");
                }
                Press(wizard->FindWindow(wxID_FORWARD));
                harness.ProcessUntil([&] { return CurrentPage(wizard) == SetupWizardState::kCompletePage; });
            }
            ASSERT_EQ(SetupWizardState::kCompletePage, CurrentPage(wizard));
            EXPECT_EQ(c.backup, disk->IsBackupEnabled());
            EXPECT_EQ(c.drive, disk->IsDriveEnabled());
            EXPECT_FALSE(disk->IsSyncEnabled());
            reachedEnd = true;
            Press(wizard->FindWindow(wxID_CANCEL));
        });
        wizard->Run();
        harness.ProcessPending();
        EXPECT_TRUE(reachedEnd);
    }
}

TEST(UsageSelectionPageWindowTest, WithChoicesMadeThePageStaysItsClicksToggleAndLeavingEnablesTheFeatures)
{
    WxTestHarness& harness = WxTestHarness::Get();
    struct Case {
        int platform;
        int windowsVersion;
        bool driveToggles;
    };
    const Case cases[] = {{1, 0, true}, {0, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        PlatformManager manager(c.platform, c.windowsVersion);
        auto* wizard = new UsageOnlyWizard(nullptr, &manager);
        UsageSelectionPage* page = wizard->usagePage;
        WizardBucket* disk = wizard->currentBucket;
        disk->access = 3;
        disk->disabledFeatures = 0;
        page->useBackup = true;
        page->useSync = true;
        bool reachedEnd = false;
        harness.DriveNextModalDialog([&](wxDialog&) {
            harness.ProcessUntil([&] { return page->IsShownOnScreen(); });
            ASSERT_EQ(SetupWizardState::kUsagePage, CurrentPage(wizard)) << "choices made: the page stays";
            EXPECT_TRUE(page->backupBox->GetValue());
            EXPECT_TRUE(page->syncBox->GetValue());
            EXPECT_FALSE(page->driveBox->GetValue());
            EXPECT_EQ(c.driveToggles, page->driveBox->IsEnabled());
            if (c.platform == 1) {
                harness.Screenshot(wizard, "UsageSelectionPageWindowTest.UsagePage");
            }
            Click(page, UsageSelectionPage::kDriveClickId);
            Click(page, UsageSelectionPage::kSyncClickId);
            EXPECT_EQ(c.driveToggles, page->driveBox->GetValue());
            EXPECT_FALSE(page->syncBox->GetValue());
            Press(wizard->FindWindow(wxID_FORWARD));
            harness.ProcessUntil([&] { return CurrentPage(wizard) == SetupWizardState::kCompletePage; });
            EXPECT_TRUE(disk->IsBackupEnabled());
            EXPECT_EQ(c.driveToggles, disk->IsDriveEnabled());
            EXPECT_FALSE(disk->IsSyncEnabled());
            reachedEnd = true;
            Press(wizard->FindWindow(wxID_CANCEL));
        });
        wizard->Run();
        harness.ProcessPending();
        EXPECT_TRUE(reachedEnd);
    }
}
