// Listing the mounted drive while the storage is down: a folder listed before answers from its
// cached listing at once, also when that listing is due for a check; a folder never listed fails
// within seconds rather than after the retries of every request. The storage goes down by
// pointing the disk's requests at a closed loopback port.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <set>
#include <string>

#include "DirectoryCache.h"
#include "S3Request.h"
#include "VelmorFuseTestSupport.h"

namespace {

// The names in a folder of the mount, or the errno of the failed listing as "errno N".
std::set<std::string> ListLocal(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        names.insert("errno " + std::to_string(errno));
        return names;
    }
    errno = 0;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.insert(entry->d_name);
        }
    }
    if (errno != 0) {
        names.insert("errno " + std::to_string(errno));
    }
    closedir(dir);
    return names;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class VelmorFuseOfflineTest : public fusetest::FuseMountTest {
protected:
    // Every later request of the disk goes to a port nobody listens on (or back to the peer).
    // Only while the disk is idle: the request's host is configuration.
    void SetStorageReachable(bool reachable)
    {
        S3Request* s3 = static_cast<S3Request*>(disk->GetStorageRequest());
        const std::string peerHost = Peer().host + ":" + std::to_string(Peer().tlsPort);
        SetS3EndpointHost(S3ServiceAmazon, reachable ? peerHost.c_str() : "127.0.0.1:9");
        s3->SetBucket(bucket.c_str(), s3->IsPathStyle());
        // The other requests of the process keep the peer.
        SetS3EndpointHost(S3ServiceAmazon, peerHost.c_str());
    }
};

TEST_F(VelmorFuseOfflineTest, ListingWhileTheStorageIsDownAnswersFromTheCacheAtOnce)
{
    layer->CreateDirectory("/docs", 0);
    layer->CreateDirectory("/other", 0);
    asynctest::Write(*layer, "/docs/a.txt", "alpha");
    asynctest::Write(*layer, "/docs/b.txt", "beta");
    asynctest::Write(*layer, "/other/c.txt", "gamma");
    ASSERT_TRUE(Drain());
    MountDrive();
    const std::set<std::string> docs{"a.txt", "b.txt"};
    ASSERT_EQ(docs, ListLocal(At("/docs")));
    ASSERT_EQ((std::set<std::string>{"docs", "other"}), ListLocal(At("")));

    // Every cached listing is due for a check, "/other" has none (as if another client had
    // made it), and the storage is gone.
    disk->GetDirectoryCache()->DeleteCachedDirectory("/other");
    disk->GetDirectoryCache()->ExpireDirectoryCache();
    SetStorageReachable(false);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(docs, ListLocal(At("/docs")));
    EXPECT_LT(SecondsSince(start), 3.0);
    struct stat st;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, stat(At("/docs/a.txt").c_str(), &st));
    EXPECT_EQ(5, st.st_size);
    EXPECT_LT(SecondsSince(start), 3.0);

    // A folder never listed has nothing to show: it fails, within seconds.
    start = std::chrono::steady_clock::now();
    EXPECT_EQ((std::set<std::string>{"errno " + std::to_string(EIO)}), ListLocal(At("/other")));
    EXPECT_LT(SecondsSince(start), 5.0);

    // The storage is back: within moments the folder never listed is listed from it.
    SetStorageReachable(true);
    std::set<std::string> other;
    EXPECT_TRUE(threadtest::WaitUntil(
        [&] {
            other = ListLocal(At("/other"));
            return other.count("c.txt") == 1;
        },
        60000));
    EXPECT_EQ((std::set<std::string>{"c.txt"}), other);
}

}  // namespace
