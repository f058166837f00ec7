// Message boxes and the clipboard copy of the monitor's dialogs (MonitorMessageBox.h).
#include "MonitorMessageBox.h"

#include <wx/clipbrd.h>
#include <wx/msgdlg.h>
// After the toolkit's message box, whose base class it shares.
#include <wx/generic/msgdlgg.h>

namespace {
MonitorMessageBoxHandler g_Handler;
MonitorModalRunner g_Runner;
}

int ShowMonitorModal(wxDialog& dialog)
{
    if (g_Runner) {
        return g_Runner(dialog);
    }
    return dialog.ShowModal();
}

MonitorModalRunner SetMonitorModalRunner(MonitorModalRunner runner)
{
    MonitorModalRunner previous = g_Runner;
    g_Runner = std::move(runner);
    return previous;
}

int ShowMonitorMessageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent)
{
    if (g_Handler) {
        return g_Handler(message, caption, style);
    }
    // The icon the toolkit's own message box adds when the caller chose none.
    if ((style & wxICON_NONE) == 0 && (style & wxICON_MASK) == 0) {
        style |= (style & wxYES) != 0 ? wxICON_QUESTION : wxICON_INFORMATION;
    }
    wxGenericMessageDialog box(parent, message, caption, style);
    switch (ShowMonitorModal(box)) {
    case wxID_OK:
        return wxOK;
    case wxID_YES:
        return wxYES;
    case wxID_NO:
        return wxNO;
    default:
        // Closed without a choice (the window's close button, or ended by an exit).
        if ((style & wxCANCEL) != 0) {
            return wxCANCEL;
        }
        return (style & wxYES_NO) != 0 ? wxNO : wxOK;
    }
}

bool CopyTextToClipboard(const wxString& text)
{
    if (!wxTheClipboard->Open()) {
        ShowMonitorMessageBox("Failed to open clipboard", "Clipboard Error", wxOK | wxICON_ERROR);
        return false;
    }
    wxTheClipboard->SetData(new wxTextDataObject(text));
    wxTheClipboard->Close();
    return true;
}

MonitorMessageBoxHandler SetMonitorMessageBoxHandlerForTesting(MonitorMessageBoxHandler handler)
{
    MonitorMessageBoxHandler previous = g_Handler;
    g_Handler = std::move(handler);
    return previous;
}
