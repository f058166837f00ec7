// VelmorArk: compresses a local vault database file into an archive before it is uploaded, and
// expands a downloaded archive back into a database file. The formats are those of the three
// archivers (VZipArchiver, VGzArchiver, VBz2Archiver); which one writes follows the vault's
// compression method (0 zip, 1 gzip, 2 bzip2), and UnArchive recognises the format by the
// archive's first bytes.
//
// Guarantees of both operations:
// - The result appears under its final name only whole: it is written to a private temporary
//   file beside it ("<name>.tmp-XXXXXX"), flushed to the disk and renamed. On any failure the
//   temporary file is removed and nothing is left under the final name (a file that stood there
//   before is left as it was).
// - Data passes in pieces of at most 1 MiB; no file is ever held whole in memory.
// - Archive reads the new archive back before it is published (VArchiverBase::CloseArchive);
//   UnArchive refuses an archive that ends early or fails a check sum, so a damaged download is
//   an error, never a shortened database.
// - Names stored inside an archive are never used as paths: the content of every part goes to
//   the one destination file.
//
// Threads: no shared state; any thread may call them for different files.
#pragma once

#include "CStrMgr.h"
#include "VArchiverBase.h"

namespace VelmorArk {

// Writes the archive `destFilename` from the file `srcFilename` with `archiver` (newly made,
// closed), one part per `partSize` source bytes (or PartSize::Auto / PartSize::Single). Adds
// every source byte read to `bytesDone` as it goes. An empty source gives an archive of one
// empty part, which every reader expands to an empty file.
void ArchiveWith(VArchiverBase& archiver, const CStr& srcFilename, const CStr& destFilename, long& bytesDone,
                 int partSize);

template <class Archiver> void Archive(const CStr& srcFilename, const CStr& destFilename, long& bytesDone, int partSize)
{
    Archiver archiver;
    ArchiveWith(archiver, srcFilename, destFilename, bytesDone, partSize);
}

// Writes the content of the archive `srcFilename` (gzip, zip or bzip2, by its first bytes) to
// the file `destFilename`, which is created or replaced. Anything else is
// xFileDecompressFailed "Failed to read compressed local backup database (unknown compression
// type): <name>".
void UnArchive(const CStr& srcFilename, const CStr& destFilename);

}  // namespace VelmorArk
