// The debug and text window (CVMDebugDialog.h).
#include "CVMDebugDialog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"
#include "VelmorDebug.h"

// Shows text that other code writes into the public text control, and lets the user copy it,
// change the debug level or delete the log. Init builds every control once, and PrepareAsDebugLog
// reveals the two that make sense only for the live log. Clearing covers both the log file and the
// text on screen, while copying takes the text as shown.
wxBEGIN_EVENT_TABLE(CVMDebugDialog, wxDialog)
    EVT_CLOSE(CVMDebugDialog::OnCloseWindow)
    EVT_BUTTON(CVMDebugDialog::ID_COPY_CLIPBOARD, CVMDebugDialog::OnCopyClipboard)
    EVT_CHECKBOX(CVMDebugDialog::ID_VERBOSE_LOGGING, CVMDebugDialog::OnDebugLevel)
    EVT_BUTTON(CVMDebugDialog::ID_CLEAR, CVMDebugDialog::OnClear)
wxEND_EVENT_TABLE()

CVMDebugDialog::CVMDebugDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position,
                               const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
    Init();
}

void CVMDebugDialog::Init()
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    text = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                          wxTE_MULTILINE | wxTE_READONLY);
    top->Add(text, 100, wxEXPAND | wxALL, 10);

    auto* row = new wxFlexGridSizer(4, 10, 10);
    // The last column takes the spare width, which pushes Close to the right edge.
    row->AddGrowableCol(3);
    row->Add(new wxButton(this, ID_COPY_CLIPBOARD, "Copy to Clipboard"), 0);
    clearButton = new wxButton(this, ID_CLEAR, "Clear");
    row->Add(clearButton, 0, wxALIGN_RIGHT);
    verboseLogging = new wxCheckBox(this, ID_VERBOSE_LOGGING, "Verbose logging");
    row->Add(verboseLogging, 0, wxALIGN_CENTER_VERTICAL);
    row->Add(new wxButton(this, wxID_OK, "&Close"), 0, wxALIGN_RIGHT);
    top->Add(row, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    verboseLogging->Hide();
    clearButton->Hide();
    SetSizer(top);
    SetMinSize(wxSize(490, 175));
    Layout();
    Centre(wxBOTH);
}

void CVMDebugDialog::PrepareAsDebugLog(bool serviceDebugModeOn)
{
    clearButton->Show();
    // The window is reused, so this can also hide a check box that an earlier opening showed.
    // Layout must follow, as the first layout was made with both controls hidden.
    verboseLogging->Show(!serviceDebugModeOn);
    Layout();
}

void CVMDebugDialog::OnCloseWindow(wxCloseEvent&)
{
    // Destroy puts off the deletion of a top-level window until pending events are done; a plain
    // delete would remove the object while its own handler runs.
    if (destroyOnClose) {
        Destroy();
    } else {
        Hide();
    }
}

void CVMDebugDialog::OnCopyClipboard(wxCommandEvent&)
{
    CopyTextToClipboard(text->GetValue());
}

void CVMDebugDialog::OnDebugLevel(wxCommandEvent& event)
{
    // Verbose is 5; cleared is the normal level 3, whatever the level was before.
    int level = event.IsChecked() ? 5 : 3;
    if (IMonitorAppServices* services = GetMonitorAppServices()) {
        services->SetDebugLevel(level);
    } else {
        // Without the application services the choice still takes effect, through the global level
        // itself.
        velmorDebugLevel = level;
    }
}

void CVMDebugDialog::OnClear(wxCommandEvent&)
{
    if (ShowMonitorMessageBox("This will clear all debug log messages.", "Clear Debug Log", wxOK | wxCANCEL, this) !=
        wxOK) {
        return;
    }
    CStr path = GetDebugLogPath();
    // A log that does not exist is as good as deleted, so ENOENT is not reported.
    if (unlink(path.GetString()) != 0 && errno != ENOENT) {
        // Saved at once, because the calls that build the message may change errno.
        int error = errno;
        VELMOR_DEBUG_PRINT(3, "Unable to delete the debug log %s (%s - %d)", path.GetString(), strerror(error), error);
    }
    // The window is emptied even if the file could not be deleted.
    text->Clear();
}
