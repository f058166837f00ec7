// The encryption page of an online disk: one of four panels, chosen by the window from the disk's
// layout and key (ConfigPageTree.h: EncryptionPanelFor).
//
// - EncryptionCompatPanel (compatible layout): the header alone; such a disk cannot be encrypted.
// - EncryptionCV10Panel (1.0 layout): once the storage account's secret key has been typed again,
//   the choice to encrypt with a personal key, that key and the list of previous keys. It edits
//   only the working copy, which the window applies later. Both keys are typed into masked
//   fields; the personal key can be shown while it is typed. Choosing encryption with an empty
//   key is refused (the page is kept), as nothing could be encrypted with it.
// - EncryptionCV20Panel (2.0 layout, password set): change the disk password, disable encryption,
//   add the decryption keys of an upgraded 1.0 disk.
// - EncryptionCV20DisabledPanel (2.0 layout, no password): enable encryption with a new password,
//   add decryption keys.
//
// The 2.0 panels change the key object on the disk at once (the manager's ChangeBucketPassword)
// and only after the service reported success put the new "encryptionKey" into the working copy
// and apply it, keeping this disk's encryption page as the page to return to; a refusal leaves
// the working copy as it was.
//
// Threads: the user-interface thread; each service call blocks it until the service answers.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/hyperlink.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include "CVMConfigurePanel.h"

class BucketPasswordPanel;

class EncryptionCompatPanel : public SettingsPanel {
public:
    EncryptionCompatPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                          BackupJobConfig* job);

    const char* GetPanelName() override { return "Encryption"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;
};

class EncryptionCV10Panel : public SettingsPanel {
public:
    enum { ID_VERIFY = 10170, ID_NO_ENCRYPTION = 10171, ID_ENCRYPTION = 10172, ID_SHOW_KEY = 10173 };

    EncryptionCV10Panel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                        BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override { return "Encryption"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;

    bool TransferDataToWindow() override;
    // Refuses the choice to encrypt with an empty personal key (a box; the page is kept).
    bool Validate() override;
    bool TransferDataFromWindow() override;

    // The secret key typed again (blanks at both ends ignored, letter case counts) opens the
    // settings.
    void OnVerify(wxCommandEvent& event);
    void OnEncryptionRadioChanged(wxCommandEvent& event);
    void OnShowKey(wxCommandEvent& event);

    // The personal key as typed, from whichever of its two fields is in use.
    wxString GetPersonalKey() const;

    wxPanel* verifyArea = nullptr;
    wxTextCtrl* secretKeyField = nullptr;
    wxPanel* settingsArea = nullptr;
    wxRadioButton* noEncryptionChoice = nullptr;
    wxRadioButton* encryptionChoice = nullptr;
    wxPanel* keyPanel = nullptr;
    wxTextCtrl* hiddenKeyField = nullptr;
    wxTextCtrl* plainKeyField = nullptr;
    wxCheckBox* showKey = nullptr;
    wxTextCtrl* previousKeysField = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};

class EncryptionCV20Panel : public SettingsPanel {
public:
    enum { ID_OLD = 10180, ID_NEW = 10181, ID_CONFIRM = 10182, ID_CHANGE = 10183, ID_DISABLE = 10184, ID_KEYS = 10185 };

    EncryptionCV20Panel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration, BucketConfig* disk,
                        BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override { return "Encryption"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;
    bool TransferDataToWindow() override { return true; }
    bool TransferDataFromWindow() override { return true; }

    void OnPasswordUpdate(wxCommandEvent& event);
    void OnChangePassword(wxCommandEvent& event);
    void OnDisableEncryption(wxCommandEvent& event);
    void OnManageLegacyKeys(wxHyperlinkEvent& event);

    wxTextCtrl* oldPasswordField = nullptr;
    wxTextCtrl* newPasswordField = nullptr;
    wxTextCtrl* confirmPasswordField = nullptr;
    wxButton* changeButton = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};

class EncryptionCV20DisabledPanel : public SettingsPanel {
public:
    enum { ID_ENABLE = 10190, ID_KEYS = 10191 };

    EncryptionCV20DisabledPanel(wxWindow* parent, CVMConfigureDialog* dialog, GlobalConfig* configuration,
                                BucketConfig* disk, BackupJobConfig* job);

    void Init() override;
    const char* GetPanelName() override { return "Encryption"; }
    wxBitmap GetPanelImage() override;
    const char* GetPanelDesc() override;

    void OnEnableEncryption(wxCommandEvent& event);
    void OnManageLegacyKeys(wxHyperlinkEvent& event);

    BucketPasswordPanel* passwordPanel = nullptr;

private:
    wxDECLARE_EVENT_TABLE();
};
