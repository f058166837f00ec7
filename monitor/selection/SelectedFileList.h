// SelectedFileList: the files of the folder selected in the backup selection dialog, one row per
// file with its size and a check picture of its include state, as the service's selection
// controller reports them. A click on a row's picture (or the space bar) sends
// EVT_LISTCHECK_CLICKED to the dialog, which hands the file's name to the controller; the list
// itself changes nothing.
//
// SelectedFileRows is its content without a window; the list is a virtual list over it, so a
// folder of many files costs one entry per file and no window items.
//
// Row images: 0 unchecked, 1 checked, 2 excluded by hand, 3 not backed up (grey).
//
// Threads: user-interface thread only.
#pragma once

#include <string>
#include <vector>

#include "BackupSelectionStates.h"
#include "CStrMgr.h"
#include "CheckListCtrl.h"

struct _FileListEntry {
    BackupFileIncludeState state = fileIncluded;
    CStr name;
    int64_t size = 0;
};

class SelectedFileRows {
public:
    void Add(const char* name, int64_t size, BackupFileIncludeState state);
    // The first row of exactly this name (case counts) gets the state; its row, or -1.
    int SetState(const char* name, BackupFileIncludeState state);
    void Clear() { m_Entries.clear(); }
    // Names without regard to case (column 0) or sizes (column 1), then the previous column once.
    void Sort(int sortColumn, bool ascending, int previousSortColumn);

    int Count() const { return static_cast<int>(m_Entries.size()); }
    CStr GetFilename(int row) const;
    CStr CellText(int row, int column) const;
    int ImageOf(int row) const;

    static int IconIndexForFile(BackupFileIncludeState state);

private:
    std::vector<_FileListEntry> m_Entries;
};

class SelectedFileList : public CheckListCtrl {
public:
    SelectedFileList(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                     const wxSize& size = wxDefaultSize, long style = wxLC_REPORT | wxLC_VIRTUAL,
                     const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);

    void Clear();
    void AddFile(const char* filename, int64_t size, BackupFileIncludeState state);
    void SetFileCheckState(const char* filename, BackupFileIncludeState state);
    CStr GetFilename(int row) const { return m_Rows.GetFilename(row); }
    const SelectedFileRows& Rows() const { return m_Rows; }

    wxString OnGetItemText(long row, long column) const override;
    int OnGetItemImage(long row) const override;
    void Sort() override;

private:
    SelectedFileRows m_Rows;
};
