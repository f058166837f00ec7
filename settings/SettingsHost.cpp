// The host facts of the settings, on POSIX calls.
#include "SettingsHost.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace settings_host {

namespace {

std::mutex overrideLock;
std::string systemDataOverride;

// Creates every missing folder of a path that ends in "/"; the last one gets the mode.
void CreateFolders(const CStr& folder, mode_t mode)
{
    std::string path(folder.GetString(), folder.GetLength());
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (mkdir(part.c_str(), slash + 1 == path.size() ? mode : 0755) != 0 && errno != EEXIST) {
            return;
        }
    }
}

}  // namespace

CStr ApplicationDirectory()
{
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof(buffer)) == nullptr) {
        return CStr("./");
    }
    CStr folder(buffer);
    if (!folder.EndsWith('/')) {
        folder += '/';
    }
    return folder;
}

CStr UserDataDirectory()
{
    const char* home = getenv("HOME");
    if (home == nullptr) {
        return ApplicationDirectory();
    }
    CStr folder(home);
    if (!folder.EndsWith('/')) {
        folder += '/';
    }
    folder += ".corvane/";
    return folder;
}

CStr SystemDataDirectory()
{
    {
        std::lock_guard<std::mutex> lock(overrideLock);
        if (!systemDataOverride.empty()) {
            return CStr(systemDataOverride.c_str());
        }
    }
    if (getuid() == 0) {
        CStr folder("/etc/corvane/");
        CreateFolders(folder, 0755);
        return folder;
    }
    const char* home = getenv("HOME");
    CStr folder = home != nullptr ? UserDataDirectory() : ApplicationDirectory() + ".corvane/";
    CreateFolders(folder, 0700);
    return folder;
}

CStr CompanyCacheDirectory()
{
    if (getuid() == 0) {
        return CStr("/var/cache/corvane/");
    }
    const char* home = getenv("HOME");
    return home != nullptr ? UserDataDirectory() : ApplicationDirectory() + ".corvane/";
}

bool FileExists(const char* path)
{
    struct stat info;
    return path != nullptr && stat(path, &info) == 0;
}

bool FileExistsInApplicationDirectory(const char* name)
{
    CStr path = ApplicationDirectory() + name;
    return path.GetLength() <= 1023 && FileExists(path);
}

CStr ComputerName()
{
    char buffer[256];
    if (gethostname(buffer, sizeof(buffer)) != 0 || buffer[0] == 0) {
        return CStr("linux-computer");
    }
    buffer[sizeof(buffer) - 1] = 0;
    return CStr(buffer);
}

PlatformVersion Platform()
{
    return PlatformLinux;
}

int WindowsVersion()
{
    return 0;
}

void SetSystemDataDirectoryOverride(const char* folder)
{
    std::lock_guard<std::mutex> lock(overrideLock);
    systemDataOverride = folder != nullptr ? folder : "";
}

}  // namespace settings_host
