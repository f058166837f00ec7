// VGzArchiver: vault database copies as gzip files (compression method 1). Writing is this
// file's own deflate framing over libdeflate (zlib where libdeflate cannot give the framing);
// reading goes through zlib's gz functions.
//
// Format: one gzip stream (header 1F 8B 08 00, time 0, OS 3). A part is the data written between
// two full flushes: every part's deflate data starts on a byte boundary with no history and ends
// with a full flush (an empty stored block, 00 00 FF FF), so a reader can start afresh at any
// part boundary. After the last part comes one empty final block (03 00) and the trailer (CRC-32
// and length, little-endian). Any gzip reader expands the file to the source bytes; copies made
// by zlib's gz functions (all copies before this writer) have the same framing.
//
// Writing: parts of at most kLargestBatchedPart bytes are gathered into batches of about 1 MiB
// and compressed side by side on up to four threads (as many as this process may run on), then
// written in their order; each part compressed by libdeflate is expanded again at once and
// compared with its source before it is kept. A larger part is streamed through zlib. Memory is
// one batch, never the file. The bytes of a part therefore reach the file only with its batch,
// at the latest in CloseArchive.
//
// Reading accepts only a gzip stream (never the plain copy that zlib would make of another
// file) and refuses a stream that ends before its trailer or fails its CRC-32 and length check.
#pragma once

#include "VArchiverBase.h"

struct GzPartWriter;

class VGzArchiver : public VArchiverBase {
public:
    // The deflate level of new archives (1 to 12 for libdeflate; zlib, for streamed parts, takes
    // it up to 9). Process-wide; any thread. The default suits a database copy that is uploaded
    // at once (see the choice in VGzArchiver.cpp).
    static void SetCompressionLevel(int level);
    static int GetCompressionLevel();

    VGzArchiver();
    ~VGzArchiver() override;

    void OpenArchive(const CStr& name, ArchiveMode::Type mode) override;
    void CloseArchive() override;
    void OpenPart() override;
    void Write(const char* data, unsigned long length) override;
    void ClosePart() override;
    unsigned long Read(char* buffer, unsigned long length) override;
    void AbandonArchive() override;

private:
    // Of an archive being written; null otherwise.
    GzPartWriter* writer = nullptr;
};
