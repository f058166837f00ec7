// DeletedFileList: the paths on the online disk that a backup search found without a local
// file any more, for one job of one disk. The search hands the list to the monitor (inside the
// "backupFileList" event), the user picks what goes, and the job's cleanup deletes what comes
// back. The paths are remote paths of the disk, never local ones.
//
// XML form (one line; the path through XMLEncode, so bytes that are not UTF-8 and control
// characters survive as escapes):
//
//     <deletedFileList bucketID="%d" backupJobID="%d">
//       <file isDir="1|0" path="%s" />                     one per entry, in list order
//     </deletedFileList>
//
// Reading takes the two numbers from the element and, from every child element whatever its
// name, "path" (absent: empty) and "isDir" (a number; not 0 is a folder), appending entries.
//
// Memory: entries and their paths live in the list's arena of 16 KiB blocks and go with it.
// Threads: one owner at a time; no lock.
#pragma once

#include <cstdint>

#include "BlockAllocator.h"
#include "CStrMgr.h"
#include "VelmorList.h"

class VXMLElement;

// One deleted path; in the owning list's arena.
struct DeletedFileInfo {
    char* path;
    bool isDir;
    DeletedFileInfo* m_Next[1];
    DeletedFileInfo* m_Prev[1];
};

class DeletedFileList {
public:
    DeletedFileList(int bucketID, int backupJobID);
    virtual ~DeletedFileList();
    DeletedFileList(const DeletedFileList&) = delete;
    DeletedFileList& operator=(const DeletedFileList&) = delete;

    // Reads the element (see above), appending its entries; nothing in it is refused.
    virtual void LoadFromXML(VXMLElement* element);
    // Appends the XML form.
    virtual void SaveToXML(CStr& out);

    // Appends an entry with a copy of the path (null: empty). Throws xFailed when the arena
    // cannot grow, rather than lose the entry.
    void AddDeletedFile(const char* path, bool isDir);
    int Count() const { return entries.Count(); }

    int bucketID;
    int backupJobID;
    VelmorList<DeletedFileInfo, VNullMutex, 0> entries;

private:
    BlockAllocator m_Pool;
};
