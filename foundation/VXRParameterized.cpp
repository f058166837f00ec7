// Named parameters of calls and responses; forms in VXRParameterized.h.
#include "VXRParameterized.h"

#include <cstring>
#include <memory>

#include "CVException.h"
#include "VXRSerializer.h"
#include "VelmorEncoding.h"

namespace {

// Puts the text back to `length` when an object's own serialisation fails half-way, so that a
// caller who catches the failure is not left with an open parameter in its document.
class TextRollback {
public:
    // Records the length at construction, so the guard must be created before OpenParam. If the
    // text has 100 characters and grows to 130 before SerializeTo throws, the destructor cuts it
    // back to 100.
    explicit TextRollback(CStr& text) : m_Text(text), m_Length(text.GetLength()), m_Armed(true) {}
    ~TextRollback()
    {
        if (m_Armed) {
            m_Text.TruncateAt(m_Length);
        }
    }
    // To be called only once the closing tags are in place; until then, leaving the scope removes
    // the whole parameter.
    void Commit() { m_Armed = false; }

private:
    CStr& m_Text;
    unsigned m_Length;
    bool m_Armed;
};

}  // namespace

VXRParameterized::VXRParameterized()
    : m_Values(true, 50, 25), m_ParamsStarted(false), m_ParamsEnded(false), m_XmlParamSource(nullptr)
{
}

VXRParameterized::~VXRParameterized() {}

// The flag, not the text, decides whether the list is open. A derived class that replaces the
// whole text must therefore set or clear both flags to match it, as SetMethodName and SetFault do.
void VXRParameterized::StartParams()
{
    if (!m_ParamsStarted) {
        m_Text += "<params>";
        m_ParamsStarted = true;
    }
}

void VXRParameterized::EndParams()
{
    if (m_ParamsEnded) {
        return;
    }
    // A list closed without being opened would make the document unreadable.
    StartParams();
    m_Text += "</params>";
    m_ParamsEnded = true;
}

// Leaves both "param" and "value" open; the caller appends exactly one value form and then calls
// CloseParam.
void VXRParameterized::OpenParam(const char* paramName)
{
    m_Text += "<param name=\"";
    AppendXMLName(m_Text, paramName);
    m_Text += "\"><value>";
}

void VXRParameterized::CloseParam()
{
    m_Text += "</value></param>";
}

void VXRParameterized::AddParam(const char* paramName, int value)
{
    OpenParam(paramName);
    m_Text.AppendFormat("<int>%d</int>", value);
    CloseParam();
}

// A long travels as a prefixed string element, not as "int", so it has to be read back with
// GetInt64Param; GetIntParam looks for another type.
void VXRParameterized::AddParam(const char* paramName, long value)
{
    OpenParam(paramName);
    m_Text.AppendFormat("<string>%s%ld</string>", VXRValue::INT64_STRING_PREFIX, value);
    CloseParam();
}

void VXRParameterized::AddParam(const char* paramName, bool value)
{
    OpenParam(paramName);
    m_Text.AppendFormat("<boolean>%d</boolean>", value ? 1 : 0);
    CloseParam();
}

void VXRParameterized::AddParam(const char* paramName, double value)
{
    OpenParam(paramName);
    // %f keeps six decimals, so small values lose precision: 0.0000001 is written as 0.000000 and
    // reads back as 0.
    m_Text.AppendFormat("<double>%f</double>", value);
    CloseParam();
}

void VXRParameterized::AddParam(const char* paramName, const char* text)
{
    // Checked before OpenParam, so a refused text leaves no open parameter behind.
    if (text == nullptr) {
        CV_THROW(xNotSupported, "AddParam: NULL string parameter");
    }
    const CStr encoded = XMLEncode(text);
    OpenParam(paramName);
    // The %! conversion takes the address of a CStr, which is why the encoded text is held in a
    // named local until the call is done.
    m_Text.AppendFormat("<string>%!</string>", &encoded);
    CloseParam();
}

void VXRParameterized::AddParam(const char* paramName, VXRValue* value)
{
    CV_ASSERT(value != nullptr);
    TextRollback rollback(m_Text);
    OpenParam(paramName);
    // The value writes its own type element straight into m_Text, between the tags opened and
    // closed here. It can fail after writing part of it, which is what the rollback is for.
    value->SerializeTo(m_Text);
    CloseParam();
    rollback.Commit();
}

void VXRParameterized::AddParam(const char* paramName, VXRStruct* value)
{
    CV_ASSERT(value != nullptr);
    TextRollback rollback(m_Text);
    OpenParam(paramName);
    value->SerializeTo(m_Text);
    CloseParam();
    rollback.Commit();
}

void VXRParameterized::AddParam(const char* paramName, VXRSerializable* object)
{
    if (object == nullptr) {
        CV_THROW(xNotSupported, "AddParam: NULL object parameter");
    }
    TextRollback rollback(m_Text);
    OpenParam(paramName);
    object->SerializeTo(m_Text);
    CloseParam();
    rollback.Commit();
}

void VXRParameterized::AddParam(const char* paramName, VXRDirectlySerializable* object)
{
    CV_ASSERT(object != nullptr);
    TextRollback rollback(m_Text);
    OpenParam(paramName);
    // A direct serialiser also appends piece by piece, so a failure in the middle would otherwise
    // leave unclosed elements in the text.
    object->SerializeTo(m_Text);
    CloseParam();
    rollback.Commit();
}

void VXRParameterized::AddParamRaw(const char* paramName, const char* valueText)
{
    if (valueText == nullptr) {
        CV_THROW(xNotSupported, "AddParam: NULL string parameter");
    }
    OpenParam(paramName);
    // Nothing is encoded here, so the caller must pass well-formed XML including the type element,
    // such as <int>5</int>. A bare "<" or "&" in its data would make the whole document
    // unparsable.
    m_Text += valueText;
    CloseParam();
}

void VXRParameterized::SetXmlParamSource(VXMLElement* element)
{
    // Cleared before the check, so a rejected element does not leave an earlier source in use.
    m_XmlParamSource = nullptr;
    if (element == nullptr || element->name != "params") {
        CV_THROW(xXMLParseFailed, "Expected params element.");
    }
    m_XmlParamSource = element;
}

VXMLElement* VXRParameterized::GetElementForParamByName(const char* paramName) const
{
    if (m_XmlParamSource == nullptr) {
        CV_THROW(xAssertFailed, "xmlParamSource has not been set");
    }
    // A null name is looked up as the empty name. Since a child without a "name" attribute also
    // counts as empty, such a lookup finds the first unnamed child.
    const char* wanted = paramName != nullptr ? paramName : "";
    VXMLElement* found = nullptr;
    const auto& children = m_XmlParamSource->children;
    for (VXMLElement* child = children.BeginIteration(); child != nullptr; child = children.NextItem(child)) {
        if (strcmp(child->GetAttributeValue("name", ""), wanted) == 0) {
            // A walk left before its end is closed explicitly; one that runs until null needs no
            // such call.
            children.CancelIteration();
            found = child;
            break;
        }
    }
    if (found == nullptr) {
        CV_THROW_FORMAT(xXMLParseFailed, "Element with name=%s not found", wanted);
    }
    // Only the first match is considered. If it has no "value" child the lookup fails, even when a
    // later parameter has the same name and a value.
    VXMLElement* value = found->GetChildByName("value");
    if (value == nullptr) {
        CV_THROW(xXMLParseFailed, "Value child not found in param");
    }
    return value;
}

bool VXRParameterized::GetBoolParam(const char* paramName) const
{
    return VXRValue::BoolFromValueXml(GetElementForParamByName(paramName));
}

int VXRParameterized::GetIntParam(const char* paramName) const
{
    // The lookup and the type check fail separately: a missing parameter throws in
    // GetElementForParamByName, a parameter of another type in the VXRValue reader.
    return VXRValue::IntFromValueXml(GetElementForParamByName(paramName));
}

long VXRParameterized::GetInt64Param(const char* paramName) const
{
    return VXRValue::Int64FromValueXml(GetElementForParamByName(paramName));
}

double VXRParameterized::GetDoubleParam(const char* paramName) const
{
    return VXRValue::DoubleFromValueXml(GetElementForParamByName(paramName));
}

CStr VXRParameterized::GetStringParam(const char* paramName) const
{
    return VXRValue::StringFromValueXml(GetElementForParamByName(paramName));
}

VXRSerializable* VXRParameterized::GetObjectParam(const char* paramName, VXRSerializable* object) const
{
    CV_ASSERT(object != nullptr);
    // The lookup runs first, so a missing parameter throws before the object is touched.
    object->DeserializeFrom(GetElementForParamByName(paramName));
    return object;
}

VXRDirectlySerializable* VXRParameterized::GetObjectParam(const char* paramName, VXRDirectlySerializable* object) const
{
    CV_ASSERT(object != nullptr);
    object->DeserializeFrom(GetElementForParamByName(paramName));
    return object;
}

VXRValue* VXRParameterized::GetValueParam(const char* paramName) const
{
    return VXRValue::Deserialize(GetElementForParamByName(paramName));
}

bool VXRParameterized::ContainsParam(const char* paramName) const
{
    // Without a source the answer is simply false, whereas GetElementForParamByName throws.
    if (m_XmlParamSource == nullptr) {
        return false;
    }
    const char* wanted = paramName != nullptr ? paramName : "";
    const auto& children = m_XmlParamSource->children;
    for (VXMLElement* child = children.BeginIteration(); child != nullptr; child = children.NextItem(child)) {
        if (strcmp(child->GetAttributeValue("name", ""), wanted) == 0) {
            children.CancelIteration();
            // Matching follows the same first-match rule as GetElementForParamByName, so after a
            // true result that lookup succeeds for the same name. The type of the value is not
            // checked here.
            if (child->GetChildByName("value") == nullptr) {
                CV_THROW(xXMLParseFailed, "Value child not found in param");
            }
            return true;
        }
    }
    return false;
}

void VXRParameterized::DeserializeParameters(VXMLElement* element)
{
    // The old values go before the null check, so a failed call does not keep them. If the third
    // of three children is malformed, the values of the first two stay in the list.
    m_Values.Clear(true);
    CV_ASSERT(element != nullptr);
    for (VXMLElement* child = element->children.BeginIteration(); child != nullptr;
         child = element->children.NextItem(child)) {
        std::unique_ptr<VXRValue> value;
        try {
            value.reset(VXRValue::Deserialize(child));
        } catch (...) {
            // The exception leaves the loop early, so the walk is closed before it is passed on.
            element->children.CancelIteration();
            throw;
        }
        m_Values.Append(value.get());
        // Released only after Append has returned: if Append throws, the unique_ptr still frees
        // the value.
        value.release();
    }
}
