// The standalone run mode with the service of this process ending while the monitor's main window
// is open and polling it. The service is the real service object on its own thread, reached
// through the program's in-process transport, as "corvane --standalone" runs them; it ends
// through CVService::Stop on another thread, as a stopping signal's watcher stops it.
//
// There is no relay login to return to and no other service to choose, and the monitor cannot
// start the service again: the user is told once that the service stopped, and the monitor
// ends (the process then ends as after any standalone run). Neither a crash nor a monitor that
// keeps reopening its window and its box.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "CVConfiguration.h"
#include "CVMFrame.h"
#include "CVService.h"
#include "InProcessServiceTransport.h"
#include "ShellTestSupport.h"
#include "VelmorConfigFile.h"
#include "VelmorStartupParameters.h"

namespace {

using corvane_test::WxTestHarness;
using namespace shelltest;

class StandaloneServiceEndTest : public ShellWindowTest {
protected:
    void SetUp() override
    {
        ShellWindowTest::SetUp();
        std::string data = folder.Path() + "/data/";
        std::string cache = folder.Path() + "/cache/";
        ASSERT_EQ(0, mkdir(data.c_str(), 0700));
        ASSERT_EQ(0, mkdir(cache.c_str(), 0700));
        CVConfiguration::SetSystemDataDirectoryForTesting(data.c_str());
        CVConfiguration::SetCacheDirectoryForTesting(cache.c_str());
        std::string settings = data + "corvaneserver-settings.xml";
        GlobalConfig config;
        config.cacheDirectory.value = cache.c_str();
        config.computerName.value = "standalone-test";
        config.loginAccount.userName.value = "user";
        config.loginAccount.password.value = "secret";
        VelmorConfigFile::SaveConfigToFile(settings.c_str(), &config, static_cast<ShouldAllowUserInteraction>(0));

        VelmorStartupParameters params;
        params.runMode = rmStandalone;
        params.port = 9;
        params.daemonize = false;
        snprintf(params.settingsPathOverride, sizeof(params.settingsPathOverride), "%s", settings.c_str());
        ASSERT_TRUE(CVService::StartAsync(&params));
        CorvaneMonitorApp::SetProcessRunMode(CorvaneMonitorApp::kRunModeStandalone);
        CorvaneMonitorApp::SetLocalServiceTransport([]() -> VXRTransport* { return new InProcessServiceTransport(); });
        app = MakeApp();
    }
    void TearDown() override
    {
        app.reset();
        CVService::Stop();
        CorvaneMonitorApp::SetLocalServiceTransport(nullptr);
        CorvaneMonitorApp::SetProcessRunMode(CorvaneMonitorApp::kRunModeMonitor);
        CVConfiguration::SetSystemDataDirectoryForTesting(nullptr);
        CVConfiguration::SetCacheDirectoryForTesting(nullptr);
        ShellWindowTest::TearDown();
    }

    std::string Describe()
    {
        std::string text = "connected " + std::to_string(app->IsConnected()) + ", held " +
                           std::to_string(app->IsManagerReady()) + ", mode " + std::to_string(app->ConnectionMode()) +
                           ", window " + std::to_string(app->GetMainFrame() != nullptr) + ", ends " +
                           std::to_string(app->toolkitEnds);
        for (const std::string& box : boxes) {
            text += "\nbox " + box;
        }
        for (const std::string& box : app->exceptionBoxes) {
            text += "\nexception box " + box;
        }
        return text;
    }

    testutil::TempDir folder;
    AppPointer app;
};

TEST_F(StandaloneServiceEndTest, TheServiceEndingUnderTheOpenWindowIsToldOnceAndEndsTheMonitor)
{
    ASSERT_TRUE(app->OnInit());
    ASSERT_TRUE(Until([&] {
        return app->IsManagerReady() && app->GetMainFrame() != nullptr && app->GetConnection().GetState() == asPolling;
    })) << Describe();
    EXPECT_TRUE(boxes.empty()) << Describe();

    // While the window polls the service through the in-process transport.
    std::thread stopper([] { CVService::Stop(); });
    bool ended = Until([&] { return app->toolkitEnds > 0; });
    stopper.join();
    ASSERT_TRUE(ended) << Describe();
    // The monitor's ticks have stopped with it: once what was posted is handled, nothing more
    // can be shown.
    EXPECT_TRUE(app->IsShutdownStarted()) << Describe();
    WxTestHarness::Get().ProcessPending();
    EXPECT_EQ(1, app->toolkitEnds.load()) << Describe();
    EXPECT_EQ(std::vector<std::string>{"Connection Lost: The background service of this program has stopped.  "
                                       "Corvane will now exit."},
              boxes)
        << Describe();
    EXPECT_TRUE(app->exceptionBoxes.empty()) << Describe();
}

}  // namespace
