// MD5Pipeline gives MD5Helper's digest for any size and any way of feeding it, whether the
// helper thread runs or cannot be started.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "AsyncThread.h"
#include "MD5Pipeline.h"
#include "VelmorEncoding.h"
#include "VelmorSecurityUtil.h"

namespace {

// Fills a buffer with the same pseudo-random bytes on each run, so a failing size can be
// reproduced. The unsigned arithmetic wraps at 32 bits by design, and each byte is bits 16 to 23
// of the state, because the low bits of such a generator repeat quickly. From the seed 7 the first
// state is 3429651764, which gives the byte 108.
std::vector<unsigned char> Data(size_t size)
{
    std::vector<unsigned char> data(size);
    uint32_t state = 7;
    for (unsigned char& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(state >> 16);
    }
    return data;
}

// The reference digest: MD5Helper fed with the first `size` bytes in a single call on this thread.
std::string Expected(const std::vector<unsigned char>& data, size_t size)
{
    MD5Helper plain;
    plain.UpdateHash(data.data(), static_cast<unsigned>(size));
    return plain.FinalizeHashHex().GetString();
}

// Feeds `size` bytes in pieces of the given size (the last one shorter).
void Feed(MD5Pipeline& digest, const std::vector<unsigned char>& data, size_t from, size_t size, size_t piece)
{
    // With size 10 and piece 4 the calls carry 4, 4 and 2 bytes; with size 0 no call is made.
    // `from` lets a second call continue where an earlier one stopped.
    for (size_t at = from; at < from + size; at += piece) {
        digest.UpdateHash(data.data() + at, static_cast<unsigned>(std::min(piece, from + size - at)));
    }
}

// Follows the pthread_create convention: the error number is the return value and errno is not
// used.
int FailingCreate(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
{
    return EAGAIN;
}

}  // namespace

TEST(MD5PipelineTest, DigestEqualsTheOneThreadDigestForEverySizeAndPieceSize)
{
    const size_t limit = MD5Pipeline::kInlineBytes;
    const std::vector<unsigned char> data = Data(6 * limit + 4099);
    // The sizes sit on both sides of kInlineBytes, where an off-by-one would show, and the odd
    // tail of 4099 keeps the largest from ending on a block boundary.
    const size_t sizes[] = {0, 1, limit - 1, limit, limit + 1, 6 * limit + 4099};
    const size_t pieces[] = {1 << 20, 16384, 65537, 3 << 20};
    for (size_t size : sizes) {
        for (size_t piece : pieces) {
            if (size > 100000 && piece < 16384) {
                continue;
            }
            SCOPED_TRACE(std::to_string(size) + " bytes in pieces of " + std::to_string(piece));
            MD5Pipeline digest;
            Feed(digest, data, 0, size, piece);
            // Read before the finalize, which starts a new digest.
            EXPECT_EQ(static_cast<int64_t>(size), digest.GetTotal());
            EXPECT_EQ(Expected(data, size), digest.FinalizeHashHex().GetString());
        }
    }
}

TEST(MD5PipelineTest, PeekResetAndReuse)
{
    const std::vector<unsigned char> data = Data(5 * MD5Pipeline::kInlineBytes);
    MD5Pipeline digest;
    Feed(digest, data, 0, 3 * MD5Pipeline::kInlineBytes, 65536);
    unsigned char peeked[16];
    digest.PeekHash(peeked);
    // PeekHash gives 16 raw bytes, so they are turned into hex to compare with the reference text.
    EXPECT_EQ(Expected(data, 3 * MD5Pipeline::kInlineBytes), Base16Encode(peeked, 16).GetString());
    // Feeding goes on after a peek as if nothing had happened.
    Feed(digest, data, 3 * MD5Pipeline::kInlineBytes, 2 * MD5Pipeline::kInlineBytes, 100000);
    EXPECT_EQ(Expected(data, data.size()), digest.FinalizeHashHex().GetString());

    // After a finalize a new digest starts; after a reset what was fed is gone.
    Feed(digest, data, 0, 2 * MD5Pipeline::kInlineBytes, 65536);
    digest.Reset();
    EXPECT_EQ(0, digest.GetTotal());
    Feed(digest, data, 0, 4 * MD5Pipeline::kInlineBytes, 1 << 20);
    EXPECT_EQ(Expected(data, 4 * MD5Pipeline::kInlineBytes), digest.FinalizeHashHex().GetString());
    // Nothing was fed since the last finalize, so this must be the digest of empty input.
    EXPECT_EQ(Expected(data, 0), digest.FinalizeHashHex().GetString());
}

TEST(MD5PipelineTest, WithoutAHelperThreadTheDigestStaysOnTheCaller)
{
    const std::vector<unsigned char> data = Data(3 * MD5Pipeline::kInlineBytes + 5);
    // Installed before the first byte is fed, and put back only after the finalize, so no part of
    // this digest can start a real thread.
    ThreadCreateFunction previous = SetThreadCreateFunctionForTesting(FailingCreate);
    MD5Pipeline digest;
    Feed(digest, data, 0, data.size(), 65536);
    std::string result = digest.FinalizeHashHex().GetString();
    SetThreadCreateFunctionForTesting(previous);
    EXPECT_EQ(Expected(data, data.size()), result);
}

// There is no expectation here: the test passes when the destructor returns without a crash or a
// hang, although the digest was never finalized. The rounds repeat it because the helper's
// progress at that moment varies.
TEST(MD5PipelineTest, DestroyedWhileTheHelperThreadHasWork)
{
    const std::vector<unsigned char> data = Data(12 * MD5Pipeline::kBlockBytes);
    for (int round = 0; round < 3; ++round) {
        MD5Pipeline digest;
        Feed(digest, data, 0, data.size(), 1 << 20);
    }
}
