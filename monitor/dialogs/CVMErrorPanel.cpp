// The error panel and its modal dialog (CVMErrorPanel.h).
#include "CVMErrorPanel.h"

#include <cstring>

#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/collpane.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

#include "CVStaticText.h"
#include "DialogStrings.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "wxHyperLink.h"

namespace {

// In pixels. Both labels are created with this width, and the message label also takes it as its
// minimum, so a short message does not narrow the panel.
const int kTextWidth = 400;

}  // namespace

wxBEGIN_EVENT_TABLE(CVMErrorPanel, wxPanel)
    EVT_BUTTON(CVMErrorPanel::ID_COPY_TO_CLIPBOARD, CVMErrorPanel::OnCopyToClipboard)
wxEND_EVENT_TABLE()

wxBitmap CVMErrorPanel::MakeIcon(ExceptionType type)
{
    wxBitmap logo(ImageFromVpm(logo48_vpm));
    wxArtID art;
    switch (type) {
    case ExceptionInformational:
        art = wxART_INFORMATION;
        break;
    case ExceptionWarning:
        art = wxART_WARNING;
        break;
    case ExceptionError:
        art = wxART_ERROR;
        break;
    default:
        return logo;
    }
    // The message-box icon at its default size, unless that would cover the whole logo (GTK's
    // dialog icons are as large as the logo): then at two thirds of the logo's size.
    wxSize overlaySize = wxArtProvider::GetSizeHint(wxART_MESSAGE_BOX);
    // For a logo of 48 by 48 pixels, a hint of 48 by 48 is cut to 32 by 32, while a hint of 32 by
    // 32 is kept. One side reaching the logo's is enough for the cut.
    if (overlaySize.GetWidth() >= logo.GetWidth() || overlaySize.GetHeight() >= logo.GetHeight()) {
        overlaySize = logo.GetSize() * 2 / 3;
    }
    wxBitmap overlay = wxArtProvider::GetBitmap(art, wxART_MESSAGE_BOX, overlaySize);
    // The art provider may have no picture for the kind; the plain logo is then the icon.
    if (overlay.IsOk()) {
        wxMemoryDC dc(logo);
        dc.DrawBitmap(overlay, 0, 0, true);
        // The bitmap must leave the device context before it is used elsewhere; this also
        // completes the drawing on it.
        dc.SelectObject(wxNullBitmap);
    }
    return logo;
}

CVMErrorPanel::CVMErrorPanel(wxWindow* parent, int id, const char* message, const char* summary, const char* details,
                             const char* helpUrl, ExceptionType type)
    : wxPanel(parent, id)
{
    // Null texts become "" because strcmp cannot take null. A null message and an empty summary
    // therefore count as equal, and no summary line is made.
    const char* messageText = message != nullptr ? message : "";
    const char* summaryText = summary != nullptr ? summary : "";
    bool separateSummary = strcmp(messageText, summaryText) != 0;

    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(this, wxID_ANY, MakeIcon(type)), 0, wxALL, 10);

    auto* texts = new wxBoxSizer(wxVERTICAL);
    // The message is bold only as a heading over a separate summary; standing alone it keeps the
    // normal weight.
    m_MessageLabel = CreateStaticText(this, wxID_ANY, DisplayTextFromUtf8(messageText), 0,
                                      separateSummary ? wxFONTWEIGHT_BOLD : 0, kTextWidth);
    m_MessageLabel->SetMinSize(wxSize(kTextWidth, -1));
    texts->Add(m_MessageLabel, 0, wxTOP | wxRIGHT, 10);
    if (separateSummary) {
        m_SummaryLabel = CreateStaticText(this, wxID_ANY, DisplayTextFromUtf8(summaryText), 0, 0, kTextWidth);
        texts->Add(m_SummaryLabel, 0, wxTOP | wxRIGHT, 10);
    }

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    if (helpUrl != nullptr && helpUrl[0] != 0) {
        auto* link =
            new wxHyperLink(this, wxID_ANY, "Check for more information in online help", DisplayTextFromUtf8(helpUrl));
        buttons->Add(link, 0, wxALIGN_CENTER_VERTICAL);
    }
    // The spacer takes the free width and pushes "OK" to the right edge, with or without the link
    // before it.
    buttons->AddStretchSpacer();
    // The panel has no handler for wxID_OK. The click travels up to the parent, and a wxDialog
    // ends its modal run on it by default; a different kind of parent has to handle the button
    // itself.
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0);
    texts->Add(buttons, 0, wxEXPAND | wxTOP | wxRIGHT | wxBOTTOM, 10);
    row->Add(texts, 1, wxEXPAND);
    top->Add(row, 0, wxEXPAND);

    // Only null leaves the section out; an empty string still gets a pane, which then shows just
    // the message.
    if (details != nullptr) {
        m_DetailsPane = new wxCollapsiblePane(this, wxID_ANY, "Details");
        wxWindow* pane = m_DetailsPane->GetPane();
        auto* paneSizer = new wxBoxSizer(wxVERTICAL);
        // The message is put before the details so that the copied text makes sense by itself. The
        // summary is not part of it.
        m_DetailsText = new wxTextCtrl(pane, wxID_ANY, DisplayTextFromUtf8(messageText) + "\n\n" + DisplayTextFromUtf8(details),
                                       wxDefaultPosition, wxSize(400, 300), wxTE_MULTILINE | wxTE_READONLY);
        paneSizer->Add(m_DetailsText, 1, wxEXPAND | wxALL, 5);
        // The button is a child of the pane, not of the panel, but command events climb through
        // the parents and so reach this panel's event table.
        paneSizer->Add(new wxButton(pane, ID_COPY_TO_CLIPBOARD, "Copy to Clipboard"), 0, wxALIGN_RIGHT | wxALL, 5);
        pane->SetSizer(paneSizer);
        top->Add(m_DetailsPane, 1, wxEXPAND | wxALL, 5);
    } else {
        top->AddSpacer(10);
    }
    SetSizer(top);
}

void CVMErrorPanel::OnCopyToClipboard(wxCommandEvent&)
{
    // Null when the panel was built without details. Otherwise the whole text is copied, whatever
    // part of it is selected.
    if (m_DetailsText != nullptr) {
        CopyTextToClipboard(m_DetailsText->GetValue());
    }
}

int CVMErrorPanel::ShowModalDialog(wxWindow* parent, const char* title, const char* message, const char* summary,
                                   const char* details, const char* helpUrl, ExceptionType type)
{
    // The dialog lives on the stack for the length of the modal run, and as the parent it deletes
    // the panel created below.
    wxDialog dialog(parent, wxID_ANY, DisplayTextFromUtf8(title), wxDefaultPosition, wxSize(400, 300));
    auto* panel = new CVMErrorPanel(&dialog, wxID_ANY, message, summary, details, helpUrl, type);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, 1, wxEXPAND);
    // Fitting sizes the dialog to what the panel needs, in place of the size passed above.
    dialog.SetSizerAndFit(sizer);
    // Opening or closing the details changes the panel's size: the dialog follows it.
    if (panel->GetDetailsPane() != nullptr) {
        // Capturing the dialog by reference holds because the pane is its descendant and cannot
        // outlive it. Skip lets other handlers see the event too.
        panel->GetDetailsPane()->Bind(wxEVT_COLLAPSIBLEPANE_CHANGED, [&dialog](wxCollapsiblePaneEvent& event) {
            dialog.Fit();
            event.Skip();
        });
    }
    dialog.Centre();
    return ShowMonitorModal(dialog);
}
