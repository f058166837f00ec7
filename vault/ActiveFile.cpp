// The file version record of the vault engine (see ActiveFile.h).
#include "ActiveFile.h"

#include "CVException.h"

namespace {

const unsigned long kReviveMark = 1UL << 63;

}  // namespace

// Clear leaves the device numbers and links alone, so they get their first values here.
ActiveFile::ActiveFile() : deviceID(0), deviceFileID(0), m_Next{nullptr}, m_Prev{nullptr}, blockIDs(0, 50, 25)
{
    Clear();
}

void ActiveFile::Clear()
{
    blockIDs.Clear();
    metadata.Empty();
    fileName.Empty();
    blockData.Empty();
    fileID = 0;
    directoryID = 0;
    size = 0;
    dataOffset = 0;
    fileType = 0;
    lastModified = 0;
    addedInBackupID = 0;
    backupJobID = 0;
}

void ActiveFile::AddBlock(long blockID, bool revive)
{
    // A negative id already has bit 63 set and would read back as marked, so it is refused before
    // the mark is added.
    CV_ASSERT(blockID >= 0);
    unsigned long stored = static_cast<unsigned long>(blockID);
    if (revive) {
        stored |= kReviveMark;
    }
    // Id 5 with revive is kept as 0x8000000000000005, a negative long; GetBlockID masks it back to
    // 5.
    blockIDs.Append(static_cast<long>(stored));
}

long ActiveFile::GetBlockID(int index, bool& revive) const
{
    const unsigned long stored = static_cast<unsigned long>(blockIDs.GetAt(index));
    revive = (stored & kReviveMark) != 0;
    return static_cast<long>(stored & ~kReviveMark);
}
