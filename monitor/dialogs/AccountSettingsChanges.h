// What the account and key prompts change in a settings copy, apart from their windows, so each
// change is tested without a display.
//
// Threads: the caller's; the configuration is the caller's private copy.
#pragma once

#include "CStrMgr.h"

class ConfigAmazonAccount;
class GlobalConfig;

// The nickname a storage account gets when the user leaves it empty.
extern const char kDefaultAmazonNickname[];

// Writes the login account ("userName", "password", "domain") and "subAccountFlag".
void WriteLoginAccount(GlobalConfig* config, const char* userName, const char* password, const char* domain,
                       bool subAccount);

// Stores secretKey as the "secretKey" of the storage account whose access key is accessKey; a
// new account (the default nickname, or the access key when that nickname is taken) when there
// is none. Returns that account (owned by config).
ConfigAmazonAccount* StoreStorageSecretKey(GlobalConfig* config, const char* accessKey, const char* secretKey);

// The text of the login failure shown when the account service gave none.
CStr DefaultLoginErrorText(const char* domain);

// Why a storage account with this nickname and access key cannot be added (changing null) or
// why changing may not rename to it; "" when it may. The entry being changed is recognised by
// its access key, so its own entry never counts as a duplicate.
CStr FindAmazonAccountConflict(GlobalConfig* active, const ConfigAmazonAccount* changing, const char* nickname,
                               const char* accessKey);
