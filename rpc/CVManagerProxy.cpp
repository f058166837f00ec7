// CVManagerProxy: one RPC call per manager operation, with its wait and its failure policy.
// The event half (poll, parse, replay) is CVManagerProxyEvents.cpp.
#include "CVManagerProxy.h"

#include <memory>

#include "BackupInfo.h"
#include "BackupVaultInfo.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "DeletedFileList.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "FoundBucketInfo.h"
#include "ICVLogger.h"
#include "RestoreFileList.h"
#include "VXRException.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"
#include "VelmorLogger.h"
#include "VelmorXML.h"

// Forwards manager operations to the service, one blocking call each, and decides what the caller
// sees when a call fails. Most methods hand Send a method name, a wait, a function that adds
// parameters and one that reads the answer; Send returns a function that does nothing until it is
// run. A policy (Propagate, TransportOnly, QuietDefault or LoggedDefault) runs it and rethrows,
// reports or replaces a CVException. Create must come first, since Retain fetches the handle that
// NewCall puts at the head of each "mgr." call. Returned objects belong to the caller.
const char* const CVManagerProxy::kTrailSource = "CVManagerProxy";

namespace {

// Waits are in seconds.
const unsigned kCallTimeout = 60;
// A remote directory or snapshot listing: the first wait, doubled for each of the later tries.
const unsigned kListingTimeout = 300;
// Counts the first try: with the doubling the waits are 300, 600 and 1200 s, so a listing can
// block its caller for 2100 s before it fails.
const int kListingAttempts = 3;
// A folder listing inside a vault and a vault folder size: one try.
const unsigned kVaultListingTimeout = 300;

// Changes the exception in place, so it has to run before the exception is copied or reported for
// the entry to show.
void AddTrail(CVException& e, int line)
{
    e.AddStackTrace(CVManagerProxy::kTrailSource, line, "");
}

void Report(int level, ExceptionType type, const CVException& e, const char* text)
{
    // The text goes through "%s" so that a percent sign in it is not taken for a format.
    VELMOR_DEBUG_EXCEPTION(level, type, e, "%s", text);
}

// The codes that mean the call did not get through, as opposed to an answer in which the service
// refused. TransportOnly divides its failures by this test, so a new transport code must be added
// here or it will be reported and dropped.
bool IsTransportFailure(const CVException& e)
{
    return e.code == xServiceTransport || e.code == xGatewayTransport;
}

// Sends `call` (its parameters ended) through the process-wide transport, obtained anew.
void Perform(VXRMethodCall* call, VXRMethodResponse* response, unsigned timeout)
{
    GetTransport()->Perform(call, response, timeout);
}

// The failure policies. Each runs `send` (which builds, sends and reads one call) and applies
// its policy to a CVException thrown by it.

// The failure reaches the caller, as a copy with a trail entry.
template <class F> auto Propagate(int line, F send) -> decltype(send())
{
    try {
        return send();
    } catch (CVException& e) {
        AddTrail(e, line);
        // A new object of the plain CVException type is thrown, whatever derived type was caught.
        // Exceptions of unrelated types are not caught by this policy and pass without a trail
        // entry.
        throw CVException(e);
    }
}

// A transport failure reaches the caller; the service's own refusal is reported and the
// operation returns normally.
template <class F> void TransportOnly(int line, F send)
{
    // For operations whose refusal the caller does not learn of: a normal return means only that
    // no transport failure occurred, not that the service did the work. Code that must know should
    // use Propagate instead.
    try {
        send();
    } catch (CVException& e) {
        // Added before the test, so both the rethrown copy and the reported exception carry it.
        AddTrail(e, line);
        if (IsTransportFailure(e)) {
            throw CVException(e);
        }
        Report(2, ExceptionError, e, "Communication error");
    }
}

// Any failure is reported quietly and `fallback` answered.
template <class R, class F> R QuietDefault(R fallback, F send)
{
    // R comes from the type of `fallback` alone, and the result of `send` is converted to it. The
    // caller cannot tell the fallback from the same value sent by the service. No trail entry is
    // added, as the exception ends here.
    try {
        return send();
    } catch (CVException& e) {
        Report(4, ExceptionWarning, e, "XML-RPC error");
        return fallback;
    }
}

// Any failure is reported as an error and `fallback` answered.
template <class R, class F> R LoggedDefault(int line, R fallback, F send)
{
    // Differs from QuietDefault in the louder level (2 instead of 4) and in the trail entry. As
    // there, the type of `fallback` fixes the result type, so a function with nothing to answer
    // still has to return a value such as 0.
    try {
        return send();
    } catch (CVException& e) {
        AddTrail(e, line);
        Report(2, ExceptionError, e, "Error");
        return fallback;
    }
}

// The settings buffer of `settings`, which is deleted (also when writing fails).
CStr WriteSettingsBuffer(GlobalConfig* settings)
{
    CV_ASSERT(settings != nullptr);
    // Ownership is taken before writing starts, so the caller's pointer is dead once this returns
    // or throws. Callers must not touch the settings afterwards.
    std::unique_ptr<GlobalConfig> owned(settings);
    return VelmorConfigFile::SaveConfigToBuffer(owned.get(), kAllowUserInteraction, false, false);
}

// The text of a document whose root `rootName` holds `item`'s settings (no settings key).
CStr WriteItemDocument(ConfigItem& item, const char* rootName)
{
    // The tree lives only in this function; what leaves it is the encoded text. The item is read
    // and not deleted, so each caller decides about its ownership.
    VXMLDoc document;
    VXMLElement* root = document.AddElement(nullptr, rootName, nullptr, nullptr);
    if (root == nullptr) {
        CV_THROW(xXMLCreationError, "Unable to create XML representation.");
    }
    item.SaveToXML(root, nullptr);
    return document.Encode();
}

// A new record of type R filled from the "return" object parameter (the caller owns it).
template <class R> R* ReadRecord(VXRMethodResponse& response)
{
    // If reading throws, the half-filled record is deleted and the caller gets nothing. R must
    // derive from VXRDirectlySerializable, or the cast does not compile.
    std::unique_ptr<R> record(new R());
    response.GetObjectParam("return", static_cast<VXRDirectlySerializable*>(record.get()));
    return record.release();
}

// A new list of T read from the "return" text (the caller owns it and its items).
template <class T, class L> L* ReadList(VXRMethodResponse& response)
{
    // L is the list type to create and T its item type; both are named at each call because
    // neither can be deduced from the answer.
    CStr text = response.GetStringParam("return");
    return ParseOutXMLList<T, L>(text);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

CVManagerProxy::CVManagerProxy(CorvaneManagerEvents* events)
    : m_ObjectHandle(-1), m_Events(events), m_Dispatching(false)
{
}

// Sends the release first and then frees the events still waiting in the queue, which were never
// handed out. LoggedDefault keeps a CVException from leaving the destructor, which would end the
// program. The call can hold up destruction for as long as its 60 s wait.
CVManagerProxy::~CVManagerProxy()
{
    // Logged default: the proxy goes away whatever the service answers.
    LoggedDefault(__LINE__, 0, [&] {
        // Built by hand and not with NewCall, because this call takes no objectHandle.
        VXRMethodCall call("ManagerRelease");
        call.StartParams();
        call.EndParams();
        VXRMethodResponse response;
        Perform(&call, &response, kCallTimeout);
        return 0;
    });
    // RemoveFirst takes each record off the list before it is deleted and gives null when the list
    // is empty.
    while (VProxiedEvent* record = m_PendingEvents.RemoveFirst()) {
        delete record;
    }
}

CVManagerProxy* CVManagerProxy::Create(CorvaneManagerEvents* events)
{
    // The constructor sends nothing and leaves the handle at -1. The proxy is usable only after
    // Retain has stored the service's handle, which is why callers get it from here.
    std::unique_ptr<CVManagerProxy> proxy(new CVManagerProxy(events));
    try {
        proxy->Retain();
    } catch (CVException& e) {
        proxy.reset();
        AddTrail(e, __LINE__);
        throw CVException(e);
    }
    return proxy.release();
}

// Opens the session and stores the handle that NewCall sends from then on. NewCall cannot serve
// here, as there is no handle yet. If the call or the reading of its answer throws, m_ObjectHandle
// keeps its former value.
void CVManagerProxy::Retain()
{
    Propagate(__LINE__, [&] {
        VXRMethodCall call("ManagerRetain");
        call.StartParams();
        call.EndParams();
        VXRMethodResponse response;
        Perform(&call, &response, kCallTimeout);
        m_ObjectHandle = response.GetIntParam("objectHandle");
    });
}

// Returns a call whose parameter list is still open, with the handle as its first entry. The
// caller owns it, adds its own parameters and must close the list with EndParams before sending.
VXRMethodCall* CVManagerProxy::NewCall(const char* method) const
{
    auto* call = new VXRMethodCall(method);
    call->StartParams();
    call->AddParam("objectHandle", static_cast<int>(m_ObjectHandle));
    return call;
}

// One plain call as a function to run under a failure policy: the handle, then the parameters
// `addParams` adds, sent with `timeout`; `read` reads the answer and gives the result.
template <class P, class R> auto CVManagerProxy::Send(const char* method, unsigned timeout, P addParams, R read) const
{
    // The two functions are copied into the result, but many of them refer to the calling method's
    // arguments and locals by reference. The result therefore has to run before that method
    // returns, as it does when passed straight to a policy. Call and response are made anew at
    // each run, so nothing is left over from an earlier one.
    return [this, method, timeout, addParams, read]() {
        std::unique_ptr<VXRMethodCall> call(NewCall(method));
        addParams(call.get());
        call->EndParams();
        VXRMethodResponse response;
        Perform(call.get(), &response, timeout);
        return read(response);
    };
}

// ---------------------------------------------------------------------------------------------
// The operations, in the order of ICVManager

bool CVManagerProxy::LoadConfig(const char* password, bool forceLoadOnProtectedKeyFailure,
                                const char* overrideConfigFilename)
{
    // A null password or file name travels as empty text, so the service cannot tell the two
    // apart. False is the service's own answer; a call that failed arrives as an exception.
    return Propagate(__LINE__, Send(
                                   "mgr.LoadConfig", kCallTimeout,
                                   [&](VXRMethodCall* call) {
                                       call->AddParam("password", password != nullptr ? password : "");
                                       call->AddParam("forceLoadOnProtectedKeyFailure", forceLoadOnProtectedKeyFailure);
                                       call->AddParam("overrideConfigFilename",
                                                      overrideConfigFilename != nullptr ? overrideConfigFilename : "");
                                   },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

void CVManagerProxy::SetConfig(GlobalConfig* configuration)
{
    // Takes over and deletes the settings before anything is sent. The writing happens outside
    // Propagate, so a failure there reaches the caller without a trail entry from this method.
    CStr buffer = WriteSettingsBuffer(configuration);
    // Settings the service refused are not in force: a caller that went on as if they were would
    // tell the user they had been applied.
    Propagate(__LINE__, Send(
                            "mgr.SetConfig", kCallTimeout,
                            [&](VXRMethodCall* call) { call->AddParam("configuration", (const char*)buffer); },
                            [](VXRMethodResponse&) {}));
}

void CVManagerProxy::Reconfigure(GlobalConfig* configuration)
{
    // Same ownership as SetConfig: the settings are gone once they have been written to the
    // buffer, whatever the call then brings. A refusal by the service is thrown.
    CStr buffer = WriteSettingsBuffer(configuration);
    Propagate(__LINE__, Send(
                            "mgr.Reconfigure", kCallTimeout,
                            [&](VXRMethodCall* call) { call->AddParam("configuration", (const char*)buffer); },
                            [](VXRMethodResponse&) {}));
}

void CVManagerProxy::SaveConfig(ShouldAllowUserInteraction allowUserInteraction)
{
    // A settings file the service could not write reaches the caller, who tells the user: the
    // changes would otherwise be gone at the next start without a word.
    Propagate(__LINE__, Send(
                            "mgr.SaveConfig", kCallTimeout,
                            [&](VXRMethodCall* call) {
                                // The enumerator travels as its number, so both sides must number
                                // ShouldAllowUserInteraction alike.
                                call->AddParam("allowUserInteraction", static_cast<int>(allowUserInteraction));
                            },
                            [](VXRMethodResponse&) {}));
}

void CVManagerProxy::DeleteConfig()
{
    // A refusal by the service is only reported, so a normal return does not prove that the
    // settings were deleted.
    TransportOnly(__LINE__, Send(
                                "mgr.DeleteConfig", kCallTimeout, [](VXRMethodCall*) {}, [](VXRMethodResponse&) {}));
}

int CVManagerProxy::GetManagerState()
{
    // Written out instead of using a policy, so that the report carries its own text. A failure
    // answers 0, which looks the same as a 0 sent by the service.
    try {
        return Send(
            "mgr.GetManagerState", kCallTimeout, [](VXRMethodCall*) {},
            [&](VXRMethodResponse& response) { return response.GetIntParam("return"); })();
    } catch (CVException& e) {
        Report(2, ExceptionError, e, "Unable to get manager state");
        return 0;
    }
}

int CVManagerProxy::AddBucket(BucketConfig* configuration)
{
    CV_ASSERT(configuration != nullptr);
    CStr document;
    {
        // The block ends the ownership: the settings are deleted once the document text exists,
        // before the call goes out, and also when writing them throws.
        std::unique_ptr<BucketConfig> owned(configuration);
        document = WriteItemDocument(*owned, "BucketConfig");
    }
    // The number comes from the service's answer. A failure is thrown and not turned into a 0,
    // unlike in AddBackupJob.
    return Propagate(__LINE__, Send(
                                   "mgr.AddBucket", kCallTimeout,
                                   [&](VXRMethodCall* call) { call->AddParam("configuration", (const char*)document); },
                                   [&](VXRMethodResponse& response) { return response.GetIntParam("return"); }));
}

int CVManagerProxy::AddBackupJob(int bucketID, BackupJobConfig* configuration)
{
    CV_ASSERT(configuration != nullptr);
    // Deleted once the call has returned, whatever its outcome.
    std::unique_ptr<BackupJobConfig> owned(configuration);
    // Written before the policy starts, so settings that cannot be turned into XML throw to the
    // caller, while a failed call answers 0 and is reported only at level 4.
    CStr document = WriteItemDocument(*owned, "BackupJob");
    return QuietDefault(0, Send(
                               "mgr.AddBackupJob", kCallTimeout,
                               [&](VXRMethodCall* call) {
                                   call->AddParam("bucketID", bucketID);
                                   call->AddParam("configuration", (const char*)document);
                               },
                               [&](VXRMethodResponse& response) { return response.GetIntParam("return"); }));
}

void CVManagerProxy::RemoveBackupJob(int bucketID, int backupJobID)
{
    // A job the service refused to remove looks the same to the caller as one removed; only a
    // transport failure is thrown.
    TransportOnly(__LINE__, Send(
                                "mgr.RemoveBackupJob", kCallTimeout,
                                [&](VXRMethodCall* call) {
                                    call->AddParam("bucketID", bucketID);
                                    call->AddParam("backupJobID", backupJobID);
                                },
                                [](VXRMethodResponse&) {}));
}

// The service's refusal reaches the caller too: a disk that stayed configured must not look
// removed, least of all to a caller that deletes the disk's files next.
void CVManagerProxy::RemoveBucket(int bucketID)
{
    Propagate(__LINE__,
              Send(
                  "mgr.RemoveBucket", kCallTimeout, [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); },
                  [](VXRMethodResponse&) {}));
}

void CVManagerProxy::Login(bool firstLogin)
{
    // Both a transport failure and a login the service turned down arrive as exceptions, so
    // returning at all is the sign of success.
    Propagate(__LINE__,
              Send(
                  "mgr.Login", kCallTimeout, [&](VXRMethodCall* call) { call->AddParam("firstLogin", firstLogin); },
                  [](VXRMethodResponse&) {}));
}

void CVManagerProxy::Startup()
{
    // Propagates, so a caller that gets past this line knows that the service accepted the start.
    Propagate(__LINE__, Send(
                            "mgr.Startup", kCallTimeout, [](VXRMethodCall*) {}, [](VXRMethodResponse&) {}));
}

void CVManagerProxy::Shutdown()
{
    // Never throws a CVException: a service that is already gone must not stop the caller from
    // closing down. The reader returns 0 only because LoggedDefault needs a value.
    LoggedDefault(__LINE__, 0,
                  Send(
                      "mgr.Shutdown", kCallTimeout, [](VXRMethodCall*) {}, [](VXRMethodResponse&) { return 0; }));
}

void CVManagerProxy::Think(long)
{
    // The service runs its own think loop: nothing to send.
}

// The caller owns the result and must accept null, which means that the call or the reading of its
// answer failed. The failure of this call is reported here and is not what is returned.
CVException* CVManagerProxy::CopyLastOnlineException()
{
    try {
        return Send(
            "mgr.CopyLastOnlineException", kCallTimeout, [](VXRMethodCall*) {},
            [&](VXRMethodResponse& response) {
                CStr text = response.GetStringParam("exception");
                // The text is decoded by VXRException and then copied into a plain CVException, so
                // the caller gets the base type.
                return new CVException(VXRException(text));
            })();
    } catch (CVException& e) {
        Report(2, ExceptionError, e, "Unable to copy last exception");
        return nullptr;
    }
}

GlobalConfig* CVManagerProxy::GetActiveConfiguration()
{
    // Only the fetching of the text is under Propagate. A failed call therefore throws, while a
    // text that arrives but cannot be read falls to the catch below.
    CStr buffer =
        Propagate(__LINE__, Send(
                                "mgr.GetActiveConfiguration", kCallTimeout, [](VXRMethodCall*) {},
                                [&](VXRMethodResponse& response) { return response.GetStringParam("return"); }));
    std::unique_ptr<GlobalConfig> settings(new GlobalConfig());
    try {
        // The loader can fail by returning false or by throwing. The throw after it turns the
        // first kind into the second, so both end in the one handler.
        if (VelmorConfigFile::LoadConfigFromBuffer(buffer, settings.get(), "", false, 0)) {
            return settings.release();
        }
        CV_THROW(xXMLParseFailed, "Error parsing configuration");
    } catch (CVException& e) {
        // A load that failed part-way leaves a mixture: the caller gets the plain defaults.
        AddTrail(e, __LINE__);
        Report(3, ExceptionWarning, e, "Unable to read the active configuration");
        // A fresh object, not the one being loaded, which its smart pointer deletes. The result is
        // never null, so a caller cannot see from it that defaults took the place of the service's
        // settings.
        return new GlobalConfig();
    }
}

GlobalConfig* CVManagerProxy::GetEmptyConfiguration()
{
    // Unlike in GetActiveConfiguration, the loading runs inside the function Propagate guards, so
    // settings that cannot be read are thrown with a trail entry and no defaults are substituted.
    return Propagate(__LINE__,
                     Send(
                         "mgr.GetEmptyConfiguration", kCallTimeout, [](VXRMethodCall*) {},
                         [&](VXRMethodResponse& response) {
                             CStr buffer = response.GetStringParam("return");
                             std::unique_ptr<GlobalConfig> settings(new GlobalConfig());
                             if (!VelmorConfigFile::LoadConfigFromBuffer(buffer, settings.get(), "", false, 0)) {
                                 CV_THROW(xXMLParseFailed, "Error parsing configuration");
                             }
                             return settings.release();
                         }));
}

void CVManagerProxy::FlushLogs()
{
    // A refusal or a lost connection reaches the caller, who may otherwise read logs that lack the
    // newest entries.
    Propagate(__LINE__, Send(
                            "mgr.FlushLogs", kCallTimeout, [](VXRMethodCall*) {}, [](VXRMethodResponse&) {}));
}

// `lastModifiedTime` goes out as the time the caller already knows and comes back as the service's
// newer one. Null means either that the answer held no run or that the call failed, and only a
// changed time can tell them apart. After a failure the time stays as it was, so the next call
// asks the same question again.
BackupLog* CVManagerProxy::GetLastBackupLogEntry(int* lastModifiedTime)
{
    CV_ASSERT(lastModifiedTime != nullptr);
    return QuietDefault(static_cast<BackupLog*>(nullptr),
                        Send(
                            "mgr.GetLastBackupLogEntry", kCallTimeout,
                            [&](VXRMethodCall* call) { call->AddParam("lastModifiedTime", *lastModifiedTime); },
                            [&](VXRMethodResponse& response) {
                                int newTime = response.GetIntParam("lastModifiedTime");
                                std::unique_ptr<BackupLog> run;
                                // An answer without "backup" is normal: the run stays null and the
                                // time is still taken over.
                                if (response.ContainsParam("backup")) {
                                    // The value is owned here and freed after the struct has been
                                    // copied into the new BackupLog. GetCheckedStruct is used
                                    // before the caller's time is changed, so a failure there
                                    // leaves that time alone.
                                    std::unique_ptr<VXRValue> value(response.GetValueParam("backup"));
                                    run.reset(new BackupLog(BackupLogFromVXRStruct(*value->GetCheckedStruct())));
                                }
                                // Only a whole answer moves the caller's time on.
                                *lastModifiedTime = newTime;
                                return run.release();
                            }));
}

OperationReport* CVManagerProxy::GetActiveOperationReport(int bucketID)
{
    // Made before the call so that there is a report to return even when the call fails; the
    // caller never gets null and owns the result.
    auto report = std::make_unique<OperationReport>();
    LoggedDefault(__LINE__, 0,
                  Send(
                      "mgr.GetActiveOperationReport", kCallTimeout,
                      [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); },
                      [&](VXRMethodResponse& response) {
                          // An answer without "return" leaves the report as its constructor made
                          // it.
                          if (response.ContainsParam("return")) {
                              response.GetObjectParam("return", static_cast<VXRDirectlySerializable*>(report.get()));
                          }
                          return 0;
                      }));
    return report.release();
}

OperationReport* CVManagerProxy::GetPendingOperationReport(int bucketID)
{
    auto report = std::make_unique<OperationReport>();
    LoggedDefault(__LINE__, 0,
                  Send(
                      "mgr.GetPendingOperationReport", kCallTimeout,
                      [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); },
                      [&](VXRMethodResponse& response) {
                          if (response.ContainsParam("return")) {
                              response.GetObjectParam("return", static_cast<VXRDirectlySerializable*>(report.get()));
                          }
                          return 0;
                      }));
    // A report half read before a failure is no report: the caller gets an empty one.
    return report.release();
}

void CVManagerProxy::CancelActiveOperation(int bucketID, int operationID)
{
    // Thrown on refusal too, so the caller can tell the user that the operation is still running.
    Propagate(__LINE__, Send(
                            "mgr.CancelActiveOperation", kCallTimeout,
                            [&](VXRMethodCall* call) {
                                call->AddParam("bucketID", bucketID);
                                call->AddParam("operationID", operationID);
                            },
                            [](VXRMethodResponse&) {}));
}

void CVManagerProxy::CancelQueuedOperations(int bucketID)
{
    // Unlike CancelActiveOperation, a refusal is only reported, so the queue may still hold its
    // operations after a normal return.
    TransportOnly(__LINE__,
                  Send(
                      "mgr.CancelQueuedOperations", kCallTimeout,
                      [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); }, [](VXRMethodResponse&) {}));
}

void CVManagerProxy::ExpireClearCache(int bucketID, CacheType cacheType, bool clear)
{
    // The cache type travels as its number, so CacheType must be numbered alike on both sides. A
    // refusal is reported and not thrown.
    TransportOnly(__LINE__, Send(
                                "mgr.ExpireClearCache", kCallTimeout,
                                [&](VXRMethodCall* call) {
                                    call->AddParam("bucketID", bucketID);
                                    call->AddParam("cacheType", static_cast<int>(cacheType));
                                    call->AddParam("clear", clear);
                                },
                                [](VXRMethodResponse&) {}));
}

void CVManagerProxy::RunBackup(int bucketID, int backupJobID)
{
    // Returns when the service has answered the request, which can wait at most 60 s, so the end
    // of the backup has to be learned some other way. A refused run returns normally and leaves
    // only a report at level 2.
    TransportOnly(__LINE__, Send(
                                "mgr.RunBackup", kCallTimeout,
                                [&](VXRMethodCall* call) {
                                    call->AddParam("bucketID", bucketID);
                                    call->AddParam("backupJobID", backupJobID);
                                },
                                [](VXRMethodResponse&) {}));
}

void CVManagerProxy::CancelBackupRestore(int bucketID, int backupJobID)
{
    // A normal return means that the request was delivered, not that the backup or restore has
    // stopped.
    TransportOnly(__LINE__, Send(
                                "mgr.CancelBackupRestore", kCallTimeout,
                                [&](VXRMethodCall* call) {
                                    call->AddParam("bucketID", bucketID);
                                    call->AddParam("backupJobID", backupJobID);
                                },
                                [](VXRMethodResponse&) {}));
}

void CVManagerProxy::RunConsistencyCheck(int bucketID)
{
    // Only a transport failure is thrown, so a caller cannot conclude from the return that a check
    // is under way.
    TransportOnly(__LINE__,
                  Send(
                      "mgr.RunConsistencyCheck", kCallTimeout,
                      [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); }, [](VXRMethodResponse&) {}));
}

namespace {

// Sends one call of a remote listing up to kListingAttempts times, the wait doubled for each
// new try; the call is built once and sent unchanged. Returns the listing of the first answer.
DirectoryList* PerformListingWithRetries(VXRMethodCall* call)
{
    unsigned timeout = kListingTimeout;
    // Has no end condition of its own: it leaves by the first listing read or by the throw on the
    // third failure. For example, failures at attempts 1 and 2 raise the wait to 600 and then 1200
    // s, and a failure at attempt 3 is thrown with the wait still at 1200.
    for (int attempt = 1;; ++attempt) {
        try {
            VXRMethodResponse response;
            Perform(call, &response, timeout);
            // Inside the try, so an answer that arrives but cannot be read as a listing counts as
            // a failed attempt and is asked for again, as is a refusal by the service.
            return ReadRecord<DirectoryList>(response);
        } catch (CVException& e) {
            if (attempt >= kListingAttempts) {
                AddTrail(e, __LINE__);
                throw CVException(e);
            }
            // Prints the wait that has just failed, so it must come before the doubling.
            VELMOR_DEBUG_PRINT(3, "%s failed (attempt %d of %d, waited %u s): %s; trying again",
                               (const char*)call->GetMethodName(), attempt, kListingAttempts, timeout,
                               (const char*)e.errorDetails);
            timeout *= 2;
        }
    }
}

}  // namespace

DirectoryList* CVManagerProxy::GetDirectoryListing(int bucketID, const char* path)
{
    // Built once, outside the retries, so an exception while building is thrown at once and not
    // repeated. The smart pointer keeps the call alive over all attempts, as
    // PerformListingWithRetries only borrows it.
    std::unique_ptr<VXRMethodCall> call(NewCall("mgr.GetDirectoryListing"));
    call->AddParam("bucketID", bucketID);
    call->AddParam("path", path);
    call->EndParams();
    return PerformListingWithRetries(call.get());
}

BackupVaultInfoList* CVManagerProxy::GetBackupVaultList(int bucketID)
{
    // An XML list that cannot be parsed fails inside the guarded function, so that failure gets a
    // trail entry just as a failed call does.
    return Propagate(
        __LINE__,
        Send(
            "mgr.GetBackupVaultList", kCallTimeout, [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); },
            [&](VXRMethodResponse& response) { return (ReadList<BackupVaultInfo, BackupVaultInfoList>(response)); }));
}

VelmorList<BackupInfo>* CVManagerProxy::GetBackupList(int bucketID, const char* backupGUID)
{
    // The caller owns the list and its items. No retry is made here, in contrast to the directory
    // listings.
    return Propagate(__LINE__, Send(
                                   "mgr.GetBackupList", kCallTimeout,
                                   [&](VXRMethodCall* call) {
                                       call->AddParam("bucketID", bucketID);
                                       call->AddParam("backupGUID", backupGUID);
                                   },
                                   [&](VXRMethodResponse& response) {
                                       return (ReadList<BackupInfo, VelmorList<BackupInfo>>(response));
                                   }));
}

int CVManagerProxy::OpenBackupVaultForRestore(int bucketID, const char* backupGUID, bool openIfNotPresent)
{
    // The number is the service's answer. Failures are thrown, so no value of the result has to be
    // set aside to mean an error.
    return Propagate(__LINE__, Send(
                                   "mgr.OpenBackupVaultForRestore", kCallTimeout,
                                   [&](VXRMethodCall* call) {
                                       call->AddParam("bucketID", bucketID);
                                       call->AddParam("backupGUID", backupGUID);
                                       call->AddParam("openIfNotPresent", openIfNotPresent);
                                   },
                                   [&](VXRMethodResponse& response) { return response.GetIntParam("return"); }));
}

DirectoryList* CVManagerProxy::GetBackupDirectoryListing(int bucketID, const char* backupGUID, int backupID,
                                                         const char* path, bool includeDirectories, bool includeFiles)
{
    // Waits up to 300 s but tries once, so the first failure is thrown to the caller, while
    // GetDirectoryListing would go on to a second and a third attempt.
    return Propagate(__LINE__, Send(
                                   "mgr.GetBackupDirectoryListing", kVaultListingTimeout,
                                   [&](VXRMethodCall* call) {
                                       call->AddParam("bucketID", bucketID);
                                       call->AddParam("backupGUID", backupGUID);
                                       call->AddParam("backupID", backupID);
                                       call->AddParam("path", path);
                                       call->AddParam("includeDirectories", includeDirectories);
                                       call->AddParam("includeFiles", includeFiles);
                                   },
                                   [&](VXRMethodResponse& response) { return ReadRecord<DirectoryList>(response); }));
}

void CVManagerProxy::GetBackupDirectorySize(int bucketID, const char* backupGUID, int backupID, const char* path,
                                            bool includeSubdirs, int& fileCount, long& totalSize)
{
    Propagate(__LINE__, Send(
                            "mgr.GetBackupDirectorySize", kVaultListingTimeout,
                            [&](VXRMethodCall* call) {
                                call->AddParam("bucketID", bucketID);
                                call->AddParam("backupGUID", backupGUID);
                                call->AddParam("backupID", backupID);
                                call->AddParam("path", path);
                                call->AddParam("includeSubdirs", includeSubdirs);
                            },
                            [&](VXRMethodResponse& response) {
                                // Both numbers are read before either is stored: if totalSize
                                // cannot be read, fileCount in the caller's hands is still the old
                                // one.
                                int count = response.GetIntParam("fileCount");
                                long size = response.GetInt64Param("totalSize");
                                fileCount = count;
                                totalSize = size;
                            }));
}

DirectoryList* CVManagerProxy::GetSnapshotDirectoryListing(int bucketID, const char* path, long snapshotTime)
{
    // Shares the retry path of GetDirectoryListing, so it can also block for up to 2100 s. The
    // snapshot time is part of the call that is sent unchanged at each attempt, so each try asks
    // for the same snapshot.
    std::unique_ptr<VXRMethodCall> call(NewCall("mgr.GetSnapshotDirectoryListing"));
    call->AddParam("bucketID", bucketID);
    call->AddParam("path", path);
    call->AddParam("snapshotTime", snapshotTime);
    call->EndParams();
    return PerformListingWithRetries(call.get());
}

void CVManagerProxy::StartBlockBackupRestore(int bucketID, const char* backupGUID, RestoreFileList* rfList)
{
    // The list is taken over from the caller and must not be used after this call. Building the
    // call by hand lets the list be written and freed before the wait of up to 60 s begins.
    CV_ASSERT(rfList != nullptr);
    std::unique_ptr<VXRMethodCall> call(NewCall("mgr.StartBlockRestore"));
    call->AddParam("bucketID", bucketID);
    call->AddParam("backupGUID", backupGUID);
    {
        // Written into the call, then deleted before sending (also when writing fails).
        std::unique_ptr<RestoreFileList> owned(rfList);
        call->AddParam("rfList", static_cast<VXRDirectlySerializable*>(owned.get()));
    }
    call->EndParams();
    // The parameters were written outside the policy, so a failure in writing them is thrown as it
    // is. Within the policy a refused restore is only reported, and the caller sees a normal
    // return.
    TransportOnly(__LINE__, [&] {
        VXRMethodResponse response;
        Perform(call.get(), &response, kCallTimeout);
    });
}

void CVManagerProxy::StartLegacyRestore(int bucketID, RestoreFileList* rfList)
{
    CV_ASSERT(rfList != nullptr);
    std::unique_ptr<VXRMethodCall> call(NewCall("mgr.StartLegacyRestore"));
    call->AddParam("bucketID", bucketID);
    {
        // Same order as in StartBlockBackupRestore: the list is written into the call, deleted at
        // the end of the block, and only then is the call closed and sent.
        std::unique_ptr<RestoreFileList> owned(rfList);
        call->AddParam("rfList", static_cast<VXRDirectlySerializable*>(owned.get()));
    }
    call->EndParams();
    TransportOnly(__LINE__, [&] {
        VXRMethodResponse response;
        Perform(call.get(), &response, kCallTimeout);
    });
}

bool CVManagerProxy::StartBackupSearch(int bucketID, int backupJobID, int notifyParam)
{
    // False covers both a service that declined and a call that failed; the latter leaves a
    // warning at level 4. The notifyParam goes to the service unchanged.
    return QuietDefault(false, Send(
                                   "mgr.StartBackupSearch", kCallTimeout,
                                   [&](VXRMethodCall* call) {
                                       call->AddParam("bucketID", bucketID);
                                       call->AddParam("backupJobID", backupJobID);
                                       call->AddParam("notifyParam", notifyParam);
                                   },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::StartBackupCleanup(DeletedFileList* list)
{
    CV_ASSERT(list != nullptr);
    CStr text;
    {
        // The list belongs to this method from here and is deleted as soon as its text exists. A
        // failure while writing it is thrown, because QuietDefault guards only the call that
        // follows.
        std::unique_ptr<DeletedFileList> owned(list);
        owned->SaveToXML(text);
    }
    return QuietDefault(false, Send(
                                   "mgr.StartBackupCleanup", kCallTimeout,
                                   [&](VXRMethodCall* call) { call->AddParam("list", (const char*)text); },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::StartBackupGarbageCollection(int bucketID)
{
    // Never throws a CVException, so false is the one sign that no collection was started, whether
    // through a refusal or a broken connection.
    return QuietDefault(false, Send(
                                   "mgr.StartBackupGarbageCollection", kCallTimeout,
                                   [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::StartBackupOptimization(int bucketID)
{
    // Treats failures as StartBackupGarbageCollection does: a quiet warning and false.
    return QuietDefault(false, Send(
                                   "mgr.StartBackupOptimization", kCallTimeout,
                                   [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

// Pass null for `time` when only the name is wanted. When the call fails the result is false and
// both `time` and `name` keep their old contents, so a caller must test the result before using
// them.
bool CVManagerProxy::GetNextBackupJobInfo(long* time, CStr& name)
{
    return QuietDefault(false, Send(
                                   "mgr.GetNextBackupJobInfo", kCallTimeout, [](VXRMethodCall*) {},
                                   [&](VXRMethodResponse& response) {
                                       // Read whole before anything of the caller's changes.
                                       int nextTime = response.GetIntParam("time");
                                       CStr nextName = response.GetStringParam("name");
                                       bool result = response.GetBoolParam("return");
                                       // The last reads that could throw lie above; from here the
                                       // answer is complete and the caller's variables may change.
                                       if (time != nullptr) {
                                           *time = static_cast<long>(nextTime);
                                       }
                                       name = nextName;
                                       return result;
                                   }));
}

void CVManagerProxy::RestartKeyManagerForBucketByID(int bucketID)
{
    // A refusal is thrown, so a normal return means that the service accepted the restart for this
    // disk.
    Propagate(__LINE__,
              Send(
                  "mgr.RestartKeyManagerForBucketByID", kCallTimeout,
                  [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); }, [](VXRMethodResponse&) {}));
}

void CVManagerProxy::StartDrives()
{
    // One call for the whole service, without a disk number. The first failure the service answers
    // with is thrown.
    Propagate(__LINE__, Send(
                            "mgr.StartDrives", kCallTimeout, [](VXRMethodCall*) {}, [](VXRMethodResponse&) {}));
}

void CVManagerProxy::ShutdownDrives()
{
    // Throws on refusal, unlike Shutdown, so the caller can learn that drives may still be up.
    Propagate(__LINE__, Send(
                            "mgr.ShutdownDrives", kCallTimeout, [](VXRMethodCall*) {}, [](VXRMethodResponse&) {}));
}

void CVManagerProxy::RemapDrive(int bucketID)
{
    // Acts on one disk, where StartDrives and ShutdownDrives name none. Refusals are thrown.
    Propagate(__LINE__,
              Send(
                  "mgr.RemapDrive", kCallTimeout, [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); },
                  [](VXRMethodResponse&) {}));
}

void CVManagerProxy::EnableAllBackups(bool enable)
{
    // A refused change is only reported. To be sure of the setting, read it back with
    // IsAllBackupsEnabled, keeping in mind its answer on failure.
    TransportOnly(__LINE__,
                  Send(
                      "mgr.EnableAllBackups", kCallTimeout,
                      [&](VXRMethodCall* call) { call->AddParam("enable", enable); }, [](VXRMethodResponse&) {}));
}

bool CVManagerProxy::IsAllBackupsEnabled()
{
    // The fallback is true, so a lost connection shows backups as enabled. Only false is certain
    // to have come from the service.
    return QuietDefault(true, Send(
                                  "mgr.IsAllBackupsEnabled", kCallTimeout, [](VXRMethodCall*) {},
                                  [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

void CVManagerProxy::EnableSync(bool enable)
{
    // Like EnableAllBackups, it returns normally when the service refuses, so the old setting may
    // still be in force.
    TransportOnly(__LINE__,
                  Send(
                      "mgr.EnableSync", kCallTimeout, [&](VXRMethodCall* call) { call->AddParam("enable", enable); },
                      [](VXRMethodResponse&) {}));
}

bool CVManagerProxy::IsSyncEnabled()
{
    // Answers true when the call fails, as IsAllBackupsEnabled does, so a broken connection does
    // not look like a switched-off sync.
    return QuietDefault(true, Send(
                                  "mgr.IsSyncEnabled", kCallTimeout, [](VXRMethodCall*) {},
                                  [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::IsActive()
{
    // Has no fallback: false is the service's word, and a connection that failed is an exception
    // the caller must handle.
    return Propagate(__LINE__, Send(
                                   "mgr.IsActive", kCallTimeout, [](VXRMethodCall*) {},
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::IsConfigured()
{
    // False means "not configured" or "could not ask". A caller that would act on the difference,
    // for example by starting a first setup, needs IsConfiguredThrows.
    return QuietDefault(false, Send(
                                   "mgr.IsConfigured", kCallTimeout, [](VXRMethodCall*) {},
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::IsConfiguredThrows()
{
    // Sends the same mgr.IsConfigured as IsConfigured and differs only in its policy. A change to
    // the call has to be made in both.
    return Propagate(__LINE__, Send(
                                   "mgr.IsConfigured", kCallTimeout, [](VXRMethodCall*) {},
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

void CVManagerProxy::UpgradeBucket(int bucketID, const char* name, bool highSecurity, const char* password,
                                   bool encryptFilenames, bool deleteOld)
{
    // Waits 60 s like the plain calls, and throws a refusal as well as a transport failure. The
    // passwords and flags are passed on as they are given, without the null replacement LoadConfig
    // makes.
    Propagate(__LINE__, Send(
                            "mgr.UpgradeBucket", kCallTimeout,
                            [&](VXRMethodCall* call) {
                                call->AddParam("bucketID", bucketID);
                                call->AddParam("name", name);
                                call->AddParam("highSecurity", highSecurity);
                                call->AddParam("password", password);
                                call->AddParam("encryptFilenames", encryptFilenames);
                                // The wire name is "delete", not the argument's own name; the
                                // service finds parameters by these names.
                                call->AddParam("delete", deleteOld);
                            },
                            [](VXRMethodResponse&) {}));
}

namespace {

// "return" when the answer carries it, else 0.
int OptionalIntResult(VXRMethodResponse& response)
{
    // Lets a service that answers without a value count as 0 without raising an exception and an
    // error report.
    return response.ContainsParam("return") ? response.GetIntParam("return") : 0;
}

}  // namespace

int CVManagerProxy::GetPlatform()
{
    // 0 stands for three cases: the service sent it, the answer had no "return", or the call
    // failed. Only the last leaves an error report.
    return LoggedDefault(__LINE__, 0,
                         Send(
                             "mgr.GetPlatform", kCallTimeout, [](VXRMethodCall*) {},
                             [&](VXRMethodResponse& response) { return OptionalIntResult(response); }));
}

int CVManagerProxy::GetWindowsVersion()
{
    // Shares OptionalIntResult, so a service without a value to give answers 0 here and nothing is
    // reported.
    return LoggedDefault(__LINE__, 0,
                         Send(
                             "mgr.GetWindowsVersion", kCallTimeout, [](VXRMethodCall*) {},
                             [&](VXRMethodResponse& response) { return OptionalIntResult(response); }));
}

int CVManagerProxy::GetMacVersion()
{
    // Same rule as GetWindowsVersion: 0 is no proof of a version, as a failed call gives it too.
    return LoggedDefault(__LINE__, 0,
                         Send(
                             "mgr.GetMacVersion", kCallTimeout, [](VXRMethodCall*) {},
                             [&](VXRMethodResponse& response) { return OptionalIntResult(response); }));
}

long CVManagerProxy::GetAvailableDrives()
{
    // Sending propagates; an answer that cannot be read gives 0.
    std::unique_ptr<VXRMethodCall> call(NewCall("mgr.GetAvailableDrives"));
    call->EndParams();
    // Declared outside both policies because the first fills it and the second reads it.
    VXRMethodResponse response;
    // Two policies for one call: a service that cannot be reached or refuses is thrown here, so a
    // 0 from this method is never due to a failed call.
    Propagate(__LINE__, [&] { Perform(call.get(), &response, kCallTimeout); });
    // The fallback is 0L and not 0, as its type sets the result type and has to match the long
    // returned by the function.
    return LoggedDefault(__LINE__, 0L, [&] { return static_cast<long>(response.GetIntParam("return")); });
}

void CVManagerProxy::NetAddConnection(const char* path, const char* username, const char* password)
{
    // Throws when the connection is refused, so a caller may go on to use the path only after a
    // normal return.
    Propagate(__LINE__, Send(
                            "mgr.NetAddConnection", kCallTimeout,
                            [&](VXRMethodCall* call) {
                                call->AddParam("path", path);
                                call->AddParam("username", username);
                                call->AddParam("password", password);
                            },
                            [](VXRMethodResponse&) {}));
}

void CVManagerProxy::NetCancelConnection(const char* path)
{
    // A refusal is thrown too; callers that cancel during clean-up must be ready to catch it.
    Propagate(__LINE__, Send(
                            "mgr.NetCancelConnection", kCallTimeout,
                            [&](VXRMethodCall* call) { call->AddParam("path", path); }, [](VXRMethodResponse&) {}));
}

void CVManagerProxy::ImpersonateNetworkUser(const char* username, const char* password)
{
    // The change takes place in the service and not in this process. It is thrown if refused, so
    // later calls that depend on the user should follow only a normal return.
    // RevertNetworkUserToSelf is the call that undoes it.
    Propagate(__LINE__, Send(
                            "mgr.ImpersonateNetworkUser", kCallTimeout,
                            [&](VXRMethodCall* call) {
                                call->AddParam("username", username);
                                call->AddParam("password", password);
                            },
                            [](VXRMethodResponse&) {}));
}

void CVManagerProxy::RevertNetworkUserToSelf()
{
    // Raises no CVException, so it can be called while another failure is being handled. The price
    // is that the caller is not told when the revert failed; only the report at level 2 shows it.
    LoggedDefault(__LINE__, 0,
                  Send(
                      "mgr.kMMgrRevertNetworkUserToSelf", kCallTimeout, [](VXRMethodCall*) {},
                      [](VXRMethodResponse&) { return 0; }));
}

bool CVManagerProxy::DirectoryExistsUTF8(const char* path)
{
    // The service looks at the path, so it is the service's machine and access rights that count.
    // False is its answer, while a failed call throws and must not be taken for a missing
    // directory.
    return Propagate(__LINE__, Send(
                                   "mgr.DirectoryExistsUTF8", kCallTimeout,
                                   [&](VXRMethodCall* call) { call->AddParam("path", path); },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::IsDirectoryWriteableUTF8(const char* path)
{
    // As in DirectoryExistsUTF8, the test runs in the service, and an exception means that no
    // answer was obtained.
    return Propagate(__LINE__, Send(
                                   "mgr.IsDirectoryWriteableUTF8", kCallTimeout,
                                   [&](VXRMethodCall* call) { call->AddParam("path", path); },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::HasBackupPrivilege()
{
    // Asks about the service, not about the process that runs this proxy.
    return Propagate(__LINE__, Send(
                                   "mgr.HasBackupPrivilege", kCallTimeout, [](VXRMethodCall*) {},
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::TestTarnlinkConnection()
{
    // The result comes from a test made by the service. An exception here concerns the call to the
    // service or its refusal, not a negative test result.
    return Propagate(__LINE__, Send(
                                   "mgr.TestTarnlinkConnection", kCallTimeout, [](VXRMethodCall*) {},
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

DirectoryList* CVManagerProxy::GetLocalDirectoryListing(const char* path, bool includeFiles)
{
    // Local to the service. It has a wait of 60 s and a single try, in contrast to the remote
    // listings with their retries. The caller owns the list.
    return Propagate(__LINE__, Send(
                                   "mgr.GetLocalDirectoryListing", kCallTimeout,
                                   [&](VXRMethodCall* call) {
                                       call->AddParam("path", path);
                                       call->AddParam("includeFiles", includeFiles);
                                   },
                                   [&](VXRMethodResponse& response) { return ReadRecord<DirectoryList>(response); }));
}

bool CVManagerProxy::CreateLocalDirectory(const char* path)
{
    // There are two ways to fail: false from the service, or an exception for a failed call.
    // Callers have to check both.
    return Propagate(__LINE__, Send(
                                   "mgr.CreateLocalDirectory", kCallTimeout,
                                   [&](VXRMethodCall* call) { call->AddParam("path", path); },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

CStr CVManagerProxy::GetWebAccessURLByBucketID(int bucketID)
{
    // The fallback is wrapped in CStr because its type becomes the result type; a bare literal
    // would make it a character pointer. Empty text means that there is no address to show,
    // whether the service sent none or the call failed.
    return QuietDefault(CStr(""), Send(
                                      "mgr.GetWebAccessURLByBucketID", kCallTimeout,
                                      [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); },
                                      [&](VXRMethodResponse& response) { return response.GetStringParam("return"); }));
}

namespace {

// The answer of an online check: "return", and the service's last online failure into the
// caller's place (none for an empty text).
bool ReadOnlineAnswer(VXRMethodResponse& response, CVException** lastException)
{
    // Both parameters have to be present and readable. If either read throws, the caller's place
    // is still untouched and OnlineFailure fills it with that failure instead.
    bool result = response.GetBoolParam("return");
    CStr text = response.GetStringParam("lastException");
    // Held by a smart pointer so that it is freed when the caller passed no place for it.
    std::unique_ptr<CVException> failure;
    if (!text.IsEmpty()) {
        failure.reset(new CVException(VXRException(text)));
    }
    // The place is overwritten without looking at its old content, with null when the service sent
    // no failure. A caller that reuses the variable must delete the earlier exception first, and
    // owns the new one.
    if (lastException != nullptr) {
        *lastException = failure.release();
    }
    return result;
}

// The failure of an online check goes to the caller's place; the answer is false.
bool OnlineFailure(const CVException& e, CVException** lastException)
{
    // Stores a copy because the caught exception ends with its handler. The caller owns the copy
    // and finds it in the same place as a failure sent by the service, so it handles both alike.
    if (lastException != nullptr) {
        *lastException = e.Copy();
    }
    return false;
}

}  // namespace

bool CVManagerProxy::RunSingleOnlineCheck(const char* packedProxyString, CVException** lastException)
{
    // Tested before the try, so a null argument is thrown to the caller and is not turned into an
    // offline answer.
    if (packedProxyString == nullptr) {
        CV_THROW(xAssertFailed, "packedProxyString");
    }
    try {
        return Send(
            "mgr.RunSingleOnlineCheck", kCallTimeout,
            [&](VXRMethodCall* call) { call->AddParam("configuration", packedProxyString); },
            [&](VXRMethodResponse& response) { return ReadOnlineAnswer(response, lastException); })();
    } catch (CVException& e) {
        // A call that failed counts as offline: the result is false and `lastException` tells why.
        return OnlineFailure(e, lastException);
    }
}

// Throws no CVException from the call. False with an exception in `lastException` can mean that
// the service is offline or that the service itself could not be reached; the exception's code is
// what separates them. True can also come with an exception, since the service's last failure is
// read whatever its answer is.
bool CVManagerProxy::IsOnline(bool useCache, CVException** lastException)
{
    try {
        return Send(
            "mgr.IsOnline", kCallTimeout, [&](VXRMethodCall* call) { call->AddParam("useCache", useCache); },
            [&](VXRMethodResponse& response) { return ReadOnlineAnswer(response, lastException); })();
    } catch (CVException& e) {
        return OnlineFailure(e, lastException);
    }
}

void CVManagerProxy::UpdateNetworkDrives()
{
    // Reports a failure and goes on, so the caller cannot rely on the drives having been
    // refreshed.
    LoggedDefault(
        __LINE__, 0,
        Send(
            "mgr.UpdateNetworkDrives", kCallTimeout, [](VXRMethodCall*) {}, [](VXRMethodResponse&) { return 0; }));
}

bool CVManagerProxy::CheckAmazonS3Credentials(const char* accessKey, const char* secretKey)
{
    // False is the service's verdict. A check that could not be carried out is thrown, so the user
    // need not be told that the keys are wrong when only the connection failed.
    return Propagate(__LINE__, Send(
                                   "mgr.CheckAmazonS3Credentials", kCallTimeout,
                                   [&](VXRMethodCall* call) {
                                       call->AddParam("accessKey", accessKey);
                                       call->AddParam("secretKey", secretKey);
                                   },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::CheckBucketPassword(BucketConfig* configuration, const char* password)
{
    CV_ASSERT(configuration != nullptr);
    // Only read: the caller keeps the settings.
    CStr document = WriteItemDocument(*configuration, "BucketConfig");
    // The settings were written before this, so a failure in writing them has no trail entry from
    // here. A wrong password is the service's false, a failed call an exception.
    return Propagate(__LINE__, Send(
                                   "mgr.CheckBucketPassword", kCallTimeout,
                                   [&](VXRMethodCall* call) {
                                       call->AddParam("configuration", (const char*)document);
                                       call->AddParam("password", password);
                                   },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

BucketConfig* CVManagerProxy::CreateBucket(BucketType bucketType, BucketAccountType accountType, const char* name,
                                           BucketLocation location, const char* accessKey)
{
    // The caller owns the result and has to expect null, which means that the service made no disk
    // but reported no failure either. Refusals and unreadable answers are thrown.
    return Propagate(__LINE__,
                     Send(
                         "mgr.CreateBucket", kCallTimeout,
                         [&](VXRMethodCall* call) {
                             // The three enumerations travel as numbers, so their numbering must
                             // be the same in the service.
                             call->AddParam("bucketType", static_cast<int>(bucketType));
                             call->AddParam("accountType", static_cast<int>(accountType));
                             call->AddParam("name", name);
                             call->AddParam("location", static_cast<int>(location));
                             call->AddParam("accessKey", accessKey);
                         },
                         [&](VXRMethodResponse& response) {
                             // A manager that made no disk answers without "return".
                             if (!response.ContainsParam("return")) {
                                 // The cast gives this return the same type as the one at the end;
                                 // a lambda with two different return types does not compile.
                                 return static_cast<BucketConfig*>(nullptr);
                             }
                             CStr text = response.GetStringParam("return");
                             VXMLDoc document;
                             if (document.ParseDocument(text, false) != 1 || document.GetRootElement() == nullptr) {
                                 CV_THROW_FORMAT(xXMLParseFailed, "%s", document.GetErrorString());
                             }
                             // Freed if LoadFromXML throws, so the caller gets a disk loaded to
                             // the end or none at all.
                             std::unique_ptr<BucketConfig> disk(new BucketConfig());
                             disk->LoadFromXML(document.GetRootElement(), nullptr, kConfigLoadRenumber);
                             return disk.release();
                         }));
}

bool CVManagerProxy::ChangeBucketPassword(int bucketID, const char* oldPassword, const char* password,
                                          bool encryptFilenames, VelmorArray<CStr, VNullMutex>* legacyKeys)
{
    return Propagate(__LINE__, Send(
                                   "mgr.ChangeBucketPassword", kCallTimeout,
                                   [&](VXRMethodCall* call) {
                                       call->AddParam("bucketID", bucketID);
                                       // A null password is left out, not sent as empty text as in
                                       // LoadConfig, so the service can tell "not given" from
                                       // "empty". The same goes for the new password and the
                                       // legacy keys below.
                                       if (oldPassword != nullptr) {
                                           call->AddParam("oldPassword", oldPassword);
                                       }
                                       if (password != nullptr) {
                                           call->AddParam("password", password);
                                       }
                                       call->AddParam("encryptFilenames", encryptFilenames);
                                       if (legacyKeys != nullptr) {
                                           // Lives only to the end of this block, while the call
                                           // is sent later, so AddParam must have finished with it
                                           // when it returns.
                                           VXRValue keys(legacyKeys);
                                           call->AddParam("legacyKeys", &keys);
                                       }
                                   },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

VelmorList<FoundBucketInfo, VNullMutex>* CVManagerProxy::GetBucketList()
{
    // The disks found come back as one XML text and become a list the caller owns. An empty list
    // is an answer; a failure is thrown.
    return Propagate(__LINE__,
                     Send(
                         "mgr.GetBucketList", kCallTimeout, [](VXRMethodCall*) {},
                         [&](VXRMethodResponse& response) {
                             return (ReadList<FoundBucketInfo, VelmorList<FoundBucketInfo, VNullMutex>>(response));
                         }));
}

void CVManagerProxy::DeleteBucket(BucketAccountType accountType, const char* name, const char* accessKey)
{
    // Names the disk by account type, name and key, not by the number of a configured one. The
    // refusal is thrown, so the caller must not take the disk as gone unless this returns.
    Propagate(__LINE__, Send(
                            "mgr.DeleteBucket", kCallTimeout,
                            [&](VXRMethodCall* call) {
                                call->AddParam("accountType", static_cast<int>(accountType));
                                call->AddParam("name", name);
                                call->AddParam("accessKey", accessKey);
                            },
                            [](VXRMethodResponse&) {}));
}

void CVManagerProxy::DeleteBackupVault(int bucketID, const char* backupGUID)
{
    // Throws on refusal as well, so a vault that could not be deleted is not dropped from the
    // caller's view as if it had been.
    Propagate(__LINE__, Send(
                            "mgr.DeleteBackupVault", kCallTimeout,
                            [&](VXRMethodCall* call) {
                                call->AddParam("bucketID", bucketID);
                                call->AddParam("backupGUID", backupGUID);
                            },
                            [](VXRMethodResponse&) {}));
}

void CVManagerProxy::CreateBackupVault(int bucketID)
{
    // Gives back no identifier; a caller that needs the new vault's GUID has to fetch the list
    // with GetBackupVaultList.
    Propagate(__LINE__,
              Send(
                  "mgr.CreateBackupVault", kCallTimeout,
                  [&](VXRMethodCall* call) { call->AddParam("bucketID", bucketID); }, [](VXRMethodResponse&) {}));
}

// With `startNewQuery` the service is asked to begin a query; without it the call only asks about
// one. The answer is read straight into the caller's `stats` before the result is known, so its
// contents count only when the method returns without an exception.
bool CVManagerProxy::AsyncQueryBackupStats(int bucketID, const char* backupGUID, bool startNewQuery, BackupStats& stats)
{
    return Propagate(__LINE__, Send(
                                   "mgr.AsyncQueryBackupStats", kCallTimeout,
                                   [&](VXRMethodCall* call) {
                                       call->AddParam("bucketID", bucketID);
                                       call->AddParam("backupGUID", backupGUID);
                                       call->AddParam("startNewQuery", startNewQuery);
                                   },
                                   [&](VXRMethodResponse& response) {
                                       response.GetObjectParam("stats", static_cast<VXRDirectlySerializable*>(&stats));
                                       return response.GetBoolParam("return");
                                   }));
}

bool CVManagerProxy::UpdateSubAccount(const char* password)
{
    // False is the service's answer, and a failed call throws, so a caller can tell a password
    // that was not accepted from one that never arrived.
    return Propagate(__LINE__, Send(
                                   "mgr.UpdateSubAccount", kCallTimeout,
                                   [&](VXRMethodCall* call) { call->AddParam("password", password); },
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

bool CVManagerProxy::IsSubAccountPasswordUpdatable()
{
    // Propagates so that a lost connection is not shown as "cannot be updated".
    return Propagate(__LINE__, Send(
                                   "mgr.IsSubAccountPasswordUpdatable", kCallTimeout, [](VXRMethodCall*) {},
                                   [&](VXRMethodResponse& response) { return response.GetBoolParam("return"); }));
}

void CVManagerProxy::BackupConfig()
{
    // Returns normally when the service refuses, so a caller cannot promise the user that a copy
    // of the settings exists.
    TransportOnly(__LINE__, Send(
                                "mgr.BackupConfig", kCallTimeout, [](VXRMethodCall*) {}, [](VXRMethodResponse&) {}));
}

// ---------------------------------------------------------------------------------------------
// The service-level settings file name

CStr GetLastConfigFileName()
{
    // A call to the service itself and not to a manager: it needs no proxy and sends no
    // objectHandle, so it also works before Create.
    try {
        VXRMethodCall call("GetLastConfigFileName");
        call.StartParams();
        call.EndParams();
        VXRMethodResponse response;
        Perform(&call, &response, kCallTimeout);
        return response.GetStringParam("return");
    } catch (CVException& e) {
        Report(3, ExceptionWarning, e, "Unable to get the name of the configuration file");
        // The text is meant to be shown. It is not empty and not a file name, so code that wants
        // to open the file must not use the result unchecked.
        return CStr("(Unable to get the name of the configuration file)");
    }
}
