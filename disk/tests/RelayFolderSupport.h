// What the relay-server tests of the disk layouts share: the fake relay server over a folder
// of objects, an in-memory store whose chosen objects live in that same folder, and a relay
// flavour that names objects by their bare storage names.
//
// The fake relay server (cloud/tests/fakes/relay_fake.py, through the vault variant) keeps its
// objects as files in a folder; RelayFolderStorage is the in-memory store with the objects its
// mirror rule names (the 2.0 layout's content and vault objects, or a simple layout's file
// objects) read from that folder before every access and written to it after every change. So
// what the relay server writes is what the disk reads, while the rest stays in memory with the
// store's journal and hooks. FolderRelay hands the header lines on unsigned; the signed bodies
// of the real flavours are the cloud tests' subject.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "AsyncThread.h"
#include "CVException.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "StoreCopyRelay.h"
#include "VelmorHTTP.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServerRequest.h"
#include "VelmorTrustedRoots.h"

#ifndef CORVANE_DISK_FAKES_DIR
#error "CORVANE_DISK_FAKES_DIR must name disk/tests/fakes (disk/CMakeLists.txt defines it)"
#endif

namespace relaytest {

constexpr int64_t kMiB = 1048576;
constexpr char kMachineKey[] = "config-guid-1";
// A key hash that no disk key produces.
constexpr char kForeignCrypt[] = "aes_salted_0000000100000000000000000000000000000000";

inline std::string Pattern(size_t size, unsigned seed)
{
    std::string text(size, '\0');
    unsigned value = seed;
    for (size_t i = 0; i < size; ++i) {
        value = value * 1103515245u + 12345u;
        text[i] = static_cast<char>(value >> 16);
    }
    return text;
}

inline std::string Changed(std::string text, size_t offset, size_t count)
{
    for (size_t i = offset; i < offset + count && i < text.size(); ++i) {
        text[i] = static_cast<char>(text[i] ^ 0x5A);
    }
    return text;
}

inline std::string MD5Of(const std::string& data)
{
    MD5Helper digest;
    digest.UpdateHash(data.data(), static_cast<unsigned>(data.size()));
    return digest.FinalizeHashHex().GetString();
}

inline bool ReadWhole(const std::string& file, std::string& data)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    // In one piece: a character-wise read of every object before each access is most of a
    // sanitizer build's time in the tests that go through this store.
    std::ostringstream whole;
    whole << in.rdbuf();
    data = whole.str();
    return true;
}

inline void WriteWhole(const std::string& file, const std::string& data)
{
    std::ofstream out(file, std::ios::binary);
    out << data;
}

// The value of the header line whose name ends in `suffix` ("-meta-crypt"), empty when none.
inline std::string HeaderValue(const std::string& headers, const std::string& suffix)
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
    // Which objects live in the folder; the rest stay in memory only.
    typedef std::function<bool(const std::string& name)> MirrorRule;

    // The 2.0 layout's content and vault objects.
    static bool ContentAndVaultObjects(const std::string& name)
    {
        return name.compare(0, 6, "FILES/") == 0 || name.compare(0, 8, "BACKUPS/") == 0;
    }
    static bool EveryObject(const std::string&) { return true; }

    explicit RelayFolderStorage(std::string folder, MirrorRule mirrored = &ContentAndVaultObjects)
        : m_Folder(std::move(folder)), m_Mirrored(std::move(mirrored))
    {
    }

    bool Mirrored(const std::string& name) const { return m_Mirrored(name); }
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

    // Every object in the folder.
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
        std::sort(keys.begin(), keys.end());
        return keys;
    }

private:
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
    MirrorRule m_Mirrored;
};

// A relay flavour whose bodies name objects by their storage names and carry the header lines
// as given: the relay fake takes the names as its keys. Either start can be made to refuse with
// xNotSupported, as a flavour without that service would. Server-side copies are refused unless
// a store is named to copy in (the way the S3 flavour copies on the storage service itself).
class FolderRelay : public VelmorServerRequest {
public:
    bool updateNotSupported = false;
    bool resumeNotSupported = false;
    BaseStorageRequest* copyStore = nullptr;  // not owned

    void CopyFile(const char* source, const char* destination, const char* headers, ServerProgressCallback, void*,
                  BaseStorageRequest* sourceRequest) override
    {
        if (copyStore == nullptr) {
            CV_THROW(xNotSupported, "no server-side copies here");
        }
        disktest::CopyObject(sourceRequest != nullptr ? sourceRequest : copyStore, source, copyStore, destination,
                             headers);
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

// Points a relay request at the fake, over the disk's storage, with the tests' login ticket.
inline void ConnectRelay(FolderRelay& request, BaseStorageRequest& storage, FolderRelayFake& relay)
{
    request.SetStorageRequest(&storage);
    request.SetPlusServer(relay.fake.HostPort().c_str());
    request.SetLoginTicket("ticket");
}

// The process-wide hooks a relay test sets while it runs: the relay fake's authority trusted,
// the HTTP client's back-off waits skipped and the background threads' sleeps cut to a
// millisecond. Set in SetUp; Restore in TearDown, after the disk is gone.
class RelayTestHooks {
public:
    void Set(FolderRelayFake& relay)
    {
        VelmorTrustedRoots::SetTestAuthority(relay.fake.AuthorityPEM().c_str());
        m_HTTPSleep = SetHTTPSleepFunctionForTesting(&NoHTTPSleep);
        m_ThreadSleep = SetThreadSleepFunctionForTesting(&ShortThreadSleep);
    }
    void Restore()
    {
        SetThreadSleepFunctionForTesting(m_ThreadSleep);
        SetHTTPSleepFunctionForTesting(m_HTTPSleep);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

private:
    static void NoHTTPSleep(unsigned int) {}
    static void ShortThreadSleep(unsigned int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

    HTTPSleepFunction m_HTTPSleep = nullptr;
    ThreadSleepFunction m_ThreadSleep = nullptr;
};

// Sums the literal bytes of an update summary ("H M0-3 L4096 M5-9").
inline int64_t LiteralBytes(const std::string& summary)
{
    int64_t total = 0;
    size_t at = 0;
    while ((at = summary.find(" L", at)) != std::string::npos) {
        total += std::stoll(summary.substr(at + 2));
        at += 2;
    }
    return total;
}

}  // namespace relaytest
