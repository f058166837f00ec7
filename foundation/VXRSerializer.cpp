// The serialiser of direct-route records and the two serialisable bases; forms in
// VXRValue.h and VXRSerializer.h.
#include "VXRSerializer.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "CVException.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

namespace {

// Reads a decimal text and keeps its low 32 bits instead of limiting it to the int range. Where
// long has 64 bits, "4294967297" gives 1 and "2147483648" gives -2147483648. A text without
// leading digits gives 0.
int32_t DecimalCutTo32(const char* text)
{
    const long wide = strtol(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(wide)));
}

// Called first by each direct reader, so a null element raises a CVException instead of being
// dereferenced in the child lookup.
void RequireElement(const VXMLElement* element)
{
    if (element == nullptr) {
        CV_THROW(xAssertFailed, "NULL != element");
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VXRSerializer

void VXRSerializer::StructStart()
{
    *m_Out += "<struct>";
}

void VXRSerializer::StructEnd()
{
    *m_Out += "</struct>";
}

// Opens the member's "value" element as well, so what follows must be written with wrap false, or
// the value would be nested twice. StructEndMember closes both elements.
void VXRSerializer::StructStartMember(const char* memberName)
{
    *m_Out += "<member><name>";
    AppendXMLName(*m_Out, memberName);
    *m_Out += "</name><value>";
}

void VXRSerializer::StructEndMember()
{
    *m_Out += "</value></member>";
}

// Opens no "value" element, unlike StructStartMember; each item has to bring its own, through wrap
// true or ValueStart and ValueEnd.
void VXRSerializer::ArrayStart()
{
    *m_Out += "<array><data>";
}

void VXRSerializer::ArrayEnd()
{
    *m_Out += "</data></array>";
}

void VXRSerializer::ValueStart()
{
    *m_Out += "<value>";
}

void VXRSerializer::ValueEnd()
{
    *m_Out += "</value>";
}

// Pass wrap as true for an array item and false where a "value" is already open, as in
// StructMember.
void VXRSerializer::Value(const char* text, bool wrap)
{
    if (wrap) {
        ValueStart();
    }
    *m_Out += "<string>";
    // A null text is written as an empty string element, so the reader cannot tell null from
    // empty. VXRParameterized::AddParam throws on null instead.
    if (text != nullptr) {
        // Text that needs no encoding is appended directly, which saves building an encoded copy.
        if (NeedsXMLEncode(text)) {
            *m_Out += XMLEncode(text);
        } else {
            *m_Out += text;
        }
    }
    *m_Out += "</string>";
    if (wrap) {
        ValueEnd();
    }
}

void VXRSerializer::Value(bool value, bool wrap)
{
    // Both formats take the same single argument, so only the surrounding element depends on wrap.
    m_Out->AppendFormat(wrap ? "<value><boolean>%d</boolean></value>" : "<boolean>%d</boolean>", value ? 1 : 0);
}

void VXRSerializer::Value(int value, bool wrap)
{
    m_Out->AppendFormat(wrap ? "<value><int>%d</int></value>" : "<int>%d</int>", value);
}

void VXRSerializer::Value(long value, bool wrap)
{
    // The prefix marks the string as a 64-bit number; DeserializeInt64 relies on it being exactly
    // four characters long.
    m_Out->AppendFormat(wrap ? "<value><string>%s%ld</string></value>" : "<string>%s%ld</string>",
                        VXRValue::INT64_STRING_PREFIX, value);
}

void VXRSerializer::StructMember(const char* memberName, bool value)
{
    StructStartMember(memberName);
    // StructStartMember has already opened the "value" element, hence wrap is false here and in
    // the other overloads.
    Value(value, false);
    StructEndMember();
}

void VXRSerializer::StructMember(const char* memberName, int value)
{
    StructStartMember(memberName);
    Value(value, false);
    StructEndMember();
}

void VXRSerializer::StructMember(const char* memberName, long value)
{
    StructStartMember(memberName);
    Value(value, false);
    StructEndMember();
}

void VXRSerializer::StructMember(const char* memberName, const char* text)
{
    StructStartMember(memberName);
    Value(text, false);
    StructEndMember();
}

// ---------------------------------------------------------------------------------------------
// VXRSerializable

void VXRSerializable::SerializeTo(CStr& out)
{
    // ToVXRStruct hands over a struct that is owned here, so an implementation must return a new
    // one each time and not a pointer to a member.
    std::unique_ptr<VXRStruct> members(ToVXRStruct());
    CV_ASSERT(members != nullptr);
    try {
        members->SerializeTo(out);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

VXRValue* VXRSerializable::ToVXRValue()
{
    std::unique_ptr<VXRStruct> members(ToVXRStruct());
    CV_ASSERT(members != nullptr);
    // The struct passes to the new value, and the value to the caller.
    return new VXRValue(members.release());
}

void VXRSerializable::DeserializeFrom(VXMLElement* element)
{
    std::unique_ptr<VXRValue> value;
    try {
        value.reset(VXRValue::Deserialize(element));
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    // The type is checked before structValue is used, so FromVXRStruct is never called for a
    // scalar or an array.
    if (value->type != ValueTypeStruct) {
        CV_THROW(xXMLParseFailed, "Could not deserialize object");
    }
    // The struct is still held by the local value, which is destroyed on return, so FromVXRStruct
    // must not keep pointers into it.
    FromVXRStruct(value->structValue);
}

// ---------------------------------------------------------------------------------------------
// VXRDirectlySerializable readers

bool VXRDirectlySerializable::DeserializeBool(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* child = element->GetChildByName("boolean");
    // A missing type element raises xNotSupported in these readers, while the named readers of
    // VXRParameterized raise xXMLParseFailed. Callers that tell exceptions apart by code depend on
    // the difference.
    if (child == nullptr) {
        CV_THROW(xNotSupported, "");
    }
    // The content is read as a number: "1" and "-2" are true, "0" is false, and so is the word
    // "true", which has no digits.
    return DecimalCutTo32(child->GetData()) != 0;
}

int VXRDirectlySerializable::DeserializeInt(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* child = element->GetChildByName("int");
    if (child == nullptr) {
        // "i4" is accepted as another name for "int" and is looked up only when there is no "int"
        // child.
        child = element->GetChildByName("i4");
    }
    if (child == nullptr) {
        CV_THROW(xNotSupported, "");
    }
    return DecimalCutTo32(child->GetData());
}

long VXRDirectlySerializable::DeserializeInt64(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* child = element->GetChildByName("string");
    if (child == nullptr) {
        CV_THROW(xNotSupported, "");
    }
    // Every writer puts the four-character prefix first; a shorter text holds no number.
    if (child->data.Len() < 4) {
        CV_THROW(xXMLParseFailed, "Expected int64 value not found");
    }
    // Reading starts after the prefix: "_i8:-5" gives -5, and a text of exactly four characters
    // gives 0. Numbers beyond the 64-bit range are limited to its ends by strtoll.
    return static_cast<long>(strtoll(child->GetData() + 4, nullptr, 10));
}

double VXRDirectlySerializable::DeserializeDouble(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* child = element->GetChildByName("double");
    if (child == nullptr) {
        CV_THROW(xNotSupported, "");
    }
    // atof reports no error: text that does not start with a number gives 0.0. It expects the
    // decimal point of the current C locale.
    return atof(child->GetData());
}

CStr VXRDirectlySerializable::DeserializeString(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* child = element->GetChildByName("string");
    if (child == nullptr) {
        CV_THROW(xNotSupported, "");
    }
    return CStr(child->GetData());
}

VXMLElement* VXRDirectlySerializable::MoveToArrayData(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* array = element->GetChildByName("array");
    // Null means either no "array" or an "array" without "data", so the caller must test the
    // result before walking its children. Only a null argument throws.
    return array != nullptr ? array->GetChildByName("data") : nullptr;
}
