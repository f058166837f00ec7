// The built-in file-type table: for 449 file-name extensions, the MIME type declared for such a
// file (Content-Type of uploads and of files served over HTTP and WebDAV), its file-type code
// (the icon index of the restore dialog), an English description and its file group (the
// "All Videos", "All Music", ... groups a backup selection includes or excludes as a whole).
//
// The table is fixed: it is neither loaded nor changed at run time, and nothing here looks at
// file contents. Look-ups go by the text after the last "." of the whole argument and ignore
// letter case. The table is put in order once, before the first look-up, whichever thread
// comes first; after that it is only read, so every function here may be called from any
// thread without a lock.
#pragma once

#include <cstdint>

class VelmorStringArray;

// One row of the table. The texts are static and live as long as the process.
struct MimeEntry {
    const char* extension;    // without its dot, lower case; "" for names without an extension
    const char* mimeType;     // "application/octet-stream" when the format has no type of its own
    uint8_t fileType;         // icon code, 0 to 18
    const char* description;  // at most 36 characters
    uint8_t fileGroup;        // 0 to 13, see FileGroupToString
};

// The row for the extension of a file name or path, or null when no row has it. The extension
// is the text after the last "." anywhere in the argument, so a name without a "." (and a name
// ending in ".") finds the row of the empty extension, and a dot-less name inside a folder whose
// name has a dot ("a.b/README") normally finds nothing. A null argument finds nothing.
const MimeEntry* GetMimeEntryForFile(const char* name);

// The row's MIME type, or "application/octet-stream" when there is no row.
const char* GetMimeTypeForFile(const char* name);
// The row's file-type code, or 0 when there is no row.
int GetFileTypeForFile(const char* name);
// The row's file group, or 0 when there is no row.
int GetFileGroupForFile(const char* name);

// A new array (the caller deletes it) with "." followed by the extension of every row of the
// group, in table order; group 0 therefore holds "." alone for the empty extension. A group
// without rows gives an empty array.
VelmorStringArray* GetExtensionsForGroup(int group);

// The group's display text ("All Videos", ...), or "Group: Unknown" for a number outside 0..13.
// The text is static.
const char* FileGroupToString(int group);
