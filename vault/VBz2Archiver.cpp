// Bzip2 files of vault databases through libbzip2's stdio interface. See VBz2Archiver.h.
#include "VBz2Archiver.h"

#include <algorithm>
#include <bzlib.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "CVException.h"
#include "VelmorStringUtil.h"

namespace {

// The stream parameters of every part: 100 k blocks, quiet, libbzip2's default work factor.
const int kBlockSize100k = 1;
const int kVerbosity = 0;
const int kWorkFactor = 30;

// libbzip2 takes and answers lengths as int.
const unsigned long kMaxChunk = INT_MAX;

FILE* File(void* handle)
{
    return static_cast<FILE*>(handle);
}

// Works from the path, not the open FILE, whose position therefore stays at the start for the
// first stream.
bool StartsAsBzip2(const char* path)
{
    char magic[3];
    return ReadHeader(path, magic, 3) == 3 && memcmp(magic, "BZh", 3) == 0;
}

}  // namespace

VBz2Archiver::VBz2Archiver() : bzFileHandle(nullptr), unusedBuffer(nullptr), unusedCount(0) {}

VBz2Archiver::~VBz2Archiver()
{
    // Has to happen in this destructor: by the time the base destructor runs, the bzip2 members
    // are gone.
    AbandonArchive();
    delete[] unusedBuffer;
}

long VBz2Archiver::GetOptimalPartSize(long)
{
    return 32768;
}

// Handle and mode are set last, so a throw on the way leaves the archiver closed with nothing to
// release. Opening for writing empties an existing file of that name.
void VBz2Archiver::OpenArchive(const CStr& name, ArchiveMode::Type openMode)
{
    OpenNewArchiveHelper(name);
    const bool reading = openMode == ArchiveMode::Read;
    FILE* file = fopen(name.GetString(), reading ? "rb" : "wb");
    if (file == nullptr) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", name.GetString(), strerror(error),
                        error);
    }
    if (reading) {
        // An empty or foreign file would otherwise read as an archive of nothing.
        if (!StartsAsBzip2(name.GetString())) {
            fclose(file);
            CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", name.GetString(),
                            "not a bzip2 file", 0);
        }
        // Allocated before any stream is opened, because Read passes it to libbzip2 even for the
        // first stream, with a count of 0.
        if (unusedBuffer == nullptr) {
            unusedBuffer = new char[BZ_MAX_UNUSED];
        }
        unusedCount = 0;
    }
    archiveFileHandle = file;
    mode = reading ? ArchiveMode::Read : ArchiveMode::Write;
}

// Starts a new bzip2 stream at the file's current position, right behind the previous part.
void VBz2Archiver::OpenPart()
{
    OpenPartHelper();
    int bzerror = BZ_OK;
    BZFILE* stream = BZ2_bzWriteOpen(&bzerror, File(archiveFileHandle), kBlockSize100k, kVerbosity, kWorkFactor);
    if (bzerror != BZ_OK) {
        if (stream != nullptr) {
            BZ2_bzWriteClose(&bzerror, stream, 1, nullptr, nullptr);
        }
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\" (%d)", archiveName.GetString(), bzerror);
    }
    bzFileHandle = stream;
    isPartOpen = true;
}

void VBz2Archiver::Write(const char* data, unsigned long length)
{
    WriteHelper();
    CV_ASSERT(bzFileHandle);
    unsigned long done = 0;
    while (done < length) {
        // A length beyond INT_MAX is split: 3000000000 bytes go as 2147483647 and then 852516353.
        // The total grows only after libbzip2 has accepted a chunk, so a failed one is not
        // counted.
        const int chunk = static_cast<int>(std::min(length - done, kMaxChunk));
        int bzerror = BZ_OK;
        BZ2_bzWrite(&bzerror, bzFileHandle, const_cast<char*>(data + done), chunk);
        if (bzerror != BZ_OK) {
            CV_THROW_FORMAT(xFileWriteFailed, "Failed to write data to the ouput file while compressing \"%s\" (%d)",
                            archiveName.GetString(), bzerror);
        }
        done += static_cast<unsigned long>(chunk);
        totalBytesWritten += chunk;
    }
}

void VBz2Archiver::ClosePart()
{
    ClosePartHelper();
    CV_ASSERT(bzFileHandle);
    BZFILE* stream = bzFileHandle;
    // Cleared before the close, so that if it throws, neither CloseArchive nor AbandonArchive
    // touches this stream again.
    bzFileHandle = nullptr;
    isPartOpen = false;
    int bzerror = BZ_OK;
    // Reset so that the errno in the message comes from this close and not from an earlier call.
    errno = 0;
    // The 0 means do not abandon: libbzip2 compresses what it still holds and writes the stream's
    // end and check sum.
    BZ2_bzWriteClose64(&bzerror, stream, 0, nullptr, nullptr, nullptr, nullptr);
    if (bzerror != BZ_OK) {
        int error = errno;
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to finalize part in compressed archive \"%s\": %s (%d, %d)",
                        archiveName.GetString(), strerror(error), bzerror, error);
    }
}

// Tries to read one byte and puts it back, since stdio reports the end only after a read has hit
// it. Says nothing about bytes waiting in unusedBuffer; Read checks those first.
bool VBz2Archiver::AtEndOfFile()
{
    FILE* file = File(archiveFileHandle);
    int c = getc(file);
    if (c != EOF) {
        ungetc(c, file);
        return false;
    }
    if (ferror(file)) {
        int error = errno;
        CV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\": (%d, %d)", archiveName.GetString(),
                        BZ_IO_ERROR, error);
    }
    return true;
}

// Returns data from at most one stream per call, so a short count is not the end. Parts of 32768
// and 7232 bytes read with a 1 MiB buffer give 32768, then 7232, then 0.
unsigned long VBz2Archiver::Read(char* buffer, unsigned long length)
{
    CV_ASSERT(mode == ArchiveMode::Read);
    CV_ASSERT(archiveFileHandle);
    CV_ASSERT(unusedBuffer);
    // Without this, a zero length would yield no bytes and no stream end, and the loop below would
    // never finish.
    if (length == 0) {
        return 0;
    }
    const int chunk = static_cast<int>(std::min(length, kMaxChunk));
    for (;;) {
        if (bzFileHandle == nullptr) {
            // Both conditions are needed: a small last stream may lie wholly in unusedBuffer while
            // the file is already at its end.
            if (unusedCount == 0 && AtEndOfFile()) {
                return 0;
            }
            int bzerror = BZ_OK;
            BZFILE* stream =
                BZ2_bzReadOpen(&bzerror, File(archiveFileHandle), kVerbosity, 0, unusedBuffer, unusedCount);
            if (bzerror != BZ_OK) {
                if (stream != nullptr) {
                    BZ2_bzReadClose(&bzerror, stream);
                }
                CV_THROW_FORMAT(xFileOpenFailed, "Failed to open part in archive \"%s\" (%d)", archiveName.GetString(),
                                bzerror);
            }
            // The stream has taken its own copy of the waiting bytes.
            unusedCount = 0;
            bzFileHandle = stream;
        }
        int bzerror = BZ_OK;
        errno = 0;
        int count = BZ2_bzRead(&bzerror, bzFileHandle, buffer, chunk);
        if (bzerror != BZ_OK && bzerror != BZ_STREAM_END) {
            // A stream cut off by the end of the file is BZ_UNEXPECTED_EOF: never a short end.
            int error = errno;
            CV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\": (%d, %d)", archiveName.GetString(),
                            bzerror, error);
        }
        // libbzip2 reads the file in blocks and so may have taken the start of the next stream.
        // Those bytes lie in the ending stream's own buffer: they must be fetched after
        // BZ_STREAM_END and copied before BZ2_bzReadClose frees them.
        if (bzerror == BZ_STREAM_END) {
            void* unused = nullptr;
            int unusedLength = 0;
            BZ2_bzReadGetUnused(&bzerror, bzFileHandle, &unused, &unusedLength);
            CV_ASSERT(BZ_OK == bzerror);
            CV_ASSERT(unusedLength >= 0 && unusedLength <= BZ_MAX_UNUSED);
            memcpy(unusedBuffer, unused, static_cast<size_t>(unusedLength));
            unusedCount = unusedLength;
            BZ2_bzReadClose(&bzerror, bzFileHandle);
            bzFileHandle = nullptr;
            CV_ASSERT(BZ_OK == bzerror);
        }
        // Also reached when the stream has just ended, because that last call can deliver bytes
        // together with BZ_STREAM_END.
        totalBytesRead += count;
        if (count > 0) {
            return static_cast<unsigned long>(count);
        }
        // An empty stream gives nothing; 0 is answered only at the end of the file.
    }
}

void VBz2Archiver::CloseArchive()
{
    CloseArchiveHelper();
    if (mode == ArchiveMode::Closed) {
        CV_ASSERT(!archiveFileHandle);
        return;
    }
    FILE* file = File(archiveFileHandle);
    const ArchiveMode::Type closedMode = mode;
    // A reader may stop in the middle of a stream; the rest of it is then neither read nor
    // checked.
    if (closedMode == ArchiveMode::Read && bzFileHandle != nullptr) {
        int bzerror = BZ_OK;
        BZ2_bzReadClose(&bzerror, bzFileHandle);
        bzFileHandle = nullptr;
    }
    // CloseArchiveHelper has closed any open part, so a stream left here while writing means the
    // flag and the handle disagree. Everything is released before the throw.
    if (bzFileHandle != nullptr) {
        AbandonArchive();
        CV_THROW(xAssertFailed, "bzFileHandle left open");
    }
    // The members are reset before anything below can throw, so a later AbandonArchive or the
    // destructor does not close the same FILE twice.
    archiveFileHandle = nullptr;
    mode = ArchiveMode::Closed;
    errno = 0;
    // The ferror test also catches a write that failed earlier, even if this flush succeeds. The
    // errno is saved before fclose can replace it, and the first failure is the one reported.
    bool failed = closedMode == ArchiveMode::Write && (fflush(file) != 0 || ferror(file));
    int error = errno;
    if (fclose(file) != 0 && !failed) {
        failed = true;
        error = errno;
    }
    if (failed) {
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d, %d)",
                        archiveName.GetString(), strerror(error), BZ_IO_ERROR, error);
    }
    if (closedMode == ArchiveMode::Write) {
        // The file is closed by now, so the second archiver sees everything written. This is also
        // where a part whose closing failed inside CloseArchiveHelper comes to light.
        VBz2Archiver reader;
        VerifyNewArchive(reader);
    }
}

// Can be called in any state and more than once, since handles are tested and then cleared. The
// bzip2 stream goes before the FILE it works on, and the 1 tells libbzip2 to drop unwritten data
// instead of completing the stream.
void VBz2Archiver::AbandonArchive()
{
    if (bzFileHandle != nullptr) {
        int bzerror = BZ_OK;
        if (mode == ArchiveMode::Write) {
            BZ2_bzWriteClose(&bzerror, bzFileHandle, 1, nullptr, nullptr);
        } else {
            BZ2_bzReadClose(&bzerror, bzFileHandle);
        }
        bzFileHandle = nullptr;
    }
    if (archiveFileHandle != nullptr) {
        fclose(File(archiveFileHandle));
    }
    archiveFileHandle = nullptr;
    mode = ArchiveMode::Closed;
    isPartOpen = false;
    unusedCount = 0;
}
