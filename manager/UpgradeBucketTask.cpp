// UpgradeBucketTask: the upgrade's set-up, its thread and the settings it puts back.
#include "UpgradeBucketTask.h"

#include "ActiveOperation.h"
#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneAdv.h"
#include "CorvaneBindings.h"
#include "CorvaneLegacy.h"
#include "DiskOperationReport.h"
#include "ICVManager.h"
#include "OperationType.h"
#include "VelmorDebug.h"
#include "VelmorTime.h"

// Converts an old-layout online disk into a new one on a worker thread and then registers the
// result with the manager. UpgradeBucket checks its input, builds both disk objects and the
// converter, and starts the thread. The thread checks the source, converts, checks the
// destination, and adds the new disk's settings on success or the old disk's on failure. Reports,
// cancels and Shutdown come from other threads and share the converter and disk pointers with it
// under m_Mutex.
CorvaneLegacy* ConversionDiskFactory::NewSourceDisk(BucketConfig* config)
{
    std::unique_ptr<CorvaneLegacy> disk(new CorvaneLegacy());
    disk->SetInitialConfiguration(config, nullptr, nullptr);
    return disk.release();
}

CorvaneAdv* ConversionDiskFactory::NewDestinationDisk(BucketConfig* config)
{
    // The holder deletes the disk if SetInitialConfiguration throws; release then hands it to the
    // caller.
    std::unique_ptr<CorvaneAdvS3> disk(new CorvaneAdvS3());
    disk->SetInitialConfiguration(config, nullptr, nullptr);
    return disk.release();
}

namespace {

// Shuts a disk object down (reporting a failure) and deletes it.
void ShutdownAndDelete(CorvaneBase* disk)
{
    // Null is accepted because callers pass whatever they still hold, which may be nothing. A
    // failed shutdown is logged and the object is deleted all the same.
    if (disk == nullptr) {
        return;
    }
    try {
        disk->Shutdown();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Failed to shut down online disk after conversion");
    }
    delete disk;
}

}  // namespace

// A null factory selects the built-in one. The operation ID is drawn once here, so every report of
// this task carries the same ID.
UpgradeBucketTask::UpgradeBucketTask(ConversionDiskFactory* factory)
    : AsyncThread("UpgradeBucketTask"), m_StartTime(0), m_Manager(nullptr), m_OldDisk(nullptr), m_NewDisk(nullptr),
      m_DeleteOld(false), m_Source(nullptr), m_Destination(nullptr),
      m_ActivityOperationID(static_cast<int>(ActiveOperation::AllocateOperationID())), m_Succeeded(false),
      m_Factory(factory != nullptr ? factory : &m_DefaultFactory)
{
}

UpgradeBucketTask::~UpgradeBucketTask()
{
    // Ends the thread while the members it uses still exist.
    Shutdown();
}

void UpgradeBucketTask::UpgradeBucket(ICVManager* manager, GlobalConfig* privateCopy, BucketConfig* oldDisk,
                                      BucketConfig* newDisk, bool deleteOld)
{
    // Ownership is taken before any check, so the settings copy is freed with the task even when
    // an assertion below fails.
    m_PrivateCopy.reset(privateCopy);
    try {
        CV_ASSERT(manager != nullptr && privateCopy != nullptr && oldDisk != nullptr && newDisk != nullptr);
        // One upgrade at a time: the converter remains after the thread ends, and only Shutdown
        // clears it for another run.
        CV_ASSERT(m_Converter == nullptr);
        m_Manager = manager;
        m_OldDisk = oldDisk;
        m_NewDisk = newDisk;
        m_DeleteOld = deleteOld;
        // The direction is fixed: the old name must denote a V1 disk and the new one a V2 S3 disk,
        // or nothing is started.
        CV_ASSERT(GetBucketTypeFromName(oldDisk->bucketName.value, oldDisk->accessKey.value, BucketAccountOwnS3) ==
                  BucketTypeV1);
        CV_ASSERT(GetBucketTypeFromName(newDisk->bucketName.value, newDisk->accessKey.value, BucketAccountOwnS3) ==
                  BucketTypeV2S3);
        {
            VAutoMutex lock(&m_Mutex);
            m_DisplayName = oldDisk->GetDisplayName();
        }
        std::unique_ptr<CorvaneLegacy> source;
        std::unique_ptr<CorvaneAdv> destination;
        try {
            source.reset(m_Factory->NewSourceDisk(oldDisk));
            destination.reset(m_Factory->NewDestinationDisk(newDisk));
        } catch (CVException& e) {
            // If the second factory call throws, the first disk already exists and is shut down
            // before deletion; the missing one is null and skipped.
            ShutdownAndDelete(destination.release());
            ShutdownAndDelete(source.release());
            CV_RETHROW(e);
        }
        std::unique_ptr<CorvaneConverter> converter(new CorvaneConverter());
        if (m_OnlineProbe) {
            converter->SetOnlineProbe(m_OnlineProbe);
        }
        converter->Init(source.get(), destination.get());
        {
            // Published together under the lock, so a report never sees a converter without its
            // disks during set-up.
            VAutoMutex lock(&m_Mutex);
            m_Source = source.release();
            m_Destination = destination.release();
            m_Converter = std::move(converter);
        }
        m_StartTime = Now();
        // Comes last because the thread reads the converter and disk pointers without the lock.
        StartAsyncThread(false);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void UpgradeBucketTask::ShutdownConversionBuckets()
{
    CorvaneLegacy* source;
    CorvaneAdv* destination;
    {
        // Pointers are taken and nulled under the lock, so a repeated call finds null and no disk
        // is deleted twice. The converter drops its disks first, before they are destroyed; it
        // stays itself, so its counters remain readable.
        VAutoMutex lock(&m_Mutex);
        if (m_Converter != nullptr) {
            m_Converter->ClearDisks();
        }
        source = m_Source;
        destination = m_Destination;
        m_Source = nullptr;
        m_Destination = nullptr;
    }
    // Shut down outside the lock: a report that waits for the lock must not wait for the disks.
    ShutdownAndDelete(source);
    ShutdownAndDelete(destination);
}

uint32_t UpgradeBucketTask::GetFilesDone()
{
    VAutoMutex lock(&m_Mutex);
    // Gives 0 before the set-up and after Shutdown, when there is no converter.
    return m_Converter != nullptr ? m_Converter->GetFilesDone() : 0;
}

uint32_t UpgradeBucketTask::GetErrorCount()
{
    VAutoMutex lock(&m_Mutex);
    return m_Converter != nullptr ? m_Converter->GetErrorCount() : 0;
}

void UpgradeBucketTask::CancelCurrentOperation()
{
    VAutoMutex lock(&m_Mutex);
    if (m_Converter != nullptr) {
        // Only requests the stop and returns. During the first consistency check the request takes
        // effect once that check ends; the thread then puts the old disk's settings back.
        m_Converter->Abort();
    }
}

bool UpgradeBucketTask::IsActive()
{
    return AsyncThreadRunning();
}

void UpgradeBucketTask::GetActiveOperation(OperationReport* report)
{
    VAutoMutex lock(&m_Mutex);
    // Without a converter no entry is added. The disks are tested separately because they go
    // before the converter does.
    if (m_Converter == nullptr) {
        return;
    }
    report->AddEntry(OperationType::UpgradeBucket, static_cast<uint32_t>(m_ActivityOperationID), m_DisplayName,
                     m_Converter->GetFileTotal(), static_cast<uint32_t>(SecSince(m_StartTime.load())),
                     m_Converter->GetFilesDone());
    if (m_Source != nullptr) {
        m_Source->GetOperationReport(report);
    }
    if (m_Destination != nullptr) {
        m_Destination->GetOperationReport(report);
    }
}

// Stops the work in a fixed order: abort and cancel, wait for the thread, then free the disks and
// the converter. A second call, such as the destructor's, finds nothing left to free.
void UpgradeBucketTask::Shutdown()
{
    {
        VAutoMutex lock(&m_Mutex);
        if (m_Converter != nullptr) {
            m_Converter->Abort();
        }
        if (m_Source != nullptr) {
            m_Source->CancelActiveOperation(-1);
        }
        if (m_Destination != nullptr) {
            m_Destination->CancelActiveOperation(-1);
        }
    }
    // Waits without the lock, since the ending thread needs it in ShutdownConversionBuckets and
    // would otherwise never finish.
    ShutdownAndWait();
    ShutdownConversionBuckets();
    VAutoMutex lock(&m_Mutex);
    m_Converter.reset();
}

void UpgradeBucketTask::ExecuteAsyncThread()
{
    if (m_Converter == nullptr) {
        return;
    }
    bool failed = false;
    int issuesLeft = 0, issuesFixed = 0, files = 0, folders = 0;
    try {
        // The file count found here becomes the converter's total. A failed check does not stop
        // the upgrade; the count then keeps whatever was written, or 0.
        m_Source->RunConsistencyCheck(issuesLeft, issuesFixed, files, folders);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Consistency check on old online disk failed");
    }

    if (AsyncShutdownRequested() || m_Converter->IsAborted()) {
        failed = true;
    } else {
        // Restarts the clock so the reported time covers the conversion only: a check begun at
        // 1000 and a conversion begun at 1040 give 10 seconds at 1050, not 50.
        m_StartTime = Now();
        try {
            m_Converter->Convert(files);
            m_Destination->ExpireDirectoryCache();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Online disk conversion failed");
        }
        // The converter's own state decides, not the exception: an error from ExpireDirectoryCache
        // after a finished conversion still counts as success.
        failed = !m_Converter->IsFinished();
    }

    if (!failed) {
        int newLeft = 0, newFixed = 0, newFiles = 0, newFolders = 0;
        try {
            m_Destination->RunConsistencyCheck(newLeft, newFixed, newFiles, newFolders);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "The consistency check on the new online disk failed");
        }
        // The task's own disk objects are gone before the manager receives settings for the same
        // disk.
        ShutdownConversionBuckets();
        try {
            // AddBucket takes ownership, so it gets a copy and the task's settings stay intact.
            m_Manager->AddBucket(new BucketConfig(*m_NewDisk, true));
            m_Succeeded = true;
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e,
                                   "An error occurred while adding the converted online disk to the configuration");
            failed = true;
            // With the new disk not registered, the old one must survive; clearing this skips the
            // deletion below.
            m_DeleteOld = false;
        }
        if (m_DeleteOld) {
            // One failed file is enough to keep the old disk: with 1 error the new disk is
            // registered, but the old data is not deleted.
            if (m_Converter->GetErrorCount() == 0) {
                try {
                    m_Manager->DeleteBucket(BucketAccountOwnS3, m_OldDisk->bucketName.value,
                                            m_OldDisk->accessKey.value);
                } catch (CVException& e) {
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e,
                                           "An error occurred while deleting the old online disk after conversion");
                }
            } else {
                // Built only to be logged, never thrown; the upgrade still counts as succeeded.
                CVException kept(xUpgradeErrorsOccurred, __FILE__, __LINE__, "", "xUpgradeErrorsOccurred", nullptr,
                                 "Old online disk not deleted");
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, kept, "One or more errors occurred during the upgrade process");
            }
        }
    }

    if (failed) {
        // Also reached after AddBucket failed above, where the disks are already gone and this
        // call does nothing to them.
        ShutdownConversionBuckets();
        try {
            m_Manager->AddBucket(new BucketConfig(*m_OldDisk, true));
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e,
                                   "Failed to re-add the old online disk configuration after conversion failure");
        }
    }

    try {
        // Runs after success and failure alike, as both change the manager's list of disks. A
        // failed save is logged and does not undo the upgrade.
        m_Manager->SaveConfig(kNoUserInteraction);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to save the settings after the online disk upgrade");
    }
}
