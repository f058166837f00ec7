// The numbering of disks that share a display name; see the header.
#include "DuplicateBucketDecorator.h"

#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneSupport.h"

// Labels disks by comparing each one with the entries already built, and goes back to number an
// earlier entry once a second disk turns up with its name. Each entry keeps the plain name beside
// the decorated one, because later comparisons need the text without its number. The entries point
// into the configuration's disk list, so they are usable only while those disks exist.
BucketConfigAndName::BucketConfigAndName(BucketConfig* bucketConfigIn, CStr nameIn, CStr decoratedNameIn,
                                         bool duplicateIn)
    : bucketConfig(bucketConfigIn), name(nameIn), decoratedName(decoratedNameIn), duplicate(duplicateIn)
{
    if (bucketConfig == nullptr) {
        throw CVException(xAssertFailed, "CVMDialogs", __LINE__, "", "xAssertFailed", nullptr, "bucketConfig != NULL");
    }
}

VelmorArray<BucketConfigAndName, VNullMutex>* DuplicateBucketDecorator(GlobalConfig* config)
{
    // The list sort is stable, so disks with equal names keep their settings order and their
    // numbers stay the same from one call to the next.
    config->buckets.SmallSort(&BucketConfigSortByDisplayName);
    auto* labels = new VelmorArray<BucketConfigAndName, VNullMutex>(true, 10, 25);
    try {
        for (BucketConfig* disk = config->buckets.BeginIteration(); disk != nullptr;
             disk = config->buckets.NextItem(disk)) {
            CStr name = disk->GetDisplayName();
            int counter = 1;
            bool found = false;
            // With three disks named "A", the second finds one match, turns the first into "A [1]"
            // and becomes "A [2]"; the third passes two matches and becomes "A [3]".
            for (int i = 0; i < labels->Count(); ++i) {
                BucketConfigAndName* earlier = labels->GetAt(i);
                if (earlier->name.Compare(name) != 0) {
                    continue;
                }
                found = true;
                // The flag keeps a suffix from being added twice; entries created as duplicates
                // already carry theirs.
                if (!earlier->duplicate) {
                    earlier->duplicate = true;
                    CStr number;
                    number.Format(" [%d]", counter);
                    earlier->decoratedName += number;
                }
                ++counter;
            }
            CStr decorated = name;
            if (found) {
                CStr number;
                number.Format(" [%d]", counter);
                decorated += number;
            }
            labels->Append(new BucketConfigAndName(disk, name, decorated, found));
        }
    } catch (...) {
        // The array owns its entries, so this also frees the labels built before the failure.
        delete labels;
        throw;
    }
    return labels;
}
