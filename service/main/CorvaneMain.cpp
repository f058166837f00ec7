// The program's entry: the one executable that is the background service, the monitor, the
// standalone combination of both and the self-check run. Everything it does is RunProcess
// (ServiceProcess.h); this file holds only what must live in the program itself.
#include "ServiceProcess.h"

// Stops a service object that is still running at every normal exit of the process.
static LinuxShutdownMonitor linuxShutdownMonitor;

int main(int argc, char** argv)
{
    return RunProcess(argc, argv);
}
