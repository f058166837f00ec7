// VZipArchiver: vault database copies as zip archives (compression method 0), through minizip.
//
// Format: a new zip archive whose global comment is "DB". Each part is one entry, deflated at
// zlib's default level, with zeroed entry information (no date, no attributes), no extra field
// and no comment, named by the number of source bytes written before it in ten decimal digits
// ("0000000000", "0000004096", ...). The content is the entries' contents joined in the
// archive's order. Entry names are never used as paths: an entry called "../x" only adds its
// bytes to the content like any other.
//
// An archive of 65535 entries or more states its count as 65535 (0xFFFF), which minizip takes
// as "unknown" and reads past the last entry into the end records. Such an archive is read up
// to the end of its central directory as the end records give it.
//
// Reading checks each entry whole: its length must be the one the archive states and its
// CRC-32 must match, so a short or damaged entry is an error, never a shortened content.
#pragma once

#include "VArchiverBase.h"

class VZipArchiver : public VArchiverBase {
public:
    VZipArchiver();
    ~VZipArchiver() override;

    // Starting at 4096, doubles while the size is at most 131072 and the file would need more
    // than 65535 parts: 4096, 8192, ..., 262144 (kept even when it still gives more parts).
    long GetOptimalPartSize(long fileSize) override;

    void OpenArchive(const CStr& name, ArchiveMode::Type mode) override;
    void CloseArchive() override;
    void OpenPart() override;
    void Write(const char* data, unsigned long length) override;
    void ClosePart() override;
    unsigned long Read(char* buffer, unsigned long length) override;
    void AbandonArchive() override;

private:
    // Closes the open read entry; throws when it was not read back whole and intact.
    void CloseReadEntry();

    bool isReadPartOpen;
    // The last entry has been read whole.
    bool readAtEnd;
    // Of the open read entry: its stated length and the bytes read from it so far, and where
    // its record in the central directory ends.
    uint64_t readEntrySize;
    uint64_t readEntryDone;
    uint64_t readEntryRecordEnd;
    // Where the central directory ends, when the archive's entry count is not known (0xFFFF);
    // 0 otherwise.
    uint64_t centralDirectoryEnd;
};
