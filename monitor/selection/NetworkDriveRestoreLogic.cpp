/*
 * Works out paths and time choices for restoring from a backup disk, as plain functions that keep
 * no state between calls. For a folder on the disk it proposes a restore location, by undoing the
 * mapping of the backup directories or, when none fits, the default "/backups/<computer>/" layout.
 * For a walk through a folder it builds the local path of an entry, leaving the archive prefix out
 * of account on either side. A path that cannot be worked out comes back empty. The snapshot
 * functions turn an hour of the day into list positions and a chosen hour back into an hour of the
 * day.
 */
#include "NetworkDriveRestoreLogic.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "CVException.h"
#include "CorvaneSupport.h"
#include "RestoreDialogLogic.h"

namespace {

bool StartsWith(const std::string& text, const std::string& prefix)
{
    // A bare prefix test that ignores component borders; callers that need a whole component check
    // the next character themselves.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The local form of a path below "/backups/<computer>/", made as the backup job's default base
// path is made from a local path; empty when it cannot be read back.
std::string FromDefaultBasePath(const std::string& path, int platform)
{
    static const std::string kBackups = "/backups/";
    if (!StartsWith(path, kBackups)) {
        return std::string();
    }
    // Skips the computer's name: for "/backups/pc/c/Users" the rest is "c/Users". A path that ends
    // with the computer's name has no rest and gives an empty result.
    size_t slash = path.find('/', kBackups.size());
    if (slash == std::string::npos) {
        return std::string();
    }
    std::string rest = path.substr(slash + 1);
    if (platform != 0) {
        return rest.size() > 0 && rest[0] == '/' ? rest : "/" + rest;
    }
    // A drive letter, alone or followed by "/" and more: "c" or "c/Users" -> "c:\", "c:\Users".
    if (rest.empty() || !(rest.size() == 1 || (rest.size() > 2 && rest[1] == '/'))) {
        // "c/" is refused as well: two characters are neither a lone letter nor a letter with a
        // path behind it.
        return std::string();
    }
    const char drive = rest[0];
    // The lowered letter serves the range check only; the result keeps the drive's case as it was.
    const char lowered = static_cast<char>(tolower(static_cast<unsigned char>(drive)));
    if (lowered < 'a' || lowered > 'z') {
        return std::string();
    }
    std::string result = std::string(1, drive) + ":\\" + (rest.size() > 2 ? rest.substr(2) : std::string());
    for (char& c : result) {
        if (c == '/') {
            c = '\\';
        }
    }
    return result;
}

}  // namespace

bool IsUnderArchivePath(const char* path, const char* archivePath)
{
    const size_t n = strlen(archivePath);
    // Reading path[n] is in bounds because the first n characters matched. The border check keeps
    // "/d/arcs" out of "/d/arc", and an empty archive path holds nothing.
    return n > 0 && strncmp(path, archivePath, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

CStr NetworkDriveAutoRestoreLocation(const char* pathIn, bool remote, int restoreType, const char* archivePath,
                                     const std::vector<BackupFolderMapping>& folders, int platform)
{
    const std::string archive(archivePath);
    std::string path(pathIn);
    if (restoreType == 2) {
        // Type 2 cuts off the archive path by length alone, so the caller must pass a path inside
        // the archive; type 1 cuts only after checking that it is.
        if (path.size() < archive.size()) {
            CV_THROW(xAssertFailed, "false");
        }
        path = path.substr(archive.size());
    } else if (restoreType == 1 && IsUnderArchivePath(pathIn, archivePath)) {
        path = path.substr(archive.size());
    }

    if (remote && restoreType != 0) {
        return CStr((path + "/").c_str());
    }

    // The backup directory with the longest base path that holds the folder. A base path holds
    // it only up to a whole component: "/b/docs/" does not hold "/b/docsold".
    const BackupFolderMapping* best = nullptr;
    for (const BackupFolderMapping& folder : folders) {
        std::string base = folder.basePath;
        if (!base.empty() && base.back() == '/') {
            // Dropping the final "/" lets a base "/b/docs/" hold the folder "/b/docs" itself.
            base.pop_back();
        }
        if (!StartsWith(path, base) || (path.size() > base.size() && path[base.size()] != '/')) {
            continue;
        }
        // The strict comparison keeps the first of two folders with equally long base paths.
        if (best == nullptr || folder.basePath.size() > best->basePath.size()) {
            best = &folder;
        }
    }
    if (best == nullptr) {
        return CStr(FromDefaultBasePath(path, platform).c_str());
    }

    const char separator = ServiceSeparator(platform);
    std::string result = best->directoryName;
    // basePath still has its final "/" here, so the path can be one character shorter than it; the
    // rest is then empty.
    std::string rest = path.size() > best->basePath.size() ? path.substr(best->basePath.size()) : std::string();
    // Exactly one separator between the folder and the rest.
    while (!result.empty() && (result.back() == separator || result.back() == '/')) {
        result.pop_back();
    }
    while (!rest.empty() && rest[0] == '/') {
        rest.erase(0, 1);
    }
    // With "\" as separator, folder "C:\Docs\" and rest "a/b" give "C:\Docs\a\b". A root folder
    // "/" was emptied above and gets its slash back here.
    result += '/';
    result += rest;
    for (char& c : result) {
        if (c == '/') {
            c = separator;
        }
    }
    return CStr(result.c_str());
}

SnapshotTimeChoices SnapshotTimeChoicesFor(int hour, int minute, bool twentyFourHour)
{
    SnapshotTimeChoices choices;
    char text[8];
    if (twentyFourHour) {
        for (int h = 0; h < 24; ++h) {
            snprintf(text, sizeof text, "%02d", h);
            choices.hours.push_back(text);
        }
        choices.hourIndex = hour;
    } else {
        for (int h = 1; h <= 12; ++h) {
            snprintf(text, sizeof text, "%d", h);
            choices.hours.push_back(text);
        }
        // Hour 0 shows as 12 with AM (index 11), hour 15 as 3 with PM (index 2). The hour must lie
        // between 0 and 23.
        const int shown = hour == 0 ? 12 : hour > 12 ? hour - 12 : hour;
        choices.hourIndex = shown - 1;
        choices.pmIndex = hour >= 12 ? 1 : 0;
    }
    for (int m = 0; m < 60; m += 5) {
        snprintf(text, sizeof text, "%02d", m);
        choices.minutes.push_back(text);
    }
    // Rounds down to the five-minute step: 58 selects index 11, "55".
    choices.minuteIndex = minute / 5;
    return choices;
}

// Reverses the 12-hour choice: 12 AM gives 0, 12 PM stays 12, 3 PM gives 15. Any pm other than 0
// or 1 returns the hour unchanged, as a 24-hour list needs.
int SnapshotHourOfDay(int hourValue, int pm)
{
    if (pm == 0) {
        return hourValue == 12 ? 0 : hourValue;
    }
    if (pm == 1) {
        return hourValue == 12 ? 12 : hourValue + 12;
    }
    return hourValue;
}

CStr FolderWalkLocalPath(const char* destination, const char* folderPathIn, const char* entryPath,
                         const char* archivePath, char separator)
{
    std::string folder(folderPathIn);
    // The root of the disk holds its folders directly below it.
    if (folder == "/") {
        folder.clear();
    }
    const std::string entry(entryPath);
    const size_t archiveLength = strlen(archivePath);
    const bool folderInArchive = IsUnderArchivePath(folder.c_str(), archivePath);
    const bool entryInArchive = IsUnderArchivePath(entryPath, archivePath);
    size_t from = folder.size();
    // Shifts the cut when just one side lies in the archive. With folder "/d/docs" (7), archive
    // "/d/arc" (6) and entry "/d/arc/d/docs/a.txt", the cut at 13 leaves "/a.txt". Only lengths
    // are used, so the entry must really lie below the folder.
    if (entryInArchive && !folderInArchive) {
        from += archiveLength;
    } else if (!entryInArchive && folderInArchive) {
        from = from >= archiveLength ? from - archiveLength : 0;
    }
    // substr would throw for a start beyond the end of the entry.
    if (from > entry.size()) {
        return CStr();
    }
    std::string relative = entry.substr(from);
    // Every component must be a plain name; the last one of an archived copy is its original.
    std::vector<std::string> components;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) {
            end = relative.size();
        }
        if (end > start) {
            components.push_back(relative.substr(start, end - start));
        }
        start = end + 1;
    }
    // The walked folder itself leaves no component, so the bare destination is never returned.
    if (components.empty()) {
        return CStr();
    }
    if (entryInArchive) {
        // Converted before the loop below, so that the name check sees the name that goes into the
        // result.
        components.back() = ArchiveFilenameToOriginalFilename(components.back().c_str()).GetString();
    }
    std::string result(destination);
    for (const std::string& component : components) {
        if (!IsPlainRestoreName(component.c_str())) {
            return CStr();
        }
        result += separator;
        result += component;
    }
    return CStr(result.c_str());
}
