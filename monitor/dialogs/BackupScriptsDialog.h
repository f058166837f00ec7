// BackupScriptsDialog: edits the three user scripts that the service runs around a backup run of
// one job (before, after a success, after a failure). It writes into the job it is given (the
// caller's working copy) only through PersistChanges, which the caller calls when ShowModal
// answers wxID_OK; "Cancel" leaves the job as it was. The texts are stored as typed. The job's
// scriptsEnabled switch is the opening page's business.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/dialog.h>

class BackupJobConfig;
class wxTextCtrl;

class BackupScriptsDialog : public wxDialog {
public:
    // job is not owned and must not be null.
    BackupScriptsDialog(wxWindow* parent, BackupJobConfig* job);

    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    void PersistChanges();

    wxTextCtrl* GetPreBackupField() { return m_PreBackup; }
    wxTextCtrl* GetPostBackupField() { return m_PostBackup; }
    wxTextCtrl* GetFailureField() { return m_Failure; }

private:
    BackupJobConfig* m_Job;
    wxTextCtrl* m_PreBackup;
    wxTextCtrl* m_PostBackup;
    wxTextCtrl* m_Failure;
};
