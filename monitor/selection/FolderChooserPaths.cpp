// The chooser's path rules; see FolderChooserPaths.h.
#include "FolderChooserPaths.h"

#include <strings.h>

#include <algorithm>

std::vector<std::string> FolderChooserComponents(const std::string& path, bool windowsStyle)
{
    std::vector<std::string> components;
    std::string part;
    for (char c : path) {
        // With windowsStyle, "C:\Users//docs\" gives "C:", "Users", "docs". Without it a backslash
        // is an ordinary character of a name, so "a\b" stays one component.
        if (c == '/' || (windowsStyle && c == '\\')) {
            if (!part.empty()) {
                components.push_back(part);
            }
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) {
        components.push_back(part);
    }
    return components;
}

void SortFolderNames(std::vector<std::string>& names)
{
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        int folded = strcasecmp(a.c_str(), b.c_str());
        // std::sort is not stable, so equal folded names need this tie-break: "Docs" comes before
        // "docs".
        return folded != 0 ? folded < 0 : a < b;
    });
}
