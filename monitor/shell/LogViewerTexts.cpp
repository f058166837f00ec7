// The cells of the backup history window (LogViewerTexts.h).
#include "LogViewerTexts.h"

#include <cstdio>

#include "ICVLogger.h"
#include "OperationLog.h"
#include "OperationType.h"
#include "VelmorPortUnix.h"
#include "VelmorStringUtil.h"

namespace log_viewer_text {

std::string Duration(int64_t seconds)
{
    if (seconds < 0) {
        seconds = 0;
    }
    char text[64];
    snprintf(text, sizeof(text), "%02lld:%02d:%02d", static_cast<long long>(seconds / 3600),
             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    return text;
}

std::vector<std::string> BackupRunCells(const BackupLog& run)
{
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

std::string OperationCell(const _OperationInfo& operation, long column)
{
    switch (column) {
    case 0:
        return std::string(GetDateTimeString(operation.startTime));
    case 1:
        return GetOperationTypeName(operation.opType);
    case 2:
        return operation.remotePath;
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
        return operation.result;
    case 6:
        return operation.details;
    default:
        return "Unknown col";
    }
}

int RecordForRow(long row, int count)
{
    if (row < 0 || row >= count) {
        return -1;
    }
    return count - 1 - static_cast<int>(row);
}

}  // namespace log_viewer_text
