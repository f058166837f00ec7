// The id counters of the vault database: blocks, files and chunks take their ids from counters
// of the BackupDB object rather than from SQLite's row numbering, because an id is needed
// before its row is written (a chunk is named and uploaded under its id, its blocks are packed
// under theirs, and the rows follow in one transaction).
//
// A counter starts from the largest id of its table and then only grows: ids taken by a run that
// was rolled back are not handed out again, so a chunk object uploaded under such an id is never
// overwritten by another. When a different file is opened (a newer copy downloaded over the
// local one), each counter is moved past that file's largest id at its first use, so that no id
// of the vault, and so no chunk object name, is handed out a second time.
#include "BackupDB.h"
#include "CVException.h"

int64_t BackupDB::GetNextIDHelper(int slot, int64_t& counter)
{
    VAutoMutex lock(this);
    if (counter == -1) {
        SqlStatement statement(GetStatement(slot));
        if (statement.Step()) {
            // max() of an empty table is NULL.
            counter = statement.GetInt64Column(0, 0) + 1;
        } else {
            counter = 1;
        }
    } else {
        ++counter;
    }
    return counter;
}

int64_t BackupDB::NextIDAfterOpen(int slot, int64_t& counter, bool& checkedSinceOpen)
{
    VAutoMutex lock(this);
    try {
        if (!checkedSinceOpen && counter != -1) {
            int64_t fromTable = -1;
            GetNextIDHelper(slot, fromTable);
            if (fromTable > counter + 1) {
                counter = fromTable - 1;
            }
        }
        checkedSinceOpen = true;
        return GetNextIDHelper(slot, counter);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

int64_t BackupDB::GetNextBlockID()
{
    return NextIDAfterOpen(kSqlMaxBlockID, m_NextBlockID, m_BlockIDChecked);
}

int64_t BackupDB::GetNextFileID()
{
    return NextIDAfterOpen(kSqlMaxFileID, m_NextFileID, m_FileIDChecked);
}

int64_t BackupDB::GetNextChunkID()
{
    return NextIDAfterOpen(kSqlMaxChunkID, m_NextChunkID, m_ChunkIDChecked);
}

int32_t BackupDB::GetLastBackupID()
{
    VAutoMutex lock(this);
    try {
        int64_t counter = -1;
        return static_cast<int32_t>(GetNextIDHelper(kSqlMaxBackupID, counter) - 1);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}
