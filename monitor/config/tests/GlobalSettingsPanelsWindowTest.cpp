// The service-wide pages in the real configuration window under Xvfb, against a manager that
// answers only what the pages ask (the window runs offline, so its tree is the application
// settings group): what each page shows from the working copy and writes back, its refusals and
// boxes, the proxy check against a fake online-check host, and a screenshot of each page.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include "AccountPanel.h"
#include "AddModifyAmazonAccountDialog.h"
#include "AmazonAccountsMiniPanel.h"
#include "AppOptionsPanel.h"
#include "BandwidthLimitingPanel.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfigureDialog.h"
#include "ConfigPageTree.h"
#include "DirectoryList.h"
#include "FakeMonitorAppServices.h"
#include "FakeService.h"
#include "FirstTimeWizardTestSupport.h"
#include "NetworkSettingsPanel.h"
#include "StubManager.h"
#include "VelmorHTTP.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// The service as these pages meet it: its settings, its platform, one folder listing and the
// Tarnlink test; offline unless told, so the window asks nothing else.
class PagesManager : public dialogs_test::StubManager {
public:
    // Builds a new copy of settings for each call, so edits in the window do not reach settings. A
    // test changes settings to decide what the window reads next, or sets settingsLocked to make
    // the reading itself fail.
    GlobalConfig* GetActiveConfiguration() override
    {
        if (settingsLocked) {
            throw CVException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", "%s", "The settings are locked.");
        }
        return new GlobalConfig(settings, false);
    }
    // Notes the access key before it can throw, and ignores the secret. The outcome is success or
    // an exception, never a plain false.
    bool CheckAmazonS3Credentials(const char* accessKey, const char*) override
    {
        checkedKeys.push_back(accessKey);
        if (checkFails) {
            throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "%s",
                              "The storage service answered 503.");
        }
        return true;
    }
    bool IsOnline(bool, CVException**) override { return online; }
    int GetPlatform() override { return platform; }
    // Answers every path with the same folderEntries and passes the new list to the caller. What a
    // test learns about the path comes from listed, which records it exactly as the page sent it.
    DirectoryList* GetLocalDirectoryListing(const char* path, bool) override
    {
        listed.push_back(path);
        auto* list = new DirectoryList();
        for (const std::string& name : folderEntries) {
            list->AddEntry(name.c_str(), false, 1, 0, 0);
        }
        return list;
    }
    // Gives three outcomes: a working connection, a plain no, and an exception. The counter is
    // raised first, so a call that throws is counted too.
    bool TestTarnlinkConnection() override
    {
        ++tarnlinkTests;
        if (tarnlinkFails) {
            throw CVException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", "%s",
                              "The service did not answer.");
        }
        return tarnlinkWorks;
    }
    // Takes ownership before anything can throw, so a refused configuration is freed as well. A
    // refusal leaves reconfigured as it was, which is why the tests read null as "nothing was
    // accepted".
    void Reconfigure(GlobalConfig* configuration) override
    {
        std::unique_ptr<GlobalConfig> taken(configuration);
        if (refuseReconfigure) {
            throw CVException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", "%s", "Not configured.");
        }
        reconfigured = std::move(taken);
    }

    // What the service reports. Reconfigure does not write here, so after an accepted change a
    // window that reads the settings again still gets the values the test put in.
    GlobalConfig settings;
    bool online = false;  // online: the window lists the disks
    // The tests use 2 for a Linux service and 0 for a Windows one; the application settings page
    // differs between them.
    int platform = 2;
    std::vector<std::string> folderEntries;
    std::vector<std::string> listed;
    bool tarnlinkWorks = false;
    bool tarnlinkFails = false;
    int tarnlinkTests = 0;
    bool refuseReconfigure = false;
    // The last configuration accepted, null until then. Tests reset it when they need to see
    // whether another one is sent.
    std::unique_ptr<GlobalConfig> reconfigured;
    bool settingsLocked = false;
    bool checkFails = false;
    std::vector<std::string> checkedKeys;
};

// Takes the place of the HTTP layer's wait, so that any pause it asks for costs the test no time.
void NoSleep(unsigned int) {}

class GlobalSettingsPanelsWindowTest : public ::testing::Test {
protected:
    void SetUp() override { harness = &WxTestHarness::Get(); }
    // The window is destroyed while manager is still alive, since it was given a pointer to it.
    // The pending events are then run, so that none is left for the next test.
    void TearDown() override
    {
        dialog.reset();
        harness->ProcessPending();
    }

    // The window on the page of kind; the page's panel.
    template <class Panel> Panel* Open(int kind)
    {
        // reset destroys an earlier window only after the new one has been created. Tests that
        // open the window several times therefore reset dialog themselves at the end of each
        // round, so two never exist together.
        dialog.reset(CVMConfigureDialog::Create(nullptr, wxID_ANY, "Corvane Configuration"));
        dialog->Init(&manager);
        EXPECT_TRUE(harness->ShowAndWait(dialog.get()));
        dialog->JumpTo(kind, 0, 0);
        harness->ProcessPending();
        // Null when the window shows a page of another type. ASSERT_NE cannot be used in a
        // function that returns a value, so the failure is merely recorded here and callers assert
        // on the result before using it.
        auto* panel = dynamic_cast<Panel*>(dialog->GetCurrentPanel());
        EXPECT_NE(nullptr, panel);
        return panel;
    }
    // What leaving the page does: validation, then the transfer.
    bool Leave()
    {
        // The && stops at a failed validation, so a refused page transfers nothing into the
        // working copy. The window stays on the page either way.
        return dialog->GetCurrentPanel()->Validate() && dialog->GetCurrentPanel()->TransferDataFromWindow();
    }
    // Asked for again at each use, because the window replaces its working copy when the service
    // reports a change and a kept pointer would go stale.
    GlobalConfig* Working() { return dialog->GetWorkingConfiguration(); }
    void Shoot(const std::string& name)
    {
        harness->ProcessPending();
        harness->Screenshot(dialog.get(), "GlobalSettingsPanelsWindowTest." + name);
    }

    // SetSelection sends no event by itself, so the one a user's choice would cause is built here,
    // with the position as its number. Without it the page's handler would not run.
    static void Choose(wxComboBox* list, int position)
    {
        list->SetSelection(position);
        wxCommandEvent event(wxEVT_COMBOBOX, list->GetId());
        event.SetEventObject(list);
        event.SetInt(position);
        list->GetEventHandler()->ProcessEvent(event);
    }
    // SetValue changes the box silently; the event is what lets the page enable its fields or
    // start a test. Its number is 1 for ticked and 0 for cleared.
    static void Tick(wxCheckBox* box, bool value)
    {
        box->SetValue(value);
        wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
        event.SetEventObject(box);
        event.SetInt(value ? 1 : 0);
        box->GetEventHandler()->ProcessEvent(event);
    }
    // Setting the button also clears the others of its group, but without an event; the page hears
    // of the choice through the one sent here.
    static void Select(wxRadioButton* button)
    {
        button->SetValue(true);
        wxCommandEvent event(wxEVT_RADIOBUTTON, button->GetId());
        event.SetEventObject(button);
        event.SetInt(1);
        button->GetEventHandler()->ProcessEvent(event);
    }
    // The handler runs before Press returns, so answers for any dialog it opens must be in place
    // first. The event goes straight to the handler and so reaches it even when the button is
    // disabled, which some tests rely on.
    static void Press(wxWindow* button)
    {
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    PagesManager manager;
    // Declared after services and manager and so destroyed before them, should TearDown not have
    // emptied it already.
    std::unique_ptr<CVMConfigureDialog> dialog;
};

}  // namespace

// --- Application settings ------------------------------------------------------------------------

TEST_F(GlobalSettingsPanelsWindowTest, ApplicationSettingsShowAndWriteTheLogTableAndTheName)
{
    // Put into the settings before Open, because the window works on the copy it is handed. 14
    // lies between two entries of the log table, 7 and 30.
    manager.settings.logDuration.value = 14;
    manager.settings.computerName.value = "host-a";
    manager.settings.cacheDirectory.value = "/srv/cache/";
    manager.settings.enableUpdateInstall.value = true;
    AppOptionsPanel* page = Open<AppOptionsPanel>(kPageAppSettings);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(nullptr, page->updateInstallBox) << "a Linux service installs no updates itself";
    EXPECT_EQ("30 days", Utf8Of(page->logDurationList->GetValue())) << "14 is no entry of its own";
    EXPECT_EQ("host-a", Utf8Of(page->computerNameField->GetValue()));
    EXPECT_EQ("/srv/cache/", Utf8Of(page->cacheDirectoryField->GetValue()));
    Shoot("ApplicationSettings");

    // Unchanged: 14 becomes 30; the stored cache folder is not asked about.
    ASSERT_TRUE(Leave());
    EXPECT_EQ(30, Working()->logDuration.value);
    // No listing was asked for, so a folder equal to the stored one is accepted without looking
    // inside. The live cache folder would hardly be empty and would otherwise be refused.
    EXPECT_TRUE(manager.listed.empty());
    EXPECT_TRUE(Working()->enableUpdateInstall.value) << "the page never touches it on Linux";

    struct Case {
        int position;
        int days;
    };
    // Positions are matched with the days they store: 0 gives 0, 1 gives 7, 3 gives 365 and 4
    // gives INT_MAX. The order jumps about, so each round really changes the selection.
    for (const Case& c : std::vector<Case>{{4, INT_MAX}, {0, 0}, {3, 365}, {1, 7}}) {
        Choose(page->logDurationList, c.position);
        ASSERT_TRUE(Leave());
        EXPECT_EQ(c.days, Working()->logDuration.value) << c.position;
    }
    // ChangeValue sends no text event. The page still picks the text up, because it reads the
    // field when it is left.
    page->computerNameField->ChangeValue("renamed");
    // The stored folder typed without its separator is the stored folder.
    page->cacheDirectoryField->ChangeValue("/srv/cache");
    ASSERT_TRUE(Leave());
    EXPECT_STREQ("renamed", Working()->computerName.value.GetString());
    // "/srv/cache" gets its separator before it is compared with the stored folder. Compared as
    // typed, it would count as a new folder and be listed.
    EXPECT_STREQ("/srv/cache/", Working()->cacheDirectory.value.GetString());
    EXPECT_TRUE(manager.listed.empty());
}

TEST_F(GlobalSettingsPanelsWindowTest, ANewCacheFolderIsAskedOfTheServiceAndANonEmptyOneKeepsThePage)
{
    manager.settings.cacheDirectory.value = "/srv/cache/";
    manager.settings.computerName.value = "host-a";
    AppOptionsPanel* page = Open<AppOptionsPanel>(kPageAppSettings);
    ASSERT_NE(nullptr, page);
    // Answers each message box with OK while it is in scope and keeps it as "caption: message".
    MessageBoxAnswers boxes(wxOK);

    // A single entry is enough to make every folder count as not empty, since the manager answers
    // all paths alike.
    manager.folderEntries = {"leftover.txt"};
    page->computerNameField->ChangeValue("renamed");
    page->cacheDirectoryField->ChangeValue("/srv/full");
    EXPECT_FALSE(Leave());
    EXPECT_EQ((std::vector<std::string>{"Invalid Cache Directory: The cache directory must be empty.  Please choose a "
                                        "different directory."}),
              boxes.asked);
    // The separator is added before the service is asked, so the path listed is the one that would
    // be stored.
    EXPECT_EQ((std::vector<std::string>{"/srv/full/"}), manager.listed);
    EXPECT_STREQ("/srv/cache/", Working()->cacheDirectory.value.GetString());
    // The new name was valid, yet it is held back too: the page checks everything before it writes
    // anything.
    EXPECT_STREQ("host-a", Working()->computerName.value.GetString()) << "nothing of the page is written";

    // Leaving through the tree is refused the same way: the page and what was typed stay.
    wxTreeItemId network = dialog->GetTreeItemForPanel(dialog->GetTree()->GetRootItem(), kPageNetworkSettings);
    dialog->GetTree()->SelectItem(network);
    EXPECT_EQ(page, dialog->GetCurrentPanel());
    // The field keeps the text as typed, without the separator that was added for the check.
    EXPECT_EQ("/srv/full", Utf8Of(page->cacheDirectoryField->GetValue()));

    // An empty folder (or one the service cannot list yet) is taken, with its separator; a
    // drive path gets a backslash.
    manager.folderEntries.clear();
    page->cacheDirectoryField->ChangeValue("/srv/empty");
    EXPECT_TRUE(Leave());
    EXPECT_STREQ("/srv/empty/", Working()->cacheDirectory.value.GetString());
    EXPECT_STREQ("renamed", Working()->computerName.value.GetString());
    // The listing is still empty, so this tests only the separator: "D:\cache" is stored with a
    // closing backslash, not a slash.
    page->cacheDirectoryField->ChangeValue("D:\\cache");
    EXPECT_TRUE(Leave());
    EXPECT_STREQ("D:\\cache\\", Working()->cacheDirectory.value.GetString());

    // Forbidden characters are the path validator's to refuse, before the service is asked.
    const size_t asked = manager.listed.size();
    page->cacheDirectoryField->ChangeValue("/srv/what?");
    EXPECT_FALSE(Leave());
    EXPECT_EQ(asked, manager.listed.size());
    // Only the caption is compared, by cutting the newest entry at its first colon.
    EXPECT_EQ("Path Validation Error", boxes.asked.back().substr(0, boxes.asked.back().find(':')));
}

TEST_F(GlobalSettingsPanelsWindowTest, BrowseOffersTheServicesFoldersAndAnEmptyFieldIsTheRootWhichIsRefused)
{
    manager.settings.cacheDirectory.value = "/srv/cache/";
    // The same two names are given for every folder, the root included. That fills the chooser and
    // also makes "/" count as not empty further down.
    manager.folderEntries = {"etc", "srv"};
    AppOptionsPanel* page = Open<AppOptionsPanel>(kPageAppSettings);
    ASSERT_NE(nullptr, page);

    // Cancelled: the field keeps its text.
    std::string title;
    {
        // In place before the button is pressed, because the chooser is modal and ends inside
        // Press. Its own block ends it before the next answer is set up.
        wizard_test::NestedDialogAnswer chooser([&](wxDialog& shown) {
            title = Utf8Of(shown.GetTitle());
            shown.EndModal(wxID_CANCEL);
        });
        Press(page->browseButton);
        EXPECT_TRUE(chooser.done);
    }
    EXPECT_EQ("Cache Folder Selection", title);
    EXPECT_EQ("/srv/cache/", Utf8Of(page->cacheDirectoryField->GetValue()));
    EXPECT_FALSE(manager.listed.empty()) << "the chooser lists the service's folders";

    // Confirmed at the top: the field shows the chosen folder, written only when the page is left.
    {
        // Confirms at once without picking a folder, so the result is the top of the tree, "/".
        wizard_test::NestedDialogAnswer chooser([](wxDialog& shown) { shown.EndModal(wxID_OK); });
        Press(page->browseButton);
        EXPECT_TRUE(chooser.done);
    }
    EXPECT_EQ("/", Utf8Of(page->cacheDirectoryField->GetValue()));
    // The choice has reached the field alone; the working copy waits until the page is left.
    EXPECT_STREQ("/srv/cache/", Working()->cacheDirectory.value.GetString());

    // "/" (as an emptied field becomes) holds folders, so it is refused.
    MessageBoxAnswers boxes(wxOK);
    EXPECT_FALSE(Leave());
    page->cacheDirectoryField->ChangeValue("");
    EXPECT_FALSE(Leave());
    // One refusal for the "/" the chooser put there and one for the empty field, which was sent to
    // the service as "/" as well.
    EXPECT_EQ(2u, boxes.asked.size());
    EXPECT_EQ("/", manager.listed.back());
    EXPECT_STREQ("/srv/cache/", Working()->cacheDirectory.value.GetString());
}

TEST_F(GlobalSettingsPanelsWindowTest, AWindowsServiceGetsTheUpdateInstallBox)
{
    // Set before Open, since the page decides while it is being built whether to have the box. In
    // the Linux case updateInstallBox stays null.
    manager.platform = 0;
    AppOptionsPanel* page = Open<AppOptionsPanel>(kPageAppSettings);
    ASSERT_NE(nullptr, page);
    ASSERT_NE(nullptr, page->updateInstallBox);
    EXPECT_FALSE(page->updateInstallBox->GetValue());
    Shoot("ApplicationSettingsWindowsService");
    Tick(page->updateInstallBox, true);
    ASSERT_TRUE(Leave());
    EXPECT_TRUE(Working()->enableUpdateInstall.value);
}

// --- Network settings ----------------------------------------------------------------------------

TEST_F(GlobalSettingsPanelsWindowTest, ProxyTypesMapByTheirLabelsAndApplyingTurnsSslOn)
{
    // Switched off on purpose, so that leaving the page can be seen to turn it on.
    manager.settings.useSSL.value = false;
    // The type's number and its place in the list differ: the number is 3, while the entry is the
    // fifth, position 4. Using one for the other would select a different proxy type.
    manager.settings.proxyServer.proxyType.value = ProxyTypeSOCKS5;
    manager.settings.proxyServer.proxyServer.value = "proxy.lan:1080";
    NetworkSettingsPanel* page = Open<NetworkSettingsPanel>(kPageNetworkSettings);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ("SOCKS5", Utf8Of(page->proxyTypeList->GetValue())) << "type 3 is the fifth entry";
    EXPECT_FALSE(page->proxyBox->GetValue());
    EXPECT_FALSE(page->hostField->IsEnabled()) << "the fields follow the proxy box";
    EXPECT_TRUE(page->passwordField->HasFlag(wxTE_PASSWORD));
    Shoot("NetworkSettings");

    // Nothing changed: "useSSL" is on all the same; the disabled host is written as it stands.
    ASSERT_TRUE(Leave());
    EXPECT_TRUE(Working()->useSSL.value);
    EXPECT_STREQ("proxy.lan:1080", Working()->proxyServer.proxyServer.value.GetString());
    EXPECT_EQ(ProxyTypeSOCKS5, Working()->proxyServer.proxyType.Get());

    struct Case {
        int position;
        ProxyType type;
        // The text GetPackedString should give, in the form scheme, user, password and host. It
        // ties the stored type to the scheme, so a wrong mapping shows up twice.
        const char* packed;
    };
    // The box must be ticked for the table below, because a proxy that is switched off packs to an
    // empty string.
    Tick(page->proxyBox, true);
    EXPECT_TRUE(page->hostField->IsEnabled());
    page->userField->ChangeValue("ann");
    page->passwordField->ChangeValue("pw");
    for (const Case& c : std::vector<Case>{{0, ProxyTypeHTTP, "http://ann:pw@proxy.lan:1080"},
                                           {1, ProxyTypeHTTP10, "http10://ann:pw@proxy.lan:1080"},
                                           {2, ProxyTypeSOCKS4, "socks4://ann:pw@proxy.lan:1080"},
                                           {3, ProxyTypeSOCKS4A, "socks4a://ann:pw@proxy.lan:1080"},
                                           {4, ProxyTypeSOCKS5, "socks5://ann:pw@proxy.lan:1080"},
                                           {5, ProxyTypeSOCKS5HN, "socks5hn://ann:pw@proxy.lan:1080"}}) {
        Choose(page->proxyTypeList, c.position);
        ASSERT_TRUE(Leave());
        EXPECT_EQ(c.type, Working()->proxyServer.proxyType.Get()) << c.position;
        EXPECT_STREQ(c.packed, Working()->proxyServer.GetPackedString().GetString()) << c.position;
    }
    // Switched off again, the texts are still written.
    Tick(page->proxyBox, false);
    page->hostField->ChangeValue("other.lan");
    ASSERT_TRUE(Leave());
    EXPECT_FALSE(Working()->proxyServer.enabled.value);
    EXPECT_STREQ("other.lan", Working()->proxyServer.proxyServer.value.GetString());
    EXPECT_STREQ("ann", Working()->proxyServer.userName.value.GetString());
    // The host and user are still stored, but a switched-off proxy packs to nothing, so code that
    // uses the packed string makes a direct connection.
    EXPECT_STREQ("", Working()->proxyServer.GetPackedString().GetString());
}

TEST_F(GlobalSettingsPanelsWindowTest, VerifyChecksTheProxyFromTheMonitorAndReportsTheDetails)
{
    corvane_test::FakeService online;
    // The authority, the service host and the sleep function are shared by the whole process, not
    // owned by the window. They are set before the page can start a check and put back at the end
    // of the test.
    VelmorTrustedRoots::SetTestAuthority(online.AuthorityPEM().c_str());
    SetServiceHost(ServiceHostOnlineCheck, online.HostPort().c_str());
    HTTPSleepFunction previousSleep = SetHTTPSleepFunctionForTesting(&NoSleep);
    NetworkSettingsPanel* page = Open<NetworkSettingsPanel>(kPageNetworkSettings);
    ASSERT_NE(nullptr, page);
    MessageBoxAnswers boxes(wxOK);

    // Proxy off: the direct connection is checked.
    online.SetRoutes(R"([{"path": "/check.txt", "body": "OK"}])");
    Press(page->verifyButton);
    ASSERT_EQ(1u, boxes.asked.size());
    EXPECT_EQ("Online Check Successful: Your proxy settings appear to be working correctly.", boxes.asked[0]);
    EXPECT_EQ(wxICON_INFORMATION, boxes.styles[0] & wxICON_MASK);
    // Exactly one request: a good answer is accepted the first time and not asked for again.
    EXPECT_EQ(1u, online.Requests().size());
    EXPECT_TRUE(Working()->useSSL.value) << "Verify first takes the page's values";

    // A wrong answer is reported with the check's own error.
    online.SetRoutes(R"([{"path": "/check.txt", "body": "MAINTENANCE"}])");
    Press(page->verifyButton);
    // The status is 200 in this round too, so it is the body that decides. A result of 0 from find
    // below means that the message begins with the given text.
    ASSERT_EQ(2u, boxes.asked.size());
    EXPECT_EQ(0u, boxes.asked[1].find("Online Check Failed: Sorry, we were not able to connect to the Internet with "
                                      "your current proxy settings.\nAdditional details: "))
        << boxes.asked[1];
    EXPECT_NE(std::string::npos, boxes.asked[1].find("xInvalidOnlineCheckResult - Online check returned [200]: "
                                                     "MAINTENANCE"))
        << boxes.asked[1];
    EXPECT_EQ(wxICON_ERROR, boxes.styles[1] & wxICON_MASK);

    // Through a proxy that refuses: the check fails before reaching the host.
    online.ClearRequests();
    // The host would answer correctly again, so a failure can come only from the proxy. The empty
    // request list further down shows that the check does not fall back to a direct connection.
    online.SetRoutes(R"([{"path": "/check.txt", "body": "OK"}])");
    Tick(page->proxyBox, true);
    page->hostField->ChangeValue("127.0.0.1:9");
    Press(page->verifyButton);
    ASSERT_EQ(3u, boxes.asked.size());
    EXPECT_EQ(0u, boxes.asked[2].find("Online Check Failed: ")) << boxes.asked[2];
    EXPECT_TRUE(online.Requests().empty()) << "the check went through the proxy";
    EXPECT_TRUE(Working()->proxyServer.enabled.value);

    // The window goes first, since it could still use the check. The host is then moved away from
    // online, which ends with this test, and the check's kept state is reset so that its last
    // result does not carry over.
    dialog.reset();
    VelmorOnlineCheck::Instance().ResetForTesting();
    SetHTTPSleepFunctionForTesting(previousSleep);
    SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
    VelmorTrustedRoots::SetTestAuthority(nullptr);
}

TEST_F(GlobalSettingsPanelsWindowTest, TickingTarnlinkTestsItThroughTheServiceAndAFailureClearsTheBox)
{
    NetworkSettingsPanel* page = Open<NetworkSettingsPanel>(kPageNetworkSettings);
    ASSERT_NE(nullptr, page);
    MessageBoxAnswers boxes(wxOK);

    manager.tarnlinkWorks = true;
    Tick(page->tarnlinkBox, true);
    EXPECT_EQ(1, manager.tarnlinkTests);
    EXPECT_TRUE(page->tarnlinkBox->GetValue());
    EXPECT_TRUE(boxes.asked.empty());
    // Clearing the box runs no test.
    Tick(page->tarnlinkBox, false);
    // Still 1 after two ticks of the box: one test for ticking it and none for clearing it.
    EXPECT_EQ(1, manager.tarnlinkTests);

    // The plain "no" case, which is told through a message box and so lands in boxes. The
    // exception below takes another way.
    manager.tarnlinkWorks = false;
    Tick(page->tarnlinkBox, true);
    EXPECT_EQ(2, manager.tarnlinkTests);
    EXPECT_FALSE(page->tarnlinkBox->GetValue());
    ASSERT_EQ(1u, boxes.asked.size());
    EXPECT_EQ("Tarnlink Connection Test Failed: Unable to verify a working Tarnlink connection. Please note that "
              "Pelbrook Managed customers may request connection to Tarnlink from their Account Manager.",
              boxes.asked[0]);
    EXPECT_EQ(wxICON_ERROR, boxes.styles[0] & wxICON_MASK);
    EXPECT_FALSE(Working()->useTarnlink.value) << "the test writes nothing";

    // A test the service cannot answer is shown as an error and the box cleared.
    manager.tarnlinkFails = true;
    std::vector<std::string> errorTexts;
    // The exception is shown in a real dialog, which the message box answers do not catch. It
    // needs its own driver, set before the tick, and the count of boxes stays at 1.
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        errorTexts = WxTestHarness::TextsOf(&shown);
        shown.EndModal(wxID_OK);
    });
    Tick(page->tarnlinkBox, true);
    EXPECT_EQ(3, manager.tarnlinkTests);
    EXPECT_FALSE(page->tarnlinkBox->GetValue());
    EXPECT_FALSE(errorTexts.empty()) << "an error box was shown";
    EXPECT_EQ(1u, boxes.asked.size());
}

// --- Bandwidth limiting --------------------------------------------------------------------------

TEST_F(GlobalSettingsPanelsWindowTest, BandwidthDefaultsShowEverythingBelowTheBoxesDisabled)
{
    BandwidthLimitingPanel* page = Open<BandwidthLimitingPanel>(kPageBandwidth);
    ASSERT_NE(nullptr, page);
    // Both directions share one type, so the same checks run on the upload and the download
    // controls.
    for (BandwidthLimitingPanel::Direction* d : {&page->upload, &page->download}) {
        EXPECT_FALSE(d->limitBox->GetValue());
        EXPECT_EQ(200, d->rate->GetValue());
        EXPECT_TRUE(d->allTheTime->GetValue());
        EXPECT_EQ(0, d->startHour->GetSelection());
        EXPECT_EQ(0, d->endHour->GetSelection());
        // One entry for each hour from "00:00" to "23:00", so the position in the list is the hour
        // itself.
        EXPECT_EQ(24u, d->startHour->GetCount());
        EXPECT_FALSE(d->rate->IsEnabled());
        EXPECT_FALSE(d->allTheTime->IsEnabled());
        EXPECT_FALSE(d->startHour->IsEnabled());
    }
    EXPECT_EQ("00:00", Utf8Of(page->upload.startHour->GetString(0)));
    EXPECT_EQ("23:00", Utf8Of(page->upload.startHour->GetString(23)));
    Shoot("BandwidthDefaults");

    // Ticking a box enables its rate and choices; the hours only once "between" is chosen; the
    // other direction stays as it was.
    Tick(page->upload.limitBox, true);
    EXPECT_TRUE(page->upload.rate->IsEnabled());
    EXPECT_TRUE(page->upload.betweenHours->IsEnabled());
    // Ticking the box is not enough for the hours, because "all the time" is still chosen; they
    // need the second choice below.
    EXPECT_FALSE(page->upload.startHour->IsEnabled());
    EXPECT_FALSE(page->download.rate->IsEnabled());
    Select(page->upload.betweenHours);
    EXPECT_TRUE(page->upload.startHour->IsEnabled());
    // Radio buttons of one group clear one another. If both directions were in a single group,
    // choosing "between" for the upload would have cleared this button.
    EXPECT_TRUE(page->download.allTheTime->GetValue()) << "the two pairs are separate groups";
    Shoot("BandwidthUploadBetweenHours");
}

TEST_F(GlobalSettingsPanelsWindowTest, BandwidthSnapsToWholeHoursAndKeepsRatesInsideTheBounds)
{
    // A reference into the manager's settings, so these lines set what Open will read. The rate 5
    // is below the lower bound 10, and 300000 further down is above the upper bound 200000.
    ConfigRateLimit& up = manager.settings.uploadLimit;
    up.enableLimit.value = true;
    up.rateLimit.value = 5;
    up.limitTimeRange.value = true;
    // Times are minutes since midnight and are cut down to the hour: 90 / 60 gives 1, shown as
    // "01:00", and 1439 / 60 gives 23, shown as "23:00" and not rounded up to a 24th hour.
    up.startTime.value = 90;
    up.endTime.value = 1439;
    ConfigRateLimit& down = manager.settings.downloadLimit;
    down.rateLimit.value = 300000;
    down.startTime.value = 120;
    BandwidthLimitingPanel* page = Open<BandwidthLimitingPanel>(kPageBandwidth);
    ASSERT_NE(nullptr, page);
    EXPECT_EQ(1, page->upload.startHour->GetSelection());
    EXPECT_EQ(23, page->upload.endHour->GetSelection());
    EXPECT_EQ(10, page->upload.rate->GetValue());
    EXPECT_EQ(200000, page->download.rate->GetValue());
    EXPECT_TRUE(page->upload.startHour->IsEnabled());
    EXPECT_FALSE(page->download.rate->IsEnabled()) << "a limit switched off";
    Shoot("BandwidthStored");

    ASSERT_TRUE(Leave());
    // The positions are turned back into minutes, 1 * 60 = 60 and 23 * 60 = 1380. Opening and
    // leaving the page without a change therefore replaces 90 and 1439 by whole hours.
    EXPECT_EQ(60, Working()->uploadLimit.startTime.value);
    EXPECT_EQ(1380, Working()->uploadLimit.endTime.value);
    EXPECT_EQ(10, Working()->uploadLimit.rateLimit.value);
    EXPECT_TRUE(Working()->uploadLimit.limitTimeRange.value);
    // The switched-off limit keeps its rate (at the bound) and window from the disabled controls.
    EXPECT_FALSE(Working()->downloadLimit.enableLimit.value);
    EXPECT_EQ(200000, Working()->downloadLimit.rateLimit.value);
    // 120 is exactly two hours, so it survives the way to the list and back unchanged.
    EXPECT_EQ(120, Working()->downloadLimit.startTime.value);

    // An end before the start is written as it stands.
    Choose(page->upload.startHour, 22);
    Choose(page->upload.endHour, 2);
    // The hours are chosen first and then put out of use. They are written all the same, 22 * 60 =
    // 1320 and 2 * 60 = 120, and are not swapped; the cleared limitTimeRange says that they do not
    // apply.
    Select(page->upload.allTheTime);
    ASSERT_TRUE(Leave());
    EXPECT_EQ(1320, Working()->uploadLimit.startTime.value);
    EXPECT_EQ(120, Working()->uploadLimit.endTime.value);
    EXPECT_FALSE(Working()->uploadLimit.limitTimeRange.value);
}

// --- Account page and its storage accounts -------------------------------------------------------

namespace {

// Selects or deselects a row and sends the list's event for it.
void SelectRow(wxListCtrl* list, long row, bool on)
{
    list->SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    // Selecting and deselecting are two separate event types, so a row that is given up has to be
    // reported as well; the buttons depend on both.
    wxListEvent event(on ? wxEVT_LIST_ITEM_SELECTED : wxEVT_LIST_ITEM_DESELECTED, list->GetId());
    event.SetEventObject(list);
    event.m_itemIndex = row;
    list->GetEventHandler()->ProcessEvent(event);
}

// A disk is tied to an account by its access key alone. The removal tests rest on this: a disk
// goes when its key is that of a removed account.
void AddDisk(GlobalConfig& config, const char* name, const char* accessKey)
{
    auto* disk = new BucketConfig();
    disk->bucketName.Set(name);
    disk->accessKey.Set(accessKey);
    disk->accountType.Set(BucketAccountOwnS3);
    config.AddBucketConfig(disk);
}

}  // namespace

TEST_F(GlobalSettingsPanelsWindowTest, TheAccountPageListsTheAccountsInSettingsOrderAndGuardsChange)
{
    // "Work" is put in before "Archive", so the expected order is that of the settings and not the
    // alphabet.
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "w"));
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Archive", "AKARCH", "a"));
    AccountPanel* page = Open<AccountPanel>(kPageAccount);
    ASSERT_NE(nullptr, page);
    AmazonAccountsMiniPanel* group = page->accounts;
    EXPECT_EQ(2, group->list->GetItemCount()) << "the window's first transfer set the rows";
    EXPECT_EQ("Work", Utf8Of(group->list->OnGetItemText(0, 0)));
    EXPECT_EQ("AKARCH", Utf8Of(group->list->OnGetItemText(1, 1)));
    // Row 2 is past the two accounts; the list answers with an empty text instead of reading
    // beyond its end.
    EXPECT_EQ("", Utf8Of(group->list->OnGetItemText(2, 0)));
    EXPECT_FALSE(group->changeButton->IsEnabled());
    EXPECT_FALSE(group->removeButton->IsEnabled());
    Shoot("Account");

    // A header click changes the sort state only.
    wxListEvent header(wxEVT_LIST_COL_CLICK, group->list->GetId());
    header.SetEventObject(group->list);
    header.m_col = 0;
    group->list->GetEventHandler()->ProcessEvent(header);
    EXPECT_FALSE(group->list->ascending);
    EXPECT_EQ("Work", Utf8Of(group->list->OnGetItemText(0, 0)));

    MessageBoxAnswers boxes(wxOK);
    Press(group->changeButton);  // as if pressed while nothing is selected
    SelectRow(group->list, 0, true);
    SelectRow(group->list, 1, true);
    // The events are run before the buttons are read, so that an update left to the event loop has
    // taken place.
    harness->ProcessPending();
    EXPECT_TRUE(group->changeButton->IsEnabled());
    EXPECT_TRUE(group->removeButton->IsEnabled());
    // With two rows selected both buttons are enabled, but changing works on a single account and
    // refuses; removing takes several.
    Press(group->changeButton);
    EXPECT_EQ((std::vector<std::string>{"Change S3 Account: No account is selected.",
                                        "Change S3 Account: You can only change one account at a time."}),
              boxes.asked);
    SelectRow(group->list, 0, false);
    SelectRow(group->list, 1, false);
    harness->ProcessPending();
    EXPECT_FALSE(group->removeButton->IsEnabled());
    EXPECT_TRUE(Leave()) << "leaving the account page never fails";
}

TEST_F(GlobalSettingsPanelsWindowTest, RemovalAsksWithTheDiskCountAndTakesTheDisksOfThoseKeysOnly)
{
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "w"));
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Archive", "AKARCH", "a"));
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Keep", "AKKEEP", "k"));
    // The keys are shared out so that the counts differ: AKWORK has two disks, AKARCH and AKKEEP
    // one each. Removing "Keep" gives the wording for one disk, and removing "Work" and "Archive"
    // gives 2 + 1 = 3.
    AddDisk(manager.settings, "photos", "AKWORK");
    AddDisk(manager.settings, "scans", "AKARCH");
    AddDisk(manager.settings, "music", "AKWORK");
    AddDisk(manager.settings, "kept", "AKKEEP");
    AccountPanel* page = Open<AccountPanel>(kPageAccount);
    ASSERT_NE(nullptr, page);
    AmazonAccountsMiniPanel* group = page->accounts;

    // No: nothing changes.
    SelectRow(group->list, 2, true);
    {
        MessageBoxAnswers no(wxNO);
        Press(group->removeButton);
        EXPECT_EQ((std::vector<std::string>{"Remove Account: Removing this account will also remove an online disk "
                                            "configuration and any backup job configurations for that disk. Are you "
                                            "sure you want to remove this account?"}),
                  no.asked);
        // wxYES_NO combines two flags, so the masked value is compared with the whole of it; a
        // plain test for non-zero would accept a box with just one of the buttons.
        EXPECT_EQ(wxYES_NO, no.styles[0] & wxYES_NO);
    }
    EXPECT_EQ(3, Working()->amazonAccounts.Count());
    EXPECT_EQ(nullptr, manager.reconfigured);

    // Yes for two accounts with three disks: they go, and the service is given the change at once.
    SelectRow(group->list, 2, false);
    SelectRow(group->list, 0, true);
    SelectRow(group->list, 1, true);
    MessageBoxAnswers yes(wxYES);
    Press(group->removeButton);
    EXPECT_EQ((std::vector<std::string>{"Remove Account: Removing these accounts will also remove 3 online disk "
                                        "configurations and any backup job configurations for each disk. Are you "
                                        "sure you want to remove these accounts?"}),
              yes.asked);
    // Filled by the press itself: a removal is sent at once and does not wait for the window's OK.
    ASSERT_NE(nullptr, manager.reconfigured);
    EXPECT_EQ(1, manager.reconfigured->amazonAccounts.Count());
    EXPECT_STREQ("Keep", manager.reconfigured->amazonAccounts.GetAt(0)->nickname.value.GetString());
    ASSERT_EQ(1, manager.reconfigured->buckets.Count());
    EXPECT_STREQ("kept", manager.reconfigured->buckets.GetAt(0)->bucketName.value.GetString());
    // Filled in by GetBookmark through references. They tell which page, disk and job the window
    // means to show after it has read the settings again.
    int bookmarkPage = 0, bookmarkDisk = 0, bookmarkJob = 0;
    dialog->GetBookmark(bookmarkPage, bookmarkDisk, bookmarkJob);
    EXPECT_EQ(kPageAccount, bookmarkPage) << "the window returns to the account page after the service's report";
}

// The first item below start whose label holds text, or an invalid item.
static wxTreeItemId ItemLabelled(wxTreeCtrl* tree, const wxTreeItemId& start, const std::string& text)
{
    // Each level of the recursion has its own cookie, so walking a child's items does not upset
    // the walk through its siblings.
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(start, cookie); child.IsOk();
         child = tree->GetNextChild(start, cookie)) {
        // Looks for a part of the label, so an item with extra words around the name is found too.
        // An item is tested before the items below it, and those before its next sibling.
        if (Utf8Of(tree->GetItemText(child)).find(text) != std::string::npos) {
            return child;
        }
        wxTreeItemId below = ItemLabelled(tree, child, text);
        if (below.IsOk()) {
            return below;
        }
    }
    return wxTreeItemId();
}

// Until the service reports the change, the tree still shows the disks of a removed account; a
// click on one, whether the apply went through or was refused, opens a page on it as it was.
TEST_F(GlobalSettingsPanelsWindowTest, TheDisksOfARemovedAccountStayUsableUntilTheTreeIsRebuilt)
{
    for (bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "refused" : "applied");
        // The manager outlives each round, so the accounts and disks of the first one are cleared
        // before they are set up again.
        manager.settings.amazonAccounts.Clear(true);
        manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "w"));
        manager.settings.buckets.Clear(true);
        AddDisk(manager.settings, "photos", "AKWORK");
        manager.refuseReconfigure = refused;
        // Offline the tree holds just the application settings group, and there would be no
        // "photos" item to find.
        manager.online = true;
        AccountPanel* page = Open<AccountPanel>(kPageAccount);
        ASSERT_NE(nullptr, page);
        wxTreeCtrl* tree = dialog->GetTree();
        // Kept across the removal on purpose: the window reads the change only when the service
        // reports it, which this manager does not do, so the item stays in the tree.
        const wxTreeItemId photos = ItemLabelled(tree, tree->GetRootItem(), "photos");
        ASSERT_TRUE(photos.IsOk());
        SelectRow(page->accounts->list, 0, true);
        MessageBoxAnswers yes(wxYES);
        int errorBoxes = 0;
        if (refused) {
            harness->DriveNextModalDialog([&](wxDialog& shown) {
                ++errorBoxes;
                // The box runs the event loop: the user may pick the disk meanwhile.
                tree->SelectItem(photos);
                shown.EndModal(wxID_OK);
            });
        }
        Press(page->accounts->removeButton);
        // The disk is gone from the working copy in both rounds. A refusal does not put it back.
        EXPECT_EQ(0, Working()->buckets.Count());
        EXPECT_EQ(refused ? 1 : 0, errorBoxes);
        tree->SelectItem(photos);
        harness->ProcessPending();
        ASSERT_NE(nullptr, dialog->GetCurrentPanel());
        // The working copy no longer lists the disk, so the page has to get it from elsewhere, and
        // the object must still be alive for its name to be read.
        ASSERT_NE(nullptr, dialog->GetCurrentPanel()->GetBucket());
        EXPECT_STREQ("photos", dialog->GetCurrentPanel()->GetBucket()->bucketName.value.GetString());
        dialog.reset();
        harness->ProcessPending();
    }
}

// The account dialogs run the event loop: changes the service reports while one is open replace
// the working copy and retire the account page more often than the window keeps either. The
// dialog's result still goes into the window's copy of that moment, with the service's change.
TEST_F(GlobalSettingsPanelsWindowTest, ChangesArrivingWhileAnAccountDialogIsOpenKeepTheResult)
{
    // Sets up the account service for the test and puts the process-wide settings back in its
    // destructor, which also runs when an ASSERT leaves the test early. The destructor's body runs
    // before fake is destroyed, so nothing points to a server that has gone.
    struct AccountService {
        AccountService()
        {
            VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
            SetServiceHost(ServiceHostAccount, fake.HostPort().c_str());
        }
        ~AccountService()
        {
            SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
            VelmorTrustedRoots::SetTestAuthority(nullptr);
        }
        corvane_test::FakeService fake;
    } accountService;
    // The request that reads the accounts gets an empty list, and the other requests to the same
    // path get a bare success. The ticket in the first path has to equal the loginTicket set
    // below.
    accountService.fake.SetRoutes(
        R"([{"path": "/manageawsaccount.ashx?loginticket=T1&request=get", "body": "<Success><AwsAccounts>)"
        R"(</AwsAccounts></Success>"}, {"path": "/manageawsaccount.ashx", "body": "<Success/>"}])");
    struct Case {
        const char* name;
        bool adding;
        bool removedMeanwhile;  // the service's change takes the account being changed
    };
    for (const Case& c :
         std::vector<Case>{{"add", true, false}, {"change", false, false}, {"change a removed one", false, true}}) {
        SCOPED_TRACE(c.name);
        manager.settings.loginTicket.Set("T1");
        manager.settings.computerName.Set("before");
        manager.settings.amazonAccounts.Clear(true);
        manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "w"));
        // Cleared in each round, so that a configuration accepted in the round before cannot pass
        // for this one's.
        manager.reconfigured.reset();
        AccountPanel* page = Open<AccountPanel>(kPageAccount);
        ASSERT_NE(nullptr, page);
        if (!c.adding) {
            // Changing needs one selected row; adding works without.
            SelectRow(page->accounts->list, 0, true);
        }
        MessageBoxAnswers boxes(wxOK);
        {
            // The body runs inside the Press below, while the account dialog is open. The cast is
            // to a reference, so a dialog of another type throws instead of giving null.
            wizard_test::NestedDialogAnswer shownDialog([&](wxDialog& shown) {
                auto& fields = dynamic_cast<AddModifyAmazonAccountDialog&>(shown);
                // Marks the settings the window is about to read, so that the result can be
                // traced: "before" in what is sent would mean that the old copy was used.
                manager.settings.computerName.Set("changed-meanwhile");
                if (c.removedMeanwhile) {
                    manager.settings.amazonAccounts.Clear(true);
                }
                // Three reports in a row, so the copy and the page the dialog started from are
                // well behind the current ones when it ends. A result written through pointers
                // taken at the start would be lost, or worse.
                for (int change = 0; change < 3; ++change) {
                    dialog->OnConfigurationChanged(nullptr);
                }
                // Only the addresses are compared; page is not used as an object any more. The
                // cast brings both pointers to the same base type.
                EXPECT_NE(static_cast<CVMConfigurePanel*>(page), dialog->GetCurrentPanel());
                if (c.adding) {
                    fields.accessKeyField->ChangeValue("AKNEW");
                }
                fields.nicknameField->ChangeValue("Renamed");
                fields.secretKeyField->ChangeValue("fresh-secret");
                Press(shown.FindWindow(wxID_OK));
            });
            // The last use of page: the button is looked up before the dialog opens, and the
            // checks after it go through the manager and the window.
            Press(c.adding ? page->accounts->addButton : page->accounts->changeButton);
            EXPECT_TRUE(shownDialog.done);
        }
        // The account is looked for again in the current copy when the dialog ends. If it is gone,
        // the change is dropped and nothing is sent, instead of adding the account anew.
        if (c.removedMeanwhile) {
            EXPECT_EQ((std::vector<std::string>{"Change S3 Account: The account was removed while it was being "
                                                "changed; nothing was changed."}),
                      boxes.asked);
            EXPECT_EQ(nullptr, manager.reconfigured);
            EXPECT_EQ(0, Working()->amazonAccounts.Count()) << "the removed account does not come back";
        } else {
            EXPECT_TRUE(boxes.asked.empty()) << ::testing::PrintToString(boxes.asked);
            ASSERT_NE(nullptr, manager.reconfigured);
            EXPECT_STREQ("changed-meanwhile", manager.reconfigured->computerName.value.GetString());
            // Adding gives two accounts with the new one last, at index 1; changing leaves one, at
            // index 0. So expected - 1 is the edited account in both cases.
            const int expected = c.adding ? 2 : 1;
            ASSERT_EQ(expected, manager.reconfigured->amazonAccounts.Count());
            ConfigAmazonAccount* result = manager.reconfigured->amazonAccounts.GetAt(expected - 1);
            EXPECT_STREQ("Renamed", result->nickname.value.GetString());
            // The access key was typed only when adding; a changed account keeps the one it had.
            EXPECT_STREQ(c.adding ? "AKNEW" : "AKWORK", result->accessKey.value.GetString());
            EXPECT_STREQ("fresh-secret", result->secretKey.value.GetString());
            EXPECT_EQ(expected, Working()->amazonAccounts.Count());
        }
        dialog.reset();
        harness->ProcessPending();
    }
}

// The removal's question runs the event loop too: changes the service reports meanwhile replace
// the working copy (and the account page); the removal then takes the chosen account and its
// disks out of the copy of that moment, and keeps what the change brought.
TEST_F(GlobalSettingsPanelsWindowTest, ChangesArrivingWhileTheRemoveQuestionIsOpenRemoveFromTheCurrentCopy)
{
    manager.settings.computerName.Set("before");
    manager.settings.amazonAccounts.Clear(true);
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "w"));
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Home", "AKHOME", "h"));
    manager.settings.buckets.Clear(true);
    AddDisk(manager.settings, "photos", "AKWORK");
    AddDisk(manager.settings, "music", "AKHOME");
    manager.reconfigured.reset();
    AccountPanel* page = Open<AccountPanel>(kPageAccount);
    ASSERT_NE(nullptr, page);
    SelectRow(page->accounts->list, 0, true);
    std::vector<std::string> asked;
    // A handler of its own replaces the usual answers, because it has to act while the question is
    // open: it reports three changes and then says yes.
    MonitorMessageBoxHandler previous = SetMonitorMessageBoxHandlerForTesting(
        [&](const wxString& message, const wxString& caption, long) {
            asked.push_back(std::string(caption.utf8_str()) + ": " + std::string(message.utf8_str()));
            manager.settings.computerName.Set("changed-meanwhile");
            for (int change = 0; change < 3; ++change) {
                dialog->OnConfigurationChanged(nullptr);
            }
            // The page that asked the question is no longer the current one, so the removal has to
            // go on without relying on it.
            EXPECT_NE(static_cast<CVMConfigurePanel*>(page), dialog->GetCurrentPanel());
            return wxYES;
        });
    Press(page->accounts->removeButton);
    // Put back right after the press, since the handler refers to local variables of this test.
    SetMonitorMessageBoxHandlerForTesting(previous);
    ASSERT_EQ(1u, asked.size());
    ASSERT_NE(nullptr, manager.reconfigured);
    EXPECT_STREQ("changed-meanwhile", manager.reconfigured->computerName.value.GetString());
    // The settings still held both accounts, so every report brought "Work" back into the window's
    // copy. That it is missing here shows that the removal was made on the last copy, with the
    // account found there again.
    ASSERT_EQ(1, manager.reconfigured->amazonAccounts.Count());
    EXPECT_STREQ("AKHOME", manager.reconfigured->amazonAccounts.GetAt(0)->accessKey.value.GetString());
    ASSERT_EQ(1, manager.reconfigured->buckets.Count());
    EXPECT_STREQ("music", manager.reconfigured->buckets.GetAt(0)->bucketName.value.GetString());
    dialog.reset();
    harness->ProcessPending();
}

TEST_F(GlobalSettingsPanelsWindowTest, ARemovalTheServiceRefusesIsShownAndTheCopyKeepsIt)
{
    manager.settings.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "w"));
    AccountPanel* page = Open<AccountPanel>(kPageAccount);
    ASSERT_NE(nullptr, page);
    // Set after the page is open, so it affects only the removal.
    manager.refuseReconfigure = true;
    SelectRow(page->accounts->list, 0, true);
    MessageBoxAnswers yes(wxYES);
    std::vector<std::string> errorTexts;
    // The refusal comes as a real dialog, apart from the yes/no question that yes answers; both
    // need their answer before the press.
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        errorTexts = WxTestHarness::TextsOf(&shown);
        shown.EndModal(wxID_OK);
    });
    Press(page->accounts->removeButton);
    EXPECT_EQ(1u, yes.asked.size());
    bool named = false;
    for (const std::string& text : errorTexts) {
        // One of the texts in the box is enough, whichever control shows it.
        named = named || text.find("Error removing Amazon S3 account") != std::string::npos;
    }
    EXPECT_TRUE(named) << ::testing::PrintToString(errorTexts);
    EXPECT_EQ(0, Working()->amazonAccounts.Count()) << "the window's OK tries again";
    // The copy still differs from what the service holds, and it is this mark that makes a later
    // OK send the removal again.
    EXPECT_TRUE(Working()->Modified());
}

// OK applies the edits before the window closes: a refusal is shown with the service's own
// words and the window stays open with the edits, which a second OK applies.
TEST_F(GlobalSettingsPanelsWindowTest, AnOkTheServiceRefusesKeepsTheWindowOpenWithTheEdits)
{
    manager.settings.computerName.value = "host-a";
    AppOptionsPanel* page = Open<AppOptionsPanel>(kPageAppSettings);
    ASSERT_NE(nullptr, page);
    // SetValue, unlike ChangeValue, also sends the text event, just as typing would.
    page->computerNameField->SetValue("host-b");
    manager.refuseReconfigure = true;
    std::vector<std::string> errorTexts;
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        errorTexts = WxTestHarness::TextsOf(&shown);
        harness->Screenshot(&shown, "GlobalSettingsPanelsWindowTest.RefusedOk");
        shown.EndModal(wxID_OK);
    });
    // Gives the return code a known value. It is still 0 after the refusal, which shows that the
    // window was not ended with any result.
    dialog->SetReturnCode(0);
    Press(dialog->FindWindow(wxID_OK));
    std::string shown;
    for (const std::string& text : errorTexts) {
        // The texts are joined, so the search works wherever the box puts each part and a failure
        // prints all of them.
        shown += text + "|";
    }
    EXPECT_NE(std::string::npos, shown.find("Error applying new configuration settings")) << shown;
    EXPECT_NE(std::string::npos, shown.find("Not configured.")) << shown;
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_EQ(0, dialog->GetReturnCode());
    EXPECT_EQ(nullptr, manager.reconfigured);
    EXPECT_STREQ("host-b", Working()->computerName.value.GetString());
    EXPECT_TRUE(Working()->Modified());
    EXPECT_EQ(page, dialog->GetCurrentPanel());

    // Taken this time: the window closes with OK, and the caller's apply has nothing left to send.
    manager.refuseReconfigure = false;
    // Nothing is typed again in between, so the name sent comes from the edits that were kept.
    Press(dialog->FindWindow(wxID_OK));
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(wxID_OK, dialog->GetReturnCode());
    ASSERT_NE(nullptr, manager.reconfigured);
    EXPECT_STREQ("host-b", manager.reconfigured->computerName.value.GetString());
    // Emptied, so that the next check can tell whether PersistConfigChanges sends a second
    // configuration. After a successful OK it must not.
    manager.reconfigured.reset();
    dialog->PersistConfigChanges(0, 0, 0);
    EXPECT_EQ(nullptr, manager.reconfigured);
}

TEST_F(GlobalSettingsPanelsWindowTest, TheAccountDialogsFailuresAreShownAndAddNothing)
{
    AccountPanel* page = Open<AccountPanel>(kPageAccount);
    ASSERT_NE(nullptr, page);
    struct Case {
        bool checkFails;
        bool settingsLocked;
        const char* text;
    };
    // Each row lets a different step fail. In the first the check of the keys throws; in the
    // second it passes and reading the settings throws afterwards, which gives the other message.
    for (const Case& c : std::vector<Case>{{true, false, "Error while verifying Amazon S3 keys."},
                                           {false, true, "Error while configuring new Amazon S3 account."}}) {
        manager.checkFails = c.checkFails;
        // Set only now, with the window already open, because opening it reads the settings too
        // and would fail.
        manager.settingsLocked = c.settingsLocked;
        std::vector<std::string> errorTexts;
        bool boxShown = false;
        bool dialogStayed = false;
        {
            // Two answers are nested: this one drives the account dialog, and the one inside
            // drives the error box which that dialog's OK brings up. The inner one is set from
            // within the running dialog, just before the press that needs it.
            wizard_test::NestedDialogAnswer add([&](wxDialog& shown) {
                auto& fields = dynamic_cast<AddModifyAmazonAccountDialog&>(shown);
                fields.accessKeyField->ChangeValue("AKNEW");
                fields.secretKeyField->ChangeValue("secret");
                {
                    wizard_test::NestedDialogAnswer box([&](wxDialog& error) {
                        errorTexts = WxTestHarness::TextsOf(&error);
                        error.EndModal(wxID_OK);
                    });
                    Press(shown.FindWindow(wxID_OK));
                    // Copied out here because box ends with this block.
                    boxShown = box.done;
                }
                // Read before the dialog is cancelled; had OK closed it despite the failure, it
                // would no longer be modal.
                dialogStayed = shown.IsModal();
                shown.EndModal(wxID_CANCEL);
            });
            Press(page->accounts->addButton);
            EXPECT_TRUE(add.done);
        }
        EXPECT_TRUE(boxShown);
        EXPECT_TRUE(dialogStayed) << "a failure keeps the account dialog open";
        bool named = false;
        for (const std::string& text : errorTexts) {
            named = named || text.find(c.text) != std::string::npos;
        }
        EXPECT_TRUE(named) << c.text << " " << ::testing::PrintToString(errorTexts);
        EXPECT_EQ(0, Working()->amazonAccounts.Count());
        // Neither failure leaves a trace: the working copy has no account and the service was sent
        // nothing.
        EXPECT_EQ(nullptr, manager.reconfigured);
    }
}
