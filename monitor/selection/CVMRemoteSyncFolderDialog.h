// CVMRemoteSyncFolderDialog: chooses the remote side of a new sync folder: either a named sync
// folder, stored as "/sync/<name>" on the online disk, or any existing folder of the disk,
// typed or picked in the disk's folder browser. The caller hands in the display form of its
// current setting (a bare name, or a path beginning with "/") and, after wxID_OK, reads
// GetRemotePath(); after Cancel that still holds what Init was given.
//
// Threads: user-interface thread only; the browser's listings block it while they run.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "CStrMgr.h"

class ICVManager;

class CVMRemoteSyncFolderDialog : public wxDialog {
public:
    CVMRemoteSyncFolderDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                              const wxPoint& position = wxDefaultPosition, const wxSize& size = wxSize(400, 200),
                              long style = wxDEFAULT_DIALOG_STYLE, const wxString& name = "dialogBox");

    // Keeps the values and builds the controls. manager (not owned) must be given:
    // xAssertFailed "manager != NULL" otherwise, before anything is built.
    void Init(ICVManager* manager, int bucketID, CStr remotePath);

    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;

    void OnDirChange(wxCommandEvent& event);
    void OnBrowseRemote(wxCommandEvent& event);

    const CStr& GetRemotePath() const { return remotePath; }

    wxRadioButton* NamedRadio() { return namedRadio; }
    wxRadioButton* PathRadio() { return pathRadio; }
    wxTextCtrl* NameText() { return nameText; }
    wxTextCtrl* PathText() { return pathText; }
    wxButton* BrowseButton() { return browseButton; }

private:
    CStr remotePath;
    wxRadioButton* namedRadio = nullptr;
    wxRadioButton* pathRadio = nullptr;
    wxTextCtrl* nameText = nullptr;
    wxTextCtrl* pathText = nullptr;
    wxButton* browseButton = nullptr;
    ICVManager* manager = nullptr;
    int bucketID = 0;

    wxDECLARE_EVENT_TABLE();
};
