// BucketBrowserTreeCtrl: the folders of one online disk as a tree read from the service a level
// at a time. A folder's contents are fetched (ICVManager::GetDirectoryListing) only when the
// user opens it, or when SearchForPath passes through it; until then the folder holds one
// placeholder child (empty label, no data) so that it shows an expander. What has been read is
// kept: closing a folder discards nothing and nothing is refreshed from the service.
//
// A failed listing shows the exception box and leaves the folder without children (its
// placeholder was removed before the read), so it is not read again in this tree.
//
// The tree must be created with the id kBucketBrowserTreeId: its event table catches the
// expanding event of that id. The archive of old versions ("/~VersionArchive") is never shown.
//
// Threads: user-interface thread only; each listing blocks until the service answers.
#pragma once

#include <wx/treectrl.h>

#include "CStrMgr.h"

class ICVManager;

const int kBucketBrowserTreeId = 10098;

// The data of every folder item: its full remote path. The tree owns it.
class RBTCData : public wxTreeItemData {
public:
    explicit RBTCData(const char* path) : m_Path(path) {}
    CStr m_Path;
};

class BucketBrowserTreeCtrl : public wxTreeCtrl {
public:
    BucketBrowserTreeCtrl(wxWindow* parent, wxWindowID id = kBucketBrowserTreeId,
                          const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                          long style = wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT,
                          const wxValidator& validator = wxDefaultValidator, const wxString& name = "treeCtrl");

    // Binds the tree to the disk (manager not owned) and fills the top level. A null manager
    // throws xAssertFailed "manager != NULL".
    void Init(ICVManager* manager, int diskId);
    // Adds the children of item from the service.
    void PopulateTree(const wxTreeItemId& item);
    // The item whose path is exactly path, reading folders on the way; an invalid item when
    // there is none. A null path throws xAssertFailed "path != NULL".
    wxTreeItemId SearchForPath(const wxTreeItemId& startItem, const char* path);
    // The selected item's path, "/" for the root, empty when nothing is selected.
    wxString GetSelectedPath();

    void OnTreeExpanding(wxTreeEvent& event);

private:
    // True when item's only descendant is the placeholder of an unread folder.
    bool HasOnlyPlaceholder(const wxTreeItemId& item);

    ICVManager* m_Manager = nullptr;
    int m_DiskId = 0;

    wxDECLARE_EVENT_TABLE();
};
