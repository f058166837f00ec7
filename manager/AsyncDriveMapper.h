// AsyncDriveMapper: the one worker thread "AsyncDriveMapper" that mounts and unmounts the
// network drives of the running disks, in the order the jobs arrive, so that a mount that takes
// long never runs while a caller holds the manager's mutex.
//
// Keeping disk managers alive. The worker runs a job without the manager's mutex, on the disk
// manager the job names. The manager therefore drains the queue before it deletes a disk
// manager. A drain can run out of time (a mount that hangs); the manager then hands the disk
// manager over with DeleteWhenIdle, and the worker deletes it once the last job that names it has
// ended. Queued mounts of a handed-over disk are dropped (the disk is shut down); its queued
// unmounts still run, so that a mount that ends late is taken down at once.
//
// Threads: Map, Unmap, PauseAndDrain, UnpauseQueue and DeleteWhenIdle from the manager's threads;
// DoWork on the worker. The pending counts are guarded by their own lock, never held while a job
// runs.
#pragma once

#include <map>
#include <set>

#include "VBackgroundWorker.h"
#include "VFastMutex.h"

class BucketManager;
class CorvaneManager;

enum MapDriveJobType : int32_t {
    mdjMount = 0,
    mdjUnmount = 1,
};

struct MapDriveJob {
    MapDriveJob(CorvaneManager* manager, BucketManager* disk, MapDriveJobType type)
        : manager(manager), disk(disk), type(type)
    {
    }
    CorvaneManager* manager;
    BucketManager* disk;
    MapDriveJobType type;
    // Link pair 0 of the worker's queue.
    MapDriveJob* m_Next[1] = {nullptr};
    MapDriveJob* m_Prev[1] = {nullptr};
};

class AsyncDriveMapper : public VBackgroundWorker<MapDriveJob> {
public:
    // How long PauseAndDrain waits for the queue to run dry.
    static const unsigned int kDrainTimeoutMs = 60000;

    // Starts the worker thread.
    explicit AsyncDriveMapper(CorvaneManager* manager);
    // Stops the worker after the job in hand, drops the queued jobs, and deletes the disk
    // managers handed over with DeleteWhenIdle.
    ~AsyncDriveMapper() override;

    void Map(BucketManager* disk) { Queue(disk, mdjMount); }
    void Unmap(BucketManager* disk) { Queue(disk, mdjUnmount); }

    // Holds the queue (other threads' Map and Unmap wait) and waits, through ThreadSleepMs and
    // ThreadTickCount, up to 60 s until every queued job has run. False when time ran out. The
    // queue stays held: the caller ends the hold with UnpauseQueue.
    bool PauseAndDrain();

    // True while a job that names the disk is queued or running.
    bool HasJobsFor(BucketManager* disk);

    // Takes over a disk manager that the manager has shut down and forgotten: deleted at once
    // when no job names it, else by the worker after the last such job.
    void DeleteWhenIdle(BucketManager* disk);

protected:
    void DoWork(MapDriveJob* job) override;

private:
    void Queue(BucketManager* disk, MapDriveJobType type);
    // One job that names the disk has ended; deletes a handed-over disk after its last one.
    void JobEnded(BucketManager* disk);

    CorvaneManager* m_Manager;
    VFastMutex m_PendingLock;
    // Jobs queued or running, per disk manager.
    std::map<BucketManager*, int> m_Pending;
    int m_PendingTotal;
    // Disk managers handed over with DeleteWhenIdle; owned.
    std::set<BucketManager*> m_Retired;
};
