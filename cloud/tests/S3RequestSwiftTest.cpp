// The S3 request against a real peer that verifies version 2 signatures (Swift's S3 layer on
// 127.0.0.1, started once per ctest run): every request the client makes must be accepted as
// signed. Buckets are made, listed and deleted; objects written with metadata, read whole, in
// ranges and from offsets (an empty object and past-the-end offsets included), queried, copied
// with their metadata replaced and deleted; a corrupted object is caught by its ETag; a bucket of
// 2,500 objects is listed page by page with markers, prefixes and a delimiter; a clock half an
// hour off is corrected from the peer's answer.
//
// Each test makes its own buckets (the peer is shared by the whole run) and waits for nothing
// but the peer's answers; retry waits are recorded instead of slept.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HTTPTestSupport.h"
#include "S3Request.h"
#include "SwiftPeer.h"
#include "VelmorDebug.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

using cloud_test::FindStoredData;
using cloud_test::MD5Hex;
using cloud_test::ReadText;
using cloud_test::RecordedSleeps;
using cloud_test::TextSource;
using corvane_test::SwiftPeer;

namespace {

using cloud_test::Failure;

struct Received {
    std::string data;
    int dataCalls = 0;
    std::vector<int> statuses;

    static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        Received& self = *static_cast<Received*>(context.userData);
        self.data.append(data, static_cast<size_t>(length));
        ++self.dataCalls;
    }
    static void OnHeaders(int status, int64_t, CStr, void* context)
    {
        static_cast<Received*>(context)->statuses.push_back(status);
    }
};

struct Entry {
    FoundObjectType type;
    std::string name;
    int64_t size;
    std::string etag;
};

struct Collected {
    std::vector<Entry> entries;
    size_t stopAfter = 0;

    static bool Add(FoundObjectType type, const char* name, int64_t size, int64_t, const char* etag, void* context)
    {
        Collected& self = *static_cast<Collected*>(context);
        self.entries.push_back({type, name, size, etag});
        return self.stopAfter == 0 || self.entries.size() < self.stopAfter;
    }
};

class S3SwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        VelmorTrustedRoots::SetTestAuthority(ReadText(Peer().caCertFile).c_str());
        endpoint = Peer().host + ":" + std::to_string(Peer().tlsPort);
        SetS3EndpointHost(S3ServiceAmazon, endpoint.c_str());
        RecordedSleeps::Waits().clear();
        previousSleep = SetHTTPSleepFunctionForTesting(RecordedSleeps::Record);
        Configure(request);
    }
    void TearDown() override
    {
        for (const std::string& bucket : bucketsToRemove) {
            try {
                S3Request cleaner;
                Configure(cleaner);
                cleaner.DeleteBucketAndContents(bucket.c_str());
            } catch (CVException& e) {
                ADD_FAILURE() << "could not remove bucket " << bucket << ": " << e.errorDetails.GetString();
            }
        }
        SetHTTPSleepFunctionForTesting(previousSleep);
        SetNowFunctionForTesting(nullptr);
        SetS3EndpointHost(S3ServiceAmazon, "127.0.0.1:9");
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    void Configure(S3Request& s3) { s3.SetAccessKeys(Peer().s3AccessKey.c_str(), Peer().s3SecretKey.c_str()); }

    // A new bucket of this test, selected on `s3` (path style, as the peer's buckets are
    // reached), removed with its contents at the end of the test.
    std::string NewBucket(S3Request& s3, bool removeAtEnd = true)
    {
        std::string name = SwiftPeer::UniqueName("c2");
        s3.CreateAndSetBucket(name.c_str(), nullptr);
        if (removeAtEnd) {
            bucketsToRemove.push_back(name);
        }
        return name;
    }

    void Write(S3Request& s3, const std::string& name, const std::string& content, const char* headers = nullptr)
    {
        TextSource source(content);
        CStr etag;
        s3.WriteFile(name.c_str(), static_cast<int64_t>(content.size()), TextSource::Read, &source, false, headers,
                     &etag);
        EXPECT_EQ(MD5Hex(content), static_cast<const char*>(etag)) << name;
    }

    std::string Read(S3Request& s3, const std::string& name, int64_t offset = 0)
    {
        Received received;
        s3.ReadFile(name.c_str(), Received::OnData, Received::OnHeaders, &received, offset);
        return received.data;
    }

    std::string endpoint;
    HTTPSleepFunction previousSleep = nullptr;
    S3Request request;
    std::vector<std::string> bucketsToRemove;
};

bool HasBucket(S3Request& s3, const std::string& name)
{
    std::unique_ptr<FoundFileList> list(s3.GetBucketList());
    bool found = false;
    for (VFoundFile* entry = list->GetFirst(); entry != nullptr; entry = list->NextItem(entry)) {
        found = found || name == entry->fileName;
    }
    list->Clear(true);
    return found;
}

}  // namespace

TEST_F(S3SwiftTest, PeerRefusesAWrongSignature)
{
    // The peer does check signatures: the same request with another secret is refused.
    S3Request wrong;
    wrong.SetAccessKeys(Peer().s3AccessKey.c_str(), "not the secret");
    CVException e = Failure([&] { delete wrong.GetBucketList(); });
    EXPECT_EQ(xHTTPBadResult, e.code);
    EXPECT_EQ(403, e.resultCode);
    EXPECT_STREQ("SignatureDoesNotMatch", e.serverCode);
}

TEST_F(S3SwiftTest, BucketsAreCreatedListedAndDeleted)
{
    std::string name = NewBucket(request, false);
    EXPECT_TRUE(request.IsPathStyle());
    EXPECT_TRUE(HasBucket(request, name));
    EXPECT_TRUE(request.CheckBucketExists(name.c_str()));
    EXPECT_TRUE(request.CheckBucketExists((name + "/some/prefix").c_str()));
    EXPECT_TRUE(request.IsBucketUS(name.c_str()));
    // Creating it again is no failure: the account owns it.
    request.CreateAndSetBucket(name.c_str(), nullptr);

    request.DeleteEmptyBucket();
    EXPECT_FALSE(request.CheckBucketExists(name.c_str()));
    CVException again = Failure([&] { request.DeleteEmptyBucket(); });
    EXPECT_EQ(xHTTPBadResult, again.code);
    EXPECT_STREQ("NoSuchBucket", again.serverCode);

    // A bucket with contents goes with them; one that is not there is no failure.
    std::string full = NewBucket(request, false);
    Write(request, "a", "1");
    Write(request, "dir/b c", "22");
    Write(request, "dir/sub/d", "333");
    request.DeleteBucketAndContents(full.c_str());
    EXPECT_FALSE(request.CheckBucketExists(full.c_str()));
    request.DeleteBucketAndContents(full.c_str());
}

TEST_F(S3SwiftTest, ObjectsAreWrittenReadQueriedAndDeleted)
{
    NewBucket(request);
    std::string content = cloud_test::PatternText(5000);
    Write(request, "folder/na me+%.bin", content,
          "Content-Type: application/x-test\r\nx-amz-meta-crypt: aes_salted_abc\r\nx-amz-meta-crypt-salt: s%20alt\r\n");

    int64_t size = 0;
    CStr etag;
    int64_t modified = request.GetLastModifiedTime("folder/na me+%.bin", &size, &etag);
    EXPECT_EQ(5000, size);
    EXPECT_EQ(MD5Hex(content), static_cast<const char*>(etag));
    EXPECT_LE(std::llabs(modified - Now()), 300);
    EXPECT_EQ(MD5Hex(content), static_cast<const char*>(request.GetObjectEtag("folder/na me+%.bin", nullptr)));
    EXPECT_TRUE(request.CheckObjectExists("folder/na me+%.bin"));
    CStr headers = request.GetFileHeaders("folder/na me+%.bin");
    EXPECT_TRUE(headers.ContainsNoCase("x-amz-meta-crypt: aes_salted_abc\r\n")) << headers.GetString();
    EXPECT_TRUE(headers.ContainsNoCase("x-amz-meta-crypt-salt: s%20alt\r\n")) << headers.GetString();
    EXPECT_TRUE(headers.ContainsNoCase("Content-Type: application/x-test\r\n")) << headers.GetString();

    // Whole, from an offset, and from the end or beyond (empty, never the object again).
    Received whole;
    EXPECT_EQ(modified, request.ReadFile("folder/na me+%.bin", Received::OnData, Received::OnHeaders, &whole, 0));
    EXPECT_EQ(content, whole.data);
    EXPECT_EQ(content.substr(4321), Read(request, "folder/na me+%.bin", 4321));
    EXPECT_EQ(content.substr(4999), Read(request, "folder/na me+%.bin", 4999));
    for (int64_t offset : {5000, 5001, 1000000}) {
        Received past;
        request.ReadFile("folder/na me+%.bin", Received::OnData, Received::OnHeaders, &past, offset);
        EXPECT_EQ(0, past.dataCalls) << offset;
        EXPECT_EQ(std::vector<int>{416}, past.statuses) << offset;
    }

    // An empty object, from its start and from beyond.
    EXPECT_EQ(0, request.UploadEmptyFile("folder/", false));
    Received empty;
    request.ReadFile("folder/", Received::OnData, Received::OnHeaders, &empty, 0);
    EXPECT_EQ(0, empty.dataCalls);
    EXPECT_EQ(200, empty.statuses.back());
    EXPECT_EQ("", Read(request, "folder/", 1));
    EXPECT_GT(request.UploadEmptyFile("marker", true), 0);

    request.DeleteFile("folder/na me+%.bin");
    size = 77;
    EXPECT_EQ(-1, request.GetLastModifiedTime("folder/na me+%.bin", &size, nullptr));
    EXPECT_EQ(0, size);
    EXPECT_STREQ("", request.GetObjectEtag("folder/na me+%.bin", nullptr));
    EXPECT_FALSE(request.CheckObjectExists("folder/na me+%.bin"));
    Received gone;
    CVException e = Failure([&] { request.ReadFile("folder/na me+%.bin", Received::OnData, nullptr, &gone, 0); });
    EXPECT_EQ(xHTTPBadResult, e.code);
    EXPECT_STREQ("NoSuchKey", e.serverCode);
    EXPECT_EQ(xHTTPBadResult, Failure([&] { request.GetFileHeaders("folder/na me+%.bin"); }).code);
}

TEST_F(S3SwiftTest, ObjectsAreReadInRangesFromAnyOffset)
{
    NewBucket(request);
    std::string content = cloud_test::PatternText(2500);
    Write(request, "ranged", content);
    // Ranges of 1000 bytes instead of 100 MiB: three requests for the object, each verified
    // together through the ETag of the whole.
    S3Request::SetReadRangeSizeForTesting(1000);
    Received whole;
    request.ReadFile("ranged", Received::OnData, Received::OnHeaders, &whole, 0);
    std::string fromMiddle = Read(request, "ranged", 1999);
    std::string lastByte = Read(request, "ranged", 2499);
    Received past;
    request.ReadFile("ranged", Received::OnData, Received::OnHeaders, &past, 2500);
    S3Request::SetReadRangeSizeForTesting(0);

    EXPECT_EQ(content, whole.data);
    EXPECT_EQ((std::vector<int>{206, 206, 206}), whole.statuses);
    EXPECT_EQ(content.substr(1999), fromMiddle);
    EXPECT_EQ(content.substr(2499), lastByte);
    EXPECT_EQ(0, past.dataCalls);
}

TEST_F(S3SwiftTest, AnObjectReplacedBetweenTheRangesOfAReadFailsIt)
{
    const std::string bucket = NewBucket(request);
    const std::string before = cloud_test::PatternText(2500);
    const std::string after(2500, 'n');
    Write(request, "replaced", before);
    S3Request writer;
    Configure(writer);
    writer.SetBucket(bucket.c_str(), true);
    // Replaced once the first range's headers are in: the later ranges would be of another version.
    struct Reader {
        std::string data;
        std::function<void()> afterFirstAnswer;
        static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
        {
            static_cast<Reader*>(context.userData)->data.append(data, static_cast<size_t>(length));
        }
        static void OnHeaders(int, int64_t, CStr, void* context)
        {
            Reader& self = *static_cast<Reader*>(context);
            if (self.afterFirstAnswer) {
                self.afterFirstAnswer();
                self.afterFirstAnswer = nullptr;
            }
        }
    } reader;
    reader.afterFirstAnswer = [&] { Write(writer, "replaced", after); };
    S3Request::SetReadRangeSizeForTesting(1000);
    const int code = Failure([&] { request.ReadFile("replaced", Reader::OnData, Reader::OnHeaders, &reader, 0); }).code;
    S3Request::SetReadRangeSizeForTesting(0);

    EXPECT_EQ(xContentVerificationFailed, code);
    EXPECT_EQ(before.substr(0, 1000), reader.data);
    EXPECT_EQ(after, Read(request, "replaced"));
}

// A ranged read as a fetch in parallel ranges uses it: bytes [begin, end) of one version only.
struct RangeReceived {
    std::string data;
    std::vector<int> statuses;
    std::string version;

    static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        static_cast<RangeReceived*>(context.userData)->data.append(data, static_cast<size_t>(length));
    }
    static void OnHeaders(int status, int64_t, CStr headers, void* context)
    {
        RangeReceived& self = *static_cast<RangeReceived*>(context);
        self.statuses.push_back(status);
        self.version = GetRawEtagHeader(headers).GetString();
    }
};

TEST_F(S3SwiftTest, ObjectRangesAreReadOnlyFromTheVersionAsked)
{
    NewBucket(request);
    const std::string content = cloud_test::PatternText(5000);
    Write(request, "pinned", content);
    Write(request, "empty", "");

    RangeReceived first;
    request.ReadFileRange("pinned", RangeReceived::OnData, RangeReceived::OnHeaders, &first, 0, 1000, nullptr);
    EXPECT_EQ(content.substr(0, 1000), first.data);
    EXPECT_EQ(std::vector<int>{206}, first.statuses);
    ASSERT_FALSE(first.version.empty());
    struct Case {
        int64_t begin;
        int64_t end;
    } cases[] = {{1000, 2000}, {4999, 5000}, {3333, 9000}};
    for (const Case& c : cases) {
        RangeReceived range;
        request.ReadFileRange("pinned", RangeReceived::OnData, RangeReceived::OnHeaders, &range, c.begin, c.end,
                              first.version.c_str());
        EXPECT_EQ(content.substr(static_cast<size_t>(c.begin), static_cast<size_t>(c.end - c.begin)), range.data)
            << c.begin;
        EXPECT_EQ(first.version, range.version) << c.begin;
    }
    RangeReceived empty;
    request.ReadFileRange("empty", RangeReceived::OnData, RangeReceived::OnHeaders, &empty, 0, 1000, nullptr);
    EXPECT_EQ("", empty.data);

    // Replaced: the old version's ranges are refused, and nothing of the new one is handed out.
    Write(request, "pinned", cloud_test::PatternText(6000).substr(7, 5000));
    RangeReceived stale;
    EXPECT_EQ(xContentVerificationFailed, Failure([&] {
                                               request.ReadFileRange("pinned", RangeReceived::OnData,
                                                                     RangeReceived::OnHeaders, &stale, 1000, 2000,
                                                                     first.version.c_str());
                                           }).code);
    EXPECT_EQ("", stale.data);
}

TEST_F(S3SwiftTest, CopiesReplaceTheMetadata)
{
    std::string source = NewBucket(request);
    Write(request, "src name", "copied content", "Content-Type: text/x-source\r\nx-amz-meta-a: 1\r\n");

    // Without extra headers the copy has no metadata of its own.
    request.CopyFile("src name", "plain copy", nullptr, nullptr, nullptr, nullptr);
    CStr plain = request.GetFileHeaders("plain copy");
    EXPECT_FALSE(plain.ContainsNoCase("x-amz-meta-a:")) << plain.GetString();
    EXPECT_EQ("copied content", Read(request, "plain copy"));

    // With extra headers, exactly those.
    request.CopyFile("src name", "dir/meta copy", "Content-Type: text/x-copy\r\nx-amz-meta-b: 2\r\nx-amz-meta-c: 3\r\n",
                     nullptr, nullptr, nullptr);
    CStr meta = request.GetFileHeaders("dir/meta copy");
    EXPECT_FALSE(meta.ContainsNoCase("x-amz-meta-a:")) << meta.GetString();
    EXPECT_TRUE(meta.ContainsNoCase("x-amz-meta-b: 2\r\n")) << meta.GetString();
    EXPECT_TRUE(meta.ContainsNoCase("x-amz-meta-c: 3\r\n")) << meta.GetString();
    EXPECT_TRUE(meta.ContainsNoCase("Content-Type: text/x-copy\r\n")) << meta.GetString();
    EXPECT_EQ("copied content", Read(request, "dir/meta copy"));

    // From another request's bucket, onto a disk that lives under a prefix of its bucket.
    S3Request target;
    Configure(target);
    std::string targetBucket = NewBucket(target);
    target.SetBucket((targetBucket + "/disk").c_str(), true);
    target.CopyFile("src name", "copied", "x-amz-meta-d: 4\r\n", nullptr, nullptr, &request);
    S3Request whole;
    Configure(whole);
    whole.SetBucket(targetBucket.c_str(), true);
    EXPECT_EQ("copied content", Read(whole, "disk/copied"));
    EXPECT_TRUE(whole.GetFileHeaders("disk/copied").ContainsNoCase("x-amz-meta-d: 4\r\n"));

    // A missing source.
    CVException e = Failure([&] { request.CopyFile("absent", "x", nullptr, nullptr, nullptr, nullptr); });
    EXPECT_EQ(xHTTPBadResult, e.code);
    EXPECT_STREQ("NoSuchKey", e.serverCode);
    (void)source;
}

TEST_F(S3SwiftTest, AnObjectCorruptedInStorageFailsItsEtagCheck)
{
    NewBucket(request);
    std::string content = "corruption check " + SwiftPeer::UniqueName("content") + cloud_test::PatternText(3000);
    Write(request, "victim", content);

    // Change one byte of the stored data behind the peer's back; its recorded ETag stays.
    const char* environment = getenv("CORVANE_SWIFT_PEER_ENV");
    ASSERT_NE(nullptr, environment);
    std::string peerFolder(environment);
    peerFolder = peerFolder.substr(0, peerFolder.rfind('/'));
    std::string stored = FindStoredData(peerFolder + "/devices", content);
    ASSERT_FALSE(stored.empty()) << "stored object not found under " << peerFolder;
    int file = open(stored.c_str(), O_WRONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(1, pwrite(file, "#", 1, 5));
    close(file);

    Received received;
    CVException e = Failure([&] { request.ReadFile("victim", Received::OnData, nullptr, &received, 0); });
    EXPECT_EQ(xContentVerificationFailed, e.code);
    EXPECT_STREQ("Incorrect content verification response", e.errorDetails);
    EXPECT_EQ(content.size(), received.data.size());
}

TEST_F(S3SwiftTest, ABucketOf2500ObjectsIsListedPageByPage)
{
    std::string bucket = NewBucket(request, false);
    // 25 folders of 100 objects, named so that the order is known: "dNN/fMMM". Uploaded from
    // eight threads, each with its own request and kept-alive connection.
    std::vector<std::string> names;
    for (int folder = 0; folder < 25; ++folder) {
        for (int file = 0; file < 100; ++file) {
            char name[32];
            snprintf(name, sizeof(name), "d%02d/f%03d", folder, file);
            names.push_back(name);
        }
    }
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 8; ++t) {
        uploaders.emplace_back([&] {
            S3Request uploader;
            Configure(uploader);
            uploader.SetBucket(bucket.c_str(), true);
            for (size_t i = next++; i < names.size(); i = next++) {
                // Filling the bucket is not what is tested: a peer busy with the rest of the test
                // run may refuse a write now and then, so each gets a few tries.
                for (int attempt = 1;; ++attempt) {
                    try {
                        TextSource source(names[i]);
                        uploader.WriteFile(names[i].c_str(), static_cast<int64_t>(names[i].size()),
                                           TextSource::Read, &source, false, nullptr, nullptr);
                        break;
                    } catch (CVException&) {
                        if (attempt == 3) {
                            ++failures;
                            break;
                        }
                    }
                }
            }
        });
    }
    for (std::thread& uploader : uploaders) {
        uploader.join();
    }
    ASSERT_EQ(0, failures.load());

    // Everything, in pages of the peer's 1000; maxCount 1 stops after each page.
    std::vector<std::string> listed;
    CStr marker;
    std::vector<size_t> pageSizes;
    do {
        Collected page;
        request.GetObjectListCB("", Collected::Add, &page, &marker, 1, nullptr);
        pageSizes.push_back(page.entries.size());
        for (const Entry& entry : page.entries) {
            EXPECT_EQ(FoundObject, entry.type);
            listed.push_back(entry.name);
        }
        if (!page.entries.empty() && marker.NotEmpty()) {
            EXPECT_EQ(page.entries.back().name, marker.GetString());
        }
    } while (marker.NotEmpty() && pageSizes.size() < 10);
    EXPECT_EQ((std::vector<size_t>{1000, 1000, 500}), pageSizes);
    EXPECT_EQ(names, listed);

    // All at once, with sizes and ETags.
    Collected all;
    request.GetObjectListCB("", Collected::Add, &all, nullptr, 0, nullptr);
    ASSERT_EQ(2500u, all.entries.size());
    EXPECT_EQ(8, all.entries[1234].size);
    EXPECT_EQ(MD5Hex(names[1234]), all.entries[1234].etag);

    // A prefix, and a marker inside it.
    Collected folder;
    CStr inside("d07/f049");
    request.GetObjectListCB("d07/", Collected::Add, &folder, &inside, 0, nullptr);
    ASSERT_EQ(50u, folder.entries.size());
    EXPECT_EQ("d07/f050", folder.entries.front().name);
    EXPECT_EQ("d07/f099", folder.entries.back().name);
    EXPECT_STREQ("", inside);

    // The delimiter folds the folders into 25 common prefixes.
    Collected folders;
    request.GetObjectListCB("", Collected::Add, &folders, nullptr, 0, "/");
    ASSERT_EQ(25u, folders.entries.size());
    EXPECT_EQ(FoundCommonPrefix, folders.entries[0].type);
    EXPECT_EQ("d00/", folders.entries[0].name);
    EXPECT_EQ("d24/", folders.entries[24].name);
    std::unique_ptr<FoundFileList> subBuckets(request.GetSubBuckets());
    ASSERT_EQ(25, subBuckets->Count());
    EXPECT_STREQ("d13", subBuckets->GetAt(13)->fileName);
    subBuckets->Clear(true);

    // A disk on a prefix of the bucket sees its own names only.
    S3Request disk;
    Configure(disk);
    disk.SetBucket((bucket + "/d24").c_str(), true);
    std::unique_ptr<FoundFileList> objects(disk.GetObjectList("f09", nullptr, 0, nullptr));
    ASSERT_EQ(10, objects->Count());
    EXPECT_STREQ("f090", objects->GetFirst()->fileName);
    EXPECT_EQ(8, objects->GetFirst()->fileSize);
    objects->Clear(true);

    // A callback that says stop ends the listing; the marker tells where to go on.
    Collected stopped;
    stopped.stopAfter = 3;
    marker = "";
    request.GetObjectListCB("", Collected::Add, &stopped, &marker, 0, nullptr);
    EXPECT_EQ(3u, stopped.entries.size());
    EXPECT_STREQ("d00/f002", marker);

    // The 2,500 objects are left to the peer, which goes away at the end of the run: removing
    // them one by one would double this test's time.
}

TEST_F(S3SwiftTest, AClockHalfAnHourOffIsCorrectedFromThePeersAnswer)
{
    static int64_t offset = 1800;
    SetNowFunctionForTesting([]() -> int64_t { return static_cast<int64_t>(time(nullptr)) + offset; });
    std::string name = NewBucket(request);
    // The first request was refused as skewed and went again with the peer's time.
    EXPECT_NEAR(-1800, request.GetClockOffset(), 5);
    EXPECT_EQ(1u, RecordedSleeps::Waits().size());
    Write(request, "late", "written with the corrected clock");
    EXPECT_EQ("written with the corrected clock", Read(request, "late"));

    // A request made afresh with the clock behind.
    offset = -1800;
    S3Request behind;
    Configure(behind);
    behind.SetBucket(name.c_str(), true);
    EXPECT_TRUE(behind.CheckObjectExists("late"));
    EXPECT_NEAR(1800, behind.GetClockOffset(), 5);
    SetNowFunctionForTesting(nullptr);
}
