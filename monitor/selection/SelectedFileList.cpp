// The selected folder's file list (see the header).
#include "SelectedFileList.h"

#include <algorithm>
#include <cstring>

#include <wx/imaglist.h>

#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "VelmorStringUtil.h"

namespace {

// Sizes are compared rather than subtracted, as a 64-bit difference may not fit the int result. An
// unknown column makes all rows equal, which leaves the decision to the next criterion.
int CompareColumn(const _FileListEntry& a, const _FileListEntry& b, int column)
{
    switch (column) {
    case 0:
        return a.name.CompareNoCase(b.name.GetString());
    case 1:
        return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
    default:
        return 0;
    }
}

}  // namespace

// Rows are appended without a search for duplicates; a null name is stored as empty text.
void SelectedFileRows::Add(const char* name, int64_t size, BackupFileIncludeState state)
{
    _FileListEntry entry;
    entry.state = state;
    entry.name = name != nullptr ? name : "";
    entry.size = size;
    m_Entries.push_back(entry);
}

// A linear search; the row it returns holds only until the next sort, which moves the entries.
int SelectedFileRows::SetState(const char* name, BackupFileIncludeState state)
{
    for (size_t row = 0; row < m_Entries.size(); ++row) {
        if (strcmp(m_Entries[row].name.GetString(), name != nullptr ? name : "") == 0) {
            m_Entries[row].state = state;
            return static_cast<int>(row);
        }
    }
    return -1;
}

void SelectedFileRows::Sort(int sortColumn, bool ascending, int previousSortColumn)
{
    std::stable_sort(m_Entries.begin(), m_Entries.end(), [&](const _FileListEntry& a, const _FileListEntry& b) {
        int result = CompareColumn(a, b, sortColumn);
        if (result == 0) {
            result = CompareColumn(a, b, previousSortColumn);
        }
        // Equal rows give 0 in both directions and so never count as less, as the sort requires;
        // being stable, it leaves them in their former order. Example: descending by size with the
        // name as previous column, "b" comes before "a" when both have 10 bytes.
        return (ascending ? result : -result) < 0;
    });
}

CStr SelectedFileRows::GetFilename(int row) const
{
    // The negative test must come before the cast, which would turn -1 into a huge index.
    return row >= 0 && row < Count() ? m_Entries[static_cast<size_t>(row)].name : CStr("");
}

CStr SelectedFileRows::CellText(int row, int column) const
{
    if (row < 0 || row >= Count()) {
        return CStr("");
    }
    const _FileListEntry& entry = m_Entries[static_cast<size_t>(row)];
    if (column == 0) {
        return entry.name;
    }
    if (column == 1) {
        return FormatFileSize(entry.size, false);
    }
    return CStr("");
}

int SelectedFileRows::ImageOf(int row) const
{
    return row >= 0 && row < Count() ? IconIndexForFile(m_Entries[static_cast<size_t>(row)].state) : 0;
}

// The numbers are positions in the image list filled by the SelectedFileList constructor; change
// both together. The four states that map to 3 share the grey picture.
int SelectedFileRows::IconIndexForFile(BackupFileIncludeState state)
{
    switch (state) {
    case fileIncluded:
        return 1;
    case fileNotInList:
        return 0;
    case fileExcluded:
        return 2;
    case fileFolderNotIncluded:
    case fileWildcardExcluded:
    case fileTypeExcluded:
    case fileParentExcluded:
        return 3;
    default:
        return 0;
    }
}

SelectedFileList::SelectedFileList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size,
                                   long style, const wxValidator& validator, const wxString& name)
    : CheckListCtrl(parent, id, position, size, style, validator, name)
{
    auto* images = new wxImageList(16, 16, true, 4);
    // The order fixes the image numbers: unchecked 0, checked 1, red cross 2, grey 3.
    for (uint32_t* words : {cb_unchecked_vpm, cb_checked_vpm, cb_redx_vpm, cb_unchecked_gray_vpm}) {
        wxImage image = ImageFromVpm(words);
        // An image list holds pictures of one size, so any other size is scaled to 16 by 16 first.
        if (image.GetWidth() != 16 || image.GetHeight() != 16) {
            image.Rescale(16, 16, wxIMAGE_QUALITY_HIGH);
        }
        images->Add(wxBitmap(image));
    }
    // AssignImageList hands the list over to the control, which deletes it; SetImageList would
    // leave that to this class.
    AssignImageList(images, wxIMAGE_LIST_SMALL);
}

// The control's row count drops to 0 before the entries go, so it does not expect rows that no
// longer exist.
void SelectedFileList::Clear()
{
    SetItemCount(0);
    Refresh();
    m_Rows.Clear();
}

// The entry is stored before the count grows, so each row the control may ask for has its data.
void SelectedFileList::AddFile(const char* filename, int64_t size, BackupFileIncludeState state)
{
    m_Rows.Add(filename, size, state);
    SetItemCount(m_Rows.Count());
}

void SelectedFileList::SetFileCheckState(const char* filename, BackupFileIncludeState state)
{
    int row = m_Rows.SetState(filename, state);
    if (row >= 0) {
        // The control keeps no copy of the picture; repainting the row makes it ask OnGetItemImage
        // again. An unknown name repaints nothing.
        RefreshItem(row);
    }
}

wxString SelectedFileList::OnGetItemText(long row, long column) const
{
    return wxString::FromUTF8(m_Rows.CellText(static_cast<int>(row), static_cast<int>(column)).GetString());
}

int SelectedFileList::OnGetItemImage(long row) const
{
    return m_Rows.ImageOf(static_cast<int>(row));
}

// Sorting changes the order but not the count, so a repaint is enough to show it.
void SelectedFileList::Sort()
{
    m_Rows.Sort(sortColumn, ascending, previousSortColumn);
    Refresh();
}
