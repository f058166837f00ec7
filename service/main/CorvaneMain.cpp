// The program's entry: the one executable that is the background service, the monitor, the
// standalone combination of both and the self-check run. Everything it does is RunProcess
// (ServiceProcess.h); this file holds only what must live in the program itself.
#include "CVService.h"
#include "CVServiceCaller.h"
#include "MonitorEntryPoint.h"
#include "ServiceProcess.h"
#include "VelmorGrowl.h"
#include "VelmorStartupParameters.h"
#include "VelmorTestSuite.h"
#include "VXRServiceGatewayConnection.h"
#include "VXRTransport.h"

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

namespace {

// The monitor of a standalone run and the service of the same process: each call goes straight to
// the service's dispatcher, with the relay connection's object as the service-level target, as a
// call that came through the relay would. The service never listens at a port, so this is the
// standalone monitor's one way to it without a relay.
class InProcessServiceTransport : public VXRTransport {
public:
    void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned) override
    {
        CVService* service = CVService::GetSharedService();
        VXRServiceGatewayConnection* target = service != nullptr ? service->GetConnection() : nullptr;
        if (target == nullptr) {
            CStr text;
            text.Format("Transport error during %s: the service of this process is not running",
                        call->GetMethodName().GetString());
            throw CVException(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport", nullptr, text);
        }
        CStr answer;
        try {
            CVServiceCallerScope caller("standalone-monitor");
            answer = service->GetDispatcher()->HandleRequest(target, call->GetText());
        } catch (const CVException& failure) {
            VXRMethodResponse fault;
            fault.SetFault(failure);
            answer = fault.GetText();
        }
        response->Deserialize(answer);
    }
};

}  // namespace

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
