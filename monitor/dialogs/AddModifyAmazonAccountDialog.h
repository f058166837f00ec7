// AddModifyAmazonAccountDialog adds a storage account (nickname, access key, secret key) or
// changes one of the caller's working configuration: it proves the keys through the service,
// refuses a nickname or access key the service's active settings already use, and registers the
// account with the maker's account service (with the secret key only when the user ticks secure
// web access). GenericPasswordDialog is a plain user-name/password prompt.
//
// Threads: the user-interface thread; the service and web-service calls block it.
#pragma once

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/hyperlink.h>
#include <wx/textctrl.h>

#include "CStrMgr.h"
#include "ICVManager.h"

class CVStaticText;
class ConfigAmazonAccount;

class AddModifyAmazonAccountDialog : public wxDialog {
public:
    enum { ID_CHANGE_SECRET = 10140 };

    // account: the entry to change (not owned), or null to add one. manager is not owned.
    AddModifyAmazonAccountDialog(wxWindow* parent, ConfigAmazonAccount* account, ICVManager* manager);

    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    void OnChangeSecretKey(wxHyperlinkEvent& event);

    // The account; after a successful add the new entry, which the caller takes over.
    ConfigAmazonAccount* GetAmazonAccount() const { return m_Account; }

    wxTextCtrl* nicknameField;
    wxTextCtrl* accessKeyField = nullptr;  // only when adding
    wxTextCtrl* secretKeyField;            // password style; hidden behind "Change" when changing
    wxHyperlinkCtrl* changeLink = nullptr;
    wxCheckBox* secureWebAccess;
    CVStaticText* errorLabel;

private:
    ConfigAmazonAccount* m_Account;
    ICVManager* m_Manager;
    bool m_WebAccessQueried = false;
    wxDECLARE_EVENT_TABLE();
};

class GenericPasswordDialog : public wxDialog {
public:
    enum { ID_FIELD = 10134 };

    GenericPasswordDialog(const char* title, const char* message);

    void SetUsername(const char* name);
    CStr GetUsername() const;  // as typed, UTF-8
    CStr GetPassword() const;
    void OnOK(wxCommandEvent& event);

    wxTextCtrl* usernameField;
    wxTextCtrl* passwordField;

private:
    wxDECLARE_EVENT_TABLE();
};
