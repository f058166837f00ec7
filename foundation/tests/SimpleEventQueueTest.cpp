// SimpleEventQueue: the event text, the cap, de-duplication, batches under a byte budget and
// producers on several threads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SimpleEventQueue.h"

namespace {

// Exercises an event queue that stores each event as finished XML text, counts the queued bytes,
// and hands out batches of whole events from the front. Single-threaded tests fix the text format
// and the rules for the cap, de-duplication and the byte budget, using events of known length. Two
// threaded tests then add events from four producers and verify order, completeness and the byte
// count. Totals are read only after the threads have been joined, because the queue keeps changing
// until then.
std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// An event of exactly `length` bytes: 23 bytes of frame, type "t" and the rest as data.
std::string DataForLength(int length, char fill)
{
    // The length must be at least 24: a smaller one makes the difference negative, and the cast
    // turns that into a huge size. A length of 30 gives six fill characters.
    return std::string(static_cast<size_t>(length - 24), fill);
}

}  // namespace

TEST(SimpleEventQueueTest, EventTextIsInsertedUnchanged)
{
    // A limit of 0 means no cap, so nothing is dropped behind the test's back.
    SimpleEventQueue queue(0);
    // Markup in the data passes through as it is, so whoever adds an event must supply text that
    // is already valid inside an element.
    queue.AddEvent("debugPrint", "a &amp; b<x/>", false);
    queue.AddEvent("", "", false);
    queue.AddEvent("clearException", "<int>7</int>", false);
    EXPECT_EQ(3, queue.GetEventCount());
    const char* expected = "<event type=\"debugPrint\">a &amp; b<x/></event>"
                           "<event type=\"\"></event>"
                           "<event type=\"clearException\"><int>7</int></event>";
    // The byte count covers the surrounding event tags as well as the data, and so equals the
    // length of the text that a full pop returns.
    EXPECT_EQ(static_cast<int>(strlen(expected)), queue.GetQueuedBytes());
    EXPECT_EQ(expected, Bytes(queue.PopEvents(128 * 1024)));
    EXPECT_EQ(0, queue.GetEventCount());
    EXPECT_EQ(0, queue.GetQueuedBytes());
}

TEST(SimpleEventQueueTest, CapDropsOldestEvents)
{
    struct Case {
        int cap;
        std::vector<int> lengths;
        std::vector<int> kept;  // indexes of the events left, front first
        int bytes;
    };
    // Events leave from the front until the total is no longer above the cap. With cap 100 and
    // lengths 40, 40 and 90, the third brings the total to 170, which falls to 130 and then to 90.
    // With 40 and 120 even the new event has to go, as 120 alone exceeds the cap. Zero and
    // negative caps set no limit.
    const Case cases[] = {
        {100, {40, 40, 40}, {1, 2}, 80}, {30, {40}, {}, 0},          {0, {40, 40, 40, 40}, {0, 1, 2, 3}, 160},
        {-1, {40, 40}, {0, 1}, 80},      {80, {40, 40}, {0, 1}, 80},  // exactly at the cap: nothing dropped
        {100, {40, 40, 90}, {2}, 90},                                 // one large event pushes out everything before it
        {100, {40, 120}, {}, 0},                                      // an event over the cap empties the queue
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cap " << c.cap);
        SimpleEventQueue queue(c.cap);
        std::vector<std::string> events;
        for (size_t i = 0; i < c.lengths.size(); ++i) {
            // Each event is filled with its own letter, so the text popped later shows which ones
            // were kept and not merely how many.
            std::string data = DataForLength(c.lengths[i], static_cast<char>('a' + i));
            queue.AddEvent("t", data.c_str(), false);
            events.push_back("<event type=\"t\">" + data + "</event>");
        }
        EXPECT_EQ(c.bytes, queue.GetQueuedBytes());
        EXPECT_EQ(static_cast<int>(c.kept.size()), queue.GetEventCount());
        std::string expected;
        for (int index : c.kept) {
            expected += events[static_cast<size_t>(index)];
        }
        // No case keeps more than 160 bytes, so a budget of 1000 empties the queue in one call.
        EXPECT_EQ(expected, Bytes(queue.PopEvents(1000)));
        EXPECT_EQ(0, queue.GetQueuedBytes());
    }
}

TEST(SimpleEventQueueTest, DeduplicateComparesWholeEventText)
{
    // The flag belongs to the single call: it compares the new event with those still queued, and
    // an event added without it is queued even when an equal one is waiting.
    SimpleEventQueue queue(0);
    queue.AddEvent("configurationChanged", "", true);
    queue.AddEvent("configurationChanged", "", true);
    EXPECT_EQ(1, queue.GetEventCount());
    queue.AddEvent("configurationChanged", "x", true);  // same type, other data
    queue.AddEvent("mapDrive", "", true);               // other type, same data
    EXPECT_EQ(3, queue.GetEventCount());
    queue.AddEvent("configurationChanged", "", false);  // without de-duplication: queued again
    EXPECT_EQ(4, queue.GetEventCount());
    EXPECT_EQ("<event type=\"configurationChanged\"></event>"
              "<event type=\"configurationChanged\">x</event>"
              "<event type=\"mapDrive\"></event>"
              "<event type=\"configurationChanged\"></event>",
              Bytes(queue.PopEvents(1000)));

    // Once drained, the same event is new again.
    queue.AddEvent("configurationChanged", "", true);
    EXPECT_EQ(1, queue.GetEventCount());
}

TEST(SimpleEventQueueTest, PopEventsStaysBelowBudget)
{
    struct Case {
        std::vector<int> lengths;
        int budget;
        int poppedEvents;
        int poppedBytes;
    };
    // An event joins the batch only while the sum stays strictly below the budget: 60 + 39 = 99
    // fits into 100, but 60 + 40 does not. The front event is exempt, since an event as large as
    // the budget could otherwise never leave the queue.
    const Case cases[] = {
        {{60, 30, 25}, 100, 2, 90},                            // 90 + 25 is not below 100
        {{60, 40}, 100, 1, 60},                                // 60 + 40 is not below 100
        {{60, 39}, 100, 2, 99},     {{150, 30}, 100, 1, 150},  // the front event alone goes even when over budget
        {{30, 30}, 1, 1, 30},       {{30, 30}, 0, 1, 30},     {{}, 100, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "budget " << c.budget << ", " << c.lengths.size() << " events");
        SimpleEventQueue queue(0);
        int total = 0;
        char fill = 'a';
        for (int length : c.lengths) {
            queue.AddEvent("t", DataForLength(length, fill++).c_str(), false);
            total += length;
        }
        CStr batch = queue.PopEvents(c.budget);
        EXPECT_EQ(c.poppedBytes, static_cast<int>(batch.GetLength()));
        EXPECT_EQ(static_cast<int>(c.lengths.size()) - c.poppedEvents, queue.GetEventCount());
        EXPECT_EQ(total - c.poppedBytes, queue.GetQueuedBytes());
        if (c.poppedEvents > 0) {
            // A position of 0 means that the batch starts with the first event added, so batches
            // come from the front.
            EXPECT_EQ(0, Bytes(batch).find("<event type=\"t\">" + DataForLength(c.lengths[0], 'a') + "</event>"));
        }
    }
}

TEST(SimpleEventQueueTest, SeveralProducersAndADrainerLoseNothingAndKeepOrder)
{
    const int kProducers = 4;
    const int kEventsEach = 2000;
    SimpleEventQueue queue(0);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < kEventsEach; ++i) {
                // The data names the producer and its running number, for example "2:17", which
                // lets the check below rebuild each producer's sequence.
                std::string data = std::to_string(p) + ":" + std::to_string(i);
                queue.AddEvent("e", data.c_str(), false);
            }
        });
    }

    // Drain while the producers run, then once more after they end.
    std::string drained;
    std::thread drainer([&queue, &drained] {
        // The number of rounds is fixed, so the drainer may end before the producers do. What is
        // left then is collected by the pop after the joins.
        for (int round = 0; round < 200; ++round) {
            CStr batch = queue.PopEvents(512);
            drained += Bytes(batch);
        }
    });
    for (std::thread& t : producers) {
        t.join();
    }
    // The drainer appends to the string without a lock, so this thread may touch it only after the
    // join.
    drainer.join();
    drained += Bytes(queue.PopEvents(1 << 30));
    EXPECT_EQ(0, queue.GetQueuedBytes());
    EXPECT_EQ(0, queue.GetEventCount());

    // Every event arrives whole, once, and each producer's events in the order it added them.
    std::vector<int> next(kProducers, 0);
    const std::string open = "<event type=\"e\">";
    const std::string close = "</event>";
    size_t position = 0;
    int seen = 0;
    while (position < drained.size()) {
        // The next event must begin exactly where the last one ended, so a torn event or stray
        // text between two events fails here.
        ASSERT_EQ(position, drained.find(open, position));
        size_t end = drained.find(close, position);
        ASSERT_NE(std::string::npos, end);
        std::string data = drained.substr(position + open.size(), end - position - open.size());
        size_t colon = data.find(':');
        ASSERT_NE(std::string::npos, colon);
        int p = std::stoi(data.substr(0, colon));
        int i = std::stoi(data.substr(colon + 1));
        // Events of different producers may mix freely, but within one producer a lost, repeated
        // or swapped event makes the number differ from the expected one.
        ASSERT_EQ(next[p], i) << "producer " << p;
        ++next[p];
        ++seen;
        position = end + close.size();
    }
    EXPECT_EQ(kProducers * kEventsEach, seen);
}

TEST(SimpleEventQueueTest, CappedQueueUnderConcurrentProducersKeepsItsByteCount)
{
    const int kCap = 4096;
    SimpleEventQueue queue(kCap);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&queue, p] {
            for (int i = 0; i < 3000; ++i) {
                // The data is 0 to 49 bytes long, so events measure 24 to 73 bytes, and the 12000
                // events together far exceed the cap.
                queue.AddEvent("e", std::string(static_cast<size_t>(i % 50), static_cast<char>('a' + p)).c_str(),
                               false);
            }
        });
    }
    for (std::thread& t : producers) {
        t.join();
    }
    int bytes = queue.GetQueuedBytes();
    EXPECT_LE(bytes, kCap);
    // Dropping stops as soon as the total fits, and one event removes at most 73 bytes, so a full
    // queue stays within 100 bytes of its cap. A lower count would mean that too much was dropped
    // or subtracted.
    EXPECT_GT(bytes, kCap - 100);
    CStr batch = queue.PopEvents(1 << 30);
    // The running count must match the real length of the text; an update lost between threads
    // would show up as a difference.
    EXPECT_EQ(bytes, static_cast<int>(batch.GetLength()));
    EXPECT_EQ(0, queue.GetQueuedBytes());
}
