// The remote folder browser's path rules; see RemoteFolderPaths.h.
#include "RemoteFolderPaths.h"

#include <cstring>

// Both functions only read the caller's text; the label points into path itself, so it lives no
// longer than that string.
const char* RemoteFolderLabel(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

bool RemoteFolderCovers(const char* folderPath, const char* path)
{
    size_t length = strlen(folderPath);
    if (length == 0 || strncmp(folderPath, path, length) != 0) {
        return false;
    }
    // Keeps "/ab" from counting as inside "/a": the character after the prefix is "b".
    return path[length] == '\0' || path[length] == '/';
}
