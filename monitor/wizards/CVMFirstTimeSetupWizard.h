// CVMFirstTimeSetupWizard: sets up a service that has no configuration yet: the Internet check,
// the account login, one online disk chosen or created with its password, what it is used for,
// and finally applies it all to the service (Finish). The page flow is FirstTimeSetupNextPage;
// the wizard configures exactly one disk.
//
// Run destroys the window with the toolkit's deferred destruction, so the caller may still read
// restoreRequested and GetBackupBucket right after it returns.
//
// Threads: user-interface thread only.
#pragma once

#include "CVMSetupWizard.h"

class SetupStartPage;
class ProxyConfigurePage;
class AmazonAccountPage;
class CorvaneAccountPage;
class ExistingBucketsPage;
class CreateBucketPageSetup;
class NewPasswordPage;
class UsageSelectionPage;
class BackupSchedulePage;
class ExistingPassword1Page;
class ExistingPassword2Page;
class CompletePage;
class ExistingBackupsPage;
class NetworkDrivePage;
class SyncPage;

class CVMFirstTimeSetupWizard : public CVMSetupWizard {
public:
    // The wizard for parent and manager; null, after an error box, when none could be made.
    static CVMFirstTimeSetupWizard* Create(wxWindow* parent, ICVManager* manager);

    CVMFirstTimeSetupWizard(wxWindow* parent, ICVManager* manager);

    // Runs the wizard: wxID_OK when it ended as done, wxID_CANCEL when cancelled or when Finish
    // failed.
    virtual int Run();

    int GetNextPage(int currentPage) override;
    using CVMSetupWizard::GetNextPage;
    bool ReadyToGetBucketList() const override { return loggedIn; }

    SetupStartPage* setupStartPage = nullptr;
    ProxyConfigurePage* proxyPage = nullptr;
    AmazonAccountPage* amazonAccountPage = nullptr;
    CorvaneAccountPage* accountPage = nullptr;
    ExistingBucketsPage* existingBucketsPage = nullptr;
    CreateBucketPageSetup* createBucketPage = nullptr;
    NewPasswordPage* newPasswordPage = nullptr;
    UsageSelectionPage* usagePage = nullptr;
    BackupSchedulePage* backupSchedulePage = nullptr;
    ExistingPassword1Page* existingPassword1Page = nullptr;
    ExistingPassword2Page* existingPassword2Page = nullptr;
    ExistingBackupsPage* existingBackupsPage = nullptr;
    NetworkDrivePage* networkDrivePage = nullptr;
    SyncPage* syncPage = nullptr;
    CompletePage* completePage = nullptr;
};
