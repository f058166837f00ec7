// The account-password prompt shown before the configuration window opens or the monitor starts.
// ShowModal answers wxID_OK (password holds the text; Enter in the field does the same),
// wxID_CLEAR (the user confirmed clearing the settings; password is empty) or wxID_CANCEL.
// The caller compares the password and clears the settings itself.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/dialog.h>
#include <wx/textctrl.h>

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

    wxString password;
    wxTextCtrl* passwordField;

private:
    wxDECLARE_EVENT_TABLE();
};
