// Tests of the test support for the Swift peer: SwiftPeer.h reads the settings file the start
// script writes, and a GoogleTest binary marked with corvane_use_swift_peer finds the running
// peer under ctest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "SwiftPeer.h"

namespace {

using corvane_test::SwiftPeer;

// A settings file in /tmp, removed at the end.
class SettingsFile {
public:
    explicit SettingsFile(const std::string& text)
    {
        // mkstemp replaces the six X characters in place, so the pattern has to be a writable
        // array, and the path is copied from it only after the call.
        char pattern[] = "/tmp/corvane-swift-peer-XXXXXX";
        int fd = mkstemp(pattern);
        m_Path = pattern;
        if (fd >= 0) {
            close(fd);
        }
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file, so a reader opened after the constructor sees the whole text.
        std::ofstream(m_Path) << text;
    }
    ~SettingsFile() { unlink(m_Path.c_str()); }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

// The two paths contain a space and are quoted, so reading them back also tests the removal of
// quotes. The leading remark line gives every setting a newline before it, which the search in
// RefusesIncompleteFiles relies on.
const char kComplete[] = "# Swift test peer\n"
                         "SWIFT_PEER_DIR='/build dir/test-peers/swift'\n"
                         "SWIFT_HOST=127.0.0.1\n"
                         "SWIFT_PROXY_PORT=41000\n"
                         "SWIFT_TLS_PORT=41001\n"
                         "SWIFT_CA_CERT='/build dir/test-peers/swift/tls/ca.pem'\n"
                         "SWIFT_S3_ACCESS_KEY=test:tester\n"
                         "SWIFT_S3_SECRET_KEY=testing\n"
                         "SWIFT_AUTH_URL=https://127.0.0.1:41001/auth/v1.0\n"
                         "SWIFT_PLAIN_AUTH_URL=http://127.0.0.1:41000/auth/v1.0\n"
                         "SWIFT_USER=test:tester\n"
                         "SWIFT_KEY=testing\n"
                         "SWIFT_PROXY_PID=1234\n";

TEST(SwiftPeerSettings, ReadsEverySetting)
{
    SettingsFile file(kComplete);
    SwiftPeer peer;
    std::string why;
    ASSERT_TRUE(SwiftPeer::FromFile(file.Path(), peer, why)) << why;
    EXPECT_EQ(peer.host, "127.0.0.1");
    EXPECT_EQ(peer.plainPort, 41000);
    EXPECT_EQ(peer.tlsPort, 41001);
    EXPECT_EQ(peer.caCertFile, "/build dir/test-peers/swift/tls/ca.pem");
    EXPECT_EQ(peer.s3AccessKey, "test:tester");
    EXPECT_EQ(peer.s3SecretKey, "testing");
    EXPECT_EQ(peer.authUrl, "https://127.0.0.1:41001/auth/v1.0");
    EXPECT_EQ(peer.plainAuthUrl, "http://127.0.0.1:41000/auth/v1.0");
    EXPECT_EQ(peer.user, "test:tester");
    EXPECT_EQ(peer.key, "testing");
    EXPECT_EQ(peer.BaseUrl(true), "https://127.0.0.1:41001");
    EXPECT_EQ(peer.BaseUrl(false), "http://127.0.0.1:41000");
}

TEST(SwiftPeerSettings, RefusesIncompleteFiles)
{
    // Returns kComplete without the line of one key. The key must be present: for an unknown one
    // find gives npos, adding 1 wraps to 0, and the remark line would be erased instead.
    auto without = [](const std::string& key) {
        std::string text = kComplete;
        size_t at = text.find("\n" + key + "=") + 1;
        // erase returns a reference to the local text, but the lambda's deduced return type is a
        // plain std::string, so the caller gets a copy.
        return text.erase(at, text.find('\n', at) + 1 - at);
    };
    // The two appended lines repeat a key that already has a good value, so they expect a bad
    // later line to be refused despite the valid earlier one. The empty text expects SWIFT_HOST to
    // be the setting reported.
    struct Case {
        std::string text;
        std::string why;
    } cases[] = {
        {without("SWIFT_TLS_PORT"), "lacks a valid SWIFT_TLS_PORT"},
        {without("SWIFT_CA_CERT"), "lacks SWIFT_CA_CERT"},
        {std::string(kComplete) + "SWIFT_PROXY_PORT=none\n", "lacks a valid SWIFT_PROXY_PORT"},
        {std::string(kComplete) + "SWIFT_KEY=\n", "lacks SWIFT_KEY"},
        {"", "lacks SWIFT_HOST"},
    };
    for (const Case& c : cases) {
        SettingsFile file(c.text);
        SwiftPeer peer;
        std::string why;
        EXPECT_FALSE(SwiftPeer::FromFile(file.Path(), peer, why)) << c.why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }

    SwiftPeer peer;
    std::string why;
    EXPECT_FALSE(SwiftPeer::FromFile("/nonexistent/peer.env", peer, why));
    EXPECT_NE(why.find("/nonexistent/peer.env"), std::string::npos) << why;
}

TEST(SwiftPeerSettings, UniqueNamesAreDistinctBucketNames)
{
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) {
        std::string name = SwiftPeer::UniqueName("corvane-test");
        EXPECT_TRUE(std::regex_match(name, std::regex("corvane-test(-[0-9a-f]+){3}"))) << name;
        // 63 characters is the longest bucket name S3 allows.
        EXPECT_LE(name.size(), 63u);
        names.insert(name);
    }
    // The set drops repeats, so a size of 100 proves that no name came twice.
    EXPECT_EQ(names.size(), 100u);
}

// Sends one HTTP request over plain TCP and returns the whole answer; bounded by a socket timeout.
std::string AskPlain(int port, const std::string& request)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{60, 0};
    // The limit applies to each recv separately, not to the exchange as a whole.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A refused connection or a partial send skips the reading, so the caller gets an empty
    // answer.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        ssize_t got;
        // Reads until the peer closes (0) or an error or timeout (-1); what arrived before that is
        // kept.
        while ((got = recv(fd, buffer, sizeof buffer, 0)) > 0) {
            answer.append(buffer, static_cast<size_t>(got));
        }
    }
    close(fd);
    return answer;
}

class SwiftPeerFixture : public corvane_test::SwiftPeerTest {};

TEST_F(SwiftPeerFixture, PeerOfTheCtestRunAnswers)
{
    EXPECT_EQ(Peer().host, "127.0.0.1");
    std::ifstream authority(Peer().caCertFile);
    std::stringstream pem;
    pem << authority.rdbuf();
    // rfind with position 0 matches only at the start; an unreadable file gives an empty text and
    // fails here.
    EXPECT_EQ(pem.str().rfind("-----BEGIN CERTIFICATE-----", 0), 0u) << Peer().caCertFile;

    // An HTTP/1.0 request without keep-alive has the server close the connection after its answer,
    // which ends AskPlain's loop before the timeout.
    std::string answer = AskPlain(Peer().plainPort, "GET /healthcheck HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    // For "HTTP/1.1 200 OK" the first space is at 8, so three characters from 9 give "200". With
    // an empty answer npos + 1 wraps to 0 and the comparison fails without throwing.
    EXPECT_EQ(answer.substr(0, answer.find('\r')).substr(answer.find(' ') + 1, 3), "200") << answer;
    // The size check keeps the subtraction from wrapping, which would make substr throw on a short
    // answer.
    EXPECT_EQ(answer.substr(answer.size() >= 2 ? answer.size() - 2 : 0), "OK") << answer;
}

TEST(SwiftPeerMacro, LoadsInATestBody)
{
    CORVANE_LOAD_SWIFT_PEER(peer);
    EXPECT_GT(peer.tlsPort, 0);
    EXPECT_NE(peer.tlsPort, peer.plainPort);
}

}  // namespace
