// The pages of the backup vaults on an online disk. Each computer backs up into its own vault
// inside a 2.0 disk; the disk's "blockBackupGUID" names the one this computer uses.
//
// BackupVaultPanel is this computer's vault, or (with an empty vault id) the vault still to set
// up. It makes backup-vault jobs (the boxes of BaseBackupPanel); when jobs of an earlier vault
// exist but no vault is set up it offers "Create new Backup Vault" instead; for a vault it offers
// its deletion (guarded by the typed word CONFIRM and a final question, optionally removing the
// vault jobs' settings) and the vault's usage statistics.
//
// DisconnectedVaultPanel is a vault of another computer: take it over for this computer (the
// disk's "blockBackupGUID" becomes its id), or delete it.
//
// Every action is immediate. Pending edits of the working copy are applied before the service
// is asked, so the action never drops what the user typed elsewhere; when the service cannot be
// reached (transport codes 110 and 135) the window ends as cancelled; any other failure is shown.
// The service reports the change and the window rebuilds its tree from it.
//
// Threads: the user-interface thread.
#pragma once

#include <string>

#include "BackupVaultInfo.h"
#include "BaseBackupPanel.h"

class wxCheckBox;
class wxHyperLink;
class wxHyperlinkEvent;
class wxTextCtrl;

// The word a user types to confirm a vault's deletion: exactly this, nothing trimmed.
bool IsVaultDeletionConfirmed(const wxString& typed);

// The header texts of a vault page (UTF-8). In set-up mode (empty vault id) the description
// tells how to make the first vault when the disk has no vault jobs yet; otherwise it names the
// vault's id and its creation time (local time).
struct VaultPageTexts {
    std::string title;
    std::string description;
};
VaultPageTexts GetVaultPageTexts(const BackupVaultInfo& vault, bool diskHasVaultJobs);

class BackupVaultPanel : public BaseBackupPanel {
public:
    BackupVaultPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                     const BackupVaultInfo& vault);

    void Init() override;
    const char* GetPanelName() override;
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;
    bool TransferDataToWindow() override;

    void OnCreateVault(wxCommandEvent& event);
    void OnDeleteVault(wxCommandEvent& event);
    void OnViewUsage(wxHyperlinkEvent& event);

    const BackupVaultInfo& GetVault() const { return vaultInfo; }
    wxButton* GetCreateVaultButton() const { return createVaultButton; }
    wxButton* GetDeleteButton() const { return deleteButton; }
    wxTextCtrl* GetConfirmationField() const { return confirmationField; }
    wxCheckBox* GetRemoveJobsBox() const { return removeJobsBox; }
    wxHyperLink* GetUsageLink() const { return usageLink; }

private:
    BackupVaultInfo vaultInfo;
    wxButton* createVaultButton = nullptr;
    wxButton* deleteButton = nullptr;
    wxTextCtrl* confirmationField = nullptr;
    wxCheckBox* removeJobsBox = nullptr;
    wxHyperLink* usageLink = nullptr;
};

class DisconnectedVaultPanel : public SettingsPanel {
public:
    DisconnectedVaultPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration,
                           BucketConfig* disk, const BackupVaultInfo& vault);

    void Init() override;
    const char* GetPanelName() override;
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;
    bool TransferDataToWindow() override;

    void OnTakeOverVault(wxCommandEvent& event);
    void OnDeleteVault(wxCommandEvent& event);

    const BackupVaultInfo& GetVault() const { return vaultInfo; }
    wxButton* GetTakeOverButton() const { return takeOverButton; }
    wxButton* GetDeleteButton() const { return deleteButton; }
    wxTextCtrl* GetConfirmationField() const { return confirmationField; }

private:
    BackupVaultInfo vaultInfo;
    wxButton* takeOverButton = nullptr;
    wxButton* deleteButton = nullptr;
    wxTextCtrl* confirmationField = nullptr;
};
