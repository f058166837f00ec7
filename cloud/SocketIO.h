// Sending and receiving on one connected socket, plain or wrapped in TLS, with time-outs: the
// I/O of the local HTTP and WebDAV server's connections. sendwithtimeout and recvwithtimeout hide
// the difference between a plain socket and a TLS connection, wait with poll (so descriptors of
// any number work) while the socket or the TLS layer would block, and turn disconnections and
// time-outs into CVExceptions.
//
// They neither connect, accept, shake hands nor close: the caller owns the socket and the TLS
// object and sets them up. The socket must be in non-blocking mode for a TLS connection (a
// blocking socket would make the TLS layer wait without limit); plain sockets are read and
// written without blocking either way. A TLS write to a closed peer raises SIGPIPE, which the
// process must ignore (the service does from start-up on). Nothing here uses libcurl or keeps
// state: one connection is read and written by one thread at a time.
#pragma once

#include <openssl/ssl.h>

// One connection, owned by the caller.
struct _SocketInformation {
    int socket;  // the connected descriptor
    SSL* ssl;    // the TLS connection over it, or null for a plain socket
};

// Sends all `length` bytes. While the socket is full it waits for it to drain, each stall with a
// fresh limit of `timeoutSeconds`, so a slow reader that keeps draining never times the send out.
// Throws xSocketTimeout "Connection timeout while sending data" when one stall outlasts the
// limit, and xSendDisconnected when the connection is gone ("Disconnected while sending (%d)"
// with errno) or the wait fails ("Send Select Error: %d").
void sendwithtimeout(_SocketInformation* connection, const char* data, int length, int timeoutSeconds);

// Sends what the connection takes in one go, all its waits for room sharing one limit of
// `timeoutSeconds`: the count sent (at least 1), or 0 when the limit ran out first. For a caller
// that bounds a whole answer by its own measure. A TLS connection takes a write whole or not at
// all, and after 0 the same data and length must be sent again; keep pieces to a few records.
// Failures are thrown as by sendwithtimeout.
int sendsomewithtimeout(_SocketInformation* connection, const char* data, int length, int timeoutSeconds);

// Receives at least one byte into `buffer` (at most `capacity`, more than 0) and returns the
// count; returns 0 when the peer has closed the connection. All waits of one call share one
// budget of `timeoutSeconds`, also across interruptions by signals; when it runs out the call
// returns -1, or with throwOnTimeout throws xSocketTimeout "Connection timeout while waiting for
// data (%d)". Any other failure throws xRecvDisconnected "Disconnected while waiting for data
// (%d)" with errno.
int recvwithtimeout(_SocketInformation* connection, char* buffer, int capacity, int timeoutSeconds,
                    bool throwOnTimeout);
