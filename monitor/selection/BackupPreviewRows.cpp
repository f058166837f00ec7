// The backup preview's rows, sorting and summaries; see BackupPreviewRows.h.
#include "BackupPreviewRows.h"

#include <strings.h>

#include <algorithm>

#include "BackupThreadSearchData.h"
#include "CVException.h"
#include "DeletedFileList.h"
#include "VelmorPath.h"
#include "VelmorStringUtil.h"

namespace {

// Turns the linked lists of a backup search into sortable rows and supplies each cell's text and
// colour. SetData fills the rows and sorts them; SetHideUnchanged then moves unchanged files
// between the shown and the hidden rows, and Sort, Text and Colour see the shown ones alone. A
// row's isBackupFile decides which of its two pointers may be followed, so it is tested before
// either is used. The summaries and HasUnchanged walk the source lists instead, so hiding rows
// does not change their answers.
int CompareNoCase(const char* a, const char* b)
{
    // A null string counts as empty. The result is cut down to -1, 0 or 1 because strcasecmp
    // promises only a sign and Sort negates the value.
    int result = strcasecmp(a != nullptr ? a : "", b != nullptr ? b : "");
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// Compares rather than subtracts, since the difference of two 64-bit sizes may not fit the int
// result.
template <class T> int CompareValues(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

const char* StatusText(int status)
{
    switch (status) {
    case FileStatusResourceFork:
        return "Resource Fork";
    case FileStatusUnknown:
        return "Unknown";
    case FileStatusNew:
        return "New";
    case FileStatusModified:
        return "Updated";
    case FileStatusExisting:
        return "Unchanged";
    default:
        return "";
    }
}

// The row kind is tested first because file is null in the row of a deleted path.
bool IsUnchanged(const PreviewData& row)
{
    return row.isBackupFile && row.file->fileStatus == FileStatusExisting;
}

}  // namespace

CStr PreviewData::GetFilePart() const
{
    if (isBackupFile) {
        return CStr(file->filename);
    }
    return CStr(ExtractFileName(entry->path, '/'));
}

CStr PreviewData::GetRemotePathPart() const
{
    if (isBackupFile) {
        return CStr(file->remotePath);
    }
    CStr directory;
    CStr name;
    if (!SplitPath(entry->path, directory, name, '/')) {
        return CStr();
    }
    return directory;
}

// Ascending order is deleted, unchanged, updated, new, resource fork, unknown, then any other
// status. The keys are separate from the enum's values, so the order shown does not depend on
// them.
int PreviewData::GetStatusSortKey() const
{
    if (!isBackupFile) {
        return 0;
    }
    switch (file->fileStatus) {
    case FileStatusExisting:
        return 1;
    case FileStatusModified:
        return 2;
    case FileStatusNew:
        return 3;
    case FileStatusResourceFork:
        return 4;
    case FileStatusUnknown:
        return 5;
    default:
        return 6;
    }
}

// With -1 a deleted path sorts below an empty file, whose size is 0.
int64_t PreviewData::GetSize() const
{
    return isBackupFile ? file->fileSize : -1;
}

// Both row lists are cleared first, as hidden rows left from an earlier call would point into the
// old lists. The sort comes last, so when it throws for a bad column the new rows are already in
// place, unsorted.
void BackupPreviewRows::SetData(const BackupThreadSearchData* files, const DeletedFileList* deletions,
                                const ListSortState& order)
{
    rows.clear();
    hiddenRows.clear();
    if (files != nullptr) {
        for (BackupFile* file = files->files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
            if (file->fileStatus != FileStatusResourceFork) {
                rows.push_back(PreviewData{true, file, nullptr});
            }
        }
    }
    if (deletions != nullptr) {
        for (DeletedFileInfo* entry = deletions->entries.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            rows.push_back(PreviewData{false, nullptr, entry});
        }
    }
    Sort(order);
}

// Whether hiddenRows is empty serves as the record of the hidden state. Hiding again while rows
// are hidden, or hiding when no file is unchanged, therefore moves nothing and returns false.
bool BackupPreviewRows::SetHideUnchanged(bool hide, const ListSortState& order)
{
    if (hide && hiddenRows.empty()) {
        // From the last row to the first, as the rows are taken back from the end of the list.
        for (size_t i = rows.size(); i-- > 0;) {
            if (IsUnchanged(rows[i])) {
                hiddenRows.push_back(rows[i]);
                // Erasing shifts only rows that were already examined. For rows U1, N, U2 with U1
                // and U2 unchanged, hiddenRows becomes U2, U1; popping from its end later appends
                // U1 before U2, which the stable sort keeps for ties.
                rows.erase(rows.begin() + static_cast<long>(i));
            }
        }
        return !hiddenRows.empty();
    }
    if (!hide && !hiddenRows.empty()) {
        while (!hiddenRows.empty()) {
            rows.push_back(hiddenRows.back());
            hiddenRows.pop_back();
        }
        Sort(order);
        return true;
    }
    return false;
}

// By local path, files come before deleted paths, and two deleted paths are equal because they
// have no local path to compare; the previous sort column or their present order then decides.
int BackupPreviewRows::Compare(const PreviewData& a, const PreviewData& b, int column)
{
    switch (column) {
    case kLocalPath:
        if (a.isBackupFile && b.isBackupFile) {
            int result = CompareNoCase(a.file->localPath, b.file->localPath);
            return result != 0 ? result : CompareNoCase(a.file->filename, b.file->filename);
        }
        if (a.isBackupFile != b.isBackupFile) {
            return a.isBackupFile ? -1 : 1;
        }
        return 0;
    case kSize:
        return CompareValues(a.GetSize(), b.GetSize());
    case kStatus:
        return CompareValues(a.GetStatusSortKey(), b.GetStatusSortKey());
    case kRemotePath: {
        int result = CompareNoCase(a.GetRemotePathPart().GetString(), b.GetRemotePathPart().GetString());
        return result != 0 ? result : CompareNoCase(a.GetFilePart().GetString(), b.GetFilePart().GetString());
    }
    default:
        CV_THROW(xUnknownColumn, "Unexpected sort column");
    }
}

void BackupPreviewRows::Sort(const ListSortState& order)
{
    // Checked up front because with fewer than two rows Compare is not called, and a bad column
    // would go unnoticed.
    if (order.sortColumn < kLocalPath || order.sortColumn > kRemotePath) {
        CV_THROW(xUnknownColumn, "Unexpected sort column");
    }
    std::stable_sort(rows.begin(), rows.end(), [&order](const PreviewData& a, const PreviewData& b) {
        int result = Compare(a, b, order.sortColumn);
        // A previous column of -1 means there is none. The tie-break is settled before the sign is
        // flipped, so a descending sort reverses it too: by status descending with size as the
        // previous column, larger files come first within a status.
        if (result == 0 && order.previousSortColumn != -1 && order.previousSortColumn != order.sortColumn) {
            result = Compare(a, b, order.previousSortColumn);
        }
        if (!order.ascending) {
            result = -result;
        }
        return result < 0;
    });
}

// Deleted paths fill only the status and remote path columns; their other cells are empty.
std::string BackupPreviewRows::Text(long item, long column) const
{
    if (item < 0 || item >= static_cast<long>(rows.size())) {
        return std::string();
    }
    const PreviewData& row = rows[static_cast<size_t>(item)];
    if (!row.isBackupFile) {
        switch (column) {
        case kStatus:
            return "Deleted";
        case kRemotePath:
            return row.entry->path != nullptr ? row.entry->path : "";
        default:
            return std::string();
        }
    }
    switch (column) {
    case kLocalPath:
        return CombinePathAuto(row.file->localPath, row.file->filename).GetString();
    case kSize:
        return FormatFileSize(row.file->fileSize, false).GetString();
    case kStatus:
        return StatusText(row.file->fileStatus);
    case kRemotePath:
        return CombinePathAuto(row.file->remotePath, row.file->filename).GetString();
    default:
        return std::string();
    }
}

PreviewColour BackupPreviewRows::Colour(long item) const
{
    if (item < 0 || item >= static_cast<long>(rows.size())) {
        return PreviewColour::Black;
    }
    const PreviewData& row = rows[static_cast<size_t>(item)];
    if (!row.isBackupFile) {
        return PreviewColour::Red;
    }
    switch (row.file->fileStatus) {
    case FileStatusNew:
        return PreviewColour::ForestGreen;
    case FileStatusModified:
        return PreviewColour::Magenta;
    case FileStatusExisting:
        return PreviewColour::Grey;
    default:
        return PreviewColour::Black;
    }
}

// Updated files count with their full size, unchanged ones not at all: a new file of 100 bytes, an
// updated one of 50 and an unchanged one of 900 give a total of 150.
std::string BackupPreviewRows::Summary(const BackupThreadSearchData* files, const DeletedFileList* deletions)
{
    int newCount = 0;
    int updatedCount = 0;
    int64_t total = 0;
    if (files != nullptr) {
        for (BackupFile* file = files->files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
            if (file->fileStatus == FileStatusNew) {
                ++newCount;
                total += file->fileSize;
            } else if (file->fileStatus == FileStatusModified) {
                ++updatedCount;
                total += file->fileSize;
            }
        }
    }
    CStr text;
    text.Format("%d deleted, %d new, %d updated, %s total.", deletions != nullptr ? deletions->Count() : 0, newCount,
                updatedCount, FormatFileSize(total, false).GetString());
    return text.GetString();
}

bool BackupPreviewRows::HasUnchanged(const BackupThreadSearchData* files)
{
    if (files == nullptr) {
        return false;
    }
    for (BackupFile* file = files->files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        if (file->fileStatus == FileStatusExisting) {
            return true;
        }
    }
    return false;
}

std::string BackupPreviewRows::CleanupCountText(const DeletedFileList* deletions)
{
    int fileCount = 0;
    int directoryCount = 0;
    if (deletions != nullptr) {
        for (DeletedFileInfo* entry = deletions->entries.GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            ++(entry->isDir ? directoryCount : fileCount);
        }
    }
    CStr text;
    text.Format("%d files and %d directories were found that are no longer present locally.", fileCount,
                directoryCount);
    return text.GetString();
}
