// BackupJobOracleProxy: "bjo." calls.
#include "BackupJobOracleProxy.h"

#include <memory>

#include "CVException.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VelmorDebug.h"

namespace {

// Passed to the transport with every call, so it bounds each blocking operation, the constructor
// and the destructor included.
const unsigned kCallTimeout = 60;
const char* const kTrailSource = "BackupSelectionProxy";

// Closes the parameter list and performs the call, so a caller adds its parameters after
// StartParams and before coming here; the transport's exception passes through, and `response` is
// read only after a normal return.
void Send(VXRMethodCall& call, VXRMethodResponse& response)
{
    call.EndParams();
    GetTransport()->Perform(&call, &response, kCallTimeout);
}

// Runs `send`; a failure gets a trail entry and is rethrown as a copy.
template <class F> auto WithTrail(int line, F send) -> decltype(send())
{
    try {
        return send();
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, line, "");
        throw CVException(e);
    }
}

// A call of `method` on the oracle with no further parameters.
void CallPlain(const char* method, int32_t handle, VXRMethodResponse& response)
{
    VXRMethodCall call(method);
    call.StartParams();
    call.AddParam("objectHandle", static_cast<int>(handle));
    Send(call, response);
}

}  // namespace

BackupJobOracleProxy::BackupJobOracleProxy(BackupJobConfig* job) : objectHandle(-1)
{
    // Owned from the first line, so the settings are deleted on the throwing paths too. If the
    // lambda throws, the constructor does not complete and the destructor never runs, so no
    // "bjo.Delete" goes out for the handle -1.
    std::unique_ptr<BackupJobConfig> owned(job);
    objectHandle = WithTrail(__LINE__, [&] {
        if (!owned) {
            CV_THROW(xAssertFailed, "NULL != configuration");
        }
        VXRMethodCall call("bjo.Create");
        call.StartParams();
        CStr configuration = owned->SaveToXMLString();
        call.AddParam("configuration", configuration.GetString());
        // The settings are already serialized into `configuration`, so they need not stay in
        // memory while the network call runs.
        owned.reset();
        VXRMethodResponse response;
        Send(call, response);
        return static_cast<int32_t>(response.GetIntParam("objectHandle"));
    });
}

BackupJobOracleProxy::~BackupJobOracleProxy()
{
    // A destructor is noexcept by default, so a CVException that escaped here would end the
    // process; the failure is therefore reported and does not go through WithTrail.
    try {
        VXRMethodResponse response;
        CallPlain("bjo.Delete", objectHandle, response);
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", "Error");
    }
}

void BackupJobOracleProxy::StartBackupEnumeration(BackupDirectoryConfig* folder, bool countTypes)
{
    WithTrail(__LINE__, [&] {
        if (folder == nullptr) {
            CV_THROW(xAssertFailed, "NULL != configuration");
        }
        VXRMethodCall call("bjo.StartBackupEnumeration");
        call.StartParams();
        call.AddParam("objectHandle", static_cast<int>(objectHandle));
        CStr configuration = folder->SaveToXMLString();
        call.AddParam("configuration", configuration.GetString());
        call.AddParam("count", countTypes);
        VXRMethodResponse response;
        Send(call, response);
    });
}

void BackupJobOracleProxy::CancelBackupEnumeration()
{
    WithTrail(__LINE__, [&] {
        VXRMethodResponse response;
        CallPlain("bjo.CancelBackupEnumeration", objectHandle, response);
    });
}

void BackupJobOracleProxy::GetEnumerationCounts(int& count, int64_t& size)
{
    WithTrail(__LINE__, [&] {
        VXRMethodResponse response;
        CallPlain("bjo.GetEnumerationCounts", objectHandle, response);
        // Both answers are read before either output is assigned: if reading "size" throws,
        // `count` keeps the caller's value as well.
        int answeredCount = response.GetIntParam("count");
        int64_t answeredSize = response.GetInt64Param("size");
        count = answeredCount;
        size = answeredSize;
    });
}

bool BackupJobOracleProxy::BackupEnumerationActive()
{
    return WithTrail(__LINE__, [&] {
        VXRMethodResponse response;
        CallPlain("bjo.BackupEnumerationActive", objectHandle, response);
        return response.GetBoolParam("return");
    });
}
