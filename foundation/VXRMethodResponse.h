// VXRMethodResponse: one response of the RPC dialect, a VXRParameterized whose named
// parameters are the results (a single result is named "return"), or a fault that carries an
// exception. The dispatcher builds it; a transport parses a received one with Deserialize and
// rebuilds the exception from the fault string (the reader of the exception document is the
// transport's, not this class's).
//
// On the wire (one line, no white space):
//
//     <?xml version="1.0"?><methodResponse><params>...results...</params></methodResponse>
//
//     <?xml version="1.0"?><methodResponse><fault><value><struct>
//     <member><name>faultCode</name><value><int>1</int></value></member>
//     <member><name>faultString</name><value><string>ENCODED TEXT</string></value></member>
//     </struct></value></fault></methodResponse>
//
// The fault string of an exception is its document (VXRExceptionDocument.h), XML-encoded once
// more; the fault code of every exception is 1, its own code travels inside the document.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VXRParameterized.h"

class CVException;

class VXRMethodResponse : public VXRParameterized {
public:
    // Text "<?xml version="1.0"?><methodResponse>"; the builder calls StartParams before
    // adding results.
    VXRMethodResponse();

    // "</params></methodResponse>", once; nothing after SetFault.
    void EndParams() override;

    // Stores the code and text, replaces the whole text by the fault document (the text
    // through XMLEncode) and marks the parameter list started and ended, so StartParams and EndParams add nothing
    // afterwards. Results added before are dropped.
    void SetFault(int code, const char* text);
    // SetFault(1, ExceptionToXML(exception)).
    void SetFault(const CVException& exception);

    // The exception document of `exception` and its nested chain.
    static CStr ExceptionToXML(const CVException& exception);

    // Parses a received response into this object's document (namespace processing on). A
    // fault sets IsFault, the code and the string; otherwise a "params" child becomes the
    // parameter source (neither is accepted: no source). Throws xXMLParseFailed with the
    // parser's error text, with an empty message when the root is not "methodResponse",
    // "Expected params element." when the parameter list's name differs in letter case, and
    // "Malformed fault in method response" when the fault is not a struct holding an int
    // "faultCode" and a string "faultString". After a failure the response is no fault and has
    // no source.
    void Deserialize(const char* text);

    // True only for a received fault (Deserialize). SetFault stores the code and string but
    // leaves this false: the object then holds a fault being sent, not one received.
    bool IsFault() const { return m_IsFault; }
    int GetFaultCode() const { return m_FaultCode; }
    const CStr& GetFaultString() const { return m_FaultString; }

private:
    bool m_IsFault;
    int32_t m_FaultCode;
    CStr m_FaultString;
};
