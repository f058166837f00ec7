// The monitor's logger proxy against the service's real RPC object and a real logger reading
// real log files (over HTTP and over the relay), and against canned answers for what the
// service's logger never writes (texts longer than a record holds, absent attributes, answers
// that are not XML). Failures: unreachable service, a logger the service no longer has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CVLoggerProxy.h"
#include "FoundationTestUtil.h"
#include "ServiceBench.h"
#include "VelmorLogger.h"

using servicebench::CannedTransport;
using servicebench::Carrier;
using servicebench::Reports;
using servicebench::ReturnText;
using servicebench::ServiceBench;

namespace {

// One summary as a line with every field.
std::string Line(const BackupLog& r)
{
    // An empty text leaves two bars next to each other, so a record of zeros and empty texts gives
    // 0|0|0||0|0|0|0|0||. That keeps an absent text distinguishable from a shifted field.
    return std::to_string(r.backupID) + "|" + std::to_string(r.startTime) + "|" + std::to_string(r.duration) + "|" +
           r.bucket + "|" + std::to_string(r.totalFileCount) + "|" + std::to_string(r.totalBackupSize) + "|" +
           std::to_string(r.backupFileCount) + "|" + std::to_string(r.backupFileSize) + "|" +
           std::to_string(r.errorCount) + "|" + r.result + "|" + r.jobName;
}

// The list stays with the caller and must not be null; the walk hands each record back to NextItem
// to reach its successor, so the order of the result is the order of the list.
std::vector<std::string> Lines(BackupLogList* list)
{
    std::vector<std::string> lines;
    for (BackupLog* record = list->BeginIteration(); record != nullptr; record = list->NextItem(record)) {
        lines.push_back(Line(*record));
    }
    return lines;
}

// The operation type is written as its number, which is why an entry logged as Write starts with 1
// in the expectations.
std::vector<std::string> Lines(const OperationLog& log)
{
    std::vector<std::string> lines;
    const auto& list = log.GetOperations();
    for (_OperationInfo* op = list.BeginIteration(); op != nullptr; op = list.NextItem(op)) {
        lines.push_back(std::to_string(static_cast<int>(op->opType)) + "|" + op->bucket + "|" + op->remotePath + "|" +
                        std::to_string(op->fileSize) + "|" + std::to_string(op->amountTransferred) + "|" +
                        std::to_string(op->startTime) + "|" + std::to_string(op->duration) + "|" + op->result + "|" +
                        op->details);
    }
    return lines;
}

// ---------------------------------------------------------------------------------------------
// Against the service's logger

class CVLoggerProxyServiceTest : public ::testing::TestWithParam<Carrier> {
protected:
    void SetUp() override
    {
        // The cache directory goes in with a trailing slash, exactly the text the test later gives
        // to LogFolderInCache. If the two differed, the test's writer and the service's logger
        // would work in different folders.
        m_Bench = std::make_unique<ServiceBench>(GetParam());
        auto configuration = std::make_unique<GlobalConfig>();
        configuration->cacheDirectory.value = (m_Cache.Path() + "/").c_str();
        m_Bench->host.current->activeConfiguration = std::move(configuration);
        m_Bench->Hello();
    }
    // The bench goes while the temporary cache folder still exists, so the service side is never
    // left with a log folder that has been removed.
    void TearDown() override { m_Bench.reset(); }

    testutil::TempDir m_Cache;
    std::unique_ptr<ServiceBench> m_Bench;
    // The number StartBackupJob gave to the run; it selects the run's log and is the first field
    // of the expected summary.
    int m_Run = 0;
};

// The log files are written first by a logger of the test's own, then read only through the proxy,
// so each value crosses a file, the service and the carrier before it is compared.
TEST_P(CVLoggerProxyServiceTest, ReadsTheServiceLogsAndRemovesItsLoggerWhenDestroyed)
{
    // What the service's own logger wrote: a daily log and one run with its log and summary.
    // The run began after January 2038 and moved more than 4 GiB.
    const int64_t start = 2200000000LL;
    {
        // The writer lives in an inner scope and closes its logs there, so the files are complete
        // before the proxy asks for them.
        VelmorLogger writer(VelmorLogger::kKeepForever);
        writer.SetLogDirectory(VelmorLogger::LogFolderInCache((m_Cache.Path() + "/").c_str()));
        // Run number 0 puts the entry in the daily log. The path holds characters that XML must
        // escape, and both sizes are above 4294967295, so a 32-bit step on the way would change
        // them.
        writer.LogOperation(0, Write, "photos", "/a & <b>.jpg", 5000000000LL, 4999999999LL, 1700000000, 3, "OK", "");
        int run = writer.StartBackupJob();
        // The details contain a comma, which would split the field in a comma-separated file if it
        // were not kept together.
        writer.LogOperation(run, Write, "photos", "/docs/x.txt", 10, 10, 1700000001, 1, "xFileOpenFailed",
                            "Error, opening");
        // The start of 2200000000 is above 2147483647, the largest signed 32-bit value, so it
        // would come back negative if it were read as one.
        writer.FinishBackupJob(run, start, 42, "photos & co", 100, 6000000000LL, 2, 5000000001LL, 1,
                               "Completed with errors", "Nightly <main>");
        writer.CloseLogs();
        m_Run = run;
    }

    std::unique_ptr<CVLoggerProxy> proxy(CVLoggerProxy::Create());
    int handle = proxy->GetObjectHandle();
    // The handle is looked up on the service side, which shows that Create made a real logger
    // there and not just a local object.
    ASSERT_NE(nullptr, m_Bench->ObjectOf<VelmorLogger>(handle));

    // The time the proxy reports is the modification time of the summary file, so it is compared
    // with what the file system says about that file.
    struct stat info {};
    ASSERT_EQ(0, stat((m_Cache / "logs/backuplog.csv").c_str(), &info));
    EXPECT_EQ(static_cast<int64_t>(info.st_mtime), proxy->GetLastModifiedTime());

    // The caller owns the returned list. One name is expected although a run was logged too: the
    // run's log is not part of this enumeration.
    std::unique_ptr<FoundFileList> files(proxy->EnumerateOperationLogFiles());
    std::vector<std::string> names;
    for (VFoundFile* file = files->BeginIteration(); file != nullptr; file = files->NextItem(file)) {
        names.push_back(file->fileName);
    }
    ASSERT_EQ(1u, names.size());
    // A search from the end limited to position 0 can only match at the start, so this tests the
    // prefix; the rest of the name is left open.
    EXPECT_EQ(0u, names[0].rfind("daily-", 0)) << names[0];

    std::unique_ptr<OperationLog> daily(proxy->LoadOperationLog(names[0].c_str()));
    // The log files keep an empty field as one space.
    EXPECT_EQ((std::vector<std::string>{"1|photos|/a & <b>.jpg|5000000000|4999999999|1700000000|3|OK| "}),
              Lines(*daily));
    std::unique_ptr<OperationLog> runLog(proxy->LoadBackupOperationLog(m_Run));
    EXPECT_EQ((std::vector<std::string>{"1|photos|/docs/x.txt|10|10|1700000001|1|xFileOpenFailed|Error, opening"}),
              Lines(*runLog));

    std::unique_ptr<BackupLogList> runs(proxy->LoadBackupLog());
    EXPECT_EQ((std::vector<std::string>{std::to_string(m_Run) +
                                        "|2200000000|42|photos & co|100|6000000000|2|5000000001|1|"
                                        "Completed with errors|Nightly <main>"}),
              Lines(runs.get()));

    // A name that is not a log of the folder is refused by the service, and the refusal arrives.
    try {
        // The result is held so that it would be freed if the read succeeded. The explicit catch
        // is needed because the code is checked, not just the fact of a throw.
        std::unique_ptr<OperationLog> outside(proxy->LoadOperationLog("../../etc/passwd"));
        ADD_FAILURE() << "a file outside the log folder was read";
    } catch (const CVException& e) {
        EXPECT_EQ(xInvalidFilename, e.code);
    }

    // The handle was copied to an integer earlier, so it can still be looked up once the proxy is
    // gone.
    proxy.reset();
    EXPECT_EQ(nullptr, m_Bench->ObjectOf<VelmorLogger>(handle));
}

// The same dead handle is used in a load, which throws the service's refusal, and in the time
// query, which returns 0 and leaves a report instead.
TEST_P(CVLoggerProxyServiceTest, ALoggerTheServiceNoLongerHasFailsEachCall)
{
    std::unique_ptr<CVLoggerProxy> proxy(CVLoggerProxy::Create());
    // As after a restart of the service: the handle names nothing.
    CVLoggerProxy stale(proxy->GetObjectHandle());
    proxy.reset();
    // Capturing starts after the first proxy is gone. The stale proxy is declared earlier and
    // therefore destroyed later, so its own farewell to the service does not count among the lines
    // checked here.
    Reports reports;
    velmorDebugLevel = 4;
    try {
        std::unique_ptr<BackupLogList> runs(stale.LoadBackupLog());
        ADD_FAILURE() << "a stale handle was served";
    } catch (const CVException& e) {
        EXPECT_EQ(xBadObjectHandle, e.code);
    }
    EXPECT_EQ(0, stale.GetLastModifiedTime());
    // Two calls failed but one line is expected: the load hands its failure to the caller and does
    // not report it as well.
    ASSERT_EQ(1u, reports.Lines().size());
    EXPECT_EQ(0u, reports.Lines()[0].rfind("1 XML-RPC error: 111", 0)) << reports.Lines()[0];
}

// Each parameterised test runs once per carrier, so both must give the same results.
INSTANTIATE_TEST_SUITE_P(Carriers, CVLoggerProxyServiceTest, ::testing::Values(Carrier::HTTP, Carrier::Relay),
                         servicebench::CarrierName);

// ---------------------------------------------------------------------------------------------
// Against canned answers

class CVLoggerProxyAnswerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An answer for logger.Delete is scripted up front because a proxy sends that call from
        // its destructor, and the tests that are about loads should not see it fail.
        m_Transport = new CannedTransport();
        servicebench::InstallTransport(m_Transport);
        m_Transport->answers["logger.Delete"].push_back(servicebench::ResponseText({}));
    }
    void TearDown() override { servicebench::InstallTransport(nullptr); }

    // Kept to script answers and to read the recorded calls after the transport has been
    // installed.
    CannedTransport* m_Transport;
};

// Three entries are answered: one with overlong texts, one without attributes and one under
// another element name, which is still read as an entry.
TEST_F(CVLoggerProxyAnswerTest, EntriesAreCutToTheirRoomAndAbsentAttributesAreZeroOrEmpty)
{
    const std::string bucket200(200, 'b');
    const std::string result100(100, 'r');
    const std::string job80(80, 'j');
    // The start time is 2200000000 wrapped into a signed 32-bit number: -2094967296 + 4294967296 =
    // 2200000000. The file size 4294967297 would shrink to 1 if it passed through 32 bits.
    m_Transport->answers["logger.LoadBackupLog"].push_back(ReturnText(
        "<backupLog>"
        "<entry backupID='7' startTime='-2094967296' duration='5' bucket='" + bucket200 +
        "' totalFileCount='3' totalBackupSize='5000000000' backupFileCount='2' backupFileSize='4294967297' "
        "errorCount='1' result='" + result100 + "' jobName='" + job80 + "'/>"
        "<entry/>"
        "<anything backupID='9' jobName='short'/>"
        "</backupLog>"));
    CVLoggerProxy proxy(3);
    std::unique_ptr<BackupLogList> runs(proxy.LoadBackupLog());
    // The texts of 200, 100 and 80 characters come back with 128, 64 and 64.
    EXPECT_EQ((std::vector<std::string>{"7|2200000000|5|" + bucket200.substr(0, 128) + "|3|5000000000|2|4294967297|1|" +
                                            result100.substr(0, 64) + "|" + job80.substr(0, 64),
                                        "0|0|0||0|0|0|0|0||", "9|0|0||0|0|0|0|0||short"}),
              Lines(runs.get()));
    // A recorded call is the method name followed by its wait. The text sent must also carry the
    // handle 3 the proxy was built with.
    EXPECT_EQ("logger.LoadBackupLog 60", m_Transport->calls[0]);
    EXPECT_NE(std::string::npos, m_Transport->texts[0].find("<param name=\"objectHandle\"><value><int>3</int>"));
}

// An empty document is a valid answer and gives an empty list, not null; text that is not XML must
// throw.
TEST_F(CVLoggerProxyAnswerTest, AnswersThatAreNotXMLFailWithTheirOperationsText)
{
    m_Transport->answers["logger.LoadBackupLog"].push_back(ReturnText("<backupLog></backupLog>"));
    CVLoggerProxy proxy(3);
    std::unique_ptr<BackupLogList> empty(proxy.LoadBackupLog());
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, empty->Count());

    // Clearing first makes the malformed text the only answer left for the method, whatever was
    // queued before.
    for (const char* method : {"logger.LoadBackupLog", "logger.EnumerateOperationLogFiles", "logger.LoadOperationLog",
                               "logger.LoadBackupOperationLog"}) {
        m_Transport->answers[method].clear();
        m_Transport->answers[method].push_back(ReturnText("not <xml"));
    }
    struct Case {
        std::function<void()> call;
        const char* prefix;
    };
    // Each call deletes its result, so nothing leaks if a load should succeed against expectation.
    // Two of the loads share one prefix.
    const std::vector<Case> cases = {
        {[&] { delete proxy.LoadBackupLog(); }, "Unable to parse backup log: "},
        {[&] { delete proxy.EnumerateOperationLogFiles(); }, "Error parsing operation log: "},
        {[&] { delete proxy.LoadOperationLog("daily-20261214.csv"); }, "Error parsing operation log: "},
        {[&] { delete proxy.LoadBackupOperationLog(5); }, "Error parsing backup operation log: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch (const CVException& e) {
            // The code alone would not tell the operations apart, so the text must start with the
            // operation's own words and go on beyond them.
            EXPECT_EQ(xXMLParseFailed, e.code);
            std::string text = e.errorDetails.GetString();
            EXPECT_EQ(0u, text.rfind(c.prefix, 0)) << text;
            EXPECT_GT(text.size(), strlen(c.prefix)) << "the parser's error is missing";
        }
    }
}

TEST_F(CVLoggerProxyAnswerTest, AnUnreachableServiceFailsCreateAndTheLoadsButNotTheTimeOrTheDestructor)
{
    Reports reports;
    velmorDebugLevel = 4;
    // This also drops the answer for logger.Delete, so from here on no method has an answer and
    // each call fails in transport.
    m_Transport->answers.clear();
    try {
        std::unique_ptr<CVLoggerProxy> proxy(CVLoggerProxy::Create());
        ADD_FAILURE() << "a proxy was made";
    } catch (const CVException& e) {
        EXPECT_EQ(xServiceTransport, e.code);
        EXPECT_STREQ("Transport error during logger.Create", e.errorDetails.GetString());
    }
    {
        // The inner scope makes the destructor run before the reports are compared; a failure
        // there must be reported and not thrown.
        CVLoggerProxy proxy(4);
        EXPECT_EQ(0, proxy.GetLastModifiedTime());
        EXPECT_THROW(delete proxy.LoadBackupLog(), CVException);
    }
    // The time query reports with type 1 and the destructor with type 2. Create and the load are
    // missing here because they threw.
    EXPECT_EQ((std::vector<std::string>{"1 XML-RPC error: 110 Transport error during logger.GetLastModifiedTime",
                                        "2 Error: 110 Transport error during logger.Delete"}),
              reports.Lines());
    // Failed calls are recorded too. The single logger.Delete belongs to the proxy built on handle
    // 4: a Create that failed has no logger to remove.
    EXPECT_EQ((std::vector<std::string>{"logger.Create 60", "logger.GetLastModifiedTime 60", "logger.LoadBackupLog 60",
                                        "logger.Delete 60"}),
              m_Transport->calls);
}

}  // namespace
