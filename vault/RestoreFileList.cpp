// The restore list, its sharing of folder texts and its XML form (in RestoreFileList.h).
#include "RestoreFileList.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "CVException.h"
#include "StringArrayHelper.h"
#include "VelmorEncoding.h"
#include "VelmorUnicode.h"
#include "VelmorXML.h"

namespace {

const int kArenaBlockSize = 16384;

// The folder of a path without any separator; shared by all such entries and never written.
char kRootFolder[] = "/";

// A whole decimal number (an optional sign, then digits only) as strtoll reads it; false for
// anything else.
bool ReadWholeNumber(const char* text, int64_t& value)
{
    // strtoll leaves errno alone when it succeeds, so an ERANGE from some earlier call would
    // reject a good number if errno were not cleared first.
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 10);
    // The three tests catch text with no digits, text after the number ("12x"), and a value past
    // 64 bits, which strtoll would otherwise return cut to the limit. `value` is written only on
    // success.
    if (end == text || *end != 0 || errno == ERANGE) {
        return false;
    }
    value = number;
    return true;
}

// Decimal as strtoll reads it; what it cannot read counts as 0.
int64_t ReadNumberAttribute(VXMLElement* element, const char* name, const char* defaultValue)
{
    // Without an end pointer, trailing text is ignored: "12x" gives 12, "abc" gives 0, and a
    // number past 64 bits gives the nearest limit.
    return static_cast<int64_t>(strtoll(element->GetAttributeValue(name, defaultValue), nullptr, 10));
}

bool ReadFlagAttribute(VXMLElement* element, const char* name, const char* defaultValue)
{
    // Any number but 0 counts as true, "2" and "-1" included; the word "true" has no digits, reads
    // as 0 and so gives false.
    return ReadNumberAttribute(element, name, defaultValue) != 0;
}

// The string-table index held by an attribute; the entries before a bad one stay in the list.
// Every bad index (negative, past the table, not a number) fails alike, with the code a broken
// invariant has.
char* ReadPathIndex(VXMLElement* element, const char* name, const std::vector<char*>& strings)
{
    int64_t index = 0;
    // A missing attribute reads as index 0, the first string. The sign is tested before the cast
    // to size_t below, which would turn -1 into a huge index. With three strings, 0 to 2 pass,
    // while 3 and -1 throw.
    if (!ReadWholeNumber(element->GetAttributeValue(name, "0"), index) || index < 0 ||
        index >= static_cast<int64_t>(strings.size())) {
        CV_THROW(xAssertFailed, "idx < stringsArraySize");
    }
    return strings[static_cast<size_t>(index)];
}

}  // namespace

RestoreFileList::RestoreFileList()
    : restoreOptions(static_cast<BackupFileOptions>(0)), m_TotalSize(0), m_Arena(kArenaBlockSize),
      m_LastRemoteFolder(nullptr), m_LastLocalFolder(nullptr)
{
}

// The entries are plain records in the arena, which frees them with itself.
RestoreFileList::~RestoreFileList() {}

char* RestoreFileList::CopyText(const char* text)
{
    // StrDup hands back a shared constant for null; an entry's texts are always arena copies.
    return m_Arena.StrDup(text != nullptr ? text : "");
}

void RestoreFileList::ExtractPathParts(const char* fullPath, char*& folder, char*& name, char* lastFolder,
                                       char* lastName)
{
    CV_ASSERT(fullPath != NULL);
    // The first character alone picks the separator. A relative "a/b" is therefore searched for a
    // backslash, finds none, and ends up with the folder "/" and the name "a/b".
    const char separator = fullPath[0] == '/' ? '/' : '\\';
    const char* last = strrchr(fullPath, separator);
    if (last == nullptr) {
        folder = kRootFolder;
        name = CopyText(fullPath);
        return;
    }
    // The 1 keeps the separator in the folder: for "/home/a.txt" the last slash is at 5, so the
    // length is 6, the folder "/home/" and the name "a.txt". A path that ends in its separator
    // gets an empty name.
    const size_t folderLength = static_cast<size_t>(last - fullPath) + 1;
    // The lengths must agree first: they keep memcmp within lastFolder and stop "/home/" from
    // matching the start of a previous "/home/x/".
    if (lastFolder != nullptr && strlen(lastFolder) == folderLength &&
        memcmp(lastFolder, fullPath, folderLength) == 0) {
        folder = lastFolder;
    } else {
        folder = m_Arena.StrDupN(fullPath, folderLength);
    }
    const char* rest = fullPath + folderLength;
    name = lastName != nullptr && strcmp(lastName, rest) == 0 ? lastName : CopyText(rest);
}

void RestoreFileList::AddRestoreFile(const char* remoteFullPath, const char* localFullPath, bool isDir,
                                     bool hasResourceFork, int64_t lastModified, bool isLocalRestore, int64_t fileSize,
                                     SyncJob* job, bool rename, int index)
{
    char* remotePath;
    char* remoteName;
    char* localPath;
    char* localName;
    if (isDir) {
        remotePath = CopyText(remoteFullPath);
        localPath = CopyText(localFullPath);
        remoteName = CopyText("");
        localName = remoteName;
    } else {
        // The remote path is cut first because its name is offered to the local cut below, which
        // shares that text when both names are equal.
        ExtractPathParts(remoteFullPath, remotePath, remoteName, m_LastRemoteFolder, nullptr);
        ExtractPathParts(localFullPath, localPath, localName, m_LastLocalFolder, remoteName);
        // Only files update these two, so a folder entry between two files of one folder does not
        // end their sharing.
        m_LastRemoteFolder = remotePath;
        m_LastLocalFolder = localPath;
    }
    AddRestoreFile(remotePath, remoteName, localPath, localName, isDir, hasResourceFork, lastModified, isLocalRestore,
                   fileSize, job, rename, index);
}

void RestoreFileList::AddRestoreFile(char* remotePath, char* remoteName, char* localPath, char* localName, bool isDir,
                                     bool hasResourceFork, int64_t lastModified, bool isLocalRestore, int64_t fileSize,
                                     SyncJob* job, bool rename, int index)
{
    void* place = m_Arena.Alloc(sizeof(_RestoreFileInfo));
    if (place == nullptr) {
        throw std::bad_alloc();
    }
    // This form of new leaves the plain fields unset, so each one is assigned below; a field added
    // to the record needs its own line here. Nothing runs a destructor for the record either, so
    // its members must not need one.
    _RestoreFileInfo* entry = new (place) _RestoreFileInfo;
    entry->remotePath = remotePath;
    entry->remoteFileName = remoteName;
    entry->localPath = localPath;
    entry->localFileName = localName;
    entry->lastModified = lastModified;
    entry->hasResourceFork = hasResourceFork;
    entry->fileSize = fileSize;
    entry->isLocalRestore = isLocalRestore;
    entry->syncJob = job;
    entry->rename = rename;
    entry->selectionIndex = index;
    entry->isDirectory = isDir;
    entry->fileAttributes = 0;
    entry->storedMode = -1;
    entry->storedUid = -1;
    entry->storedGid = -1;
    entry->storedType = -1;
    entry->m_Next[0] = nullptr;
    entry->m_Prev[0] = nullptr;
    m_Files.PutRear(entry);
    // Two entries of INT64_MAX bytes are reported as INT64_MAX, and removing one still leaves
    // INT64_MAX; a sum cut at the limit would drop to 0.
    m_TotalSize += fileSize;
}

void RestoreFileList::RemoveFilesForIndex(int index)
{
    // The cursor carries the position, since the loop unlinks the entry it stands on.
    _RestoreFileInfo* cursor = nullptr;
    for (_RestoreFileInfo* entry = m_Files.BeginRemovalIteration(cursor); entry != nullptr;
         entry = m_Files.NextRemovalIteration(cursor)) {
        if (entry->selectionIndex == index) {
            m_Files.Remove(entry);
            // The size can still be read after the removal because the record stays in the arena.
            m_TotalSize -= entry->fileSize;
        }
    }
}

bool RestoreFileList::HasRestoreOption(BackupFileOptions options) const
{
    // Comparing with `options` asks for all the bits: with only bit 1 set, asking for 3 gives 1
    // and so false, where a test for nonzero would say true.
    return (restoreOptions & options) == options;
}

void RestoreFileList::Clear()
{
    m_Files.Clear(false);
    m_TotalSize = 0;
    // The shared folder texts die with the arena: the next entry must not compare with them.
    m_LastRemoteFolder = nullptr;
    m_LastLocalFolder = nullptr;
    // This comes last: the records and their links lie in the arena, so the list has to let go of
    // them first. Pointers to entries or texts taken earlier are invalid from here on.
    m_Arena.Reset(true);
}

int RestoreFileList::RestoreFileCompare(_RestoreFileInfo** a, _RestoreFileInfo** b)
{
    // Comparing the folder first brings the files of one folder together, in byte order and not by
    // any language's rules.
    int result = strcmp((*a)->localPath, (*b)->localPath);
    return result != 0 ? result : strcmp((*a)->localFileName, (*b)->localFileName);
}

void RestoreFileList::RemoveDupes()
{
    // The pointers are collected first because the list is emptied and linked again in sorted
    // order below.
    std::vector<_RestoreFileInfo*> entries;
    entries.reserve(static_cast<size_t>(m_Files.Count()));
    for (_RestoreFileInfo* entry = m_Files.BeginIteration(); entry != nullptr; entry = m_Files.NextItem(entry)) {
        entries.push_back(entry);
    }
    // Stable, so that of equal destinations the one added first is kept.
    std::stable_sort(entries.begin(), entries.end(),
                     [](_RestoreFileInfo* a, _RestoreFileInfo* b) { return RestoreFileCompare(&a, &b) < 0; });
    // This only empties the list; the records stay valid for the loop below. The total size is not
    // reset, so that loop subtracts just the dropped entries.
    m_Files.Clear(false);
    _RestoreFileInfo* kept = nullptr;
    for (_RestoreFileInfo* entry : entries) {
        // Sorting made equal destinations neighbours, so comparing with the last kept entry is
        // enough. Two entries for one destination with sizes 10 and 20, added in that order, leave
        // the first and a total of 10.
        if (kept != nullptr && RestoreFileCompare(&kept, &entry) == 0) {
            m_TotalSize -= entry->fileSize;
            continue;
        }
        m_Files.PutRear(entry);
        kept = entry;
    }
}

void RestoreFileList::SerializeTo(CStr& out)
{
    StringArrayHelper strings;
    // The entries are gathered apart from `out` because walking them also fills the string table,
    // which is written after them.
    CStr files;
    for (_RestoreFileInfo* entry = m_Files.BeginIteration(); entry != nullptr; entry = m_Files.NextItem(entry)) {
        // Two separate statements fix the table's order; as arguments of one call they could be
        // evaluated in either order. A first entry with local "/a/" and remote "/b/" gets 0 and 1,
        // and so does the next entry of the same folders.
        const int localIndex = strings.GetIndexForString(entry->localPath);
        const int remoteIndex = strings.GetIndexForString(entry->remotePath);
        // The encoded temporaries live until the call ends, which keeps their GetString pointers
        // valid. The sync job, rename flag and selection index are not written.
        files.AppendFormat("<file remotePath='%d' remoteFileName='%s' localPath='%d' localFileName='%s' "
                           "lastModified='%ld' hasResourceFork='%d' isLocalRestore='%d' isDir='%d' fileSize='%ld' />",
                           remoteIndex, XMLEncode(entry->remoteFileName).GetString(), localIndex,
                           XMLEncode(entry->localFileName).GetString(), static_cast<long>(entry->lastModified),
                           entry->hasResourceFork ? 1 : 0, entry->isLocalRestore ? 1 : 0, entry->isDirectory ? 1 : 0,
                           static_cast<long>(entry->fileSize));
    }
    out.AppendFormat("<restoreFileList defaultOwner='%s' restoreOptions='%d'>",
                     XMLEncode(defaultOwner.GetString()).GetString(), static_cast<int>(restoreOptions));
    out += "<restoreFiles>";
    out += files;
    out += "</restoreFiles><strings>";
    for (int i = 0; i < strings.Count(); ++i) {
        out += "<s>";
        out += XMLEncode(strings.GetAt(i));
        out += "</s>";
    }
    out += "</strings></restoreFileList>";
}

void RestoreFileList::DeserializeFrom(VXMLElement* parent)
{
    m_LastRemoteFolder = nullptr;
    m_LastLocalFolder = nullptr;
    VXMLElement* root = parent != nullptr ? parent->GetChildByName("restoreFileList") : nullptr;
    if (root == nullptr) {
        CV_THROW(xXMLParseFailed, "Expected restoreFileList");
    }
    // The owner and the options are replaced before the two lists are looked up, so they stay
    // changed even if a missing list throws below. Entries already in the list are kept.
    defaultOwner = root->GetAttributeValue("defaultOwner", "");
    restoreOptions = static_cast<BackupFileOptions>(ReadNumberAttribute(root, "restoreOptions", "0"));
    VXMLElement* files = root->GetChildByName("restoreFiles");
    if (files == nullptr) {
        CV_THROW(xXMLParseFailed, "Unable to find files");
    }
    VXMLElement* stringsElement = root->GetChildByName("strings");
    if (stringsElement == nullptr) {
        CV_THROW(xXMLParseFailed, "Unable to find strings");
    }
    std::vector<char*> strings;
    const auto& texts = stringsElement->children;
    for (VXMLElement* text = texts.BeginIteration(); text != nullptr; text = texts.NextItem(text)) {
        // Every child takes a slot, even one with empty text, since the entries refer to the
        // strings by position.
        strings.push_back(CopyText(text->GetData()));
    }
    // With an empty table no entry is read, and no index failure is thrown.
    if (strings.empty()) {
        return;
    }
    const auto& entries = files->children;
    for (VXMLElement* element = entries.BeginIteration(); element != nullptr; element = entries.NextItem(element)) {
        char* remotePath;
        char* localPath;
        try {
            remotePath = ReadPathIndex(element, "remotePath", strings);
            localPath = ReadPathIndex(element, "localPath", strings);
        } catch (CVException&) {
            // The exception leaves the loop before the iteration has reached its end, so the
            // iteration is cancelled first. The bare throw passes on the same exception.
            entries.CancelIteration();
            throw;
        }
        char* remoteName = CopyText(element->GetAttributeValue("remoteFileName", ""));
        const char* localNameText = element->GetAttributeValue("localFileName", "");
        // A local name that differs only in its Unicode normal form takes the remote name's
        // form and shares its text.
        char* localName =
            VelmorUnicode::CanonicalCompareS(localNameText, remoteName) == 0 ? remoteName : CopyText(localNameText);
        // Entries with the same index share one folder text. The last three arguments stand for
        // what the XML does not carry: no sync job, no rename, selection index 0.
        AddRestoreFile(remotePath, remoteName, localPath, localName, ReadFlagAttribute(element, "isDir", "0"),
                       ReadFlagAttribute(element, "hasResourceFork", "0"),
                       ReadNumberAttribute(element, "lastModified", "0"),
                       ReadFlagAttribute(element, "isLocalRestore", "1"), ReadNumberAttribute(element, "fileSize", "0"),
                       nullptr, false, 0);
    }
}
