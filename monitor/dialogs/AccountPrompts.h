// The prompts the monitor shows when the service cannot start because a credential in its
// settings is wrong: BadUserAccountDialog (account name and password), PasswordChangedDialog (an
// account password changed elsewhere), BadSecretKeyDialog (a storage secret key) and
// BadBucketPasswordDialog (an online disk's password); GetLoginTicketAndShowError, the account
// login with its error panel; BucketPasswordPanel, the password pair of the setup and
// configuration windows; and the legacy decryption-key conversions.
//
// Each settings-changing dialog works on a private copy of the service's active settings, taken
// when it is built and owned by the dialog until it is handed to the manager's SetConfig (which
// takes ownership); Cancel and Exit hand nothing to the service. What each one changes in that
// copy is in AccountSettingsChanges.h.
//
// Threads: the user-interface thread; each manager call blocks until the service answers.
#pragma once

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "CStrMgr.h"
#include "ICVManager.h"

class BucketConfig;
class ConfigProxyServer;
class GlobalConfig;

// Logs in to the account service; on failure shows the "Login Error" panel and returns "".
CStr GetLoginTicketAndShowError(const char* domain, const char* userName, const char* password, bool& subAccount,
                                const ConfigProxyServer* proxy);

class BadUserAccountDialog : public wxDialog {
public:
    enum { ID_USERNAME = 10118, ID_PASSWORD = 10070 };

    // manager is not owned. Throws what GetActiveConfiguration throws.
    BadUserAccountDialog(wxWindow* parent, const char* message, ICVManager* manager);
    ~BadUserAccountDialog() override;

    virtual void Init();
    bool TransferDataFromWindow() override;
    bool ApplyLogin();

    // wxID_OK after a successful login (settings handed over and saved), wxID_CANCEL on Cancel.
    static int Prompt(wxWindow* parent, const char* message, ICVManager* manager);

    CStr domain;
    CStr userName;
    CStr password;
    CStr message;
    wxTextCtrl* userNameField = nullptr;
    wxTextCtrl* passwordField = nullptr;

private:
    ICVManager* m_Manager;
    GlobalConfig* m_Config;
};

class PasswordChangedDialog : public wxDialog {
public:
    explicit PasswordChangedDialog(ICVManager* manager);

    // Hands a fresh settings copy with the trimmed new password to the service (not saved).
    void OnOkClick(wxCommandEvent& event);

    wxTextCtrl* passwordField;

private:
    ICVManager* m_Manager;
    wxDECLARE_EVENT_TABLE();
};

class BadSecretKeyDialog : public wxDialog {
public:
    enum { ID_VERIFY = 10078 };

    // Throws xInvalidSettingsData when the settings have no disk with that id.
    BadSecretKeyDialog(const char* message, ICVManager* manager, int diskId, wxWindow* parent);
    ~BadSecretKeyDialog() override;

    // Verifies the trimmed key against the disk's access key and, only when the service accepts
    // it, stores it in the storage account of that access key and applies and saves the settings.
    void OnVerifyClick(wxCommandEvent& event);
    void OnFirstTimeSetup(wxCommandEvent& event);

    // wxID_OK (verified and applied), wxID_SETUP or wxID_CANCEL.
    static int Prompt(const char* message, ICVManager* manager, int diskId, wxWindow* parent);

    wxTextCtrl* keyField;

private:
    ICVManager* m_Manager;
    GlobalConfig* m_Config;
    BucketConfig* m_Disk;  // inside m_Config
    int m_DiskId = 0;
    wxDECLARE_EVENT_TABLE();
};

class BadBucketPasswordDialog : public wxDialog {
public:
    enum { ID_VERIFY = 10078 };

    // Throws xInvalidSettingsData when the settings have no disk with that id.
    BadBucketPasswordDialog(wxWindow* parent, ICVManager* manager, int diskId);
    ~BadBucketPasswordDialog() override;

    void OnVerifyClick(wxCommandEvent& event);
    void OnFirstTimeSetup(wxCommandEvent& event);

    wxTextCtrl* passwordField;

private:
    ICVManager* m_Manager;
    GlobalConfig* m_Config;
    BucketConfig* m_Disk;  // inside m_Config
    int m_DiskId = 0;
    wxDECLARE_EVENT_TABLE();
};

class BucketPasswordPanel : public wxPanel {
public:
    enum { ID_SHOW_PASSWORD = 10075 };

    BucketPasswordPanel(wxWindow* parent, wxWindowID id);

    // The password in use (UTF-8, untrimmed) into password; true when the confirmation is the same.
    bool GetMatchingPassword(CStr& password) const;
    void SetPasswords(const char* password, const char* confirmation);
    void OnShowPassword(wxCommandEvent& event);

    wxCheckBox* showPassword;
    wxTextCtrl* plainPassword;
    wxTextCtrl* plainConfirmation;
    wxTextCtrl* hiddenPassword;
    wxTextCtrl* hiddenConfirmation;

private:
    void UseFields(bool plain);

    wxFlexGridSizer* m_PlainGrid;
    wxFlexGridSizer* m_HiddenGrid;
    wxTextCtrl* m_Password;
    wxTextCtrl* m_Confirmation;
    wxDECLARE_EVENT_TABLE();
};

// The legacy decryption keys of 1.0-layout disks are kept in the locale's encoding, not UTF-8.
CStr CV10DecryptionKeyTextFieldToCStr(const wxString& text);
wxString CV10DecryptionKeyToWx(const char* key);
