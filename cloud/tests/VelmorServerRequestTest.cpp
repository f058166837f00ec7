// The relay-server request against the fake relay server (fakes/relay_fake.py), which really
// applies delta streams and resumed uploads to the objects of its store, and against scripted
// answers for the retry loops. Waits of the retry loops go through a recording sleep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "CVException.h"
#include "HTTPTestSupport.h"
#include "LSRequest.h"
#include "LSVelmorServerRequest.h"
#include "RelayTestSupport.h"
#include "S3Request.h"
#include "S3VelmorServerRequest.h"
#include "VelmorEncoding.h"
#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"
#include "VelmorTrustedRoots.h"

using cloud_test::BuildUpdateReply;
using cloud_test::MD5Hex;
using cloud_test::RandomBytes;
using cloud_test::RecordedSleeps;
using cloud_test::RelayFake;
using cloud_test::StringSource;
using corvane_test::FakeRequest;

namespace {

const char kMachineKey[] = "machine-1";
// The ticket holds a slash, a plus and a space, three characters that have a meaning of their own
// in a query or cannot stand in one. The expected form below uses lower-case hex digits and writes
// the space as %20, not as a plus.
const char kTicket[] = "tick/et+1 2";
const char kEncodedTicket[] = "tick%2fet%2b1%202";

// Counts the bytes reported for the relay traffic.
struct CountingReporter : BandwidthReporter {
    // Bytes of any other operation type are dropped, so the totals stay comparable with the byte
    // counts that the relay calls hand back.
    void ReportBandwidth(int, BandwidthOperationType type, int64_t bytes) override
    {
        if (type == BandwidthRelayClientWrite) {
            written += bytes;
        } else if (type == BandwidthRelayClientRead) {
            read += bytes;
        }
    }
    // Both totals run on for the whole life of the fixture. Comparing one with a single call's
    // count works only in a test that makes one such call.
    int64_t written = 0;
    int64_t read = 0;
};

// Lets a binary reply travel inside the JSON of a route. The length is passed on its own, so zero
// bytes in the data are encoded like any others.
std::string Base64(const std::string& data)
{
    return std::string(static_cast<const char*>(Base64EncodeStr(reinterpret_cast<const unsigned char*>(data.data()),
                                                                static_cast<int>(data.size()), kBase64Pad,
                                                                kBase64Char62, kBase64Char63)));
}

// Each test gets its own fake server and an S3 storage request whose pointer the relay request
// holds. A setting changed on the storage in the middle of a test therefore shows in the relay
// request's next call.
class VelmorServerRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fake's certificate comes from its own authority, so this must be in place before the
        // first request or the TLS handshake would be refused.
        VelmorTrustedRoots::SetTestAuthority(relay.fake.AuthorityPEM().c_str());
        // The recorded waits are shared by all tests of the process. Without this, a test that
        // compares them would also see those of an earlier test.
        RecordedSleeps::Waits().clear();
        previousSleep = SetHTTPSleepFunctionForTesting(RecordedSleeps::Record);
        storage.SetAccessKeys("AKID", "secret");
        // With true, objects are addressed in path style, so the bucket stands in the path. The
        // "/sub" part is a folder that is put before every object name.
        storage.SetBucket("bucket/sub", true);
        storage.SetBucketID(42);
        storage.SetBandwidthReporter(&reporter);
        request.SetStorageRequest(&storage);
        request.SetPlusServer(relay.fake.HostPort().c_str());
        request.SetLoginTicket(kTicket);
    }
    // Both settings outlive the fixture. Left in place, they would make later tests record their
    // waits instead of sleeping and accept the authority of a fake that is gone.
    void TearDown() override
    {
        SetHTTPSleepFunctionForTesting(previousSleep);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    std::vector<FakeRequest> RequestsTo(const std::string& endpoint) { return relay.fake.RequestsTo(endpoint); }

    // A delta update of the stored object "/bucket/sub/<name>" to newContent.
    bool Update(const std::string& name, const std::string& newContent, CStr& etag, bool deflate,
                int64_t* bytesSent = nullptr)
    {
        UpdateHashData hashes;
        std::vector<int64_t> percents;
        // The lambda captures nothing, so it converts to a plain function pointer; the vector
        // reaches it through the context argument.
        auto onProgress = [](int64_t value, void* context) {
            static_cast<std::vector<int64_t>*>(context)->push_back(value);
        };
        // The ASSERT macros return from the function without a value and so cannot be used in one
        // that returns bool. After a failure here the code runs on.
        EXPECT_TRUE(request.StartUpdate(kMachineKey, name.c_str(), hashes, onProgress, &percents));
        // The block table's download reports its progress in percent, up to all of it.
        EXPECT_FALSE(percents.empty());
        // The check above does not stop the function, so the empty case is handled again: back()
        // on an empty vector is undefined.
        EXPECT_EQ(100, percents.empty() ? 0 : percents.back());
        StringSource source(newContent);
        source.piece = 10000;
        bool updated = false;
        // The size passed is that of the whole new content, not of the delta, which is not known
        // until the content has been read.
        request.UpdateFile(kMachineKey, name.c_str(), hashes, static_cast<int64_t>(newContent.size()),
                           StringSource::Read, &source, nullptr, nullptr, "Content-Type: text/plain\r\n", etag, deflate,
                           bytesSent, updated);
        return updated;
    }

    RelayFake relay;
    S3Request storage;
    S3VelmorServerRequest request;
    CountingReporter reporter;
    HTTPSleepFunction previousSleep = nullptr;
};

}  // namespace

TEST_F(VelmorServerRequestTest, QueryAndHostSettings)
{
    // Only the login ticket is encoded. The machine key "a/b c" goes into the query exactly as
    // given, with its slash and space.
    EXPECT_EQ(CStr("/velmortools/x?loginticket=tick%2fet%2b1%202&bucketid=42&machinekey=a/b c"),
              request.BuildRequestPath("/velmortools/x", "a/b c"));
    // The path is built from the storage's bucket ID at the time of the call, and a negative ID
    // keeps its sign.
    storage.SetBucketID(-3);
    EXPECT_TRUE(request.BuildRequestPath("/p", "k").Contains("&bucketid=-3&"));

    // The name "eu3.relay.test" is replaced by the configured Europe host. The comparison is
    // case-sensitive: "EU3.relay.test" does not match and is kept as it is.
    SetServiceHost(ServiceHostRelayEurope, "europe.test");
    request.SetPlusServer("eu3.relay.test");
    EXPECT_EQ(CStr("europe.test"), request.GetPlusServer());
    request.SetPlusServer("EU3.relay.test");
    EXPECT_EQ(CStr("EU3.relay.test"), request.GetPlusServer());
    // The service host is a process-wide setting, so "europe.test" must not stay behind for the
    // tests that follow.
    SetServiceHost(ServiceHostRelayEurope, "127.0.0.1:9");
    try {
        request.SetPlusServer("");
        FAIL() << "an empty relay host is refused";
    } catch (const CVException& e) {
        // The refusal is a failed assertion, so the details carry the text of the condition
        // itself. Rewording that condition in SetPlusServer breaks this check.
        EXPECT_EQ(xAssertFailed, e.code);
        EXPECT_EQ(CStr("plusServer.NotEmpty()"), e.errorDetails);
    }

    // One second per 250,000 bytes on top of 180.
    EXPECT_EQ(184, VelmorServerRequest::TransferTimeoutSeconds(1000000));
    // The division drops the remainder: 249999 / 250000 is 0, so the bound stays at 180, while
    // 1000000 / 250000 adds 4.
    EXPECT_EQ(180, VelmorServerRequest::TransferTimeoutSeconds(249999));
    EXPECT_EQ(180, VelmorServerRequest::TransferTimeoutSeconds(0));
}

TEST_F(VelmorServerRequestTest, DeltaOfRandomEditsReproducesTheNewFile)
{
    // At the 65536-byte blocks set below, 20 MiB make 320 blocks.
    const size_t kSize = 20 * 1024 * 1024;
    std::string old = RandomBytes(kSize, 99);
    relay.PutObject("/bucket/sub/big file", old);
    relay.fake.SetRoutes(R"([{"prefix": "/velmortools/", "kind": "relay", "blocksize": 65536}])");

    // A fixed seed gives the same edits on every run. Any added or removed call of random() shifts
    // all the edits after it.
    std::mt19937 random(1234);
    std::string edited = old;
    for (int edit = 0; edit < 12; ++edit) {
        size_t at = random() % edited.size();
        // Twelve rounds make four edits of each kind. An insert or a delete moves everything
        // behind it, so blocks that did not change no longer lie on multiples of the block size
        // and have to be recognised at shifted positions.
        switch (edit % 3) {
        case 0:  // overwrite a few bytes
            // The limit is drawn again on every pass, so the run ends at the first draw that the
            // position has reached. It covers at least one byte, because the limit is above `at`
            // on the first pass, and at most 300.
            for (size_t i = at; i < std::min(edited.size(), at + 1 + random() % 300); ++i) {
                edited[i] = static_cast<char>(random());
            }
            break;
        case 1:  // insert
            // Inserts 1 to 5000 bytes, seeded with the number of the edit so that no two inserts
            // share their content.
            edited.insert(at, RandomBytes(1 + random() % 5000, static_cast<unsigned>(edit)));
            break;
        default:  // delete
            edited.erase(at, std::min<size_t>(edited.size() - at, 1 + random() % 5000));
            break;
        }
    }
    CStr etag;
    // The bound checked below leaves ample room. An edit spoils at most two blocks, so 12 edits
    // cost at most 24 * 65536 = 1572864 bytes, plus up to 4 * 5000 inserted ones and the record
    // headers. That is about half of the 3145728 allowed, while sending the file whole would take
    // some 20 million.
    int64_t sent = 0;
    EXPECT_TRUE(Update("big file", edited, etag, false, &sent));
    // Comparing digests keeps a failure message short where the strings themselves would print 20
    // MB each. The test stops here on a mismatch, since the later checks say little about a wrong
    // object.
    ASSERT_EQ(MD5Hex(edited), MD5Hex(relay.GetObject("/bucket/sub/big file")));
    EXPECT_EQ(CStr(MD5Hex(edited).c_str()), etag);
    // Only the edited blocks travel.
    EXPECT_LT(sent, 3 * 1024 * 1024) << RequestsTo("/velmortools/updatefile")[0].Get("relay").substr(0, 1500);
    // The reporter must hear the same number that the call returns, so the small body of the start
    // request may not be counted as relay traffic.
    EXPECT_EQ(sent, reporter.written);

    std::vector<FakeRequest> updates = RequestsTo("/velmortools/updatefile");
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ("PUT", updates[0].Get("method"));
    EXPECT_NE(std::string::npos, updates[0].Get("path").find("?loginticket=" + std::string(kEncodedTicket) +
                                                             "&bucketid=42&machinekey=machine-1"));
    // A result of 0 from find means that the text starts with this. The fake writes H for the
    // header record and M for a range of matched blocks, so the stream has to open with its header
    // and then reuse the old file from block 0 on.
    EXPECT_EQ(0u, updates[0].Get("relay").find("H M0-")) << updates[0].Get("relay").substr(0, 3000);
    std::vector<FakeRequest> starts = RequestsTo("/velmortools/startupdate");
    ASSERT_EQ(1u, starts.size());
    // The start names the object in path style and signs a GET of it.
    EXPECT_EQ(0u, starts[0].Get("body").find("/bucket/sub/big%20file\r\nDate: "));
    EXPECT_NE(std::string::npos, starts[0].Get("body").find("Authorization: AWS AKID:"));
}

TEST_F(VelmorServerRequestTest, DeflatedDeltaAndUnchangedContent)
{
    std::string old = RandomBytes(300000, 5);
    relay.PutObject("/bucket/sub/doc", old);
    // The 13 inserted bytes move the last 200000 bytes of the old content, so their blocks match
    // only at offsets that are 13 further on.
    std::string changed = old.substr(0, 100000) + "inserted text" + old.substr(100000);

    CStr etag;
    EXPECT_TRUE(Update("doc", changed, etag, true));
    EXPECT_EQ(changed, relay.GetObject("/bucket/sub/doc"));
    std::vector<FakeRequest> updates = RequestsTo("/velmortools/updatefile");
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ("deflate", updates[0].Header("content-encoding"));
    EXPECT_FALSE(updates[0].Get("decoded_length").empty());

    // The same content again: the server answers 304 and the ETag is the content's MD5.
    relay.fake.ClearRequests();
    CStr again;
    // The first update has replaced the stored object, so the block table fetched here already
    // describes the same content.
    EXPECT_FALSE(Update("doc", changed, again, false));
    EXPECT_EQ(CStr(MD5Hex(changed).c_str()), again);
    EXPECT_EQ(changed, relay.GetObject("/bucket/sub/doc"));
}

TEST_F(VelmorServerRequestTest, StartUpdateRetriesAndDeclines)
{
    // A well-formed reply for the one case that ends in success. It is binary and so goes into the
    // route as base64.
    std::string reply = BuildUpdateReply("stored content", 4096, 1, "key");
    std::string ok = R"({"status": 200, "body_base64": ")" + Base64(reply) + R"("})";
    // When a case needs more answers than its list holds, the fake repeats the last one, so a
    // single 500 stands for five. The last two cases differ in how they fail: 3 bytes cannot hold
    // the 4-byte length and throw, while "<a/>" behind a length of 8 is complete but holds no
    // update info and counts as declined.
    const struct {
        const char* name;
        std::string responses;
        int attempts;
        int outcome;  // 1 true, 0 false, -1 xHTTPBadResult
        int status;
    } cases[] = {
        {"500 four times, then OK",
         R"([{"status": 500}, {"status": 500}, {"status": 500}, {"status": 500}, )" + ok + "]", 5, 1, 0},
        {"500 five times", R"([{"status": 500}])", 5, -1, 500},
        {"403 declines", R"([{"status": 403}])", 1, 0, 0},
        {"a reply of 3 bytes", R"([{"status": 200, "body": "abc"}])", 1, -1, 200},
        {"malformed update info", R"([{"status": 200, "body": "\u0000\u0000\u0000\u0008<a/>"}])", 1, 0, 0},
    };
    for (const auto& c : cases) {
        relay.fake.SetRoutes(R"([{"path": "/velmortools/startupdate", "responses": )" + c.responses + "}]");
        relay.fake.ClearRequests();
        UpdateHashData hashes;
        // Both values are reset for each case. The status stays 0 unless an exception brings one,
        // which is why the cases that return normally expect 0.
        int outcome = 0;
        int status = 0;
        try {
            outcome = request.StartUpdate(kMachineKey, "o", hashes, nullptr, nullptr) ? 1 : 0;
        } catch (const CVException& e) {
            EXPECT_EQ(xHTTPBadResult, e.code) << c.name;
            outcome = -1;
            status = e.resultCode;
        }
        EXPECT_EQ(c.outcome, outcome) << c.name;
        EXPECT_EQ(c.status, status) << c.name;
        EXPECT_EQ(static_cast<size_t>(c.attempts), RequestsTo("/velmortools/startupdate").size()) << c.name;
    }
    // StartUpdate repeats a 500 at once. Any wait recorded by one of the cases would show up here,
    // as the list is not cleared between them.
    EXPECT_TRUE(RecordedSleeps::Waits().empty());
}

TEST_F(VelmorServerRequestTest, AnOversizedUpdateStartReplyStopsAtTheClientsCap)
{
    // The reply is 1001 bytes long, one more than this cap, which is the smallest size that has to
    // be refused.
    request.GetHTTP().SetMaxBodyInMemory(1000);
    relay.fake.SetRoutes(R"([{"path": "/velmortools/startupdate", "status": 200, "body_size": 1001}])");
    relay.fake.ClearRequests();
    UpdateHashData hashes;
    try {
        request.StartUpdate(kMachineKey, "o", hashes, nullptr, nullptr);
        ADD_FAILURE() << "an oversized reply was accepted";
    } catch (const CVException& e) {
        EXPECT_EQ(xFileTooLarge, e.code) << e.errorDetails;
        EXPECT_TRUE(e.errorDetails.Contains("1000 bytes")) << e.errorDetails;
    }
    // Not a failure that another attempt could mend.
    EXPECT_EQ(1u, RequestsTo("/velmortools/startupdate").size());
    // Zero brings back the default cap; it does not mean "no limit".
    request.GetHTTP().SetMaxBodyInMemory(0);
    EXPECT_EQ(VelmorHTTP::kDefaultMaxBodyInMemory, request.GetHTTP().GetMaxBodyInMemory());
}

TEST_F(VelmorServerRequestTest, ResumedUploadContinuesAfterACut)
{
    std::random_device seeder;
    // The seed is new on each run, and both the file and the place of the cut derive from it. The
    // trace prints it on a failure, so that run can be repeated by putting the number here.
    const unsigned seed = seeder();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string file = RandomBytes(3 * 1024 * 1024 + 17, seed);
    std::mt19937 random(seed);
    // The remainder runs from 0 to size - 3, so the cut lies between 1 and size - 2. The server
    // thus keeps at least one byte of the file and at least two are still to be sent.
    const size_t cut = 1 + random() % (file.size() - 2);

    ServerResumeData resume;
    request.StartResume(kMachineKey, "/docs/my file.bin", static_cast<int64_t>(file.size()), resume);
    EXPECT_EQ(0, resume.m_ResumeOffset);
    // Built with the same arguments as the upload below, because its length is needed: the fake
    // counts the cut from the start of the body, and the header block comes before the file. Other
    // extra headers in one of the two calls would move the cut.
    const CStr headerBlock =
        request.GetResumeUploadPostData("/docs/my file.bin", "obj", resume, static_cast<int64_t>(file.size()), nullptr);

    // The first upload is cut off after the header block and `cut` bytes of the file.
    relay.fake.SetRoutes(R"([{"path": "/velmortools/resumeupload2", "kind": "relay", "cut_after": )" +
                         std::to_string(headerBlock.GetLength() + cut) + R"(},
                             {"prefix": "/velmortools/", "kind": "relay"}])");
    StringSource first(file);
    CStr etag;
    EXPECT_THROW(request.ResumeUpload(kMachineKey, "/docs/my file.bin", "obj", resume,
                                      static_cast<int64_t>(file.size()), StringSource::Read, &first, nullptr, nullptr,
                                      nullptr, etag, false, nullptr),
                 CVException);

    // Later uploads are no longer cut. The routes change only how the fake answers; the part it
    // has stored stays.
    relay.fake.SetRoutes(RelayFake::DefaultRoutes());
    request.StartResume(kMachineKey, "/docs/my file.bin", static_cast<int64_t>(file.size()), resume);
    // The offset counts bytes of the file alone, without the header block that came before them.
    ASSERT_EQ(static_cast<int64_t>(cut), resume.m_ResumeOffset);
    EXPECT_EQ(CStr(MD5Hex(file.substr(0, cut)).c_str()), resume.m_CurrentHash);

    // The source has to start at the beginning of the file again, not at the offset: ResumeUpload
    // first reads the part that the server already has and compares its MD5 with m_CurrentHash.
    StringSource second(file);
    int64_t sent = 0;
    request.ResumeUpload(kMachineKey, "/docs/my file.bin", "obj", resume, static_cast<int64_t>(file.size()),
                         StringSource::Read, &second, nullptr, nullptr, nullptr, etag, false, &sent);
    // The count returned covers the file bytes of this call and leaves out the header block.
    EXPECT_EQ(static_cast<int64_t>(file.size() - cut), sent);
    EXPECT_EQ(CStr(MD5Hex(file).c_str()), etag);
    EXPECT_EQ(file, relay.GetObject("/bucket/sub/obj"));

    std::vector<FakeRequest> starts = RequestsTo("/velmortools/startresume");
    ASSERT_FALSE(starts.empty());
    // The resume key encodes the slash and writes the space as "+".
    EXPECT_EQ("/bucket/sub/%2fdocs%2fmy+file.bin\n" + std::to_string(file.size()), starts.back().Get("body"));
}

// A relay server that resets the connection in the middle of an upload is heard at once as a
// lost connection: the caller gets to retry now, not after the transfer's no-progress bound of
// three minutes (which would say "timed out", xSocketTimeout). A plain body is cut while it is
// still being sent; a deflated one is read whole and the reset comes instead of the answer.
TEST_F(VelmorServerRequestTest, AConnectionResetDuringAnUploadFailsAtOnceAsADisconnection)
{
    // Random bytes hardly shrink under deflate, so both kinds of body stay far longer than the
    // 300000 bytes after which the server cuts.
    const std::string file = RandomBytes(1024 * 1024 + 5, 21);
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflated body" : "plain body");
        // The server keeps what it got under a key made from the path. With one path for both
        // rounds, the second would start at the first one's offset and not at 0.
        const std::string path = deflate ? "/cut-deflated.bin" : "/cut-plain.bin";
        relay.fake.SetRoutes(R"([{"path": "/velmortools/resumeupload2", "kind": "relay", "cut_after": 300000},
                                 {"prefix": "/velmortools/", "kind": "relay"}])");
        ServerResumeData resume;
        request.StartResume(kMachineKey, path.c_str(), static_cast<int64_t>(file.size()), resume);
        ASSERT_EQ(0, resume.m_ResumeOffset);
        StringSource source(file);
        source.piece = 65536;
        CStr etag;
        // If the upload returned without an exception, the code stays 0 and the check below fails,
        // so no separate failure call is needed.
        int code = 0;
        std::string message;
        try {
            // The object name is the path without its leading slash.
            request.ResumeUpload(kMachineKey, path.c_str(), path.c_str() + 1, resume,
                                 static_cast<int64_t>(file.size()), StringSource::Read, &source, nullptr, nullptr,
                                 nullptr, etag, deflate, nullptr);
        } catch (const CVException& e) {
            code = e.code;
            message = e.what();
        }
        // Either code will do, because the reset may be noticed while the body is being sent or
        // while the answer is awaited.
        EXPECT_TRUE(code == xSendDisconnected || code == xRecvDisconnected) << code << ": " << message;
        // The upload was not repeated behind the caller's back: the server kept what it got.
        EXPECT_EQ(1u, RequestsTo("/velmortools/resumeupload2").size());
        relay.fake.ClearRequests();
    }
}

TEST_F(VelmorServerRequestTest, PrefixMismatchClearsTheServerResumeData)
{
    std::string file = RandomBytes(200000, 8);
    // The server's part has the right length but differs from the file in one bit, so only a
    // comparison of the content can tell them apart.
    std::string other = file.substr(0, 50000);
    other[1234] = static_cast<char>(other[1234] ^ 1);
    const std::string resumeKey = "/bucket/sub/%2fa.bin";
    // Put straight into the fake's store under the key that the client will ask for, as if an
    // earlier upload of another file had broken off after 50000 bytes.
    RelayFake::WriteFile(relay.ResumeFile(resumeKey), other);

    ServerResumeData resume;
    request.StartResume(kMachineKey, "/a.bin", static_cast<int64_t>(file.size()), resume);
    ASSERT_EQ(50000, resume.m_ResumeOffset);

    StringSource source(file);
    CStr etag;
    try {
        // The client hashes its own first 50000 bytes and compares them with the hash from
        // StartResume before it sends anything. Going on would join the start of one file to the
        // end of another.
        request.ResumeUpload(kMachineKey, "/a.bin", "a.bin", resume, static_cast<int64_t>(file.size()),
                             StringSource::Read, &source, nullptr, nullptr, nullptr, etag, false, nullptr);
        FAIL() << "a different prefix must fail";
    } catch (const CVException& e) {
        EXPECT_EQ(xResumeDataMismatch, e.code);
        EXPECT_EQ(CStr("xResumeDataMismatch"), e.codeString);
    }
    // After the mismatch the client itself asks the server to drop the stored part, so that the
    // next StartResume begins at 0 and does not run into the same mismatch again.
    std::vector<FakeRequest> clears = RequestsTo("/velmortools/clearresumeupload");
    ASSERT_EQ(1u, clears.size());
    EXPECT_EQ(resumeKey, clears[0].Get("body"));
    EXPECT_TRUE(RequestsTo("/velmortools/resumeupload2").empty());
    // access returns -1 once the file is gone, which shows that the fake really carried out the
    // request.
    EXPECT_EQ(-1, access(relay.ResumeFile(resumeKey).c_str(), F_OK));
}

TEST_F(VelmorServerRequestTest, StartResumeWaitsAfterARefusal)
{
    // Three of the four answers are failures, but only two waits are expected: the client waits
    // 3750 after each 403 and repeats the 500 at once.
    relay.fake.SetRoutes(R"([{"path": "/velmortools/startresume", "responses": [
        {"status": 403}, {"status": 500}, {"status": 403},
        {"status": 200, "body": "<resumeinfo><resumeoffset>12</resumeoffset></resumeinfo>"}]}])");
    ServerResumeData resume;
    request.StartResume(kMachineKey, "/f", 100, resume);
    EXPECT_EQ(12, resume.m_ResumeOffset);
    EXPECT_EQ((std::vector<unsigned>{3750, 3750}), RecordedSleeps::Waits());
    EXPECT_EQ(4u, RequestsTo("/velmortools/startresume").size());

    // Five refusals: the last (empty) reply means nothing to resume.
    relay.fake.SetRoutes(R"([{"path": "/velmortools/startresume", "responses": [{"status": 403}]}])");
    relay.fake.ClearRequests();
    // A value other than 0, so that the check below proves that StartResume sets the offset and
    // does not merely leave it alone.
    resume.m_ResumeOffset = 5;
    request.StartResume(kMachineKey, "/f", 100, resume);
    EXPECT_EQ(0, resume.m_ResumeOffset);
    EXPECT_EQ(5u, RequestsTo("/velmortools/startresume").size());
}

TEST_F(VelmorServerRequestTest, StartResumeRefusalWhoseAnswerBreaksOff)
{
    // "short": the answer announces the whole body, sends this many bytes and closes, so the
    // HTTP call throws after the status has arrived.
    const std::string info = R"("body": "<resumeinfo><resumeoffset>12</resumeoffset></resumeinfo>")";
    // Five bytes of the body are "<resu", which is not XML that can be parsed.
    const std::string brokenRefusal = R"({"status": 403, "short": 5, )" + info + "}";
    const struct {
        const char* name;
        std::string responses;
        int64_t offset;  // when no failure is expected
        int failure;     // expected code, 0 for none
        size_t attempts;
        // One less than the attempts wherever a refusal is repeated, because there is no wait
        // after the last attempt: 5 attempts make 4 waits.
        size_t waits;
    } cases[] = {
        {"two broken refusals, then the answer",
         "[" + brokenRefusal + ", " + brokenRefusal + R"(, {"status": 200, )" + info + "}]", 12, 0, 3, 2},
        // Five refusals: the last answer is read like that of a whole refusal. Nothing of it
        // arrived, so there is nothing to resume.
        {"five refusals that send nothing", R"([{"status": 403, "short": 0, )" + info + "}]", 0, 0, 5, 4},
        // What did arrive of the fifth is no resume info.
        {"five refusals broken off inside the XML", "[" + brokenRefusal + "]", 0, xXMLParseFailed, 5, 4},
        // Only a refusal is asked again; any other broken answer is the caller's failure.
        {"a broken 500", R"([{"status": 500, "short": 5, )" + info + "}]", 0, xHTTPRequestFailed, 1, 0},
        {"a broken 200", R"([{"status": 200, "short": 5, )" + info + "}]", 0, xHTTPRequestFailed, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay.fake.SetRoutes(R"([{"path": "/velmortools/startresume", "responses": )" + c.responses + "}]");
        relay.fake.ClearRequests();
        // The waits are compared exactly for each case, so those of the case before must go.
        RecordedSleeps::Waits().clear();
        ServerResumeData resume;
        // A stale offset that no case expects, so a call that forgot to set it would be noticed.
        resume.m_ResumeOffset = 99;
        int failure = 0;
        try {
            request.StartResume(kMachineKey, "/f", 100, resume);
        } catch (const CVException& e) {
            failure = e.code;
        }
        EXPECT_EQ(c.failure, failure);
        // When the call throws, nothing is required of the offset, so it is not looked at.
        if (c.failure == 0) {
            EXPECT_EQ(c.offset, resume.m_ResumeOffset);
        }
        EXPECT_EQ(c.attempts, RequestsTo("/velmortools/startresume").size());
        // The parentheses matter: they make c.waits elements of 3750 each, where braces would make
        // a list of two numbers.
        EXPECT_EQ(std::vector<unsigned>(c.waits, 3750), RecordedSleeps::Waits());
    }
}

TEST_F(VelmorServerRequestTest, S3CopyReportsProgressOnlyAsMinusOne)
{
    // The S3 flavour copies on the storage service itself. Its progress carries no count: -1
    // only lets the caller look at its cancel flag (the disk layer leaves the operation's
    // progress as it is for a negative value).
    struct EndpointRestorer {
        // Read when the struct is created, so it must stand before the SetS3EndpointHost call
        // below. The destructor then restores the host even when a FAIL or ASSERT leaves the test
        // early.
        CStr previous = GetS3EndpointHost(S3ServiceAmazon);
        ~EndpointRestorer() { SetS3EndpointHost(S3ServiceAmazon, previous); }
    } restorer;
    SetS3EndpointHost(S3ServiceAmazon, relay.fake.HostPort().c_str());
    storage.SetBucket("bucket/sub", true);  // takes its host from the endpoint
    // The answer is held back so that the client has time to report progress while it waits; an
    // immediate one might bring no call at all.
    relay.fake.SetRoutes(R"([{"method": "PUT", "path": "/bucket/sub/c", "delay": 1.5,
        "body": "<CopyObjectResult><ETag>&quot;x&quot;</ETag></CopyObjectResult>"}])");

    std::vector<int64_t> progress;
    auto onProgress = [](int64_t value, void* context) {
        static_cast<std::vector<int64_t>*>(context)->push_back(value);
    };
    try {
        request.CopyFile("a b", "c", nullptr, onProgress, &progress, nullptr);
    } catch (const CVException& e) {
        FAIL() << e.codeString.GetString() << ": " << e.errorDetails.GetString();
    }
    ASSERT_FALSE(progress.empty());
    // The number of calls depends on timing, so the expected list takes its length from the actual
    // one and only the values are fixed.
    EXPECT_EQ(std::vector<int64_t>(progress.size(), -1), progress);
    std::vector<FakeRequest> sent = relay.fake.Requests();
    ASSERT_EQ(1u, sent.size());
    // The source goes into a header, in encoded form, and the request itself is sent to the
    // target. The storage service copies between the two, so no relay endpoint is called.
    EXPECT_EQ("/bucket/sub/a%20b", sent[0].Header("x-amz-copy-source"));
    EXPECT_TRUE(RequestsTo("/velmortools/").empty());

    // A caller that stops at a -1 ends the copy with its own failure, tried no more.
    int calls = 0;
    // The callback cancels by throwing. The exception has to pass through the HTTP call and leave
    // CopyFile with its own code; a retry would show as a second call in the count below.
    auto cancel = [](int64_t, void* context) {
        ++*static_cast<int*>(context);
        CV_THROW(xOperationAborted, "The copy was cancelled.");
    };
    try {
        request.CopyFile("a b", "c", nullptr, cancel, &calls, nullptr);
        ADD_FAILURE() << "a cancelled copy must fail";
    } catch (const CVException& e) {
        EXPECT_EQ(xOperationAborted, e.code);
    }
    EXPECT_EQ(1, calls);
}

TEST_F(VelmorServerRequestTest, GarbageCollectionExchanges)
{
    relay.fake.SetRoutes(R"([{"prefix": "/velmortools/gcstart", "kind": "relay", "sessionid": "S-7"},
                             {"prefix": "/velmortools/", "kind": "relay"}])");
    // The chunk upload stays on HTTPS although the disk's storage uses plain HTTP: the query
    // carries the login ticket (the fake speaks only TLS).
    storage.SetUseSSL(false);
    CStr session = request.GCStart(kMachineKey, "guid-1");
    EXPECT_EQ(CStr("S-7"), session);
    // The instructions contain an ampersand on purpose: they are put into an XML body and have to
    // arrive there as "&amp;".
    EXPECT_TRUE(request.GCDownloadAndRepackChunk(kMachineKey, session, "keep 0-10 & 20-30", "BACKUPS/c 1"));
    EXPECT_TRUE(request.GCUploadChunk(kMachineKey, session, 77, "BACKUPS/c 1"));
    request.GCComplete(kMachineKey, session);

    // All four endpoints share this prefix, so the list holds the whole exchange in the order in
    // which it was sent.
    std::vector<FakeRequest> all = RequestsTo("/velmortools/gc");
    ASSERT_EQ(4u, all.size());
    const std::string query = "?loginticket=" + std::string(kEncodedTicket) + "&bucketid=42&machinekey=machine-1";
    EXPECT_EQ("GET", all[0].Get("method"));
    // The first call names the backup and gets a session ID in return; the three calls after it
    // carry that ID in its place.
    EXPECT_EQ("/velmortools/gcstart" + query + "&backupguid=guid-1", all[0].Get("path"));
    EXPECT_EQ("POST", all[1].Get("method"));
    EXPECT_EQ("/velmortools/gcdownload" + query + "&sessionid=S-7", all[1].Get("path"));
    const std::string download = all[1].Get("body");
    // The path names the chunk's object in path style and encoded, followed by the storage headers
    // with which the relay server can fetch it.
    EXPECT_EQ(0u, download.find("<download><path>/bucket/sub/BACKUPS/c%201</path><headers>Date: "));
    EXPECT_NE(std::string::npos,
              download.find("</headers><instructions>keep 0-10 &amp; 20-30</instructions></download>"));
    EXPECT_EQ("/velmortools/gcupload" + query + "&sessionid=S-7", all[2].Get("path"));
    EXPECT_EQ(0u, all[2].Get("body").find("<upload><chunkid>77</chunkid><path>/bucket/sub/BACKUPS/c%201</path>"));
    EXPECT_EQ("/velmortools/gccomplete" + query + "&sessionid=S-7", all[3].Get("path"));

    relay.fake.SetRoutes(R"([{"prefix": "/velmortools/gcstart", "body": "<gcstart></gcstart>"},
                             {"prefix": "/velmortools/gcupload", "kind": "relay", "status": 404}])");
    // A 404 for the upload is reported as false and not as an exception.
    EXPECT_FALSE(request.GCUploadChunk(kMachineKey, session, 1, "x"));
    try {
        // The reply is well-formed XML without a session ID. It must be refused here, because the
        // later calls of the session have nothing else to identify them.
        request.GCStart(kMachineKey, "g");
        FAIL() << "a reply without session id";
    } catch (const CVException& e) {
        EXPECT_EQ(xBadXML, e.code);
    }
}

TEST_F(VelmorServerRequestTest, S3BodiesNameObjectsAndResumeKeys)
{
    // Path style: the object path alone, with the space as %20.
    CStr pathStyle = request.GetStartUpdatePostData("dir/a b");
    EXPECT_TRUE(pathStyle.StartsWith("/bucket/sub/dir/a%20b\r\nDate: ")) << pathStyle.GetString();
    // The resume key encodes the same name in another way: the slash inside the name becomes %2f
    // and the space a plus, while the object path above keeps the slash and writes %20.
    EXPECT_EQ(CStr("/bucket/sub/dir%2fa+b"), request.GetClearResumePostData("dir/a b"));

    // With false the bucket moves into the host name, so only the "sub" folder is left in the path
    // and the body has to start with a full URL.
    storage.SetBucket("bucket/sub", false);
    CStr virtualHost = request.GetStartUpdatePostData("dir/a b");
    CStr expectedStart = "http://" + storage.GetHost() + "/sub/dir/a%20b\r\n";
    EXPECT_TRUE(virtualHost.StartsWith(expectedStart)) << virtualHost.GetString();

    // Resume header block: its length as 4 big-endian bytes, then the offset's digits.
    std::string headers(107, 'h');
    // The length counts its own 4 bytes as well. "5\n", "10\n", "k\n" and "u\n" make 2 + 3 + 2 + 2
    // = 9, the headers add 107 and the number itself 4, together 120 or 0x78.
    CStr block = VelmorServerRequest::BuildResumeHeaderBlock(5, 10, "k", "u", headers.c_str());
    // The prefix needs its explicit length of 4, since a string made from the bare literal would
    // end at the first zero byte. For the same reason the block is read with GetLength.
    EXPECT_EQ(std::string("\x00\x00\x00\x78", 4) + "5\n10\nk\nu\n" + headers,
              std::string(block.GetString(), block.GetLength()));
}

TEST(VelmorServerRequestLSTest, LoftstoreCopyThroughTheRelay)
{
    RelayFake relay;
    VelmorTrustedRoots::SetTestAuthority(relay.fake.AuthorityPEM().c_str());
    LSRequest storage;
    storage.SetLoginInfo("store.test/v1/AUTH_t", "token-1", false);
    storage.SetBucket("cont", false);
    LSVelmorServerRequest request;
    request.SetStorageRequest(&storage);
    request.SetPlusServer(relay.fake.HostPort().c_str());
    request.SetLoginTicket("t");

    std::string data = RandomBytes(200000, 4);
    relay.PutObject("/v1/AUTH_t/cont/a b", data);
    std::vector<int64_t> progress;
    auto onProgress = [](int64_t value, void* context) {
        static_cast<std::vector<int64_t>*>(context)->push_back(value);
    };
    // Unlike the S3 flavour, this copy goes through the relay server, and the progress values are
    // real ones. The storage host is not contacted by the client: the one request checked below is
    // all that is sent.
    request.CopyFile("a b", "c", "X-Object-Meta-crypt: 2\r\n", onProgress, &progress, nullptr);
    EXPECT_EQ(data, relay.GetObject("/v1/AUTH_t/cont/c"));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(4, progress.back());

    std::vector<FakeRequest> copies = relay.fake.Requests();
    ASSERT_EQ(1u, copies.size());
    // No bucket ID was set on this storage, so it is written as 0, and as CopyFile takes no
    // machine key, that part stays empty.
    EXPECT_EQ("/velmortools/copy?loginticket=t&bucketid=0&machinekey=", copies[0].Get("path"));
    const std::string body = copies[0].Get("body");
    // The body has two halves separated by an empty line: first the URL and headers for reading
    // the source, then those for writing the target. The extra header is given for the target.
    EXPECT_EQ(0u, body.find("https://store.test/v1/AUTH_t/cont/a%20b\r\nDate: "));
    EXPECT_NE(std::string::npos, body.find("X-Storage-Token: token-1\r\n"));
    EXPECT_NE(std::string::npos, body.find("\r\n\r\nhttps://store.test/v1/AUTH_t/cont/c\r\nDate: "));
    EXPECT_NE(std::string::npos, body.find("X-Object-Meta-crypt: 2\r\n"));

    // A copy that the relay server reports as failed is tried five times in all.
    relay.fake.SetRoutes(R"([{"prefix": "/velmortools/", "kind": "relay", "fail_copy": true}])");
    // The successful copy above must not be counted among the attempts.
    relay.fake.ClearRequests();
    try {
        request.CopyFile("a b", "d", nullptr, nullptr, nullptr, nullptr);
        FAIL() << "a failed copy must fail";
    } catch (const CVException& e) {
        EXPECT_EQ(xRemoteFileCopyFailed, e.code);
    }
    EXPECT_EQ(5u, relay.fake.Requests().size());
    VelmorTrustedRoots::SetTestAuthority(nullptr);
}

// The Loftstore flavour end to end: the relay server really applies the delta stream and the
// resumed upload, and every body is compared with bytes written out here.
namespace {

// The date is that of the fixed clock in the fixture below. The two have to be changed together,
// or the bodies compared with this text will differ.
const char kLSHeaders[] = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Storage-Token: token-1\r\n";

// With the clock standing still, the date in the storage headers is the same in every request, so
// whole bodies can be compared by text or MD5. The S3 tests above check only parts of them.
class LSVelmorServerRequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VelmorTrustedRoots::SetTestAuthority(relay.fake.AuthorityPEM().c_str());
        RecordedSleeps::Waits().clear();
        previousSleep = SetHTTPSleepFunctionForTesting(RecordedSleeps::Record);
        storage.SetLoginInfo("store.test/v1/AUTH_t", "token-1", false);
        storage.SetBucket("cont", false);
        storage.SetBucketID(7);
        request.SetStorageRequest(&storage);
        request.SetPlusServer(relay.fake.HostPort().c_str());
        request.SetLoginTicket("t");
    }
    void TearDown() override
    {
        SetHTTPSleepFunctionForTesting(previousSleep);
        VelmorTrustedRoots::SetTestAuthority(nullptr);
    }

    std::vector<FakeRequest> RequestsTo(const std::string& endpoint) { return relay.fake.RequestsTo(endpoint); }

    // Sun, 06 Nov 1994 08:49:37 GMT: the Date of every storage header text.
    testutil::FixedClock clock{784111777};
    RelayFake relay;
    LSRequest storage;
    LSVelmorServerRequest request;
    HTTPSleepFunction previousSleep = nullptr;
};

}  // namespace

TEST_F(LSVelmorServerRequestTest, DeltaUpdateSendsOnlyTheChangedBlock)
{
    // Exactly three blocks of 4096 bytes, 12288 in all, so there is no shorter block at the end.
    const std::string old = RandomBytes(3 * 4096, 21);
    relay.PutObject("/v1/AUTH_t/cont/dir/a b", old);
    relay.fake.SetRoutes(R"([{"prefix": "/velmortools/", "kind": "relay", "blocksize": 4096, "hashseed": 77}])");
    std::string edited = old;
    // Byte 4196 lies in the middle block, number 1 counted from 0. XOR with a value other than 0
    // is certain to change it, which a fixed new value would not be.
    edited[4096 + 100] = static_cast<char>(edited[4096 + 100] ^ 0x55);

    UpdateHashData hashes;
    ASSERT_TRUE(request.StartUpdate("machine-1", "dir/a b", hashes, nullptr, nullptr));
    StringSource source(edited);
    CStr etag;
    bool updated = false;
    int64_t sent = 0;
    request.UpdateFile("machine-1", "dir/a b", hashes, 12288, StringSource::Read, &source, nullptr, nullptr,
                       "X-Object-Meta-crypt: 2\r\nContent-Type: text/plain\r\n", etag, false, &sent, updated);
    EXPECT_TRUE(updated);
    EXPECT_EQ(edited, relay.GetObject("/v1/AUTH_t/cont/dir/a b"));
    EXPECT_EQ(CStr(MD5Hex(edited).c_str()), etag);

    std::vector<FakeRequest> starts = RequestsTo("/velmortools/startupdate");
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ("/velmortools/startupdate?loginticket=t&bucketid=7&machinekey=machine-1", starts[0].Get("path"));
    EXPECT_EQ(std::string("https://store.test/v1/AUTH_t/cont/dir/a%20b\r\n") + kLSHeaders +
                  "Content-Type: application/octet-stream\r\n",
              starts[0].Get("body"));

    // Header record (type 2, 174 bytes of text: the fake's 10-character update key, the size,
    // the object URL, the storage headers with the extra ones), match 0-0, the changed block as
    // a literal of 4096 bytes, match 2-2.
    const std::string header = std::string(hashes.m_UpdateKey.GetString()) +
                               "\n12288\nhttps://store.test/v1/AUTH_t/cont/dir/a%20b\n" + kLSHeaders +
                               "X-Object-Meta-crypt: 2\r\nContent-Type: text/plain\r\n";
    // Guards the length byte 0xae written by hand in the stream below, which is 174. If the header
    // text changes, this fails first and names the cause.
    ASSERT_EQ(174u, header.size());
    // Every record starts with its type, and the numbers after it are 4 bytes, big-endian. A match
    // (1) gives its first and last block, a literal (0) its length, here 0x1000 = 4096. The
    // header's length covers its text alone. Altogether 5 + 174 + 9 + 5 + 4096 + 9 = 4298 bytes
    // travel for a file of 12288.
    const std::string stream = std::string("\x02\x00\x00\x00\xae", 5) + header +
                               std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9) +
                               std::string("\x00\x00\x00\x10\x00", 5) + edited.substr(4096, 4096) +
                               std::string("\x01\x00\x00\x00\x02\x00\x00\x00\x02", 9);
    std::vector<FakeRequest> updates = RequestsTo("/velmortools/updatefile");
    ASSERT_EQ(1u, updates.size());
    EXPECT_EQ("PUT", updates[0].Get("method"));
    EXPECT_EQ("/velmortools/updatefile?loginticket=t&bucketid=7&machinekey=machine-1", updates[0].Get("path"));
    EXPECT_EQ("H M0-0 L4096 M2-2", updates[0].Get("relay"));
    EXPECT_EQ(std::to_string(stream.size()), updates[0].Get("length"));
    EXPECT_EQ(MD5Hex(stream), updates[0].Get("md5"));
    // UpdateFile counts the whole stream, header record included, whereas ResumeUpload counts only
    // bytes of the file.
    EXPECT_EQ(static_cast<int64_t>(stream.size()), sent);
}

TEST_F(LSVelmorServerRequestTest, ResumedUploadContinuesWhereTheServerStopped)
{
    const std::string file = RandomBytes(50000, 22);
    // The path keeps its leading slash and the object name has none. That is why the resume key
    // below has a double slash and the object URL a single one.
    const char* const filePath = "/docs/my file.bin";
    const char* const objectName = "docs/my file.bin";
    // On Loftstore the resume key is the object URL of the file path, joined to the container
    // with a slash of its own.
    const std::string resumeKey = "https://store.test/v1/AUTH_t/cont//docs/my%20file.bin";
    const std::string objectURL = "https://store.test/v1/AUTH_t/cont/docs/my%20file.bin";
    // The extra headers of the upload name no content type, so application/octet-stream is added
    // after them. The delta update above passes its own type, and nothing is added there.
    const std::string headers =
        std::string(kLSHeaders) + "X-Object-Meta-crypt: 2\r\nContent-Type: application/octet-stream\r\n";
    EXPECT_EQ(resumeKey, request.GetClearResumePostData(filePath).GetString());

    ServerResumeData resume;
    request.StartResume("machine-1", filePath, 50000, resume);
    EXPECT_EQ(0, resume.m_ResumeOffset);

    // The first upload: a header block of 246 bytes (0xf6), then the file from its start. The
    // server keeps 20000 bytes of it and drops the connection, each time it is tried.
    const std::string firstBlock =
        std::string("\x00\x00\x00\xf6", 4) + "0\n50000\n" + resumeKey + "\n" + objectURL + "\n" + headers;
    // The 246 includes the 4 bytes of the length itself, unlike the length in the header record of
    // a delta stream.
    ASSERT_EQ(246u, firstBlock.size());
    // 20246 is the 246 bytes of the header block plus the 20000 bytes of the file that the server
    // is meant to keep.
    relay.fake.SetRoutes(R"([{"path": "/velmortools/resumeupload2", "kind": "relay", "cut_after": 20246},
                             {"prefix": "/velmortools/", "kind": "relay"}])");
    StringSource first(file);
    CStr etag;
    EXPECT_THROW(request.ResumeUpload("machine-1", filePath, objectName, resume, 50000, StringSource::Read, &first,
                                      nullptr, nullptr, "X-Object-Meta-crypt: 2\r\n", etag, false, nullptr),
                 CVException);
    std::vector<FakeRequest> cut = RequestsTo("/velmortools/resumeupload2");
    ASSERT_FALSE(cut.empty());
    // Only the first attempt is compared, as the number of attempts is left open. The digest
    // covers what the server received before the cut.
    EXPECT_EQ(MD5Hex(firstBlock + file.substr(0, 20000)), cut[0].Get("md5"));

    relay.fake.SetRoutes(RelayFake::DefaultRoutes());
    // Forgets the recorded requests so that the counts below start afresh. The 20000 bytes kept
    // for the upload remain, as the next StartResume shows.
    relay.fake.ClearRequests();
    request.StartResume("machine-1", filePath, 50000, resume);
    ASSERT_EQ(20000, resume.m_ResumeOffset);
    EXPECT_EQ(CStr(MD5Hex(file.substr(0, 20000)).c_str()), resume.m_CurrentHash);
    std::vector<FakeRequest> starts = RequestsTo("/velmortools/startresume");
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(resumeKey + "\n50000", starts[0].Get("body"));

    // The second: a header block of 250 bytes (0xfa) with the offset, then the rest of the file.
    StringSource second(file);
    int64_t sent = 0;
    request.ResumeUpload("machine-1", filePath, objectName, resume, 50000, StringSource::Read, &second, nullptr,
                         nullptr, "X-Object-Meta-crypt: 2\r\n", etag, false, &sent);
    // 50000 - 20000 bytes of the file; the 250 bytes of the header block are not counted here but
    // do appear in the request's length below.
    EXPECT_EQ(30000, sent);
    EXPECT_EQ(CStr(MD5Hex(file).c_str()), etag);
    EXPECT_EQ(file, relay.GetObject("/v1/AUTH_t/cont/docs/my file.bin"));

    const std::string secondBlock =
        std::string("\x00\x00\x00\xfa", 4) + "20000\n50000\n" + resumeKey + "\n" + objectURL + "\n" + headers;
    // Four more than the first block, because the offset "20000" has four digits more than "0".
    ASSERT_EQ(250u, secondBlock.size());
    std::vector<FakeRequest> uploads = RequestsTo("/velmortools/resumeupload2");
    ASSERT_EQ(1u, uploads.size());
    EXPECT_EQ("/velmortools/resumeupload2?loginticket=t&bucketid=7&machinekey=machine-1", uploads[0].Get("path"));
    EXPECT_EQ(std::to_string(secondBlock.size() + 30000), uploads[0].Get("length"));
    // The digest covers the header block and the tail of the file from byte 20000 on, so a byte
    // sent twice or left out at the seam would show.
    EXPECT_EQ(MD5Hex(secondBlock + file.substr(20000)), uploads[0].Get("md5"));
}
