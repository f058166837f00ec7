// A sync run killed (SIGKILL) while several of its uploads are under way, on a real 2.0 disk on
// the local Swift peer. The folder was synced once; then files were changed and added here and
// added on the disk. A child process runs the sync over the shared cache
// folder; its disk lets a number of uploads finish and then holds every further upload inside
// its content transfer, so that when the parent kills the child eight uploads are under way (or
// as many as were left). The parent then runs the sync again as a restarted service would, with
// a new disk object over the same cache folder: afterwards every file is on both sides with its
// newest content (read back through a disk with a cache of its own), nothing else is on either
// side (no conflict copy, no leftover), the state database records each file as synced, and a
// further run finds nothing to do.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BindingTestSupport.h"
#include "CorvaneBindings.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "FoundationTestUtil.h"
#include "RestoreTask.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "SyncDB.h"
#include "SyncJob.h"
#include "SyncManager.h"
#include "VelmorDirectoryUtil.h"

namespace {

using testutil::TempDir;

const int64_t kFirstTime = 1500000000;
const int64_t kChangedTime = 1500000600;
const int64_t kRemoteTime = 1600000000;

// Events the child reports to the parent, one byte each.
const char kUploadDone = 'D';
const char kUploadHeld = 'M';
const char kRunEnded = 'E';
const char kFailed = 'X';

void Emit(int fd, char event)
{
    if (write(fd, &event, 1) != 1) {
        _exit(4);
    }
}

// Contents of 40 to 200 KiB, so that the uploads under way take a while.
std::string ContentOf(const std::string& name, int generation)
{
    std::string head = name + " generation " + std::to_string(generation) + "\n";
    size_t seed = std::hash<std::string>()(head);
    size_t size = 40 * 1024 + seed % (160 * 1024);
    std::string content = head;
    while (content.size() < size) {
        content += static_cast<char>('a' + (content.size() * 31 + seed) % 26);
    }
    return content;
}

void PutLocal(const std::string& path, const std::string& content, int64_t time)
{
    std::string folder = path.substr(0, path.rfind('/'));
    ForceCreateDirectory(folder.c_str(), 0xFFFFFFFFu, 0xFFFFFFFFu);
    ASSERT_TRUE(testutil::WriteFile(path, content)) << path;
    struct timeval times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
    ASSERT_EQ(0, utimes(path.c_str(), times)) << path;
}

// The 2.0 disk on the peer that lets `letThrough` uploads succeed and stops every further one
// inside its content transfer, at its first read of the file, until the process is killed.
// Reports each upload that ended and each one held. An attempt that fails (a connection the peer
// reset) and is tried again does not use up a place: only successes count, so that the parent,
// which waits for `letThrough` of them, is not left waiting for uploads that were held instead.
class HoldingDisk : public CorvaneAdvS3 {
public:
    HoldingDisk(int fd, int letThrough) : m_Fd(fd), m_LetThrough(letThrough) {}

protected:
    void NetworkWriteFileReplacing(const char* expectedVersion, const char* path, int64_t size, const CStr* attributes,
                                   HTTPDataSourceCallback source, void* userData, ActiveOperation* operation,
                                   int64_t& bytesSent, CStr& newVersion, int runId, BackupJobConfig* job) override
    {
        bool hold;
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            hold = m_Succeeded + m_Passing >= m_LetThrough;
            m_Passing += hold ? 0 : 1;
        }
        HeldSource held{source, userData, m_Fd, hold};
        try {
            CorvaneAdvS3::NetworkWriteFileReplacing(expectedVersion, path, size, attributes, &HeldSource::Read, &held,
                                                    operation, bytesSent, newVersion, runId, job);
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_Lock);
            --m_Passing;
            throw;
        }
        {
            std::lock_guard<std::mutex> lock(m_Lock);
            --m_Passing;
            ++m_Succeeded;
        }
        Emit(m_Fd, kUploadDone);
    }

private:
    struct HeldSource {
        HTTPDataSourceCallback source;
        void* userData;
        int fd;
        bool hold;

        static bool Read(char* buffer, int* produced, int capacity, void* context)
        {
            HeldSource& self = *static_cast<HeldSource*>(context);
            if (self.hold) {
                Emit(self.fd, kUploadHeld);
                for (;;) {
                    pause();
                }
            }
            return self.source(buffer, produced, capacity, self.userData);
        }
    };

    int m_Fd;
    int m_LetThrough;
    std::mutex m_Lock;
    int m_Succeeded = 0;  // uploads that ended well
    int m_Passing = 0;    // attempts let through and not ended yet
};

// Kills and reaps the child when the test leaves early, so that a failing case leaves no paused
// process behind.
struct ChildGuard {
    pid_t pid;
    ~ChildGuard()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::string Describe(const CVException& e)
{
    std::string out;
    for (const CVException* level = &e; level != nullptr; level = level->nestedException) {
        out += (out.empty() ? "" : " / ") + std::string(GetExceptionCodeName(level->code)) + " " +
               level->errorDetails.GetString();
    }
    return out;
}

struct RunCounts {
    int uploads = 0;
    int downloads = 0;
    int remoteDeletes = 0;
    int localDeletes = 0;
    int64_t plannedBytes = 0;
};

RunCounts RunSync(CorvaneBase* disk, const std::string& root)
{
    BackupDirectoryConfig folder;
    folder.directoryName.value = root.c_str();
    folder.basePath.value = "/sync";
    QueuedSyncOperation operation(SyncFiles, 0, &folder, disk, nullptr, false);
    SyncJob job(&operation, nullptr);
    job.Run();
    RunCounts counts;
    for (const auto& entry : job.GetScanList()) {
        counts.uploads += entry.direction == SyncJob::sdUpload ? 1 : 0;
    }
    counts.downloads = job.GetPlannedDownloads();
    counts.remoteDeletes = static_cast<int>(job.GetRemoteDeleteList().size());
    counts.localDeletes = static_cast<int>(job.GetLocalDeleteList().size());
    counts.plannedBytes = operation.GetPlannedBytes();
    return counts;
}

// Every file below `folder` (paths relative to it, "/a/b.txt") with its content, links and all.
void ListLocal(const std::string& root, const std::string& folder, std::map<std::string, std::string>& files)
{
    for (const std::string& name : testutil::SortedEntries(root + folder)) {
        std::string path = folder + "/" + name;
        struct stat info;
        ASSERT_EQ(0, lstat((root + path).c_str(), &info)) << path;
        if (S_ISDIR(info.st_mode)) {
            ListLocal(root, path, files);
        } else {
            files[path] = S_ISREG(info.st_mode) ? testutil::ReadFile(root + path) : "<not a file>";
        }
    }
}

// Every file below the disk's folder (paths relative to `base`) with its content.
void ListRemote(CorvaneBase& disk, const std::string& base, const std::string& folder,
                std::map<std::string, std::string>& files)
{
    bool found = false;
    DirectoryList* listing = disk.GetDirectoryListing((base + folder).c_str(), &found);
    ASSERT_NE(nullptr, listing) << folder;
    std::vector<std::pair<std::string, bool>> entries;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        std::string path = entry->GetPath();
        entries.push_back({path.substr(path.rfind('/')), entry->isDirectory});
    }
    DeleteDirectoryList(listing);
    for (const auto& entry : entries) {
        std::string path = folder + entry.first;
        if (entry.second) {
            ListRemote(disk, base, path, files);
        } else {
            std::string data;
            disk.ReadFile((base + path).c_str(), bindingtest::AppendData, &data, true, true, 0);
            files[path] = data;
        }
    }
}

class SyncJobKillTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(raw);
        RestoreTask::SetOnlineQueryForTesting([] { return true; });
    }
    void TearDown() override
    {
        RestoreTask::SetOnlineQueryForTesting(nullptr);
        peerS3.Close();
    }

    std::unique_ptr<bindingtest::DiskSettings> Settings(const std::string& cacheFolder)
    {
        auto settings = std::make_unique<bindingtest::DiskSettings>(cacheFolder + "/", bucket, Peer().s3AccessKey,
                                                                    Peer().s3SecretKey, BucketAccountOwnS3, "");
        settings->disk->archiveFlag.value = 0;
        return settings;
    }

    // The killed service: its sync run over the shared cache folder, until the parent kills it.
    // The kill comes before the directory cache's periodic write-back: the cache folder keeps
    // the listings of before the run, without the folders and versions the run stored.
    [[noreturn]] void RunKilledChild(int fd, const std::string& root, int letThrough)
    {
        try {
            auto settings = Settings(cache->Path());
            HoldingDisk disk(fd, letThrough);
            disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
            disk.GetDirectoryCache()->SetCacheCheckInterval(disk.GetDirectoryCache()->GetCacheCheckInterval(), -1);
            RunSync(&disk, root);
            Emit(fd, kRunEnded);
        } catch (...) {
            Emit(fd, kFailed);
        }
        _exit(1);
    }

    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string bucket;
    std::unique_ptr<TempDir> cache;
};

TEST_F(SyncJobKillTest, KilledWhileSeveralUploadsAreUnderWayTheNextRunFinishesWithNothingLost)
{
    struct Case {
        const char* what;
        int letThrough;  // uploads that end before the others are held
    };
    // 24 uploads in the killed run: 6 changed files and 18 new ones.
    const Case cases[] = {
        {"killed with the first eight uploads under way", 0},
        {"killed with ten uploads done and eight under way", 10},
        {"killed with the last three uploads under way", 21},
    };
    for (const Case& killCase : cases) {
        SCOPED_TRACE(killCase.what);
        std::string phase = "set-up";
        auto runCase = [&] {
            bucket = peerS3.NewBucket(raw, corvane_test::SwiftPeer::UniqueName("synckill"));
            cache = std::make_unique<TempDir>();
            TempDir folder;
            const std::string root = folder.Path();

            // What each file should hold in the end (paths below the sync folder).
            std::map<std::string, std::string> expected;
            auto put = [&](const std::string& name, int generation, int64_t time) {
                expected[name] = ContentOf(name, generation);
                PutLocal(root + name, expected[name], time);
            };
            for (int i = 0; i < 12; ++i) {
                put("/d" + std::to_string(i % 3) + "/old" + std::to_string(i) + ".bin", 0, kFirstTime);
            }
            {
                auto settings = Settings(cache->Path());
                CorvaneAdvS3 disk;
                disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
                ASSERT_TRUE(disk.Configured());
                RunSync(&disk, root);
                disk.Shutdown();
            }
            // Changed and new files here; new files on the disk.
            for (int i = 0; i < 12; i += 2) {
                put("/d" + std::to_string(i % 3) + "/old" + std::to_string(i) + ".bin", 1, kChangedTime);
            }
            for (int i = 0; i < 18; ++i) {
                put("/d" + std::to_string(i % 4) + "/sub/new" + std::to_string(i) + ".bin", 0, kChangedTime);
            }
            {
                // Through the same disk (as its drive writes them): its cached listings know them.
                auto settings = Settings(cache->Path());
                CorvaneAdvS3 writer;
                writer.SetInitialConfiguration(settings->disk, nullptr, nullptr);
                for (int i = 0; i < 3; ++i) {
                    std::string name = "/d" + std::to_string(i) + "/other" + std::to_string(i) + ".bin";
                    expected[name] = ContentOf(name, 0);
                    writer.CreateDirectoryRecursive(("/sync/d" + std::to_string(i)).c_str(), 0);
                    bindingtest::PatternSource source(expected[name], static_cast<int64_t>(expected[name].size()));
                    CStr attributes;
                    attributes.SetInt64KV("mtime", static_cast<long>(kRemoteTime));
                    writer.WriteFile(("/sync" + name).c_str(), source.size, bindingtest::PatternSource::Read, &source,
                                     true, true, &attributes, nullptr, nullptr, 0, nullptr);
                }
                writer.GetDirectoryCache()->FlushDirtyDirectories();
                writer.Shutdown();
            }

            int pipeFds[2];
            ASSERT_EQ(0, pipe(pipeFds));
            pid_t child = fork();
            ASSERT_NE(-1, child);
            if (child == 0) {
                close(pipeFds[0]);
                RunKilledChild(pipeFds[1], root, killCase.letThrough);
            }
            ChildGuard guard{child};
            close(pipeFds[1]);
            const int heldWanted = std::min(8, 24 - killCase.letThrough);
            int done = 0;
            int held = 0;
            while (done < killCase.letThrough || held < heldWanted) {
                pollfd waitFor = {pipeFds[0], POLLIN, 0};
                ASSERT_EQ(1, poll(&waitFor, 1, 300000)) << "the child went silent";
                char event = 0;
                ASSERT_EQ(1, read(pipeFds[0], &event, 1)) << "the child ended";
                ASSERT_NE(kFailed, event);
                ASSERT_NE(kRunEnded, event) << "the run ended before it was killed";
                done += event == kUploadDone ? 1 : 0;
                held += event == kUploadHeld ? 1 : 0;
            }
            EXPECT_EQ(killCase.letThrough, done);
            kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(child, waitpid(child, &status, 0));
            guard.pid = -1;
            close(pipeFds[0]);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

            // The restarted service: a new disk object over the same cache folder, and the run again.
            RunCounts further;
            {
                auto settings = Settings(cache->Path());
                CorvaneAdvS3 disk;
                disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
                ASSERT_TRUE(disk.Configured());
                phase = "the run after the kill";
                RunSync(&disk, root);
                phase = "the further run";
                further = RunSync(&disk, root);
                disk.Shutdown();
            }
            EXPECT_EQ(0, further.uploads + further.downloads + further.remoteDeletes + further.localDeletes);
            EXPECT_EQ(0, further.plannedBytes);

            std::map<std::string, std::string> local;
            ListLocal(root, "", local);
            EXPECT_EQ(1u, local.erase("/.sync.db"));
            local.erase("/.sync.db-journal");
            for (const auto& file : expected) {
                auto found = local.find(file.first);
                ASSERT_TRUE(found != local.end()) << file.first << " is missing here";
                EXPECT_TRUE(found->second == file.second) << file.first << " holds something else here";
                local.erase(found);
            }
            for (const auto& extra : local) {
                ADD_FAILURE() << "unexpected file here: " << extra.first;
            }

            std::map<std::string, std::string> remote;
            {
                TempDir readerCache;
                auto settings = Settings(readerCache.Path());
                CorvaneAdvS3 reader;
                reader.SetInitialConfiguration(settings->disk, nullptr, nullptr);
                phase = "reading the disk back";
                ListRemote(reader, "/sync", "", remote);
                reader.Shutdown();
            }
            for (const auto& file : expected) {
                auto found = remote.find(file.first);
                ASSERT_TRUE(found != remote.end()) << file.first << " is missing on the disk";
                EXPECT_TRUE(found->second == file.second) << file.first << " holds something else on the disk";
                remote.erase(found);
            }
            for (const auto& extra : remote) {
                ADD_FAILURE() << "unexpected file on the disk: " << extra.first;
            }

            SyncDB db;
            db.Open((root + "/.sync.db").c_str());
            for (const auto& file : expected) {
                struct stat info;
                ASSERT_EQ(0, lstat((root + file.first).c_str(), &info));
                EXPECT_EQ(static_cast<int64_t>(info.st_mtime), db.GetLastModified((root + file.first).c_str()))
                    << file.first;
                EXPECT_FALSE(db.IsFileInProgress((root + file.first).c_str())) << file.first;
            }
        };
        try {
            runCase();
        } catch (const CVException& e) {
            ADD_FAILURE() << "thrown in " << phase << ": " << Describe(e);
        }
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
