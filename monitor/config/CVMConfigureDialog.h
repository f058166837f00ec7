// CVMConfigureDialog: the monitor's window for viewing and changing the whole configuration of the
// connected service: a tree of pages on the left, the selected page's panel on the right.
//
// The window never edits the service's configuration directly. Init takes a private working copy
// of the service's active configuration; every panel edits that copy; OK (through the main
// window's PersistConfigChanges) or an immediate action applies it through ICVManager. The tree is
// built from the working copy, the vaults the service lists for each disk and the disks the
// account holds that are not configured (ConfigPageTree.h decides what goes where).
//
// Life of a working copy:
//   Init ──> copy 1 ──(panels edit it)──> PersistConfigChanges: Reconfigure(copy of copy 1 with
//   its marks), then the marks of copy 1 are cleared, so a later apply sends nothing stale
//   ──> the service reports the change ──> OnConfigurationChanged: copy 2 replaces copy 1, which
//   is kept aside until copy 3 replaces copy 2 (a panel retired in between may still point into
//   it) ──> the tree is rebuilt and the bookmarked page selected again.
//
// End codes: wxID_OK (OK after the page validated and the service took the edits; a layout
// upgrade that was started): the caller applies the working copy with PersistConfigChanges(0, 0,
// 0), which then sends only what is still marked. An OK whose apply the service refuses shows
// the error and leaves the window open with the edits. wxID_CANCEL (Cancel; an
// action that found the connection to the service lost): nothing is applied. wxID_SETUP (the
// configuration was erased by Logout): the caller runs the first-time setup wizard.
//
// Threads: everything on the user-interface thread; each manager call blocks it until the
// service answers. The background disk lister calls the manager on its own thread and posts its
// list back as one event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/scrolwin.h>
#include <wx/treectrl.h>

#include "BackupVaultInfo.h"
#include "CStrMgr.h"
#include "ConfigPageTree.h"

class BackgroundBucketLister;
class BackupJobConfig;
class BucketConfig;
class CVException;
class CVMConfigurePanel;
class GlobalConfig;
class ICVManager;
class wxButton;

// The data of every tree item but the hidden root (owned by its item).
class TreeConfigData : public wxTreeItemData {
public:
    TreeConfigData(int kind, BucketConfig* disk, BackupJobConfig* job, const BackupVaultInfo& vault)
        : pageKind(kind), bucket(disk), backupJob(job), vaultInfo(vault)
    {
    }

    int pageKind;                // OptionPages
    BucketConfig* bucket;        // not owned: in the working copy, or a found disk (kind 17)
    BackupJobConfig* backupJob;  // not owned: set for kinds 12 to 15
    BackupVaultInfo vaultInfo;   // empty unless the item is a vault
};

class CVMConfigureDialog : public wxDialog {
public:
    // The tree's control id.
    static const int kTreeId = 10077;

    // A new dialog (the caller owns and deletes it); Init must follow before it is shown.
    static CVMConfigureDialog* Create(wxWindow* parent, wxWindowID id, const wxString& title,
                                      const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                                      long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                                      const wxString& name = "dialogBox");
    // Saves the window geometry, stops the disk lister and frees the panels and copies.
    ~CVMConfigureDialog() override;

    // Binds the manager (not owned), takes the working copy, builds the window and the tree. A
    // CVException from the manager is passed on.
    void Init(ICVManager* manager);

    // The tree and the page area -------------------------------------------------------------
    // Rebuilds the tree from the working copy, shows the welcome page, restarts the disk lister.
    void RepopulateTree();
    // A new panel for the item's page (the caller owns it); the welcome page for an invalid item,
    // one without data or of an unknown kind.
    virtual CVMConfigurePanel* CreatePanelForTreeItem(const wxTreeItemId& item);
    // Retires the current panel and shows a new one for the item.
    void UpdateOptionPanel(const wxTreeItemId& item);

    // Selects a page by (kind, disk id, job id); nothing found: nothing changes.
    void JumpTo(int pageKind, int bucketID, int backupJobID);
    void JumpToBucketPanel(int bucketID);
    void JumpToBucketBackupPanel(int bucketID, int backupJobID);
    // Tree searches; each answers an invalid id when nothing matches.
    wxTreeItemId GetTreeItemForPanel(const wxTreeItemId& start, int pageKind) const;
    wxTreeItemId GetTreeItemForBucket(BucketConfig* disk) const;
    wxTreeItemId GetAutomaticBackupItemForBucket(BucketConfig* disk) const;
    wxTreeItemId GetTreeItemForBackupJob(BackupJobConfig* job) const;

    // Applying and following the service ------------------------------------------------------
    // Sends a copy of the working copy when it reports itself modified (the bookmark then becomes
    // the three values, and the working copy's marks are cleared once the service took it), and
    // always asks the service to save its settings file. A CVException is passed on.
    void PersistConfigChanges(int pageKind, int bucketID, int backupJobID);
    // The service reported a configuration change: a copy of config (not owned; null: the
    // manager's active configuration) replaces the working copy, which is not applied; the tree
    // is rebuilt and the bookmarked page selected. Ignored while closing or initialising.
    void OnConfigurationChanged(const GlobalConfig* config);
    // For panels whose own action changed the service's configuration behind the working copy:
    // applies the pending edits first (as the immediate actions do), then reloads from the
    // service. False when the apply step stopped it (the dialog may have ended).
    bool ReloadConfiguration();
    void SetBookMarkForBackupJump(BackupJobConfig* job, int backupJobID);

    // Immediate actions: each applies pending edits first; a lost connection ends the dialog
    // with wxID_CANCEL and no message. Failures are shown (or logged) here, never thrown.
    void AddBucket(BucketConfig* disk);
    // True when the service removed the disk; a refusal is shown (nothing else follows it).
    bool RemoveBucket(BucketConfig* disk);
    void UpgradeBucket(BucketConfig* disk, const char* bucketName, bool highSecurity, const char* password,
                       bool encryptFileNames, bool deleteOldDisk);
    // Takes over job (new, not yet in any disk): once the apply step succeeded the disk owns it.
    // True when the service took the job.
    bool CreateBackupJobWithConfig(BucketConfig* disk, BackupJobConfig* job, int jobKind);
    void CreateBackupJob(BucketConfig* disk, const char* name, int jobKind);
    void RemoveBackupJob(BackupJobConfig* job);
    void ManageLegacyKeys(BucketConfig* disk);
    // The apply step of the immediate actions, for pages whose action the window does not
    // carry out itself: true when it succeeded; otherwise the failure was handled (the dialog
    // ended, or the box shown) and the action must stop.
    bool ApplyBeforeAction();
    // Shows the page of the disk with this id: at once when the working copy has it, otherwise
    // once the service's report of the change has brought it in.
    void ShowBucketPanelWhenConfigured(int bucketID);
    // Takes over a disk a page removed from the working copy: the tree's items and retired
    // panels still name it until the service's change rebuilds them, so it lives as long as
    // the window.
    void KeepRemovedBucket(BucketConfig* disk);
    void Logout();
    // Ends the modal run with code (a dialog not shown modally keeps the code as its return code);
    // pages end it as cancelled when their own action found the service gone.
    void EndDialog(int code);

    // What panels and tests read ---------------------------------------------------------------
    ICVManager* GetManager() const { return manager; }
    GlobalConfig* GetWorkingConfiguration() const { return workingCopy.get(); }
    bool IsServiceOnline() const { return online; }
    wxTreeCtrl* GetTree() const { return tree; }
    // The window that holds the current panel: the parent of every panel.
    wxScrolledWindow* GetPageArea() const { return pageArea; }
    CVMConfigurePanel* GetCurrentPanel() const { return currentPanel; }
    size_t GetRetiredPanelCount() const { return retiredPanels.size(); }
    int GetIconIndex(int pageKind) const;
    // True while the background listing of the account's disks runs.
    bool IsListingBuckets() const;
    void GetBookmark(int& pageKind, int& bucketID, int& backupJobID) const
    {
        pageKind = bookmarkPage;
        bucketID = bookmarkBucket;
        backupJobID = bookmarkJob;
    }

protected:
    CVMConfigureDialog();

    void OnOK(wxCommandEvent& event);
    void OnOptionChanging(wxTreeEvent& event);
    void OnOptionChanged(wxTreeEvent& event);
    void OnActivate(wxActivateEvent& event);
    void OnBucketList(wxCommandEvent& event);

private:
    void BuildWindow();
    void BuildImageList();
    void AddNode(const wxTreeItemId& parent, const ConfigPageNode& node, const wxTreeItemId& after);
    // PersistConfigChanges without the save: the marked edits reach the service, or the
    // refusal is thrown.
    void SendEdits(int pageKind, int bucketID, int backupJobID);
    // ApplyBeforeAction, with the save (save true) or without it.
    bool ApplyOrSay(bool save);
    TreeConfigData* DataOf(const wxTreeItemId& item) const;
    // Widens the tree until its longest label shows whole, and the window (within the screen)
    // until the current page needs no sideways scrolling: the pages and labels of a desktop's
    // fonts can be wider than the window's usual size.
    void FitToContent();

    ICVManager* manager = nullptr;
    std::unique_ptr<GlobalConfig> workingCopy;
    std::unique_ptr<GlobalConfig> previousWorkingCopy;
    bool online = false;
    wxTreeCtrl* tree = nullptr;
    wxScrolledWindow* pageArea = nullptr;
    wxBoxSizer* pageSizer = nullptr;
    CVMConfigurePanel* currentPanel = nullptr;
    // Hidden former panels, owned: the two latest, and older ones whose handler still runs.
    std::vector<CVMConfigurePanel*> retiredPanels;
    wxButton* okButton = nullptr;
    wxTreeItemId createBucketItem;
    std::unique_ptr<BackgroundBucketLister> bucketLister;
    std::vector<std::unique_ptr<BucketConfig>> foundBuckets;    // kept for the dialog's life
    std::vector<std::unique_ptr<BucketConfig>> removedBuckets;  // kept for the dialog's life
    bool closing = false;
    bool initialising = true;
    int bookmarkPage = 0;
    int bookmarkBucket = 0;
    int bookmarkJob = 0;
    int iconIndex[kLastPageKind + 1] = {};

    wxDECLARE_EVENT_TABLE();
};
