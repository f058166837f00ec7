// CVServiceProxy: the service-level methods, the hello check, the event texts and the monitor's
// live data. The formats are written out in the header.
#include "CVServiceProxy.h"

#include <ctime>
#include <memory>

#include "BackupSelectionControllerRPC.h"
#include "BackupSelectionRPC.h"
#include "BackupThreadSearchData.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CVServiceCaller.h"
#include "CVServiceHost.h"
#include "DeletedFileList.h"
#include "DiskOperationReport.h"
#include "ICVManager.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorLogger.h"
#include "VelmorOnlineCheck.h"
#include "VelmorSecurityUtil.h"

// Two flows meet in this object. Calls come in through AdmitCall and HandleMethodCall, which look
// up the thread's current sender among the accepted ones and then branch on the method name.
// Events come in through the On... methods, which format a text and put it in the single queue
// that GetEvents drains for whichever sender polls. The manager is remembered both as a pointer
// and as a dispatcher handle: the pointer serves the object's own needs, the handle is what
// monitors use. SetService has to come before SetManager, ShuffleManager with a manager, or
// ClearConfig, which assert on it.
const char* const CVServiceProxy::kProductName = "Corvane";

CVServiceProxy::CVServiceProxy()
    : SimpleEventQueue(kEventQueueCap), m_Service(nullptr), m_ManagerCallable(nullptr), m_ManagerHandle(-1)
{
}

CVServiceProxy::~CVServiceProxy() {}

// Takes no lock itself: SetManager and ShuffleManager call it while already holding m_Mutex.
VXRDispatcher* CVServiceProxy::Dispatcher()
{
    CV_ASSERT(m_Service != nullptr);
    VXRDispatcher* dispatcher = m_Service->GetDispatcher();
    CV_ASSERT(dispatcher != nullptr);
    return dispatcher;
}

// ---------------------------------------------------------------------------------------------
// The manager under its handle

void CVServiceProxy::SetManager(ICVManager* manager)
{
    // Held to the end, so no other thread sees the new pointer together with the old handle.
    VAutoMutex lock(&m_Mutex);
    VXRCallable* callable = nullptr;
    if (manager != nullptr) {
        callable = dynamic_cast<VXRCallable*>(manager);
        CV_ASSERT(callable != nullptr);
    }
    // This assertion and the cast above both come before the first change, so a failure in either
    // leaves the old manager registered and remembered.
    VXRDispatcher* dispatcher = Dispatcher();
    if (m_ManagerHandle != -1) {
        dispatcher->UnregisterCallable(m_ManagerHandle, false);
        m_ManagerHandle = -1;
    }
    // Stored before registering: should RegisterCallable throw, the handle stays -1 but
    // InstalledManager already finds the new manager.
    m_ManagerCallable = callable;
    if (callable != nullptr) {
        m_ManagerHandle = dispatcher->RegisterCallable(callable);
    }
}

ICVManager* CVServiceProxy::GetManager()
{
    VAutoMutex lock(&m_Mutex);
    // Answers null instead of asserting as Dispatcher() does, so it can be asked before a service
    // is set or after the manager is dropped.
    if (m_ManagerHandle == -1 || m_Service == nullptr || m_Service->GetDispatcher() == nullptr) {
        return nullptr;
    }
    // The cast also turns a handle whose slot now holds some other kind of object into null.
    return dynamic_cast<ICVManager*>(m_Service->GetDispatcher()->GetCallableByHandle(m_ManagerHandle));
}

VFastMutex& CVServiceProxy::ManagerUseLock()
{
    // Never destroyed: a thread nobody joins may still take it while the process exits.
    static VFastMutex* lock = new VFastMutex();
    return *lock;
}

ICVManager* CVServiceProxy::InstalledManager()
{
    VAutoMutex lock(&m_Mutex);
    // A cross-cast from the RPC side of the object to its manager side; with no manager the
    // pointer is null and the cast yields null.
    return dynamic_cast<ICVManager*>(m_ManagerCallable);
}

int CVServiceProxy::ShuffleManager()
{
    VAutoMutex lock(&m_Mutex);
    // Checked before Dispatcher(), so without a manager the answer is -1 even when no service is
    // set.
    if (m_ManagerCallable == nullptr) {
        return -1;
    }
    // The manager itself is registered again, not what the old handle names: a full registry
    // may have given the old slot to another object, and the monitor must still reach the
    // manager. Registering first keeps it reachable under one handle or the other throughout;
    // unregistering by handle frees only a slot that still holds exactly that handle.
    VXRDispatcher* dispatcher = Dispatcher();
    int freshHandle = dispatcher->RegisterCallable(m_ManagerCallable);
    if (m_ManagerHandle != -1) {
        dispatcher->UnregisterCallable(m_ManagerHandle, false);
    }
    // With handle 5 current and 9 handed out by the registry, 5 is unregistered and 9 is kept and
    // returned. A monitor still holding 5 has to switch to 9.
    m_ManagerHandle = freshHandle;
    return freshHandle;
}

int CVServiceProxy::GetManagerHandle()
{
    VAutoMutex lock(&m_Mutex);
    return m_ManagerHandle;
}

bool CVServiceProxy::IsHelloAccepted(const char* sender)
{
    VAutoMutex lock(&m_Mutex);
    // Null is looked up as the empty text, the same sender that a call served without a scope has.
    return m_HelloSenders.count(sender ? sender : "") != 0;
}

// ---------------------------------------------------------------------------------------------
// The event sink

void CVServiceProxy::OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int bucketID,
                                      int backupJobID, int notifyParam)
{
    // Both objects belong to this method from the call on. They are wrapped before any formatting,
    // so an exception on the way to the queue still frees them.
    std::unique_ptr<BackupThreadSearchData> ownedFiles(files);
    std::unique_ptr<DeletedFileList> ownedDeletions(deletions);
    CStr content;
    content.Format("<backupFileList bucketId=\"%d\" backupJobId=\"%d\" notifyParam=\"%d\">", bucketID, backupJobID,
                   notifyParam);
    if (files != nullptr) {
        files->SaveToXML(content);
    }
    if (deletions != nullptr) {
        deletions->SaveToXML(content);
    }
    content += "</backupFileList>";
    // The last argument says whether an event equal to one still queued is dropped. With false,
    // two equal lists are both delivered.
    AddEvent("backupFileList", content, false);
}

void CVServiceProxy::OnConfigurationChanged()
{
    AddEvent("configurationChanged", "", false);
}

void CVServiceProxy::OnDebugPrint(const char* text)
{
    if (text == nullptr) {
        text = "";
    }
    // Converted before XMLEncode, so the encoder and the queue get UTF-8 whatever character set
    // the line came in.
    CStr line = IsValidUTF8(text) ? CStr(text) : LocalToUTF8(text);
    AddEvent("debugPrint", XMLEncode(line), false);
}

void CVServiceProxy::OnException(ExceptionType type, const CVException& exception, const char* description)
{
    // The enum's own numbers go to the monitor, so renumbering ExceptionWarning or ExceptionError
    // would change the event format.
    int kind = (type == ExceptionWarning || type == ExceptionError) ? static_cast<int>(type) : 0;
    CStr content;
    content.Format("<type>%d</type>", kind);
    // Already a finished XML document, so it goes in as it is; encoding it would turn its tags
    // into text. The free description below does need encoding.
    content += VXRMethodResponse::ExceptionToXML(exception);
    content += "<description>";
    content += XMLEncode(description ? description : "");
    content += "</description>";
    AddEvent("exception", content, false);
}

void CVServiceProxy::OnClearException(int activity)
{
    CStr content;
    content.AddInt(activity);
    AddEvent("clearException", content, false);
}

void CVServiceProxy::OnMapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping)
{
    CStr content;
    // The casts are needed because Format takes variable arguments and could not convert a CStr by
    // itself. The encoded temporaries live until the end of the whole statement, so the pointers
    // stay valid during the call.
    content.Format("<mapping skipPrefix=\"%s\" port=\"%d\" localPath=\"%s\" localhostDriveMapping=\"%d\" />",
                   (const char*)XMLEncode(skipPrefix ? skipPrefix : ""), port,
                   (const char*)XMLEncode(localPath ? localPath : ""), localhostDriveMapping ? 1 : 0);
    // A drive reported again while the monitor has not yet fetched the first report changes
    // nothing for it.
    AddEvent("mapDrive", content, true);
}

void CVServiceProxy::OnUnmapDrive(const char* localPath)
{
    AddEvent("unmapDrive", XMLEncode(localPath ? localPath : ""), false);
}

void CVServiceProxy::OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation)
{
    CStr content;
    content.Format("<sync path=\"%s\" fse=\"%d\" fso=\"%d\" />", (const char*)XMLEncode(path ? path : ""),
                   static_cast<int>(entity), static_cast<int>(operation));
    AddEvent("fileSync", content, false);
}

void CVServiceProxy::OnRefreshSyncFolderIcon(const char* path)
{
    CStr content;
    content.Format("<sync path=\"%s\" />", (const char*)XMLEncode(path ? path : ""));
    AddEvent("refreshSyncFolderIcon", content, false);
}

void CVServiceProxy::OnMoveToTrashOrDelete(const char* path)
{
    CStr content;
    content.Format("<data path=\"%s\" />", (const char*)XMLEncode(path ? path : ""));
    AddEvent("moveToTrashOrDelete", content, false);
}

void CVServiceProxy::OnShowConfiguration(ShowableConfiguration sc)
{
    CStr content;
    content.Format("<configuration sc=\"%d\" />", static_cast<int>(sc));
    AddEvent("showConfiguration", content, false);
}

// ---------------------------------------------------------------------------------------------
// The service-level methods

void CVServiceProxy::HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response)
{
    const CStr& method = call->GetMethodName();
    if (method == "Hello") {
        // Leaves before RequireHello, since this is the call that earns the acceptance. A refused
        // hello leaves by exception.
        HandleHello(call);
        return;
    }
    if (method == "Ping") {
        response->StartParams();
        response->AddParam("return", "pong");
        return;
    }
    // Also checked by AdmitCall on the serving path; kept here for callers that hand a call to
    // this object directly.
    RequireHello(method);

    if (method == "ClearConfig") {
        HandleClearConfig();
    } else if (method == "ManagerRetain") {
        // Each retain moves the manager to a new handle. Without a manager the monitor receives -1
        // as the handle.
        int handle = ShuffleManager();
        response->StartParams();
        response->AddParam("objectHandle", handle);
    } else if (method == "ManagerRelease") {
        // The manager's handle lives until the service replaces or drops the manager.
    } else if (method == "GetEvents") {
        HandleGetEvents(dispatcher, call, response);
    } else if (method == "SetDebugLevel") {
        // A global of the process, not a setting per monitor. It also decides whether HandleHello
        // reports a differing minor version, which needs level 3 or more.
        velmorDebugLevel = call->GetIntParam("level");
    } else if (method == "GetLastConfigFileName") {
        response->StartParams();
        response->AddParam("return", (const char*)VelmorConfigFile::GetLastConfigFileName());
    } else if (method == "logger.Create") {
        // Without a manager or an active configuration the cache directory stays empty, and
        // LogFolderInCache chooses the folder from that.
        ICVManager* manager = InstalledManager();
        CStr cacheDirectory;
        if (manager != nullptr) {
            std::unique_ptr<GlobalConfig> configuration(manager->GetActiveConfiguration());
            if (configuration) {
                cacheDirectory = configuration->ServiceCacheDirectory();
            }
        }
        // A reader only (retention 0): the monitor reads the logs the service's own logger writes.
        auto* logger = new VelmorLogger(0);
        logger->SetLogDirectory(VelmorLogger::LogFolderInCache(cacheDirectory));
        int handle = dispatcher->RegisterCallable(logger);
        response->StartParams();
        response->AddParam("objectHandle", handle);
    } else if (HandleBackupSelectionControllerCreate(dispatcher, call, response)) {
        // "backupsel.Create"
    } else if (HandleBackupJobOracleCreate(dispatcher, call, response)) {
        // "bjo.Create"
    } else {
        // The two helpers above are tried as conditions: each returns true once it has handled its
        // own method, so only a name that nobody claimed gets here.
        CV_THROW_FORMAT(xMethodNotFound, "Method %s not recognized.", (const char*)method);
    }
}

bool CVServiceProxy::IsOpenBeforeHello(const CStr& method)
{
    // The one list of open methods, used for both AdmitCall and HandleMethodCall. A name added
    // here is open to every sender on both paths.
    return method == "Hello" || method == "Ping";
}

void CVServiceProxy::RequireHello(const CStr& method)
{
    // The sender comes from the thread's scope, so this has to run on the thread that opened it.
    // On another thread the sender would read as empty.
    if (!IsOpenBeforeHello(method) && !IsHelloAccepted(CVServiceCallerScope::Current())) {
        CV_THROW_FORMAT(xMethodCallBeforeHello, "Method call received but hello must come first: %s",
                        (const char*)method);
    }
}

void CVServiceProxy::AdmitCall(VXRDispatcher*, VXRMethodCall* call)
{
    RequireHello(call->GetMethodName());
}

void CVServiceProxy::HandleHello(VXRMethodCall* call)
{
    CStr name = call->GetStringParam("name");
    int major = call->GetIntParam("major");
    int minor = call->GetIntParam("minor");
    if (name != kProductName) {
        CV_THROW_FORMAT(xHelloMismatch, "Frontend/service product mismatch: Frontend: %s; Service: %s",
                        (const char*)name, kProductName);
    }
    // The major number must be equal, while the minor may differ: against 3.110, a frontend with
    // 4.110 is refused and one with 3.111 or 3.109 goes on.
    if (major != kProtocolMajor) {
        CV_THROW_FORMAT(xHelloMismatch, "Frontend/service protocol version mismatch: Frontend: %d; Service: %d", major,
                        kProtocolMajor);
    }
    if (minor != kProtocolMinor && velmorDebugLevel >= 3) {
        // Built only to be reported, never thrown, so the hello continues after it.
        CVException warning(xHelloMismatch, __FILE__, __LINE__, "", "xHelloMismatch", nullptr,
                            "Your frontend software version does not match your server software version. Some "
                            "features may not work properly unless you are running the same version.");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, warning,
                               minor > kProtocolMinor ? "Frontend software is a newer version than running service"
                                                      : "Frontend software is an older version than running service");
    }

    ICVManager* manager = InstalledManager();
    // The password is part of the configuration, so without a configured manager there is none to
    // ask for.
    if (manager != nullptr && manager->IsConfigured()) {
        std::unique_ptr<GlobalConfig> configuration(manager->GetActiveConfiguration());
        // Only this bit counts: flags 0x30 contain 0x10 and ask for the password, flags 0x20 do
        // not.
        if (configuration && (configuration->securityFlags.value & kSecurityFlagMonitorPassword) != 0) {
            // Compared in constant time: the answer's timing must not tell how much of a guess
            // was right.
            bool matches = call->ContainsParam("password") &&
                           SecretsEqual(call->GetStringParam("password"), configuration->loginAccount.password.value);
            // A hello that leaves the parameter out is refused just like one with a wrong
            // password.
            if (!matches) {
                CV_THROW(xSettingsPasswordInvalid, "Password required to connect monitor");
            }
        }
    }

    {
        VAutoMutex lock(&m_Mutex);
        // Reached only when every check has passed. A repeated hello adds nothing to the set, and
        // a later failed one does not remove the sender.
        m_HelloSenders.insert(std::string(CVServiceCallerScope::Current()));
    }
    if (m_Service != nullptr) {
        // Called after the block above has released the mutex, so the host's code does not run
        // under it. What it reports comes back through the event methods and waits in the queue
        // for the next poll.
        m_Service->TellStandingError(this);
    }
}

void CVServiceProxy::HandleClearConfig()
{
    // Asserted first, so that no settings are deleted when there is no host to make the next
    // manager.
    CV_ASSERT(m_Service != nullptr);
    ICVManager* manager = InstalledManager();
    if (manager != nullptr) {
        // The user was promised a copy of the settings: it is made while the file still exists.
        manager->BackupConfig();
        manager->DeleteConfig();
    }
    // The host's SetManager calls back into this object's SetManager, which takes m_Mutex, so the
    // mutex must not be held here. The local pointer to the old manager is dead afterwards.
    m_Service->SetManager(m_Service->CreateManager(this));
}

// The live data is gathered before any event leaves the queue: a poll that fails (a stale
// handle, a manager failing meanwhile) must not take events with it into an answer that is never
// sent.
void CVServiceProxy::HandleGetEvents(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response)
{
    std::unique_ptr<VXRStruct> data;
    if (call->ContainsParam("optionalManagerHandle")) {
        int handle = call->GetIntParam("optionalManagerHandle");
        ICVManager* manager = dynamic_cast<ICVManager*>(dispatcher->GetCallableByHandle(handle));
        // A handle that names an object of another kind, such as a log reader, is refused here
        // too.
        if (manager == nullptr) {
            throw CVException(xBadObjectHandle, __FILE__, __LINE__, "", "xBadObjectHandle");
        }
        long lastLoggerModifiedTime = call->GetInt64Param("lastLoggerModifiedTime");
        data.reset(BuildMonitorData(manager, lastLoggerModifiedTime));
    }
    response->StartParams();
    // Added raw because the queued events are already XML elements. Popping removes them from the
    // queue.
    response->AddParamRaw("events", PopEvents(kEventPollBudget));
    if (data) {
        // A poll without a manager handle gets the events alone, with no "data" member.
        response->AddParam("data", data.get());
    }
    response->EndParams();
}

// ---------------------------------------------------------------------------------------------
// The monitor's live data

namespace {

// {"bucketID", "activeOperationReport", "pendingOperationReport"} of one disk (0: the manager's
// own tasks).
VXRStruct* OperationReportPair(ICVManager* manager, int bucketID)
{
    std::unique_ptr<VXRStruct> pair(new VXRStruct());
    pair->Insert("bucketID", bucketID);
    std::unique_ptr<OperationReport> active(manager->GetActiveOperationReport(bucketID));
    if (!active) {
        // An empty report stands in when the disk has none, so both members are present in each
        // pair.
        active.reset(new OperationReport());
    }
    pair->Insert("activeOperationReport", static_cast<VXRDirectlySerializable*>(active.get()));
    std::unique_ptr<OperationReport> pending(manager->GetPendingOperationReport(bucketID));
    if (!pending) {
        pending.reset(new OperationReport());
    }
    pair->Insert("pendingOperationReport", static_cast<VXRDirectlySerializable*>(pending.get()));
    return pair.release();
}

}  // namespace

void CVServiceProxy::PopulateMonitorDataResponse(ICVManager* manager, long lastLoggerModifiedTime,
                                                 VXRMethodResponse* response)
{
    std::unique_ptr<VXRStruct> data(BuildMonitorData(manager, lastLoggerModifiedTime));
    // Does not start the parameters; the caller must have done so. HandleGetEvents uses
    // BuildMonitorData directly, to gather the data before it touches the response.
    response->AddParam("data", data.get());
}

VXRStruct* CVServiceProxy::BuildMonitorData(ICVManager* manager, long lastLoggerModifiedTime)
{
    std::unique_ptr<VXRStruct> owned(new VXRStruct());
    VXRStruct& data = *owned;
    data.Insert("isActive", manager->IsActive());
    // Read once, so the flag sent and the decision below to add the remaining members agree.
    bool configured = manager->IsConfigured();
    data.Insert("isConfigured", configured);
    data.Insert("isOnline", VelmorOnlineCheck::Instance().IsOnline(true, nullptr));

    if (configured) {
        try {
            auto* reports = new VXRValueArray();
            data.Insert("operationReports", reports);
            // The manager's own pair comes first, then one per disk in configuration order: disks
            // 3 and 7 give the bucket IDs 0, 3, 7.
            reports->Append(OperationReportPair(manager, 0));
            std::unique_ptr<GlobalConfig> configuration(manager->GetActiveConfiguration());
            if (configuration) {
                for (BucketConfig* disk = configuration->buckets.BeginIteration(); disk != nullptr;
                     disk = configuration->buckets.NextItem(disk)) {
                    reports->Append(OperationReportPair(manager, disk->bucketID.value));
                }
            }
        } catch (CVException& e) {
            // One failing report fails the whole struct; the partly filled one is freed by its
            // owner.
            CV_RETHROW(e);
        }

        long nextTime = 0;
        CStr nextName;
        // The result is inverted from what one might expect: true means that nothing is scheduled.
        // The time and name are then sent as 0 and empty text.
        bool noneScheduled = manager->GetNextBackupJobInfo(&nextTime, nextName);
        data.Insert("nextBackupJobSchedule", !noneScheduled);
        data.Insert("nextBackupJobTime", noneScheduled ? 0L : nextTime);
        data.Insert("nextBackupJobName", noneScheduled ? "" : (const char*)nextName);
        data.Insert("serverTime", static_cast<long>(time(nullptr)));

        // The manager's interface carries the time as an int (seconds since 1970).
        int loggerTime = static_cast<int>(lastLoggerModifiedTime);
        // The time goes in as the monitor's last known one and may be changed by the call. The
        // value sent back is the one the monitor can pass in its next poll, and it is sent even
        // when there is no entry.
        std::unique_ptr<BackupLog> entry(manager->GetLastBackupLogEntry(&loggerTime));
        data.Insert("lastLoggerModifiedTime", static_cast<long>(loggerTime));
        if (entry) {
            data.Insert("lastBackupLogEntry", BackupLogToVXRStruct(*entry));
        }
    }
    return owned.release();
}
