// AmazonAccountRules: what the storage account page of the first-time wizard decides without a
// window: the account the user entered from the page's fields, how it takes its place in the
// service's storage account list, and the text the page shows when searching the account's
// disks failed.
//
// Threads: any.
#pragma once

#include "AccountSettingsChanges.h"
#include "CStrMgr.h"

class CVException;
class ConfigAmazonAccount;
class FoundAwsAccountInfo;
class GlobalConfig;

// What the secret key field shows for a secret that is kept but not shown.
extern const char kMaskedSecret[];

// Fills entered from the page: the detected account the user chose (null when none is chosen,
// or its entry's text was edited), the access key list's text and the secret key field's text.
// A detected account gives the nickname (the default when it has none) and the access key;
// otherwise the default nickname and the typed text, trimmed. The secret is taken trimmed with
// every "*" removed, and only when something is left: the mask keeps the secret already held.
void EnteredAmazonAccount(const FoundAwsAccountInfo* chosen, const CStr& typedAccessKey, const CStr& typedSecret,
                          ConfigAmazonAccount& entered);

// Puts a copy of entered into the configuration's storage accounts: every entry with the same
// access key is removed and a copy appended at the rear in its place (copies appended are not
// visited again); with no such entry one copy is appended.
void PutAmazonAccount(GlobalConfig& configuration, const ConfigAmazonAccount& entered);

// The text of the page's error panel for a failed search of the account's disks.
CStr AmazonAccountErrorText(const CVException& error);
