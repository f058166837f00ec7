// BackupSelectionProxy: "backupsel." calls, the queue of think answers and the replay of their
// events on the monitor's view.
#include "BackupSelectionProxy.h"

#include <cstdlib>
#include <cstring>

#include "CVException.h"
#include "VFoundBackupFileList.h"
#include "VXRMethodCall.h"
#include "VXRTransport.h"
#include "VXRValue.h"
#include "VelmorDebug.h"
#include "VelmorStringArray.h"

namespace {

const unsigned kCallTimeout = 60;
const char* const kTrailSource = "BackupSelectionProxy";

// Builds and performs one call. The object handle goes first when there is one; "backupsel.Create"
// passes null because no service-side object exists yet. `addParams` runs between StartParams and
// EndParams and must only add parameters. A transport failure passes through as CVException, and
// each caller decides whether to rethrow or report it.
template <class F> void Perform(const char* method, const int32_t* handle, VXRMethodResponse& response, F addParams)
{
    VXRMethodCall call(method);
    call.StartParams();
    if (handle != nullptr) {
        call.AddParam("objectHandle", static_cast<int>(*handle));
    }
    addParams(call);
    call.EndParams();
    GetTransport()->Perform(&call, &response, kCallTimeout);
}

void NoParams(VXRMethodCall&) {}

void AddTrail(CVException& e, int line)
{
    e.AddStackTrace(kTrailSource, line, "");
}

void ReportError(const CVException& e)
{
    VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", "Error");
}

// A call whose failure is reported and not thrown.
template <class F> void Reported(int line, const char* method, int32_t handle, F addParams)
{
    // The response is dropped: an action's visible effect comes later, as events that
    // ThinkBackground fetches. Only CVException is caught here, so other exception types still
    // reach the caller.
    try {
        VXRMethodResponse response;
        Perform(method, &handle, response, addParams);
    } catch (CVException& e) {
        AddTrail(e, line);
        ReportError(e);
    }
}

// Turns a null text into an empty one, so the service receives the parameter in either case and
// cannot tell the two apart.
const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

// The struct content of an event: its child "struct".
void ReadEventStruct(VXMLElement* event, const char* type, VXRStruct& out)
{
    VXMLElement* structElement = event->GetChildByName("struct");
    if (structElement == nullptr) {
        CV_THROW_FORMAT(xXMLParseFailed, "event %s has no struct", type);
    }
    out.DeserializeFrom(structElement);
}

// The decimal content of an event.
int ReadEventNumber(VXMLElement* event)
{
    // strtol stops at the first character that does not belong to the number and gives 0 when
    // there is none: "12" reads as 12, and text such as "x" reads as 0 without an error.
    return static_cast<int>(strtol(event->GetData(), nullptr, 10));
}

// Turns one event into one call on the view, chosen by comparing the "type" attribute with each
// operation name. Struct contents are read into `value`, and enum values travel as integers that
// are cast back, so the numbers must mean the same on both sides. A new view operation needs a
// branch here, or its event ends in the xNotSupported throw at the bottom.
void ReplayEvent(VXMLElement* event, IBackupSelectionView* view)
{
    // An event without the attribute gets the empty type, which matches no branch and so counts as
    // unknown.
    CStr typeText(event->GetAttributeValue("type", ""));
    const char* type = typeText.GetString();
    VXRStruct value;
    if (strcmp(type, "AddFolderTreeNode") == 0) {
        ReadEventStruct(event, type, value);
        view->AddFolderTreeNode(value.LookupIntValue("nodeID"), value.LookupIntValue("parent"),
                                static_cast<BackupNodeType>(value.LookupIntValue("type")),
                                value.LookupStringValue("name"), value.LookupStringValue("path"),
                                value.LookupBoolValue("placeholder"),
                                static_cast<BackupNodeCheckState>(value.LookupIntValue("checkState")),
                                static_cast<FolderIconType>(value.LookupIntValue("folderType")),
                                value.LookupStringValue("data"));
    } else if (strcmp(type, "ExpandDefaultTreeNode") == 0) {
        view->ExpandDefaultTreeNode();
    } else if (strcmp(type, "SelectTreeNode") == 0) {
        ReadEventStruct(event, type, value);
        view->SelectTreeNode(value.LookupIntValue("nodeID"));
    } else if (strcmp(type, "SetBackupView") == 0) {
        view->SetBackupView(static_cast<BackupViewType>(ReadEventNumber(event)));
    } else if (strcmp(type, "SetBackupOptionsIncludeType") == 0) {
        ReadEventStruct(event, type, value);
        view->SetBackupOptionsIncludeType(static_cast<IncludeTypeSetting>(value.LookupIntValue("includeType")),
                                          value.LookupBoolValue("includeSubdirs"));
    } else if (strcmp(type, "SetBackupOptionsExcludeFolder") == 0) {
        // Just the number 1 excludes the folder; 0, another number or text without a number means
        // not excluded.
        view->SetBackupOptionsExcludeFolder(ReadEventNumber(event) == 1);
    } else if (strcmp(type, "SetBackupOptionsNetworkShareLogin") == 0) {
        ReadEventStruct(event, type, value);
        view->SetBackupOptionsNetworkShareLogin(value.LookupStringValue("username"),
                                                value.LookupStringValue("password"));
    } else if (strcmp(type, "SetBackupOptionsExcludedReason") == 0) {
        view->SetBackupOptionsExcludedReason(static_cast<BackupNodeCheckState>(ReadEventNumber(event)));
    } else if (strcmp(type, "SetFolderTreeNodeCheckState") == 0) {
        ReadEventStruct(event, type, value);
        view->SetFolderTreeNodeCheckState(value.LookupIntValue("nodeID"),
                                          static_cast<BackupNodeCheckState>(value.LookupIntValue("checkState")));
    } else if (strcmp(type, "AddFile") == 0) {
        ReadEventStruct(event, type, value);
        view->AddFile(value.LookupStringValue("filename"), value.LookupInt64Value("size"),
                      static_cast<BackupFileIncludeState>(value.LookupIntValue("checkState")));
    } else if (strcmp(type, "AddFiles") == 0) {
        VXMLElement* structElement = event->GetChildByName("struct");
        if (structElement == nullptr) {
            CV_THROW_FORMAT(xXMLParseFailed, "event %s has no struct", type);
        }
        // This struct is a file list with its own reader, so it bypasses `value`. The list lives
        // on the stack and ends with this branch: the view must copy what it wants to keep.
        VFoundBackupFileList files;
        files.DeserializeFrom(structElement);
        view->AddFiles(files);
    } else if (strcmp(type, "ClearFileList") == 0) {
        view->ClearFileList();
    } else if (strcmp(type, "SetFileCheckState") == 0) {
        ReadEventStruct(event, type, value);
        view->SetFileCheckState(value.LookupStringValue("filename"),
                                static_cast<BackupFileIncludeState>(value.LookupIntValue("checkState")));
    } else if (strcmp(type, "UpdateFileTypeCount") == 0) {
        ReadEventStruct(event, type, value);
        VelmorStringArray extensions(50, 25);
        value.LookupValue("list")->GetCheckedCStrArray(&extensions);
        view->UpdateFileTypeCount(value.LookupStringValue("filename"), value.LookupIntValue("count"),
                                  value.LookupInt64Value("size"), &extensions);
    } else if (strcmp(type, "UpdateFileTypeChecked") == 0) {
        ReadEventStruct(event, type, value);
        view->UpdateFileTypeChecked(value.LookupStringValue("filename"),
                                    static_cast<FileTypeCheckState>(value.LookupIntValue("checkState")));
    } else if (strcmp(type, "ClearTypesList") == 0) {
        view->ClearTypesList();
    } else if (strcmp(type, "CollapseToPlaceholder") == 0) {
        view->CollapseToPlaceholder(ReadEventNumber(event));
    } else if (strcmp(type, "DisplayErrorMessage") == 0) {
        ReadEventStruct(event, type, value);
        view->DisplayErrorMessage(value.LookupStringValue("message"), value.LookupStringValue("name"));
    } else {
        CV_THROW_FORMAT(xNotSupported, "event %s unknown", type);
    }
}

}  // namespace

// Makes the service-side object first and the local one second: the proxy exists only once there
// is a handle to give it. The exception is copied after the trail entry was added, so the entry
// travels with it.
BackupSelectionProxy* BackupSelectionProxy::Create()
{
    try {
        VXRMethodResponse response;
        Perform("backupsel.Create", nullptr, response, NoParams);
        return new BackupSelectionProxy(response.GetIntParam("objectHandle"));
    } catch (CVException& e) {
        AddTrail(e, __LINE__);
        throw CVException(e);
    }
}

// Makes no call and just adopts the handle. The destructor will send "backupsel.Delete" for it, so
// two proxies must not share one handle. With `view` null, ThinkForeground does nothing until
// Init.
BackupSelectionProxy::BackupSelectionProxy(int32_t handle) : objectHandle(handle), view(nullptr), replaying(false) {}

BackupSelectionProxy::~BackupSelectionProxy()
{
    Reported(__LINE__, "backupsel.Delete", objectHandle, NoParams);
    VAutoMutex scope(&queueMutex);
    queuedAnswers.clear();
}

void BackupSelectionProxy::OnFile(const char*, VFoundFile*, BackupFileIncludeState, bool&)
{
    CV_THROW(xNotSupported, "Should not be called in the proxy.");
}

void BackupSelectionProxy::OnDirectory(const char*, VFoundFile*, BackupFileIncludeState, bool&)
{
    CV_THROW(xNotSupported, "Should not be called in the proxy.");
}

void BackupSelectionProxy::Init(IBackupSelectionView* givenView, BackupJobConfig* job, VelmorStringArray* mountPaths,
                                const char* systemUsername)
{
    // Both are owned before anything can throw, so every way out of this method deletes them, the
    // failed assertion included.
    std::unique_ptr<BackupJobConfig> ownedJob(job);
    std::unique_ptr<VelmorStringArray> ownedPaths(mountPaths);
    // Set ahead of the call, so the view stays in place even when Init throws.
    view = givenView;
    try {
        if (!ownedJob) {
            CV_THROW(xAssertFailed, "NULL != configuration");
        }
        CStr configuration = ownedJob->SaveToXMLString();
        // The service splits the text at every "|".
        CStr joined;
        // Two paths "/a" and "/b" travel as "/a|/b"; the separator goes in before each path but
        // the first. A null entry becomes an empty part, giving "/a||/b" for one in the middle, so
        // the positions of the others are kept. A null array skips the loop and leaves the text
        // empty.
        for (int i = 0; ownedPaths && i < ownedPaths->Count(); ++i) {
            const CStr* path = ownedPaths->GetAt(i);
            if (i > 0) {
                joined += "|";
            }
            joined += path != nullptr ? path->GetString() : "";
        }
        VXRMethodResponse response;
        Perform("backupsel.Init", &objectHandle, response, [&](VXRMethodCall& call) {
            call.AddParam("configuration", configuration.GetString());
            call.AddParam("mountPaths", joined.GetString());
            call.AddParam("systemUsername", Text(systemUsername));
        });
    } catch (CVException& e) {
        AddTrail(e, __LINE__);
        throw CVException(e);
    }
}

BackupJobConfig* BackupSelectionProxy::CreateBackupJobConfig()
{
    try {
        VXRMethodResponse response;
        Perform("backupsel.CreateBackupJobConfig", &objectHandle, response, NoParams);
        CStr text = response.GetStringParam("configuration");
        return BackupJobConfig::CreateFromXML(text, nullptr, 0);
    } catch (CVException& e) {
        AddTrail(e, __LINE__);
        throw CVException(e);
    }
}

// Like the other user actions below, this sends the change and returns without a result; the view
// is not touched until an answer with the resulting events is fetched by ThinkBackground and
// replayed by ThinkForeground.
void BackupSelectionProxy::ExpandPlaceholderParent(int nodeID)
{
    Reported(__LINE__, "backupsel.ExpandPlaceholderParent", objectHandle,
             [&](VXRMethodCall& call) { call.AddParam("nodeID", nodeID); });
}

void BackupSelectionProxy::ExpandPath(const char* path)
{
    Reported(__LINE__, "backupsel.ExpandPath", objectHandle,
             [&](VXRMethodCall& call) { call.AddParam("path", Text(path)); });
}

void BackupSelectionProxy::OnSelectedNodeChanged(int nodeID, bool refreshFileList)
{
    Reported(__LINE__, "backupsel.OnSelectedNodeChanged", objectHandle, [&](VXRMethodCall& call) {
        call.AddParam("nodeID", nodeID);
        // The service reads the parameter under this spelling.
        call.AddParam("resfreshFileList", refreshFileList);
    });
}

void BackupSelectionProxy::OnNodeChecked(int nodeID)
{
    Reported(__LINE__, "backupsel.OnNodeChecked", objectHandle,
             [&](VXRMethodCall& call) { call.AddParam("nodeID", nodeID); });
}

void BackupSelectionProxy::OnFileChecked(CStr& filename)
{
    Reported(__LINE__, "backupsel.OnFileChecked", objectHandle,
             [&](VXRMethodCall& call) { call.AddParam("filename", filename.GetString()); });
}

void BackupSelectionProxy::OnFileTypeChecked(CStr& typeKey)
{
    Reported(__LINE__, "backupsel.OnFileTypeChecked", objectHandle,
             [&](VXRMethodCall& call) { call.AddParam("filename", typeKey.GetString()); });
}

void BackupSelectionProxy::OnBackupOptionsChanged(int nodeID, IncludeTypeSetting includeType, bool includeSubdirs)
{
    Reported(__LINE__, "backupsel.OnBackupOptionsChanged", objectHandle, [&](VXRMethodCall& call) {
        call.AddParam("nodeID", nodeID);
        call.AddParam("includeType", static_cast<int>(includeType));
        call.AddParam("includeSubdirs", includeSubdirs);
    });
}

void BackupSelectionProxy::OnBackupAdvancedOptionsChanged(int nodeID, const char* basePath,
                                                          VelmorStringArray& folderWildcards,
                                                          VelmorStringArray& fileWildcards, bool backupUnchanged)
{
    Reported(__LINE__, "backupsel.OnBackupAdvancedOptionsChanged", objectHandle, [&](VXRMethodCall& call) {
        // The arrays are wrapped as values under the names that GetBackupAdvancedOptions reads
        // back, so the two methods must change together.
        VXRValue folders(&folderWildcards);
        VXRValue files(&fileWildcards);
        call.AddParam("nodeID", nodeID);
        call.AddParam("path", Text(basePath));
        call.AddParam("folderWildcards", &folders);
        call.AddParam("fileWildcards", &files);
        call.AddParam("backupUnchanged", backupUnchanged);
    });
}

void BackupSelectionProxy::OnFolderExcludedChanged(int nodeID, bool excluded)
{
    Reported(__LINE__, "backupsel.OnFolderExcludedChanged", objectHandle, [&](VXRMethodCall& call) {
        call.AddParam("nodeID", nodeID);
        call.AddParam("excluded", excluded);
    });
}

void BackupSelectionProxy::AddNetworkShare(const char* path, const char* username, const char* password)
{
    Reported(__LINE__, "backupsel.AddNetworkShare", objectHandle, [&](VXRMethodCall& call) {
        call.AddParam("path", Text(path));
        call.AddParam("username", Text(username));
        call.AddParam("password", Text(password));
    });
}

void BackupSelectionProxy::UpdateNetworkShare(const char* path, const char* username, const char* password)
{
    Reported(__LINE__, "backupsel.UpdateNetworkShare", objectHandle, [&](VXRMethodCall& call) {
        call.AddParam("path", Text(path));
        call.AddParam("username", Text(username));
        call.AddParam("password", Text(password));
    });
}

// Fetches one batch of events and queues the whole response; nothing is shown here because the
// view belongs to the other thread. The response is allocated up front so that it can be moved
// into the queue as it is.
void BackupSelectionProxy::ThinkBackground()
{
    std::unique_ptr<VXRMethodResponse> answer(new VXRMethodResponse());
    try {
        Perform("backupsel.Think", &objectHandle, *answer, NoParams);
    } catch (CVException& e) {
        AddTrail(e, __LINE__);
        throw CVException(e);
    }
    // An answer without events is dropped, which keeps the queue free of empty work and guarantees
    // ReplayEvents the parameter it reads.
    if (answer->ContainsParam("events")) {
        VAutoMutex scope(&queueMutex);
        queuedAnswers.push_back(std::move(answer));
    }
}

// Takes the oldest answer out under the lock and hands it over, so it can be replayed without the
// lock. Null means that the queue is empty and ends the loop in ThinkForeground.
std::unique_ptr<VXRMethodResponse> BackupSelectionProxy::TakeQueuedAnswer()
{
    VAutoMutex scope(&queueMutex);
    if (queuedAnswers.empty()) {
        return nullptr;
    }
    std::unique_ptr<VXRMethodResponse> answer = std::move(queuedAnswers.front());
    queuedAnswers.pop_front();
    return answer;
}

int BackupSelectionProxy::QueuedAnswerCount()
{
    VAutoMutex scope(&queueMutex);
    return static_cast<int>(queuedAnswers.size());
}

// Replays in document order by following each element's next link; order matters because later
// events can refer to nodes that earlier ones added. The answer must hold "events", as
// ThinkBackground makes sure. An exception leaves the events before it applied and the ones after
// it unplayed, with nothing rolled back.
void BackupSelectionProxy::ReplayEvents(VXRMethodResponse& answer, IBackupSelectionView* target)
{
    VXMLElement* events = answer.GetElementForParamByName("events");
    for (VXMLElement* event = events->children.GetFirst(); event != nullptr; event = event->m_Next[0]) {
        ReplayEvent(event, target);
    }
}

void BackupSelectionProxy::ThinkForeground()
{
    // A nested call leaves the queue to the outer loop, which reaches the waiting answers after
    // finishing the current one.
    if (replaying || view == nullptr) {
        return;
    }
    replaying = true;
    // The destructor clears the flag on every way out, also when an exception that is not a
    // CVException leaves the loop; a flag left true would stop all later replays.
    struct ReplayScope {
        bool& flag;
        ~ReplayScope() { flag = false; }
    } scope{replaying};
    // The queue is locked only inside TakeQueuedAnswer, so the worker can append during a replay,
    // and such an answer is still taken up in this same call.
    for (std::unique_ptr<VXRMethodResponse> answer = TakeQueuedAnswer(); answer; answer = TakeQueuedAnswer()) {
        // The try sits inside the loop so that a failure costs only the rest of its own answer:
        // with three queued and the first failing at its second event, the other two still get
        // their turn.
        try {
            ReplayEvents(*answer, view);
        } catch (CVException& e) {
            AddTrail(e, __LINE__);
            ReportError(e);
        }
    }
}

void BackupSelectionProxy::GetBackupAdvancedOptions(int nodeID, CStr& basePath, VelmorStringArray& folderWildcards,
                                                    VelmorStringArray& fileWildcards, bool& backupUnchanged)
{
    // Everything is read before the caller's values change: a half answer changes none of them.
    try {
        VXRMethodResponse response;
        Perform("backupsel.GetBackupAdvancedOptions", &objectHandle, response,
                [&](VXRMethodCall& call) { call.AddParam("nodeID", nodeID); });
        CStr path = response.GetStringParam("path");
        VelmorStringArray folders(4, 25);
        VelmorStringArray files(4, 25);
        // The values handed out by the response are deleted through the unique_ptrs, also when one
        // of the reads below throws.
        std::unique_ptr<VXRValue> folderValue(response.GetValueParam("folderWildcards"));
        std::unique_ptr<VXRValue> fileValue(response.GetValueParam("fileWildcards"));
        folderValue->GetCheckedCStrArray(&folders);
        fileValue->GetCheckedCStrArray(&files);
        bool unchanged = response.GetBoolParam("backupUnchanged");
        basePath = path;
        folderWildcards.CopyHelper(folders);
        fileWildcards.CopyHelper(files);
        backupUnchanged = unchanged;
    } catch (CVException& e) {
        // The caller must not show the options as empty: what it saves from them would replace
        // the folder's real ones.
        AddTrail(e, __LINE__);
        throw CVException(e);
    }
}

CommonFolderList* BackupSelectionProxy::GetPlatformCommonFoldersList(const char* username)
{
    // Declared outside the first try because the two stages treat failure differently: a failed
    // call is thrown, while a failure in reading the answer below still returns a list.
    VXRMethodResponse response;
    try {
        Perform("backupsel.GetPlatformCommonFoldersList", &objectHandle, response,
                [&](VXRMethodCall& call) { call.AddParam("username", Text(username)); });
    } catch (CVException& e) {
        AddTrail(e, __LINE__);
        throw CVException(e);
    }
    std::unique_ptr<CommonFolderList> folders(new CommonFolderList());
    try {
        std::unique_ptr<VXRValue> list(response.GetValueParam("folders"));
        VXRValueArray* items = list->GetCheckedArray();
        // If the third of five items does not read, the exception leaves the loop with two folders
        // in the list, and those two are returned. A null array gives an empty list.
        for (int i = 0; items != nullptr && i < items->Count(); ++i) {
            VXRValue* item = items->GetAt(i);
            if (item == nullptr) {
                CV_THROW(xXMLParseFailed, "Expected struct value not found in folders");
            }
            VXRStruct* folder = item->GetCheckedStruct();
            folders->PutRear(new CommonFolderInfo(folder->LookupStringValue("path"),
                                                  folder->LookupStringValue("displayName"),
                                                  static_cast<FolderIconType>(folder->LookupIntValue("ftype"))));
        }
    } catch (CVException& e) {
        AddTrail(e, __LINE__);
        ReportError(e);
    }
    return folders.release();
}
