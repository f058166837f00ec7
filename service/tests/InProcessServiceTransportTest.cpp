// The standalone monitor's transport to the service of its own process: calls answered while the
// service runs, and the service stopped (CVService::Stop, as a stopping signal's watcher calls
// it) while calls keep coming from several threads: every call is answered or fails with the
// transport error, none meets the service taken apart under it (the sanitizers would see that).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVService.h"
#include "FoundationTestUtil.h"
#include "InProcessServiceTransport.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VelmorStartupParameters.h"

namespace {

class InProcessServiceTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string data = home.Path() + "/data/";
        std::string cache = home.Path() + "/cache/";
        ASSERT_EQ(0, mkdir(data.c_str(), 0700));
        ASSERT_EQ(0, mkdir(cache.c_str(), 0700));
        CVConfiguration::SetSystemDataDirectoryForTesting(data.c_str());
        CVConfiguration::SetCacheDirectoryForTesting(cache.c_str());
    }
    void TearDown() override
    {
        CVService::Stop();
        CVConfiguration::SetSystemDataDirectoryForTesting(nullptr);
        CVConfiguration::SetCacheDirectoryForTesting(nullptr);
    }

    // 0 when answered, else the failure's code.
    static int Ping(InProcessServiceTransport& transport)
    {
        VXRMethodCall call("Ping");
        call.StartParams();
        call.EndParams();
        VXRMethodResponse response;
        try {
            transport.Perform(&call, &response, 30);
        } catch (const CVException& e) {
            return e.code;
        }
        return 0;
    }

    testutil::TempDir home;
    testutil::CleanDebugSink cleanSink;
};

TEST_F(InProcessServiceTransportTest, CallsMeetTheRunningServiceOrTheTransportErrorNeverAStoppedOne)
{
    InProcessServiceTransport transport;
    EXPECT_EQ(xServiceTransport, Ping(transport)) << "no service in the process yet";

    // Callers that keep one call after another under way while the service stops; a few rounds,
    // as the moment of the stop meets a call at a different step each time.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        VelmorStartupParameters params;
        // The service mode keeps the status file in the test's folder; the transport is the same.
        params.runMode = rmService;
        params.port = 9;
        params.daemonize = false;
        ASSERT_TRUE(CVService::StartAsync(&params));
        EXPECT_EQ(0, Ping(transport));

        std::atomic<bool> stopped{false};
        std::atomic<int> answered{0};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < 8; ++i) {
            callers.emplace_back([&] {
                InProcessServiceTransport own;
                for (int failures = 0; failures < 20;) {
                    int code = Ping(own);
                    if (code == 0) {
                        ++answered;
                    } else if (code == xServiceTransport) {
                        failures += stopped ? 1 : 0;
                    } else {
                        ++unexpected;
                    }
                }
            });
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (answered < 50 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_GE(answered.load(), 50);
        CVService::Stop();
        stopped = true;
        for (std::thread& caller : callers) {
            caller.join();
        }
        EXPECT_EQ(0, unexpected.load());
    }
    EXPECT_EQ(nullptr, CVService::GetSharedService());
    EXPECT_EQ(xServiceTransport, Ping(transport));
}

TEST_F(InProcessServiceTransportTest, TheServicesRefusalIsThrownAsItsOwnException)
{
    VelmorStartupParameters params;
    params.runMode = rmService;
    params.port = 9;
    params.daemonize = false;
    ASSERT_TRUE(CVService::StartAsync(&params));
    InProcessServiceTransport transport;
    // A manager call before any hello: the service refuses it, as it refuses it over the network.
    VXRMethodCall call("mgr.IsConfigured");
    call.StartParams();
    call.AddParam("objectHandle", 12345);
    call.EndParams();
    VXRMethodResponse response;
    try {
        transport.Perform(&call, &response, 30);
        ADD_FAILURE() << "answered: " << response.GetText().GetString();
    } catch (const CVException& e) {
        EXPECT_NE(xServiceTransport, e.code) << e.errorDetails.GetString();
        EXPECT_NE(xAssertFailed, e.code) << e.errorDetails.GetString();
        EXPECT_EQ(std::string::npos, std::string(e.errorDetails.GetString()).find("xmlParamSource"));
    }
}

}  // namespace
