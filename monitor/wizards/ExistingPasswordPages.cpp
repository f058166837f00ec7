// ExistingPassword1Page and ExistingPassword2Page: the existing disks' key and password pages.
#include "ExistingPasswordPages.h"

#include <memory>
#include <string>
#include <vector>

#include <wx/checkbox.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tokenzr.h>
#include <wx/wizard.h>

#include "AccountPrompts.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"

namespace {

// Asks for the secrets of existing disks on two wizard pages and stores them in the wizard's disk
// objects. The first page works on the current disk alone and copies a key and a list of older
// keys to and from its controls. The second goes through the wizard's whole list of disks and
// finds a disk's row by its bucket name. On both, TransferDataFromWindow puts the typed text into
// the disk before OnWizardPageChanging decides about the move; the second page's check reads the
// password from the disk, not from the field, so that order matters.
const char kCheckErrorCaption[] = "Error Checking Password";

}  // namespace

ExistingPassword1Page::ExistingPassword1Page(CVMSetupWizard* wizard, ICVManager* manager)
    : CVMSetupWizardPage(wizard, manager)
{
    Init();
    // Bound through a pointer to a virtual method, so an override in a derived page is the one
    // called.
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &ExistingPassword1Page::OnWizardPageChanging, this);
}

wxBitmap ExistingPassword1Page::GetPageBitmap() const
{
    return PageBitmap(encrypted_vpm);
}

void ExistingPassword1Page::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(20);
    content->Add(CreateStaticText(
        this, wxID_ANY,
        "Corvane can optionally encrypt files you store in this online disk using a personal encryption key. Note that "
        "if you lose or forget your personal key you will not be able to retrieve your stored files. If you do not use "
        "a personal key, your data will still be encrypted over the network using SSL and will be protected when "
        "stored by your Amazon secret key.",
        8, 0, 550));
    content->AddSpacer(20);
    noKey =
        new wxRadioButton(this, wxID_ANY, "Do not use a personal key", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    content->Add(noKey);
    content->AddSpacer(10);
    useKey = new wxRadioButton(this, wxID_ANY, "Encrypt my files using a personal key");
    content->Add(useKey);
    content->AddSpacer(10);
    auto* keyRow = new wxBoxSizer(wxHORIZONTAL);
    keyRow->Add(new wxStaticText(this, wxID_ANY, "Personal Encryption Key:"), 0, wxALIGN_CENTER_VERTICAL);
    keyRow->AddSpacer(5);
    // The key is masked unless the user asks to see it; both fields hold the same text.
    hiddenKey = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    plainKey = new wxTextCtrl(this, wxID_ANY);
    keyRow->Add(hiddenKey, 1, wxALIGN_CENTER_VERTICAL);
    keyRow->Add(plainKey, 1, wxALIGN_CENTER_VERTICAL);
    keyRow->AddSpacer(5);
    keyRow->Add(new wxStaticBitmap(this, wxID_ANY, PageBitmap(key_vpm)), 0, wxALIGN_CENTER_VERTICAL);
    content->Add(keyRow, 0, wxEXPAND);
    content->AddSpacer(5);
    showKey = new wxCheckBox(this, wxID_ANY, "Show the key while I type");
    content->Add(showKey);
    // showKey starts unchecked, so the masked field is the visible one. KeyText relies on the
    // check box and the visible field agreeing, and OnShowKey keeps them so.
    plainKey->Hide();
    content->AddSpacer(20);
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Additional Decryption Keys");
    box->SetMinSize(wxSize(400, 200));
    box->Add(CreateStaticText(box->GetStaticBox(), wxID_ANY,
                              "If you have changed encryption keys in the past, you need to keep your previous "
                              "encryption keys in the list below so that files encrypted using those keys can be "
                              "properly decrypted. Enter one key per line.",
                              8, 0, 500),
             0, wxALL, 5);
    olderKeys =
        new wxTextCtrl(box->GetStaticBox(), wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE);
    box->Add(olderKeys, 1, wxEXPAND | wxALL, 5);
    content->Add(box, 1, wxEXPAND);

    noKey->Bind(wxEVT_RADIOBUTTON, &ExistingPassword1Page::OnEncryptionToggle, this);
    useKey->Bind(wxEVT_RADIOBUTTON, &ExistingPassword1Page::OnEncryptionToggle, this);
    showKey->Bind(wxEVT_CHECKBOX, &ExistingPassword1Page::OnShowKey, this);
}

wxString ExistingPassword1Page::KeyText() const
{
    // The other field can be out of date: after "abc" is typed in the masked field, plainKey still
    // holds its old text until OnShowKey copies it over.
    return showKey->GetValue() ? plainKey->GetValue() : hiddenKey->GetValue();
}

void ExistingPassword1Page::UpdateKeyFields()
{
    // Turning encryption off disables the fields but keeps their text, so turning it on again
    // brings the typed key back.
    hiddenKey->Enable(useKey->GetValue());
    plainKey->Enable(useKey->GetValue());
    showKey->Enable(useKey->GetValue());
}

bool ExistingPassword1Page::TransferDataToWindow()
{
    WizardBucket* disk = *m_Bucket;
    (disk->password.IsEmpty() ? noKey : useKey)->SetValue(true);
    const wxString key = CV10DecryptionKeyToWx(disk->password);
    hiddenKey->ChangeValue(key);
    plainKey->ChangeValue(key);
    // Needed after the option is set above, since SetValue sends no radio button event and
    // OnEncryptionToggle does not run.
    UpdateKeyFields();
    wxString keys;
    for (int i = 0; i < disk->decryptionKeys.Count(); ++i) {
        // The line feed goes between keys, with none at the end: k1 and k2 give two lines. A null
        // entry is meant as an empty line, which TransferDataFromWindow drops again.
        if (i > 0) {
            keys += "\n";
        }
        const CStr* entry = disk->decryptionKeys.GetAt(i);
        keys += CV10DecryptionKeyToWx(entry != nullptr ? entry->GetString() : "");
    }
    olderKeys->ChangeValue(keys);
    return true;
}

void ExistingPassword1Page::OnEncryptionToggle(wxCommandEvent& event)
{
    UpdateKeyFields();
    event.Skip();
}

void ExistingPassword1Page::OnShowKey(wxCommandEvent& event)
{
    const bool plain = showKey->GetValue();
    // The field about to be shown takes what was typed in the other.
    (plain ? plainKey : hiddenKey)->ChangeValue((plain ? hiddenKey : plainKey)->GetValue());
    plainKey->Show(plain);
    hiddenKey->Show(!plain);
    // A hidden field takes no room in its row, so the row must be laid out again for the field now
    // shown to fill it.
    Layout();
    event.Skip();
}

bool ExistingPassword1Page::TransferDataFromWindow()
{
    WizardBucket* disk = *m_Bucket;
    // This page keeps no separate flag for the choice: without encryption an empty key is stored,
    // and TransferDataToWindow picks the option by whether the key is empty.
    disk->password = useKey->GetValue() ? CV10DecryptionKeyTextFieldToCStr(KeyText()) : CStr("");
    // The list is rebuilt from the text each time; without clearing it, passing the page twice
    // would store the same keys twice.
    disk->decryptionKeys.Clear(true);
    // One key per non-empty line: a key never holds a line feed.
    wxStringTokenizer lines(olderKeys->GetValue(), "\n", wxTOKEN_STRTOK);
    // The lines "a", an empty one and "b" yield two keys. A line of spaces is still a token, since
    // the line feed is the sole separator.
    while (lines.HasMoreTokens()) {
        disk->decryptionKeys.Append(CV10DecryptionKeyTextFieldToCStr(lines.GetNextToken()));
    }
    return true;
}

void ExistingPassword1Page::OnWizardPageChanging(wxWizardEvent& event)
{
    if (event.GetDirection() && useKey->GetValue() && KeyText().empty()) {
        ShowMonitorMessageBox("You must enter a password if you wish to enable encryption.\nPlease try again.",
                              "No password supplied", wxOK | wxICON_ERROR, this);
        event.Veto();
        return;
    }
    event.Skip();
}

void ExistingPassword2Page::PasswordControls::ShowResult(bool ok)
{
    if (!ok && password != nullptr) {
        password->ChangeValue(wxEmptyString);
    }
}

ExistingPassword2Page::ExistingPassword2Page(CVMSetupWizard* wizard, ICVManager* manager)
    : CVMSetupWizardPage(wizard, manager)
{
    Init();
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &ExistingPassword2Page::OnWizardPageChanging, this);
}

wxBitmap ExistingPassword2Page::GetPageBitmap() const
{
    return PageBitmap(encrypted_vpm);
}

void ExistingPassword2Page::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(20);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "The online disk you selected is encrypted and protected by a password. Enter the "
                                  "password below to access it. If you have lost or forgotten your password we cannot "
                                  "help you recover it, and you will not be able to access your files.",
                                  8, 0, 500));
    content->AddSpacer(10);
    content->Add(new wxStaticText(this, wxID_ANY, "Online Disk Password:"));
    // The area has no place in the page's sizer yet; TransferDataToWindow adds it after the first
    // set of rows is built.
    rowsArea = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxHSCROLL | wxVSCROLL);
}

bool ExistingPassword2Page::TransferDataToWindow()
{
    std::vector<WizardBucket*> asking;
    std::vector<std::string> names;
    for (const std::unique_ptr<WizardBucket>& disk : m_Wizard->Buckets()) {
        if (disk->BucketNeedsPassword()) {
            asking.push_back(disk.get());
            names.push_back(disk->bucketName.GetString());
        }
    }
    // Rows for the same disks stay, with whatever the user typed. Other disks (the user went
    // back and chose another) get rows of their own: a row left for a disk no longer chosen
    // would leave the chosen one without a field, and no password could pass.
    if (rowsArea->GetSizer() != nullptr && names == m_RowNames) {
        return true;
    }
    rowsArea->DestroyChildren();
    rowsArea->SetSizer(nullptr);
    // The map points at the fields just destroyed, so it must be emptied along with them.
    rows.clear();
    m_RowNames = names;
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    auto* grid = new wxFlexGridSizer(3, 10, 5);
    bool first = true;
    for (WizardBucket* disk : asking) {
        PasswordControls row;
        // The spacer fills the third column of the row before, as each disk takes two cells. With
        // two disks the cells are field, name, spacer and then field, name, so both fields stand
        // in column 0.
        if (!first) {
            grid->Add(1, 1);
        }
        first = false;
        // The field starts with the password stored in the disk, so a rebuild keeps one that
        // TransferDataFromWindow saved earlier.
        row.password = new wxTextCtrl(rowsArea, wxID_ANY, wxString::FromUTF8(disk->password.GetString()),
                                      wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
        row.password->SetMinSize(wxSize(200, -1));
        grid->Add(row.password, 0, wxEXPAND);
        auto* name = new wxBoxSizer(wxHORIZONTAL);
        name->Add(new wxStaticBitmap(rowsArea, wxID_ANY, PageBitmap(key_vpm)), 0, wxALIGN_CENTER_VERTICAL);
        name->AddSpacer(5);
        name->Add(new wxStaticText(rowsArea, wxID_ANY, "for "), 0, wxALIGN_CENTER_VERTICAL);
        BucketConfig* config = disk->GetBucketConfig();
        auto* label = new wxStaticText(rowsArea, wxID_ANY,
                                       wxString::FromUTF8(config != nullptr ? config->GetDisplayName().GetString()
                                                                            : disk->bucketName.GetString()));
        SetStaticTextFont(label, 0, wxFONTWEIGHT_BOLD, 0);
        name->Add(label, 0, wxALIGN_CENTER_VERTICAL);
        grid->Add(name);
        rows[disk->bucketName.GetString()] = row;
    }
    // Column 1 holds the names and takes the spare width, while the fields in column 0 do not
    // grow.
    grid->AddGrowableCol(1, 100);
    sizer->Add(grid, 0, wxALL, 10);
    rowsArea->SetSizer(sizer);
    rowsArea->FitInside();
    rowsArea->SetScrollRate(5, 5);
    // The area outlives its rows and is used again, so a rebuild must not add the same window to
    // the page's sizer a second time.
    if (GetContentSizer()->GetItem(rowsArea) == nullptr) {
        GetContentSizer()->Add(rowsArea, 1, wxEXPAND);
    }
    Layout();
    return true;
}

bool ExistingPassword2Page::TransferDataFromWindow()
{
    for (const std::unique_ptr<WizardBucket>& disk : m_Wizard->Buckets()) {
        auto row = rows.find(disk->bucketName.GetString());
        // Disks without a row, and those that no longer need a password, keep the password they
        // have.
        if (row != rows.end() && disk->BucketNeedsPassword()) {
            disk->password = CStr(row->second.password->GetValue().utf8_str().data());
        }
    }
    return true;
}

void ExistingPassword2Page::OnWizardPageChanging(wxWizardEvent& event)
{
    if (!event.GetDirection()) {
        event.Skip();
        return;
    }
    wxProgressDialog progress("Checking online disk password", "Checking online disk password...", 100, this,
                              wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    bool wrongPassword = false;
    bool vetoed = false;
    // A wrong password or an exception does not stop the loop, so one press of Next can deal with
    // several disks. With three disks and one wrong password, the other two are registered, one
    // field is emptied and the page stays; the next press starts again from the first disk.
    for (const std::unique_ptr<WizardBucket>& disk : m_Wizard->Buckets()) {
        progress.Pulse();
        auto found = rows.find(disk->bucketName.GetString());
        PasswordControls* row = found != rows.end() ? &found->second : nullptr;
        // The settings serve the password check alone and are owned here. Getting none ends the
        // whole check at once, without trying the disks that follow.
        std::unique_ptr<BucketConfig> settings(disk->BucketConfigForSettings(nullptr, bcfIdentity));
        if (settings == nullptr) {
            ShowMonitorMessageBox(
                "An error occurred while checking the online disk password. (1)  Please contact Corvane Support.",
                kCheckErrorCaption, wxOK | wxICON_ERROR, this);
            event.Veto();
            return;
        }
        try {
            // A disk that needs no password passes without a call to the service, as the left side
            // settles the test, and goes on to be registered.
            const bool passes =
                !disk->BucketNeedsPassword() || m_Manager->CheckBucketPassword(settings.get(), disk->password);
            settings.reset();
            if (passes) {
                disk->bucketID = disk->ConfigureExistingBucket(bcfIdentity);
                // An id of zero counts as a failure. The number in brackets in each message tells
                // the failed step: 1 for the settings, 2 for the registration, 3 for an exception.
                if (disk->bucketID == 0) {
                    ShowMonitorMessageBox("An error occurred while checking the online disk password. (2)  Please "
                                          "contact Corvane Support.",
                                          kCheckErrorCaption, wxOK | wxICON_ERROR, this);
                    vetoed = true;
                } else if (row != nullptr) {
                    row->ShowResult(true);
                }
            } else {
                // Noted here and reported after the loop, so several wrong passwords bring up one
                // message.
                wrongPassword = true;
                if (row != nullptr) {
                    row->ShowResult(false);
                }
            }
        } catch (CVException& e) {
            e.AddStackTrace(__FILE__, __LINE__, "ExistingPassword2Page::OnWizardPageChanging");
            ReportWizardException(
                e, "An error occurred while checking the online disk password. (3) Please contact Corvane Support.");
            if (row != nullptr) {
                row->ShowResult(false);
            }
            vetoed = true;
        }
    }
    if (wrongPassword) {
        ShowMonitorMessageBox("The password you provided does not match the current online disk password.",
                              "Incorrect Online Disk Password", wxOK | wxICON_ERROR, this);
        vetoed = true;
    }
    if (vetoed) {
        event.Veto();
        return;
    }
    // Next gets this far when no disk failed its password check or its registration; skipping lets
    // other handlers see the event.
    event.Skip();
}
