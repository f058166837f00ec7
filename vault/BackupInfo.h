// BackupInfo and BackupStats: the records in which the vault database answers the listing of a
// vault's complete backups and the statistics of a vault, and their XML forms, in which the
// service hands them to the monitor. BackupDB fills them (GetBackupList, GetBackupStats); the
// vault engine serves them (BlockBackupManagerListings.cpp).
//
// A backup, one element on one line, the start time's low 32 bits in decimal:
//
//     <backupInfo backupID='%d' startTime='%d' />
//
// The backup list of "mgr.GetBackupList" is "<backupList>", one such element per backup
// (newest first), "</backupList>", without blanks or line breaks. Reading a list takes every
// child element of the root whatever its name; a missing attribute reads as 0. A negative start
// time (from -2^31) reads as the time after January 2038 whose low 32 bits it holds.
//
// The statistics, appended inside the "value" element of an RPC object parameter, with two
// blanks before "/>":
//
//     <backupStats currentBackupFiles='%d' oldBackupFiles='%d' currentBackupTotalSize='%ld'
//      oldBackupTotalSize='%ld' currentBackupBlockSize='%ld' oldBackupBlockSize='%ld'
//      garbageSize='%ld'  />
//
// Plain values with no lock.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VXRSerializer.h"
#include "VelmorList.h"

class VXMLElement;

// One complete backup of a vault; kept on a VelmorList (link pair 0).
struct BackupInfo {
    int32_t backupID = 0;
    int64_t startTime = 0;  // seconds since 1970

    // Appends the element "backupInfo".
    void SaveToXML(CStr& out) const;
    // Reads "backupID" and "startTime" (decimal; absent: 0). A null element throws
    // xAssertFailed.
    void LoadFromXML(VXMLElement* element);

    BackupInfo* m_Next[1] = {nullptr};
    BackupInfo* m_Prev[1] = {nullptr};
};

typedef VelmorList<BackupInfo> BackupInfoList;

// The root name of the backup list of "mgr.GetBackupList".
extern const char* const kBackupListName;

// Appends "<backupList>", each backup's element in list order and "</backupList>"; a null list
// writes an empty list.
void SaveBackupListToXML(BackupInfoList* list, CStr& out);
// A new list (the caller owns it and its items) of every child element of the text's root.
// Throws xXMLParseFailed "Unable to parse list: %s" when the text does not parse.
BackupInfoList* ParseBackupList(CStr& text);

// The statistics of a vault. "Current" file versions are those of the newest backup of their job
// and those kept for ever; "current" blocks are only those a current version uses.
struct BackupStats : public VXRDirectlySerializable {
    BackupStats() { Clear(); }
    BackupStats(const BackupStats& other) : VXRDirectlySerializable(other) { *this = other; }
    BackupStats& operator=(const BackupStats& other)
    {
        currentBackupFiles = other.currentBackupFiles;
        oldBackupFiles = other.oldBackupFiles;
        currentBackupTotalSize = other.currentBackupTotalSize;
        oldBackupTotalSize = other.oldBackupTotalSize;
        currentBackupBlockSize = other.currentBackupBlockSize;
        oldBackupBlockSize = other.oldBackupBlockSize;
        garbageSize = other.garbageSize;
        return *this;
    }
    ~BackupStats() override {}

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

    // Appends the element "backupStats".
    void SerializeTo(CStr& out) override;
    // Reads the child "backupStats" of `parent`; without one (or with a null parent) nothing
    // changes. Every field is set from its attribute, a missing one as 0.
    void DeserializeFrom(VXMLElement* parent) override;

    int32_t currentBackupFiles;
    int32_t oldBackupFiles;
    int64_t currentBackupTotalSize;  // stored sizes, leading metadata included
    int64_t oldBackupTotalSize;
    int64_t currentBackupBlockSize;
    int64_t oldBackupBlockSize;
    int64_t garbageSize;  // bytes of the chunks' garbage blocks
};
