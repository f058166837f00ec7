// The storage accounts group of the account page (AmazonAccountsMiniPanel.h).
#include "AmazonAccountsMiniPanel.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <wx/sizer.h>
#include <wx/statbox.h>

#include "AddModifyAmazonAccountDialog.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfigureDialog.h"
#include "CVMConfigurePanel.h"
#include "ConfigPageTree.h"
#include "ExceptionMessageBox.h"
#include "GlobalSettingsRules.h"
#include "MonitorMessageBox.h"
#include "VelmorDebug.h"

// ---------------------------------------------------------------------------------------------
// The list

AmazonAccountsListCtrl::AmazonAccountsListCtrl(GlobalConfig* config, wxWindow* parent, wxWindowID id,
                                               const wxPoint& position, const wxSize& size)
    : SortableListCtrl(parent, id, position, size, wxLC_REPORT | wxLC_VIRTUAL), m_Configuration(config)
{
    InsertColumn(0, "Nickname", wxLIST_FORMAT_LEFT, 189);
    InsertColumn(1, "Access Key", wxLIST_FORMAT_LEFT, 189);
    // The rows keep the order of the settings: a header click changes only this state.
    sortColumn = 0;
    ascending = true;
    previousSortColumn = 1;
}

wxString AmazonAccountsListCtrl::OnGetItemText(long row, long column) const
{
    if (row < 0 || row >= m_Configuration->amazonAccounts.Count()) {
        return wxString();
    }
    ConfigAmazonAccount* account = m_Configuration->amazonAccounts.GetAt(static_cast<int>(row));
    if (account == nullptr) {
        return "NULL account";
    }
    return wxString::FromUTF8(column == 0 ? account->nickname.value : account->accessKey.value);
}

int AmazonAccountsListCtrl::OnGetItemImage(long) const
{
    return -1;
}

wxItemAttr* AmazonAccountsListCtrl::OnGetItemAttr(long) const
{
    if (!m_Attribute) {
        m_Attribute = std::make_unique<wxItemAttr>();
    }
    return m_Attribute.get();
}

// ---------------------------------------------------------------------------------------------
// The group

wxBEGIN_EVENT_TABLE(AmazonAccountsMiniPanel, wxPanel)
    EVT_LIST_ITEM_SELECTED(AmazonAccountsMiniPanel::ID_LIST, AmazonAccountsMiniPanel::OnListItemSelected)
        EVT_LIST_ITEM_DESELECTED(AmazonAccountsMiniPanel::ID_LIST, AmazonAccountsMiniPanel::OnListItemDeselected)
            EVT_BUTTON(AmazonAccountsMiniPanel::ID_ADD, AmazonAccountsMiniPanel::OnAddAccount)
                EVT_BUTTON(AmazonAccountsMiniPanel::ID_CHANGE, AmazonAccountsMiniPanel::OnModifyAccount)
                    EVT_BUTTON(AmazonAccountsMiniPanel::ID_REMOVE,
                               AmazonAccountsMiniPanel::OnRemoveAccount) wxEND_EVENT_TABLE()

                        AmazonAccountsMiniPanel::AmazonAccountsMiniPanel(wxWindow* parent, CVMConfigureDialog* owner,
                                                                         GlobalConfig* config)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER), m_Dialog(owner),
      m_Page(dynamic_cast<CVMConfigurePanel*>(parent)), m_Configuration(config)
{
    Init();
}

void AmazonAccountsMiniPanel::Init()
{
    auto* box = new wxStaticBoxSizer(wxHORIZONTAL, this, "Amazon S3 Accounts");
    list = new AmazonAccountsListCtrl(m_Configuration, this, ID_LIST, wxDefaultPosition, wxSize(400, 100));
    // The given size is the least the group asks of the page.
    list->SetMinSize(wxSize(400, 100));
    box->Add(list, 1, wxEXPAND | wxALL, 5);
    auto* buttons = new wxBoxSizer(wxVERTICAL);
    addButton = new wxButton(this, ID_ADD, "Add...", wxDefaultPosition, wxSize(84, -1));
    changeButton = new wxButton(this, ID_CHANGE, "Change...", wxDefaultPosition, wxSize(84, -1));
    removeButton = new wxButton(this, ID_REMOVE, "Remove", wxDefaultPosition, wxSize(84, -1));
    buttons->Add(addButton, 0, wxTOP, 5);
    buttons->Add(changeButton, 0, wxTOP, 15);
    buttons->Add(removeButton, 0, wxTOP, 15);
    box->Add(buttons, 0, wxRIGHT, 5);
    changeButton->Disable();
    removeButton->Disable();
    SetSizer(box);
}

bool AmazonAccountsMiniPanel::TransferDataToWindow()
{
    list->SetItemCount(m_Configuration->amazonAccounts.Count());
    list->Refresh();
    return true;
}

bool AmazonAccountsMiniPanel::TransferDataFromWindow()
{
    return true;
}

void AmazonAccountsMiniPanel::UpdateButtons()
{
    const bool selected = list->GetSelectedItemCount() > 0;
    changeButton->Enable(selected);
    removeButton->Enable(selected);
}

void AmazonAccountsMiniPanel::OnListItemSelected(wxListEvent&)
{
    UpdateButtons();
}

void AmazonAccountsMiniPanel::OnListItemDeselected(wxListEvent&)
{
    UpdateButtons();
}

void AmazonAccountsMiniPanel::ApplyNow(const char* failureText)
{
    try {
        m_Dialog->PersistConfigChanges(kPageAccount, 0, 0);
    } catch (CVException& e) {
        // The service did not take the change: say so rather than leave the list looking done.
        e.AddStackTrace("AmazonAccountsMiniPanel", __LINE__, "AmazonAccountsMiniPanel::ApplyNow");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", failureText);
        ShowExceptionMessageBox(ExceptionError, e, failureText, nullptr);
    }
}

namespace {

ConfigAmazonAccount* FindAccountByAccessKey(GlobalConfig* config, const CStr& accessKey)
{
    for (ConfigAmazonAccount* entry = config->amazonAccounts.BeginIteration(); entry != nullptr;
         entry = config->amazonAccounts.NextItem(entry)) {
        if (entry->accessKey.value.Compare(accessKey) == 0) {
            return entry;
        }
    }
    return nullptr;
}

}  // namespace

void AmazonAccountsMiniPanel::OnAddAccount(wxCommandEvent&)
{
    std::unique_ptr<CVMConfigurePanel::RunningAction> running;
    if (m_Page != nullptr) {
        running = std::make_unique<CVMConfigurePanel::RunningAction>(m_Page);
    }
    AddModifyAmazonAccountDialog add(m_Dialog, nullptr, m_Dialog->GetManager());
    if (ShowMonitorModal(add) != wxID_OK || add.GetAmazonAccount() == nullptr) {
        return;
    }
    // The copy this group was built on may have been replaced while the dialog was open.
    m_Dialog->GetWorkingConfiguration()->amazonAccounts.PutRear(add.GetAmazonAccount());
    ApplyNow("Error adding Amazon S3 account");
}

void AmazonAccountsMiniPanel::OnModifyAccount(wxCommandEvent&)
{
    std::unique_ptr<CVMConfigurePanel::RunningAction> running;
    if (m_Page != nullptr) {
        running = std::make_unique<CVMConfigurePanel::RunningAction>(m_Page);
    }
    const int selected = list->GetSelectedItemCount();
    if (selected >= 2) {
        ShowMonitorMessageBox("You can only change one account at a time.", "Change S3 Account", wxOK, nullptr);
        return;
    }
    ConfigAmazonAccount* account = nullptr;
    const int count = m_Configuration->amazonAccounts.Count();
    for (int row = 0; row < count && account == nullptr; ++row) {
        if (list->IsSelected(row)) {
            account = m_Configuration->amazonAccounts.GetAt(row);
        }
    }
    if (selected == 0 || account == nullptr) {
        ShowMonitorMessageBox("No account is selected.", "Change S3 Account", wxOK, nullptr);
        return;
    }
    // The dialog edits a copy: the working copy, and the entry with it, may be replaced while it
    // is open. The access key does not change, so it finds the entry again afterwards.
    ConfigAmazonAccount edited(*account, false);
    const CStr accessKey = account->accessKey.value;
    AddModifyAmazonAccountDialog change(m_Dialog, &edited, m_Dialog->GetManager());
    if (ShowMonitorModal(change) != wxID_OK) {
        return;
    }
    ConfigAmazonAccount* current = FindAccountByAccessKey(m_Dialog->GetWorkingConfiguration(), accessKey);
    if (current == nullptr) {
        ShowMonitorMessageBox("The account was removed while it was being changed; nothing was changed.",
                              "Change S3 Account", wxOK, nullptr);
        return;
    }
    current->nickname.Set(edited.nickname.value);
    current->secretKey.Set(edited.secretKey.value);
    ApplyNow("Error changing Amazon S3 account");
}

void AmazonAccountsMiniPanel::OnRemoveAccount(wxCommandEvent&)
{
    std::unique_ptr<CVMConfigurePanel::RunningAction> running;
    if (m_Page != nullptr) {
        running = std::make_unique<CVMConfigurePanel::RunningAction>(m_Page);
    }
    // A disk belongs to an account by its access key alone, whatever its account type.
    auto disksOf = [](GlobalConfig* config, const std::vector<CStr>& accessKeys) {
        std::vector<BucketConfig*> disks;
        for (BucketConfig* disk = config->buckets.BeginIteration(); disk != nullptr;
             disk = config->buckets.NextItem(disk)) {
            for (const CStr& accessKey : accessKeys) {
                if (disk->accessKey.value.Compare(accessKey) == 0) {
                    disks.push_back(disk);
                    break;
                }
            }
        }
        return disks;
    };
    // The accounts are named by their access keys: the working copy, and its entries with it, may
    // be replaced while the question is open.
    std::vector<CStr> accessKeys;
    const int accountCount = m_Configuration->amazonAccounts.Count();
    for (int row = 0; row < accountCount; ++row) {
        ConfigAmazonAccount* entry = m_Configuration->amazonAccounts.GetAt(row);
        if (entry != nullptr && list->IsSelected(row)) {
            accessKeys.push_back(entry->accessKey.value);
        }
    }
    const int diskCount = static_cast<int>(disksOf(m_Configuration, accessKeys).size());
    CStr message = AmazonAccountRemoveMessage(list->GetSelectedItemCount(), diskCount);
    if (ShowMonitorMessageBox(wxString::FromUTF8(message), "Remove Account", wxYES_NO | wxICON_QUESTION, nullptr) !=
        wxYES) {
        return;
    }
    GlobalConfig* current = m_Dialog->GetWorkingConfiguration();
    for (const CStr& accessKey : accessKeys) {
        if (ConfigAmazonAccount* account = FindAccountByAccessKey(current, accessKey)) {
            current->amazonAccounts.Remove(account);
            delete account;
        }
    }
    // A disk's backup jobs belong to it and go with it. The window's tree names the disks and
    // their jobs until the service's change rebuilds it, which the apply's error box or a click
    // may come before: the window keeps them alive.
    for (BucketConfig* disk : disksOf(current, accessKeys)) {
        current->buckets.Remove(disk);
        m_Dialog->KeepRemovedBucket(disk);
    }
    ApplyNow("Error removing Amazon S3 account");
}
