// BackupInfo and BackupStats: the records in which the vault database answers the listing of a
// vault's complete backups and the statistics of a vault. Plain values; they carry no lock and
// are filled by BackupDB (GetBackupList, GetBackupStats).
#pragma once

#include <cstdint>

// One complete backup of a vault; kept on a VelmorList (link pair 0).
struct BackupInfo {
    int32_t backupID = 0;
    int64_t startTime = 0;  // seconds since 1970

    BackupInfo* m_Next[1] = {nullptr};
    BackupInfo* m_Prev[1] = {nullptr};
};

// The statistics of a vault. "Current" file versions are those of the newest backup of their job
// and those kept for ever; "current" blocks are only those a current version uses.
struct BackupStats {
    BackupStats() { Clear(); }
    BackupStats(const BackupStats&) = default;
    BackupStats& operator=(const BackupStats&) = default;

    void Clear()
    {
        currentBackupFiles = 0;
        oldBackupFiles = 0;
        currentBackupTotalSize = 0;
        oldBackupTotalSize = 0;
        currentBackupBlockSize = 0;
        oldBackupBlockSize = 0;
        garbageSize = 0;
    }

    int32_t currentBackupFiles;
    int32_t oldBackupFiles;
    int64_t currentBackupTotalSize;  // stored sizes, leading metadata included
    int64_t oldBackupTotalSize;
    int64_t currentBackupBlockSize;
    int64_t oldBackupBlockSize;
    int64_t garbageSize;  // bytes of the chunks' garbage blocks
};
