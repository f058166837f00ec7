// The event notifications of vault operations: the JSON document exactly as the event service
// receives it from a fake of that service on 127.0.0.1, one uuid for every event about an
// operation, the job each kind of operation names, escaping of every text, and the login ticket
// kept out of the debug output when the service cannot be reached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "BackupOperation.h"
#include "BackupOperationEvent.h"
#include "BackupUtil.h"
#include "CVConfiguration.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "RestoreFileList.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTrustedRoots.h"

using corvane_test::FakeRequest;
using corvane_test::FakeService;

namespace {

// The quote inside the ticket makes missing escaping visible. The part before it reads the same
// raw or escaped, which the debug output test relies on.
const char kTicket[] = "TICKET-7f3a\"marker";
const char kVault[] = "5d1f00aa-vault";
const int64_t kNow = 1700000123;

// Returns a heap object that the tests pass on to an operation or a job list and do not delete
// themselves. The interval shows up in the document as a number: daily as 5, weekly as 6.
BackupJobConfig* Job(const char* name, int archiveDays, BackupInterval interval)
{
    BackupJobConfig* job = new BackupJobConfig();
    job->jobName.value = name;
    job->archiveCleanupConfig.archiveDuration.value = archiveDays;
    job->schedule.interval.value = interval;
    return job;
}

// The text is passed as a C string, so a case with a zero byte inside would be cut there.
std::string Escaped(const std::string& text)
{
    return std::string(EscapeJSONText(text.c_str()));
}

// The document's fixed tail after "computer_name", with this machine's key.
std::string Expected(const std::string& uuid, const std::string& jobPart, const std::string& result)
{
    // The pieces are joined without separators: jobPart has to end with a comma, while result is
    // either empty or starts with one. The ticket and computer name are written here in their
    // escaped form.
    return "{\"loginticket\":\"TICKET-7f3a\\\"marker\",\"uuid\":\"" + uuid +
           "\",\"bucket_name\":\"advbucket\",\"backup_guid\":\"5d1f00aa-vault\"," + jobPart + "\"machine_id\":\"" +
           std::string(GetMachineKey()) +
           "\",\"computer_name\":\"host \\\\ one\",\"product_id\":14,\"product_version\":110,\"platform_id\":4,"
           "\"timestamp\":1700000123" +
           result + "}";
}

// Sends events from real operation objects through a test disk to a fake service and hands back
// the requests that arrived. The constructor points process-wide settings at the fake, and the
// destructor takes them back while the members still exist, so later tests do not reach for a
// service that is gone.
class BackupOperationEventTest : public ::testing::Test {
protected:
    BackupOperationEventTest() : m_Clock(kNow), m_Disk(&m_Store)
    {
        VelmorTrustedRoots::SetTestAuthority(m_Fake.AuthorityPEM().c_str());
        BackupUtil::SetEventHost(m_Fake.HostPort().c_str());
        // The route names only the path. The tag and message in the query string still reach it
        // and stay visible in the recorded request.
        m_Fake.SetRoutes(R"([{"method": "POST", "path": "/api/event", "body": "{}"}])");
        m_Disk.Global().loginTicket.value = kTicket;
        // The value holds a single backslash, which the document must carry doubled.
        m_Disk.Global().computerName.value = "host \\ one";
        m_Disk.Configure(m_Folder.Path());
    }
    ~BackupOperationEventTest() override
    {
        SetDebugMonitorApp(nullptr);
        BackupUtil::SetEventHost(nullptr);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    void Send(BackupOperation& operation, const char* category, const char* state, const char* text)
    {
        BackupOperationEvent::Send(&m_Disk, kVault, &operation, category, state, text);
    }

    // The tests call this straight after Send, without waiting, and index the result in the order
    // of sending.
    std::vector<FakeRequest> Events() { return m_Fake.RequestsTo("/api/event"); }

    testutil::CleanDebugSink m_Sink;
    testutil::FixedClock m_Clock;
    testutil::TempDir m_Folder;
    // Has to stay above m_Disk, which is constructed with its address; members are destroyed in
    // reverse, so the disk goes before its storage.
    MemoryStorageRequest m_Store;
    disktest::AdvTestDisk m_Disk;
    FakeService m_Fake;
};

TEST_F(BackupOperationEventTest, BackupRunEventsCarryTheJobAndOneUuid)
{
    BackupOperationRunBackup run(Job("Nightly", 30, BackupIntervalDaily));
    // The removed file count and the error count are left unset on purpose, and the report must
    // still list them as 0.
    run.totalFileCount = 3;
    run.rawBackupSize = 300;
    run.rawUploadSize = 200;
    run.compressedUploadSize = 150;
    run.updatedFileCount = 2;
    run.backupDBSize = 4096;
    Send(run, "backup", "started", "");
    Send(run, "backup", "success", run.GetReportString());

    std::vector<FakeRequest> events = Events();
    ASSERT_EQ(2u, events.size());
    // A UUID in its usual text form has 36 characters: 32 hex digits and four hyphens. Both
    // documents below are built with this one value.
    std::string uuid = run.uuid;
    ASSERT_EQ(36u, uuid.size());
    const std::string job = "\"backup_job_name\":\"Nightly\",\"retention_period\":30,\"backup_schedule\":5,"
                            "\"backup_job_config_count\":1,";
    EXPECT_EQ("POST", events[0].Get("method"));
    // The category and the state travel in the query string as tag and message, not in the body.
    EXPECT_EQ("/api/event?tag=backup&message=started", events[0].Get("path"));
    EXPECT_EQ("application/json", events[0].Header("content-type"));
    // No text: no result member, the document ends with the time.
    EXPECT_EQ(Expected(uuid, job, ""), events[0].Get("body"));
    EXPECT_EQ("/api/event?tag=backup&message=success", events[1].Get("path"));
    // The report string holds only the members; Send puts braces around them and names the object
    // after the category, here backup_result.
    EXPECT_EQ(Expected(uuid, job,
                       ",\"backup_result\":{\"total_file_count\":3,\"raw_backup_size\":300,\"raw_upload_size\":200,"
                       "\"compressed_upload_size\":150,\"updated_file_count\":2,\"removed_file_count\":0,"
                       "\"backup_db_size\":4096,\"error_count\":0}"),
              events[1].Get("body"));

    // Another operation draws its own.
    BackupOperationRunBackup other(Job("Nightly", 30, BackupIntervalDaily));
    Send(other, "backup", "started", "");
    EXPECT_NE(uuid, std::string(other.uuid));
}

TEST_F(BackupOperationEventTest, EachKindNamesItsJobOrNone)
{
    // Ends right after the colon of the job count, so each case adds its own number and comma.
    const std::string none =
        "\"backup_job_name\":\"\",\"retention_period\":0,\"backup_schedule\":-1,\"backup_job_config_count\":";
    BackupJobConfigList* three = new BackupJobConfigList();
    three->PutRear(Job("a", 1, BackupIntervalHourly));
    three->PutRear(Job("b", 2, BackupIntervalHourly));
    three->PutRear(Job("c", 3, BackupIntervalHourly));
    BackupOperationGarbageCollection cleanupOfThree(three);
    BackupJobConfigList* one = new BackupJobConfigList();
    // A list of one job is named in full, while the list of three above gives only its count. The
    // retention of -1 must arrive unchanged, not as 0.
    one->PutRear(Job("Weekly docs", -1, BackupIntervalWeekly));
    BackupOperationGarbageCollection optimisation(one);
    optimisation.isOptimization = true;
    optimisation.ChangeOpType(BackupOptimization);
    BackupOperationRestore restore(new RestoreFileList());
    BackupOperationCleanupChunkValidation validation(kVault);
    // A search names no job although it carries one.
    BackupOperationRunBackupSearch search(Job("Nightly", 30, BackupIntervalDaily), nullptr, 9);

    // Events are checked by position further down, so these calls and the expectations must keep
    // the same order.
    Send(cleanupOfThree, "cleanup", "started", "");
    Send(optimisation, "cleanup", "started", "");
    Send(restore, "restore", "success", restore.GetReportString());
    Send(validation, "validation", "success", validation.GetReportString1());
    Send(search, "backup", "started", "");

    std::vector<FakeRequest> events = Events();
    ASSERT_EQ(5u, events.size());
    EXPECT_EQ(Expected(cleanupOfThree.uuid, none + "3,", ""), events[0].Get("body"));
    EXPECT_EQ(Expected(optimisation.uuid,
                       "\"backup_job_name\":\"Weekly docs\",\"retention_period\":-1,\"backup_schedule\":6,"
                       "\"backup_job_config_count\":1,",
                       ""),
              events[1].Get("body"));
    EXPECT_EQ("/api/event?tag=restore&message=success", events[2].Get("path"));
    // No job list is involved here, yet the count is 1 and not 0; the validation and the search
    // below report the same.
    EXPECT_EQ(Expected(restore.uuid, none + "1,",
                       ",\"restore_result\":{\"items_to_restore\":0,\"items_restored\":0,\"total_restore_size\":0,"
                       "\"error_count\":0}"),
              events[2].Get("body"));
    EXPECT_EQ(Expected(validation.uuid, none + "1,",
                       ",\"validation_result\":{\"cleanup_chunk_count\":0,\"missing_chunk_count\":0,"
                       "\"missing_block_count\":0,\"missing_file_count\":0}"),
              events[3].Get("body"));
    EXPECT_EQ(Expected(search.uuid, none + "1,", ""), events[4].Get("body"));
}

TEST_F(BackupOperationEventTest, AFailureMessageArrivesEscaped)
{
    BackupOperationRunBackup run(Job("Docs \"A\"", 30, BackupIntervalDaily));
    CVException failure;
    try {
        // The message tries to close its own string and add a second error_code member. Escaped
        // properly, it stays one string value.
        CV_THROW(xFileOpenFailed, "Cannot open \"/home/u/a\\b.txt\"\n\",\"error_code\":\"x");
    } catch (CVException& e) {
        // Copied out of the handler, so the event is sent after the exception has been dealt with.
        failure = e;
    }
    Send(run, "backup", "failed", run.GetErrorString(failure));

    std::vector<FakeRequest> events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("/api/event?tag=backup&message=failed", events[0].Get("path"));
    // The details must be escaped exactly once: a second pass over the finished report would
    // double the backslashes and break its own quotes.
    EXPECT_EQ(Expected(run.uuid,
                       "\"backup_job_name\":\"Docs \\\"A\\\"\",\"retention_period\":30,\"backup_schedule\":5,"
                       "\"backup_job_config_count\":1,",
                       ",\"backup_result\":{\"error_code\":\"xFileOpenFailed\",\"error_details\":"
                       "\"Cannot open \\\"/home/u/a\\\\b.txt\\\"\\n\\\",\\\"error_code\\\":\\\"x\"}"),
              events[0].Get("body"));
}

TEST_F(BackupOperationEventTest, TheLoginTicketNeverReachesTheDebugOutput)
{
    testutil::RecordingEventSink sink;
    // Threads the failure starts (the Internet check) may still write after the test: they
    // must find the previous sink, not this one gone.
    struct SinkScope {
        // The scope is declared after the sink and is therefore destroyed first, so the previous
        // sink is back in place before this one goes away.
        explicit SinkScope(IDebugEventSink* sink) : previous(SetDebugMonitorApp(sink)) {}
        ~SinkScope() { SetDebugMonitorApp(previous); }
        IDebugEventSink* previous;
    } scope(&sink);
    velmorDebugLevel = 5;
    // The job name repeats the ticket text, so it is in the document twice. Blanking only the
    // loginticket member in the output would still leave the marker in backup_job_name.
    BackupOperationRunBackup run(Job(kTicket, 30, BackupIntervalDaily));

    // Delivered, and then with the service gone.
    Send(run, "backup", "started", "");
    BackupUtil::SetEventHost("127.0.0.1:9");
    // Nothing here catches an exception, so a failed delivery has to end inside Send; otherwise
    // the test fails at this call.
    Send(run, "backup", "aborted", run.GetErrorString(CVException(xOperationAborted)));

    // Only the first event arrived, which shows that the second one really took the failure path.
    ASSERT_EQ(1u, Events().size());
    // Without this check the loop over the lines could pass by having nothing to look at.
    ASSERT_FALSE(sink.lines.empty());  // the failure was written down
    // Stops before the quote, so it matches the ticket both raw and escaped.
    const std::string marker = "TICKET-7f3a";
    for (const std::string& line : sink.lines) {
        EXPECT_EQ(std::string::npos, line.find(marker)) << line;
    }
    for (const auto& report : sink.reports) {
        EXPECT_EQ(std::string::npos, report.text.find(marker)) << report.text;
    }
}

TEST(BackupEventDocumentTest, TextsAreEscapedAsJsonStrings)
{
    struct Case {
        std::string text;
        std::string escaped;
    };
    // The slash, the byte 0x7f and valid multi-byte characters pass unchanged. In malformed input
    // each bad byte gets its own replacement: the two bytes of the cut sequence give two, the four
    // bytes past the last code point give four.
    const Case cases[] = {
        {"plain", "plain"},
        {"a\"b\\c/d", "a\\\"b\\\\c/d"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate,
        // a value past U+10FFFF.
        {"a\x80z", "a\\ufffdz"},
        {"a\xe2\x82", "a\\ufffd\\ufffd"},
        {"\xc0\xaf", "\\ufffd\\ufffd"},
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.escaped, Escaped(c.text)) << c.text;
    }
    // Null is accepted and gives an empty string, not the word null.
    EXPECT_EQ("", std::string(EscapeJSONText(nullptr)));
}

TEST(BackupEventDocumentTest, EveryTextMemberIsEscaped)
{
    // The document is built from plain settings, so neither a disk nor a service is needed. Each
    // text has its own letter, quote and digit, which exposes a swapped member as well as an
    // unescaped one.
    BackupEventSettings settings;
    settings.loginTicket = "t\"1";
    settings.bucketName = "b\"2";
    settings.vaultGUID = "g\"3";
    settings.jobName = "j\"4";
    settings.machineID = "m\"5";
    settings.computerName = "c\"6";
    settings.retentionPeriod = 7;
    settings.backupSchedule = 2;
    settings.jobCount = 1;
    settings.timestamp = 1700000000;
    // The last argument goes in as it is, because it already is JSON; only the texts are escaped.
    // The category "cleanup" turns into the member name cleanup_result.
    EXPECT_EQ("{\"loginticket\":\"t\\\"1\",\"uuid\":\"u\\\"0\",\"bucket_name\":\"b\\\"2\",\"backup_guid\":\"g\\\"3\","
              "\"backup_job_name\":\"j\\\"4\",\"retention_period\":7,\"backup_schedule\":2,"
              "\"backup_job_config_count\":1,\"machine_id\":\"m\\\"5\",\"computer_name\":\"c\\\"6\",\"product_id\":14,"
              "\"product_version\":110,\"platform_id\":4,\"timestamp\":1700000000,\"cleanup_result\":{\"n\":1}}",
              std::string(BackupOperationEvent::BuildDocument(settings, "u\"0", "cleanup", "\"n\":1")));
}

}  // namespace
