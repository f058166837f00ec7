// SyncLogic decides, for one path of a sync folder, what a sync run does with it: a folder
// action from three presence bits, a file action from three modification times. It knows
// nothing of files, databases or online disks; the sync run gathers the inputs and carries
// out the answer.
//
// The inputs name three places: the local folder, the folder's state database (what both
// sides held after the last run) and the remote folder on the online disk. For a file each
// place gives a modification time in seconds since 1970, 0 meaning absent (no local file, no
// row, no remote file). Times compare exactly, to the second: one second apart is a change.
//
// The answers are numbers the run acts on and that show up in its debug lines, so their
// values are fixed.
//
// Threading: the single instance is built before first use and never changes afterwards; any
// thread may call any member at any time without a lock.
#pragma once

#include <cstdint>

#include "CVConfiguration.h"  // DirectionSetting

// What a run does with one folder path.
enum SyncFolderLogicAction : uint32_t {
    sfolaNone = 0,          // nothing
    sfolaCreateLocal = 1,   // create the missing local folder
    sfolaCreateRemote = 2,  // create the missing remote folder
    sfolaDeleteLocal = 3,   // delete the local folder (the remote one went since the last run)
    sfolaDeleteRemote = 4,  // delete the remote folder (the local one went since the last run)
    sfolaRecord = 5,        // both exist without a row: only the row is written
    sfolaForget = 6,        // recorded, but gone on both sides: the row goes
};

// What a run does with one file path.
enum SyncFileLogicAction : uint32_t {
    sfilaNone = 0,          // unchanged on all sides; the row is rewritten
    sfilaDownload = 1,      // copy the remote file to the local side
    sfilaUpload = 2,        // copy the local file to the remote side
    sfilaDeleteLocal = 3,   // delete the local file
    sfilaDeleteRemote = 4,  // delete the remote file
    sfilaRecord = 5,        // both sides equal, the row differs: only the row is rewritten
    sfilaForget = 6,        // recorded, but gone on both sides
    sfilaConflict = 7,      // both changed: download, keeping the local file as a conflict copy
    // Never answered here: the run puts it in place of a download, upload or conflict when it
    // finds both files' contents equal.
    sfilaShortCircuit = 8,
};

class SyncLogic {
public:
    // The one instance; never null, never destroyed before the program ends.
    static const SyncLogic& Instance();

    SyncLogic(const SyncLogic&) = delete;
    SyncLogic& operator=(const SyncLogic&) = delete;

    // The folder action for a direction: local when the folder exists locally, recorded when
    // the state database has a row for it, remote when the online disk has it. A direction
    // other than 1 or 2 is read as BothWays.
    SyncFolderLogicAction GetSyncFolderLogicAction(DirectionSetting direction, bool local, bool recorded,
                                                   bool remote) const;

    // The file action for a direction from the local, recorded and remote modification times
    // (0: absent). A direction other than 1 or 2 is read as BothWays.
    SyncFileLogicAction GetSyncFileLogicAction(DirectionSetting direction, int64_t local, int64_t recorded,
                                               int64_t remote) const;

    // The file rules of each direction; the first rule that holds decides (see SyncLogic.cpp).
    static SyncFileLogicAction GetSyncFileLogicActionBothWays(int64_t local, int64_t recorded, int64_t remote);
    static SyncFileLogicAction GetSyncFileLogicActionRemoteMatchesLocal(int64_t local, int64_t recorded,
                                                                        int64_t remote);
    static SyncFileLogicAction GetSyncFileLogicActionLocalMatchesRemote(int64_t local, int64_t recorded,
                                                                        int64_t remote);

private:
    static constexpr int kDirectionCount = 3;
    static constexpr int kFolderCases = 8;

    SyncLogic();
    void CreateMatrices();

    // Per direction (BothWays, RemoteMatchesLocal, LocalMatchesRemote) the folder action at
    // index 4 × local + 2 × recorded + remote.
    uint32_t folderMatrices[kDirectionCount][kFolderCases];
};
