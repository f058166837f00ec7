// The relay message codec: building messages, packet bodies as posted, and the receive side
// (stream parser, order check, reassembly, inflation), fed with packets written byte by byte.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CVGatewayMessage.h"
#include "GatewayTestSupport.h"
#include "HTTPTestSupport.h"
#include "VelmorCompression.h"

using namespace gateway_test;

namespace {

struct Delivered {
    uint8_t protocol;
    uint16_t type;
    uint32_t requestID;
    uint32_t composedLength;
    CVGatewayAddress address;
    std::string contents;
};

// Records what a receiver hands on and gives each message back to its pool.
class RecordingSink : public ICVGatewayReceiverSink {
public:
    RecordingSink() : receiver(this) {}

    void OnGatewayPacketAccepted(const CVGatewayMessage& packet) override { accepted.push_back(packet.packetNumber); }
    void OnGatewayMessageComplete(CVGatewayMessage* message) override
    {
        delivered.push_back({message->protocol, message->messageType, message->requestID, message->composedLength,
                             message->address, Text(message->contents)});
        receiver.ReleaseMessage(message);
    }
    void OnGatewayDataArrived() override { ++dataCalls; }
    bool OnGatewayRPCPacket(const CVGatewayMessage& packet) override
    {
        asked.push_back(packet.packetNumber);
        return !admits || admits(packet.address);
    }

    void Feed(const std::string& bytes) { receiver.OnMessageData(bytes.data(), static_cast<int>(bytes.size())); }

    std::vector<int> accepted;
    std::vector<int> asked;  // packets the admission was asked about
    std::function<bool(const CVGatewayAddress&)> admits;
    std::vector<Delivered> delivered;
    int dataCalls = 0;
    CVGatewayReceiver receiver;
};

std::string XmlCall(size_t length)
{
    std::string text = "<?xml version=\"1.0\"?><methodCall><methodName>mgr.Ping</methodName><params>";
    std::string close = "</params></methodCall>";
    while (text.size() + close.size() < length) {
        text += "<p/>";
    }
    text += close;
    text.resize(length, ' ');
    return text;
}

// ---------------------------------------------------------------------------------------------
// Building and posting

TEST(CVGatewayMessageTest, XmlRpcIsDeflatedFrom513Bytes)
{
    struct Case {
        size_t length;
        uint8_t protocol;
    } cases[] = {{512, 2}, {513, 5}, {600, 5}};
    for (const Case& c : cases) {
        std::string text = XmlCall(c.length);
        CVGatewayMessage message =
            CreateGatewayMessage(FilledAddress(7), GatewayProtocolXMLRPC, GatewayMessageRequest, CStr(text.c_str()));
        EXPECT_EQ(c.protocol, message.protocol) << c.length;
        EXPECT_EQ(message.contents.Len(), message.composedLength) << c.length;
        if (c.protocol == 5) {
            EXPECT_LT(message.composedLength, c.length);
            EXPECT_EQ(text, Text(InflateCStr(message.contents)));
        } else {
            EXPECT_EQ(text, Text(message.contents));
        }
    }
    // Only XML-RPC is deflated.
    std::string big(2000, 'x');
    CVGatewayMessage matchmaker =
        CreateGatewayMessage(FilledAddress(7), GatewayProtocolMatchmaker, GatewayMessageMatchmaker1, CStr(big.c_str()));
    EXPECT_EQ(3, matchmaker.protocol);
    EXPECT_EQ(2000u, matchmaker.composedLength);
}

TEST(CVGatewayMessageTest, HeaderBytesAreBigEndian)
{
    CVGatewayMessage message =
        CreateGatewayMessage(FilledAddress(0xA5), GatewayProtocolMatchmaker, GatewayMessageMatchmaker2, CStr("abc"));
    message.packetLength = 0x0102;
    message.composedLength = 0x03040506;
    message.packetNumber = 0xFE;
    message.requestID = 0x0708090A;
    uint8_t header[36];
    message.EncodeHeader(header);
    const uint8_t expected[36] = {0xBE, 0xEF, 0x00, 0x00, 0x00, 0x24, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                  0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5,
                                  0xA5, 0xA5, 0xA5, 0xA5, 0xFE, 0x03, 0x00, 0x09, 0x07, 0x08, 0x09, 0x0A};
    EXPECT_EQ(0, memcmp(expected, header, 36));

    CVGatewayMessage decoded;
    decoded.DecodeHeader(expected);
    EXPECT_EQ(0xBEEF0000u, decoded.magic);
    EXPECT_EQ(36, decoded.headerLength);
    EXPECT_EQ(0x0102, decoded.packetLength);
    EXPECT_EQ(0x03040506u, decoded.composedLength);
    EXPECT_EQ(0xFE, decoded.packetNumber);
    EXPECT_EQ(3, decoded.protocol);
    EXPECT_EQ(9, decoded.messageType);
    EXPECT_EQ(0x0708090Au, decoded.requestID);
    EXPECT_TRUE(decoded.address == FilledAddress(0xA5));
}

// The body of the second packet of a long message, read in small pieces, then again after a
// restart: both times that packet's own header and payload slice.
TEST(CVGatewayMessageTest, PacketBodyRestartsAtItsOwnHeader)
{
    std::string payload = cloud_test::PatternText(150000);
    CVGatewayMessage message = CreateGatewayMessage(FilledAddress(1), GatewayProtocolMatchmaker, GatewayMessageRequest,
                                                    CStr(payload.c_str(), 0));
    message.contents.Empty();
    message.contents.CoreAddChars(payload.data(), static_cast<unsigned>(payload.size()));
    message.composedLength = static_cast<uint32_t>(payload.size());
    message.packetLength = 65535;
    message.packetNumber = 1;
    message.requestID = 42;

    GetMessageDataInfo info;
    info.Start(&message, 65535);
    ASSERT_EQ(65535 + 36, info.BodyLength());
    std::string expected = Packet(1, 3, 2, 42, 150000, FilledAddress(1), payload.substr(65535, 65535));

    auto readAll = [&](int piece) {
        std::string body;
        std::vector<char> buffer(static_cast<size_t>(piece));
        int produced = 0;
        while (static_cast<int64_t>(body.size()) < info.BodyLength()) {
            int capacity = static_cast<int>(std::min<int64_t>(piece, info.BodyLength() - body.size()));
            EXPECT_TRUE(GatewayPacketBodyReader(buffer.data(), &produced, capacity, &info));
            body.append(buffer.data(), static_cast<size_t>(produced));
        }
        return body;
    };
    EXPECT_EQ(expected, readAll(10));
    // Partway through, then restarted.
    ASSERT_TRUE(GatewayPacketBodyRestart(&info));
    char some[50];
    int produced = 0;
    GatewayPacketBodyReader(some, &produced, 50, &info);
    ASSERT_TRUE(GatewayPacketBodyRestart(&info));
    EXPECT_EQ(expected, readAll(16384));

    CVException failure = cloud_test::Failure([&] { GatewayPacketBodyReader(some, &produced, 50, nullptr); });
    EXPECT_EQ(xAssertFailed, failure.code);
    EXPECT_STREQ("userData", failure.errorDetails);
}

// ---------------------------------------------------------------------------------------------
// The stream parser

TEST(CVGatewayMessageTest, FrameIsFoundAfterSpacesAndAcrossPieces)
{
    std::string frame = WholePacket(0, 2, 2, 9, FilledAddress(3), "<methodCall/>");
    {
        RecordingSink sink;
        sink.Feed("   " + frame);
        ASSERT_EQ(1u, sink.delivered.size());
        EXPECT_EQ("<methodCall/>", sink.delivered[0].contents);
        EXPECT_EQ(9u, sink.delivered[0].requestID);
        EXPECT_TRUE(sink.delivered[0].address == FilledAddress(3));
    }
    {
        RecordingSink sink;
        sink.Feed(frame.substr(0, 10));
        sink.Feed(frame.substr(10, 30));
        EXPECT_TRUE(sink.delivered.empty());
        sink.Feed(frame.substr(40));
        ASSERT_EQ(1u, sink.delivered.size());
        EXPECT_EQ("<methodCall/>", sink.delivered[0].contents);
        EXPECT_EQ(3, sink.dataCalls);
    }
    {
        // Several packets and keep-alive spaces in one piece, one byte at a time too.
        std::string stream = frame + "  " + WholePacket(1, 1, 2, 0, FilledAddress(4), "x") + " " +
                             WholePacket(2, 1, 2, 0, FilledAddress(4), "");
        RecordingSink whole;
        whole.Feed(stream);
        RecordingSink bytewise;
        for (char c : stream) {
            bytewise.Feed(std::string(1, c));
        }
        for (RecordingSink* sink : {&whole, &bytewise}) {
            ASSERT_EQ(3u, sink->delivered.size());
            EXPECT_EQ("x", sink->delivered[1].contents);
            EXPECT_EQ("", sink->delivered[2].contents);
        }
    }
}

TEST(CVGatewayMessageTest, BadMagicResynchronisesOnTheNextFrameOfThePiece)
{
    cloud_test::DebugCapture capture;
    IDebugEventSink* previous = SetDebugMonitorApp(&capture);
    std::string frame = WholePacket(0, 2, 2, 1, FilledAddress(3), "first");
    std::string next = WholePacket(1, 2, 2, 2, FilledAddress(3), "second");

    RecordingSink sink;
    sink.Feed("garbage" + frame);
    ASSERT_EQ(1u, sink.delivered.size());
    EXPECT_EQ("first", sink.delivered[0].contents);
    EXPECT_TRUE(capture.AnyContains("Gateway corruption detected, stream resync successful"));

    // No magic in the rest of the piece: the piece is dropped; the next piece parses again.
    sink.Feed("no magic anywhere in here, only words of some length");
    EXPECT_TRUE(capture.AnyContains("Gateway corruption detected, data dropped"));
    sink.Feed(next);
    ASSERT_EQ(2u, sink.delivered.size());
    EXPECT_EQ("second", sink.delivered[1].contents);
    SetDebugMonitorApp(previous);
}

TEST(CVGatewayMessageTest, PacketOrderAcceptsTheHalfCircleAhead)
{
    struct Case {
        const char* name;
        std::vector<int> numbers;
        std::vector<int> accepted;
    } cases[] = {
        {"a repeat after a connect", {0, 1, 1, 2}, {0, 1, 2}},
        {"a gap", {0, 5, 6}, {0, 5, 6}},
        {"stale packets", {0, 1, 2, 3, 1, 2, 4}, {0, 1, 2, 3, 4}},
        {"far ahead is the half behind", {0, 200, 1}, {0, 1}},
    };
    for (const Case& c : cases) {
        RecordingSink sink;
        for (int number : c.numbers) {
            sink.Feed(WholePacket(static_cast<uint8_t>(number), 2, 2, 0, FilledAddress(1), "m"));
        }
        EXPECT_EQ(c.accepted, sink.accepted) << c.name;
        EXPECT_EQ(c.accepted.size(), sink.delivered.size()) << c.name;
    }

    // Packets lost across the wrap (254, 255 and 0): the count goes on behind the gap instead of
    // refusing everything until it comes round again.
    {
        RecordingSink sink;
        for (int number = 0; number < 254; ++number) {
            sink.Feed(WholePacket(static_cast<uint8_t>(number), 2, 2, 0, FilledAddress(1), "m"));
        }
        sink.Feed(WholePacket(1, 2, 2, 0, FilledAddress(1), "after the gap"));
        sink.Feed(WholePacket(2, 2, 2, 0, FilledAddress(1), "next"));
        ASSERT_EQ(256u, sink.delivered.size());
        EXPECT_EQ("next", sink.delivered.back().contents);
    }

    // 0 to 255 and then 0 again: the count wraps and nothing is lost.
    RecordingSink sink;
    for (int round = 0; round < 2; ++round) {
        for (int number = 0; number < 256; ++number) {
            sink.Feed(WholePacket(static_cast<uint8_t>(number), 2, 2, 0, FilledAddress(1), "m"));
        }
    }
    EXPECT_EQ(512u, sink.delivered.size());
    EXPECT_EQ(255, sink.receiver.LastReceivedPacketNumber());
}

TEST(CVGatewayMessageTest, LongMessagesAreReassembledByRequestAndAddress)
{
    RecordingSink sink;
    // Reply 7 from address 1 in two packets, with a packet of another message between them and a
    // packet of the same request id from another address.
    sink.Feed(Packet(0, 2, 3, 7, 10, FilledAddress(1), "hello"));
    sink.Feed(Packet(1, 2, 3, 7, 6, FilledAddress(2), "abc"));
    sink.Feed(WholePacket(2, 1, 2, 0, FilledAddress(9), "notice"));
    EXPECT_EQ(2, sink.receiver.PartialMessageCount());
    EXPECT_EQ(5, sink.receiver.PartialReplyLength(7));
    sink.Feed(Packet(3, 2, 3, 7, 10, FilledAddress(1), "world"));
    sink.Feed(Packet(4, 2, 3, 7, 6, FilledAddress(2), "def"));
    ASSERT_EQ(3u, sink.delivered.size());
    EXPECT_EQ("notice", sink.delivered[0].contents);
    EXPECT_EQ("helloworld", sink.delivered[1].contents);
    EXPECT_EQ(10u, sink.delivered[1].composedLength);
    EXPECT_TRUE(sink.delivered[1].address == FilledAddress(1));
    EXPECT_EQ("abcdef", sink.delivered[2].contents);
    EXPECT_EQ(0, sink.receiver.PartialMessageCount());
    EXPECT_EQ(-1, sink.receiver.PartialReplyLength(7));
}

TEST(CVGatewayMessageTest, AtMost33PartialMessagesAreKept)
{
    RecordingSink sink;
    uint8_t number = 0;
    for (uint32_t id = 1; id <= 33; ++id) {
        sink.Feed(Packet(number++, 2, 3, id, 4, FilledAddress(1), "ab"));
    }
    EXPECT_EQ(33, sink.receiver.PartialMessageCount());
    // A further message drops the oldest (id 1) and is kept as the 33rd.
    sink.Feed(Packet(number++, 2, 3, 34, 4, FilledAddress(1), "ab"));
    EXPECT_EQ(33, sink.receiver.PartialMessageCount());
    EXPECT_EQ(-1, sink.receiver.PartialReplyLength(1));
    EXPECT_EQ(2, sink.receiver.PartialReplyLength(2));
    EXPECT_EQ(2, sink.receiver.PartialReplyLength(34));
    // The dropped message's rest starts a new partial; the others still complete.
    sink.Feed(Packet(number++, 2, 3, 2, 4, FilledAddress(1), "cd"));
    ASSERT_EQ(1u, sink.delivered.size());
    EXPECT_EQ("abcd", sink.delivered[0].contents);
}

TEST(CVGatewayMessageTest, PacketsBeyondTheAnnouncedLengthAreRefused)
{
    RecordingSink sink;
    sink.Feed(Packet(0, 2, 3, 5, 6, FilledAddress(1), "abcd"));
    sink.Feed(Packet(1, 2, 3, 5, 6, FilledAddress(1), "efgh"));
    EXPECT_TRUE(sink.delivered.empty());
    EXPECT_EQ(0, sink.receiver.PartialMessageCount());
    // A single packet longer than its whole message.
    sink.Feed(Packet(2, 2, 3, 6, 2, FilledAddress(1), "abcd"));
    EXPECT_TRUE(sink.delivered.empty());
    EXPECT_EQ(0, sink.receiver.PartialMessageCount());
    // A message longer than 256 MiB is not gathered at all.
    sink.Feed(Packet(3, 2, 3, 8, 256u * 1024u * 1024u + 1u, FilledAddress(1), "abcd"));
    EXPECT_EQ(0, sink.receiver.PartialMessageCount());
    sink.Feed(Packet(4, 2, 3, 9, 256u * 1024u * 1024u, FilledAddress(1), "abcd"));
    EXPECT_EQ(1, sink.receiver.PartialMessageCount());
}

// XML-RPC from a sender the owner does not admit costs no memory and no inflating: a whole plain
// packet still reaches the owner (which refuses it), anything that needs more work is dropped.
TEST(CVGatewayMessageTest, RpcFromSendersNotAdmittedIsNeitherGatheredNorInflated)
{
    RecordingSink sink;
    sink.admits = [](const CVGatewayAddress& address) { return address == FilledAddress(1); };
    std::string deflated = Text(DeflateCStr(CStr(XmlCall(3000).c_str())));
    struct Case {
        uint8_t protocol;
        uint16_t type;
        uint8_t from;
        bool whole;
        bool delivered;
    };
    const Case cases[] = {
        {2, 2, 2, false, false},  // a long call from a stranger: not gathered
        {5, 2, 2, true, false},   // a deflated one: not inflated
        {5, 3, 2, false, false},  // replies too
        {2, 2, 2, true, true},    // a whole plain call reaches the owner
        {3, 10, 2, false, true},  // the matchmaker is not XML-RPC
        {2, 2, 1, false, true},   // an admitted sender's long call
        {5, 2, 1, true, true},    // and its deflated one
    };
    uint8_t number = 0;
    uint32_t requestID = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.protocol) + " from " + std::to_string(c.from));
        sink.delivered.clear();
        ++requestID;
        std::string payload = c.protocol == 5 ? deflated : std::string("<call/>");
        uint32_t length = static_cast<uint32_t>(payload.size());
        if (c.whole) {
            sink.Feed(Packet(number++, c.protocol, c.type, requestID, length, FilledAddress(c.from), payload));
        } else {
            sink.Feed(
                Packet(number++, c.protocol, c.type, requestID, length, FilledAddress(c.from), payload.substr(0, 3)));
            sink.Feed(
                Packet(number++, c.protocol, c.type, requestID, length, FilledAddress(c.from), payload.substr(3)));
        }
        EXPECT_EQ(c.delivered ? 1u : 0u, sink.delivered.size());
        EXPECT_EQ(0, sink.receiver.PartialMessageCount());
        if (c.delivered && c.protocol == 5) {
            EXPECT_EQ(2, sink.delivered[0].protocol);
            EXPECT_EQ(XmlCall(3000), sink.delivered[0].contents);
        }
    }
}

// At most 64 MiB of incomplete messages from one sender and 128 MiB in all: the sender over its
// share loses its messages; over the total, the oldest messages of other senders make room.
TEST(CVGatewayMessageTest, PartialBytesAreCappedPerSenderAndInAll)
{
    RecordingSink sink;
    const std::string piece(65535, 'x');
    const uint32_t announced = 200u * 1024u * 1024u;
    uint8_t number = 0;
    // Sender 1 fills its share up to one piece below it; the piece after that goes over.
    const int piecesInShare = static_cast<int>(kGatewayMaxPartialBytesPerSender / piece.size());
    for (int i = 0; i < piecesInShare; ++i) {
        sink.Feed(Packet(number++, 3, 3, 1, announced, FilledAddress(1), piece));
    }
    EXPECT_EQ(static_cast<int64_t>(piecesInShare) * 65535, sink.receiver.PartialReplyLength(1));
    EXPECT_EQ(1, sink.receiver.PartialMessageCount());
    // Another message of the same sender: over its share, all of its messages go.
    sink.Feed(Packet(number++, 3, 3, 2, announced, FilledAddress(1), piece));
    EXPECT_EQ(0, sink.receiver.PartialMessageCount());

    // Senders 2 and 3 each hold just under their share; sender 4 needs room beyond the total.
    for (uint8_t from : {2, 3}) {
        for (int i = 0; i < piecesInShare; ++i) {
            sink.Feed(Packet(number++, 3, 3, from, announced, FilledAddress(from), piece));
        }
    }
    EXPECT_EQ(2, sink.receiver.PartialMessageCount());
    sink.Feed(Packet(number++, 3, 3, 4, announced, FilledAddress(4), piece));
    EXPECT_EQ(2, sink.receiver.PartialMessageCount());
    EXPECT_EQ(-1, sink.receiver.PartialReplyLength(2));
    EXPECT_EQ(static_cast<int64_t>(piecesInShare) * 65535, sink.receiver.PartialReplyLength(3));
    EXPECT_EQ(65535, sink.receiver.PartialReplyLength(4));
    EXPECT_TRUE(sink.delivered.empty());
}

TEST(CVGatewayMessageTest, DeflatedMessagesArriveAsXmlRpc)
{
    std::string text = XmlCall(3000);
    CStr deflated = DeflateCStr(CStr(text.c_str()));
    std::string wire = Text(deflated);
    RecordingSink sink;
    // In two packets, to inflate only the whole.
    uint32_t composed = static_cast<uint32_t>(wire.size());
    sink.Feed(Packet(0, 5, 2, 3, composed, FilledAddress(1), wire.substr(0, 20)));
    sink.Feed(Packet(1, 5, 2, 3, composed, FilledAddress(1), wire.substr(20)));
    ASSERT_EQ(1u, sink.delivered.size());
    EXPECT_EQ(2, sink.delivered[0].protocol);
    EXPECT_EQ(text, sink.delivered[0].contents);
    EXPECT_EQ(3000u, sink.delivered[0].composedLength);

    cloud_test::DebugCapture capture;
    IDebugEventSink* previous = SetDebugMonitorApp(&capture);
    sink.Feed(WholePacket(2, 5, 2, 4, FilledAddress(1), "not a zlib stream"));
    EXPECT_EQ(1u, sink.delivered.size());
    EXPECT_TRUE(capture.AnyContains("Error decompressing gateway message."));
    SetDebugMonitorApp(previous);
}

}  // namespace
