// FolderChooserPaths: the path rules of the chooser of a folder on the service's machine
// (CVMRemoteFolderChooserDialog), apart from its window: the components of the folder it opens on
// and the order its folders are listed in.
//
// Threads: any; no state.
#pragma once

#include <string>
#include <vector>

// The components of path from the top down, as the chooser keeps its current folder: the parts
// between separators, empty ones dropped. A Windows-style service (windowsStyle) separates with
// "\" as well as "/", and its first component is the drive ("C:").
std::vector<std::string> FolderChooserComponents(const std::string& path, bool windowsStyle);

// Sorts folder names as a user scans a list: letters without regard to case, names that differ
// only in case in byte order, so that the order is the same at every listing.
void SortFolderNames(std::vector<std::string>& names);
