// CVGatewayConnection: the client of the messaging gateway, through which a service and the
// monitors that manage it reach each other when they cannot reach each other directly.
//
// Each party keeps one conversation with the gateway: a long poll over HTTPS ("GET
// /gateway/receive?ticket=...&token=...") whose body is a stream of packets, and short HTTPS posts
// ("POST /gateway/send?token=..."), one packet each. Parties meet in channels: every process of an
// account joins the channels named "acct:" and a public key of the account, and a message sent to
// a channel reaches its other members. Each message names a protocol (CVGatewayMessage.h): 1 the
// gateway's postmaster (joining and leaving channels, membership notices), 2 XML-RPC, 3 the
// matchmaker, 5 deflated XML-RPC.
//
// The client keeps the login ticket and the gateway host, runs the receive thread, posts
// messages, keeps the joined channels, hands incoming messages to the handler registered for
// their protocol, and lets a caller send a request and wait for its reply.
//
// States:
//
//   Unconnected --Connect--> Connecting --first answer or data--> Connected
//        ^                       |                                   |
//        |                 thread ended:                      poll failed: Lost
//        |             "Connection to gateway failed."       (waiters fail with
//        |              token discarded                 "Connection to gateway lost.")
//        +--------------- Connect again (channels re-joined, token kept) <-------+
//   Disconnect or destruction: Stopped (the next progress report of the poll aborts it).
//
// Each Connect resets the request identifiers and both packet counters; the token and both
// queries survive reconnects until a Connect fails. The receive thread never retries on its
// own: reconnecting is the owner's decision.
//
// Guarantees: the login ticket and the connection token never reach a log line or an exception
// text (the HTTP client's trace redacts the query). A reply is kept only while a caller waits for
// its request and only when it comes from the address the request was sent to; any other is
// dropped, so replies cannot pile up and no third party on a channel answers in a peer's place.
//
// Threads: Connect, Disconnect and destruction from the owner's thread, one at a time. Any
// thread may send, wait for replies, join or leave channels and register handlers, except that a
// handler (which runs on the receive thread) must not wait for a reply: replies are read by that
// same thread. Posting is serialised, so the packets of one message are never interleaved with
// another's.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "AsyncThread.h"
#include "CStrMgr.h"
#include "CVException.h"
#include "CVGatewayMessage.h"
#include "VFastMutex.h"
#include "VelmorHTTP.h"

class CVGatewayConnection;

// A channel the connection has joined.
struct CVGatewayChannel {
    CVGatewayAddress address;
    // For example "acct:" and a key.
    CStr name;
    // 0 not yet known, 1 no other member is present, 2 other members are present.
    int state = 0;
};

class CVGatewayMessageHandler {
public:
    virtual ~CVGatewayMessageHandler() = default;
    // Called on the receive thread. The message belongs to the connection and is valid only
    // during the call.
    virtual void OnGatewayMessage(CVGatewayConnection* connection, CVGatewayMessage* message) = 0;
};

class CVGatewayConnectionObserver {
public:
    virtual ~CVGatewayConnectionObserver() = default;
    // On the receive thread, when the poll failed.
    virtual void OnGatewayConnectionLost() = 0;
    // On the thread that connected, after the channels were re-joined.
    virtual void OnGatewayConnected() = 0;
};

// What a monitor signs to pass a service's matchmaker challenge, and what the service verifies:
// the MD5 of the challenge's 16 bytes, the monitor's relay address and the service's relay
// address, in that order (48 bytes). Each side knows the other's address from the frames the
// relay stamps and its own from LearnOwnAddress, so a signature that a third party relays
// between a monitor and a service names that party on one side and fails on the other.
void MatchmakerDigestToSign(const unsigned char challenge[16], const CVGatewayAddress& monitor,
                            const CVGatewayAddress& service, unsigned char digest[16]);

// A service that answered a monitor through the gateway.
struct CVGatewayAvailableParty {
    CVGatewayAddress address;
    CStr name;
    CStr hostName;
    CStr ipAddress;
    // Seconds since 1970.
    int64_t lastHeard = 0;
};

class CVGatewayConnection : public AsyncThread, private ICVGatewayReceiverSink {
public:
    static const int kHandlerSlots = 16;
    // Stall limits: the long poll (the gateway's spaces keep it moving) and one packet's post.
    static const int kReceiveStallSeconds = 70;
    static const int kSendStallSeconds = 10;
    static const int kPostAttempts = 3;

    // Unconnected; no thread runs.
    CVGatewayConnection();
    // Forgets the channels, stops the receive thread and waits for it.
    ~CVGatewayConnection() override;

    // Stores the ticket and takes the gateway host from the server-side option "gatewayserver",
    // whose default is the host setting ServiceHostGateway. The options document is fetched
    // (through this connection's proxy) only when it has not been fetched yet.
    void SetLoginTicket(const char* ticket);
    CStr GetLoginTicket() const;
    CStr GetGatewayHost() const;
    // The packed proxy text (ConfigProxyServer), given to both HTTP clients.
    void SetProxy(const char* packedProxy);
    CStr GetPackedProxy() const;

    bool IsConnected() const { return m_Connected.load(); }
    // The activity number of connect failures, allocated on first use.
    int GatewayConnectExceptionActivityID();

    // Starts the receive thread, waits until the gateway answers, then re-joins the known
    // channels. Returns at once while the thread runs. Throws xGatewayTransport "Connection to
    // gateway failed." when the thread ends first (the token is then discarded). A channel that
    // cannot be re-joined is reported, the thread is stopped, and Connect returns without
    // throwing (IsConnected is then false).
    void Connect();
    // Stops the receive thread and waits for it.
    void Disconnect();
    // The status with which the gateway refused this connection's last poll (403 for a ticket
    // it no longer accepts); 0 once a poll is answered, and from Connect on until one is refused.
    int GetRefusedPollStatus() const { return m_RefusedPollStatus.load(); }
    // Drops the relay token, and the own address that went with it, so that the next Connect
    // polls as a new party with the ticket then set. Nothing happens while the receive thread
    // runs.
    void ForgetToken();

    // True when the handler now holds a slot for the protocol (also when it already did);
    // false when all 16 slots are taken. Not owned. Handlers are called with the handler lock
    // held: registering waits while a handler runs, and once UnregisterProtocolHandler returns
    // the handler is no longer being called, so it may then be destroyed.
    bool RegisterProtocolHandler(CVGatewayProtocol protocol, CVGatewayMessageHandler* handler);
    bool UnregisterProtocolHandler(CVGatewayProtocol protocol, CVGatewayMessageHandler* handler);
    // Not owned.
    void RegisterConnectionObserver(CVGatewayConnectionObserver* observer);
    void UnregisterConnectionObserver(CVGatewayConnectionObserver* observer);

    // A message ready for SendMessage (CreateGatewayMessage).
    CVGatewayMessage CreateMessage(const CVGatewayAddress& to, CVGatewayProtocol protocol, CVGatewayMessageType type,
                                   const CStr& payload);
    // Posts the message, cut into packets; throws on failure. Its packetLength and packetNumber
    // are those of the last packet afterwards.
    void SendMessage(CVGatewayMessage* message);
    // Posts the request with the next request identifier and waits up to `timeout` seconds for
    // its reply, copied into `reply`; the wait restarts while a long reply is still arriving.
    // Returns true or throws xGatewayTransport "Message send timed out." or "Connection to
    // gateway lost." (also when the post of the request fails on a gateway that was connected
    // as it went out: the HTTP client's failure nested); other failures of the post, and any
    // post while the gateway is known to be gone, as they were thrown.
    bool SendMessage(CVGatewayMessage* request, CVGatewayMessage* reply, int timeout);

    // Joins a channel (15 s for the postmaster's reply) and returns its address.
    CVGatewayAddress JoinChannel(const char* name);
    // True when the channel was known; it is forgotten even when the gateway does not answer.
    bool LeaveChannel(const CVGatewayAddress& address);
    bool LeaveChannel(const char* name);
    // A copy of the channel record; false when there is none.
    bool GetChannel(const CVGatewayAddress& address, CVGatewayChannel& channel) const;
    bool GetChannel(const char* name, CVGatewayChannel& channel) const;
    // "acct:" followed by the key.
    static CStr ChannelNameForPublicKey(const char* key);

    // The relay never tells a party its own address, yet the matchmaker's signature names it
    // (MatchmakerDigestToSign). LearnOwnAddress finds it: a second, short-lived connection with
    // the same ticket, proxy and relay host joins a channel of a random name, this connection
    // joins it too and sends a random text there, and the second connection receives it with
    // this connection's address, which the relay wrote in as the sender. Both leave the channel
    // afterwards. Waits up to kOwnAddressWaitSeconds for the text; throws xGatewayTransport when
    // it does not come, and whatever a join, a send or the second connection's Connect throws.
    // Call after Connect, never on the receive thread. The address holds for the connection's
    // token: a Connect that fails (and so discards the token) forgets it.
    static const int kOwnAddressWaitSeconds = 15;
    CVGatewayAddress LearnOwnAddress();
    // The address LearnOwnAddress found; false when none is known.
    bool GetOwnAddress(CVGatewayAddress& address) const;

    // The stream parser and the handling of one received packet (CVGatewayReceiver); called by
    // the receive thread, and by tests with streams of their own.
    void OnMessageData(const char* data, int length) { m_Receiver.OnMessageData(data, length); }
    void HandleReceivedMessage(CVGatewayMessage* packet) { m_Receiver.HandleReceivedMessage(packet); }
    CVGatewayMessage* TakePoolMessage() { return m_Receiver.TakeMessage(); }

    // For tests: the longest single wait of a caller waiting for a reply (1000 ms unless set),
    // the replies kept for their callers, and the incomplete messages being put together.
    void SetReplyWaitStepForTesting(int milliseconds) { m_ReplyWaitStepMs = milliseconds; }
    int KeptReplyCountForTesting() const { return m_Responses.Count(); }
    // Callers in their reply wait (counted once they have noted when it began).
    int WaiterCountForTesting() const { return static_cast<int>(__atomic_load_n(&m_WaiterCount, __ATOMIC_SEQ_CST)); }
    int PartialMessageCountForTesting() const { return m_Receiver.PartialMessageCount(); }

protected:
    // The receive loop.
    void ExecuteAsyncThread() override;
    // Whether XML-RPC messages from `sender` that must be put together from several packets or
    // inflated are worth that work; the others are dropped unread. True unless overridden (a
    // service admits only the monitors that passed its challenge). Receive thread.
    virtual bool AdmitsRPCSender(const CVGatewayAddress& sender);

private:
    // ICVGatewayReceiverSink
    void OnGatewayPacketAccepted(const CVGatewayMessage& packet) override;
    void OnGatewayMessageComplete(CVGatewayMessage* message) override;
    void OnGatewayDataArrived() override;
    bool OnGatewayRPCPacket(const CVGatewayMessage& packet) override;

    static void OnPollData(const char* data, int length, const HTTPDataReceivedContext& context);
    static void OnPollHeaders(int status, int64_t totalLength, CStr headers, void* context);
    static void OnPollProgress(void* context);

    void MarkConnected();
    void WakeWaiters();
    void PostPacket(GetMessageDataInfo& info, const CStr& host, const CStr& path);
    bool PopResponseTo(uint32_t requestID, CVGatewayMessage* reply);
    void StopAwaiting(uint32_t requestID);
    void NotifyObservers(bool connected);

    mutable VFastMutex m_SettingsLock;
    CStr m_GatewayHost;   // under m_SettingsLock
    CStr m_LoginTicket;   // under m_SettingsLock
    CStr m_PackedProxy;   // under m_SettingsLock
    CStr m_SendQuery;     // under m_SettingsLock
    CStr m_ReceiveQuery;  // under m_SettingsLock; empty: no token made yet
    CVGatewayAddress m_OwnAddress;   // under m_SettingsLock; what the relay calls this token
    bool m_OwnAddressKnown = false;  // under m_SettingsLock

    long m_NextRequestID;
    VSemaphore m_ReplySemaphore;
    long m_WaiterCount;
    std::atomic<int> m_ReplyWaitStepMs;

    std::atomic<bool> m_Connected;
    std::atomic<bool> m_FirstPoll;
    std::atomic<bool> m_PollPending;
    // The current poll was answered with a success status (set by its header callback).
    std::atomic<bool> m_PollAnswered;
    std::atomic<int> m_RefusedPollStatus{0};
    // The receive thread's body has ended; with m_ConnectSignal, what Connect waits for.
    std::atomic<bool> m_ThreadEnded;
    VSemaphore m_ConnectSignal;

    mutable VFastMutex m_HandlerLock;
    struct HandlerSlot {
        int protocol = 0;
        CVGatewayMessageHandler* handler = nullptr;
    };
    HandlerSlot m_Handlers[kHandlerSlots];  // under m_HandlerLock

    mutable VFastMutex m_ObserverLock;
    std::vector<CVGatewayConnectionObserver*> m_Observers;  // under m_ObserverLock

    VFastMutex m_SendLock;
    VelmorHTTP m_ReceiveClient;
    VelmorHTTP m_SendClient;
    uint8_t m_LastSentPacketNumber;  // under m_SendLock

    CVGatewayReceiver m_Receiver;
    // Replies received and not yet collected, and the request identifiers that callers wait
    // for; both under the list's lock.
    CVGatewayMessageList m_Responses;
    std::map<uint32_t, CVGatewayAddress> m_AwaitedReplies;  // request number -> where it went

    mutable VFastMutex m_ChannelLock;
    std::vector<CVGatewayChannel> m_Channels;  // under m_ChannelLock

    std::atomic<int> m_ConnectErrorActivityID;
};
