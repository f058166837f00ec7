// Store requests per change on 2.0-layout disks of different sizes: a save past ten versions
// with the archive on (each trims the oldest archived version), saves a minute apart; a delete of
// a file renamed a while after it was written; a lone `rm -r` of a folder of 10 files (one
// recursive delete); and `rm dir/*` of 1,000 files (each file unlinked, then the empty folder),
// on disks of 20,000, 100,000 and 500,000 other entries.
//
// The disk's pass over its pending changes runs as the drive runs it: after every operation, and
// every 10 seconds while none comes (the clock moves between operations). Its requests are
// counted with the operation they follow; the look over every pointer that the passes run at
// most once an hour for content that another folder may name is counted on a line of its own.
//
// The store is the tests' in-memory one, so that every request is counted exactly and a large
// disk is made in seconds. A listing counts as the pages of 1,000 names it returns, as a real
// store charges it; "bucket-wide" counts the pages of listings over every pointer, which no
// change may make, since they grow with the disk.
//
//     disk_request_counts            the full sizes
//     disk_request_counts --smoke    tiny sizes, only to show that it runs (ctest)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AdvTestDisk.h"
#include "AsyncThread.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "MemoryStorageRequest.h"

namespace {

using disktest::AdvTestDisk;
using disktest::TextSupplier;

void Write(AdvTestDisk& disk, const char* path, const std::string& data)
{
    TextSupplier supplier(data);
    disk.WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, false, false, nullptr,
                   nullptr, nullptr, 0, nullptr);
}

// A listing of every pointer: one under each possible first character of a marker. The root
// folder's own listing is "ROOT/" followed by a marker, and is not one.
bool IsBucketWideListing(const std::string& prefix)
{
    return prefix.size() == 1 && strchr("0123456789abcdef", prefix[0]) != nullptr;
}

struct Count {
    size_t requests = 0;
    size_t wide = 0;
};

class Disk {
public:
    explicit Disk(int entries) : m_Clock(1700300000), m_Folder()
    {
        m_Store.beforeOperation = [this](const std::string&, const std::string&) { m_Clock.Advance(1); };
        m_Disk.reset(new AdvTestDisk(&m_Store));
        m_Disk->Disk()->archiveFlag.value = 3;
        m_Disk->Disk()->deltaUpdates.value = false;
        m_Disk->Disk()->uploadResume.value = false;
        m_Disk->SetConnectionFailureCheckForTesting([] {});
        m_Disk->Configure(m_Folder.Path());
        // Other entries, 1,000 to a folder, as another client's pointers and content.
        for (int folder = 0; folder * 1000 < entries; ++folder) {
            const std::string path = "/bulk" + std::to_string(folder);
            m_Disk->CreateDirectory(path.c_str(), 0);
            std::unique_ptr<DirectoryEntry> entry(m_Disk->GetDirectoryEntry(path.c_str()));
            const std::string parent = entry->GetMarker();
            for (int i = folder * 1000; i < entries && i < (folder + 1) * 1000; ++i) {
                char marker[33];
                snprintf(marker, sizeof(marker), "%08x%024d", 0x10000000 + i, i);
                m_Store.Put("FILES/" + std::string(marker) + "/0", "x");
                m_Store.Put(parent + "/" + marker + "/file/n" + std::to_string(i) + "/1/0", std::string(16, 'p'));
            }
        }
    }

    AdvTestDisk& disk() { return *m_Disk; }
    disktest::SettableClock& clock() { return m_Clock; }

    // The requests of `work` and of the passes it is followed by, listings counted in pages.
    Count Measure(const std::function<void()>& work)
    {
        const size_t before = m_Store.Journal().size();
        const size_t listingsBefore = m_Store.ListingPages().size();
        work();
        const std::vector<std::string> journal = m_Store.Journal();
        const std::vector<std::pair<std::string, size_t>> listings = m_Store.ListingPages();
        Count count;
        count.requests = journal.size() - before;
        for (size_t i = listingsBefore; i < listings.size(); ++i) {
            count.requests += listings[i].second - 1;
            count.wide += IsBucketWideListing(listings[i].first) ? listings[i].second : 0;
        }
        return count;
    }

    // One operation as the drive runs it: the pass right after it.
    void Operation(const std::function<void()>& work)
    {
        work();
        m_Disk->FinishPendingReplaces();
    }

    // Quiet time: the drive's idle pass every 10 seconds of it.
    void Idle(int seconds)
    {
        for (int waited = 0; waited < seconds; waited += 10) {
            m_Clock.Advance(10);
            m_Disk->FinishPendingReplaces();
        }
    }

private:
    disktest::SettableClock m_Clock;
    testutil::TempDir m_Folder;
    MemoryStorageRequest m_Store;
    std::unique_ptr<AdvTestDisk> m_Disk;
};

void Print(int entries, const char* what, const Count& count, int per)
{
    printf("%8d entries  %-44s %9.2f requests  %zu bucket-wide listings\n", entries, what,
           static_cast<double>(count.requests) / per, count.wide);
}

void Run(int entries, int manyFiles)
{
    Disk sized(entries);
    AdvTestDisk& disk = sized.disk();

    for (int version = 0; version < 12; ++version) {
        sized.Idle(60);
        sized.Operation([&] { Write(disk, "/saved.txt", "version " + std::to_string(version)); });
    }
    const int saves = 5;
    const Count save = sized.Measure([&] {
        for (int i = 0; i < saves; ++i) {
            sized.Idle(60);
            sized.Operation([&] { Write(disk, "/saved.txt", "later version " + std::to_string(i)); });
        }
    });
    Print(entries, "per save past 10 versions, a minute apart", save, saves);

    disk.Disk()->archiveFlag.value = 0;
    const int deletes = 5;
    for (int i = 0; i < deletes; ++i) {
        const std::string before = "/written" + std::to_string(i);
        sized.Operation([&] { Write(disk, before.c_str(), "renamed"); });
        sized.Idle(100);
        sized.Operation([&] {
            disk.CopyMovePath(before.c_str(), ("/renamed" + std::to_string(i)).c_str(), false, true, false, 0);
        });
    }
    sized.Idle(60);
    const Count renamed = sized.Measure([&] {
        for (int i = 0; i < deletes; ++i) {
            sized.Operation([&] { disk.Delete(("/renamed" + std::to_string(i)).c_str(), 0, nullptr); });
        }
    });
    Print(entries, "per delete of a renamed file", renamed, deletes);

    // The content the saves and deletes above left, which another folder may name, waits for
    // one look over every pointer an hour after the first record (or once 1,000 are due): the
    // one cost that grows with the disk, once an hour rather than once an operation.
    const Count look = sized.Measure([&] { sized.Idle(static_cast<int>(disktest::kPastTheUnnamedContentLook)); });
    Print(entries, "the idle passes of the next hour (one look)", look, 1);

    const int trees = 3;
    for (int t = 0; t < trees; ++t) {
        const std::string tree = "/tree" + std::to_string(t);
        sized.Operation([&] { disk.CreateDirectory(tree.c_str(), 0); });
        for (int i = 0; i < 10; ++i) {
            sized.Operation([&] { Write(disk, (tree + "/f" + std::to_string(i)).c_str(), "small file"); });
        }
    }
    sized.Idle(60);
    const Count recursive = sized.Measure([&] {
        for (int t = 0; t < trees; ++t) {
            sized.Operation([&] { disk.Delete(("/tree" + std::to_string(t)).c_str(), 0, nullptr); });
            sized.Idle(60);
        }
    });
    Print(entries, "per lone rm -r of a folder of 10 files", recursive, trees);

    sized.Operation([&] { disk.CreateDirectory("/many", 0); });
    for (int i = 0; i < manyFiles; ++i) {
        sized.Operation([&] { Write(disk, ("/many/f" + std::to_string(i)).c_str(), "small file"); });
    }
    sized.Idle(60);
    const Count unlinked = sized.Measure([&] {
        for (int i = 0; i < manyFiles; ++i) {
            sized.Operation([&] { disk.Delete(("/many/f" + std::to_string(i)).c_str(), 0, nullptr); });
        }
        sized.Operation([&] { disk.Delete("/many", 0, nullptr); });
    });
    Print(entries, ("per file, rm dir/* of " + std::to_string(manyFiles)).c_str(), unlinked, manyFiles);

    const Count pass = sized.Measure([&] { sized.Idle(static_cast<int>(disktest::kPastTheLateLandingWindow)); });
    Print(entries, "the idle passes past the late-landing window", pass, 1);
}

}  // namespace

// Waits of the disk's threads (retries, the directory cache's rounds) last a moment: only
// requests are counted here.
void ShortWait(unsigned int)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    SetThreadSleepFunctionForTesting(&ShortWait);
    try {
        if (smoke) {
            Run(100, 10);
            Run(500, 10);
        } else {
            Run(20000, 1000);
            Run(100000, 1000);
            Run(500000, 1000);
        }
    } catch (const CVException& e) {
        fprintf(stderr, "failed: %s\n", e.errorDetails.GetString());
        return 1;
    }
    return 0;
}
