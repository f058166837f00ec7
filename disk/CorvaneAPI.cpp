// The operations every implementation of the disk interface shares; they reach the disk only
// through its virtual operations, so a decorator gets them for free.
#include "CorvaneAPI.h"

#include <cstring>
#include <memory>

#include "CVException.h"
#include "ContentFetch.h"
#include "CorvaneSupport.h"
#include "DirectoryEntry.h"
#include "VelmorEncoding.h"

int CorvaneAPI::OpenCachedContent(const char* /*path*/, bool /*untracked*/, int /*runId*/)
{
    return -1;
}

std::unique_ptr<ContentFetch> CorvaneAPI::FetchContent(const char* /*path*/, bool /*untracked*/, int /*runId*/)
{
    return nullptr;
}

bool CorvaneAPI::WriteLocalFile(const char* /*path*/, int /*fd*/, const CStr* /*attributes*/)
{
    return false;
}

// The look-up goes through the virtual GetDirectoryEntry, so a decorator's own view of the path
// decides. The root is answered before the assertion, as its empty path has no leading slash.
bool CorvaneAPI::PathExists(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return true;
    }
    CV_ASSERT(path[0] == '/');
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    return entry != nullptr;
}

void CorvaneAPI::CreateDirectoryRecursive(const char* path, int runId)
{
    CStr target(path != nullptr ? path : "");
    if (target.EndsWith('/')) {
        target.RemoveRight(1);
    }
    CStr parent = GetBucketParentDirectory(target, true);
    // The comparison ends the recursion if a path is its own parent, and an empty parent is the
    // root, which needs no creation. For "/a/b/c" with only "/a" present, "/a/b" is created first,
    // then "/a/b/c".
    if (parent.Compare(target) != 0 && parent.NotEmpty() && !PathExists(parent)) {
        CreateDirectoryRecursive(parent, runId);
    }
    // The target itself is not looked up here, so an existing one is left to the implementation of
    // CreateDirectory.
    CreateDirectory(target, runId);
}

bool CorvaneAPI::CheckCreateDirectoryRequest(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    if (!IsValidUTF8(path)) {
        CV_THROW_FORMAT(xInvalidFilename, "Path contains invalid UTF8 characters: %s", path);
    }
    size_t length = strlen(path);
    // The empty path has already returned, so the index is at least 0; a lone "/" is refused here
    // too.
    if (path[length - 1] == '/') {
        CV_THROW_FORMAT(xInvalidFilename, "Unable to create empty directory name: %s", path);
    }
    std::unique_ptr<DirectoryEntry> entry(GetDirectoryEntry(path));
    if (entry == nullptr) {
        return true;
    }
    if (!entry->isDirectory) {
        CV_THROW_FORMAT(xFileExists, "File already exists with same name: %s", path);
    }
    return false;
}
