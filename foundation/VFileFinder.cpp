// Directory listing and tree walks over lstat records, and the "foundFile" XML form.
#include "VFileFinder.h"

#include <unistd.h>

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

namespace {

const uint32_t kNoOwner = 0xFFFFFFFFu;

// Levels of a walk up to this depth keep their child enumerator in their own stack frame;
// deeper levels take it from the heap, so that a very deep tree cannot exhaust the stack.
const int kStackLevels = 32;

void FillFromStat(const struct stat& info, VFoundFile& file)
{
    file.fileAttributes = info.st_mode;
    file.nLinks = static_cast<int32_t>(info.st_nlink);
    file.deviceID = static_cast<int64_t>(info.st_dev);
    file.deviceFileID = static_cast<int64_t>(info.st_ino);
    file.fileSize = static_cast<int64_t>(info.st_size);
    file.modifiedTime = static_cast<int64_t>(info.st_mtime);
    file.createTime = static_cast<int64_t>(info.st_ctime);
    file.lastAccessTime = static_cast<int64_t>(info.st_atime);
}

void CopyName(char* destination, const char* name, size_t limit)
{
    size_t length = name != nullptr ? strnlen(name, limit) : 0;
    if (length > 0) {
        memcpy(destination, name, length);
    }
    destination[length] = '\0';
}

bool IsDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VFoundFile

VFoundFile::VFoundFile()
    : fileAttributes(0), fileSize(0), deviceID(0), deviceFileID(0), modifiedTime(0), createTime(0), lastAccessTime(0),
      uid(kNoOwner), gid(kNoOwner), nLinks(0), m_Next{nullptr}, m_Prev{nullptr}
{
    fileName[0] = '\0';
}

VFoundFile::VFoundFile(const char* name, bool isDirectory, int64_t size, int64_t modified) : VFoundFile()
{
    CopyName(fileName, name, kFoundFileNameMax);
    fileSize = size;
    modifiedTime = modified;
    SetIsDirectory(isDirectory);
}

void VFoundFile::SetIsDirectory(bool isDirectory)
{
    if (isDirectory) {
        fileAttributes |= S_IFDIR;
    } else {
        fileAttributes &= ~static_cast<uint64_t>(S_IFDIR);
    }
}

// The "foundFile" element, one per record, written as a fragment that the caller places inside
// its own list element (the service's "<foundFiles>"):
//
//   <foundFile fileName='NAME' fileAttributes='MODE' fileSize='N' deviceID='N' deviceFileID='N'
//   modifiedTime='T' createTime='T' lastAccessTime='T' uid='U' gid='U' nLinks='N' />
//
// all on one line, each attribute followed by one space. NAME is XMLEncode'd; MODE, sizes,
// device and inode are signed 64-bit decimals; the three times are their low 32 bits as signed
// decimals; uid and gid unsigned decimals (4294967295 for none); nLinks a signed decimal.
void VFoundFile::SaveToXML(CStr& out) const
{
    CStr name = XMLEncode(fileName);
    out.AppendFormat("<foundFile fileName='%s' fileAttributes='%ld' fileSize='%ld' deviceID='%ld' deviceFileID='%ld' "
                     "modifiedTime='%d' createTime='%d' lastAccessTime='%d' uid='%u' gid='%u' nLinks='%d' />",
                     name.GetString(), static_cast<long>(fileAttributes), static_cast<long>(fileSize),
                     static_cast<long>(deviceID), static_cast<long>(deviceFileID), static_cast<int>(modifiedTime),
                     static_cast<int>(createTime), static_cast<int>(lastAccessTime), uid, gid, nLinks);
}

void VFoundFile::LoadFromAttributes(AttributeLookup lookup, const void* source)
{
    auto int64Of = [&](const char* attribute) -> int64_t {
        const char* value = lookup(source, attribute);
        return value != nullptr ? static_cast<int64_t>(strtoll(value, nullptr, 10)) : 0;
    };
    auto int32Of = [&](const char* attribute) -> int32_t { return static_cast<int32_t>(int64Of(attribute)); };
    // The writer always writes an owner; a record without one has none.
    auto ownerOf = [&](const char* attribute) -> uint32_t {
        const char* value = lookup(source, attribute);
        return value != nullptr ? static_cast<uint32_t>(strtoul(value, nullptr, 0)) : kNoOwner;
    };

    CopyName(fileName, lookup(source, "fileName"), kFoundFileNameMax - 1);
    fileAttributes = static_cast<uint64_t>(int64Of("fileAttributes"));
    fileSize = int64Of("fileSize");
    deviceID = int64Of("deviceID");
    deviceFileID = int64Of("deviceFileID");
    modifiedTime = int32Of("modifiedTime");
    createTime = int32Of("createTime");
    lastAccessTime = int32Of("lastAccessTime");
    uid = ownerOf("uid");
    gid = ownerOf("gid");
    nLinks = int32Of("nLinks");
}

void VFoundFile::LoadFromXML(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    LoadFromAttributes(
        [](const void* source, const char* name) {
            return static_cast<const VXMLElement*>(source)->GetAttributeValue(name, nullptr);
        },
        element);
}

bool GetFileInformation(const char* path, VFoundFile& file)
{
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    // The folder is held as a folder the user chose, so that a folder of the path that another
    // user swapped for a link does not describe an entry of someone else's.
    std::string folder(path);
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    const size_t slash = folder.rfind('/');
    const std::string name = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    OwnedFd held(OpenChosenFolder(folder.c_str()));
    struct stat info;
    // "/" itself is the folder held, with no name in it.
    if (held.Get() < 0 ||
        fstatat(held.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0)) != 0) {
        return false;
    }
    FillFromStat(info, file);
    return true;
}

// ---------------------------------------------------------------------------------------------
// VFileFinder

void* VFileFinder::operator new(size_t size)
{
    void* memory = malloc(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void VFileFinder::operator delete(void* memory)
{
    free(memory);
}

VFileFinder::VFileFinder()
    : m_IncludeDirectories(false), m_IncludeSymbolicLinks(false), m_IncludeSpecialFiles(false), m_Stream(nullptr)
{
}

VFileFinder::~VFileFinder()
{
    Close();
}

void VFileFinder::Close()
{
    if (m_Stream != nullptr) {
        closedir(m_Stream);
        m_Stream = nullptr;
    }
}

VFoundFile* VFileFinder::FindFirst(const char* path, const char* pattern, bool includeDirectories,
                                   bool includeSymbolicLinks, bool includeSpecialFiles)
{
    // The path and the wildcard are kept whole: a cut path would list some other directory.
    CStr directory = path != nullptr ? path : "";
    if (!directory.EndsWith('/')) {
        directory += '/';
    }
    // An empty path has become "/".
    int folder = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return FindFirstIn(folder, path, pattern, includeDirectories, includeSymbolicLinks, includeSpecialFiles);
}

VFoundFile* VFileFinder::FindFirstIn(int folder, const char* path, const char* pattern, bool includeDirectories,
                                     bool includeSymbolicLinks, bool includeSpecialFiles)
{
    m_Directory = path != nullptr ? path : "";
    if (!m_Directory.EndsWith('/')) {
        m_Directory += '/';
    }
    m_Pattern = pattern != nullptr ? pattern : "";
    Close();
    m_Stream = folder >= 0 ? fdopendir(folder) : nullptr;
    if (m_Stream == nullptr && folder >= 0) {
        close(folder);
    }
    m_IncludeDirectories = includeDirectories;
    m_IncludeSymbolicLinks = includeSymbolicLinks;
    m_IncludeSpecialFiles = includeSpecialFiles;
    if (m_Stream == nullptr) {
        return nullptr;
    }
    return FindNext();
}

VFoundFile* VFileFinder::FindNext()
{
    while (m_Stream != nullptr) {
        struct dirent* entry = readdir(m_Stream);
        if (entry == nullptr) {
            Close();
            return nullptr;
        }
        const char* name = entry->d_name;
        size_t length = strlen(name);
        if (length > kFoundFileNameMax || IsDotOrDotDot(name)) {
            continue;
        }
        if (fnmatch(m_Pattern, name, FNM_PATHNAME) != 0) {
            continue;
        }
        memcpy(m_Current.fileName, name, length + 1);
        // The entry is examined relative to the open directory, so the length of the
        // directory's path plays no part and the entry examined is the one just read.
        struct stat info;
        if (fstatat(dirfd(m_Stream), name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            CStr fullPath = m_Directory + name;
            VELMOR_DEBUG_PRINT(3, "Unable to acquire attributes from file: %s", fullPath.GetString());
            continue;
        }
        FillFromStat(info, m_Current);
        if ((m_Current.IsSymLink() && !m_IncludeSymbolicLinks) || (m_Current.IsDirectory() && !m_IncludeDirectories) ||
            (m_Current.IsSpecialFile() && !m_IncludeSpecialFiles)) {
            continue;
        }
        return &m_Current;
    }
    return nullptr;
}

// A walk's per-level child enumerator: made on the first descent of the level, in the level's
// stack storage when it has some, else on the heap; reused for every subdirectory of the level
// and destroyed when the level returns.
namespace {

class ChildEnumerator {
public:
    explicit ChildEnumerator(void* storage) : m_Storage(storage) {}
    ~ChildEnumerator()
    {
        if (m_Finder == nullptr) {
            return;
        }
        if (m_Storage != nullptr) {
            m_Finder->~VFileFinder();
        } else {
            delete m_Finder;
        }
    }
    ChildEnumerator(const ChildEnumerator&) = delete;
    ChildEnumerator& operator=(const ChildEnumerator&) = delete;

    VFileFinder* Get()
    {
        if (m_Finder == nullptr) {
            m_Finder = m_Storage != nullptr ? new (m_Storage) VFileFinder() : new VFileFinder();
        }
        return m_Finder;
    }

private:
    void* m_Storage;
    VFileFinder* m_Finder = nullptr;
};

}  // namespace

void VFileFinderCallbacks::OnDirectoryChanged(const char* directory, VFoundFile* entry, bool& /*cancel*/)
{
    VELMOR_DEBUG_PRINT(3, "Folder changed while it was read, skipped: %s/%s", directory, entry->fileName);
}

void VFileFinderCallbacks::OnDirectoryUnreadable(const char* directory, VFoundFile* entry, int error,
                                                 bool& /*cancel*/)
{
    VELMOR_DEBUG_PRINT(3, "Unable to open folder %s/%s: %s", directory, entry->fileName, strerror(error));
}

bool VFileFinder::Traverse(VFileFinderCallbacks* callbacks, const char* path, bool includeDirectories,
                           bool includeSymbolicLinks, bool includeSpecialFiles, bool listBeforeRecursing, int depth)
{
    if (path == nullptr) {
        path = "";
    }
    // The walk's one look-up by name: every folder below is reached from this descriptor.
    OwnedFd chosen(OpenChosenFolder(path[0] != '\0' ? path : "/"));
    int folder = chosen.Get() >= 0 ? openat(chosen.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    if (folder < 0) {
        VELMOR_DEBUG_PRINT(3, "Unable to open folder %s: %s", path, strerror(errno));
        return true;
    }
    return TraverseFolder(callbacks, folder, path, includeDirectories, includeSymbolicLinks, includeSpecialFiles,
                          listBeforeRecursing, depth);
}

bool VFileFinder::TraverseFolder(VFileFinderCallbacks* callbacks, int folder, const char* path,
                                 bool includeDirectories, bool includeSymbolicLinks, bool includeSpecialFiles,
                                 bool listBeforeRecursing, int depth)
{
    if (depth < kStackLevels) {
        return TraverseWithChildOnStack(callbacks, folder, path, includeDirectories, includeSymbolicLinks,
                                        includeSpecialFiles, listBeforeRecursing, depth);
    }
    return TraverseLevel(nullptr, callbacks, folder, path, includeDirectories, includeSymbolicLinks,
                         includeSpecialFiles, listBeforeRecursing, depth);
}

// Kept out of line so that the storage is part of this frame only, not of the frames of the
// deep levels that use the heap.
__attribute__((noinline)) bool VFileFinder::TraverseWithChildOnStack(VFileFinderCallbacks* callbacks, int folder,
                                                                     const char* path, bool includeDirectories,
                                                                     bool includeSymbolicLinks,
                                                                     bool includeSpecialFiles,
                                                                     bool listBeforeRecursing, int depth)
{
    alignas(VFileFinder) unsigned char storage[sizeof(VFileFinder)];
    return TraverseLevel(storage, callbacks, folder, path, includeDirectories, includeSymbolicLinks,
                         includeSpecialFiles, listBeforeRecursing, depth);
}

bool VFileFinder::TraverseLevel(void* childStorage, VFileFinderCallbacks* callbacks, int folder, const char* path,
                                bool includeDirectories, bool includeSymbolicLinks, bool includeSpecialFiles,
                                bool listBeforeRecursing, int depth)
{
    OwnedFd held(folder);
    ChildEnumerator child(childStorage);
    CStr childPath;
    bool cancel = false;
    // With listBeforeRecursing pass 0 reports and pass 1 descends; otherwise the one pass does
    // both. Each pass lists the held folder afresh; the last one lists through the held
    // descriptor itself, so that a level keeps one descriptor open while its children are
    // walked.
    const int passes = listBeforeRecursing ? 2 : 1;
    for (int pass = 0; pass < passes && !cancel; ++pass) {
        const bool report = pass == 0;
        const bool descend = !listBeforeRecursing || pass == 1;
        const int listing = pass + 1 == passes ? held.Release()
                                               : openat(held.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (VFoundFile* entry =
                 FindFirstIn(listing, path, "*", includeDirectories, includeSymbolicLinks, includeSpecialFiles);
             entry != nullptr && !cancel; entry = cancel ? nullptr : FindNext()) {
            if (!entry->IsDirectory()) {
                if (report) {
                    callbacks->OnFile(path, entry, cancel);
                }
                continue;
            }
            if (report) {
                callbacks->OnDirectory(path, entry, cancel);
            }
            if (cancel || !descend || entry->IsSymLink()) {
                continue;
            }
            bool recurse = callbacks->CheckRecursion(path, entry, cancel);
            if (!recurse || cancel) {
                continue;
            }
            // The folder is opened below the descriptor just listed, never following a link,
            // and only when it is still the folder the listing saw.
            const EntryIdentity listed = IdentityOf(static_cast<uint64_t>(entry->deviceID),
                                                    static_cast<uint64_t>(entry->deviceFileID), entry->fileAttributes);
            int childFolder = OpenEntryAt(dirfd(m_Stream), entry->fileName, O_RDONLY | O_DIRECTORY, &listed, nullptr);
            if (childFolder < 0) {
                const int error = errno;
                if (error == ELOOP || error == ESTALE || error == ENOTDIR || error == ENXIO) {
                    callbacks->OnDirectoryChanged(path, entry, cancel);
                } else if (error != ENOENT) {
                    callbacks->OnDirectoryUnreadable(path, entry, error, cancel);
                }
                continue;
            }
            // The listing of "" is the root folder's, so its children are "/" + name, not
            // names relative to the working directory.
            childPath = path;
            if (!childPath.EndsWith('/')) {
                childPath += '/';
            }
            childPath += entry->fileName;
            if (!child.Get()->TraverseFolder(callbacks, childFolder, childPath, true, includeSymbolicLinks,
                                             includeSpecialFiles, listBeforeRecursing, depth + 1)) {
                cancel = true;
            }
        }
    }
    if (cancel) {
        Close();
    }
    return !cancel;
}
