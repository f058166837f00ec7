// Helpers of the relay-server tests: the fake relay server (fakes/relay_fake.py on the shared
// fake) with its object store in a temporary folder, an update-info reply built independently of
// the client's code, deterministic random content and a file source over a string.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "../../foundation/tests/FoundationTestUtil.h"
#include "CVException.h"
#include "FakeService.h"
#include "HTTPTestSupport.h"
#include "VelmorSecurityUtil.h"

#ifndef CORVANE_CLOUD_FAKES_DIR
#error "CORVANE_CLOUD_FAKES_DIR must name cloud/tests/fakes (cloud/CMakeLists.txt defines it)"
#endif

namespace cloud_test {

inline std::string RandomBytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string out(size, 0);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<char>(generator() & 0xFF);
    }
    return out;
}

// A file source over a string, in pieces of at most `piece` bytes. Once the text is used up it
// answers `endAnswer` with 0 bytes: false by default, true as the disk's sources do (their
// end-of-body signal). A reader that keeps asking after the end fails instead of spinning.
struct StringSource {
    explicit StringSource(std::string text) : data(std::move(text)) {}
    std::string data;
    size_t position = 0;
    int piece = 1 << 20;
    bool endAnswer = false;
    int callsAfterEnd = 0;

    static bool Read(char* buffer, int* count, int wanted, void* context)
    {
        StringSource& self = *static_cast<StringSource*>(context);
        size_t n =
            std::min({static_cast<size_t>(wanted), static_cast<size_t>(self.piece), self.data.size() - self.position});
        memcpy(buffer, self.data.data() + self.position, n);
        self.position += n;
        *count = static_cast<int>(n);
        if (n > 0) {
            return true;
        }
        if (++self.callsAfterEnd > 100) {
            CV_THROW(xAssertFailed, "the source was read again and again after its end");
        }
        return self.endAnswer;
    }
};

// The update start's reply for a stored object: length prefix, "updateinfo" XML and a block
// table of 16-byte strong hashes, computed here byte by byte as the relay server would.
inline std::string BuildUpdateReply(const std::string& stored, int blockSize, uint32_t seed, const std::string& key)
{
    const unsigned char seedBytes[4] = {static_cast<unsigned char>(seed >> 24), static_cast<unsigned char>(seed >> 16),
                                        static_cast<unsigned char>(seed >> 8), static_cast<unsigned char>(seed)};
    std::string table;
    size_t blocks = (stored.size() + static_cast<size_t>(blockSize) - 1) / static_cast<size_t>(blockSize);
    for (size_t b = 0; b < blocks; ++b) {
        std::string block = stored.substr(b * static_cast<size_t>(blockSize), static_cast<size_t>(blockSize));
        int32_t s1 = 0;
        int32_t s2 = 0;
        for (char c : block) {
            s1 += static_cast<signed char>(c);
            s2 += s1;
        }
        uint32_t weak = (static_cast<uint32_t>(s2 & 0xFFFF) << 16) | static_cast<uint32_t>(s1 & 0xFFFF);
        table.push_back(static_cast<char>(weak >> 24));
        table.push_back(static_cast<char>(weak >> 16));
        table.push_back(static_cast<char>(weak >> 8));
        table.push_back(static_cast<char>(weak));
        MD5Helper digest;
        digest.UpdateHash(seedBytes, 4);
        digest.UpdateHash(block.data(), static_cast<unsigned>(block.size()));
        unsigned char strong[16];
        digest.FinalizeHash(strong);
        table.append(reinterpret_cast<const char*>(strong), 16);
    }
    std::string xml = "<updateinfo><crypttype>2</crypttype><cryptsalt>salt</cryptsalt><filesize>" +
                      std::to_string(stored.size()) + "</filesize><blocksize>" + std::to_string(blockSize) +
                      "</blocksize><numblocks>" + std::to_string(blocks) +
                      "</numblocks><hashsize>16</hashsize><hashseed>" + std::to_string(seed) +
                      "</hashseed><updatekey>" + key + "</updatekey></updateinfo>";
    uint32_t length = static_cast<uint32_t>(xml.size() + 4);
    std::string reply;
    reply.push_back(static_cast<char>(length >> 24));
    reply.push_back(static_cast<char>(length >> 16));
    reply.push_back(static_cast<char>(length >> 8));
    reply.push_back(static_cast<char>(length));
    return reply + xml + table;
}

// The fake relay server with its object store in a folder of its own.
class RelayFake {
public:
    static const char* DefaultRoutes() { return R"([{"prefix": "/velmortools/", "kind": "relay"}])"; }

    explicit RelayFake(const std::string& routes = DefaultRoutes()) : fake(MakeOptions(routes, store.Path())) {}

    // The file that holds the object of a storage key (the object URL's decoded path).
    std::string ObjectFile(const std::string& key) const { return store / Escape(key); }
    std::string ResumeFile(const std::string& resumeKey) const { return store / (".resume-" + MD5Hex(resumeKey)); }
    void PutObject(const std::string& key, const std::string& data) const { WriteFile(ObjectFile(key), data); }
    std::string GetObject(const std::string& key) const { return ReadText(ObjectFile(key)); }
    static void WriteFile(const std::string& path, const std::string& data)
    {
        std::ofstream out(path, std::ios::binary);
        out << data;
    }

    testutil::TempDir store;
    corvane_test::FakeService fake;

private:
    static std::string Escape(const std::string& key)
    {
        std::string out;
        for (char c : key) {
            if (c == '%') {
                out += "%25";
            } else if (c == '/') {
                out += "%2f";
            } else {
                out += c;
            }
        }
        return out;
    }
    static corvane_test::FakeService::Options MakeOptions(const std::string& routes, const std::string& folder)
    {
        // The fake takes its store from the environment it starts with.
        setenv("RELAY_FAKE_STORE", folder.c_str(), 1);
        corvane_test::FakeService::Options options;
        options.routes = routes;
        options.script = std::string(CORVANE_CLOUD_FAKES_DIR) + "/relay_fake.py";
        return options;
    }
};

}  // namespace cloud_test
