// DefaultStorageLocation: which storage service a new online disk of the maker's account gets
// when the user has no storage account of their own, as the maker's server-side options say
// ("defaultstorage": "ls" Loftstore, "gs3" Google storage, anything else Amazon S3 managed by the
// maker), and whether the Loftstore service may be offered at all ("lsdisabled" "1": not).
//
// The options are read through the monitor's own proxy settings; a failed fetch gives the
// defaults (the options service is not something the user can act on).
//
// Threads: user-interface thread (it may fetch the options document and block until then).
#pragma once

#include "CVConfigurationBaseTypes.h"

// The default account type (1, 2 or 3); loftstoreDisabled is set from "lsdisabled".
BucketAccountType DefaultStorageLocation(bool& loftstoreDisabled);

// The same decision from the two option texts.
BucketAccountType DefaultStorageLocationFrom(const char* defaultStorage, const char* loftstoreDisabledOption,
                                             bool& loftstoreDisabled);
