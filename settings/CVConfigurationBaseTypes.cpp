// The settings items: values, marks, copies and the two protected text forms. Their XML forms
// are in ConfigItemXML.cpp.
#include "CVConfigurationBaseTypes.h"

#include <cstring>

#include "CVException.h"
#include "VelmorDebug.h"

namespace {

// Implements how settings items take new values, how their texts gain and lose protection, and how
// members are grouped. The Set methods compare before they store, so a mark stands for a real
// change. Marks live in the items that hold values and are gathered upwards: an aggregate answers
// by asking its registered members, so SetItems must run before it can report or clear anything.
const char kEncryptedPrefix[] = "ENCRYPTED:";
// sizeof counts the closing NUL, hence the minus one: 11 - 1 = 10 characters to compare and to
// skip.
const unsigned kEncryptedPrefixLength = sizeof(kEncryptedPrefix) - 1;
const char kProtectedPrefix[] = "PROTECTED:";

}  // namespace

const char* ConfigItem::attrModified[] = {"modified", "1", nullptr};

const char** ConfigItem::GetXMLAttributes() const
{
    // Modified() is virtual, so an aggregate's element carries the attribute as soon as one member
    // is marked.
    return Modified() ? attrModified : nullptr;
}

void ConfigString::Set(const CStr& newValue)
{
    if (newValue == value) {
        return;
    }
    value = newValue;
    modified = true;
}

CStr ConfigEncryptedString::GetEncryptedSettingsString(const char* value, const char* key)
{
    // An empty value stays empty text instead of becoming a bare prefix.
    if (key == nullptr || key[0] == 0 || value == nullptr || value[0] == 0) {
        return CStr(value);
    }
    CStr out(kEncryptedPrefix);
    out += EncryptString(value, key);
    return out;
}

CStr ConfigEncryptedString::GetDecryptedSettingsString(const char* text, const char* key)
{
    if (text == nullptr || strncmp(text, kEncryptedPrefix, kEncryptedPrefixLength) != 0) {
        return CStr(text);
    }
    CStr plain;
    if (key != nullptr && DecryptString(text + kEncryptedPrefixLength, key, plain)) {
        return plain;
    }
    // The stored text is cipher text, never the secret itself, so it may be shown: it tells
    // which value was lost.
    if (velmorDebugLevel > 2) {
        CVException warning =
            CreateCVException(xSettingsDecryptionFailed, "Failed to decrypt configuration setting: %s",
                              "xSettingsDecryptionFailed", __FILE__, __LINE__, "", text);
        VAutoMutex lock(&debugLock);
        ExternDebugPrintException(ExceptionWarning, warning, "Reading an encrypted setting");
    }
    return CStr();
}

CStr ConfigProtectedString::GetProtectedSettingsString(const char* description, const char* value,
                                                       ShouldAllowUserInteraction interaction)
{
    try {
        // If the encryption throws, this half-built text is dropped, so a prefix without data is
        // never returned.
        CStr out(kProtectedPrefix);
        out += EncryptSettingsData(description, CStr(value), interaction);
        return out;
    } catch (CVException& e) {
        if (e.code == xSettingsProtectionFailed) {
            CV_RETHROW(e);
        }
        // Without the platform's protection the value is written as it stands; the settings
        // file's own mode still guards it.
        return CStr(value);
    }
}

void ConfigInt::Set(int32_t newValue)
{
    // An equal value leaves an earlier mark standing: from 5, Set(7) marks the item, and Set(5)
    // afterwards keeps it marked.
    if (newValue == value) {
        return;
    }
    value = newValue;
    modified = true;
}

void ConfigBool::Set(bool newValue)
{
    if (newValue == value) {
        return;
    }
    value = newValue;
    modified = true;
}

void ConfigEnumBase::SetRaw(int32_t newValue)
{
    if (newValue == value) {
        return;
    }
    value = newValue;
    modified = true;
}

namespace {

bool SameTexts(const VelmorArray<CStr, VNullMutex>& a, const VelmorArray<CStr, VNullMutex>& b)
{
    // Equal counts let one index serve both arrays below.
    if (a.Count() != b.Count()) {
        return false;
    }
    for (int i = 0; i < a.Count(); ++i) {
        const CStr* x = a.GetAt(i);
        const CStr* y = b.GetAt(i);
        if ((x != nullptr ? *x : CStr()) != (y != nullptr ? *y : CStr())) {
            return false;
        }
    }
    return true;
}

}  // namespace

void ConfigStringArray::Set(const VelmorArray<CStr, VNullMutex>& newValues)
{
    // This also covers being handed the item's own array: it compares equal and returns before
    // Clear could empty the source.
    if (SameTexts(values, newValues)) {
        return;
    }
    modified = true;
    values.Clear(true);
    for (int i = 0; i < newValues.Count(); ++i) {
        const CStr* text = newValues.GetAt(i);
        // A null element is stored as an empty text, so later texts keep their positions.
        values.Append(text != nullptr ? *text : CStr());
    }
}

CStr ConfigStringArray::EncodeValue(const char* text, const char*) const
{
    return CStr(text);
}

CStr ConfigStringArray::DecodeValue(const char* text, const char*) const
{
    return CStr(text);
}

CStr ConfigEncryptedStringArray::EncodeValue(const char* text, const char* key) const
{
    // Empty texts pass through without the prefix, so one array can mix both forms; decoding
    // decides for each text by its prefix.
    return ConfigEncryptedString::GetEncryptedSettingsString(text, key);
}

CStr ConfigEncryptedStringArray::DecodeValue(const char* text, const char* key) const
{
    return ConfigEncryptedString::GetDecryptedSettingsString(text, key);
}

bool ConfigAggregate::Modified() const
{
    for (ConfigItem* item : items) {
        if (item->Modified()) {
            return true;
        }
    }
    return false;
}

void ConfigAggregate::ClearModified()
{
    for (ConfigItem* item : items) {
        item->ClearModified();
    }
}

void ConfigAggregate::SetItems(ConfigItem** memberItems)
{
    // Drops only the pointers; the members belong to the derived class.
    items.clear();
    // Stops at the first null entry: {a, b, null} registers two members, and a null array
    // registers none.
    for (ConfigItem** item = memberItems; item != nullptr && *item != nullptr; ++item) {
        items.push_back(*item);
    }
}
