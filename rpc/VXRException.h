// VXRException: an exception of the other side of the RPC boundary, rebuilt from the exception
// document (VXRExceptionDocument.h) that a fault carried. The caller catches it as the
// CVException the service threw: code, code name, message, activity number, time, HTTP and
// server fields, origin, trail and nested chain are the service's. The monitor also rebuilds
// the documents that some manager methods return as ordinary text results ("lastException").
//
// It adds no fields to CVException and may be caught, copied and sliced as one. The nested
// exceptions it owns are plain CVExceptions.
#pragma once

#include "CVException.h"

class VXMLElement;

class VXRException : public CVException {
public:
    // The default fields of an empty CVException.
    VXRException();
    // From the text of an exception document. A null or empty text leaves the default fields.
    // A text that is not XML throws xXMLParseFailed "Error parsing faultString: %s" with the
    // parser's error; a document without "params" or "stackFrames" or with a field of the wrong
    // type throws xXMLParseFailed with an empty message (ReadExceptionDocument).
    explicit VXRException(const char* faultString);
    // From an exception document's root element (of a document the caller parsed, such as an
    // event list); throws as above.
    explicit VXRException(VXMLElement* element);

    // Fills this exception from the document's root element, nested chain included.
    void PopulateFromXML(VXMLElement* element);
};
