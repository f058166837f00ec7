// AmazonAccountDialog: the storage account chooser's list, its add entry and the hand-over of
// the accounts added in it.
#include "AmazonAccountDialog.h"

#include <memory>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/sizer.h>

#include "AddModifyAmazonAccountDialog.h"
#include "CVException.h"
#include "CVStaticText.h"
#include "ICVManager.h"
#include "SetupWizardState.h"
#include "StaticTextHelpers.h"
#include "MonitorMessageBox.h"

namespace {

const char kManagedAccount[] = "Corvane Managed Account";
const char kAddAccount[] = "Add an S3 Account...";
// The access key of the add entry's placeholder account.
const char kAddEntryKey[] = "add";

// wxString::FromUTF8 returns an empty string for bytes that are not valid UTF-8, so such a
// nickname would show as a blank entry.
wxString FromUtf8(const CStr& text)
{
    return wxString::FromUTF8(text.GetString());
}

}  // namespace

AmazonAccountDialog::AmazonAccountDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                         const wxString& selection, ICVManager* manager, const wxPoint& position,
                                         const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name), m_Manager(manager)
{
    m_MainSizer = new wxBoxSizer(wxVERTICAL);
    auto* box = new wxBoxSizer(wxVERTICAL);
    box->Add(CreateStaticText(
        this, wxID_ANY, "Choose the Amazon account for this online disk or add a new Amazon account.", 8, 0, 400));
    box->AddSpacer(10);
    accountList =
        new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_READONLY);
    accountList->Bind(wxEVT_COMBOBOX, &AmazonAccountDialog::OnAmazonAccountChanging, this);
    box->Add(accountList, 0, wxEXPAND);
    m_MainSizer->Add(box, 0, wxALL | wxEXPAND, 20);
    // Filled before SetSizerAndFit below, so that the entries are there when the dialog's size is
    // worked out.
    PopulateComboxBox(selection);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    m_MainSizer->Add(buttons, 0, wxALIGN_RIGHT);
    SetSizerAndFit(m_MainSizer);
    Centre();
}

// The copies hang on the entries as plain void pointers, which wxWidgets does not delete. They are
// freed in the destructor's body, while the list still exists; the base class destroys the child
// windows only afterwards.
AmazonAccountDialog::~AmazonAccountDialog()
{
    DeleteAllClientData();
    m_Added.Clear(true);
}

void AmazonAccountDialog::DeleteAllClientData()
{
    for (unsigned i = 0; i < accountList->GetCount(); ++i) {
        delete static_cast<ConfigAmazonAccount*>(accountList->GetClientData(i));
        // Clearing the pointer lets this run again on the same entries without a double delete.
        // Entries with null data, such as the managed account, pass through because deleting null
        // does nothing.
        accountList->SetClientData(i, nullptr);
    }
}

void AmazonAccountDialog::PopulateComboxBox(wxString selection)
{
    // Must come before Clear, which drops the entries and with them the only pointers to the
    // copies.
    DeleteAllClientData();
    accountList->Clear();
    accountList->Append(kManagedAccount, static_cast<void*>(nullptr));
    try {
        // The configuration lives only until the end of this block, so the entries get copies of
        // its accounts and not pointers into it.
        std::unique_ptr<GlobalConfig> configuration(m_Manager->GetActiveConfiguration());
        for (ConfigAmazonAccount* account = configuration->amazonAccounts.BeginIteration(); account != nullptr;
             account = configuration->amazonAccounts.NextItem(account)) {
            accountList->Append(FromUtf8(account->nickname.value), new ConfigAmazonAccount(*account, false));
        }
    } catch (CVException& e) {
        // A failure is reported but does not end the rebuild: the managed account, the accounts
        // added here and the add entry are still offered.
        e.AddStackTrace(__FILE__, __LINE__, "AmazonAccountDialog::PopulateComboxBox");
        ReportWizardException(e, "Error obtaining configuration");
    }
    // These accounts are not in the service's settings yet, so the configuration just read does
    // not bring them.
    for (ConfigAmazonAccount* account = m_Added.BeginIteration(); account != nullptr;
         account = m_Added.NextItem(account)) {
        accountList->Append(FromUtf8(account->nickname.value), new ConfigAmazonAccount(*account, false));
    }
    // The add entry carries a placeholder account, and OnAmazonAccountChanging recognises it by
    // that account's key, not by the entry's text.
    accountList->Append(kAddAccount, ConfigAmazonAccount::Create("", kAddEntryKey, ""));
    if (selection.empty()) {
        accountList->SetSelection(0);
        return;
    }
    // The first match wins. If two accounts share a nickname, the one nearer the top is selected,
    // so a settings account comes before one added here.
    for (unsigned i = 0; i < accountList->GetCount(); ++i) {
        if (accountList->GetString(i).CmpNoCase(selection) == 0) {
            accountList->SetSelection(static_cast<int>(i));
            return;
        }
    }
    accountList->SetSelection(wxNOT_FOUND);
}

void AmazonAccountDialog::OnAmazonAccountChanging(wxCommandEvent&)
{
    ConfigAmazonAccount* chosen = GetAmazonAccount();
    if (chosen == nullptr || chosen->accessKey.value != kAddEntryKey) {
        return;
    }
    AddModifyAmazonAccountDialog add(this, nullptr, m_Manager);
    if (ShowMonitorModal(add) == wxID_OK && add.GetAmazonAccount() != nullptr) {
        ConfigAmazonAccount* added = add.GetAmazonAccount();
        m_Added.PutRear(added);
        // The rebuild deletes the copy that chosen points to, so chosen must not be used after
        // this call. The added account itself sits in m_Added and outlives the rebuild.
        PopulateComboxBox(FromUtf8(added->nickname.value));
    } else {
        // Falls back to the managed account, not to the entry selected before, so that the
        // placeholder does not stay selected as if it were an account.
        accountList->SetSelection(0);
    }
}

ConfigAmazonAccount* AmazonAccountDialog::GetAmazonAccount()
{
    const int selected = accountList->GetSelection();
    if (selected == wxNOT_FOUND) {
        return nullptr;
    }
    return static_cast<ConfigAmazonAccount*>(accountList->GetClientData(static_cast<unsigned>(selected)));
}

void AmazonAccountDialog::MoveNewAccountsToConfig(GlobalConfig* configuration)
{
    // Each account leaves m_Added before it joins the settings, which also ends the loop once the
    // list is empty. Taking from the front and adding at the rear keeps the order: A then B arrive
    // as A then B.
    while (ConfigAmazonAccount* account = m_Added.GetFirst()) {
        m_Added.Remove(account);
        configuration->amazonAccounts.PutRear(account);
    }
}
