// VXRServiceGatewayConnection: the service's connection to the messaging gateway, through which
// the monitors of the account reach it, and at the same time the service's active RPC object.
//
// Relay login. Without a login ticket the connection first logs in to the account service with
// the relay credential, which is the account login of the active settings (the same user name
// and password the manager logs in with); the login also loads the account's public keys. Each
// login makes a fresh matchmaker token (32 random lower-case hex digits). Then it connects and
// joins the channel "acct:<key>" of every public key of the account.
//
// The challenge. A monitor that looks for the account's services says hello (matchmaker type 8)
// and is answered (type 9) with "signThis" = hex MD5(token followed by the monitor's 16 address
// bytes). It signs MatchmakerDigestToSign of those 16 bytes, its own address and the service's
// address (the one the challenge came from) with the account's private key and sends the Base64
// signature (type 10); when it verifies under one of the account's public keys, with the
// sender's address and this service's own, the monitor's address joins the guest list and the
// answer (type 11) says "verified" true. Binding both addresses keeps a party that poses as a
// service to a monitor from passing that monitor's signature of its own challenge off as its
// own. The service learns its own address (LearnOwnAddress) once per relay token, when it
// connects and before it joins the account's channels; until then a hello gets no challenge
// (the monitor greets again) and an answer is refused. The service's
// name, host name and address ("name", "hostname", "ip") are told only to a monitor on the guest
// list (in the challenge) or in a verdict that admits it; to anyone else those members are empty.
// Only senders on the guest list may make RPC calls: a whole one-packet call from anyone else is
// answered with the fault xInvalidXmlRpcClient "Not in the guest list.", and anything that would
// need putting together or inflating is dropped unread (AdmitsRPCSender). The list survives
// reconnects; it is emptied at each relay login and when the settings name another account, and
// holds at most 64 monitors (the least recently admitted goes first).
//
// The gateway's postmaster (the all-zero address) is not on the list: it only joins, leaves and
// announces, and it has no key to pass the challenge with. Admitting it would let anything that
// can forge a postmaster packet on the stream drive the service's methods unchallenged.
//
// Calls are served on the gateway's receive thread, one at a time, each inside a
// CVServiceCallerScope named by the sender's 32-hex-digit address, so that each monitor's hello
// is its own.
//
// Threads: AttemptToConnect on the service's think loop; OnGatewayMessage on the receive thread.
// The token is guarded by the connection's own lock, the guest list by its own.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "CVGatewayConnection.h"
#include "CVServiceProxy.h"
#include "ECCKeyManager.h"
#include "VFastMutex.h"
#include "VXRValue.h"

// The gateway client as a service uses it: the relay's default retry delay.
class CVServiceGatewayConnection : public CVGatewayConnection {
public:
    CVServiceGatewayConnection();
    // 31 to 150 seconds (the C library's generator, seeded at construction).
    static int GetDefaultGatewayRetryDelay();
};

class VXRServiceGatewayConnection : public CVServiceGatewayConnection,
                                    public CVServiceProxy,
                                    public CVGatewayMessageHandler {
public:
    // Waits of a failed attempt, in seconds: no relay credential, and a refused login.
    static constexpr int kNoCredentialRetryDelay = 10;
    static constexpr int kLoginFailedRetryDelay = 300;
    // A failing channel join is tried this often in all, this far apart.
    static constexpr int kJoinAttempts = 6;
    static constexpr int kJoinRetryPauseMs = 500;
    // Monitors on the guest list at most.
    static constexpr int kMaxGuests = 64;
    // The wait before the next attempt when the connection came up but its own address could
    // not be learnt, or the account's channels not joined: monitors cannot be admitted until then.
    static constexpr int kNotReadyRetryDelay = 10;
    // The messages of those two failures.
    static const char* const kOwnAddressUnknownText;
    static const char* const kChannelsNotJoinedText;

    // What the relay login needs: the account's login of the active settings and its proxy.
    struct RelayCredential {
        CStr domain;
        CStr userName;
        CStr password;
        CStr computerName;
        CStr packedProxy;
    };

    VXRServiceGatewayConnection();
    // Unregisters its handlers and stops the receive thread before its parts go away.
    ~VXRServiceGatewayConnection() override;

    // One connection attempt: the relay login when no ticket is held, Connect, this party's own
    // relay address when it is not known, then the account's channels when they are not joined
    // yet. False (with retryDelay set to 10 s) when no credential exists and when the
    // connection does not come up. A refused login sets retryDelay to 300 s and throws
    // xAccountLoginFailed with the account service's message. When the connection is up but the
    // address cannot be learnt or the channels cannot be joined, retryDelay is set to
    // kNotReadyRetryDelay and xGatewayTransport is thrown (kOwnAddressUnknownText or
    // kChannelsNotJoinedText, the cause nested); the connection stays up. Other failures are
    // thrown. When the relay refuses the ticket held (a poll answered 401 or 403), the ticket and
    // the relay token are dropped, so that this or the next attempt logs in again.
    virtual bool AttemptToConnect(int& retryDelay);
    // Connected, with this party's own address known and the account's channels joined: only
    // then can a monitor be admitted. Until then the service's loop keeps calling
    // AttemptToConnect.
    bool IsReadyForMonitors();

    // Whether the sender of the message is on the guest list.
    bool IsValidXMLRPCSender(const CVGatewayMessage* message);
    // The name announced to monitors: the active settings' "computerName", else the host's name.
    CStr GetServerName();

    // The proxy's own queuing, then the announced name is refreshed.
    void OnConfigurationChanged() override;

    // The gateway's messages of protocols 2 and 3 (receive thread).
    void OnGatewayMessage(CVGatewayConnection* connection, CVGatewayMessage* message) override;

    // The current matchmaker token (empty before the first relay login).
    CStr GetMatchmakerToken();
    // The hex digest a monitor at `address` is given to sign.
    CStr ChallengeFor(const CVGatewayAddress& address);
    int GuestCountForTesting();

protected:
    // The relay credential; false when there is none (no settings, or no user name or password).
    // Tests replace it.
    virtual bool GetRelayCredential(RelayCredential& credential);
    // Only guests' calls are put together and inflated.
    bool AdmitsRPCSender(const CVGatewayAddress& sender) override;
    // The relay login: ticket, keys, token, proxy. Throws on a refused login.
    virtual void LoginToRelay(const RelayCredential& credential, int& retryDelay);

private:
    static CStr AccountOf(const RelayCredential& credential);
    bool IsTicketRefused() const;
    bool IsGuest(const CVGatewayAddress& address);
    void AddGuest(const CVGatewayAddress& address);
    void ClearGuests();
    // "name", "hostname" and "ip": this service's when `reveal`, else empty texts.
    void InsertHostDetails(VXRStruct& reply, bool reveal);
    void Digest(const CVGatewayAddress& address, unsigned char digest[16]);
    CStr HandleRPC(CVGatewayMessage* message);
    CStr HandleMatchmaker(CVGatewayMessage* message, uint16_t& replyType);
    void JoinAccountChannels();

    std::shared_ptr<ECCKeyManager> m_Keys;  // replaced at each relay login; under m_StateLock
    CStr m_ServerName;                      // under m_StateLock
    CStr m_Token;                           // under m_StateLock
    CStr m_LoginAccount;                    // domain and user of the last relay login; under m_StateLock
    // The account's channels were joined since the last relay login; later reconnects join them
    // again by themselves (Connect).
    std::atomic<bool> m_AccountChannelsJoined{false};
    VFastMutex m_StateLock;
    std::vector<CVGatewayAddress> m_Guests;  // under m_GuestLock
    VFastMutex m_GuestLock;
};
