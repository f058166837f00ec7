// Method responses and faults of the RPC dialect; the forms are drawn in VXRMethodResponse.h.
#include "VXRMethodResponse.h"

#include <memory>

#include "CVException.h"
#include "VXRExceptionDocument.h"
#include "VelmorEncoding.h"

namespace {

const char kResponseHeader[] = "<?xml version=\"1.0\"?><methodResponse>";

}  // namespace

VXRMethodResponse::VXRMethodResponse() : m_IsFault(false), m_FaultCode(0)
{
    m_Text = kResponseHeader;
}

void VXRMethodResponse::EndParams()
{
    if (m_ParamsEnded) {
        return;
    }
    VXRParameterized::EndParams();
    m_Text += "</methodResponse>";
}

void VXRMethodResponse::SetFault(int code, const char* text)
{
    m_FaultCode = code;
    m_FaultString = text != nullptr ? text : "";
    const CStr encoded = XMLEncode(m_FaultString);
    m_Text = kResponseHeader;
    m_Text.AppendFormat("<fault><value><struct><member><name>faultCode</name><value><int>%d</int></value></member>"
                        "<member><name>faultString</name><value><string>%!</string></value></member>"
                        "</struct></value></fault></methodResponse>",
                        code, &encoded);
    m_ParamsStarted = true;
    m_ParamsEnded = true;
}

void VXRMethodResponse::SetFault(const CVException& exception)
{
    SetFault(1, ExceptionToXML(exception));
}

CStr VXRMethodResponse::ExceptionToXML(const CVException& exception)
{
    return ExceptionToXMLDocument(exception);
}

void VXRMethodResponse::Deserialize(const char* text)
{
    // A new parse destroys the old tree, so nothing may point into it any more.
    m_XmlParamSource = nullptr;
    m_IsFault = false;
    if (!m_Document.ParseDocument(text, true)) {
        CV_THROW_FORMAT(xXMLParseFailed, "%s", m_Document.GetErrorString());
    }
    VXMLElement* root = m_Document.GetElementByPath("methodResponse");
    if (root == nullptr) {
        CV_THROW(xXMLParseFailed, "");
    }
    if (VXMLElement* fault = root->GetChildByName("fault")) {
        // The fault comes from outside: anything but a struct with an int code and a string
        // text is refused rather than half read.
        int code = 0;
        CStr faultString;
        try {
            std::unique_ptr<VXRValue> value(VXRValue::Deserialize(fault));
            VXRStruct* members = value->GetCheckedStruct();
            code = members->LookupIntValue("faultCode");
            faultString = members->LookupStringValue("faultString");
        } catch (CVException& e) {
            CV_THROW_NESTED(xXMLParseFailed, e, "Malformed fault in method response");
        }
        m_FaultCode = code;
        m_FaultString = faultString;
        m_IsFault = true;
        return;
    }
    if (VXMLElement* params = root->GetChildByName("params")) {
        SetXmlParamSource(params);
    }
}
