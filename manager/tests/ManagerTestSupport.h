// What the service manager's tests share: an event sink that records what the engine reports, a
// change-notice relay and a remote change monitor that remember which disk managers they hold, a
// manager whose mounts can be held at a gate, a settable clock, and the fixture that gives a
// manager a temporary data and cache folder, the local Swift peer as storage and a fake account
// service.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "BucketManager.h"
#include "CVConfiguration.h"
#include "CorvaneManager.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "HTTPTestSupport.h"
#include "NotifexClientSingleton.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VelmorHTTP.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

namespace managertest {

// Every event, in arrival order, as one text each: "config", "map <path> <port> <localhost>",
// "unmap <path>", "exception <type> <code> <text>"; debug lines separately.
class RecordingEvents : public CorvaneManagerEvents {
public:
    void OnBackupFileList(BackupThreadSearchData*, DeletedFileList*, int, int, int) override {}
    void OnConfigurationChanged() override { Add("config"); }
    void OnDebugPrint(const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Debug.push_back(text);
    }
    void OnException(ExceptionType type, const CVException& exception, const char* description) override
    {
        Add("exception " + std::to_string(type) + " " + std::to_string(exception.code) + " " + description);
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Reports.push_back(static_cast<const char*>(FormatExceptionDetailed(type, &exception, description)));
        m_Activities.push_back(exception.exceptionActivityID);
    }
    // The activity numbers of the reports, in arrival order, and those cleared since.
    std::vector<int> Activities()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Activities;
    }
    std::vector<int> Cleared()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Cleared;
    }
    // Everything the sink heard, reports in their detailed form.
    std::string AllText()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        std::string all;
        for (const std::vector<std::string>* part : {&m_Events, &m_Debug, &m_Reports}) {
            for (const std::string& line : *part) {
                all += line + "\n";
            }
        }
        return all;
    }
    void OnClearException(int activity) override
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Cleared.push_back(activity);
    }
    void OnMapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) override
    {
        Add(std::string("map ") + skipPrefix + localPath + " " + std::to_string(port) + " " +
            (localhostDriveMapping ? "1" : "0"));
    }
    void OnUnmapDrive(const char* localPath) override { Add(std::string("unmap ") + localPath); }
    void OnFileSync(const char*, FileSystemEntity, FileSystemOperation) override {}
    void OnRefreshSyncFolderIcon(const char*) override {}
    void OnMoveToTrashOrDelete(const char*) override {}
    void OnShowConfiguration(ShowableConfiguration) override {}

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Events;
    }
    // The events that begin with prefix.
    std::vector<std::string> Events(const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const std::string& event : Events()) {
            if (event.rfind(prefix, 0) == 0) {
                found.push_back(event);
            }
        }
        return found;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Events.clear();
        m_Debug.clear();
        m_Reports.clear();
        m_Activities.clear();
        m_Cleared.clear();
    }
    // A debug line or a report that holds the text.
    bool HasDebugLine(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (const std::string& event : m_Events) {
            if (event.rfind("exception ", 0) == 0 && event.find(part) != std::string::npos) {
                return true;
            }
        }
        for (const std::string& line : m_Debug) {
            if (line.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Events.push_back(event);
    }
    std::mutex m_Lock;
    std::vector<std::string> m_Events;
    std::vector<std::string> m_Debug;
    std::vector<std::string> m_Reports;
    std::vector<int> m_Activities;
    std::vector<int> m_Cleared;
};

// The disk managers a relay or monitor holds right now; the live objects register themselves so
// the tests can look.
struct HeldDisks {
    std::mutex lock;
    std::set<BucketManager*> disks;
    int relaysMade = 0;
    int monitorsMade = 0;
    std::set<BucketManager*> Snapshot()
    {
        std::lock_guard<std::mutex> scope(lock);
        return disks;
    }
};

inline HeldDisks& Relayed()
{
    static HeldDisks held;
    return held;
}

inline HeldDisks& Watched()
{
    static HeldDisks held;
    return held;
}

class RecordingRelay : public ChangeNoticeRelay {
public:
    ~RecordingRelay() override
    {
        std::lock_guard<std::mutex> scope(Relayed().lock);
        Relayed().disks.clear();
    }
    void StartObserving(BucketManager* disk) override
    {
        std::lock_guard<std::mutex> scope(Relayed().lock);
        Relayed().disks.insert(disk);
    }
    void StopObserving(BucketManager* disk) override
    {
        std::lock_guard<std::mutex> scope(Relayed().lock);
        Relayed().disks.erase(disk);
    }
    static ChangeNoticeRelay* Make(CorvaneManager*)
    {
        std::lock_guard<std::mutex> scope(Relayed().lock);
        ++Relayed().relaysMade;
        return new RecordingRelay();
    }
};

class RecordingMonitor : public RemoteChangeMonitor {
public:
    ~RecordingMonitor() override
    {
        std::lock_guard<std::mutex> scope(Watched().lock);
        Watched().disks.clear();
    }
    void StartWatching(BucketManager* disk) override
    {
        if (FailNextWatch().exchange(false)) {
            CV_THROW(xFailed, "The remote change monitor refused the disk.");
        }
        std::lock_guard<std::mutex> scope(Watched().lock);
        Watched().disks.insert(disk);
    }
    // The next StartWatching throws.
    static std::atomic<bool>& FailNextWatch()
    {
        static std::atomic<bool> fail{false};
        return fail;
    }
    void StopWatching(BucketManager* disk) override
    {
        std::lock_guard<std::mutex> scope(Watched().lock);
        Watched().disks.erase(disk);
    }
    void Stop() override
    {
        std::lock_guard<std::mutex> scope(Watched().lock);
        Watched().disks.clear();
    }
    static RemoteChangeMonitor* Make(CorvaneManager*)
    {
        std::lock_guard<std::mutex> scope(Watched().lock);
        ++Watched().monitorsMade;
        return new RecordingMonitor();
    }
};

// A manager whose mounts wait at a gate (the test opens it), so a mount can hang.
class HoldingManager : public CorvaneManager {
public:
    explicit HoldingManager(CorvaneManagerEvents* events) : CorvaneManager(events, nullptr) {}
    void MapDrive(BucketManager* disk) override
    {
        ++entered;
        gate.Pass();
        CorvaneManager::MapDrive(disk);
    }
    threadtest::Gate gate{true};
    std::atomic<int> entered{0};
};

// Now() as the test sets it.
class SettableClock {
public:
    explicit SettableClock(int64_t now)
    {
        s_Now = now;
        m_Previous = SetNowFunctionForTesting(&SettableClock::Read);
    }
    ~SettableClock() { SetNowFunctionForTesting(m_Previous); }
    SettableClock(const SettableClock&) = delete;
    SettableClock& operator=(const SettableClock&) = delete;
    static void Set(int64_t now) { s_Now = now; }
    static int64_t Get() { return s_Now; }

private:
    static int64_t Read() { return s_Now.load(); }
    static inline std::atomic<int64_t> s_Now{0};
    NowFunction m_Previous;
};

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

inline std::string Route(const std::string& path, const std::string& body, int status = 200)
{
    return "{\"path\": " + JsonString(path) + ", \"status\": " + std::to_string(status) +
           ", \"body\": " + JsonString(body) + "}";
}

inline void DiscardSleep(unsigned int) {}

// The engine with its surroundings: a temporary data and cache folder, Amazon S3 requests at the
// Swift peer, the account and options services at one fake, the recording relay and monitor,
// Now() at a set time, and the fake thread clock (each disk's shut-down waits 5 s through it).
class ManagerTest : public corvane_test::SwiftPeerTest {
protected:
    static const int64_t kStart = 1800000000;

    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        mkdir((home.Path() + "/data").c_str(), 0700);
        m_PreviousData = CVConfiguration::SetSystemDataDirectoryForTesting((home.Path() + "/data/").c_str());
        m_PreviousCache = CVConfiguration::SetCacheDirectoryForTesting((home.Path() + "/cache/").c_str());
        peerS3.Open(Peer(), fake.AuthorityPEM());
        SetServiceHost(ServiceHostAccount, fake.HostPort().c_str());
        SetServiceHost(ServiceHostOnlineCheck, fake.HostPort().c_str());
        m_PreviousHttpSleep = SetHTTPSleepFunctionForTesting(&DiscardSleep);
        SetRoutes(LoginReply(""), "<Success></Success>");
        SetChangeNoticeRelayFactory(&RecordingRelay::Make);
        SetRemoteChangeMonitorFactory(&RecordingMonitor::Make);
        m_Ready = true;
    }

    void TearDown() override
    {
        if (!m_Ready) {
            return;
        }
        if (manager != nullptr) {
            manager->Shutdown();
            delete manager;
            manager = nullptr;
        }
        SetChangeNoticeRelayFactory(nullptr);
        SetRemoteChangeMonitorFactory(nullptr);
        // The notification client outlives the manager; its poller, left running into the next
        // test of the process, would poll every few milliseconds under that test's clock.
        NotifexClientSingleton::ReleaseInstance();
        SetHTTPSleepFunctionForTesting(m_PreviousHttpSleep);
        SetServiceHost(ServiceHostAccount, "127.0.0.1:9");
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        peerS3.Close();
        CVConfiguration::SetSystemDataDirectoryForTesting(nullptr);
        CVConfiguration::SetCacheDirectoryForTesting(nullptr);
    }

    // A successful login answer; extra is put inside "Success".
    static std::string LoginReply(const std::string& extra)
    {
        return "<Success><LoginTicket>TICKET-1</LoginTicket>" + extra + "</Success>";
    }

    // The account service's login and disk list answers; a disk's ping, the options document and
    // the online check succeed (a failing online check re-checks on a background thread, every
    // few milliseconds under the test's clock, and floods the fake with requests). moreRoutes:
    // further routes, each a JSON object, comma first; an online check route among them is met
    // before the one added here.
    void SetRoutes(const std::string& loginBody, const std::string& bucketListBody, int loginStatus = 200,
                   const std::string& moreRoutes = "")
    {
        fake.SetRoutes("[" + Route("/sublogin.ashx", loginBody, loginStatus) + ", " +
                       Route("/bucketlist.ashx", bucketListBody) + ", " + Route("/api/bucketping", "<Success/>") +
                       ", " + Route("/options.txt", "<options></options>") + moreRoutes + ", " +
                       Route("/check.txt", "OK") + "]");
    }

    // A quiet account service for tests about something else (the monitor's windows, the cache
    // folder): the login succeeds, the account has no disks of its own, and the online check
    // finds the Internet.
    void SetQuietRoutes() { SetRoutes(LoginReply(""), "<Success></Success>"); }

    // The requests the fake received whose path begins with prefix.
    std::vector<std::string> RequestPaths(const std::string& prefix)
    {
        std::vector<std::string> paths;
        for (const corvane_test::FakeRequest& request : fake.Requests()) {
            std::string path = request.Get("path");
            if (path.rfind(prefix, 0) == 0) {
                paths.push_back(path);
            }
        }
        return paths;
    }

    // A new bucket on the peer for a compatible-layout disk (removed when the test ends).
    std::string NewBucket(const std::string& prefix)
    {
        S3Request raw;
        peerS3.Configure(raw);
        return peerS3.NewBucket(raw, corvane_test::SwiftPeer::UniqueName(prefix));
    }

    // A new shared 2.0 bucket ("cv2-<32 hex>-us") on the peer, removed when the test ends.
    std::string NewSharedBucket()
    {
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName("shared").c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        return peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us");
    }

    // Settings with the peer's storage account, the login account and one compatible disk per
    // bucket name, in that order; the caller owns them.
    GlobalConfig* Settings(const std::vector<std::string>& buckets)
    {
        GlobalConfig* config = new GlobalConfig();
        config->cacheDirectory.value = (home.Path() + "/cache/").c_str();
        config->loginAccount.userName.value = "user";
        config->loginAccount.password.value = "secret";
        config->amazonAccounts.PutRear(
            ConfigAmazonAccount::Create("peer", Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str()));
        for (const std::string& bucket : buckets) {
            config->AddBucketConfig(DiskConfig(bucket));
        }
        return config;
    }

    BucketConfig* DiskConfig(const std::string& bucket)
    {
        BucketConfig* disk = new BucketConfig();
        disk->bucketName.value = bucket.c_str();
        disk->accessKey.value = Peer().s3AccessKey.c_str();
        disk->accountType.value = BucketAccountOwnS3;
        disk->plusServer.value = "127.0.0.1:9";
        // Every feature allowed (the default forbids drives, which the settings clean-up removes).
        disk->bucketDisabledFeatures.value = 0;
        return disk;
    }

    void MakeManager() { manager = CorvaneManager::Create(&events, nullptr); }

    // The bucket names of the running disks, in start order.
    std::vector<std::string> RunningBuckets()
    {
        std::vector<std::string> names;
        for (BucketManager* disk : manager->GetBucketManagers()) {
            names.push_back(static_cast<const char*>(disk->GetBucketConfig()->bucketName.value));
        }
        return names;
    }

    testutil::TempDir home;
    corvane_test::FakeService fake;
    corvane_test::SwiftS3Session peerS3;
    threadtest::FakeThreadClock threadClock;
    SettableClock clock{kStart};
    testutil::CleanDebugSink cleanSink;
    RecordingEvents events;
    CorvaneManager* manager = nullptr;

private:
    CStr m_PreviousData;
    CStr m_PreviousCache;
    HTTPSleepFunction m_PreviousHttpSleep = nullptr;
    bool m_Ready = false;
};

// A manager test for something else (the monitor's windows against a real service): the account
// service answers quietly and the manager is made; the test configures and starts it.
class QuietManagerTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        SetQuietRoutes();
        MakeManager();
    }
};

}  // namespace managertest
