// LocalSelectionView: the selection controller's own copy of what its view shows, which the
// controller reads back when it applies its rules: the folder tree with each node's check
// state, the selected folder's files with their include states, and the chosen file types. It
// keeps nothing that is only for display (file sizes, type counts, panels, messages).
//
// Also here: SelectionTreeNode and SelectedFile, the records of the tree and of the file list.
//
// Failures: a node added below an unknown parent or under an id already in the tree, and a
// check state set on an unknown node, throw xAssertFailed with the failed condition as the
// text, before anything changes.
//
// Threads: no lock; the controller calls it from one thread at a time.
#pragma once

#include <cstdint>

#include "BackupSelectionView.h"
#include "FileTypeCounts.h"
#include "VelmorHash.h"
#include "VelmorLAS.h"
#include "VelmorTree.h"

// One node of the tree. Link pair 1 chains it among its siblings, pair 0 into the node table.
class SelectionTreeNode : public VelmorTreeNode<SelectionTreeNode> {
public:
    SelectionTreeNode(int nodeID, const char* name, BackupNodeType type, BackupNodeCheckState checkState, bool isDrive,
                      const char* path, const char* data);

    int Key() const { return nodeID; }

    int32_t nodeID;  // 0 is the root; every other id comes from the controller's counter
    CStr name;
    BackupNodeType type;
    BackupNodeCheckState checkState;
    bool isDrive;  // added with the drive icon
    CStr path;     // the local folder's absolute path; empty for the root, groups and users
    CStr data;     // a user node keeps the user's login name here
};

// One row of the selected folder's file list. Records come from a pool and are reused: Init
// sets every field.
class SelectedFile {
public:
    SelectedFile() : key(""), state(fileIncluded)
    {
        m_Next[0] = nullptr;
        m_Prev[0] = nullptr;
    }
    SelectedFile(const SelectedFile&) = delete;
    SelectedFile& operator=(const SelectedFile&) = delete;

    void Init(const char* name, BackupFileIncludeState includeState);
    const char* Key() const { return key; }

    CStr fileName;    // as the listing reported it
    const char* key;  // the text of fileName, the table key
    BackupFileIncludeState state;
    SelectedFile* m_Next[1];
    SelectedFile* m_Prev[1];
};

class LocalSelectionView : public IBackupSelectionView {
public:
    // The tree holds its root: id 0, nodeRoot, no name or path, checkNone.
    LocalSelectionView();
    // Deletes every node.
    ~LocalSelectionView() override;
    LocalSelectionView(const LocalSelectionView&) = delete;
    LocalSelectionView& operator=(const LocalSelectionView&) = delete;

    int AddFolderTreeNode(int nodeID, int parent, BackupNodeType type, const char* name, const char* path,
                          bool placeholder, BackupNodeCheckState checkState, FolderIconType folderType,
                          const char* data) override;
    void AddFile(const char* filename, int64_t size, BackupFileIncludeState state) override;
    void AddFiles(VFoundBackupFileList& files) override;
    void ExpandDefaultTreeNode() override {}
    void SelectTreeNode(int) override {}
    void SetBackupView(BackupViewType) override {}
    void SetBackupOptionsExcludedReason(BackupNodeCheckState) override {}
    void SetBackupOptionsIncludeType(IncludeTypeSetting, bool) override {}
    void SetBackupOptionsExcludeFolder(bool) override {}
    void SetBackupOptionsNetworkShareLogin(const char*, const char*) override {}
    // Removes the node's descendants; the node stays.
    void CollapseToPlaceholder(int nodeID) override;
    void SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state) override;
    // Only when the file has a record.
    void SetFileCheckState(const char* filename, BackupFileIncludeState state) override;
    void UpdateFileTypeCount(const char*, int, int64_t, VelmorStringArray*) override {}
    // Records the choice; a group key also marks (or unmarks) each extension of the group.
    void UpdateFileTypeChecked(const char* typeKey, FileTypeCheckState state) override;
    void ClearFileList() override;
    void ClearTypesList() override;
    void DisplayErrorMessage(const char*, const char*) override {}

    // The node, or null.
    SelectionTreeNode* GetNodeByID(int nodeID) const;
    // The file's record (exact name), or null.
    SelectedFile* GetSelectedFile(const char* filename) const;
    // The key's state (letter case ignored); typeUnchecked when it has no entry.
    FileTypeCheckState GetFileTypeChecked(const char* typeKey) const;

    SelectionTreeNode* GetRootNode() const { return tree.GetRootNode(); }
    int GetNodeCount() const { return static_cast<int>(nodeTable.Count()); }
    int GetSelectedFileCount() const { return static_cast<int>(selectedFiles.Count()); }
    int GetFileTypeCount() const { return static_cast<int>(fileTypes.Count()); }

private:
    // Removes every descendant of node, depth-first, and deletes it.
    void RemoveNodeChildren(SelectionTreeNode* node);

    typedef VelmorHash<SelectionTreeNode, int, int, 100> NodeTable;
    typedef VelmorHash<SelectedFile, const char*, const char*, 100> FileTable;
    typedef VelmorHash<FileTypeCounts, const char*, const char*, 100> TypeTable;

    VelmorTree<SelectionTreeNode> tree;
    NodeTable nodeTable;  // owns the nodes, the root included
    FileTable selectedFiles;
    VelmorLAS<SelectedFile> filePool;
    // Only the keys and check states of these entries are used; counts and sizes stay 0.
    TypeTable fileTypes;
    VelmorLAS<FileTypeCounts> typePool;
};
