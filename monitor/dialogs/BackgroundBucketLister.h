// BackgroundBucketLister: asks the service for the storage account's online disks on a thread of
// its own, so that a window is not blocked while the account service answers, and hands the list
// (sorted by display name, byte-wise, so "B" comes before "a") to a window through a queued
// wxEVT_BUCKETLIST command event (id -1) whose client data is the list, or null when the listing
// failed. The window's handler takes ownership of the list (DeleteBucketList).
//
// Guarantee: once a stop has been asked (ShutdownAsyncThread, or deleting the lister), the thread
// posts nothing; a list it got afterwards is deleted on the lister's thread. The check and the
// post happen under one lock that the stop request also takes, so there is no window between
// them. An event posted before the stop may still be waiting in the window's queue.
//
// Threads: Create, start and delete on the owner's (user-interface) thread; the manager is called
// on the lister's thread (the manager proxy may be called from any thread).
#pragma once

#include <mutex>

#include <wx/event.h>

#include "AsyncThread.h"
#include "FoundBucketInfo.h"

class ICVManager;

wxDECLARE_EVENT(wxEVT_BUCKETLIST, wxCommandEvent);

// Sorts the list in place by display name, byte-wise ascending (case-sensitive); stable.
void SortBucketListByDisplayName(VelmorList<FoundBucketInfo, VNullMutex>* list);

class BackgroundBucketLister : public AsyncThread {
public:
    // A new lister, not started: the caller starts it (StartAsyncThread), keeps it and deletes it.
    // manager and handler are not owned and must outlive the lister.
    static BackgroundBucketLister* Create(ICVManager* manager, wxEvtHandler* handler);
    // Asks the thread to stop and waits for it.
    ~BackgroundBucketLister() override;

    void ShutdownAsyncThread() override;

protected:
    void ExecuteAsyncThread() override;

private:
    BackgroundBucketLister(ICVManager* manager, wxEvtHandler* handler);

    ICVManager* m_Manager;
    wxEvtHandler* m_Handler;
    std::mutex m_PostLock;  // held while a stop is asked and while the result is posted
};

// Would connect a network share on the service's machine; this system connects none. Returns
// false at once and leaves errorText as it was.
bool NetAddConnectionSmart(ICVManager* manager, const char* sharePath, CStr& errorText, const char* userName);
