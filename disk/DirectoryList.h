// DirectoryList: the listing of one remote directory of an online disk, as the disk layouts
// produce it, the directory cache keeps it and the monitor receives it over RPC; and the work
// on listings that the point-in-time ("snapshot") views of a disk are built from: folding
// resource forks into their files, keeping one version per name and filtering by time.
//
// Not here: the entries themselves (DirectoryEntry.h) and the disk operations that list.
//
// Memory: entries and their texts come from the listing's arena of 4000-byte blocks, so a
// listing of thousands of entries costs few allocations and goes in one step. Destroying the
// listing deletes every entry still on it (heap entries put on it by PutRear or PutFront
// included) and frees the arena. An entry dropped by CondenseResourceForks, RemoveDuplicates
// or Filter is destroyed at once; its memory stays in the arena until the listing goes, so a
// pointer to it held elsewhere still reads its path (its attributes are gone).
//
// RPC form (the direct route of VXRSerializer.h; one line, no white space): an array with one
// struct per entry, members in this order:
//
//     <array><data><value><struct>
//       <member><name>fileName</name><value><string>PATH</string></value></member>
//       <member><name>isDirectory</name><value><boolean>0|1</boolean></value></member>
//       <member><name>fileSize</name><value><string>_i8:N</string></value></member>
//       <member><name>modifiedTime</name><value><string>_i8:N</string></value></member>
//       <member><name>blockSize</name><value><int>N</int></value></member>
//       <member><name>attributes</name><value><string>k-+-v-+-...</string></value></member>
//     </struct></value>...</data></array>
//
// "attributes" holds every key and every value followed by "-+-" (empty when there are none).
// Reading takes members in any order, ignores unknown ones and leaves missing ones empty,
// false or 0. The form comes from the other side of the RPC boundary: a malformed one fails
// with a CVException, and entries read before the fault stay in the listing.
//
// No lock: one thread uses a listing at a time; listings pass between threads by handing over
// ownership. A listing returned by a disk operation belongs to the caller.
#pragma once

#include <cstdint>

#include "BlockAllocator.h"
#include "CStrMgr.h"
#include "DirectoryEntry.h"
#include "VXRSerializer.h"
#include "VelmorList.h"

class VXMLElement;

class DirectoryList : public VelmorList<DirectoryEntry, VNullMutex, 0>, public VXRDirectlySerializable {
public:
    DirectoryList();
    ~DirectoryList() override;
    DirectoryList(const DirectoryList&) = delete;
    DirectoryList& operator=(const DirectoryList&) = delete;

    // A new entry in the arena, at the front when `atFront`, else at the rear.
    DirectoryEntry* AddEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize,
                             bool atFront = false);
    // Appends an arena copy of the entry, and returns it.
    DirectoryEntry* CopyEntry(const DirectoryEntry* entry);
    // Appends arena copies of every entry of `list`, in its order.
    void CopyFrom(const DirectoryList* list);

    // The first entry whose full path equals `path`, or null.
    DirectoryEntry* FindEntryInList(const char* path) const;
    // The first entry whose text after its last "/" equals `name`, or null (an entry without
    // "/" never matches).
    DirectoryEntry* FindFilenameInList(const char* name) const;

    // Ascending by full path, ignoring case.
    void Sort();

    // Folds every "._name" file into the file "name" beside it (setting its resource-fork
    // flag) and drops it; also drops an archived resource fork ("._ARCHIVE...-") that has no
    // file. A "._" entry beside a directory of the same name, or beside nothing, stays.
    void CondenseResourceForks();
    // Keeps one entry per original name (archive prefix taken off) and kind: the newest, by
    // the "mtime" attribute of files (their stored time when absent) and the stored time of
    // directories; of two equal times the one that sorts second. Condenses resource forks
    // first; leaves the listing sorted files first, then by original name.
    void RemoveDuplicates();
    // The listing as it stood at `time`: drops every file written after it and every archived
    // version that was archived before it or written after it. Directories stay.
    void Filter(int64_t time);

    void SerializeTo(CStr& out) override;
    // Appends one rear entry per struct of the RPC array in the "value" element. Failures
    // (xXMLParseFailed): the value is not an array, an array item is not a struct, a member
    // lacks its name or value; a member value of the wrong type fails with the reader's code.
    void DeserializeFrom(VXMLElement* element) override;

    BlockAllocator* GetAllocator() { return &m_Allocator; }

private:
    void DeleteEntry(DirectoryEntry* entry);

    BlockAllocator m_Allocator;
};

// Deletes a listing with its entries; null is ignored.
void DeleteDirectoryList(DirectoryList* list);
