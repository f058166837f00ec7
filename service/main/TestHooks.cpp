// The environment hooks of test builds (TestHooks.h).
#include "TestHooks.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "CVConfiguration.h"
#include "CVService.h"
#include "CorvaneManager.h"
#include "S3Request.h"
#include "ServiceProcess.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

namespace {

std::atomic<bool> monitorLoopEnd{false};

int StandInMonitorRun(int, char**)
{
    while (!monitorLoopEnd) {
        usleep(10000);
    }
    return 0;
}

void StandInErrorBox(const char* caption, const char* text)
{
    fprintf(stderr, "ERROR BOX: %s: %s\n", caption, text);
    fflush(stderr);
}

void StandInEndLoop(int)
{
    monitorLoopEnd = true;
}

const MonitorEntry kStandInMonitor = {StandInMonitorRun, StandInErrorBox, StandInEndLoop};

}  // namespace

void ApplyTestHooksFromEnvironment()
{
    if (const char* hosts = getenv("CORVANE_TEST_SERVICE_HOSTS")) {
        for (int service = 0; service < ServiceHostCount; ++service) {
            SetServiceHost(static_cast<VelmorServiceHost>(service), hosts);
        }
    }
    if (const char* authority = getenv("CORVANE_TEST_AUTHORITY")) {
        std::ifstream in(authority);
        std::stringstream text;
        text << in.rdbuf();
        VelmorTrustedRoots::SetTestAuthority(text.str().c_str());
    }
    if (const char* folder = getenv("CORVANE_TEST_SYSTEM_DATA")) {
        CVConfiguration::SetSystemDataDirectoryForTesting(folder);
    }
    if (const char* folder = getenv("CORVANE_TEST_CACHE")) {
        CVConfiguration::SetCacheDirectoryForTesting(folder);
    }
    if (const char* host = getenv("CORVANE_TEST_S3_HOST")) {
        SetS3EndpointHost(S3ServiceAmazon, host);
    }
    if (const char* noRelay = getenv("CORVANE_TEST_NO_RELAY")) {
        CVService::SetRelayDisabled(std::string(noRelay) == "1");
        CorvaneManager::SetWithoutRelayServers(std::string(noRelay) == "1");
    }
    if (const char* monitor = getenv("CORVANE_TEST_MONITOR")) {
        if (std::string(monitor) == "1") {
            SetMonitorEntry(&kStandInMonitor);
        }
    }
}
