// The plain message boxes of the monitor's dialogs ("Failed to open clipboard", the debug log's
// clearing question, a path field's reason for failing) and the clipboard copy they share. Every such box goes through
// ShowMonitorMessageBox, so that a test can answer it in place of a person; the window code
// stays the toolkit's own message box.
//
// Threads: user-interface thread only.
#pragma once

#include <functional>

#include <wx/string.h>

class wxWindow;

// Shows a message box as wxMessageBox does (style: wxOK, wxOK | wxCANCEL, icon flags...) and
// returns its answer (wxOK, wxCANCEL, wxYES, wxNO).
int ShowMonitorMessageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent = nullptr);

// Puts text on the system clipboard as plain text. When the clipboard cannot be opened, shows
// "Failed to open clipboard" titled "Clipboard Error" (OK, error icon) and returns false.
bool CopyTextToClipboard(const wxString& text);

// For tests only: answers every message box with handler(message, caption, style) instead of
// showing it (empty: show them again). Returns the handler it replaced.
using MonitorMessageBoxHandler = std::function<int(const wxString& message, const wxString& caption, long style)>;
MonitorMessageBoxHandler SetMonitorMessageBoxHandlerForTesting(MonitorMessageBoxHandler handler);
