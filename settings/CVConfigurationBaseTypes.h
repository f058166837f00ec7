// The typed settings items of which the whole settings tree is built, and the enumerations that
// the settings share with the code that names and opens online disks.
//
// Each item is a named value (text, integer, boolean, enumeration, list of texts) that writes
// itself as one XML element and reads itself back from one, and that carries a "modified" mark
// set only when a Set call really changes its value (assigning the value field directly leaves
// the mark alone). An aggregate groups member items under one element, one child per member in
// the order its UpdateItems registers them; a ConfigList holds aggregates, each inside a "value"
// child of the list's element. The XML forms are written out beside their code in
// ConfigItemXML.cpp.
//
// Two protected text forms exist: "ENCRYPTED:" values, enciphered with the configuration's own
// settings key (the string cipher of the foundation), and "PROTECTED:" values, handed to the
// platform's settings-data protection, which on this platform returns the data unchanged.
//
// Copies: every item has a copy constructor (source, keepModified) that copies the value and
// keeps the source's mark only when asked; the implicit copies are deleted, because an
// aggregate's registration points at its own members.
//
// Not here: the tree itself (CVConfiguration.h) and the settings file (VelmorConfigFile.h).
// No locks: a tree is used by one thread at a time under its owner's lock.
#pragma once

#include <cstdint>
#include <vector>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorArray.h"
#include "VelmorList.h"
#include "VelmorSecurityUtil.h"
#include "VelmorStringArray.h"

class VXMLElement;

// The layout of an online disk, as its storage name tells it.
enum BucketType : int32_t {
    BucketTypeCompatible = 0,  // the disk's name is the bucket's name
    BucketTypeV1 = 1,          // 1.0 layout: bucket named after the access key and the disk
    BucketTypeV2S3 = 2,        // 2.0 layout on S3 storage: a prefix in a shared bucket
    BucketTypeV2LS = 3,        // 2.0 layout on Loftstore storage: one container
    BucketTypeV2GS3 = 4,       // 2.0 layout on Google storage
};

// Where the storage of a 2.0 disk lives.
enum BucketLocation : int32_t {
    BucketLocationUS = 0,
    BucketLocationEU = 1,
};

// The kind of storage account that holds a disk.
enum BucketAccountType : int32_t {
    BucketAccountOwnS3 = 0,      // the user's own storage account (keys in "amazonAccounts")
    BucketAccountManagedS3 = 1,  // Amazon S3 storage managed by the maker
    BucketAccountLoftstore = 2,  // Loftstore storage
    BucketAccountGoogle = 3,     // Google storage
    BucketAccountUnknown = 4,    // not yet known; settled when the disk is loaded
};

// Bit 0 of the load flags: owners of numbered children (disks, jobs, backup folders) give those
// children fresh ids while loading.
const int kConfigLoadRenumber = 1;

// ---------------------------------------------------------------------------------------------
// Items

class ConfigItem {
public:
    // `itemName` is the element name: a constant text that outlives the item (never copied).
    explicit ConfigItem(const char* itemName) : name(itemName) {}
    virtual ~ConfigItem() = default;
    ConfigItem(const ConfigItem&) = delete;
    ConfigItem& operator=(const ConfigItem&) = delete;

    virtual bool Modified() const = 0;
    // Forgets every modified mark of the item and of everything below it (a copy that was
    // applied then reports no change until it is edited again).
    virtual void ClearModified() = 0;
    // Finds this item's own element among the children of parent (first match, names compared
    // ignoring case) and takes the value from it; a missing element changes nothing. `key` is
    // the configuration's settings key (null: none); `flags` see kConfigLoadRenumber.
    virtual void LoadFromXML(VXMLElement* parent, const char* key, int flags) = 0;
    // Appends this item's element to parent.
    virtual void SaveToXML(VXMLElement* parent, const char* key) = 0;
    // The attribute list of the item's element: modified="1" while Modified(), else none.
    virtual const char** GetXMLAttributes() const;
    // True exactly when the element's attribute "modified" is the text "1".
    virtual bool LoadModifiedFromXML(VXMLElement* element) const;

    const char* name;

    // {"modified", "1", null}
    static const char* attrModified[];
};

class ConfigBase : public ConfigItem {
public:
    explicit ConfigBase(const char* itemName) : ConfigItem(itemName), modified(false) {}
    ConfigBase(const ConfigBase& source, bool keepModified)
        : ConfigItem(source.name), modified(keepModified && source.modified)
    {
    }

    bool Modified() const override { return modified; }
    void ClearModified() override { modified = false; }

    bool modified;
};

class ConfigString : public ConfigBase {
public:
    ConfigString(const char* itemName, const char* defaultValue) : ConfigBase(itemName), value(defaultValue) {}
    ConfigString(const ConfigString& source, bool keepModified) : ConfigBase(source, keepModified), value(source.value)
    {
    }

    // Marks the item only when the text differs (exact, case-sensitive, embedded NULs counted).
    void Set(const CStr& newValue);
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(VXMLElement* parent, const char* key) override;

    CStr value;
};

// A text stored as "ENCRYPTED:" + the string cipher of the value under the settings key.
class ConfigEncryptedString : public ConfigString {
public:
    ConfigEncryptedString(const char* itemName, const char* defaultValue) : ConfigString(itemName, defaultValue) {}
    ConfigEncryptedString(const ConfigEncryptedString& source, bool keepModified) : ConfigString(source, keepModified)
    {
    }

    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(VXMLElement* parent, const char* key) override;

    // "ENCRYPTED:" + EncryptString(value, key) when there is a key and a value; otherwise the
    // value itself. An empty key counts as none: a value "protected" by the empty password
    // would only look protected, and a settings document without a key element could not
    // give that key back.
    static CStr GetEncryptedSettingsString(const char* value, const char* key);
    // The reverse. A text without the prefix comes back unchanged. One that cannot be
    // deciphered (no key, wrong key, damaged text) gives the empty text and, at debug level 3
    // and above, one warning report xSettingsDecryptionFailed.
    static CStr GetDecryptedSettingsString(const char* text, const char* key);
};

// A text stored as "PROTECTED:" + the platform's settings-data protection of the value.
class ConfigProtectedString : public ConfigString {
public:
    ConfigProtectedString(const char* itemName, const char* defaultValue) : ConfigString(itemName, defaultValue) {}
    ConfigProtectedString(const ConfigProtectedString& source, bool keepModified) : ConfigString(source, keepModified)
    {
    }

    // Takes a "PROTECTED:" text through the platform protection; a failure of it reaches the
    // caller (with this place on its trail) and leaves the value as it was.
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    // The plain save of ConfigString.
    using ConfigString::SaveToXML;
    // The protected save: the value itself when plain, else the "PROTECTED:" form.
    virtual void SaveToXML(VXMLElement* parent, const char* key, bool plain, ShouldAllowUserInteraction interaction);

    // "PROTECTED:" + EncryptSettingsData(description, value). A failure with code 81
    // (xSettingsProtectionFailed) reaches the caller; any other failure gives the value
    // itself, without the prefix.
    static CStr GetProtectedSettingsString(const char* description, const char* value,
                                           ShouldAllowUserInteraction interaction);
};

class ConfigInt : public ConfigBase {
public:
    ConfigInt(const char* itemName, int32_t defaultValue) : ConfigBase(itemName), value(defaultValue) {}
    ConfigInt(const ConfigInt& source, bool keepModified) : ConfigBase(source, keepModified), value(source.value) {}

    void Set(int32_t newValue);
    operator int() const { return value; }
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(VXMLElement* parent, const char* key) override;

    int32_t value;
};

class ConfigBool : public ConfigBase {
public:
    ConfigBool(const char* itemName, bool defaultValue) : ConfigBase(itemName), value(defaultValue) {}
    ConfigBool(const ConfigBool& source, bool keepModified) : ConfigBase(source, keepModified), value(source.value) {}

    void Set(bool newValue);
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(VXMLElement* parent, const char* key) override;

    bool value;
};

// The untyped part of ConfigEnum: the value held as a 32-bit integer, written and read like a
// ConfigInt. Any number loads, also one outside the enumeration.
class ConfigEnumBase : public ConfigBase {
public:
    ConfigEnumBase(const char* itemName, int32_t defaultValue) : ConfigBase(itemName), value(defaultValue) {}
    ConfigEnumBase(const ConfigEnumBase& source, bool keepModified)
        : ConfigBase(source, keepModified), value(source.value)
    {
    }

    void SetRaw(int32_t newValue);
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(VXMLElement* parent, const char* key) override;

    int32_t value;
};

template <class T> class ConfigEnum : public ConfigEnumBase {
public:
    ConfigEnum(const char* itemName, T defaultValue) : ConfigEnumBase(itemName, static_cast<int32_t>(defaultValue)) {}
    ConfigEnum(const ConfigEnum& source, bool keepModified) : ConfigEnumBase(source, keepModified) {}

    void Set(T newValue) { SetRaw(static_cast<int32_t>(newValue)); }
    T Get() const { return static_cast<T>(value); }
    operator T() const { return Get(); }
};

class ConfigStringArray : public ConfigBase {
public:
    explicit ConfigStringArray(const char* itemName) : ConfigBase(itemName), values(4, 25) {}
    ConfigStringArray(const ConfigStringArray& source, bool keepModified)
        : ConfigBase(source, keepModified), values(source.values)
    {
    }

    // Marks the item and takes copies of the texts, in order, unless both arrays already hold
    // equal texts in the same order (a null element counts as the empty text).
    void Set(const VelmorArray<CStr, VNullMutex>& newValues);
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    void SaveToXML(VXMLElement* parent, const char* key) override;

    VelmorStringArray values;

protected:
    // Each text through the cipher when saving, and back when loading; the plain array passes
    // them unchanged.
    virtual CStr EncodeValue(const char* text, const char* key) const;
    virtual CStr DecodeValue(const char* text, const char* key) const;
};

// Every text stored in the "ENCRYPTED:" form; one that cannot be deciphered loads as an empty
// text in its place.
class ConfigEncryptedStringArray : public ConfigStringArray {
public:
    explicit ConfigEncryptedStringArray(const char* itemName) : ConfigStringArray(itemName) {}
    ConfigEncryptedStringArray(const ConfigEncryptedStringArray& source, bool keepModified)
        : ConfigStringArray(source, keepModified)
    {
    }

protected:
    CStr EncodeValue(const char* text, const char* key) const override;
    CStr DecodeValue(const char* text, const char* key) const override;
};

// ---------------------------------------------------------------------------------------------
// Aggregates and lists

// A named group of member items. The members are fields of the derived class, which builds the
// registration (UpdateItems) at the end of each of its constructors; the registered order is
// the order of the member elements in XML.
class ConfigAggregate : public ConfigItem {
public:
    explicit ConfigAggregate(const char* itemName) : ConfigItem(itemName) {}
    // Takes the source's name and no items: the derived copy constructor copies its members
    // and registers them again.
    explicit ConfigAggregate(const ConfigAggregate& source) : ConfigItem(source.name) {}

    // True when any registered member is modified; the aggregate has no mark of its own.
    bool Modified() const override;
    void ClearModified() override;
    // Every registered member loads itself from this aggregate's element, in registration
    // order; the element's own "modified" attribute is not read.
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override;
    // The element with the aggregate's attributes, then every member into it, in order.
    void SaveToXML(VXMLElement* parent, const char* key) override;

    // Replaces the registration by the members of a null-terminated array (not owned).
    void SetItems(ConfigItem** memberItems);
    int GetItemCount() const { return static_cast<int>(items.size()); }
    ConfigItem* GetItem(int index) const { return items[static_cast<size_t>(index)]; }

protected:
    // The member items (owned array, members not owned).
    std::vector<ConfigItem*> items;
};

// The link pair that a ConfigList needs in its elements.
template <class T> struct ConfigListLinks {
    T* m_Next[1] = {nullptr};
    T* m_Prev[1] = {nullptr};
};

// Helpers that keep the XML document model out of this header (ConfigItemXML.cpp).
namespace config_xml {
// The first child of parent whose name equals name, ignoring case; null when none.
VXMLElement* FindChild(VXMLElement* parent, const char* childName);
// Children in document order: the first, and the one after child (null at the end).
VXMLElement* FirstChild(VXMLElement* element);
VXMLElement* NextChild(VXMLElement* element, VXMLElement* child);
// Appends a child with the text (null: none) and the attribute list (null: none).
VXMLElement* AddChild(VXMLElement* parent, const char* childName, const char* text, const char** attributes);
}  // namespace config_xml

// A list of aggregates T (each a ConfigAggregate with ConfigListLinks<T>, a default
// constructor and a copy constructor (source, keepModified)). Owns its elements: Clear(true),
// the destructor and Remove followed by the caller's delete free them. PutRear, Remove and
// Clear of a non-empty list set the list's own mark; the other list operations (iteration,
// RemoveFirst, Count, ...) are those of VelmorList and leave it alone.
template <class T> class ConfigList : public VelmorList<T, VNullMutex>, public ConfigItem {
    typedef VelmorList<T, VNullMutex> List;

public:
    explicit ConfigList(const char* itemName) : ConfigItem(itemName), listModified(false) {}
    // A copy T(element, keepModified) of every element, in order.
    ConfigList(const ConfigList& source, bool keepModified) : ConfigItem(source.name), listModified(false)
    {
        for (T* element = source.BeginIteration(); element != nullptr; element = source.NextItem(element)) {
            List::PutRear(new T(*element, keepModified));
        }
        listModified = keepModified && source.listModified;
    }
    ~ConfigList() override { List::Clear(true); }

    void PutRear(T* element)
    {
        List::PutRear(element);
        listModified = true;
    }
    void Remove(T* element)
    {
        List::Remove(element);
        listModified = true;
    }
    void Clear(bool deleteItems)
    {
        if (List::Count() > 0) {
            listModified = true;
        }
        List::Clear(deleteItems);
    }

    // True when any element is modified, else the list's own mark.
    bool Modified() const override
    {
        for (T* element = List::BeginIteration(); element != nullptr; element = List::NextItem(element)) {
            if (element->Modified()) {
                List::CancelIteration();
                return true;
            }
        }
        return listModified;
    }
    void ClearModified() override
    {
        for (T* element = List::BeginIteration(); element != nullptr; element = List::NextItem(element)) {
            element->ClearModified();
        }
        listModified = false;
    }

    // The list's element, then per element a child "value" into which the element saves
    // itself.
    void SaveToXML(VXMLElement* parent, const char* key) override
    {
        VXMLElement* element = config_xml::AddChild(parent, name, nullptr, GetXMLAttributes());
        for (T* item = List::BeginIteration(); item != nullptr; item = List::NextItem(item)) {
            item->SaveToXML(config_xml::AddChild(element, "value", nullptr, nullptr), key);
        }
    }

    // When the list's element exists: the list is emptied (deleting), then every child of the
    // element, whatever its name, gives one new T that loads itself from inside that child;
    // finally the list's mark comes from the element.
    void LoadFromXML(VXMLElement* parent, const char* key, int flags) override
    {
        VXMLElement* element = config_xml::FindChild(parent, name);
        if (element == nullptr) {
            return;
        }
        List::Clear(true);
        for (VXMLElement* child = config_xml::FirstChild(element); child != nullptr;
             child = config_xml::NextChild(element, child)) {
            T* item = new T;
            try {
                item->LoadFromXML(child, key, flags);
            } catch (...) {
                delete item;
                throw;
            }
            List::PutRear(item);
        }
        listModified = LoadModifiedFromXML(element);
    }

    bool listModified;
};
