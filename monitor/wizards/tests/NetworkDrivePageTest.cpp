// The network drive page on the real first-time wizard under Xvfb: a Linux service's mount point
// (suggested from HOME, checked by the mount path rules on Next, stored unchecked otherwise) and
// the cache size choices, and a Windows service's free drive letters. The service is a stub that
// answers the platform questions the page asks; error boxes are answered in place of a person.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/textctrl.h>

#include "CVMFirstTimeSetupWizard.h"
#include "CorvaneManager.h"
#include "FirstTimeWizardTestSupport.h"
#include "FoundationTestUtil.h"
#include "MountPathRules.h"
#include "NetworkDrivePage.h"
#include "SetupWizardState.h"
#include "StubManager.h"

using corvane_test::WxTestHarness;
using wizard_test::AnsweredBoxes;
using wizard_test::CurrentPage;
using wizard_test::Press;
using wizard_test::Type;

namespace {

class DriveHost : public dialogs_test::StubManager {
public:
    DriveHost(int platform, int windowsVersion, long freeDrives)
        : m_Platform(platform), m_WindowsVersion(windowsVersion), m_FreeDrives(freeDrives)
    {
    }
    int GetPlatform() override { return m_Platform; }
    int GetWindowsVersion() override { return m_WindowsVersion; }
    long GetAvailableDrives() override { return m_FreeDrives; }
    // The service runs on this computer: the real service engine lists the mount point.
    DirectoryList* GetLocalDirectoryListing(const char* path, bool includeFiles) override
    {
        return m_Engine->GetLocalDirectoryListing(path, includeFiles);
    }

private:
    int m_Platform;
    int m_WindowsVersion;
    long m_FreeDrives;
    std::unique_ptr<CorvaneManager> m_Engine{CorvaneManager::Create(nullptr, nullptr)};
};

// The real wizard showing only the network drive page; Finish applies nothing.
class DriveOnlyWizard : public CVMFirstTimeSetupWizard {
public:
    using CVMFirstTimeSetupWizard::CVMFirstTimeSetupWizard;
    int GetNextPage(int currentPage) override
    {
        return currentPage == 0 ? static_cast<int>(kNetworkDrivePage) : static_cast<int>(kCompletePage);
    }
    int Finish() override { return kFinishDone; }
};

// Sets HOME for the life of the object (unset for null), then puts it back.
class ScopedHome {
public:
    explicit ScopedHome(const char* value)
    {
        const char* old = std::getenv("HOME");
        m_Had = old != nullptr;
        m_Old = m_Had ? old : "";
        if (value != nullptr) {
            setenv("HOME", value, 1);
        } else {
            unsetenv("HOME");
        }
    }
    ~ScopedHome()
    {
        if (m_Had) {
            setenv("HOME", m_Old.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }

private:
    bool m_Had;
    std::string m_Old;
};

std::vector<std::string> Choices(wxComboBox* box)
{
    std::vector<std::string> choices;
    for (unsigned i = 0; i < box->GetCount(); ++i) {
        choices.push_back(Utf8Of(box->GetString(i)));
    }
    return choices;
}

}  // namespace

TEST(NetworkDrivePageTest, ALinuxMountPointIsSuggestedFromHomeCheckedOnNextAndStoredWithTheCacheSize)
{
    WxTestHarness& harness = WxTestHarness::Get();
    testutil::TempDir folders;
    const std::string empty = folders.Path() + "/drive";
    const std::string full = folders.Path() + "/full";
    ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
    ASSERT_EQ(0, mkdir(full.c_str(), 0755));
    ASSERT_TRUE(testutil::WriteFile(full + "/.hidden", "x"));
    ScopedHome home("/home/anna");
    DriveHost linux(2, 0, 0);
    auto* wizard = new DriveOnlyWizard(nullptr, &linux);
    wizard->currentBucket->EnableDrive(true);
    NetworkDrivePage* page = wizard->networkDrivePage;
    WizardBucket* disk = wizard->currentBucket;
    AnsweredBoxes boxes;
    bool reachedEnd = false;
    harness.DriveNextModalDialog([&](wxDialog&) {
        harness.ProcessUntil(
            [&] { return CurrentPage(wizard) == SetupWizardState::kNetworkDrivePage && page->IsShownOnScreen(); });
        ASSERT_NE(nullptr, page->mountField);
        EXPECT_EQ(nullptr, page->driveLetters);
        EXPECT_TRUE(WxTestHarness::HasText(wizard, "Mount Point:"));
        EXPECT_EQ("/home/anna/corvane", Utf8Of(page->mountField->GetValue()));
        EXPECT_EQ((std::vector<std::string>{"100 MB", "500 MB", "1 GB", "5 GB", "10 GB"}), Choices(page->cacheSize));
        EXPECT_EQ("1 GB", Utf8Of(page->cacheSize->GetValue())) << "a new disk's cache is 1000 MB";
        harness.Screenshot(wizard, "NetworkDrivePageTest.LinuxPage");

        // Refused on Next, with what was typed kept: not a mount point, and a folder with files.
        Type(page->mountField, "/mnt/");
        Press(wizard->FindWindow(wxID_FORWARD));
        Type(page->mountField, full);
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ((std::vector<std::string>{std::string("Validation Error: ") + kMountPointPatternMessage,
                                            std::string("Validation Error: ") + kMountPointNotEmptyMessage}),
                  boxes.shown);
        EXPECT_EQ(SetupWizardState::kNetworkDrivePage, CurrentPage(wizard));
        EXPECT_EQ(full, Utf8Of(page->mountField->GetValue()));

        // Leaving without Next stores the text unchecked; a size not offered shows as 5 GB and
        // is stored as such.
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_EQ(CStr(full.c_str()), disk->mountPath);
        disk->maxCacheSize = 2500;
        ASSERT_TRUE(page->TransferDataToWindow());
        EXPECT_EQ(full, Utf8Of(page->mountField->GetValue())) << "the stored path, not the suggestion";
        EXPECT_EQ("5 GB", Utf8Of(page->cacheSize->GetValue()));
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_EQ(5000, disk->maxCacheSize);

        // An empty folder passes; every choice maps to its size.
        const std::pair<const char*, int> sizes[] = {
            {"100 MB", 100}, {"500 MB", 500}, {"1 GB", 1000}, {"5 GB", 5000}, {"10 GB", 10000}};
        for (const auto& size : sizes) {
            page->cacheSize->SetStringSelection(size.first);
            ASSERT_TRUE(page->TransferDataFromWindow());
            EXPECT_EQ(size.second, disk->maxCacheSize) << size.first;
        }
        Type(page->mountField, empty);
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(SetupWizardState::kCompletePage, CurrentPage(wizard));
        EXPECT_EQ(2u, boxes.shown.size());
        EXPECT_EQ(CStr(empty.c_str()), disk->mountPath);
        EXPECT_EQ(10000, disk->maxCacheSize);
        reachedEnd = true;
        Press(wizard->FindWindow(wxID_CANCEL));
    });
    wizard->Run();
    harness.ProcessPending();
    EXPECT_TRUE(reachedEnd);
}

TEST(NetworkDrivePageTest, TheSuggestedMountPointFollowsTheMonitorsHost)
{
    WxTestHarness::Get();
    {
        ScopedHome home("/home/bo");
        EXPECT_EQ("/home/bo/corvane", Utf8Of(NetworkDrivePage::DefaultMountPath(PlatformLinux)));
        EXPECT_EQ("Corvane", Utf8Of(NetworkDrivePage::DefaultMountPath(PlatformMac)));
    }
    ScopedHome none(nullptr);
    EXPECT_EQ("/tmp/corvane", Utf8Of(NetworkDrivePage::DefaultMountPath(PlatformLinux)));
}

TEST(NetworkDrivePageTest, TheControlFollowsTheServicesPlatform)
{
    WxTestHarness& harness = WxTestHarness::Get();
    struct Case {
        int platform;
        int windowsVersion;
        const char* label;
        bool field;
    };
    const Case cases[] = {
        {2, 0, "Mount Point:", true},
        {1, 0, "Network Drive Name:", true},
        {0, 5, "Network Drive Letter:", false},
    };
    for (const Case& c : cases) {
        DriveHost host(c.platform, c.windowsVersion, 1L << ('V' - 'A'));
        auto* wizard = new DriveOnlyWizard(nullptr, &host);
        NetworkDrivePage* page = wizard->networkDrivePage;
        EXPECT_TRUE(WxTestHarness::HasText(page, c.label)) << c.platform;
        EXPECT_EQ(c.field, page->mountField != nullptr) << c.platform;
        EXPECT_EQ(!c.field, page->driveLetters != nullptr) << c.platform;
        wizard->Destroy();
        harness.ProcessPending();
    }
}

TEST(NetworkDrivePageTest, AWindowsServiceOffersItsFreeLettersAndATakenLetterMovesOnFromV)
{
    WxTestHarness& harness = WxTestHarness::Get();
    // Free on the service: A, C, D, E and W (V is taken).
    const long free = (1L << 0) | (1L << 2) | (1L << 3) | (1L << 4) | (1L << ('W' - 'A'));
    DriveHost windows(0, 5, free);
    auto* wizard = new DriveOnlyWizard(nullptr, &windows);
    NetworkDrivePage* page = wizard->networkDrivePage;
    WizardBucket* disk = wizard->currentBucket;
    ASSERT_NE(nullptr, page->driveLetters);
    EXPECT_EQ(nullptr, page->mountField);
    EXPECT_EQ((std::vector<std::string>{"(Disabled)", "D", "E", "W"}), Choices(page->driveLetters))
        << "A to C are never offered";
    EXPECT_EQ("(Disabled)", Utf8Of(page->driveLetters->GetValue())) << "V is not free";

    const std::pair<const char*, const char*> stored[] = {
        {"", "W"},   // a new disk asks for V, which is taken: the next free from V
        {"e", "E"},  // found without regard to case
        {"V", "W"},  // taken since
        {"(Disabled)", "(Disabled)"},
    };
    for (const auto& letter : stored) {
        disk->mountPath = letter.first;
        ASSERT_TRUE(page->TransferDataToWindow());
        EXPECT_EQ(letter.second, Utf8Of(page->driveLetters->GetValue())) << letter.first;
        ASSERT_TRUE(page->TransferDataFromWindow());
        EXPECT_EQ(CStr(letter.second), disk->mountPath);
    }
    wizard->Destroy();
    harness.ProcessPending();

    // Only letters before V free: the search wraps round to D.
    DriveHost early(0, 5, (1L << 5) | (1L << 6));
    auto* second = new DriveOnlyWizard(nullptr, &early);
    second->currentBucket->mountPath = "";
    ASSERT_TRUE(second->networkDrivePage->TransferDataToWindow());
    EXPECT_EQ("F", Utf8Of(second->networkDrivePage->driveLetters->GetValue()));
    second->Destroy();

    // A Windows too old for the drive: a note, no control.
    DriveHost old(0, 1, free);
    auto* third = new DriveOnlyWizard(nullptr, &old);
    EXPECT_EQ(nullptr, third->networkDrivePage->driveLetters);
    EXPECT_EQ(nullptr, third->networkDrivePage->mountField);
    EXPECT_TRUE(WxTestHarness::HasText(third->networkDrivePage, "requires that the RIZI driver be installed"));
    third->Destroy();
    harness.ProcessPending();
}
