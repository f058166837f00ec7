// SyncFoldersMiniPanel: the sync folders of one online disk, for the pages that set them up.
// LoadFrom lists the disk's configured sync folders and, through the manager, the folders the
// disk holds in "/sync", so that folders made by other computers of the same disk show as
// unchecked rows that this computer can join. The user checks which folders sync here, adds a
// folder and changes a folder's options (CVMSyncFolderOptionsDialog); SaveTo writes copies of
// the checked rows' settings back. The panel and its caller never share settings objects.
//
// Threads: user-interface thread only; LoadFrom blocks it for the disk's listing.
#pragma once

#include <wx/button.h>
#include <wx/panel.h>

#include "CVMBackupDirectoryListCtrl.h"

class ICVManager;

class SyncFoldersMiniPanel : public wxPanel {
public:
    SyncFoldersMiniPanel(wxWindow* parent, wxWindowID id = 10143, const wxPoint& position = wxDefaultPosition,
                         const wxSize& size = wxDefaultSize, long style = wxTAB_TRAVERSAL,
                         const wxString& name = "panel");

    // manager is not owned. Clears the list first; an error of the disk's listing leaves it as
    // a CVException with the list empty.
    void LoadFrom(ICVManager* manager, int diskId, ConfigList<BackupDirectoryConfig>* syncFolders);
    void SaveTo(ConfigList<BackupDirectoryConfig>* syncFolders);
    // Opens the options of one row's settings, edited in place; null does nothing.
    void DoSyncFolderOptions(BackupDirectoryConfig* settings);

    void OnAddSyncFolder(wxCommandEvent& event);
    void OnSyncFolderOptions(wxCommandEvent& event);
    virtual void OnListItemChecked(wxListEvent& event);
    virtual void OnListItemSelected(wxListEvent& event);
    virtual void OnListItemDeselected(wxListEvent& event);
    virtual void Init();

    SyncFoldersList* List() { return m_List; }
    wxButton* AddButton() { return m_Add; }
    wxButton* OptionsButton() { return m_Options; }

private:
    int m_DiskId = 0;
    ICVManager* m_Manager = nullptr;
    SyncFoldersList* m_List = nullptr;
    wxButton* m_Add = nullptr;
    wxButton* m_Options = nullptr;

    wxDECLARE_EVENT_TABLE();
};
