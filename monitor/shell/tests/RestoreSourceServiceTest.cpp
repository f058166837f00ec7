// The restore source dialog against a real service: a service manager with a disk on the local
// Swift peer, reached over the service's real RPC object through the monitor's manager proxy.
// A vault that is gone from the disk after the monitor read the vault list (deleted from another
// computer meanwhile) ends the dialog's wait at once with its error box instead of leaving it
// waiting for the service's idle rule.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BackupVaultInfo.h"
#include "BucketManager.h"
#include "BucketManagerTestSupport.h"
#include "CorvaneBase.h"
#include "ManagerOverRpc.h"
#include "ManagerTestSupport.h"
#include "MonitorMessageBox.h"
#include "RestoreSourceDialog.h"
#include "ThreadTestUtil.h"
#include "WxTestHarness.h"

namespace {

using corvane_test::WxTestHarness;

class RestoreSourceServiceTest : public managertest::ManagerTest {
protected:
    void SetUp() override
    {
        managertest::ManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        WxTestHarness::Get();
        previousBoxes = SetMonitorMessageBoxHandlerForTesting([this](const wxString& message, const wxString& caption,
                                                                     long) {
            boxes.push_back(std::string(caption.utf8_str()) + ": " + std::string(message.utf8_str()));
            return wxOK;
        });
        MakeManager();
        // A disk of the layout that holds backup vaults: a folder of a shared bucket.
        S3Request raw;
        peerS3.Configure(raw);
        const std::string shared = "cv2-" + bucketmanagertest::Hex32Of(corvane_test::SwiftPeer::UniqueName("rs")) + "-us";
        peerS3.NewBucket(raw, shared);
        GlobalConfig* config = Settings({shared + "/1-Disk"});
        config->buckets.GetFirst()->archiveFlag.value = 0;
        diskId = config->buckets.GetFirst()->bucketID.value;
        manager->SetConfig(config);
        manager->Startup();
        ASSERT_EQ(1u, manager->GetBucketManagers().size());
        rpc = std::make_unique<selection_test::ManagerOverRpc>(manager);
    }
    void TearDown() override
    {
        rpc.reset();  // the RPC object goes before the manager it serves
        SetMonitorMessageBoxHandlerForTesting(previousBoxes);
        managertest::ManagerTest::TearDown();
    }

    bool OnDisk(const std::string& guid)
    {
        BackupVaultInfoList* vaults = manager->GetBucketManagers()[0]->GetCorvaneBase()->GetBackupVaultList();
        bool found = false;
        for (BackupVaultInfo* vault = vaults ? vaults->BeginIteration() : nullptr; vault != nullptr;
             vault = vaults->NextItem(vault)) {
            found = found || vault->backupGUID == guid.c_str();
        }
        DeleteBackupVaultList(vaults);
        return found;
    }

    std::unique_ptr<selection_test::ManagerOverRpc> rpc;
    MonitorMessageBoxHandler previousBoxes;
    std::vector<std::string> boxes;
    int diskId = 0;
};

TEST_F(RestoreSourceServiceTest, AVaultDeletedAfterTheListWasReadEndsTheWaitWithTheBox)
{
    try {
        rpc->proxy->CreateBackupVault(diskId);
    } catch (CVException& e) {
        FAIL() << e.code << " " << e.errorDetails.GetString();
    }
    BackupVaultInfoList* vaults = rpc->proxy->GetBackupVaultList(diskId);
    ASSERT_NE(nullptr, vaults);
    ASSERT_EQ(1, vaults->Count());
    const std::string guid = vaults->BeginIteration()->backupGUID.GetString();

    // Gone from the disk meanwhile; the monitor still holds the list it read.
    rpc->proxy->DeleteBackupVault(diskId, guid.c_str());
    ASSERT_TRUE(threadtest::WaitUntil([&] { return !OnDisk(guid); }, 120000));

    RestoreSourceDialog dialog(nullptr, rpc->proxy.get(), diskId, vaults, false, guid.c_str());
    int result = WxTestHarness::Get().RunModal(dialog, [](wxDialog& shown) {
        WxTestHarness::Click(shown.FindWindow(wxID_OK));
    });
    EXPECT_EQ(wxID_CANCEL, result) << "ended by the failure, not by the harness's patience";
    EXPECT_EQ((std::vector<std::string>{"Error opening Backup Vault: An error occurred while opening your backup "
                                        "vault. See the Errors and Warnings list for more information."}),
              boxes);
    // Nothing is left open on the service for the missing vault.
    EXPECT_EQ(nullptr, manager->GetBucketManagers()[0]->GetBlockBackupManagerByGUID(guid.c_str()));
    DeleteBackupVaultList(vaults);
}

}  // namespace
