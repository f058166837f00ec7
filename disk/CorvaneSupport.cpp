// Archive names, parents of paths, relay hosts and the disk order; forms in the header.
#include "CorvaneSupport.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "CVConfiguration.h"
#include "VelmorHash.h"
#include "VelmorPath.h"

// Takes archive names apart, checks paths and finds their parents, and derives a relay host from a
// bucket name. Both ways of parsing an archive name find the prefix through AfterArchivePrefix and
// build the result with SetOriginalName, so they agree on what a resource fork is; IsArchiveFile
// also reads the digits. The domain suffix is the one piece of changeable state, and each host is
// built from its value at that moment.
const char kVersionArchivePath[] = "/~VersionArchive";

namespace {

const char kArchivePrefix[] = "ARCHIVE";
const char kResourceForkPrefix[] = "._";
const char kArchiveForkPrefix[] = "._ARCHIVE";

const int kDefaultPlusServerCount = 40;
// Where the location part ("us" or "eu") of a 2.0 bucket name stands.
const size_t kS3LocationOffset = 37;

std::string s_PlusServerDomainSuffix = ".plus.corvane.com";

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The text after "ARCHIVE" or "._ARCHIVE", or null when the name has neither prefix.
const char* AfterArchivePrefix(const char* name, bool* resourceFork)
{
    if (StartsWith(name, kArchivePrefix)) {
        *resourceFork = false;
        return name + strlen(kArchivePrefix);
    }
    if (StartsWith(name, kArchiveForkPrefix)) {
        *resourceFork = true;
        return name + strlen(kArchiveForkPrefix);
    }
    return nullptr;
}

// `afterDash` must not point into `fileName` itself: the fork branch overwrites `fileName` before
// it reads `afterDash`.
void SetOriginalName(CStr& fileName, bool resourceFork, const char* afterDash)
{
    if (resourceFork) {
        fileName = kResourceForkPrefix;
        fileName += afterDash;
    } else {
        fileName = afterDash;
    }
}

}  // namespace

bool IsArchiveFile(const char* name, bool* resourceFork, int64_t* archiveTime, CStr* fileName)
{
    if (name == nullptr) {
        return false;
    }
    name = ExtractFileName(name, '/');
    bool fork = false;
    const char* cursor = AfterArchivePrefix(name, &fork);
    if (resourceFork != nullptr) {
        *resourceFork = fork;
    }
    // At least one digit is required, so "ARCHIVE-a" stops here.
    if (cursor == nullptr || *cursor < '0' || *cursor > '9') {
        return false;
    }
    int64_t time = 0;
    for (; *cursor >= '0' && *cursor <= '9'; ++cursor) {
        const int digit = *cursor - '0';
        // Tests before multiplying, so `time` cannot overflow: after 922337203685477580 a digit 7
        // still fits (INT64_MAX), while an 8 is refused.
        if (time > (INT64_MAX - digit) / 10) {
            return false;
        }
        time = time * 10 + digit;
    }
    // Only the "-" right after the digits separates; later ones belong to the name, so
    // "ARCHIVE12-a-b" gives 12 and "a-b".
    if (*cursor != '-') {
        return false;
    }
    if (archiveTime != nullptr) {
        *archiveTime = time;
    }
    if (fileName != nullptr) {
        SetOriginalName(*fileName, fork, cursor + 1);
    }
    return true;
}

bool IsArchiveResourceFork(const char* name)
{
    return name != nullptr && StartsWith(name, kArchiveForkPrefix) && strchr(name, '-') != nullptr;
}

bool ArchiveFilenameToOriginalFilename(const char* name, CStr& fileName)
{
    if (name == nullptr) {
        return false;
    }
    bool fork = false;
    if (AfterArchivePrefix(name, &fork) == nullptr) {
        return false;
    }
    // Neither prefix contains a "-", so searching from the start of the name finds the same one as
    // searching after the prefix.
    const char* dash = strchr(name, '-');
    if (dash == nullptr) {
        return false;
    }
    SetOriginalName(fileName, fork, dash + 1);
    return true;
}

CStr ArchiveFilenameToOriginalFilename(const char* name)
{
    // The copy is the fallback answer: the call below leaves it alone when the name is not an
    // archive name. Null gives the empty text.
    CStr fileName(name != nullptr ? name : "");
    ArchiveFilenameToOriginalFilename(name, fileName);
    return fileName;
}

bool IsSafeBucketPath(const char* path, size_t length)
{
    if (length == 0) {
        return true;
    }
    if (path == nullptr || path[0] != '/' || memchr(path, '\0', length) != nullptr) {
        return false;
    }
    size_t start = 1;
    // Each round checks one component, from `start` to the next "/" or the end. "/a//b" fails in
    // the second round with size 0, and so does "/a/", where `start` has reached `length`.
    for (;;) {
        const char* slash = static_cast<const char*>(memchr(path + start, '/', length - start));
        const size_t end = slash != nullptr ? static_cast<size_t>(slash - path) : length;
        const size_t size = end - start;
        if (size == 0 || (size == 1 && path[start] == '.') ||
            (size == 2 && path[start] == '.' && path[start + 1] == '.')) {
            return false;
        }
        if (slash == nullptr) {
            return true;
        }
        start = end + 1;
    }
}

CStr GetBucketParentDirectory(const char* path, bool separatorRequired)
{
    return GetParentDirectory(path != nullptr ? path : "", separatorRequired, '/');
}

CStr GetLocalParentDirectory(const char* path, bool separatorRequired)
{
    return GetParentDirectory(path != nullptr ? path : "", separatorRequired, '/');
}

CStr GetS3PlusServerHost(const char* bucketName, int serverCount)
{
    if (bucketName == nullptr) {
        bucketName = "";
    }
    if (serverCount < 1) {
        serverCount = kDefaultPlusServerCount;
    }
    // The length test comes first so that positions 37 and 38 exist before they are compared. The
    // comparison is case-sensitive.
    const bool europe =
        strlen(bucketName) > kS3LocationOffset + 1 && strncmp(bucketName + kS3LocationOffset, "eu", 2) == 0;
    const unsigned int server = IStringHash(bucketName, serverCount);
    return CStr::FormatStatic("%ss%d%s", europe ? "eu-" : "", static_cast<int>(server),
                              s_PlusServerDomainSuffix.c_str());
}

const char* GetPlusServerDomainSuffix()
{
    // The pointer is into the shared string, so it holds only until the suffix is next set.
    return s_PlusServerDomainSuffix.c_str();
}

void SetPlusServerDomainSuffix(const char* suffix)
{
    s_PlusServerDomainSuffix = suffix != nullptr ? suffix : "";
}

int BucketConfigSortByDisplayName(BucketConfig* a, BucketConfig* b)
{
    return strcasecmp(a->GetDisplayName(), b->GetDisplayName());
}
