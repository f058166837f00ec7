// BackupPreviewRows: what the backup preview list shows, without a window. The rows are the
// files of a backup run (every status but the resource fork) followed by the paths the search
// found deleted locally; unchanged files can be moved aside ("Hide unchanged files") and back,
// and the rows sort by any of the four columns with the previous sort column as tie-break.
// Also the two summaries: the preview's "%d deleted, %d new, %d updated, %s total." and the
// cleanup confirmation's counts of files and folders.
//
// The rows point into the lists they were made from (not owned): the lists must outlive them and
// must not change meanwhile. Display-free; any single thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CStrMgr.h"
#include "ListSortState.h"

class BackupThreadSearchData;
class DeletedFileList;
struct BackupFile;
struct DeletedFileInfo;

// One row: a file of the backup run or a deleted path.
struct PreviewData {
    bool isBackupFile;
    const BackupFile* file;        // when isBackupFile
    const DeletedFileInfo* entry;  // otherwise

    // The file name, or the part of the deleted path after its last "/".
    CStr GetFilePart() const;
    // The remote folder, or the part of the deleted path before its last "/" ("" without one).
    CStr GetRemotePathPart() const;
    // The order of the statuses when sorting by "Status" (deleted paths first).
    int GetStatusSortKey() const;
    // The file's size; -1 for a deleted path.
    int64_t GetSize() const;
};

// The text colour of a row.
enum class PreviewColour { Black, ForestGreen, Magenta, Grey, Red };

class BackupPreviewRows {
public:
    enum Column { kLocalPath = 0, kSize = 1, kStatus = 2, kRemotePath = 3 };

    // Replaces the rows by those of the two lists (either may be null), in the lists' order,
    // unchanged files shown; then sorts by `order`.
    void SetData(const BackupThreadSearchData* files, const DeletedFileList* deletions, const ListSortState& order);
    // Moves the unchanged files aside (keeping the order of the others) or back (then sorts by
    // `order`); returns whether anything moved.
    bool SetHideUnchanged(bool hide, const ListSortState& order);
    // Sorts the shown rows; throws xUnknownColumn for a sort column outside 0 to 3.
    void Sort(const ListSortState& order);

    size_t Count() const { return rows.size(); }
    // The text of a cell; empty for a row or column that does not exist.
    std::string Text(long item, long column) const;
    PreviewColour Colour(long item) const;

    // "%d deleted, %d new, %d updated, %s total." (sizes of the new and updated files).
    static std::string Summary(const BackupThreadSearchData* files, const DeletedFileList* deletions);
    // Whether the run has an unchanged file (the hide check box is shown only then).
    static bool HasUnchanged(const BackupThreadSearchData* files);
    // "%d files and %d directories were found that are no longer present locally."
    static std::string CleanupCountText(const DeletedFileList* deletions);

    std::vector<PreviewData> rows;
    std::vector<PreviewData> hiddenRows;

private:
    static int Compare(const PreviewData& a, const PreviewData& b, int column);
};
