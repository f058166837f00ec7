// UTF-8 texts for display (DialogStrings.h).
#include "DialogStrings.h"

// Empty output from non-empty input signals invalid UTF-8, so null and empty texts must return
// before converting.
wxString DisplayTextFromUtf8(const char* text)
{
    if (text == nullptr || text[0] == 0) {
        return wxString();
    }
    wxString converted = wxString::FromUTF8(text);
    if (converted.empty()) {
        return wxString(text, wxConvISO8859_1);
    }
    return converted;
}
