// Tests of the root service's walks and writes in folders another local user controls: a child
// process running as that user (uid/gid 65534 by default) swaps a folder's name with a link to a
// folder of root's, again and again, while the test drives the service through the folder. After
// the run the test checks that nothing of root's was listed, stored, touched or mounted over.
//
// Each loop exchanges `name` with a link made beside it (renameat2 RENAME_EXCHANGE), so at every
// instant the name is either the real folder or the link, and the real folder always survives.
// The loop stops (and the name is the real folder again) when the object goes. Header-only; for
// tests run as root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fs.h>

#include <string>

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

class LinkSwapLoop {
public:
    // Swaps `path` (a folder whose parent `uid` can write) with a link to `target`, as `uid`.
    // The link is made as `uid` at `path` + ".swap" (removed again at the end).
    LinkSwapLoop(const std::string& path, const std::string& target, uid_t uid = 65534, gid_t gid = 65534)
        : m_Path(path), m_Link(path + ".swap")
    {
        int ready[2];
        if (pipe(ready) != 0) {
            return;
        }
        m_Child = fork();
        if (m_Child == 0) {
            close(ready[0]);
            // The loop spins: at the lowest priority it takes only the time nothing else wants,
            // so that on a loaded machine the service and the store it runs beside are not starved.
            setpriority(PRIO_PROCESS, 0, 19);
            if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
                _exit(2);
            }
            unlink(m_Link.c_str());
            if (symlink(target.c_str(), m_Link.c_str()) != 0) {
                _exit(3);
            }
            bool told = false;
            for (;;) {
                if (Exchange(m_Path, m_Link) == 0 && !told) {
                    const char byte = 1;
                    told = write(ready[1], &byte, 1) == 1;
                }
            }
        }
        close(ready[1]);
        if (m_Child > 0) {
            // Bounded: a name that cannot be exchanged (a mount point is busy) never swaps, and
            // the test is told so by Started() rather than hang here.
            struct pollfd first = {ready[0], POLLIN, 0};
            char byte = 0;
            m_Started = poll(&first, 1, kFirstSwapBoundMs) == 1 && read(ready[0], &byte, 1) == 1;
        }
        close(ready[0]);
    }

    ~LinkSwapLoop() { Stop(); }

    LinkSwapLoop(const LinkSwapLoop&) = delete;
    LinkSwapLoop& operator=(const LinkSwapLoop&) = delete;

    // True once the loop has made its first swap: false means the test proves nothing.
    bool Started() const { return m_Started; }

    // Ends the loop and puts the real folder back at its name.
    void Stop()
    {
        if (m_Child <= 0) {
            return;
        }
        kill(m_Child, SIGKILL);
        int status = 0;
        waitpid(m_Child, &status, 0);
        m_Child = -1;
        struct stat st;
        if (lstat(m_Path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            Exchange(m_Path, m_Link);
        }
        unlink(m_Link.c_str());
    }

private:
    static constexpr int kFirstSwapBoundMs = 60000;

    static int Exchange(const std::string& a, const std::string& b)
    {
        return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
    }

    std::string m_Path;
    std::string m_Link;
    pid_t m_Child = -1;
    bool m_Started = false;
};
