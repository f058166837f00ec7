// PlatformVersion: the code of a host platform, shared by the path utilities (which derive a
// separator style from it) and the backup stream (which tags extended metadata with it).
//
// Only the enumeration lives here; the port-layer functions that report this machine's code
// belong to the port layer, not to this header.
#pragma once

#include <cstdint>

enum PlatformVersion : int32_t {
    PlatformWindows = 0,
    PlatformMac = 1,
    PlatformLinux = 2,  // the platform this build runs on
};
