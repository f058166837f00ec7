// Redaction of credentials in texts that people get to see: the HTTP client's debug trace and
// the headers, bodies and messages that exceptions carry into reports, the debug log, the
// event sinks and the RPC document. One set of rules, so the trace and the reports cannot
// disagree about what a secret is.
//
// What counts as a credential, by its name (case ignored):
//   header lines   "Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie", and any name
//                  containing "token", "ticket", "pass", "secret", "signature" or "key";
//   parameters     of a URL query (and, in bodies, of form-encoded lines), any name containing
//                  "ticket", "token", "pass", "secret", "sig", "key", "auth" or "credential";
//   in bodies      XML elements and attributes and JSON members whose name is a credential by
//                  the parameter rule or contains "cookie".
// Each value becomes "[redacted]"; everything else is left as it stands, so a report still
// shows what was asked of whom and what the server said.
//
// Not a general sanitiser: a secret that stands in a text without a name (a bare token as a
// whole body) is not recognised, which is why callers do not put such answers into exceptions.
// Any thread.
#pragma once

#include "CStrMgr.h"

// The text that replaces every value found.
extern const char kRedactedText[];

// Whether a header of this name (without its colon) carries a credential.
bool IsCredentialHeaderName(const char* name);

// Header lines and URL queries, line by line (a trace line, a header block, a message).
CStr RedactSecretText(const char* text);
// An answer's body: the rules of RedactSecretText, form-encoded lines, XML elements and
// attributes, and JSON members.
CStr RedactSecretBody(const char* body);
