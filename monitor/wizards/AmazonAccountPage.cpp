// AmazonAccountPage: the storage account page's layout, its fields against the entered account,
// and on Next the key check, the account's storage in the service's settings and the new disk
// search.
#include "AmazonAccountPage.h"

#include <wx/combobox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "AmazonAccountRules.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVStaticText.h"
#include "EmbeddedImages.h"
#include "ICVManager.h"
#include "ImageFromVpm.h"
#include "MakerLinks.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "VelmorWebServices.h"
#include "wxHyperLink.h"

namespace {

const int kWrapWidth = 550;

CStr Utf8(const wxString& text)
{
    return CStr(text.utf8_str().data());
}

wxString FromUtf8(const CStr& text)
{
    return wxString::FromUTF8(text.GetString());
}

wxString RedirectUrl(const char* index)
{
    return FromUtf8(MakerRedirectUrl(index));
}

}  // namespace

// m_Entered is created before the body runs and is never null afterwards, so the transfer methods
// and the Next handler use it without a check.
AmazonAccountPage::AmazonAccountPage(CVMSetupWizard* wizard, ICVManager* manager)
    : CVMSetupWizardPage(wizard, manager), m_Entered(std::make_unique<ConfigAmazonAccount>())
{
    Init();
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &AmazonAccountPage::OnWizardPageChanging, this);
    Bind(wxEVT_WIZARD_PAGE_CHANGED, &AmazonAccountPage::OnWizardPageChanged, this);
}

// Defined here, where ConfigAmazonAccount is a complete type, as the unique_ptr needs that to
// delete it.
AmazonAccountPage::~AmazonAccountPage() = default;

wxBitmap AmazonAccountPage::GetPageBitmap() const
{
    return PageBitmap(aws_logo_small_vpm);
}

void AmazonAccountPage::Init()
{
    // The base class goes first, before its content sizer is fetched and filled.
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(20);
    for (const char* text :
         {"Corvane has detected that you have one or more personal Amazon S3 accounts.",
          "You can configure one of these accounts below or click Next to use Loftstore or a Corvane Managed Amazon S3 "
          "account.",
          "Use the link below to retrieve your keys from the Amazon site.  Copy and paste the keys from the Amazon "
          "site "
          "to the boxes below."}) {
        content->Add(CreateStaticText(this, wxID_ANY, text, 0, 0, kWrapWidth));
        content->AddSpacer(10);
    }
    keysLink = new wxHyperLink(this, wxID_ANY, "Retrieve your Amazon S3 keys from the Amazon site", RedirectUrl("2"));
    content->Add(keysLink);
    content->AddSpacer(10);

    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Amazon S3 Account Keys");
    box->SetMinSize(wxSize(450, -1));
    auto* grid = new wxFlexGridSizer(2, 10, 10);
    // The second column takes the spare width, so the two key fields stretch with the box while
    // their labels keep their size.
    grid->AddGrowableCol(1);
    const int labelFlags = wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL;
    grid->Add(new wxStaticText(this, wxID_ANY, "Access Key ID:"), 0, labelFlags);
    // Not read-only, unlike a pure chooser: the user may pick a detected account or type a key.
    // TransferDataFromWindow has to tell the two apart.
    accessKeyList =
        new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxCB_DROPDOWN);
    grid->Add(accessKeyList, 0, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, "Secret Key:"), 0, labelFlags);
    // Masked: the secret key gives the whole storage account to whoever reads it.
    secretKeyField = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid->Add(secretKeyField, 0, wxEXPAND);
    box->Add(grid, 0, wxALL | wxEXPAND, 5);
    auto* note = new wxBoxSizer(wxHORIZONTAL);
    note->Add(new wxStaticBitmap(this, wxID_ANY, PageBitmap(key_vpm)), 0, wxALIGN_CENTER_VERTICAL);
    note->AddSpacer(5);
    note->Add(
        new wxStaticText(this, wxID_ANY, "Your keys are stored securely on your computer and never sent to anyone."), 0,
        wxALIGN_CENTER_VERTICAL);
    box->Add(note, 0, wxALL, 5);
    content->Add(box, 0, wxEXPAND);
    content->AddSpacer(20);

    // The panel comes last in the content, so showing or hiding it does not move the fields above.
    // It starts out with placeholder details, which DisplayErrorPanel replaces before showing it.
    errorPanel = new wxBoxSizer(wxVERTICAL);
    errorTitle = new wxStaticText(this, wxID_ANY, "Unable to validate your Amazon Account Keys");
    errorTitle->SetForegroundColour(*wxRED);
    SetStaticTextFont(errorTitle, 12, wxFONTWEIGHT_BOLD, 0);
    errorPanel->Add(errorTitle);
    errorPanel->AddSpacer(5);
    errorDetails = new wxStaticText(this, wxID_ANY, "Error details here.");
    errorPanel->Add(errorDetails, 0, wxEXPAND);
    errorPanel->AddSpacer(10);
    signUpLink = new wxHyperLink(this, wxID_ANY, "Verify your Amazon S3 account sign up", RedirectUrl("1"));
    errorPanel->Add(signUpLink);
    errorPanel->AddSpacer(5);
    billingLink =
        new wxHyperLink(this, wxID_ANY, "Verify your Amazon S3 billing information", RedirectUrl("s3billing"));
    errorPanel->Add(billingLink);
    content->Add(errorPanel, 0, wxEXPAND);
}

// Refills the list from the accounts the wizard detected. Each entry keeps a pointer to the
// wizard's own record, not a copy, so those records must outlive the entries and must not be
// deleted from here.
bool AmazonAccountPage::TransferDataToWindow()
{
    accessKeyList->Clear();
    VelmorList<FoundAwsAccountInfo, VNullMutex>* detected = m_Wizard->GetAwsAccounts();
    int matching = wxNOT_FOUND;
    if (detected != nullptr) {
        for (FoundAwsAccountInfo* account = detected->BeginIteration(); account != nullptr;
             account = detected->NextItem(account)) {
            const int index = accessKeyList->Append(
                FromUtf8(CStr::FormatStatic("%s: %s", account->nickname.GetString(), account->accessKey.GetString())),
                static_cast<void*>(account));
            // Compares keys and keeps the first match, so a return to the page selects the account
            // entered before, even if its position in the list has changed.
            if (matching == wxNOT_FOUND && account->accessKey == m_Entered->accessKey.value) {
                matching = index;
            }
        }
    }
    // With nothing detected there is no entry to select, and the disk's own key goes into the text
    // part instead. Otherwise the entered account is selected, or the first entry when none
    // matches.
    if (accessKeyList->IsListEmpty()) {
        accessKeyList->ChangeValue(FromUtf8((*m_Bucket)->accessKey));
    } else {
        accessKeyList->SetSelection(matching != wxNOT_FOUND ? matching : 0);
    }
    // A stored secret is never put into the field; kMaskedSecret only shows that there is one. On
    // the way back the field's text, mask included, goes to EnteredAmazonAccount together with the
    // account chosen.
    secretKeyField->ChangeValue(m_Entered->secretKey.value.NotEmpty() ? wxString(kMaskedSecret) : wxString());
    return true;
}

bool AmazonAccountPage::TransferDataFromWindow()
{
    const FoundAwsAccountInfo* chosen = nullptr;
    const int selected = accessKeyList->GetSelection();
    // A selection alone does not prove a choice, because the text can be edited after picking. If
    // the user picks "Work: K1" and changes it to "K2", the texts differ, chosen stays null and
    // "K2" is passed on as typed.
    if (selected != wxNOT_FOUND && accessKeyList->GetValue() == accessKeyList->GetString(selected)) {
        chosen = static_cast<const FoundAwsAccountInfo*>(accessKeyList->GetClientData(selected));
    }
    EnteredAmazonAccount(chosen, Utf8(accessKeyList->GetValue()), Utf8(secretKeyField->GetValue()), *m_Entered);
    return true;
}

// Hides an error left from an earlier attempt whenever the page is entered. A vetoed Next sends no
// page-changed event, so the error just displayed stays visible then.
void AmazonAccountPage::OnWizardPageChanged(wxWizardEvent& event)
{
    GetContentSizer()->Show(errorPanel, false, true);
    Layout();
    event.Skip();
}

// Runs the steps of Next in order: check the keys, store the account, then search for disks.
// wxWizard calls TransferDataFromWindow before it sends this event, so m_Entered already holds
// what the fields show.
void AmazonAccountPage::OnWizardPageChanging(wxWizardEvent& event)
{
    // A veto counts only from an event that was handled, not skipped.
    event.Skip();
    auto veto = [&event] {
        event.Skip(false);
        event.Veto();
    };
    // Going back is allowed without a check, and leaves the disk and the settings as they are.
    if (!event.GetDirection()) {
        return;
    }
    (*m_Bucket)->accessKey = CStr();
    // The disk's key has just been cleared for every move forward. It is set again only by
    // StoreEnteredAccount, so going on without credentials leaves the disk with no key of an own
    // account.
    const CStr& accessKey = m_Entered->accessKey.value;
    const CStr& secretKey = m_Entered->secretKey.value;
    // One missing field is enough: an access key without a secret also leads to the question. On
    // OK the wizard moves on, and the check, the storing and the disk search are all skipped.
    if (accessKey.IsEmpty() || secretKey.IsEmpty()) {
        const int answer = ShowMonitorMessageBox(
            "Do you want to continue without entering Amazon S3 credentials?\n\nIf you wish to add Amazon S3 "
            "credentials in the future you can do so with the Corvane Account panel.",
            "Key missing", wxOK | wxCANCEL | wxICON_QUESTION, this);
        if (answer != wxOK) {
            veto();
        }
        return;
    }
    // There are two ways to fail. An exception means the check could not be completed and its
    // reason is reported; false means it completed without confirming the keys. Both keep the user
    // on the page.
    bool verified = false;
    try {
        verified = m_Manager->CheckAmazonS3Credentials(accessKey, secretKey);
    } catch (CVException& e) {
        // Going on would store keys nobody checked: the user stays with the reason.
        e.AddStackTrace(__FILE__, __LINE__, "AmazonAccountPage::OnWizardPageChanging");
        ReportWizardException(e, "Error verifying your Amazon S3 credentials");
        veto();
        return;
    }
    if (!verified) {
        ShowMonitorMessageBox("Unable to verify your Amazon S3 credentials.  Please clear both fields in order to "
                              "continue without configuring a personal Amazon S3 account.",
                              "Key Verification Error", wxOK | wxICON_ERROR, this);
        veto();
        return;
    }
    // StoreEnteredAccount has already reported its own failure, so only the veto is left to do.
    if (!StoreEnteredAccount()) {
        veto();
        return;
    }
    // The cache is dropped before the search, so that the result takes in the account just stored
    // and not what was found before it.
    m_Wizard->ClearCachedBuckets();
    CVException* error = nullptr;
    m_Wizard->CheckBuckets(&error);
    if (error != nullptr) {
        // CheckBuckets hands its error back through the pointer instead of throwing, and it is
        // deleted here after display. The veto does not undo the storing: the account stays in the
        // settings, and another Next checks and stores it again.
        std::unique_ptr<CVException> owned(error);
        DisplayErrorPanel(*owned);
        veto();
    }
}

// Changes a configuration obtained from the manager and sends it back whole. Returns false after
// reporting a failure, which the caller turns into a veto.
bool AmazonAccountPage::StoreEnteredAccount()
{
    try {
        std::unique_ptr<GlobalConfig> configuration(m_Manager->GetActiveConfiguration());
        PutAmazonAccount(*configuration, *m_Entered);
        // Ownership passes to the manager with release, so the unique_ptr no longer deletes the
        // configuration. The disk's key and account type are set only after this call returns, so
        // a failed Reconfigure does not leave the disk pointing to an account the settings lack.
        m_Manager->Reconfigure(configuration.release());
        (*m_Bucket)->accessKey = m_Entered->accessKey.value;
        (*m_Bucket)->accountType = BucketAccountOwnS3;
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "AmazonAccountPage::StoreEnteredAccount");
        ReportWizardException(e, "Error while adding Amazon acount to configuration");
        return false;
    }
    return true;
}

// Shows the reason within the page instead of in a message box, next to the links for checking the
// sign-up and the billing.
void AmazonAccountPage::DisplayErrorPanel(CVException& exception)
{
    errorDetails->SetLabel(FromUtf8(AmazonAccountErrorText(exception)));
    // Wrap works by putting line breaks into the current label, so it has to be repeated after
    // each SetLabel.
    errorDetails->Wrap(kWrapWidth);
    GetContentSizer()->Show(errorPanel, true, true);
    // The panel took no room while hidden, so the page has to be laid out again to give it a
    // place.
    Layout();
}
