// The constructor of an HTTP failure: the exception carries the whole response and the error
// fields that the server put into its body. Kept apart from CVException.cpp so that the
// exception type itself does not depend on the XML model.
//
// Bodies this understands:
//
//     <Error><Code>NoSuchKey</Code><Message>...</Message><ServerTime>...</ServerTime></Error>
//     <html><head><title>502 Bad Gateway</title></head>...                     (error pages)
//
// Element names are matched ignoring case and without namespace processing, so a default
// namespace on the root changes nothing.
//
// An exception is shown to people (reports, the debug log, the monitor), so it keeps the answer
// only with its credentials redacted (SecretRedaction.h), and the body of a successful answer
// not at all: that is the service's reply itself (login tickets, keys, listings), never an error
// text. The server's fields are read from the answer as it came.
#include "CVException.h"
#include "SecretRedaction.h"
#include "VelmorXML.h"

namespace {

void TakeText(VXMLDoc& document, const char* path, CStr& field)
{
    VXMLElement* element = document.GetElementByPath(path);
    if (element != nullptr) {
        field = element->GetData();
    }
}

}  // namespace

CVException::CVException(CVExceptionCode code, const char* file, int line, const char* function, const char* name,
                         const char* message, int status, const char* headers, const char* body)
    : nestedException(nullptr), headers(RedactSecretText(headers))
{
    if (status < 200 || status > 299) {
        this->body = RedactSecretBody(body);
    }
    VXMLDoc document;
    bool parsed = body != nullptr && document.ParseDocument(body, false) != 0;
    if (parsed) {
        TakeText(document, "Error\\Code", serverCode);
        TakeText(document, "Error\\Message", serverMessage);
        TakeText(document, "Error\\ServerTime", serverTime);
    }
    // Error pages are seldom well-formed XML (an unclosed <hr> or <meta> further down), so the
    // title is also taken from the part that parsed before the parser gave up.
    if (serverCode.IsEmpty() && serverMessage.IsEmpty() && serverTime.IsEmpty()) {
        VXMLElement* title = document.GetElementByPath("html\\head\\title");
        if (title == nullptr) {
            title = document.GetElementByPath("html\\title");
        }
        if (title != nullptr) {
            serverMessage = title->GetData();
            serverCode.Format("%d", status);
        }
    }
    serverMessage = RedactSecretText(serverMessage);
    errorDetails = message;
    errorDetails.AppendFormat(" (%d)", status);
    if (serverCode.NotEmpty()) {
        errorDetails.AppendFormat(" Error Code: %!", &serverCode);
    }
    Init(code, file, line, function, name, nullptr, false, status);
}
