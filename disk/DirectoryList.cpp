// DirectoryList: arena entries, lookups, resource-fork folding, duplicate removal, the
// point-in-time filter and the RPC form drawn in the header.
#include "DirectoryList.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CVException.h"
#include "CorvaneSupport.h"
#include "RPCStructMembers.h"
#include "VelmorXML.h"

namespace {

// Builds listings of directory entries, reshapes them and carries them over RPC. AddEntry and
// CopyEntry place entries in the listing's arena and link them into the inherited list;
// DeleteEntry unlinks and destroys them. RemoveDuplicates folds resource forks, then sorts,
// because its single pass compares neighbours only. Passes that drop entries walk with a removal
// cursor, while the read-only ones follow m_Next[0]. SerializeTo and DeserializeFrom share one set
// of member names, so a renamed member must change in both.
const int kListingBlockSize = 4000;

// Paths that differ only in case compare equal, so this order does not settle which of them comes
// first.
int CompareByPathIgnoringCase(DirectoryEntry** a, DirectoryEntry** b)
{
    return strcasecmp((*a)->GetPath(), (*b)->GetPath());
}

// Files before directories; within one kind by original name, byte for byte.
int CompareByKindAndOriginalName(DirectoryEntry** a, DirectoryEntry** b)
{
    // Kind outranks name, so a file and a directory of one name never compare equal, and
    // RemoveDuplicates finds entries of the same kind and name side by side.
    if ((*a)->isDirectory != (*b)->isDirectory) {
        return (*a)->isDirectory ? 1 : -1;
    }
    return strcmp((*a)->GetOriginalFileNameFromPath(), (*b)->GetOriginalFileNameFromPath());
}

// The time by which two versions of one name are compared.
int64_t VersionTime(const DirectoryEntry* entry)
{
    if (entry->isDirectory) {
        return entry->modifiedTime;
    }
    return entry->GetLocalModifiedTime(entry->modifiedTime);
}

}  // namespace

DirectoryList::DirectoryList() : m_Allocator(kListingBlockSize) {}

DirectoryList::~DirectoryList()
{
    // This body runs before m_Allocator is destroyed, so the entries' destructors still find their
    // arena memory. Leaving it to the base class would be too late, since members are destroyed
    // before bases.
    Clear(true);
}

void DirectoryList::DeleteEntry(DirectoryEntry* entry)
{
    // Unlinking needs the entry's own links, so it must come before the destructor ends the
    // entry's life.
    Remove(entry);
    delete entry;
}

DirectoryEntry* DirectoryList::AddEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime,
                                        int32_t blockSize, bool atFront)
{
    // The arena is passed twice: once to place the object itself, once to the constructor for the
    // entry's texts.
    DirectoryEntry* entry =
        new (&m_Allocator) DirectoryEntry(path, isDirectory, size, modifiedTime, blockSize, &m_Allocator);
    if (atFront) {
        PutFront(entry);
    } else {
        PutRear(entry);
    }
    return entry;
}

DirectoryEntry* DirectoryList::CopyEntry(const DirectoryEntry* entry)
{
    // The copy is built with this listing's arena, so it can outlive the listing it came from. The
    // entry is dereferenced and must not be null.
    DirectoryEntry* copy = new (&m_Allocator) DirectoryEntry(*entry, &m_Allocator);
    PutRear(copy);
    return copy;
}

void DirectoryList::CopyFrom(const DirectoryList* list)
{
    if (list == nullptr) {
        return;
    }
    // Counted, so that copying a listing into itself ends after its original entries.
    int remaining = list->Count();
    // With three entries copied into their own list, the step after the third leads to the first
    // copy, but remaining is 0 by then and ends the walk.
    for (DirectoryEntry* entry = list->GetFirst(); entry != nullptr && remaining > 0; entry = entry->m_Next[0]) {
        CopyEntry(entry);
        --remaining;
    }
}

DirectoryEntry* DirectoryList::FindEntryInList(const char* path) const
{
    if (path == nullptr) {
        return nullptr;
    }
    // The match is case-sensitive and walks from the front, so it does not depend on the list
    // being sorted.
    for (DirectoryEntry* entry = GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (strcmp(entry->GetPath(), path) == 0) {
            return entry;
        }
    }
    return nullptr;
}

DirectoryEntry* DirectoryList::FindFilenameInList(const char* name) const
{
    if (name == nullptr) {
        return nullptr;
    }
    for (DirectoryEntry* entry = GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        // For "/a/b.txt" the compared text is "b.txt". A path ending in "/" has an empty name and
        // matches only an empty `name`.
        const char* slash = strrchr(entry->GetPath(), '/');
        if (slash != nullptr && strcmp(slash + 1, name) == 0) {
            return entry;
        }
    }
    return nullptr;
}

void DirectoryList::Sort()
{
    LargeSort(&CompareByPathIgnoringCase);
}

void DirectoryList::CondenseResourceForks()
{
    // Every entry's name (after its last "/") once, so that each "._" companion finds its owner
    // without a walk of the whole listing: a listing of n files with companions stays linear.
    // Entries of one name keep their listing order, and a dropped companion leaves the index,
    // so each look-up answers what FindFilenameInList would at that moment.
    std::unordered_map<std::string_view, std::vector<DirectoryEntry*>> byName;
    for (DirectoryEntry* entry = GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        const char* slash = strrchr(entry->GetPath(), '/');
        if (slash != nullptr) {
            // The key views the path text of the first entry pushed under the name. That entry may
            // be dropped while others of its name remain, so the index relies on path text staying
            // in the arena after its entry is destroyed.
            byName[slash + 1].push_back(entry);
        }
    }
    DirectoryEntry* cursor = nullptr;
    for (DirectoryEntry* entry = BeginRemovalIteration(cursor); entry != nullptr;
         entry = NextRemovalIteration(cursor)) {
        const char* name = entry->GetFileNameFromPath();
        if (entry->isDirectory || strncmp(name, "._", 2) != 0) {
            continue;
        }
        // "._a.txt" looks up "a.txt". Names left without entries are erased from the index below,
        // so a found vector is never empty and front() is the earliest entry in listing order.
        auto found = byName.find(name + 2);
        DirectoryEntry* owner = found != byName.end() ? found->second.front() : nullptr;
        if (owner != nullptr && !owner->isDirectory) {
            owner->hasResourceFork = true;
        } else if (owner != nullptr || !IsArchiveResourceFork(name)) {
            continue;
        }
        const char* slash = strrchr(entry->GetPath(), '/');
        if (slash != nullptr) {
            // An entry with a slash was indexed once and leaves the index only here, so both this
            // look-up and the std::find below succeed. Keeping the index current matters for
            // nested names: once "._a" has been dropped, "._._a" must no longer find it as an
            // owner.
            auto own = byName.find(slash + 1);
            std::vector<DirectoryEntry*>& named = own->second;
            named.erase(std::find(named.begin(), named.end(), entry));
            if (named.empty()) {
                byName.erase(own);
            }
        }
        // The cursor may hold the owner, never this entry, so deleting it is safe here.
        DeleteEntry(entry);
    }
}

void DirectoryList::RemoveDuplicates()
{
    // Folding must see the incoming order. If directory "a" is listed before file "a", the
    // directory is taken as owner and "._a" stays; after a files-first sort the file would take it
    // instead.
    CondenseResourceForks();
    LargeSort(&CompareByKindAndOriginalName);
    DirectoryEntry* previous = nullptr;
    CStr previousName;
    DirectoryEntry* cursor = nullptr;
    for (DirectoryEntry* entry = BeginRemovalIteration(cursor); entry != nullptr;
         entry = NextRemovalIteration(cursor)) {
        CStr name = entry->GetOriginalFileNameFromPath();
        if (previous != nullptr && previous->isDirectory == entry->isDirectory && name == previousName) {
            // Versions sorted with times 10, 30, 20 end as 30 alone: 30 replaces 10, then 20 is
            // dropped. The continue leaves `previous` on the survivor, so the next entry is
            // compared with that and not with a deleted one.
            if (VersionTime(entry) < VersionTime(previous)) {
                DeleteEntry(entry);
                continue;
            }
            DeleteEntry(previous);
        }
        previous = entry;
        previousName = name;
    }
}

void DirectoryList::Filter(int64_t time)
{
    DirectoryEntry* cursor = nullptr;
    for (DirectoryEntry* entry = BeginRemovalIteration(cursor); entry != nullptr;
         entry = NextRemovalIteration(cursor)) {
        if (entry->isDirectory) {
            continue;
        }
        bool resourceFork = false;
        int64_t archiveTime = 0;
        bool drop;
        if (IsArchiveFile(entry->GetFileNameFromPath(), &resourceFork, &archiveTime, nullptr)) {
            // Written at or before `time` and archived (replaced) at or after it.
            const int64_t written = entry->GetBackupTime(entry->GetLocalModifiedTime(entry->GetLocalCreateTime(0)));
            // With time 100, a version written at 80 stays if archived at 120 and goes if archived
            // at 90; one written at 110 goes in either case.
            drop = written > time || archiveTime < time;
        } else {
            // Both limits are inclusive: at time 100, a file modified at 100 and a version
            // archived at 100 both stay, so one name can still have two entries after filtering.
            drop = entry->modifiedTime > time;
        }
        if (drop) {
            DeleteEntry(entry);
        }
    }
}

void DirectoryList::SerializeTo(CStr& out)
{
    VXRSerializer serializer(&out);
    CStr encodedAttributes;
    serializer.ArrayStart();
    for (DirectoryEntry* entry = GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        serializer.ValueStart();
        serializer.StructStart();
        serializer.StructMember("fileName", entry->GetPath());
        serializer.StructMember("isDirectory", entry->isDirectory);
        // The cast selects the written form: long goes out as the "_i8:N" string and int as a
        // plain int, so changing a cast changes the RPC form.
        serializer.StructMember("fileSize", static_cast<long>(entry->size));
        serializer.StructMember("modifiedTime", static_cast<long>(entry->modifiedTime));
        serializer.StructMember("blockSize", static_cast<int>(entry->blockSize));
        entry->attributes.GetEncodedKVPairs(encodedAttributes);
        serializer.StructMember("attributes", encodedAttributes.GetString());
        serializer.StructEnd();
        serializer.ValueEnd();
    }
    serializer.ArrayEnd();
}

void DirectoryList::DeserializeFrom(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    VXMLElement* data = MoveToArrayData(element);
    if (data == nullptr) {
        CV_THROW(xXMLParseFailed, "Malformed directory listing: it is not an array");
    }
    for (VXMLElement* item = data->children.GetFirst(); item != nullptr; item = item->m_Next[0]) {
        VXMLElement* structElement = item->GetChildByName("struct");
        if (structElement == nullptr) {
            CV_THROW(xXMLParseFailed, "Malformed directory listing: an entry is not a struct");
        }
        // Declared inside the loop so that a member missing from one struct gets its default and
        // not the previous entry's value.
        CStr path;
        bool isDirectory = false;
        int64_t size = 0;
        int64_t modifiedTime = 0;
        int32_t blockSize = 0;
        CStr attributes;
        ForEachRPCStructMember(structElement, "directory listing entry", [&](const char* name, VXMLElement* value) {
            if (strcmp(name, "fileName") == 0) {
                path = DeserializeString(value);
            } else if (strcmp(name, "isDirectory") == 0) {
                isDirectory = DeserializeBool(value);
            } else if (strcmp(name, "fileSize") == 0) {
                size = DeserializeInt64(value);
            } else if (strcmp(name, "modifiedTime") == 0) {
                modifiedTime = DeserializeInt64(value);
            } else if (strcmp(name, "blockSize") == 0) {
                blockSize = DeserializeInt(value);
            } else if (strcmp(name, "attributes") == 0) {
                attributes = DeserializeString(value);
            }
        });
        // The entry is added only after its whole struct has been read, so a failing member leaves
        // no half-filled entry behind.
        DirectoryEntry* entry = AddEntry(path, isDirectory, size, modifiedTime, blockSize);
        entry->attributes.SetKVPairs(attributes);
    }
}

void DeleteDirectoryList(DirectoryList* list)
{
    delete list;
}
