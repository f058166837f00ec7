// IBackupSelectionView: what the backup-selection controller shows, as a list of operations
// on a view (a folder tree with check boxes, the selected folder's file list, the file types
// found under it and the options panel of the selected folder). The controller never draws: it
// calls these operations, and each view does with them what it is for. Three views live in the
// service (BackupSelectionViewLocal.h, BackupSelectionViewRemote.h and the dual view below);
// the monitor's dialog implements the same operations on its controls.
//
// Also here: CommonFolderInfo, one well-known folder of a user offered in the tree.
//
// Threads: a view is called by one thread at a time (the service's RPC thread); only the
// remote view's queue may be drained from another thread.
#pragma once

#include <cstdint>

#include "BackupSelectionStates.h"
#include "CStrMgr.h"
#include "CVConfiguration.h"
#include "VelmorList.h"

class VFoundBackupFileList;
class VelmorStringArray;

class IBackupSelectionView {
public:
    virtual ~IBackupSelectionView() {}

    // Adds a node below parent and returns its id. placeholder asks the view to show the node
    // as expandable before its children exist.
    virtual int AddFolderTreeNode(int nodeID, int parent, BackupNodeType type, const char* name, const char* path,
                                  bool placeholder, BackupNodeCheckState checkState, FolderIconType folderType,
                                  const char* data) = 0;
    virtual void AddFile(const char* filename, int64_t size, BackupFileIncludeState state) = 0;
    virtual void AddFiles(VFoundBackupFileList& files) = 0;
    virtual void ExpandDefaultTreeNode() = 0;
    virtual void SelectTreeNode(int nodeID) = 0;
    virtual void SetBackupView(BackupViewType view) = 0;
    virtual void SetBackupOptionsExcludedReason(BackupNodeCheckState reason) = 0;
    virtual void SetBackupOptionsIncludeType(IncludeTypeSetting includeType, bool includeSubdirs) = 0;
    virtual void SetBackupOptionsExcludeFolder(bool excluded) = 0;
    virtual void SetBackupOptionsNetworkShareLogin(const char* username, const char* password) = 0;
    // Drops the node's children and shows it as expandable again; an unknown id (-1 among
    // them) changes nothing.
    virtual void CollapseToPlaceholder(int nodeID) = 0;
    virtual void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) = 0;
    virtual void SetFileCheckState(const char* filename, BackupFileIncludeState state) = 0;
    // extensions may be null (no list).
    virtual void UpdateFileTypeCount(const char* typeKey, int count, int64_t size, VelmorStringArray* extensions) = 0;
    virtual void UpdateFileTypeChecked(const char* typeKey, FileTypeCheckState state) = 0;
    virtual void ClearFileList() = 0;
    virtual void ClearTypesList() = 0;
    virtual void DisplayErrorMessage(const char* message, const char* title) = 0;
};

// Forwards every operation to two views, first and second, with the same arguments, so that
// both stay identical. The controller puts its local view first: when the local view refuses
// an operation (an unknown parent, a repeated id), the exception leaves before the second view
// hears of it. Neither view is owned.
class DualBackupSelectionView : public IBackupSelectionView {
public:
    DualBackupSelectionView(IBackupSelectionView* first, IBackupSelectionView* second);

    // Returns nodeID.
    int AddFolderTreeNode(int nodeID, int parent, BackupNodeType type, const char* name, const char* path,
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
    void UpdateFileTypeCount(const char* typeKey, int count, int64_t size, VelmorStringArray* extensions) override;
    void UpdateFileTypeChecked(const char* typeKey, FileTypeCheckState state) override;
    void ClearFileList() override;
    void ClearTypesList() override;
    void DisplayErrorMessage(const char* message, const char* title) override;

private:
    IBackupSelectionView* first;
    IBackupSelectionView* second;
};

// A well-known folder of a user (the home folder on this platform).
class CommonFolderInfo {
public:
    CommonFolderInfo(const char* path, const char* displayName, FolderIconType iconType);

    FolderIconType folderType;
    CStr path;
    CStr displayName;  // may be empty: the tree then shows the folder's own name

    CommonFolderInfo* m_Next[1];
    CommonFolderInfo* m_Prev[1];
};

// The list that GetPlatformCommonFoldersList hands out; it deletes its entries.
typedef OwningRecordList<CommonFolderInfo> CommonFolderList;
