// Small helpers the dialogs' window tests share: the clipboard's text and the UTF-8 form of a
// toolkit string.
#pragma once

#include <string>

#include <wx/clipbrd.h>
#include <wx/string.h>

inline std::string Utf8Of(const wxString& text)
{
    return std::string(text.ToUTF8().data());
}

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
