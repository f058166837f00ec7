// Process set-up of the cloud tests: libcurl's global state, and every service host pointed at
// a closed port of 127.0.0.1, so that no test (and no background re-check a failed request
// starts) ever reaches beyond this machine. Tests that talk to a fake set the host themselves.
#include <gtest/gtest.h>

#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"

namespace {

class CloudTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        VelmorHTTP::GlobalInit();
        for (int service = 0; service < ServiceHostCount; ++service) {
            SetServiceHost(static_cast<VelmorServiceHost>(service), "127.0.0.1:9");
        }
    }
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new CloudTestEnvironment());

}  // namespace
