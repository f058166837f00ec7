/*
 * Fills a list with copies of the configured sync folders plus the folders found on the online
 * disk, and lets the user check, add and edit them. LoadFrom has to come first, because it stores
 * the manager and disk id that the options dialog is given later. From then on the rows own their
 * settings: the dialog edits them in place, and nothing reaches the caller's list until SaveTo.
 * Checking a row without a local folder leads through the same dialog, and the row stays checked
 * only if a folder was set there.
 */
#include "SyncFoldersMiniPanel.h"

#include <memory>
#include <set>
#include <string>

#include <wx/sizer.h>

#include "CVMSyncFolderOptionsDialog.h"
#include "DirectoryList.h"
#include "ICVManager.h"
#include "VelmorPath.h"
#include "MonitorMessageBox.h"

namespace {

// These ids tie the controls made in Init to the handlers in the event table.
enum {
    kListId = 10143,
    kAddId = 10144,
    kOptionsId = 10145,
};

}  // namespace

wxBEGIN_EVENT_TABLE(SyncFoldersMiniPanel, wxPanel)
    wx__DECLARE_EVT1(EVT_LISTCHECK_CLICKED, kListId, wxListEventHandler(SyncFoldersMiniPanel::OnListItemChecked))
    EVT_BUTTON(kAddId, SyncFoldersMiniPanel::OnAddSyncFolder)
    EVT_BUTTON(kOptionsId, SyncFoldersMiniPanel::OnSyncFolderOptions)
    EVT_LIST_ITEM_SELECTED(kListId, SyncFoldersMiniPanel::OnListItemSelected)
    EVT_LIST_ITEM_DESELECTED(kListId, SyncFoldersMiniPanel::OnListItemDeselected)
wxEND_EVENT_TABLE()

SyncFoldersMiniPanel::SyncFoldersMiniPanel(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                           const wxSize& size, long style, const wxString& name)
    : wxPanel(parent, id, position, size, style, name)
{
    Init();
}

// Called from the constructor, where a virtual call runs this class's version; an override in a
// derived class is not reached from there.
void SyncFoldersMiniPanel::Init()
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // A virtual list asks for its rows' contents when it draws them, so changed rows need a
    // Refresh. Single selection gives the options button one row to act on.
    m_List = new SyncFoldersList(this, kListId, wxDefaultPosition, wxDefaultSize,
                                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl");
    m_List->InsertColumn(0, "Sync Folder", wxLIST_FORMAT_LEFT, 150);
    m_List->InsertColumn(1, "Local Folder", wxLIST_FORMAT_LEFT, 250);
    sizer->Add(m_List, 100, wxEXPAND);
    sizer->AddSpacer(5);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_Add = new wxButton(this, kAddId, "Add Sync Folder");
    row->Add(m_Add);
    row->AddSpacer(10);
    m_Options = new wxButton(this, kOptionsId, "Folder Options");
    // Stays disabled until a row is selected, and is disabled again on deselection.
    m_Options->Disable();
    row->Add(m_Options);
    sizer->Add(row, 0, wxEXPAND);
    sizer->AddSpacer(5);
    SetSizer(sizer);
    SetMinSize(wxSize(420, 200));
}

void SyncFoldersMiniPanel::LoadFrom(ICVManager* manager, int diskId, ConfigList<BackupDirectoryConfig>* syncFolders)
{
    m_List->Clear();
    m_Manager = manager;
    m_DiskId = diskId;
    // Fetched before the first row is inserted, so an exception here leaves the list cleared and
    // not half filled. The deleter releases the listing on every way out.
    std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(manager->GetDirectoryListing(diskId, "/sync"),
                                                                     &DeleteDirectoryList);
    // Entries that a configured folder names are not listed again: their row is the folder's.
    std::set<std::string> configured;
    for (BackupDirectoryConfig* folder = syncFolders->BeginIteration(); folder != nullptr;
         folder = syncFolders->NextItem(folder)) {
        // The stored path may be null, which becomes an empty text. The trailing separator is
        // removed because the set is compared with the listing's paths character by character.
        CStr remote(folder->basePath.value.GetString() != nullptr ? folder->basePath.value.GetString() : "");
        SanitizePath(remote, TrailingSlashRemove, PathStyleUnix);
        configured.insert(remote.GetString());
        m_List->InsertSyncFolder(new BackupDirectoryConfig(*folder, false));
    }
    // Without a listing, just the configured folders are shown.
    if (listing) {
        for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->NextItem(entry)) {
            if (!entry->isDirectory || configured.count(entry->GetPath()) != 0) {
                continue;
            }
            // Only the remote path is set here. A row that has no local folder gets the options
            // dialog when the user checks it.
            auto* found = new BackupDirectoryConfig();
            found->basePath.Set(CStr(entry->GetPath()));
            m_List->InsertSyncFolder(found);
        }
    }
}

void SyncFoldersMiniPanel::SaveTo(ConfigList<BackupDirectoryConfig>* syncFolders)
{
    m_List->SaveToBackupDirectoryList(syncFolders);
}

void SyncFoldersMiniPanel::DoSyncFolderOptions(BackupDirectoryConfig* settings)
{
    if (settings == nullptr) {
        return;
    }
    CVMSyncFolderOptionsDialog dialog(this, wxID_ANY, "Sync Folder Configuration", wxDefaultPosition, wxDefaultSize,
                                      wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    dialog.Init(m_Manager, settings, m_List->GetList(), m_DiskId, false);
    dialog.CentreOnParent(wxBOTH);
    // The result is not used: OnListItemChecked looks at the settings themselves to see whether a
    // local folder was set.
    ShowMonitorModal(dialog);
}

void SyncFoldersMiniPanel::OnAddSyncFolder(wxCommandEvent&)
{
    // Declared before the dialog so that it outlives it, since the dialog works on this object. On
    // OK, release hands it to the list; on any other result it is deleted here.
    auto settings = std::make_unique<BackupDirectoryConfig>();
    CVMSyncFolderOptionsDialog dialog(this, wxID_ANY, "Sync Folder Configuration", wxDefaultPosition, wxDefaultSize,
                                      wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
    dialog.Init(m_Manager, settings.get(), m_List->GetList(), m_DiskId, true);
    dialog.CentreOnParent(wxBOTH);
    if (ShowMonitorModal(dialog) == wxID_OK) {
        m_List->InsertSyncFolder(settings.release());
        m_List->Refresh();
    }
}

void SyncFoldersMiniPanel::OnSyncFolderOptions(wxCommandEvent&)
{
    DoSyncFolderOptions(m_List->GetSelectedBackupDirectoryConfig());
}

void SyncFoldersMiniPanel::OnListItemChecked(wxListEvent& event)
{
    BackupDirectoryItem* row = m_List->GetCurrentBackupDirectoryItem(event);
    if (row == nullptr) {
        return;
    }
    // Reads the settings anew at each call, so the second call below sees what the dialog wrote.
    auto hasLocal = [row] {
        return row->config != nullptr && row->config->directoryName.value.GetString() != nullptr &&
               row->config->directoryName.value.GetString()[0] != '\0';
    };
    // Any state other than typeChecked counts as unchecked. With a local folder the row is simply
    // checked; without one the dialog opens, and if it is cancelled with the folder still empty,
    // the row goes back to unchecked.
    if (row->state != typeChecked) {
        row->state = typeChecked;
        if (!hasLocal()) {
            DoSyncFolderOptions(row->config);
        }
        row->state = hasLocal() ? typeChecked : typeUnchecked;
    } else {
        row->state = typeUnchecked;
    }
    m_List->Refresh();
}

void SyncFoldersMiniPanel::OnListItemSelected(wxListEvent&)
{
    m_Options->Enable();
}

void SyncFoldersMiniPanel::OnListItemDeselected(wxListEvent&)
{
    m_Options->Disable();
}
