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
#include "MonitorMessageBox.h"

namespace {

// Connects the folder list, its two buttons and a repeating timer to the counting object, which
// holds the state. Data flows one way: the job is changed first, the count is started over from
// it, and ListFolders and ShowCounts then copy the result into the controls. ShowCounts also
// decides whether the timer runs, so it has to follow whatever may change the count's state. Rows
// are matched to list items by position, and to the job's folders by the id stored with each item.
const int kOracleTickMs = 250;

// The values are the list control's column indexes, so they must match the order in which Init
// inserts the columns.
enum Column { kColumnFolder = 0, kColumnFiles = 1, kColumnSize = 2 };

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
    // The count borrows the oracle's pointer, so it must go first. The header declares it after
    // the oracle, and members are destroyed in reverse order. It works on the page's own job, not
    // on the copy given to the proxy, so removals reach the working copy.
    count = std::make_unique<WhatToBackupCount>(oracle.get(), job);
    oracleTimer.SetOwner(this);

    changeButton->Bind(wxEVT_BUTTON, &WhatToBackupPanel::OnChangeBackups, this);
    removeButton->Bind(wxEVT_BUTTON, &WhatToBackupPanel::OnRemoveBackup, this);
    // The id is read after SetOwner because that call gives the timer a new id; binding with an
    // earlier one would miss the ticks.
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
    // Start rebuilds the rows that ListFolders copies, so the order matters. A failed start still
    // leaves the rows filled.
    count->Start();
    ListFolders();
    return true;
}

bool WhatToBackupPanel::TransferDataFromWindow()
{
    oracleTimer.Stop();
    count->Leave();
    return true;
}

void WhatToBackupPanel::OnChangeBackups(wxCommandEvent&)
{
    std::unique_ptr<CVMBackupSelectionDialog> selection(
        new CVMBackupSelectionDialog(this, wxID_ANY, "Select Folders for Backup", wxDefaultPosition, wxSize(800, 600),
                                     wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox"));
    selection->Init(dialog->GetManager(), job);
    // GetNextItem gives -1 when nothing is selected; the dialog then opens without a default path.
    long selected = folderList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (selected >= 0) {
        selection->SetDefaultTreeNodePath(folderList->GetItemText(selected, kColumnFolder).utf8_str());
    }
    // Leaving the dialog any other way than with OK keeps the job and the rows as they are.
    if (ShowMonitorModal(*selection) != wxID_OK) {
        return;
    }
    std::unique_ptr<BackupJobConfig> result(selection->CreateBackupJobConfig());
    job->ReplaceBackupDirectories(result.get());
    // The rows and the counted id still describe the old folders, so the count has to start over
    // from the replaced list.
    TransferDataToWindow();
}

void WhatToBackupPanel::OnRemoveBackup(wxCommandEvent&)
{
    long selected = folderList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (selected < 0) {
        return;
    }
    // The item's data is the directory id set in ListFolders, so the right folder goes whatever
    // its position. Remove also restarts the count, and the list is refilled from its new rows.
    count->Remove(static_cast<int>(folderList->GetItemData(selected)));
    ListFolders();
}

void WhatToBackupPanel::OnOracleTimer(wxTimerEvent&)
{
    // IsShown tells the count whether the page is still in use. If it is not, the count goes idle
    // and ShowCounts stops the timer.
    count->Tick(IsShown());
    ShowCounts();
}

void WhatToBackupPanel::ListFolders()
{
    folderList->DeleteAllItems();
    for (const WhatToBackupCount::Row& row : count->GetRows()) {
        // Inserting at the current item count appends, which keeps item n equal to row n, as
        // ShowCounts expects.
        long item = folderList->InsertItem(folderList->GetItemCount(), wxString::FromUTF8(row.folder));
        folderList->SetItemData(item, row.directoryId);
    }
    ShowCounts();
}

void WhatToBackupPanel::ShowCounts()
{
    const std::vector<WhatToBackupCount::Row>& rows = count->GetRows();
    // Bounded by both sizes, so neither a shorter list nor a shorter row vector is read past its
    // end.
    for (long item = 0; item < folderList->GetItemCount() && item < static_cast<long>(rows.size()); ++item) {
        wxString files = wxString::FromUTF8(rows[item].files);
        wxString size = wxString::FromUTF8(rows[item].size);
        // Cells are written only when a text differs, which spares a redraw on ticks that bring
        // nothing new.
        if (folderList->GetItemText(item, kColumnFiles) != files ||
            folderList->GetItemText(item, kColumnSize) != size) {
            folderList->SetItem(item, kColumnFiles, files);
            folderList->SetItem(item, kColumnSize, size);
            folderList->RefreshItem(item);
        }
    }
    wxString total = wxString::FromUTF8(count->GetTotalText());
    if (totalLine->GetLabel() != total) {
        totalLine->SetLabel(total);
    }
    if (!count->IsCounting()) {
        // Covers idle, done and failed alike, so no further ticks arrive until a new count is
        // started.
        oracleTimer.Stop();
    } else if (!oracleTimer.IsRunning() || count->GetCountsStarted() != countsTimed) {
        // Starting a running timer restarts its period. When a tick ends folder 1 and begins
        // folder 2, the started count goes from 1 to 2, and the next reading comes a full 250 ms
        // from here. Without a change the timer is left alone and keeps its rhythm.
        oracleTimer.Start(kOracleTickMs, wxTIMER_CONTINUOUS);
    }
    // Stored after the comparison above; storing it earlier would hide that a new folder's count
    // had begun.
    countsTimed = count->GetCountsStarted();
}
