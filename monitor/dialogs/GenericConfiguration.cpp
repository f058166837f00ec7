// The monitor's settings store and its file (GenericConfiguration.h).
#include "GenericConfiguration.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "CVConfiguration.h"
#include "CVException.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"
#include "VelmorXML.h"

// Keeps settings as an owned, ordered list of text pairs and moves them to and from an XML file.
// The integer and pair accessors are thin layers over the text ones, so every value is stored as
// text and parsed again on each read. Loading feeds each child element through SaveSetting, which
// keeps names unique, and saving encodes the list before replacing the file. File trouble reported
// as a CVException or a failed read ends in a debug line or a quiet return, leaving the caller to
// go on with the settings in memory.
const char kMonitorSettingsFileName[] = "corvane-monitor-settings.xml";

namespace {

const char kRootName[] = "MonitorConfiguration";

// Compares fixed ranges so that the result does not depend on the locale, as isalpha would.
bool IsAsciiLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The path a settings file name resolves to; empty when the name cannot be resolved.
CStr ResolvePath(const char* fileName)
{
    // Both file operations treat the empty path as a reason to stop, so a failed lookup does not
    // escape as an exception.
    try {
        bool inApplicationFolder = false;
        return CVConfiguration::UserConfigurationFilePath(fileName, inApplicationFolder);
    } catch (CVException& exception) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, exception, "Unable to find the monitor settings file %s", fileName);
        return CStr();
    }
}

}  // namespace

GenericConfiguration::~GenericConfiguration()
{
    // The true argument makes the list delete its pairs, which it owns, and not merely unlink
    // them.
    m_Settings.Clear(true);
}

void GenericConfiguration::Clear()
{
    m_Settings.Clear(true);
}

// A linear search with an exact comparison, so "Width" and "width" are different settings. The
// returned pair still belongs to the list and is gone after Clear.
CVMKeyValue* GenericConfiguration::Find(const char* name) const
{
    for (CVMKeyValue* pair = m_Settings.GetFirst(); pair != nullptr; pair = pair->m_Next[0]) {
        if (strcmp(pair->name.GetString(), name) == 0) {
            return pair;
        }
    }
    return nullptr;
}

CStr GenericConfiguration::GetSetting(const char* name, const char* defaultValue) const
{
    if (const CVMKeyValue* pair = Find(name)) {
        return pair->value;
    }
    return CStr(defaultValue != nullptr ? defaultValue : "");
}

void GenericConfiguration::SaveSetting(const char* name, const char* value)
{
    // A null value is stored as empty text; the name then counts as present, and its default no
    // longer applies.
    const char* text = value != nullptr ? value : "";
    if (CVMKeyValue* pair = Find(name)) {
        pair->value = text;
        return;
    }
    // The list takes ownership of the new pair. Appending only after the search has failed is what
    // keeps names unique.
    m_Settings.PutRear(new CVMKeyValue(name, text));
}

int GenericConfiguration::ParseInteger(const char* text)
{
    errno = 0;
    long value = strtol(text, nullptr, 10);
    // Where long is wider than int, these checks do the clamping, so 3000000000 becomes
    // 2147483647. Where both have 32 bits, strtol has already limited the value.
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

int GenericConfiguration::GetIntSetting(const char* name, int defaultValue) const
{
    const CVMKeyValue* pair = Find(name);
    // Only a missing name gives the default; a stored value without digits gives 0.
    return pair != nullptr ? ParseInteger(pair->value) : defaultValue;
}

void GenericConfiguration::SaveIntSetting(const char* name, int value)
{
    CStr text;
    text.Format("%d", value);
    SaveSetting(name, text);
}

bool GenericConfiguration::GetSettingPair(const char* name, int& first, int& second) const
{
    const CVMKeyValue* pair = Find(name);
    if (pair == nullptr) {
        return false;
    }
    // The first comma splits the value: "12,34" has it at index 2, so the left part is "12" and
    // the second number starts at index 3. "12," gives 12 and 0, and in "1,2,3" the second number
    // is 2. Both outputs stay untouched when false is returned.
    int comma = pair->value.Find(',');
    if (comma < 0) {
        return false;
    }
    CStr left;
    pair->value.GetLeft(static_cast<unsigned>(comma), left);
    first = ParseInteger(left);
    second = ParseInteger(pair->value.GetString() + comma + 1);
    return true;
}

void GenericConfiguration::SaveSettingPair(const char* name, int first, int second)
{
    CStr text;
    text.Format("%d,%d", first, second);
    SaveSetting(name, text);
}

bool GenericConfiguration::IsStorableName(const char* name)
{
    // An empty name fails here on its terminating zero, which keeps the loop below from starting
    // past the end.
    if (name == nullptr || !(IsAsciiLetter(name[0]) || name[0] == '_')) {
        return false;
    }
    for (const char* c = name + 1; *c != 0; ++c) {
        if (!(IsAsciiLetter(*c) || (*c >= '0' && *c <= '9') || *c == '.' || *c == '-' || *c == '_')) {
            return false;
        }
    }
    return true;
}

// Builds the document in memory only; a skipped pair stays in the store and is merely absent from
// the text.
CStr GenericConfiguration::Encode() const
{
    VXMLDoc document;
    VXMLElement* root = document.AddElement(nullptr, kRootName, nullptr, nullptr);
    for (CVMKeyValue* pair = m_Settings.GetFirst(); pair != nullptr; pair = pair->m_Next[0]) {
        if (!IsStorableName(pair->name)) {
            // Such a tag would make the whole file unreadable at the next start.
            VELMOR_DEBUG_PRINT(3, "Monitor setting not saved: its name \"%s\" cannot be stored",
                               pair->name.GetString());
            continue;
        }
        root->AddChild(pair->name, pair->value, nullptr);
    }
    return document.Encode();
}

void GenericConfiguration::LoadSettingsFile(const char* fileName)
{
    CStr path = ResolvePath(fileName);
    if (path.IsEmpty()) {
        return;
    }
    // Read whole and parsed like the service's settings file, so that the bytes the document
    // model writes as escapes (control characters, bytes that are not UTF-8) come back as they
    // were stored.
    CStr text;
    if (!VelmorConfigFile::ReadFileText(path, text)) {
        // The error number is copied at once because later calls may overwrite it.
        int error = errno;
        // A file that does not exist is normal before the first save, so it is passed over without
        // a debug line.
        if (error != ENOENT) {
            VELMOR_DEBUG_PRINT(3, "Ignoring the monitor settings file %s: it cannot be read (%s - %d)",
                               path.GetString(), strerror(error), error);
        }
        return;
    }
    VXMLDoc document;
    // A zero byte inside the file would end the text early for a parser reading up to the
    // terminator, so differing lengths reject the file before parsing. Nothing has been stored
    // yet, so a rejected file cannot leave half its settings behind.
    if (text.GetLength() != strlen(text.GetString()) || document.ParseDocument(text, false) != 1) {
        VELMOR_DEBUG_PRINT(3, "Ignoring the monitor settings file %s: it is not a whole XML document (%s)",
                           path.GetString(), document.GetErrorString());
        return;
    }
    VXMLElement* root = document.GetElementByPath(kRootName);
    if (root == nullptr) {
        VELMOR_DEBUG_PRINT(3, "Ignoring the monitor settings file %s: its root is not %s", path.GetString(), kRootName);
        return;
    }
    for (VXMLElement* child = root->children.GetFirst(); child != nullptr; child = child->m_Next[0]) {
        // Going through SaveSetting makes a repeated tag overwrite the earlier value without
        // moving it in the list.
        SaveSetting(child->name, child->GetData());
    }
}

bool GenericConfiguration::SaveSettingsFile(const char* fileName)
{
    CStr path = ResolvePath(fileName);
    if (path.IsEmpty()) {
        return false;
    }
    try {
        // The text is complete before the replacement starts, so a CVException while encoding
        // leaves the existing file alone and also returns false.
        VelmorConfigFile::ReplaceFileWithText(path, Encode());
        return true;
    } catch (CVException& exception) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, exception, "Unable to save the monitor settings file %s",
                               path.GetString());
        return false;
    }
}
