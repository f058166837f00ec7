// CVMDebugDialog: the monitor's read-only text window. The application object keeps one for
// the live debug log (it appends the debug lines and shows the "Clear" button and the "Verbose
// logging" check box); other windows make short-lived ones to show a long text (help, details
// of a failed test or start-up) and set destroyOnClose so that closing destroys them. Without
// destroyOnClose closing only hides the window, which keeps its text for the next showing.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxCheckBox;
class wxTextCtrl;

class CVMDebugDialog : public wxDialog {
public:
    enum {
        ID_COPY_CLIPBOARD = 10033,
        ID_VERBOSE_LOGGING = 10133,
        ID_CLEAR = 10142,
    };

    CVMDebugDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position = wxDefaultPosition,
                   const wxSize& size = wxDefaultSize, long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                   const wxString& name = wxDialogNameStr);

    // The read-only text, the "Verbose logging" check box and the "Clear" button (both hidden
    // after construction).
    wxTextCtrl* text = nullptr;
    wxCheckBox* verboseLogging = nullptr;
    wxButton* clearButton = nullptr;
    // Set by the creator of a short-lived window: closing destroys it instead of hiding it.
    bool destroyOnClose = false;

    // What the application does each time it opens its debug log window: shows "Clear", and
    // "Verbose logging" unless the service's settings already turn debug mode on.
    void PrepareAsDebugLog(bool serviceDebugModeOn);

    void OnCloseWindow(wxCloseEvent& event);
    void OnCopyClipboard(wxCommandEvent& event);
    void OnDebugLevel(wxCommandEvent& event);
    void OnClear(wxCommandEvent& event);

private:
    void Init();

    wxDECLARE_EVENT_TABLE();
};
