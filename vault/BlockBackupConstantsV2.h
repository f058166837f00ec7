// The later versions of the vault format constants. Both keep the first version's block sizes
// (and so cut files into the same blocks); they differ from it in how the vault database is
// compressed and in how large it may grow:
//
//     version   database compression (archiver)   largest database
//     1         0, zip                            0x80000000 bytes (2 GiB)
//     2         1, gzip                           0x20000000000 bytes (2 TiB)
//     3         2, bzip2                          0x20000000000 bytes (2 TiB)
//
// Which version a vault uses is recorded in its database; the vault engine holds one object of
// each. Immutable after construction; any thread may read them.
#pragma once

#include "BlockBackupConstants.h"

class BlockBackupConstantsV2 : public BlockBackupConstantsV1 {
public:
    // 1: the vault database is stored gzip-compressed.
    int32_t GetDbCompressionMethod() const override;
    int64_t GetMaxDbSizeSupported() const override;
};

class BlockBackupConstantsV3 : public BlockBackupConstantsV1 {
public:
    // 2: the vault database is stored bzip2-compressed.
    int32_t GetDbCompressionMethod() const override;
    int64_t GetMaxDbSizeSupported() const override;
};
