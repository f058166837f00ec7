// DAVServer: the local HTTP and WebDAV server. It listens on up to five IPv4 sockets (each
// plain or TLS), accepts connections on one accept thread ("DAVServer"), makes one connection
// object per accepted socket through the virtual CreateClient and hands it to a pool of worker
// threads ("DAVServerWorker"); a worker serves one connection from its first request to its
// close (DAVClient.h) and then takes the next.
//
// It decides nothing about when to listen: its owner calls Listen, RunAcceptLoop and Shutdown.
// Whoever starts a listener passes the loopback address "127.0.0.1".
//
// Threads: Listen, RunAcceptLoop, Shutdown and the destructor belong to the owner's thread. The
// counters, IsShutdownRequested and IsLoggingEnabled may be used by any thread. The active list
// is read by workers (a connection looking at its siblings) under its lock, held for the whole
// iteration.
//
// Lifetime. Shutdown waits up to 30 s for the workers; a worker still busy then goes on using
// the server's lists and counters. The destructor therefore waits until every worker has left
// the server's code, after cutting the sockets of the connections still served so that they
// end promptly. A subclass whose connections use the subclass's own members calls
// WaitForWorkersToLeave in its own destructor.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>

#include "DAVClient.h"
#include "VFastMutex.h"
#include "VThreadPool.h"
#include "VelmorList.h"

class DAVServer {
public:
    enum ByteCounterType { kBytesReceived = 0, kBytesSent = 1, kInflationGain = 2 };

    static const int kMaxListeners = 5;
    static const int kListenBacklog = 500;
    static const unsigned int kShutdownWaitMs = 30000;

    // Also installs do-nothing handlers for SIGURG and SIGPIPE (process-wide), so that a write to
    // a socket whose peer has gone does not end the process.
    DAVServer();
    virtual ~DAVServer();
    DAVServer(const DAVServer&) = delete;
    DAVServer& operator=(const DAVServer&) = delete;

    // Opens one listening socket on a dotted IPv4 address (no name look-up) and port; `ctx`
    // null means plain HTTP, else every connection accepted there starts with a TLS handshake
    // (the context stays the caller's and must outlive the server's use of it). Throws
    // xCreateSocketFailed, xBindSocketFailed or xListenSocketFailed; the server keeps the sockets
    // it already has.
    void Listen(const char* address, unsigned short port, SSL_CTX* ctx);
    bool IsBound(unsigned short port) const;
    // The port a listening socket actually got (for a Listen on port 0), or 0.
    unsigned short GetBoundPort(int index) const;
    int GetListeningSocketCount() const;

    // Starts the worker pool (one worker at once, at most maxWorkers) and the accept thread.
    // Listen may come before or after.
    void RunAcceptLoop(unsigned short maxWorkers);

    // A new connection object of the server's kind; the caller owns it.
    virtual DAVClient* CreateClient();
    // Asks the accept thread to stop and joins it.
    virtual void ShutdownAcceptLoop();
    // Stops accepting, shuts the pool down (waiting up to 30 s for busy workers) and closes the
    // listening sockets. Connections still waiting for a worker are closed.
    virtual void Shutdown();
    // Waits, without limit, until no worker is inside the server's code any more; cuts the
    // sockets of the connections still being served first. Call after Shutdown.
    void WaitForWorkersToLeave();

    // For tests: how long Shutdown waits for busy workers (30 s otherwise).
    void SetShutdownWaitForTesting(unsigned int milliseconds) { m_ShutdownWaitMs = milliseconds; }

    // Slow clients. A worker serves one connection at a time, so a client that trickles its
    // request would hold a worker as long as it likes; these bound what one may take:
    //  - the request line, the header block and a body read before dispatch must all arrive
    //    within the request deadline, counted from the request's first byte (else the
    //    connection closes, as for a silent peer);
    //    A connection's first request counts from its accept, so that the time it waited in the
    //    queue for a worker is part of it;
    //  - a body that a handler reads, and an answer the client reads, must move at least
    //    kMinBodyBytesPerSecond over each request deadline of waiting for the client (the first
    //    interval has a grace of kBodyGraceDeadlines deadlines); only that waiting counts, and
    //    the whole may take as long as it needs at that pace. An answer's socket that takes no
    //    byte for the request deadline, or for the busy limit while connections wait for a
    //    worker, ends the answer: what the kernel took is not what the client read;
    //  - while every worker is busy and connections wait for one, a worker that has waited
    //    kBusyRequestLimitMs for a whole request (header block and a body read before dispatch,
    //    or the next request of an idle keep-alive connection) gives it up: requests sent at
    //    once arrive in milliseconds, so only trickling or idle clients are closed, and the
    //    queue moves on at that pace instead of at the request deadline's;
    //  - one worker of several is kept for requests that arrived whole (header block and a body
    //    of its Content-Length, unread in the socket; on a TLS listener, the client's first
    //    handshake record): while the others are all busy, it takes
    //    only such a connection from the queue, so that slow clients, whatever they send, never
    //    hold every worker. It holds the connection to whole requests from then on
    //    (DAVClient::HoldToWholeRequests): a TLS client's request, and any later request, is
    //    read whole, body included, under the limits above before it is served. "Whole" is
    //    judged by the parser's own reading of the header block (DAVClient::ReadRequestFraming);
    //  - at most kMaxConnectionsPerPeer connections of one address, and kMaxConnections in all,
    //    wait for or hold a worker. The whole loopback network counts as one address: any local
    //    user may connect from any of 127.0.0.0/8. While a cap is reached, a new connection
    //    sheds the connection (of that address, for its cap) that has waited longest for a
    //    request it has not sent whole (among equals the one that sent least of it): trickling
    //    and idle connections make way for fresh ones, and reconnecting only puts a trickler at
    //    the back; a new connection that has sent nothing yet is spared for
    //    kFreshConnectionGraceMs. A connection whose request has arrived whole is never shed, nor one whose
    //    header block asks to be told to go on ("Expect: 100-continue": its body follows the
    //    server's word); one that a worker holds is only marked, and what its client sent before
    //    is still read and, if whole, answered. When every connection has a whole request, the
    //    new one is answered 503 and closed at once.
    static const unsigned int kRequestDeadlineMs = 15000;
    // How long a new connection that has sent nothing yet is spared from shedding.
    static const unsigned int kFreshConnectionGraceMs = 2000;
    static const unsigned int kBusyRequestLimitMs = 1000;
    static const int kMinBodyBytesPerSecond = 1024;
    static const int kBodyGraceDeadlines = 4;
    static const int kMaxConnectionsPerPeer = 32;
    static const int kMaxConnections = 256;
    unsigned int GetRequestDeadlineMs() const { return m_RequestDeadlineMs.load(); }
    unsigned int GetBusyRequestLimitMs() const { return m_BusyRequestLimitMs.load(); }
    // Whether connections wait for a worker while every worker is busy. Any thread.
    bool HasConnectionsWaitingForAWorker();
    // For tests: a shorter deadline, another busy limit, and smaller caps.
    void SetRequestDeadlineForTesting(unsigned int milliseconds) { m_RequestDeadlineMs.store(milliseconds); }
    void SetBusyRequestLimitForTesting(unsigned int milliseconds) { m_BusyRequestLimitMs.store(milliseconds); }
    void SetConnectionLimitsForTesting(int perPeer, int total)
    {
        m_MaxConnectionsPerPeer.store(perPeer);
        m_MaxConnections.store(total);
    }

    bool IsShutdownRequested() const { return m_ShutdownRequested.load(); }

    void IncrementActiveClients();
    void DecrementActiveClients();
    void IncrementRequestCount();
    void IncrementByteCounter(int counter, int bytes);
    long GetActiveClients() const { return __atomic_load_n(&m_ActiveClients, __ATOMIC_RELAXED); }
    long GetRequestCount() const { return __atomic_load_n(&m_RequestCount, __ATOMIC_RELAXED); }
    int64_t GetByteCounter(int counter) const;

    bool IsLoggingEnabled() const { return m_LoggingEnabled.load(); }
    void SetLoggingEnabled(bool enabled) { m_LoggingEnabled.store(enabled); }

    // The connections waiting for a worker and those being served (locked lists).
    int GetPendingCount() const { return m_PendingConnections.Count(); }
    VelmorList<DAVClient, VFastMutex, 0>& GetActiveConnections() { return m_ActiveConnections; }
    VThreadPool& GetWorkerPool() { return m_WorkerPool; }

    // The pause between two looks for a listening socket, and after a failed accept.
    static const unsigned int kNoListenerPauseMs = 100;
    static const unsigned int kAcceptFailurePauseMs = 500;
    // The pause between two looks of the kept worker for a queued request that arrived whole.
    static const unsigned int kReserveLookPauseMs = 20;

private:
    struct ListeningSocket {
        int socket;
        SSL_CTX* context;
        unsigned short port;
    };

    static void* StartAcceptThread(void* server);
    static void* RunServerThread(void* server);
    void AcceptLoop();
    void ServerThread();
    void CloseListeningSockets();
    // Starts workers until every connection waiting or being served has one (up to the maximum).
    void EnsureWorkersForQueue();
    // Whether one more connection from `peer` stays within the caps, after shedding a waiting
    // connection if need be (accept thread only).
    bool MakeRoomForConnection(const sockaddr_in& peer);
    // For a worker beyond the regular ones: a queued connection whose request arrived whole,
    // waiting in short steps while the others stay busy (*wholeOnly true); any queued connection
    // once a regular worker's place is free; null when the queue empties or the server stops.
    DAVClient* TakeConnectionAsReserve(bool* wholeOnly);

    std::atomic<bool> m_ShutdownRequested;
    ListeningSocket m_Listeners[kMaxListeners];
    int m_ListeningSocketCount;
    mutable VFastMutex m_ListenMutex;
    unsigned long m_AcceptThread;
    bool m_AcceptThreadStarted;
    long m_ActiveClients;
    VelmorList<DAVClient, VFastMutex, 0> m_PendingConnections;
    VelmorList<DAVClient, VFastMutex, 0> m_ActiveConnections;
    VThreadPool m_WorkerPool;
    int64_t m_BytesReceived;
    int64_t m_BytesSent;
    int64_t m_InflationGain;
    long m_RequestCount;
    mutable VFastMutex m_CounterMutex;
    std::atomic<bool> m_LoggingEnabled;
    // Workers inside ServerThread; the destructor waits for it to reach 0.
    VConditionMutex m_WorkersInside;
    int m_WorkersInsideCount;
    // Workers that have taken a connection and not yet deleted it, and a worker beyond the
    // regular ones while it looks for a whole request.
    std::atomic<long> m_BusyWorkers;
    // The workers that take any queued connection; the rest of the maximum (one, when there are
    // two or more) takes only whole requests.
    std::atomic<long> m_RegularWorkers;
    unsigned int m_ShutdownWaitMs;
    std::atomic<unsigned int> m_RequestDeadlineMs;
    std::atomic<unsigned int> m_BusyRequestLimitMs;
    std::atomic<int> m_MaxConnectionsPerPeer;
    std::atomic<int> m_MaxConnections;
};

// The probe the monitor's dialogs use for a kernel file-system driver of the network drive. The
// drive is mounted through FUSE here, so there is none.
class RIZI {
public:
    static bool IsDriverInstalled();
};
