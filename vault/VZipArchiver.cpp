// Zip archives of vault databases through minizip's zip and unzip interfaces. See VZipArchiver.h.
#include "VZipArchiver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include "CVException.h"

namespace {

const char kArchiveComment[] = "DB";

// minizip takes lengths as unsigned (writes) and int (reads).
const unsigned long kMaxWriteChunk = UINT_MAX;
const unsigned long kMaxReadChunk = INT_MAX;

}  // namespace

VZipArchiver::VZipArchiver() : isReadPartOpen(false), readAtEnd(false), readEntrySize(0), readEntryDone(0) {}

VZipArchiver::~VZipArchiver() { AbandonArchive(); }

long VZipArchiver::GetOptimalPartSize(long fileSize)
{
    // Classic zip archives count their entries in 16 bits; larger parts keep big databases
    // under that count as long as the part size stays reasonable.
    long partSize = 4096;
    while (partSize <= 131072 && fileSize / partSize + 1 > 65535) {
        partSize *= 2;
    }
    return partSize;
}

void VZipArchiver::OpenArchive(const CStr& name, ArchiveMode::Type openMode)
{
    OpenNewArchiveHelper(name);
    errno = 0;
    if (openMode == ArchiveMode::Read) {
        unzFile reader = unzOpen64(name.GetString());
        if (reader == nullptr) {
            int error = errno;
            CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", name.GetString(),
                            error != 0 ? strerror(error) : "not a readable zip archive", error);
        }
        int result = unzGoToFirstFile(reader);
        if (result != UNZ_OK) {
            unzClose(reader);
            CV_THROW_FORMAT(xFileDecompressFailed, "Failed to read compressed archive: %s (%d)", name.GetString(),
                            result);
        }
        archiveFileHandle = reader;
        mode = ArchiveMode::Read;
        isReadPartOpen = false;
        readEntrySize = 0;
        readEntryDone = 0;
        readAtEnd = false;
        return;
    }
    zipFile writer = zipOpen64(name.GetString(), APPEND_STATUS_CREATE);
    if (writer == nullptr) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", name.GetString(), strerror(error),
                        error);
    }
    archiveFileHandle = writer;
    mode = ArchiveMode::Write;
}

void VZipArchiver::OpenPart()
{
    OpenPartHelper();
    CStr entryName;
    entryName.Format("%010ld", static_cast<long>(totalBytesWritten));
    zip_fileinfo info;
    memset(&info, 0, sizeof(info));
    int result = zipOpenNewFileInZip(archiveFileHandle, entryName.GetString(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     Z_DEFLATED, Z_DEFAULT_COMPRESSION);
    if (result != ZIP_OK) {
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to open part while compressing \"%s\": %d",
                        archiveName.GetString(), result);
    }
    isPartOpen = true;
}

void VZipArchiver::Write(const char* data, unsigned long length)
{
    WriteHelper();
    unsigned long done = 0;
    while (done < length) {
        const unsigned chunk = static_cast<unsigned>(std::min(length - done, kMaxWriteChunk));
        int result = zipWriteInFileInZip(archiveFileHandle, data + done, chunk);
        if (result != ZIP_OK) {
            CV_THROW_FORMAT(xFileWriteFailed, "Failed to write data to the ouput file while compressing \"%s\": %d",
                            archiveName.GetString(), result);
        }
        done += chunk;
        totalBytesWritten += chunk;
    }
}

void VZipArchiver::ClosePart()
{
    ClosePartHelper();
    // The part is over whatever the result: a second close would corrupt the archive further.
    isPartOpen = false;
    int result = zipCloseFileInZip(archiveFileHandle);
    if (result != ZIP_OK) {
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d",
                        archiveName.GetString(), result);
    }
}

void VZipArchiver::CloseReadEntry()
{
    isReadPartOpen = false;
    int result = unzCloseCurrentFile(archiveFileHandle);
    if (result == UNZ_OK && readEntryDone != readEntrySize) {
        // The entry's data ended before the length the archive states: minizip checks the
        // CRC-32 only of an entry read to its stated end.
        result = UNZ_BADZIPFILE;
    }
    if (result != UNZ_OK) {
        CV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)", archiveName.GetString(), result);
    }
}

unsigned long VZipArchiver::Read(char* buffer, unsigned long length)
{
    CV_ASSERT(mode == ArchiveMode::Read);
    CV_ASSERT(archiveFileHandle);
    if (length == 0) {
        return 0;
    }
    for (;;) {
        if (readAtEnd) {
            return 0;
        }
        if (!isReadPartOpen) {
            unz_file_info64 info;
            int result = unzGetCurrentFileInfo64(archiveFileHandle, &info, nullptr, 0, nullptr, 0, nullptr, 0);
            if (result == UNZ_OK) {
                result = unzOpenCurrentFile(archiveFileHandle);
            }
            if (result != UNZ_OK) {
                CV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)", archiveName.GetString(),
                                result);
            }
            isReadPartOpen = true;
            readEntrySize = info.uncompressed_size;
            readEntryDone = 0;
        }
        const unsigned chunk = static_cast<unsigned>(std::min(length, kMaxReadChunk));
        int count = unzReadCurrentFile(archiveFileHandle, buffer, chunk);
        if (count < 0) {
            CV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)", archiveName.GetString(),
                            count);
        }
        if (count > 0) {
            readEntryDone += static_cast<uint64_t>(count);
            totalBytesRead += count;
            return static_cast<unsigned long>(count);
        }
        // This entry is at its end: check it, then go on with the next one (an empty entry
        // gives nothing, so the loop reads on rather than report the end early).
        CloseReadEntry();
        int result = unzGoToNextFile(archiveFileHandle);
        if (result == UNZ_END_OF_LIST_OF_FILE) {
            readAtEnd = true;
        } else if (result != UNZ_OK) {
            CV_THROW_FORMAT(xFileDecompressFailed, "Failed to read archive \"%s\" (%d)", archiveName.GetString(),
                            result);
        }
    }
}

void VZipArchiver::CloseArchive()
{
    CloseArchiveHelper();
    if (mode == ArchiveMode::Closed) {
        CV_ASSERT(!archiveFileHandle);
        return;
    }
    void* handle = archiveFileHandle;
    const ArchiveMode::Type closedMode = mode;
    archiveFileHandle = nullptr;
    mode = ArchiveMode::Closed;
    errno = 0;
    int result;
    if (closedMode == ArchiveMode::Read) {
        if (isReadPartOpen) {
            isReadPartOpen = false;
            unzCloseCurrentFile(handle);
        }
        result = unzClose(handle);
    } else {
        result = zipClose(handle, kArchiveComment);
    }
    if (result != ZIP_OK) {
        int error = errno;
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)",
                        archiveName.GetString(), strerror(error), result, error);
    }
    if (closedMode == ArchiveMode::Write) {
        VZipArchiver reader;
        VerifyNewArchive(reader);
    }
}

void VZipArchiver::AbandonArchive()
{
    if (archiveFileHandle != nullptr) {
        if (mode == ArchiveMode::Read) {
            if (isReadPartOpen) {
                unzCloseCurrentFile(archiveFileHandle);
            }
            unzClose(archiveFileHandle);
        } else {
            if (isPartOpen) {
                zipCloseFileInZip(archiveFileHandle);
            }
            zipClose(archiveFileHandle, nullptr);
        }
    }
    archiveFileHandle = nullptr;
    mode = ArchiveMode::Closed;
    isPartOpen = false;
    isReadPartOpen = false;
}
