// LogViewerTexts: the cells of the backup history window without a display: one row of the
// backup-run list from a run's summary, one cell of the operation list from a finished
// operation's record, and which record a row of the operation list shows (the newest first).
// The window only puts these texts into its lists, so every rule here is tested without one.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct BackupLog;
struct _OperationInfo;

namespace log_viewer_text {

// Columns of the two lists.
const int kBackupColumns = 9;
const int kOperationColumns = 7;

// "hh:mm:ss" of a count of seconds; the hours grow past 24 ("100:00:00"). Negative counts as 0.
std::string Duration(int64_t seconds);

// The cells of one run: start time (local), duration, total files, total size (empty for 0),
// changed files, upload size, errors, result and job name.
std::vector<std::string> BackupRunCells(const BackupLog& run);

// A path or detail of the operation log as the user reads it: the objects the backup vault
// stores for a run ("BACKUPS/<vault>/CHUNKS/0000000017", ".../DB/0000000003") are named for what
// they hold ("Backup vault data (block 17)", "Backup vault database (backup 3)"), since their
// names mean nothing to a user; every other text is returned as it is.
std::string StoredObjectText(const char* path);

// The result of an operation as the user reads it: a failure's code name ("xFileRenameFailed")
// becomes "Failed" ("Canceled" for a stopped operation); any other result is shown as it is.
std::string ResultText(const char* result);

// One cell of an operation's row: start time (local), the kind's short name, the remote path,
// the size (an upload that moved another amount than its size adds it in brackets: "10 MB
// (3 MB)"), the duration, the result and the details. A column past the last is "Unknown col".
std::string OperationCell(const _OperationInfo& operation, long column);

// The record shown in a row when the log holds `count` records: the last record is the first
// row. -1 for a row outside the log.
int RecordForRow(long row, int count);

}  // namespace log_viewer_text
