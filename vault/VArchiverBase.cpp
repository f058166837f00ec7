// The calling-order checks, the part size and the read-back verification that the three
// archivers share. See VArchiverBase.h.
#include "VArchiverBase.h"

#include <memory>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "VelmorDebug.h"

namespace {

// Pieces in which a new archive is read back.
const unsigned long kVerifyPieceSize = 1048576;

}  // namespace

VArchiverBase::VArchiverBase()
    : archiveFileHandle(nullptr), mode(ArchiveMode::Closed), isPartOpen(false), totalBytesWritten(0), totalBytesRead(0)
{
}

VArchiverBase::~VArchiverBase() {}

long VArchiverBase::GetOptimalPartSize(long)
{
    return 4096;
}

// Leaves the mode at Closed: the archiver sets it after its file has opened, so a failed open does
// not look like an open archive. The name is kept for VerifyNewArchive and for messages.
void VArchiverBase::OpenNewArchiveHelper(const CStr& name)
{
    CV_ASSERT(mode == ArchiveMode::Closed);
    CV_ASSERT(!isPartOpen);
    archiveName = name;
    totalBytesWritten = 0;
    totalBytesRead = 0;
}

void VArchiverBase::OpenPartHelper()
{
    CV_ASSERT(mode == ArchiveMode::Write);
    CV_ASSERT(!isPartOpen);
    CV_ASSERT(archiveFileHandle != NULL);
}

void VArchiverBase::WriteHelper()
{
    CV_ASSERT(mode == ArchiveMode::Write);
    CV_ASSERT(isPartOpen);
    CV_ASSERT(archiveFileHandle != NULL);
}

// Closing a part needs the same state as writing to it. This only checks; clearing isPartOpen is
// left to the archiver's ClosePart.
void VArchiverBase::ClosePartHelper()
{
    WriteHelper();
}

void VArchiverBase::CloseArchiveHelper()
{
    if (!isPartOpen) {
        return;
    }
    CV_ASSERT(mode == ArchiveMode::Write);
    try {
        ClosePart();
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Error");
        // ClosePart may throw before it clears the flag; clearing it here lets CloseArchive go on
        // to close the file.
        isPartOpen = false;
    }
}

// Needs a closed reader other than this object.
void VArchiverBase::VerifyNewArchive(VArchiverBase& reader)
{
    OnArchiveWritten();
    try {
        reader.OpenArchive(archiveName, ArchiveMode::Read);
    } catch (CVException& e) {
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open newly created archive for verification \"%s\": %s (%d)",
                        archiveName.GetString(), e.errorDetails.GetString(), static_cast<int>(e.code));
    }
    try {
        std::unique_ptr<char[]> piece(new char[kVerifyPieceSize]);
        // The content is thrown away: reading to the end is what makes Read check each part, and
        // it adds up the reader's total for the comparison below.
        while (reader.Read(piece.get(), kVerifyPieceSize) > 0) {
        }
        // The reader is in Read mode, so closing it starts no further verification.
        reader.CloseArchive();
    } catch (CVException& e) {
        reader.AbandonArchive();
        CV_THROW_FORMAT(xFileDecompressFailed, "Failed to verify newly created archive \"%s\": %s (%d)",
                        archiveName.GetString(), e.errorDetails.GetString(), static_cast<int>(e.code));
    }
    // Catches an archive that reads without error but is too short or too long. With 10000 bytes
    // written and 8192 read back, the message carries -1808. Lengths are compared, not the bytes
    // themselves.
    if (reader.GetTotalBytesRead() != totalBytesWritten) {
        CV_THROW_FORMAT(xFileDecompressFailed, "Failed to verify newly created archive \"%s\": %s (%d)",
                        archiveName.GetString(), "it does not hold the bytes that were written",
                        static_cast<int>(reader.GetTotalBytesRead() - totalBytesWritten));
    }
}
