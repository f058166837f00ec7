// MakerServiceFake: starts cloud/tests/fakes/maker_fake.py (the shared fake of the maker's
// services plus a signing service that signs with a given secret and a push-notification service
// that checks signatures and numbers messages) as a child process, scripts its routes and reads
// back what it received. It speaks the shared fake's line protocol (tests/fakes/README.md) and
// shares the certificate folder of corvane_test::FakeService, so one test authority signs both.
//
// For the cloud tests only. Every wait on the child is bounded; a fake that does not answer in
// time makes the call throw std::runtime_error, which fails the test. One thread drives it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakeService.h"

#ifndef CORVANE_CLOUD_FAKES_DIR
#error "CORVANE_CLOUD_FAKES_DIR must name cloud/tests/fakes (cloud/CMakeLists.txt defines it)"
#endif

namespace cloud_test {

class MakerServiceFake {
public:
    explicit MakerServiceFake(const std::string& routes = "[]")
    {
        const std::string folder = corvane_test::FakeService::CertificateFolder();
        std::string routesFile = folder + "/maker-routes-" + std::to_string(getpid()) + "-" +
                                 std::to_string(reinterpret_cast<uintptr_t>(this)) + ".json";
        {
            std::ofstream out(routesFile);
            out << routes;
        }
        Spawn({CORVANE_PYTHON3, std::string(CORVANE_CLOUD_FAKES_DIR) + "/maker_fake.py", "--framework",
               CORVANE_FAKES_DIR, "--certdir", folder, "--routes", routesFile});
        try {
            std::string first = ReadLine(60000);
            std::remove(routesFile.c_str());
            size_t at = first.find("\"port\":");
            m_Port = at == std::string::npos ? 0 : std::atoi(first.c_str() + at + 7);
            if (m_Port <= 0) {
                throw std::runtime_error("maker fake did not report its port: " + first);
            }
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~MakerServiceFake() { Stop(); }
    MakerServiceFake(const MakerServiceFake&) = delete;
    MakerServiceFake& operator=(const MakerServiceFake&) = delete;

    std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_Port); }
    std::string AuthorityPEM() const
    {
        return corvane_test::FakeService::ReadFile(corvane_test::FakeService::CertificateFolder() + "/ca.pem");
    }

    void SetRoutes(const std::string& routesJson)
    {
        std::string oneLine = routesJson;
        for (char& c : oneLine) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        Command("{\"cmd\":\"routes\",\"routes\":" + oneLine + "}");
    }
    void ClearRequests() { Command("{\"cmd\":\"clear\"}"); }

    // Every request received so far, in arrival order.
    std::vector<corvane_test::FakeRequest> Requests()
    {
        std::string head = Command("{\"cmd\":\"requests\"}");
        size_t at = head.find("\"count\":");
        int count = at == std::string::npos ? 0 : std::atoi(head.c_str() + at + 8);
        std::vector<corvane_test::FakeRequest> requests;
        for (int i = 0; i < count; ++i) {
            requests.push_back(ParseRecord(ReadLine(10000)));
        }
        return requests;
    }

    void Stop()
    {
        if (m_Pid <= 0) {
            return;
        }
        std::string quit = "{\"cmd\":\"quit\"}\n";
        send(m_Channel, quit.data(), quit.size(), MSG_NOSIGNAL);
        shutdown(m_Channel, SHUT_WR);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        int status = 0;
        while (waitpid(m_Pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_Pid, SIGKILL);
                waitpid(m_Pid, &status, 0);
                break;
            }
            poll(nullptr, 0, 10);
        }
        close(m_Channel);
        m_Channel = -1;
        m_Pid = -1;
    }

private:
    void Spawn(const std::vector<std::string>& arguments)
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
        posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
        std::vector<char*> argv;
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_Pid, CORVANE_PYTHON3, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        m_Channel = ends[0];
        if (rc != 0) {
            m_Pid = -1;
            throw std::runtime_error("cannot start " CORVANE_PYTHON3 " for the maker fake");
        }
    }

    std::string Command(const std::string& line)
    {
        std::string text = line + "\n";
        for (size_t done = 0; done < text.size();) {
            ssize_t n = send(m_Channel, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("maker fake's input closed");
            }
            done += static_cast<size_t>(n);
        }
        std::string answer = ReadLine(10000);
        if (answer.find("\"ok\": false") != std::string::npos) {
            throw std::runtime_error("maker fake refused " + line + ": " + answer);
        }
        return answer;
    }

    std::string ReadLine(int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t end = m_Pending.find('\n');
            if (end != std::string::npos) {
                std::string line = m_Pending.substr(0, end);
                m_Pending.erase(0, end + 1);
                return line;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw std::runtime_error("maker fake did not answer in time");
            }
            pollfd waiting = {m_Channel, POLLIN, 0};
            if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = read(m_Channel, buffer, sizeof(buffer));
            if (n <= 0) {
                throw std::runtime_error("maker fake ended unexpectedly");
            }
            m_Pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // Tab-separated key=value pairs with percent-encoded values.
    static corvane_test::FakeRequest ParseRecord(const std::string& line)
    {
        corvane_test::FakeRequest request;
        size_t start = 0;
        while (start <= line.size()) {
            size_t end = line.find('\t', start);
            std::string field = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
            size_t equals = field.find('=');
            if (equals != std::string::npos) {
                std::string value;
                for (size_t i = equals + 1; i < field.size(); ++i) {
                    if (field[i] == '%' && i + 2 < field.size()) {
                        value.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 2), nullptr, 16)));
                        i += 2;
                    } else {
                        value.push_back(field[i]);
                    }
                }
                request.fields[field.substr(0, equals)] = value;
            }
            if (end == std::string::npos) {
                break;
            }
            start = end + 1;
        }
        return request;
    }

    pid_t m_Pid = -1;
    int m_Channel = -1;
    int m_Port = 0;
    std::string m_Pending;
};

}  // namespace cloud_test
