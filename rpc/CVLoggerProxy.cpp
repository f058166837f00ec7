// CVLoggerProxy: "logger." calls and the parsing of their XML answers.
#include "CVLoggerProxy.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "CVException.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VelmorDebug.h"
#include "VelmorXML.h"

namespace {

// Turns each logger operation into one blocking remote call and, for the loads and the file
// enumeration, rebuilds records from the XML text that comes back. Create obtains a handle, the
// later calls send it first as objectHandle, and the destructor gives it back. The XML operations
// share one path: Perform sends, ParseReturnedDocument makes a tree of the "return" text, and the
// tree is copied into new objects which the caller must delete. The handle is the only state kept
// from one call to the next.
const unsigned kCallTimeout = 60;
// The monitor's proxies share one source name on their trail entries.
const char* const kTrailSource = "CVManagerProxy";

// Sends the call named `method` with the handle (when one is given) and the parameters that
// `addParams` appends, and fills `response`.
template <class F> void Perform(const char* method, const int32_t* handle, VXRMethodResponse& response, F addParams)
{
    VXRMethodCall call(method);
    call.StartParams();
    // Null only for logger.Create, which runs before a handle exists.
    if (handle != nullptr) {
        call.AddParam("objectHandle", static_cast<int>(*handle));
    }
    addParams(call);
    call.EndParams();
    GetTransport()->Perform(&call, &response, kCallTimeout);
}

void NoParams(VXRMethodCall&) {}

// Parses the "return" text of `response` into `document`; an unreadable text throws
// xXMLParseFailed with `format` and the parser's error. Returns the root (null for none).
VXMLElement* ParseReturnedDocument(VXRMethodResponse& response, VXMLDoc& document, const char* format)
{
    CStr text = response.GetStringParam("return");
    if (!document.ParseDocument(text, true)) {
        CV_THROW_FORMAT(xXMLParseFailed, format, document.GetErrorString());
    }
    return document.GetRootElement();
}

OperationLog* ReadOperationLog(VXRMethodResponse& response, const char* format)
{
    // Kept in this scope because root, which comes from it, is still read after the parsing helper
    // has returned.
    VXMLDoc document;
    VXMLElement* root = ParseReturnedDocument(response, document, format);
    // Freed here if LoadFromXML throws; release passes it to the caller only when filled. A null
    // root is handed on as it is.
    std::unique_ptr<OperationLog> log(new OperationLog());
    log->LoadFromXML(root);
    return log.release();
}

const char* Attribute(VXMLElement* element, const char* name)
{
    return element->GetAttributeValue(name, "");
}

int32_t Number(VXMLElement* element, const char* name)
{
    // strtol stops at the first character that is no digit and gives 0 for empty text, so "12x"
    // reads as 12 and a missing attribute as 0.
    return static_cast<int32_t>(strtol(Attribute(element, name), nullptr, 10));
}

// For values beyond 32 bits: a backupFileSize of 5000000000 would not survive Number.
int64_t Number64(VXMLElement* element, const char* name)
{
    return static_cast<int64_t>(strtoll(Attribute(element, name), nullptr, 10));
}

// Copies at most room - 1 bytes and terminates the field.
void CutText(char* field, size_t room, const char* text)
{
    // With room 64, at most 63 bytes are copied. strncpy writes no terminator when the text fills
    // its limit, so the last byte has to be zero already.
    memset(field, 0, room);
    strncpy(field, text, room - 1);
}

}  // namespace

// startTime is read at 64 bits and then narrowed: an arriving -2147483648 becomes 2147483648, the
// first second past the signed 32-bit range, while a positive value stays the same.
BackupLog BackupLogFromXMLElement(VXMLElement* entry)
{
    BackupLog record;
    record.backupID = Number(entry, "backupID");
    // The service writes the second as a signed 32-bit number: a date after January 2038
    // arrives negative and is the same second read as unsigned.
    record.startTime = static_cast<uint32_t>(Number64(entry, "startTime"));
    record.duration = Number(entry, "duration");
    CutText(record.bucket, sizeof(record.bucket), Attribute(entry, "bucket"));
    record.totalFileCount = Number(entry, "totalFileCount");
    record.totalBackupSize = Number64(entry, "totalBackupSize");
    record.backupFileCount = Number(entry, "backupFileCount");
    record.backupFileSize = Number64(entry, "backupFileSize");
    record.errorCount = Number(entry, "errorCount");
    CutText(record.result, sizeof(record.result), Attribute(entry, "result"));
    CutText(record.jobName, sizeof(record.jobName), Attribute(entry, "jobName"));
    return record;
}

CVLoggerProxy* CVLoggerProxy::Create()
{
    try {
        VXRMethodResponse response;
        Perform("logger.Create", nullptr, response, NoParams);
        return new CVLoggerProxy(response.GetIntParam("objectHandle"));
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "");
        // Throws a copy that carries the trail entry just added.
        throw CVException(e);
    }
}

CVLoggerProxy::CVLoggerProxy(int32_t handle) : objectHandle(handle) {}

CVLoggerProxy::~CVLoggerProxy()
{
    // An exception leaving a destructor would end the program, so a CVException stops here.
    try {
        VXRMethodResponse response;
        Perform("logger.Delete", &objectHandle, response, NoParams);
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "");
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", "Error");
    }
}

int64_t CVLoggerProxy::GetLastModifiedTime()
{
    try {
        VXRMethodResponse response;
        Perform("logger.GetLastModifiedTime", &objectHandle, response, NoParams);
        return response.GetIntParam("return");
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "%s", "XML-RPC error");
        return 0;
    }
}

FoundFileList* CVLoggerProxy::EnumerateOperationLogFiles()
{
    VXRMethodResponse response;
    Perform("logger.EnumerateOperationLogFiles", &objectHandle, response, NoParams);
    VXMLDoc document;
    VXMLElement* root = ParseReturnedDocument(response, document, "Error parsing operation log: %s");
    std::unique_ptr<FoundFileList> files(new FoundFileList());
    // An answer without a root is an empty list, not a failure. Children are taken in document
    // order and their element names are not checked.
    if (root != nullptr) {
        for (VXMLElement* child = root->children.BeginIteration(); child != nullptr;
             child = root->children.NextItem(child)) {
            // Held by a smart pointer until it is filled, so a LoadFromXML that throws leaks
            // neither this file nor the list built so far.
            std::unique_ptr<VFoundFile> file(new VFoundFile());
            file->LoadFromXML(child);
            files->PutRear(file.release());
        }
    }
    return files.release();
}

OperationLog* CVLoggerProxy::LoadOperationLog(const char* fileName)
{
    VXRMethodResponse response;
    // A null file name travels as empty text.
    Perform("logger.LoadOperationLog", &objectHandle, response,
            [fileName](VXRMethodCall& call) { call.AddParam("filename", fileName != nullptr ? fileName : ""); });
    return ReadOperationLog(response, "Error parsing operation log: %s");
}

BackupLogList* CVLoggerProxy::LoadBackupLog()
{
    VXRMethodResponse response;
    Perform("logger.LoadBackupLog", &objectHandle, response, NoParams);
    VXMLDoc document;
    VXMLElement* root = ParseReturnedDocument(response, document, "Unable to parse backup log: %s");
    std::unique_ptr<BackupLogList> records(new BackupLogList());
    if (root != nullptr) {
        for (VXMLElement* child = root->children.BeginIteration(); child != nullptr;
             child = root->children.NextItem(child)) {
            std::unique_ptr<BackupLog> record(new BackupLog(BackupLogFromXMLElement(child)));
            records->PutRear(record.release());
        }
    }
    return records.release();
}

OperationLog* CVLoggerProxy::LoadBackupOperationLog(int runId)
{
    VXRMethodResponse response;
    // The run's number travels under the name backupJobID, which the service reads.
    Perform("logger.LoadBackupOperationLog", &objectHandle, response,
            [runId](VXRMethodCall& call) { call.AddParam("backupJobID", runId); });
    return ReadOperationLog(response, "Error parsing backup operation log: %s");
}
