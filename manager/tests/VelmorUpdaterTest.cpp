// The update checker against a fake update feed on 127.0.0.1: the request with the build's
// identity, the version decision, every missing feed field, retries of 5xx answers and of
// refused connections (waits on a fake clock), the download into the private folder with its MD5
// check and reuse, a stop in the middle of a request, and hostile enclosure names and planted
// links that must never make it write outside that folder. Also the due time of the checks.
#include <gtest/gtest.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "ThreadTestUtil.h"
#include "UpdateCheckSchedule.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"
#include "VelmorUpdater.h"

using corvane_test::FakeService;

namespace {

// body_size 200000 of the fake: byte i is i mod 251.
const int kPayloadSize = 200000;
// The digest of the bytes Payload() builds, and the one Feed() announces by default. It has to
// change together with kPayloadSize, or the downloads that should succeed would end as mismatches.
const char kPayloadMD5[] = "415d6e662118c229c6ad3f950c24702a";
// Compared as a whole string, so the two blanks after the first sentence count.
const char kDownloadingText[] =
    "Corvane is downloading version 1.1.1.  You will be prompted when it is ready to install.";

// Escapes quotes and backslashes, which the attribute quotes of a feed need before it can stand
// inside the routes' JSON: a"b becomes "a\"b", outer quotes included.
std::string JsonString(const std::string& text)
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

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at each position and the loop
// would not end. Text without the pattern comes back unchanged.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A file that cannot be opened reads as an empty string, so a comparison with Payload() also
// proves that the file exists. Links are followed here, which is why the link tests look at the
// entry with lstat as well.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rebuilds what the fake sends for that body size, to compare a download byte for byte. Byte 250
// is 250, byte 251 is 0 again, and the last one, 199999, is 203.
std::string Payload()
{
    std::string bytes(kPayloadSize, 0);
    for (int i = 0; i < kPayloadSize; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

// The names in a folder, sorted; links are listed, not followed.
std::set<std::string> Entries(const std::string& folder)
{
    std::set<std::string> names;
    // With the error code passed in, a missing folder gives an empty set instead of an exception.
    // An empty result therefore means either no entries or no folder.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Keeps what a check reports so that a test can look at it afterwards. The callbacks run on the
// check's thread and take the lock; the tests read the lists without it, which is sound only after
// WaitForAsyncShutdown or Shutdown has returned.
class RecordingResponse : public IUpdaterResponse {
public:
    struct Message {
        // The numeric value of the ExceptionType: the tests see 0 with plain notices such as "up
        // to date" and 1 with failures.
        int type;
        std::string text;
    };
    struct Available {
        int version;
        std::string title;
        std::string url;
        // Empty when the check was started without a download.
        std::string localPath;
    };

    void OnUpdateMessage(ExceptionType type, const CStr& text) override
    {
        std::lock_guard<std::mutex> scope(lock);
        // Remembers which thread ran the check; the test of the waits uses it to pick that
        // thread's sleeps out of the recorded ones.
        thread = pthread_self();
        messages.push_back(Message{static_cast<int>(type), std::string(text)});
    }
    void OnUpdateAvailable(int version, const CStr& title, const CStr& url, const CStr& localPath) override
    {
        std::lock_guard<std::mutex> scope(lock);
        thread = pthread_self();
        available.push_back(Available{version, std::string(title), std::string(url), std::string(localPath)});
    }

    std::mutex lock;
    pthread_t thread{};
    std::vector<Message> messages;
    std::vector<Available> available;
};

// Gives each test its own fake server, temporary folder and updater. The trusted authority and the
// update host are not set on the updater object but through static or free functions, so they
// outlast the fixture unless TearDown puts them back.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The addresses in the feeds are https, so the fake's own authority has to be accepted
        // before the first request.
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostUpdate, fake.HostPort().c_str());
        // The folder is named but not created: a check without a download must leave it absent,
        // and one with a download has to make it.
        folder = temp / "updates";
        updater.SetDownloadFolder((folder + "/").c_str());
    }
    void TearDown() override
    {
        // The check has to be over before the host and the authority change underneath it.
        updater.Shutdown();
        // From here on requests go to a loopback port where the tests expect a refused connection,
        // not to a fake that is about to be destroyed.
        SetServiceHost(ServiceHostUpdate, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    std::string DownloadURL(const std::string& path) const { return "https://" + fake.HostPort() + path; }

    // A feed of one item offering version 111 ("1.1.1") at url with the given MD5.
    std::string Feed(int version, const std::string& url, const std::string& md5 = kPayloadMD5) const
    {
        // The version argument changes sparkle:version alone; the title and the short version
        // string stay at 1.1.1. A feed for 110 thus still says "1.1.1" and yet counts as up to
        // date. Several tests cut or rename pieces with ReplaceAll, so a change of spelling or
        // spacing here must be carried over to their patterns, or they would test an unaltered
        // feed.
        return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<rss version=\"2.0\"><channel><title>Corvane releases</title>\n"
               "<item><title>Corvane 1.1.1</title>\n"
               "<sparkle:releaseNotesLink>https://127.0.0.1/notes.html</sparkle:releaseNotesLink>\n"
               "<enclosure url=\"" +
               url + "\" length=\"200000\" sparkle:version=\"" + std::to_string(version) +
               "\" sparkle:shortVersionString=\"1.1.1\" md5=\"" + md5 +
               "\" type=\"application/octet-stream\"/>\n"
               "</item></channel></rss>\n";
    }

    // The feed answers feedAnswers (a JSON list of answers), every other path downloadAnswer.
    void Serve(const std::string& feedAnswers, const std::string& downloadAnswer = R"({"body_size": 200000})")
    {
        // The download answer must begin with its opening brace: substr(1) drops it, so that the
        // members join the prefix object and the answer's own closing brace ends it. {"status":
        // 403} becomes {"prefix": "/", "status": 403}. The feed's route is listed ahead of the
        // prefix "/", which would fit the feed's path too.
        fake.SetRoutes("[{\"path\": \"/updatecheck.aspx\", \"responses\": " + feedAnswers + "}, {\"prefix\": \"/\", " +
                       downloadAnswer.substr(1) + "]");
    }
    void ServeFeed(const std::string& feed, const std::string& downloadAnswer = R"({"body_size": 200000})")
    {
        Serve("[{\"body\": " + JsonString(feed) + "}]", downloadAnswer);
    }

    void Run(RecordingResponse& response, bool download, int versionToSkip = 0)
    {
        // A failed ASSERT leaves this helper but not the test that called it, so the test goes on
        // to its own checks with an empty record.
        ASSERT_TRUE(updater.StartCheck("", &response, download, versionToSkip));
        // Returns once the check's thread has ended; from then on the response can be read without
        // its lock.
        updater.WaitForAsyncShutdown();
    }

    size_t DownloadRequests()
    {
        size_t count = 0;
        for (const corvane_test::FakeRequest& request : fake.Requests()) {
            // rfind with position 0 asks whether the path starts with the feed's name, so feed
            // requests count 0 whatever their query, and any other path counts 1.
            count += request.Get("path").rfind("/updatecheck.aspx", 0) == 0 ? 0 : 1;
        }
        return count;
    }

    // Members are destroyed in reverse order: the updater goes first, while the folder and the
    // fake it works with still exist.
    FakeService fake;
    testutil::TempDir temp;
    std::string folder;
    VelmorUpdater updater;
};

TEST(UpdateCheckScheduleTest, FirstCheckComesAfterFiveMinutesAndOnlyInAnIdlePass)
{
    // The clock must stand still before the schedule is made, because the first due time is taken
    // from the current time: 1700000000 plus 300 seconds.
    testutil::FixedClock clock(1700000000);
    UpdateCheckSchedule schedule;
    EXPECT_EQ(1700000300, schedule.GetNextCheckTime());

    EXPECT_FALSE(schedule.TakeDueCheck(1700000001, false, 86400));
    EXPECT_FALSE(schedule.TakeDueCheck(1700000300, false, 86400));  // due only once the time has passed
    EXPECT_FALSE(schedule.TakeDueCheck(1700000301, true, 86400));   // a busy pass leaves it due
    EXPECT_TRUE(schedule.TakeDueCheck(1700000302, false, 86400));
    // The next check is counted from the time of the pass that took this one, 1700000302, and not
    // from the time it fell due, 1700000300.
    EXPECT_EQ(1700000302 + 86400, schedule.GetNextCheckTime());
    EXPECT_FALSE(schedule.TakeDueCheck(1700000303, false, 86400));

    // Before a login the interval is 0: each later idle pass is due again.
    const int64_t later = schedule.GetNextCheckTime() + 1;
    // Taking the check at this time with an interval of 0 makes the same second the next due time.
    // A second call with it is refused, since the time must have passed, and one second later the
    // check is due again.
    EXPECT_TRUE(schedule.TakeDueCheck(later, false, 0));
    EXPECT_FALSE(schedule.TakeDueCheck(later, false, 0));
    EXPECT_TRUE(schedule.TakeDueCheck(later + 1, false, 0));
}

TEST_F(UpdaterTest, AsksTheFeedWithTheBuildIdentityAndDecidesByVersion)
{
    // The build under test is version 110, as the request shows. A skip covers every version up to
    // the given number: 111 is skipped with 111 or 200, but offered with 110. The skip is decided
    // before the comparison with the build, so a feed of 110 with skip 110 gets the skip message
    // and not "up to date".
    struct Case {
        int feedVersion;
        int versionToSkip;
        const char* message;  // null: the build is offered
    } cases[] = {
        {110, 0, "Corvane is up to date!"},
        {109, 0, "Corvane is up to date!"},
        {110, 110, "Corvane is set to skip the current update"},
        {111, 111, "Corvane is set to skip the current update"},
        {111, 200, "Corvane is set to skip the current update"},
        {111, 110, nullptr},
        {111, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.feedVersion) + " skip " + std::to_string(c.versionToSkip));
        // The request count below is per case, so the requests of the previous pass have to go.
        fake.ClearRequests();
        ServeFeed(Feed(c.feedVersion, DownloadURL("/dl/Corvane-1.1.1.deb")));
        RecordingResponse response;
        Run(response, false, c.versionToSkip);

        std::vector<corvane_test::FakeRequest> requests = fake.Requests();
        ASSERT_EQ(1u, requests.size());
        EXPECT_EQ("GET", requests[0].Get("method"));
        // The whole query is compared, so the order of the parameters is fixed here as well as
        // their values.
        EXPECT_EQ("/updatecheck.aspx?productid=14&versionid=110&platformid=4&beta=0&archid=x64&machineid=" +
                      std::string(GetMachineKey()),
                  requests[0].Get("path"));
        if (c.message != nullptr) {
            ASSERT_EQ(1u, response.messages.size());
            EXPECT_EQ(0, response.messages[0].type);
            EXPECT_EQ(c.message, response.messages[0].text);
            EXPECT_TRUE(response.available.empty());
        } else {
            EXPECT_TRUE(response.messages.empty());
            ASSERT_EQ(1u, response.available.size());
            EXPECT_EQ(111, response.available[0].version);
            EXPECT_EQ("Corvane 1.1.1", response.available[0].title);
            EXPECT_EQ(DownloadURL("/dl/Corvane-1.1.1.deb"), response.available[0].url);
            EXPECT_EQ("", response.available[0].localPath);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(folder));  // nothing was downloaded, no folder made
}

TEST_F(UpdaterTest, AFeedWithoutAFieldEndsWithAWarningThatNamesIt)
{
    const std::string url = DownloadURL("/dl/Corvane-1.1.1.deb");
    // Each case but the last takes one piece out of this complete feed while leaving it
    // well-formed: the release notes pattern, for instance, hits the opening and the closing tag
    // alike. When the item's title is removed the channel still has one, which must not be taken
    // in its place.
    const std::string full = Feed(111, url);
    struct Case {
        std::string feed;
        const char* text;
    } cases[] = {
        {ReplaceAll(ReplaceAll(full, "<item>", "<entry>"), "</item>", "</entry>"),
         "Unable to locate item in update feed."},
        {ReplaceAll(full, "<title>Corvane 1.1.1</title>", ""), "Unable to locate item title."},
        {ReplaceAll(full, "sparkle:releaseNotesLink>", "notes>"), "Unable to locate release notes."},
        {ReplaceAll(full, "<enclosure ", "<attachment "), "Unable to locate enclosure."},
        {ReplaceAll(full, " url=", " href="), "Unable to locate enclosure url."},
        {ReplaceAll(full, " length=", " size="), "Unable to locate enclosure length."},
        {ReplaceAll(full, " sparkle:version=", " version="), "Unable to locate enclosure version."},
        {ReplaceAll(full, " sparkle:shortVersionString=", " short="),
         "Unable to locate enclosure short version string."},
        {ReplaceAll(full, std::string(" md5=\"") + kPayloadMD5 + "\"", ""), "Unable to locate enclosure MD5."},
        {"<rss><channel><item>", "Error parsing update feed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ServeFeed(c.feed);
        RecordingResponse response;
        // Downloading is switched on, so a field that was wrongly let through would show up as a
        // request.
        Run(response, true);
        ASSERT_EQ(1u, response.messages.size());
        EXPECT_EQ(1, response.messages[0].type);
        // Position 0 means that the text starts with this line; the line for the particular field
        // may follow anywhere behind it.
        EXPECT_EQ(0u, response.messages[0].text.find("There was an error processing the update feed:\n"))
            << response.messages[0].text;
        EXPECT_NE(std::string::npos, response.messages[0].text.find(c.text)) << response.messages[0].text;
        EXPECT_TRUE(response.available.empty());
    }
    // Requests are not cleared between the passes, so this covers all the cases together.
    EXPECT_EQ(0u, DownloadRequests());
}

TEST_F(UpdaterTest, FeedStatusesFrom500AreTriedAgainAtOnceUpToFiveTimes)
{
    // Version 110 is the build's own, so a feed that is finally read ends with "up to date" and no
    // download adds to the request counts.
    const std::string feed = JsonString(Feed(110, DownloadURL("/dl/a.deb")));
    {
        // Covers both ends of the range, 500 and 599. Three failures and then the feed make four
        // requests, and the failures before a success are not reported.
        Serve(R"([{"status": 503}, {"status": 500}, {"status": 599}, {"body": )" + feed + "}]");
        RecordingResponse response;
        Run(response, true);
        EXPECT_EQ(4u, fake.Requests().size());
        ASSERT_EQ(1u, response.messages.size());
        EXPECT_EQ("Corvane is up to date!", response.messages[0].text);
    }
    {
        fake.ClearRequests();
        // The single answer serves all the attempts, so the count shows where the updater gives
        // up: five requests in total, the first one included.
        Serve(R"([{"status": 503, "body": "busy"}])");
        RecordingResponse response;
        Run(response, true);
        EXPECT_EQ(5u, fake.Requests().size());
        ASSERT_EQ(1u, response.messages.size());
        EXPECT_EQ(1, response.messages[0].type);
        EXPECT_NE(std::string::npos, response.messages[0].text.find("(503)")) << response.messages[0].text;
    }
    {
        // A refusal that is not a server error is not tried again.
        fake.ClearRequests();
        // A good feed waits behind the 404. If the updater did try again, it would read that feed
        // and report "up to date" instead of the error.
        Serve(R"([{"status": 404}, {"body": )" + feed + "}]");
        RecordingResponse response;
        Run(response, true);
        EXPECT_EQ(1u, fake.Requests().size());
        ASSERT_EQ(1u, response.messages.size());
        EXPECT_EQ(1, response.messages[0].type);
        EXPECT_NE(std::string::npos, response.messages[0].text.find("(404)")) << response.messages[0].text;
        // What the user reads: the message, not the internal code.
        EXPECT_EQ("There was an error processing the update feed:\nError reading the update feed (404)\n",
                  response.messages[0].text);
    }
}

// The clock's hook is a plain function without a context argument, so its records are kept in
// globals. More than one thread can sleep on the fake clock, hence the lock.
std::mutex g_SleepLock;
std::vector<pthread_t> g_SleepThreads;

// Adds one entry for each sleep step, whatever its length; the test then counts the entries.
void RecordSleepingThread(int)
{
    std::lock_guard<std::mutex> scope(g_SleepLock);
    g_SleepThreads.push_back(pthread_self());
}

TEST_F(UpdaterTest, RefusedConnectionsWaitZeroToThreeSecondsBetweenFiveAttempts)
{
    g_SleepThreads.clear();
    threadtest::FakeThreadClock clock;
    clock.SetHook(&RecordSleepingThread);
    // Replaces the fake set up by the fixture with a port where nothing is expected to listen, so
    // that the connection itself fails instead of an answer arriving with an error status.
    SetServiceHost(ServiceHostUpdate, "127.0.0.1:9");
    RecordingResponse response;
    Run(response, true);

    ASSERT_EQ(1u, response.messages.size());
    EXPECT_EQ(1, response.messages[0].type);
    EXPECT_EQ(0u, response.messages[0].text.find("There was an error processing the update feed:\n"));
    // 0 + 1 + 2 + 3 seconds in the sleeper's 250 ms steps, on the check's own thread (the
    // Internet check's thread, woken by the failures, sleeps on the same clock).
    std::lock_guard<std::mutex> scope(g_SleepLock);
    // The wait of 0 seconds adds no step. The others add up to 6000 ms, which is 24 steps of 250
    // ms, and a step taken by another thread must not be counted.
    size_t steps = 0;
    for (pthread_t thread : g_SleepThreads) {
        steps += pthread_equal(thread, response.thread) ? 1 : 0;
    }
    EXPECT_EQ(6000u / AsyncThread::kSleepStepMs, steps);
}

TEST_F(UpdaterTest, DownloadsIntoAPrivateFolderAndReportsTheVerifiedFile)
{
    // The feed's MD5 in capitals: case does not matter.
    std::string upper = kPayloadMD5;
    for (char& c : upper) {
        c = static_cast<char>(toupper(c));
    }
    // The address carries a query, which has to stay in the reported URL but must not become part
    // of the file's name. The first download answer is a 502, and the single message expected
    // below shows that this retry is silent.
    Serve(R"([{"body": )" + JsonString(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb?token=1"), upper)) + "}]",
          R"({"responses": [{"status": 502}, {"body_size": 200000}]})");
    RecordingResponse response;
    Run(response, true);

    ASSERT_EQ(1u, response.messages.size());
    EXPECT_EQ(0, response.messages[0].type);
    EXPECT_EQ(kDownloadingText, response.messages[0].text);
    ASSERT_EQ(1u, response.available.size());
    EXPECT_EQ(111, response.available[0].version);
    EXPECT_EQ("Corvane 1.1.1", response.available[0].title);
    EXPECT_EQ(DownloadURL("/dl/Corvane-1.1.1.deb?token=1"), response.available[0].url);
    EXPECT_EQ(folder + "/Corvane-1.1.1.deb", response.available[0].localPath);

    EXPECT_EQ(2u, DownloadRequests());  // the 502 was tried again
    EXPECT_EQ(Payload(), ReadFile(folder + "/Corvane-1.1.1.deb"));
    struct stat info;
    ASSERT_EQ(0, stat(folder.c_str(), &info));
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so none of those may be set either.
    EXPECT_EQ(0700u, info.st_mode & 07777);
    ASSERT_EQ(0, stat((folder + "/Corvane-1.1.1.deb").c_str(), &info));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    // Nothing may be left beside the download folder, such as a partial file written next to it.
    EXPECT_EQ(std::set<std::string>{"updates"}, Entries(temp.Path()));
}

TEST_F(UpdaterTest, BytesThatDoNotMatchTheMD5LeaveNoFile)
{
    // In the first case the body is complete but one byte shorter than the feed announced; being
    // under the length is no error by itself, so the digest is what catches it. In the last one
    // the refusal's status has to reach the message.
    struct Case {
        const char* name;
        std::string downloadAnswer;
        const char* text;
    } cases[] = {
        {"other bytes", R"({"body_size": 199999})", "MD5 mismatch on downloaded update"},
        {"cut short", R"({"body_size": 200000, "short": 100000})", "An error ocurred while downloading the update:\n"},
        {"refused", R"({"status": 403, "body": "no"})", "(403)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServeFeed(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb")), c.downloadAnswer);
        RecordingResponse response;
        Run(response, true);
        // The notice that a download begins comes first, and the failure follows as a second
        // message.
        ASSERT_EQ(2u, response.messages.size());
        EXPECT_EQ(kDownloadingText, response.messages[0].text);
        EXPECT_EQ(1, response.messages[1].type);
        EXPECT_EQ(0u, response.messages[1].text.find("An error ocurred while downloading the update:\n"));
        EXPECT_NE(std::string::npos, response.messages[1].text.find(c.text)) << response.messages[1].text;
        EXPECT_TRUE(response.available.empty());
        // Neither the finished name nor any partial file may remain after a failure.
        EXPECT_TRUE(Entries(folder).empty());
    }
}

// A feed announced 100 bytes and its server sent hundreds of MiB, all written: the transfer stops
// at the announced length, fails, and leaves no file. What arrives within it is unaffected.
TEST_F(UpdaterTest, ADownloadLongerThanAnnouncedStopsThereAndLeavesNoFile)
{
    // The body always has 200000 bytes and only the announcement differs. One byte too few
    // announced, 199999, fails; one too many, 200001, passes, because the length is an upper bound
    // and the MD5 decides on the content.
    struct Case {
        const char* announced;
        bool fails;
    } cases[] = {{"100", true}, {"199999", true}, {"200000", false}, {"200001", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        // The StartCheck inside Run has to succeed after this, so the loop also shows that an
        // updater can be used again once it was shut down.
        updater.Shutdown();
        ServeFeed(ReplaceAll(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb")), "length=\"200000\"",
                             std::string("length=\"") + c.announced + "\""));
        RecordingResponse response;
        Run(response, true);
        if (!c.fails) {
            ASSERT_EQ(1u, response.available.size());
            EXPECT_EQ(Payload(), ReadFile(folder + "/Corvane-1.1.1.deb"));
            // Without this the next case would find a file with the right MD5 and report it
            // without a transfer, and its announced length would go untested.
            ASSERT_EQ(0, unlink((folder + "/Corvane-1.1.1.deb").c_str()));
            continue;
        }
        ASSERT_EQ(2u, response.messages.size());
        EXPECT_EQ(1, response.messages[1].type);
        EXPECT_NE(std::string::npos,
                  response.messages[1].text.find(std::string("longer than the ") + c.announced + " bytes announced"))
            << response.messages[1].text;
        EXPECT_TRUE(response.available.empty());
        EXPECT_TRUE(Entries(folder).empty());
    }
}

// The announced length bounds what a download may write, so it is read exactly: a length that
// does not fit, is negative or garbled, or exceeds 512 MiB is refused, never wrapped into some
// other bound ("99999999999" once let 600 MiB be written).
TEST(UpdateFeedLengthTest, TheAnnouncedLengthIsAPlainDecimalOfAtMost512MiB)
{
    // The parser is static and takes the text directly, so these cases need neither a server nor
    // an updater. The length under test is put between the two halves.
    const std::string prefix =
        "<rss><channel><item><title>t</title><sparkle:releaseNotesLink>n</sparkle:releaseNotesLink>"
        "<enclosure url=\"https://127.0.0.1/a.deb\" length=\"";
    const std::string suffix = "\" sparkle:version=\"111\" sparkle:shortVersionString=\"1.1.1\" md5=\"" +
                               std::string(kPayloadMD5) + "\"/></item></channel></rss>";
    // The limit is 512 * 1024 * 1024 = 536870912, which is itself accepted. 4294967297 is 2^32 + 1
    // and 18446744073709551617 is 2^64 + 1: either would shrink to 1 if it wrapped at 32 or 64
    // bits. Leading zeros do not switch to octal: 000123 is 123, not 83. Blanks, signs, exponents
    // and hexadecimal are refused, and so is an empty length.
    struct Case {
        const char* announced;
        int64_t length;  // -1: refused
    } cases[] = {
        {"200000", 200000},
        {"0", 0},
        {"000123", 123},
        {"536870912", 536870912},
        {"536870913", -1},
        {"2147483648", -1},
        {"4294967297", -1},
        {"99999999999", -1},
        {"18446744073709551617", -1},
        {"-1", -1},
        {"-99999999999", -1},
        {"", -1},
        {" 100", -1},
        {"+100", -1},
        {"100 ", -1},
        {"12abc", -1},
        {"1e6", -1},
        {"0x100", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        const std::string feed = prefix + c.announced + suffix;
        if (c.length >= 0) {
            EXPECT_EQ(c.length, VelmorUpdater::ParseFeed(feed.c_str()).length);
            continue;
        }
        try {
            VelmorUpdater::ParseFeed(feed.c_str());
            // Records the failure without leaving the test, so the remaining lengths are still
            // tried.
            ADD_FAILURE() << "accepted";
        } catch (const CVException& e) {
            EXPECT_EQ(xXMLParseFailed, e.code);
        }
    }
}

// Without a folder set, a download goes to a fresh private folder of its own: a folder that
// another user made first at the fixed name the updater once used does not block it, and nothing
// is written into that folder. (The temporary folder is the test's own stand-in for the shared
// one, so that runs beside this one are not disturbed.)
TEST_F(UpdaterTest, AFolderMadeFirstByAnotherUserDoesNotBlockTheDefaultDownload)
{
    const std::string shared = temp / "tmp";
    ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
    // mkdir's mode is cut by the umask, so the exact bits are set in a second step.
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    char fixedName[64];
    snprintf(fixedName, sizeof fixedName, "/corvane-update-%u", static_cast<unsigned>(geteuid()));
    const std::string fixed = shared + fixedName;
    ASSERT_EQ(0, mkdir(fixed.c_str(), 0777));
    ASSERT_EQ(0, chmod(fixed.c_str(), 0777));
    ASSERT_EQ(0, chown(fixed.c_str(), 65534, 65534));

    ServeFeed(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb")));
    // The fixture's updater has a download folder set, which would bypass the choice of a default
    // folder that is tested here.
    VelmorUpdater fresh;
    fresh.SetTemporaryFolder((shared + "/").c_str());
    RecordingResponse response;
    ASSERT_TRUE(fresh.StartCheck("", &response, true, 0));
    fresh.WaitForAsyncShutdown();

    EXPECT_TRUE(Entries(fixed).empty());
    // If nothing was offered, the second message holds the reason, as the first is the notice that
    // the download began.
    ASSERT_EQ(1u, response.available.size()) << (response.messages.size() > 1 ? response.messages[1].text : "");
    const std::string local = response.available[0].localPath;
    const std::string made = std::filesystem::path(local).parent_path().string();
    EXPECT_EQ(made + "/", std::string(fresh.GetDownloadFolder()));
    // The folder made by the updater has the fixed name, a dot and a further part, so it is a
    // neighbour of the other user's folder and not inside it.
    EXPECT_EQ(0u, made.rfind(fixed + ".", 0)) << made;
    EXPECT_EQ(Payload(), ReadFile(local));
    struct stat info;
    // lstat does not follow links, so a link to a directory would fail the next check.
    ASSERT_EQ(0, lstat(made.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(geteuid(), info.st_uid);
    EXPECT_EQ(0700u, info.st_mode & 07777);

    // A second check of the same updater finds its verified file where it left it.
    fake.ClearRequests();
    RecordingResponse again;
    ASSERT_TRUE(fresh.StartCheck("", &again, true, 0));
    fresh.WaitForAsyncShutdown();
    ASSERT_EQ(1u, again.available.size());
    EXPECT_EQ(local, again.available[0].localPath);
    EXPECT_EQ(0u, DownloadRequests());
}

// Each run of the service has an updater of its own. One that finds a download folder an
// earlier run left takes it again, with its verified file, instead of downloading into yet
// another folder; this user's further such folders go. A folder of that name made by another
// user, one open to others and a link to this user's folder elsewhere are neither used nor
// touched.
TEST_F(UpdaterTest, ALaterRunTakesTheEarlierRunsDownloadFolderAgainAndLeavesNoOther)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "making another user's folder needs root";
    }
    const std::string shared = temp / "tmp";
    ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    const std::string prefix = shared + "/corvane-update-" + std::to_string(geteuid()) + ".";

    ServeFeed(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb")));
    std::string firstLocal;
    {
        // The block ends the first updater's life before the second one starts, so the later run
        // can learn of the folder from the disk alone.
        VelmorUpdater firstRun;
        firstRun.SetTemporaryFolder((shared + "/").c_str());
        RecordingResponse response;
        ASSERT_TRUE(firstRun.StartCheck("", &response, true, 0));
        firstRun.WaitForAsyncShutdown();
        ASSERT_EQ(1u, response.available.size());
        firstLocal = response.available[0].localPath;
    }
    const std::string firstFolder = std::filesystem::path(firstLocal).parent_path().string();
    ASSERT_EQ(0u, firstFolder.rfind(prefix, 0)) << firstFolder;
    // Older leftovers of this user, and lookalikes that are not this updater's to use.
    const std::string olderOwn = prefix + "AAAAAA";
    ASSERT_EQ(0, mkdir(olderOwn.c_str(), 0700));
    ASSERT_TRUE(testutil::WriteFile(olderOwn + "/Corvane-1.0.9.deb", "an old build"));
    // Set after the file was written, as creating a file renews its folder's time. This folder is
    // thereby older than the first run's, which must win.
    struct timespec old[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, olderOwn.c_str(), old, 0));
    const std::string othersFolder = prefix + "BBBBBB";
    ASSERT_EQ(0, mkdir(othersFolder.c_str(), 0700));
    // Holds the right bytes under the right name, so nothing but the ownership rules this folder
    // out.
    ASSERT_TRUE(testutil::WriteFile(othersFolder + "/Corvane-1.1.1.deb", Payload()));
    ASSERT_EQ(0, chown((othersFolder + "/Corvane-1.1.1.deb").c_str(), 65534, 65534));
    ASSERT_EQ(0, chown(othersFolder.c_str(), 65534, 65534));
    const std::string openFolder = prefix + "CCCCCC";
    ASSERT_EQ(0, mkdir(openFolder.c_str(), 0700));
    ASSERT_EQ(0, chmod(openFolder.c_str(), 0755));
    // The link leads to a private folder of this same user, so it is the link itself that must
    // disqualify it.
    testutil::TempDir elsewhere;
    ASSERT_EQ(0, chmod(elsewhere.Path().c_str(), 0700));
    ASSERT_TRUE(testutil::WriteFile(elsewhere / "keep.txt", "not the updater's"));
    const std::string linked = prefix + "DDDDDD";
    ASSERT_EQ(0, symlink(elsewhere.Path().c_str(), linked.c_str()));
    // Makes the lookalikes newer than the first run's folder, so choosing by time alone would pick
    // one of them. The link is not in the list, since utimensat with flags 0 would change its
    // target instead.
    struct timespec future[2] = {{2000000000, 0}, {2000000000, 0}};
    for (const std::string& lookalike : {othersFolder, openFolder}) {
        ASSERT_EQ(0, utimensat(AT_FDCWD, lookalike.c_str(), future, 0));
    }

    // Drops the first run's requests, so that the count of downloads below belongs to the second
    // run.
    fake.ClearRequests();
    VelmorUpdater secondRun;
    secondRun.SetTemporaryFolder((shared + "/").c_str());
    RecordingResponse response;
    ASSERT_TRUE(secondRun.StartCheck("", &response, true, 0));
    secondRun.WaitForAsyncShutdown();

    ASSERT_EQ(1u, response.available.size()) << (response.messages.size() > 1 ? response.messages[1].text : "");
    EXPECT_EQ(firstLocal, response.available[0].localPath);
    EXPECT_EQ(0u, DownloadRequests());
    EXPECT_EQ(Payload(), ReadFile(firstLocal));
    std::set<std::string> left;
    for (const std::string& name : Entries(shared)) {
        left.insert(shared + "/" + name);
    }
    // Of this user's folders the older one is gone with its file, while the first run's folder and
    // the three lookalikes are still there.
    EXPECT_EQ((std::set<std::string>{firstFolder, othersFolder, openFolder, linked}), left);
    EXPECT_EQ(std::set<std::string>{"Corvane-1.1.1.deb"}, Entries(othersFolder));
    EXPECT_EQ(std::set<std::string>{"keep.txt"}, Entries(elsewhere.Path()));
}

TEST_F(UpdaterTest, AVerifiedEarlierDownloadIsReportedWithoutATransfer)
{
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    {
        // The stream is a temporary, destroyed at the end of the statement, so the bytes are
        // written out and the file closed before the check starts.
        std::ofstream(folder + "/Corvane-1.1.1.deb", std::ios::binary) << Payload();
    }
    // Any attempt to download would get a 500, so an offered file can only be the one already in
    // the folder.
    ServeFeed(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb")), R"({"status": 500})");
    RecordingResponse response;
    Run(response, true);
    EXPECT_EQ(0u, DownloadRequests());
    ASSERT_EQ(1u, response.available.size());
    EXPECT_EQ(folder + "/Corvane-1.1.1.deb", response.available[0].localPath);

    // A file with other bytes is replaced by the download.
    {
        std::ofstream(folder + "/Corvane-1.1.1.deb", std::ios::binary) << "half a download";
    }
    ServeFeed(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb")));
    RecordingResponse second;
    Run(second, true);
    EXPECT_EQ(1u, DownloadRequests());
    ASSERT_EQ(1u, second.available.size());
    EXPECT_EQ(Payload(), ReadFile(folder + "/Corvane-1.1.1.deb"));
}

TEST_F(UpdaterTest, AStopEndsTheCheckWithoutAMessageAndLeavesNoFile)
{
    // The fake holds each answer back far longer than the test takes.
    {
        Serve(R"([{"delay": 20, "body": "late"}])");
        RecordingResponse response;
        ASSERT_TRUE(updater.StartCheck("", &response, true, 0));
        // Waits until the request has reached the fake, so that the stop falls into a request
        // under way and not before it.
        ASSERT_TRUE(threadtest::WaitUntil([&] { return fake.Requests().size() == 1; }));
        updater.Shutdown();
        EXPECT_TRUE(response.messages.empty());
        EXPECT_TRUE(response.available.empty());
    }
    {
        fake.ClearRequests();
        ServeFeed(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb")), R"({"body_size": 200000, "delay_body": 20})");
        RecordingResponse response;
        ASSERT_TRUE(updater.StartCheck("", &response, true, 0));
        ASSERT_TRUE(threadtest::WaitUntil([&] { return DownloadRequests() == 1; }));
        updater.Shutdown();
        // The notice was sent before the stop. The interrupted transfer must not add an error
        // message to it.
        ASSERT_EQ(1u, response.messages.size());
        EXPECT_EQ(kDownloadingText, response.messages[0].text);
        EXPECT_TRUE(response.available.empty());
        EXPECT_TRUE(Entries(folder).empty());
    }
}

TEST(UpdateFileNameTest, TheLastPartOfTheURLPathMadeSafe)
{
    // The query and the fragment are cut off before the last slash is looked for, or
    // "?file=/etc/passwd" would give "passwd". Percent codes are decoded after that, so an encoded
    // slash stays in the name and turns into an underscore. In "..%2F..%2Fetc" the leading dots go
    // as well, which gives "_.._etc". Each byte outside the accepted set becomes one underscore,
    // hence two for the two-byte letter in "na%C3%AFve". A name with nothing left falls back to
    // "corvane-update".
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/dl/Corvane-1.1.1.deb", "Corvane-1.1.1.deb"},
        {"/dl/Corvane-1.1.1.deb?file=/etc/passwd#x/y", "Corvane-1.1.1.deb"},
        {"/dl/Corvane%20Setup%2B1.deb", "Corvane_Setup+1.deb"},
        {"/dl/..", "corvane-update"},
        {"/dl/.", "corvane-update"},
        {"/dl/", "corvane-update"},
        {"/", "corvane-update"},
        {"", "corvane-update"},
        {"/dl/%2E%2E", "corvane-update"},
        {"/dl/..%2F..%2Fetc%2Fcron.d%2Fjob", "_.._etc_cron.d_job"},
        {"/dl/a%2Fb", "a_b"},
        {"/dl/a%5Cb", "a_b"},
        {"/dl/evil%00name.deb", "evil_name.deb"},
        {"/dl/.hidden", "hidden"},
        {"/dl/na%C3%AFve.deb", "na__ve.deb"},
        {"/dl/%0Aline", "_line"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(c.name), std::string(VelmorUpdater::UpdateFileNameFromURLPath(c.path))) << c.path;
    }
    std::string longName = "/dl/" + std::string(300, 'a') + ".deb";
    // The cut at 128 characters is made from the front, so the extension of an overlong name is
    // lost.
    EXPECT_EQ(std::string(128, 'a'), std::string(VelmorUpdater::UpdateFileNameFromURLPath(longName.c_str())));
}

TEST_F(UpdaterTest, HostileEnclosureNamesNeverWriteOutsideTheFolder)
{
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"/dl/..", "corvane-update"},
        {"/dl/..%2F..%2Fescaped.deb", "_.._escaped.deb"},
        {"/dl/evil%00.deb", "evil_.deb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ServeFeed(Feed(111, DownloadURL(c.path)));
        RecordingResponse response;
        Run(response, true);
        ASSERT_EQ(1u, response.available.size());
        EXPECT_EQ(folder + "/" + c.name, response.available[0].localPath);
        EXPECT_EQ(std::set<std::string>{c.name}, Entries(folder));
        EXPECT_EQ(std::set<std::string>{"updates"}, Entries(temp.Path()));
        // The folder must be empty again, because the next case expects its own name as the single
        // entry.
        std::filesystem::remove(folder + "/" + c.name);
    }
}

TEST_F(UpdaterTest, ALinkPlantedAtTheTargetIsReplacedNeverFollowed)
{
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string victim = temp / "victim";
    {
        std::ofstream(victim) << "precious";
    }
    // The two links fail in different ways if they are followed: the first would overwrite the
    // victim's text, the second would create a file at a place where none exists.
    struct Case {
        const char* name;
        std::string target;
    } cases[] = {
        {"to a file", victim},
        {"dangling", temp / "created-through-link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, symlink(c.target.c_str(), (folder + "/Corvane-1.1.1.deb").c_str()));
        ServeFeed(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb")));
        RecordingResponse response;
        Run(response, true);
        ASSERT_EQ(1u, response.available.size());
        struct stat info;
        // Looks at the entry itself: a regular file here means that the link was replaced, where
        // stat would have reported on the link's target.
        ASSERT_EQ(0, lstat((folder + "/Corvane-1.1.1.deb").c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(Payload(), ReadFile(folder + "/Corvane-1.1.1.deb"));
        EXPECT_EQ("precious", ReadFile(victim));
        EXPECT_FALSE(std::filesystem::exists(temp / "created-through-link"));
        // symlink fails if the name exists, so the downloaded file has to make room for the next
        // case.
        std::filesystem::remove(folder + "/Corvane-1.1.1.deb");
    }
    // A link whose target already holds the right bytes is not taken as the download either.
    ASSERT_EQ(0, symlink(victim.c_str(), (folder + "/Corvane-1.1.1.deb").c_str()));
    {
        std::ofstream(victim, std::ios::binary) << Payload();
    }
    ServeFeed(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb")));
    fake.ClearRequests();
    RecordingResponse response;
    Run(response, true);
    EXPECT_EQ(1u, DownloadRequests());
    struct stat info;
    ASSERT_EQ(0, lstat((folder + "/Corvane-1.1.1.deb").c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
}

TEST_F(UpdaterTest, AFolderThatIsALinkOrNotPrivateIsRefusedOrMadePrivate)
{
    ServeFeed(Feed(111, DownloadURL("/dl/Corvane-1.1.1.deb")));
    const std::string elsewhere = temp / "elsewhere";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    // The target is a private folder of this user, so a check that followed the link would find
    // nothing to object to.
    ASSERT_EQ(0, symlink(elsewhere.c_str(), folder.c_str()));
    {
        RecordingResponse response;
        Run(response, true);
        ASSERT_EQ(2u, response.messages.size());
        EXPECT_NE(std::string::npos, response.messages[1].text.find("is not a private folder of this user"))
            << response.messages[1].text;
        EXPECT_TRUE(Entries(elsewhere).empty());
    }
    ASSERT_EQ(0, unlink(folder.c_str()));

    // Someone else's folder.
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // Mode 0700 stays as it is and the owner alone changes, so it is the ownership that leads to
    // the refusal.
    ASSERT_EQ(0, chown(folder.c_str(), 65534, 65534));
    {
        RecordingResponse response;
        Run(response, true);
        ASSERT_EQ(2u, response.messages.size());
        EXPECT_NE(std::string::npos, response.messages[1].text.find("is not a private folder of this user"));
        EXPECT_TRUE(Entries(folder).empty());
    }
    // Takes the folder back, so that in the next case its mode is the only thing out of order.
    ASSERT_EQ(0, chown(folder.c_str(), geteuid(), getegid()));

    // One's own folder open to others is closed first.
    ASSERT_EQ(0, chmod(folder.c_str(), 0777));
    {
        RecordingResponse response;
        // Unlike a link or another user's folder, this one does not end the check: the mode is
        // narrowed from 0777 to 0700 and the download goes ahead.
        Run(response, true);
        ASSERT_EQ(1u, response.available.size());
        struct stat info;
        ASSERT_EQ(0, stat(folder.c_str(), &info));
        EXPECT_EQ(0700u, info.st_mode & 07777);
    }
}

}  // namespace
