// The process entry: set-up and release, the signals, the pid file and the modes.
#include "ServiceProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "CryptoThreadSetup.h"
#include "NotifexClientSingleton.h"
#include "ShutdownSignalWatcher.h"
#include "VelmorDebug.h"
#include "VelmorFuse.h"
#include "VelmorHTTP.h"
#include "VelmorPortUnix.h"
#include "VelmorStringUtil.h"

const char kStandaloneErrorCaption[] = "Background Service Error";
const char kStandaloneErrorText[] =
    "Corvane is running in standalone mode and has detected that the service is already running, or the service "
    "network port is in use.\n\nPlease stop the service, or run Corvane in non-standalone mode.";

namespace {

const char kProgramName[] = "corvane";
// "1" when the command that starts the program clears a drive's mount that a forced end leaves.
const char kStarterClearsDrivesVariable[] = "CORVANE_STARTER_CLEARS_DRIVE";
// Everything the service writes of its own (caches holding the drive's plain content, logs,
// databases, settings) is its alone: files 0600, folders 0700.
const mode_t kProcessUmask = 077;

std::atomic<const ServiceRunner*> serviceRunner{nullptr};
std::atomic<const MonitorEntry*> monitorEntry{nullptr};
std::atomic<TestSuiteEntry> testSuiteEntry{nullptr};
// True while the monitor's loop runs on the main thread; a stopping signal then goes to it.
std::atomic<bool> monitorLoopRunning{false};

CStr& PidFilePathOverride()
{
    static CStr path;
    return path;
}

// A signal that must have no effect. A handler rather than SIG_IGN, since an ignored signal stays
// ignored in the programs the service starts (a user's backup script), a caught one does not.
void IgnoreSignal(int) {}

void InstallSignalHandlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = IgnoreSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    sigaction(SIGURG, &action, nullptr);
    const char* starterClears = getenv(kStarterClearsDrivesVariable);
    ShutdownSignalWatcher::SetStarterClearsDrives(starterClears != nullptr && strcmp(starterClears, "1") == 0);
    ShutdownSignalWatcher::InstallHandlers();
}

// A mode whose part is missing from this build: said where a user looks (the terminal, and the
// system log for a service started by the system), and the process ends with status 1.
int ReportMissingPart(const char* text)
{
    fprintf(stderr, "%s\n", text);
    NotifySysLog(text);
    return 1;
}

void ReportFailure(const char* what, const CVException& exception)
{
    CStr text = FormatExceptionBasic(&exception);
    text.Trim(" \r\n");
    CStr line;
    line.Format("%s: %s", what, text.GetString());
    fprintf(stderr, "%s\n", line.GetString());
    NotifySysLog(line);
}

// The version the About box shows.
const char kVersionText[] = "Corvane 1.0.0 for Linux";

// What "-h" and "--help" print: every switch of the process and of the monitor, with what it
// does.
void PrintUsage(FILE* out, const char* program)
{
    fprintf(out,
            "Usage: %s [switches]\n"
            "Without a mode switch the program is the monitor: it needs a desktop (an X display), logs in\n"
            "to the relay and shows the service chosen there.\n"
            "\n"
            "Modes:\n"
            "  --service             run the background service (detached, unless -f is given)\n"
            "  --pseudoservice       the same as --service\n"
            "  --standalone          run the service and the monitor's window in one process (needs a\n"
            "                        display)\n"
            "  --test                run the built-in self-check and end\n"
            "Service switches:\n"
            "  -f                    keep the service in the foreground of this terminal: no detaching,\n"
            "                        no pid file; Ctrl-C stops it\n"
            "  -d                    debug output at its most detailed, also written to the debug log\n"
            "                        %s\n"
            "  -d0                   more debug output than by default (nothing goes to the debug log)\n"
            "  --servicePort=<n>     the service's port number (default %d)\n"
            "Monitor switches:\n"
            "  --startbackup <name>  start this backup job (its name or GUID) once connected; may be\n"
            "                        given more than once\n"
            "  --startbackups        start every enabled backup job once connected\n"
            "  --exitdelay <minutes> end the monitor after this many idle minutes\n"
            "  --exit                end the monitor after one idle minute\n"
            "Other:\n"
            "  -h, --help            print this text and end\n"
            "  --version             print the version and end\n",
            program, GetDebugLogPath().GetString(), static_cast<int>(kDefaultServicePort));
}

// Answered before anything is set up: a display, settings or files are never needed for it.
bool AnswerInformationSwitch(int argc, char** argv, int& code)
{
    for (int index = 1; index < argc; ++index) {
        const char* argument = argv[index];
        if (argument == nullptr) {
            continue;
        }
        if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
            PrintUsage(stdout, argv[0] != nullptr ? argv[0] : kProgramName);
            code = 0;
            return true;
        }
        if (strcmp(argument, "--version") == 0) {
            printf("%s\n", kVersionText);
            code = 0;
            return true;
        }
    }
    return false;
}

void StopService()
{
    const ServiceRunner* runner = serviceRunner;
    if (runner != nullptr && runner->stop != nullptr) {
        runner->stop();
    }
}

int RunServiceMode(VelmorStartupParameters* params)
{
    const ServiceRunner* runner = serviceRunner;
    if (runner == nullptr || runner->run == nullptr) {
        return ReportMissingPart("The background service is not part of this build of Corvane.");
    }
    ShutdownSignalWatcher::InstallHandlers();
    if (params->daemonize) {
        DaemonizeService();
    }
    // After daemon(): the fork carries no thread over.
    ShutdownSignalWatcher::Start(OnStoppingSignalReceived);
    // A service that found another instance on its settings did nothing: a script that started
    // it must not take that for a run.
    return runner->run(params) ? 0 : 1;
}

int RunMonitorLoop(const MonitorEntry* monitor, int argc, char** argv)
{
    monitorLoopRunning = true;
    int code = monitor->run(argc, argv);
    monitorLoopRunning = false;
    return code;
}

int RunStandaloneMode(VelmorStartupParameters* params, int argc, char** argv)
{
    const ServiceRunner* runner = serviceRunner;
    const MonitorEntry* monitor = monitorEntry;
    if (runner == nullptr || runner->startAsync == nullptr || runner->isInstanceAlreadyRunning == nullptr) {
        return ReportMissingPart("The background service is not part of this build of Corvane.");
    }
    if (monitor == nullptr || monitor->run == nullptr) {
        return ReportMissingPart("The monitor is not part of this build of Corvane.");
    }
    ShutdownSignalWatcher::Start(OnStoppingSignalReceived);
    if (runner->isInstanceAlreadyRunning(params->port)) {
        if (monitor->showErrorBox != nullptr) {
            monitor->showErrorBox(kStandaloneErrorCaption, kStandaloneErrorText);
        } else {
            fprintf(stderr, "%s: %s\n", kStandaloneErrorCaption, kStandaloneErrorText);
        }
    }
    // Asked again, since the user may have stopped the other instance while the box was open.
    if (runner->isInstanceAlreadyRunning(params->port)) {
        return 1;
    }
    runner->startAsync(params);
    int code = RunMonitorLoop(monitor, argc, argv);
    StopService();
    return code;
}

int RunChosenMode(VelmorStartupParameters* params, int argc, char** argv)
{
    switch (params->runMode) {
    case rmService:
        return RunServiceMode(params);
    case rmStandalone:
        return RunStandaloneMode(params, argc, argv);
    case rmSelfCheck: {
        TestSuiteEntry entry = testSuiteEntry;
        if (entry == nullptr) {
            return ReportMissingPart("The self-check run is not part of this build of Corvane.");
        }
        ShutdownSignalWatcher::Start(OnStoppingSignalReceived);
        return entry();
    }
    case rmMonitor:
    default: {
        const MonitorEntry* monitor = monitorEntry;
        if (monitor == nullptr || monitor->run == nullptr) {
            return ReportMissingPart(
                "The monitor is not part of this build of Corvane; start the background service with --service.");
        }
        ShutdownSignalWatcher::Start(OnStoppingSignalReceived);
        return RunMonitorLoop(monitor, argc, argv);
    }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Set-up and release

void VelmorPlatformInit()
{
    mode_t previous = umask(kProcessUmask);
    cv::fuse::SetUmask(static_cast<int>(previous));
    SetUserUmask(previous);
}

void VelmorInit(VelmorStartupParameters* params)
{
    VelmorPlatformInit();
    CRYPTO_thread_setup();
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    VelmorHTTP::GlobalInit();
    srand(static_cast<unsigned>(time(nullptr)));
    VelmorResetStartupParameters(params);
    VelmorApplyPortableMarker(params);
}

void VelmorCleanup()
{
    // Releasing the client stops its polling; a process that never made one makes none here.
    NotifexClientSingleton::ReleaseInstance();
    VelmorHTTP::GlobalFree();
    OPENSSL_thread_stop();
    CRYPTO_thread_cleanup();
}

// ---------------------------------------------------------------------------------------------
// The pid file

CStr GetPidFilePath()
{
    if (!PidFilePathOverride().IsEmpty()) {
        return PidFilePathOverride();
    }
    CStr path;
    path.Format("/var/run/%s.pid", kProgramName);
    return path;
}

void SetPidFilePathForTesting(const char* path)
{
    PidFilePathOverride() = path != nullptr ? path : "";
}

bool WritePidFile(const char* path, pid_t pid)
{
    // Not truncated at open: only a file that passed the checks below loses its content.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        int error = errno;
        VELMOR_DEBUG_PRINT(2, "Unable to write the pid file %s (%d): %s", path, error,
                           error == ELOOP ? "it is a symbolic link" : strerror(error));
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_uid != geteuid()) {
        close(fd);
        VELMOR_DEBUG_PRINT(2, "Unable to write the pid file %s: it is not a plain file of this user", path);
        return false;
    }
    char text[32];
    int length = snprintf(text, sizeof(text), "%d\n", static_cast<int>(pid));
    bool written = fchmod(fd, 0600) == 0 && ftruncate(fd, 0) == 0 && write(fd, text, length) == length;
    int error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        VELMOR_DEBUG_PRINT(2, "Unable to write the pid file %s (%d): %s", path, error, strerror(error));
    }
    return written;
}

void DaemonizeService()
{
    if (daemon(0, 0) != 0) {
        int error = errno;
        VELMOR_DEBUG_PRINT(2, "Unable to fork daemon to run in the background (%d): %s", error, strerror(error));
    }
    WritePidFile(GetPidFilePath(), getpid());
    // daemon() made a new session already; this one fails harmlessly unless daemon() failed.
    setsid();
}

// ---------------------------------------------------------------------------------------------
// Entry points

const ServiceRunner* SetServiceRunner(const ServiceRunner* runner)
{
    return serviceRunner.exchange(runner);
}

const MonitorEntry* SetMonitorEntry(const MonitorEntry* monitor)
{
    return monitorEntry.exchange(monitor);
}

TestSuiteEntry SetTestSuiteEntry(TestSuiteEntry entry)
{
    return testSuiteEntry.exchange(entry);
}

// ---------------------------------------------------------------------------------------------
// The process

void OnStoppingSignalReceived(int signal)
{
    const MonitorEntry* monitor = monitorEntry;
    if (monitorLoopRunning && monitor != nullptr && monitor->endLoopAfterSignal != nullptr) {
        monitor->endLoopAfterSignal(signal);
        return;
    }
    int status = 0;
    try {
        StopService();
    } catch (const CVException& exception) {
        ReportFailure("Corvane could not stop cleanly", exception);
        status = 1;
    }
    fflush(nullptr);
    _exit(status);
}

int RunProcess(int argc, char** argv)
{
    int answered = 0;
    if (AnswerInformationSwitch(argc, argv, answered)) {
        fflush(stdout);
        return answered;
    }
    try {
        VelmorInit(&globalStartupParams);
        for (int index = 1; index < argc; ++index) {
            VelmorProcessCommandLineArgument(&globalStartupParams, argv[index]);
        }
        InstallSignalHandlers();
    } catch (const CVException& exception) {
        ReportFailure("Corvane cannot start", exception);
        VelmorCleanup();
        return 1;
    }

    int code;
    try {
        code = RunChosenMode(&globalStartupParams, argc, argv);
    } catch (const CVException& exception) {
        ReportFailure("Corvane stopped on an error", exception);
        code = 1;
    }

    // A stop on the watcher thread may be what ended the mode: that thread ends the process.
    ShutdownSignalWatcher::WaitIfSignalled();
    ShutdownSignalWatcher::Shutdown();
    VelmorCleanup();
    return ShutdownSignalWatcher::ReceivedSignal() != 0 ? 0 : code;
}

LinuxShutdownMonitor::~LinuxShutdownMonitor()
{
    StopService();
}
