// The pages of one online disk's network drive inside the real configuration window, fed by a
// manager that answers only the window's start-up questions and the service's platform (so the
// Mac and Windows layouts can be shown): what each page shows for stored settings, what leaving
// it writes into the working copy, and the excluded file types dialog. The service-backed
// behaviour (a Linux service's mount point, the remote folder tree) is in DiskPagesServiceTest.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include "BucketSettingsPanel.h"
#include "CVConfiguration.h"
#include "CVMConfigureDialog.h"
#include "ConfigPageTree.h"
#include "CorvaneManager.h"
#include "DiskPagesTestSupport.h"
#include "DriveMappingPanel.h"
#include "FakeMonitorAppServices.h"
#include "FoundationTestUtil.h"
#include "MonitorMessageBox.h"
#include "MountPathRules.h"
#include "PrevVerIgnoreDialogs.h"
#include "PreviousVersionsPanel.h"
#include "StubManager.h"
#include "VelmorPlatform.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

using config_test::Check;
using config_test::Choose;
using config_test::SetNumber;

namespace {

// The window's start-up questions, answered from a settings tree the test fills; the service's
// platform as the test says.
class DiskPagesManager : public dialogs_test::StubManager {
public:
    // Each call builds a new GlobalConfig from the test's tree and hands the caller the raw
    // pointer. The pages therefore write into an object of the window's own: StoredDisk() still
    // holds 300 after a page has written -1 to the working copy.
    GlobalConfig* GetActiveConfiguration() override { return new GlobalConfig(config, false); }
    bool IsOnline(bool, CVException**) override { return true; }
    int GetPlatform() override { return platform; }
    int GetWindowsVersion() override { return windowsVersion; }
    // One bit per drive letter, counted from A as bit 0, so bit 3 is D and bit 25 is Z.
    long GetAvailableDrives() override { return freeDrives; }
    // The service runs on this computer: the real service engine lists the mount point.
    DirectoryList* GetLocalDirectoryListing(const char* path, bool includeFiles) override
    {
        // Goes to the file system of the computer running the test, so a mount point test must
        // create real folders with real content for the page to judge.
        return engine->GetLocalDirectoryListing(path, includeFiles);
    }

    // Created together with the manager, with no arguments of substance; this class uses it for
    // directory listings alone, and the other answers come from the fields below.
    std::unique_ptr<CorvaneManager> engine{CorvaneManager::Create(nullptr, nullptr)};
    GlobalConfig config;
    // The platform and the Windows version decide which drive fields the mapping page builds, so a
    // test sets them before OpenPage.
    int platform = PlatformLinux;
    int windowsVersion = 5;
    long freeDrives = 0;
};

// Sets a choice's value and sends the event a user's change sends, in one step.
void Choose(wxChoice* list, int index)
{
    // SetSelection changes the control silently in wxWidgets, so the page's handler would not run
    // without the event sent by hand below. ProcessEvent is synchronous: its handlers have
    // finished when this helper returns. The tests reach this overload with an entry's index;
    // config_test::Choose serves them for radio buttons and for entries given by text.
    list->SetSelection(index);
    wxCommandEvent event(wxEVT_CHOICE, list->GetId());
    event.SetEventObject(list);
    event.SetInt(index);
    list->GetEventHandler()->ProcessEvent(event);
}

// Copies the entries in their stored order and keeps duplicates, so a comparison with an expected
// vector also catches reordering and merging.
std::vector<std::string> Texts(const ConfigStringArray& item)
{
    std::vector<std::string> texts;
    for (int i = 0; i < item.values.Count(); ++i) {
        texts.emplace_back(item.values.GetAt(i)->GetString());
    }
    return texts;
}

// The counterpart of Texts: fills a stored list from plain strings, in the given order, before the
// window is opened.
void SetTexts(ConfigStringArray& item, const std::vector<std::string>& texts)
{
    VelmorStringArray values(4, 25);
    for (const std::string& text : texts) {
        values.Append(text.c_str());
    }
    item.Set(values);
}

// Holds one stored disk, the manager that serves it and at most one open window. A test edits
// StoredDisk() first, opens a page with OpenPage, changes controls, calls Leave so that the page
// writes its values, and then reads WorkingDisk(). Edits to the stored disk after OpenPage do not
// show in that window, because it works on its own copy.
class DiskPagesWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        harness = &WxTestHarness::Get();
        auto* disk = new BucketConfig();
        disk->bucketName.value = "pages-disk";
        disk->bucketDisabledFeatures.value = 0;
        manager.config.AddBucketConfig(disk);
        // The id is what links the two trees: the working copy holds the same disk as a different
        // object, which WorkingDisk() finds by this number.
        diskId = disk->bucketID.value;
        // Replaces the real message box, which would wait for a user and block the test. Each
        // message is recorded as "caption: message" and answered with OK. The handler captures the
        // fixture, so TearDown has to remove it before the fixture goes away.
        SetMonitorMessageBoxHandlerForTesting([this](const wxString& message, const wxString& caption, long) {
            boxes.push_back(std::string(caption.utf8_str()) + ": " + std::string(message.utf8_str()));
            return wxOK;
        });
    }
    void TearDown() override
    {
        // The window is closed first, while the message handler and the manager it was initialised
        // with are still in place.
        CloseWindow();
        SetMonitorMessageBoxHandlerForTesting(nullptr);
    }
    void CloseWindow()
    {
        // The null check allows a second call: tests that loop over cases close the window
        // themselves, and TearDown calls this again.
        if (dialog != nullptr) {
            // wxWidgets deletes a destroyed top-level window later, from its event loop, so
            // pending events are processed before the next window opens or the fixture's members
            // are destroyed.
            dialog->Destroy();
            dialog = nullptr;
            harness->ProcessPending();
        }
    }

    // Returns the first disk of the stored tree, which is the one SetUp added.
    BucketConfig& StoredDisk() { return *manager.config.buckets.GetFirst(); }
    // The page's disk in the window's working copy.
    BucketConfig& WorkingDisk() { return *dialog->GetWorkingConfiguration()->GetBucketConfigByID(diskId); }

    // Opens the window on the stored settings and shows the disk's page of the given kind.
    template <class Panel> Panel* OpenPage(int pageKind)
    {
        dialog = CVMConfigureDialog::Create(nullptr, wxID_ANY, "Corvane Configuration");
        // The window gets its manager before it is shown, and the page is requested only once it
        // is visible and no longer listing online disks. Jumping earlier would race with the
        // listing.
        dialog->Init(&manager);
        EXPECT_TRUE(harness->ShowAndWait(dialog));
        EXPECT_TRUE(harness->ProcessUntil([&] { return !dialog->IsListingBuckets(); }));
        dialog->JumpTo(pageKind, diskId, 0);
        harness->ProcessPending();
        auto* panel = dynamic_cast<Panel*>(dialog->GetCurrentPanel());
        // The cast gives null when the window shows a page of another kind. Only EXPECT can be
        // used here, because gtest's ASSERT macros need a function returning void; callers
        // therefore assert on the returned pointer before using it.
        EXPECT_NE(nullptr, panel);
        EXPECT_EQ(panel, dialog->GetCurrentPanel());
        return panel;
    }

    // Leaves the page as a user does, by choosing another page; true when the page let go.
    bool Leave()
    {
        // A page that refuses to be left stays the current panel, so comparing the pointers before
        // and after the jump tells whether it let go. The encryption page is the target because
        // none of these tests opens it as the page under test.
        CVMConfigurePanel* before = dialog->GetCurrentPanel();
        dialog->JumpTo(kPageEncryption, diskId, 0);
        harness->ProcessPending();
        return dialog->GetCurrentPanel() != before;
    }

    void Shoot(const std::string& name)
    {
        // Lets outstanding layout and paint events run first, so the picture shows the page's
        // final state.
        harness->ProcessPending();
        harness->Screenshot(dialog, "DiskPagesWindowTest." + name);
    }

    WxTestHarness* harness = nullptr;
    // Declared before the manager, so it is constructed before the manager creates its engine and
    // destroyed after it.
    FakeMonitorAppServices services;
    DiskPagesManager manager;
    int diskId = 0;
    // Non-null only between OpenPage and CloseWindow. wxWidgets owns the window, so it ends
    // through Destroy and not through delete.
    CVMConfigureDialog* dialog = nullptr;
    // Grows with every message until a test clears it; comparing the whole vector also proves that
    // no second box appeared.
    std::vector<std::string> boxes;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Network Drive Settings

TEST_F(DiskPagesWindowTest, CacheValidationShowsWholeMinutesAndSyncFoldersFixTheChoice)
{
    // The stored value is in seconds and the field shows whole minutes. 90 is shown as 1 and
    // written back as 60, so merely leaving the page rounds it down. -1 stands for "only this
    // computer", with 2 in the disabled field. With a sync folder the same -1 is shown as
    // "multiple computers" and written as 2 minutes, 120.
    const struct {
        int stored;
        bool syncFolders;
        bool onlyThisComputer;
        int minutes;
        int written;
    } cases[] = {
        {90, false, false, 1, 60},
        {-1, false, true, 2, -1},
        {-1, true, false, 2, 120},
        {3600, false, false, 60, 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stored << (c.syncFolders ? " with sync folders" : ""));
        StoredDisk().cacheCheckInterval.Set(c.stored);
        // The stored disk is shared by all rows, so folders added for an earlier row have to go.
        StoredDisk().syncConfig.Clear(true);
        if (c.syncFolders) {
            StoredDisk().syncConfig.PutRear(new BackupDirectoryConfig());
        }
        auto* page = OpenPage<BucketSettingsPanel>(kPageNetworkDrive);
        ASSERT_NE(nullptr, page);
        EXPECT_EQ(c.onlyThisComputer, page->onlyThisComputer->GetValue());
        EXPECT_EQ(!c.onlyThisComputer, page->multipleComputers->GetValue());
        EXPECT_EQ(!c.syncFolders, page->onlyThisComputer->IsEnabled());
        EXPECT_EQ(!c.syncFolders, page->multipleComputers->IsEnabled());
        EXPECT_EQ(c.syncFolders, WxTestHarness::HasText(page, "You cannot change this setting while you have sync"));
        // The interval follows the radio choice and not the sync folders: with folders the choice
        // is locked, yet the minutes stay editable.
        EXPECT_EQ(!c.onlyThisComputer, page->intervalPanel->IsEnabled());
        EXPECT_EQ(c.minutes, page->interval->GetValue());
        if (c.syncFolders) {
            Shoot("SyncFolders");
        }
        ASSERT_TRUE(Leave());
        EXPECT_EQ(c.written, WorkingDisk().cacheCheckInterval.value);
        // Every row needs a window of its own, since the settings are copied when the window
        // starts. OpenPage would otherwise overwrite the pointer to a window still open.
        CloseWindow();
    }
}

TEST_F(DiskPagesWindowTest, ChoosingThisComputerOnlyDisablesTheIntervalAndUploadOptionsAreWritten)
{
    StoredDisk().cacheCheckInterval.Set(300);
    StoredDisk().retryCount.Set(5);
    StoredDisk().uploadResume.Set(true);
    StoredDisk().deltaUpdates.Set(false);
    auto* page = OpenPage<BucketSettingsPanel>(kPageNetworkDrive);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(WxTestHarness::HasText(page, "Network Drive Settings"));
    EXPECT_EQ(5, page->retries->GetValue());
    EXPECT_TRUE(page->uploadResume->GetValue());
    EXPECT_FALSE(page->deltaUpdates->GetValue());
    Shoot("Page");

    // Switching back and forth shows that the interval panel reacts to each choice at once,
    // without leaving the page.
    Choose(page->onlyThisComputer);
    EXPECT_FALSE(page->intervalPanel->IsEnabled());
    Choose(page->multipleComputers);
    EXPECT_TRUE(page->intervalPanel->IsEnabled());
    // 7 minutes would be stored as 420. Choosing "only this computer" afterwards must win, so -1
    // is expected below.
    SetNumber(page->interval, 7);
    Choose(page->onlyThisComputer);
    // Zero retries is a valid entry and is stored as 0, not replaced by a default.
    SetNumber(page->retries, 0);
    Check(page->uploadResume, false);
    Check(page->deltaUpdates, true);
    ASSERT_TRUE(Leave());
    EXPECT_EQ(-1, WorkingDisk().cacheCheckInterval.value) << "whatever the interval field shows";
    EXPECT_EQ(0, WorkingDisk().retryCount.value);
    EXPECT_FALSE(WorkingDisk().uploadResume.value);
    EXPECT_TRUE(WorkingDisk().deltaUpdates.value);
    EXPECT_EQ(300, StoredDisk().cacheCheckInterval.value) << "the service's settings wait for OK";
}

// ---------------------------------------------------------------------------------------------
// Local Drive Mapping on services of other platforms

TEST_F(DiskPagesWindowTest, AConfiguredMountPointWithFilesIsKeptButANewOneIsRefused)
{
    testutil::TempDir local;
    const std::string configured = local / "configured";
    const std::string other = local / "other";
    // Both folders get a file, so they are equally non-empty. The only difference the page can go
    // by is that one of them is the stored mount point.
    for (const std::string& folder : {configured, other}) {
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        std::ofstream(folder + "/file") << "x";
    }
    StoredDisk().networkDrive.Set(PlatformLinux, configured.c_str());
    auto* page = OpenPage<DriveMappingPanel>(kPageDriveMapping);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(configured, std::string(page->mountPoint->GetValue().utf8_str()));
    EXPECT_TRUE(Leave()) << "the mounted drive fills its own folder";
    EXPECT_TRUE(boxes.empty());

    // Leave has moved to the encryption page, so the mapping page is opened again and its pointer
    // fetched anew.
    dialog->JumpTo(kPageDriveMapping, diskId, 0);
    page = dynamic_cast<DriveMappingPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, page);
    // ChangeValue sets the text without sending a text event, so the refusal below comes from the
    // check made on leaving the page.
    page->mountPoint->ChangeValue(wxString::FromUTF8(other.c_str()));
    EXPECT_FALSE(Leave());
    EXPECT_EQ(std::vector<std::string>{std::string("Validation Error: ") + kMountPointNotEmptyMessage}, boxes);
    // A refused page must not have written anything: the working copy still names the first
    // folder.
    EXPECT_EQ(configured, std::string(WorkingDisk().networkDrive.Get(PlatformLinux).GetString()));
}

TEST_F(DiskPagesWindowTest, AMacServiceGetsAVolumeNameOrAMountPoint)
{
    manager.platform = PlatformMac;
    StoredDisk().networkDrive.Set(PlatformMac, "Corvane");
    auto* page = OpenPage<DriveMappingPanel>(kPageDriveMapping);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(WxTestHarness::HasText(page, "Network Drive Name:"));
    EXPECT_FALSE(WxTestHarness::HasText(page, "Mount Point:"));
    // A pointer to a field the layout does not have stays null, so code using this panel has to
    // check which of driveLetter and mountPoint exists.
    EXPECT_EQ(nullptr, page->driveLetter);
    ASSERT_NE(nullptr, page->mountPoint);
    EXPECT_EQ("Corvane", page->mountPoint->GetValue());
    EXPECT_NE(nullptr, page->allowOthers);

    // The form of the text selects the rule: "my disk" is judged as a volume name and fails on its
    // space, while "/Volumes/" is judged as a path and gets the mount point message. The accepted
    // row has to be last, because a refusal keeps the page open for the next row and an accepted
    // text leaves it.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"my disk", kVolumeNamePatternMessage},
        {"/Volumes/", kMountPointPatternMessage},
        {"Backup_2.b", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Drops the previous row's message, so that the comparison below sees this row's alone.
        boxes.clear();
        page->mountPoint->ChangeValue(c.text);
        EXPECT_EQ(c.message == nullptr, Leave());
        if (c.message != nullptr) {
            EXPECT_EQ(std::vector<std::string>{std::string("Validation Error: ") + c.message}, boxes);
            EXPECT_EQ("Corvane", std::string(WorkingDisk().networkDrive.Get(PlatformMac).GetString()));
            EXPECT_EQ(c.text, page->mountPoint->GetValue()) << "the text stays as typed";
        }
    }
    EXPECT_EQ("Backup_2.b", std::string(WorkingDisk().networkDrive.Get(PlatformMac).GetString()));
}

TEST_F(DiskPagesWindowTest, AWindowsServiceListsItsFreeLettersAndKeepsTheConfiguredOne)
{
    manager.platform = PlatformWindows;
    // Bits 3, 4, 25 and 2 stand for D, E, Z and C.
    manager.freeDrives = (1 << 3) | (1 << 4) | (1 << 25) | (1 << 2);  // C is never offered
    // The configured letter is in lower case and not among the free ones, as is natural for a
    // drive in use.
    StoredDisk().networkDrive.Set(PlatformWindows, "v");
    StoredDisk().maxCacheSize.Set(2500);
    auto* page = OpenPage<DriveMappingPanel>(kPageDriveMapping);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(nullptr, page->mountPoint);
    ASSERT_NE(nullptr, page->driveLetter);
    EXPECT_TRUE(WxTestHarness::HasText(page, "Network Drive Letter:"));
    std::vector<std::string> entries;
    for (unsigned int i = 0; i < page->driveLetter->GetCount(); ++i) {
        entries.emplace_back(page->driveLetter->GetString(i).utf8_str());
    }
    // The list starts with the entry that turns the drive off, continues with the free letters in
    // alphabetical order and ends with the configured letter exactly as stored. Without that last
    // entry the page could not show the current setting, and leaving it would change the drive.
    EXPECT_EQ((std::vector<std::string>{"(disabled)", "D", "E", "Z", "v"}), entries);
    EXPECT_EQ("v", page->driveLetter->GetStringSelection());
    EXPECT_EQ(2500, page->cacheSize->GetValue());
    // The field is as wide as the toolkit needs for its digits and arrows: a narrower one is cut
    // and makes the toolkit complain on every page shown.
    EXPECT_GE(page->cacheSize->GetSize().GetWidth(), page->cacheSize->GetBestSize().GetWidth());
    EXPECT_NE(nullptr, page->allowOthers);

    Choose(page->driveLetter, "E");
    ASSERT_TRUE(Leave());
    EXPECT_EQ("E", std::string(WorkingDisk().networkDrive.Get(PlatformWindows).GetString()));

    dialog->JumpTo(kPageDriveMapping, diskId, 0);
    page = dynamic_cast<DriveMappingPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, page);
    // The page is rebuilt from the working copy, so it shows the E just written and not the stored
    // "v".
    EXPECT_EQ("E", page->driveLetter->GetStringSelection());
    Choose(page->driveLetter, "(disabled)");
    ASSERT_TRUE(Leave());
    // The "(disabled)" entry is not stored as a letter; it switches the drive off for this
    // platform.
    EXPECT_FALSE(WorkingDisk().networkDrive.IsEnabled(PlatformWindows));
}

TEST_F(DiskPagesWindowTest, AnOldWindowsServiceGetsANoteInsteadOfADriveField)
{
    manager.platform = PlatformWindows;
    // Version 2 is below what drive mapping needs, while the manager's default of 5 gets the
    // letter list.
    manager.windowsVersion = 2;
    auto* page = OpenPage<DriveMappingPanel>(kPageDriveMapping);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(WxTestHarness::HasText(page, "Network Drive mapping requires Windows XP or later"));
    EXPECT_EQ(nullptr, page->driveLetter);
    EXPECT_EQ(nullptr, page->mountPoint);
    // With neither drive field present the rest of the page still works: leaving has to cope with
    // both null pointers and store this option.
    Check(page->allowOthers, true);
    ASSERT_TRUE(Leave());
    EXPECT_TRUE(WorkingDisk().linuxAllowOthers.value);
}

// ---------------------------------------------------------------------------------------------
// Previous Versions

TEST_F(DiskPagesWindowTest, PreviousVersionDefaultsShowAsStoredAndComeBackUnchanged)
{
    // Nothing was set on the previous version settings, so the page shows the defaults of a new
    // BucketConfig.
    auto* page = OpenPage<PreviousVersionsPanel>(kPagePreviousVersions);
    ASSERT_NE(nullptr, page);
    EXPECT_TRUE(page->keepUpdated->GetValue());
    EXPECT_TRUE(page->keepDeleted->GetValue());
    EXPECT_TRUE(page->options->IsEnabled());
    EXPECT_EQ("All files", page->whichFiles->GetStringSelection());
    EXPECT_TRUE(page->limitSize->GetValue());
    EXPECT_EQ(5000, page->maxSize->GetValue());
    EXPECT_FALSE(page->excludeTypes->GetValue());
    EXPECT_FALSE(page->excludeFolders->GetValue());
    EXPECT_TRUE(page->limitAge->GetValue());
    EXPECT_EQ(95, page->maxAge->GetValue());
    // The stored minimum is 0, meaning no limit. The box is unchecked and the field shows a usable
    // 1, which must not be written back; the 0 expected after leaving checks that.
    EXPECT_FALSE(page->limitMinCount->GetValue());
    EXPECT_EQ(1, page->minCount->GetValue());
    EXPECT_TRUE(page->limitMaxCount->GetValue());
    EXPECT_EQ(10, page->maxCount->GetValue());
    Shoot("PreviousVersions");

    ASSERT_TRUE(Leave());
    BucketConfig& disk = WorkingDisk();
    EXPECT_EQ(3, disk.archiveFlag.value);
    EXPECT_EQ(5000, disk.archiveConfig.maxArchiveSize.value);
    EXPECT_EQ(10, disk.archiveConfig.maxArchiveCount.value);
    EXPECT_EQ(95, disk.archiveCleanupConfig.archiveDuration.value);
    EXPECT_EQ(0, disk.archiveCleanupConfig.minArchiveCount.value);
    // Showing and leaving the page changes nothing.
    EXPECT_FALSE(disk.archiveFlag.Modified());
    EXPECT_FALSE(disk.archiveConfig.Modified());
    EXPECT_FALSE(disk.archiveCleanupConfig.Modified());
}

TEST_F(DiskPagesWindowTest, NoLimitValuesShowUncheckedAndAreStoredAsNoLimitAgain)
{
    BucketConfig& stored = StoredDisk();
    // These are the stored forms of "no limit": -1 for the age, since 0 is not used for it here,
    // and 0 for the counts and the size.
    stored.archiveCleanupConfig.archiveDuration.Set(-1);
    stored.archiveCleanupConfig.minArchiveCount.Set(0);
    stored.archiveConfig.maxArchiveCount.Set(0);
    stored.archiveConfig.maxArchiveSize.Set(0);
    stored.archiveConfig.archiveUpdated.Set(false);
    stored.archiveConfig.archiveDeleted.Set(false);
    auto* page = OpenPage<PreviousVersionsPanel>(kPagePreviousVersions);
    ASSERT_NE(nullptr, page);
    EXPECT_FALSE(page->limitAge->GetValue());
    // A disabled limit has no number to show, so each field offers a starting value: 60, 1, 5 and
    // 100. They differ from the defaults of a new disk, which are 95 for the age, 10 for the
    // maximum count and 5000 for the size.
    EXPECT_EQ(60, page->maxAge->GetValue());
    EXPECT_FALSE(page->limitMinCount->GetValue());
    EXPECT_EQ(1, page->minCount->GetValue());
    EXPECT_FALSE(page->limitMaxCount->GetValue());
    EXPECT_EQ(5, page->maxCount->GetValue());
    EXPECT_FALSE(page->limitSize->GetValue());
    EXPECT_EQ(100, page->maxSize->GetValue());
    // The options are enabled as long as at least one of the two keep boxes is checked; here
    // neither is.
    EXPECT_FALSE(page->options->IsEnabled());

    // The options keep their values while disabled, and are stored all the same.
    Check(page->keepDeleted, true);
    EXPECT_TRUE(page->options->IsEnabled());
    Check(page->limitSize, true);
    SetNumber(page->maxSize, 250);
    // The age is checked without typing a number, so the offered 60 becomes the stored value
    // below.
    Check(page->limitAge, true);
    Check(page->keepDeleted, false);
    EXPECT_FALSE(page->options->IsEnabled());
    ASSERT_TRUE(Leave());
    BucketConfig& disk = WorkingDisk();
    EXPECT_EQ(250, disk.archiveConfig.maxArchiveSize.value);
    EXPECT_EQ(60, disk.archiveCleanupConfig.archiveDuration.value);
    // The two counts stayed unchecked, so 0 is written although their fields show 1 and 5.
    EXPECT_EQ(0, disk.archiveCleanupConfig.minArchiveCount.value);
    EXPECT_EQ(0, disk.archiveConfig.maxArchiveCount.value);
    EXPECT_FALSE(disk.archiveConfig.archiveUpdated.value);
    EXPECT_FALSE(disk.archiveConfig.archiveDeleted.value);

    // Unchecking stores "no limit": -1 for the age, 0 for the others.
    dialog->JumpTo(kPagePreviousVersions, diskId, 0);
    // The window stays open, so the disk reference taken above remains valid and sees what this
    // second visit writes.
    page = dynamic_cast<PreviousVersionsPanel*>(dialog->GetCurrentPanel());
    ASSERT_NE(nullptr, page);
    Check(page->limitAge, false);
    Check(page->limitSize, false);
    ASSERT_TRUE(Leave());
    EXPECT_EQ(-1, disk.archiveCleanupConfig.archiveDuration.value);
    EXPECT_EQ(0, disk.archiveConfig.maxArchiveSize.value);
}

TEST_F(DiskPagesWindowTest, ArchiveFlagIsOneForSimpleBackupFilesAndThreeForAnythingElse)
{
    // Only 1 selects the simple backup entry. 0 and 2 have no entry of their own, are shown as
    // "All files" and become 3 when the page is left, even if the user touched nothing.
    const struct {
        int stored;
        const char* shown;
        int written;
    } cases[] = {
        {1, "Simple Backup files only", 1},
        {3, "All files", 3},
        {0, "All files", 3},
        {2, "All files", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        StoredDisk().archiveFlag.Set(c.stored);
        auto* page = OpenPage<PreviousVersionsPanel>(kPagePreviousVersions);
        ASSERT_NE(nullptr, page);
        EXPECT_EQ(c.shown, page->whichFiles->GetStringSelection());
        ASSERT_TRUE(Leave());
        EXPECT_EQ(c.written, WorkingDisk().archiveFlag.value);
        CloseWindow();
    }
    // Starts from 3, so the 1 expected at the end can only come from the user's choice.
    StoredDisk().archiveFlag.Set(3);
    auto* page = OpenPage<PreviousVersionsPanel>(kPagePreviousVersions);
    ASSERT_NE(nullptr, page);
    Choose(page->whichFiles, PreviousVersionsPanel::kSimpleBackupOnlyEntry);
    ASSERT_TRUE(Leave());
    EXPECT_EQ(1, WorkingDisk().archiveFlag.value);
}

TEST_F(DiskPagesWindowTest, TheTypesDialogTrimsOnOkAndCancelKeepsTheList)
{
    SetTexts(StoredDisk().archiveConfig.archiveExcludeTypes, {"*.bak", "*.tmp"});
    auto* page = OpenPage<PreviousVersionsPanel>(kPagePreviousVersions);
    ASSERT_NE(nullptr, page);

    // Filled inside the callback and checked after it, because the dialog is closed by then and
    // its fields can no longer be read.
    std::string shown;
    std::string title;
    // The callback has to be registered before the click: the button opens a modal dialog, and the
    // click does not return until that dialog is closed.
    harness->DriveNextModalDialog([&](wxDialog& open) {
        auto* types = dynamic_cast<PrevVerIgnoreTypesDialog*>(&open);
        ASSERT_NE(nullptr, types);
        title = open.GetTitle().utf8_str();
        shown = types->typesField->GetValue().utf8_str();
        harness->Screenshot(&open, "DiskPagesWindowTest.TypesDialog");
        // Five lines go in and three entries come out. "  *.log \t" loses its blanks, the empty
        // line and the line of spaces are dropped, "*.bak\r" loses its carriage return, and the
        // second "*.log" is kept, since duplicates are not merged.
        types->typesField->ChangeValue("  *.log \t\n\n*.bak\r\n   \n*.log");
        WxTestHarness::Click(WxTestHarness::Find<wxButton>(&open, [](wxButton* b) { return b->GetId() == wxID_OK; }));
    });
    WxTestHarness::Click(page->selectTypes);
    harness->ProcessPending();
    EXPECT_EQ("Previous Versions Configuration: Excluded File Types", title);
    EXPECT_EQ("*.bak\n*.tmp\n", shown);
    // The page has not been left yet: OK in the dialog writes the list into the working copy
    // directly.
    EXPECT_EQ((std::vector<std::string>{"*.log", "*.bak", "*.log"}),
              Texts(WorkingDisk().archiveConfig.archiveExcludeTypes));

    // The second round types a different list and cancels; the result of the first round must
    // survive.
    harness->DriveNextModalDialog([&](wxDialog& open) {
        auto* types = dynamic_cast<PrevVerIgnoreTypesDialog*>(&open);
        ASSERT_NE(nullptr, types);
        types->typesField->ChangeValue("*.other");
        WxTestHarness::Click(
            WxTestHarness::Find<wxButton>(&open, [](wxButton* b) { return b->GetId() == wxID_CANCEL; }));
    });
    WxTestHarness::Click(page->selectTypes);
    harness->ProcessPending();
    EXPECT_EQ((std::vector<std::string>{"*.log", "*.bak", "*.log"}),
              Texts(WorkingDisk().archiveConfig.archiveExcludeTypes));
}

TEST(PrevVerIgnoreDialogsTest, InitWithoutManagerOrDiskIsAnInternalError)
{
    // Called before the dialogs are constructed, because wxWidgets windows need a running toolkit;
    // the returned harness is not needed.
    WxTestHarness::Get();
    DiskPagesManager manager;
    BucketConfig disk;
    PrevVerIgnoreTypesDialog types(nullptr, wxID_ANY, "types");
    PrevVerIgnoreFoldersDialog folders(nullptr, wxID_ANY, "folders");
    // Each row leaves out exactly one argument, and the text is the condition expected in the
    // error. With the two dialogs this makes four calls, and a failed Init must leave the dialog
    // fit for the next one.
    const struct {
        ICVManager* manager;
        BucketConfig* disk;
        const char* text;
    } cases[] = {{nullptr, &disk, "manager != NULL"}, {&manager, nullptr, "bucketConfig != NULL"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (int which = 0; which < 2; ++which) {
            try {
                if (which == 0) {
                    types.Init(c.manager, c.disk);
                } else {
                    folders.Init(c.manager, c.disk);
                }
                // Reached only if Init returns normally, which would otherwise pass unnoticed.
                ADD_FAILURE() << "no exception";
            } catch (CVException& e) {
                EXPECT_EQ(xAssertFailed, e.code);
                EXPECT_NE(std::string::npos, std::string(e.errorDetails.GetString()).find(c.text));
            }
        }
    }
}
