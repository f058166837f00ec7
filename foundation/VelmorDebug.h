// The process-wide debug sink that every subsystem writes its debug lines and exception reports
// to, with the global debug level, the global debug lock and the debug log file.
//
// Calling convention: compare velmorDebugLevel with the level of the line (1 to 5) first and,
// only when the line is due, take debugLock, call ExternDebugPrint or ExternDebugPrintException
// and release the lock (VELMOR_DEBUG_PRINT and VELMOR_DEBUG_EXCEPTION do exactly that). The
// sink takes no lock of its own and tests the level only for the log file; debugLock is the
// outermost lock of the program and recursive, so a holder may make exceptions and call the
// sink several times in a row to keep its lines together.
//
// Where lines go: at level 5 and above to the debug log file; always to the process's event
// sink, which is the monitor's application object when one is registered, else the running
// service manager's event sink when a manager with a sink is registered, else nowhere.
// Exception reports also go to the system log in their basic form and to the running service
// object when one is registered. The monitor, the manager and the service live in higher
// subsystems: they register themselves here through the small interfaces below, so this
// library depends on none of them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "CStrMgr.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "VFastMutex.h"

// The verbose level: from here on lines reach the log file and every new exception reports
// itself. Higher levels behave as 5.
const int LEVEL_VERBOSE = 5;

// The global debug level, 3 at process start.
extern std::atomic<int> velmorDebugLevel;
// The global debug lock; recursive; the outermost lock of the program. It is never destroyed,
// so threads that nobody joins may write lines while the process exits.
extern VFastMutex& debugLock;

// ---------------------------------------------------------------------------------------------
// Registration points for the higher subsystems

// Receives debug lines and exception reports: the monitor's application object and the service
// manager's event sink implement it. Called with debugLock held by the caller, on any thread;
// implementations take only their own locks and must not throw.
class IDebugEventSink {
public:
    // One debug line, ending with a line end.
    virtual void OnDebugPrint(const char* text) = 0;
    // One exception report with the context text that tells what was being done.
    virtual void OnException(ExceptionType type, const CVException& exception, const char* text) = 0;
    // The reports that carry this activity number no longer apply.
    virtual void OnClearException(int activityId) = 0;

protected:
    ~IDebugEventSink() = default;
};

// The running service manager as the debug sink sees it: it may or may not have an event sink.
class IDebugManager {
public:
    // The manager's event sink, or null when it was made without one.
    virtual IDebugEventSink* GetDebugEventSink() = 0;

protected:
    ~IDebugManager() = default;
};

// The running service object: it writes every reported exception to the system log, and keeps
// the one that stands on its status line until the activity it carries is cleared.
class IDebugServiceSink {
public:
    virtual void OnException(ExceptionType type, const CVException& exception, const char* text) = 0;
    // The reports that carry this activity number no longer apply (ExternClearException).
    virtual void OnClearException(int /*activityId*/) {}

protected:
    ~IDebugServiceSink() = default;
};

// Each setter registers an object (null: none) and returns the one it replaced. The setters take
// debugLock, so once one returns no line is being routed to the replaced object any more; call
// them while holding no lock of your own (debugLock is the outermost). Registered objects stay
// owned by their registrars, who unregister them before destroying them.
IDebugEventSink* SetDebugMonitorApp(IDebugEventSink* monitorApp);
IDebugManager* SetDebugManager(IDebugManager* manager);
IDebugServiceSink* SetDebugService(IDebugServiceSink* service);

// ---------------------------------------------------------------------------------------------
// The sink

// One debug line, formatted by the string formatter, with a line end added. Returns 0.
int ExternDebugPrint(const char* format, ...);
// One exception report; the formatted text is the context that tells what was being done.
void ExternDebugPrintException(ExceptionType type, const CVException& exception, const char* format, ...);
// The error reports that carry this activity number no longer apply.
void ExternClearException(int activityId);

// The routing to the event sink (monitor application object, else the manager's event sink).
void OnDebugPrint(const char* text);
void OnException(ExceptionType type, const CVException& exception, const char* text);

// The path of the debug log, fixed at its first use: "/var/log/corvaneservermonitor.log" for
// root or without HOME, else "$HOME/.corvane/corvaneservermonitor.log".
CStr GetDebugLogPath();
// The path the rule gives for a user id and a HOME value (null: no HOME).
CStr DebugLogPathFor(uid_t uid, const char* home);
// Appends one record, "<local time %X>: <text>", to the debug log. The file is created 0600 and
// missing folders above it 0700. A log that cannot be opened loses the record silently.
void WriteToDebugLog(const char* text);

// The level-5 "Exception thrown" report of a newly made exception (not of copies); called at
// the end of CVException's common initialisation. Does nothing below LEVEL_VERBOSE.
void ReportExceptionConstruction(const CVException& exception);

// Hook that rewrites the texts of an exception chain before it is shown; changes nothing in this
// program.
void VelmorSubstitute(CVException* exception);

// ---------------------------------------------------------------------------------------------
// Calling convention as macros: check the level, then write under debugLock.

#define VELMOR_DEBUG_PRINT(level, ...)                                                                                 \
    do {                                                                                                               \
        if (velmorDebugLevel >= (level)) {                                                                             \
            VAutoMutex debugScope_(&debugLock);                                                                        \
            ExternDebugPrint(__VA_ARGS__);                                                                             \
        }                                                                                                              \
    } while (0)

#define VELMOR_DEBUG_EXCEPTION(level, type, exception, ...)                                                            \
    do {                                                                                                               \
        if (velmorDebugLevel >= (level)) {                                                                             \
            VAutoMutex debugScope_(&debugLock);                                                                        \
            ExternDebugPrintException(type, exception, __VA_ARGS__);                                                   \
        }                                                                                                              \
    } while (0)

// ---------------------------------------------------------------------------------------------
// For tests only

// Puts the sink back as at process start: level 3, no registered objects, the log path not yet
// chosen, the real user id and HOME.
void DebugSinkResetForTesting();
// Makes the log path rule use this user id and HOME (null: no HOME) instead of the real ones,
// and forgets the chosen path.
void DebugSinkSetIdentityForTesting(uid_t uid, const char* home);
