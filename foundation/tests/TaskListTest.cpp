// TaskList: Think in both modes, the reports and cancellation in list order, shutdown and
// deletion of tasks, and the list's lock around every walk.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "TaskList.h"
#include "ThreadTestUtil.h"

namespace {

// Runs a task list against fake tasks that write each observed call, and their own deletion, into
// a shared log, so one comparison checks which calls were made, on which task and in what order.
// The list deletes the tasks it shuts down, so tests pass in heap objects and don't free them. The
// log has to outlive the tasks, because their destructors still write to it. A last test uses a
// second thread to see whether the list's lock is held during a walk and free after an exception.
typedef std::vector<std::string> Log;

// The foundation never looks inside a report; the tests use a list of names as one.
OperationReport* AsReport(Log* names)
{
    return reinterpret_cast<OperationReport*>(names);
}

class FakeTask {
public:
    FakeTask(const std::string& name, Log* log, bool active = true, int activityId = 0)
        : name(name), active(active), activityId(activityId), m_Log(log)
    {
    }
    virtual ~FakeTask() { Note("delete"); }

    virtual void CancelCurrentOperation() { Note("cancel"); }
    virtual bool IsActive()
    {
        // The question itself is logged, so a test can tell which tasks were asked and where a
        // walk stopped.
        Note("active?");
        return active;
    }
    virtual void GetActiveOperation(OperationReport* report)
    {
        reinterpret_cast<Log*>(report)->push_back("running " + name);
    }
    virtual void GetPendingOperations(OperationReport* report)
    {
        reinterpret_cast<Log*>(report)->push_back("pending " + name);
    }
    // Not logged, so the cancellation test sees just the cancel call and not the search for the
    // number.
    virtual int GetActivityOperationID() { return activityId; }
    virtual void Shutdown() { Note("shutdown"); }
    virtual void Think(long now)
    {
        Note("think " + std::to_string(now));
        if (throwOnThink) {
            throw std::runtime_error("broken task");
        }
        // Changes the state after the call is logged, so a task can start a Think active and be
        // found idle by the check that follows.
        if (idleAfterThink) {
            active = false;
        }
    }

    std::string name;
    bool active;
    int activityId;
    bool idleAfterThink = false;
    bool throwOnThink = false;
    FakeTask* m_Next[1] = {nullptr};
    FakeTask* m_Prev[1] = {nullptr};

private:
    void Note(const std::string& what) { m_Log->push_back(name + " " + what); }
    Log* m_Log;
};

const long kNow = 784111777;

}  // namespace

TEST(TaskListTest, ThinkInBothModes)
{
    struct Case {
        DeleteIdleTasks mode;
        Log expected;
        int remaining;
    };
    // When idle tasks are deleted, all three think first and a second pass then asks each one. So
    // c still thinks although it was idle from the start, and b, which turns idle in its own
    // Think, goes in the same call, leaving a. The other mode asks nothing and keeps all three.
    const Case cases[] = {
        {DeleteIdleTasksOnThink,
         {"a think 784111777", "b think 784111777", "c think 784111777", "a active?", "b active?", "b shutdown",
          "b delete", "c active?", "c shutdown", "c delete"},
         1},
        {KeepIdleTasks, {"a think 784111777", "b think 784111777", "c think 784111777"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode == DeleteIdleTasksOnThink ? "delete idle tasks" : "keep idle tasks");
        // Declared before the list so that it is destroyed after it.
        Log log;
        TaskList<FakeTask> list(c.mode);
        EXPECT_EQ(c.mode, list.GetMode());
        FakeTask* a = new FakeTask("a", &log, true);
        FakeTask* b = new FakeTask("b", &log, true);
        FakeTask* idle = new FakeTask("c", &log, false);
        b->idleAfterThink = true;  // turns idle during this Think
        list.PutRear(a);
        list.PutRear(b);
        list.PutRear(idle);
        list.Think(kNow);
        EXPECT_EQ(c.expected, log);
        EXPECT_EQ(c.remaining, list.Count());
        list.ShutdownTasks(false);
        EXPECT_EQ(0, list.Count());
    }
}

TEST(TaskListTest, IsActiveStopsAtTheFirstActiveTask)
{
    Log log;
    TaskList<FakeTask> list(KeepIdleTasks);
    EXPECT_FALSE(list.IsActive());

    list.PutRear(new FakeTask("a", &log, false));
    EXPECT_FALSE(list.IsActive());
    list.PutRear(new FakeTask("b", &log, true));
    list.PutRear(new FakeTask("c", &log, true));
    // Drops the "a active?" left by the check above, so that the log holds the next call alone.
    log.clear();
    EXPECT_TRUE(list.IsActive());
    // c is active too but is not asked, because b has already settled the answer.
    EXPECT_EQ((Log{"a active?", "b active?"}), log);
    list.ShutdownTasks(false);
}

TEST(TaskListTest, ReportsAndCancellationInListOrder)
{
    Log log;
    TaskList<FakeTask> list(KeepIdleTasks);
    Log report;
    list.GetActiveOperationReport(AsReport(&report));
    list.GetPendingOperationReport(AsReport(&report));
    EXPECT_TRUE(report.empty());

    // Two tasks share the number 7, to show which of them a cancellation picks.
    list.PutRear(new FakeTask("a", &log, true, 5));
    list.PutRear(new FakeTask("b", &log, true, 7));
    list.PutRear(new FakeTask("c", &log, true, 7));
    list.GetActiveOperationReport(AsReport(&report));
    list.GetPendingOperationReport(AsReport(&report));
    EXPECT_EQ((Log{"running a", "running b", "running c", "pending a", "pending b", "pending c"}), report);

    // The first task with the number, and only that one, is cancelled.
    EXPECT_TRUE(list.CancelActiveOperation(7));
    EXPECT_EQ((Log{"b cancel"}), log);
    log.clear();
    EXPECT_FALSE(list.CancelActiveOperation(9));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(3, list.Count());
    list.ShutdownTasks(false);
}

TEST(TaskListTest, ShutdownOfOneTaskOrOfManyDeletesThem)
{
    Log log;
    TaskList<FakeTask> list(KeepIdleTasks);
    FakeTask* a = new FakeTask("a", &log, true);
    FakeTask* b = new FakeTask("b", &log, false);
    FakeTask* c = new FakeTask("c", &log, true);
    FakeTask* d = new FakeTask("d", &log, false);
    list.PutRear(a);
    list.PutRear(b);
    list.PutRear(c);
    list.PutRear(d);

    // c is active and in the middle of the list: shutting down a named task does not ask whether
    // it is idle, and its neighbours stay linked.
    list.ShutdownTask(c);
    EXPECT_EQ((Log{"c shutdown", "c delete"}), log);
    EXPECT_EQ(3, list.Count());

    log.clear();
    // With true, each task is asked and the idle ones go. The walk has to get past the deleted b
    // to reach d.
    list.ShutdownTasks(true);
    EXPECT_EQ((Log{"a active?", "b active?", "b shutdown", "b delete", "d active?", "d shutdown", "d delete"}), log);
    ASSERT_EQ(1, list.Count());
    EXPECT_EQ(a, list.GetFirst());

    log.clear();
    // With false, tasks go without being asked, so the log has no "a active?" and the active a is
    // deleted as well.
    list.ShutdownTasks(false);
    EXPECT_EQ((Log{"a shutdown", "a delete"}), log);
    EXPECT_EQ(0, list.Count());
}

namespace {

// Asks another thread, during its Think, whether the list's lock can be taken.
class LockProbe : public FakeTask {
public:
    LockProbe(TaskList<FakeTask>* list, Log* log) : FakeTask("probe", log), m_List(list) {}
    void Think(long) override
    {
        // The attempt runs on another thread because a lock that its owner may take again would
        // look free from this one. Waiting for the result keeps the walk in progress during the
        // attempt, and a lock that was obtained is given back on the thread that took it.
        lockedDuringThink = !std::async(std::launch::async, [this] {
                                 bool taken = m_List->TryLock();
                                 if (taken) {
                                     m_List->Unlock();
                                 }
                                 return taken;
                             }).get();
    }
    bool lockedDuringThink = false;

private:
    TaskList<FakeTask>* m_List;
};

}  // namespace

TEST(TaskListTest, AWalkHoldsTheListLockAndAThrowingTaskReleasesIt)
{
    Log log;
    TaskList<FakeTask> list(KeepIdleTasks);
    LockProbe* probe = new LockProbe(&list, &log);
    list.PutRear(probe);
    list.Think(kNow);
    // The probe can still be read here because this mode leaves it in the list.
    EXPECT_TRUE(probe->lockedDuringThink);

    FakeTask* broken = new FakeTask("a", &log, true);
    broken->throwOnThink = true;
    list.PutRear(broken);
    EXPECT_THROW(list.Think(kNow), std::runtime_error);
    // Adds from another thread, since the throwing thread might get through a lock it still held.
    auto adder = std::async(std::launch::async, [&] { list.PutRear(new FakeTask("b", &log, true)); });
    ASSERT_EQ(std::future_status::ready, adder.wait_for(std::chrono::milliseconds(threadtest::kBoundMs)))
        << "the list stayed locked after a task threw";
    // The probe, the task that threw and the new one: an exception does not remove its task.
    EXPECT_EQ(3, list.Count());
    list.ShutdownTasks(false);
}
