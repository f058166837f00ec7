// The relay connector's login panel and the stored form of its proxy (CVMLoginPanel.h).
#include "CVMLoginPanel.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "CVConfigurationBaseTypes.h"
#include "CVMErrorPanel.h"
#include "GenericConfiguration.h"
#include "StaticTextHelpers.h"
#include "VelmorSecurityUtil.h"

// Takes an account name and password from the user, and keeps the proxy setting encrypted in the
// same settings store. LoadSettings fills the fields from the store. Both buttons first run
// TransferDataFromPanel, which moves the fields into the public members and saves or clears the
// remembered name. Login then posts an event to the parent if both members hold text, while Cancel
// posts a cancel button event that starts at this panel. The two proxy functions use no panel
// state, only the store they are given.
wxDEFINE_EVENT(EVT_GATEWAY_LOGIN_START, wxCommandEvent);

namespace {

const char kProxySetting[] = "gateway.proxy";
const char kUserNameSetting[] = "gateway.username";
const char kEncryptedPrefix[] = "ENCRYPTED:";

CStr Utf8Of(const wxString& text)
{
    // The buffer made by utf8_str lives until the end of this statement, so the CStr has to be
    // built within it.
    return CStr(static_cast<const char*>(text.utf8_str()));
}

}  // namespace

CStr LoadGatewayProxySetting(GenericConfiguration& store)
{
    CStr stored = store.GetSetting(kProxySetting, "");
    if (stored.IsEmpty()) {
        return stored;
    }
    // The prefix alone tells the two stored forms apart. Cipher text saved without it would be
    // taken for plain text here and encrypted a second time.
    if (!stored.StartsWith(kEncryptedPrefix)) {
        // Plain text from an older version: keep using it, but never write it out plain again.
        SaveGatewayProxySetting(store, stored);
        return stored;
    }
    // Unreadable cipher text (another machine's key, damage) gives "": no proxy, and a debug
    // report from the decryption.
    return ConfigEncryptedString::GetDecryptedSettingsString(stored, GetMachineKey());
}

void SaveGatewayProxySetting(GenericConfiguration& store, const char* packedProxy)
{
    store.SaveSetting(kProxySetting, ConfigEncryptedString::GetEncryptedSettingsString(packedProxy, GetMachineKey()));
}

wxBEGIN_EVENT_TABLE(CVMLoginPanel, wxPanel) EVT_BUTTON(CVMLoginPanel::ID_LOGIN, CVMLoginPanel::OnLogin)
    EVT_BUTTON(CVMLoginPanel::ID_CANCEL, CVMLoginPanel::OnCancel) wxEND_EVENT_TABLE()

        CVMLoginPanel::CVMLoginPanel(wxWindow* parent, GenericConfiguration& store, const char* usernamePrompt,
                                     const char* usernameWord)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL), m_Store(store)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(CreateStaticText(this, wxID_ANY, "Please enter your Corvane login information:", 0, 0, 0), 0,
             wxEXPAND | wxALL, 10);

    auto* grid = new wxFlexGridSizer(2, 10, 10);
    // Column 1 holds the text fields and takes all the extra width; the labels in column 0 keep
    // their natural width.
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(this, wxID_ANY, wxString::FromUTF8(usernamePrompt)), 0,
              wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    accountNameField = new wxTextCtrl(this, wxID_ANY);
    accountNameField->SetMinSize(wxSize(200, -1));
    grid->Add(accountNameField, 0, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, "Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    passwordField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid->Add(passwordField, 0, wxEXPAND);
    top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);
    top->AddStretchSpacer();

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    rememberBox = new wxCheckBox(this, wxID_ANY, wxString::Format("Remember %s", wxString::FromUTF8(usernameWord)));
    row->Add(rememberBox, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 10);
    row->AddStretchSpacer();
    loginButton = new wxButton(this, ID_LOGIN, "Login");
    row->Add(loginButton, 0, wxALL, 5);
    // Not the standard cancel id: the cancel event OnCancel posts must pass this panel's table
    // and reach the connector.
    row->Add(new wxButton(this, ID_CANCEL, "Cancel"), 0, wxALL, 5);
    top->Add(row, 0, wxEXPAND);
    loginButton->SetDefault();

    SetSizer(top);
    wxSize minimum = top->GetMinSize();
    // Adds 50 pixels to the height the controls need, so a minimum of 180 becomes 230. The stretch
    // spacer above the button row takes up the difference.
    SetMinSize(wxSize(minimum.GetWidth(), minimum.GetHeight() + 50));
}

void CVMLoginPanel::LoadSettings()
{
    CStr remembered = m_Store.GetSetting(kUserNameSetting, "");
    accountNameField->ChangeValue(wxString::FromUTF8(remembered.GetString()));
    rememberBox->SetValue(!remembered.IsEmpty());
    // Tests the field and not the stored text: a name that FromUTF8 cannot convert leaves the
    // field empty, and the focus then stays where it was.
    if (!accountNameField->GetValue().IsEmpty()) {
        passwordField->SetFocus();
    }
}

void CVMLoginPanel::TransferDataFromPanel()
{
    // Strips both ends, so "  ann " becomes "ann" and a field of blanks becomes empty, which
    // OnLogin then refuses.
    accountName = Utf8Of(accountNameField->GetValue().Strip(wxString::both));
    password = Utf8Of(passwordField->GetValue().Strip(wxString::both));
    // Saving "" when the box is off also erases a name remembered earlier.
    m_Store.SaveSetting(kUserNameSetting, rememberBox->GetValue() ? accountName.GetString() : "");
}

void CVMLoginPanel::OnLogin(wxCommandEvent&)
{
    // Must run before the test below, which reads the members and not the fields. The name is
    // therefore saved even when the login is refused for an empty password.
    TransferDataFromPanel();
    if (accountName.IsEmpty() || password.IsEmpty()) {
        CVMErrorPanel::ShowModalDialog(this, "Missing Information", "Missing Information",
                                       "Please enter all of your account information.", nullptr, nullptr,
                                       ExceptionError);
        return;
    }
    wxCommandEvent start(EVT_GATEWAY_LOGIN_START, -1);
    // Queued, so the parent handles it after this click handler has returned. The event carries no
    // data; the name and password stay in the panel's members.
    GetParent()->GetEventHandler()->AddPendingEvent(start);
}

void CVMLoginPanel::OnCancel(wxCommandEvent&)
{
    TransferDataFromPanel();
    // wxID_CANCEL differs from ID_CANCEL, so the panel's own table does not match it and the event
    // travels on to the parent. With equal ids, this handler would post to itself without end.
    wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
    cancel.SetEventObject(this);
    GetEventHandler()->AddPendingEvent(cancel);
}
