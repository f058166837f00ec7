// MonitorDebugText: the debug output the monitor has not shown yet. Each entry is the local
// time of day ("%X") followed by ": " and the text with every "\r\n" turned into "\n"; the
// application moves the whole text into its debug-log window once per tick while a service is
// held.
//
// The text is bounded: while no window takes it (no service held, possibly for days) it keeps
// at most kLimit characters, dropping the oldest whole lines first and saying so once at the
// front, so a long disconnection cannot grow the monitor without end.
//
// Threads: every operation takes the object's own mutex, so any thread may append while the
// user-interface thread takes the text. The mutex is never held while the debug lock is taken.
#pragma once

#include <wx/string.h>

#include "VFastMutex.h"

class MonitorDebugText {
public:
    static const size_t kLimit = 1000000;
    static const char* const kDroppedNote;

    // Appends one entry with the current time.
    void Add(const char* utf8Text);
    // Appends one entry with the given time text (tests give a fixed one).
    void AddWithTime(const wxString& timeText, const char* utf8Text);
    // The text so far, and the buffer emptied.
    wxString Take();
    bool IsEmpty();

private:
    VFastMutex m_Mutex;
    wxString m_Text;
    bool m_Dropped = false;
};
