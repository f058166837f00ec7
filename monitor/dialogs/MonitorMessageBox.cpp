// Message boxes and the clipboard copy of the monitor's dialogs (MonitorMessageBox.h).
#include "MonitorMessageBox.h"

#include <wx/clipbrd.h>
#include <wx/msgdlg.h>

namespace {
MonitorMessageBoxHandler g_Handler;
}

int ShowMonitorMessageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent)
{
    if (g_Handler) {
        return g_Handler(message, caption, style);
    }
    return wxMessageBox(message, caption, style, parent);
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
