// Zip archives of vault databases through minizip's zip and unzip interfaces. See VZipArchiver.h.
#include "VZipArchiver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include "CVException.h"

namespace {

const char kArchiveComment[] = "DB";

// minizip takes lengths as unsigned (writes) and int (reads).
const unsigned long kMaxWriteChunk = UINT_MAX;
const unsigned long kMaxReadChunk = INT_MAX;

// The entry count of the end record that means "65535 or more".
const uint64_t kUnknownEntryCount = 0xFFFF;
// The fixed part of an entry's record in the central directory, before its name, extra field
// and comment.
const uint64_t kCentralRecordSize = 46;

uint32_t LittleEndian32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The end of the central directory (its offset plus its size) as the archive's end record
// states it; 0 when there is no end record that ends the file exactly, or when it defers to
// the 64-bit records.
//
// End record: "PK\5\6", disk numbers (2 + 2), entry counts (2 + 2), size of the central
// directory (4), its offset (4), comment length (2), comment.
uint64_t FindCentralDirectoryEnd(const char* path)
{
    const long kEndRecordSize = 22;
    const long kMaxSearch = kEndRecordSize + 65535;
    FILE* file = fopen(path, "rb");
    if (file == nullptr) {
        return 0;
    }
    uint64_t end = 0;
    if (fseeko(file, 0, SEEK_END) == 0) {
        const off_t size = ftello(file);
        const long length = static_cast<long>(std::min<off_t>(size, kMaxSearch));
        std::unique_ptr<unsigned char[]> tail(new unsigned char[static_cast<size_t>(length) + 1]);
        if (length >= kEndRecordSize && fseeko(file, size - length, SEEK_SET) == 0 &&
            fread(tail.get(), 1, static_cast<size_t>(length), file) == static_cast<size_t>(length)) {
            for (long at = length - kEndRecordSize; at >= 0; --at) {
                const unsigned char* record = tail.get() + at;
                if (memcmp(record, "PK\x05\x06", 4) != 0) {
                    continue;
                }
                const long commentLength = record[20] | record[21] << 8;
                if (at + kEndRecordSize + commentLength != length) {
                    continue;
                }
                const uint32_t directorySize = LittleEndian32(record + 12);
                const uint32_t directoryOffset = LittleEndian32(record + 16);
                if (directorySize != 0xFFFFFFFFu && directoryOffset != 0xFFFFFFFFu) {
                    end = static_cast<uint64_t>(directoryOffset) + directorySize;
                }
                break;
            }
        }
    }
    fclose(file);
    return end;
}

}  // namespace

VZipArchiver::VZipArchiver()
    : isReadPartOpen(false), readAtEnd(false), readEntrySize(0), readEntryDone(0), readEntryRecordEnd(0),
      centralDirectoryEnd(0)
{
}

VZipArchiver::~VZipArchiver()
{
    AbandonArchive();
}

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
        unz_global_info64 global;
        centralDirectoryEnd = 0;
        if (unzGetGlobalInfo64(reader, &global) == UNZ_OK && global.number_entry == kUnknownEntryCount) {
            centralDirectoryEnd = FindCentralDirectoryEnd(name.GetString());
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
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to open part while compressing \"%s\": %d", archiveName.GetString(),
                        result);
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
        CV_THROW_FORMAT(xFileWriteFailed, "Failed to close part while compressing \"%s\": %d", archiveName.GetString(),
                        result);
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
            readEntryRecordEnd = unzGetOffset64(archiveFileHandle) + kCentralRecordSize + info.size_filename +
                                 info.size_file_extra + info.size_file_comment;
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
        if (centralDirectoryEnd != 0 && readEntryRecordEnd >= centralDirectoryEnd) {
            readAtEnd = true;
            continue;
        }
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
