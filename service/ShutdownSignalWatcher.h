// ShutdownSignalWatcher: turns the stopping signals (SIGINT, SIGQUIT, SIGTERM, SIGHUP) into a
// call on an ordinary thread.
//
// Stopping the service shuts down the manager, its disks and their drives: it takes locks,
// allocates, joins threads and writes files, none of which a signal handler may do. So the
// handler only writes the signal's number into a pipe (async-signal-safe, errno kept, never
// blocking); the watcher thread reads it and calls the stop callback there, once, for the first
// stopping signal. Later stopping signals are absorbed: a second Ctrl-C never starts a second
// stop on top of the first. Absorbed only for a while, though: a stopping signal that comes once
// the stop has been under way for the grace period (3 s; a script's own signal right after the
// terminal's Ctrl-C comes well within it) ends the process at once with status 1 and a line on
// standard error, so that a stop that hangs never leaves a process that only SIGKILL ends.
//
//   signal ──handler──> pipe ──> watcher thread ──> callback(signal)
//
// The handlers and the pipe are installed apart from the thread, because the service mode
// detaches with fork (daemon), which does not carry threads over: a signal that comes between
// the two waits in the pipe and is handled when the thread starts. The watcher thread blocks the
// stopping signals, so its callback never runs inside a handler on its own thread.
//
// What the callback does (stop the service and end the process, or hand over to the toolkit's
// loop) is the caller's: see ServiceProcess.h. Process-wide: one watcher per process, all
// operations static. Call them from the main thread; the callback runs on the watcher thread.
#pragma once

#include <sys/types.h>

#include <functional>

class ShutdownSignalWatcher {
public:
    typedef std::function<void(int signal)> Callback;

    // Creates the pipe (once) and installs the handlers of the four stopping signals; installing
    // them again is harmless. Throws xFailed when the pipe cannot be made or a handler cannot be
    // installed.
    static void InstallHandlers();

    // Starts the watcher thread with its callback; the handlers are installed first when they
    // are not. A watcher that already runs is left alone (its callback is kept). Throws xFailed
    // when the thread cannot start.
    static void Start(Callback callback);

    // The first stopping signal received, 0 while none came. Set before the callback runs.
    static int ReceivedSignal();

    // Waits for the watcher thread to finish its callback when a stopping signal came (the
    // callback usually ends the process, so this may never return); returns at once otherwise.
    // For the main thread, whose loop a stop on the watcher thread has ended, so that it does not
    // run the process's exit beside the stop still under way.
    static void WaitIfSignalled();

    // The normal way out: ends a watcher thread that received nothing and joins it (a watcher
    // handling a signal is joined after its callback). The handlers stay installed, so a signal
    // during the rest of the exit is absorbed. Does nothing when no thread runs.
    static void Shutdown();

    // The kernel id of the watcher thread, 0 when none runs. For tests.
    static pid_t ThreadId();

    // The status of a process ended by a stopping signal during a stop that had run too long.
    static const int kForcedEndStatus = 1;
    // For tests: the grace period in milliseconds (negative: the default again).
    static void SetForcedEndGraceForTesting(int milliseconds);
    // Whether the command that started the process clears a drive's mount left behind (the local
    // run command does): the line of a forced end then tells no one to clear it by hand.
    static void SetStarterClearsDrives(bool clears);
};
