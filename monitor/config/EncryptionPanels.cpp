// The encryption pages of an online disk (EncryptionPanels.h).
#include "EncryptionPanels.h"

#include <string>

#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "AccountPrompts.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVMConfigureDialog.h"
#include "CVStaticText.h"
#include "ConfigPageTree.h"
#include "DiskPanelRules.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MakerLinks.h"
#include "MonitorMessageBox.h"
#include "PanelFailure.h"
#include "StaticTextHelpers.h"
#include "wxHyperLink.h"

namespace {

// Builds the encryption pages of an online disk and carries their input to the disk's settings by
// two routes. On the 1.0 page, TransferDataToWindow fills the controls from the working copy,
// Validate may refuse them and TransferDataFromWindow writes them back, with no service call here.
// On the 2.0 pages a button handler calls ChangeBucketPassword and, once that succeeds, updates
// encryptionKey and persists it. That key is the state the pages share: an empty one means
// encryption is off. Each constructor builds the page's controls, so they exist before a handler
// or transfer uses them.
const int kTextWrap = 430;
// Shared by both 2.0 pages, which lead to the same key management in the dialog.
const char* const kLegacyKeysLink = "Manage decryption keys for upgraded Corvane 1.0 online disks";

// Copies the converted bytes into a string of its own, because the buffer that utf8_str returns
// may be a temporary that ends with the expression.
std::string Utf8(const wxString& text)
{
    return std::string(text.utf8_str());
}

wxBitmap EncryptionImage()
{
    return wxBitmap(ImageFromVpm(encrypted_vpm));
}

// Only shows the message; the caller must still stop its own work. The texts are decoded as UTF-8,
// so a refusal has to supply them in that encoding.
void ShowRefusal(const PanelRefusal& refusal, wxWindow* parent)
{
    ShowMonitorMessageBox(wxString::FromUTF8(refusal.text), wxString::FromUTF8(refusal.caption),
                          wxOK | wxICON_ERROR | wxCENTRE, parent);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Compatible layout

EncryptionCompatPanel::EncryptionCompatPanel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                             BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // This class has no Init of its own, so the base one builds the whole page.
    SettingsPanel::Init();
}

wxBitmap EncryptionCompatPanel::GetPanelImage()
{
    return EncryptionImage();
}

const char* EncryptionCompatPanel::GetPanelDesc()
{
    return "Encryption is not available on Compatibility mode online disks. Please create a new disk to enable "
           "encryption.";
}

// ---------------------------------------------------------------------------------------------
// 1.0 layout

// clang-format off
wxBEGIN_EVENT_TABLE(EncryptionCV10Panel, SettingsPanel)
    EVT_BUTTON(EncryptionCV10Panel::ID_VERIFY, EncryptionCV10Panel::OnVerify)
    EVT_RADIOBUTTON(EncryptionCV10Panel::ID_NO_ENCRYPTION, EncryptionCV10Panel::OnEncryptionRadioChanged)
    EVT_RADIOBUTTON(EncryptionCV10Panel::ID_ENCRYPTION, EncryptionCV10Panel::OnEncryptionRadioChanged)
    EVT_CHECKBOX(EncryptionCV10Panel::ID_SHOW_KEY, EncryptionCV10Panel::OnShowKey)
wxEND_EVENT_TABLE()
// clang-format on

EncryptionCV10Panel::EncryptionCV10Panel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                         BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    // Inside a constructor a virtual call reaches no further than the class being built. Naming
    // the class makes that plain: an Init overridden in a subclass would not run from here.
    EncryptionCV10Panel::Init();
}

wxBitmap EncryptionCV10Panel::GetPanelImage()
{
    return EncryptionImage();
}

const char* EncryptionCV10Panel::GetPanelDesc()
{
    return "All network traffic to Amazon is encrypted automatically. In addition, you can choose to store your files "
           "encrypted on Amazon's servers. Your data is encrypted before being uploaded and can only be decrypted "
           "using your personal encryption key.";
}

void EncryptionCV10Panel::Init()
{
    // Must come first: the areas below are added to currentSizer, which this method uses but does
    // not create.
    SettingsPanel::Init();

    // The verify area: the storage account's secret key, typed again, opens the settings.
    verifyArea = new wxPanel(this, wxID_ANY);
    auto* verify = new wxBoxSizer(wxVERTICAL);
    verify->Add(CreateStaticText(verifyArea, wxID_ANY,
                                 "For security purposes, re-enter your Secret Access Key to view or edit encryption "
                                 "settings:",
                                 0, 0, kTextWrap));
    auto* verifyRow = new wxBoxSizer(wxHORIZONTAL);
    secretKeyField = new wxTextCtrl(verifyArea, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    verifyRow->Add(secretKeyField, 1, wxALIGN_CENTER_VERTICAL);
    verifyRow->AddSpacer(5);
    // The button's id ties it to OnVerify through the event table; a control made with wxID_ANY
    // could not be matched that way.
    verifyRow->Add(new wxButton(verifyArea, ID_VERIFY, "Verify"), 0, wxALIGN_CENTER_VERTICAL);
    verifyRow->AddSpacer(50);
    verify->Add(verifyRow, 0, wxEXPAND);
    verify->AddSpacer(20);
    verify->Add(new wxHyperLink(verifyArea, wxID_ANY, "Retrieve your Secret Access Key from the Amazon site",
                                wxString::FromUTF8(MakerRedirectUrl("2").GetString()), wxDefaultPosition,
                                wxDefaultSize, wxHL_DEFAULT_STYLE, "hyperlink"));
    verifyArea->SetSizer(verify);
    currentSizer->Add(verifyArea, 0, wxEXPAND);

    // The settings area, hidden until the key was verified.
    settingsArea = new wxPanel(this, wxID_ANY);
    auto* settings = new wxBoxSizer(wxVERTICAL);
    // wxRB_GROUP starts a new group and the next radio button joins it, so choosing one clears the
    // other.
    noEncryptionChoice = new wxRadioButton(settingsArea, ID_NO_ENCRYPTION, "Do not encrypt my files before uploading",
                                           wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    settings->Add(noEncryptionChoice);
    settings->AddSpacer(10);
    encryptionChoice = new wxRadioButton(settingsArea, ID_ENCRYPTION, "Encrypt my files using a personal key");
    settings->Add(encryptionChoice);
    settings->AddSpacer(5);

    // The key's label, both its fields and the check box sit in a panel of their own, so enabling
    // or disabling that panel switches them together. The previous keys stay outside it and can be
    // edited even when encryption is off, since files uploaded earlier may still need them.
    keyPanel = new wxPanel(settingsArea, wxID_ANY);
    auto* keySizer = new wxBoxSizer(wxVERTICAL);
    auto* keyRow = new wxBoxSizer(wxHORIZONTAL);
    keyRow->AddSpacer(20);
    keyRow->Add(new wxStaticText(keyPanel, wxID_ANY, "Personal Encryption Key:"), 0, wxALIGN_CENTER_VERTICAL);
    keyRow->AddSpacer(5);
    // Two fields, one masked and one plain, of which one is shown: a text field cannot change
    // its masking once made.
    hiddenKeyField = new wxTextCtrl(keyPanel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    plainKeyField = new wxTextCtrl(keyPanel, wxID_ANY, "");
    keyRow->Add(hiddenKeyField, 1, wxALIGN_CENTER_VERTICAL);
    keyRow->Add(plainKeyField, 1, wxALIGN_CENTER_VERTICAL);
    keyRow->AddSpacer(50);
    keySizer->Add(keyRow, 0, wxEXPAND);
    showKey = new wxCheckBox(keyPanel, ID_SHOW_KEY, "Show the key while I type it (helps to avoid mistakes)");
    keySizer->Add(showKey, 0, wxLEFT | wxTOP, 20);
    keyPanel->SetSizer(keySizer);
    // Starts with the masked field in use, to agree with the unticked showKey box that
    // GetPersonalKey goes by.
    keySizer->Show(plainKeyField, false);
    settings->Add(keyPanel, 0, wxEXPAND);
    settings->AddSpacer(10);

    auto* previous = new wxStaticBoxSizer(wxVERTICAL, settingsArea, "Previous Encryption Keys");
    previous->SetMinSize(wxSize(-1, 200));
    // Controls inside a static box sizer are made as children of the box itself, not of the page,
    // as wxWidgets recommends.
    wxWindow* box = previous->GetStaticBox();
    previous->Add(CreateStaticText(box, wxID_ANY,
                                   "If you ever change your encryption key, you need to keep a list of the previous "
                                   "keys you have used so that files encrypted using those keys can still be "
                                   "accessed. Add any previous encryption keys to the list below, one per line.",
                                   0, 0, 400));
    // Each line is one key, so wrapping is off: a long key broken over two rows would look like
    // two keys.
    previousKeysField = new wxTextCtrl(box, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                       wxTE_MULTILINE | wxTE_DONTWRAP);
    previous->Add(previousKeysField, 1, wxEXPAND | wxTOP | wxBOTTOM, 5);
    previous->Add(new wxHyperLink(box, wxID_ANY, "Important note for users of Corvane prior to November 2007", "",
                                  wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE, "hyperlink"));
    settings->Add(previous, 1, wxEXPAND);
    settingsArea->SetSizer(settings);
    currentSizer->Add(settingsArea, 1, wxEXPAND);
    // Hiding through the sizer also takes the area out of the layout, so the verify area is not
    // squeezed by it. OnVerify reverses this.
    currentSizer->Show(settingsArea, false);
}

wxString EncryptionCV10Panel::GetPersonalKey() const
{
    // The two fields are not kept equal while the user types; OnShowKey copies the text over when
    // the box is toggled. Only the field that showKey selects is therefore current, and other
    // methods should read the key through here.
    return showKey->GetValue() ? plainKeyField->GetValue() : hiddenKeyField->GetValue();
}

bool EncryptionCV10Panel::TransferDataToWindow()
{
    // No separate flag is stored for encryption. The radio buttons are derived from whether the
    // key is empty, which is also how TransferDataFromWindow records the choice.
    const bool encrypted = !disk->encryptionKey.value.IsEmpty();
    noEncryptionChoice->SetValue(!encrypted);
    encryptionChoice->SetValue(encrypted);
    const wxString key = CV10DecryptionKeyToWx(disk->encryptionKey.value);
    // Both fields get the key, so either one is right whatever state showKey is in. ChangeValue,
    // unlike SetValue, sends no text event.
    hiddenKeyField->ChangeValue(key);
    plainKeyField->ChangeValue(key);
    previousKeysField->ChangeValue(CV10DecryptionKeyToWx(JoinPreviousKeys(disk->decryptionKeys.values)));
    // Setting a radio button from code does not send the event that runs OnEncryptionRadioChanged,
    // so the key panel has to be matched to the choice here.
    keyPanel->Enable(encrypted);
    return true;
}

bool EncryptionCV10Panel::Validate()
{
    // The base checks go first; if they fail, the key is not looked at and no second message
    // appears.
    if (!SettingsPanel::Validate()) {
        return false;
    }
    // The key goes through the same conversion as in TransferDataFromWindow, so the text judged is
    // the text that would be stored. The converted temporary lives until the end of this
    // statement, which keeps its GetString pointer valid during the call.
    PanelRefusal refusal =
        PersonalKeyRefusal(encryptionChoice->GetValue(), CV10DecryptionKeyTextFieldToCStr(GetPersonalKey()).GetString());
    if (refusal.Refused()) {
        ShowRefusal(refusal, this);
        return false;
    }
    return true;
}

bool EncryptionCV10Panel::TransferDataFromWindow()
{
    // Stores without checking, so Validate has to pass first. With "Do not encrypt" chosen an
    // empty key is stored, even if text remains in the disabled field; the next
    // TransferDataToWindow then shows encryption as off.
    disk->encryptionKey.Set(encryptionChoice->GetValue() ? CV10DecryptionKeyTextFieldToCStr(GetPersonalKey()) : CStr());
    // Saved whichever radio button is chosen. This method does not ask whether the settings area
    // was opened, so TransferDataToWindow must have filled the controls before; otherwise blank
    // fields would replace the disk's keys.
    disk->decryptionKeys.Set(SplitPreviousKeys(CV10DecryptionKeyTextFieldToCStr(previousKeysField->GetValue())));
    return true;
}

void EncryptionCV10Panel::OnVerify(wxCommandEvent&)
{
    wxString typed = secretKeyField->GetValue();
    // Trim changes the string in place, first at its end (true), then at its start (false). Only
    // this copy changes, not the field.
    typed.Trim(true).Trim(false);
    if (Utf8(typed) != disk->GetSecretKey().GetString()) {
        ShowMonitorMessageBox("The key you entered was not correct", "Failed to verify secret key", wxOK | wxICON_ERROR,
                              this);
        // The verify area stays as it is, so the user can correct the text and try again.
        return;
    }
    // No method of this class swaps the areas back, so one successful check lasts as long as the
    // panel does.
    currentSizer->Show(verifyArea, false);
    currentSizer->Show(settingsArea, true);
    // Show only marks the sizer items; without a new layout the settings area would not get its
    // place and size.
    Layout();
}

void EncryptionCV10Panel::OnEncryptionRadioChanged(wxCommandEvent&)
{
    // Disabling leaves the typed key in its field, so switching to no encryption and back does not
    // lose it.
    keyPanel->Enable(encryptionChoice->GetValue());
}

void EncryptionCV10Panel::OnShowKey(wxCommandEvent&)
{
    // The box already holds its new state when the event arrives. If it was just ticked, the text
    // was typed into the masked field, so that one is the source and the plain field the target.
    const bool plain = showKey->GetValue();
    wxTextCtrl* from = plain ? hiddenKeyField : plainKeyField;
    wxTextCtrl* to = plain ? plainKeyField : hiddenKeyField;
    // Without this copy GetPersonalKey, which already reads the target field, would return the
    // text from before the last toggle.
    to->ChangeValue(from->GetValue());
    keyPanel->GetSizer()->Show(from, false, true);
    keyPanel->GetSizer()->Show(to, true, true);
    // Both fields share one row, so the row is laid out again to give the shown field the width
    // the hidden one had.
    keyPanel->Layout();
}

// ---------------------------------------------------------------------------------------------
// 2.0 layout, password set

// clang-format off
wxBEGIN_EVENT_TABLE(EncryptionCV20Panel, SettingsPanel)
    EVT_HYPERLINK(EncryptionCV20Panel::ID_KEYS, EncryptionCV20Panel::OnManageLegacyKeys)
    EVT_BUTTON(EncryptionCV20Panel::ID_CHANGE, EncryptionCV20Panel::OnChangePassword)
    EVT_TEXT(EncryptionCV20Panel::ID_OLD, EncryptionCV20Panel::OnPasswordUpdate)
    EVT_TEXT(EncryptionCV20Panel::ID_NEW, EncryptionCV20Panel::OnPasswordUpdate)
    EVT_TEXT(EncryptionCV20Panel::ID_CONFIRM, EncryptionCV20Panel::OnPasswordUpdate)
    EVT_BUTTON(EncryptionCV20Panel::ID_DISABLE, EncryptionCV20Panel::OnDisableEncryption)
wxEND_EVENT_TABLE()
// clang-format on

EncryptionCV20Panel::EncryptionCV20Panel(wxWindow* parent, CVMConfigureDialog* owner, GlobalConfig* config,
                                         BucketConfig* pageDisk, BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    EncryptionCV20Panel::Init();
}

wxBitmap EncryptionCV20Panel::GetPanelImage()
{
    return EncryptionImage();
}

const char* EncryptionCV20Panel::GetPanelDesc()
{
    return "Encryption is currently enabled on this online disk. You can disable encryption or change your password.";
}

void EncryptionCV20Panel::Init()
{
    // Runs before anything is added, as the sections below go into currentSizer.
    SettingsPanel::Init();

    auto* change = new wxStaticBoxSizer(wxVERTICAL, this, "Change Online Disk Password");
    change->SetMinSize(wxSize(400, -1));
    wxWindow* box = change->GetStaticBox();
    auto* grid = new wxFlexGridSizer(2, 5, 5);
    grid->AddGrowableCol(1);
    // Adds one label and one masked field per call, filling a row of the two-column grid. The id
    // decides which event table entry the field's changes go to.
    auto addField = [&](const char* label, int id) {
        grid->Add(new wxStaticText(box, wxID_ANY, label), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
        auto* field = new wxTextCtrl(box, id, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
        grid->Add(field, 0, wxEXPAND);
        return field;
    };
    oldPasswordField = addField("Old Online Disk Password:", ID_OLD);
    newPasswordField = addField("New Online Disk Password:", ID_NEW);
    confirmPasswordField = addField("Confirm Password:", ID_CONFIRM);
    change->Add(grid, 0, wxEXPAND | wxALL, 5);
    changeButton = new wxButton(box, ID_CHANGE, "Change Password");
    // Disabled while the fields are still empty; from then on OnPasswordUpdate sets its state.
    changeButton->Enable(false);
    change->Add(changeButton, 0, wxALIGN_RIGHT | wxALL, 5);
    currentSizer->Add(change);

    currentSizer->AddSpacer(10);
    auto* disable = new wxStaticBoxSizer(wxVERTICAL, this, "Disable Encryption");
    wxWindow* disableBox = disable->GetStaticBox();
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticBitmap(disableBox, wxID_ANY, wxBitmap(ImageFromVpm(kgpg_show32_vpm))));
    row->AddSpacer(5);
    row->Add(CreateStaticText(disableBox, wxID_ANY,
                              "If you disable encryption, any new files you upload will not be stored encrypted. Any "
                              "existing encrypted files will still be encrypted, however the encryption key will be "
                              "stored with the files so that they can be accessed without your online disk password.",
                              8, 0, kTextWrap));
    disable->Add(row);
    disable->AddSpacer(5);
    disable->Add(new wxButton(disableBox, ID_DISABLE, "Disable Encryption"), 0, wxALIGN_RIGHT | wxALL, 5);
    currentSizer->Add(disable);

    currentSizer->AddSpacer(5);
    currentSizer->Add(
        new wxHyperLink(this, ID_KEYS, kLegacyKeysLink, "", wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE,
                        "hyperlink"));
}

void EncryptionCV20Panel::OnPasswordUpdate(wxCommandEvent&)
{
    // Runs on a change in any of the three fields and judges them together, so the button can
    // become disabled again when a field is edited.
    changeButton->Enable(ChangePasswordEnabled(Utf8(oldPasswordField->GetValue()), Utf8(newPasswordField->GetValue()),
                                               Utf8(confirmPasswordField->GetValue())));
}

void EncryptionCV20Panel::OnChangePassword(wxCommandEvent&)
{
    const std::string oldPassword = Utf8(oldPasswordField->GetValue());
    const std::string newPassword = Utf8(newPasswordField->GetValue());
    // Compared before the service is asked, so a typing mistake changes nothing on the disk. The
    // passwords are used exactly as typed: blanks at the ends count, unlike in OnVerify.
    if (newPassword != Utf8(confirmPasswordField->GetValue())) {
        ShowMonitorMessageBox("New passwords do not match.", "Error", wxOK | wxICON_ERROR, this);
        return;
    }
    const int bucketID = disk->bucketID.value;
    try {
        // A false result is taken as a wrong old password, while other failures arrive as a
        // CVException.
        if (!dialog->GetManager()->ChangeBucketPassword(bucketID, oldPassword.c_str(), newPassword.c_str(), false,
                                                        nullptr)) {
            ShowMonitorMessageBox("Old password is incorrect.", "Password Not Changed", wxOK | wxICON_ERROR, this);
            return;
        }
        // Has to follow the successful change: OnDisableEncryption sends this stored key as the
        // current password, so an old value left here would no longer fit the disk.
        disk->encryptionKey.Set(newPassword.c_str());
        dialog->PersistConfigChanges(kPageEncryption, bucketID, 0);
        ShowMonitorMessageBox("Password successfully changed.", "Password Changed", wxOK | wxICON_INFORMATION, this);
    } catch (CVException& e) {
        // The exception ends here and the page stays open. If the manager's call threw,
        // encryptionKey still holds its former value.
        ReportPanelFailure(e, "EncryptionCV20Panel", "An error occurred while changing the onine disk password",
                           __LINE__, "OnChangePassword");
    }
}

void EncryptionCV20Panel::OnDisableEncryption(wxCommandEvent&)
{
    const int bucketID = disk->bucketID.value;
    try {
        // Takes the current password from the working copy, so the user need not type it. The null
        // new password asks for the disk to have none.
        if (!dialog->GetManager()->ChangeBucketPassword(bucketID, disk->encryptionKey.value, nullptr, false,
                                                        nullptr)) {
            ShowMonitorMessageBox("Unable to disable encryption..", "Failed to Disable Encryption",
                                  wxOK | wxICON_ERROR, this);
            return;
        }
        // The empty key also makes the window choose the page for disks without a password when it
        // next picks one.
        disk->encryptionKey.Set(CStr());
        dialog->PersistConfigChanges(kPageEncryption, bucketID, 0);
    } catch (CVException& e) {
        ReportPanelFailure(e, "EncryptionCV20Panel", "An error occurred while disabling encryption.", __LINE__,
                           "OnDisableEncryption");
    }
}

void EncryptionCV20Panel::OnManageLegacyKeys(wxHyperlinkEvent&)
{
    dialog->ManageLegacyKeys(disk);
}

// ---------------------------------------------------------------------------------------------
// 2.0 layout, no password

// clang-format off
wxBEGIN_EVENT_TABLE(EncryptionCV20DisabledPanel, SettingsPanel)
    EVT_BUTTON(EncryptionCV20DisabledPanel::ID_ENABLE, EncryptionCV20DisabledPanel::OnEnableEncryption)
    EVT_HYPERLINK(EncryptionCV20DisabledPanel::ID_KEYS, EncryptionCV20DisabledPanel::OnManageLegacyKeys)
wxEND_EVENT_TABLE()
// clang-format on

EncryptionCV20DisabledPanel::EncryptionCV20DisabledPanel(wxWindow* parent, CVMConfigureDialog* owner,
                                                         GlobalConfig* config, BucketConfig* pageDisk,
                                                         BackupJobConfig* pageJob)
    : SettingsPanel(parent, owner, config, pageDisk, pageJob)
{
    EncryptionCV20DisabledPanel::Init();
}

wxBitmap EncryptionCV20DisabledPanel::GetPanelImage()
{
    return EncryptionImage();
}

const char* EncryptionCV20DisabledPanel::GetPanelDesc()
{
    return "Corvane encrypts all network traffic automatically. In addition, you can choose to store your files "
           "encrypted. Your data is encrypted before being uploaded and can only be decrypted using your personal "
           "online disk password.";
}

void EncryptionCV20DisabledPanel::Init()
{
    // Sets up the base part of the page before the sections are added to currentSizer.
    SettingsPanel::Init();

    auto* enable = new wxStaticBoxSizer(wxVERTICAL, this, "Enable Encryption");
    wxWindow* box = enable->GetStaticBox();
    enable->Add(CreateStaticText(box, wxID_ANY,
                                 "Encryption is currently disabled on this online disk. You can enable encryption and "
                                 "choose a password below, however any files you have already uploaded will not be "
                                 "encrypted unless you upload them again.",
                                 8, 0, kTextWrap),
                0, wxALL, 5);
    auto* grid = new wxFlexGridSizer(1, 5, 5);
    // The single column takes up spare width, so the password panel, added with wxEXPAND, widens
    // with the box, to 400 pixels at least.
    grid->AddGrowableCol(0);
    grid->SetMinSize(wxSize(400, -1));
    passwordPanel = new BucketPasswordPanel(box, wxID_ANY);
    grid->Add(passwordPanel, 1, wxEXPAND);
    grid->Add(new wxButton(box, ID_ENABLE, "Enable Encryption"), 0, wxALIGN_RIGHT);
    enable->Add(grid, 0, wxEXPAND | wxALL, 5);
    currentSizer->Add(enable);

    currentSizer->AddSpacer(10);
    currentSizer->Add(CreateStaticText(this, wxID_ANY,
                                       "Keep a copy of your online disk password in a safe location. If you forget or "
                                       "lose your password you will not be able to access your files.",
                                       0, wxFONTWEIGHT_BOLD, kTextWrap));
    currentSizer->AddSpacer(5);
    currentSizer->Add(
        new wxHyperLink(this, ID_KEYS, kLegacyKeysLink, "", wxDefaultPosition, wxDefaultSize, wxHL_DEFAULT_STYLE,
                        "hyperlink"));
}

void EncryptionCV20DisabledPanel::OnEnableEncryption(wxCommandEvent&)
{
    CStr password;
    // A mismatch is not handled here: the result goes to EnableEncryptionRefusal with the
    // password, so one place decides on refusal and its message.
    const bool match = passwordPanel->GetMatchingPassword(password);
    PanelRefusal refusal = EnableEncryptionRefusal(match, password.GetString());
    if (refusal.Refused()) {
        ShowRefusal(refusal, this);
        return;
    }
    const int bucketID = disk->bucketID.value;
    try {
        // The null old password stands for a disk that has none yet, the reverse of the call in
        // OnDisableEncryption.
        if (!dialog->GetManager()->ChangeBucketPassword(bucketID, nullptr, password, false, nullptr)) {
            ShowMonitorMessageBox("Error Enabling Encryption", "Error", wxOK | wxICON_ERROR, this);
            return;
        }
        // Reached only after the service accepted the password, so an error or refusal leaves the
        // disk marked as not encrypted.
        disk->encryptionKey.Set(password);
        dialog->PersistConfigChanges(kPageEncryption, bucketID, 0);
    } catch (CVException& e) {
        ReportPanelFailure(e, "EncryptionCV20DisabledPanel", "Unable to enable encryption on this online disk",
                           __LINE__, "OnEnableEncryption");
    }
}

void EncryptionCV20DisabledPanel::OnManageLegacyKeys(wxHyperlinkEvent&)
{
    dialog->ManageLegacyKeys(disk);
}
