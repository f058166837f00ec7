// The process entry of the one program (service, monitor, standalone, self-check run): the
// process-wide initialisation and clean-up, the signals, the pid file of the daemonised service
// and the run of the chosen mode. main() only calls RunProcess.
//
// Start-up and run, in this order:
//   1. VelmorInit: umask, the TLS and HTTP libraries, the random seed, the default parameters,
//      the portable marker.
//   2. Every argument after the program name, in order (VelmorStartupParameters.h).
//   3. The signals: SIGPIPE and SIGURG have no effect; the stopping signals (SIGINT, SIGQUIT,
//      SIGTERM, SIGHUP) go through the ShutdownSignalWatcher.
//   4. The mode (below).
//   5. VelmorCleanup, and the mode's exit code.
//
// Modes:
//   service     daemon(0, 0) unless "-f", the pid file, setsid(); then the service's Run on the
//               main thread until it is stopped or finds another instance.
//   standalone  the instance check (an error box when another instance answers), then the
//               service on a thread of its own, the monitor on the main thread, and when the
//               monitor returns the service's Stop.
//   monitor     the monitor alone.
//   self-check  the built-in test suite.
//
// The environment variable CORVANE_STARTER_CLEARS_DRIVE=1 says that the command that started the
// program clears a drive's mount left behind by a forced end (ShutdownSignalWatcher.h), so the
// line of such an end asks nothing of the user.
//
// A stopping signal, in every mode: the watcher thread stops the service and ends the process
// with status 0. While the monitor's loop runs, it hands the signal to the monitor instead
// (MonitorEntry::endLoopAfterSignal); the monitor's loop ends, the main thread stops the service
// and the process ends with status 0 all the same.
//
// The higher parts of the program that the modes run (the background service object, the
// monitor application, the test suite) register themselves through the entry points below.
// A mode whose part this build lacks ends with a message and status 1 instead of doing nothing.
#pragma once

#include <sys/types.h>

#include "CStrMgr.h"
#include "VelmorStartupParameters.h"

// ---------------------------------------------------------------------------------------------
// Process-wide set-up and release

// Sets the umask to 077 (the service's own files are private) and hands the previous one to
// the network drive, which shapes the modes of entries that carry no stored mode with it, and
// to the port layer, which gives files restored or synced for a user the modes it leaves.
void VelmorPlatformInit();
// Step 1 above for these parameters. Throws as VelmorSetLocalConfigPathOverride does.
void VelmorInit(VelmorStartupParameters* params);
// The push-notification client, libcurl's and the TLS library's global state. No other thread
// may be making requests.
void VelmorCleanup();

// ---------------------------------------------------------------------------------------------
// The pid file of the daemonised service

// "/var/run/corvane.pid"; tests name another path.
CStr GetPidFilePath();
// For tests: the pid file's path (null: the real one again).
void SetPidFilePathForTesting(const char* path);

// Writes "<pid>\n" as the whole content of the pid file at path: created with mode 0600 or
// truncated, and set to 0600 when it had another mode. The file is written only when it is a
// plain file of the process's own user with no second name: a symbolic link (never followed), a
// hard link to some other file, a device or a pipe planted at the path is left alone. False,
// with a debug line at level 2, when nothing was written.
bool WritePidFile(const char* path, pid_t pid);

// The service mode's detaching: daemon(0, 0) (on failure a debug line at level 2 and the service
// goes on in the foreground), the pid file with the process id, setsid(). The caller's parent
// process ends inside; the rest goes on in the detached child.
void DaemonizeService();

// ---------------------------------------------------------------------------------------------
// Entry points of the higher parts

// The background service object's operations that the modes call. Each may be null: that part
// of the mode is then missing from this build.
struct ServiceRunner {
    // Runs the service on the calling thread until it is stopped: true. False at once when
    // another instance holds its settings (the process then ends with status 1).
    bool (*run)(VelmorStartupParameters* params);
    // Starts the service on a thread of its own; false when another instance answered.
    bool (*startAsync)(VelmorStartupParameters* params);
    // Stops and destroys the service object when there is one; nothing otherwise. May run on the
    // signal watcher's thread while run() is on the main thread, and twice (the second does
    // nothing).
    void (*stop)();
    // True when another instance answers at the port (or holds the settings).
    bool (*isInstanceAlreadyRunning)(int port);
};

// The monitor application.
struct MonitorEntry {
    // The toolkit's entry; runs the monitor's loop on the calling thread and returns its exit
    // code.
    int (*run)(int argc, char** argv);
    // Shows a modal error box without parent (the toolkit set up and released around it).
    void (*showErrorBox)(const char* caption, const char* text);
    // Called on the signal watcher's thread while run() is under way: asks the loop to end (for
    // example by queuing the exit of the main loop, which also works when the loop has not begun
    // yet) and returns at once. The loop then returns, the entry stops the service on the main
    // thread and the process ends with status 0. May be null: the watcher then stops the service
    // and ends the process itself, without the monitor's own clean-up.
    void (*endLoopAfterSignal)(int signal);
};

// Each setter registers a table (null: none) that must stay alive, and returns the previous one.
const ServiceRunner* SetServiceRunner(const ServiceRunner* runner);
const MonitorEntry* SetMonitorEntry(const MonitorEntry* monitor);
// The self-check run: runs the suite and returns the process's exit code.
typedef int (*TestSuiteEntry)();
TestSuiteEntry SetTestSuiteEntry(TestSuiteEntry entry);

// The error box of a standalone start while another instance runs.
extern const char kStandaloneErrorCaption[];
extern const char kStandaloneErrorText[];

// ---------------------------------------------------------------------------------------------
// The process

// Steps 1 to 5 above; returns main's exit code.
int RunProcess(int argc, char** argv);

// What the watcher thread does on a stopping signal: hands it to the monitor's loop while that
// runs; otherwise stops the service, flushes the standard streams and ends the process with
// status 0 (_exit: the static destructors and the main thread's clean-up must not run beside a
// stop; the stop itself has saved and released everything). A stop that throws is reported on
// stderr and in the system log, and the status is 1.
void OnStoppingSignalReceived(int signal);

// Runs at every normal exit of the process (a static object of the entry): stops a service
// object that is still running.
class LinuxShutdownMonitor {
public:
    LinuxShutdownMonitor() {}
    ~LinuxShutdownMonitor();
};
