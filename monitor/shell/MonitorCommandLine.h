// MonitorCommandLine: the monitor's own reading of its command line, apart from the window code
// so that every switch can be checked without a display. The process entry has already chosen
// the run mode (service, monitor, standalone, self-check); what this reads besides is what the
// monitor itself acts on: the port, the backups to start and the idle exit.
//
//   -h, --help            the usage text on standard error; the monitor ends
//   --standalone          run mode 3 (the process entry's choice overrides it)
//   --service             "--service flag mishandled"; the monitor ends
//   --servicePort=<n>     the port (decimal)
//   -bypassinstancecheck  accepted, no effect
//   --startbackups        start every enabled job
//   --startbackup <name>  start the job with that name or GUID; repeatable
//   --exitdelay <min>     exit after that many idle minutes (non-zero)
//   --exit                exit after one idle minute
//   --test                run mode 5 (the process entry's choice overrides it)
//
// Switches are compared exactly; anything else is ignored. Threads: any.
#pragma once

#include <string>
#include <vector>

struct MonitorCommandLine {
    int runMode = 2;
    int servicePort = 10904;
    bool startAllBackups = false;
    std::vector<std::string> startBackupNames;
    int exitDelayMinutes = 0;
    // What goes to standard error (the usage text or the reason for refusing); may be set
    // when the parse goes on.
    std::string errorText;

    // Reads args[1...] (args[0] is the program path). False when the monitor is to end.
    bool Parse(const std::vector<std::string>& args);

    // The usage text for the program path.
    static std::string UsageText(const std::string& programPath);
};
