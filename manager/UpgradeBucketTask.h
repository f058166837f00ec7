// UpgradeBucketTask: upgrades an online disk of the 1.0 layout to the 2.0 layout by copying it
// into a new disk (CorvaneConverter.h), on a thread of its own ("UpgradeBucketTask"). The manager
// takes the old disk out of its running configuration before it starts the task; the task puts
// the new disk in when the copy finished, and the old one back on any failure or abort, so that
// the disk never goes missing from the settings. The old disk is deleted afterwards only when
// that was asked for and not one file failed to copy.
//
// The run: consistency check of the old disk (its file count is the progress maximum); the
// conversion; on success the new disk's check, the two disk objects shut down, the new disk's
// settings added (and, when asked and error-free, the old disk deleted through the manager); on
// failure the disk objects shut down and the old disk's settings added back; the settings saved.
// Every failure goes to the debug output; nothing leaves the thread.
//
// Threads: UpgradeBucket, Shutdown and the destructor on the owner's thread; the ManagerTask
// queries from any thread (the report reads the disks under the task's mutex, which
// ShutdownConversionBuckets also takes). The thread calls the manager's AddBucket, DeleteBucket
// and SaveConfig, which take the manager's own mutex: the owner must not hold that mutex while
// it joins the thread (Shutdown, the destructor).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "CorvaneConverter.h"
#include "ManagerTask.h"
#include "VFastMutex.h"

class BucketConfig;
class CorvaneAdv;
class CorvaneLegacy;
class GlobalConfig;
class ICVManager;

// Makes the two disk objects of a conversion and hands each its settings
// (SetInitialConfiguration without signer and bandwidth reporter). The task owns what they return
// and deletes it after Shutdown. The default makes a CorvaneLegacy and a CorvaneAdvS3.
class ConversionDiskFactory {
public:
    virtual ~ConversionDiskFactory() = default;
    virtual CorvaneLegacy* NewSourceDisk(BucketConfig* config);
    virtual CorvaneAdv* NewDestinationDisk(BucketConfig* config);
};

class UpgradeBucketTask : public ManagerTask, public AsyncThread {
public:
    static const int kTaskType = 3;

    // factory: null for the default; not owned, must outlive the task.
    explicit UpgradeBucketTask(ConversionDiskFactory* factory = nullptr);
    // Shutdown.
    ~UpgradeBucketTask() override;

    // Takes ownership of privateCopy at once (also when this throws); oldDisk and newDisk belong
    // to it. The old disk must be of the 1.0 layout, the new one of the 2.0 layout on S3
    // (xAssertFailed otherwise). Makes both disk objects and the converter and starts the thread.
    // manager is not owned and must outlive the task.
    void UpgradeBucket(ICVManager* manager, GlobalConfig* privateCopy, BucketConfig* oldDisk, BucketConfig* newDisk,
                       bool deleteOld);

    // Under the task's mutex: the converter forgets both disks, which are shut down and deleted.
    void ShutdownConversionBuckets();

    // Replaces the converter's online check (before UpgradeBucket).
    void SetOnlineProbe(OnlineProbe probe) { m_OnlineProbe = std::move(probe); }

    // The converter's counters (zero before UpgradeBucket).
    uint32_t GetFilesDone();
    uint32_t GetErrorCount();
    // After the thread has ended: true when the new disk was added to the settings, false when the
    // old disk was put back.
    bool Succeeded() const { return m_Succeeded.load(); }
    const CStr& GetDisplayName() const { return m_DisplayName; }

    // ---- ManagerTask
    // Aborts the conversion.
    void CancelCurrentOperation() override;
    bool IsActive() override;
    // One row: "UpgradeBucket", the display name, the file total as maximum, the seconds since
    // the start, the files done as progress; then the rows of both disk objects.
    void GetActiveOperation(OperationReport* report) override;
    int GetActivityOperationID() override { return m_ActivityOperationID; }
    void Shutdown() override;
    int GetTaskType() override { return kTaskType; }

protected:
    void ExecuteAsyncThread() override;

private:
    VFastMutex m_Mutex;
    CStr m_DisplayName;
    std::atomic<int64_t> m_StartTime;
    ICVManager* m_Manager;
    std::unique_ptr<GlobalConfig> m_PrivateCopy;
    BucketConfig* m_OldDisk;
    BucketConfig* m_NewDisk;
    bool m_DeleteOld;
    std::unique_ptr<CorvaneConverter> m_Converter;
    CorvaneLegacy* m_Source;
    CorvaneAdv* m_Destination;
    int m_ActivityOperationID;
    std::atomic<bool> m_Succeeded;
    ConversionDiskFactory m_DefaultFactory;
    ConversionDiskFactory* m_Factory;
    OnlineProbe m_OnlineProbe;
};
