// CorvaneLegacyNames: the object names of the 1.0 layout. Every name starts with the depth of
// its path, so the direct children of a directory share one prefix and a walk by depth meets
// parents before children; the path follows, escaped so that "/" becomes "." and the
// characters a bucket cannot hold become "_" and two hex digits; then the kind (".file",
// ".dir", or an attribute object ending ".attr" that carries the escaped attribute text).
//
// These are pure naming rules with no disk object behind them: the 1.0 layout itself and the
// file cache's import of an older cache folder both use them. What it is not: it does no
// storage I/O and knows nothing of listings beyond their prefix.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

class CorvaneLegacyNames {
public:
    // The prefix (when not null), the decimal depth of `path` (its number of "/"), the path
    // escaped with "/" written as ".", then the suffix (when not null).
    static CStr GetObjectName(const char* path, const char* prefix, const char* suffix);
    // GetObjectName without prefix, with ".dir" for kinds 0 and 3, ".file" for kinds 1 and 2 and
    // ".unknown" for any other kind (kinds as in CVFileType).
    static CStr GetObjectName(const char* path, int fileType);
    // The name of the attribute object of `path`: its object name, ".", every byte of the
    // key/value text except its final zero byte escaped (a "/" escaped as well), ".attr". A
    // text whose last value is empty keeps its final zero byte, so that it reads back.
    static CStr GetAttributeFilename(const char* path, int fileType, const CStr& attributes);
    // The prefix under which the children of directory `path` are stored ("1." for the root).
    static CStr GetPrefixForDirectory(const char* path);
    // Listings need no delimiter: always the empty text.
    static const char* GetListingSeparator() { return ""; }

    // Reads an object name back: the path, the kind and, for attribute objects when
    // `attributes` is not null, the key/value text (ending in a zero byte). `foundType` is the
    // listing's kind of item: only 0 (an object) has a name of this layout. Throws
    // xInvalidFilename for a name this layout never writes.
    static CStr GetPathFromObjectNameStatic(int foundType, const char* objectName, int& fileType, CStr* attributes);
    // Throws xInvalidFilename unless every "_" of the name starts "__", "_-" or "_" with two
    // lower-case hex digits, the only forms this layout writes.
    static void CheckInvalidHexChars(const char* objectName);

    // One text escaped; `pathSeparators` writes "/" as "." (paths), else as "_2f" (attributes).
    static void Escape(CStr& out, const char* data, size_t length, bool pathSeparators);
    // Reverses Escape for both forms; "_" with anything but "_", "-" or two hex digits after it
    // stands for itself.
    static CStr Unescape(const char* data, size_t length);
};
