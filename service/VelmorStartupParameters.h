// The process-wide start-up parameters of the one program that is the background service, the
// monitor, the standalone combination of both and the self-check run: their defaults, the
// portable marker file that turns a copy of the program into a standalone instance with its
// settings beside it, and the command-line options that change them.
//
// Not here: the process-wide libraries, the signals and the modes themselves
// (ServiceProcess.h); the options of the monitor itself, which the monitor reads.
//
// Threads: the parameters are filled on the main thread before any other thread starts, and only
// read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

// What the process runs. The numbers are what the monitor reads back and must not change.
enum RunMode : int32_t {
    rmService = 1,     // the background service (a daemon, or in the foreground with "-f")
    rmMonitor = 2,     // the monitor application alone
    rmStandalone = 3,  // the service on a thread of its own beside the monitor, in one process
    rmSelfCheck = 5,   // the built-in test suite
};

// The TCP port of the service's local endpoint and of the instance check when no option names
// one; a port of 0 means this port to the service object.
const int32_t kDefaultServicePort = 10904;
// Bytes of the settings path override, its terminating NUL included.
const size_t kSettingsPathOverrideSize = 1024;

// The portable marker: its presence in the application directory alone makes the instance a
// standalone one whose settings file lies in that directory. Its content is never read.
extern const char kPortableMarkerFileName[];    // "corvaneusb.txt"
extern const char kPortableSettingsFileName[];  // "corvaneserver-settings.xml"

struct VelmorStartupParameters {
    RunMode runMode = rmMonitor;
    int32_t port = kDefaultServicePort;
    // Off with "-f": the service stays in the foreground and writes no pid file.
    bool daemonize = true;
    // The settings file to use in place of the manager's default one; empty means none.
    char settingsPathOverride[kSettingsPathOverrideSize] = {};
};

// The process's parameters, read by the monitor application and by the service object.
extern VelmorStartupParameters globalStartupParams;

// The defaults: monitor mode, port 10904, daemonised, no settings path override. The global
// debug level is not touched here (it is 3 at process start).
void VelmorResetStartupParameters(VelmorStartupParameters* params);

// When the portable marker exists in the application directory: standalone mode and the
// settings path override of VelmorSetLocalConfigPathOverride; returns whether it was found.
// Throws as VelmorSetLocalConfigPathOverride does.
bool VelmorApplyPortableMarker(VelmorStartupParameters* params);

// Writes the application directory followed by "corvaneserver-settings.xml" into the settings
// path override. A working directory whose path leaves no room for the name throws
// xInvalidFilename and leaves the override as it was: a cut path would name another file.
void VelmorSetLocalConfigPathOverride(VelmorStartupParameters* params);

// Applies one command-line argument; every comparison is case-sensitive and a later argument
// overrides an earlier one:
//
//   "--service", "--pseudoservice"   run mode 1
//   "--standalone"                   run mode 3
//   "--servicePort=<number>"         port = the decimal number that begins the rest (trailing
//                                    text is ignored, no digits give 0: the default port); a
//                                    number outside 0..65535 is refused with a line on stderr
//                                    and the port stays as it was
//   "-d"                             global debug level 5
//   "-d0"                            global debug level 4
//   "-f"                             daemonise off
//   "--test"                         run mode 5
//
// Anything else (also the monitor's own options) is ignored without a message. Always true.
bool VelmorProcessCommandLineArgument(VelmorStartupParameters* params, const char* argument);
