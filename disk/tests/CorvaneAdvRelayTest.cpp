// The 2.0 layout writing through the relay server, end to end: block-level updates, the relay
// server's "nothing changed" answer, resumable uploads that were cut and continue, prefix
// mismatches, the fall-backs to a whole upload and encryption mismatches, for plain and for
// encrypted disks, and once the vault's delta upload of a database piece.
//
// Setup (RelayFolderSupport.h): the disk's storage is the in-memory store whose content objects
// ("FILES/...") and vault objects ("BACKUPS/...") live in the fake relay server's folder, so
// what the relay server writes is what the disk reads, while the pointers stay in memory with
// the store's journal and hooks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "CorvaneAdvNames.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "RelayFolderSupport.h"
#include "VelmorHTTP.h"
#include "VelmorServerRequest.h"

namespace {

using disktest::AdvTestDisk;
using disktest::TextCollector;
using disktest::TextSupplier;
using disktest::ThrownCode;
using relaytest::Changed;
using relaytest::ConnectRelay;
using relaytest::FolderRelay;
using relaytest::FolderRelayFake;
using relaytest::HeaderValue;
using relaytest::kMachineKey;
using relaytest::kMiB;
using relaytest::LiteralBytes;
using relaytest::MD5Of;
using relaytest::Pattern;
using relaytest::RelayFolderStorage;
using relaytest::RelayTestHooks;

typedef std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> ListingHolder;

struct DiskKind {
    const char* label;
    bool encrypted;
};

void PrintTo(const DiskKind& kind, std::ostream* out)
{
    *out << kind.label;
}

class CorvaneAdvRelayTest : public ::testing::TestWithParam<DiskKind> {
protected:
    void SetUp() override
    {
        hooks.Set(relay);
        ConnectRelay(relayRequest, storage, relay);
        disk.reset(new AdvTestDisk(&storage, &relayRequest));
        disk->Global().loginTicket.value = "ticket";
        disk->Global().configGUID.value = kMachineKey;
        disk->Disk()->archiveFlag.value = 0;
        disk->Disk()->deltaUpdates.value = true;
        disk->Disk()->uploadResume.value = true;
        disk->Disk()->plusFallback.value = false;
        disk->SetConnectionFailureCheckForTesting([] {});
        disk->Configure(cacheFolder.Path());
        if (GetParam().encrypted) {
            disk->SetBucketPassword("", "disk password", false, nullptr);
            disk->Disk()->encryptionKey.value = "disk password";
        }
    }
    void TearDown() override
    {
        disk.reset();
        hooks.Restore();
    }

    void Write(const char* path, const std::string& data, const CStr* attributes = nullptr)
    {
        TextSupplier supplier(data);
        disk->WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, true, false,
                        attributes, nullptr, nullptr, 0, nullptr);
    }
    std::string Read(const char* path)
    {
        TextCollector collector;
        disk->ReadFile(path, &TextCollector::Collect, &collector, false, true, 0);
        return collector.text;
    }
    std::string MarkerOf(const char* path)
    {
        std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(path));
        return entry != nullptr && entry->GetMarker() != nullptr ? entry->GetMarker() : "";
    }
    static std::string ContentOf(const std::string& marker) { return "FILES/" + marker + "/0"; }
    // The store's writes and deletions from journal position `from` on.
    std::vector<std::string> ChangesSince(size_t from)
    {
        std::vector<std::string> changes;
        std::vector<std::string> journal = storage.Journal();
        for (size_t i = from; i < journal.size(); ++i) {
            if (journal[i].compare(0, 10, "WriteFile ") == 0 || journal[i].compare(0, 11, "DeleteFile ") == 0) {
                changes.push_back(journal[i]);
            }
        }
        return changes;
    }
    // Whether the write ended as a whole upload of a new content object through the store.
    bool WroteContentThroughStore(size_t from)
    {
        for (const std::string& change : ChangesSince(from)) {
            if (change.compare(0, 16, "WriteFile FILES/") == 0) {
                return true;
            }
        }
        return false;
    }

    FolderRelayFake relay;
    RelayFolderStorage storage{relay.store.Path()};
    FolderRelay relayRequest;
    testutil::TempDir cacheFolder;
    std::unique_ptr<AdvTestDisk> disk;
    RelayTestHooks hooks;
};

// ---------------------------------------------------------------------------------------------
// Block-level updates

TEST_P(CorvaneAdvRelayTest, BlockLevelUpdateSendsADeltaThenPointerThenRemovesOrArchivesTheOld)
{
    const std::string first = Pattern(static_cast<size_t>(kMiB + kMiB / 2 + 123), 1);
    Write("/big.bin", first);
    // A new file has nothing to update against and is too small to resume: a whole upload.
    EXPECT_TRUE(relay.Endpoints().empty());
    const std::string oldMarker = MarkerOf("/big.bin");
    const std::string oldHeaders = storage.FolderHeaders(ContentOf(oldMarker));

    // When the new pointer is written, the content it names must already be stored.
    std::vector<std::string> contentAtPointerWrite;
    storage.beforeOperation = [&](const std::string& operation, const std::string& name) {
        if (operation == "WriteFile" && name.compare(0, 5, "ROOT/") == 0 && name.find("/file/") != std::string::npos) {
            std::string marker = name.substr(5, 32);
            contentAtPointerWrite.push_back(storage.FolderHas(ContentOf(marker)) ? "stored" : "missing");
        }
    };
    const std::string second = Changed(first, 700000, 100);
    size_t journalStart = storage.Journal().size();
    Write("/big.bin", second);
    const std::string newMarker = MarkerOf("/big.bin");
    ASSERT_NE(oldMarker, newMarker);

    EXPECT_EQ(std::vector<std::string>({"/velmortools/startupdate", "/velmortools/updatefile"}), relay.Endpoints());
    std::string summary = relay.LastSummary("/velmortools/updatefile");
    EXPECT_EQ(0u, summary.find("H M0-")) << summary;
    EXPECT_LE(LiteralBytes(summary), 2 * 4096) << summary;
    for (const corvane_test::FakeRequest& request : relay.fake.Requests()) {
        EXPECT_NE(std::string::npos,
                  request.Get("path").find("loginticket=ticket&bucketid=0&machinekey=config-guid-1"));
    }
    // The content came through the relay server; the store saw pointer, old pointer, old content.
    std::vector<std::string> changes = ChangesSince(journalStart);
    ASSERT_EQ(3u, changes.size());
    EXPECT_EQ(0u, changes[0].find("WriteFile ROOT/" + newMarker + "/file/big.bin/"));
    EXPECT_EQ(0u, changes[1].find("DeleteFile ROOT/" + oldMarker + "/file/big.bin/"));
    EXPECT_EQ("DeleteFile " + ContentOf(oldMarker), changes[2]);
    EXPECT_EQ(std::vector<std::string>({"stored"}), contentAtPointerWrite);
    EXPECT_EQ(std::vector<std::string>({ContentOf(newMarker)}), storage.FolderContents());
    // An encrypted update continues the old object's cipher: same crypt and salt headers.
    EXPECT_EQ(HeaderValue(oldHeaders, "-meta-crypt-salt"),
              HeaderValue(storage.FolderHeaders(ContentOf(newMarker)), "-meta-crypt-salt"));
    EXPECT_EQ(GetParam().encrypted, storage.FolderData(ContentOf(newMarker)) != second);
    EXPECT_EQ(second, Read("/big.bin"));
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry("/big.bin"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(MD5Of(second), entry->GetHexMD5());

    // With the archive on, the replaced version keeps its content under an archived pointer.
    disk->Disk()->archiveFlag.value = 3;
    const std::string third = Changed(second, 20000, 10);
    relay.fake.ClearRequests();
    contentAtPointerWrite.clear();
    journalStart = storage.Journal().size();
    Write("/big.bin", third);
    storage.beforeOperation = nullptr;
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startupdate", "/velmortools/updatefile"}), relay.Endpoints());
    EXPECT_EQ(std::vector<std::string>({"stored"}), contentAtPointerWrite);
    for (const std::string& change : ChangesSince(journalStart)) {
        EXPECT_NE("DeleteFile " + ContentOf(newMarker), change);
    }
    EXPECT_TRUE(storage.FolderHas(ContentOf(newMarker)));
    ListingHolder archive(disk->GetDirectoryListing("/~VersionArchive", nullptr), &DeleteDirectoryList);
    ASSERT_EQ(1, archive->Count());
    EXPECT_EQ(newMarker, archive->GetFirst()->GetMarker());
    std::string archivedPath = archive->GetFirst()->GetPath();
    EXPECT_EQ(second, Read(archivedPath.c_str()));
    EXPECT_EQ(third, Read("/big.bin"));
}

TEST_P(CorvaneAdvRelayTest, NothingChangedKeepsOldObjectsAndOnlySetsGivenAttributes)
{
    const std::string data = Pattern(static_cast<size_t>(kMiB + 5000), 2);
    CStr attributes;
    attributes.SetKV("mtime", "1300000000");
    Write("/same.bin", data, &attributes);
    const std::string marker = MarkerOf("/same.bin");
    relay.fake.ClearRequests();
    size_t journalStart = storage.Journal().size();

    // The same bytes again, without attributes: the relay server answers that nothing changed
    // and the storage is not touched at all.
    Write("/same.bin", data);
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startupdate", "/velmortools/updatefile"}), relay.Endpoints());
    EXPECT_EQ(std::string::npos, relay.LastSummary("/velmortools/updatefile").find(" L"));
    EXPECT_TRUE(ChangesSince(journalStart).empty());
    EXPECT_EQ(marker, MarkerOf("/same.bin"));
    EXPECT_EQ(std::vector<std::string>({ContentOf(marker)}), storage.FolderContents());
    EXPECT_EQ(data, Read("/same.bin"));

    // With new attributes only the pointer is replaced; content and marker stay, and so does
    // the content digest.
    CStr newer;
    newer.SetKV("mtime", "1400000000");
    journalStart = storage.Journal().size();
    Write("/same.bin", data, &newer);
    std::vector<std::string> changes = ChangesSince(journalStart);
    ASSERT_EQ(2u, changes.size());
    // The new pointer before the old one goes, so that the file is never without one.
    EXPECT_EQ(0u, changes[0].find("WriteFile ROOT/" + marker + "/file/same.bin/"));
    EXPECT_EQ(0u, changes[1].find("DeleteFile ROOT/" + marker + "/file/same.bin/"));
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry("/same.bin"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(marker, entry->GetMarker());
    EXPECT_STREQ("1400000000", entry->GetAttribute("mtime"));
    EXPECT_EQ(MD5Of(data), entry->GetHexMD5() != nullptr ? entry->GetHexMD5() : "");
    // Beside the content, the rename mark of the pointer that went.
    const std::string oldPointer = changes[1].substr(strlen("DeleteFile "));
    EXPECT_EQ(std::vector<std::string>(
                  {ContentOf(marker), CorvaneAdvNames::GetRenameMarkName(marker.c_str(), oldPointer.c_str()).GetString()}),
              storage.FolderContents());

    // Another client sees the same.
    testutil::TempDir otherFolder;
    AdvTestDisk other(&storage);
    if (GetParam().encrypted) {
        other.Disk()->encryptionKey.value = "disk password";
    }
    other.Configure(otherFolder.Path());
    std::unique_ptr<DirectoryEntry> seen(other.GetDirectoryEntry("/same.bin"));
    ASSERT_NE(nullptr, seen);
    EXPECT_STREQ("1400000000", seen->GetAttribute("mtime"));
    TextCollector collector;
    other.ReadFile("/same.bin", &TextCollector::Collect, &collector, false, true, 0);
    EXPECT_EQ(data, collector.text);
}

// "Nothing changed" means: nothing changed against the version the update started from. When
// another client replaced that version meanwhile, the write must not report success while the
// other client's content stands: it writes its content again from a copy of the matched
// version, or fails when that version is gone.
TEST_P(CorvaneAdvRelayTest, NothingChangedAfterAnotherClientReplacedTheFileWritesItAgain)
{
    relayRequest.copyStore = &storage;
    const std::string data = Pattern(static_cast<size_t>(kMiB + 5000), 4);
    for (bool archived : {true, false}) {
        SCOPED_TRACE(archived ? "matched version archived" : "matched version deleted");
        // Archiving keeps the content of the version the update matched.
        disk->Disk()->archiveFlag.value = archived ? 3 : 0;
        Write("/same.bin", data);

        // The same bytes again; while they stream, the file is replaced by another write.
        struct Interleaved {
            std::function<void()> replace;
            disktest::TextSupplier supplier;
            bool replaced = false;
            static bool Supply(char* buffer, int* produced, int capacity, void* context)
            {
                Interleaved* self = static_cast<Interleaved*>(context);
                if (!self->replaced) {
                    self->replaced = true;
                    self->replace();
                }
                return disktest::TextSupplier::Supply(buffer, produced, capacity, &self->supplier);
            }
        } interleaved{[&] { Write("/same.bin", "newer content of another writer"); }, disktest::TextSupplier(data)};
        int code = ThrownCode([&] {
            disk->WriteFile("/same.bin", static_cast<int64_t>(data.size()), &Interleaved::Supply, &interleaved, true,
                            false, nullptr, nullptr, nullptr, 0, nullptr);
        });
        ASSERT_TRUE(interleaved.replaced);
        EXPECT_EQ(archived ? 0 : 1, code != 0 ? 1 : 0) << code;
        const std::string expected = archived ? data : std::string("newer content of another writer");
        EXPECT_EQ(MD5Of(expected), MD5Of(Read("/same.bin")));
        disk->Delete("/same.bin", 0, nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Resumable uploads

TEST_P(CorvaneAdvRelayTest, CutResumableUploadContinuesFromWhatTheServerHolds)
{
    const std::string data = Pattern(static_cast<size_t>(5 * kMiB + 1000), 3);
    relay.CutUploadsAfter(2000000);
    EXPECT_NE(0, ThrownCode([&] { Write("/resume.bin", data); }));
    EXPECT_FALSE(disk->PathExists("/resume.bin"));
    EXPECT_TRUE(storage.FolderContents().empty());
    const std::string partialHeaders = relay.PartialHeaders("/resume.bin");

    relay.fake.SetRoutes(FolderRelayFake::DefaultRoutes());
    relay.fake.ClearRequests();
    Write("/resume.bin", data);
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startresume", "/velmortools/resumeupload2"}), relay.Endpoints());
    std::string summary = relay.LastSummary("/velmortools/resumeupload2");
    long stored = 0;
    long offset = 0;
    ASSERT_EQ(2, sscanf(summary.c_str(), "stored %ld from %ld", &stored, &offset)) << summary;
    EXPECT_EQ(static_cast<long>(data.size()), stored);
    EXPECT_GT(offset, 1000000);
    EXPECT_LT(offset, 2000000);
    const std::string content = ContentOf(MarkerOf("/resume.bin"));
    // An encrypted upload continues with the partial upload's salt.
    EXPECT_EQ(GetParam().encrypted, HeaderValue(partialHeaders, "-meta-crypt-salt").size() == 32u);
    EXPECT_EQ(HeaderValue(partialHeaders, "-meta-crypt-salt"),
              HeaderValue(storage.FolderHeaders(content), "-meta-crypt-salt"));
    EXPECT_EQ(data, Read("/resume.bin"));
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry("/resume.bin"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(MD5Of(data), entry->GetHexMD5());
}

TEST_P(CorvaneAdvRelayTest, PrefixMismatchFailsClearsTheServerDataAndTheNextWriteStartsOver)
{
    const std::string first = Pattern(static_cast<size_t>(5 * kMiB + 77), 4);
    relay.CutUploadsAfter(1500000);
    EXPECT_NE(0, ThrownCode([&] { Write("/m.bin", first); }));
    relay.fake.SetRoutes(FolderRelayFake::DefaultRoutes());
    relay.fake.ClearRequests();

    // Another file of the same size under the same path: the server's prefix is not its own.
    const std::string second = Changed(first, 10, 1);
    EXPECT_EQ(xResumeDataMismatch, ThrownCode([&] { Write("/m.bin", second); }));
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startresume", "/velmortools/clearresumeupload"}),
              relay.Endpoints());
    EXPECT_EQ(-1, access(relay.PartialFile("/m.bin").c_str(), F_OK));
    EXPECT_FALSE(disk->PathExists("/m.bin"));
    EXPECT_TRUE(storage.FolderContents().empty());

    relay.fake.ClearRequests();
    Write("/m.bin", second);
    EXPECT_EQ("stored " + std::to_string(second.size()) + " from 0", relay.LastSummary("/velmortools/resumeupload2"));
    EXPECT_EQ(second, Read("/m.bin"));
}

// ---------------------------------------------------------------------------------------------
// Fall-backs

TEST_P(CorvaneAdvRelayTest, RelayFailuresFallBackOnlyWhenAllowed)
{
    struct Case {
        const char* label;
        bool resume;        // the failing start: resume, else update
        bool notSupported;  // the flavour refuses with xNotSupported, else the server answers 400
        bool plusFallback;
        int expectedCode;  // 0: the write succeeds as a whole upload
    };
    const Case cases[] = {
        {"update refused", false, false, false, xHTTPBadResult},
        {"update refused, plusFallback", false, false, true, 0},
        {"update not supported", false, true, false, 0},
        {"resume refused", true, false, false, xHTTPBadResult},
        {"resume refused, plusFallback", true, false, true, 0},
        {"resume not supported", true, true, false, 0},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = "/fallback" + std::to_string(++number) + ".bin";
        // An update needs an old version; a resumable upload a size of 5 MiB (and then a new
        // file, so that no update comes first).
        const std::string old = Pattern(static_cast<size_t>(kMiB + 10), 10 + number);
        const std::string data =
            c.resume ? Pattern(static_cast<size_t>(5 * kMiB + 10), 20 + number) : Changed(old, 5000, 3);
        if (!c.resume) {
            Write(path.c_str(), old);
        }
        disk->Disk()->plusFallback.value = c.plusFallback;
        relayRequest.updateNotSupported = !c.resume && c.notSupported;
        relayRequest.resumeNotSupported = c.resume && c.notSupported;
        if (!c.notSupported) {
            relay.FailEndpoint(c.resume ? "/velmortools/startresume" : "/velmortools/startupdate", 400);
        }
        size_t contentsBefore = storage.FolderContents().size();
        size_t journalStart = storage.Journal().size();
        EXPECT_EQ(c.expectedCode, ThrownCode([&] { Write(path.c_str(), data); }));
        if (c.expectedCode == 0) {
            EXPECT_TRUE(WroteContentThroughStore(journalStart));
            EXPECT_EQ(data, Read(path.c_str()));
            EXPECT_EQ(contentsBefore + (c.resume ? 1 : 0), storage.FolderContents().size());
        } else {
            // Nothing was uploaded and the old version (if any) stands.
            EXPECT_TRUE(ChangesSince(journalStart).empty());
            EXPECT_EQ(contentsBefore, storage.FolderContents().size());
            EXPECT_EQ(!c.resume, disk->PathExists(path.c_str()));
            if (!c.resume) {
                EXPECT_EQ(old, Read(path.c_str()));
            }
        }
        relayRequest.updateNotSupported = false;
        relayRequest.resumeNotSupported = false;
        relay.fake.SetRoutes(FolderRelayFake::DefaultRoutes());
    }
}

TEST_P(CorvaneAdvRelayTest, EncryptionMismatchDisablesTheUpdateAndRestartsTheResume)
{
    // Update: the stored object claims a key this disk does not have (or, on a plain disk,
    // any encryption): the file goes up whole, with a cipher of its own.
    const std::string old = Pattern(static_cast<size_t>(kMiB + 999), 30);
    Write("/u.bin", old);
    const std::string oldSalt = HeaderValue(storage.FolderHeaders(ContentOf(MarkerOf("/u.bin"))), "-meta-crypt-salt");
    relay.ForeignCrypt("/velmortools/startupdate");
    relay.fake.ClearRequests();
    const std::string data = Changed(old, 100, 100);
    size_t journalStart = storage.Journal().size();
    std::string message;
    ASSERT_EQ(0, ThrownCode([&] { Write("/u.bin", data); }, &message)) << message;
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startupdate"}), relay.Endpoints());
    EXPECT_TRUE(WroteContentThroughStore(journalStart));
    const std::string newSalt = HeaderValue(storage.FolderHeaders(ContentOf(MarkerOf("/u.bin"))), "-meta-crypt-salt");
    EXPECT_EQ(GetParam().encrypted, !newSalt.empty());
    if (GetParam().encrypted) {
        EXPECT_NE(oldSalt, newSalt);
    }
    EXPECT_EQ(data, Read("/u.bin"));

    // Resume: a cut upload whose server-side part claims a foreign key starts over from 0.
    const std::string big = Pattern(static_cast<size_t>(5 * kMiB + 3), 31);
    relay.CutUploadsAfter(1000000);
    EXPECT_NE(0, ThrownCode([&] { Write("/r.bin", big); }));
    const std::string partialSalt = HeaderValue(relay.PartialHeaders("/r.bin"), "-meta-crypt-salt");
    relay.ForeignCrypt("/velmortools/startresume");
    relay.fake.ClearRequests();
    ASSERT_EQ(0, ThrownCode([&] { Write("/r.bin", big); }, &message)) << message;
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startresume", "/velmortools/resumeupload2"}), relay.Endpoints());
    EXPECT_EQ("stored " + std::to_string(big.size()) + " from 0", relay.LastSummary("/velmortools/resumeupload2"));
    const std::string restartedSalt =
        HeaderValue(storage.FolderHeaders(ContentOf(MarkerOf("/r.bin"))), "-meta-crypt-salt");
    if (GetParam().encrypted) {
        EXPECT_FALSE(restartedSalt.empty());
        EXPECT_NE(partialSalt, restartedSalt);
    }
    EXPECT_EQ(big, Read("/r.bin"));
}

INSTANTIATE_TEST_SUITE_P(Disks, CorvaneAdvRelayTest,
                         ::testing::Values(DiskKind{"Plain", false}, DiskKind{"Encrypted", true}),
                         [](const ::testing::TestParamInfo<DiskKind>& info) { return info.param.label; });

// ---------------------------------------------------------------------------------------------
// The vault's database pieces

void Collect(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
}

class CorvaneAdvRelayVaultTest : public CorvaneAdvRelayTest {};

TEST_P(CorvaneAdvRelayVaultTest, DatabasePieceOfALaterBackupIsADeltaAgainstTheBasePiece)
{
    const char* vault = "6d1a7b0c-vault";
    const std::string base = Pattern(static_cast<size_t>(kMiB + 4321), 40);
    TextSupplier baseSource(base);
    EXPECT_EQ(static_cast<int64_t>(base.size()),
              disk->WriteBackupDatabase(vault, 1, 0, 0, static_cast<int64_t>(base.size()), &TextSupplier::Supply,
                                        &baseSource, 0));
    EXPECT_TRUE(relay.Endpoints().empty());

    const std::string later = Changed(base, 300000, 64);
    TextSupplier laterSource(later);
    // What went over the wire: the delta, not the piece.
    int64_t sent = disk->WriteBackupDatabase(vault, 2, 1, 0, static_cast<int64_t>(later.size()), &TextSupplier::Supply,
                                             &laterSource, 0);
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 64 * 1024);
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startupdate", "/velmortools/updatefile"}), relay.Endpoints());
    EXPECT_LE(LiteralBytes(relay.LastSummary("/velmortools/updatefile")), 2 * 4096);
    std::string out;
    EXPECT_EQ(1, disk->ReadBackupDatabase(vault, 2, 0, &Collect, &out, 0));
    EXPECT_EQ(later, out);
    out.clear();
    disk->ReadBackupDatabase(vault, 1, 0, &Collect, &out, 0);
    EXPECT_EQ(base, out);
}

// A piece equal to its base's (an unchanged database, or an unchanged stretch of a large one)
// is answered 304 by the relay, which stores nothing: the piece must exist all the same.
TEST_P(CorvaneAdvRelayVaultTest, DatabasePieceEqualToTheBasePieceIsStoredAllTheSame)
{
    relayRequest.copyStore = &storage;
    const char* vault = "6d1a7b0c-vault";
    const std::string base = Pattern(static_cast<size_t>(kMiB + 4321), 41);
    TextSupplier baseSource(base);
    ASSERT_EQ(static_cast<int64_t>(base.size()),
              disk->WriteBackupDatabase(vault, 1, 0, 0, static_cast<int64_t>(base.size()), &TextSupplier::Supply,
                                        &baseSource, 0));
    TextSupplier sameSource(base);
    std::string message;
    ASSERT_EQ(0, ThrownCode(
                     [&] {
                         disk->WriteBackupDatabase(vault, 2, 1, 0, static_cast<int64_t>(base.size()),
                                                   &TextSupplier::Supply, &sameSource, 0);
                     },
                     &message))
        << message;
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startupdate", "/velmortools/updatefile"}), relay.Endpoints());
    std::string out;
    ASSERT_EQ(0, ThrownCode([&] { disk->ReadBackupDatabase(vault, 2, 0, &Collect, &out, 0); }, &message)) << message;
    EXPECT_EQ(base, out);
    out.clear();
    disk->ReadBackupDatabase(vault, 1, 0, &Collect, &out, 0);
    EXPECT_EQ(base, out);
}

INSTANTIATE_TEST_SUITE_P(Disks, CorvaneAdvRelayVaultTest, ::testing::Values(DiskKind{"Plain", false}),
                         [](const ::testing::TestParamInfo<DiskKind>& info) { return info.param.label; });

}  // namespace
