// Path utilities over texts; see VelmorPath.h. Nothing here touches the file system.
#include "VelmorPath.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "CVException.h"

namespace {

const char kBackslash = '\\';

bool SameChar(char a, char b, bool caseInsensitive)
{
    if (caseInsensitive) {
        return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
    }
    return a == b;
}

// Whether the segments of rest, read left to right, ever climb above where rest starts:
// "x/../.." does, "x/../y" does not. "." and empty segments stay in place. With a backslash
// separator "/" also divides segments, as it does on the machines whose paths use it.
bool ClimbsAboveStart(const char* rest, char separator)
{
    auto isSeparator = [separator](char c) { return c == separator || (separator == kBackslash && c == '/'); };
    size_t depth = 0;
    const char* cursor = rest;
    while (*cursor != 0) {
        if (isSeparator(*cursor)) {
            ++cursor;
            continue;
        }
        const char* segment = cursor;
        while (*cursor != 0 && !isSeparator(*cursor)) {
            ++cursor;
        }
        size_t length = static_cast<size_t>(cursor - segment);
        if (length == 2 && segment[0] == '.' && segment[1] == '.') {
            if (depth == 0) {
                return true;
            }
            --depth;
        } else if (!(length == 1 && segment[0] == '.')) {
            ++depth;
        }
    }
    return false;
}

// The text before the last separator, or false when there is none.
bool TextBeforeLastSeparator(const char* path, char separator, CStr& out)
{
    const char* last = strrchr(path, separator);
    if (last == nullptr || separator == 0) {
        return false;
    }
    out.Empty();
    out.CoreAddChars(path, static_cast<unsigned>(last - path));
    return true;
}

}  // namespace

PathStyle GetPathStyleFromPath(const char* path)
{
    if (path == nullptr || path[0] == 0 || path[1] == '/') {
        return PathStyleUnix;
    }
    if (path[1] == ':') {
        return PathStyleWindows;
    }
    return strchr(path, kBackslash) != nullptr ? PathStyleWindows : PathStyleUnix;
}

PathStyle GetPathStyleForPlatform(PlatformVersion platform)
{
    return platform == PlatformWindows ? PathStyleWindows : PathStyleUnix;
}

char GetPathSeparatorChar(PathStyle style)
{
    return style == PathStyleWindows ? kBackslash : '/';
}

CStr GetPathSeparatorStr(PathStyle style)
{
    return CStr(style == PathStyleWindows ? "\\" : "/");
}

char GetPathSeparatorCharForPlatform(PlatformVersion platform)
{
    return GetPathSeparatorChar(GetPathStyleForPlatform(platform));
}

CStr GetPathSeparatorStrForPlatform(PlatformVersion platform)
{
    return GetPathSeparatorStr(GetPathStyleForPlatform(platform));
}

static CStr JoinWith(const char* base, const char* name, char separator)
{
    CStr result(base);
    if (result.GetLastChar() != separator) {
        result.AddChar(separator);
    }
    result.AddString(name);
    return result;
}

CStr CombinePath(const char* base, const char* name, bool /*useSlash*/)
{
    return JoinWith(base, name, '/');
}

CStr CombinePathAuto(const char* base, const char* name)
{
    return JoinWith(base, name, GetPathSeparatorChar(GetPathStyleFromPath(base)));
}

CStr NormalizePathSeparators(const char* path, char separator)
{
    CStr result(path);
    char* text = result.GetString();  // a fresh copy, owned alone
    for (unsigned i = 0; i < result.GetLength(); ++i) {
        if (text[i] == kBackslash || text[i] == '/') {
            text[i] = separator;
        }
    }
    return result;
}

void SanitizePath(CStr& path, TrailingSlashBehavior behaviour, PathStyle style)
{
    const char separator = GetPathSeparatorChar(style);
    const char other = style == PathStyleWindows ? '/' : kBackslash;
    const char* source = path.GetString();
    const unsigned length = path.GetLength();

    // One pass does what repeated pair replacement would: a run of separators becomes one,
    // except that on Windows a run at the very start keeps two (a network share).
    CStr result(length + 2);
    for (unsigned i = 0; i < length; ++i) {
        char c = source[i] == other ? separator : source[i];
        if (c == separator && result.GetLastChar() == separator) {
            bool keepSharePrefix = style == PathStyleWindows && result.GetLength() == 1;
            if (!keepSharePrefix) {
                continue;
            }
        }
        result.AddChar(c);
    }
    if (style == PathStyleUnix && !result.StartsWith(separator)) {
        result.AddStringAtLeft("/");
    }

    if (behaviour == TrailingSlashAdd) {
        if (result.GetLastChar() != separator) {
            result.AddChar(separator);
        }
    } else if (behaviour == TrailingSlashRemove) {
        unsigned end = result.GetLength();
        while (end > 0 && result[end - 1] == separator) {
            --end;
        }
        result.TruncateAt(end);
    }
    path = result;
}

CStr GetParentDirectory(const char* path, bool throwIfNoSeparator, char separator)
{
    CStr parent;
    if (!TextBeforeLastSeparator(path, separator, parent)) {
        if (throwIfNoSeparator) {
            CV_THROW_FORMAT(xInvalidDirectory, "Path separator not found in \"%s\"", path);
        }
        return CStr();
    }
    if (parent == "\\") {
        parent.Empty();
    }
    return parent;
}

CStr GetParentDirectory2(const CStr& path, char separator)
{
    if (path.IsEmpty()) {
        return CStr();
    }
    const bool backslash = separator == kBackslash;
    if (backslash && (path.EndsWith(':') || path.EndsWith(":\\"))) {
        return CStr();
    }
    CStr parent;
    if (!TextBeforeLastSeparator(path, separator, parent)) {
        return CStr();
    }
    if (backslash && parent.EndsWith(':')) {
        parent.AddChar(separator);
    } else if (parent == "\\") {
        parent.Empty();
    }
    return parent;
}

bool SplitPath(const char* path, CStr& directory, CStr& name, char separator)
{
    const char* last = strrchr(path, separator);
    if (last == nullptr || separator == 0) {
        return false;
    }
    // Built apart first: path may point into either output.
    CStr before;
    before.CoreAddChars(path, static_cast<unsigned>(last - path));
    CStr after(last + 1);
    directory = before;
    name = after;
    return true;
}

const char* ExtractFileName(const char* path, char separator)
{
    const char* last = separator == 0 ? nullptr : strrchr(path, separator);
    return last == nullptr ? path : last + 1;
}

const char* ExtractLocalFileName(const char* path)
{
    return ExtractFileName(ExtractFileName(path, kBackslash), '/');
}

std::string DirectoryNameFromUnixPath(const std::string& path)
{
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) {
        return std::string();
    }
    size_t slash = path.rfind('/', end);
    if (slash == std::string::npos) {
        return std::string();
    }
    return path.substr(slash + 1, end - slash);
}

void RemoveIllegalPathCharacters(CStr& path)
{
    // Each character is judged by its place in the original path ("C:" keeps its colon), so
    // one forward pass gives what removing them one by one from the end would.
    const bool unixPath = path.StartsWith('/');
    const char* source = path.GetString();
    const unsigned length = path.GetLength();
    CStr result(length);
    for (unsigned i = 0; i < length; ++i) {
        const char c = source[i];
        const bool illegal =
            c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|' || (c == ':' && i != 1 && !unixPath);
        if (!illegal) {
            result.AddChar(c);
        }
    }
    path = result;
}

bool PathContains(const char* parent, const char* path, char separator)
{
    const size_t parentLength = strlen(parent);
    if (strncmp(path, parent, parentLength) != 0) {
        return false;
    }
    const char* rest = path + parentLength;
    const bool parentEndsWithSeparator = parentLength > 0 && parent[parentLength - 1] == separator;
    if (*rest != 0 && *rest != separator && !parentEndsWithSeparator) {
        return false;  // "/a/bc" is not inside "/a/b"
    }
    return !ClimbsAboveStart(rest, separator);
}

bool ContainsPathChars(const char* text, char separator)
{
    return separator != 0 && strchr(text, separator) != nullptr;
}

bool IsNetworkShare(const CStr& path)
{
    return path.GetLength() >= 2 && path[0] == kBackslash && path[1] == kBackslash;
}

// The pattern is a chain of states, one per pattern character plus the end. Rather than
// backtracking (exponential on patterns such as "*a*a*a*b", and as deep as the pattern has
// stars), the set of states the text can be in is carried along the text, so the cost is at
// most pattern length times text length.
//
// State i reads text character x like this:
//   literal    : x equal to it (after tolower with caseInsensitive) moves to i + 1;
//   "?"        : any x moves to i + 1, except the separator with stopAtSeparator;
//   "*" at end : matches every rest: the result is true at once;
//   other "*"  : when x equals the next pattern character c itself, state i + 1 is also
//                entered before x is read (so c is matched against x); x is then skipped,
//                staying in i, unless it is the separator with stopAtSeparator.
// At the end of the text the result is true in the end state, or in a last "*" state.
bool MatchWildcard(const char* pattern, const char* text, bool caseInsensitive, bool stopAtSeparator, char separator)
{
    const size_t patternLength = strlen(pattern);
    const size_t stateCount = patternLength + 1;

    unsigned char small[2 * 128];
    std::vector<unsigned char> large;
    unsigned char* current = small;
    if (stateCount > sizeof(small) / 2) {
        large.assign(2 * stateCount, 0);
        current = large.data();
    } else {
        memset(small, 0, sizeof(small));
    }
    unsigned char* next = current + stateCount;
    current[0] = 1;

    for (const char* cursor = text; *cursor != 0; ++cursor) {
        const char x = *cursor;
        const bool blocked = stopAtSeparator && x == separator;
        bool alive = false;
        memset(next, 0, stateCount);
        // Rising order: a state entered before x is read (from a "*") is handled in this pass.
        for (size_t i = 0; i < patternLength; ++i) {
            if (!current[i]) {
                continue;
            }
            const char p = pattern[i];
            if (p == '*') {
                if (i + 1 == patternLength) {
                    return true;
                }
                if (SameChar(x, pattern[i + 1], caseInsensitive)) {
                    current[i + 1] = 1;
                }
                if (!blocked) {
                    next[i] = 1;
                    alive = true;
                }
            } else if (p == '?' ? !blocked : SameChar(p, x, caseInsensitive)) {
                next[i + 1] = 1;
                alive = true;
            }
        }
        // The end state has no move: text left over there is no match.
        if (!alive) {
            return false;
        }
        unsigned char* swap = current;
        current = next;
        next = swap;
    }
    if (current[patternLength]) {
        return true;
    }
    return patternLength > 0 && pattern[patternLength - 1] == '*' && current[patternLength - 1];
}
