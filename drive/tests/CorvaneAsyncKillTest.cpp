// The write-back queue killed at random points while it uploads to the local Swift peer (S3):
// 200 files are queued, then a series of child processes each resumes the queue over the same
// cache folder, queues a few rewrites and is killed with SIGKILL after a random number of
// events (a write returned, an upload begun or done, an operation removed). A last child runs
// the queue to its end. Then a disk object with caches of its own reads the bucket back: every
// file is there once, with the content of its last write that returned, and every stored object
// belongs to exactly one file.
//
// The whole series is 20 kills over 200 files, and each round costs a child and its uploads; so
// a run takes a seeded share of the rounds between the first and the last kill, always with the
// boundary kill points (after the first event, inside the first upload, after the 30th event),
// and queues as many files as keep its kills inside as long a queue (tests/support/CaseSample.h;
// CORVANE_TEST_SHARE=1 runs the whole series). The queue runs several uploads at once: one round
// is always killed while two or more of them are under way.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BindingTestSupport.h"
#include "CaseSample.h"
#include "CorvaneAsync.h"
#include "CorvaneAsyncTestSupport.h"
#include "CorvaneBindings.h"
#include "FoundationTestUtil.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"

namespace {

using bindingtest::DiskSettings;
using corvane_test::SwiftPeer;

// With every round run: 200 files and 20 kills. A sampled run queues 10 files for each round it
// runs (at least 60), so that its kills meet as long a queue as the whole series does.
const int kFiles = 200;
const int kFilesPerRound = 10;
const int kKills = 20;
const int kRewritesPerRound = 5;

// Events a child reports to the parent, one byte each.
const char kWriteReturned = 'W';
const char kQueued = 'Q';
const char kUploadBegun = 'U';
const char kUploadDone = 'D';
const char kRemoved = 'R';
const char kQueueEmpty = 'E';
const char kFailed = 'X';

void Emit(int fd, char event)
{
    if (write(fd, &event, 1) != 1) {
        _exit(4);
    }
}

std::string PathOf(int file)
{
    char path[32];
    snprintf(path, sizeof(path), "/f%03d.txt", file);
    return path;
}

// Sizes vary from a few bytes to 16 KiB, so that a kill can land inside a transfer.
std::string ContentOf(int file, int generation)
{
    std::string head = "file " + std::to_string(file) + " generation " + std::to_string(generation) + "\n";
    size_t size = static_cast<size_t>((file * 7919 + generation * 104729) % 16384) + head.size();
    std::string content = head;
    while (content.size() < size) {
        content += static_cast<char>('a' + (content.size() + static_cast<size_t>(file)) % 26);
    }
    return content;
}

// The 2.0 disk on the peer that tells the parent when each upload begins and ends.
class ReportingDisk : public CorvaneAdvS3 {
public:
    explicit ReportingDisk(int fd) : m_Fd(fd) {}
    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override
    {
        Emit(m_Fd, kUploadBegun);
        CorvaneAdvS3::WriteFile(path, size, source, userData, noCache, untracked, attributes, bytesSent, etag, runId,
                                job);
        Emit(m_Fd, kUploadDone);
    }

private:
    int m_Fd;
};

class CorvaneAsyncKillTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(raw);
        bucket = peerS3.NewBucket(raw, SwiftPeer::UniqueName("async"));
    }
    void TearDown() override { peerS3.Close(); }

    std::unique_ptr<DiskSettings> Settings(const testutil::TempDir& cache)
    {
        auto settings = std::make_unique<DiskSettings>(cache.Path() + "/", bucket, Peer().s3AccessKey,
                                                       Peer().s3SecretKey, BucketAccountOwnS3, "");
        settings->disk->archiveFlag.value = 0;
        return settings;
    }

    // The child's whole life: resume the queue, queue the writes, report, and either wait to be
    // killed or (the last child) run the queue to its end and stop cleanly.
    [[noreturn]] void RunChild(int fd, const std::vector<std::pair<int, int>>& writes, bool last)
    {
        try {
            auto settings = Settings(cache);
            ReportingDisk disk(fd);
            disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
            CorvaneAsync layer;
            layer.SetOnlineQueryForTesting([](bool) { return true; });
            layer.SetAfterRemoveHookForTesting([fd](int64_t) { Emit(fd, kRemoved); });
            layer.Init(&disk);
            for (const auto& write : writes) {
                asynctest::Write(layer, PathOf(write.first).c_str(), ContentOf(write.first, write.second));
                Emit(fd, kWriteReturned);
            }
            Emit(fd, kQueued);
            if (!threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }, 300000)) {
                Emit(fd, kFailed);
                _exit(2);
            }
            if (last) {
                layer.Shutdown();
                disk.Shutdown();
            }
            Emit(fd, kQueueEmpty);
            if (last) {
                _exit(0);
            }
            for (;;) {
                pause();
            }
        } catch (...) {
            Emit(fd, kFailed);
        }
        _exit(1);
    }

    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string bucket;
    testutil::TempDir cache;
};

TEST_F(CorvaneAsyncKillTest, KilledAtRandomPointsWhileUploadingEveryFileArrivesOnceWithItsLastContent)
{
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    corvane_test::CaseSample sample(0.15);
    SCOPED_TRACE(sample.Describe());

    // Which rounds run and where each is killed: after killAfter events; the second round at
    // the first upload that begins (a kill inside a transfer), the third once two uploads are
    // under way at once, the last killed round after 30.
    // The first round (which queues every file) and the last (which runs the queue to its end)
    // always run, as do the boundary kills; the rounds between are sampled.
    struct Round {
        int round;
        int killAfter;
        bool atFirstUpload;
        bool atSeveralUploads;
    };
    std::vector<Round> rounds;
    for (int round = 0; round <= kKills; ++round) {
        const int drawn = sample.Uniform(1, 30);
        int killAfter = round == 0 ? 1 : (round == 1 || round == kKills - 1) ? 30 : drawn;
        if (round == 2) {
            killAfter = INT_MAX;  // killed by the uploads under way instead
        }
        if (sample.Take(round <= 2 || round >= kKills - 1)) {
            rounds.push_back({round, killAfter, round == 1, round == 2});
        }
    }
    const int files = std::min(kFiles, std::max(60, kFilesPerRound * static_cast<int>(rounds.size())));

    // What each file may hold in the end: its last write that returned, or a write that was
    // under way when its process was killed.
    std::vector<std::set<std::string>> acceptable(files);
    int generation = 0;
    int killsDuringUploads = 0;
    int killsDuringSeveralUploads = 0;
    for (const Round& planned : rounds) {
        const int round = planned.round;
        const int killAfter = planned.killAfter;
        const bool atFirstUpload = planned.atFirstUpload;
        const bool atSeveralUploads = planned.atSeveralUploads;
        const bool last = round == kKills;
        std::vector<std::pair<int, int>> writes;
        if (round == 0) {
            for (int file = 0; file < files; ++file) {
                writes.push_back({file, 0});
            }
        } else if (!last) {
            ++generation;
            for (int i = 0; i < kRewritesPerRound; ++i) {
                writes.push_back({static_cast<int>((round * 37 + i * 11) % files), generation});
            }
        }
        int pipeFds[2];
        ASSERT_EQ(0, pipe(pipeFds));
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            close(pipeFds[0]);
            RunChild(pipeFds[1], writes, last);
        }
        close(pipeFds[1]);

        // The first round's writes all return before any kill; later rounds may be killed
        // while they queue.
        int events = 0;
        int uploadsUnderWay = 0;
        size_t returned = 0;
        bool queued = false;
        bool empty = false;
        char event = 0;
        for (;;) {
            pollfd waitFor = {pipeFds[0], POLLIN, 0};
            ASSERT_EQ(1, poll(&waitFor, 1, 300000)) << "round " << round << ": the child went silent";
            if (read(pipeFds[0], &event, 1) != 1) {
                break;
            }
            ASSERT_NE(kFailed, event) << "round " << round;
            if (event == kWriteReturned) {
                const auto& write = writes[returned++];
                acceptable[write.first] = {ContentOf(write.first, write.second)};
            }
            queued = queued || event == kQueued;
            empty = empty || event == kQueueEmpty;
            uploadsUnderWay += event == kUploadBegun ? 1 : event == kUploadDone ? -1 : 0;
            if (last || (round == 0 && !queued)) {
                if (empty) {
                    break;
                }
                continue;
            }
            if (++events >= killAfter || empty || (atFirstUpload && event == kUploadBegun) ||
                (atSeveralUploads && uploadsUnderWay >= 2)) {
                break;
            }
        }
        if (!last) {
            killsDuringUploads += event == kUploadBegun ? 1 : 0;
            killsDuringSeveralUploads += uploadsUnderWay >= 2 ? 1 : 0;
            kill(child, SIGKILL);
            // The child ran on until the kill landed: writes whose return it reported after the
            // last event read here returned all the same, and their content is the file's now.
            while (read(pipeFds[0], &event, 1) == 1) {
                if (event == kWriteReturned) {
                    const auto& write = writes[returned++];
                    acceptable[write.first] = {ContentOf(write.first, write.second)};
                }
                queued = queued || event == kQueued;
            }
            if (!queued && returned < writes.size()) {
                // Killed while staging this write: it may or may not have been queued.
                const auto& write = writes[returned];
                acceptable[write.first].insert(ContentOf(write.first, write.second));
            }
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        close(pipeFds[0]);
        if (last) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the last child failed";
        } else {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round;
        }
    }
    EXPECT_GT(killsDuringUploads, 0);
    EXPECT_GT(killsDuringSeveralUploads, 0);

    // A disk object with caches of its own reads everything back. Each file is at its path
    // once, with its last content, and nothing else is listed: a kill inside the disk's own
    // replacement of a file, after it wrote the new pointer and before it deleted the old one,
    // is finished by the next start, never left as a second entry "<name>-<marker>.txt".
    testutil::TempDir readerCache;
    {
        auto settings = std::make_unique<DiskSettings>(readerCache.Path() + "/", bucket, Peer().s3AccessKey,
                                                       Peer().s3SecretKey, BucketAccountOwnS3, "");
        CorvaneAdvS3 reader;
        reader.SetInitialConfiguration(settings->disk, nullptr, nullptr);
        std::map<std::string, int64_t> listed;
        DirectoryList* listing = reader.GetDirectoryListing("", nullptr);
        for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            EXPECT_TRUE(listed.insert({entry->GetPath(), entry->size}).second) << "listed twice: " << entry->GetPath();
        }
        DeleteDirectoryList(listing);
        for (int file = 0; file < files; ++file) {
            const std::string path = PathOf(file);
            ASSERT_EQ(1u, listed.count(path)) << path << " is missing";
            const std::string content = asynctest::Read(reader, path.c_str());
            EXPECT_EQ(1u, acceptable[file].count(content))
                << path << " holds " << content.substr(0, content.find('\n'));
            EXPECT_EQ(static_cast<int64_t>(content.size()), listed[path]) << path;
            listed.erase(path);
        }
        for (const auto& extra : listed) {
            ADD_FAILURE() << "unexpected entry " << extra.first;
        }
        reader.Shutdown();
    }

    // Every pointer names stored content; content that no pointer names was cut off by a kill
    // between the disk's content upload and its pointer (the consistency check files it).
    std::set<std::string> pointerMarkers;
    std::set<std::string> contentMarkers;
    int pointers = 0;
    for (const std::string& name : bindingtest::ListRaw(raw)) {
        std::vector<std::string> parts;
        for (size_t start = 0, slash;; start = slash + 1) {
            slash = name.find('/', start);
            parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
            if (slash == std::string::npos) {
                break;
            }
        }
        if (name == "0.dir") {
            continue;
        }
        if (parts.size() == 3 && parts[0] == "FILES") {
            contentMarkers.insert(parts[1]);
        } else if (parts.size() >= 6 && parts[2] == "file") {
            ++pointers;
            EXPECT_TRUE(pointerMarkers.insert(parts[1]).second) << "two pointers of one marker: " << name;
        } else {
            ADD_FAILURE() << "unexpected object " << name;
        }
    }
    EXPECT_EQ(files, pointers);
    int unreferenced = 0;
    for (const std::string& marker : pointerMarkers) {
        EXPECT_EQ(1u, contentMarkers.count(marker)) << "a pointer without content: " << marker;
    }
    for (const std::string& marker : contentMarkers) {
        unreferenced += pointerMarkers.count(marker) == 0 ? 1 : 0;
    }
    printf("kills inside an upload: %d, while several ran: %d; unreferenced content objects: %d\n",
           killsDuringUploads, killsDuringSeveralUploads, unreferenced);
}

// The state a kill can leave inside the disk's replacement of a file: the new version's pointer
// is written and the old one deleted, but the cached listing in the cache folder still shows the
// old version, and the write's row is still queued. A second disk object over its own cache
// folder, which never writes its listings back, plays the cut-off process. The layer restarted
// over the first cache folder runs the write again and then a newer one: in the end the file has
// one version, the newest, and no version of the cut-off write is left beside it (which a listing
// could prefer to the newest when both fall into one second).
TEST_F(CorvaneAsyncKillTest, WriteCutOffBeforeTheCachedListingShowedItIsRunAgainOverTheStoredVersion)
{
    auto settings = Settings(cache);
    CorvaneAdvS3 disk;
    disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
    // No check of the cached listings against the storage during the test.
    disk.GetDirectoryCache()->SetCacheCheckInterval(3600, disk.GetDirectoryCache()->GetFlushInterval());
    {
        CorvaneAsync layer;
        layer.SetOnlineQueryForTesting([](bool) { return true; });
        layer.Init(&disk);
        asynctest::Write(layer, "/f.txt", "version one");
        ASSERT_TRUE(threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }, 60000));
        layer.Shutdown();
    }
    {
        // Queued and not run: the row stays for the next start.
        threadtest::FakeThreadClock clock;
        CorvaneAsync layer;
        layer.SetOnlineQueryForTesting([](bool) { return false; });
        layer.Init(&disk);
        asynctest::Write(layer, "/f.txt", "version two");
        layer.Shutdown();
        ASSERT_EQ(1, layer.GetQueuedOperationCount());
    }
    {
        testutil::TempDir otherCache;
        auto otherSettings = Settings(otherCache);
        CorvaneAdvS3 cutOff;
        cutOff.SetInitialConfiguration(otherSettings->disk, nullptr, nullptr);
        cutOff.GetDirectoryCache()->SetCacheCheckInterval(3600, -1);
        asynctest::Write(cutOff, "/f.txt", "version two");
        cutOff.Shutdown();
    }
    {
        CorvaneAsync layer;
        layer.SetOnlineQueryForTesting([](bool) { return true; });
        layer.Init(&disk);
        asynctest::Write(layer, "/f.txt", "version three");
        ASSERT_TRUE(threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }, 60000));
        layer.Shutdown();
    }
    disk.Shutdown();

    int pointers = 0;
    for (const std::string& name : bindingtest::ListRaw(raw)) {
        pointers += name.find("/file/") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(1, pointers);
    testutil::TempDir readerCache;
    auto readerSettings = Settings(readerCache);
    CorvaneAdvS3 reader;
    reader.SetInitialConfiguration(readerSettings->disk, nullptr, nullptr);
    std::vector<std::string> listed;
    DirectoryList* listing = reader.GetDirectoryListing("", nullptr);
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        listed.push_back(entry->GetPath());
    }
    DeleteDirectoryList(listing);
    EXPECT_EQ(std::vector<std::string>{"/f.txt"}, listed);
    EXPECT_EQ("version three", asynctest::Read(reader, "/f.txt"));
    reader.Shutdown();
}

}  // namespace
