// Process set-up of the disk tests: libcurl's global state, and the online-check host pointed at
// a closed port of 127.0.0.1, so that the re-check a failed request may start never leaves the
// machine. Tests that talk to a fake set their hosts themselves.
//
// A failed request starts the online check's re-check thread, which runs until a check is good
// (never, here) and sleeps through ThreadSleepMs. Left running, it would land in the fake clocks
// and recorded sleeps of every later test, so it is stopped after each test.
#include <gtest/gtest.h>

#include "VelmorHTTP.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"

namespace {

class DiskTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        VelmorHTTP::GlobalInit();
        // The fakes answer on this machine, but it runs many tests at once: a handshake that
        // takes longer than the real limit is slowness, not the failure a test looks for.
        SetHTTPConnectTimeoutForTesting(60);
        for (int service = 0; service < ServiceHostCount; ++service) {
            SetServiceHost(static_cast<VelmorServiceHost>(service), "127.0.0.1:9");
        }
    }
};

class StopOnlineCheckAfterEachTest : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo&) override { VelmorOnlineCheck::Instance().ResetForTesting(); }
};

class DiskTestEnvironmentWithListener : public DiskTestEnvironment {
public:
    void SetUp() override
    {
        DiskTestEnvironment::SetUp();
        ::testing::UnitTest::GetInstance()->listeners().Append(new StopOnlineCheckAfterEachTest);
    }
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new DiskTestEnvironmentWithListener());

}  // namespace
