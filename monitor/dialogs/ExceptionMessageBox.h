// The monitor's one modal box for one exception (ShowExceptionMessageBox), and the texts it
// shows, decided apart from the window (ExceptionMessageTexts) so they can be checked without a
// display:
//
// - summary: from the exception when it has a message, or when the caller gave no summary and
//   the exception has a code name: the message alone for xConsistencyCheck (72, whose message is
//   a check's result), otherwise "<code name> - <message>", followed by "\n<server code>:
//   <server message>" when the server gave either; in every other case the caller's summary;
// - message: the caller's, except the fixed texts for a lost service (110), a lost remote
//   service (135) and a service taken over by another client (111), which say what the user
//   can do better than any caller could;
// - title: "Corvane Info", "Corvane Warning" or "Corvane Error" by kind (empty for another);
// - details: the detailed report of the exception chain with the summary as its context.
//
// Threads: ShowExceptionMessageBox on the user-interface thread only; the texts anywhere.
#pragma once

#include "CStrMgr.h"
#include "CVException.h"
#include "CVExceptionReport.h"

struct ExceptionMessageTexts {
    CStr title;
    CStr message;
    CStr summary;
    CStr details;
};

// message: the caller's one-line statement of what failed; summary may be null.
ExceptionMessageTexts BuildExceptionMessageTexts(ExceptionType type, const CVException& exception, const char* message,
                                                 const char* summary);

// The one-line form of an exception in the error list's selected row and in summaries: the
// message alone for code 72, else "<code name> - <message>"; empty when the exception has
// neither a code name nor a message.
CStr ExceptionOneLine(const CVException& exception);

// Shows the exception in a modal error panel (no parent, no help link) and returns when the user
// closes it.
void ShowExceptionMessageBox(ExceptionType type, const CVException& exception, const char* message,
                             const char* summary);
