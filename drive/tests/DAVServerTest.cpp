// The local HTTP server on real loopback sockets: its listening sockets and their limits, the
// worker limit with queuing, shutdown (also with a worker still busy), a TLS listener with a
// self-signed certificate, its counters, and a 10 s wrk run.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "AsyncThread.h"
#include "CVException.h"
#include "DAVTestSupport.h"
#include "SocketTestUtil.h"
#include "ThreadTestUtil.h"

using davtest::Answer;
using davtest::EchoServer;
using davtest::RawConnection;
using davtest::RunningServer;
using threadtest::WaitUntil;

namespace {

CVException CaughtFrom(const std::function<void()>& action)
{
    try {
        action();
    } catch (CVException& e) {
        return e;
    }
    ADD_FAILURE() << "no exception";
    return CVException();
}

// A port of 127.0.0.1 that something else holds.
class HeldPort {
public:
    HeldPort()
    {
        m_Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(m_Fd, 1);
        getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { close(m_Fd); }
    unsigned short port = 0;

private:
    int m_Fd;
};

// How many connections being served wait for a request (an idle keep-alive one, for one).
int WaitingConnections(DAVServer& server)
{
    int waiting = 0;
    VelmorList<DAVClient, VFastMutex, 0>& active = server.GetActiveConnections();
    for (DAVClient* client = active.BeginIteration(); client != nullptr; client = active.NextItem(client)) {
        unsigned int since = 0;
        int64_t bytes = 0;
        waiting += client->GetWaitingStanding(&since, &bytes) ? 1 : 0;
    }
    return waiting;
}

}  // namespace

TEST(DAVServerTest, ListenKeepsToFiveSocketsAndReportsBindFailures)
{
    DAVServer server;
    HeldPort held;

    // A port in use, and a host name (no look-up takes place): the entry is not counted.
    CVException inUse = CaughtFrom([&] { server.Listen("127.0.0.1", held.port, nullptr); });
    EXPECT_EQ(xBindSocketFailed, inUse.code);
    EXPECT_EQ("Bind failed on 127.0.0.1:" + std::to_string(held.port) + ": " + std::to_string(EADDRINUSE),
              std::string(inUse.errorDetails.GetString()));
    EXPECT_EQ(0, server.GetListeningSocketCount());
    CVException named = CaughtFrom([&] { server.Listen("localhost", 0, nullptr); });
    EXPECT_EQ(xBindSocketFailed, named.code);
    EXPECT_EQ(0, server.GetListeningSocketCount());

    for (int i = 0; i < 5; i++) {
        server.Listen("127.0.0.1", 0, nullptr);
        EXPECT_TRUE(server.IsBound(server.GetBoundPort(i)));
    }
    EXPECT_EQ(5, server.GetListeningSocketCount());
    CVException sixth = CaughtFrom([&] { server.Listen("127.0.0.1", 0, nullptr); });
    EXPECT_EQ(xCreateSocketFailed, sixth.code);
    EXPECT_STREQ("Socket limit reached (5)", sixth.errorDetails.GetString());

    const unsigned short first = server.GetBoundPort(0);
    EXPECT_FALSE(server.IsBound(held.port));
    // Shutdown without RunAcceptLoop returns at once and closes the sockets.
    const int64_t started = davtest::SteadyMs();
    server.Shutdown();
    EXPECT_LT(davtest::SteadyMs() - started, 5000);
    EXPECT_FALSE(server.IsBound(first));
    EXPECT_EQ(0, server.GetListeningSocketCount());
}

TEST(DAVServerTest, ListenAfterTheAcceptLoopStartedIsServed)
{
    EchoServer server;
    server.RunAcceptLoop(2);
    server.Listen("127.0.0.1", 0, nullptr);
    server.Listen("127.0.0.1", 0, nullptr);
    for (int i = 0; i < 2; i++) {
        RawConnection connection(server.GetBoundPort(i));
        ASSERT_TRUE(connection.Send("GET /p HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(200, connection.ReadAnswer().status);
    }
    server.Shutdown();
}

TEST(DAVServerTest, ConnectionsBeyondTheWorkerLimitWaitForAFreeWorker)
{
    RunningServer<EchoServer> running(2);
    // Idle keep-alive connections would otherwise give up their workers after a second.
    running.server.SetBusyRequestLimitForTesting(600000);
    RawConnection first(running.port);
    RawConnection second(running.port);
    ASSERT_TRUE(first.Send("GET /1 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(second.Send("GET /2 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(first.ReadAnswer().ok);
    ASSERT_TRUE(second.ReadAnswer().ok);

    // Both workers hold idle keep-alive connections: the third waits in the queue.
    RawConnection third(running.port);
    ASSERT_TRUE(third.Send("GET /3 HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(WaitUntil([&] { return running.server.GetPendingCount() == 1; }));
    EXPECT_EQ(2, running.server.GetWorkerPool().GetWorkerCount());
    EXPECT_EQ(2, running.server.GetActiveConnections().Count());

    first.Close();
    const Answer answer = third.ReadAnswer();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(0u, answer.body.find("path=/3\n"));
    EXPECT_EQ(0, running.server.GetPendingCount());
}

TEST(DAVServerTest, ShutdownEndsIdleConnectionsAndClosesWaitingOnes)
{
    auto running = std::make_unique<RunningServer<EchoServer>>(1);
    RawConnection idle(running->port);
    ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(idle.ReadAnswer().ok);
    RawConnection waiting(running->port);
    ASSERT_TRUE(waiting.Send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return running->server.GetPendingCount() == 1; }));

    const unsigned short port = running->port;
    const int64_t started = davtest::SteadyMs();
    running->server.Shutdown();
    // The idle connection's read loop sees the flag within about a second: well before the 30 s
    // the shutdown would give its workers, with room for a loaded machine.
    EXPECT_LT(davtest::SteadyMs() - started, static_cast<int64_t>(DAVServer::kShutdownWaitMs) * 2 / 3);
    EXPECT_FALSE(running->server.IsBound(port));
    EXPECT_TRUE(idle.ClosedWithoutData());
    EXPECT_TRUE(waiting.ClosedWithoutData());
    running.reset();
}

// A connection whose handler is still reading a body when Shutdown gives up waiting: the server
// must stay alive until that worker has left it (the sanitizer sees any use after its end).
TEST(DAVServerTest, TheServerOutlivesAWorkerStillBusyAfterShutdown)
{
    auto server = std::make_unique<EchoServer>();
    server->Listen("127.0.0.1", 0, nullptr);
    server->RunAcceptLoop(2);
    server->SetShutdownWaitForTesting(100);
    RawConnection busy(server->GetBoundPort(0));
    ASSERT_TRUE(busy.Send("PUT /slow HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"));
    ASSERT_TRUE(WaitUntil([&] { return server->GetActiveClients() == 1; }));

    server->Shutdown();
    const int64_t started = davtest::SteadyMs();
    server.reset();
    // The handler's 10 s read was cut short by the destruction, not waited out.
    EXPECT_LT(davtest::SteadyMs() - started, 8000);
    EXPECT_TRUE(busy.ClosedWithoutData());
}

// Clients that trickle their requests (a byte now and then, each within the idle time-out)
// once held every worker for as long as they liked. A request has a deadline from its first
// byte, a body read by a handler a minimum pace; the workers are free for others afterwards.
TEST(DAVServerTest, TrickledRequestsAndBodiesEndAtTheirDeadlineAndFreeTheirWorkers)
{
    RunningServer<EchoServer> running(2);
    running.server.SetRequestDeadlineForTesting(1000);
    RawConnection header(running.port);
    RawConnection body(running.port);
    ASSERT_TRUE(body.Send("PUT /slow HTTP/1.1\r\nContent-Length: 100000\r\n\r\n"));
    const std::string line = "GET /slow HTTP/1.1\r\nX-Probe: ";
    std::string headerAnswer;
    const int64_t started = davtest::SteadyMs();
    // One byte each per tenth of a second, until the server has closed both (or the bound).
    for (size_t i = 0; !(header.IsClosed() && body.IsClosed()) && davtest::SteadyMs() - started < 30000; ++i) {
        if (!header.IsClosed()) {
            header.Send(std::string(1, i < line.size() ? line[i] : 'x'));
            headerAnswer += header.ReadUntilClosed(50);
        }
        if (!body.IsClosed()) {
            body.Send("b");
            body.ReadUntilClosed(50);
        }
    }
    const int64_t elapsed = davtest::SteadyMs() - started;
    EXPECT_TRUE(header.IsClosed());
    EXPECT_TRUE(body.IsClosed());
    // The deadline and a second of poll steps, with room for a loaded machine; the idle
    // time-out alone would never have ended either.
    EXPECT_LT(elapsed, 15000);
    EXPECT_EQ("", headerAnswer);

    RawConnection next(running.port);
    ASSERT_TRUE(next.Send("GET /next HTTP/1.1\r\n\r\n"));
    const Answer answer = next.ReadAnswer();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(0u, answer.body.find("path=/next\n"));
}

namespace {

// Moves the fake clock on by `milliseconds` (only the test's own thread moves it).
void AdvanceClock(unsigned int milliseconds)
{
    ThreadSleepMs(milliseconds);
}

// Whether the server has closed the connection, from a look that leaves any answer unread.
bool ServerClosed(RawConnection& connection)
{
    char byte;
    const ssize_t seen = recv(connection.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return seen == 0 || (seen < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

// A body is held to a pace over each interval of waiting, not to a total time. An honest upload
// above the minimum pace was once cut after ten minutes of waiting however steady it was, and a
// client that sent a lot at first then earned itself a long trickle. The clock is the fake one:
// each step moves it on while the server waits for the step's bytes.
TEST(DAVServerTest, ABodyIsHeldToAPaceOverEachIntervalNotToATotalTime)
{
    struct Case {
        const char* what;
        size_t burst;    // sent at once first
        size_t perStep;  // then this much each step of 5 s
        int steps;
        bool cut;
    } cases[] = {
        {"steady above the minimum for 750 s of waiting", 0, 9000, 150, false},
        {"a megabyte at once, then 20 bytes/s", 1000000, 100, 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
        RunningServer<EchoServer> running(2);
        // Under the fake clock a timed wait for the workers ends at once: wait them out.
        running.server.SetShutdownWaitForTesting(0);
        RawConnection body(running.port);
        const size_t total = c.burst + c.perStep * static_cast<size_t>(c.steps);
        const std::string head = "PUT /paced HTTP/1.1\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
        ASSERT_TRUE(body.Send(head + std::string(c.burst, 'b')));
        size_t sent = head.size() + c.burst;
        auto received = [&] {
            return running.server.GetByteCounter(DAVServer::kBytesReceived) >= static_cast<int64_t>(sent);
        };
        ASSERT_TRUE(WaitUntil(received));
        int step = 0;
        for (; step < c.steps; ++step) {
            AdvanceClock(5000);
            if (!body.Send(std::string(c.perStep, 'b'))) {
                break;
            }
            sent += c.perStep;
            // Either the server has the step's bytes, or it has closed the connection.
            ASSERT_TRUE(WaitUntil([&] { return received() || ServerClosed(body); }));
            if (!received()) {
                break;
            }
        }
        if (c.cut) {
            body.ReadUntilClosed();
            EXPECT_TRUE(body.IsClosed());
            EXPECT_LT(step, 20);  // the first interval after the grace
        } else {
            const Answer answer = body.ReadAnswer();
            ASSERT_TRUE(answer.ok);
            EXPECT_EQ(200, answer.status);
            EXPECT_EQ(total, answer.body.size());
        }
    }
}

// A reader that takes a little of a large answer now and then kept every stall short, so the
// answer went on for as long as it liked. The answer is held to the same pace as a body: with the
// fake clock moving a minute for each 64 KB read, the server cuts it long before its end.
TEST(DAVServerTest, AnAnswerReadTooSlowlyIsCutHoweverOftenALittleIsRead)
{
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    RunningServer<EchoServer> running(2);
    running.server.SetShutdownWaitForTesting(0);  // as above
    RawConnection reader(running.port);
    // A small window, so that what is in flight stays well below the answer.
    const int window = 65536;
    setsockopt(reader.Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    const size_t size = 48u << 20;
    ASSERT_TRUE(reader.Send("GET /big/" + std::to_string(size) + " HTTP/1.1\r\n\r\n"));
    size_t read = 0;
    bool closed = false;
    char buffer[65536];
    for (int step = 0; step < 700 && !closed; ++step) {
        pollfd waiter = {reader.Fd(), POLLIN, 0};
        ASSERT_EQ(1, poll(&waiter, 1, davtest::kAnswerBoundMs));
        const ssize_t got = recv(reader.Fd(), buffer, sizeof(buffer), 0);
        if (got <= 0) {
            closed = true;
            break;
        }
        read += static_cast<size_t>(got);
        if (read > 1000) {
            AdvanceClock(60000);
        }
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(read, size);
}

// The worker kept for whole requests takes a TLS connection on its whole client hello. What came
// after the handshake once had it whatever it was: a PUT whose body never came held the kept
// worker as a slow body holds a regular one. The connection is held to whole requests from then
// on: without its body it is closed like a trickling request, never dispatched, while a whole
// request on such a connection is served.
TEST(DAVServerTest, ATLSConnectionTakenOnItsWholeHelloMustSendWholeRequests)
{
    sockettest::IgnoreSigPipe();
    const sockettest::TestCertificate& certificate = sockettest::TestCertificate::Get();
    ASSERT_TRUE(certificate.Ok());
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(context, certificate.CertPath().c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(context, certificate.KeyPath().c_str(), SSL_FILETYPE_PEM));
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    {
        EchoServer server;
        server.Listen("127.0.0.1", 0, context);
        server.Listen("127.0.0.1", 0, nullptr);
        server.SetBusyRequestLimitForTesting(200);
        server.RunAcceptLoop(2);  // one regular worker and the kept one
        const unsigned short securePort = server.GetBoundPort(0);
        const unsigned short plainPort = server.GetBoundPort(1);

        // The regular worker is in a handler waiting for a body; a connection waits behind it.
        RawConnection holder(plainPort);
        ASSERT_TRUE(holder.Send("PUT /held HTTP/1.1\r\nContent-Length: 2\r\n\r\n"));
        ASSERT_TRUE(WaitUntil([&] { return server.GetActiveClients() == 1; }));
        RawConnection queued(plainPort);
        ASSERT_TRUE(WaitUntil([&] { return server.HasConnectionsWaitingForAWorker(); }));

        auto secure = [&](const std::string& request, std::string* reply) {
            RawConnection tcp(securePort);
            SSL* ssl = SSL_new(clientContext);
            SSL_set_fd(ssl, tcp.Fd());
            const bool shook = SSL_connect(ssl) == 1;
            if (shook) {
                SSL_write(ssl, request.data(), static_cast<int>(request.size()));
                char buffer[4096];
                int got;
                while ((got = SSL_read(ssl, buffer, sizeof(buffer))) > 0) {
                    reply->append(buffer, static_cast<size_t>(got));
                }
            }
            SSL_free(ssl);
            return shook;
        };
        std::string reply;
        ASSERT_TRUE(secure("PUT /tls HTTP/1.1\r\nContent-Length: 100\r\n\r\n", &reply));
        EXPECT_EQ("", reply);
        EXPECT_EQ(1, server.GetRequestCount());

        // A whole request is served however slowly a loaded machine lets the client send it.
        server.SetBusyRequestLimitForTesting(60000);
        reply.clear();
        ASSERT_TRUE(secure("PUT /whole HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", &reply));
        EXPECT_EQ(0u, reply.find("HTTP/1.1 200 ")) << reply;
        EXPECT_EQ("ok", reply.substr(reply.size() < 2 ? 0 : reply.size() - 2));

        ASSERT_TRUE(holder.Send("ab"));
        EXPECT_EQ(200, holder.ReadAnswer().status);
        server.Shutdown();
    }
    SSL_CTX_free(clientContext);
    SSL_CTX_free(context);
}

// Connections that wait for or hold a worker are capped per peer address and in all. Every
// address of the loopback network is one peer: any local user can connect from 127.0.0.2 as
// easily as from 127.0.0.1. While every connection there is serving a request, one more is told
// 503 and closed at once; a connection that only waits for its next request makes way instead.
TEST(DAVServerTest, ConnectionsBeyondThePeerOrTotalCapShedAWaitingOneOrAreRefused)
{
    struct Case {
        const char* what;
        int perPeer;
        int total;
    } cases[] = {{"the peer cap", 2, 10}, {"the total cap", 10, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunningServer<EchoServer> running(8);
        running.server.SetBusyRequestLimitForTesting(600000);
        running.server.SetConnectionLimitsForTesting(c.perPeer, c.total);
        // Both are in their handlers, reading bodies still to come.
        RawConnection first(running.port);
        RawConnection second(running.port, "127.0.0.2");
        ASSERT_TRUE(first.Send("PUT /first HTTP/1.1\r\nContent-Length: 2\r\n\r\n"));
        ASSERT_TRUE(second.Send("PUT /second HTTP/1.1\r\nContent-Length: 2\r\n\r\n"));
        ASSERT_TRUE(WaitUntil([&] { return running.server.GetActiveClients() == 2; }));

        for (const char* source : {"127.0.0.1", "127.0.0.3", "127.255.255.254"}) {
            RawConnection beyond(running.port, source);
            EXPECT_EQ(503, beyond.ReadAnswer().status) << source;
            EXPECT_TRUE(beyond.ClosedWithoutData()) << source;
        }

        // Answered, the first waits for a next request that may never come: it is shed for a
        // new connection, and the second, still in its handler, is not.
        ASSERT_TRUE(first.Send("ab"));
        ASSERT_EQ(200, first.ReadAnswer().status);
        ASSERT_TRUE(WaitUntil([&] { return WaitingConnections(running.server) == 1; }));
        RawConnection again(running.port, "127.0.0.9");
        ASSERT_TRUE(again.Send("GET /again HTTP/1.1\r\n\r\n"));
        const Answer answer = again.ReadAnswer();
        ASSERT_TRUE(answer.ok);
        EXPECT_EQ(0u, answer.body.find("path=/again\n"));
        EXPECT_TRUE(first.ClosedWithoutData());
        ASSERT_TRUE(second.Send("cd"));
        const Answer secondAnswer = second.ReadAnswer();
        ASSERT_TRUE(secondAnswer.ok);
        EXPECT_EQ("cd", secondAnswer.body);
    }
}

namespace {

// Three fresh requests, each on a new connection while an attack runs: each is answered whole,
// with its own path, within `boundMs`.
void ExpectFreshRequestsAnsweredWithin(unsigned short port, int64_t boundMs)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RawConnection fresh(port);
        const int64_t started = davtest::SteadyMs();
        ASSERT_TRUE(fresh.Send("GET /fresh HTTP/1.1\r\n\r\n"));
        const Answer answer = fresh.ReadAnswer(60000);
        const int64_t elapsed = davtest::SteadyMs() - started;
        ASSERT_TRUE(answer.ok) << answer.statusLine;
        EXPECT_EQ(0u, answer.body.find("path=/fresh\n"));
        EXPECT_LT(elapsed, boundMs);
    }
}

}  // namespace

// Clients that trickle their requests from several loopback addresses, more of them than there
// are workers, reconnecting whenever the server closes them. Each once held its worker for the
// whole request deadline while everyone else queued behind them (47 to 61 s for a fresh request
// with 32 of them). With others waiting, a worker gives a request that does not come whole up
// after the busy limit, so the queue moves on and the fresh request is answered in seconds.
TEST(DAVServerTest, TricklingClientsFromManyLoopbackAddressesDoNotHoldUpAFreshRequest)
{
    RunningServer<EchoServer> running(8);
    const unsigned short port = running.port;
    const std::vector<std::string> sources = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    const size_t perSource = 8;
    std::atomic<bool> stop(false);
    std::atomic<int> reconnects(0);
    std::thread tricklers([&] {
        const std::string line = "GET /slow HTTP/1.1\r\nX-Pad: ";
        std::vector<std::unique_ptr<RawConnection>> connections;
        std::vector<size_t> sent;
        for (size_t i = 0; i < sources.size() * perSource; ++i) {
            connections.push_back(std::make_unique<RawConnection>(port, sources[i / perSource].c_str()));
            sent.push_back(0);
        }
        while (!stop.load()) {
            for (size_t i = 0; i < connections.size(); ++i) {
                const char byte = sent[i] < line.size() ? line[sent[i]] : 'x';
                if (!connections[i]->Send(std::string(1, byte))) {
                    connections[i] = std::make_unique<RawConnection>(port, sources[i / perSource].c_str());
                    sent[i] = 0;
                    ++reconnects;
                    continue;
                }
                ++sent[i];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the attacker's pace
        }
    });
    // The attack is on: every worker is taken and connections queue for one.
    ASSERT_TRUE(WaitUntil([&] { return running.server.HasConnectionsWaitingForAWorker(); }, 10000));

    // Three turns of the queue at the busy limit, with room for a loaded machine.
    ExpectFreshRequestsAnsweredWithin(port, 8000);
    // Beside the worker kept for whole requests, the queue of tricklers moves on too.
    EXPECT_TRUE(WaitUntil([&] { return reconnects.load() > 0; }, 10000));
    stop.store(true);
    tricklers.join();
}

// One local user against the server with its production limits: 64 connections trickling
// their requests and 8 PUTs whose bodies come at 1,100 bytes/s (just above the minimum rate),
// all from other loopback addresses, every one reopened as soon as the server drops it. The
// whole loopback network is one peer of 32 connections, so a fresh request was refused 503 (or
// reset) every time, and with the slow bodies holding every worker it was not answered within
// a minute. The server sheds the longest-waiting unfinished request for a new connection and
// keeps a worker for requests that arrived whole. Once with the service's 50 workers, once with
// fewer workers than slow bodies.
TEST(DAVServerTest, AFreshRequestIsAnsweredWhileOneLocalUserTricklesAndSendsSlowBodies)
{
    for (unsigned short workers : {50, 8}) {
        SCOPED_TRACE(workers);
        RunningServer<EchoServer> running(workers);
        const unsigned short port = running.port;
        struct Attacker {
            std::string source;
            std::string opening;  // sent whole on each (re)connection
            size_t perTick;       // then this many bytes each tenth of a second
            std::unique_ptr<RawConnection> connection;
        };
        std::vector<Attacker> attackers;
        for (int i = 0; i < 64; ++i) {
            attackers.push_back({"127.0.0." + std::to_string(2 + i / 8), "G", 1, nullptr});
        }
        for (int i = 0; i < 8; ++i) {
            attackers.push_back({"127.0.1." + std::to_string(1 + i),
                                 "PUT /slow HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n", 110, nullptr});
        }
        std::atomic<bool> stop(false);
        std::atomic<int> reconnects(0);
        std::atomic<int> rounds(0);
        std::thread attack([&] {
            while (!stop.load()) {
                for (Attacker& a : attackers) {
                    if (a.connection == nullptr || a.connection->IsClosed() ||
                        !a.connection->Send(std::string(a.perTick, 'x'))) {
                        if (a.connection != nullptr) {
                            ++reconnects;
                        }
                        a.connection = std::make_unique<RawConnection>(port, a.source.c_str());
                        a.connection->Send(a.opening);
                        continue;
                    }
                    a.connection->ReadUntilClosed(1);  // notices a close
                }
                ++rounds;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the attacker's pace
            }
        });
        // The attack is on: the loopback peer's 32 places are taken.
        ASSERT_TRUE(WaitUntil([&] {
            return rounds.load() >= 20 &&
                   running.server.GetPendingCount() + running.server.GetActiveConnections().Count() >= 32;
        }, 30000));

        // Within a turn of the kept worker's look, with room for a loaded machine.
        ExpectFreshRequestsAnsweredWithin(port, 5000);
        stop.store(true);
        attack.join();
        EXPECT_GT(reconnects.load(), 0);  // the server did shed attackers
    }
}

// A client that waits for "100 Continue" sends its header block and nothing more until a worker
// answers it. Queued behind a busy worker, such a request was taken for a trickler and shed for
// the next connection of its address: its caller got no answer at all. Its header block is all
// it can send, so it counts as whole: the new connection is told 503, and the queued request is
// told to go on and answered once a worker is free.
TEST(DAVServerTest, AQueuedRequestWaitingForContinueIsNotShedForANewConnection)
{
    RunningServer<EchoServer> running(1);
    running.server.SetBusyRequestLimitForTesting(600000);
    running.server.SetConnectionLimitsForTesting(2, 10);
    RawConnection holder(running.port);
    ASSERT_TRUE(holder.Send("PUT /held HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return running.server.GetActiveClients() == 1; }));
    RawConnection queued(running.port);
    ASSERT_TRUE(queued.Send("PUT /call HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n"));
    ASSERT_TRUE(WaitUntil([&] { return running.server.GetPendingCount() == 1; }));

    RawConnection beyond(running.port);
    EXPECT_EQ(503, beyond.ReadAnswer().status);

    ASSERT_TRUE(holder.Send("ab"));
    EXPECT_EQ(200, holder.ReadAnswer().status);
    const Answer interim = queued.ReadAnswer();
    ASSERT_TRUE(interim.ok) << "the queued request was dropped";
    EXPECT_EQ(100, interim.status);
    ASSERT_TRUE(queued.Send("ok"));
    const Answer answer = queued.ReadAnswer();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(200, answer.status);
    EXPECT_EQ("ok", answer.body);
}

// Clients that ask for large answers and never read them. The kernel takes megabytes of each
// answer at once, which the pace counts as moved, and each such client then held its worker for
// the whole 45 s stall limit while fresh requests queued behind them. An answer whose socket
// takes nothing for the busy limit while others wait gives its worker up, so a fresh request is
// answered within seconds.
TEST(DAVServerTest, ClientsThatNeverReadTheirAnswersDoNotHoldUpAFreshRequest)
{
    RunningServer<EchoServer> running(4);
    running.server.SetShutdownWaitForTesting(0);
    std::vector<std::unique_ptr<RawConnection>> sinks;
    for (int i = 0; i < 8; ++i) {
        sinks.push_back(std::make_unique<RawConnection>(running.port, "127.0.0.2"));
        const int window = 65536;
        setsockopt(sinks.back()->Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
        ASSERT_TRUE(sinks.back()->Send("GET /big/" + std::to_string(16 << 20) + " HTTP/1.1\r\n\r\n"));
    }
    ASSERT_TRUE(WaitUntil([&] { return running.server.HasConnectionsWaitingForAWorker(); }, 10000));

    // Well below the old stall limit, with room for a loaded machine.
    ExpectFreshRequestsAnsweredWithin(running.port, 20000);
}

TEST(DAVServerTest, OtherWorkersSeeTheSiblingsPathAndPeerWhileItIsServed)
{
    RunningServer<EchoServer> running(4);
    RawConnection busy(running.port);
    ASSERT_TRUE(busy.Send("PUT /in%20progress HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789"));
    ASSERT_TRUE(WaitUntil([&] { return running.server.GetActiveClients() == 1; }));
    sockaddr_in local = {};
    socklen_t length = sizeof(local);
    getsockname(busy.Fd(), reinterpret_cast<sockaddr*>(&local), &length);

    // Read from this thread, as another worker would, while the handler reads the body.
    // The iteration holds the list's lock, as a worker looking at its siblings does.
    VelmorList<DAVClient, VFastMutex, 0>& active = running.server.GetActiveConnections();
    DAVClient* sibling = active.BeginIteration();
    if (sibling == nullptr) {
        ADD_FAILURE() << "no connection on the active list";
    } else {
        EXPECT_STREQ("/in progress", sibling->CopyCurrentPath().GetString());
        EXPECT_EQ(local.sin_port, sibling->GetPeerAddress().sin_port);
        EXPECT_EQ(htonl(INADDR_LOOPBACK), sibling->GetPeerAddress().sin_addr.s_addr);
        active.CancelIteration();
    }

    ASSERT_TRUE(busy.Send(std::string(90, 'x')));
    const Answer answer = busy.ReadAnswer();
    ASSERT_TRUE(answer.ok);
    EXPECT_EQ(100u, answer.body.size());
}

TEST(DAVServerTest, CountersFollowTheTraffic)
{
    RunningServer<EchoServer> running;
    RawConnection connection(running.port);
    const std::string request = "PUT /c HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    ASSERT_TRUE(connection.Send(request));
    const Answer answer = connection.ReadAnswer();
    ASSERT_TRUE(answer.ok);
    connection.Close();
    EXPECT_TRUE(WaitUntil([&] { return running.server.GetActiveConnections().Count() == 0; }));
    EXPECT_EQ(1, running.server.GetRequestCount());
    EXPECT_EQ(0, running.server.GetActiveClients());
    EXPECT_EQ(static_cast<int64_t>(request.size()), running.server.GetByteCounter(DAVServer::kBytesReceived));
    EXPECT_EQ(static_cast<int64_t>(answer.head.size() + answer.body.size()),
              running.server.GetByteCounter(DAVServer::kBytesSent));
    EXPECT_EQ(0, running.server.GetByteCounter(7));
    EXPECT_FALSE(RIZI::IsDriverInstalled());
}

TEST(DAVServerTest, ATLSListenerServesHTTPSAndAFailedHandshakeEndsOnlyItsConnection)
{
    sockettest::IgnoreSigPipe();
    const sockettest::TestCertificate& certificate = sockettest::TestCertificate::Get();
    ASSERT_TRUE(certificate.Ok());
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(1, SSL_CTX_use_certificate_file(context, certificate.CertPath().c_str(), SSL_FILETYPE_PEM));
    ASSERT_EQ(1, SSL_CTX_use_PrivateKey_file(context, certificate.KeyPath().c_str(), SSL_FILETYPE_PEM));
    {
        EchoServer server;
        server.Listen("127.0.0.1", 0, context);
        server.Listen("127.0.0.1", 0, nullptr);
        server.RunAcceptLoop(4);
        const unsigned short securePort = server.GetBoundPort(0);

        // Plain HTTP to the TLS port: the handshake fails, that connection closes.
        RawConnection plain(securePort);
        ASSERT_TRUE(plain.Send("GET / HTTP/1.1\r\n\r\n"));
        const std::string reply = plain.ReadUntilClosed();
        EXPECT_EQ(std::string::npos, reply.find("HTTP/1.1"));
        EXPECT_TRUE(plain.IsClosed());

        if (davtest::HaveTool("curl")) {
            int status = 0;
            const std::string output = davtest::RunCommand(
                "curl -s --max-time 20 --cacert " + certificate.CertPath() +
                    " -w ' %{http_code}' 'https://127.0.0.1:" + std::to_string(securePort) +
                    "/secure?x=1' 'https://127.0.0.1:" + std::to_string(securePort) + "/again' 2>&1",
                &status);
            EXPECT_EQ(0, status) << output;
            EXPECT_NE(std::string::npos, output.find("path=/secure\n")) << output;
            EXPECT_NE(std::string::npos, output.find("path=/again\n")) << output;
            EXPECT_NE(std::string::npos, output.find(" 200")) << output;
        }

        // The plain listener beside it still serves.
        RawConnection other(server.GetBoundPort(1));
        ASSERT_TRUE(other.Send("GET /plain HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(200, other.ReadAnswer().status);
        server.Shutdown();
    }
    SSL_CTX_free(context);
}

TEST(DAVServerTest, WrkForTenSecondsGetsEveryRequestAnswered)
{
    if (!davtest::HaveTool("wrk")) {
        GTEST_SKIP() << "wrk is not installed (scripts/install-deps installs it)";
    }
    // The base server answers GET with 405; maxWorkers covers wrk's connections.
    RunningServer<DAVServer> running(32);
    int status = 0;
    const std::string output = davtest::RunCommand(
        "wrk -t2 -c16 -d10s --timeout 5s http://127.0.0.1:" + std::to_string(running.port) + "/ 2>&1", &status);
    ASSERT_EQ(0, status) << output;
    std::smatch total;
    ASSERT_TRUE(std::regex_search(output, total, std::regex("([0-9]+) requests in"))) << output;
    std::smatch non2xx;
    ASSERT_TRUE(std::regex_search(output, non2xx, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))) << output;
    EXPECT_GT(std::stol(total[1].str()), 0);
    EXPECT_EQ(total[1].str(), non2xx[1].str()) << output;
    EXPECT_EQ(std::string::npos, output.find("Socket errors")) << output;
    // Every request wrk counted was dispatched (wrk may leave a few unanswered at its end).
    EXPECT_GE(running.server.GetRequestCount(), std::stol(total[1].str()));
}
