// The maker's web addresses the monitor's windows link to: the web site and its help redirect
// page ("/redir.ashx?urlindex=<index>"), whose host is this program's choice.
#pragma once

#include "CStrMgr.h"

extern const char kMakerWebAddress[];

// The redirect page for an index; the index is percent-encoded, as it may come from a server
// (an error's lookup code).
CStr MakerRedirectUrl(const char* urlIndex);
