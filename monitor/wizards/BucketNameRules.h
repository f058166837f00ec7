// BucketNameRules: the rules for the name of a new online disk and the default name the setup
// wizards propose for one. Display-free; both functions are pure and may be called from any
// thread.
#pragma once

#include "CStrMgr.h"
#include "CVConfigurationBaseTypes.h"

// True when the UTF-8 name is acceptable for a disk of the given layout. Otherwise false, with
// the first rule the name breaks put into reason as a text the user can act on; reason is left
// untouched when the name is acceptable.
//
// The compatible layout names a storage bucket itself, so it follows the storage's bucket-name
// rules (3 to 63 characters, lowercase letters, digits, "." and "-", no address-like names); the
// other layouts keep the name inside the account's own storage and are looser ("-" anywhere but
// at the end, no ".", no upper limit).
bool IsValidBucketName(const char* name, BucketType type, CStr& reason);

// The default disk name for an account name: the letters "a" to "z" of the lower-cased text
// before its first "@", with "disk" appended when that leaves 2 characters or fewer
// ("Jane.Doe77" gives "janedoe", "Al" gives "aldisk", "" gives "disk").
CStr BucketNameFromAccountName(const CStr& accountName);
