// CVMBackupSelectionDialog: the modal dialog in which the user chooses what one backup job
// covers. It holds no selection rules: the service's selection controller, reached through
// BackupSelectionProxy, owns the model, evaluates every rule and tells this dialog what to show
// (the dialog is its IBackupSelectionView); the dialog hands every user action to it.
//
// Use: construct (800 x 600), Init(manager, job), optionally SetDefaultTreeNodePath, ShowModal,
// and after wxID_OK take the edited job from CreateBackupJobConfig.
//
// Two activities move the service's news into the dialog:
//
//     worker "BackupSelectionDialogThink":  wait (wake-up or interval) -> ThinkBackground (fetch
//         and queue the view calls) -> interval bookkeeping (SelectionPollCadence) -> wait ...
//     foreground timer (100 ms, UI thread):  ThinkForeground (replay the queued view calls on
//         this dialog) -> repaint the file types list when it changed
//
// A failed fetch ends the worker (reported as "Background operation failed"); the dialog stays
// open without news. A failed replay ends the dialog with wxID_CANCEL and tells the application
// that the service was taken over (111 anywhere in the failure) or lost (110 or 135).
//
// Threads: everything runs on the user-interface thread except the worker, which only fetches
// and does the interval bookkeeping. The two share the proxy's locked queue and the cadence's
// atomics.
#pragma once

#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/timer.h>
#include <wx/treectrl.h>

#include "AsyncThread.h"
#include "BackupSelectionPanel.h"
#include "BackupSelectionView.h"
#include "CStrMgr.h"
#include "SelectionPollCadence.h"
#include "SelectionTreeImages.h"

class AddNetworkSharePanel;
class BackupJobConfig;
class CheckTreeCtrl;
class ChildFolderPanel;
class ExcludedFolderPanel;
class FileTypesList;
class ICVManager;
class IBackupSelectionController;
class InformationPanel;
class SelectedFileList;
class UpdateNetworkSharePanel;
class VelmorStringArray;
class wxStaticText;

// The record behind every tree item except placeholders; the tree owns it as the item's data.
class FolderTreeNode : public wxTreeItemData {
public:
    FolderTreeNode(int nodeID, BackupNodeType type, const char* path, BackupNodeCheckState checkState,
                   FolderIconType folderIconType, const char* data);

    int nodeID;
    BackupNodeType type;
    BackupNodeCheckState checkState;
    FolderIconType folderIconType;
    CStr path;
    CStr data;
};

// What the dialog tells the application when a replay fails because the service is gone.
struct SelectionServiceLossHandlers {
    std::function<void()> invalidateStolenManager;
    std::function<void(bool quiet, bool force)> invalidateManagerHandle;
};

class CVMBackupSelectionDialog : public wxDialog,
                                 public IBackupSelectionView,
                                 public IBackupOptionsHost,
                                 public AsyncThread {
public:
    static constexpr const char* kPlaceholderText = "/--PLACEHOLDER--/";

    CVMBackupSelectionDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                             const wxPoint& position = wxDefaultPosition, const wxSize& size = wxSize(800, 600),
                             long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, const wxString& name = "dialogBox");
    // Stops the worker, remembers the open top-level node, the geometry and the column widths,
    // and deletes the controller (a dialog whose Init failed is destroyed safely).
    ~CVMBackupSelectionDialog() override;

    // Builds the dialog for the job (only read: the controller works on a copy), starts the
    // controller, the timer and the worker. A failure of the manager or the service leaves Init;
    // the caller then destroys the dialog without showing it.
    void Init(ICVManager* manager, BackupJobConfig* job);
    // The folder to open first instead of the remembered top-level node.
    void SetDefaultTreeNodePath(const char* path) { m_DefaultTreeNodePath = path != nullptr ? path : ""; }
    // A new job built by the service from the user's choices, owned by the caller; a changed
    // share login is saved first. Failures reach the caller.
    BackupJobConfig* CreateBackupJobConfig();
    // The service's network drive targets of the job's settings tree, for this platform.
    static VelmorStringArray* GetMountPaths(BackupJobConfig* job);

    // IBackupOptionsHost
    int GetSelectedNodeID() override;
    void Overdrive() override;

    // IBackupSelectionView (replayed on the user-interface thread)
    int AddFolderTreeNode(int nodeID, int parentID, BackupNodeType type, const char* name, const char* path,
                          bool placeholder, BackupNodeCheckState checkState, FolderIconType folderType,
                          const char* data) override;
    void AddFile(const char* filename, int64_t size, BackupFileIncludeState state) override;
    void AddFiles(VFoundBackupFileList& files) override;
    void ExpandDefaultTreeNode() override;
    void SelectTreeNode(int nodeID) override;
    void SetBackupView(BackupViewType view) override;
    void SetBackupOptionsExcludedReason(BackupNodeCheckState reason) override;
    void SetBackupOptionsIncludeType(IncludeTypeSetting includeType, bool includeSubdirs) override;
    void SetBackupOptionsExcludeFolder(bool excluded) override;
    void SetBackupOptionsNetworkShareLogin(const char* username, const char* password) override;
    void CollapseToPlaceholder(int nodeID) override;
    void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) override;
    void SetFileCheckState(const char* filename, BackupFileIncludeState state) override;
    void UpdateFileTypeCount(const char* key, int count, int64_t size, VelmorStringArray* extensions) override;
    void UpdateFileTypeChecked(const char* key, FileTypeCheckState state) override;
    void ClearFileList() override;
    void ClearTypesList() override;
    void DisplayErrorMessage(const char* message, const char* caption) override;

    // Tree helpers.
    int GetIconIndexForNode(BackupNodeType type, BackupNodeCheckState state, FolderIconType iconType) const;
    bool IsPlaceHolderNode(const wxTreeItemId& item) const;
    FolderTreeNode* GetTreeNodeData(const wxTreeItemId& item) const;
    FolderTreeNode* GetSelectedTreeNodeData() const;
    void RemoveChildrenFromHash(const wxTreeItemId& item);
    FolderTreeNode* LookupNode(int nodeID) const;

    // Network shares.
    bool IsNetworkShareNodeSelected();
    void SaveNetworkShareCredentials(const char* username, const char* password);
    bool TryAddNetworkShare(const char* path, CStr& username, const char* password);
    bool TestImpersonateNetworkUser(const char* path, const char* username, const char* password);

    // Handlers.
    void OnFolderNodeExpand(wxTreeEvent& event);
    void OnNodeSelect(wxTreeEvent& event);
    void OnNodeBeforeSelect(wxTreeEvent& event);
    void OnNodeChecked(wxTreeEvent& event);
    void OnFileChecked(wxListEvent& event);
    void OnFileTypeChecked(wxListEvent& event);
    void OnBackupOptionChanged(wxCommandEvent& event);
    void OnFolderExcludedChanged(wxCommandEvent& event);
    void OnUpdateTimer(wxTimerEvent& event);
    void OnAddNetworkShare(wxCommandEvent& event);
    void OnUpdateNetworkShare(wxCommandEvent& event);

    void ShutdownAsyncThread() override;

    // The windows, for the tests.
    CheckTreeCtrl* Tree() { return m_Tree; }
    SelectedFileList* FileList() { return m_FileList; }
    FileTypesList* FileTypes() { return m_FileTypes; }
    BackupSelectionPanel* FolderOptions() { return m_FolderOptions; }
    InformationPanel* Information() { return m_Information; }
    AddNetworkSharePanel* AddSharePanel() { return m_AddShare; }
    UpdateNetworkSharePanel* ShareLoginPanel() { return m_ShareLogin; }
    ChildFolderPanel* ChildFolder() { return m_ChildFolder; }
    ExcludedFolderPanel* ExcludedFolder() { return m_ExcludedFolder; }
    wxWindow* CurrentPanel() { return m_CurrentPanel; }
    wxStaticText* FileTypesLabel() { return m_FileTypesLabel; }
    bool FileTypesShown() const { return m_FileTypesShown; }
    IBackupSelectionController* Controller() { return m_Controller; }
    const SelectionPollCadence& Cadence() const { return m_Cadence; }
    wxTreeItemId TopLevelItem(BackupNodeType type) const;

    // The worker's latest rounds (up to 1000), as the tests read them: the wait each made and
    // whether it was woken.
    struct ThinkRound {
        int intervalMs;
        bool woken;
    };
    std::vector<ThinkRound> ThinkRoundsForTesting();

    // For tests only: makes the controller in place of BackupSelectionProxy::Create (empty: the
    // proxy again); the dialog owns what it returns. Returns the factory it replaced.
    using ControllerFactory = std::function<IBackupSelectionController*()>;
    static ControllerFactory SetControllerFactoryForTesting(ControllerFactory factory);
    // For tests only: replaces the application's handlers of a lost service (empty members: the
    // application object's own).
    static SelectionServiceLossHandlers SetServiceLossHandlersForTesting(SelectionServiceLossHandlers handlers);

protected:
    void ExecuteAsyncThread() override;

private:
    void BuildWindows(ICVManager* manager, BackupJobConfig* job);
    void ShowView(wxWindow* panel);
    void HandleForegroundFailure(const CVException& failure);

    ICVManager* m_Manager = nullptr;
    int m_Platform = 0;
    IBackupSelectionController* m_Controller = nullptr;
    CStr m_DefaultTreeNodePath;
    CheckTreeCtrl* m_Tree = nullptr;
    SelectedFileList* m_FileList = nullptr;
    wxSizer* m_OptionColumn = nullptr;
    wxSizer* m_SelectedFilesSection = nullptr;
    UpdateNetworkSharePanel* m_ShareLogin = nullptr;
    BackupSelectionPanel* m_FolderOptions = nullptr;
    InformationPanel* m_Information = nullptr;
    AddNetworkSharePanel* m_AddShare = nullptr;
    ChildFolderPanel* m_ChildFolder = nullptr;
    ExcludedFolderPanel* m_ExcludedFolder = nullptr;
    wxWindow* m_CurrentPanel = nullptr;
    FileTypesList* m_FileTypes = nullptr;
    wxSizer* m_FileTypesSection = nullptr;
    wxStaticText* m_FileTypesLabel = nullptr;
    wxTimer m_ForegroundTimer;
    bool m_InForegroundThink = false;
    bool m_FileTypesShown = false;
    SelectionPollCadence m_Cadence;
    wxTreeItemId m_TopLevelItems[4];                             // the items of the node types 1 to 4
    std::unordered_map<int, FolderTreeNode*> m_FolderTreeNodes;  // not owning: the tree owns them
    SelectionTreeImages m_Images;

    std::mutex m_RoundsLock;
    static const size_t kRecordedRounds = 1000;
    std::vector<ThinkRound> m_Rounds;  // guarded by m_RoundsLock; the latest rounds only

    wxDECLARE_EVENT_TABLE();
};
