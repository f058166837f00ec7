// The compatible layout's naming rules and key set-up.
#include "CorvaneCompat.h"

#include <cstring>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneSupport.h"
#include "DiskDraws.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"

// Translates between disk paths and plain object keys, and arranges the encryption keys so that
// files encrypted earlier can still be read. GetObjectName drops the leading slash and ends
// directories with one; GetPathFromObjectName reverses this and refuses keys that make no valid
// path. GetPrefixForDirectory builds on GetObjectName for all but the root. The attribute methods
// have empty bodies, so calling them on this layout has no effect.
const char* const CorvaneCompat::kRootObjectName = "0.dir";

void CorvaneCompat::SetFileAttributes(const char*, const CStr&, int) {}

void CorvaneCompat::RunConsistencyCheck(int& errors, int& fixed, int& files, int& directories)
{
    RunConsistencyCheckInternal(errors, fixed, files, directories, false);
}

bool CorvaneCompat::SupportsAttributes()
{
    return false;
}

bool CorvaneCompat::CheckPathModified(const char* path, bool isDirectory, CStr& etag, int64_t* modifiedTime)
{
    if (!isDirectory) {
        return CorvaneSimple::CheckPathModified(path, isDirectory, etag, modifiedTime);
    }
    // 32 hex digits plus the terminating null that the assignment to etag needs.
    char random[33];
    DrawRandomHex(random, 32);
    etag = random;
    if (modifiedTime != nullptr) {
        *modifiedTime = Now();
    }
    return true;
}

void CorvaneCompat::SetupKeyManager()
{
    BucketConfig* config = GetRunningConfiguration();
    CV_ASSERT(config != nullptr);
    const CStr oldKey = config->encryptionKey.value;
    // The old key joins the decryption list before it is cleared, so it is never in neither place.
    // A later call finds it empty and skips the move; the Contains test avoids a duplicate.
    if (oldKey.NotEmpty()) {
        if (!config->decryptionKeys.values.Contains(oldKey)) {
            VelmorStringArray keys(config->decryptionKeys.values);
            keys.Append(oldKey);
            config->decryptionKeys.Set(keys);
        }
        config->encryptionKey.Set(CStr());
    }
    // Must follow the move above, so that the list passed here already holds the old key.
    GetKeyManager()->SetKeys(config->GetSecretKey(), "", &config->decryptionKeys.values, false, nullptr);
}

CStr CorvaneCompat::GetObjectName(const char* path, CVFileType fileType)
{
    if (path == nullptr || path[0] == '\0') {
        return CStr(kRootObjectName);
    }
    if (path[0] != '/') {
        CV_THROW_FORMAT(xInvalidFilename, "Path must begin with /: %s", path);
    }
    // For a directory, "/a/b" and "/a/b/" both give "a/b/"; the file "/a/b.txt" gives "a/b.txt".
    CStr name(path + 1);
    if (fileType == cvfDirectory || fileType == cvfDirectoryAttributes) {
        if (name.IsEmpty() || name.GetString()[name.GetLength() - 1] != '/') {
            name.AddChar('/');
        }
    } else if (strcmp(name, kRootObjectName) == 0) {
        // Only the exact top-level name clashes: "/x/0.dir" becomes "x/0.dir" and passes.
        CV_THROW_FORMAT(xInvalidFilename, "The name %s is reserved at the top of this online disk", kRootObjectName);
    }
    return name;
}

CStr CorvaneCompat::GetPathFromObjectName(FoundObjectType, const char* objectName, CVFileType& fileType, CStr*)
{
    if (objectName == nullptr || objectName[0] == '\0') {
        CV_THROW(xInvalidFilename, "Empty object name");
    }
    if (strcmp(objectName, kRootObjectName) == 0) {
        fileType = cvfDirectory;
        return CStr();
    }
    CStr path("/");
    path += objectName;
    if (path.GetString()[path.GetLength() - 1] == '/') {
        // The slash goes before the path check, as "/a/b/" would otherwise end in an empty
        // component.
        path.RemoveRight(1);
        fileType = cvfDirectory;
    } else {
        fileType = cvfFile;
    }
    // Any S3 tool can store "../x" or "a//b"; such a key is no entry of this disk.
    if (!IsSafeBucketPath(path)) {
        CV_THROW_FORMAT(xInvalidFilename, "Object name with an empty, \".\" or \"..\" component: %s", objectName);
    }
    return path;
}

CStr CorvaneCompat::GetPrefixForDirectory(const char* path)
{
    // The root can't use GetObjectName here: "0.dir" as a prefix would not match the other
    // objects.
    if (path == nullptr || path[0] == '\0') {
        return CStr();
    }
    return GetObjectName(path, cvfDirectory);
}

const char* CorvaneCompat::GetListingSeparator()
{
    return "/";
}

void CorvaneCompat::DeleteAttributesObject(const char*, CVFileType, const CStr&) {}

void CorvaneCompat::CreateAttributesObject(const char*, CVFileType, const CStr&) {}

void CorvaneCompat::CheckInvalidHexChars(const char*) {}
