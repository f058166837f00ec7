// The disk layer's shared helpers: archive names, parents of paths, relay hosts and the order
// of disks.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "CVConfiguration.h"
#include "CorvaneSupport.h"
#include "DiskTestUtil.h"
#include "VelmorList.h"

namespace {

using disktest::ThrownCode;

// A name passes when, after any directory part and an optional "._", it reads ARCHIVE in capitals,
// then digits that fit an int64_t, then a dash. Only the first dash splits, so
// "ARCHIVE0000012345-a-b" yields "a-b".
TEST(CorvaneSupportTest, IsArchiveFileRecognisesArchivedVersionsAndTheirParts)
{
    struct Case {
        const char* name;
        bool archive;
        bool resourceFork;
        // 3000000000 does not fit a signed 32-bit integer, and INT64_MAX is the largest time
        // accepted; one more makes the name no archive instead of wrapping round.
        int64_t time;
        // A resource fork keeps its "._" in front of the restored name. The nullptr of rejected
        // names is never compared.
        const char* fileName;
    };
    const Case cases[] = {
        {"ARCHIVE0000012345-report.txt", true, false, 12345, "report.txt"},
        {"._ARCHIVE0000012345-report.txt", true, true, 12345, "._report.txt"},
        {"ARCHIVE0000012345-a-b", true, false, 12345, "a-b"},
        {"ARCHIVE3000000000-after-2038", true, false, 3000000000, "after-2038"},
        {"ARCHIVE9223372036854775807-max", true, false, INT64_MAX, "max"},
        {"ARCHIVE5-", true, false, 5, ""},
        {"/~VersionArchive/docs/ARCHIVE0000000005-x", true, false, 5, "x"},
        {"ARCHIVE-report.txt", false, false, 0, nullptr},
        {"ARCHIVE12345report.txt", false, false, 0, nullptr},
        {"ARCHIVE9223372036854775808-overflow", false, false, 0, nullptr},
        {"archive0000012345-report.txt", false, false, 0, nullptr},
        {"XARCHIVE0000012345-report.txt", false, false, 0, nullptr},
        {"._report.txt", false, false, 0, nullptr},
        {"report.txt", false, false, 0, nullptr},
        {"", false, false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each output starts with a value that no row expects, so an output the function forgets
        // to write fails the comparison.
        bool resourceFork = !c.resourceFork;
        int64_t time = -1;
        CStr fileName("untouched");
        ASSERT_EQ(IsArchiveFile(c.name, &resourceFork, &time, &fileName), c.archive);
        if (c.archive) {
            EXPECT_EQ(resourceFork, c.resourceFork);
            EXPECT_EQ(time, c.time);
            EXPECT_STREQ(fileName, c.fileName);
            // Every output is optional.
            EXPECT_TRUE(IsArchiveFile(c.name, nullptr, nullptr, nullptr));
        }
    }
    // A null name is answered with false, like any other name that is not an archive.
    EXPECT_FALSE(IsArchiveFile(nullptr, nullptr, nullptr, nullptr));
}

// This conversion is looser than IsArchiveFile: "ARCHIVE-report.txt" has no digits and is rejected
// there, yet becomes "report.txt" here. The ARCHIVE prefix is still required, so "report-1.txt"
// stays whole in spite of its dash.
TEST(CorvaneSupportTest, OriginalFilenameTakesTheTextAfterTheFirstDashWithoutCheckingDigits)
{
    struct Case {
        const char* name;
        bool converted;
        const char* result;
    };
    const Case cases[] = {
        {"ARCHIVE0000012345-report.txt", true, "report.txt"},
        {"ARCHIVE-report.txt", true, "report.txt"},
        {"ARCHIVE0000012345-a-b", true, "a-b"},
        {"._ARCHIVE0000012345-x-y", true, "._x-y"},
        {"ARCHIVE12345report.txt", false, "ARCHIVE12345report.txt"},
        {"report-1.txt", false, "report-1.txt"},
        {"._report.txt", false, "._report.txt"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CStr out("unchanged");
        EXPECT_EQ(ArchiveFilenameToOriginalFilename(c.name, out), c.converted);
        // On failure the two-argument form must leave the caller's string alone, while the
        // one-argument form below hands back the name it was given.
        EXPECT_STREQ(out, c.converted ? c.result : "unchanged");
        EXPECT_STREQ(ArchiveFilenameToOriginalFilename(c.name), c.result);
    }
}

// Digits are not checked here either: "._ARCHIVE-x" passes, whereas "._ARCHIVE5x" fails for want
// of a dash.
TEST(CorvaneSupportTest, ArchivedResourceForkNeedsThePrefixAndADash)
{
    EXPECT_TRUE(IsArchiveResourceFork("._ARCHIVE0000000005-x"));
    EXPECT_TRUE(IsArchiveResourceFork("._ARCHIVE-x"));
    EXPECT_FALSE(IsArchiveResourceFork("._ARCHIVE5x"));
    EXPECT_FALSE(IsArchiveResourceFork("ARCHIVE0000000005-x"));
    EXPECT_FALSE(IsArchiveResourceFork("._x-y"));
    EXPECT_FALSE(IsArchiveResourceFork(nullptr));
}

TEST(CorvaneSupportTest, ParentDirectoriesOfRemoteAndLocalPaths)
{
    struct Case {
        const char* path;
        const char* parent;
    };
    // An empty parent has two meanings when the flag is false: "/a" lies directly under the root,
    // and "a" has no separator at all.
    const Case cases[] = {
        {"/a/b", "/a"}, {"/a", ""}, {"/a/b/c.txt", "/a/b"}, {"a", ""}, {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(GetBucketParentDirectory(c.path, false), c.parent);
        EXPECT_STREQ(GetLocalParentDirectory(c.path, false), c.parent);
    }
    // With the flag set, only a missing separator throws. "/a" has one at its start, so its empty
    // parent is a valid answer.
    EXPECT_STREQ(GetBucketParentDirectory("/a", true), "");
    std::string message;
    EXPECT_EQ(ThrownCode([] { GetBucketParentDirectory("a", true); }, &message), xInvalidDirectory);
    EXPECT_EQ(message, "Path separator not found in \"a\"");
    EXPECT_EQ(ThrownCode([] { GetLocalParentDirectory("file.txt", true); }, &message), xInvalidDirectory);
    EXPECT_EQ(message, "Path separator not found in \"file.txt\"");
}

// The server numbers were worked out by hand from the case-insensitive one-at-a-time hash.
TEST(CorvaneSupportTest, RelayHostOfAnOwnS3DiskComesFromTheHashedNameAndItsLocation)
{
    struct Case {
        const char* bucketName;
        int serverCount;
        const char* host;
    };
    // The whole string is hashed, including the part after the slash: with 7 servers the same
    // "-eu" name gives server 4 alone and server 0 with "/MyDisk". A "-us" location adds no prefix
    // to the host.
    const Case cases[] = {
        {"cv2-0123456789abcdef0123456789abcdef-us/MyDisk", 40, "s31.plus.corvane.com"},
        {"cv2-0123456789abcdef0123456789abcdef-eu/MyDisk", 40, "eu-s12.plus.corvane.com"},
        {"cv2-0123456789abcdef0123456789abcdef-eu/MyDisk", 7, "eu-s0.plus.corvane.com"},
        // The hash ignores case, the location does not.
        {"CV2-0123456789ABCDEF0123456789ABCDEF-EU/MyDisk", 40, "s12.plus.corvane.com"},
        {"cv2-0123456789abcdef0123456789abcdef-eu", 7, "eu-s4.plus.corvane.com"},
        {"mybucket", 40, "s19.plus.corvane.com"},
        {"MyBucket", 40, "s19.plus.corvane.com"},
        {"mybucket", 7, "s6.plus.corvane.com"},
        // 37 characters: too short for a location, whatever it ends with.
        {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxeu", 40, "s9.plus.corvane.com"},
        // An unreadable server count counts as the option's default of 40.
        {"mybucket", 0, "s19.plus.corvane.com"},
        {"mybucket", -3, "s19.plus.corvane.com"},
    };
    for (const Case& c : cases) {
        // The count belongs in the trace because "mybucket" appears in several rows.
        SCOPED_TRACE(std::string(c.bucketName) + " / " + std::to_string(c.serverCount));
        EXPECT_STREQ(GetS3PlusServerHost(c.bucketName, c.serverCount), c.host);
    }
}

TEST(CorvaneSupportTest, RelayDomainSuffixIsASetting)
{
    // The suffix is shared by the whole process, so a copy is kept to put back before other tests
    // run.
    const std::string previous = GetPlusServerDomainSuffix();
    SetPlusServerDomainSuffix(".relay.test");
    // A mismatch here must not end the test early, or the restoring call below would be skipped;
    // EXPECT carries on where ASSERT would return.
    EXPECT_STREQ(GetS3PlusServerHost("mybucket", 40), "s19.relay.test");
    SetPlusServerDomainSuffix(previous.c_str());
    EXPECT_STREQ(GetS3PlusServerHost("mybucket", 40), "s19.plus.corvane.com");
}

TEST(CorvaneSupportTest, DisksSortByDisplayNameIgnoringCase)
{
    VelmorList<BucketConfig, VNullMutex> disks;
    // Mixed case and shuffled order matter: a plain byte comparison would give Bravo, Charlie,
    // alpha, delta.
    for (const char* name : {"delta", "Bravo", "alpha", "Charlie"}) {
        BucketConfig* disk = new BucketConfig;
        // Only the bucket name is set, so the display name read back below has to come from it.
        disk->bucketName.value = name;
        disks.PutRear(disk);
    }
    disks.SmallSort(&BucketConfigSortByDisplayName);
    std::string order;
    for (BucketConfig* disk = disks.GetFirst(); disk != nullptr; disk = disk->m_Next[0]) {
        order += std::string(disk->GetDisplayName().GetString()) + ",";
    }
    // Comparing the joined string also catches a disk that the sort lost or linked twice.
    EXPECT_EQ(order, "alpha,Bravo,Charlie,delta,");
    disks.Clear(true);
}

}  // namespace
