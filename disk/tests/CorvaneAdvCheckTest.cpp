// The consistency check of the 2.0 layout and the import of a converted disk's file, on a disk
// over the in-memory object store (and once over the S3 peer). Each repair gets a bucket built
// object by object with exactly its fault; the check must repair it with the expected counts
// and leave a bucket in which a second check finds nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BaseStorageRequest.h"
#include "CVConfiguration.h"
#include "CorvaneAdv.h"
#include "CorvaneAdvNames.h"
#include "DirectoryEntry.h"
#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "S3Request.h"
#include "StoreCopyRelay.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VelmorDebug.h"
#include "VelmorServerRequest.h"

namespace {

// Imports copy through the relay server; this one copies within the store.
using disktest::StoreCopyRelay;

// The in-memory store, with a hook that runs when a listing has ended (what another client
// writes meanwhile).
class ListingHookStore : public MemoryStorageRequest {
public:
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override
    {
        MemoryStorageRequest::GetObjectListCB(prefix, callback, context, marker, maxCount, delimiter);
        if (afterListing) {
            auto hook = afterListing;
            afterListing = nullptr;
            hook();
        }
    }
    std::function<void()> afterListing;

    // Writes of the objects this picks are stored, and then their answer is lost.
    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback source, void* context,
                      bool wantModifiedTime, const char* headers, CStr* etag) override
    {
        int64_t result =
            MemoryStorageRequest::WriteFile(path, length, source, context, wantModifiedTime, headers, etag);
        if (loseWriteAnswer && loseWriteAnswer(path)) {
            CV_THROW(xRecvDisconnected, "answer lost by the test");
        }
        return result;
    }
    std::function<bool(const std::string& name)> loseWriteAnswer;
};

// A 2.0 disk over any storage request, configured in a temporary cache folder.
class CheckDisk : public CorvaneAdv {
public:
    CheckDisk(BaseStorageRequest* storage, testutil::TempDir& folder) : m_Relay(storage)
    {
        SetRequestObjects(storage, &m_Relay);
        m_Global.cacheDirectory.value = (folder.Path() + "/").c_str();
        m_Disk = new BucketConfig();
        m_Disk->bucketName.value = "checkbucket";
        m_Global.AddBucketConfig(m_Disk);
        m_CacheFolder = folder.Path();
        SetInitialConfiguration(m_Disk, nullptr, nullptr);
    }
    ~CheckDisk() override { Shutdown(); }

    void SetInitialConfiguration(BucketConfig* config, S3RequestSigner*, BandwidthReporter*) override
    {
        m_RunningConfig = config;
        SetCacheDirectory((m_CacheFolder + "/").c_str());
        GetCacheDB()->Open((m_CacheFolder + "/cache.db").c_str());
        GetFileCache()->Init(this, GetCacheDB(), m_CacheFolder.c_str(), 0, 0);
        GetDirectoryCache()->SetOnlineQueryForTesting([](bool) { return false; });
        GetDirectoryCache()->Init(this, GetCacheDB(), 0, 10);
        m_Configured = true;
    }
    CStr GetMetadataPrefix() override { return CStr("x-amz-meta-"); }

    struct Counts {
        int errors = -1, fixed = -1, files = -1, directories = -1;
    };
    Counts Check()
    {
        Counts counts;
        RunConsistencyCheck(counts.errors, counts.fixed, counts.files, counts.directories);
        // What the check changed shows up in fresh listings.
        ClearDirectoryCache();
        return counts;
    }

    std::string Read(const char* path)
    {
        std::string data;
        ReadFile(
            path,
            [](const char* piece, int length, const HTTPDataReceivedContext& context) {
                static_cast<std::string*>(context.userData)->append(piece, static_cast<size_t>(length));
            },
            &data, false, true, 0);
        return data;
    }

    StoreCopyRelay m_Relay;

private:
    GlobalConfig m_Global;
    BucketConfig* m_Disk = nullptr;  // owned by m_Global
    std::string m_CacheFolder;
};

// Markers of the tests: 32 times one hex digit.
std::string M(char digit)
{
    return std::string(32, digit);
}
const std::string kPointerData(16, 'p');

class CorvaneAdvCheckTest : public ::testing::Test {
protected:
    CorvaneAdvCheckTest() : clock(1700000000), disk(&store, folder) {}

    // A pointer object written at the current test time, one second later than the last.
    void Pointer(const std::string& name)
    {
        clock.Advance(1);
        store.Put(name, kPointerData);
    }
    void Content(char marker, const std::string& data)
    {
        clock.Advance(1);
        store.Put("FILES/" + M(marker) + "/0", data);
    }
    // A file in the root with its content.
    void RootFile(char marker, const std::string& name, const std::string& data)
    {
        Content(marker, data);
        Pointer("ROOT/" + M(marker) + "/file/" + name + "/" + std::to_string(data.size()) + "/0");
    }
    std::vector<std::string> Pointers()
    {
        std::vector<std::string> names;
        for (const std::string& name : store.Names()) {
            if (name.compare(0, 6, "FILES/") != 0 && name != "0.dir" && name != "0.key") {
                names.push_back(name);
            }
        }
        return names;
    }
    // The marker of a directory of the disk.
    std::string MarkerOf(const char* path)
    {
        std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry(path));
        return entry != nullptr && entry->GetMarker() != nullptr ? entry->GetMarker() : "<none>";
    }
    void ExpectCleanSecondCheck()
    {
        CheckDisk::Counts again = disk.Check();
        EXPECT_EQ(0, again.errors);
        EXPECT_EQ(0, again.fixed);
    }

    testutil::CleanDebugSink cleanSink;
    disktest::SettableClock clock;
    testutil::TempDir folder;
    ListingHookStore store;
    CheckDisk disk;
};

TEST_F(CorvaneAdvCheckTest, EmptyBucketAndRootOnly)
{
    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(0, counts.fixed);
    EXPECT_EQ(0, counts.files);
    EXPECT_EQ(0, counts.directories);
    EXPECT_TRUE(store.Names().empty());

    store.Put("0.dir", kPointerData);
    store.Put("0.key", "<keyfile/>");
    counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(0, counts.fixed);
    EXPECT_EQ(0, counts.files);
    EXPECT_EQ(1, counts.directories);
}

TEST_F(CorvaneAdvCheckTest, HealthyDiskTotalsAndSummary)
{
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    velmorDebugLevel = 1;
    store.Put("0.dir", kPointerData);
    RootFile('1', "a.txt", "hello");
    Pointer("ROOT/" + M('2') + "/dir/docs");
    Content('3', "1234567");
    Pointer(M('2') + "/" + M('3') + "/file/b.txt/7/0/mtime-5-");
    store.Put("BACKUPS/vault1/CHUNKS/0000000001", std::string(1234, 'c'));
    store.Put("BACKUPS/vault1/CHUNKS/0000000002", std::string(1000, 'c'));
    store.Put("BACKUPS/NAMES/vault1.x.y.eg", "");

    CheckDisk::Counts counts = disk.Check();
    SetDebugMonitorApp(nullptr);
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(0, counts.fixed);
    EXPECT_EQ(2, counts.files);
    EXPECT_EQ(2, counts.directories);
    ASSERT_EQ(1u, sink.reports.size());
    EXPECT_EQ(72, sink.reports[0].code);
    EXPECT_EQ("Consistency Check Complete (0 issues found, 0 fixed)", sink.reports[0].text);
}

TEST_F(CorvaneAdvCheckTest, MissingParentMovesUnderLostAndFound)
{
    store.Put("0.dir", kPointerData);
    Content('1', "abc");
    // The file's name is the missing parent's marker: only the parent component may change.
    Pointer(M('9') + "/" + M('1') + "/file/" + M('9') + "/3/0");

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(1, counts.fixed);
    std::string folderMarker = MarkerOf(("/lost and found/" + M('9')).c_str());
    EXPECT_TRUE(store.Has(folderMarker + "/" + M('1') + "/file/" + M('9') + "/3/0"));
    EXPECT_FALSE(store.Has(M('9') + "/" + M('1') + "/file/" + M('9') + "/3/0"));
    EXPECT_EQ("abc", disk.Read(("/lost and found/" + M('9') + "/" + M('9')).c_str()));
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, MissingRootPointerOrphansTopLevelEntries)
{
    RootFile('1', "a.txt", "abc");
    Pointer("ROOT/" + M('2') + "/dir/docs");

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(2, counts.fixed);
    EXPECT_TRUE(store.Has("0.dir"));
    EXPECT_EQ("abc", disk.Read("/lost and found/ROOT/a.txt"));
    std::unique_ptr<DirectoryEntry> docs(disk.GetDirectoryEntry("/lost and found/ROOT/docs"));
    ASSERT_NE(nullptr, docs);
    EXPECT_TRUE(docs->isDirectory);
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, DoublyLinkedKeepsTheNonAsciiName)
{
    store.Put("0.dir", kPointerData);
    Content('1', "abc");
    Pointer("ROOT/" + M('1') + "/file/caf\xc3\xa9.txt/3/0");
    Pointer("ROOT/" + M('1') + "/file/cafe.txt/3/0");  // newer, plain

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(1, counts.fixed);
    EXPECT_EQ(std::vector<std::string>{"ROOT/" + M('1') + "/file/caf\xc3\xa9.txt/3/0"}, Pointers());
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, DoublyLinkedKeepsTheNewest)
{
    store.Put("0.dir", kPointerData);
    Content('1', "abc");
    Pointer("ROOT/" + M('1') + "/file/old.txt/3/0");
    Pointer("ROOT/" + M('1') + "/file/new.txt/3/0");

    EXPECT_EQ(1, disk.Check().fixed);
    EXPECT_EQ(std::vector<std::string>{"ROOT/" + M('1') + "/file/new.txt/3/0"}, Pointers());
    ExpectCleanSecondCheck();
}

// Two pointers of one file at one path dated to one second (an attribute change whose old
// pointer stayed): nothing tells which is newer, so listings and the check follow one rule, the
// smaller pointer name, and the check keeps what listings showed.
TEST_F(CorvaneAdvCheckTest, OnePathsTwoPointersOfOneSecondAreKeptAsListingsShowThem)
{
    store.Put("0.dir", kPointerData);
    Content('1', "abc");
    clock.Advance(1);
    const std::string smaller = "ROOT/" + M('1') + "/file/a.txt/3/0/mode-384";
    const std::string larger = "ROOT/" + M('1') + "/file/a.txt/3/0/mode-420";
    store.Put(larger, kPointerData);
    store.Put(smaller, kPointerData);
    auto shownMode = [&] {
        disk.ClearDirectoryCache();
        std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry("/a.txt"));
        return entry != nullptr ? entry->GetUIntAttribute("mode", 0) : 0u;
    };
    EXPECT_EQ(384u, shownMode());
    EXPECT_EQ(1, disk.Check().fixed);
    EXPECT_EQ(std::vector<std::string>{smaller}, Pointers());
    EXPECT_EQ(384u, shownMode());
    ExpectCleanSecondCheck();
}

// A name a repair made (a listing's duplicate name, a "lost and found" entry named after the
// marker) never wins over the user's own name of the same content, however new it is.
TEST_F(CorvaneAdvCheckTest, DoublyLinkedKeepsTheUserNameOverARepairName)
{
    struct Case {
        const char* label;
        std::vector<std::string> pointers;  // oldest first
        std::string kept;
    };
    const std::string lostAndFound = "ROOT/" + M('2') + "/dir/lost and found";
    const std::string user = "ROOT/" + M('1') + "/file/a.txt/3/0";
    const Case cases[] = {
        {"duplicate-repair name", {user, "ROOT/" + M('1') + "/file/a-" + M('1') + ".txt/3/0"}, user},
        {"duplicate-repair name without extension",
         {"ROOT/" + M('1') + "/file/README/3/0", "ROOT/" + M('1') + "/file/README-" + M('1') + "/3/0"},
         "ROOT/" + M('1') + "/file/README/3/0"},
        {"lost and found", {user, M('2') + "/" + M('1') + "/file/" + M('1') + "/3/0"}, user},
        {"lost and found, older", {M('2') + "/" + M('1') + "/file/" + M('1') + "/3/0", user}, user},
        {"archived version", {user, M('2') + "/" + M('1') + "/file/ARCHIVE1700000000-a.txt/3/0"}, user},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store.DeleteBucketAndContents(nullptr);
        store.Put("0.dir", kPointerData);
        Pointer(lostAndFound);
        Content('1', "abc");
        for (const std::string& pointer : c.pointers) {
            Pointer(pointer);
        }
        CheckDisk::Counts counts = disk.Check();
        EXPECT_EQ(0, counts.errors);
        EXPECT_EQ(1, counts.fixed);
        std::vector<std::string> expected = {lostAndFound, c.kept};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, Pointers());
        ExpectCleanSecondCheck();
    }
}

// Two links of one name and one marker (an attribute change whose old pointer stayed) are one
// file: the older link goes, and no copy of it is ever given a second name.
TEST_F(CorvaneAdvCheckTest, SameNameAndMarkerIsOneFile)
{
    store.Put("0.dir", kPointerData);
    Content('1', "abc");
    const std::string older = "ROOT/" + M('1') + "/file/a.txt/3/0/mtime-1-";
    const std::string newer = "ROOT/" + M('1') + "/file/a.txt/3/0/mtime-2-";
    Pointer(older);
    Pointer(newer);

    // While the older link cannot be removed, nothing else happens to either.
    store.beforeOperation = [](const std::string& operation, const std::string&) {
        if (operation == "DeleteFile") {
            CV_THROW(xConnectFailed, "delete refused by the test");
        }
    };
    CheckDisk::Counts counts = disk.Check();
    store.beforeOperation = nullptr;
    EXPECT_EQ(1, counts.errors);
    EXPECT_EQ(0, counts.fixed);
    EXPECT_EQ((std::vector<std::string>{older, newer}), Pointers());

    counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(1, counts.fixed);
    EXPECT_EQ(std::vector<std::string>{newer}, Pointers());
    EXPECT_EQ("abc", disk.Read("/a.txt"));
    ExpectCleanSecondCheck();
}

// The disk stays in use during a check: a link removed (or renamed by a listing) after the
// check listed it is never repaired back into existence, nor taken for the link to keep.
TEST_F(CorvaneAdvCheckTest, LinksChangedSinceTheListingAreLeftToTheNextCheck)
{
    const std::string user = "ROOT/" + M('1') + "/file/a.txt/3/0";
    const std::string renamed = "ROOT/" + M('1') + "/file/a-" + M('1') + ".txt/3/0";
    const std::string other = "ROOT/" + M('2') + "/file/a.txt/3/0";

    // A client's listing drops the user's link after the check listed both links of marker 1:
    // the renamed one is all that is left, and stays.
    store.Put("0.dir", kPointerData);
    Content('1', "abc");
    Pointer(user);
    Pointer(renamed);
    store.afterListing = [&] { store.Erase(user); };
    disk.Check();
    EXPECT_EQ(std::vector<std::string>{renamed}, Pointers());
    ExpectCleanSecondCheck();

    // The older of two a.txt is deleted after the listing: it is not renamed back into being.
    store.DeleteBucketAndContents(nullptr);
    store.Put("0.dir", kPointerData);
    Content('1', "abc");
    Pointer(user);
    Content('2', "xyz");
    Pointer(other);
    store.afterListing = [&] {
        store.Erase(user);
        store.Erase("FILES/" + M('1') + "/0");
    };
    disk.Check();
    EXPECT_EQ(std::vector<std::string>{other}, Pointers());
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, UnlinkedContentGetsAnEntry)
{
    store.Put("0.dir", kPointerData);
    Content('5', "seven b");

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(1, counts.fixed);
    EXPECT_EQ(1, counts.files);
    std::string folderMarker = MarkerOf("/lost and found");
    EXPECT_TRUE(store.Has(folderMarker + "/" + M('5') + "/file/" + M('5') + "/7/0"));
    EXPECT_EQ("seven b", disk.Read(("/lost and found/" + M('5')).c_str()));
    ExpectCleanSecondCheck();
}

// A rename mark is no error and no content: it stays while its content does, and goes with it.
TEST_F(CorvaneAdvCheckTest, RenameMarksStayWithTheirContentAndGoWithoutIt)
{
    store.Put("0.dir", kPointerData);
    RootFile('3', "renamed.txt", "moved");
    const std::string kept =
        CorvaneAdvNames::GetRenameMarkName(M('3').c_str(), ("ROOT/" + M('3') + "/file/old.txt/5/0").c_str())
            .GetString();
    const std::string orphan =
        CorvaneAdvNames::GetRenameMarkName(M('8').c_str(), ("ROOT/" + M('8') + "/file/gone.txt/4/0").c_str())
            .GetString();
    store.Put(kept, "");
    store.Put(orphan, "");

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(0, counts.fixed);
    EXPECT_EQ(1, counts.files);
    EXPECT_TRUE(store.Has(kept));
    EXPECT_FALSE(store.Has(orphan));
    EXPECT_EQ("moved", disk.Read("/renamed.txt"));
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, HangingPointerIsRemovedButEmptyFilesStay)
{
    store.Put("0.dir", kPointerData);
    Pointer("ROOT/" + M('4') + "/file/gone.txt/5/0");
    Pointer("ROOT/" + M('6') + "/file/empty.txt/0/0");

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(1, counts.fixed);
    EXPECT_EQ(std::vector<std::string>{"ROOT/" + M('6') + "/file/empty.txt/0/0"}, Pointers());
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, HangingPointerWhoseContentArrivesAfterTheListingStays)
{
    store.Put("0.dir", kPointerData);
    Pointer("ROOT/" + M('4') + "/file/late.txt/5/0");
    // A writer stores the content once the listing has gone by.
    store.afterListing = [&] { store.Put("FILES/" + M('4') + "/0", "12345"); };

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(0, counts.fixed);
    EXPECT_EQ(std::vector<std::string>{"ROOT/" + M('4') + "/file/late.txt/5/0"}, Pointers());
    EXPECT_EQ("12345", disk.Read("/late.txt"));
    ExpectCleanSecondCheck();
}

// Content listed without a pointer may be a write in progress: it is linked under "/lost and
// found" only when, asked again, no pointer names it and it still exists.
TEST_F(CorvaneAdvCheckTest, UnlinkedContentIsAskedAgainBeforeItIsLinked)
{
    struct Case {
        const char* label;
        std::function<void()> afterListing;
        std::vector<std::string> pointers;
    };
    const std::string late = "ROOT/" + M('5') + "/file/late.txt/7/0";
    // A folder whose marker sorts before "FILES/", so the check's listing has passed it.
    const std::string folder = "ROOT/" + M('0') + "/dir/early";
    const std::string inFolder = M('0') + "/" + M('5') + "/file/late.txt/7/0";
    const Case cases[] = {
        {"pointer written in the root", [&] { store.Put(late, kPointerData); }, {late}},
        {"pointer written in a folder listed earlier", [&] { store.Put(inFolder, kPointerData); }, {inFolder, folder}},
        {"content deleted", [&] { store.Erase("FILES/" + M('5') + "/0"); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store.DeleteBucketAndContents(nullptr);
        store.Put("0.dir", kPointerData);
        Pointer(folder);
        Content('5', "seven b");
        store.afterListing = c.afterListing;

        CheckDisk::Counts counts = disk.Check();
        EXPECT_EQ(0, counts.errors);
        EXPECT_EQ(0, counts.fixed);
        std::vector<std::string> expected = c.pointers;
        if (std::find(expected.begin(), expected.end(), folder) == expected.end()) {
            expected.push_back(folder);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, Pointers());
        ExpectCleanSecondCheck();
    }
}

TEST_F(CorvaneAdvCheckTest, FileSizeMismatchKeepsANameEqualToTheSize)
{
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    store.Put("0.dir", kPointerData);
    Content('1', std::string(90, 'x'));
    Pointer("ROOT/" + M('1') + "/file/100/100/0/size-100");

    CheckDisk::Counts counts = disk.Check();
    SetDebugMonitorApp(nullptr);
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(1, counts.fixed);
    EXPECT_EQ(std::vector<std::string>{"ROOT/" + M('1') + "/file/100/90/0/size-100"}, Pointers());
    std::unique_ptr<DirectoryEntry> entry(disk.GetDirectoryEntry("/100"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(90, entry->size);
    EXPECT_STREQ("100", entry->GetAttribute("size"));
    bool reported = false;
    for (const auto& report : sink.reports) {
        reported |= report.text == "Object " + M('1') + " [100] file size mismatch (corrected) [100/90]";
    }
    EXPECT_TRUE(reported);
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, DuplicateNamesInOneDirectoryAreRenamed)
{
    store.Put("0.dir", kPointerData);
    RootFile('1', "a.txt", "older");
    RootFile('2', "a.txt", "newer");
    RootFile('3', "README", "old");
    RootFile('4', "README", "new");
    // Younger pairs may be a change between its steps; the check names them later.
    EXPECT_EQ(0, disk.Check().fixed);
    clock.Advance(disktest::kPastTheLateLandingWindow);

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(2, counts.fixed);
    EXPECT_EQ("newer", disk.Read("/a.txt"));
    EXPECT_EQ("older", disk.Read(("/a-" + M('1') + ".txt").c_str()));
    EXPECT_EQ("new", disk.Read("/README"));
    EXPECT_EQ("old", disk.Read(("/README-" + M('3')).c_str()));
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, EmptyNameIsReplacedByTheMarkerAndTheRootStays)
{
    store.Put("0.dir", kPointerData);
    // Newer than the root, with which it shares the parent "ROOT" and the empty name.
    Pointer("ROOT/" + M('8') + "/dir");

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(1, counts.fixed);
    EXPECT_TRUE(store.Has("0.dir"));
    EXPECT_EQ(std::vector<std::string>{"ROOT/" + M('8') + "/dir/" + M('8')}, Pointers());
    EXPECT_EQ(M('8'), MarkerOf(("/" + M('8')).c_str()));
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, EmptyNameOnADiskThatEncryptsNamesGetsAnEncryptedName)
{
    disk.GetKeyManager()->SetKeys("", "", nullptr, true, "file name key");
    store.Put("0.dir", kPointerData);
    Pointer("ROOT/" + M('8') + "/dir");

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(1, counts.fixed);
    std::vector<std::string> pointers = Pointers();
    ASSERT_EQ(1u, pointers.size());
    // The marker in plain would not decrypt: the entry would vanish from every listing.
    EXPECT_NE("ROOT/" + M('8') + "/dir/" + M('8'), pointers[0]);
    EXPECT_EQ(M('8'), MarkerOf(("/" + M('8')).c_str()));
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, AttributesWithADoubledDashEscapeAreRewritten)
{
    store.Put("0.dir", kPointerData);
    Content('1', "abc");
    Pointer("ROOT/" + M('1') + "/file/x.txt/3/0/k_-v");

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(1, counts.fixed);
    EXPECT_EQ(std::vector<std::string>{"ROOT/" + M('1') + "/file/x.txt/3/0/k-v"}, Pointers());
    ExpectCleanSecondCheck();
}

TEST_F(CorvaneAdvCheckTest, UnreadableNamesCountAsErrors)
{
    store.Put("0.dir", kPointerData);
    store.Put("junk", "x");
    store.Put("ROOT/" + M('1') + "/file/x.txt", "x");  // no size
    store.Put("BACKUPS/vault1/CHUNKS/notanumber", "x");
    store.Put(std::string(1024, 'a'), "x");

    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(4, counts.errors);
    EXPECT_EQ(0, counts.fixed);
    EXPECT_EQ(5u, store.Names().size());
}

// A fault that the repairs would mend, plus the condition that must keep them from running.
TEST_F(CorvaneAdvCheckTest, FatalRecordErrorSkipsTheRepairs)
{
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    velmorDebugLevel = 3;
    store.Put("0.dir", kPointerData);
    Pointer("ROOT/" + M('4') + "/file/gone.txt/5/0");
    Content('1', "abc");
    store.Put("FILES/" + M('1') + "/1", "def");  // a second block of one marker can't be recorded

    CheckDisk::Counts counts = disk.Check();
    SetDebugMonitorApp(nullptr);
    EXPECT_EQ(0, counts.fixed);
    EXPECT_EQ(0, counts.files);
    EXPECT_EQ(0, counts.directories);
    EXPECT_TRUE(store.Has("ROOT/" + M('4') + "/file/gone.txt/5/0"));
    bool fatal = false;
    for (const auto& report : sink.reports) {
        fatal |= report.text == "Fatal error during consistency check";
        EXPECT_NE(72, report.code);
    }
    EXPECT_TRUE(fatal);
}

TEST_F(CorvaneAdvCheckTest, CancelDuringTheListingSkipsTheRepairs)
{
    testutil::RecordingEventSink sink;
    SetDebugMonitorApp(&sink);
    velmorDebugLevel = 3;
    store.Put("0.dir", kPointerData);
    Pointer("ROOT/" + M('4') + "/file/gone.txt/5/0");
    store.beforeOperation = [&](const std::string& operation, const std::string&) {
        if (operation == "GetObjectListCB") {
            disk.CancelActiveOperation(-1);
        }
    };

    CheckDisk::Counts counts = disk.Check();
    SetDebugMonitorApp(nullptr);
    store.beforeOperation = nullptr;
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(0, counts.fixed);
    EXPECT_TRUE(store.Has("ROOT/" + M('4') + "/file/gone.txt/5/0"));
    for (const auto& report : sink.reports) {
        EXPECT_NE(72, report.code);
    }
}

TEST_F(CorvaneAdvCheckTest, ListingFailureIsPassedOnWithoutRepairs)
{
    store.Put("0.dir", kPointerData);
    Pointer("ROOT/" + M('4') + "/file/gone.txt/5/0");
    store.beforeOperation = [](const std::string& operation, const std::string&) {
        if (operation == "GetObjectListCB") {
            CV_THROW(xRecvDisconnected, "Connection broken by the test");
        }
    };
    int errors = 0, fixed = 0, files = 0, directories = 0;
    EXPECT_EQ(xRecvDisconnected,
              disktest::ThrownCode([&] { disk.RunConsistencyCheck(errors, fixed, files, directories); }));
    store.beforeOperation = nullptr;
    EXPECT_TRUE(store.Has("ROOT/" + M('4') + "/file/gone.txt/5/0"));
}

TEST_F(CorvaneAdvCheckTest, ImportFileCopiesAPlainObjectIntoTheLayout)
{
    MemoryStorageRequest source;
    source.Put("1/0/3/%2Fdocs%2Freport.pdf", "report bytes");
    store.Put("0.dir", kPointerData);
    disk.CreateDirectory("/docs", 0);

    DirectoryEntry entry("/docs/report.pdf", false, 12, 1600000000, 0);
    entry.SetLocalModifiedTime(1500000000);
    disk.ImportFile(&entry, "1/0/3/%2Fdocs%2Freport.pdf", &source);
    EXPECT_EQ(1, disk.m_Relay.copies);
    EXPECT_EQ("report bytes", disk.Read("/docs/report.pdf"));
    disk.ClearDirectoryCache();
    std::unique_ptr<DirectoryEntry> imported(disk.GetDirectoryEntry("/docs/report.pdf"));
    ASSERT_NE(nullptr, imported);
    EXPECT_EQ(12, imported->size);
    EXPECT_EQ(1500000000, imported->GetLocalModifiedTime(0));

    // A path that exists already is left alone.
    disk.ImportFile(&entry, "1/0/3/%2Fdocs%2Freport.pdf", &source);
    EXPECT_EQ(1, disk.m_Relay.copies);
    ExpectCleanSecondCheck();

    DirectoryEntry bad("/docs/\xff.bin", false, 1, 0, 0);
    EXPECT_EQ(xInvalidFilename, disktest::ThrownCode([&] { disk.ImportFile(&bad, "x", &source); }));
}

// A pointer refused for certain (no connection made) takes the copy back; one cut off once it
// may have gone out may still be stored later, and must then name content that is there.
TEST_F(CorvaneAdvCheckTest, ImportFileRemovesTheCopyWhenThePointerFails)
{
    const struct {
        CVExceptionCode failure;
        bool copyStays;
    } cases[] = {
        {xConnectFailed, false},
        {xRecvDisconnected, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(GetExceptionCodeName(c.failure));
        store.Restore({});
        disk.ClearDirectoryCache();
        MemoryStorageRequest source;
        source.Put("plain", "data");
        store.Put("0.dir", kPointerData);
        store.beforeOperation = [&](const std::string& operation, const std::string& name) {
            if (operation == "WriteFile" && name.compare(0, 5, "ROOT/") == 0) {
                throw CVException(c.failure, __FILE__, __LINE__, "", GetExceptionCodeName(c.failure), nullptr,
                                  "Connection broken by the test");
            }
        };
        DirectoryEntry entry("/plain.txt", false, 4, 0, 0);
        EXPECT_EQ(c.failure, disktest::ThrownCode([&] { disk.ImportFile(&entry, "plain", &source); }));
        store.beforeOperation = nullptr;
        std::vector<std::string> names = store.Names();
        EXPECT_EQ("0.dir", names.front());
        EXPECT_EQ(c.copyStays ? 2u : 1u, names.size());
        if (c.copyStays && names.size() == 2) {
            EXPECT_EQ("FILES/", names.back().substr(0, 6));
        }
    }
}

TEST_F(CorvaneAdvCheckTest, ImportFileWhosePointerAnswerIsLostStaysReadable)
{
    MemoryStorageRequest source;
    source.Put("plain", "data");
    store.Put("0.dir", kPointerData);
    store.loseWriteAnswer = [](const std::string& name) { return name.compare(0, 5, "ROOT/") == 0; };
    DirectoryEntry entry("/plain.txt", false, 4, 0, 0);
    disk.ImportFile(&entry, "plain", &source);
    store.loseWriteAnswer = nullptr;
    disk.ClearDirectoryCache();
    EXPECT_EQ("data", disk.Read("/plain.txt"));
}

// ---------------------------------------------------------------------------------------------
// On the S3 peer

class CorvaneAdvCheckSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(s3);
        peerS3.NewBucket(s3, corvane_test::SwiftPeer::UniqueName("check"));
    }
    void TearDown() override { peerS3.Close(); }

    void Put(const std::string& name, const std::string& data)
    {
        disktest::StringSource source{data, 0};
        s3.WriteFile(name.c_str(), static_cast<int64_t>(data.size()), &disktest::StringSource::Next, &source, false,
                     nullptr, nullptr);
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        s3.GetObjectListCB(
            "",
            [](FoundObjectType, const char* name, int64_t, int64_t, const char*, void* context) {
                static_cast<std::vector<std::string>*>(context)->push_back(name);
                return true;
            },
            &names, nullptr, 0, nullptr);
        return names;
    }

    corvane_test::SwiftS3Session peerS3;
    S3Request s3;
};

TEST_F(CorvaneAdvCheckSwiftTest, RepairsSizeHangingAndUnlinkedOnTheWire)
{
    Put("0.dir", kPointerData);
    Put("FILES/" + M('1') + "/0", std::string(90, 'x'));
    Put("ROOT/" + M('1') + "/file/100/100/0", kPointerData);
    Put("ROOT/" + M('4') + "/file/gone.txt/5/0", kPointerData);
    Put("FILES/" + M('5') + "/0", "seven b");

    testutil::TempDir folder;
    CheckDisk disk(&s3, folder);
    CheckDisk::Counts counts = disk.Check();
    EXPECT_EQ(0, counts.errors);
    EXPECT_EQ(3, counts.fixed);
    std::vector<std::string> names = Names();
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "ROOT/" + M('1') + "/file/100/90/0"));
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "ROOT/" + M('4') + "/file/gone.txt/5/0"));
    EXPECT_EQ("seven b", disk.Read(("/lost and found/" + M('5')).c_str()));
    EXPECT_EQ(std::string(90, 'x'), disk.Read("/100"));

    CheckDisk::Counts again = disk.Check();
    EXPECT_EQ(0, again.errors);
    EXPECT_EQ(0, again.fixed);
    EXPECT_EQ(2, again.files);
}

}  // namespace
