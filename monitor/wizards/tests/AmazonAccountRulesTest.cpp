// The storage account page's rules without a window: the account entered from the fields (the
// chosen or typed key, the default nickname, the secret behind its mask), its place in the
// service's storage account list, and the error panel's texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AmazonAccountRules.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "VelmorWebServices.h"

namespace {

// Writes each account as nickname/access key/secret in list order, so that a comparison shows both
// a changed value and a changed place.
std::vector<std::string> Accounts(GlobalConfig& configuration)
{
    std::vector<std::string> accounts;
    for (ConfigAmazonAccount* account = configuration.amazonAccounts.BeginIteration(); account != nullptr;
         account = configuration.amazonAccounts.NextItem(account)) {
        accounts.push_back(std::string(account->nickname.value.GetString()) + "/" +
                           account->accessKey.value.GetString() + "/" + account->secretKey.value.GetString());
    }
    return accounts;
}

}  // namespace

TEST(AmazonAccountRulesTest, TheEnteredAccountComesFromTheChosenOrTypedKeyAndKeepsItsSecretBehindTheMask)
{
    const FoundAwsAccountInfo named("Work", "AKWORK", true);
    const FoundAwsAccountInfo unnamed("", "AKNONAME", false);
    struct Case {
        // Null when no detected account applies; the key is then taken from typedKey. Otherwise
        // the account's own key counts, and a text such as "Work: AKWORK" is not taken as a key.
        const FoundAwsAccountInfo* chosen;
        const char* typedKey;
        const char* typedSecret;
        // The secret the account already has before the fields are read.
        const char* heldSecret;
        const char* nickname;
        const char* accessKey;
        const char* secret;
    };
    // What is left of the typed secret without asterisks and outer blanks decides. Fifteen
    // asterisks leave nothing, so "held" stays; "a*b**c" leaves "abc", which replaces "held". An
    // empty nickname becomes the default one, whether the account was detected or typed.
    const Case cases[] = {
        {&named, "Work: AKWORK", "new-secret", "", "Work", "AKWORK", "new-secret"},
        {&unnamed, ": AKNONAME", " s ", "", "My Amazon S3 Account", "AKNONAME", "s"},
        // No detected account chosen (or its text edited): the typed text, trimmed.
        {nullptr, "  AKTYPED\t", "sec", "", "My Amazon S3 Account", "AKTYPED", "sec"},
        // The mask keeps the held secret; a typed "*" is lost; blanks count as nothing typed.
        {&named, "", "***************", "held", "Work", "AKWORK", "held"},
        {&named, "", "a*b**c", "held", "Work", "AKWORK", "abc"},
        {nullptr, "AK", "   ", "held", "My Amazon S3 Account", "AK", "held"},
        {nullptr, "", "", "", "My Amazon S3 Account", "", ""},
    };
    for (const Case& c : cases) {
        ConfigAmazonAccount entered;
        // Must come before the call: the account passed in is both input and result, and the
        // secret it holds is what the mask stands for.
        entered.secretKey.Set(CStr(c.heldSecret));
        EnteredAmazonAccount(c.chosen, c.typedKey, c.typedSecret, entered);
        EXPECT_STREQ(c.nickname, entered.nickname.value.GetString()) << c.typedKey;
        EXPECT_STREQ(c.accessKey, entered.accessKey.value.GetString()) << c.typedKey;
        EXPECT_STREQ(c.secret, entered.secretKey.value.GetString()) << c.typedSecret;
    }
}

TEST(AmazonAccountRulesTest, AnAccountWithAKnownKeyReplacesItsEntryAtTheRearAndANewOneIsAppended)
{
    GlobalConfig configuration;
    configuration.amazonAccounts.Clear(true);
    configuration.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Old", "AKSAME", "stale"));
    configuration.amazonAccounts.PutRear(ConfigAmazonAccount::Create("Other", "AKOTHER", "o"));
    std::unique_ptr<ConfigAmazonAccount> entered(ConfigAmazonAccount::Create("New", "AKSAME", "fresh"));

    // The entry is found by its access key, since the nicknames Old and New differ. The list must
    // take a copy, because the unique_ptr goes on owning the entered account and deletes it at the
    // end.
    PutAmazonAccount(configuration, *entered);
    EXPECT_EQ((std::vector<std::string>{"Other/AKOTHER/o", "New/AKSAME/fresh"}), Accounts(configuration));
    EXPECT_TRUE(configuration.amazonAccounts.Modified());

    // Again: the copy appended last time is now the one replaced; the list does not grow.
    entered->secretKey.Set("fresher");
    // Only the caller's account was changed, so the stored entry gets "fresher" through this
    // second call. The list stays at two entries.
    PutAmazonAccount(configuration, *entered);
    EXPECT_EQ((std::vector<std::string>{"Other/AKOTHER/o", "New/AKSAME/fresher"}), Accounts(configuration));

    std::unique_ptr<ConfigAmazonAccount> other(ConfigAmazonAccount::Create("Third", "AKTHIRD", "t"));
    // No entry has the key AKTHIRD, so nothing is removed and the list grows from two to three.
    PutAmazonAccount(configuration, *other);
    EXPECT_EQ((std::vector<std::string>{"Other/AKOTHER/o", "New/AKSAME/fresher", "Third/AKTHIRD/t"}),
              Accounts(configuration));

    // Into an empty list: one entry.
    GlobalConfig empty;
    empty.amazonAccounts.Clear(true);
    // The same account goes into a second configuration, which again relies on each list holding
    // its own copy.
    PutAmazonAccount(empty, *other);
    EXPECT_EQ((std::vector<std::string>{"Third/AKTHIRD/t"}), Accounts(empty));
}

TEST(AmazonAccountRulesTest, TheErrorPanelExplainsTheStorageRefusalsAndShowsOtherErrorsAsTheyStand)
{
    // Builds a storage refusal the way it arrives: the code and the message are passed just inside
    // the XML body, so the texts expected below also show that they are read out of it.
    auto http = [](int status, const char* code, const char* message) {
        const std::string body =
            std::string("<Error><Code>") + code + "</Code><Message>" + message + "</Message></Error>";
        return CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", "GET /", status, "", body.c_str());
    };
    struct Case {
        CVException error;
        std::string text;
    };
    // The three known codes have texts of their own, in which neither the status nor the storage's
    // message "no" appears. SlowDown has none, so its text is put together from the status 503,
    // the code and the message.
    const Case cases[] = {
        {http(403, "NotSignedUp", "no"),
         "You are not signed up for S3 or your billing information is incorrect or expired.\nUse the links below to "
         "verify your account signup and billing information."},
        {http(403, "InvalidAccessKeyId", "no"),
         "The Access Key ID you entered is not valid.\nWe recommend you copy and paste the key from the Amazon site "
         "to avoid errors."},
        {http(403, "SignatureDoesNotMatch", "no"),
         "The Secret Key you entered is not valid.\nWe recommend you copy and paste the key from the Amazon site to "
         "avoid errors."},
        {http(503, "SlowDown", "Please reduce your request rate."),
         "Amazon S3 returned an error while trying to access your account (503)\nSlowDown - Please reduce your "
         "request rate."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text, AmazonAccountErrorText(c.error).GetString()) << c.error.serverCode.GetString();
    }

    // Not an HTTP failure: the error's own one-line text, even with a storage code on it.
    CVException transport(xServiceTransport, __FILE__, __LINE__, "", "xServiceTransport");
    transport.errorDetails = "The service did not answer.";
    // Set by hand, as this error has no body to read it from. This code gives the sign-up text for
    // an HTTP failure, so the checks below prove that the kind of error is considered and not the
    // code alone.
    transport.serverCode = "NotSignedUp";
    const std::string text = AmazonAccountErrorText(transport).GetString();
    // Fragments are compared rather than the whole line, so the test does not depend on how the
    // error words the rest of its text.
    EXPECT_EQ(std::string::npos, text.find("You are not signed up")) << text;
    EXPECT_NE(std::string::npos, text.find("The service did not answer.")) << text;
}
