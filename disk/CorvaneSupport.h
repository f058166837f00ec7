// Free functions of the online disk layer that several subsystems share: recognising the names
// of archived old versions and recovering the name a file had before it was archived, the
// parent of a remote or local path, the relay ("plus") server host of a disk on the user's own
// S3 account, and the order of disks by display name.
//
// Archive names (the archive of old versions writes them):
//
//     ARCHIVE<decimal seconds since 1970>-<file name>        an archived version of a file
//     ._ARCHIVE<decimal seconds since 1970>-<file name>      the same for its resource fork
//
// Not here: writing archive names and moving versions into the archive (the disk base's
// archive of old versions), or the archive folder's listing work.
#pragma once

#include <cstdint>

#include "CStrMgr.h"

class BucketConfig;

// The folder of the disk that holds archived old versions.
extern const char kVersionArchivePath[];

// Recognises an archive name in the last component of `name` (a bare name or a path): it
// must begin with "ARCHIVE" (resource fork false) or "._ARCHIVE" (true), followed by at least
// one decimal digit and a "-". The digits are the archive time. When `fileName` is not null it
// receives the text after that "-", with "._" in front for a resource fork. False for any other
// name and for digits beyond the 64-bit range; the outputs may then be partly set. Any output
// may be null.
bool IsArchiveFile(const char* name, bool* resourceFork, int64_t* archiveTime, CStr* fileName);

// True when the name begins with "._ARCHIVE" and contains a "-".
bool IsArchiveResourceFork(const char* name);

// When the name begins with "ARCHIVE" or "._ARCHIVE" and contains a "-", `fileName` receives
// the text after the first "-" ("._" in front when the name began with "._ARCHIVE") and the
// answer is true; otherwise false and `fileName` is unchanged. The digits are not checked.
bool ArchiveFilenameToOriginalFilename(const char* name, CStr& fileName);
// The same as a returned text; any other name comes back unchanged.
CStr ArchiveFilenameToOriginalFilename(const char* name);

// Whether a path read back from storage names something inside the disk: the empty text (the
// root), or names each preceded by one "/", none of them empty, "." or "..", and no NUL byte
// (`length` counts every byte, so a NUL inside is seen). Such a path only ever maps to a place
// below the local folder it is restored or synced into.
bool IsSafeBucketPath(const char* path, size_t length);
inline bool IsSafeBucketPath(const CStr& path)
{
    return IsSafeBucketPath(path.GetString(), path.GetLength());
}

// The parent of a path on an online disk: the text before its last "/" ("/name" gives the
// root, the empty text). Without "/": the empty text, or, with `separatorRequired`,
// xInvalidDirectory "Path separator not found in "<path>"".
CStr GetBucketParentDirectory(const char* path, bool separatorRequired);
// The same for a local path (whose separator is "/" on this platform too).
CStr GetLocalParentDirectory(const char* path, bool separatorRequired);

// The relay server host of a disk on the user's own S3 account:
//     ["eu-"] "s" <IStringHash(bucketName, serverCount)> <domain suffix>
// "eu-" when the bucket name has at least 39 characters and "eu" at positions 37 and 38 (the
// location part of a 2.0 bucket name). The server count comes from the server-side option
// "s3velmorservercount"; a count below 1 (an unreadable option) counts as its default, 40.
CStr GetS3PlusServerHost(const char* bucketName, int serverCount);

// The domain suffix of the relay server hosts, ".plus.corvane.com" unless set. A setting of
// the program (tests point it elsewhere); set it before any thread asks for a host.
const char* GetPlusServerDomainSuffix();
void SetPlusServerDomainSuffix(const char* suffix);

// For VelmorList::SmallSort of disks: their display names compared ignoring case; negative,
// zero or positive as a sorts before, with or after b.
int BucketConfigSortByDisplayName(BucketConfig* a, BucketConfig* b);
