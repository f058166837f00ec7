/*
 * These functions turn the restore dialogs' data into sort orders, texts, option bits and paths,
 * with no state kept between calls. The row order builds on the single-column comparison, and the
 * folder destination takes its separator from the service's platform code rather than from this
 * machine. The two option functions are each other's inverse for the bits they handle. Only the
 * tree path split changes a caller's object.
 */
#include "RestoreDialogLogic.h"

#include <strings.h>

#include <cstring>

#include "VelmorPath.h"
#include "VelmorStringUtil.h"

namespace {

// Used as a bit mask on the option bits, not as a value to compare with.
const BackupFileOptions kOnlyMissingFiles = static_cast<BackupFileOptions>(4);

int Sign(int64_t difference)
{
    return difference > 0 ? 1 : difference < 0 ? -1 : 0;
}

// A CStr may answer null from GetString; the C string functions and the character walk below need
// a real string.
const char* TextOf(const CStr& text)
{
    return text.GetString() != nullptr ? text.GetString() : "";
}

}  // namespace

int RestoreFileListDataCompare(int column, const RestoreFileListData* a, const RestoreFileListData* b)
{
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    switch (column) {
        case kRestoreColumnName:
            return strcasecmp(TextOf(a->name), TextOf(b->name));
        case kRestoreColumnSize:
            return Sign(a->size - b->size);
        case kRestoreColumnTime:
            // The sign of the difference: an int cannot hold the difference of two 64-bit times.
            return Sign(a->time - b->time);
        case kRestoreColumnDeleted:
            return Sign(a->deletedTime - b->deletedTime);
        default:
            return 0;
    }
}

// Example: by size descending with the name as previous column, rows "a" and "b" of 10 bytes tie
// on size, the name gives a negative result, and the negation puts "b" first.
int CompareRestoreFileRows(int column, int previousColumn, bool ascending, const RestoreFileListData* a,
                           const RestoreFileListData* b)
{
    int result = RestoreFileListDataCompare(column, a, b);
    if (result == 0) {
        result = RestoreFileListDataCompare(previousColumn, a, b);
    }
    return ascending ? result : -result;
}

CStr RestoreTotalsText(int fileCount, int entryCount, int64_t totalSize)
{
    CStr text;
    text.Format("Total files to restore: %d", fileCount);
    // The size depends on the entries, not the files, so one entry with no files in it still shows
    // "0" followed by a size.
    if (entryCount > 0) {
        text += " (";
        text += FormatFileSize(totalSize, false);
        text += ")";
    }
    return text;
}

RestoreOptionChecks RestoreOptionChecksFor(BackupFileOptions options)
{
    RestoreOptionChecks checks;
    checks.missingOnly = (options & kOnlyMissingFiles) != 0;
    // The bit means "no security" while the box means "restore security", hence the inverted test
    // here and the swapped branches on the way back.
    checks.restoreSecurity = (options & BackupFileOptionNoSecurity) == 0;
    return checks;
}

// Example: previous 9 with both boxes checked becomes 9 | 4 = 13, then loses bit 1 and ends as 12;
// bit 8 passes through.
BackupFileOptions RestoreOptionsFromChecks(BackupFileOptions previous, const RestoreOptionChecks& checks)
{
    int32_t bits = previous;
    bits = checks.missingOnly ? (bits | kOnlyMissingFiles) : (bits & ~kOnlyMissingFiles);
    bits = checks.restoreSecurity ? (bits & ~BackupFileOptionNoSecurity) : (bits | BackupFileOptionNoSecurity);
    return static_cast<BackupFileOptions>(bits);
}

CStr RestoreDefaultOwner(bool serviceInProcess, uid_t uid, gid_t gid)
{
    if (!serviceInProcess) {
        return CStr("-1:-1");
    }
    CStr owner;
    owner.Format("%d:%d", static_cast<int>(uid), static_cast<int>(gid));
    return owner;
}

CStr OriginalRestoreLocation(const char* path, int platform)
{
    if (path == nullptr) {
        return CStr();
    }
    if (GetPathStyleForPlatform(static_cast<PlatformVersion>(platform)) != GetPathStyleFromPath(path)) {
        return CStr();
    }
    return CStr(path);
}

char ServiceSeparator(int platform)
{
    return platform == 0 ? '\\' : '/';
}

// Example: base "/restore" and remote "/data/docs" on platform 1 give "/restore/docs". The
// character clean-up runs on the joined path, so the base goes through it too.
CStr FolderRestoreDestination(bool toNamedFolder, const char* base, const char* remote, int selectedCount,
                              int platform)
{
    if (toNamedFolder) {
        CStr local(base);
        local += ServiceSeparator(platform);
        local += ExtractLocalFileName(remote);
        RemoveIllegalPathCharacters(local);
        return local;
    }
    return CStr(selectedCount == 1 ? base : remote);
}

// Both separators are refused whatever the platform, since the service may run on another system
// than this one. "a..b" passes; "..", "a/b" and "a\b" do not.
bool IsPlainRestoreName(const char* name)
{
    return name != nullptr && name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strpbrk(name, "/\\") == nullptr;
}

// The style comes from the folder's first character, so no platform code is needed: "C:\docs" and
// "a.txt" give "C:\docs\a.txt". The folder must not be null.
CStr FileInFolderPath(const char* folder, const char* name)
{
    CStr path(folder);
    path += (folder[0] == '\0' || folder[0] == '/') ? '/' : '\\';
    path += name;
    return path;
}

std::vector<std::string> TreePathComponents(CStr& path, const char* archivePath)
{
    const char* text = TextOf(path);
    size_t prefix = archivePath != nullptr ? strlen(archivePath) : 0;
    if (prefix > 0 && strncmp(text, archivePath, prefix) == 0) {
        path = CStr(text + prefix);
        // The old pointer led into the string just replaced, so it has to be fetched again before
        // the walk.
        text = TextOf(path);
    }
    std::vector<std::string> components;
    std::string current;
    // The end of the text is handled like a separator, so the last component is stored before the
    // loop stops: "/a//b/" gives "a" and "b".
    for (const char* c = text;; ++c) {
        if (*c == '/' || *c == '\0') {
            if (!current.empty()) {
                components.push_back(current);
            }
            current.clear();
            if (*c == '\0') {
                break;
            }
        } else {
            current += *c;
        }
    }
    return components;
}
