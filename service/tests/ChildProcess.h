// Runs a piece of a test in a forked child process and collects what it reports: the exit status
// and every byte the child (and any process it made) wrote to the report pipe. Used where the
// behaviour under test is the process's own (signals, exit codes, daemon, locks across processes).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace servicetest {

// Writes a whole text to a descriptor (the child's side of the report pipe).
inline void Report(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t count = write(fd, text.data() + done, text.size() - done);
        if (count <= 0) {
            return;
        }
        done += static_cast<size_t>(count);
    }
}

// A forked child with a report pipe. The child runs `body(reportFd)`; when body returns, the
// child ends with _exit(body's result).
class Child {
public:
    explicit Child(const std::function<int(int reportFd)>& body)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        fflush(nullptr);
        m_Pid = fork();
        if (m_Pid == 0) {
            close(fds[0]);
            _exit(body(fds[1]));
        }
        close(fds[1]);
        m_ReadFd = fds[0];
    }
    ~Child()
    {
        if (m_Pid > 0 && !m_Reaped) {
            kill(m_Pid, SIGKILL);
            Wait();
        }
        if (m_ReadFd >= 0) {
            close(m_ReadFd);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_Pid; }

    // Reads the report until it holds `text` (true) or the pipe ends or 120 s pass without a byte
    // (false): a sanitized program starting on a loaded machine can take a minute to say anything.
    bool WaitForReport(const std::string& text)
    {
        while (m_Report.find(text) == std::string::npos) {
            if (!ReadSome()) {
                return false;
            }
        }
        return true;
    }
    // Reads the report to its end (every writer closed it) or for at most 120 s without a byte.
    const std::string& ReadAll()
    {
        while (ReadSome()) {
        }
        return m_Report;
    }
    const std::string& ReportText() const { return m_Report; }

    // Reaps the child; its raw wait status.
    int Wait()
    {
        if (!m_Reaped && m_Pid > 0) {
            while (waitpid(m_Pid, &m_Status, 0) < 0 && errno == EINTR) {
            }
            m_Reaped = true;
        }
        return m_Status;
    }

private:
    bool ReadSome()
    {
        if (m_ReadFd < 0) {
            return false;
        }
        pollfd waitFor = {m_ReadFd, POLLIN, 0};
        if (poll(&waitFor, 1, 120000) != 1) {
            return false;
        }
        char buffer[512];
        ssize_t count = read(m_ReadFd, buffer, sizeof(buffer));
        if (count <= 0) {
            return false;
        }
        m_Report.append(buffer, static_cast<size_t>(count));
        return true;
    }

    pid_t m_Pid = -1;
    int m_ReadFd = -1;
    int m_Status = -1;
    bool m_Reaped = false;
    std::string m_Report;
};

// "exited 0", "exited 3", "killed by signal 15": a wait status as a text tests can compare.
inline std::string DescribeStatus(int status)
{
    if (WIFEXITED(status)) {
        return "exited " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

}  // namespace servicetest
