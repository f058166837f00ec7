// The account-password prompt shown before the configuration window opens or the monitor starts.
// ShowModal answers wxID_OK (password holds the text; Enter in the field does the same),
// wxID_CLEAR (the user confirmed clearing the settings; password is empty) or wxID_CANCEL.
// The caller compares the password and clears the settings itself, or hands the prompt the
// clearing as `clearSettings`: then a confirmed "Clear..." runs it first, and when the service
// refuses because a monitor password protects it (only its administrator can clear that on the
// machine), the prompt shows how and stays open instead of answering wxID_CLEAR.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/dialog.h>
#include <wx/textctrl.h>

#include <functional>

class CVException;

class PasswordPromptDialog : public wxDialog {
public:
    enum { ID_PASSWORD = 10070 };
    // Bit 0 of options: explain what a forgotten password means and offer "Clear...".
    enum { kOfferClear = 1 };

    PasswordPromptDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                         const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                         long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox", int options = 0);

    void OnPasswordEnter(wxCommandEvent& event);
    void OnClear(wxCommandEvent& event);

    // What the service's refusal to clear its settings means for the user: the text shown for
    // a refusal because of the monitor password (no accepted hello, or a wrong password), else
    // null (the failure is someone else's to report).
    static const char* ClearRefusalText(const CVException& failure);
    static const char* const kAdministratorMustClearText;

    wxString password;
    wxTextCtrl* passwordField;
    // Clears the service's settings, throwing its CVException (shown; the prompt stays open);
    // none: the caller clears them.
    std::function<void()> clearSettings;

private:
    wxDECLARE_EVENT_TABLE();
};
