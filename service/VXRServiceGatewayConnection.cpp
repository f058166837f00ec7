// The service's gateway connection: relay login, the account's channels, the matchmaker's
// challenge, the guest list and the serving of RPC calls.
#include "VXRServiceGatewayConnection.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVServiceCaller.h"
#include "CVServiceHost.h"
#include "ICVManager.h"
#include "VXRMethodResponse.h"
#include "VXRValue.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"
#include "VelmorStringArray.h"
#include "VelmorTime.h"
#include "VelmorWebServices.h"

namespace {

const int kTokenDigits = 32;

}  // namespace

const char* const VXRServiceGatewayConnection::kOwnAddressUnknownText =
    "This service's relay address could not be learnt.";
const char* const VXRServiceGatewayConnection::kChannelsNotJoinedText =
    "The account's relay channels could not be joined.";

// ---------------------------------------------------------------------------------------------
// CVServiceGatewayConnection

CVServiceGatewayConnection::CVServiceGatewayConnection()
{
    srand(GetRandomInt());
}

int CVServiceGatewayConnection::GetDefaultGatewayRetryDelay()
{
    return rand() % 120 + 31;
}

// ---------------------------------------------------------------------------------------------
// VXRServiceGatewayConnection

VXRServiceGatewayConnection::VXRServiceGatewayConnection() : m_Keys(std::make_shared<ECCKeyManager>())
{
    RegisterProtocolHandler(GatewayProtocolXMLRPC, this);
    RegisterProtocolHandler(GatewayProtocolMatchmaker, this);
}

VXRServiceGatewayConnection::~VXRServiceGatewayConnection()
{
    UnregisterProtocolHandler(GatewayProtocolXMLRPC, this);
    UnregisterProtocolHandler(GatewayProtocolMatchmaker, this);
    Disconnect();
}

bool VXRServiceGatewayConnection::GetRelayCredential(RelayCredential& credential)
{
    VAutoMutex use(&ManagerUseLock());
    ICVManager* manager = GetManager();
    if (manager == nullptr) {
        return false;
    }
    std::unique_ptr<GlobalConfig> configuration(manager->GetActiveConfiguration());
    if (!configuration) {
        return false;
    }
    credential.domain = configuration->loginAccount.domain.value;
    credential.userName = configuration->loginAccount.userName.value;
    credential.password = configuration->loginAccount.password.value;
    credential.computerName = configuration->computerName.value;
    credential.packedProxy = configuration->proxyServer.GetPackedString();
    return !credential.userName.IsEmpty() && !credential.password.IsEmpty();
}

void VXRServiceGatewayConnection::LoginToRelay(const RelayCredential& credential, int& retryDelay)
{
    ConfigProxyServer proxy("proxyServer");
    proxy.FromPackedString(credential.packedProxy);
    auto keys = std::make_shared<ECCKeyManager>();
    bool isSubAccount = false;
    CStr errorText;
    CStr ticket = CVWebServices::GetLoginTicket(
        credential.domain, credential.userName, credential.password, isSubAccount, &proxy, &errorText, nullptr, Now(),
        false, credential.computerName, nullptr, false, -1, keys.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (ticket.IsEmpty()) {
        retryDelay = kLoginFailedRetryDelay;
        throw CVException(xAccountLoginFailed, __FILE__, __LINE__, "", "xAccountLoginFailed", nullptr, errorText);
    }
    char token[kTokenDigits + 1];
    GetRandomHexString(token, kTokenDigits);
    {
        VAutoMutex lock(&m_StateLock);
        m_Token = token;
        m_Keys = keys;
        m_LoginAccount = AccountOf(credential);
    }
    // Monitors admitted under an earlier login (perhaps of another account, with other keys)
    // take the new challenge again.
    ClearGuests();
    // The channels are those of the keys this login brought.
    m_AccountChannelsJoined = false;
    SetProxy(credential.packedProxy);
    SetLoginTicket(ticket);
}

bool VXRServiceGatewayConnection::IsTicketRefused() const
{
    const int status = GetRefusedPollStatus();
    return status == 401 || status == 403;
}

bool VXRServiceGatewayConnection::AttemptToConnect(int& retryDelay)
{
    // A ticket the relay stopped accepting is never accepted again: polling with it would keep
    // every monitor away until a restart. The relay login starts over, as a first one does, as
    // a new party.
    if (!IsConnected() && IsTicketRefused()) {
        VELMOR_DEBUG_PRINT(2, "The relay refused the login ticket (%d); logging in again", GetRefusedPollStatus());
        ForgetToken();
        SetLoginTicket("");
    }
    if (GetLoginTicket().IsEmpty()) {
        RelayCredential credential;
        if (!GetRelayCredential(credential)) {
            retryDelay = kNoCredentialRetryDelay;
            return false;
        }
        LoginToRelay(credential, retryDelay);
    }
    // Refused at once, Connect throws; the next attempt, after the usual delay, logs in again.
    Connect();
    if (!IsConnected()) {
        return false;
    }
    // Monitors sign the challenge together with this service's address: it is learnt before the
    // account's channels are joined, so that no monitor finds the service there before its
    // answer can be verified. While either step is missing the connection stays up and the
    // service's loop tries again (IsReadyForMonitors).
    CVGatewayAddress own;
    if (!GetOwnAddress(own)) {
        try {
            LearnOwnAddress();
        } catch (CVException& failure) {
            retryDelay = kNotReadyRetryDelay;
            CV_THROW_NESTED(xGatewayTransport, failure, kOwnAddressUnknownText);
        }
    }
    if (!m_AccountChannelsJoined) {
        try {
            JoinAccountChannels();
        } catch (CVException& failure) {
            retryDelay = kNotReadyRetryDelay;
            CV_THROW_NESTED(xGatewayTransport, failure, kChannelsNotJoinedText);
        }
        m_AccountChannelsJoined = true;
    }
    return true;
}

bool VXRServiceGatewayConnection::IsReadyForMonitors()
{
    CVGatewayAddress own;
    return IsConnected() && GetOwnAddress(own) && m_AccountChannelsJoined;
}

void VXRServiceGatewayConnection::JoinAccountChannels()
{
    std::shared_ptr<ECCKeyManager> keys;
    {
        VAutoMutex lock(&m_StateLock);
        keys = m_Keys;
    }
    std::unique_ptr<VelmorStringArray> publicKeys(keys->GetPublicKeys());
    for (int attempt = 1;; ++attempt) {
        try {
            for (int index = 0; index < publicKeys->Count(); ++index) {
                JoinChannel(ChannelNameForPublicKey(*publicKeys->GetAt(index)));
            }
            return;
        } catch (CVException& failure) {
            if (attempt >= kJoinAttempts) {
                failure.AddStackTrace(__FILE__, __LINE__, "");
                throw;
            }
            ThreadSleepMs(kJoinRetryPauseMs);
        }
    }
}

bool VXRServiceGatewayConnection::IsValidXMLRPCSender(const CVGatewayMessage* message)
{
    return IsGuest(message->address);
}

bool VXRServiceGatewayConnection::IsGuest(const CVGatewayAddress& address)
{
    VAutoMutex lock(&m_GuestLock);
    return std::find(m_Guests.begin(), m_Guests.end(), address) != m_Guests.end();
}

bool VXRServiceGatewayConnection::AdmitsRPCSender(const CVGatewayAddress& sender)
{
    return IsGuest(sender);
}

void VXRServiceGatewayConnection::AddGuest(const CVGatewayAddress& address)
{
    VAutoMutex lock(&m_GuestLock);
    auto found = std::find(m_Guests.begin(), m_Guests.end(), address);
    if (found != m_Guests.end()) {
        // Most recently admitted last: the oldest admission goes first when the list is full.
        m_Guests.erase(found);
    } else if (m_Guests.size() >= static_cast<size_t>(kMaxGuests)) {
        m_Guests.erase(m_Guests.begin());
    }
    m_Guests.push_back(address);
}

void VXRServiceGatewayConnection::ClearGuests()
{
    VAutoMutex lock(&m_GuestLock);
    m_Guests.clear();
}

CStr VXRServiceGatewayConnection::AccountOf(const RelayCredential& credential)
{
    CStr account(credential.domain);
    account += "\n";
    account += credential.userName;
    return account;
}

int VXRServiceGatewayConnection::GuestCountForTesting()
{
    VAutoMutex lock(&m_GuestLock);
    return static_cast<int>(m_Guests.size());
}

CStr VXRServiceGatewayConnection::GetServerName()
{
    CStr name;
    VAutoMutex use(&ManagerUseLock());
    try {
        ICVManager* manager = GetManager();
        if (manager != nullptr) {
            std::unique_ptr<GlobalConfig> configuration(manager->GetActiveConfiguration());
            if (configuration) {
                name = configuration->computerName.value;
            }
        }
    } catch (const CVException&) {
        name.Empty();
    }
    if (name.IsEmpty()) {
        char host[256] = {};
        GetComputerNameUTF8(host, 255);
        name = host;
    }
    VAutoMutex lock(&m_StateLock);
    m_ServerName = name;
    return name;
}

void VXRServiceGatewayConnection::OnConfigurationChanged()
{
    CVServiceProxy::OnConfigurationChanged();
    GetServerName();
    // Another account (or none): its monitors are not the ones admitted under the old one.
    RelayCredential credential;
    CStr account;
    try {
        if (GetRelayCredential(credential)) {
            account = AccountOf(credential);
        }
    } catch (const CVException& failure) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, failure, "Unable to read the relay credential");
    }
    bool changed = false;
    {
        VAutoMutex lock(&m_StateLock);
        changed = m_LoginAccount.NotEmpty() && m_LoginAccount != account;
    }
    if (changed) {
        ClearGuests();
    }
}

CStr VXRServiceGatewayConnection::GetMatchmakerToken()
{
    VAutoMutex lock(&m_StateLock);
    return m_Token;
}

void VXRServiceGatewayConnection::Digest(const CVGatewayAddress& address, unsigned char digest[16])
{
    CStr token = GetMatchmakerToken();
    MD5Helper md5;
    md5.UpdateHash(token.GetString(), token.Len());
    md5.UpdateHash(address.bytes, sizeof(address.bytes));
    md5.FinalizeHash(digest);
}

CStr VXRServiceGatewayConnection::ChallengeFor(const CVGatewayAddress& address)
{
    unsigned char digest[16];
    Digest(address, digest);
    static const char kHex[] = "0123456789abcdef";
    char text[33];
    for (int index = 0; index < 16; ++index) {
        text[index * 2] = kHex[digest[index] >> 4];
        text[index * 2 + 1] = kHex[digest[index] & 15];
    }
    text[32] = 0;
    return CStr(text);
}

CStr VXRServiceGatewayConnection::HandleRPC(CVGatewayMessage* message)
{
    try {
        if (!IsValidXMLRPCSender(message)) {
            CV_THROW(xInvalidXmlRpcClient, "Not in the guest list.");
        }
        VXRDispatcher* dispatcher = GetService() != nullptr ? GetService()->GetDispatcher() : nullptr;
        if (dispatcher == nullptr) {
            CV_THROW(xServiceTransport, "The service is shutting down.");
        }
        CVServiceCallerScope caller(message->address.ToHex());
        return dispatcher->HandleRequest(this, message->contents);
    } catch (const CVException& failure) {
        VXRMethodResponse response;
        response.SetFault(failure);
        return response.GetText();
    }
}

void VXRServiceGatewayConnection::InsertHostDetails(VXRStruct& reply, bool reveal)
{
    CStr serverName;
    char hostName[129] = {};
    char address[256] = {};
    if (reveal) {
        {
            VAutoMutex lock(&m_StateLock);
            serverName = m_ServerName;
        }
        if (serverName.IsEmpty()) {
            serverName = GetServerName();
        }
        gethostname(hostName, 128);
        GetHostIPAddress(hostName, address);
    }
    reply.Insert("name", static_cast<const char*>(serverName));
    reply.Insert("hostname", static_cast<const char*>(hostName));
    reply.Insert("ip", static_cast<const char*>(address));
}

CStr VXRServiceGatewayConnection::HandleMatchmaker(CVGatewayMessage* message, uint16_t& replyType)
{
    VXRStruct reply;
    switch (message->messageType) {
    case GatewayMessageMatchmaker1: {
        // A challenge whose answer could not be verified yet would only earn the monitor a
        // refusal: it is not sent, and the monitor's next hello (every few seconds) is answered
        // once the address is known. This happens after a reconnect with a new relay token,
        // when the channels are joined again before the new address is learnt.
        CVGatewayAddress own;
        if (!GetOwnAddress(own)) {
            return CStr();
        }
        // Only a monitor that already proved the account's key learns who this is; to anyone
        // else the members are there, empty.
        InsertHostDetails(reply, IsGuest(message->address));
        reply.Insert("signThis", static_cast<const char*>(ChallengeFor(message->address)));
        replyType = GatewayMessageMatchmaker2;
        break;
    }
    case GatewayMessageMatchmaker3: {
        bool verified = false;
        try {
            VXRStruct answer;
            answer.DeserializeFrom(message->contents);
            CStr signature = answer.LookupStringValue("signature");
            unsigned char challenge[16];
            Digest(message->address, challenge);
            CVGatewayAddress own;
            if (!GetOwnAddress(own)) {
                CV_THROW(xGatewayTransport, "This service's relay address is not known yet.");
            }
            // Bound to both ends: a signature that another party relayed from a monitor names
            // that party as the service, or the monitor as the sender, and does not verify.
            unsigned char digest[16];
            MatchmakerDigestToSign(challenge, message->address, own, digest);
            std::shared_ptr<ECCKeyManager> keys;
            {
                VAutoMutex lock(&m_StateLock);
                keys = m_Keys;
            }
            verified = keys->IsSignatureRecognized(digest, sizeof(digest), signature);
        } catch (const CVException& failure) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, failure, "Unreadable answer to the challenge");
            verified = false;
        }
        if (verified) {
            AddGuest(message->address);
        }
        InsertHostDetails(reply, verified);
        reply.Insert("verified", verified);
        replyType = GatewayMessageMatchmaker4;
        break;
    }
    default:
        InsertHostDetails(reply, false);
        replyType = GatewayMessageReply;
        break;
    }
    return reply.Serialize();
}

void VXRServiceGatewayConnection::OnGatewayMessage(CVGatewayConnection* connection, CVGatewayMessage* message)
{
    CStr text;
    uint16_t replyType = GatewayMessageReply;
    if (message->protocol == GatewayProtocolXMLRPC) {
        text = HandleRPC(message);
    } else if (message->protocol == GatewayProtocolMatchmaker) {
        try {
            text = HandleMatchmaker(message, replyType);
        } catch (const CVException& failure) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, failure, "Error answering the matchmaker");
            return;
        }
    } else {
        return;
    }
    if (text.IsEmpty()) {
        return;
    }
    try {
        CVGatewayMessage reply =
            connection->CreateMessage(message->address, static_cast<CVGatewayProtocol>(message->protocol),
                                      static_cast<CVGatewayMessageType>(replyType), text);
        reply.requestID = message->requestID;
        connection->SendMessage(&reply);
    } catch (CVException& failure) {
        failure.AddStackTrace(__FILE__, __LINE__, "");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, failure, "Error sending response to gateway message!");
    }
}
