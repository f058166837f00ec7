// FileTypesList: the check list of file types of the backup selection dialog (one row per
// extension found in the selected folder, one per file group), with file counts, total sizes and
// extensions; the sync folder options use it as a list of checkable file groups. The service's
// selection controller decides every row and state; the list only shows them and reports the
// row whose check picture was clicked (EVT_LISTCHECK_CLICKED, handled by the owner).
//
// FileTypeTable is the list's content without a window: the rows in display order, the
// case-insensitive index by key, the order of new rows, the header sort and the cell texts. The
// list is a virtual list over it.
//
// Row images: 0 unchecked, 1 checked, 2 checked because its group is checked.
//
// Threads: user-interface thread only.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "CheckListCtrl.h"
#include "FileTypeCounts.h"

class BackupDirectoryConfig;

class FileTypeTable {
public:
    // Adds a row for an unknown key (cut to 19 characters, unchecked, at its sorted place) or
    // replaces a known row's count and size and appends the extensions it does not hold yet.
    // extensions may be null.
    void UpdateCount(const char* key, int count, int64_t size, const VelmorStringArray* extensions);
    // Adds the row "GROUP-<group>" with the state.
    void InsertGroup(int group, FileTypeCheckState state);
    // Sets a row's state; a group row first sets every extension row of its group to 2 (group
    // checked) or 1. Unknown keys change nothing.
    void UpdateChecked(const char* key, FileTypeCheckState state);
    // Turns a row between checked and unchecked; false when the row does not exist.
    bool ToggleRow(int row);
    void Clear();
    // Sorts by the list's header state (see the source for the rule per column).
    void Sort(int sortColumn, bool ascending, int previousSortColumn);
    // The keys "GROUP-<n>" of the checked rows, in display order.
    std::vector<std::string> CheckedGroupKeys() const;

    int Count() const { return static_cast<int>(m_Rows.size()); }
    const FileTypeCounts* Row(int row) const;
    const FileTypeCounts* Find(const char* key) const;
    // The key of a row, empty for a row that does not exist.
    CStr GetKey(int row) const;
    CStr CellText(int row, int column) const;
    // 0 unchecked, 1 checked, 2 checked by group; -1 for a row that does not exist.
    int ImageOf(int row) const;

    // Insertion order: groups first, then keys by bytes.
    static int CompareTypes(const FileTypeCounts* a, const FileTypeCounts* b);

    bool updated = false;

private:
    FileTypeCounts* Lookup(const char* key) const;
    void Place(FileTypeCounts* entry);

    std::vector<std::unique_ptr<FileTypeCounts>> m_Rows;
    std::unordered_map<std::string, FileTypeCounts*> m_Index;  // lower-case key; not owning
};

class FileTypesList : public CheckListCtrl {
public:
    FileTypesList(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize, long style = wxLC_REPORT | wxLC_VIRTUAL,
                  const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);

    void UpdateFileTypeCount(const char* key, int count, int64_t size, VelmorStringArray* extensions);
    void InsertGroup(int group, FileTypeCheckState state);
    void UpdateFileTypeChecked(const char* key, FileTypeCheckState state);
    // Toggles the row the event addresses (used where the list holds groups only).
    void UpdateGroupChecked(wxListEvent& event);
    void Clear();
    // Replaces the folder's "excludeDirectories" with the checked groups' keys.
    void UpdateConfig(BackupDirectoryConfig* folder);
    CStr GetFileExt(int row) const { return m_Table.GetKey(row); }

    bool GetUpdateFlag() const { return m_Table.updated; }
    void ResetUpdateFlag() { m_Table.updated = false; }
    const FileTypeTable& Table() const { return m_Table; }

    wxString OnGetItemText(long row, long column) const override;
    int OnGetItemImage(long row) const override;
    void Sort() override;

private:
    void SyncCount();

    FileTypeTable m_Table;
};
