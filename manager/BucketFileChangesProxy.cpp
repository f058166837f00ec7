// The change-notice relay: written-back directories out as notices, other clients' notices in as
// remote folder changes, and the connection watch.
#include "BucketFileChangesProxy.h"

#include <algorithm>
#include <memory>

#include "BucketManager.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneSupport.h"
#include "DirectoriesChangedEvent.h"
#include "RemoteSyncEventMonitor.h"
#include "VelmorDebug.h"
#include "VelmorOnlineCheck.h"

namespace {

// An empty function here means that IsOnline asks the real online check. The local static is built
// on first use, so it does not depend on the order in which source files initialise their globals.
std::function<bool()>& OnlineQueryHook()
{
    static std::function<bool()> hook;
    return hook;
}

// A directory of a notice names a place inside the disk: the root ("" as the directory cache
// writes it, or "/"), or names each after one "/", none of them empty, "." or "..".
bool IsDiskDirectory(const CStr& path)
{
    return strcmp(path, "/") == 0 || IsSafeBucketPath(path);
}

}  // namespace

BucketFileChangesProxy::BucketFileChangesProxy() : AsyncThread("BucketFileChangesProxy"), m_ConnectionLost(false) {}

BucketFileChangesProxy::~BucketFileChangesProxy()
{
    // The watch thread has to end first, because its checks still use m_Disks and m_DisksLock.
    ShutdownAndWait();
    std::vector<ObservedDisk> left;
    {
        std::lock_guard<std::mutex> lock(m_DisksLock);
        // Emptying the list under the lock lets the unregistering below run without it, so a
        // callback that needs the lock is not held up.
        left.swap(m_Disks);
    }
    for (size_t i = 0; i < left.size(); ++i) {
        try {
            // Every entry is going, so no channel has to be kept for another disk. The catch
            // inside the loop lets the remaining disks be unregistered when one fails.
            Unregister(left[i].disk, left[i].channel, false);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Unable to stop observing bucket for remote changes.");
        }
    }
}

// The manager argument is not used. The new relay is not remembered here, so whoever receives it
// owns it.
ChangeNoticeRelay* BucketFileChangesProxy::Make(CorvaneManager*)
{
    return new BucketFileChangesProxy();
}

void BucketFileChangesProxy::SetOnlineQueryForTesting(std::function<bool()> query)
{
    OnlineQueryHook() = std::move(query);
}

bool BucketFileChangesProxy::IsOnline()
{
    const std::function<bool()>& hook = OnlineQueryHook();
    return hook ? hook() : VelmorOnlineCheck::Instance().IsOnline(true, nullptr);
}

void BucketFileChangesProxy::StartObserving(BucketManager* disk)
{
    if (disk == nullptr) {
        CV_THROW(xAssertFailed, "bucket != NULL");
    }
    // The bucket id and channel name are read once, before the lock is taken; later lookups
    // compare these stored values and do not ask the disk again.
    ObservedDisk observed{disk, disk->GetBucketConfig()->bucketID.value, disk->GetFileChangesChannelName(), true};
    {
        std::lock_guard<std::mutex> lock(m_DisksLock);
        for (ObservedDisk& each : m_Disks) {
            if (each.disk == disk) {
                // A disk already listed keeps its registrations and only starts receiving again,
                // which undoes an earlier StopReceiving.
                each.receiving = true;
                return;
            }
        }
        // The entry must be in the list before the observers are added: a flush or notice that
        // arrives at once looks the disk up here, and the rollback below finds it only if it is
        // listed.
        m_Disks.push_back(observed);
    }
    try {
        disk->AddDirectoriesFlushedObserver(this);
        NotifexClient::AddObserver(this, observed.channel);
    } catch (...) {
        StopObserving(disk);
        throw;
    }
    StartAsyncThread(true);
}

// Removes the entry under the lock, then unregisters outside it. A disk that is not listed is left
// alone, so a second call does nothing.
void BucketFileChangesProxy::StopObserving(BucketManager* disk)
{
    if (disk == nullptr) {
        CV_THROW(xAssertFailed, "bucket != NULL");
    }
    CStr channel;
    bool channelStillUsed = false;
    {
        // Waits for a notice being handed to the disk; none is handed to it afterwards.
        std::lock_guard<std::mutex> lock(m_DisksLock);
        auto found = std::find_if(m_Disks.begin(), m_Disks.end(),
                                  [disk](const ObservedDisk& each) { return each.disk == disk; });
        if (found == m_Disks.end()) {
            return;
        }
        // Copied before the erase, which invalidates the iterator.
        channel = found->channel;
        m_Disks.erase(found);
        for (const ObservedDisk& each : m_Disks) {
            // Disks may share a channel. With A and B on one channel, stopping A still finds B and
            // keeps the channel's observer; stopping B then finds none and removes it.
            channelStillUsed = channelStillUsed || strcmp(each.channel, channel) == 0;
        }
    }
    Unregister(disk, channel, channelStillUsed);
}

// The entry and its observers stay, so the disk's own flushes are still sent; only incoming
// notices and connection actions pass it by. Taking the lock also waits for one already under way.
void BucketFileChangesProxy::StopReceiving(BucketManager* disk)
{
    std::lock_guard<std::mutex> lock(m_DisksLock);
    for (ObservedDisk& each : m_Disks) {
        if (each.disk == disk) {
            each.receiving = false;
        }
    }
}

void BucketFileChangesProxy::Unregister(BucketManager* disk, const CStr& channel, bool channelStillUsed)
{
    if (!channelStillUsed) {
        NotifexClient::RemoveObserver(this, channel);
    }
    // A disk whose start failed has no disk object, and so no observers, left.
    if (disk->GetCorvaneBase() != nullptr) {
        disk->RemoveDirectoriesFlushedObserver(this);
    }
}

// ---------------------------------------------------------------------------------------------
// Sending

void BucketFileChangesProxy::OnEvent(int bucketId, VelmorStringArray* paths)
{
    // Takes ownership of the array, so every way out of this method frees it.
    std::unique_ptr<VelmorStringArray> owned(paths);
    if (paths == nullptr) {
        return;
    }
    CStr channel;
    {
        std::lock_guard<std::mutex> lock(m_DisksLock);
        for (const ObservedDisk& each : m_Disks) {
            if (each.bucketId == bucketId) {
                // The channel is copied so that the lock is released before posting.
                // OnConnectionLost and OnConnected below take the same non-recursive mutex and
                // would deadlock if it were still held.
                channel = each.channel;
                break;
            }
        }
    }
    if (channel.IsEmpty()) {
        VELMOR_DEBUG_PRINT(5, "Sync: Broadcasting FAILED for file change notification. Bucket not found.");
        return;
    }
    CStr notice = DirectoriesChangedEvent::CreateSerialized(channel, *paths);
    VELMOR_DEBUG_PRINT(5, "Sync: Broadcasting %d directory change notification(s)", paths->Count());
    try {
        NotifexClient::Post(notice, channel);
    } catch (CVException& e) {
        if (!IsOnline()) {
            // Reacts to the loss at once instead of waiting for the next round of the watch. The
            // failed notice itself is not sent again.
            OnConnectionLost();
        }
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Sync: Could not send file change notification.");
    }
    // The flag is tested first, so a normal send does not query the connection.
    if (m_ConnectionLost.load() && IsOnline()) {
        OnConnected();
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving

void BucketFileChangesProxy::OnNotifexMessage(const CStr& message, const CStr& channel)
{
    ProcessMessage(message, channel);
}

void BucketFileChangesProxy::ProcessMessage(const CStr& message, const CStr& channel)
{
    // Held until the last path is delivered, so the disk cannot be removed meanwhile.
    // OnRemoteFileChange must therefore not call back into a method here that takes this lock.
    std::lock_guard<std::mutex> lock(m_DisksLock);
    auto found = std::find_if(m_Disks.begin(), m_Disks.end(), [&channel](const ObservedDisk& each) {
        return each.receiving && strcmp(each.channel, channel) == 0;
    });
    if (found == m_Disks.end()) {
        VELMOR_DEBUG_PRINT(5, "Sync: Remote file change notification not posted to bucket. The Bucket or channel "
                              "was not found.");
        return;
    }
    std::unique_ptr<DirectoriesChangedEvent> notice = DirectoriesChangedEvent::Deserialize(message);
    if (!notice) {
        if (message.StartsWith('\n')) {
            VELMOR_DEBUG_PRINT(3,
                               "Sync: Received an incorrectly-formatted file change notification from the gateway: "
                               "\"%s\"",
                               message.GetString());
        } else {
            VELMOR_DEBUG_PRINT(2, "Sync: Received an incorrectly-formatted remote file change notification. Please "
                                  "update all your clients to the latest version.");
        }
        return;
    }
    for (int i = 0; i < notice->paths.Count(); ++i) {
        const CStr* path = notice->paths.GetAt(i);
        // Each path is judged alone: a bad one is skipped and the rest of the notice still reaches
        // the disk.
        if (path == nullptr || !IsDiskDirectory(*path)) {
            VELMOR_DEBUG_PRINT(3,
                               "Sync: Remote directory change notification ignored: \"%s\" is not a folder of "
                               "the online disk",
                               path != nullptr ? path->GetString() : "");
            continue;
        }
        found->disk->OnRemoteFileChange(FileChangeEvent(*path, nullptr, fseFolder, fsoChanged, fcsRemote));
        VELMOR_DEBUG_PRINT(5, "Sync: Remote directory change notification posted to bucket for \"%s\"",
                           path->GetString());
    }
}

// ---------------------------------------------------------------------------------------------
// Connection watch

void BucketFileChangesProxy::ExecuteAsyncThread()
{
    while (BackgroundSleepSec(kConnectionWatchSeconds)) {
        try {
            CheckConnection();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Sync: Unable to react to a change of the connection.");
        }
    }
}

// While offline, every round cancels again, which also catches a sync begun since the last round.
// The return is acted on only if a loss was recorded.
void BucketFileChangesProxy::CheckConnection()
{
    if (!IsOnline()) {
        OnConnectionLost();
    } else if (m_ConnectionLost.load()) {
        OnConnected();
    }
}

void BucketFileChangesProxy::ForEachDisk(const char* what, const std::function<void(BucketManager*)>& action)
{
    std::lock_guard<std::mutex> lock(m_DisksLock);
    for (const ObservedDisk& each : m_Disks) {
        if (!each.receiving) {
            continue;
        }
        try {
            // The cache is cleared before either action; if that throws, the action is skipped for
            // this disk and the loop goes on to the next.
            each.disk->ClearNativeDriverCache();
            action(each.disk);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", what);
        }
    }
}

void BucketFileChangesProxy::OnConnectionLost()
{
    // Set before the cancelling, so the return leads to a resync even if cancelling fails for some
    // disk.
    m_ConnectionLost.store(true);
    ForEachDisk("Sync: Unable to cancel the sync of an online disk while offline.",
                [](BucketManager* disk) { disk->CancelSync(); });
}

void BucketFileChangesProxy::OnConnected()
{
    // One resync per return of the connection, whichever thread sees it first.
    if (!m_ConnectionLost.exchange(false)) {
        return;
    }
    ForEachDisk("Sync: Unable to resync an online disk after the connection returned.",
                [](BucketManager* disk) { disk->Resync(); });
}

// ---------------------------------------------------------------------------------------------

void InstallRemoteChangeSeams()
{
    SetRemoteChangeMonitorFactory(&RemoteSyncEventMonitor::Make);
    SetChangeNoticeRelayFactory(&BucketFileChangesProxy::Make);
}
