// Tests of the first vault format's constants: the block sizes of every file type and the
// database limits.
#include <gtest/gtest.h>

#include <string>

#include "BlockBackupConstants.h"

namespace {

// Holds the three out-parameters of one GetBlockSizesForFileType call, so that the tests can pass
// and compare them as one value.
struct Sizes {
    int32_t minimum;
    int32_t target;
    int32_t maximum;
};

const Sizes kLarge = {231936, 272384, 1412608};
const Sizes kSmall = {14843, 17432, 90406};

Sizes SizesOf(const BlockBackupConstants& constants, const char* extension)
{
    // Preset to -1, which neither expected set holds, so a size that the call fails to write shows
    // up as a mismatch.
    Sizes sizes = {-1, -1, -1};
    constants.GetBlockSizesForFileType(extension, sizes.minimum, sizes.target, sizes.maximum);
    return sizes;
}

void ExpectSizes(const Sizes& expected, const Sizes& actual, const char* extension)
{
    EXPECT_EQ(expected.minimum, actual.minimum) << extension;
    EXPECT_EQ(expected.target, actual.target) << extension;
    EXPECT_EQ(expected.maximum, actual.maximum) << extension;
}

TEST(BlockBackupConstantsTest, EveryLargeBlockExtensionInAnyCase)
{
    const char* const large[] = {"jpg", "jpeg", "gif", "png", "dng", "crw",  "cr2", "tif", "tiff", "mos",  "raf",
                                 "k25", "kdc",  "dcr", "pxn", "mef", "mrw",  "nef", "orf", "raw",  "pef",  "srf",
                                 "sr2", "arw",  "mp3", "m4a", "wma", "flac", "ogg", "wav", "mpg",  "mpeg", "mp4",
                                 "m4v", "wmv",  "avi", "mov", "zip", "7z",   "gz",  "bz2", "dmg",  "rar"};
    // Pins the table at 43 entries. The set's own count is checked against the same number, so an
    // extension added to one side alone fails here.
    ASSERT_EQ(43u, sizeof(large) / sizeof(large[0]));
    BlockBackupConstantsV1 constants;
    EXPECT_EQ(43, constants.LargeBlockExtensions().Count());
    for (const char* extension : large) {
        ExpectSizes(kLarge, SizesOf(constants, extension), extension);
        std::string upper(extension);
        for (char& c : upper) {
            // toupper needs a value in the unsigned char range, hence the cast. Digits pass
            // unchanged, so "7z" becomes "7Z".
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        }
        ExpectSizes(kLarge, SizesOf(constants, upper.c_str()), upper.c_str());
    }
    ExpectSizes(kLarge, SizesOf(constants, "Jpeg"), "Jpeg");
    ExpectSizes(kLarge, SizesOf(constants, "MOV"), "MOV");
}

TEST(BlockBackupConstantsTest, EverythingElseGetsSmallBlocks)
{
    BlockBackupConstantsV1 constants;
    // The near misses show that the whole extension must match: "jp" is too short, "jpgx" too
    // long, and a leading dot or trailing space is not stripped.
    const char* const small[] = {"txt", "tar", "", "doc", "jp", "jpgx", ".jpg", "jpg ", "mp", "zzz", "0", "a"};
    for (const char* extension : small) {
        ExpectSizes(kSmall, SizesOf(constants, extension), extension);
    }
    ExpectSizes(kSmall, SizesOf(constants, nullptr), "(null)");
}

TEST(BlockBackupConstantsTest, DatabaseConstants)
{
    BlockBackupConstantsV1 constants;
    const BlockBackupConstants& base = constants;
    EXPECT_EQ(0, base.GetDbCompressionMethod());
    // 2^31 is one more than an int32_t can hold, so the limit needs a 64-bit type.
    EXPECT_EQ(2147483648LL, base.GetMaxDbSizeSupported());
}

}  // namespace
