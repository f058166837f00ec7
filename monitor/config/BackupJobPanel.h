// The page of one backup job: switches the job on or off (an item of the working copy, applied
// with the window's other edits), removes the job (at once, through the window), and exports
// the job's settings to a file that the backup pages import elsewhere (BackupJobFile.h).
//
// Threads: the user-interface thread.
#pragma once

#include "CVMConfigurePanel.h"

class wxButton;
class wxCheckBox;
class wxCommandEvent;

class BackupJobPanel : public SettingsPanel {
public:
    BackupJobPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                   BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override;
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;

    // "enabled" to the check box and back (the item marks itself only on a change).
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    // Removal asks nothing: the window applies pending edits and asks the service.
    void RemoveBackupJob(wxCommandEvent& event);
    // Writes the job as it stands in the working copy to the chosen file; a failure shows
    // "Backup Job export error". Nothing is shown on success.
    void ExportBackupJob(wxCommandEvent& event);

    wxCheckBox* GetEnabledBox() const { return enabledBox; }
    wxButton* GetRemoveButton() const { return removeButton; }
    wxButton* GetExportButton() const { return exportButton; }

private:
    wxCheckBox* enabledBox = nullptr;
    wxButton* removeButton = nullptr;
    wxButton* exportButton = nullptr;
};
