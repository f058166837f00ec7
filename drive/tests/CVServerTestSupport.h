// Fixtures of the online-disk web server's tests: two 2.0 disks over in-memory stores registered
// as "/Docs" and "/Docs2" on a running CVServer at a free loopback port, the online check answered
// by a loopback fake, one-request HTTP exchanges, and a disk decorator whose reads can be held.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "AdvTestDisk.h"
#include "CVServer.h"
#include "DAVTestSupport.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "StoreCopyRelay.h"
#include "ThreadTestUtil.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

namespace cvtest {

// A disk that forwards to another and can hold reads (until Release) and count them.
class GateDisk : public CorvaneAPI {
public:
    explicit GateDisk(CorvaneAPI* inner) : m_Inner(inner) {}

    void Hold()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Held = true;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Held = false;
        m_Changed.notify_all();
    }
    // Waits (bounded) until `count` reads are being held.
    bool WaitForHeldReads(int count)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::milliseconds(davtest::kAnswerBoundMs),
                                  [&] { return m_Waiting >= count; });
    }

    void CreateDirectory(const char* path, int runId) override { m_Inner->CreateDirectory(path, runId); }
    void ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked, bool noCache,
                  int runId) override
    {
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            ++m_Waiting;
            m_Changed.notify_all();
            m_Changed.wait_for(lock, std::chrono::milliseconds(davtest::kAnswerBoundMs), [&] { return !m_Held; });
            --m_Waiting;
        }
        m_Inner->ReadFile(path, callback, userData, untracked, noCache, runId);
    }
    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override
    {
        m_Inner->WriteFile(path, size, source, userData, noCache, untracked, attributes, bytesSent, etag, runId, job);
    }
    DirectoryEntry* GetDirectoryEntry(const char* path) override { return m_Inner->GetDirectoryEntry(path); }
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override
    {
        return m_Inner->GetDirectoryListing(path, found);
    }
    void SetFileAttributes(const char* path, const CStr& attributes, int runId) override
    {
        m_Inner->SetFileAttributes(path, attributes, runId);
    }
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int runId) override
    {
        m_Inner->CopyMovePath(source, destination, overwrite, move, noCache, runId);
    }
    void Delete(const char* path, int runId, BackupJobConfig* job) override { m_Inner->Delete(path, runId, job); }
    void RunArchiveCleanup(int days) override { m_Inner->RunArchiveCleanup(days); }
    void RunConsistencyCheck() override { m_Inner->RunConsistencyCheck(); }
    CStr GetOperationReportXML() override { return m_Inner->GetOperationReportXML(); }
    OperationReport* GetOperationReport(OperationReport* report) override
    {
        return m_Inner->GetOperationReport(report);
    }
    bool QuickAccessCheck(int bits) override { return m_Inner->QuickAccessCheck(bits); }

private:
    CorvaneAPI* m_Inner;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Held = false;
    int m_Waiting = 0;
};

struct DataSource {
    explicit DataSource(const std::string& data) : text(data) {}
    static bool Supply(char* buffer, int* produced, int capacity, void* context)
    {
        DataSource* self = static_cast<DataSource*>(context);
        size_t count = std::min<size_t>(static_cast<size_t>(capacity), self->text.size() - self->offset);
        memcpy(buffer, self->text.data() + self->offset, count);
        self->offset += count;
        *produced = static_cast<int>(count);
        return count > 0;
    }
    std::string text;
    size_t offset = 0;
};

inline void CollectData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
}

// Writes a file, making its parent folders first.
inline void WriteDiskFile(CorvaneAPI& disk, const std::string& path, const std::string& data)
{
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        disk.CreateDirectoryRecursive(path.substr(0, slash).c_str(), 0);
    }
    DataSource source(data);
    disk.WriteFile(path.c_str(), static_cast<int64_t>(data.size()), DataSource::Supply, &source, false, false, nullptr,
                   nullptr, nullptr, 0, nullptr);
}

inline std::string ReadDiskFile(CorvaneAPI& disk, const std::string& path)
{
    std::string data;
    disk.ReadFile(path.c_str(), CollectData, &data, false, true, 0);
    return data;
}

inline bool DiskHas(CorvaneAPI& disk, const std::string& path)
{
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path.c_str()));
    return entry != nullptr;
}

// One whole exchange on a connection that the server closes after the answer: status, headers
// (names in lower case) and everything after the header block as the body.
inline davtest::Answer ParseClosedAnswer(const std::string& all)
{
    davtest::Answer answer;
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) {
        return answer;
    }
    answer.ok = true;
    answer.head = all.substr(0, end + 4);
    answer.body = all.substr(end + 4);
    answer.statusLine = answer.head.substr(0, answer.head.find("\r\n"));
    if (answer.statusLine.size() > 12) {
        answer.status = atoi(answer.statusLine.c_str() + 9);
    }
    size_t at = answer.statusLine.size() + 2;
    while (at + 2 < answer.head.size()) {
        const size_t lineEnd = answer.head.find("\r\n", at);
        const std::string line = answer.head.substr(at, lineEnd - at);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            }
            answer.headers[name] = line.substr(colon + 2 <= line.size() ? colon + 2 : line.size());
        }
        at = lineEnd + 2;
    }
    return answer;
}

// The server, its two disks and the online-check fake.
class WebServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { onlineFake = new corvane_test::FakeService(); }
    static void TearDownTestSuite()
    {
        delete onlineFake;
        onlineFake = nullptr;
    }

    void SetUp() override
    {
        VelmorTrustedRoots::SetTestAuthority(onlineFake->AuthorityPEM().c_str());
        SetServiceHost(ServiceHostOnlineCheck, onlineFake->HostPort().c_str());
        onlineFake->SetRoutes(R"([{"path": "/check.txt", "body": "OK"}])");
        VelmorOnlineCheck::Instance().ResetForTesting();
        // A check's TLS connect has 10 s, which a loaded machine can use up on the process's
        // first one: asked again until the fake is seen, within the usual bound.
        ASSERT_TRUE(threadtest::WaitUntil([] { return VelmorOnlineCheck::Instance().IsOnlineNow(nullptr); }));

        docs.reset(new disktest::AdvTestDisk(&docsStore, &docsRelay));
        docs->Disk()->archiveFlag.value = 0;
        docs->Configure(docsFolder.Path());
        docs2.reset(new disktest::AdvTestDisk(&docs2Store, &docs2Relay));
        docs2->Disk()->archiveFlag.value = 0;
        docs2->Configure(docs2Folder.Path());

        server.reset(new CVServer(5));
        // Under the fake clock a timed wait for the workers ends at once, and a worker whose
        // thread was only just started could enter the server after it is gone: wait them out.
        server->SetShutdownWaitForTesting(0);
        server->ListenLocal(0, nullptr);
        port = server->GetListenPort();
        server->RunAcceptLoop(8);
        server->AddCorvane(docs.get(), "/Docs");
        server->AddCorvane(docs2.get(), "/Docs2");
    }
    void TearDown() override
    {
        // No server when the set-up stopped early.
        if (server) {
            server->Shutdown();
        }
        server.reset();
        docs.reset();
        docs2.reset();
        VelmorOnlineCheck::Instance().ResetForTesting();
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    // Sends one request (Host and Connection: close added, Content-Length for a body unless the
    // extra headers frame it) and reads the answer until the server closes.
    davtest::Answer Exchange(const std::string& method, const std::string& target, const std::string& headers = "",
                             const std::string& body = "", bool withHost = true)
    {
        std::string request = method + " " + target + " HTTP/1.1\r\n";
        if (withHost) {
            request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        }
        request += "Connection: close\r\n" + headers;
        if (headers.find("Transfer-Encoding") == std::string::npos && !body.empty()) {
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        request += "\r\n" + body;
        davtest::RawConnection connection(port);
        EXPECT_TRUE(connection.Send(request));
        return ParseClosedAnswer(connection.ReadUntilClosed());
    }
    davtest::Answer Get(const std::string& target, const std::string& headers = "")
    {
        return Exchange("GET", target, headers);
    }

    std::string RV() { return server->GetRandomValue().GetString(); }
    // The Host header line a page of this machine sends.
    std::string HostHeader() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

    static inline corvane_test::FakeService* onlineFake = nullptr;

    // The disks' shutdown waits for their operation list to settle; on the test's thread those
    // waits take no time.
    threadtest::FakeThreadClock clock{threadtest::FakeThreadClock::OwnThreadOnly};
    testutil::TempDir docsFolder;
    testutil::TempDir docs2Folder;
    MemoryStorageRequest docsStore;
    MemoryStorageRequest docs2Store;
    disktest::StoreCopyRelay docsRelay{&docsStore};
    disktest::StoreCopyRelay docs2Relay{&docs2Store};
    std::unique_ptr<disktest::AdvTestDisk> docs;
    std::unique_ptr<disktest::AdvTestDisk> docs2;
    std::unique_ptr<CVServer> server;
    unsigned short port = 0;
};

}  // namespace cvtest
