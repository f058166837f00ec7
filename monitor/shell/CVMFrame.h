// CVMFrame: the monitor's main window, the activity monitor. It shows the connected service's
// state as the connection thread's polls leave it in `monitorData`: the message rows (offline,
// connecting, taken over by another client, not receiving updates), the next and last backup,
// one panel per running operation (backup kinds first), the queued network-drive operations of
// one online disk, and the error list. It carries the fixed "Logs" and "&Help" menus, one
// "Online Disk" menu per configured disk, and the toolbar. Closing it only hides it.
//
// The rules behind its texts live in activity_text (ActivityTexts.h), display-free; this class
// moves values between them, `monitorData` and the controls. Each menu item, tool and button
// turns into one request to the service (CVMFrameCommands.cpp); the modal flows (the password
// gate of the configuration, the restore source and restore dialogs, the results of cleanup and
// preview searches, the no-backups prompt) are in CVMFrameModalFlows.cpp. Past the gate the
// configuration dialog (monitor/config) runs modally; while it is open it receives every
// configuration update this window gets.
//
// Sources: CVMFrame.cpp (layout, fixed menus, toolbar, enabling, close and exit),
// CVMFrameActivity.cpp (the tick, running and queued operations, backup lines, errors, desktop
// notices), CVMFrameDiskMenus.cpp (configuration, per-disk menus, popups, pending area),
// CVMFrameCommands.cpp (what the menus, tools and buttons ask of the service),
// CVMFrameModalFlows.cpp (modal dialogs and the flows around them).
//
// Every modal dialog of the window runs through ShowModalHelper, so that a lost connection
// (OnManagerHandleInvalidated) can end whichever is open as cancelled, and so that after an exit
// request no further dialog is shown (each answers wxID_CANCEL at once).
//
// A failed service call in a command is shown in a box only when the service could not be
// reached (codes 110 and 135), with the command's context; every failure gets a trail entry
// and a debug line at level 2. Refusals therefore never interrupt the user.
//
// Threads: the user-interface thread, except `monitorData` (under its own mutex; the window
// reads it only under that mutex), `lastLoggerModifiedTime` (atomic), which the connection
// thread reads and writes, and AddException and ClearException, which any thread may call.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/toolbar.h>
#include <wx/weakref.h>

#include "CVExceptionReport.h"
#include "CVManagerMonitorData.h"

class BackupThreadSearchData;
class BucketConfig;
class BucketConfigAndName;
class CVException;
class CVMActiveOperationPanel;
class CVMConfigureDialog;
class CVMErrorBox;
class CVMPendingOperationPanel;
class CorvaneMonitorApp;
class DeletedFileList;
class GlobalConfig;
class ICVManager;
class OperationReport;
class ReluctantBoxSizer;

// The notify parameters of the cleanup and preview searches: the service hands the search's
// file list back with the one the search was started with. Made at program start, in this order,
// before EVT_RELOAD_TOOLBAR.
wxDECLARE_EVENT(EVT_CLEANUP_SEARCH_COMPLETE, wxCommandEvent);
wxDECLARE_EVENT(EVT_PREVIEW_SEARCH_COMPLETE, wxCommandEvent);
// Posted by the window to itself (id CVMFrame::kId) to rebuild its toolbar after the current
// event: a configuration update, a backup that started or ended, backups enabled or disabled.
wxDECLARE_EVENT(EVT_RELOAD_TOOLBAR, wxCommandEvent);

// The source of the ids of items bound at run time (per-disk menu items, popup items, the
// "Cancel All" buttons): each takes ++DynamicEventId; ids are never handed out twice.
extern int DynamicEventId;

// The target of a dynamically bound menu item or button: which disk and which backup job (0: no
// particular job, or all of them).
struct MenuAssoc {
    int menuId;
    int bucketID;
    int backupJobID;
};

class CVMFrame : public wxFrame {
public:
    static const int kId = 10048;
    // Menu, tool and control ids.
    enum {
        ID_VIEW_LOGS = 10043,
        ID_ACCOUNT_INFO = 10009,
        ID_CHECK_CONSISTENCY = 10050,
        ID_VIEW_DEBUG = 10005,
        ID_OFFLINE_LINK = 10051,
        ID_CHECK_NOW = 10129,
        ID_RECONNECT = 10132,
        ID_ERROR_BOX = 10029,
        ID_TOOLBAR = 10106,
        ID_TOOL_START = 10107,
        ID_TOOL_PAUSE = 10108,
        ID_TOOL_RESTORE = 10109,
        ID_TOOL_CHANGE_SERVER = 10110,
        ID_TOOL_CONFIGURE = 10111,
    };
    static const int kShrinkDelayMs = 1500;

    // A desktop notice: title, message, name, priority. The program's entry hands the monitor
    // the process's notification component through SetDesktopNotifier; without one, notices
    // are dropped.
    using DesktopNotifier = std::function<void(const char*, const char*, const char*, int)>;
    static void SetDesktopNotifier(DesktopNotifier notifier);
    // Test builds of the program watch what the window shows through this: one line per change
    // ("title <title>", "menus <titles joined by |>", "text <backup line>", "shown <operation label>",
    // "done <label>", "queue <pending lines joined by |>", "error <the reported error's headline>").
    // User-interface thread; null: nobody watches.
    using ActivityObserver = std::function<void(const std::string&)>;
    static void SetActivityObserver(ActivityObserver observer);
    static void Observe(const std::string& line);
    // Opens an address in the user's browser (the toolkit's default browser unless a test
    // replaced it); returns whether it could. User-interface thread; null restores the default.
    using BrowserLauncher = std::function<bool(const wxString&)>;
    static void SetBrowserLauncherForTesting(BrowserLauncher launcher);

    CVMFrame(wxWindow* parent, wxWindowID id, const wxString& title, const wxPoint& position, const wxSize& size,
             long style, const wxString& name);
    ~CVMFrame() override;

    // The application whose connection state the window presents (not owned). Until it is set
    // the window presents no connection.
    void SetApplication(CorvaneMonitorApp* application) { app = application; }

    // One tick of the window.
    virtual void Think();
    // Takes the configuration over; null: fetch the active one from the service.
    virtual void UpdateForConfig(GlobalConfig* configuration);
    virtual void AddException(ExceptionType type, const CVException& exception, const char* context);
    virtual void ClearException(int activity);
    virtual void OnManagerHandleInvalidated();
    // Whether the monitor may exit now.
    virtual bool ShouldExit(bool force);
    void SetIdleExitDelay(int minutes) { idleExitSeconds = minutes * 60; }
    int IdleExitSeconds() const { return idleExitSeconds; }
    // Takes both lists over.
    virtual void OnBackupFileList(BackupThreadSearchData* files, DeletedFileList* deletions, int bucketID,
                                  int backupJobID, int notifyParam);
    virtual void ShowConfiguration(int page, int bucketID, int backupJobID);
    // Chooses the restore source of a disk (its vaults or its network drive) and runs the
    // restore dialog. A failure to read the vault list or the root listing is passed on.
    void ShowRestoreDialog(int bucketID);
    // The first-time setup ended with a restore asked for: the restore dialog of that disk opens
    // once, after the next configuration update (the disk is the service's by then).
    void RestoreAfterSetup(int bucketID) { restoreAfterSetupBucketID = bucketID; }
    int GetRestoreAfterSetup() const { return restoreAfterSetupBucketID; }
    // Shows the dialog modally unless an exit was requested (then wxID_CANCEL at once); returns
    // its result. A dialog may open another through it (the no-backups prompt opens the
    // configuration): they stack.
    int ShowModalHelper(wxDialog* dialog);
    // Ends every dialog ShowModalHelper shows with wxID_CANCEL, the innermost first and each
    // one under it once the loop above it has returned. Their loops return only once the
    // current event has been handled: the window must stay until ModalDepth() is 0.
    void CloseModalDialogs();
    // How many ShowModalHelper calls have not returned yet.
    size_t ModalDepth() const { return modalDialogs.size(); }
    // Whether `dialog` is one of the dialogs ShowModalHelper shows now.
    bool ShowsModal(const wxDialog* dialog) const
    {
        return std::find(modalDialogs.begin(), modalDialogs.end(), dialog) != modalDialogs.end();
    }
    // Offers, once per program version, to set up a vault backup when the service has no backup
    // job at all (Think calls it once per window).
    void PromtToConfigureBackup();
    // Creates the vault of `bucketID` and a vault job over the user's common folders on it, and
    // has the service save its settings; the new job's id, or -1 when adding or saving the job
    // failed (reported). A failure to create the vault is passed on.
    int CreateBackupVaultJob(int bucketID);
    // The innermost dialog ShowModalHelper shows, else null.
    wxDialog* ModalDialog() const { return modalDialogs.empty() ? nullptr : modalDialogs.back(); }
    // The configuration dialog while ShowConfiguration runs it, else null.
    CVMConfigureDialog* ConfigureDialog() const { return configureDialog; }
    bool ExitRequested() const { return exitRequested; }
    virtual void OnActivateApp(wxActivateEvent& event);
    // Shows nothing more; closing only hides the window.
    bool Hide() { return Show(false); }

    // Brings the activity area and the shown pending list in line with `monitorData`; returns
    // whether the service is active.
    bool UpdateOperations();
    void UpdateBackupInfoText();
    void SetupToolBar();
    void EnableConnectionRequiringMenuItems(bool enable);
    void EnableOnlineRequiringMenuItems(bool enable);
    void EnableOnlineRequiringToolBarTools(bool enable);
    void RebuildBucketUI();
    // Cancels the running backups, backup searches, vault backups and restores of one disk, or of
    // every disk with kEveryDisk, then hastens the polls. A failure is reported as the commands
    // report theirs and ends the walk.
    static const int kEveryDisk = -1;
    void StopAllRunningBackups(int onlyBucketID = kEveryDisk);

    CVManagerMonitorData monitorData;
    std::atomic<long> lastLoggerModifiedTime{0};

    // ---- What tests look at
    wxToolBar* GetToolBarOrNull() const { return toolBar; }
    wxStaticText* LastBackupText() const { return lastBackupText; }
    wxStaticText* NextBackupText() const { return nextBackupText; }
    wxSizer* OfflineRow() const { return offlineSizer; }
    wxSizer* ConnectingRow() const { return connectingSizer; }
    wxSizer* DisabledRow() const { return disabledSizer; }
    wxSizer* StalledRow() const { return stalledSizer; }
    ReluctantBoxSizer* ActivitySizer() const { return activitySizer; }
    // The active panels in the order the activity area shows them.
    std::vector<CVMActiveOperationPanel*> ActivePanels() const;
    CVMErrorBox* ErrorBox() const { return errorBox; }
    wxPanel* PendingActivityPanel() const { return pendingActivityPanel; }
    wxNotebook* PendingNotebook() const { return pendingNotebook; }
    const std::map<int, CVMPendingOperationPanel*>& PendingPanels() const { return pendingPanels; }
    const std::map<int, MenuAssoc>& MenuAssocs() const { return menuAssocs; }
    wxMenu* StartBackupPopup() const { return startBackupPopup; }
    wxMenu* StartRestorePopup() const { return startRestorePopup; }
    const GlobalConfig* Configuration() const { return config.get(); }
    bool OnlineShown() const { return onlineShown; }
    bool OperationsActive() const { return operationsActive; }
    bool BackupRunning() const { return backupRunning; }
    // Starts the count of Think passes up to the no-backups prompt again.
    void RestartPromptCountForTesting() { thinkCount = 0; }

protected:
    // A command of a menu, tool or button whose dialog or request another part of the monitor
    // owns: tells the user that it is not available here.
    virtual void OnUnavailableCommand(const wxString& what);

private:
    void Init();
    // Ends the innermost dialog ShowModalHelper shows (none left: the closing is over).
    void EndInnermostModal();
    void InitMenus();
    void InitLayout();
    void EnableMenuItems(const std::vector<int>& ids, bool enable);
    void VelmorFreeze() { Freeze(); }
    void VelmorThaw() { Thaw(); }
    void FinalCleanup();
    void Notify(const char* title, const char* message, const char* name);
    void ThinkRows();

    // Activity.
    void AddActiveOperationPanelsForReport(OperationReport* report, int bucketID,
                                           std::vector<CVMActiveOperationPanel*>& stale, bool& active, bool& changed);
    CVMActiveOperationPanel* AddActiveOperationPanel(const wxString& text, bool layout, int bucketID, int operationID,
                                                     bool backupKind, int opType);
    void UpdatePendingList(CVMPendingOperationPanel* panel);
    void ObserveQueue(wxListBox* list);

    // Configuration-driven parts.
    void RemoveBucketUI();
    void CreateBucketUI();
    void AddBucketMenu(BucketConfigAndName* disk, int diskCount);
    wxMenu* AddBackupJobsSubMenu(BucketConfig* disk, bool withAllJobs, bool simpleOnly, wxObjectEventFunction handler);
    void InitPendingActivity();
    int AddDynamicEvent(wxObjectEventFunction handler, wxEventType type, int bucketID, int backupJobID);
    wxMenuItem* AppendBound(wxMenu* menu, const wxString& label, wxObjectEventFunction handler, int bucketID,
                            int backupJobID);

    // Event handlers.
    void OnCloseWindow(wxCloseEvent& event);
    void OnReloadToolbar(wxCommandEvent& event);
    void OnCleanupSearchComplete(wxCommandEvent& event);
    void OnPreviewSearchComplete(wxCommandEvent& event);

    // Commands (CVMFrameCommands.cpp).
    // The connected service's manager; throws xManagerNotAvailable (130) without one.
    ICVManager* Manager() const;
    // The association of a dynamically bound item, or null for an item of an earlier build.
    const MenuAssoc* FindAssoc(int id) const;
    // Pops up the menu held in slot (one of the toolbar's popups), kept alive while shown.
    void PopupShownMenu(wxMenu*& slot);
    // The failure policy shared by the commands: a box for an unreachable service (unless
    // quiet), a trail entry, and a debug line with the context ("Error" when quiet).
    void ReportCommandFailure(CVException& e, const char* context, bool quiet, int line, const char* function);
    void PollFast();
    void PostToolbarReload();
    int CountBackupJobs(BucketConfig** firstJobDisk, int* firstJobID) const;
    void StartBackupSearch(wxCommandEvent& event, wxEventType notify, const char* operation, const char* context);
    void ClearCache(wxCommandEvent& event, int cacheType, bool clear);
    void OnMenuDebug(wxCommandEvent& event);
    void OnMenuConfigure(wxCommandEvent& event);
    void OnMenuAbout(wxCommandEvent& event);
    void OnMenuAccountInfo(wxCommandEvent& event);
    void OnMenuCheckConsistency(wxCommandEvent& event);
    void OnMenuViewLogs(wxCommandEvent& event);
    void OnToolbarStart(wxCommandEvent& event);
    void OnToolbarPause(wxCommandEvent& event);
    void OnToolbarRestore(wxCommandEvent& event);
    void OnToolbarChangeChannel(wxCommandEvent& event);
    void OnToolbarConfigure(wxCommandEvent& event);
    void OnOfflineClick(wxHyperlinkEvent& event);
    void OnCheckOnlineStatus(wxCommandEvent& event);
    void OnReconnectToService(wxCommandEvent& event);
    // The dynamically bound items (their MenuAssoc names the disk and the job).
    void OnStartBackup(wxCommandEvent& event);
    void OnMenuBackupPreview(wxCommandEvent& event);
    void OnCancelBackup(wxCommandEvent& event);
    void OnConfigureBackup(wxCommandEvent& event);
    void OnMenuRestore(wxCommandEvent& event);
    void OnMenuBackupCleanup(wxCommandEvent& event);
    void OnMenuBackupGC(wxCommandEvent& event);
    void OnMenuBackupOptimization(wxCommandEvent& event);
    void OnMenuOpenWebInterface(wxCommandEvent& event);
    void OnMenuExpireCache(wxCommandEvent& event);
    void OnMenuDeleteDirCache(wxCommandEvent& event);
    void OnMenuDeleteFileCache(wxCommandEvent& event);
    void OnCancelAll(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);

    // Lays the window out again after its rows or panels changed.
    void RelayoutMain();
    // The rows' panel as high as its rows need, short of the errors' height.
    void FitRowsToWindow();
    void OnSizeFitRows(wxSizeEvent& event);
    // Tells the user the result of a restore that the service's newest run summary reports.
    void TellFinishedRestore(const BackupLog* run, int64_t serverTime);

    CorvaneMonitorApp* app = nullptr;
    wxMenuBar* menuBar = nullptr;
    wxToolBar* toolBar = nullptr;
    CVMErrorBox* errorBox = nullptr;
    wxPanel* errorsPanel = nullptr;
    wxSizerItem* mainPanelItem = nullptr;  // the rows' panel in topSizer
    int heightBeforeGrowth = 0;            // the window's height before rows grew it, else 0
    bool exitRequested = false;
    std::vector<wxDialog*> modalDialogs;  // the dialogs ShowModalHelper shows, outermost first
    bool closingModals = false;           // CloseModalDialogs is ending them one after another
    wxWeakRef<wxDialog> logViewer;        // the backup history window while it is open
    bool configuring = false;         // ShowConfiguration runs: it is never stacked
    CVMConfigureDialog* configureDialog = nullptr;  // owned by ShowConfiguration while it runs
    int thinkCount = 0;               // passes of Think up to the no-backups prompt
    bool operationsActive = false;
    bool onlineShown = true;
    bool backupRunning = false;
    int runningBackupType = 18;
    int idleExitSeconds = 0;
    int restoreAfterSetupBucketID = 0;  // 0: none asked for
    int64_t idleSince = 0;
    std::string lastBackupStatus;
    int64_t restoreWatchStart = 0;  // service time of the first look at the run summaries
    int32_t lastToldRunID = 0;      // the newest run summary looked at for a finished restore
    std::atomic<int64_t> lastErrorNotice{0};
    wxPanel* mainPanel = nullptr;
    wxPanel* pendingActivityPanel = nullptr;
    wxBoxSizer* offlineSizer = nullptr;
    wxBoxSizer* connectingSizer = nullptr;
    wxBoxSizer* disabledSizer = nullptr;
    wxBoxSizer* stalledSizer = nullptr;
    wxGauge* stalledGauge = nullptr;
    wxBoxSizer* mainSizer = nullptr;
    ReluctantBoxSizer* activitySizer = nullptr;
    wxBoxSizer* topSizer = nullptr;
    wxBoxSizer* backupInfoSizer = nullptr;
    wxMenu* startBackupPopup = nullptr;   // owned
    wxMenu* startRestorePopup = nullptr;  // owned
    wxStaticText* lastBackupText = nullptr;
    wxStaticText* nextBackupText = nullptr;
    wxBoxSizer* pendingSizer = nullptr;
    wxSizerItem* pendingSizerItem = nullptr;
    wxSizerItem* activitySizerItem = nullptr;
    std::vector<wxMenu*> bucketMenus;  // owned by the menu bar while attached
    std::unique_ptr<GlobalConfig> config;
    std::map<int, MenuAssoc> menuAssocs;
    std::map<int, CVMPendingOperationPanel*> pendingPanels;  // not owning: the sizers hold them
    wxNotebook* pendingNotebook = nullptr;
    std::string observedQueue;  // the shown queue as last handed to the activity observer

    wxDECLARE_EVENT_TABLE();
};
