// ImageFromUrl: fetches a picture over HTTPS (the vault statistics dialog's pie charts, drawn by
// a public chart service) and decodes it like an embedded one. Not a general download helper: it
// takes small answers only and never reports a failure to its caller.
//
// Threads: the user-interface thread (it blocks while the request runs).
#pragma once

#include <wx/image.h>

// The picture at url, or a blank 16 by 16 image on any failure: a failed request, an answer that
// is not a success, an error page, data that is no picture, an answer of more than 4 MiB.
// Whatever scheme the URL names, the request goes over HTTPS; a URL that begins with neither
// "http://" nor "https://" fails. proxy is the monitor's proxy in the HTTP client's packed form
// (null or empty: direct). Each failure is written to the debug output at level 3 as
// "Failed to load image from: <url>" with its reason.
wxImage ImageFromUrl(const char* url, const char* proxy);
