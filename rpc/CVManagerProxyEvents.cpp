// CVManagerProxy, the event half: the "GetEvents" poll, the parse of the service's events into
// pending records, and their replay on the monitor's event sink.
//
// The events arrive as the "events" parameter, one element per event (the service's event
// queue writes them):
//
//     <event type="debugPrint">LINE</event>
//     <event type="configurationChanged"></event>
//     <event type="clearException">ACTIVITY</event>
//     <event type="exception"><type>KIND</type><exception>...</exception><description>TEXT</description></event>
//     <event type="backupFileList"><backupFileList bucketId="B" backupJobId="J" notifyParam="N">
//         <backupThreadSearchData .../><deletedFileList .../></backupFileList></event>
//     <event type="mapDrive"><mapping skipPrefix="S" port="P" localPath="L" localhostDriveMapping="0|1" /></event>
//     <event type="unmapDrive">PATH</event>
//     <event type="fileSync"><sync path="P" fse="E" fso="O" /></event>
//     <event type="refreshSyncFolderIcon"><sync path="P" /></event>
//     <event type="moveToTrashOrDelete"><data path="P" /></event>
//     <event type="showConfiguration"><configuration sc="N" /></event>
//
// Numbers are decimal; an absent attribute counts as its default (0, empty, "sc" 1).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "BackupThreadSearchData.h"
#include "CVManagerMonitorData.h"
#include "CVManagerProxy.h"
#include "CorvaneManagerEvents.h"
#include "DeletedFileList.h"
#include "DiskOperationReport.h"
#include "ICVLogger.h"
#include "VXRException.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VXRTransport.h"
#include "VelmorDebug.h"
#include "VelmorLogger.h"
#include "VelmorXML.h"

// Carries service events from one "GetEvents" answer to the monitor's sink in two stages that may
// run on different threads. PollForEvents sends the call, has ParseAndQueueEvents turn each usable
// element into a VProxiedEvent on m_PendingEvents, and only then lets FillMonitorData copy the
// live state into the monitor data. DispatchPendingEvents later takes the records off the front
// one by one, and ReplayEvent turns each into a sink call. The stages share the pending list and
// its lock, and a record belongs to exactly one holder at a time: the parse, the list, or the
// replay.
VProxiedEvent::~VProxiedEvent()
{
    delete exception;
    // Null for every type but backupFileList, and null again once ReplayEvent has handed the pair
    // to the sink, so these deletes free the pair only when it was never delivered.
    delete searchData;
    delete deletedFiles;
}

namespace {

const unsigned kPollTimeout = 60;

// A decimal number from a text; what does not parse reads as 0.
int ReadNumber(const char* text)
{
    // Parsing stops at the first character that is no digit: "12abc" gives 12, "abc" and a null
    // text give 0.
    return static_cast<int>(strtol(text != nullptr ? text : "", nullptr, 10));
}

// The default stands in only for an absent attribute. One that is present but unreadable still
// gives 0: with the default "1", a missing "sc" reads as 1, but sc="x" reads as 0.
int NumberAttribute(VXMLElement* element, const char* name, const char* defaultText)
{
    return ReadNumber(element->GetAttributeValue(name, defaultText));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Poll

bool CVManagerProxy::PollForEvents(long& lastLoggerModifiedTime, CVManagerMonitorData* data)
{
    try {
        VXRMethodCall call("GetEvents");
        call.StartParams();
        call.AddParam("optionalManagerHandle", static_cast<int>(m_ObjectHandle));
        call.AddParam("lastLoggerModifiedTime", lastLoggerModifiedTime);
        call.EndParams();
        VXRMethodResponse response;
        GetTransport()->Perform(&call, &response, kPollTimeout);

        // Events are queued before the live data is read, so a failure while filling the data
        // cannot lose them; the service does not keep them for another poll. An answer without
        // events passes null here, which the parse accepts.
        bool pending = ParseAndQueueEvents(response.GetElementForParamByName("events"));
        if (data != nullptr && response.ContainsParam("data")) {
            FillMonitorData(response, lastLoggerModifiedTime, data);
        }
        return pending;
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "");
        // Throws a new CVException copied from the caught one, after the trail entry was added, so
        // the caller gets the entry but not a more derived exception type.
        throw CVException(e);
    }
}

// The flags and reports are replaced on each call, while the optional fields further down keep
// their earlier value when the answer leaves them out. A failure halfway leaves the fields already
// written as they are.
void CVManagerProxy::FillMonitorData(VXRMethodResponse& response, long& lastLoggerModifiedTime,
                                     CVManagerMonitorData* data)
{
    // Owns the decoded value for the whole function; `live` refers into it, so it must not be
    // released earlier.
    std::unique_ptr<VXRValue> value(response.GetValueParam("data"));
    const VXRStruct& live = *value->GetCheckedStruct();

    // Taken only after the value has been fetched and its struct obtained, so a failure there
    // leaves `data` untouched. Held to the end, so a reader that takes the same mutex never sees
    // new flags beside old reports.
    VAutoMutex lock(&data->mutex);
    data->isActive = live.LookupBoolValue("isActive");
    data->isConfigured = live.LookupBoolValue("isConfigured");
    data->isOnline = live.LookupBoolValue("isOnline");

    // Emptied before the presence check below, so an answer without "operationReports" leaves no
    // reports rather than outdated ones.
    data->ClearOperationReports();
    delete data->pendingOperationReport;
    // Reset at once because the loop sets it only for a matching bucket; without this the pointer
    // would dangle after an answer that has no match.
    data->pendingOperationReport = nullptr;

    if (live.Lookup("operationReports") != nullptr) {
        VXRValueArray* reports = live.LookupArrayValue("operationReports");
        for (int i = 0; i < reports->Count(); ++i) {
            const VXRStruct& pair = *reports->GetAt(i)->GetCheckedStruct();
            int bucketID = pair.LookupIntValue("bucketID");
            // Held by a unique_ptr while it is read, so a throwing lookup frees it; release() then
            // passes it to the new pair.
            auto active = std::make_unique<OperationReport>();
            pair.LookupObjectValue("activeOperationReport", active.get());
            data->operationReports.PutRear(new OperationReportPair(bucketID, active.release()));
            // Only the bucket named by `data->pendingBucketID` gets its pending report read. With
            // pendingBucketID 7 and pairs for buckets 3 and 7, both active reports are appended,
            // but only bucket 7's pending report is kept.
            if (bucketID == data->pendingBucketID) {
                auto pending = std::make_unique<OperationReport>();
                pair.LookupObjectValue("pendingOperationReport", pending.get());
                // Matters when two pairs carry the same bucket ID: the later report replaces the
                // earlier one without leaking it.
                delete data->pendingOperationReport;
                data->pendingOperationReport = pending.release();
            }
        }
    }

    if (live.Lookup("nextBackupJobName") != nullptr) {
        data->nextBackupJobName = live.LookupStringValue("nextBackupJobName");
    }
    if (live.Lookup("nextBackupJobSchedule") != nullptr) {
        data->nextBackupJobSchedule = live.LookupBoolValue("nextBackupJobSchedule");
    }
    if (live.Lookup("nextBackupJobTime") != nullptr) {
        data->nextBackupJobTime = live.LookupInt64Value("nextBackupJobTime");
    }
    if (live.Lookup("serverTime") != nullptr) {
        data->serverTime = live.LookupInt64Value("serverTime");
    }
    if (live.Lookup("lastBackupLogEntry") != nullptr) {
        // `kept` below is a reference to the chosen pointer in `data`, so the delete and the
        // assignment act on that field itself. The choice compares the first seven characters of
        // the result: any text beginning with "RESTORE" goes to the restore entry, everything else
        // to the backup entry, and the other entry is left alone.
        auto run = std::make_unique<BackupLog>(BackupLogFromVXRStruct(*live.LookupStructValue("lastBackupLogEntry")));
        // The service reports a restore that ended after the last backup in the same place.
        BackupLog*& kept = strncmp(run->result, "RESTORE", strlen("RESTORE")) == 0 ? data->lastRestoreLogEntry
                                                                                   : data->lastBackupLogEntry;
        delete kept;
        kept = run.release();
    }
    // An unconfigured service sends no logger time: the caller's stays, and the poll answers.
    if (live.Lookup("lastLoggerModifiedTime") != nullptr) {
        // Writes into the caller's variable, which PollForEvents sends as a parameter, so a caller
        // that passes the same variable again tells the service the time of its last answer.
        lastLoggerModifiedTime = live.LookupInt64Value("lastLoggerModifiedTime");
    }
}

// ---------------------------------------------------------------------------------------------
// Parse

bool CVManagerProxy::ParseAndQueueEvents(VXMLElement* events)
{
    // A null element is not an error: nothing is parsed, and the result still reports records left
    // from earlier polls.
    if (events != nullptr) {
        for (VXMLElement* element = events->children.BeginIteration(); element != nullptr;
             element = events->children.NextItem(element)) {
            if (!ParseEvent(element)) {
                // The rest of this batch is dropped: the service has already let go of it.
                events->children.CancelIteration();
                break;
            }
        }
    }
    // Counts the whole list, not just this batch, so the answer can be true even when every
    // element of the batch was dropped.
    return m_PendingEvents.Count() > 0;
}

// The result tells whether to go on with the batch, not whether a record was queued: a dropped
// element also returns true. For debugPrint, an exception without a description, then unmapDrive,
// only the debugPrint is queued; were the middle one a backupFileList without its deletedFileList,
// both others would be.
bool CVManagerProxy::ParseEvent(VXMLElement* element)
{
    // Until it is released to the list at the end, the record is owned here, so every early return
    // deletes it along with whatever was already attached.
    auto record = std::make_unique<VProxiedEvent>();
    record->typeName = element->GetAttributeValue("type", "");
    const CStr& type = record->typeName;

    // The element an event's content lives in; an event without it is dropped.
    auto content = [&](const char* name) -> VXMLElement* {
        VXMLElement* child = element->GetChildByName(name);
        if (child == nullptr) {
            VELMOR_DEBUG_PRINT(2, "Invalid %s event from service; %s missing.", (const char*)type, name);
        }
        return child;
    };

    if (type == "debugPrint" || type == "unmapDrive") {
        record->text = element->GetData();
    } else if (type == "configurationChanged") {
        // No content.
    } else if (type == "clearException") {
        record->number = ReadNumber(element->GetData());
    } else if (type == "exception") {
        VXMLElement* kind = element->GetChildByName("type");
        VXMLElement* document = element->GetChildByName("exception");
        VXMLElement* description = element->GetChildByName("description");
        // Names the first absent part in the order type, exception, description; null means all
        // three are there.
        const char* missing = kind == nullptr          ? "type"
                              : document == nullptr    ? "exception"
                              : description == nullptr ? "description"
                                                       : nullptr;
        if (missing != nullptr) {
            VELMOR_DEBUG_PRINT(2, "Invalid exception from service; %s missing.", missing);
            return false;
        }
        try {
            // Decoded before the record is queued, so a queued "exception" record always has a
            // non-null exception, which ReplayEvent dereferences without a check.
            record->exception = new CVException(VXRException(document));
        } catch (CVException& e) {
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Invalid exception from service; exception unreadable.");
            return false;
        }
        record->number = ReadNumber(kind->GetData());
        record->text = description->GetData();
    } else if (type == "backupFileList") {
        VXMLElement* list = content("backupFileList");
        if (list == nullptr) {
            return true;
        }
        VXMLElement* searchElement = list->GetChildByName("backupThreadSearchData");
        VXMLElement* deletedElement = list->GetChildByName("deletedFileList");
        if (searchElement == nullptr || deletedElement == nullptr) {
            VELMOR_DEBUG_PRINT(2, "Invalid backupFileList event from service; %s missing.",
                               searchElement == nullptr ? "backupThreadSearchData" : "deletedFileList");
            return true;
        }
        // The IDs must be read before the deleted-file list is built, since its constructor takes
        // them from the record.
        record->bucketID = NumberAttribute(list, "bucketId", "0");
        record->backupJobID = NumberAttribute(list, "backupJobId", "0");
        record->notifyParam = NumberAttribute(list, "notifyParam", "0");
        try {
            // Stored in the record before loading, so that a throwing LoadFromXML leaves the
            // object to the record's destructor. The deleted-file list below follows the same
            // order.
            record->searchData = new BackupThreadSearchData(nullptr, false);
            record->searchData->LoadFromXML(searchElement);
            record->deletedFiles = new DeletedFileList(record->bucketID, record->backupJobID);
            record->deletedFiles->LoadFromXML(deletedElement);
        } catch (CVException& e) {
            // The record (and what it holds so far) goes; the batch goes on.
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Invalid backupFileList event from service");
            return true;
        }
    } else if (type == "mapDrive") {
        VXMLElement* mapping = content("mapping");
        if (mapping == nullptr) {
            return true;
        }
        record->skipPrefix = mapping->GetAttributeValue("skipPrefix", "");
        record->port = NumberAttribute(mapping, "port", "0");
        record->localPath = mapping->GetAttributeValue("localPath", "");
        // Only the number 1 means true; "0", "2" and "true" all give false.
        record->localhostDriveMapping = NumberAttribute(mapping, "localhostDriveMapping", "0") == 1;
    } else if (type == "fileSync") {
        VXMLElement* sync = content("sync");
        if (sync == nullptr) {
            return true;
        }
        record->syncPath = sync->GetAttributeValue("path", "");
        record->entity = NumberAttribute(sync, "fse", "0");
        record->operation = NumberAttribute(sync, "fso", "0");
    } else if (type == "refreshSyncFolderIcon") {
        VXMLElement* sync = content("sync");
        if (sync == nullptr) {
            return true;
        }
        record->iconPath = sync->GetAttributeValue("path", "");
    } else if (type == "moveToTrashOrDelete") {
        VXMLElement* item = content("data");
        if (item == nullptr) {
            return true;
        }
        record->text = item->GetAttributeValue("path", "");
    } else if (type == "showConfiguration") {
        VXMLElement* page = content("configuration");
        if (page == nullptr) {
            return true;
        }
        record->number = NumberAttribute(page, "sc", "1");
    } else {
        VELMOR_DEBUG_PRINT(4, "Unknown service event type received: %s", (const char*)type);
        return true;
    }
    // Ownership passes to the list. Since a replay holds the list's lock throughout, an append
    // from another thread waits here until that replay has ended.
    m_PendingEvents.PutRear(record.release());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Replay

void CVManagerProxy::DispatchPendingEvents()
{
    // The list's own lock (recursive), held for the whole replay.
    struct ListLock {
        // Declared before DispatchingScope, so it is destroyed after it: m_Dispatching is cleared
        // while the lock is still held, and another thread cannot see the flag set by a finished
        // replay.
        explicit ListLock(const VelmorList<VProxiedEvent, VFastMutex>& list) : held(list) { held.Lock(); }
        ~ListLock() { held.Unlock(); }
        const VelmorList<VProxiedEvent, VFastMutex>& held;
    } lock(m_PendingEvents);
    // Another thread would still be waiting for the lock, so the flag can be found set only by a
    // nested call on the same thread, for instance from a sink operation that runs this method
    // again. The recursive lock lets such a call get this far.
    if (m_Dispatching) {
        // A replay further up this thread's stack finishes the list.
        return;
    }
    // Cleared also when a sink operation throws something other than a CVException, so that
    // later replays are not refused for good.
    struct DispatchingScope {
        explicit DispatchingScope(bool& flag) : set(flag) { set = true; }
        ~DispatchingScope() { set = false; }
        bool& set;
    } dispatching(m_Dispatching);
    // Lives for one pass only: three "configurationChanged" records in one pass give one sink
    // call, and another one in a later pass is reported again.
    bool configurationReported = false;
    // Records are taken one by one, so one queued while a sink operation runs on this thread is
    // replayed in this pass too, and each is deleted exactly once.
    while (VProxiedEvent* taken = m_PendingEvents.RemoveFirst()) {
        // Already off the list and owned here, so the record is deleted even if an exception other
        // than CVException leaves the loop; the records behind it then stay queued for the next
        // replay.
        std::unique_ptr<VProxiedEvent> record(taken);
        try {
            ReplayEvent(record.get(), configurationReported);
        } catch (CVException& e) {
            e.AddStackTrace(kTrailSource, __LINE__, "");
            VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", "Error");
        }
    }
}

void CVManagerProxy::ReplayEvent(VProxiedEvent* record, bool& configurationReported)
{
    const CStr& type = record->typeName;
    // Without a sink the records are still taken and deleted by the caller, so the list does not
    // grow.
    if (m_Events == nullptr) {
        return;
    }
    if (type == "debugPrint") {
        m_Events->OnDebugPrint(record->text);
    } else if (type == "configurationChanged") {
        if (!configurationReported) {
            // Set before the call, so a sink that throws here is not called again for this event
            // type in the same pass.
            configurationReported = true;
            m_Events->OnConfigurationChanged();
        }
    } else if (type == "clearException") {
        m_Events->OnClearException(record->number);
    } else if (type == "exception") {
        m_Events->OnException(static_cast<ExceptionType>(record->number), *record->exception, record->text);
    } else if (type == "backupFileList") {
        // The sink owns both lists from the call on.
        BackupThreadSearchData* searchData = record->searchData;
        DeletedFileList* deletedFiles = record->deletedFiles;
        // Both pointers are cleared before the call, not after: if the sink throws, the record's
        // destructor would otherwise delete objects the sink already owns.
        record->searchData = nullptr;
        record->deletedFiles = nullptr;
        m_Events->OnBackupFileList(searchData, deletedFiles, record->bucketID, record->backupJobID,
                                   record->notifyParam);
    } else if (type == "mapDrive") {
        m_Events->OnMapDrive(record->skipPrefix, record->port, record->localPath, record->localhostDriveMapping);
    } else if (type == "unmapDrive") {
        m_Events->OnUnmapDrive(record->text);
    } else if (type == "fileSync") {
        m_Events->OnFileSync(record->syncPath, static_cast<FileSystemEntity>(record->entity),
                             static_cast<FileSystemOperation>(record->operation));
    } else if (type == "refreshSyncFolderIcon") {
        m_Events->OnRefreshSyncFolderIcon(record->iconPath);
    } else if (type == "moveToTrashOrDelete") {
        m_Events->OnMoveToTrashOrDelete(record->text);
    } else if (type == "showConfiguration") {
        m_Events->OnShowConfiguration(static_cast<ShowableConfiguration>(record->number));
    } else {
        // ParseEvent queues only types it knows, so this branch is reached only if a type is added
        // there without a matching case here.
        VELMOR_DEBUG_PRINT(4, "Unknown service event type pending: %s", (const char*)type);
    }
}
