// The main window's live part: the tick, the running and queued operations, the backup lines,
// reported errors and desktop notices (CVMFrame.h). The texts come from ActivityTexts.h.
#include <ctime>
#include <optional>

#include <wx/thread.h>

#include "ActivityTexts.h"
#include "CVConfiguration.h"
#include "CVMActiveOperationPanel.h"
#include "CVMErrorBox.h"
#include "CVMFrame.h"
#include "CorvaneMonitorApp.h"
#include "DiskOperationReport.h"
#include "ICVLogger.h"
#include "ReluctantBoxSizer.h"
#include "VelmorDebug.h"

namespace {

// On a regular tick, turns the connection state and the data shared in monitorData into rows,
// panels, labels, icon states and notices. Think settles the connection rows first and goes on to
// operations, online state and backup texts only once a manager is ready and the data is marked
// configured. monitorData is read under its mutex, while the window keeps what it last showed, so
// that layouts, labels and notices follow changes rather than ticks. Error reports arrive apart
// from the tick, through AddException. What becomes visible is also told to an optional observer
// as short text lines.
const char* const kTrailSource = "CVMFrameActivity";

// One notifier for the whole process, built at first use. The reference lets SetDesktopNotifier
// replace it in place; while it is empty, Notify does nothing.
CVMFrame::DesktopNotifier& Notifier()
{
    static CVMFrame::DesktopNotifier notifier;
    return notifier;
}

// Tells whether the row really changed, so that the caller lays the window out again only when
// needed.
bool SetRowShown(wxSizer* parent, wxSizer* row, bool shown)
{
    if (parent->IsShown(row) == shown) {
        return false;
    }
    parent->Show(row, shown);
    return true;
}

// Comparing first keeps an unchanged text from being set again at every tick, and gives the
// observer one line per change instead of one per tick.
void SetLabelIfChanged(wxStaticText* text, const std::string& label)
{
    wxString value = wxString::FromUTF8(label);
    if (text->GetLabel() != value) {
        text->SetLabel(value);
        CVMFrame::Observe("text " + label);
    }
}

}  // namespace

static CVMFrame::ActivityObserver& Observer()
{
    static CVMFrame::ActivityObserver observer;
    return observer;
}

void CVMFrame::SetActivityObserver(ActivityObserver observer)
{
    Observer() = std::move(observer);
}

// Costs only a test when no observer is set, so callers need no check of their own.
void CVMFrame::Observe(const std::string& line)
{
    if (Observer()) {
        Observer()(line);
    }
}

void CVMFrame::SetDesktopNotifier(DesktopNotifier notifier)
{
    Notifier() = std::move(notifier);
}

void CVMFrame::Notify(const char* title, const char* message, const char* name)
{
    if (Notifier()) {
        Notifier()(title, message, name, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The tick

void CVMFrame::ThinkRows()
{
    bool managerReady = app->IsManagerReady();
    bool stolen = app->ManagerStolen() != 0;
    bool stalled = app->GetConnection().IsPollingAndStalled();
    bool changed = false;
    // The |= runs each SetRowShown call even after one has reported a change; a short-circuiting
    // || would leave the later rows as they were.
    changed |= SetRowShown(mainSizer, connectingSizer, !managerReady && !stolen && !stalled);
    changed |= SetRowShown(mainSizer, disabledSizer, app->EverConnected() && !managerReady && stolen);
    changed |= SetRowShown(mainSizer, stalledSizer, stalled);
    changed |= SetRowShown(mainSizer, backupInfoSizer, managerReady);
    if (changed) {
        RelayoutMain();
    }
    if (stalled) {
        stalledGauge->Pulse();
    }
}

// The order matters: each early return leaves the later steps untouched, so without a ready,
// configured manager no operation, idle time or online change is evaluated.
void CVMFrame::Think()
{
    if (app == nullptr) {
        return;
    }
    ThinkRows();
    if (heightBeforeGrowth != 0) {
        // The activity area shrinks a while after its rows left, with no call of its own: the
        // window follows it back at the next tick.
        RelayoutMain();
    }
    if (!app->IsConnected() || !app->IsManagerReady()) {
        if (toolBar != nullptr) {
            // Taking the tool bar away and laying out again can alter the window's size, so the
            // size is kept here and put back afterwards.
            wxSize size = GetSize();
            // The frame must let go of the tool bar before it is destroyed, or it would keep a
            // pointer to a dead window.
            SetToolBar(nullptr);
            toolBar->Destroy();
            toolBar = nullptr;
            RelayoutMain();
            SetSize(size);
        }
        app->SetIconState(isConnecting);
        EnableConnectionRequiringMenuItems(false);
        return;
    }
    // Copied out under a short lock, because UpdateOperations takes the same mutex itself.
    bool configured;
    {
        VAutoMutex lock(&monitorData.mutex);
        configured = monitorData.isConfigured;
    }
    if (!configured) {
        return;
    }

    bool wasActive = operationsActive;
    // The matching thaw stands on both ways out, the exception path included; an exception that
    // skipped it would leave the freeze in force.
    VelmorFreeze();
    try {
        operationsActive = UpdateOperations();
    } catch (CVException& e) {
        VelmorThaw();
        e.AddStackTrace(kTrailSource, __LINE__, "Think");
        throw;
    }
    VelmorThaw();
    // Compares with the previous tick, so a long run of operations gives one notice at its start
    // and one at its end.
    if (operationsActive != wasActive) {
        const char* text = operationsActive ? "Background operations in progress" : "Background operations complete";
        Notify("Corvane", text, text);
    }

    int64_t now = time(nullptr);
    // Zero in idleSince means "not idle", so activity restarts the idle count from nothing.
    if (operationsActive) {
        idleSince = 0;
        app->PollFast();
    } else {
        if (idleSince == 0) {
            idleSince = now;
        }
        // An idleExitSeconds of 0 turns the idle exit off. With 300, a window idle since 1000 asks
        // the application to exit at the first tick from 1300 on.
        if (idleExitSeconds != 0 && now >= idleSince + idleExitSeconds) {
            app->Exit(true);
        }
    }

    bool online;
    {
        VAutoMutex lock(&monitorData.mutex);
        online = monitorData.isOnline;
    }
    if (online) {
        // onlineShown remembers which state the window displays, so the row, the tools, the menu
        // items and the notice change only on a transition, while the icon is set at each pass.
        if (!onlineShown) {
            mainSizer->Show(offlineSizer, false);
            RelayoutMain();
            onlineShown = true;
            EnableOnlineRequiringToolBarTools(true);
            EnableOnlineRequiringMenuItems(true);
            Notify("Corvane", "Corvane is online", "Online");
        }
        app->SetIconState(operationsActive ? isActive : isIdle);
    } else {
        app->SetIconState(isOffline);
        if (onlineShown) {
            mainSizer->Show(offlineSizer, true);
            RelayoutMain();
            onlineShown = false;
            EnableOnlineRequiringToolBarTools(false);
            EnableOnlineRequiringMenuItems(false);
            Notify("Corvane", "Corvane is offline", "Offline");
        }
    }

    try {
        UpdateBackupInfoText();
    } catch (CVException& e) {
        e.AddStackTrace(kTrailSource, __LINE__, "Think");
        throw;
    }

    // The no-backups prompt: on the eleventh pass that gets this far, put off by ten passes
    // each time a modal dialog of the window is open then.
    if (thinkCount <= 10) {
        // After a put-off the count goes to 0 and at once to 1, so it reads 10 again on the tenth
        // pass from here. Once the prompt was made it goes to 11 and this block is skipped from
        // then on.
        if (thinkCount == 10) {
            if (modalDialogs.empty()) {
                PromtToConfigureBackup();
            } else {
                thinkCount = 0;
            }
        }
        ++thinkCount;
    }
}

// ---------------------------------------------------------------------------------------------
// Running operations

std::vector<CVMActiveOperationPanel*> CVMFrame::ActivePanels() const
{
    // The sizer itself is the record of the shown panels. Items of other kinds are passed over,
    // and the kind test is what makes the cast below valid. The pointers stay the sizer's
    // property.
    std::vector<CVMActiveOperationPanel*> panels;
    for (wxSizerItem* item : activitySizer->GetChildren()) {
        if (item->IsSizer() && item->GetSizer()->IsKindOf(wxCLASSINFO(CVMActiveOperationPanel))) {
            panels.push_back(static_cast<CVMActiveOperationPanel*>(item->GetSizer()));
        }
    }
    return panels;
}

// Matches the panels to the reported operations and returns whether anything is active. The mutex
// is held to the end, since the reports and the pending list are read in place.
bool CVMFrame::UpdateOperations()
{
    VAutoMutex lock(&monitorData.mutex);
    // A hidden window leaves its panels and backup state as they are; the first tick after it is
    // shown catches up.
    if (!IsShown()) {
        return monitorData.isActive;
    }
    // Starts as all panels; each reported operation takes its own out, and what remains has ended.
    // With panels 5 and 7 and a report of 7 and 9, panel 7 is updated, 9 is added and 5 is
    // removed.
    std::vector<CVMActiveOperationPanel*> stale = ActivePanels();
    bool wasRunning = backupRunning;
    int previousType = runningBackupType;
    // Only the flag is reset. The type keeps its last value, so a tick without a backup does not
    // look like a change of type.
    backupRunning = false;
    bool changed = false;
    for (OperationReportPair* pair = monitorData.operationReports.BeginIteration(); pair != nullptr;
         pair = monitorData.operationReports.NextItem(pair)) {
        AddActiveOperationPanelsForReport(pair->activeOperationReport, pair->bucketID, stale, monitorData.isActive,
                                          changed);
    }
    // A change of type during a run, such as from one backup kind to another, also reloads the
    // tool bar and gives the started notice again.
    if (backupRunning != wasRunning || runningBackupType != previousType) {
        wxCommandEvent reload(EVT_RELOAD_TOOLBAR, kId);
        // Queued rather than handled here, so the reload runs from the event loop, after this
        // method has released the mutex.
        GetEventHandler()->AddPendingEvent(reload);
        const char* text = backupRunning ? "Backup Started" : "Backup Complete";
        Notify("Corvane", text, text);
    }
    for (CVMActiveOperationPanel* panel : stale) {
        Observe("done " + std::string(panel->GetStaticBox()->GetLabel().utf8_str()));
        // Removing a sizer deletes the sizer but not the windows it arranges, so the controls have
        // to go first.
        panel->DeleteChildControls();
        activitySizer->Remove(panel);  // deletes it
        changed = true;
    }
    if (changed) {
        RelayoutMain();
    }

    if (pendingPanels.empty()) {
        return monitorData.isActive;
    }
    // Without a notebook the single panel is looked up under key 0. A notebook with no page
    // selected gives -1, which finds no panel and ends the update below.
    int key = pendingNotebook != nullptr ? pendingNotebook->GetSelection() : 0;
    auto shown = pendingPanels.find(key);
    if (shown == pendingPanels.end()) {
        return monitorData.isActive;
    }
    // The next poll keeps this disk's queued operations.
    monitorData.pendingBucketID = shown->second->DiskId();
    UpdatePendingList(shown->second);
    return monitorData.isActive;
}

// Runs once per disk report. active and changed are only ever set to true here, so they gather
// over all reports; active is monitorData.isActive itself, which the caller returns.
void CVMFrame::AddActiveOperationPanelsForReport(OperationReport* report, int bucketID,
                                                 std::vector<CVMActiveOperationPanel*>& stale, bool& active,
                                                 bool& changed)
{
    for (OperationReportEntry* entry = report->BeginIteration(); entry != nullptr; entry = report->NextItem(entry)) {
        int opType = entry->opType;
        int operationID = static_cast<int>(entry->operationID);
        CVMActiveOperationPanel* panel = nullptr;
        for (auto candidate = stale.begin(); candidate != stale.end(); ++candidate) {
            if ((*candidate)->OperationId() == operationID) {
                panel = *candidate;
                // The erase invalidates the iterator, so the loop must end right after it.
                stale.erase(candidate);
                break;
            }
        }
        if (panel == nullptr) {
            // No layout per panel: changed makes the caller lay out once after all reports.
            panel = AddActiveOperationPanel(wxString::FromUTF8(activity_text::OperationLabel(*entry)), false, bucketID,
                                            operationID, activity_text::IsBackupKind(opType), opType);
            changed = true;
        }
        panel->UpdateProgress(static_cast<int>(entry->elapsedTime), entry->totalProgress, entry->maxProgress,
                              opType == WriteCache, activity_text::ProgressFormatOf(opType));
        // A listed operation counts as activity even if the polled flag was false.
        active = true;
        // With several backups running, the last one listed sets the type.
        if (activity_text::IsRunningBackupKind(opType)) {
            backupRunning = true;
            runningBackupType = opType;
        }
    }
}

CVMActiveOperationPanel* CVMFrame::AddActiveOperationPanel(const wxString& text, bool layout, int bucketID,
                                                           int operationID, bool backupKind, int opType)
{
    auto* panel = new CVMActiveOperationPanel(bucketID, operationID, wxHORIZONTAL, mainPanel, text, backupKind,
                                              activity_text::ProgressFormatOf(opType));
    panel->GetStaticBox()->SetLabel(text);
    Observe("shown " + std::string(text.utf8_str()));
    // Backups go to the top, the newest first; other operations are appended below in the order
    // they appear.
    if (backupKind) {
        activitySizer->Insert(0, panel, 0, wxALL | wxEXPAND, 5);
    } else {
        activitySizer->Add(panel, 0, wxALL | wxEXPAND, 5);
    }
    if (layout) {
        RelayoutMain();
    }
    return panel;
}

// The caller holds monitorData.mutex.
void CVMFrame::UpdatePendingList(CVMPendingOperationPanel* panel)
{
    wxListBox* list = panel->List();
    OperationReport* report = monitorData.pendingOperationReport;
    if (report == nullptr || report->BeginIteration() == nullptr) {
        if (!list->IsEmpty()) {
            list->Clear();
        }
        ObserveQueue(list);
        return;
    }
    // Rows before j already match the report. Rows that differ are deleted until the entry's line
    // turns up or the list ends, so unchanged rows stay put. From A, B, C to B, C, D: A is
    // deleted, B and C stay, D is appended. An "Additional" row standing in the way of a new entry
    // is deleted too and added again below.
    unsigned j = 0;
    for (OperationReportEntry* entry = report->BeginIteration(); entry != nullptr;
         entry = report->NextItem(entry), ++j) {
        wxString line = wxString::FromUTF8(activity_text::PendingLine(*entry));
        while (j < list->GetCount() && list->GetString(j) != line) {
            list->Delete(j);
        }
        if (list->GetCount() == j) {
            list->Append(line);
        }
    }
    // Lines after the last entry belong to operations that left the queue (the "Additional"
    // line is handled below).
    while (list->GetCount() > j &&
           !activity_text::IsAdditionalLine(std::string(list->GetString(list->GetCount() - 1).utf8_str()))) {
        list->Delete(list->GetCount() - 1);
    }
    // Reached with surplus rows only when an "Additional" row stands last, so deleting at j keeps
    // it. With j at 2, the list A, B, X, Additional loses X.
    while (list->GetCount() > j + 1) {
        list->Delete(j);
    }
    // Looked up afresh because the steps above may have removed the row. The empty test comes
    // first, since the count is unsigned and subtracting 1 from 0 would wrap.
    bool lastIsAdditional = !list->IsEmpty() && activity_text::IsAdditionalLine(
                                                    std::string(list->GetString(list->GetCount() - 1).utf8_str()));
    if (report->extraOperations > 0) {
        if (!lastIsAdditional) {
            list->Append(
                wxString::FromUTF8(activity_text::AdditionalPendingLine(report->extraOperations, report->extraSize)));
        }
    } else if (lastIsAdditional) {
        list->Delete(list->GetCount() - 1);
    }
    ObserveQueue(list);
}

// Joins the rows as "A|B" and reports them only when they differ from the last report, so an
// unchanged queue stays silent.
void CVMFrame::ObserveQueue(wxListBox* list)
{
    std::string lines;
    for (unsigned i = 0; i < list->GetCount(); ++i) {
        lines += (i > 0 ? "|" : "") + std::string(list->GetString(i).utf8_str());
    }
    if (lines != observedQueue) {
        observedQueue = lines;
        Observe("queue " + lines);
    }
}

// ---------------------------------------------------------------------------------------------
// Backup information

void CVMFrame::UpdateBackupInfoText()
{
    bool scheduled;
    int64_t nextTime;
    int64_t serverTime;
    std::string jobName;
    activity_text::LastBackupView last;
    std::optional<BackupLog> lastRestore;
    // A kept log duration of 0 counts as logging switched off; with no configuration loaded,
    // logging is taken as on.
    bool loggingDisabled = config && config->logDuration.value == 0;
    {
        VAutoMutex lock(&monitorData.mutex);
        scheduled = monitorData.nextBackupJobSchedule;
        nextTime = monitorData.nextBackupJobTime;
        serverTime = monitorData.serverTime;
        jobName = (const char*)monitorData.nextBackupJobName;
        // Worked out while the lock is held, because the log entry is reached through a pointer in
        // the shared data.
        last = activity_text::LastBackupLine(loggingDisabled, monitorData.lastBackupLogEntry, serverTime);
        // Copied so that the entry can be used after the lock is released, when the notice is
        // given and the labels are set.
        if (monitorData.lastRestoreLogEntry != nullptr) {
            lastRestore = *monitorData.lastRestoreLogEntry;
        }
    }
    TellFinishedRestore(lastRestore ? &*lastRestore : nullptr, serverTime);
    SetLabelIfChanged(nextBackupText, activity_text::NextBackupLine(scheduled, nextTime, serverTime, jobName));
    SetLabelIfChanged(lastBackupText, last.line);
    lastBackupStatus = last.status;
    if (last.forgetLoggerTime) {
        lastLoggerModifiedTime = 0;
    }
}

// A restore ends in the run summary log like a backup run: once the service reports a restore
// that ended while this window was watching, the user is told its result (a desktop notice, and
// a row of the error list that stays). Runs that ended before are old news.
void CVMFrame::TellFinishedRestore(const BackupLog* run, int64_t serverTime)
{
    // The watch begins at the first nonzero server time. Using the service's clock keeps the
    // comparison below free of differences with this computer's clock.
    if (restoreWatchStart == 0) {
        restoreWatchStart = serverTime;
    }
    if (run == nullptr || run->backupID == lastToldRunID) {
        return;
    }
    // Noted before the age test, so a run that is too old is judged once and then skipped by its
    // ID at later ticks.
    lastToldRunID = run->backupID;
    // With a watch start of 1000, a run started at 900 that took 50 ended at 950 and is passed
    // over; one that took 150 ended at 1050 and is told.
    if (restoreWatchStart == 0 || run->startTime + run->duration < restoreWatchStart) {
        return;
    }
    activity_text::RestoreNotice told = activity_text::RestoreNoticeFor(*run);
    if (told.notice.message.empty()) {
        return;
    }
    errorBox->AddException(new CVMExceptionData(told.failed ? ExceptionWarning : ExceptionInformational, CVException(),
                                                told.notice.message.c_str()));
    Observe("restore " + told.notice.message);
    Notify(told.notice.title.c_str(), told.notice.message.c_str(), told.notice.name.c_str());
}

// ---------------------------------------------------------------------------------------------
// Reported errors

void CVMFrame::AddException(ExceptionType type, const CVException& exception, const char* context)
{
    if (exception.code == xBadObjectHandle || exception.code == xMethodCallBeforeHello) {
        return;  // a lost or not yet greeted connection: the message rows show it
    }
    errorBox->AddException(new CVMExceptionData(type, exception, context));
    Observe("error " + std::string(context != nullptr ? context : ""));
    int64_t now = time(nullptr);
    int64_t last = lastErrorNotice.load();
    // At most one notice a minute: after one at 1000, an error at 1030 gives none and one at 1060
    // does. The exchange succeeds for one thread only, so errors reported at the same moment from
    // several threads do not each raise a notice.
    if (now - last < 60 || !lastErrorNotice.compare_exchange_strong(last, now)) {
        return;
    }
    // Held by value, because the deferred call below runs after this method has returned and needs
    // its own copy of the texts.
    activity_text::ErrorNotice notice = activity_text::ErrorNoticeFor(type);
    if (wxThread::IsMain()) {
        Notify(notice.title.c_str(), notice.message.c_str(), notice.name.c_str());
    } else {
        // The notification component belongs to the user-interface thread.
        CallAfter([this, notice] { Notify(notice.title.c_str(), notice.message.c_str(), notice.name.c_str()); });
    }
}

void CVMFrame::ClearException(int activity)
{
    // The observer hears of it only when the box reports that it cleared something.
    if (errorBox->ClearException(activity)) {
        Observe("cleared " + std::to_string(activity));
    }
}
