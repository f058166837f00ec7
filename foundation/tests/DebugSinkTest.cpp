// The debug sink: where lines and reports go for every level and every set of registered sinks,
// the debug log file and its path, and the "Exception thrown" report of new exceptions.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FoundationTestUtil.h"

using testutil::CleanDebugSink;
using testutil::FixedClock;
using testutil::kSampleTime;
using testutil::RecordingEventSink;
using testutil::RecordingSysLog;
using testutil::ScopedTimeZone;
using testutil::TempDir;

namespace {

// Appended to a home folder, this gives the log path expected for a user other than root who has
// HOME set: "/home/u" becomes "/home/u/.corvane/corvaneservermonitor.log".
const char kLogTail[] = "/.corvane/corvaneservermonitor.log";

// Hands out the sink it was built with, without owning it. A null sink is allowed and stands for a
// manager that is registered but has nothing to forward to.
class FakeManager final : public IDebugManager {
public:
    explicit FakeManager(IDebugEventSink* sink) : m_Sink(sink) {}
    IDebugEventSink* GetDebugEventSink() override { return m_Sink; }

private:
    IDebugEventSink* m_Sink;
};

// Keeps each report in arrival order, with the code as a plain int, so that a test can compare
// count, type and text afterwards.
class FakeService final : public IDebugServiceSink {
public:
    void OnException(ExceptionType type, const CVException& exception, const char* text) override
    {
        reports.push_back(RecordingEventSink::Report{type, static_cast<int>(exception.code), text});
    }
    std::vector<RecordingEventSink::Report> reports;
};

// The creation time is overwritten with the sample time, because reports print it and the expected
// text needs a fixed "Time:" line.
CVException MakeFileNotFound()
{
    CVException e(xFileNotFound, "/src/corvane/disk/store", 42, "", "xFileNotFound", nullptr, "no such file");
    e.exceptionTime = kSampleTime;
    return e;
}

struct stat StatOf(const std::string& path)
{
    struct stat info;
    // When lstat fails, the mode stays 0, so the S_ISDIR and S_ISREG checks in the caller fail
    // instead of reading leftover stack bytes.
    memset(&info, 0, sizeof(info));
    lstat(path.c_str(), &info);
    return info;
}

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

// Walks 6 levels x 2 monitor x 3 manager x 2 service choices, 72 combinations. Each one sends the
// same line, exception and clear, then compares what every listener, the system log and the log
// file received.
TEST(DebugSinkTest, RoutingForEveryLevelAndEverySetOfSinks)
{
    // In POSIX zone strings the sign is reversed: "XYZ-2" is two hours ahead of UTC, so the sample
    // time 08:49:37 UTC prints as 10:49:37 and GMT+2.
    ScopedTimeZone zone("XYZ-2");
    FixedClock clock(kSampleTime);
    RecordingSysLog sysLog;
    TempDir tmp;
    CleanDebugSink clean;
    // Built once, before any recorder is registered, so its creation cannot add to the counts
    // checked in the loop.
    const CVException e = MakeFileNotFound();

    const char* managerKinds[] = {"no manager", "manager without sink", "manager with sink"};
    int iteration = 0;
    for (int level = 1; level <= 6; ++level) {
        for (int withMonitor = 0; withMonitor <= 1; ++withMonitor) {
            for (int managerKind = 0; managerKind <= 2; ++managerKind) {
                for (int withService = 0; withService <= 1; ++withService) {
                    std::ostringstream name;
                    name << "level " << level << ", " << (withMonitor ? "monitor, " : "") << managerKinds[managerKind]
                         << (withService ? ", service" : "");
                    SCOPED_TRACE(name.str());

                    // Combinations without a monitor, manager or service register nothing, so they
                    // depend on this reset to drop what an earlier combination registered.
                    DebugSinkResetForTesting();
                    // A new home each time lets the log be compared as a whole, and lets its
                    // absence be tested without meeting a file from an earlier combination.
                    std::string home = tmp / ("home" + std::to_string(iteration++));
                    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
                    DebugSinkSetIdentityForTesting(1000, home.c_str());
                    RecordingEventSink monitor, managerSink;
                    FakeManager manager(managerKind == 2 ? &managerSink : nullptr);
                    FakeService service;
                    if (withMonitor) {
                        SetDebugMonitorApp(&monitor);
                    }
                    if (managerKind != 0) {
                        SetDebugManager(&manager);
                    }
                    if (withService) {
                        SetDebugService(&service);
                    }
                    // The system log recorder is shared by all combinations, so the check below
                    // counts from this mark.
                    size_t sysLogBefore = sysLog.Lines().size();
                    velmorDebugLevel = level;

                    VELMOR_DEBUG_PRINT(4, "line %d", 7);
                    VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Context %s", "x");
                    // Clearing carries no level, so the target must hear 11 even at level 1.
                    ExternClearException(11);

                    // The line was sent at level 4 and the exception at level 2. At level 3, for
                    // example, the report is due and the line is not.
                    const bool lineDue = level >= 4;
                    const bool reportDue = level >= 2;
                    // The monitor takes precedence and the manager's sink hears something only
                    // when no monitor is set. With neither, the target is null and both recorders
                    // must stay empty.
                    RecordingEventSink* target = withMonitor ? &monitor : managerKind == 2 ? &managerSink : nullptr;
                    for (RecordingEventSink* sink : {&monitor, &managerSink}) {
                        if (sink != target) {
                            EXPECT_TRUE(sink->lines.empty() && sink->reports.empty() && sink->cleared.empty())
                                << (sink == &monitor ? "monitor" : "manager sink") << " heard something";
                        }
                    }
                    if (target != nullptr) {
                        EXPECT_EQ(lineDue ? std::vector<std::string>{"line 7\n"} : std::vector<std::string>{},
                                  target->lines);
                        ASSERT_EQ(reportDue ? 1u : 0u, target->reports.size());
                        if (reportDue) {
                            EXPECT_EQ(ExceptionError, target->reports[0].type);
                            EXPECT_EQ(19, target->reports[0].code);
                            EXPECT_EQ("Context x", target->reports[0].text);
                        }
                        EXPECT_EQ(std::vector<int>{11}, target->cleared);
                    }
                    // The service is told in addition to the target, not in place of it, and only
                    // about exceptions.
                    ASSERT_EQ(withService && reportDue ? 1u : 0u, service.reports.size());
                    if (!service.reports.empty()) {
                        EXPECT_EQ("Context x", service.reports[0].text);
                        EXPECT_EQ(ExceptionError, service.reports[0].type);
                    }

                    auto lines = sysLog.Lines();
                    // The system log gets the exception whichever sinks are set, and never the
                    // plain line. Asserting the count first also guards the call to back() below.
                    ASSERT_EQ(sysLogBefore + (reportDue ? 1 : 0), lines.size());
                    if (reportDue) {
                        EXPECT_EQ("xFileNotFound - no such file\n", lines.back().text);
                    }

                    std::string logPath = home + kLogTail;
                    // The loop goes on to 6 to show that levels above the threshold write the log
                    // as well.
                    if (level >= LEVEL_VERBOSE) {
                        // The records stand in call order, and the clear leaves none. The source
                        // path "/src/corvane/disk/store" is cut to its last part, giving
                        // "store:42".
                        EXPECT_EQ("10:49:37: line 7\n"
                                  "10:49:37: Error Details (Corvane 1.0.0 Linux)\n"
                                  "------------------------\n"
                                  "Context x\n"
                                  "Exception Code: xFileNotFound (19)\n"
                                  "Time: 11/06/94 10:49:37 (GMT+2)\n"
                                  "Detailed Message: no such file\n"
                                  "Error Location: store:42 \n",
                                  testutil::ReadFile(logPath));
                    } else {
                        EXPECT_FALSE(Exists(logPath)) << "the log is written only at level 5";
                    }
                    DebugSinkResetForTesting();
                }
            }
        }
    }
}

// The VELMOR_DEBUG macros compare levels before calling the sink. Here the Extern functions are
// called directly at level 0, so monitor and system log still receive everything while the log
// file is not created.
TEST(DebugSinkTest, TheSinkItselfIgnoresTheLevelExceptForTheLogFile)
{
    TempDir tmp;
    CleanDebugSink clean;
    RecordingSysLog sysLog;
    DebugSinkSetIdentityForTesting(1000, tmp.Path().c_str());
    RecordingEventSink monitor;
    // Registering returns the previous monitor: null here, and the address of this one when it is
    // taken out at the end.
    EXPECT_EQ(nullptr, SetDebugMonitorApp(&monitor));
    velmorDebugLevel = 0;

    CStr name("disk one");
    // "%!" takes a pointer to a CStr, while "%s" takes an ordinary C string; both can be mixed in
    // one format.
    EXPECT_EQ(0, ExternDebugPrint("mounted %! at %s", &name, "/mnt/x"));
    const CVException e = MakeFileNotFound();
    ExternDebugPrintException(ExceptionWarning, e, "Syncing");

    EXPECT_EQ(std::vector<std::string>{"mounted disk one at /mnt/x\n"}, monitor.lines);
    ASSERT_EQ(1u, monitor.reports.size());
    EXPECT_EQ(ExceptionWarning, monitor.reports[0].type);
    EXPECT_EQ(1u, sysLog.Lines().size());
    EXPECT_FALSE(Exists(tmp.Path() + kLogTail));
    EXPECT_EQ(&monitor, SetDebugMonitorApp(nullptr));
}

TEST(DebugSinkTest, WithNoSinkLinesReachOnlyTheLogFile)
{
    ScopedTimeZone zone("UTC0");
    FixedClock clock(kSampleTime);
    TempDir tmp;
    CleanDebugSink clean;
    DebugSinkSetIdentityForTesting(1000, tmp.Path().c_str());
    velmorDebugLevel = 5;
    VELMOR_DEBUG_PRINT(5, "alone");
    ExternClearException(3);
    // The exact match also shows that clearing exception 3 adds nothing to the file.
    EXPECT_EQ("08:49:37: alone\n", testutil::ReadFile(tmp.Path() + kLogTail));
}

// Root always logs under /var/log, whatever HOME says. Other users log below HOME, and fall back
// to /var/log when it is not set.
TEST(DebugSinkTest, LogPathRule)
{
    struct Case {
        uid_t uid;
        const char* home;
        const char* path;
    } cases[] = {
        {0, "/root", "/var/log/corvaneservermonitor.log"},
        {0, nullptr, "/var/log/corvaneservermonitor.log"},
        {1000, nullptr, "/var/log/corvaneservermonitor.log"},
        {1000, "/home/u", "/home/u/.corvane/corvaneservermonitor.log"},
    };
    CleanDebugSink clean;
    for (const Case& c : cases) {
        EXPECT_STREQ(c.path, DebugLogPathFor(c.uid, c.home)) << c.uid << " " << (c.home ? c.home : "(no HOME)");
        // Setting a new identity must also replace the path fixed by the previous case, since
        // GetDebugLogPath is asked again in each round.
        DebugSinkSetIdentityForTesting(c.uid, c.home);
        EXPECT_STREQ(c.path, GetDebugLogPath());
    }
}

TEST(DebugSinkTest, LogFileOfAUserIsPrivateAndItsPathFixedAtFirstUse)
{
    // Runs as a real unprivileged user in a child process, so that the real uid and HOME choose
    // the path and root's powers hide nothing.
    TempDir tmp;
    // The unprivileged user has to pass through the temporary folder to reach its home.
    ASSERT_EQ(0, chmod(tmp.Path().c_str(), 0755));
    std::string home = tmp / "home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    const bool root = geteuid() == 0;
    // Only root can switch user. In an ordinary run the child keeps its own uid, which is then the
    // owner expected below.
    const uid_t user = root ? 65534 : geteuid();
    if (root) {
        ASSERT_EQ(0, chown(home.c_str(), user, user));
    }
    std::string expected = home + kLogTail;

    // Output still buffered would be copied into the child and could then be printed twice.
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        DebugSinkResetForTesting();
        // The group must change first: once the uid is given up, the process no longer has the
        // right to change its group.
        if (root && (setgid(user) != 0 || setuid(user) != 0)) {
            // The child reports through exit codes, since a failed expectation there would not
            // reach the parent. _exit also skips the exit handlers inherited from the test
            // program.
            _exit(2);
        }
        setenv("HOME", home.c_str(), 1);
        // With this mask, default modes would come out as 0755 and 0644. Finding 0700 and 0600
        // below therefore shows that the sink asks for private modes itself.
        umask(022);
        velmorDebugLevel = 5;
        VELMOR_DEBUG_PRINT(1, "hello from %s", "nobody");
        CStr path = GetDebugLogPath();
        // HOME changes after the path has been used, and the same path must still come back.
        setenv("HOME", "/elsewhere", 1);
        if (GetDebugLogPath() != path) {
            _exit(3);
        }
        if (path != expected.c_str()) {
            _exit(4);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << "2: could not become the user, 3: the path moved, 4: wrong path";

    struct stat folder = StatOf(home + "/.corvane");
    EXPECT_TRUE(S_ISDIR(folder.st_mode));
    EXPECT_EQ(0700u, folder.st_mode & 07777);
    EXPECT_EQ(user, folder.st_uid);
    struct stat file = StatOf(expected);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(0600u, file.st_mode & 07777);
    EXPECT_EQ(user, file.st_uid);
    std::string content = testutil::ReadFile(expected);
    // One line end means one record: creating the folder and the file wrote nothing of its own.
    EXPECT_EQ(1, CountOf(content, "\n"));
    EXPECT_NE(std::string::npos, content.find(": hello from nobody\n")) << content;
}

TEST(DebugSinkTest, LogFolderReplacesAFileQuietlyAndAnUnwritableLogLosesOnlyTheRecord)
{
    TempDir tmp;
    CleanDebugSink clean;
    RecordingEventSink monitor;
    SetDebugMonitorApp(&monitor);
    // A plain file occupies the name the log folder needs, so the sink has to remove it before it
    // can create the folder.
    ASSERT_TRUE(testutil::WriteFile(tmp / ".corvane", "in the way"));
    DebugSinkSetIdentityForTesting(1000, tmp.Path().c_str());
    velmorDebugLevel = 5;
    VELMOR_DEBUG_PRINT(5, "first");
    EXPECT_EQ(std::vector<std::string>{"first\n"}, monitor.lines) << "the removal is not reported to itself";
    EXPECT_NE(std::string::npos, testutil::ReadFile(tmp.Path() + kLogTail).find(": first\n"));

    // Folders cannot be created under /proc, even by root, so opening the log fails whoever runs
    // the test. The monitor must still get the line.
    DebugSinkSetIdentityForTesting(1000, "/proc/corvane-no-such-home");
    VELMOR_DEBUG_PRINT(5, "second");
    EXPECT_EQ((std::vector<std::string>{"first\n", "second\n"}), monitor.lines);
}

TEST(DebugSinkTest, NewExceptionsReportThemselvesOnceAtLevel5)
{
    TempDir tmp;
    CleanDebugSink clean;
    RecordingEventSink monitor;
    SetDebugMonitorApp(&monitor);
    DebugSinkSetIdentityForTesting(1000, tmp.Path().c_str());
    velmorDebugLevel = 5;

    // Constructing the exception is enough to send the report; nothing is thrown here.
    CVException e(xFailed, "/src/a/b.cpp", 10, "", "xFailed", nullptr, "boom");
    ASSERT_EQ(1u, monitor.lines.size());
    const std::string& report = monitor.lines[0];
    const std::string head = "Warning Details (Corvane 1.0.0 Linux)\n------------------------\nException thrown\n"
                             "Exception Code: xFailed (1)\nTime: ";
    const std::string tail = "Detailed Message: boom\nError Location: b.cpp:10 \n\n";
    EXPECT_EQ(head, report.substr(0, head.size()));
    // Sizes are unsigned, so without this check a short report would make the subtraction below
    // wrap round. The time between head and tail is not compared, because the clock is not fixed
    // in this test.
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(tail, report.substr(report.size() - tail.size()));

    // Copies report nothing: the copy constructor, Copy, a nested copy's inner part.
    CVException copy(e);
    // Copy returns a heap object that the caller has to delete.
    delete e.Copy();
    CVException outer(xDatabaseFailure, "/src/db.cpp", 5, "", "xDatabaseFailure", &e, "outer");
    EXPECT_EQ(2u, monitor.lines.size()) << "only the new outer exception reported";

    // A throw and a rethrow: one report, for the throw.
    try {
        try {
            CV_THROW(xFileNotFound, "gone");
        } catch (CVException& caught) {
            CV_RETHROW(caught);
        }
    } catch (CVException&) {
    }
    // Two reports so far plus one for the throw of "gone" makes three; the rethrow adds none.
    EXPECT_EQ(3u, monitor.lines.size());
    try {
        CV_THROW_FORMAT(xDatabaseFailure, "Database request failed [%d]", 5);
    } catch (CVException&) {
    }
    ASSERT_EQ(4u, monitor.lines.size());
    EXPECT_NE(std::string::npos, monitor.lines[3].find("Detailed Message: Database request failed [5]\n"));

    // The lock is recursive: a holder may make exceptions and go on writing.
    {
        // With a lock that is not recursive, the constructor's report on the next line would wait
        // for ever for its own thread.
        VAutoMutex hold(&debugLock);
        CVException inside(xFailed, "in.cpp", 1, "", "xFailed", nullptr, "inside");
        ExternDebugPrint("after");
    }
    ASSERT_EQ(6u, monitor.lines.size());
    EXPECT_EQ("after\n", monitor.lines[5]);
    // The five are e, outer, "gone", the database failure and inside. "after" is a plain line,
    // which is why the monitor has six entries.
    EXPECT_EQ(5, CountOf(testutil::ReadFile(tmp.Path() + kLogTail), "Exception thrown\n"));

    // One level below the threshold, construction is silent and the count stays at six.
    velmorDebugLevel = 4;
    CVException quiet(xFailed, "q.cpp", 1, "", "xFailed", nullptr, "quiet");
    EXPECT_EQ(6u, monitor.lines.size());
}

// Four threads write 100 lines each at the same time. The monitor must get 400 entries, and the
// log must hold 400 different lines that each parse from the start.
TEST(DebugSinkTest, LinesFromManyThreadsStayWhole)
{
    ScopedTimeZone zone("UTC0");
    FixedClock clock(kSampleTime);
    TempDir tmp;
    CleanDebugSink clean;
    RecordingEventSink monitor;
    SetDebugMonitorApp(&monitor);
    DebugSinkSetIdentityForTesting(1000, tmp.Path().c_str());
    velmorDebugLevel = 5;

    const int kThreads = 4, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                VELMOR_DEBUG_PRINT(2, "thread %d line %d of a longer text to interleave", t, i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(size_t(kThreads * kLines), monitor.lines.size());
    std::istringstream log(testutil::ReadFile(tmp.Path() + kLogTail));
    // Equal lines collapse in the set, so reaching 400 entries requires each pair of thread and
    // line number to have arrived.
    std::set<std::string> seen;
    std::string line;
    while (std::getline(log, line)) {
        int t = -1, i = -1;
        ASSERT_EQ(2, sscanf(line.c_str(), "08:49:37: thread %d line %d of a longer text to interleave", &t, &i))
            << line;
        seen.insert(line);
    }
    EXPECT_EQ(size_t(kThreads * kLines), seen.size());
}

namespace {

// Registered by this file's static initialisation, which runs before the debug sink's own: so
// at exit it runs after the sink's static objects are gone, as a line written then by a thread
// nobody joined would.
std::atomic<bool> g_CheckDebugLockAtExit{false};

// Registered in every run of the test program, so it does nothing unless the child has set the
// flag. Otherwise it ends the process with its own code, replacing the one given to exit.
void CheckDebugLockAtExit()
{
    if (!g_CheckDebugLockAtExit) {
        return;
    }
    // TryLock is used so that a lock left unusable gives exit code 3 rather than a child that
    // hangs and blocks the waiting parent.
    if (!debugLock.TryLock()) {
        _exit(3);
    }
    debugLock.Unlock();
    _exit(0);
}

// The initialiser is there for its side effect, registering the handler during static
// initialisation. atexit returns 0 on success, which the test checks before forking.
const int g_DebugLockCheckRegistered = atexit(CheckDebugLockAtExit);

}  // namespace

TEST(DebugSinkTest, TheDebugLockOutlivesTheProcessExit)
{
    ASSERT_EQ(0, g_DebugLockCheckRegistered);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
        g_CheckDebugLockAtExit = true;
        // exit, not _exit, because the handlers and static destructors have to run for the check
        // to take place.
        exit(5);  // 5: the check never ran
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "3: the lock was gone at exit";
}
