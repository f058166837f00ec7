// Tests of the backup reports and events against a fake of the maker's reporting and event
// services on 127.0.0.1: the request each sends, the zipped run log, the four attempts, the
// pauses through the job's semaphore and the stop on cancel.
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "BackupUtil.h"
#include "DiskTestUtil.h"
#include "FakeService.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorTrustedRoots.h"

using corvane_test::FakeRequest;
using corvane_test::FakeService;
using testutil::ReadFile;
using testutil::WriteFile;

namespace {

// Requests are matched by this prefix, as the recorded path goes on with the query.
const char kReportPath[] = "/services/submitbackupreport.ashx";
const int kRunId = 1700000000;
const char kRunLog[] = "1,disk,/docs/a.txt,10,10,1700000000,1,OK, ,\n"
                       "1,disk,/docs/b.txt,20,0,1700000000,2,xFileOpenFailed,Error opening b.txt,\n";

// The pauses between attempts, counted and skipped; or, with realWait, taken on the semaphore
// after telling the test that the pause began.
struct PauseRecorder {
    // Atomic because a report may run on another thread than the test reading these, as in
    // CancelDuringThePauseEndsTheRetries.
    static inline std::atomic<int> count{0};
    static inline std::atomic<int> milliseconds{0};
    static inline std::atomic<bool> realWait{false};
    static inline std::atomic<bool> waiting{false};
    static inline std::atomic<bool> woken{false};

    // Returns true if the semaphore was posted during the pause. Without realWait it answers false
    // at once, as a pause that ran its full time would, so retries cost no time.
    static bool Wait(VSemaphore* semaphore, int ms)
    {
        ++count;
        milliseconds = ms;
        if (!realWait) {
            return false;
        }
        // Raised before the wait starts. A post that arrives between the two is not lost, since
        // the semaphore keeps its count.
        waiting = true;
        bool posted = semaphore->TimedWait(ms);
        woken = posted;
        return posted;
    }
    // The fields are static and outlive a test, so they have to be cleared before the next one
    // counts.
    static void Reset()
    {
        count = 0;
        milliseconds = 0;
        realWait = false;
        waiting = false;
        woken = false;
    }
};

// One entry of a zip archive held in memory.
struct ZipContent {
    int entries = 0;
    std::string name;
    std::string data;
    std::string comment;
};

// Reads only the first entry; the entry count tells whether there were more. An archive that
// cannot be opened gives 0 entries and empty texts, so the caller's comparisons fail.
ZipContent Unzip(const std::string& archivePath)
{
    ZipContent content;
    unzFile zip = unzOpen(archivePath.c_str());
    if (zip == nullptr) {
        return content;
    }
    unz_global_info global;
    if (unzGetGlobalInfo(zip, &global) == UNZ_OK) {
        content.entries = static_cast<int>(global.number_entry);
        // The buffer is zeroed and its last byte held back, so the comment is terminated even when
        // it is cut off.
        char comment[256] = {};
        unzGetGlobalComment(zip, comment, sizeof(comment) - 1);
        content.comment = comment;
    }
    if (unzGoToFirstFile(zip) == UNZ_OK) {
        char name[256] = {};
        unz_file_info info;
        unzGetCurrentFileInfo(zip, &info, name, sizeof(name) - 1, nullptr, 0, nullptr, 0);
        content.name = name;
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            char buffer[4096];
            int n;
            // 0 marks the end of the entry and a negative value an error; both stop the loop and
            // leave what was read so far.
            while ((n = unzReadCurrentFile(zip, buffer, sizeof(buffer))) > 0) {
                content.data.append(buffer, static_cast<size_t>(n));
            }
            unzCloseCurrentFile(zip);
        }
    }
    unzClose(zip);
    return content;
}

class BackupReportTest : public ::testing::Test {
protected:
    // The members are built before this body runs, so the fake already has its port and authority
    // when the hosts are pointed at it. The settings are static ones that outlast the fixture,
    // which is why the destructor undoes them.
    BackupReportTest() : m_WakeUp(0), m_Abort(AbortReasonNone)
    {
        VelmorTrustedRoots::SetTestAuthority(m_Fake.AuthorityPEM().c_str());
        BackupUtil::SetReportHost(m_Fake.HostPort().c_str());
        BackupUtil::SetEventHost(m_Fake.HostPort().c_str());
        m_Fake.SetRoutes(R"([{"method": "POST", "path": "/services/submitbackupreport.ashx", "body": "OK"},
                             {"method": "POST", "path": "/api/event", "body": "{}"}])");
        PauseRecorder::Reset();
        m_PreviousWait = BackupUtil::SetReportWaitForTesting(&PauseRecorder::Wait);
        // The slash belongs to the value handed over as the cache directory; the run log lies in
        // logs/ below it.
        m_CacheDirectory = m_Folder.Path() + "/";
        mkdir((m_Folder / "logs").c_str(), 0700);
        WriteFile(RunLogPath(), kRunLog);
    }
    ~BackupReportTest() override
    {
        // Some tests hook a sink that is local to their body and leave it set; it is taken out
        // here.
        SetDebugMonitorApp(nullptr);
        BackupUtil::SetReportWaitForTesting(m_PreviousWait);
        BackupUtil::SetReportHost(nullptr);
        BackupUtil::SetEventHost(nullptr);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    std::string RunLogPath() const { return m_Folder / ("logs/backup-" + std::to_string(kRunId) + ".csv"); }

    // A report of a run that backed up `newFiles` files with `errors` errors.
    void Report(bool attachLog, int32_t newFiles, int32_t errors, int logNumber = kRunId)
    {
        // The disk name and the ticket hold a space, slashes, a plus and an equals sign, so the
        // expected URL shows how each is escaped. The byte total of 5000000000 needs more than 32
        // bits.
        BackupUtil::PrepareAndSubmitReport("My Disk/2", "Nightly", m_CacheDirectory.c_str(), "T1/+x=", nullptr,
                                           attachLog, logNumber, 1700000000, 42, 10, 5000000000LL, newFiles, 123,
                                           errors, "Completed with errors", &m_WakeUp, m_Abort, "host-1");
    }

    std::vector<FakeRequest> Reports()
    {
        std::vector<FakeRequest> reports;
        for (const FakeRequest& request : m_Fake.Requests()) {
            if (request.Get("path").rfind(kReportPath, 0) == 0) {
                reports.push_back(request);
            }
        }
        return reports;
    }

    testutil::CleanDebugSink m_Sink;
    testutil::TempDir m_Folder;
    FakeService m_Fake;
    std::string m_CacheDirectory;
    VSemaphore m_WakeUp;
    std::atomic<AbortOperationReason> m_Abort;
    BackupUtil::ReportWaitFunction m_PreviousWait;
};

TEST_F(BackupReportTest, ReportCarriesTheSummaryAndTheZippedRunLog)
{
    Report(true, 3, 1);

    auto reports = Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ("POST", reports[0].Get("method"));
    EXPECT_EQ("/services/submitbackupreport.ashx?loginticket=T1%2f%2bx%3d&bucketname=My+Disk%2f2&jobname=Nightly"
              "&computername=host-1&starttime=1700000000&duration=42&totalfiles=10&totalbytes=5000000000"
              "&totalnewfiles=3&totalnewbytes=123&totalerrors=1&result=Completed+with+errors",
              reports[0].Get("path"));

    std::string received = m_Folder / "received.zip";
    ASSERT_TRUE(WriteFile(received, reports[0].Get("body")));
    // The length the fake recorded equals the size of the saved body, so the binary archive was
    // not cut short at a NUL.
    EXPECT_EQ(std::to_string(ReadFile(received).size()), reports[0].Get("length"));
    ZipContent zip = Unzip(received);
    EXPECT_EQ(1, zip.entries);
    EXPECT_EQ("backup.csv", zip.name);
    EXPECT_EQ(kRunLog, zip.data);
    EXPECT_EQ("No Comment", zip.comment);

    // The zip made for the report is gone; the run log stays.
    EXPECT_FALSE(FileExistsUTF8((RunLogPath() + ".zip").c_str()));
    EXPECT_EQ(kRunLog, ReadFile(RunLogPath()));
}

TEST_F(BackupReportTest, BodyIsEmptyWhenThereIsNothingToShow)
{
    struct Case {
        bool attachLog;
        int32_t newFiles;
        int32_t errors;
    };
    // The first case wants the log but has no new file and no error; the second has both but does
    // not want the log. Either way no archive is made, so log number 0 is accepted, unlike in
    // MissingLogNumberIsRefused.
    for (const Case& c : {Case{true, 0, 0}, Case{false, 3, 1}}) {
        SCOPED_TRACE(std::to_string(c.attachLog) + " " + std::to_string(c.newFiles) + " " + std::to_string(c.errors));
        m_Fake.ClearRequests();
        Report(c.attachLog, c.newFiles, c.errors, 0);
        auto reports = Reports();
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ("0", reports[0].Get("length"));
        EXPECT_FALSE(FileExistsUTF8((RunLogPath() + ".zip").c_str()));
    }
}

TEST_F(BackupReportTest, MissingLogNumberIsRefused)
{
    try {
        // A new file with the log wanted means an archive must be made, and that needs a log
        // number. ADD_FAILURE does not leave the test, so the check for requests still runs.
        Report(true, 1, 0, 0);
        ADD_FAILURE() << "reported without a log number";
    } catch (const CVException& e) {
        EXPECT_EQ(xAssertFailed, e.code);
        EXPECT_STREQ("usedBackupID != 0", e.errorDetails.GetString());
    }
    EXPECT_TRUE(Reports().empty());
}

TEST_F(BackupReportTest, LogThatCannotBeZippedSendsNoReport)
{
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    velmorDebugLevel = 2;
    Report(true, 1, 0, kRunId + 1);  // that run has no log
    EXPECT_TRUE(Reports().empty());
    // The failure ends in one debug line: no exception reaches the test, and the report is not
    // sent without its log.
    ASSERT_EQ(1u, sink.lines.size());
    EXPECT_EQ(0u, sink.lines[0].find("Error occurred while compressing backup log: ")) << sink.lines[0];
}

TEST_F(BackupReportTest, FailedReportIsTriedFourTimesInAll)
{
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    m_Fake.SetRoutes(R"([{"method": "POST", "path": "/services/submitbackupreport.ashx", "status": 500,
                          "body": "<Error><Code>Busy</Code><Message>try later</Message></Error>"}])");
    Report(true, 3, 0);

    auto reports = Reports();
    ASSERT_EQ(4u, reports.size());
    for (const FakeRequest& report : reports) {
        std::string received = m_Folder / "received.zip";
        ASSERT_TRUE(WriteFile(received, report.Get("body")));
        EXPECT_EQ(kRunLog, Unzip(received).data);  // every attempt sends the whole archive
    }
    // Four attempts have three pauses between them and none after the last. The recorder keeps
    // only the latest pause length, here 5000 ms.
    EXPECT_EQ(3, PauseRecorder::count.load());
    EXPECT_EQ(5000, PauseRecorder::milliseconds.load());
    EXPECT_FALSE(FileExistsUTF8((RunLogPath() + ".zip").c_str()));
    ASSERT_EQ(1u, sink.lines.size());
    EXPECT_EQ(0u, sink.lines[0].find("Error while submitting backup report: ")) << sink.lines[0];
    // The ticket is part of the request URL, so an error text that quoted the URL would carry it
    // into the debug output.
    EXPECT_EQ(std::string::npos, sink.lines[0].find("T1")) << "the login ticket reached a debug line";
}

TEST_F(BackupReportTest, RetriesStopAtTheFirstAcceptedAttempt)
{
    // The answers are given in turn, one for each request: 503 and 404 are both tried again, and
    // the OK ends the loop after 3 requests and 2 pauses.
    m_Fake.SetRoutes(R"([{"method": "POST", "path": "/services/submitbackupreport.ashx",
                          "responses": [{"status": 503}, {"status": 404}, {"body": "OK"}]}])");
    Report(false, 0, 0);
    EXPECT_EQ(3u, Reports().size());
    EXPECT_EQ(2, PauseRecorder::count.load());
}

TEST_F(BackupReportTest, StoppedJobRetriesWithoutPausing)
{
    m_Fake.SetRoutes(R"([{"method": "POST", "path": "/services/submitbackupreport.ashx", "status": 500}])");
    for (AbortOperationReason reason : {AbortReasonConnectionLost, AbortReasonTimeLimitExceeded}) {
        SCOPED_TRACE(reason);
        m_Fake.ClearRequests();
        PauseRecorder::Reset();
        // With either of these reasons all four attempts are still made, only without pauses
        // between them; AbortReasonCanceled, by contrast, sends nothing.
        m_Abort = reason;
        Report(false, 0, 0);
        EXPECT_EQ(4u, Reports().size());
        EXPECT_EQ(0, PauseRecorder::count.load());
    }
}

TEST_F(BackupReportTest, CanceledJobSendsNothing)
{
    m_Abort = AbortReasonCanceled;
    Report(true, 3, 0);
    EXPECT_TRUE(Reports().empty());
    EXPECT_FALSE(FileExistsUTF8((RunLogPath() + ".zip").c_str()));
}

TEST_F(BackupReportTest, CancelDuringThePauseEndsTheRetries)
{
    m_Fake.SetRoutes(R"([{"method": "POST", "path": "/services/submitbackupreport.ashx", "status": 500}])");
    // The pause is now a true wait on m_WakeUp, which a post can cut short before its 5 seconds
    // are over.
    PauseRecorder::realWait = true;
    // launch::async puts the report on its own thread. A deferred launch would not start until the
    // future is waited on, and the loop below would run to its deadline.
    auto done = std::async(std::launch::async, [this] { Report(true, 3, 0); });

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!PauseRecorder::waiting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(PauseRecorder::waiting) << "the report never paused";
    // The reason is set before the post, so the woken report finds it. The other way round it
    // could wake, see no reason to stop and send again.
    m_Abort = AbortReasonCanceled;
    m_WakeUp.Post(1);
    // The 30 seconds are longer than the pause, so finishing in time does not prove an early
    // wake-up; the woken flag is what tells a post from a timeout.
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(30)));
    done.get();

    EXPECT_TRUE(PauseRecorder::woken) << "the pause did not end at the job's post";
    EXPECT_EQ(1u, Reports().size());
    // The wait took the post off the semaphore, so finding one here means the report put it back
    // for the job.
    EXPECT_TRUE(m_WakeUp.TryWait()) << "the job's post was taken from it";
    EXPECT_FALSE(FileExistsUTF8((RunLogPath() + ".zip").c_str()));
}

TEST(BackupReportUrlTest, EncodesItsTexts)
{
    char host[256];
    GetComputerNameUTF8(host, sizeof(host));
    // The empty computer name in the call is replaced by this machine's own, hence the lookup
    // above. A space becomes a plus, other escapes use lower-case hex for each UTF-8 byte, and the
    // marks in the job name pass unchanged.
    EXPECT_EQ(std::string("/services/submitbackupreport.ashx?loginticket=&bucketname=a+b%2fc%25d%26e%3d&jobname="
                          "AZaz09-_.!~*'()&computername=") +
                  URLEncode(host, true, true, kURLSafeCharacters, kURLHexDigitsLower).GetString() +
                  "&starttime=-1&duration=0&totalfiles=0&totalbytes=-1&totalnewfiles=0&totalnewbytes=0"
                  "&totalerrors=0&result=%c3%a9t%c3%a9",
              std::string(BackupUtil::CreateBackupReportUrl("", "a b/c%d&e=", "AZaz09-_.!~*'()", -1, 0, 0, -1, 0, 0, 0,
                                                            "\xc3\xa9t\xc3\xa9", "")
                              .GetString()));
}

// ---------------------------------------------------------------------------------------------
// Events

TEST_F(BackupReportTest, EventIsPostedAsJson)
{
    BackupUtil::ReportBackupEvent(nullptr, "vault/done", "Backup finished: 3 files", "{\"files\": 3}");
    auto requests = m_Fake.Requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].Get("method"));
    // Tag and message travel in the query, with slash, colon and space written as %2f, %3a and +;
    // the JSON goes into the body as it is.
    EXPECT_EQ("/api/event?tag=vault%2fdone&message=Backup+finished%3a+3+files", requests[0].Get("path"));
    EXPECT_EQ("application/json", requests[0].Header("content-type"));
    EXPECT_EQ("{\"files\": 3}", requests[0].Get("body"));
}

TEST_F(BackupReportTest, EventFailuresOnlyReachTheDebugOutput)
{
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    // An error answer is not looked at.
    m_Fake.SetRoutes(R"([{"method": "POST", "path": "/api/event", "status": 500}])");
    BackupUtil::NotifyBackupEvent(nullptr, "/api/event?tag=t&message=m", "{}");
    EXPECT_EQ(1u, m_Fake.Requests().size());
    EXPECT_TRUE(sink.lines.empty());

    // A service that cannot be reached is written down and goes no further.
    BackupUtil::SetEventHost("127.0.0.1:9");
    BackupUtil::NotifyBackupEvent(nullptr, "/api/event?tag=t&message=m", "{}");
    // The call answered with status 500 wrote nothing, so this single line comes from the host
    // that cannot be reached.
    ASSERT_EQ(1u, sink.lines.size());
    EXPECT_EQ(0u, sink.lines[0].find("NotifyBackupEvent: Failed to send notification to server: ")) << sink.lines[0];
}

TEST(NetworkShareTest, NothingIsConnected)
{
    BackupJobConfig job;
    // Starts as true, so a false afterwards shows that the call itself wrote it.
    bool connected = true;
    BackupUtil::ConnectIfNetworkShare("/srv/share", &job, connected);
    EXPECT_FALSE(connected);
    connected = true;
    // The cast selects the BucketConfig form of the call, as a bare nullptr would fit either
    // pointer type; the null itself is accepted.
    BackupUtil::ConnectIfNetworkShare("/srv/share", static_cast<BucketConfig*>(nullptr), connected);
    EXPECT_FALSE(connected);
}

}  // namespace
