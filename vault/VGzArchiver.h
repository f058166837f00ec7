// VGzArchiver: vault database copies as gzip files (compression method 1), through zlib's gz
// functions.
//
// Format: one gzip stream (mode "wb", zlib's default level). A part is the data written between
// two full flushes: every part ends with a full flush, so a reader can start afresh at any part
// boundary. Any gzip reader expands the file to the source bytes.
//
// Reading accepts only a gzip stream (never the plain copy that zlib would make of another
// file) and refuses a stream that ends before its trailer or fails its CRC-32 and length check.
#pragma once

#include "VArchiverBase.h"

class VGzArchiver : public VArchiverBase {
public:
    VGzArchiver();
    ~VGzArchiver() override;

    void OpenArchive(const CStr& name, ArchiveMode::Type mode) override;
    void CloseArchive() override;
    void OpenPart() override;
    void Write(const char* data, unsigned long length) override;
    void ClosePart() override;
    unsigned long Read(char* buffer, unsigned long length) override;
    void AbandonArchive() override;
};
