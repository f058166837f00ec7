// The start-up parameters, the portable marker and the command-line options.
#include "VelmorStartupParameters.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"
#include "VelmorPortUnix.h"

// Fills the start-up parameters in layers: the defaults, then a marker file that selects
// standalone mode with a settings path beside it, then command-line options taken one argument at
// a time. Each function writes into the structure it is given, so a later call overrides what an
// earlier one set. The debug level is the exception, being a global outside that structure.
const char kPortableMarkerFileName[] = "corvaneusb.txt";
const char kPortableSettingsFileName[] = "corvaneserver-settings.xml";

VelmorStartupParameters globalStartupParams;

namespace {

const char kServicePortOption[] = "--servicePort=";
const size_t kServicePortOptionLength = sizeof(kServicePortOption) - 1;  // 14
const long kHighestPort = 65535;

}  // namespace

void VelmorResetStartupParameters(VelmorStartupParameters* params)
{
    params->runMode = rmMonitor;
    params->port = kDefaultServicePort;
    params->daemonize = true;
    params->settingsPathOverride[0] = '\0';
}

bool VelmorApplyPortableMarker(VelmorStartupParameters* params)
{
    if (!FileExistsInApplicationDirectoryUTF8(kPortableMarkerFileName)) {
        return false;
    }
    // Comes before the mode change because it can throw; the run mode is then still the earlier
    // one.
    VelmorSetLocalConfigPathOverride(params);
    params->runMode = rmStandalone;
    return true;
}

void VelmorSetLocalConfigPathOverride(VelmorStartupParameters* params)
{
    char directory[kDataFolderBufferSize];
    GetApplicationDirectoryUTF8(directory);
    size_t directoryLength = strlen(directory);
    size_t nameLength = sizeof(kPortableSettingsFileName) - 1;
    // Equality is refused too, since the terminating NUL needs a byte. The name has 26 characters,
    // so a directory of 997 bytes fits (997 + 26 = 1023) and one of 998 does not.
    if (directoryLength + nameLength >= kSettingsPathOverrideSize) {
        CV_THROW_FORMAT(xInvalidFilename,
                        "The working folder's path is too long for the portable settings file (at most %d bytes): %s",
                        static_cast<int>(kSettingsPathOverrideSize - 1 - nameLength), directory);
    }
    memcpy(params->settingsPathOverride, directory, directoryLength);
    // The extra byte copies the NUL, which ends the path even where a longer one stood before. No
    // separator is added, so the directory has to end with its own.
    memcpy(params->settingsPathOverride + directoryLength, kPortableSettingsFileName, nameLength + 1);
}

bool VelmorProcessCommandLineArgument(VelmorStartupParameters* params, const char* argument)
{
    if (argument == nullptr) {
        return true;
    }
    if (strcmp(argument, "--service") == 0 || strcmp(argument, "--pseudoservice") == 0) {
        params->runMode = rmService;
    } else if (strcmp(argument, "--standalone") == 0) {
        params->runMode = rmStandalone;
    } else if (strncmp(argument, kServicePortOption, kServicePortOptionLength) == 0) {
        // A value beyond a port would otherwise be cut to 16 bits later and reach some other
        // port, so it is refused here, where the user can still be told.
        const char* number = argument + kServicePortOptionLength;
        // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
        // make a good port look out of range.
        errno = 0;
        long port = strtol(number, nullptr, 10);
        // For example, 70000 is above 65535 and leaves the port unchanged, while 8080 is stored.
        if (errno == ERANGE || port < 0 || port > kHighestPort) {
            fprintf(stderr, "Ignoring %s: the service port must be a number from 0 to %ld.\n", argument, kHighestPort);
        } else {
            params->port = static_cast<int32_t>(port);
        }
    } else if (strcmp(argument, "-d") == 0) {
        velmorDebugLevel = 5;
    } else if (strcmp(argument, "-d0") == 0) {
        velmorDebugLevel = 4;
    } else if (strcmp(argument, "-f") == 0) {
        params->daemonize = false;
    } else if (strcmp(argument, "--test") == 0) {
        params->runMode = rmSelfCheck;
    }
    return true;
}
