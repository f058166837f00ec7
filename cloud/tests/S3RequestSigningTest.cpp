// Version 2 signing of the S3 requests against a golden table: strings to sign written out
// literally, signatures computed independently (HMAC-SHA1 with python3's hmac and checked with
// `openssl dgst -sha1 -hmac`). Also the selection of bucket, host and path prefix, the keys'
// limits, the URL encodings and the endpoint and namespace values.
#include <gtest/gtest.h>

#include <string>

#include "S3Request.h"
#include "VelmorTime.h"

namespace {

// Every test process starts with both storage endpoints on a closed port of 127.0.0.1, so that no
// request of any test reaches beyond this machine; tests that talk to a peer set them.
class S3EndpointEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        SetS3EndpointHost(S3ServiceAmazon, "127.0.0.1:9");
        SetS3EndpointHost(S3ServiceGoogle, "127.0.0.1:9");
    }
};
const ::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new S3EndpointEnvironment());

const char* const kAccessKey = "AKIAIOSFODNN7EXAMPLE";
const char* const kSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
// 2007-03-27 19:36:42 UTC, "Tue, 27 Mar 2007 19:36:42 GMT".
const int64_t kNow = 1175024202;
int64_t FixedClock()
{
    return kNow;
}

// Signs locally and remembers what it was asked to sign.
class RecordingS3Request : public S3Request {
public:
    void SignRequest(int id, const char* stringToSign, const char* requestUri, char* signature) override
    {
        lastStringToSign = stringToSign;
        lastRequestUri = requestUri != nullptr ? requestUri : "(null)";
        lastBucketID = id;
        S3Request::SignRequest(id, stringToSign, requestUri, signature);
    }
    std::string lastStringToSign;
    std::string lastRequestUri;
    int lastBucketID = -1;
};

class S3SigningTest : public ::testing::Test {
protected:
    void SetUp() override { previousClock = SetNowFunctionForTesting(FixedClock); }
    void TearDown() override { SetNowFunctionForTesting(previousClock); }

    NowFunction previousClock = nullptr;
};

std::string AuthorizationOf(const CStr& headers)
{
    std::string text(static_cast<const char*>(headers));
    size_t at = text.find("Authorization: ");
    if (at == std::string::npos) {
        return std::string();
    }
    size_t end = text.find("\r\n", at);
    return text.substr(at + 15, end - at - 15);
}

}  // namespace

TEST_F(S3SigningTest, GoldenStringsToSignAndSignatures)
{
    struct Case {
        const char* disk;  // the online disk name selected
        bool pathStyle;
        int32_t clockOffset;
        const char* method;
        const char* path;
        const char* subResource;
        const char* extraHeaders;
        const char* stringToSign;
        const char* signature;
    } cases[] = {
        {"johnsmith", true, 0, "GET", "/johnsmith/photos/puppy.jpg", nullptr, nullptr,
         "GET\n\n\nTue, 27 Mar 2007 19:36:42 GMT\n/johnsmith/photos/puppy.jpg", "l5OyHwmFwM1eA82pf/bAJD+zbsk="},
        // Virtual-host style: the bucket is signed in front of the path.
        {"johnsmith", false, 0, "GET", "/photos/puppy.jpg", nullptr, nullptr,
         "GET\n\n\nTue, 27 Mar 2007 19:36:42 GMT\n/johnsmith/photos/puppy.jpg", "l5OyHwmFwM1eA82pf/bAJD+zbsk="},
        // Content-Type in its exact case, amz names in lower case, values without leading blanks.
        {"johnsmith", true, 0, "PUT", "/johnsmith/photos/puppy.jpg", nullptr,
         "Content-Type: image/jpeg\r\nX-Amz-Meta-A:  1\r\nx-amz-meta-crypt: aes_salted_x\r\n",
         "PUT\n\nimage/jpeg\nTue, 27 Mar 2007 19:36:42 GMT\nx-amz-meta-a:1\nx-amz-meta-crypt:aes_salted_x\n"
         "/johnsmith/photos/puppy.jpg",
         "Te4MfJAzst+qjZRAMD8aCudmKf0="},
        // Another case of Content-Type is not the content type.
        {"johnsmith", true, 0, "PUT", "/johnsmith/photos/puppy.jpg", nullptr, "content-type: image/jpeg\r\n",
         "PUT\n\n\nTue, 27 Mar 2007 19:36:42 GMT\n/johnsmith/photos/puppy.jpg", "EkLV3wUr9ifkxXD2Oj/zb/OAzzM="},
        // A last line without CR LF takes no part in the signature.
        {"johnsmith", true, 0, "GET", "/johnsmith/doc.txt", nullptr, "x-amz-meta-a: 1\r\nx-amz-meta-b: 2",
         "GET\n\n\nTue, 27 Mar 2007 19:36:42 GMT\nx-amz-meta-a:1\n/johnsmith/doc.txt", "eos+Xwy9OtFHBmY+0kCi75eMdhg="},
        // Neither does anything after a line without a colon.
        {"johnsmith", true, 0, "GET", "/johnsmith/doc.txt", nullptr, "x-amz-meta-a: 1\r\nbroken\r\nx-amz-meta-b: 2\r\n",
         "GET\n\n\nTue, 27 Mar 2007 19:36:42 GMT\nx-amz-meta-a:1\n/johnsmith/doc.txt", "eos+Xwy9OtFHBmY+0kCi75eMdhg="},
        {"johnsmith", true, 0, "GET", "/johnsmith", "location", nullptr,
         "GET\n\n\nTue, 27 Mar 2007 19:36:42 GMT\n/johnsmith?location", "OwuDBG+Zzcxddgm9cdZk8w7cIGo="},
        {"johnsmith", false, 0, "GET", "/x%20y", nullptr, "Range:bytes=0-104857599",
         "GET\n\n\nTue, 27 Mar 2007 19:36:42 GMT\n/johnsmith/x%20y", "51wlx8sTkZy3/ZBRkJ7iIOnYoA8="},
        // A copy: the headers keep their given order, they are not sorted.
        {"johnsmith", true, 0, "PUT", "/johnsmith/c", nullptr,
         "x-amz-copy-source: /johnsmith/a%20b\r\nContent-Type: text/plain\r\nx-amz-meta-x: 1\r\n"
         "x-amz-metadata-directive: REPLACE\r\n",
         "PUT\n\ntext/plain\nTue, 27 Mar 2007 19:36:42 GMT\nx-amz-copy-source:/johnsmith/a%20b\nx-amz-meta-x:1\n"
         "x-amz-metadata-directive:REPLACE\n/johnsmith/c",
         "TznthzQ+byw53NguZuwp9sqbkIQ="},
        {"johnsmith/p/q", false, 0, "DELETE", "/p/q/old.txt", nullptr, nullptr,
         "DELETE\n\n\nTue, 27 Mar 2007 19:36:42 GMT\n/johnsmith/p/q/old.txt", "YRuerA4m8EudcziUACuGnjV5WGo="},
        // The listing of a virtual-host bucket; the query is not signed.
        {"johnsmith", false, 0, "GET", "/", nullptr, nullptr, "GET\n\n\nTue, 27 Mar 2007 19:36:42 GMT\n/johnsmith/",
         "qt3nZ4Fkue00VqhsjQyLKXIsxv0="},
        {"", true, 0, "GET", "/", nullptr, nullptr, "GET\n\n\nTue, 27 Mar 2007 19:36:42 GMT\n/",
         "zeG1xigXZag/O5m4KHFzLgcpzaU="},
        // The clock offset dates the request.
        {"johnsmith", true, 600, "HEAD", "/johnsmith/photos/puppy.jpg", nullptr, nullptr,
         "HEAD\n\n\nTue, 27 Mar 2007 19:46:42 GMT\n/johnsmith/photos/puppy.jpg", "waqEIAwSh2BG3EHKv3gohVI0Z0c="},
    };
    for (const Case& c : cases) {
        RecordingS3Request request;
        request.SetAccessKeys(kAccessKey, kSecretKey);
        request.SetBucket(c.disk, c.pathStyle);
        request.SetClockOffset(c.clockOffset);
        CStr headers =
            request.GetHeaders("ignored", c.method, c.path, c.subResource, c.pathStyle, c.extraHeaders, nullptr);
        EXPECT_EQ(c.stringToSign, request.lastStringToSign) << c.method << " " << c.path;
        EXPECT_EQ(std::string("AWS AKIAIOSFODNN7EXAMPLE:") + c.signature, AuthorizationOf(headers))
            << c.method << " " << c.path;
        // Whatever the extra headers are, they follow the two signing lines unchanged.
        std::string block(static_cast<const char*>(headers));
        std::string extra = c.extraHeaders != nullptr ? c.extraHeaders : "";
        ASSERT_GE(block.size(), extra.size());
        EXPECT_EQ(extra, block.substr(block.size() - extra.size())) << c.path;
    }
}

TEST_F(S3SigningTest, HeaderBlockIsDateThenAuthorizationThenTheExtraLines)
{
    S3Request request;
    request.SetAccessKeys(kAccessKey, kSecretKey);
    request.SetBucket("johnsmith", true);
    EXPECT_STREQ("Date: Tue, 27 Mar 2007 19:36:42 GMT\r\n"
                 "Authorization: AWS AKIAIOSFODNN7EXAMPLE:l5OyHwmFwM1eA82pf/bAJD+zbsk=\r\n",
                 request.GetHeaders(nullptr, "GET", "/johnsmith/photos/puppy.jpg", nullptr, true, nullptr, nullptr));
    EXPECT_STREQ("Date: Tue, 27 Mar 2007 19:36:42 GMT\r\n"
                 "Authorization: AWS AKIAIOSFODNN7EXAMPLE:EkLV3wUr9ifkxXD2Oj/zb/OAzzM=\r\n"
                 "content-type: image/jpeg\r\n",
                 request.GetHeaders(nullptr, "PUT", "/johnsmith/photos/puppy.jpg", nullptr, true,
                                    "content-type: image/jpeg\r\n", nullptr));
}

namespace {

// A remote signer stand-in: records its arguments and answers a fixed text, or refuses.
class StubSigner : public S3RequestSigner {
public:
    void SignRequest(int id, const char* stringToSign, const char* requestUri, char* signature) override
    {
        bucketID = id;
        signed_ = stringToSign;
        uri = requestUri != nullptr ? requestUri : "(null)";
        if (refuse) {
            CVException refusal(xRequestSignDenied, __FILE__, __LINE__, "", "xRequestSignDenied", "", 403, "",
                                "<Error><Code>NoBuckets</Code><Message>none</Message></Error>");
            throw refusal;
        }
        snprintf(signature, kS3SignatureBufferSize, "%s", "REMOTE/SIGNATURE=");
    }
    int bucketID = -1;
    std::string signed_;
    std::string uri;
    bool refuse = false;
};

}  // namespace

TEST_F(S3SigningTest, AnotherSignerSignsButTheAccessKeyStaysTheRequestsOwn)
{
    S3Request request;
    request.SetAccessKeys(kAccessKey, kSecretKey);
    request.SetBucket("johnsmith", true);
    request.SetBucketID(17);
    StubSigner signer;
    request.SetRequestSigner(&signer);
    CStr headers = request.GetHeaders(nullptr, "GET", "/johnsmith", nullptr, true, nullptr, "/johnsmith?prefix=a");
    EXPECT_EQ("AWS AKIAIOSFODNN7EXAMPLE:REMOTE/SIGNATURE=", AuthorizationOf(headers));
    EXPECT_EQ(17, signer.bucketID);
    EXPECT_EQ("GET\n\n\nTue, 27 Mar 2007 19:36:42 GMT\n/johnsmith", signer.signed_);
    EXPECT_EQ("/johnsmith?prefix=a", signer.uri);

    // A refusal reaches the caller with its code and server fields, one trail entry longer.
    signer.refuse = true;
    try {
        request.GetHeaders(nullptr, "GET", "/", nullptr, true, nullptr, nullptr);
        FAIL() << "no exception";
    } catch (CVException& e) {
        EXPECT_EQ(xRequestSignDenied, e.code);
        EXPECT_STREQ("NoBuckets", e.serverCode);
        EXPECT_NE(nullptr, e.origin.next);
    }

    // Null puts the local signer back.
    request.SetRequestSigner(nullptr);
    EXPECT_EQ("AWS AKIAIOSFODNN7EXAMPLE:qt3nZ4Fkue00VqhsjQyLKXIsxv0=",
              AuthorizationOf(request.GetHeaders(nullptr, "GET", "/johnsmith/", nullptr, true, nullptr, nullptr)));
}

TEST_F(S3SigningTest, KeysAreCutToOneHundredCharacters)
{
    std::string longAccess(150, 'A');
    std::string longSecret = std::string(100, 's') + std::string(50, 'X');
    S3Request cut;
    cut.SetAccessKeys(longAccess.c_str(), longSecret.c_str());
    S3Request exact;
    exact.SetAccessKeys(std::string(100, 'A').c_str(), std::string(100, 's').c_str());
    EXPECT_EQ(std::string(100, 'A'), cut.GetAccessKey());
    CStr a = cut.GetHeaders(nullptr, "GET", "/", nullptr, true, nullptr, nullptr);
    CStr b = exact.GetHeaders(nullptr, "GET", "/", nullptr, true, nullptr, nullptr);
    EXPECT_STREQ(b, a);
    // Null keys are empty keys.
    cut.SetAccessKeys(nullptr, nullptr);
    EXPECT_STREQ("", cut.GetAccessKey());
}

TEST(S3BucketSelection, HostAndPrefixFollowTheStyle)
{
    SetS3EndpointHost(S3ServiceAmazon, "s3.example.test");
    struct Case {
        const char* name;
        bool pathStyle;
        const char* bucketName;
        const char* subPath;
        const char* host;
        const char* resourcePrefix;
    } cases[] = {
        {"b/p/q", true, "b", "p/q/", "s3.example.test", "/b/p/q/"},
        {"b/p/q", false, "b", "p/q/", "b.s3.example.test", "/p/q/"},
        {"b/p", true, "b", "p/", "s3.example.test", "/b/p/"},
        {"b/p", false, "b", "p/", "b.s3.example.test", "/p/"},
        {"b", true, "b", "", "s3.example.test", "/b/"},
        {"b", false, "b", "", "b.s3.example.test", "/"},
        {"b/p/", true, "b", "p/", "s3.example.test", "/b/p/"},
    };
    for (const Case& c : cases) {
        S3Request request;
        request.SetBucket(c.name, c.pathStyle);
        EXPECT_STREQ(c.bucketName, request.GetBucketName()) << c.name;
        EXPECT_STREQ(c.subPath, request.GetSubPath()) << c.name;
        EXPECT_STREQ(c.host, request.GetHost()) << c.name;
        EXPECT_STREQ(c.resourcePrefix, request.GetResourcePrefix()) << c.name;
        EXPECT_EQ(c.pathStyle, request.IsPathStyle());
    }
    // Google's endpoint for its request.
    SetS3EndpointHost(S3ServiceGoogle, "gs.example.test");
    GS3Request google;
    google.SetBucket("b", false);
    EXPECT_STREQ("b.gs.example.test", google.GetHost());
    SetS3EndpointHost(S3ServiceAmazon, "127.0.0.1:9");
    SetS3EndpointHost(S3ServiceGoogle, "127.0.0.1:9");
}

TEST(S3BucketSelection, NamesUpTo255CharactersAreAccepted)
{
    S3Request request;
    std::string exactly255 = "b/" + std::string(253, 'p');
    request.SetBucket(exactly255.c_str(), true);
    EXPECT_EQ("/" + exactly255 + "/", static_cast<const char*>(request.GetResourcePrefix()));
    std::string tooLong = "c/" + std::string(254, 'p');
    try {
        request.SetBucket(tooLong.c_str(), false);
        FAIL() << "no exception";
    } catch (CVException& e) {
        EXPECT_EQ(xInvalidSettingsData, e.code);
        EXPECT_STREQ("The online disk name is too long", e.errorDetails);
    }
    // Nothing changed.
    EXPECT_STREQ("b", request.GetBucketName());
    EXPECT_TRUE(request.IsPathStyle());
    EXPECT_EQ("/" + exactly255 + "/", static_cast<const char*>(request.GetResourcePrefix()));
}

TEST(S3Encoding, ObjectNamesAndQueryValues)
{
    EXPECT_STREQ("a%20b/c~d.e_f-g%2Bh%25%C3%A9%3F%26%3D", S3Request::EncodeObjectName("a b/c~d.e_f-g+h%\xc3\xa9?&="));
    EXPECT_STREQ("p%2Fdocs%2Fa+b%2B", S3Request::EncodeQueryValue("p/docs/a b+"));
    EXPECT_STREQ("", S3Request::EncodeObjectName(""));
}

TEST(S3Endpoints, PublicDefaultsAndNamespaces)
{
    EXPECT_STREQ("s3.amazonaws.com", GetDefaultS3EndpointHost(S3ServiceAmazon));
    EXPECT_STREQ("storage.googleapis.com", GetDefaultS3EndpointHost(S3ServiceGoogle));
    SetS3EndpointHost(S3ServiceAmazon, nullptr);
    EXPECT_STREQ("s3.amazonaws.com", GetS3EndpointHost(S3ServiceAmazon));
    SetS3EndpointHost(S3ServiceAmazon, "127.0.0.1:9");
    EXPECT_STREQ("127.0.0.1:9", GetS3EndpointHost(S3ServiceAmazon));

    S3Request amazon;
    GS3Request google;
    EXPECT_STREQ("http://s3.amazonaws.com/doc/2006-03-01/", amazon._aws_doc());
    EXPECT_STREQ("http://doc.s3.amazonaws.com/2006-03-01", google._aws_doc());
    EXPECT_STREQ("http://s3.amazonaws.com/doc/2006-03-01/ListBucketResult\\"
                 "http://s3.amazonaws.com/doc/2006-03-01/IsTruncated",
                 amazon.AWSElemPath("ListBucketResult", "IsTruncated"));
    EXPECT_STREQ("http://doc.s3.amazonaws.com/2006-03-01Key", google.AWSElemPath("Key"));
}
