// The remote signer in its real place: an S3Request that holds only the access key and has every
// request signed by the signing service. The fake signing service signs with the Swift test
// peer's secret, and the real peer (Swift's S3 layer, which checks version 2 signatures) must
// accept each request: a bucket made, an object written, listed and read back, the bucket
// removed. The bytes moved are counted per disk and reported to the signing service.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CVException.h"
#include "HTTPTestSupport.h"
#include "MakerServiceFake.h"
#include "RemoteRequestSigner.h"
#include "S3Request.h"
#include "ServerSideSettings.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "VelmorHTTP.h"
#include "VelmorServiceHosts.h"

using cloud_test::MakerServiceFake;
using cloud_test::PatternSource;
using cloud_test::PatternText;
using cloud_test::RecordedSleeps;
using corvane_test::FakeRequest;
using corvane_test::SwiftPeer;

namespace {

const char kTicket[] = "ticket-of-the-account";

std::string SignerRoutes(const std::string& secret)
{
    return std::string(R"([{"path": "/velmortools/signserver", "kind": "signer", "secret": ")") + secret +
           R"(", "ticket": ")" + kTicket + R"("}, {"path": "/velmortools/bwreport2", "body": "OK"}])";
}

struct Collected {
    std::vector<std::string> names;
    static bool Add(FoundObjectType, const char* name, int64_t, int64_t, const char*, void* context)
    {
        static_cast<Collected*>(context)->names.push_back(name);
        return true;
    }
};

struct Received {
    std::string data;
    static void OnData(const char* data, int length, const HTTPDataReceivedContext& context)
    {
        static_cast<Received*>(context.userData)->data.append(data, static_cast<size_t>(length));
    }
};

class RemoteSignerSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        fake.reset(new MakerServiceFake(SignerRoutes(Peer().s3SecretKey)));
        // One client trusts both test authorities: the fake's and the peer's.
        peerS3.Open(Peer(), fake->AuthorityPEM());
        SetServiceHost(ServiceHostSigning, fake->HostPort().c_str());
        SetServiceHost(ServiceHostOnlineCheck, fake->HostPort().c_str());  // no options: defaults
        ServerSideSettings::Instance().ResetForTesting();
        RecordedSleeps::Waits().clear();
        previousSleep = SetHTTPSleepFunctionForTesting(RecordedSleeps::Record);

        signer.reset(new RemoteRequestSigner());
        signer->SetLoginTicket(kTicket);
        // The request knows the access key only: the secret stays with the signing service.
        s3.SetAccessKeys(Peer().s3AccessKey.c_str(), "");
        s3.SetRequestSigner(signer.get());
        s3.SetBandwidthReporter(signer.get());
        s3.SetBucketID(12);
    }
    void TearDown() override
    {
        // The signing service is not needed to remove the bucket: the session holds both keys.
        peerS3.Close();
        signer.reset();
        fake.reset();
        SetHTTPSleepFunctionForTesting(previousSleep);
        ServerSideSettings::Instance().ResetForTesting();
        SetServiceHost(ServiceHostSigning, "127.0.0.1:9");
        SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
    }

    std::vector<FakeRequest> Signings() { return fake->RequestsTo("/velmortools/signserver?"); }

    std::unique_ptr<MakerServiceFake> fake;
    std::unique_ptr<RemoteRequestSigner> signer;
    corvane_test::SwiftS3Session peerS3;
    S3Request s3;
    std::string bucket;
    HTTPSleepFunction previousSleep = nullptr;
};

TEST_F(RemoteSignerSwiftTest, RequestsSignedByTheServiceAreAcceptedByTheStoragePeer)
{
    // Made by the request under test, signed by the service; the session removes it.
    bucket = SwiftPeer::UniqueName("c5-signer");
    peerS3.RemoveAtClose(bucket);
    s3.CreateAndSetBucket(bucket.c_str(), nullptr);

    const std::string content = PatternText(30000);
    PatternSource source(30000);
    s3.WriteFile("signed/object.bin", 30000, PatternSource::Read, &source, false, nullptr, nullptr);

    Collected listed;
    s3.GetObjectListCB("signed/", Collected::Add, &listed, nullptr, 0, nullptr);
    EXPECT_EQ((std::vector<std::string>{"signed/object.bin"}), listed.names);

    Received received;
    s3.ReadFile("signed/object.bin", Received::OnData, nullptr, &received, 0);
    EXPECT_TRUE(received.data == content);
    EXPECT_TRUE(s3.CheckBucketExists(bucket.c_str()));

    // Every signature came from the service, for this disk, with the listing's URI beside its
    // string to sign and nothing beside the others'.
    std::vector<FakeRequest> signings = Signings();
    ASSERT_GE(signings.size(), 5u);
    bool sawListing = false;
    for (const FakeRequest& signing : signings) {
        EXPECT_EQ("1", signing.Get("verified"));
        EXPECT_EQ(std::string("/velmortools/signserver?loginticket=") + kTicket + "&bucketid=12", signing.Get("path"));
        std::string uri = signing.Get("body").substr(0, signing.Get("body").find('\n'));
        if (!uri.empty()) {
            sawListing = true;
            EXPECT_EQ(0u, uri.find("/" + bucket)) << uri;
        }
    }
    EXPECT_TRUE(sawListing);

    // The bytes written and read were counted for disk 12 and go out at the next flush.
    signer->FlushBandwidthReports();
    std::vector<std::string> reports;
    for (const FakeRequest& request : fake->Requests()) {
        if (request.Get("path").compare(0, 22, "/velmortools/bwreport2") == 0) {
            reports.push_back(request.Get("body"));
        }
    }
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(0u, reports[0].find("12,rd,")) << reports[0];
    EXPECT_NE(std::string::npos, reports[0].find("|12,wr,30000|")) << reports[0];
}

TEST_F(RemoteSignerSwiftTest, RefusalsOfTheSigningService)
{
    // An account without buckets: the list is empty, not an error.
    fake->SetRoutes(R"([{"path": "/velmortools/signserver", "status": 403, "body":
        "<Error><Code>NoBuckets</Code><Message>The account has no buckets.</Message></Error>"}])");
    std::unique_ptr<FoundFileList> buckets(s3.GetBucketList());
    ASSERT_NE(nullptr, buckets.get());
    EXPECT_EQ(0, buckets->Count());
    buckets->Clear(true);

    // Any other refusal fails the storage request that asked, and nothing reaches the peer.
    fake->SetRoutes(SignerRoutes(Peer().s3SecretKey));
    signer->SetLoginTicket("an expired ticket");
    try {
        s3.CheckBucketExists("anything");
        FAIL() << "a refused signature must fail the request";
    } catch (const CVException& error) {
        EXPECT_EQ(xRequestSignDenied, error.code);
        EXPECT_STREQ("InvalidLoginTicket", error.serverCode);
        EXPECT_EQ(403, error.resultCode);
    }
}

}  // namespace
