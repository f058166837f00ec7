// CorvaneAccountPage: the account login page's layout, its login on Next and its error panel.
#include "CorvaneAccountPage.h"

#include <memory>

#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "MakerLinks.h"
#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "wxHyperLink.h"

namespace {

// Where account questions go when the user has forgotten the account's address.
const char kAccountContactAddress[] = "accounts@corvane.com";

wxString PasswordResetUrl()
{
    return wxString::FromUTF8(MakerRedirectUrl("passwordreset").GetString());
}

// The fixed label serves when no application services are registered.
wxString UsernamePrompt()
{
    IMonitorAppServices* services = GetMonitorAppServices();
    return services != nullptr ? wxString::FromUTF8(services->GetUsernamePromptString()) : wxString("E-mail Address:");
}

// Works on a copy because Trim changes the string in place. Only the ends are trimmed: "  a b "
// becomes "a b".
CStr TrimmedUtf8(const wxString& text)
{
    wxString copy = text;
    copy.Trim(true).Trim(false);
    return CStr(copy.utf8_str().data());
}

}  // namespace

CorvaneAccountPage::CorvaneAccountPage(CVMSetupWizard* wizard, ICVManager* manager)
    : CVMSetupWizardPage(wizard, manager)
{
    // Comes before the handlers are bound, since they use the fields and the error panel that Init
    // creates.
    Init();
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &CorvaneAccountPage::OnWizardPageChanging, this);
    Bind(wxEVT_WIZARD_PAGE_CHANGED, &CorvaneAccountPage::OnWizardPageChanged, this);
}

wxBitmap CorvaneAccountPage::GetPageBitmap() const
{
    return PageBitmap(kgpg_identity_vpm);
}

void CorvaneAccountPage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(10);
    content->Add(CreateStaticText(
        this, wxID_ANY, "Please note that your Corvane account is separate from your Amazon account.", 0, 0, 600));
    content->AddSpacer(10);
    auto* grid = new wxFlexGridSizer(3, 10, 10);
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(this, wxID_ANY, UsernamePrompt()), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    userNameField = new wxTextCtrl(this, wxID_ANY);
    grid->Add(userNameField, 0, wxEXPAND);
    // The grid fills row by row in three columns, so empty cells must be added too; without this
    // one the password label would land in the first row.
    grid->Add(1, 1);
    grid->Add(new wxStaticText(this, wxID_ANY, "Password:"), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    passwordField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid->Add(passwordField, 0, wxEXPAND);
    grid->Add(1, 1);
    // An empty first cell puts the link under the text fields.
    grid->Add(1, 1);
    grid->Add(new wxHyperLink(this, wxID_ANY, "Forgot password?", PasswordResetUrl()));
    grid->Add(1, 1);
    content->Add(grid, 0, wxALL | wxEXPAND, 5);
    content->AddSpacer(20);

    // This is a sizer, not a window: its controls belong to the page, and are shown or hidden
    // together through the content sizer.
    errorPanel = new wxBoxSizer(wxVERTICAL);
    auto* errorTitle = new wxStaticText(this, wxID_ANY, "Unable to log in to your Corvane account");
    errorTitle->SetForegroundColour(*wxRED);
    SetStaticTextFont(errorTitle, 12, wxFONTWEIGHT_BOLD, 0);
    errorPanel->Add(errorTitle);
    errorPanel->AddSpacer(5);
    errorDetails = new wxStaticText(this, wxID_ANY, "Error details here.");
    errorPanel->Add(errorDetails, 0, wxEXPAND);
    errorPanel->AddSpacer(5);
    resetLink = new wxHyperLink(this, wxID_ANY, "Reset your Corvane password", PasswordResetUrl());
    errorPanel->Add(resetLink);
    content->Add(errorPanel, 0, wxEXPAND);
}

bool CorvaneAccountPage::TransferDataToWindow()
{
    // ChangeValue, unlike SetValue, sends no text-changed event.
    userNameField->ChangeValue(wxString::FromUTF8(userName.GetString()));
    passwordField->ChangeValue(wxString::FromUTF8(password.GetString()));
    return true;
}

// Runs on Back as well as Next, and before the page-changing event, so the login below uses the
// trimmed values. It accepts empty fields, which lets the user go back without filling them in.
bool CorvaneAccountPage::TransferDataFromWindow()
{
    userName = TrimmedUtf8(userNameField->GetValue());
    password = TrimmedUtf8(passwordField->GetValue());
    return true;
}

void CorvaneAccountPage::OnWizardPageChanged(wxWizardEvent& event)
{
    // The changed event arrives before the page is made visible, so an error from an earlier visit
    // is never seen again. A vetoed Next sends no such event, and the panel then stays up.
    GetContentSizer()->Show(errorPanel, false, true);
    Layout();
    event.Skip();
}

// Logs in while the page is still current, so that a failure can keep the user here with the
// reason shown.
void CorvaneAccountPage::OnWizardPageChanging(wxWizardEvent& event)
{
    // Direction is false for Back, which leaves without checking the fields or logging in.
    if (!event.GetDirection()) {
        event.Skip();
        return;
    }
    // The check looks at the fields as typed: a name of spaces passes here and is sent empty.
    if (userNameField->GetValue().empty() || passwordField->GetValue().empty()) {
        ShowMonitorMessageBox("Please fill in all account information.", "Missing Information", wxOK | wxICON_ERROR,
                              this);
        // Return without Skip after a veto: LeaveCurrentPage honours the veto only if ProcessEvent
        // reports the event as handled, and Skip would mark it as unhandled.
        event.Veto();
        return;
    }
    wxProgressDialog progress("Checking Account Information", "Checking your account information...", 100, this,
                              wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    progress.Update(20);
    try {
        m_Wizard->ClearCachedBuckets();
        // The pointer owns the configuration while it is edited, so an exception in between frees
        // it. The release below gives up that ownership as the configuration is handed to
        // Reconfigure.
        std::unique_ptr<GlobalConfig> configuration(m_Manager->GetActiveConfiguration());
        configuration->loginAccount.userName.Set(userName);
        configuration->loginAccount.password.Set(password);
        // The page has no control for the domain; the member's value is used as it stands.
        configuration->loginAccount.domain.Set(domain);
        m_Manager->Reconfigure(configuration.release());
        progress.Update(50);
        m_Manager->Login(true);
        m_Manager->Startup();
        progress.Update(80);
        // Done before the event returns, because the wizard decides the next page only afterwards
        // and can then use what this step collected.
        m_Wizard->PostLogin();
        progress.Update(100);
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "CorvaneAccountPage::OnWizardPageChanging");
        DisplayErrorPanel(e);
        event.Veto();
        return;
    }
    event.Skip();
}

void CorvaneAccountPage::DisplayErrorPanel(CVException& exception)
{
    // Shows everything in the panel, the reset link included, so the link's own state has to be
    // set after this.
    GetContentSizer()->Show(errorPanel, true, true);
    CStr details;
    bool showReset = true;
    if (exception.code == xAccountLoginFailed) {
        details = CStr::FormatStatic("Error logging in to your account (%s): %s.\n\n", exception.serverCode.GetString(),
                                     exception.serverMessage.GetString());
        details += "Please use the Reset Password link below to reset your account password. ";
        details += "If you've forgotten your Corvane account e-mail address contact ";
        details += kAccountContactAddress;
        details += ".\n\n";
    } else if (exception.code == xBindSocketFailed) {
        details =
            CStr::FormatStatic("Corvane was unable to open the necessary network connections.  If you are "
                               "running any other copies of this software, please close them and try again.\n\n%s",
                               FormatExceptionBasic(&exception).GetString());
        // A new password would not help when the connections cannot be opened on this computer.
        // Every other error keeps the link.
        showReset = false;
    } else {
        details = FormatExceptionBasic(&exception);
    }
    errorPanel->Show(resetLink, showReset);
    errorDetails->SetLabel(wxString::FromUTF8(details.GetString()));
    SetStaticTextFont(errorDetails, 8, 0, 0);
    // Wrap measures with the current font and puts line breaks into the label, so it must follow
    // both the new text and the font. The page is laid out last, once the height of the text is
    // known.
    errorDetails->Wrap(400);
    Layout();
}
