// The monitor's manager proxy against the service's real RPC object and method table, with a
// recording manager behind them: over the service's local HTTP endpoint and over the relay (the
// fake gateway, with a relay side that serves calls as the service's relay connection does).
// What reaches the manager, each operation's failure policy against a refusing service, an
// unreachable service and a relay that is down or dies mid-wait, the waits and retries of the
// listings, the deletion of handed-over records on every path (sanitizer runs), and the event
// poll: the monitor data record, the parse of every event type and the replay.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BackupThreadSearchData.h"
#include "CVGatewayConnection.h"
#include "CVManagerMonitorData.h"
#include "CVManagerProxy.h"
#include "CVServiceCaller.h"
#include "CVServiceHost.h"
#include "CVServiceServer.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "GatewayFake.h"
#include "ManagerMethodHandlers.h"
#include "RecordingManager.h"
#include "RestoreFileList.h"
#include "ServerSideSettings.h"
#include "VXRDispatcher.h"
#include "VXRException.h"
#include "VXRTransport.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"
#include "VelmorXML.h"

using corvane_test::GatewayFake;
using testsupport::RecordingManager;

namespace {

// The background service as the RPC object sees it: a dispatcher and one recording manager.
class TestHost : public CVServiceHost {
public:
    // The server is not owned and must outlive the host, because the host's destructor still calls
    // it to unregister the manager.
    explicit TestHost(CVServiceProxy* proxy) : m_Proxy(proxy) {}
    ~TestHost() override { SetManager(nullptr); }

    VXRDispatcher* GetDispatcher() override { return &dispatcher; }
    // The events argument is ignored: the tests raise events directly on the server instead of
    // through a manager.
    ICVManager* CreateManager(CorvaneManagerEvents*) override { return new RecordingManager(); }
    // The server is given the new pointer before reset deletes the old manager, so it does not
    // keep a pointer to a deleted one. The cast requires that only a RecordingManager, or null, is
    // passed in.
    void SetManager(ICVManager* manager) override
    {
        m_Proxy->SetManager(manager);
        current.reset(static_cast<RecordingManager*>(manager));
    }

    VXRDispatcher dispatcher;
    std::unique_ptr<RecordingManager> current;

private:
    // Not owned; the fixture holds the server.
    CVServiceProxy* m_Proxy;
};

// Debug lines and reports, kept for a test.
class DebugLines : public IDebugEventSink {
public:
    // The constructor takes the place of the current sink and the destructor puts that one back,
    // so nested instances must be destroyed in reverse order of their creation.
    DebugLines() { m_Previous = SetDebugMonitorApp(this); }
    ~DebugLines() { SetDebugMonitorApp(m_Previous); }
    void OnDebugPrint(const char* text) override
    {
        // The lock guards the text because lines may be written from a service thread while the
        // test reads.
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Text += text;
    }
    void OnException(ExceptionType type, const CVException& e, const char* text) override
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        // Type and text come before the failure's details, giving for example "report 2
        // Communication error: test failure". The tests search for the beginning of such a line.
        m_Text += "report " + std::to_string(static_cast<int>(type)) + " " + text + ": " +
                  static_cast<const char*>(e.errorDetails) + "\n";
    }
    void OnClearException(int) override {}
    // Returns a copy made under the lock, so the caller can search it while more lines arrive.
    std::string Text()
    {
        std::lock_guard<std::mutex> scope(m_Lock);
        return m_Text;
    }
    void Clear()
    {
        // Called between cases so that a report of an earlier case cannot satisfy a later one.
        std::lock_guard<std::mutex> scope(m_Lock);
        m_Text.clear();
    }

private:
    std::mutex m_Lock;
    std::string m_Text;
    // The sink that was installed before this one, put back on destruction.
    IDebugEventSink* m_Previous;
};

// The monitor's event sink: one line per replayed event; it owns the lists it is handed.
class RecordingSink : public CorvaneManagerEvents {
public:
    // Both lists become the sink's and may be null. A missing deletion list is written as -1 to
    // tell it from an empty one: "backupFileList 4 9 77 1 files" has one deletion and a file list.
    void OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int bucketID, int backupJobID,
                          int notifyParam) override
    {
        searchData.emplace_back(files);
        deletedFiles.emplace_back(deletions);
        Add("backupFileList " + std::to_string(bucketID) + " " + std::to_string(backupJobID) + " " +
            std::to_string(notifyParam) + " " + std::to_string(deletions ? deletions->Count() : -1) +
            (files ? " files" : " null"));
    }
    void OnConfigurationChanged() override { Add("configurationChanged"); }
    void OnDebugPrint(const char* text) override { Add(std::string("debugPrint ") + text); }
    // The failure's details and the description are separated by a bar, so an empty details text
    // shows as two spaces before it, as in "exception 2 77  | d".
    void OnException(ExceptionType type, const CVException& e, const char* description) override
    {
        Add("exception " + std::to_string(static_cast<int>(type)) + " " + std::to_string(static_cast<int>(e.code)) +
            " " + static_cast<const char*>(e.errorDetails) + " | " + description);
    }
    void OnClearException(int activity) override { Add("clearException " + std::to_string(activity)); }
    // The texts are written as received, without quotes, so an empty prefix and path give
    // "mapDrive  0  remote".
    void OnMapDrive(const char* skipPrefix, int port, const char* localPath, bool localhost) override
    {
        Add(std::string("mapDrive ") + skipPrefix + " " + std::to_string(port) + " " + localPath +
            (localhost ? " localhost" : " remote"));
    }
    void OnUnmapDrive(const char* localPath) override { Add(std::string("unmapDrive ") + localPath); }
    // Entity and operation appear as numbers, so the tests can send values without relying on the
    // names of the enumerators.
    void OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation) override
    {
        Add(std::string("fileSync ") + path + " " + std::to_string(static_cast<int>(entity)) + " " +
            std::to_string(static_cast<int>(operation)));
    }
    void OnRefreshSyncFolderIcon(const char* path) override { Add(std::string("refreshSyncFolderIcon ") + path); }
    void OnMoveToTrashOrDelete(const char* path) override { Add(std::string("moveToTrashOrDelete ") + path); }
    void OnShowConfiguration(ShowableConfiguration sc) override
    {
        Add("showConfiguration " + std::to_string(static_cast<int>(sc)));
    }

    // Runs before each event is recorded.
    std::function<void(const std::string&)> hook;
    // In order of arrival at the sink, which is what the replay tests compare.
    std::vector<std::string> events;
    // Keeps the handed-over lists until the sink is destroyed; a list freed elsewhere as well
    // would then show up as a double deletion.
    std::vector<std::unique_ptr<BackupThreadSearchData>> searchData;
    std::vector<std::unique_ptr<DeletedFileList>> deletedFiles;

private:
    void Add(const std::string& line)
    {
        // The line is stored before the hook runs, so an event whose hook throws is still in the
        // list. The test with the throwing sink relies on that.
        events.push_back(line);
        if (hook) {
            hook(line);
        }
    }
};

// The process-wide transport, replaced by one that records each call's method and wait, fails
// the first `failures` calls of `failMethod` with `failCode`, and hands the others on.
class ScriptedTransport : public VXRTransport {
public:
    // Takes ownership of the inner transport and deletes it with itself.
    explicit ScriptedTransport(VXRTransport* inner) : m_Inner(inner) {}
    // The order matters: the wait is recorded first, so failed and canned calls count as well; a
    // canned answer then wins over a scripted failure, and only what is left reaches the service.
    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout) override
    {
        std::string method = static_cast<const char*>(call->GetMethodName());
        waits.push_back(method + " " + std::to_string(timeout));
        auto answer = answers.find(method);
        if (answer != answers.end()) {
            // The text is parsed as if it had come over the wire, so the proxy meets it through
            // its normal reading of a response.
            response->Deserialize(answer->second.c_str());
            return;
        }
        // Counts down per failing call: with failures set to 2, the first and second call of the
        // method throw and the third goes through.
        if (method == failMethod && failures > 0) {
            --failures;
            // Throwing imitates a failure of the transport itself, as opposed to a fault that the
            // service sends back in a response.
            throw CVException(failCode, __FILE__, __LINE__, "", "scripted", nullptr, "scripted failure");
        }
        m_Inner->Perform(call, response, timeout);
    }
    // One "method wait" text per attempt, such as "ManagerRetain 60", so repeated attempts show as
    // repeated entries.
    std::vector<std::string> waits;
    // Methods answered with this response text instead of by the service.
    std::map<std::string, std::string> answers;
    // Empty by default, which matches no real method, so a new instance passes its calls on until
    // it is scripted.
    std::string failMethod;
    int failures = 0;
    CVExceptionCode failCode = xServiceTransport;

private:
    std::unique_ptr<VXRTransport> m_Inner;
};

void InstallTransport(VXRTransport* transport)
{
    ReplaceTransport(transport);
}

// The service's side of the relay: each call served by the dispatcher with the service's RPC
// object as its default object and the sender's relay address as the sender.
class RelaySide : public CVGatewayMessageHandler {
public:
    // Neither pointer is owned. The handler must be unregistered from its connection before the
    // server or the dispatcher goes away.
    RelaySide(CVServiceServer* service, VXRDispatcher* dispatcher) : m_Service(service), m_Dispatcher(dispatcher) {}
    // Works in two steps with a try block each: first produce an answer, which may be a fault,
    // then send it. A failure while serving must still lead to a reply, or the caller would wait
    // in vain.
    void OnGatewayMessage(CVGatewayConnection* connection, CVGatewayMessage* message) override
    {
        CStr answer;
        try {
            // The 16 address bytes become 32 hexadecimal digits, which serve as the sender's
            // identity. A monitor on the relay is therefore another sender than the same monitor
            // over HTTP.
            CStr sender = Base16Encode(message->address.bytes, 16);
            // The scope has to be alive while the dispatcher runs, since it is what tells the
            // service who is calling.
            CVServiceCallerScope scope(sender);
            answer = m_Dispatcher->HandleRequest(m_Service, message->contents);
        } catch (CVException& e) {
            // The failure travels as an XML-RPC fault, so the other side gets its code and text
            // instead of silence.
            VXRMethodResponse fault;
            fault.SetFault(e);
            answer = fault.GetText();
        }
        try {
            // The reply goes back to the address the request came from and is marked as a reply,
            // so it is not taken for a new call.
            CVGatewayMessage reply =
                connection->CreateMessage(message->address, GatewayProtocolXMLRPC, GatewayMessageReply, answer);
            // The request's number is copied over, which lets the waiting side match this reply to
            // its call.
            reply.requestID = message->requestID;
            connection->SendMessage(&reply);
        } catch (CVException&) {
            // The relay went away meanwhile: the caller sees that on its side.
        }
    }

private:
    // Passed to the dispatcher as the default object, the one that serves calls which name no
    // other object.
    CVServiceServer* m_Service;
    VXRDispatcher* m_Dispatcher;
};

// A hello from this process, as the monitor sends it before anything else.
void SayHello()
{
    // The call is built by hand because it comes before any manager proxy exists. Parameters are
    // added between StartParams and EndParams.
    VXRMethodCall hello("Hello");
    hello.StartParams();
    hello.AddParam("name", CVServiceProxy::kProductName);
    hello.AddParam("major", CVServiceProxy::kProtocolMajor);
    hello.AddParam("minor", CVServiceProxy::kProtocolMinor);
    hello.EndParams();
    VXRMethodResponse response;
    // It goes through whichever transport is installed at the moment, so the relay fixture can
    // repeat the greeting after switching.
    GetTransport()->Perform(&hello, &response, 30);
}

// Walks from the outer failure to the innermost one and joins the levels with a slash, for example
// "xServiceTransport Transport error during mgr.RunBackup / xGatewayTransport Connection to
// gateway lost."
std::string Describe(const CVException& e)
{
    std::string out;
    for (const CVException* level = &e; level != nullptr; level = level->nestedException) {
        out += (out.empty() ? "" : " / ") + std::string(GetExceptionCodeName(level->code)) + " " +
               static_cast<const char*>(level->errorDetails);
    }
    return out;
}

// The failure `action` throws, described ("" when it returns).
std::string FailureOf(const std::function<void()>& action)
{
    // An empty result can only mean that the action returned, because a described failure contains
    // at least the space between code name and details. Exceptions of other kinds are not caught
    // and fail the test.
    try {
        action();
    } catch (const CVException& e) {
        return Describe(e);
    }
    return "";
}

// Runs the service side within the test process: a server on a loopback port, a host with the
// dispatcher and the recording manager, and a proxy whose events end in the sink. Tests steer the
// manager directly and see its effects through the proxy.
class CVManagerProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The method table comes first, so that the manager's methods can be served as soon as the
        // first call arrives.
        ManagerMethodTable::Install();
        m_Server = std::make_unique<CVServiceServer>();
        // Host and server point at each other: the host registers its manager with the server, and
        // the server asks the host for the dispatcher. That is why the server is built first.
        m_Host = std::make_unique<TestHost>(m_Server.get());
        m_Server->SetService(m_Host.get());
        // A manager is in place before the server listens, so no call can find the service without
        // one.
        m_Host->SetManager(new RecordingManager());
        // Port 0 lets the system choose a free port, which keeps parallel test runs apart. The
        // chosen number is asked for afterwards and must not be 0.
        m_Server->Listen("127.0.0.1", 0, nullptr);
        m_Server->RunAcceptLoop(50);
        m_Port = m_Server->GetBoundPort(0);
        ASSERT_NE(0, m_Port);
        // Any transport an earlier test left behind is dropped before the one for this port is set
        // up.
        DestroyTransport();
        InitTransport("127.0.0.1", m_Port);
        // The hello precedes the proxy because Create retains the manager at once, and that is
        // already a call to the service.
        SayHello();
        proxy.reset(CVManagerProxy::Create(&sink));
        // The level is raised to 4 so that the quiet XML-RPC reports are written too; the former
        // value is kept for TearDown.
        m_SavedLevel = velmorDebugLevel.load();
        velmorDebugLevel = 4;
    }
    // The proxy goes first because its destructor sends a release, which needs both the transport
    // and the running server.
    void TearDown() override
    {
        proxy.reset();
        DestroyTransport();
        velmorDebugLevel = m_SavedLevel;
        m_Server->Shutdown();
        // The host unregisters its manager through the server: it goes first.
        m_Host.reset();
        m_Server.reset();
        // Takes back the table installed in SetUp, so the next test starts without one.
        SetManagerMethodTable(nullptr);
    }

    // The reference is valid until the host gets another manager, and only after SetUp has made
    // the first.
    RecordingManager& Manager() { return *m_Host->current; }
    // Points the process-wide transport at a port where nothing listens.
    static void MakeServiceUnreachable()
    {
        // The proxy keeps its handle and its sink; only the transport under it changes, so
        // existing proxies now fail too.
        DestroyTransport();
        InitTransport("127.0.0.1", 9);
    }

    // Declared before the proxy, which holds its address, so it is destroyed after it.
    RecordingSink sink;
    std::unique_ptr<CVManagerProxy> proxy;
    std::unique_ptr<CVServiceServer> m_Server;
    std::unique_ptr<TestHost> m_Host;
    int m_Port = 0;
    int m_SavedLevel = 3;
};

// Returns a new record that the caller must hand over or delete. The computer name identifies it
// in the recorded calls.
GlobalConfig* Settings(const char* computerName)
{
    auto* settings = new GlobalConfig();
    settings->computerName.Set(CStr(computerName));
    return settings;
}

// One entry is enough: the recording manager writes the number of files, so arrival shows as "1
// files". The operations that take the list also delete it.
RestoreFileList* OneFileToRestore()
{
    auto* list = new RestoreFileList();
    list->AddRestoreFile("/docs/report.odt", "/home/user/report.odt", false, false, 1700000000, true, 1234, nullptr,
                         false, 0);
    return list;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Calls and what reaches the manager

TEST_F(CVManagerProxyTest, EachOperationReachesTheManagerWithItsParameters)
{
    // Drops what the fixture's own setup caused, so the cases start from an empty record.
    Manager().calls.clear();
    CStr name;
    long when = 0;
    int fileCount = 0;
    long totalSize = 0;
    // Passed by address from the stack, so the proxy may read the keys but must not take them
    // over.
    VelmorArray<CStr, VNullMutex> keys(true, 4, 25);
    keys.Append(new CStr("k1"));
    keys.Append(new CStr("k2"));
    // This disk, the job and the deletion list are created with new because the operations take
    // them over. They are used in one case each and must not be touched afterwards.
    auto* disk = new BucketConfig();
    disk->bucketName.Set(CStr("photos"));
    auto* job = new BackupJobConfig();
    job->jobName.Set(CStr("nightly"));
    auto* deletions = new DeletedFileList(4, 9);
    deletions->AddDeletedFile("/docs/gone.txt", false);
    // Unlike the disk above this one stays with the test: a check only reads it.
    BucketConfig checked;
    checked.bucketName.Set(CStr("checked"));

    struct Case {
        std::function<void()> call;
        std::string recorded;
    };
    // The text is what the manager saw after the call was packed, sent and unpacked. A null file
    // name for LoadConfig arrives as an empty text, while null passwords and a null key list
    // arrive as null, which a password change must be able to tell from empty ones.
    const Case cases[] = {
        {[&] { EXPECT_TRUE(proxy->LoadConfig("pw", true, nullptr)); }, "LoadConfig(\"pw\", true, \"\")"},
        {[&] { proxy->SetConfig(Settings("host-a")); }, "SetConfig(settings \"host-a\")"},
        {[&] { proxy->Reconfigure(Settings("host-b")); }, "Reconfigure(settings \"host-b\")"},
        {[&] { EXPECT_EQ(7, proxy->AddBucket(disk)); }, "AddBucket(disk \"photos\")"},
        {[&] { EXPECT_EQ(7, proxy->AddBackupJob(3, job)); }, "AddBackupJob(3, \"nightly\")"},
        {[&] { proxy->ExpireClearCache(3, ctFileCache, true); }, "ExpireClearCache(3, 2, true)"},
        {[&] { proxy->StartBlockBackupRestore(3, "vault-1", OneFileToRestore()); },
         "StartBlockBackupRestore(3, \"vault-1\", 1 files)"},
        {[&] { proxy->StartLegacyRestore(3, OneFileToRestore()); }, "StartLegacyRestore(3, 1 files)"},
        {[&] { EXPECT_TRUE(proxy->StartBackupCleanup(deletions)); }, "StartBackupCleanup(list)"},
        {[&] { proxy->RevertNetworkUserToSelf(); }, "RevertNetworkUserToSelf()"},
        {[&] { EXPECT_TRUE(proxy->ChangeBucketPassword(3, nullptr, nullptr, true, nullptr)); },
         "ChangeBucketPassword(3, null, null, true, null)"},
        {[&] { EXPECT_TRUE(proxy->ChangeBucketPassword(3, "old", "new", false, &keys)); },
         "ChangeBucketPassword(3, \"old\", \"new\", false, [\"k1\", \"k2\"])"},
        {[&] { EXPECT_TRUE(proxy->CheckBucketPassword(&checked, "pw")); },
         "CheckBucketPassword(disk \"checked\", \"pw\")"},
        {[&] {
             // Both results come back through references. 5000000000 does not fit in 32 bits, so a
             // narrow step in the answer would show.
             proxy->GetBackupDirectorySize(3, "vault-1", 2, "/docs", true, fileCount, totalSize);
             EXPECT_EQ(3, fileCount);
             EXPECT_EQ(5000000000L, totalSize);
         },
         "GetBackupDirectorySize(3, \"vault-1\", 2, \"/docs\", true)"},
        {[&] { proxy->Think(12); }, ""},
        {[&] { EXPECT_TRUE(proxy->IsConfiguredThrows() == false); }, "IsConfigured()"},
        {[&] { EXPECT_EQ(7, proxy->GetPlatform()); }, "GetPlatform()"},
        {[&] {
             // The call succeeds with a time of 0, so a true result alone does not mean that a job
             // is scheduled.
             EXPECT_TRUE(proxy->GetNextBackupJobInfo(&when, name));
             EXPECT_EQ(0, when);
         },
         "GetNextBackupJobInfo()"},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so that a call that reaches nothing cannot be credited with the
        // record of the one before.
        Manager().calls.clear();
        c.call();
        // The last record counts. A case with an empty text, such as Think, compares only an empty
        // beginning and so checks that the call returns.
        std::string recorded = Manager().calls.empty() ? "" : Manager().calls.back();
        // The recording manager writes the key list as it likes; the start is what matters.
        EXPECT_EQ(c.recorded, recorded.substr(0, c.recorded.size())) << c.recorded;
    }
    // Handed over and arrived: the manager holds its own copies.
    ASSERT_TRUE(Manager().lastDeletedList);
    // The proxy has deleted its list by now, so this reads what the manager unpacked for itself.
    EXPECT_EQ(1, Manager().lastDeletedList->Count());
}

TEST_F(CVManagerProxyTest, RecordsAndListsComeBackWhole)
{
    // The manager calls this function to produce the listing. The path contains an ampersand,
    // which has to survive being written into XML and read back.
    Manager().makeListing = [] {
        auto* listing = new DirectoryList();
        listing->AddEntry("/docs/a & b.txt", false, 6000000000L, 1700000000, 0);
        return listing;
    };
    std::unique_ptr<DirectoryList> listing(proxy->GetDirectoryListing(3, "/docs"));
    ASSERT_EQ(1, listing->Count());
    EXPECT_STREQ("/docs/a & b.txt", listing->GetFirst()->GetPath());

    // The entries go to the rear, and the first one must come back first. Its name has angle
    // brackets to test the escaping in lists as well.
    Manager().makeVaultList = [] {
        auto* list = new BackupVaultInfoList();
        list->PutRear(new BackupVaultInfo("guid-1", "cfg", "machine", "desk <1>", 17));
        list->PutRear(new BackupVaultInfo("guid-2", "cfg", "machine", "desk 2", 18));
        return list;
    };
    BackupVaultInfoList* vaults = proxy->GetBackupVaultList(3);
    ASSERT_EQ(2, vaults->Count());
    EXPECT_STREQ("desk <1>", (const char*)vaults->GetFirst()->computerName);
    // The list is freed through its own function because its entries have to go with it.
    DeleteBackupVaultList(vaults);

    // The manager keeps its configuration; the proxy returns a separate record built from the
    // answer, and the caller deletes that.
    Manager().activeConfiguration.reset(Settings("host-z"));
    std::unique_ptr<GlobalConfig> active(proxy->GetActiveConfiguration());
    EXPECT_STREQ("host-z", active->computerName.value);

    // A manager that makes no disk answers none.
    EXPECT_EQ(nullptr, proxy->CreateBucket(static_cast<BucketType>(0), static_cast<BucketAccountType>(0), "n",
                                           static_cast<BucketLocation>(0), "key"));
    // Now that the manager makes a disk, the same call must return a record instead of null, so
    // null is a proper answer and not a failure.
    Manager().makeCreatedBucket = [] {
        auto* disk = new BucketConfig();
        disk->bucketName.Set(CStr("created"));
        return disk;
    };
    std::unique_ptr<BucketConfig> created(proxy->CreateBucket(
        static_cast<BucketType>(0), static_cast<BucketAccountType>(0), "n", static_cast<BucketLocation>(0), "key"));
    ASSERT_TRUE(created);
    EXPECT_STREQ("created", created->bucketName.value);
}

// ---------------------------------------------------------------------------------------------
// Failure policies

TEST_F(CVManagerProxyTest, EachOperationFollowsItsFailurePolicyWhenTheServiceRefuses)
{
    // Must be in place before the first refused call, since the reports are the only trace of a
    // failure the proxy swallows.
    DebugLines debug;
    struct Case {
        const char* failing;  // the manager operation that throws
        std::function<void()> call;
        std::string thrown;  // "" when the call returns
        std::string reported;
    };
    // A deliberately unusable pointer, neither null nor an object. IsOnline has to overwrite it
    // and must not read or delete what it held.
    CVException* online = reinterpret_cast<CVException*>(1);
    // Each case makes one manager operation refuse and states both outcomes: what the caller
    // catches and what is reported. An empty report text means that the report is not checked, and
    // the number in it is the report's type.
    const Case cases[] = {
        // Transport only: the service's refusal is reported, the call returns.
        {"RunBackup", [&] { proxy->RunBackup(1, 2); }, "", "report 2 Communication error: test failure"},
        {"StartBlockBackupRestore", [&] { proxy->StartBlockBackupRestore(1, "g", OneFileToRestore()); }, "",
         "report 2 Communication error"},
        // Quiet defaults.
        {"IsSyncEnabled", [&] { EXPECT_TRUE(proxy->IsSyncEnabled()); }, "", "report 1 XML-RPC error: test failure"},
        {"IsAllBackupsEnabled", [&] { EXPECT_TRUE(proxy->IsAllBackupsEnabled()); }, "", "report 1 XML-RPC error"},
        {"IsConfigured", [&] { EXPECT_FALSE(proxy->IsConfigured()); }, "", "report 1 XML-RPC error"},
        {"AddBackupJob", [&] { EXPECT_EQ(0, proxy->AddBackupJob(1, new BackupJobConfig())); }, "",
         "report 1 XML-RPC error"},
        {"StartBackupSearch", [&] { EXPECT_FALSE(proxy->StartBackupSearch(1, 2, 3)); }, "", "report 1 XML-RPC error"},
        {"GetWebAccessURLByBucketID", [&] { EXPECT_EQ(CStr(""), proxy->GetWebAccessURLByBucketID(1)); }, "",
         "report 1 XML-RPC error"},
        // Logged defaults and own texts.
        {"GetPlatform", [&] { EXPECT_EQ(0, proxy->GetPlatform()); }, "", "report 2 Error: test failure"},
        {"GetActiveOperationReport",
         [&] {
             // The fallback is an empty report and not null, so callers can walk it without a test
             // for null.
             std::unique_ptr<OperationReport> report(proxy->GetActiveOperationReport(1));
             ASSERT_TRUE(report);
             EXPECT_EQ(0, report->Count());
         },
         "", "report 2 Error"},
        {"GetManagerState", [&] { EXPECT_EQ(0, proxy->GetManagerState()); }, "",
         "report 2 Unable to get manager state"},
        {"CopyLastOnlineException", [&] { EXPECT_EQ(nullptr, proxy->CopyLastOnlineException()); }, "",
         "report 2 Unable to copy last exception"},
        {"IsOnline",
         [&] {
             // The failure is not reported but handed out through the pointer as a record of its
             // own, which the caller has to delete.
             EXPECT_FALSE(proxy->IsOnline(true, &online));
             ASSERT_NE(nullptr, online);
             EXPECT_EQ(xNotSupported, online->code);
             delete online;
         },
         "", ""},
        // Propagate.
        {"IsConfigured", [&] { proxy->IsConfiguredThrows(); }, "xNotSupported test failure", ""},
        {"LoadConfig", [&] { proxy->LoadConfig("pw", false, "f"); }, "xNotSupported test failure", ""},
        {"GetBackupVaultList", [&] { proxy->GetBackupVaultList(1); }, "xNotSupported test failure", ""},
        {"RemoveBucket", [&] { proxy->RemoveBucket(4); }, "xNotSupported test failure", ""},
        {"SetConfig", [&] { proxy->SetConfig(Settings("x")); }, "xNotSupported test failure", ""},
    };
    // Below a report's level nothing is written.
    velmorDebugLevel = 3;
    // The default of true is returned at either level; only the report depends on the level.
    Manager().failOperation = "IsSyncEnabled";
    EXPECT_TRUE(proxy->IsSyncEnabled());
    EXPECT_EQ(std::string::npos, debug.Text().find("XML-RPC error"));
    // Back to the level at which the quiet reports of the cases below are written.
    velmorDebugLevel = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        // The refusal is raised inside the service and comes back as a fault, so the transport
        // itself works in all of these cases.
        Manager().failOperation = c.failing;
        debug.Clear();
        // The whole description is compared, so for a swallowed failure this also proves that
        // nothing was thrown.
        EXPECT_EQ(c.thrown, FailureOf(c.call));
        if (!c.reported.empty()) {
            EXPECT_NE(std::string::npos, debug.Text().find(c.reported)) << debug.Text();
        }
    }
    // Lets the manager answer normally again, so the teardown runs against a service that works.
    Manager().failOperation.clear();
}

// With no service behind the proxy, operations with a default return it and leave the caller's
// variables alone, and the others throw a failure that names the method they called.
TEST_F(CVManagerProxyTest, AnUnreachableServiceGivesDefaultsOrTransportFailures)
{
    // The proxy was created while the service was up, so it has a handle and only the calls made
    // from here on fail.
    MakeServiceUnreachable();
    const std::string transport = "xServiceTransport Transport error during ";
    CVException* online = nullptr;
    EXPECT_TRUE(proxy->IsSyncEnabled());
    EXPECT_TRUE(proxy->IsAllBackupsEnabled());
    EXPECT_FALSE(proxy->IsConfigured());
    // The pointer is filled although no service answered: the transport failure itself is handed
    // out, and the caller deletes it.
    EXPECT_FALSE(proxy->IsOnline(false, &online));
    ASSERT_NE(nullptr, online);
    EXPECT_EQ(xServiceTransport, online->code);
    delete online;
    EXPECT_EQ(0, proxy->GetPlatform());
    // These start values are unlike anything a default would write, so an unwanted assignment to a
    // caller's variable would be noticed.
    CStr name("unchanged");
    long when = 5;
    EXPECT_FALSE(proxy->GetNextBackupJobInfo(&when, name));
    EXPECT_EQ(5, when);
    EXPECT_EQ(CStr("unchanged"), name);
    // The time has to stay as it was. If it moved although no entry arrived, a later request could
    // skip that entry.
    int loggerTime = 11;
    EXPECT_EQ(nullptr, proxy->GetLastBackupLogEntry(&loggerTime));
    EXPECT_EQ(11, loggerTime);
    // This function needs no proxy; when the service cannot be asked, it returns a readable text
    // in place of a name.
    EXPECT_EQ(CStr("(Unable to get the name of the configuration file)"), GetLastConfigFileName());

    // Transport only and propagating operations rethrow the transport failure.
    EXPECT_EQ(0u, FailureOf([&] { proxy->SetConfig(Settings("x")); }).find(transport + "mgr.SetConfig"));
    // Only the beginning is compared, because the cause may follow as a nested failure. EnableSync
    // swallows a refusal by the service but not a failure to reach it.
    EXPECT_EQ(0u, FailureOf([&] { proxy->EnableSync(true); }).find(transport + "mgr.EnableSync"));
    EXPECT_EQ(0u, FailureOf([&] { proxy->IsConfiguredThrows(); }).find(transport + "mgr.IsConfigured"));
    // Handed-over records are deleted on the failing path too (the sanitizer run shows leaks).
    EXPECT_NE("", FailureOf([&] { proxy->AddBucket(new BucketConfig()); }));
    // Adding a job returns 0 where adding a disk throws, yet both must delete the record they were
    // given.
    EXPECT_EQ(0, proxy->AddBackupJob(1, new BackupJobConfig()));
    EXPECT_NE("", FailureOf([&] { proxy->StartLegacyRestore(1, OneFileToRestore()); }));
    EXPECT_NE("", FailureOf([&] { proxy->Reconfigure(Settings("y")); }));
    // False stands for a failure here, and the list is gone all the same.
    EXPECT_FALSE(proxy->StartBackupCleanup(new DeletedFileList(1, 2)));
    // A null proxy text is refused before anything is sent.
    EXPECT_EQ("xAssertFailed packedProxyString", FailureOf([&] { proxy->RunSingleOnlineCheck(nullptr, nullptr); }));
}

// Follows the retain and release calls on the wire and shows that a retain makes the handle of an
// earlier one invalid.
TEST_F(CVManagerProxyTest, RetainReleaseAndTheSettingsFileName)
{
    // Service and test share one process, so the name sent over the wire can be compared with the
    // one read directly.
    EXPECT_EQ(CStr(VelmorConfigFile::GetLastConfigFileName()), GetLastConfigFileName());
    // Wraps a second HTTP transport to the same port, so calls that are not scripted still reach
    // the real service.
    auto* scripted = new ScriptedTransport(new VXRHTTPTransport("127.0.0.1", m_Port, "/xmlrpc"));
    scripted->failMethod = "ManagerRetain";
    scripted->failures = 1;
    InstallTransport(scripted);
    // A proxy whose retain failed is deleted, and says so to the service.
    EXPECT_EQ("xServiceTransport scripted failure", FailureOf([&] { delete CVManagerProxy::Create(&sink); }));
    // Both attempts are recorded, the failed retain included. The release shows that Create
    // deletes the half-made proxy before the failure leaves it.
    EXPECT_EQ((std::vector<std::string>{"ManagerRetain 60", "ManagerRelease 60"}), scripted->waits);
    // Removes the two entries above, so the next comparison sees the following proxy alone.
    scripted->waits.clear();
    // One that never retained still releases.
    delete new CVManagerProxy(&sink);
    EXPECT_EQ(std::vector<std::string>{"ManagerRelease 60"}, scripted->waits);
    // Every later call carries the handle of the last retain; an older one is refused.
    int before = proxy->GetObjectHandle();
    // Creating a second proxy retains again, and the service then gives out a new handle.
    std::unique_ptr<CVManagerProxy> other(CVManagerProxy::Create(&sink));
    EXPECT_NE(before, other->GetObjectHandle());
    // The older proxy still sends its former handle. The throwing variant is used because
    // IsConfigured would hide the refusal behind false.
    EXPECT_EQ(0u, FailureOf([&] { proxy->IsConfiguredThrows(); }).find("xBadObjectHandle"));
    EXPECT_FALSE(other->IsConfiguredThrows());
}

// Answers the service would not give but a proxy must survive, each written out.
TEST_F(CVManagerProxyTest, AnswersThatCannotBeReadGiveEachOperationItsResult)
{
    // Builds a whole response, so that a case has to write only the parameters that matter to it.
    auto response = [](const std::string& params) {
        return "<?xml version=\"1.0\"?><methodResponse><params>" + params + "</params></methodResponse>";
    };
    // The value is inserted as it stands. Markup meant to be part of the text must therefore be
    // written with &lt; and &gt;, or it would become elements of the response.
    auto text = [](const char* name, const char* value) {
        return std::string("<param name=\"") + name + "\"><value><string>" + value + "</string></value></param>";
    };
    // Booleans are sent as 1 or 0, as XML-RPC writes them.
    auto flag = [](const char* name, bool value) {
        return std::string("<param name=\"") + name + "\"><value><boolean>" + (value ? "1" : "0") +
               "</boolean></value></param>";
    };
    auto* scripted = new ScriptedTransport(new VXRHTTPTransport("127.0.0.1", m_Port, "/xmlrpc"));
    // Settings that cannot be read are treated differently by the two operations: the active
    // configuration falls back to defaults, the empty one throws.
    scripted->answers["mgr.GetActiveConfiguration"] = response(text("return", "not a settings document"));
    scripted->answers["mgr.GetEmptyConfiguration"] = response(text("return", "&lt;configuration"));
    // A response without any parameter is well formed but has no result, so the platform becomes
    // 0.
    scripted->answers["mgr.GetPlatform"] = response("");
    // An empty failure text next to a good result means that there is no last failure, and must
    // give null.
    scripted->answers["mgr.RunSingleOnlineCheck"] = response(flag("return", true) + text("lastException", ""));
    // The text is cut off inside its first tag. Unlike a missing disk, which gives null, this has
    // to throw.
    scripted->answers["mgr.CreateBucket"] = response(text("return", "&lt;BucketConfig"));
    scripted->answers["mgr.GetBackupList"] = response(text("return", "&lt;backupList&gt;&lt;backup"));
    // Half an answer changes none of the caller's values: a backup run that does not read, a job
    // answer without its result.
    auto number = [](const char* name, int value) {
        return std::string("<param name=\"") + name + "\"><value><int>" + std::to_string(value) +
               "</int></value></param>";
    };
    // The time 50 can be read but the run cannot, so the caller must keep 11. Storing each part as
    // it is read would break this.
    scripted->answers["mgr.GetLastBackupLogEntry"] =
        response(number("lastModifiedTime", 50) + text("backup", "not a struct"));
    // Time and name are both fine, but the result itself is missing, so neither may reach the
    // caller.
    scripted->answers["mgr.GetNextBackupJobInfo"] = response(number("time", 1800000000) + text("name", "nightly"));
    // From here on the scripted methods no longer reach the service.
    InstallTransport(scripted);

    int loggerTime = 11;
    EXPECT_EQ(nullptr, proxy->GetLastBackupLogEntry(&loggerTime));
    EXPECT_EQ(11, loggerTime);
    long when = 5;
    CStr name("unchanged");
    EXPECT_FALSE(proxy->GetNextBackupJobInfo(&when, name));
    EXPECT_EQ(5, when);
    EXPECT_EQ(CStr("unchanged"), name);

    // The result is a usable record without disks, not null.
    std::unique_ptr<GlobalConfig> defaults(proxy->GetActiveConfiguration());
    ASSERT_TRUE(defaults);
    EXPECT_EQ(0, defaults->buckets.Count());
    EXPECT_EQ(0u, FailureOf([&] { delete proxy->GetEmptyConfiguration(); }).find("xCorruptedSettingsData"));
    EXPECT_EQ(0, proxy->GetPlatform());
    // An invalid start value again: it has to be replaced by null without being looked at.
    CVException* last = reinterpret_cast<CVException*>(1);
    EXPECT_TRUE(proxy->RunSingleOnlineCheck("", &last));
    EXPECT_EQ(nullptr, last);
    // The parse failure must reach the caller under its own code; the delete would free a disk if
    // one came back after all.
    EXPECT_EQ(0u, FailureOf([&] {
                      delete proxy->CreateBucket(static_cast<BucketType>(0), static_cast<BucketAccountType>(0), "n",
                                                 static_cast<BucketLocation>(0), "key");
                  }).find("xXMLParseFailed"));
    EXPECT_EQ(0u, FailureOf([&] { delete proxy->GetBackupList(1, "g"); }).find("xXMLParseFailed Unable to parse list"));
}

// ---------------------------------------------------------------------------------------------
// Waits and retries

TEST_F(CVManagerProxyTest, ListingsWaitLongerAndRemoteListingsAreTriedThreeTimes)
{
    int fileCount = 0;
    long totalSize = 0;
    struct Case {
        const char* method;
        int failures;
        CVExceptionCode failCode;
        std::function<void()> call;
        std::vector<int> waits;
        bool throws;
    };
    // The directory and snapshot listings double their wait for each attempt: 300, 600, 1200. With
    // two failures the third attempt succeeds, with three the last failure is thrown. The backup
    // listing and size use the long wait but only one attempt, and ordinary calls wait 60.
    const Case cases[] = {
        {"mgr.GetDirectoryListing",
         2,
         xServiceTransport,
         [&] { delete proxy->GetDirectoryListing(1, "/docs"); },
         {300, 600, 1200},
         false},
        // Any failure is tried again, whatever its code; the third failure reaches the caller.
        {"mgr.GetDirectoryListing",
         3,
         xNotSupported,
         [&] { delete proxy->GetDirectoryListing(1, "/docs"); },
         {300, 600, 1200},
         true},
        {"mgr.GetSnapshotDirectoryListing",
         2,
         xGatewayTransport,
         [&] { delete proxy->GetSnapshotDirectoryListing(1, "/docs", 1700000000L); },
         {300, 600, 1200},
         false},
        {"mgr.GetBackupDirectoryListing",
         1,
         xServiceTransport,
         [&] { delete proxy->GetBackupDirectoryListing(1, "g", 2, "/docs", true, true); },
         {300},
         true},
        {"mgr.GetBackupDirectorySize",
         0,
         xServiceTransport,
         [&] { proxy->GetBackupDirectorySize(1, "g", 2, "/docs", false, fileCount, totalSize); },
         {300},
         false},
        {"mgr.GetBackupDirectorySize",
         1,
         xServiceTransport,
         [&] { proxy->GetBackupDirectorySize(1, "g", 2, "/docs", false, fileCount, totalSize); },
         {300},
         true},
        {"mgr.GetBackupVaultList",
         0,
         xServiceTransport,
         [&] {
             // Goes through a variable because the list cannot simply be deleted: its entries must
             // be freed too.
             BackupVaultInfoList* list = proxy->GetBackupVaultList(1);
             DeleteBackupVaultList(list);
         },
         {60},
         false},
        {"mgr.GetBackupList",
         0,
         xServiceTransport,
         [&] {
             // The entries are cleared with the deleting flag before the list itself is deleted.
             VelmorList<BackupInfo>* list = proxy->GetBackupList(1, "g");
             list->Clear(true);
             delete list;
         },
         {60},
         false},
        {"mgr.IsSyncEnabled", 0, xServiceTransport, [&] { proxy->IsSyncEnabled(); }, {60}, false},
    };
    // Each case gets a fresh transport, so neither recorded waits nor remaining failures carry
    // over from the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " failing " + std::to_string(c.failures));
        auto* scripted = new ScriptedTransport(new VXRHTTPTransport("127.0.0.1", m_Port, "/xmlrpc"));
        scripted->failMethod = c.method;
        scripted->failures = c.failures;
        scripted->failCode = c.failCode;
        InstallTransport(scripted);
        // Only whether something was thrown matters here; the texts are covered by the failure
        // tests.
        bool threw = !FailureOf(c.call).empty();
        EXPECT_EQ(c.throws, threw);
        std::vector<std::string> expected;
        for (int wait : c.waits) {
            expected.push_back(std::string(c.method) + " " + std::to_string(wait));
        }
        // Comparing the full list catches an attempt too many as well as one too few.
        EXPECT_EQ(expected, scripted->waits);
    }
}

// ---------------------------------------------------------------------------------------------
// Event poll and replay

TEST_F(CVManagerProxyTest, EveryEventTypeIsReplayedInArrivalOrder)
{
    // Its code appears as 77 in the replayed line, which shows that the number and not just the
    // text crosses the wire.
    CVException failure(xFileReadFailed, "disk.cpp", 30, "", "xFileReadFailed", nullptr, "Read of /a failed.");
    // Raised directly on the server, the way a working manager would raise them.
    m_Server->OnDebugPrint("first line");
    m_Server->OnConfigurationChanged();
    m_Server->OnClearException(42);
    m_Server->OnException(ExceptionWarning, failure, "Checking <disk>");
    // Server, proxy and sink each deal with the lists in turn. The path has an ampersand, and the
    // count of 1 in the replayed line shows that the entry survived.
    auto* deletions = new DeletedFileList(4, 9);
    deletions->AddDeletedFile("/docs/gone & lost.txt", false);
    // After this call the test no longer owns either list.
    m_Server->OnBackupFileList(new BackupThreadSearchData(nullptr, false), deletions, 4, 9, 77);
    // No monitor record is passed, so this poll is about events alone. True means that events were
    // queued.
    long loggerTime = 0;
    EXPECT_TRUE(proxy->PollForEvents(loggerTime, nullptr));

    // A second poll while the first one's events still wait: they stay ahead.
    m_Server->OnMapDrive("/s\"p", 8080, "/mnt/a&b", true);
    m_Server->OnUnmapDrive("/mnt/a&b");
    // A change of configuration that is already waiting absorbs later ones: it is raised three
    // times in this test, and the sink sees it once, in the place of the first.
    m_Server->OnConfigurationChanged();
    // The numbers 2 and 3 are cast so that the test shows plain values passing through unchanged.
    m_Server->OnFileSync("/sync/<f>", static_cast<FileSystemEntity>(2), static_cast<FileSystemOperation>(3));
    m_Server->OnRefreshSyncFolderIcon("/sync/a'b");
    m_Server->OnMoveToTrashOrDelete("/sync/old.txt");
    m_Server->OnShowConfiguration(scConfiguration);
    m_Server->OnConfigurationChanged();
    EXPECT_TRUE(proxy->PollForEvents(loggerTime, nullptr));

    // Up to here the sink has seen nothing: polling only queues. Keeping the two apart lets the
    // caller choose when its handlers run.
    proxy->DispatchPendingEvents();
    const std::vector<std::string> expected = {
        "debugPrint first line",
        "configurationChanged",
        "clearException 42",
        "exception 1 77 Read of /a failed. | Checking <disk>",
        "backupFileList 4 9 77 1 files",
        "mapDrive /s\"p 8080 /mnt/a&b localhost",
        "unmapDrive /mnt/a&b",
        "fileSync /sync/<f> 2 3",
        "refreshSyncFolderIcon /sync/a'b",
        "moveToTrashOrDelete /sync/old.txt",
        "showConfiguration 0",
    };
    EXPECT_EQ(expected, sink.events);
    // The replay takes each event out of the queue, including the one that stood for three.
    EXPECT_EQ(0, proxy->PendingEventCount());
    // Nothing waits any more: an empty poll says so.
    EXPECT_FALSE(proxy->PollForEvents(loggerTime, nullptr));
}

// A broken exception event stops the reading of its batch, while other broken or unknown events
// are skipped alone. Events queued before the broken one stay valid in both cases.
TEST_F(CVManagerProxyTest, MalformedAndUnknownEventsEndOrSkipOnlyWhatTheyMust)
{
    DebugLines debug;
    // A failure with a code and nothing else, so its details are empty when it is replayed.
    const std::string document =
        "<exception><params><param type=\"int\" name=\"code\" value=\"77\"/></params><stackFrames/></exception>";
    struct Case {
        const char* what;
        std::string events;
        std::vector<std::string> replayed;
        std::string line;
    };
    // The event named "after" is the probe: it is replayed if reading went on and missing if the
    // batch ended. The last two cases are readable and expect no particular line.
    const Case cases[] = {
        {"an exception without its description ends the batch",
         "<event type=\"debugPrint\">before</event><event type=\"exception\"><type>2</type>" + document +
             "</event><event type=\"debugPrint\">after</event>",
         {"debugPrint before"},
         "Invalid exception from service; description missing."},
        {"an exception without its type ends the batch",
         "<event type=\"exception\">" + document +
             "<description>d</description></event>"
             "<event type=\"debugPrint\">after</event>",
         {},
         "Invalid exception from service; type missing."},
        {"an exception without its document ends the batch",
         "<event type=\"exception\"><type>1</type><description>d</description></event>"
         "<event type=\"debugPrint\">after</event>",
         {},
         "Invalid exception from service; exception missing."},
        {"an unreadable exception document ends the batch",
         "<event type=\"exception\"><type>1</type><exception/><description>d</description></event>"
         "<event type=\"debugPrint\">after</event>",
         {},
         "Invalid exception from service"},
        {"an unknown type is dropped, the rest queued",
         "<event type=\"teleport\">x</event><event type=\"debugPrint\">after</event>",
         {"debugPrint after"},
         "Unknown service event type received: teleport"},
        {"an event without its content element is dropped",
         "<event type=\"mapDrive\"></event><event type=\"fileSync\"/><event type=\"debugPrint\">after</event>",
         {"debugPrint after"},
         "mapping missing"},
        {"a backup file list without its lists is dropped",
         "<event type=\"backupFileList\"><backupFileList bucketId=\"1\"/></event>"
         "<event type=\"debugPrint\">after</event>",
         {"debugPrint after"},
         "backupThreadSearchData missing"},
        {"absent attributes take their defaults",
         "<event type=\"showConfiguration\"><configuration/></event><event type=\"mapDrive\"><mapping/></event>"
         "<event type=\"fileSync\"><sync/></event>",
         {"showConfiguration 1", "mapDrive  0  remote", "fileSync  0 0"},
         ""},
        {"a complete exception",
         "<event type=\"exception\"><type>2</type>" + document + "<description>d</description></event>",
         {"exception 2 77  | d"},
         ""},
    };
    // All cases use one proxy, so each must leave its queue empty for the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.events.clear();
        debug.Clear();
        VXMLDoc parsed;
        // The events are wrapped in a value element because the parser expects the parent of the
        // events. The document must outlive the call that reads from its root.
        ASSERT_EQ(1, parsed.ParseDocument(("<value>" + c.events + "</value>").c_str(), false));
        // The result says whether something was queued, not whether all was well: the first case
        // returns true although its batch ended early.
        EXPECT_EQ(!c.replayed.empty(), proxy->ParseAndQueueEvents(parsed.GetRootElement()));
        proxy->DispatchPendingEvents();
        EXPECT_EQ(c.replayed, sink.events);
        // An empty expected text is found in any output, so those cases do not test the log.
        EXPECT_NE(std::string::npos, debug.Text().find(c.line)) << debug.Text();
    }
}

// Two handlers misbehave in turn: one asks for a replay from within a replay, and others throw.
TEST_F(CVManagerProxyTest, ReplayIsNotReenteredAndSurvivesAThrowingSink)
{
    DebugLines debug;
    // The two configuration changes are apart from each other but still merge into one, so four
    // events are replayed from five.
    VXMLDoc parsed;
    ASSERT_EQ(1, parsed.ParseDocument("<value><event type=\"debugPrint\">one</event>"
                                      "<event type=\"configurationChanged\"/><event type=\"debugPrint\">two</event>"
                                      "<event type=\"configurationChanged\"/><event type=\"debugPrint\">three</event>"
                                      "</value>",
                                      false));
    // Counted after the inner replay request, so it shows that the request returned to the
    // handler.
    int nested = 0;
    sink.hook = [&](const std::string& line) {
        if (line == "debugPrint one") {
            // A handler that runs the user-interface loop asks for a replay again.
            proxy->DispatchPendingEvents();
            ++nested;
        }
        if (line == "debugPrint two") {
            // Thrown after the event was recorded. The replay has to report it and go on, or
            // "three" would never arrive.
            throw CVException(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "sink failed");
        }
    };
    proxy->ParseAndQueueEvents(parsed.GetRootElement());
    proxy->DispatchPendingEvents();
    EXPECT_EQ(1, nested);
    // No event is lost or seen twice, although a second replay was requested while the first was
    // running.
    EXPECT_EQ(
        (std::vector<std::string>{"debugPrint one", "configurationChanged", "debugPrint two", "debugPrint three"}),
        sink.events);
    EXPECT_NE(std::string::npos, debug.Text().find("report 2 Error: sink failed"));
    EXPECT_EQ(0, proxy->PendingEventCount());

    // A failure of another kind leaves the replay, which stays possible afterwards.
    sink.events.clear();
    // Replaces the first hook, so the throw on "two" no longer applies.
    sink.hook = [&](const std::string& line) {
        if (line == "debugPrint bad") {
            throw std::runtime_error("not a CVException");
        }
    };
    VXMLDoc second;
    ASSERT_EQ(1, second.ParseDocument("<value><event type=\"debugPrint\">bad</event>"
                                      "<event type=\"debugPrint\">later</event></value>",
                                      false));
    // Both events are queued before the replay, so there is one left to deliver after the first
    // has thrown.
    proxy->ParseAndQueueEvents(second.GetRootElement());
    // Only a CVException is absorbed; other exceptions pass through to the caller.
    EXPECT_THROW(proxy->DispatchPendingEvents(), std::runtime_error);
    // The second replay starts with "later": the event that threw had already left the queue. It
    // also shows that the guard against nested replays was released when the exception passed
    // through.
    proxy->DispatchPendingEvents();
    EXPECT_EQ((std::vector<std::string>{"debugPrint bad", "debugPrint later"}), sink.events);
}

// Queues the two kinds of event that hold records of their own, then destroys the proxy without a
// replay.
TEST_F(CVManagerProxyTest, PendingEventsAndTheirListsAreDeletedWithTheProxy)
{
    auto* deletions = new DeletedFileList(4, 9);
    deletions->AddDeletedFile("/docs/a", false);
    // The lists now travel to the proxy, where nobody collects them.
    m_Server->OnBackupFileList(new BackupThreadSearchData(nullptr, false), deletions, 4, 9, 1);
    CVException failure(xFailed, "a.cpp", 1, "", "xFailed", nullptr, "x");
    m_Server->OnException(ExceptionError, failure, "d");
    long loggerTime = 0;
    EXPECT_TRUE(proxy->PollForEvents(loggerTime, nullptr));
    // Never replayed: the sanitizer run shows a leak if the records keep what they hold.
    proxy.reset();
    // The proxy may free its pending events but must not deliver them while it is being destroyed.
    EXPECT_TRUE(sink.events.empty());
}

// Polls the same record again and again while the manager's state grows, to show which fields a
// poll replaces, which it keeps and when the logger time moves.
TEST_F(CVManagerProxyTest, PollFillsTheMonitorDataRecord)
{
    // Lives on the stack and is filled in place by each poll. It owns the reports and log entries
    // put into it.
    CVManagerMonitorData data;
    m_Server->OnDebugPrint("queued");

    // Not configured: the service sends only the three flags. The poll answers (its event is
    // announced), takes the flags over, empties the reports and keeps the caller's logger time.
    data.operationReports.PutRear(new OperationReportPair(5, new OperationReport()));
    // Old contents are put in on purpose: the poll has to free both reports, so a leak or a
    // leftover would show.
    data.pendingOperationReport = new OperationReport();
    data.isOnline = false;
    // The time of the newest log entry the caller knows. The service compares against it, so 12
    // must survive a poll that brings no entry.
    long loggerTime = 12;
    EXPECT_TRUE(proxy->PollForEvents(loggerTime, &data));
    EXPECT_FALSE(data.isConfigured);
    EXPECT_EQ(0, data.operationReports.Count());
    EXPECT_EQ(nullptr, data.pendingOperationReport);
    EXPECT_EQ(12, loggerTime);
    EXPECT_EQ(1, proxy->PendingEventCount());

    // Configured with two disks: every disk's active report, the selected disk's queue, the next
    // job, the clock and the newer backup run.
    Manager().configured = true;
    // A manager that calls itself configured needs a configuration to list its disks from, so it
    // gets an empty one that the loop fills.
    Manager().activeConfiguration = std::make_unique<GlobalConfig>();
    for (const char* name : {"disk-a", "disk-b"}) {
        auto* disk = new BucketConfig();
        disk->bucketName.Set(CStr(name));
        // The configuration takes over the disk.
        Manager().activeConfiguration->AddBucketConfig(disk);
    }
    // Read after adding, so the test uses the number the disk really has instead of assuming one.
    int second = Manager().activeConfiguration->buckets.GetLast()->bucketID.value;
    // Active and pending reports get different entry numbers: for disk 2 they would be 20 and 21.
    Manager().makeReport = [](int bucketID, bool pending) {
        auto* report = new OperationReport();
        report->AddEntry(static_cast<OperationType>(1), bucketID * 10 + (pending ? 1 : 0), "/p", 10, 1, 5);
        return report;
    };
    Manager().nextJob = std::make_pair(1800000000L, std::string("nightly"));
    BackupLog run;
    strcpy(run.bucket, "disk-b");
    Manager().lastRun = run;
    // 99 is above the caller's 12, which makes this run new to the caller.
    Manager().lastRunTime = 99;
    // Selects the disk whose queue is to be reported; the active reports do not depend on it.
    data.pendingBucketID = second;
    EXPECT_TRUE(proxy->PollForEvents(loggerTime, &data));
    {
        // The record is read under its mutex, in a scope of its own that gives the lock back
        // before the next poll.
        VAutoMutex lock(&data.mutex);
        EXPECT_TRUE(data.isConfigured);
        std::vector<int> ids;
        // The reports are walked in list order, and the disk added last is expected at the end.
        for (OperationReportPair* pair = data.operationReports.GetFirst(); pair != nullptr;
             pair = data.operationReports.NextItem(pair)) {
            ids.push_back(pair->bucketID);
            EXPECT_EQ(1, pair->activeOperationReport->Count());
        }
        EXPECT_EQ(3u, ids.size());
        EXPECT_EQ(second, ids.back());
        // A fatal check, because the next line reads through the pointer.
        ASSERT_NE(nullptr, data.pendingOperationReport);
        EXPECT_EQ(1, data.pendingOperationReport->Count());
        EXPECT_TRUE(data.nextBackupJobSchedule);
        EXPECT_EQ(1800000000L, data.nextBackupJobTime);
        EXPECT_EQ(CStr("nightly"), data.nextBackupJobName);
        // The clock is the real one of the service, so only a lower bound can be tested.
        EXPECT_GT(data.serverTime, 1700000000L);
        ASSERT_NE(nullptr, data.lastBackupLogEntry);
        EXPECT_STREQ("disk-b", data.lastBackupLogEntry->bucket);
    }
    // The time moved on together with the entry, so the next poll asks only for something newer
    // than 99.
    EXPECT_EQ(99, loggerTime);

    // A restore reported after that backup is kept apart: the last backup stays the backup.
    BackupLog restore;
    // The entry is an ordinary run record; its result text is what marks it as a restore.
    strcpy(restore.bucket, "disk-a");
    strcpy(restore.result, "RESTORE COMPLETE");
    Manager().lastRun = restore;
    // One above the time just taken over, which is enough to count as newer.
    Manager().lastRunTime = 100;
    EXPECT_TRUE(proxy->PollForEvents(loggerTime, &data));
    {
        // Both entries are checked: the restore has its own place, and the backup of the previous
        // poll is still there although this answer did not contain it.
        VAutoMutex lock(&data.mutex);
        ASSERT_NE(nullptr, data.lastBackupLogEntry);
        EXPECT_STREQ("disk-b", data.lastBackupLogEntry->bucket);
        ASSERT_NE(nullptr, data.lastRestoreLogEntry);
        EXPECT_STREQ("disk-a", data.lastRestoreLogEntry->bucket);
        EXPECT_STREQ("RESTORE COMPLETE", data.lastRestoreLogEntry->result);
    }
    EXPECT_EQ(100, loggerTime);
    // The line queued by the first poll was kept through the two polls after it and is delivered
    // once.
    proxy->DispatchPendingEvents();
    EXPECT_EQ(std::vector<std::string>{"debugPrint queued"}, sink.events);

    // A stale handle: the service names the failure and nothing is queued.
    m_Server->ShuffleManager();
    EXPECT_EQ(0u, FailureOf([&] { proxy->PollForEvents(loggerTime, &data); }).find("xBadObjectHandle"));
    // Fetches the new handle, after which the same proxy works again. The poll then returns false
    // because no event is waiting.
    proxy->Retain();
    EXPECT_FALSE(proxy->PollForEvents(loggerTime, &data));
}

// ---------------------------------------------------------------------------------------------
// Over the relay

class CVManagerProxyRelayTest : public CVManagerProxyTest {
protected:
    void SetUp() override
    {
        // The base comes first because the relay handler needs its server and dispatcher, and
        // because the proxy is created over HTTP before it moves to the relay.
        CVManagerProxyTest::SetUp();
        // Besides the relay itself the fake serves an almost empty options document, so that a
        // request for the server's settings gets an answer.
        m_Fake = std::make_unique<GatewayFake>(std::string("[") + GatewayFake::kGatewayRoute +
                                               R"(, {"path": "/options.txt", "body": "<options/>"}])");
        // The fake signs with its own authority, which has to be accepted before the first
        // connection is made.
        VelmorTrustedRoots::SetTestAuthority(m_Fake->AuthorityPEM().c_str());
        // Both service names lead to the fake, so the connections stay on this machine.
        SetServiceHost(ServiceHostOnlineCheck, m_Fake->HostPort().c_str());
        SetServiceHost(ServiceHostGateway, m_Fake->HostPort().c_str());
        // Drops settings from earlier tests, so they cannot decide how these connections behave.
        ServerSideSettings::Instance().ResetForTesting();

        // The monitor connects before the service. The address lookup below depends on this order.
        m_Monitor = std::make_unique<CVGatewayConnection>();
        m_Monitor->SetLoginTicket("MONITOR-TICKET");
        m_Monitor->Connect();
        ASSERT_TRUE(m_Monitor->IsConnected());
        m_ServiceConnection = std::make_unique<CVGatewayConnection>();
        m_ServiceConnection->SetLoginTicket("SERVICE-TICKET");
        m_ServiceConnection->Connect();
        ASSERT_TRUE(m_ServiceConnection->IsConnected());
        m_RelaySide = std::make_unique<RelaySide>(m_Server.get(), &m_Host->dispatcher);
        // From here on a call that arrives at the service's connection is answered; without the
        // handler it would go unanswered.
        ASSERT_TRUE(m_ServiceConnection->RegisterProtocolHandler(GatewayProtocolXMLRPC, m_RelaySide.get()));

        // The tokens come in the order of connection, so index 0 is the monitor and index 1 the
        // service.
        std::vector<std::string> tokens = m_Fake->PollTokens();
        ASSERT_EQ(2u, tokens.size());
        std::string hex = m_Fake->PartyAddress(tokens[1]);
        // 32 digits decode to exactly the 16 bytes of the address; another length would not fit
        // it.
        ASSERT_EQ(32u, hex.size());
        CVGatewayAddress serviceAddress;
        Base16Decode(hex.c_str(), serviceAddress.bytes);
        // Replaces the HTTP transport. Both the connection and the service's address are needed,
        // since the relay only forwards what is addressed to someone.
        InitTransport(m_Monitor.get(), serviceAddress);
        // The relay sender is another sender: it says hello and retains anew.
        SayHello();
        // The existing proxy is reused: a retain is enough to give it a handle for the new sender.
        proxy->Retain();
    }
    // Undoes the relay from the caller's side towards the service. The proxy goes first so that
    // its release can still travel, and the base fixture last because the handler points at its
    // server.
    void TearDown() override
    {
        proxy.reset();
        DestroyTransport();
        // Setup may have stopped at a failed check before this connection existed, so it is tested
        // for null.
        if (m_ServiceConnection) {
            m_ServiceConnection->UnregisterProtocolHandler(GatewayProtocolXMLRPC, m_RelaySide.get());
        }
        m_ServiceConnection.reset();
        m_Monitor.reset();
        m_Fake.reset();
        ServerSideSettings::Instance().ResetForTesting();
        // The fake is gone, so the names are turned to a local port where nothing listens instead
        // of to its old one.
        SetServiceHost(ServiceHostGateway, "127.0.0.1:9");
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
        // The base resets the proxy again, which does nothing now that it is already empty.
        CVManagerProxyTest::TearDown();
    }

    std::unique_ptr<GatewayFake> m_Fake;
    // Used by the transport, which must therefore be destroyed before it.
    std::unique_ptr<CVGatewayConnection> m_Monitor;
    std::unique_ptr<CVGatewayConnection> m_ServiceConnection;
    // Registered with the connection by plain pointer, so it has to stay alive until it has been
    // unregistered.
    std::unique_ptr<RelaySide> m_RelaySide;
};

TEST_F(CVManagerProxyRelayTest, CallsAndPollsTravelOverTheRelay)
{
    // False is chosen because true is also what the proxy returns on failure. Only a real answer
    // from the manager can give false here.
    Manager().boolResult = false;
    EXPECT_FALSE(proxy->IsSyncEnabled());
    Manager().failOperation = "SetConfig";
    // The refusal keeps its code and text across the relay and has no nested failure: the relay
    // did its work, and the manager said no.
    EXPECT_EQ("xNotSupported test failure", FailureOf([&] { proxy->SetConfig(Settings("over-relay")); }));
    // The call was recorded before it was refused, so this shows that the parameters arrived
    // whole.
    EXPECT_EQ("SetConfig(settings \"over-relay\")", Manager().calls.back());
    Manager().failOperation.clear();
    // Raised on the service side and fetched by a poll over the relay, as it is over HTTP.
    m_Server->OnDebugPrint("relayed");
    long loggerTime = 0;
    EXPECT_TRUE(proxy->PollForEvents(loggerTime, nullptr));
    proxy->DispatchPendingEvents();
    EXPECT_EQ(std::vector<std::string>{"debugPrint relayed"}, sink.events);
}

TEST_F(CVManagerProxyRelayTest, ARelayThatIsDownGivesTransportFailuresWithTheRelayFailureNested)
{
    m_Fake->Kill();
    // The loss has to be noticed first, since a call made earlier would end in a different nested
    // failure. The wait gives up after 60 seconds, so a missed loss fails the test instead of
    // blocking it.
    ASSERT_TRUE([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_Monitor->IsConnected()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }());
    // The relay client's own failure (its post to the relay could not connect) is nested.
    std::string failure = FailureOf([&] { proxy->SetConfig(Settings("x")); });
    EXPECT_EQ(0u, failure.find("xServiceTransport Transport error during mgr.SetConfig / xConnectFailed ")) << failure;
    // The quiet operations return the same defaults as over HTTP: callers need not know which
    // carrier is in use.
    EXPECT_TRUE(proxy->IsSyncEnabled());
    EXPECT_FALSE(proxy->IsConfigured());
    EXPECT_EQ(0u, FailureOf([&] { proxy->IsConfiguredThrows(); }).find("xServiceTransport"));
    // The record is deleted on this path as well.
    EXPECT_NE("", FailureOf([&] { proxy->AddBucket(new BucketConfig()); }));
}

TEST_F(CVManagerProxyRelayTest, ARelayThatDiesMidWaitGivesConnectionLost)
{
    // The service side no longer answers, so the call waits until the relay dies.
    m_ServiceConnection->UnregisterProtocolHandler(GatewayProtocolXMLRPC, m_RelaySide.get());
    // The relay is killed once it has the call: other clients' packets (the service's own) may
    // reach it first on a loaded machine, so the call's own packet is waited for.
    auto callSent = [&] {
        // The body of each packet is searched for the method name, which is specific enough
        // because no other call in this test uses it.
        for (const auto& packet : m_Fake->SentPackets()) {
            if (packet.Get("body").find("mgr.RunBackup") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // Written by the caller's thread and read only after join, so it needs no lock.
    std::string failure;
    // The call blocks until the relay dies, so it runs in a thread of its own while the test kills
    // the relay.
    std::thread caller([&] { failure = FailureOf([&] { proxy->RunBackup(1, 2); }); });
    // Bounds the wait for the packet, so a call that never leaves does not hang the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!callSent() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Not a fatal check on purpose: returning here would destroy a thread that is still joinable
    // and end the whole program. The kill below frees the caller in either case.
    EXPECT_TRUE(callSent());
    m_Fake->Kill();
    // Returns because the loss of the connection ends the wait of the call.
    caller.join();
    // The nested failure is what tells this case from a relay that was already down: there the
    // post could not connect, here the connection was lost while an answer was awaited.
    EXPECT_EQ("xServiceTransport Transport error during mgr.RunBackup / xGatewayTransport Connection to gateway lost.",
              failure);
}
