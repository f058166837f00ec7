// The HTTP client's helpers that need no server: URL and header parsing, the packed proxy text,
// the mapping of libcurl's errors, and the redaction of the debug trace.
#include <gtest/gtest.h>

#include <string>

#include "CVConfiguration.h"
#include "VelmorHTTP.h"

namespace {

TEST(VelmorHTTPHelpersTest, SplitURLTakesOnlyHttpAndHttps)
{
    CStr host;
    CStr path;
    bool https = false;
    ASSERT_TRUE(VelmorHTTP::SplitURL("https://host.example/a/b", host, path, https));
    EXPECT_STREQ("host.example", host);
    EXPECT_STREQ("/a/b", path);
    EXPECT_TRUE(https);

    ASSERT_TRUE(VelmorHTTP::SplitURL("http://host.example:8080", host, path, https));
    EXPECT_STREQ("host.example:8080", host);
    EXPECT_STREQ("/", path);
    EXPECT_FALSE(https);

    host = "unchanged";
    EXPECT_FALSE(VelmorHTTP::SplitURL("ftp://host.example/a", host, path, https));
    EXPECT_FALSE(VelmorHTTP::SplitURL("HTTPS://host.example/a", host, path, https));
    EXPECT_STREQ("unchanged", host);
}

TEST(VelmorHTTPHelpersTest, ExtractHeaderMatchesWholeNamesAtLineStarts)
{
    const char* block = "HTTP/1.1 206 Partial Content\r\n"
                        "X-Object-Meta-Content-Length: 7\r\n"
                        "content-length:   100\r\n"
                        "Content-Range: bytes 0-99/5000\r\n"
                        "X-Last: no end";
    CStr value;
    ASSERT_TRUE(VelmorHTTP::ExtractHeader("Content-Length:", block, value));
    EXPECT_STREQ("   100", value);  // leading blanks are kept
    ASSERT_TRUE(VelmorHTTP::ExtractHeader("x-object-meta-content-length:", block, value));
    EXPECT_STREQ(" 7", value);
    ASSERT_TRUE(VelmorHTTP::ExtractHeader("Content-Range:", block, value));
    EXPECT_STREQ(" bytes 0-99/5000", value);
    EXPECT_FALSE(VelmorHTTP::ExtractHeader("ETag:", block, value));
    // A last line without its CR is not a complete header.
    EXPECT_FALSE(VelmorHTTP::ExtractHeader("X-Last:", block, value));
    // "Length:" is not a header of this block, only the end of other names.
    EXPECT_FALSE(VelmorHTTP::ExtractHeader("Length:", block, value));
}

TEST(VelmorHTTPHelpersTest, ExtractEtagHeaderTakesTheDigest)
{
    struct Case {
        const char* headers;
        bool found;
        const char* etag;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nETag: \"d41d8cd98f00b204e9800998ecf8427e\"\r\n", true, "d41d8cd98f00b204e9800998ecf8427e"},
        {"HTTP/1.1 200 OK\r\nEtag:d41d8cd98f00b204e9800998ecf8427e\r\n", true, "d41d8cd98f00b204e9800998ecf8427e"},
        // An object uploaded in parts keeps its part count: the same form its upload and its
        // listing give, so that one version is not taken for another.
        {"HTTP/1.1 200 OK\r\netag: \"0123456789abcdef0123456789abcdef-12\"\r\n", true,
         "0123456789abcdef0123456789abcdef-12"},
        {"HTTP/1.1 200 OK\r\nETag: \"0123456789abcdef0123456789abcdef-12x\"\r\n", true,
         "0123456789abcdef0123456789abcdef"},
        {"HTTP/1.1 200 OK\r\nETag: \"short\"\r\n", true, "short"},
        {"HTTP/1.1 200 OK\r\nX-ETag: \"d41d8cd98f00b204e9800998ecf8427e\"\r\n", false, ""},
        {"HTTP/1.1 200 OK\r\n", false, ""},
    };
    for (const Case& c : cases) {
        CStr etag;
        EXPECT_EQ(c.found, VelmorHTTP::ExtractEtagHeader(c.headers, etag)) << c.headers;
        EXPECT_STREQ(c.etag, etag) << c.headers;
    }
}

TEST(VelmorHTTPHelpersTest, HeaderBlocksGiveStatusLengthsAndWhetherAnotherFollows)
{
    struct Case {
        const char* block;
        bool viaProxy;
        int status;
        int64_t contentLength;
        int64_t totalLength;
        bool interim;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n", false, 200, 12, 12, false},
        {"HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\nContent-Range: bytes 0-99/5000\r\n", false, 206, 100,
         5000, false},
        {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */5000\r\nContent-Length: 0\r\n", false, 416, 0,
         5000, false},
        {"HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\nContent-Range: bytes 0-99/*\r\n", false, 206, 100, 100,
         false},
        {"HTTP/1.1 204 No Content\r\n", false, 204, 0, 0, false},
        {"HTTP/1.1 200 OK\r\nX-Meta-Content-Length: 9\r\n", false, 200, -1, -1, false},
        {"HTTP/2 200 \r\ncontent-length: 3\r\n", false, 200, 3, 3, false},
        {"HTTP/1.1 100 Continue\r\n", false, 100, -1, -1, true},
        {"HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n", false, 301, -1, -1, true},
        {"HTTP/1.1 302 Found\r\n", false, 302, -1, -1, true},
        {"HTTP/1.1 303 See Other\r\n", false, 303, -1, -1, true},
        {"HTTP/1.1 307 Temporary Redirect\r\n", false, 307, -1, -1, true},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n", false, 407, -1, -1, true},
        {"HTTP/1.0 200 Connection established\r\n", true, 200, -1, -1, true},
        {"HTTP/1.0 200 Connection Established\r\n", false, 200, -1, -1, false},
        {"HTTP/1.1 304 Not Modified\r\n", false, 304, -1, -1, false},
    };
    for (const Case& c : cases) {
        HTTPHeaderBlockInfo info = VelmorHTTP::ParseHeaderBlock(c.block, c.viaProxy);
        EXPECT_EQ(c.status, info.status) << c.block;
        EXPECT_EQ(c.contentLength, info.contentLength) << c.block;
        EXPECT_EQ(c.totalLength, info.totalLength) << c.block;
        EXPECT_EQ(c.interim, info.interim) << c.block;
    }
    try {
        VelmorHTTP::ParseHeaderBlock("garbage\r\n", false);
        FAIL() << "no exception";
    } catch (CVException& e) {
        EXPECT_EQ(xParseHeaderFailed, e.code);
        EXPECT_STREQ("Failed to find result string", e.errorDetails);
    }
}

TEST(VelmorHTTPHelpersTest, ParseProxyStringTakesThePackedTextApart)
{
    struct Case {
        const char* packed;
        int type;
        const char* credentials;
        const char* server;
    } cases[] = {
        {"socks5://user:pass@proxy.example:1080", 3, "user:pass", "proxy.example:1080"},
        {"proxy.example:3128", 0, "", "proxy.example:3128"},
        {"http://proxy.example", 0, "", "proxy.example"},
        {"http10://proxy.example:8080", 1, "", "proxy.example:8080"},
        {"socks4://p:1", 2, "", "p:1"},
        {"socks4a://p:1", 4, "", "p:1"},
        {"socks5hn://p:1", 5, "", "p:1"},
        {"gopher://p:1", 0, "", "p:1"},
        // The credential is everything before the last at sign.
        {"http://me@home:p@ss@proxy.example:8080", 0, "me@home:p@ss", "proxy.example:8080"},
    };
    for (const Case& c : cases) {
        HTTPProxySpec spec = VelmorHTTP::ParseProxyString(c.packed);
        EXPECT_EQ(c.type, spec.proxyType) << c.packed;
        EXPECT_STREQ(c.credentials, spec.credentials) << c.packed;
        EXPECT_STREQ(c.server, spec.server) << c.packed;
    }
}

TEST(VelmorHTTPHelpersTest, TheSettingsProxyItemGivesThePackedText)
{
    ConfigProxyServer proxy("proxyServer");
    proxy.FromPackedString(CStr("socks5://user:pass@proxy.example:1080"));
    VelmorHTTP http;
    http.SetProxyServer(proxy);
    EXPECT_STREQ("socks5://user:pass@proxy.example:1080", http.GetProxyServer());
    HTTPProxySpec spec = VelmorHTTP::ParseProxyString(http.GetProxyServer());
    EXPECT_EQ(ProxyTypeSOCKS5, spec.proxyType);

    proxy.FromPackedString(CStr(""));
    http.SetProxyServer(proxy);
    EXPECT_STREQ("", http.GetProxyServer());
}

TEST(VelmorHTTPHelpersTest, TransferErrorsMapToConnectionCodes)
{
    struct Case {
        int curlCode;
        CVExceptionCode code;
        const char* name;
        const char* message;
    } cases[] = {
        {5, xDNSLookupFailed, "xDNSLookupFailed", "DNS lookup failed: the text [host.example:443]"},
        {6, xDNSLookupFailed, "xDNSLookupFailed", "DNS lookup failed: the text [host.example:443]"},
        {7, xConnectFailed, "xConnectFailed", "HTTP connection failed: the text [host.example:443]"},
        {35, xSSLConnectFailed, "xSSLConnectFailed", "HTTPS connection failed: the text [host.example:443]"},
        {28, xSocketTimeout, "xSocketTimeout", "HTTP connection timed out: the text"},
        {55, xSendDisconnected, "xSendDisconnected", "HTTP send disconnected: the text"},
        {52, xRecvDisconnected, "xRecvDisconnected", "HTTP receive disconnected: the text"},
        {56, xRecvDisconnected, "xRecvDisconnected", "HTTP receive disconnected: the text"},
        {18, xHTTPRequestFailed, "xHTTPRequestFailed", "HTTP error (18) Transferred a partial file: the text"},
        {77, xHTTPRequestFailed, "xHTTPRequestFailed",
         "HTTP error (77) Problem with the SSL CA cert (path? access rights?): the text"},
    };
    for (const Case& c : cases) {
        CVException e = VelmorHTTP::MakeTransferException(c.curlCode, "the text", "host.example:443");
        EXPECT_EQ(c.code, e.code) << c.curlCode;
        EXPECT_STREQ(c.name, e.codeString) << c.curlCode;
        EXPECT_STREQ(c.message, e.errorDetails) << c.curlCode;
        EXPECT_TRUE(e.IsConnectionException()) << c.curlCode;
    }
    // Without an error text libcurl's description stands in for it.
    CVException e = VelmorHTTP::MakeTransferException(7, "", "h");
    EXPECT_STREQ("HTTP connection failed: Couldn't connect to server [h]", e.errorDetails);
}

TEST(VelmorHTTPHelpersTest, ResultStartsEmptyAndJudgesSuccess)
{
    VelmorHTTPResult result;
    EXPECT_EQ(0, result.status);
    EXPECT_FALSE(result.IsSuccess());
    EXPECT_STREQ("00000000000000000000000000000000", result.GetReceivedMD5Hex());
    for (int status : {200, 204, 206, 299}) {
        result.status = status;
        EXPECT_TRUE(result.IsSuccess()) << status;
    }
    for (int status : {199, 300, 404, 500}) {
        result.status = status;
        EXPECT_FALSE(result.IsSuccess()) << status;
    }
}

TEST(VelmorHTTPHelpersTest, UserAgentNamesProductVersionAndSystem)
{
    VelmorHTTP http;
    std::string agent = http.userAgent;
    std::string expected =
        std::string("Corvane HTTP/110 (") + static_cast<const char*>(VelmorHTTP::DescribeOS()) + " 64-bit)";
    EXPECT_EQ(expected.substr(0, 127), agent);
    EXPECT_FALSE(VelmorHTTP::DescribeOS().IsEmpty());
}

}  // namespace
