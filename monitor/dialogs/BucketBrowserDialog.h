// BucketBrowserDialog: a modal chooser of a remote path of one online disk, around a
// BucketBrowserTreeCtrl; callers show it modally and, on wxID_OK, take GetSelectedPath().
// GetBucketNameValidator: the validator of online-disk name fields.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/valtext.h>

class BucketBrowserTreeCtrl;
class ICVManager;

class BucketBrowserDialog : public wxDialog {
public:
    // currentPath is accepted and not used: the tree opens at its top level.
    BucketBrowserDialog(wxWindow* parent, wxWindowID id, const wxString& title, const wxString& message,
                        const wxString& currentPath, const wxPoint& position = wxDefaultPosition,
                        const wxSize& size = wxDefaultSize,
                        long style = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX | wxRESIZE_BORDER,
                        const wxString& name = "dialogBox");

    // Binds the tree (see BucketBrowserTreeCtrl::Init).
    void Init(ICVManager* manager, int diskId);
    wxString GetSelectedPath();
    BucketBrowserTreeCtrl* GetTree() { return m_Tree; }

private:
    BucketBrowserTreeCtrl* m_Tree;
};

// Admits only "a" to "z", "0" to "9" and "-": anything else is refused while typing and fails
// validation.
wxTextValidator GetBucketNameValidator();
