// What the public file-sharing tests share: a manager that hands out a settings copy and the
// running disks, a 2.0 sharing disk over the in-memory store that counts its uploads, the
// account service and the download service as one fake on loopback, local files in a
// temporary folder, and a loopback server whose connections answer every GET with a publish
// request.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CVPublish.h"
#include "CVPublishManager.h"
#include "DAVTestSupport.h"
#include "DirectoryEntry.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "StoreCopyRelay.h"
#include "VelmorEncoding.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"
#include "VelmorWebServices.h"

namespace publishtest {

const char kRandomValue[] = "0123456789abcdef";
const char kTicket[] = "TICKET-7";
const char kShareKey[] = "share-signing-key";
// 2023-11-14 22:13:20 UTC; a week later is 11/21/2023.
const int64_t kNow = 1700000000;

// The clock of the tests: kNow unless a test moves it.
inline std::atomic<int64_t>& TestNow()
{
    static std::atomic<int64_t> now{kNow};
    return now;
}
inline int64_t FixedNow()
{
    return TestNow().load();
}

class FakeManager : public CVPublishManager {
public:
    GlobalConfig* GetActiveConfiguration() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return new GlobalConfig(config, false);
    }
    CorvaneAPI* GetRunningDisk(int bucketID) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = running.find(bucketID);
        return found == running.end() ? nullptr : found->second;
    }
    bool HasAnyConnectedBuckets() override { return anyConnected; }
    void PostShowConfiguration(int which) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        shown.push_back(which);
    }

    std::mutex mutex;
    GlobalConfig config;
    std::map<int, CorvaneAPI*> running;
    bool anyConnected = true;
    std::vector<int> shown;
};

// The sharing disk: records every upload ("path size").
class CountingDisk : public disktest::AdvTestDisk {
public:
    using disktest::AdvTestDisk::AdvTestDisk;
    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Uploads.push_back(std::string(path) + " " + std::to_string(size));
        }
        disktest::AdvTestDisk::WriteFile(path, size, source, userData, noCache, untracked, attributes, bytesSent, etag,
                                         runId, job);
    }
    std::vector<std::string> Uploads()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Uploads;
    }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Uploads;
};

// Answers every GET as a publish request, and a failure as the web server does: 500 with the
// report.
class PublishClient : public DAVClient {
public:
    explicit PublishClient(CVPublishManager* manager) : m_Manager(manager) {}
    void OnGet() override
    {
        try {
            CVPublishRequest request(*this, m_Manager, listenPort, kRandomValue);
            request.Run();
        } catch (CVException& e) {
            CStr report = FormatExceptionDetailed(ExceptionError, &e, "Request failed");
            SendError(500, report);
        }
    }
    static inline std::atomic<unsigned short> listenPort{0};

private:
    CVPublishManager* m_Manager;
};

class PublishServer : public DAVServer {
public:
    DAVClient* CreateClient() override { return new PublishClient(manager); }
    CVPublishManager* manager = nullptr;
};

// Base64 of the paths joined by line feeds.
inline std::string EncodePaths(const std::vector<std::string>& paths)
{
    std::string joined;
    for (size_t i = 0; i < paths.size(); ++i) {
        joined += (i ? "\n" : "") + paths[i];
    }
    return std::string(Base64EncodeStr(reinterpret_cast<const unsigned char*>(joined.data()),
                                       static_cast<int>(joined.size()), kBase64Pad, kBase64Char62, kBase64Char63)
                           .GetString());
}

inline std::string PercentEncode(const std::string& text)
{
    return std::string(URLEncode(text.c_str(), false, true, kURLSafeCharacters, kURLHexDigitsLower).GetString());
}

inline std::string Md5Hex(const std::string& text)
{
    CStr out;
    CalculateHashString(text.data(), static_cast<unsigned>(text.size()), out);
    return std::string(out.GetString());
}

inline std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// A share reply naming one link.
inline std::string ShareReply(const std::string& link)
{
    return "<shares><filename>f</filename><fullpath>/p</fullpath><linksCount>1</linksCount><links><link>" + link +
           "</link><expirationdate>11/21/2023</expirationdate><memo/><status>active</status></links></shares>";
}

// A route answering the share requests in turn with these links (the last repeats).
inline std::string ShareRoute(const std::vector<std::string>& links)
{
    std::string responses;
    for (size_t i = 0; i < links.size(); ++i) {
        responses += std::string(i ? ", " : "") + "{\"body\": " + JsonString(ShareReply(links[i])) + "}";
    }
    return "{\"path\": \"/backend/Shares.ashx\", \"responses\": [" + responses + "]}";
}

class PublishTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestNow() = kNow;
        previousNow = SetNowFunctionForTesting(FixedNow);
        // The HTTP client's retry pauses take no time.
        previousSleep = SetHTTPSleepFunctionForTesting([](unsigned int) {});
        const char* tz = getenv("TZ");
        previousTZ = tz != nullptr ? tz : "";
        hadTZ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostAccount, fake.HostPort().c_str());
        // No templates unless a test serves them: the built-in pages.
        SetServiceHost(ServiceHostDownload, "127.0.0.1:9");
        CVWebServices::SetShareSigningKey(kShareKey);

        // Files are read as the sharing disk's local user, not root: they must be reachable.
        chmod(files.Path().c_str(), 0755);
        disk.reset(new CountingDisk(&store, &relay));
        disk->Configure(cache.Path());

        BucketConfig* share = new BucketConfig();
        share->bucketName.value = "ls-sharing";
        share->accountType.Set(BucketAccountLoftstore);
        share->bucketDisabledFeatures.value = 0;
        manager.config.AddBucketConfig(share);
        shareID = share->bucketID.value;
        manager.config.publishConfig.publishActive.value = true;
        manager.config.publishConfig.bucketID.value = shareID;
        manager.config.publishConfig.timeToLive.value = 7;
        manager.config.loginTicket.value = kTicket;
        manager.running[shareID] = disk.get();

        server.reset(new davtest::RunningServer<PublishServer>());
        server->server.manager = &manager;
        PublishClient::listenPort = server->port;
    }
    void TearDown() override
    {
        server.reset();
        // The disk's shutdown pauses before telling of flushed folders: no time in a test.
        ThreadSleepFunction previousThreadSleep = SetThreadSleepFunctionForTesting([](unsigned int) {});
        disk.reset();
        SetThreadSleepFunctionForTesting(previousThreadSleep);
        CVWebServices::SetShareSigningKey(nullptr);
        SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
        SetServiceHost(ServiceHostDownload, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
        if (hadTZ) {
            setenv("TZ", previousTZ.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
        SetNowFunctionForTesting(previousNow);
        SetHTTPSleepFunctionForTesting(previousSleep);
    }

    // A local file in the temporary folder; its path.
    std::string LocalFile(const std::string& name, const std::string& content)
    {
        std::string path = files.Path() + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    davtest::Answer Get(const std::string& target)
    {
        davtest::RawConnection connection(server->port);
        connection.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return connection.ReadAnswer();
    }
    davtest::Answer Publish(const std::vector<std::string>& paths, const std::string& redirect = "false")
    {
        std::string target = "/~publish?rv=" + std::string(kRandomValue);
        if (!redirect.empty()) {
            target += "&redirect=" + redirect;
        }
        return Get(target + "&paths=" + PercentEncode(EncodePaths(paths)));
    }

    // What the disk holds at a path ("" when nothing).
    std::string Stored(const std::string& path)
    {
        std::string data;
        disk->ReadFile(
            path.c_str(),
            [](const char* bytes, int length, const HTTPDataReceivedContext& context) {
                static_cast<std::string*>(context.userData)->append(bytes, static_cast<size_t>(length));
            },
            &data, false, true, 0);
        return data;
    }
    std::string CopyPath(const std::string& localPath, const std::string& name)
    {
        return "/~PublicFileSharing/" + Md5Hex(localPath) + "-" + name;
    }

    testutil::CleanDebugSink cleanSink;
    corvane_test::FakeService fake;
    testutil::TempDir cache;
    testutil::TempDir files;
    MemoryStorageRequest store;
    disktest::StoreCopyRelay relay{&store};
    std::unique_ptr<CountingDisk> disk;
    FakeManager manager;
    int shareID = 0;
    std::unique_ptr<davtest::RunningServer<PublishServer>> server;
    NowFunction previousNow = nullptr;
    HTTPSleepFunction previousSleep = nullptr;
    std::string previousTZ;
    bool hadTZ = false;
};

}  // namespace publishtest
