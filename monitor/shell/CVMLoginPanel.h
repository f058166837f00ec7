// CVMLoginPanel: the account login of the relay connector (CVMGatewayConnector): the account
// name, the password, "Remember <account name>", Login and Cancel. It checks that both fields
// hold something, keeps the remembered name in the monitor's settings ("gateway.username") and
// hands the login to its parent by posting EVT_GATEWAY_LOGIN_START; it sends nothing itself.
//
// Also here: the stored form of the relay connector's proxy ("gateway.proxy"). The packed proxy
// text may hold a proxy password, so it is kept as "ENCRYPTED:" followed by the string cipher's
// text under this machine's key; a value without that prefix is plain text from an older
// version, used as it stands and stored encrypted from then on (the settings file itself is
// written with mode 0600).
//
// Threads: the user-interface thread.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include "CStrMgr.h"

class GenericConfiguration;

wxDECLARE_EVENT(EVT_GATEWAY_LOGIN_START, wxCommandEvent);

// The packed proxy text kept under "gateway.proxy" ("" when none or unreadable); a plain value
// is rewritten encrypted in the store.
CStr LoadGatewayProxySetting(GenericConfiguration& store);
// Stores the packed proxy text encrypted ("" stays "": no proxy).
void SaveGatewayProxySetting(GenericConfiguration& store, const char* packedProxy);

class CVMLoginPanel : public wxPanel {
public:
    enum { ID_LOGIN = 10155, ID_CANCEL = 10006 };

    // usernamePrompt labels the account-name field ("E-mail Address:"), usernameWord fills the
    // check box ("Remember e-mail address"). The store is the monitor's and outlives the panel.
    CVMLoginPanel(wxWindow* parent, GenericConfiguration& store, const char* usernamePrompt, const char* usernameWord);

    // Fills the fields from the store; with a remembered name the password field has the focus.
    void LoadSettings();
    // Takes the trimmed name and password from the fields and remembers the name (or "" when
    // "Remember" is off).
    void TransferDataFromPanel();

    void OnLogin(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);

    // As last taken by TransferDataFromPanel (UTF-8).
    CStr accountName;
    CStr password;

    wxTextCtrl* accountNameField;
    wxTextCtrl* passwordField;
    wxCheckBox* rememberBox;
    wxButton* loginButton;

private:
    GenericConfiguration& m_Store;
    wxDECLARE_EVENT_TABLE();
};
