// Method calls of the RPC dialect; the form is drawn in VXRMethodCall.h.
#include "VXRMethodCall.h"

#include <memory>

#include "CVException.h"

VXRMethodCall::VXRMethodCall() {}

// Leaves the text with its parameter list already open, so AddParam can follow at once; EndParams
// must come last.
VXRMethodCall::VXRMethodCall(const char* methodName)
{
    SetMethodName(methodName);
}

void VXRMethodCall::SetMethodName(const char* methodName)
{
    m_MethodName = methodName != nullptr ? methodName : "";
    m_Text = "<?xml version=\"1.0\"?><methodCall><methodName>";
    // Only the copy in the text goes through the encoder; m_MethodName keeps the name as given,
    // with null stored as an empty name.
    AppendXMLName(m_Text, m_MethodName);
    m_Text += "</methodName>";
    // The text starts afresh, so its parameter list does too.
    m_ParamsStarted = false;
    m_ParamsEnded = false;
    // StartParams adds nothing while m_ParamsStarted is set, so the flag has to be cleared first.
    StartParams();
}

void VXRMethodCall::EndParams()
{
    // The base method returns quietly on a second call, so without this check "</methodCall>"
    // would be appended again.
    if (m_ParamsEnded) {
        return;
    }
    VXRParameterized::EndParams();
    m_Text += "</methodCall>";
}

VXRMethodCall* VXRMethodCall::Deserialize(const char* text)
{
    VXMLDoc document;
    if (!document.ParseDocument(text, true)) {
        CV_THROW_FORMAT(xXMLParseFailed, "%s", document.GetErrorString());
    }
    VXMLElement* root = document.GetElementByPath("methodCall");
    VXMLElement* methodName = root != nullptr ? root->GetChildByName("methodName") : nullptr;
    if (methodName == nullptr) {
        CV_THROW(xXMLParseFailed, "");
    }
    std::unique_ptr<VXRMethodCall> call(new VXRMethodCall);
    // This also writes a call header into the new object's text; the received parameters go only
    // into its values.
    call->SetMethodName(methodName->GetData());
    if (VXMLElement* params = root->GetChildByName("params")) {
        // The parsed document is local and dies on return, so the parameters are turned into
        // values instead of being set as a parameter source.
        call->DeserializeParameters(params);
    }
    return call.release();
}
