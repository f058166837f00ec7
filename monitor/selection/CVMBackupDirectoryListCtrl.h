// CVMBackupDirectoryListCtrl: a virtual check list of backup or sync folders. Each row owns a
// copy of one folder's settings (deleted with the row), its display name and its check state
// (0 checked; any other state shows unchecked). Rows are kept in order of their remote path
// ("basePath", by bytes); equal paths keep the order they came in. The owner toggles a row's
// state itself (on EVT_LISTCHECK_CLICKED) and repaints; SaveToBackupDirectoryList writes copies
// of the checked rows' settings, so the caller's list and the rows never share settings.
//
// SyncFoldersList: the same list for the sync folders of one online disk, a row named after its
// folder under "/sync" (SyncFolderRules.h) and checked when the folder has a local folder here.
// A configured folder and the folder of the same name found on the disk share one row.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/listctrl.h>

#include "CVConfiguration.h"
#include "CheckListCtrl.h"
#include "FileTypeCounts.h"
#include "VelmorArray.h"

class BackupDirectoryItem {
public:
    BackupDirectoryConfig* config = nullptr;  // owned
    FileTypeCheckState state = typeUnchecked;
    wxString displayName;

    // The pool's free-list links (VelmorLAS).
    BackupDirectoryItem* m_Next[1] = {nullptr};
    BackupDirectoryItem* m_Prev[1] = {nullptr};
};

using BackupDirectoryItems = VelmorArrayLAS<BackupDirectoryItem>;

class CVMBackupDirectoryListCtrl : public CheckListCtrl {
public:
    CVMBackupDirectoryListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                               const wxSize& size = wxDefaultSize,
                               long style = wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL,
                               const wxValidator& validator = wxDefaultValidator,
                               const wxString& name = wxListCtrlNameStr);
    ~CVMBackupDirectoryListCtrl() override;

    // Destroys every row with its settings.
    void Clear();
    // Appends a row owning config and moves it to its sorted place.
    void InsertBackupDirectory(BackupDirectoryConfig* config, const wxString& displayName, FileTypeCheckState state);
    // The first row named displayName takes config (deleting the settings it held) and state;
    // false, and nothing taken, when no row has that name.
    bool ReplaceBackupDirectory(BackupDirectoryConfig* config, const wxString& displayName, FileTypeCheckState state);
    // The row of the event's index, null past the last row.
    BackupDirectoryItem* GetCurrentBackupDirectoryItem(wxListEvent& event);
    // The settings of the first selected row, null without a selection.
    BackupDirectoryConfig* GetSelectedBackupDirectoryConfig();
    // Whether some row's local folder is path, byte for byte.
    bool ContainsPath(const char* path) const;
    // Empties list (deleting its folders) and appends copies of the checked rows' settings, each
    // local folder without one trailing "/".
    void SaveToBackupDirectoryList(ConfigList<BackupDirectoryConfig>* list);
    static int CompareTypes(BackupDirectoryItem* a, BackupDirectoryItem* b);

    wxString OnGetItemText(long row, long column) const override;
    int OnGetItemImage(long row) const override;
    void Sort() override;

protected:
    BackupDirectoryItems m_Items{50, 25};

private:
    void DeleteRows();
};

class SyncFoldersList : public CVMBackupDirectoryListCtrl {
public:
    SyncFoldersList(wxWindow* parent, wxWindowID id, const wxPoint& position = wxDefaultPosition,
                    const wxSize& size = wxDefaultSize, long style = wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL,
                    const wxValidator& validator = wxDefaultValidator, const wxString& name = wxListCtrlNameStr);

    BackupDirectoryItems* GetList() { return &m_Items; }
    // Adds the folder's row, or replaces the row of the same name; takes ownership of config.
    void InsertSyncFolder(BackupDirectoryConfig* config);
    void SaveToSyncConfig(BucketConfig* disk);
    static wxString GetDisplaySyncFolderName(const CStr& path);
};
