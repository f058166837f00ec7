// The local HTTP and WebDAV server: listening sockets, the accept thread and the worker pool.
#include "DAVServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AsyncThread.h"
#include "CVException.h"
#include "VelmorDebug.h"

namespace {

// The address a connection counts under for the per-peer cap: the whole loopback network is one.
in_addr_t PeerKey(const sockaddr_in& peer)
{
    const in_addr_t address = ntohl(peer.sin_addr.s_addr);
    return (address >> 24) == 127 ? INADDR_LOOPBACK : address;
}

// Reads and drops what a refused client has sent so far, without waiting, after ending the
// sending direction: a socket closed with unread bytes resets the connection, and a reset can
// reach the client before the refusal it was sent, which it then never reads.
void DiscardWhatArrived(int socket)
{
    shutdown(socket, SHUT_WR);
    char scratch[4096];
    for (int reads = 0; reads < 16; ++reads) {
        if (recv(socket, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0) {
            return;
        }
    }
}

void ReinstallingHandler(int signalNumber)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = ReinstallingHandler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

}  // namespace

DAVServer::DAVServer()
    : m_ShutdownRequested(false), m_ListeningSocketCount(0), m_AcceptThread(0), m_AcceptThreadStarted(false),
      m_ActiveClients(0), m_WorkerPool("DAVServerWorker"), m_BytesReceived(0), m_BytesSent(0), m_InflationGain(0),
      m_RequestCount(0), m_LoggingEnabled(true), m_WorkersInsideCount(0), m_BusyWorkers(0), m_RegularWorkers(1),
      m_ShutdownWaitMs(kShutdownWaitMs), m_RequestDeadlineMs(kRequestDeadlineMs),
      m_BusyRequestLimitMs(kBusyRequestLimitMs),
      m_MaxConnectionsPerPeer(kMaxConnectionsPerPeer), m_MaxConnections(kMaxConnections)
{
    for (ListeningSocket& entry : m_Listeners) {
        entry.socket = -1;
        entry.context = nullptr;
        entry.port = 0;
    }
    // Installed without SA_RESTART, so a SIGURG interrupts blocking system calls.
    ReinstallingHandler(SIGURG);
    ReinstallingHandler(SIGPIPE);
}

DAVServer::~DAVServer()
{
    // The owner calls Shutdown first; an owner that did not still gets threads that end.
    if (m_AcceptThreadStarted) {
        DAVServer::ShutdownAcceptLoop();
    }
    m_WorkerPool.Shutdown(m_ShutdownWaitMs);
    WaitForWorkersToLeave();
    CloseListeningSockets();
    while (DAVClient* client = m_PendingConnections.RemoveFirst()) {
        delete client;
    }
}

void DAVServer::Listen(const char* address, unsigned short port, SSL_CTX* ctx)
{
    VAutoMutex lock(&m_ListenMutex);
    if (m_ListeningSocketCount >= kMaxListeners) {
        CV_THROW_FORMAT(xCreateSocketFailed, "Socket limit reached (%d)", m_ListeningSocketCount);
    }
    ListeningSocket& entry = m_Listeners[m_ListeningSocketCount];
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listener < 0) {
        CV_THROW_FORMAT(xCreateSocketFailed, "Create socket for listen failed: %d", errno);
    }
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(address != nullptr ? address : "");
    local.sin_port = htons(port);
    // inet_addr gives INADDR_NONE for anything but a dotted address; binding that fails, which
    // is the answer to a host name.
    if (local.sin_addr.s_addr == INADDR_NONE ||
        bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        const int error = local.sin_addr.s_addr == INADDR_NONE ? EADDRNOTAVAIL : errno;
        close(listener);
        CV_THROW_FORMAT(xBindSocketFailed, "Bind failed on %s:%d: %d", address != nullptr ? address : "",
                        static_cast<int>(port), error);
    }
    if (listen(listener, kListenBacklog) != 0) {
        const int error = errno;
        close(listener);
        CV_THROW_FORMAT(xListenSocketFailed, "Listen failed: %d", error);
    }
    sockaddr_in bound;
    socklen_t length = sizeof(bound);
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        port = ntohs(bound.sin_port);
    }
    entry.socket = listener;
    entry.context = ctx;
    entry.port = port;
    m_ListeningSocketCount++;
    if (IsLoggingEnabled()) {
        VELMOR_DEBUG_PRINT(4, "Server running on %s:%d (%s)", address, static_cast<int>(port),
                           ctx != nullptr ? "secure" : "non-secure");
    }
}

bool DAVServer::IsBound(unsigned short port) const
{
    VAutoMutex lock(&m_ListenMutex);
    for (int i = 0; i < m_ListeningSocketCount; i++) {
        if (m_Listeners[i].socket >= 0 && m_Listeners[i].port == port) {
            return true;
        }
    }
    return false;
}

unsigned short DAVServer::GetBoundPort(int index) const
{
    VAutoMutex lock(&m_ListenMutex);
    return index >= 0 && index < m_ListeningSocketCount ? m_Listeners[index].port : 0;
}

int DAVServer::GetListeningSocketCount() const
{
    VAutoMutex lock(&m_ListenMutex);
    return m_ListeningSocketCount;
}

void DAVServer::RunAcceptLoop(unsigned short maxWorkers)
{
    m_ShutdownRequested.store(false);
    const int workers = maxWorkers > 0 ? maxWorkers : 1;
    m_RegularWorkers.store(workers >= 2 ? workers - 1 : workers);
    m_WorkerPool.Init(1, workers, &DAVServer::RunServerThread, this);
    if (StartThreadHelper("DAVServer", &m_AcceptThread, nullptr, &DAVServer::StartAcceptThread, this) != 0) {
        CV_THROW_FORMAT(xFailed, "Cannot start the accept thread of the local server: %d", errno);
    }
    m_AcceptThreadStarted = true;
}

DAVClient* DAVServer::CreateClient()
{
    return new DAVClient();
}

void DAVServer::ShutdownAcceptLoop()
{
    m_ShutdownRequested.store(true);
    if (m_AcceptThreadStarted) {
        pthread_join(m_AcceptThread, nullptr);
        m_AcceptThreadStarted = false;
    }
}

void DAVServer::Shutdown()
{
    ShutdownAcceptLoop();
    m_WorkerPool.Shutdown(m_ShutdownWaitMs);
    CloseListeningSockets();
    // The workers end without taking these.
    while (DAVClient* client = m_PendingConnections.RemoveFirst()) {
        delete client;
    }
}

void DAVServer::WaitForWorkersToLeave()
{
    m_ShutdownRequested.store(true);
    for (;;) {
        {
            // Cutting the sockets makes a handler's read or write fail at once instead of
            // after its time-out; the connection objects stay theirs.
            m_ActiveConnections.Lock();
            for (DAVClient* client = m_ActiveConnections.BeginIteration(); client != nullptr;
                 client = m_ActiveConnections.NextItem(client)) {
                client->CutSocket();
            }
            m_ActiveConnections.Unlock();
        }
        m_WorkersInside.LockCondition();
        const int inside = m_WorkersInsideCount;
        if (inside > 0) {
            m_WorkersInside.Wait(1);
        }
        const int left = m_WorkersInsideCount;
        m_WorkersInside.UnlockCondition();
        if (left == 0) {
            return;
        }
    }
}

void DAVServer::CloseListeningSockets()
{
    VAutoMutex lock(&m_ListenMutex);
    for (ListeningSocket& entry : m_Listeners) {
        if (entry.socket >= 0) {
            close(entry.socket);
        }
        entry.socket = -1;
        entry.context = nullptr;
        entry.port = 0;
    }
    m_ListeningSocketCount = 0;
}

void* DAVServer::StartAcceptThread(void* server)
{
    static_cast<DAVServer*>(server)->AcceptLoop();
    return nullptr;
}

void DAVServer::AcceptLoop()
{
    while (!m_ShutdownRequested.load()) {
        pollfd waiters[kMaxListeners];
        SSL_CTX* contexts[kMaxListeners];
        int count = 0;
        {
            VAutoMutex lock(&m_ListenMutex);
            for (int i = 0; i < m_ListeningSocketCount; i++) {
                waiters[count].fd = m_Listeners[i].socket;
                waiters[count].events = POLLIN;
                waiters[count].revents = 0;
                contexts[count] = m_Listeners[i].context;
                count++;
            }
        }
        if (count == 0) {
            ThreadSleepMs(kNoListenerPauseMs);
            continue;
        }
        // poll rather than select: listening descriptors beyond select's limit stay safe.
        const int ready = poll(waiters, count, 1000);
        if (m_ShutdownRequested.load()) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        for (int i = 0; i < count; i++) {
            if ((waiters[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
                continue;
            }
            sockaddr_in peer;
            socklen_t length = sizeof(peer);
            const int accepted = accept4(waiters[i].fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (accepted < 0) {
                if (IsLoggingEnabled()) {
                    VELMOR_DEBUG_PRINT(3, "RAL: Accept failed (%d)", errno);
                }
                ThreadSleepMs(kAcceptFailurePauseMs);
                continue;
            }
            if (IsLoggingEnabled()) {
                VELMOR_DEBUG_PRINT(4, "RAL: Client connected: %s:%d", inet_ntoa(peer.sin_addr),
                                   static_cast<int>(ntohs(peer.sin_port)));
            }
            if (!MakeRoomForConnection(peer)) {
                if (IsLoggingEnabled()) {
                    VELMOR_DEBUG_PRINT(3, "RAL: Too many connections (from %s); refused", inet_ntoa(peer.sin_addr));
                }
                // A plain listener tells why; a TLS one cannot before a handshake, which is
                // what the cap keeps from tying up the server.
                if (contexts[i] == nullptr) {
                    static const char kBusy[] =
                        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                    (void)!send(accepted, kBusy, sizeof(kBusy) - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                    DiscardWhatArrived(accepted);
                }
                close(accepted);
                continue;
            }
            DAVClient* client = CreateClient();
            client->Init(this, _SocketInformation{accepted, nullptr}, &peer, contexts[i]);
            m_PendingConnections.PutRear(client);
            EnsureWorkersForQueue();
            m_WorkerPool.WorkerSignal();
        }
    }
}

bool DAVServer::MakeRoomForConnection(const sockaddr_in& peer)
{
    const in_addr_t key = PeerKey(peer);
    // Both lists at once, so that a connection is seen in one of them and the one chosen is
    // still there when it is shed. Workers take them one at a time, never both.
    m_PendingConnections.Lock();
    m_ActiveConnections.Lock();
    int total = 0;
    int fromPeer = 0;
    for (VelmorList<DAVClient, VFastMutex, 0>* list : {&m_PendingConnections, &m_ActiveConnections}) {
        for (DAVClient* client = list->BeginIteration(); client != nullptr; client = list->NextItem(client)) {
            // A shed connection is on its way out: its worker closes it at once.
            if (client->IsShed()) {
                continue;
            }
            ++total;
            if (PeerKey(client->GetPeerAddress()) == key) {
                ++fromPeer;
            }
        }
    }
    const bool peerFull = fromPeer >= m_MaxConnectionsPerPeer.load();
    if (!peerFull && total < m_MaxConnections.load()) {
        m_ActiveConnections.Unlock();
        m_PendingConnections.Unlock();
        return true;
    }

    // The connection that has waited longest for a request it has not sent whole; among equals
    // the one that sent least of it. For the peer's cap only that peer's connections count.
    const unsigned int now = ThreadTickCount();
    DAVClient* chosen = nullptr;
    bool chosenPending = false;
    unsigned int chosenWaited = 0;
    int64_t chosenBytes = 0;
    for (VelmorList<DAVClient, VFastMutex, 0>* list : {&m_PendingConnections, &m_ActiveConnections}) {
        const bool pending = list == &m_PendingConnections;
        for (DAVClient* client = list->BeginIteration(); client != nullptr; client = list->NextItem(client)) {
            if (peerFull && PeerKey(client->GetPeerAddress()) != key) {
                continue;
            }
            unsigned int since = 0;
            int64_t bytes = 0;
            if (!client->GetWaitingStanding(&since, &bytes)) {
                continue;
            }
            // Nobody has read a queued connection yet: what it sent lies in its socket.
            if (pending && client->HasWholeRequestUnread(&bytes)) {
                continue;
            }
            const unsigned int waited = now - since;
            // A client sends its request right after it connects, and on a loaded machine that
            // moment can be long: a new connection that has sent nothing yet is not idle.
            if (bytes == 0 && client->IsWaitingForFirstRequest() && waited < kFreshConnectionGraceMs) {
                continue;
            }
            if (chosen == nullptr || waited > chosenWaited || (waited == chosenWaited && bytes < chosenBytes)) {
                chosen = client;
                chosenPending = pending;
                chosenWaited = waited;
                chosenBytes = bytes;
            }
        }
    }
    bool shed = false;
    if (chosen != nullptr) {
        if (chosenPending) {
            // Still the accept thread's to close: no worker has taken it.
            m_PendingConnections.Remove(chosen);
            shed = true;
        } else {
            shed = chosen->Shed();
        }
    }
    m_ActiveConnections.Unlock();
    m_PendingConnections.Unlock();
    if (shed && IsLoggingEnabled()) {
        VELMOR_DEBUG_PRINT(3, "RAL: Too many connections; closed one that waited %u ms for its request (%ld bytes)",
                           chosenWaited, static_cast<long>(chosenBytes));
    }
    if (shed && chosenPending) {
        delete chosen;
    }
    return shed;
}

DAVClient* DAVServer::TakeConnectionAsReserve(bool* wholeOnly)
{
    *wholeOnly = false;
    while (!m_ShutdownRequested.load()) {
        // This worker is counted among the busy ones already.
        if (m_BusyWorkers.load() - 1 < m_RegularWorkers.load()) {
            return m_PendingConnections.RemoveFirst();
        }
        DAVClient* whole = nullptr;
        m_PendingConnections.Lock();
        for (DAVClient* client = m_PendingConnections.BeginIteration(); client != nullptr;
             client = m_PendingConnections.NextItem(client)) {
            int64_t bytes = 0;
            if (!client->IsShed() && client->HasWholeRequestUnread(&bytes)) {
                whole = client;
                m_PendingConnections.CancelIteration();
                break;
            }
        }
        if (whole != nullptr) {
            m_PendingConnections.Remove(whole);
        }
        const bool empty = m_PendingConnections.Count() == 0;
        m_PendingConnections.Unlock();
        if (whole != nullptr || empty) {
            *wholeOnly = whole != nullptr;
            return whole;
        }
        // A request on its way arrives within milliseconds on this machine.
        ThreadSleepMs(kReserveLookPauseMs);
    }
    return nullptr;
}

bool DAVServer::HasConnectionsWaitingForAWorker()
{
    return m_PendingConnections.Count() > 0 && m_BusyWorkers.load() >= m_RegularWorkers.load();
}

void DAVServer::EnsureWorkersForQueue()
{
    // The pool's own test ("no worker idle") reads an idle count that a worker lowers only
    // once it has woken: two connections accepted in quick succession would both be handed to
    // one idle worker, and the second would wait for the whole of the first (a keep-alive
    // connection holds its worker for up to 20 s of silence). Every connection waiting and
    // every connection being served needs a worker of its own, up to the maximum.
    const long wanted = m_BusyWorkers.load() + m_PendingConnections.Count();
    for (;;) {
        const long workers = m_WorkerPool.GetWorkerCount();
        if (workers >= wanted || workers >= m_WorkerPool.GetMaxWorkers()) {
            return;
        }
        m_WorkerPool.CreateWorker();
        if (m_WorkerPool.GetWorkerCount() == workers) {
            return;  // no thread could be made; the queued connections wait for a free worker
        }
    }
}

void* DAVServer::RunServerThread(void* server)
{
    static_cast<DAVServer*>(server)->ServerThread();
    return nullptr;
}

void DAVServer::ServerThread()
{
    m_WorkersInside.LockCondition();
    m_WorkersInsideCount++;
    m_WorkersInside.UnlockCondition();

    while (m_WorkerPool.WorkerWait()) {
        // Once shutdown is requested, connections still waiting are left to Shutdown to close.
        if (m_ShutdownRequested.load()) {
            continue;
        }
        // Counted busy before the connection leaves the queue, so that the accept thread never
        // sees it in neither place.
        const long others = m_BusyWorkers.fetch_add(1);
        bool wholeOnly = false;
        DAVClient* client = others < m_RegularWorkers.load() ? m_PendingConnections.RemoveFirst()
                                                             : TakeConnectionAsReserve(&wholeOnly);
        if (client == nullptr) {
            m_BusyWorkers.fetch_sub(1);
            continue;
        }
        // Taken for what had arrived: a TLS hello, or one request. What follows must come
        // whole too, or this worker would be held by the slow clients it is kept from.
        if (wholeOnly) {
            client->HoldToWholeRequests();
        }
        m_ActiveConnections.PutRear(client);
        try {
            client->RecvIncomingRequest();
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
        } catch (...) {
            VELMOR_DEBUG_PRINT(2, "DAVServer: a connection ended with an unexpected error");
        }
        m_ActiveConnections.Remove(client);
        delete client;
        m_BusyWorkers.fetch_sub(1);
    }

    // The last touch of the server: after the unlock the server may be destroyed.
    m_WorkersInside.LockCondition();
    m_WorkersInsideCount--;
    m_WorkersInside.Signal();
    m_WorkersInside.UnlockCondition();
}

void DAVServer::IncrementActiveClients()
{
    InterlockedIncrement(&m_ActiveClients);
}

void DAVServer::DecrementActiveClients()
{
    InterlockedDecrement(&m_ActiveClients);
}

void DAVServer::IncrementRequestCount()
{
    InterlockedIncrement(&m_RequestCount);
}

void DAVServer::IncrementByteCounter(int counter, int bytes)
{
    VAutoMutex lock(&m_CounterMutex);
    switch (counter) {
    case kBytesReceived:
        m_BytesReceived += bytes;
        break;
    case kBytesSent:
        m_BytesSent += bytes;
        break;
    case kInflationGain:
        m_InflationGain += bytes;
        break;
    default:
        break;
    }
}

int64_t DAVServer::GetByteCounter(int counter) const
{
    VAutoMutex lock(&m_CounterMutex);
    switch (counter) {
    case kBytesReceived:
        return m_BytesReceived;
    case kBytesSent:
        return m_BytesSent;
    case kInflationGain:
        return m_InflationGain;
    default:
        return 0;
    }
}

bool RIZI::IsDriverInstalled()
{
    return false;
}
