// sendwithtimeout and recvwithtimeout on real loopback connections, plain and TLS: data both
// ways, a peer that never answers or never reads, a peer that goes away, signals during a wait,
// and descriptors above the old 1024 limit of select.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CVException.h"
#include "SocketIO.h"
#include "SocketTestUtil.h"

using sockettest::SteadyMs;
using sockettest::TestConnection;

namespace {

// How late a time-out may end on a loaded machine, where the waiting thread is scheduled late,
// before it is taken for a wait of the wrong length.
const int64_t kLateMs = 30000;

std::vector<char> Pattern(size_t size)
{
    std::vector<char> data(size);
    for (size_t i = 0; i < size; i++) {
        data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    }
    return data;
}

// Reads until `size` bytes have come or the peer closed; each read may wait 10 s.
std::vector<char> ReceiveAll(_SocketInformation* connection, size_t size)
{
    std::vector<char> received;
    std::vector<char> buffer(65536);
    while (received.size() < size) {
        const int count = recvwithtimeout(connection, buffer.data(), static_cast<int>(buffer.size()), 10, true);
        if (count <= 0) {
            break;
        }
        received.insert(received.end(), buffer.begin(), buffer.begin() + count);
    }
    return received;
}

class SocketIOTest : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() { sockettest::IgnoreSigPipe(); }
    bool Tls() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SocketIOTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace

TEST_P(SocketIOTest, DataArrivesWholeInBothDirectionsThroughFullBuffers)
{
    // Small socket buffers make the sender wait for the reader many times over.
    TestConnection connection(Tls(), 8192);
    ASSERT_TRUE(connection.Ok());
    const std::vector<char> outbound = Pattern(3 * 1024 * 1024 + 17);
    const std::vector<char> inbound = Pattern(200001);

    std::vector<char> farReceived;
    std::thread peer([&] {
        farReceived = ReceiveAll(&connection.far.info, outbound.size());
        sendwithtimeout(&connection.far.info, inbound.data(), static_cast<int>(inbound.size()), 10);
    });
    sendwithtimeout(&connection.near.info, outbound.data(), static_cast<int>(outbound.size()), 10);
    const std::vector<char> nearReceived = ReceiveAll(&connection.near.info, inbound.size());
    peer.join();
    EXPECT_TRUE(farReceived == outbound);
    EXPECT_TRUE(nearReceived == inbound);
}

TEST_P(SocketIOTest, ReceiveFromSilentPeerTimesOut)
{
    TestConnection connection(Tls());
    ASSERT_TRUE(connection.Ok());
    char buffer[100];

    int64_t start = SteadyMs();
    EXPECT_EQ(-1, recvwithtimeout(&connection.near.info, buffer, sizeof(buffer), 1, false));
    int64_t elapsed = SteadyMs() - start;
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 1000 + kLateMs);

    start = SteadyMs();
    try {
        recvwithtimeout(&connection.near.info, buffer, sizeof(buffer), 1, true);
        ADD_FAILURE() << "no time-out";
    } catch (const CVException& e) {
        EXPECT_EQ(xSocketTimeout, e.code);
        EXPECT_STREQ("Connection timeout while waiting for data (1)", e.errorDetails);
    }
    elapsed = SteadyMs() - start;
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 1000 + kLateMs);

    // A time-out of 0 looks once and does not wait.
    EXPECT_EQ(-1, recvwithtimeout(&connection.near.info, buffer, sizeof(buffer), 0, false));

    // Data that is there is returned at once, up to the buffer's size.
    const std::string hello = "hello";
    sendwithtimeout(&connection.far.info, hello.data(), static_cast<int>(hello.size()), 5);
    std::string got;
    while (got.size() < hello.size()) {
        const int count = recvwithtimeout(&connection.near.info, buffer, 3, 5, true);
        ASSERT_GT(count, 0);
        ASSERT_LE(count, 3);
        got.append(buffer, count);
    }
    EXPECT_EQ(hello, got);
}

TEST_P(SocketIOTest, SendToPeerThatNeverReadsTimesOut)
{
    TestConnection connection(Tls(), 8192);
    ASSERT_TRUE(connection.Ok());
    // The peer has sent something that we do not read either: the socket stays readable the
    // whole time, which must not keep the stalled send from timing out.
    const std::string unread = "unread";
    sendwithtimeout(&connection.far.info, unread.data(), static_cast<int>(unread.size()), 5);

    const std::vector<char> data = Pattern(16 * 1024 * 1024);
    const int64_t start = SteadyMs();
    try {
        sendwithtimeout(&connection.near.info, data.data(), static_cast<int>(data.size()), 1);
        ADD_FAILURE() << "no time-out";
    } catch (const CVException& e) {
        EXPECT_EQ(xSocketTimeout, e.code);
        EXPECT_STREQ("Connection timeout while sending data", e.errorDetails);
    }
    const int64_t elapsed = SteadyMs() - start;
    EXPECT_GE(elapsed, 950);
    EXPECT_LT(elapsed, 1000 + kLateMs);
}

TEST_P(SocketIOTest, SlowReaderThatKeepsDrainingNeverTimesTheSendOut)
{
    // Every stall of the send is far shorter than the 3 s limit (a reader scheduled late on a
    // loaded machine must not make one reach it), the whole send longer.
    TestConnection connection(Tls(), 8192);
    ASSERT_TRUE(connection.Ok());
    const std::vector<char> data = Pattern(1024 * 1024);

    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<char> received;
    std::thread reader([&] {
        std::vector<char> buffer(16384);
        while (received.size() < data.size()) {
            {
                // The pause between drains; ends early only when the send is over.
                std::unique_lock<std::mutex> lock(mutex);
                done.wait_for(lock, std::chrono::milliseconds(250), [&] { return finished; });
            }
            // Drain a sixteenth of the data, then pause again: 16 pauses, 4 s in all.
            const size_t target = std::min(data.size(), received.size() + data.size() / 16);
            while (received.size() < target) {
                const int count =
                    recvwithtimeout(&connection.far.info, buffer.data(), static_cast<int>(buffer.size()), 10, true);
                if (count <= 0) {
                    return;
                }
                received.insert(received.end(), buffer.begin(), buffer.begin() + count);
            }
        }
    });
    const int64_t start = SteadyMs();
    EXPECT_NO_THROW(sendwithtimeout(&connection.near.info, data.data(), static_cast<int>(data.size()), 3));
    const int64_t elapsed = SteadyMs() - start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_all();
    reader.join();
    EXPECT_GT(elapsed, 3000);
    EXPECT_TRUE(received == data);
}

TEST_P(SocketIOTest, PeerCloseEndsReceivingQuietlyAndSendingWithAnError)
{
    for (const bool orderly : {true, false}) {
        SCOPED_TRACE(orderly ? "orderly close" : "abrupt close");
        TestConnection connection(Tls());
        ASSERT_TRUE(connection.Ok());
        const std::string last = "last words";
        sendwithtimeout(&connection.far.info, last.data(), static_cast<int>(last.size()), 5);
        connection.CloseFar(orderly);

        // What the peer sent before closing still arrives, then the close reads as 0.
        const std::vector<char> got = ReceiveAll(&connection.near.info, last.size());
        EXPECT_EQ(last, std::string(got.begin(), got.end()));
        char buffer[100];
        EXPECT_EQ(0, recvwithtimeout(&connection.near.info, buffer, sizeof(buffer), 5, true));

        // The first write may still be taken by the system; the peer's reset fails a later one.
        const std::vector<char> data = Pattern(4096);
        int attempts = 0;
        try {
            for (; attempts < 100; attempts++) {
                sendwithtimeout(&connection.near.info, data.data(), static_cast<int>(data.size()), 5);
            }
            ADD_FAILURE() << "every send succeeded";
        } catch (const CVException& e) {
            EXPECT_EQ(xSendDisconnected, e.code);
            EXPECT_TRUE(strncmp(e.errorDetails, "Disconnected while sending (", 28) == 0) << e.errorDetails;
        }
        EXPECT_LT(attempts, 100);
    }
}

TEST_P(SocketIOTest, ReceiveOnResetConnectionThrows)
{
    TestConnection connection(Tls());
    ASSERT_TRUE(connection.Ok());
    // A close with unread data in the receive buffer makes the system reset the connection.
    const std::string unread = "never read";
    sendwithtimeout(&connection.near.info, unread.data(), static_cast<int>(unread.size()), 5);
    char buffer[100];
    const int64_t start = SteadyMs();
    // Let the bytes arrive at the far end before it closes.
    while (SteadyMs() - start < 5000) {
        pollfd entry = {connection.far.info.socket, POLLIN, 0};
        if (poll(&entry, 1, 100) > 0) {
            break;
        }
    }
    connection.CloseFar(false);
    try {
        recvwithtimeout(&connection.near.info, buffer, sizeof(buffer), 5, true);
        ADD_FAILURE() << "no error";
    } catch (const CVException& e) {
        EXPECT_EQ(xRecvDisconnected, e.code);
        EXPECT_STREQ("Disconnected while waiting for data (104)", e.errorDetails);  // ECONNRESET
    }
}

namespace {

void NoteSignal(int) {}

}  // namespace

TEST_P(SocketIOTest, SignalsDuringTheWaitDoNotExtendOrEndTheTimeOut)
{
    TestConnection connection(Tls());
    ASSERT_TRUE(connection.Ok());

    // A handler without SA_RESTART: each signal cuts the wait short.
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR1, &action, &previous);

    const pthread_t receiver = pthread_self();
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::atomic<int> signalsSent{0};
    std::thread interrupter([&] {
        std::unique_lock<std::mutex> lock(mutex);
        while (!done.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; })) {
            pthread_kill(receiver, SIGUSR1);
            signalsSent++;
        }
    });

    char buffer[100];
    const int64_t start = SteadyMs();
    const int result = recvwithtimeout(&connection.near.info, buffer, sizeof(buffer), 2, false);
    const int64_t elapsed = SteadyMs() - start;
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
    }
    done.notify_all();
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(-1, result);
    EXPECT_GE(signalsSent.load(), 3);
    EXPECT_GE(elapsed, 1950);
    EXPECT_LT(elapsed, 2000 + kLateMs);
}

TEST_P(SocketIOTest, DescriptorsAbove1023Work)
{
    TestConnection connection(Tls(), 8192);
    ASSERT_TRUE(connection.Ok());
    ASSERT_TRUE(connection.MoveNearTo(1500));

    char buffer[100];
    EXPECT_EQ(-1, recvwithtimeout(&connection.near.info, buffer, sizeof(buffer), 0, false));

    // Large enough to fill the buffers, so that the send waits on the high descriptor.
    const std::vector<char> data = Pattern(2 * 1024 * 1024);
    std::vector<char> received;
    std::thread reader([&] { received = ReceiveAll(&connection.far.info, data.size()); });
    sendwithtimeout(&connection.near.info, data.data(), static_cast<int>(data.size()), 10);
    reader.join();
    EXPECT_TRUE(received == data);

    const std::string reply = "reply";
    sendwithtimeout(&connection.far.info, reply.data(), static_cast<int>(reply.size()), 5);
    const std::vector<char> got = ReceiveAll(&connection.near.info, reply.size());
    EXPECT_EQ(reply, std::string(got.begin(), got.end()));
}
