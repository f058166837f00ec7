// The backup selection dialog (see the header): construction and layout, the two polling
// activities, the view operations the controller replays, the user actions and the shares.
#include "CVMBackupSelectionDialog.h"

#include <strings.h>

#include <memory>

#include <wx/app.h>
#include <wx/imaglist.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "BackgroundBucketLister.h"
#include "BackupSelectionProxy.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfiguration.h"
#include "CheckTreeCtrl.h"
#include "FileTypesList.h"
#include "ICVManager.h"
#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"
#include "NetworkSharePanels.h"
#include "SelectedFileList.h"
#include "SelectionPanels.h"
#include "VFoundBackupFileList.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

namespace {

const char kCommonFoldersText[] =
    "These folders are the most common folders that contain data to backup.\nIf you have data to backup in other "
    "folders on your machine, expand the All Folders list and select those folders as well.";
const char kAllFoldersText[] =
    "The All Folders list allows you to browse all of the folders on your local machine. You can backup an entire "
    "folder by clicking the check box, or select the folder for more backup options.";
// Holds a small code, not a node ID: 0 for common folders, 1 for all folders, 2 for other users, 3
// for public folders. The destructor writes it and ExpandDefaultTreeNode reads it, so the two
// mappings must change together.
const char kExpandedNodeSetting[] = "backupselection.expandednode";

// The factory lives in a function-local static, so it is built on first use and starts out empty.
// Init treats an empty factory as a request for the real BackupSelectionProxy.
CVMBackupSelectionDialog::ControllerFactory& ControllerFactoryHook()
{
    static CVMBackupSelectionDialog::ControllerFactory factory;
    return factory;
}

// Starts with both handlers empty; HandleForegroundFailure then falls back to the application
// services. Each handler is tested separately, so a test may replace just one of them.
SelectionServiceLossHandlers& LossHandlersHook()
{
    static SelectionServiceLossHandlers handlers;
    return handlers;
}

// Returns null when no application services are registered, as can happen when the dialog runs
// outside the monitor. Callers must check, and then simply neither restore nor save the layout.
CVMConfiguration* MonitorSettings()
{
    IMonitorAppServices* services = GetMonitorAppServices();
    return services != nullptr ? &services->GetMonitorConfiguration() : nullptr;
}

// Maps a top-level node type to its index in m_TopLevelItems, or -1 for other types. It relies on
// the enum values from nodeCommonFolders to nodeAllFolders being consecutive: a type in that range
// with value 3 gets slot 2. Reordering the enum would change the slots.
int TopLevelSlot(BackupNodeType type)
{
    return type >= nodeCommonFolders && type <= nodeAllFolders ? static_cast<int>(type) - 1 : -1;
}

}  // namespace

// Null strings are stored as empty ones, so code reading path or data needs no null check. Once a
// node is passed to the tree as item data, the tree owns it and deletes it together with its item.
FolderTreeNode::FolderTreeNode(int nodeID, BackupNodeType type, const char* path, BackupNodeCheckState checkState,
                               FolderIconType folderIconType, const char* data)
    : nodeID(nodeID), type(type), checkState(checkState), folderIconType(folderIconType),
      path(path != nullptr ? path : ""), data(data != nullptr ? data : "")
{
}

// Both checkable lists send EVT_LISTCHECK_CLICKED and are told apart by their control ID alone.
// The include radio buttons, combo box and subfolder check box share one handler, which reads the
// whole option state again. Pressing Enter in the share field acts like the add button.
wxBEGIN_EVENT_TABLE(CVMBackupSelectionDialog,
                    wxDialog) EVT_TREE_ITEM_EXPANDING(idSelectionTree, CVMBackupSelectionDialog::OnFolderNodeExpand)
    EVT_TREE_SEL_CHANGED(idSelectionTree, CVMBackupSelectionDialog::OnNodeSelect)
        EVT_TREE_SEL_CHANGING(idSelectionTree, CVMBackupSelectionDialog::OnNodeBeforeSelect)
            wx__DECLARE_EVT1(EVT_TREECHECK_CLICKED, idSelectionTree,
                             wxTreeEventHandler(CVMBackupSelectionDialog::OnNodeChecked))
                wx__DECLARE_EVT1(EVT_LISTCHECK_CLICKED, idSelectionFileList,
                                 wxListEventHandler(CVMBackupSelectionDialog::OnFileChecked))
                    wx__DECLARE_EVT1(EVT_LISTCHECK_CLICKED, idSelectionFileTypes,
                                     wxListEventHandler(CVMBackupSelectionDialog::OnFileTypeChecked))
                        EVT_RADIOBUTTON(idSelectionIncludeRadio, CVMBackupSelectionDialog::OnBackupOptionChanged)
                            EVT_COMBOBOX(idSelectionIncludeChoice, CVMBackupSelectionDialog::OnBackupOptionChanged)
                                EVT_CHECKBOX(idSelectionIncludeSubdirs, CVMBackupSelectionDialog::OnBackupOptionChanged)
                                    EVT_CHECKBOX(idSelectionExcludeChild,
                                                 CVMBackupSelectionDialog::OnFolderExcludedChanged)
                                        EVT_TIMER(idSelectionTimer, CVMBackupSelectionDialog::OnUpdateTimer)
                                            EVT_BUTTON(idSelectionAddShare, CVMBackupSelectionDialog::OnAddNetworkShare)
                                                EVT_BUTTON(idSelectionTestLogin,
                                                           CVMBackupSelectionDialog::OnUpdateNetworkShare)
                                                    EVT_TEXT_ENTER(idSelectionShareField,
                                                                   CVMBackupSelectionDialog::OnAddNetworkShare)
                                                        wxEND_EVENT_TABLE()

                                                            CVMBackupSelectionDialog::CVMBackupSelectionDialog(
                                                                wxWindow* parent, wxWindowID id, const wxString& title,
                                                                const wxPoint& position, const wxSize& size, long style,
                                                                const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name), AsyncThread("BackupSelectionDialogThink"),
      m_ForegroundTimer(this, idSelectionTimer)
{
}

// The order matters. The worker calls m_Controller, so it must have ended before the controller is
// deleted, and the timer is stopped for the same reason. Settings are saved while the child
// windows still exist, because the wxDialog base destroys them after this body.
CVMBackupSelectionDialog::~CVMBackupSelectionDialog()
{
    ShutdownAndWait();
    m_ForegroundTimer.Stop();

    // A dialog whose Init failed before its windows were built has nothing worth remembering,
    // and must not overwrite what an earlier dialog remembered.
    CVMConfiguration* settings = m_Tree != nullptr ? MonitorSettings() : nullptr;
    if (settings != nullptr) {
        auto open = [this](BackupNodeType type) {
            wxTreeItemId item = TopLevelItem(type);
            return item.IsOk() && m_Tree->IsExpanded(item);
        };
        // The first open node in this order wins, since a single value is stored. With both All
        // Folders and Public Folders open, 1 is saved and Public Folders is forgotten; with none
        // of the three open, 0 stands for Common Folders.
        int expanded = open(nodeAllFolders) ? 1 : open(nodeOtherUsers) ? 2 : open(nodePublicFolders) ? 3 : 0;
        settings->SaveIntSetting(kExpandedNodeSetting, expanded);
        settings->SaveListViewInfo("backupselection.fileTypes", m_FileTypes);
        settings->SaveListViewInfo("backupselection.selectedFiles", m_FileList);
        settings->SaveWindowInfo("backupselection", this);
    }
    // Deleting the proxy asks the service to drop its controller; a failure there is reported.
    delete m_Controller;
    m_Controller = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Starting

void CVMBackupSelectionDialog::Init(ICVManager* manager, BackupJobConfig* job)
{
    m_Platform = manager->GetPlatform();
    ControllerFactory& factory = ControllerFactoryHook();
    // The controller must exist before BuildWindows, which hands its pointer to every panel. It is
    // initialised further down, once the tree and its root can receive nodes.
    m_Controller = factory ? factory() : BackupSelectionProxy::Create();

    BuildWindows(manager, job);

    // AssignImageList passes ownership of the list to the tree, so the dialog must not delete it.
    m_Tree->AssignImageList(m_Images.Build());
    // The root is hidden but has a real entry under ID 0, so AddFolderTreeNode can treat it like
    // any other parent. Without it, a node arriving with parentID 0 would fail the parent check.
    auto* root = new FolderTreeNode(0, nodeRoot, "", checkNone, iconFolder, nullptr);
    m_FolderTreeNodes[0] = root;
    m_Tree->AddRoot("ROOT", -1, -1, root);

    // Every 100 ms OnUpdateTimer replays the controller's pending view operations on the UI
    // thread. The worker started at the end of Init does the fetching, so slow calls to the
    // service do not block the windows.
    m_ForegroundTimer.Start(100);
    m_Manager = manager;
    // The controller receives a copy of the job, so choices made in the dialog do not alter the
    // caller's object. The result is obtained through CreateBackupJobConfig.
    m_Controller->Init(this, new BackupJobConfig(*job, true), GetMountPaths(job),
                       GetSystemUserForCurrentProcess().GetString());
    Overdrive();
    SetMinSize(wxSize(600, 400));
    // The lists must already exist here, and the keys must match those the destructor saves under,
    // or the stored layout is not found again.
    if (CVMConfiguration* settings = MonitorSettings()) {
        settings->GetListViewInfo("backupselection.fileTypes", m_FileTypes);
        settings->GetListViewInfo("backupselection.selectedFiles", m_FileList);
        settings->GetWindowInfo("backupselection", this);
    }
    // The worker starts last because its first round calls ThinkBackground on a controller that
    // must already be initialised.
    StartAsyncThread(false);
}

// Builds the tree on the left and a column on the right that stacks the five option panels, the
// file types, the selected files and the share login. Everything in the column exists from the
// start; later view changes just show or hide parts, so handlers can use the member pointers
// without creating windows.
void CVMBackupSelectionDialog::BuildWindows(ICVManager* manager, BackupJobConfig* job)
{
    auto* main = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);

    auto* left = new wxBoxSizer(wxVERTICAL);
    left->Add(new wxStaticText(this, wxID_ANY, "Folders"), 0);
    left->AddSpacer(2);
    m_Tree = new CheckTreeCtrl(this, idSelectionTree, wxDefaultPosition, wxDefaultSize,
                               wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT);
    left->Add(m_Tree, 100, wxEXPAND);
    row->Add(left, 100, wxEXPAND | wxLEFT | wxTOP, 10);

    auto* column = new wxBoxSizer(wxVERTICAL);
    m_OptionColumn = column;
    column->SetMinSize(300, -1);
    column->Add(new wxStaticText(this, wxID_ANY, "Backup Options"), 0);
    column->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxSize(400, -1), wxLI_HORIZONTAL), 0, wxBOTTOM, 5);
    // Stays 0 when the job has no parent disk.
    int diskId = 0;
    if (job->parent != nullptr) {
        diskId = job->parent->bucketID.value;
    }
    m_FolderOptions = new BackupSelectionPanel(this, this, m_Controller, manager, diskId, job->backupJobType.Get());
    m_Information = new InformationPanel(this, m_Controller);
    m_AddShare = new AddNetworkSharePanel(this, m_Controller);
    m_ChildFolder = new ChildFolderPanel(this, m_Controller);
    m_ExcludedFolder = new ExcludedFolderPanel(this, m_Controller);
    // The five panels take turns in the same place, so exactly one starts visible. SetBackupView
    // later hides m_CurrentPanel and shows its successor, which is why a new panel must join this
    // list and get a case there.
    for (wxWindow* panel : std::initializer_list<wxWindow*>{m_FolderOptions, m_Information, m_AddShare, m_ChildFolder,
                                                            m_ExcludedFolder}) {
        column->Add(panel, 0, wxEXPAND);
        panel->Show(panel == m_Information);
    }
    // Must be set before the first SetBackupView call, which hides the current panel without a
    // null check.
    m_CurrentPanel = m_Information;

    m_FileTypesSection = new wxBoxSizer(wxVERTICAL);
    m_FileTypesLabel = new wxStaticText(this, wxID_ANY, "File types to backup");
    m_FileTypesSection->Add(m_FileTypesLabel, 0);
    m_FileTypesSection->AddSpacer(2);
    // A virtual list stores no rows in the control; wxWidgets asks the class for the text while
    // painting. Changed data therefore needs a Refresh to be seen, which OnUpdateTimer issues when
    // the update flag is set.
    m_FileTypes =
        new FileTypesList(this, idSelectionFileTypes, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL);
    m_FileTypes->AppendColumn("File Type", wxLIST_FORMAT_LEFT, 100);
    m_FileTypes->AppendColumn("Count", wxLIST_FORMAT_LEFT, 75);
    m_FileTypes->AppendColumn("Total Size", wxLIST_FORMAT_LEFT, 75);
    m_FileTypes->AppendColumn("Extensions", wxLIST_FORMAT_LEFT, 125);
    m_FileTypesSection->Add(m_FileTypes, 100, wxEXPAND);
    column->Add(m_FileTypesSection, 50, wxEXPAND | wxTOP, 10);
    // Hidden until SetBackupOptionsIncludeType asks for a list of types. m_FileTypesShown must
    // mirror the section's visibility, because later calls compare against it to decide whether a
    // new layout is needed.
    column->Show(m_FileTypesSection, false, true);
    m_FileTypesShown = false;

    m_SelectedFilesSection = new wxBoxSizer(wxVERTICAL);
    m_SelectedFilesSection->SetMinSize(275, -1);
    m_SelectedFilesSection->Add(new wxStaticText(this, wxID_ANY, "Selected Files"), 0);
    m_SelectedFilesSection->AddSpacer(2);
    m_FileList =
        new SelectedFileList(this, idSelectionFileList, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_VIRTUAL);
    m_FileList->AppendColumn("File name", wxLIST_FORMAT_LEFT, 150);
    m_FileList->AppendColumn("Size", wxLIST_FORMAT_LEFT, 75);
    m_SelectedFilesSection->Add(m_FileList, 100, wxEXPAND);
    column->Add(m_SelectedFilesSection, 50, wxEXPAND | wxTOP, 10);
    column->Show(m_SelectedFilesSection, false, true);

    // Kept out of the set of alternating panels because it appears in addition to one of them,
    // below the selected files, when a network share is selected.
    m_ShareLogin = new UpdateNetworkSharePanel(this, m_Controller);
    column->Add(m_ShareLogin, 0, wxEXPAND);
    m_ShareLogin->Hide();
    row->Add(column, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 10);
    main->Add(row, 100, wxEXPAND);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    auto* ok = new wxButton(this, wxID_OK, "OK");
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    ok->SetDefault();
    main->Add(buttons, 0, wxEXPAND);
    SetSizer(main);
    Layout();
}

// Collects the network drive target of each disk for the current platform, leaving out disks
// without one: targets "", "A" and "B" give a list of two. A job that is not attached to a disk
// and a global configuration yields an empty list, never null. The list is newly allocated on each
// call.
VelmorStringArray* CVMBackupSelectionDialog::GetMountPaths(BackupJobConfig* job)
{
    auto* paths = new VelmorStringArray(4, 25);
    if (job == nullptr || job->parent == nullptr || job->parent->parent == nullptr) {
        return paths;
    }
    GlobalConfig* settings = job->parent->parent;
    for (BucketConfig* disk = settings->buckets.BeginIteration(); disk != nullptr;
         disk = settings->buckets.NextItem(disk)) {
        CStr target = disk->networkDrive.Get(GetPlatform());
        if (!target.IsEmpty()) {
            paths->Append(target.GetString());
        }
    }
    return paths;
}

// Clicking OK does not change the tree selection, so OnNodeBeforeSelect does not run. Edited share
// credentials are therefore passed on here first; otherwise the job would be created without the
// user's last input.
BackupJobConfig* CVMBackupSelectionDialog::CreateBackupJobConfig()
{
    if (IsNetworkShareNodeSelected() && m_ShareLogin->IsDirty()) {
        SaveNetworkShareCredentials(m_ShareLogin->GetShareUsername().GetString(),
                                    m_ShareLogin->GetSharePassword().GetString());
    }
    return m_Controller->CreateBackupJobConfig();
}

// ---------------------------------------------------------------------------------------------
// Polling the service

void CVMBackupSelectionDialog::Overdrive()
{
    // Init and the handlers for tree, file and option changes call this after telling the
    // controller something, because the answer reaches the view through the polling rounds that
    // m_Cadence paces.
    m_Cadence.Overdrive();
}

void CVMBackupSelectionDialog::ShutdownAsyncThread()
{
    // The stop request has to be recorded before the wake. In the other order the worker could
    // wake, see no request and go back to waiting, and ShutdownAndWait would be held up for a
    // further interval.
    AsyncThread::ShutdownAsyncThread();
    m_Cadence.Wake();
}

// A failed fetch leaves this function; the thread's base reports it ("Background operation
// failed") and the worker ends.
void CVMBackupSelectionDialog::ExecuteAsyncThread()
{
    while (!AsyncShutdownRequested()) {
        // Read before the wait so that the record shows the interval this round started with; a
        // wake or RoundDone may change the pace afterwards.
        int interval = m_Cadence.WaitInterval();
        bool woken = m_Cadence.WaitForNextRound();
        // A stop wakes the worker too; it needs no further fetch.
        if (AsyncShutdownRequested()) {
            break;
        }
        // Runs on the worker thread and outside m_RoundsLock, so a slow fetch does not hold up
        // ThinkRoundsForTesting. The UI thread uses the same controller through ThinkForeground
        // and the user actions, so no window may be touched from here.
        m_Controller->ThinkBackground();
        {
            std::lock_guard<std::mutex> scope(m_RoundsLock);
            // A bounded record: a dialog left open for hours must not grow without end.
            if (m_Rounds.size() >= kRecordedRounds) {
                // Drops the older half at once instead of one entry per round, so the remaining
                // entries are moved rarely. With a limit of 100, for example, the 101st round
                // removes the oldest 50 and leaves 51 after the append.
                m_Rounds.erase(m_Rounds.begin(), m_Rounds.begin() + kRecordedRounds / 2);
            }
            m_Rounds.push_back(ThinkRound{interval, woken});
        }
        m_Cadence.RoundDone();
    }
}

std::vector<CVMBackupSelectionDialog::ThinkRound> CVMBackupSelectionDialog::ThinkRoundsForTesting()
{
    // The worker appends to m_Rounds while the dialog is open, so the caller gets a copy made
    // under the lock rather than a reference.
    std::lock_guard<std::mutex> scope(m_RoundsLock);
    return m_Rounds;
}

void CVMBackupSelectionDialog::OnUpdateTimer(wxTimerEvent&)
{
    // A view operation that shows a message box runs a nested loop in which this timer fires.
    if (m_InForegroundThink || m_Controller == nullptr) {
        return;
    }
    // Set for the whole replay, so a timer event from a nested message loop returns at once.
    // Without it, a second replay would start in the middle of the first and could apply
    // operations out of order.
    m_InForegroundThink = true;
    try {
        // Calls back into this dialog's view operations, such as AddFolderTreeNode, AddFiles and
        // SetBackupView. Their failed checks throw CVException and so end up in the handler below.
        m_Controller->ThinkForeground();
        // Many type counts can change during one replay; the flag gathers them into a single
        // repaint per tick.
        if (m_FileTypes->GetUpdateFlag()) {
            m_FileTypes->ResetUpdateFlag();
            m_FileTypes->Refresh();
        }
    } catch (CVException& e) {
        HandleForegroundFailure(e);
    }
    m_InForegroundThink = false;
}

// Closes the dialog as cancelled after a failed replay and then tells the application which
// connection state to discard. A nested xBadObjectHandle is tested first, so it takes precedence
// over a transport code on the outer exception. Other failures close the dialog and leave the
// manager alone.
void CVMBackupSelectionDialog::HandleForegroundFailure(const CVException& failure)
{
    VELMOR_DEBUG_EXCEPTION(2, ExceptionError, failure, "Backup selection: the service's view could not be replayed");
    // Stopped first, or the next tick 100 ms later would replay again and could report the same
    // failure once more.
    m_ForegroundTimer.Stop();
    // EndModal is valid only while the dialog runs modally; a dialog shown in another way just
    // gets its return code set.
    if (IsModal()) {
        EndModal(wxID_CANCEL);
    } else {
        SetReturnCode(wxID_CANCEL);
    }
    SelectionServiceLossHandlers& handlers = LossHandlersHook();
    IMonitorAppServices* app = GetMonitorAppServices();
    // The test handlers take precedence over the application services. With neither present,
    // nothing is invalidated.
    if (failure.HasNestedException(xBadObjectHandle)) {
        if (handlers.invalidateStolenManager) {
            handlers.invalidateStolenManager();
        } else if (app != nullptr) {
            app->InvalidateStolenManager();
        }
    } else if (failure.code == xServiceTransport || failure.code == xGatewayTransport) {
        if (handlers.invalidateManagerHandle) {
            handlers.invalidateManagerHandle(false, false);
        } else if (app != nullptr) {
            app->InvalidateManagerHandle(false, false);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The folder tree

int CVMBackupSelectionDialog::GetIconIndexForNode(BackupNodeType type, BackupNodeCheckState state,
                                                  FolderIconType iconType) const
{
    return m_Images.IconIndexFor(type, state, iconType);
}

// Returns null for an unknown ID. The pointer belongs to the tree item and is valid until that
// item is deleted, so it must not be kept across calls that can change the tree.
FolderTreeNode* CVMBackupSelectionDialog::LookupNode(int nodeID) const
{
    auto found = m_FolderTreeNodes.find(nodeID);
    return found != m_FolderTreeNodes.end() ? found->second : nullptr;
}

// The result may be an invalid item, either because the type is not a top-level one or because its
// node has not been added yet. Callers test IsOk.
wxTreeItemId CVMBackupSelectionDialog::TopLevelItem(BackupNodeType type) const
{
    int slot = TopLevelSlot(type);
    return slot >= 0 ? m_TopLevelItems[slot] : wxTreeItemId();
}

// A node counts as not yet loaded when its one direct child bears the placeholder text. No
// children, or two or more, means there is no placeholder. The placeholder item carries no
// FolderTreeNode and has no entry in m_FolderTreeNodes.
bool CVMBackupSelectionDialog::IsPlaceHolderNode(const wxTreeItemId& item) const
{
    if (!item.IsOk() || m_Tree->GetChildrenCount(item, false) != 1) {
        return false;
    }
    wxTreeItemIdValue cookie;
    wxTreeItemId child = m_Tree->GetFirstChild(item, cookie);
    return child.IsOk() && m_Tree->GetItemText(child) == kPlaceholderText;
}

// Throws instead of returning null, for callers that cannot go on without a node. A placeholder
// item has no node data and so fails the second check.
FolderTreeNode* CVMBackupSelectionDialog::GetTreeNodeData(const wxTreeItemId& item) const
{
    if (!item.IsOk()) {
        CV_THROW(xAssertFailed, "node.IsOk()");
    }
    auto* node = dynamic_cast<FolderTreeNode*>(m_Tree->GetItemData(item));
    if (node == nullptr) {
        CV_THROW(xAssertFailed, "ret != NULL");
    }
    return node;
}

FolderTreeNode* CVMBackupSelectionDialog::GetSelectedTreeNodeData() const
{
    wxTreeItemId selected = m_Tree->GetSelection();
    if (!selected.IsOk()) {
        CV_THROW(xAssertFailed, "itemId.IsOk()");
    }
    return GetTreeNodeData(selected);
}

// Removes the IDs of all descendants from the map, but not the item's own ID. It must run while
// the tree items still exist and before DeleteChildren: the tree deletes the node objects with the
// items, and entries left behind would point to freed memory. Placeholder items have no data and
// are passed over.
void CVMBackupSelectionDialog::RemoveChildrenFromHash(const wxTreeItemId& item)
{
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = m_Tree->GetFirstChild(item, cookie); child.IsOk();
         child = m_Tree->GetNextChild(item, cookie)) {
        if (auto* node = dynamic_cast<FolderTreeNode*>(m_Tree->GetItemData(child))) {
            m_FolderTreeNodes.erase(node->nodeID);
        }
        RemoveChildrenFromHash(child);
    }
}

// Returns -1 when nothing is selected, when the tree has not been built or when the selected item
// is a placeholder. Unlike GetSelectedTreeNodeData it does not throw, and CollapseToPlaceholder
// accepts -1 as nothing to do.
int CVMBackupSelectionDialog::GetSelectedNodeID()
{
    wxTreeItemId selected = m_Tree != nullptr ? m_Tree->GetSelection() : wxTreeItemId();
    if (!selected.IsOk()) {
        return -1;
    }
    auto* node = dynamic_cast<FolderTreeNode*>(m_Tree->GetItemData(selected));
    return node != nullptr ? node->nodeID : -1;
}

int CVMBackupSelectionDialog::AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name,
                                                const char* path, bool placeholder, BackupNodeCheckState checkState,
                                                FolderIconType folderType, const char* data)
{
    // Parents must arrive before their children, and an ID may be in use just once. A second entry
    // would overwrite the first in the map and leave a tree item that can no longer be found by
    // its ID.
    FolderTreeNode* parent = LookupNode(parentID);
    if (parent == nullptr) {
        CV_THROW(xAssertFailed, "parentNode");
    }
    if (LookupNode(nodeID) != nullptr) {
        CV_THROW(xAssertFailed, "folderTreeNodes.Lookup(nodeID) == NULL");
    }
    wxTreeItemId parentItem = parent->GetId();
    // The first real child replaces the placeholder. The placeholder was never entered in the map,
    // so deleting it needs no RemoveChildrenFromHash.
    if (IsPlaceHolderNode(parentItem)) {
        m_Tree->DeleteChildren(parentItem);
    }
    auto* node = new FolderTreeNode(nodeID, type, path, checkState, folderType, data);
    m_FolderTreeNodes[nodeID] = node;
    int image = GetIconIndexForNode(type, checkState, folderType);
    wxString label = wxString::FromUTF8(name != nullptr ? name : "");

    wxTreeItemId item;
    if (type != nodeFolder || folderType != iconFolder) {
        item = m_Tree->AppendItem(parentItem, label, image, image, node);
    } else {
        // Plain folders keep their place in name order, without regard to case; the others stay
        // in the order they came.
        std::vector<wxTreeItemId> children;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = m_Tree->GetFirstChild(parentItem, cookie); child.IsOk();
             child = m_Tree->GetNextChild(parentItem, cookie)) {
            children.push_back(child);
        }
        wxTreeItemId after;
        const char* utf8Name = name != nullptr ? name : "";
        // Searches from the end for the last child whose name sorts before the new one. With
        // "Alpha" and "delta" present, "Beta" passes over "delta", stops at "Alpha" and is
        // inserted after it. An equal name is not smaller, so the new item goes in front of it.
        for (auto child = children.rbegin(); child != children.rend(); ++child) {
            if (strcasecmp(m_Tree->GetItemText(*child).ToUTF8().data(), utf8Name) < 0) {
                after = *child;
                break;
            }
        }
        // With no smaller name, or no children at all, the item goes to position 0.
        item = after.IsOk() ? m_Tree->InsertItem(parentItem, after, label, image, image, node)
                            : m_Tree->InsertItem(parentItem, 0, label, image, image, node);
    }
    // The hidden root cannot be expanded in wxWidgets, so top-level nodes skip this step. For
    // other parents the expand event does not trigger another request, because the placeholder is
    // gone by now and OnFolderNodeExpand returns early.
    if (parent->type != nodeRoot) {
        m_Tree->Expand(parentItem);
    }
    // The dummy child gives the item its expand button and marks its contents as not loaded.
    // Expanding it makes OnFolderNodeExpand ask the controller for the real children.
    if (placeholder) {
        m_Tree->AppendItem(item, kPlaceholderText);
    }
    int slot = TopLevelSlot(type);
    // Remembered so that ExpandDefaultTreeNode and the destructor can reach the top-level nodes by
    // type instead of by ID.
    if (slot >= 0) {
        m_TopLevelItems[slot] = item;
    }
    return nodeID;
}

void CVMBackupSelectionDialog::OnFolderNodeExpand(wxTreeEvent& event)
{
    wxTreeItemId item = event.GetItem();
    // A node whose children are loaded has no placeholder and opens without asking the controller
    // again.
    if (!item.IsOk() || !IsPlaceHolderNode(item)) {
        return;
    }
    FolderTreeNode* node = GetTreeNodeData(item);
    // Opening one of these top-level nodes also selects it, which reports it through OnNodeSelect
    // so that the options column can follow.
    if (node->type == nodeAllFolders || node->type == nodeCommonFolders || node->type == nodeOtherUsers) {
        m_Tree->SelectItem(item);
    }
    // Removing the placeholder before the request also marks it as made: a second expand event
    // finds no placeholder and returns above. The children come back through AddFolderTreeNode.
    m_Tree->DeleteChildren(item);
    m_Controller->ExpandPlaceholderParent(node->nodeID);
    Overdrive();
}

// Returns a loaded node to its unloaded state, so the next expansion asks the controller for the
// children again. An ID of -1 or a node that already has its placeholder is left as it is, while
// an unknown ID throws.
void CVMBackupSelectionDialog::CollapseToPlaceholder(int nodeID)
{
    if (nodeID == -1) {
        return;
    }
    FolderTreeNode* node = LookupNode(nodeID);
    if (node == nullptr) {
        CV_THROW(xAssertFailed, "NULL != node");
    }
    wxTreeItemId item = node->GetId();
    if (IsPlaceHolderNode(item)) {
        return;
    }
    // Must be read before the children are deleted, because the tree then loses or moves a
    // selection inside the branch.
    int selected = GetSelectedNodeID();
    RemoveChildrenFromHash(item);
    m_Tree->Collapse(item);
    m_Tree->DeleteChildren(item);
    m_Tree->AppendItem(item, kPlaceholderText);
    // An ID that has vanished from the map was inside the collapsed branch, so the selection moves
    // up to the collapsed node. If node 7 was selected below node 3, node 3 becomes selected; a
    // selection elsewhere stays.
    if (selected != -1 && LookupNode(selected) == nullptr) {
        m_Tree->SelectItem(item);
    }
}

void CVMBackupSelectionDialog::ExpandDefaultTreeNode()
{
    // A path given for this dialog takes precedence over the node remembered from an earlier one.
    if (!m_DefaultTreeNodePath.IsEmpty()) {
        m_Controller->ExpandPath(m_DefaultTreeNodePath.GetString());
        return;
    }
    CVMConfiguration* settings = MonitorSettings();
    int remembered = settings != nullptr ? settings->GetIntSetting(kExpandedNodeSetting, 0) : 0;
    // The reverse of the mapping in the destructor. Common Folders serves for 0, for any unknown
    // value and when there are no settings. If the service has not added the chosen node, nothing
    // is expanded.
    BackupNodeType type = remembered == 1   ? nodeAllFolders
                          : remembered == 2 ? nodeOtherUsers
                          : remembered == 3 ? nodePublicFolders
                                            : nodeCommonFolders;
    wxTreeItemId item = TopLevelItem(type);
    if (item.IsOk()) {
        m_Tree->Expand(item);
    }
}

void CVMBackupSelectionDialog::SelectTreeNode(int nodeID)
{
    FolderTreeNode* node = LookupNode(nodeID);
    if (node == nullptr) {
        CV_THROW(xAssertFailed, "node");
    }
    // SelectItem raises the same selection events as a click, so OnNodeBeforeSelect and
    // OnNodeSelect run during this call.
    m_Tree->SelectItem(node->GetId());
    m_Tree->EnsureVisible(node->GetId());
}

void CVMBackupSelectionDialog::SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state)
{
    FolderTreeNode* node = LookupNode(nodeID);
    if (node == nullptr) {
        CV_THROW(xAssertFailed, "node");
    }
    // The state is stored as well as drawn, because OnNodeChecked reads it to decide whether to
    // ask for confirmation.
    node->checkState = state;
    wxTreeItemId item = node->GetId();
    if (item.IsOk()) {
        int image = GetIconIndexForNode(node->type, state, node->folderIconType);
        // Both images are replaced because the tree draws a selected item with its own image;
        // changing one alone would show the old check mark after the selection moves.
        m_Tree->SetItemImage(item, image, wxTreeItemIcon_Normal);
        m_Tree->SetItemImage(item, image, wxTreeItemIcon_Selected);
    }
}

// ---------------------------------------------------------------------------------------------
// Files, types and panels

void CVMBackupSelectionDialog::AddFile(const char* filename, int64_t size, BackupFileIncludeState state)
{
    m_FileList->AddFile(filename, size, state);
}

void CVMBackupSelectionDialog::AddFiles(VFoundBackupFileList& files)
{
    // Freezing holds back painting while the whole batch is added. Each Freeze needs its matching
    // Thaw, or the list stays blank.
    m_FileList->Freeze();
    for (VFoundBackupFile* file = files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        m_FileList->AddFile(file->name.GetString(), file->size, file->includeState);
    }
    m_FileList->Thaw();
}

void CVMBackupSelectionDialog::SetFileCheckState(const char* filename, BackupFileIncludeState state)
{
    m_FileList->SetFileCheckState(filename, state);
}

void CVMBackupSelectionDialog::ClearFileList()
{
    m_FileList->Clear();
}

void CVMBackupSelectionDialog::UpdateFileTypeCount(const char* key, int count, int64_t size,
                                                   VelmorStringArray* extensions)
{
    m_FileTypes->UpdateFileTypeCount(key, count, size, extensions);
}

void CVMBackupSelectionDialog::UpdateFileTypeChecked(const char* key, FileTypeCheckState state)
{
    m_FileTypes->UpdateFileTypeChecked(key, state);
}

void CVMBackupSelectionDialog::ClearTypesList()
{
    m_FileTypes->Clear();
}

void CVMBackupSelectionDialog::DisplayErrorMessage(const char* message, const char* caption)
{
    ShowMonitorMessageBox(wxString::FromUTF8(message != nullptr ? message : ""),
                          wxString::FromUTF8(caption != nullptr ? caption : ""), wxOK | wxICON_EXCLAMATION | wxCENTRE,
                          this);
}

// Swaps the visible panel and then derives the rest of the column from the view: selected files
// for the three folder views, and the share login when the selected node is also a network share.
// An unknown view keeps the current panel, which is hidden first and shown again at the end.
void CVMBackupSelectionDialog::SetBackupView(BackupViewType view)
{
    m_CurrentPanel->Hide();
    switch (view) {
    case viewCommonFolders:
        m_Information->SetText(kCommonFoldersText);
        m_CurrentPanel = m_Information;
        break;
    case viewBackupOptions:
        m_CurrentPanel = m_FolderOptions;
        break;
    // Sets no text, so the panel keeps what it last displayed.
    case viewInformation:
        m_CurrentPanel = m_Information;
        break;
    case viewAllFolders:
        m_Information->SetText(kAllFoldersText);
        m_CurrentPanel = m_Information;
        break;
    case viewAddNetworkShare:
        m_CurrentPanel = m_AddShare;
        break;
    case viewChildFolder:
        m_CurrentPanel = m_ChildFolder;
        break;
    case viewExcludedFolder:
        m_CurrentPanel = m_ExcludedFolder;
        break;
    default:
        break;
    }
    m_CurrentPanel->Show();
    m_ShareLogin->Hide();
    m_OptionColumn->Show(m_SelectedFilesSection, false, true);
    if (view == viewBackupOptions || view == viewChildFolder || view == viewExcludedFolder) {
        m_OptionColumn->Show(m_SelectedFilesSection, true, true);
        if (IsNetworkShareNodeSelected()) {
            m_ShareLogin->Show();
        }
    }
    // Leaving the options view hides the type list, but coming back does not show it again. That
    // takes a SetBackupOptionsIncludeType call with one of the two list settings, which sees the
    // cleared flag and reveals the section.
    if (view != viewBackupOptions && m_FileTypesShown) {
        m_FileTypesShown = false;
        m_OptionColumn->Show(m_FileTypesSection, false, true);
    }
    Layout();
}

void CVMBackupSelectionDialog::SetBackupOptionsExcludedReason(BackupNodeCheckState reason)
{
    m_ExcludedFolder->SetExcludedReason(reason);
}

void CVMBackupSelectionDialog::SetBackupOptionsIncludeType(IncludeTypeSetting includeType, bool includeSubdirs)
{
    m_FolderOptions->SetIncludeType(includeType, includeSubdirs);
    // The type list has meaning for just these two settings. The comparison below avoids a new
    // layout when moving between them, for example from including to excluding listed types, where
    // the label alone changes.
    bool show = includeType == IncludeListedTypes || includeType == ExcludeListedTypes;
    if (show != m_FileTypesShown) {
        m_FileTypesShown = show;
        m_OptionColumn->Show(m_FileTypesSection, show, true);
        m_OptionColumn->Layout();
        Layout();
    }
    if (includeType == IncludeListedTypes) {
        m_FileTypesLabel->SetLabel("File types to backup");
    } else if (includeType == ExcludeListedTypes) {
        m_FileTypesLabel->SetLabel("File types to exclude");
    }
}

void CVMBackupSelectionDialog::SetBackupOptionsExcludeFolder(bool excluded)
{
    m_ChildFolder->SetExcluded(excluded);
}

void CVMBackupSelectionDialog::SetBackupOptionsNetworkShareLogin(const char* username, const char* password)
{
    m_ShareLogin->SetCredentials(username, password);
}

// ---------------------------------------------------------------------------------------------
// User actions

void CVMBackupSelectionDialog::OnNodeSelect(wxTreeEvent& event)
{
    wxTreeItemId item = event.GetItem();
    if (!item.IsOk()) {
        return;
    }
    // Programmatic selections arrive here too, such as those from SelectTreeNode and
    // CollapseToPlaceholder.
    m_Controller->OnSelectedNodeChanged(GetTreeNodeData(item)->nodeID, true);
    Overdrive();
}

void CVMBackupSelectionDialog::OnNodeBeforeSelect(wxTreeEvent&)
{
    // This event comes before the selection moves, so the tree still names the share being edited.
    // Saved any later, in OnNodeSelect, the credentials would go to the newly selected node.
    if (IsNetworkShareNodeSelected() && m_ShareLogin->IsDirty()) {
        SaveNetworkShareCredentials(m_ShareLogin->GetShareUsername().GetString(),
                                    m_ShareLogin->GetSharePassword().GetString());
    }
}

void CVMBackupSelectionDialog::OnNodeChecked(wxTreeEvent& event)
{
    wxTreeItemId item = event.GetItem();
    if (!item.IsOk()) {
        return;
    }
    FolderTreeNode* node = GetTreeNodeData(item);
    // The timer keeps replaying the service's view operations while the question is open; one of
    // them may collapse the folder's parent and delete the node with its item.
    const int nodeID = node->nodeID;
    // Just a partly checked folder asks first, since the click would drop a selection the user
    // made in detail below it. Any answer other than Yes leaves everything unchanged.
    if (node->checkState == checkCheckedPartial) {
        wxString question;
        question.Printf("Are you sure you no longer want to backup %s?", m_Tree->GetItemText(item));
        if (ShowMonitorMessageBox(question, "Confirmation required", wxYES_NO | wxICON_QUESTION | wxCENTRE, this) !=
            wxYES) {
            return;
        }
    }
    // Neither the stored state nor the icon changes here. The controller decides the new state and
    // reports it through SetFolderTreeNodeCheckState, which may affect other nodes as well.
    m_Controller->OnNodeChecked(nodeID);
    Overdrive();
}

void CVMBackupSelectionDialog::OnFileChecked(wxListEvent& event)
{
    // The event carries a row number, which means nothing to the controller, so it is translated
    // to the file's name first. OnFileTypeChecked does the same with the type's key.
    CStr name = m_FileList->GetFilename(static_cast<int>(event.GetIndex()));
    m_Controller->OnFileChecked(name);
    Overdrive();
}

void CVMBackupSelectionDialog::OnFileTypeChecked(wxListEvent& event)
{
    CStr key = m_FileTypes->GetFileExt(static_cast<int>(event.GetIndex()));
    m_Controller->OnFileTypeChecked(key);
    Overdrive();
}

void CVMBackupSelectionDialog::OnBackupOptionChanged(wxCommandEvent&)
{
    int node = GetSelectedNodeID();
    if (!m_Tree->GetSelection().IsOk()) {
        return;
    }
    // Sends the include type and the subfolder setting together whichever control changed, so the
    // controller receives one consistent pair for the selected node.
    m_Controller->OnBackupOptionsChanged(node, m_FolderOptions->GetIncludeTypeSetting(),
                                         m_FolderOptions->GetIncludeSubdirs());
    Overdrive();
}

void CVMBackupSelectionDialog::OnFolderExcludedChanged(wxCommandEvent&)
{
    if (!m_Tree->GetSelection().IsOk()) {
        return;
    }
    m_Controller->OnFolderExcludedChanged(GetSelectedNodeID(), m_ChildFolder->GetExcluded());
    Overdrive();
}

// ---------------------------------------------------------------------------------------------
// Network shares: offered only by services with Windows paths (platform 0); this system's
// services report 2, so every test of a share fails with "Network Error".

bool CVMBackupSelectionDialog::IsNetworkShareNodeSelected()
{
    // True just for direct children of the network shares node. A folder inside a share has the
    // share as its parent and gives false. The tree test allows a call before BuildWindows has
    // run.
    if (m_Platform != 0 || m_Tree == nullptr) {
        return false;
    }
    wxTreeItemId selected = m_Tree->GetSelection();
    if (!selected.IsOk()) {
        return false;
    }
    wxTreeItemId parent = m_Tree->GetItemParent(selected);
    if (!parent.IsOk()) {
        return false;
    }
    auto* parentNode = dynamic_cast<FolderTreeNode*>(m_Tree->GetItemData(parent));
    if (parentNode == nullptr) {
        CV_THROW(xAssertFailed, "nodeParent != NULL");
    }
    return parentNode->type == nodeNetworkShares;
}

// Passes the credentials on for the selected node, whose stored path identifies the share. Callers
// make sure a share is selected; with no selection it throws.
void CVMBackupSelectionDialog::SaveNetworkShareCredentials(const char* username, const char* password)
{
    wxTreeItemId selected = m_Tree->GetSelection();
    if (!selected.IsOk()) {
        CV_THROW(xAssertFailed, "itemId.IsOk()");
    }
    auto* node = dynamic_cast<FolderTreeNode*>(m_Tree->GetItemData(selected));
    if (node == nullptr) {
        CV_THROW(xAssertFailed, "node != NULL");
    }
    m_Controller->UpdateNetworkShare(node->path.GetString(), username, password);
}

bool CVMBackupSelectionDialog::TryAddNetworkShare(const char* path, CStr& username, const char*)
{
    if (m_Platform != 0) {
        return false;
    }
    // Drops an earlier connection to the share so that the login below is really tested.
    m_Manager->NetCancelConnection(path);
    CStr errorText;
    return NetAddConnectionSmart(m_Manager, path, errorText, username.GetString());
}

bool CVMBackupSelectionDialog::TestImpersonateNetworkUser(const char* path, const char* username, const char* password)
{
    m_Manager->ImpersonateNetworkUser(username, password);
    // The result is held in a local so that the impersonation ends before returning. Otherwise
    // later work would go on under the share's user.
    bool online = IsDirectoryOnline(path, false);
    m_Manager->RevertNetworkUserToSelf();
    return online;
}

void CVMBackupSelectionDialog::OnAddNetworkShare(wxCommandEvent&)
{
    wxBusyCursor busy;
    CStr path = m_AddShare->GetShareName();
    if (path.IsEmpty()) {
        return;
    }
    CStr username = m_AddShare->GetShareUsername();
    CStr password = m_AddShare->GetSharePassword();
    // The share is added to the job after a successful connection and not before. On failure the
    // fields keep their contents so that the user can correct them; they are cleared once the
    // share has been handed over.
    if (!TryAddNetworkShare(path.GetString(), username, password.GetString())) {
        ShowMonitorMessageBox("Corvane cannot access the network share.\n\nThere may be a typo in the UNC path, or the "
                              "username and password may be incorrect.",
                              "Network Error", wxOK | wxICON_ERROR | wxCENTRE, this);
        return;
    }
    m_Controller->AddNetworkShare(path.GetString(), username.GetString(), password.GetString());
    m_AddShare->Clear();
}

void CVMBackupSelectionDialog::OnUpdateNetworkShare(wxCommandEvent&)
{
    FolderTreeNode* node = GetSelectedTreeNodeData();
    CStr username = m_ShareLogin->GetShareUsername();
    CStr password = m_ShareLogin->GetSharePassword();
    if (!TryAddNetworkShare(node->path.GetString(), username, password.GetString())) {
        ShowMonitorMessageBox(
            "Corvane cannot access the network share. Please check your username and password, then try again.",
            "Network Error", wxOK | wxICON_ERROR | wxCENTRE, this);
        return;
    }
    ShowMonitorMessageBox("Corvane successfully connected the network share.", "Network Share Connected",
                          wxOK | wxICON_INFORMATION | wxCENTRE, this);
    // Saved before the collapse, so that when the user opens the share again, the controller
    // already has the new credentials for listing its folders.
    SaveNetworkShareCredentials(username.GetString(), password.GetString());
    CollapseToPlaceholder(node->nodeID);
}

// ---------------------------------------------------------------------------------------------
// Test hooks

CVMBackupSelectionDialog::ControllerFactory
CVMBackupSelectionDialog::SetControllerFactoryForTesting(ControllerFactory factory)
{
    // Returns the former factory so that a test can put it back. Init reads the factory once, so a
    // new one affects dialogs initialised afterwards and not those already open.
    ControllerFactory previous = ControllerFactoryHook();
    ControllerFactoryHook() = std::move(factory);
    return previous;
}

SelectionServiceLossHandlers
CVMBackupSelectionDialog::SetServiceLossHandlersForTesting(SelectionServiceLossHandlers handlers)
{
    // Returns the former handlers for restoring. They are looked up at the moment of a failure, so
    // a change also applies to a dialog that is already open.
    SelectionServiceLossHandlers previous = LossHandlersHook();
    LossHandlersHook() = std::move(handlers);
    return previous;
}
