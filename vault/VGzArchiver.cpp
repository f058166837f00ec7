// Gzip files of vault databases through zlib's gz functions. See VGzArchiver.h.
#include "VGzArchiver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <zlib.h>

#include "CVException.h"
#include "VelmorStringUtil.h"

namespace {

// zlib's own buffers are 8 KiB; larger ones cut the number of system calls on big databases.
const unsigned kGzBufferSize = 131072;
// gzwrite and gzread take unsigned lengths but answer with an int.
const unsigned long kMaxChunk = INT_MAX;

gzFile Handle(void* handle)
{
    return static_cast<gzFile>(handle);
}

// True when the file begins with the two bytes of a gzip member.
bool StartsAsGzip(const char* path)
{
    unsigned char magic[2];
    return ReadHeader(path, reinterpret_cast<char*>(magic), 2) == 2 && magic[0] == 0x1F && magic[1] == 0x8B;
}

}  // namespace

VGzArchiver::VGzArchiver() {}

VGzArchiver::~VGzArchiver()
{
    AbandonArchive();
}

void VGzArchiver::OpenArchive(const CStr& name, ArchiveMode::Type openMode)
{
    OpenNewArchiveHelper(name);
    const bool reading = openMode == ArchiveMode::Read;
    errno = 0;
    gzFile file = gzopen(name.GetString(), reading ? "rb" : "wb");
    if (file == nullptr) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", name.GetString(), strerror(error),
                        error);
    }
    // zlib would hand out any other file as it stands; only a gzip stream is an archive here.
    if (reading && !StartsAsGzip(name.GetString())) {
        gzclose(file);
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", name.GetString(), "not a gzip file",
                        0);
    }
    gzbuffer(file, kGzBufferSize);
    archiveFileHandle = file;
    mode = reading ? ArchiveMode::Read : ArchiveMode::Write;
}

void VGzArchiver::OpenPart()
{
    OpenPartHelper();
    isPartOpen = true;
}

void VGzArchiver::Write(const char* data, unsigned long length)
{
    WriteHelper();
    unsigned long done = 0;
    while (done < length) {
        const unsigned chunk = static_cast<unsigned>(std::min(length - done, kMaxChunk));
        if (gzwrite(Handle(archiveFileHandle), data + done, chunk) != static_cast<int>(chunk)) {
            int result = Z_OK;
            const char* text = gzerror(Handle(archiveFileHandle), &result);
            CV_THROW_FORMAT(xFileWriteFailed,
                            "Failed to write data to the ouput file while compressing \"%s\": %s (%d)",
                            archiveName.GetString(), result == Z_ERRNO ? strerror(errno) : text, result);
        }
        done += chunk;
        totalBytesWritten += chunk;
    }
}

void VGzArchiver::ClosePart()
{
    ClosePartHelper();
    isPartOpen = false;
    // A full flush ends the part on a byte boundary with the compression history reset.
    int result = gzflush(Handle(archiveFileHandle), Z_FULL_FLUSH);
    if (result != Z_OK) {
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d", archiveName.GetString(),
                        result);
    }
}

unsigned long VGzArchiver::Read(char* buffer, unsigned long length)
{
    CV_ASSERT(mode == ArchiveMode::Read);
    CV_ASSERT(archiveFileHandle);
    if (length == 0) {
        return 0;
    }
    const unsigned chunk = static_cast<unsigned>(std::min(length, kMaxChunk));
    int count = gzread(Handle(archiveFileHandle), buffer, chunk);
    int result = Z_OK;
    const char* text = gzerror(Handle(archiveFileHandle), &result);
    // zlib reports a stream cut off before its trailer as Z_BUF_ERROR ("unexpected end of
    // file") and still answers with what it could expand; that is a damaged archive, not an
    // end.
    if (count < 0 || (count == 0 && result != Z_OK)) {
        int error = errno;
        CV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\": %s (%d, %d)", archiveName.GetString(),
                        result == Z_ERRNO ? strerror(error) : text, result, error);
    }
    totalBytesRead += count;
    return static_cast<unsigned long>(count);
}

void VGzArchiver::CloseArchive()
{
    CloseArchiveHelper();
    if (mode == ArchiveMode::Closed) {
        CV_ASSERT(!archiveFileHandle);
        return;
    }
    gzFile file = Handle(archiveFileHandle);
    const ArchiveMode::Type closedMode = mode;
    archiveFileHandle = nullptr;
    mode = ArchiveMode::Closed;
    errno = 0;
    int result = gzclose(file);
    if (result != Z_OK) {
        int error = errno;
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)",
                        archiveName.GetString(), strerror(error), result, error);
    }
    if (closedMode == ArchiveMode::Write) {
        VGzArchiver reader;
        VerifyNewArchive(reader);
    }
}

void VGzArchiver::AbandonArchive()
{
    if (archiveFileHandle != nullptr) {
        gzclose(Handle(archiveFileHandle));
    }
    archiveFileHandle = nullptr;
    mode = ArchiveMode::Closed;
    isPartOpen = false;
}
