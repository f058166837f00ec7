// The account and key prompts; see the header.
#include "AccountPrompts.h"

#include <memory>

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "AccountSettingsChanges.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMErrorPanel.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "ImageFromVpm.h"
#include "MakerLinks.h"
#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"
#include "VelmorWebServices.h"
#include "wxHyperLink.h"

namespace {

// Converts with an explicit UTF-8 step, so the result doesn't depend on the current locale. The
// buffer from utf8_str() is a temporary that lives until the end of the return statement, long
// enough for the CStr to be built from it.
CStr Utf8(const wxString& text)
{
    return CStr(static_cast<const char*>(text.utf8_str()));
}

// Used for account names, login passwords and secret keys, where stray blanks from pasting are
// dropped. Disk passwords go through Utf8 instead, because their blanks count.
CStr TrimmedUtf8(const wxString& text)
{
    // Trim changes the string in place, so it works on a copy. Trim(true) strips the right end and
    // Trim(false) the left: "  bob " becomes "bob", and text made only of blanks becomes empty.
    wxString trimmed = text;
    trimmed.Trim(true).Trim(false);
    return Utf8(trimmed);
}

// The caller owns the returned object and must either delete it or hand it back through SetConfig.
// A missing configuration becomes an exception here, so callers can use the result without a null
// test.
GlobalConfig* TakeActiveConfiguration(ICVManager* manager)
{
    GlobalConfig* config = manager->GetActiveConfiguration();
    if (config == nullptr) {
        CV_THROW(xInvalidSettingsData, "The service has no settings to change.");
    }
    return config;
}

// The disk of the given id in config; throws xInvalidSettingsData (no message) when there is none.
BucketConfig* DiskOf(GlobalConfig* config, int diskId)
{
    BucketConfig* disk = config->GetBucketConfigByID(diskId);
    if (disk == nullptr) {
        CV_THROW(xInvalidSettingsData, "");
    }
    // The disk belongs to config and must not be deleted separately. The pointer is usable only as
    // long as config is, so it has to be looked up again whenever another configuration is
    // fetched.
    return disk;
}

// Gives null when the application services are not available, and the login call receives that
// null as its proxy argument.
const ConfigProxyServer* MonitorProxy()
{
    IMonitorAppServices* services = GetMonitorAppServices();
    return services != nullptr ? services->GetProxyServer() : nullptr;
}

void ReportFailure(CVException& e, const char* function, const char* text)
{
    // __LINE__ expands to this line whichever dialog failed, so it is the function argument that
    // tells the callers apart in the trace.
    e.AddStackTrace("CVMDialogs", __LINE__, function);
    // The text goes in as an argument to "%s" and not as the format itself, so a percent sign in
    // it is printed as it stands.
    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "%s", text);
    ShowExceptionMessageBox(ExceptionError, e, text, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The account login

CStr GetLoginTicketAndShowError(const char* domain, const char* userName, const char* password, bool& subAccount,
                                const ConfigProxyServer* proxy)
{
    // The default text is set before the call, so the panel still has something to show if the
    // login fails without filling in errorText.
    CStr errorText = DefaultLoginErrorText(domain);
    CStr ticket =
        CVWebServices::GetLoginTicket(domain, userName, password, subAccount, proxy, &errorText, nullptr, 0, false,
                                      nullptr, nullptr, false, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // An empty ticket is the sign of failure. The user has already seen the error by the time it
    // is returned, so a caller only needs to stop and should not report it again.
    if (ticket.IsEmpty()) {
        CVMErrorPanel::ShowModalDialog(nullptr, "Login Error", "Could not log in", errorText, errorText, nullptr,
                                       ExceptionError);
    }
    return ticket;
}

// ---------------------------------------------------------------------------------------------
// BadUserAccountDialog

BadUserAccountDialog::BadUserAccountDialog(wxWindow* parent, const char* messageText, ICVManager* manager)
    : wxDialog(parent, wxID_ANY, "Incorrect username/password", wxDefaultPosition, wxSize(500, 250)),
      message(messageText), m_Manager(manager), m_Config(TakeActiveConfiguration(manager))
{
}

// Frees the configuration when the dialog closes without handing it over, as after Cancel. Once
// ApplyLogin has handed it over, m_Config is null and the delete does nothing.
BadUserAccountDialog::~BadUserAccountDialog()
{
    delete m_Config;
}

// Creates the input fields, so it has to run before the dialog is shown; Prompt does this. It
// reads the user name from m_Config, which the constructor has filled or else thrown.
void BadUserAccountDialog::Init()
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    // The last argument follows from the dialog width: with the requested 500 it is 500 - 40 =
    // 460.
    top->Add(CreateStaticText(this, wxID_ANY, wxString::FromUTF8(message.GetString()), 0, 0, GetSize().GetWidth() - 40),
             0, wxEXPAND | wxTOP | wxLEFT | wxRIGHT, 10);
    top->AddSpacer(10);
    // The grid fills row by row, three cells to a row, so the order of the Add calls is the
    // layout. The zero spacers stand for empty cells: the third row is blank, sign-up link,
    // Cancel. Leaving one out would shift all later cells by one column.
    auto* grid = new wxFlexGridSizer(3, 10, 10);
    grid->AddGrowableCol(1);
    IMonitorAppServices* services = GetMonitorAppServices();
    const char* prompt = services != nullptr ? services->GetUsernamePromptString() : "E-mail Address:";
    grid->Add(new wxStaticText(this, wxID_ANY, wxString::FromUTF8(prompt)), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    // The configured name is filled in for correction, while the password field starts empty and
    // must be typed again.
    userNameField = new wxTextCtrl(this, ID_USERNAME, wxString::FromUTF8(m_Config->loginAccount.userName.value));
    grid->Add(userNameField, 0, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, "(required)"), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(new wxStaticText(this, wxID_ANY, "Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    passwordField = new wxTextCtrl(this, ID_PASSWORD, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid->Add(passwordField, 0, wxEXPAND);
    // Verify carries wxID_OK, so wxDialog's own OK handling runs TransferDataFromWindow and closes
    // the dialog only if that returns true. No button handler is needed.
    auto* verify = new wxButton(this, wxID_OK, "Verify");
    verify->SetDefault();
    grid->Add(verify);
    grid->AddSpacer(0);
    grid->Add(new wxHyperLink(this, wxID_ANY, "Sign up for Corvane",
                              wxString::FromUTF8(MakerRedirectUrl("buydesktop").GetString())));
    grid->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALIGN_RIGHT);
    grid->AddSpacer(0);
    grid->Add(new wxHyperLink(this, wxID_ANY, "Forgot password?",
                              wxString::FromUTF8(MakerRedirectUrl("passwordreset").GetString())));
    grid->AddSpacer(0);
    top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    SetSizer(top);
    Layout();
    Centre();
}

// Runs as part of wxDialog's OK handling, and returning false keeps the dialog open for another
// try. The login check and the saving of the settings therefore both happen before the dialog can
// close.
bool BadUserAccountDialog::TransferDataFromWindow()
{
    domain = "";
    userName = TrimmedUtf8(userNameField->GetValue());
    password = TrimmedUtf8(passwordField->GetValue());
    if (userName.IsEmpty() || password.IsEmpty()) {
        ShowMonitorMessageBox("Please enter both your email address and password.", "Missing Information",
                              wxOK | wxICON_ERROR, this);
        return false;
    }
    return ApplyLogin();
}

// Tries the login first and touches the configuration only after it succeeds. False means the
// dialog must stay open, and the user has been told why on each of those paths.
bool BadUserAccountDialog::ApplyLogin()
{
    CStr ticket;
    bool subAccount = false;
    {
        // The enclosing block destroys the progress dialog before the settings are applied, so it
        // is gone by the time a failure there is reported.
        wxProgressDialog progress("Verifying Account", "Checking your account information...", 100, this,
                                  wxPD_APP_MODAL | wxPD_AUTO_HIDE);
        progress.Update(50);
        ticket = GetLoginTicketAndShowError(domain, userName, password, subAccount, MonitorProxy());
        // 100 equals the maximum given above, and with wxPD_AUTO_HIDE reaching the maximum hides
        // the dialog. Without that flag it would wait for the user to dismiss it.
        progress.Update(100);
    }
    // The ticket serves only as proof that the login works; it is not stored. The settings below
    // receive the user name and password themselves.
    if (ticket.IsEmpty()) {
        return false;
    }
    try {
        // Null here means an earlier Verify handed the configuration over and then SetConfig or
        // SaveConfig threw. That object is no longer ours, so the retry starts from a newly
        // fetched one.
        if (m_Config == nullptr) {
            m_Config = TakeActiveConfiguration(m_Manager);
        }
        WriteLoginAccount(m_Config, userName, password, domain, subAccount);
        GlobalConfig* handed = m_Config;
        m_Config = nullptr;  // the manager owns it from here on, whatever SetConfig does
        m_Manager->SetConfig(handed);
        m_Manager->SaveConfig(kNoUserInteraction);
    } catch (CVException& e) {
        // The login was right but the service did not take it: say so rather than close as if
        // it had; a second Verify sends a fresh copy.
        ReportFailure(e, "BadUserAccountDialog::ApplyLogin", "Unable to apply your account settings.");
        return false;
    }
    return true;
}

// Returns the modal result: wxID_OK only after the login was verified and saved. If there is no
// active configuration, the constructor throws and the exception passes through to the caller
// before any window is shown.
int BadUserAccountDialog::Prompt(wxWindow* parent, const char* messageText, ICVManager* manager)
{
    BadUserAccountDialog dialog(parent, messageText, manager);
    dialog.Init();
    return ShowMonitorModal(dialog);
}

// ---------------------------------------------------------------------------------------------
// PasswordChangedDialog

wxBEGIN_EVENT_TABLE(PasswordChangedDialog, wxDialog) EVT_BUTTON(wxID_OK, PasswordChangedDialog::OnOkClick)
    wxEND_EVENT_TABLE()

        PasswordChangedDialog::PasswordChangedDialog(ICVManager* manager)
    : wxDialog(nullptr, wxID_ANY, "Enter your new password", wxDefaultPosition, wxSize(400, 200)), m_Manager(manager)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "");
    box->Add(CreateStaticText(this, wxID_ANY,
                              "Your Corvane password was recently changed.  Please enter your new password to "
                              "continue.",
                              0, 0, GetSize().GetWidth() - 20),
             0, wxALL, 5);
    passwordField = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    box->Add(passwordField, 0, wxEXPAND | wxALL, 5);
    // The box is the only item here with a nonzero proportion, so it takes all the spare height
    // and the button row keeps its natural size.
    top->Add(box, 100, wxEXPAND | wxALL, 5);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT);
    SetSizer(top);
    Layout();
}

// Handles wxID_OK itself and doesn't skip the event, so wxDialog's default closing doesn't run.
// The dialog closes only through EndModal below, and a failure leaves it open with the typed
// password in place.
void PasswordChangedDialog::OnOkClick(wxCommandEvent&)
{
    try {
        // The configuration is fetched anew on each click and not kept in a member. The unique_ptr
        // frees it if setting the password throws.
        std::unique_ptr<GlobalConfig> config(TakeActiveConfiguration(m_Manager));
        config->loginAccount.password.Set(TrimmedUtf8(passwordField->GetValue()));
        // release() gives up ownership as the call is made, so the object is not deleted here even
        // if SetConfig throws.
        m_Manager->SetConfig(config.release());
    } catch (CVException& e) {
        ReportFailure(e, "PasswordChangedDialog::OnOkClick", "Unable to apply your new password.");
        return;
    }
    EndModal(wxID_OK);
}

// ---------------------------------------------------------------------------------------------
// BadSecretKeyDialog

wxBEGIN_EVENT_TABLE(BadSecretKeyDialog, wxDialog) EVT_BUTTON(BadSecretKeyDialog::ID_VERIFY,
                                                             BadSecretKeyDialog::OnVerifyClick)
    EVT_BUTTON(wxID_SETUP, BadSecretKeyDialog::OnFirstTimeSetup) wxEND_EVENT_TABLE()

        BadSecretKeyDialog::BadSecretKeyDialog(const char* message, ICVManager* manager, int diskId, wxWindow* parent)
    : wxDialog(parent, wxID_ANY, "Secret Key Error", wxDefaultPosition, wxSize(500, 250)), m_Manager(manager),
      m_Config(nullptr), m_Disk(nullptr)
{
    // DiskOf can throw, and a destructor doesn't run for an object whose constructor threw. The
    // unique_ptr frees the configuration in that case; m_Config takes over only once the disk is
    // found. release() leaves the object where it is, so m_Disk stays valid.
    std::unique_ptr<GlobalConfig> config(TakeActiveConfiguration(manager));
    m_Disk = DiskOf(config.get(), diskId);
    m_Config = config.release();
    // The id is kept besides the pointer so that OnVerifyClick can find the same disk again in a
    // newly fetched configuration.
    m_DiskId = diskId;

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(CreateStaticText(this, wxID_ANY, wxString::FromUTF8(message), 0, 0, GetSize().GetWidth() - 20), 0,
             wxEXPAND | wxALL, 10);
    auto* grid = new wxFlexGridSizer(3, 10, 10);
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(this, wxID_ANY, "Secret key:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    keyField = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid->Add(keyField, 0, wxEXPAND);
    // Verify has its own id and not wxID_OK, so wxDialog doesn't close by itself on the click;
    // OnVerifyClick decides.
    auto* verify = new wxButton(this, ID_VERIFY, "Verify");
    verify->SetDefault();
    grid->Add(verify);
    grid->AddSpacer(0);
    grid->AddSpacer(0);
    grid->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALIGN_RIGHT);
    top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    top->Add(new wxButton(this, wxID_SETUP, "Restart First Time Setup"), 0, wxALIGN_RIGHT | wxRIGHT | wxBOTTOM, 10);
    SetSizer(top);
    Layout();
    Centre();
}

// Covers Cancel and the setup button, where the configuration was not handed over. m_Disk points
// into it and is not deleted separately.
BadSecretKeyDialog::~BadSecretKeyDialog()
{
    delete m_Config;
}

// A rejected key and a failed check are separate outcomes: the first returns false and gets its
// own message, the second arrives as an exception. Both leave the dialog open.
void BadSecretKeyDialog::OnVerifyClick(wxCommandEvent&)
{
    CStr key = TrimmedUtf8(keyField->GetValue());
    try {
        // Null only after an earlier click handed the configuration over and the service then
        // threw. The disk is looked up again too, since the former pointer led into the object
        // given away.
        if (m_Config == nullptr) {
            m_Config = TakeActiveConfiguration(m_Manager);
            m_Disk = DiskOf(m_Config, m_DiskId);
        }
        // The key is proved against the disk's own access key before anything is stored, and
        // then stored where the disk reads it: the storage account of that access key.
        if (!m_Manager->CheckAmazonS3Credentials(m_Disk->accessKey.value, key)) {
            ShowMonitorMessageBox("Sorry, that secret key is not accepted by the storage service.  Please check it "
                                  "and try again.",
                                  "Secret key incorrect", wxOK | wxICON_ERROR, this);
            // The configuration is unchanged and still ours at this point, so the next click
            // checks against the same disk without fetching again.
            return;
        }
        StoreStorageSecretKey(m_Config, m_Disk->accessKey.value, key);
        GlobalConfig* handed = m_Config;
        // Cleared before SetConfig so that an exception from it cannot lead the destructor to
        // delete an object the manager already owns.
        m_Config = nullptr;  // the manager owns it from here on
        m_Disk = nullptr;
        m_Manager->SetConfig(handed);
        m_Manager->SaveConfig(kNoUserInteraction);
    } catch (CVException& e) {
        ReportFailure(e, "BadSecretKeyDialog::OnVerifyClick", "Unable to verify your secret key.");
        return;
    }
    EndModal(wxID_OK);
}

// Only ends the dialog with wxID_SETUP, which Prompt passes on; starting the setup is up to the
// caller. A key typed so far is neither checked nor stored.
void BadSecretKeyDialog::OnFirstTimeSetup(wxCommandEvent&)
{
    EndModal(wxID_SETUP);
}

int BadSecretKeyDialog::Prompt(const char* message, ICVManager* manager, int diskId, wxWindow* parent)
{
    BadSecretKeyDialog dialog(message, manager, diskId, parent);
    return ShowMonitorModal(dialog);
}

// ---------------------------------------------------------------------------------------------
// BadBucketPasswordDialog

wxBEGIN_EVENT_TABLE(BadBucketPasswordDialog, wxDialog)
    EVT_BUTTON(BadBucketPasswordDialog::ID_VERIFY, BadBucketPasswordDialog::OnVerifyClick)
        EVT_BUTTON(wxID_SETUP, BadBucketPasswordDialog::OnFirstTimeSetup) wxEND_EVENT_TABLE()

            BadBucketPasswordDialog::BadBucketPasswordDialog(wxWindow* parent, ICVManager* manager, int diskId)
    : wxDialog(parent, wxID_ANY, "Incorrect online disk password", wxDefaultPosition, wxSize(500, 200)),
      m_Manager(manager), m_Config(nullptr), m_Disk(nullptr)
{
    // Held by the unique_ptr until the disk is found, for the same reason as in
    // BadSecretKeyDialog: a throw from DiskOf would skip the destructor.
    std::unique_ptr<GlobalConfig> config(TakeActiveConfiguration(manager));
    m_Disk = DiskOf(config.get(), diskId);
    m_Config = config.release();
    m_DiskId = diskId;

    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(ImageFromVpm(encrypted_vpm))));
    row->AddSpacer(10);
    auto* column = new wxBoxSizer(wxVERTICAL);
    wxString text = wxString::Format(
        "The password currently configured for the online disk \"%s\" is incorrect.\nPlease enter the correct "
        "password below.",
        wxString::FromUTF8(m_Disk->GetDisplayName().GetString()));
    column->Add(new wxStaticText(this, wxID_ANY, text));
    column->AddSpacer(10);
    // Three cells to a row again: label, field and Verify, then two pairs of empty cells that push
    // the setup and Exit buttons into the third column under Verify.
    auto* grid = new wxFlexGridSizer(3, 5, 5);
    grid->Add(new wxStaticText(this, wxID_ANY, "Online Disk Password: "), 0, wxALIGN_CENTER_VERTICAL);
    passwordField = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid->Add(passwordField, 0, wxALIGN_CENTER_VERTICAL);
    auto* verify = new wxButton(this, ID_VERIFY, "Verify");
    verify->SetDefault();
    grid->Add(verify, 0, wxALIGN_CENTER_VERTICAL);
    grid->AddSpacer(0);
    grid->AddSpacer(0);
    grid->Add(new wxButton(this, wxID_SETUP, "Restart First Time Setup"), 0, wxALIGN_LEFT);
    grid->AddSpacer(0);
    grid->AddSpacer(0);
    grid->Add(new wxButton(this, wxID_CANCEL, "Exit"), 0, wxALIGN_LEFT);
    column->Add(grid);
    row->Add(column);
    top->Add(row, 100, wxALIGN_CENTER | wxALL, 10);
    // Fits the dialog to its contents and makes that its minimum size, so the 500 by 200 from the
    // constructor is only a starting value. Centre comes afterwards because it needs the final
    // size.
    SetSizerAndFit(top);
    Centre();
}

BadBucketPasswordDialog::~BadBucketPasswordDialog()
{
    delete m_Config;
}

// Checks the typed password first and writes it into the disk only when it is accepted, so a wrong
// guess leaves the configuration as it was. The dialog closes only after both SetConfig and
// SaveConfig have returned.
void BadBucketPasswordDialog::OnVerifyClick(wxCommandEvent&)
{
    // A disk password is taken exactly as typed: a space at either end is part of it.
    CStr password = Utf8(passwordField->GetValue());
    try {
        if (m_Config == nullptr) {
            m_Config = TakeActiveConfiguration(m_Manager);
            m_Disk = DiskOf(m_Config, m_DiskId);
        }
        if (!m_Manager->CheckBucketPassword(m_Disk, password)) {
            ShowMonitorMessageBox("Sorry, that password is incorrect.  Please try again.\n\nNote: If you have lost "
                                  "your password it cannot be retrieved.",
                                  "Password incorrect", wxOK | wxICON_ERROR, this);
            return;
        }
        // m_Disk is part of m_Config, so setting the key here is what puts it into the
        // configuration handed over below.
        m_Disk->encryptionKey.Set(password);
        GlobalConfig* handed = m_Config;
        m_Config = nullptr;  // the manager owns it from here on
        m_Manager->SetConfig(handed);
        m_Manager->SaveConfig(kNoUserInteraction);
    } catch (CVException& e) {
        ReportFailure(e, "BadBucketPasswordDialog::OnVerifyClick", "Password check request failed");
        return;
    }
    EndModal(wxID_OK);
}

void BadBucketPasswordDialog::OnFirstTimeSetup(wxCommandEvent&)
{
    EndModal(wxID_SETUP);
}

// ---------------------------------------------------------------------------------------------
// BucketPasswordPanel

wxBEGIN_EVENT_TABLE(BucketPasswordPanel, wxPanel)
    EVT_CHECKBOX(BucketPasswordPanel::ID_SHOW_PASSWORD, BucketPasswordPanel::OnShowPassword) wxEND_EVENT_TABLE()

        BucketPasswordPanel::BucketPasswordPanel(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER)
{
    // Builds two pairs of fields, one readable and one masked, because wx cannot switch
    // wxTE_PASSWORD on an existing control on every platform. One pair is visible at a time, and
    // m_Password and m_Confirmation point to that pair.
    auto* top = new wxBoxSizer(wxVERTICAL);
    showPassword =
        new wxCheckBox(this, ID_SHOW_PASSWORD, "Show the password while I type it (helps to avoid mistakes)");
    // Must agree with the pair chosen at the end of the constructor. SetValue sends no checkbox
    // event, so OnShowPassword does not run to bring the two into line.
    showPassword->SetValue(true);
    top->Add(showPassword);
    top->AddSpacer(10);
    // The two field pointers are taken by reference, so each call stores its new controls straight
    // into the members passed in. Only the style differs between the calls.
    auto makeGrid = [&](long style, wxTextCtrl*& password, wxTextCtrl*& confirmation) {
        auto* grid = new wxFlexGridSizer(2, 10, 5);
        grid->AddGrowableCol(1);
        grid->Add(new wxStaticText(this, wxID_ANY, "Online Disk Password:"), 0,
                  wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
        password = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, style);
        grid->Add(password, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 2);
        grid->Add(new wxStaticText(this, wxID_ANY, "Confirm Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
        confirmation = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, style);
        grid->Add(confirmation, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL | wxALL, 2);
        return grid;
    };
    m_PlainGrid = makeGrid(0, plainPassword, plainConfirmation);
    m_HiddenGrid = makeGrid(wxTE_PASSWORD, hiddenPassword, hiddenConfirmation);
    top->Add(m_PlainGrid, 0, wxEXPAND);
    top->Add(m_HiddenGrid, 0, wxEXPAND);
    SetSizer(top);
    m_Password = plainPassword;
    m_Confirmation = plainConfirmation;
    top->Show(m_HiddenGrid, false);
    Layout();
}

// Switches between the pairs without losing what was typed. With "abc" in the plain field,
// clearing the checkbox copies "abc" to the hidden field and makes that one current. The plain
// field keeps its old text, which is overwritten when the user switches back.
void BucketPasswordPanel::UseFields(bool plain)
{
    wxTextCtrl* password = plain ? plainPassword : hiddenPassword;
    wxTextCtrl* confirmation = plain ? plainConfirmation : hiddenConfirmation;
    // The values are copied before the pointers move, since m_Password and m_Confirmation are the
    // source. If the wanted pair is already current there is nothing to copy.
    if (password != m_Password) {
        password->ChangeValue(m_Password->GetValue());
        confirmation->ChangeValue(m_Confirmation->GetValue());
        m_Password = password;
        m_Confirmation = confirmation;
    }
    GetSizer()->Show(m_PlainGrid, plain);
    GetSizer()->Show(m_HiddenGrid, !plain);
    // Showing or hiding a sizer item does not rearrange the rest, so the layout has to be redone
    // for the visible grid to take its place.
    Layout();
}

void BucketPasswordPanel::OnShowPassword(wxCommandEvent& event)
{
    UseFields(event.IsChecked());
}

// The password is written even when the result is false, so the caller must test the result before
// using it. Two empty fields match and give true with an empty password; a caller that needs one
// has to check for that. Nothing is trimmed, so "abc" and "abc " do not match.
bool BucketPasswordPanel::GetMatchingPassword(CStr& password) const
{
    password = Utf8(m_Password->GetValue());
    return m_Password->GetValue() == m_Confirmation->GetValue();
}

// Fills only the current pair; UseFields carries the values over if the user switches.
// ChangeValue, unlike SetValue, sends no text event, so handlers do not take this for typing.
void BucketPasswordPanel::SetPasswords(const char* password, const char* confirmation)
{
    m_Password->ChangeValue(wxString::FromUTF8(password));
    m_Confirmation->ChangeValue(wxString::FromUTF8(confirmation));
}

// ---------------------------------------------------------------------------------------------
// Legacy decryption keys

CStr CV10DecryptionKeyTextFieldToCStr(const wxString& text)
{
    // Uses the C library's locale encoding, not the UTF-8 of the other fields, so the bytes of a
    // non-ASCII key depend on the current locale. If a character cannot be converted the buffer
    // holds null, and the result is an empty string.
    wxCharBuffer narrow = text.mb_str(wxConvLibc);
    return CStr(narrow.data() != nullptr ? narrow.data() : "");
}

// The reverse of CV10DecryptionKeyTextFieldToCStr, with the same converter. The two must stay
// paired: reading these bytes as UTF-8 could change or lose non-ASCII characters.
wxString CV10DecryptionKeyToWx(const char* key)
{
    return wxString(key, wxConvLibc);
}
