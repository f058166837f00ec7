// The XML forms of the settings items. E is the item's element, named by the item, with the
// attribute modified="1" while the item (or anything below it) is marked:
//
//     string, encrypted, protected   <name>text</name>          encrypted: "ENCRYPTED:" form;
//                                                               protected save: "PROTECTED:"
//     integer, enumeration           <name>-12</name>           "%d"
//     boolean                        <name>1</name>             "1" or "0"
//     string array                   <name><value>a</value><value>b</value></name>
//     aggregate                      <name><member/>...</name>  members in registration order
//     list                           <name><value><T>...</T></value>...</name>
//
// Loading looks for E among the parent's children (first match, name compared ignoring case)
// and changes nothing when it is missing. Numbers follow strtol (base 10, leading digits, 0
// for text that is no number) truncated to 32 bits; an E without text leaves a number and its
// mark alone; a boolean is true only for the number 1. Arrays and lists take every child of E
// whatever its name. The mark comes from E's "modified" attribute, which marks only as the
// text "1".
#include <cstdlib>
#include <cstring>

#include "CVConfigurationBaseTypes.h"
#include "CVException.h"
#include "VelmorXML.h"

namespace config_xml {

VXMLElement* FindChild(VXMLElement* parent, const char* childName)
{
    return parent != nullptr ? parent->GetChildByName(childName) : nullptr;
}

VXMLElement* FirstChild(VXMLElement* element)
{
    VXMLElement* child = element->children.BeginIteration();
    return child;
}

VXMLElement* NextChild(VXMLElement* element, VXMLElement* child)
{
    return element->children.NextItem(child);
}

VXMLElement* AddChild(VXMLElement* parent, const char* childName, const char* text, const char** attributes)
{
    return parent->AddChild(childName, text, attributes);
}

}  // namespace config_xml

namespace {

const char kProtectedPrefix[] = "PROTECTED:";
const unsigned kProtectedPrefixLength = sizeof(kProtectedPrefix) - 1;

// strtol's reading, cut to the low 32 bits like a store into a 32-bit field.
int32_t ReadInt32(const char* text)
{
    long value = strtol(text, nullptr, 10);
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
}

bool HasText(const VXMLElement* element)
{
    return element->GetData()[0] != 0;
}

}  // namespace

bool ConfigItem::LoadModifiedFromXML(VXMLElement* element) const
{
    return strcmp(element->GetAttributeValue("modified", "0"), "1") == 0;
}

// ---------------------------------------------------------------------------------------------
// Texts

void ConfigString::SaveToXML(VXMLElement* parent, const char*)
{
    config_xml::AddChild(parent, name, value, GetXMLAttributes());
}

void ConfigString::LoadFromXML(VXMLElement* parent, const char*, int)
{
    VXMLElement* element = config_xml::FindChild(parent, name);
    if (element == nullptr) {
        return;
    }
    value = element->GetData();
    modified = LoadModifiedFromXML(element);
}

void ConfigEncryptedString::SaveToXML(VXMLElement* parent, const char* key)
{
    config_xml::AddChild(parent, name, GetEncryptedSettingsString(value, key), GetXMLAttributes());
}

void ConfigEncryptedString::LoadFromXML(VXMLElement* parent, const char* key, int)
{
    VXMLElement* element = config_xml::FindChild(parent, name);
    if (element == nullptr) {
        return;
    }
    value = GetDecryptedSettingsString(element->GetData(), key);
    modified = LoadModifiedFromXML(element);
}

void ConfigProtectedString::SaveToXML(VXMLElement* parent, const char*, bool plain,
                                      ShouldAllowUserInteraction interaction)
{
    CStr text = plain ? value : GetProtectedSettingsString(name, value, interaction);
    config_xml::AddChild(parent, name, text, GetXMLAttributes());
}

void ConfigProtectedString::LoadFromXML(VXMLElement* parent, const char*, int)
{
    VXMLElement* element = config_xml::FindChild(parent, name);
    if (element == nullptr) {
        return;
    }
    const char* text = element->GetData();
    if (strncmp(text, kProtectedPrefix, kProtectedPrefixLength) == 0) {
        try {
            value = DecryptSettingsData(name, CStr(text + kProtectedPrefixLength));
        } catch (CVException& e) {
            CV_RETHROW(e);
        }
    } else {
        value = text;
    }
    modified = LoadModifiedFromXML(element);
}

// ---------------------------------------------------------------------------------------------
// Numbers

void ConfigInt::SaveToXML(VXMLElement* parent, const char*)
{
    CStr text;
    text.Format("%d", value);
    config_xml::AddChild(parent, name, text, GetXMLAttributes());
}

void ConfigInt::LoadFromXML(VXMLElement* parent, const char*, int)
{
    VXMLElement* element = config_xml::FindChild(parent, name);
    if (element == nullptr || !HasText(element)) {
        return;
    }
    value = ReadInt32(element->GetData());
    modified = LoadModifiedFromXML(element);
}

void ConfigEnumBase::SaveToXML(VXMLElement* parent, const char*)
{
    CStr text;
    text.Format("%d", value);
    config_xml::AddChild(parent, name, text, GetXMLAttributes());
}

void ConfigEnumBase::LoadFromXML(VXMLElement* parent, const char*, int)
{
    VXMLElement* element = config_xml::FindChild(parent, name);
    if (element == nullptr || !HasText(element)) {
        return;
    }
    value = ReadInt32(element->GetData());
    modified = LoadModifiedFromXML(element);
}

void ConfigBool::SaveToXML(VXMLElement* parent, const char*)
{
    config_xml::AddChild(parent, name, value ? "1" : "0", GetXMLAttributes());
}

void ConfigBool::LoadFromXML(VXMLElement* parent, const char*, int)
{
    VXMLElement* element = config_xml::FindChild(parent, name);
    if (element == nullptr || !HasText(element)) {
        return;
    }
    value = strtol(element->GetData(), nullptr, 10) == 1;
    modified = LoadModifiedFromXML(element);
}

// ---------------------------------------------------------------------------------------------
// Arrays

void ConfigStringArray::SaveToXML(VXMLElement* parent, const char* key)
{
    VXMLElement* element = config_xml::AddChild(parent, name, nullptr, GetXMLAttributes());
    for (int i = 0; i < values.Count(); ++i) {
        const CStr* text = values.GetAt(i);
        config_xml::AddChild(element, "value", EncodeValue(text != nullptr ? text->GetString() : "", key), nullptr);
    }
}

void ConfigStringArray::LoadFromXML(VXMLElement* parent, const char* key, int)
{
    VXMLElement* element = config_xml::FindChild(parent, name);
    if (element == nullptr) {
        return;
    }
    values.Clear(true);
    for (VXMLElement* child = config_xml::FirstChild(element); child != nullptr;
         child = config_xml::NextChild(element, child)) {
        values.Append(DecodeValue(child->GetData(), key));
    }
    modified = LoadModifiedFromXML(element);
}

// ---------------------------------------------------------------------------------------------
// Aggregates

void ConfigAggregate::SaveToXML(VXMLElement* parent, const char* key)
{
    VXMLElement* element = config_xml::AddChild(parent, name, nullptr, GetXMLAttributes());
    for (ConfigItem* item : items) {
        item->SaveToXML(element, key);
    }
}

void ConfigAggregate::LoadFromXML(VXMLElement* parent, const char* key, int flags)
{
    VXMLElement* element = config_xml::FindChild(parent, name);
    if (element == nullptr) {
        return;
    }
    for (ConfigItem* item : items) {
        item->LoadFromXML(element, key, flags);
    }
}
