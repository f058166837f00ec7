// The value model of the RPC dialect spoken between the monitor and the service: VXRValue, one
// typed value (boolean, 32-bit or 64-bit integer, double, string, struct or array); VXRStruct,
// a set of named members; VXRValueArray, an ordered list of values. Each value writes its own
// XML text and is read back from a parsed element. The calls, responses and named parameters
// that carry values are in VXRParameterized.h; the serialisable record bases in VXRSerializer.h.
//
// Wire form of a value (no white space anywhere; the surrounding "<value>" is the caller's):
//
//     boolean   <boolean>1</boolean>            1 or 0
//     int       <int>-7</int>                   "<i4>" is read as well
//     int64     <string>_i8:-5</string>         the dialect has no 64-bit type: a string with
//                                               the prefix "_i8:" ("_li:" is read as well)
//     double    <double>0.500000</double>       written only, never read by Deserialize
//     string    <string>a &lt; b</string>       text through XMLEncode; a bare text without
//                                               a type element is read as a string too
//     struct    <struct><member><name>n</name><value>...</value></member>...</struct>
//     array     <array><data><value>...</value>...</data></array>
//
// A struct writes its members bucket by bucket (bucket = StringHash(name) % 10), each bucket
// in insertion order: members inserted as a, b, c are written c, a, b. The receiving side
// finds members by name, so only byte-exact comparisons see the order.
//
// Every string whose text begins with "_i8:" or "_li:" is read back as an int64, whatever it
// was written as: this is how the dialect carries 64-bit numbers.
//
// Reading compares element names ignoring ASCII case; member names compare exactly. Malformed
// input fails with a CVException (xXMLParseFailed, xNotSupported), never with a crash.
//
// Ownership: a value owns its struct or array, a struct its members, a member its value, an
// array its values. Handing a struct, array or value to a constructor, Insert or Append hands
// its ownership over. Nothing here locks: one thread at a time per object.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorArray.h"
#include "VelmorHash.h"

class VXMLElement;
class VXRStruct;
class VXRValueArray;
class VXRSerializable;
class VXRDirectlySerializable;

// The type number of a value; the numbers appear in the message of a type mismatch.
enum ValueType : int32_t {
    ValueTypeBoolean = 1,
    ValueTypeInt = 2,
    ValueTypeLongInt = 3,  // never created: a "_li:" string is read as ValueTypeInt64
    ValueTypeInt64 = 4,
    ValueTypeDouble = 5,
    ValueTypeString = 6,
    ValueTypeStruct = 7,
    ValueTypeArray = 8,
};

class VXRValue {
public:
    // The prefixes of the int64 string form: written "_i8:", read "_i8:" and "_li:".
    static const char* const INT64_STRING_PREFIX;
    static const char* const LONGINT_STRING_PREFIX;

    explicit VXRValue(bool value);
    explicit VXRValue(int value);
    explicit VXRValue(long value);
    explicit VXRValue(double value);
    // Copies the text; null gives the empty string.
    explicit VXRValue(const char* text);
    // Take ownership; null gives an empty struct or array.
    explicit VXRValue(VXRStruct* value);
    explicit VXRValue(VXRValueArray* value);
    // An array of one string value per element, in order (a null element gives ""); the given
    // array stays the caller's.
    explicit VXRValue(VelmorArray<CStr, VNullMutex>* strings);

    // Deletes the struct (with its members) or the array (with its values).
    virtual ~VXRValue();
    VXRValue(const VXRValue&) = delete;
    VXRValue& operator=(const VXRValue&) = delete;

    // Returns the type when it equals `expected`, else throws xValueTypeMismatch
    // "Incorrect type - expected=%d actual=%d".
    ValueType VerifyType(ValueType expected) const;

    // Each checks the type first (no conversion between types: an int is not an int64).
    bool GetCheckedBool() const;
    int GetCheckedInt() const;
    long GetCheckedInt64() const;
    CStr GetCheckedString() const;
    // Still owned by the value.
    VXRStruct* GetCheckedStruct() const;
    VXRValueArray* GetCheckedArray() const;
    // Requires an array of strings; appends a new CStr per element to `out` (which then owns
    // them). Nothing is appended when an element is not a string.
    void GetCheckedCStrArray(VelmorArray<CStr, VNullMutex>* out) const;

    // Appends the value's text, without a surrounding "<value>".
    virtual void SerializeTo(CStr& out);

    // A new value read from `element` (a "value" element or its parent); the caller owns it.
    // Throws xXMLParseFailed (an array without "data", a struct member without "name" or
    // "value") or xNotSupported (no known form).
    static VXRValue* Deserialize(VXMLElement* element);

    // Readers of a named parameter's value element. Each steps into the element's "value"
    // child when it has one; each but StringFromValueXml throws xXMLParseFailed when the
    // expected type element is missing ("Expected bool value not found" and its siblings).
    static bool BoolFromValueXml(VXMLElement* element);
    static int IntFromValueXml(VXMLElement* element);
    static long Int64FromValueXml(VXMLElement* element);
    static double DoubleFromValueXml(VXMLElement* element);
    // The text of the "string" child, or the element's own text when it has no child element
    // at all. A value of another type (a child element but no "string") throws
    // xXMLParseFailed "Expected string value not found".
    static CStr StringFromValueXml(VXMLElement* element);

    // "<value><string>%s</string></value>" with the text through XMLEncode.
    static CStr StringXml(const char* text);
    // "<value><int>%d</int></value>".
    static CStr IntXml(int value);

    // The type and payload: only the field of the type is meaningful. Read directly by some
    // callers; set only by the constructors.
    ValueType type;
    CStr stringValue;
    bool boolValue;
    int32_t intValue;
    int32_t longintValue;  // never set
    int64_t int64Value;
    double doubleValue;
    VXRStruct* structValue;     // owned, null unless ValueTypeStruct
    VXRValueArray* arrayValue;  // owned, null unless ValueTypeArray

private:
    void Init(ValueType valueType);
};

// One member of a struct: a name and the value it owns.
class VXRStructMember {
public:
    // Copies the name and takes the value.
    VXRStructMember(const CStr& memberName, VXRValue* memberValue);
    ~VXRStructMember();
    VXRStructMember(const VXRStructMember&) = delete;
    VXRStructMember& operator=(const VXRStructMember&) = delete;

    const char* Key() const { return key; }

    CStr name;
    VXRValue* value;  // owned
    const char* key;  // the name's text, the hash key
    VXRStructMember* m_Next[1] = {nullptr};
    VXRStructMember* m_Prev[1] = {nullptr};
};

// Members keyed by exact, case-sensitive name in 10 buckets. Inserting never replaces: two
// members of one name are both kept and written, and lookups find the one inserted first.
// The hash's own Lookup(name) returns the member or null, for optional members.
class VXRStruct : public VelmorHash<VXRStructMember, char const*, char const*, 10, VNullMutex, 0> {
public:
    VXRStruct();
    // Deletes every member.
    virtual ~VXRStruct();

    // Puts the member (now owned by the struct) at the rear of its bucket.
    void Insert(VXRStructMember* member);
    // A new member with a copy of the name, owning `value`.
    void Insert(const CStr& memberName, VXRValue* value);
    void Insert(const CStr& memberName, const char* text);
    void Insert(const CStr& memberName, bool value);
    void Insert(const CStr& memberName, int value);
    void Insert(const CStr& memberName, long value);
    // Takes ownership.
    void Insert(const CStr& memberName, VXRStruct* value);
    void Insert(const CStr& memberName, VXRValueArray* value);
    // A string member holding "<value>", the object's own text and "</value>"; on the wire
    // the object's XML travels escaped inside the string. The object stays the caller's.
    void Insert(const CStr& memberName, VXRDirectlySerializable* object);

    // The first member of the name, else throws xKeyNotFound "Could not find XML struct
    // member: %s".
    VXRStructMember* SafeLookup(const char* memberName) const;
    // The member's value (owned by the struct).
    VXRValue* LookupValue(const char* memberName) const;
    // LookupValue, then the checked getter (xValueTypeMismatch on another type).
    bool LookupBoolValue(const char* memberName) const;
    int LookupIntValue(const char* memberName) const;
    long LookupInt64Value(const char* memberName) const;
    // The member's own text, valid while the struct holds the member.
    const char* LookupStringValue(const char* memberName) const;
    VXRStruct* LookupStructValue(const char* memberName) const;
    VXRValueArray* LookupArrayValue(const char* memberName) const;
    // Fills `object` from a member written by Insert(name, VXRDirectlySerializable*): the
    // string is parsed as a document and its root ("value") given to the object's
    // DeserializeFrom. Throws xXMLParseFailed "error parsing XML object in struct: %s".
    void LookupObjectValue(const char* memberName, VXRDirectlySerializable* object) const;

    // Appends "<struct>", the members and "</struct>".
    void SerializeTo(CStr& out) const;
    CStr Serialize() const;

    // Adds one member per child element of `element` (whatever its name), each with a "name"
    // and a "value" child, else xXMLParseFailed. Members read before a failure stay.
    void DeserializeFrom(VXMLElement* element);
    // Parses `text` (namespace processing on); its root must be named exactly "struct".
    // Throws xXMLParseFailed "error parsing struct: %s" or "struct element not found".
    void DeserializeFrom(const CStr& text);
};

// Values in insertion order; owns them (deleted by Clear(true) and the destructor).
class VXRValueArray : public VelmorArray<VXRValue, VNullMutex> {
public:
    VXRValueArray();
    ~VXRValueArray() override;

    // Take ownership; the index of the new element.
    int Append(VXRValue* value);
    // Wrapped in a new struct value.
    int Append(VXRStruct* value);

    // Fills `object` from the struct value at `index` (xValueTypeMismatch when it is not a
    // struct, xAssertFailed when the index is outside the array).
    void DeserializeObject(int index, VXRSerializable* object) const;
};

// Appends `name` to `out`, through XMLEncode when it holds a character that needs it. Names of
// members, parameters and methods are constants of the system and pass unchanged; a name with
// markup in it cannot break the document open.
void AppendXMLName(CStr& out, const char* name);
