// Redaction of the HTTP client's debug trace: the trace shows request lines, headers and
// libcurl's informational texts, and none of them may carry a credential into the debug log.
//
// Line by line, the value of a header whose name marks a credential (Authorization,
// Proxy-Authorization, Cookie, Set-Cookie, and any name containing "token", "ticket", "pass",
// "secret", "signature" or "key") becomes "[redacted]", and so does the value of every query
// parameter of a URL whose name contains "ticket", "token", "pass", "secret", "sig", "key",
// "auth" or "credential" (login tickets, storage tokens, signatures, access keys). Everything
// else is left as it stands, so the trace still shows what was asked of whom.
//
// Not a general sanitiser: bodies are never traced at all. Any thread.
#pragma once

#include "CStrMgr.h"

// The text with credentials replaced by "[redacted]".
CStr RedactHTTPTraceText(const char* text);
