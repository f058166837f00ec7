// The Loftstore request against a real token-authenticated object store (native Swift with
// tempauth on 127.0.0.1, started once per ctest run): containers made, listed and deleted;
// objects written with metadata, read, queried and deleted; names with blanks, "+", "%",
// non-ASCII and control characters; 1,200 objects listed across pages of 500; the store's listing times
// (microseconds, no zone letter); and no debug line showing the token.
//
// Each test makes its own containers and removes them (but for the 1,200 objects); retry waits are
// counted, not slept.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HTTPTestSupport.h"
#include "LSRequest.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VelmorDebug.h"
#include "VelmorTime.h"
#include "VelmorTrustedRoots.h"

using cloud_test::DebugCapture;
using cloud_test::MD5Hex;
using cloud_test::ReadText;
using cloud_test::TextSource;
using corvane_test::SwiftPeer;

namespace {

std::atomic<int> skippedWaits{0};
void CountWait(unsigned)
{
    ++skippedWaits;
}

// A header value without the blanks around it.
std::string Stripped(const CStr& text)
{
    std::string value(text.GetString());
    size_t first = value.find_first_not_of(" \t");
    size_t last = value.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
}

void AppendData(const char* data, int length, const HTTPDataReceivedContext& context)
{
    static_cast<std::string*>(context.userData)->append(data, static_cast<size_t>(length));
}

struct Listed {
    std::string name;
    int64_t size;
    int64_t modified;
    std::string hash;
};

bool Collect(FoundObjectType, const char* name, int64_t size, int64_t modified, const char* hash, void* context)
{
    static_cast<std::vector<Listed>*>(context)->push_back({name, size, modified, hash});
    return true;
}

class LSSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        VelmorTrustedRoots::SetTestAuthority(ReadText(Peer().caCertFile).c_str());
        previousSleep = SetHTTPSleepFunctionForTesting(CountWait);
        // The store's own log-in: a storage URL (kept without its scheme) and a token.
        corvane_test::LogInNative(Peer(), storageUrl, token);
        request.SetLoginInfo(storageUrl.c_str(), token.c_str(), false);
    }
    void TearDown() override
    {
        for (const std::string& name : containersToRemove) {
            try {
                LSRequest cleaner;
                cleaner.SetLoginInfo(storageUrl.c_str(), token.c_str(), false);
                cleaner.DeleteBucketAndContents(name.c_str());
            } catch (CVException& e) {
                ADD_FAILURE() << "could not remove container " << name << ": " << e.errorDetails.GetString();
            }
        }
        SetHTTPSleepFunctionForTesting(previousSleep);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    std::string NewContainer(LSRequest& store)
    {
        std::string name = SwiftPeer::UniqueName("c3ls");
        store.CreateAndSetBucket(name.c_str(), nullptr);
        containersToRemove.push_back(name);
        return name;
    }

    void Write(LSRequest& store, const std::string& name, const std::string& content, const char* headers = nullptr)
    {
        TextSource source(content);
        CStr etag;
        store.WriteFile(name.c_str(), static_cast<int64_t>(content.size()), TextSource::Read, &source, false, headers,
                        &etag);
        EXPECT_EQ(MD5Hex(content), static_cast<const char*>(etag)) << name;
    }

    std::string Read(LSRequest& store, const std::string& name, int64_t offset = 0)
    {
        std::string data;
        store.ReadFile(name.c_str(), AppendData, nullptr, &data, offset);
        return data;
    }

    HTTPSleepFunction previousSleep = nullptr;
    std::string storageUrl;
    std::string token;
    LSRequest request;
    std::vector<std::string> containersToRemove;
};

TEST_F(LSSwiftTest, ContainersAndObjectsRoundTrip)
{
    std::string container = NewContainer(request);
    EXPECT_TRUE(request.CheckBucketExists(container.c_str()));
    EXPECT_TRUE(request.IsBucketUS(container.c_str()));

    Write(request, "notes/a.txt", "hello, store", "X-Object-Meta-Colour: blue\r\nContent-Type: text/plain\r\n");
    EXPECT_EQ("hello, store", Read(request, "notes/a.txt"));
    EXPECT_EQ("store", Read(request, "notes/a.txt", 7));

    // Metadata and content type come back as given.
    CStr headers = request.GetFileHeaders("notes/a.txt");
    CStr value;
    ASSERT_TRUE(VelmorHTTP::ExtractHeader("X-Object-Meta-Colour:", headers, value));
    EXPECT_EQ("blue", Stripped(value));
    ASSERT_TRUE(VelmorHTTP::ExtractHeader("Content-Type:", headers, value));
    EXPECT_EQ("text/plain", Stripped(value));

    int64_t size = -1;
    CStr etag;
    int64_t modified = request.GetLastModifiedTime("notes/a.txt", &size, &etag);
    EXPECT_EQ(12, size);
    EXPECT_EQ(MD5Hex("hello, store"), static_cast<const char*>(etag));
    EXPECT_NEAR(static_cast<double>(Now()), static_cast<double>(modified), 300.0);
    int64_t etagTime = 0;
    EXPECT_EQ(MD5Hex("hello, store"), static_cast<const char*>(request.GetObjectEtag("notes/a.txt", &etagTime)));
    EXPECT_EQ(modified, etagTime);
    EXPECT_TRUE(request.CheckObjectExists("notes/a.txt"));

    EXPECT_EQ(0, request.UploadEmptyFile("empty", false));
    EXPECT_EQ("", Read(request, "empty"));

    // The container is listed (its counts are updated by the store in the background, so
    // their values are not checked here).
    std::unique_ptr<FoundFileList> containers(request.GetBucketList());
    bool listed = false;
    for (VFoundFile* item = containers->GetFirst(); item != nullptr; item = containers->NextItem(item)) {
        if (container == item->fileName) {
            listed = true;
            EXPECT_GE(GetLSFoundBucketObjectCount(item), 0);
        }
    }
    containers->Clear(true);
    EXPECT_TRUE(listed);

    // Missing objects: answers after the 404 retries, and a delete is no error.
    request.DeleteFile("notes/a.txt");
    skippedWaits = 0;
    EXPECT_FALSE(request.CheckObjectExists("notes/a.txt"));
    EXPECT_EQ(4, skippedWaits.load());
    int64_t missingSize = 99;
    EXPECT_EQ(-1, request.GetLastModifiedTime("notes/a.txt", &missingSize, nullptr));
    EXPECT_EQ(0, missingSize);
    EXPECT_STREQ("", request.GetObjectEtag("notes/a.txt", nullptr));
    request.DeleteFile("notes/a.txt");
    try {
        Read(request, "notes/a.txt");
        ADD_FAILURE() << "a missing object was read";
    } catch (CVException& e) {
        EXPECT_EQ(xHTTPBadResult, e.code);
        EXPECT_EQ(404, e.resultCode);
    }

    // The whole container goes, objects first; a second time there is nothing to do.
    request.DeleteBucketAndContents(container.c_str());
    EXPECT_FALSE(request.CheckBucketExists(container.c_str()));
    request.DeleteBucketAndContents(container.c_str());
    request.SetBucket(container.c_str(), false);
    request.DeleteEmptyBucket();
}

TEST_F(LSSwiftTest, ObjectRangesAreReadOnlyFromTheVersionAsked)
{
    NewContainer(request);
    const std::string content = cloud_test::PatternText(5000);
    Write(request, "pinned", content);
    struct Answer {
        std::string data;
        std::string version;
        static void OnHeaders(int, int64_t, CStr headers, void* context)
        {
            static_cast<Answer*>(context)->version = GetRawEtagHeader(headers).GetString();
        }
        static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
        {
            static_cast<Answer*>(context.userData)->data.append(data, static_cast<size_t>(length));
        }
    };
    Answer first;
    request.ReadFileRange("pinned", Answer::OnData, Answer::OnHeaders, &first, 0, 1000, nullptr);
    EXPECT_EQ(content.substr(0, 1000), first.data);
    ASSERT_FALSE(first.version.empty());
    Answer later;
    request.ReadFileRange("pinned", Answer::OnData, Answer::OnHeaders, &later, 4000, 6000, first.version.c_str());
    EXPECT_EQ(content.substr(4000), later.data);

    Write(request, "pinned", cloud_test::PatternText(6000).substr(7, 5000));
    Answer stale;
    EXPECT_EQ(xContentVerificationFailed, cloud_test::Failure([&] {
                                              request.ReadFileRange("pinned", Answer::OnData, Answer::OnHeaders, &stale,
                                                                    1000, 2000, first.version.c_str());
                                          }).code);
    EXPECT_EQ("", stale.data);
}

TEST_F(LSSwiftTest, AwkwardNamesAndPrefixesSurvive)
{
    NewContainer(request);
    const std::vector<std::string> names = {
        "dir/my file", "dir/my file 2", "a+b", "100% sure", "caf\xc3\xa9/\xe5\x90\x8d\xe5\x89\x8d.txt", "x/'(quoted)'!",
    };
    for (const std::string& name : names) {
        Write(request, name, "content of " + name);
    }
    for (const std::string& name : names) {
        EXPECT_EQ("content of " + name, Read(request, name)) << name;
        EXPECT_TRUE(request.CheckObjectExists(name.c_str())) << name;
    }

    struct Case {
        const char* prefix;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        {"dir/my file", {"dir/my file", "dir/my file 2"}},
        {"a+", {"a+b"}},
        {"100%", {"100% sure"}},
        {"caf\xc3\xa9/", {"caf\xc3\xa9/\xe5\x90\x8d\xe5\x89\x8d.txt"}},
        {"", std::set<std::string>(names.begin(), names.end())},
    };
    for (const Case& c : cases) {
        std::vector<Listed> found;
        request.GetObjectListCB(c.prefix, Collect, &found, nullptr, 0, nullptr);
        std::set<std::string> got;
        for (const Listed& entry : found) {
            got.insert(entry.name);
        }
        EXPECT_EQ(c.expected, got) << c.prefix;
    }
}

TEST_F(LSSwiftTest, NamesWithControlCharactersAreListedByteForByte)
{
    // The store takes any byte but NUL in a name and lists it raw, though XML allows no control
    // character: one such name must not break the listing of the whole container.
    NewContainer(request);
    const std::vector<std::string> names = {
        "plain",
        "a\x05"
        "b",
        "c\x01"
        "d\x1f",
        "tab\there",
        "line\nfeed",
        "cr\rname",
        "v\x0b"
        "t\x0c",
        "\xee\x80\x80"
        "A",  // the private-use character that stands for control bytes while parsing
        "\xee\x80\x80"
        "0\x05",
    };
    for (const std::string& name : names) {
        Write(request, name, "content of " + name);
    }
    std::vector<Listed> found;
    request.GetObjectListCB("", Collect, &found, nullptr, 0, nullptr);
    std::set<std::string> got;
    for (const Listed& entry : found) {
        got.insert(entry.name);
        EXPECT_EQ(MD5Hex("content of " + entry.name), entry.hash);
    }
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), got);
    EXPECT_EQ("content of a\x05"
              "b",
              Read(request, "a\x05"
                            "b"));
}

TEST_F(LSSwiftTest, ListingTimesAndSizesMatchTheObjects)
{
    NewContainer(request);
    Write(request, "one", "12345");
    std::unique_ptr<FoundFileList> list(request.GetObjectList("", nullptr, 0, nullptr));
    ASSERT_EQ(1, list->Count());
    VFoundFile* entry = list->GetFirst();
    EXPECT_STREQ("one", entry->fileName);
    EXPECT_EQ(5, entry->fileSize);
    // The listing gives the time with microseconds and no zone letter, cut to the second;
    // HEAD rounds it up.
    int64_t headTime = request.GetLastModifiedTime("one", nullptr, nullptr);
    EXPECT_LE(entry->modifiedTime, headTime);
    EXPECT_GE(entry->modifiedTime + 1, headTime);
    EXPECT_NEAR(static_cast<double>(Now()), static_cast<double>(entry->modifiedTime), 300.0);
    list->Clear(true);
}

TEST_F(LSSwiftTest, ListsTwelveHundredObjectsInPagesOfFiveHundred)
{
    NewContainer(request);
    const int total = 1200;
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> uploaders;
    for (int t = 0; t < 8; ++t) {
        uploaders.emplace_back([&]() {
            int i;
            while ((i = next++) < total) {
                char name[32];
                snprintf(name, sizeof name, "obj-%05d", i);
                TextSource source(name);
                try {
                    request.WriteFile(name, static_cast<int64_t>(strlen(name)), TextSource::Read, &source, false,
                                      nullptr, nullptr);
                } catch (CVException&) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : uploaders) {
        thread.join();
    }
    ASSERT_EQ(0, failures.load());

    // All of them: only possible through three pages, each asked for 500 at most.
    std::vector<Listed> all;
    request.GetObjectListCB("", Collect, &all, nullptr, 0, nullptr);
    ASSERT_EQ(static_cast<size_t>(total), all.size());
    for (int i = 0; i < total; ++i) {
        char name[32];
        snprintf(name, sizeof name, "obj-%05d", i);
        ASSERT_EQ(name, all[static_cast<size_t>(i)].name);
        EXPECT_EQ(9, all[static_cast<size_t>(i)].size);
        EXPECT_EQ(MD5Hex(name), all[static_cast<size_t>(i)].hash);
    }

    // A limit below a page still reads one page of 500; one above reads one page of its size.
    std::vector<Listed> few;
    request.GetObjectListCB("", Collect, &few, nullptr, 10, nullptr);
    EXPECT_EQ(500u, few.size());
    std::vector<Listed> many;
    request.GetObjectListCB("", Collect, &many, nullptr, 700, nullptr);
    EXPECT_EQ(700u, many.size());

    // The 1,200 objects are left to the store, which goes away at the end of the run: removing
    // them one by one cost twice what filling them from eight connections did.
    containersToRemove.pop_back();
}

TEST_F(LSSwiftTest, NoDebugLineShowsTheToken)
{
    NewContainer(request);
    request.GetHTTP().allowVerbose = true;
    DebugCapture capture;
    SetDebugMonitorApp(&capture);
    velmorDebugLevel = 5;
    Write(request, "secret-check", "data");
    Read(request, "secret-check");
    request.CheckObjectExists("missing");
    try {
        LSRequest wrong;
        wrong.SetLoginInfo(storageUrl.c_str(), "AUTH_tk-not-a-token", false);
        wrong.SetBucket(containersToRemove.back().c_str(), false);
        wrong.CheckObjectExists("secret-check");
        ADD_FAILURE() << "a wrong token was accepted";
    } catch (CVException& e) {
        EXPECT_EQ(401, e.resultCode);
    }
    velmorDebugLevel = 3;
    SetDebugMonitorApp(nullptr);
    DebugSinkResetForTesting();
    EXPECT_FALSE(capture.Lines().empty());
    for (const std::string& line : capture.Lines()) {
        EXPECT_EQ(std::string::npos, line.find(token)) << line;
        EXPECT_EQ(std::string::npos, line.find("AUTH_tk-not-a-token")) << line;
    }
}

}  // namespace
