// The plain message boxes of the monitor's dialogs ("Failed to open clipboard", the debug log's
// clearing question, a path field's reason for failing) and the clipboard copy they share. Every such box goes through
// ShowMonitorMessageBox, so that a test can answer it in place of a person.
//
// Every modal dialog of the monitor runs through ShowMonitorModal, the boxes included: the
// application registers how they run (through its main window's modal helper), so that an exit
// or a lost service can end whatever is open as cancelled before the window under it goes. The
// boxes are therefore the toolkit's own dialogs rather than the desktop's native ones, which
// nothing but a click can end.
//
// Threads: user-interface thread only.
#pragma once

#include <functional>

#include <wx/string.h>

class wxDialog;
class wxWindow;

// Shows dialog modally through the registered runner (else its own ShowModal) and returns what
// the dialog ended with. The dialog is first narrowed and moved to lie whole on its screen.
int ShowMonitorModal(wxDialog& dialog);

// The application's way of running every modal dialog; empty: each runs its own ShowModal.
// Returns the runner it replaced.
using MonitorModalRunner = std::function<int(wxDialog& dialog)>;
MonitorModalRunner SetMonitorModalRunner(MonitorModalRunner runner);

// Shows a message box as wxMessageBox does (style: wxOK, wxOK | wxCANCEL, icon flags...) and
// returns its answer (wxOK, wxCANCEL, wxYES, wxNO). A box ended from outside (an exit) answers
// the declining choice it offers: wxCANCEL, else wxNO, else wxOK. Long lines of the message are
// broken between words (MessageBoxTextWidth) so that the box fits a small screen whole.
int ShowMonitorMessageBox(const wxString& message, const wxString& caption, long style, wxWindow* parent = nullptr);

// The widest a message box's line may be, in pixels, on a screen whose usable width is
// screenWidth: half of it, at most 600 (a line of some 90 characters, still easy to read).
int MessageBoxTextWidth(int screenWidth);

// message with its lines broken between words where they would be wider than width pixels in
// the toolkit's normal font, the message box's (a word wider than that stays whole); the line
// breaks it had stay.
wxString WrapMessageText(const wxString& message, int width);

// Puts text on the system clipboard as plain text. When the clipboard cannot be opened, shows
// "Failed to open clipboard" titled "Clipboard Error" (OK, error icon) and returns false.
bool CopyTextToClipboard(const wxString& text);

// For tests only: answers every message box with handler(message, caption, style) instead of
// showing it (empty: show them again). Returns the handler it replaced.
using MonitorMessageBoxHandler = std::function<int(const wxString& message, const wxString& caption, long style)>;
MonitorMessageBoxHandler SetMonitorMessageBoxHandlerForTesting(MonitorMessageBoxHandler handler);
