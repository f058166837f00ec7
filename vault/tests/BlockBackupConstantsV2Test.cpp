// Tests of the later vault format constants: the database limits of each version, and the
// first version's block sizes kept by all of them.
#include <gtest/gtest.h>

#include "BlockBackupConstantsV2.h"

namespace {

TEST(BlockBackupConstantsV2Test, DatabaseCompressionAndLimitByVersion)
{
    BlockBackupConstantsV1 v1;
    BlockBackupConstantsV2 v2;
    BlockBackupConstantsV3 v3;
    const struct {
        const BlockBackupConstants* constants;
        int32_t method;
        // Needs 64 bits: the v1 limit 0x80000000 is 2^31 (2 GiB), one more than an int32_t can
        // hold, and the 0x20000000000 of v2 and v3 is 2^41 (2 TiB).
        int64_t maxDbSize;
    } cases[] = {{&v1, 0, 0x80000000LL}, {&v2, 1, 0x20000000000LL}, {&v3, 2, 0x20000000000LL}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.method, c.constants->GetDbCompressionMethod());
        EXPECT_EQ(c.maxDbSize, c.constants->GetMaxDbSizeSupported());
        // The sample mixes lower and upper case, an empty extension and one with a dot inside, so
        // the versions must agree on unusual input too.
        for (const char* extension : {"jpg", "MOV", "txt", "", "tar.gz"}) {
            int32_t expected[3];
            int32_t actual[3];
            // v1's answer serves as the expected value, in the order minimum, target, maximum.
            v1.GetBlockSizesForFileType(extension, expected[0], expected[1], expected[2]);
            c.constants->GetBlockSizesForFileType(extension, actual[0], actual[1], actual[2]);
            EXPECT_EQ(expected[0], actual[0]) << extension;
            EXPECT_EQ(expected[1], actual[1]) << extension;
            EXPECT_EQ(expected[2], actual[2]) << extension;
        }
    }
    // Literal sizes from here on: the loop compares versions only with each other, so a change
    // made to all of them alike would pass it.
    int32_t minimum;
    int32_t target;
    int32_t maximum;
    v3.GetBlockSizesForFileType("flac", minimum, target, maximum);
    EXPECT_EQ(231936, minimum);
    EXPECT_EQ(272384, target);
    EXPECT_EQ(1412608, maximum);
    v2.GetBlockSizesForFileType("doc", minimum, target, maximum);
    EXPECT_EQ(14843, minimum);
    EXPECT_EQ(17432, target);
    EXPECT_EQ(90406, maximum);
}

}  // namespace
