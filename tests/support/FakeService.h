// FakeService: starts one fake of the maker's services (tests/fakes/fake_service.py) as a child
// process for a test, waits until it listens, scripts its routes, reads back what it received,
// and stops it. For tests only; it is not a server of its own and knows nothing of the fakes'
// routes beyond passing their JSON through.
//
// Every fake of one test process shares one certificate folder, made on first use in the
// temporary folder and removed at exit, so all TLS fakes of a process are signed by the same
// test authority (AuthorityFile). Each wait on the child is bounded; a fake that does not answer
// in time makes the call throw std::runtime_error, which fails the test.
//
// Threads: one FakeService is driven by one thread at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#if !defined(CORVANE_FAKES_DIR) || !defined(CORVANE_PYTHON3)
#error "CORVANE_FAKES_DIR and CORVANE_PYTHON3 must be defined (link the corvane_test_support target)"
#endif

extern char** environ;

namespace corvane_test {

// One request as the fake recorded it: method, path, version, length, md5, body,
// decoded_md5 and decoded_length (deflated bodies), and "h." + lower-case header name.
struct FakeRequest {
    std::map<std::string, std::string> fields;

    std::string Get(const std::string& key) const
    {
        auto found = fields.find(key);
        return found == fields.end() ? std::string() : found->second;
    }
    bool Has(const std::string& key) const { return fields.count(key) != 0; }
    std::string Header(const std::string& lowerCaseName) const { return Get("h." + lowerCaseName); }
};

class FakeService {
public:
    struct Options {
        bool tls = true;
        // Subject alternative names of the server certificate (openssl's form).
        std::string certNames = "IP:127.0.0.1,DNS:localhost";
        // A forward proxy for CONNECT instead of a service; proxyAuth "user:password" makes it
        // demand Basic credentials.
        bool proxy = false;
        std::string proxyAuth;
        // The initial route table, JSON (see tests/fakes/README.md).
        std::string routes = "[]";
        // Another fake built on the framework instead of fake_service.py itself: a script that
        // takes "--framework <folder of fake_service.py>" first, then the framework's own
        // arguments (e.g. a fake whose answers are computed from each request).
        std::string script;
    };

    FakeService() : FakeService(Options()) {}
    explicit FakeService(const Options& options)
    {
        std::string routesFile = CertificateFolder() + "/routes-" + std::to_string(getpid()) + "-" +
                                 std::to_string(reinterpret_cast<uintptr_t>(this)) + ".json";
        {
            std::ofstream out(routesFile);
            out << options.routes;
        }
        std::vector<std::string> arguments = {CORVANE_PYTHON3};
        if (options.script.empty()) {
            arguments.push_back(std::string(CORVANE_FAKES_DIR) + "/fake_service.py");
        } else {
            arguments.insert(arguments.end(), {options.script, "--framework", CORVANE_FAKES_DIR});
        }
        arguments.insert(arguments.end(), {"--certdir", CertificateFolder(), "--routes", routesFile});
        if (options.proxy) {
            arguments.push_back("--proxy");
            if (!options.proxyAuth.empty()) {
                arguments.push_back("--proxy-auth");
                arguments.push_back(options.proxyAuth);
            }
        } else if (!options.tls) {
            arguments.push_back("--plain");
        } else {
            arguments.push_back("--cert-names");
            arguments.push_back(options.certNames);
        }
        Spawn(arguments);
        try {
            std::string first = ReadLine(60000);
            std::remove(routesFile.c_str());
            m_Port = std::atoi(JsonField(first, "port").c_str());
            m_Authority = JsonField(first, "ca");
            if (m_Port <= 0) {
                throw std::runtime_error("fake service did not report its port: " + first);
            }
        } catch (...) {
            // No destructor runs for a half-made object: stop the child here.
            Stop();
            throw;
        }
    }

    ~FakeService() { Stop(); }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int Port() const { return m_Port; }
    // "127.0.0.1:<port>", the host argument of a request.
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_Port); }
    // The test authority's certificate file; empty for a plain or proxy fake.
    const std::string& AuthorityFile() const { return m_Authority; }
    std::string AuthorityPEM() const { return ReadFile(CertificateFolder() + "/ca.pem"); }

    // Replaces the route table (a JSON array).
    void SetRoutes(const std::string& routesJson)
    {
        // One command per line: line breaks of the JSON text are only white space.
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
    std::vector<FakeRequest> Requests()
    {
        std::string head = Command("{\"cmd\":\"requests\"}");
        int count = std::atoi(JsonField(head, "count").c_str());
        std::vector<FakeRequest> requests;
        for (int i = 0; i < count; ++i) {
            requests.push_back(ParseRecord(ReadLine(60000)));
        }
        return requests;
    }
    // The requests whose path (with its query) begins with pathStart, in arrival order.
    std::vector<FakeRequest> RequestsTo(const std::string& pathStart)
    {
        std::vector<FakeRequest> found;
        for (const FakeRequest& request : Requests()) {
            if (request.Get("path").compare(0, pathStart.size(), pathStart) == 0) {
                found.push_back(request);
            }
        }
        return found;
    }

    // One control command of a fake built on the framework (one JSON line), and its one-line
    // answer; an answer with "ok": false throws.
    std::string Control(const std::string& commandJson) { return Command(commandJson); }

    // Ends the fake at once with SIGKILL, as a crash would: its connections drop unanswered.
    void Kill()
    {
        if (m_Pid <= 0) {
            return;
        }
        kill(m_Pid, SIGKILL);
        int status = 0;
        waitpid(m_Pid, &status, 0);
        close(m_Channel);
        m_Channel = -1;
        m_Pid = -1;
    }

    // The text of a top-level number or string field of a one-line JSON answer.
    static std::string Field(const std::string& json, const std::string& name) { return JsonField(json, name); }

    // Stops the fake and waits for it (bounded; killed when it does not end).
    void Stop()
    {
        if (m_Pid <= 0) {
            return;
        }
        // Never throws: it runs in the destructor, also after a failed test.
        TryWriteLine("{\"cmd\":\"quit\"}");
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

    // The certificate folder shared by the fakes of this process.
    static const std::string& CertificateFolder()
    {
        static const std::string folder = [] {
            const char* base = getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-fakes-XXXXXX";
            std::vector<char> buffer(pattern.begin(), pattern.end());
            buffer.push_back(0);
            if (!mkdtemp(buffer.data())) {
                throw std::runtime_error("cannot make a folder for the fakes' certificates");
            }
            std::string made(buffer.data());
            static std::string forCleanup;
            forCleanup = made;
            atexit([] {
                std::string command = "rm -rf '" + forCleanup + "'";
                if (system(command.c_str()) != 0) {
                    fprintf(stderr, "could not remove %s\n", forCleanup.c_str());
                }
            });
            return made;
        }();
        return folder;
    }

    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // The fake's standard input and output are one end of a socket pair: the test writes with
    // MSG_NOSIGNAL, so a fake that died fails the test instead of killing it with SIGPIPE.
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
            throw std::runtime_error("cannot start " CORVANE_PYTHON3 " for the fake service");
        }
    }

    std::string Command(const std::string& line)
    {
        WriteLine(line);
        std::string answer = ReadLine(60000);
        if (answer.find("\"ok\": false") != std::string::npos) {
            throw std::runtime_error("fake service refused " + line + ": " + answer);
        }
        return answer;
    }

    bool TryWriteLine(const std::string& line)
    {
        std::string text = line + "\n";
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = send(m_Channel, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    void WriteLine(const std::string& line)
    {
        if (!TryWriteLine(line)) {
            throw std::runtime_error("fake service's input closed");
        }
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
                throw std::runtime_error("fake service did not answer in time");
            }
            pollfd waiting = {m_Channel, POLLIN, 0};
            if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[4096];
            ssize_t n = read(m_Channel, buffer, sizeof(buffer));
            if (n <= 0) {
                throw std::runtime_error("fake service ended unexpectedly");
            }
            m_Pending.append(buffer, static_cast<size_t>(n));
        }
    }

    // The text of a top-level number or string field of a one-line JSON object.
    static std::string JsonField(const std::string& json, const std::string& name)
    {
        size_t at = json.find("\"" + name + "\":");
        if (at == std::string::npos) {
            return std::string();
        }
        at += name.size() + 3;
        while (at < json.size() && json[at] == ' ') {
            ++at;
        }
        if (at < json.size() && json[at] == '"') {
            size_t end = json.find('"', at + 1);
            return json.substr(at + 1, end - at - 1);
        }
        size_t end = json.find_first_of(",}", at);
        return json.substr(at, end - at);
    }

    static FakeRequest ParseRecord(const std::string& line)
    {
        FakeRequest request;
        std::stringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) {
            size_t equals = field.find('=');
            if (equals != std::string::npos) {
                request.fields[field.substr(0, equals)] = PercentDecode(field.substr(equals + 1));
            }
        }
        return request;
    }

    static std::string PercentDecode(const std::string& text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
                i += 2;
            } else {
                out.push_back(text[i]);
            }
        }
        return out;
    }

    pid_t m_Pid = -1;
    int m_Channel = -1;
    int m_Port = 0;
    std::string m_Authority;
    std::string m_Pending;
};

}  // namespace corvane_test
