/*
 * Lets the user pick folders and files from one backup of a vault and queue them for restore.
 * Building the top row reads the vault's backups and sets the backup id that the later listing
 * calls pass on, so it has to come before the tree is filled. Another source changes that id and
 * lists only the files again, while selecting a folder decides whether its original location is
 * offered as a destination. The two add handlers turn the selection into restore list entries and
 * visible rows that share an index, and report the refused items together at the end.
 */
#include "CVMBlockBackupRestoreDialog.h"

#include <memory>
#include <string>
#include <vector>

#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/utils.h>

#include "CVException.h"
#include "DirectoryList.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "MonitorMessageBox.h"
#include "RestoreFileList.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"

namespace {

// Why the items an add leaves out were left out.
const char* const kNotAddedWhy =
    "These items were not added: their names cannot be used on the destination, or they "
    "have no original folder there.";

// The radio buttons of one group share an id, so the event table needs one entry for each group
// and the handlers tell the buttons apart by the event's object.
enum {
    kDestinationRadioId = 10056,
    kSourceRadioId = 10057,
    kBackupChoiceId = 10058,
    kBrowseId = 10066,
    kRestoreToTextId = 10071,
};

// Turns null text into "", so callers can build a std::string from the result or test its first
// character. Nothing is copied: use the result only while the CStr exists.
const char* TextOf(const CStr& text)
{
    return text.GetString() != nullptr ? text.GetString() : "";
}

}  // namespace

wxBEGIN_EVENT_TABLE(CVMBlockBackupRestoreDialog, CVMRestoreDialog)
    EVT_RADIOBUTTON(kSourceRadioId, CVMBlockBackupRestoreDialog::OnSourceChange)
    EVT_RADIOBUTTON(kDestinationRadioId, CVMBlockBackupRestoreDialog::OnDestChange)
    EVT_CHOICE(kBackupChoiceId, CVMBlockBackupRestoreDialog::OnBackupChange)
wxEND_EVENT_TABLE()

CVMBlockBackupRestoreDialog::CVMBlockBackupRestoreDialog(wxWindow* parent, int id, const wxString& title,
                                                         const wxPoint& pos, const wxSize& size, long style,
                                                         const wxString& name)
    : CVMRestoreDialog(parent, id, title, pos, size, style, name)
{
}

// The entries of the backup choice hold plain pointers to this list's items and do not own them,
// so the list is kept until the dialog itself goes.
CVMBlockBackupRestoreDialog::~CVMBlockBackupRestoreDialog()
{
    if (backupList != nullptr) {
        backupList->Clear(true);
        delete backupList;
    }
}

bool CVMBlockBackupRestoreDialog::Init(ICVManager* managerIn, int bucketIDIn, CStr vaultGUIDIn)
{
    vaultGUID = vaultGUIDIn;
    return CVMRestoreDialog::Init(managerIn, bucketIDIn);
}

// Needs manager, bucketID and vaultGUID to be set. Leaves the most recent backup as the source,
// with both backup ids ready for the first listing.
void CVMBlockBackupRestoreDialog::InitFromAndToControls(wxSizer* row)
{
    auto* fromBox = new wxStaticBoxSizer(wxVERTICAL, this, "Restore From");
    fromBox->AddSpacer(5);
    // The group flag starts a new radio group, which "Backup as of:" joins because it is the next
    // radio button created with the same parent.
    sourceRadios[kMostRecent] = new wxRadioButton(this, kSourceRadioId, "Most recent backup", wxDefaultPosition,
                                                  wxDefaultSize, wxRB_GROUP);
    sourceRadios[kMostRecent]->SetValue(true);
    fromBox->Add(sourceRadios[kMostRecent]);
    fromBox->AddSpacer(5);
    auto* asOfRow = new wxBoxSizer(wxHORIZONTAL);
    sourceRadios[kAsOfBackup] = new wxRadioButton(this, kSourceRadioId, "Backup as of:");
    asOfRow->Add(sourceRadios[kAsOfBackup], 0, wxALIGN_CENTER_VERTICAL);
    asOfRow->AddSpacer(5);
    backupChoice = new wxChoice(this, kBackupChoiceId);
    asOfRow->Add(backupChoice, 0, wxALIGN_CENTER_VERTICAL);
    asOfRow->AddSpacer(5);
    fromBox->Add(asOfRow);
    fromBox->AddSpacer(10);

    // Read once, while the dialog is built: a backup made later does not appear in the choice.
    backupList = manager->GetBackupList(bucketID, TextOf(vaultGUID));
    mostRecentBackupID = 0;
    if (backupList != nullptr) {
        // The highest id counts as the most recent backup, whatever the order of the list: ids 12,
        // 31 and 20 give 31. A null or empty list leaves it at 0.
        for (BackupInfo* info = backupList->BeginIteration(); info != nullptr; info = backupList->NextItem(info)) {
            // Start times are 64-bit: a backup made after 2038 keeps its real date.
            backupChoice->Append(wxString::FromUTF8(TextOf(GetDateTimeString(info->startTime))), info);
            if (info->backupID > mostRecentBackupID) {
                mostRecentBackupID = info->backupID;
            }
        }
    }
    selectedBackupID = mostRecentBackupID;
    if (backupChoice->GetCount() > 0) {
        // Only shows the first entry. SetSelection sends no choice event, so the source stays
        // "Most recent backup", yet a click on "Backup as of:" finds a backup already selected.
        backupChoice->SetSelection(0);
    }
    row->Add(fromBox, 0, wxEXPAND);
    row->AddSpacer(5);

    auto* toBox = new wxStaticBoxSizer(wxVERTICAL, this, "Restore To");
    // The browse button comes back through the last argument; ChooseDestination needs it to enable
    // or grey it together with the text field.
    wxBoxSizer* namedRow =
        CreateNamedFolderRow("This local folder:", kDestinationRadioId, kRestoreToTextId, kBrowseId, &browseButton);
    toBox->Add(namedRow, 0, wxEXPAND);
    toBox->AddSpacer(10);
    destinationRadios[kOriginalLocation] = new wxRadioButton(this, kDestinationRadioId, "Original local folder");
    destinationRadios[kOriginalLocation]->SetValue(false);
    // Stays disabled until UpdateAutoRestoreLocation finds an original location for the selected
    // folder.
    destinationRadios[kOriginalLocation]->Disable();
    toBox->Add(destinationRadios[kOriginalLocation]);
    toBox->AddSpacer(10);
    row->Add(toBox, 1, wxEXPAND);
}

// ---------------------------------------------------------------------------------------------
// Source and destination

void CVMBlockBackupRestoreDialog::OnSourceChange(wxCommandEvent& event)
{
    HandleRestoreTypeChanged(event.GetEventObject() == sourceRadios[kAsOfBackup] ? kAsOfBackup : kMostRecent);
}

void CVMBlockBackupRestoreDialog::OnBackupChange(wxCommandEvent&)
{
    // Picking a backup in the choice also selects "Backup as of:", so the user need not click the
    // radio button first.
    HandleRestoreTypeChanged(kAsOfBackup);
}

// Sets both radio buttons itself, because a change of the choice also leads here and wxWidgets has
// not moved them then. SetValue sends no event, so the handler is not entered again.
void CVMBlockBackupRestoreDialog::HandleRestoreTypeChanged(RestoreType type)
{
    sourceRadios[kMostRecent]->SetValue(type == kMostRecent);
    sourceRadios[kAsOfBackup]->SetValue(type == kAsOfBackup);
    if (type == kAsOfBackup) {
        int selection = backupChoice->GetSelection();
        // Without a selection or its data the backup id keeps its former value, for instance 0
        // when the vault has no backups.
        if (selection != wxNOT_FOUND) {
            auto* info = static_cast<BackupInfo*>(backupChoice->GetClientData(static_cast<unsigned>(selection)));
            if (info != nullptr) {
                selectedBackupID = info->backupID;
            }
        }
    } else {
        selectedBackupID = mostRecentBackupID;
    }
    // The tree holds every folder whatever the backup: only the files are listed again.
    RefreshFileList();
}

void CVMBlockBackupRestoreDialog::OnDestChange(wxCommandEvent& event)
{
    ChooseDestination(event.GetEventObject() == destinationRadios[kNamedFolder]);
}

// Keeps the two radio buttons opposite to each other and lets the user type or browse only while
// the named folder is the destination.
void CVMBlockBackupRestoreDialog::ChooseDestination(bool namedFolder)
{
    destinationRadios[kNamedFolder]->SetValue(namedFolder);
    destinationRadios[kOriginalLocation]->SetValue(!namedFolder);
    restoreToText->Enable(namedFolder);
    browseButton->Enable(namedFolder);
}

// An empty location means that the folder cannot go back where it came from, and then the original
// destination is withdrawn.
void CVMBlockBackupRestoreDialog::UpdateAutoRestoreLocation(const char* path)
{
    autoRestoreLocation = OriginalRestoreLocation(path, platform);
    wxRadioButton* original = destinationRadios[kOriginalLocation];
    if (autoRestoreLocation.GetLength() > 0) {
        // Offered, never chosen for the user: a restore to the original folder writes over the
        // files there, so only the user's own click selects it.
        original->Enable();
    } else {
        // The choice moves to the named folder before the button is disabled. Otherwise a user who
        // had chosen the original folder would keep a greyed choice with an empty path behind it.
        ChooseDestination(true);
        original->Disable();
    }
    original->SetToolTip(wxString::FromUTF8(TextOf(autoRestoreLocation)));
}

CStr CVMBlockBackupRestoreDialog::GetRestorePath()
{
    CStr path;
    if (GetRestoreDestination() == kNamedFolder) {
        // The folder browser opens only when the field is empty. The field is read again
        // afterwards, since that is where the chosen folder is taken from.
        if (restoreToText->GetValue().empty() && !BrowseRestoreFolder()) {
            return CStr();
        }
        path = CStr(restoreToText->GetValue().ToUTF8().data());
    } else {
        path = autoRestoreLocation;
    }
    // An unreachable share gives the same empty result as a cancelled choice, so the callers stop
    // before they queue anything.
    if (!ConnectIfNetworkShare(path)) {
        return CStr();
    }
    return path;
}

// ---------------------------------------------------------------------------------------------
// Tree and files

void CVMBlockBackupRestoreDialog::CreateRoot()
{
    treeCtrl->DeleteAllItems();
    ClearFileRows();
    // The root's path is the empty string; OnRestoreFolder recognises the root by it.
    wxTreeItemId root = treeCtrl->AddRoot("Corvane", 0, -1, new RestoreTreeData(""));
    // FillViews creates sub-nodes only below a node that has a placeholder, so without this the
    // root would get no folders.
    AddPlaceholder(root);
    FillViews(root, true, true);
    treeCtrl->SelectItem(root);
    treeCtrl->Expand(root);
}

void CVMBlockBackupRestoreDialog::FillViews(const wxTreeItemId& node, bool fillTree, bool fillFiles)
{
    wxBusyCursor busy;
    // Must be asked before the clearing, because the loop below still needs to know whether the
    // node was unfilled.
    const bool placeholder = IsPlaceHolderNode(node);
    FillViewsClearExisting(node, placeholder, fillTree, fillFiles);
    CStr folder = NodePath(node);
    std::unique_ptr<DirectoryList> listing(manager->GetBackupDirectoryListing(
        bucketID, TextOf(vaultGUID), selectedBackupID, TextOf(folder), fillTree, fillFiles));
    // Without a listing the views stay as the clearing left them.
    if (!listing) {
        return;
    }
    for (DirectoryEntry* entry = listing->BeginIteration(); entry != nullptr; entry = listing->NextItem(entry)) {
        if (entry->isDirectory) {
            // A node without a placeholder already has its folders; creating them again would show
            // each one twice.
            if (fillTree && placeholder) {
                CreateSubNode(node, entry->GetPath());
            }
        } else if (fillFiles) {
            // A file's path is rebuilt from the listed folder and the last part of the entry's
            // path, whereas a folder keeps the path of its entry.
            CStr full = FileInFolderPath(TextOf(folder), entry->GetFileNameFromPath());
            AddFileListItem(TextOf(full), entry, false);
        }
    }
}

void CVMBlockBackupRestoreDialog::OnNodeSelect(wxTreeEvent& event)
{
    wxTreeItemId node = event.GetItem();
    if (!node.IsOk()) {
        return;
    }
    UpdateAutoRestoreLocation(TextOf(NodePath(node)));
    RefreshFileList();
}

// ---------------------------------------------------------------------------------------------
// Adding to the restore list

void CVMBlockBackupRestoreDialog::OnRestoreFolder(wxCommandEvent&)
{
    wxArrayTreeItemIds selected;
    const size_t count = treeCtrl->GetSelections(selected);
    if (count == 0) {
        ShowMonitorMessageBox("Please select a folder to restore", "No folder selected", wxOK | wxCENTRE, this);
        return;
    }
    const bool toNamedFolder = GetRestoreDestination() == kNamedFolder;
    CStr base;
    // One base serves all folders that go below a named folder, and a single folder uses its own
    // original location. Several folders going back to their original places share no base, so it
    // stays empty and each place is worked out in the loop.
    if (toNamedFolder || count == 1) {
        base = GetRestorePath();
        if (base.GetLength() == 0) {
            return;
        }
        // GetRestorePath returned text, so there is a last character. One separator is dropped:
        // "/data/restore/" becomes "/data/restore".
        const char last = base.GetString()[base.GetLength() - 1];
        if (last == '/' || last == '\\') {
            base = CStr(std::string(base.GetString(), base.GetLength() - 1).c_str());
        }
    }
    std::vector<std::string> refused;
    for (size_t i = 0; i < count; ++i) {
        const wxTreeItemId& node = selected[i];
        // An item whose data is not a RestoreTreeData has no vault path to restore and is passed
        // over.
        auto* data = node.IsOk() ? dynamic_cast<RestoreTreeData*>(treeCtrl->GetItemData(node)) : nullptr;
        if (data == nullptr) {
            continue;
        }
        const char* remote = TextOf(data->path);
        // A name from the vault that is no plain name, or a folder without a place of its own on
        // the service's machine, would land beside or above where the user meant it to go.
        const bool ownPlace = !toNamedFolder && count > 1;
        // The root has an empty path and therefore no name to check when it goes into a named
        // folder.
        if ((toNamedFolder && remote[0] != '\0' && !IsPlainRestoreName(ExtractLocalFileName(remote))) ||
            (ownPlace && OriginalRestoreLocation(remote, platform).GetLength() == 0)) {
            refused.push_back(remote[0] != '\0' ? remote : "Corvane");
            continue;
        }
        CStr local = FolderRestoreDestination(toNamedFolder, TextOf(base), remote, static_cast<int>(count), platform);
        ConnectIfNetworkShare(local);
        int fileCount = 0;
        long totalSize = 0;
        // The size serves only the totals. When the call fails, the user is told and the folder is
        // still queued, with a count and size of 0 unless the call had already set them.
        try {
            manager->GetBackupDirectorySize(bucketID, TextOf(vaultGUID), selectedBackupID, remote, true, fileCount,
                                            totalSize);
        } catch (CVException& e) {
            e.AddStackTrace(__FILE__, __LINE__, "");
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to determine directory size");
            ShowExceptionMessageBox(ExceptionError, e, "Failed to determine directory size", nullptr);
        }
        // The index ties the restore list entry to its visible row. Refused folders use up no
        // number.
        const int index = restoreIndex++;
        // The folder is one entry, not one for each file in it. It carries the backup id of this
        // moment, so a later change of source does not alter what is already queued.
        restoreList->AddRestoreFile(remote, TextOf(local), true, false, selectedBackupID, true, totalSize, nullptr,
                                    false, index);
        AddRestoreItem(remote, TextOf(local), true, index, fileCount, totalSize);
    }
    UpdateRestoreTotals();
    ReportItemsNotAdded(refused, kNotAddedWhy);
}

void CVMBlockBackupRestoreDialog::OnRestoreFile(wxCommandEvent&)
{
    // Checked first, so that no folder browser opens when there is nothing to add.
    if (!AnyFileSelected()) {
        return;
    }
    CStr dest = GetRestorePath();
    if (dest.GetLength() == 0) {
        return;
    }
    const char separator = ServiceSeparator(platform);
    // The separator is that of the service's platform, not of the machine showing the dialog. With
    // "/", "/data" becomes "/data/" and "/data/" stays as it is.
    if (dest.GetString()[dest.GetLength() - 1] != separator) {
        dest += separator;
    }
    std::vector<std::string> refused;
    for (long row = fileList->GetFirstSelected(); row != -1; row = fileList->GetNextSelected(row)) {
        const RestoreFileListData* data = FileRow(row);
        if (data == nullptr) {
            continue;
        }
        // The name is appended to the destination as it stands, so one that is not a plain name
        // could lead out of the chosen folder.
        if (!IsPlainRestoreName(TextOf(data->name))) {
            refused.push_back(TextOf(data->path));
            continue;
        }
        CStr local = dest + data->name;
        const int index = restoreIndex++;
        restoreList->AddRestoreFile(TextOf(data->path), TextOf(local), false, false, selectedBackupID, true, data->size,
                                    nullptr, false, index);
        AddRestoreItem(TextOf(data->path), TextOf(local), false, index, 1, data->size);
    }
    UpdateRestoreTotals();
    ReportItemsNotAdded(refused, kNotAddedWhy);
}
