// Fixtures of the local HTTP server's tests: a raw loopback HTTP client that sends exact bytes
// and reads answers with bounded waits, a server whose connections echo what they parsed and
// read, and a runner for the command-line tools (curl, wrk) the tests drive the server with.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "DAVClient.h"
#include "DAVServer.h"

namespace davtest {

// A passing test never waits this long for an answer.
const int kAnswerBoundMs = 60000;

inline int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Answer {
    bool ok = false;  // a whole answer arrived
    int status = 0;
    std::string statusLine;
    std::string head;                            // status line and header lines, up to and including the blank line
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string Header(const std::string& lowerName) const
    {
        auto found = headers.find(lowerName);
        return found == headers.end() ? std::string() : found->second;
    }
};

// One connection to 127.0.0.1:port.
class RawConnection {
public:
    // With a source address ("127.0.0.2"), the server sees another peer of this machine.
    explicit RawConnection(unsigned short port, const char* source = nullptr)
    {
        m_Fd = socket(AF_INET, SOCK_STREAM, 0);
        if (source != nullptr) {
            sockaddr_in local = {};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = inet_addr(source);
            if (bind(m_Fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
                ADD_FAILURE() << "cannot bind to " << source;
            }
        }
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (connect(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
            close(m_Fd);
            m_Fd = -1;
        }
    }
    ~RawConnection() { Close(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void Close()
    {
        if (m_Fd >= 0) {
            close(m_Fd);
            m_Fd = -1;
        }
    }

    bool Send(const std::string& bytes)
    {
        size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = send(m_Fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads one answer: status line, headers, and a body of its Content-Length.
    Answer ReadAnswer(int boundMs = kAnswerBoundMs)
    {
        Answer answer;
        const int64_t deadline = SteadyMs() + boundMs;
        size_t end;
        while ((end = m_Pending.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(deadline)) {
                return answer;
            }
        }
        answer.head = m_Pending.substr(0, end + 4);
        m_Pending.erase(0, end + 4);
        answer.statusLine = answer.head.substr(0, answer.head.find("\r\n"));
        if (answer.statusLine.size() > 12) {
            answer.status = atoi(answer.statusLine.c_str() + 9);
        }
        size_t at = answer.statusLine.size() + 2;
        while (at < answer.head.size() - 2) {
            const size_t lineEnd = answer.head.find("\r\n", at);
            const std::string line = answer.head.substr(at, lineEnd - at);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name) {
                    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                }
                answer.headers[name] = line.substr(colon + 2 <= line.size() ? colon + 2 : line.size());
            }
            at = lineEnd + 2;
        }
        const size_t length = static_cast<size_t>(atoll(answer.Header("content-length").c_str()));
        while (m_Pending.size() < length) {
            if (!Fill(deadline)) {
                return answer;
            }
        }
        answer.body = m_Pending.substr(0, length);
        m_Pending.erase(0, length);
        answer.ok = true;
        return answer;
    }

    // True when the server closes the connection (within the bound) with no more bytes sent.
    bool ClosedWithoutData(int boundMs = kAnswerBoundMs)
    {
        const int64_t deadline = SteadyMs() + boundMs;
        while (m_Pending.empty()) {
            if (!Fill(deadline)) {
                return m_Closed && m_Pending.empty();
            }
        }
        return false;
    }

    // Whatever arrives until the server closes (or the bound passes).
    std::string ReadUntilClosed(int boundMs = kAnswerBoundMs)
    {
        const int64_t deadline = SteadyMs() + boundMs;
        while (Fill(deadline)) {
        }
        std::string all;
        all.swap(m_Pending);
        return all;
    }

    // Ends the sending direction: the server reads end of data, answers can still arrive.
    void FinishSending() { shutdown(m_Fd, SHUT_WR); }

    bool IsClosed() const { return m_Closed; }
    int Fd() const { return m_Fd; }

private:
    // Reads what is there, waiting until the deadline; false on close, error or time-out.
    bool Fill(int64_t deadline)
    {
        if (m_Fd < 0 || m_Closed) {
            return false;
        }
        for (;;) {
            const int64_t left = deadline - SteadyMs();
            if (left <= 0) {
                return false;
            }
            pollfd waiter = {m_Fd, POLLIN, 0};
            const int ready = poll(&waiter, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                return false;
            }
            char buffer[65536];
            const ssize_t n = recv(m_Fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                m_Closed = true;
                return false;
            }
            m_Pending.append(buffer, static_cast<size_t>(n));
            return true;
        }
    }

    int m_Fd = -1;
    bool m_Closed = false;
    std::string m_Pending;
};

// A connection that reports what it parsed and read:
//   GET              200, body "path=...\nquery=...\nversion=...\nheaders=...\nprobe=...\nx=...\nn=...\n"
//   GET /status/N    SendResponse(N) with the body "s"
//   GET /big/N       200 with N bytes "x"
//   PUT, POST        reads the body through GetSocketData and answers 200 with it, with the
//                    headers X-Body-Expected and X-Body-Received; PUT /noread answers 200 without
//                    reading
//   PROPFIND         answers 207 with the body that was read before dispatch, and the path in
//                    the header X-Path
class EchoClient : public DAVClient {
public:
    void OnGet() override
    {
        const std::string path = GetCurrentPath();
        if (path.compare(0, 8, "/status/") == 0) {
            SendResponse(atoi(path.c_str() + 8), "text/plain", "s", -1, nullptr, -1, 0);
            return;
        }
        if (path.compare(0, 5, "/big/") == 0) {
            const std::string big(static_cast<size_t>(atoll(path.c_str() + 5)), 'x');
            SendResponse(200, "application/octet-stream", big.data(), static_cast<int64_t>(big.size()), nullptr, -1,
                         0);
            return;
        }
        if (path == "/lastmodified") {
            SendResponse(200, "text/plain", "x", -1, "X-Extra: 1\r\n", -1, 784111777);
            return;
        }
        std::string text = "path=" + path + "\n";
        text += std::string("query=") + (GetQuery() != nullptr ? GetQuery() : "(none)") + "\n";
        text += "version=" + std::to_string(GetHTTPVersion()) + "\n";
        text += "headers=" + std::to_string(GetHeaderCount()) + "\n";
        text += std::string("probe=") + GetHeader("X-Probe", "(default)") + "\n";
        text += std::string("x=") + GetQueryStringValue("x=").GetString() + "\n";
        text += "n=" + std::to_string(GetQueryStringInt64Value("n=", -1)) + "\n";
        SendResponse(200, "text/plain", text.c_str(), static_cast<int64_t>(text.size()), nullptr, -1, 0);
    }
    void OnPut() override
    {
        if (std::string(GetCurrentPath()) == "/noread") {
            SendResponse(200, "text/plain", "unread", -1, nullptr, -1, 0);
            return;
        }
        EchoBody();
    }
    void OnPost() override { EchoBody(); }
    void OnPropFind() override
    {
        int length = 0;
        const char* body = GetWaitedBody(&length);
        const std::string path = std::string("X-Path: ") + GetCurrentPath() + "\r\n";
        SendResponse(207, "text/xml", body != nullptr ? body : "", length, path.c_str(), -1, 0);
    }

private:
    void EchoBody()
    {
        std::string body;
        char piece[1000];
        int got = 0;
        while (GetSocketData(piece, &got, sizeof(piece), 10)) {
            body.append(piece, static_cast<size_t>(got));
        }
        char extra[200];
        snprintf(extra, sizeof(extra), "X-Body-Expected: %lld\r\nX-Body-Received: %lld\r\n",
                 static_cast<long long>(GetExpectedBodyLength()), static_cast<long long>(GetBodyBytesReceived()));
        SendResponse(200, "application/octet-stream", body.data(), static_cast<int64_t>(body.size()), extra, -1, 0);
    }
};

class EchoServer : public DAVServer {
public:
    DAVClient* CreateClient() override
    {
        created++;
        return new EchoClient();
    }
    std::atomic<int> created{0};
};

// A server of type S on 127.0.0.1 at a free port, running, shut down at the end.
template <class S> class RunningServer {
public:
    explicit RunningServer(unsigned short maxWorkers = 8)
    {
        server.Listen("127.0.0.1", 0, nullptr);
        port = server.GetBoundPort(0);
        server.RunAcceptLoop(maxWorkers);
    }
    ~RunningServer() { server.Shutdown(); }

    S server;
    unsigned short port = 0;
};

// Runs a shell command; its standard output, and its exit status in *status.
inline std::string RunCommand(const std::string& command, int* status)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    *status = pclose(pipe);
    return output;
}

// A file holding `data`, for curl to upload; removed at the end.
class TempFileForCurl {
public:
    explicit TempFileForCurl(const std::string& data)
    {
        char pattern[] = "/tmp/corvane-davupload-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) {
            m_Path = pattern;
            size_t written = 0;
            while (written < data.size()) {
                const ssize_t n = write(fd, data.data() + written, data.size() - written);
                if (n <= 0) {
                    break;
                }
                written += static_cast<size_t>(n);
            }
            close(fd);
        }
    }
    ~TempFileForCurl()
    {
        if (!m_Path.empty()) {
            unlink(m_Path.c_str());
        }
    }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

inline bool HaveTool(const char* name)
{
    int status = 0;
    RunCommand(std::string("command -v ") + name + " >/dev/null 2>&1", &status);
    return status == 0;
}

}  // namespace davtest
