// The records of a vault's listed objects (see BackupDatabaseInfo.h).
#include "BackupDatabaseInfo.h"

#include <cstring>

#include "CVException.h"

// A null GUID becomes empty text, so CanMerge needs no null check. The count starts at 1 because
// each new record stands for one listed piece.
BackupDatabaseInfo::BackupDatabaseInfo(const char* vaultGUID_, int32_t backupID_, int64_t size_)
    : vaultGUID(vaultGUID_ != nullptr ? vaultGUID_ : ""), backupID(backupID_), size(size_), pieceCount(1),
      hasJournal(false), m_Next{nullptr}, m_Prev{nullptr}
{
}

bool BackupDatabaseInfo::CanMerge(const BackupDatabaseInfo& other) const
{
    // Equal lengths are checked first, which keeps memcmp inside both texts; the comparison is
    // case-sensitive.
    return backupID == other.backupID && vaultGUID.GetLength() == other.vaultGUID.GetLength() &&
           memcmp(vaultGUID.GetString(), other.vaultGUID.GetString(), vaultGUID.GetLength()) == 0;
}

void BackupDatabaseInfo::MergeWith(const BackupDatabaseInfo& other)
{
    // Checked before any field changes, so a refused merge leaves the sums intact.
    CV_ASSERT(CanMerge(other));
    size += other.size;
    // Counts one piece whatever other.pieceCount holds, so merge single-piece records: 100, 100
    // and 40 bytes give size 240, count 3.
    pieceCount += 1;
}

BackupGCJournalInfo::BackupGCJournalInfo(const char* vaultGUID_, int32_t backupID_, int64_t size_)
    : vaultGUID(vaultGUID_ != nullptr ? vaultGUID_ : ""), backupID(backupID_),
      size(size_), m_Next{nullptr}, m_Prev{nullptr}
{
}

ChunkFileInfo::ChunkFileInfo(const char* vaultGUID_, int64_t chunkNumber_, int64_t size_)
    : vaultGUID(vaultGUID_ != nullptr ? vaultGUID_ : ""), chunkNumber(chunkNumber_),
      size(size_), m_Next{nullptr}, m_Prev{nullptr}
{
}

namespace {

template <class List> void DeleteList(List*& list)
{
    if (list == nullptr) {
        return;
    }
    // The records must go first, while the list still links them.
    list->Clear(true);
    delete list;
    // Clears the caller's own pointer, so a repeated call returns early.
    list = nullptr;
}

}  // namespace

void DeleteBackupDatabaseList(BackupDatabaseInfoList*& list)
{
    DeleteList(list);
}

void DeleteBackupGCJournalList(BackupGCJournalInfoList*& list)
{
    DeleteList(list);
}

void DeleteChunkFileList(ChunkFileInfoList*& list)
{
    DeleteList(list);
}
