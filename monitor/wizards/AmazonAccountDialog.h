// AmazonAccountDialog: the modal chooser of the storage account a new online disk uses. Its list
// holds "Corvane Managed Account" (no storage account of the user's own), every storage account
// of the service's settings, the accounts added in this dialog, and "Add an S3 Account...",
// which opens the add dialog and, on OK, selects the new account by its nickname.
//
// Accounts added here stay in the dialog until MoveNewAccountsToConfig puts them into settings
// the caller then sends; closing the dialog without that loses them.
//
// Ownership: each entry of the list but the first carries a copy of its account, owned by the
// dialog and deleted whenever the list is rebuilt and with the dialog; GetAmazonAccount hands
// out such a copy (not the caller's).
//
// Threads: user-interface thread only; the manager calls block it.
#pragma once

#include <wx/dialog.h>

#include "CVConfiguration.h"
#include "VelmorList.h"

class ICVManager;
class wxBoxSizer;
class wxComboBox;

class AmazonAccountDialog : public wxDialog {
public:
    // selection: the text of the entry to select ("" the first; one that matches none selects
    // nothing). manager is not owned.
    AmazonAccountDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& selection,
                        ICVManager* manager, const wxPoint& position = wxDefaultPosition,
                        const wxSize& size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE,
                        const wxString& name = wxDialogNameStr);
    ~AmazonAccountDialog() override;

    // Rebuilds the list and selects the entry whose text equals selection, ignoring case.
    void PopulateComboxBox(wxString selection);
    void OnAmazonAccountChanging(wxCommandEvent& event);
    // The selected entry's account (the dialog's); null for the managed account or no selection.
    ConfigAmazonAccount* GetAmazonAccount();
    // Moves the accounts added here to the rear of the settings' storage accounts.
    void MoveNewAccountsToConfig(GlobalConfig* configuration);
    void DeleteAllClientData();

    wxComboBox* accountList = nullptr;

private:
    ICVManager* m_Manager;
    VelmorList<ConfigAmazonAccount, VNullMutex> m_Added;
    wxBoxSizer* m_MainSizer = nullptr;
};
