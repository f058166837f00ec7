// The watchdog's pass over the sync folders.
#include "SyncManagerFsEventsWatchdog.h"

#include <vector>

#include "CVConfiguration.h"
#include "CVException.h"
#include "ISyncHost.h"
#include "SyncManager.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

// Polls the disk's sync folders on its own thread with one presence flag per folder, and calls the
// sync manager only when a flag turns from absent to present. Both pointers are borrowed and must
// outlive the thread.
SyncManagerFsEventsWatchdog::SyncManagerFsEventsWatchdog(SyncManager* syncManager, ISyncHost* host)
    : AsyncThread("SyncManagerFsEventsWatchdog"), m_SyncManager(syncManager), m_Host(host)
{
    CV_ASSERT(syncManager != nullptr);
    CV_ASSERT(host != nullptr);
}

SyncManagerFsEventsWatchdog::~SyncManagerFsEventsWatchdog()
{
    // Stops the thread while the members it reads still exist.
    ShutdownAndWait();
}

void SyncManagerFsEventsWatchdog::ExecuteAsyncThread()
{
    BucketConfig* config = m_Host->GetSyncBucketConfig();
    if (config == nullptr) {
        return;
    }
    // Read once per start: the settings change only while the sync manager is shut down.
    std::vector<CStr> folders;
    for (BackupDirectoryConfig* folder = config->syncConfig.GetFirst(); folder != nullptr; folder = folder->m_Next[0]) {
        folders.push_back(folder->directoryName.value);
    }
    std::vector<bool> present(folders.size(), true);
    while (!AsyncShutdownRequested()) {
        for (size_t i = 0; i < folders.size(); ++i) {
            // Both checks are needed: an unmounted volume can leave its empty mount-point folder
            // behind, which would pass for the sync folder.
            bool there = IsParentVolumeMounted(folders[i]) && DirectoryExistsUTF8(folders[i]);
            if (!there) {
                present[i] = false;
            } else if (!present[i]) {
                // Set before the calls, so a folder absent for three passes triggers one restart,
                // not one per later pass.
                present[i] = true;
                m_SyncManager->RestartFolderWatches();
                m_SyncManager->SyncAllFolders(false);
            }
        }
        if (!BackgroundSleepSec(kCheckIntervalSec)) {
            return;
        }
    }
}
