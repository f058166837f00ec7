// The server-side copy of the bulk layer: the header lines a copy carries (metadata kept in
// order, the salt an RC4 object needs under its new name, the file name and the content type),
// and the copy itself through the fake relay server with the Loftstore flavour of the relay
// request, as a layout's FastFileCopy uses it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BulkTestLayout.h"
#include "DiskTestUtil.h"
#include "LSRequest.h"
#include "LSVelmorServerRequest.h"
#include "RelayTestSupport.h"
#include "VelmorTrustedRoots.h"

using bulktest::BulkTestLayout;
using cloud_test::RelayFake;
using corvane_test::FakeRequest;
using disktest::ThrownCode;

namespace {

// Each case's block begins with these response headers, and no expected text contains any of them,
// so each case also shows that the status line, length, tag and dates are dropped from a copy's
// headers.
const char kSourceHeaders[] = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nETag: \"0123\"\r\n"
                              "Last-Modified: Tue, 01 Mar 2011 10:00:00 GMT\r\nDate: Tue, 01 Mar 2011 10:00:00 GMT\r\n";

TEST(CorvaneBulkCopyHeaders, MetadataIsKeptAndAnRC4ObjectGainsItsSalt)
{
    // A null fileName means that no Content-Disposition line is expected; headers holds only what
    // follows the shared response headers.
    struct Case {
        const char* name;
        const char* headers;
        const char* fileName;
        const char* expected;
    } cases[] = {
        {"rc4 then more metadata: the salt goes before the next one",
         "X-Object-Meta-crypt: rc4:0123456789012345678901234567890123456789\r\n"
         "X-Object-Meta-mtime: 1300000000\r\nContent-Type: text/plain\r\n",
         nullptr,
         "X-Object-Meta-crypt: rc4:0123456789012345678901234567890123456789\r\n"
         "X-Object-Meta-crypt-salt: %2fMy%20Docs%2fa%2bb(c)~.txt\r\n"
         "X-Object-Meta-mtime: 1300000000\r\n"
         "Content-Type: text/plain\r\n"},
        {"rc4 last: the salt goes after it", "X-Object-Meta-mtime: 5\r\nX-Object-Meta-crypt: rc4:abc\r\n", nullptr,
         "X-Object-Meta-mtime: 5\r\nX-Object-Meta-crypt: rc4:abc\r\n"
         "X-Object-Meta-crypt-salt: %2fMy%20Docs%2fa%2bb(c)~.txt\r\n"},
        {"rc4 with its salt further down: nothing added",
         "X-Object-Meta-crypt: rc4:abc\r\nX-Object-Meta-mtime: 5\r\nX-Object-Meta-crypt-salt: %2fold\r\n", nullptr,
         "X-Object-Meta-crypt: rc4:abc\r\nX-Object-Meta-mtime: 5\r\nX-Object-Meta-crypt-salt: %2fold\r\n"},
        {"aes: unchanged",
         "X-Object-Meta-crypt: aes:0123456789012345678901234567890123456789\r\n"
         "X-Object-Meta-crypt-salt: 1234\r\n",
         nullptr,
         "X-Object-Meta-crypt: aes:0123456789012345678901234567890123456789\r\n"
         "X-Object-Meta-crypt-salt: 1234\r\n"},
        {"file name and content type last, other headers dropped",
         "x-object-meta-attrs: a=1\r\ncontent-type: image/png\r\nX-Trans-Id: tx1\r\n", "My photo (1).png",
         "x-object-meta-attrs: a=1\r\n"
         "Content-Disposition: file; filename=My+photo+(1).png\r\n"
         "Content-Type: image/png\r\n"},
        {"nothing to keep", "", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string block = std::string(kSourceHeaders) + c.headers;
        // The third argument is the source of the salt: in "/My Docs/a+b(c)~.txt" the slashes, the
        // space and the plus become %2f, %20 and %2b, while brackets, tilde and dot stay. A file
        // name is encoded differently: its space becomes a plus, as in "My+photo+(1).png".
        CStr headers =
            CorvaneBulk::BuildCopyHeaders(block.c_str(), "X-Object-Meta-", "/My Docs/a+b(c)~.txt", c.fileName);
        // The string is built from pointer and length, so a length that disagrees with the text
        // fails the comparison too.
        EXPECT_EQ(std::string(headers.GetString(), headers.GetLength()), c.expected);
    }
}

// A disk over the in-memory store whose server-side copies go to the fake relay server; the
// relay server's own store holds the objects it copies.
class CorvaneBulkFastCopyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test authority is set through a static call and outlives the fixture unless TearDown
        // puts it back to null.
        VelmorTrustedRoots::SetTestAuthority(relayServer.fake.AuthorityPEM().c_str());
        relayStorage.SetLoginInfo("store.test/v1/AUTH_t", "token-1", false);
        relayStorage.SetBucket("cont", false);
        relay.SetStorageRequest(&relayStorage);
        relay.SetPlusServer(relayServer.fake.HostPort().c_str());
        relay.SetLoginTicket("ticket");
        disk.Configure(folder, &store, &relay);
    }
    void TearDown() override { VelmorTrustedRoots::SetTestAuthority(nullptr); }

    // The object in both stores: the disk reads its headers, the relay server copies it.
    void PutObject(const std::string& name, const std::string& data, const std::string& metadata)
    {
        // The relay server's path is plain concatenation: "obj-a" becomes /v1/AUTH_t/cont/obj-a,
        // but a layout name such as "/a/f" gives cont//a/f with two slashes, which the lookups
        // must repeat.
        store.Put(name, data, metadata);
        relayServer.PutObject("/v1/AUTH_t/cont/" + name, data);
    }

    // The body of the last request the fake server received. With no request it is empty, so the
    // searches in it fail instead of reading past the end of the list.
    std::string CopyBody()
    {
        std::vector<FakeRequest> requests = relayServer.fake.Requests();
        return requests.empty() ? std::string() : requests.back().Get("body");
    }

    // Members are destroyed in reverse order, so the disk goes first, while the store and the
    // relay request it was given pointers to still exist.
    testutil::TempDir folder;
    RelayFake relayServer;
    LSRequest relayStorage;
    LSVelmorServerRequest relay;
    MemoryStorageRequest store;
    BulkTestLayout disk;
};

TEST_F(CorvaneBulkFastCopyTest, RC4ObjectIsCopiedWithItsSourcePathAsSalt)
{
    const std::string data = cloud_test::RandomBytes(150000, 7);
    PutObject("obj-a", data, "X-Object-Meta-crypt: rc4:abc\r\nX-Object-Meta-mtime: 9\r\nContent-Type: a/b\r\n");
    ActiveOperation operation(nullptr, CopyFile, "/x");
    // Both progress values start out non-zero, so the maximum of 0 checked below has to come from
    // the copy.
    operation.SetProgress(3, 77);
    int64_t size = 0;
    // The first argument is the path that turns into the salt, the next two are object names in
    // the store, and "b file" is the name for the Content-Disposition line.
    disk.FastObjectCopy("/docs/a file", "obj-a", "obj-b", "b file", &operation, size);

    EXPECT_EQ(size, 150000);
    EXPECT_EQ(relayServer.GetObject("/v1/AUTH_t/cont/obj-b"), data);
    EXPECT_EQ(operation.GetMaxProgress(), 0);
    const std::string body = CopyBody();
    // Position 0 is required: the body has to open with the source's address, and the destination
    // follows it.
    EXPECT_EQ(body.find("https://store.test/v1/AUTH_t/cont/obj-a\r\n"), 0u) << body;
    // The destination's request carries the copy's headers, in this order.
    const std::string expected = "X-Object-Meta-crypt: rc4:abc\r\n"
                                 "X-Object-Meta-crypt-salt: %2fdocs%2fa%20file\r\n"
                                 "X-Object-Meta-mtime: 9\r\n"
                                 "Content-Disposition: file; filename=b+file\r\n"
                                 "Content-Type: a/b\r\n";
    size_t destination = body.find("https://store.test/v1/AUTH_t/cont/obj-b\r\n");
    ASSERT_NE(destination, std::string::npos) << body;
    // Searching from the destination's address on makes sure the headers belong to the
    // destination's request and not to the source's.
    EXPECT_NE(body.find(expected, destination), std::string::npos) << body;
}

TEST_F(CorvaneBulkFastCopyTest, AESObjectKeepsItsHeadersUnchanged)
{
    // This object brings its own salt, 4242, which must reach the copy as it is.
    const std::string metadata = "X-Object-Meta-crypt: aes:0123456789012345678901234567890123456789\r\n"
                                 "X-Object-Meta-crypt-salt: 4242\r\n";
    PutObject("obj-c", "aes content", metadata);
    ActiveOperation operation(nullptr, CopyFile, "/x");
    int64_t size = 0;
    disk.FastObjectCopy("/c", "obj-c", "obj-d", nullptr, &operation, size);
    EXPECT_EQ(relayServer.GetObject("/v1/AUTH_t/cont/obj-d"), "aes content");
    const std::string body = CopyBody();
    size_t destination = body.find("https://store.test/v1/AUTH_t/cont/obj-d\r\n");
    ASSERT_NE(destination, std::string::npos) << body;
    EXPECT_NE(body.find(metadata, destination), std::string::npos) << body;
    // The source path "/c" would be encoded as %2fc, so finding it would mean that a salt had been
    // added as for an RC4 object.
    EXPECT_EQ(body.find("crypt-salt: %2fc"), std::string::npos) << body;
    // The file name passed was null, so no such line may appear.
    EXPECT_EQ(body.find("Content-Disposition"), std::string::npos) << body;
}

TEST_F(CorvaneBulkFastCopyTest, FileCopyThroughTheLayoutAndItsFailures)
{
    const std::string data = cloud_test::RandomBytes(5000, 3);
    // The directory marker goes only into the disk's store, where paths are looked up; the relay
    // server needs just the object it copies.
    store.Put("/a/", "marker");
    PutObject("/a/f", data, "");
    disk.CopyMovePath("/a/f", "/a/g", false, false, true, 0);
    EXPECT_EQ(relayServer.GetObject("/v1/AUTH_t/cont//a/g"), data);
    EXPECT_EQ(disk.fastCopies.load(), 1);
    EXPECT_TRUE(disk.PathExists("/a/g"));

    // The relay server fails the copy of a file of known size: passed on, fast copies stay on.
    relayServer.fake.SetRoutes(R"([{"prefix": "/velmortools/", "kind": "relay", "fail_copy": true}])");
    // The size, 5000, is known from the listing, so the layout passes the failure on instead of
    // turning to the slow copy.
    EXPECT_EQ(ThrownCode([&] { disk.CopyMovePath("/a/f", "/a/h", false, false, true, 0); }), xRemoteFileCopyFailed);
    EXPECT_TRUE(disk.GetFastCopy());
    EXPECT_FALSE(disk.PathExists("/a/h"));

    // A cancelled copy stops at the relay server's first progress report.
    relayServer.fake.SetRoutes(RelayFake::DefaultRoutes());
    const std::string large = cloud_test::RandomBytes(300000, 5);
    PutObject("big", large, "");
    ActiveOperation operation(nullptr, CopyFile, "/x");
    // Cancelling before the copy starts makes the test independent of timing: the first progress
    // report already finds the operation cancelled.
    operation.Cancel();
    int64_t size = 0;
    EXPECT_EQ(ThrownCode([&] { disk.FastObjectCopy("/big", "big", "big-copy", nullptr, &operation, size); }),
              xOperationAborted);
}

}  // namespace
