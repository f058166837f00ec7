/*
 * Turns sync folder names into remote paths and back, and finds folders that would collide with
 * ones already synced. Remote paths are normalised before they are cut or compared, so a trailing
 * separator makes no difference, while local folders are compared as they are passed in. The
 * checks stop at the first peer that objects and return its refusal; an empty refusal means that
 * the folder is acceptable.
 */
#include "SyncFolderRules.h"

#include "CStrMgr.h"
#include "VelmorPath.h"

namespace {

const char kSyncRoot[] = "/sync";

std::string Normalised(const std::string& path)
{
    CStr text(path.c_str());
    SanitizePath(text, TrailingSlashRemove, PathStyleUnix);
    return text.GetString();
}

// Asks in both directions, so it doesn't matter which of the two folders is the outer one.
bool Nested(const std::string& a, const std::string& b)
{
    return PathContains(a.c_str(), b.c_str(), '/') || PathContains(b.c_str(), a.c_str(), '/');
}

// The format must contain "%s": without it, replace would get npos and throw std::out_of_range. A
// "%s" inside value is left alone.
std::string Quoted(const char* format, const std::string& value)
{
    std::string text = format;
    size_t at = text.find("%s");
    return text.replace(at, 2, value);
}

}  // namespace

std::string DisplaySyncFolderName(const std::string& remotePath)
{
    const std::string prefix = std::string(kSyncRoot) + "/";
    // The prefix ends with "/", so "/synced" doesn't match. "/sync/Documents/" is normalised to
    // "/sync/Documents", and dropping the first 6 characters leaves "Documents".
    if (remotePath.compare(0, prefix.size(), prefix) == 0) {
        std::string normalised = Normalised(remotePath);
        // "/sync//" normalises to "/sync": shorter than the prefix, and no name.
        return normalised.size() > prefix.size() ? normalised.substr(prefix.size()) : std::string();
    }
    if (remotePath == kSyncRoot) {
        return std::string();
    }
    return remotePath;
}

std::string AutoSyncFolderName(const std::string& localFolder)
{
    size_t length = localFolder.size();
    bool drive = (length >= 1 && localFolder[length - 1] == ':') ||
                 (length >= 2 && localFolder[length - 2] == ':' && localFolder[length - 1] == '\\');
    if (drive) {
        // The cast to unsigned char is needed because tolower is undefined for negative char
        // values.
        return std::string(1, static_cast<char>(tolower(static_cast<unsigned char>(localFolder[0]))));
    }
    size_t slash = localFolder.rfind('/');
    return slash == std::string::npos ? std::string() : localFolder.substr(slash + 1);
}

SyncFolderRefusal RemotePathForName(const std::string& remoteName, std::string& remotePath)
{
    // Tested first, because a full path also holds a "/" and would be refused below. On a refusal
    // remotePath is left unchanged.
    if (!remoteName.empty() && remoteName[0] == '/') {
        remotePath = remoteName;
        return {};
    }
    if (remoteName.find('/') != std::string::npos) {
        return {"You cannot nest folders inside the sync folder.", "Cannot nest in sync folder"};
    }
    CStr prefix(kSyncRoot);
    SanitizePath(prefix, TrailingSlashAdd, PathStyleUnix);
    remotePath = std::string(prefix.GetString()) + remoteName;
    return {};
}

SyncFolderRefusal CheckLocalOverlap(const std::vector<SyncFolderPeer>& peers, const std::string& local)
{
    for (const SyncFolderPeer& peer : peers) {
        // Equality is tested before nesting so that the same folder gets the "Already syncing"
        // message.
        if (peer.localFolder == local) {
            return {Quoted("You are already syncing \"%s\"", local), "Already syncing"};
        }
        if (!peer.localFolder.empty() && Nested(peer.localFolder, local)) {
            return {Quoted("This folder on your local system conflicts with \"%s\" which you are already syncing.",
                           peer.localFolder),
                    "Cannot nest sync folders"};
        }
    }
    return {};
}

SyncFolderRefusal CheckRemoteOverlap(const std::vector<SyncFolderPeer>& peers, const std::string& remotePath)
{
    std::string wanted = Normalised(remotePath);
    for (const SyncFolderPeer& peer : peers) {
        if (peer.localFolder.empty()) {
            continue;
        }
        std::string theirs = Normalised(peer.remotePath);
        if (theirs == wanted) {
            return {Quoted("You are already syncing \"%s\"", wanted), "Already syncing"};
        }
        if (Nested(theirs, wanted)) {
            return {Quoted("This folder on your online disk conflicts with \"%s\" which you are already syncing.", theirs),
                    "Cannot nest sync folders"};
        }
    }
    return {};
}
