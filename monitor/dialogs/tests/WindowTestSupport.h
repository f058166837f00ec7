// Small helpers the dialogs' window tests share: the clipboard's text, the UTF-8 form of a
// toolkit string, and message boxes answered in place of a person.
#pragma once

#include <string>
#include <vector>

#include <wx/clipbrd.h>
#include <wx/msgdlg.h>
#include <wx/string.h>

#include "MonitorMessageBox.h"

inline std::string Utf8Of(const wxString& text)
{
    return std::string(text.ToUTF8().data());
}

// A wrapped label's text as it was given: wrapping turned a space into a line break.
inline std::string Unwrapped(const wxString& label)
{
    wxString text = label;
    text.Replace("\n", " ");
    return Utf8Of(text);
}

// Answers the message boxes with a fixed answer while it lives and records them as
// "<caption>: <message>", with " [OK/Cancel]" for a box that offers Cancel, and their styles.
class MessageBoxAnswers {
public:
    explicit MessageBoxAnswers(int answer)
    {
        m_Previous = SetMonitorMessageBoxHandlerForTesting(
            [this, answer](const wxString& message, const wxString& caption, long style) {
                asked.push_back(Utf8Of(caption) + ": " + Utf8Of(message) + ((style & wxCANCEL) ? " [OK/Cancel]" : ""));
                styles.push_back(style);
                return answer;
            });
    }
    ~MessageBoxAnswers() { SetMonitorMessageBoxHandlerForTesting(m_Previous); }
    MessageBoxAnswers(const MessageBoxAnswers&) = delete;
    MessageBoxAnswers& operator=(const MessageBoxAnswers&) = delete;

    std::vector<std::string> asked;
    std::vector<long> styles;

private:
    MonitorMessageBoxHandler m_Previous;
};

// The clipboard's plain text; "<no clipboard>" when it cannot be opened or holds no text.
inline std::string ClipboardText()
{
    if (!wxTheClipboard->Open()) {
        return "<no clipboard>";
    }
    wxTextDataObject data;
    bool got = wxTheClipboard->GetData(data);
    wxTheClipboard->Close();
    return got ? Utf8Of(data.GetText()) : "<no clipboard>";
}

// Puts a marker on the clipboard, so a test sees whether a copy replaced it.
inline void SetClipboardText(const wxString& text)
{
    if (wxTheClipboard->Open()) {
        wxTheClipboard->SetData(new wxTextDataObject(text));
        wxTheClipboard->Close();
    }
}
