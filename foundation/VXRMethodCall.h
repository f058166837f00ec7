// VXRMethodCall: one call of the RPC dialect, a VXRParameterized with a method name. A client
// builds it (method name, "objectHandle" and the other named arguments, EndParams) and hands
// its text to a transport; the dispatcher parses a received call into the call's own document
// and reads the arguments by name. Not the transport and not the dispatcher.
//
// The call on the wire (one line, no white space; parameter forms in VXRParameterized.h):
//
//     <?xml version="1.0"?><methodCall><methodName>mgr.GetManagerState</methodName><params>
//     <param name="objectHandle"><value><int>256</int></value></param></params></methodCall>
#pragma once

#include "CStrMgr.h"
#include "VXRParameterized.h"

class VXRMethodCall : public VXRParameterized {
public:
    // An empty call, for reading (its document is filled by the dispatcher's parse).
    VXRMethodCall();
    // A call being built: SetMethodName(methodName).
    explicit VXRMethodCall(const char* methodName);

    // Stores the name and starts the text afresh: the call header with the name, then
    // "<params>". Parameters added before are dropped.
    void SetMethodName(const char* methodName);
    const CStr& GetMethodName() const { return m_MethodName; }

    // "</params></methodCall>", once: later calls add nothing.
    void EndParams() override;

    // A new call (the caller owns it) parsed from `text` with namespace processing. Its
    // method name is the text of "methodName"; the children of "params", when there is one,
    // become its positional values (GetValues). It has no parameter source. Throws
    // xXMLParseFailed with the parser's error text, or with an empty message when the root is
    // not "methodCall" or has no "methodName".
    static VXRMethodCall* Deserialize(const char* text);

private:
    CStr m_MethodName;
};
