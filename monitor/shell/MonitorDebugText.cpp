// MonitorDebugText: the bounded buffer of debug output not yet shown (MonitorDebugText.h).
#include "MonitorDebugText.h"

#include <time.h>

#include "VelmorPortUnix.h"

const char* const MonitorDebugText::kDroppedNote = "(older debug output was dropped)\n";

void MonitorDebugText::Add(const char* utf8Text)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    CStr timeText = GetTimeString(local.tm_hour, local.tm_min, local.tm_sec, true);
    AddWithTime(wxString::FromUTF8((const char*)timeText), utf8Text);
}

void MonitorDebugText::AddWithTime(const wxString& timeText, const char* utf8Text)
{
    wxString text = wxString::FromUTF8(utf8Text != nullptr ? utf8Text : "");
    text.Replace("\r\n", "\n");
    VAutoMutex lock(&m_Mutex);
    m_Text += timeText;
    m_Text += ": ";
    m_Text += text;
    if (m_Text.length() > kLimit) {
        // Drop whole lines from the front down to three quarters of the limit, so the copying
        // happens once per quarter of the limit rather than at every entry.
        size_t cut = m_Text.length() - kLimit / 4 * 3;
        size_t lineEnd = m_Text.find('\n', cut);
        m_Text.erase(0, lineEnd == wxString::npos ? m_Text.length() : lineEnd + 1);
        m_Dropped = true;
    }
}

wxString MonitorDebugText::Take()
{
    VAutoMutex lock(&m_Mutex);
    wxString text = m_Dropped ? wxString(kDroppedNote) + m_Text : m_Text;
    m_Text.clear();
    m_Dropped = false;
    return text;
}

bool MonitorDebugText::IsEmpty()
{
    VAutoMutex lock(&m_Mutex);
    return m_Text.empty() && !m_Dropped;
}
