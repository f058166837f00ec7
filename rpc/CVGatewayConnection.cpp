// The messaging gateway client: connect and receive loop, posting, reply waits, channels,
// handlers and observers. The frame codec is CVGatewayMessage.cpp.
#include "CVGatewayConnection.h"

#include <algorithm>
#include <cstring>

#include "ServerSideSettings.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"

namespace {

const int kConnectCheckMs = 500;
// Whole seconds, as the reply wait compares them with Now(). They limit silence and not the total
// time: a long reply that keeps arriving extends the wait.
const int kJoinTimeoutSeconds = 15;
const int kLeaveTimeoutSeconds = 30;
// Replies kept for their callers at most; only a burst of replies to live waits comes near it.
const int kMaxKeptReplies = 64;

CStr QueryValue(const char* text)
{
    return URLEncode(text, true, true, kURLSafeCharacters, kURLHexDigitsLower);
}

}  // namespace

CVGatewayConnection::CVGatewayConnection()
    : AsyncThread("CVGatewayConnection"), m_NextRequestID(1), m_ReplySemaphore(0), m_WaiterCount(0),
      m_ReplyWaitStepMs(1000), m_Connected(false), m_FirstPoll(true), m_PollPending(false), m_PollAnswered(false),
      m_ThreadEnded(false), m_ConnectSignal(0), m_LastSentPacketNumber(255), m_Receiver(this),
      m_ConnectErrorActivityID(0)
{
    memset(m_OwnAddress.bytes, 0, sizeof(m_OwnAddress.bytes));
    m_ReceiveClient.SetKeepAlive(true);
    m_SendClient.SetKeepAlive(true);
    // A packet is small and the gateway takes it at once: no round trip for "100-continue".
    m_SendClient.useExpectContinue = false;
}

CVGatewayConnection::~CVGatewayConnection()
{
    {
        VAutoMutex scope(&m_ChannelLock);
        m_Channels.clear();
    }
    ShutdownAndWait();
    m_Responses.Clear(false);
}

// ---------------------------------------------------------------------------------------------
// Settings

void CVGatewayConnection::SetLoginTicket(const char* ticket)
{
    // The proxy and host are fetched before m_SettingsLock is taken: GetPackedProxy takes that
    // lock itself, and the settings lookup is given the proxy and should not hold up other users
    // of the lock.
    CStr proxy = GetPackedProxy();
    CStr fallback = GetServiceHost(ServiceHostGateway);
    CStr host = ServerSideSettings::Instance().GetSetting("gatewayserver", fallback, proxy, -1);
    host.AllTrim(" \t\r\n");
    VAutoMutex scope(&m_SettingsLock);
    m_LoginTicket = ticket ? ticket : "";
    // A blank or whitespace-only setting falls back to the default host. The new ticket does not
    // alter an existing m_ReceiveQuery: it is used once that query is empty, after ForgetToken or
    // a failed Connect.
    m_GatewayHost = host.NotEmpty() ? host : fallback;
}

CStr CVGatewayConnection::GetLoginTicket() const
{
    VAutoMutex scope(&m_SettingsLock);
    return m_LoginTicket;
}

CStr CVGatewayConnection::GetGatewayHost() const
{
    VAutoMutex scope(&m_SettingsLock);
    return m_GatewayHost;
}

void CVGatewayConnection::SetProxy(const char* packedProxy)
{
    {
        VAutoMutex scope(&m_SettingsLock);
        m_PackedProxy = packedProxy ? packedProxy : "";
    }
    m_ReceiveClient.SetProxyServer(packedProxy);
    m_SendClient.SetProxyServer(packedProxy);
}

CStr CVGatewayConnection::GetPackedProxy() const
{
    VAutoMutex scope(&m_SettingsLock);
    return m_PackedProxy;
}

// Gives repeated connect failures one shared ID until a successful Connect resets it to 0. If two
// threads allocate at once, compare_exchange_strong lets one win and loads the winner's value into
// `id` for the other, so both return the same ID; the loser's number goes unused.
int CVGatewayConnection::GatewayConnectExceptionActivityID()
{
    int id = m_ConnectErrorActivityID.load();
    if (id == 0) {
        int fresh = CVException::AllocateExceptionActivityID();
        id = m_ConnectErrorActivityID.compare_exchange_strong(id, fresh) ? fresh : id;
    }
    return id;
}

CStr CVGatewayConnection::ChannelNameForPublicKey(const char* key)
{
    CStr name;
    name.Format("acct:%s", key ? key : "");
    return name;
}

// ---------------------------------------------------------------------------------------------
// The own address

namespace {

// The second connection's handler: takes the address of the first message that carries the
// expected text.
class OwnAddressCatcher : public CVGatewayMessageHandler {
public:
    explicit OwnAddressCatcher(const CStr& text) : m_Text(text), m_Arrived(0) {}

    void OnGatewayMessage(CVGatewayConnection*, CVGatewayMessage* message) override
    {
        // Other traffic can reach the handler; the random text marks the one message that
        // LearnOwnAddress sent.
        if (message->contents != m_Text) {
            return;
        }
        {
            VAutoMutex scope(&m_Lock);
            if (m_Found) {
                return;
            }
            m_Address = message->address;
            m_Found = true;
        }
        m_Arrived.Post();
    }

    // m_Found, read under the lock, decides the result and not the semaphore, so a message that
    // arrives right at the time limit still counts. On false, `address` receives a value that must
    // not be used.
    bool Wait(int seconds, CVGatewayAddress& address)
    {
        m_Arrived.TimedWait(seconds * 1000);
        VAutoMutex scope(&m_Lock);
        address = m_Address;
        return m_Found;
    }

private:
    const CStr m_Text;
    VSemaphore m_Arrived;
    VFastMutex m_Lock;
    bool m_Found = false;         // under m_Lock
    CVGatewayAddress m_Address;  // under m_Lock
};

}  // namespace

// Finds this connection's address by looking from outside: a second connection, the probe, joins a
// randomly named channel, this connection joins the same one and sends a random text to it, and
// the address that the text carries on arrival at the probe is this connection's own. This
// connection must already be connected. The address is stored only when the text arrived in time;
// otherwise the method throws.
CVGatewayAddress CVGatewayConnection::LearnOwnAddress()
{
    char random[33];
    GetRandomHexString(random, 32);
    CStr channelName;
    channelName.Format("probe:%s", random);
    GetRandomHexString(random, 32);
    const CStr text(random);

    CVGatewayConnection probe;
    probe.SetProxy(GetPackedProxy());
    {
        VAutoMutex mine(&m_SettingsLock);
        VAutoMutex its(&probe.m_SettingsLock);
        probe.m_LoginTicket = m_LoginTicket;
        probe.m_GatewayHost = m_GatewayHost;
    }
    // Declared after `probe` and so destroyed before it, while the probe's thread may still run:
    // each path has to unregister the catcher before leaving.
    OwnAddressCatcher catcher(text);
    probe.RegisterProtocolHandler(GatewayProtocolMatchmaker, &catcher);
    CVGatewayAddress found;
    bool known = false;
    try {
        probe.Connect();
        // Connect can return without a connection, when re-joining a channel fails, so its return
        // alone is no proof.
        if (!probe.IsConnected()) {
            CV_THROW(xGatewayTransport, "Connection to gateway failed.");
        }
        // The probe joins first, so that it is already a member when the text is sent.
        CVGatewayAddress channel = probe.JoinChannel(channelName);
        JoinChannel(channelName);
        CVGatewayMessage message = CreateMessage(channel, GatewayProtocolMatchmaker, GatewayMessageRequest, text);
        SendMessage(&message);
        known = catcher.Wait(kOwnAddressWaitSeconds, found);
    } catch (CVException& failure) {
        LeaveChannel(channelName);
        probe.LeaveChannel(channelName);
        probe.UnregisterProtocolHandler(GatewayProtocolMatchmaker, &catcher);
        CV_RETHROW(failure);
    }
    LeaveChannel(channelName);
    probe.LeaveChannel(channelName);
    probe.UnregisterProtocolHandler(GatewayProtocolMatchmaker, &catcher);
    probe.Disconnect();
    if (!known) {
        CV_THROW(xGatewayTransport, "The relay did not tell this party's own address.");
    }
    VAutoMutex scope(&m_SettingsLock);
    m_OwnAddress = found;
    m_OwnAddressKnown = true;
    return found;
}

bool CVGatewayConnection::GetOwnAddress(CVGatewayAddress& address) const
{
    VAutoMutex scope(&m_SettingsLock);
    address = m_OwnAddress;
    return m_OwnAddressKnown;
}

// Hashes the 16 challenge bytes, then the monitor's address, then the service's, with MD5. Whoever
// checks the signature must feed the same three parts in this order; swapping two different
// addresses changes the input, which ties the digest to the roles.
void MatchmakerDigestToSign(const unsigned char challenge[16], const CVGatewayAddress& monitor,
                            const CVGatewayAddress& service, unsigned char digest[16])
{
    MD5Helper md5;
    md5.UpdateHash(challenge, 16);
    md5.UpdateHash(monitor.bytes, sizeof(monitor.bytes));
    md5.UpdateHash(service.bytes, sizeof(service.bytes));
    md5.FinalizeHash(digest);
}

// ---------------------------------------------------------------------------------------------
// Connect and the receive loop

void CVGatewayConnection::Connect()
{
    // A running receive thread means connected or connecting, and then nothing is reset.
    if (AsyncThreadRunning()) {
        return;
    }
    // SendMessage increments before use, so the first request of a connection gets 2.
    __atomic_store_n(&m_NextRequestID, 1L, __ATOMIC_SEQ_CST);
    {
        VAutoMutex scope(&m_SendLock);
        m_LastSentPacketNumber = 255;
    }
    {
        VAutoMutex scope(&m_SettingsLock);
        // The queries survive Disconnect, so a later Connect comes back with the same token.
        // Receiving and sending must carry the same token, because they are separate HTTP requests
        // that stand for one party.
        if (m_ReceiveQuery.IsEmpty()) {
            char token[33];
            GetRandomHexString(token, 32);
            m_ReceiveQuery.Format("ticket=%s&token=%s", static_cast<const char*>(QueryValue(m_LoginTicket)),
                                  static_cast<const char*>(QueryValue(token)));
            m_SendQuery.Format("token=%s", static_cast<const char*>(QueryValue(token)));
        }
    }
    m_Connected = false;
    m_RefusedPollStatus = 0;
    m_Receiver.Reset();
    m_ThreadEnded = false;
    while (m_ConnectSignal.TryWait()) {
    }
    StartAsyncThread(false);
    // A thread that never started would set neither flag, and the loop below would not end.
    if (!AsyncThreadRunning()) {
        m_ThreadEnded = true;
    }
    // There is no overall time limit here: the loop ends when a poll is answered or when the
    // receive thread gives up and sets m_ThreadEnded. The timed wait re-checks both flags even
    // without a signal.
    while (!m_Connected.load() && !m_ThreadEnded.load()) {
        m_ConnectSignal.TimedWait(kConnectCheckMs);
    }
    if (!m_Connected.load()) {
        WaitForAsyncShutdown();
        {
            VAutoMutex scope(&m_SettingsLock);
            m_ReceiveQuery.Empty();
            m_SendQuery.Empty();
            // The next token is another party to the relay.
            m_OwnAddressKnown = false;
        }
        CVException failure(xGatewayTransport, __FILE__, __LINE__, "", "xGatewayTransport", nullptr,
                            "Connection to gateway failed.");
        failure.exceptionActivityID = GatewayConnectExceptionActivityID();
        CV_RETHROW(failure);
    }

    // Names are copied because JoinChannel waits for the gateway and takes m_ChannelLock itself;
    // holding it meanwhile would also block OnGatewayPacketAccepted, which needs it for membership
    // notices.
    std::vector<CStr> names;
    {
        VAutoMutex scope(&m_ChannelLock);
        for (const CVGatewayChannel& channel : m_Channels) {
            names.push_back(channel.name);
        }
    }
    for (const CStr& name : names) {
        try {
            JoinChannel(name);
        } catch (CVException& e) {
            e.exceptionActivityID = GatewayConnectExceptionActivityID();
            e.AddStackTrace(__FILE__, __LINE__, "");
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error re-joining channel %s", static_cast<const char*>(name));
            // One failed re-join drops the whole connection and returns without an exception and
            // without telling observers of a connection, so callers check IsConnected after
            // Connect.
            ShutdownAndWait();
            return;
        }
    }

    int reported = m_ConnectErrorActivityID.exchange(0);
    if (reported != 0) {
        VAutoMutex scope(&debugLock);
        ExternClearException(reported);
    }
    NotifyObservers(true);
}

void CVGatewayConnection::Disconnect()
{
    ShutdownAndWait();
}

void CVGatewayConnection::ForgetToken()
{
    if (AsyncThreadRunning()) {
        return;
    }
    VAutoMutex scope(&m_SettingsLock);
    m_ReceiveQuery.Empty();
    m_SendQuery.Empty();
    m_OwnAddressKnown = false;
}

void CVGatewayConnection::MarkConnected()
{
    if (!m_Connected.exchange(true)) {
        VELMOR_DEBUG_PRINT(1, "Connection to gateway established.");
        m_ConnectSignal.Post();
    }
    m_PollPending = false;
    m_FirstPoll = false;
}

void CVGatewayConnection::OnPollData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<CVGatewayConnection*>(context.userData)->OnMessageData(data, length);
}

void CVGatewayConnection::OnPollHeaders(int status, int64_t, CStr, void* context)
{
    CVGatewayConnection* self = static_cast<CVGatewayConnection*>(context);
    if (status >= 200 && status <= 299) {
        self->m_PollAnswered = true;
        self->m_RefusedPollStatus = 0;
        self->MarkConnected();
    }
}

void CVGatewayConnection::OnPollProgress(void* context)
{
    CVGatewayConnection* self = static_cast<CVGatewayConnection*>(context);
    // The HTTP client reports progress before the gateway has answered, even while it connects:
    // only an answered poll counts as a connection.
    if (self->m_PollAnswered.load()) {
        self->MarkConnected();
    }
    // Progress reports are where a shutdown request reaches a poll that is waiting for data; the
    // exception unwinds the client's Stream and is recognized in ExecuteAsyncThread.
    if (self->AsyncShutdownRequested()) {
        CV_THROW(xOperationAborted, "Shutdown.");
    }
}

void CVGatewayConnection::OnGatewayDataArrived()
{
    MarkConnected();
}

// Runs one long poll after another. A poll that ends with success is followed at once by the next;
// the first failure ends the thread, and reconnecting is left to another Connect. Only a failure
// outside a shutdown is told to the observers, on this thread.
void CVGatewayConnection::ExecuteAsyncThread()
{
    while (!AsyncShutdownRequested()) {
        m_PollPending = true;
        m_PollAnswered = false;
        CStr host;
        CStr path("/gateway/receive?");
        {
            VAutoMutex scope(&m_SettingsLock);
            host = m_GatewayHost;
            path += m_ReceiveQuery;
        }
        try {
            VelmorHTTPResult result;
            m_ReceiveClient.Stream(result, true, host, path, nullptr, 0, OnPollData, OnPollHeaders, this,
                                   OnPollProgress, this, kReceiveStallSeconds);
            if (!result.IsSuccess()) {
                m_RefusedPollStatus = result.status;
                // A refused poll (a stale ticket, say) is a failure: asking again at once would
                // only hammer the gateway.
                throw CVException(xGatewayTransport, __FILE__, __LINE__, "", "xGatewayTransport",
                                  "The gateway refused the connection", result.status, result.headers, result.body);
            }
        } catch (CVException& e) {
            if (e.HasNestedException(xOperationAborted)) {
                break;
            }
            // Logs a failure while m_FirstPoll is still set or after the current poll was
            // answered. A later poll that fails unanswered, with m_PollPending still true, is told
            // to the observers but not logged here.
            if (m_FirstPoll.load() || !m_PollPending.load()) {
                e.AddStackTrace(__FILE__, __LINE__, "");
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Error connecting to gateway.");
            }
            if (!AsyncShutdownRequested()) {
                NotifyObservers(false);
            }
            break;
        }
    }
    // Order matters: m_Connected must be false before the waiters wake, or they would go back to
    // sleep, and m_ThreadEnded must be set before the post that lets Connect look at it.
    m_Connected = false;
    m_PollPending = false;
    m_FirstPoll = false;
    WakeWaiters();
    m_ThreadEnded = true;
    m_ConnectSignal.Post();
}

void CVGatewayConnection::NotifyObservers(bool connected)
{
    // Iterates over a copy without the lock, so an observer can register or unregister from inside
    // its call without disturbing the loop.
    std::vector<CVGatewayConnectionObserver*> observers;
    {
        VAutoMutex scope(&m_ObserverLock);
        observers = m_Observers;
    }
    for (CVGatewayConnectionObserver* observer : observers) {
        try {
            if (connected) {
                observer->OnGatewayConnected();
            } else {
                observer->OnGatewayConnectionLost();
            }
        } catch (CVException& e) {
            e.AddStackTrace(__FILE__, __LINE__, "");
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
        }
    }
}

void CVGatewayConnection::RegisterConnectionObserver(CVGatewayConnectionObserver* observer)
{
    VAutoMutex scope(&m_ObserverLock);
    m_Observers.push_back(observer);
}

void CVGatewayConnection::UnregisterConnectionObserver(CVGatewayConnectionObserver* observer)
{
    VAutoMutex scope(&m_ObserverLock);
    m_Observers.erase(std::remove(m_Observers.begin(), m_Observers.end(), observer), m_Observers.end());
}

// ---------------------------------------------------------------------------------------------
// Received messages

void CVGatewayConnection::OnGatewayPacketAccepted(const CVGatewayMessage& packet)
{
    // The postmaster's membership notices: the text ends with "one"; ">" first means that other
    // members are present.
    if (packet.protocol != GatewayProtocolPostmaster || packet.messageType != GatewayMessageRequest ||
        !packet.contents.EndsWith("one")) {
        return;
    }
    VAutoMutex scope(&m_ChannelLock);
    // The text "one" gives state 1 and ">one" gives 2, the same meaning that JoinChannel stores
    // from the gateway's reply.
    for (CVGatewayChannel& channel : m_Channels) {
        if (channel.address == packet.address) {
            channel.state = packet.contents.StartsWith('>') ? 2 : 1;
        }
    }
}

bool CVGatewayConnection::AdmitsRPCSender(const CVGatewayAddress&)
{
    return true;
}

bool CVGatewayConnection::OnGatewayRPCPacket(const CVGatewayMessage& packet)
{
    return AdmitsRPCSender(packet.address);
}

// Takes ownership of a complete message. A reply either joins m_Responses for PopResponseTo or is
// released here; other types go to the handlers and are then released, so a handler copies what it
// needs and keeps no pointer.
void CVGatewayConnection::OnGatewayMessageComplete(CVGatewayMessage* message)
{
    if (message->messageType == GatewayMessageReply) {
        CVGatewayMessage* dropped = nullptr;
        bool kept = false;
        m_Responses.Lock();
        // Request numbers are small and predictable, and every party on a channel can send to
        // this one: a reply counts only from the address its request went to.
        auto awaited = m_AwaitedReplies.find(message->requestID);
        if (awaited != m_AwaitedReplies.end() && awaited->second == message->address) {
            m_Responses.PutRear(message);
            kept = true;
            // With 64 kept, the 65th pushes out the oldest, so uncollected replies cannot pile up.
            // The dropped one is released after the lock is given back.
            if (m_Responses.Count() > kMaxKeptReplies) {
                dropped = m_Responses.RemoveFirst();
            }
        }
        m_Responses.Unlock();
        if (!kept) {
            VELMOR_DEBUG_PRINT(4, "Dropped a gateway reply that nobody waits for from its sender (requestID=%u)",
                               message->requestID);
            m_Receiver.ReleaseMessage(message);
        }
        if (dropped != nullptr) {
            VELMOR_DEBUG_PRINT(3, "Dropped an uncollected gateway reply (requestID=%u)", dropped->requestID);
            m_Receiver.ReleaseMessage(dropped);
        }
        WakeWaiters();
        return;
    }

    // Delivered under the handler lock, so that once UnregisterProtocolHandler has returned no
    // call of that handler is still running (the lock is recursive: a handler may unregister).
    {
        VAutoMutex scope(&m_HandlerLock);
        // There is no break after a match: each handler registered for the protocol gets the
        // message, and one that throws a CVException does not keep it from the others.
        for (const HandlerSlot& slot : m_Handlers) {
            if (slot.handler == nullptr || slot.protocol != message->protocol) {
                continue;
            }
            try {
                slot.handler->OnGatewayMessage(this, message);
            } catch (CVException& e) {
                e.AddStackTrace(__FILE__, __LINE__, "");
                VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
            }
        }
    }
    m_Receiver.ReleaseMessage(message);
}

void CVGatewayConnection::WakeWaiters()
{
    // All waiters share one semaphore and a post names no request, so there is one post per waiter
    // and each looks for its own reply. A post taken by the wrong waiter costs only a wait step.
    long waiters = __atomic_load_n(&m_WaiterCount, __ATOMIC_SEQ_CST);
    if (waiters > 0) {
        m_ReplySemaphore.Post(static_cast<int>(waiters));
    }
}

bool CVGatewayConnection::RegisterProtocolHandler(CVGatewayProtocol protocol, CVGatewayMessageHandler* handler)
{
    VAutoMutex scope(&m_HandlerLock);
    // Registering the same pair again succeeds without a second slot, so a message is not
    // delivered twice; false means that every slot is taken.
    for (const HandlerSlot& slot : m_Handlers) {
        if (slot.handler == handler && slot.protocol == protocol) {
            return true;
        }
    }
    for (HandlerSlot& slot : m_Handlers) {
        if (slot.handler == nullptr) {
            slot.protocol = protocol;
            slot.handler = handler;
            return true;
        }
    }
    return false;
}

bool CVGatewayConnection::UnregisterProtocolHandler(CVGatewayProtocol protocol, CVGatewayMessageHandler* handler)
{
    VAutoMutex scope(&m_HandlerLock);
    for (HandlerSlot& slot : m_Handlers) {
        if (slot.handler == handler && slot.protocol == protocol) {
            slot = HandlerSlot();
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Sending

CVGatewayMessage CVGatewayConnection::CreateMessage(const CVGatewayAddress& to, CVGatewayProtocol protocol,
                                                    CVGatewayMessageType type, const CStr& payload)
{
    return CreateGatewayMessage(to, protocol, type, payload);
}

// Posts the message as packets of at most kGatewayMaxPacketPayload bytes: with a maximum of P, 2P
// + 10 bytes go out as P, P and 10. m_SendLock is held for the whole message, so packets of
// different messages do not mix and their numbers follow one another. An empty message posts
// nothing. A failure midway leaves the earlier packets sent.
void CVGatewayConnection::SendMessage(CVGatewayMessage* message)
{
    VAutoMutex scope(&m_SendLock);
    if (message->composedLength != message->contents.Len()) {
        CV_THROW(xAssertFailed, "msg->composedLength == msg->contents.Len()");
    }
    CStr host;
    CStr path("/gateway/send?");
    {
        VAutoMutex settings(&m_SettingsLock);
        if (m_SendQuery.IsEmpty()) {
            CV_THROW(xGatewayTransport, "Not connected to the gateway: connect before sending.");
        }
        host = m_GatewayHost;
        path += m_SendQuery;
    }
    uint32_t offset = 0;
    while (offset < message->composedLength) {
        message->packetLength =
            static_cast<uint16_t>(std::min<uint32_t>(kGatewayMaxPacketPayload, message->composedLength - offset));
        message->packetNumber = ++m_LastSentPacketNumber;
        GetMessageDataInfo info;
        info.Start(message, offset);
        try {
            PostPacket(info, host, path);
        } catch (CVException& e) {
            CV_RETHROW(e);
        }
        offset += message->packetLength;
    }
}

void CVGatewayConnection::PostPacket(GetMessageDataInfo& info, const CStr& host, const CStr& path)
{
    for (int attempt = 1;; ++attempt) {
        VelmorHTTPResult result;
        try {
            // Each attempt has to send the body from its beginning again. A repeated packet keeps
            // its number, since the number was assigned before the first attempt.
            info.position = 0;
            m_SendClient.Post(result, true, host, path, nullptr, info.BodyLength(), GatewayPacketBodyReader, &info,
                              GatewayPacketBodyRestart, &info, kSendStallSeconds);
        } catch (CVException& e) {
            e.AddStackTrace(__FILE__, __LINE__, "");
            if (attempt >= kPostAttempts) {
                CV_RETHROW(e);
            }
            continue;
        }
        // This check is outside the try, so a refusal is thrown at once and not repeated; only
        // exceptions from the post use up attempts.
        if (!result.IsSuccess()) {
            throw CVException(xGatewayTransport, __FILE__, __LINE__, "", "xGatewayTransport",
                              "The gateway refused a message", result.status, result.headers, result.body);
        }
        return;
    }
}

// Moves the reply to `requestID` out of the kept replies into the caller's message; false means
// that it has not arrived. The lock covers only the search and removal: once removed, the message
// can no longer be found by another waiter or dropped as the oldest.
bool CVGatewayConnection::PopResponseTo(uint32_t requestID, CVGatewayMessage* reply)
{
    CVGatewayMessage* found = nullptr;
    m_Responses.Lock();
    for (CVGatewayMessage* item = m_Responses.BeginIteration(); item != nullptr; item = m_Responses.NextItem(item)) {
        if (item->requestID == requestID && item->messageType == GatewayMessageReply) {
            found = item;
            m_Responses.CancelIteration();
            break;
        }
    }
    if (found != nullptr) {
        m_Responses.Remove(found);
    }
    m_Responses.Unlock();
    if (found == nullptr) {
        return false;
    }
    bool whole = found->composedLength == found->contents.Len();
    if (whole) {
        reply->CopyFrom(*found);
    }
    m_Receiver.ReleaseMessage(found);
    if (!whole) {
        CV_THROW(xAssertFailed, "msg->composedLength == msg->contents.Len()");
    }
    return true;
}

// From here on a late reply to this number is dropped on arrival in OnGatewayMessageComplete.
void CVGatewayConnection::StopAwaiting(uint32_t requestID)
{
    m_Responses.Lock();
    m_AwaitedReplies.erase(requestID);
    m_Responses.Unlock();
}

// Sends a request and waits for its reply: registers the number with the address it goes to,
// posts, then alternates between looking in m_Responses and sleeping. `timeout` is in the unit of
// Now(), and the channel calls pass seconds. Returns true or throws; success, timeout, a lost
// connection and a CVException all remove the registration.
bool CVGatewayConnection::SendMessage(CVGatewayMessage* request, CVGatewayMessage* reply, int timeout)
{
    uint32_t requestID = static_cast<uint32_t>(InterlockedIncrement(&m_NextRequestID));
    request->requestID = requestID;
    // Awaited before it is posted: the reply may come back before the post returns.
    m_Responses.Lock();
    m_AwaitedReplies[requestID] = request->address;
    m_Responses.Unlock();
    // Only a gateway that was there when the post went out can be lost by it; one already known
    // to be gone is told as the post's own failure.
    const bool wasConnected = m_Connected.load();
    try {
        SendMessage(request);
    } catch (CVException& e) {
        StopAwaiting(requestID);
        if (wasConnected && e.code != xGatewayTransport && e.IsConnectionException()) {
            // The gateway went while the post was on its way (its answer lost as the gateway
            // went): the caller is told what a waiter is told then.
            e.AddStackTrace(__FILE__, __LINE__, "");
            throw CVException(xGatewayTransport, __FILE__, __LINE__, "", "xGatewayTransport", &e,
                              "Connection to gateway lost.");
        }
        CV_RETHROW(e);
    }

    int64_t start = Now();
    InterlockedIncrement(&m_WaiterCount);
    int64_t lastPartialLength = 0;
    bool collected = false;
    try {
        for (;;) {
            // Looked for before the first sleep, because a reply that came before m_WaiterCount
            // was raised woke nobody.
            if (PopResponseTo(requestID, reply)) {
                collected = true;
                break;
            }
            m_ReplySemaphore.TimedWait(std::max(1, m_ReplyWaitStepMs.load()));
            int64_t now = Now();
            if (now - start >= timeout) {
                // A long reply that is still arriving extends the wait.
                int64_t partial = m_Receiver.PartialReplyLength(requestID, &request->address);
                // With a timeout of 15 and a partial length of 4000 at second 15, the wait starts
                // over; if the length is still 4000 at second 30, it ends. The comparison is with
                // the last look, so only a change extends the wait.
                if (partial >= 0 && partial != lastPartialLength) {
                    lastPartialLength = partial;
                    start = now;
                }
            }
            if (m_Connected.load() && now - start < timeout) {
                continue;
            }
            // A last look, since the reply may have arrived between the check above and the end of
            // the connection or of the time.
            collected = PopResponseTo(requestID, reply);
            break;
        }
    } catch (CVException& e) {
        InterlockedDecrement(&m_WaiterCount);
        StopAwaiting(requestID);
        CV_RETHROW(e);
    }
    InterlockedDecrement(&m_WaiterCount);
    StopAwaiting(requestID);
    if (collected) {
        return true;
    }
    if (m_Connected.load()) {
        CV_THROW(xGatewayTransport, "Message send timed out.");
    }
    CV_THROW(xGatewayTransport, "Connection to gateway lost.");
}

// ---------------------------------------------------------------------------------------------
// Channels

CVGatewayAddress CVGatewayConnection::JoinChannel(const char* name)
{
    CStr channelName(name ? name : "");
    CStr text("join\n");
    text += channelName;
    CVGatewayMessage request =
        CreateMessage(CVGatewayAddressOfPostmaster(), GatewayProtocolPostmaster, GatewayMessageRequest, text);
    CVGatewayMessage reply;
    try {
        SendMessage(&request, &reply, kJoinTimeoutSeconds);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }

    // "<32 hex digits>\n<state>": the channel's address and 1 when no other member is present.
    CStr first;
    CStr second;
    int end = reply.contents.Find('\n');
    if (end < 0) {
        first = reply.contents;
    } else {
        reply.contents.GetLeft(static_cast<unsigned>(end), first);
        reply.contents.GetMiddle(static_cast<unsigned>(end) + 1, reply.contents.Len() - end - 1, second);
        int secondEnd = second.Find('\n');
        if (secondEnd >= 0) {
            second.TruncateAt(static_cast<unsigned>(secondEnd));
        }
    }
    if (first.Len() != 32) {
        CV_THROW(xAssertFailed, "parts->GetAt(0)->Len() == 32");
    }
    CVGatewayAddress address;
    for (int i = 0; i < 16; ++i) {
        int high = HexDigitValue(first[2 * i]);
        int low = HexDigitValue(first[2 * i + 1]);
        if (high < 0 || low < 0) {
            CV_THROW(xGatewayTransport, "The gateway answered a channel join with an address that is not hexadecimal.");
        }
        // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
        address.bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    // Only the number 1 means alone; a missing second line reads as 0 and gives 2.
    int state = atoi(second) == 1 ? 1 : 2;

    VAutoMutex scope(&m_ChannelLock);
    // A known name is updated in place, since a re-join after reconnecting can bring another
    // address, and the list keeps one entry per name.
    for (CVGatewayChannel& channel : m_Channels) {
        if (channel.name.Compare(channelName) == 0) {
            channel.address = address;
            channel.state = state;
            return address;
        }
    }
    CVGatewayChannel channel;
    channel.address = address;
    channel.name = channelName;
    channel.state = state;
    m_Channels.push_back(channel);
    return address;
}

// Tells the postmaster and then forgets the channel, even if the request failed with a
// CVException, so that Connect does not join it again. False means that no such channel was known
// and nothing was sent.
bool CVGatewayConnection::LeaveChannel(const CVGatewayAddress& address)
{
    CStr name;
    {
        VAutoMutex scope(&m_ChannelLock);
        auto found = std::find_if(m_Channels.begin(), m_Channels.end(),
                                  [&](const CVGatewayChannel& channel) { return channel.address == address; });
        if (found == m_Channels.end()) {
            return false;
        }
        name = found->name;
    }
    CStr text("leave\n");
    text += name;
    CVGatewayMessage request =
        CreateMessage(CVGatewayAddressOfPostmaster(), GatewayProtocolPostmaster, GatewayMessageRequest, text);
    CVGatewayMessage reply;
    try {
        SendMessage(&request, &reply, kLeaveTimeoutSeconds);
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
    }
    VAutoMutex scope(&m_ChannelLock);
    // Searched again by address, because the lock was released during the request and the iterator
    // found earlier may no longer be valid.
    m_Channels.erase(std::remove_if(m_Channels.begin(), m_Channels.end(),
                                    [&](const CVGatewayChannel& channel) { return channel.address == address; }),
                     m_Channels.end());
    return true;
}

bool CVGatewayConnection::LeaveChannel(const char* name)
{
    CVGatewayChannel channel;
    if (!GetChannel(name, channel)) {
        return false;
    }
    return LeaveChannel(channel.address);
}

// Hands out a copy, as a pointer into m_Channels could dangle once the lock is released; `channel`
// stays unchanged on false.
bool CVGatewayConnection::GetChannel(const CVGatewayAddress& address, CVGatewayChannel& channel) const
{
    VAutoMutex scope(&m_ChannelLock);
    for (const CVGatewayChannel& known : m_Channels) {
        if (known.address == address) {
            channel = known;
            return true;
        }
    }
    return false;
}

bool CVGatewayConnection::GetChannel(const char* name, CVGatewayChannel& channel) const
{
    VAutoMutex scope(&m_ChannelLock);
    for (const CVGatewayChannel& known : m_Channels) {
        if (known.name.Compare(name ? name : "") == 0) {
            channel = known;
            return true;
        }
    }
    return false;
}
