// AsyncDriveMapper: the drive-mapping worker and its bookkeeping of which disk managers its jobs
// name (see the header for why).
#include "AsyncDriveMapper.h"

#include "CorvaneManager.h"
#include "VelmorDebug.h"

namespace {
// How often a drain looks at the pending count.
const unsigned int kDrainPollMs = 5;
}  // namespace

AsyncDriveMapper::AsyncDriveMapper(CorvaneManager* manager)
    : VBackgroundWorker<MapDriveJob>("AsyncDriveMapper"), m_Manager(manager), m_Pending(0)
{
    StartAsyncThread(false);
}

AsyncDriveMapper::~AsyncDriveMapper()
{
    ShutdownAndWait();
}

void AsyncDriveMapper::Queue(BucketManager* disk, MapDriveJobType type)
{
    MapDriveJob* job = new MapDriveJob(m_Manager, disk, type);
    ++m_Pending;
    AddJob(job);
}

bool AsyncDriveMapper::PauseAndDrain()
{
    PauseQueue();
    unsigned int start = ThreadTickCount();
    while (m_Pending.load() > 0) {
        if (!AsyncThreadRunning()) {
            return true;
        }
        if (ThreadTickCount() - start >= kDrainTimeoutMs) {
            return false;
        }
        ThreadSleepMs(kDrainPollMs);
    }
    return true;
}

void AsyncDriveMapper::DoWork(MapDriveJob* job)
{
    try {
        if (job->type == mdjMount) {
            job->manager->MapDrive(job->disk);
        } else {
            job->manager->UnmapDrive(job->disk);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    } catch (...) {
        VELMOR_DEBUG_PRINT(2, "Error: a network drive job failed");
    }
    // The job has run: its disk manager may now be shut down.
    job->reference.reset();
    --m_Pending;
}
