// CVMFirstTimeSetupWizard: the first-time setup wizard's window and run.
#include "CVMFirstTimeSetupWizard.h"

#include <wx/msgdlg.h>

#include "AmazonAccountPage.h"
#include "BackupSchedulePage.h"
#include "CompletePage.h"
#include "CorvaneAccountPage.h"
#include "CreateBucketPage.h"
#include "ExistingBackupsPage.h"
#include "ExistingBucketsPage.h"
#include "ExistingPasswordPages.h"
#include "FirstTimeSetupFlow.h"
#include "MonitorMessageBox.h"
#include "NetworkDrivePage.h"
#include "NewPasswordPage.h"
#include "ProxyConfigurePage.h"
#include "SetupStartPage.h"
#include "SyncPage.h"
#include "UsageSelectionPage.h"

// Sets up a new service with one disk through a series of pages. The constructor adds the disk
// entry and registers each page under its id; the order of registration does not decide the route,
// which FirstTimeSetupNextPage works out from the current page id and the wizard's state. Run
// shows the window, asks for its destruction and turns the outcome into a dialog code. A wizard
// made by Create is therefore run once and must not be deleted by the caller.
CVMFirstTimeSetupWizard* CVMFirstTimeSetupWizard::Create(wxWindow* parent, ICVManager* manager)
{
    CVMFirstTimeSetupWizard* wizard = new CVMFirstTimeSetupWizard(parent, manager);
    if (wizard == nullptr) {
        ShowMonitorMessageBox("Unable to create setup wizard.", "Error", wxOK | wxICON_ERROR);
    }
    return wizard;
}

CVMFirstTimeSetupWizard::CVMFirstTimeSetupWizard(wxWindow* parent, ICVManager* manager) : CVMSetupWizard(parent)
{
    // Cleared here so that a true value after Run can only come from this wizard's own run.
    restoreRequested = false;
    SetManager(manager);
    // The disk entry is added before the pages are built, so a page that asks the wizard for its
    // disk finds one from the start.
    AddWizardBucket(new WizardBucket(this));
    // Each page is held by a typed member for direct access and registered by id for navigation. A
    // new page needs both, and a route to it in FirstTimeSetupNextPage.
    setupStartPage = new SetupStartPage(this, manager);
    AddPage(kStartPage, setupStartPage);
    proxyPage = new ProxyConfigurePage(this, manager);
    AddPage(kProxyPage, proxyPage);
    amazonAccountPage = new AmazonAccountPage(this, manager);
    AddPage(kAmazonAccountPage, amazonAccountPage);
    accountPage = new CorvaneAccountPage(this, manager);
    AddPage(kAccountPage, accountPage);
    existingBucketsPage = new ExistingBucketsPage(this, manager);
    AddPage(kExistingBucketsPage, existingBucketsPage);
    createBucketPage = new CreateBucketPageSetup(this, manager);
    AddPage(kCreateBucketPage, createBucketPage);
    newPasswordPage = new NewPasswordPage(this, manager);
    AddPage(kNewPasswordPage, newPasswordPage);
    usagePage = new UsageSelectionPage(this, manager);
    AddPage(kUsagePage, usagePage);
    backupSchedulePage = new BackupSchedulePage(this, manager);
    AddPage(kBackupSchedulePage, backupSchedulePage);
    existingPassword1Page = new ExistingPassword1Page(this, manager);
    AddPage(kExistingPassword1Page, existingPassword1Page);
    existingPassword2Page = new ExistingPassword2Page(this, manager);
    AddPage(kExistingPassword2Page, existingPassword2Page);
    existingBackupsPage = new ExistingBackupsPage(this, manager);
    AddPage(kExistingBackupsPage, existingBackupsPage);
    networkDrivePage = new NetworkDrivePage(this, manager);
    AddPage(kNetworkDrivePage, networkDrivePage);
    syncPage = new SyncPage(this, manager);
    AddPage(kSyncPage, syncPage);
    completePage = new CompletePage(this, manager, cptInitialSetup);
    AddPage(kCompletePage, completePage);
    // Called after the last page is registered, as in the add-disk wizard; further AddPage calls
    // belong above it.
    SetSetupPageArea();
}

int CVMFirstTimeSetupWizard::GetNextPage(int currentPage)
{
    // The wizard passes itself, so the route follows the choices made so far instead of a fixed
    // list.
    return FirstTimeSetupNextPage(currentPage, *this);
}

int CVMFirstTimeSetupWizard::Run()
{
    SetTitle("Corvane First Time Setup");
    bool done = RunWizard();
    // Called whether the wizard was finished or cancelled, so the window does not outlive its run
    // in either case; done was stored beforehand and gives the result.
    Destroy();
    return done ? wxID_OK : wxID_CANCEL;
}
