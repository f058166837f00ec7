// Storage names of online disks: the name a new disk gets for each layout and location, the
// layout and location read back from a stored name, and the name shown to the user.
//
// The settings keep only the storage name ("bucketName") of a disk; its layout, location and
// display name are derived from it here. The forms, with key the access key of the disk's
// storage account and digest the MD5 of that key:
//
//     compatible (0)       <name>
//     1.0 (1)              <digest, each byte "%x"> "-" <name>
//                              (no leading zeros: 16 to 32 hex digits before the "-")
//     2.0 on S3 (2) and    "cv2-" <digest, 32 lowercase hex digits> "-us" | "-eu" "/" <name>
//     Google storage (4)       (a prefix inside the shared bucket named by the part
//                              before the "/")
//     2.0 on Loftstore (3) "lscv2-" "us-" | "eu-" <name>
//
// A 2.0 name on S3 and one on Google storage look the same: only the account type tells them
// apart, so a name alone is recognised as type 2, and type 4 comes from account type 3.
//
// Every function takes any text, a null one included, reads no byte beyond its terminator and
// never throws, except where its comment says so. This file neither creates nor opens
// buckets.
#pragma once

#include "CStrMgr.h"
#include "CVConfigurationBaseTypes.h"

// The layout a stored name stands for. The access key takes no part.
BucketType GetBucketTypeFromName(const char* name, const char* accessKey, BucketAccountType accountType);

// The storage name of a new disk called `name` of layout `type` at `location`. The account
// type takes no part. A type outside 0 to 4 throws xAssertFailed.
CStr GetBucketNameForType(const char* name, const char* accessKey, BucketType type, BucketLocation location,
                          BucketAccountType accountType);

// The name shown to the user for a stored name.
CStr BucketNameToDisplayName(const char* name, const char* accessKey, BucketAccountType accountType);

// "Compatible", "Corvane 1.0", ... ("Unknown Type" for any other value).
const char* BucketTypeToString(BucketType type);
// "Compatible", "1.0", ... ("Unknown" for any other value).
const char* BucketTypeToStringShort(BucketType type);

// The location of a 2.0 disk. Throws xNotSupported for a compatible or 1.0 name, and
// xInvalidBucketName for a 2.0 name too short to hold a location.
BucketLocation GetBucketLocationFromBucket(BucketAccountType accountType, const char* name, const char* accessKey);
// Location letters of a Loftstore container name ("lscv2-eu-..."); xInvalidBucketName when the
// name is 5 characters or shorter.
BucketLocation GetLSBucketLocationFromPath(const char* name);
// Location letters of a 2.0 S3 name ("cv2-<32 digits>-eu/..."); xInvalidBucketName when the
// name is 36 characters or shorter.
BucketLocation GetS3BucketLocationFromPath(const char* name);
