// BackupJobEvents: how a backup search, file by file or in a vault, hands its result to whoever
// asked for it. The service's event sink and the monitor implement it; the jobs and the vault
// engine call it from their search threads.
#pragma once

class BackupThreadSearchData;
class DeletedFileList;

class BackupJobEvents {
public:
    virtual ~BackupJobEvents() = default;

    // The result of a search: every local file a run would back up, and every remote file or
    // folder that no longer exists locally. The receiver owns both lists from here on and
    // deletes them (either may be null). bucketID is the disk's, backupJobID the job's, and
    // notifyParam the requester's value handed back unchanged. Called on the search's thread.
    virtual void OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int bucketID,
                                  int backupJobID, int notifyParam) = 0;
};
