// The environment hooks of test builds (TestHooks.h).
#include "TestHooks.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "AsyncQueueObserver.h"
#include "CVConfiguration.h"
#include "CVService.h"
#include "CorvaneManager.h"
#include "HTTPRequestObserver.h"
#include "S3Request.h"
#include "ServiceProcess.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

namespace {

std::atomic<bool> monitorLoopEnd{false};

int StandInMonitorRun(int, char**)
{
    // Looks at the flag every 10 ms, so the loop ends shortly after StandInEndLoop sets it.
    while (!monitorLoopEnd) {
        usleep(10000);
    }
    return 0;
}

void StandInErrorBox(const char* caption, const char* text)
{
    fprintf(stderr, "ERROR BOX: %s: %s\n", caption, text);
    fflush(stderr);
}

void StandInEndLoop(int)
{
    monitorLoopEnd = true;
}

const MonitorEntry kStandInMonitor = {StandInMonitorRun, StandInErrorBox, StandInEndLoop};

// The storage call log and its kill (CORVANE_TEST_STORAGE_CALLS, CORVANE_TEST_KILL_AT_STORAGE_CALL).
std::string storageHost;
std::string storageCallLog;
long killAtCall = 0;
bool killWhenAnswered = false;
// Counts across threads; the first logged call gets number 1, so the default killAtCall of 0
// matches none.
std::atomic<long> storageCalls{0};
// The number of the call the thread is making; 0 when it was sent before the log was armed.
thread_local long callOfThread = 0;

const char* VerbName(HttpVerb verb)
{
    switch (verb) {
    case HttpVerbGet:
        return "GET";
    case HttpVerbPut:
        return "PUT";
    case HttpVerbPost:
        return "POST";
    case HttpVerbDelete:
        return "DELETE";
    case HttpVerbHead:
        return "HEAD";
    }
    return "?";
}

// Pairs the start and end of a call through the thread-local number, which relies on both stages
// being reported on the same thread.
void LogStorageCall(HTTPRequestStage stage, HttpVerb verb, const char* host, const char* path)
{
    if (host == nullptr || storageHost != host) {
        return;
    }
    long call = callOfThread;
    // Cleared on every stage, so that a later end without a logged start cannot take over an old
    // number.
    callOfThread = 0;
    // Armed only while the file exists; the end of a call sent before it was armed is not logged.
    int fd = open(storageCallLog.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // Without O_CREAT a missing file makes open fail, and the call is then neither logged nor
    // counted.
    if (fd < 0 || (stage != HTTPRequestStage::Sending && call == 0)) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    const char* side = "sent";
    if (stage == HTTPRequestStage::Sending) {
        call = ++storageCalls;
        callOfThread = call;
    } else {
        side = stage == HTTPRequestStage::Answered ? "answered" : "failed";
    }
    // One write per line: lines of several threads do not mix.
    std::string line = std::to_string(call) + " " + side + " " + VerbName(verb) + " " + (path ? path : "") + "\n";
    // The line goes out before the kill below, so the log also shows the call at which the process
    // died.
    if (write(fd, line.data(), line.size()) < 0) {
        perror("CORVANE_TEST_STORAGE_CALLS");
    }
    close(fd);
    // With "3 sent", killWhenAnswered is false and the third call's Sending stage matches. With "3
    // answered", either end of that call matches, a failed one included.
    if (call == killAtCall && (stage == HTTPRequestStage::Sending) != killWhenAnswered) {
        raise(SIGKILL);
    }
}

// The queue count file (CORVANE_TEST_QUEUE_COUNT); the queue calls under its own lock.
std::string queueCountFile;

void WriteQueueCount(int queued)
{
    std::string partial = queueCountFile + ".new";
    {
        // The inner block closes the stream, and so flushes it, before the rename. The rename
        // replaces the old file in one step, so a reader finds either the previous count or the
        // new one, not a half-written file.
        std::ofstream out(partial, std::ios::trunc);
        out << queued << "\n";
    }
    if (rename(partial.c_str(), queueCountFile.c_str()) != 0) {
        perror("CORVANE_TEST_QUEUE_COUNT");
    }
}

}  // namespace

void ApplyTestHooksFromEnvironment()
{
    if (const char* hosts = getenv("CORVANE_TEST_SERVICE_HOSTS")) {
        for (int service = 0; service < ServiceHostCount; ++service) {
            SetServiceHost(static_cast<VelmorServiceHost>(service), hosts);
        }
    }
    if (const char* authority = getenv("CORVANE_TEST_AUTHORITY")) {
        std::ifstream in(authority);
        std::stringstream text;
        text << in.rdbuf();
        VelmorTrustedRoots::SetTestAuthority(text.str().c_str());
    }
    if (const char* folder = getenv("CORVANE_TEST_SYSTEM_DATA")) {
        CVConfiguration::SetSystemDataDirectoryForTesting(folder);
    }
    if (const char* folder = getenv("CORVANE_TEST_CACHE")) {
        CVConfiguration::SetCacheDirectoryForTesting(folder);
    }
    if (const char* host = getenv("CORVANE_TEST_S3_HOST")) {
        SetS3EndpointHost(S3ServiceAmazon, host);
    }
    if (const char* noRelay = getenv("CORVANE_TEST_NO_RELAY")) {
        // Only the exact text "1" turns the relay off; another value sets both switches to false,
        // while an unset variable leaves them alone.
        CVService::SetRelayDisabled(std::string(noRelay) == "1");
        CorvaneManager::SetWithoutRelayServers(std::string(noRelay) == "1");
    }
    if (const char* log = getenv("CORVANE_TEST_STORAGE_CALLS")) {
        const char* host = getenv("CORVANE_TEST_S3_HOST");
        storageHost = host ? host : "";
        storageCallLog = log;
        if (const char* kill = getenv("CORVANE_TEST_KILL_AT_STORAGE_CALL")) {
            char side[16] = "";
            // Both fields must be read, and the width of 15 leaves room for the NUL in side. "5
            // answered" gives killAtCall 5; "5" alone yields one field and ends the process with
            // code 2.
            if (sscanf(kill, "%ld %15s", &killAtCall, side) != 2 ||
                (strcmp(side, "sent") != 0 && strcmp(side, "answered") != 0)) {
                fprintf(stderr, "CORVANE_TEST_KILL_AT_STORAGE_CALL is not \"<n> sent\" or \"<n> answered\": %s\n",
                        kill);
                exit(2);
            }
            killWhenAnswered = strcmp(side, "answered") == 0;
        }
        // Registered after the host, log path and kill point are set, because the observer reads
        // them without a lock.
        SetHTTPRequestObserverForTesting(LogStorageCall);
    }
    if (const char* count = getenv("CORVANE_TEST_QUEUE_COUNT")) {
        queueCountFile = count;
        SetAsyncQueueObserverForTesting(WriteQueueCount);
    }
    if (const char* monitor = getenv("CORVANE_TEST_MONITOR")) {
        if (std::string(monitor) == "1") {
            // main registers the real monitor before it calls this function, so this later
            // registration is the one that counts.
            SetMonitorEntry(&kStandInMonitor);
        }
    }
}
