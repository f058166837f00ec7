// BlockBackupConstants: the constants of a backup vault's format that depend on its version,
// and BlockBackupConstantsV1, those of the first version: the block sizes by file type that
// the vault engine's boundary function cuts files with, the compression method of the vault
// database and the largest vault database the version supports.
//
// Block sizes in bytes (minimum: no boundary below it; target: the divisor of the rolling
// fingerprint that decides a boundary; maximum: a boundary is forced there):
//
//     file type                                   minimum    target    maximum
//     extension in the large-block table          231936     272384    1412608
//     any other extension, or none                 14843      17432      90406
//
// The large-block table holds 43 extensions of still images and camera raw formats, audio,
// video and archives, whose content rarely changes in part, so large blocks cost nothing in
// deduplication. Extensions compare ignoring ASCII case.
//
// Not here: the boundary function and the later format versions (the vault engine derives them
// from BlockBackupConstantsV1, keeping its block sizes). The objects are immutable after
// construction; any thread may read them.
#pragma once

#include <cstdint>

#include "VelmorStringArray.h"

class BlockBackupConstants {
public:
    BlockBackupConstants() = default;
    virtual ~BlockBackupConstants();
    BlockBackupConstants(const BlockBackupConstants&) = delete;
    BlockBackupConstants& operator=(const BlockBackupConstants&) = delete;

    // `extension` without its dot; empty (or null) for a file without one.
    virtual void GetBlockSizesForFileType(const char* extension, int32_t& minimum, int32_t& target,
                                          int32_t& maximum) const = 0;
    virtual int32_t GetDbCompressionMethod() const = 0;
    virtual int64_t GetMaxDbSizeSupported() const = 0;
};

class BlockBackupConstantsV1 : public BlockBackupConstants {
public:
    static const int32_t kLargeBlockMinimum = 0x38A00;   // 231936
    static const int32_t kLargeBlockTarget = 0x42800;    // 272384
    static const int32_t kLargeBlockMaximum = 0x158E00;  // 1412608
    static const int32_t kSmallBlockMinimum = 14843;
    static const int32_t kSmallBlockTarget = 17432;
    static const int32_t kSmallBlockMaximum = 90406;

    BlockBackupConstantsV1();
    ~BlockBackupConstantsV1() override;

    void GetBlockSizesForFileType(const char* extension, int32_t& minimum, int32_t& target,
                                  int32_t& maximum) const override;
    // 0: the vault database is stored as a zip archive.
    int32_t GetDbCompressionMethod() const override;
    // 0x80000000 (2 GiB).
    int64_t GetMaxDbSizeSupported() const override;

    // Whether the extension is in the large-block table (ignoring case).
    bool IsLargeBlockExtension(const char* extension) const;
    // The table, sorted ignoring case (for tests and diagnostics).
    const VelmorStringArray& LargeBlockExtensions() const { return m_LargeBlockExtensions; }

private:
    VelmorStringArray m_LargeBlockExtensions;
};
