// The "What to Backup" page of one backup job (WhatToBackupPanel.h).
#include "WhatToBackupPanel.h"

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>

#include "BackupJobOracleProxy.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMBackupSelectionDialog.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "StaticTextHelpers.h"
#include "VelmorDebug.h"
#include "VelmorStringUtil.h"

namespace {

const int kOracleTickMs = 250;

enum Column { kColumnFolder = 0, kColumnFiles = 1, kColumnSize = 2 };

BackupDirectoryConfig* FolderOf(BackupJobConfig* job, int directoryId)
{
    ConfigList<BackupDirectoryConfig>& folders = job->backupDirectories;
    for (BackupDirectoryConfig* folder = folders.BeginIteration(); folder != nullptr;
         folder = folders.NextItem(folder)) {
        if (folder->backupDirectoryID.value == directoryId) {
            folders.CancelIteration();
            return folder;
        }
    }
    return nullptr;
}

}  // namespace

WhatToBackupPanel::WhatToBackupPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                     BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    WhatToBackupPanel::Init();
}

WhatToBackupPanel::~WhatToBackupPanel()
{
    oracleTimer.Stop();
}

void WhatToBackupPanel::Init()
{
    SettingsPanel::Init();

    folderList = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_SINGLE_SEL);
    folderList->InsertColumn(kColumnFolder, "Folder", wxLIST_FORMAT_LEFT, 300);
    folderList->InsertColumn(kColumnFiles, "Files", wxLIST_FORMAT_LEFT, 100);
    folderList->InsertColumn(kColumnSize, "Size", wxLIST_FORMAT_LEFT, 100);
    currentSizer->Add(folderList, 100, wxEXPAND | wxALL, 10);

    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    changeButton = new wxButton(this, wxID_ANY, "Add or Change Backup Folders");
    removeButton = new wxButton(this, wxID_ANY, "Remove Selected Folder");
    buttons->Add(changeButton, 0, wxLEFT, 10);
    buttons->AddSpacer(10);
    buttons->Add(removeButton);
    currentSizer->Add(buttons, 0, wxEXPAND);

    currentSizer->AddSpacer(10);
    totalLine = CreateStaticText(this, wxID_ANY, wxEmptyString, 0, 0, 0);
    currentSizer->Add(totalLine, 0, wxLEFT, 10);
    currentSizer->AddSpacer(10);

    // The proxy takes the copy and deletes it once the creation call is built.
    oracle = std::make_unique<BackupJobOracleProxy>(new BackupJobConfig(*job, true));
    oracleTimer.SetOwner(this);

    changeButton->Bind(wxEVT_BUTTON, &WhatToBackupPanel::OnChangeBackups, this);
    removeButton->Bind(wxEVT_BUTTON, &WhatToBackupPanel::OnRemoveBackup, this);
    Bind(wxEVT_TIMER, &WhatToBackupPanel::OnOracleTimer, this, oracleTimer.GetId());
}

const char* WhatToBackupPanel::GetPanelName()
{
    return "What To Backup";
}

wxBitmap WhatToBackupPanel::GetPanelImage()
{
    return wxBitmap(ImageFromVpm(view_text_vpm));
}

const char* WhatToBackupPanel::GetPanelDesc()
{
    return "This is a list of the folders you are currently backing up. Use the button below to open the Backup "
           "Selection window and change your selections.";
}

bool WhatToBackupPanel::TransferDataToWindow()
{
    folderList->DeleteAllItems();
    ConfigList<BackupDirectoryConfig>& folders = job->backupDirectories;
    for (BackupDirectoryConfig* folder = folders.BeginIteration(); folder != nullptr;
         folder = folders.NextItem(folder)) {
        long row = folderList->InsertItem(folderList->GetItemCount(),
                                          wxString::FromUTF8(folder->directoryName.value.GetString()));
        folderList->SetItemData(row, folder->backupDirectoryID.value);
    }
    totalFiles = 0;
    totalBytes = 0;
    UpdateBackupSizeLabel();
    if (folderList->GetItemCount() > 0) {
        UpdateBackupFileCounts(static_cast<int>(folderList->GetItemData(0)));
    }
    return true;
}

bool WhatToBackupPanel::TransferDataFromWindow()
{
    oracleTimer.Stop();
    // The count is only shown: a service that cannot be told to drop it must not keep the user on
    // the page, nor keep OK from applying the other pages' changes.
    try {
        oracle->CancelBackupEnumeration();
    } catch (CVException& e) {
        e.AddStackTrace("WhatToBackupPanel", __LINE__, "TransferDataFromWindow");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", "Unable to cancel the count of a backup folder");
    }
    return true;
}

void WhatToBackupPanel::OnChangeBackups(wxCommandEvent&)
{
    std::unique_ptr<CVMBackupSelectionDialog> selection(
        new CVMBackupSelectionDialog(this, wxID_ANY, "Select Folders for Backup", wxDefaultPosition, wxSize(800, 600),
                                     wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox"));
    selection->Init(dialog->GetManager(), job);
    long selected = folderList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (selected >= 0) {
        selection->SetDefaultTreeNodePath(folderList->GetItemText(selected, kColumnFolder).utf8_str());
    }
    if (selection->ShowModal() != wxID_OK) {
        return;
    }
    std::unique_ptr<BackupJobConfig> result(selection->CreateBackupJobConfig());
    job->ReplaceBackupDirectories(result.get());
    TransferDataToWindow();
}

void WhatToBackupPanel::OnRemoveBackup(wxCommandEvent&)
{
    long selected = folderList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (selected < 0) {
        return;
    }
    if (BackupDirectoryConfig* folder = FolderOf(job, static_cast<int>(folderList->GetItemData(selected)))) {
        job->backupDirectories.Remove(folder);
        delete folder;
    }
    folderList->DeleteItem(selected);
    TransferDataToWindow();
}

void WhatToBackupPanel::OnOracleTimer(wxTimerEvent&)
{
    // A page that the window retired without leaving it (the tree rebuilt after a change in the
    // service) is hidden, and the working copy its job lives in may already be gone.
    if (!IsShown()) {
        oracleTimer.Stop();
        return;
    }
    long row = folderList->FindItem(-1, static_cast<wxUIntPtr>(countedDirectoryId));
    if (row < 0) {
        oracleTimer.Stop();
        return;
    }
    try {
        int files = 0;
        int64_t bytes = 0;
        oracle->GetEnumerationCounts(files, bytes);
        folderList->SetItem(row, kColumnFiles, wxString::Format("%d", files));
        folderList->SetItem(row, kColumnSize, wxString::FromUTF8(FormatFileSize(bytes, false).GetString()));
        folderList->RefreshItem(row);
        if (oracle->BackupEnumerationActive()) {
            return;
        }
        totalFiles += files;
        totalBytes += bytes;
        int next = GetNextDirectoryID();
        if (next < 0) {
            oracle->CancelBackupEnumeration();
            oracleTimer.Stop();
            UpdateBackupSizeLabel();
            return;
        }
        UpdateBackupFileCounts(next);
    } catch (CVException& e) {
        // Asking again every tick would block the window tick after tick on a lost service.
        oracleTimer.Stop();
        e.AddStackTrace("WhatToBackupPanel", __LINE__, "OnOracleTimer");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", "Unable to count the files of a backup folder");
    }
}

int WhatToBackupPanel::GetNextDirectoryID()
{
    ConfigList<BackupDirectoryConfig>& folders = job->backupDirectories;
    for (BackupDirectoryConfig* folder = folders.BeginIteration(); folder != nullptr;
         folder = folders.NextItem(folder)) {
        if (folder->backupDirectoryID.value == countedDirectoryId) {
            BackupDirectoryConfig* next = folders.NextItem(folder);
            if (next != nullptr) {
                folders.CancelIteration();
                return next->backupDirectoryID.value;
            }
            return -1;
        }
    }
    return -1;
}

void WhatToBackupPanel::UpdateBackupFileCounts(int directoryId)
{
    countedDirectoryId = directoryId;
    BackupDirectoryConfig* folder = FolderOf(job, directoryId);
    if (folder == nullptr) {
        oracleTimer.Stop();
        return;
    }
    oracle->StartBackupEnumeration(folder, false);
    oracleTimer.Start(kOracleTickMs, wxTIMER_CONTINUOUS);
}

void WhatToBackupPanel::UpdateBackupSizeLabel()
{
    if (totalBytes != 0 || totalFiles != 0) {
        totalLine->SetLabel(wxString::Format("Total Backup Size: %d files (%s)", totalFiles,
                                             wxString::FromUTF8(FormatFileSize(totalBytes, false).GetString())));
    } else {
        totalLine->SetLabel(wxEmptyString);
    }
}
