// The "mgr." method table, driven through a real dispatcher with requests written out as a
// monitor sends them: every method by its exact wire name with its parameters and results, the
// record texts in both directions, parse errors before the manager is reached, unknown names,
// and who deletes the records (the sanitizer run sees leaks and double deletions).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackupInfo.h"
#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "FoundBucketInfo.h"
#include "ManagerMethodHandlers.h"
#include "RecordingManager.h"
#include "RestoreFileList.h"
#include "VXRDispatcher.h"
#include "VXRMethodResponse.h"
#include "VelmorConfigFile.h"
#include "VelmorEncoding.h"
#include "VelmorLogger.h"
#include "VelmorXML.h"

using testsupport::RecordingManager;

namespace {

// Neither argument is escaped, so the caller supplies finished markup as the value. That is how
// the typed helpers nest their tags and how a list such as "legacyKeys" can pass a whole <array>
// element.
std::string Param(const std::string& name, const std::string& value)
{
    return "<param name=\"" + name + "\"><value>" + value + "</value></param>";
}
// I("bucketID", 4) gives <param name="bucketID"><value><int>4</int></value></param>. It serves
// both for requests and for expected answers, which are compared as text.
std::string I(const std::string& name, int value)
{
    return Param(name, "<int>" + std::to_string(value) + "</int>");
}
// A boolean is spelled 1 or 0 here, not true or false. Expected answers built with it are compared
// character by character, so the spelling matters as much as the value.
std::string B(const std::string& name, bool value)
{
    return Param(name, value ? "<boolean>1</boolean>" : "<boolean>0</boolean>");
}
// The text is XML-encoded, so a whole document passed here arrives as one string and not as nested
// elements. An empty text still produces a parameter that is present, which the handlers may treat
// differently from one left out.
std::string S(const std::string& name, const std::string& text)
{
    return Param(name, "<string>" + std::string(XMLEncode(text.c_str())) + "</string>");
}
// A 64-bit number travels as a string marked "_i8:", since a value such as 5000000000 is above the
// 32-bit limit of 2147483647. L("totalSize", 5000000000L) therefore holds
// <string>_i8:5000000000</string>. The helper needs a platform whose long has 64 bits.
std::string L(const std::string& name, long value)
{
    return Param(name, "<string>_i8:" + std::to_string(value) + "</string>");
}

// The complete text of a successful answer. It is compared as a whole, so the parameters must be
// given in the order the handler writes them and without white space between them. With an empty
// argument it is the answer of a method that returns nothing.
std::string Response(const std::string& params)
{
    return "<?xml version=\"1.0\"?><methodResponse><params>" + params + "</params></methodResponse>";
}

// What a method is expected to answer when it passes on the recording manager's preset bool. Tests
// that need the other value set manager.boolResult to false first.
const std::string kReturnTrue = B("return", true);
// The expected answer where the manager's preset int is passed on, whatever that number would mean
// for the method concerned.
const std::string kReturnSeven = I("return", 7);

// The default object must never be reached by a "mgr." call.
class NoDefaultObject : public VXRCallable {
public:
    // ADD_FAILURE marks the test as failed but does not leave the function, so the request still
    // finishes and the caller's own comparisons still run and report.
    void HandleMethodCall(VXRDispatcher*, VXRMethodCall* call, VXRMethodResponse*) override
    {
        ADD_FAILURE() << "default object called for " << call->GetMethodName().GetString();
    }
};

// A settings buffer as the monitor's proxy writes it.
std::string SettingsBuffer(const char* computerName)
{
    // Set also marks the field as modified, which the saved text carries as an attribute. The
    // computer name is what the recorded call quotes, so each request can be told apart by the
    // name given here.
    GlobalConfig settings;
    settings.computerName.Set(CStr(computerName));
    return std::string(VelmorConfigFile::SaveConfigToBuffer(&settings, kAllowUserInteraction, false, false));
}

// One restore entry, serialised as the "rfList" object.
std::string RestoreListParam()
{
    // The serialised list is already markup for the value, so it goes through Param as it is. S
    // would encode it and turn the object into a plain string. Its single entry is the reason the
    // recorded calls say "1 files".
    RestoreFileList list;
    list.AddRestoreFile("/docs/report.odt", "/home/user/report.odt", false, false, 1700000000, true, 1234, nullptr,
                        false, 0);
    CStr text;
    list.SerializeTo(text);
    return Param("rfList", std::string(text));
}

// The cleanup list for bucket 4 and job 9 without any entry. Unlike the restore list it travels as
// an XML document inside a string parameter, so callers wrap it in S, which encodes it.
std::string DeletedFileDocument()
{
    DeletedFileList list(4, 9);
    CStr text;
    list.SaveToXML(text);
    return std::string(text);
}

// The record sits one level below a root element of the same name. The handlers parse this text
// into a disk, and the recorded calls quote its bucketName, "disk-a".
const char kDiskDocument[] =
    "<BucketConfig><BucketConfig><bucketName>disk-a</bucketName></BucketConfig></BucketConfig>";
// Same layout as the disk document, but the root and the record have different names. The jobName
// is what the recorded AddBackupJob call shows.
const char kJobDocument[] = "<BackupJob><BackupJobConfig><jobName>Nightly</jobName></BackupJobConfig></BackupJob>";

// Answer builds a request carrying the manager's handle and gives it to the dispatcher. The handle
// leads to the recording manager, the installed table turns the method name into a call on it, and
// the handler writes the answer. Tests then compare the answer text with what the manager
// recorded. GoogleTest constructs a new fixture for each test, so recorded calls and preset
// results do not carry over.
class ManagerMethodTableTest : public ::testing::Test {
protected:
    // Both steps must come before the first request: without the table no "mgr." name can be
    // resolved, and without registration there is no handle to address the manager with.
    void SetUp() override
    {
        ManagerMethodTable::Install();
        // The handle is kept because Request writes it into each call as "objectHandle".
        m_Handle = m_Dispatcher.RegisterCallable(&manager);
    }
    // Undoes SetUp. The manager is a member of the fixture and is destroyed along with it, so the
    // dispatcher has to let go of it here without taking over its lifetime.
    void TearDown() override
    {
        m_Dispatcher.UnregisterCallable(&manager, false);
        // The installed table is shared by the whole process and not held by the fixture, so it is
        // taken out again to leave the next test a clean start.
        SetManagerMethodTable(nullptr);
    }

    // The handle comes first, then the method's own parameters. Method name and parameters are
    // inserted unchanged, so a test can send names with odd case or a trailing space exactly as
    // written.
    std::string Request(const std::string& method, const std::string& params)
    {
        return "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>" +
               I("objectHandle", m_Handle) + params + "</params></methodCall>";
    }
    // Returns the raw answer text. A failing method leaves HandleRequest as a CVException and not
    // as a fault document; Failure relies on that, and in a test that calls Answer directly the
    // exception ends the test as failed.
    std::string Answer(const std::string& method, const std::string& params = "")
    {
        // The temporary request string lives until the end of this full expression, so the pointer
        // from c_str() stays valid for the whole call.
        return std::string(m_Dispatcher.HandleRequest(&m_Default, Request(method, params).c_str()));
    }
    // Turns an expected exception into a value that the test can inspect. The function returns a
    // value, so GoogleTest's ASSERT macros, which return void, cannot be used in it.
    CVException Failure(const std::string& method, const std::string& params)
    {
        try {
            Answer(method, params);
        } catch (const CVException& e) {
            // Returned by value, because the caught object ends with the handler.
            return e;
        }
        // Reached when the call succeeded. The failure is recorded, and the generic xFailed below
        // lets the caller go on to its comparisons, which report the method a second time if they
        // expect another code.
        ADD_FAILURE() << method << " did not fail";
        return CVException(xFailed);
    }
    // The answer parsed, for results that are read back rather than compared as text.
    std::unique_ptr<VXRMethodResponse> Parsed(const std::string& method, const std::string& params = "")
    {
        // Reading the answer back through the response class undoes one layer of encoding: a
        // document sent as a string parameter comes out as the document itself. The caller owns
        // the returned object.
        auto response = std::make_unique<VXRMethodResponse>();
        response->Deserialize(Answer(method, params).c_str());
        return response;
    }

    // Declared before the dispatcher. Members are destroyed in reverse order, so the dispatcher is
    // gone before the object it was given a pointer to.
    RecordingManager manager;
    VXRDispatcher m_Dispatcher;
    // Handed to every HandleRequest call as the fallback target. Since each request names the
    // manager's handle, a call arriving here means the routing went wrong.
    NoDefaultObject m_Default;
    // Stays -1 until SetUp has registered the manager, so a request must not be built earlier.
    int m_Handle = -1;
};

// Every method: its wire name and parameters as the monitor sends them, the operation the
// manager sees, and the whole answer (empty where a record is compared in the tests below).
struct MethodCase {
    // Sent exactly as written and also looked up directly in a table.
    std::string method;
    // The method's own parameters only; Request adds the handle.
    std::string params;
    // The text the recording manager writes for the call: operation name and arguments, with
    // strings quoted, lists in brackets and a missing text as null. It can differ from the wire
    // name, as "mgr.StartBlockRestore" is recorded as StartBlockBackupRestore.
    std::string call;
    // An empty string does not skip the comparison: it requires an answer without parameters.
    std::string result;  // the answer's parameters; "*" where a test below reads the record
};

// One row for each method, with parameters that parse. The rows do not depend on each other, as
// the manager keeps its preset results throughout. They also fix what "nothing" looks like: no
// scheduled job gives time 0, an empty name and "return" true, and GetLastBackupLogEntry without a
// newer run echoes the 100 it was sent. In ChangeBucketPassword the texts and keys left out are
// recorded as null.
std::vector<MethodCase> AllMethods()
{
    const std::string g1 = S("backupGUID", "g1");
    // With no exception to report, "lastException" is still sent, as an empty string next to
    // "return".
    const std::string none = S("lastException", "");
    return {
        {"mgr.LoadConfig",
         S("password", "pw") + B("forceLoadOnProtectedKeyFailure", true) +
             S("overrideConfigFilename", "/etc/corvane/c.xml"),
         "LoadConfig(\"pw\", true, \"/etc/corvane/c.xml\")", kReturnTrue},
        {"mgr.SetConfig", S("configuration", SettingsBuffer("host-a")), "SetConfig(settings \"host-a\")", ""},
        {"mgr.Reconfigure", S("configuration", SettingsBuffer("host-b")), "Reconfigure(settings \"host-b\")", ""},
        {"mgr.SaveConfig", I("allowUserInteraction", 2), "SaveConfig(2)", ""},
        {"mgr.DeleteConfig", "", "DeleteConfig()", ""},
        {"mgr.GetManagerState", "", "GetManagerState()", kReturnSeven},
        {"mgr.AddBucket", S("configuration", kDiskDocument), "AddBucket(disk \"disk-a\")", kReturnSeven},
        {"mgr.AddBackupJob", I("bucketID", 4) + S("configuration", kJobDocument), "AddBackupJob(4, \"Nightly\")",
         kReturnSeven},
        {"mgr.RemoveBackupJob", I("bucketID", 4) + I("backupJobID", 9), "RemoveBackupJob(4, 9)", ""},
        {"mgr.RemoveBucket", I("bucketID", 4), "RemoveBucket(4)", ""},
        {"mgr.Login", B("firstLogin", false), "Login(false)", ""},
        {"mgr.Startup", "", "Startup()", ""},
        {"mgr.Shutdown", "", "Shutdown()", ""},
        {"mgr.CopyLastOnlineException", "", "CopyLastOnlineException()", S("exception", "")},
        {"mgr.GetActiveConfiguration", "", "GetActiveConfiguration()", "*"},
        {"mgr.GetEmptyConfiguration", "", "GetEmptyConfiguration()", "*"},
        {"mgr.FlushLogs", "", "FlushLogs()", ""},
        {"mgr.GetLastBackupLogEntry", I("lastModifiedTime", 100), "GetLastBackupLogEntry(100)",
         I("lastModifiedTime", 100)},
        {"mgr.GetActiveOperationReport", I("bucketID", 4), "GetActiveOperationReport(4)", "*"},
        {"mgr.GetPendingOperationReport", I("bucketID", 4), "GetPendingOperationReport(4)", "*"},
        {"mgr.CancelActiveOperation", I("bucketID", 4) + I("operationID", 12), "CancelActiveOperation(4, 12)", ""},
        {"mgr.CancelQueuedOperations", I("bucketID", 4), "CancelQueuedOperations(4)", ""},
        {"mgr.ExpireClearCache", I("bucketID", 4) + I("cacheType", 2) + B("clear", true),
         "ExpireClearCache(4, 2, true)", ""},
        {"mgr.RunBackup", I("bucketID", 4) + I("backupJobID", 9), "RunBackup(4, 9)", ""},
        {"mgr.CancelBackupRestore", I("bucketID", 4) + I("backupJobID", 9), "CancelBackupRestore(4, 9)", ""},
        {"mgr.RunConsistencyCheck", I("bucketID", 4), "RunConsistencyCheck(4)", ""},
        {"mgr.GetDirectoryListing", I("bucketID", 4) + S("path", "/docs"), "GetDirectoryListing(4, \"/docs\")", "*"},
        {"mgr.GetBackupVaultList", I("bucketID", 4), "GetBackupVaultList(4)",
         S("return", "<backupVaultList></backupVaultList>")},
        {"mgr.GetBackupList", I("bucketID", 4) + g1, "GetBackupList(4, \"g1\")",
         S("return", "<backupList></backupList>")},
        {"mgr.OpenBackupVaultForRestore", I("bucketID", 4) + g1 + B("openIfNotPresent", true),
         "OpenBackupVaultForRestore(4, \"g1\", true)", kReturnSeven},
        {"mgr.GetBackupDirectoryListing",
         I("bucketID", 4) + g1 + I("backupID", 3) + S("path", "/a") + B("includeDirectories", true) +
             B("includeFiles", false),
         "GetBackupDirectoryListing(4, \"g1\", 3, \"/a\", true, false)", "*"},
        {"mgr.GetBackupDirectorySize",
         I("bucketID", 4) + g1 + I("backupID", 3) + S("path", "/a") + B("includeSubdirs", true),
         "GetBackupDirectorySize(4, \"g1\", 3, \"/a\", true)", I("fileCount", 3) + L("totalSize", 5000000000L)},
        {"mgr.GetSnapshotDirectoryListing", I("bucketID", 4) + S("path", "/docs") + L("snapshotTime", 6000000000L),
         "GetSnapshotDirectoryListing(4, \"/docs\", 6000000000)", "*"},
        {"mgr.StartBlockRestore", I("bucketID", 4) + g1 + RestoreListParam(),
         "StartBlockBackupRestore(4, \"g1\", 1 files)", ""},
        {"mgr.StartLegacyRestore", I("bucketID", 4) + RestoreListParam(), "StartLegacyRestore(4, 1 files)", ""},
        {"mgr.StartBackupSearch", I("bucketID", 4) + I("backupJobID", 9) + I("notifyParam", 77),
         "StartBackupSearch(4, 9, 77)", kReturnTrue},
        {"mgr.StartBackupCleanup", S("list", DeletedFileDocument()), "StartBackupCleanup(list)", kReturnTrue},
        {"mgr.StartBackupGarbageCollection", I("bucketID", 4), "StartBackupGarbageCollection(4)", kReturnTrue},
        {"mgr.StartBackupOptimization", I("bucketID", 4), "StartBackupOptimization(4)", kReturnTrue},
        {"mgr.GetNextBackupJobInfo", "", "GetNextBackupJobInfo()", I("time", 0) + S("name", "") + kReturnTrue},
        {"mgr.RestartKeyManagerForBucketByID", I("bucketID", 4), "RestartKeyManagerForBucketByID(4)", ""},
        {"mgr.StartDrives", "", "StartDrives()", ""},
        {"mgr.ShutdownDrives", "", "ShutdownDrives()", ""},
        {"mgr.RemapDrive", I("bucketID", 4), "RemapDrive(4)", ""},
        {"mgr.EnableAllBackups", B("enable", true), "EnableAllBackups(true)", ""},
        {"mgr.IsAllBackupsEnabled", "", "IsAllBackupsEnabled()", kReturnTrue},
        {"mgr.EnableSync", B("enable", false), "EnableSync(false)", ""},
        {"mgr.IsSyncEnabled", "", "IsSyncEnabled()", kReturnTrue},
        {"mgr.IsActive", "", "IsActive()", kReturnTrue},
        {"mgr.IsConfigured", "", "IsConfigured()", B("return", false)},
        {"mgr.UpgradeBucket",
         I("bucketID", 4) + S("name", "disk-b") + B("highSecurity", true) + S("password", "pw2") +
             B("encryptFilenames", false) + B("delete", true),
         "UpgradeBucket(4, \"disk-b\", true, \"pw2\", false, true)", ""},
        {"mgr.GetPlatform", "", "GetPlatform()", kReturnSeven},
        {"mgr.GetWindowsVersion", "", "GetWindowsVersion()", kReturnSeven},
        {"mgr.GetMacVersion", "", "GetMacVersion()", kReturnSeven},
        {"mgr.GetAvailableDrives", "", "GetAvailableDrives()", kReturnSeven},
        {"mgr.NetAddConnection", S("path", "//nas/share") + S("username", "u") + S("password", "p"),
         "NetAddConnection(\"//nas/share\", \"u\", \"p\")", B("return", false)},
        {"mgr.NetCancelConnection", S("path", "//nas/share"), "NetCancelConnection(\"//nas/share\")", I("return", 0)},
        {"mgr.ImpersonateNetworkUser", S("username", "u") + S("password", "p"), "ImpersonateNetworkUser(\"u\", \"p\")",
         B("return", false)},
        {"mgr.kMMgrRevertNetworkUserToSelf", "", "RevertNetworkUserToSelf()", ""},
        {"mgr.DirectoryExistsUTF8", S("path", "/home/j\xc3\xbcrgen"), "DirectoryExistsUTF8(\"/home/j\xc3\xbcrgen\")",
         kReturnTrue},
        {"mgr.IsDirectoryWriteableUTF8", S("path", "/tmp/a & b"), "IsDirectoryWriteableUTF8(\"/tmp/a & b\")",
         kReturnTrue},
        {"mgr.HasBackupPrivilege", "", "HasBackupPrivilege()", kReturnTrue},
        {"mgr.TestTarnlinkConnection", "", "TestTarnlinkConnection()", kReturnTrue},
        {"mgr.GetLocalDirectoryListing", S("path", "/home") + B("includeFiles", true),
         "GetLocalDirectoryListing(\"/home\", true)", "*"},
        {"mgr.CreateLocalDirectory", S("path", "/home/new"), "CreateLocalDirectory(\"/home/new\")", kReturnTrue},
        {"mgr.GetWebAccessURLByBucketID", I("bucketID", 4), "GetWebAccessURLByBucketID(4)",
         S("return", "http://127.0.0.1:8080/disk")},
        {"mgr.RunSingleOnlineCheck", S("configuration", "1:127.0.0.1:3128::"),
         "RunSingleOnlineCheck(\"1:127.0.0.1:3128::\")", kReturnTrue + none},
        {"mgr.IsOnline", B("useCache", true), "IsOnline(true)", kReturnTrue + none},
        {"mgr.UpdateNetworkDrives", "", "UpdateNetworkDrives()", ""},
        {"mgr.CheckAmazonS3Credentials", S("accessKey", "AK") + S("secretKey", "SK"),
         "CheckAmazonS3Credentials(\"AK\", \"SK\")", kReturnTrue},
        {"mgr.CheckBucketPassword", S("configuration", kDiskDocument) + S("password", "pw"),
         "CheckBucketPassword(disk \"disk-a\", \"pw\")", kReturnTrue},
        {"mgr.CreateBucket",
         I("bucketType", 1) + I("accountType", 2) + S("name", "disk-c") + I("location", 0) + S("accessKey", "AK"),
         "CreateBucket(1, 2, \"disk-c\", 0, \"AK\")", ""},
        {"mgr.ChangeBucketPassword", I("bucketID", 4) + B("encryptFilenames", false),
         "ChangeBucketPassword(4, null, null, false, null)", kReturnTrue},
        {"mgr.GetBucketList", "", "GetBucketList()", S("return", "<bucketList></bucketList>")},
        {"mgr.DeleteBucket", I("accountType", 2) + S("name", "disk-c") + S("accessKey", "AK"),
         "DeleteBucket(2, \"disk-c\", \"AK\")", ""},
        {"mgr.DeleteBackupVault", I("bucketID", 4) + g1, "DeleteBackupVault(4, \"g1\")", ""},
        {"mgr.CreateBackupVault", I("bucketID", 4), "CreateBackupVault(4)", ""},
        {"mgr.AsyncQueryBackupStats", I("bucketID", 4) + g1 + B("startNewQuery", true),
         "AsyncQueryBackupStats(4, \"g1\", true)", "*"},
        {"mgr.UpdateSubAccount", S("password", "pw"), "UpdateSubAccount(\"pw\")", kReturnTrue},
        {"mgr.IsSubAccountPasswordUpdatable", "", "IsSubAccountPasswordUpdatable()", kReturnTrue},
        {"mgr.BackupConfig", "", "BackupConfig()", ""},
    };
}

// Runs each row through the dispatcher and checks three things: the name is in the table, exactly
// one manager operation was called with the right arguments, and the answer has the expected text.
TEST_F(ManagerMethodTableTest, EveryMethodReachesItsOperationByItsWireName)
{
    std::vector<MethodCase> cases = AllMethods();
    // Ties the rows to the table: a method added to the table without a row here, or the reverse,
    // stops the test before the loop.
    ASSERT_EQ(cases.size(), static_cast<size_t>(ManagerMethodTable::kMethodCount));
    // A separate instance, used for the direct lookups. The requests themselves go through the
    // table installed in SetUp.
    ManagerMethodTable table;
    EXPECT_EQ(table.Count(), ManagerMethodTable::kMethodCount);

    for (const MethodCase& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_NE(table.Find(c.method.c_str()), nullptr);
        // Without this the list would grow from row to row, and both the size check and calls[0]
        // would look at earlier methods.
        manager.calls.clear();
        std::string answer = Answer(c.method, c.params);
        // A fatal check, because calls[0] below must exist. When it fails the test ends and the
        // remaining rows are not run; the EXPECT checks let the loop continue.
        ASSERT_EQ(manager.calls.size(), 1u);
        EXPECT_EQ(manager.calls[0], c.call);
        // The star marks answers holding a record whose text is not spelled out in the row.
        if (c.result != "*") {
            EXPECT_EQ(answer, Response(c.result));
        }
    }
}

// Each name is sent with a valid handle, so the request reaches the manager's method lookup and
// fails there, not at finding the object.
TEST_F(ManagerMethodTableTest, NamesOutsideTheTableAreNotRecognized)
{
    // Names are exact and case-sensitive; the two operations whose wire names differ are not
    // reachable under their own names, and Think and the poll have no method.
    const char* names[] = {"mgr.RevertNetworkUserToSelf",
                           "mgr.StartBlockBackupRestore",
                           "mgr.Think",
                           "mgr.isactive",
                           "mgr.PollForEvents",
                           "mgr.",
                           "IsActive",
                           "mgr.IsActive "};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        CVException e = Failure(name, "");
        EXPECT_EQ(e.code, xMethodNotFound);
        // The name is repeated unchanged, without trimming. For "mgr.IsActive " the text is
        // "Method mgr.IsActive  not recognized." with two spaces, one from the name and one from
        // the message.
        EXPECT_EQ(std::string(e.errorDetails), std::string("Method ") + name + " not recognized.");
    }
    // The calls are not cleared inside the loop, so this one check covers all the names.
    EXPECT_TRUE(manager.calls.empty());
}

// Types are not converted: the text "4" is refused as an int, the int 1 as a bool and the int 5 as
// a 64-bit number. The error code depends on the kind of parameter: a broken settings buffer gives
// xCorruptedSettingsData, broken disk, job and cleanup documents give xXMLParseFailed, and a
// string where the key list belongs gives xValueTypeMismatch.
TEST_F(ManagerMethodTableTest, MalformedParametersFailBeforeTheManagerIsCalled)
{
    struct Case {
        const char* method;
        std::string params;
        CVExceptionCode code;
        std::string message;  // empty: not compared (the parser's own text)
    } cases[] = {
        {"mgr.RemoveBucket", "", xXMLParseFailed, "Element with name=bucketID not found"},
        {"mgr.RemoveBucket", S("bucketID", "4"), xXMLParseFailed, "Expected int/i4 value not found"},
        {"mgr.Login", I("firstLogin", 1), xXMLParseFailed, "Expected bool value not found"},
        {"mgr.GetSnapshotDirectoryListing", I("bucketID", 4) + S("path", "/") + I("snapshotTime", 5), xXMLParseFailed,
         "Expected int64 value not found"},
        {"mgr.SetConfig", S("configuration", ""), xCorruptedSettingsData,
         "Error parsing settings file: no element found"},
        {"mgr.Reconfigure", S("configuration", "<configuration><GlobalConfig>"), xCorruptedSettingsData, ""},
        {"mgr.AddBucket", S("configuration", "<BucketConfig>"), xXMLParseFailed, ""},
        {"mgr.AddBucket", S("configuration", ""), xXMLParseFailed, ""},
        {"mgr.AddBackupJob", I("bucketID", 4) + S("configuration", "not xml"), xXMLParseFailed, ""},
        {"mgr.CheckBucketPassword", S("configuration", "<a><b></a>") + S("password", "pw"), xXMLParseFailed, ""},
        {"mgr.StartBackupCleanup", S("list", "<deletedFileList"), xXMLParseFailed, ""},
        {"mgr.StartBlockRestore", I("bucketID", 4) + S("backupGUID", "g1"), xXMLParseFailed,
         "Element with name=rfList not found"},
        {"mgr.ChangeBucketPassword", I("bucketID", 4) + B("encryptFilenames", false) + S("legacyKeys", "k1"),
         xValueTypeMismatch, ""},
        // Documents carry secrets: a broken one must not bring them into the failure's text.
        {"mgr.CheckBucketPassword",
         S("configuration", "<BucketConfig><secretKey>SECRET-MARKER</secretKey><") + S("password", "SECRET-MARKER"),
         xXMLParseFailed, ""},
        {"mgr.SetConfig", S("configuration", "<configuration><password>SECRET-MARKER</password><"),
         xCorruptedSettingsData, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        // Failure records a test failure by itself if the call goes through, so a malformed
        // parameter that is accepted does not pass unnoticed.
        CVException e = Failure(c.method, c.params);
        EXPECT_EQ(e.code, c.code) << e.codeString.GetString() << ": " << e.errorDetails.GetString();
        // The XML parser's own wording may differ between its versions, so for such cases only the
        // code is compared.
        if (!c.message.empty()) {
            EXPECT_EQ(std::string(e.errorDetails), c.message);
        }
        // The search covers the exception as the monitor would receive it, in its full document
        // form and not just the details. It runs for every case, though only those whose
        // parameters contain the marker can fail it.
        EXPECT_EQ(std::string(VXRMethodResponse::ExceptionToXML(e)).find("SECRET-MARKER"), std::string::npos);
    }
    // Nothing is cleared between the cases, so a call made by any one of them would still be
    // recorded here.
    EXPECT_TRUE(manager.calls.empty());
    // A handler parses first and hands over afterwards, so after a parse error the manager must
    // hold neither a disk nor settings.
    EXPECT_EQ(manager.lastDisk, nullptr);
    EXPECT_EQ(manager.lastSettings, nullptr);
}

// Covers both directions of the settings buffer: written by GetActiveConfiguration and read back
// here, then written here and read by SetConfig.
TEST_F(ManagerMethodTableTest, SettingsBufferTravelsAsThePlainDocument)
{
    // Settings that ask for the wrapped form on disk still travel plain: the monitor reads the
    // buffer without the key.
    manager.activeConfiguration = std::make_unique<GlobalConfig>();
    manager.activeConfiguration->computerName.Set(CStr("host-a"));
    manager.activeConfiguration->securityFlags.Set(kSecurityProtectWithUserKey);
    manager.activeConfiguration->loginAccount.password.Set(CStr("secret-pw"));

    std::unique_ptr<VXRMethodResponse> response = Parsed("mgr.GetActiveConfiguration");
    std::string buffer(response->GetStringParam("return"));
    // Comparing the position with 0 requires the buffer to start with this header. The rest
    // depends on which fields are saved, so it is not compared as a whole.
    EXPECT_EQ(buffer.find("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<configuration>\n"), 0u) << buffer;
    // The attribute is there because Set was called on the field, and the monitor needs it to see
    // which settings were changed.
    EXPECT_NE(buffer.find("<computerName modified=\"1\">host-a</computerName>"), std::string::npos) << buffer;

    // The buffer read back as the service reads a received one gives the same settings.
    GlobalConfig back;
    // Fatal on failure, since the fields compared below would otherwise still be defaults.
    ASSERT_TRUE(VelmorConfigFile::LoadConfigFromBuffer(CStr(buffer.c_str()), &back, "", true, 0));
    EXPECT_STREQ(back.computerName.value, "host-a");
    // The flag itself survives the trip: it is an ordinary setting in the buffer, although it has
    // no effect on the form in which the buffer is sent.
    EXPECT_EQ(back.securityFlags.value, kSecurityProtectWithUserKey);

    // A received buffer reaches SetConfig whole.
    GlobalConfig sent;
    sent.computerName.Set(CStr("host-b"));
    sent.listenPort.Set(3001);
    Answer("mgr.SetConfig",
           S("configuration",
             std::string(VelmorConfigFile::SaveConfigToBuffer(&sent, kAllowUserInteraction, false, false))));
    // The recording manager keeps the settings after the call, so they can be read once the answer
    // is back. The check guards the pointer used in the next two lines.
    ASSERT_NE(manager.lastSettings, nullptr);
    EXPECT_STREQ(manager.lastSettings->computerName.value, "host-b");
    EXPECT_EQ(manager.lastSettings->listenPort.value, 3001);
}

// Follows one disk document through two methods with opposite id rules, then a disk in the other
// direction, from the manager to the monitor.
TEST_F(ManagerMethodTableTest, DiskAndJobDocumentsAreReadWithTheirIdentifierRules)
{
    // A disk with one job whose id is 1000000 (far from the process's id counter):
    // "mgr.AddBucket" gives the job a fresh id (the disk is a new one), "mgr.CheckBucketPassword"
    // keeps it (the disk is only looked at).
    BucketConfig disk;
    disk.bucketName.Set(CStr("disk-a"));
    // Allocated on the heap because it is handed to the disk's job list; the test does not delete
    // it itself.
    auto* job = new BackupJobConfig();
    job->jobName.Set(CStr("Nightly"));
    job->backupJobID.Set(1000000);
    disk.backupJobs.PutRear(job);
    VXMLDoc document;
    // The disk is saved into a root element named "BucketConfig", the same root that kDiskDocument
    // has.
    disk.SaveToXML(document.AddElement(nullptr, "BucketConfig", nullptr, nullptr), nullptr);
    std::string text(document.Encode());

    Answer("mgr.AddBucket", S("configuration", text));
    ASSERT_NE(manager.lastDisk, nullptr);
    // An iteration that stops after the first element has to be closed with CancelIteration, as is
    // done once the job has been checked.
    BackupJobConfig* added = manager.lastDisk->backupJobs.BeginIteration();
    ASSERT_NE(added, nullptr);
    EXPECT_STREQ(added->jobName.value, "Nightly");
    // The new id comes from a counter of the process, so its exact value depends on what ran
    // before. The test can require only that the old one is gone.
    EXPECT_NE(added->backupJobID.value, 1000000);
    manager.lastDisk->backupJobs.CancelIteration();

    // Removes the AddBucket call, so the comparison below sees the password check alone.
    manager.calls.clear();
    Answer("mgr.CheckBucketPassword", S("configuration", text) + S("password", "pw"));
    EXPECT_EQ(manager.calls, std::vector<std::string>{"CheckBucketPassword(disk \"disk-a\", \"pw\")"});
    // The manager notes the ids while the call is running. The handler deletes this disk after the
    // check, so it could not be examined here as lastDisk was above.
    EXPECT_EQ(manager.checkedDiskJobIDs, std::vector<int>{1000000});

    // The disk a new disk's creation hands back travels as the disk document the monitor
    // reads from its root.
    manager.makeCreatedBucket = [] {
        // Makes a new object at each call, because the disk is given away and the handler deletes
        // it after writing its document.
        auto* created = new BucketConfig();
        created->bucketName.Set(CStr("disk-new"));
        created->accessKey.Set(CStr("AK"));
        return created;
    };
    std::unique_ptr<VXRMethodResponse> response =
        Parsed("mgr.CreateBucket", I("bucketType", 1) + I("accountType", 2) + S("name", "disk-new") + I("location", 0) +
                                       S("accessKey", "AK"));
    std::string returned(response->GetStringParam("return"));
    VXMLDoc parsed;
    // The parser returns 1 for a complete document. The check is fatal because the root element is
    // used right after it.
    ASSERT_EQ(parsed.ParseDocument(returned.c_str(), false), 1) << returned;
    EXPECT_STREQ(parsed.GetRootElement()->name.GetString(), "BucketConfig");
    BucketConfig back;
    back.LoadFromXML(parsed.GetRootElement(), nullptr, kConfigLoadRenumber);
    EXPECT_STREQ(back.bucketName.value, "disk-new");
    EXPECT_STREQ(back.accessKey.value, "AK");
}

// Fixes the texts of the three list answers and of an exception handed back as a result. Each
// factory builds a new list per call, since the receiving handler deletes it.
TEST_F(ManagerMethodTableTest, ListTextsAndExceptionDocuments)
{
    manager.makeVaultList = [] {
        auto* list = new BackupVaultInfoList();
        auto* vault = new BackupVaultInfo();
        vault->backupGUID = "b1";
        vault->configGUID = "c&1";
        // This value and the name with an apostrophe test the encoding. Attributes are written in
        // single quotes, so an unencoded ' would end the value early.
        vault->machineID = "m1";
        vault->computerName = "o'brien";
        vault->timeStamp = 1700000000;
        list->PutRear(vault);
        return list;
    };
    // Reading the answer back has removed the encoding of the string parameter, so the &amp; and
    // &apos; left here belong to the inner document. The temporary response lives until the end of
    // the statement, by which time the text has been copied.
    EXPECT_EQ(std::string(Parsed("mgr.GetBackupVaultList", I("bucketID", 4))->GetStringParam("return")),
              "<backupVaultList><backupVaultInfo backupGUID='b1' configGUID='c&amp;1' machineID='m1' "
              "computerName='o&apos;brien' timeStamp='1700000000' /></backupVaultList>");

    manager.makeBackupList = [] {
        auto* list = new VelmorList<BackupInfo>();
        for (int id : {3, 4}) {
            auto* backup = new BackupInfo();
            backup->backupID = id;
            // The ids 3 and 4 give start times 1700000003 and 1700000004, so a mix-up of the two
            // entries or of their order would show in the text.
            backup->startTime = 1700000000 + id;
            list->PutRear(backup);
        }
        return list;
    };
    EXPECT_EQ(
        std::string(Parsed("mgr.GetBackupList", I("bucketID", 4) + S("backupGUID", "b1"))->GetStringParam("return")),
        "<backupList><backupInfo backupID='3' startTime='1700000003' />"
        "<backupInfo backupID='4' startTime='1700000004' /></backupList>");

    manager.makeBucketList = [] {
        auto* list = new VelmorList<FoundBucketInfo, VNullMutex>();
        auto* found = new FoundBucketInfo();
        found->fileName = "disk-a";
        list->PutRear(found);
        return list;
    };
    std::string bucketList(Parsed("mgr.GetBucketList")->GetStringParam("return"));
    // The beginning, the one attribute of interest and the end are checked separately, which
    // leaves the entry's other attributes open.
    EXPECT_EQ(bucketList.find("<bucketList><foundBucketInfo "), 0u) << bucketList;
    EXPECT_NE(bucketList.find(" fileName='disk-a' "), std::string::npos) << bucketList;
    // The closing text is 16 characters long, so finding it at size minus 16 means that nothing
    // follows it.
    EXPECT_EQ(bucketList.rfind(" /></bucketList>"), bucketList.size() - 16) << bucketList;

    // An exception handed back travels as its document and is deleted; none is "".
    manager.onlineFailure = std::make_unique<CVException>(xConnectFailed, __FILE__, __LINE__, "", "xConnectFailed",
                                                          nullptr, "offline <now>");
    // Built from the same exception because it contains this file's name and line. The angle
    // brackets in "offline <now>" are encoded once in this document and once more when it travels
    // as a string. The same text is expected from all three methods below, so handing the
    // exception out must not use it up.
    std::string document(VXRMethodResponse::ExceptionToXML(*manager.onlineFailure));
    manager.boolResult = false;
    for (const char* method : {"mgr.IsOnline", "mgr.RunSingleOnlineCheck"}) {
        SCOPED_TRACE(method);
        // The two methods share the form of their answer but not their parameters, and a wrong one
        // would fail in the parser before the manager is reached.
        std::string params = std::string(method) == "mgr.IsOnline" ? B("useCache", false) : S("configuration", "");
        EXPECT_EQ(Answer(method, params), Response(B("return", false) + S("lastException", document)));
    }
    // Here the document is named "exception", not "lastException", and no "return" goes with it.
    EXPECT_EQ(Answer("mgr.CopyLastOnlineException"), Response(S("exception", document)));
}

// Listings, reports and statistics are sent as objects, so they are read back into records of the
// same type and compared field by field.
TEST_F(ManagerMethodTableTest, ObjectResultsTravelInTheirOwnForm)
{
    manager.makeListing = [] {
        auto* listing = new DirectoryList();
        // The byte 0x01 is not allowed in XML 1.0 text, not even as a character reference, so the
        // path has to be carried in a form that hides it. The escape ends before the n, which is
        // not a hex digit. The size is above the 32-bit range.
        listing->AddEntry("/docs/a\x01name.txt", false, 6000000000L, 1700000000, 0);
        return listing;
    };
    std::unique_ptr<VXRMethodResponse> response =
        Parsed("mgr.GetDirectoryListing", I("bucketID", 4) + S("path", "/docs"));
    DirectoryList listing;
    // The cast selects the serialisable base of the record, through which the parameter fills it.
    response->GetObjectParam("return", static_cast<VXRDirectlySerializable*>(&listing));
    ASSERT_EQ(listing.Count(), 1);
    DirectoryEntry* entry = listing.BeginIteration();
    EXPECT_STREQ(entry->GetPath(), "/docs/a\x01name.txt");
    EXPECT_EQ(entry->size, 6000000000L);
    listing.CancelIteration();

    manager.makeReport = [](int bucketID, bool pending) {
        auto* report = new OperationReport();
        // The operation id is computed from both arguments: bucket 4 gives 40 for the active
        // report and 41 for the pending one. One number thus shows the bucket and the kind of
        // report that were asked for.
        report->AddEntry(static_cast<OperationType>(1), bucketID * 10 + pending, "/docs/b", 100, 2, 50);
        return report;
    };
    response = Parsed("mgr.GetPendingOperationReport", I("bucketID", 4));
    OperationReport report;
    response->GetObjectParam("return", static_cast<VXRDirectlySerializable*>(&report));
    ASSERT_EQ(report.Count(), 1);
    // 4 * 10 + 1, so the handler passed bucket 4 and asked for pending operations.
    EXPECT_EQ(report.BeginIteration()->operationID, 41u);
    report.CancelIteration();

    // Statistics are sent also when the query has nothing new to say.
    manager.boolResult = false;
    manager.fillStats = [](BackupStats& stats) { stats.currentBackupFiles = 12; };
    response =
        Parsed("mgr.AsyncQueryBackupStats", I("bucketID", 4) + S("backupGUID", "g1") + B("startNewQuery", false));
    // The false result must not suppress the "stats" parameter, which is read next.
    EXPECT_FALSE(response->GetBoolParam("return"));
    BackupStats stats;
    response->GetObjectParam("stats", static_cast<VXRDirectlySerializable*>(&stats));
    EXPECT_EQ(stats.currentBackupFiles, 12);
}

TEST_F(ManagerMethodTableTest, TimesAndRunsOfTheBackupSchedule)
{
    // A scheduled job: "return" false with its time as an int and its name.
    manager.nextJob = std::make_pair(1700000000L, std::string("Nightly & more"));
    // "return" is false when there is a job and true when there is none. The time fits an int, as
    // 1700000000 is below 2147483647, and S encodes the & in the expected name just as the answer
    // must.
    EXPECT_EQ(Answer("mgr.GetNextBackupJobInfo"),
              Response(I("time", 1700000000) + S("name", "Nightly & more") + B("return", false)));

    // A newer run: the time moves on and the run travels as the backup-log struct.
    BackupLog run;
    run.backupID = 1700000100;
    run.startTime = 1700000100;
    run.duration = 30;
    run.totalFileCount = 9;
    // Needs more than 32 bits, so a run written with a plain int for this field would not come
    // back equal.
    run.backupFileSize = 6000000000L;
    // The job name is a fixed character array; snprintf cuts a longer name to fit and terminates
    // it.
    std::snprintf(run.jobName, sizeof(run.jobName), "%s", "Nightly");
    manager.lastRun = run;
    manager.lastRunTime = 1700000200;
    std::unique_ptr<VXRMethodResponse> response = Parsed("mgr.GetLastBackupLogEntry", I("lastModifiedTime", 100));
    // The caller sent 100 and receives the time of the newer run, which it can send with its next
    // query.
    EXPECT_EQ(response->GetIntParam("lastModifiedTime"), 1700000200);
    // The caller owns the value it gets from GetValueParam. It is held in a pointer here because
    // the struct read on the next line lives inside it.
    std::unique_ptr<VXRValue> value(response->GetValueParam("backup"));
    BackupLog back = BackupLogFromVXRStruct(*value->GetCheckedStruct());
    EXPECT_EQ(back.backupID, 1700000100);
    EXPECT_EQ(back.totalFileCount, 9);
    EXPECT_EQ(back.backupFileSize, 6000000000L);
    EXPECT_STREQ(back.jobName, "Nightly");
}

// Looks at the records the manager kept after the call, not just at the call text, which shows
// little more than the number of files.
TEST_F(ManagerMethodTableTest, RecordsHandedInReachTheManagerWhole)
{
    Answer("mgr.StartBlockRestore", I("bucketID", 4) + S("backupGUID", "g1") + RestoreListParam());
    ASSERT_NE(manager.lastRestoreList, nullptr);
    const _RestoreFileInfo* file = manager.lastRestoreList->GetFiles().BeginIteration();
    ASSERT_NE(file, nullptr);
    // The path given to AddRestoreFile is split after its last slash: "/docs/report.odt" becomes
    // "/docs/" and "report.odt". The directory keeps its slash, and the local path is divided in
    // the same way.
    EXPECT_STREQ(file->remotePath, "/docs/");
    EXPECT_STREQ(file->remoteFileName, "report.odt");
    EXPECT_STREQ(file->localPath, "/home/user/");
    manager.lastRestoreList->GetFiles().CancelIteration();

    DeletedFileList deleted(4, 9);
    deleted.AddDeletedFile("/docs/gone.txt", false);
    CStr text;
    deleted.SaveToXML(text);
    Answer("mgr.StartBackupCleanup", S("list", std::string(text)));
    ASSERT_NE(manager.lastDeletedList, nullptr);
    CStr back;
    // The received list is written out again and compared with the text that was sent, which
    // covers its ids and its entry at once.
    manager.lastDeletedList->SaveToXML(back);
    EXPECT_EQ(std::string(back), std::string(text));

    // Optional texts and the key list: absent ones reach the manager as none.
    manager.calls.clear();
    // The old password is present but empty and must arrive as "", not as null, which stands for a
    // parameter left out. The keys arrive in the order of the array.
    Answer("mgr.ChangeBucketPassword", I("bucketID", 4) + S("oldPassword", "") + S("password", "new") +
                                           B("encryptFilenames", true) +
                                           Param("legacyKeys", "<array><data><value><string>k1</string></value>"
                                                               "<value><string>k2</string></value></data></array>"));
    EXPECT_EQ(manager.calls,
              std::vector<std::string>{"ChangeBucketPassword(4, \"\", \"new\", true, [\"k1\", \"k2\"])"});
}

// Makes one manager operation fail per round and expects its exception to reach the caller
// unchanged.
TEST_F(ManagerMethodTableTest, FailuresOfTheManagerPassThrough)
{
    // The disk only read for the check is deleted by the handler also when the check throws;
    // the disk handed to AddBucket is the manager's from the call on, failure or not.
    for (const char* operation : {"CheckBucketPassword", "AddBucket", "StartLegacyRestore"}) {
        SCOPED_TRACE(operation);
        // Replaces the name from the round before, so one operation fails at a time.
        manager.failOperation = operation;
        manager.makeVaultList = [] {
            auto* list = new BackupVaultInfoList();
            list->PutRear(new BackupVaultInfo());
            return list;
        };
        std::string method = std::string("mgr.") + operation;
        // Each operation gets parameters that parse. Otherwise the exception would come from the
        // parser and the manager's failure would not be tested.
        std::string params = method == "mgr.CheckBucketPassword"
                                 ? S("configuration", kDiskDocument) + S("password", "p")
                             : method == "mgr.AddBucket"          ? S("configuration", kDiskDocument)
                             : method == "mgr.StartLegacyRestore" ? I("bucketID", 4) + RestoreListParam()
                                                                  : I("bucketID", 4);
        CVException e = Failure(method, params);
        // This code and the text below belong to the manager's injected failure; a parse error
        // would carry xXMLParseFailed instead.
        EXPECT_EQ(e.code, xNotSupported);
        EXPECT_EQ(std::string(e.errorDetails), "test failure");
    }
}

}  // namespace
