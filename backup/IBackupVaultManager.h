// IBackupVaultManager: what the vault-backed backup job asks of its disk's manager. The disk
// manager lives in a higher library; it implements this interface and hands itself to every
// vault job it creates. Nothing here opens a vault: the manager does.
//
// Ownership: each start operation takes the settings copy it is given, in every outcome (the
// queued operation owns it, or the manager deletes it when nothing was queued).
#pragma once

class BackupJobConfig;
class BackupJobEvents;

class IBackupVaultManager {
public:
    // False when the disk has no vault GUID, the vault cannot be opened, or it belongs to another
    // computer; the manager reports why.
    virtual bool CheckBackupVaultOwnership() = 0;
    // Opens the vault engine of vaultGUID and queues a backup run with the settings copy; false
    // (reported) when the vault cannot be opened.
    virtual bool StartBlockBackup(const char* vaultGUID, BackupJobConfig* copy) = 0;
    // The same for a search whose result goes to `events` with `notifyParam`.
    virtual bool StartBlockBackupSearch(const char* vaultGUID, BackupJobConfig* copy, BackupJobEvents* events,
                                        int notifyParam) = 0;

protected:
    ~IBackupVaultManager() = default;
};
