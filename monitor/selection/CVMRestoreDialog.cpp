#include "CVMRestoreDialog.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <wx/dirdlg.h>
#include <wx/imaglist.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/utils.h>

#include "AddModifyAmazonAccountDialog.h"
#include "BackgroundBucketLister.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CVMConfiguration.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"
#include "RestoreFileList.h"
#include "RestoreFolderChoice.h"
#include "RestoreOptionsDialog.h"
#include "VelmorFileTypes.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"
#include "VelmorStringUtil.h"

namespace {

enum {
    kTreeId = 10055,
    kAddFileId = 10063,
    kAddFolderId = 10064,
    kBrowseId = 10066,
    kRemoveId = 10068,
    kFileListId = 10069,
    kOptionsId = 10172,
};

// The pictures of the file list by file-type code (GetFileTypeForFile answers 0 to 18); code 0,
// the generic file, is also the restore list's file picture.
uint32_t* const kFileTypeIcons[19] = {
    view_text16_vpm,  kfm16_vpm,          korganizer16_vpm,  clock16_vpm,       player_play16_vpm,
    player_pause16_vpm, player_stop16_vpm, kcontrol16_vpm,    configure16_vpm,   kcmsystem16_vpm,
    save_all16_vpm,   encrypted16_vpm,    network16_vpm,     pipe16_vpm,        kdmconfig16_vpm,
    taskbar16_vpm,    changeChannel16_vpm, kgpg_identity16_vpm, viewmag16_vpm,
};

wxBitmap Icon16(uint32_t* words)
{
    wxImage image = ImageFromVpm(words);
    if (image.GetWidth() != 16 || image.GetHeight() != 16) {
        image.Rescale(16, 16, wxIMAGE_QUALITY_HIGH);
    }
    return wxBitmap(image);
}

wxString FromUtf8(const CStr& text)
{
    return wxString::FromUTF8(text.GetString() != nullptr ? text.GetString() : "");
}

CStr Utf8(const wxString& text)
{
    return CStr(text.ToUTF8().data());
}

CVMConfiguration* MonitorConfiguration()
{
    IMonitorAppServices* app = GetMonitorAppServices();
    return app != nullptr ? &app->GetMonitorConfiguration() : nullptr;
}

}  // namespace

const char* const CVMRestoreDialog::kPlaceholderLabel = "/--PLACEHOLDER--/";

wxBEGIN_EVENT_TABLE(CVMRestoreDialog, wxDialog)
    EVT_TREE_ITEM_EXPANDING(kTreeId, CVMRestoreDialog::OnNodeExpand)
    EVT_TREE_SEL_CHANGED(kTreeId, CVMRestoreDialog::OnNodeSelectEvent)
    EVT_BUTTON(kAddFolderId, CVMRestoreDialog::OnRestoreFolderEvent)
    EVT_BUTTON(kAddFileId, CVMRestoreDialog::OnRestoreFileEvent)
    EVT_BUTTON(kRemoveId, CVMRestoreDialog::OnRemoveRestore)
    EVT_LIST_COL_CLICK(kFileListId, CVMRestoreDialog::OnFileListColumnClick)
    EVT_LIST_ITEM_ACTIVATED(kFileListId, CVMRestoreDialog::OnFileListDoubleClick)
    EVT_BUTTON(kBrowseId, CVMRestoreDialog::OnBrowseRestoreFolder)
    EVT_BUTTON(kOptionsId, CVMRestoreDialog::OnRestoreOptions)
wxEND_EVENT_TABLE()

CVMRestoreDialog::CVMRestoreDialog(wxWindow* parent, int id, const wxString& title, const wxPoint& pos,
                                   const wxSize& size, long style, const wxString& name)
    : wxDialog(parent, id, title, pos, size, style, name), fileRows(50, 25)
{
}

CVMRestoreDialog::~CVMRestoreDialog()
{
    // Only a dialog that was built has geometry worth keeping.
    CVMConfiguration* configuration = MonitorConfiguration();
    if (configuration != nullptr && treeCtrl != nullptr) {
        configuration->SaveWindowInfo("restore", this);
        configuration->SaveListViewInfo("restore.filelist", fileList);
        configuration->SaveListViewInfo("restore.restorelist", restoreListCtrl);
    }
    delete restoreList;
    delete activeConfig;
}

bool CVMRestoreDialog::Init(ICVManager* managerIn, int bucketIDIn)
{
    if (managerIn == nullptr) {
        CV_THROW(xAssertFailed, "manager != NULL");
    }
    manager = managerIn;
    bucketID = bucketIDIn;
    activeConfig = manager->GetActiveConfiguration();
    bucketConfig = activeConfig != nullptr ? activeConfig->GetBucketConfigByID(bucketID) : nullptr;
    platform = manager->GetPlatform();
    if (bucketConfig == nullptr) {
        return false;
    }
    restoreList = new RestoreFileList();
    restoreList->defaultOwner = RestoreDefaultOwner(servicePlacement.serviceInProcess, getuid(), getgid());

    InitControls();

    CVMConfiguration* configuration = MonitorConfiguration();
    if (configuration != nullptr) {
        configuration->GetWindowInfo("restore", this);
        configuration->GetListViewInfo("restore.filelist", fileList);
        configuration->GetListViewInfo("restore.restorelist", restoreListCtrl);
    }
    CreateRoot();
    return true;
}

void CVMRestoreDialog::InitControls()
{
    SetMinSize(wxSize(864, 550));
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* fromTo = new wxBoxSizer(wxHORIZONTAL);
    InitFromAndToControls(fromTo);
    top->Add(fromTo, 0, wxALL | wxEXPAND, 5);

    auto* splitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxSP_3D | wxSP_LIVE_UPDATE);
    splitter->SetMinimumPaneSize(216);

    auto* left = new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    auto* leftSizer = new wxBoxSizer(wxVERTICAL);
    treeCtrl = new wxTreeCtrl(left, kTreeId, wxDefaultPosition, wxDefaultSize, wxTR_HAS_BUTTONS | wxTR_MULTIPLE);
    auto* folderImages = new wxImageList(16, 16, true, 1);
    folderImages->Add(Icon16(folder_vpm));
    treeCtrl->AssignImageList(folderImages);
    leftSizer->Add(treeCtrl, 1, wxEXPAND);
    auto* folderRow = new wxBoxSizer(wxHORIZONTAL);
    folderRow->Add(new wxStaticBitmap(left, wxID_ANY, Icon16(down_arrow_vpm)), 0, wxALIGN_CENTER_VERTICAL);
    addFolderButton = new wxButton(left, kAddFolderId, "Add Folder to Restore");
    folderRow->Add(addFolderButton, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
    leftSizer->Add(folderRow, 0, wxALL, 5);
    left->SetSizer(leftSizer);

    auto* right = new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    auto* rightSizer = new wxBoxSizer(wxVERTICAL);
    fileList = new wxListView(right, kFileListId, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    auto* fileImages = new wxImageList(16, 16, true, 19);
    for (uint32_t* words : kFileTypeIcons) {
        fileImages->Add(Icon16(words));
    }
    fileList->AssignImageList(fileImages, wxIMAGE_LIST_SMALL);
    fileList->InsertColumn(0, "Name", wxLIST_FORMAT_LEFT, 200);
    fileList->InsertColumn(1, "Size", wxLIST_FORMAT_LEFT, 100);
    fileList->InsertColumn(2, TimeColumnLabel(), wxLIST_FORMAT_LEFT, 175);
    fileList->InsertColumn(3, "Deleted", wxLIST_FORMAT_LEFT, 150);
    rightSizer->Add(fileList, 100, wxEXPAND);
    auto* fileRow = new wxBoxSizer(wxHORIZONTAL);
    fileRow->Add(new wxStaticBitmap(right, wxID_ANY, Icon16(down_arrow_vpm)), 0, wxALIGN_CENTER_VERTICAL);
    fileRow->Add(new wxButton(right, kAddFileId, "Add File to Restore"), 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
    rightSizer->Add(fileRow, 0, wxALL, 5);
    right->SetSizer(rightSizer);

    splitter->SplitVertically(left, right, 216);
    top->Add(splitter, 70, wxEXPAND);

    restoreListCtrl = new wxListView(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
    auto* restoreImages = new wxImageList(16, 16, true, 2);
    restoreImages->Add(Icon16(folder_vpm));
    restoreImages->Add(Icon16(kFileTypeIcons[0]));
    restoreListCtrl->AssignImageList(restoreImages, wxIMAGE_LIST_SMALL);
    restoreListCtrl->InsertColumn(0, "Item to Restore", wxLIST_FORMAT_LEFT, 280);
    restoreListCtrl->InsertColumn(1, "Restore To", wxLIST_FORMAT_LEFT, 280);
    restoreListCtrl->InsertColumn(2, "File Count", wxLIST_FORMAT_LEFT, 100);
    restoreListCtrl->InsertColumn(3, "Total Size", wxLIST_FORMAT_LEFT, 100);
    top->Add(restoreListCtrl, 30, wxEXPAND);

    auto* totalsRow = new wxBoxSizer(wxHORIZONTAL);
    totalsRow->AddSpacer(5);
    totalsText = new wxStaticText(this, wxID_ANY, "Total files to restore: 0");
    wxFont bold = totalsText->GetFont();
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    totalsText->SetFont(bold);
    totalsText->SetForegroundColour(*wxRED);
    totalsRow->Add(totalsText, 0, wxALIGN_CENTER_VERTICAL);
    top->Add(totalsRow, 0, wxTOP | wxBOTTOM, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddSpacer(5);
    removeButton = new wxButton(this, kRemoveId, "Remove Selected Item");
    buttons->Add(removeButton);
    buttons->AddSpacer(5);
    buttons->Add(new wxButton(this, kOptionsId, "Restore Options..."));
    buttons->AddSpacer(5);
    buttons->AddStretchSpacer(1);
    startRestoreButton = new wxButton(this, wxID_OK, "Start Restore");
    startRestoreButton->Disable();
    buttons->Add(startRestoreButton);
    buttons->AddSpacer(5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"));
    buttons->AddSpacer(5);
    top->Add(buttons, 0, wxEXPAND);
    top->AddSpacer(5);
    SetSizer(top);
    Layout();
}

// ---------------------------------------------------------------------------------------------
// The lazy tree and the file list

CStr CVMRestoreDialog::NodePath(const wxTreeItemId& node)
{
    auto* data = node.IsOk() ? dynamic_cast<RestoreTreeData*>(treeCtrl->GetItemData(node)) : nullptr;
    return data != nullptr ? data->path : CStr("");
}

bool CVMRestoreDialog::IsPlaceHolderNode(const wxTreeItemId& node)
{
    if (!node.IsOk() || treeCtrl->GetChildrenCount(node, false) != 1) {
        return false;
    }
    wxTreeItemIdValue cookie;
    wxTreeItemId child = treeCtrl->GetFirstChild(node, cookie);
    return child.IsOk() && treeCtrl->GetItemText(child) == kPlaceholderLabel;
}

void CVMRestoreDialog::AddPlaceholder(const wxTreeItemId& node)
{
    treeCtrl->AppendItem(node, kPlaceholderLabel);
}

wxTreeItemId CVMRestoreDialog::CreateSubNode(const wxTreeItemId& parent, const char* path)
{
    wxTreeItemId node =
        treeCtrl->AppendItem(parent, wxString::FromUTF8(ExtractLocalFileName(path)), 0, -1, new RestoreTreeData(path));
    AddPlaceholder(node);
    return node;
}

void CVMRestoreDialog::OnNodeExpand(wxTreeEvent& event)
{
    wxTreeItemId node = event.GetItem();
    if (!node.IsOk()) {
        return;
    }
    if (IsPlaceHolderNode(node)) {
        FillViews(node, true, false);
    }
    selectedTreePath = NodePath(node);
    selectedTreePathExpanded = true;
}

void CVMRestoreDialog::ClearFileRows()
{
    fileList->DeleteAllItems();
    fileRows.Clear();
}

void CVMRestoreDialog::FillViewsClearExisting(const wxTreeItemId& node, bool isPlaceholderNode, bool fillTree,
                                              bool fillFiles)
{
    if (isPlaceholderNode && fillTree) {
        treeCtrl->DeleteChildren(node);
    }
    if (fillFiles) {
        ClearFileRows();
    }
}

void CVMRestoreDialog::RefreshFileList()
{
    wxArrayTreeItemIds selected;
    size_t count = treeCtrl->GetSelections(selected);
    if (count == 1) {
        FillViews(selected[0], false, true);
    } else if (count > 1) {
        ClearFileRows();
        FillViews(selected[count - 1], true, false);
    }
}

const RestoreFileListData* CVMRestoreDialog::FileRow(long row) const
{
    if (row < 0 || row >= fileList->GetItemCount()) {
        return nullptr;
    }
    long index = static_cast<long>(fileList->GetItemData(row));
    if (index < 0 || index >= fileRows.Count()) {
        return nullptr;
    }
    return fileRows.GetAt(static_cast<int>(index));
}

void CVMRestoreDialog::AddFileListItem(const char* path, DirectoryEntry* entry, bool hasResourceFork)
{
    const char* name = entry->GetFileNameFromPath();
    int index = 0;
    RestoreFileListData* data = fileRows.Append(index);
    // A pooled element keeps what its previous use left: every field is set here.
    data->path = path;

    int64_t archiveTime = 0;
    CStr originalName;
    bool archived = IsArchiveFile(name, nullptr, &archiveTime, &originalName);
    const char* shownName = name;
    if (archived) {
        const char* dash = strchr(name, '-');
        shownName = dash != nullptr ? dash + 1 : name;
    }

    long row = fileList->InsertItem(fileList->GetItemCount(), wxString::FromUTF8(shownName));
    fileList->SetItem(row, 1, FromUtf8(FormatFileSize(entry->size, false)));
    int64_t time = entry->modifiedTime;
    if (archived) {
        time = entry->GetBackupTime(0);
        if (archiveTime > 0) {
            fileList->SetItem(row, 3, FromUtf8(GetDateTimeString(archiveTime)));
        }
    }
    if (time > 0) {
        fileList->SetItem(row, 2, FromUtf8(GetDateTimeString(time)));
    }
    int type = GetFileTypeForFile(shownName);
    fileList->SetItemImage(row, type < 0 || type > 18 ? 0 : type);
    fileList->SetItemData(row, index);

    data->name = shownName;
    data->hasResourceFork = hasResourceFork;
    data->size = entry->size;
    data->time = time;
    data->deletedTime = archived ? archiveTime : 0;
}

void CVMRestoreDialog::OnFileListColumnClick(wxListEvent& event)
{
    int column = event.GetColumn();
    sortAscending = column == sortColumn ? !sortAscending : true;
    previousSortColumn = sortColumn;
    sortColumn = column;
    fileList->SortItems(&CVMRestoreDialog::FileListCompareFunction, reinterpret_cast<wxIntPtr>(this));
}

int wxCALLBACK CVMRestoreDialog::FileListCompareFunction(wxIntPtr item1, wxIntPtr item2, wxIntPtr data)
{
    auto* dialog = reinterpret_cast<CVMRestoreDialog*>(data);
    auto row = [dialog](wxIntPtr index) -> const RestoreFileListData* {
        return index >= 0 && index < dialog->fileRows.Count() ? dialog->fileRows.GetAt(static_cast<int>(index))
                                                              : nullptr;
    };
    return CompareRestoreFileRows(dialog->sortColumn, dialog->previousSortColumn, dialog->sortAscending, row(item1),
                                  row(item2));
}

void CVMRestoreDialog::OnFileListDoubleClick(wxListEvent&)
{
    wxCommandEvent empty;
    OnRestoreFile(empty);
}

void CVMRestoreDialog::TryRestoreDirTreePath(CStr& path, bool expand)
{
    const char* archivePath = bucketConfig != nullptr ? bucketConfig->archivePath.value.GetString() : nullptr;
    std::vector<std::string> components =
        TreePathComponents(path, archivePath != nullptr && archivePath[0] != '\0' ? archivePath : "/~VersionArchive");
    if (components.empty()) {
        return;
    }
    wxBusyCursor busy;
    wxTreeItemId current = treeCtrl->GetRootItem();
    bool found = false;
    for (const std::string& component : components) {
        found = false;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = treeCtrl->GetFirstChild(current, cookie); child.IsOk();
             child = treeCtrl->GetNextChild(current, cookie)) {
            if (treeCtrl->GetItemText(child).ToStdString(wxConvUTF8) == component) {
                treeCtrl->Expand(current);
                // The walk re-opens one folder: in a tree that allows several, it alone is chosen.
                treeCtrl->UnselectAll();
                treeCtrl->SelectItem(child);
                current = child;
                found = true;
                break;
            }
        }
        if (!found) {
            treeCtrl->Expand(current);
            return;
        }
    }
    if (found && expand) {
        treeCtrl->Expand(current);
    }
}

// ---------------------------------------------------------------------------------------------
// The restore list

void CVMRestoreDialog::AddRestoreItem(const char* item, const char* destination, bool isFolder, int index,
                                      int fileCount, int64_t totalSize)
{
    // The tree's root has the empty path: its row takes the name the tree shows for it.
    wxTreeItemId root = treeCtrl->GetRootItem();
    wxString shown = item[0] == '\0' && root.IsOk() ? treeCtrl->GetItemText(root) : wxString::FromUTF8(item);
    long row = restoreListCtrl->InsertItem(restoreListCtrl->GetItemCount(), shown, isFolder ? 0 : 1);
    restoreListCtrl->SetItem(row, 1, wxString::FromUTF8(destination));
    restoreListCtrl->SetItem(row, 2, wxString::Format("%d", fileCount));
    restoreListCtrl->SetItem(row, 3, FromUtf8(FormatFileSize(totalSize, false)));
    restoreListCtrl->SetItemData(row, index);
}

void CVMRestoreDialog::UpdateRestoreTotals()
{
    int files = 0;
    for (long row = 0; row < restoreListCtrl->GetItemCount(); ++row) {
        files += atoi(restoreListCtrl->GetItemText(row, 2).ToStdString().c_str());
    }
    const int entries = restoreList != nullptr ? restoreList->Count() : 0;
    CStr text = RestoreTotalsText(files, entries, restoreList != nullptr ? restoreList->GetTotalSize() : 0);
    startRestoreButton->Enable(entries > 0);
    wxString label = FromUtf8(text);
    if (totalsText->GetLabel() != label) {
        totalsText->SetLabel(label);
        totalsText->GetParent()->Layout();
    }
}

void CVMRestoreDialog::OnRemoveRestore(wxCommandEvent&)
{
    long lastDeleted = -1;
    long row = restoreListCtrl->GetFirstSelected();
    while (row != -1) {
        int index = static_cast<int>(restoreListCtrl->GetItemData(row));
        restoreListCtrl->DeleteItem(row);
        restoreList->RemoveFilesForIndex(index);
        lastDeleted = row;
        // Search on from just before the deleted place: the rows after it moved up by one.
        row = restoreListCtrl->GetNextSelected(row - 1);
    }
    const long count = restoreListCtrl->GetItemCount();
    if (count > 0) {
        restoreListCtrl->Select(lastDeleted > 0 ? std::min(lastDeleted - 1, count - 1) : 0);
    }
    UpdateRestoreTotals();
}

RestoreFileList* CVMRestoreDialog::GetRestoreList()
{
    RestoreFileList* list = restoreList;
    if (list != nullptr) {
        list->restoreOptions = restoreOptions;
    }
    restoreList = nullptr;
    return list;
}

CVMRestoreDialog::RestoreType CVMRestoreDialog::GetRestoreType()
{
    for (int type : {1, 0, 2}) {
        if (sourceRadios[type] != nullptr && sourceRadios[type]->GetValue()) {
            return static_cast<RestoreType>(type);
        }
    }
    CV_THROW(xNotImplemented, "No restore source is chosen");
}

CVMRestoreDialog::RestoreDestination CVMRestoreDialog::GetRestoreDestination()
{
    for (int destination : {1, 0, 2}) {
        if (destinationRadios[destination] != nullptr && destinationRadios[destination]->GetValue()) {
            return static_cast<RestoreDestination>(destination);
        }
    }
    CV_THROW(xNotImplemented, "No restore destination is chosen");
}

void CVMRestoreDialog::OnBrowseRestoreFolder(wxCommandEvent&)
{
    BrowseRestoreFolder();
}

bool CVMRestoreDialog::BrowseRestoreFolder()
{
    if (servicePlacement.throughGateway) {
        wxString path = restoreToText->GetValue();
        if (!ChooseRemoteRestoreFolder(this, manager, path)) {
            return false;
        }
        restoreToText->SetValue(path);
        return true;
    }
    wxDirDialog chooser(this, "Select restore directory", wxEmptyString, wxDD_DEFAULT_STYLE);
    if (ShowMonitorModal(chooser) != wxID_OK) {
        return false;
    }
    restoreToText->SetValue(chooser.GetPath());
    return true;
}

bool CVMRestoreDialog::ConnectIfNetworkShare(CStr path)
{
    if (!IsNetworkShare(path) || platform != 0) {
        return true;
    }
    path.Replace("/", "\\");
    if (manager->IsDirectoryWriteableUTF8(path.GetString())) {
        return true;
    }
    // The service answers a connection only by failing; a connection that threw nothing and
    // made the folder writeable is the only success that counts.
    auto tryConnect = [this, &path](const char* share, const char* user, const char* password) {
        try {
            manager->NetAddConnection(share, user, password);
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Restore destination: connecting to %s failed", share);
            return false;
        }
        return manager->IsDirectoryWriteableUTF8(path.GetString());
    };

    CStr lower(path);
    lower.MakeLower();
    for (BackupJobConfig* job = bucketConfig->backupJobs.BeginIteration(); job != nullptr;
         job = bucketConfig->backupJobs.NextItem(job)) {
        for (NetworkShareConfig* share = job->networkShares.BeginIteration(); share != nullptr;
             share = job->networkShares.NextItem(share)) {
            CStr unc(share->uncPath.value);
            unc.MakeLower();
            if (unc.GetLength() > 0 && strncmp(lower.GetString(), unc.GetString(), unc.GetLength()) == 0 &&
                tryConnect(share->uncPath.value.GetString(), share->username.value.GetString(),
                           share->password.value.GetString())) {
                return true;
            }
        }
    }

    manager->NetCancelConnection(path.GetString());
    CStr errorText;
    if (NetAddConnectionSmart(manager, path.GetString(), errorText, nullptr) &&
        manager->IsDirectoryWriteableUTF8(path.GetString())) {
        return true;
    }
    GenericPasswordDialog prompt("Restore Destination",
                                 "Corvane could not connect to the restore destination. The destination folder does "
                                 "not exist or is password protected.\n\nIf you know the file share is "
                                 "password-protected, please enter a username and password, then try again.");
    while (ShowMonitorModal(prompt) == wxID_OK) {
        manager->NetCancelConnection(path.GetString());
        if (tryConnect(path.GetString(), prompt.GetUsername().GetString(), prompt.GetPassword().GetString())) {
            return true;
        }
    }
    return false;
}

void CVMRestoreDialog::OnRestoreOptions(wxCommandEvent&)
{
    RestoreOptionsDialog options(this, restoreOptions);
    if (ShowMonitorModal(options) == wxID_OK) {
        restoreOptions = options.GetRestoreOptions();
    }
}

bool CVMRestoreDialog::AnyFileSelected()
{
    if (fileList->GetSelectedItemCount() == 0) {
        ShowMonitorMessageBox("Please select one or more files to restore", "No files selected", wxOK | wxCENTRE,
                              this);
        return false;
    }
    return true;
}

void CVMRestoreDialog::ReportItemsNotAdded(const std::vector<std::string>& items, const std::string& why)
{
    if (items.empty()) {
        return;
    }
    std::string message = why + "\n";
    for (const std::string& item : items) {
        message += "\n" + item;
    }
    VELMOR_DEBUG_PRINT(3, "Restore dialog: %s", message.c_str());
    ShowMonitorMessageBox(wxString::FromUTF8(message), "Items not added", wxOK | wxCENTRE, this);
}

wxBoxSizer* CVMRestoreDialog::CreateNamedFolderRow(const wxString& label, int radioId, int textId, int browseId,
                                                   wxButton** browse)
{
    auto* namedRow = new wxBoxSizer(wxHORIZONTAL);
    destinationRadios[kNamedFolder] =
        new wxRadioButton(this, radioId, label, wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    destinationRadios[kNamedFolder]->SetValue(true);
    namedRow->Add(destinationRadios[kNamedFolder], 0, wxALIGN_CENTER_VERTICAL);
    namedRow->AddSpacer(5);
    restoreToText = new wxTextCtrl(this, textId, wxEmptyString);
    namedRow->Add(restoreToText, 1, wxALIGN_CENTER_VERTICAL);
    namedRow->AddSpacer(5);
    *browse = new wxButton(this, browseId, "Browse...");
    namedRow->Add(*browse, 0, wxALIGN_CENTER_VERTICAL);
    return namedRow;
}
