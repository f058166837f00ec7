// The two routes by which a record crosses the RPC boundary as one value, and the writer of
// the second:
//
// - VXRSerializable (struct route): the record turns itself into a VXRStruct and back.
// - VXRDirectlySerializable (direct route): the record writes its value text itself with a
//   VXRSerializer and reads itself from the parsed "value" element with the static readers
//   below, with no value tree in between: one pass for a listing of any size. The system's
//   large records (listings, operation reports, restore lists, vault statistics) go this way.
//
// The pieces have the text forms drawn in VXRValue.h. A list record writes an array of
// structs:
//
//     <array><data><value><struct><member><name>f</name><value><string>a</string></value>
//     </member><member><name>s</name><value><string>_i8:5</string></value></member></struct>
//     </value></data></array>                                   (one line, no white space)
//
// The serialiser checks nothing and never fails; the caller pairs the start and end calls.
// The records themselves are not here: each belongs to its own module.
#pragma once

#include "CStrMgr.h"
#include "VXRValue.h"

class VXMLElement;

// Appends the pieces of a value text to the caller's CStr. The `wrap` flag of the Value
// operations puts the piece inside "<value>" and "</value>".
class VXRSerializer {
public:
    // `out` is not owned and must outlive the serialiser.
    explicit VXRSerializer(CStr* out) : m_Out(out) {}

    void StructStart();                              // "<struct>"
    void StructEnd();                                // "</struct>"
    void StructStartMember(const char* memberName);  // "<member><name>" name "</name><value>"
    void StructEndMember();                          // "</value></member>"
    void ArrayStart();                               // "<array><data>"
    void ArrayEnd();                                 // "</data></array>"
    void ValueStart();                               // "<value>"
    void ValueEnd();                                 // "</value>"

    // "<string>" text through XMLEncode "</string>" (a null text writes an empty element).
    void Value(const char* text, bool wrap);
    // "<boolean>1</boolean>" or 0.
    void Value(bool value, bool wrap);
    // "<int>%d</int>".
    void Value(int value, bool wrap);
    // "<string>_i8:%ld</string>".
    void Value(long value, bool wrap);

    // StructStartMember, the unwrapped Value, StructEndMember.
    void StructMember(const char* memberName, bool value);
    void StructMember(const char* memberName, int value);
    void StructMember(const char* memberName, long value);
    void StructMember(const char* memberName, const char* text);

private:
    CStr* m_Out;
};

// A record on the struct route.
class VXRSerializable {
public:
    virtual ~VXRSerializable() {}
    // A new struct describing the record; the caller owns it.
    virtual VXRStruct* ToVXRStruct() = 0;
    virtual void FromVXRStruct(VXRStruct* value) = 0;

    // Appends the text of the struct from ToVXRStruct (which is deleted afterwards).
    void SerializeTo(CStr& out);
    // A new struct value holding ToVXRStruct(); the caller owns it.
    VXRValue* ToVXRValue();
    // Reads `element` with VXRValue::Deserialize and hands the struct to FromVXRStruct;
    // another type throws xXMLParseFailed "Could not deserialize object".
    void DeserializeFrom(VXMLElement* element);
};

// A record on the direct route.
class VXRDirectlySerializable {
public:
    VXRDirectlySerializable() {}
    virtual ~VXRDirectlySerializable() {}
    // Copies nothing: each derived record copies its own fields.
    VXRDirectlySerializable(const VXRDirectlySerializable&) {}
    VXRDirectlySerializable& operator=(const VXRDirectlySerializable&) { return *this; }

    // Appends the content of the record's "value" element, without the "value" tags.
    virtual void SerializeTo(CStr& out) = 0;
    // Reads the record from its "value" element.
    virtual void DeserializeFrom(VXMLElement* element) = 0;

    // Readers of one member value. Each takes the "value" element itself (no stepping into a
    // nested "value"), compares child names ignoring ASCII case, throws xAssertFailed
    // "NULL != element" for a null element and xNotSupported when the type element is
    // missing.
    //
    // "<boolean>": true when the decimal number, cut to 32 bits, is not 0.
    static bool DeserializeBool(VXMLElement* element);
    // "<int>", else "<i4>": decimal, cut to 32 bits.
    static int DeserializeInt(VXMLElement* element);
    // "<string>": the decimal number after the first four characters, whatever the prefix
    // ("_i8:" and "_li:" read alike). A text shorter than the prefix throws xXMLParseFailed
    // "Expected int64 value not found".
    static long DeserializeInt64(VXMLElement* element);
    // "<double>".
    static double DeserializeDouble(VXMLElement* element);
    // "<string>": its text (a bare text without "<string>" is refused).
    static CStr DeserializeString(VXMLElement* element);
    // The "data" child of the element's "array" child; null when either is missing.
    static VXMLElement* MoveToArrayData(VXMLElement* element);
};
