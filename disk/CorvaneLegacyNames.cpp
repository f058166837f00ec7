// The object names of the 1.0 layout: escaping, names and reading them back.
#include "CorvaneLegacyNames.h"

#include <cstring>

#include "CVException.h"
#include "VelmorEncoding.h"

namespace {

const char kLowerHex[] = "0123456789abcdef";

// The bytes that must travel as "_" and two hex digits (besides "/" in attribute texts).
bool NeedsHexEscape(unsigned char c)
{
    return c <= 0x1F || c == 0x22 || c == 0x2A || (c >= 0x3A && c <= 0x40) || c >= 0x7F;
}

int PathDepth(const char* path)
{
    int depth = 0;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            ++depth;
        }
    }
    return depth;
}

// Position of the last '.' in [0, end), or -1.
long LastDotBefore(const char* name, long end)
{
    for (long i = end - 1; i >= 0; --i) {
        if (name[i] == '.') {
            return i;
        }
    }
    return -1;
}

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

void CorvaneLegacyNames::Escape(CStr& out, const char* data, size_t length, bool pathSeparators)
{
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '.') {
            out += "_-";
        } else if (c == '_') {
            out += "__";
        } else if (c == '/' && pathSeparators) {
            out.AddChar('.');
        } else if (c == '/' || NeedsHexEscape(c)) {
            out.AddChar('_');
            out.AddChar(kLowerHex[c >> 4]);
            out.AddChar(kLowerHex[c & 0x0F]);
        } else {
            out.AddChar(static_cast<char>(c));
        }
    }
}

CStr CorvaneLegacyNames::Unescape(const char* data, size_t length)
{
    CStr out;
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '.') {
            out.AddChar('/');
            continue;
        }
        if (c == '_' && i + 1 < length) {
            const char next = data[i + 1];
            if (next == '_') {
                out.AddChar('_');
                ++i;
                continue;
            }
            if (next == '-') {
                out.AddChar('.');
                ++i;
                continue;
            }
            if (i + 2 < length && HexDigitValue(next) >= 0 && HexDigitValue(data[i + 2]) >= 0) {
                out.AddChar(static_cast<char>(HexDigitValue(next) * 16 + HexDigitValue(data[i + 2])));
                i += 2;
                continue;
            }
        }
        // A lone "_" (never written by this layout) stands for itself; nothing past the end is read.
        out.AddChar(c);
    }
    return out;
}

CStr CorvaneLegacyNames::GetObjectName(const char* path, const char* prefix, const char* suffix)
{
    if (path == nullptr) {
        path = "";
    }
    CStr name;
    if (prefix != nullptr) {
        name += prefix;
    }
    name.AddInt(PathDepth(path));
    Escape(name, path, strlen(path), true);
    if (suffix != nullptr) {
        name += suffix;
    }
    return name;
}

CStr CorvaneLegacyNames::GetObjectName(const char* path, int fileType)
{
    const char* suffix = ".unknown";
    if (fileType == 0 || fileType == 3) {
        suffix = ".dir";
    } else if (fileType == 1 || fileType == 2) {
        suffix = ".file";
    }
    return GetObjectName(path, nullptr, suffix);
}

CStr CorvaneLegacyNames::GetAttributeFilename(const char* path, int fileType, const CStr& attributes)
{
    CStr name = GetObjectName(path, fileType);
    name.AddChar('.');
    const unsigned length = attributes.GetLength();
    if (length > 0) {
        // The final zero byte is left out, and readers put it back when the text does not end in
        // one. A text whose last value is empty ends in two: without the final one the name's
        // text would still end in a zero byte, with an odd count of them, and no reader takes
        // it. Such a text keeps its final zero byte, which every reader reads as it stands.
        const bool lastValueEmpty = length >= 2 && attributes.GetAt(length - 2) == '\0';
        Escape(name, attributes.GetString(), lastValueEmpty ? length : length - 1, false);
    }
    name += ".attr";
    return name;
}

CStr CorvaneLegacyNames::GetPrefixForDirectory(const char* path)
{
    CStr withSeparator(path != nullptr ? path : "");
    withSeparator.AddChar('/');
    return GetObjectName(withSeparator, nullptr, nullptr);
}

CStr CorvaneLegacyNames::GetPathFromObjectNameStatic(int foundType, const char* objectName, int& fileType,
                                                     CStr* attributes)
{
    if (foundType != 0) {
        CV_THROW_FORMAT(xInvalidFilename, "Wrong object type (%d): %s", foundType, objectName);
    }
    const long length = static_cast<long>(strlen(objectName));
    const long suffix = LastDotBefore(objectName, length);
    if (suffix <= 0) {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid PathFromName: %s", objectName);
    }
    long pathEnd = suffix;
    const char* suffixText = objectName + suffix;
    long attributeStart = -1;
    if (strcmp(suffixText, ".file") == 0) {
        fileType = 1;
    } else if (strcmp(suffixText, ".dir") == 0) {
        fileType = 0;
    } else if (strcmp(suffixText, ".attr") == 0) {
        const long attributeDot = LastDotBefore(objectName, suffix);
        const long ownerDot = attributeDot > 0 ? LastDotBefore(objectName, attributeDot) : -1;
        if (attributeDot <= 0 || ownerDot <= 0) {
            CV_THROW_FORMAT(xInvalidFilename, "Invalid AttributePathFromName: %s", objectName);
        }
        if (StartsWith(objectName + ownerDot, ".file")) {
            fileType = 2;
        } else if (StartsWith(objectName + ownerDot, ".dir")) {
            fileType = 3;
        } else {
            CV_THROW_FORMAT(xInvalidFilename, "Invalid AttributePathFromName: %s", objectName);
        }
        attributeStart = attributeDot + 1;
        pathEnd = ownerDot;
    } else {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid PathFromName: %s", objectName);
    }

    // The depth digits before the first "." only order the names; the path alone is read.
    const char* firstDot = strchr(objectName, '.');
    const long pathStart = firstDot - objectName;
    CStr path = Unescape(objectName + pathStart, static_cast<size_t>(pathEnd - pathStart));
    if (strlen(path) != path.GetLength()) {
        // This layout never writes a zero byte into a path: cut short there, the path would
        // name another entry.
        CV_THROW_FORMAT(xInvalidFilename, "Invalid PathFromName: %s", objectName);
    }

    if (attributeStart >= 0 && attributes != nullptr) {
        CStr text = Unescape(objectName + attributeStart, static_cast<size_t>(suffix - attributeStart));
        if (text.GetLength() == 0 || text.GetLastChar() != '\0') {
            text.AddChar('\0');
        }
        unsigned zeros = 0;
        for (unsigned i = 0; i < text.GetLength(); ++i) {
            if (text.GetAt(i) == '\0') {
                ++zeros;
            }
        }
        if (zeros % 2 != 0) {
            CV_THROW_FORMAT(xInvalidFilename, "Invalid attribute string: %s", objectName);
        }
        *attributes = text;
    }
    return path;
}

void CorvaneLegacyNames::CheckInvalidHexChars(const char* objectName)
{
    const size_t length = strlen(objectName);
    for (size_t i = 0; i < length; ++i) {
        if (objectName[i] != '_') {
            continue;
        }
        if (i + 1 >= length) {
            CV_THROW(xInvalidFilename, "Invalid escape sequence");
        }
        const char next = objectName[i + 1];
        if (next == '_' || next == '-') {
            ++i;
            continue;
        }
        if (i + 2 >= length) {
            CV_THROW(xInvalidFilename, "Invalid escape sequence");
        }
        if (strchr(kLowerHex, next) == nullptr || strchr(kLowerHex, objectName[i + 2]) == nullptr) {
            CV_THROW(xInvalidFilename, "Invalid hex digits");
        }
        i += 2;
    }
}
