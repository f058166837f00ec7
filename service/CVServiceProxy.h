// CVServiceProxy: the service's default RPC object and the event sink of its manager.
//
// As the default object it answers every call that names no object handle: the monitor's hello
// check, the liveness ping, the event poll with the monitor's live data, the debug level, the
// reset of the configuration, and the creation of the objects a monitor talks to (the manager
// under a handle, the log reader, the backup-selection controller, the backup-job oracle).
//
// As the manager's event sink it turns every event into one element
//
//     <event type="TYPE">CONTENT</event>
//
// and queues it (SimpleEventQueue, capped at 10 MiB: the oldest events are dropped beyond it).
// The monitor drains the queue with "GetEvents". The contents, per type (paths and free texts
// through XMLEncode; embedded documents inserted as they are written):
//
//     configurationChanged   (empty)
//     debugPrint             the line (converted from the local character set when not UTF-8)
//     exception              <type>KIND</type>EXCEPTION DOCUMENT<description>TEXT</description>
//                            KIND: 1 warning, 2 error, 0 anything else
//     clearException         the activity number
//     backupFileList         <backupFileList bucketId="B" backupJobId="J" notifyParam="N">
//                            FILE LIST DELETED FILES</backupFileList>
//     mapDrive               <mapping skipPrefix="S" port="P" localPath="L" localhostDriveMapping="0|1" />
//                            (the only de-duplicated type: equal to one still queued, not queued)
//     unmapDrive             the path
//     fileSync               <sync path="P" fse="E" fso="O" />
//     refreshSyncFolderIcon  <sync path="P" />
//     moveToTrashOrDelete    <data path="P" />
//     showConfiguration      <configuration sc="N" />
//
// Hello. Every call but "Hello" and "Ping" needs an accepted hello first, kept per sender
// (CVServiceCaller.h): one monitor's hello opens nothing for another sender. As the default
// object of every request (AdmitCall) this object checks that before the dispatcher looks up the
// call's target, so the manager and every object a monitor created are as closed as the
// service's own methods. "ClearConfig" is closed too: it would otherwise remove the monitor
// password along with the settings; a forgotten monitor password is cleared by the machine's
// administrator, not over the wire. The password is compared in constant time. Once accepted,
// a sender stays accepted.
//
// Event poll. "GetEvents" answers at most 131,072 bytes of events (at least one when any is
// queued). With a manager handle it adds the monitor's live data ("data"), gathered before any
// event leaves the queue: a poll that fails leaves its events for the next one.
//
// Threads: the sink operations are called on any thread of the service (the queue locks itself).
// HandleMethodCall runs on the thread that serves calls, one at a time. The manager handle and
// the accepted senders are guarded by the object's mutex.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "CorvaneManagerEvents.h"
#include "SimpleEventQueue.h"
#include "VFastMutex.h"
#include "VXRDispatcher.h"

class CVServiceHost;
class ICVManager;

class CVServiceProxy : public CorvaneManagerEvents, public SimpleEventQueue, public VXRCallable {
public:
    // The event queue's cap in bytes, and the budget of one "GetEvents" answer.
    static constexpr int kEventQueueCap = 10485760;
    static constexpr int kEventPollBudget = 131072;
    // What a monitor's hello must name: the product and the protocol version.
    static const char* const kProductName;
    static constexpr int kProtocolMajor = 3;
    static constexpr int kProtocolMinor = 110;
    // The "securityFlags" bit that makes a monitor give the account's password in its hello.
    static constexpr int kSecurityFlagMonitorPassword = 0x10;

    CVServiceProxy();
    // Does not unregister the manager: the owner calls SetManager(nullptr) first.
    ~CVServiceProxy() override;
    CVServiceProxy(const CVServiceProxy&) = delete;
    CVServiceProxy& operator=(const CVServiceProxy&) = delete;

    // The owner of the dispatcher and the manager; not owned.
    void SetService(CVServiceHost* service) { m_Service = service; }
    CVServiceHost* GetService() const { return m_Service; }

    // Unregisters the current manager's handle (without deleting it) and registers `manager`'s
    // RPC object (none for null), keeping the new handle. The manager stays its owner's; it must
    // also be a VXRCallable, else xAssertFailed and nothing changes.
    void SetManager(ICVManager* manager);
    // The manager the current handle names in the dispatcher, or null. A thread other than the
    // one that serves calls holds ManagerUseLock() from this call until it is done with the
    // answer: a replaced manager is deleted only once that lock has been taken after the swap.
    ICVManager* GetManager();
    static VFastMutex& ManagerUseLock();
    // Registers the current manager again under a fresh handle, then unregisters the old one;
    // returns the fresh handle (-1 without a manager). Works also when a full registry gave the
    // old handle's slot to another object.
    int ShuffleManager();
    int GetManagerHandle();

    // Whether `sender` has passed a hello.
    bool IsHelloAccepted(const char* sender);

    // The event sink.
    void OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int bucketID, int backupJobID,
                          int notifyParam) override;
    void OnConfigurationChanged() override;
    void OnDebugPrint(const char* text) override;
    void OnException(ExceptionType type, const CVException& exception, const char* description) override;
    void OnClearException(int activity) override;
    void OnMapDrive(const char* skipPrefix, int port, const char* localPath, bool localhostDriveMapping) override;
    void OnUnmapDrive(const char* localPath) override;
    void OnFileSync(const char* path, FileSystemEntity entity, FileSystemOperation operation) override;
    void OnRefreshSyncFolderIcon(const char* path) override;
    void OnMoveToTrashOrDelete(const char* path) override;
    void OnShowConfiguration(ShowableConfiguration sc) override;

    // The service-level methods (see the file comment); failures are thrown.
    void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) override;
    // Refuses every call but "Hello" and "Ping" from a sender without an accepted hello
    // (xMethodCallBeforeHello, 113), whatever object it names.
    void AdmitCall(VXRDispatcher* dispatcher, VXRMethodCall* call) override;

    // Adds the monitor's live data as the struct "data": the manager's state, its operation
    // reports, the next scheduled backup, the server time and the latest backup run newer than
    // `lastLoggerModifiedTime`.
    void PopulateMonitorDataResponse(ICVManager* manager, long lastLoggerModifiedTime, VXRMethodResponse* response);

private:
    static bool IsOpenBeforeHello(const CStr& method);
    // Throws xMethodCallBeforeHello unless the method is open before a hello or the current
    // sender has passed one.
    void RequireHello(const CStr& method);
    void HandleHello(VXRMethodCall* call);
    void HandleClearConfig();
    void HandleGetEvents(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response);
    // The "data" struct (new; the caller owns it).
    VXRStruct* BuildMonitorData(ICVManager* manager, long lastLoggerModifiedTime);
    VXRDispatcher* Dispatcher();
    // The manager last given to SetManager, whether or not its handle still resolves: the hello
    // check must not skip the monitor password because a full registry took the handle's slot.
    ICVManager* InstalledManager();

    CVServiceHost* m_Service;        // not owned
    VXRCallable* m_ManagerCallable;  // the manager's RPC object; not owned; null: none
    int32_t m_ManagerHandle;         // -1: none
    std::set<std::string> m_HelloSenders;
    VFastMutex m_Mutex;  // guards the handle and the accepted senders
};
