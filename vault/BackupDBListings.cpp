// The read-mostly side of the vault database: the folders and files of a backup as the monitor
// browses them, the look-ups with which a restore finds a file version and its blocks, folder
// sizes, the list of complete backups, the vault's integer settings, the restore log, the quick
// integrity check and the statistics.
//
// A file version belongs to backup b when it was added in b or earlier and its last backup is b
// or later; a current version (last backup 2000000000) belongs to every backup since it was
// added. Folders belong to every backup. Each operation reads all its rows under the database
// lock, so a listing never sees half of another operation's change.
#include "ActiveFile.h"
#include "BackupDB.h"
#include "BackupInfo.h"
#include "CVException.h"
#include "DirectoryList.h"

namespace {

// Replaces `target` by the column's bytes when the column holds any; an empty or NULL column
// leaves it as it was.
void CopyBytesColumn(SqlStatement& statement, int column, CStr& target)
{
    const char* bytes = static_cast<const char*>(statement.GetBlobPointer(column, nullptr));
    int length = statement.GetBlobLength(column, 0);
    // A length of zero or less must not reach the cast to unsigned below, where -1 would turn into
    // 4294967295 bytes to copy.
    if (bytes == nullptr || length <= 0) {
        return;
    }
    // The old content is dropped only once there are bytes to replace it. The length is passed
    // along because a blob may contain zero bytes and has no terminator to mark its end.
    target.Empty();
    target.CoreAddChars(bytes, static_cast<unsigned>(length));
}

// A folder path without one trailing separator: a backslash for a path in Windows style (a drive
// letter and colon, or any backslash, unless its second character is "/"), else "/". A path that
// is only a separator stays as it is: it names a folder of its own, not the root row.
CStr WithoutTrailingSeparator(const char* path)
{
    CStr text(path);
    // This guard also makes text[1] valid below: an empty path or a single character returns here
    // unchanged.
    if (text.GetLength() <= 1) {
        return text;
    }
    // For "C:\Data\" the second character is ":", so the separator is a backslash and the result
    // is "C:\Data". For "/home/a/" there is neither colon nor backslash, so "/" is cut and
    // "/home/a" remains. A path starting with "//" takes "/" even when it contains a backslash
    // further on.
    bool windowsStyle = (text[1] == ':' || text.Find('\\') != -1) && text[1] != '/';
    char separator = windowsStyle ? '\\' : '/';
    // At most one character goes: "/a//" becomes "/a/". A trailing separator of the other style
    // stays, so "C:/Data/" is returned as it came.
    if (text.GetLastChar() == separator) {
        text.TruncateAt(text.GetLength() - 1);
    }
    return text;
}

// Runs a counting query and returns the first column of its first row, or 0 when there is no row.
// It takes no lock itself, so callers must hold the database lock from GetStatement() until this
// returns. The value is read before the local SqlStatement is destroyed.
int64_t CountOf(sqlite3_stmt* compiled)
{
    SqlStatement statement(compiled);
    return statement.Step() ? statement.GetInt64Column(0, 0) : 0;
}

}  // namespace

// --- Listings and restore look-ups ---

void BackupDB::GetBackupDirectories(int64_t parentDirectoryID, DirectoryList* list)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlGetBackupDirectories));
        statement.Bind("@parentdirectoryid", static_cast<long>(parentDirectoryID));
        while (statement.Step()) {
            // The second argument is true here and false for the rows of
            // GetBackupDirectoryFiles(), which keeps the two kinds apart when both fill one list.
            // Only the name is read from the row, so the numbers are zero.
            list->AddEntry(statement.GetStringColumn(0, ""), true, 0, 0, 0);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Appends the files of one folder as seen from one backup, and after them the directory links when
// asked for. Both passes run under the same lock, so no other holder of the lock can change the
// database between them. Entries already in the list are not cleared.
void BackupDB::GetBackupDirectoryFiles(int64_t directoryID, int32_t backupID, bool includeDirectoryLinks,
                                       DirectoryList* list)
{
    VAutoMutex lock(this);
    try {
        // One routine serves both queries, so they must accept the same two parameters and return
        // the name and two 64-bit numbers in the same column order. The statement is local to the
        // call, so the first query is finished with before the second starts.
        auto addRows = [&](int slot) {
            SqlStatement statement(GetStatement(slot));
            statement.Bind("@directoryid", static_cast<long>(directoryID));
            statement.Bind("@backupid", static_cast<int>(backupID));
            while (statement.Step()) {
                list->AddEntry(statement.GetStringColumn(0, ""), false, statement.GetInt64Column(1, 0),
                               statement.GetInt64Column(2, 0), 0);
            }
        };
        addRows(kSqlGetBackupDirectoryFiles);
        if (includeDirectoryLinks) {
            addRows(kSqlGetBackupDirectoryLinks);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Returns a newly allocated array that the caller must delete. A folder without subfolders gives
// an empty array, not a null pointer.
VelmorBasicArray<int64_t>* BackupDB::SubDirsForParentID(int64_t parentDirectoryID)
{
    VAutoMutex lock(this);
    // Allocated outside the try block so that the catch block can still reach it and delete it
    // when the query fails half way.
    VelmorBasicArray<int64_t>* ids = new VelmorBasicArray<int64_t>(-1, 16, 50);
    try {
        SqlStatement statement(GetStatement(kSqlSubDirsForParentID));
        statement.Bind("@parentdirectoryid", static_cast<long>(parentDirectoryID));
        while (statement.Step()) {
            ids->Append(statement.GetInt64Column(0, -1));
        }
        return ids;
    } catch (CVException& e) {
        delete ids;
        CV_RETHROW(e);
    }
}

// Appends one heap-allocated BackupDirectory per row and does not clear the list first. After an
// exception the entries added so far are still in the list, so the caller has to dispose of them
// in that case too.
void BackupDB::SubdirInfoForDirectoryID(int64_t parentDirectoryID, VelmorList<BackupDirectory>& list)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlSubdirInfoForDirectoryID));
        statement.Bind("@parentdirectoryid", static_cast<long>(parentDirectoryID));
        while (statement.Step()) {
            BackupDirectory* directory = new BackupDirectory;
            directory->directoryID = statement.GetInt64Column(0, -1);
            directory->path = statement.GetStringColumn(1, "");
            list.PutRear(directory);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Appends one heap-allocated ActiveFile per row, in the order the query returns them.
// FillFileInfo() reads the columns by position, so this query and the one in
// GetFileInfoForPathAndFile() must select the same thirteen columns in the same order.
void BackupDB::FileInfoForDirectoryID(int32_t backupID, int64_t directoryID, VelmorList<ActiveFile>& list)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlFileInfoForDirectoryID));
        statement.Bind("@directoryid", static_cast<long>(directoryID));
        statement.Bind("@backupid", static_cast<int>(backupID));
        while (statement.Step()) {
            ActiveFile* file = new ActiveFile;
            FillFileInfo(statement, *file);
            list.PutRear(file);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Looks up a single file version by folder path, name and backup. It returns false and leaves
// `file` untouched when no row matches; otherwise the first row fills it and further rows are not
// read.
bool BackupDB::GetFileInfoForPathAndFile(int32_t backupID, const char* path, const char* fileName, ActiveFile& file)
{
    VAutoMutex lock(this);
    try {
        // With the separator cut off, "/home/a/" and "/home/a" look up the same folder. The string
        // is declared before the statement and so is destroyed after it, which keeps the bound
        // characters alive for as long as the statement may need them.
        CStr folder = WithoutTrailingSeparator(path);
        SqlStatement statement(GetStatement(kSqlGetFileInfoForPathAndFile));
        statement.Bind("@filename", fileName);
        statement.Bind("@path", static_cast<const char*>(folder));
        statement.Bind("@backupid", static_cast<int>(backupID));
        if (!statement.Step()) {
            return false;
        }
        FillFileInfo(statement, file);
        return true;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Maps columns 0 to 12 to the fields by position, so a column added to or moved in either query
// that uses this must be changed here and in the other query as well. Columns 3 and 12 are copied
// as raw bytes; when they are empty, the object keeps what it held before.
void BackupDB::FillFileInfo(SqlStatement& statement, ActiveFile& file)
{
    file.fileID = statement.GetInt64Column(0, 0);
    file.directoryID = statement.GetInt64Column(1, 0);
    file.fileName = statement.GetStringColumn(2, "");
    CopyBytesColumn(statement, 3, file.metadata);
    file.size = statement.GetInt64Column(4, 0);
    file.dataOffset = statement.GetInt64Column(5, 0);
    file.fileType = statement.GetIntColumn(6, 0);
    file.lastModified = statement.GetInt64Column(7, 0);
    file.addedInBackupID = statement.GetIntColumn(8, 0);
    file.backupJobID = statement.GetIntColumn(9, 0);
    file.deviceID = statement.GetInt64Column(10, 0);
    file.deviceFileID = statement.GetInt64Column(11, 0);
    CopyBytesColumn(statement, 12, file.blockData);
}

// Collects the pieces a file is put together from: for each one the chunk, the offset in that
// chunk and the size. The list keeps the row order of the query.
void BackupDB::GetReassemblyInfoForFileID(int64_t fileID, VelmorList<FileReassemblyInfo>& list)
{
    VAutoMutex lock(this);
    try {
        // Unlike the listings above, which append, this one starts from an emptied list, so that
        // pieces of a previously looked-up file cannot mix with those of this one.
        list.Clear(false);
        SqlStatement statement(GetStatement(kSqlGetReassemblyInfoForFileID));
        statement.Bind("@fileid", static_cast<long>(fileID));
        while (statement.Step()) {
            FileReassemblyInfo* info = new FileReassemblyInfo;
            info->chunkID = statement.GetInt64Column(0, 0);
            info->chunkOffset = statement.GetIntColumn(1, 0);
            info->size = statement.GetIntColumn(2, 0);
            list.PutRear(info);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::GetBackupDirectorySize(int64_t directoryID, int32_t backupID, int32_t& count, int64_t& size)
{
    VAutoMutex lock(this);
    try {
        // Both results are set before the query runs, so a missing row, or an exception while
        // querying, leaves zeros instead of the caller's old values.
        count = 0;
        size = 0;
        SqlStatement statement(GetStatement(kSqlGetBackupDirectorySize));
        statement.Bind("@directoryid", static_cast<long>(directoryID));
        statement.Bind("@backupid", static_cast<int>(backupID));
        if (statement.Step()) {
            count = statement.GetIntColumn(0, 0);
            size = statement.GetInt64Column(1, 0);
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Backups ---

VelmorList<BackupInfo>* BackupDB::GetBackupList()
{
    VAutoMutex lock(this);
    // The caller receives this list and its entries and must free them. It is created before the
    // try block so that the catch block can clean it up.
    VelmorList<BackupInfo>* backups = new VelmorList<BackupInfo>();
    try {
        SqlStatement statement(GetStatement(kSqlGetBackupList));
        while (statement.Step()) {
            BackupInfo* info = new BackupInfo;
            info->backupID = statement.GetIntColumn(0, 0);
            info->startTime = statement.GetInt64Column(1, 0);
            backups->PutRear(info);
        }
        return backups;
    } catch (CVException& e) {
        // On failure nothing is returned, so the partly filled list is emptied and deleted here
        // before the exception travels on.
        backups->Clear(true);
        delete backups;
        CV_RETHROW(e);
    }
}

// --- Key values ---

void BackupDB::SetIntKeyValue(const char* key, int64_t value)
{
    VAutoMutex lock(this);
    try {
        RunStatement(kSqlSetIntKeyValue, {{"@key", key}, {"@intvalue", static_cast<long>(value)}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

int64_t BackupDB::GetIntKeyValue(const char* key, int64_t defaultValue)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlGetIntKeyValue));
        statement.Bind("@key", key);
        // The default applies in two cases: when the key has no row, and, through the column's own
        // default below, when the row holds no value. A stored 0 is a real value: with a default
        // of 5 it still returns 0.
        if (!statement.Step()) {
            return defaultValue;
        }
        return statement.GetInt64Column(0, static_cast<long>(defaultValue));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Restore log ---

void BackupDB::AddRestoreLogEntry(int32_t restoreFromBackupID, int64_t deviceID, int64_t deviceFileID, int32_t backupID,
                                  int64_t directoryID, const char* fileName, const char* restorePath)
{
    VAutoMutex lock(this);
    try {
        // All values except the restore path are the ones GetRestorePathFromLog() binds for its
        // look-up, so both sides must pass the same six to find the entry again.
        RunStatement(kSqlAddRestoreLogEntry, {{"@restorefrombackupid", static_cast<int>(restoreFromBackupID)},
                                              {"@deviceid", static_cast<long>(deviceID)},
                                              {"@devicefileid", static_cast<long>(deviceFileID)},
                                              {"@backupid", static_cast<int>(backupID)},
                                              {"@directoryid", static_cast<long>(directoryID)},
                                              {"@filename", fileName},
                                              {"@restorepath", restorePath}});
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

CStr BackupDB::GetRestorePathFromLog(int32_t restoreFromBackupID, int64_t deviceID, int64_t deviceFileID,
                                     int32_t backupID, int64_t directoryID, const char* fileName)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlGetRestorePathFromLog));
        statement.Bind("@restorefrombackupid", static_cast<int>(restoreFromBackupID));
        statement.Bind("@deviceid", static_cast<long>(deviceID));
        statement.Bind("@devicefileid", static_cast<long>(deviceFileID));
        statement.Bind("@backupid", static_cast<int>(backupID));
        statement.Bind("@directoryid", static_cast<long>(directoryID));
        statement.Bind("@filename", fileName);
        // A file that was not logged is an ordinary outcome and gives an empty string, not an
        // exception.
        if (!statement.Step()) {
            return CStr();
        }
        // The text is copied into a CStr while the statement still exists, so the result does not
        // depend on the statement's row.
        return CStr(statement.GetStringColumn(0, ""));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// --- Integrity and statistics ---

bool BackupDB::QuickCheck(CStr& result)
{
    VAutoMutex lock(this);
    try {
        SqlStatement statement(GetStatement(kSqlQuickCheck));
        if (!statement.Step()) {
            return true;
        }
        // SQLite's quick check reports a single row "ok" when it finds no problem and otherwise
        // rows describing the problems. Only the first row is read, so on a false return `result`
        // holds the first message, not the full list.
        result = statement.GetStringColumn(0, "");
        return result.Compare("ok") == 0;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void BackupDB::GetBackupStats(BackupStats& stats)
{
    VAutoMutex lock(this);
    try {
        // The totals below are built with +=, so they have to start from a cleared object;
        // otherwise a second call with the same object would count everything twice.
        stats.Clear();
        {
            // Each query sits in its own block, so its statement is destroyed before the next
            // query begins.
            SqlStatement statement(GetStatement(kSqlFileStats));
            while (statement.Step()) {
                int32_t count = statement.GetIntColumn(0, 0);
                int64_t total = statement.GetInt64Column(1, 0);
                int32_t cleanupIndex = statement.GetIntColumn(2, 0);
                // The query returns several rows, each with a cleanup index, and they are folded
                // into two groups. For example, rows of 10 files with 500 bytes (current), 2 files
                // with 100 bytes (keep forever) and 3 files with 40 bytes (any other index) give
                // 12 files and 600 bytes as current, and 3 files and 40 bytes as old.
                if (cleanupIndex == kCurrentCleanupIndex || cleanupIndex == kKeepForeverCleanupIndex) {
                    stats.currentBackupFiles += count;
                    stats.currentBackupTotalSize += total;
                } else {
                    stats.oldBackupFiles += count;
                    stats.oldBackupTotalSize += total;
                }
            }
        }
        {
            SqlStatement statement(GetStatement(kSqlBlockStats));
            while (statement.Step()) {
                int64_t total = statement.GetInt64Column(1, 0);
                if (statement.GetIntColumn(2, 0) == kCurrentCleanupIndex) {
                    stats.currentBackupBlockSize += total;
                } else {
                    stats.oldBackupBlockSize += total;
                }
            }
        }
        {
            SqlStatement statement(GetStatement(kSqlChunkStats));
            // One row is expected here, so there is no loop. Without a row, garbageSize stays as
            // Clear() left it.
            if (statement.Step()) {
                stats.garbageSize = statement.GetInt64Column(1, 0);
            }
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Like the three tests that follow, this reduces a count to yes or no: an empty table, or a query
// without a row, gives false. GetStatement() is called inside the try block, so a failure to
// prepare the query is rethrown in the same way as a failure to run it.
bool BackupDB::HasBackupHistory()
{
    VAutoMutex lock(this);
    try {
        return CountOf(GetStatement(kSqlCountBackups)) > 0;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

bool BackupDB::HasFiles()
{
    VAutoMutex lock(this);
    try {
        return CountOf(GetStatement(kSqlCountFiles)) > 0;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

bool BackupDB::HasChunkValidation()
{
    VAutoMutex lock(this);
    try {
        return CountOf(GetStatement(kSqlCountValidations)) > 0;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

bool BackupDB::HasIncompleteChunkValidations()
{
    VAutoMutex lock(this);
    try {
        return CountOf(GetStatement(kSqlCountIncompleteValidations)) > 0;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// Returns the number itself, not a yes or no, so callers can tell how many chunks are flagged; 0
// means none.
int64_t BackupDB::CountFlaggedChunks()
{
    VAutoMutex lock(this);
    try {
        return CountOf(GetStatement(kSqlCountFlaggedChunks));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}
