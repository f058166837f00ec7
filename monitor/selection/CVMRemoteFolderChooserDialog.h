// CVMRemoteFolderChooserDialog: picks a folder on the machine where the service runs, which is
// usually not the one the monitor runs on. It lists that machine's folders one level at a time
// (ICVManager::GetLocalDirectoryListing, folders only), can make a new folder there
// (ICVManager::CreateLocalDirectory), and answers the chosen path in the form of the service's
// platform: "/a/b" on a service with "/" paths, "C:\a" on a Windows-style one (platform 0),
// whose top is the empty path.
//
// The current folder is kept as its list of components from the top down, so going up or back
// to an ancestor never parses a path. Every change of folder lists it afresh; nothing is cached.
// A failed listing shows the exception box and leaves the list empty: the user can still go up,
// pick an ancestor in the combo box or press "OK". The first listing happens when the dialog is
// shown (TransferDataToWindow), after the service's platform is asked; it is of the start folder
// the caller set (else the top). Folders are listed sorted by name, whatever order the service
// answers in.
//
// The combo box lists the current folder first, then each ancestor, and last the name of the
// service chosen at the relay (from the application object; empty when there is none): picking
// the entry at position k goes k levels up.
//
// Not here: checks of what the chosen folder may be used for (the callers do that).
//
// Threads: user-interface thread only; each listing blocks until the service answers.
#pragma once

#include <string>
#include <vector>

#include <wx/bmpbuttn.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>

#include "VelmorStringArray.h"

class DirectoryList;
class ICVManager;

class CVMRemoteFolderChooserDialog : public wxDialog {
public:
    enum {
        ID_PATH_COMBO = 10162,
        ID_UP_BUTTON = 10163,
        ID_FOLDER_LIST = 10164,
        ID_NEW_FOLDER = 10165,
    };

    // manager is not owned and must outlive the dialog. Callers pass id -1, size 400 x 400,
    // wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER and the name "dialogBox".
    CVMRemoteFolderChooserDialog(ICVManager* manager, wxWindow* parent, int id, const wxString& title,
                                 const wxString& message, const wxPoint& pos = wxDefaultPosition,
                                 const wxSize& size = wxSize(400, 400),
                                 long style = wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER,
                                 const wxString& name = "dialogBox");
    ~CVMRemoteFolderChooserDialog() override;

    // The composed path of the current folder. After ShowModal answered wxID_OK it includes the
    // sub-folder that was selected when "OK" was pressed.
    wxString GetPath();

    // The folder to open on (in the service's path form), set before the dialog is shown; the
    // nearest of its ancestors that exists when it does not. Unset: the top.
    void SetStartFolder(const wxString& path);
    // Asks the service's platform and lists the start folder (or the top). False (nothing listed) when the platform
    // cannot be asked; the error box has then been shown.
    bool TransferDataToWindow() override;
    // Adds the selected sub-folder, if any, to the current path. Always true.
    bool TransferDataFromWindow() override;

    void OnUp(wxCommandEvent& event);
    void OnListActivate(wxListEvent& event);
    void OnComboSelect(wxCommandEvent& event);
    void OnCreateFolder(wxCommandEvent& event);

    wxComboBox* PathCombo() { return pathCombo; }
    wxListView* FolderList() { return folderList; }
    wxBitmapButton* UpButton() { return upButton; }

private:
    // The current folder's path in the service's form, UTF-8.
    CStr ComposePathComponents() const;
    // Replaces the listing and the list's rows (its folders, sorted) by those of path, and
    // rebuilds the combo box. A failed listing leaves the list empty and shows the error box;
    // false then.
    bool PopulateForPath(const char* path);
    // The folder name of the first selected row, or null.
    const char* SelectedFolderName();
    void RemoveLastComponent();

    ICVManager* manager;
    DirectoryList* listing = nullptr;  // owned; null before the first listing
    VelmorStringArray pathComponents;
    std::string startFolder;
    // The current folder's sub-folders in the order of the list's rows.
    std::vector<std::string> shownFolders;
    int platform = 1;
    wxComboBox* pathCombo = nullptr;
    wxListView* folderList = nullptr;
    wxBitmapButton* upButton = nullptr;

    wxDECLARE_EVENT_TABLE();
};
