// Process set-up of the disk tests: libcurl's global state, and the online-check host pointed at
// a closed port of 127.0.0.1, so that the re-check a failed request may start never leaves the
// machine. Tests that talk to a fake set their hosts themselves.
#include <gtest/gtest.h>

#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"

namespace {

class DiskTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        VelmorHTTP::GlobalInit();
        for (int service = 0; service < ServiceHostCount; ++service) {
            SetServiceHost(static_cast<VelmorServiceHost>(service), "127.0.0.1:9");
        }
    }
};

const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new DiskTestEnvironment());

}  // namespace
