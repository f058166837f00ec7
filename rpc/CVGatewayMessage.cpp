// The relay message codec: header bytes, packet bodies, the stream parser and reassembly. The
// wire format is written out in CVGatewayMessage.h.
#include "CVGatewayMessage.h"

#include <algorithm>
#include <vector>

#include "VelmorCompression.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"

namespace {

// Taking bytes off by shifting gives the same wire order on any host: 0x1234 goes out as 0x12,
// then 0x34. The narrowing cast of the low byte discards the rest on purpose.
void PutBig16(uint8_t* out, uint16_t value)
{
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

void PutBig32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint16_t GetBig16(const uint8_t* in)
{
    return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

// Each byte is widened to uint32_t before its shift. Without the cast it would promote to signed
// int, and a first byte of 0x80 or more, such as the 0xBE of the magic, would shift into the sign
// bit.
uint32_t GetBig32(const uint8_t* in)
{
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

// kGatewayMagic as it lies on the wire, so that the stream can be compared at any byte offset. It
// must change together with that constant.
const uint8_t kMagicBytes[4] = {0xBE, 0xEF, 0x00, 0x00};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses and messages

bool CVGatewayAddress::IsPostmaster() const
{
    return *this == CVGatewayAddressOfPostmaster();
}

CStr CVGatewayAddress::ToHex() const
{
    return GetHexString(bytes, 16);
}

CVGatewayAddress CVGatewayAddressOfPostmaster()
{
    CVGatewayAddress address;
    memset(address.bytes, 0, sizeof(address.bytes));
    return address;
}

// Pooled messages are reused, so StartPacket relies on this to remove the previous payload; the
// parser measures its progress through a packet by contents.Len().
void CVGatewayMessage::Clear()
{
    magic = 0;
    headerLength = 0;
    packetLength = 0;
    composedLength = 0;
    memset(address.bytes, 0, sizeof(address.bytes));
    packetNumber = 0;
    protocol = 0;
    messageType = 0;
    requestID = 0;
    contents.Empty();
    m_Next[0] = nullptr;
    m_Prev[0] = nullptr;
}

// The destination keeps its own links, so a copy can be made of or into a message that sits on a
// list without disturbing that list.
void CVGatewayMessage::CopyFrom(const CVGatewayMessage& other)
{
    magic = other.magic;
    headerLength = other.headerLength;
    packetLength = other.packetLength;
    composedLength = other.composedLength;
    address = other.address;
    packetNumber = other.packetNumber;
    protocol = other.protocol;
    messageType = other.messageType;
    requestID = other.requestID;
    contents = other.contents;
}

// Each field is written at its fixed offset instead of copying the object, so padding and host
// byte order never reach the wire. The offsets must stay paired with those in DecodeHeader.
void CVGatewayMessage::EncodeHeader(uint8_t out[kGatewayHeaderLength]) const
{
    PutBig32(out, magic);
    PutBig16(out + 4, headerLength);
    PutBig16(out + 6, packetLength);
    PutBig32(out + 8, composedLength);
    memcpy(out + 12, address.bytes, 16);
    out[28] = packetNumber;
    out[29] = protocol;
    PutBig16(out + 30, messageType);
    PutBig32(out + 32, requestID);
}

void CVGatewayMessage::DecodeHeader(const uint8_t in[kGatewayHeaderLength])
{
    magic = GetBig32(in);
    headerLength = GetBig16(in + 4);
    packetLength = GetBig16(in + 6);
    composedLength = GetBig32(in + 8);
    memcpy(address.bytes, in + 12, 16);
    packetNumber = in[28];
    protocol = in[29];
    messageType = GetBig16(in + 30);
    requestID = GetBig32(in + 32);
}

CVGatewayMessage CreateGatewayMessage(const CVGatewayAddress& to, CVGatewayProtocol protocol, CVGatewayMessageType type,
                                      const CStr& payload)
{
    CVGatewayMessage message;
    message.contents = payload;
    message.protocol = protocol;
    // The threshold is compared with the text before deflating, and only protocol 2 takes this
    // path; a payload given under another protocol travels as it is.
    if (protocol == GatewayProtocolXMLRPC && payload.Len() >= kGatewayDeflateThreshold) {
        message.contents = DeflateCStr(payload);
        message.protocol = GatewayProtocolDeflatedXMLRPC;
    }
    message.magic = kGatewayMagic;
    message.headerLength = kGatewayHeaderLength;
    message.packetLength = 0;
    // Taken after the possible deflating: a 2000-byte text that deflates to 700 bytes announces
    // 700, because the receiver counts bytes as they arrive and not as they inflate.
    message.composedLength = message.contents.Len();
    message.address = to;
    message.packetNumber = 0;
    message.messageType = type;
    message.requestID = 0;
    return message;
}

// ---------------------------------------------------------------------------------------------
// Packet bodies

void GetMessageDataInfo::Start(const CVGatewayMessage* packetMessage, uint32_t offset)
{
    message = packetMessage;
    position = 0;
    payloadOffset = offset;
    // The header is encoded once, here, so the message's packetLength and packetNumber must
    // already be those of this packet. Changing packetLength afterwards would make the body differ
    // from its header, since the reader takes the payload length from the message itself.
    packetMessage->EncodeHeader(header);
}

// Works as a resumable copy driven by info.position, which counts header and payload together.
// With packetLength 10 and a capacity of 20, the calls produce 20 header bytes, then 16 header and
// 4 payload bytes, then 6 payload bytes, then 0 with a false result that marks the end.
bool GatewayPacketBodyReader(char* buffer, int* produced, int capacity, void* userData)
{
    if (userData == nullptr) {
        CV_THROW(xAssertFailed, "userData");
    }
    GetMessageDataInfo& info = *static_cast<GetMessageDataInfo*>(userData);
    int copied = 0;
    if (info.position < kGatewayHeaderLength) {
        int count = std::min(capacity, static_cast<int>(kGatewayHeaderLength - info.position));
        memcpy(buffer, info.header + info.position, static_cast<size_t>(count));
        copied = count;
        info.position += count;
    }
    // Not an else branch: a call that finishes the header goes on to fill the rest of the buffer
    // with payload.
    if (info.position >= kGatewayHeaderLength && copied < capacity) {
        int64_t intoPayload = info.position - kGatewayHeaderLength;
        int64_t remaining = static_cast<int64_t>(info.message->packetLength) - intoPayload;
        // At the end of the payload remaining is 0, so nothing is copied and the call reports the
        // end of the body.
        int count = static_cast<int>(std::min<int64_t>(capacity - copied, remaining));
        if (count > 0) {
            memcpy(buffer + copied, info.message->contents.GetString() + info.payloadOffset + intoPayload,
                   static_cast<size_t>(count));
            copied += count;
            info.position += count;
        }
    }
    *produced = copied;
    return copied > 0;
}

bool GatewayPacketBodyRestart(void* userData)
{
    if (userData == nullptr) {
        CV_THROW(xAssertFailed, "userData");
    }
    // Rewinding the position is enough, because the encoded header and the payload offset stay in
    // the context; a repeated post sends the same bytes.
    static_cast<GetMessageDataInfo*>(userData)->position = 0;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The receiver

CVGatewayReceiver::CVGatewayReceiver(ICVGatewayReceiverSink* sink)
    : m_Sink(sink), m_Pool(10, 25), m_Packet(nullptr), m_HeaderBytesRead(0), m_LastReceivedPacketNumber(255)
{
    memset(m_Header, 0, sizeof(m_Header));
}

CVGatewayReceiver::~CVGatewayReceiver()
{
    // The pool destroys every object it made, including those on the partial list.
    m_Partials.Clear(false);
}

void CVGatewayReceiver::Reset()
{
    if (m_Packet != nullptr) {
        m_Pool.Release(m_Packet);
        m_Packet = nullptr;
    }
    m_HeaderBytesRead = 0;
    // The number expected next is this value plus one in 8 bits, so 255 makes it 0.
    m_LastReceivedPacketNumber = 255;
    while (CVGatewayMessage* partial = m_Partials.RemoveFirst()) {
        m_Pool.Release(partial);
    }
}

void CVGatewayReceiver::StartPacket()
{
    m_Packet = m_Pool.Get();
    m_Packet->Clear();
    memset(m_Header, 0, sizeof(m_Header));
    m_HeaderBytesRead = 0;
}

// Runs as a state machine whose state lives in m_Packet, m_Header and m_HeaderBytesRead, so a
// packet may be split anywhere between calls. A 100-byte packet arriving as 20 and 80 bytes leaves
// 20 header bytes after the first call; the second adds 16 to the header and 64 to the contents,
// then hands the packet on.
void CVGatewayReceiver::OnMessageData(const char* data, int length)
{
    if (length > 0) {
        m_Sink->OnGatewayDataArrived();
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data);
    int at = 0;
    while (at < length) {
        if (m_Packet == nullptr) {
            StartPacket();
        }
        if (m_HeaderBytesRead < kGatewayHeaderLength) {
            // Spaces are skipped only before the first header byte. Later on, 0x20 is an ordinary
            // value of a header or payload byte, and dropping it would shift everything behind it.
            if (m_HeaderBytesRead == 0) {
                // The gateway keeps the poll alive with spaces between packets.
                while (at < length && bytes[at] == ' ') {
                    ++at;
                }
                // The piece held nothing but spaces. The empty packet stays in m_Packet and is
                // used by the next call.
                if (at == length) {
                    break;
                }
            }
            int count = std::min(kGatewayHeaderLength - m_HeaderBytesRead, length - at);
            memcpy(m_Header + m_HeaderBytesRead, bytes + at, static_cast<size_t>(count));
            m_HeaderBytesRead += count;
            at += count;
            if (m_HeaderBytesRead >= 4 && GetBig32(m_Header) != kGatewayMagic) {
                m_Pool.Release(m_Packet);
                m_Packet = nullptr;
                m_HeaderBytesRead = 0;
                // Resynchronise on the next magic in this piece, searched from just after the
                // byte where the bad header began.
                int bad = at - count;
                const uint8_t* found = nullptr;
                for (int i = bad + 1; i + 4 <= length; ++i) {
                    if (memcmp(bytes + i, kMagicBytes, 4) == 0) {
                        found = bytes + i;
                        break;
                    }
                }
                if (found != nullptr) {
                    VELMOR_DEBUG_PRINT(3, "Gateway corruption detected, stream resync successful");
                    at = static_cast<int>(found - bytes);
                    continue;
                }
                VELMOR_DEBUG_PRINT(3, "Gateway corruption detected, data dropped");
                return;
            }
            // The piece ran out inside the header, so at equals length and the loop ends; the
            // bytes gathered so far wait in m_Header.
            if (m_HeaderBytesRead < kGatewayHeaderLength) {
                continue;
            }
            m_Packet->DecodeHeader(m_Header);
        }
        // Contents were emptied in StartPacket and grow only here, so their length is the number
        // of payload bytes already read.
        int missing = static_cast<int>(m_Packet->packetLength) - static_cast<int>(m_Packet->contents.Len());
        int count = std::min(missing, length - at);
        if (count > 0) {
            m_Packet->contents.CoreAddChars(data + at, static_cast<unsigned>(count));
            at += count;
        }
        // Tested even when nothing was copied, so a packet with packetLength 0 is handed on in the
        // same pass that completes its header.
        if (m_Packet->contents.Len() == m_Packet->packetLength) {
            // The parser lets go of the packet before handing it on, because HandleReceivedMessage
            // takes ownership and may release it. A Reset made from within a sink call then finds
            // no packet to release a second time.
            CVGatewayMessage* packet = m_Packet;
            m_Packet = nullptr;
            m_HeaderBytesRead = 0;
            HandleReceivedMessage(packet);
        }
    }
}

void CVGatewayReceiver::DropPartials()
{
    while (m_Partials.Count() > kGatewayMaxPartialMessages) {
        CVGatewayMessage* oldest = m_Partials.RemoveFirst();
        VELMOR_DEBUG_PRINT(3, "Dropped an incomplete gateway message (requestID=%u, %u of %u bytes)", oldest->requestID,
                           oldest->contents.Len(), oldest->composedLength);
        m_Pool.Release(oldest);
    }
}

// Takes a packet through the order check, the sink's checks, reassembly and inflation. On every
// return path the packet has been released, put on the partial list or passed to the sink, and the
// caller must not touch it afterwards.
void CVGatewayReceiver::HandleReceivedMessage(CVGatewayMessage* packet)
{
    // Order: a packet counts as new when it lies in the half of the number circle ahead of the
    // expected one, so the count may wrap from 255 to 0 while repeats and stale packets (the
    // half behind) are still refused.
    uint8_t expected = static_cast<uint8_t>(m_LastReceivedPacketNumber + 1);
    // The subtraction is taken modulo 256. After 250 the expected number is 251: packet 2 gives 7
    // and is accepted despite the gap, while a repeated 250 gives 255 and is refused.
    if (static_cast<uint8_t>(packet->packetNumber - expected) >= 128) {
        VELMOR_DEBUG_PRINT(3, "Rejected gateway message: packetNumber=%d != expected=%d",
                           static_cast<int>(packet->packetNumber), static_cast<int>(expected));
        m_Pool.Release(packet);
        return;
    }
    // Advanced before the later checks, so a packet that is dropped further down still uses up its
    // number.
    m_LastReceivedPacketNumber = packet->packetNumber;

    m_Sink->OnGatewayPacketAccepted(*packet);

    // A call from a stranger costs no memory and no inflating: a whole plain one still reaches
    // the owner (which answers it with a refusal), anything more is dropped here.
    bool isRPC = packet->protocol == GatewayProtocolXMLRPC || packet->protocol == GatewayProtocolDeflatedXMLRPC;
    bool needsWork =
        packet->composedLength != packet->contents.Len() || packet->protocol == GatewayProtocolDeflatedXMLRPC;
    if (isRPC && needsWork && !m_Sink->OnGatewayRPCPacket(*packet)) {
        VELMOR_DEBUG_PRINT(4, "Dropped a gateway message from a sender that is not admitted (requestID=%u)",
                           packet->requestID);
        m_Pool.Release(packet);
        return;
    }

    CVGatewayMessage* message = packet;
    // A length mismatch marks one part of a longer message. With composedLength 150000, packets of
    // 65535, 65535 and 18930 bytes start a partial message, grow it to 131070 and complete it at
    // 150000.
    if (packet->composedLength != packet->contents.Len()) {
        if (packet->composedLength > kGatewayMaxComposedLength) {
            // Never put together in memory: no message of the system is that long.
            VELMOR_DEBUG_PRINT(3, "Rejected gateway message: composedLength=%u is too long", packet->composedLength);
            m_Pool.Release(packet);
            return;
        }
        CVGatewayMessage* partial = nullptr;
        // The lock is held from the search until the list and the partial message are up to date,
        // since PartialReplyLength may read both from another thread.
        m_Partials.Lock();
        for (CVGatewayMessage* item = m_Partials.BeginIteration(); item != nullptr; item = m_Partials.NextItem(item)) {
            // Both fields must match: a requestID alone does not tell two senders apart.
            if (item->requestID == packet->requestID && item->address == packet->address) {
                partial = item;
                m_Partials.CancelIteration();
                break;
            }
        }
        if (!MakeRoomForPartial(packet->address, packet->contents.Len(), partial)) {
            // One sender may not hold more than its share: its incomplete messages go with this
            // packet.
            VELMOR_DEBUG_PRINT(3, "Rejected gateway message: requestID=%u exceeds its sender's share of %u bytes",
                               packet->requestID, kGatewayMaxPartialBytesPerSender);
            DropPartialsOf(packet->address, nullptr);
            m_Partials.Unlock();
            m_Pool.Release(packet);
            return;
        }
        if (partial != nullptr) {
            // From here a null message means that nothing is complete yet; it is set again only if
            // this packet supplies the last bytes.
            message = nullptr;
            // The sum is made in 64 bits so that it cannot wrap and slip under the announced
            // length.
            if (static_cast<uint64_t>(partial->contents.Len()) + packet->contents.Len() > partial->composedLength) {
                // More bytes than the message announced: neither part can be trusted.
                VELMOR_DEBUG_PRINT(3, "Rejected gateway message: requestID=%u overruns its length %u",
                                   packet->requestID, partial->composedLength);
                m_Partials.Remove(partial);
                m_Partials.Unlock();
                m_Pool.Release(partial);
                m_Pool.Release(packet);
                return;
            }
            partial->contents.CoreAddChars(packet->contents.GetString(), packet->contents.Len());
            m_Pool.Release(packet);
            if (partial->contents.Len() == partial->composedLength) {
                // Taken off the list before DropPartials runs, so a message that has just been
                // completed cannot be dropped as the oldest.
                m_Partials.Remove(partial);
                message = partial;
            }
        }
        // This may release the partial message that was just extended, if it is the oldest and the
        // list is over its limit. Below, partial is therefore only compared with null and never
        // dereferenced.
        DropPartials();
        if (partial == nullptr) {
            if (packet->contents.Len() > packet->composedLength) {
                m_Partials.Unlock();
                VELMOR_DEBUG_PRINT(3, "Rejected gateway message: packetLength=%u exceeds composedLength=%u",
                                   packet->contents.Len(), packet->composedLength);
                m_Pool.Release(packet);
                return;
            }
            // Messages join at the rear when their first packet arrives and do not move as they
            // grow, so the front of the list is the one that started earliest.
            m_Partials.PutRear(packet);
            message = nullptr;
        }
        m_Partials.Unlock();
        if (message == nullptr) {
            return;
        }
    }

    // Inflation waits until the message is whole, because the deflated stream runs across its
    // packets. It also happens after the list is unlocked, so readers of the partial messages do
    // not wait for it.
    if (message->protocol == GatewayProtocolDeflatedXMLRPC) {
        try {
            message->contents = InflateCStr(message->contents);
            // Length and protocol are brought into line with the inflated text, so a completed
            // message reaches the sink as protocol 2 and never as protocol 5.
            message->composedLength = message->contents.Len();
            message->protocol = GatewayProtocolXMLRPC;
        } catch (CVException& e) {
            e.AddStackTrace(__FILE__, __LINE__, "");
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Error decompressing gateway message.");
            // Only this message is lost; the parser's own state is untouched and the next packet
            // is read as usual.
            m_Pool.Release(message);
            return;
        }
    }
    m_Sink->OnGatewayMessageComplete(message);
}

void CVGatewayReceiver::DropPartialsOf(const CVGatewayAddress& sender, const CVGatewayMessage* keep)
{
    // The matches are collected first and removed in a second pass, so the list does not change
    // while it is being iterated.
    std::vector<CVGatewayMessage*> dropped;
    for (CVGatewayMessage* item = m_Partials.BeginIteration(); item != nullptr; item = m_Partials.NextItem(item)) {
        if (item->address == sender && item != keep) {
            dropped.push_back(item);
        }
    }
    for (CVGatewayMessage* item : dropped) {
        m_Partials.Remove(item);
        m_Pool.Release(item);
    }
}

// Adds up what is held, then evicts until the new bytes fit. With 1 MiB more from a sender holding
// 40, and 50 and 40 MiB held from two others, the sender's sum is 41 and the total 131; dropping
// the older message of 50 leaves 81, which fits.
bool CVGatewayReceiver::MakeRoomForPartial(const CVGatewayAddress& sender, uint32_t more,
                                           const CVGatewayMessage* growing)
{
    uint64_t fromSender = more;
    uint64_t total = more;
    for (CVGatewayMessage* item = m_Partials.BeginIteration(); item != nullptr; item = m_Partials.NextItem(item)) {
        total += item->contents.Len();
        if (item->address == sender) {
            fromSender += item->contents.Len();
        }
    }
    // Checked before any eviction, so a sender over its own share cannot push out the messages of
    // others.
    if (fromSender > kGatewayMaxPartialBytesPerSender) {
        return false;
    }
    // Over the total: the oldest messages of other senders make room, as for the count.
    while (total > kGatewayMaxPartialBytes) {
        // Each round searches again from the front, since the item found in the previous round has
        // been removed and released.
        CVGatewayMessage* oldest = nullptr;
        for (CVGatewayMessage* item = m_Partials.BeginIteration(); item != nullptr; item = m_Partials.NextItem(item)) {
            if (item != growing && item->address != sender) {
                oldest = item;
                m_Partials.CancelIteration();
                break;
            }
        }
        if (oldest == nullptr) {
            return false;
        }
        VELMOR_DEBUG_PRINT(3, "Dropped an incomplete gateway message (requestID=%u, %u of %u bytes) to make room",
                           oldest->requestID, oldest->contents.Len(), oldest->composedLength);
        // The length has to be read before Release gives the message back to the pool.
        total -= oldest->contents.Len();
        m_Partials.Remove(oldest);
        m_Pool.Release(oldest);
    }
    return true;
}

int64_t CVGatewayReceiver::PartialReplyLength(uint32_t requestID, const CVGatewayAddress* from) const
{
    // A result of 0 differs from -1: it means that a reply has started with an empty first packet.
    int64_t length = -1;
    m_Partials.Lock();
    for (CVGatewayMessage* item = m_Partials.BeginIteration(); item != nullptr; item = m_Partials.NextItem(item)) {
        if (item->requestID == requestID && item->messageType == GatewayMessageReply &&
            (from == nullptr || item->address == *from)) {
            // The length is copied out under the lock and no pointer is kept, because the
            // receiving thread may extend or release the message as soon as the lock is free.
            length = item->contents.Len();
            m_Partials.CancelIteration();
            break;
        }
    }
    m_Partials.Unlock();
    return length;
}
