// The program's entry: the one executable that is the background service, the monitor, the
// standalone combination of both and the self-check run. Everything it does is RunProcess
// (ServiceProcess.h); this file holds only what must live in the program itself.
#include "CVService.h"
#include "InProcessServiceTransport.h"
#include "MonitorEntryPoint.h"
#include "ServiceProcess.h"
#include "VelmorGrowl.h"
#include "VelmorStartupParameters.h"
#include "VelmorTestSuite.h"

#ifdef CORVANE_TEST_HOOKS
#include <cstdlib>
#include <fstream>
#include <string>

#include "TestHooks.h"
#endif

// Stops a service object that is still running at every normal exit of the process.
static LinuxShutdownMonitor linuxShutdownMonitor;

// The monitor reads the run mode back as a number.
static_assert(kMonitorRunModeMonitor == rmMonitor && kMonitorRunModeStandalone == rmStandalone,
              "the monitor's run modes follow the entry's");

// The monitor's table: its loop learns the run mode the entry decided on.
static int RunMonitor(int argc, char** argv)
{
    SetMonitorDesktopNoticeSwitch([](bool enable) { VelmorGrowl::Instance()->Enable(enable); });
    SetMonitorLocalServiceTransport([]() -> VXRTransport* { return new InProcessServiceTransport(); });
    SetMonitorSettingsPathOverride(globalStartupParams.settingsPathOverride);
    SetMonitorDesktopNotifier([](const char* title, const char* text, const char* name, int priority) {
        VelmorGrowl::Instance()->Notify(title, text, name, priority);
    });
#ifdef CORVANE_TEST_HOOKS
    // Documented with the other hooks (TestHooks.h); only the program has a monitor to watch.
    if (const char* activity = getenv("CORVANE_TEST_MONITOR_ACTIVITY")) {
        std::string path = activity;
        SetMonitorActivityObserver([path](const std::string& line) {
            std::ofstream out(path, std::ios::app);
            out << line << "\n";
        });
    }
#endif
    return RunMonitorLoop(argc, argv, static_cast<int>(globalStartupParams.runMode));
}
static const MonitorEntry kMonitorEntry = {RunMonitor, ShowMonitorErrorBox, EndMonitorLoopAfterSignal};

int main(int argc, char** argv)
{
    SetServiceRunner(CVService::Runner());
    SetMonitorEntry(&kMonitorEntry);
    SetTestSuiteEntry([]() {
        RunTestSuite();
        return 0;
    });
#ifdef CORVANE_TEST_HOOKS
    ApplyTestHooksFromEnvironment();
#endif
    return RunProcess(argc, argv);
}
