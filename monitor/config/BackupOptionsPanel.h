// The "Backup Options" page of one backup job: the job's remaining settings. A file-by-file job
// edits whether locally deleted files leave the backup and its own previous-version rules (or
// follows the online disk's); a backup-vault job edits its simultaneous uploads and how long
// expired data stays in the vault. Both edit in-use file handling (only for a service on
// Windows, which alone can read files in use), time-zone tolerance, reporting and the job's
// scripts.
//
// Leaving the page writes into the job of the window's working copy; a control the page did not
// build leaves its items untouched. The only refusal is a reporting list with nothing chosen.
// The scripts are edited in BackupScriptsDialog, whose OK writes them into the same job at once.
//
// The service is asked its platform and whether it may read files in use when the page is built
// and shown; those failures are not caught here but reach the window.
//
// Threads: the user-interface thread.
#pragma once

#include "CVMConfigurePanel.h"

class wxButton;
class wxCheckBox;
class wxComboBox;
class wxCommandEvent;
class wxHyperLink;
class wxRadioButton;
class wxSpinCtrl;

class BackupOptionsPanel : public SettingsPanel {
public:
    // job is the page's job in the working copy (not owned).
    BackupOptionsPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                       BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override;
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;
    // Always true.
    bool TransferDataToWindow() override;
    // False, after telling the user, when no reporting entry is chosen (the other items are
    // written all the same).
    bool TransferDataFromWindow() override;

    // Either previous-version choice: the job's own rules are usable exactly when chosen.
    void OnChooseInheritPV(wxCommandEvent& event);
    // "Configure" is usable exactly when scripts are enabled.
    void OnToggleScripts(wxCommandEvent& event);
    // The scripts dialog on this job; OK there writes the three scripts, Cancel nothing.
    void OnConfigureScripts(wxCommandEvent& event);

    // The address of the account's backup reporting page on the maker's web site.
    static const char kReportingWebAddress[];

    // The controls, for the window's tests; each is null when the job's kind or the service's
    // platform does not offer it.
    wxCheckBox* removeDeleted = nullptr;
    wxCheckBox* inUseFiles = nullptr;
    wxCheckBox* ignoreTimeZone = nullptr;
    wxRadioButton* diskVersions = nullptr;
    wxRadioButton* ownVersions = nullptr;
    wxPanel* ownVersionRules = nullptr;
    wxCheckBox* keepChanged = nullptr;
    wxCheckBox* keepDeleted = nullptr;
    wxCheckBox* limitSize = nullptr;
    wxSpinCtrl* maxSize = nullptr;
    wxCheckBox* limitCount = nullptr;
    wxSpinCtrl* maxCount = nullptr;
    wxSpinCtrl* uploads = nullptr;
    wxCheckBox* expire = nullptr;
    wxSpinCtrl* expireDays = nullptr;
    wxComboBox* reporting = nullptr;
    wxHyperLink* reportingLink = nullptr;
    wxCheckBox* scriptsEnabled = nullptr;
    wxButton* configureScripts = nullptr;
};
