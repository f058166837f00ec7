// The conversion of the program's UTF-8 texts (CStr, exception messages, file names) into the
// toolkit's strings for display. Texts that are not valid UTF-8 (a file name from another
// system, a server's message) are shown byte for byte as Latin-1 rather than as nothing.
#pragma once

#include <wx/string.h>

wxString DisplayTextFromUtf8(const char* text);
