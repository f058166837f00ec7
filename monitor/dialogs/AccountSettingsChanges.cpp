// The settings changes of the account and key prompts; see the header.
#include "AccountSettingsChanges.h"

#include "CVConfiguration.h"

// Edits the settings objects it is given in memory and words the messages about them; no function
// here contacts the service or saves anything, so applying the result is up to the caller. Storage
// accounts are found by walking the amazonAccounts list, with the access key as the identity of an
// entry and the nickname as a label that should stay distinct.
const char kDefaultAmazonNickname[] = "My Amazon S3 Account";

void WriteLoginAccount(GlobalConfig* config, const char* userName, const char* password, const char* domain,
                       bool subAccount)
{
    config->loginAccount.userName.Set(userName);
    config->loginAccount.password.Set(password);
    config->loginAccount.domain.Set(domain);
    config->subAccountFlag.Set(subAccount);
}

// An existing entry keeps its nickname and gets just the new secret. The walk also notes whether
// the default nickname is in use: with "My Amazon S3 Account" already held by key K1, storing a
// secret for K2 appends an entry nicknamed K2.
ConfigAmazonAccount* StoreStorageSecretKey(GlobalConfig* config, const char* accessKey, const char* secretKey)
{
    bool defaultNicknameTaken = false;
    for (ConfigAmazonAccount* account = config->amazonAccounts.BeginIteration(); account != nullptr;
         account = config->amazonAccounts.NextItem(account)) {
        if (account->accessKey.value.Compare(accessKey) == 0) {
            account->secretKey.Set(secretKey);
            return account;
        }
        if (account->nickname.value.Compare(kDefaultAmazonNickname) == 0) {
            defaultNicknameTaken = true;
        }
    }
    ConfigAmazonAccount* account =
        ConfigAmazonAccount::Create(defaultNicknameTaken ? accessKey : kDefaultAmazonNickname, accessKey, secretKey);
    config->amazonAccounts.PutRear(account);
    return account;
}

CStr DefaultLoginErrorText(const char* domain)
{
    if (domain != nullptr && domain[0] == '.') {
        return "Incorrect username, password, or domain. Please try again.";
    }
    return "The username or password was incorrect. Please try again.";
}

// The first clashing entry in list order decides the message. When adding, the nickname is tested
// before the access key, so an entry matching both is reported as a nickname clash.
CStr FindAmazonAccountConflict(GlobalConfig* active, const ConfigAmazonAccount* changing, const char* nickname,
                               const char* accessKey)
{
    for (ConfigAmazonAccount* entry = active->amazonAccounts.BeginIteration(); entry != nullptr;
         entry = active->amazonAccounts.NextItem(entry)) {
        bool sameNickname = entry->nickname.value.Compare(nickname) == 0;
        bool sameAccessKey = entry->accessKey.value.Compare(accessKey) == 0;
        if (changing != nullptr) {
            if (sameNickname && !sameAccessKey) {
                return "There is already an account with that nickname.";
            }
        } else if (sameNickname) {
            return "There is already an account with that nickname.";
        } else if (sameAccessKey) {
            return "The account with that access key is already configured.";
        }
    }
    return "";
}
