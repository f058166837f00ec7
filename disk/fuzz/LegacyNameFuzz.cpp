// libFuzzer target for the object names of the 1.0 layout, which come back from bucket
// listings that any client of the disk (or anyone with the storage keys) can fill.
//
// The input up to its first NUL is read as an object name and, behind a "/", used as a path; the
// bytes after that NUL (NULs included) are used as an attribute key/value text. Only
// xInvalidFilename may come out of the reader. Checked properties:
// - a name that reads is written again from what was read (path, kind, attribute text) into a
//   name that reads to the same, and that passes the escape check of the consistency check;
// - any path, and any well-formed attribute text, survives its name unchanged;
// - a directory's listing prefix is a prefix of its children's names.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CVException.h"
#include "CorvaneLegacyNames.h"
#include "CorvaneSupport.h"

namespace {

void Check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

bool SameBytes(const CStr& a, const CStr& b)
{
    return a.GetLength() == b.GetLength() && memcmp(a.GetString(), b.GetString(), a.GetLength()) == 0;
}

struct ReadName {
    CStr path;
    int kind = -1;
    CStr attributes;
};

bool Read(const char* name, ReadName& out)
{
    try {
        out.path = CorvaneLegacyNames::GetPathFromObjectNameStatic(0, name, out.kind, &out.attributes);
        return true;
    } catch (const CVException& e) {
        Check(e.code == xInvalidFilename);
        return false;
    }
}

CStr Write(const ReadName& read)
{
    if (read.kind == 2 || read.kind == 3) {
        return CorvaneLegacyNames::GetAttributeFilename(read.path, read.kind, read.attributes);
    }
    return CorvaneLegacyNames::GetObjectName(read.path, read.kind);
}

// Writes `read`, reads the name back and checks that nothing changed.
void CheckRoundTrip(const ReadName& read)
{
    const CStr name = Write(read);
    ReadName again;
    Check(Read(name, again));
    Check(SameBytes(again.path, read.path) && again.kind == read.kind);
    if (read.kind == 2 || read.kind == 3) {
        Check(SameBytes(again.attributes, read.attributes));
    }
    try {
        CorvaneLegacyNames::CheckInvalidHexChars(name);
    } catch (const CVException&) {
        __builtin_trap();  // the layout's own names pass its consistency check
    }
}

// A key/value text: pairs of zero-terminated texts.
bool IsKeyValueText(const CStr& text)
{
    if (text.GetLength() == 0 || text.GetLastChar() != '\0') {
        return false;
    }
    unsigned zeros = 0;
    for (unsigned i = 0; i < text.GetLength(); ++i) {
        zeros += text.GetAt(i) == '\0' ? 1 : 0;
    }
    return zeros % 2 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    const size_t nameLength = strnlen(bytes, size);
    const std::string name(bytes, nameLength);

    ReadName read;
    if (Read(name.c_str(), read)) {
        CheckRoundTrip(read);
        try {
            CorvaneLegacyNames::CheckInvalidHexChars(name.c_str());
        } catch (const CVException& e) {
            Check(e.code == xInvalidFilename);
        }
    }

    // The input as a path of each kind (the layout's paths are the root "" or begin with "/"),
    // with the rest of the input as its attribute text.
    ReadName written;
    if (nameLength > 0) {
        written.path = "/";
        written.path += name.c_str();
    }
    if (nameLength < size) {
        written.attributes.CoreAddChars(bytes + nameLength + 1, static_cast<unsigned>(size - nameLength - 1));
    }
    if (!IsSafeBucketPath(written.path)) {
        // A path with an empty, "." or ".." component could step out of its folder: what such a
        // path is written as is never read back as a path.
        for (int kind : {0, 1}) {
            written.kind = kind;
            ReadName again;
            Check(!Read(Write(written), again));
        }
        return 0;
    }
    for (int kind : {0, 1}) {
        written.kind = kind;
        CheckRoundTrip(written);
    }
    if (IsKeyValueText(written.attributes)) {
        for (int kind : {2, 3}) {
            written.kind = kind;
            CheckRoundTrip(written);
        }
    }

    CStr child(written.path);
    child += "/child";
    const CStr prefix = CorvaneLegacyNames::GetPrefixForDirectory(written.path);
    for (int kind : {0, 1}) {
        const CStr childName = CorvaneLegacyNames::GetObjectName(child, kind);
        Check(childName.GetLength() > prefix.GetLength() &&
              memcmp(childName.GetString(), prefix.GetString(), prefix.GetLength()) == 0);
    }
    return 0;
}
