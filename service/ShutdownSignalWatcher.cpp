// The stopping signals' handler, its pipe and the watcher thread.
#include "ShutdownSignalWatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "CVException.h"
#include "VelmorDebug.h"

namespace {

const int kStoppingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
// Written by Shutdown to wake a watcher that received nothing; no signal has number 0.
const unsigned char kWakeByte = 0;

// The pipe: read end for the watcher, write end (non-blocking) for the handler. Never closed:
// the handler may run at any moment until the process ends.
std::atomic<int> readFd{-1};
std::atomic<int> writeFd{-1};

std::atomic<int> receivedSignal{0};

// How long after the first stopping signal a further one ends the process at once, and when the
// watcher began the stop (monotonic milliseconds; 0 while none is under way). Read by the handler:
// lock-free atomics only.
const long long kDefaultForcedEndGraceMs = 3000;
std::atomic<long long> forcedEndGraceMs{kDefaultForcedEndGraceMs};
std::atomic<long long> stopStartedMs{0};
static_assert(std::atomic<long long>::is_always_lock_free, "the handler reads these");
const char kForcedEndText[] =
    "Corvane ends at once: a stopping signal came while the stop had been under way for a while and had not "
    "ended. A drive of the service may be left mounted; the service's next start clears it, or \"umount -l\" on "
    "its folder as root clears it now.\n";
// When the command that started the service clears a mount left behind itself, the user has
// nothing to do about it.
const char kForcedEndTextStarterClears[] =
    "Corvane ends at once: a stopping signal came while the stop had been under way for a while and had not "
    "ended. A drive of the service left mounted is cleared by the command that started it.\n";
std::atomic<bool> starterClearsDrives{false};

// CLOCK_MONOTONIC in milliseconds, never 0; clock_gettime may be called from a handler.
long long MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 1;
}
std::atomic<pid_t> watcherThreadId{0};
std::atomic<bool> shutdownRequested{false};

// Start, Shutdown and WaitIfSignalled are main-thread calls; the lock keeps the thread object
// itself consistent should two of them meet.
std::mutex threadLock;
std::thread* watcherThread = nullptr;
ShutdownSignalWatcher::Callback watcherCallback;

void OnStoppingSignal(int signal)
{
    int savedErrno = errno;
    long long started = stopStartedMs.load();
    if (started != 0 && MonotonicMs() - started >= forcedEndGraceMs.load()) {
        const bool cleared = starterClearsDrives.load();
        ssize_t ignored =
            cleared ? write(STDERR_FILENO, kForcedEndTextStarterClears, sizeof(kForcedEndTextStarterClears) - 1)
                    : write(STDERR_FILENO, kForcedEndText, sizeof(kForcedEndText) - 1);
        (void)ignored;
        _exit(ShutdownSignalWatcher::kForcedEndStatus);
    }
    unsigned char byte = static_cast<unsigned char>(signal);
    int fd = writeFd.load();
    if (fd >= 0) {
        // A full pipe already holds a stopping signal, so a lost byte loses nothing.
        ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

void WatchPipe()
{
    sigset_t stopping;
    sigemptyset(&stopping);
    for (int signal : kStoppingSignals) {
        sigaddset(&stopping, signal);
    }
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    watcherThreadId = static_cast<pid_t>(syscall(SYS_gettid));

    for (;;) {
        unsigned char byte = 0;
        ssize_t count = read(readFd.load(), &byte, 1);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            VELMOR_DEBUG_PRINT(2, "The stopping-signal pipe failed (%d): %s", errno, strerror(errno));
            break;
        }
        if (byte == kWakeByte) {
            if (shutdownRequested) {
                break;
            }
            continue;
        }
        receivedSignal = byte;
        stopStartedMs = MonotonicMs();
        VELMOR_DEBUG_PRINT(4, "Stopping on signal %d.", static_cast<int>(byte));
        watcherCallback(byte);
        break;
    }
    watcherThreadId = 0;
}

}  // namespace

void ShutdownSignalWatcher::SetStarterClearsDrives(bool clears)
{
    starterClearsDrives = clears;
}

void ShutdownSignalWatcher::InstallHandlers()
{
    if (readFd.load() < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            CV_THROW_FORMAT(xFailed, "Unable to create the pipe for the stopping signals (%d): %s", errno,
                            strerror(errno));
        }
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        readFd = fds[0];
        writeFd = fds[1];
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = OnStoppingSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kStoppingSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    for (int signal : kStoppingSignals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            CV_THROW_FORMAT(xFailed, "Unable to install the handler of signal %d (%d): %s", signal, errno,
                            strerror(errno));
        }
    }
}

void ShutdownSignalWatcher::Start(Callback callback)
{
    InstallHandlers();
    std::lock_guard<std::mutex> scope(threadLock);
    if (watcherThread != nullptr) {
        return;
    }
    watcherCallback = std::move(callback);
    shutdownRequested = false;
    try {
        watcherThread = new std::thread(WatchPipe);
    } catch (const std::system_error& error) {
        CV_THROW_FORMAT(xFailed, "Unable to start the thread that watches for stopping signals: %s", error.what());
    }
}

int ShutdownSignalWatcher::ReceivedSignal()
{
    return receivedSignal;
}

void ShutdownSignalWatcher::WaitIfSignalled()
{
    if (receivedSignal == 0) {
        return;
    }
    std::thread* thread;
    {
        std::lock_guard<std::mutex> scope(threadLock);
        thread = watcherThread;
        watcherThread = nullptr;
    }
    if (thread != nullptr) {
        thread->join();
        delete thread;
    }
}

void ShutdownSignalWatcher::Shutdown()
{
    std::thread* thread;
    {
        std::lock_guard<std::mutex> scope(threadLock);
        thread = watcherThread;
        watcherThread = nullptr;
    }
    if (thread == nullptr) {
        return;
    }
    shutdownRequested = true;
    unsigned char byte = kWakeByte;
    ssize_t ignored = write(writeFd.load(), &byte, 1);
    (void)ignored;
    thread->join();
    delete thread;
}

pid_t ShutdownSignalWatcher::ThreadId()
{
    return watcherThreadId;
}

void ShutdownSignalWatcher::SetForcedEndGraceForTesting(int milliseconds)
{
    forcedEndGraceMs = milliseconds < 0 ? kDefaultForcedEndGraceMs : milliseconds;
}
