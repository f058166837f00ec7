// ActiveFile: one file version as the vault engine handles it, the file being backed up or a
// file being restored, with the ids of its blocks in stream order. The fields are the columns
// of the file version's row in the vault database; a backup fills them and commits them, a
// restore reads them back.
//
// Block ids are positive. An id kept with bit 63 set marks a block that was found in the vault
// database already scheduled for removal (its cleanup index is not the current one): committing
// the file takes it back into use. AddBlock and GetBlockID set and strip that bit.
//
// Not here: the database work (BackupDB) and the stream itself (the boundary function). A
// plain record without locking, used by one thread at a time; restores keep records in a
// VelmorList (link pair 0).
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VelmorArray.h"

class ActiveFile {
public:
    // Empty texts and block list, every number 0 (deviceID and deviceFileID included).
    ActiveFile();
    ActiveFile(const ActiveFile&) = delete;
    ActiveFile& operator=(const ActiveFile&) = delete;

    // Empties the block list and the texts and sets the numbers to 0; deviceID and
    // deviceFileID are left alone (they are always set before use).
    void Clear();
    // Appends a block id (positive: a negative one throws xAssertFailed), marked when revive.
    void AddBlock(long blockID, bool revive);
    int GetBlockCount() const { return blockIDs.Count(); }
    // The id at index without the mark, and whether it was marked; 0 (not marked) outside the
    // list.
    long GetBlockID(int index, bool& revive) const;

    int64_t fileID;           // "fileid"
    int64_t directoryID;      // "directoryid"
    int64_t deviceID;         // "deviceid": the local file's device number
    int64_t deviceFileID;     // "devicefileid": the local file's inode number
    CStr metadata;            // "metadata": key/value text (CStr::SetKV form)
    CStr fileName;            // "filename": the name within its directory
    CStr blockData;           // "blockdata": the whole stream of a file stored inline (at most 99 bytes)
    int64_t size;             // "size": bytes of the backup stream (bulk metadata and data)
    int64_t dataOffset;       // "dataoffset": bytes of bulk metadata at the start of the stream
    int32_t fileType;         // "type": BackupFileType bits, 1 directory, 2 symbolic link, 4 special; 0 regular
    int64_t lastModified;     // "lastmodified"
    int32_t addedInBackupID;  // "addedinbackupid": the backup that stored this version
    int32_t backupJobID;      // "backupjobid"

    // Link pair 0 of VelmorList.
    ActiveFile* m_Next[1];
    ActiveFile* m_Prev[1];

private:
    VelmorBasicArray<long> blockIDs;
};
