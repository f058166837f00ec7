// The explorer itself, on the smallest race there is: two clients each read a shared counter
// and write it back one higher, every read and write through the gate. The explorer must find
// the lost update, print a line that replays it, and cover exactly the schedules counted by
// hand at each bound.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "InterleavingExplorer.h"

namespace explore {
namespace {

// A run of the two read-modify-write clients; wrong when the counter ends below the increments
// that succeeded. A refused request ends its client's increment.
struct CounterRun {
    std::string operator()(Gate& gate, const std::function<void(const std::vector<std::function<void()>>&)>& runClients)
    {
        int counter = 0;
        int done = 0;
        auto increment = [&](int client) {
            return [&, client] {
                if (gate.Enter(client, false) != FaultKind::None) {
                    return;
                }
                const int read = counter;
                if (gate.Enter(client, true) != FaultKind::None) {
                    return;
                }
                counter = read + 1;
                ++done;
            };
        };
        runClients({increment(1), increment(2)});
        ++runs;
        if (counter != done) {
            return "counter " + std::to_string(counter) + " after " + std::to_string(done) + " increments";
        }
        return std::string();
    }
    int runs = 0;
};

InterleavingExplorer::Options Without(Bound bound, std::vector<FaultKind> faults = {})
{
    InterleavingExplorer::Options options;
    options.bound = bound;
    options.faultKinds = std::move(faults);
    return options;
}

// Two clients of two requests: 6 interleavings. 1,1,2,2 and 2,2,1,1 switch only when a client
// ended (0 preemptions); 1,2,2,1 and 2,1,1,2 preempt once; 1,2,1,2 and 2,1,2,1 twice. The two
// that preempt once lose an update, and so do the two that preempt twice. With refusals and no
// preemption: the 2 plain orders, and in each a refusal at any of its 4 requests (a refused
// request ends its client's increment, which changes nothing of the order after it): 2 + 8.
TEST(InterleavingExplorerTest, CoversTheSchedulesCountedByHandAndFindsTheLostUpdate)
{
    struct Case {
        Bound bound;
        std::vector<FaultKind> faults;
        int schedules;
        int failures;
    };
    const Case cases[] = {
        {{0, -1}, {}, 2, 0},
        {{1, -1}, {}, 4, 2},
        {{2, -1}, {}, 6, 4},
        {{0, 0}, {FaultKind::Refuse}, 10, 0},
        // Refusals only on top of the six interleavings of bound 2: 6 more orders with a refusal
        // cannot preempt; the faulted schedules stay those of bound 0/0.
        {{2, 0}, {FaultKind::Refuse}, 14, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("bound " + std::to_string(c.bound.plain) + "/" + std::to_string(c.bound.faulted));
        CounterRun run;
        InterleavingExplorer explorer(Without(c.bound, c.faults));
        const InterleavingExplorer::Result result = explorer.Explore("counter", std::ref(run));
        EXPECT_EQ(c.schedules, result.schedules);
        EXPECT_EQ(c.schedules, run.runs);
        EXPECT_EQ(c.failures, result.failures);
    }
}

TEST(InterleavingExplorerTest, ReplaysTheLineItPrints)
{
    CounterRun explored;
    const InterleavingExplorer::Result found =
        InterleavingExplorer(Without({1, -1})).Explore("counter", std::ref(explored));
    ASSERT_EQ(2, found.failures);
    EXPECT_EQ("CORVANE_EXPLORE_REPLAY='scenario=counter;order=1,2,2,1;fault=none'", found.firstReplay);
    EXPECT_EQ("counter 1 after 2 increments", found.firstFailure);

    // The line alone runs its one schedule, with the same outcome; a line of another scenario
    // runs nothing.
    InterleavingExplorer::Options options = Without({0, -1});
    options.replay = found.firstReplay;
    CounterRun replayed;
    const InterleavingExplorer::Result again = InterleavingExplorer(options).Explore("counter", std::ref(replayed));
    EXPECT_EQ(1, again.schedules);
    EXPECT_EQ(1, again.failures);
    EXPECT_EQ(found.firstReplay, again.firstReplay);
    CounterRun other;
    EXPECT_EQ(0, InterleavingExplorer(options).Explore("another", std::ref(other)).schedules);

    // A fault in the line is applied at the request it names: client 1's read refused, its
    // increment ends there.
    options.replay = "scenario=counter;order=1,2,2;fault=refuse@1:1";
    options.faultKinds = {FaultKind::Refuse};
    CounterRun refused;
    const InterleavingExplorer::Result faulted = InterleavingExplorer(options).Explore("counter", std::ref(refused));
    EXPECT_EQ(1, faulted.schedules);
    EXPECT_EQ(0, faulted.failures);
}

TEST(InterleavingExplorerTest, ReadsTheBoundAndTheReplayLine)
{
    struct BoundCase {
        const char* text;
        bool valid;
        int plain;
        int faulted;
    };
    const BoundCase bounds[] = {{"1/0", true, 1, 0}, {"2", true, 2, 1},  {"0", true, 0, -1},
                                {"3/1", true, 3, 1}, {"x", false, 0, 0}, {"1/", false, 0, 0}};
    for (const BoundCase& c : bounds) {
        Bound bound{-7, -7};
        EXPECT_EQ(c.valid, ParseBound(c.text, bound)) << c.text;
        if (c.valid) {
            EXPECT_EQ(c.plain, bound.plain) << c.text;
            EXPECT_EQ(c.faulted, bound.faulted) << c.text;
        }
    }
    std::string scenario;
    Schedule schedule;
    ASSERT_TRUE(ParseReplay("CORVANE_EXPLORE_REPLAY='scenario=s;order=1,2,1;fault=holdend@2:3'", scenario, schedule));
    EXPECT_EQ("s", scenario);
    EXPECT_EQ((std::vector<int>{1, 2, 1}), schedule.order);
    EXPECT_EQ(FaultKind::HoldEnd, schedule.fault);
    EXPECT_EQ(2, schedule.faultClient);
    EXPECT_EQ(3, schedule.faultRequest);
    EXPECT_EQ("CORVANE_EXPLORE_REPLAY='scenario=s;order=1,2,1;fault=holdend@2:3'", ReplayLine("s", schedule));
    EXPECT_FALSE(ParseReplay("scenario=s;order=1;fault=kill", scenario, schedule));
}

}  // namespace
}  // namespace explore
