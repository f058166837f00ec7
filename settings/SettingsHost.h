// The few facts about this host that the settings need: the application, system-data and cache
// folders, whether a file exists, the host's name and the platform code.
//
// A thin seam over the port layer, private to the settings library: it names each fact once,
// turns the port layer's buffers into CStr values, and lets tests point the system-data and
// cache folders elsewhere (CVConfiguration::SetSystemDataDirectoryForTesting and
// SetCacheDirectoryForTesting), so that no test writes below /etc or /var. No file I/O lives
// here.
#pragma once

#include "CStrMgr.h"
#include "VelmorPlatform.h"

namespace settings_host {

// The current working folder followed by "/" ("./" when it cannot be read).
CStr ApplicationDirectory();
// The folder of the service's settings, with a trailing "/": "/etc/corvane/" for root and
// "$HOME/.corvane/" for other users (created when missing; a failure to create it surfaces
// when the settings file is opened). Throws xInvalidDirectory when no folder can be named.
CStr SystemDataDirectory();
// The common cache folder, with a trailing "/": "/var/cache/corvane/" for root, else the
// user's data folder.
CStr CompanyCacheDirectory();
// "$HOME/.corvane/", or the application folder when HOME is not set. Not created.
CStr UserDataDirectory();
bool FileExists(const char* path);
bool FileExistsInApplicationDirectory(const char* name);
// The host's name; "linux-computer" when it cannot be read.
CStr ComputerName();
PlatformVersion Platform();
int WindowsVersion();

// Test overrides of the two folders (null or empty: the real folder); each returns the
// override it replaced (empty when none).
CStr SetSystemDataDirectoryOverride(const char* folder);
CStr SetCacheDirectoryOverride(const char* folder);

}  // namespace settings_host
