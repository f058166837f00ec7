// The constants of the first backup vault format (the table is in BlockBackupConstants.h).
#include "BlockBackupConstants.h"

#include "VelmorHash.h"

namespace {

// Written without the dot. The order is free because the constructor sorts its own copy, so an
// entry can be added to any group.
const char* const kLargeBlockExtensions[] = {
    // still images and camera raw formats
    "jpg", "jpeg", "gif", "png", "dng", "crw", "cr2", "tif", "tiff", "mos", "raf", "k25", "kdc", "dcr", "pxn", "mef",
    "mrw", "nef", "orf", "raw", "pef", "srf", "sr2", "arw",
    // audio
    "mp3", "m4a", "wma", "flac", "ogg", "wav",
    // video
    "mpg", "mpeg", "mp4", "m4v", "wmv", "avi", "mov",
    // archives
    "zip", "7z", "gz", "bz2", "dmg", "rar"};

// The array hands over pointers to its element pointers, hence the double dereference. Sort and
// BinarySearch must share this function, since a search works only in the order the sort made.
int CompareExtensions(CStr** a, CStr** b)
{
    return IStringCompare(**a, **b);
}

}  // namespace

BlockBackupConstants::~BlockBackupConstants() {}

BlockBackupConstantsV1::BlockBackupConstantsV1() : m_LargeBlockExtensions(50, 25)
{
    for (const char* extension : kLargeBlockExtensions) {
        m_LargeBlockExtensions.Append(extension);
    }
    // Must follow the last Append: IsLargeBlockExtension searches by halving and would miss
    // entries in an unsorted array.
    m_LargeBlockExtensions.Sort(&CompareExtensions);
}

BlockBackupConstantsV1::~BlockBackupConstantsV1() {}

bool BlockBackupConstantsV1::IsLargeBlockExtension(const char* extension) const
{
    // The search compares CStr elements, so the extension is wrapped in one; null is looked up as
    // an empty text.
    CStr key(extension != nullptr ? extension : "");
    return m_LargeBlockExtensions.BinarySearch(&CompareExtensions, &key) >= 0;
}

void BlockBackupConstantsV1::GetBlockSizesForFileType(const char* extension, int32_t& minimum, int32_t& target,
                                                      int32_t& maximum) const
{
    // Both branches set all three sizes, so callers need not initialize them. "zip" takes the
    // large sizes, while "txt", which is not listed, takes the small ones.
    if (IsLargeBlockExtension(extension)) {
        minimum = kLargeBlockMinimum;
        target = kLargeBlockTarget;
        maximum = kLargeBlockMaximum;
    } else {
        minimum = kSmallBlockMinimum;
        target = kSmallBlockTarget;
        maximum = kSmallBlockMaximum;
    }
}

int32_t BlockBackupConstantsV1::GetDbCompressionMethod() const
{
    return 0;
}

int64_t BlockBackupConstantsV1::GetMaxDbSizeSupported() const
{
    // 2,147,483,648 bytes, or 2 GiB. This is one more than a signed 32-bit number holds, so
    // callers must keep it in 64 bits.
    return 0x80000000LL;
}
