// Archive and UnArchive of vault database files, and the temporary file through which each of
// them publishes its result. See VelmorArk.h.
#include "VelmorArk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "CVException.h"
#include "VBz2Archiver.h"
#include "VGzArchiver.h"
#include "VZipArchiver.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"
#include "VelmorStringUtil.h"

namespace {

// Largest piece read from a source or an archive at once.
const unsigned long kPieceSize = 1048576;

const char kTemporarySuffix[] = ".tmp-XXXXXX";

// The result of one operation while it is being written: a private file beside the final name,
// removed unless Publish succeeded.
//
// Order of a publication, so that a crash at any point leaves either nothing or the whole
// file under the final name: write the temporary file; flush it to the disk; rename it to the
// final name; flush the folder, so that the rename itself survives.
class PendingFile {
public:
    explicit PendingFile(const CStr& finalName) : m_FinalName(finalName) {}
    ~PendingFile()
    {
        if (m_File != nullptr) {
            fclose(m_File);
        }
        if (m_Created && !m_Published && unlink(m_Path.GetString()) != 0 && errno != ENOENT) {
            VELMOR_DEBUG_PRINT(2, "Could not delete the incomplete file %s: %s", m_Path.GetString(), strerror(errno));
        }
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file (mode 0600); with `keepOpen` it stays open for Output().
    // False with errno set when it cannot be made.
    bool Create(bool keepOpen)
    {
        CStr pattern = m_FinalName;
        pattern += kTemporarySuffix;
        int descriptor = mkstemp(pattern.GetString());
        if (descriptor < 0) {
            return false;
        }
        m_Path = pattern;
        m_Created = true;
        if (!keepOpen) {
            close(descriptor);
            return true;
        }
        m_File = fdopen(descriptor, "wb");
        if (m_File == nullptr) {
            int error = errno;
            close(descriptor);
            errno = error;
            return false;
        }
        return true;
    }

    const CStr& Path() const { return m_Path; }
    FILE* Output() const { return m_File; }

    // Flushes, closes and renames the file to the final name; false with errno set on failure
    // (the temporary file is then removed by the destructor).
    bool Publish()
    {
        if (m_File != nullptr) {
            FILE* file = m_File;
            m_File = nullptr;
            bool flushed = fflush(file) == 0 && fsync(fileno(file)) == 0;
            int error = errno;
            bool closed = fclose(file) == 0;
            if (!flushed) {
                errno = error;
                return false;
            }
            if (!closed) {
                return false;
            }
        } else if (!SyncPath(m_Path.GetString())) {
            return false;
        }
        if (rename(m_Path.GetString(), m_FinalName.GetString()) != 0) {
            return false;
        }
        m_Published = true;
        SyncFolderOf(m_FinalName.GetString());
        return true;
    }

private:
    // A file written by a library that keeps its descriptor to itself is flushed through a
    // descriptor of its own: fsync applies to the file, whichever descriptor names it.
    static bool SyncPath(const char* path)
    {
        int descriptor = open(path, O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            return false;
        }
        bool synced = fsync(descriptor) == 0;
        int error = errno;
        close(descriptor);
        errno = error;
        return synced;
    }

    static void SyncFolderOf(const char* path)
    {
        const char* slash = strrchr(path, '/');
        CStr folder;
        if (slash == nullptr) {
            folder = ".";
        } else if (slash == path) {
            folder = "/";
        } else {
            folder.CoreAddChars(path, static_cast<unsigned>(slash - path));
        }
        int descriptor = open(folder.GetString(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (descriptor >= 0) {
            fsync(descriptor);
            close(descriptor);
        }
    }

    CStr m_FinalName;
    CStr m_Path;
    FILE* m_File = nullptr;
    bool m_Created = false;
    bool m_Published = false;
};

class SourceFile {
public:
    explicit SourceFile(const char* path) : m_File(fopen(path, "rb")) {}
    ~SourceFile() { Close(); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    void Close()
    {
        if (m_File != nullptr) {
            fclose(m_File);
            m_File = nullptr;
        }
    }
    FILE* m_File;
};

// Reads up to `count` bytes; fewer only at the end of the file. Throws on a read error.
size_t ReadPiece(FILE* file, char* buffer, size_t count, const CStr& name)
{
    size_t got = fread(buffer, 1, count, file);
    if (got < count && ferror(file)) {
        int error = errno;
        CV_THROW_FORMAT(xFileReadFailed, "Failed to read local file while compressing it \"%s\": %s (%d)",
                        name.GetString(), strerror(error), error);
    }
    return got;
}

void ArchiveParts(VArchiverBase& archiver, FILE* source, const CStr& srcFilename, long& bytesDone, int64_t partSize,
                  bool singlePart, int64_t& totalRead)
{
    const size_t pieceSize = static_cast<size_t>(singlePart ? kPieceSize : std::min<int64_t>(partSize, kPieceSize));
    std::unique_ptr<char[]> piece(new char[pieceSize]);
    bool atEnd = false;
    while (!atEnd) {
        // A part holds partSize source bytes, read in pieces of at most 1 MiB; it is opened
        // only once its first bytes have come, so the file's end never makes an empty part.
        int64_t inPart = 0;
        bool partOpen = false;
        while (singlePart || inPart < partSize) {
            size_t want = singlePart ? pieceSize : static_cast<size_t>(std::min<int64_t>(pieceSize, partSize - inPart));
            size_t got = ReadPiece(source, piece.get(), want, srcFilename);
            if (got > 0) {
                if (!partOpen && !singlePart) {
                    archiver.OpenPart();
                    partOpen = true;
                }
                archiver.Write(piece.get(), got);
                inPart += static_cast<int64_t>(got);
                totalRead += static_cast<int64_t>(got);
                bytesDone += static_cast<long>(got);
            }
            if (got < want) {
                atEnd = true;
                break;
            }
        }
        if (partOpen) {
            archiver.ClosePart();
        }
    }
}

}  // namespace

namespace VelmorArk {

void ArchiveWith(VArchiverBase& archiver, const CStr& srcFilename, const CStr& destFilename, long& bytesDone,
                 int partSize)
{
    CV_ASSERT(srcFilename.NotEmpty() && destFilename.NotEmpty());
    CV_ASSERT(partSize >= PartSize::Auto);
    // A part of no bytes would never reach the end of the source.
    CV_ASSERT(partSize != 0);

    SourceFile source(srcFilename.GetString());
    if (source.m_File == nullptr) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open local file for reading \"%s\": %s (%d)",
                        srcFilename.GetString(), strerror(error), error);
    }
    struct stat info;
    if (fstat(fileno(source.m_File), &info) != 0) {
        int error = errno;
        CV_THROW_FORMAT(xFileReadFailed, "Failed to read local file while compressing it \"%s\": %s (%d)",
                        srcFilename.GetString(), strerror(error), error);
    }
    const int64_t size = info.st_size;
    const bool singlePart = partSize == PartSize::Single;
    int64_t pieceSize = partSize;
    if (partSize == PartSize::Auto) {
        pieceSize = archiver.GetOptimalPartSize(static_cast<long>(size));
    }

    PendingFile output(destFilename);
    if (!output.Create(false)) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", destFilename.GetString(),
                        strerror(error), error);
    }
    try {
        archiver.OpenArchive(output.Path(), ArchiveMode::Write);
        int64_t totalRead = 0;
        if (singlePart) {
            archiver.OpenPart();
        }
        ArchiveParts(archiver, source.m_File, srcFilename, bytesDone, pieceSize, singlePart, totalRead);
        if (!singlePart && totalRead == 0) {
            // An archive without parts is no archive to the readers (no zip entry, no bzip2
            // stream): an empty database is kept as one empty part.
            archiver.OpenPart();
            archiver.ClosePart();
        }
        if (singlePart) {
            archiver.ClosePart();
        }
        if (totalRead != size || archiver.GetTotalBytesWritten() != size) {
            CV_THROW_FORMAT(xFileReadFailed, "Failed to read entire file while compressing it \"%s\": %ldd / %ldd)",
                            srcFilename.GetString(), static_cast<long>(totalRead), static_cast<long>(size));
        }
        source.Close();
        archiver.CloseArchive();
        if (!output.Publish()) {
            int error = errno;
            CV_THROW_FORMAT(xFileWriteFailed, "Failed to finalize compressed archive \"%s\": %s (%d,%d)",
                            destFilename.GetString(), strerror(error), 0, error);
        }
    } catch (CVException& e) {
        // What was written is discarded unread: verifying it would only cost time.
        archiver.AbandonArchive();
        CV_RETHROW(e);
    }
}

void UnArchive(const CStr& srcFilename, const CStr& destFilename)
{
    unsigned char header[4];
    if (ReadHeader(srcFilename.GetString(), reinterpret_cast<char*>(header), sizeof(header)) == 0 &&
        !FileExistsUTF8(srcFilename.GetString())) {
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open archive \"%s\": %s (%d)", srcFilename.GetString(),
                        strerror(ENOENT), ENOENT);
    }
    std::unique_ptr<VArchiverBase> archiver;
    if (header[0] == 0x1F && header[1] == 0x8B) {
        archiver.reset(new VGzArchiver);
    } else if (header[0] == 'P' && header[1] == 'K') {
        archiver.reset(new VZipArchiver);
    } else if (header[0] == 'B' && header[1] == 'Z' && header[2] == 'h') {
        archiver.reset(new VBz2Archiver);
    } else {
        CV_THROW_FORMAT(xFileDecompressFailed,
                        "Failed to read compressed local backup database (unknown compression type): %s",
                        srcFilename.GetString());
    }

    PendingFile output(destFilename);
    if (!output.Create(true)) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open local backup database for write %s: %s (%d)",
                        destFilename.GetString(), strerror(error), error);
    }
    try {
        archiver->OpenArchive(srcFilename, ArchiveMode::Read);
        std::unique_ptr<char[]> piece(new char[kPieceSize]);
        for (;;) {
            unsigned long count = archiver->Read(piece.get(), kPieceSize);
            if (count == 0) {
                break;
            }
            if (fwrite(piece.get(), 1, count, output.Output()) != count) {
                int error = errno;
                CV_THROW_FORMAT(xFileWriteFailed, "Failed to write local backup database %s: %s (%d)",
                                destFilename.GetString(), strerror(error), error);
            }
        }
        archiver->CloseArchive();
        if (!output.Publish()) {
            int error = errno;
            CV_THROW_FORMAT(xFileWriteFailed, "Failed to write local backup database %s: %s (%d)",
                            destFilename.GetString(), strerror(error), error);
        }
    } catch (CVException& e) {
        archiver->AbandonArchive();
        CV_RETHROW(e);
    }
}

}  // namespace VelmorArk
