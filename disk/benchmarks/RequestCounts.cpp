// Store requests per change on 2.0-layout disks of different sizes: a save past ten versions
// with the archive on (each trims the oldest archived version), a delete of a file renamed a
// while after it was written, and `rm -r` of a folder of 1,000 files, both as one recursive
// delete and as a drive does it (each file unlinked, then the empty folder), on disks of 20,000
// and 100,000 other entries. Also the requests of the pass after them, which looks once over
// every pointer for all the content they left to it.
//
// The store is the tests' in-memory one, so that every request is counted exactly and a disk of
// 100,000 entries is made in seconds. A listing is one request here whatever its length; on a
// real store a listing of every pointer takes one request per 1,000 of them, which is why none
// of the changes may make one ("bucket-wide" below counts them).
//
//     disk_request_counts            the full sizes
//     disk_request_counts --smoke    tiny sizes, only to show that it runs (ctest)
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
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

bool IsBucketWideListing(const std::string& line)
{
    static const std::set<std::string> wide = {"0", "1", "2", "3", "4", "5", "6", "7", "8",
                                               "9", "a", "b", "c", "d", "e", "f", "ROOT/"};
    const std::string operation = "GetObjectListCB ";
    return line.compare(0, operation.size(), operation) == 0 && wide.count(line.substr(operation.size())) != 0;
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

    Count Measure(const std::function<void()>& work)
    {
        const size_t before = m_Store.Journal().size();
        work();
        const std::vector<std::string> journal = m_Store.Journal();
        Count count;
        count.requests = journal.size() - before;
        for (size_t i = before; i < journal.size(); ++i) {
            count.wide += IsBucketWideListing(journal[i]) ? 1 : 0;
        }
        return count;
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

void Run(int entries, int treeFiles)
{
    Disk sized(entries);
    AdvTestDisk& disk = sized.disk();

    for (int version = 0; version < 12; ++version) {
        sized.clock().Advance(60);
        Write(disk, "/saved.txt", "version " + std::to_string(version));
    }
    const int saves = 5;
    const Count save = sized.Measure([&] {
        for (int i = 0; i < saves; ++i) {
            sized.clock().Advance(60);
            Write(disk, "/saved.txt", "later version " + std::to_string(i));
        }
    });
    Print(entries, "per save past 10 versions (archive on)", save, saves);

    disk.Disk()->archiveFlag.value = 0;
    const int deletes = 5;
    for (int i = 0; i < deletes; ++i) {
        const std::string before = "/written" + std::to_string(i);
        Write(disk, before.c_str(), "renamed");
        sized.clock().Advance(100);
        disk.CopyMovePath(before.c_str(), ("/renamed" + std::to_string(i)).c_str(), false, true, false, 0);
    }
    const Count renamed = sized.Measure([&] {
        for (int i = 0; i < deletes; ++i) {
            disk.Delete(("/renamed" + std::to_string(i)).c_str(), 0, nullptr);
        }
    });
    Print(entries, "per delete of a renamed file", renamed, deletes);

    for (const bool recursive : {true, false}) {
        const std::string tree = recursive ? "/tree" : "/unlinked";
        disk.CreateDirectory(tree.c_str(), 0);
        for (int i = 0; i < treeFiles; ++i) {
            Write(disk, (tree + "/f" + std::to_string(i)).c_str(), "small file");
        }
        sized.clock().Advance(60);
        const Count removal = sized.Measure([&] {
            if (recursive) {
                disk.Delete(tree.c_str(), 0, nullptr);
                return;
            }
            for (int i = 0; i < treeFiles; ++i) {
                disk.Delete((tree + "/f" + std::to_string(i)).c_str(), 0, nullptr);
            }
            disk.Delete(tree.c_str(), 0, nullptr);
        });
        const std::string what =
            (recursive ? "per file, rm -r (one recursive delete) of " : "per file, rm -r (unlinked one by one) of ") +
            std::to_string(treeFiles);
        Print(entries, what.c_str(), removal, treeFiles);
    }

    sized.clock().Advance(disktest::kPastTheLateLandingWindow);
    const Count pass = sized.Measure([&] { disk.FinishPendingReplaces(); });
    Print(entries, "the pass after all of them (once)", pass, 1);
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
        }
    } catch (const CVException& e) {
        fprintf(stderr, "failed: %s\n", e.errorDetails.GetString());
        return 1;
    }
    return 0;
}
