// BackupSelectionController: the service side of the monitor's backup-selection dialog for one
// backup job. It builds a lazily expanded tree of local folders, computes each folder's check
// state from the job's backup folders, turns every click into a change of the job, lists the
// selected folder's files with their include states and counts the file types under it. The
// questions about the job and the changes to it are its BackupJobOracle's; the controller
// decides what to ask and what to show.
//
// It shows everything through a DualBackupSelectionView: first its own LocalSelectionView,
// which it reads back (node paths and states, file states, chosen types), then the view given
// to Init (over RPC, its own RemoteSelectionView, whose events "backupsel.Think" hands to the
// monitor). The local view refuses before the monitor hears anything.
//
// Life: created empty by "backupsel.Create" (BackupSelectionControllerRPC.h), set up once by
// "backupsel.Init", then driven by the monitor's calls until "backupsel.Delete". Tree node ids
// come from a counter starting at 1 and are never reused: an id the monitor still holds after
// a collapse finds no node, and the call does nothing. Refusals the user can act on are
// messages (DisplayErrorMessage), not failures; failed conditions throw xAssertFailed with the
// condition's text, and changes made to the job before the failure stay.
//
// Threads: every operation runs on the thread that serves the monitor's calls, one call at a
// time; the controller takes no lock. The oracle's counting thread runs beside it, and
// ThinkBackground reads its results under the oracle's own lock.
#pragma once

#include <cstdint>

#include "BackupJobOracle.h"
#include "BackupSearchFileFinder.h"
#include "BackupSelectionView.h"
#include "BackupSelectionViewLocal.h"
#include "BackupSelectionViewRemote.h"
#include "CStrMgr.h"
#include "CVConfiguration.h"
#include "VFoundBackupFileList.h"
#include "VXRDispatcher.h"
#include "VelmorStringArray.h"

class IBackupSelectionController : public BackupSearchFileFinder {
public:
    // OnFile and OnDirectory (BackupSearchFileFinder) receive the selected folder's listing.

    // Takes ownership of job and mountPaths (folders the tree leaves out; may be null).
    virtual void Init(IBackupSelectionView* view, BackupJobConfig* job, VelmorStringArray* mountPaths,
                      const char* systemUsername) = 0;
    // A new copy of the edited job; the caller owns it.
    virtual BackupJobConfig* CreateBackupJobConfig() = 0;
    virtual void ExpandPlaceholderParent(int nodeID) = 0;
    virtual void ExpandPath(const char* path) = 0;
    virtual void OnSelectedNodeChanged(int nodeID, bool refreshFileList) = 0;
    virtual void OnNodeChecked(int nodeID) = 0;
    virtual void OnFileChecked(CStr& filename) = 0;
    virtual void OnFileTypeChecked(CStr& typeKey) = 0;
    virtual void OnBackupOptionsChanged(int nodeID, IncludeTypeSetting includeType, bool includeSubdirs) = 0;
    virtual void OnBackupAdvancedOptionsChanged(int nodeID, const char* basePath, VelmorStringArray& folderWildcards,
                                                VelmorStringArray& fileWildcards, bool backupUnchanged) = 0;
    virtual void OnFolderExcludedChanged(int nodeID, bool excluded) = 0;
    virtual void AddNetworkShare(const char* path, const char* username, const char* password) = 0;
    virtual void UpdateNetworkShare(const char* path, const char* username, const char* password) = 0;
    virtual void ThinkBackground() = 0;
    virtual void ThinkForeground() = 0;
    virtual void GetBackupAdvancedOptions(int nodeID, CStr& basePath, VelmorStringArray& folderWildcards,
                                          VelmorStringArray& fileWildcards, bool& backupUnchanged) = 0;
    // A new list (the caller owns it) of the user's well-known folders.
    virtual CommonFolderList* GetPlatformCommonFoldersList(const char* username) = 0;
};

class BackupSelectionController : public IBackupSelectionController, public VXRCallable {
public:
    // Found files are handed to the view in batches of this many, and once more at the end.
    static const int kFileBatchSize = 100000;
    // The most bytes of events one "backupsel.Think" answer carries (at least one event).
    static const int kThinkEventBudget = 131072;

    // Empty: no view and no oracle until Init.
    BackupSelectionController();
    // Deletes the view, the oracle (which stops its counting and deletes the job), the mount
    // paths, the buffered files and both views with any events not yet taken.
    ~BackupSelectionController() override;
    BackupSelectionController(const BackupSelectionController&) = delete;
    BackupSelectionController& operator=(const BackupSelectionController&) = delete;

    // The "backupsel." methods; an unknown name throws xMethodNotFound.
    void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) override;

    void OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort) override;
    void OnDirectory(const char* folder, VFoundFile* dir, BackupFileIncludeState state, bool& abort) override;

    // A second Init throws xAssertFailed and changes nothing: the tree, its ids and the job
    // belong to the first.
    void Init(IBackupSelectionView* view, BackupJobConfig* job, VelmorStringArray* mountPaths,
              const char* systemUsername) override;
    // xAssertFailed "NULL != oracle" before Init.
    BackupJobConfig* CreateBackupJobConfig() override;
    void ExpandPlaceholderParent(int nodeID) override;
    void ExpandPath(const char* path) override;
    void OnSelectedNodeChanged(int nodeID, bool refreshFileList) override;
    void OnNodeChecked(int nodeID) override;
    // Act only while a folder is selected.
    void OnFileChecked(CStr& filename) override;
    void OnFileTypeChecked(CStr& typeKey) override;
    void OnBackupOptionsChanged(int nodeID, IncludeTypeSetting includeType, bool includeSubdirs) override;
    void OnBackupAdvancedOptionsChanged(int nodeID, const char* basePath, VelmorStringArray& folderWildcards,
                                        VelmorStringArray& fileWildcards, bool backupUnchanged) override;
    void OnFolderExcludedChanged(int nodeID, bool excluded) override;
    // Records the share in the job, then adds its node under the network-shares group, which
    // this platform never makes: the second step throws xAssertFailed "NULL != parentNode".
    void AddNetworkShare(const char* path, const char* username, const char* password) override;
    void UpdateNetworkShare(const char* path, const char* username, const char* password) override;
    // Sends the type counts of the running count when it has seen new files, and once more
    // after it ended.
    void ThinkBackground() override;
    void ThinkForeground() override {}
    void GetBackupAdvancedOptions(int nodeID, CStr& basePath, VelmorStringArray& folderWildcards,
                                  VelmorStringArray& fileWildcards, bool& backupUnchanged) override;
    CommonFolderList* GetPlatformCommonFoldersList(const char* username) override;

    // The queued events for the monitor, oldest first, up to about budget bytes.
    CStr PopEvents(int budget) { return remoteView.PopEvents(budget); }

    LocalSelectionView& GetLocalView() { return localView; }
    RemoteSelectionView& GetRemoteView() { return remoteView; }
    BackupJobOracle* GetOracle() const { return oracle; }
    int GetSelectedNodeID() const { return selectedNodeID; }
    int GetAllFoldersNodeID() const { return allFoldersNodeID; }

    // For tests only: the folder whose sub-folders "All Folders" lists instead of "/" (its
    // children's paths are then this folder's path, "/" and the name). Empty: "/" again.
    void SetAllFoldersRootForTesting(const char* folder) { allFoldersRoot = folder != nullptr ? folder : ""; }

private:
    int AddNode(int parent, BackupNodeType type, const char* name, const char* path, bool placeholder,
                BackupNodeCheckState checkState, FolderIconType folderType, const char* data);
    bool CanAccessOtherUsers(const char* currentUser);
    void ExpandNode(int nodeID, bool withPlaceholders);
    void PopulateFolder(SelectionTreeNode* parent, const char* folderPath, bool withPlaceholders);
    void PopulateCommonFolders(SelectionTreeNode* parent, const char* userName, bool withPlaceholders);
    void PopulateOtherUsers(SelectionTreeNode* parent, bool withPlaceholders);
    SelectionTreeNode* FindPathInFolderTree(const char* path, SelectionTreeNode* node);
    void UpdateNodeCheckState(SelectionTreeNode* node);
    void UpdateTreeCheckStates(SelectionTreeNode* node, bool withAncestors);
    void UpdateDescendantCheckStates(SelectionTreeNode* node);
    BackupNodeCheckState GetSelectedNodeCheckState() const;
    void SetBackupViewForFolder(SelectionTreeNode* node, bool refreshFileList);
    void UpdateSelectedFilesList(const char* path, BackupDirectoryConfig* backupFolder);
    void FlushBufferedFoundFiles();
    // The selected node when it is a folder, else null.
    SelectionTreeNode* GetSelectedFolder() const;
    // The node when it is a folder, else null.
    SelectionTreeNode* GetFolderNode(int nodeID) const;
    // Throws xAssertFailed "NULL != oracle" before Init.
    void RequireInit() const;
    static bool PushFileTypeCount(FileTypeCounts* entry, void* context);

    RemoteSelectionView remoteView;
    LocalSelectionView localView;
    DualBackupSelectionView* view;  // owned; null before Init
    BackupJobOracle* oracle;        // owned; null before Init
    VelmorStringArray* mountPaths;  // owned; may be null
    int32_t nodeCounter;
    int32_t selectedNodeID;
    int32_t allFoldersNodeID;
    int32_t commonFoldersNodeID;
    int32_t otherUsersNodeID;
    int32_t publicFoldersNodeID;
    int32_t networkSharesNodeID;
    int32_t lastEnumerationProgress;
    // The last type counts were sent while the count still ran: they may lack the file it was
    // counting, so they are sent once more after it ended.
    bool lastPushWhileCounting;
    CStr currentUserName;
    bool otherUsersAllowed;
    CStr allFoldersRoot;  // empty: "/"
    VFoundBackupFileList bufferedFoundFiles;
};
