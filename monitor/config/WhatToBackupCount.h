// WhatToBackupCount: what the "What to Backup" page shows of one backup job's folders and how it
// counts them, apart from the window. The page's timer calls Tick; the page copies the rows and
// the total line into its controls and runs the timer while IsCounting() holds. It does not
// build the oracle (the page creates it in the service) nor show anything itself.
//
// The folders are counted one after another in the job's list order, each by one oracle count:
//
//     Start -> count first folder --tick--> fill its row; still running? wait for the next tick
//                                              | done: add to the totals
//                                              v
//                        count the next folder ... last one done: cancel it, kDone, total line
//
// A tick on a page that is no longer shown (the window retired it without leaving it, and the
// working copy the job lives in may be gone) stops without touching the job or the oracle.
// A count call that fails, the start of a count included, stops the counting (kFailed) after one
// try, so a lost service is asked once and not four times a second; the failure goes to the
// debug log and the rows keep what they showed. Removing a folder starts over from the first
// folder left. Leave stops and cancels the service's count. A failed cancel (on leaving, or once
// the last folder is counted) is only logged: the count is only shown, and must not keep the user
// on the page nor hide the total.
//
// Failures: no operation throws; a failure is logged at debug level 2 ("Error"), and a failed
// count shows in the state.
//
// Threads: the user-interface thread; every oracle call blocks it (up to the call's time-out).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BackupJobConfig;
class CVException;
class IBackupJobOracle;

class WhatToBackupCount {
public:
    enum State {
        kIdle,      // nothing counted: no folders, not started, left, or the page hidden
        kCounting,  // a folder's count runs; the page ticks
        kDone,      // every folder counted; the total line is final
        kFailed,    // a count call failed; the rows keep what they showed
    };

    // One folder of the job as the page's list shows it; files and size stay empty until its
    // count is first read.
    struct Row {
        int directoryId;
        std::string folder;
        std::string files;
        std::string size;
    };

    // Neither is owned; both must outlive this object (the job is not touched by a tick on a
    // hidden page).
    WhatToBackupCount(IBackupJobOracle* oracle, BackupJobConfig* job);

    // Lists the job's folders anew with empty counts and zero totals, and starts counting the
    // first one.
    void Start();
    // One timer tick; pageShown false stops the counting as the page is no longer shown.
    void Tick(bool pageShown);
    // Removes the folder from the job (deleting it) and starts over; an id the job does not hold
    // only starts over.
    void Remove(int directoryId);
    // The page is left: the counting stops and the service drops its count.
    void Leave();

    State GetState() const { return m_State; }
    // How many folder counts the oracle was asked to start so far; each one deserves a full tick
    // before its first reading, so the page restarts its timer when this changes.
    int GetCountsStarted() const { return m_CountsStarted; }
    bool IsCounting() const { return m_State == kCounting; }
    const std::vector<Row>& GetRows() const { return m_Rows; }
    // The total line: "Total Backup Size: N files (X KB)" once every folder is counted and
    // something was found; empty from the start until then.
    const std::string& GetTotalText() const { return m_TotalText; }

private:
    // The folder after the one being counted, in the job's list order; -1 when that one is the
    // last or is no longer in the job.
    int NextDirectoryId() const;
    // Starts the oracle counting folder directoryId; kIdle when the job has no such folder.
    void CountFolder(int directoryId);
    // A failed count call: kFailed and the debug line.
    void Fail(CVException& e, const char* caller);
    // Drops the service's count; a failure is only logged (the count is only shown).
    void CancelInService(const char* caller);

    IBackupJobOracle* m_Oracle;
    BackupJobConfig* m_Job;
    State m_State = kIdle;
    std::vector<Row> m_Rows;
    int m_CountedDirectoryId = -1;
    int m_CountsStarted = 0;
    int64_t m_TotalFiles = 0;
    int64_t m_TotalBytes = 0;
    std::string m_TotalText;
};
