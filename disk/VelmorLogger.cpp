// The operation and backup logger: writing, expiry and reading of the log files, and the
// "logger." RPC methods. File formats are in VelmorLogger.h.
#include "VelmorLogger.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorEncoding.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"

namespace {

// Appends a line per operation to a daily file or to the file of a backup run, adds a summary line
// per finished run, and expires, parses and serves these files. StartBackupJob hands out the run
// id under which LogOperation finds the open run file; FinishBackupJob closes that file and writes
// the summary. One mutex guards the folder, the retention and the open streams, and it must be
// recursive because locked methods call each other. Log streams are buffered, so readers of
// operation logs flush them first.
const char kSummaryLogName[] = "backuplog.csv";
// LoadOperationLog and LoadBackupLog scan the fields in the order of these two formats. A changed
// order would make log files already on disk unreadable.
const char kOperationLineFormat[] = "%d,%s,%s,%ld,%ld,%ld,%d,%s,%s,\n";
const char kSummaryLineFormat[] = "%d,%ld,%d,%s,%d,%ld,%d,%ld,%d,%s,%s,\n";
const int64_t kSecondsPerDay = 86400;

// Atomic, because logs may be opened on other threads while the opener is exchanged. Null selects
// OpenOwnLogFile.
std::atomic<VelmorLogger::FileOpener> g_FileOpener{nullptr};

// Opens a log as fopen would with mode "r", "w" or "a", but only the service's own file: a link
// or another user's file planted under a log's name is neither written (the user's paths and
// times would go to its owner, or through a link to any file) nor read as the user's log. A file
// is made 0600; "w" truncates only after the owner is known.
FILE* OpenOwnLogFile(const char* path, const char* mode)
{
    // O_NOFOLLOW makes the open fail on a symbolic link, O_NONBLOCK keeps it from waiting on a
    // FIFO without a partner, and O_CLOEXEC keeps the descriptor out of programs the process
    // starts.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (mode[0] == 'a') {
        flags |= O_WRONLY | O_APPEND | O_CREAT;
    } else if (mode[0] == 'w') {
        flags |= O_WRONLY | O_CREAT;
    } else {
        flags |= O_RDONLY;
    }
    const int fd = open(path, flags, 0600);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info;
    // Asks the open descriptor rather than the path, so the answer is about the file that will
    // really be used, even if the path is changed in the meantime.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        VELMOR_DEBUG_PRINT(3, "The log %s is not a file of the service's; it is not used", path);
        close(fd);
        errno = EPERM;
        return nullptr;
    }
    // O_NONBLOCK was needed only for the open and is taken off again before the stream is used.
    if ((mode[0] == 'w' && ftruncate(fd, 0) != 0) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        // Saved because close may overwrite errno, which callers use to learn the cause.
        const int error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    // A failed fdopen leaves the descriptor open, so it is closed here. After success it belongs
    // to the stream and goes with fclose.
    if (file == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

FILE* OpenLogFile(const char* path, const char* mode)
{
    VelmorLogger::FileOpener opener = g_FileOpener.load();
    return opener != nullptr ? opener(path, mode) : OpenOwnLogFile(path, mode);
}

// The remote path and the details of an operation line: " " for nothing, "&comma;" for ",".
CStr EscapeField(const char* text)
{
    // The filler is needed because the reader's "%[^,]" conversion fails on an empty field, which
    // would make it skip the whole line. Reading does not turn the blank back into an empty text.
    if (text == nullptr || *text == 0) {
        return CStr(" ");
    }
    CStr escaped(text);
    if (escaped.Contains(",")) {
        escaped.Replace(",", "&comma;");
    }
    return escaped;
}

void UnescapeField(CStr& text)
{
    if (text.Contains("&comma;")) {
        text.Replace("&comma;", ",");
    }
}

const char* TextOrStar(const char* text)
{
    // The same need for a non-empty field in the summary lines, with "*" as the filler.
    // LoadBackupLog turns it back into an empty text for the job name only.
    return text != nullptr && *text != 0 ? text : "*";
}

// Reads digits (with an optional leading "-") from *cursor into value; false when there are
// none or the number does not fit 32 bits.
bool ReadNumber(const char*& cursor, int64_t& value)
{
    const char* start = cursor;
    if (*cursor == '-') {
        ++cursor;
    }
    if (*cursor < '0' || *cursor > '9') {
        cursor = start;
        return false;
    }
    value = 0;
    bool negative = *start == '-';
    while (*cursor >= '0' && *cursor <= '9') {
        value = value * 10 + (*cursor - '0');
        // The bound is one above INT32_MAX, so that the digits of -2147483648 pass; the range test
        // at the end then refuses a positive 2147483648. Testing after each digit also keeps a
        // long row of digits from overflowing the 64-bit value.
        if (value > 2147483648LL) {
            return false;
        }
        ++cursor;
    }
    if (negative) {
        value = -value;
    }
    return value >= INT32_MIN && value <= INT32_MAX;
}

// "backup-N.csv": true with the run id.
bool ParseRunLogName(const char* name, int32_t& runId)
{
    if (strncmp(name, "backup-", 7) != 0) {
        return false;
    }
    const char* cursor = name + 7;
    int64_t value = 0;
    // The whole remainder must be ".csv": "backup-1700000000.csv" gives 1700000000, while
    // "backup-1700000000.csv.bak" is refused.
    if (!ReadNumber(cursor, value) || strcmp(cursor, ".csv") != 0) {
        return false;
    }
    runId = static_cast<int32_t>(value);
    return true;
}

// "daily-YYYYMMDD.csv": true with the date.
bool ParseDailyLogName(const char* name, int& year, int& month, int& day)
{
    // The length is tested before the suffix, so that name + 14 lies inside the text. The 18
    // characters are the prefix, eight digits and ".csv".
    if (strncmp(name, "daily-", 6) != 0 || strlen(name) != 6 + 8 + 4 || strcmp(name + 14, ".csv") != 0) {
        return false;
    }
    int digits[8];
    for (int i = 0; i < 8; ++i) {
        char c = name[6 + i];
        if (c < '0' || c > '9') {
            return false;
        }
        digits[i] = c - '0';
    }
    // "daily-20240131.csv" gives 2024, 1 and 31. Only digits are required; mktime later carries an
    // out-of-range month or day over into the next year or month.
    year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
    month = digits[4] * 10 + digits[5];
    day = digits[6] * 10 + digits[7];
    return true;
}

// Local midnight at the start of a day.
int64_t LocalMidnight(int year, int month, int day)
{
    struct tm calendar = {};
    calendar.tm_year = year - 1900;
    calendar.tm_mon = month - 1;
    calendar.tm_mday = day;
    // Lets mktime find out whether daylight saving time applied on that day. A fixed 0 would put
    // midnight an hour off in summer.
    calendar.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&calendar));
}

// Cuts the line end off a line read with getline, so that no field of the last one takes it.
void CutLineEnd(char* line, ssize_t length)
{
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        line[--length] = 0;
    }
}

void CopyText(char* field, size_t room, const char* text)
{
    // Clearing the field and copying at most room - 1 bytes keeps it terminated. Longer text is
    // cut, and a null text leaves the field empty.
    memset(field, 0, room);
    if (text != nullptr) {
        strncpy(field, text, room - 1);
    }
}

}  // namespace

BackupLogFile::~BackupLogFile()
{
    // Owns the stream, so deleting a run's entry is what writes out and closes its log.
    if (m_File != nullptr) {
        fclose(m_File);
    }
}

VelmorLogger::VelmorLogger(int32_t retentionDays)
    : m_OperationLog(nullptr), m_OpenDay(0), m_Retention(retentionDays), m_LastRunId(0), m_RunLogs(IntHash, IntCompare)
{
}

VelmorLogger::~VelmorLogger()
{
    VAutoMutex scope(&m_Mutex);
    CloseLogs();
}

VelmorLogger::FileOpener VelmorLogger::SetFileOpenerForTesting(FileOpener opener)
{
    // Returns the previous opener, so that a test can put it back afterwards.
    return g_FileOpener.exchange(opener);
}

// ---------------------------------------------------------------------------------------------
// Writer side

CStr VelmorLogger::LogFolderInCache(const char* cacheDirectory)
{
    CStr folder(cacheDirectory != nullptr ? cacheDirectory : "");
    folder += "logs";
    return folder;
}

void VelmorLogger::SetLogDirectory(const char* path)
{
    VAutoMutex scope(&m_Mutex);
    CStr folder = NormalizePathSeparators(path != nullptr ? path : "", '/');
    // An empty folder would become "/" with its separator: keep the working folder instead.
    if (folder.NotEmpty() && !folder.EndsWith('/')) {
        // PathOf joins folder and file name without adding a separator, so a folder that is not
        // empty has to end in one.
        folder += "/";
    }
    m_LogDirectory = folder;
    if (folder.NotEmpty() && IsParentVolumeMounted(folder)) {
        ForceDirectoryForFile(folder, nullptr, nullptr, kKeepOwner, kKeepOwner);
    }
    // The next daily line reopens its file in the new folder. Runs in progress are closed as well:
    // later LogOperation calls with their ids find no stream and write nothing.
    CloseLogs();
}

CStr VelmorLogger::GetLogDirectory()
{
    VAutoMutex scope(&m_Mutex);
    return m_LogDirectory;
}

void VelmorLogger::SetLogDuration(int32_t days)
{
    VAutoMutex scope(&m_Mutex);
    // Nothing is deleted at this point. The new value is applied when a daily log is next opened
    // or a backup run starts, the two places that check expiry.
    m_Retention = days;
}

int32_t VelmorLogger::GetLogDuration()
{
    VAutoMutex scope(&m_Mutex);
    return m_Retention;
}

bool VelmorLogger::WantToLog(OperationType operationKind)
{
    return operationKind != GetDirectoryListing;
}

CStr VelmorLogger::PathOf(const char* fileName) const
{
    // With an empty folder the result is the bare file name, relative to the working directory.
    CStr path(m_LogDirectory);
    path += fileName;
    return path;
}

FILE* VelmorLogger::OpenOperationLogFile()
{
    if (m_Retention == 0) {
        return nullptr;
    }
    time_t now = static_cast<time_t>(Now());
    struct tm local = {};
    localtime_r(&now, &local);
    // Packs the date into separate bytes, so any change of day gives another number. 31 January
    // 2024 is 124 << 16 | 0 << 8 | 31 = 8126495. The value is compared only for equality.
    int32_t day = (local.tm_year << 16) | (local.tm_mon << 8) | local.tm_mday;
    // The null test covers the first call, a call after CloseLogs and one after a failed open,
    // which is thus tried again with the next operation.
    if (day != m_OpenDay || m_OperationLog == nullptr) {
        m_OpenDay = day;
        if (m_OperationLog != nullptr) {
            fclose(m_OperationLog);
            m_OperationLog = nullptr;
        }
        CStr name = CStr::FormatStatic("daily-%04d%02d%02d.csv", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        m_OperationLog = OpenLogFile(PathOf(name), "a");
        // Tied to the opening of a daily log, so a service that runs for months expires old files
        // at each change of day without a timer.
        CheckLogExpiration();
    }
    return m_OperationLog;
}

void VelmorLogger::LogOperation(int runId, OperationType operationKind, const char* bucket, const char* remotePath,
                                int64_t fileSize, int64_t amountTransferred, int64_t startTime, int32_t duration,
                                const char* result, const char* details)
{
    VAutoMutex scope(&m_Mutex);
    FILE* file = nullptr;
    // Id 0 stands for an operation outside any backup run. Other ids must belong to a run that is
    // still open; for a finished run, or the -1 of a failed StartBackupJob, the line is dropped.
    if (runId == 0) {
        file = OpenOperationLogFile();
    } else {
        BackupLogFile* runLog = m_RunLogs.Lookup(runId);
        file = runLog != nullptr ? runLog->File() : nullptr;
    }
    if (file == nullptr) {
        return;
    }
    CStr escapedPath = EscapeField(remotePath);
    CStr escapedDetails = EscapeField(details);
    fprintf(file, kOperationLineFormat, static_cast<int>(operationKind), bucket != nullptr ? bucket : "",
            escapedPath.GetString(), static_cast<long>(fileSize), static_cast<long>(amountTransferred),
            static_cast<long>(startTime), static_cast<int>(duration), result != nullptr ? result : "",
            escapedDetails.GetString());
}

int VelmorLogger::StartBackupJob()
{
    VAutoMutex scope(&m_Mutex);
    // The limit keeps m_LastRunId + 1 below from overflowing. -1 tells the caller that this run
    // has no log.
    if (m_Retention == 0 || m_LastRunId == INT32_MAX) {
        return -1;
    }
    // The id is the current second, because ExpireLogFiles takes the age of a run's log from the
    // number in its name. If two runs start in second 1700000000, the later one gets 1700000001,
    // so ids keep rising and stay unique within this logger.
    int32_t runId = static_cast<int32_t>(Now());
    if (m_LastRunId >= runId) {
        runId = m_LastRunId + 1;
    }
    m_LastRunId = runId;
    CheckLogExpiration();
    FILE* file = OpenLogFile(PathOf(CStr::FormatStatic("backup-%d.csv", runId)), "a");
    if (file == nullptr) {
        return -1;
    }
    // The table keeps the entry, and with it the open stream, until FinishBackupJob removes it or
    // CloseLogs clears the table.
    m_RunLogs.Insert(new BackupLogFile(runId, file));
    return runId;
}

void VelmorLogger::FinishBackupJob(int runId, int64_t startTime, int32_t duration, const char* bucket,
                                   int32_t totalFileCount, int64_t totalBackupSize, int32_t backupFileCount,
                                   int64_t backupFileSize, int32_t errorCount, const char* result, const char* jobName)
{
    VAutoMutex scope(&m_Mutex);
    if (m_Retention == 0) {
        return;
    }
    // Closes the run's log before its summary line appears, so a reader who follows the summary to
    // the log does not miss buffered lines.
    delete m_RunLogs.RemoveAndReturn(runId);
    // Opened and closed for each summary line. No stream stays on this file, so expiry can rename
    // it and LoadBackupLog needs no flush.
    FILE* file = OpenLogFile(PathOf(kSummaryLogName), "a");
    if (file == nullptr) {
        return;
    }
    fprintf(file, kSummaryLineFormat, runId, static_cast<long>(startTime), static_cast<int>(duration),
            TextOrStar(bucket), static_cast<int>(totalFileCount), static_cast<long>(totalBackupSize),
            static_cast<int>(backupFileCount), static_cast<long>(backupFileSize), static_cast<int>(errorCount),
            TextOrStar(result), TextOrStar(jobName));
    fclose(file);
}

// Hands buffered lines to the operating system, so that LoadOperationLog, which opens the file a
// second time, sees them. The streams stay open for further lines.
void VelmorLogger::FlushLogs()
{
    VAutoMutex scope(&m_Mutex);
    m_RunLogs.Map(
        [](BackupLogFile* runLog, void*) {
            if (runLog->File() != nullptr) {
                fflush(runLog->File());
            }
            return true;
        },
        nullptr);
    if (m_OperationLog != nullptr) {
        fflush(m_OperationLog);
    }
}

// Takes no lock itself: the destructor and SetLogDirectory call it with the mutex held, and a new
// caller must do the same.
void VelmorLogger::CloseLogs()
{
    if (m_OperationLog != nullptr) {
        fclose(m_OperationLog);
        m_OperationLog = nullptr;
    }
    m_RunLogs.Clear(true);
}

// ---------------------------------------------------------------------------------------------
// Expiry

void VelmorLogger::CheckLogExpiration()
{
    // A negative retention is no setting anyone means: keep everything rather than delete it all.
    if (m_Retention == kKeepForever || m_Retention < 0) {
        return;
    }
    int64_t now = Now();
    // Widened before multiplying, since 30000 days make 2592000000 seconds, which does not fit 32
    // bits.
    int64_t keepSeconds = static_cast<int64_t>(m_Retention) * kSecondsPerDay;
    ExpireLogFiles(now, keepSeconds);
    ExpireSummaryLines(now, keepSeconds);
}

void VelmorLogger::ExpireLogFiles(int64_t now, int64_t keepSeconds)
{
    VFileFinder finder;
    // The search needs a folder name, and "." matches the relative paths PathOf builds when no
    // folder is set.
    const char* folder = m_LogDirectory.NotEmpty() ? m_LogDirectory.GetString() : ".";
    for (VFoundFile* found = finder.FindFirst(folder, "*.csv", false, false, false); found != nullptr;
         found = finder.FindNext()) {
        int64_t dated = 0;
        int32_t runId = 0;
        int year = 0, month = 0, day = 0;
        if (ParseRunLogName(found->fileName, runId)) {
            // The run id is the run's start second. A run that is still open keeps its log.
            if (m_RunLogs.Lookup(runId) != nullptr) {
                continue;
            }
            dated = runId;
        } else if (ParseDailyLogName(found->fileName, year, month, day)) {
            dated = LocalMidnight(year, month, day);
        } else {
            // The pattern "*.csv" also finds the summary log. Its name fits neither form, so it is
            // passed over here and shortened line by line in ExpireSummaryLines.
            continue;
        }
        // A daily log counts from the start of its day. With 7 days kept, the limit is 604800
        // seconds, so the log of 1 June goes once midnight at the start of 8 June has passed. A
        // file that cannot be deleted is tried again on the next pass.
        if (now - dated > keepSeconds) {
            CStr path = PathOf(found->fileName);
            if (unlink(path) != 0) {
                VELMOR_DEBUG_PRINT(3, "CheckLogExpiration failed to delete %s: %s", path.GetString(), strerror(errno));
            }
        }
    }
}

// Rewrites the summary log without the lines that are too old. The old log is first renamed to
// the ".bak" copy and the kept lines copied back into a new log; whenever that cannot be done
// completely, the copy is put back in place, so the summaries are never lost to a failed pass.
void VelmorLogger::ExpireSummaryLines(int64_t now, int64_t keepSeconds)
{
    CStr logPath = PathOf(kSummaryLogName);
    CStr copyPath(logPath);
    copyPath += ".bak";

    // A copy without a log is what a pass that was cut short leaves: it holds the summaries.
    if (!FileExistsUTF8(logPath) && FileExistsUTF8(copyPath)) {
        rename(copyPath, logPath);
    }
    unlink(copyPath);
    // Fails when there is no summary log yet, in which case there is nothing to shorten.
    if (rename(logPath, copyPath) != 0) {
        return;
    }
    // Shared by the failure paths below. It discards the unfinished new log, then moves the full
    // copy back under the log's name.
    auto restore = [&]() {
        unlink(logPath);
        if (rename(copyPath, logPath) != 0) {
            VELMOR_DEBUG_PRINT(3, "CheckLogExpiration failed to restore %s: %s", logPath.GetString(), strerror(errno));
        }
    };

    FILE* copy = OpenLogFile(copyPath, "r");
    if (copy == nullptr) {
        VELMOR_DEBUG_PRINT(3, "CheckLogExpiration failed to open backup log file: %s", copyPath.GetString());
        restore();
        return;
    }
    FILE* log = OpenLogFile(logPath, "w");
    if (log == nullptr) {
        VELMOR_DEBUG_PRINT(3, "CheckLogExpiration failed to open new log file: %s", logPath.GetString());
        fclose(copy);
        restore();
        return;
    }

    // Whole lines: a long line cut into pieces could have a piece dropped on its own.
    char* line = nullptr;
    size_t room = 0;
    bool written = true;
    while (getline(&line, &room, copy) != -1) {
        // The scan skips the run id and reads the start time. With now at 1700000000 and 30 days
        // kept (2592000 seconds), a run started at 1698000000 is 2000000 seconds old and stays;
        // one from 1697000000 is 3000000 seconds old and goes.
        unsigned startTime = 0;
        // A line whose start time cannot be read is kept: only what is known to be old goes.
        bool keep = sscanf(line, "%*d,%u", &startTime) != 1 || now - static_cast<int64_t>(startTime) < keepSeconds;
        if (keep && fputs(line, log) == EOF) {
            written = false;
            break;
        }
    }
    free(line);
    // getline returns -1 at the end of the file and on a read error alike. Only ferror tells them
    // apart, and after an error the new log would lack the unread lines.
    bool readFully = ferror(copy) == 0;
    fclose(copy);
    // Forces buffered lines out, so that a full disk shows up while the copy still exists.
    written = written && fflush(log) == 0 && ferror(log) == 0;
    // fclose stands on the left of &&, so the stream is closed even when an earlier write has
    // already failed.
    written = fclose(log) == 0 && written;
    if (!written || !readFully) {
        VELMOR_DEBUG_PRINT(3, "CheckLogExpiration failed to write new log file: %s", logPath.GetString());
        restore();
        return;
    }
    // Reached only when every kept line has been written, so the copy is no longer needed.
    unlink(copyPath);
}

// ---------------------------------------------------------------------------------------------
// Reader side

int64_t VelmorLogger::GetLastModifiedTime()
{
    CStr path;
    {
        // The lock covers only building the path; the file system is asked without holding up
        // threads that write logs.
        VAutoMutex scope(&m_Mutex);
        path = PathOf(kSummaryLogName);
    }
    return GetModifiedTimeUTF8(path);
}

FoundFileList* VelmorLogger::EnumerateOperationLogFiles()
{
    CStr folder;
    {
        VAutoMutex scope(&m_Mutex);
        folder = m_LogDirectory.NotEmpty() ? m_LogDirectory : CStr(".");
    }
    std::unique_ptr<FoundFileList> files(new FoundFileList());
    VFileFinder finder;
    for (VFoundFile* found = finder.FindFirst(folder, "daily-*.csv", false, false, false); found != nullptr;
         found = finder.FindNext()) {
        files->PutRear(new VFoundFile(found->fileName, found->IsDirectory(), found->fileSize, found->modifiedTime));
    }
    // Year, month and day have fixed widths in the names, so text order is date order:
    // "daily-20231231.csv" comes before "daily-20240101.csv".
    files->LargeSort([](VFoundFile** a, VFoundFile** b) { return strcmp((*a)->fileName, (*b)->fileName); });
    // The caller takes ownership of the list and its entries.
    return files.release();
}

bool VelmorLogger::IsOperationLogFileName(const char* fileName)
{
    if (fileName == nullptr) {
        return false;
    }
    int32_t runId = 0;
    int year = 0, month = 0, day = 0;
    // Neither form admits a "/", so an accepted name cannot lead out of the log folder.
    // LoadOperationLog depends on this for names that arrive by RPC.
    return ParseRunLogName(fileName, runId) || ParseDailyLogName(fileName, year, month, day);
}

OperationLog* VelmorLogger::LoadOperationLog(const char* fileName)
{
    if (!IsOperationLogFileName(fileName)) {
        CV_THROW_FORMAT(xInvalidFilename, "Not the name of an operation log in the log folder: %s",
                        fileName != nullptr ? fileName : "");
    }
    // Flushing and building the path share one lock, which is released before the reading, so a
    // long log does not block writers. If the last line is only partly written at that moment, it
    // does not reach ten conversions and is skipped.
    CStr path;
    {
        VAutoMutex scope(&m_Mutex);
        FlushLogs();
        path = PathOf(fileName);
    }
    std::unique_ptr<OperationLog> log(new OperationLog());
    FILE* file = OpenLogFile(path, "r");
    if (file == nullptr) {
        // A log that cannot be opened gives an empty result, not null, so callers may use the
        // result without a test.
        return log.release();
    }

    char* line = nullptr;
    size_t room = 0;
    int kind = 0;
    // Each text buffer is one byte larger than the width in the scan pattern below, for the
    // terminating zero; the two must be changed together. Details beyond 255 bytes are cut, and
    // the remainder lands in rest.
    char bucket[256];
    char remotePath[1024];
    long fileSize = 0;
    long amountTransferred = 0;
    // Unsigned, so that start seconds above 2147483647 are read as well.
    unsigned startTime = 0;
    int duration = 0;
    char result[256];
    char details[256];
    char rest[1024];
    ssize_t length;
    while ((length = getline(&line, &room, file)) != -1) {
        CutLineEnd(line, length);
        bucket[0] = remotePath[0] = result[0] = details[0] = rest[0] = 0;
        // Ten conversions: the last one needs the "," that ends every line.
        int converted = sscanf(line, "%d,%255[^,],%1023[^,],%ld,%ld,%u,%d,%255[^,],%255[^,]%1023[^\n]\n", &kind, bucket,
                               remotePath, &fileSize, &amountTransferred, &startTime, &duration, result, details, rest);
        if (converted != 10) {
            continue;
        }
        CStr path(remotePath);
        CStr detailText(details);
        UnescapeField(path);
        UnescapeField(detailText);
        log->AddOperation(static_cast<OperationType>(kind), bucket, path, fileSize, amountTransferred,
                          static_cast<int64_t>(startTime), duration, result, detailText);
    }
    free(line);
    fclose(file);
    return log.release();
}

BackupLogList* VelmorLogger::LoadBackupLog()
{
    // Held during the whole read, because expiry renames and rewrites this file under the same
    // lock. A reader without it could meet a half-filled log.
    VAutoMutex scope(&m_Mutex);
    FILE* file = OpenLogFile(PathOf(kSummaryLogName), "r");
    if (file == nullptr) {
        // Null means that the summary log could not be opened, which the RPC handler reports as an
        // empty list.
        return nullptr;
    }
    std::unique_ptr<BackupLogList> records(new BackupLogList());
    char* line = nullptr;
    size_t room = 0;
    char rest[1024];
    ssize_t length;
    while ((length = getline(&line, &room, file)) != -1) {
        CutLineEnd(line, length);
        std::unique_ptr<BackupLog> record(new BackupLog());
        unsigned startTime = 0;
        long totalBackupSize = 0;
        long backupFileSize = 0;
        // The widths leave no room for the terminating zero, so the arrays in BackupLog must be at
        // least 129 bytes for the bucket and 65 for the result and the job name.
        int converted = sscanf(line, "%d,%u,%d,%128[^,],%d,%ld,%d,%ld,%d,%64[^,],%64[^,\n]%1023[^\n]\n",
                               &record->backupID, &startTime, &record->duration, record->bucket,
                               &record->totalFileCount, &totalBackupSize, &record->backupFileCount, &backupFileSize,
                               &record->errorCount, record->result, record->jobName, rest);
        // The result is the tenth conversion and the job name the eleventh. Ten therefore means a
        // line without a job name, which is accepted and gets an empty one; fewer means an
        // incomplete line.
        if (converted < 10) {
            VELMOR_DEBUG_PRINT(4, "Rejected line: %s", line);
            continue;
        }
        if (converted == 10 || strcmp(record->jobName, "*") == 0) {
            record->jobName[0] = 0;
        }
        record->startTime = startTime;
        record->totalBackupSize = totalBackupSize;
        record->backupFileSize = backupFileSize;
        // Lines are appended as runs finish, so putting each record in front makes the list start
        // with the run that finished last.
        records->PutFront(record.release());
    }
    free(line);
    fclose(file);
    return records.release();
}

OperationLog* VelmorLogger::LoadBackupOperationLog(int runId)
{
    CStr name = CStr::FormatStatic("backup-%d.csv", runId);
    // Builds the same name as StartBackupJob, so it passes the name check for any run id. A run
    // whose log has expired gives an empty log.
    return LoadOperationLog(name);
}

// ---------------------------------------------------------------------------------------------
// RPC

void VelmorLogger::HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response)
{
    const CStr& method = call->GetMethodName();
    if (method.Compare("logger.Delete") == 0) {
        // Deleted by the dispatcher once this call has been answered.
        dispatcher->UnregisterCallable(this, false);
        dispatcher->DeleteAfterResponse(this);
    } else if (method.Compare("logger.EnumerateOperationLogFiles") == 0) {
        // The loaders hand over ownership. Holding their results in unique_ptr frees them even if
        // building the response throws.
        std::unique_ptr<FoundFileList> files(EnumerateOperationLogFiles());
        CStr text("<foundFiles>");
        for (VFoundFile* file = files->BeginIteration(); file != nullptr; file = files->NextItem(file)) {
            file->SaveToXML(text);
        }
        text += "</foundFiles>";
        response->AddParam("return", text.GetString());
    } else if (method.Compare("logger.GetLastModifiedTime") == 0) {
        response->AddParam("return", static_cast<int>(GetLastModifiedTime()));
    } else if (method.Compare("logger.LoadBackupLog") == 0) {
        std::unique_ptr<BackupLogList> records(LoadBackupLog());
        CStr text("<backupLog>");
        if (records) {
            for (BackupLog* record = records->BeginIteration(); record != nullptr; record = records->NextItem(record)) {
                // Encoded because a quote or "&" in these texts would break the attributes. The
                // locals keep the encoded texts alive while AppendFormat reads their pointers.
                CStr bucket = XMLEncode(record->bucket);
                CStr result = XMLEncode(record->result);
                CStr jobName = XMLEncode(record->jobName);
                text.AppendFormat("<entry backupID='%d' startTime='%d' duration='%d' bucket='%s' totalFileCount='%d' "
                                  "totalBackupSize='%ld' backupFileCount='%d' backupFileSize='%ld' errorCount='%d' "
                                  "result='%s' jobName='%s' />",
                                  record->backupID, static_cast<int>(record->startTime), record->duration,
                                  bucket.GetString(), record->totalFileCount,
                                  static_cast<long>(record->totalBackupSize), record->backupFileCount,
                                  static_cast<long>(record->backupFileSize), record->errorCount, result.GetString(),
                                  jobName.GetString());
            }
        }
        text += "</backupLog>";
        response->AddParam("return", text.GetString());
    } else if (method.Compare("logger.LoadBackupOperationLog") == 0) {
        std::unique_ptr<OperationLog> log(LoadBackupOperationLog(call->GetIntParam("backupJobID")));
        CStr text;
        log->SaveToXML(text);
        response->AddParam("return", text.GetString());
    } else if (method.Compare("logger.LoadOperationLog") == 0) {
        // The name comes from the RPC caller; LoadOperationLog refuses anything but a daily or run
        // log name with xInvalidFilename.
        CStr fileName = call->GetStringParam("filename");
        std::unique_ptr<OperationLog> log(LoadOperationLog(fileName));
        CStr text;
        log->SaveToXML(text);
        response->AddParam("return", text.GetString());
    } else {
        CV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", method.GetString());
    }
}

// ---------------------------------------------------------------------------------------------
// RPC form of a summary

VXRStruct* BackupLogToVXRStruct(const BackupLog& record)
{
    std::unique_ptr<VXRStruct> value(new VXRStruct());
    // The member names here are the ones BackupLogFromVXRStruct looks up, so both functions have
    // to change together.
    value->Insert("backupID", static_cast<int>(record.backupID));
    // A second above 2147483647 turns negative on the way: 3000000000 travels as -1294967296, and
    // the cast to uint32_t on the other side restores it.
    value->Insert("startTime", static_cast<int>(record.startTime));
    value->Insert("duration", static_cast<int>(record.duration));
    value->Insert("bucket", record.bucket);
    value->Insert("totalFileCount", static_cast<int>(record.totalFileCount));
    value->Insert("backupFileCount", static_cast<int>(record.backupFileCount));
    value->Insert("backupFileSize", static_cast<long>(record.backupFileSize));
    value->Insert("errorCount", static_cast<int>(record.errorCount));
    value->Insert("result", record.result);
    value->Insert("jobName", record.jobName);
    return value.release();
}

BackupLog BackupLogFromVXRStruct(const VXRStruct& value)
{
    BackupLog record;
    record.backupID = value.LookupIntValue("backupID");
    // Travels as a 32-bit int; read back as the unsigned second it was.
    record.startTime = static_cast<uint32_t>(value.LookupIntValue("startTime"));
    record.duration = value.LookupIntValue("duration");
    // The text comes from the other side of the RPC and may be longer than the field, so CopyText
    // cuts it to the array's size less one.
    CopyText(record.bucket, sizeof(record.bucket), value.LookupStringValue("bucket"));
    record.totalFileCount = value.LookupIntValue("totalFileCount");
    record.backupFileCount = value.LookupIntValue("backupFileCount");
    record.backupFileSize = value.LookupInt64Value("backupFileSize");
    record.errorCount = value.LookupIntValue("errorCount");
    CopyText(record.result, sizeof(record.result), value.LookupStringValue("result"));
    CopyText(record.jobName, sizeof(record.jobName), value.LookupStringValue("jobName"));
    return record;
}
