// The controller's local copy of its view (see the header).
#include "BackupSelectionViewLocal.h"

#include <cstring>
#include <memory>

#include "CVException.h"
#include "VFoundBackupFileList.h"
#include "VelmorFileTypes.h"
#include "VelmorStringArray.h"

namespace {

// The key as an entry keeps it: a longer key is cut to what the entry holds. Look-ups cut the
// same way, so that a long key finds the entry it made (and a second click unchooses it).
CStr StoredTypeKey(const char* typeKey)
{
    // At most kFileTypeKeyMax characters are read and kept; a key of exactly that length stays
    // whole. Null gives the empty key.
    CStr key;
    if (typeKey != nullptr) {
        key.AddChars(typeKey, 0, static_cast<unsigned>(strnlen(typeKey, kFileTypeKeyMax)));
    }
    return key;
}

}  // namespace

SelectionTreeNode::SelectionTreeNode(int nodeID, const char* name, BackupNodeType type, BackupNodeCheckState checkState,
                                     bool isDrive, const char* path, const char* data)
    : nodeID(nodeID), name(name != nullptr ? name : ""), type(type), checkState(checkState), isDrive(isDrive),
      path(path != nullptr ? path : ""), data(data != nullptr ? data : "")
{
}

void SelectedFile::Init(const char* name, BackupFileIncludeState includeState)
{
    // The name is set first because key points into fileName's own text. Init must run while the
    // record is outside the table, since it changes the key the table finds it by.
    fileName = name != nullptr ? name : "";
    key = fileName.GetString();
    state = includeState;
}

LocalSelectionView::LocalSelectionView()
    : nodeTable(IntHash, IntCompare), selectedFiles(StringHash, StringCompare), filePool(100, 25),
      fileTypes(IStringHash, IStringCompare), typePool(20, 25)
{
    // The root goes into the table as well as the tree, so that a node added with parent 0 finds
    // its parent by the ordinary lookup.
    SelectionTreeNode* root = new SelectionTreeNode(0, "", nodeRoot, checkNone, false, "", "");
    tree.SetRootNode(root);
    nodeTable.Insert(root);
}

LocalSelectionView::~LocalSelectionView()
{
    // The nodes were made with new, so their table deletes them. File and type records belong to
    // their pools, and those tables only let go of them.
    nodeTable.Clear(true);
    selectedFiles.Clear(false);
    fileTypes.Clear(false);
}

int LocalSelectionView::AddFolderTreeNode(int nodeID, int parent, BackupNodeType type, const char* name,
                                          const char* path, bool, BackupNodeCheckState checkState,
                                          FolderIconType folderType, const char* data)
{
    SelectionTreeNode* parentNode = nodeTable.Lookup(parent);
    CV_ASSERT(NULL != parentNode);
    if (nodeTable.Lookup(nodeID) != nullptr) {
        CV_THROW(xAssertFailed, "folderTreeHash.Lookup(nodeID) == NULL");
    }
    SelectionTreeNode* node =
        new SelectionTreeNode(nodeID, name, type, checkState, folderType == iconDrive, path, data);
    // Each node is held twice, by id in the table and by position in the tree; RemoveNodeChildren
    // has to undo both.
    nodeTable.Insert(node);
    tree.AddNode(parentNode, node);
    return nodeID;
}

void LocalSelectionView::AddFile(const char* filename, int64_t, BackupFileIncludeState state)
{
    SelectedFile* file = filePool.Get();
    // The record needs its key before Insert, which files it by that key.
    file->Init(filename, state);
    selectedFiles.Insert(file);
}

void LocalSelectionView::AddFiles(VFoundBackupFileList& files)
{
    for (VFoundBackupFile* file = files.GetFirst(); file != nullptr; file = file->m_Next[0]) {
        AddFile(file->name, file->size, file->includeState);
    }
}

void LocalSelectionView::CollapseToPlaceholder(int nodeID)
{
    // An unknown id is ignored here, while SetFolderTreeNodeCheckState throws for one.
    SelectionTreeNode* node = nodeTable.Lookup(nodeID);
    if (node != nullptr) {
        RemoveNodeChildren(node);
    }
}

void LocalSelectionView::RemoveNodeChildren(SelectionTreeNode* node)
{
    // The first child is fetched anew each pass because the previous one is gone. A child loses
    // its own descendants, then both links, and only then its memory. If node 1 has children 2 and
    // 4, and 2 has child 3, the deletions run 3, 2, 4, and node 1 stays.
    while (SelectionTreeNode* child = node->m_Children.GetFirst()) {
        RemoveNodeChildren(child);
        node->m_Children.Remove(child);
        nodeTable.Remove(child);
        delete child;
    }
}

void LocalSelectionView::SetFolderTreeNodeCheckState(int nodeID, BackupNodeCheckState state)
{
    SelectionTreeNode* node = nodeTable.Lookup(nodeID);
    CV_ASSERT(NULL != node);
    node->checkState = state;
}

void LocalSelectionView::SetFileCheckState(const char* filename, BackupFileIncludeState state)
{
    SelectedFile* file = selectedFiles.Lookup(filename != nullptr ? filename : "");
    if (file != nullptr) {
        file->state = state;
    }
}

void LocalSelectionView::UpdateFileTypeChecked(const char* typeKey, FileTypeCheckState state)
{
    CStr key = StoredTypeKey(typeKey);
    FileTypeCounts* entry = fileTypes.Lookup(key);
    if (entry == nullptr) {
        // Unchecking a key without an entry ends here, for a group key too, so its extensions are
        // not visited.
        if (state == typeUnchecked) {
            return;
        }
        entry = typePool.Get();
        // A pooled record keeps what its last user left in it.
        memcpy(entry->key, key.GetString(), key.GetLength() + 1);
        entry->count = 0;
        entry->size = 0;
        entry->checkState = state;
        entry->extensions.Clear(true);
        fileTypes.Insert(entry);
    }
    // An existing entry changes only for these two states: typeChecked leaves one marked
    // typeCheckedByGroup as it is. Remove comes before Release so that the table never links a
    // record the pool may hand out again.
    if (state == typeCheckedByGroup) {
        entry->checkState = typeCheckedByGroup;
    } else if (state == typeUnchecked) {
        fileTypes.Remove(entry);
        typePool.Release(entry);
    }

    // The test uses the local key because entry may already be back in the pool. Choosing a new
    // group with two plain extensions makes three entries: the group as typeChecked and both
    // extensions as typeCheckedByGroup. Unchecking the group removes all three, even an extension
    // that was chosen on its own before.
    if (FileTypeCounts::IsGroup(key)) {
        std::unique_ptr<VelmorStringArray> members(GetExtensionsForGroup(FileTypeCounts::GetGroupIndex(key)));
        FileTypeCheckState memberState = state == typeChecked ? typeCheckedByGroup : typeUnchecked;
        for (int i = 0; i < members->Count(); ++i) {
            UpdateFileTypeChecked(members->GetAt(i)->GetString(), memberState);
        }
    }
}

void LocalSelectionView::ClearFileList()
{
    // The table is emptied first, while its records are still in use; ReleaseAll then makes them
    // available for the next listing.
    selectedFiles.Clear(false);
    filePool.ReleaseAll();
}

void LocalSelectionView::ClearTypesList()
{
    fileTypes.Clear(false);
    typePool.ReleaseAll();
}

SelectionTreeNode* LocalSelectionView::GetNodeByID(int nodeID) const
{
    return nodeTable.Lookup(nodeID);
}

SelectedFile* LocalSelectionView::GetSelectedFile(const char* filename) const
{
    return selectedFiles.Lookup(filename != nullptr ? filename : "");
}

FileTypeCheckState LocalSelectionView::GetFileTypeChecked(const char* typeKey) const
{
    FileTypeCounts* entry = fileTypes.Lookup(StoredTypeKey(typeKey));
    return entry != nullptr ? entry->checkState : typeUnchecked;
}
