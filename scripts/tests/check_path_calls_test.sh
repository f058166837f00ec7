#!/usr/bin/env bash
# The path-call check (scripts/check-path-calls): on a small tree it fails on a call that is
# neither a primitive nor listed (a system call, or a call of one of the foundation's by-path
# wrappers), names it by file and line, ignores tests and comments and passes once the call is
# listed; a wrapper's own definition needs no line; on the real tree it passes.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
check="$top/scripts/check-path-calls"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/sub/tests" "$work/tree/sub/fuzz"
touch "$work/tree/sub/CMakeLists.txt"
cat > "$work/tree/sub/Folder.cpp" <<'CPP'
#include <unistd.h>
// unlink(path) in a comment is no call.
void Listed(const char* path)
{
    mkdir(path, 0700);
}
void Offending(const char* path)
{
    const char* text = "rename(a, b) in a text is no call";
    unlink(path);
}
bool Wrapped(const char* path, bool wanted)
{
    return wanted && DirectoryExistsUTF8(path);
}
CPP
mkdir -p "$work/tree/foundation"
touch "$work/tree/foundation/CMakeLists.txt"
cat > "$work/tree/foundation/VelmorPortUnix.cpp" <<'CPP'
bool DirectoryExistsUTF8(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}
CPP
echo 'void InTests(const char* p) { unlink(p); }' > "$work/tree/sub/tests/FolderTest.cpp"
echo 'void InFuzz(const char* p) { unlink(p); }' > "$work/tree/sub/fuzz/FolderFuzz.cpp"
echo 'sub/Folder.cpp | Listed | mkdir | a folder of the service'"'"'s own' > "$work/listed.txt"

fail() {
    echo "FAIL: $*"
    exit 1
}
if "$check" --root "$work/tree" --exceptions "$work/listed.txt" > "$work/out.txt"; then
    cat "$work/out.txt"
    fail "an unlisted call passed"
fi
grep -q '^sub/Folder.cpp:10: unlink() in Offending' "$work/out.txt" || { cat "$work/out.txt"; fail "the call is not named by file and line"; }
grep -q '^sub/Folder.cpp:14: DirectoryExistsUTF8() in Wrapped' "$work/out.txt" || { cat "$work/out.txt"; fail "the wrapper's call is not caught"; }
[[ $(grep -c 'takes a path' "$work/out.txt") == 2 ]] || { cat "$work/out.txt"; fail "more than the two offending calls reported"; }

"$check" --root "$work/tree" --exceptions "$work/listed.txt" --list > "$work/regenerated.txt"
grep -q "^sub/Folder.cpp | Listed | mkdir | a folder of the service's own$" "$work/regenerated.txt" || fail "--list lost a reason"
grep -q "^sub/Folder.cpp | Offending | unlink | REASON NEEDED$" "$work/regenerated.txt" || fail "--list misses the new call"

echo 'sub/Folder.cpp | Offending | unlink | a file of the service'"'"'s own' >> "$work/listed.txt"
echo 'sub/Folder.cpp | Wrapped | DirectoryExistsUTF8 | a look, no act' >> "$work/listed.txt"
"$check" --root "$work/tree" --exceptions "$work/listed.txt" || fail "a listed call failed the check"

"$check" || fail "the real tree has unlisted path calls"
echo "PASS"
