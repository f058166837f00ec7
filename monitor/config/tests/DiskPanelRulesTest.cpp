// The decisions of the online disk pages, without a display: the layout line of a disk, the
// typed confirmation, the upgrade dialog's and the password fields' refusals, the 1.0 page's
// previous keys, the new disk name of an upgrade and the sync page's check interval.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "BucketNames.h"
#include "CVConfiguration.h"
#include "DiskPanelRules.h"

namespace {

const char* const kDigest = "0123456789abcdef0123456789abcdef";

// Builds a disk from the properties these rules look at. The access key is the one the tests pass
// to GetBucketNameForType, so a generated 1.0 name belongs to this disk. Values are assigned
// directly, which leaves the settings unmarked as modified.
std::unique_ptr<BucketConfig> Disk(const std::string& name, BucketAccountType accountType)
{
    auto disk = std::make_unique<BucketConfig>();
    disk->bucketName.value = name.c_str();
    disk->accessKey.value = "AKIDEXAMPLE";
    disk->accountType.value = accountType;
    return disk;
}

// Turns the keys into a vector in their order, with duplicates kept, so that gtest can compare and
// print them.
std::vector<std::string> Keys(const VelmorStringArray& keys)
{
    std::vector<std::string> out;
    for (int i = 0; i < keys.Count(); ++i) {
        out.push_back(keys.GetAt(i)->GetString());
    }
    return out;
}

}  // namespace

TEST(DiskPanelRulesTest, TheLayoutLineNamesTheRegionOnlyForA20DiskOnS3)
{
    const std::string v2 = std::string("cv2-") + kDigest;
    // The same "-us/Docs" name gives "2.0 (US)" in an S3 account and "2.0GS3" in a Google one, so
    // the account type counts as well as the name. The 1.0 name is generated, because it depends
    // on the access key, and a name that fits no known pattern is reported as Compatible.
    struct Case {
        std::string name;
        BucketAccountType account;
        const char* line;
    } cases[] = {
        {v2 + "-us/Docs", BucketAccountOwnS3, "Online Disk Type: Corvane 2.0 (US)"},
        {v2 + "-eu/Docs", BucketAccountOwnS3, "Online Disk Type: Corvane 2.0 (EU)"},
        {"lscv2-us-Docs", BucketAccountLoftstore, "Online Disk Type: Corvane 2.0LS"},
        {v2 + "-us/Docs", BucketAccountGoogle, "Online Disk Type: Corvane 2.0GS3"},
        {static_cast<const char*>(
             GetBucketNameForType("photos", "AKIDEXAMPLE", BucketTypeV1, BucketLocationUS, BucketAccountOwnS3)),
         BucketAccountOwnS3, "Online Disk Type: Corvane 1.0"},
        {"my-old-bucket", BucketAccountOwnS3, "Online Disk Type: Compatible"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.line, BucketTypeFieldString(*Disk(c.name, c.account))) << c.name;
    }
}

TEST(DiskPanelRulesTest, OnlyTheExactWordConfirmsADeletion)
{
    EXPECT_TRUE(IsDeletionConfirmed("CONFIRM"));
    // The comparison is exact: other capitals, a blank on either side, a longer word and a
    // trailing line break are all refused. Trimming the input would let three of these through.
    for (const char* typed : {"", "confirm", "Confirm", " CONFIRM", "CONFIRM ", "CONFIRMED", "CONFIRM\n"}) {
        EXPECT_FALSE(IsDeletionConfirmed(typed)) << "[" << typed << "]";
    }
}

TEST(DiskPanelRulesTest, TheQuestionsOfADeletionNameTheDisk)
{
    EXPECT_EQ("Please type CONFIRM in the confirmation box to verify that you want to delete the online disk "
              "\"Family Photos\".",
              DeletionNeedsConfirmText("Family Photos"));
    EXPECT_EQ("Are you REALLY sure you want to delete the online disk \"Family Photos\" and all of its files? You "
              "cannot recover your files once deleted.",
              DeletionFinalQuestion("Family Photos"));
    EXPECT_EQ("Are you sure you want to remove the online disk \"Family Photos\" from the configuration?  Any disk "
              "settings and backup job configurations will be lost.  Your remote data will not be affected.",
              RemovalQuestion("Family Photos"));
}

TEST(DiskPanelRulesTest, AnUpgradedDiskIsAlwaysA20DiskInTheUsInTheOldDisksAccount)
{
    // The EU round is the telling one: the old disk's region is not carried over.
    for (BucketLocation oldLocation : {BucketLocationUS, BucketLocationEU}) {
        auto old = Disk(static_cast<const char*>(
                            GetBucketNameForType("Photos", "AKIDEXAMPLE", BucketTypeV1, oldLocation, BucketAccountOwnS3)),
                        BucketAccountOwnS3);
        const CStr name = UpgradedBucketName(*old, "photos2");
        // The new name is checked three ways: against the generator, by its visible region and
        // name part, and by reading its type back with the same access key and account.
        EXPECT_EQ(GetBucketNameForType("photos2", "AKIDEXAMPLE", BucketTypeV2S3, BucketLocationUS, BucketAccountOwnS3),
                  name);
        EXPECT_TRUE(name.Contains("-us/photos2")) << name.GetString();
        EXPECT_EQ(BucketTypeV2S3, GetBucketTypeFromName(name, "AKIDEXAMPLE", BucketAccountOwnS3));
    }
}

TEST(DiskPanelRulesTest, TheUpgradeDialogAsksForANameThenAMatchingPasswordForHighSecurityOnly)
{
    // The checks run in a fixed order: name, then matching passwords, then an empty password. The
    // second row breaks the first two rules and reports only the name. An empty caption means the
    // dialog may close.
    struct Case {
        std::string name;
        bool high;
        bool match;
        std::string password;
        const char* caption;
    } cases[] = {
        {"", false, true, "", "No online disk name entered"},
        {"", true, false, "pw", "No online disk name entered"},
        {"photos", false, false, "", ""},  // Standard: the password fields do not count
        {"photos", true, false, "pw", "Password mismatch"},
        {"photos", true, true, "", "No online password entered"},
        {"photos", true, true, "pw", ""},
        // Whatever the name filter let through is accepted as it stands.
        {"Photos Old", false, true, "", ""},
    };
    for (const Case& c : cases) {
        PanelRefusal refusal = UpgradeDialogRefusal(c.name, c.high, c.match, c.password);
        EXPECT_EQ(c.caption, refusal.caption) << c.name << " " << c.high << " " << c.match;
        // Ties the two parts of a refusal together: Refused() must be true exactly when there is a
        // caption to show.
        EXPECT_EQ(*c.caption != '\0', refusal.Refused());
    }
    EXPECT_EQ("The passwords do not match", UpgradeDialogRefusal("a", true, false, "x").text);
}

TEST(DiskPanelRulesTest, ChangePasswordWaitsForThreeFieldsAndAMatchingConfirmation)
{
    // The button needs all three fields filled and the confirmation equal to the new password,
    // including its capitals, so "new" and "New" do not match. A new password equal to the old one
    // is allowed.
    struct Case {
        const char* oldPassword;
        const char* newPassword;
        const char* confirmation;
        bool enabled;
    } cases[] = {
        {"", "", "", false},        {"old", "new", "", false},   {"", "new", "new", false},
        {"old", "", "", false},     {"old", "new", "New", false}, {"old", "new", "new", true},
        {"old", "old", "old", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.enabled, ChangePasswordEnabled(c.oldPassword, c.newPassword, c.confirmation))
            << c.oldPassword << "/" << c.newPassword << "/" << c.confirmation;
    }
}

TEST(DiskPanelRulesTest, EncryptionNeedsAKeyWhereverItIsTurnedOn)
{
    EXPECT_EQ("Password mismatch", EnableEncryptionRefusal(false, "pw").caption);
    // Here the passwords differ and the given one is empty. The mismatch is reported first, so "No
    // password supplied" appears only once both fields agree.
    EXPECT_EQ("The two passwords you entered do not match.\n\nPlease try again.",
              EnableEncryptionRefusal(false, "").text);
    EXPECT_EQ("No password supplied", EnableEncryptionRefusal(true, "").caption);
    EXPECT_FALSE(EnableEncryptionRefusal(true, "pw").Refused());

    // The first argument says whether encryption is wanted; an empty key is refused only then.
    EXPECT_TRUE(PersonalKeyRefusal(true, "").Refused());
    EXPECT_FALSE(PersonalKeyRefusal(true, "k").Refused());
    EXPECT_FALSE(PersonalKeyRefusal(false, "").Refused()) << "no encryption needs no key";
}

TEST(DiskPanelRulesTest, PreviousKeysAreOnePerNonEmptyLineHoweverMany)
{
    EXPECT_EQ((std::vector<std::string>{}), Keys(SplitPreviousKeys("")));
    // Line breaks of both kinds separate keys and empty lines are skipped. Blanks belong to the
    // key: "b c" stays whole and " d" keeps its leading space, while the final carriage return is
    // removed.
    EXPECT_EQ((std::vector<std::string>{"a", "b c", " d"}), Keys(SplitPreviousKeys("a\r\n\r\nb c\n\n d\r")));

    // Twenty-five keys stay twenty-five keys: none is merged into another.
    CStr text;
    std::vector<std::string> expected;
    for (int i = 1; i <= 25; ++i) {
        // The empty line after each key checks the skipping at every step, and the two-digit form
        // matches the zero added to the expected text below 10.
        text.AppendFormat("key%02d\n\n", i);
        expected.push_back("key" + std::string(i < 10 ? "0" : "") + std::to_string(i));
    }
    VelmorStringArray keys = SplitPreviousKeys(text);
    EXPECT_EQ(expected, Keys(keys));
    // Shown again one per line, and read back unchanged.
    EXPECT_EQ(expected, Keys(SplitPreviousKeys(JoinPreviousKeys(keys))));
    // Joining puts a single line feed between keys and none after the last, whatever line breaks
    // were read.
    EXPECT_EQ(CStr("key01\nkey02"), JoinPreviousKeys(SplitPreviousKeys("key01\r\nkey02")));
}

TEST(DiskPanelRulesTest, SavingSyncFoldersTurnsACheckOnlyHereIntoTwoMinutesAndMarksIt)
{
    // Only a disk that has folders and holds -1 is changed. Without folders -1 stays, and an
    // interval already set is kept even when it is shorter than two minutes, as 60 is.
    struct Case {
        int folders;
        int before;
        int after;
    } cases[] = {{1, -1, 120}, {2, -1, 120}, {0, -1, -1}, {1, 300, 300}, {1, 60, 60}};
    for (const Case& c : cases) {
        auto disk = Disk("bucket", BucketAccountOwnS3);
        // Assigned past Set, so that Modified() below reports only what the function under test
        // did.
        disk->cacheCheckInterval.value = c.before;
        for (int i = 0; i < c.folders; ++i) {
            disk->syncConfig.PutRear(new BackupDirectoryConfig());
        }
        // The return value tells the caller whether the interval was changed: true for -1 becoming
        // 120, false for 300 staying 300.
        EXPECT_EQ(c.after != c.before, ApplySyncFolderCheckInterval(*disk));
        EXPECT_EQ(c.after, disk->cacheCheckInterval.value);
        // A changed value is sent with the next apply of the working copy.
        EXPECT_EQ(c.after != c.before, disk->cacheCheckInterval.Modified()) << c.folders << " " << c.before;
    }
}
