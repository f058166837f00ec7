// The configuration pages from which a user makes new backup jobs on an online disk:
// BaseBackupPanel builds the "Create a new Backup Job" box (a name and Create) and the "Import a
// Backup Job" box (a file written by the job page's export, BackupJobFile.h), and hands the new
// job to the window, which applies pending edits, adds it to the disk and asks the service for
// it at once. Every job the page makes or imports is of the page's one kind.
//
// SimpleBackupPanel is the disk's "Simple Backup" page: file-by-file jobs. The vault page
// (BackupVaultPanel.h) is the other page built on the base, for backup-vault jobs.
//
// Threads: the user-interface thread.
#pragma once

#include "CVConfiguration.h"
#include "CVMConfigurePanel.h"

class wxButton;
class wxCommandEvent;
class wxTextCtrl;

class BaseBackupPanel : public SettingsPanel {
public:
    // Stores the references and the kind; builds nothing (the final class calls Init).
    BaseBackupPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                    BackupJobConfig* job, BackupJobType kind);

    // Create button and Enter in the name field: the name as typed (an empty one is refused
    // with a box); the field is emptied after the window took the job.
    void OnCreateBackup(wxCommandEvent& event);
    // Import button: a job read from the chosen file, created with this page's kind. A file
    // that cannot be read shows "Backup Import Error"; success is told only when the service
    // took the job.
    void OnImportBackup(wxCommandEvent& event);

    BackupJobType GetJobKind() const { return jobKind; }
    wxTextCtrl* GetJobNameField() const { return jobNameField; }
    wxButton* GetCreateButton() const { return createButton; }
    wxButton* GetImportButton() const { return importButton; }

protected:
    // The two boxes, added to currentSizer below the header.
    void BuildJobBoxes();

    BackupJobType jobKind;
    wxTextCtrl* jobNameField = nullptr;
    wxButton* createButton = nullptr;
    wxButton* importButton = nullptr;
};

class SimpleBackupPanel : public BaseBackupPanel {
public:
    SimpleBackupPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk);

    void Init() override;
    const char* GetPanelName() override;
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;
};
