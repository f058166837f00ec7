// The folders of the 2.0 layout's archive of old versions when two clients made one of them
// twice. A folder is made by writing its pointer; two clients that archive into a folder neither
// has listed yet (both archive for the first time, or both archive the first version of a new
// folder) each write one, with a marker of its own. Both then stand: a listing shows one at the
// name and, once both hold versions, renames the older to a name of its own. Neither is
// deleted here, since both hold versions a user may restore; instead every folder that stands
// for an archive folder is counted when a file's versions are trimmed, and new versions go to
// the one with the lowest marker, which every client that lists them picks alike.
//
// What it is not: the archive's rules (which file is archived, the names of versions, the kept
// count), which are the disk base's (CorvaneBaseArchive.cpp).
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CVException.h"
#include "CorvaneAdv.h"
#include "CorvaneAdvNames.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorDebug.h"
#include "VelmorPath.h"

std::vector<std::pair<CStr, CStr>> CorvaneAdv::FindArchiveFolderTwins(const char* folder)
{
    const CStr base = GetArchivePath();
    if (base.IsEmpty() || base[0] != '/' || !PathContains(base, folder, '/')) {
        return {{CStr(folder), CStr()}};
    }
    // The archive's own name, then each folder below it.
    CStr parent;
    CStr top;
    if (!SplitPath(base, parent, top, '/') || top.IsEmpty()) {
        return {{CStr(folder), CStr()}};
    }
    std::vector<std::string> names{top.GetString()};
    const std::string below(folder + base.GetLength());
    size_t start = 0;
    while (start < below.size()) {
        const size_t end = below.find('/', start);
        const std::string name = below.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!name.empty()) {
            names.push_back(name);
        }
        start = end == std::string::npos ? below.size() : end + 1;
    }

    std::vector<std::pair<CStr, CStr>> level{{parent, CStr()}};
    for (const std::string& name : names) {
        std::vector<std::pair<CStr, CStr>> next;
        for (const auto& above : level) {
            std::unique_ptr<DirectoryList, void (*)(DirectoryList*)> listing(
                GetDirectoryListing(above.first, nullptr), &DeleteDirectoryList);
            if (listing == nullptr) {
                continue;
            }
            CStr atName = above.first;
            atName += "/";
            atName += name.c_str();
            for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
                if (!entry->isDirectory || entry->GetMarker() == nullptr || entry->GetMarker()[0] == '\0') {
                    continue;
                }
                if (atName.Compare(entry->GetPath()) == 0 ||
                    CorvaneAdvNames::MakeDuplicateEntryPath(atName, entry->GetMarker()).Compare(entry->GetPath()) == 0) {
                    next.emplace_back(CStr(entry->GetPath()), CStr(entry->GetMarker()));
                }
            }
        }
        level = std::move(next);
    }
    return level;
}

std::vector<CStr> CorvaneAdv::GetArchiveFolders(const char* folder)
{
    std::vector<CStr> folders;
    for (const auto& twin : FindArchiveFolderTwins(folder)) {
        folders.push_back(twin.first);
    }
    return folders;
}

CStr CorvaneAdv::ChooseArchiveFolder(const CStr& folder)
{
    try {
        const std::vector<std::pair<CStr, CStr>> twins = FindArchiveFolderTwins(folder);
        const std::pair<CStr, CStr>* chosen = nullptr;
        for (const auto& twin : twins) {
            if (twin.second.NotEmpty() &&
                (chosen == nullptr || CorvaneAdvNames::CompareMarkers(twin.second, chosen->second) < 0)) {
                chosen = &twin;
            }
        }
        if (chosen != nullptr) {
            return chosen->first;
        }
    } catch (CVException& e) {
        // The folder at the name holds the version as well; trimming counts both.
        VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Cannot list the folders of archive folder %s",
                               folder.GetString());
    }
    return folder;
}
