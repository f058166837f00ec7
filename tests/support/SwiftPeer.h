// SwiftPeer: what a test needs to reach the Swift test peer: the address and ports of its two
// proxies (plain and TLS), the S3 keys, the native log-in, and the certificate of the test
// authority that signed the TLS proxy's certificate. ctest's swift_peer fixture starts the peer
// (tests/peers/swift/start) and names its settings file in CORVANE_SWIFT_PEER_ENV; a test binary
// gets both with corvane_use_swift_peer(<target>) in its CMakeLists.txt. This is no client: the
// tests drive the system's own storage requests against the peer.
//
// Outside ctest (a test binary run by hand) the variable is missing and the tests skip, saying
// how to start the peer; a variable naming a missing or incomplete file fails them instead.
//
// The peer is shared by every test of a ctest run, in parallel: each test makes its own buckets
// and containers (UniqueName) and assumes nothing else about the account's contents.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace corvane_test {

struct SwiftPeer {
    enum class Load { Loaded, NotConfigured, Broken };

    std::string host;        // "127.0.0.1"
    int plainPort = 0;       // HTTP: S3 and the native API
    int tlsPort = 0;         // HTTPS: the same, certificate for 127.0.0.1 and localhost
    std::string caCertFile;  // PEM of the test authority; trust only this in the tests
    std::string s3AccessKey;
    std::string s3SecretKey;
    std::string authUrl;       // native log-in over TLS: "https://127.0.0.1:<tlsPort>/auth/v1.0"
    std::string plainAuthUrl;  // the same over plain HTTP
    std::string user;          // X-Storage-User
    std::string key;           // X-Storage-Pass

    // "https://127.0.0.1:<tlsPort>" or "http://127.0.0.1:<plainPort>".
    std::string BaseUrl(bool tls) const
    {
        return (tls ? "https://" : "http://") + host + ":" + std::to_string(tls ? tlsPort : plainPort);
    }

    // Reads the settings file CORVANE_SWIFT_PEER_ENV names. NotConfigured when the variable is
    // not set; Broken, with the reason in `why`, when the file cannot be read or lacks a setting.
    static Load FromEnvironment(SwiftPeer& peer, std::string& why)
    {
        const char* path = getenv("CORVANE_SWIFT_PEER_ENV");
        if (path == nullptr || *path == '\0') {
            why = "CORVANE_SWIFT_PEER_ENV is not set: run the tests with ctest, which starts the Swift test "
                  "peer, or start it with tests/peers/swift/start <folder> and set "
                  "CORVANE_SWIFT_PEER_ENV=<folder>/peer.env";
            return Load::NotConfigured;
        }
        return FromFile(path, peer, why) ? Load::Loaded : Load::Broken;
    }

    // Reads a settings file: KEY=VALUE lines, a value possibly in single quotes, '#' comments.
    static bool FromFile(const std::string& path, SwiftPeer& peer, std::string& why)
    {
        std::ifstream in(path);
        if (!in) {
            why = "cannot read the Swift test peer's settings " + path + " (did tests/peers/swift/start succeed?)";
            return false;
        }
        std::map<std::string, std::string> values;
        std::string line;
        while (std::getline(in, line)) {
            size_t equals = line.find('=');
            if (line.empty() || line[0] == '#' || equals == std::string::npos) {
                continue;
            }
            std::string value = line.substr(equals + 1);
            if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
                value = value.substr(1, value.size() - 2);
            }
            values[line.substr(0, equals)] = value;
        }
        const std::pair<const char*, std::string*> texts[] = {
            {"SWIFT_HOST", &peer.host},
            {"SWIFT_CA_CERT", &peer.caCertFile},
            {"SWIFT_S3_ACCESS_KEY", &peer.s3AccessKey},
            {"SWIFT_S3_SECRET_KEY", &peer.s3SecretKey},
            {"SWIFT_AUTH_URL", &peer.authUrl},
            {"SWIFT_PLAIN_AUTH_URL", &peer.plainAuthUrl},
            {"SWIFT_USER", &peer.user},
            {"SWIFT_KEY", &peer.key},
        };
        for (const auto& [name, field] : texts) {
            auto found = values.find(name);
            if (found == values.end() || found->second.empty()) {
                why = path + " lacks " + name;
                return false;
            }
            *field = found->second;
        }
        const std::pair<const char*, int*> ports[] = {{"SWIFT_PROXY_PORT", &peer.plainPort},
                                                      {"SWIFT_TLS_PORT", &peer.tlsPort}};
        for (const auto& [name, field] : ports) {
            auto found = values.find(name);
            *field = found == values.end() ? 0 : atoi(found->second.c_str());
            if (*field <= 0 || *field > 65535) {
                why = path + " lacks a valid " + name;
                return false;
            }
        }
        return true;
    }

    // A bucket or container name no other test of this run uses: prefix, process id, a counter
    // and the clock, lower-case letters, digits and '-' only (a valid S3 bucket name when the
    // prefix is one, up to 30 characters of prefix).
    static std::string UniqueName(const std::string& prefix)
    {
        static std::atomic<unsigned> counter{0};
        auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        char tail[64];
        snprintf(tail, sizeof tail, "-%x-%x-%llx", static_cast<unsigned>(getpid()), counter++,
                 static_cast<unsigned long long>(ticks) & 0xffffffffffULL);
        return prefix + tail;
    }
};

// A test fixture whose SetUp loads the peer into Peer(): the test skips outside ctest and fails
// when the settings are broken.
class SwiftPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        switch (SwiftPeer::FromEnvironment(m_Peer, why)) {
        case SwiftPeer::Load::Loaded:
            return;
        case SwiftPeer::Load::NotConfigured:
            GTEST_SKIP() << why;
        case SwiftPeer::Load::Broken:
            FAIL() << why;
        }
    }

    const SwiftPeer& Peer() const { return m_Peer; }

private:
    SwiftPeer m_Peer;
};

}  // namespace corvane_test

// The same inside a TEST body: declares `peer` loaded, or skips or fails the test.
#define CORVANE_LOAD_SWIFT_PEER(peer)                                                                                  \
    corvane_test::SwiftPeer peer;                                                                                      \
    do {                                                                                                               \
        std::string corvaneSwiftPeerWhy;                                                                               \
        switch (corvane_test::SwiftPeer::FromEnvironment(peer, corvaneSwiftPeerWhy)) {                                 \
        case corvane_test::SwiftPeer::Load::Loaded:                                                                    \
            break;                                                                                                     \
        case corvane_test::SwiftPeer::Load::NotConfigured:                                                             \
            GTEST_SKIP() << corvaneSwiftPeerWhy;                                                                       \
        case corvane_test::SwiftPeer::Load::Broken:                                                                    \
            FAIL() << corvaneSwiftPeerWhy;                                                                             \
        }                                                                                                              \
    } while (false)
