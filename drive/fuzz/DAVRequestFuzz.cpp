// libFuzzer target for what the local HTTP server reads from a connection: request lines and
// header blocks, body framing (declared length, chunked, deflate, 100-continue) and the body
// readers, over whole connections of several requests. The bytes arrive in pieces whose sizes
// the input's first byte chooses, so that a header block or a chunk header cut anywhere is seen.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CVException.h"
#include "DAVClient.h"

namespace {

class FuzzClient : public DAVClient {
public:
    FuzzClient(const uint8_t* data, size_t size, size_t piece) : m_Data(data), m_Size(size), m_Piece(piece) {}

    int DoRecv(char* buffer, int length, int, bool) override
    {
        if (m_At >= m_Size) {
            return 0;  // the peer closed
        }
        size_t count = m_Size - m_At;
        if (count > m_Piece) {
            count = m_Piece;
        }
        if (count > static_cast<size_t>(length)) {
            count = static_cast<size_t>(length);
        }
        memcpy(buffer, m_Data + m_At, count);
        m_At += count;
        return static_cast<int>(count);
    }

    void DoSend(const char* data, int length, int) override
    {
        // Every answer starts with a status line; pieces of one answer follow it.
        if (m_ExpectStatusLine && (length < 9 || memcmp(data, "HTTP/1.1 ", 9) != 0)) {
            __builtin_trap();
        }
        m_ExpectStatusLine = false;
    }

    bool ProcessRequest() override
    {
        m_ExpectStatusLine = true;
        // The path of a request is never cut by a decoded zero byte and is never null.
        const char* path = GetCurrentPath();
        if (path == nullptr || path[0] != '/') {
            __builtin_trap();
        }
        return DAVClient::ProcessRequest();
    }

    void OnGet() override
    {
        CStr value = GetQueryStringValue("x=");
        GetQueryStringIntValue("n=", 0);
        GetQueryStringInt64Value("m=", 0);
        GetHeader("Range", nullptr);
        SendResponse(200, "text/plain", value, -1, nullptr, -1, 0);
    }

    void OnPut() override { ReadBody(); }
    void OnPost() override { ReadBody(); }

private:
    void ReadBody()
    {
        char piece[777];
        int got = 0;
        while (GetSocketData(piece, &got, sizeof(piece), 1)) {
            if (got <= 0 || got > static_cast<int>(sizeof(piece))) {
                __builtin_trap();
            }
        }
        SendResponse(201, nullptr, nullptr, 0, nullptr, -1, 0);
    }

    const uint8_t* m_Data;
    size_t m_Size;
    size_t m_Piece;
    size_t m_At = 0;
    bool m_ExpectStatusLine = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    const size_t piece = data[0] == 0 ? 1 : data[0];
    FuzzClient client(data + 1, size - 1, piece);
    client.Init(nullptr, _SocketInformation{-1, nullptr}, nullptr, nullptr);
    try {
        client.RecvIncomingRequest();
    } catch (CVException&) {
        // The connection ends; nothing more to see.
    }
    return 0;
}
