// RemoteFolderPaths: the path rules of the remote folder browser, apart from the tree: which
// listing entries become folders, what a folder's label is, and whether a folder lies on the way
// to a path that is searched for. Remote paths are "/" separated and begin with "/".
//
// Threads: any; no state.
#pragma once

// The text after the last "/" of path (the whole path when it has none).
const char* RemoteFolderLabel(const char* path);
// True when folderPath is path itself or one of its ancestors: path begins with folderPath
// followed by "/" or the end. An empty folderPath covers nothing.
bool RemoteFolderCovers(const char* folderPath, const char* path);
