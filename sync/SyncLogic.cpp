// The folder matrices and the file rules of SyncLogic.
//
// Folders: one matrix of eight actions per direction, indexed by 4 × local + 2 × recorded +
// remote:
//
//   index  local recorded remote   BothWays            RemoteMatchesLocal  LocalMatchesRemote
//     0     no     no       no     None                None                None
//     1     no     no       yes    CreateLocal         DeleteRemote        CreateLocal
//     2     no     yes      no     Forget              Forget              Forget
//     3     no     yes      yes    DeleteRemote        DeleteRemote        CreateLocal
//     4     yes    no       no     CreateRemote        CreateRemote        DeleteLocal
//     5     yes    no       yes    Record              Record              Record
//     6     yes    yes      no     DeleteLocal         CreateRemote        DeleteLocal
//     7     yes    yes      yes    None                None                None
//
// Files: with L the local, D the recorded and R the remote time (0: absent), each direction
// tests its rules in order and the first that holds decides. BothWays keeps every change of
// either side: where both sides changed it answers a conflict, which downloads the remote file
// and keeps the local one as a conflict copy. The one-way directions make the follower side
// match the master side, so they never copy from the follower.
#include "SyncLogic.h"

#include "CVException.h"

const SyncLogic& SyncLogic::Instance()
{
    // Built on first use (thread-safe), so no other object's start-up can see it unbuilt.
    static const SyncLogic instance;
    return instance;
}

SyncLogic::SyncLogic() : folderMatrices{}
{
    CreateMatrices();
}

void SyncLogic::CreateMatrices()
{
    static const uint32_t bothWays[kFolderCases] = {
        sfolaNone,         sfolaCreateLocal, sfolaForget,      sfolaDeleteRemote,
        sfolaCreateRemote, sfolaRecord,      sfolaDeleteLocal, sfolaNone,
    };
    static const uint32_t remoteMatchesLocal[kFolderCases] = {
        sfolaNone,         sfolaDeleteRemote, sfolaForget,       sfolaDeleteRemote,
        sfolaCreateRemote, sfolaRecord,       sfolaCreateRemote, sfolaNone,
    };
    static const uint32_t localMatchesRemote[kFolderCases] = {
        sfolaNone,        sfolaCreateLocal, sfolaForget,      sfolaCreateLocal,
        sfolaDeleteLocal, sfolaRecord,      sfolaDeleteLocal, sfolaNone,
    };
    const uint32_t* sources[kDirectionCount] = {bothWays, remoteMatchesLocal, localMatchesRemote};
    for (int direction = 0; direction < kDirectionCount; direction++) {
        for (int index = 0; index < kFolderCases; index++) {
            folderMatrices[direction][index] = sources[direction][index];
        }
    }
}

namespace {

// The matrix row of a direction: BothWays for every value but the two one-way directions.
int DirectionIndex(DirectionSetting direction)
{
    switch (direction) {
    case RemoteMatchesLocal:
        return 1;
    case LocalMatchesRemote:
        return 2;
    default:
        return 0;
    }
}

}  // namespace

SyncFolderLogicAction SyncLogic::GetSyncFolderLogicAction(DirectionSetting direction, bool local, bool recorded,
                                                          bool remote) const
{
    int index = (local ? 4 : 0) + (recorded ? 2 : 0) + (remote ? 1 : 0);
    return static_cast<SyncFolderLogicAction>(folderMatrices[DirectionIndex(direction)][index]);
}

SyncFileLogicAction SyncLogic::GetSyncFileLogicAction(DirectionSetting direction, int64_t local, int64_t recorded,
                                                      int64_t remote) const
{
    switch (DirectionIndex(direction)) {
    case 1:
        return GetSyncFileLogicActionRemoteMatchesLocal(local, recorded, remote);
    case 2:
        return GetSyncFileLogicActionLocalMatchesRemote(local, recorded, remote);
    default:
        return GetSyncFileLogicActionBothWays(local, recorded, remote);
    }
}

SyncFileLogicAction SyncLogic::GetSyncFileLogicActionBothWays(int64_t L, int64_t D, int64_t R)
{
    if (L == D && D == R) {
        return sfilaNone;  // also absent everywhere
    }
    if (L == 0) {
        if (D == 0) {
            return sfilaDownload;  // new remote file
        }
        if (R == 0) {
            return sfilaForget;
        }
        // Deleted locally: the deletion follows only when the remote file is the one the last
        // run saw; a remote change since then wins over the deletion.
        return D == R ? sfilaDeleteRemote : sfilaDownload;
    }
    if (D == 0 && R == 0) {
        return sfilaUpload;  // new local file
    }
    if (L == R) {
        return sfilaRecord;  // equal on both sides, the row differs
    }
    if (L == D) {
        // Only the remote side changed (or went).
        return R == 0 ? sfilaDeleteLocal : sfilaDownload;
    }
    if (R == 0) {
        return sfilaUpload;  // changed locally and deleted remotely: the local file wins
    }
    if (D == R) {
        return sfilaUpload;  // only the local side changed
    }
    // L, D and R all differ: both changed since the last run, or both new with different times.
    return sfilaConflict;
}

SyncFileLogicAction SyncLogic::GetSyncFileLogicActionRemoteMatchesLocal(int64_t L, int64_t D, int64_t R)
{
    if (L == D && D == R) {
        return sfilaNone;
    }
    if (L == 0) {
        return (D != 0 && R == 0) ? sfilaForget : sfilaDeleteRemote;
    }
    if (R == 0) {
        return sfilaUpload;
    }
    // Both exist.
    return L == R ? sfilaRecord : sfilaUpload;
}

SyncFileLogicAction SyncLogic::GetSyncFileLogicActionLocalMatchesRemote(int64_t L, int64_t D, int64_t R)
{
    if (L == D && D == R) {
        return sfilaNone;
    }
    if (L == 0) {
        return (D != 0 && R == 0) ? sfilaForget : sfilaDownload;
    }
    if (R == 0) {
        return sfilaDeleteLocal;
    }
    return L == R ? sfilaRecord : sfilaDownload;
}
