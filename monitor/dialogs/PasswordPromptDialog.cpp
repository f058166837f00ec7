// The account-password prompt; see the header.
#include "PasswordPromptDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/valtext.h>

#include "CVException.h"
#include "CVStaticText.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"

// Builds a password prompt whose field is tied to the password member by a validator, and lets it
// end with OK, Clear or Cancel. Enter copies the text across explicitly before closing, while the
// OK button relies on the toolkit's default handling to do the same. A clear request passes
// through a confirmation and then the optional clearSettings callback; a CVException from that
// callback becomes a message and the prompt stays open.
wxBEGIN_EVENT_TABLE(PasswordPromptDialog, wxDialog)
    EVT_TEXT_ENTER(PasswordPromptDialog::ID_PASSWORD, PasswordPromptDialog::OnPasswordEnter)
        EVT_BUTTON(wxID_CLEAR, PasswordPromptDialog::OnClear) wxEND_EVENT_TABLE()

            PasswordPromptDialog::PasswordPromptDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                                       const wxPoint& position, const wxSize& size, long style,
                                                       const wxString& name, int options)
    : wxDialog(parent, id, title, position, size, style, name)
{
    CentreOnParent();
    auto* top = new wxBoxSizer(wxVERTICAL);
    const int sides = wxTOP | wxLEFT | wxRIGHT;
    top->Add(CreateStaticText(this, wxID_ANY, "Please enter your Corvane account password.", 0, 0, 400), 0, sides, 10);
    if (options & kOfferClear) {
        top->Add(CreateStaticText(this, wxID_ANY,
                                  "If you do not remember your password, you will need to clear your settings and "
                                  "then restart Corvane before your can enter a new password.",
                                  8, 0, 377),
                 0, sides, 10);
    }
    // The validator keeps a pointer to password: text set there before the dialog is shown appears
    // in the field. Without wxTE_PROCESS_ENTER the field would send no Enter event and
    // OnPasswordEnter would not run.
    passwordField = new wxTextCtrl(this, ID_PASSWORD, "", wxDefaultPosition, wxDefaultSize,
                                   wxTE_PASSWORD | wxTE_PROCESS_ENTER, wxTextValidator(wxFILTER_NONE, &password));
    top->Add(passwordField, 0, sides | wxEXPAND, 10);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 10);
    if (options & kOfferClear) {
        buttons->Add(new wxButton(this, wxID_CLEAR, "Clear..."), 0, wxALL, 10);
    }
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 10);
    top->Add(buttons, 0, wxALIGN_RIGHT);
    SetSizerAndFit(top);
}

void PasswordPromptDialog::OnPasswordEnter(wxCommandEvent&)
{
    // EndModal does not run the validators, so without this call password would not receive the
    // typed text.
    TransferDataFromWindow();
    EndModal(wxID_OK);
}

void PasswordPromptDialog::OnClear(wxCommandEvent&)
{
    int answer = ShowMonitorMessageBox("If you clear your settings, you will have to reconfigure Corvane, including "
                                       "your backup options. This operation can not be undone.",
                                       "Clear Settings", wxOK | wxCANCEL | wxICON_WARNING, this);
    // Closing the box without a choice answers wxCANCEL, since the style offers it, so only an
    // explicit OK goes on.
    if (answer != wxOK) {
        return;
    }
    if (clearSettings) {
        try {
            clearSettings();
        } catch (const CVException& failure) {
            // The prompt stays open either way: the settings were not cleared.
            const char* refusal = ClearRefusalText(failure);
            // Null means the failure is not about the monitor password, so its own details are
            // shown, as an error rather than as information.
            if (refusal != nullptr) {
                ShowMonitorMessageBox(refusal, "Clear Settings", wxOK | wxICON_INFORMATION, this);
            } else {
                ShowMonitorMessageBox(wxString::FromUTF8("Unable to clear the settings: ") +
                                          wxString::FromUTF8(static_cast<const char*>(failure.errorDetails)),
                                      "Clear Settings", wxOK | wxICON_ERROR, this);
            }
            return;
        }
    }
    // Reached when no callback is set or the callback returned normally. Text still in the field
    // is not copied again, so the caller sees an empty password with wxID_CLEAR.
    password.clear();
    EndModal(wxID_CLEAR);
}

const char* const PasswordPromptDialog::kAdministratorMustClearText =
    "The service refused to clear its settings: they are protected by a monitor password, which only the "
    "administrator of the computer the service runs on can remove. There, the administrator stops the service, "
    "takes 16 away from the number in <securityFlags> of its settings file "
    "(/etc/corvane/corvaneserver-settings.xml for a service run as root) and starts the service again; the "
    "service's README (\"A forgotten monitor password\") has the details.";

const char* PasswordPromptDialog::ClearRefusalText(const CVException& failure)
{
    // Either code is enough, and the nested search also finds one wrapped inside another
    // exception.
    if (failure.FindNestedException(xMethodCallBeforeHello) != nullptr ||
        failure.FindNestedException(xSettingsPasswordInvalid) != nullptr) {
        return kAdministratorMustClearText;
    }
    return nullptr;
}
