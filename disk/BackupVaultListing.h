// BackupVaultListing: finds the information objects of backup vaults ("BACKUPS/NAMES/...") in a
// disk's storage and reads them into BackupVaultInfo records.
//
// Apart from the disk's other vault operations so that the vault engine and the tests can list
// vaults straight from a storage request, without a disk object.
//
// Not here: the name formats (BackupUtil.h). Any thread, as the storage request allows.
#pragma once

#include "CStrMgr.h"

class BackupVaultInfo;
class BackupVaultInfoList;
class BaseStorageRequest;

namespace backupvaultlisting {

// A new BackupVaultInfoList (owned by the caller, with its records) of every information object
// under "BACKUPS/NAMES/"; names that do not read are skipped with the debug line "Failed to
// parse backup name". Storage failures propagate.
BackupVaultInfoList* ListBackupVaults(BaseStorageRequest* storage);
// The record of the first information object of the vault, or null when there is none.
BackupVaultInfo* FindBackupVault(BaseStorageRequest* storage, const char* vaultGUID);
// The name of the object FindBackupVault reads, or an empty text when there is none.
CStr FindBackupVaultObjectName(BaseStorageRequest* storage, const char* vaultGUID);
// A new record read from an information object's name; xInvalidFilename "Invalid backup name: %s"
// for anything else.
BackupVaultInfo* ParseBlockBackupName(const char* objectName);

}  // namespace backupvaultlisting
