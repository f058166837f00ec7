// VXRParameterized: the common base of the RPC dialect's calls and responses
// (VXRMethodCall.h, VXRMethodResponse.h). Every parameter carries a name, and both sides read
// parameters by name, never by position.
//
// One object is used either for building (parameters are appended to its text) or for reading
// (it holds a parsed document and the "params" element of that document, its parameter
// source). It is not copied, and is used by one thread at a time.
//
// Form of one parameter (no white space; the name through XMLEncode):
//
//     int        <param name="n"><value><int>-7</int></value></param>
//     long       <param name="n"><value><string>_i8:-5</string></value></param>
//     bool       <param name="n"><value><boolean>1</boolean></value></param>
//     double     <param name="n"><value><double>0.500000</double></value></param>
//     text       <param name="n"><value><string>a &lt; b</string></value></param>
//     raw text   <param name="n"><value>TEXT AS GIVEN</value></param>
//     VXRValue, VXRStruct, VXRSerializable, VXRDirectlySerializable:
//                <param name="n"><value>THE OBJECT'S OWN FORM</value></param>
//
// Reading: the parameter source's children are walked in document order, whatever their
// element names; the first whose "name" attribute equals the name exactly is the parameter,
// and its "value" child is read with the readers of VXRValue.h. Every malformed or missing
// piece throws a CVException (see the operations).
#pragma once

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VXRValue.h"
#include "VelmorArray.h"
#include "VelmorXML.h"

class VXRSerializable;
class VXRDirectlySerializable;

class VXRParameterized {
public:
    VXRParameterized();
    virtual ~VXRParameterized();
    VXRParameterized(const VXRParameterized&) = delete;
    VXRParameterized& operator=(const VXRParameterized&) = delete;

    // Appends "<params>" once; later calls add nothing.
    virtual void StartParams();
    // Appends "</params>" once (after "<params>" when StartParams was never called).
    virtual void EndParams();

    // Append one parameter each (after StartParams, before EndParams; not checked). A null
    // text throws xNotSupported "AddParam: NULL string parameter", a null VXRSerializable
    // "AddParam: NULL object parameter", other null objects xAssertFailed; nothing is appended
    // then. When an object's own serialisation throws, the text is put back as it was.
    void AddParam(const char* paramName, int value);
    void AddParam(const char* paramName, long value);
    void AddParam(const char* paramName, bool value);
    void AddParam(const char* paramName, double value);
    void AddParam(const char* paramName, const char* text);
    // The objects stay the caller's.
    void AddParam(const char* paramName, VXRValue* value);
    void AddParam(const char* paramName, VXRStruct* value);
    void AddParam(const char* paramName, VXRSerializable* object);
    void AddParam(const char* paramName, VXRDirectlySerializable* object);
    // The inner text of the value element, ready-made and inserted unchanged (a list of
    // events, a serialised configuration). Null throws xNotSupported.
    void AddParamRaw(const char* paramName, const char* valueText);

    // Makes `element` (an element of this object's own document) the parameter source. Its
    // name must be exactly "params", case included, else xXMLParseFailed "Expected params
    // element." and the object has no source.
    void SetXmlParamSource(VXMLElement* element);
    VXMLElement* GetXmlParamSource() const { return m_XmlParamSource; }

    // The "value" element of the named parameter. Throws xAssertFailed "xmlParamSource has
    // not been set", xXMLParseFailed "Value child not found in param" or "Element with
    // name=%s not found".
    VXMLElement* GetElementForParamByName(const char* paramName) const;

    // Find the value element, then read it (VXRValue::BoolFromValueXml and its siblings,
    // which throw xXMLParseFailed "Expected ... value not found" on another type).
    bool GetBoolParam(const char* paramName) const;
    int GetIntParam(const char* paramName) const;
    long GetInt64Param(const char* paramName) const;
    double GetDoubleParam(const char* paramName) const;
    CStr GetStringParam(const char* paramName) const;
    // Let the object fill itself from the value element; return it.
    VXRSerializable* GetObjectParam(const char* paramName, VXRSerializable* object) const;
    VXRDirectlySerializable* GetObjectParam(const char* paramName, VXRDirectlySerializable* object) const;
    // A new value read from the value element; the caller owns it.
    VXRValue* GetValueParam(const char* paramName) const;
    // False without a source or without such a parameter; throws xXMLParseFailed "Value
    // child not found in param" when the parameter has no value element.
    bool ContainsParam(const char* paramName) const;

    // Replaces the positional values by one VXRValue per child element of `element`, in
    // document order, names dropped. The named readers do not use them.
    void DeserializeParameters(VXMLElement* element);
    const VelmorArray<VXRValue, VNullMutex>& GetValues() const { return m_Values; }

    // The document text built so far.
    const CStr& GetText() const { return m_Text; }
    // The object's own document, into which a received text is parsed; the parameter source
    // points into it.
    VXMLDoc& GetDocument() { return m_Document; }

protected:
    // Appends `<param name="NAME"><value>`.
    void OpenParam(const char* paramName);
    // Appends `</value></param>`.
    void CloseParam();

    VelmorArray<VXRValue, VNullMutex> m_Values;
    bool m_ParamsStarted;
    bool m_ParamsEnded;
    CStr m_Text;
    VXMLDoc m_Document;
    VXMLElement* m_XmlParamSource;  // not owned: points into m_Document
};
