/*
 * Judges files and folders by the rules of one backup folder and walks that folder, handing
 * entries to a receiver together with the verdict. Construction fills the type lists from the
 * settings; the judging methods then read those lists next to the exclusion lists, which they take
 * straight from the settings. EnumerateFiles stores the receiver and the skip flag before it
 * starts the walker, because the walker's callbacks read both. A change to the listed types
 * therefore reaches the verdicts after a new call of a Populate method, while a changed exclusion
 * list counts at once.
 */
#include "BackupDirectorySearch.h"

#include <cstring>
#include <memory>
#include <string>

#include "CVConfiguration.h"
#include "VelmorFileTypes.h"
#include "VelmorPath.h"
#include "VelmorPortUnix.h"
#include "VelmorStringArray.h"

namespace {

// Turns null into an empty string, so that the string functions below can take the result without
// a test of their own.
const char* NameOf(const char* name)
{
    return name != nullptr ? name : "";
}

// "/a/b/" and "/a/b" name the same folder; "/" stays as it is.
CStr WithoutTrailingSlashes(const char* path)
{
    CStr result(NameOf(path));
    // Several slashes may end the path: "/a//" loses two. The length test stops at one character,
    // so "///" ends as "/" and not as an empty path.
    while (result.Len() > 1 && result.EndsWith('/')) {
        result.RemoveRight(1);
    }
    return result;
}

// The disk whose job holds the folder; none for sync folders and detached copies.
BucketConfig* DiskOf(const BackupDirectoryConfig* dirConfig)
{
    // The folder's parent is its job and the job's parent is the disk. Either step can give null,
    // so callers test the result.
    if (dirConfig->parent == nullptr) {
        return nullptr;
    }
    return dirConfig->parent->parent;
}

// folder, one separator, name. Lists written for another platform are matched against that
// platform's form of the path, so the join uses the lists' separator, not always "/".
CStr JoinPath(const char* folder, const char* name, char separator)
{
    if (separator == '/') {
        return CombinePath(folder, name);
    }
    CStr path(folder);
    // A folder such as "C:\" already ends with the separator; a second one would keep the joined
    // path from matching its pattern.
    if (!path.EndsWith(separator)) {
        path += separator;
    }
    path += name;
    return path;
}

}  // namespace

// Stops at the first pattern that matches, so the order of the list does not change the result.
// For name "x.tmp" in "/home/a", the pattern "*.tmp" is held against "x.tmp", while
// "/home/a/x.tmp" is held against the joined path.
bool ShouldExclude(const char* folder, const char* name, const VelmorArray<CStr, VNullMutex>& patterns, bool ignoreCase,
                   char separator)
{
    name = NameOf(name);
    CStr fullPath;
    bool haveFullPath = false;
    int count = patterns.Count();
    for (int i = 0; i < count; ++i) {
        const CStr* pattern = patterns.GetAt(i);
        if (pattern == nullptr) {
            continue;
        }
        std::string copy(static_cast<const char*>(*pattern), pattern->Len());
        if (separator != '/') {
            for (char& c : copy) {
                if (c == '/') {
                    c = separator;
                }
            }
        }
        const char* text = name;
        // Tested after the replacement, so a pattern written with "/" counts as a path pattern for
        // the other separators too.
        if (ContainsPathChars(copy.c_str(), separator)) {
            if (!haveFullPath) {
                // The joined path does not depend on the pattern, so it is built at the first path
                // pattern and used again for the later ones.
                fullPath = JoinPath(NameOf(folder), name, separator);
                haveFullPath = true;
            }
            text = fullPath;
        }
        if (MatchWildcard(copy.c_str(), text, ignoreCase, true, separator)) {
            return true;
        }
    }
    return false;
}

// The receiver stays null until EnumerateFiles sets it; the judging methods need no receiver and
// work without a walk.
BackupDirectorySearch::BackupDirectorySearch(BackupDirectoryConfig* config, bool forSync)
    : dirConfig(config), typesList(IStringHash, IStringCompare), longTypes(4, 50), skipExcluded(false), finder(nullptr)
{
    if (forSync) {
        PopulateTypesListForSync();
    } else {
        PopulateTypesList();
    }
}

BackupDirectorySearch::~BackupDirectorySearch()
{
    ClearTypesList();
}

void BackupDirectorySearch::ClearTypesList()
{
    typesList.Clear(true);
    longTypes.Clear(true);
}

// Splits by length exactly as PopulateTypesList does: a type that fits a key is looked up in the
// table, a longer one is compared whole with longTypes. The two length tests must stay in step, or
// a listed type would be sought in the wrong place.
bool BackupDirectorySearch::IsTypeListed(const char* extension) const
{
    if (strlen(extension) <= static_cast<size_t>(kFileTypeKeyMax)) {
        return typesList.Lookup(extension) != nullptr;
    }
    int count = longTypes.Count();
    for (int i = 0; i < count; ++i) {
        const CStr* type = longTypes.GetAt(i);
        if (type != nullptr && IStringCompare(*type, extension) == 0) {
            return true;
        }
    }
    return false;
}

void BackupDirectorySearch::AddGroupToTypesList(int group)
{
    // The list of extensions is owned here and freed on return.
    std::unique_ptr<VelmorStringArray> extensions(GetExtensionsForGroup(group));
    int count = extensions->Count();
    for (int i = 0; i < count; ++i) {
        const CStr* extension = extensions->GetAt(i);
        if (extension != nullptr) {
            typesList.Insert(new FileTypeCounts(*extension));
        }
    }
}

void BackupDirectorySearch::PopulateTypesList()
{
    // Emptied before the include type is looked at, so a folder switched to another include type
    // keeps no types from its earlier setting.
    ClearTypesList();
    IncludeTypeSetting type = dirConfig->includeType.Get();
    if (type != IncludeListedTypes && type != ExcludeListedTypes) {
        return;
    }
    const VelmorStringArray& entries = dirConfig->fileList.values;
    int count = entries.Count();
    for (int i = 0; i < count; ++i) {
        const CStr* entry = entries.GetAt(i);
        if (entry == nullptr) {
            continue;
        }
        // The group test comes before the length test, so a group key is expanded whatever its
        // length and is not taken for an extension.
        if (FileTypeCounts::IsGroup(*entry)) {
            AddGroupToTypesList(FileTypeCounts::GetGroupIndex(*entry));
        } else if (entry->Len() > static_cast<unsigned>(kFileTypeKeyMax)) {
            longTypes.Append(*entry);
        } else {
            typesList.Insert(new FileTypeCounts(*entry));
        }
    }
}

// Does not look at the include type, and leaves longTypes empty because extensions of a group go
// straight to the table.
void BackupDirectorySearch::PopulateTypesListForSync()
{
    ClearTypesList();
    const VelmorStringArray& entries = dirConfig->excludeDirectories.values;
    int count = entries.Count();
    for (int i = 0; i < count; ++i) {
        const CStr* entry = entries.GetAt(i);
        if (entry != nullptr) {
            AddGroupToTypesList(FileTypeCounts::GetGroupIndex(*entry));
        }
    }
}

// The first rule that applies gives the state: named exclusions with letter case, then wildcards
// without it, then the include type. A file that is both named and caught by a wildcard is thus
// reported as fileExcluded.
BackupFileIncludeState BackupDirectorySearch::GetIncludeStateForFile(const char* folder, const char* name,
                                                                     char separator)
{
    name = NameOf(name);
    const BackupDirectoryConfig& config = *dirConfig;
    if (config.excludeFiles.values.Count() > 0 &&
        ShouldExclude(folder, name, config.excludeFiles.values, false, separator)) {
        return fileExcluded;
    }
    if (config.excludeFilesWildcard.values.Count() > 0 &&
        ShouldExclude(folder, name, config.excludeFilesWildcard.values, true, separator)) {
        return fileWildcardExcluded;
    }
    // The extension runs from the last dot: "a.tar.gz" gives ".gz" and ".profile" is all
    // extension. A name without a dot has none, so it is left out when listed types are included
    // and kept when they are excluded.
    const char* extension = strrchr(name, '.');
    switch (config.includeType.Get()) {
    case IncludeListedTypes:
        return extension != nullptr && IsTypeListed(extension) ? fileIncluded : fileTypeExcluded;
    case ExcludeListedTypes:
        return extension != nullptr && IsTypeListed(extension) ? fileTypeExcluded : fileIncluded;
    case IncludeListedFiles:
        // Compared by name alone, without the folder. This fits a walk that stays in one folder,
        // which EnumerateFiles ensures for this include type.
        return config.fileList.values.Contains(name) ? fileIncluded : fileNotInList;
    case IncludeNoOwnFiles:
        return fileFolderNotIncluded;
    default:
        return fileIncluded;
    }
}

BackupFileIncludeState BackupDirectorySearch::GetIncludeStateForFile(const char* folder, VFoundFile* file)
{
    return GetIncludeStateForFile(folder, file->fileName, '/');
}

// Folder rules are tried in the same order as file rules, but the include type plays no part: a
// folder is entered even if it may hold no file of a listed type.
BackupFileIncludeState BackupDirectorySearch::GetIncludeStateForDirectory(const char* parent, const char* name,
                                                                          char /*separator*/)
{
    name = NameOf(name);
    const BackupDirectoryConfig& config = *dirConfig;
    if (config.excludeDirectories.values.Count() > 0 &&
        ShouldExclude(parent, name, config.excludeDirectories.values, false, '/')) {
        return fileExcluded;
    }
    if (config.excludeDirectoriesWildcard.values.Count() > 0 &&
        ShouldExclude(parent, name, config.excludeDirectoriesWildcard.values, true, '/')) {
        return fileWildcardExcluded;
    }
    // The disk's own network drive is never walked into: its folders are the disk's files.
    BucketConfig* disk = DiskOf(dirConfig);
    if (disk != nullptr) {
        PlatformVersion platform = GetPlatform();
        if (disk->networkDrive.IsEnabled(platform)) {
            // The mount point is a setting per platform, so the one of the running platform is
            // read.
            CStr mount = WithoutTrailingSlashes(disk->networkDrive.Get(platform));
            if (PathContains(mount, NameOf(parent), '/')) {
                return fileWildcardExcluded;
            }
        }
    }
    return fileIncluded;
}

BackupFileIncludeState BackupDirectorySearch::GetIncludeStateForDirectory(const char* parent, VFoundFile* dir)
{
    return GetIncludeStateForDirectory(parent, dir->fileName, '/');
}

bool BackupDirectorySearch::StartDirectoryExcluded(const char* start)
{
    // No start means the backup folder itself, which has nothing above it to judge.
    if (start == nullptr) {
        return false;
    }
    // Without the trailing "/" the last name is not empty (an empty name would match "*").
    CStr path = WithoutTrailingSlashes(start);
    unsigned directoryLength = dirConfig->directoryName.value.Len();
    CStr parent;
    CStr name;
    if (!SplitPath(path, parent, name, '/')) {
        return false;
    }
    // Climbs one level per turn, judging name within parent. Comparing lengths is enough to find
    // the end of the climb because start lies below the backup folder, which EnumerateFiles has
    // checked before it calls this.
    while (parent.Len() > directoryLength) {
        if (GetIncludeStateForDirectory(parent, name, '/') != fileIncluded) {
            return true;
        }
        // SplitPath writes to parent, so the path it reads is kept in a separate copy.
        CStr above(parent);
        if (!SplitPath(above, parent, name, '/')) {
            break;
        }
    }
    return false;
}

bool BackupDirectorySearch::EnumerateFiles(BackupSearchFileFinder* receiver, bool skip, const char* start,
                                           bool noRecursion, bool twoPass, bool includeSymlinks,
                                           bool includeSpecialFiles)
{
    // Both must be set before Traverse, whose callbacks use them. The receiver is not owned and
    // has to live until the walk returns.
    skipExcluded = skip;
    finder = receiver;
    CStr root;
    if (start == nullptr) {
        root = dirConfig->directoryName.value;
    } else {
        // A folder outside the backup folder is covered by none of its rules; walking it would
        // report foreign files as included.
        if (!PathContains(WithoutTrailingSlashes(dirConfig->directoryName.value), start, '/') ||
            StartDirectoryExcluded(start)) {
            return false;
        }
        root = start;
    }
    // A list of files names files of the folder itself, so subfolders are not entered for it even
    // when they are switched on.
    bool recurse =
        dirConfig->includeSubdirs.value && !noRecursion && dirConfig->includeType.Get() != IncludeListedFiles;
    VFileFinder walker;
    return walker.Traverse(this, root, recurse, includeSymlinks, includeSpecialFiles, twoPass, 0);
}

// With skipExcluded the receiver sees included files alone; without it, excluded files arrive too
// and the state tells them apart. The receiver ends the walk through abort, not through the return
// value.
bool BackupDirectorySearch::OnFile(const char* folder, VFoundFile* file, bool& abort)
{
    BackupFileIncludeState state = GetIncludeStateForFile(folder, file);
    if (skipExcluded && state != fileIncluded) {
        ProcessExcludedFile(folder, file->fileName);
    } else if (finder != nullptr) {
        finder->OnFile(folder, file, state, abort);
    }
    return true;
}

// Reporting a folder and entering it are separate: an excluded folder can still reach the receiver
// here, while CheckRecursion judges it again and keeps the walk out.
bool BackupDirectorySearch::OnDirectory(const char* folder, VFoundFile* dir, bool& abort)
{
    BackupFileIncludeState state = GetIncludeStateForDirectory(folder, dir);
    if (skipExcluded && state != fileIncluded) {
        ProcessExcludedFile(folder, dir->fileName);
    } else if (finder != nullptr) {
        finder->OnDirectory(folder, dir, state, abort);
    }
    return true;
}

bool BackupDirectorySearch::CheckRecursion(const char* folder, VFoundFile* dir, bool& /*abort*/)
{
    return GetIncludeStateForDirectory(folder, dir) == fileIncluded;
}

void BackupDirectorySearch::OnDirectoryChanged(const char* folder, VFoundFile* dir, bool& abort)
{
    if (finder != nullptr) {
        finder->OnDirectoryChanged(folder, dir, abort);
    }
}

void BackupDirectorySearch::OnDirectoryUnreadable(const char* folder, VFoundFile* dir, int error, bool& abort)
{
    if (finder != nullptr) {
        finder->OnDirectoryUnreadable(folder, dir, error, abort);
    }
}

void BackupDirectorySearch::ProcessExcludedFile(const char* /*folder*/, const char* /*name*/) {}
