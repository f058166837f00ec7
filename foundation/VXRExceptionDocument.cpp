// Writer and reader of the exception document; the format is drawn in VXRExceptionDocument.h.
#include "VXRExceptionDocument.h"

#include <cstdlib>
#include <cstring>

#include "CVException.h"
#include "SecretRedaction.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

namespace {

// Writes one string param. Only the value is encoded: `name` goes into the attribute as it stands,
// so it must be a literal that needs no escaping, as all the callers here pass.
void AppendTextParam(CStr& out, const char* name, const CStr& value)
{
    // Held in a local because the "%!" conversion is given its address, which must stay valid
    // through the AppendFormat call.
    CStr encoded = XMLEncode(value);
    out.AppendFormat("<param type=\"string\" name=\"%s\" value=\"%!\" />", name, &encoded);
}

// Appends one complete exception element and calls itself for the nested exception, so the depth
// of the calls equals the length of the nestedException chain. Params and stackFrames are written
// even when there is little to say, because ReadExceptionDocument rejects an element that lacks
// either.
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
    // The first frame is the origin stored inside the exception itself; further frames hang off
    // its `next` links. At least one frame is therefore written, and ReadFrames relies on the
    // first being the origin.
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

// The text fields of the table; the four numbers are read one by one below.
struct TextField {
    const char* name;
    CStr CVException::*member;
};

// Each name must match the one AppendDocument writes for the same field, or the text is dropped
// without an error when it is read back.
const TextField kTextFields[] = {
    {"codeString", &CVException::codeString},   {"errorDetails", &CVException::errorDetails},
    {"headers", &CVException::headers},         {"body", &CVException::body},
    {"serverCode", &CVException::serverCode},   {"serverMessage", &CVException::serverMessage},
    {"serverTime", &CVException::serverTime},
};

// The value of a param of the table, which must carry the table's type.
const char* TypedValue(const VXMLElement* param, const char* type)
{
    // A missing type attribute reads as "" and is refused like a wrong one. A missing value is
    // accepted: it gives an empty text, or 0 once converted to a number.
    if (strcmp(param->GetAttributeValue("type", ""), type) != 0) {
        CV_THROW(xXMLParseFailed, "");
    }
    return param->GetAttributeValue("value", "");
}

// A decimal text as the writer's %d gives it, kept to its low 32 bits like every other int of
// the RPC dialect.
int32_t ReadInt(const char* text)
{
    // Text without leading digits gives 0. Where long has 64 bits, "4294967295" is cut to -1.
    return static_cast<int32_t>(strtol(text, nullptr, 10));
}

// Params may come in any order. One that is absent leaves its field as it was, and of two with the
// same name the later wins.
void ReadParams(const VXMLElement* params, CVException& exception)
{
    for (VXMLElement* param = params->children.BeginIteration(); param != nullptr;
         param = params->children.NextItem(param)) {
        const char* name = param->GetAttributeValue("name", "");
        if (strcmp(name, "code") == 0) {
            exception.code = static_cast<CVExceptionCode>(ReadInt(TypedValue(param, "int")));
        } else if (strcmp(name, "exceptionActivityID") == 0) {
            exception.exceptionActivityID = ReadInt(TypedValue(param, "int"));
        } else if (strcmp(name, "resultCode") == 0) {
            exception.resultCode = ReadInt(TypedValue(param, "int"));
        } else if (strcmp(name, "exceptionTime") == 0) {
            // Parsed as long long and not through ReadInt, which would cut the time to 32 bits.
            exception.exceptionTime = static_cast<int64_t>(strtoll(TypedValue(param, "long"), nullptr, 10));
        } else {
            // A name that is not in the table falls through the loop and is ignored, without a
            // check of its type.
            for (const TextField& field : kTextFields) {
                if (strcmp(field.name, name) == 0) {
                    exception.*field.member = TypedValue(param, "string");
                    break;
                }
            }
        }
    }
}

// A trail longer than any this system makes is cut here: a peer's answer must not cost minutes
// of copying frames nobody reads.
const int kMaxFramesRead = 256;

void ReadFrames(const VXMLElement* frames, CVException& exception)
{
    bool first = true;
    int read = 0;
    // `read` counts the origin too, so at most 255 frames reach AddStackTrace.
    for (VXMLElement* frame = frames->children.BeginIteration(); frame != nullptr && read < kMaxFramesRead;
         frame = frames->children.NextItem(frame), ++read) {
        const char* file = frame->GetAttributeValue("file", "");
        const int line = ReadInt(frame->GetAttributeValue("line", ""));
        const char* function = frame->GetAttributeValue("function", "");
        // The origin is a member that already exists, so the first frame overwrites it in place;
        // adding it with AddStackTrace would leave the origin unset. With no frames at all the
        // origin keeps its former content.
        if (first) {
            exception.origin.file = file;
            exception.origin.line = line;
            exception.origin.function = function;
            first = false;
        } else {
            exception.AddStackTrace(file, line, function);
        }
    }
}

}  // namespace

// `root` is the exception element itself. Each pass fills one level, then moves `root` and
// `target` together to the nested one, so nesting is followed without recursion. A throw midway
// leaves the fields and levels read so far in `exception`.
void ReadExceptionDocument(const VXMLElement* root, CVException& exception)
{
    CVException* target = &exception;
    for (;;) {
        const VXMLElement* params = root->GetChildByName("params");
        if (params == nullptr) {
            CV_THROW(xXMLParseFailed, "");
        }
        ReadParams(params, *target);
        const VXMLElement* frames = root->GetChildByName("stackFrames");
        if (frames == nullptr) {
            CV_THROW(xXMLParseFailed, "");
        }
        ReadFrames(frames, *target);
        // The chain ends normally at the first level without this element; one that is present but
        // holds no exception element is malformed and throws.
        const VXMLElement* nested = root->GetChildByName("nestedException");
        if (nested == nullptr) {
            return;
        }
        root = nested->GetChildByName("exception");
        if (root == nullptr) {
            CV_THROW(xXMLParseFailed, "");
        }
        // Releases a nested exception the target already had before its pointer is replaced. The
        // new one is attached while still empty, so if reading it throws, it remains reachable
        // from `exception` and is not lost.
        delete target->nestedException;
        target->nestedException = new CVException();
        target = target->nestedException;
    }
}

CStr ExceptionToXMLDocument(const CVException& exception)
{
    CStr out(1024u);
    AppendDocument(out, exception);
    return out;
}
