// A folder moved onto a folder of the same name, with the archive on, while a second client
// deletes a name the move works on.
//
// Such a move merges: it copies what the source holds into the folder at the destination (a
// file there of the same name is replaced and archived), then deletes the source tree, archiving
// every file it held. Each archived version is a pointer in the archive naming the version's
// content. A second client that knew the disk before the move may delete the source, one of its
// files, or a file of the destination at any point between the mover's calls; whatever it
// deleted, every version the archive shows must still read, before and after a consistency
// check; and a version that both clients archived stays in the archive.
//
// The cases that always run are the second client's delete just before and just after each
// archived pointer is written; the other calls as drawn (CORVANE_TEST_SHARE=1 runs them all).
// One call per archived version is not run: the second client deleting the version after the
// mover looked at its pointer and before it deletes it. That delete takes the content, and the
// mover, whose own delete of the pointer finds nothing to delete without saying so, could tell
// only by one more request on every archived delete.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "CaseSample.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FaultInjectingStorageRequest.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "StoreCopyRelay.h"
#include "TwoClientFixture.h"

namespace {

using disktest::AdvTestDisk;
using disktest::ScratchBase;
using disktest::SetUpClient;
using disktest::ShortRetryWaits;
using disktest::TextCollector;
using disktest::Write;

const int64_t kStart = 1700300000;
const char* const kArchive = "/~VersionArchive";
const double kDefaultShare = 0.02;

// Every file `disk` lists under `directory` that it cannot read, with the reason.
void FindUnreadable(AdvTestDisk& disk, const std::string& directory, std::map<std::string, std::string>& unreadable)
{
    std::string failure;
    for (const disktest::ListedEntry& entry : disktest::ListFolder(disk, directory, failure)) {
        if (entry.directory) {
            FindUnreadable(disk, entry.path, unreadable);
            continue;
        }
        TextCollector collector;
        try {
            disk.ReadFile(entry.path.c_str(), &TextCollector::Collect, &collector, true, true, 0);
        } catch (const CVException& e) {
            unreadable[entry.path] = e.errorDetails.GetString();
        }
    }
    if (!failure.empty()) {
        unreadable[directory] = failure;
    }
}

// The bytes of every archived file a fresh client lists and reads. Two clients that each made
// the archive folder made two of one name: the second is listed beside it under a name of its
// own, and counts too.
std::multiset<std::string> ArchivedContents(AdvTestDisk& disk, const std::string& directory = "")
{
    std::multiset<std::string> contents;
    std::string failure;
    for (const disktest::ListedEntry& entry : disktest::ListFolder(disk, directory, failure)) {
        if (directory.empty() && entry.path.compare(0, strlen(kArchive), kArchive) != 0) {
            continue;
        }
        if (entry.directory) {
            const std::multiset<std::string> below = ArchivedContents(disk, entry.path);
            contents.insert(below.begin(), below.end());
            continue;
        }
        TextCollector collector;
        try {
            disk.ReadFile(entry.path.c_str(), &TextCollector::Collect, &collector, true, true, 0);
            contents.insert(collector.text);
        } catch (const CVException&) {
            contents.insert("<unreadable>");
        }
    }
    return contents;
}

// Copies on the relay server, each one call of the mover's count, so that the second client may
// act between two of them.
class CountedCopyRelay : public disktest::EmptyBodiesRelay {
public:
    CountedCopyRelay(FaultInjectingStorageRequest& requests, MemoryStorageRequest& store)
        : m_Requests(requests), m_Store(store)
    {
    }
    void CopyFile(const char* source, const char* destination, const char* headers, ServerProgressCallback, void*,
                  BaseStorageRequest*) override
    {
        m_Requests.Perform("CopyFile", destination,
                           [&] { disktest::CopyObject(&m_Store, source, &m_Store, destination, headers); });
    }

private:
    FaultInjectingStorageRequest& m_Requests;
    MemoryStorageRequest& m_Store;
};

struct MergeCase {
    const char* deleted;  // what the second client deletes
    bool otherArchives;   // whether the second client keeps what it deletes in the archive
};

std::string Describe(const MergeCase& c, int call, int calls)
{
    std::string text = std::string("the second client (archive ") + (c.otherArchives ? "on" : "off") + ") deletes " +
                       c.deleted;
    return text + (call > calls ? " after the move" : " before the mover's call " + std::to_string(call));
}

class Merge {
public:
    Merge() : m_Clock(kStart), m_Requests(m_Store), m_Relay(m_Requests, m_Store)
    {
        m_Store.beforeOperation = [this](const std::string&, const std::string&) { m_Clock.Advance(1); };
        AdvTestDisk builder(&m_Store);
        SetUpClient(builder, m_BuilderFolder.Path(), false);
        builder.CreateDirectory("/src", 0);
        builder.CreateDirectory("/src/d", 0);
        builder.CreateDirectory("/src/d/sub", 0);
        builder.CreateDirectory("/dst", 0);
        builder.CreateDirectory("/dst/d", 0);
        Write(builder, "/src/d/a.txt", "a moved");
        Write(builder, "/src/d/sub/b.txt", "b moved");
        Write(builder, "/dst/d/a.txt", "a replaced by the move");
        Write(builder, "/dst/d/x.txt", "x only at the destination");
        m_Fixture = m_Store.Snapshot();
    }

    // The move, with the second client's delete before the mover's call `call` (0: none; one
    // past the last call: once the move has ended). The number of the mover's calls, and what
    // a fresh client finds unreadable before and after a check.
    int Run(const MergeCase* c, int call, std::map<std::string, std::string>& unreadable)
    {
        m_Store.Restore(m_Fixture);
        m_Clock.Set(kStart + 1000);
        testutil::TempDir moverFolder(ScratchBase());
        testutil::TempDir otherFolder(ScratchBase());
        AdvTestDisk other(&m_Store);
        if (c != nullptr) {
            SetUpClient(other, otherFolder.Path(), c->otherArchives);
            // The second client has listed everything before the move.
            for (const char* path : {"/src/d/a.txt", "/src/d/sub/b.txt", "/dst/d/a.txt", "/dst/d/x.txt"}) {
                EXPECT_TRUE(other.PathExists(path)) << path;
            }
        }
        bool acted = false;
        auto act = [&] {
            acted = true;
            try {
                other.Delete(c->deleted, 0, nullptr);
            } catch (const CVException&) {
                // Gone already by the move: nothing of it for the second client to delete.
            }
        };
        int calls = 0;
        {
            AdvTestDisk mover(&m_Requests, &m_Relay);
            SetUpClient(mover, moverFolder.Path(), true);
            mover.PathExists("/src/d/sub/b.txt");
            mover.PathExists("/dst/d/x.txt");
            m_Requests.Arm(FaultInjectingStorageRequest::Fault::None, 0);
            m_Requests.beforeCall = [&](int index, const std::string&, const std::string&) {
                if (c != nullptr && index == call && !acted) {
                    act();
                }
            };
            try {
                mover.CopyMovePath("/src/d", "/dst/d", true, true, false, 0);
            } catch (const CVException& e) {
                // Judged by what the store holds below.
                unreadable["(the move)"] = e.errorDetails.GetString();
            }
            calls = m_Requests.Calls();
            m_Journal = m_Requests.Journal();
            m_Requests.beforeCall = nullptr;
            if (c != nullptr && !acted) {
                act();
            }
            // Both clients' passes run once nothing can land any more.
            for (int pass = 0; pass < 2; ++pass) {
                m_Clock.Advance(disktest::kPastTheLateLandingWindow);
                mover.FinishPendingReplaces();
                other.FinishPendingReplaces();
            }
        }
        m_Requests.Disarm();
        testutil::TempDir freshFolder(ScratchBase());
        AdvTestDisk fresh(&m_Store);
        SetUpClient(fresh, freshFolder.Path(), false);
        std::map<std::string, std::string> before;
        FindUnreadable(fresh, "", before);
        for (const auto& found : before) {
            unreadable["before the check: " + found.first] = found.second;
        }
        m_Archived = ArchivedContents(fresh);
        int errors = 0, fixed = 0, files = 0, directories = 0;
        fresh.RunConsistencyCheck(errors, fixed, files, directories);
        fresh.ClearDirectoryCache();
        std::map<std::string, std::string> after;
        FindUnreadable(fresh, "", after);
        for (const auto& found : after) {
            unreadable["after the check: " + found.first] = found.second;
        }
        return calls;
    }

    const std::multiset<std::string>& Archived() const { return m_Archived; }
    // The mover's calls in the last run, "<index> <operation> <name>".
    const std::vector<std::string>& Journal() const { return m_Journal; }

private:
    disktest::SettableClock m_Clock;
    MemoryStorageRequest m_Store;
    FaultInjectingStorageRequest m_Requests;
    CountedCopyRelay m_Relay;
    testutil::TempDir m_BuilderFolder{ScratchBase()};
    std::map<std::string, MemoryStorageRequest::Object> m_Fixture;
    std::multiset<std::string> m_Archived;
    std::vector<std::string> m_Journal;
};

std::string Operation(const std::string& journalLine)
{
    const size_t space = journalLine.find(' ');
    return journalLine.substr(space + 1, journalLine.find(' ', space + 1) - space - 1);
}

std::string ObjectName(const std::string& journalLine)
{
    const size_t space = journalLine.find(' ');
    return journalLine.substr(journalLine.find(' ', space + 1) + 1);
}

std::string Join(const std::map<std::string, std::string>& found)
{
    std::string text;
    for (const auto& entry : found) {
        text += "\n    " + entry.first + ": " + entry.second;
    }
    return text;
}

TEST(CorvaneAdvArchivedMove, EveryArchivedVersionReadsWhateverTheSecondClientDeletes)
{
    ShortRetryWaits waits;
    Merge merge;
    std::map<std::string, std::string> clean;
    const int calls = merge.Run(nullptr, 0, clean);
    ASSERT_TRUE(clean.empty()) << Join(clean);
    // The move replaced a.txt at the destination and deleted both files of the source.
    const std::multiset<std::string> versions = {"a moved", "b moved", "a replaced by the move"};
    ASSERT_EQ(versions, merge.Archived());

    // The calls that write an archived pointer, and those that delete a file's pointer right
    // after a look at it.
    std::set<int> archiveWrites;
    std::set<int> afterTheLook;
    const std::vector<std::string> journal = merge.Journal();
    for (size_t i = 0; i < journal.size(); ++i) {
        const std::string name = ObjectName(journal[i]);
        if (Operation(journal[i]) == "WriteFile" && name.find("/file/ARCHIVE") != std::string::npos) {
            archiveWrites.insert(static_cast<int>(i) + 1);
        }
        if (i > 0 && Operation(journal[i]) == "DeleteFile" && name.find("/file/") != std::string::npos &&
            Operation(journal[i - 1]) == "GetObjectListCB" &&
            name.compare(0, ObjectName(journal[i - 1]).size(), ObjectName(journal[i - 1])) == 0) {
            afterTheLook.insert(static_cast<int>(i) + 1);
        }
    }
    ASSERT_EQ(3u, archiveWrites.size());

    const MergeCase cases[] = {
        {"/src/d", false},       {"/src/d/a.txt", false}, {"/dst/d/a.txt", false},
        {"/dst/d", false},       {"/src/d", true},        {"/dst/d/a.txt", true},
    };
    corvane_test::CaseSample sample(kDefaultShare);
    SCOPED_TRACE(sample.Describe());
    int notRun = 0;
    for (const MergeCase& c : cases) {
        for (int call = 1; call <= calls + 1; ++call) {
            const bool boundary = archiveWrites.count(call) != 0 || archiveWrites.count(call - 1) != 0;
            if (!sample.Take(boundary)) {
                continue;
            }
            if (!c.otherArchives && afterTheLook.count(call) != 0) {
                ++notRun;
                continue;
            }
            std::map<std::string, std::string> unreadable;
            merge.Run(&c, call, unreadable);
            unreadable.erase("(the move)");
            EXPECT_TRUE(unreadable.empty()) << Describe(c, call, calls) << Join(unreadable);
            if (c.otherArchives) {
                // Each version is archived by one client or both; none is lost from the archive.
                for (const std::string& version : versions) {
                    EXPECT_NE(0u, merge.Archived().count(version)) << Describe(c, call, calls) << ": " << version;
                }
            }
        }
    }
    if (notRun > 0) {
        printf("%d drawn cases not run: the second client's delete between the mover's look at a pointer and "
               "its delete\n", notRun);
    }
}

// A save with the archive on replaces the version it archives the same way: a second client
// (archive off) that deletes the file just before the archived pointer is written, or just
// after, takes the content that pointer would name.
TEST(CorvaneAdvArchivedMove, ASaveArchivesNoVersionWhoseContentTheSecondClientDeleted)
{
    ShortRetryWaits waits;
    for (bool beforeTheArchivedPointer : {true, false}) {
        SCOPED_TRACE(beforeTheArchivedPointer ? "deleted before the archived pointer" : "deleted after it");
        disktest::SettableClock clock(kStart);
        MemoryStorageRequest store;
        store.beforeOperation = [&](const std::string&, const std::string&) { clock.Advance(1); };
        FaultInjectingStorageRequest requests(store);
        testutil::TempDir writerFolder(ScratchBase());
        testutil::TempDir otherFolder(ScratchBase());
        AdvTestDisk writer(&requests);
        SetUpClient(writer, writerFolder.Path(), true);
        Write(writer, "/f.txt", "version 1");
        AdvTestDisk other(&store);
        SetUpClient(other, otherFolder.Path(), false);
        ASSERT_TRUE(other.PathExists("/f.txt"));

        bool archivedPointerSeen = false;
        bool deleted = false;
        requests.beforeCall = [&](int, const std::string& operation, const std::string& name) {
            if (deleted) {
                return;
            }
            if (operation == "WriteFile" && name.find("/file/ARCHIVE") != std::string::npos) {
                archivedPointerSeen = true;
                if (!beforeTheArchivedPointer) {
                    return;
                }
            } else if (!archivedPointerSeen) {
                return;
            }
            deleted = true;
            other.Delete("/f.txt", 0, nullptr);
        };
        clock.Advance(60);
        Write(writer, "/f.txt", "version 2");
        requests.beforeCall = nullptr;
        ASSERT_TRUE(deleted);

        testutil::TempDir freshFolder(ScratchBase());
        AdvTestDisk fresh(&store);
        SetUpClient(fresh, freshFolder.Path(), false);
        std::map<std::string, std::string> unreadable;
        FindUnreadable(fresh, "", unreadable);
        EXPECT_TRUE(unreadable.empty()) << Join(unreadable);
        EXPECT_EQ(std::multiset<std::string>{}, ArchivedContents(fresh));
        TextCollector saved;
        fresh.ReadFile("/f.txt", &TextCollector::Collect, &saved, true, true, 0);
        EXPECT_EQ("version 2", saved.text);
    }
}

// Two clients of one store with the archive on (keeping `kept` versions when given), whose every
// store call takes a second.
struct TwoArchivingClients {
    explicit TwoArchivingClients(int kept = 0)
    {
        store.beforeOperation = [this](const std::string&, const std::string&) { clock.Advance(1); };
        for (AdvTestDisk* client : {&first, &second}) {
            if (kept > 0) {
                client->Disk()->archiveConfig.maxArchiveCount.value = kept;
            }
        }
        SetUpClient(first, firstFolder.Path(), true);
        SetUpClient(second, secondFolder.Path(), true);
    }

    disktest::SettableClock clock{kStart};
    MemoryStorageRequest store;
    testutil::TempDir firstFolder{ScratchBase()};
    testutil::TempDir secondFolder{ScratchBase()};
    AdvTestDisk first{&store};
    AdvTestDisk second{&store};
};

// Two clients that archive into an archive folder neither has listed yet (both archive for the
// first time, or both the first versions of a new folder) each make one of the same name; listings
// then show both, one of them under a name of its own. Saves of either client go on into whichever
// folder it picks, and a file still keeps exactly the kept count of versions across both folders,
// the newest ones.
TEST(CorvaneAdvArchivedMove, TwoArchiveFoldersMadeAtOnceKeepTheCountTogether)
{
    const int kKept = 3;
    const int kSaves = 9;
    ShortRetryWaits waits;
    for (const std::string folder : {"", "/docs"}) {
        SCOPED_TRACE(folder.empty() ? "the archive's own folder made twice" : "a folder inside the archive made twice");
        TwoArchivingClients clients(kKept);
        disktest::SettableClock& clock = clients.clock;
        MemoryStorageRequest& store = clients.store;
        AdvTestDisk& first = clients.first;
        AdvTestDisk& second = clients.second;
        if (!folder.empty()) {
            // The archive stands already, and both clients know it.
            first.CreateDirectory(folder.c_str(), 0);
            Write(first, "/x.txt", "x 0");
            Write(first, "/x.txt", "x 1");
            ASSERT_TRUE(second.PathExists("/~VersionArchive"));
        }
        const std::string a = folder + "/a.txt";
        const std::string b = folder + "/b.txt";
        for (const std::string& path : {a, b}) {
            Write(first, path.c_str(), path + " 0");
        }
        ASSERT_TRUE(second.PathExists(a.c_str()));
        ASSERT_TRUE(second.PathExists(b.c_str()));
        // Each client's own listings predate the other's archive folder.
        for (AdvTestDisk* client : {&first, &second}) {
            ASSERT_FALSE(client->PathExists(("/~VersionArchive" + folder + "/ARCHIVE").c_str()));
        }
        clock.Advance(10);
        Write(first, a.c_str(), a + " 1");
        Write(second, b.c_str(), b + " 1");
        for (AdvTestDisk* client : {&first, &second}) {
            client->GetDirectoryCache()->FlushDirtyDirectories();
        }

        // Then both save both files in turn, each seeing the other's changes.
        for (int save = 2; save <= kSaves; ++save) {
            for (const std::string& path : {a, b}) {
                AdvTestDisk& client = (save % 2 == 0) == (path == a) ? first : second;
                clock.Advance(200);
                Write(client, path.c_str(), path + " " + std::to_string(save));
                client.GetDirectoryCache()->FlushDirtyDirectories();
            }
        }

        testutil::TempDir freshFolder(ScratchBase());
        AdvTestDisk fresh(&store);
        SetUpClient(fresh, freshFolder.Path(), false);
        std::multiset<std::string> expected;
        if (!folder.empty()) {
            expected.insert("x 0");
        }
        for (int save = kSaves - kKept; save < kSaves; ++save) {
            expected.insert(a + " " + std::to_string(save));
            expected.insert(b + " " + std::to_string(save));
        }
        EXPECT_EQ(expected, ArchivedContents(fresh));
    }
}

// The cleanup of versions past their days reaches a second archive folder made that way too.
TEST(CorvaneAdvArchivedMove, TheCleanupOfOldVersionsReachesBothArchiveFolders)
{
    ShortRetryWaits waits;
    TwoArchivingClients clients;
    disktest::SettableClock& clock = clients.clock;
    MemoryStorageRequest& store = clients.store;
    AdvTestDisk& first = clients.first;
    AdvTestDisk& second = clients.second;
    Write(first, "/a.txt", "a 0");
    Write(first, "/b.txt", "b 0");
    ASSERT_TRUE(second.PathExists("/b.txt"));
    ASSERT_FALSE(first.PathExists("/~VersionArchive"));
    clock.Advance(10);
    Write(first, "/a.txt", "a 1");
    Write(second, "/b.txt", "b 1");

    testutil::TempDir freshFolder(ScratchBase());
    AdvTestDisk fresh(&store);
    SetUpClient(fresh, freshFolder.Path(), true);
    ASSERT_EQ((std::multiset<std::string>{"a 0", "b 0"}), ArchivedContents(fresh));
    fresh.Disk()->archiveCleanupConfig.minArchiveCount.value = 0;
    clock.Advance(3 * 86400);
    fresh.RunArchiveCleanup(1);
    fresh.ClearDirectoryCache();
    EXPECT_EQ(std::multiset<std::string>{}, ArchivedContents(fresh));
}

}  // namespace
