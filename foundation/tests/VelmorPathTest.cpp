// Path utilities: tables of paths for every function in both separator styles, the wildcard
// matcher against a straightforward backtracking matcher, and inputs built to break bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CVException.h"
#include "VelmorPath.h"

namespace {

std::string Bytes(const CStr& s)
{
    // Built from pointer and length, so the comparison covers exactly the length the string
    // reports. A wrong length or a stray null byte shows up, where a comparison of C strings would
    // stop early.
    return std::string(s.GetString(), s.GetLength());
}

const char* StyleName(PathStyle style)
{
    return style == PathStyleWindows ? "windows" : "unix";
}

}  // namespace

TEST(VelmorPathTest, StyleAndSeparators)
{
    struct Case {
        const char* path;
        PathStyle expected;
    };
    // The expected styles fit one rule: the first separator decides, so x/y\z is Unix, and a drive
    // such as c: without a separator is Windows. Null, empty and plain names fall back to Unix.
    const Case cases[] = {
        {nullptr, PathStyleUnix},      {"", PathStyleUnix},
        {"C:\\dir", PathStyleWindows}, {"dir\\sub", PathStyleWindows},
        {"/usr", PathStyleUnix},       {"relative/path", PathStyleUnix},
        {"C/x", PathStyleUnix},        {"a:b\\c", PathStyleWindows},
        {"c:", PathStyleWindows},      {"x/y\\z", PathStyleUnix},
        {"a", PathStyleUnix},          {"\\", PathStyleWindows},
        {"//server/x", PathStyleUnix}, {"\\\\server", PathStyleWindows},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, GetPathStyleFromPath(c.path)) << (c.path ? c.path : "(null)");
    }

    EXPECT_EQ('\\', GetPathSeparatorChar(PathStyleWindows));
    EXPECT_EQ('/', GetPathSeparatorChar(PathStyleUnix));
    EXPECT_EQ("\\", Bytes(GetPathSeparatorStr(PathStyleWindows)));
    EXPECT_EQ("/", Bytes(GetPathSeparatorStr(PathStyleUnix)));

    EXPECT_EQ(PathStyleWindows, GetPathStyleForPlatform(PlatformWindows));
    EXPECT_EQ(PathStyleUnix, GetPathStyleForPlatform(PlatformMac));
    EXPECT_EQ(PathStyleUnix, GetPathStyleForPlatform(PlatformLinux));
    // A value outside the named platforms gets the Unix style.
    EXPECT_EQ(PathStyleUnix, GetPathStyleForPlatform(static_cast<PlatformVersion>(7)));
    EXPECT_EQ('\\', GetPathSeparatorCharForPlatform(PlatformWindows));
    EXPECT_EQ('/', GetPathSeparatorCharForPlatform(PlatformLinux));
    EXPECT_EQ("\\", Bytes(GetPathSeparatorStrForPlatform(PlatformWindows)));
    EXPECT_EQ("/", Bytes(GetPathSeparatorStrForPlatform(PlatformLinux)));
}

TEST(VelmorPathTest, CombineAndNormalize)
{
    struct Case {
        const char* base;
        const char* name;
        const char* combined;
        const char* combinedAuto;
    };
    const Case cases[] = {
        {"a/", "b", "a/b", "a/b"},
        {"a", "b", "a/b", "a/b"},
        {"", "b", "/b", "/b"},
        {"/", "b", "/b", "/b"},
        {"a//", "b", "a//b", "a//b"},
        {"a", "", "a/", "a/"},
        {"C:\\dir", "f", "C:\\dir/f", "C:\\dir\\f"},
        {"C:\\dir\\", "f", "C:\\dir\\/f", "C:\\dir\\f"},
        {"C:", "f", "C:/f", "C:\\f"},
        {"dir\\sub", "f", "dir\\sub/f", "dir\\sub\\f"},
        {"/usr", "f", "/usr/f", "/usr/f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.name);
        EXPECT_EQ(c.combined, Bytes(CombinePath(c.base, c.name)));
        EXPECT_EQ(c.combined, Bytes(CombinePath(c.base, c.name, false))) << "the flag changes nothing";
        EXPECT_EQ(c.combinedAuto, Bytes(CombinePathAuto(c.base, c.name)));
    }

    // Separators are replaced one for one, so the \/ before d turns into two slashes and is not
    // merged.
    EXPECT_EQ("a/b/c//d", Bytes(NormalizePathSeparators("a\\b/c\\/d", '/')));
    EXPECT_EQ("a\\b\\c\\\\d", Bytes(NormalizePathSeparators("a\\b/c\\/d", '\\')));
    EXPECT_EQ("", Bytes(NormalizePathSeparators("", '/')));
    CStr original("x\\y");
    // The copy is what gets passed, and the original is examined afterwards, to show that a
    // conversion does not reach text the two strings may share.
    CStr copy = original;
    EXPECT_EQ("x/y", Bytes(NormalizePathSeparators(copy, '/')));
    EXPECT_EQ("x\\y", Bytes(original)) << "the argument is not changed";
}

TEST(VelmorPathTest, SanitizePathTable)
{
    struct Case {
        const char* path;
        TrailingSlashBehavior behaviour;
        PathStyle style;
        const char* expected;
    };
    // Unix style turns both separators into a slash, merges runs and puts a slash in front; then
    // the trailing rule applies. So a\b//c becomes /a/b/c, and TrailingSlashAdd makes it /a/b/c/.
    // Windows style merges runs too but adds nothing in front and keeps two leading backslashes,
    // so four before a server name shrink to two. Removing the trailing separator may leave an
    // empty string, and the components . and .. are not resolved.
    const Case cases[] = {
        {"a\\b//c", TrailingSlashAdd, PathStyleUnix, "/a/b/c/"},
        {"/x///", TrailingSlashRemove, PathStyleUnix, "/x"},
        {"/", TrailingSlashRemove, PathStyleUnix, ""},
        {"", TrailingSlashLeave, PathStyleUnix, "/"},
        {"", TrailingSlashAdd, PathStyleUnix, "/"},
        {"", TrailingSlashRemove, PathStyleUnix, ""},
        {"////", TrailingSlashLeave, PathStyleUnix, "/"},
        {"\\\\//\\", TrailingSlashAdd, PathStyleUnix, "/"},
        {"/a/b", TrailingSlashLeave, PathStyleUnix, "/a/b"},
        {"/a/b/", TrailingSlashLeave, PathStyleUnix, "/a/b/"},
        {"/a/b", TrailingSlashAdd, PathStyleUnix, "/a/b/"},
        {"a", TrailingSlashLeave, PathStyleUnix, "/a"},
        {"/a/../b/./", TrailingSlashLeave, PathStyleUnix, "/a/../b/./"},
        {"\\\\server\\share", TrailingSlashLeave, PathStyleUnix, "/server/share"},
        {"C:\\dir\\", TrailingSlashRemove, PathStyleUnix, "/C:/dir"},
        {"\\\\server\\\\share", TrailingSlashLeave, PathStyleWindows, "\\\\server\\share"},
        {"\\\\\\\\server", TrailingSlashLeave, PathStyleWindows, "\\\\server"},
        {"//server/share", TrailingSlashLeave, PathStyleWindows, "\\\\server\\share"},
        {"C:/dir//sub/", TrailingSlashLeave, PathStyleWindows, "C:\\dir\\sub\\"},
        {"C:\\dir", TrailingSlashAdd, PathStyleWindows, "C:\\dir\\"},
        {"C:\\dir\\\\\\", TrailingSlashRemove, PathStyleWindows, "C:\\dir"},
        {"a\\\\\\b", TrailingSlashLeave, PathStyleWindows, "a\\b"},
        {"\\\\", TrailingSlashRemove, PathStyleWindows, ""},
        {"\\\\", TrailingSlashLeave, PathStyleWindows, "\\\\"},
        {"\\", TrailingSlashAdd, PathStyleWindows, "\\"},
        {"", TrailingSlashLeave, PathStyleWindows, ""},
        {"", TrailingSlashAdd, PathStyleWindows, "\\"},
        {"dir", TrailingSlashLeave, PathStyleWindows, "dir"},
        {"..\\..", TrailingSlashAdd, PathStyleWindows, "..\\..\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + StyleName(c.style) + " " + std::to_string(c.behaviour));
        CStr path(c.path);
        // Made before the call, since SanitizePath changes its argument in place.
        CStr shared = path;
        SanitizePath(path, c.behaviour, c.style);
        EXPECT_EQ(c.expected, Bytes(path));
        EXPECT_EQ(c.path, Bytes(shared)) << "a copy sharing the text is left alone";
        // The output has to be a fixed point: a path cleaned twice must not gain or lose a
        // separator.
        SanitizePath(path, c.behaviour, c.style);
        EXPECT_EQ(c.expected, Bytes(path)) << "a second pass changes nothing";
    }
}

TEST(VelmorPathTest, ParentDirectories)
{
    struct Case {
        const char* path;
        char separator;
        const char* parent;   // GetParentDirectory without the flag
        const char* parent2;  // GetParentDirectory2
    };
    const Case cases[] = {
        {"/a/b", '/', "/a", "/a"},
        {"/a", '/', "", ""},
        {"/a/b/", '/', "/a/b", "/a/b"},
        {"file.txt", '/', "", ""},
        {"", '/', "", ""},
        {"/", '/', "", ""},
        {"//", '/', "/", "/"},
        {"a/../b", '/', "a/..", "a/.."},
        {"\\/x", '/', "", ""},
        {"a:/b", '/', "a:", "a:"},
        {"C:\\dir", '\\', "C:", "C:\\"},
        {"C:\\a\\b", '\\', "C:\\a", "C:\\a"},
        {"C:\\dir\\", '\\', "C:\\dir", "C:\\dir"},
        {"C:\\", '\\', "C:", ""},
        {"C:", '\\', "", ""},
        {"\\a", '\\', "", ""},
        {"\\\\server", '\\', "", ""},
        {"\\\\server\\share", '\\', "\\\\server", "\\\\server"},
        {"/a/b", '\\', "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " with " + c.separator);
        EXPECT_EQ(c.parent, Bytes(GetParentDirectory(c.path, false, c.separator)));
        EXPECT_EQ(c.parent2, Bytes(GetParentDirectory2(CStr(c.path), c.separator)));
    }

    // The path contains a separator, so asking for an exception changes nothing.
    EXPECT_EQ("/a", Bytes(GetParentDirectory("/a/b", true, '/'))) << "the flag matters only without a separator";
    for (const char* path : {"file.txt", ""}) {
        try {
            GetParentDirectory(path, true, '/');
            // Reached only when the call returned normally, which would otherwise let the test
            // pass without running the checks in the handler.
            ADD_FAILURE() << "no exception for " << path;
        } catch (const CVException& e) {
            EXPECT_EQ(14, e.code);
            EXPECT_EQ("xInvalidDirectory", Bytes(e.codeString));
            // The message quotes the path as it was given, including an empty one.
            EXPECT_EQ("Path separator not found in \"" + std::string(path) + "\"", Bytes(e.errorDetails));
        }
    }
}

TEST(VelmorPathTest, SplitPathTable)
{
    struct Case {
        const char* path;
        char separator;
        bool found;
        const char* directory;
        const char* name;
    };
    // The cut is made at the last separator, and that separator goes to neither part: a//b splits
    // into a/ and b. Only the separator passed in counts, so a/b is not split when a backslash is
    // asked for.
    const Case cases[] = {
        {"/a/b.txt", '/', true, "/a", "b.txt"},
        {"/x", '/', true, "", "x"},
        {"/a/", '/', true, "/a", ""},
        {"/", '/', true, "", ""},
        {"a//b", '/', true, "a/", "b"},
        {"C:\\d\\f", '\\', true, "C:\\d", "f"},
        {"C:\\d/f", '/', true, "C:\\d", "f"},
        {"b.txt", '/', false, "old dir", "old name"},
        {"", '/', false, "old dir", "old name"},
        {"a/b", '\\', false, "old dir", "old name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Filled beforehand so that the cases without a separator can show that both outputs are
        // left untouched.
        CStr directory("old dir");
        CStr name("old name");
        EXPECT_EQ(c.found, SplitPath(c.path, directory, name, c.separator));
        EXPECT_EQ(c.directory, Bytes(directory));
        EXPECT_EQ(c.name, Bytes(name));
    }

    // The path may be the text of an output.
    CStr path("/a/b");
    CStr name;
    // The input is the text of the string that receives the directory. Storing the directory first
    // would change the text the name is still to be taken from.
    EXPECT_TRUE(SplitPath(path, path, name, '/'));
    EXPECT_EQ("/a", Bytes(path));
    EXPECT_EQ("b", Bytes(name));
    CStr other("/c/d");
    CStr directory;
    // The same overlap with the other output: here storing the name first would spoil the source
    // of the directory.
    EXPECT_TRUE(SplitPath(other, directory, other, '/'));
    EXPECT_EQ("/c", Bytes(directory));
    EXPECT_EQ("d", Bytes(other));
}

TEST(VelmorPathTest, FileNamesPointIntoThePath)
{
    struct Case {
        const char* path;
        char separator;
        // Where the name begins, counted in characters from the start of the path.
        size_t offset;
    };
    // A path ending in its separator gives the position of the terminator, so the name is empty
    // but the pointer stays valid: /a/ has offset 3. With a backslash as separator, C:\d/f yields
    // d/f at offset 3.
    const Case cases[] = {
        {"/a/b.txt", '/', 3}, {"b.txt", '/', 0},     {"/a/", '/', 3},      {"", '/', 0},
        {"/", '/', 1},        {"C:\\d\\f", '\\', 5}, {"C:\\d/f", '\\', 3},
    };
    for (const Case& c : cases) {
        // On character pointers EXPECT_EQ compares addresses, not text, which is what proves that
        // the result points into the argument and is no copy.
        EXPECT_EQ(c.path + c.offset, ExtractFileName(c.path, c.separator)) << c.path;
    }

    // The separator field is unused here because ExtractLocalFileName takes none. It goes by the
    // last separator of either kind, so a\b/c and a/b\c both give offset 4.
    const Case local[] = {
        {"C:\\d\\f.txt", 0, 5}, {"/a/b", 0, 3}, {"a\\b/c", 0, 4}, {"a/b\\c", 0, 4},
        {"plain", 0, 0},        {"dir/", 0, 4}, {"", 0, 0},
    };
    for (const Case& c : local) {
        EXPECT_EQ(c.path + c.offset, ExtractLocalFileName(c.path)) << c.path;
    }
}

TEST(VelmorPathTest, DirectoryNameFromUnixPathTable)
{
    // Trailing slashes are dropped first, then the part after the last remaining slash is taken.
    // So /a//b// gives b, while user/ is left with no slash at all and gives an empty string.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/user/", "user"},
        {"/home/user", "user"},
        {"/a", "a"},
        {"/a//b//", "b"},
        {"a/b", "b"},
        {"///", ""},
        {"", ""},
        {"user", ""},
        {"user/", ""},
        {"/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, DirectoryNameFromUnixPath(c.first)) << c.first;
    }
}

TEST(VelmorPathTest, RemoveIllegalPathCharactersTable)
{
    // A colon survives as the second character, where a drive has it, and in a path that starts
    // with a slash. That is why :: comes out as : and ab:c as abc, while /x:y is unchanged. The
    // characters * ? " < > | are dropped wherever they stand, and separators are kept.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\a:b?c", "C:\\abc"},
        {"/x:y", "/x:y"},
        {"/a*b", "/ab"},
        {"a*b?c\"d<e>f|g", "abcdefg"},
        {"::", ":"},
        {"C:", "C:"},
        {"ab:c", "abc"},
        {"*", ""},
        {"*?\"<>|", ""},
        {"", ""},
        {"\\\\srv\\a:b", "\\\\srv\\ab"},
    };
    for (const auto& c : cases) {
        CStr path(c.first);
        // Taken before the in-place change, so that writing into shared text would be seen.
        CStr shared = path;
        RemoveIllegalPathCharacters(path);
        EXPECT_EQ(c.second, Bytes(path)) << c.first;
        EXPECT_EQ(c.first, Bytes(shared)) << "a copy sharing the text is left alone";
    }
}

TEST(VelmorPathTest, PathContainsTable)
{
    struct Case {
        const char* parent;
        const char* path;
        char separator;
        bool expected;
    };
    // The path must begin with the parent, byte for byte and with case, and then end or continue
    // with the separator, so /a/bc is not inside /a/b. What follows is walked by depth: a name
    // goes one down, .. goes one up, and empty parts and . count as nothing. For /a/b/c/../../x
    // the depth runs 1, 0, -1 and the answer is no. In C:\a\b/../../x the forward slashes divide
    // components as well. Names such as ... and ..x are ordinary.
    const Case cases[] = {
        {"/a/b", "/a/b", '/', true},
        {"/a/b", "/a/b/c", '/', true},
        {"/a/b", "/a/b/", '/', true},
        {"/a/b", "/a/bc", '/', false},
        {"/a/b", "/a", '/', false},
        {"/A/b", "/a/b/c", '/', false},
        {"/a/b", "/a/b\\c", '/', false},
        // A path that climbs out of the parent through ".." is not inside it.
        {"/a/b", "/a/b/..", '/', false},
        {"/a/b", "/a/b/../c", '/', false},
        {"/a/b", "/a/b//../c", '/', false},
        {"/a/b", "/a/b/c/../../x", '/', false},
        {"/a/b", "/a/b/c/../d", '/', true},
        {"/a/b", "/a/b/c/..", '/', true},
        {"/a/b", "/a/b/./c", '/', true},
        {"/a/b", "/a/b/./..", '/', false},
        {"/a/b", "/a/b/...", '/', true},
        {"/a/b", "/a/b/..x/y", '/', true},
        {"/a/b", "/a/b/x..", '/', true},
        {"/a/b/..", "/a/b/../c", '/', true},
        // A parent that ends with the separator holds what follows it.
        {"/", "/x", '/', true},
        {"/", "/", '/', true},
        {"/", "/..", '/', false},
        {"/a/", "/a/b", '/', true},
        {"/a/", "/a", '/', false},
        {"", "", '/', true},
        {"", "/x", '/', true},
        {"", "x", '/', false},
        {"C:\\a", "C:\\a\\b", '\\', true},
        {"C:\\a", "C:\\a", '\\', true},
        {"C:\\a", "C:\\ab", '\\', false},
        {"C:\\a", "C:\\a/b", '\\', false},
        {"C:\\a", "C:\\a\\..\\b", '\\', false},
        {"C:\\a", "C:\\a\\b/../../x", '\\', false},
        {"C:\\", "C:\\x", '\\', true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, PathContains(c.parent, c.path, c.separator)) << c.parent << " holds " << c.path;
    }
}

TEST(VelmorPathTest, SeparatorTests)
{
    EXPECT_TRUE(ContainsPathChars("a/b", '/'));
    EXPECT_TRUE(ContainsPathChars("/", '/'));
    // Only the given separator is looked for; the other kind is an ordinary character.
    EXPECT_FALSE(ContainsPathChars("a\\b", '/'));
    EXPECT_TRUE(ContainsPathChars("a\\b", '\\'));
    EXPECT_FALSE(ContainsPathChars("", '/'));

    EXPECT_TRUE(IsNetworkShare(CStr("\\\\server\\share")));
    // Two leading backslashes are enough, even with no server name after them.
    EXPECT_TRUE(IsNetworkShare(CStr("\\\\")));
    EXPECT_FALSE(IsNetworkShare(CStr("\\server")));
    EXPECT_FALSE(IsNetworkShare(CStr("\\")));
    EXPECT_FALSE(IsNetworkShare(CStr("")));
    EXPECT_FALSE(IsNetworkShare(CStr("//server/share")));
}

TEST(VelmorPathTest, MatchWildcardTable)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool caseInsensitive;
        bool stopAtSeparator;
        char separator;
        bool expected;
    };
    // A star in last place matches whatever is left, separators included, even when
    // stopAtSeparator is set. Any other star looks for the next pattern character as a literal, so
    // *? matches ab? but not abc, and ** matches a*b but not ab. Once the text is used up, only a
    // single remaining star may be left over, so abc* matches abc and abc** does not. The two-byte
    // sequences show that ignoring case does not fold bytes outside ASCII.
    const Case cases[] = {
        {"*.txt", "dir/a.txt", false, true, '/', false},
        {"*.txt", "dir/a.txt", false, false, '/', true},
        {"*.txt", "a.txt", false, true, '/', true},
        {"a*", "a/b/c", false, true, '/', true},
        {"*", "a/b", false, true, '/', true},
        {"/home/*", "/home/u/cache/x", false, true, '/', true},
        {"*.TXT", "a.txt", true, false, '/', true},
        {"*.TXT", "a.txt", false, false, '/', false},
        {"abc*", "abc", false, false, '/', true},
        {"abc**", "abc", false, false, '/', false},
        {"a*", "", false, false, '/', false},
        {"*x", "", false, false, '/', false},
        {"*?", "abc", false, false, '/', false},
        {"*?", "ab?", false, false, '/', true},
        {"*?x", "a?x", false, false, '/', true},
        {"**", "ab", false, false, '/', false},
        {"**", "a*b", false, false, '/', true},
        {"a?c", "a/c", false, true, '/', false},
        {"a?c", "a/c", false, false, '/', true},
        {"a?c", "abc", false, true, '/', true},
        {"?", "/", false, true, '/', false},
        {"*", "", false, false, '/', true},
        {"?", "", false, false, '/', false},
        {"", "", false, false, '/', true},
        {"", "a", false, false, '/', false},
        {"abc", "abcd", false, false, '/', false},
        {"abcd", "abc", false, false, '/', false},
        {"*/b", "a/b", false, true, '/', true},
        {"*/*", "a/b/c", false, true, '/', true},
        {"*b", "a/b", false, true, '/', false},
        {"*b", "a/b", false, false, '/', true},
        {"/home/*/x", "/home/u/x", false, true, '/', true},
        {"/home/*/x", "/home/u/v/x", false, true, '/', false},
        {"/home/*/x", "/home/u/v/x", false, false, '/', true},
        {"a*b*c", "aXbYc", false, true, '/', true},
        {"a*b*c", "aXbYcd", false, true, '/', false},
        {"*a", "aaa", false, false, '/', true},
        {"*ab", "aab", false, false, '/', true},
        {"*.*", "file", false, false, '/', false},
        {"*.*", "file.tar.gz", false, true, '/', true},
        {"*.doc", "dir\\a.doc", false, true, '\\', false},
        {"*.doc", "dir/a.doc", false, true, '\\', true},
        {"C:\\*", "C:\\x\\y", false, true, '\\', true},
        {"C:\\*\\y", "C:\\x\\y", false, true, '\\', true},
        {"\xC3\x84*", "\xC3\x84x", true, false, '/', true},
        {"\xC3\xA4*", "\xC3\x84x", true, false, '/', false},
        {"A?C", "abc", true, false, '/', true},
        {"*B", "aab", true, false, '/', true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, MatchWildcard(c.pattern, c.text, c.caseInsensitive, c.stopAtSeparator, c.separator))
            << "pattern " << c.pattern << " text " << c.text << " ci " << c.caseInsensitive << " stop "
            << c.stopAtSeparator;
    }
}

namespace {

bool Same(char a, char b, bool caseInsensitive)
{
    // The casts matter because tolower is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    return caseInsensitive ? tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b)) : a == b;
}

// The matcher written as a plain backtracking walk, to hold the real one against.
bool ReferenceMatch(const char* p, const char* t, bool ci, bool stop, char sep)
{
    while (*p != 0 && *t != 0) {
        if (*p == '?') {
            // A question mark takes exactly one character, but not the separator when matching
            // stops there.
            if (stop && *t == sep) {
                return false;
            }
        } else if (*p == '*') {
            if (p[1] == 0) {
                return true;
            }
            for (; *t != 0; ++t) {
                if (Same(*t, p[1], ci) && ReferenceMatch(p + 1, t, ci, stop, sep)) {
                    return true;
                }
                if (stop && *t == sep) {
                    return false;
                }
            }
            // The text ran out before the character after the star was found, so no longer stretch
            // can help.
            return false;
        } else if (!Same(*p, *t, ci)) {
            return false;
        }
        ++p;
        ++t;
    }
    // Reached when the pattern or the text is used up. Both must be, except that one final star
    // may remain and match nothing.
    return (p[0] == '*' && p[1] == 0) || (*p == 0 && *t == 0);
}

void AllStrings(const std::string& alphabet, size_t maxLength, std::vector<std::string>& out)
{
    // Begins with the empty string, which is both a result and the seed for the strings of length
    // 1.
    out.assign(1, std::string());
    size_t begin = 0;
    for (size_t length = 1; length <= maxLength; ++length) {
        // Fixed before the inner loops append, so that only strings of the previous length are
        // extended. With two letters the batches hold 1, 2, 4 and 8 strings.
        size_t end = out.size();
        for (size_t i = begin; i < end; ++i) {
            for (char c : alphabet) {
                out.push_back(out[i] + c);
            }
        }
        begin = end;
    }
}

}  // namespace

TEST(VelmorPathTest, MatchWildcardAgreesWithBacktrackingWalk)
{
    std::vector<std::string> patterns;
    std::vector<std::string> texts;
    // Five characters up to length 4 give 1 + 5 + 25 + 125 + 625 = 781 patterns.
    AllStrings("aA/*?", 4, patterns);
    // Six characters give 1555 texts, so with four flag settings about 4.9 million calls are
    // compared. The text alphabet includes the wildcards, because a character after a star is
    // matched literally, and a b that occurs in no pattern.
    AllStrings("aA/?*b", 4, texts);
    size_t matches = 0;
    for (const std::string& pattern : patterns) {
        for (const std::string& text : texts) {
            for (int flags = 0; flags < 4; ++flags) {
                // The two low bits of the counter run through the four combinations of ignoring
                // case and stopping at separators.
                bool ci = (flags & 1) != 0;
                bool stop = (flags & 2) != 0;
                bool expected = ReferenceMatch(pattern.c_str(), text.c_str(), ci, stop, '/');
                bool actual = MatchWildcard(pattern.c_str(), text.c_str(), ci, stop, '/');
                if (expected != actual) {
                    ADD_FAILURE() << "pattern \"" << pattern << "\" text \"" << text << "\" ci " << ci << " stop "
                                  << stop << ": expected " << expected;
                    // Stops at the first disagreement, since a single mistake could otherwise
                    // produce a flood of failures.
                    return;
                }
                matches += actual ? 1 : 0;
            }
        }
    }
    // Two matchers that reject everything would agree as well, so at least one match is required.
    EXPECT_GT(matches, 0u);
}

TEST(VelmorPathTest, LongAndHostileInputStayInBounds)
{
    // 1048576 characters. The segments string repeats a/ half as many times and so has the same
    // length.
    const size_t kLength = 1 << 20;
    std::string segments;
    for (size_t i = 0; i < kLength / 2; ++i) {
        segments += "a/";
    }
    const std::string slashes(kLength, '/');
    const std::string backslashes(kLength, '\\');

    CStr path(segments.c_str());
    SanitizePath(path, TrailingSlashRemove, PathStyleUnix);
    EXPECT_EQ(kLength, path.GetLength()) << "a leading \"/\" added, the trailing one removed";
    CStr onlySlashes(slashes.c_str());
    SanitizePath(onlySlashes, TrailingSlashLeave, PathStyleUnix);
    EXPECT_EQ("/", Bytes(onlySlashes));
    CStr share(backslashes.c_str());
    SanitizePath(share, TrailingSlashAdd, PathStyleWindows);
    // The run of backslashes shrinks to the two of a network share, and as these already end in a
    // separator, none is added.
    EXPECT_EQ("\\\\", Bytes(share));

    // The last character is a separator, so the cut there drops just that one.
    EXPECT_EQ(kLength - 1, GetParentDirectory(segments.c_str(), true, '/').GetLength());
    EXPECT_EQ(kLength - 1, GetParentDirectory2(CStr(slashes.c_str()), '/').GetLength());
    EXPECT_EQ("a", DirectoryNameFromUnixPath(segments));
    EXPECT_EQ("", DirectoryNameFromUnixPath(slashes));
    // The path ends in a separator, so the name is empty and the result points at the terminator.
    EXPECT_EQ(segments.c_str() + kLength, ExtractLocalFileName(segments.c_str()));

    CStr illegal(std::string(kLength, '*').c_str());
    RemoveIllegalPathCharacters(illegal);
    EXPECT_EQ("", Bytes(illegal));

    std::string climbing = "/a/b";
    for (int i = 0; i < 100000; ++i) {
        climbing += "/x";
    }
    std::string climbedOut = climbing;
    // One step up more than the 100000 names go down, so the walk ends just above the parent. The
    // path without these steps must still count as inside.
    for (int i = 0; i < 100001; ++i) {
        climbedOut += "/..";
    }
    EXPECT_TRUE(PathContains("/a/b", climbing.c_str(), '/'));
    EXPECT_FALSE(PathContains("/a/b", climbedOut.c_str(), '/'));

    // Stars that a backtracking matcher would try in every combination, and more stars than a
    // recursive one has stack for.
    std::string manyStars;
    for (int i = 0; i < 40; ++i) {
        manyStars += "*a";
    }
    manyStars += "*b";
    const std::string as(20000, 'a');
    // The text has no b, so the answer can only be no, but plain backtracking would first try the
    // 40 inner stars at a vast number of positions.
    EXPECT_FALSE(MatchWildcard(manyStars.c_str(), as.c_str(), false, false, '/'));
    // With a b at the end of the text the last inner star finds its character, and the added star
    // matches the empty rest.
    EXPECT_TRUE(MatchWildcard((manyStars + "*").c_str(), (as + "b").c_str(), true, true, '/'));
    std::string starsOnly(200000, '*');
    // The second star has to be found literally in the text, and abc contains none.
    EXPECT_FALSE(MatchWildcard(starsOnly.c_str(), "abc", false, false, '/'));
    // Here each star but the last finds the following one at the current position without using up
    // text, and the last star takes the whole text.
    EXPECT_TRUE(MatchWildcard(starsOnly.c_str(), starsOnly.c_str(), false, false, '/'));
    EXPECT_TRUE(MatchWildcard("*", segments.c_str(), false, true, '/'));
    // The star may not pass the first slash, at index 1, and there is no x before it. The lone
    // star above matched the same text because it stands last in its pattern.
    EXPECT_FALSE(MatchWildcard("*x", segments.c_str(), false, true, '/'));
}
