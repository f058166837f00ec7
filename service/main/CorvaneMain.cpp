// The program's entry: the one executable that is the background service, the monitor, the
// standalone combination of both and the self-check run. Everything it does is RunProcess
// (ServiceProcess.h); this file holds only what must live in the program itself.
#include "CVService.h"
#include "MonitorEntryPoint.h"
#include "ServiceProcess.h"
#include "VelmorTestSuite.h"

#ifdef CORVANE_TEST_HOOKS
#include "TestHooks.h"
#endif

// Stops a service object that is still running at every normal exit of the process.
static LinuxShutdownMonitor linuxShutdownMonitor;

int main(int argc, char** argv)
{
    SetServiceRunner(CVService::Runner());
    SetMonitorEntry(CorvaneMonitorEntry());
    SetTestSuiteEntry([]() {
        RunTestSuite();
        return 0;
    });
#ifdef CORVANE_TEST_HOOKS
    ApplyTestHooksFromEnvironment();
#endif
    return RunProcess(argc, argv);
}
