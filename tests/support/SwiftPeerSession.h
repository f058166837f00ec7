// What the storage tests of the cloud and disk layers set up on the Swift test peer, through
// the system's own requests. SwiftS3Session is the S3 side: the peer's test authority trusted,
// Amazon S3 requests pointed at the peer's TLS proxy, and the buckets a test makes removed with
// their contents when it ends (a fixture holds one, calls Open in SetUp once the peer is loaded
// and Close in TearDown). LogInNative is the native (Loftstore) side's log-in.
//
// Not here: reading the peer's settings (SwiftPeer.h) or any assertion about what the tests
// store. Only binaries that link the cloud layer may include it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CVException.h"
#include "ReportedCall.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "VelmorHTTP.h"
#include "VelmorTrustedRoots.h"

namespace corvane_test {

class SwiftS3Session {
public:
    // Trusts the peer's test authority (after extraAuthorityPEM, for a test that also talks to
    // a fake of its own) and points Amazon S3 requests at the peer. The peer must outlive the
    // session's use.
    void Open(const SwiftPeer& peer, const std::string& extraAuthorityPEM = std::string())
    {
        m_Peer = &peer;
        std::ifstream in(peer.caCertFile, std::ios::binary);
        std::stringstream authority;
        authority << in.rdbuf();
        std::string trusted = extraAuthorityPEM.empty() ? authority.str() : extraAuthorityPEM + "\n" + authority.str();
        VelmorTrustedRoots::SetTestAuthority(trusted.c_str());
        SetS3EndpointHost(S3ServiceAmazon, (peer.host + ":" + std::to_string(peer.tlsPort)).c_str());
    }

    // Gives a request the peer's S3 keys.
    void Configure(S3Request& s3) const { s3.SetAccessKeys(m_Peer->s3AccessKey.c_str(), m_Peer->s3SecretKey.c_str()); }

    // Creates the bucket `name` (SwiftPeer::UniqueName, or a name a test needs) and selects it
    // on s3; Close removes it.
    std::string NewBucket(S3Request& s3, const std::string& name)
    {
        RemoveAtClose(name);
        Reported("creating bucket " + name, [&] { s3.CreateAndSetBucket(name.c_str(), nullptr); });
        EnsureListed(s3, name);
        return name;
    }

    // Waits (bounded) until the store's list of buckets shows `name`. The store brings that list
    // up to date from the bucket's own record, and a busy machine can make that update time out
    // and be left for later; asking for the bucket again sends the update once more.
    // The bound is a minute, not a count of attempts: on a loaded machine twenty quick attempts
    // have passed before the store got round to the update.
    static void EnsureListed(S3Request& s3, const std::string& name)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto listed = [&] {
            // A slow answer is asked again until the bound; the last failure is reported.
            try {
                return s3.CheckBucketExists(name.c_str());
            } catch (const CVException& failure) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    throw std::runtime_error("looking for bucket " + name + " failed: " + DescribeFailure(failure));
                }
                return false;
            }
        };
        while (!listed() && std::chrono::steady_clock::now() < deadline) {
            try {
                s3.CreateAndSetBucket(name.c_str(), nullptr);
            } catch (CVException&) {
                // Already there: the request still refreshed the list.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // Has Close remove a bucket the test makes another way.
    void RemoveAtClose(const std::string& name) { m_Buckets.push_back(name); }

    // Removes the test's buckets with their contents (a bucket that will not go fails the
    // test), then points S3 requests back at the closed port and drops the trusted authority.
    // Harmless when Open never ran (a skipped test).
    void Close()
    {
        for (const std::string& name : m_Buckets) {
            try {
                EmptyBucket(name);
                S3Request cleaner;
                Configure(cleaner);
                cleaner.DeleteBucketAndContents(name.c_str());
            } catch (CVException& e) {
                ADD_FAILURE() << "could not remove bucket " << name << ": " << DescribeFailure(e);
            }
        }
        m_Buckets.clear();
        SetS3EndpointHost(S3ServiceAmazon, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

private:
    // Deletes the bucket's objects from several connections at once: the peer takes one object
    // at a time per connection, and a test's hundreds of objects one after the other cost more
    // than the test. Whatever is left (a deletion refused) goes in the serial pass after it.
    void EmptyBucket(const std::string& name)
    {
        S3Request lister;
        Configure(lister);
        if (!lister.CheckBucketExists(name.c_str())) {
            return;
        }
        const bool us = lister.IsBucketUS(name.c_str());
        lister.SetBucket(name.c_str(), us);
        std::vector<std::string> objects;
        lister.GetObjectListCB(
            "",
            [](FoundObjectType type, const char* object, int64_t, int64_t, const char*, void* context) {
                if (type == FoundObject) {
                    static_cast<std::vector<std::string>*>(context)->push_back(object);
                }
                return true;
            },
            &objects, nullptr, 0, nullptr);
        std::atomic<size_t> next{0};
        std::vector<std::thread> deleters;
        for (size_t t = 0; t < std::min<size_t>(8, objects.size() / 16); ++t) {
            deleters.emplace_back([&] {
                S3Request deleter;
                Configure(deleter);
                deleter.SetBucket(name.c_str(), us);
                for (size_t i = next++; i < objects.size(); i = next++) {
                    try {
                        deleter.DeleteFile(objects[i].c_str());
                    } catch (CVException&) {
                        // Left for the serial pass, which fails the test if it stays.
                    }
                }
            });
        }
        for (std::thread& deleter : deleters) {
            deleter.join();
        }
    }

    const SwiftPeer* m_Peer = nullptr;
    std::vector<std::string> m_Buckets;
};

// The peer's native log-in over TLS (trust the peer's authority first): storageUrl receives the
// storage URL without its "https://", token the token. A failed log-in fails the test; the
// caller checks HasFatalFailure.
inline void LogInNative(const SwiftPeer& peer, std::string& storageUrl, std::string& token)
{
    CStr host;
    CStr path;
    bool https = false;
    ASSERT_TRUE(VelmorHTTP::SplitURL(peer.authUrl.c_str(), host, path, https));
    VelmorHTTP client;
    client.verifyHost = true;
    CStr headers;
    headers.Format("X-Storage-User: %s\r\nX-Storage-Pass: %s\r\n", peer.user.c_str(), peer.key.c_str());
    VelmorHTTPResult result;
    ReportedWithRetries("the native log-in at " + peer.authUrl, 3,
                        [&] { client.Get(result, true, host, path, headers, 60); });
    ASSERT_TRUE(result.IsSuccess()) << result.status;
    CStr url;
    CStr value;
    ASSERT_TRUE(VelmorHTTP::ExtractHeader("X-Storage-Url:", result.headers, url));
    ASSERT_TRUE(VelmorHTTP::ExtractHeader("X-Auth-Token:", result.headers, value));
    url.AllTrim();
    value.AllTrim();
    std::string full = url.GetString();
    ASSERT_EQ(0u, full.find("https://")) << full;
    storageUrl = full.substr(strlen("https://"));
    token = value.GetString();
}

}  // namespace corvane_test
