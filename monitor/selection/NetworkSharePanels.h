// The network-share panels of the backup selection dialog: the panel that adds a share (a UNC
// path with an optional user name and password) and the login of the share selected in the
// tree. The panels only hold what the user typed; the dialog tests the login and hands the share
// to the service's selection controller. Every text field has the id 10134 and sends Enter to
// the dialog's add action.
//
// Threads: user-interface thread only.
#pragma once

#include <wx/button.h>
#include <wx/textctrl.h>

#include "CStrMgr.h"
#include "SelectionPanels.h"

class AddNetworkSharePanel : public SelectionPanelBase {
public:
    AddNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller);

    // The field's text as UTF-8 without trailing blanks.
    CStr GetShareName() const;
    CStr GetShareUsername() const;
    CStr GetSharePassword() const;
    void Clear();

    wxTextCtrl* PathField() { return m_Path; }
    wxTextCtrl* UsernameField() { return m_Username; }
    wxTextCtrl* PasswordField() { return m_Password; }
    wxButton* AddButton() { return m_Add; }

private:
    wxTextCtrl* m_Path;
    wxTextCtrl* m_Username;
    wxTextCtrl* m_Password;
    wxButton* m_Add;
};

class UpdateNetworkSharePanel : public SelectionPanelBase {
public:
    UpdateNetworkSharePanel(wxWindow* parent, IBackupSelectionController* controller);

    CStr GetShareUsername() const;
    CStr GetSharePassword() const;
    // Sets both fields, which clears their modified marks.
    void SetCredentials(const char* username, const char* password);
    // True when the user changed either field since it was last set.
    bool IsDirty() const { return m_Username->IsModified() || m_Password->IsModified(); }

    wxTextCtrl* UsernameField() { return m_Username; }
    wxTextCtrl* PasswordField() { return m_Password; }
    wxButton* TestButton() { return m_Test; }

private:
    wxTextCtrl* m_Username;
    wxTextCtrl* m_Password;
    wxButton* m_Test;
};
