// The push-notification client: posting, the poller and the delivery worker.
#include "NotifexClientSingleton.h"

#include <cstdlib>

#include "CVExceptionReport.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

// Sends change notices to channels of a push service over HTTPS and polls the subscribed channels
// for new ones. Post runs on the caller's thread. The poller thread asks each channel for events
// after its last sequence number and queues their messages, and a separate worker hands them to
// the observers. observerLock guards subscriptions and sequence numbers, while deliveryLock is
// held during a message callback so that unsubscribing can wait for it. Where both are needed,
// deliveryLock is taken first. The client key must be set before anything is sent or polled.
const char kClientName[] = "CorvaneNotify";
const char kClientVersion[] = "3.32.0";
const int kPostAttempts = 4;
const unsigned kPostPauseMs = 2000;
const int kPostLowSpeedSeconds = 30;
const int kPollLowSpeedSeconds = 20;

// The client key: a setting, never a constant of the program. Never logged.
struct ClientKeySetting {
    VFastMutex lock;
    CStr key;
};

ClientKeySetting& KeySetting()
{
    static ClientKeySetting* setting = new ClientKeySetting();  // read by threads ending at exit
    return *setting;
}

CStr CurrentClientKey()
{
    // Returns a copy made under the lock, so a key set meanwhile cannot change the text while a
    // request is being signed.
    ClientKeySetting& setting = KeySetting();
    VAutoMutex scope(&setting.lock);
    return setting.key;
}

NotifexClientSingleton* processInstance = nullptr;
VFastMutex processInstanceLock;
std::atomic<bool> pollerRuns{true};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Delivery worker

NotifexClientSingleton::ObserverNotifier::ObserverNotifier(NotifexClientSingleton* owner)
    : VBackgroundWorker<ObserverNotification>("NotifexObserverNotifier"), m_Owner(owner)
{
}

NotifexClientSingleton::ObserverNotifier::~ObserverNotifier()
{
    // The worker thread has to end while this derived part still exists, because it calls DoWork;
    // the base destructor would be too late.
    ShutdownAndWait();
}

void NotifexClientSingleton::ObserverNotifier::BeginNotify(INotifexObserver* observer, const CStr& message,
                                                           const CStr& channel)
{
    ObserverNotification* notification = new ObserverNotification();
    notification->observer = observer;
    notification->message = message;
    notification->channel = channel;
    AddJob(notification);
}

void NotifexClientSingleton::ObserverNotifier::DoWork(ObserverNotification* notification)
{
    // Held across both the check and the callback. Without it an observer could unsubscribe and be
    // destroyed between the two.
    VAutoMutex delivering(&m_Owner->deliveryLock);
    if (!m_Owner->IsSubscribed(notification->observer, notification->channel)) {
        return;  // unsubscribed since the message was queued; its owner may have destroyed it
    }
    try {
        notification->observer->OnNotifexMessage(notification->message, notification->channel);
    } catch (CVException& error) {
        // The exception stops here, so one failing observer does not keep the worker from the next
        // queued message.
        error.AddStackTrace(__FILE__, __LINE__, "");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, error, "Error");
    }
}

// ---------------------------------------------------------------------------------------------
// The client

NotifexClientSingleton::NotifexClientSingleton()
    : AsyncThread("NotifexClient"), notifier(this), quickPollingDeadline(0)
{
    // The poller is started last because its first cycle needs the rest: the machine key goes into
    // the signed headers, and the notifier takes the messages it queues.
    machineKey = GetMachineKey();
    postClient.useExpectContinue = false;
    pollClient.useExpectContinue = false;
    notifier.StartAsyncThread(false);
    if (pollerRuns.load()) {
        StartAsyncThread(true);
    }
}

void NotifexClientSingleton::SetPollerForTesting(bool run)
{
    // Read only when a client is constructed, so it has to be called before the first Instance()
    // or after ReleaseInstance(); a running poller is not affected.
    pollerRuns.store(run);
}

NotifexClientSingleton::~NotifexClientSingleton()
{
    // The poller is stopped before the notifier, since it is the one that adds jobs. Jobs still
    // queued after Cleanup find no subscription and are dropped.
    Cleanup();
    notifier.ShutdownAndWait();
}

NotifexClientSingleton& NotifexClientSingleton::Instance()
{
    VAutoMutex scope(&processInstanceLock);
    if (processInstance == nullptr) {
        processInstance = new NotifexClientSingleton();
    }
    return *processInstance;
}

void NotifexClientSingleton::ReleaseInstance()
{
    NotifexClientSingleton* instance;
    {
        VAutoMutex scope(&processInstanceLock);
        instance = processInstance;
        processInstance = nullptr;
    }
    // Deleted outside the lock, because the destructor waits for a running callback and that
    // callback may itself call Instance(). Such a call then creates a new client. References
    // obtained earlier are invalid from here on.
    delete instance;
}

void NotifexClientSingleton::SetClientKey(const char* key)
{
    ClientKeySetting& setting = KeySetting();
    VAutoMutex scope(&setting.lock);
    setting.key = key != nullptr ? key : "";
}

bool NotifexClientSingleton::HasClientKey()
{
    return CurrentClientKey().Len() != 0;
}

CStr NotifexClientSingleton::FormatEventBody(const CStr& message)
{
    // "]]>" inside the message would end the CDATA section early: split the section between its
    // "]]" and its ">" so that the receiver's parser joins the two halves back into the message.
    CStr text = message;
    // The split is done before the wrapping, so that the end mark added below stays whole.
    text.Replace("]]>", "]]]]><![CDATA[>");
    return "<Event><Message><![CDATA[" + text + "]]></Message></Event>";
}

CStr NotifexClientSingleton::FormatUserAgent(const CStr& key)
{
    return CStr::FormatStatic("%s/%s (%s)", kClientName, kClientVersion, static_cast<const char*>(key));
}

CStr NotifexClientSingleton::GetNotifexHeaders(const CStr& channel)
{
    CStr key = CurrentClientKey();
    if (key.Len() == 0) {
        CV_THROW(xMissingLoginInformation,
                 "The push-notification client key is not set: change notices cannot be sent or received.");
    }
    char date[kTimeTextBufferSize];
    TimeToHTTPTime(Now(), date);
    CStr userAgent = FormatUserAgent(machineKey);
    // The signature covers exactly the channel, date and user agent, joined by line feeds. The
    // same date and user agent texts must go into the headers below; formatting either of them a
    // second time could make the two differ.
    CStr stringToSign = channel + "\n" + date + "\n" + userAgent;
    // HMAC-SHA1 yields 20 bytes, which become 28 Base64 characters with padding.
    unsigned char digest[20];
    hmac_sha1(stringToSign, key, digest);
    CStr signature = Base64EncodeStr(digest, sizeof(digest), kBase64Pad, kBase64Char62, kBase64Char63);
    return CStr::FormatStatic("Date: %s\r\nUser-Agent: %s\r\nAuthorization: HMAC-SHA1 %s\r\n"
                              "X-API-Version: 2010-08-02\r\nContent-Type: text/xml\r\n",
                              date, static_cast<const char*>(userAgent), static_cast<const char*>(signature));
}

void NotifexClientSingleton::Post(const CStr& message, const CStr& channel)
{
    VELMOR_DEBUG_PRINT(5, "EventServer: Broadcasting event: %s", static_cast<const char*>(message));
    // Checked before the loop so that a missing key fails at once. Inside it, the exception from
    // GetNotifexHeaders would be retried like a connection failure.
    if (!HasClientKey()) {
        CV_THROW(xMissingLoginInformation,
                 "The push-notification client key is not set: change notices cannot be sent or received.");
    }
    const CStr body = FormatEventBody(message);
    const CStr path = "/" + channel;
    for (int attempt = 1;; ++attempt) {
        VelmorHTTPResult result;
        try {
            // Signed anew for each attempt, as the date is part of the signature and the pauses
            // make it older.
            CStr headers = GetNotifexHeaders(channel);
            postClient.PostString(result, true, GetServiceHost(ServiceHostNotifex), path, headers, body,
                                  kPostLowSpeedSeconds);
        } catch (CVException& failure) {
            // Four attempts with three pauses of 2 seconds: a Post that keeps failing blocks its
            // caller for at least 6 seconds before it throws.
            if (attempt >= kPostAttempts) {
                CV_RETHROW(failure);
            }
            HTTPSleepMs(kPostPauseMs);
            continue;
        }
        // Any answer from the server ends the call. A status other than 200 is only logged,
        // neither retried nor reported to the caller.
        if (result.status != 200) {
            VELMOR_DEBUG_PRINT(4, "EventServer: Could not broadcast event: %s (%d)",
                               static_cast<const char*>(result.body), result.status);
        }
        return;
    }
}

void NotifexClientSingleton::AddObserver(INotifexObserver* observer, const CStr& channel)
{
    if (observer == nullptr) {
        CV_THROW(xAssertFailed, "observer != NULL");
    }
    // A poll cycle holds this lock during its requests, so subscribing from another thread can
    // wait until the cycle has finished.
    VAutoMutex scope(&observerLock);
    std::vector<INotifexObserver*>& list = observers[channel];
    // An observer added again moves to the end of the list instead of appearing twice, so it gets
    // each message once.
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == observer) {
            list.erase(it);
            break;
        }
    }
    list.push_back(observer);
}

void NotifexClientSingleton::RemoveObserver(INotifexObserver* observer, const CStr& channel)
{
    {
        VAutoMutex scope(&observerLock);
        auto found = observers.find(channel);
        if (found == observers.end()) {
            return;
        }
        std::vector<INotifexObserver*>& list = found->second;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == observer) {
                if (list.size() == 1) {
                    // The last observer takes the channel's entry with it, otherwise the poller
                    // would go on asking for a channel nobody listens to. The sequence number
                    // stays, so a later subscription continues where this one ended.
                    observers.erase(found);
                } else {
                    list.erase(it);
                }
                break;
            }
        }
    }
    // Waits only after observerLock has been released: DoWork holds deliveryLock while
    // IsSubscribed takes observerLock, so waiting with observerLock held would deadlock.
    WaitForRunningDelivery();
}

void NotifexClientSingleton::RemoveObservers(const CStr& channel)
{
    {
        VAutoMutex scope(&observerLock);
        observers.erase(channel);
    }
    WaitForRunningDelivery();
}

bool NotifexClientSingleton::IsSubscribed(INotifexObserver* observer, const CStr& channel)
{
    VAutoMutex scope(&observerLock);
    auto found = observers.find(channel);
    if (found == observers.end()) {
        return false;
    }
    for (INotifexObserver* subscribed : found->second) {
        if (subscribed == observer) {
            return true;
        }
    }
    return false;
}

void NotifexClientSingleton::WaitForRunningDelivery()
{
    if (pollingThread.load() == GetCurrentThreadId()) {
        return;
    }
    // Taking the lock is the whole effect: it is granted once the callback in progress has
    // returned. Later jobs check the subscription again for themselves.
    VAutoMutex wait(&deliveryLock);
}

void NotifexClientSingleton::SetProxyServer(const CStr& proxy)
{
    // One lock around both calls, so two concurrent callers cannot leave the clients with
    // different proxies.
    VAutoMutex scope(&proxyLock);
    postClient.SetProxyServer(proxy);
    pollClient.SetProxyServer(proxy);
}

void NotifexClientSingleton::Cleanup()
{
    // The poller may never have been started. It must be stopped before observerLock is taken,
    // because its cycle needs that lock to finish and the wait would never end.
    if (AsyncThreadRunning()) {
        ShutdownAndWait();
    }
    {
        VAutoMutex scope(&observerLock);
        observers.clear();
    }
    WaitForRunningDelivery();
}

// ---------------------------------------------------------------------------------------------
// The poller

void NotifexClientSingleton::ExecuteAsyncThread()
{
    while (WaitForNextCycle()) {
        RunPollCycle();
    }
}

bool NotifexClientSingleton::WaitForNextCycle()
{
    for (int seconds = 1;; ++seconds) {
        // Sleeps in half seconds so that a shutdown is noticed quickly; a sleep that reports false
        // ends the poller.
        if (!BackgroundSleepMs(500) || !BackgroundSleepMs(500)) {
            return false;
        }
        // Worked out anew every second, so when the quick period runs out during a wait, that same
        // wait stretches to the idle length.
        int limit = quickPollingDeadline.load() > Now() ? kQuickPollSeconds : kIdlePollSeconds;
        if (seconds >= limit) {
            return true;
        }
    }
}

void NotifexClientSingleton::RunPollCycle()
{
    // Held for the whole cycle, requests included. PollChannel and NotifyPollingError rely on it
    // and do not lock for themselves.
    VAutoMutex scope(&observerLock);
    // Marks this thread as the poll cycle's: an unsubscription from inside it must not wait for
    // a delivery, which may itself be waiting for observerLock.
    struct PollingThreadMark {
        std::atomic<long>& thread;
        explicit PollingThreadMark(std::atomic<long>& t) : thread(t) { thread = GetCurrentThreadId(); }
        ~PollingThreadMark() { thread = 0; }
    } mark(pollingThread);
    // The channels as they stand when the cycle starts: an observer that breaks the rule and
    // unsubscribes from inside OnPollingError cannot pull the list from under the loop.
    const ObserverMap channels = observers;
    try {
        for (const auto& entry : channels) {
            if (AsyncShutdownRequested()) {
                break;
            }
            PollChannel(entry.first, entry.second);
        }
    } catch (CVException& failure) {
        // An exception from one channel ends the cycle for the remaining ones too, and the
        // observers of every channel are told. A malformed answer is handled inside PollChannel
        // and concerns that channel alone.
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, failure, "EventServer: Invalid event or connection error");
        for (const auto& entry : channels) {
            NotifyPollingError(entry.second, failure);
        }
    }
}

void NotifexClientSingleton::PollChannel(const CStr& channel, const std::vector<INotifexObserver*>& channelObservers)
{
    // A reference into the map, so raising it below is what the next cycle's request will send.
    int64_t& last = lastSequence[channel];  // a new channel starts at 0
    CStr path;
    path.Format("/%s?lastKnownSequenceNumber=%ld", static_cast<const char*>(channel), last);
    VelmorHTTPResult result;
    pollClient.Get(result, true, GetServiceHost(ServiceHostNotifex), path, GetNotifexHeaders(channel),
                   kPollLowSpeedSeconds);
    // The request may have taken a while. If a shutdown came meanwhile, the answer is dropped
    // before the sequence number moves.
    if (AsyncShutdownRequested()) {
        return;
    }

    VXMLDoc document;
    if (document.ParseDocument(result.body, true) != 1 || document.GetRootElement() == nullptr) {
        VELMOR_DEBUG_PRINT(3, "EventServer: Received an incorrectly-formatted event.");
        CVException malformed(xXMLParseFailed, __FILE__, __LINE__, "", "xXMLParseFailed", nullptr,
                              "Received an incorrectly-formatted event.");
        NotifyPollingError(channelObservers, malformed);
        return;
    }
    VXMLElement* events = document.GetElementByPath("Events");
    // A well-formed answer without this element carries no events; it is not an error and does not
    // prolong quick polling.
    if (events == nullptr) {
        return;
    }
    bool anyEvent = false;
    for (VXMLElement* event = events->children.BeginIteration(); event != nullptr;
         event = events->children.NextItem(event)) {
        if (AsyncShutdownRequested()) {
            // The loop is left before NextItem has returned null, so the iteration has to be ended
            // explicitly.
            events->children.CancelIteration();
            break;
        }
        anyEvent = true;
        if (VXMLElement* sequence = event->GetChildByName("SequenceNumber")) {
            int64_t number = strtoll(sequence->GetData(), nullptr, 10);
            // Only ever raised: with last at 7, events numbered 8 and 6 leave it at 8. Text that
            // is not a number reads as 0 and changes nothing.
            if (number > last) {
                last = number;
            }
        }
        if (VXMLElement* message = event->GetChildByName("Message")) {
            CStr text(message->GetData());
            try {
                for (INotifexObserver* observer : channelObservers) {
                    // Only queued here; the callback runs on the worker, so a slow observer does
                    // not hold up polling.
                    notifier.BeginNotify(observer, text, channel);
                }
            } catch (CVException& failure) {
                failure.AddStackTrace(__FILE__, __LINE__, "");
                VELMOR_DEBUG_EXCEPTION(2, ExceptionError, failure, "Error");
            }
        }
    }
    if (anyEvent) {
        // Each cycle that brings an event restarts the quick period from now, so a busy channel
        // keeps the short interval for all channels.
        quickPollingDeadline.store(Now() + kQuickPollingPeriodSeconds);
    }
}

void NotifexClientSingleton::NotifyPollingError(const std::vector<INotifexObserver*>& targets, const CVException& error)
{
    // Runs on the poller thread with observerLock held but not deliveryLock, so an observer can
    // get this call while the worker is inside its OnNotifexMessage. One that throws ends the
    // round for those after it in the list.
    try {
        for (INotifexObserver* observer : targets) {
            observer->OnPollingError(error);
        }
    } catch (CVException& failure) {
        failure.AddStackTrace(__FILE__, __LINE__, "");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, failure, "Error");
    }
}

// ---------------------------------------------------------------------------------------------
// Inspection

int64_t NotifexClientSingleton::GetLastSequence(const CStr& channel)
{
    VAutoMutex scope(&observerLock);
    // Uses find rather than the index operator, so asking about an unknown channel does not create
    // an entry for it.
    auto found = lastSequence.find(channel);
    return found == lastSequence.end() ? 0 : found->second;
}

std::vector<CStr> NotifexClientSingleton::GetChannels()
{
    VAutoMutex scope(&observerLock);
    std::vector<CStr> names;
    for (const auto& entry : observers) {
        names.push_back(entry.first);
    }
    return names;
}

std::vector<INotifexObserver*> NotifexClientSingleton::GetObservers(const CStr& channel)
{
    VAutoMutex scope(&observerLock);
    auto found = observers.find(channel);
    // A copy of the list; the pointers in it say nothing about how long the observers live.
    return found == observers.end() ? std::vector<INotifexObserver*>() : found->second;
}

bool NotifexClientSingleton::QuickPolling() const
{
    return quickPollingDeadline.load() > Now();
}

bool NotifexClientSingleton::WaitForDeliveries(int seconds)
{
    bool drained = notifier.PauseAndDrain(seconds);
    // Resumed even when the time ran out, otherwise a failed wait would leave deliveries stopped.
    notifier.UnpauseQueue();
    return drained;
}

// ---------------------------------------------------------------------------------------------
// Facade

void NotifexClient::Post(const CStr& message, const CStr& channel)
{
    // Like the other facade calls, it goes through Instance(), so the first use creates the client
    // and starts its threads.
    NotifexClientSingleton::Instance().Post(message, channel);
}

void NotifexClient::AddObserver(INotifexObserver* observer, const CStr& channel)
{
    NotifexClientSingleton::Instance().AddObserver(observer, channel);
}

void NotifexClient::RemoveObserver(INotifexObserver* observer, const CStr& channel)
{
    NotifexClientSingleton::Instance().RemoveObserver(observer, channel);
}

void NotifexClient::RemoveObservers(const CStr& channel)
{
    NotifexClientSingleton::Instance().RemoveObservers(channel);
}

void NotifexClient::SetProxyServer(const CStr& proxy)
{
    // The setting belongs to the current client; one created after ReleaseInstance has to be given
    // its proxy again.
    NotifexClientSingleton::Instance().SetProxyServer(proxy);
}
