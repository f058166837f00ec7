// The start-up error dialog (StartupExceptionDialog.h).
#include "StartupExceptionDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "CVExceptionReport.h"
#include "CVMDebugDialog.h"
#include "CVStaticText.h"
#include "DialogStrings.h"
#include "MakerLinks.h"
#include "StaticTextHelpers.h"
#include "wxHyperLink.h"

// Shows a start-up failure and reports the user's decision through the modal result: wxID_CANCEL
// for "Exit", wxID_RETRY for "Retry" and wxID_OK for the first time setup. The constructor adds
// links and buttons only as its arguments ask for them. The exception is kept as a pointer and
// read again when the details link is clicked, so it has to outlive the dialog.
wxBEGIN_EVENT_TABLE(StartupExceptionDialog, wxDialog)
    EVT_HYPERLINK(StartupExceptionDialog::ID_ERROR_DETAILS, StartupExceptionDialog::OnErrorDetailsClick)
    EVT_BUTTON(wxID_RETRY, StartupExceptionDialog::OnRetry)
wxEND_EVENT_TABLE()

StartupExceptionDialog::StartupExceptionDialog(wxWindow* parent, const char* heading, const char* message,
                                               bool showFirstTimeSetup, const CVException* exception,
                                               const char* linkUrl, const char* linkText, bool showRetry,
                                               bool showMoreInfo)
    : wxDialog(parent, wxID_ANY, "Error during Corvane startup", wxDefaultPosition, wxSize(500, 300)),
      m_Exception(exception)
{
    auto* outer = new wxBoxSizer(wxVERTICAL);
    auto* inner = new wxBoxSizer(wxVERTICAL);

    inner->Add(CreateStaticText(this, wxID_ANY, DisplayTextFromUtf8(heading), 12, wxFONTWEIGHT_BOLD, 0));
    inner->AddSpacer(10);
    inner->Add(CreateStaticText(this, wxID_ANY, DisplayTextFromUtf8(message), 0, 0, 475));
    inner->AddSpacer(10);

    if (linkUrl != nullptr && linkUrl[0] != 0) {
        // Without a link text, null or empty, the address itself becomes the visible label.
        const char* label = linkText != nullptr && linkText[0] != 0 ? linkText : linkUrl;
        inner->Add(new wxHyperLink(this, wxID_ANY, DisplayTextFromUtf8(label), DisplayTextFromUtf8(linkUrl)));
        inner->AddSpacer(10);
    }
    // Both links below depend on the exception: the first needs its lookup code, the second its
    // details. With a null exception neither appears, even if showMoreInfo is true.
    if (exception != nullptr) {
        if (showMoreInfo) {
            CStr url = MakerRedirectUrl(exception->GetExceptionLookupCode());
            inner->Add(new wxHyperLink(this, wxID_ANY, "Click here for more information about this error",
                                       DisplayTextFromUtf8(url)));
            inner->AddSpacer(20);
        }
        // Has no address to open; its ID routes the click through the event table to
        // OnErrorDetailsClick.
        inner->Add(new wxHyperLink(this, ID_ERROR_DETAILS, "Click here for detailed error information", wxEmptyString));
    }
    inner->AddSpacer(20);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // wxDialog itself handles the standard wxID_CANCEL and wxID_OK buttons, so these two have no
    // entry in the event table.
    buttons->Add(new wxButton(this, wxID_CANCEL, "Exit"));
    if (showRetry) {
        buttons->Add(new wxButton(this, wxID_RETRY, "Retry"), 0, wxLEFT, 5);
    }
    if (showFirstTimeSetup) {
        buttons->Add(new wxButton(this, wxID_OK, "Restart First Time Setup"), 0, wxLEFT, 5);
    }
    inner->Add(buttons, 0, wxALIGN_CENTER);

    outer->Add(inner, 100, wxALIGN_CENTER | wxALL, 10);
    SetSizer(outer);
    Layout();
    Centre(wxBOTH);
}

void StartupExceptionDialog::OnErrorDetailsClick(wxHyperlinkEvent&)
{
    if (m_Exception == nullptr) {
        return;
    }
    // Made on the heap because Show(true) is modeless: this handler returns while the details
    // window is still open, and each click makes a new one.
    auto* details = new CVMDebugDialog(this, wxID_ANY, "Error Details", wxDefaultPosition, wxDefaultSize,
                                       wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxRESIZE_BORDER);
    details->destroyOnClose = true;
    CStr report = FormatExceptionDetailed(ExceptionInformational, m_Exception, "Startup error details");
    details->text->AppendText(DisplayTextFromUtf8(report));
    details->Show(true);
}

void StartupExceptionDialog::OnRetry(wxCommandEvent&)
{
    // wxDialog does not close on wxID_RETRY by itself, so the button needs this handler to end the
    // modal loop.
    EndModal(wxID_RETRY);
}
