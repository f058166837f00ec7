// libFuzzer target for the settings documents a service or a monitor receives from the other
// side: the settings document (plain, in the protected wrapper, or in the older protected
// form), and the documents of one backup job or one backup folder.
//
// Besides crashes and sanitizer reports it checks one property: a tree that loaded saves to a
// document that loads again, unless a value holds a control character (written as an escaped
// reference that the parser refuses; the settings file is never replaced by such a document).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CVConfiguration.h"
#include "CVException.h"
#include "VelmorConfigFile.h"
#include "VelmorDebug.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // No reports for the values that do not decipher: they would go to the system log. A new
    // configuration names its cache folder; the override keeps the real one from being made.
    velmorDebugLevel = 2;
    CVConfiguration::SetCacheDirectoryForTesting("/tmp/corvane-fuzz-cache/");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int flags = static_cast<int>(size % 2);

    try {
        GlobalConfig config;
        if (VelmorConfigFile::LoadConfigFromBuffer(CStr(text.c_str()), &config, "password", size % 3 == 0, flags)) {
            CStr again = VelmorConfigFile::SaveConfigToBuffer(&config, kNoUserInteraction, false, false);
            GlobalConfig reloaded;
            try {
                VelmorConfigFile::LoadConfigFromBuffer(again, &reloaded, "", false, 0);
            } catch (CVException&) {
                if (strstr(again, "&amp;#x") == nullptr) {
                    __builtin_trap();
                }
            }
        }
    } catch (CVException&) {
    }

    try {
        delete BackupJobConfig::CreateFromXML(text.c_str(), nullptr, flags);
    } catch (CVException&) {
    }
    try {
        delete BackupDirectoryConfig::CreateFromXML(text.c_str(), "key", flags);
    } catch (CVException&) {
    }
    return 0;
}
