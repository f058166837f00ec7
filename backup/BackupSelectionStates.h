// The states that the rules of backup folders, the file lists of a run and the backup-selection
// model share. The service and the monitor exchange them as plain integers, so every value is
// fixed; add new ones only at the end.
#pragma once

#include <cstdint>

// The kind of a node of the selection tree.
enum BackupNodeType : int32_t {
    nodeRoot = 0,            // the root (node id 0); never shown
    nodeCommonFolders = 1,   // the current user's well-known folders
    nodeOtherUsers = 2,      // "Other Users"
    nodePublicFolders = 3,   // the public user folders
    nodeAllFolders = 4,      // "All Folders": the whole local file system
    nodeUser = 5,            // one other user; its data text is the login name
    nodeNetworkShares = 6,   // the job's network shares
    nodeFolder = 7,          // a local folder: the only kind whose check state the rules compute
};

// The check state of a node.
enum BackupNodeCheckState : int32_t {
    checkNone = 0,                   // no check box (root, groups, users)
    checkUnchecked = 1,              // not backed up, no backup folder below it
    checkChildChecked = 2,           // not backed up, but a backup folder lies below it
    checkChecked = 3,                // a backup folder with plain options
    checkCheckedPartial = 4,         // a backup folder whose options restrict it
    checkParentChecked = 5,          // backed up whole through the backup folder above it
    checkParentCheckedPartial = 6,   // backed up in part through the backup folder above it
    checkManualExcluded = 7,         // named in the excluded folders above it
    checkWildcardExcluded = 8,       // excluded by a folder wildcard on it or on the way to it
    checkParentManualExcluded = 9,   // inside a folder named in the excluded folders
};

// What a backup run does with one file (values 0, 3 and 4 also describe a folder met in a walk).
enum BackupFileIncludeState : int32_t {
    fileIncluded = 0,           // backed up
    fileFolderNotIncluded = 1,  // no backup folder covers its folder
    fileNotInList = 2,          // its folder backs up a list of files, and it is not listed
    fileExcluded = 3,           // named in the excluded files (folders)
    fileWildcardExcluded = 4,   // matches an exclusion wildcard (or is the network drive's mount)
    fileTypeExcluded = 5,       // its type is not taken
    fileParentExcluded = 6,     // lies in an excluded folder
};

// The state of one entry of a types list.
enum FileTypeCheckState : int32_t {
    typeChecked = 0,         // chosen by the user
    typeUnchecked = 1,       // not chosen; also the answer for a key without an entry
    typeCheckedByGroup = 2,  // chosen because its group is chosen; cannot be unchosen alone
};

// Which panel the selection view shows for the selected node.
enum BackupViewType : int32_t {
    viewCommonFolders = 0,
    viewBackupOptions = 1,
    viewInformation = 2,
    viewAllFolders = 3,
    viewAddNetworkShare = 4,
    viewChildFolder = 5,
    viewExcludedFolder = 6,
};

// The icon of a folder node; the monitor owns the pictures. The service uses iconFolder for
// ordinary folders and iconFolderPage for the home folder.
enum FolderIconType : int32_t {
    iconFolder = 0,
    iconDrive = 1,
    iconFolderHeart = 2,
    iconFolderImage = 3,
    iconFolderCamera = 4,
    iconFolderTable = 5,
    iconFolderPage = 6,
    iconFolderWrench = 7,
    iconDesktop = 8,
    iconFolderMusic = 9,
    iconFolderFont = 10,
};

// What a backup folder takes ("includeType" of BackupDirectoryConfig) is the settings model's
// IncludeTypeSetting (CVConfiguration.h): 0 only the listed types, 1 all but the listed types,
// 2 all files, 3 only the listed files, 4 not a backup folder.
