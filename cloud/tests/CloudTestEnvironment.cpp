// Process set-up of the cloud tests: libcurl's global state, and every service host pointed at
// a closed port of 127.0.0.1, so that no test (and no background re-check a failed request
// starts) ever reaches beyond this machine. Tests that talk to a fake set the host themselves.
//
// A failed request starts the online check's re-check thread, which asks the online-check host
// until a check is good. Several tests run in one process: left running, it would ask the fake
// of a later test, whose count of requests it then spoils, and sleep through its recorded
// sleeps. So it is stopped after each test.
#include <gtest/gtest.h>

#include "VelmorHTTP.h"
#include "VelmorOnlineCheck.h"
#include "VelmorServiceHosts.h"

namespace {

class CloudTestEnvironment : public ::testing::Environment {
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
        ::testing::UnitTest::GetInstance()->listeners().Append(new StopOnlineCheckAfterEachTest);
    }

private:
    class StopOnlineCheckAfterEachTest : public ::testing::EmptyTestEventListener {
    public:
        void OnTestEnd(const ::testing::TestInfo&) override { VelmorOnlineCheck::Instance().ResetForTesting(); }
    };
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new CloudTestEnvironment());

}  // namespace
