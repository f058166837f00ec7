// The routines shared by the file-by-file backup and folder sync.
#include "SimpleBackupSyncUtilities.h"

#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "BackupThreadSearchData.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "FileSnapshotManager.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"
#include "VelmorTokenizer.h"
#include "VelmorUnicode.h"

// Sorts local files and remote listings, decides which files stay out of a backup, creates remote
// folders with their attributes, and feeds a file's bytes to an upload. Names are compared through
// VelmorUnicode, and the file comparator hands its folder part to dircmpn, so sorting and merging
// share one order. The upload callback keeps its state in the file list passed as its context,
// whose stream and reader must be set before the first call. The other routines work from their
// arguments alone.
const char* const kRestoringSuffix = ".$$$restoring$$$";

namespace {

// The text after the last "/" (the whole text when there is none).
const char* LastComponent(const char* path)
{
    // A path ending in "/" gives an empty text, not the name before the separator.
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The local folder path without trailing separators ("/" itself stays "/").
CStr WithoutTrailingSeparators(const char* path)
{
    CStr text(path != nullptr ? path : "");
    while (text.Len() > 1 && text.EndsWith('/')) {
        text.RemoveRight(1);
    }
    return text;
}

// Whether the local folder is the cache folder or lies below it (letter case ignored, as the
// folder may be named in another case in the settings).
bool IsInCacheFolder(const char* localPath, const char* cacheDirectory)
{
    const CStr cache = WithoutTrailingSeparators(cacheDirectory);
    // Without this test an unset cache folder would have length 0, and each path starting with "/"
    // would count as lying inside it.
    if (cache.IsEmpty()) {
        return false;
    }
    const CStr folder = WithoutTrailingSeparators(localPath);
    if (VelmorUnicode::CanonicalCompareI(folder, cache) == 0) {
        return true;
    }
    const unsigned length = cache.Len();
    // The byte after the prefix must be a separator, so that a sibling is not taken for a
    // subfolder. With /var/cache (10 bytes), /var/cache/x has "/" at index 10 and goes on, while
    // /var/cache2 has "2" there and is rejected.
    if (folder.Len() <= length || folder.GetString()[length] != '/') {
        return false;
    }
    CStr head;
    folder.GetMiddle(0, length, head);
    return VelmorUnicode::CanonicalCompareI(head, cache) == 0;
}

}  // namespace

// Walks both paths in step, and the first differing component decides. A plain byte comparison
// would put /a-x before /a/b, because "-" sorts below "/"; here "a" is compared with "a-x", which
// keeps a folder's contents together.
int SimpleBackupSyncUtilities::dircmpn(const char* a, const char* b, int n)
{
    VelmorTokenizer left(a, '/', n, true);
    VelmorTokenizer right(b, '/', n, true);
    for (;;) {
        const char* x = left.NextToken();
        const char* y = right.NextToken();
        if (x == nullptr) {
            return y == nullptr ? 0 : -1;
        }
        if (y == nullptr) {
            return 1;
        }
        const int order = VelmorUnicode::CanonicalCompareS(x, y);
        if (order != 0) {
            return order;
        }
    }
}

int SimpleBackupSyncUtilities::DirectoryEntryCompare(DirectoryEntry* x, DirectoryEntry* y)
{
    // Paths are compared only within one kind. Files come first here, the reverse of
    // BackupFileCompare5, so lists sorted by the two are not interchangeable.
    if (x->isDirectory == y->isDirectory) {
        return VelmorUnicode::CanonicalCompareS(x->GetPath(), y->GetPath());
    }
    return x->isDirectory ? 1 : -1;
}

int SimpleBackupSyncUtilities::DirectoryEntryCompareLarge(DirectoryEntry** x, DirectoryEntry** y)
{
    return DirectoryEntryCompare(*x, *y);
}

int SimpleBackupSyncUtilities::BackupFileCompare5(BackupFile** x, BackupFile** y)
{
    const BackupFile* left = *x;
    const BackupFile* right = *y;
    if (left->isDirectory != right->isDirectory) {
        return left->isDirectory ? -1 : 1;
    }
    // Files that share the same remote folder value skip the component walk and are ordered by
    // name alone.
    if (left->remotePath != right->remotePath) {
        const int order = dircmpn(left->remotePath, right->remotePath, -1);
        if (order != 0) {
            return order;
        }
    }
    return VelmorUnicode::CanonicalCompareS(left->filename, right->filename);
}

bool SimpleBackupSyncUtilities::CheckHardExclusions(BackupFile* file, GlobalConfig* settings)
{
    CV_ASSERT(file != nullptr);
    if (file->fileStatus == FileStatusResourceFork) {
        return false;
    }
    // A file of exactly 5368709120 bytes still passes; one byte more is refused. The debug level
    // governs only the report, not the refusal.
    if (file->fileSize > kMaxBackupFileSize) {
        if (velmorDebugLevel >= 3) {
            CStr text;
            text.Format("Backup: File exceeds maximum size (5GB): %s", file->filename);
            CVException report(xFileTooLarge, __FILE__, __LINE__, "", "xFileTooLarge", nullptr, text);
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, report, "%s", text.GetString());
        }
        file->fileStatus = FileStatusExisting;
        return false;
    }
    // With null settings the cache folder is unknown and this exclusion is skipped.
    if (settings != nullptr && IsInCacheFolder(file->localPath, settings->cacheDirectory.value)) {
        file->fileStatus = FileStatusExisting;
        return false;
    }
    const size_t nameLength = strlen(file->filename);
    const size_t suffixLength = strlen(kRestoringSuffix);
    // The length test keeps the pointer from landing before the start of a short name. For
    // "a.txt.$$$restoring$$$" (21 bytes, suffix 16) the comparison starts at offset 5.
    if (nameLength >= suffixLength && strcmp(file->filename + nameLength - suffixLength, kRestoringSuffix) == 0) {
        return false;
    }
    return true;
}

bool SimpleBackupSyncUtilities::IsLocalTimeLater(int64_t localTime, int64_t remoteTime, bool ignoreTimeZoneShifts)
{
    int64_t difference;
    // A wrapped difference could carry the wrong sign, so the two times are compared directly when
    // it does not fit 64 bits.
    if (__builtin_sub_overflow(localTime, remoteTime, &difference)) {
        // Only times far apart overflow; the later one is plain.
        return localTime > remoteTime;
    }
    // Times are in seconds. A local time 7200 later is 2 whole hours and counts as unchanged; 7201
    // leaves a remainder and counts as later, as does 46800, which is 13 hours.
    if (ignoreTimeZoneShifts && difference % 3600 == 0) {
        const int64_t hours = difference / 3600;
        if (hours >= -12 && hours <= 12) {
            return false;
        }
    }
    return difference > 0;
}

void SimpleBackupSyncUtilities::CreateDirectoryRecursive(CorvaneBase* disk, const char* localPath,
                                                         const char* remotePath, int runID)
{
    CV_ASSERT(disk != nullptr && localPath != nullptr && remotePath != nullptr);
    const CStr localParent = GetLocalParentDirectory(localPath, false);
    const CStr remoteParent = GetBucketParentDirectory(remotePath, true);
    try {
        // The comparison with remotePath stops the recursion at a path that is its own parent.
        if (remoteParent.NotEmpty() && remoteParent.Compare(remotePath) != 0 && !disk->PathExists(remoteParent)) {
            if (localParent.NotEmpty() &&
                VelmorUnicode::CanonicalCompareS(LastComponent(localPath), LastComponent(remotePath)) == 0) {
                CreateDirectoryRecursive(disk, localParent, remoteParent, runID);
            } else {
                // For local /home/u/docs and remote /disk/pc the last names differ, so no local
                // folder matches the missing parents. This call makes the whole chain, and the
                // return skips the attribute copy below.
                disk->CorvaneAPI::CreateDirectoryRecursive(remotePath, runID);
                return;
            }
        }
        // By now the parent exists, was just made by the recursion, or is not needed, so a single
        // level is created.
        disk->CreateDirectory(remotePath, runID);

        char* attributeData = nullptr;
        int attributeLength = 0;
        GetDirectoryAttributes(localPath, attributeData, attributeLength);
        if (attributeData != nullptr && attributeLength > 0) {
            // The entry is read back so that the local attributes are merged into those the disk
            // holds for the new folder before they are written.
            std::unique_ptr<DirectoryEntry> entry(disk->GetDirectoryEntry(remotePath));
            if (entry == nullptr) {
                CV_THROW_FORMAT(xMissingDirectory,
                                "The folder %s was not found on the online disk after it was created", remotePath);
            }
            entry->SetMacDirAttributes(reinterpret_cast<const unsigned char*>(attributeData), attributeLength);
            disk->SetFileAttributes(remotePath, entry->attributes, 0);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void SimpleBackupSyncUtilities::BackupResourceFork(CorvaneBase*, BackupThreadSearchData*, const char*, BackupFile*, int,
                                                   BackupJobConfig*)
{
}

bool SimpleBackupSyncUtilities::GetBackupFileData(char* buffer, int* length, int capacity, void* context)
{
    BackupThreadSearchData* list = static_cast<BackupThreadSearchData*>(context);
    CV_ASSERT(list != nullptr && length != nullptr && list->openFile != nullptr && list->reader != nullptr);
    // Checked before each read, so a stop takes effect between two chunks. It throws because
    // returning false would mean the end of the file.
    if (list->IsAborted()) {
        CV_THROW(xOperationAborted, "The backup was stopped");
    }
    // Cleared so that an older error is not reported as the cause, and saved right after the read,
    // before another call can change it.
    errno = 0;
    const int64_t count = list->reader->ReadFile(buffer, capacity, list->openFile);
    const int error = errno;
    // The reader answers 0 both at the end and on a failure; only the stream tells them apart.
    if (count <= 0 && ferror(list->openFile)) {
        CV_THROW_FORMAT(xFileReadFailed, "The file being backed up could not be read: %s (%d)", strerror(error), error);
    }
    *length = static_cast<int>(count);
    list->progress += count;
    list->attemptBytes += count;
    return count > 0;
}
