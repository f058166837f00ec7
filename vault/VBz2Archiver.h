// VBz2Archiver: vault database copies as bzip2 files (compression method 2), through libbzip2.
//
// Format: a plain file holding one complete bzip2 stream per part (block size 100 k, work
// factor 30), one after the other. The content is the streams' contents joined in order; a
// reader continues each stream from the bytes its predecessor read past its own end. The
// bzip2 tool expands such a file to the joined content.
//
// Reading refuses a file that does not begin with a bzip2 stream, a stream cut off before its
// end, a damaged block or check sum, and anything after the last stream that is not another
// whole stream.
#pragma once

#include "VArchiverBase.h"

class VBz2Archiver : public VArchiverBase {
public:
    VBz2Archiver();
    ~VBz2Archiver() override;

    // 32768 bytes: each part is an independent stream, and small streams compress poorly.
    long GetOptimalPartSize(long fileSize) override;

    void OpenArchive(const CStr& name, ArchiveMode::Type mode) override;
    void CloseArchive() override;
    void OpenPart() override;
    void Write(const char* data, unsigned long length) override;
    void ClosePart() override;
    unsigned long Read(char* buffer, unsigned long length) override;
    void AbandonArchive() override;

private:
    // True when the file has no byte left; throws when it cannot be read.
    bool AtEndOfFile();

    // The bzip2 stream being written or read (BZFILE*); null between streams.
    void* bzFileHandle;
    // Bytes that the stream just ended read past its end: the start of the next stream.
    // Allocated when the archive is opened for reading, freed by the destructor.
    char* unusedBuffer;
    int unusedCount;
};
