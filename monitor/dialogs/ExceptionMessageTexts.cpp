// The texts of the exception box (ExceptionMessageBox.h); no window code here.
#include "ExceptionMessageBox.h"

namespace {

// Turns an exception and the caller's wording into the four texts of the box. The summary is
// settled first, from the exception or the caller, and is then passed into the detailed report.
// The message is chosen separately by exception code, so a fixed text can replace the caller's
// message while the summary still carries the exception's own words.
const char kServiceTransportMessage[] =
    "Corvane is unable to communicate with the service.  Please ensure that the service is running.";
const char kGatewayTransportMessage[] = "Corvane is unable to communicate with the remote service.";
const char kBadObjectHandleMessage[] = "Another client has connected to the Corvane Service.";

const char* TitleFor(ExceptionType type)
{
    switch (type) {
    case ExceptionInformational:
        return "Corvane Info";
    case ExceptionWarning:
        return "Corvane Warning";
    case ExceptionError:
        return "Corvane Error";
    }
    // Reached for a kind outside the three cases, so the result is never null.
    return "";
}

}  // namespace

CStr ExceptionOneLine(const CVException& exception)
{
    if (exception.codeString.IsEmpty() && exception.errorDetails.IsEmpty()) {
        return CStr();
    }
    if (exception.code == xConsistencyCheck) {
        return exception.errorDetails;
    }
    CStr line;
    line.Format("%s - %s", exception.codeString.GetString(), exception.errorDetails.GetString());
    return line;
}

ExceptionMessageTexts BuildExceptionMessageTexts(ExceptionType type, const CVException& exception, const char* message,
                                                 const char* summary)
{
    ExceptionMessageTexts texts;
    // A caller's summary gives way to an exception message but not to a bare code name. With code
    // name "xSample" and no message, a null summary yields "xSample - ", while the summary "Load
    // failed" is kept.
    if (exception.errorDetails.NotEmpty() || (summary == nullptr && exception.codeString.NotEmpty())) {
        texts.summary = ExceptionOneLine(exception);
        // A consistency check's result stands alone, so server texts are not appended to it.
        if (exception.code != xConsistencyCheck &&
            (exception.serverCode.NotEmpty() || exception.serverMessage.NotEmpty())) {
            // One server text is enough for the line: code "E5" without a message gives "E5: "
            // after the line break.
            texts.summary.AppendFormat("\n%s: %s", exception.serverCode.GetString(),
                                       exception.serverMessage.GetString());
        }
    } else if (summary != nullptr) {
        texts.summary = summary;
    }

    switch (exception.code) {
    case xServiceTransport:
        texts.message = kServiceTransportMessage;
        break;
    case xGatewayTransport:
        texts.message = kGatewayTransportMessage;
        break;
    case xBadObjectHandle:
        texts.message = kBadObjectHandleMessage;
        break;
    default:
        texts.message = message != nullptr ? message : "";
        break;
    }
    texts.title = TitleFor(type);
    // This must follow the summary code above, since the report takes the finished summary as its
    // context.
    texts.details = FormatExceptionDetailed(type, &exception, texts.summary);
    return texts;
}
