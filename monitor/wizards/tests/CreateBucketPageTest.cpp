// The create-disk page's rules that need no window: the default name that avoids the account's
// disks, the location row's text, and the storage the server-side options choose.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CreateBucketPage.h"
#include "DefaultStorageLocation.h"
#include "WindowTestSupport.h"

TEST(CreateBucketPageTest, TheDefaultNameTakesTheFirstNumberNoDiskUsesIgnoringCase)
{
    struct Case {
        std::vector<CStr> names;
        const char* expected;
    };
    // Counting starts at 1 and stops at the first number not taken, so a gap is filled: with 1 and
    // 3 in use the answer is "janedoe2". The bare "janedoe" takes no number, and "janedoe10" does
    // not block "janedoe1" because whole names are compared.
    const Case cases[] = {
        {{}, "janedoe1"},
        {{"janedoe1", "JaneDoe2"}, "janedoe3"},
        {{"JANEDOE2", "other"}, "janedoe1"},
        {{"janedoe1", "janedoe3"}, "janedoe2"},
        {{"janedoe", "janedoe10"}, "janedoe1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CStr(c.expected), CreateBucketPage::UnusedBucketName("janedoe", c.names)) << c.expected;
    }
}

TEST(CreateBucketPageTest, TheLocationRowNamesTheServiceAndAmazonsRegion)
{
    struct Case {
        BucketAccountType account;
        BucketLocation location;
        const char* expected;
    };
    // The location matters only for the two Amazon account types, where a value that is not the US
    // one, such as 7, reads as Europe. An unknown account gives an empty text.
    const Case cases[] = {
        {BucketAccountOwnS3, BucketLocationUS, "Amazon S3 in the United States"},
        {BucketAccountManagedS3, BucketLocationEU, "Amazon S3 in Europe"},
        {BucketAccountManagedS3, static_cast<BucketLocation>(7), "Amazon S3 in Europe"},
        {BucketAccountLoftstore, BucketLocationEU, "Pelbrook Loftstore"},
        {BucketAccountGoogle, BucketLocationEU, "Google Storage"},
        {BucketAccountUnknown, BucketLocationUS, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Utf8Of(CreateBucketPage::LocationText(c.account, c.location)));
    }
}

TEST(CreateBucketPageTest, TheOptionsChooseTheDefaultStorageAndWithholdLoftstore)
{
    struct Case {
        const char* storage;
        const char* disabled;
        BucketAccountType expected;
        bool withheld;
    };
    // The storage names are case-sensitive: "LS" falls back to managed S3, as do an empty and a
    // null option. Loftstore is withheld for "1", but not for "yes", "0", an empty text or null.
    const Case cases[] = {
        {"s3", "0", BucketAccountManagedS3, false}, {"ls", "0", BucketAccountLoftstore, false},
        {"gs3", "1", BucketAccountGoogle, true},    {"LS", "", BucketAccountManagedS3, false},
        {"", "yes", BucketAccountManagedS3, false}, {nullptr, nullptr, BucketAccountManagedS3, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so the check fails if the function does
        // not set it.
        bool withheld = !c.withheld;
        EXPECT_EQ(c.expected, DefaultStorageLocationFrom(c.storage, c.disabled, withheld))
            << (c.storage != nullptr ? c.storage : "null");
        EXPECT_EQ(c.withheld, withheld);
    }
}
