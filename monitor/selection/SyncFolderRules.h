// SyncFolderRules: what the sync folder windows decide without a display: the name a sync
// folder is shown by, the remote path a typed name stands for, the name a new folder takes from
// its local folder, and whether a folder would overlap one this computer already syncs. The
// windows (CVMBackupDirectoryListCtrl.h, CVMRemoteSyncFolderDialog.h,
// CVMSyncFolderOptionsDialog.h) only move values between these rules and their controls.
//
// Named sync folders live in "/sync" of an online disk and are shown by the name below it; any
// other remote folder is shown by its whole path.
//
// Threads: any; nothing here keeps state.
#pragma once

#include <string>
#include <vector>

// The name shown for a sync folder's remote path (UTF-8): "/sync/Documents/" gives
// "Documents", a nested "/sync/a/b" gives "a/b", "/sync" (with or without trailing
// separators) gives "", any other path is returned unchanged.
std::string DisplaySyncFolderName(const std::string& remotePath);

// The name a new folder takes from its local folder as it is typed: a drive ("c:" or "c:\")
// gives its letter in lower case, otherwise the text after the last "/" ("" when the text ends
// with "/" or holds none).
std::string AutoSyncFolderName(const std::string& localFolder);

// A refusal to show the user; empty message when there is none.
struct SyncFolderRefusal {
    std::string message;
    std::string title;
    bool Refused() const { return !message.empty(); }
};

// The remote path for what the user typed as a folder's remote name: a text beginning with "/"
// is used unchanged, a bare name becomes "/sync/<name>"; a name holding a "/" is refused.
SyncFolderRefusal RemotePathForName(const std::string& remoteName, std::string& remotePath);

// One of the other sync folders a folder is checked against: its local folder ("" for a folder
// found on the online disk that this computer does not sync) and its remote path.
struct SyncFolderPeer {
    std::string localFolder;
    std::string remotePath;
};

// Whether local would take a folder that one of peers already syncs, or lie inside or around
// one: "Already syncing" or "Cannot nest sync folders", else no refusal. The caller leaves the
// folder being edited out of peers.
SyncFolderRefusal CheckLocalOverlap(const std::vector<SyncFolderPeer>& peers, const std::string& local);
// The same for the remote path, both sides normalised ("/" style, trailing separators
// removed); peers without a local folder never object.
SyncFolderRefusal CheckRemoteOverlap(const std::vector<SyncFolderPeer>& peers, const std::string& remotePath);
