// BackupSelectionProxy: the monitor's backup-selection controller. The rules run in the service,
// on a controller object that the proxy asks the service to create ("backupsel.Create"); every
// user action of the selection dialog becomes one "backupsel." call on it. The controller shows
// its results through a view in the service that queues every view operation as an event;
// ThinkBackground fetches those events ("backupsel.Think") and ThinkForeground replays them on
// the dialog's view.
//
// Events in a "backupsel.Think" answer: the parameter "events" holds one element per event,
//
//     <event type="OPERATION">DATA</event>
//
// whose DATA is a struct, a decimal number or nothing, per operation (the service's remote view,
// BackupSelectionViewRemote.h, writes them). An event of an unknown type, one that does not
// read, or a view operation that throws ends the replay of that answer: the failure is reported
// (debug level 2) and the next answer is replayed as usual.
//
// Ownership: Init takes the job settings and the mount paths and deletes both once its call has
// returned, whether it succeeded or failed. The view is not owned. Results handed out are the
// caller's.
//
// Failures: Create, Init, CreateBackupJobConfig, ThinkBackground, GetBackupAdvancedOptions
// (which then leaves the caller's values as they were) and the call of
// GetPlatformCommonFoldersList let the failure through; every other action reports it (level 2,
// "Error") and returns.
//
// Threads: ThinkBackground runs on the dialog's worker thread, everything else on the
// user-interface thread. The two meet only at the queue of answers, locked for each append and
// removal; the network call is made without the lock. A replay started from inside a view
// operation (a modal box that runs the dialog's timer) returns at once, so events keep their
// order. Before Init there is no view: answers stay queued and nothing is replayed.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "BackupSelectionController.h"
#include "VFastMutex.h"
#include "VXRMethodResponse.h"

class BackupSelectionProxy : public IBackupSelectionController {
public:
    // Asks the service for a controller; a failure propagates and no proxy is made. The caller
    // owns the result.
    static BackupSelectionProxy* Create();
    // A proxy of the service-side controller registered under `objectHandle`.
    explicit BackupSelectionProxy(int32_t objectHandle);
    // Removes the service-side controller (a failure is reported) and drops the queued answers.
    ~BackupSelectionProxy() override;
    BackupSelectionProxy(const BackupSelectionProxy&) = delete;
    BackupSelectionProxy& operator=(const BackupSelectionProxy&) = delete;

    // Never called on a proxy: throw xNotSupported.
    void OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort) override;
    void OnDirectory(const char* folder, VFoundFile* dir, BackupFileIncludeState state, bool& abort) override;

    // The mount paths travel joined by "|" (none: an empty text).
    void Init(IBackupSelectionView* view, BackupJobConfig* job, VelmorStringArray* mountPaths,
              const char* systemUsername) override;
    BackupJobConfig* CreateBackupJobConfig() override;
    void ExpandPlaceholderParent(int nodeID) override;
    void ExpandPath(const char* path) override;
    void OnSelectedNodeChanged(int nodeID, bool refreshFileList) override;
    void OnNodeChecked(int nodeID) override;
    void OnFileChecked(CStr& filename) override;
    void OnFileTypeChecked(CStr& typeKey) override;
    void OnBackupOptionsChanged(int nodeID, IncludeTypeSetting includeType, bool includeSubdirs) override;
    void OnBackupAdvancedOptionsChanged(int nodeID, const char* basePath, VelmorStringArray& folderWildcards,
                                        VelmorStringArray& fileWildcards, bool backupUnchanged) override;
    void OnFolderExcludedChanged(int nodeID, bool excluded) override;
    void AddNetworkShare(const char* path, const char* username, const char* password) override;
    void UpdateNetworkShare(const char* path, const char* username, const char* password) override;
    void ThinkBackground() override;
    void ThinkForeground() override;
    void GetBackupAdvancedOptions(int nodeID, CStr& basePath, VelmorStringArray& folderWildcards,
                                  VelmorStringArray& fileWildcards, bool& backupUnchanged) override;
    // A folder that does not read ends the list: the failure is reported and the folders read
    // so far are returned.
    CommonFolderList* GetPlatformCommonFoldersList(const char* username) override;

    int32_t GetObjectHandle() const { return objectHandle; }
    // Answers fetched and not yet replayed.
    int QueuedAnswerCount();

    // Replays the events of one answer on the view; throws what reading an event or the view
    // throws (the unknown type: xNotSupported "event %s unknown").
    static void ReplayEvents(VXRMethodResponse& answer, IBackupSelectionView* view);

private:
    std::unique_ptr<VXRMethodResponse> TakeQueuedAnswer();

    int32_t objectHandle;
    IBackupSelectionView* view;  // not owned; set by Init
    VFastMutex queueMutex;       // guards queuedAnswers
    std::deque<std::unique_ptr<VXRMethodResponse>> queuedAnswers;
    bool replaying;  // user-interface thread only
};
