/*
 * Lets the user queue files and folders of an online disk for restore, from the current state,
 * from a past moment or from the archive of deleted and earlier versions. The mode decides which
 * listing is asked for and where the tree starts, so a change of source, date or time rebuilds the
 * tree and then reopens the remembered folder. Selecting a folder records it and works out which
 * destinations can be offered. Chosen files are queued directly, while a chosen folder is walked
 * listing by listing; its files share one index, by which they are taken back if the walk is
 * aborted or fails.
 */
#include "CVMNetworkDriveRestoreDialog.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneSupport.h"
#include "DirectoryList.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "MonitorMessageBox.h"
#include "RestoreFileList.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorTime.h"

namespace {

// Why the items an add leaves out were left out, and what restores them anyway.
const char* const kNotAddedWhy =
    "These items were not added: Corvane does not know their original folder, or their "
    "names cannot be used there. Choose \"This local folder:\" to restore them.";

// The source buttons share one id and the destination buttons another, so their handlers go by the
// event's object. The three time boxes have separate ids but one handler.
enum {
    kDestinationRadioId = 10056,
    kSourceRadioId = 10057,
    kDatePickerId = 10059,
    kHourBoxId = 10060,
    kMinuteBoxId = 10061,
    kAmPmBoxId = 10062,
    kBrowseId = 10066,
    kRestoreToTextId = 10071,
};

const char* const kArchiveRootLabel = "Corvane Archive";
// Also stands for the root in the report of items not added, where its empty path would show
// nothing.
const char* const kRootLabel = "Corvane";
// The folder walk updates its progress window, and notices an abort, only at each 50th queued
// file: 120 files give updates at 50 and 100, and 49 files give none.
const int kFilesPerPulse = 50;

// Null text becomes "", so that a test such as path[0] != '\0' works on the root's empty path too.
const char* TextOf(const CStr& text)
{
    return text.GetString() != nullptr ? text.GetString() : "";
}

// Converts to UTF-8 whatever the locale, so a folder name with characters outside ASCII survives.
CStr Utf8(const wxString& text)
{
    return CStr(text.ToUTF8().data());
}

// The selection must be a valid index into the choices, since it also picks the initial text. The
// box is read-only, so GetSnapshotTime meets only values offered here.
wxComboBox* TimeBox(wxWindow* parent, int id, const std::vector<std::string>& choices, int selection)
{
    wxArrayString items;
    for (const std::string& choice : choices) {
        items.Add(choice);
    }
    auto* box = new wxComboBox(parent, id, items[selection], wxDefaultPosition, wxDefaultSize, items,
                               wxCB_READONLY | wxCB_DROPDOWN);
    // SetSelection sends no event, so building a box does not switch the source to "Backup as
    // of:".
    box->SetSelection(selection);
    // 65 pixels at least; wider where the toolkit's drop-down button would hide the value.
    const int width = std::max(65, box->GetBestSize().GetWidth());
    box->SetMinSize(wxSize(width, -1));
    box->SetSize(wxSize(width, -1));
    return box;
}

// One trailing "/" or "\" removed.
CStr WithoutTrailingSeparator(const CStr& text)
{
    // "/data/" becomes "/data", and text that is only a separator becomes empty, which
    // OnRestoreFolder treats as no destination when it restores to original folders.
    std::string value(TextOf(text));
    if (!value.empty() && (value.back() == '/' || value.back() == '\\')) {
        value.pop_back();
    }
    return CStr(value.c_str());
}

}  // namespace

// The date and the time boxes have entries of their own because changing one of them also chooses
// "Backup as of:". Events without an entry here go on to the base's table.
wxBEGIN_EVENT_TABLE(CVMNetworkDriveRestoreDialog, CVMRestoreDialog)
    EVT_RADIOBUTTON(kSourceRadioId, CVMNetworkDriveRestoreDialog::OnSourceChange)
    EVT_RADIOBUTTON(kDestinationRadioId, CVMNetworkDriveRestoreDialog::OnDestChange)
    EVT_TEXT(kRestoreToTextId, CVMNetworkDriveRestoreDialog::OnBrowseRestoreFolderText)
    EVT_DATE_CHANGED(kDatePickerId, CVMNetworkDriveRestoreDialog::OnSnapshotDateChanged)
    EVT_COMBOBOX(kHourBoxId, CVMNetworkDriveRestoreDialog::OnSnapshotTimeChanged)
    EVT_COMBOBOX(kMinuteBoxId, CVMNetworkDriveRestoreDialog::OnSnapshotTimeChanged)
    EVT_COMBOBOX(kAmPmBoxId, CVMNetworkDriveRestoreDialog::OnSnapshotTimeChanged)
wxEND_EVENT_TABLE()

CVMNetworkDriveRestoreDialog::CVMNetworkDriveRestoreDialog(wxWindow* parent, int id, const wxString& title,
                                                           const wxPoint& pos, const wxSize& size, long style,
                                                           const wxString& name)
    : CVMRestoreDialog(parent, id, title, pos, size, style, name)
{
}

// Starts with "Current backup" as the source and both original destinations disabled. Selecting a
// folder can enable the local one, and changing the source the remote one.
void CVMNetworkDriveRestoreDialog::InitFromAndToControls(wxSizer* row)
{
    auto* fromBox = new wxStaticBoxSizer(wxVERTICAL, this, "Restore From");
    fromBox->AddSpacer(5);
    sourceRadios[kMostRecent] =
        new wxRadioButton(this, kSourceRadioId, "Current backup", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    sourceRadios[kMostRecent]->SetValue(true);
    fromBox->Add(sourceRadios[kMostRecent]);
    fromBox->AddSpacer(5);

    auto* asOfRow = new wxBoxSizer(wxHORIZONTAL);
    sourceRadios[kAsOfBackup] = new wxRadioButton(this, kSourceRadioId, "Backup as of:");
    sourceRadios[kAsOfBackup]->SetValue(false);
    asOfRow->Add(sourceRadios[kAsOfBackup], 0, wxALIGN_CENTER_VERTICAL);
    asOfRow->AddSpacer(5);
    // wxDP_ALLOWNONE lets the picker hold no date at all; GetSnapshotTime has a case for that.
    datePicker = new wxDatePickerCtrl(this, kDatePickerId, wxDefaultDateTime, wxDefaultPosition, wxSize(120, -1),
                                      wxDP_DROPDOWN | wxDP_ALLOWNONE, wxDefaultValidator, "datectrl");
    // No lower limit, and nothing later than the moment the dialog was built.
    datePicker->SetRange(wxDefaultDateTime, wxDateTime::Now());
    asOfRow->Add(datePicker, 0, wxALIGN_CENTER_VERTICAL);
    asOfRow->AddSpacer(5);
    asOfRow->Add(new wxStaticText(this, wxID_ANY, "at"), 0, wxALIGN_CENTER_VERTICAL);
    asOfRow->AddSpacer(5);

    // A clockStyle of 0 follows the system's setting, 24 forces the 24-hour clock and other values
    // give the 12-hour clock.
    const bool twentyFourHour = clockStyle == 0 ? Using24HourClock() : clockStyle == 24;
    const wxDateTime now = wxDateTime::Now();
    // The helper supplies the lists together with the positions that fit the present time, so the
    // boxes start near now.
    SnapshotTimeChoices choices = SnapshotTimeChoicesFor(now.GetHour(), now.GetMinute(), twentyFourHour);
    hourBox = TimeBox(this, kHourBoxId, choices.hours, choices.hourIndex);
    asOfRow->Add(hourBox, 0, wxALIGN_CENTER_VERTICAL);
    asOfRow->Add(new wxStaticText(this, wxID_ANY, ":"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 2);
    minuteBox = TimeBox(this, kMinuteBoxId, choices.minutes, choices.minuteIndex);
    asOfRow->Add(minuteBox, 0, wxALIGN_CENTER_VERTICAL);
    // A null box is the mark of the 24-hour clock, which GetSnapshotTime relies on.
    amPmBox = nullptr;
    if (!twentyFourHour) {
        asOfRow->AddSpacer(5);
        amPmBox = TimeBox(this, kAmPmBoxId, {"AM", "PM"}, choices.pmIndex);
        asOfRow->Add(amPmBox, 0, wxALIGN_CENTER_VERTICAL);
    }
    fromBox->Add(asOfRow);
    fromBox->AddSpacer(5);
    sourceRadios[kDeletedAndPrevious] = new wxRadioButton(this, kSourceRadioId, "A deleted file or previous version");
    sourceRadios[kDeletedAndPrevious]->SetValue(false);
    fromBox->Add(sourceRadios[kDeletedAndPrevious]);
    fromBox->AddSpacer(10);
    row->Add(fromBox, 0, wxEXPAND);
    row->AddSpacer(5);

    auto* toBox = new wxStaticBoxSizer(wxVERTICAL, this, "Restore To");
    toBox->AddSpacer(5);
    wxBoxSizer* namedRow =
        CreateNamedFolderRow("This local folder:", kDestinationRadioId, kRestoreToTextId, kBrowseId, &browseButton);
    toBox->Add(namedRow, 0, wxEXPAND);
    toBox->AddSpacer(5);
    destinationRadios[kOriginalLocation] = new wxRadioButton(this, kDestinationRadioId, "Original local backup folder");
    destinationRadios[kOriginalLocation]->SetValue(false);
    destinationRadios[kOriginalLocation]->Disable();
    toBox->Add(destinationRadios[kOriginalLocation]);
    toBox->AddSpacer(5);
    destinationRadios[kOriginalOnDisk] = new wxRadioButton(this, kDestinationRadioId, "Original remote backup folder");
    destinationRadios[kOriginalOnDisk]->SetValue(false);
    // Disabled to match the initial source: HandleRestoreTypeChanged offers the remote folder only
    // for a past moment or the archive.
    destinationRadios[kOriginalOnDisk]->Disable();
    toBox->Add(destinationRadios[kOriginalOnDisk]);
    toBox->AddSpacer(10);
    row->Add(toBox, 1, wxEXPAND);
}

// Falls back to the built-in path when there is no configuration or its value is empty. The result
// belongs to the configuration or is a constant, so callers must not free it.
const char* CVMNetworkDriveRestoreDialog::ArchivePath() const
{
    const char* path = bucketConfig != nullptr ? bucketConfig->archivePath.value.GetString() : nullptr;
    return path != nullptr && path[0] != '\0' ? path : kVersionArchivePath;
}

// Gathers the name and base path of each backup folder over the disk's jobs, from which the
// original location of a remote path is worked out. Without a configuration the list is empty; a
// folder that two jobs contain appears twice.
std::vector<BackupFolderMapping> CVMNetworkDriveRestoreDialog::BackupFolders() const
{
    std::vector<BackupFolderMapping> folders;
    if (bucketConfig == nullptr) {
        return folders;
    }
    for (BackupJobConfig* job = bucketConfig->backupJobs.BeginIteration(); job != nullptr;
         job = bucketConfig->backupJobs.NextItem(job)) {
        for (BackupDirectoryConfig* folder = job->backupDirectories.BeginIteration(); folder != nullptr;
             folder = job->backupDirectories.NextItem(folder)) {
            folders.push_back({TextOf(folder->directoryName.value), TextOf(folder->basePath.value)});
        }
    }
    return folders;
}

// ---------------------------------------------------------------------------------------------
// Source, time and destination

void CVMNetworkDriveRestoreDialog::OnSourceChange(wxCommandEvent& event)
{
    const wxObject* sender = event.GetEventObject();
    // A sender that is neither of the first two buttons is taken as the deleted and previous
    // versions button.
    HandleRestoreTypeChanged(sender == sourceRadios[kMostRecent]   ? kMostRecent
                             : sender == sourceRadios[kAsOfBackup] ? kAsOfBackup
                                                                   : kDeletedAndPrevious);
}

// A new date matters only for a past moment, so it selects that source, whichever one was active
// before, and reads the tree again.
void CVMNetworkDriveRestoreDialog::OnSnapshotDateChanged(wxDateEvent&)
{
    HandleRestoreTypeChanged(kAsOfBackup);
}

void CVMNetworkDriveRestoreDialog::OnSnapshotTimeChanged(wxCommandEvent&)
{
    HandleRestoreTypeChanged(kAsOfBackup);
}

// Brings buttons and destinations in line with the new source before it rebuilds the tree. That
// order matters, because filling the tree and selecting its root read the source and destination
// again.
void CVMNetworkDriveRestoreDialog::HandleRestoreTypeChanged(RestoreType type)
{
    // Each button is set explicitly, since the date and time handlers also lead here without a
    // click on a radio button.
    for (int each : {kMostRecent, kAsOfBackup, kDeletedAndPrevious}) {
        sourceRadios[each]->SetValue(each == type);
    }
    wxRadioButton* remote = destinationRadios[kOriginalOnDisk];
    if (type == kDeletedAndPrevious) {
        remote->Enable();
        // The archive lists several versions of one file, so a whole folder cannot be added;
        // AddFolderToRestoreList refuses it as well.
        addFolderButton->Disable();
    } else {
        if (type == kAsOfBackup) {
            remote->Enable();
        } else {
            remote->Disable();
            // The remote folder is no destination for the current backup. If it was chosen, the
            // choice has to move, or a disabled button would still decide where files go.
            if (remote->GetValue()) {
                ChooseDestination(kNamedFolder);
            }
        }
        addFolderButton->Enable();
        restoreToText->Enable();
        browseButton->Enable();
    }
    // The named folder's button has the last word on these two controls, whichever branch ran
    // above.
    const bool named = destinationRadios[kNamedFolder]->GetValue();
    restoreToText->Enable(named);
    browseButton->Enable(named);

    CreateRoot();
    // Reopens the folder the user was in before the change; CreateRoot has kept its path and
    // expanded state for this call.
    TryRestoreDirTreePath(selectedTreePath, selectedTreePathExpanded);
}

void CVMNetworkDriveRestoreDialog::OnDestChange(wxCommandEvent& event)
{
    const wxObject* sender = event.GetEventObject();
    ChooseDestination(sender == destinationRadios[kNamedFolder]        ? kNamedFolder
                      : sender == destinationRadios[kOriginalLocation] ? kOriginalLocation
                                                                       : kOriginalOnDisk);
}

// Sets one destination button and clears the other two. Choosing the remote folder, for example,
// greys the text field and the browse button.
void CVMNetworkDriveRestoreDialog::ChooseDestination(RestoreDestination destination)
{
    for (int each : {kOriginalLocation, kNamedFolder, kOriginalOnDisk}) {
        destinationRadios[each]->SetValue(each == destination);
    }
    restoreToText->Enable(destination == kNamedFolder);
    browseButton->Enable(destination == kNamedFolder);
    RefreshFileList();
}

// Combines the picked date with the time boxes as local time and returns seconds since 1970 in
// UTC.
int64_t CVMNetworkDriveRestoreDialog::GetSnapshotTime()
{
    // atoi reads decimal digits even after a leading zero, so "08" gives 8.
    const int hourValue = atoi(hourBox->GetValue().ToStdString().c_str());
    const int minute = atoi(minuteBox->GetValue().ToStdString().c_str());
    // -1 stands for the 24-hour clock, 0 for AM and 1 for PM: "3" with "PM" passes 3 and 1 on to
    // SnapshotHourOfDay.
    const int pm = amPmBox == nullptr ? -1 : amPmBox->GetValue() == "PM" ? 1 : 0;
    wxDateTime when = datePicker->GetValue();
    if (!when.IsValid()) {
        // No date picked: the as-of time is taken on today's date, as the picker first shows.
        when = wxDateTime::Today();
    }
    when.SetHour(static_cast<wxDateTime::wxDateTime_t>(SnapshotHourOfDay(hourValue, pm)));
    when.SetMinute(static_cast<wxDateTime::wxDateTime_t>(minute));
    // The chosen minute counts from its start: 14:30 means 14:30:00, so a change made at 14:30:20
    // lies after it.
    when.SetSecond(0);
    when.SetMillisecond(0);
    return static_cast<int64_t>(when.GetTicks());
}

// The caller owns the list, which may be null. A failure is passed on with a stack entry added:
// FillViews shows it, and OnRestoreFolder first drops what the folder had queued.
DirectoryList* CVMNetworkDriveRestoreDialog::GetDirectoryList(const char* path, bool condense, RestoreType type)
{
    try {
        // Here condense has no effect; it applies only to the listings of the current state and
        // the archive.
        if (type == kAsOfBackup) {
            return manager->GetSnapshotDirectoryListing(bucketID, path, static_cast<long>(GetSnapshotTime()));
        }
        DirectoryList* list = manager->GetDirectoryListing(bucketID, path);
        if (list != nullptr && condense) {
            list->CondenseResourceForks();
        }
        return list;
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "");
        throw;
    }
}

// Besides returning the location, empty when there is none, this puts it in the tooltip of the
// matching destination button. Each call touches only the button that its remote argument names.
CStr CVMNetworkDriveRestoreDialog::GetAutoRestoreLocation(const char* path, bool remote)
{
    CStr location = NetworkDriveAutoRestoreLocation(path, remote, GetRestoreType(), ArchivePath(), BackupFolders(),
                                                    platform);
    wxRadioButton* radio = destinationRadios[remote ? kOriginalOnDisk : kOriginalLocation];
    radio->SetToolTip(wxString::FromUTF8(TextOf(location)));
    return location;
}

// ---------------------------------------------------------------------------------------------
// Tree and files

void CVMNetworkDriveRestoreDialog::CreateRoot()
{
    treeCtrl->DeleteAllItems();
    ClearFileRows();
    const bool archive = GetRestoreType() == kDeletedAndPrevious;
    // In archive mode the root carries the archive's path, so filling the root lists that folder
    // instead of the top of the disk.
    wxTreeItemId root = treeCtrl->AddRoot(archive ? kArchiveRootLabel : kRootLabel, 0, -1,
                                          new RestoreTreeData(archive ? ArchivePath() : ""));
    // Marks the root as unfilled; without it FillViews would create no folders below.
    AddPlaceholder(root);
    FillViews(root, true, true);
    // Selecting the root overwrites the remembered folder that a change of mode reopens.
    CStr savedPath = selectedTreePath;
    const bool savedExpanded = selectedTreePathExpanded;
    treeCtrl->SelectItem(root);
    treeCtrl->Expand(root);
    selectedTreePath = savedPath;
    selectedTreePathExpanded = savedExpanded;
}

void CVMNetworkDriveRestoreDialog::FillViews(const wxTreeItemId& node, bool fillTree, bool fillFiles)
{
    wxBusyCursor busy;
    // Taken before the clearing, because the loop decides by it whether sub-nodes are still to be
    // created.
    const bool placeholder = IsPlaceHolderNode(node);
    FillViewsClearExisting(node, placeholder, fillTree, fillFiles);
    CStr folder = NodePath(node);
    std::unique_ptr<DirectoryList> listing;
    try {
        // Resource forks are merged into their files only when files are to be shown.
        listing.reset(GetDirectoryList(TextOf(folder), fillFiles, GetRestoreType()));
    } catch (CVException& e) {
        // The failure ends here with a message, so callers such as CreateRoot carry on with
        // whatever the clearing left in the views.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to obtain directory listing");
        ShowExceptionMessageBox(ExceptionError, e, "Failed to obtain directory listing", nullptr);
        return;
    }
    if (!listing) {
        return;
    }
    const char* archive = ArchivePath();
    for (DirectoryEntry* entry = listing->BeginIteration(); entry != nullptr; entry = listing->NextItem(entry)) {
        if (entry->isDirectory) {
            // The archive folder is shown only as the root of the archive mode.
            if (fillTree && placeholder && strcmp(entry->GetPath(), archive) != 0) {
                CreateSubNode(node, entry->GetPath());
            }
        } else if (fillFiles) {
            AddFileListItem(entry->GetPath(), entry, entry->hasResourceFork);
        }
    }
    if (fillFiles) {
        // Sorted once, after the last row is in. The comparison function is no ordinary method, so
        // it receives the dialog as its data argument.
        fileList->SortItems(&CVMRestoreDialog::FileListCompareFunction, reinterpret_cast<wxIntPtr>(this));
    }
}

void CVMNetworkDriveRestoreDialog::OnNodeSelect(wxTreeEvent& event)
{
    wxTreeItemId node = event.GetItem();
    if (!node.IsOk()) {
        return;
    }
    // Remembered so that a change of source can reopen this folder in the rebuilt tree.
    selectedTreePath = NodePath(node);
    selectedTreePathExpanded = treeCtrl->IsExpanded(node);
    const bool remote = destinationRadios[kOriginalOnDisk]->GetValue();
    autoRestoreLocation = GetAutoRestoreLocation(TextOf(selectedTreePath), remote);
    wxRadioButton* original = destinationRadios[kOriginalLocation];
    if (remote) {
        // While the remote folder is chosen, autoRestoreLocation holds the remote place. The local
        // one is asked for separately, only to decide whether its button can be offered, and the
        // choice itself stays.
        original->Enable(GetAutoRestoreLocation(TextOf(selectedTreePath), false).GetLength() > 0);
    } else if (autoRestoreLocation.GetLength() > 0) {
        // Offered, never chosen for the user: a restore to the original folder writes over the
        // files there, so only the user's own click selects it.
        original->Enable();
    } else {
        // The choice moves away before the button is disabled, so that a folder without a local
        // origin cannot leave a greyed destination selected.
        ChooseDestination(kNamedFolder);
        original->Disable();
    }
    RefreshFileList();
}

// ---------------------------------------------------------------------------------------------
// Adding to the restore list

CStr CVMNetworkDriveRestoreDialog::NamedFolderText()
{
    // Asks the user only when the field is empty. An empty result means that no folder was chosen,
    // and both add handlers then stop.
    if (restoreToText->GetValue().empty() && !BrowseRestoreFolder()) {
        return CStr();
    }
    return Utf8(restoreToText->GetValue());
}

void CVMNetworkDriveRestoreDialog::OnRestoreFile(wxCommandEvent&)
{
    // Comes first, so that the user is not asked for a folder when no file would be added.
    if (!AnyFileSelected()) {
        return;
    }
    const RestoreDestination destination = GetRestoreDestination();
    const bool toDisk = destination == kOriginalOnDisk;
    CStr dest;
    if (destination == kNamedFolder) {
        dest = NamedFolderText();
        if (dest.GetLength() == 0) {
            return;
        }
    } else {
        wxArrayTreeItemIds selected;
        // An original folder is defined only for a single selected tree node. With none or several
        // selected, dest stays empty and the chosen files are reported as not added.
        if (treeCtrl->GetSelections(selected) == 1) {
            dest = GetAutoRestoreLocation(TextOf(NodePath(selected[0])), toDisk);
        }
        if (dest.GetLength() == 0) {
            std::vector<std::string> skipped;
            for (long row = fileList->GetFirstSelected(); row != -1; row = fileList->GetNextSelected(row)) {
                if (const RestoreFileListData* data = FileRow(row)) {
                    skipped.push_back(TextOf(data->path));
                }
            }
            ReportItemsNotAdded(skipped, kNotAddedWhy);
            return;
        }
    }
    // Done before the first file is queued, so an unreachable share leaves the restore list
    // unchanged.
    if (!ConnectIfNetworkShare(dest)) {
        return;
    }
    // Paths on the online disk use "/", while local paths follow the platform of the service.
    const char separator = toDisk ? '/' : ServiceSeparator(platform);
    // dest cannot be empty here, since both branches above return in that case, so reading its
    // last character is valid.
    if (dest.GetString()[dest.GetLength() - 1] != separator) {
        dest += separator;
    }
    std::vector<std::string> skipped;
    for (long row = fileList->GetFirstSelected(); row != -1; row = fileList->GetNextSelected(row)) {
        const RestoreFileListData* data = FileRow(row);
        if (data == nullptr) {
            continue;
        }
        // The name is joined to dest unchanged, so only a plain name is certain to stay in that
        // folder.
        if (!IsPlainRestoreName(TextOf(data->name))) {
            skipped.push_back(TextOf(data->path));
            continue;
        }
        CStr local = dest + data->name;
        const int index = restoreIndex++;
        // The row's own time goes into the field where the vault dialog puts a backup id, and
        // !toDisk tells a local restore from one back to the disk.
        restoreList->AddRestoreFile(TextOf(data->path), TextOf(local), false, data->hasResourceFork, data->time,
                                    !toDisk, data->size, nullptr, false, index);
        AddRestoreItem(TextOf(data->path), TextOf(local), false, index, 1, data->size);
    }
    UpdateRestoreTotals();
    ReportItemsNotAdded(skipped, kNotAddedWhy);
}

void CVMNetworkDriveRestoreDialog::OnRestoreFolder(wxCommandEvent&)
{
    wxArrayTreeItemIds selected;
    const size_t count = treeCtrl->GetSelections(selected);
    if (count == 0) {
        ShowMonitorMessageBox("Please select a folder to restore", "No folder selected", wxOK | wxCENTRE, this);
        return;
    }
    const RestoreDestination destination = GetRestoreDestination();
    CStr named;
    // The named folder is asked for once, before the loop, and serves all selected folders.
    // Original locations differ, so they are worked out folder by folder.
    if (destination == kNamedFolder) {
        named = NamedFolderText();
        if (named.GetLength() == 0) {
            return;
        }
        named = WithoutTrailingSeparator(named);
    }
    std::vector<std::string> skipped;
    for (size_t i = 0; i < count; ++i) {
        const wxTreeItemId& node = selected[i];
        auto* data = node.IsOk() ? dynamic_cast<RestoreTreeData*>(treeCtrl->GetItemData(node)) : nullptr;
        if (data == nullptr) {
            continue;
        }
        const char* path = TextOf(data->path);
        CStr dest;
        if (destination == kNamedFolder) {
            const char* name = ExtractLocalFileName(path);
            // The root's empty path has no name to check.
            if (path[0] != '\0' && !IsPlainRestoreName(name)) {
                skipped.push_back(path);
                continue;
            }
            dest = named;
            // A folder goes below the named one under its own name, and the root goes straight
            // into it: with "/data" as the named folder and "/" as separator, "/docs/photos" gives
            // "/data/photos" and the root gives "/data".
            if (path[0] != '\0') {
                dest += ServiceSeparator(platform);
                dest += name;
            }
        } else {
            dest = WithoutTrailingSeparator(GetAutoRestoreLocation(path, destination == kOriginalOnDisk));
            // Without an original folder the walk would place files relative to the root of
            // the service's machine.
            if (dest.GetLength() == 0) {
                skipped.push_back(path[0] != '\0' ? path : kRootLabel);
                continue;
            }
        }
        // Taken before the walk, because the files are queued under this index as they are found.
        // A folder that is aborted or fails leaves its number unused.
        const int index = restoreIndex++;
        totalsText->SetLabel("Scanning folder...");
        Layout();
        // Lets the new label paint before the walk keeps this thread busy.
        wxSafeYield(this);
        wxBusyCursor busy;
        int fileCount = 0;
        int64_t totalSize = 0;
        try {
            // The row appears only after a complete walk. After an abort there is neither a row
            // nor a queued file for this index.
            if (AddFolderToRestoreList(dest, path, index, fileCount, totalSize)) {
                AddRestoreItem(path, TextOf(dest), true, index, fileCount, totalSize);
            }
        } catch (CVException& e) {
            // Files found before the failure are already queued; left there, they would be
            // restored without a row to show them. The loop then goes on to the next folder.
            restoreList->RemoveFilesForIndex(index);
            VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to obtain directory listing for %s", path);
            ShowMonitorMessageBox("Any error occurred while obtaining the list of remote files. Please see the errors "
                                  "list for more information",
                                  "Error obtaining directory listing", wxOK | wxCENTRE | wxICON_ERROR, this);
        }
    }
    UpdateRestoreTotals();
    ReportItemsNotAdded(skipped, kNotAddedWhy);
}

// Queues the files below pathIn one by one under the given index and adds them to both counters,
// which the caller sets to 0. Returns false after an abort, with this folder's files removed
// again. A failed listing leaves by exception with the files still queued, so the caller has to
// remove them.
bool CVMNetworkDriveRestoreDialog::AddFolderToRestoreList(CStr destination, const char* pathIn, int index,
                                                          int& fileCount, int64_t& totalSize)
{
    const RestoreType type = GetRestoreType();
    // The button is normally disabled in this mode. If the call arrives anyway, the user is told
    // why and the method ends by exception before anything is queued.
    if (type == kDeletedAndPrevious) {
        ShowMonitorMessageBox("This restore mode lists multiple versions of the same file in the folder, so it is "
                              "not possible to add an entire folder.",
                              "Add Folder Not Supported", wxOK | wxCENTRE, this);
        addFolderButton->Disable();
        CV_THROW(xAssertFailed, "false");
    }
    const RestoreDestination where = GetRestoreDestination();
    const bool toDisk = where == kOriginalOnDisk;
    const char separator = toDisk ? '/' : ServiceSeparator(platform);
    std::string dest(TextOf(destination));
    if (!dest.empty() && dest.back() == separator) {
        dest.pop_back();
    }
    const char* archive = ArchivePath();
    // Holds the messages of the latest walk only.
    progressPulses.clear();

    // With wxPD_CAN_ABORT, Pulse returns false once the user has cancelled. The total of 100 does
    // not matter, because the window only pulses and shows no percentage.
    wxProgressDialog progress("Add Folder to Restore", "Adding Folder to Restore...", 100, this,
                              wxPD_CAN_ABORT | wxPD_AUTO_HIDE);
    progress.SetSize(400, 160);
    progress.Pulse("Getting directory list...");

    // Depth first: a folder's listing goes to the front and is walked before its siblings.
    std::deque<std::unique_ptr<DirectoryList>> pending;
    pending.emplace_back(GetDirectoryList(pathIn, true, type));
    while (!pending.empty()) {
        std::unique_ptr<DirectoryList> listing = std::move(pending.front());
        pending.pop_front();
        // A listing may be null; that folder then adds nothing and the walk goes on.
        if (!listing) {
            continue;
        }
        std::vector<std::unique_ptr<DirectoryList>> subfolders;
        for (DirectoryEntry* entry = listing->BeginIteration(); entry != nullptr; entry = listing->NextItem(entry)) {
            if (entry->isDirectory) {
                // The sub-folder's listing is fetched as soon as its entry is met, but kept aside
                // until the files of the present folder are done.
                subfolders.emplace_back(GetDirectoryList(entry->GetPath(), true, type));
                continue;
            }
            // An empty result leaves the file out of the list and out of both counters.
            CStr local = FolderWalkLocalPath(dest.c_str(), pathIn, entry->GetPath(), archive, separator);
            if (local.GetLength() == 0) {
                // A name that cannot become a local path below the destination.
                VELMOR_DEBUG_PRINT(3, "Restore dialog: left out %s", entry->GetPath());
                continue;
            }
            // Unlike the vault dialog, which queues a folder as one entry, this one adds an entry
            // for each file; the shared index holds them together.
            restoreList->AddRestoreFile(entry->GetPath(), TextOf(local), false, entry->hasResourceFork,
                                        entry->GetLocalModifiedTime(entry->modifiedTime), !toDisk, entry->size,
                                        nullptr, false, index);
            totalSize += entry->size;
            ++fileCount;
            if (fileCount % kFilesPerPulse == 0) {
                // Only the first 40 characters of the path are shown, which keeps the message
                // short for deep folders.
                wxString message =
                    wxString::Format("%d files: %s...", fileCount, wxString::FromUTF8(entry->GetPath()).Left(40));
                progressPulses.push_back(message.ToStdString(wxConvUTF8));
                bool goOn = progress.Pulse(message);
                // Works for one pulse only: the flag resets itself and overrides the user's
                // answer.
                if (abortNextPulseForTesting) {
                    abortNextPulseForTesting = false;
                    goOn = false;
                }
                if (!goOn) {
                    // Takes back only this folder's files; folders added earlier have other
                    // indexes and stay queued.
                    restoreList->RemoveFilesForIndex(index);
                    return false;
                }
            }
        }
        // Sub-folders go in front, in listing order.
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
            // Pushing to the front reverses the order, so the loop runs backwards: for sub-folders
            // A and B, B goes in first and A ends up in front. A and everything below it are then
            // walked before B.
            pending.push_front(std::move(*it));
        }
    }
    // Reached also when the folder held no files: it then gets a row with a count and size of 0.
    return true;
}
