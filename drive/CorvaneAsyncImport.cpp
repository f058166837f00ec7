// The one-time import of the write-back queue that the earlier product generation kept in a
// text file in the disk's cache folder. The layer only reads this format; nothing writes it.
//
// The file, "<cache folder>2._-tmp.queuedoperations_-log.file", is a run of records:
//
//     version      "-1 <v>\n"                 the version of the records that follow (5 at first;
//                                             6 adds the attributes line)
//     completion   "<a> -1\n"                 the oldest imported operation not yet completed
//                                             has been done
//     operation    "<a> <t>\n"                kind t (numbered as OperationType), then
//                  "<path>\n"                 at most 1023 bytes; "*..." stands for empty
//                  "<second path>\n"          a write: "/.tmp/<n>.temp"; a copy: its source
//                  "<int>\n<int>\n"           not used
//                  "<size>\n"                 64-bit content length of a write
//                  "<attributes>\n"           version 6 only: "*" for none, else the key/value
//                                             text with each 0 byte written as 0x01
//
// The staged content of a write is the file "<cache folder>2._-tmp.<n>_-temp.file".
//
// Every line is read whole and must fit in 1023 bytes; a longer line, a number that does not
// parse or a file that ends inside a record ends the import there, and the operations imported
// before it stay queued. The file is deleted afterwards in every case.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneAsync.h"
#include "CorvaneBase.h"
#include "FileCache.h"
#include "OperationType.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

namespace {

const size_t kMaxLine = 1023;

// One line without its "\n" into `line`; false at the end of the file, for a line longer than
// kMaxLine bytes, or for a last line without "\n" (a record cut off).
bool ReadLine(FILE* file, CStr& line)
{
    char buffer[kMaxLine + 2];
    if (fgets(buffer, sizeof(buffer), file) == nullptr) {
        return false;
    }
    size_t length = strlen(buffer);
    if (length == 0 || buffer[length - 1] != '\n') {
        return false;
    }
    buffer[length - 1] = '\0';
    line = buffer;
    // A 0 byte inside the line would have cut it short: the rest of it is not a record.
    return strlen(buffer) == length - 1;
}

// "<a> <t>": two integers separated by one space.
bool ParseRecordHead(const CStr& line, int& a, int& t)
{
    int space = line.Find(' ');
    if (space <= 0) {
        return false;
    }
    CStr first;
    CStr second;
    line.GetLeft(static_cast<unsigned>(space), first);
    line.GetMiddle(static_cast<unsigned>(space + 1), line.GetLength() - static_cast<unsigned>(space + 1), second);
    long long x = 0;
    long long y = 0;
    if (!CorvaneAsync::ParseWholeNumber(first, INT32_MIN, INT32_MAX, x) ||
        !CorvaneAsync::ParseWholeNumber(second, INT32_MIN, INT32_MAX, y)) {
        return false;
    }
    a = static_cast<int>(x);
    t = static_cast<int>(y);
    return true;
}

// n of "/.tmp/<n>.temp", digits only; 0 when the text has another form.
unsigned int OldStagedNumber(const CStr& path)
{
    static const char kPrefix[] = "/.tmp/";
    static const char kSuffix[] = ".temp";
    const size_t length = path.GetLength();
    if (length <= strlen(kPrefix) + strlen(kSuffix) || strncmp(path.GetString(), kPrefix, strlen(kPrefix)) != 0 ||
        strcmp(path.GetString() + length - strlen(kSuffix), kSuffix) != 0) {
        return 0;
    }
    CStr digits;
    path.GetMiddle(static_cast<unsigned>(strlen(kPrefix)),
                   static_cast<unsigned>(length - strlen(kPrefix) - strlen(kSuffix)), digits);
    for (unsigned i = 0; i < digits.GetLength(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            return 0;
        }
    }
    long long value = 0;
    if (!CorvaneAsync::ParseWholeNumber(digits, 0, UINT32_MAX, value)) {
        return 0;
    }
    return static_cast<unsigned int>(value);
}

}  // namespace

void CorvaneAsync::CheckQueueImport()
{
    CStr folder = m_FileCache->GetPathForCachedFile(0);
    folder.TruncateAt(static_cast<unsigned>(folder.ReverseFind('/') + 1));
    CStr filePath(folder);
    filePath += kOldQueueFileName;
    FILE* file = fopen(filePath, "rb");
    if (file == nullptr) {
        return;
    }

    // The imported operations not yet matched by a completion record, oldest first, by id:
    // completion records refer to these alone, never to operations queued by callers meanwhile
    // or loaded from the database, and an id that has left the queue is simply passed over.
    std::vector<int64_t> pending;
    size_t cursor = 0;
    int version = 5;
    try {
        CStr line;
        while (ReadLine(file, line)) {
            int a = 0;
            int t = 0;
            if (!ParseRecordHead(line, a, t)) {
                break;
            }
            if (a == -1) {
                version = t;
                continue;
            }
            if (t == -1) {
                if (cursor < pending.size()) {
                    const int64_t id = pending[cursor++];
                    bool removed = false;
                    CStr staged;
                    if (id != 0) {
                        // Found and removed under one hold of the lock: a caller's write may
                        // absorb an attribute change of the queue at any moment.
                        QueueLock lock(m_Queue);
                        for (QueuedOperation* operation = m_Queue.GetFirst(); operation != nullptr;
                             operation = operation->m_Next[0]) {
                            if (operation->operationID == id) {
                                if (operation->operationType == Write) {
                                    staged = operation->srcpath;
                                }
                                RemoveQueuedOperation(operation);
                                removed = true;
                                break;
                            }
                        }
                    }
                    if (removed) {
                        // Matches the count that queuing it posted.
                        m_Semaphore.TryWait();
                    }
                    if (staged.NotEmpty()) {
                        // A completed write was uploaded by the earlier generation: its staged
                        // content, which eviction never removes, is not needed any more.
                        m_FileCache->RemoveCachedFile(staged, nullptr);
                    }
                }
                continue;
            }

            CStr path;
            CStr second;
            CStr unused;
            CStr sizeText;
            CStr attributesLine;
            long long size = 0;
            long long ignored = 0;
            if (!ReadLine(file, path) || !ReadLine(file, second) || !ReadLine(file, unused) ||
                !CorvaneAsync::ParseWholeNumber(unused, INT32_MIN, INT32_MAX, ignored) || !ReadLine(file, unused) ||
                !CorvaneAsync::ParseWholeNumber(unused, INT32_MIN, INT32_MAX, ignored) || !ReadLine(file, sizeText) ||
                !CorvaneAsync::ParseWholeNumber(sizeText, 0, INT64_MAX, size)) {
                break;
            }
            if (version >= 6 && !ReadLine(file, attributesLine)) {
                break;
            }
            if (path.StartsWith('*')) {
                path.Empty();
            }
            if (second.StartsWith('*')) {
                second.Empty();
            }
            bool hasAttributes = false;
            CStr attributes;
            if (version >= 6 && attributesLine.Compare("*") != 0) {
                hasAttributes = true;
                attributes = attributesLine;
                attributes.Replace('\x01', '\0');
            }

            QueuedOperation* queued = nullptr;
            switch (t) {
            case CopyFile:
                queued = NewOperation(CopyFile, path, second, 0, nullptr);
                break;
            case Write: {
                const unsigned int number = OldStagedNumber(second);
                char key[33];
                GetRandomHexString(key, 32);
                CStr oldStaged;
                oldStaged.Format("%s2._-tmp.%u_-temp.file", folder.GetString(), number);
                struct stat status;
                // Only a regular file: a link in its place would have the upload read
                // whatever it points at.
                if (lstat(oldStaged, &status) == 0 && S_ISREG(status.st_mode)) {
                    int64_t cacheID = m_CacheDB->AddFile(key, CacheEntryQueuedUploadFile, Now(), nullptr, size);
                    CStr newPath = m_FileCache->GetPathForCachedFile(cacheID);
                    if (rename(oldStaged, newPath) != 0) {
                        int error = errno;
                        // The old file stays where it is; the write fails later without
                        // destroying it.
                        VELMOR_DEBUG_PRINT(3, "Unable to take over queued file %s (%d): %s", oldStaged.GetString(),
                                           error, strerror(error));
                    }
                }
                queued = NewOperation(Write, path, key, size, nullptr);
                break;
            }
            case DeleteFile:
            case DeleteDir:
            case CreateDir:
                queued = NewOperation(static_cast<OperationType>(t), path, nullptr, 0, nullptr);
                break;
            case SetAttr:
                // Version 5 carries no attributes: an empty text, set.
                queued =
                    NewOperation(SetAttr, path, nullptr, 0, version >= 6 && !hasAttributes ? nullptr : &attributes);
                break;
            case ChkDsk:
                queued = NewOperation(ChkDsk, nullptr, nullptr, 0, nullptr);
                break;
            case ArchiveCleanup:
                queued = NewOperation(ArchiveCleanup, path, nullptr, 0, nullptr);
                break;
            default:
                break;
            }
            if (queued == nullptr) {
                // A kind that queues nothing still has its completion record: keep its place,
                // so that record does not complete the next operation instead.
                pending.push_back(0);
                continue;
            }
            int64_t id = 0;
            try {
                id = AddQueuedOperation(queued);
            } catch (CVException&) {
                m_OperationPool.Release(queued);
                throw;
            }
            pending.push_back(id);
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Error while importing CV1.0 queued operations");
    }
    fclose(file);
    if (unlink(filePath) != 0 && errno != ENOENT) {
        int error = errno;
        VELMOR_DEBUG_PRINT(3, "Unable to delete the old queue file %s (%d): %s", filePath.GetString(), error,
                           strerror(error));
    }
}
