// The push-notification client against the fake notification service of maker_fake.py, which
// checks every request's HMAC-SHA1 signature with its own (Python) code and numbers the posted
// messages, and against scripted answers for the poll replies the service might give. Poll
// cycles are run directly where only their outcome matters; the poller's own timing runs on a
// virtual clock that its sleeps advance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncThread.h"
#include "CVException.h"
#include "FakeService.h"
#include "HTTPTestSupport.h"
#include "MakerServiceFake.h"
#include "NotifexClientSingleton.h"
#include "VelmorDebug.h"
#include "VelmorHTTP.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

using cloud_test::DebugCapture;
using cloud_test::MakerServiceFake;
using cloud_test::RecordedSleeps;
using corvane_test::FakeRequest;
using corvane_test::FakeService;

namespace {

// The key that both sides share: SetUp gives it to the client, and NotifexRoutes gives it to the
// fake, so a signature verifies while the two agree.
const char kClientKey[] = "k3y-for-tests-only-0123456789abcdefg";
const char kChannel[] = "fchg-0a1b2c";

// The key is pasted into the JSON unescaped, so it must hold no quote or backslash.
std::string NotifexRoutes(const char* key = kClientKey)
{
    return std::string(R"([{"prefix": "/", "kind": "notifex", "key": ")") + key + "\"}]";
}

// An events document with one event per (sequence number, message); a number below 0 leaves
// the SequenceNumber element out.
std::string Events(const std::vector<std::pair<int, std::string>>& events)
{
    // The quotes carry a backslash because callers splice this text into a JSON string of the
    // routes. Messages go in as they are, so they must be plain in both JSON and XML. An empty
    // list gives a valid document with no events.
    std::string text = "<?xml version=\\\"1.0\\\"?><Events>";
    for (const auto& event : events) {
        text += "<Event>";
        if (event.first >= 0) {
            text += "<SequenceNumber>" + std::to_string(event.first) + "</SequenceNumber>";
        }
        text += "<Message>" + event.second + "</Message></Event>";
    }
    return text + "</Events>";
}

// Runs on the real steady clock and a direct usleep, so the virtual clock installed by the poller
// test neither shortens nor stretches the limit. The condition is checked before the deadline, so
// it is tried at least once even with a limit of zero.
bool WaitUntil(const std::function<bool()>& condition, int seconds = 30)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

// Everything every recording observer saw, in one order across observers.
struct DeliveryLog {
    std::mutex lock;
    std::vector<std::string> entries;

    void Add(const std::string& entry)
    {
        std::lock_guard<std::mutex> scope(lock);
        entries.push_back(entry);
    }
    // Returns a copy made under the lock, so a test can compare it while another thread is still
    // adding entries.
    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> scope(lock);
        return entries;
    }
};

// Messages go to the log shared with other observers, because their order across observers
// matters. Errors stay with the observer that got them, so that a test can tell who was told.
class RecordingObserver : public INotifexObserver {
public:
    RecordingObserver(const std::string& observerName, DeliveryLog& sharedLog) : name(observerName), log(sharedLog) {}

    void OnNotifexMessage(const CStr& message, const CStr& channel) override
    {
        // The entry, such as "o@fchg-0a1b2c:third", is written before the throw below, so a
        // failing observer still shows up in the delivery order.
        log.Add(name + "@" + static_cast<const char*>(channel) + ":" + static_cast<const char*>(message));
        if (throwOnMessage) {
            CV_THROW(xFailed, "observer failed");
        }
    }
    void OnPollingError(CVException error) override
    {
        std::lock_guard<std::mutex> scope(errorLock);
        errors.push_back(error);
    }
    std::vector<CVException> Errors()
    {
        std::lock_guard<std::mutex> scope(errorLock);
        return errors;
    }

    std::string name;
    // Held by reference: the log must outlive the observer. The fixture's log does, since
    // observers are locals of the test bodies.
    DeliveryLog& log;
    bool throwOnMessage = false;
    std::mutex errorLock;
    std::vector<CVException> errors;
};

// Adding an observer also starts the client's poller, but its first poll comes 90 seconds later.
// Tests that call RunPollCycle directly therefore count just their own requests, as long as they
// finish well before that.
class NotifexClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostNotifex, fake.HostPort().c_str());
        NotifexClientSingleton::SetClientKey(kClientKey);
        // The recorded waits are shared by the whole process, so those of an earlier test must go
        // before this one counts its own.
        RecordedSleeps::Waits().clear();
        previousHTTPSleep = SetHTTPSleepFunctionForTesting(RecordedSleeps::Record);
    }
    void TearDown() override
    {
        // The client is destroyed first, while the key, host, certificate authority and sleep hook
        // it works with are still in place.
        client.reset();
        SetHTTPSleepFunctionForTesting(previousHTTPSleep);
        NotifexClientSingleton::SetClientKey(nullptr);
        // Points the service at a fixed local port, since the fake's own port goes away together
        // with the fixture.
        SetServiceHost(ServiceHostNotifex, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    // The client is built on first use, so a test can change the key or other settings before it
    // exists. After client.reset() the next call would build a fresh one, without subscriptions or
    // sequence numbers.
    NotifexClientSingleton& Client()
    {
        if (!client) {
            client.reset(new NotifexClientSingleton());
        }
        return *client;
    }

    // Polls are GET requests and posted messages are POST requests, so filtering by method keeps
    // posts out of poll counts.
    std::vector<FakeRequest> Polls()
    {
        std::vector<FakeRequest> polls;
        for (const FakeRequest& request : fake.Requests()) {
            if (request.Get("method") == "GET") {
                polls.push_back(request);
            }
        }
        return polls;
    }

    // Built before SetUp runs, which needs its certificate authority and its address.
    MakerServiceFake fake{NotifexRoutes()};
    std::unique_ptr<NotifexClientSingleton> client;
    HTTPSleepFunction previousHTTPSleep = nullptr;
    DeliveryLog log;
};

// 1700000000 is Tue, 14 Nov 2023 22:13:20 GMT, the date the header test expects.
int64_t fixedNow = 1700000000;
int64_t FixedClock()
{
    return fixedNow;
}

// The signature is compared with a literal, so the client key, the clock and the machine key are
// all pinned. This test runs without the fixture and therefore sets and restores the key and the
// clock itself.
TEST(NotifexWireFormat, HeaderBlockIsSignedWithTheClientKey)
{
    NotifexClientSingleton::SetClientKey(kClientKey);
    NowFunction previous = SetNowFunctionForTesting(FixedClock);
    {
        // The inner scope ends the client's life before the real clock comes back.
        NotifexClientSingleton client;
        client.SetMachineKeyForTesting("0123456789abcdef0123456789abcdef");
        EXPECT_STREQ("Date: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
                     "User-Agent: CorvaneNotify/3.32.0 (0123456789abcdef0123456789abcdef)\r\n"
                     "Authorization: HMAC-SHA1 +d5YNVUQafSsouJLXOp1t/e9dsI=\r\n"
                     "X-API-Version: 2010-08-02\r\n"
                     "Content-Type: text/xml\r\n",
                     client.GetNotifexHeaders(kChannel));
    }
    SetNowFunctionForTesting(previous);
    NotifexClientSingleton::SetClientKey(nullptr);
}

// A CDATA section ends at the first "]]>", so each one in a message is split between "]]" and ">"
// over two sections. For "a]]>b" the first section holds "a]]" and the second ">b"; a parser joins
// them to the original text. Two terminators in a row give three sections, and in "]]]>" the extra
// bracket stays in the first.
TEST(NotifexWireFormat, EventBodyKeepsTheMessageInsideItsCData)
{
    struct Case {
        const char* message;
        const char* body;
    } cases[] = {
        {"", "<Event><Message><![CDATA[]]></Message></Event>"},
        {"/Photos/2024", "<Event><Message><![CDATA[/Photos/2024]]></Message></Event>"},
        {"a]]>b", "<Event><Message><![CDATA[a]]]]><![CDATA[>b]]></Message></Event>"},
        {"]]>", "<Event><Message><![CDATA[]]]]><![CDATA[>]]></Message></Event>"},
        {"x]]>]]>y", "<Event><Message><![CDATA[x]]]]><![CDATA[>]]]]><![CDATA[>y]]></Message></Event>"},
        {"]]]>", "<Event><Message><![CDATA[]]]]]><![CDATA[>]]></Message></Event>"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.body, NotifexClientSingleton::FormatEventBody(c.message)) << c.message;
    }
}

// Four posts by one client are read back by a second one, which starts with no known sequence
// number. This covers the whole path: signing, CDATA splitting, numbering by the service, parsing
// and delivery.
TEST_F(NotifexClientTest, PostedMessagesReachAnotherClientSignedNumberedAndIntact)
{
    const char* messages[] = {"/Photos/2024 & <more>", "a]]>b", "]]>]]>", "third"};
    for (const char* message : messages) {
        Client().Post(message, kChannel);
    }
    NotifexClientSingleton other;
    RecordingObserver observer("o", log);
    other.AddObserver(&observer, kChannel);
    other.RunPollCycle();
    // RunPollCycle queues the messages for delivery, so the log is complete only after this wait.
    ASSERT_TRUE(other.WaitForDeliveries(20));

    std::vector<FakeRequest> requests = fake.Requests();
    // Four posts and one poll, in that order: requests[1] is the post of "a]]>b" and requests[4]
    // is the poll.
    ASSERT_EQ(5u, requests.size());
    for (const FakeRequest& request : requests) {
        EXPECT_EQ("1", request.Get("verified")) << request.Get("method") << " " << request.Get("path");
        EXPECT_EQ("text/xml", request.Header("content-type"));
        EXPECT_EQ("2010-08-02", request.Header("x-api-version"));
    }
    EXPECT_EQ("POST", requests[1].Get("method"));
    EXPECT_EQ(std::string("/") + kChannel, requests[1].Get("path"));
    EXPECT_EQ("<Event><Message><![CDATA[a]]]]><![CDATA[>b]]></Message></Event>", requests[1].Get("body"));
    EXPECT_EQ(std::string("/") + kChannel + "?lastKnownSequenceNumber=0", requests[4].Get("path"));
    EXPECT_EQ((std::vector<std::string>{"o@fchg-0a1b2c:/Photos/2024 & <more>", "o@fchg-0a1b2c:a]]>b",
                                        "o@fchg-0a1b2c:]]>]]>", "o@fchg-0a1b2c:third"}),
              log.Entries());
    EXPECT_EQ(4, other.GetLastSequence(kChannel));

    // The next poll asks only for what came after, and gets only the new message.
    Client().Post("fifth", kChannel);
    // The second poll sends 4, the highest number seen so far. Had it sent 0 again, the first four
    // messages would come back and the log would hold nine entries instead of five.
    other.RunPollCycle();
    ASSERT_TRUE(other.WaitForDeliveries(20));
    EXPECT_EQ(std::string("/") + kChannel + "?lastKnownSequenceNumber=4", Polls().back().Get("path"));
    EXPECT_EQ("o@fchg-0a1b2c:fifth", log.Entries().back());
    EXPECT_EQ(5u, log.Entries().size());
    EXPECT_EQ(5, other.GetLastSequence(kChannel));
}

TEST_F(NotifexClientTest, TheServiceRefusesRequestsSignedWithAnotherKey)
{
    // Just the client changes its key; the fake keeps the one given in its routes, so verification
    // fails on its side.
    NotifexClientSingleton::SetClientKey("another-key-another-key-another-key!");
    // A refused post is only a debug line...
    Client().Post("hello", kChannel);
    // ...and a refused poll (a text, not XML) an error to the channel's observers.
    RecordingObserver observer("o", log);
    Client().AddObserver(&observer, kChannel);
    Client().RunPollCycle();

    std::vector<FakeRequest> requests = fake.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("0", requests[0].Get("verified"));
    EXPECT_EQ("0", requests[1].Get("verified"));
    // Read without waiting for deliveries: errors are expected at the observer by the time
    // RunPollCycle returns, unlike messages, which are queued.
    ASSERT_EQ(1u, observer.Errors().size());
    EXPECT_EQ(xXMLParseFailed, observer.Errors()[0].code);
}

TEST_F(NotifexClientTest, PostTriesFourTimesTwoSecondsApartThenThrows)
{
    fake.SetRoutes(R"([{"prefix": "/", "drop": "reset"}])");
    try {
        Client().Post("hello", kChannel);
        FAIL() << "a post that cannot reach the service must throw";
    } catch (const CVException& error) {
        EXPECT_TRUE(error.IsConnectionException()) << error.codeString;
    }
    // Four attempts have three pauses between them, with none after the last. The recording hook
    // stands in for the real sleep, so the test doesn't spend those six seconds.
    EXPECT_EQ(4u, fake.Requests().size());
    EXPECT_EQ((std::vector<unsigned>{2000, 2000, 2000}), RecordedSleeps::Waits());

    // A failed attempt followed by an answer: one pause, no exception.
    fake.SetRoutes(R"([{"prefix": "/", "responses": [{"drop": "reset"}, {"status": 200}]}])");
    fake.ClearRequests();
    // Requests and waits both pile up over the stages of this test, so each is cleared before the
    // next stage counts.
    RecordedSleeps::Waits().clear();
    Client().Post("hello", kChannel);
    EXPECT_EQ(2u, fake.Requests().size());
    EXPECT_EQ((std::vector<unsigned>{2000}), RecordedSleeps::Waits());

    // An error status is an answer: one attempt, no exception.
    fake.SetRoutes(R"([{"prefix": "/", "status": 503, "body": "busy"}])");
    fake.ClearRequests();
    RecordedSleeps::Waits().clear();
    Client().Post("hello", kChannel);
    EXPECT_EQ(1u, fake.Requests().size());
    EXPECT_TRUE(RecordedSleeps::Waits().empty());
}

// A missing key is reported in two ways: Post throws to its caller, while a poll, which has no
// caller to throw to, hands the same error code to the observer. Neither sends a request.
TEST_F(NotifexClientTest, WithoutAClientKeyNothingIsSentAndTheKeyIsNeverLogged)
{
    NotifexClientSingleton::SetClientKey(nullptr);
    try {
        Client().Post("hello", kChannel);
        FAIL() << "a post without a client key must throw";
    } catch (const CVException& error) {
        EXPECT_EQ(xMissingLoginInformation, error.code);
    }
    RecordingObserver observer("o", log);
    Client().AddObserver(&observer, kChannel);
    Client().RunPollCycle();
    EXPECT_TRUE(fake.Requests().empty());
    ASSERT_EQ(1u, observer.Errors().size());
    EXPECT_EQ(xMissingLoginInformation, observer.Errors()[0].code);

    // With the key set, every line of a verbose post and poll leaves it out.
    NotifexClientSingleton::SetClientKey(kClientKey);
    std::string logFolder = FakeService::CertificateFolder() + "/home-notifex";
    DebugCapture capture;
    DebugSinkSetIdentityForTesting(getuid(), logFolder.c_str());
    SetDebugMonitorApp(&capture);
    // Raises the debug level so that the verbose lines, those most likely to show request details,
    // are captured too. It is set back to 3 afterwards because it is global.
    velmorDebugLevel = 5;
    Client().Post("hello", kChannel);
    Client().RunPollCycle();
    velmorDebugLevel = 3;
    // The capture is a local object, so it must be detached before it goes out of scope.
    SetDebugMonitorApp(nullptr);
    DebugSinkResetForTesting();
    // Shows that the capture really received the verbose lines; with an empty capture the loop
    // below would pass without checking anything.
    EXPECT_TRUE(capture.AnyContains("EventServer: Broadcasting event: hello"));
    for (const std::string& line : capture.Lines()) {
        EXPECT_EQ(std::string::npos, line.find(kClientKey)) << line;
    }
    // Deliveries of the poll may still be queued: once unsubscribed, the observer is never
    // called again and may go.
    Client().RemoveObserver(&observer, kChannel);
}

// The cases share one client and build on each other. After 7 and 9 the number is 9; a later 8, an
// older 3 and an unnumbered event leave it at 9, and 12 raises it. Reordering the cases would
// change the expected values.
TEST_F(NotifexClientTest, SequenceNumbersOnlyGrow)
{
    struct Case {
        std::vector<std::pair<int, std::string>> events;
        int64_t expected;
    } cases[] = {
        {{{7, "a"}, {9, "b"}}, 9}, {{{9, "a"}, {8, "b"}}, 9}, {{{3, "older"}}, 9},
        {{{-1, "unnumbered"}}, 9}, {{{12, "x"}}, 12},
    };
    RecordingObserver observer("o", log);
    Client().AddObserver(&observer, kChannel);
    // What the next poll should send: 0 for a new client, then the result of the case before.
    int64_t before = 0;
    for (const Case& c : cases) {
        fake.SetRoutes(R"([{"prefix": "/", "body": ")" + Events(c.events) + "\"}]");
        fake.ClearRequests();
        Client().RunPollCycle();
        std::vector<FakeRequest> polls = Polls();
        ASSERT_EQ(1u, polls.size());
        EXPECT_EQ(std::string("/") + kChannel + "?lastKnownSequenceNumber=" + std::to_string(before),
                  polls[0].Get("path"));
        EXPECT_EQ(c.expected, Client().GetLastSequence(kChannel));
        before = c.expected;
    }
    ASSERT_TRUE(Client().WaitForDeliveries(20));
    // Every message is handed on, numbered or not.
    EXPECT_EQ(7u, log.Entries().size());
}

TEST_F(NotifexClientTest, ObserversGetMessagesInChannelEventAndRegistrationOrder)
{
    // Channel "b-chan" was subscribed first, but channels are polled in name order.
    RecordingObserver first("first", log), second("second", log), failing("failing", log), other("other", log);
    // Registered between the two others on "a-chan", so its exception would show if it kept
    // "second" from getting the same message, or anyone from getting "m2".
    failing.throwOnMessage = true;
    Client().AddObserver(&other, "b-chan");
    Client().AddObserver(&first, "a-chan");
    Client().AddObserver(&failing, "a-chan");
    Client().AddObserver(&second, "a-chan");
    fake.SetRoutes(R"([{"path": "/a-chan", "body": ")" + Events({{1, "m1"}, {2, "m2"}}) +
                   R"("}, {"path": "/b-chan", "body": ")" + Events({{5, "n1"}}) + "\"}]");
    Client().RunPollCycle();
    ASSERT_TRUE(Client().WaitForDeliveries(20));

    // Each event goes to all observers of its channel before the next event starts: m1 to the
    // three, then m2 to the three, then the event of the next channel.
    EXPECT_EQ((std::vector<std::string>{"first@a-chan:m1", "failing@a-chan:m1", "second@a-chan:m1", "first@a-chan:m2",
                                        "failing@a-chan:m2", "second@a-chan:m2", "other@b-chan:n1"}),
              log.Entries());
    EXPECT_EQ(2, Client().GetLastSequence("a-chan"));
    EXPECT_EQ(5, Client().GetLastSequence("b-chan"));
}

TEST_F(NotifexClientTest, SubscriptionsAddRemoveAndKeepTheirSequence)
{
    RecordingObserver a("a", log), b("b", log);
    NotifexClientSingleton& c = Client();
    c.AddObserver(&a, kChannel);
    c.AddObserver(&b, kChannel);
    // Adding an observer again does not double it but moves it to the end, so the order becomes b,
    // a.
    c.AddObserver(&a, kChannel);
    EXPECT_EQ((std::vector<INotifexObserver*>{&b, &a}), c.GetObservers(kChannel));

    try {
        c.AddObserver(nullptr, kChannel);
        FAIL() << "a null observer must be refused";
    } catch (const CVException& error) {
        EXPECT_EQ(xAssertFailed, error.code);
        EXPECT_STREQ("observer != NULL", error.errorDetails);
    }

    fake.SetRoutes(R"([{"prefix": "/", "body": ")" + Events({{42, "m"}}) + "\"}]");
    c.RunPollCycle();
    // Removing from a channel that has no subscription is a harmless no-op.
    c.RemoveObserver(&a, "no-such-channel");
    c.RemoveObserver(&a, kChannel);
    EXPECT_EQ((std::vector<INotifexObserver*>{&b}), c.GetObservers(kChannel));
    c.RemoveObserver(&b, kChannel);
    EXPECT_TRUE(c.GetChannels().empty());
    // The channel disappears with its last observer, but its number is kept apart from the
    // subscriptions, so joining again does not bring old messages back.
    EXPECT_EQ(42, c.GetLastSequence(kChannel));

    // A channel without observers is not polled; joined again, it goes on from its number.
    fake.ClearRequests();
    c.RunPollCycle();
    EXPECT_TRUE(fake.Requests().empty());
    c.AddObserver(&a, kChannel);
    c.AddObserver(&b, "other");
    // Drops the channel as a whole, so the poll that follows makes one request and not two.
    c.RemoveObservers("other");
    c.RunPollCycle();
    ASSERT_EQ(1u, Polls().size());
    EXPECT_EQ(std::string("/") + kChannel + "?lastKnownSequenceNumber=42", Polls()[0].Get("path"));

    // Cleanup drops every subscription and stops the poller.
    c.Cleanup();
    EXPECT_TRUE(c.GetChannels().empty());
    EXPECT_FALSE(c.AsyncThreadRunning());
    EXPECT_TRUE(c.WaitForDeliveries(20));
}

// The observers live through all three stages, so their error counts add up: a1 goes from 1 to 1
// to 2, and b from 0 to 0 to 1.
TEST_F(NotifexClientTest, PollingErrorsReachTheObservers)
{
    RecordingObserver a1("a1", log), a2("a2", log), b("b", log);
    Client().AddObserver(&a1, "a-chan");
    Client().AddObserver(&a2, "a-chan");
    Client().AddObserver(&b, "b-chan");

    // Not XML: an error to that channel's observers; the other channel is still polled.
    fake.SetRoutes(R"([{"path": "/a-chan", "body": "<html"}, {"path": "/b-chan", "body": ")" + Events({{1, "n"}}) +
                   "\"}]");
    Client().RunPollCycle();
    ASSERT_TRUE(Client().WaitForDeliveries(20));
    ASSERT_EQ(1u, a1.Errors().size());
    EXPECT_EQ(xXMLParseFailed, a1.Errors()[0].code);
    EXPECT_STREQ("Received an incorrectly-formatted event.", a1.Errors()[0].errorDetails);
    EXPECT_EQ(1u, a2.Errors().size());
    EXPECT_TRUE(b.Errors().empty());
    EXPECT_EQ((std::vector<std::string>{"b@b-chan:n"}), log.Entries());

    // XML without "Events": nothing at all.
    fake.SetRoutes(R"([{"prefix": "/", "body": "<Other><Message>x</Message></Other>"}])");
    Client().RunPollCycle();
    // Well-formed XML with another root is neither an error nor a delivery, so the count stays
    // where the first stage left it.
    EXPECT_EQ(1u, a1.Errors().size());
    EXPECT_TRUE(b.Errors().empty());

    // The service cannot be reached: every observer of every channel hears of it, once.
    fake.SetRoutes(R"([{"prefix": "/", "drop": "reset"}])");
    fake.ClearRequests();
    Client().RunPollCycle();
    // A lost connection ends the cycle at the first channel, "a-chan", with no second attempt,
    // unlike a post. "b-chan" is not asked at all, yet its observer is told too.
    EXPECT_EQ(1u, fake.Requests().size());
    ASSERT_EQ(2u, a1.Errors().size());
    EXPECT_TRUE(a1.Errors()[1].IsConnectionException());
    EXPECT_EQ(2u, a2.Errors().size());
    ASSERT_EQ(1u, b.Errors().size());
    EXPECT_TRUE(b.Errors()[0].IsConnectionException());
}

// The poller's clock: every sleep moves it on by what it asked for.
std::atomic<int64_t> virtualMs{0};
const int64_t kVirtualStart = 1700000000;
// Advances the clock at once and then gives up the processor for a moment, so the poller doesn't
// spin while the test thread counts requests. The counter is atomic because one thread adds to it
// while others read it.
void VirtualSleep(unsigned int milliseconds)
{
    virtualMs += milliseconds;
    usleep(50);
}
int64_t VirtualNow()
{
    // Whole seconds only: 90,500 virtual milliseconds read as 90 seconds after the start.
    return kVirtualStart + virtualMs.load() / 1000;
}

// Nothing calls RunPollCycle here: AddObserver starts the poller, and its own thread makes the
// requests. Four answers are scripted for 45 polls, so the test counts on the last one, which is
// empty, serving all later polls.
TEST_F(NotifexClientTest, PollsEveryNinetySecondsAndEveryFifteenForTenMinutesAfterEvents)
{
    // The third poll brings an event; every other poll brings none.
    fake.SetRoutes(R"([{"prefix": "/", "responses": [{"body": ")" + Events({}) + R"("}, {"body": ")" + Events({}) +
                   R"("}, {"body": ")" + Events({{1, "m"}}) + R"("}, {"body": ")" + Events({}) + "\"}]}]");
    // No other thread may sleep on the virtual clock: an Internet re-check thread that an
    // earlier failure started would move it on too.
    VelmorOnlineCheck::Instance().ResetForTesting();
    virtualMs = 0;
    // Both hooks go in before AddObserver, so that the poller takes its first wait on the virtual
    // clock.
    ThreadSleepFunction previousSleep = SetThreadSleepFunctionForTesting(VirtualSleep);
    NowFunction previousNow = SetNowFunctionForTesting(VirtualNow);
    RecordingObserver observer("o", log);
    Client().AddObserver(&observer, kChannel);
    // 3 polls up to the event, 39 at 15-second steps and 3 more at 90-second steps.
    const size_t wanted = 45;
    // The limit is 120 real seconds; the polls themselves cover 1125 virtual ones.
    bool enough = WaitUntil([&] { return Polls().size() >= wanted; }, 120);
    // Ends the poller before the hooks are restored, so that it doesn't go over to the real clock
    // halfway.
    client.reset();
    SetNowFunctionForTesting(previousNow);
    SetThreadSleepFunctionForTesting(previousSleep);
    ASSERT_TRUE(enough);

    // The poll times, from each request's Date header (dated by the virtual clock).
    std::vector<FakeRequest> polls = Polls();
    std::vector<int64_t> offsets;
    for (size_t i = 0; i < wanted; ++i) {
        offsets.push_back(HTTPTimeToTime(polls[i].Header("date").c_str()) - kVirtualStart);
    }
    // 90, 180, 270 (the event), then every 15 s while 270 + 600 lies ahead, then 90 again.
    std::vector<int64_t> expected = {90, 180, 270};
    // The steps run from 285 to 855. At 855 the next one would land on 870, which is exactly 270 +
    // 600 and no longer inside the window, so the wait becomes 90 seconds and the next poll falls
    // on 945.
    for (int64_t t = 285; t < 870; t += 15) {
        expected.push_back(t);
    }
    expected.push_back(855 + 90);
    expected.push_back(855 + 180);
    expected.push_back(855 + 270);
    ASSERT_EQ(wanted, expected.size());
    EXPECT_EQ(expected, offsets);
}

TEST_F(NotifexClientTest, BothClientsGoThroughTheProxy)
{
    FakeService::Options options;
    options.proxy = true;
    FakeService proxy(options);
    RecordingObserver observer("o", log);
    Client().AddObserver(&observer, kChannel);
    // Set before the first request goes out, so no connection made without the proxy is left open
    // for reuse.
    Client().SetProxyServer(CStr(("http://" + proxy.HostPort()).c_str()));
    Client().Post("via proxy", kChannel);
    Client().RunPollCycle();
    ASSERT_TRUE(Client().WaitForDeliveries(20));

    std::vector<FakeRequest> tunnels = proxy.Requests();
    // Only a minimum is asked for, since one tunnel can carry several requests when its connection
    // is kept open.
    ASSERT_GE(tunnels.size(), 1u);
    for (const FakeRequest& tunnel : tunnels) {
        EXPECT_EQ("CONNECT", tunnel.Get("method"));
        // The proxy sees just the target of the tunnel, which must be the fake service's address;
        // signed requests pass inside it.
        EXPECT_EQ(fake.HostPort(), tunnel.Get("path"));
    }
    EXPECT_EQ((std::vector<std::string>{"o@fchg-0a1b2c:via proxy"}), log.Entries());
}

// The static calls act on the instance shared by the process, not on the fixture's Client(), so
// the results are checked through Instance().
TEST_F(NotifexClientTest, TheFacadeUsesTheProcessClient)
{
    RecordingObserver observer("o", log);
    NotifexClient::AddObserver(&observer, kChannel);
    NotifexClient::Post("through the facade", kChannel);
    NotifexClientSingleton& instance = NotifexClientSingleton::Instance();
    EXPECT_EQ((std::vector<INotifexObserver*>{&observer}), instance.GetObservers(kChannel));
    instance.RunPollCycle();
    ASSERT_TRUE(instance.WaitForDeliveries(20));
    EXPECT_EQ((std::vector<std::string>{"o@fchg-0a1b2c:through the facade"}), log.Entries());
    // The observer is a local, so it is unsubscribed from the shared instance before the test
    // ends.
    NotifexClient::RemoveObserver(&observer, kChannel);
    EXPECT_TRUE(instance.GetChannels().empty());
    NotifexClient::AddObserver(&observer, "x");
    NotifexClient::RemoveObservers("x");
    EXPECT_TRUE(instance.GetChannels().empty());
    NotifexClientSingleton::ReleaseInstance();
    // A new process client starts with no subscriptions.
    EXPECT_TRUE(NotifexClientSingleton::Instance().GetChannels().empty());
    // The check above created another process client, so it is released as well and the next test
    // starts without one.
    NotifexClientSingleton::ReleaseInstance();
}

}  // namespace
