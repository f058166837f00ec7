// The remote folder tree; see BucketBrowserTreeCtrl.h.
#include "BucketBrowserTreeCtrl.h"

#include <memory>

#include <wx/imaglist.h>

#include "CVException.h"
#include "CorvaneSupport.h"
#include "DirectoryList.h"
#include "EmbeddedImages.h"
#include "ExceptionMessageBox.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "RemoteFolderPaths.h"
#include "VelmorDebug.h"

// Fills a tree of remote folders level by level. PopulateTree adds a folder's children and gives
// each an empty child without data, which HasOnlyPlaceholder recognises as the sign of an unread
// folder. OnTreeExpanding and SearchForPath both swap that child for a real listing before they go
// on. The path in each folder's RBTCData drives the listing request, the search and the selected
// path; the root has no data, which PopulateTree and GetSelectedPath take as the top level.
wxBEGIN_EVENT_TABLE(BucketBrowserTreeCtrl, wxTreeCtrl)
    EVT_TREE_ITEM_EXPANDING(kBucketBrowserTreeId, BucketBrowserTreeCtrl::OnTreeExpanding)
wxEND_EVENT_TABLE()

namespace {

const int kFolderImage = 0;

}  // namespace

BucketBrowserTreeCtrl::BucketBrowserTreeCtrl(wxWindow* parent, wxWindowID id, const wxPoint& position,
                                             const wxSize& size, long style, const wxValidator& validator,
                                             const wxString& name)
    : wxTreeCtrl(parent, id, position, size, style, validator, name)
{
}

void BucketBrowserTreeCtrl::Init(ICVManager* manager, int diskId)
{
    if (manager == nullptr) {
        CV_THROW(xAssertFailed, "manager != NULL");
    }
    m_Manager = manager;
    m_DiskId = diskId;
    wxImageList* images = new wxImageList(16, 16, true);
    // The order of the Add calls sets the image numbers, so the plain folder must come first to
    // match kFolderImage.
    images->Add(wxBitmap(ImageFromVpm(folder_vpm)));
    images->Add(wxBitmap(ImageFromVpm(folder_delete_vpm)));
    // AssignImageList hands the list over to the tree, which deletes it; SetImageList would leave
    // it to the caller.
    AssignImageList(images);
    wxTreeItemId root = AddRoot("Corvane");
    // The root is read here directly because it gets no placeholder, and without one
    // OnTreeExpanding would not fill it.
    PopulateTree(root);
}

void BucketBrowserTreeCtrl::PopulateTree(const wxTreeItemId& item)
{
    CStr path;
    RBTCData* data = static_cast<RBTCData*>(GetItemData(item));
    if (data != nullptr) {
        path = data->m_Path;
    }
    // Owns the listing on every way out, so the entries are valid only until this method returns.
    std::unique_ptr<DirectoryList> listing;
    try {
        listing.reset(m_Manager->GetDirectoryListing(m_DiskId, path));
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "BucketBrowserTreeCtrl::PopulateTree");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error getting remote directory listing");
        ShowExceptionMessageBox(ExceptionError, e, "Error getting remote directory listing", nullptr);
        return;
    }
    if (!listing) {
        return;
    }
    for (DirectoryEntry* entry = listing->BeginIteration(); entry != nullptr; entry = listing->NextItem(entry)) {
        const char* entryPath = entry->GetPath();
        if (strcmp(entryPath, kVersionArchivePath) == 0) {
            continue;
        }
        wxTreeItemId folder = AppendItem(item, wxString::FromUTF8(RemoteFolderLabel(entryPath)), kFolderImage, -1,
                                         new RBTCData(entryPath));
        // Added without knowing whether the folder has subfolders, since finding out would take
        // another listing. An empty folder therefore shows an expander until it is first opened.
        AppendItem(folder, wxEmptyString);
    }
}

bool BucketBrowserTreeCtrl::HasOnlyPlaceholder(const wxTreeItemId& item)
{
    // Counts all descendants, not just children. A single real subfolder that is still unread
    // brings its own placeholder and makes the count 2; one that was read and found empty leaves
    // it at 1, and the data check below tells it from a placeholder.
    if (GetChildrenCount(item, true) != 1) {
        return false;
    }
    wxTreeItemIdValue cookie;
    wxTreeItemId child = GetFirstChild(item, cookie);
    return child.IsOk() && GetItemData(child) == nullptr;
}

void BucketBrowserTreeCtrl::OnTreeExpanding(wxTreeEvent& event)
{
    wxTreeItemId item = event.GetItem();
    if (!item.IsOk()) {
        return;
    }
    if (HasOnlyPlaceholder(item)) {
        // The placeholder goes first, or it would stay as a blank row among the real folders.
        DeleteChildren(item);
        PopulateTree(item);
    }
}

wxTreeItemId BucketBrowserTreeCtrl::SearchForPath(const wxTreeItemId& startItem, const char* path)
{
    if (path == nullptr) {
        CV_THROW(xAssertFailed, "path != NULL");
    }
    wxTreeItemId parent = startItem;
    wxTreeItemIdValue cookie;
    // startItem itself is not read here. If it is still unread, its only child is the placeholder,
    // and the data check below throws.
    wxTreeItemId current = GetFirstChild(parent, cookie);
    while (current.IsOk()) {
        RBTCData* data = static_cast<RBTCData*>(GetItemData(current));
        if (data == nullptr) {
            CV_THROW(xAssertFailed, "data != NULL");
        }
        if (strcmp(data->m_Path, path) == 0) {
            return current;
        }
        // A folder that does not cover the path is passed over for its next sibling. One that does
        // is entered, and the search never returns to its siblings.
        if (!RemoteFolderCovers(data->m_Path, path)) {
            current = GetNextChild(parent, cookie);
            continue;
        }
        parent = current;
        if (HasOnlyPlaceholder(parent)) {
            DeleteChildren(parent);
            PopulateTree(parent);
            // An empty or failed listing leaves no children, so the path cannot be found below
            // this folder.
            if (GetChildrenCount(parent, false) == 0) {
                return wxTreeItemId();
            }
        }
        current = GetFirstChild(parent, cookie);
    }
    return current;
}

wxString BucketBrowserTreeCtrl::GetSelectedPath()
{
    // The generic tree answers its current item even when nothing is selected.
    wxTreeItemId selected = GetSelection();
    if (!selected.IsOk() || !IsSelected(selected)) {
        return wxEmptyString;
    }
    RBTCData* data = static_cast<RBTCData*>(GetItemData(selected));
    if (data == nullptr) {
        return "/";
    }
    return wxString::FromUTF8(data->m_Path.GetString());
}
