// CreateBucketPage: the setup wizards' page on which the user names a new online disk, sees and
// changes where it is stored (storage service and region) and with which storage account, and
// chooses its security: standard, or high with a personal password that the new password page
// asks for next. Going forward validates the name, asks for confirmation and, with standard
// security, creates the disk through the service at once (the new password page creates a
// high-security disk).
//
// CreateBucketPageSetup (first-time wizard) and CreateBucketPageAddBucket (add-disk wizard) only
// differ in the introduction, which follows the wizard's IsFirstTimeSetupWizard.
//
// The name and location rules that need no window are the static functions below.
//
// Errors: a failure while going forward (the disk list, creating the disk) is shown and keeps the
// user on the page, so that no run goes on as if a disk had been made; a failure to read the
// service's settings while the page is shown is shown and the page keeps its defaults.
//
// Threads: user-interface thread only; the service calls block it.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "CVMSetupWizard.h"

class ConfigAmazonAccount;
class wxHyperlinkEvent;
class wxHyperLink;
class wxPanel;
class wxRadioButton;
class wxSizer;
class wxStaticText;
class wxTextCtrl;
class wxWizardEvent;

class CreateBucketPage : public CVMSetupWizardPage {
public:
    // Opens the storage-account chooser over parent: true on OK, with chosen set to the account
    // picked (null: the maker's storage); the chooser brings any accounts the user entered into
    // the service's settings itself. The storage-account dialog unless another is set (tests);
    // setting none puts the dialog back.
    using AmazonAccountChooser = std::function<bool(wxWindow* parent, const wxString& currentLabel, ICVManager* manager,
                                                    std::unique_ptr<ConfigAmazonAccount>& chosen)>;
    static void SetAmazonAccountChooser(AmazonAccountChooser chooser);

    CreateBucketPage(CVMSetupWizard* wizard, ICVManager* manager);
    ~CreateBucketPage() override;

    void Init() override;
    wxString GetPageTitle() const override { return "Create an Online Disk"; }
    wxBitmap GetPageBitmap() const override;
    int GetPageId() const override { return SetupWizardState::kCreateBucketPage; }
    bool TransferDataToWindow() override;
    bool TransferDataFromWindow() override;
    virtual void OnWizardPageChanging(wxWizardEvent& event);

    void OnChangeLocation(wxHyperlinkEvent& event);
    void OnChangeAmazonAccount(wxHyperlinkEvent& event);
    void OnChangeName(wxHyperlinkEvent& event);

    // The label of the chosen storage account.
    wxString GetAmazonAccountName() const;
    void ToggleUIForAmazonAccount();
    void ToggleUIForBucketAccountTypeLocation();
    void ToggleUIForBucketType();
    // Takes a copy of account (null: the maker's storage) as the disk's storage account and
    // fetches the disk list again for it.
    void UseAmazonAccount(const ConfigAmazonAccount* account);

    // The first of base followed by 1, 2, 3 ... that differs, ignoring case, from every name.
    static CStr UnusedBucketName(const CStr& base, const std::vector<CStr>& names);
    // The location row's text for a disk's account type and location; empty for an account type
    // not chosen yet.
    static wxString LocationText(BucketAccountType accountType, BucketLocation location);

    wxStaticText* locationLabel = nullptr;
    wxHyperLink* locationLink = nullptr;
    wxPanel* accountPanel = nullptr;
    wxStaticText* accountLabel = nullptr;
    wxHyperLink* accountLink = nullptr;
    wxPanel* namePanel = nullptr;
    wxTextCtrl* nameField = nullptr;
    wxHyperLink* nameLink = nullptr;
    wxStaticText* nameHint = nullptr;
    wxRadioButton* standardSecurity = nullptr;
    wxRadioButton* highSecurity = nullptr;
    // The service's Loftstore offer is withheld (from the server-side options).
    bool loftstoreDisabled = false;

private:
    // The going-forward steps; throws what the service calls throw.
    bool CreateOnNext();
    // The chosen storage account from the service's settings by the disk's access key.
    void FindChosenAccount();

    std::unique_ptr<ConfigAmazonAccount> m_Account;
    wxSizer* m_LocationRow = nullptr;
    wxSizer* m_NameRow = nullptr;
};

class CreateBucketPageSetup : public CreateBucketPage {
public:
    CreateBucketPageSetup(CVMSetupWizard* wizard, ICVManager* manager);
};

class CreateBucketPageAddBucket : public CreateBucketPage {
public:
    CreateBucketPageAddBucket(CVMSetupWizard* wizard, ICVManager* manager);
};
