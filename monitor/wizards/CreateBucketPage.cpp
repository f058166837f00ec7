// CreateBucketPage: naming, placing and securing a new online disk.
#include "CreateBucketPage.h"

#include <strings.h>

#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/progdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/wizard.h>

#include "AccountTypeLocationSelectionDialog.h"
#include "AmazonAccountDialog.h"
#include "BucketBrowserDialog.h"
#include "BucketNameRules.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVStaticText.h"
#include "DefaultStorageLocation.h"
#include "EmbeddedImages.h"
#include "FoundBucketInfo.h"
#include "ICVManager.h"
#include "MonitorMessageBox.h"
#include "StaticTextHelpers.h"
#include "wxHyperLink.h"

namespace {

// The storage-account dialog: the accounts the user added in it go into the service's settings
// first (a failure throws, and nothing is chosen), then the picked one is handed back.
bool ChooseInAccountDialog(wxWindow* parent, const wxString& currentLabel, ICVManager* manager,
                           std::unique_ptr<ConfigAmazonAccount>& chosen)
{
    AmazonAccountDialog dialog(parent, wxID_ANY, "Select Amazon Account", currentLabel, manager);
    // Cancelling leaves before the settings are read, so chosen keeps whatever the caller put in
    // it and false tells the caller to change nothing.
    if (ShowMonitorModal(dialog) != wxID_OK) {
        return false;
    }
    // The unique_ptr owns this configuration until release() gives it up for Reconfigure. When the
    // dialog added nothing, Modified() is false, the service is not reconfigured and the object is
    // freed on return.
    std::unique_ptr<GlobalConfig> configuration(manager->GetActiveConfiguration());
    dialog.MoveNewAccountsToConfig(configuration.get());
    if (configuration->Modified()) {
        manager->Reconfigure(configuration.release());
    }
    ConfigAmazonAccount* picked = dialog.GetAmazonAccount();
    // The dialog is a local object, so the picked account is duplicated for use after it is gone.
    // A null pick still returns true: it is a real choice, the managed account, and not a cancel.
    chosen.reset(picked != nullptr ? new ConfigAmazonAccount(*picked, true) : nullptr);
    return true;
}

// The chooser lives in a function-local static, built on first use and shared by all pages. It is
// returned by reference so that SetAmazonAccountChooser can replace it in place.
CreateBucketPage::AmazonAccountChooser& Chooser()
{
    static CreateBucketPage::AmazonAccountChooser chooser = &ChooseInAccountDialog;
    return chooser;
}

const char kCreatingCaption[] = "Creating New Online Disk";

}  // namespace

void CreateBucketPage::SetAmazonAccountChooser(AmazonAccountChooser chooser)
{
    // An empty std::function throws when called, so it is never stored: the dialog takes its place
    // and OnChangeAmazonAccount can call the chooser without testing it.
    Chooser() = chooser ? std::move(chooser) : AmazonAccountChooser(&ChooseInAccountDialog);
}

// With base "disk" and the names "DISK1" and "disk2", the candidates "disk1" and "disk2" are both
// taken, the first because strcasecmp ignores case, and "disk3" is returned. With no names the
// result is "disk1". The loop needs no upper limit: each number gives a different candidate, so a
// list of n names is passed after at most n + 1 tries.
CStr CreateBucketPage::UnusedBucketName(const CStr& base, const std::vector<CStr>& names)
{
    for (int number = 1;; ++number) {
        CStr candidate;
        candidate.Format("%s%d", static_cast<const char*>(base), number);
        bool taken = false;
        for (const CStr& name : names) {
            if (strcasecmp(name, candidate) == 0) {
                taken = true;
                break;
            }
        }
        if (!taken) {
            return candidate;
        }
    }
}

wxString CreateBucketPage::LocationText(BucketAccountType accountType, BucketLocation location)
{
    switch (accountType) {
    case BucketAccountOwnS3:
    case BucketAccountManagedS3:
        // Only two regions are told apart here: each location other than BucketLocationUS reads as
        // Europe, so a further region would need its own text.
        return wxString("Amazon S3 in ") + (location != BucketLocationUS ? "Europe" : "the United States");
    case BucketAccountLoftstore:
        return "Pelbrook Loftstore";
    case BucketAccountGoogle:
        return "Google Storage";
    default:
        // ToggleUIForBucketAccountTypeLocation takes the empty text as a sign to leave the
        // location label and the account row as they are.
        return wxEmptyString;
    }
}

CreateBucketPage::CreateBucketPage(CVMSetupWizard* wizard, ICVManager* manager) : CVMSetupWizardPage(wizard, manager)
{
    // Bound in the shared base constructor, so both derived pages get it. The handler is virtual,
    // and a call through the member pointer reaches an override if a derived page has one.
    Bind(wxEVT_WIZARD_PAGE_CHANGING, &CreateBucketPage::OnWizardPageChanging, this);
}

// Defined here and not in the header, because the unique_ptr member needs the complete
// ConfigAmazonAccount type to delete it and the header only declares that class.
CreateBucketPage::~CreateBucketPage() = default;

wxBitmap CreateBucketPage::GetPageBitmap() const
{
    return PageBitmap(trashcan_empty_vpm);
}

void CreateBucketPage::Init()
{
    CVMSetupWizardPage::Init();
    wxBoxSizer* content = GetContentSizer();
    content->AddSpacer(20);
    content->Add(CreateStaticText(
        this, wxID_ANY,
        m_Wizard->IsFirstTimeSetupWizard()
            ? "Your storage space is divided into multiple online disks. We'll create one disk now to get you started. "
              "Most users will only need a single disk, even if using Corvane on multiple computers. However you can "
              "create more later if needed."
            : "Your online storage space is divided into multiple online disks. Most users only need a single disk "
              "but you can create as many as you like.",
        8, 0, 600));
    content->AddSpacer(20);

    m_LocationRow = new wxBoxSizer(wxHORIZONTAL);
    m_LocationRow->Add(new wxStaticText(this, wxID_ANY, "Online Disk Location: "));
    locationLabel = new wxStaticText(this, wxID_ANY, "Amazon S3");
    SetStaticTextFont(locationLabel, 0, wxFONTWEIGHT_BOLD, 0);
    m_LocationRow->Add(locationLabel);
    m_LocationRow->AddSpacer(10);
    locationLink = new wxHyperLink(this, wxID_ANY, "Change", wxEmptyString);
    m_LocationRow->Add(locationLink);
    content->Add(m_LocationRow);

    // The account row sits on a panel of its own so that ToggleUIForBucketAccountTypeLocation can
    // hide the label, the name and the link in one call when the storage is not Amazon's.
    accountPanel = new wxPanel(this);
    auto* accountSizer = new wxBoxSizer(wxVERTICAL);
    accountSizer->AddSpacer(10);
    auto* accountRow = new wxBoxSizer(wxHORIZONTAL);
    accountRow->Add(new wxStaticText(accountPanel, wxID_ANY, "Amazon Account: "));
    accountLabel = new wxStaticText(accountPanel, wxID_ANY, wxEmptyString);
    SetStaticTextFont(accountLabel, 0, wxFONTWEIGHT_BOLD, 0);
    accountRow->Add(accountLabel);
    accountRow->AddSpacer(10);
    accountLink = new wxHyperLink(accountPanel, wxID_ANY, "Change", wxEmptyString);
    accountRow->Add(accountLink);
    accountSizer->Add(accountRow);
    accountPanel->SetSizer(accountSizer);
    content->Add(accountPanel);

    content->AddSpacer(10);
    namePanel = new wxPanel(this);
    m_NameRow = new wxBoxSizer(wxHORIZONTAL);
    m_NameRow->Add(new wxStaticText(namePanel, wxID_ANY, "Online Disk Name: "), 0, wxALIGN_CENTER_VERTICAL);
    m_NameRow->AddSpacer(5);
    nameField = new wxTextCtrl(namePanel, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(200, -1));
    nameField->SetValidator(GetBucketNameValidator());
    m_NameRow->Add(nameField, 0, wxALIGN_CENTER_VERTICAL | wxALL, 5);
    m_NameRow->AddSpacer(10);
    nameLink = new wxHyperLink(namePanel, wxID_ANY, "Change", wxEmptyString);
    m_NameRow->Add(nameLink, 0, wxALIGN_CENTER_VERTICAL);
    nameHint =
        CreateStaticText(namePanel, wxID_ANY, "Use only lowercase letters (a-z), numbers, and dashes (-).", 8, 0, 0);
    m_NameRow->Add(nameHint, 0, wxALIGN_CENTER_VERTICAL);
    namePanel->SetSizer(m_NameRow);
    content->Add(namePanel, 0, wxEXPAND);
    // The name starts locked with its hint hidden. OnChangeName undoes both, either from the
    // Change link or when TransferDataToWindow proposes a numbered name.
    nameHint->Hide();
    nameField->Disable();

    content->AddSpacer(20);
    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Online Disk Security");
    wxWindow* boxWindow = box->GetStaticBox();
    auto* standardRow = new wxBoxSizer(wxHORIZONTAL);
    // wxRB_GROUP starts a new radio group, and the High button, created next without that style,
    // joins it. Giving High the style too would let both be selected at once.
    standardSecurity = new wxRadioButton(boxWindow, wxID_ANY, "Standard", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    standardRow->Add(standardSecurity);
    standardRow->AddSpacer(5);
    standardRow->Add(new wxStaticBitmap(boxWindow, wxID_ANY, PageBitmap(encrypted16_vpm)));
    box->Add(standardRow, 0, wxALL, 5);
    box->AddSpacer(5);
    box->Add(CreateStaticText(boxWindow, wxID_ANY,
                              "With standard security, your data is encrypted over the network using SSL. Once "
                              "uploaded, your data is protected by your account password.",
                              8, 0, 500),
             0, wxLEFT | wxRIGHT, 20);
    box->AddSpacer(10);
    auto* highRow = new wxBoxSizer(wxHORIZONTAL);
    highSecurity = new wxRadioButton(boxWindow, wxID_ANY, "High");
    highRow->Add(highSecurity);
    highRow->AddSpacer(5);
    highRow->Add(new wxStaticBitmap(boxWindow, wxID_ANY, PageBitmap(encrypted16_vpm)));
    highRow->AddSpacer(5);
    highRow->Add(new wxStaticBitmap(boxWindow, wxID_ANY, PageBitmap(key_vpm)));
    box->Add(highRow, 0, wxALL, 5);
    box->AddSpacer(5);
    box->Add(CreateStaticText(boxWindow, wxID_ANY,
                              "With high security, your data is encrypted at all times using a personal, secret "
                              "password known only to you.",
                              8, 0, 500),
             0, wxLEFT | wxRIGHT, 20);
    box->AddSpacer(5);
    box->Add(CreateStaticText(boxWindow, wxID_ANY,
                              "If you forget or lose your password you will not be able to recover your stored files.",
                              0, wxFONTWEIGHT_BOLD, 500),
             0, wxLEFT | wxRIGHT | wxBOTTOM, 20);
    content->Add(box, 0, wxEXPAND);
    standardSecurity->SetValue(true);

    // The links are bound after all the controls exist, since their handlers use labels, rows and
    // fields from the whole page.
    locationLink->Bind(wxEVT_HYPERLINK, &CreateBucketPage::OnChangeLocation, this);
    accountLink->Bind(wxEVT_HYPERLINK, &CreateBucketPage::OnChangeAmazonAccount, this);
    nameLink->Bind(wxEVT_HYPERLINK, &CreateBucketPage::OnChangeName, this);
}

wxString CreateBucketPage::GetAmazonAccountName() const
{
    // A null m_Account stands for the managed account throughout this class; it is not an error by
    // itself. CreateOnNext objects to it only when the disk is set to the user's own S3 storage.
    if (m_Account == nullptr) {
        return "Corvane Managed Account";
    }
    return wxString::FromUTF8(m_Account->nickname.value.GetString());
}

void CreateBucketPage::ToggleUIForAmazonAccount()
{
    accountLabel->SetLabel(GetAmazonAccountName());
    GetContentSizer()->Layout();
    Refresh();
}

void CreateBucketPage::ToggleUIForBucketAccountTypeLocation()
{
    ToggleUIForAmazonAccount();
    WizardBucket* disk = *m_Bucket;
    const wxString text = LocationText(disk->accountType, disk->location);
    // For an account type without a text, the label and the panel's visibility stay as they were.
    // Otherwise the Amazon account row shows for the two S3 types and is hidden for Loftstore and
    // Google.
    if (!text.empty()) {
        accountPanel->Show(disk->accountType == BucketAccountOwnS3 || disk->accountType == BucketAccountManagedS3);
        locationLabel->SetLabel(text);
    }
    GetContentSizer()->Layout();
    Refresh();
}

// Brings the name rules and the security choice into line with the disk's type. It reads whether
// the name field is enabled, so in TransferDataToWindow it has to run after the step that may
// unlock the field.
void CreateBucketPage::ToggleUIForBucketType()
{
    WizardBucket* disk = *m_Bucket;
    if (disk->bucketType != BucketTypeCompatible) {
        nameField->SetValidator(GetBucketNameValidator());
        // A locked field needs no typing hint; OnChangeName shows the hint itself when it unlocks
        // the field.
        if (nameField->IsEnabled()) {
            nameHint->Show();
        }
    } else {
        // High security is disabled below for a compatible disk. Moving the selection to Standard
        // first keeps TransferDataFromWindow from storing a high-security choice the user can no
        // longer change.
        standardSecurity->SetValue(true);
        nameField->SetValidator(wxDefaultValidator);
        nameHint->Hide();
    }
    highSecurity->Enable(disk->bucketType == BucketTypeV2S3 || disk->bucketType == BucketTypeV2LS ||
                         disk->bucketType == BucketTypeV2GS3);
    m_NameRow->Layout();
}

void CreateBucketPage::OnChangeName(wxHyperlinkEvent& event)
{
    (void)event;
    // Unlocking is one-way: the link disappears with the click, and nothing in this class disables
    // the field again, so a typed name stays editable when the user returns to the page.
    nameField->Enable();
    nameLink->Hide();
    nameHint->Show();
    m_NameRow->Layout();
}

// Looks the account up by access key and leaves m_Account untouched when none matches. A
// CVException during the walk is reported here, while one from fetching the configuration passes
// to the handler in TransferDataToWindow.
void CreateBucketPage::FindChosenAccount()
{
    WizardBucket* disk = *m_Bucket;
    std::unique_ptr<GlobalConfig> config(m_Manager->GetActiveConfiguration());
    try {
        for (ConfigAmazonAccount* account = config->amazonAccounts.BeginIteration(); account != nullptr;
             account = config->amazonAccounts.NextItem(account)) {
            if (account->accessKey.value == disk->accessKey) {
                // The walk stops before its end, so the iteration is cancelled explicitly. The
                // account is then duplicated, because the list goes away with config when this
                // method returns.
                config->amazonAccounts.CancelIteration();
                m_Account.reset(new ConfigAmazonAccount(*account, true));
                break;
            }
        }
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "CreateBucketPage::FindChosenAccount");
        ReportWizardException(e, "Error obtaining account information");
    }
}

// Settles what is still open on the disk in a fixed order: account type first, then a proposed
// name, then the account object behind the access key. Each step keeps a value that is already
// there, so returning to the page does not undo the user's choices.
bool CreateBucketPage::TransferDataToWindow()
{
    WizardBucket* disk = *m_Bucket;
    try {
        // The user's first configured Amazon account wins over the server-side default. Type and
        // key are set together, so that FindChosenAccount can find the same account again further
        // down.
        if (disk->accountType == BucketAccountUnknown) {
            std::unique_ptr<GlobalConfig> config(m_Manager->GetActiveConfiguration());
            ConfigAmazonAccount* first = config->amazonAccounts.GetFirst();
            if (first != nullptr) {
                disk->accountType = BucketAccountOwnS3;
                disk->accessKey = first->accessKey.value;
            }
        }
        // Still unknown here means that no Amazon account is configured. The call also fills
        // loftstoreDisabled, which OnChangeLocation passes to its dialog.
        if (disk->accountType == BucketAccountUnknown) {
            disk->accountType = DefaultStorageLocation(loftstoreDisabled);
        }

        // A name kept in the wizard from an earlier visit comes first. Without one, the plain
        // default name is used when CheckBuckets returns false, and a numbered one when it returns
        // true and there are found disks to avoid. ChangeValue sets the text without sending a
        // text event.
        if (!m_Wizard->newBucketName.IsEmpty()) {
            nameField->ChangeValue(wxString::FromUTF8(m_Wizard->newBucketName.GetString()));
        } else if (!m_Wizard->CheckBuckets(nullptr)) {
            nameField->ChangeValue(wxString::FromUTF8(m_Wizard->GetDefaultBucketName().GetString()));
        } else {
            std::vector<CStr> names;
            VelmorList<FoundBucketInfo, VNullMutex>* found = m_Wizard->GetFoundBuckets();
            for (FoundBucketInfo* info = found->BeginIteration(); info != nullptr; info = found->NextItem(info)) {
                names.push_back(info->displayName);
            }
            nameField->ChangeValue(
                wxString::FromUTF8(UnusedBucketName(m_Wizard->GetDefaultBucketName(), names).GetString()));
            // OnChangeName ignores its event, so an empty one is enough to unlock the field. The
            // user can then replace the numbered proposal at once.
            wxHyperlinkEvent unused;
            OnChangeName(unused);
        }

        if (disk->accountType == BucketAccountOwnS3 && m_Account == nullptr && !disk->accessKey.IsEmpty()) {
            FindChosenAccount();
        }
    } catch (CVException& e) {
        // The page still shows, with what it could settle; going forward asks the service again.
        e.AddStackTrace(__FILE__, __LINE__, "CreateBucketPage::TransferDataToWindow");
        ReportWizardException(e, "Error reading the service's settings");
    }
    ToggleUIForBucketAccountTypeLocation();
    ToggleUIForBucketType();
    namePanel->Show();
    GetContentSizer()->Layout();
    return true;
}

bool CreateBucketPage::TransferDataFromWindow()
{
    WizardBucket* disk = *m_Bucket;
    // The name is stored unchecked; CreateOnNext tests it afterwards, because wxWizard transfers
    // the page's data before it sends the page-changing event. The temporary UTF-8 buffer lives
    // until the end of this statement, long enough for the CStr to be built from it.
    m_Wizard->newBucketName = CStr(nameField->GetValue().utf8_str().data());
    disk->encryptFilenames = false;
    disk->highSecurity = highSecurity->GetValue();
    m_Wizard->createNewBucket = true;
    return true;
}

void CreateBucketPage::OnChangeLocation(wxHyperlinkEvent& event)
{
    (void)event;
    WizardBucket* disk = *m_Bucket;
    AccountTypeLocationSelectionDialog dialog(this, wxID_ANY, "Select Location",
                                              m_Account != nullptr ? BucketAccountOwnS3 : BucketAccountManagedS3,
                                              disk->location, disk->bucketType, loftstoreDisabled);
    // The disk is written only after OK, and then type, location and bucket type together, so
    // cancelling cannot leave a mixture of old and new values.
    if (ShowMonitorModal(dialog) != wxID_OK) {
        return;
    }
    disk->accountType = dialog.GetAccountType();
    disk->location = dialog.GetLocation();
    disk->bucketType = dialog.GetBucketType();
    ToggleUIForBucketAccountTypeLocation();
    m_LocationRow->Layout();
}

void CreateBucketPage::UseAmazonAccount(const ConfigAmazonAccount* account)
{
    WizardBucket* disk = *m_Bucket;
    // The new object is built before reset() frees the old one, so the argument may even point to
    // the account the page holds now.
    m_Account.reset(account != nullptr ? new ConfigAmazonAccount(*account, true) : nullptr);
    disk->accountType = m_Account != nullptr ? BucketAccountOwnS3 : BucketAccountManagedS3;
    // The key follows the account: managed storage clears it, so the key of an account chosen
    // earlier does not stay on the disk.
    disk->accessKey = m_Account != nullptr ? m_Account->accessKey.value : CStr("");
    // The cached list belongs to the previous account. It is dropped after the disk has its new
    // type and key and before CheckBuckets runs, which would otherwise have the old list at hand.
    // The result is not needed here, as CreateOnNext asks again.
    m_Wizard->ClearCachedBuckets();
    m_Wizard->CheckBuckets(nullptr);
    ToggleUIForAmazonAccount();
    m_LocationRow->Layout();
}

void CreateBucketPage::OnChangeAmazonAccount(wxHyperlinkEvent& event)
{
    (void)event;
    std::unique_ptr<ConfigAmazonAccount> chosen;
    // Covers both the chooser, which may fail while reconfiguring the service, and the fetching of
    // the disk list in UseAmazonAccount. A cancelled chooser returns earlier and leaves the
    // account and the cached list alone.
    try {
        if (!Chooser()(this, GetAmazonAccountName(), m_Manager, chosen)) {
            return;
        }
        UseAmazonAccount(chosen.get());
    } catch (CVException& e) {
        e.AddStackTrace(__FILE__, __LINE__, "CreateBucketPage::OnChangeAmazonAccount");
        ReportWizardException(e, "Error adding Amazon accounts to configuration");
    }
}

// Runs from the cheapest check to the step that cannot be undone: name rules, confirmation, search
// for a duplicate, creation. A false result means that the user stays on the page; failures of the
// service arrive as exceptions, which OnWizardPageChanging turns into the same outcome.
bool CreateBucketPage::CreateOnNext()
{
    WizardBucket* disk = *m_Bucket;
    CStr reason;
    if (!IsValidBucketName(m_Wizard->newBucketName, disk->bucketType, reason)) {
        ShowMonitorMessageBox(wxString::FromUTF8(reason.GetString()), "Invalid Online Disk Name", wxOK | wxICON_ERROR,
                              this);
        return false;
    }
    if (ShowMonitorMessageBox("Corvane is about to create your new online disk.  You will not be able to rename this "
                              "disk, but you can delete it at a later time.  Are you sure you want to continue?",
                              kCreatingCaption, wxYES_NO | wxICON_QUESTION, m_Wizard) != wxYES) {
        return false;
    }
    // The progress window is a local object, so each return and each exception below closes it.
    wxProgressDialog progress(kCreatingCaption, kCreatingCaption, 100, this, wxPD_APP_MODAL | wxPD_AUTO_HIDE);
    progress.Update(10, wxEmptyString);
    if (m_Wizard->CheckBuckets(nullptr)) {
        VelmorList<FoundBucketInfo, VNullMutex>* found = m_Wizard->GetFoundBuckets();
        for (FoundBucketInfo* info = found->BeginIteration(); info != nullptr; info = found->NextItem(info)) {
            // Both name and access key have to match: a disk of the same name under another
            // storage account does not block this one.
            if (info->displayName == m_Wizard->newBucketName && info->accessKey == disk->accessKey) {
                found->CancelIteration();
                ShowMonitorMessageBox("The online disk name you have chosen already exists.", "Online Disk Exists",
                                      wxOK | wxICON_ERROR, this);
                return false;
            }
        }
    }
    if (disk->accountType == BucketAccountOwnS3) {
        // This happens, for example, when the disk's access key matched no configured account, so
        // that FindChosenAccount left m_Account null. The exception is shown and keeps the user on
        // the page.
        if (m_Account == nullptr) {
            CV_THROW(xAssertFailed, "amazonAccount != NULL");
        }
        // OnChangeLocation can change the account type without touching the key, so the key is
        // taken again from the chosen account before the disk is created.
        disk->accessKey = m_Account->accessKey.value;
    }
    // With standard security, the result of the creation decides whether the wizard moves on. With
    // high security nothing has been created at this point, and true only opens the way to the
    // password step.
    if (!disk->highSecurity) {
        return disk->CreateNewBucket(m_Wizard->newBucketName);
    }
    return true;
}

void CreateBucketPage::OnWizardPageChanging(wxWizardEvent& event)
{
    if (!event.GetDirection()) {
        event.Skip();
        return;
    }
    // Starts as false so that an exception, which skips the assignment, ends in the veto below.
    bool carryOn = false;
    try {
        carryOn = CreateOnNext();
    } catch (CVException& e) {
        // Going on would end the run as if the disk had been made.
        e.AddStackTrace(__FILE__, __LINE__, "CreateBucketPage::OnWizardPageChanging");
        ReportWizardException(e, "Online disk creation failed");
    }
    if (!carryOn) {
        event.Veto();
        return;
    }
    event.Skip();
}

CreateBucketPageSetup::CreateBucketPageSetup(CVMSetupWizard* wizard, ICVManager* manager)
    : CreateBucketPage(wizard, manager)
{
    // The base constructor only binds the page event. Without this call the control pointers would
    // stay null, and TransferDataToWindow uses them unchecked.
    Init();
}

CreateBucketPageAddBucket::CreateBucketPageAddBucket(CVMSetupWizard* wizard, ICVManager* manager)
    : CreateBucketPage(wizard, manager)
{
    Init();
}
