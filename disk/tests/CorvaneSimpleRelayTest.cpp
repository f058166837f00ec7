// The older layouts (the 1.0 layout, plain and encrypted, and the compatible layout) writing
// through the relay server, end to end: block-level updates of the file's own object with the
// old version archived first, the relay server's "nothing changed" answer, resumable uploads
// that were cut and continue (while the version they replace stays readable), the fall-backs to
// a whole upload, and stored or partial objects whose encryption does not fit the disk.
//
// Setup (RelayFolderSupport.h): the disk's storage is the in-memory store whose file objects
// live in the fake relay server's folder, so what the relay server writes is what the disk
// reads, while directory placeholders and attribute objects stay in memory with the store's
// journal. These layouts replace a file's object in place, so the relay server writes the very
// object the disk reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVFileType.h"
#include "CorvaneCompat.h"
#include "CorvaneLegacy.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "RelayFolderSupport.h"
#include "SimpleTestDisk.h"
#include "VelmorHTTP.h"
#include "VelmorServerRequest.h"

namespace {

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

bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The file objects of each layout: those are what the relay server writes.
bool CompatFileObject(const std::string& name)
{
    return name != "0.dir" && !EndsWith(name, "/");
}
bool LegacyFileObject(const std::string& name)
{
    return EndsWith(name, ".file");
}

struct DiskKind {
    const char* label;
    bool legacy;  // the 1.0 layout, else the compatible layout
    bool encrypted;
};

void PrintTo(const DiskKind& kind, std::ostream* out)
{
    *out << kind.label;
}

class CorvaneSimpleRelayTest : public ::testing::TestWithParam<DiskKind> {
protected:
    void SetUp() override
    {
        hooks.Set(relay);
        ConnectRelay(relayRequest, storage, relay);
        relayRequest.copyStore = &storage;
        disk = MakeDisk(config);
        config->parent->loginTicket.value = "ticket";
        config->parent->configGUID.value = kMachineKey;
        config->archiveFlag.value = 0;
        config->deltaUpdates.value = true;
        config->uploadResume.value = true;
        config->plusFallback.value = false;
        if (GetParam().encrypted) {
            config->encryptionKey.value = "disk password";
        }
        configure(cacheFolder.Path());
    }
    void TearDown() override
    {
        disk.reset();
        hooks.Restore();
    }

    // A disk of the test's layout over the shared storage and relay; `settings` receives its
    // settings, `configure` (of the fixture) configures the last one made.
    std::unique_ptr<CorvaneSimple> MakeDisk(BucketConfig*& settings)
    {
        if (GetParam().legacy) {
            auto* made = new simpletest::SimpleTestDisk<CorvaneLegacy>(&storage, &relayRequest);
            settings = made->Disk();
            configure = [made](const std::string& folder) { made->Configure(folder); };
            return std::unique_ptr<CorvaneSimple>(made);
        }
        auto* made = new simpletest::SimpleTestDisk<CorvaneCompat>(&storage, &relayRequest);
        settings = made->Disk();
        configure = [made](const std::string& folder) { made->Configure(folder); };
        return std::unique_ptr<CorvaneSimple>(made);
    }

    void Write(const char* path, const std::string& data, const CStr* attributes = nullptr)
    {
        TextSupplier supplier(data);
        disk->WriteFile(path, static_cast<int64_t>(data.size()), &TextSupplier::Supply, &supplier, true, false,
                        attributes, nullptr, nullptr, 0, nullptr);
    }
    std::string Read(const char* path, CorvaneSimple* from = nullptr)
    {
        TextCollector collector;
        (from != nullptr ? from : disk.get())->ReadFile(path, &TextCollector::Collect, &collector, false, true, 0);
        return collector.text;
    }
    // Digests keep a failure's report short: the files here are megabytes long.
    std::string ReadMD5(const char* path, CorvaneSimple* from = nullptr) { return MD5Of(Read(path, from)); }
    std::string ObjectOf(const char* path) { return disk->GetObjectName(path, cvfFile).GetString(); }
    // The store's writes and deletions from journal position `from` on.
    std::vector<std::string> ChangesSince(size_t from)
    {
        std::vector<std::string> changes;
        std::vector<std::string> journal = storage.Journal();
        for (size_t i = from; i < journal.size(); ++i) {
            if (journal[i].compare(0, 10, "WriteFile ") == 0 || journal[i].compare(0, 11, "DeleteFile ") == 0 ||
                journal[i].compare(0, 16, "UploadEmptyFile ") == 0) {
                changes.push_back(journal[i]);
            }
        }
        return changes;
    }
    bool WroteThroughStore(size_t from, const std::string& object)
    {
        for (const std::string& change : ChangesSince(from)) {
            if (change == "WriteFile " + object) {
                return true;
            }
        }
        return false;
    }
    std::string SaltOf(const std::string& object) { return HeaderValue(storage.FolderHeaders(object), "-crypt-salt"); }

    FolderRelayFake relay;
    RelayFolderStorage storage{relay.store.Path(), GetParam().legacy ? &LegacyFileObject : &CompatFileObject};
    FolderRelay relayRequest;
    testutil::TempDir cacheFolder;
    BucketConfig* config = nullptr;  // owned by the disk's settings tree
    std::function<void(const std::string&)> configure;
    std::unique_ptr<CorvaneSimple> disk;
    RelayTestHooks hooks;
};

// ---------------------------------------------------------------------------------------------
// Block-level updates

TEST_P(CorvaneSimpleRelayTest, BlockLevelUpdateSendsADeltaAfterArchivingTheOldVersion)
{
    const std::string first = Pattern(static_cast<size_t>(kMiB + kMiB / 2 + 123), 1);
    Write("/big.bin", first);
    // A new file has nothing to update against and is too small to resume: a whole upload.
    EXPECT_TRUE(relay.Endpoints().empty());
    const std::string object = ObjectOf("/big.bin");
    ASSERT_TRUE(storage.FolderHas(object));
    const std::string firstSalt = SaltOf(object);
    EXPECT_EQ(GetParam().encrypted, firstSalt.size() == 32u);

    // With the archive on, the version to be replaced is copied away before the relay server is
    // asked for anything: what the archive copy reads is still the old version.
    config->archiveFlag.value = 3;
    std::vector<std::string> archiveWrites;
    storage.beforeOperation = [&](const std::string& operation, const std::string& name) {
        if (operation == "WriteFile" && name.find("VersionArchive") != std::string::npos && storage.Mirrored(name)) {
            archiveWrites.push_back(relay.Endpoints().empty() ? "before relay" : "after relay");
        }
    };
    const std::string second = Changed(first, 700000, 100);
    size_t journalStart = storage.Journal().size();
    Write("/big.bin", second);
    storage.beforeOperation = nullptr;

    EXPECT_EQ(std::vector<std::string>({"before relay"}), archiveWrites);
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startupdate", "/velmortools/updatefile"}), relay.Endpoints());
    std::string summary = relay.LastSummary("/velmortools/updatefile");
    EXPECT_EQ(0u, summary.find("H M0-")) << summary;
    EXPECT_LE(LiteralBytes(summary), 2 * 4096) << summary;
    for (const corvane_test::FakeRequest& request : relay.fake.Requests()) {
        EXPECT_NE(std::string::npos,
                  request.Get("path").find("loginticket=ticket&bucketid=0&machinekey=config-guid-1"));
    }
    // The file's object came through the relay server, not the store.
    EXPECT_FALSE(WroteThroughStore(journalStart, object));
    // An encrypted update continues the old object's cipher: same salt, cipher text stored.
    EXPECT_EQ(firstSalt, SaltOf(object));
    EXPECT_EQ(GetParam().encrypted, storage.FolderData(object) != second);
    EXPECT_EQ(MD5Of(second), ReadMD5("/big.bin"));
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry("/big.bin"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(static_cast<int64_t>(second.size()), entry->size);

    // The archived version reads back as the first one (its crypt headers came with the copy).
    std::vector<std::string> archived;
    for (const std::string& key : storage.FolderKeys()) {
        if (key.find("VersionArchive") != std::string::npos) {
            archived.push_back(key);
        }
    }
    ASSERT_EQ(1u, archived.size());
    bool found = false;
    DirectoryList* listing = disk->GetDirectoryListing("/~VersionArchive", &found);
    ASSERT_NE(nullptr, listing);
    ASSERT_EQ(1, listing->Count());
    std::string archivedPath = listing->GetFirst()->GetPath();
    DeleteDirectoryList(listing);
    EXPECT_EQ(MD5Of(first), ReadMD5(archivedPath.c_str()));

    // Another client reads the updated file.
    testutil::TempDir otherFolder;
    BucketConfig* otherConfig = nullptr;
    std::unique_ptr<CorvaneSimple> other = MakeDisk(otherConfig);
    otherConfig->encryptionKey.value = config->encryptionKey.value;
    configure(otherFolder.Path());
    EXPECT_EQ(MD5Of(second), ReadMD5("/big.bin", other.get()));
}

TEST_P(CorvaneSimpleRelayTest, NothingChangedLeavesTheObjectAndOnlyReplacesGivenAttributes)
{
    const std::string data = Pattern(static_cast<size_t>(kMiB + 5000), 2);
    CStr attributes;
    attributes.SetKV("mtime", "1300000000");
    Write("/same.bin", data, &attributes);
    const std::string object = ObjectOf("/same.bin");
    const std::string stored = storage.FolderData(object);
    relay.fake.ClearRequests();
    size_t journalStart = storage.Journal().size();

    // The same bytes again, without attributes: the relay server answers that nothing changed
    // and the storage is not touched at all.
    Write("/same.bin", data);
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startupdate", "/velmortools/updatefile"}), relay.Endpoints());
    EXPECT_EQ(std::string::npos, relay.LastSummary("/velmortools/updatefile").find(" L"));
    EXPECT_TRUE(ChangesSince(journalStart).empty());
    EXPECT_EQ(MD5Of(stored), MD5Of(storage.FolderData(object)));
    EXPECT_EQ(MD5Of(data), ReadMD5("/same.bin"));

    // With new attributes the 1.0 layout replaces the attribute object; the file's object stays.
    CStr newer;
    newer.SetKV("mtime", "1400000000");
    journalStart = storage.Journal().size();
    Write("/same.bin", data, &newer);
    EXPECT_EQ(MD5Of(stored), MD5Of(storage.FolderData(object)));
    std::vector<std::string> changes = ChangesSince(journalStart);
    if (GetParam().legacy) {
        EXPECT_EQ(std::vector<std::string>({"UploadEmptyFile " + object + ".mtime_001400000000.attr",
                                            "DeleteFile " + object + ".mtime_001300000000.attr"}),
                  changes);
    } else {
        EXPECT_TRUE(changes.empty());
    }
    EXPECT_EQ(MD5Of(data), ReadMD5("/same.bin"));
}

// ---------------------------------------------------------------------------------------------
// Resumable uploads

TEST_P(CorvaneSimpleRelayTest, CutResumableUploadKeepsTheOldVersionAndContinuesFromTheServer)
{
    // No block-level update here, so that the resumable upload is what replaces the file.
    config->deltaUpdates.value = false;
    const std::string old = Pattern(static_cast<size_t>(5 * kMiB + 10), 3);
    Write("/resume.bin", old);
    const std::string object = ObjectOf("/resume.bin");
    EXPECT_EQ("stored " + std::to_string(old.size()) + " from 0", relay.LastSummary("/velmortools/resumeupload2"));

    const std::string data = Pattern(static_cast<size_t>(5 * kMiB + 1000), 4);
    relay.CutUploadsAfter(2000000);
    EXPECT_NE(0, ThrownCode([&] { Write("/resume.bin", data); }));
    // The object is replaced only once the whole upload is in: the old version stands.
    EXPECT_EQ(MD5Of(old), ReadMD5("/resume.bin"));
    const std::string partialHeaders = relay.PartialHeaders(object);
    EXPECT_EQ(GetParam().encrypted, HeaderValue(partialHeaders, "-crypt-salt").size() == 32u);

    relay.fake.SetRoutes(FolderRelayFake::DefaultRoutes());
    relay.fake.ClearRequests();
    Write("/resume.bin", data);
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startresume", "/velmortools/resumeupload2"}), relay.Endpoints());
    std::string summary = relay.LastSummary("/velmortools/resumeupload2");
    long storedSize = 0;
    long offset = 0;
    ASSERT_EQ(2, sscanf(summary.c_str(), "stored %ld from %ld", &storedSize, &offset)) << summary;
    EXPECT_EQ(static_cast<long>(data.size()), storedSize);
    EXPECT_GT(offset, 1000000);
    EXPECT_LT(offset, 2000000);
    // An encrypted upload continues with the partial upload's salt.
    EXPECT_EQ(HeaderValue(partialHeaders, "-crypt-salt"), SaltOf(object));
    EXPECT_EQ(GetParam().encrypted, storage.FolderData(object) != data);
    EXPECT_EQ(MD5Of(data), ReadMD5("/resume.bin"));
}

TEST_P(CorvaneSimpleRelayTest, PrefixMismatchFailsKeepsTheOldVersionAndTheNextWriteStartsOver)
{
    config->deltaUpdates.value = false;
    const std::string old = Pattern(static_cast<size_t>(5 * kMiB + 5), 5);
    Write("/m.bin", old);
    const std::string object = ObjectOf("/m.bin");
    const std::string first = Pattern(static_cast<size_t>(5 * kMiB + 77), 6);
    relay.CutUploadsAfter(1500000);
    EXPECT_NE(0, ThrownCode([&] { Write("/m.bin", first); }));
    relay.fake.SetRoutes(FolderRelayFake::DefaultRoutes());
    relay.fake.ClearRequests();

    // Another file of the same size under the same path: the server's prefix is not its own.
    const std::string second = Changed(first, 10, 1);
    EXPECT_EQ(xResumeDataMismatch, ThrownCode([&] { Write("/m.bin", second); }));
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startresume", "/velmortools/clearresumeupload"}),
              relay.Endpoints());
    EXPECT_EQ(-1, access(relay.PartialFile(object).c_str(), F_OK));
    EXPECT_EQ(MD5Of(old), ReadMD5("/m.bin"));

    relay.fake.ClearRequests();
    Write("/m.bin", second);
    EXPECT_EQ("stored " + std::to_string(second.size()) + " from 0", relay.LastSummary("/velmortools/resumeupload2"));
    EXPECT_EQ(MD5Of(second), ReadMD5("/m.bin"));
}

// ---------------------------------------------------------------------------------------------
// Fall-backs

TEST_P(CorvaneSimpleRelayTest, RelayFailuresFallBackOnlyWhenAllowed)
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
        // Every case replaces an old version. An update needs one of at least 1 MiB; a
        // resumable upload a size of 5 MiB, with updates off so that no update comes first.
        config->deltaUpdates.value = !c.resume;
        const std::string old = Pattern(static_cast<size_t>(c.resume ? 5 * kMiB + 10 : kMiB + 10), 10 + number);
        const std::string data = Changed(old, 5000, 3);
        Write(path.c_str(), old);
        const std::string object = ObjectOf(path.c_str());
        config->plusFallback.value = c.plusFallback;
        relayRequest.updateNotSupported = !c.resume && c.notSupported;
        relayRequest.resumeNotSupported = c.resume && c.notSupported;
        if (!c.notSupported) {
            relay.FailEndpoint(c.resume ? "/velmortools/startresume" : "/velmortools/startupdate", 400);
        }
        size_t journalStart = storage.Journal().size();
        EXPECT_EQ(c.expectedCode, ThrownCode([&] { Write(path.c_str(), data); }));
        if (c.expectedCode == 0) {
            EXPECT_TRUE(WroteThroughStore(journalStart, object));
            EXPECT_EQ(MD5Of(data), ReadMD5(path.c_str()));
        } else {
            // Nothing was uploaded and the old version stands.
            EXPECT_TRUE(ChangesSince(journalStart).empty());
            EXPECT_EQ(MD5Of(old), ReadMD5(path.c_str()));
        }
        relayRequest.updateNotSupported = false;
        relayRequest.resumeNotSupported = false;
        relay.fake.SetRoutes(FolderRelayFake::DefaultRoutes());
    }
}

// ---------------------------------------------------------------------------------------------
// Encryption mismatches

TEST_P(CorvaneSimpleRelayTest, EncryptionMismatchDisablesTheUpdateAndRestartsTheResume)
{
    // Update: the stored object claims a key this disk does not have (or, on a plain disk, any
    // encryption): the file goes up whole, with a cipher of its own.
    const std::string old = Pattern(static_cast<size_t>(kMiB + 999), 30);
    Write("/u.bin", old);
    const std::string updated = ObjectOf("/u.bin");
    const std::string oldSalt = SaltOf(updated);
    relay.ForeignCrypt("/velmortools/startupdate");
    relay.fake.ClearRequests();
    const std::string data = Changed(old, 100, 100);
    size_t journalStart = storage.Journal().size();
    std::string message;
    ASSERT_EQ(0, ThrownCode([&] { Write("/u.bin", data); }, &message)) << message;
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startupdate"}), relay.Endpoints());
    EXPECT_TRUE(WroteThroughStore(journalStart, updated));
    const std::string newSalt = SaltOf(updated);
    EXPECT_EQ(GetParam().encrypted, !newSalt.empty());
    if (GetParam().encrypted) {
        EXPECT_NE(oldSalt, newSalt);
    }
    EXPECT_EQ(MD5Of(data), ReadMD5("/u.bin"));

    // Resume: a cut upload whose server-side part claims a foreign key starts over from 0.
    const std::string big = Pattern(static_cast<size_t>(5 * kMiB + 3), 31);
    const std::string resumed = ObjectOf("/r.bin");
    relay.CutUploadsAfter(1000000);
    EXPECT_NE(0, ThrownCode([&] { Write("/r.bin", big); }));
    const std::string partialSalt = HeaderValue(relay.PartialHeaders(resumed), "-crypt-salt");
    relay.ForeignCrypt("/velmortools/startresume");
    relay.fake.ClearRequests();
    ASSERT_EQ(0, ThrownCode([&] { Write("/r.bin", big); }, &message)) << message;
    EXPECT_EQ(std::vector<std::string>({"/velmortools/startresume", "/velmortools/resumeupload2"}), relay.Endpoints());
    EXPECT_EQ("stored " + std::to_string(big.size()) + " from 0", relay.LastSummary("/velmortools/resumeupload2"));
    const std::string restartedSalt = SaltOf(resumed);
    EXPECT_EQ(GetParam().encrypted, !restartedSalt.empty());
    if (GetParam().encrypted) {
        EXPECT_NE(partialSalt, restartedSalt);
    }
    EXPECT_EQ(MD5Of(big), ReadMD5("/r.bin"));
}

// The compatible layout writes no encrypted data, so it runs plain only.
INSTANTIATE_TEST_SUITE_P(Disks, CorvaneSimpleRelayTest,
                         ::testing::Values(DiskKind{"LegacyPlain", true, false},
                                           DiskKind{"LegacyEncrypted", true, true},
                                           DiskKind{"CompatPlain", false, false}),
                         [](const ::testing::TestParamInfo<DiskKind>& info) { return info.param.label; });

}  // namespace
