// The first-time setup wizard's page flow and the setup wizards' Back rules, without a display:
// the flow's decisions from the wizard state as the pages leave it, a table of cases with the
// pages written out; what the decisions ask of the service (the disk list once after the
// login, the password check of 2.0 disks) through a scripted manager.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "FirstTimeSetupFlow.h"
#include "FoundBucketInfo.h"
#include "SetupWizardState.h"
#include "StubManager.h"
#include "VelmorWebServices.h"

namespace {

// Answers the disk list, the password check and the computer-backup list as the test says and
// counts the calls.
class ScriptedManager : public dialogs_test::StubManager {
public:
    VelmorList<FoundBucketInfo, VNullMutex>* GetBucketList() override
    {
        ++bucketListCalls;
        if (failBucketList) {
            CV_THROW(xFailed, "The account service is unreachable.");
        }
        auto* list = new VelmorList<FoundBucketInfo, VNullMutex>();
        for (int i = 0; i < disksInAccount; ++i) {
            auto* found = new FoundBucketInfo();
            found->fileName = ("disk" + std::to_string(i)).c_str();
            list->PutRear(found);
        }
        return list;
    }
    bool CheckBucketPassword(BucketConfig*, const char*) override
    {
        ++passwordChecks;
        return passwordRight;
    }
    int AddBucket(BucketConfig* configuration) override
    {
        delete configuration;
        return 7;
    }
    BackupVaultInfoList* GetBackupVaultList(int) override
    {
        auto* list = new BackupVaultInfoList();
        for (int i = 0; i < computerBackups; ++i) {
            list->PutRear(new BackupVaultInfo("GUID", "CONFIG", "MACHINE", "host", 1));
        }
        return list;
    }

    int disksInAccount = 0;
    bool failBucketList = false;
    bool passwordRight = true;
    int computerBackups = 0;
    int bucketListCalls = 0;
    int passwordChecks = 0;
};

class FlowState : public SetupWizardState {
public:
    explicit FlowState(ICVManager* manager)
    {
        this->manager = manager;
        AddWizardBucket(new WizardBucket(this));
    }
    bool ReadyToGetBucketList() const override { return loggedIn; }
    void SetStorageAccounts(int count)
    {
        if (awsAccounts != nullptr) {
            DeleteAwsAccountList(awsAccounts);
        }
        awsAccounts = new FoundAwsAccountList();
        for (int i = 0; i < count; ++i) {
            awsAccounts->PutRear(new FoundAwsAccountInfo("nick", "AKIA", true));
        }
    }
};

// The pages a run visits from the start until the last page, deciding each from the state as
// the test's page actions leave it (the action of page N runs before N's decision).
std::vector<int> Route(FlowState& state, const std::function<void(int page)>& pageAction)
{
    std::vector<int> pages;
    for (int page = FirstTimeSetupNextPage(0, state); page != 0; page = FirstTimeSetupNextPage(page, state)) {
        pages.push_back(page);
        pageAction(page);
        if (pages.size() > 30) {
            ADD_FAILURE() << "the flow does not end";
            break;
        }
    }
    return pages;
}

struct Uses {
    bool backup;
    bool drive;
    bool sync;
};

void ApplyUses(WizardBucket* disk, Uses uses)
{
    disk->EnableBackup(uses.backup);
    disk->EnableDrive(uses.drive);
    disk->EnableSync(uses.sync);
}

}  // namespace

TEST(FirstTimeSetupFlowTest, RoutesThroughThePagesAsTheStateDecides)
{
    struct Case {
        const char* what;
        int checksFailing;  // Internet checks that fail before one succeeds
        int storageAccounts;
        int disksInAccount;
        bool failBucketList;
        bool createNew;     // the existing disks page chooses to create a disk
        bool highSecurity;  // the create-disk page gives it its own password
        int bucketType;     // of the chosen existing disk
        bool passwordRight;
        int computerBackups;
        bool newBackup;  // the existing backups page's choice (else only a restore)
        Uses uses;
        std::vector<int> route;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"existing 2.0 disk with the right password, backup only", 0, 0, 1, false, false, false, 2, true, 0, false,
         {true, false, false}, {3, 6, 9, 8, 14, 21}},
        {"offline twice first", 2, 0, 1, false, false, false, 2, true, 0, false, {true, false, false},
         {3, 4, 4, 6, 9, 8, 14, 21}},
        {"no accounts, no disks, new disk with its own password, all uses", 0, 0, 0, false, false, true, 2, true, 0,
         false, {true, true, true}, {3, 6, 10, 11, 8, 14, 15, 17, 21}},
        {"storage accounts on record go to page 5 though the account has disks", 0, 1, 1, false, false, false, 0,
         true, 0, false, {false, false, false}, {3, 6, 5, 9, 8, 21}},
        {"a failing disk list counts as no disks", 0, 0, 3, true, false, false, 2, true, 0, false,
         {false, false, false}, {3, 6, 10, 8, 21}},
        {"choosing to create among existing disks", 0, 0, 2, false, true, false, 2, true, 0, false,
         {false, true, false}, {3, 6, 9, 10, 8, 15, 21}},
        {"a 1.0 disk always asks its password", 0, 0, 1, false, false, false, 1, true, 0, false,
         {false, false, true}, {3, 6, 9, 12, 8, 17, 21}},
        {"a 2.0 disk with a wrong stored password", 0, 0, 1, false, false, false, 4, false, 0, false,
         {false, false, false}, {3, 6, 9, 13, 8, 21}},
        {"a compatible disk goes straight to the usage page", 0, 0, 1, false, false, false, 0, false, 0, false,
         {false, false, false}, {3, 6, 9, 8, 21}},
        {"computer backups on the disk, a new backup", 0, 0, 1, false, false, false, 3, true, 2, true,
         {true, true, false}, {3, 6, 9, 8, 19, 14, 15, 21}},
        {"computer backups on the disk, only a restore", 0, 0, 1, false, false, false, 3, true, 2, false,
         {true, false, true}, {3, 6, 9, 8, 19, 17, 21}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedManager manager;
        manager.disksInAccount = c.disksInAccount;
        manager.failBucketList = c.failBucketList;
        manager.passwordRight = c.passwordRight;
        manager.computerBackups = c.computerBackups;
        FlowState state(&manager);
        WizardBucket* disk = state.currentBucket;
        int checksLeftToFail = c.checksFailing;
        std::vector<int> route = Route(state, [&](int page) {
            switch (page) {
            case 3:
            case 4:
                state.online = checksLeftToFail-- <= 0;
                break;
            case 6:
                state.loggedIn = true;
                state.SetStorageAccounts(c.storageAccounts);
                break;
            case 9:
                state.createNewBucket = c.createNew;
                if (!c.createNew) {
                    disk->SetBucket("disk0", 3, 0, "stored", BucketAccountOwnS3, "AKIA",
                                    static_cast<BucketType>(c.bucketType), "");
                }
                break;
            case 10:
                state.createNewBucket = true;
                disk->highSecurity = c.highSecurity;
                disk->SetBucket("new", 3, 0, "", BucketAccountOwnS3, "AKIA", BucketTypeV2S3, "");
                break;
            case 8:
                ApplyUses(disk, c.uses);
                if (c.uses.backup) {
                    disk->ConfigureExistingBucket(bcfIdentity);  // fetches the computer backups
                }
                break;
            case 19:
                disk->newBackup = c.newBackup;
                state.restoreRequested = !c.newBackup;
                break;
            default:
                break;
            }
        });
        EXPECT_EQ(c.route, route);
        EXPECT_LE(manager.bucketListCalls, 1) << "the disk list is fetched at most once";
    }
}

TEST(FirstTimeSetupFlowTest, AnUnknownPageThrowsAndTheLastPageHasNoNext)
{
    ScriptedManager manager;
    FlowState state(&manager);
    EXPECT_EQ(0, FirstTimeSetupNextPage(21, state));
    for (int page : {1, 2, 7, 16, 18, 20, 22, -1}) {
        try {
            FirstTimeSetupNextPage(page, state);
            ADD_FAILURE() << "page " << page << " has a next page";
        } catch (CVException& e) {
            EXPECT_EQ(xAssertFailed, e.code);
            EXPECT_EQ(CStr("0 && currentPage"), e.errorDetails) << "page " << page;
        }
    }
}

TEST(FirstTimeSetupFlowTest, TheDiskListIsAskedOnlyAfterTheLoginAndOnlyOnce)
{
    ScriptedManager manager;
    manager.disksInAccount = 2;
    FlowState state(&manager);
    EXPECT_EQ(10, FirstTimeSetupNextPage(6, state)) << "before the login nothing is fetched";
    EXPECT_EQ(0, manager.bucketListCalls);
    state.loggedIn = true;
    EXPECT_EQ(9, FirstTimeSetupNextPage(6, state));
    EXPECT_EQ(9, FirstTimeSetupNextPage(6, state));
    EXPECT_EQ(1, manager.bucketListCalls);
}

// Back never returns to a page whose Next created the disk: the create-disk page (standard
// security) and the new-password page (high security); from the new-password page itself, where
// nothing has been created yet, it returns to the create-disk page.
TEST(FirstTimeSetupFlowTest, BackNeverLeavesTheCompletionPageNorReturnsToAPageThatCreatedTheDisk)
{
    struct Case {
        int current;
        int history;
        int expected;
    };
    for (const Case& c : std::vector<Case>{{21, 17, 0},
                                           {21, 0, 0},
                                           {11, 10, 10},
                                           {8, 10, 0},
                                           {8, 11, 0},
                                           {21, 11, 0},
                                           {6, 3, 3},
                                           {4, 4, 4},
                                           {3, 0, 0},
                                           {13, 9, 9}}) {
        EXPECT_EQ(c.expected, SetupWizardState::SetupPrevPage(c.current, c.history))
            << c.current << " after " << c.history;
    }
}
