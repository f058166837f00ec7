// libFuzzer target for what a service answers to the monitor's event poll: the input is the
// whole "GetEvents" response text, handed to the manager proxy by a transport that answers
// every call with it. The poll parses the events and fills a monitor data record, the replay
// hands every event to a sink; whatever the input, nothing may crash, leak or be freed twice,
// and no event may stay pending after the replay.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "BackupThreadSearchData.h"
#include "CVException.h"
#include "CVManagerMonitorData.h"
#include "CVManagerProxy.h"
#include "CorvaneManagerEvents.h"
#include "DeletedFileList.h"
#include "VXRTransport.h"
#include "VelmorDebug.h"

namespace {

class AnsweringTransport : public VXRTransport {
public:
    void Perform(VXRMethodCall*, VXRMethodResponse* response, unsigned) override
    {
        response->Deserialize(answer.c_str());
        if (response->IsFault()) {
            CV_THROW(xFailed, "fault");
        }
    }
    std::string answer;
};

class OwningSink : public CorvaneManagerEvents {
public:
    void OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int, int, int) override
    {
        delete files;
        delete deletions;
    }
    void OnConfigurationChanged() override {}
    void OnDebugPrint(const char*) override {}
    void OnException(ExceptionType, const CVException&, const char*) override {}
    void OnClearException(int) override {}
    void OnMapDrive(const char*, int, const char*, bool) override {}
    void OnUnmapDrive(const char*) override {}
    void OnFileSync(const char*, FileSystemEntity, FileSystemOperation) override {}
    void OnRefreshSyncFolderIcon(const char*) override {}
    void OnMoveToTrashOrDelete(const char*) override {}
    void OnShowConfiguration(ShowableConfiguration) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static AnsweringTransport* transport = [] {
        velmorDebugLevel = 0;
        auto* made = new AnsweringTransport();
        ReplaceTransport(made);
        return made;
    }();
    transport->answer.assign(reinterpret_cast<const char*>(data), size);
    // The text is handed on as a C string: it ends at the first zero byte.
    transport->answer.resize(strlen(transport->answer.c_str()));

    OwningSink sink;
    CVManagerMonitorData record;
    record.pendingBucketID = 1;
    {
        CVManagerProxy proxy(&sink);
        long loggerTime = 0;
        try {
            proxy.PollForEvents(loggerTime, &record);
        } catch (CVException&) {
        }
        proxy.DispatchPendingEvents();
        if (proxy.PendingEventCount() != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
