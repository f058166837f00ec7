// AmazonAccountRules: the storage account page's entered account, its place in the settings and
// its error texts.
#include "AmazonAccountRules.h"

#include <vector>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "VelmorWebServices.h"

// Turns the page's raw field texts into an account, puts a copy of that account into the settings'
// list and words a failed disk search. The account passed in as entered outlives a single call:
// EnteredAmazonAccount overwrites its nickname and access key each time but may leave its secret
// alone. PutAmazonAccount then stores whatever secret is held at that moment, so it has to run
// after the fields were read.
const char kMaskedSecret[] = "***************";

namespace {

CStr Trimmed(const CStr& text)
{
    CStr copy = text;
    copy.AllTrim(" \t\r\n\v\f");
    return copy;
}

}  // namespace

void EnteredAmazonAccount(const FoundAwsAccountInfo* chosen, const CStr& typedAccessKey, const CStr& typedSecret,
                          ConfigAmazonAccount& entered)
{
    if (chosen != nullptr) {
        entered.nickname.Set(chosen->nickname.NotEmpty() ? chosen->nickname : CStr(kDefaultAmazonNickname));
        entered.accessKey.Set(chosen->accessKey);
    } else {
        entered.nickname.Set(CStr(kDefaultAmazonNickname));
        entered.accessKey.Set(Trimmed(typedAccessKey));
    }
    const CStr trimmed = Trimmed(typedSecret);
    CStr secret;
    // Asterisks are dropped wherever they stand, so a secret typed behind the mask still comes out
    // whole: "***abc" gives "abc". The mask by itself gives an empty text, and the Set below is
    // skipped.
    for (const char* c = trimmed.GetString(); *c != '\0'; ++c) {
        if (*c != '*') {
            secret += *c;
        }
    }
    if (secret.NotEmpty()) {
        entered.secretKey.Set(secret);
    }
}

void PutAmazonAccount(GlobalConfig& configuration, const ConfigAmazonAccount& entered)
{
    // The entries are collected first because the second loop deletes and appends. Walking the
    // live list would step on from a deleted entry, and would also reach the appended copies,
    // which match the key again.
    std::vector<ConfigAmazonAccount*> before;
    for (ConfigAmazonAccount* account = configuration.amazonAccounts.BeginIteration(); account != nullptr;
         account = configuration.amazonAccounts.NextItem(account)) {
        before.push_back(account);
    }
    bool replaced = false;
    for (ConfigAmazonAccount* account : before) {
        // There is no break after a match: two entries with this access key end up as two copies
        // of the entered account, so the list keeps its length.
        if (account->accessKey.value == entered.accessKey.value) {
            configuration.amazonAccounts.Remove(account);
            delete account;
            configuration.amazonAccounts.PutRear(new ConfigAmazonAccount(entered, true));
            replaced = true;
        }
    }
    if (!replaced) {
        configuration.amazonAccounts.PutRear(new ConfigAmazonAccount(entered, true));
    }
}

CStr AmazonAccountErrorText(const CVException& error)
{
    // Only a bad HTTP result is tested for the storage service's own error codes; other failures
    // get the general exception text.
    if (error.code != xHTTPBadResult) {
        return FormatExceptionBasic(&error);
    }
    if (error.serverCode == "NotSignedUp") {
        return "You are not signed up for S3 or your billing information is incorrect or expired.\n"
               "Use the links below to verify your account signup and billing information.";
    }
    if (error.serverCode == "InvalidAccessKeyId") {
        return "The Access Key ID you entered is not valid.\n"
               "We recommend you copy and paste the key from the Amazon site to avoid errors.";
    }
    if (error.serverCode == "SignatureDoesNotMatch") {
        return "The Secret Key you entered is not valid.\n"
               "We recommend you copy and paste the key from the Amazon site to avoid errors.";
    }
    return CStr::FormatStatic("Amazon S3 returned an error while trying to access your account (%d)\n%s - %s",
                              static_cast<int>(error.resultCode), error.serverCode.GetString(),
                              error.serverMessage.GetString());
}
