// What the disk manager's tests share: a host that records what the disk manager asks of the
// service manager, a sync manager that records its calls (and can be told to fail), a disk
// manager whose job-and-vault seams the tests drive, and the fixture of a 2.0 disk on the
// local Swift peer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BackupJobBase.h"
#include "BindingTestSupport.h"
#include "BucketManager.h"
#include "BucketManagerHost.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "DiskOperationReport.h"
#include "FoundationTestUtil.h"
#include "ISyncManager.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VelmorSecurityUtil.h"

namespace bucketmanagertest {

// The lines of what happened, in order, shared by the fakes of one test.
class CallLog {
public:
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.push_back(line);
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }
    int Count(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        int count = 0;
        for (const std::string& each : m_Lines) {
            count += each == line ? 1 : 0;
        }
        return count;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.clear();
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

class TestHost : public BucketManagerHost {
public:
    TestHost(GlobalConfig* settings, CallLog* log) : m_Settings(settings), m_Log(log) {}

    void StartWatchingCloudFsEvents(BucketManager*) override
    {
        m_Log->Add("watch");
        if (failWatch) {
            CV_THROW(xOperationAborted, "watch refused");
        }
    }
    void StopWatchingCloudFsEvents(BucketManager*) override
    {
        m_Log->Add("unwatch");
        if (onUnwatch) {
            onUnwatch();
        }
    }
    GlobalConfig* GetActiveSettings() override { return m_Settings; }
    CorvaneManagerEvents* GetEventSink() override { return nullptr; }
    void SaveConfig(ShouldAllowUserInteraction) override { m_Log->Add("save"); }

    bool failWatch = false;
    std::function<void()> onUnwatch;

private:
    GlobalConfig* m_Settings;
    CallLog* m_Log;
};

class RecordingSyncManager : public ISyncManager {
public:
    // The disk it is made for is not needed: the log records the calls.
    RecordingSyncManager(CallLog* log, CorvaneBase*) : m_Log(log) { m_Log->Add("sync made"); }
    ~RecordingSyncManager() override { m_Log->Add("sync deleted"); }

    void Startup() override
    {
        m_Log->Add("sync startup");
        if (failStartup) {
            CV_THROW(xOperationAborted, "sync startup refused");
        }
    }
    void Shutdown() override { m_Log->Add("sync shutdown"); }
    void SyncAllFolders(bool reset) override
    {
        m_Log->Add(reset ? "sync all reset" : "sync all");
        if (failSyncAll) {
            CV_THROW(xOperationAborted, "sync refused");
        }
    }
    void Reconfigure(BucketConfig*, BucketConfig*) override { m_Log->Add("sync reconfigure"); }
    void OnEvent(SyncFileSystemEvent*) override { m_Log->Add("sync event"); }
    void Resync() override { m_Log->Add("sync resync"); }
    void CancelSync() override { m_Log->Add("sync cancel"); }
    void EnableAndResync() override
    {
        enabled = true;
        m_Log->Add("sync enable");
    }
    void DisableSync() override
    {
        enabled = false;
        m_Log->Add("sync disable");
    }
    bool IsSyncEnabled() override { return enabled; }
    void GetActiveOperation(OperationReport* report) override
    {
        if (operationId != -1) {
            report->AddEntry(static_cast<OperationType>(1), static_cast<uint32_t>(operationId), "sync", 0, 0, 0);
        }
    }
    bool CancelActiveOperation(int id) override
    {
        if (id != operationId) {
            return false;
        }
        m_Log->Add("sync cancel operation");
        return true;
    }

    int operationId = -1;
    bool failStartup = false;
    bool failSyncAll = false;
    bool enabled = true;

private:
    CallLog* m_Log;
};

// A task that records its cancelling, shut-down and deletion, and reports one operation (with
// its name as the path) when it has an id.
class RecordingTask : public ManagerTask {
public:
    RecordingTask(CallLog* log, const std::string& name, int operationId = -1)
        : m_Log(log), m_Name(name), m_OperationId(operationId)
    {
    }
    ~RecordingTask() override { m_Log->Add(m_Name + " deleted"); }
    void CancelCurrentOperation() override { m_Log->Add(m_Name + " cancel"); }
    bool IsActive() override { return m_OperationId != -1; }
    void GetActiveOperation(OperationReport* report) override
    {
        if (m_OperationId != -1) {
            report->AddEntry(static_cast<OperationType>(1), static_cast<uint32_t>(m_OperationId), m_Name.c_str(), 0,
                             0, 0);
        }
    }
    int GetActivityOperationID() override { return m_OperationId; }
    void Shutdown() override { m_Log->Add(m_Name + " shutdown"); }
    int GetTaskType() override { return 1; }

private:
    CallLog* m_Log;
    std::string m_Name;
    int m_OperationId;
};

// A backup job as the disk manager sees it: a schedule, an enabled flag and its settings.
class ScheduledJob : public BackupJobBase {
public:
    ScheduledJob(BackupJobConfig* config, int64_t next) : BackupJobBase(nullptr, config) { SetNextBackupTime(next); }
    void CancelCurrentOperation() override {}
    bool IsActive() override { return false; }
    void GetActiveOperation(OperationReport*) override {}
    int GetActivityOperationID() override { return -1; }
    void Shutdown() override {}
    bool StartThreadedBackupSearch(BackupJobEvents*, int) override { return false; }
    bool StartThreadedBackup() override { return false; }
    bool StartThreadedCleanup(DeletedFileList*) override { return false; }
};

// The disk manager with its job-and-vault seams recorded and steerable.
class TestBucketManager : public BucketManager {
public:
    TestBucketManager(BucketConfig* config, BucketManagerHost* host, CallLog* log)
        : BucketManager(config, host), m_Log(log)
    {
    }

    void CreateBackupJobs() override
    {
        m_Log->Add("create jobs");
        if (addJobOnCreate) {
            GetBackupJobs().PutRear(new RecordingTask(m_Log, "job"));
        }
        if (failCreateJobs) {
            CV_THROW(xOperationAborted, "jobs refused");
        }
    }
    BlockBackupManager* OpenBlockBackupManagerByGUID(const char* guid, bool open) override
    {
        m_Log->Add(std::string("open vault ") + guid + (open ? " true" : " false"));
        if (failOpenVault) {
            CV_THROW(xMissingBackupVault, "vault missing");
        }
        return nullptr;
    }
    void HandleBlockBackupValidationResult(int result) override
    {
        m_Log->Add("validation " + std::to_string(result));
    }
    void SwitchBackupVault(const CStr& oldGuid, const CStr& newGuid) override
    {
        m_Log->Add(std::string("switch vault ") + oldGuid.GetString() + " -> " + newGuid.GetString());
    }

    bool addJobOnCreate = false;
    bool failCreateJobs = false;
    bool failOpenVault = false;

private:
    CallLog* m_Log;
};

// The sync managers the disk managers of a test make are RecordingSyncManagers on the test's
// log; the last one made is at hand.
class SyncFactoryScope {
public:
    explicit SyncFactoryScope(CallLog* log) : m_Log(log)
    {
        BucketManager::SetSyncManagerFactory([this](BucketManager*, CorvaneBase* disk, BucketManagerHost*) {
            RecordingSyncManager* made = new RecordingSyncManager(m_Log, disk);
            made->failStartup = failStartup;
            made->failSyncAll = failSyncAll;
            last = made;
            return made;
        });
    }
    ~SyncFactoryScope() { BucketManager::SetSyncManagerFactory(nullptr); }

    bool failStartup = false;
    bool failSyncAll = false;
    RecordingSyncManager* last = nullptr;

private:
    CallLog* m_Log;
};

inline std::string Hex32Of(const std::string& text)
{
    CStr digest;
    CalculateHashString(CStr(text.c_str()), digest);
    return digest.GetString();
}

// A 2.0 disk ("cv2-<32 hex>-us/1-Disk") in a bucket of its own on the Swift peer, with its
// settings tree. Shutting disks down waits out the directory cache's last write-back on the
// fake clock.
class SwiftDiskTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(raw);
        sharedBucket = "cv2-" + Hex32Of(corvane_test::SwiftPeer::UniqueName("bm")) + "-us";
        peerS3.NewBucket(raw, sharedBucket);
        settings = NewSettings(cache);
        host = std::make_unique<TestHost>(&settings->global, &log);
    }
    void TearDown() override { peerS3.Close(); }

    std::unique_ptr<bindingtest::DiskSettings> NewSettings(const testutil::TempDir& folder)
    {
        auto made = std::make_unique<bindingtest::DiskSettings>(
            folder.Path() + "/", sharedBucket + "/1-Disk", Peer().s3AccessKey, Peer().s3SecretKey, BucketAccountOwnS3, "");
        made->disk->archiveFlag.value = 0;
        made->disk->asyncOperations.value = false;
        made->disk->bucketID.value = 42;
        return made;
    }

    threadtest::FakeThreadClock clock{threadtest::FakeThreadClock::OwnThreadOnly};
    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string sharedBucket;
    testutil::TempDir cache;
    std::unique_ptr<bindingtest::DiskSettings> settings;
    CallLog log;
    std::unique_ptr<TestHost> host;
};

// The code of what `body` throws (0: nothing), with its message.
inline int ThrownCode(const std::function<void()>& body, std::string* message = nullptr)
{
    try {
        body();
    } catch (CVException& e) {
        if (message != nullptr) {
            *message = e.errorDetails.GetString();
        }
        return e.code;
    }
    return 0;
}

}  // namespace bucketmanagertest
