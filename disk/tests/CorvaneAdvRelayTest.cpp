// The 2.0 layout writing through the relay server, end to end: block-level updates, the relay
// server's "nothing changed" answer, resumable uploads that were cut and continue, prefix
// mismatches, the fall-backs to a whole upload and encryption mismatches, for plain and for
// encrypted disks, and once the vault's delta upload of a database piece.
//
// Setup: the fake relay server (cloud/tests/fakes/relay_fake.py, through the vault variant)
// keeps its objects as files in a folder; the disk's storage is the in-memory store, whose
// content objects ("FILES/...") and vault objects ("BACKUPS/...") are mirrored to and from that
// folder on every access (RelayFolderStorage). So what the relay server writes is what the disk
// reads, while the pointers stay in memory with the store's journal and hooks. The relay
// flavour here names objects by their bare storage names and hands the header lines on
// unsigned; the signed bodies of the real flavours are the cloud tests' subject.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "AdvTestDisk.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "VelmorHTTP.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServerRequest.h"
#include "VelmorTrustedRoots.h"

#ifndef CORVANE_DISK_FAKES_DIR
#error "CORVANE_DISK_FAKES_DIR must name disk/tests/fakes (disk/CMakeLists.txt defines it)"
#endif

namespace {

using disktest::AdvTestDisk;
using disktest::TextCollector;
using disktest::TextSupplier;
using disktest::ThrownCode;

typedef std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> ListingHolder;

const int64_t kMiB = 1048576;
const char kMachineKey[] = "config-guid-1";
// A key hash that no disk key produces.
const char kForeignCrypt[] = "aes_salted_0000000100000000000000000000000000000000";

std::string Pattern(size_t size, unsigned seed)
{
    std::string text(size, '\0');
    unsigned value = seed;
    for (size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        text[i] = static_cast<char>(value >> 16);
    }
    return text;
}

std::string Changed(std::string text, size_t offset, size_t count)
{
    for (size_t i = offset; i < offset + count && i < text.size(); ++i) {
        text[i] = static_cast<char>(text[i] ^ 0x5A);
    }
    return text;
}

std::string MD5Of(const std::string& data)
{
    MD5Helper digest;
    digest.UpdateHash(data.data(), static_cast<unsigned>(data.size()));
    return digest.FinalizeHashHex().GetString();
}

bool ReadWhole(const std::string& file, std::string& data)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void WriteWhole(const std::string& file, const std::string& data)
{
    std::ofstream out(file, std::ios::binary);
    out << data;
}

// The value of the header line whose name ends in `suffix` ("-meta-crypt"), empty when none.
std::string HeaderValue(const std::string& headers, const std::string& suffix)
{
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find("\r\n", start);
        std::string line = headers.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), ::tolower);
            if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return line.substr(line.find_first_not_of(' ', colon + 1));
            }
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 2;
    }
    return std::string();
}

// The in-memory store whose content and vault objects live in the relay fake's folder: read
// from it before every access, written to it after every change. The folder's names are the
// fake's (every "%" and "/" percent-encoded), the header lines sit beside as ".meta-" files.
class RelayFolderStorage : public MemoryStorageRequest {
public:
    explicit RelayFolderStorage(std::string folder) : m_Folder(std::move(folder)) {}

    static bool Mirrored(const std::string& name)
    {
        return name.compare(0, 6, "FILES/") == 0 || name.compare(0, 8, "BACKUPS/") == 0;
    }
    static std::string Escape(const std::string& key)
    {
        std::string out;
        for (char c : key) {
            out += c == '%' ? std::string("%25") : c == '/' ? std::string("%2f") : std::string(1, c);
        }
        return out;
    }
    static std::string Unescape(const std::string& file)
    {
        std::string out;
        for (size_t i = 0; i < file.size(); ++i) {
            if (file.compare(i, 3, "%2f") == 0) {
                out += '/';
                i += 2;
            } else if (file.compare(i, 3, "%25") == 0) {
                out += '%';
                i += 2;
            } else {
                out += file[i];
            }
        }
        return out;
    }
    std::string ObjectFile(const std::string& key) const { return m_Folder + "/" + Escape(key); }
    std::string MetaFile(const std::string& key) const { return m_Folder + "/.meta-" + Escape(key); }
    // What the relay server's folder holds under the key.
    bool FolderHas(const std::string& key) const { return access(ObjectFile(key).c_str(), F_OK) == 0; }
    std::string FolderData(const std::string& key) const
    {
        std::string data;
        ReadWhole(ObjectFile(key), data);
        return data;
    }
    std::string FolderHeaders(const std::string& key) const
    {
        std::string data;
        ReadWhole(MetaFile(key), data);
        return data;
    }
    // The content objects in the folder.
    std::vector<std::string> FolderContents() const
    {
        std::vector<std::string> keys;
        for (const std::string& key : FolderKeys()) {
            if (key.compare(0, 6, "FILES/") == 0) {
                keys.push_back(key);
            }
        }
        return keys;
    }

    int64_t ReadFile(const char* path, HTTPDataReceivedCallback onDataReceived, HTTPHeadersCallback onHeaders,
                     void* context, int64_t rangeStart) override
    {
        Pull(path);
        return MemoryStorageRequest::ReadFile(path, onDataReceived, onHeaders, context, rangeStart);
    }
    int64_t WriteFile(const char* path, int64_t length, HTTPDataSourceCallback dataSource, void* sourceContext,
                      bool wantModifiedTime, const char* extraHeaders, CStr* etagOut) override
    {
        int64_t result = MemoryStorageRequest::WriteFile(path, length, dataSource, sourceContext, wantModifiedTime,
                                                         extraHeaders, etagOut);
        Push(path);
        return result;
    }
    int64_t UploadEmptyFile(const char* path, bool wantModifiedTime) override
    {
        int64_t result = MemoryStorageRequest::UploadEmptyFile(path, wantModifiedTime);
        Push(path);
        return result;
    }
    void DeleteFile(const char* path) override
    {
        MemoryStorageRequest::DeleteFile(path);
        Push(path);
    }
    CStr GetFileHeaders(const char* path) override
    {
        Pull(path);
        return MemoryStorageRequest::GetFileHeaders(path);
    }
    int64_t GetLastModifiedTime(const char* path, int64_t* size, CStr* etag) override
    {
        Pull(path);
        return MemoryStorageRequest::GetLastModifiedTime(path, size, etag);
    }
    CStr GetObjectEtag(const char* path, int64_t* modifiedTime) override
    {
        Pull(path);
        return MemoryStorageRequest::GetObjectEtag(path, modifiedTime);
    }
    bool CheckObjectExists(const char* path) override
    {
        Pull(path);
        return MemoryStorageRequest::CheckObjectExists(path);
    }
    void GetObjectListCB(const char* prefix, StorageListingCallback callback, void* context, CStr* marker, int maxCount,
                         const char* delimiter) override
    {
        PullAll();
        MemoryStorageRequest::GetObjectListCB(prefix, callback, context, marker, maxCount, delimiter);
    }

private:
    std::vector<std::string> FolderKeys() const
    {
        std::vector<std::string> keys;
        DIR* directory = opendir(m_Folder.c_str());
        if (directory == nullptr) {
            return keys;
        }
        while (dirent* found = readdir(directory)) {
            if (found->d_name[0] != '.') {
                keys.push_back(Unescape(found->d_name));
            }
        }
        closedir(directory);
        return keys;
    }
    void Pull(const std::string& key)
    {
        if (!Mirrored(key)) {
            return;
        }
        std::string data;
        if (ReadWhole(ObjectFile(key), data)) {
            Put(key, data, FolderHeaders(key));
        } else {
            Erase(key);
        }
    }
    void PullAll()
    {
        for (const std::string& name : Names()) {
            if (Mirrored(name)) {
                Pull(name);
            }
        }
        for (const std::string& key : FolderKeys()) {
            Pull(key);
        }
    }
    void Push(const std::string& key)
    {
        if (!Mirrored(key)) {
            return;
        }
        if (Has(key)) {
            Object object = Get(key);
            WriteWhole(MetaFile(key), object.headers);
            WriteWhole(ObjectFile(key), object.data);
        } else {
            std::remove(ObjectFile(key).c_str());
            std::remove(MetaFile(key).c_str());
        }
    }

    std::string m_Folder;
};

// A relay flavour whose bodies name objects by their storage names and carry the header lines
// as given: the relay fake takes the names as its keys. Either start can be made to refuse with
// xNotSupported, as a flavour without that service would.
class FolderRelay : public VelmorServerRequest {
public:
    bool updateNotSupported = false;
    bool resumeNotSupported = false;

    void CopyFile(const char*, const char*, const char*, ServerProgressCallback, void*, BaseStorageRequest*) override
    {
        CV_THROW(xNotSupported, "no server-side copies here");
    }
    CStr GetStartUpdatePostData(const char* objectName) override
    {
        if (updateNotSupported) {
            CV_THROW(xNotSupported, "no block-level updates here");
        }
        CStr body(objectName);
        body += "\r\n";
        return body;
    }
    CStr GetUpdateFilePostData(const char* objectName, const UpdateHashData& hashData, int64_t fileSize,
                               const char* headers) override
    {
        CStr body;
        body.Format("%s\n%ld\n%s\n%s", hashData.m_UpdateKey.GetString(), static_cast<long>(fileSize), objectName,
                    headers != nullptr ? headers : "");
        return body;
    }
    CStr GetClearResumePostData(const char* filePath) override { return CStr(filePath); }
    CStr GetStartResumePostData(const char* filePath, int64_t fileSize) override
    {
        if (resumeNotSupported) {
            CV_THROW(xNotSupported, "no resumable uploads here");
        }
        CStr body;
        body.Format("%s\n%ld", filePath, static_cast<long>(fileSize));
        return body;
    }
    CStr GetResumeUploadPostData(const char* filePath, const char* objectName, const ServerResumeData& resumeData,
                                 int64_t fileSize, const char* headers) override
    {
        return BuildResumeHeaderBlock(resumeData.m_ResumeOffset, fileSize, filePath, objectName, headers);
    }
    CStr GetUploadChunkPostData(int64_t chunkId, const char* objectName) override
    {
        return BuildUploadChunkXML(chunkId, objectName, "");
    }
    CStr GetDownloadChunkPostData(const char* objectName, const char* instructions) override
    {
        return BuildDownloadChunkXML(objectName, "", instructions);
    }
};

// The fake relay server over its own folder.
class FolderRelayFake {
public:
    static const char* DefaultRoutes() { return R"([{"prefix": "/velmortools/", "kind": "relay"}])"; }

    FolderRelayFake() : fake(MakeOptions(store.Path())) {}

    // The partial upload the fake keeps for a resume key, and its kept headers.
    std::string PartialFile(const std::string& resumeKey) const
    {
        return store.Path() + "/.resume-" + MD5Of(resumeKey);
    }
    std::string PartialHeaders(const std::string& resumeKey) const
    {
        std::string data;
        ReadWhole(PartialFile(resumeKey) + ".meta", data);
        return data;
    }

    // Each relay request since the last ClearRequests as "endpoint" (path without query).
    std::vector<std::string> Endpoints()
    {
        std::vector<std::string> endpoints;
        for (const corvane_test::FakeRequest& request : fake.Requests()) {
            std::string path = request.Get("path");
            endpoints.push_back(path.substr(0, path.find('?')));
        }
        return endpoints;
    }
    // What the fake did for the last request to `endpoint` (its "relay" summary).
    std::string LastSummary(const std::string& endpoint)
    {
        std::string summary = "(none)";
        for (const corvane_test::FakeRequest& request : fake.Requests()) {
            std::string path = request.Get("path");
            if (path.substr(0, path.find('?')) == endpoint) {
                summary = request.Get("relay");
            }
        }
        return summary;
    }
    // Routes that make one endpoint fail with a plain HTTP status, or answer with crypt values.
    void FailEndpoint(const std::string& endpoint, int status)
    {
        fake.SetRoutes(R"([{"path": ")" + endpoint + R"(", "status": )" + std::to_string(status) +
                       R"(, "body": "refused by the test"}, {"prefix": "/velmortools/", "kind": "relay"}])");
    }
    void ForeignCrypt(const std::string& endpoint)
    {
        fake.SetRoutes(
            R"([{"path": ")" + endpoint + R"(", "kind": "relay", "crypttype": ")" + kForeignCrypt +
            R"(", "cryptsalt": "0123456789abcdef0123456789abcdef"}, {"prefix": "/velmortools/", "kind": "relay"}])");
    }
    void CutUploadsAfter(int64_t bytes)
    {
        fake.SetRoutes(R"([{"path": "/velmortools/resumeupload2", "kind": "relay", "cut_after": )" +
                       std::to_string(bytes) + R"(}, {"prefix": "/velmortools/", "kind": "relay"}])");
    }

    testutil::TempDir store;
    corvane_test::FakeService fake;

private:
    static corvane_test::FakeService::Options MakeOptions(const std::string& folder)
    {
        setenv("RELAY_FAKE_STORE", folder.c_str(), 1);
        corvane_test::FakeService::Options options;
        options.routes = DefaultRoutes();
        options.script = std::string(CORVANE_DISK_FAKES_DIR) + "/vault_relay_fake.py";
        return options;
    }
};

void NoHTTPSleep(unsigned int) {}
void ShortThreadSleep(unsigned int)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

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
        VelmorTrustedRoots::SetTestAuthority(relay.fake.AuthorityPEM().c_str());
        previousHTTPSleep = SetHTTPSleepFunctionForTesting(&NoHTTPSleep);
        previousThreadSleep = SetThreadSleepFunctionForTesting(&ShortThreadSleep);
        relayRequest.SetStorageRequest(&storage);
        relayRequest.SetPlusServer(relay.fake.HostPort().c_str());
        relayRequest.SetLoginTicket("ticket");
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
        SetThreadSleepFunctionForTesting(previousThreadSleep);
        SetHTTPSleepFunctionForTesting(previousHTTPSleep);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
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
    HTTPSleepFunction previousHTTPSleep = nullptr;
    ThreadSleepFunction previousThreadSleep = nullptr;
};

// Sums the literal bytes of an update summary ("H M0-3 L4096 M5-9").
int64_t LiteralBytes(const std::string& summary)
{
    int64_t total = 0;
    size_t at = 0;
    while ((at = summary.find(" L", at)) != std::string::npos) {
        total += std::stoll(summary.substr(at + 2));
        at += 2;
    }
    return total;
}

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
    EXPECT_EQ(0u, changes[0].find("DeleteFile ROOT/" + marker + "/file/same.bin/"));
    EXPECT_EQ(0u, changes[1].find("WriteFile ROOT/" + marker + "/file/same.bin/"));
    std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry("/same.bin"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(marker, entry->GetMarker());
    EXPECT_STREQ("1400000000", entry->GetAttribute("mtime"));
    EXPECT_EQ(MD5Of(data), entry->GetHexMD5() != nullptr ? entry->GetHexMD5() : "");
    EXPECT_EQ(std::vector<std::string>({ContentOf(marker)}), storage.FolderContents());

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

INSTANTIATE_TEST_SUITE_P(Disks, CorvaneAdvRelayVaultTest, ::testing::Values(DiskKind{"Plain", false}),
                         [](const ::testing::TestParamInfo<DiskKind>& info) { return info.param.label; });

}  // namespace
