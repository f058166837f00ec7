// CVMAddBucketWizard: one more online disk for a configured service.
#include "CVMAddBucketWizard.h"

#include <memory>

#include <wx/msgdlg.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CompletePage.h"
#include "CreateBucketPage.h"
#include "ICVManager.h"
#include "MonitorAppServices.h"
#include "MonitorMessageBox.h"
#include "NewPasswordPage.h"

// Leads the user through creating one disk on a service that is already set up. The constructor
// adds the disk entry, registers three pages and presets the disk from the active settings; Run
// then shows the window, and GetNextPage picks the route from the current disk's state. Run also
// disposes of the window, so a wizard made by Create is run once and not deleted by the caller.
CVMAddBucketWizard* CVMAddBucketWizard::Create(wxWindow* parent, ICVManager* manager)
{
    CVMAddBucketWizard* wizard = new CVMAddBucketWizard(parent, manager);
    if (wizard == nullptr) {
        ShowMonitorMessageBox("Unable to create setup wizard.", "Error", wxOK | wxICON_ERROR);
    }
    return wizard;
}

CVMAddBucketWizard::CVMAddBucketWizard(wxWindow* parent, ICVManager* manager) : CVMSetupWizard(parent)
{
    SetManager(manager);
    WizardBucket* disk = AddWizardBucket(new WizardBucket(this));
    createBucketPage = new CreateBucketPageAddBucket(this, manager);
    AddPage(kCreateBucketPage, createBucketPage);
    newPasswordPage = new NewPasswordPage(this, manager);
    AddPage(kNewPasswordPage, newPasswordPage);
    completePage = new CompletePage(this, manager, cptBucketCreated);
    AddPage(kCompletePage, completePage);
    SetSetupPageArea();

    // Only the reading of the settings is guarded. After a failure the constructor carries on, so
    // the layout and the login mark below are still set.
    try {
        std::unique_ptr<GlobalConfig> config(manager->GetActiveConfiguration());
        ConfigAmazonAccount* first = config->amazonAccounts.GetFirst();
        if (first != nullptr) {
            disk->accountType = BucketAccountOwnS3;
            disk->accessKey = first->accessKey.value;
        } else {
            // An unknown account type still gets BucketTypeV2S3 below, because the last branch
            // there takes whatever is neither Loftstore nor Google.
            disk->accountType = BucketAccountUnknown;
        }
        IMonitorAppServices* app = GetMonitorAppServices();
        // A gateway service name that is not empty goes before the login account's user name.
        if (app != nullptr && *app->GetGatewayServiceName() != '\0') {
            accountName = app->GetGatewayServiceName();
        } else {
            accountName = config->loginAccount.userName.value;
        }
    } catch (CVException& e) {
        ReportWizardException(e, "Error configuring wizard");
    }
    // New disks always get a 2.0 layout.
    disk->bucketType = disk->accountType == BucketAccountLoftstore ? BucketTypeV2LS
                       : disk->accountType == BucketAccountGoogle  ? BucketTypeV2GS3
                                                                   : BucketTypeV2S3;
    // This wizard has no login page that could set the mark, so the constructor does it.
    loggedIn = true;
}

int CVMAddBucketWizard::GetNextPage(int currentPage)
{
    switch (currentPage) {
    case 0:
        return kCreateBucketPage;
    case kCreateBucketPage:
        // The disk's setting is read at each call, so changing the security choice on the page
        // changes the route without further work.
        return currentBucket->highSecurity ? kNewPasswordPage : kCompletePage;
    case kNewPasswordPage:
        return kCompletePage;
    case kCompletePage:
        return 0;
    default:
        // An unexpected page id throws, because returning 0 would look like the regular end of the
        // wizard.
        CV_THROW(xAssertFailed, "0 && currentPage");
    }
}

int CVMAddBucketWizard::Run(int& bucketId)
{
    SetTitle("Create an Online Disk");
    const bool done = RunWizard();
    // Read before Destroy and regardless of done, so the caller also learns of a disk that was
    // created before the user cancelled.
    bucketId = currentBucket->bucketID;
    Destroy();
    return done ? kRunDone : kRunNotDone;
}
