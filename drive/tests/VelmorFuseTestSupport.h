// What the drive's mount tests share: a real mount (as root) of a 2.0 disk on the local Swift
// peer through the write-back layer, with a disk decorator between the layer and the mount that
// counts the calls the mount makes and can make chosen calls fail; small runners of programs and
// of children under another user, every one with a bound on its wait; and the guard that
// unmounts whatever a test mounted, also when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BindingTestSupport.h"
#include "ContentFetch.h"
#include "CorvaneAsync.h"
#include "CorvaneAsyncTestSupport.h"
#include "CorvaneBindings.h"
#include "DirectoryEntry.h"
#include "FoundationTestUtil.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VelmorFuse.h"

namespace fusetest {

// Runs a program (no shell) with standard output into `output` when given, and waits at most
// `boundMs`; a program still running then is killed. The exit status, or -1.
inline int RunProgram(const std::vector<std::string>& arguments, std::string* output = nullptr, int boundMs = 60000)
{
    int pipeFds[2] = {-1, -1};
    if (output != nullptr && pipe(pipeFds) != 0) {
        return -1;
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(output != nullptr ? pipeFds[1] : null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (output != nullptr) {
        close(pipeFds[1]);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    int status = 0;
    for (;;) {
        if (output != nullptr && pipeFds[0] >= 0) {
            char buffer[65536];
            fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
            ssize_t got = read(pipeFds[0], buffer, sizeof(buffer));
            if (got > 0) {
                output->append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) {
                close(pipeFds[0]);
                pipeFds[0] = -1;
            }
        }
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (output != nullptr && pipeFds[0] >= 0) {
        char buffer[65536];
        ssize_t got;
        while ((got = read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
            output->append(buffer, static_cast<size_t>(got));
        }
        close(pipeFds[0]);
    }
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child under the user and group `id`, at most `boundMs`; its exit status
// (100: the user could not be taken), or -1.
inline int RunAs(uid_t id, const std::function<int()>& body, int boundMs = 60000)
{
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) {
            _exit(100);
        }
        _exit(body());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadLocal(const std::string& path)
{
    std::string data;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return "<open failed: " + std::to_string(errno) + ">";
    }
    char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof(buffer))) > 0) {
        data.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return data;
}

// 0 or the errno of the first failing step.
inline int WriteLocal(const std::string& path, const std::string& data, int flags = O_WRONLY | O_CREAT | O_TRUNC)
{
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) {
        return errno;
    }
    size_t done = 0;
    while (done < data.size()) {
        ssize_t written = write(fd, data.data() + done, data.size() - done);
        if (written < 0) {
            int error = errno;
            close(fd);
            return error;
        }
        done += static_cast<size_t>(written);
    }
    return close(fd) == 0 ? 0 : errno;
}

inline std::string Pattern(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        data[i] = static_cast<char>(state >> 24);
    }
    return data;
}

// The disk as the mount sees it: every call counted by its name, and an optional fault that
// may throw before a call reaches the layer.
class CountingDisk : public CorvaneAPI {
public:
    explicit CountingDisk(CorvaneAPI* inner) : m_Inner(inner) {}

    // Called with the operation's name and path before each call; may throw.
    std::function<void(const std::string& name, const std::string& path)> fault;

    int Calls(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Calls[name];
    }
    void ResetCalls()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Calls.clear();
    }

    void CreateDirectory(const char* path, int runId) override
    {
        Enter("CreateDirectory", path);
        m_Inner->CreateDirectory(path, runId);
    }
    void ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked, bool noCache,
                  int runId) override
    {
        Enter("ReadFile", path);
        m_Inner->ReadFile(path, callback, userData, untracked, noCache, runId);
    }
    int OpenCachedContent(const char* path, bool untracked, int runId) override
    {
        Enter("OpenCachedContent", path);
        return m_Inner->OpenCachedContent(path, untracked, runId);
    }
    // Forwarded as the product's stack does it: without it every read of the mount would take
    // the whole-file path, and the fetch in ranges would never be met.
    std::unique_ptr<ContentFetch> FetchContent(const char* path, bool untracked, int runId) override
    {
        Enter("FetchContent", path);
        return m_Inner->FetchContent(path, untracked, runId);
    }
    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override
    {
        Enter("WriteFile", path);
        m_Inner->WriteFile(path, size, source, userData, noCache, untracked, attributes, bytesSent, etag, runId, job);
    }
    // Counted as the upload it is: a fault meant for a write meets either way of handing it on.
    bool WriteLocalFile(const char* path, int fd, const CStr* attributes) override
    {
        Enter("WriteFile", path);
        return m_Inner->WriteLocalFile(path, fd, attributes);
    }
    DirectoryEntry* GetDirectoryEntry(const char* path) override
    {
        Enter("GetDirectoryEntry", path);
        return m_Inner->GetDirectoryEntry(path);
    }
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override
    {
        Enter("GetDirectoryListing", path);
        return m_Inner->GetDirectoryListing(path, found);
    }
    void SetFileAttributes(const char* path, const CStr& attributes, int runId) override
    {
        Enter("SetFileAttributes", path);
        m_Inner->SetFileAttributes(path, attributes, runId);
    }
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int runId) override
    {
        Enter("CopyMovePath", source);
        m_Inner->CopyMovePath(source, destination, overwrite, move, noCache, runId);
    }
    void Delete(const char* path, int runId, BackupJobConfig* job) override
    {
        Enter("Delete", path);
        m_Inner->Delete(path, runId, job);
    }
    void RunArchiveCleanup(int days) override { m_Inner->RunArchiveCleanup(days); }
    void RunConsistencyCheck() override { m_Inner->RunConsistencyCheck(); }
    CStr GetOperationReportXML() override { return m_Inner->GetOperationReportXML(); }
    OperationReport* GetOperationReport(OperationReport* report) override
    {
        return m_Inner->GetOperationReport(report);
    }
    bool QuickAccessCheck(int bits) override { return m_Inner->QuickAccessCheck(bits); }

private:
    void Enter(const char* name, const char* path)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            ++m_Calls[name];
        }
        if (fault) {
            fault(name, path != nullptr ? path : "");
        }
    }

    CorvaneAPI* m_Inner;
    std::mutex m_Mutex;
    std::map<std::string, int> m_Calls;
};

// Unmounts on scope exit: first as an outside user would ("fusermount -u -z"), so that even a
// mount whose loop is stuck lets go, then through Unmount.
class MountGuard {
public:
    MountGuard() = default;
    ~MountGuard() { Release(); }
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;

    void Set(const std::string& mountPoint, void* handle)
    {
        m_MountPoint = mountPoint;
        m_Handle = handle;
    }
    void* Handle() const { return m_Handle; }
    // Unmount through the interface only (the test looks at what it does).
    void Unmount()
    {
        void* handle = m_Handle;
        m_Handle = nullptr;
        cv::fuse::Unmount(handle);
    }
    void Release()
    {
        if (m_Handle != nullptr) {
            RunProgram({"fusermount", "-u", "-z", m_MountPoint}, nullptr, 30000);
            Unmount();
        }
    }

private:
    std::string m_MountPoint;
    void* m_Handle = nullptr;
};

// A 2.0 disk on the peer, the write-back layer over it and the counting decorator over that.
// Members are destroyed in reverse order: the mount goes before the layer, the disk and the
// folders.
class FuseMountTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
            GTEST_SKIP() << "mounting needs root and /dev/fuse";
        }
        peerS3.Open(Peer());
        peerS3.Configure(raw);
        bucket = peerS3.NewBucket(raw, corvane_test::SwiftPeer::UniqueName("fuse"));
        const std::string password = DiskPassword();
        if (!password.empty()) {
            bindingtest::CreateKeyFile(raw, Peer().s3SecretKey.c_str(), "x-amz-meta-", password.c_str());
        }
        settings = std::make_unique<bindingtest::DiskSettings>(cache.Path() + "/", bucket, Peer().s3AccessKey,
                                                               Peer().s3SecretKey, BucketAccountOwnS3, password);
        settings->disk->archiveFlag.value = 0;
        disk = MakeDisk();
        disk->SetInitialConfiguration(settings->disk, nullptr, nullptr);
        layer = std::make_unique<CorvaneAsync>();
        layer->SetOnlineQueryForTesting([](bool) { return true; });
        layer->Init(disk.get());
        counting = std::make_unique<CountingDisk>(layer.get());
        mountPoint = folders.Path() + "/mnt";
        staging = folders.Path() + "/staging";
        ASSERT_EQ(0, mkdir(staging.c_str(), 0700));
    }
    void TearDown() override
    {
        guard.Release();
        if (layer != nullptr) {
            layer->Shutdown();
        }
        if (disk != nullptr) {
            disk->Shutdown();
        }
        peerS3.Close();
    }

    // A disk with a password stores its files encrypted (its key object is made first).
    virtual std::string DiskPassword() const { return ""; }
    virtual std::unique_ptr<CorvaneAdvS3> MakeDisk() { return std::make_unique<CorvaneAdvS3>(); }

    void MountDrive(const std::string& extra = "", bool allowOthers = false)
    {
        void* handle = nullptr;
        cv::fuse::Mount((mountPoint + extra).c_str(), staging.c_str(), counting.get(), &handle, allowOthers);
        guard.Set(mountPoint, handle);
    }
    std::string At(const std::string& path) const { return mountPoint + path; }
    // Waits until the layer has uploaded everything queued.
    bool Drain() { return threadtest::WaitUntil([this] { return layer->GetQueuedOperationCount() == 0; }, 120000); }
    // What the disk itself (under the layer) holds.
    std::string OnDisk(const char* path) { return asynctest::Read(*disk, path); }
    std::unique_ptr<DirectoryEntry> EntryOnDisk(const char* path)
    {
        return std::unique_ptr<DirectoryEntry>(disk->GetDirectoryEntry(path));
    }

    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string bucket;
    testutil::TempDir cache;
    testutil::TempDir folders;
    std::string mountPoint;
    std::string staging;
    std::unique_ptr<bindingtest::DiskSettings> settings;
    std::unique_ptr<CorvaneAdvS3> disk;
    std::unique_ptr<CorvaneAsync> layer;
    std::unique_ptr<CountingDisk> counting;
    MountGuard guard;
};

}  // namespace fusetest
