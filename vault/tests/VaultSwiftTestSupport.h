// The set-up shared by the vault tests that store on the local Swift peer over S3: a bucket of
// its own for each test, made before it and removed with its contents after it. Without a
// configured peer the test is skipped.
#pragma once

#include <string>

#include "S3Request.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"

namespace vaulttest {

class SwiftBucketTest : public corvane_test::SwiftPeerTest {
protected:
    // Called first by the test's SetUp; the test returns when IsSkipped() or HasFailure().
    // `storage` then selects a new bucket whose name starts with `bucketPrefix`.
    void SetUpBucket(const std::string& bucketPrefix)
    {
        corvane_test::SwiftPeerTest::SetUp();
        if (IsSkipped() || HasFailure()) {
            return;
        }
        peerS3.Open(Peer());
        peerS3.Configure(storage);
        peerS3.NewBucket(storage, corvane_test::SwiftPeer::UniqueName(bucketPrefix));
    }
    // Removes the bucket; a test that tears down more calls this last.
    void TearDown() override { peerS3.Close(); }

    corvane_test::SwiftS3Session peerS3;
    S3Request storage;
};

}  // namespace vaulttest
