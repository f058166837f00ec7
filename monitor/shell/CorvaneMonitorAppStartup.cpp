// What the application object does when the service it greeted cannot start or has no usable
// settings: the answer to each kind of start-up failure (HandleStartupException: 0 exit, 1 retry,
// 2 clear and set up again), the loading of the service's settings with the settings password
// (ConfigureService), the set-up of a service without settings (Configure), the monitor password
// prompt and the clearing of the service's settings.
//
// Everything here runs on the user-interface thread and blocks on modal dialogs. Nothing retries
// by itself: an answer of 1 hands the retry to the connection thread's next online check.
// Failures of the settings changes made while answering (SetConfig, SaveConfig) are not caught
// here; they leave StartupApp and reach the event-dispatch guard.
#include "CVMFirstTimeSetupWizard.h"
#include "CorvaneMonitorApp.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <wx/utils.h>

#include "AccountPrompts.h"
#include "BucketNotFoundDialog.h"
#include "CVConfiguration.h"
#include "CVMFrame.h"
#include "CVMRemoteFolderChooserDialog.h"
#include "CVManagerProxy.h"
#include "DirectoryList.h"
#include "MakerLinks.h"
#include "ModalDialogStack.h"
#include "MonitorMessageBox.h"
#include "PasswordPromptDialog.h"
#include "StartupExceptionDialog.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VelmorDebug.h"
#include "VelmorPortUnix.h"

namespace {

const char* const kStartupTrail = "CorvaneMonitorAppStartup";
const unsigned kClearConfigTimeout = 60;

const char* const kMonitorPasswordTitle = "Password required to start";
const wxSize kPasswordPromptSize(430, 250);

// The "Setup Cancelled" text: whether the settings were removed (and where their backup copy
// is: beside the settings file, whose path the service names), and what the next start does
// without settings, which depends on how the program is started.
wxString SetupCancelledText(bool cleared, const CStr& settingsFile)
{
    const char* const nextStart =
        "\n\nThe next start finds no configuration and sets Corvane up anew: the First Time Setup Wizard "
        "opens, unless the command that starts Corvane makes a configuration of its own.";
    if (!cleared) {
        return wxString::FromUTF8("The setup was cancelled, so Corvane is not configured and will now exit.") +
               nextStart;
    }
    // The service's answer when it could not name the file is no path.
    const std::string path = settingsFile.GetString() != nullptr ? settingsFile.GetString() : "";
    const std::string copy =
        !path.empty() && path[0] == '/'
            ? "A backup copy of it was kept: the newest of the files named " + path + "-backup-<number>."
            : "A backup copy of it was kept beside the settings file.";
    return wxString::FromUTF8(("The setup was cancelled. Corvane's configuration has been removed from this "
                               "computer, so Corvane will now exit. " +
                               copy)
                                  .c_str()) +
           nextStart;
}

CStr SupportAddress()
{
    return CStr(kMakerWebAddress) + "/support";
}

// The storage key of the online disk whose id the exception carries, from a fresh copy of the
// service's settings; empty when no disk has that id.
CStr AccessKeyOfDisk(ICVManager* manager, int diskId)
{
    std::unique_ptr<GlobalConfig> settings(manager->GetActiveConfiguration());
    BucketConfig* disk = settings ? settings->GetBucketConfigByID(diskId) : nullptr;
    return disk != nullptr ? disk->accessKey.value : CStr();
}

}  // namespace

wxWindow* CorvaneMonitorApp::StartupDialogParent() const
{
    return mainFrame.load();
}

int CorvaneMonitorApp::ShowStartupDialog(const char* heading, const char* message, bool setup,
                                         const CVException* exception, const char* linkUrl, const char* linkText,
                                         bool retry, bool details)
{
    StartupExceptionDialog dialog(StartupDialogParent(), heading, message, setup, exception, linkUrl, linkText, retry,
                                  details);
    return ShowStartupModal(dialog);
}

int CorvaneMonitorApp::ShowStartupModal(wxDialog& dialog)
{
    // While the main window lives every dialog runs through its modal helper, whatever its
    // parent: an exit ends it (as cancelled) and the window waits for it to return. Without a
    // window the application keeps the list, and ShutdownApp ends them.
    CVMFrame* frame = mainFrame;
    if (frame != nullptr) {
        return frame->ShowModalHelper(&dialog);
    }
    if (shutdownStarted) {
        return wxID_CANCEL;
    }
    appDialogs.push_back(&dialog);
    int result = dialog.ShowModal();
    appDialogs.erase(std::find(appDialogs.begin(), appDialogs.end(), &dialog));
    if (closingAppDialogs) {
        EndInnermostAppDialog();  // the loop of the one under it runs again: it can end now
    }
    if (CVMFrame* retired = retiredFrame) {
        OnMainFrameModalsEnded(retired);
    }
    return result;
}

void CorvaneMonitorApp::EndInnermostAppDialog()
{
    closingAppDialogs = !appDialogs.empty();
    if (closingAppDialogs) {
        ModalDialogStack::Get().EndInnermost();  // a box over the list's last goes first
    }
}

// The general answer: the code's name and the message, with every way out offered.
int CorvaneMonitorApp::ShowGeneralStartupError(CVException& exception)
{
    CStr message = CStr::FormatStatic(
        "%s - %s\nPlease contact support with the detailed error information below",
        static_cast<const char*>(exception.codeString), static_cast<const char*>(exception.errorDetails));
    int result = ShowStartupDialog("An error occurred during startup", message, true, &exception, nullptr, nullptr,
                                   true, true);
    if (result == wxID_OK) {
        return 2;
    }
    return result == wxID_RETRY ? 1 : 0;
}

int CorvaneMonitorApp::HandleStartupException(CVException& exception)
{
    VelmorSubstitute(&exception);
    if (mainFrame.load() != nullptr) {
        ShowMainFrame();
    }
    ICVManager* held = manager.load();
    int code = exception.HasNestedException(xIncorrectBucketPassword) ? xIncorrectBucketPassword : exception.code;
    const int diskId = exception.exceptionActivityID;
    switch (code) {
    case xCreateSocketFailed:
    case xBindSocketFailed:
        ShowStartupDialog("Error while creating local socket",
                          "The operating system returned an error while trying to create the local socket.\nDo you "
                          "have another copy of the software running?",
                          false, &exception, nullptr, nullptr, false, true);
        return 0;
    case xConnectFailed:
    case xSocketTimeout:
        return ShowStartupDialog("Connection failed", exception.errorDetails, false, &exception, SupportAddress(),
                                 "Corvane Support", true, false) == wxID_RETRY
                   ? 1
                   : 0;
    case xHTTPBadResult:
        return HandleServerRefusal(exception);
    case xInvalidSettingsData:
        if (exception.errorDetails.ContainsNoCase("missing secret key")) {
            return PromptForSecretKey(exception, "The secret key for access key %s is missing.  Please re-enter the "
                                                 "secret access key below.");
        }
        return ShowGeneralStartupError(exception);
    case 35:
        ShowStartupDialog("A software update is required", "You can download the update from:", false, nullptr,
                          kMakerWebAddress, kMakerWebAddress, false, true);
        return 0;
    case xAccountLoginFailed:
    case xMissingLoginInformation: {
        CStr message = CStr::FormatStatic("Your %s or password could not be verified.  Please check them carefully "
                                          "and try again.  If you recently changed your password, please enter the "
                                          "new one below.",
                                          GetUsernameString());
        return BadUserAccountDialog::Prompt(StartupDialogParent(), message, held) == wxID_OK ? 1 : 0;
    }
    case xBucketNotFound:
        return HandleMissingDisk(exception);
    case xIncorrectBucketPassword: {
        BadBucketPasswordDialog dialog(StartupDialogParent(), held, diskId);
        int result = ShowStartupModal(dialog);
        if (result == wxID_OK) {
            return 1;
        }
        return result == wxID_SETUP ? 2 : 0;
    }
    case xCreateCacheDirectoryFailed:
        return ChooseCacheFolder(exception);
    case xDatabaseCorrupt:
        // A damaged database is often mended by the service's next start: twice without a word.
        if (startupRetryCount <= 1) {
            return 1;
        }
        return ShowGeneralStartupError(exception);
    case xDuplicateBucketInConfig:
        MergeDuplicateDisks(diskId);
        return 1;
    case xDatabaseCantOpen:
        return ResetOrChooseCacheFolder(exception);
    default:
        return ShowGeneralStartupError(exception);
    }
}

int CorvaneMonitorApp::HandleServerRefusal(CVException& exception)
{
    const CStr& server = exception.serverCode;
    const char* const accountTitle = "Amazon returned an error while accessing your account";
    const char* accountMessage = nullptr;
    if (server == "NotSignedUp") {
        accountMessage = "Your Amazon S3 account is not currently active. Click the Restart First Time Setup button "
                         "below to setup the application again.";
    } else if (server == "InvalidAccessKeyId") {
        accountMessage = "Your Amazon S3 access key is not correct. Click the Restart First Time Setup button below "
                         "to setup the application again.";
    }
    if (accountMessage != nullptr) {
        return ShowStartupDialog(accountTitle, accountMessage, true, &exception, nullptr, nullptr, false, true) ==
                       wxID_OK
                   ? 2
                   : 0;
    }
    if (server == "SignatureDoesNotMatch") {
        return PromptForSecretKey(exception, "The secret key provided does not match the access key, %s.  Please "
                                             "re-enter the secret access key below.");
    }
    if (server == "InvalidPassword") {
        PasswordChangedDialog dialog(manager.load());
        return ShowStartupModal(dialog) == wxID_CANCEL ? 0 : 1;
    }
    if (server == "SignDenied") {
        return ShowGeneralStartupError(exception);
    }
    CStr message = CStr::FormatStatic("The detailed error message is: %s - %s\n", static_cast<const char*>(server),
                                      static_cast<const char*>(exception.serverMessage));
    return ShowStartupDialog("Your online disk could not be connected", message, true, &exception, nullptr, nullptr,
                             false, true) == wxID_OK
               ? 2
               : 0;
}

int CorvaneMonitorApp::PromptForSecretKey(CVException& exception, const char* format)
{
    ICVManager* held = manager.load();
    CStr accessKey = AccessKeyOfDisk(held, exception.exceptionActivityID);
    CStr text = CStr::FormatStatic(format, static_cast<const char*>(accessKey));
    switch (BadSecretKeyDialog::Prompt(text, held, exception.exceptionActivityID, StartupDialogParent())) {
    case wxID_OK:
        return 1;
    case wxID_CANCEL:
        return 0;
    case wxID_SETUP:
        return 2;
    default:
        return ShowGeneralStartupError(exception);
    }
}

int CorvaneMonitorApp::HandleMissingDisk(CVException& exception)
{
    ICVManager* held = manager.load();
    const CStr missing = exception.errorDetails;
    DesktopBucketNotFoundDialog dialog(StartupDialogParent(), missing, held);
    int result = ShowStartupModal(dialog);
    if (result == wxID_YES || result == wxID_RESET) {
        FoundBucketInfo* chosen = result == wxID_RESET ? dialog.GetSelectedBucket() : nullptr;
        if (result == wxID_RESET && chosen == nullptr) {
            ShowBox("No online disk is selected.", "Error", wxOK);
            return 0;
        }
        std::unique_ptr<GlobalConfig> settings(held->GetActiveConfiguration());
        BucketConfig* disk = settings->GetBucketConfigByBucketName(missing);
        if (disk != nullptr) {
            if (chosen == nullptr) {
                settings->buckets.Remove(disk);
                delete disk;
            } else {
                disk->bucketName.Set(chosen->fileName);
                disk->accessKey.Set(chosen->accessKey);
                disk->bucketAccess.Set(chosen->access);
                disk->accountType.Set(static_cast<BucketAccountType>(chosen->accountType));
            }
        }
        held->SetConfig(settings.release());
        return 1;
    }
    if (result == wxID_SETUP) {
        return 2;
    }
    if (result == wxID_CANCEL) {
        return 0;
    }
    return ShowStartupDialog("Online Disk Not Found", missing, true, &exception, nullptr, nullptr, false, true) ==
                   wxID_OK
               ? 2
               : 0;
}

int CorvaneMonitorApp::ResetOrChooseCacheFolder(CVException& exception)
{
    ICVManager* held = manager.load();
    std::unique_ptr<GlobalConfig> settings(held->GetActiveConfiguration());
    char defaultData[kDataFolderBufferSize] = "";
    GetDefaultUserDataDirectoryUTF8(defaultData);
    const CStr cache = settings->cacheDirectory.value;
    if (defaultData[0] == '\0' || strncmp(cache, defaultData, strlen(defaultData)) != 0) {
        return ChooseCacheFolder(exception);
    }
    // A cache in the user's own data folder is the program's to replace: its database is
    // rebuilt from the online disk in a fresh folder.
    CStr fresh = GlobalConfig::DefaultCacheDirectory();
    VELMOR_DEBUG_PRINT(3, "xDatabaseCantOpen: Abandoning cache in %s; resetting directory to %s.",
                       static_cast<const char*>(cache), static_cast<const char*>(fresh));
    settings->cacheDirectory.Set(fresh);
    held->SetConfig(settings.release());
    held->SaveConfig(kNoUserInteraction);
    return 1;
}

bool CorvaneMonitorApp::IsRemoteFolderEmpty(const char* path)
{
    // The folder is on the service's machine: only the service can look into it.
    std::unique_ptr<DirectoryList> listing(manager.load()->GetLocalDirectoryListing(path, true));
    return !listing || listing->Count() == 0;
}

int CorvaneMonitorApp::ChooseCacheFolder(CVException& exception)
{
    ICVManager* held = manager.load();
    std::unique_ptr<GlobalConfig> settings(held->GetActiveConfiguration());
    CStr prompt = exception.errorDetails;
    // The chooser opens where the user is likely to look: the cache folder in use, else home;
    // after a refused choice, at that choice.
    wxString start =
        settings->cacheDirectory.value.IsEmpty() ? wxGetHomeDir() : wxString::FromUTF8(settings->cacheDirectory.value);
    for (;;) {
        wxString text = wxString::FromUTF8(prompt) +
                        "\nPlease select an empty directory to store the Corvane cache files in:";
        CVMRemoteFolderChooserDialog chooser(held, StartupDialogParent(), -1, "Cache Folder Selection", text,
                                             wxDefaultPosition, wxSize(400, 400),
                                             wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialogBox");
        chooser.SetStartFolder(start);
        if (ShowStartupModal(chooser) != wxID_OK) {
            return 0;
        }
        start = chooser.GetPath();
        CStr path(chooser.GetPath().ToUTF8().data());
        if (!path.EndsWith('/')) {
            path += "/";
        }
        if (!IsRemoteFolderEmpty(path)) {
            prompt = "Cache directory must be empty.";
            continue;
        }
        settings->cacheDirectory.Set(path);
        try {
            // The manager takes the copy over, also when it refuses it.
            held->SetConfig(new GlobalConfig(*settings, true));
        } catch (CVException& e) {
            if (!e.HasNestedException(xCreateCacheDirectoryFailed)) {
                throw;
            }
            // A folder the service cannot make: say why and ask again.
            prompt = e.errorDetails;
            continue;
        }
        held->SaveConfig(kNoUserInteraction);
        return 1;
    }
}

void CorvaneMonitorApp::MergeDuplicateDisks(int survivorId)
{
    ICVManager* held = manager.load();
    std::unique_ptr<GlobalConfig> settings(held->GetActiveConfiguration());
    BucketConfig* survivor = settings->GetBucketConfigByID(survivorId);
    if (survivor == nullptr) {
        CV_THROW(xAssertFailed, "survivor != NULL");
    }
    std::vector<BucketConfig*> duplicates;
    for (BucketConfig* disk = settings->buckets.BeginIteration(); disk != nullptr;
         disk = settings->buckets.NextItem(disk)) {
        if (disk != survivor && disk->bucketName.value == survivor->bucketName.value) {
            duplicates.push_back(disk);
        }
    }
    for (BucketConfig* duplicate : duplicates) {
        // The jobs keep their ids: their logs and schedules are filed under them.
        while (BackupJobConfig* job = duplicate->backupJobs.GetFirst()) {
            duplicate->backupJobs.Remove(job);
            job->parent = survivor;
            survivor->backupJobs.PutRear(job);
        }
        settings->buckets.Remove(duplicate);
        delete duplicate;
    }
    held->SetConfig(settings.release());
    held->SaveConfig(kNoUserInteraction);
}

// ---------------------------------------------------------------------------------------------
// The service's settings

GlobalConfig* CorvaneMonitorApp::CreateGlobalConfig()
{
    try {
        // The standalone run has its service in this process, with the same history logger as
        // the background one: its new settings keep the default retention, or the window would
        // say "Logging disabled" and Backup History stay empty for a choice the user never made.
        return manager.load()->GetEmptyConfiguration();
    } catch (CVException& e) {
        e.AddStackTrace(kStartupTrail, __LINE__, "CreateGlobalConfig");
        CV_RETHROW(e);
    }
}

bool CorvaneMonitorApp::Configure()
{
    const char* settingsPath = localSettingsPath.IsEmpty() ? nullptr : static_cast<const char*>(localSettingsPath);
    bool cancelled = false;
    if (ConfigureService(1, settingsPath, &cancelled)) {
        return true;
    }
    if (cancelled) {
        ShutdownApp(true);
        return false;
    }
    ICVManager* held = manager.load();
    if (held->IsConfigured()) {
        return true;
    }
    // Nothing is saved unless the wizard finished. A file the service could not use is copied
    // first: a cancelled set-up deletes it.
    held->BackupConfig();
    held->SetConfig(CreateGlobalConfig());
    if (RunFirstTimeSetupWizard()) {
        held->SaveConfig(kNoUserInteraction);
        return true;
    }
    if (!shutdownStarted) {
        ShowBox("Corvane has not been properly configured and cannot run. Please try again or contact support.",
                "Configuration Error", wxOK | wxICON_ERROR);
        ShutdownApp(true);
    }
    return false;
}

bool CorvaneMonitorApp::ConfigureService(int wizardAllowed, const char* settingsPath, bool* cancelled)
{
    (void)wizardAllowed;  // 1, the only value used, never runs the wizard from here
    *cancelled = false;
    ICVManager* held = manager.load();
    CStr password;
    bool passwordTried = false;
    bool nothingRejectedYet = true;
    for (;;) {
        try {
            try {
                if (held->LoadConfig(password, false, settingsPath)) {
                    return true;
                }
                CV_THROW(xInvalidSettingsData, "");
            } catch (CVException& e) {
                VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Failed to load configuration file");
                switch (e.code) {
                case xCorruptedSettingsData:
                    if (ShowBox("Corvane is unable to parse your configuration file and it may be corrupt. Please "
                                "contact support. You may also re-run the initial setup wizard that will create a new "
                                "settings file and resolve the issue, but you will have to recreate your backup "
                                "jobs. None of your data has been affected.\n\nDo you wish to re-run the initial "
                                "setup wizard?",
                                "Corrupted Settings File", wxYES_NO | wxICON_ERROR | wxCENTRE) == wxNO) {
                        *cancelled = true;
                        return false;
                    }
                    CV_RETHROW(e);
                case xSettingsDataPermissions:
                    ShowBox(wxString("Corvane is unable to read your existing settings file.  Please check "
                                     "permissions on the file and try running again\n\nFilename:\n") +
                                wxString::FromUTF8(e.errorDetails),
                            "Unable to read settings file", wxOK | wxICON_ERROR);
                    *cancelled = true;
                    return false;
                case xSettingsPasswordInvalid: {
                    if (nothingRejectedYet) {
                        // The monitor password the service accepted usually protects the file too.
                        if (!passwordTried && !helloPassword.IsEmpty()) {
                            passwordTried = true;
                            password = helloPassword;
                            continue;
                        }
                        nothingRejectedYet = false;
                    } else {
                        ShowBox("Sorry, that password is incorrect.  Please try again.\n\nNote: If your password was "
                                "recently changed, you will need to enter in your old one first.  Then, you will be "
                                "prompted for your new password.",
                                "Password incorrect", wxOK | wxICON_ERROR);
                    }
                    passwordTried = true;
                    PasswordPromptDialog prompt(nullptr, -1, kMonitorPasswordTitle, wxDefaultPosition,
                                                kPasswordPromptSize, wxDEFAULT_DIALOG_STYLE, "dialogBox",
                                                PasswordPromptDialog::kOfferClear);
                    int answer = ShowStartupModal(prompt);
                    if (answer == wxID_OK) {
                        password = CStr(prompt.password.ToUTF8().data());
                        helloPassword = password;
                        connection.SetHelloPassword(helloPassword);
                        continue;
                    }
                    if (answer == wxID_CLEAR) {
                        CV_RETHROW(e);
                    }
                    *cancelled = true;
                    return false;
                }
                case xSettingsDecryptionFailed:
                    CV_RETHROW(e);
                default:
                    e.AddStackTrace(kStartupTrail, __LINE__, "ConfigureService");
                    CV_RETHROW(e);
                }
            }
        } catch (CVException& e) {
            if (e.code == xServiceTransport || e.code == xGatewayTransport) {
                e.AddStackTrace(kStartupTrail, __LINE__, "ConfigureService");
                CV_RETHROW(e);
            }
            // Settings that cannot be used: the service is set up afresh.
            return false;
        }
    }
}

bool CorvaneMonitorApp::ShowFirstTimeSetupWizard()
{
    CVMFirstTimeSetupWizard* wizard = CVMFirstTimeSetupWizard::Create(mainFrame.load(), manager.load());
    if (wizard == nullptr) {
        return false;
    }
    // Known while it runs, so that an exit can end it as cancelled before its parent goes.
    setupWizard = wizard;
    int result = wizard->Run();
    setupWizard = nullptr;
    if (CVMFrame* frame = retiredFrame) {
        OnMainFrameModalsEnded(frame);
    }
    if (result != wxID_OK) {
        return false;
    }
    // The window is destroyed only at idle time: its choices can still be read.
    WizardBucket* backupDisk = wizard->GetBackupBucket();
    if (wizard->restoreRequested && backupDisk != nullptr) {
        RestoreAfterSetup(backupDisk->bucketID);
    }
    return true;
}

const char* CorvaneMonitorApp::GetGatewayLoginTicket() const
{
    gatewayLoginTicket = gateway != nullptr ? gateway->GetLoginTicket() : CStr("");
    return gatewayLoginTicket;
}

bool CorvaneMonitorApp::RunFirstTimeSetupWizard()
{
    try {
        if (mainFrame.load() != nullptr) {
            ShowMainFrame();
        }
        // The copy of the service's settings was made where they were cleared (ClearConfig) or
        // found unusable (Configure), while the file still held them.
        ICVManager* held = manager.load();
        if (ShowFirstTimeSetupWizard()) {
            deferStartup = true;
            wizardCompleted = true;
            return true;
        }
        if (held != nullptr) {
            held->Shutdown();
            held->DeleteConfig();
        }
        if (!shutdownStarted) {
            // Cancelled by the user (an exit ends the wizard too, and says nothing): the program
            // ends without settings, so the user learns why, where the old settings went and
            // what the next start does.
            ShowBox(SetupCancelledText(configurationCleared, GetLastConfigFileName()), "Setup Cancelled",
                    wxOK | wxICON_INFORMATION);
        }
        ShutdownApp(true);
        return false;
    } catch (CVException& e) {
        e.AddStackTrace(kStartupTrail, __LINE__, "RunFirstTimeSetupWizard");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error during setup wizard");
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The monitor password and the clearing of the service's settings

void CorvaneMonitorApp::ClearServiceConfig()
{
    VXRMethodCall call("ClearConfig");
    call.StartParams();
    call.EndParams();
    VXRMethodResponse response;
    GetTransport()->Perform(&call, &response, kClearConfigTimeout);
    managerReady = false;
    managerStolen = 0;
}

void CorvaneMonitorApp::PromptForMonitorStartupPassword()
{
    PasswordPromptDialog prompt(StartupDialogParent(), -1, kMonitorPasswordTitle, wxDefaultPosition,
                                kPasswordPromptSize, wxDEFAULT_DIALOG_STYLE, "dialogBox",
                                PasswordPromptDialog::kOfferClear);
    // The service refuses to clear for a monitor whose hello it did not accept; the prompt then
    // tells the user where the settings can be cleared and stays open.
    prompt.clearSettings = [this] { ClearServiceConfig(); };
    switch (ShowStartupModal(prompt)) {
    case wxID_OK:
        helloPassword = CStr(prompt.password.ToUTF8().data());
        StartAsyncConnectToService();
        break;
    case wxID_CLEAR:
        StartAsyncConnectToService();
        break;
    default:
        ShutdownApp(true);
        break;
    }
}
