// libFuzzer target for the gateway's receive stream: the bytes of a long poll, cut into pieces
// at places the input chooses, go through the stream parser, the order check, reassembly and
// inflation. Every message handed on must be whole (its length as announced, never still
// deflated), and no more than 33 incomplete messages may be held. The rest of the input, as a
// payload, must come back unchanged after being cut into packets and parsed again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "CVException.h"
#include "CVGatewayMessage.h"

namespace {

class CheckingSink : public ICVGatewayReceiverSink {
public:
    CheckingSink() : receiver(this) {}
    void OnGatewayPacketAccepted(const CVGatewayMessage&) override {}
    void OnGatewayMessageComplete(CVGatewayMessage* message) override
    {
        if (message->composedLength != message->contents.Len() || message->protocol == GatewayProtocolDeflatedXMLRPC) {
            __builtin_trap();
        }
        last.assign(message->contents.GetString(), message->contents.Len());
        ++delivered;
        receiver.ReleaseMessage(message);
    }
    void OnGatewayDataArrived() override {}

    CVGatewayReceiver receiver;
    std::string last;
    int delivered = 0;
};

// The body of every packet of a message, as the connection posts them, one after another.
std::string PostedStream(CVGatewayMessage& message)
{
    std::string stream;
    uint8_t number = 0;
    for (uint32_t offset = 0; offset < message.composedLength; offset += message.packetLength) {
        uint32_t rest = message.composedLength - offset;
        message.packetLength = static_cast<uint16_t>(rest < 65535u ? rest : 65535u);
        message.packetNumber = number++;
        GetMessageDataInfo info;
        info.Start(&message, offset);
        char buffer[4096];
        int produced = 0;
        for (int64_t done = 0; done < info.BodyLength(); done += produced) {
            int capacity = static_cast<int>(std::min<int64_t>(sizeof(buffer), info.BodyLength() - done));
            if (!GatewayPacketBodyReader(buffer, &produced, capacity, &info) || produced <= 0) {
                __builtin_trap();
            }
            stream.append(buffer, static_cast<size_t>(produced));
        }
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    // The first byte chooses the piece length; the stream is the rest.
    size_t piece = 1 + data[0] % 64;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;
    CheckingSink sink;
    for (size_t at = 0; at < length; at += piece) {
        size_t count = length - at < piece ? length - at : piece;
        sink.receiver.OnMessageData(stream + at, static_cast<int>(count));
        if (sink.receiver.PartialMessageCount() > kGatewayMaxPartialMessages + 1) {
            __builtin_trap();
        }
    }
    // The whole input again in one piece.
    sink.receiver.Reset();
    sink.receiver.OnMessageData(stream, static_cast<int>(length));

    // Round trip of the input as an XML-RPC payload (deflated from 513 bytes on).
    CStr payload;
    payload.CoreAddChars(stream, static_cast<unsigned>(length));
    CVGatewayMessage message =
        CreateGatewayMessage(CVGatewayAddressOfPostmaster(), GatewayProtocolXMLRPC, GatewayMessageReply, payload);
    std::string posted = PostedStream(message);
    CheckingSink roundTrip;
    roundTrip.receiver.OnMessageData(posted.data(), static_cast<int>(posted.size()));
    if (roundTrip.delivered != 1 || roundTrip.last != std::string(stream, length)) {
        __builtin_trap();
    }
    return 0;
}
