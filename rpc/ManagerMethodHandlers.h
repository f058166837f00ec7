// ManagerMethodHandlers: the "mgr." method table, through which a monitor's call reaches the
// service manager. Each entry names one method exactly (case-sensitive) and holds the handler
// that reads the call's named parameters, calls the one ICVManager operation and writes its
// results as named parameters of the response. The manager's own RPC dispatch reaches the table
// through the registration point of ManagerMethodTableHook.h; the process that serves calls
// installs it once (ManagerMethodTable::Install) before any call can arrive.
//
// Two wire names differ from their operations and are kept as monitors send them:
// "mgr.StartBlockRestore" (StartBlockBackupRestore) and "mgr.kMMgrRevertNetworkUserToSelf"
// (RevertNetworkUserToSelf). Think has no method.
//
// Records travel as texts of fixed form:
//
//   settings buffer        the whole GlobalConfig, VelmorConfigFile::SaveConfigToBuffer(settings,
//                          kAllowUserInteraction, false, false): the plain document (never the
//                          protected form); read with LoadConfigFromBuffer(text, settings, "",
//                          true, 0)
//   disk document          <BucketConfig>BucketConfig::SaveToXML(root, no key)</BucketConfig>,
//                          read with LoadFromXML(root, no key, flags): flags 1 (its jobs get fresh
//                          ids) for "mgr.AddBucket", 0 for "mgr.CheckBucketPassword"
//   job document           <BackupJob>BackupJobConfig::SaveToXML(root, no key)</BackupJob>,
//                          read with flags 1 (its backup folders get fresh ids)
//   deleted-file document  DeletedFileList::SaveToXML's text, read into a DeletedFileList(0, 0)
//   list texts             <NAME>each item's XML form</NAME> with NAME "bucketList"
//                          (FoundBucketInfo), "backupVaultList" (BackupVaultInfo) or
//                          "backupList" (BackupInfo)
//   exception document     VXRMethodResponse::ExceptionToXML; "" stands for no exception
//   backup-log struct      BackupLogToVXRStruct of the run
//
// Listings, operation reports, restore lists and vault statistics travel as objects that write
// and read their own value text.
//
// Ownership (that of ICVManager.h): a record built from a parameter for the manager to keep
// passes to it with the call (also when the call throws); the disk of "mgr.CheckBucketPassword"
// is only read and is deleted here afterwards. Every object the manager hands back is written
// into the response and then deleted, a list with its items.
//
// Failures: an unknown name throws xMethodNotFound (114) "Method %s not recognized."; a missing
// or mistyped parameter xXMLParseFailed (10); a settings buffer without a document
// xXMLParseFailed "Error parsing configuration"; a disk, job or deleted-file document that does
// not parse xXMLParseFailed with the parser's text. Nothing of the manager is called then.
// The manager's own failures pass through unchanged.
//
// Threads: the table is filled in its constructor and only read afterwards, without a lock; the
// handlers keep no state. Calls arrive one at a time on the thread that serves them.
#pragma once

#include <vector>

#include "CStrMgr.h"
#include "ManagerMethodTableHook.h"
#include "VelmorHash.h"

class ICVManager;
class VXRMethodCall;
class VXRMethodResponse;

// The handler of one method.
typedef void (*ManagerMethodHandler)(ICVManager* manager, VXRMethodCall* call, VXRMethodResponse* response);

// One entry of the table: the whole method name ("mgr." included) and its handler.
class ManagerMethodCallHandler {
public:
    // Copies the name.
    ManagerMethodCallHandler(const char* methodName, ManagerMethodHandler methodHandler);
    ManagerMethodCallHandler(const ManagerMethodCallHandler&) = delete;
    ManagerMethodCallHandler& operator=(const ManagerMethodCallHandler&) = delete;

    // The hash key: the name's text.
    const char* Key() const { return name; }

    CStr name;
    ManagerMethodHandler handler;
    ManagerMethodCallHandler* m_Next[1] = {nullptr};
    ManagerMethodCallHandler* m_Prev[1] = {nullptr};
};

class ManagerMethodTable : public ManagerMethodTableHook {
public:
    static constexpr int kMethodCount = 81;

    // Fills the table with every method.
    ManagerMethodTable();
    // Deletes the entries.
    ~ManagerMethodTable() override;
    ManagerMethodTable(const ManagerMethodTable&) = delete;
    ManagerMethodTable& operator=(const ManagerMethodTable&) = delete;

    // Looks the call's whole method name up and runs its handler on `manager`; the response's
    // parameter list is started here (again, harmlessly, when the dispatcher did).
    void Dispatch(ICVManager* manager, VXRMethodCall* call, VXRMethodResponse* response) override;

    // The entry of exactly this name, or null.
    const ManagerMethodCallHandler* Find(const char* methodName) const;
    long Count() const { return m_Handlers.Count(); }
    // Every method's whole name, in the table's order.
    static std::vector<CStr> MethodNames();

    // The process-wide table, installed as the manager's method table; call once at start-up
    // before calls are served.
    static void Install();

private:
    void InitMethodHandlers();

    VelmorHash<ManagerMethodCallHandler, const char*, const char*, 100, VNullMutex, 0> m_Handlers;
};
