// GenericConfiguration: the monitor's own small settings (window geometry, column widths, login
// names, answers to one-time prompts) as an ordered list of name and value texts, read once from
// its file when the monitor starts and written back once when it ends. It knows nothing of
// windows (CVMConfiguration adds those) and nothing of the service's settings: nothing in it
// travels over RPC.
//
// The file ("corvane-monitor-settings.xml", UTF-8, no byte-order mark, written by VXMLDoc):
//
//     <?xml version="1.0" encoding="utf-8" ?>
//     <MonitorConfiguration>
//     <name>value</name>                   one line per pair, in list order, no indentation,
//     <other.name>12,34</other.name>       values escaped by the document model
//     </MonitorConfiguration>              no line break after the root's end tag
//
// With no pairs the root is "<MonitorConfiguration></MonitorConfiguration>" right after the
// declaration's line break. On reading, the root's name is matched ignoring case and each direct
// child is one pair (tag name as written, text as value); attributes and deeper elements are
// ignored, and a name that occurs twice keeps the later value at the place of the first.
//
// Invariants: names are unique and compared exactly (byte for byte); the list keeps the order in
// which names were first seen (the file's, then names added during the run at the rear).
//
// Writing replaces the file safely (temporary file, flush, rename), so a crash or a full disk
// leaves the old file or the new one, never a cut one that would lose every setting at the
// next start. Pairs whose names cannot be XML tag names are left out of the file (with a debug
// line) rather than making the whole file unreadable.
//
// Threads: no locking; only the user-interface thread uses the store.
#pragma once

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorList.h"

// One setting: name and value, both UTF-8 text.
class CVMKeyValue {
public:
    CVMKeyValue(const char* settingName, const char* settingValue) : name(settingName), value(settingValue) {}

    CStr name;
    CStr value;
    CVMKeyValue* m_Next[1] = {nullptr};
    CVMKeyValue* m_Prev[1] = {nullptr};
};

class GenericConfiguration {
public:
    GenericConfiguration() = default;
    // Deletes every pair.
    virtual ~GenericConfiguration();
    GenericConfiguration(const GenericConfiguration&) = delete;
    GenericConfiguration& operator=(const GenericConfiguration&) = delete;

    // Adds every setting of the file (the name resolved by
    // CVConfiguration::UserConfigurationFilePath) to the store; pairs already present stay and
    // are overwritten only where the file has the same name. A missing, unreadable or malformed
    // file, or one with another root, leaves the store as it was.
    void LoadSettingsFile(const char* fileName);
    // Replaces the file (the name resolved the same way) by every pair of the store. A file that
    // cannot be written (e.g. a per-user folder that does not exist: no folder is created) is
    // left as it was, with a debug line; returns false then.
    bool SaveSettingsFile(const char* fileName);

    // The stored value when the name is present (also when it is empty), else the default
    // (empty text for a null default).
    CStr GetSetting(const char* name, const char* defaultValue) const;
    // Replaces the value of an existing name in place, or appends a new pair at the rear.
    void SaveSetting(const char* name, const char* value);
    // The stored value as a base-10 integer (leading white space accepted, stops at the first
    // character that is no digit, no digits give 0, clamped to the int range), or the default
    // when the name is absent.
    int GetIntSetting(const char* name, int defaultValue) const;
    // Stores the integer in "%d" form.
    void SaveIntSetting(const char* name, int value);

    // A "%d,%d" value: true with both numbers set when the stored value holds a ","; false when
    // the name is absent, the value empty or without a comma (the caller's default applies).
    bool GetSettingPair(const char* name, int& first, int& second) const;
    // Stores "%d,%d".
    void SaveSettingPair(const char* name, int first, int second);

    // Deletes every pair.
    void Clear();
    int Count() const { return m_Settings.Count(); }
    // The pair at index in list order, or null.
    const CVMKeyValue* GetAt(int index) const { return m_Settings.GetAt(index); }

    // The whole file text for the store's pairs (what SaveSettingsFile writes).
    CStr Encode() const;
    // True for names the file can carry: an ASCII letter or "_" first, then letters, digits,
    // ".", "-" or "_".
    static bool IsStorableName(const char* name);
    // The conversion of GetIntSetting.
    static int ParseInteger(const char* text);

private:
    CVMKeyValue* Find(const char* name) const;

    VelmorList<CVMKeyValue, VNullMutex> m_Settings;
};

// The monitor's settings file name.
extern const char kMonitorSettingsFileName[];
