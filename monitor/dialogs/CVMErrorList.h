// CVMErrorList: the entries of the monitor's error list (CVMErrorBox) without the window: the
// errors and warnings that the service and the monitor report during a run, newest first, each
// under its activity number. An activity shows only its latest report: a new report with an
// activity number above 0 replaces the earlier entry of that activity (at most one), and the
// activity's clearing removes its entry. Reports without an activity (0 or less) never merge.
//
// Threads: every operation may run on any thread; the list's own recursive lock guards each
// walk and change. The window reads entries only inside Visit, which holds that lock, so an
// entry it draws cannot be deleted under it.
#pragma once

#include <functional>

#include "CStrMgr.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "VFastMutex.h"
#include "VelmorList.h"

// One entry: the kind of report, a copy of the exception (with its own nested copies) and the
// context text the reporter gave (what was being done), UTF-8.
class CVMExceptionData {
public:
    CVMExceptionData(ExceptionType reportType, const CVException& reported, const char* contextText)
        : type(reportType), exception(reported), context(contextText != nullptr ? contextText : "")
    {
    }

    ExceptionType type;
    CVException exception;
    CStr context;
    CVMExceptionData* m_Next[1] = {nullptr};
    CVMExceptionData* m_Prev[1] = {nullptr};
};

class CVMErrorList {
public:
    CVMErrorList() = default;
    // Deletes every entry.
    ~CVMErrorList();
    CVMErrorList(const CVMErrorList&) = delete;
    CVMErrorList& operator=(const CVMErrorList&) = delete;

    // Takes ownership of the entry and puts it at the front; an earlier entry of the same
    // activity (above 0) is removed and deleted.
    void Add(CVMExceptionData* entry);
    // Removes and deletes the first entry of the activity; false (nothing changed) when none has
    // it.
    bool Clear(int activity);
    // Removes and deletes every entry.
    void ClearAll();

    int Count() const { return m_Entries.Count(); }
    // Calls visit with the entry at index (0: the newest) under the list's lock; false when
    // there is no such entry.
    bool Visit(int index, const std::function<void(const CVMExceptionData&)>& visit) const;
    // True when the newest entry is an error (kind 2).
    bool NewestIsError() const;
    // The detailed reports of every entry (index -1) or of the one at index, each followed by
    // "\n"; the text the list copies to the clipboard.
    CStr CopyText(int index) const;

    // The height of a row whose text lines are lineHeight pixels tall: the list's usual 20 pixels
    // (40 for the selected row, which adds the one-line form of the exception under the context),
    // or more when the font needs it, so that neither line is cut: a 2-pixel margin around the
    // row's content and 2 pixels between its lines, beside a 16-pixel icon.
    static int RowHeight(bool selected, int lineHeight);

private:
    VelmorList<CVMExceptionData, VFastMutex> m_Entries;
};
