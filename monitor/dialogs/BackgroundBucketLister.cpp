// The background disk lister; see BackgroundBucketLister.h.
#include "BackgroundBucketLister.h"

#include <cstring>

#include "CVException.h"
#include "ICVManager.h"
#include "VelmorDebug.h"

// Fetches the disk list on a worker thread, sorts it there and queues it to a window as an event.
// The owner creates the lister, starts it, and deletes it when finished; m_PostLock orders a stop
// request against the final post.
wxDEFINE_EVENT(wxEVT_BUCKETLIST, wxCommandEvent);

namespace {

int CompareDisplayNames(FoundBucketInfo* a, FoundBucketInfo* b)
{
    return strcmp(a->displayName.GetString(), b->displayName.GetString());
}

}  // namespace

void SortBucketListByDisplayName(VelmorList<FoundBucketInfo, VNullMutex>* list)
{
    if (list != nullptr) {
        list->SmallSort(&CompareDisplayNames);
    }
}

BackgroundBucketLister* BackgroundBucketLister::Create(ICVManager* manager, wxEvtHandler* handler)
{
    return new BackgroundBucketLister(manager, handler);
}

BackgroundBucketLister::BackgroundBucketLister(ICVManager* manager, wxEvtHandler* handler)
    : AsyncThread("BackgroundBucketLister"), m_Manager(manager), m_Handler(handler)
{
}

BackgroundBucketLister::~BackgroundBucketLister()
{
    // The wait has to happen here, while m_PostLock and the other members still exist, because the
    // running thread uses them.
    ShutdownAndWait();
}

void BackgroundBucketLister::ShutdownAsyncThread()
{
    std::lock_guard<std::mutex> lock(m_PostLock);
    AsyncThread::ShutdownAsyncThread();
}

void BackgroundBucketLister::ExecuteAsyncThread()
{
    VelmorList<FoundBucketInfo, VNullMutex>* list = nullptr;
    try {
        list = m_Manager->GetBucketList();
        SortBucketListByDisplayName(list);
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "BackgroundBucketLister::ExecuteAsyncThread");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Some buckets will not be displayed: %s", e.errorDetails.GetString());
        DeleteBucketList(list);
    }
    // Taken after the service call, so a slow answer does not hold up a stop request. The stop is
    // either seen by the check below or waits until the event is queued.
    std::lock_guard<std::mutex> lock(m_PostLock);
    if (AsyncShutdownRequested()) {
        DeleteBucketList(list);
        return;
    }
    wxCommandEvent* event = new wxCommandEvent(wxEVT_BUCKETLIST, -1);
    // The event carries a bare pointer and does not free the list itself; wxQueueEvent takes over
    // the event object.
    event->SetClientData(list);
    wxQueueEvent(m_Handler, event);
}

bool NetAddConnectionSmart(ICVManager*, const char*, CStr&, const char*)
{
    return false;
}
