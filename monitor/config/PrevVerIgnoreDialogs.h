// The two modal dialogs of the "Previous Versions" page (PreviousVersionsPanel.h) that edit what
// gets no previous versions on one online disk: PrevVerIgnoreTypesDialog, a text of file-type
// patterns one per line, and PrevVerIgnoreFoldersDialog, folders picked from the disk's remote
// folder tree (BucketBrowserTreeCtrl, read from the service through the manager).
//
// Each is made, then given the manager and the disk's settings by Init, then shown modally: the
// toolkit runs TransferDataToWindow when it is shown and TransferDataFromWindow when OK is
// pressed, which writes the disk's list (in the configuration window's working copy). Cancel
// writes nothing.
//
// The folders dialog lists only folders the tree finds on the disk: a stored folder that is
// gone from the disk is not shown, and OK drops it from the list.
//
// Threads: the user-interface thread; the folder tree's listings block until the service
// answers.
#pragma once

#include <wx/dialog.h>
#include <wx/treebase.h>

class BucketBrowserTreeCtrl;
class BucketConfig;
class ICVManager;
class wxButton;
class wxListBox;
class wxTextCtrl;

class PrevVerIgnoreTypesDialog : public wxDialog {
public:
    PrevVerIgnoreTypesDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                             const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                             long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox");

    // Builds the window for the disk (neither owned). A null argument throws xAssertFailed
    // ("manager != NULL", "bucketConfig != NULL").
    void Init(ICVManager* manager, BucketConfig* bucketConfig);
    bool TransferDataToWindow() override;
    // The trimmed, non-empty lines in order become the disk's "archiveExcludeTypes".
    bool TransferDataFromWindow() override;

    wxTextCtrl* typesField = nullptr;

private:
    BucketConfig* m_Bucket = nullptr;
};

class PrevVerIgnoreFoldersDialog : public wxDialog {
public:
    PrevVerIgnoreFoldersDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                               const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize,
                               long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox");

    // Builds the window and reads the disk's top folders (neither argument owned). A null
    // argument throws xAssertFailed ("manager != NULL", "bucketConfig != NULL").
    void Init(ICVManager* manager, BucketConfig* bucketConfig);
    // Toggles each stored folder in order (a folder stored twice ends up not listed).
    bool TransferDataToWindow() override;
    // The listed folders in order become the disk's "archiveExcludeFolders".
    bool TransferDataFromWindow() override;

    // Adds the folder to the list (marking its tree item excluded) or removes it (marking it
    // plain). Without item the tree is searched for path, reading folders on the way; a folder
    // the tree cannot find changes nothing.
    void ToggleFolder(const wxString& path, wxTreeItemId item = wxTreeItemId());
    void UpdateButtons();

    BucketBrowserTreeCtrl* tree = nullptr;
    wxListBox* folderList = nullptr;
    wxButton* addButton = nullptr;
    wxButton* removeButton = nullptr;

private:
    // The list entry equal to path ignoring case, or wxNOT_FOUND.
    int FindListEntry(const wxString& path) const;
    void OnAddOrRemove(wxCommandEvent& event);
    void OnTreeSelection(wxTreeEvent& event);
    void OnListSelection(wxCommandEvent& event);

    BucketConfig* m_Bucket = nullptr;
};
