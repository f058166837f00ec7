// The disk manager's answers to its sync manager.
#include "BucketSyncManager.h"

#include "BucketManager.h"
#include "BucketManagerHost.h"
#include "CVException.h"
#include "CorvaneManagerEvents.h"
#include "VelmorOnlineCheck.h"

namespace {

// Runs inside the initialiser of m_BucketManager, so a null in either pointer stops construction
// before a member is stored or the SyncManager base is built. The host is only checked here, not
// returned.
BucketManager* Required(BucketManager* bucketManager, BucketManagerHost* host)
{
    CV_ASSERT(bucketManager != nullptr);
    CV_ASSERT(host != nullptr);
    return bucketManager;
}

}  // namespace

BucketSyncHost::BucketSyncHost(BucketManager* bucketManager, BucketManagerHost* host)
    : m_BucketManager(Required(bucketManager, host)), m_Host(host)
{
}

BucketConfig* BucketSyncHost::GetSyncBucketConfig()
{
    return m_BucketManager->GetBucketConfig();
}

void BucketSyncHost::ExpireClearCacheForDir(const char* remotePath)
{
    m_BucketManager->ExpireClearCacheForDir(remotePath);
}

void BucketSyncHost::PostRefreshSyncFolderIcon(const char* localPath)
{
    // The sink is asked for on each call and not kept, so a replaced or cleared one takes effect
    // at the next event.
    CorvaneManagerEvents* sink = m_Host->GetEventSink();
    if (sink != nullptr) {
        sink->OnRefreshSyncFolderIcon(localPath);
    }
}

void BucketSyncHost::PostMoveToTrashOrDelete(const char* localPath)
{
    CorvaneManagerEvents* sink = m_Host->GetEventSink();
    // With no sink the request is dropped, not queued, and this call leaves localPath where it is.
    if (sink != nullptr) {
        sink->OnMoveToTrashOrDelete(localPath);
    }
}

bool BucketSyncHost::IsOnline()
{
    return VelmorOnlineCheck::Instance().IsOnline(true, nullptr);
}

// Passing `this` as the ISyncHost works despite the private base because the conversion happens
// inside the class.
BucketSyncManager::BucketSyncManager(BucketManager* bucketManager, CorvaneBase* disk, BucketManagerHost* host)
    : BucketSyncHost(bucketManager, host), SyncManager(this, disk)
{
}
