// The background service object: the think loop, the status file, the instance check and the
// service's part of the process entry.
#include "CVService.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <vector>

#include "BucketFileChangesProxy.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneManager.h"
#include "ManagerMethodHandlers.h"
#include "ServiceProcess.h"
#include "SecretRedaction.h"
#include "SettingsHost.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VelmorConfigFile.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorEncoding.h"
#include "VelmorOnlineCheck.h"
#include "VelmorPortUnix.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

const char* const CVService::kStatusFileName = ".com.corvane.serverservice.status";
const char* const CVService::kAnotherInstanceText = "Another service instance is already running.";

namespace {

// The shared service: `sharedService` for quick reads, `SharedOwner()` the registration's hold
// on it, both changed only under SharedServiceLock. Run and StartAsync hold the object too while
// they start it, so a Stop that comes in between never deletes it under them.
std::atomic<CVService*> sharedService{nullptr};
std::atomic<bool> relayDisabled{false};
std::atomic<CVService::StartStepHook> startStepHook{nullptr};
// Serialises Stop against itself and against the making of the shared service.
VFastMutex& SharedServiceLock()
{
    static VFastMutex lock;
    return lock;
}
// Never destroyed: a service still registered when the process ends must not be taken apart
// by the static destructors while its loop may run.
std::shared_ptr<CVService>& SharedOwner()
{
    static auto* owner = new std::shared_ptr<CVService>();
    return *owner;
}
// Services replaced in the registration by a later one in the same process; kept, never stopped.
std::vector<std::shared_ptr<CVService>>& EarlierServices()
{
    static auto* earlier = new std::vector<std::shared_ptr<CVService>>();
    return *earlier;
}

void ReachStartStep(CVService::StartStep step)
{
    CVService::StartStepHook hook = startStepHook.load();
    if (hook != nullptr) {
        hook(step);
    }
}

const mode_t kStatusFileMode = 0644;

bool RunForProcess(VelmorStartupParameters* params)
{
    return CVService::Run(params);
}

bool StartAsyncForProcess(VelmorStartupParameters* params)
{
    return CVService::StartAsync(params);
}

bool IsInstanceRunningForProcess(int port)
{
    return CVService::IsInstanceAlreadyRunning(port, globalStartupParams.settingsPathOverride);
}

const ServiceRunner kRunner = {RunForProcess, StartAsyncForProcess, CVService::Stop, IsInstanceRunningForProcess};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Static operations

const ServiceRunner* CVService::Runner()
{
    return &kRunner;
}

void CVService::SetRelayDisabled(bool disabled)
{
    relayDisabled = disabled;
}

void CVService::SetStartStepHookForTesting(StartStepHook hook)
{
    startStepHook = hook;
}

CVService* CVService::GetSharedService()
{
    return sharedService.load();
}

bool CVService::ServeInProcessCall(const char* request, CStr& answer)
{
    VAutoMutex lock(&SharedServiceLock());
    CVService* service = sharedService.load();
    VXRServiceGatewayConnection* target = service != nullptr ? service->GetConnection() : nullptr;
    if (target == nullptr) {
        return false;
    }
    answer = service->GetDispatcher()->HandleRequest(target, request);
    return true;
}

std::shared_ptr<CVService> CVService::Create(VelmorStartupParameters* params)
{
    // The parts of the engine built above the manager: its RPC method table, and the relay of
    // change notices between clients with the monitor of other clients' changes.
    ManagerMethodTable::Install();
    InstallRemoteChangeSeams();
    const char* override = params->settingsPathOverride[0] != 0 ? params->settingsPathOverride : nullptr;
    auto service = std::make_shared<CVService>(params->runMode, override, params->port);
    VAutoMutex lock(&SharedServiceLock());
    std::shared_ptr<CVService> previous = SharedOwner();
    if (previous != nullptr) {
        // A second object in one process: the first one is never stopped nor deleted, as its
        // loop may still run.
        VELMOR_DEBUG_PRINT(2, "A service object already exists in this process");
        EarlierServices().push_back(std::move(previous));
    }
    SharedOwner() = service;
    sharedService = service.get();
    // Under the lock: a Stop between the registration and this would otherwise leave the sink
    // pointing at a deleted object.
    SetDebugService(service.get());
    return service;
}

bool CVService::BeginInstance(CVService* service, bool& stopped)
{
    stopped = false;
    bool claimed = false;
    {
        VAutoMutex start(&service->m_StartLock);
        if (service->m_Stopping) {
            stopped = true;
            return true;
        }
        claimed =
            !IsInstanceAlreadyRunning(service->GetPort(), service->m_SettingsOverride) && service->ClaimInstance();
    }
    if (!claimed) {
        NotifySysLog(kAnotherInstanceText);
        // Whoever started it in a terminal sees why it ended at once, without the system log,
        // and which settings the other one keeps.
        CStr settings;
        try {
            settings = SettingsFileLock::SettingsFileFor(
                service->m_SettingsOverride.IsEmpty() ? nullptr : service->m_SettingsOverride.GetString());
        } catch (const CVException&) {
            settings = service->m_SettingsOverride;
        }
        fprintf(stderr, "%s\nIt uses the settings %s; stop it before starting another service on them.\n",
                kAnotherInstanceText, settings.GetString());
        return false;
    }
    return true;
}

// A Stop may come at any point of a start (a signal's watcher during start-up): each step below
// then finds the object stopped and does nothing, and the start ends as after a normal stop.
// The object stays alive for the start through `service`, whichever of the two lets go last.
bool CVService::Run(VelmorStartupParameters* params, void (*callback)(void*), void* data)
{
    std::shared_ptr<CVService> service = Create(params);
    ReachStartStep(ssRegistered);
    bool stopped = false;
    if (!BeginInstance(service.get(), stopped)) {
        return false;
    }
    if (stopped) {
        return true;
    }
    ReachStartStep(ssInstanceClaimed);
    if (callback != nullptr) {
        callback(data);
    }
    ReachStartStep(ssCallbackDone);
    // Returns at once when a stop has come.
    service->ThinkUntilShutdown();
    return true;
}

bool CVService::StartAsync(VelmorStartupParameters* params)
{
    std::shared_ptr<CVService> service = Create(params);
    ReachStartStep(ssRegistered);
    bool stopped = false;
    if (!BeginInstance(service.get(), stopped)) {
        return false;
    }
    if (stopped) {
        return true;
    }
    ReachStartStep(ssInstanceClaimed);
    // Starts no thread once a stop has come.
    service->ThinkInBackground();
    return true;
}

void CVService::Stop()
{
    std::shared_ptr<CVService> service;
    {
        VAutoMutex lock(&SharedServiceLock());
        service = SharedOwner();
        if (service == nullptr) {
            return;
        }
        service->StopShared();
        SetDebugService(nullptr);
        SharedOwner().reset();
        sharedService = nullptr;
    }
    // Deletes the object unless a start still holds it; that start then does.
    service.reset();
}

void CVService::StopShared()
{
    Shutdown();
    SetManager(nullptr);
    // What the instance holds goes now, not when the object goes: the process may end right after
    // Stop (a signal's watcher), and another service may start on these settings.
    VAutoMutex start(&m_StartLock);
    if (m_OwnsStatusFile && !m_StatusFilePath.IsEmpty()) {
        unlink(m_StatusFilePath);
    }
    m_OwnsStatusFile = false;
    m_SettingsLock.reset();
}

bool CVService::IsInstanceAlreadyRunning(int port, const char* settingsOverride)
{
    // Only the settings lock counts. The service never listens at its port, so whatever answers
    // there is someone else's: any local user could otherwise keep the service from starting.
    (void)port;
    try {
        return SettingsFileLock::IsLocked(SettingsFileLock::SettingsFileFor(settingsOverride));
    } catch (const CVException& failure) {
        // A settings path that cannot be named is refused when it is loaded, and no other
        // instance can hold its lock either.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, failure, "Unable to check the settings lock");
    }
    return false;
}

CStr CVService::MarkerFilePath(RunMode mode)
{
    CStr folder;
    try {
        folder = mode == rmService ? settings_host::SystemDataDirectory() : settings_host::ApplicationDirectory();
    } catch (const CVException& failure) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, failure, "No folder for the status file");
        return CStr();
    }
    folder += kStatusFileName;
    return folder;
}

bool CVService::QueryMarkerFile(RunMode mode, long& modifiedTime, ServiceStatusCode& code, CStr& text, int& port)
{
    CStr path = MarkerFilePath(mode);
    if (path.IsEmpty()) {
        return false;
    }
    VXMLDoc document;
    if (!document.LoadFromFile(path) || document.GetRootElement() == nullptr) {
        return false;
    }
    struct stat info;
    if (stat(path, &info) == 0) {
        modifiedTime = static_cast<long>(info.st_mtime);
    }
    VXMLElement* root = document.GetRootElement();
    VXMLElement* codeElement = root->GetChildByName("code");
    if (codeElement == nullptr) {
        return false;
    }
    code = static_cast<ServiceStatusCode>(atoi(codeElement->GetData()));
    VXMLElement* textElement = root->GetChildByName("text");
    if (textElement == nullptr) {
        return false;
    }
    text = textElement->GetData();
    VXMLElement* portElement = root->GetChildByName("port");
    if (portElement == nullptr) {
        return false;
    }
    port = atoi(portElement->GetData());
    return true;
}

// ---------------------------------------------------------------------------------------------
// The object

CVService::CVService(RunMode mode, const char* settingsOverride, int port)
    : AsyncThread("CVService"), m_SettingsOverride(settingsOverride != nullptr ? settingsOverride : ""),
      m_RunMode(mode), m_Connection(std::make_unique<VXRServiceGatewayConnection>()),
      m_Port(port != 0 ? port : kDefaultServicePort),
      m_RelayRetryDelay(CVServiceGatewayConnection::GetDefaultGatewayRetryDelay()),
      m_StandingErrorActivity(CVException::AllocateExceptionActivityID())
{
    m_StatusFilePath = MarkerFilePath(mode);
    m_ActiveProxy = m_Connection.get();
    m_ActiveProxy->SetService(this);
    m_Server.SetService(this);
    SetManager(CreateManager(m_ActiveProxy));
}

CVService::~CVService()
{
    // The loop's thread (standalone) and the gateway's receive thread must be gone before the
    // parts they use.
    ShutdownAndWait();
    m_Connection->Disconnect();
    SetManager(nullptr);
    if (m_OwnsStatusFile && !m_StatusFilePath.IsEmpty()) {
        unlink(m_StatusFilePath);
    }
}

ICVManager* CVService::CreateManager(CorvaneManagerEvents* sink)
{
    return CorvaneManager::Create(sink, this);
}

void CVService::SetManager(ICVManager* manager)
{
    // Waits for the think loop's pass with the manager: the old one is deleted below.
    VAutoMutex scope(&m_ManagerLock);
    ICVManager* previous = m_Manager;
    if (m_ActiveProxy != nullptr) {
        m_ActiveProxy->SetManager(manager);
    }
    m_Manager = manager;
    if (previous != nullptr && previous != manager) {
        // The gateway login reads the settings from the manager on the think thread; one that
        // fetched the old manager before the swap finishes with it before it goes.
        { VAutoMutex users(&CVServiceProxy::ManagerUseLock()); }
        try {
            previous->Shutdown();
        } catch (const CVException& failure) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, failure, "Error shutting down the manager");
        }
        delete previous;
    }
}

bool CVService::ClaimInstance()
{
    try {
        auto lock = std::make_unique<SettingsFileLock>(SettingsFileLock::SettingsFileFor(
            m_SettingsOverride.IsEmpty() ? nullptr : static_cast<const char*>(m_SettingsOverride)));
        if (!lock->TryAcquire()) {
            return false;
        }
        m_SettingsLock = std::move(lock);
    } catch (const CVException& failure) {
        // No lock can be had where the settings cannot be read either; the load reports that.
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, failure, "Unable to lock the settings file");
    }
    m_OwnsStatusFile = true;
    return true;
}

CStr CVService::GetStatusText()
{
    VAutoMutex lock(&m_StatusLock);
    return m_StatusText;
}

void CVService::SetStatus(ServiceStatusCode code, const char* text)
{
    {
        VAutoMutex lock(&m_StatusLock);
        m_StatusCode = code;
        m_StatusText = text != nullptr ? text : "";
        // An exception's basic text ends with a line end, which has no place in one field.
        m_StatusText.Trim(" \r\n");
        m_PlainStatusCode = m_StatusCode;
        m_PlainStatusText = m_StatusText;
        // A relay that admits no monitor outranks "all is well", not the other troubles.
        if (code == sscNormal && m_RelayTrouble.NotEmpty()) {
            m_StatusCode = sscError;
            m_StatusText = m_RelayTrouble;
        }
    }
    TouchMarkerFile();
}

void CVService::SetRelayTrouble(const char* text)
{
    ServiceStatusCode code;
    CStr plain;
    {
        VAutoMutex lock(&m_StatusLock);
        CStr trouble(text != nullptr ? text : "");
        if (trouble == m_RelayTrouble) {
            return;
        }
        m_RelayTrouble = trouble;
        code = m_PlainStatusCode;
        plain = m_PlainStatusText;
    }
    SetStatus(code, plain);
}

CStr CVService::RelayNotReadyText(const CVException& failure, int retrySeconds)
{
    CStr cause;
    for (const CVException* current = failure.nestedException; current != nullptr; current = current->nestedException) {
        if (current->errorDetails.NotEmpty()) {
            cause = RedactSecretText(current->errorDetails);
        }
    }
    cause.AllTrim(" \r\n");
    CStr what = RedactSecretText(failure.errorDetails);
    what.AllTrim(" \r\n");
    CStr text;
    text.Format("Monitors cannot connect to this service through the relay: %s%s%s%s It is tried again in %d "
                "seconds.",
                what.GetString(), cause.IsEmpty() ? "" : " (", cause.GetString(), cause.IsEmpty() ? "" : ")",
                retrySeconds);
    return text;
}

void CVService::TouchMarkerFile()
{
    if (!m_OwnsStatusFile) {
        return;
    }
    CStr content;
    {
        VAutoMutex lock(&m_StatusLock);
        content.Format("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<serviceStatus>\n\t<code>%d</code>\n"
                       "\t<text>%s</text>\n\t<port>%d</port>\n</serviceStatus>\n",
                       static_cast<int>(m_StatusCode), XMLEncode(m_StatusText).GetString(), m_Port);
    }
    int fd = -1;
    if (!m_StatusFilePath.IsEmpty()) {
        ForceDirectoryForFile(m_StatusFilePath, nullptr, nullptr, kKeepOwner, kKeepOwner);
        // Readable by all: a monitor of another user reads the status of root's service. Never
        // through a link planted at the path.
        fd = open(m_StatusFilePath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kStatusFileMode);
    }
    if (fd < 0) {
        VELMOR_DEBUG_PRINT(2, "Failed to touch marker file at %s", m_StatusFilePath.GetString());
        return;
    }
    fchmod(fd, kStatusFileMode);
    bool written = write(fd, content.GetString(), content.Len()) == static_cast<ssize_t>(content.Len());
    if (close(fd) != 0 || !written) {
        VELMOR_DEBUG_PRINT(2, "Failed to touch marker file at %s", m_StatusFilePath.GetString());
    }
}

CStr CVService::GetDefaultProxyServer()
{
    return m_Connection != nullptr ? m_Connection->GetPackedProxy() : CStr();
}

void CVService::OnException(ExceptionType type, const CVException& exception, const char* text)
{
    NotifySysLog(FormatExceptionDetailed(type, &exception, text));
    // A notice is said to the user (what a stop leaves for the next start, a check's summary):
    // a service run by hand says it on its terminal too, where the user waits for the stop.
    if (type == ExceptionInformational && text != nullptr && *text != 0) {
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
    }
    // A drive that does not mount leaves the service running without the one thing a user of
    // it sees: its status says so (scripts and monitors read it), and so does the terminal.
    if (type == ExceptionError && text != nullptr && *text != 0 &&
        (exception.HasNestedException(xDriveMapFailed) || exception.HasNestedException(xDriveMapFailedKext))) {
        // Stood and shown under one lock, so that a start finishing on the service's own thread
        // either sees this failure and leaves it, or says "running" before it (see Think).
        VAutoMutex lock(&m_StandingErrorLock);
        SetStandingErrorLocked(exception, text);
        SetStatus(sscError, text);
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
    }
}

void CVService::OnClearException(int activityId)
{
    CStr text;
    {
        VAutoMutex lock(&m_StandingErrorLock);
        if (activityId <= 0 || m_StandingError == nullptr || m_StandingError->exceptionActivityID != activityId) {
            return;
        }
        text = m_StandingErrorText;
        m_StandingError.reset();
        m_StandingErrorText.Empty();
    }
    text.Trim(" \r\n");
    bool shown = false;
    {
        VAutoMutex lock(&m_StatusLock);
        shown = m_StatusCode == sscError && strcmp(m_StatusText.GetString(), text.GetString()) == 0;
    }
    if (shown) {
        SetStatus(sscNormal, "running");
    }
}

void CVService::SetStandingError(const CVException& failure, const char* text)
{
    VAutoMutex lock(&m_StandingErrorLock);
    SetStandingErrorLocked(failure, text);
}

void CVService::SetStandingErrorLocked(const CVException& failure, const char* text)
{
    std::unique_ptr<CVException> copy(failure.Copy());
    if (copy->exceptionActivityID <= 0) {
        copy->exceptionActivityID = m_StandingErrorActivity;
    }
    m_StandingError = std::move(copy);
    m_StandingErrorText = text != nullptr ? text : "";
    ++m_StandingErrorsSet;
}

void CVService::TellStandingError(CorvaneManagerEvents* events)
{
    std::unique_ptr<CVException> failure;
    CStr text;
    {
        VAutoMutex lock(&m_StandingErrorLock);
        if (m_StandingError == nullptr) {
            return;
        }
        failure.reset(m_StandingError->Copy());
        text = m_StandingErrorText;
    }
    if (events != nullptr) {
        events->OnException(ExceptionError, *failure, text);
    }
}

CVException CVService::ShownFailure(const CVException& failure)
{
    // A disk whose key does not open comes wrapped in xBucketNotFound with the stored bucket name,
    // which tells the user nothing they can act on: the error list shows the wrong password.
    for (const CVException* current = &failure; current != nullptr; current = current->nestedException) {
        if (current->code == xIncorrectBucketPassword) {
            CVException shown(*current);
            shown.exceptionActivityID = failure.exceptionActivityID;
            return shown;
        }
    }
    return failure;
}

CStr CVService::StartFailureText(const CVException& failure)
{
    if (failure.HasNestedException(xIncorrectBucketPassword)) {
        return "The password of an online disk is incorrect: the disk cannot be opened and its drive is not "
               "mounted. Open the monitor: when it connects to the service it asks for the disk's right password "
               "(\"Incorrect online disk password\") and starts the disk with it. Or put back the settings file "
               "that has the right password, and start the service again.";
    }
    return FailureLine("could not start its online disks", failure);
}

CStr CVService::FailureLine(const char* what, const CVException& failure)
{
    // The deepest message names the cause; the outer ones only what was being done.
    CStr cause;
    for (const CVException* current = &failure; current != nullptr; current = current->nestedException) {
        if (current->errorDetails.NotEmpty()) {
            cause = RedactSecretText(current->errorDetails);
        }
    }
    cause.AllTrim(" \r\n");
    CStr text;
    text.Format("The service %s (it tries again in %d minutes): %s", what, kFailedStartRetrySeconds / 60,
                cause.IsEmpty() ? "no reason was given" : cause.GetString());
    return text;
}

CStr CVService::CacheFolderTrouble(const char* folder)
{
    struct stat info;
    if (folder == nullptr || folder[0] == '\0' || stat(folder, &info) != 0 || !S_ISDIR(info.st_mode)) {
        return "";
    }
    const char* const otherwise = "or choose another cache folder in the monitor's Configuration window (the "
                                  "settings file's cacheDirectory)";
    CStr text;
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        text.Format("The cache folder %s belongs to another user (user id %u), not to the user the service runs as: "
                    "the service does not keep its files where another user could replace them. Give the folder to "
                    "the service's user (chown), %s.",
                    folder, static_cast<unsigned>(info.st_uid), otherwise);
        return text;
    }
    // A small unnamed file, written for real: a full file system often still lets a file be
    // made, and only its first block fails. It goes with its descriptor.
    int error = 0;
    OwnedFd probe(open(folder, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (probe.Get() < 0) {
        error = errno;
    } else {
        static const char kBlock[16384] = {};
        if (write(probe.Get(), kBlock, sizeof(kBlock)) != static_cast<ssize_t>(sizeof(kBlock))) {
            error = errno != 0 ? errno : ENOSPC;
        }
    }
    if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
        // No unnamed files on this file system: its own account of itself has to do.
        error = 0;
        struct statvfs space;
        if (statvfs(folder, &space) == 0) {
            if ((space.f_flag & ST_RDONLY) != 0) {
                error = EROFS;
            } else if (space.f_bavail == 0) {
                error = ENOSPC;
            }
        }
    }
    switch (error) {
    case 0:
        return "";
    case EROFS:
        text.Format("The cache folder %s is on a read-only file system: the service cannot keep its files there. "
                    "Mount it writable, %s.",
                    folder, otherwise);
        break;
    case ENOSPC:
    case EDQUOT:
        text.Format("The cache folder %s is full: its file system has no space left for the service's files. Free "
                    "some space there, %s.",
                    folder, otherwise);
        break;
    default:
        text.Format("The cache folder %s cannot be written by the service (%s). Give the service's user write "
                    "access to it, %s.",
                    folder, strerror(error), otherwise);
        break;
    }
    return text;
}

CStr CVService::CacheFolderOfSettingsFile()
{
    try {
        std::unique_ptr<GlobalConfig> settings(VelmorConfigFile::LoadGlobalConfigFromFile(
            "", true,
            m_SettingsOverride.IsEmpty() ? CorvaneManager::kDefaultConfigFileName : m_SettingsOverride.GetString()));
        if (settings) {
            return settings->cacheDirectory.value.IsEmpty() ? GlobalConfig::DefaultCacheDirectory()
                                                            : settings->cacheDirectory.value;
        }
    } catch (const CVException& failure) {
        VELMOR_DEBUG_EXCEPTION(4, ExceptionInformational, failure, "The settings file could not be read again");
    }
    return "";
}

void CVService::ReportFailedStart(const CVException& shown, const CStr& text)
{
    SetStatus(sscError, text);
    fprintf(stderr, "%s\n", text.GetString());
    fflush(stderr);
    SetStandingError(shown, text);
    {
        VAutoMutex lock(&m_StandingErrorLock);
        m_StartFailureActivity = m_StandingError != nullptr ? m_StandingError->exceptionActivityID : 0;
    }
    if (m_ActiveProxy != nullptr) {
        TellStandingError(m_ActiveProxy);
    }
}

bool CVService::Startup()
{
    SetStatus(sscNormal, "startup");
    LoadSettings();
    return true;
}

bool CVService::LoadSettings()
{
    bool loaded = false;
    try {
        loaded =
            m_Manager->LoadConfig("", false, m_SettingsOverride.IsEmpty() ? nullptr : m_SettingsOverride.GetString());
        if (!loaded) {
            VELMOR_DEBUG_PRINT(3, "Corvane has not been configured.");
            NotifySysLog("Corvane has not been configured.");
            // A service started by hand otherwise sits there without a word.
            CStr settings;
            try {
                settings = SettingsFileLock::SettingsFileFor(m_SettingsOverride.IsEmpty() ? nullptr
                                                                                       : m_SettingsOverride.GetString());
            } catch (const CVException&) {
                settings = m_SettingsOverride;
            }
            fprintf(stderr,
                    "Corvane has not been configured (there is no %s): the service waits to be set up with the "
                    "monitor's setup wizard.\n",
                    settings.GetString());
            fflush(stderr);
        }
    } catch (const CVException& failure) {
        CStr line;
        line.Format("Exception while loading configuration: %s", FormatExceptionBasic(&failure).GetString());
        NotifySysLog(line);
        // Settings that exist and fail to load are not "unconfigured": the user is told why, and
        // they are loaded again when the retry is due.
        m_ManagerStartDue = Now() + kFailedStartRetrySeconds;
        m_ReloadSettingsBeforeStart = true;
        const CStr trouble = CacheFolderTrouble(CacheFolderOfSettingsFile());
        CStr text;
        if (trouble.NotEmpty()) {
            text.Format("%s The service tries again in %d minutes.", trouble.GetString(),
                        kFailedStartRetrySeconds / 60);
            ReportFailedStart(CreateCVException(xCreateCacheDirectoryFailed, "%s", "xCreateCacheDirectoryFailed",
                                                __FILE__, __LINE__, "", trouble.GetString()),
                              text);
        } else {
            text = FailureLine("could not load its settings", failure);
            ReportFailedStart(ShownFailure(failure), text);
        }
        return false;
    }
    if (loaded) {
        std::unique_ptr<GlobalConfig> configuration(m_Manager->GetActiveConfiguration());
        if (configuration && configuration->enableDebugMode.value) {
            velmorDebugLevel = 5;
        }
    } else {
        m_ManagerStartDue = 0;
        SetStatus(sscUnconfigured, "unconfigured");
    }
    return loaded;
}

bool CVService::ConnectToGateway()
{
    m_RelayRetryDelay = CVServiceGatewayConnection::GetDefaultGatewayRetryDelay();
    bool ok = false;
    try {
        ok = m_Connection->AttemptToConnect(m_RelayRetryDelay);
    } catch (const CVException& failure) {
        if (m_Connection->IsConnected()) {
            // Up, yet no monitor can be admitted (its own relay address or the account's
            // channels are missing): said once on the status line, in the log and on the
            // terminal, and tried again while it lasts.
            CStr text = RelayNotReadyText(failure, m_RelayRetryDelay);
            if (text != m_RelayTroubleReported) {
                m_RelayTroubleReported = text;
                NotifySysLog(text);
                fprintf(stderr, "%s\n", text.GetString());
                fflush(stderr);
            }
            SetRelayTrouble(text);
            return false;
        }
        if (m_RelayConnected) {
            CStr basic = FormatExceptionBasic(&failure);
            CStr line;
            line.Format("Connection to gateway failed: %s", basic.GetString());
            NotifySysLog(line);
            SetStatus(sscError, basic);
            m_RelayConnected = false;
        }
        return false;
    }
    if (ok && !m_RelayConnected) {
        NotifySysLog("Connected to gateway.");
    }
    if (ok && m_RelayTroubleReported.NotEmpty()) {
        m_RelayTroubleReported.Empty();
        SetRelayTrouble(nullptr);
    }
    m_RelayConnected = ok;
    return ok;
}

void CVService::Think()
{
    int64_t now = Now();
    // Also while connected: a connection that cannot admit monitors yet is completed.
    if (!relayDisabled && m_Connection != nullptr && !m_Connection->IsReadyForMonitors() &&
        m_LastRelayAttempt + m_RelayRetryDelay < now) {
        m_LastRelayAttempt = now;
        ConnectToGateway();
    }
    // The rest uses the manager, which a monitor's "ClearConfig" may replace from the thread
    // that serves calls; the gateway part above stays outside, since that thread answers the
    // gateway's replies the connect waits for.
    VAutoMutex managerScope(&m_ManagerLock);
    if (!m_Started) {
        m_Started = Startup();
        if (!m_Started) {
            return;
        }
    }
    if (m_Manager != nullptr && m_ManagerStartDue > 0 && now >= m_ManagerStartDue) {
        if (m_ReloadSettingsBeforeStart && m_Manager->GetManagerState() != msStarted) {
            m_ReloadSettingsBeforeStart = false;
            if (!LoadSettings()) {
                return;
            }
        }
        CStr cacheFolder;
        {
            std::unique_ptr<GlobalConfig> configuration(m_Manager->GetActiveConfiguration());
            if (configuration) {
                VelmorOnlineCheck::Instance().SetProxyServer(configuration->proxyServer);
                cacheFolder = configuration->ServiceCacheDirectory();
            }
        }
        if (!VelmorOnlineCheck::Instance().IsOnlineNow(nullptr)) {
            VELMOR_DEBUG_PRINT(4, "Not online; deferring startup.");
            m_ManagerStartDue = now + kOfflineRetrySeconds;
            SetStatus(sscOffline, "offline");
            return;
        }
        uint64_t standingBefore;
        {
            VAutoMutex lock(&m_StandingErrorLock);
            standingBefore = m_StandingErrorsSet;
        }
        // A cache folder the service cannot write in fails the disks later, in ways that name
        // neither the folder nor the cause: it is looked at first, and again after a failure.
        CStr cacheTrouble = CacheFolderTrouble(cacheFolder);
        try {
            if (cacheTrouble.NotEmpty()) {
                CV_THROW_FORMAT(xCreateCacheDirectoryFailed, "%s", cacheTrouble.GetString());
            }
            m_Manager->Startup();
        } catch (const CVException& failure) {
            VELMOR_DEBUG_EXCEPTION(4, ExceptionError, failure, "Failed to startup");
            CStr basic = FormatExceptionBasic(&failure);
            CStr line;
            line.Format("Exception on Startup: %s", basic.GetString());
            NotifySysLog(line);
            m_ManagerStartDue = now + kFailedStartRetrySeconds;
            m_ReloadSettingsBeforeStart = true;
            if (cacheTrouble.IsEmpty()) {
                cacheTrouble = CacheFolderTrouble(cacheFolder);
            }
            // Where the user looks, with the cause rather than the chain of codes.
            if (cacheTrouble.NotEmpty()) {
                CStr text;
                text.Format("%s The service tries again in %d minutes.", cacheTrouble.GetString(),
                            kFailedStartRetrySeconds / 60);
                ReportFailedStart(CreateCVException(xCreateCacheDirectoryFailed, "%s", "xCreateCacheDirectoryFailed",
                                                    __FILE__, __LINE__, "", cacheTrouble.GetString()),
                                  text);
            } else {
                ReportFailedStart(ShownFailure(failure), StartFailureText(failure));
            }
            return;
        }
        m_ReloadSettingsBeforeStart = false;
        m_StartFailureActivity = 0;
        m_ManagerStartDue = 0;
        // The start's own earlier failure goes. A drive mounts on a thread of its own, and on a
        // busy machine one can fail before the start returns: its error stays the status
        // (scripts wait for it) and what monitors are told, rather than "running".
        VAutoMutex lock(&m_StandingErrorLock);
        if (m_StandingErrorsSet == standingBefore) {
            m_StandingError.reset();
            m_StandingErrorText.Empty();
            SetStatus(sscNormal, "running");
        }
    }
    // The failed start was made good from a monitor (the right disk password given in its prompt,
    // which starts the manager): the failure goes from the status and from every monitor's list.
    if (m_StartFailureActivity > 0 && m_Manager != nullptr && m_Manager->GetManagerState() == msStarted) {
        const int activity = m_StartFailureActivity;
        m_StartFailureActivity = 0;
        m_ManagerStartDue = 0;
        // Clears the standing error and the status line only where they still say it.
        ExternClearException(activity);
    }
    if (m_Manager != nullptr) {
        try {
            m_Manager->Think(static_cast<long>(time(nullptr)));
        } catch (CVException& failure) {
            failure.AddStackTrace(__FILE__, __LINE__, "");
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, failure, "Error");
        }
    }
}

void CVService::ThinkUntilShutdown()
{
    // Held for the whole loop: Shutdown waits for it, so the object outlives its loop also when
    // the loop runs on a thread nobody joins (the main thread in service mode).
    VAutoMutex loop(&m_ThinkLock);
    while (!m_Stopping) {
        try {
            Think();
        } catch (CVException& failure) {
            failure.AddStackTrace(__FILE__, __LINE__, "");
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, failure,
                                   "Unhandled exception thrown (see inner exception for details)");
        }
        if (m_StopSemaphore.TimedWait(kThinkIntervalMs)) {
            break;
        }
    }
}

void CVService::ThinkInBackground()
{
    VAutoMutex start(&m_StartLock);
    if (m_Stopping) {
        return;
    }
    StartAsyncThread(false);
}

void CVService::ExecuteAsyncThread()
{
    ThinkUntilShutdown();
}

void CVService::Shutdown()
{
    {
        // Ordered against the start's claims: a start that has not claimed yet never will.
        VAutoMutex start(&m_StartLock);
        m_Stopping = true;
    }
    m_StopSemaphore.Post();
    // The loop ends (within its pass under way and one wait) before anything it uses is taken
    // apart.
    {
        VAutoMutex loop(&m_ThinkLock);
    }
    SetRelayTrouble(nullptr);
    SetStatus(sscNormal, "shutdown");
    if (m_ActiveProxy != nullptr) {
        m_ActiveProxy->SetManager(nullptr);
    }
    m_Server.Shutdown();
    if (m_Connection != nullptr) {
        m_Connection->Disconnect();
    }
    m_ActiveProxy = nullptr;
    SetStatus(sscNormal, "stopped");
    ShutdownAndWait();
}
