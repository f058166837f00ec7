// ExistingBackupsPage: shown when the wizard's backup disk already holds computer backups made by
// earlier installations. The user starts a new computer backup beside them, takes one over
// (replace: the new backup continues it, so files already stored are not sent again), or asks
// for a restore once setup is done. The choice goes to the backup disk's newBackup,
// replaceBackup and replaceBackupGUID and to the wizard's restoreRequested; the page flow skips
// the backup folders page when neither a new nor a replaced backup was chosen.
//
// The first time the page is shown, a computer backup whose computer name is the wizard's
// accountName (the service's own name) is preselected with "Replace"; afterwards the page shows
// the choice last left on it.
//
// Threads: user-interface thread only.
#pragma once

#include <vector>

#include "BackupVaultInfo.h"
#include "CVMSetupWizard.h"

class wxComboBox;
class wxCommandEvent;
class wxRadioButton;

class ExistingBackupsPage : public CVMSetupWizardPage {
public:
    // The ids the options' labels send when clicked.
    enum { kNewClickId = wxID_HIGHEST + 901, kReplaceClickId, kRestoreClickId };

    ExistingBackupsPage(CVMSetupWizard* wizard, ICVManager* manager);

    void Init() override;
    // False, after an information box, when no disk of the wizard can hold backups.
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    wxString GetPageTitle() const override { return "Existing Backups"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kExistingBackupsPage; }

    void OnStaticClicked(wxCommandEvent& event);

    wxRadioButton* newOption = nullptr;
    wxRadioButton* replaceOption = nullptr;
    wxRadioButton* restoreOption = nullptr;
    // One entry per computer backup; each entry's client data is its record in m_Vaults.
    wxComboBox* vaultList = nullptr;

private:
    // Copies of the backup disk's records as last shown: the disk's own list is replaced each
    // time it is registered again, so the entries must not point into it.
    std::vector<BackupVaultInfo> m_Vaults;
};
