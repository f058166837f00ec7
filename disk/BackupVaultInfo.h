// BackupVaultInfo: the description of one backup vault found on an online disk (which vault,
// which backup configuration and machine made it, the computer's name and a time stamp), and
// its XML form, in which the service hands vault lists to the monitor.
//
// The element, appended to the caller's text on one line, the four texts through XMLEncode and
// the time stamp's low 32 bits in decimal:
//
//     <backupVaultInfo backupGUID='%s' configGUID='%s' machineID='%s' computerName='%s' timeStamp='%d' />
//
// A list is "<name>", the element of each vault in list order, then "</name>"; the vault list
// of "mgr.GetBackupVaultList" is named "backupVaultList" and travels as the call's "return"
// text. Reading a list takes every child element of the root, whatever its name.
//
// Not here: finding vaults (the disk lists the information objects, whose names BackupUtil
// reads into these records) and deciding who owns one (the vault engine). A plain record with no
// locking; lists are BackupVaultInfoList (link pair 0), freed with DeleteBackupVaultList.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorList.h"

class VXMLElement;

class BackupVaultInfo {
public:
    // All texts empty, time stamp 0.
    BackupVaultInfo();
    BackupVaultInfo(const char* backupGUID, const char* configGUID, const char* machineID, const char* computerName,
                    int64_t timeStamp);
    // Copies every field; a copy is on no list, and assignment leaves the target's links alone.
    BackupVaultInfo(const BackupVaultInfo& other);
    BackupVaultInfo& operator=(const BackupVaultInfo& other);

    // Appends the element "backupVaultInfo".
    void SaveToXML(CStr& out) const;
    // Reads the attributes (names compared ignoring case): an absent text reads as empty, an
    // absent time stamp as 0. Every field is set. A null element throws xAssertFailed.
    void LoadFromXML(VXMLElement* element);

    CStr backupGUID;    // identity of the vault; its object names carry it
    CStr configGUID;    // the backup configuration that owns the vault
    CStr machineID;     // the machine that wrote it (its machine key)
    CStr computerName;  // the name of that computer
    int64_t timeStamp;  // the number carried in the information object's name; 0 when absent

    // Link pair 0 of VelmorList.
    BackupVaultInfo* m_Next[1];
    BackupVaultInfo* m_Prev[1];
};

class BackupVaultInfoList : public VelmorList<BackupVaultInfo, VNullMutex, 0> {};

// The name of the vault list sent by "mgr.GetBackupVaultList".
extern const char* const kBackupVaultListName;

// Appends "<listName>", each vault's element in list order and "</listName>". A null list
// writes an empty list.
void SaveBackupVaultListToXML(const char* listName, BackupVaultInfoList* list, CStr& out);
// A new list (the caller owns it and its records) with one record per child element of the
// root, in document order. Text that does not parse throws xXMLParseFailed
// "Unable to parse list: %s".
BackupVaultInfoList* ParseBackupVaultList(CStr& text);
// Deletes the list and every record on it, and sets the caller's pointer to null. A null
// pointer is left alone.
void DeleteBackupVaultList(BackupVaultInfoList*& list);
