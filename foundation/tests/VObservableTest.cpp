// VObservable: registration rules, one copy of each event per observer in registration order on
// the posting thread, the lock held through a delivery, and failures that leave a delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ThreadTestUtil.h"
#include "VObservable.h"

using threadtest::Gate;
using threadtest::WaitUntil;

namespace {

// An event that counts its copies and can refuse to be copied.
struct Event {
    explicit Event(int value) : value(value) {}
    Event(const Event& other) : value(other.value)
    {
        if (refuseCopyAt > 0 && copies + 1 == refuseCopyAt) {
            throw std::runtime_error("no copy");
        }
        ++copies;
    }
    int value;
    static inline std::atomic<int> copies{0};
    static inline int refuseCopyAt = 0;
};

struct Delivery {
    std::string observer;
    int cookie;
    int value;
    const Event* event;
};

class Recorder : public IObserver<Event, int> {
public:
    Recorder(const std::string& name, std::vector<Delivery>* deliveries) : name(name), m_Deliveries(deliveries) {}
    void OnEvent(int cookie, Event* event) override
    {
        thread = std::this_thread::get_id();
        m_Deliveries->push_back(Delivery{name, cookie, event->value, event});
        if (gate != nullptr) {
            gate->Pass();
        }
        delete event;
    }
    std::string name;
    std::thread::id thread;
    Gate* gate = nullptr;

private:
    std::vector<Delivery>* m_Deliveries;
};

typedef VObservable<Event, int> Source;

std::vector<std::string> Order(const std::vector<Delivery>& deliveries)
{
    std::vector<std::string> names;
    for (const Delivery& d : deliveries) {
        names.push_back(d.observer + ":" + std::to_string(d.cookie));
    }
    return names;
}

}  // namespace

TEST(VObservableTest, EachObserverGetsItsOwnCopyInRegistrationOrder)
{
    std::vector<Delivery> deliveries;
    Recorder a("a", &deliveries), b("b", &deliveries), c("c", &deliveries);
    Source source;
    source.AddObserver(&a, 1);
    source.AddObserver(&b);
    source.AddObserver(&c, 3);

    Event event(42);
    Event::copies = 0;
    source.NotifyObservers(event);
    EXPECT_EQ(3, Event::copies);
    EXPECT_EQ((std::vector<std::string>{"a:1", "b:0", "c:3"}), Order(deliveries));
    for (const Delivery& d : deliveries) {
        EXPECT_EQ(42, d.value);
        EXPECT_NE(&event, d.event);
    }
    // Delivery is synchronous, on the posting thread.
    EXPECT_EQ(std::this_thread::get_id(), a.thread);
    EXPECT_EQ(std::this_thread::get_id(), c.thread);

    deliveries.clear();
    source.PostEvent(Event(7));
    EXPECT_EQ((std::vector<std::string>{"a:1", "b:0", "c:3"}), Order(deliveries));
}

TEST(VObservableTest, RegistrationRules)
{
    std::vector<Delivery> deliveries;
    Recorder a("a", &deliveries), b("b", &deliveries), stranger("x", &deliveries);
    Source source;

    // A post without observers does nothing and copies nothing.
    Event::copies = 0;
    source.NotifyObservers(Event(1));
    EXPECT_EQ(0, Event::copies);

    // Adding again moves the observer to the rear with its new cookie.
    source.AddObserver(&a, 1);
    source.AddObserver(&b, 5);
    source.AddObserver(&a, 2);
    EXPECT_EQ(2, source.GetObserverCount());
    source.NotifyObservers(Event(1));
    EXPECT_EQ((std::vector<std::string>{"b:5", "a:2"}), Order(deliveries));

    // Removing an observer that is not registered changes nothing.
    source.RemoveObserver(&stranger);
    EXPECT_EQ(2, source.GetObserverCount());
    source.RemoveObserver(&b);
    deliveries.clear();
    source.NotifyObservers(Event(1));
    EXPECT_EQ((std::vector<std::string>{"a:2"}), Order(deliveries));

    source.ClearObservers();
    EXPECT_EQ(0, source.GetObserverCount());
    deliveries.clear();
    source.NotifyObservers(Event(1));
    EXPECT_TRUE(deliveries.empty());
}

TEST(VObservableTest, DestroyingTheSourceLeavesTheObserversAlone)
{
    std::vector<Delivery> deliveries;
    Recorder* a = new Recorder("a", &deliveries);
    Recorder* b = new Recorder("b", &deliveries);
    {
        Source source;
        source.AddObserver(a, 1);
        source.AddObserver(b, 2);
    }
    // The registrations went with the source (the leak checker would see them otherwise); the
    // observers are untouched and still usable.
    a->OnEvent(1, new Event(3));
    b->OnEvent(2, new Event(4));
    EXPECT_EQ((std::vector<std::string>{"a:1", "b:2"}), Order(deliveries));
    delete a;
    delete b;
}

TEST(VObservableTest, AFailedCopyLeavesTheDeliveryWithTheLockReleased)
{
    std::vector<Delivery> deliveries;
    Recorder a("a", &deliveries), b("b", &deliveries), c("c", &deliveries);
    Source source;
    source.AddObserver(&a);
    source.AddObserver(&b);
    source.AddObserver(&c);
    Event::copies = 0;
    Event::refuseCopyAt = 2;
    EXPECT_THROW(source.NotifyObservers(Event(1)), std::runtime_error);
    Event::refuseCopyAt = 0;
    EXPECT_EQ((std::vector<std::string>{"a:0"}), Order(deliveries));

    auto remover = std::async(std::launch::async, [&] { source.RemoveObserver(&b); });
    ASSERT_EQ(std::future_status::ready, remover.wait_for(std::chrono::milliseconds(threadtest::kBoundMs)))
        << "the observer list stayed locked";
    EXPECT_EQ(2, source.GetObserverCount());
}

TEST(VObservableTest, RemovalWaitsForADeliveryUnderWay)
{
    std::vector<Delivery> deliveries;
    Recorder a("a", &deliveries), b("b", &deliveries);
    Gate inA;
    a.gate = &inA;
    Source source;
    source.AddObserver(&a);
    source.AddObserver(&b);

    std::thread poster([&] { source.NotifyObservers(Event(1)); });
    ASSERT_TRUE(WaitUntil([&] { return inA.Waiting() == 1; }));
    std::atomic<bool> removing{false};
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        removing = true;
        source.RemoveObserver(&b);
        removed = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return removing.load(); }));
    EXPECT_FALSE(removed);
    inA.Open();
    poster.join();
    remover.join();
    // b was still registered when the delivery began, so it got the event; after the removal
    // returned it gets nothing more.
    EXPECT_EQ((std::vector<std::string>{"a:0", "b:0"}), Order(deliveries));
    a.gate = nullptr;
    source.NotifyObservers(Event(2));
    EXPECT_EQ((std::vector<std::string>{"a:0", "b:0", "a:0"}), Order(deliveries));
}

namespace {

// Posting again from within OnEvent on the same thread is allowed.
class Reposter : public IObserver<Event, int> {
public:
    explicit Reposter(Source* source) : m_Source(source) {}
    void OnEvent(int, Event* event) override
    {
        values.push_back(event->value);
        if (event->value > 0) {
            m_Source->NotifyObservers(Event(event->value - 1));
        }
        delete event;
    }
    std::vector<int> values;

private:
    Source* m_Source;
};

// One class, two sources of the same event type, told apart by the tag.
class TwoStreams : public VObservable<Event, int, 0>, public VObservable<Event, int, 1> {
public:
    VObservable<Event, int, 0>& Changes() { return *this; }
    VObservable<Event, int, 1>& Removals() { return *this; }
};

}  // namespace

TEST(VObservableTest, ReentrantPostsAndTaggedSources)
{
    Source source;
    Reposter reposter(&source);
    source.AddObserver(&reposter);
    source.NotifyObservers(Event(3));
    EXPECT_EQ((std::vector<int>{3, 2, 1, 0}), reposter.values);

    std::vector<Delivery> deliveries;
    Recorder a("a", &deliveries), b("b", &deliveries);
    TwoStreams streams;
    streams.Changes().AddObserver(&a, 1);
    streams.Removals().AddObserver(&b, 2);
    streams.Changes().NotifyObservers(Event(5));
    streams.Removals().NotifyObservers(Event(6));
    ASSERT_EQ(2u, deliveries.size());
    EXPECT_EQ("a", deliveries[0].observer);
    EXPECT_EQ(5, deliveries[0].value);
    EXPECT_EQ("b", deliveries[1].observer);
    EXPECT_EQ(6, deliveries[1].value);
}
