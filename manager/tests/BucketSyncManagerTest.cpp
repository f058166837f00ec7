// A running disk's real sync manager, wired to its disk manager: the full sync queued at the
// start, a change routed through the disk manager, and a reconfiguration that adds a sync folder
// whose remote folder does not exist yet, on a 2.0 disk on the Swift peer.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "BucketManagerTestSupport.h"
#include "CorvaneBase.h"
#include "SyncFileSystemEvent.h"
#include "SyncManager.h"
#include "ThreadTestUtil.h"

namespace {

using bucketmanagertest::SwiftDiskTest;

class BucketSyncManagerTest : public SwiftDiskTest {};

BackupDirectoryConfig* SyncFolder(const std::string& local, const char* remote)
{
    BackupDirectoryConfig* folder = new BackupDirectoryConfig();
    folder->directoryName.value = local.c_str();
    folder->basePath.value = remote;
    return folder;
}

// Records every request the worker runs as "local folder|event's remote path|reset".
class RunRecorder {
public:
    RunRecorder()
    {
        SyncManager::SetSyncRunner([this](QueuedSyncOperation* operation, SyncManager*) {
            std::string line = operation->GetFolderConfig()->directoryName.value.GetString();
            line += "|";
            line += operation->GetEvent() != nullptr ? operation->GetEvent()->GetRemotePath().GetString() : "";
            line += operation->GetResetDatabase() ? "|reset" : "|keep";
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Runs.push_back(line);
        });
    }
    ~RunRecorder() { SyncManager::SetSyncRunner(nullptr); }

    // Waits until `count` runs were recorded; gives them all.
    std::vector<std::string> WaitFor(size_t count)
    {
        threadtest::WaitUntil([&] {
            std::lock_guard<std::mutex> lock(m_Mutex);
            return m_Runs.size() >= count;
        });
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Runs;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Runs;
};

TEST_F(BucketSyncManagerTest, ARunningDiskSyncsItsFoldersThroughARealSyncManager)
{
    RunRecorder runs;
    testutil::TempDir folders;
    const std::string docs = folders.Path() + "/docs";
    const std::string added = folders.Path() + "/added";
    settings->disk->syncConfig.PutRear(SyncFolder(docs, "/sync/docs/"));

    BucketManager manager(settings->disk, host.get());
    manager.StartBucket(true, nullptr, nullptr, nullptr, nullptr);
    auto* sync = dynamic_cast<SyncManager*>(manager.GetSyncManager());
    ASSERT_NE(nullptr, sync);
    EXPECT_TRUE(sync->IsSyncEnabled());
    EXPECT_EQ(std::vector<std::string>({docs + "||reset"}), runs.WaitFor(1));

    // A change of the disk is run as a request for its folder; one for a neighbour whose name
    // only begins alike is not (it would have run first).
    SyncFileSystemEvent neighbour(42, false, fseFile, fsoChanged, "/sync/docsold/f.txt", fcsRemote, docs.c_str(),
                                  "/sync/docs");
    manager.SyncElement(&neighbour);
    SyncFileSystemEvent change(42, false, fseFile, fsoChanged, "/sync/docs/a/f.txt", fcsRemote, docs.c_str(),
                               "/sync/docs");
    manager.SyncElement(&change);
    EXPECT_EQ(std::vector<std::string>({docs + "||reset", docs + "|/sync/docs/a|keep"}), runs.WaitFor(2));

    // A folder added by a reconfiguration: its remote folder is made and its first sync starts
    // from an empty state database.
    BucketConfig changed(*settings->disk, false);
    changed.parent = &settings->global;
    changed.syncConfig.PutRear(SyncFolder(added, "/sync/added/"));
    ASSERT_FALSE(manager.GetCorvaneBase()->PathExists("/sync/added"));
    manager.Reconfigure(&changed);
    EXPECT_TRUE(manager.GetCorvaneBase()->PathExists("/sync/added"));
    EXPECT_EQ(
        std::vector<std::string>({docs + "||reset", docs + "|/sync/docs/a|keep", docs + "||keep", added + "||reset"}),
        runs.WaitFor(4));

    manager.Reconfigure(settings->disk);
    manager.Shutdown();
}

}  // namespace
