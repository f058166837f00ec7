// DirectoryEntry: construction in either home, texts, attributes and the local path mapping.
#include "DirectoryEntry.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneSupport.h"
#include "VelmorEncoding.h"

namespace {

// Every entry made with new carries this header just before the object, so that one operator
// delete serves both homes: it frees heap entries and leaves arena entries to their arena.
struct alignas(std::max_align_t) PlacementHeader {
    uint32_t home;
};

const uint32_t kHeapEntry = 0x48454150;   // "HEAP"
const uint32_t kArenaEntry = 0x4152454e;  // "AREN"

void* PlaceHeader(void* block, uint32_t home)
{
    PlacementHeader* header = new (block) PlacementHeader();
    header->home = home;
    return header + 1;
}

PlacementHeader* HeaderOf(void* memory)
{
    return static_cast<PlacementHeader*>(memory) - 1;
}

const char kLocalSeparator = '/';

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and memory

void* DirectoryEntry::operator new(size_t size)
{
    void* block = malloc(sizeof(PlacementHeader) + size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return PlaceHeader(block, kHeapEntry);
}

void* DirectoryEntry::operator new(size_t size, BlockAllocator* allocator)
{
    void* block = allocator->Alloc(sizeof(PlacementHeader) + size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return PlaceHeader(block, kArenaEntry);
}

void DirectoryEntry::operator delete(void* memory)
{
    if (memory == nullptr) {
        return;
    }
    PlacementHeader* header = HeaderOf(memory);
    if (header->home == kHeapEntry) {
        free(header);
    }
}

void DirectoryEntry::operator delete(void*, BlockAllocator*)
{
    // A constructor that threw inside an arena: the memory stays with the arena.
}

DirectoryEntry::DirectoryEntry()
    : isDirectory(false), size(0), blockSize(0), modifiedTime(0), hasResourceFork(false), m_Allocator(nullptr),
      m_Path(nullptr), m_Marker(nullptr)
{
}

DirectoryEntry::DirectoryEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime,
                               int32_t blockSize)
    : isDirectory(isDirectory), size(size), blockSize(blockSize), modifiedTime(modifiedTime), hasResourceFork(false),
      m_Allocator(nullptr), m_Path(CopyText(path)), m_Marker(nullptr)
{
}

DirectoryEntry::DirectoryEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime,
                               int32_t blockSize, const CStr& attributes)
    : DirectoryEntry(path, isDirectory, size, modifiedTime, blockSize)
{
    this->attributes = attributes;
}

DirectoryEntry::DirectoryEntry(const char* path, bool isDirectory, int64_t size, int64_t modifiedTime,
                               int32_t blockSize, BlockAllocator* allocator)
    : isDirectory(isDirectory), size(size), blockSize(blockSize), modifiedTime(modifiedTime), hasResourceFork(false),
      m_Allocator(allocator), m_Path(CopyText(path)), m_Marker(nullptr)
{
}

DirectoryEntry::DirectoryEntry(const DirectoryEntry& other, BlockAllocator* allocator)
    : isDirectory(other.isDirectory), size(other.size), blockSize(other.blockSize), modifiedTime(other.modifiedTime),
      attributes(other.attributes), hasResourceFork(other.hasResourceFork), m_Allocator(allocator),
      m_Path(CopyText(other.m_Path)), m_Marker(CopyText(other.m_Marker))
{
}

DirectoryEntry::~DirectoryEntry()
{
    FreeText(m_Path);
    FreeText(m_Marker);
    m_Path = nullptr;
    m_Marker = nullptr;
}

DirectoryEntry* DirectoryEntry::Clone() const
{
    DirectoryEntry* copy = new DirectoryEntry(m_Path, isDirectory, size, modifiedTime, blockSize, attributes);
    copy->hasResourceFork = hasResourceFork;
    copy->m_Marker = copy->CopyText(m_Marker);
    return copy;
}

void DirectoryEntry::Init(bool isDirectory, int64_t size, int64_t modifiedTime, int32_t blockSize)
{
    this->isDirectory = isDirectory;
    this->size = size;
    this->modifiedTime = modifiedTime;
    this->blockSize = blockSize;
    hasResourceFork = false;
    SetMarker(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Texts

char* DirectoryEntry::CopyText(const char* text) const
{
    if (text == nullptr) {
        return nullptr;
    }
    if (m_Allocator != nullptr) {
        return m_Allocator->StrDup(text);
    }
    char* copy = strdup(text);
    if (copy == nullptr) {
        throw std::bad_alloc();
    }
    return copy;
}

void DirectoryEntry::FreeText(char* text) const
{
    if (m_Allocator == nullptr) {
        free(text);
    }
}

void DirectoryEntry::ReplaceText(char*& slot, const char* text)
{
    if (text == nullptr) {
        FreeText(slot);
        slot = nullptr;
        return;
    }
    if (slot != nullptr && strlen(text) <= strlen(slot)) {
        // memmove: the new text may be a tail of the old one.
        memmove(slot, text, strlen(text) + 1);
        return;
    }
    // Copied before the old text goes, which the new one may point into.
    char* copy = CopyText(text);
    FreeText(slot);
    slot = copy;
}

void DirectoryEntry::SetFilename(const char* path)
{
    ReplaceText(m_Path, path);
}

void DirectoryEntry::SetMarker(const char* marker)
{
    ReplaceText(m_Marker, marker);
}

// ---------------------------------------------------------------------------------------------
// Names

const char* DirectoryEntry::GetFileNameFromPath() const
{
    const char* path = GetPath();
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

CStr DirectoryEntry::GetDirectoryFromPath() const
{
    const char* path = GetPath();
    const char* slash = strrchr(path, '/');
    CStr directory;
    if (slash != nullptr) {
        directory.CoreAddChars(path, static_cast<unsigned>(slash - path));
    }
    return directory;
}

CStr DirectoryEntry::GetOriginalFileNameFromPath() const
{
    return ArchiveFilenameToOriginalFilename(GetFileNameFromPath());
}

bool DirectoryEntry::IsVersionArchiveDir() const
{
    return strcmp(GetPath(), kVersionArchivePath) == 0;
}

bool DirectoryEntry::IsSpecialHiddenDir() const
{
    return GetPath()[0] != 0 && GetPath()[1] == '~' && IsVersionArchiveDir();
}

bool DirectoryEntry::IsSpecialHiddenDir(const CStr& path)
{
    // Whole components: a folder "/~VersionArchive old" of the user is not hidden.
    const size_t length = strlen(kVersionArchivePath);
    const char* text = path;
    return strncmp(text, kVersionArchivePath, length) == 0 && (text[length] == 0 || text[length] == '/');
}

// Local path mapping, with r the length of the remote base and l that of the local folder:
//
//     remote  /backup/docs/a        base "/backup/" (r = 7 once its "/" is set aside)
//     local   /home/u/docs/a        folder "/home/u" (l = 7)
//
// The path's first r characters are replaced by the folder's first l characters. The base "/"
// (the root of the disk, the default) sets its "/" aside and keeps r = 0, so the folder is put
// in front of the whole path.
CStr DirectoryEntry::GetLocalPath(const BackupDirectoryConfig* dirConfig) const
{
    CV_ASSERT(dirConfig != nullptr);
    const CStr& remoteBase = dirConfig->basePath.value;
    const CStr& localBase = dirConfig->directoryName.value;
    CStr localPath(GetPath());
    if (localPath.IsEmpty() || remoteBase.IsEmpty()) {
        return localBase;
    }
    // The folder itself, named without the base's final "/".
    if (remoteBase.EndsWith('/') && localPath.Len() + 1 == remoteBase.Len() && remoteBase.StartsWith(localPath)) {
        return localBase;
    }
    // Inside the base means below one of its whole components: "/backupX/a" is not inside
    // "/backup".
    const bool insideBase =
        localPath.StartsWith(remoteBase) &&
        (remoteBase.EndsWith('/') || localPath.Len() == remoteBase.Len() || localPath[remoteBase.Len()] == '/');
    if (!insideBase) {
        CV_THROW(xAssertFailed, "localPath.StartsWith(dirConfig->basePath.value)");
    }
    unsigned remoteBasePathLength = remoteBase.Len();
    unsigned localBasePathLength = localBase.Len();
    if (remoteBase.EndsWith('/') && !localBase.EndsWith(kLocalSeparator)) {
        // For the root base this leaves 0, which is right: nothing of the path is replaced.
        --remoteBasePathLength;
    }
    if (localBase.EndsWith(kLocalSeparator) && !remoteBase.EndsWith('/')) {
        --localBasePathLength;
    }
    // Without a local folder the remote path would be taken as a local path of its own.
    if (localBasePathLength == 0) {
        CV_THROW(xAssertFailed, "localBasePathLength != 0");
    }
    // The names below the base come from storage (or from a peer): "..", "." or an empty name
    // would put the result outside the folder, or on the folder itself.
    CStr below(remoteBase.EndsWith('/') ? "/" : "");
    below += localPath.GetString() + remoteBase.Len();
    if (!IsSafeBucketPath(below)) {
        CV_THROW_FORMAT(xInvalidFilename, "Path with an empty, \".\" or \"..\" component: %s", GetPath());
    }
    CStr result;
    result.CoreAddChars(localBase.GetString(), localBasePathLength);
    result.CoreAddChars(localPath.GetString() + remoteBasePathLength, localPath.Len() - remoteBasePathLength);
    // Remote paths use "/", which is the local separator as well: nothing to convert.
    return result;
}

// ---------------------------------------------------------------------------------------------
// Attributes

void DirectoryEntry::SetAttribute(const char* key, const char* value)
{
    attributes.SetKV(key, value);
}

const char* DirectoryEntry::GetAttribute(const char* key) const
{
    return attributes.GetKV(key);
}

void DirectoryEntry::SetIntAttribute(const char* key, int32_t value)
{
    attributes.SetIntKV(key, value);
}

int32_t DirectoryEntry::GetIntAttribute(const char* key, int32_t defaultValue) const
{
    return attributes.GetIntKV(key, defaultValue);
}

void DirectoryEntry::SetUIntAttribute(const char* key, uint32_t value)
{
    attributes.SetUIntKV(key, value);
}

uint32_t DirectoryEntry::GetUIntAttribute(const char* key, uint32_t defaultValue) const
{
    return attributes.GetUIntKV(key, defaultValue);
}

void DirectoryEntry::SetInt64Attribute(const char* key, int64_t value)
{
    attributes.SetInt64KV(key, static_cast<long>(value));
}

int64_t DirectoryEntry::GetInt64Attribute(const char* key, int64_t defaultValue) const
{
    return attributes.GetInt64KV(key, static_cast<long>(defaultValue));
}

bool DirectoryEntry::RemoveAttribute(const char* key)
{
    return attributes.RemoveKV(key);
}

void DirectoryEntry::SetLocalCreateTime(int64_t time)
{
    SetInt64Attribute("ctime", time);
}

int64_t DirectoryEntry::GetLocalCreateTime(int64_t defaultValue) const
{
    return GetInt64Attribute("ctime", defaultValue);
}

void DirectoryEntry::SetLocalModifiedTime(int64_t time)
{
    SetInt64Attribute("mtime", time);
}

int64_t DirectoryEntry::GetLocalModifiedTime(int64_t defaultValue) const
{
    return GetInt64Attribute("mtime", defaultValue);
}

int64_t DirectoryEntry::GetLocalModifiedTimeNotZero(int64_t defaultValue) const
{
    const int64_t time = GetLocalModifiedTime(defaultValue);
    return time > 0 ? time : 1;
}

void DirectoryEntry::SetBackupTime(int64_t time)
{
    SetInt64Attribute("btime", time);
}

int64_t DirectoryEntry::GetBackupTime(int64_t defaultValue) const
{
    return GetInt64Attribute("btime", defaultValue);
}

void DirectoryEntry::SetWin32FileAttributes(uint32_t attributes)
{
    SetUIntAttribute("wattr", attributes);
}

uint32_t DirectoryEntry::GetWin32FileAttributes(uint32_t defaultValue) const
{
    return GetUIntAttribute("wattr", defaultValue);
}

void DirectoryEntry::SetMacDirAttributes(const unsigned char* data, int length)
{
    SetAttribute("mattr", Base64EncodeStr(data, length > 0 ? length : 0, kBase64Pad, kBase64Char62, kBase64Char63));
}

CStr DirectoryEntry::GetMacDirAttributes(const char* defaultValue) const
{
    const char* encoded = GetAttribute("mattr");
    if (encoded == nullptr) {
        return CStr(defaultValue != nullptr ? defaultValue : "");
    }
    return Base64DecodeStr(encoded);
}

void DirectoryEntry::SetHexMD5(const char* md5)
{
    SetAttribute("md5", md5);
}

const char* DirectoryEntry::GetHexMD5() const
{
    return GetAttribute("md5");
}
