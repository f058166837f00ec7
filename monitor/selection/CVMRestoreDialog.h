// CVMRestoreDialog: the common body of the restore dialogs (restore from a backup vault, restore
// from the network drive). A folder tree and a file list side by side, under them the restore
// list (what will be restored, and where to), its totals line and the buttons. A subclass builds
// the top row (where to restore from, where to) and decides through six virtual operations what
// the tree and the file list show and what the two add buttons put into the restore list.
//
// The tree is filled lazily: a folder node holds one placeholder child ("/--PLACEHOLDER--/")
// until it is first expanded; only then are its sub-folders asked of the service, so a node is
// listed once however often it is expanded again.
//
// The restore list (RestoreFileList) is built beside the rows: every added folder or file takes
// the next selection index, its row and its list entries share that index, and removing a row
// removes exactly the entries it added. GetRestoreList hands the list over with the chosen
// options; a dialog that is cancelled deletes it.
//
// Where the service runs (SetServicePlacement, before Init) decides how a destination folder is
// picked (the service's own folders when it is reached through the relay, this machine's folder
// dialog otherwise) and which owner the restored files get (RestoreDefaultOwner).
//
// Lifetime: constructed, Init (false: the disk is not in the service's settings; destroy without
// showing), shown modally, GetRestoreList after wxID_OK, destroyed; the destructor keeps the
// geometry under "restore" and the column widths under "restore.filelist" and
// "restore.restorelist". Controls belong to the toolkit's window tree.
//
// Threads: user-interface thread only; every manager call blocks it until the service answers
// (listings wait longer than other calls). Exceptions of the listings are not caught here: they
// leave the handler for the application's handler, or the caller of Init.
#pragma once

#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include "CStrMgr.h"
#include "RestoreDialogLogic.h"
#include "VelmorArray.h"

class BucketConfig;
class DirectoryEntry;
class GlobalConfig;
class ICVManager;
class RestoreFileList;

// The full path of a folder node; placeholder nodes carry none.
class RestoreTreeData : public wxTreeItemData {
public:
    explicit RestoreTreeData(const char* path) : path(path) {}
    CStr path;
};

// How the dialog reaches the service. The safe answers are the defaults: a service elsewhere,
// reached through the relay.
struct RestoreServicePlacement {
    bool throughGateway = true;
    bool serviceInProcess = false;
};

class CVMRestoreDialog : public wxDialog {
public:
    enum RestoreType { kMostRecent = 0, kAsOfBackup = 1, kDeletedAndPrevious = 2 };
    enum RestoreDestination { kOriginalLocation = 0, kNamedFolder = 1, kOriginalOnDisk = 2 };

    static const char* const kPlaceholderLabel;

    CVMRestoreDialog(wxWindow* parent, int id, const wxString& title, const wxPoint& pos = wxDefaultPosition,
                     const wxSize& size = wxSize(864, 550), long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                     const wxString& name = "dialogBox");
    ~CVMRestoreDialog() override;

    void SetServicePlacement(const RestoreServicePlacement& placement) { servicePlacement = placement; }

    // Reads the service's settings and platform, builds the controls and the root. False, with
    // nothing built, when the disk is not in the service's settings. manager is not owned.
    bool Init(ICVManager* manager, int bucketID);

    // Hands the list over with the chosen options; the caller owns it. Once, after wxID_OK.
    RestoreFileList* GetRestoreList();

    // The checked radio of each group (1 first, then 0, then 2); xNotImplemented when none is.
    RestoreType GetRestoreType();
    RestoreDestination GetRestoreDestination();

    // Lets the user pick the destination folder into restoreToText; true when one was picked.
    bool BrowseRestoreFolder();
    // False only when the destination is a network share of a Windows service that could not be
    // reached and the user gave up.
    bool ConnectIfNetworkShare(CStr path);

    // Rows and totals (the restore list side).
    void AddRestoreItem(const char* item, const char* destination, bool isFolder, int index, int fileCount,
                        int64_t totalSize);
    void UpdateRestoreTotals();

    // For tests and the main window: the controls and what the dialog holds.
    wxTreeCtrl* Tree() { return treeCtrl; }
    wxListView* FileList() { return fileList; }
    wxListView* RestoreListCtrl() { return restoreListCtrl; }
    wxStaticText* TotalsText() { return totalsText; }
    wxButton* StartRestoreButton() { return startRestoreButton; }
    wxButton* RemoveButton() { return removeButton; }
    wxButton* AddFolderButton() { return addFolderButton; }
    wxTextCtrl* RestoreToText() { return restoreToText; }
    const RestoreFileList* PendingRestoreList() const { return restoreList; }
    BackupFileOptions GetRestoreOptions() const { return restoreOptions; }
    const RestoreFileListData* FileRow(long row) const;

    // Event handlers of the base.
    void OnNodeExpand(wxTreeEvent& event);
    void OnNodeSelectEvent(wxTreeEvent& event) { OnNodeSelect(event); }
    void OnRestoreFolderEvent(wxCommandEvent& event) { OnRestoreFolder(event); }
    void OnRestoreFileEvent(wxCommandEvent& event) { OnRestoreFile(event); }
    void OnRemoveRestore(wxCommandEvent& event);
    void OnFileListColumnClick(wxListEvent& event);
    void OnFileListDoubleClick(wxListEvent& event);
    void OnBrowseRestoreFolder(wxCommandEvent& event);
    void OnRestoreOptions(wxCommandEvent& event);

protected:
    // ---- What a subclass decides (see the file comment)
    virtual void InitFromAndToControls(wxSizer* row) = 0;
    virtual void OnNodeSelect(wxTreeEvent& event) = 0;
    virtual void OnRestoreFolder(wxCommandEvent& event) = 0;
    virtual void OnRestoreFile(wxCommandEvent& event) = 0;
    virtual void FillViews(const wxTreeItemId& node, bool fillTree, bool fillFiles) = 0;
    virtual void CreateRoot() = 0;

    // The heading of the file list's time column: a file's modification time here; a dialog
    // that lists backed-up copies names it after that.
    virtual const char* TimeColumnLabel() const { return "Modified"; }

    // ---- For the subclasses
    void AddFileListItem(const char* path, DirectoryEntry* entry, bool hasResourceFork);
    bool IsPlaceHolderNode(const wxTreeItemId& node);
    wxTreeItemId CreateSubNode(const wxTreeItemId& parent, const char* path);
    void AddPlaceholder(const wxTreeItemId& node);
    void FillViewsClearExisting(const wxTreeItemId& node, bool isPlaceholderNode, bool fillTree, bool fillFiles);
    void ClearFileRows();
    void RefreshFileList();
    void TryRestoreDirTreePath(CStr& path, bool expand);
    static int wxCALLBACK FileListCompareFunction(wxIntPtr item1, wxIntPtr item2, wxIntPtr data);
    // The path of a node's data; empty for a node without data.
    CStr NodePath(const wxTreeItemId& node);
    // The row of the "restore to" box that names a folder: its radio (the first of the group, and
    // chosen), restoreToText and a Browse button, returned through `browse`. The caller adds it.
    wxBoxSizer* CreateNamedFolderRow(const wxString& label, int radioId, int textId, int browseId, wxButton** browse);
    // False, after telling the user to pick some, when no file of the file list is selected.
    bool AnyFileSelected();
    // Tells the user which items an add left out and why (`why` leads the message); nothing
    // when none was left out.
    void ReportItemsNotAdded(const std::vector<std::string>& items, const std::string& why);

    ICVManager* manager = nullptr;
    int platform = 2;
    GlobalConfig* activeConfig = nullptr;
    BucketConfig* bucketConfig = nullptr;
    int bucketID = 0;
    wxButton* removeButton = nullptr;
    wxButton* startRestoreButton = nullptr;
    wxTreeCtrl* treeCtrl = nullptr;
    wxListView* fileList = nullptr;
    wxListView* restoreListCtrl = nullptr;
    wxTextCtrl* restoreToText = nullptr;
    wxButton* addFolderButton = nullptr;
    wxStaticText* totalsText = nullptr;
    VelmorArrayLAS<RestoreFileListData> fileRows;
    RestoreFileList* restoreList = nullptr;
    int restoreIndex = 0;
    CStr autoRestoreLocation;
    int sortColumn = 0;
    int previousSortColumn = 0;
    bool sortAscending = true;
    CStr selectedTreePath;
    bool selectedTreePathExpanded = false;
    BackupFileOptions restoreOptions = static_cast<BackupFileOptions>(0);
    wxRadioButton* sourceRadios[3] = {nullptr, nullptr, nullptr};
    wxRadioButton* destinationRadios[3] = {nullptr, nullptr, nullptr};
    RestoreServicePlacement servicePlacement;

private:
    void InitControls();

    wxDECLARE_EVENT_TABLE();
};
