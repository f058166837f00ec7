// The configuration window: its tree, panel hosting and jumps (CVMConfigureDialog.h). Applying,
// following the service and the immediate actions are in CVMConfigureDialogActions.cpp.
#include "CVMConfigureDialog.h"

#include <algorithm>
#include <functional>

#include <wx/button.h>
#include <wx/colour.h>
#include <wx/dcclient.h>
#include <wx/display.h>
#include <wx/imaglist.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/utils.h>

#include "AccountPanel.h"
#include "AddBucketPanel.h"
#include "AppOptionsPanel.h"
#include "BackgroundBucketLister.h"
#include "BackupJobPanel.h"
#include "BackupOptionsPanel.h"
#include "BackupSchedulePanel.h"
#include "BackupVaultPanel.h"
#include "BandwidthLimitingPanel.h"
#include "BaseBackupPanel.h"
#include "BucketPanel.h"
#include "BucketSettingsPanel.h"
#include "CVConfiguration.h"
#include "CVMConfiguration.h"
#include "CVMConfigurePanel.h"
#include "CVStaticText.h"
#include "DisconnectedBucketPanel.h"
#include "DriveMappingPanel.h"
#include "EmbeddedImages.h"
#include "EncryptionPanels.h"
#include "FoundBucketInfo.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MonitorAppServices.h"
#include "NetworkSettingsPanel.h"
#include "PageKindIcon.h"
#include "PreviousVersionsPanel.h"
#include "StaticTextHelpers.h"
#include "SyncFolderPanel.h"
#include "WelcomePanel.h"
#include "WhatToBackupPanel.h"

namespace {

// SaveWindowInfo in the destructor and GetWindowInfo in Init both use this key; if the two
// differed, the saved geometry would not be found again.
const char* const kWindowSettingsKey = "config2";
// Init uses this size both as the starting size and as the smallest size, after fitting it to the
// display.
const int kDialogWidth = 780;
const int kDialogHeight = 635;
const int kTreeWidth = 220;  // the tree's usual width; it grows for longer labels
// This is only a minimum height: the sizers stretch the tree to the height of the row.
const int kTreeHeight = 10;
// Upper limit for FitToContent, so one very long label cannot push the page out of the window.
const int kTreeWidestWidth = 400;
// Right of a label's indent: the expander, the 16-pixel icon and the gaps around them.
const int kTreeIconRoom = 44;

// Lowers size to display 0's client area when the system reports a display.
wxSize FitToDisplay(wxSize size)
{
    // Each dimension is limited on its own: 780 by 635 on a client area of 1366 by 600 gives 780
    // by 600. Without a reported display the size comes back unchanged.
    if (wxDisplay::GetCount() > 0) {
        wxRect area = wxDisplay(0u).GetClientArea();
        size.x = std::min(size.x, area.width);
        size.y = std::min(size.y, area.height);
    }
    return size;
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(CVMConfigureDialog, wxDialog)
    EVT_ACTIVATE(CVMConfigureDialog::OnActivate)
    EVT_BUTTON(wxID_OK, CVMConfigureDialog::OnOK)
    EVT_TREE_SEL_CHANGED(CVMConfigureDialog::kTreeId, CVMConfigureDialog::OnOptionChanged)
    EVT_TREE_SEL_CHANGING(CVMConfigureDialog::kTreeId, CVMConfigureDialog::OnOptionChanging)
    EVT_COMMAND(wxID_ANY, wxEVT_BUCKETLIST, CVMConfigureDialog::OnBucketList)
wxEND_EVENT_TABLE()
    // clang-format on

    CVMConfigureDialog::CVMConfigureDialog() = default;

CVMConfigureDialog* CVMConfigureDialog::Create(wxWindow* parent, wxWindowID id, const wxString& title,
                                               const wxPoint& position, const wxSize& size, long style,
                                               const wxString& name)
{
    CVMConfigureDialog* dialog = new CVMConfigureDialog();
    // The base class is named explicitly because the static Create of this class hides
    // wxDialog::Create. Init is not called here; the tree, the page area and the working copy are
    // still null when the dialog is returned.
    dialog->wxDialog::Create(parent, id, title, position, size, style, name);
    return dialog;
}

CVMConfigureDialog::~CVMConfigureDialog()
{
    // The geometry is read from the window itself, so this runs while the dialog still exists.
    // Without application services nothing is saved.
    if (IMonitorAppServices* services = GetMonitorAppServices()) {
        services->GetMonitorConfiguration().SaveWindowInfo(kWindowSettingsKey, this);
    }
    // Stopped first: once the lister is gone nothing more is posted, and a list it posted that
    // is still waiting in the queue is freed here, as its handler would have.
    bucketLister.reset();
    if (m_pendingEvents != nullptr) {
        wxCriticalSectionLocker lock(m_pendingEventsLock);
        for (wxList::compatibility_iterator node = m_pendingEvents->GetFirst(); node; node = node->GetNext()) {
            wxEvent* pending = static_cast<wxEvent*>(node->GetData());
            if (pending->GetEventType() == wxEVT_BUCKETLIST) {
                wxCommandEvent* listEvent = static_cast<wxCommandEvent*>(pending);
                auto* list = static_cast<VelmorList<FoundBucketInfo, VNullMutex>*>(listEvent->GetClientData());
                // The event itself stays in the queue and belongs to it; only the list is freed
                // here. Clearing the pointer first leaves no event that refers to a deleted list.
                listEvent->SetClientData(nullptr);
                DeleteBucketList(list);
            }
        }
    }
    // Retired panels are deleted explicitly while the page area and the working copy still exist.
    // A deleted window removes itself from its parent, so the page area does not destroy it a
    // second time.
    for (CVMConfigurePanel* panel : retiredPanels) {
        delete panel;
    }
    retiredPanels.clear();
    // The current panel is a child window: the toolkit destroys it; it does not touch the copy.
}

// ---------------------------------------------------------------------------------------------
// Building the window

void CVMConfigureDialog::Init(ICVManager* serviceManager)
{
    // The order matters: the working copy and the online state must be set before BuildWindow,
    // which passes the copy to the first panel and shows the banner when offline. The tree is
    // filled last, once its images and font are in place.
    manager = serviceManager;
    // The unique_ptr takes ownership of the configuration the manager returns and deletes it when
    // another one replaces it.
    workingCopy.reset(manager->GetActiveConfiguration());

    wxSize size = FitToDisplay(wxSize(kDialogWidth, kDialogHeight));
    SetSize(size);
    // The minimum is the fitted size, not the constants; otherwise a small display would get a
    // window that cannot be made small enough for it.
    SetMinSize(size);
    online = manager->IsOnline(true, nullptr);

    BuildWindow();
    BuildImageList();
    wxFont font = tree->GetFont();
    // Small fonts are raised to 10 points and larger ones are kept: 9 becomes 10, 11 stays 11.
    // This comes before the tree is filled because FitToContent measures the labels with the
    // tree's font.
    if (font.GetPointSize() <= 9) {
        font.SetPointSize(10);
        tree->SetFont(font);
    }
    if (IMonitorAppServices* services = GetMonitorAppServices()) {
        services->GetMonitorConfiguration().GetWindowInfo(kWindowSettingsKey, this);
    }
    // The restored geometry may come from a larger display, so the size is fitted once more and
    // changed only when it is too big.
    wxSize placed = GetSize();
    wxSize fitted = FitToDisplay(placed);
    if (fitted != placed) {
        SetSize(fitted);
    }
    RepopulateTree();
    // Cleared only at the very end: until then a reported configuration change is ignored, so it
    // cannot rebuild a half-built window.
    initialising = false;
}

// Stacks the header image, the offline banner if needed, the row with tree and page, and the
// buttons in one vertical sizer. The windows are children of the dialog or of the page area, which
// destroy them.
void CVMConfigureDialog::BuildWindow()
{
    wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticBitmap(this, wxID_ANY, wxBitmap(ImageFromVpm(config_top_vpm))), 0, 0, 0);

    if (!online) {
        wxPanel* banner = new wxPanel(this, wxID_ANY);
        banner->SetBackgroundColour(wxTheColourDatabase->Find("YELLOW"));
        wxBoxSizer* bannerSizer = new wxBoxSizer(wxVERTICAL);
        bannerSizer->Add(CreateStaticText(banner, wxID_ANY,
                                          "Corvane is offline; only a subset of configuration options are available.",
                                          12, 0, 0),
                         0, wxEXPAND | wxALL, 5);
        banner->SetSizer(bannerSizer);
        top->Add(banner, 0, wxEXPAND);
        top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND);
    }

    wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
    wxBoxSizer* treeColumn = new wxBoxSizer(wxVERTICAL);
    tree = new wxTreeCtrl(this, kTreeId, wxDefaultPosition, wxSize(kTreeWidth, kTreeHeight),
                          wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT | wxBORDER_NONE);
    // The proportion stretches the tree downwards only. Without wxEXPAND its width stays at its
    // minimum width, which is why FitToContent widens the tree through SetMinSize.
    treeColumn->Add(tree, 100, 0);
    row->Add(treeColumn, 0, wxEXPAND);
    row->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL), 0, wxEXPAND);
    pageArea =
        new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL | wxBORDER_NONE);
    pageArea->SetScrollRate(10, 10);
    pageSizer = new wxBoxSizer(wxVERTICAL);
    pageArea->SetSizer(pageSizer);
    // A placeholder, so the page area is never without a panel while the window is built. The
    // first RepopulateTree retires it like any other panel.
    currentPanel = new WelcomePanel(pageArea, this, workingCopy.get(), nullptr, nullptr);
    pageSizer->Add(currentPanel, 100, wxEXPAND);
    // The tree column has proportion 0 and this area 100, so all extra width of the window goes to
    // the page.
    row->Add(pageArea, 100, wxEXPAND);
    top->Add(row, 100, wxEXPAND);

    top->Add(new wxStaticLine(this, wxID_ANY), 0, wxEXPAND);
    wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddSpacer(20);
    buttons->AddStretchSpacer();
    okButton = new wxButton(this, wxID_OK, "OK");
    okButton->SetDefault();
    buttons->Add(okButton, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    top->Add(buttons, 0, wxEXPAND);
    SetSizer(top);
}

void CVMConfigureDialog::BuildImageList()
{
    wxImageList* images = new wxImageList(16, 16, true, kLastPageKind);
    for (int kind = kFirstPageKind; kind <= kLastPageKind; ++kind) {
        wxImage icon = PageKindIcon(kind);
        // Every image in the list must have the list's size, so an icon of another size is
        // rescaled before it is added.
        if (icon.GetWidth() != 16 || icon.GetHeight() != 16) {
            icon.Rescale(16, 16, wxIMAGE_QUALITY_HIGH);
        }
        // The position that Add returns is stored for each kind, because list positions start at 0
        // and need not equal the page kind.
        iconIndex[kind] = images->Add(wxBitmap(icon));
    }
    // AssignImageList hands the list to the tree, which deletes it; SetImageList would leave it
    // with the dialog.
    tree->AssignImageList(images);
}

bool CVMConfigureDialog::IsListingBuckets() const
{
    // False before the first lister exists and while offline, as well as after the listing has
    // ended.
    return bucketLister && bucketLister->AsyncThreadRunning();
}

int CVMConfigureDialog::GetIconIndex(int pageKind) const
{
    // The range check protects the array access; -1 tells the tree to show no image.
    return pageKind >= kFirstPageKind && pageKind <= kLastPageKind ? iconIndex[pageKind] : -1;
}

// ---------------------------------------------------------------------------------------------
// The tree

TreeConfigData* CVMConfigureDialog::DataOf(const wxTreeItemId& item) const
{
    // The cast relies on every item's data being a TreeConfigData. The hidden root is added
    // without data, so it gives null here, as an invalid item does; callers must test for that.
    return item.IsOk() ? static_cast<TreeConfigData*>(tree->GetItemData(item)) : nullptr;
}

void CVMConfigureDialog::AddNode(const wxTreeItemId& parent, const ConfigPageNode& node, const wxTreeItemId& after)
{
    // The tree item takes ownership of this object and deletes it with the item. The disk and job
    // inside are plain pointers and must outlive the item.
    TreeConfigData* data = new TreeConfigData(node.kind, node.disk, node.job, node.vault);
    const int image = GetIconIndex(node.kind);
    const wxString label = wxString::FromUTF8(node.label.c_str());
    // A valid after puts the item directly behind that sibling; an invalid one appends it as the
    // last child. The -1 means there is no separate image for the selected state.
    wxTreeItemId item = after.IsOk() ? tree->InsertItem(parent, after, label, image, -1, data)
                                     : tree->AppendItem(parent, label, image, -1, data);
    if (node.kind == kPageAddBucket) {
        // Remembered so that OnBucketList can place found disks just before this entry.
        createBucketItem = item;
    }
    for (const ConfigPageNode& child : node.children) {
        // Children always go in with an invalid after, so they are appended in the order of the
        // node's list.
        AddNode(item, child, wxTreeItemId());
    }
    if (tree->ItemHasChildren(item)) {
        tree->Collapse(item);
    }
}

void CVMConfigureDialog::RepopulateTree()
{
    wxBusyCursor busy;
    tree->Freeze();
    tree->DeleteAllItems();
    // DeleteAllItems has just made the remembered item id stale. AddNode sets it again if the new
    // tree contains that page.
    createBucketItem = wxTreeItemId();
    wxTreeItemId root = tree->AddRoot("ROOT");
    // The callback asks the manager for a disk's vaults while the tree is being built, so this
    // step waits for the service; hence the busy cursor.
    std::vector<ConfigPageNode> nodes = BuildConfigPageTree(
        workingCopy.get(), online, [this](int bucketID) { return manager->GetBackupVaultList(bucketID); });
    for (const ConfigPageNode& node : nodes) {
        AddNode(root, node, wxTreeItemId());
    }
    // An invalid item selects the welcome page. The old panel is only retired, since this rebuild
    // may have been started from one of its own handlers.
    UpdateOptionPanel(wxTreeItemId());
    // The old lister is ended before a new one is created, so at most one exists. A list it has
    // already posted can still arrive.
    bucketLister.reset();
    tree->Thaw();
    if (online) {
        bucketLister.reset(BackgroundBucketLister::Create(manager, this));
        bucketLister->StartAsyncThread(false);
    }
}

void CVMConfigureDialog::OnBucketList(wxCommandEvent& event)
{
    auto* list = static_cast<VelmorList<FoundBucketInfo, VNullMutex>*>(event.GetClientData());
    // From here this handler owns the list, and every path below must free it exactly once.
    // Clearing the event's pointer keeps anything else from reaching it.
    event.SetClientData(nullptr);
    if (list == nullptr) {
        return;
    }
    wxTreeItemId root = tree->GetRootItem();
    if (!root.IsOk()) {
        DeleteBucketList(list);
        return;
    }
    tree->Freeze();
    // A list from a lister that an earlier rebuild stopped may still arrive: the newest list
    // replaces the found disks shown, so none appears twice.
    for (wxTreeItemId child = tree->GetLastChild(root); child.IsOk();) {
        // The previous sibling is fetched before the item may be deleted, because a deleted item
        // can no longer be asked for its neighbours. The selected item is kept, so its page stays
        // on show.
        wxTreeItemId previous = tree->GetPrevSibling(child);
        TreeConfigData* data = DataOf(child);
        if (data != nullptr && data->pageKind == kPageDisconnectedBucket && !tree->IsSelected(child)) {
            tree->Delete(child);
        }
        child = previous;
    }
    wxTreeItemId after = createBucketItem.IsOk() ? tree->GetPrevSibling(createBucketItem) : tree->GetLastChild(root);
    std::vector<FoundBucketPage> pages = FoundBucketPages(*workingCopy, *list);
    // Each page goes in directly behind the same sibling, so they are inserted last to first. For
    // pages A, B, C behind X the tree reads X C, then X B C, then X A B C.
    for (auto page = pages.rbegin(); page != pages.rend(); ++page) {
        // The dialog owns the disk made here, as the tree item holds only a pointer. Entries stay
        // in foundBuckets even when a later list removes their items, because a current or retired
        // panel may still use the disk.
        foundBuckets.emplace_back(page->info->CreateBucketConfig(workingCopy.get()));
        ConfigPageNode node;
        node.kind = kPageDisconnectedBucket;
        node.label = page->label;
        node.disk = foundBuckets.back().get();
        AddNode(root, node, after);
    }
    tree->Thaw();
    DeleteBucketList(list);
    // Called after Thaw and after the items are added, since a new label can be longer than those
    // the tree was sized for.
    FitToContent();
}

// ---------------------------------------------------------------------------------------------
// Panels

CVMConfigurePanel* CVMConfigureDialog::CreatePanelForTreeItem(const wxTreeItemId& item)
{
    TreeConfigData* data = DataOf(item);
    if (data == nullptr || data->pageKind < kFirstPageKind || data->pageKind > kLastPageKind) {
        return new WelcomePanel(pageArea, this, workingCopy.get(), nullptr, nullptr);
    }
    GlobalConfig* config = workingCopy.get();
    switch (data->pageKind) {
    case kPageBucket:
        return new BucketPanel(pageArea, this, config, data->bucket, nullptr);
    case kPageEncryption:
        // The panel depends on the disk's encryption state, not on the page kind alone. The disk
        // is dereferenced without a check, so an encryption item must always carry one.
        switch (EncryptionPanelFor(*data->bucket)) {
        case kEncryptionCompat:
            return new EncryptionCompatPanel(pageArea, this, config, data->bucket, nullptr);
        case kEncryptionCV10:
            return new EncryptionCV10Panel(pageArea, this, config, data->bucket, nullptr);
        case kEncryptionCV20Disabled:
            return new EncryptionCV20DisabledPanel(pageArea, this, config, data->bucket, nullptr);
        case kEncryptionCV20:
            return new EncryptionCV20Panel(pageArea, this, config, data->bucket, nullptr);
        }
        // An encryption state without a case above ends up at the welcome page below.
        break;
    case kPageAddBucket:
        return new AddBucketPanel(pageArea, this, config, nullptr, nullptr);
    case kPageDisconnectedBucket:
        // This disk is one of foundBuckets and not part of the working copy.
        return new DisconnectedBucketPanel(pageArea, this, config, data->bucket, nullptr);
    case kPageSyncFolders:
        return new SyncFolderPanel(pageArea, this, config, data->bucket, nullptr);
    case kPageNetworkDrive:
        return new BucketSettingsPanel(pageArea, this, workingCopy.get(), data->bucket, nullptr);
    case kPageDriveMapping:
        return new DriveMappingPanel(pageArea, this, workingCopy.get(), data->bucket, nullptr);
    case kPagePreviousVersions:
        return new PreviousVersionsPanel(pageArea, this, workingCopy.get(), data->bucket, nullptr);
    case kPageAppSettings:
        return new AppOptionsPanel(pageArea, this, workingCopy.get(), nullptr, nullptr);
    case kPageAccount:
        return new AccountPanel(pageArea, this, workingCopy.get(), nullptr, nullptr);
    case kPageNetworkSettings:
        return new NetworkSettingsPanel(pageArea, this, workingCopy.get(), nullptr, nullptr);
    case kPageBandwidth:
        return new BandwidthLimitingPanel(pageArea, this, workingCopy.get(), nullptr, nullptr);
    case kPageSimpleBackup:
        return new SimpleBackupPanel(pageArea, this, workingCopy.get(), data->bucket);
    case kPageBackupJob:
        return new BackupJobPanel(pageArea, this, workingCopy.get(), data->bucket, data->backupJob);
    case kPageWhatToBackup:
        return new WhatToBackupPanel(pageArea, this, workingCopy.get(), data->bucket, data->backupJob);
    case kPageSchedule:
        return new BackupSchedulePanel(pageArea, this, workingCopy.get(), data->bucket, data->backupJob);
    case kPageBackupOptions:
        return new BackupOptionsPanel(pageArea, this, workingCopy.get(), data->bucket, data->backupJob);
    case kPageBackupVault:
        return new BackupVaultPanel(pageArea, this, workingCopy.get(), data->bucket, data->vaultInfo);
    case kPageDisconnectedVault:
        return new DisconnectedVaultPanel(pageArea, this, workingCopy.get(), data->bucket, data->vaultInfo);
    default:
        break;
    }
    return new WelcomePanel(pageArea, this, config, nullptr, nullptr);
}

void CVMConfigureDialog::UpdateOptionPanel(const wxTreeItemId& item)
{
    // Freezing hides the moment in which the old panel is gone and the new one is not laid out
    // yet. Every way out, including an exception, must call Thaw once.
    Freeze();
    if (currentPanel != nullptr) {
        // Detach takes the panel out of the sizer without destroying it. It remains a hidden child
        // of the page area until it is deleted.
        pageSizer->Detach(currentPanel);
        currentPanel->Hide();
        // The panel is not deleted at once because the switch may come from its own handler, for
        // example through a jump, and that handler still has to return.
        retiredPanels.push_back(currentPanel);
        currentPanel = nullptr;
        // The two latest stay; an older one whose handler still runs (a wizard it opened, during
        // which a configuration change rebuilt the tree) goes with a later rebuild.
        for (auto older = retiredPanels.begin(); retiredPanels.size() > 2 && older + 2 < retiredPanels.end();) {
            // With A, B, C retired, an idle A is deleted and two remain. If A is still running it
            // is skipped, and the loop stops at B because fewer than two newer panels follow it;
            // all three remain.
            if ((*older)->IsRunningAction()) {
                ++older;
                continue;
            }
            delete *older;
            older = retiredPanels.erase(older);
        }
    }
    try {
        currentPanel = CreatePanelForTreeItem(item);
    } catch (...) {
        // At this point currentPanel is null, which is why OnOptionChanging and FitToContent test
        // it.
        Thaw();
        throw;
    }
    pageSizer->Insert(0, currentPanel, 100, wxEXPAND);
    pageArea->Layout();
    // The scrollable extent is recalculated for the new panel; otherwise the scroll bars would
    // still fit the previous page.
    pageArea->FitInside();
    currentPanel->TransferDataToWindow();
    FitToContent();
    Thaw();
}

void CVMConfigureDialog::FitToContent()
{
    // The labels' widths: each level is one indent further right than the level above it.
    int labelsWidth = 0;
    // Collapsed items are measured too, so opening a branch later needs no new fitting.
    wxClientDC dc(tree);
    dc.SetFont(tree->GetFont());
    std::function<void(const wxTreeItemId&, int)> measure = [&](const wxTreeItemId& parent, int level) {
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = tree->GetFirstChild(parent, cookie); child.IsOk();
             child = tree->GetNextChild(parent, cookie)) {
            const int textWidth = dc.GetTextExtent(tree->GetItemText(child)).GetWidth();
            // With an indent of 20 and a 200-pixel label, a top-level item needs 20 + 44 + 200 =
            // 264 pixels; one level deeper it needs 284.
            labelsWidth = std::max(labelsWidth, static_cast<int>((level + 1) * tree->GetIndent()) + kTreeIconRoom +
                                                    textWidth);
            measure(child, level + 1);
        }
    };
    if (tree->GetRootItem().IsOk()) {
        // The root is hidden, so its children count as level 0.
        measure(tree->GetRootItem(), 0);
    }
    // The width stays between 220 and 400: 214 gives 220, 264 stays 264 and 450 gives 400.
    const int treeWidth = std::min(std::max(kTreeWidth, labelsWidth), kTreeWidestWidth);
    bool changed = false;
    if (tree->GetMinSize().GetWidth() != treeWidth) {
        tree->SetMinSize(wxSize(treeWidth, kTreeHeight));
        changed = true;
    }
    if (changed) {
        // The layout must be done before the next step, because a wider tree leaves the page area
        // less room and that room is measured there.
        Layout();
    }
    // The page's own width against the room it has.
    const int missing = (currentPanel != nullptr ? currentPanel->GetBestSize().GetWidth() : 0) -
                        pageArea->GetClientSize().GetWidth();
    // A page that wants 600 pixels in an area of 540 lacks 60, so a window of 780 becomes 840 if
    // the display allows it. What still does not fit is reached by scrolling.
    if (missing > 0) {
        wxSize wanted = FitToDisplay(wxSize(GetSize().GetWidth() + missing, GetSize().GetHeight()));
        if (wanted != GetSize()) {
            SetSize(wanted);
            changed = true;
        }
    }
    if (changed) {
        Layout();
        pageArea->Layout();
        pageArea->FitInside();
    }
}

void CVMConfigureDialog::OnOptionChanging(wxTreeEvent& event)
{
    const wxTreeItemId oldItem = event.GetOldItem();
    // Without an old item, as for the first selection after a rebuild, there is no page to leave
    // and nothing is checked.
    if (!oldItem.IsOk() || oldItem == event.GetItem() || currentPanel == nullptr) {
        return;
    }
    // Validate runs first, so invalid input is not written to the working copy. If either step
    // fails, the veto keeps the old item selected and its panel on show.
    if (!currentPanel->Validate() || !currentPanel->TransferDataFromWindow()) {
        event.Veto();
    }
}

void CVMConfigureDialog::OnOptionChanged(wxTreeEvent& event)
{
    // Selecting the same item again must not rebuild its panel, which would replace the controls
    // the user is working with.
    if (event.GetItem() != event.GetOldItem()) {
        UpdateOptionPanel(event.GetItem());
    }
}

void CVMConfigureDialog::OnActivate(wxActivateEvent& event)
{
    // The button is still null if the window is activated before BuildWindow has created it.
    if (event.GetActive() && okButton != nullptr) {
        okButton->SetFocus();
    }
    // Skip lets the dialog's normal activation handling run as well.
    event.Skip();
}

// ---------------------------------------------------------------------------------------------
// Finding items and jumping

wxTreeItemId CVMConfigureDialog::GetTreeItemForPanel(const wxTreeItemId& start, int pageKind) const
{
    if (!start.IsOk()) {
        return wxTreeItemId();
    }
    // Searches depth first and tests the start item before its children, so the first match in
    // tree order wins. An item can therefore be its own result.
    TreeConfigData* data = DataOf(start);
    if (data != nullptr && data->pageKind == pageKind) {
        return start;
    }
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(start, cookie); child.IsOk();
         child = tree->GetNextChild(start, cookie)) {
        wxTreeItemId found = GetTreeItemForPanel(child, pageKind);
        if (found.IsOk()) {
            return found;
        }
    }
    return wxTreeItemId();
}

wxTreeItemId CVMConfigureDialog::GetTreeItemForBucket(BucketConfig* disk) const
{
    // Only the items directly under the root are compared, and by pointer: the disk must be the
    // very object the tree was built with, not a copy with the same id. Deeper items name the same
    // disk but are not its own entry.
    wxTreeItemId root = tree->GetRootItem();
    if (!root.IsOk()) {
        return wxTreeItemId();
    }
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(root, cookie); child.IsOk();
         child = tree->GetNextChild(root, cookie)) {
        TreeConfigData* data = DataOf(child);
        if (data != nullptr && data->bucket == disk) {
            return child;
        }
    }
    return wxTreeItemId();
}

wxTreeItemId CVMConfigureDialog::GetAutomaticBackupItemForBucket(BucketConfig* disk) const
{
    wxTreeItemId diskItem = GetTreeItemForBucket(disk);
    if (!diskItem.IsOk()) {
        return wxTreeItemId();
    }
    // Only direct children of the disk's item are looked at, and the first of either kind in tree
    // order is returned.
    wxTreeItemIdValue cookie;
    for (wxTreeItemId child = tree->GetFirstChild(diskItem, cookie); child.IsOk();
         child = tree->GetNextChild(diskItem, cookie)) {
        TreeConfigData* data = DataOf(child);
        if (data != nullptr && (data->pageKind == kPageSimpleBackup || data->pageKind == kPageBackupVault)) {
            return child;
        }
    }
    return wxTreeItemId();
}

wxTreeItemId CVMConfigureDialog::GetTreeItemForBackupJob(BackupJobConfig* job) const
{
    // A file-by-file job stands under "Simple Backup", which is under "Network Drive", and a
    // vault job under its vault's item, one of several beside it: every list a job can stand in
    // is looked at, not only the first list right under the disk, which never held the
    // file-by-file jobs.
    wxTreeItemId diskItem = GetTreeItemForBucket(job->parent);
    if (!diskItem.IsOk()) {
        return wxTreeItemId();
    }
    auto jobIn = [&](const wxTreeItemId& listing) {
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = tree->GetFirstChild(listing, cookie); child.IsOk();
             child = tree->GetNextChild(listing, cookie)) {
            TreeConfigData* data = DataOf(child);
            // Jobs are compared by id, unlike disks. Only direct children of the list are tested,
            // so the result is the job's own item and not one of the pages below it that carry the
            // same job.
            if (data != nullptr && data->backupJob != nullptr &&
                data->backupJob->backupJobID.value == job->backupJobID.value) {
                return child;
            }
        }
        return wxTreeItemId();
    };
    std::function<wxTreeItemId(const wxTreeItemId&)> search = [&](const wxTreeItemId& parent) {
        wxTreeItemIdValue cookie;
        for (wxTreeItemId child = tree->GetFirstChild(parent, cookie); child.IsOk();
             child = tree->GetNextChild(parent, cookie)) {
            TreeConfigData* data = DataOf(child);
            if (data == nullptr) {
                continue;
            }
            wxTreeItemId found;
            if (data->pageKind == kPageSimpleBackup || data->pageKind == kPageBackupVault) {
                found = jobIn(child);
            } else if (data->pageKind == kPageNetworkDrive) {
                // Only this kind of item is searched further down; it can hold a list of its own.
                found = search(child);
            }
            if (found.IsOk()) {
                return found;
            }
        }
        return wxTreeItemId();
    };
    return search(diskItem);
}

void CVMConfigureDialog::JumpTo(int pageKind, int bucketID, int backupJobID)
{
    if (pageKind == kPageAny) {
        return;
    }
    wxTreeItemId target;
    // With a disk id of 0 the whole tree is searched and the job id is ignored.
    if (bucketID != 0) {
        BucketConfig* disk = workingCopy->GetBucketConfigByID(bucketID);
        if (disk == nullptr) {
            return;
        }
        wxTreeItemId start;
        if (backupJobID != 0) {
            BackupJobConfig* job = disk->GetBackupJobConfigByID(backupJobID);
            if (job == nullptr) {
                return;
            }
            start = GetTreeItemForBackupJob(job);
        } else {
            start = GetTreeItemForBucket(disk);
        }
        if (!start.IsOk()) {
            return;
        }
        // The search is limited to the part of the tree under the disk or job. For kPageSchedule,
        // disk 7 and job 3, it finds the schedule page of that job and not that of another one.
        target = GetTreeItemForPanel(start, pageKind);
    } else {
        target = GetTreeItemForPanel(tree->GetRootItem(), pageKind);
    }
    if (target.IsOk()) {
        // Selecting sends the same events as a click: OnOptionChanging can refuse the change if
        // the current page is not valid, and OnOptionChanged replaces the panel.
        tree->SelectItem(target);
        tree->Expand(target);
    }
}

void CVMConfigureDialog::JumpToBucketPanel(int bucketID)
{
    BucketConfig* disk = workingCopy->GetBucketConfigByID(bucketID);
    // An unknown id must not reach the search: a null disk would match the first top-level item
    // that carries no disk.
    wxTreeItemId item = disk != nullptr ? GetTreeItemForBucket(disk) : wxTreeItemId();
    if (item.IsOk()) {
        tree->SelectItem(item);
    }
}

void CVMConfigureDialog::JumpToBucketBackupPanel(int bucketID, int backupJobID)
{
    BucketConfig* disk = workingCopy->GetBucketConfigByID(bucketID);
    // Each step runs only if the one before found something, so an unknown disk or job leaves the
    // selection as it is.
    BackupJobConfig* job = disk != nullptr ? disk->GetBackupJobConfigByID(backupJobID) : nullptr;
    wxTreeItemId item = job != nullptr ? GetTreeItemForBackupJob(job) : wxTreeItemId();
    if (item.IsOk()) {
        tree->SelectItem(item);
    }
}
