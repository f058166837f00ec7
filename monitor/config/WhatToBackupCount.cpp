// The "What to Backup" page's counting without the window (WhatToBackupCount.h).
#include "WhatToBackupCount.h"

#include "BackupJobOracle.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorStringUtil.h"

namespace {

// Counts a backup job's folders one at a time through the oracle and keeps the texts a page can
// show. Start rebuilds the rows and begins the first folder; each Tick then reads the running
// count and, once it has ended, adds it to the totals and moves on. The folder being counted is
// remembered by its id and looked up afresh in the job and the rows, so no folder pointer is held
// between ticks. Searches that stop early cancel the list's iteration before returning.
BackupDirectoryConfig* FolderOf(BackupJobConfig* job, int directoryId)
{
    ConfigList<BackupDirectoryConfig>& folders = job->backupDirectories;
    for (BackupDirectoryConfig* folder = folders.BeginIteration(); folder != nullptr;
         folder = folders.NextItem(folder)) {
        if (folder->backupDirectoryID.value == directoryId) {
            folders.CancelIteration();
            return folder;
        }
    }
    return nullptr;
}

std::string SizeText(int64_t bytes)
{
    return FormatFileSize(bytes, false).GetString();
}

}  // namespace

WhatToBackupCount::WhatToBackupCount(IBackupJobOracle* oracle, BackupJobConfig* job) : m_Oracle(oracle), m_Job(job) {}

void WhatToBackupCount::Start()
{
    m_State = kIdle;
    m_Rows.clear();
    ConfigList<BackupDirectoryConfig>& folders = m_Job->backupDirectories;
    for (BackupDirectoryConfig* folder = folders.BeginIteration(); folder != nullptr;
         folder = folders.NextItem(folder)) {
        m_Rows.push_back(Row{folder->backupDirectoryID.value, folder->directoryName.value.GetString(), "", ""});
    }
    m_TotalFiles = 0;
    m_TotalBytes = 0;
    m_TotalText.clear();
    if (m_Rows.empty()) {
        return;
    }
    try {
        // Only the first folder is started here; Tick reaches the others through NextDirectoryId.
        CountFolder(m_Rows.front().directoryId);
    } catch (CVException& e) {
        // The folders are listed all the same; the page is still shown and can be left.
        Fail(e, "Start");
    }
}

void WhatToBackupCount::Tick(bool pageShown)
{
    if (m_State != kCounting) {
        return;
    }
    // Checked before anything reached through m_Job or m_Oracle is used, since the job may already
    // be gone when the page is hidden.
    if (!pageShown) {
        m_State = kIdle;
        return;
    }
    Row* row = nullptr;
    for (Row& candidate : m_Rows) {
        if (candidate.directoryId == m_CountedDirectoryId) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) {
        m_State = kIdle;
        return;
    }
    try {
        int files = 0;
        int64_t bytes = 0;
        m_Oracle->GetEnumerationCounts(files, bytes);
        row->files = std::to_string(files);
        row->size = SizeText(bytes);
        if (m_Oracle->BackupEnumerationActive()) {
            return;
        }
        // Reached once per folder, because a count still running returned above. Partial readings
        // therefore never enter the totals: readings of 2, then 5 files for one folder add 5, not
        // 7.
        m_TotalFiles += files;
        m_TotalBytes += bytes;
        // Must be asked before CountFolder, which overwrites the id that the search starts from.
        int next = NextDirectoryId();
        if (next >= 0) {
            CountFolder(next);
            return;
        }
    } catch (CVException& e) {
        Fail(e, "Tick");
        return;
    }
    m_State = kDone;
    // Either number is enough: a single empty file still gives a total line, while folders with
    // nothing in them leave it empty.
    if (m_TotalFiles != 0 || m_TotalBytes != 0) {
        m_TotalText = "Total Backup Size: " + std::to_string(m_TotalFiles) + " files (" + SizeText(m_TotalBytes) + ")";
    }
    // The last folder's counts are not needed any more; the service may free them now.
    CancelInService("Tick");
}

void WhatToBackupCount::Remove(int directoryId)
{
    if (BackupDirectoryConfig* folder = FolderOf(m_Job, directoryId)) {
        // The folder is taken out of the list before it is deleted, so the list never holds a
        // dangling pointer.
        m_Job->backupDirectories.Remove(folder);
        delete folder;
    }
    Start();
}

void WhatToBackupCount::Leave()
{
    m_State = kIdle;
    CancelInService("Leave");
}

void WhatToBackupCount::Fail(CVException& e, const char* caller)
{
    m_State = kFailed;
    e.AddStackTrace("WhatToBackupCount", __LINE__, caller);
    VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", "Unable to count the files of a backup folder");
}

void WhatToBackupCount::CancelInService(const char* caller)
{
    try {
        m_Oracle->CancelBackupEnumeration();
    } catch (CVException& e) {
        e.AddStackTrace("WhatToBackupCount", __LINE__, caller);
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "%s", "Unable to cancel the count of a backup folder");
    }
}

// With folders 4, 7 and 9 in the list, a counted id of 4 gives 7, and 9 gives -1. The order is
// that of the list, not of the ids.
int WhatToBackupCount::NextDirectoryId() const
{
    ConfigList<BackupDirectoryConfig>& folders = m_Job->backupDirectories;
    for (BackupDirectoryConfig* folder = folders.BeginIteration(); folder != nullptr;
         folder = folders.NextItem(folder)) {
        if (folder->backupDirectoryID.value == m_CountedDirectoryId) {
            BackupDirectoryConfig* next = folders.NextItem(folder);
            if (next == nullptr) {
                return -1;  // the iteration ended with that call
            }
            folders.CancelIteration();
            return next->backupDirectoryID.value;
        }
    }
    return -1;
}

void WhatToBackupCount::CountFolder(int directoryId)
{
    m_CountedDirectoryId = directoryId;
    // Idle until the oracle has accepted the start. A missing folder leaves it so, and if the
    // start throws, the caller's handler turns it into kFailed without m_CountsStarted having
    // grown.
    m_State = kIdle;
    BackupDirectoryConfig* folder = FolderOf(m_Job, directoryId);
    if (folder == nullptr) {
        return;
    }
    m_Oracle->StartBackupEnumeration(folder, false);
    ++m_CountsStarted;
    m_State = kCounting;
}
