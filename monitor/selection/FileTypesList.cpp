// The file types list and its table (see the header).
#include "FileTypesList.h"

#include <algorithm>
#include <cstring>

#include <wx/imaglist.h>

#include "CVConfiguration.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "VelmorFileTypes.h"
#include "VelmorStringUtil.h"

namespace {

// Folds only A to Z, byte by byte, so UTF-8 text outside ASCII stays as it is and the locale has
// no effect. Null gives the empty key. Place stores index keys through this function and Lookup
// searches through it, so both must keep using the same folding.
std::string LowerKey(const char* key)
{
    std::string lower = key != nullptr ? key : "";
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lower;
}

// Compares case-sensitively, unlike the row index: "TXT" and "txt" count as two extensions here.
bool HoldsExtension(const VelmorStringArray& extensions, const char* extension)
{
    for (int i = 0; i < extensions.Count(); ++i) {
        const CStr* held = extensions.GetAt(i);
        if (held != nullptr && strcmp(held->GetString(), extension) == 0) {
            return true;
        }
    }
    return false;
}

// Each candidate is checked against the growing list, so repeats within the incoming array are
// dropped too: holding "doc" and given "txt", "txt", the entry ends with "doc", "txt". A null
// array adds nothing; a null element counts as the empty extension, which CellText shows as
// "(none)".
void AppendNewExtensions(FileTypeCounts* entry, const VelmorStringArray* extensions)
{
    for (int i = 0; extensions != nullptr && i < extensions->Count(); ++i) {
        const CStr* extension = extensions->GetAt(i);
        const char* text = extension != nullptr ? extension->GetString() : "";
        if (!HoldsExtension(entry->extensions, text)) {
            entry->extensions.Append(text);
        }
    }
}

// One column's comparison of the header sort; groups stay first in every direction, which the
// caller's negation for a descending sort must not turn round.
int CompareColumn(const FileTypeCounts* a, const FileTypeCounts* b, int column, bool& groupDecided)
{
    groupDecided = false;
    // An unknown column makes all rows equal, so Sort falls back to the other column or, if that
    // is unknown too, leaves the order alone.
    if (column < 0 || column > 3) {
        return 0;
    }
    if (a->IsGroup() != b->IsGroup()) {
        groupDecided = true;
        return a->IsGroup() ? -1 : 1;
    }
    switch (column) {
    case 1:
        return a->count - b->count;
    case 2:
        // Sizes are 64-bit, so they are compared rather than subtracted; a difference might not
        // fit the int result.
        return a->size < b->size ? -1 : (a->size > b->size ? 1 : 0);
    default:
        // Columns 0 and 3 both order by key, not by the text shown, and with the sign turned: for
        // "doc" and "txt" the result is positive, so an ascending sort puts "txt" first.
        return -strcmp(a->Key(), b->Key());
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FileTypeTable

FileTypeCounts* FileTypeTable::Lookup(const char* key) const
{
    auto found = m_Index.find(LowerKey(key));
    return found != m_Index.end() ? found->second : nullptr;
}

const FileTypeCounts* FileTypeTable::Find(const char* key) const
{
    return Lookup(key);
}

const FileTypeCounts* FileTypeTable::Row(int row) const
{
    // The range check lets callers pass a row that no longer exists; they get null and answer with
    // an empty text or -1.
    return row >= 0 && row < Count() ? m_Rows[static_cast<size_t>(row)].get() : nullptr;
}

CStr FileTypeTable::GetKey(int row) const
{
    const FileTypeCounts* entry = Row(row);
    return CStr(entry != nullptr ? entry->Key() : "");
}

int FileTypeTable::CompareTypes(const FileTypeCounts* a, const FileTypeCounts* b)
{
    if (a->IsGroup() != b->IsGroup()) {
        return a->IsGroup() ? -1 : 1;
    }
    // Keys compare as bytes, not as numbers, so "GROUP-10" comes before "GROUP-2".
    return strcmp(a->Key(), b->Key());
}

// A new row is appended and moves towards the front while it sorts before the row ahead of it.
void FileTypeTable::Place(FileTypeCounts* entry)
{
    // The table takes ownership of entry here. The index holds only the raw pointer, which stays
    // valid when rows are swapped or sorted, because the unique_ptrs move and the entries do not.
    m_Rows.emplace_back(entry);
    m_Index[LowerKey(entry->Key())] = entry;
    size_t at = m_Rows.size() - 1;
    // Stops at the first row ahead that does not sort after the new one: with "a", "c" and a new
    // "b", one swap passes "c" and "a" ends the walk. The result is fully ordered only if the rows
    // were in CompareTypes order before; after a header sort the new row may stop earlier.
    while (at > 0 && CompareTypes(m_Rows[at].get(), m_Rows[at - 1].get()) < 0) {
        std::swap(m_Rows[at], m_Rows[at - 1]);
        --at;
    }
    updated = true;
}

void FileTypeTable::UpdateCount(const char* key, int count, int64_t size, const VelmorStringArray* extensions)
{
    // The new count and size replace the old ones and are not added to them. The row keeps its
    // check state and its place, even if the list is currently sorted by count or size.
    if (FileTypeCounts* entry = Lookup(key)) {
        entry->count = count;
        entry->size = size;
        AppendNewExtensions(entry, extensions);
        updated = true;
        return;
    }
    auto* entry = new FileTypeCounts(key);
    entry->count = count;
    entry->size = size;
    entry->checkState = typeUnchecked;
    AppendNewExtensions(entry, extensions);
    Place(entry);
}

// Makes no lookup first, so a group must be inserted only once between two calls of Clear; a
// second insert would add another row and point the index at it.
void FileTypeTable::InsertGroup(int group, FileTypeCheckState state)
{
    auto* entry = new FileTypeCounts(FileTypeCounts::GetKeyForGroup(group).GetString());
    entry->count = 0;
    entry->size = 0;
    entry->checkState = state;
    Place(entry);
}

void FileTypeTable::UpdateChecked(const char* key, FileTypeCheckState state)
{
    FileTypeCounts* entry = Lookup(key);
    if (entry == nullptr) {
        return;
    }
    if (entry->IsGroup()) {
        // The array returned for the group is owned here and freed at the end of the block.
        // Extensions without a row are skipped, since rows exist only for types already reported.
        std::unique_ptr<VelmorStringArray> members(GetExtensionsForGroup(entry->GetGroupIndex()));
        // Only typeChecked spreads to the members as checked by group; any other state of the
        // group unchecks them, including members that had been checked on their own.
        FileTypeCheckState memberState = state == typeChecked ? typeCheckedByGroup : typeUnchecked;
        for (int i = 0; i < members->Count(); ++i) {
            if (FileTypeCounts* member = Lookup(members->GetAt(i)->GetString())) {
                // Leaves the group's own row out of the member loop; its state is set below,
                // exactly as given.
                if (member != entry) {
                    member->checkState = memberState;
                }
            }
        }
    }
    entry->checkState = state;
    updated = true;
}

bool FileTypeTable::ToggleRow(int row)
{
    if (row < 0 || row >= Count()) {
        return false;
    }
    FileTypeCounts* entry = m_Rows[static_cast<size_t>(row)].get();
    // A row checked by its group counts as not checked here, so toggling it makes it checked in
    // its own right. Members of a group are not touched, unlike in UpdateChecked.
    entry->checkState = entry->checkState == typeChecked ? typeUnchecked : typeChecked;
    updated = true;
    return true;
}

void FileTypeTable::Clear()
{
    // The index goes first because its pointers do not own the entries; it must not outlive the
    // rows it points to.
    m_Index.clear();
    m_Rows.clear();
}

void FileTypeTable::Sort(int sortColumn, bool ascending, int previousSortColumn)
{
    std::stable_sort(m_Rows.begin(), m_Rows.end(), [&](const auto& left, const auto& right) {
        bool groupDecided = false;
        int result = CompareColumn(left.get(), right.get(), sortColumn, groupDecided);
        // Ties in the sorted column are settled by the column sorted before it, and stable_sort
        // keeps the present order of rows equal in both.
        if (result == 0) {
            result = CompareColumn(left.get(), right.get(), previousSortColumn, groupDecided);
        }
        // Descending turns the tie-break round as well as the main column. Sizes 10 and 20 compare
        // as -1, which becomes 1, so 20 comes first; a result decided by group against extension
        // keeps its sign.
        if (!ascending && !groupDecided) {
            result = -result;
        }
        return result < 0;
    });
}

// Takes the group index of each checked row without testing IsGroup, so it is meant for a table
// that holds groups only. Rows checked by their group are left out.
std::vector<std::string> FileTypeTable::CheckedGroupKeys() const
{
    std::vector<std::string> keys;
    for (const auto& entry : m_Rows) {
        if (entry->checkState == typeChecked) {
            keys.push_back(FileTypeCounts::GetKeyForGroup(entry->GetGroupIndex()).GetString());
        }
    }
    return keys;
}

CStr FileTypeTable::CellText(int row, int column) const
{
    const FileTypeCounts* entry = Row(row);
    CStr text;
    if (entry == nullptr) {
        return text;
    }
    switch (column) {
    case 0:
        // Names are tried in this order: the group's name, the description of a known type, then
        // the key itself, so an unknown "xyz" reads "xyz File".
        if (entry->IsGroup()) {
            text = FileGroupToString(entry->GetGroupIndex());
        } else if (const MimeEntry* mime = GetMimeEntryForFile(entry->Key()); mime != nullptr) {
            text = mime->description;
        } else {
            text.Format("%s File", entry->Key());
        }
        break;
    case 1:
        text.Format("%d", entry->count);
        break;
    case 2:
        text = FormatFileSize(entry->size, false);
        break;
    case 3:
        if (entry->IsGroup()) {
            for (int i = 0; i < entry->extensions.Count(); ++i) {
                const CStr* extension = entry->extensions.GetAt(i);
                const char* shown = extension != nullptr && !extension->IsEmpty() ? extension->GetString() : "(none)";
                if (i > 0) {
                    text += ", ";
                }
                text += shown;
            }
        } else {
            text = entry->Key();
        }
        break;
    default:
        break;
    }
    return text;
}

int FileTypeTable::ImageOf(int row) const
{
    const FileTypeCounts* entry = Row(row);
    if (entry == nullptr) {
        return -1;
    }
    // The numbers are positions in the image list that the FileTypesList constructor fills; the
    // two must change together.
    switch (entry->checkState) {
    case typeChecked:
        return 1;
    case typeCheckedByGroup:
        return 2;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// FileTypesList

FileTypesList::FileTypesList(wxWindow* parent, wxWindowID id, const wxPoint& position, const wxSize& size, long style,
                             const wxValidator& validator, const wxString& name)
    : CheckListCtrl(parent, id, position, size, style, validator, name)
{
    auto* images = new wxImageList(16, 16, true, 3);
    // The order of this list gives the image numbers that ImageOf returns: unchecked, checked,
    // checked by group.
    for (uint32_t* words : {cb_unchecked_vpm, cb_checked_vpm, cb_checked_graybg_vpm}) {
        wxImage image = ImageFromVpm(words);
        // An image list has one fixed cell size, so a picture of another size is scaled to it
        // before it is added.
        if (image.GetWidth() != 16 || image.GetHeight() != 16) {
            image.Rescale(16, 16, wxIMAGE_QUALITY_HIGH);
        }
        images->Add(wxBitmap(image));
    }
    // AssignImageList hands the list to the control, which deletes it; SetImageList would leave
    // that to the caller.
    AssignImageList(images, wxIMAGE_LIST_SMALL);
}

// A virtual list knows only how many rows it has and asks for their texts and images when it
// draws, so the count must follow each change in the number of rows.
void FileTypesList::SyncCount()
{
    SetItemCount(m_Table.Count());
}

void FileTypesList::UpdateFileTypeCount(const char* key, int count, int64_t size, VelmorStringArray* extensions)
{
    // Only a new row changes the count. For a known row nothing is redrawn here; the table's
    // updated flag records the change for the owner.
    int before = m_Table.Count();
    m_Table.UpdateCount(key, count, size, extensions);
    if (m_Table.Count() != before) {
        SyncCount();
    }
}

void FileTypesList::InsertGroup(int group, FileTypeCheckState state)
{
    m_Table.InsertGroup(group, state);
    SyncCount();
}

void FileTypesList::UpdateFileTypeChecked(const char* key, FileTypeCheckState state)
{
    m_Table.UpdateChecked(key, state);
}

void FileTypesList::UpdateGroupChecked(wxListEvent& event)
{
    m_Table.ToggleRow(static_cast<int>(event.GetIndex()));
}

void FileTypesList::Clear()
{
    m_Table.Clear();
    SetItemCount(0);
    Refresh();
}

void FileTypesList::UpdateConfig(BackupDirectoryConfig* folder)
{
    VelmorStringArray keys(50, 25);
    for (const std::string& key : m_Table.CheckedGroupKeys()) {
        keys.Append(key.c_str());
    }
    folder->excludeDirectories.Set(keys);
}

wxString FileTypesList::OnGetItemText(long row, long column) const
{
    return wxString::FromUTF8(m_Table.CellText(static_cast<int>(row), static_cast<int>(column)).GetString());
}

int FileTypesList::OnGetItemImage(long row) const
{
    return m_Table.ImageOf(static_cast<int>(row));
}

void FileTypesList::Sort()
{
    // The header state comes from the base class. The number of rows stays the same, so a repaint
    // is enough to show the new order.
    m_Table.Sort(sortColumn, ascending, previousSortColumn);
    Refresh();
}
