// The debug sink: level, lock, routing to the registered event sinks, and the debug log file.
//
// Debug log record: "<strftime %X of the local time of the write>: <text>", appended with one
// write(2) to a file opened for each record and closed after it. A debug line ends with its own
// line end; a detailed report spans several lines, of which only the first carries the time.
#include "VelmorDebug.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "VelmorPortUnix.h"
#include "VelmorTime.h"

std::atomic<int> velmorDebugLevel{3};
// Made during static initialisation and deliberately never destroyed: a static mutex would be
// destroyed at exit while detached workers may still be writing lines.
VFastMutex& debugLock = *new VFastMutex;

namespace {

const char kRootDebugLogPath[] = "/var/log/corvaneservermonitor.log";
const char kDebugLogFolder[] = ".corvane";
const char kDebugLogName[] = "corvaneservermonitor.log";

std::atomic<IDebugEventSink*> g_MonitorApp{nullptr};
std::atomic<IDebugManager*> g_Manager{nullptr};
std::atomic<IDebugServiceSink*> g_Service{nullptr};

// The chosen log path and the identity tests put in place of the real one. Made on first use
// and never destroyed, so that lines written while the process exits still find it.
struct DebugLogState {
    std::mutex lock;  // innermost apart from the string cache: guards the fields below
    CStr path;
    bool identityInjected = false;
    uid_t injectedUid = 0;
    bool injectedHasHome = false;
    CStr injectedHome;
};

DebugLogState& LogState()
{
    static DebugLogState* state = new DebugLogState;
    return *state;
}

// Set while this thread renders a construction report, so that an exception made by the
// rendering itself does not report again.
thread_local bool t_ReportingConstruction = false;

IDebugEventSink* CurrentEventSink()
{
    IDebugEventSink* monitorApp = g_MonitorApp.load();
    if (monitorApp != nullptr) {
        return monitorApp;
    }
    IDebugManager* manager = g_Manager.load();
    return manager != nullptr ? manager->GetDebugEventSink() : nullptr;
}

template <typename T> T* ExchangeUnderDebugLock(std::atomic<T*>& slot, T* value)
{
    VAutoMutex lock(&debugLock);
    return slot.exchange(value);
}

}  // namespace

IDebugEventSink* SetDebugMonitorApp(IDebugEventSink* monitorApp)
{
    return ExchangeUnderDebugLock(g_MonitorApp, monitorApp);
}

IDebugManager* SetDebugManager(IDebugManager* manager)
{
    return ExchangeUnderDebugLock(g_Manager, manager);
}

IDebugServiceSink* SetDebugService(IDebugServiceSink* service)
{
    return ExchangeUnderDebugLock(g_Service, service);
}

int ExternDebugPrint(const char* format, ...)
{
    CStr text;
    va_list arguments;
    va_start(arguments, format);
    try {
        text.FormatCore(format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
    text += "\n";
    if (velmorDebugLevel >= LEVEL_VERBOSE) {
        WriteToDebugLog(text);
    }
    OnDebugPrint(text);
    return 0;
}

void ExternDebugPrintException(ExceptionType type, const CVException& exception, const char* format, ...)
{
    CStr context;
    va_list arguments;
    va_start(arguments, format);
    try {
        context.FormatCore(format, arguments);
    } catch (...) {
        va_end(arguments);
        throw;
    }
    va_end(arguments);
    if (velmorDebugLevel >= LEVEL_VERBOSE) {
        WriteToDebugLog(FormatExceptionDetailed(type, &exception, context));
    }
    NotifySysLog(FormatExceptionBasic(&exception));
    OnException(type, exception, context);
    IDebugServiceSink* service = g_Service.load();
    if (service != nullptr) {
        service->OnException(type, exception, context);
    }
}

void ExternClearException(int activityId)
{
    IDebugEventSink* sink = CurrentEventSink();
    if (sink != nullptr) {
        sink->OnClearException(activityId);
    }
    IDebugServiceSink* service = g_Service.load();
    if (service != nullptr) {
        service->OnClearException(activityId);
    }
}

void OnDebugPrint(const char* text)
{
    IDebugEventSink* sink = CurrentEventSink();
    if (sink != nullptr) {
        sink->OnDebugPrint(text);
    }
}

void OnException(ExceptionType type, const CVException& exception, const char* text)
{
    IDebugEventSink* sink = CurrentEventSink();
    if (sink != nullptr) {
        sink->OnException(type, exception, text);
    }
}

CStr DebugLogPathFor(uid_t uid, const char* home)
{
    if (uid == 0 || home == nullptr) {
        return CStr(kRootDebugLogPath);
    }
    return CStr::FormatStatic("%s/%s/%s", home, kDebugLogFolder, kDebugLogName);
}

CStr GetDebugLogPath()
{
    DebugLogState& state = LogState();
    std::lock_guard<std::mutex> lock(state.lock);
    if (state.path.IsEmpty()) {
        if (state.identityInjected) {
            state.path =
                DebugLogPathFor(state.injectedUid, state.injectedHasHome ? state.injectedHome.GetString() : nullptr);
        } else {
            state.path = DebugLogPathFor(getuid(), getenv("HOME"));
        }
    }
    return state.path;
}

void WriteToDebugLog(const char* text)
{
    CStr path = GetDebugLogPath();
    // The log may hold paths and account details: its folder and the file are private to the user.
    ForceDirectoryOptions options;
    options.mode = 0700;
    options.reportRemoval = false;
    ForceDirectoryForFile(path, nullptr, nullptr, kKeepOwner, kKeepOwner, options);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    time_t now = static_cast<time_t>(Now());
    struct tm parts;
    memset(&parts, 0, sizeof(parts));
    localtime_r(&now, &parts);
    char timeText[256];
    if (strftime(timeText, sizeof(timeText) - 1, "%X", &parts) == 0) {
        timeText[0] = '\0';
    }
    CStr record;
    record.Format("%s: %s", timeText, text);
    WriteWhole(fd, record.GetString(), record.GetLength());  // a log line that cannot be written is dropped
    close(fd);
}

void ReportExceptionConstruction(const CVException& exception)
{
    if (velmorDebugLevel < LEVEL_VERBOSE || t_ReportingConstruction) {
        return;
    }
    t_ReportingConstruction = true;
    try {
        VAutoMutex lock(&debugLock);
        CStr report = FormatExceptionDetailed(ExceptionWarning, &exception, "Exception thrown");
        ExternDebugPrint("%s", report.GetString());
    } catch (...) {
        // A failure while reporting must not replace the exception being made, and it cannot be
        // reported without coming back here: the report is lost.
    }
    t_ReportingConstruction = false;
}

void VelmorSubstitute(CVException*) {}

void DebugSinkResetForTesting()
{
    VAutoMutex lock(&debugLock);
    velmorDebugLevel = 3;
    g_MonitorApp = nullptr;
    g_Manager = nullptr;
    g_Service = nullptr;
    DebugLogState& state = LogState();
    std::lock_guard<std::mutex> pathLock(state.lock);
    state.path.Empty();
    state.identityInjected = false;
    state.injectedHasHome = false;
    state.injectedHome.Empty();
}

void DebugSinkSetIdentityForTesting(uid_t uid, const char* home)
{
    DebugLogState& state = LogState();
    std::lock_guard<std::mutex> lock(state.lock);
    state.path.Empty();
    state.identityInjected = true;
    state.injectedUid = uid;
    state.injectedHasHome = home != nullptr;
    state.injectedHome = home != nullptr ? home : "";
}
