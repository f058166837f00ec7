// The Internet check against a fake online-check host: what counts as good, the 30-minute
// trust in a good answer, the bad state with its background re-check thread, the expiry by
// any failed request, and the proxy. The thread's 5-second waits pass through an injected
// sleep and the clock is injected where the test needs minutes to pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "AsyncThread.h"
#include "FakeService.h"
#include "VelmorHTTP.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

using corvane_test::FakeRequest;
using corvane_test::FakeService;

namespace {

// A quarter-second step of a background sleep passes in a millisecond.
void FastSleep(unsigned int)
{
    usleep(1000);
}

int64_t fakeNow = 0;
int64_t FakeClock()
{
    return fakeNow;
}

// Waits up to 60 s for the condition; true when it held.
bool WaitUntil(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        usleep(2000);
    }
    return true;
}

const char* kGood = R"([{"path": "/check.txt", "body": "OK"}])";
const char* kBusy = R"([{"path": "/check.txt", "status": 503, "body": "maintenance"}])";

class VelmorOnlineCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
        SetServiceHost(ServiceHostOnlineCheck, fake.HostPort().c_str());
        fake.SetRoutes(kGood);
        previousSleep = SetThreadSleepFunctionForTesting(FastSleep);
        VelmorOnlineCheck::Instance().ResetForTesting();
    }
    void TearDown() override
    {
        VelmorOnlineCheck::Instance().ResetForTesting();
        SetThreadSleepFunctionForTesting(previousSleep);
        SetNowFunctionForTesting(nullptr);
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    int ChecksSeen()
    {
        int count = 0;
        for (const FakeRequest& request : fake.Requests()) {
            count += request.Get("path") == "/check.txt";
        }
        return count;
    }

    FakeService fake;
    ThreadSleepFunction previousSleep = nullptr;
};

TEST_F(VelmorOnlineCheckTest, OnlyStatus200WithOKCountsAsOnline)
{
    struct Case {
        const char* routes;
        bool good;
        const char* message;
    } cases[] = {
        {R"([{"path": "/check.txt", "body": "OK"}])", true, ""},
        {R"([{"path": "/check.txt", "body": "OK, and more"}])", true, ""},
        {R"([{"path": "/check.txt", "body": "NOT OK"}])", false, "Online check returned [200]: NOT OK"},
        {R"([{"path": "/check.txt", "status": 503, "body": "OK"}])", false, "Online check returned [503]: OK"},
        {R"([{"path": "/check.txt", "status": 204}])", false, "Online check returned [204]: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routes);
        fake.SetRoutes(c.routes);
        // An earlier exception in the slot is replaced, not leaked.
        CVException* error = CVException(xFailed).Copy();
        EXPECT_EQ(c.good, VelmorOnlineCheck::IsOnlineStatic(nullptr, &error));
        if (c.good) {
            EXPECT_EQ(xFailed, error->code);
        } else {
            ASSERT_NE(nullptr, error);
            EXPECT_EQ(xInvalidOnlineCheckResult, error->code);
            EXPECT_STREQ(c.message, error->errorDetails);
        }
        delete error;
    }
    // An unreachable check host is a connection failure.
    SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
    CVException* error = nullptr;
    EXPECT_FALSE(VelmorOnlineCheck::IsOnlineStatic(nullptr, &error));
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(xConnectFailed, error->code);
    delete error;
}

TEST_F(VelmorOnlineCheckTest, IsOnlineNowAlwaysAsks)
{
    VelmorOnlineCheck& check = VelmorOnlineCheck::Instance();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(check.IsOnlineNow(nullptr));
    }
    EXPECT_EQ(3, ChecksSeen());
}

TEST_F(VelmorOnlineCheckTest, AGoodAnswerIsTrustedForThirtyMinutes)
{
    fakeNow = 1700000000;
    SetNowFunctionForTesting(FakeClock);
    VelmorOnlineCheck& check = VelmorOnlineCheck::Instance();
    EXPECT_TRUE(check.IsOnline(false, nullptr));
    EXPECT_EQ(1, ChecksSeen());

    fakeNow += 29 * 60;
    EXPECT_TRUE(check.IsOnline(true, nullptr));
    EXPECT_EQ(1, ChecksSeen());
    EXPECT_FALSE(check.ShouldRecheckGoodConnection());

    fakeNow += 2 * 60;
    EXPECT_TRUE(check.ShouldRecheckGoodConnection());
    EXPECT_TRUE(check.IsOnline(true, nullptr));
    EXPECT_EQ(2, ChecksSeen());
    // The new good answer is trusted from now on.
    EXPECT_TRUE(check.IsOnline(true, nullptr));
    EXPECT_EQ(2, ChecksSeen());
}

TEST_F(VelmorOnlineCheckTest, TheStateStartsBadAndTheThreadFindsItGood)
{
    VelmorOnlineCheck& check = VelmorOnlineCheck::Instance();
    EXPECT_FALSE(check.IsOnline(true, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return !check.AsyncThreadRunning() && ChecksSeen() >= 1; }));
    fake.ClearRequests();
    // The thread's good answer is not timed, so the next cached query checks once.
    EXPECT_TRUE(check.IsOnline(true, nullptr));
    EXPECT_EQ(1, ChecksSeen());
    EXPECT_TRUE(check.IsOnline(true, nullptr));
    EXPECT_EQ(1, ChecksSeen());
}

TEST_F(VelmorOnlineCheckTest, ExpiredCacheStaysBadUntilTheThreadSeesTheHostAgain)
{
    VelmorOnlineCheck& check = VelmorOnlineCheck::Instance();
    ASSERT_TRUE(check.IsOnline(false, nullptr));
    fake.SetRoutes(kBusy);
    fake.ClearRequests();

    check.ExpireCache();
    EXPECT_FALSE(check.IsOnline(true, nullptr));
    EXPECT_TRUE(check.AsyncThreadRunning());
    // The thread keeps checking and keeps its last failure.
    ASSERT_TRUE(WaitUntil([&] { return ChecksSeen() >= 3; }));
    CVException* last = check.CopyLastException();
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(xInvalidOnlineCheckResult, last->code);
    EXPECT_STREQ("Online check returned [503]: maintenance", last->errorDetails);
    delete last;
    EXPECT_FALSE(check.IsOnline(true, nullptr));

    fake.SetRoutes(kGood);
    ASSERT_TRUE(WaitUntil([&] { return !check.AsyncThreadRunning(); }));
    fake.ClearRequests();
    EXPECT_TRUE(check.IsOnline(true, nullptr));
    EXPECT_EQ(1, ChecksSeen());
}

TEST_F(VelmorOnlineCheckTest, AnUncachedQueryChecksAtOnceWhileTheThreadRuns)
{
    VelmorOnlineCheck& check = VelmorOnlineCheck::Instance();
    fake.SetRoutes(kBusy);
    check.ExpireCache();
    ASSERT_TRUE(WaitUntil([&] { return ChecksSeen() >= 1; }));
    fake.SetRoutes(kGood);
    EXPECT_TRUE(check.IsOnline(false, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return !check.AsyncThreadRunning(); }));
}

TEST_F(VelmorOnlineCheckTest, AnyFailedRequestExpiresTheCache)
{
    VelmorOnlineCheck& check = VelmorOnlineCheck::Instance();
    ASSERT_TRUE(check.IsOnline(false, nullptr));
    ASSERT_TRUE(check.IsOnline(true, nullptr));

    // A storage request somewhere in the program fails to connect (while the check host is
    // busy, so that the thread cannot find the way back before we look).
    fake.SetRoutes(kBusy);
    VelmorHTTP http;
    VelmorHTTPResult result;
    EXPECT_THROW(http.Get(result, true, "127.0.0.1:9", "/bucket/object", nullptr, 20), CVException);

    EXPECT_FALSE(check.IsOnline(true, nullptr));
    EXPECT_TRUE(check.AsyncThreadRunning());
    fake.SetRoutes(kGood);
    ASSERT_TRUE(WaitUntil([&] { return !check.AsyncThreadRunning(); }));
    EXPECT_TRUE(check.IsOnline(true, nullptr));
}

TEST_F(VelmorOnlineCheckTest, ChecksGoThroughTheProxy)
{
    FakeService::Options proxyOptions;
    proxyOptions.proxy = true;
    FakeService proxy(proxyOptions);
    std::string packed = "http://" + proxy.HostPort();

    VelmorOnlineCheck::Instance().SetProxyServer(packed.c_str());
    EXPECT_TRUE(VelmorOnlineCheck::Instance().IsOnlineNow(nullptr));
    EXPECT_TRUE(VelmorOnlineCheck::IsOnlineStatic(packed.c_str(), nullptr));
    std::vector<FakeRequest> tunnels = proxy.Requests();
    ASSERT_EQ(2u, tunnels.size());
    EXPECT_EQ(fake.HostPort(), tunnels[0].Get("path"));
    EXPECT_EQ(2, ChecksSeen());
}

}  // namespace
