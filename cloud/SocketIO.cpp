// The time-out waits of sendwithtimeout and recvwithtimeout; see SocketIO.h.
#include "SocketIO.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <openssl/err.h>

#include "CVException.h"
#include "VFastMutex.h"
#include "VelmorDebug.h"

namespace {

int64_t MonotonicMs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t TimeoutMs(int timeoutSeconds)
{
    return timeoutSeconds > 0 ? static_cast<int64_t>(timeoutSeconds) * 1000 : 0;
}

// One poll of one descriptor for `events`, for at most `milliseconds` (0 or more). Returns what
// poll returns: above 0 when the socket is ready (or has an error or hang-up for the next read
// or write to report), 0 on time-out, -1 with errno on failure or interruption.
int PollSocket(int socket, short events, int64_t milliseconds)
{
    pollfd entry = {};
    entry.fd = socket;
    entry.events = events;
    const int limit = milliseconds > INT_MAX ? INT_MAX : static_cast<int>(milliseconds);
    return poll(&entry, 1, limit);
}

// A read or wait that ran past the limit by more than a second points at a stuck system call
// rather than a quiet peer; the line names which call it was.
void ReportSlowCall(uint32_t startTick, int timeoutSeconds, const char* format, const char* label)
{
    const int64_t elapsed = static_cast<uint32_t>(GetTickCount() - startTick);
    if (elapsed > TimeoutMs(timeoutSeconds) + 1000) {
        VELMOR_DEBUG_PRINT(3, format, label, static_cast<int>(elapsed));
    }
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

namespace {

// One attempt to send, and when the connection is full one wait of up to `waitMs` for it to take
// more: the count sent (above 0), 0 when it became ready (nothing sent yet: a TLS write may have
// moved part of a record, and must be repeated with the same data), -1 when the wait ran out.
// Disconnections and failed waits are thrown.
int SendStep(_SocketInformation* connection, const char* data, int length, int64_t waitMs)
{
    for (;;) {
        int written = 0;
        int error = 0;
        short waitFor = 0;
        if (connection->ssl != nullptr) {
            // SSL_get_error reads the thread's error queue, which must hold nothing older.
            ERR_clear_error();
            written = SSL_write(connection->ssl, data, length);
            error = errno;
            if (written <= 0) {
                const int sslError = SSL_get_error(connection->ssl, written);
                if (sslError == SSL_ERROR_WANT_WRITE || (sslError == SSL_ERROR_SYSCALL && error == EINTR)) {
                    waitFor = POLLOUT;
                } else if (sslError == SSL_ERROR_WANT_READ) {
                    waitFor = POLLIN;  // the TLS layer must read (a handshake message) before it can write
                } else {
                    ERR_clear_error();
                }
            }
        } else {
            // Without waiting, so that a blocking socket keeps the time-out too; without SIGPIPE, so
            // that a closed peer ends this connection and not the process.
            written = static_cast<int>(send(connection->socket, data, length, MSG_DONTWAIT | MSG_NOSIGNAL));
            error = errno;
            if (written < 0 && error == EINTR) {
                continue;
            }
            if (written < 0 && WouldBlock(error)) {
                waitFor = POLLOUT;
            }
        }

        if (written > 0) {
            return written;
        }
        if (waitFor == 0) {
            CV_THROW_FORMAT(xSendDisconnected, "Disconnected while sending (%d)", error);
        }

        // A signal only shortens the poll, not the wait's limit. The wait is for the direction
        // that the write needs: waiting for "readable or writable" would return at once for as
        // long as the peer's unread data sits in our receive buffer, so a peer that sends and
        // stops reading would never time the send out.
        const int64_t deadline = MonotonicMs() + waitMs;
        for (;;) {
            const int64_t left = deadline - MonotonicMs();
            const int ready = PollSocket(connection->socket, waitFor, left > 0 ? left : 0);
            if (ready > 0) {
                return 0;
            }
            if (ready == 0) {
                return -1;
            }
            const int waitError = errno;
            if (waitError != EINTR) {
                CV_THROW_FORMAT(xSendDisconnected, "Send Select Error: %d", waitError);
            }
        }
    }
}

}  // namespace

void sendwithtimeout(_SocketInformation* connection, const char* data, int length, int timeoutSeconds)
{
    CV_ASSERT(connection != nullptr);
    CV_ASSERT(data != nullptr || length <= 0);

    // Each stall gets the whole time-out.
    while (length > 0) {
        const int written = SendStep(connection, data, length, TimeoutMs(timeoutSeconds));
        if (written < 0) {
            CV_THROW(xSocketTimeout, "Connection timeout while sending data");
        }
        data += written;
        length -= written;
    }
}

int sendsomewithtimeout(_SocketInformation* connection, const char* data, int length, int timeoutSeconds)
{
    CV_ASSERT(connection != nullptr);
    CV_ASSERT(data != nullptr || length <= 0);
    if (length <= 0) {
        return 0;
    }
    // Every stall of the call shares the one time-out.
    const int64_t deadline = MonotonicMs() + TimeoutMs(timeoutSeconds);
    for (;;) {
        const int64_t left = deadline - MonotonicMs();
        const int written = SendStep(connection, data, length, left > 0 ? left : 0);
        if (written != 0) {
            return written > 0 ? written : 0;
        }
    }
}

int recvwithtimeout(_SocketInformation* connection, char* buffer, int capacity, int timeoutSeconds, bool throwOnTimeout)
{
    CV_ASSERT(connection != nullptr);
    CV_ASSERT(buffer != nullptr && capacity > 0);

    // One budget for the whole call: a wait that a signal or a partial TLS record cut short
    // resumes with what is left of it.
    const int64_t deadline = MonotonicMs() + TimeoutMs(timeoutSeconds);
    for (;;) {
        short waitFor = POLLIN;
        int error = 0;
        const uint32_t readStart = GetTickCount();
        if (connection->ssl != nullptr) {
            ERR_clear_error();
            const int received = SSL_read(connection->ssl, buffer, capacity);
            error = errno;
            ReportSlowCall(readStart, timeoutSeconds, "TC Fail: %s (%d) - ret = SSL_read(si->ssl, buffer, maxlen);",
                           "recvwithtimeout (ssl)");
            if (received > 0) {
                return received;
            }
            const int sslError = SSL_get_error(connection->ssl, received);
            if (sslError == SSL_ERROR_ZERO_RETURN) {
                return 0;  // the peer closed the TLS session
            }
            if (sslError == SSL_ERROR_WANT_WRITE) {
                waitFor = POLLOUT;  // the TLS layer must write (a handshake answer) before it can read
            } else if (sslError == SSL_ERROR_WANT_READ || (sslError == SSL_ERROR_SYSCALL && error == EINTR)) {
                waitFor = POLLIN;
            } else if ((sslError == SSL_ERROR_SYSCALL && received == 0 && ERR_peek_error() == 0) ||
                       (sslError == SSL_ERROR_SSL &&
                        ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
                // The peer closed the socket without ending the TLS session: a close all the same.
                ERR_clear_error();
                return 0;
            } else {
                ERR_clear_error();
                CV_THROW_FORMAT(xRecvDisconnected, "Disconnected while waiting for data (%d)", error);
            }
        } else {
            const int received = static_cast<int>(recv(connection->socket, buffer, capacity, MSG_DONTWAIT));
            error = errno;
            ReportSlowCall(readStart, timeoutSeconds, "TC Fail: %s (%d) - ret = recv(si->s, buffer, maxlen, 0);",
                           "recvwithtimeout (nonssl)");
            if (received >= 0) {
                return received;
            }
            if (!WouldBlock(error) && error != EINTR) {
                CV_THROW_FORMAT(xRecvDisconnected, "Disconnected while waiting for data (%d)", error);
            }
        }

        const int64_t left = deadline - MonotonicMs();
        const uint32_t waitStart = GetTickCount();
        const int ready = PollSocket(connection->socket, waitFor, left > 0 ? left : 0);
        const int waitError = errno;
        ReportSlowCall(waitStart, timeoutSeconds, "TC Fail: %s (%d) - ret = select(FD_SETSIZE, &set, NULL, NULL, &tv);",
                       "recvwithtimeout (select)");
        if (ready == 0) {
            if (!throwOnTimeout) {
                return -1;
            }
            CV_THROW_FORMAT(xSocketTimeout, "Connection timeout while waiting for data (%d)", timeoutSeconds);
        }
        if (ready < 0 && waitError != EINTR) {
            // Reading again would only meet the same would-block answer and spin.
            CV_THROW_FORMAT(xRecvDisconnected, "Disconnected while waiting for data (%d)", waitError);
        }
        // Readable, or interrupted by a signal: read again.
    }
}
