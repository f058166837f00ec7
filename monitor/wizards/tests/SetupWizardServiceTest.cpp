// The setup wizard against a real service: a service manager with the local Swift peer as
// storage and the fake account service, behind the service's real RPC object and reached
// through the monitor's manager proxy. The disk model's password check (cached; a wrong password
// silent while a disk is chosen, an error box when the wizard applies it), the account's disk
// list (not before the login, kept, fetched again after a clear or a failure), and the real
// wizard's Finish writing the disk and its backup job to the service's settings file.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMFirstTimeSetupWizard.h"
#include "CompletePage.h"
#include "FakeMonitorAppServices.h"
#include "FoundBucketInfo.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "SetupStartPage.h"
#include "SetupWizardState.h"
#include "StubManager.h"
#include "VelmorConfigFile.h"
#include "VelmorSecurityUtil.h"
#include "VelmorStringUtil.h"
#include "WindowTestSupport.h"
#include "WxTestHarness.h"

using corvane_test::WxTestHarness;

namespace {

// The proxy's answers, with the calls the wizard's cache should spare counted.
class CountingManager : public dialogs_test::StubManager {
public:
    explicit CountingManager(ICVManager* real) : m_Real(real) {}
    int GetPlatform() override { return m_Real->GetPlatform(); }
    bool CheckBucketPassword(BucketConfig* configuration, const char* password) override
    {
        ++passwordChecks;
        return m_Real->CheckBucketPassword(configuration, password);
    }
    VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList() override
    {
        ++bucketListCalls;
        return m_Real->GetBucketList();
    }
    int AddBucket(BucketConfig* configuration) override { return m_Real->AddBucket(configuration); }
    void RemoveBucket(int id) override { m_Real->RemoveBucket(id); }
    int AddBackupJob(int id, BackupJobConfig* job) override { return m_Real->AddBackupJob(id, job); }
    BackupVaultInfoList* GetBackupVaultList(int id) override { return m_Real->GetBackupVaultList(id); }
    GlobalConfig* GetActiveConfiguration() override { return m_Real->GetActiveConfiguration(); }
    void Reconfigure(GlobalConfig* configuration) override { m_Real->Reconfigure(configuration); }
    void SaveConfig(ShouldAllowUserInteraction interaction) override { m_Real->SaveConfig(interaction); }
    BucketConfig* CreateBucket(BucketType type, BucketAccountType account, const char* name, BucketLocation location,
                               const char* accessKey) override
    {
        return m_Real->CreateBucket(type, account, name, location, accessKey);
    }
    // Answers the password change with false when the test says so, as a service may.
    bool ChangeBucketPassword(int id, const char* oldPassword, const char* password, bool encryptFilenames,
                              VelmorArray<CStr, VNullMutex>* keys) override
    {
        ++passwordChanges;
        if (failPasswordChange) {
            CV_THROW(xServiceTransport, "The connection to the service was lost.");
        }
        if (refusePasswordChange) {
            return false;
        }
        return m_Real->ChangeBucketPassword(id, oldPassword, password, encryptFilenames, keys);
    }

    bool refusePasswordChange = false;
    bool failPasswordChange = false;
    int passwordChanges = 0;
    int passwordChecks = 0;
    int bucketListCalls = 0;

private:
    ICVManager* m_Real;
};

class PlainState : public SetupWizardState {
public:
    explicit PlainState(ICVManager* manager)
    {
        SetManager(manager);
        AddWizardBucket(new WizardBucket(this));
    }
    bool ReadyToGetBucketList() const override { return loggedIn; }
};

// The texts of every exception box the code under test shows, each closed at once.
class ExceptionBoxes {
public:
    explicit ExceptionBoxes(WxTestHarness& harness) : m_Harness(harness) {}
    // Runs action, answering the boxes it shows (at most expected of them).
    void During(int expected, const std::function<void()>& action)
    {
        std::vector<std::function<void(wxDialog&)>> steps;
        for (int i = 0; i < expected; ++i) {
            steps.push_back([this](wxDialog& shown) {
                std::string all;
                for (const std::string& text : WxTestHarness::TextsOf(&shown)) {
                    all += text + "\n";
                }
                shown_.push_back(Utf8Of(shown.GetTitle()) + "\n" + all);
                shown.EndModal(wxID_OK);
            });
        }
        corvane_test::ModalSequence sequence(steps);
        action();
        m_Harness.ProcessUntil([&] { return sequence.Done(); }, std::chrono::seconds(5));
        unexpected += sequence.Unexpected();
    }
    std::vector<std::string> shown_;
    int unexpected = 0;

private:
    WxTestHarness& m_Harness;
};

bool AnyHolds(const std::vector<std::string>& texts, const std::string& part)
{
    for (const std::string& text : texts) {
        if (text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class SetupWizardServiceTest : public managertest::QuietManagerTest {
protected:
    void SetUp() override
    {
        managertest::QuietManagerTest::SetUp();
        harness = &WxTestHarness::Get();
    }
    void TearDown() override
    {
        rpc.reset();
        managertest::QuietManagerTest::TearDown();
    }

    // Serves the manager (configured and started by the test) through the RPC object.
    ICVManager* Serve()
    {
        rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
        counting = std::make_unique<CountingManager>(rpc->proxy.get());
        return counting.get();
    }

    // A new shared 2.0 disk on the peer whose key object holds password.
    std::string KeyedDisk(const char* password)
    {
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("wiz").c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        std::string name = peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us") + "/Docs";
        EXPECT_TRUE(manager->ChangeBucketPasswordOnDisconnected(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str(),
                                                                name.c_str(), "", password, true, nullptr, nullptr));
        return name;
    }

    std::unique_ptr<GlobalConfig> SavedSettings()
    {
        return std::unique_ptr<GlobalConfig>(VelmorConfigFile::LoadGlobalConfigFromFile(
            nullptr, true, (home.Path() + "/data/corvaneserver-settings.xml").c_str()));
    }

    WxTestHarness* harness = nullptr;
    FakeMonitorAppServices services;
    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    std::unique_ptr<CountingManager> counting;
};

}  // namespace

TEST_F(SetupWizardServiceTest, ThePasswordCheckIsCachedAndAWrongPasswordIsSilentOnlyWhileChoosing)
{
    manager->SetConfig(Settings({}));
    std::string name = KeyedDisk("right");
    manager->Startup();
    PlainState state(Serve());
    WizardBucket* disk = state.currentBucket;
    ExceptionBoxes boxes(*harness);

    // An incomplete identity asks nothing.
    disk->SetBucket("", 3, 0, "wrong", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeV2S3, "127.0.0.1:9");
    EXPECT_FALSE(disk->BucketNeedsPassword());
    disk->SetBucket(name.c_str(), 3, 0, "wrong", BucketAccountOwnS3, "", BucketTypeV2S3, "127.0.0.1:9");
    EXPECT_FALSE(disk->BucketNeedsPassword());
    EXPECT_EQ(0, counting->passwordChecks);

    disk->SetBucket(name.c_str(), 3, 0, "wrong", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeV2S3,
                    "127.0.0.1:9");
    EXPECT_TRUE(disk->BucketNeedsPassword());
    EXPECT_TRUE(disk->BucketNeedsPassword());
    EXPECT_EQ(1, counting->passwordChecks) << "the same four values are answered from the cache";
    disk->password = "right";
    EXPECT_FALSE(disk->BucketNeedsPassword());
    EXPECT_FALSE(disk->BucketNeedsPassword());
    EXPECT_EQ(2, counting->passwordChecks);
    state.proxyString = "http://127.0.0.1:9";
    state.proxyString = "";
    EXPECT_FALSE(disk->BucketNeedsPassword());
    EXPECT_EQ(2, counting->passwordChecks) << "the proxy is back to the checked one";

    // A wrong password: silent while choosing the disk, an error box when applied.
    disk->password = "wrong";
    boxes.During(0, [&] { EXPECT_EQ(0, disk->ConfigureExistingBucket(bcfIdentity)); });
    EXPECT_EQ(0, boxes.unexpected) << "no box while the disk is chosen";
    EXPECT_EQ(0, disk->bucketID);
    boxes.During(1, [&] { EXPECT_EQ(0, disk->ConfigureExistingBucket(bcfFull)); });
    ASSERT_EQ(1u, boxes.shown_.size());
    EXPECT_TRUE(AnyHolds(boxes.shown_, "Error adding online disk to configuration; please contact Corvane support."))
        << boxes.shown_[0];

    // The right password registers the disk; its computer backups are fetched (none yet).
    disk->password = "right";
    int id = disk->ConfigureExistingBucket(bcfIdentity);
    EXPECT_NE(0, id);
    EXPECT_EQ(id, disk->bucketID);
    EXPECT_NE(nullptr, disk->GetBackupVaultList());
    EXPECT_FALSE(disk->HasExistingBackups());
    EXPECT_EQ((std::vector<std::string>{name}), RunningBuckets());
    // Registering again replaces the earlier registration.
    int again = disk->ConfigureExistingBucket(bcfIdentity);
    EXPECT_NE(id, again);
    EXPECT_EQ((std::vector<std::string>{name}), RunningBuckets());
    EXPECT_EQ(1u, boxes.shown_.size());
}

TEST_F(SetupWizardServiceTest, TheDiskListIsFetchedAfterTheLoginKeptAndFetchedAgainAfterAClearOrAFailure)
{
    GlobalConfig* config = Settings({});
    config->amazonAccounts.Clear(true);  // only the account service's disks
    manager->SetConfig(config);
    PlainState state(Serve());
    const std::string oneDisk = "<Success><Bucket><BucketName>lscv2-us-Docs</BucketName><AccessKey>AK1</AccessKey>"
                                "<SecretKey>SK1</SecretKey><AccountType>loftstore</AccountType></Bucket></Success>";
    auto answer = [&](const std::string& body, int status) {
        fake.SetRoutes("[" + managertest::Route("/sublogin.ashx", LoginReply("")) + ", " +
                       managertest::Route("/bucketlist.ashx", body, status) + "]");
    };
    answer(oneDisk, 200);
    ExceptionBoxes boxes(*harness);
    boxes.During(0, [&] {
        EXPECT_FALSE(state.CheckBuckets(nullptr));
        EXPECT_EQ(0, counting->bucketListCalls) << "nothing is asked before the login";

        state.loggedIn = true;
        EXPECT_TRUE(state.CheckBuckets(nullptr));
        EXPECT_TRUE(state.HasHostedBuckets());
        EXPECT_EQ(1, counting->bucketListCalls);
        ASSERT_NE(nullptr, state.GetFoundBuckets());
        EXPECT_EQ(CStr("lscv2-us-Docs"), state.GetFoundBuckets()->GetFirst()->fileName);

        answer("<Success></Success>", 200);
        EXPECT_TRUE(state.CheckBuckets(nullptr)) << "kept until cleared";
        state.ClearCachedBuckets();
        EXPECT_FALSE(state.CheckBuckets(nullptr));
        EXPECT_FALSE(state.CheckBuckets(nullptr));
        EXPECT_EQ(2, counting->bucketListCalls) << "an empty list is kept too";

        // A failure: false, a copy of the error for a caller that asks, and the next call asks again.
        answer("The account service is down", 500);
        state.ClearCachedBuckets();
        CVException* error = nullptr;
        EXPECT_FALSE(state.CheckBuckets(&error));
        ASSERT_NE(nullptr, error);
        EXPECT_NE(0, error->code);
        delete error;
        EXPECT_EQ(3, counting->bucketListCalls);
        EXPECT_FALSE(state.CheckBuckets(nullptr));
        EXPECT_EQ(4, counting->bucketListCalls);
        answer(oneDisk, 200);
        EXPECT_TRUE(state.CheckBuckets(nullptr));
        EXPECT_EQ(5, counting->bucketListCalls);
    });
    EXPECT_EQ(0, boxes.unexpected) << "the disk list's failures are shown to nobody";
}

namespace {

// The real first-time wizard with the pages between the start and the completion page left out
// (they have tests of their own): 3, then 21.
class ShortFirstTimeWizard : public CVMFirstTimeSetupWizard {
public:
    using CVMFirstTimeSetupWizard::CVMFirstTimeSetupWizard;
    int GetNextPage(int currentPage) override
    {
        return currentPage == kStartPage ? static_cast<int>(kCompletePage)
                                         : CVMFirstTimeSetupWizard::GetNextPage(currentPage);
    }
    int finishResult = 0;
    int Finish() override { return finishResult = CVMFirstTimeSetupWizard::Finish(); }
};

// The page's title label is as wide as its text in its own font: none of it is cut off.
void ExpectWholeTitle(wxWindow* page, const std::string& title)
{
    auto* label =
        WxTestHarness::Find<wxStaticText>(page, [&](wxStaticText* text) { return Utf8Of(text->GetLabel()) == title; });
    ASSERT_NE(nullptr, label) << title;
    int width = 0;
    int height = 0;
    const wxFont font = label->GetFont();
    label->GetTextExtent(label->GetLabel(), &width, &height, nullptr, nullptr, &font);
    EXPECT_GE(label->GetSize().x, width) << title;
}

void Press(wxWindow* button)
{
    ASSERT_NE(nullptr, button);
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

}  // namespace

TEST_F(SetupWizardServiceTest, FinishWritesTheDiskAndItsBackupJobToTheServicesSettingsFile)
{
    const std::string bucket = NewBucket("wiz-finish");
    manager->SetConfig(Settings({}));
    manager->Startup();
    ICVManager* served = Serve();
    auto* wizard = new ShortFirstTimeWizard(nullptr, served);
    WizardBucket* disk = wizard->currentBucket;
    disk->SetBucket(bucket.c_str(), 3, 0, "", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeCompatible,
                    "127.0.0.1:9");
    disk->EnableBackup(true);
    disk->newBackup = true;
    bool sawStart = false;
    bool sawComplete = false;
    size_t checksBefore = 0;
    harness->DriveNextModalDialog([&](wxDialog&) {
        ASSERT_EQ(3, wizard->GetCurrentWizardPage()->GetPageId());
        ExpectWholeTitle(wizard->setupStartPage, "Welcome to Corvane");
        EXPECT_TRUE(WxTestHarness::HasText(wizard, "2. Configure Automatic Backup"));
        EXPECT_FALSE(wizard->FindWindow(wxID_BACKWARD)->IsEnabled());
        harness->ProcessUntil([&] { return wizard->setupStartPage->IsShownOnScreen(); });
        harness->Screenshot(wizard, "SetupWizardServiceTest.StartPage");
        sawStart = true;
        checksBefore = RequestPaths("/check.txt").size();
        Press(wizard->FindWindow(wxID_FORWARD));
        EXPECT_EQ(checksBefore + 1, RequestPaths("/check.txt").size());
        EXPECT_TRUE(wizard->online) << "the start page's Next ran the Internet check";
        ASSERT_EQ(21, wizard->GetCurrentWizardPage()->GetPageId());
        ExpectWholeTitle(wizard->completePage, "Initial Setup Complete");
        EXPECT_TRUE(WxTestHarness::HasText(wizard, "You have completed the initial setup"));
        EXPECT_FALSE(wizard->FindWindow(wxID_BACKWARD)->IsEnabled()) << "no Back from the completion page";
        EXPECT_EQ("&Finish", Utf8Of(wizard->FindWindow(wxID_FORWARD)->GetLabel()));
        harness->ProcessUntil([&] { return wizard->completePage->IsShownOnScreen(); });
        harness->Screenshot(wizard, "SetupWizardServiceTest.CompletePage");
        sawComplete = true;
        Press(wizard->FindWindow(wxID_FORWARD));
    });
    EXPECT_EQ(wxID_OK, wizard->Run());
    harness->ProcessPending();
    EXPECT_TRUE(sawStart);
    EXPECT_TRUE(sawComplete);

    std::unique_ptr<GlobalConfig> saved = SavedSettings();
    ASSERT_NE(nullptr, saved);
    BucketConfig* written = nullptr;
    for (BucketConfig* item = saved->buckets.BeginIteration(); item != nullptr; item = saved->buckets.NextItem(item)) {
        if (item->bucketName.value == bucket.c_str()) {
            written = item;
        }
    }
    ASSERT_NE(nullptr, written) << "the disk is in the settings file";
    EXPECT_EQ(0, written->bucketDisabledFeatures.value);
    ASSERT_EQ(1, written->backupJobs.Count());
    BackupJobConfig* job = written->backupJobs.GetFirst();
    EXPECT_EQ(GetComputerNameUTF8(), job->jobName.value);
    EXPECT_EQ(BackupJobTypeFileByFile, job->backupJobType.Get()) << "a compatible disk backs up file by file";
}

TEST_F(SetupWizardServiceTest, ReplacingTheBackupOfAnUnknownDiskIsReportedAndTheSettingsAreStillSaved)
{
    manager->SetConfig(Settings({}));
    manager->Startup();
    PlainState state(Serve());
    WizardBucket* disk = state.currentBucket;
    // No name: the disk cannot be registered, so the service knows no disk of its id.
    disk->SetBucket("", 3, 0, "", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeV2S3, "127.0.0.1:9");
    disk->EnableBackup(true);
    disk->replaceBackup = true;
    disk->replaceBackupGUID = "0123456789ABCDEF0123456789ABCDEF";
    ExceptionBoxes boxes(*harness);
    int result = 0;
    boxes.During(1, [&] { result = state.ApplyToService(); });
    EXPECT_EQ(SetupWizardState::kFinishDone, result);
    ASSERT_EQ(1u, boxes.shown_.size());
    EXPECT_TRUE(AnyHolds(boxes.shown_, "Error applying replaced backup settings")) << boxes.shown_[0];
    EXPECT_EQ(0, boxes.unexpected);
    EXPECT_NE(nullptr, SavedSettings()) << "the settings were saved all the same";
}

TEST_F(SetupWizardServiceTest, ANewDiskWhosePasswordStepFailsAndADiskNoLongerChosenAreNotLeftRegistered)
{
    manager->SetConfig(Settings({}));
    manager->Startup();
    PlainState state(Serve());
    WizardBucket* disk = state.currentBucket;
    disk->accountType = BucketAccountOwnS3;
    disk->accessKey = Peer().s3AccessKey.c_str();
    disk->bucketType = BucketTypeCompatible;
    ExceptionBoxes boxes(*harness);

    // Without a password: created, registered and running.
    const std::string plain = corvane_test::SwiftPeer::UniqueName("wiz-new");
    peerS3.RemoveAtClose(plain);
    boxes.During(0, [&] { EXPECT_TRUE(disk->CreateNewBucket(plain.c_str())); });
    EXPECT_EQ(0, counting->passwordChanges);
    EXPECT_NE(0, disk->bucketID);
    EXPECT_EQ(CStr(plain.c_str()), disk->bucketName);
    EXPECT_EQ((std::vector<std::string>{plain}), RunningBuckets());
    disk->RemoveConfiguration();
    EXPECT_TRUE(RunningBuckets().empty());

    // With a password the service answers "not set": a failure the user is told of, and the
    // disk does not stay registered as if it were protected.
    counting->refusePasswordChange = true;
    disk->password = "pw";
    const std::string guarded = corvane_test::SwiftPeer::UniqueName("wiz-pw");
    peerS3.RemoveAtClose(guarded);
    boxes.During(1, [&] { EXPECT_FALSE(disk->CreateNewBucket(guarded.c_str())); });
    EXPECT_EQ(1, counting->passwordChanges);
    ASSERT_EQ(1u, boxes.shown_.size());
    EXPECT_TRUE(AnyHolds(boxes.shown_, "Online disk creation failed")) << boxes.shown_[0];
    EXPECT_EQ(0, disk->bucketID);
    EXPECT_TRUE(RunningBuckets().empty());
    std::unique_ptr<GlobalConfig> active(manager->GetActiveConfiguration());
    EXPECT_EQ(0, active->buckets.Count());

    // The password step throws: the failure reaches the page, and the disk is not left
    // registered without its password either.
    counting->refusePasswordChange = false;
    counting->failPasswordChange = true;
    const std::string failed = corvane_test::SwiftPeer::UniqueName("wiz-pwf");
    peerS3.RemoveAtClose(failed);
    boxes.During(0, [&] {
        try {
            disk->CreateNewBucket(failed.c_str());
            ADD_FAILURE() << "the failure of the password step was not passed on";
        } catch (CVException& e) {
            EXPECT_EQ(xServiceTransport, e.code);
        }
    });
    EXPECT_EQ(0, disk->bucketID);
    EXPECT_TRUE(RunningBuckets().empty());
    active.reset(manager->GetActiveConfiguration());
    EXPECT_EQ(0, active->buckets.Count());

    // A disk registered earlier in the run (one chosen before the user went back to make a new
    // one) leaves the service's configuration when the new disk is made.
    counting->failPasswordChange = false;
    disk->password = "";
    disk->SetBucket(plain.c_str(), 3, 0, "", BucketAccountOwnS3, Peer().s3AccessKey.c_str(), BucketTypeCompatible,
                    "127.0.0.1:9");
    ASSERT_NE(0, disk->ConfigureExistingBucket(bcfIdentity));
    const std::string fresh = corvane_test::SwiftPeer::UniqueName("wiz-fresh");
    peerS3.RemoveAtClose(fresh);
    boxes.During(0, [&] { EXPECT_TRUE(disk->CreateNewBucket(fresh.c_str())); });
    EXPECT_EQ((std::vector<std::string>{fresh}), RunningBuckets());
    EXPECT_EQ(0, boxes.unexpected);
}

namespace {

// A service that takes the disk but cannot write its settings file.
class UnsavingManager : public dialogs_test::StubManager {
public:
    int AddBucket(BucketConfig* configuration) override
    {
        delete configuration;
        return 4;
    }
    void SaveConfig(ShouldAllowUserInteraction) override { CV_THROW(xFailed, "The settings file cannot be written."); }
};

}  // namespace

TEST(SetupWizardFinishTest, ASettingsFileThatCannotBeWrittenFailsTheRun)
{
    WxTestHarness& harness = WxTestHarness::Get();
    UnsavingManager unsaving;
    PlainState state(&unsaving);
    state.currentBucket->SetBucket("disk", 3, 0, "", BucketAccountLoftstore, "", BucketTypeCompatible, "");
    ExceptionBoxes boxes(harness);
    int result = 0;
    boxes.During(1, [&] { result = state.ApplyToService(); });
    EXPECT_EQ(SetupWizardState::kFinishFailed, result);
    ASSERT_EQ(1u, boxes.shown_.size());
    EXPECT_TRUE(AnyHolds(boxes.shown_, "Error applying new configuration")) << boxes.shown_[0];
    EXPECT_EQ(4, state.currentBucket->bucketID) << "the disk was registered before the save failed";
}
