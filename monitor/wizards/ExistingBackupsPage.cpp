// ExistingBackupsPage: the three options, the list of computer backups and the choice stored.
#include "ExistingBackupsPage.h"

#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>

#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorPortUnix.h"

ExistingBackupsPage::ExistingBackupsPage(CVMSetupWizard* wizard, ICVManager* manager)
    : CVMSetupWizardPage(wizard, manager)
{
    Init();
    // One binding covers the whole range of ids, so kReplaceClickId has to lie between the two
    // named here. Clicks on the option texts arrive as button events carrying these ids.
    Bind(wxEVT_BUTTON, &ExistingBackupsPage::OnStaticClicked, this, kNewClickId, kRestoreClickId);
}

wxBitmap ExistingBackupsPage::GetPageBitmap() const
{
    return PageBitmap(autobackup_vpm);
}

void ExistingBackupsPage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(10);
    content->Add(
        CreateStaticText(this, wxID_ANY, "Corvane found existing computer backups on your account.", 8, 0, 600));
    content->AddSpacer(10);

    // One option: its radio button beside a column of the bold title and the description, both
    // of which select the option when clicked.
    auto option = [this, content](wxRadioButton* radio, int clickId, const char* title, const char* text) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(radio);
        row->AddSpacer(5);
        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(CreateStaticText(this, clickId, title, 0, wxFONTWEIGHT_BOLD, 0));
        column->AddSpacer(2);
        column->Add(CreateStaticText(this, clickId, text, 0, 0, 550));
        row->Add(column);
        content->Add(row);
        // The column is handed back so that the caller can add more under the description, as the
        // replace option does with its list of backups.
        return column;
    };
    // The three buttons are created one after another, the first with wxRB_GROUP, so they form one
    // group in which selecting one clears the others. They exist before option() places them
    // beside their texts.
    newOption = new wxRadioButton(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    replaceOption = new wxRadioButton(this, wxID_ANY, wxEmptyString);
    restoreOption = new wxRadioButton(this, wxID_ANY, wxEmptyString);
    option(newOption, kNewClickId, "Create a new computer backup",
           "Set up a backup for this computer, without affecting your other computer backups");
    content->AddSpacer(10);
    wxBoxSizer* replaceColumn =
        option(replaceOption, kReplaceClickId, "Replace a computer backup",
               "If you have replaced an old computer with a new computer, or re-installed Corvane on a computer you "
               "have backed up before, select the computer you are replacing in the list below.  The old backup will "
               "be replaced by your new backup.  Any files that were backed up previously will not need to be backed "
               "up again.");
    replaceColumn->AddSpacer(5);
    vaultList =
        new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_READONLY);
    replaceColumn->Add(vaultList);
    content->AddSpacer(10);
    option(restoreOption, kRestoreClickId, "Restore a computer backup",
           "If you are installing Corvane to restore files from a backup, selecting this option will open the "
           "restore dialog after configuring the application, where you will be able to select the files to "
           "restore.");
    Layout();
}

void ExistingBackupsPage::OnStaticClicked(wxCommandEvent& event)
{
    switch (event.GetId()) {
    case kNewClickId:
        newOption->SetValue(true);
        break;
    case kReplaceClickId:
        replaceOption->SetValue(true);
        break;
    case kRestoreClickId:
        restoreOption->SetValue(true);
        break;
    default:
        event.Skip();
    }
}

bool ExistingBackupsPage::TransferDataToWindow()
{
    // The disk is used below without a null test, so the page stops here when there is none for
    // backups.
    if (!m_Wizard->EnsureBackupBucket()) {
        ShowMonitorMessageBox("No Online Disk Available For Backup", "Please contact Corvane support.",
                              wxOK | wxICON_INFORMATION);
        return false;
    }
    WizardBucket* disk = m_Wizard->GetBackupBucket();
    BackupVaultInfoList* vaults = disk->GetBackupVaultList();
    vaultList->Clear();
    // m_Vaults is filled completely before the first entry is appended, because each entry keeps a
    // pointer to its element. Adding elements later could move them and leave the list with
    // dangling pointers.
    m_Vaults.clear();
    if (vaults != nullptr) {
        for (BackupVaultInfo* vault = vaults->BeginIteration(); vault != nullptr; vault = vaults->NextItem(vault)) {
            m_Vaults.push_back(*vault);
        }
    }
    int ownComputer = -1;
    for (size_t i = 0; i < m_Vaults.size(); ++i) {
        BackupVaultInfo& vault = m_Vaults[i];
        const wxString text =
            wxString::Format("%s - Created On: %s", wxString::FromUTF8(vault.computerName.GetString()),
                             wxString::FromUTF8(GetDateTimeString(vault.timeStamp).GetString()));
        const int entry = vaultList->Append(text, static_cast<void*>(&vault));
        // The backup chosen before keeps its place; otherwise the first entry.
        if (vault.backupGUID == disk->replaceBackupGUID || i == 0) {
            vaultList->SetSelection(entry);
        }
        // The first backup carrying this computer's name is remembered; -1 means that none has
        // been found.
        if (ownComputer == -1 && vault.computerName == m_Wizard->accountName) {
            ownComputer = entry;
        }
    }
    if (!m_Vaults.empty()) {
        SetMinimumWidthFromContents(vaultList, 20);
        // The text measured is the entry alone: the box's frame and its button come on top, or
        // the end of the date is cut off.
        vaultList->SetMinSize(wxSize(vaultList->GetSizeFromTextSize(vaultList->GetMinSize().x).x, -1));
    }
    // Neither option is set yet, so one is proposed. With backups of "ATTIC" and "DESK" and the
    // account name "DESK", ownComputer is 1, so replacing is proposed with entry 1 selected.
    // Without a matching name, a new backup is proposed.
    if (!disk->newBackup && !disk->replaceBackup) {
        if (ownComputer != -1) {
            disk->replaceBackup = true;
            vaultList->SetSelection(ownComputer);
        } else {
            disk->newBackup = true;
        }
    }
    newOption->SetValue(disk->newBackup);
    replaceOption->SetValue(disk->replaceBackup);
    Layout();
    return true;
}

bool ExistingBackupsPage::TransferDataFromWindow()
{
    WizardBucket* disk = m_Wizard->GetBackupBucket();
    // Without a backup disk there is nowhere to store the choice, and returning true lets the
    // wizard move on.
    if (disk == nullptr) {
        return true;
    }
    // Both flags are cleared first, so at most one is set afterwards, and neither when the user
    // chose to restore.
    disk->newBackup = false;
    disk->replaceBackup = false;
    if (newOption->GetValue()) {
        disk->newBackup = true;
        // Forgets a backup picked on an earlier visit, so that it is not selected again when the
        // list is next filled.
        disk->replaceBackupGUID = "";
    } else if (replaceOption->GetValue()) {
        disk->replaceBackup = true;
        const int entry = vaultList->GetSelection();
        // An empty list has no selection, and wxNOT_FOUND is not a valid index for GetClientData.
        // The pointer read for a real entry leads into m_Vaults, which has to stay unchanged while
        // the list is in use.
        if (entry != wxNOT_FOUND) {
            disk->replaceBackupGUID = static_cast<BackupVaultInfo*>(vaultList->GetClientData(entry))->backupGUID;
        }
    }
    m_Wizard->restoreRequested = restoreOption->GetValue();
    return true;
}
