// InterleavingExplorer: stateless model checking of a few client threads that share one store.
// Every store request of every client waits at the Gate; only one client runs between two
// gates, so a run is fixed by the sequence of choices made at the gates (whose request goes
// next, and whether it meets a fault). The explorer goes depth-first over those choices and
// runs every schedule again from scratch, bounded by the number of preemptions (switching away
// from a client that could go on) and with at most one fault in a schedule.
//
// Faults (what the request wrapper of the store makes of them):
//     lose      applied, then the answer is lost
//     refuse    fails, changes nothing
//     hold1     fails now, the change lands after one more request
//     holdend   fails now, the change lands at the end of the run
//     kill      that request and every later one of the client fail; the client is dropped
//               and restarted by its harness, which calls Revive
//     killafter applied, then the client is killed
// A request that changes nothing is only refused or killed: its other faults would be the same
// schedule twice.
//
// A failing schedule prints one line; with CORVANE_EXPLORE_REPLAY set to that line only that
// schedule runs. CORVANE_EXPLORE_BOUND=p[/q] sets at most p preemptions in a schedule without a
// fault and q in one with a fault (p alone: q = p-1; a negative q: no faults at all).
//
// Not here: what a request does, or when a run is wrong; those are the harness's and the
// judge's. Nothing real-time decides anything: a client blocked in a gate waits as long as the
// explorer needs (the explorer gives up on a client that neither reaches a gate nor ends within
// kStuckSeconds, which is a hang, not a schedule).
//
// Threads: the explorer runs on the test's thread; each client on one thread of its own, which
// calls Enter before each request and nothing else of the gate but Killed and Revive.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace explore {

enum class FaultKind { None, Lose, Refuse, Hold1, HoldEnd, Kill, KillAfter };

inline const char* FaultText(FaultKind kind)
{
    switch (kind) {
    case FaultKind::None:
        return "none";
    case FaultKind::Lose:
        return "lose";
    case FaultKind::Refuse:
        return "refuse";
    case FaultKind::Hold1:
        return "hold1";
    case FaultKind::HoldEnd:
        return "holdend";
    case FaultKind::Kill:
        return "kill";
    case FaultKind::KillAfter:
        return "killafter";
    }
    return "?";
}

inline bool FaultFromText(const std::string& text, FaultKind& kind)
{
    for (FaultKind candidate : {FaultKind::None, FaultKind::Lose, FaultKind::Refuse, FaultKind::Hold1,
                                FaultKind::HoldEnd, FaultKind::Kill, FaultKind::KillAfter}) {
        if (text == FaultText(candidate)) {
            kind = candidate;
            return true;
        }
    }
    return false;
}

// Preemptions allowed in a schedule without a fault (plain) and with one (faulted); faulted < 0:
// no faults.
struct Bound {
    int plain = 1;
    int faulted = 0;
};

// "p" or "p/q"; false for anything else.
inline bool ParseBound(const std::string& text, Bound& bound)
{
    int plain = 0;
    int faulted = 0;
    char extra = 0;
    if (sscanf(text.c_str(), "%d/%d%c", &plain, &faulted, &extra) == 2 && plain >= 0) {
        bound = Bound{plain, faulted};
        return true;
    }
    if (sscanf(text.c_str(), "%d%c", &plain, &extra) == 1 && plain >= 0) {
        bound = Bound{plain, plain - 1};
        return true;
    }
    return false;
}

// One schedule: the client (from 1) of each granted request in order, and the fault, if any, at
// the `faultRequest`-th request (from 1) of `faultClient`.
struct Schedule {
    std::vector<int> order;
    FaultKind fault = FaultKind::None;
    int faultClient = 0;
    int faultRequest = 0;
};

inline std::string ReplayLine(const std::string& scenario, const Schedule& schedule)
{
    std::ostringstream line;
    line << "CORVANE_EXPLORE_REPLAY='scenario=" << scenario << ";order=";
    for (size_t i = 0; i < schedule.order.size(); ++i) {
        line << (i > 0 ? "," : "") << schedule.order[i];
    }
    line << ";fault=" << FaultText(schedule.fault);
    if (schedule.fault != FaultKind::None) {
        line << "@" << schedule.faultClient << ":" << schedule.faultRequest;
    }
    line << "'";
    return line.str();
}

// Reads the value of a replay line (with or without the variable's name and the quotes).
inline bool ParseReplay(std::string text, std::string& scenario, Schedule& schedule)
{
    const std::string prefix = "CORVANE_EXPLORE_REPLAY=";
    if (text.compare(0, prefix.size(), prefix) == 0) {
        text = text.substr(prefix.size());
    }
    text.erase(std::remove(text.begin(), text.end(), '\''), text.end());
    schedule = Schedule();
    std::stringstream fields(text);
    std::string field;
    bool haveOrder = false;
    while (std::getline(fields, field, ';')) {
        const size_t equals = field.find('=');
        if (equals == std::string::npos) {
            return false;
        }
        const std::string key = field.substr(0, equals);
        const std::string value = field.substr(equals + 1);
        if (key == "scenario") {
            scenario = value;
        } else if (key == "order") {
            std::stringstream numbers(value);
            std::string number;
            while (std::getline(numbers, number, ',')) {
                if (!number.empty()) {
                    schedule.order.push_back(atoi(number.c_str()));
                }
            }
            haveOrder = true;
        } else if (key == "fault") {
            const size_t at = value.find('@');
            if (!FaultFromText(value.substr(0, at), schedule.fault)) {
                return false;
            }
            if (schedule.fault != FaultKind::None &&
                (at == std::string::npos ||
                 sscanf(value.c_str() + at + 1, "%d:%d", &schedule.faultClient, &schedule.faultRequest) != 2)) {
                return false;
            }
        }
    }
    return haveOrder && !scenario.empty();
}

// Where the clients' requests wait. Clients are numbered from 1.
class Gate {
public:
    // Longer than any real step of a client; a client that takes longer is stuck.
    static constexpr int kStuckSeconds = 120;

    // Which alternative to take at a choice point; filled by the explorer.
    struct Alternative {
        int client = 0;
        FaultKind fault = FaultKind::None;
        bool preempts = false;
    };
    typedef std::function<size_t(const std::vector<Alternative>&)> Chooser;

    explicit Gate(std::vector<FaultKind> faultKinds) : m_FaultKinds(std::move(faultKinds)) {}

    // Runs after each grant, before the granted request: the explorer's clock moves here.
    std::function<void()> onGrant;

    // ---- client side
    // Waits until this client's request is chosen; returns the fault it meets. A killed
    // client's requests fail at once (Kill) without waiting.
    FaultKind Enter(int client, bool changesStore)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        Client& self = m_Clients[client - 1];
        if (self.killed) {
            return FaultKind::Kill;
        }
        self.state = State::Waiting;
        self.changesStore = changesStore;
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return self.state == State::Running; });
        const FaultKind fault = self.grantedFault;
        if (fault == FaultKind::Kill || fault == FaultKind::KillAfter) {
            self.killed = true;
        }
        return fault;
    }
    bool Killed(int client)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Clients[client - 1].killed;
    }
    // The restarted client's requests wait at the gate again.
    void Revive(int client)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Clients[client - 1].killed = false;
    }
    // A change that a hold fault kept back: it lands after the next granted request, or at the
    // end (TakeHeldChange).
    void Hold(std::function<void()> change, bool untilEnd)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Held = std::move(change);
        m_HeldUntilEnd = untilEnd;
        m_HeldAtGrant = m_Grants;
    }

    // ---- explorer side
    // Runs each body on a thread of its own (client i+1 runs bodies[i]), chooses at every gate
    // with `choose` until all have ended, and returns the schedule. Fails the test and returns
    // false when a client was stuck.
    bool Run(const std::vector<std::function<void()>>& bodies, const Chooser& choose, Schedule& schedule)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            // Not started yet: as good as ended for WaitQuiet.
            Client notStarted;
            notStarted.state = State::Ended;
            m_Clients.assign(bodies.size(), notStarted);
        }
        std::vector<std::thread> threads;
        bool stuck = false;
        // One at a time, so that what a client does before its first request runs alone too.
        for (size_t i = 0; i < bodies.size() && !stuck; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Clients[i].state = State::Running;
            }
            threads.emplace_back([this, i, &bodies] {
                bodies[i]();
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Clients[i].state = State::Ended;
                m_Changed.notify_all();
            });
            stuck = !WaitQuiet();
        }
        int last = 0;
        std::vector<int> granted(bodies.size(), 0);
        while (!stuck) {
            std::vector<Alternative> alternatives;
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                if (m_Held && !m_HeldUntilEnd && m_Grants > m_HeldAtGrant) {
                    std::function<void()> change;
                    change.swap(m_Held);
                    change();
                }
                const bool lastCanGoOn = last > 0 && m_Clients[last - 1].state == State::Waiting;
                // The running client going on first, then the others; faults after.
                std::vector<int> order;
                if (lastCanGoOn) {
                    order.push_back(last);
                }
                for (size_t i = 0; i < m_Clients.size(); ++i) {
                    if (m_Clients[i].state == State::Waiting && static_cast<int>(i) + 1 != last) {
                        order.push_back(static_cast<int>(i) + 1);
                    }
                }
                if (order.empty()) {
                    break;
                }
                for (int client : order) {
                    alternatives.push_back({client, FaultKind::None, lastCanGoOn && client != last});
                }
                for (int client : order) {
                    for (FaultKind fault : m_FaultKinds) {
                        const bool anyRequest = fault == FaultKind::Refuse || fault == FaultKind::Kill;
                        if (anyRequest || m_Clients[client - 1].changesStore) {
                            alternatives.push_back({client, fault, lastCanGoOn && client != last});
                        }
                    }
                }
            }
            size_t chosen = choose(alternatives);
            if (chosen >= alternatives.size()) {
                // The clients are blocked in their gates: they are let go on as the default
                // schedule would, so that they end.
                ADD_FAILURE() << "The schedule asked for a request no client makes at this point";
                chosen = 0;
            }
            const Alternative& pick = alternatives[chosen];
            last = pick.client;
            schedule.order.push_back(pick.client);
            ++granted[pick.client - 1];
            if (pick.fault != FaultKind::None) {
                schedule.fault = pick.fault;
                schedule.faultClient = pick.client;
                schedule.faultRequest = granted[pick.client - 1];
            }
            if (onGrant) {
                onGrant();
            }
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                ++m_Grants;
                Client& client = m_Clients[pick.client - 1];
                client.grantedFault = pick.fault;
                client.state = State::Running;
                m_Changed.notify_all();
            }
            stuck = !WaitQuiet();
        }
        if (stuck) {
            // A stuck client cannot be joined; the process cannot go on safely.
            ADD_FAILURE() << "A client neither reached a gate nor ended within " << kStuckSeconds << " s";
            std::abort();
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        return true;
    }
    // The change still held back, to land before the run is judged; empty when none.
    std::function<void()> TakeHeldChange()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::function<void()> change;
        change.swap(m_Held);
        return change;
    }

private:
    enum class State { Running, Waiting, Ended };
    struct Client {
        State state = State::Running;
        bool changesStore = false;
        bool killed = false;
        FaultKind grantedFault = FaultKind::None;
    };

    // No client runs: each waits at a gate or has ended.
    bool WaitQuiet()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(kStuckSeconds), [&] {
            for (const Client& client : m_Clients) {
                if (client.state == State::Running) {
                    return false;
                }
            }
            return true;
        });
    }

    const std::vector<FaultKind> m_FaultKinds;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Client> m_Clients;
    int m_Grants = 0;
    std::function<void()> m_Held;
    bool m_HeldUntilEnd = false;
    int m_HeldAtGrant = 0;
};

// Every schedule within the bound, or the one a replay line names.
class InterleavingExplorer {
public:
    struct Options {
        Bound bound;
        // The faults tried at each request; empty: none.
        std::vector<FaultKind> faultKinds{FaultKind::Lose,    FaultKind::Refuse, FaultKind::Hold1,
                                          FaultKind::HoldEnd, FaultKind::Kill,   FaultKind::KillAfter};
        // A replay line; empty: explore.
        std::string replay;
    };

    // The bound from CORVANE_EXPLORE_BOUND (default 1/0) and the replay line from
    // CORVANE_EXPLORE_REPLAY.
    static Options FromEnvironment()
    {
        Options options;
        const char* bound = getenv("CORVANE_EXPLORE_BOUND");
        if (bound != nullptr && *bound != '\0' && !ParseBound(bound, options.bound)) {
            ADD_FAILURE() << "CORVANE_EXPLORE_BOUND is p or p/q, not \"" << bound << "\"";
        }
        const char* replay = getenv("CORVANE_EXPLORE_REPLAY");
        options.replay = replay != nullptr ? replay : "";
        return options;
    }

    struct Result {
        int schedules = 0;
        int failures = 0;
        std::string firstReplay;
        std::string firstFailure;
    };

    // One run: builds everything afresh, runs the clients through `gate.Run(bodies, chooser,
    // schedule)` (RunClients does it) and judges; returns what is wrong, empty when nothing.
    typedef std::function<std::string(Gate& gate,
                                      const std::function<void(const std::vector<std::function<void()>>&)>& runClients)>
        OneRun;

    explicit InterleavingExplorer(Options options) : m_Options(std::move(options)) {}

    // Explores `scenario`; prints each failing schedule's replay line (the first few with what
    // was wrong). A replay line of another scenario runs nothing.
    Result Explore(const std::string& scenario, const OneRun& run)
    {
        Result result;
        Schedule forced;
        const bool replaying = !m_Options.replay.empty();
        if (replaying) {
            std::string named;
            if (!ParseReplay(m_Options.replay, named, forced)) {
                ADD_FAILURE() << "Not a replay line: " << m_Options.replay;
                return result;
            }
            if (named != scenario) {
                return result;
            }
        }
        m_Stack.clear();
        for (;;) {
            Schedule schedule;
            size_t depth = 0;
            std::vector<int> granted;
            Gate::Chooser choose = [&](const std::vector<Gate::Alternative>& alternatives) -> size_t {
                const size_t at = depth++;
                if (replaying) {
                    return Forced(forced, at, alternatives, granted);
                }
                if (at < m_Stack.size()) {
                    if (m_Stack[at].alternatives.size() != alternatives.size()) {
                        ADD_FAILURE() << "The same choices gave another run: the clients are not deterministic";
                    }
                    return m_Stack[at].chosen;
                }
                Point point;
                point.alternatives = alternatives;
                point.preemptionsBefore = at == 0 ? 0 : PreemptionsAfter(m_Stack[at - 1]);
                point.faultBefore = at == 0 ? false : FaultAfter(m_Stack[at - 1]);
                point.chosen = NextAdmissible(point, 0);
                m_Stack.push_back(point);
                return point.chosen;
            };
            Gate gate(m_Options.faultKinds);
            const std::string wrong = run(
                gate, [&](const std::vector<std::function<void()>>& bodies) { gate.Run(bodies, choose, schedule); });
            ++result.schedules;
            m_Stack.resize(std::min(m_Stack.size(), depth));
            if (!wrong.empty()) {
                ++result.failures;
                const std::string line = ReplayLine(scenario, schedule);
                if (result.failures == 1) {
                    result.firstReplay = line;
                    result.firstFailure = wrong;
                }
                if (result.failures <= 3) {
                    printf("%s\n%s\n", line.c_str(), wrong.c_str());
                } else {
                    printf("%s\n", line.c_str());
                }
                fflush(stdout);
            }
            if (replaying || !Backtrack()) {
                break;
            }
        }
        return result;
    }

private:
    struct Point {
        std::vector<Gate::Alternative> alternatives;
        size_t chosen = 0;
        int preemptionsBefore = 0;
        bool faultBefore = false;
    };

    int PreemptionsAfter(const Point& point) const
    {
        return point.preemptionsBefore + (point.alternatives[point.chosen].preempts ? 1 : 0);
    }
    bool FaultAfter(const Point& point) const
    {
        return point.faultBefore || point.alternatives[point.chosen].fault != FaultKind::None;
    }

    bool Admissible(const Point& point, const Gate::Alternative& alternative) const
    {
        const bool fault = alternative.fault != FaultKind::None;
        if (fault && point.faultBefore) {
            return false;
        }
        const int preemptions = point.preemptionsBefore + (alternative.preempts ? 1 : 0);
        return preemptions <= ((fault || point.faultBefore) ? m_Options.bound.faulted : m_Options.bound.plain);
    }
    // The first admissible alternative from `from`; alternatives.size() when none. The first
    // alternative (the running client going on, or the lowest waiting one) is always
    // admissible when the point itself was reached within the bound.
    size_t NextAdmissible(const Point& point, size_t from) const
    {
        for (size_t i = from; i < point.alternatives.size(); ++i) {
            if (Admissible(point, point.alternatives[i])) {
                return i;
            }
        }
        return point.alternatives.size();
    }
    // Moves the deepest point that has another admissible alternative to it; false when the
    // exploration is complete.
    bool Backtrack()
    {
        while (!m_Stack.empty()) {
            Point& point = m_Stack.back();
            const size_t next = NextAdmissible(point, point.chosen + 1);
            if (next < point.alternatives.size()) {
                point.chosen = next;
                return true;
            }
            m_Stack.pop_back();
        }
        return false;
    }

    static size_t Forced(const Schedule& forced, size_t at, const std::vector<Gate::Alternative>& alternatives,
                         std::vector<int>& granted)
    {
        if (at >= forced.order.size()) {
            // Past the line's end (the code changed since it was printed): the running client
            // goes on.
            return 0;
        }
        const int client = forced.order[at];
        if (granted.size() < static_cast<size_t>(client)) {
            granted.resize(client, 0);
        }
        const int request = ++granted[client - 1];
        const FaultKind fault =
            forced.fault != FaultKind::None && forced.faultClient == client && forced.faultRequest == request
                ? forced.fault
                : FaultKind::None;
        for (size_t i = 0; i < alternatives.size(); ++i) {
            if (alternatives[i].client == client && alternatives[i].fault == fault) {
                return i;
            }
        }
        return alternatives.size();
    }

    const Options m_Options;
    std::vector<Point> m_Stack;
};

}  // namespace explore
