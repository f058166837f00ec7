// NewPasswordPage: the password of a new high-security online disk.
#include "NewPasswordPage.h"

#include <wx/msgdlg.h>
#include <wx/progdlg.h>
#include <wx/sizer.h>
#include <wx/wizard.h>

#include "AccountPrompts.h"
#include "CVException.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"

// The disk is created in the page-changing handler and not in the data transfer, because that
// event can be vetoed to keep the user on this page.
NewPasswordPage::NewPasswordPage(CVMSetupWizard* wizard, ICVManager* manager) : CVMSetupWizardPage(wizard, manager)
{
    Init();
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &NewPasswordPage::OnWizardPageChanging, this);
}

wxBitmap NewPasswordPage::GetPageBitmap() const
{
    return PageBitmap(encrypted_vpm);
}

void NewPasswordPage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(20);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "Your data will be encrypted using a random, 256-bit encryption key. This encryption "
                                  "key will be protected by the password you provide below. You are responsible for "
                                  "remembering your password.",
                                  8, 0, 600));
    content->AddSpacer(20);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "If you forget or lose your password you will not be able to retrieve your data.", 0,
                                  wxFONTWEIGHT_BOLD, 600));
    content->AddSpacer(20);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "Remember that it may be months or years before you need to restore your data. Be "
                                  "sure to choose a password that you can remember. We recommend writing it down and "
                                  "keeping it in a secure location.",
                                  8, 0, 600));
    content->AddSpacer(20);
    content->Add(CreateStaticText(this, wxID_ANY,
                                  "If you prefer to use standard security instead, you can go back and change your "
                                  "selection at this time.",
                                  8, 0, 640));
    content->AddSpacer(20);
    passwordPanel = new BucketPasswordPanel(this, wxID_ANY);
    content->Add(passwordPanel, 0, wxEXPAND);
}

// Reads the password back from the current disk, so an earlier entry is there again when the user
// returns to this page.
bool NewPasswordPage::TransferDataToWindow()
{
    passwordPanel->SetPasswords((*m_Bucket)->password, "");
    return true;
}

// Returns true even when the two entries differ, and then leaves the disk's earlier password
// alone. The mismatch is reported in OnWizardPageChanging, so going back is not blocked by
// half-typed text.
bool NewPasswordPage::TransferDataFromWindow()
{
    CStr password;
    if (passwordPanel->GetMatchingPassword(password)) {
        (*m_Bucket)->password = password;
    }
    return true;
}

// Checks the entry and creates the disk when the user moves forward. Each way out either skips the
// event, which lets the change go on, or vetoes it, which keeps this page open.
void NewPasswordPage::OnWizardPageChanging(wxWizardEvent& event)
{
    // Direction is false for Back, which needs neither a valid password nor a new disk.
    if (!event.GetDirection()) {
        event.Skip();
        return;
    }
    CStr password;
    // The fields are read again here because TransferDataFromWindow keeps quiet about a mismatch,
    // so the password on the disk may be an older one.
    if (!passwordPanel->GetMatchingPassword(password)) {
        ShowMonitorMessageBox("The passwords you entered do not match.", "Password mismatch", wxOK | wxICON_ERROR,
                              this);
        event.Veto();
        return;
    }
    // A separate test, since the matching test only compares the two entries, and an empty
    // password must not reach disk creation.
    if (password.IsEmpty()) {
        ShowMonitorMessageBox("You must enter a password when creating a high security online disk.",
                              "No password supplied", wxOK | wxICON_ERROR, this);
        event.Veto();
        return;
    }
    // Stays false when CreateNewBucket throws, so an exception and a false result both end in the
    // veto below.
    bool created = false;
    try {
        // Lives inside the try block, so the modal dialog is gone before the catch block opens its
        // error report.
        wxProgressDialog progress("Creating New Online Disk", "Creating New Online Disk", 100, this,
                                  wxPD_APP_MODAL | wxPD_AUTO_HIDE);
        progress.Update(10, wxEmptyString);
        // Only the name is passed. The password was put on the disk by TransferDataFromWindow,
        // which the wizard calls before it sends this event.
        created = (*m_Bucket)->CreateNewBucket(m_Wizard->newBucketName);
    } catch (CVException& e) {
        // Going on would end the run as if the disk had been made.
        e.AddStackTrace(__FILE__, __LINE__, "NewPasswordPage::OnWizardPageChanging");
        ReportWizardException(e, "Online disk creation failed");
    }
    // The page and its entries stay, so the user can press Next to try again or go back. A plain
    // false result shows no message from this handler, as only an exception is reported above.
    if (!created) {
        event.Veto();
        return;
    }
    event.Skip();
}
