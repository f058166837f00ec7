// FileCache: local copies of remote file contents, their size limit, their expiry and the
// one-time import of the old cache layout. See FileCache.h.
#include "FileCache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneLegacyNames.h"
#include "DiskDraws.h"
#include "IDirectoryProvider.h"
#include "VFileFinder.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

namespace {

const int kEvictionCandidates = 20;

// The text from the last "." of a name (empty when it has none).
const char* ExtensionOf(const char* name)
{
    const char* dot = strrchr(name, '.');
    return dot != nullptr ? dot : "";
}

// True when `a` is the better one to evict than `b`, `needed` bytes still to free. A victim far
// larger than what is needed is kept back while a fitting one is available; otherwise the
// oldest check goes first, and at equal age the larger.
bool BetterVictim(const CacheEntry* a, const CacheEntry* b, int64_t needed)
{
    if (a->size > 2 * needed && b->size < 2 * needed) {
        return false;
    }
    if (a->lastCheckTime != b->lastCheckTime) {
        return a->lastCheckTime < b->lastCheckTime;
    }
    return a->size > b->size;
}

struct CandidateSet {
    FileCache* cache;
    CacheDB* database;
    int64_t needed;
    CacheEntry* slots[kEvictionCandidates];
    int count;
};

}  // namespace

FileCache::FileCache() : AsyncThread("FileCache") {}

FileCache::~FileCache()
{
    ShutdownAndWait();
}

void FileCache::Init(IDirectoryProvider* provider, CacheDB* database, const char* folder, int32_t interval,
                     int64_t maximum)
{
    CStr path = folder;
    if (path.GetLength() == 0 || path.GetString()[path.GetLength() - 1] != '/') {
        path += "/";
    }
    // The folder itself, not what a link under its name leads to (a trailing "/" would follow it).
    CStr folderItself = path;
    while (folderItself.GetLength() > 1 && folderItself.EndsWith('/')) {
        folderItself.TruncateAt(folderItself.GetLength() - 1);
    }
    struct stat info;
    if (lstat(folderItself.GetString(), &info) != 0) {
        if (mkdir(path.GetString(), 0700) != 0 && errno != EEXIST) {
            CV_THROW_FORMAT(xFileOpenFailed, "Path: %s Error: %s (%d)", path.GetString(), strerror(errno), errno);
        }
    } else if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
        // Whoever owns the folder (or what a link leads to) can read and replace its contents.
        CV_THROW_FORMAT(xAccessDenied,
                        "The cache folder %s is not a folder of this service's user (a link, or another user's); "
                        "remove it so that it is made afresh",
                        path.GetString());
    } else if ((info.st_mode & S_IWOTH) != 0) {
        // Anyone could swap a content file for a link elsewhere; keep cached data out of such a folder.
        CV_THROW_FORMAT(xAccessDenied, "The cache folder %s is writable by every user; remove that permission",
                        path.GetString());
    } else if ((info.st_mode & 077) != 0 && chmod(path.GetString(), 0700) != 0) {
        // A folder left by an earlier version others could enter: its contents are plain copies
        // of the drive's files, so it becomes private; one that cannot is only a debug line.
        VELMOR_DEBUG_PRINT(3, "The cache folder %s cannot be made private (%d)", path.GetString(), errno);
    }

    {
        VAutoMutex lock(&m_Mutex);
        m_Provider = provider;
        m_Database = database;
        m_Folder = path;
        m_CheckInterval = interval;
        m_MaxSize = maximum;
        m_CurrentSize = 0;
    }

    // Incoming files of a previous run were never finished: nothing may read them as content.
    try {
        CacheEntryList* incoming = m_Database->GetCacheEntriesByType(CacheEntryIncomingFile);
        for (int i = 0; incoming != nullptr && i < incoming->Count(); ++i) {
            CacheEntry* entry = incoming->GetAt(i);
            unlink(GetPathForCachedFile(entry->cacheID).GetString());
            m_Database->RemoveCacheEntry(entry->cacheID);
        }
        m_Database->DeleteCacheEntryList(incoming);
    } catch (const CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error cleaning up incoming files");
    }

    // Staged contents of queued uploads count from their staging until they go (filing one as
    // a file's content keeps its count), so those a previous run left count here as well: else
    // they would stand beside the limit uncounted, and their removal would take off bytes that
    // were never added.
    int64_t total =
        m_Database->GetTotalSizeByType(CacheEntryFile) + m_Database->GetTotalSizeByType(CacheEntryQueuedUploadFile);
    {
        VAutoMutex lock(&m_Mutex);
        m_CurrentSize = total;
    }

    CStr marker = m_Folder;
    marker += "0.dir";
    if (stat(marker.GetString(), &info) == 0) {
        StartAsyncThread(false);
    }
}

void FileCache::SetCacheCheckInterval(int32_t seconds)
{
    VAutoMutex lock(&m_Mutex);
    m_CheckInterval = seconds;
}

void FileCache::SetMaxCacheSize(int64_t bytes)
{
    {
        VAutoMutex lock(&m_Mutex);
        m_MaxSize = bytes;
    }
    CheckCacheSize(0);
}

void FileCache::Shutdown()
{
    ShutdownAndWait();
}

CStr FileCache::GetPathForCachedFile(int64_t cacheID) const
{
    CStr path;
    path.Format("%scf-%ld.tmp", m_Folder.GetString(), static_cast<long>(cacheID));
    return path;
}

FILE* FileCache::GetReadHandle(const char* path, bool checkExpiry, int64_t& cacheID, CStr* etag)
{
    CacheEntry* entry = m_Database->GetCacheEntry(path);
    if (entry == nullptr) {
        return nullptr;
    }
    try {
        int32_t interval;
        {
            VAutoMutex lock(&m_Mutex);
            interval = m_CheckInterval;
        }
        // The drive shows a file's size and times from its listing: a listing that names
        // another version than the cached content makes the content stale at once, whatever
        // the check interval, or its bytes would be served under the other version's size.
        bool stale = checkExpiry && ListingNamesOtherVersion(path, entry->etag);
        if (!stale && checkExpiry && entry->Expired(interval)) {
            CStr current = entry->etag;
            stale = m_Provider->CheckPathModified(path, false, current, nullptr);
            if (!stale) {
                m_Database->UpdateEntryCheckTime(entry->cacheID, Now());
            }
        }
        if (stale) {
            DeleteCachedFile(entry->cacheID, entry->size, nullptr);
            m_Database->RemoveCacheEntry(entry->cacheID);
            m_Database->ReleaseCacheEntry(entry);
            return nullptr;
        }
    } catch (...) {
        m_Database->ReleaseCacheEntry(entry);
        throw;
    }
    cacheID = entry->cacheID;
    if (etag != nullptr) {
        *etag = entry->etag;
    }
    m_Database->ReleaseCacheEntry(entry);
    // Count first so that eviction cannot take the file between the open and the count.
    AddOpenFile(cacheID);
    FILE* file = nullptr;
    const int fd = open(GetPathForCachedFile(cacheID).GetString(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    // Only the content this process wrote is served as a drive file's content.
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
        fcntl(fd, F_SETFL, O_RDONLY) == 0) {
        file = fdopen(fd, "rb");
    }
    if (file == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        ReleaseOpenFile(cacheID);
    }
    return file;
}

bool FileCache::ListingNamesOtherVersion(const char* path, const CStr& etag)
{
    try {
        return m_Provider->ListsOtherVersion(path, etag);
    } catch (const CVException& e) {
        // No listing to compare with (the storage cannot be reached for a listing that is due):
        // the interval's check decides, as it would offline.
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "The listed version of %s cannot be compared", path);
        return false;
    }
}

FILE* FileCache::OpenContentForWriting(const CStr& filePath)
{
    // A new cache id's file is made here and nowhere else: a file that already has its name is
    // a leftover of a lost database or something another user planted. A leftover of this
    // process's user is removed and the file made afresh; anything else fails the write.
    int fd = open(filePath.GetString(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat info;
    if (fd < 0 && errno == EEXIST && lstat(filePath.GetString(), &info) == 0 && S_ISREG(info.st_mode) &&
        info.st_uid == geteuid() && unlink(filePath.GetString()) == 0) {
        fd = open(filePath.GetString(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

FILE* FileCache::GetWriteHandle(int64_t& cacheID)
{
    char key[33];
    DrawRandomHex(key, 32);
    cacheID = m_Database->AddFile(key, CacheEntryIncomingFile, Now(), nullptr, 0);
    CStr filePath = GetPathForCachedFile(cacheID);
    FILE* file = OpenContentForWriting(filePath);
    if (file == nullptr) {
        int error = errno;
        CV_THROW_FORMAT(IsNoSpaceError(error) ? xLowDiskSpace : xFileOpenFailed, "Path: %s Error: %s (%d)",
                        filePath.GetString(), strerror(error), error);
    }
    AddOpenFile(cacheID);
    return file;
}

void FileCache::ReleaseHandle(FILE* file, int64_t cacheID)
{
    if (file != nullptr) {
        fclose(file);
    }
    ReleaseOpenFile(cacheID);
}

void FileCache::ReleaseHandleAndUpdateCache(FILE* file, int64_t cacheID, bool keep, const char* path, const CStr* etag,
                                            CacheEntryType type)
{
    CV_ASSERT(file != nullptr);
    int64_t newSize = 0;
    bool written = fseeko(file, 0, SEEK_END) == 0;
    if (written) {
        newSize = ftello(file);
    }
    // A content that did not reach the disk whole must not be filed as the path's content.
    written = written && fflush(file) == 0 && fsync(fileno(file)) == 0;
    int error = errno;
    if (fclose(file) != 0) {
        written = false;
        error = errno;
    }
    ReleaseOpenFile(cacheID);

    if (written && keep && path != nullptr) {
        FileContent(cacheID, path, etag, newSize, type);
        return;
    }

    int64_t size = 0;
    CacheEntry* entry = m_Database->GetCacheEntryByID(cacheID);
    if (entry != nullptr) {
        size = entry->size;
        m_Database->ReleaseCacheEntry(entry);
    }
    DeleteCachedFile(cacheID, size, nullptr);
    m_Database->RemoveCacheEntry(cacheID);
    if (!written && keep) {
        CV_THROW_FORMAT(IsNoSpaceError(error) ? xLowDiskSpace : xFileWriteFailed, "Cache file write failed (%d): %s",
                        error, strerror(error));
    }
}

void FileCache::FileContent(int64_t cacheID, const char* path, const CStr* etag, int64_t size, CacheEntryType type)
{
    int64_t oldSize = 0;
    CacheEntry* previous = m_Database->ReplaceFileEntry(path, cacheID, etag, size, type, oldSize);
    if (previous != nullptr) {
        DeleteCachedFile(previous->cacheID, previous->size, nullptr);
        m_Database->ReleaseCacheEntry(previous);
    }
    AdjustSize(size - oldSize);
}

// The order keeps what a copy in gives: the content is on disk before it has a name here, and
// it has a name here (under an incoming row, which the next start removes with its file)
// before the row says whose content it is. So a kill at any step leaves either nothing filed
// or the whole content filed.
bool FileCache::AdoptFile(int fd, const char* path, const CStr* etag, CacheEntryType type, int64_t& size)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    // A named file here holds the plain content of a drive's file: it must be this process's
    // alone (owner read and write, nothing for group or others, no set-id bits). One with a
    // caller's mode or owner on it is copied in instead, as a plain 0600 file; so is one this
    // process could not read back by its name.
    const uid_t self = geteuid();
    if (info.st_uid != self || (info.st_mode & 07077) != 0 || (info.st_mode & S_IRUSR) == 0) {
        return false;
    }
    if (fsync(fd) != 0) {
        int error = errno;
        CV_THROW_FORMAT(IsNoSpaceError(error) ? xLowDiskSpace : xFileWriteFailed, "Cache file write failed (%d): %s",
                        error, strerror(error));
    }
    char key[33];
    DrawRandomHex(key, 32);
    const int64_t cacheID = m_Database->AddFile(key, CacheEntryIncomingFile, Now(), nullptr, 0);
    const CStr filePath = GetPathForCachedFile(cacheID);
    char procPath[64];
    snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd);
    // Through /proc an unlinked O_TMPFILE file links without the capability AT_EMPTY_PATH asks for.
    bool linked = linkat(AT_FDCWD, procPath, AT_FDCWD, filePath.GetString(), AT_SYMLINK_FOLLOW) == 0;
    if (!linked) {
        linked = linkat(fd, "", AT_FDCWD, filePath.GetString(), AT_EMPTY_PATH) == 0;
    }
    if (!linked) {
        VELMOR_DEBUG_PRINT(4, "AdoptFile(%s): the content cannot be linked into the cache (%d); copying it", path,
                           errno);
        m_Database->RemoveCacheEntry(cacheID);
        return false;
    }
    try {
        FileContent(cacheID, path, etag, info.st_size, type);
    } catch (...) {
        unlink(filePath.GetString());
        m_Database->RemoveCacheEntry(cacheID);
        throw;
    }
    size = info.st_size;
    return true;
}

void FileCache::DeleteCachedFile(int64_t cacheID, int64_t size, const char* archivePath)
{
    CStr filePath = GetPathForCachedFile(cacheID);
    VELMOR_DEBUG_PRINT(5, "DeleteCachedFile: cacheID=%ld %s", static_cast<long>(cacheID), filePath.GetString());
    if (archivePath != nullptr && archivePath[0] != '\0') {
        if (rename(filePath.GetString(), archivePath) != 0) {
            int error = errno;
            CV_THROW_FORMAT(xFileRenameFailed, "Path: %s Error: %s (%d)", archivePath, strerror(error), error);
        }
    } else {
        unlink(filePath.GetString());
    }
    AdjustSize(-size);
}

void FileCache::RenameCachedFile(const char* oldPath, const char* newPath)
{
    RemoveCachedFile(newPath, nullptr);
    m_Database->UpdateCacheEntryPath(oldPath, newPath);
}

void FileCache::CopyCachedFile(const char* source, const char* destination, const CStr* etag)
{
    CacheEntry* entry = m_Database->GetCacheEntry(source);
    if (entry == nullptr) {
        // The destination now holds content this cache does not have.
        RemoveCachedFile(destination, nullptr);
        return;
    }
    CStr copyEtag = etag != nullptr ? *etag : entry->etag;
    m_Database->ReleaseCacheEntry(entry);

    int64_t readID = 0;
    FILE* in = GetReadHandle(source, false, readID, nullptr);
    if (in == nullptr) {
        RemoveCachedFile(destination, nullptr);
        return;
    }
    int64_t writeID = 0;
    FILE* out = nullptr;
    try {
        out = GetWriteHandle(writeID);
    } catch (...) {
        ReleaseHandle(in, readID);
        throw;
    }
    try {
        char block[4096];
        for (;;) {
            size_t got = fread(block, 1, sizeof(block), in);
            if (got == 0) {
                if (ferror(in)) {
                    int error = errno;
                    CV_THROW_FORMAT(xFileWriteFailed, "Cache file write failed (%d): %s", error, strerror(error));
                }
                break;
            }
            if (fwrite(block, 1, got, out) != got) {
                int error = errno;
                CV_THROW_FORMAT(xFileWriteFailed, "Cache file write failed (%d): %s", error, strerror(error));
            }
        }
        ReleaseHandle(in, readID);
        in = nullptr;
        FILE* written = out;
        out = nullptr;
        ReleaseHandleAndUpdateCache(written, writeID, true, destination, &copyEtag, CacheEntryFile);
    } catch (...) {
        if (in != nullptr) {
            ReleaseHandle(in, readID);
        }
        if (out != nullptr) {
            try {
                ReleaseHandleAndUpdateCache(out, writeID, false, nullptr, nullptr, CacheEntryFile);
            } catch (...) {
            }
        }
        throw;
    }
}

void FileCache::RemoveCachedFile(const char* path, const char* archivePath)
{
    CacheEntry* entry = m_Database->GetCacheEntry(path);
    if (entry == nullptr) {
        return;
    }
    try {
        m_Database->RemoveCacheEntry(entry->cacheID);
        DeleteCachedFile(entry->cacheID, entry->size, archivePath);
    } catch (...) {
        m_Database->ReleaseCacheEntry(entry);
        throw;
    }
    m_Database->ReleaseCacheEntry(entry);
}

void FileCache::RemoveCachedFilesUnderPath(const char* directory)
{
    CacheEntryList* list = m_Database->GetCacheEntriesUnderPath(directory, CacheEntryFile);
    try {
        for (int i = 0; list != nullptr && i < list->Count(); ++i) {
            CacheEntry* entry = list->GetAt(i);
            m_Database->RemoveCacheEntry(entry->cacheID);
            DeleteCachedFile(entry->cacheID, entry->size, nullptr);
        }
    } catch (...) {
        m_Database->DeleteCacheEntryList(list);
        throw;
    }
    m_Database->DeleteCacheEntryList(list);
}

void FileCache::ClearFileCache()
{
    CacheEntryList* list = m_Database->GetCacheEntriesByType(CacheEntryFile);
    for (int i = 0; list != nullptr && i < list->Count(); ++i) {
        CacheEntry* entry = list->GetAt(i);
        DeleteCachedFile(entry->cacheID, entry->size, nullptr);
    }
    m_Database->DeleteCacheEntryList(list);
    m_Database->RemoveCacheEntriesByType(CacheEntryFile);
}

void FileCache::ExpireFileCache()
{
    m_Database->ExpireCacheEntriesByType(CacheEntryFile);
}

void FileCache::ExpireFileCache(const char* path)
{
    m_Database->ExpireCacheEntryByType(path, CacheEntryFile);
}

bool FileCache::WillFitInCache(int64_t size)
{
    VAutoMutex lock(&m_Mutex);
    if (size >= m_MaxSize) {
        return true;
    }
    return m_CurrentSize + size <= m_MaxSize;
}

int64_t FileCache::GetCurrentSize()
{
    VAutoMutex lock(&m_Mutex);
    return m_CurrentSize;
}

void FileCache::AdjustSize(int64_t delta)
{
    VAutoMutex lock(&m_Mutex);
    m_CurrentSize += delta;
}

bool FileCache::CollectCandidate(CacheEntry* entry, void* context)
{
    CandidateSet* set = static_cast<CandidateSet*>(context);
    if (entry->size == 0 || set->cache->IsOpen(entry->cacheID)) {
        set->database->ReleaseCacheEntry(entry);
        return true;
    }
    if (set->count < kEvictionCandidates) {
        set->slots[set->count++] = entry;
        return true;
    }
    CacheEntry* moving = entry;
    for (int i = 0; i < set->count; ++i) {
        if (BetterVictim(moving, set->slots[i], set->needed)) {
            CacheEntry* displaced = set->slots[i];
            set->slots[i] = moving;
            moving = displaced;
        }
    }
    set->database->ReleaseCacheEntry(moving);
    return true;
}

void FileCache::CheckCacheSize(int64_t extra)
{
    {
        VAutoMutex lock(&m_Mutex);
        if (m_MaxSize == 0 || m_CurrentSize + extra <= m_MaxSize) {
            return;
        }
    }
    VAutoMutex lock(&m_Mutex);
    CandidateSet set;
    set.cache = this;
    set.database = m_Database;
    set.needed = m_CurrentSize + extra - m_MaxSize;
    set.count = 0;
    try {
        while (set.needed > 0) {
            m_Database->GetCacheEntriesByType(CacheEntryFile, &FileCache::CollectCandidate, &set);
            if (set.count == 0) {
                break;
            }
            // Candidates that were all opened since collection would be found again: stop.
            bool removedAny = false;
            for (int i = 0; i < set.count && set.needed > 0; ++i) {
                CacheEntry* candidate = set.slots[i];
                if (IsOpen(candidate->cacheID)) {
                    continue;
                }
                set.needed -= candidate->size;
                VELMOR_DEBUG_PRINT(4, "FC:CheckCacheSize - Removing %s", candidate->path.GetString());
                m_Database->RemoveCacheEntry(candidate->cacheID);
                DeleteCachedFile(candidate->cacheID, candidate->size, nullptr);
                removedAny = true;
            }
            for (int i = 0; i < set.count; ++i) {
                m_Database->ReleaseCacheEntry(set.slots[i]);
            }
            set.count = 0;
            if (!removedAny) {
                break;
            }
        }
    } catch (const CVException& e) {
        for (int i = 0; i < set.count; ++i) {
            m_Database->ReleaseCacheEntry(set.slots[i]);
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error freeing cache space");
    }
}

void FileCache::AddOpenFile(int64_t cacheID)
{
    VAutoMutex lock(&m_OpenMutex);
    ++m_OpenCounts[cacheID];
}

void FileCache::ReleaseOpenFile(int64_t cacheID)
{
    VAutoMutex lock(&m_OpenMutex);
    auto found = m_OpenCounts.find(cacheID);
    if (found == m_OpenCounts.end()) {
        return;
    }
    if (--found->second <= 0) {
        m_OpenCounts.erase(found);
    }
}

bool FileCache::IsOpen(int64_t cacheID)
{
    VAutoMutex lock(&m_OpenMutex);
    return m_OpenCounts.count(cacheID) != 0;
}

int32_t FileCache::GetOpenCount(int64_t cacheID)
{
    VAutoMutex lock(&m_OpenMutex);
    auto found = m_OpenCounts.find(cacheID);
    return found == m_OpenCounts.end() ? 0 : found->second;
}

void FileCache::ImportLegacyFile(const char* name)
{
    CStr filePath = m_Folder;
    filePath += name;
    const char* extension = ExtensionOf(name);
    CStr remotePath;
    try {
        if (strcmp(extension, ".file") == 0) {
            int fileType = 0;
            try {
                remotePath = CorvaneLegacyNames::GetPathFromObjectNameStatic(0, name, fileType, nullptr);
            } catch (const CVException&) {
                unlink(filePath.GetString());
                return;
            }
        } else if (strcmp(extension, ".longfile") == 0) {
            CStr namePath = m_Folder;
            namePath.CoreAddChars(name, static_cast<unsigned>(extension - name));
            namePath += ".namefile";
            FILE* nameFile = fopen(namePath.GetString(), "rb");
            if (nameFile == nullptr) {
                unlink(filePath.GetString());
                return;
            }
            char line[1024];
            if (fgets(line, sizeof(line), nameFile) == nullptr) {
                line[0] = '\0';
            }
            fclose(nameFile);
            line[strcspn(line, "\r\n")] = '\0';
            remotePath = line;
        } else {
            return;
        }
        if (strncmp(remotePath.GetString(), "/.tmp/", 6) == 0) {
            return;
        }
        if (remotePath.GetLength() == 0 || remotePath.GetString()[0] != '/') {
            unlink(filePath.GetString());
            return;
        }

        struct stat info;
        if (lstat(filePath.GetString(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return;
        }
        CStr etag;
        // A provider that does not know the time reports 0; such a file cannot be shown to
        // match and is dropped rather than trusted.
        int64_t remoteTime = 0;
        m_Provider->CheckPathModified(remotePath.GetString(), false, etag, &remoteTime);
        if (remoteTime == 0 || static_cast<int64_t>(info.st_mtime) != remoteTime) {
            unlink(filePath.GetString());
            return;
        }
        RemoveCachedFile(remotePath.GetString(), nullptr);
        int64_t id = m_Database->AddFile(remotePath.GetString(), CacheEntryFile, Now(), &etag, info.st_size);
        chmod(filePath.GetString(), 0600);
        if (rename(filePath.GetString(), GetPathForCachedFile(id).GetString()) != 0) {
            m_Database->RemoveCacheEntry(id);
            unlink(filePath.GetString());
            return;
        }
        AdjustSize(info.st_size);
    } catch (const CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error importing the old cache file %s", name);
        unlink(filePath.GetString());
    }
}

void FileCache::ExecuteAsyncThread()
{
    {
        VFileFinder finder;
        for (VFoundFile* found = finder.FindFirst(m_Folder.GetString(), "*", false, false, false);
             found != nullptr && !AsyncShutdownRequested(); found = finder.FindNext()) {
            CStr name = found->fileName;
            ImportLegacyFile(name.GetString());
        }
    }
    if (AsyncShutdownRequested()) {
        return;
    }
    VFileFinder finder;
    for (VFoundFile* found = finder.FindFirst(m_Folder.GetString(), "*", false, false, false);
         found != nullptr && !AsyncShutdownRequested(); found = finder.FindNext()) {
        const char* name = found->fileName;
        const char* extension = ExtensionOf(name);
        if (strcmp(extension, ".dir") == 0 || strcmp(extension, ".longdir") == 0 ||
            strcmp(extension, ".namefile") == 0 || strcmp(name, "2._-tmp.archivecleanup_-log.file") == 0) {
            CStr filePath = m_Folder;
            filePath += name;
            unlink(filePath.GetString());
        }
    }
}
