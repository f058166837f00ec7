// The labels under which the monitor shows its online disks: a disk whose display name no other
// disk has is shown with that name; n disks sharing a display name (exactly, case-sensitively)
// are shown as "name [1]" ... "name [n]" in the order of the sorted disk list. Display-free.
//
// Threads: the caller's; the configuration must not change meanwhile.
#pragma once

#include "CStrMgr.h"
#include "VelmorArray.h"

class BucketConfig;
class GlobalConfig;

class BucketConfigAndName {
public:
    // Throws xAssertFailed "bucketConfig != NULL" when bucketConfig is null.
    BucketConfigAndName(BucketConfig* bucketConfig, CStr name, CStr decoratedName, bool duplicate);

    BucketConfig* bucketConfig;  // not owned, never null
    CStr name;                   // the disk's display name
    CStr decoratedName;          // the label to show
    bool duplicate;              // another disk has the same display name
};

// Sorts config's disk list in place by display name and returns one new entry per disk in that
// order. The caller owns the array and its entries: it deletes the array, which deletes them.
VelmorArray<BucketConfigAndName, VNullMutex>* DuplicateBucketDecorator(GlobalConfig* config);
