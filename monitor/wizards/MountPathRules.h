// MountPathRules: the one check of the place where an online disk's network drive appears on a
// Linux or Mac host, before the monitor stores it. On Linux (and for an absolute value on a Mac)
// the value is a mount point: an absolute folder path of restricted characters whose folder must
// not already hold files. A relative value on a Mac is a volume name of restricted characters.
// An empty value, and every value on Windows, passes unchecked.
//
// CheckMountPathText is the rule without the window (any platform code, no message box), so the
// rules can be tested for every platform; helpers::ValidateAndNormilizeMountPath is what the
// pages call: the monitor host's platform code and one error box on a refusal. Neither rewrites
// the value.
//
// Whether the folder holds files is asked of the service (its listing of a local folder): the
// drive is mounted on the service's computer, which for a service reached through the relay is
// not the monitor's.
//
// Threads: CheckMountPathText from any thread; ValidateAndNormilizeMountPath on the
// user-interface thread only.
#pragma once

#include <string>
#include <utility>

#include <wx/string.h>

#include "VelmorPlatform.h"

class ICVManager;

// The messages of a refused value, exactly as the error box shows them.
extern const char* const kMountPointPatternMessage;
extern const char* const kVolumeNamePatternMessage;
extern const char* const kMountPointNotEmptyMessage;

// Whether the whole text is a mount point: one or more components, each "/" and a word, then any
// number of "_" and a word, then any number of "-" and a word; a word is one or more ASCII
// letters, digits and ".".
bool MatchesMountPointPattern(const std::string& value);
// Whether the whole text is a volume name: one or more ASCII letters, digits, "_", "." and "-".
bool MatchesVolumeNamePattern(const std::string& value);

// The message the UTF-8 value is refused with on a host of the given platform, or "" when it may
// be stored. A value that passes its pattern is then refused when the folder it names on the
// service's computer (a volume name relative to the service's working folder) can be opened and
// holds a file, folder or link, hidden ones included; a missing or unreadable folder counts as
// empty. Without a service only the patterns are checked (a value already configured keeps its
// folder, which the mounted drive may fill). A failure to ask the service is thrown.
std::string CheckMountPathText(PlatformVersion platform, const std::string& value, ICVManager* service);

namespace helpers {

// Checks path against the rules of the monitor's own host, the folder on the service's computer
// (null: patterns only). Returns (true, path) when it may be stored, else (false, path) after one
// modal error box "Validation Error" (OK, error icon, no parent) unless quiet; a service that
// cannot be asked is reported in the exception box (unless quiet) and refuses the path. The path
// comes back unchanged either way.
std::pair<bool, wxString> ValidateAndNormilizeMountPath(const wxString& path, bool quiet, ICVManager* service);

}  // namespace helpers
