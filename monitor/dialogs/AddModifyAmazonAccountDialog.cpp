// The storage-account dialog and the generic password prompt; see the header.
#include "AddModifyAmazonAccountDialog.h"

#include <memory>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include "AccountSettingsChanges.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVStaticText.h"
#include "ExceptionMessageBox.h"
#include "MakerLinks.h"
#include "MonitorAppServices.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"
#include "VelmorWebServices.h"
#include "wxHyperLink.h"

namespace {

// Runs two modal prompts: one that adds or edits a storage account, and one that collects a user
// name and password. For a storage account, showing the window looks up the web-access state, and
// confirming it checks the keys with the service, then looks for clashes in freshly fetched
// settings, then writes the entry and registers it with the web service. A null m_Account means
// adding and selects the branch taken in the constructor and in both transfers. Text goes between
// the controls and the settings as UTF-8, and CVException failures are caught in the transfers
// instead of leaving them.
CStr Utf8(const wxString& text)
{
    return CStr(static_cast<const char*>(text.utf8_str()));
}

// Null stands for no proxy, also when the application services are not available. Callers must
// accept null: the account lookup turns it into an empty packed string, and the registration
// passes the pointer on.
const ConfigProxyServer* MonitorProxy()
{
    IMonitorAppServices* services = GetMonitorAppServices();
    return services != nullptr ? services->GetProxyServer() : nullptr;
}

// The returned copy belongs to the caller and is freed when the pointer goes out of scope. A null
// answer becomes an exception, so callers can dereference the result unchecked but must call this
// inside a try block.
std::unique_ptr<GlobalConfig> ActiveConfiguration(ICVManager* manager)
{
    std::unique_ptr<GlobalConfig> config(manager->GetActiveConfiguration());
    if (!config) {
        CV_THROW(xInvalidSettingsData, "The service has no settings to change.");
    }
    return config;
}

// Adds the failing method's name to the trace, logs the exception and shows it to the user. It
// does not rethrow, so the caller still has to return false itself to signal the failure.
void ReportFailure(CVException& e, const char* function, const char* text)
{
    e.AddStackTrace("CVMDialogs", __LINE__, function);
    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", text);
    ShowExceptionMessageBox(ExceptionError, e, text, nullptr);
}

}  // namespace

// The table binds the "Change" link by its own id. The link to the key page is created with
// wxID_ANY, so clicking it does not reach OnChangeSecretKey.
wxBEGIN_EVENT_TABLE(AddModifyAmazonAccountDialog, wxDialog)
    EVT_HYPERLINK(AddModifyAmazonAccountDialog::ID_CHANGE_SECRET, AddModifyAmazonAccountDialog::OnChangeSecretKey)
        wxEND_EVENT_TABLE()

            AddModifyAmazonAccountDialog::AddModifyAmazonAccountDialog(wxWindow* parent, ConfigAmazonAccount* account,
                                                                       ICVManager* manager)
    : wxDialog(parent, wxID_ANY, account != nullptr ? "Change Amazon Account" : "Add Amazon Account"),
      m_Account(account), m_Manager(manager)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(CreateStaticText(this, wxID_ANY,
                              "The nickname is a way for you to easily identify this Amazon S3 account within "
                              "Corvane.",
                              8, 0, 350),
             0, wxALL, 10);
    auto* grid = new wxFlexGridSizer(2, 5, 10);
    grid->Add(new wxStaticText(this, wxID_ANY, "Nickname:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    nicknameField =
        new wxTextCtrl(this, wxID_ANY, account != nullptr ? wxString::FromUTF8(account->nickname.value) : "",
                       wxDefaultPosition, wxSize(192, -1));
    grid->Add(nicknameField);
    top->Add(grid, 0, wxLEFT | wxRIGHT, 10);
    top->Add(CreateStaticText(this, wxID_ANY, "Amazon S3 Account", 0, wxFONTWEIGHT_BOLD, 0), 0, wxLEFT | wxTOP, 10);
    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxALL, 5);
    auto* keys = new wxFlexGridSizer(2, 5, 10);
    keys->Add(new wxStaticText(this, wxID_ANY, "Access Key:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    // The access key identifies an existing account, so it is shown as fixed text when changing.
    // accessKeyField then stays null, and code that reads it must first check that an account is
    // being added.
    if (account != nullptr) {
        keys->Add(
            CreateStaticText(this, wxID_ANY, wxString::FromUTF8(account->accessKey.value), 0, wxFONTWEIGHT_BOLD, 0));
    } else {
        accessKeyField = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(256, -1));
        keys->Add(accessKeyField);
    }
    keys->Add(new wxStaticText(this, wxID_ANY, "Secret Key:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    auto* secretCell = new wxBoxSizer(wxHORIZONTAL);
    secretKeyField = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(256, -1), wxTE_PASSWORD);
    secretCell->Add(secretKeyField);
    // The stored secret is never put into the field. The field stays empty and hidden until
    // "Change" is clicked, and an empty field later means that the stored secret is kept.
    if (account != nullptr) {
        changeLink = new wxHyperLink(this, ID_CHANGE_SECRET, "Change", "");
        secretCell->Add(changeLink);
        secretKeyField->Hide();
    }
    keys->Add(secretCell);
    top->Add(keys, 0, wxLEFT | wxRIGHT, 10);
    secureWebAccess = new wxCheckBox(this, wxID_ANY, "Enable secure web access for this account");
    top->Add(secureWebAccess, 0, wxALL, 10);
    errorLabel = CreateStaticText(this, wxID_ANY, "", 0, 0, 350);
    errorLabel->SetForegroundColour(*wxRED);
    top->Add(errorLabel, 0, wxLEFT | wxRIGHT, 10);
    if (account == nullptr) {
        top->Add(new wxHyperLink(this, wxID_ANY, "Retrieve your Amazon S3 keys from the Amazon site",
                                 wxString::FromUTF8(MakerRedirectUrl("2").GetString())),
                 0, wxALL, 10);
    }
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 5);
    SetSizerAndFit(top);
    CentreOnParent();
}

bool AddModifyAmazonAccountDialog::TransferDataToWindow()
{
    // The toolkit may transfer more than once (each time the dialog is shown): ask the account
    // service once, so a later transfer neither repeats the request nor undoes the user's tick.
    if (m_Account == nullptr || m_WebAccessQueried) {
        return true;
    }
    // Set before the request, not after it, so a failed lookup is not repeated by a later transfer
    // either; the box then keeps the state it has.
    m_WebAccessQueried = true;
    try {
        std::unique_ptr<GlobalConfig> config = ActiveConfiguration(m_Manager);
        const ConfigProxyServer* proxy = MonitorProxy();
        CStr packedProxy = proxy != nullptr ? proxy->GetPackedString() : CStr("");
        FoundAwsAccountList* accounts = CVWebServices::GetAwsAccounts(config->loginTicket.value, packedProxy);
        for (FoundAwsAccountInfo* found = accounts->BeginIteration(); found != nullptr;
             found = accounts->NextItem(found)) {
            // The box is ticked when the account service already holds a secret for this access
            // key. Without a matching entry it stays as it was created, unticked.
            if (found->accessKey.Compare(m_Account->accessKey.value) == 0) {
                secureWebAccess->SetValue(found->hasSecretKey);
                break;
            }
        }
        DeleteAwsAccountList(accounts);
    } catch (CVException& e) {
        ReportFailure(e, "AddModifyAmazonAccountDialog::TransferDataToWindow", "Error retrieving account information");
        return false;
    }
    return true;
}

// Returning false keeps the dialog open for another try. The steps run from check to write:
// m_Account is not touched until the keys are accepted and no clash is found, so a refused change
// leaves the caller's entry as it was.
bool AddModifyAmazonAccountDialog::TransferDataFromWindow()
{
    CStr nickname = Utf8(nicknameField->GetValue());
    CStr secret = Utf8(secretKeyField->GetValue());
    // An empty field while changing stands for the stored secret, so renaming an account needs no
    // retyping. The stored key still goes through the credential check below.
    if (m_Account != nullptr && secret.IsEmpty()) {
        secret = m_Account->secretKey.value;
    }
    CStr access = m_Account != nullptr ? m_Account->accessKey.value : Utf8(accessKeyField->GetValue());
    // The default is filled in before the clash check and is treated like a typed nickname. Adding
    // a second account with an empty nickname is therefore refused while the first still holds "My
    // Amazon S3 Account".
    if (nickname.IsEmpty()) {
        nickname = kDefaultAmazonNickname;
    }
    try {
        // A false result means the keys were rejected and is shown inside the dialog; an exception
        // means the check itself failed and gets a message box. The window was sized around an
        // empty label, so it has to be fitted again once there is text.
        if (!m_Manager->CheckAmazonS3Credentials(access, secret)) {
            errorLabel->SetLabel("Invalid credentials.");
            errorLabel->Wrap(350);
            Fit();
            return false;
        }
    } catch (CVException& e) {
        ReportFailure(e, "AddModifyAmazonAccountDialog::TransferDataFromWindow",
                      "Error while verifying Amazon S3 keys.");
        return false;
    }
    try {
        std::unique_ptr<GlobalConfig> config = ActiveConfiguration(m_Manager);
        // For a change, access is the account's own key, which lets the clash check skip that
        // account's entry in the fetched settings. Without this, saving with an unchanged nickname
        // would be refused.
        CStr conflict = FindAmazonAccountConflict(config.get(), m_Account, nickname, access);
        if (!conflict.IsEmpty()) {
            errorLabel->SetLabel(wxString::FromUTF8(conflict.GetString()));
            errorLabel->Wrap(350);
            Fit();
            return false;
        }
        // A change writes straight into the caller's entry. An add creates a new entry that is not
        // put into config, which is a temporary copy freed at the end of this block; the caller
        // collects the entry through GetAmazonAccount.
        if (m_Account != nullptr) {
            m_Account->nickname.Set(nickname);
            m_Account->secretKey.Set(secret);
        } else {
            m_Account = ConfigAmazonAccount::Create(nickname, access, secret);
        }
        // Registration has its own try block because its failure is not fatal. By now the entry is
        // written, so a CVException here is logged without a message box and the dialog still
        // succeeds. Letting it reach the outer handler would report the whole edit as failed
        // although m_Account has already changed.
        try {
            CVWebServices::AddUpdateAwsAccount(
                config->loginTicket.value, m_Account->nickname.value, m_Account->accessKey.value,
                secureWebAccess->GetValue() ? m_Account->secretKey.value.GetString() : "", MonitorProxy());
        } catch (CVException& e) {
            e.AddStackTrace("CVMDialogs", __LINE__, "AddModifyAmazonAccountDialog::TransferDataFromWindow");
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", "Error updating web service");
        }
    } catch (CVException& e) {
        ReportFailure(e, "AddModifyAmazonAccountDialog::TransferDataFromWindow",
                      "Error while configuring new Amazon S3 account.");
        return false;
    }
    return true;
}

// Revealing the field changes the space the controls need, so the layout is redone and the window
// refitted. There is no way back to the link, but leaving the field empty still keeps the old
// secret.
void AddModifyAmazonAccountDialog::OnChangeSecretKey(wxHyperlinkEvent&)
{
    if (changeLink != nullptr) {
        changeLink->Hide();
    }
    secretKeyField->Show();
    Layout();
    Fit();
}

// ---------------------------------------------------------------------------------------------
// GenericPasswordDialog

wxBEGIN_EVENT_TABLE(GenericPasswordDialog, wxDialog)
    EVT_TEXT_ENTER(GenericPasswordDialog::ID_FIELD, GenericPasswordDialog::OnOK) wxEND_EVENT_TABLE()

        GenericPasswordDialog::GenericPasswordDialog(const char* title, const char* message)
    : wxDialog(nullptr, wxID_ANY, wxString::FromUTF8(title), wxDefaultPosition, wxSize(450, 300))
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(CreateStaticText(this, wxID_ANY, wxString::FromUTF8(message), 0, 0, 375), 0, wxALL, 10);
    auto* grid = new wxFlexGridSizer(2, 10, 10);
    grid->Add(new wxStaticText(this, wxID_ANY, "Username:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    // Both fields share ID_FIELD, so the single table entry handles Enter in either one.
    // wxTE_PROCESS_ENTER is required on each, since a text control does not send the Enter event
    // without it.
    usernameField = new wxTextCtrl(this, ID_FIELD, "", wxDefaultPosition, wxSize(300, -1), wxTE_PROCESS_ENTER);
    grid->Add(usernameField);
    grid->Add(new wxStaticText(this, wxID_ANY, "Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    passwordField =
        new wxTextCtrl(this, ID_FIELD, "", wxDefaultPosition, wxSize(300, -1), wxTE_PASSWORD | wxTE_PROCESS_ENTER);
    grid->Add(passwordField);
    top->Add(grid, 0, wxLEFT | wxRIGHT, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, wxID_OK, "OK"));
    buttons->AddSpacer(10);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 10);
    SetSizerAndFit(top);
}

void GenericPasswordDialog::SetUsername(const char* name)
{
    // ChangeValue, unlike SetValue, sends no text-changed event, so prefilling the name does not
    // look like typing.
    usernameField->ChangeValue(wxString::FromUTF8(name));
}

CStr GenericPasswordDialog::GetUsername() const
{
    return Utf8(usernameField->GetValue());
}

CStr GenericPasswordDialog::GetPassword() const
{
    return Utf8(passwordField->GetValue());
}

// Reached by Enter in a field, while the OK button takes the toolkit's standard path. Both end
// with wxID_OK. EndModal requires that the dialog was opened with ShowModal.
void GenericPasswordDialog::OnOK(wxCommandEvent&)
{
    EndModal(wxID_OK);
}
