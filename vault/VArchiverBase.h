// VArchiverBase: the common base of the three writers and readers of compressed vault database
// copies (VZipArchiver, VGzArchiver, VBz2Archiver). VelmorArk.h drives them: it cuts a local
// file into parts and writes them through an archiver, and expands an archive back into a file.
//
// An archiver is made for one archive and used once:
//
//     Closed --OpenArchive(name, Write)--> Write --OpenPart/Write/ClosePart ...--CloseArchive--> Closed
//     Closed --OpenArchive(name, Read)---> Read  --Read ... until it returns 0---CloseArchive--> Closed
//
// A calling order outside this machine is an xAssertFailed naming the broken condition.
// CloseArchive after writing reads the whole new archive back (every part, every check sum) and
// fails unless it yields exactly the bytes that were written. Read never hands out a silent
// prefix: a stream that ends early, a damaged part or a bad check sum is an
// xFileDecompressFailed, and 0 is returned only at the true end of the archive.
//
// The archivers write and read the file name they are given; publishing a finished file under
// its final name (temporary file, flush, rename) is VelmorArk's job. Nothing is ever held in
// memory beyond one piece (the gzip writer: one batch of parts of about 1 MiB): the formats are
// streamed through zlib, libdeflate, minizip and libbz2.
//
// Threads: an archiver belongs to one thread. The destructors release whatever is still open
// without verifying it (an abandoned archive), so no handle outlives its archiver.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

class CVException;

namespace ArchiveMode {
enum Type : int32_t {
    Closed = 0,
    Read = 1,
    Write = 2,
};
}

// The part size argument of VelmorArk::Archive: one of these or a positive number of source
// bytes per part.
namespace PartSize {
enum : int32_t {
    Auto = -2,    // the archiver chooses from the file's size (GetOptimalPartSize)
    Single = -1,  // the whole file is one part
};
}

class VArchiverBase {
public:
    VArchiverBase();
    // Releases an archive still open without verifying it (see AbandonArchive).
    virtual ~VArchiverBase();
    VArchiverBase(const VArchiverBase&) = delete;
    VArchiverBase& operator=(const VArchiverBase&) = delete;

    // Source bytes per part for a file of `fileSize` bytes: 4096 here; the archivers that need
    // another size say so.
    virtual long GetOptimalPartSize(long fileSize);

    // Opens `name` for reading (ArchiveMode::Read) or, for any other mode, creates it new for
    // writing. Throws xFileOpenFailed when the file cannot be opened or is not of the format.
    virtual void OpenArchive(const CStr& name, ArchiveMode::Type mode) = 0;
    // Closes the archive; after writing, verifies it (see the file comment). A part still open
    // is closed first. Does nothing when the archive is closed already.
    virtual void CloseArchive() = 0;
    virtual void OpenPart() = 0;
    virtual void Write(const char* data, unsigned long length) = 0;
    virtual void ClosePart() = 0;
    // Up to `length` bytes of the content; 0 only at the end of the whole archive.
    virtual unsigned long Read(char* buffer, unsigned long length) = 0;
    // Releases everything still open, ignoring failures and verifying nothing; the archive
    // on disk is left as it stands. For failure paths: the caller removes the file.
    virtual void AbandonArchive() = 0;

    // Source bytes accepted by Write since OpenArchive.
    int64_t GetTotalBytesWritten() const { return totalBytesWritten; }
    // Bytes returned by Read since OpenArchive.
    int64_t GetTotalBytesRead() const { return totalBytesRead; }
    const CStr& GetArchiveName() const { return archiveName; }
    ArchiveMode::Type GetMode() const { return mode; }

protected:
    // Checks of the calling order, called first by the archivers' operations.
    void OpenNewArchiveHelper(const CStr& name);
    void OpenPartHelper();
    void WriteHelper();
    void ClosePartHelper();
    // In CloseArchive: closes a part still open (a failure there is written to the debug
    // output and not passed on, since the verification that follows reports the damage).
    void CloseArchiveHelper();

    // After a write has been closed: reads the archive `archiveName` back with `reader` (a new
    // archiver of the same format) and compares its content length with the bytes written.
    // xFileOpenFailed when it cannot be reopened, xFileDecompressFailed when it does not read
    // back whole.
    void VerifyNewArchive(VArchiverBase& reader);
    // Called by VerifyNewArchive once the new archive is whole and closed on the disk, before it
    // is read back: a test's archiver damages the file here, as a faulty disk would.
    virtual void OnArchiveWritten() {}

    CStr archiveName;
    // The format's handle: a zip writer or reader, a gzip file or a stdio file; null when closed.
    void* archiveFileHandle;
    ArchiveMode::Type mode;
    bool isPartOpen;
    int64_t totalBytesWritten;
    int64_t totalBytesRead;
};
