// AsyncDriveMapper: the one worker thread "AsyncDriveMapper" that mounts and unmounts the
// network drives of the running disks, in the order the jobs arrive, so that a mount that takes
// long never runs while a caller holds the manager's mutex.
//
// Keeping disk managers alive. The worker runs a job without the manager's mutex, on the disk
// manager the job names. Every job holds a BucketManager::DriveJobReference from the moment it is
// queued until it has run or was dropped; the disk manager's Shutdown and destructor wait until
// no reference is left. So when a drain runs out of time (a mount that hangs), the manager's
// shut-down of that disk waits for the job to end before the disk stack goes, and the disk
// manager is deleted only after it.
//
// Threads: Map, Unmap, PauseAndDrain and UnpauseQueue from the manager's threads; DoWork on the
// worker.
#pragma once

#include <atomic>
#include <memory>

#include "BucketManager.h"
#include "VBackgroundWorker.h"
#include "VFastMutex.h"

class CorvaneManager;

enum MapDriveJobType : int32_t {
    mdjMount = 0,
    mdjUnmount = 1,
};

struct MapDriveJob {
    MapDriveJob(CorvaneManager* manager, BucketManager* disk, MapDriveJobType type)
        : manager(manager), disk(disk), type(type), reference(new BucketManager::DriveJobReference(disk))
    {
    }
    CorvaneManager* manager;
    BucketManager* disk;
    MapDriveJobType type;
    // Keeps the disk manager's stack up while the job may still run; released with the job.
    std::unique_ptr<BucketManager::DriveJobReference> reference;
    // Link pair 0 of the worker's queue.
    MapDriveJob* m_Next[1] = {nullptr};
    MapDriveJob* m_Prev[1] = {nullptr};
};

class AsyncDriveMapper : public VBackgroundWorker<MapDriveJob> {
public:
    // How long PauseAndDrain waits for the queue to run dry.
    static constexpr unsigned int kDrainTimeoutMs = 60000;

    // Starts the worker thread.
    explicit AsyncDriveMapper(CorvaneManager* manager);
    // Stops the worker after the job in hand and drops the queued jobs (releasing their
    // references).
    ~AsyncDriveMapper() override;

    void Map(BucketManager* disk) { Queue(disk, mdjMount); }
    void Unmap(BucketManager* disk) { Queue(disk, mdjUnmount); }

    // Holds the queue (other threads' Map and Unmap wait) and waits, through ThreadSleepMs and
    // ThreadTickCount, up to 60 s until every queued job has run. False when time ran out. The
    // queue stays held: the caller ends the hold with UnpauseQueue.
    bool PauseAndDrain();

protected:
    void DoWork(MapDriveJob* job) override;

private:
    void Queue(BucketManager* disk, MapDriveJobType type);

    CorvaneManager* m_Manager;
    // Jobs queued or running.
    std::atomic<int> m_Pending;
};
