// The layout upgrade dialog (BucketUpgradeDialog.h).
#include "BucketUpgradeDialog.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "AccountPrompts.h"
#include "BucketBrowserDialog.h"
#include "CVStaticText.h"
#include "DiskPanelRules.h"
#include "EmbeddedImages.h"
#include "ImageFromVpm.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"

namespace {

// Wrap width of the dialog's long texts. These texts largely set the dialog's width, as its size
// is fitted to the contents.
const int kTextWrap = 500;
const int kIndent = 20;

wxStaticBitmap* Picture(wxWindow* parent, uint32_t* image)
{
    return new wxStaticBitmap(parent, wxID_ANY, wxBitmap(ImageFromVpm(image)));
}

}  // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(BucketUpgradeDialog, wxDialog)
    EVT_BUTTON(wxID_OK, BucketUpgradeDialog::OnOK)
    EVT_RADIOBUTTON(BucketUpgradeDialog::ID_STANDARD, BucketUpgradeDialog::OnSecurityLevelChanged)
    EVT_RADIOBUTTON(BucketUpgradeDialog::ID_HIGH, BucketUpgradeDialog::OnSecurityLevelChanged)
wxEND_EVENT_TABLE()
// clang-format on

BucketUpgradeDialog::BucketUpgradeDialog(wxWindow* parent, wxWindowID id, const wxString& title,
                                         const wxPoint& position, const wxSize& size, long style,
                                         const wxString& name)
    : wxDialog(parent, id, title, position, size, style, name)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* content = new wxBoxSizer(wxVERTICAL);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "Corvane can convert your Corvane 1.0 online disk to the new Corvane 2.0 format. "
                                  "This is not required. You can continue to use your existing diskt as-is, however "
                                  "converting it will allow you to take advantage of new features such as instant "
                                  "folder renaming and instant file archiving.\nConversion may take several minutes "
                                  "to several hours to complete depending on the amount of data in your disk. You can "
                                  "restart the conversion process later if it is interrupted.",
                                  0, 0, kTextWrap));
    content->AddSpacer(5);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "Note: Your online disk will not be available while the conversion is in progress.",
                                  0, wxFONTWEIGHT_BOLD, kTextWrap));
    content->AddSpacer(10);

    auto* nameRow = new wxBoxSizer(wxHORIZONTAL);
    nameRow->Add(new wxStaticText(this, wxID_ANY, "New Online Disk Name:"), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    // The validator filters what is typed here. It does not alter a name put in by SetBucketName.
    nameField = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(250, -1), 0, GetBucketNameValidator());
    nameRow->Add(nameField, 1, wxALIGN_CENTER_VERTICAL);
    content->Add(nameRow, 0, wxEXPAND);
    content->AddSpacer(10);

    auto* security = new wxStaticBoxSizer(wxVERTICAL, this, "Online Disk Security");
    // The two radio buttons and the High-security panel are children of this box. The radio
    // buttons have to share a parent to form one group.
    wxWindow* box = security->GetStaticBox();
    auto* standardRow = new wxBoxSizer(wxHORIZONTAL);
    // wxRB_GROUP starts the group that highChoice joins. The ids differ, but the event table sends
    // both to OnSecurityLevelChanged.
    standardChoice = new wxRadioButton(box, ID_STANDARD, "Standard", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    standardRow->Add(standardChoice, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    standardRow->Add(Picture(box, encrypted16_vpm), 0, wxALIGN_CENTER_VERTICAL);
    security->Add(standardRow);
    security->Add(new wxStaticText(box, wxID_ANY,
                                   "With standard security, your data is encrypted over the network using SSL."),
                  0, wxLEFT, kIndent);
    security->Add(new wxStaticText(box, wxID_ANY, "Once uploaded, your data is protected by your Amazon secret key."),
                  0, wxLEFT, kIndent);
    security->AddSpacer(10);
    auto* highRow = new wxBoxSizer(wxHORIZONTAL);
    highChoice = new wxRadioButton(box, ID_HIGH, "High");
    highRow->Add(highChoice, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    highRow->Add(Picture(box, encrypted16_vpm), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 2);
    highRow->Add(Picture(box, key_vpm), 0, wxALIGN_CENTER_VERTICAL);
    security->Add(highRow);
    security->Add(CreateStaticText(box, wxID_ANY,
                                   "With high security, your data is encrypted at all times using a personal, secret "
                                   "password known only to you.",
                                   8, 0, kTextWrap),
                  0, wxLEFT, kIndent);
    security->Add(CreateStaticText(box, wxID_ANY,
                                   "If you forget or lose your password you will not be able to recover your stored "
                                   "files.",
                                   0, wxFONTWEIGHT_BOLD, kTextWrap),
                  0, wxLEFT, kIndent);
    // Holds the file name choice and the password fields together, so that one Enable call
    // switches them as a unit: a disabled parent window disables its children too.
    highSecurityPanel = new wxPanel(box, wxID_ANY);
    auto* highSizer = new wxBoxSizer(wxVERTICAL);
    encryptFileNamesBox = new wxCheckBox(highSecurityPanel, wxID_ANY, "Encrypt file names in addition to file contents");
    highSizer->Add(encryptFileNamesBox);
    highSizer->AddSpacer(5);
    // Owned by highSecurityPanel like other child windows; the member is just a reference, through
    // which OnOK reads the password.
    passwordPanel = new BucketPasswordPanel(highSecurityPanel, wxID_ANY);
    highSizer->Add(passwordPanel, 0, wxEXPAND);
    highSecurityPanel->SetSizer(highSizer);
    security->Add(highSecurityPanel, 0, wxEXPAND | wxLEFT, kIndent);
    content->Add(security, 0, wxEXPAND);

    content->AddSpacer(10);
    deleteOldBox = new wxCheckBox(this, wxID_ANY, "Delete the old online disk after the upgrade is complete");
    content->Add(deleteOldBox);
    content->AddSpacer(5);
    content->Add(new wxStaticText(this, wxID_ANY,
                                  "After the upgrade, your data will be stored in both the old and new online "
                                  "disks.\nIf you choose this option, the old disk will be deleted when the "
                                  "conversion is complete."));

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    // Makes Enter press OK, so OnOK runs with its checks in that case too.
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 5);
    content->AddSpacer(10);
    content->Add(buttons, 0, wxALIGN_RIGHT);

    top->Add(content, 1, wxEXPAND | wxALL, 10);
    // The starting state is set by hand on both controls, because SetValue sends no event and
    // OnSecurityLevelChanged does not run. Without the next line the password fields would be
    // usable while Standard is chosen.
    standardChoice->SetValue(true);
    highSecurityPanel->Enable(false);
    // Comes after the last control was added, since the dialog's size is taken from the contents.
    // The High-security controls are disabled rather than hidden, so the size still fits when the
    // choice changes. Centring follows because it needs the final size.
    SetSizerAndFit(top);
    Centre();
}

void BucketUpgradeDialog::SetBucketName(const wxString& name)
{
    // ChangeValue sets the text without sending a text event, unlike SetValue.
    nameField->ChangeValue(name);
}

// Runs for either button and reads the state of High instead of the event. Nothing is cleared, so
// a password typed under High is still there after a switch to Standard and back.
void BucketUpgradeDialog::OnSecurityLevelChanged(wxCommandEvent&)
{
    highSecurityPanel->Enable(highChoice->GetValue());
}

// Takes the place of wxDialog's own handling of OK: the event is not skipped, so the default
// validation, transfer and closing do not run, and this method has to end the dialog itself. It
// first reads the controls, then checks, and writes the result fields last.
void BucketUpgradeDialog::OnOK(wxCommandEvent&)
{
    const std::string name(nameField->GetValue().utf8_str());
    const bool high = highChoice->GetValue();
    CStr typed;
    // Standard counts as a match without a look at the password fields. Two different entries left
    // there after a switch back from High therefore do not block OK, and typed stays empty.
    const bool match = high ? passwordPanel->GetMatchingPassword(typed) : true;
    PanelRefusal refusal = UpgradeDialogRefusal(name, high, match, typed.GetString());
    // Returning here leaves the result fields untouched and the dialog running, so the user can
    // correct the entry that was refused.
    if (refusal.Refused()) {
        // The dialog is given as the parent, so that the message stands over it and not over the
        // window behind.
        ShowMonitorMessageBox(wxString::FromUTF8(refusal.text), wxString::FromUTF8(refusal.caption),
                              wxOK | wxICON_ERROR, this);
        return;
    }
    // From here on the answers are accepted, and the results are filled in together. After Cancel
    // they keep their starting values, unless an earlier OK was accepted, so a caller must look at
    // the modal result first.
    highSecurity = high;
    // Copies the text into a std::string, which is needed because typed ends with this method
    // while the caller reads the password later.
    password = high ? typed.GetString() : "";
    encryptFileNames = encryptFileNamesBox->GetValue();
    newBucketName = name;
    deleteOldBucket = deleteOldBox->GetValue();
    // This code is what the caller compares with before it starts the upgrade. Cancel has no entry
    // in the event table and is left to wxDialog, which closes with wxID_CANCEL.
    EndModal(wxID_OK);
}
