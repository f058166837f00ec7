// CVMErrorPanel: the body of every modal error, warning and information box of the monitor: an
// icon for the kind of report (the product logo with the toolkit's message-box icon of the kind
// over its top-left corner), the message, a summary line when it differs from the message, an
// optional link to online help, "OK", and an optional collapsed "Details" section with the full
// report and a button that copies it. ShowModalDialog wraps one panel in a modal dialog.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/bitmap.h>
#include <wx/panel.h>

#include "CVExceptionReport.h"
#include "CVStaticText.h"

class wxCollapsiblePane;
class wxTextCtrl;

class CVMErrorPanel : public wxPanel {
public:
    enum { ID_COPY_TO_CLIPBOARD = 10031 };

    // All texts are UTF-8; details and helpUrl may be null, helpUrl may be empty (no link).
    CVMErrorPanel(wxWindow* parent, int id, const char* message, const char* summary, const char* details,
                  const char* helpUrl, ExceptionType type);

    // A dialog (parent may be null; title; 400 by 300 pixels; default dialog style) with one
    // panel stretching with it, fitted and centred, run modally and destroyed when the run ends.
    // Returns the run's result.
    static int ShowModalDialog(wxWindow* parent, const char* title, const char* message, const char* summary,
                               const char* details, const char* helpUrl, ExceptionType type);

    // The logo with the kind's message-box icon drawn over its top-left corner (no icon for a
    // value other than 0, 1 and 2), small enough to leave the logo in sight.
    static wxBitmap MakeIcon(ExceptionType type);

    void OnCopyToClipboard(wxCommandEvent& event);

    // The parts, for the windows that hold the panel and for tests; the summary label and the
    // details are null when the panel has none.
    CVStaticText* GetMessageLabel() const { return m_MessageLabel; }
    CVStaticText* GetSummaryLabel() const { return m_SummaryLabel; }
    wxTextCtrl* GetDetailsText() const { return m_DetailsText; }
    wxCollapsiblePane* GetDetailsPane() const { return m_DetailsPane; }

private:
    CVStaticText* m_MessageLabel = nullptr;
    CVStaticText* m_SummaryLabel = nullptr;
    wxTextCtrl* m_DetailsText = nullptr;
    wxCollapsiblePane* m_DetailsPane = nullptr;

    wxDECLARE_EVENT_TABLE();
};
