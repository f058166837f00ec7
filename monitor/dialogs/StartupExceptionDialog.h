// StartupExceptionDialog: explains a failed start of the monitor and offers to exit, retry or
// restart the first-time setup: a bold heading, the message, an optional link, and for an
// exception a link to the maker's help for its lookup code and a link that opens the detailed
// report in a short-lived text window. ShowModal returns wxID_CANCEL for "Exit", wxID_RETRY for
// "Retry" and wxID_OK for "Restart First Time Setup".
//
// The dialog keeps the caller's exception pointer (no copy): the caller keeps the exception
// alive while the dialog exists.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/hyperlink.h>

#include "CVException.h"

class StartupExceptionDialog : public wxDialog {
public:
    enum { ID_ERROR_DETAILS = 10080 };

    // Texts are UTF-8; linkUrl, linkText and exception may be null.
    StartupExceptionDialog(wxWindow* parent, const char* heading, const char* message, bool showFirstTimeSetup,
                           const CVException* exception, const char* linkUrl, const char* linkText, bool showRetry,
                           bool showMoreInfo);

    void OnErrorDetailsClick(wxHyperlinkEvent& event);
    void OnRetry(wxCommandEvent& event);

private:
    const CVException* m_Exception;

    wxDECLARE_EVENT_TABLE();
};
