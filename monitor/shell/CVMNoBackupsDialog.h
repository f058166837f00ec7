// CVMNoBackupsDialog: the question the main window asks, once per program version, when the
// service has no backup job at all: "No, thanks", "Remind me later" or "Create backup". The last
// creates the disk's vault and a vault job over the user's common folders (through the window's
// CreateBackupVaultJob, which has the service save it), says so, and opens the configuration at
// the new job's page of what to back up. The window records the answer; the dialog only ends
// with the button's id, or with "Remind me later"'s when the job could not be added and saved.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/dialog.h>

class CVMFrame;

class CVMNoBackupsDialog : public wxDialog {
public:
    enum { ID_REMIND_LATER = 5116 };

    // frame is not owned; bucketID is the disk the job goes on.
    CVMNoBackupsDialog(CVMFrame* frame, int bucketID);

    void OnCancell(wxCommandEvent& event);
    void OnConfigure(wxCommandEvent& event);
    // The new job's id, or -1 when adding or saving it failed (the failure has been shown). A
    // failure to create the vault is passed on.
    int CreateBackupVault();

private:
    CVMFrame* frame;
    int bucketID;

    wxDECLARE_EVENT_TABLE();
};
