// The records a 2.0-layout disk returns when it lists a backup vault's objects: one backup
// database (all its pieces merged into one record), one piece of a garbage-collection journal,
// and one chunk. Each kind travels in its own heap list; the caller owns the list and its
// records and frees both with the matching Delete function.
//
// Not here: the vault's description (BackupVaultInfo.h), the object names (BackupUtil.h) and
// the listing itself (the disk's vault operations). Plain records without locking.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorList.h"

// One backup database of a vault: the sum over its pieces.
class BackupDatabaseInfo {
public:
    // A record of one piece: piece count 1, no journal.
    BackupDatabaseInfo(const char* vaultGUID, int32_t backupID, int64_t size);

    // True when both describe the same backup of the same vault.
    bool CanMerge(const BackupDatabaseInfo& other) const;
    // Adds the other record's size and one piece; records that cannot merge throw xAssertFailed.
    void MergeWith(const BackupDatabaseInfo& other);

    CStr vaultGUID;
    int32_t backupID;
    int64_t size;        // bytes over all pieces
    int32_t pieceCount;  // pieces listed
    bool hasJournal;     // a garbage-collection journal of the same backup exists

    BackupDatabaseInfo* m_Next[1];
    BackupDatabaseInfo* m_Prev[1];
};

// One piece of a garbage-collection journal (every piece is a record of its own).
class BackupGCJournalInfo {
public:
    BackupGCJournalInfo(const char* vaultGUID, int32_t backupID, int64_t size);

    CStr vaultGUID;
    int32_t backupID;
    int64_t size;

    BackupGCJournalInfo* m_Next[1];
    BackupGCJournalInfo* m_Prev[1];
};

// One chunk object of a vault.
class ChunkFileInfo {
public:
    ChunkFileInfo(const char* vaultGUID, int64_t chunkNumber, int64_t size);

    CStr vaultGUID;
    int64_t chunkNumber;
    int64_t size;

    ChunkFileInfo* m_Next[1];
    ChunkFileInfo* m_Prev[1];
};

// Classes rather than typedefs: the disk interface names them before they are defined.
class BackupDatabaseInfoList : public VelmorList<BackupDatabaseInfo, VNullMutex, 0> {};
class BackupGCJournalInfoList : public VelmorList<BackupGCJournalInfo, VNullMutex, 0> {};
class ChunkFileInfoList : public VelmorList<ChunkFileInfo, VNullMutex, 0> {};

// Each deletes the list with every record on it and sets the pointer to null; null is left alone.
void DeleteBackupDatabaseList(BackupDatabaseInfoList*& list);
void DeleteBackupGCJournalList(BackupGCJournalInfoList*& list);
void DeleteChunkFileList(ChunkFileInfoList*& list);
