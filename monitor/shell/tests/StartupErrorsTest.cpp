// The application's answers to start-up failures and its set-up of the service's settings, on
// real windows under Xvfb. The table of codes runs against a recording manager; the settings
// cases run against a real service manager in this process with real settings files in a
// temporary data folder (protected ones included), real folders for the cache prompt and a
// read-only mount for a cache folder the service cannot make (the tests run as root).
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/listctrl.h>

#include "CVConfiguration.h"
#include "CVMFrame.h"
#include "CVMRemoteFolderChooserDialog.h"
#include "CorvaneManager.h"
#include "PasswordPromptDialog.h"
#include "RecordingManager.h"
#include "RelayServiceProgram.h"
#include "ShellTestSupport.h"
#include "StartupExceptionDialog.h"
#include "VXRTransport.h"
#include "VelmorConfigFile.h"
#include "VelmorPortUnix.h"

namespace {

using corvane_test::ModalSequence;
using corvane_test::WxTestHarness;
using namespace shelltest;

// Sends the click straight to the button's own handler, so the dialog has already reacted when
// Press returns; the checks made right after a Press rely on that. A missing button fails the test
// but leaves only this function, and the caller carries on.
void Press(wxWindow* button)
{
    ASSERT_NE(button, nullptr);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

const char* const kSettingsName = "corvaneserver-settings.xml";

// Copies the bytes at once, because the buffer that utf8_str gives back may not outlive the
// expression.
std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

// Builds a failure without a cause. The code and its name are separate arguments, so a test can
// pair a bare code with an empty name, as the "Update" row does. Server codes and disk ids are set
// on the result afterwards.
CVException Failure(CVExceptionCode code, const char* name, const char* message)
{
    return CVException(code, __FILE__, __LINE__, "", name, nullptr, message);
}

// The chooser walks from the top to folder and presses OK with row selected (none: the folder).
void ChooseFolder(wxDialog& shown, const std::string& folder, const std::string& row, std::vector<std::string>* texts)
{
    // A reference cast, so a dialog of another type throws std::bad_cast here and the walk never
    // starts.
    auto& chooser = dynamic_cast<CVMRemoteFolderChooserDialog&>(shown);
    // Adds the title and then each text that contains "Please select". A chooser with one such
    // text therefore adds two entries, which is what the index checks in the cache prompt test
    // count on.
    if (texts != nullptr) {
        texts->push_back(Utf8(shown.GetTitle()));
        for (const std::string& text : WxTestHarness::TextsOf(&shown)) {
            if (text.find("Please select") != std::string::npos) {
                texts->push_back(text);
            }
        }
    }
    // From the top, wherever the chooser opened: its combo box's last entry.
    wxComboBox* combo = chooser.PathCombo();
    const int top = static_cast<int>(combo->GetCount()) - 1;
    // Setting the selection from code sends no event in wxWidgets, so the chooser would not notice
    // it. The combo box event below is made by hand to bring it to the top folder.
    combo->SetSelection(top);
    wxCommandEvent toTop(wxEVT_COMBOBOX, combo->GetId());
    toTop.SetEventObject(combo);
    toTop.SetInt(top);
    combo->GetEventHandler()->ProcessEvent(toTop);
    std::vector<std::string> parts;
    // Splits the path at its slashes, starting at 1 to step over the leading one: "/tmp/x/choices"
    // gives "tmp", "x" and "choices". At the last part find returns npos, the size stands in for
    // it, and start then passes the end of the string, which ends the loop.
    for (size_t start = 1; start < folder.size();) {
        size_t end = folder.find('/', start);
        end = end == std::string::npos ? folder.size() : end;
        parts.push_back(folder.substr(start, end - start));
        start = end + 1;
    }
    if (!row.empty()) {
        parts.push_back(row);
    }
    wxListView* list = chooser.FolderList();
    for (size_t i = 0; i < parts.size(); ++i) {
        // Each part is looked up in the same list control, so the activation below must have
        // refilled it with the subfolders before the next pass. FindItem gives -1 for a name that
        // is not listed, and the assertion then leaves without pressing OK.
        long index = list->FindItem(-1, wxString::FromUTF8(parts[i]));
        ASSERT_GE(index, 0) << parts[i];
        list->Select(index);
        // Only the parts before the last are opened; the last one stays merely selected. With row
        // "full" the walk opens the whole of folder and selects "full" in it; without a row it
        // opens the parent and selects folder itself.
        if (i + 1 < parts.size()) {
            wxListEvent activate(wxEVT_LIST_ITEM_ACTIVATED, list->GetId());
            activate.SetEventObject(list);
            activate.m_itemIndex = index;
            list->GetEventHandler()->ProcessEvent(activate);
        }
    }
    Press(shown.FindWindow(wxID_OK));
}

// Fixture for the start-up tests. It points the static data and cache folders of CVConfiguration
// into a temporary folder for the length of one test, so real files are written without touching
// the machine's own settings, and it holds the application under test.
class StartupErrorsTest : public ShellWindowTest {
protected:
    void SetUp() override
    {
        ShellWindowTest::SetUp();
        harness = &WxTestHarness::Get();
        ASSERT_EQ(0, mkdir((data.Path() + "/data").c_str(), 0700));
        // Both folders are redirected before the application is made, so nothing it does can meet
        // the previous ones. The setters return the old values, which TearDown needs to put back.
        previousData = CVConfiguration::SetSystemDataDirectoryForTesting((data.Path() + "/data/").c_str());
        previousCache = CVConfiguration::SetCacheDirectoryForTesting((data.Path() + "/default-cache/").c_str());
        app = MakeApp();
    }
    void TearDown() override
    {
        // The application goes first, while the temporary folders are still in force, so its
        // destruction does not run against the restored ones.
        app.reset();
        CVConfiguration::SetSystemDataDirectoryForTesting(previousData);
        CVConfiguration::SetCacheDirectoryForTesting(previousCache);
        ShellWindowTest::TearDown();
    }

    // The full path of the file that kSettingsName stands for inside the redirected data folder.
    // Tests use it to break, remove or look for the file behind the service's back; the two names
    // must stay the same.
    std::string SettingsFile() const { return data.Path() + "/data/corvaneserver-settings.xml"; }

    // Settings with a cache folder of their own, the computer named as given.
    GlobalConfig* Settings(const char* name)
    {
        // The result is a plain pointer that the caller has to place: in a unique_ptr when the
        // settings are only saved to a file, or with a manager when they are to become its active
        // settings.
        auto* settings = new GlobalConfig();
        settings->computerName.Set(name);
        settings->cacheDirectory.Set((data.Path() + "/cache/").c_str());
        return settings;
    }

    // A real service manager, taken over by the application.
    CorvaneManager* UseRealManager()
    {
        // The pointer returned is only borrowed. Once NewApp has replaced the application, a test
        // has to call this again and use the new pointer.
        CorvaneManager* real = CorvaneManager::Create(nullptr, nullptr);
        app->SetManagerForTesting(real);
        return real;
    }

    WxTestHarness* harness = nullptr;
    // Declared before app, so it is destroyed after it: members go in reverse order, and the
    // folder is still there even if app was not reset in TearDown.
    testutil::TempDir data;
    CStr previousData;
    CStr previousCache;
    AppPointer app;
};

// ---------------------------------------------------------------------------------------------
// The table of codes

TEST_F(StartupErrorsTest, EachCodeOpensItsDialogAndItsButtonsGiveTheAnswer)
{
    // The application takes the manager over, but the test keeps this pointer to plant settings in
    // it and to read what it recorded.
    auto* recording = new testsupport::RecordingManager();
    app->SetManagerForTesting(recording);
    // One failure and the expected reaction. The button is pressed in the dialog that opens, and
    // answer is what HandleStartupException must then return: in these tables Cancel gives 0,
    // Retry gives 1, and OK or the set-up button gives 2.
    struct Row {
        const char* name;
        CVException exception;
        int retriesSoFar;
        int button;
        const char* heading;
        const char* text;  // a part of the dialog's message
        int answer;
    };
    // Several failures here share xHTTPBadResult and differ in serverCode alone, so the choice of
    // dialog has to look at that too. This one has a code without a dialog of its own and must
    // show both server fields, joined as "SlowDown - Reduce your request rate".
    CVException throttled = Failure(xHTTPBadResult, "xHTTPBadResult", "Service unavailable (503)");
    throttled.serverCode = "SlowDown";
    throttled.serverMessage = "Reduce your request rate";
    CVException notSignedUp = Failure(xHTTPBadResult, "xHTTPBadResult", "Forbidden (403)");
    notSignedUp.serverCode = "NotSignedUp";
    std::vector<Row> rows = {
        {"Socket", Failure(xBindSocketFailed, "xBindSocketFailed", "Address in use"), 0, wxID_CANCEL,
         "Error while creating local socket", "another copy of the software", 0},
        {"Connection", Failure(xConnectFailed, "xConnectFailed", "Connection refused"), 0, wxID_RETRY,
         "Connection failed", "Connection refused", 1},
        {"NotSignedUp", notSignedUp, 0, wxID_OK, "Amazon returned an error while accessing your account",
         "not currently active", 2},
        {"ServerCode", throttled, 0, wxID_CANCEL, "Your online disk could not be connected",
         "SlowDown - Reduce your request rate", 0},
        {"Update", Failure(static_cast<CVExceptionCode>(35), "", "Version 9 required"), 0, wxID_CANCEL,
         "A software update is required", "You can download the update from:", 0},
        {"General", Failure(xFailed, "xFailed", "Something broke"), 0, wxID_OK, "An error occurred during startup",
         "xFailed - Something broke", 2},
        {"CorruptDatabaseThirdTime", Failure(xDatabaseCorrupt, "xDatabaseCorrupt", "malformed"), 2, wxID_RETRY,
         "An error occurred during startup", "xDatabaseCorrupt - malformed", 1},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Set anew for each row because the count changes the outcome for a damaged database: with
        // 2 retries behind it the dialog appears, while 0 and 1 are answered silently further
        // down. A count left over from an earlier row would blur that.
        app->SetStartupRetryCountForTesting(row.retriesSoFar);
        bool shown = false;
        bool headingShown = false;
        bool textShown = false;
        // Has to be registered before the call below, which blocks in the modal dialog until the
        // button is pressed. If no dialog comes, or one of another type, shown stays false and the
        // row fails.
        harness->DriveNextModalDialog([&](wxDialog& dialog) {
            shown = dynamic_cast<StartupExceptionDialog*>(&dialog) != nullptr;
            headingShown = WxTestHarness::HasText(&dialog, row.heading);
            textShown = WxTestHarness::HasText(&dialog, row.text);
            harness->Screenshot(&dialog, std::string("StartupErrorsTest.") + row.name);
            Press(dialog.FindWindow(row.button));
        });
        EXPECT_EQ(row.answer, app->HandleStartupException(row.exception));
        EXPECT_TRUE(shown);
        EXPECT_TRUE(headingShown) << row.heading;
        EXPECT_TRUE(textShown) << row.text;
    }

    // The prompts for a credential of the settings: the one whose id the failure carries.
    recording->activeConfiguration.reset(Settings("accounts"));
    auto* disk = new BucketConfig();
    disk->bucketName.Set("photos");
    disk->accessKey.Set("AKIATEST");
    recording->activeConfiguration->AddBucketConfig(disk);
    // Keeps the number rather than the object, which now belongs to the settings. Failures that
    // concern this disk carry the id in exceptionActivityID, and the prompts find the bucket name
    // or the access key through it.
    const int diskId = disk->bucketID.value;
    // Takes the failure by value and returns the stamped copy, so the same wrapping works for
    // temporaries and leaves the argument's source unchanged.
    auto withDisk = [diskId](CVException failure) {
        failure.exceptionActivityID = diskId;
        return failure;
    };
    CVException badSignature = withDisk(Failure(xHTTPBadResult, "xHTTPBadResult", "Forbidden (403)"));
    badSignature.serverCode = "SignatureDoesNotMatch";
    CVException passwordChanged = Failure(xHTTPBadResult, "xHTTPBadResult", "Forbidden (403)");
    passwordChanged.serverCode = "InvalidPassword";
    CVException wrongDiskPassword = Failure(xIncorrectBucketPassword, "xIncorrectBucketPassword", "wrong key");
    // The outer code is plain xFailed, which on its own opens the general dialog. The wrong disk
    // password is only in the cause, while the disk's id sits on the outer failure, so the right
    // prompt appears only if the handler looks at both.
    CVException wrappedDiskPassword =
        withDisk(CVException(xFailed, __FILE__, __LINE__, "", "xFailed", &wrongDiskPassword, "start failed"));
    // The same row type as above, but this loop does not look at the heading, which is why it is
    // left empty. The expected texts name the access key or the disk, which shows that the prompt
    // found the right entry in the settings.
    std::vector<Row> prompts = {
        {"WrongAccount", Failure(xAccountLoginFailed, "xAccountLoginFailed", "Login failed"), 0, wxID_CANCEL, "",
         "Your e-mail address or password could not be verified.", 0},
        {"MissingSecretKey", withDisk(Failure(xInvalidSettingsData, "xInvalidSettingsData", "MISSING SECRET KEY")), 0,
         wxID_SETUP, "", "The secret key for access key AKIATEST is missing.", 2},
        {"SignatureDoesNotMatch", badSignature, 0, wxID_CANCEL, "",
         "does not match the access key, AKIATEST.", 0},
        {"DiskPassword", wrappedDiskPassword, 0, wxID_SETUP, "", "the online disk \"photos\" is incorrect", 2},
        {"PasswordChanged", passwordChanged, 0, wxID_CANCEL, "", "", 0},
    };
    for (Row& row : prompts) {
        SCOPED_TRACE(row.name);
        bool textShown = false;
        harness->DriveNextModalDialog([&](wxDialog& dialog) {
            textShown = WxTestHarness::HasText(&dialog, row.text);
            harness->Screenshot(&dialog, std::string("StartupErrorsTest.") + row.name);
            Press(dialog.FindWindow(row.button));
        });
        EXPECT_EQ(row.answer, app->HandleStartupException(row.exception));
        EXPECT_TRUE(textShown) << row.text;
    }

    // A disk the account no longer has: Exit changes nothing; removing it hands the settings
    // without it to the service.
    for (int button : {wxID_CANCEL, wxID_YES}) {
        // Cleared in each pass, so settings found afterwards were handed over in this pass. Cancel
        // comes first, while the disk is still in the settings; the removal comes second because
        // it takes the disk away.
        recording->lastSettings.reset();
        harness->DriveNextModalDialog([&](wxDialog& dialog) {
            harness->Screenshot(&dialog, "StartupErrorsTest.DiskNotFound");
            Press(dialog.FindWindow(button));
        });
        // Here the disk is given by name in the message and no id is set, unlike the credential
        // failures above.
        CVException missing = Failure(xBucketNotFound, "xBucketNotFound", "photos");
        EXPECT_EQ(button == wxID_YES ? 1 : 0, app->HandleStartupException(missing));
        if (button == wxID_YES) {
            ASSERT_NE(nullptr, recording->lastSettings);
            EXPECT_EQ(nullptr, recording->lastSettings->GetBucketConfigByBucketName("photos"));
        } else {
            EXPECT_EQ(nullptr, recording->lastSettings);
        }
    }

    // A damaged database: the first two failures retry without a word.
    {
        // An empty sequence expects no dialog, so one that opens is counted as unexpected. That
        // proves the silence, which the returned 1 alone would not.
        ModalSequence guard({});
        for (int retries : {0, 1}) {
            app->SetStartupRetryCountForTesting(retries);
            CVException corrupt = Failure(xDatabaseCorrupt, "xDatabaseCorrupt", "malformed");
            EXPECT_EQ(1, app->HandleStartupException(corrupt));
        }
        EXPECT_EQ(0, guard.Unexpected());
    }

    // A cache database that cannot be opened in the user's own data folder: the cache is reset
    // to the default folder, silently.
    char defaultData[kDataFolderBufferSize] = "";
    ASSERT_TRUE(GetDefaultUserDataDirectoryUTF8(defaultData));
    // Replaces the settings that held the disk "photos". The name "reset" shows up again in the
    // recorded SetConfig call, which ties that call to these settings.
    recording->activeConfiguration.reset(Settings("reset"));
    recording->activeConfiguration->cacheDirectory.Set(CStr(defaultData) + "cache/");
    // Drops what the earlier parts of the test recorded, since the whole list is compared at the
    // end.
    recording->calls.clear();
    {
        ModalSequence guard({});
        CVException cantOpen = Failure(xDatabaseCantOpen, "xDatabaseCantOpen", "cannot open cache.db");
        EXPECT_EQ(1, app->HandleStartupException(cantOpen));
        EXPECT_EQ(0, guard.Unexpected());
    }
    ASSERT_NE(nullptr, recording->lastSettings);
    EXPECT_EQ(GlobalConfig::DefaultCacheDirectory(), recording->lastSettings->cacheDirectory.value);
    // The comparison fixes the order as well: the active settings are read, the changed ones are
    // handed over, and only then is the file saved. Saving before SetConfig would write the old
    // cache folder.
    EXPECT_EQ((std::vector<std::string>{"GetActiveConfiguration()", "SetConfig(settings \"reset\")", "SaveConfig(2)"}),
              recording->calls);
}

// ---------------------------------------------------------------------------------------------
// Duplicate disks

TEST_F(StartupErrorsTest, DuplicateDisksJoinTheSurvivorAndTheFileIsRewritten)
{
    CorvaneManager* real = UseRealManager();
    GlobalConfig* settings = Settings("dupes");
    // Adds a disk with the given jobs to the settings and returns its id. Both lists keep the
    // order of the calls, and the final comparison depends on that order.
    auto disk = [&](const char* name, std::vector<const char*> jobs) {
        auto* config = new BucketConfig();
        config->bucketName.Set(name);
        config->bucketDisabledFeatures.Set(0);  // backups allowed: the settings keep the jobs
        settings->AddBucketConfig(config);
        for (const char* job : jobs) {
            auto* added = new BackupJobConfig();
            added->jobName.Set(job);
            config->AddBackupJobConfig(added);
        }
        return config->bucketID.value;
    };
    disk("shared", {"first-a", "first-b"});
    disk("other", {"other-a"});
    // The survivor is neither the first nor the last of the three disks named "shared", so a merge
    // that simply kept one of the ends would be noticed.
    int survivor = disk("shared", {"survivor-a"});
    disk("shared", {"third-a"});
    // From here on settings belongs to the manager; the test works with the ids and the saved file
    // only.
    real->SetConfig(settings);

    CVException duplicate = Failure(xDuplicateBucketInConfig, "xDuplicateBucketInConfig",
                                    "The configuration contains two online disks named shared.");
    // The id tells the handler which of the disks with the same name is to stay. The others are
    // found by their name.
    duplicate.exceptionActivityID = survivor;
    EXPECT_EQ(1, app->HandleStartupException(duplicate));

    // Reads the file back instead of asking the manager, so a merge that happened only in memory
    // would fail here.
    std::unique_ptr<GlobalConfig> saved(VelmorConfigFile::LoadGlobalConfigFromFile(nullptr, false, kSettingsName));
    ASSERT_NE(nullptr, saved) << "the settings file is written";
    std::vector<std::string> disks;
    for (BucketConfig* d = saved->buckets.GetFirst(); d != nullptr; d = d->m_Next[0]) {
        std::string line = std::string(d->bucketName.value) + ":";
        for (BackupJobConfig* job = d->backupJobs.GetFirst(); job != nullptr; job = job->m_Next[0]) {
            line += std::string(" ") + static_cast<const char*>(job->jobName.value);
        }
        disks.push_back(line);
    }
    // The survivor's own job comes first, then the jobs of the removed disks in their old order:
    // first-a and first-b from the disk before it, third-a from the one after it. "other" keeps
    // its job and now leads, because the first "shared" is gone.
    EXPECT_EQ((std::vector<std::string>{"other: other-a", "shared: survivor-a first-a first-b third-a"}), disks);
    EXPECT_TRUE(boxes.empty());

    // A copy of the same failure with an id that no disk has. The handler must throw rather than
    // pick a survivor itself.
    CVException unknown = duplicate;
    unknown.exceptionActivityID = 99999;
    EXPECT_THROW(app->HandleStartupException(unknown), CVException) << "the survivor must exist";
}

// ---------------------------------------------------------------------------------------------
// The cache folder prompt

TEST_F(StartupErrorsTest, TheCachePromptTakesOnlyAnEmptyFolderTheServiceCanUse)
{
    CorvaneManager* real = UseRealManager();
    real->SetConfig(Settings("cache"));
    const std::string root = data.Path() + "/choices";
    // mkdir makes one level at a time, so the empty entry creates root first and "/full" comes
    // before "/full/inside". The inner folder is what makes "full" count as not empty.
    for (const char* folder : {"", "/full", "/full/inside", "/readonly", "/empty"}) {
        ASSERT_EQ(0, mkdir((root + folder).c_str(), 0755)) << folder;
    }
    // An empty folder on a read-only file system: listed as empty, but nothing can be made in it.
    ASSERT_EQ(0, mount("tmpfs", (root + "/readonly").c_str(), "tmpfs", MS_RDONLY, "size=64k,mode=0755")) << strerror(errno);

    std::vector<std::string> prompts;
    std::string secondOpenedOn;
    CVException failure = Failure(xCreateCacheDirectoryFailed, "xCreateCacheDirectoryFailed",
                                  "Unable to create the cache directory /gone/");
    // Starts at a value that is not an expected answer and lives outside the block, because it is
    // checked only after the mount is gone.
    int answer = -1;
    {
        // The three steps are one call of the handler, which asks again after each refusal: "full"
        // is turned down for its content, "readonly" by the service when it tries to create the
        // folder, and "empty" is taken.
        ModalSequence sequence({
            [&](wxDialog& shown) {
                harness->Screenshot(&shown, "StartupErrorsTest.CacheFolderSelection");
                ChooseFolder(shown, root, "full", &prompts);
            },
            [&](wxDialog& shown) {
                // Read before the walk starts, since ChooseFolder moves the chooser to the top and
                // would wipe out the folder it opened on.
                secondOpenedOn = Utf8(dynamic_cast<CVMRemoteFolderChooserDialog&>(shown).GetPath());
                ChooseFolder(shown, root, "readonly", &prompts);
            },
            [&](wxDialog& shown) { ChooseFolder(shown, root, "empty", &prompts); },
        });
        answer = app->HandleStartupException(failure);
        EXPECT_TRUE(sequence.Done());
        EXPECT_EQ(0, sequence.Unexpected());
    }
    // Done before the assertions below, which leave the test on failure and would otherwise leave
    // the mount behind in the temporary folder. MNT_DETACH lets it go even if something still has
    // it open.
    umount2((root + "/readonly").c_str(), MNT_DETACH);
    EXPECT_EQ(1, answer);
    EXPECT_EQ(root + "/full", secondOpenedOn) << "asked again, the chooser opens where the refused choice was";
    // Three prompts with a title and a message each: titles at 0, 2 and 4, messages at 1, 3 and 5.
    ASSERT_EQ(6u, prompts.size());
    EXPECT_EQ("Cache Folder Selection", prompts[0]);
    EXPECT_EQ("Unable to create the cache directory /gone/\nPlease select an empty directory to store the Corvane "
              "cache files in:",
              prompts[1]);
    EXPECT_EQ("Cache directory must be empty.\nPlease select an empty directory to store the Corvane cache files in:",
              prompts[3]);
    // Searches for the beginning only, because the service's reason can go on after the path. The
    // other two messages are compared whole.
    EXPECT_NE(std::string::npos, prompts[5].find("Unable to create the cache directory " + root + "/readonly/"))
        << "a folder the service cannot make is refused with its reason: " << prompts[5];
    // The chooser's path has no slash at the end, as the check of secondOpenedOn shows, but the
    // setting is stored with one.
    EXPECT_EQ(CStr((root + "/empty/").c_str()), real->GetActiveSettings()->cacheDirectory.value);
    std::unique_ptr<GlobalConfig> saved(VelmorConfigFile::LoadGlobalConfigFromFile(nullptr, false, kSettingsName));
    ASSERT_NE(nullptr, saved);
    EXPECT_EQ(CStr((root + "/empty/").c_str()), saved->cacheDirectory.value) << "the choice is saved";

    // Cancel: nothing changes.
    {
        ModalSequence sequence({[&](wxDialog& shown) { Press(shown.FindWindow(wxID_CANCEL)); }});
        EXPECT_EQ(0, app->HandleStartupException(failure));
    }
    EXPECT_EQ(CStr((root + "/empty/").c_str()), real->GetActiveSettings()->cacheDirectory.value);
}

// ---------------------------------------------------------------------------------------------
// Loading the service's settings

class WizardSeamApp : public TestMonitorApp {
public:
    // Stands in for the wizard and plays the outcome the test has set. The run is counted first,
    // so one that throws counts too. Throwing wins over finishing, and a restore is asked for only
    // when the wizard finishes and restoreDisk is not 0.
    bool ShowFirstTimeSetupWizard() override
    {
        ++wizardRuns;
        if (wizardThrows) {
            CV_THROW(xFailed, "the wizard failed");
        }
        if (wizardFinishes && restoreDisk != 0) {
            RestoreAfterSetup(restoreDisk);
        }
        return wizardFinishes;
    }
    int wizardRuns = 0;
    int restoreDisk = 0;  // a restore of this disk asked for at the wizard's end
    bool wizardFinishes = true;
    bool wizardThrows = false;
};

// Fixture for loading the settings. It swaps the application made by its base for one whose wizard
// opens no window, so Configure can be run to its end without going through the wizard's pages.
class ConfigureTest : public StartupErrorsTest {
protected:
    void SetUp() override
    {
        StartupErrorsTest::SetUp();
        NewApp();
    }

    // A fresh application whose wizard is the test's.
    void NewApp()
    {
        app.reset();
        // Making a wxApp installs the new object as the process's application instance. The
        // harness's own is noted before that and put back afterwards, so the event handling under
        // the test stays with the harness.
        wxAppConsole* harnessApp = wxApp::GetInstance();
        // Borrowed: app owns the object from the next line on. Switches for the wizard therefore
        // have to be set after NewApp, as they are lost with the old application.
        wizardApp = new WizardSeamApp();
        app.reset(wizardApp);
        wxApp::SetInstance(harnessApp);
    }

    // Writes a settings file that needs the password to open. Only the file remains, since the
    // settings object ends with this function, so a test has to go through the loading to get at
    // them.
    void WriteProtectedSettings(const char* password)
    {
        std::unique_ptr<GlobalConfig> settings(Settings("protected"));
        settings->securityFlags.Set(kSecurityProtectWithUserKey);
        settings->loginAccount.password.Set(password);
        VelmorConfigFile::SaveConfigToFile(kSettingsName, settings.get(), kNoUserInteraction);
    }

    // Answers the message boxes with answer and records them as "<caption>".
    void AnswerBoxesWith(int answer)
    {
        // Replaces the fixture's own handler, which records the message along with the caption, as
        // the checks on boxes in the password test show. Every box gets the same answer, so a test
        // with differing answers would need its own handler.
        SetMonitorMessageBoxHandlerForTesting([this, answer](const wxString&, const wxString& caption, long) {
            boxes.push_back(Utf8(caption));
            return answer;
        });
    }

    // Returns a step for a ModalSequence. It runs later and holds bare pointers, so titles has to
    // outlive the sequence and the password should be a literal.
    static std::function<void(wxDialog&)> TypePassword(const char* password, std::vector<std::string>* titles)
    {
        return [password, titles](wxDialog& shown) {
            titles->push_back(Utf8(shown.GetTitle()));
            auto& prompt = dynamic_cast<PasswordPromptDialog&>(shown);
            prompt.passwordField->SetValue(password);
            Press(shown.FindWindow(wxID_OK));
        };
    }

    WizardSeamApp* wizardApp = nullptr;
};

TEST_F(ConfigureTest, AProtectedFileOpensWithTheHelloPasswordWithoutAPrompt)
{
    WriteProtectedSettings("monitor-pw");
    CorvaneManager* real = UseRealManager();
    app->SetHelloPasswordForTesting("monitor-pw");
    // The password set above matches the one in the file, so neither a prompt nor a message box
    // nor the wizard may appear.
    ModalSequence guard({});
    EXPECT_TRUE(app->Configure());
    EXPECT_EQ(0, guard.Unexpected());
    EXPECT_TRUE(boxes.empty());
    ASSERT_TRUE(real->IsConfigured());
    EXPECT_EQ(CStr("protected"), real->GetActiveSettings()->computerName.value);
    EXPECT_EQ(0, wizardApp->wizardRuns);
}

TEST_F(ConfigureTest, TheProcesssSettingsFileIsTheOneLoaded)
{
    // Both files are valid and differ in the computer name, so the name in the active settings
    // tells which of them was loaded. With only one file, falling back to the default would go
    // unnoticed.
    std::unique_ptr<GlobalConfig> settings(Settings("elsewhere"));
    VelmorConfigFile::SaveConfigToFile("elsewhere.xml", settings.get(), kNoUserInteraction);
    std::unique_ptr<GlobalConfig> other(Settings("default"));
    VelmorConfigFile::SaveConfigToFile(kSettingsName, other.get(), kNoUserInteraction);
    CorvaneManager* real = UseRealManager();
    app->SetLocalSettingsPath("elsewhere.xml");
    EXPECT_TRUE(app->Configure());
    EXPECT_EQ(CStr("elsewhere"), real->GetActiveSettings()->computerName.value);
    EXPECT_EQ(CStr("elsewhere.xml"), real->GetConfigFileName());
}

TEST_F(ConfigureTest, AWrongTypedPasswordIsToldAndAskedAgain)
{
    WriteProtectedSettings("file-pw");
    CorvaneManager* real = UseRealManager();
    app->SetHelloPasswordForTesting("monitor-pw");
    std::vector<std::string> titles;
    {
        // Three passwords are tried in turn: the hello password "monitor-pw", which fails without
        // a prompt, then the typed "wrong", and last the right "file-pw". Hence two prompts but
        // only one message.
        ModalSequence sequence({
            [&](wxDialog& shown) {
                harness->Screenshot(&shown, "StartupErrorsTest.PasswordRequiredToStart");
                // The step made by TypePassword is called at once, after the screenshot, because
                // it closes the dialog.
                TypePassword("wrong", &titles)(shown);
            },
            TypePassword("file-pw", &titles),
        });
        EXPECT_TRUE(app->Configure());
        EXPECT_TRUE(sequence.Done());
    }
    EXPECT_EQ((std::vector<std::string>{"Password required to start", "Password required to start"}), titles);
    // The hello password failed silently; only the typed one that failed is told.
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ(0u, boxes[0].find("Password incorrect: Sorry, that password is incorrect.")) << boxes[0];
    EXPECT_EQ(CStr("protected"), real->GetActiveSettings()->computerName.value);

    // Cancel at the prompt ends the monitor.
    NewApp();
    // The new application needs a manager of its own, not yet configured; real belongs to the
    // first one and is not used from here on.
    UseRealManager();
    {
        ModalSequence sequence({[&](wxDialog& shown) { Press(shown.FindWindow(wxID_CANCEL)); }});
        EXPECT_FALSE(app->Configure());
    }
    EXPECT_TRUE(app->IsShutdownStarted());
}

TEST_F(ConfigureTest, ACorruptFileAsksAndAnUnreadableOneEnds)
{
    // configured stands for two expectations: the result of Configure and, turned round, whether
    // the monitor has begun to shut down.
    struct Case {
        const char* name;
        int answer;
        bool configured;
        int wizardRuns;
        std::vector<std::string> boxes;
    };
    const std::vector<Case> cases = {
        {"corrupt, set up again", wxYES, true, 1, {"Corrupted Settings File"}},
        {"corrupt, end", wxNO, false, 0, {"Corrupted Settings File"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The stream is a temporary, so the file is flushed and closed at the end of this line,
        // before Configure reads it. Opening it also empties it, which replaces the good settings
        // that the first case's wizard saved. The unclosed elements make the file corrupt.
        std::ofstream(SettingsFile()) << "<GlobalConfig><computerName>broken";
        NewApp();
        CorvaneManager* real = UseRealManager();
        boxes.clear();
        AnswerBoxesWith(c.answer);
        EXPECT_EQ(c.configured, app->Configure());
        EXPECT_EQ(c.boxes, boxes);
        EXPECT_EQ(c.wizardRuns, wizardApp->wizardRuns);
        EXPECT_EQ(c.configured, !app->IsShutdownStarted());
        if (c.configured) {
            std::unique_ptr<GlobalConfig> saved(VelmorConfigFile::LoadGlobalConfigFromFile(nullptr, false, kSettingsName));
            EXPECT_NE(nullptr, saved) << "the finished wizard's settings are saved";
            EXPECT_TRUE(real->IsConfigured());
        }
    }

    // A settings "file" that cannot be read.
    remove(SettingsFile().c_str());
    // A folder under the file's name cannot be read as a file even by root, whom permission bits
    // would not stop. The corrupt file of the last case has to be removed first, or mkdir would
    // fail because the name is taken.
    ASSERT_EQ(0, mkdir(SettingsFile().c_str(), 0700));
    NewApp();
    UseRealManager();
    boxes.clear();
    AnswerBoxesWith(wxOK);
    EXPECT_FALSE(app->Configure());
    EXPECT_EQ((std::vector<std::string>{"Unable to read settings file"}), boxes);
    EXPECT_TRUE(app->IsShutdownStarted());
}

// On a first start the wizard runs before the main window exists: the restore it asked for
// waits for the window.
TEST_F(ConfigureTest, ARestoreAskedForByTheFirstStartsWizardReachesTheWindowMadeAfterIt)
{
    remove(SettingsFile().c_str());
    UseRealManager();
    wizardApp->restoreDisk = 7;
    ASSERT_EQ(nullptr, app->GetMainFrame());
    EXPECT_TRUE(app->Configure());
    EXPECT_EQ(1, wizardApp->wizardRuns);
    // The wizard has already passed on disk 7 while there was no window to receive it, so the
    // number has to be kept by the application until this call makes the window.
    app->SetupMainFrame();
    ASSERT_NE(nullptr, app->GetMainFrame());
    EXPECT_EQ(7, app->GetMainFrame()->GetRestoreAfterSetup());
}

// A first start of the standalone run (the service in the monitor's process) writes settings that
// keep the activity history: the set-up offers no choice of it, so none is made for the user.
TEST_F(ConfigureTest, TheStandaloneRunsFirstSetUpKeepsTheActivityHistory)
{
    remove(SettingsFile().c_str());
    UseRealManager();
    // Has to come before Configure, since the run mode affects the settings written at the first
    // set-up.
    app->SetRunModeForTesting(CorvaneMonitorApp::kRunModeStandalone);
    EXPECT_TRUE(app->Configure());
    EXPECT_EQ(1, wizardApp->wizardRuns);
    std::unique_ptr<GlobalConfig> saved(VelmorConfigFile::LoadGlobalConfigFromFile(nullptr, false, kSettingsName));
    ASSERT_NE(nullptr, saved);
    EXPECT_EQ(30, saved->logDuration.value);
}

// "Remove Configuration" against a real service manager and its settings file: the copy holds the
// settings as they were, and it outlives the cancelled setup that deletes the file.
TEST_F(ConfigureTest, ClearingKeepsACopyOfTheSettingsThatOutlivesACancelledSetup)
{
    std::unique_ptr<GlobalConfig> settings(Settings("before-clear"));
    VelmorConfigFile::SaveConfigToFile(kSettingsName, settings.get(), kNoUserInteraction);
    const std::string content = testutil::ReadFile(SettingsFile());
    // Makes sure the snapshot really holds these settings in readable form, so the later
    // comparisons with the copy mean something.
    ASSERT_NE(std::string::npos, content.find("before-clear"));
    CorvaneManager* real = UseRealManager();
    // Configure is not called in this test, so the settings are loaded by hand to give the
    // clearing something to clear.
    ASSERT_TRUE(real->LoadConfig(nullptr, false, nullptr));
    AnswerBoxesWith(wxOK);
    wizardApp->wizardFinishes = false;

    app->ClearServiceConfiguration();
    // Compared byte for byte with the snapshot, and again after the cancelled setup, which deletes
    // the settings file but must leave the copy alone.
    EXPECT_EQ(content, testutil::ReadFile(SettingsFile() + "-backup-0"));
    EXPECT_NE(CStr("before-clear"), real->GetActiveSettings()->computerName.value);

    EXPECT_FALSE(app->RunFirstTimeSetupWizard());
    struct stat status;
    EXPECT_NE(0, stat(SettingsFile().c_str(), &status)) << "the cancelled setup leaves no settings";
    EXPECT_EQ(content, testutil::ReadFile(SettingsFile() + "-backup-0"));
    EXPECT_NE(0, stat((SettingsFile() + "-backup-1").c_str(), &status)) << "one copy";
    // Covers both steps: the clearing itself opened no box, and the only one came from the
    // cancelled setup.
    EXPECT_EQ((std::vector<std::string>{"Setup Cancelled"}), boxes);
    EXPECT_TRUE(app->IsShutdownStarted());
}

TEST_F(ConfigureTest, AWizardThatDoesNotFinishSavesNothing)
{
    struct Case {
        const char* name;
        bool throws;
        std::vector<std::string> boxes;
    };
    const std::vector<Case> cases = {
        // The user is told why the monitor ends and how to set it up.
        {"cancelled", false, {"Setup Cancelled"}},
        {"failed", true, {"Configuration Error"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A service without a settings file and a fresh application each time.
        remove(SettingsFile().c_str());
        NewApp();
        boxes.clear();
        wizardApp->wizardFinishes = false;
        // An exception from the wizard must not leave Configure: it ends like a cancelled one,
        // with false, a shutdown and no file, and only the caption of the box differs.
        wizardApp->wizardThrows = c.throws;
        UseRealManager();
        AnswerBoxesWith(wxOK);
        EXPECT_FALSE(app->Configure());
        EXPECT_EQ(1, wizardApp->wizardRuns);
        EXPECT_EQ(c.boxes, boxes);
        EXPECT_TRUE(app->IsShutdownStarted());
        struct stat status;
        EXPECT_NE(0, stat(SettingsFile().c_str(), &status)) << "no settings file is written";
    }
}

// The application's own wizard: a service without settings gets the first-time setup wizard;
// cancelled, it ends the monitor and leaves the service without settings.
TEST_F(StartupErrorsTest, AServiceWithoutSettingsGetsTheFirstTimeWizard)
{
    CorvaneManager* real = UseRealManager();
    std::string title;
    bool welcome = false;
    // This fixture's application has not had its wizard replaced, so a real dialog opens. Its
    // title and text are copied inside the step, because the dialog is closed by the time they are
    // checked.
    harness->DriveNextModalDialog([&](wxDialog& shown) {
        title = Utf8(shown.GetTitle());
        welcome = WxTestHarness::HasText(&shown, "Welcome to Corvane");
        Press(shown.FindWindow(wxID_CANCEL));
    });
    EXPECT_FALSE(app->Configure());
    harness->ProcessPending();
    EXPECT_EQ("Corvane First Time Setup", title);
    EXPECT_TRUE(welcome);
    EXPECT_TRUE(app->IsShutdownStarted());
    EXPECT_FALSE(real->IsConfigured());
    struct stat status;
    EXPECT_NE(0, stat(SettingsFile().c_str(), &status)) << "no settings file is written";
}

// ---------------------------------------------------------------------------------------------
// Clearing the settings of the real service program over the relay

// A monitor whose hello the service refused cannot clear its settings: the prompt says where they
// can be cleared and stays open. An admitted monitor clears them, and then a hello without the
// monitor password is accepted.
TEST_F(StartupErrorsTest, OnlyAnAdmittedMonitorClearsTheServicesSettings)
{
    corvane_test::RelayServiceProgram::Options options;
    options.securityFlags = 0x10;  // the monitor password protects the service
    options.password = "monitor-pw";
    // The service runs as a program of its own and is reached only over the relay, so its settings
    // file is the test's direct view of what a clearing did.
    corvane_test::RelayServiceProgram service(CORVANE_PROGRAM, options);
    service.Start();
    ASSERT_TRUE(service.WaitUntilInChannel());
    struct stat status;
    // The file has to exist at the start; otherwise its absence after the clearing would prove
    // nothing.
    ASSERT_EQ(0, stat(service.SettingsPath().c_str(), &status));

    {
        // Each block is one monitor's connection. DestroyTransport ends it before the block's
        // party goes, so the next block starts with a new hello and does not inherit an earlier
        // admission.
        corvane_test::RelayParty stranger;
        EXPECT_FALSE(service.ReachTheService(stranger, "wrong-pw")) << "the hello is refused";
        bool stayedOpen = false;
        {
            ModalSequence sequence({[&](wxDialog& prompt) {
                Press(prompt.FindWindow(wxID_CLEAR));
                // Read right after the click, which has been handled in full by then: the
                // confirmation and the refusal have both been shown, and the prompt must still be
                // running.
                stayedOpen = prompt.IsModal();
                harness->Screenshot(&prompt, "StartupErrorsTest.ClearRefused");
                Press(prompt.FindWindow(wxID_CANCEL));
            }});
            // The qualified name calls the application's own version directly and bypasses an
            // override in the test's class, so the real prompt opens.
            app->CorvaneMonitorApp::PromptForMonitorStartupPassword();
            EXPECT_TRUE(sequence.Done());
        }
        EXPECT_TRUE(stayedOpen);
        ASSERT_EQ(2u, boxes.size());
        EXPECT_EQ(0u, boxes[0].find("Clear Settings: If you clear your settings")) << boxes[0];
        EXPECT_EQ(std::string("Clear Settings: ") + PasswordPromptDialog::kAdministratorMustClearText, boxes[1]);
        EXPECT_EQ(0, stat(service.SettingsPath().c_str(), &status)) << "the settings are still there";
        EXPECT_TRUE(app->IsShutdownStarted()) << "Cancel ends the monitor";
        DestroyTransport();
    }

    {
        corvane_test::RelayParty monitor;
        ASSERT_TRUE(service.ReachTheService(monitor, "monitor-pw"));
        // The first application has begun to shut down after Cancel, so the admitted monitor gets
        // a fresh one.
        AppPointer admitted = MakeApp();
        boxes.clear();
        EXPECT_TRUE(admitted->ClearConfig());
        EXPECT_TRUE(boxes.empty());
        EXPECT_NE(0, stat(service.SettingsPath().c_str(), &status)) << "the settings file is gone";
        DestroyTransport();
    }
    {
        corvane_test::RelayParty next;
        // Connects without a password. Together with the missing file this shows that the running
        // service dropped the protection too, without a restart.
        EXPECT_TRUE(service.ReachTheService(next, nullptr)) << "no monitor password any more";
        DestroyTransport();
    }
    EXPECT_EQ("exited 0", service.Stop()) << service.Output();
}

}  // namespace
