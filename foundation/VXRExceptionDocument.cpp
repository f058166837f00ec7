// Writer of the exception document; the format is drawn in VXRExceptionDocument.h.
#include "VXRExceptionDocument.h"

#include "CVException.h"
#include "SecretRedaction.h"
#include "VelmorEncoding.h"

namespace {

void AppendTextParam(CStr& out, const char* name, const CStr& value)
{
    CStr encoded = XMLEncode(value);
    out.AppendFormat("<param type=\"string\" name=\"%s\" value=\"%!\" />", name, &encoded);
}

void AppendDocument(CStr& out, const CVException& exception)
{
    out += "<exception><params>";
    out.AppendFormat("<param type=\"int\" name=\"code\" value=\"%d\" />", static_cast<int>(exception.code));
    AppendTextParam(out, "codeString", exception.codeString);
    // The document goes to the monitor and into its windows: credentials are left out, as in
    // every other report of an exception.
    AppendTextParam(out, "errorDetails", RedactSecretText(exception.errorDetails));
    out.AppendFormat("<param type=\"int\" name=\"exceptionActivityID\" value=\"%d\" />",
                     static_cast<int>(exception.exceptionActivityID));
    out.AppendFormat("<param type=\"long\" name=\"exceptionTime\" value=\"%ld\" />",
                     static_cast<long>(exception.exceptionTime));
    out.AppendFormat("<param type=\"int\" name=\"resultCode\" value=\"%d\" />", static_cast<int>(exception.resultCode));
    AppendTextParam(out, "headers", RedactSecretText(exception.headers));
    AppendTextParam(out, "body", RedactSecretBody(exception.body));
    AppendTextParam(out, "serverCode", exception.serverCode);
    AppendTextParam(out, "serverMessage", RedactSecretText(exception.serverMessage));
    AppendTextParam(out, "serverTime", exception.serverTime);
    out += "</params><stackFrames>";
    for (const _CVStack* frame = &exception.origin; frame != nullptr; frame = frame->next) {
        CStr file = XMLEncode(frame->file);
        CStr function = XMLEncode(frame->function);
        out.AppendFormat("<frame file=\"%!\" line=\"%d\" function=\"%!\" />", &file, static_cast<int>(frame->line),
                         &function);
    }
    out += "</stackFrames>";
    if (exception.nestedException != nullptr) {
        out += "<nestedException>";
        AppendDocument(out, *exception.nestedException);
        out += "</nestedException>";
    }
    out += "</exception>";
}

}  // namespace

CStr ExceptionToXMLDocument(const CVException& exception)
{
    CStr out(1024u);
    AppendDocument(out, exception);
    return out;
}
