// The relay message of the messaging gateway and its wire format: building a message, cutting it
// into packets for posting, and reading the packets back out of the long poll's byte stream
// (finding them, checking their order, putting long messages back together, inflating deflated
// XML-RPC texts).
//
// This file is the codec only. The connection that posts packets and runs the long poll, and
// what happens to a complete message, are CVGatewayConnection's (CVGatewayConnection.h).
//
// Wire format. Every packet is a 36-byte header followed by `packetLength` payload bytes; every
// multi-byte field is big-endian:
//
//   offset size field           meaning
//   0      4    magic           0xBEEF0000
//   4      2    headerLength    36
//   6      2    packetLength    payload bytes in this packet, 0 to 65535
//   8      4    composedLength  payload bytes of the whole message
//   12     16   address         sending: the destination (a party, a channel, or all zero for the
//                               postmaster); received: the other party, or for the postmaster's
//                               notices the channel concerned
//   28     1    packetNumber    the sender's count of packets on this connection, 0 for the
//                               first after a connect, wrapping after 255
//   29     1    protocol        1 postmaster, 2 XML-RPC, 3 matchmaker, 5 deflated XML-RPC
//   30     2    messageType     2 request or notice, 3 reply, 8 to 11 matchmaker steps
//   32     4    requestID       a reply carries its request's value
//
// The packets of one message carry the same composedLength, address, protocol, messageType and
// requestID; their payloads in order are the message's payload. The receiver keeps at most 33
// incomplete messages, 64 MiB of them from one sender and 128 MiB in all; XML-RPC from a sender
// its owner does not admit is neither put together nor inflated. XML-RPC texts of 513 bytes or
// more travel deflated (a zlib stream) as protocol 5 and are turned back into protocol 2 on
// receipt. Between packets the gateway sends spaces to keep the poll alive.
//
// Threads: a CVGatewayMessage is a plain record. A CVGatewayReceiver is fed by one thread at a
// time (the connection's receive thread); its partial-message list and pool carry their own
// locks, so other threads may look at the partial messages (PartialReplyLength).
#pragma once

#include <cstdint>
#include <cstring>

#include "CStrMgr.h"
#include "CVException.h"
#include "VFastMutex.h"
#include "VelmorLAS.h"
#include "VelmorList.h"

// 16 opaque bytes that the gateway gives to every connected party and to every channel.
struct CVGatewayAddress {
    uint8_t bytes[16];

    bool operator==(const CVGatewayAddress& other) const { return memcmp(bytes, other.bytes, 16) == 0; }
    bool operator!=(const CVGatewayAddress& other) const { return !(*this == other); }
    bool IsPostmaster() const;
    // 32 lower-case hex digits.
    CStr ToHex() const;
};

// The all-zero address: the gateway's postmaster.
CVGatewayAddress CVGatewayAddressOfPostmaster();

enum CVGatewayProtocol : uint8_t {
    GatewayProtocolPostmaster = 1,
    GatewayProtocolXMLRPC = 2,
    GatewayProtocolMatchmaker = 3,
    GatewayProtocolDeflatedXMLRPC = 5,
};

enum CVGatewayMessageType : uint16_t {
    GatewayMessageRequest = 2,
    GatewayMessageReply = 3,
    GatewayMessageMatchmaker1 = 8,
    GatewayMessageMatchmaker2 = 9,
    GatewayMessageMatchmaker3 = 10,
    GatewayMessageMatchmaker4 = 11,
};

const uint32_t kGatewayMagic = 0xBEEF0000u;
const int kGatewayHeaderLength = 36;
const int kGatewayMaxPacketPayload = 65535;
// XML-RPC texts of this many bytes or more are deflated before sending.
const unsigned kGatewayDeflateThreshold = 513;
// The longest message put together from packets: as long as the longest inflated text.
const uint32_t kGatewayMaxComposedLength = 256u * 1024u * 1024u;
// Incomplete messages kept while a further one starts (one more may then exist).
const int kGatewayMaxPartialMessages = 32;
// Bytes of incomplete messages kept from one sender, and from all senders together.
const uint32_t kGatewayMaxPartialBytesPerSender = 64u * 1024u * 1024u;
const uint32_t kGatewayMaxPartialBytes = 128u * 1024u * 1024u;

// One relay message, or while reading one packet of it. The header fields are held in host
// order; the wire form exists only in the bytes EncodeHeader writes and DecodeHeader reads.
class CVGatewayMessage {
public:
    CVGatewayMessage() { Clear(); }

    // Header fields zeroed, contents emptied.
    void Clear();
    // Copies the header fields and contents (not the list links).
    void CopyFrom(const CVGatewayMessage& other);

    // The 36 header bytes of this message in network order.
    void EncodeHeader(uint8_t out[kGatewayHeaderLength]) const;
    // Reads the header fields from 36 bytes in network order; contents are left alone.
    void DecodeHeader(const uint8_t in[kGatewayHeaderLength]);

    uint32_t magic;
    uint16_t headerLength;
    uint16_t packetLength;
    uint32_t composedLength;
    CVGatewayAddress address;
    uint8_t packetNumber;
    uint8_t protocol;
    uint16_t messageType;
    uint32_t requestID;
    // The payload, of the whole message once composed or of one packet while reading; any
    // bytes, zero bytes included.
    CStr contents;

    // Links of the pool and the connection's lists (pair 0).
    CVGatewayMessage* m_Next[1];
    CVGatewayMessage* m_Prev[1];
};

typedef VelmorLAS<CVGatewayMessage, CVGatewayMessage, VFastMutex> CVGatewayMessagePool;
typedef VelmorList<CVGatewayMessage, VFastMutex> CVGatewayMessageList;

// A message ready to be posted: protocol 2 payloads of 513 bytes or more are deflated and sent
// as protocol 5; composedLength is the length of what is sent; packetLength, packetNumber and
// requestID are 0.
CVGatewayMessage CreateGatewayMessage(const CVGatewayAddress& to, CVGatewayProtocol protocol, CVGatewayMessageType type,
                                      const CStr& payload);

// The body of one packet while it is posted: the message, the position within the body (header
// included) and where this packet's payload starts within the message's contents. The message's
// packetLength and packetNumber are this packet's while it is posted.
struct GetMessageDataInfo {
    const CVGatewayMessage* message = nullptr;
    int64_t position = 0;
    uint32_t payloadOffset = 0;
    uint8_t header[kGatewayHeaderLength];

    // Prepares the body of the packet whose payload starts at payloadOffset (header encoded
    // from the message as it stands).
    void Start(const CVGatewayMessage* packetMessage, uint32_t offset);
    int64_t BodyLength() const { return kGatewayHeaderLength + static_cast<int64_t>(message->packetLength); }
};

// The HTTP client's body source and restart for a packet (context: GetMessageDataInfo*). The
// reader copies header bytes, then payload bytes, as many as fit; the restart puts the position
// back on the packet's first header byte. A null context fails with xAssertFailed "userData".
bool GatewayPacketBodyReader(char* buffer, int* produced, int capacity, void* userData);
bool GatewayPacketBodyRestart(void* userData);

// What the receiver hands on. Called on the thread that feeds the receiver.
class ICVGatewayReceiverSink {
public:
    // An accepted packet, before reassembly (the connection's channel-notice check).
    virtual void OnGatewayPacketAccepted(const CVGatewayMessage& packet) = 0;
    // A complete message; ownership passes to the sink, which gives it back to the pool
    // (CVGatewayReceiver::ReleaseMessage) when done.
    virtual void OnGatewayMessageComplete(CVGatewayMessage* message) = 0;
    // Data arrived on the stream.
    virtual void OnGatewayDataArrived() = 0;
    // An accepted packet of XML-RPC (protocol 2 or 5) that needs putting together or inflating:
    // false drops it before any of that work. Every sender is admitted unless overridden.
    virtual bool OnGatewayRPCPacket(const CVGatewayMessage& packet)
    {
        (void)packet;
        return true;
    }

protected:
    ~ICVGatewayReceiverSink() = default;
};

// The receive side of the codec: the stream parser and the reassembly of one connection.
class CVGatewayReceiver {
public:
    // The sink is not owned and outlives the receiver.
    explicit CVGatewayReceiver(ICVGatewayReceiverSink* sink);
    ~CVGatewayReceiver();
    CVGatewayReceiver(const CVGatewayReceiver&) = delete;
    CVGatewayReceiver& operator=(const CVGatewayReceiver&) = delete;

    // State of a new conversation: no packet being read, packet 0 expected next; partial
    // messages of the previous conversation are dropped.
    void Reset();

    // One piece of the stream: any number of packets or parts of them, with spaces between.
    void OnMessageData(const char* data, int length);
    // Order check, notice check, reassembly and inflation of one received packet (owned by the
    // receiver from here on).
    void HandleReceivedMessage(CVGatewayMessage* packet);

    CVGatewayMessage* TakeMessage() { return m_Pool.Get(); }
    void ReleaseMessage(CVGatewayMessage* message) { m_Pool.Release(message); }

    // The length gathered so far of an incomplete reply (messageType 3) with this requestID
    // (and from this sender, when one is given), or -1 when none is being put together. Any
    // thread.
    int64_t PartialReplyLength(uint32_t requestID, const CVGatewayAddress* from = nullptr) const;
    int PartialMessageCount() const { return m_Partials.Count(); }
    uint8_t LastReceivedPacketNumber() const { return m_LastReceivedPacketNumber; }

private:
    void StartPacket();
    void DropPartials();
    // With the partial list locked: drops the partial messages of `sender` (all of them when
    // `keep` is null, else all but `keep`).
    void DropPartialsOf(const CVGatewayAddress& sender, const CVGatewayMessage* keep);
    // With the partial list locked: whether `more` bytes from `sender` fit under the caps, after
    // dropping the oldest messages of other senders when only the total is exceeded.
    bool MakeRoomForPartial(const CVGatewayAddress& sender, uint32_t more, const CVGatewayMessage* growing);

    ICVGatewayReceiverSink* m_Sink;
    CVGatewayMessagePool m_Pool;
    mutable CVGatewayMessageList m_Partials;  // oldest first
    CVGatewayMessage* m_Packet;               // being read; null between packets
    int m_HeaderBytesRead;
    uint8_t m_Header[kGatewayHeaderLength];
    uint8_t m_LastReceivedPacketNumber;
};
