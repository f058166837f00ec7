// The typed settings items of which the whole settings tree is built, and the enumerations that
// the settings share with the code that names and opens online disks.
//
// Each item is a named value (text, integer, boolean, enumeration, list of texts) that writes
// itself as one XML element and reads itself back from one, and that carries a "modified" mark
// set only when a Set call really changes its value. Aggregates group member items under one
// element; lists hold aggregates. This file is not the tree itself (CVConfiguration.h) nor the
// settings file (VelmorConfigFile.h).
#pragma once

#include <cstdint>

// The layout of an online disk, as its storage name tells it.
enum BucketType : int32_t {
    BucketTypeCompatible = 0,  // the disk's name is the bucket's name
    BucketTypeV1 = 1,          // 1.0 layout: bucket named after the access key and the disk
    BucketTypeV2S3 = 2,        // 2.0 layout on S3 storage: a prefix in a shared bucket
    BucketTypeV2LS = 3,        // 2.0 layout on Loftstore storage: one container
    BucketTypeV2GS3 = 4,       // 2.0 layout on Google storage
};

// Where the storage of a 2.0 disk lives.
enum BucketLocation : int32_t {
    BucketLocationUS = 0,
    BucketLocationEU = 1,
};

// The kind of storage account that holds a disk.
enum BucketAccountType : int32_t {
    BucketAccountOwnS3 = 0,      // the user's own storage account (keys in "amazonAccounts")
    BucketAccountManagedS3 = 1,  // Amazon S3 storage managed by the maker
    BucketAccountLoftstore = 2,  // Loftstore storage
    BucketAccountGoogle = 3,     // Google storage
    BucketAccountUnknown = 4,    // not yet known; settled when the disk is loaded
};
