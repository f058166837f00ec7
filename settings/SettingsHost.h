// The few facts about this host that the settings need: the application, system-data and cache
// folders, whether a file exists, the host's name and the platform code.
//
// A thin seam over the port layer, private to the settings library, so that tests can point
// the system-data folder elsewhere (CVConfiguration::SetSystemDataDirectoryForTesting) and the
// settings code names each fact once. Not a port layer of its own: no file I/O lives here.
#pragma once

#include "CStrMgr.h"
#include "VelmorPlatform.h"

namespace settings_host {

// The current working folder followed by "/" ("./" when it cannot be read).
CStr ApplicationDirectory();
// The folder of the service's settings, with a trailing "/": the test override when one is
// set, else "/etc/corvane/" for root and "$HOME/.corvane/" for other users; created when
// missing (failures surface when the settings file is opened).
CStr SystemDataDirectory();
// The common cache folder, with a trailing "/": "/var/cache/corvane/" for root, else the
// user's data folder. Not created here: the disks create their cache folders when they start.
CStr CompanyCacheDirectory();
// "$HOME/.corvane/", or the application folder when HOME is not set. Not created.
CStr UserDataDirectory();
bool FileExists(const char* path);
bool FileExistsInApplicationDirectory(const char* name);
// The host's name; "linux-computer" when it cannot be read.
CStr ComputerName();
PlatformVersion Platform();
int WindowsVersion();

void SetSystemDataDirectoryOverride(const char* folder);

}  // namespace settings_host
