// The XML loads of the settings tree's levels (each the aggregate load followed by the level's
// own fixing up), the network drive's legacy save, and the small documents that carry one
// backup job or one backup folder over the manager interface:
//
//     <?xml version="1.0" encoding="utf-8" ?>
//     <document>
//     <BackupJobConfig>...</BackupJobConfig>        or <BackupDirectoryConfig>
//     </document>
//
// saved without a settings key, so their encrypted items travel as plain text.
#include <memory>

#include "CVConfiguration.h"
#include "CVException.h"
#include "SettingsHost.h"
#include "VelmorPath.h"
#include "VelmorXML.h"

void GlobalConfig::LoadFromXML(VXMLElement* parentElement, const char* key, int flags)
{
    ConfigAggregate::LoadFromXML(parentElement, key, flags);
    FixBackpointers((flags & kConfigLoadRenumber) != 0);
    if (computerName.value.IsEmpty()) {
        computerName.value = settings_host::ComputerName();
    }
}

// The members always load with renumbering, so that the backup folders of every job get fresh
// ids whenever the disk is loaded; the jobs themselves follow the caller's flags.
void BucketConfig::LoadFromXML(VXMLElement* parentElement, const char* key, int flags)
{
    ConfigAggregate::LoadFromXML(parentElement, key, kConfigLoadRenumber);
    FixBackpointers((flags & kConfigLoadRenumber) != 0);
}

void BackupJobConfig::LoadFromXML(VXMLElement* parentElement, const char* key, int flags)
{
    ConfigAggregate::LoadFromXML(parentElement, key, flags);
    FixBackpointers((flags & kConfigLoadRenumber) != 0);
}

void BackupDirectoryConfig::LoadFromXML(VXMLElement* parentElement, const char* key, int flags)
{
    ConfigAggregate::LoadFromXML(parentElement, key, flags);
    SanitizePath(basePath.value, TrailingSlashAdd, PathStyleUnix);
}

void LegacyConfigNetworkDrive::SaveToXML(VXMLElement* parentElement, const char* key)
{
    VXMLElement* element = config_xml::AddChild(parentElement, name, nullptr, GetXMLAttributes());
    mapDrive.SaveToXML(element, key);
    mountPath.SaveToXML(element, key);
}

namespace {

const char kDocumentRoot[] = "document";

CStr SaveInDocument(ConfigItem& item)
{
    VXMLDoc document;
    VXMLElement* root = document.AddElement(nullptr, kDocumentRoot, nullptr, nullptr);
    item.SaveToXML(root, nullptr);
    return document.Encode();
}

template <class T> T* CreateFromDocument(const char* text, const char* key, int flags, const char* failure)
{
    VXMLDoc document;
    if (text == nullptr || document.ParseDocument(text, false) != 1 || document.GetRootElement() == nullptr) {
        CV_THROW_FORMAT(xXMLParseFailed, failure, document.GetErrorString());
    }
    std::unique_ptr<T> object(new T);
    object->LoadFromXML(document.GetRootElement(), key, flags);
    return object.release();
}

}  // namespace

CStr BackupJobConfig::SaveToXMLString()
{
    return SaveInDocument(*this);
}

BackupJobConfig* BackupJobConfig::CreateFromXML(const char* text, const char* key, int flags)
{
    return CreateFromDocument<BackupJobConfig>(text, key, flags, "Unable to parse backup config: %s");
}

CStr BackupDirectoryConfig::SaveToXMLString()
{
    return SaveInDocument(*this);
}

BackupDirectoryConfig* BackupDirectoryConfig::CreateFromXML(const char* text, const char* key, int flags)
{
    return CreateFromDocument<BackupDirectoryConfig>(text, key, flags, "Unable to parse backup dir config: %s");
}
