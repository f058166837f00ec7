// The RPC value model; the wire forms are drawn in VXRValue.h.
#include "VXRValue.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "CVException.h"
#include "VXRSerializer.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

// Turns typed values into the XML text of the RPC dialect and rebuilds them from parsed elements.
// Both directions recurse: a struct value hands over to VXRStruct, which comes back to VXRValue
// for each member, while an array value walks its own elements and scalars are formatted or parsed
// in place. Containers own what they hold, so deleting the outermost value frees the whole tree.
// Reading by name goes from the struct's lookup to the value's type check, and a mismatch throws
// instead of converting.
const char* const VXRValue::INT64_STRING_PREFIX = "_i8:";
const char* const VXRValue::LONGINT_STRING_PREFIX = "_li:";

namespace {

// Both prefixes must have exactly this many characters: it bounds the comparison in HasInt64Prefix
// and is the offset at which the digits are read.
const size_t kPrefixLength = 4;

// A decimal text read as strtol does, keeping the low 32 bits of the 64-bit reading (so two to
// the power 32, plus one, reads as 1).
int32_t DecimalCutTo32(const char* text)
{
    // Text that does not start with a number gives 0, so "<boolean>true</boolean>" reads as false.
    const long wide = strtol(text, nullptr, 10);
    // Going through unsigned types makes the cut plain modulo arithmetic before the sign is put
    // back: "2147483648" becomes -2147483648 and "4294967295" becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(wide)));
}

// The match is case-sensitive and must start at the first character. strncmp stops at the
// terminator, so a text shorter than the prefix is compared without reading past its end.
bool HasInt64Prefix(const char* text)
{
    return strncmp(text, VXRValue::INT64_STRING_PREFIX, kPrefixLength) == 0 ||
           strncmp(text, VXRValue::LONGINT_STRING_PREFIX, kPrefixLength) == 0;
}

// The element's "value" child when it has one, else the element itself.
VXMLElement* StepIntoValue(VXMLElement* element)
{
    // Lets the readers accept either the "value" element or its parent. It steps down one level at
    // most.
    VXMLElement* value = element->GetChildByName("value");
    return value != nullptr ? value : element;
}

// Must run before StepIntoValue, which dereferences the element at once.
void RequireElement(const VXMLElement* element)
{
    if (element == nullptr) {
        CV_THROW(xAssertFailed, "NULL != element");
    }
}

}  // namespace

void AppendXMLName(CStr& out, const char* name)
{
    if (name == nullptr) {
        return;
    }
    // The encoded copy is built just for names that need it; the usual constant names are appended
    // directly.
    if (NeedsXMLEncode(name)) {
        out += XMLEncode(name);
    } else {
        out += name;
    }
}

// ---------------------------------------------------------------------------------------------
// VXRValue

void VXRValue::Init(ValueType valueType)
{
    // Each constructor calls this before storing its payload, because it resets every field but
    // the string. The null pointers let the destructor delete both containers whatever the type
    // is.
    type = valueType;
    boolValue = false;
    intValue = 0;
    longintValue = 0;
    int64Value = 0;
    doubleValue = 0;
    structValue = nullptr;
    arrayValue = nullptr;
}

VXRValue::VXRValue(bool value)
{
    Init(ValueTypeBoolean);
    boolValue = value;
}

VXRValue::VXRValue(int value)
{
    Init(ValueTypeInt);
    intValue = value;
}

VXRValue::VXRValue(long value)
{
    // The C++ argument type picks the wire type: 5 makes an "<int>", 5L makes an "_i8:" string,
    // and the reader must ask for the same type.
    Init(ValueTypeInt64);
    int64Value = value;
}

VXRValue::VXRValue(double value)
{
    Init(ValueTypeDouble);
    doubleValue = value;
}

VXRValue::VXRValue(const char* text)
{
    Init(ValueTypeString);
    if (text != nullptr) {
        stringValue = text;
    }
}

VXRValue::VXRValue(VXRStruct* value)
{
    Init(ValueTypeStruct);
    // A struct value therefore starts with a non-null pointer, which SerializeTo relies on when it
    // dereferences it unchecked. The array constructors keep the same rule.
    structValue = value != nullptr ? value : new VXRStruct;
}

VXRValue::VXRValue(VXRValueArray* value)
{
    Init(ValueTypeArray);
    arrayValue = value != nullptr ? value : new VXRValueArray;
}

VXRValue::VXRValue(VelmorArray<CStr, VNullMutex>* strings)
{
    Init(ValueTypeArray);
    // A constructor that throws does not run its own destructor, so the array stays in a
    // unique_ptr until it is complete.
    std::unique_ptr<VXRValueArray> array(new VXRValueArray);
    const int count = strings != nullptr ? strings->Count() : 0;
    for (int i = 0; i < count; ++i) {
        const CStr* text = strings->GetAt(i);
        array->Append(new VXRValue(text != nullptr ? text->GetString() : ""));
    }
    arrayValue = array.release();
}

VXRValue::~VXRValue()
{
    delete structValue;
    delete arrayValue;
}

ValueType VXRValue::VerifyType(ValueType expected) const
{
    // The comparison is exact. Asking an int value for an int64 throws "Incorrect type -
    // expected=4 actual=2".
    if (type != expected) {
        CV_THROW_FORMAT(xValueTypeMismatch, "Incorrect type - expected=%d actual=%d", static_cast<int>(expected),
                        static_cast<int>(type));
    }
    return type;
}

bool VXRValue::GetCheckedBool() const
{
    VerifyType(ValueTypeBoolean);
    return boolValue;
}

int VXRValue::GetCheckedInt() const
{
    VerifyType(ValueTypeInt);
    return intValue;
}

long VXRValue::GetCheckedInt64() const
{
    VerifyType(ValueTypeInt64);
    return int64Value;
}

CStr VXRValue::GetCheckedString() const
{
    VerifyType(ValueTypeString);
    return stringValue;
}

VXRStruct* VXRValue::GetCheckedStruct() const
{
    VerifyType(ValueTypeStruct);
    return structValue;
}

VXRValueArray* VXRValue::GetCheckedArray() const
{
    VerifyType(ValueTypeArray);
    return arrayValue;
}

void VXRValue::GetCheckedCStrArray(VelmorArray<CStr, VNullMutex>* out) const
{
    CV_ASSERT(out != nullptr);
    VXRValueArray* array = GetCheckedArray();
    // Every element is checked before the first is appended, so a mixed array leaves `out`
    // as it was.
    for (int i = 0; i < array->Count(); ++i) {
        VXRValue* element = array->GetAt(i);
        CV_ASSERT(element != nullptr);
        element->VerifyType(ValueTypeString);
    }
    for (int i = 0; i < array->Count(); ++i) {
        // The copy stays owned here until Append has returned, so it is freed if Append throws.
        std::unique_ptr<CStr> text(new CStr(array->GetAt(i)->stringValue));
        out->Append(text.get());
        text.release();
    }
}

void VXRValue::SerializeTo(CStr& out)
{
    switch (type) {
    case ValueTypeBoolean:
        out.AppendFormat("<boolean>%d</boolean>", boolValue ? 1 : 0);
        break;
    case ValueTypeInt:
        out.AppendFormat("<int>%d</int>", static_cast<int>(intValue));
        break;
    case ValueTypeInt64:
        out.AppendFormat("<string>%s%ld</string>", INT64_STRING_PREFIX, static_cast<long>(int64Value));
        break;
    case ValueTypeDouble:
        // "%f" writes six decimals, so 0.1234567 goes out as 0.123457.
        out.AppendFormat("<double>%f</double>", doubleValue);
        break;
    case ValueTypeString: {
        // Encoding keeps markup in the text from being read as elements. An "_i8:" at the start
        // passes as it is, so a string value "_i8:5" comes back from Deserialize as the int64 5.
        const CStr encoded = XMLEncode(stringValue);
        out.AppendFormat("<string>%!</string>", &encoded);
        break;
    }
    case ValueTypeStruct:
        structValue->SerializeTo(out);
        break;
    case ValueTypeArray:
        out += "<array><data>";
        for (int i = 0; i < arrayValue->Count(); ++i) {
            VXRValue* element = arrayValue->GetAt(i);
            out += "<value>";
            // A null element still writes an empty "<value></value>", so the elements after it
            // keep their index on the receiving side.
            if (element != nullptr) {
                element->SerializeTo(out);
            }
            out += "</value>";
        }
        out += "</data></array>";
        break;
    default:
        // ValueTypeLongInt is never created; nothing else can be stored in `type`.
        CV_THROW_FORMAT(xNotSupported, "Cannot write a value of type %d", static_cast<int>(type));
    }
}

// The first type element found decides the result, in the order of the tests below. Structs and
// arrays call back into this method for their contents, and a throw at any depth frees what was
// built so far.
VXRValue* VXRValue::Deserialize(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* e = StepIntoValue(element);

    if (VXMLElement* child = e->GetChildByName("boolean")) {
        return new VXRValue(DecimalCutTo32(child->GetData()) != 0);
    }
    VXMLElement* intChild = e->GetChildByName("i4");
    if (intChild == nullptr) {
        intChild = e->GetChildByName("int");
    }
    if (intChild != nullptr) {
        return new VXRValue(static_cast<int>(DecimalCutTo32(intChild->GetData())));
    }
    if (VXMLElement* child = e->GetChildByName("string")) {
        const char* text = child->GetData();
        // The prefix test has to come before the plain string: "_li:42" becomes the int64 42, and
        // a prefix with no digits after it becomes 0.
        if (HasInt64Prefix(text)) {
            return new VXRValue(static_cast<long>(strtoll(text + kPrefixLength, nullptr, 10)));
        }
        return new VXRValue(text);
    }
    // No child elements means bare text, such as "<value>abc</value>". The prefix is not tested
    // here, so a bare "_i8:5" stays a string.
    if (e->children.Count() == 0) {
        return new VXRValue(e->GetData());
    }
    if (VXMLElement* child = e->GetChildByName("struct")) {
        // Holds the members read so far, so they are deleted if a later one is malformed.
        std::unique_ptr<VXRStruct> members(new VXRStruct);
        members->DeserializeFrom(child);
        return new VXRValue(members.release());
    }
    if (VXMLElement* child = e->GetChildByName("array")) {
        VXMLElement* data = child->GetChildByName("data");
        if (data == nullptr) {
            CV_THROW(xXMLParseFailed, "");
        }
        std::unique_ptr<VXRValueArray> array(new VXRValueArray);
        // Each child of "data" becomes one element in document order, whatever its name.
        for (VXMLElement* item = data->children.BeginIteration(); item != nullptr;
             item = data->children.NextItem(item)) {
            std::unique_ptr<VXRValue> value;
            try {
                value.reset(Deserialize(item));
            } catch (...) {
                // The throw leaves the loop before NextItem has run to the end, so the open
                // iteration is closed by hand before the error goes on.
                data->children.CancelIteration();
                throw;
            }
            array->Append(value.get());
            value.release();
        }
        return new VXRValue(array.release());
    }
    // Reached when there are child elements but none of a known type; a "<double>" ends here, and
    // DoubleFromValueXml is the reader for it.
    CV_THROW(xNotSupported, "");
}

bool VXRValue::BoolFromValueXml(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* child = StepIntoValue(element)->GetChildByName("boolean");
    if (child == nullptr) {
        CV_THROW(xXMLParseFailed, "Expected bool value not found");
    }
    return DecimalCutTo32(child->GetData()) != 0;
}

int VXRValue::IntFromValueXml(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* e = StepIntoValue(element);
    VXMLElement* child = e->GetChildByName("int");
    if (child == nullptr) {
        child = e->GetChildByName("i4");
    }
    if (child == nullptr) {
        CV_THROW(xXMLParseFailed, "Expected int/i4 value not found");
    }
    return DecimalCutTo32(child->GetData());
}

long VXRValue::Int64FromValueXml(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* child = StepIntoValue(element)->GetChildByName("string");
    // The null test comes first so that a missing "string" child is not dereferenced. An "<int>"
    // is refused here even though its number would fit.
    if (child == nullptr || !HasInt64Prefix(child->GetData())) {
        CV_THROW(xXMLParseFailed, "Expected int64 value not found");
    }
    return static_cast<long>(strtoll(child->GetData() + kPrefixLength, nullptr, 10));
}

double VXRValue::DoubleFromValueXml(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* child = StepIntoValue(element)->GetChildByName("double");
    if (child == nullptr) {
        CV_THROW(xXMLParseFailed, "Expected double value not found");
    }
    return strtod(child->GetData(), nullptr);
}

CStr VXRValue::StringFromValueXml(VXMLElement* element)
{
    RequireElement(element);
    VXMLElement* e = StepIntoValue(element);
    // The text is returned untouched, without the prefix test of Deserialize: "_i8:5" stays the
    // string "_i8:5".
    if (VXMLElement* child = e->GetChildByName("string")) {
        return CStr(child->GetData());
    }
    // A value of another type has no text to give: reading it as "" would hand a handler an
    // empty path or name where the sender meant something else.
    if (e->children.Count() != 0) {
        CV_THROW(xXMLParseFailed, "Expected string value not found");
    }
    return CStr(e->GetData());
}

CStr VXRValue::StringXml(const char* text)
{
    const CStr encoded = XMLEncode(text);
    return CStr::FormatStatic("<value><string>%!</string></value>", &encoded);
}

CStr VXRValue::IntXml(int value)
{
    return CStr::FormatStatic("<value><int>%d</int></value>", value);
}

// ---------------------------------------------------------------------------------------------
// VXRStructMember

VXRStructMember::VXRStructMember(const CStr& memberName, VXRValue* memberValue)
    : name(memberName), value(memberValue), key(nullptr)
{
    // Points into this member's own copy of the name, not into the caller's string. The name must
    // not change while the member is in a struct, or the key and the bucket chosen from it no
    // longer match.
    key = name.GetString();
}

VXRStructMember::~VXRStructMember()
{
    delete value;
}

// ---------------------------------------------------------------------------------------------
// VXRStruct

VXRStruct::VXRStruct() : VelmorHash(StringHash, StringCompare) {}

VXRStruct::~VXRStruct()
{
    // Each member deletes its value in turn, so nested structs and arrays go too.
    Clear(true);
}

void VXRStruct::Insert(VXRStructMember* member)
{
    CV_ASSERT(member != nullptr);
    VelmorHash::Insert(member);
}

void VXRStruct::Insert(const CStr& memberName, VXRValue* value)
{
    std::unique_ptr<VXRValue> owned(value);
    CV_ASSERT(value != nullptr);
    Insert(new VXRStructMember(memberName, owned.release()));
}

void VXRStruct::Insert(const CStr& memberName, const char* text)
{
    Insert(memberName, new VXRValue(text));
}

void VXRStruct::Insert(const CStr& memberName, bool value)
{
    Insert(memberName, new VXRValue(value));
}

void VXRStruct::Insert(const CStr& memberName, int value)
{
    Insert(memberName, new VXRValue(value));
}

void VXRStruct::Insert(const CStr& memberName, long value)
{
    Insert(memberName, new VXRValue(value));
}

void VXRStruct::Insert(const CStr& memberName, VXRStruct* value)
{
    Insert(memberName, new VXRValue(value));
}

void VXRStruct::Insert(const CStr& memberName, VXRValueArray* value)
{
    Insert(memberName, new VXRValue(value));
}

// The object's XML is kept as plain text and escaped when the struct is written, so the receiver
// sees one string member. As the text starts with "<value>", it cannot be mistaken for an int64.
void VXRStruct::Insert(const CStr& memberName, VXRDirectlySerializable* object)
{
    CV_ASSERT(object != nullptr);
    CStr text("<value>");
    object->SerializeTo(text);
    text += "</value>";
    Insert(memberName, new VXRValue(text.GetString()));
}

VXRStructMember* VXRStruct::SafeLookup(const char* memberName) const
{
    // A null name is reported like an unknown one, with an empty name in the message.
    VXRStructMember* member = memberName != nullptr ? Lookup(memberName) : nullptr;
    if (member == nullptr) {
        CV_THROW_FORMAT(xKeyNotFound, "Could not find XML struct member: %s", memberName != nullptr ? memberName : "");
    }
    return member;
}

VXRValue* VXRStruct::LookupValue(const char* memberName) const
{
    try {
        return SafeLookup(memberName)->value;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

bool VXRStruct::LookupBoolValue(const char* memberName) const
{
    return LookupValue(memberName)->GetCheckedBool();
}

int VXRStruct::LookupIntValue(const char* memberName) const
{
    return LookupValue(memberName)->GetCheckedInt();
}

long VXRStruct::LookupInt64Value(const char* memberName) const
{
    return LookupValue(memberName)->GetCheckedInt64();
}

const char* VXRStruct::LookupStringValue(const char* memberName) const
{
    VXRValue* value = LookupValue(memberName);
    // The type is checked here instead of through GetCheckedString, which returns a copy: a
    // pointer into that temporary would dangle as soon as this method returned.
    value->VerifyType(ValueTypeString);
    return value->stringValue.GetString();
}

VXRStruct* VXRStruct::LookupStructValue(const char* memberName) const
{
    return LookupValue(memberName)->GetCheckedStruct();
}

VXRValueArray* VXRStruct::LookupArrayValue(const char* memberName) const
{
    return LookupValue(memberName)->GetCheckedArray();
}

void VXRStruct::LookupObjectValue(const char* memberName, VXRDirectlySerializable* object) const
{
    CV_ASSERT(object != nullptr);
    const char* text = LookupStringValue(memberName);
    // The document lives until this method returns, so the object's DeserializeFrom must copy what
    // it keeps and hold no pointer to an element.
    VXMLDoc document;
    if (!document.ParseDocument(text, true)) {
        CV_THROW_FORMAT(xXMLParseFailed, "error parsing XML object in struct: %s", document.GetErrorString());
    }
    object->DeserializeFrom(document.GetRootElement());
}

void VXRStruct::SerializeTo(CStr& out) const
{
    out += "<struct>";
    // The bound must equal the bucket count in the VelmorHash template arguments of VXRStruct;
    // with a smaller bound, members in the remaining buckets would be left out of the text.
    for (int i = 0; i < 10; ++i) {
        const Bucket& bucket = GetBucket(i);
        for (VXRStructMember* member = bucket.BeginIteration(); member != nullptr; member = bucket.NextItem(member)) {
            out += "<member><name>";
            AppendXMLName(out, member->name);
            out += "</name><value>";
            // The name-and-value Insert refuses a null value, but a ready-made member may carry
            // one; it is written as an empty value.
            if (member->value != nullptr) {
                member->value->SerializeTo(out);
            }
            out += "</value></member>";
        }
    }
    out += "</struct>";
}

CStr VXRStruct::Serialize() const
{
    CStr out;
    SerializeTo(out);
    return out;
}

// Adds to what the struct already holds and does not clear it. If a name is present already,
// lookups go on finding the earlier member, not the one read here.
void VXRStruct::DeserializeFrom(VXMLElement* element)
{
    RequireElement(element);
    for (VXMLElement* child = element->children.BeginIteration(); child != nullptr;
         child = element->children.NextItem(child)) {
        try {
            VXMLElement* nameElement = child->GetChildByName("name");
            VXMLElement* valueElement = child->GetChildByName("value");
            // Both children are checked before anything is built, so an incomplete member adds
            // nothing.
            if (nameElement == nullptr || valueElement == nullptr) {
                CV_THROW(xXMLParseFailed, "");
            }
            Insert(CStr(nameElement->GetData()), VXRValue::Deserialize(valueElement));
        } catch (...) {
            element->children.CancelIteration();
            throw;
        }
    }
}

void VXRStruct::DeserializeFrom(const CStr& text)
{
    VXMLDoc document;
    if (!document.ParseDocument(text, true)) {
        CV_THROW_FORMAT(xXMLParseFailed, "error parsing struct: %s", document.GetErrorString());
    }
    VXMLElement* root = document.GetRootElement();
    // The root name is compared exactly, unlike the child lookups, which ignore case: a root
    // "STRUCT" is refused.
    if (root == nullptr || root->name != "struct") {
        CV_THROW(xXMLParseFailed, "struct element not found");
    }
    DeserializeFrom(root);
}

// ---------------------------------------------------------------------------------------------
// VXRValueArray

VXRValueArray::VXRValueArray() : VelmorArray(false, 50, 25) {}

VXRValueArray::~VXRValueArray()
{
    Clear(true);
}

int VXRValueArray::Append(VXRValue* value)
{
    // Ownership passes on entry: if the base Append throws, the value is deleted here, and it is
    // released once the array holds it.
    std::unique_ptr<VXRValue> owned(value);
    const int index = VelmorArray::Append(value);
    owned.release();
    return index;
}

int VXRValueArray::Append(VXRStruct* value)
{
    // A null struct is stored as an empty struct value, not as a null element.
    return Append(new VXRValue(value));
}

void VXRValueArray::DeserializeObject(int index, VXRSerializable* object) const
{
    CV_ASSERT(object != nullptr);
    VXRValue* value = GetAt(index);
    CV_ASSERT(value != nullptr);
    // The struct stays owned by the array, so the object must copy what it needs from it.
    object->FromVXRStruct(value->GetCheckedStruct());
}
