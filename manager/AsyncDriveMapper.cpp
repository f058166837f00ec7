// AsyncDriveMapper: the drive-mapping worker and its bookkeeping of which disk managers its jobs
// name (see the header for why).
#include "AsyncDriveMapper.h"

#include "BucketManager.h"
#include "CorvaneManager.h"
#include "VelmorDebug.h"

namespace {
// How often a drain looks at the pending count.
const unsigned int kDrainPollMs = 5;
}  // namespace

AsyncDriveMapper::AsyncDriveMapper(CorvaneManager* manager)
    : VBackgroundWorker<MapDriveJob>("AsyncDriveMapper"), m_Manager(manager), m_PendingTotal(0)
{
    StartAsyncThread(false);
}

AsyncDriveMapper::~AsyncDriveMapper()
{
    ShutdownAndWait();
    VAutoMutex lock(&m_PendingLock);
    for (BucketManager* disk : m_Retired) {
        delete disk;
    }
    m_Retired.clear();
}

void AsyncDriveMapper::Queue(BucketManager* disk, MapDriveJobType type)
{
    {
        VAutoMutex lock(&m_PendingLock);
        ++m_Pending[disk];
        ++m_PendingTotal;
    }
    AddJob(new MapDriveJob(m_Manager, disk, type));
}

bool AsyncDriveMapper::PauseAndDrain()
{
    PauseQueue();
    unsigned int start = ThreadTickCount();
    for (;;) {
        {
            VAutoMutex lock(&m_PendingLock);
            if (m_PendingTotal == 0) {
                return true;
            }
        }
        if (!AsyncThreadRunning()) {
            return true;
        }
        if (ThreadTickCount() - start >= kDrainTimeoutMs) {
            return false;
        }
        ThreadSleepMs(kDrainPollMs);
    }
}

bool AsyncDriveMapper::HasJobsFor(BucketManager* disk)
{
    VAutoMutex lock(&m_PendingLock);
    auto found = m_Pending.find(disk);
    return found != m_Pending.end() && found->second > 0;
}

void AsyncDriveMapper::DeleteWhenIdle(BucketManager* disk)
{
    {
        VAutoMutex lock(&m_PendingLock);
        auto found = m_Pending.find(disk);
        if (found != m_Pending.end() && found->second > 0) {
            m_Retired.insert(disk);
            return;
        }
    }
    delete disk;
}

void AsyncDriveMapper::DoWork(MapDriveJob* job)
{
    bool retired;
    {
        VAutoMutex lock(&m_PendingLock);
        retired = m_Retired.count(job->disk) != 0;
    }
    try {
        if (job->type == mdjMount) {
            // A shut-down disk has nothing to serve.
            if (!retired) {
                job->manager->MapDrive(job->disk);
            }
        } else {
            job->manager->UnmapDrive(job->disk);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    } catch (...) {
        VELMOR_DEBUG_PRINT(2, "Error: a network drive job failed");
    }
    JobEnded(job->disk);
}

void AsyncDriveMapper::JobEnded(BucketManager* disk)
{
    BucketManager* toDelete = nullptr;
    {
        VAutoMutex lock(&m_PendingLock);
        --m_PendingTotal;
        auto found = m_Pending.find(disk);
        if (found != m_Pending.end() && --found->second <= 0) {
            m_Pending.erase(found);
            if (m_Retired.erase(disk) != 0) {
                toDelete = disk;
            }
        }
    }
    delete toDelete;
}
