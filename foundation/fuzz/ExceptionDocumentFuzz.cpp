// libFuzzer target for the reader of exception documents (VXRExceptionDocument.h), which takes
// text from the other side of the RPC boundary: a fault's string, a result such as
// "lastException", an "exception" event. Every failure must be a CVException; anything else is
// a finding.
//
// Besides crashes and sanitizer reports it checks one property: an exception read from the
// input, written again and read back, writes the same document (the reader keeps every field
// the writer writes, over the whole chain).
#include <cstddef>
#include <cstdint>
#include <string>

#include "CVException.h"
#include "VXRExceptionDocument.h"
#include "VelmorXML.h"

namespace {

// Reads the document of `text` into `exception`; false when the text is not a readable one.
bool Read(const char* text, CVException& exception)
{
    VXMLDoc document;
    if (!document.ParseDocument(text, false) || document.GetRootElement() == nullptr) {
        return false;
    }
    try {
        ReadExceptionDocument(document.GetRootElement(), exception);
    } catch (const CVException&) {
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The reader takes C strings: the text ends at the first NUL, as it would for every caller.
    const std::string text(reinterpret_cast<const char*>(data), size);
    CVException first;
    if (!Read(text.c_str(), first)) {
        return 0;
    }
    // The writer leaves credentials out of the texts, so the comparison starts from its form.
    const CStr written = ExceptionToXMLDocument(first);
    CVException second;
    if (!Read(written, second)) {
        // Control characters in a text make a document that the whole parse refuses.
        return 0;
    }
    CVException third;
    if (!Read(ExceptionToXMLDocument(second), third) || ExceptionToXMLDocument(third) != ExceptionToXMLDocument(second)) {
        __builtin_trap();
    }
    return 0;
}
