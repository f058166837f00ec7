// One connection of the local HTTP server, driven over real loopback sockets with exact bytes
// (and with curl where a real client shows the behaviour): the parse of request lines and header
// blocks, keep-alive, body framing (declared length, chunked, deflate, 100-continue), the exact
// status lines, standard headers and fixed WebDAV answers, and the closes for oversize, idle and
// pipelined requests.
#include <zlib.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AsyncThread.h"
#include "DAVTestSupport.h"

using davtest::Answer;
using davtest::EchoServer;
using davtest::RawConnection;
using davtest::RunningServer;

namespace {

class DAVClientTest : public testing::Test {
protected:
    RunningServer<EchoServer> running;

    Answer Ask(const std::string& request)
    {
        RawConnection connection(running.port);
        EXPECT_TRUE(connection.Send(request));
        return connection.ReadAnswer();
    }
};

std::string Deflate(const std::string& data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 6);
    out.resize(size);
    return out;
}

std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) {
        data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return data;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request line and header block

TEST_F(DAVClientTest, RequestLinesAndHeaderBlocksParseAsTheConnectionSeesThem)
{
    struct Case {
        const char* request;
        const char* expected;  // the echo client's report
    };
    const Case cases[] = {
        {"GET //a///b HTTP/1.1\r\n\r\n", "path=/a/b\nquery=(none)\nversion=11\nheaders=0\nprobe=(default)\nx=\nn=-1\n"},
        {"GET /a%20b?x=%41 HTTP/1.1\r\n\r\n",
         "path=/a b\nquery=x=%41\nversion=11\nheaders=0\nprobe=(default)\nx=A\nn=-1\n"},
        // "+" stays in the path, becomes a space in a query value; runs of "/" collapse in the
        // query too; the number after a key is read without decoding.
        {"GET /a+b?x=c+d//e&n=42 HTTP/1.1\r\n\r\n",
         "path=/a+b\nquery=x=c+d/e&n=42\nversion=11\nheaders=0\nprobe=(default)\nx=c d/e\nn=42\n"},
        // A "%" with fewer than two characters after it ends the decoding.
        {"GET /ab%4 HTTP/1.1\r\n\r\n", "path=/ab\nquery=(none)\nversion=11\nheaders=0\nprobe=(default)\nx=\nn=-1\n"},
        {"GET /caf%C3%A9 HTTP/1.1\r\n\r\n",
         "path=/caf\xC3\xA9\nquery=(none)\nversion=11\nheaders=0\nprobe=(default)\nx=\nn=-1\n"},
        // The version is compared ignoring case; anything else, or none, is 1.0.
        {"GET / http/1.1\r\n\r\n", "path=/\nquery=(none)\nversion=11\nheaders=0\nprobe=(default)\nx=\nn=-1\n"},
        {"GET / HTTP/1.0\r\n\r\n", "path=/\nquery=(none)\nversion=10\nheaders=0\nprobe=(default)\nx=\nn=-1\n"},
        {"GET /\r\n\r\n", "path=/\nquery=(none)\nversion=10\nheaders=0\nprobe=(default)\nx=\nn=-1\n"},
        // Header names ignore case; one leading space of a value is dropped, others stay; a
        // field with nothing after its colon is not counted; lines may end in LF alone.
        {"GET / HTTP/1.1\r\nx-probe: v\r\nHost: h\r\n\r\n",
         "path=/\nquery=(none)\nversion=11\nheaders=2\nprobe=v\nx=\nn=-1\n"},
        {"GET / HTTP/1.1\nX-Probe:   v w\nHost: h\n\n",
         "path=/\nquery=(none)\nversion=11\nheaders=2\nprobe=  v w\nx=\nn=-1\n"},
        {"GET / HTTP/1.1\r\nX-Probe:\r\nHost: h\r\n\r\n",
         "path=/\nquery=(none)\nversion=11\nheaders=1\nprobe=(default)\nx=\nn=-1\n"},
        {"GET / HTTP/1.1\r\nX-Probe:v\r\nX-Probe: second\r\n\r\n",
         "path=/\nquery=(none)\nversion=11\nheaders=2\nprobe=v\nx=\nn=-1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Answer answer = Ask(c.request);
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(200, answer.status);
        EXPECT_EQ(c.expected, answer.body);
    }
}

TEST_F(DAVClientTest, MalformedRequestsAreAnsweredWithTheReasonAndClosed)
{
    struct Case {
        std::string request;
        int status;
        std::string body;
    };
    const std::string longest(51199, 'a');
    const std::vector<Case> cases = {
        {"get / HTTP/1.1\r\n\r\n", 405, "Unknown request method"},
        {"GET\r\n\r\n", 500, "Invalid Request: End of path not found"},
        {"GET a HTTP/1.1\r\n\r\n", 500, "Invalid Request: Path does not start with / (a HTTP/1.1)"},
        {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 500, "Invalid Request: Invalid HTTP header: NoColon"},
        {"GET /" + longest + "b HTTP/1.1\r\n\r\n", 500, "Invalid Request: Path too long (51201) 51200 max path length"},
        // A decoded zero byte (also from a "%" before non-digits) would make the path another
        // name; it is refused.
        {"GET /a%00b HTTP/1.1\r\n\r\n", 500, "Invalid Request: Path contains a zero byte"},
        {"DELETE /dir%zz/file HTTP/1.1\r\n\r\n", 500, "Invalid Request: Path contains a zero byte"},
        {"PUT / HTTP/1.1\r\nContent-Length: 5368709121\r\n\r\n", 500, "Invalid content length"},
        {"PUT / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 500, "Invalid content length"},
        {"LOCK / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411, "Invalid transfer encoding"},
        {"PROPFIND / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", 411, "Invalid transfer encoding"},
        // Framing that two readers could take two ways (the server's look at a queued request
        // and the parser once did): refused before any body is waited for.
        {"PUT / HTTP/1.1\r\nContent-Length: 100000\r\nContent-Length: 0\r\n\r\n", 400,
         "Differing Content-Length values"},
        {"PUT / HTTP/1.1\r\nX-A: 1\rContent-Length: 100000\r\n\r\n", 400, "Bare CR in the request header"},
        {"PUT / HTTP/1.1\r\nContent-Length: 100000\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
         "Content-Length together with Transfer-Encoding"},
        {"PUT / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 400, "Unsupported Transfer-Encoding"},
        {"PUT / HTTP/1.1\r\nContent-Length : 100000\r\n\r\n", 400, "White space in a header field name"},
        {"PUT / HTTP/1.1\r\nX-A: 1\r\n Content-Length: 100000\r\n\r\n", 400, "White space in a header field name"},
        {"PUT / HTTP/1.1\r\nContent-Length: 10, 10\r\n\r\n", 400, "Invalid Content-Length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 60));
        RawConnection connection(running.port);
        ASSERT_TRUE(connection.Send(c.request));
        const Answer answer = connection.ReadAnswer();
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(c.status, answer.status);
        EXPECT_EQ(c.body, answer.body);
        EXPECT_EQ("text/plain", answer.Header("content-type"));
        if (c.status != 405) {
            EXPECT_TRUE(connection.ClosedWithoutData());
        }
    }
    // The longest path allowed, 51,200 bytes, is served.
    const Answer answer = Ask("GET /" + longest + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(200, answer.status);
    // A length repeated with one value frames the body one way only.
    const Answer repeated = Ask("PUT /same HTTP/1.1\r\nContent-Length: 2\r\nContent-Length:  2 \r\n\r\nab");
    ASSERT_TRUE(repeated.ok);
    EXPECT_EQ(200, repeated.status);
    EXPECT_EQ("ab", repeated.body);
}

TEST_F(DAVClientTest, APathThatIsNotUTF8IsConvertedOrRefusedNeverShortened)
{
    // In the C locale a byte above 0x7f cannot be converted; the path is refused rather than
    // cut at that byte (which would name "/dir").
    const Answer answer = Ask("DELETE /dir%FF/x HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(500, answer.status);
    EXPECT_EQ("Invalid Request: Path is not valid UTF-8 and cannot be converted", answer.body);
}

TEST_F(DAVClientTest, KeepAliveFollowsTheVersionAndTheConnectionHeader)
{
    struct Case {
        const char* head;  // request line and header fields
        bool keptOpen;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n", true},
        {"GET / HTTP/1.1\r\nConnection: close\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: Keep-Alive, close\r\n", false},
        {"GET / HTTP/1.0\r\n", false},
        {"GET /\r\n", false},
        {"GET /\r\nConnection: keep-alive\r\n", true},
        {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n", true},
        // Both tests are plain, case-sensitive substring tests.
        {"GET / HTTP/1.0\r\nConnection: KEEP-ALIVE\r\n", false},
        {"GET / HTTP/1.1\r\nConnection: CLOSE\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        RawConnection connection(running.port);
        ASSERT_TRUE(connection.Send(std::string(c.head) + "\r\n"));
        ASSERT_TRUE(connection.ReadAnswer().ok);
        if (c.keptOpen) {
            ASSERT_TRUE(connection.Send("GET /second HTTP/1.1\r\n\r\n"));
            const Answer second = connection.ReadAnswer();
            ASSERT_TRUE(second.ok);
            EXPECT_EQ(0u, second.body.find("path=/second\n"));
        } else {
            EXPECT_TRUE(connection.ClosedWithoutData());
        }
    }
}

TEST_F(DAVClientTest, CurlReusesOneConnectionForHTTP11AndNotForHTTP10)
{
    if (!davtest::HaveTool("curl")) {
        GTEST_SKIP() << "curl is not installed (scripts/install-deps installs it)";
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(running.port);
    int status = 0;
    std::string output =
        davtest::RunCommand("curl -s --max-time 20 '" + base + "/one?x=%41' '" + base + "//two' 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, output.find("path=/one\nquery=x=%41\nversion=11\n"));
    EXPECT_NE(std::string::npos, output.find("x=A\n"));
    EXPECT_NE(std::string::npos, output.find("path=/two\n"));
    EXPECT_EQ(1, running.server.created.load());

    output = davtest::RunCommand("curl -s --http1.0 --max-time 20 '" + base + "/a' '" + base + "/b' 2>&1", &status);
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos, output.find("path=/a\nquery=(none)\nversion=10\n"));
    EXPECT_EQ(3, running.server.created.load());
}

// ---------------------------------------------------------------------------------------------
// Bodies

TEST_F(DAVClientTest, ADeclaredLengthUpToFiveGiBIsAcceptedAndAnUnreadBodyEndsTheConnection)
{
    RawConnection connection(running.port);
    ASSERT_TRUE(connection.Send("PUT /noread HTTP/1.1\r\nContent-Length: 5368709120\r\n\r\n0123456789"));
    const Answer answer = connection.ReadAnswer();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("unread", answer.body);
    // The rest of the body never came: the connection cannot carry another request.
    EXPECT_TRUE(connection.ClosedWithoutData());
}

TEST_F(DAVClientTest, ADeclaredBodyIsHandedOutWholeAndNothingBeyondIt)
{
    // The body arrives in the same packet as the header block and as the start of a following
    // request; the handler must see exactly its 5 bytes.
    RawConnection connection(running.port);
    ASSERT_TRUE(connection.Send("PUT /f HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /next HTTP/1.1\r\n\r\n"));
    const Answer answer = connection.ReadAnswer();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ("hello", answer.body);
    EXPECT_EQ("5", answer.Header("x-body-expected"));
    EXPECT_EQ("5", answer.Header("x-body-received"));
    // The early bytes of the next request are not kept across requests: rather than lose them
    // silently, the server closes and the client sends again.
    EXPECT_TRUE(connection.ClosedWithoutData());

    // A large body read by the handler in pieces, arriving after the header block.
    const std::string data = Pattern(3 * 1024 * 1024 + 7);
    RawConnection big(running.port);
    ASSERT_TRUE(big.Send("POST /big HTTP/1.1\r\nContent-Type: multipart/form-data; b=x\r\nContent-Length: " +
                         std::to_string(data.size()) + "\r\n\r\n"));
    ASSERT_TRUE(big.Send(data));
    const Answer echoed = big.ReadAnswer();
    ASSERT_TRUE(echoed.ok);
    EXPECT_TRUE(echoed.body == data);
    // Read to its end: the connection carries the next request.
    ASSERT_TRUE(big.Send("GET /after HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(0u, big.ReadAnswer().body.find("path=/after\n"));
}

TEST_F(DAVClientTest, AWaitedForBodyIsReadIntoTheBufferBeforeDispatch)
{
    // Larger than the inline buffer, so the buffer grows (and moves) while the path and the
    // header fields are already parsed: they must still read right after the move.
    const std::string body = Pattern(200000);
    RawConnection connection(running.port);
    ASSERT_TRUE(connection.Send("PROPFIND /x%20y HTTP/1.1\r\nX-Probe: kept\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 1000)));
    ASSERT_TRUE(connection.Send(body.substr(1000)));
    const Answer answer = connection.ReadAnswer();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(207, answer.status);
    EXPECT_TRUE(answer.body == body);
    EXPECT_EQ("/x y", answer.Header("x-path"));
    ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\nX-Probe: next\r\n\r\n"));
    EXPECT_NE(std::string::npos, connection.ReadAnswer().body.find("probe=next\n"));
}

TEST_F(DAVClientTest, ChunkedBodiesAreReadToTheirZeroChunk)
{
    struct Case {
        const char* chunks;
        const char* body;
    };
    const Case cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"5;name=value\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunks);
        RawConnection connection(running.port);
        ASSERT_TRUE(connection.Send(std::string("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + c.chunks));
        const Answer answer = connection.ReadAnswer();
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(200, answer.status);
        EXPECT_EQ(c.body, answer.body);
        // Read to its end: the body's length is now known, and the connection goes on.
        EXPECT_EQ(std::to_string(strlen(c.body)), answer.Header("x-body-expected"));
        EXPECT_EQ(std::to_string(strlen(c.body)), answer.Header("x-body-received"));
        ASSERT_TRUE(connection.Send("GET /again HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(0u, connection.ReadAnswer().body.find("path=/again\n"));
    }

    // A chunked body in pieces of one byte, across many reads.
    RawConnection slow(running.port);
    ASSERT_TRUE(slow.Send("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    for (char c : std::string("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")) {
        ASSERT_TRUE(slow.Send(std::string(1, c)));
    }
    EXPECT_EQ("abcde", slow.ReadAnswer().body);
}

TEST_F(DAVClientTest, AnUnreadChunkedBodyIsSkippedOnAKeptConnection)
{
    RawConnection connection(running.port);
    ASSERT_TRUE(connection.Send("PUT /noread HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nskip\r\n0\r\n\r\n"));
    EXPECT_EQ("unread", connection.ReadAnswer().body);
    ASSERT_TRUE(connection.Send("GET /next HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(0u, connection.ReadAnswer().body.find("path=/next\n"));
}

TEST_F(DAVClientTest, InvalidChunkSizesEndTheConnectionWithoutAnAnswer)
{
    const char* const bad[] = {
        "-5\r\nhello\r\n0\r\n\r\n",      // negative
        "zz\r\nhello\r\n0\r\n\r\n",      // no digits
        "80000000\r\nhello\r\n",         // beyond an int
        "fffffffffffffffff\r\nx\r\n",    // beyond 64 bits
        "5 junk\r\nhello\r\n0\r\n\r\n",  // garbage after the digits
        "5\nhello\r\n0\r\n\r\n",         // size line without CR
        "0\r\nTrailer: x\r\n\r\n",       // trailer fields
    };
    for (const char* chunks : bad) {
        SCOPED_TRACE(chunks);
        RawConnection connection(running.port);
        ASSERT_TRUE(connection.Send(std::string("PUT /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n") + chunks));
        EXPECT_TRUE(connection.ClosedWithoutData());
    }
}

TEST_F(DAVClientTest, ABodyCutShortByThePeerIsNeverHandedOutAsComplete)
{
    // The peer stops sending in the middle of the body: a handler storing it must not see a
    // normal end of data (it would store a shortened file as if whole); its read fails, and no
    // answer goes out.
    const char* const cutShort[] = {
        "PUT /f HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello",
        "PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
        "PUT /f HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhello",
    };
    for (const char* request : cutShort) {
        SCOPED_TRACE(request);
        RawConnection connection(running.port);
        ASSERT_TRUE(connection.Send(request));
        connection.FinishSending();
        EXPECT_TRUE(connection.ClosedWithoutData());
    }
}

TEST_F(DAVClientTest, DeflatedBodiesAreInflatedAsAStream)
{
    const std::string data = Pattern(40000) + std::string(300000, 'z');
    const std::string compressed = Deflate(data);
    {
        RawConnection connection(running.port);
        ASSERT_TRUE(connection.Send("PUT /d HTTP/1.1\r\nContent-Encoding: Deflate\r\nContent-Length: " +
                                    std::to_string(compressed.size()) + "\r\n\r\n"));
        ASSERT_TRUE(connection.Send(compressed));
        const Answer answer = connection.ReadAnswer();
        ASSERT_TRUE(answer.ok);
        EXPECT_TRUE(answer.body == data);
        ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(connection.ReadAnswer().ok);
    }
    EXPECT_EQ(static_cast<int64_t>(data.size() - compressed.size()),
              running.server.GetByteCounter(DAVServer::kInflationGain));

    // The same stream sent chunked.
    {
        RawConnection connection(running.port);
        std::string chunked;
        for (size_t at = 0; at < compressed.size(); at += 777) {
            const std::string piece = compressed.substr(at, 777);
            char size[16];
            snprintf(size, sizeof(size), "%zx\r\n", piece.size());
            chunked += size + piece + "\r\n";
        }
        chunked += "0\r\n\r\n";
        ASSERT_TRUE(connection.Send(
            "PUT /d HTTP/1.1\r\nContent-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked));
        EXPECT_TRUE(connection.ReadAnswer().body == data);
    }

    // A stream cut short, and bytes that are no zlib stream: the handler's read fails and the
    // connection closes without an answer.
    for (const std::string& body : {compressed.substr(0, compressed.size() / 2), std::string("not a zlib stream")}) {
        RawConnection connection(running.port);
        ASSERT_TRUE(connection.Send("PUT /d HTTP/1.1\r\nContent-Encoding: deflate\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body));
        EXPECT_TRUE(connection.ClosedWithoutData());
    }
}

TEST_F(DAVClientTest, ExpectContinueGetsAnInterimAnswerBeforeTheBody)
{
    RawConnection connection(running.port);
    ASSERT_TRUE(connection.Send("PUT /e HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    const Answer interim = connection.ReadAnswer();
    ASSERT_TRUE(interim.ok);
    EXPECT_EQ("HTTP/1.1 100 Continue", interim.statusLine);
    EXPECT_EQ("0", interim.Header("content-length"));
    EXPECT_EQ("", interim.body);
    ASSERT_TRUE(connection.Send("data"));
    const Answer final = connection.ReadAnswer();
    ASSERT_TRUE(final.ok);
    EXPECT_EQ(200, final.status);
    EXPECT_EQ("data", final.body);

    // curl waits for the interim answer of a large upload.
    if (davtest::HaveTool("curl")) {
        davtest::TempFileForCurl upload(Pattern(2000000));
        int status = 0;
        const std::string output = davtest::RunCommand("curl -s -v --max-time 20 -T " + upload.Path() +
                                                           " http://127.0.0.1:" + std::to_string(running.port) +
                                                           "/up -o /dev/null -w '%{http_code} %{size_download}' 2>&1",
                                                       &status);
        EXPECT_EQ(0, status);
        EXPECT_NE(std::string::npos, output.find("HTTP/1.1 100 Continue"));
        EXPECT_NE(std::string::npos, output.find("200 2000000"));
    }
}

// ---------------------------------------------------------------------------------------------
// Answers

TEST_F(DAVClientTest, StatusLinesCarryTheExactReasonPhrases)
{
    struct Case {
        int status;
        const char* reason;
    };
    const Case cases[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Time-out"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Large"},
        {415, "Unsupported Media Type"},
        {416, "Requested range not satisfiable"},
        {417, "Expectation Failed"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Time-out"},
        {505, "HTTP Version not supported"},
        {101, "_"},
        {203, "_"},
        {299, "_"},
        {300, "_"},
        {418, "_"},
        {506, "_"},
    };
    RawConnection connection(running.port);
    for (const Case& c : cases) {
        ASSERT_TRUE(connection.Send("GET /status/" + std::to_string(c.status) + " HTTP/1.1\r\n\r\n"));
        const Answer answer = connection.ReadAnswer();
        ASSERT_TRUE(answer.ok) << c.status;
        EXPECT_EQ("HTTP/1.1 " + std::to_string(c.status) + " " + c.reason, answer.statusLine);
    }
    EXPECT_STREQ("Continue", HTTPReasonPhrase(100));
}

TEST_F(DAVClientTest, AnswersCarryTheStandardHeadersInOrder)
{
    const std::string date = "[A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT";
    Answer answer = Ask("HEAD / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answer.ok);
    EXPECT_TRUE(std::regex_match(answer.head, std::regex("HTTP/1.1 405 Method Not Allowed\r\nServer: Corvane DAV\r\n"
                                                         "Date: " +
                                                         date +
                                                         "\r\nContent-Type: text/plain\r\n"
                                                         "Content-Length: 0\r\n\r\n")))
        << answer.head;

    answer = Ask("GET /lastmodified HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answer.ok);
    EXPECT_TRUE(std::regex_match(answer.head, std::regex("HTTP/1.1 200 OK\r\nServer: Corvane DAV\r\nDate: " + date +
                                                         "\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n"
                                                         "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                                         "X-Extra: 1\r\n\r\n")))
        << answer.head;
    EXPECT_EQ("x", answer.body);
}

TEST_F(DAVClientTest, TheFixedWebDAVAnswersAreExact)
{
    const std::string date = "Date: [^\r]+\r\n";
    Answer answer = Ask("OPTIONS / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(answer.ok);
    EXPECT_TRUE(std::regex_match(
        answer.head,
        std::regex("HTTP/1.1 200 OK\r\nServer: Corvane DAV\r\n" + date +
                   "Content-Type: text/html\r\nContent-Length: 0\r\nMS-Author-Via: DAV\r\nDASL: <DAV:sql>\r\n"
                   "DAV: 1, 2\r\nPublic: OPTIONS, TRACE, GET, HEAD, DELETE, PUT, POST, COPY, MOVE, MKCOL, PROPFIND, "
                   "PROPPATCH, LOCK, UNLOCK, SEARCH\r\nAllow: OPTIONS, TRACE, GET, HEAD, DELETE, COPY, MOVE, PROPFIND, "
                   "PROPPATCH, SEARCH, MKCOL, LOCK, UNLOCK\r\n\r\n")))
        << answer.head;

    answer = Ask("UNLOCK /f HTTP/1.1\r\nLock-Token: <x>\r\n\r\n");
    EXPECT_TRUE(std::regex_match(answer.head, std::regex("HTTP/1.1 204 No Content\r\nServer: Corvane DAV\r\n" + date +
                                                         "Content-Length: 0\r\n\r\n")))
        << answer.head;
    answer = Ask("PROPPATCH /f HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_TRUE(std::regex_match(
        answer.head, std::regex("HTTP/1.1 200 OK\r\nServer: Corvane DAV\r\n" + date + "Content-Length: 0\r\n\r\n")))
        << answer.head;
    for (const char* method : {"MKCOL", "DELETE", "COPY", "MOVE"}) {
        EXPECT_EQ(405, Ask(std::string(method) + " /f HTTP/1.1\r\n\r\n").status) << method;
    }
}

TEST_F(DAVClientTest, LockAnswersAFreshTokenAndTheRequestedLock)
{
    const std::string prefix = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><a:prop xmlns:a=\"DAV:\"><a:lockdiscovery>"
                               "<a:activelock><a:locktype><a:";
    const std::regex tokenForm("opaquelocktoken:c0a7e5d2-4b1f-4e8a-9d36-7f21([0-9]{8})");

    const Answer first = Ask("LOCK /f HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(200, first.status);
    EXPECT_EQ("text/xml; charset=\"utf-8\"", first.Header("content-type"));
    const std::string lockToken = first.Header("lock-token");
    ASSERT_GT(lockToken.size(), 2u);
    const std::string token = lockToken.substr(1, lockToken.size() - 2);
    std::smatch digits;
    ASSERT_TRUE(std::regex_match(token, digits, tokenForm)) << token;
    EXPECT_EQ(prefix +
                  "write/></a:locktype><a:lockscope><a:exclusive/></a:lockscope><a:depth>Infinity</a:depth>"
                  "<a:owner><a:href>http://127.0.0.1/davlockowner</a:href></a:owner><a:locktoken><a:href>" +
                  token + "</a:href></a:locktoken></a:activelock></a:lockdiscovery></a:prop>",
              first.body);

    const Answer second = Ask("LOCK /f HTTP/1.1\r\n\r\n");
    const std::string secondToken = second.Header("lock-token");
    std::smatch secondDigits;
    const std::string inner = secondToken.substr(1, secondToken.size() - 2);
    ASSERT_TRUE(std::regex_match(inner, secondDigits, tokenForm));
    EXPECT_NE(digits[1].str(), secondDigits[1].str());

    // A body names scope, type and owner; Depth and Timeout are echoed.
    const std::string body =
        "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:shared/></D:lockscope>"
        "<D:locktype><D:write/></D:locktype><D:owner><D:href>mailto:a@b</D:href></D:owner>"
        "</D:lockinfo>";
    Answer answer =
        Ask("LOCK /f HTTP/1.1\r\nDepth: 0\r\nTimeout: Second-60\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
    std::string lockTokenText = answer.Header("lock-token");
    EXPECT_EQ(prefix +
                  "write/></a:locktype><a:lockscope><a:shared/></a:lockscope><a:depth>0</a:depth>"
                  "<a:owner><a:href>mailto:a@b</a:href></a:owner><a:timeout>Second-60</a:timeout>"
                  "<a:locktoken><a:href>" +
                  lockTokenText.substr(1, lockTokenText.size() - 2) +
                  "</a:href></a:locktoken></a:activelock></a:lockdiscovery></a:prop>",
              answer.body);

    // An owner given as text is written without an href, and escaped: taken as received, its
    // "<" would break the answer.
    const std::string textOwner = "<?xml version=\"1.0\"?><lockinfo xmlns=\"DAV:\"><lockscope><exclusive/></lockscope>"
                                  "<locktype><write/></locktype><owner>Ann &lt;ann&gt; &amp; co</owner></lockinfo>";
    answer = Ask("LOCK /f HTTP/1.1\r\nContent-Length: " + std::to_string(textOwner.size()) + "\r\n\r\n" + textOwner);
    EXPECT_NE(std::string::npos, answer.body.find("<a:owner>Ann &lt;ann> &amp; co</a:owner>")) << answer.body;
}

// ---------------------------------------------------------------------------------------------
// Closes

TEST_F(DAVClientTest, ARequestThatOutgrowsTheLargestBufferIsClosedWithoutAnAnswer)
{
    // A header block that never ends...
    RawConnection headers(running.port);
    std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    std::string request = "GET / HTTP/1.1\r\n";
    while (request.size() < 1200000) {
        request += line;
    }
    headers.Send(request);
    EXPECT_TRUE(headers.ClosedWithoutData());

    // ...and a waited-for body beyond it.
    RawConnection body(running.port);
    ASSERT_TRUE(body.Send("PROPFIND / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n"));
    body.Send(std::string(1200000, 'b'));
    EXPECT_TRUE(body.ClosedWithoutData());

    // Just below the limit is served: 1,163,756 bytes held in all.
    const std::string head = "PROPFIND / HTTP/1.1\r\nContent-Length: ";
    const size_t total = 1163756;
    std::string lengthText = std::to_string(total);  // placeholder of the same width
    const size_t headerSize = head.size() + lengthText.size() + 4;
    const size_t bodySize = total - headerSize;
    RawConnection fits(running.port);
    ASSERT_TRUE(fits.Send(head + std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'c')));
    const Answer answer = fits.ReadAnswer();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(207, answer.status);
    EXPECT_EQ(bodySize, answer.body.size());
}

namespace {
std::atomic<unsigned int> g_FakeTick{0};
unsigned int FastTick()
{
    // Every look at the clock moves it on by 10 s: the idle limit passes after a few 1 s waits.
    return g_FakeTick.fetch_add(10000);
}
}  // namespace

TEST_F(DAVClientTest, ASilentPeerIsClosedAfterTheIdleLimit)
{
    RawConnection connection(running.port);
    ASSERT_TRUE(connection.Send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(connection.ReadAnswer().ok);
    const ThreadTickFunction previous = SetThreadTickFunctionForTesting(&FastTick);
    // Partly sent requests count as silence too.
    ASSERT_TRUE(connection.Send("GET /half"));
    const bool closed = connection.ClosedWithoutData();
    SetThreadTickFunctionForTesting(previous);
    EXPECT_TRUE(closed);
}
