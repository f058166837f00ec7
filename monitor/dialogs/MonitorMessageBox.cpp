// Message boxes and the clipboard copy of the monitor's dialogs (MonitorMessageBox.h).
#include "MonitorMessageBox.h"

#include <algorithm>

#include <wx/clipbrd.h>
#include <wx/msgdlg.h>
#include <wx/arrstr.h>
#include <wx/dcscreen.h>
#include <wx/settings.h>
// After the toolkit's message box, whose base class it shares.
#include <wx/generic/msgdlgg.h>

#include "ScreenPlacement.h"

namespace {
MonitorMessageBoxHandler g_Handler;
MonitorModalRunner g_Runner;
}  // namespace

int MessageBoxTextWidth(int screenWidth)
{
    return std::min(600, screenWidth / 2);
}

wxString WrapMessageText(const wxString& message, int width)
{
    // The box is made only when shown, so its text is measured in the font it will have.
    wxScreenDC screen;
    screen.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    // Word by word (the toolkit's own wrapper leaves the rest of a line whole after a word wider
    // than the width); the spaces between the words of a line stay as they were.
    wxString wrapped;
    const wxArrayString lines = wxSplit(message, '\n', '\0');
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) {
            wrapped += '\n';
        }
        wxString current;
        bool started = false;
        for (const wxString& word : wxSplit(lines[i], ' ', '\0')) {
            const wxString candidate = started ? current + ' ' + word : word;
            if (started && !current.empty() && !word.empty() && screen.GetTextExtent(candidate).GetWidth() > width) {
                wrapped += current + '\n';
                current = word;
            } else {
                current = candidate;
            }
            started = true;
        }
        wrapped += current;
    }
    return wrapped;
}

int ShowMonitorModal(wxDialog& dialog)
{
    // A dialog sized for a larger screen (or grown for its content) would run off a small one,
    // past its right and bottom edges where nothing can be reached.
    KeepOnScreen(&dialog);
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
    // The toolkit's box sizes itself to the longest line, wider than a small screen for a long
    // sentence: the message is broken to a width that fits (the box builds its controls only
    // when it is shown).
    box.SetMessage(WrapMessageText(message, MessageBoxTextWidth(ScreenAreaOf(parent).GetWidth())));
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
