// The dual view and the well-known folder record (see the header).
#include "BackupSelectionView.h"

// Turns one call on a view into two, first on the first view and then on the second, and builds
// the records of well-known folders. The dual view keeps no state but the two pointers, which it
// uses without a null check, so both views must exist before the first call and outlive the last.
// Nothing is caught or undone here: when the second view throws, the first has already made the
// change and the two differ from then on.
DualBackupSelectionView::DualBackupSelectionView(IBackupSelectionView* first, IBackupSelectionView* second)
    : first(first), second(second)
{
}

int DualBackupSelectionView::AddFolderTreeNode(int nodeID, int parent, BackupNodeType type, const char* name,
                                               const char* path, bool placeholder, BackupNodeCheckState checkState,
                                               FolderIconType folderType, const char* data)
{
    // The order carries the refusal rule: an exception from the first view skips the next line, so
    // the second never learns of the node.
    first->AddFolderTreeNode(nodeID, parent, type, name, path, placeholder, checkState, folderType, data);
    second->AddFolderTreeNode(nodeID, parent, type, name, path, placeholder, checkState, folderType, data);
    // The ids the two views return are dropped and the caller's own comes back: a call with nodeID
    // 7 answers 7 whatever either view returned.
    return nodeID;
}

void DualBackupSelectionView::AddFile(const char* filename, int64_t size, BackupFileIncludeState state)
{
    first->AddFile(filename, size, state);
    second->AddFile(filename, size, state);
}

void DualBackupSelectionView::AddFiles(VFoundBackupFileList& files)
{
    // Both views get the same list object by a non-const reference, not a copy each, so the first
    // must leave its entries in place or the second would show fewer files.
    first->AddFiles(files);
    second->AddFiles(files);
}

void DualBackupSelectionView::ExpandDefaultTreeNode()
{
    first->ExpandDefaultTreeNode();
    second->ExpandDefaultTreeNode();
}

void DualBackupSelectionView::SelectTreeNode(int nodeID)
{
    first->SelectTreeNode(nodeID);
    second->SelectTreeNode(nodeID);
}

void DualBackupSelectionView::SetBackupView(BackupViewType view)
{
    first->SetBackupView(view);
    second->SetBackupView(view);
}

void DualBackupSelectionView::SetBackupOptionsExcludedReason(BackupNodeCheckState reason)
{
    first->SetBackupOptionsExcludedReason(reason);
    second->SetBackupOptionsExcludedReason(reason);
}

void DualBackupSelectionView::SetBackupOptionsIncludeType(IncludeTypeSetting includeType, bool includeSubdirs)
{
    first->SetBackupOptionsIncludeType(includeType, includeSubdirs);
    second->SetBackupOptionsIncludeType(includeType, includeSubdirs);
}

void DualBackupSelectionView::SetBackupOptionsExcludeFolder(bool excluded)
{
    first->SetBackupOptionsExcludeFolder(excluded);
    second->SetBackupOptionsExcludeFolder(excluded);
}

void DualBackupSelectionView::SetBackupOptionsNetworkShareLogin(const char* username, const char* password)
{
    first->SetBackupOptionsNetworkShareLogin(username, password);
    second->SetBackupOptionsNetworkShareLogin(username, password);
}

void DualBackupSelectionView::CollapseToPlaceholder(int nodeID)
{
    first->CollapseToPlaceholder(nodeID);
    second->CollapseToPlaceholder(nodeID);
}

void DualBackupSelectionView::SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state)
{
    first->SetFolderTreeNodeCheckState(nodeID, state);
    second->SetFolderTreeNodeCheckState(nodeID, state);
}

void DualBackupSelectionView::SetFileCheckState(const char* filename, BackupFileIncludeState state)
{
    first->SetFileCheckState(filename, state);
    second->SetFileCheckState(filename, state);
}

void DualBackupSelectionView::UpdateFileTypeCount(const char* typeKey, int count, int64_t size,
                                                  VelmorStringArray* extensions)
{
    // A null extensions pointer is passed on as it is, so each view has to accept it as no list.
    first->UpdateFileTypeCount(typeKey, count, size, extensions);
    second->UpdateFileTypeCount(typeKey, count, size, extensions);
}

void DualBackupSelectionView::UpdateFileTypeChecked(const char* typeKey, FileTypeCheckState state)
{
    first->UpdateFileTypeChecked(typeKey, state);
    second->UpdateFileTypeChecked(typeKey, state);
}

void DualBackupSelectionView::ClearFileList()
{
    first->ClearFileList();
    second->ClearFileList();
}

void DualBackupSelectionView::ClearTypesList()
{
    first->ClearTypesList();
    second->ClearTypesList();
}

void DualBackupSelectionView::DisplayErrorMessage(const char* message, const char* title)
{
    first->DisplayErrorMessage(message, title);
    second->DisplayErrorMessage(message, title);
}

// Null texts become empty ones, so readers of path and displayName need no null check; a null
// displayName counts as having no name of its own.
CommonFolderInfo::CommonFolderInfo(const char* path, const char* displayName, FolderIconType iconType)
    : folderType(iconType), path(path != nullptr ? path : ""), displayName(displayName != nullptr ? displayName : "")
{
    // A new record is in no list yet, so both links start out null rather than undefined.
    m_Next[0] = nullptr;
    m_Prev[0] = nullptr;
}
