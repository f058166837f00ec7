// The retry loop: which outcomes are tried again, how often, and how long it waits between
// attempts (through the injected sleep, so no test waits for real).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "FakeService.h"
#include "HTTPSingleAttempt.h"
#include "HTTPTestSupport.h"
#include "VelmorHTTP.h"
#include "VelmorTrustedRoots.h"

using cloud_test::RecordedSleeps;
using corvane_test::FakeService;

namespace {

class VelmorHTTPRetryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RecordedSleeps::Waits().clear();
        previous = SetHTTPSleepFunctionForTesting(RecordedSleeps::Record);
    }
    void TearDown() override { SetHTTPSleepFunctionForTesting(previous); }

    // One scripted attempt: what the request leaves in the result, and what it throws.
    struct Attempt {
        int status;
        int64_t sent;
        int64_t received;
        CVExceptionCode failure;  // 0: none
    };

    // Runs the loop over the script; returns the number of attempts made.
    int Run(const std::vector<Attempt>& script, uint8_t retries, VelmorHTTPResult& result,
            const std::function<bool(uint8_t)>& shouldRetry = nullptr)
    {
        size_t next = 0;
        VelmorHTTP::MakeRequestWithRetry(
            [&] {
                const Attempt& attempt = script.at(std::min(next, script.size() - 1));
                ++next;
                result.Clear();
                result.status = attempt.status;
                result.bytesSent = attempt.sent;
                result.bytesReceived = attempt.received;
                if (attempt.failure != 0) {
                    throw CVException(attempt.failure, __FILE__, __LINE__, "", GetExceptionCodeName(attempt.failure),
                                      nullptr, "scripted failure");
                }
            },
            result, retries, shouldRetry);
        return static_cast<int>(next);
    }

    // The attempts made before the loop threw, and the exception.
    int RunThrowing(const std::vector<Attempt>& script, uint8_t retries, CVException& thrown)
    {
        VelmorHTTPResult result;
        size_t made = 0;
        try {
            VelmorHTTP::MakeRequestWithRetry(
                [&] {
                    const Attempt& attempt = script.at(std::min(made, script.size() - 1));
                    ++made;
                    result.Clear();
                    result.status = attempt.status;
                    result.bytesSent = attempt.sent;
                    result.bytesReceived = attempt.received;
                    throw CVException(attempt.failure, __FILE__, __LINE__, "", GetExceptionCodeName(attempt.failure),
                                      nullptr, "scripted failure");
                },
                result, retries);
        } catch (CVException& e) {
            thrown = e;
        }
        return static_cast<int>(made);
    }

    HTTPSleepFunction previous = nullptr;
};

int TrailLength(const CVException& e)
{
    int count = 0;
    for (const _CVStack* entry = e.origin.next; entry; entry = entry->next) {
        ++count;
    }
    return count;
}

TEST_F(VelmorHTTPRetryTest, NoRetriesMeansOneAttemptWithoutWaiting)
{
    CVException thrown;
    EXPECT_EQ(1, RunThrowing({{500, 0, 0, xConnectFailed}}, 0, thrown));
    EXPECT_EQ(xConnectFailed, thrown.code);
    EXPECT_EQ(1, TrailLength(thrown));

    VelmorHTTPResult result;
    EXPECT_EQ(1, Run({{503, 0, 0, CVExceptionCode(0)}}, 0, result));
    EXPECT_EQ(503, result.status);
    EXPECT_TRUE(RecordedSleeps::Waits().empty());
}

// A caller that answers a person makes one attempt: no wait, no second try of a connection
// failure or a 5xx answer. The clock-skew retry (shouldRetry) stays, and the scope ends with
// its block.
TEST_F(VelmorHTTPRetryTest, ASingleAttemptScopeTriesNothingAgain)
{
    {
        HTTPSingleAttempt interactive;
        EXPECT_TRUE(HTTPSingleAttempt::Active());
        CVException thrown;
        EXPECT_EQ(1, RunThrowing({{500, 0, 0, xConnectFailed}}, 4, thrown));
        EXPECT_EQ(xConnectFailed, thrown.code);
        VelmorHTTPResult result;
        EXPECT_EQ(1, Run({{503, 0, 0, CVExceptionCode(0)}, {200, 0, 0, CVExceptionCode(0)}}, 4, result));
        EXPECT_EQ(503, result.status);
        EXPECT_TRUE(RecordedSleeps::Waits().empty());
        EXPECT_EQ(2, Run({{403, 0, 0, CVExceptionCode(0)}, {200, 0, 0, CVExceptionCode(0)}}, 4, result,
                         [](uint8_t attempt) { return attempt == 0; }));
        {
            HTTPSingleAttempt nested;
        }
        EXPECT_TRUE(HTTPSingleAttempt::Active());
    }
    EXPECT_FALSE(HTTPSingleAttempt::Active());
    CVException thrown;
    EXPECT_EQ(5, RunThrowing({{500, 0, 0, xConnectFailed}}, 4, thrown));
}

TEST_F(VelmorHTTPRetryTest, ConnectionFailuresBeforeAnyDataAreTriedAgain)
{
    CVException thrown;
    EXPECT_EQ(3, RunThrowing({{500, 0, 0, xSocketTimeout}}, 2, thrown));
    EXPECT_EQ(xSocketTimeout, thrown.code);
    std::vector<unsigned> waits = RecordedSleeps::Waits();
    ASSERT_EQ(2u, waits.size());
    EXPECT_GE(waits[0], 1000u);
    EXPECT_LE(waits[0], 3000u);
    EXPECT_GE(waits[1], 1000u);
    EXPECT_LE(waits[1], std::min(5000u, 3 * waits[0]));

    // A failure that comes back good on the next attempt.
    VelmorHTTPResult result;
    EXPECT_EQ(2, Run({{500, 0, 0, xRecvDisconnected}, {200, 0, 0, CVExceptionCode(0)}}, 4, result));
    EXPECT_EQ(200, result.status);
}

TEST_F(VelmorHTTPRetryTest, WaitsGrowFromTheLastDrawAndStayWithinFiveSeconds)
{
    // Many runs of ten attempts each: every wait lies in [1000, min(5000, 3 × the one before)].
    for (int run = 0; run < 200; ++run) {
        RecordedSleeps::Waits().clear();
        CVException thrown;
        ASSERT_EQ(10, RunThrowing({{500, 0, 0, xDNSLookupFailed}}, 9, thrown));
        std::vector<unsigned> waits = RecordedSleeps::Waits();
        ASSERT_EQ(9u, waits.size());
        unsigned previousWait = 1000;
        for (unsigned wait : waits) {
            ASSERT_GE(wait, 1000u);
            ASSERT_LE(wait, std::min(5000u, 3 * previousWait));
            previousWait = wait;
        }
    }
}

TEST_F(VelmorHTTPRetryTest, NothingIsRepeatedOnceDataHasMoved)
{
    struct Case {
        int64_t sent;
        int64_t received;
        CVExceptionCode failure;
    } cases[] = {
        {1, 0, xSendDisconnected}, {0, 1, xRecvDisconnected}, {0, 0, xHTTPBadResult},  // not a connection failure
        {0, 0, xInsufficientData},                                                     // neither
        {0, 0, xOperationAborted},                                                     // nor this
    };
    for (const Case& c : cases) {
        CVException thrown;
        EXPECT_EQ(1, RunThrowing({{500, c.sent, c.received, c.failure}}, 5, thrown)) << c.failure;
        EXPECT_EQ(c.failure, thrown.code);
        EXPECT_EQ(1, TrailLength(thrown));
    }
    EXPECT_TRUE(RecordedSleeps::Waits().empty());
}

TEST_F(VelmorHTTPRetryTest, ServerErrorsAreTriedAgainOnlyWhenNothingWasSent)
{
    VelmorHTTPResult result;
    EXPECT_EQ(3,
              Run({{503, 0, 0, CVExceptionCode(0)}, {500, 0, 0, CVExceptionCode(0)}, {201, 0, 0, CVExceptionCode(0)}},
                  5, result));
    EXPECT_EQ(201, result.status);

    // Part of an upload went out: the 500 is the answer.
    EXPECT_EQ(1, Run({{500, 4096, 0, CVExceptionCode(0)}}, 5, result));
    EXPECT_EQ(500, result.status);
    // ...unless the caller's predicate asks for another attempt.
    EXPECT_EQ(2, Run({{500, 4096, 0, CVExceptionCode(0)}, {200, 4096, 0, CVExceptionCode(0)}}, 5, result,
                     [](uint8_t attempt) { return attempt == 0; }));
    EXPECT_EQ(200, result.status);

    // A 5xx on the last attempt is returned as it is.
    EXPECT_EQ(3, Run({{502, 0, 0, CVExceptionCode(0)}}, 2, result));
    EXPECT_EQ(502, result.status);
    // A 4xx is not tried again.
    EXPECT_EQ(1, Run({{404, 0, 0, CVExceptionCode(0)}}, 2, result));
}

TEST_F(VelmorHTTPRetryTest, ThePredicateIsAskedForEveryAttemptButTheLast)
{
    std::vector<int> asked;
    VelmorHTTPResult result;
    EXPECT_EQ(4, Run({{200, 0, 0, CVExceptionCode(0)}}, 3, result, [&](uint8_t attempt) {
                  asked.push_back(attempt);
                  return true;
              }));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), asked);
    EXPECT_EQ(3u, RecordedSleeps::Waits().size());

    // What the predicate throws reaches the caller unchanged.
    try {
        Run({{200, 0, 0, CVExceptionCode(0)}}, 3, result,
            [](uint8_t) -> bool { CV_THROW(xOperationAborted, "stop asking"); });
        FAIL() << "no exception";
    } catch (CVException& e) {
        EXPECT_EQ(xOperationAborted, e.code);
        EXPECT_EQ(0, TrailLength(e));
    }
}

TEST_F(VelmorHTTPRetryTest, RetriesRealRequestsAgainstAService)
{
    FakeService fake;
    VelmorTrustedRoots::SetTestAuthority(fake.AuthorityPEM().c_str());
    fake.SetRoutes(R"([{"path": "/busy", "responses": [{"status": 503}, {"status": 503}, {"body": "done"}]},
                        {"path": "/broken", "body_size": 100000, "short": 50000}])");
    VelmorHTTP http;
    VelmorHTTPResult result;
    VelmorHTTP::MakeRequestWithRetry([&] { http.Get(result, true, fake.HostPort().c_str(), "/busy", nullptr, 20); },
                                     result, 5);
    EXPECT_EQ(200, result.status);
    EXPECT_STREQ("done", result.body);
    EXPECT_EQ(3u, fake.Requests().size());
    EXPECT_EQ(2u, RecordedSleeps::Waits().size());

    // A download that broke after part of it reached the caller is not started again.
    fake.ClearRequests();
    struct Sink {
        static void OnData(const char*, int, const HTTPDataReceivedContext&) {}
    };
    try {
        VelmorHTTP::MakeRequestWithRetry(
            [&] {
                http.Stream(result, true, fake.HostPort().c_str(), "/broken", nullptr, 0, Sink::OnData, nullptr,
                            nullptr, nullptr, nullptr, 20);
            },
            result, 5);
        ADD_FAILURE() << "no exception";
    } catch (CVException& e) {
        EXPECT_TRUE(e.IsConnectionException());
    }
    VelmorTrustedRoots::SetTestAuthority(nullptr);
    EXPECT_EQ(50000, result.bytesReceived);
    EXPECT_EQ(1u, fake.Requests().size());
}

}  // namespace
