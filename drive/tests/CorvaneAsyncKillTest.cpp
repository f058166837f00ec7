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
//
// A kill between the two storage steps of a queued move (its new name stored, its old one not
// yet removed): the next process runs the move again and finishes it, for a file and for a
// folder with files.
//
// The same kills during the ranged fetch of a large file that is read through the layer while
// a write of another file waits in the queue beside it: the next process over the same cache
// folder reads the file whole with its stored content (the new one when another client
// replaced it meanwhile), never the cut cache file, and the cache folder keeps no leftover of it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BindingTestSupport.h"
#include "CaseSample.h"
#include "ContentFetch.h"
#include "CorvaneAsync.h"
#include "CorvaneAsyncTestSupport.h"
#include "CorvaneBindings.h"
#include "FoundationTestUtil.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"
#include "VelmorFuseTestSupport.h"
#include "VelmorOnlineCheck.h"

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

// ---------------------------------------------------------------------------------------------
// Kills during a ranged fetch

// The ranges of a fetch here, four at once; a file has kRanges of them (and a few bytes more),
// and those from kHeldFrom on never get their answer in the killed process.
const int64_t kRange = 256 * 1024;
const int kRanges = 10;
const int kHeldFrom = 6;
const int kPieceEvents = 64 * 1024;

const char kOpened = 'O';
const char kRangeBegun = 'B';
const char kRangePiece = 'P';
const char kRangeDone = 'd';
const char kRangeHeld = 'H';
const char kRangeRead = 'r';
const char kAllRead = 'A';

// The 2.0 disk on the peer that tells the parent of each range it fetches (begun, every
// kPieceEvents bytes in, done) and holds the ranges from kHeldFrom on for ever.
class RangeReportingDisk : public CorvaneAdvS3 {
public:
    explicit RangeReportingDisk(int fd) : m_Fd(fd) {}
    void NetworkReadFileRange(const char* path, CStr& objectName, CStr& etag, int64_t begin, int64_t end,
                              const char* version, HTTPDataReceivedCallback callback, HTTPHeadersCallback headers,
                              void* userData) override
    {
        if (begin / kRange >= kHeldFrom) {
            Emit(m_Fd, kRangeHeld);
            for (;;) {
                pause();
            }
        }
        Emit(m_Fd, kRangeBegun);
        Relay relay{m_Fd, callback, headers, userData, 0};
        CorvaneAdvS3::NetworkReadFileRange(path, objectName, etag, begin, end, version, &Relay::Data, &Relay::Headers,
                                           &relay);
        Emit(m_Fd, kRangeDone);
    }

private:
    // Passes the answer on to the fetch, telling the parent of each piece.
    struct Relay {
        int fd;
        HTTPDataReceivedCallback data;
        HTTPHeadersCallback headers;
        void* userData;
        int64_t received;

        static void Data(const char* bytes, int length, const HTTPDataReceivedContext& context)
        {
            Relay& relay = *static_cast<Relay*>(context.userData);
            HTTPDataReceivedContext forFetch = context;
            forFetch.userData = relay.userData;
            relay.data(bytes, length, forFetch);
            const int64_t before = relay.received;
            relay.received += length;
            if (before / kPieceEvents != relay.received / kPieceEvents) {
                Emit(relay.fd, kRangePiece);
            }
        }
        static void Headers(int status, int64_t totalLength, CStr block, void* context)
        {
            Relay& relay = *static_cast<Relay*>(context);
            relay.headers(status, totalLength, block, relay.userData);
        }
    };

    int m_Fd;
};

// The content files in the cache folder ("cf-<id>.tmp", at any depth) that no row of the cache
// database names, and the bytes of all content files.
struct CacheFolderFiles {
    std::vector<std::string> unnamed;
    int64_t bytes = 0;
};

CacheFolderFiles g_Walk;
CacheDB* g_WalkDatabase = nullptr;

int VisitCacheFile(const char* path, const struct stat* status, int type, struct FTW* walk)
{
    const char* name = path + walk->base;
    long long id = 0;
    char tail[8] = {};
    if (type != FTW_F || sscanf(name, "cf-%lld%7s", &id, tail) != 2 || strcmp(tail, ".tmp") != 0) {
        return 0;
    }
    g_Walk.bytes += static_cast<int64_t>(status->st_size);
    CacheEntry* entry = g_WalkDatabase->GetCacheEntryByID(id);
    if (entry == nullptr) {
        g_Walk.unnamed.push_back(name);
    } else {
        g_WalkDatabase->ReleaseCacheEntry(entry);
    }
    return 0;
}

CacheFolderFiles ContentFilesIn(const std::string& folder, CacheDB& database)
{
    g_Walk = CacheFolderFiles();
    g_WalkDatabase = &database;
    nftw(folder.c_str(), &VisitCacheFile, 16, FTW_PHYS);
    g_WalkDatabase = nullptr;
    return g_Walk;
}

// The threads of this process by id, each with its name.
std::map<std::string, std::string> ThreadsOfThisProcess()
{
    std::map<std::string, std::string> threads;
    DIR* tasks = opendir("/proc/self/task");
    while (tasks != nullptr) {
        const dirent* entry = readdir(tasks);
        if (entry == nullptr) {
            break;
        }
        const std::string id = entry->d_name;
        if (id != "." && id != "..") {
            std::string name;
            std::ifstream comm("/proc/self/task/" + id + "/comm");
            std::getline(comm, name);
            threads[id] = name;
        }
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return threads;
}

// The threads running now that were not among `before`, as "<id> (<name>)".
std::string ThreadsSince(const std::map<std::string, std::string>& before)
{
    std::string since;
    for (const auto& thread : ThreadsOfThisProcess()) {
        if (before.count(thread.first) == 0) {
            since += (since.empty() ? "" : ", ") + thread.first + " (" + thread.second + ")";
        }
    }
    return since;
}

// Reads a fetch's content whole once the download has ended.
std::string ReadFetched(ContentFetch& fetch)
{
    fetch.WaitFor(0, INT64_MAX);
    std::string content;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fetch.Descriptor(), buffer, sizeof(buffer), at);
        if (got <= 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(got));
        at += got;
    }
    return content;
}

class CorvaneAsyncFetchKillTest : public CorvaneAsyncKillTest {
protected:
    // The child: queues the side file's write, then opens the large file and reads its ranges
    // before kHeldFrom one by one, checking each, and waits to be killed.
    [[noreturn]] void RunFetchChild(int fd, const std::string& path, const std::string& content,
                                    const std::string& sidePath, const std::string& side)
    {
        try {
            auto settings = Settings(cache);
            RangeReportingDisk disk(fd);
            disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
            disk.SetFetchRangesForTesting(kRange, 4);
            CorvaneAsync layer;
            layer.SetOnlineQueryForTesting([](bool) { return true; });
            layer.Init(&disk);
            asynctest::Write(layer, sidePath.c_str(), side);
            Emit(fd, kWriteReturned);
            std::unique_ptr<ContentFetch> fetch = layer.FetchContent(path.c_str(), false, 0);
            if (fetch == nullptr) {
                Emit(fd, kFailed);
                _exit(2);
            }
            Emit(fd, kOpened);
            for (int range = 0; range < kHeldFrom; ++range) {
                const int64_t begin = range * kRange;
                fetch->WaitFor(begin, begin + kRange);
                std::string got(static_cast<size_t>(kRange), '\0');
                if (pread(fetch->Descriptor(), &got[0], got.size(), begin) != kRange ||
                    got != content.substr(static_cast<size_t>(begin), got.size())) {
                    Emit(fd, kFailed);
                    _exit(3);
                }
                Emit(fd, kRangeRead);
            }
            Emit(fd, kAllRead);
            for (;;) {
                pause();
            }
        } catch (...) {
            Emit(fd, kFailed);
        }
        _exit(1);
    }
};

TEST_F(CorvaneAsyncFetchKillTest, KilledDuringARangedFetchTheNextProcessReadsTheStoredVersionWholeAndLosesNoWrite)
{
    // Threads the process runs before the test begins (a sanitizer's or the test runner's own)
    // belong to none of the clients here, and no client's lock can be held by them at a fork.
    const std::map<std::string, std::string> threadsBefore = ThreadsOfThisProcess();
    if (threadsBefore.size() > 1) {
        std::cerr << "threads running before the test began, left out of the fork checks: " << ThreadsSince({})
                  << std::endl;
    }
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    corvane_test::CaseSample sample(1.0);
    SCOPED_TRACE(sample.Describe());
    const int rounds = 6;
    const size_t size = static_cast<size_t>(kRanges * kRange + 123);

    // Every file is stored before the first child lists the folder; another client (a disk of
    // its own) writes them, and replaces some of them later.
    testutil::TempDir writerCache;
    // The other client runs only between the children: a thread of its own that held a lock
    // when a child was forked would leave the child waiting for that lock for ever.
    auto asWriter = [&](const std::function<void(CorvaneAdvS3&)> write) {
        auto writerSettings = Settings(writerCache);
        CorvaneAdvS3 writer;
        writer.SetInitialConfiguration(writerSettings->disk, nullptr, nullptr);
        write(writer);
        // As its listing thread does once online: its changes become visible to the clients
        // that check their listings.
        writer.GetDirectoryCache()->FlushDirtyDirectories();
        writer.Shutdown();
    };
    auto bigPath = [](int round) { return "/big" + std::to_string(round) + ".bin"; };
    std::vector<std::string> stored;
    asWriter([&](CorvaneAdvS3& writer) {
        for (int round = 0; round < rounds; ++round) {
            stored.push_back(fusetest::Pattern(size, static_cast<unsigned>(round)));
            asynctest::Write(writer, bigPath(round).c_str(), stored.back());
        }
    });

    int killsInsideARange = 0;
    int killsWithRangesInAndOut = 0;
    int staleReadsFailed = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string path = bigPath(round);
        const std::string sidePath = "/side" + std::to_string(round) + ".txt";
        const std::string side = "written beside the fetch in round " + std::to_string(round) + "\n" +
                                 fusetest::Pattern(100000, 1000u + static_cast<unsigned>(round));
        // Round 0 is killed inside its first range, round 1 once every range before the held
        // ones is in and read; the others after a drawn number of events. Odd rounds find the
        // file replaced by the other client when they start again.
        sample.Take(true);
        const int drawn = sample.Uniform(1, 40);
        const bool atFirstPiece = round == 0;
        const int killAfter = round == 1 ? INT_MAX : drawn;
        const bool replaced = round % 2 == 1;

        // A request of the other client that failed on a loaded machine starts the process's
        // online re-check, which runs until a check is good (never: its host is a closed port).
        VelmorOnlineCheck::Instance().ResetForTesting();
        // A joined thread can still be listed for a moment while the kernel finishes its exit.
        EXPECT_TRUE(threadtest::WaitUntil([&] { return ThreadsSince(threadsBefore).empty(); }))
            << "threads of this test left running meet the fork: " << ThreadsSince(threadsBefore);
        int pipeFds[2];
        ASSERT_EQ(0, pipe(pipeFds));
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            close(pipeFds[0]);
            RunFetchChild(pipeFds[1], path, stored[round], sidePath, side);
        }
        close(pipeFds[1]);
        // A failed expectation below leaves no child waiting for ever.
        struct Reaper {
            pid_t child;
            ~Reaper()
            {
                if (child > 0) {
                    kill(child, SIGKILL);
                    waitpid(child, nullptr, 0);
                }
            }
        } reaper{child};
        int events = 0;
        int rangesBegun = 0;
        int rangesDone = 0;
        bool opened = false;
        char event = 0;
        for (;;) {
            pollfd waitFor = {pipeFds[0], POLLIN, 0};
            ASSERT_EQ(1, poll(&waitFor, 1, 120000)) << "the child went silent";
            ASSERT_EQ(1, read(pipeFds[0], &event, 1)) << "the child ended";
            ASSERT_NE(kFailed, event);
            opened = opened || event == kOpened;
            rangesBegun += event == kRangeBegun ? 1 : 0;
            rangesDone += event == kRangeDone ? 1 : 0;
            // The write has returned before the fetch starts: its content must never be lost.
            if (!opened) {
                continue;
            }
            if (++events >= killAfter || event == kAllRead || (atFirstPiece && event == kRangePiece)) {
                break;
            }
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        reaper.child = 0;
        close(pipeFds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        killsInsideARange += rangesBegun > rangesDone ? 1 : 0;
        killsWithRangesInAndOut += rangesDone > 0 && rangesDone < kRanges ? 1 : 0;

        std::string current = stored[round];
        if (replaced) {
            // A new version of another length: a stitch of the old cut bytes and the new ones
            // shows at once.
            current = fusetest::Pattern(size + static_cast<size_t>(kRange / 2), 500u + static_cast<unsigned>(round));
            asWriter([&](CorvaneAdvS3& writer) { asynctest::Write(writer, path.c_str(), current); });
        }

        // The next process over the same cache folder.
        auto settings = Settings(cache);
        CorvaneAdvS3 disk;
        disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
        disk.SetFetchRangesForTesting(kRange, 4);
        {
            CacheEntry* entry = disk.GetCacheDB()->GetCacheEntry(path.c_str());
            EXPECT_EQ(nullptr, entry) << "the cut fetch was filed as the file's content";
            if (entry != nullptr) {
                disk.GetCacheDB()->ReleaseCacheEntry(entry);
            }
        }
        CacheFolderFiles files = ContentFilesIn(cache.Path(), *disk.GetCacheDB());
        EXPECT_EQ(std::vector<std::string>{}, files.unnamed) << "content files of no cache entry";
        {
            CorvaneAsync layer;
            layer.SetOnlineQueryForTesting([](bool) { return true; });
            layer.Init(&disk);
            // Read as the mount reads a file opened for reading: the fetch, and the read of the
            // whole file when the fetch failed.
            auto read = [&](std::string& failure) {
                std::string got;
                try {
                    std::unique_ptr<ContentFetch> fetch = layer.FetchContent(path.c_str(), false, 0);
                    got = fetch != nullptr ? ReadFetched(*fetch) : asynctest::Read(layer, path.c_str());
                } catch (CVException& e) {
                    failure = e.errorDetails.GetString();
                    try {
                        got = asynctest::Read(layer, path.c_str());
                        failure.clear();
                    } catch (CVException& again) {
                        failure = again.errorDetails.GetString();
                    }
                }
                return got;
            };
            std::string failure;
            std::string got = read(failure);
            if (replaced && !failure.empty()) {
                // The folder's listing that the killed process cached still names the replaced
                // version, which is gone from the store: the read fails (never with bytes of the
                // old version) until the listing is checked again, as it is once its check
                // interval has passed.
                ++staleReadsFailed;
                disk.GetDirectoryCache()->ExpireDirectoryCache();
                failure.clear();
                got = read(failure);
            }
            EXPECT_EQ("", failure) << "the read failed";
            EXPECT_EQ(current.size(), got.size());
            EXPECT_TRUE(got == current) << "the file does not read as its stored version"
                                        << (got == stored[round] ? " (the old one)" : "");
            EXPECT_TRUE(threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }));
            layer.Shutdown();
        }
        // Whatever the killed processes left, the folder holds the contents of its entries
        // only: the files read whole so far and the side files' uploaded contents.
        files = ContentFilesIn(cache.Path(), *disk.GetCacheDB());
        EXPECT_EQ(std::vector<std::string>{}, files.unnamed) << "content files of no cache entry";
        EXPECT_EQ(disk.GetFileCache()->GetCurrentSize(), files.bytes);
        disk.Shutdown();

        // Another client sees the side file with its content.
        testutil::TempDir readerCache;
        auto readerSettings = Settings(readerCache);
        CorvaneAdvS3 reader;
        reader.SetInitialConfiguration(readerSettings->disk, nullptr, nullptr);
        std::string sideRead;
        try {
            sideRead = asynctest::Read(reader, sidePath.c_str());
        } catch (CVException& e) {
            sideRead = "<error " + std::to_string(e.code) + ">";
        }
        EXPECT_EQ(side.size(), sideRead.size());
        EXPECT_TRUE(sideRead == side) << "the write beside the fetch was lost";
        reader.Shutdown();
    }
    EXPECT_GT(killsInsideARange, 0);
    EXPECT_GT(killsWithRangesInAndOut, 0);
    printf("kills inside a range: %d, with some ranges in and others not: %d of %d; reads of a replaced file "
           "that failed before its listing was checked again: %d\n",
           killsInsideARange, killsWithRangesInAndOut, rounds, staleReadsFailed);
}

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

// ---------------------------------------------------------------------------------------------
// A kill between the two steps of a move

const char kOldNameRemoval = 'M';

// The storage request of the child that is killed inside a move: passes every call on, and
// at the first removal of a pointer (a move's second step; contents are never removed by a
// move) tells the parent and stops there until the kill.
class StopAtPointerRemoval : public BaseStorageRequest {
public:
    StopAtPointerRemoval(BaseStorageRequest* inner, int fd) : m_Inner(inner), m_Fd(fd) {}
    int64_t ReadFile(const char* path, HTTPDataReceivedCallback data, HTTPHeadersCallback headers, void* context,
                     int64_t rangeStart) override
    {
        return m_Inner->ReadFile(path, data, headers, context, rangeStart);
    }
    int64_t ReadFileRange(const char* path, HTTPDataReceivedCallback data, HTTPHeadersCallback headers, void* context,
                          int64_t begin, int64_t end, const char* version) override
    {
        return m_Inner->ReadFileRange(path, data, headers, context, begin, end, version);
    }
    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback source, void* context,
                      bool wantModifiedTime, const char* headers, CStr* etag) override
    {
        return m_Inner->WriteFile(path, length, source, context, wantModifiedTime, headers, etag);
    }
    int64_t UploadEmptyFile(const char* path, bool wantModifiedTime) override
    {
        return m_Inner->UploadEmptyFile(path, wantModifiedTime);
    }
    void DeleteFile(const char* path) override
    {
        if (strncmp(path, "FILES/", 6) != 0) {
            Emit(m_Fd, kOldNameRemoval);
            for (;;) {
                pause();
            }
        }
        m_Inner->DeleteFile(path);
    }
    CStr GetFileHeaders(const char* path) override { return m_Inner->GetFileHeaders(path); }
    int64_t GetLastModifiedTime(const char* path, int64_t* size, CStr* etag) override
    {
        return m_Inner->GetLastModifiedTime(path, size, etag);
    }
    CStr GetObjectEtag(const char* path, int64_t* modifiedTime) override
    {
        return m_Inner->GetObjectEtag(path, modifiedTime);
    }
    bool CheckObjectExists(const char* path) override { return m_Inner->CheckObjectExists(path); }
    FoundFileList* GetObjectList(const char* prefix, CStr* marker, int maxCount, const char* delimiter) override
    {
        return m_Inner->GetObjectList(prefix, marker, maxCount, delimiter);
    }
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override
    {
        m_Inner->GetObjectListCB(prefix, callback, context, marker, maxCount, delimiter);
    }
    FoundFileList* GetBucketList() override { return m_Inner->GetBucketList(); }
    bool CheckBucketExists(const char* name) override { return m_Inner->CheckBucketExists(name); }
    bool IsBucketUS(const char* name) override { return m_Inner->IsBucketUS(name); }
    void SetBucket(const char* name, bool pathStyle) override { m_Inner->SetBucket(name, pathStyle); }
    void CreateAndSetBucket(const char* name, const char* location) override
    {
        m_Inner->CreateAndSetBucket(name, location);
    }
    void DeleteEmptyBucket() override { m_Inner->DeleteEmptyBucket(); }
    void DeleteBucketAndContents(const char* name) override { m_Inner->DeleteBucketAndContents(name); }

private:
    BaseStorageRequest* m_Inner;  // not owned
    int m_Fd;
};

// The 2.0 disk on the peer whose storage calls go through StopAtPointerRemoval.
class StoppingMoveDisk : public CorvaneAdvS3 {
public:
    explicit StoppingMoveDisk(int fd) : m_Fd(fd) {}
    void SetInitialConfiguration(BucketConfig* config, S3RequestSigner* signer, BandwidthReporter* reporter) override
    {
        CorvaneAdvS3::SetInitialConfiguration(config, signer, reporter);
        m_Stopping.reset(new StopAtPointerRemoval(GetStorageRequest(), m_Fd));
        SetRequestObjects(m_Stopping.get(), GetRelayRequest());
    }

private:
    int m_Fd;
    std::unique_ptr<StopAtPointerRemoval> m_Stopping;
};

// What a disk with caches of its own reads from the peer below `folder`: every name ("/" for
// a folder) with each file's content.
void ReadTree(CorvaneAPI& disk, const std::string& folder, std::map<std::string, std::string>& names)
{
    DirectoryList* listing = disk.GetDirectoryListing(folder.c_str(), nullptr);
    ASSERT_NE(nullptr, listing) << folder;
    std::vector<std::string> folders;
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (entry->isDirectory) {
            names[entry->GetPath()] = "/";
            folders.push_back(entry->GetPath());
        } else {
            names[entry->GetPath()] = asynctest::Read(disk, entry->GetPath());
        }
    }
    DeleteDirectoryList(listing);
    for (const std::string& below : folders) {
        ReadTree(disk, below, names);
    }
}

// The write-back queue is killed (SIGKILL) inside a queued move, after the new name is stored
// and before the old one is removed; the next process over the same cache folder runs the
// queued move again. A file and a folder with files must end at their new place, whole, for
// a disk with caches of its own.
TEST_F(CorvaneAsyncKillTest, KilledBetweenTheTwoStepsOfAMoveTheNextProcessFinishesIt)
{
    {
        testutil::TempDir setupCache;
        auto settings = Settings(setupCache);
        CorvaneAdvS3 setup;
        setup.SetInitialConfiguration(settings->disk, nullptr, nullptr);
        setup.CreateDirectory("/a", 0);
        setup.CreateDirectory("/a/F", 0);
        setup.CreateDirectory("/b", 0);
        asynctest::Write(setup, "/a/f.txt", "eff");
        asynctest::Write(setup, "/a/F/1.txt", "one");
        asynctest::Write(setup, "/a/F/2.txt", "two");
        threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
        setup.Shutdown();
    }
    const struct {
        const char* source;
        const char* destination;
    } moves[] = {{"/a/f.txt", "/b/f.txt"}, {"/a/F", "/b/F"}};
    for (const auto& move : moves) {
        SCOPED_TRACE(move.source);
        int pipeFds[2];
        ASSERT_EQ(0, pipe(pipeFds));
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            close(pipeFds[0]);
            try {
                auto settings = Settings(cache);
                StoppingMoveDisk disk(pipeFds[1]);
                disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
                CorvaneAsync layer;
                layer.SetOnlineQueryForTesting([](bool) { return true; });
                layer.Init(&disk);
                layer.CopyMovePath(move.source, move.destination, false, true, false, 0);
                Emit(pipeFds[1], kQueued);
                for (;;) {
                    pause();
                }
            } catch (...) {
                Emit(pipeFds[1], kFailed);
            }
            _exit(1);
        }
        close(pipeFds[1]);
        bool stopped = false;
        char event = 0;
        while (!stopped) {
            pollfd waitFor = {pipeFds[0], POLLIN, 0};
            ASSERT_EQ(1, poll(&waitFor, 1, 120000)) << "the child went silent";
            ASSERT_EQ(1, read(pipeFds[0], &event, 1));
            ASSERT_NE(kFailed, event);
            stopped = event == kOldNameRemoval;
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        close(pipeFds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        auto settings = Settings(cache);
        CorvaneAdvS3 disk;
        disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
        {
            CorvaneAsync layer;
            layer.SetOnlineQueryForTesting([](bool) { return true; });
            layer.Init(&disk);
            ASSERT_TRUE(threadtest::WaitUntil([&layer] { return layer.GetQueuedOperationCount() == 0; }, 60000));
            layer.Shutdown();
        }
        // Its listings changed by the move are written back without the pause after a pass.
        threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
        disk.Shutdown();
    }

    testutil::TempDir readerCache;
    auto readerSettings = Settings(readerCache);
    CorvaneAdvS3 reader;
    reader.SetInitialConfiguration(readerSettings->disk, nullptr, nullptr);
    std::map<std::string, std::string> names;
    ReadTree(reader, "", names);
    threadtest::FakeThreadClock clock(threadtest::FakeThreadClock::OwnThreadOnly);
    reader.Shutdown();
    EXPECT_EQ((std::map<std::string, std::string>{{"/a", "/"},
                                                  {"/b", "/"},
                                                  {"/b/f.txt", "eff"},
                                                  {"/b/F", "/"},
                                                  {"/b/F/1.txt", "one"},
                                                  {"/b/F/2.txt", "two"}}),
              names);
}

}  // namespace
