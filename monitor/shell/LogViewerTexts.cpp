// The cells of the backup history window (LogViewerTexts.h).
#include "LogViewerTexts.h"

#include <cstdio>
#include <cstring>

#include "BackupUtil.h"
#include "CVException.h"
#include "ICVLogger.h"
#include "OperationLog.h"
#include "OperationType.h"
#include "VelmorPortUnix.h"
#include "VelmorStringUtil.h"

namespace log_viewer_text {

// Turns raw log records into display text and keeps no state, so calls may come in any order.
// BackupRunCells builds a whole row at once, while OperationCell builds one cell per call; both
// send the fields that need it through the small formatters, Duration for seconds and, for
// operations, StoredObjectText and ResultText. RecordForRow stands apart and only maps a list row
// to a record index.
std::string Duration(int64_t seconds)
{
    if (seconds < 0) {
        seconds = 0;
    }
    char text[64];
    // Minutes and seconds are remainders but the hours are not, so 3725 gives 01:02:05.
    snprintf(text, sizeof(text), "%02lld:%02d:%02d", static_cast<long long>(seconds / 3600),
             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

std::string StoredObjectText(const char* path)
{
    static const char kVaultRoot[] = "BACKUPS/";
    // Null becomes an empty string here, because a std::string must not be built from a null
    // pointer.
    if (path == nullptr || strncmp(path, kVaultRoot, strlen(kVaultRoot)) != 0) {
        return path != nullptr ? path : "";
    }
    if (strncmp(path, "BACKUPS/NAMES/", strlen("BACKUPS/NAMES/")) == 0) {
        return "Backup vault description";
    }
    // The name readers accept exactly the vault's forms and throw for anything else.
    try {
        return "Backup vault data (block " + std::to_string(BackupUtil::GetBackupChunkNumber(path)) + ")";
    } catch (CVException&) {
    }
    // Reached only after the block reader threw; if this reader throws too, the path fits neither
    // form and goes back unchanged.
    try {
        int32_t backup = BackupUtil::GetBackupID(path);
        const bool journal = strstr(path, "/GC/") != nullptr;
        return std::string(journal ? "Backup vault cleanup journal" : "Backup vault database") + " (backup " +
               std::to_string(backup) + ")";
    } catch (CVException&) {
    }
    return path;
}

std::vector<std::string> BackupRunCells(const BackupLog& run)
{
    // The order here is the column order, and the number of cells has to stay equal to
    // kBackupColumns.
    return {
        std::string(GetDateTimeString(run.startTime)),
        Duration(run.duration),
        std::to_string(run.totalFileCount),
        std::string(FormatFileSize(run.totalBackupSize, true)),
        std::to_string(run.backupFileCount),
        std::string(FormatFileSize(run.backupFileSize, true)),
        std::to_string(run.errorCount),
        run.result,
        run.jobName,
    };
}

std::string ResultText(const char* result)
{
    // The log keeps a failure's code name for support; the user reads what it came to, and the
    // details beside it say why.
    const int code = GetExceptionCodeFromName(result);
    // Code 0 is treated as text that names no exception, so it is shown as it stands, with null as
    // empty.
    if (code == 0) {
        return result != nullptr ? result : "";
    }
    return code == xOperationAborted ? "Canceled" : "Failed";
}

std::string OperationCell(const _OperationInfo& operation, long column)
{
    switch (column) {
    case 0:
        return std::string(GetDateTimeString(operation.startTime));
    case 1:
        return GetOperationTypeName(operation.opType);
    case 2:
        return StoredObjectText(operation.remotePath);
    case 3: {
        std::string size(FormatFileSize(operation.fileSize, true));
        // A resumed or cut-short upload moved another amount than the file's size.
        if (operation.opType == Write && operation.amountTransferred != operation.fileSize) {
            size += " (" + std::string(FormatFileSize(operation.amountTransferred, false)) + ")";
        }
        return size;
    }
    case 4:
        return Duration(operation.duration);
    case 5:
        return ResultText(operation.result);
    case 6:
        // Details may hold a vault path too, so they get the same translation as the remote path.
        return StoredObjectText(operation.details);
    default:
        return "Unknown col";
    }
}

int RecordForRow(long row, int count)
{
    if (row < 0 || row >= count) {
        return -1;
    }
    // With 5 records, row 0 gives index 4 and row 4 gives index 0; an empty log has already
    // returned -1.
    return count - 1 - static_cast<int>(row);
}

}  // namespace log_viewer_text
