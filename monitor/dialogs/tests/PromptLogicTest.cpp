// The display-free logic of the prompts: the text validators, the duplicate-disk labels, the
// packed proxy string of the proxy dialog and what the account prompts change in settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>

#include "AccountSettingsChanges.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMProxyDialog.h"
#include "DuplicateBucketDecorator.h"
#include "TextControlValidators.h"

namespace {

// The validators are templates that need no more than GetValue() from a field, so this small type
// takes the place of a text control and no window or display is needed.
struct FakeField {
    wxString text;
    wxString GetValue() const { return text; }
};

// Adds the disks in the order given and allows repeated names, which the label test needs. The
// disks are handed to the configuration and not deleted here.
std::unique_ptr<GlobalConfig> ConfigWithDisks(const std::vector<const char*>& names)
{
    auto config = std::make_unique<GlobalConfig>();
    for (const char* name : names) {
        auto* disk = new BucketConfig();
        disk->bucketName.Set(name);
        config->AddBucketConfig(disk);
    }
    return config;
}

}  // namespace

TEST(TextControlValidatorsTest, BlankAndMatch)
{
    struct Case {
        std::vector<wxString> texts;
        bool valid;
    };
    // One blank field spoils the whole list: {"a", " "} fails although "a" is fine. An empty list
    // passes, as there is no field that could be blank, and " \t a \t" passes because of its one
    // letter.
    const std::vector<Case> blanks = {
        {{}, true},    {{"a"}, true},       {{" \t a \t"}, true}, {{" \t "}, false},
        {{""}, false}, {{"a", " "}, false}, {{"a", "b"}, true},
    };
    for (const Case& c : blanks) {
        std::vector<FakeField> fields;
        for (const wxString& text : c.texts) {
            fields.push_back({text});
        }
        // Filled in a second loop on purpose: push_back may move the elements of fields, and
        // pointers taken during the first loop would then dangle.
        std::vector<FakeField*> pointers;
        for (FakeField& field : fields) {
            pointers.push_back(&field);
        }
        EXPECT_EQ(TextControlValidatorNoSpaces<FakeField>::AreValid(pointers), c.valid) << c.texts.size();
    }
    struct Pair {
        const char* first;
        const char* second;
        bool match;
    };
    // The match is exact, so a different capital or a trailing blank is enough to fail. Two empty
    // texts do match; refusing empty input is the other validator's job.
    for (const Pair& p : std::vector<Pair>{
             {"Secret", "Secret", true}, {"Secret", "secret", false}, {"Secret", "Secret ", false}, {"", "", true}}) {
        FakeField first{p.first};
        FakeField second{p.second};
        EXPECT_EQ(ControlValidatorValuesMatch<FakeField>::AreValid(&first, &second), p.match)
            << p.first << "|" << p.second;
    }
}

TEST(DuplicateBucketDecoratorTest, LabelsAndOrder)
{
    auto config = ConfigWithDisks({"Photos", "Backup", "backup", "Backup", "Archive", "Backup"});
    // The returned array belongs to the caller, and the unique_ptr deletes it.
    std::unique_ptr<VelmorArray<BucketConfigAndName, VNullMutex>> labels(DuplicateBucketDecorator(config.get()));
    std::vector<std::string> got;
    for (int i = 0; i < labels->Count(); ++i) {
        BucketConfigAndName* entry = labels->GetAt(i);
        // Folds the flag into the string so that one comparison covers the label, the flag and the
        // order.
        got.push_back(std::string(entry->decoratedName.GetString()) + (entry->duplicate ? " (dup)" : ""));
    }
    // "backup" sorts among the "Backup"s (case-insensitively) but is not their duplicate.
    const std::vector<std::string> expected = {"Archive",          "Backup [1] (dup)", "backup",
                                               "Backup [2] (dup)", "Backup [3] (dup)", "Photos"};
    // Numbers are given to exact repeats only. The sorted run Backup, backup, Backup, Backup gets
    // 1, none, 2, 3: "backup" stands in between without using up a number.
    EXPECT_EQ(got, expected);
    // Making the labels also sorts the disks in the configuration itself. Their own display names
    // stay plain; the "[1]" exists just in the label array.
    std::vector<std::string> order;
    for (BucketConfig* disk = config->buckets.BeginIteration(); disk != nullptr;
         disk = config->buckets.NextItem(disk)) {
        order.push_back(disk->GetDisplayName().GetString());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Archive", "Backup", "backup", "Backup", "Backup", "Photos"}));

    // A name that occurs once gets neither a number nor the flag.
    auto single = ConfigWithDisks({"Backup"});
    std::unique_ptr<VelmorArray<BucketConfigAndName, VNullMutex>> one(DuplicateBucketDecorator(single.get()));
    ASSERT_EQ(one->Count(), 1);
    EXPECT_STREQ(one->GetAt(0)->decoratedName.GetString(), "Backup");
    EXPECT_FALSE(one->GetAt(0)->duplicate);

    try {
        // The constructor refuses a null disk by throwing, so an entry in the label array can be
        // relied on to have one.
        BucketConfigAndName bad(nullptr, "x", "x", false);
        FAIL() << "a null disk was accepted";
    } catch (CVException& e) {
        EXPECT_EQ(e.code, xAssertFailed);
    }
}

TEST(ProxyStringTest, FieldsAndPackedString)
{
    // The fields have no place for the scheme, so packing them again writes http whatever the
    // string began with.
    ProxyFields socks = ProxyFieldsFromPackedString("socks5://host:1080");
    EXPECT_STREQ(socks.server.GetString(), "host:1080");
    EXPECT_STREQ(PackedStringFromProxyFields(socks).GetString(), "http://host:1080");

    // The part before "@" is split into "ann" and "pw" and the rest is the server; packing puts
    // the same string together again.
    ProxyFields withUser = ProxyFieldsFromPackedString("http://ann:pw@proxy:8080");
    EXPECT_STREQ(withUser.server.GetString(), "proxy:8080");
    EXPECT_STREQ(withUser.userName.GetString(), "ann");
    EXPECT_STREQ(withUser.password.GetString(), "pw");
    EXPECT_STREQ(PackedStringFromProxyFields(withUser).GetString(), "http://ann:pw@proxy:8080");

    // Without a server the result is empty, even though a user name and password are still there.
    // Clearing the server field is thus enough to drop the proxy.
    ProxyFields cleared{"", "ann", "pw"};
    EXPECT_STREQ(PackedStringFromProxyFields(cleared).GetString(), "");
    ProxyFields none = ProxyFieldsFromPackedString("");
    EXPECT_TRUE(none.server.IsEmpty() && none.userName.IsEmpty() && none.password.IsEmpty());
}

TEST(AccountSettingsChangesTest, SecretKeyStoredUnderItsAccessKey)
{
    GlobalConfig config;
    config.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "old"));
    // The access key is already known, so the entry is updated in place: the nickname "Work" stays
    // and the count remains 1.
    ConfigAmazonAccount* existing = StoreStorageSecretKey(&config, "AKWORK", "new-secret");
    EXPECT_STREQ(existing->nickname.value.GetString(), "Work");
    EXPECT_STREQ(existing->secretKey.value.GetString(), "new-secret");
    EXPECT_EQ(config.amazonAccounts.Count(), 1);

    // An unknown access key adds an account under the default nickname, which is still free at
    // this point.
    ConfigAmazonAccount* created = StoreStorageSecretKey(&config, "AKHOME", "home-secret");
    EXPECT_STREQ(created->nickname.value.GetString(), "My Amazon S3 Account");
    EXPECT_STREQ(created->accessKey.value.GetString(), "AKHOME");
    EXPECT_STREQ(config.GetSecretKey("AKHOME").GetString(), "home-secret");
    // The default nickname is taken now: a third account is named after its access key.
    ConfigAmazonAccount* third = StoreStorageSecretKey(&config, "AKTHIRD", "s3");
    EXPECT_STREQ(third->nickname.value.GetString(), "AKTHIRD");
    // One account updated and two added: 1 + 2 = 3, so no call left a second entry behind.
    EXPECT_EQ(config.amazonAccounts.Count(), 3);
}

TEST(AccountSettingsChangesTest, LoginAccountAndErrorTexts)
{
    GlobalConfig config;
    // Stores the texts exactly as passed, outer blanks included. Trimming is left to the dialogs
    // that call it.
    WriteLoginAccount(&config, "ann@example.com", " pass ", "", true);
    EXPECT_STREQ(config.loginAccount.userName.value.GetString(), "ann@example.com");
    EXPECT_STREQ(config.loginAccount.password.value.GetString(), " pass ");
    EXPECT_TRUE(config.subAccountFlag.value);
    // An empty argument gives the text about user name and password; a non-empty one, such as
    // ".corp" below, gives the text that also names the domain.
    EXPECT_STREQ(DefaultLoginErrorText("").GetString(), "The username or password was incorrect. Please try again.");
    EXPECT_STREQ(DefaultLoginErrorText(".corp").GetString(),
                 "Incorrect username, password, or domain. Please try again.");
}

TEST(AccountSettingsChangesTest, AmazonAccountConflicts)
{
    GlobalConfig config;
    config.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Work", "AKWORK", "w"));
    config.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Home", "AKHOME", "h"));
    // The first entry, "Work", as it was added first. The cases need this very pointer, since the
    // account being changed is recognized as an entry of the configuration.
    ConfigAmazonAccount* work = config.amazonAccounts.BeginIteration();
    struct Case {
        // Null when a new account is being added; otherwise the entry that must not count as its
        // own duplicate.
        ConfigAmazonAccount* changing;
        const char* nickname;
        const char* accessKey;
        const char* conflict;
    };
    // "Work" with "AKWORK" is fine while work itself is being changed, but renaming it to "Home"
    // collides with the second entry. When adding, a taken nickname and a taken access key each
    // get their own message.
    const std::vector<Case> cases = {
        {nullptr, "New", "AKNEW", ""},
        {nullptr, "Work", "AKNEW", "There is already an account with that nickname."},
        {nullptr, "Other", "AKHOME", "The account with that access key is already configured."},
        {work, "Work", "AKWORK", ""},
        {work, "Renamed", "AKWORK", ""},
        {work, "Home", "AKWORK", "There is already an account with that nickname."},
    };
    for (const Case& c : cases) {
        // An empty string means that there is no conflict, so the result can be shown to the user
        // as it is.
        EXPECT_STREQ(FindAmazonAccountConflict(&config, c.changing, c.nickname, c.accessKey).GetString(), c.conflict)
            << c.nickname << " " << c.accessKey;
    }
}
