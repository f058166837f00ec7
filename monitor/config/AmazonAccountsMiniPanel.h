// AmazonAccountsMiniPanel: the group "Amazon S3 Accounts" of the configuration window's account
// page: the storage accounts of the working copy ("amazonAccounts") in a list, with buttons to
// add, change and remove them. It is a plain panel inside the account page, without a page
// header. Every add, change or removal is applied to the service at once through the window
// (PersistConfigChanges with the account page as the page to return to); the window's OK is not
// waited for. Removing an account removes the online disks that use its access key as well.
//
// A failed apply is shown in an error box; the working copy keeps the change, so the window's OK
// tries it again.
//
// The list is virtual: its rows are read from the working copy when drawn. It is not brought up
// to date after a change; the window rebuilds the page when the service reports the change.
//
// The add and change dialogs run the event loop: a configuration change the service reports
// meanwhile replaces the working copy and rebuilds the page. The handlers keep their page alive
// while they run, and apply the dialog's result to the window's working copy of that moment,
// found again by the account's access key.
//
// Threads: the user-interface thread; applying blocks it while the service answers.
#pragma once

#include <memory>

#include <wx/button.h>
#include <wx/panel.h>

#include "SortableListCtrl.h"

class CVMConfigureDialog;
class CVMConfigurePanel;
class GlobalConfig;

class AmazonAccountsListCtrl : public SortableListCtrl {
public:
    // configuration is not owned and must outlive the list.
    AmazonAccountsListCtrl(GlobalConfig* configuration, wxWindow* parent, wxWindowID id,
                           const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize);

    // Row beyond the list: "". Column 0: the nickname; any other: the access key.
    wxString OnGetItemText(long row, long column) const override;
    int OnGetItemImage(long row) const override;
    wxItemAttr* OnGetItemAttr(long row) const override;

private:
    GlobalConfig* m_Configuration;
    mutable std::unique_ptr<wxItemAttr> m_Attribute;  // one for every row, made on first use
};

class AmazonAccountsMiniPanel : public wxPanel {
public:
    enum { ID_LIST = 10220, ID_ADD, ID_CHANGE, ID_REMOVE };

    // dialog and configuration (the dialog's working copy) are not owned. parent is the page the
    // group sits in.
    AmazonAccountsMiniPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration);

    void Init();
    // Sets the row count to the number of storage accounts; always true.
    bool TransferDataToWindow() override;
    // Writes nothing (every change was applied at once); always true.
    bool TransferDataFromWindow() override;

    void OnListItemSelected(wxListEvent& event);
    void OnListItemDeselected(wxListEvent& event);
    void OnAddAccount(wxCommandEvent& event);
    void OnModifyAccount(wxCommandEvent& event);
    void OnRemoveAccount(wxCommandEvent& event);

    AmazonAccountsListCtrl* list = nullptr;
    wxButton* addButton = nullptr;
    wxButton* changeButton = nullptr;
    wxButton* removeButton = nullptr;

private:
    void UpdateButtons();
    // Applies the working copy; a failure is shown with failureText and written to the debug log.
    void ApplyNow(const char* failureText);

    CVMConfigureDialog* m_Dialog;
    CVMConfigurePanel* m_Page;  // the parent page when it is one, else null
    GlobalConfig* m_Configuration;
    wxDECLARE_EVENT_TABLE();
};
