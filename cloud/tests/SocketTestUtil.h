// Loopback connections for the socket tests: a plain TCP pair on 127.0.0.1, and the same pair
// wrapped in TLS with a certificate that the openssl tool makes at test time in a temporary
// folder. Both ends are set non-blocking once connected, as the server's connections are.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "SocketIO.h"

namespace sockettest {

inline int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void SetNonBlocking(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A connected TCP pair on 127.0.0.1: `near` is the end under test, `far` the peer.
struct LoopbackPair {
    int nearFd = -1;
    int farFd = -1;

    // bufferBytes > 0 shrinks both ends' socket buffers, so that a few hundred kilobytes fill
    // them; set before connecting, so that the window the peers agree on is small too.
    explicit LoopbackPair(int bufferBytes = 0)
    {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bufferBytes > 0) {
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
            setsockopt(listener, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
        }
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            close(listener);
            return;
        }
        nearFd = socket(AF_INET, SOCK_STREAM, 0);
        if (bufferBytes > 0) {
            setsockopt(nearFd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
            setsockopt(nearFd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
        }
        if (connect(nearFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ADD_FAILURE() << "cannot connect on 127.0.0.1";
        }
        farFd = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~LoopbackPair()
    {
        CloseNear();
        CloseFar();
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    void CloseNear()
    {
        if (nearFd >= 0) {
            close(nearFd);
            nearFd = -1;
        }
    }
    void CloseFar()
    {
        if (farFd >= 0) {
            close(farFd);
            farFd = -1;
        }
    }
};

// A self-signed certificate for 127.0.0.1 with its key, made once per test program by the
// openssl tool in a temporary folder that is removed at exit.
class TestCertificate {
public:
    static const TestCertificate& Get()
    {
        static TestCertificate certificate;
        return certificate;
    }
    bool Ok() const { return m_Ok; }
    const std::string& CertPath() const { return m_Cert; }
    const std::string& KeyPath() const { return m_Key; }

private:
    TestCertificate()
    {
        char pattern[] = "/tmp/corvane-cert-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            return;
        }
        m_Dir = pattern;
        m_Cert = m_Dir + "/cert.pem";
        m_Key = m_Dir + "/key.pem";
        const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                                    " -subj /CN=127.0.0.1 -keyout " +
                                    m_Key + " -out " + m_Cert + " >/dev/null 2>&1";
        m_Ok = system(command.c_str()) == 0;
    }
    ~TestCertificate()
    {
        if (!m_Dir.empty()) {
            nftw(m_Dir.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
        }
    }
    static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*)
    {
        remove(path);
        return 0;
    }

    bool m_Ok = false;
    std::string m_Dir;
    std::string m_Cert;
    std::string m_Key;
};

// One end of a connection as the functions under test see it, plain or TLS.
struct Endpoint {
    SSL* ssl = nullptr;
    _SocketInformation info = {-1, nullptr};
};

// A loopback pair, optionally with a TLS session over it (the near end is the client, the far
// end the server); both ends are non-blocking when the constructor returns.
class TestConnection {
public:
    TestConnection(bool tls, int bufferBytes = 0) : m_Pair(bufferBytes)
    {
        near.info.socket = m_Pair.nearFd;
        far.info.socket = m_Pair.farFd;
        if (tls) {
            StartTls();
        }
        SetNonBlocking(m_Pair.nearFd);
        SetNonBlocking(m_Pair.farFd);
    }
    ~TestConnection()
    {
        FreeTls(near);
        FreeTls(far);
        if (m_ServerContext != nullptr) {
            SSL_CTX_free(m_ServerContext);
        }
        if (m_ClientContext != nullptr) {
            SSL_CTX_free(m_ClientContext);
        }
    }
    TestConnection(const TestConnection&) = delete;
    TestConnection& operator=(const TestConnection&) = delete;

    bool Ok() const { return m_Ok; }

    // The peer goes away: with an orderly TLS close first, or by just closing its socket.
    void CloseFar(bool orderly)
    {
        if (far.ssl != nullptr && orderly) {
            SSL_shutdown(far.ssl);
        }
        FreeTls(far);
        m_Pair.CloseFar();
        far.info.socket = -1;
    }

    // Moves the near end to descriptor `number` (which must be free).
    bool MoveNearTo(int number)
    {
        if (dup2(m_Pair.nearFd, number) != number) {
            return false;
        }
        close(m_Pair.nearFd);
        m_Pair.nearFd = number;
        near.info.socket = number;
        if (near.ssl != nullptr) {
            SSL_set_fd(near.ssl, number);
        }
        return true;
    }

    Endpoint near;
    Endpoint far;

private:
    void StartTls()
    {
        const TestCertificate& certificate = TestCertificate::Get();
        if (!certificate.Ok()) {
            ADD_FAILURE() << "the openssl tool could not make a test certificate";
            m_Ok = false;
            return;
        }
        m_ServerContext = SSL_CTX_new(TLS_server_method());
        m_ClientContext = SSL_CTX_new(TLS_client_method());
        if (SSL_CTX_use_certificate_file(m_ServerContext, certificate.CertPath().c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_ServerContext, certificate.KeyPath().c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_load_verify_locations(m_ClientContext, certificate.CertPath().c_str(), nullptr) != 1) {
            ADD_FAILURE() << "cannot load the test certificate";
            m_Ok = false;
            return;
        }
        SSL_CTX_set_verify(m_ClientContext, SSL_VERIFY_PEER, nullptr);
        far.ssl = SSL_new(m_ServerContext);
        near.ssl = SSL_new(m_ClientContext);
        SSL_set_fd(far.ssl, m_Pair.farFd);
        SSL_set_fd(near.ssl, m_Pair.nearFd);
        // Both sockets still block: the server shakes hands on its own thread.
        int accepted = 0;
        std::thread server([&] { accepted = SSL_accept(far.ssl); });
        const int connected = SSL_connect(near.ssl);
        server.join();
        if (connected != 1 || accepted != 1) {
            ADD_FAILURE() << "TLS handshake failed";
            m_Ok = false;
        }
        far.info.ssl = far.ssl;
        near.info.ssl = near.ssl;
    }
    static void FreeTls(Endpoint& end)
    {
        if (end.ssl != nullptr) {
            SSL_free(end.ssl);
            end.ssl = nullptr;
            end.info.ssl = nullptr;
        }
    }

    LoopbackPair m_Pair;
    SSL_CTX* m_ServerContext = nullptr;
    SSL_CTX* m_ClientContext = nullptr;
    bool m_Ok = true;
};

// A TLS write to a closed peer raises SIGPIPE; the service ignores it from start-up on, and so
// do these tests.
inline void IgnoreSigPipe()
{
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace sockettest
