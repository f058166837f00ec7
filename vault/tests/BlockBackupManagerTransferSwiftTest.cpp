// The vault engine's database copies on a real S3 peer (Swift's S3 layer on 127.0.0.1, started
// once per ctest run), on an encrypted disk: a copy uploaded by the engine stays on the peer
// when checking its download fails on this computer, and the same copy opens once the computer
// is well again. Runs only under ctest; skipped elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "BackupDatabaseInfo.h"
#include "BlockBackupManager.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "S3Request.h"
#include "SQLiteFaultVfs.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VaultEngineTestSupport.h"
#include "VaultSwiftTestSupport.h"

namespace {

const char* const kVault = "5eed0a11-swift-vault";

class BlockBackupManagerTransferSwiftTest : public vaulttest::SwiftBucketTest {
protected:
    static void NoSleep(unsigned int) {}
    void SetUp() override
    {
        SetUpBucket("vaultdb");
        if (IsSkipped() || HasFailure()) {
            return;
        }
        previousSleep = SetThreadSleepFunctionForTesting(&NoSleep);
    }
    void TearDown() override
    {
        engine.reset();
        disk.reset();
        sqliteFaults.reset();
        vaulttest::SwiftBucketTest::TearDown();
        if (previousSleep != nullptr) {
            SetThreadSleepFunctionForTesting(previousSleep);
        }
    }

    // Runs `work` on the engine's operation thread, after everything queued before it; returns
    // the code of what it threw (0: nothing).
    int OnOperationThread(std::function<void()> work)
    {
        return m_OperationThread.Run(*engine, new BackupOperation(BlockBackup),
                                     [&](BackupOperation*) { work(); }, std::chrono::seconds(120));
    }

    std::vector<int> ListedIndexes() { return vaulttest::ListedDatabaseCopyIndexes(*disk, kVault); }

    static void Hook(BlockBackupManager*, BackupOperation* operation, void* context)
    {
        static_cast<BlockBackupManagerTransferSwiftTest*>(context)->m_OperationThread.Take(operation);
    }

    ThreadSleepFunction previousSleep = nullptr;
    testutil::TempDir folder;
    // Declared before the disk and the engine: it outlives their connections.
    std::unique_ptr<SQLiteFaultVfs> sqliteFaults;
    std::unique_ptr<disktest::AdvTestDisk> disk;
    std::unique_ptr<BlockBackupManager> engine;

private:
    vaulttest::OperationThreadWork m_OperationThread;
};

TEST_F(BlockBackupManagerTransferSwiftTest, ALocalFailureWhileCheckingKeepsTheCopyOnThePeer)
{
    sqliteFaults.reset(new SQLiteFaultVfs());
    disk.reset(new disktest::AdvTestDisk(&storage));
    disk->Configure(folder.Path());
    disk->SetBucketPassword("", "peer password", false, nullptr);
    disk->Disk()->encryptionKey.value = "peer password";
    ASSERT_EQ(0, mkdir((folder / "advbucket").c_str(), 0700));
    engine.reset(new BlockBackupManager());
    engine->SetOperationHookForTesting(&Hook, this);
    engine->OpenBackup(disk.get(), kVault, OpenBackupCreate);
    ASSERT_EQ(100, engine->GetOpenProgress());

    int id = 0;
    ASSERT_EQ(0, OnOperationThread([&] {
                  BackupDB& db = engine->GetBackupDB();
                  id = db.StartNewBackup(db.GetBackupJobIDFromGUID("job-guid", 30), 1);
                  db.UpdateBackupState(id, BackupStateComplete);
                  engine->UploadBackupDatabase(id, 0);
              }));
    ASSERT_EQ((std::vector<int>{0, id}), ListedIndexes());

    // Every read of the downloaded database fails on this computer.
    ASSERT_EQ(0, OnOperationThread([&] {
                  engine->CloseLocalBackupDB();
                  sqliteFaults->Arm(SQLiteFaultVfs::Fault::Read, std::string(kVault) + "-backup.db");
                  engine->AddAsyncOperation(new BackupOperationDownloadBackupDB(id), true);
              }));
    ASSERT_EQ(0, OnOperationThread([] {}));
    sqliteFaults->Disarm();
    EXPECT_GT(sqliteFaults->Failures(), 0);
    EXPECT_EQ(-1, engine->GetOpenProgress());
    EXPECT_EQ((std::vector<int>{0, id}), ListedIndexes());

    // Opening the vault again finds the same copy and opens it.
    engine.reset(new BlockBackupManager());
    engine->SetOperationHookForTesting(&Hook, this);
    engine->OpenBackup(disk.get(), kVault, OpenBackupNoCheck);
    ASSERT_EQ(0, OnOperationThread([] {}));
    EXPECT_EQ(100, engine->GetOpenProgress());
    ASSERT_TRUE(engine->GetBackupDB().IsOpen());
    EXPECT_EQ(id, engine->GetBackupDB().GetLastBackupID());
    EXPECT_EQ((std::vector<int>{0, id}), ListedIndexes());
}

}  // namespace
