// MountPathRules: the patterns are matched by hand rather than with a regular-expression engine:
// the grammar is small and unambiguous (components begin with "/", words never hold a
// separator), and a hand matcher cannot blow its stack on a long hostile value.
#include "MountPathRules.h"

#include <memory>

#include <wx/msgdlg.h>

#include "CVException.h"
#include "DirectoryList.h"
#include "ICVManager.h"
#include "MonitorMessageBox.h"
#include "SetupWizardState.h"
#include "VelmorPortUnix.h"

const char* const kMountPointPatternMessage =
    "The mount point must be fully-qualified path and must contain valid characters.";
const char* const kVolumeNamePatternMessage =
    "The volume name must contain only alphanumeric characters, dashes, underscores, and periods.";
const char* const kMountPointNotEmptyMessage =
    "The mount point directory exists but already contains files. Choose a different mount point.";

namespace {

bool IsWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
}

// One component without its leading "/": word ("_" word)* ("-" word)*.
bool MatchesComponent(const std::string& value, size_t begin, size_t end)
{
    bool sawDash = false;
    bool inWord = false;
    for (size_t i = begin; i < end; ++i) {
        const char c = value[i];
        if (IsWordCharacter(c)) {
            inWord = true;
            continue;
        }
        // A joint needs a word before it, and every "_" joint comes before the first "-" one.
        if (!inWord || (c != '_' && c != '-') || (c == '_' && sawDash)) {
            return false;
        }
        sawDash = sawDash || c == '-';
        inWord = false;
    }
    return inWord;
}

}  // namespace

bool MatchesMountPointPattern(const std::string& value)
{
    if (value.empty() || value[0] != '/') {
        return false;
    }
    size_t begin = 1;
    while (true) {
        size_t end = value.find('/', begin);
        if (end == std::string::npos) {
            end = value.size();
        }
        if (!MatchesComponent(value, begin, end)) {
            return false;
        }
        if (end == value.size()) {
            return true;
        }
        begin = end + 1;
    }
}

bool MatchesVolumeNamePattern(const std::string& value)
{
    if (value.empty()) {
        return false;
    }
    for (char c : value) {
        if (!IsWordCharacter(c) && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

std::string CheckMountPathText(PlatformVersion platform, const std::string& value, ICVManager* service)
{
    const bool onLinux = platform == PlatformLinux;
    const bool onMac = platform == PlatformMac;
    if ((!onLinux && !onMac) || value.empty()) {
        return std::string();
    }
    const bool absolute = value[0] == '/';
    if (absolute || onLinux) {
        if (!MatchesMountPointPattern(value)) {
            return kMountPointPatternMessage;
        }
    } else if (!MatchesVolumeNamePattern(value)) {
        return kVolumeNamePatternMessage;
    }
    // A folder that already holds files would be hidden under the mounted drive.
    if (service != nullptr) {
        std::unique_ptr<DirectoryList> listing(service->GetLocalDirectoryListing(value.c_str(), true));
        if (listing != nullptr && listing->Count() > 0) {
            return kMountPointNotEmptyMessage;
        }
    }
    return std::string();
}

namespace helpers {

std::pair<bool, wxString> ValidateAndNormilizeMountPath(const wxString& path, bool quiet, ICVManager* service)
{
    const wxScopedCharBuffer utf8 = path.utf8_str();
    std::string message;
    try {
        message = CheckMountPathText(GetPlatform(), std::string(utf8.data(), utf8.length()), service);
    } catch (CVException& e) {
        if (!quiet) {
            e.AddStackTrace(__FILE__, __LINE__, "ValidateAndNormilizeMountPath");
            ReportWizardException(e, "Unable to check the mount point on the service's computer");
        }
        return {false, path};
    }
    if (message.empty()) {
        return {true, path};
    }
    if (!quiet) {
        ShowMonitorMessageBox(wxString::FromUTF8(message.c_str()), "Validation Error", wxOK | wxICON_ERROR, nullptr);
    }
    return {false, path};
}

}  // namespace helpers
