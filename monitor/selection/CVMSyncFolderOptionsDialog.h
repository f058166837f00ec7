// CVMSyncFolderOptionsDialog: edits one sync folder of an online disk in place: its local
// folder on this computer, its remote name (for a new folder only), which file groups it syncs,
// its exclusion wildcards and the direction of the sync. OK checks the folder against the
// disk's other sync folders (the rows of the panel's list) and writes the settings; Cancel
// leaves them as they were, except the wildcards, which an accepted "Edit Wildcards..." writes
// at once. The local folder is a folder of the machine the monitor runs on: it is checked, and
// created when the user agrees, here.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "CStrMgr.h"
#include "CVConfiguration.h"
#include "CVMBackupDirectoryListCtrl.h"
#include "SyncFolderRules.h"

class FileTypesList;
class ICVManager;

class CVMSyncFolderOptionsDialog : public wxDialog {
public:
    CVMSyncFolderOptionsDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                               const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                               long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                               const wxString& name = "dialogBox");

    // manager (not owned) answers the service's settings and browses the disk; folder (not
    // owned) is edited in place; rows are the disk's sync folder rows, read for the overlap
    // checks (the row holding folder itself is skipped).
    void Init(ICVManager* manager, BackupDirectoryConfig* folder, BackupDirectoryItems* rows, int diskId, bool isNew);

    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    IncludeTypeSetting GetIncludeTypeSetting();
    void SetIncludeType(IncludeTypeSetting type);
    DirectionSetting GetDirectionSetting();
    void SetDirection(DirectionSetting direction);
    void GetSettingAndInsertGroup(int group);
    bool CheckForOverlappingLocalFolders(BackupDirectoryConfig* folder, CStr local);
    bool CheckForOverlappingRemoteFolders(BackupDirectoryConfig* folder, CStr remotePath);

    void BrowseLocalFolder(wxCommandEvent& event);
    virtual void OnAdvanced(wxCommandEvent& event);
    virtual void OnWildCards(wxCommandEvent& event);
    void OnFileTypeChecked(wxListEvent& event);
    void OnFileTypesChanged(wxCommandEvent& event);
    void OnLocalSyncFolderText(wxCommandEvent& event);

    wxTextCtrl* LocalFolderField() { return m_LocalFolder; }
    wxTextCtrl* RemoteNameField() { return m_RemoteName; }
    wxComboBox* IncludeTypeCombo() { return m_SyncCombo; }
    wxComboBox* DirectionCombo() { return m_HowCombo; }
    FileTypesList* TypesList() { return m_TypesList; }
    wxButton* AdvancedButton() { return m_Advanced; }
    wxButton* WildcardsButton() { return m_Wildcards; }
    wxStaticText* TypesLabel() { return m_TypesLabel; }

private:
    std::vector<SyncFolderPeer> PeersOtherThan(BackupDirectoryConfig* folder) const;
    bool Refuse(const SyncFolderRefusal& refusal);

    ICVManager* m_Manager = nullptr;
    BackupDirectoryConfig* m_Folder = nullptr;
    BackupDirectoryItems* m_Rows = nullptr;
    int m_DiskId = 0;
    bool m_IsNew = false;
    wxBoxSizer* m_Sizer = nullptr;
    wxComboBox* m_HowCombo = nullptr;
    wxComboBox* m_SyncCombo = nullptr;
    FileTypesList* m_TypesList = nullptr;
    wxBoxSizer* m_TypesArea = nullptr;
    wxStaticText* m_TypesLabel = nullptr;
    wxButton* m_Advanced = nullptr;
    wxButton* m_Wildcards = nullptr;
    // A new folder's remote name follows its local folder until a name is chosen with
    // "Advanced...".
    bool m_AutoName = true;
    wxTextCtrl* m_LocalFolder = nullptr;
    wxTextCtrl* m_RemoteName = nullptr;

    wxDECLARE_EVENT_TABLE();
};
