// Path utilities: free functions over path texts (joining, splitting, parents, separator
// clean-up, containment and wildcard matching).
//
// They never touch the file system: nothing here resolves symbolic links, checks existence or
// looks at case rules of a volume. They serve local paths of this machine, remote paths of
// online disks (always "/") and paths of a Windows machine carried in settings, restore lists
// and selection rules, so the separator is passed in or derived from a PathStyle.
//
// Results are new CStr values unless a function says it changes its argument or returns a
// position inside it. Texts must not be null unless a function says so. No state is shared:
// any thread may call any of these functions.
#pragma once

#include <cstdint>
#include <string>

#include "CStrMgr.h"
#include "VelmorPlatform.h"

enum PathStyle : int32_t {
    PathStyleWindows = 0,  // backslash
    PathStyleUnix = 1,     // "/"
};

// What SanitizePath does with separators at the end of a path.
enum TrailingSlashBehavior : int32_t {
    TrailingSlashLeave = 0,
    TrailingSlashAdd = 1,     // end with exactly one added when none is there
    TrailingSlashRemove = 2,  // remove every one at the end, so "/" becomes ""
};

// Unix for null, empty, or a second character "/"; Windows for a drive letter ("x:" at the
// start); otherwise Windows exactly when the text holds a backslash.
PathStyle GetPathStyleFromPath(const char* path);
// Windows for platform 0, Unix for every other code.
PathStyle GetPathStyleForPlatform(PlatformVersion platform);

char GetPathSeparatorChar(PathStyle style);
CStr GetPathSeparatorStr(PathStyle style);
char GetPathSeparatorCharForPlatform(PlatformVersion platform);
CStr GetPathSeparatorStrForPlatform(PlatformVersion platform);

// base, one "/" unless base already ends with one, then name; an empty base gives "/" + name.
// The separator is always "/": useSlash is accepted from callers that pass it and changes
// nothing.
CStr CombinePath(const char* base, const char* name, bool useSlash = true);
// The same with the separator of the base's own style (GetPathStyleFromPath).
CStr CombinePathAuto(const char* base, const char* name);

// A copy with every backslash and every "/" replaced by separator.
CStr NormalizePathSeparators(const char* path, char separator);

// Cleans path in place for the given style: separators of the other style become the style's
// own; Unix: runs of "/" collapse to one and a leading "/" is added (so "" becomes "/");
// Windows: runs of backslashes collapse to one, except that a pair at the very start (a
// network share) is kept. Then the trailing separators are treated as behaviour says.
// ".." and "." segments are left as they stand.
void SanitizePath(CStr& path, TrailingSlashBehavior behaviour, PathStyle style);

// The text before the last separator ("" when that is a single backslash). With no separator:
// throws xInvalidDirectory when throwIfNoSeparator is set, else returns "". A trailing
// separator counts as the last one: the parent of "/a/b/" is "/a/b".
CStr GetParentDirectory(const char* path, bool throwIfNoSeparator, char separator);
// Like GetParentDirectory without throwing, but aware of drive roots when separator is a
// backslash: "C:" and "C:\" have no parent, and the parent of "C:\dir" is "C:\".
CStr GetParentDirectory2(const CStr& path, char separator);

// Splits at the last separator: directory gets the text before it, name the text after it.
// Returns false, and leaves both outputs as they were, when there is no separator. path may
// be the text of directory or name.
bool SplitPath(const char* path, CStr& directory, CStr& name, char separator);

// A position inside path: just after its last separator, or path itself when there is none.
const char* ExtractFileName(const char* path, char separator);
// A position inside path: after its last backslash and then after its last "/".
const char* ExtractLocalFileName(const char* path);

// The last name of a "/" path, trailing "/" ignored: "/home/user/" gives "user". A text with
// no "/" before its last name ("user", "user/"), only "/" characters or nothing gives "".
std::string DirectoryNameFromUnixPath(const std::string& path);

// Removes, in place, the characters no file name may hold: * ? " < > | and ":", except a ":"
// in the second position (a drive letter) or any ":" of a path that begins with "/".
void RemoveIllegalPathCharacters(CStr& path);

// True when path is parent or lies inside it: path begins with parent (byte for byte,
// case-sensitively) followed by the end, by separator, or parent itself ends with separator.
// A path whose rest climbs above parent through ".." segments ("/a/b/../c" against "/a/b") is
// not inside it. Only the texts are compared: "/a/./b" is not seen as "/a/b".
bool PathContains(const char* parent, const char* path, char separator);
// True when separator occurs in text.
bool ContainsPathChars(const char* text, char separator);
// True when path begins with two backslashes.
bool IsNetworkShare(const CStr& path);

// Matches text against a pattern in which "*" stands for any run of characters and "?" for
// any one character; there is no escape. Other characters compare exactly, or after tolower
// of both bytes with caseInsensitive. With stopAtSeparator, "?" never matches separator and a
// "*" that is not the last pattern character never runs across one; a "*" at the very end
// matches every rest of the text, separators included ("a*" matches "a/b/c"). After a "*" the
// match resumes only where the text holds the next pattern character itself, so "*?" and "**"
// resume only at a literal "?" or "*" in the text, and "abc**" does not match "abc".
// Time is bounded by pattern length times text length; no recursion.
bool MatchWildcard(const char* pattern, const char* text, bool caseInsensitive, bool stopAtSeparator, char separator);
