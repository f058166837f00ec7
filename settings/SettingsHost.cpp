// The host facts of the settings, on the port layer.
#include "SettingsHost.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "CVException.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

namespace settings_host {

namespace {

// Answers questions about the host by calling the port layer and copying its char buffers into
// CStr values. The system-data and cache lookups first consult a stored override, where an empty
// string means none. One mutex guards both overrides, which are process-wide.
std::mutex overrideLock;
std::string systemDataOverride;
std::string cacheOverride;

// Leaves folder untouched when it returns false.
bool ReadOverride(const std::string& stored, CStr& folder)
{
    std::lock_guard<std::mutex> lock(overrideLock);
    if (stored.empty()) {
        return false;
    }
    folder = stored.c_str();
    return true;
}

CStr Replace(std::string& stored, const char* folder)
{
    // One lock spans the copy and the assignment, so the returned value is exactly what this call
    // replaced.
    std::lock_guard<std::mutex> lock(overrideLock);
    CStr previous(stored.c_str());
    // Assigning a null pointer to std::string is undefined, so null becomes the empty "no
    // override" value.
    stored = folder != nullptr ? folder : "";
    return previous;
}

}  // namespace

CStr ApplicationDirectory()
{
    char buffer[kDataFolderBufferSize];
    GetApplicationDirectoryUTF8(buffer);
    return CStr(buffer);
}

CStr UserDataDirectory()
{
    const char* home = getenv("HOME");
    if (home == nullptr) {
        return ApplicationDirectory();
    }
    CStr folder(home);
    // HOME "/home/ann" and "/home/ann/" both give "/home/ann/.corvane/".
    if (!folder.EndsWith('/')) {
        folder += '/';
    }
    folder += ".corvane/";
    return folder;
}

CStr SystemDataDirectory()
{
    CStr folder;
    // An override comes back exactly as set, with no "/" added.
    if (ReadOverride(systemDataOverride, folder)) {
        return folder;
    }
    char buffer[kDataFolderBufferSize];
    GetDefaultSystemDataDirectoryUTF8(buffer);
    // An empty buffer means failure here; returning it would turn later paths relative.
    if (buffer[0] == 0) {
        CV_THROW(xInvalidDirectory, "The settings folder cannot be named: the home folder's path is too long.");
    }
    return CStr(buffer);
}

CStr CompanyCacheDirectory()
{
    CStr folder;
    if (ReadOverride(cacheOverride, folder)) {
        return folder;
    }
    char buffer[kDataFolderBufferSize];
    GetCompanyCommonCacheDirectoryUTF8(buffer);
    return CStr(buffer);
}

bool FileExists(const char* path)
{
    // Null is tested first and counts as a missing file.
    return path != nullptr && FileExistsUTF8(path);
}

bool FileExistsInApplicationDirectory(const char* name)
{
    return FileExistsInApplicationDirectoryUTF8(name);
}

CStr ComputerName()
{
    char buffer[256];
    GetComputerNameUTF8(buffer, sizeof(buffer));
    return CStr(buffer);
}

PlatformVersion Platform()
{
    return GetPlatform();
}

int WindowsVersion()
{
    return GetWindowsVersion();
}

CStr SetSystemDataDirectoryOverride(const char* folder)
{
    return Replace(systemDataOverride, folder);
}

CStr SetCacheDirectoryOverride(const char* folder)
{
    // Passing the returned value back in restores the earlier state.
    return Replace(cacheOverride, folder);
}

}  // namespace settings_host
