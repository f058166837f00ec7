// The client of the maker's push-notification service, through which clients of the same online
// disk tell one another of their changes. The service keeps numbered messages per named channel;
// this client posts messages to a channel, polls every channel that has observers for new ones,
// and hands each message to the channel's observers on a delivery thread of its own.
//
// NotifexClientSingleton is the one client of a process (Instance()); NotifexClient is a static
// facade over it; INotifexObserver is what a subscriber implements. Channel names are taken as
// given (the callers form them, e.g. "fchg-<digest of the disk>") and go into the request path
// unencoded, so they consist of URL-safe characters.
//
// Wire format. Every request goes over HTTPS to the notification host (VelmorServiceHosts.h)
// with this header block, signed with the client key (a setting, see SetClientKey):
//
//     Date: <HTTP date of Now()>
//     User-Agent: CorvaneNotify/3.32.0 (<machine key>)
//     Authorization: HMAC-SHA1 <Base64 of HMAC-SHA1(channel "\n" date "\n" user agent, key)>
//     X-API-Version: 2010-08-02
//     Content-Type: text/xml
//
//   post  POST "/<channel>"  body "<Event><Message><![CDATA[<message>]]></Message></Event>"
//   poll  GET  "/<channel>?lastKnownSequenceNumber=<highest number received, 0 at first>"
//         answer <Events><E><SequenceNumber>n</SequenceNumber><Message>text</Message></E>...
//         </Events> (the name of each event element is not examined).
//
// A message that holds the CDATA end "]]>" is sent as two CDATA sections split inside it
// ("]]" + "]]><![CDATA[" + ">"), so it reaches the other clients intact instead of ending the
// section early.
//
// Polling. The poller waits 90 s between cycles, 15 s while the quick-polling deadline lies
// ahead (10 minutes after any poll that brought events). A cycle holds observerLock while it
// polls every channel in name order, one GET each, and queues each message for every observer
// of its channel; the one delivery thread then calls the observers in that order. The waits go
// through AsyncThread's sleep (ThreadSleepMs) and the clock through Now(), the pauses between
// post attempts through HTTPSleepMs, so tests let the time pass at once.
//
// Not here: what the messages mean (the change-notice relay of folder sync) and how channel
// names are formed (the service manager).
//
// Threads: the facade may be called on any thread. Deliveries run on the "NotifexObserverNotifier"
// thread, outside every lock of this client; OnPollingError runs on the "NotifexClient" poller
// thread with observerLock held, so it must not subscribe or unsubscribe. An observer stays alive
// until the deliveries queued for it have run, also after it was removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "CVException.h"
#include "VBackgroundWorker.h"
#include "VFastMutex.h"
#include "VelmorHTTP.h"

class INotifexObserver {
public:
    virtual ~INotifexObserver() {}
    // One message of a channel the observer is subscribed to, in the order the service numbered
    // them. Delivery thread.
    virtual void OnNotifexMessage(const CStr& message, const CStr& channel) = 0;
    // A poll failed: the service's answer was not an event document, or the service could not
    // be reached. Poller thread, observerLock held.
    virtual void OnPollingError(CVException error) { (void)error; }
};

class NotifexClientSingleton : public AsyncThread {
public:
    // One queued delivery; an item of the delivery queue (link pair 0).
    struct ObserverNotification {
        INotifexObserver* observer = nullptr;
        CStr message;
        CStr channel;
        ObserverNotification* m_Next[1] = {nullptr};
        ObserverNotification* m_Prev[1] = {nullptr};
    };

    // The delivery worker: calls the observers one notification at a time, in the order they
    // were queued.
    class ObserverNotifier : public VBackgroundWorker<ObserverNotification> {
    public:
        explicit ObserverNotifier(NotifexClientSingleton* owner);
        ~ObserverNotifier() override;
        // Queues a delivery. Any thread.
        void BeginNotify(INotifexObserver* observer, const CStr& message, const CStr& channel);

    protected:
        // Delivers only to an observer that is still subscribed to the channel, holding the
        // owner's delivery lock, so that an unsubscribed observer is never called again.
        void DoWork(ObserverNotification* notification) override;

    private:
        NotifexClientSingleton* m_Owner;
    };

    // Takes the machine key and starts the delivery worker and the poller (its first cycle
    // comes 90 s later). Instance() makes the process's client; tests may make their own.
    NotifexClientSingleton();
    // Cleanup(), then stops the delivery worker; deliveries still queued are dropped.
    ~NotifexClientSingleton() override;
    NotifexClientSingleton(const NotifexClientSingleton&) = delete;
    NotifexClientSingleton& operator=(const NotifexClientSingleton&) = delete;

    // The process's client, made on first use. The process makes it after it has detached from
    // its parent (a fork does not carry threads over).
    static NotifexClientSingleton& Instance();
    // Destroys the process's client (the process's way out; a test's reset). The next Instance()
    // makes a new one. No other thread may be using it.
    static void ReleaseInstance();

    // Publishes a message: up to 4 attempts, 2 s apart, while the service cannot be reached;
    // then the transport failure is thrown. An answer other than 200 is only a debug line.
    // Throws xMissingLoginInformation when no client key is set. Caller's thread.
    void Post(const CStr& message, const CStr& channel);
    // Subscribes; an observer already on the channel moves to the end of its list. A null
    // observer throws xAssertFailed "observer != NULL". Waits for a running poll cycle.
    void AddObserver(INotifexObserver* observer, const CStr& channel);
    // Unsubscribes; the last observer's leaving drops the channel (its sequence number is kept).
    // Unknown channels and observers are ignored. When it returns, the observer is no longer
    // being called and never will be again, so its owner may destroy it (except when called
    // from inside OnPollingError, which must not unsubscribe).
    void RemoveObserver(INotifexObserver* observer, const CStr& channel);
    // Drops the channel with all its observers.
    void RemoveObservers(const CStr& channel);
    // The proxy of both clients in packed form (VelmorHTTP.h); requests under way keep the one
    // they started with.
    void SetProxyServer(const CStr& proxy);

    // The header block of a request on the channel (see the file comment), with a fresh date
    // and signature. Throws xMissingLoginInformation when no client key is set.
    CStr GetNotifexHeaders(const CStr& channel);

    // Stops and joins the poller, then drops every channel and observer (sequence numbers are
    // kept). Owner's thread.
    void Cleanup();

    // The client key of the service: a setting of the process, shared by all clients, never
    // written to a log. Null or empty removes it (no request can be signed then). Any thread.
    static void SetClientKey(const char* key);
    static bool HasClientKey();

    // The post body of a message (see the file comment).
    static CStr FormatEventBody(const CStr& message);
    // "CorvaneNotify/3.32.0 (<machineKey>)".
    static CStr FormatUserAgent(const CStr& machineKey);

    // One poll cycle now, as the poller runs it after its wait. For tests; any thread.
    void RunPollCycle();
    // The highest sequence number received on the channel; 0 when none.
    int64_t GetLastSequence(const CStr& channel);
    // The subscribed channels in name order.
    std::vector<CStr> GetChannels();
    // The observers of a channel in registration order.
    std::vector<INotifexObserver*> GetObservers(const CStr& channel);
    // True while polls come every 15 s.
    bool QuickPolling() const;
    // Tests: replaces the machine key of the user agent. Before any request.
    void SetMachineKeyForTesting(const CStr& key) { machineKey = key; }
    // Tests: waits until every delivery queued so far has run (at most `seconds`).
    bool WaitForDeliveries(int seconds);
    // Tests: whether instances made from now on start their poller. A test that polls with
    // RunPollCycle alone turns it off, so that no poll of the poller's delivers a message before
    // the test asks (other threads' waits may pass at once under a test clock).
    static void SetPollerForTesting(bool run);

    // The waits of the poller, in whole seconds.
    static const int kIdlePollSeconds = 90;
    static const int kQuickPollSeconds = 15;
    // How long polls stay quick after a poll that brought events.
    static const int kQuickPollingPeriodSeconds = 600;

protected:
    // The poller.
    void ExecuteAsyncThread() override;

private:
    typedef std::map<CStr, std::vector<INotifexObserver*>> ObserverMap;

    // The poller's wait; false when a stop was requested.
    bool WaitForNextCycle();
    // One channel of a cycle. Throws what the request throws.
    void PollChannel(const CStr& channel, const std::vector<INotifexObserver*>& channelObservers);
    // Hands a failure to the observers; one that throws ends the pass.
    void NotifyPollingError(const std::vector<INotifexObserver*>& targets, const CVException& error);

    // Whether the observer is subscribed to the channel now.
    bool IsSubscribed(INotifexObserver* observer, const CStr& channel);
    // Waits until no delivery is running, unless this thread runs a poll cycle (it holds
    // observerLock, which a delivery takes after the delivery lock).
    void WaitForRunningDelivery();

    ObserverNotifier notifier;
    // Held by the delivery worker while it checks a subscription and calls the observer.
    VFastMutex deliveryLock;
    // The kernel id of the thread running a poll cycle; 0 when none runs.
    std::atomic<long> pollingThread{0};
    ObserverMap observers;                 // guarded by observerLock
    std::map<CStr, int64_t> lastSequence;  // guarded by observerLock
    VFastMutex observerLock;
    VFastMutex proxyLock;  // serialises SetProxyServer
    VelmorHTTP postClient;
    VelmorHTTP pollClient;
    CStr machineKey;
    // Polls come every 15 s until this time (seconds since 1970); 0 at first.
    std::atomic<int64_t> quickPollingDeadline;
};

// The facade of the process's client: each call forwards to NotifexClientSingleton::Instance().
class NotifexClient {
public:
    static void Post(const CStr& message, const CStr& channel);
    static void AddObserver(INotifexObserver* observer, const CStr& channel);
    static void RemoveObserver(INotifexObserver* observer, const CStr& channel);
    static void RemoveObservers(const CStr& channel);
    static void SetProxyServer(const CStr& proxy);
};
