// SyncLogic: the folder matrices and the file rules of each direction against tables written
// out by hand, and the safety properties a user relies on, checked over every combination of
// a small set of times.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "SyncLogic.h"

namespace {

struct FolderRow {
    bool local;
    bool recorded;
    bool remote;
    SyncFolderLogicAction bothWays;
    SyncFolderLogicAction remoteMatchesLocal;
    SyncFolderLogicAction localMatchesRemote;
};

// Every row of the three matrices, in index order.
const FolderRow kFolderRows[] = {
    {false, false, false, sfolaNone, sfolaNone, sfolaNone},
    {false, false, true, sfolaCreateLocal, sfolaDeleteRemote, sfolaCreateLocal},
    {false, true, false, sfolaForget, sfolaForget, sfolaForget},
    {false, true, true, sfolaDeleteRemote, sfolaDeleteRemote, sfolaCreateLocal},
    {true, false, false, sfolaCreateRemote, sfolaCreateRemote, sfolaDeleteLocal},
    {true, false, true, sfolaRecord, sfolaRecord, sfolaRecord},
    {true, true, false, sfolaDeleteLocal, sfolaCreateRemote, sfolaDeleteLocal},
    {true, true, true, sfolaNone, sfolaNone, sfolaNone},
};

struct FileRow {
    int64_t local;
    int64_t recorded;
    int64_t remote;
    SyncFileLogicAction expected;
};

std::string Describe(DirectionSetting direction, int64_t l, int64_t d, int64_t r)
{
    return "direction " + std::to_string(direction) + " (L " + std::to_string(l) + ", D " + std::to_string(d) + ", R " +
           std::to_string(r) + ")";
}

void ExpectFileRows(DirectionSetting direction, const FileRow* rows, size_t count)
{
    const SyncLogic& logic = SyncLogic::Instance();
    for (size_t i = 0; i < count; i++) {
        const FileRow& row = rows[i];
        EXPECT_EQ(row.expected, logic.GetSyncFileLogicAction(direction, row.local, row.recorded, row.remote))
            << Describe(direction, row.local, row.recorded, row.remote);
    }
}

// Beyond 2038 and beyond 32 bits: 2^32 + 100 must not be taken for 100.
const int64_t kAfter2038 = 4102444800;  // 2100-01-01
const int64_t kWrapsTo100 = (int64_t{1} << 32) + 100;

}  // namespace

TEST(SyncLogicTest, InstanceIsOneObject)
{
    EXPECT_EQ(&SyncLogic::Instance(), &SyncLogic::Instance());
}

TEST(SyncLogicTest, FolderMatricesOfEachDirection)
{
    const SyncLogic& logic = SyncLogic::Instance();
    for (const FolderRow& row : kFolderRows) {
        std::string where = std::to_string(row.local) + std::to_string(row.recorded) + std::to_string(row.remote);
        EXPECT_EQ(row.bothWays, logic.GetSyncFolderLogicAction(BothWays, row.local, row.recorded, row.remote))
            << "BothWays " << where;
        EXPECT_EQ(row.remoteMatchesLocal,
                  logic.GetSyncFolderLogicAction(RemoteMatchesLocal, row.local, row.recorded, row.remote))
            << "RemoteMatchesLocal " << where;
        EXPECT_EQ(row.localMatchesRemote,
                  logic.GetSyncFolderLogicAction(LocalMatchesRemote, row.local, row.recorded, row.remote))
            << "LocalMatchesRemote " << where;
    }
}

TEST(SyncLogicTest, UnknownDirectionsActAsBothWays)
{
    const SyncLogic& logic = SyncLogic::Instance();
    const DirectionSetting unknown[] = {static_cast<DirectionSetting>(3), static_cast<DirectionSetting>(7),
                                        static_cast<DirectionSetting>(-1), static_cast<DirectionSetting>(INT32_MAX)};
    const int64_t times[] = {0, 100, 150, 200};
    for (DirectionSetting direction : unknown) {
        for (const FolderRow& row : kFolderRows) {
            EXPECT_EQ(row.bothWays, logic.GetSyncFolderLogicAction(direction, row.local, row.recorded, row.remote))
                << "direction " << direction;
        }
        for (int64_t l : times) {
            for (int64_t d : times) {
                for (int64_t r : times) {
                    EXPECT_EQ(SyncLogic::GetSyncFileLogicActionBothWays(l, d, r),
                              logic.GetSyncFileLogicAction(direction, l, d, r))
                        << Describe(direction, l, d, r);
                }
            }
        }
    }
}

TEST(SyncLogicTest, FileRulesBothWays)
{
    const FileRow rows[] = {
        // The worked rows.
        {100, 100, 200, sfilaDownload},
        {150, 100, 100, sfilaUpload},
        {150, 100, 200, sfilaConflict},
        {0, 100, 100, sfilaDeleteRemote},
        {100, 100, 0, sfilaDeleteLocal},
        {100, 0, 100, sfilaRecord},
        {100, 0, 200, sfilaConflict},
        {0, 100, 200, sfilaDownload},
        // One row for each further rule.
        {0, 0, 0, sfilaNone},
        {100, 100, 100, sfilaNone},
        {0, 0, 100, sfilaDownload},
        {0, 100, 0, sfilaForget},
        {100, 0, 0, sfilaUpload},
        {100, 50, 100, sfilaRecord},
        {150, 100, 0, sfilaUpload},
        // One second is a change.
        {101, 100, 100, sfilaUpload},
        {100, 100, 101, sfilaDownload},
        {100, 0, 101, sfilaConflict},
        {0, 100, 101, sfilaDownload},
        // Times after 2038 and past 32 bits keep their full value.
        {kAfter2038, kAfter2038, kAfter2038 + 1, sfilaDownload},
        {kWrapsTo100, 100, 100, sfilaUpload},
        {100, kWrapsTo100, 100, sfilaRecord},
        {0, kWrapsTo100, 100, sfilaDownload},
    };
    ExpectFileRows(BothWays, rows, sizeof(rows) / sizeof(rows[0]));
}

TEST(SyncLogicTest, FileRulesRemoteMatchesLocal)
{
    const FileRow rows[] = {
        {0, 0, 0, sfilaNone},
        {100, 100, 100, sfilaNone},
        {0, 100, 0, sfilaForget},
        {0, 0, 100, sfilaDeleteRemote},  // remote-only: deleted, never downloaded
        {0, 100, 100, sfilaDeleteRemote},
        {0, 100, 200, sfilaDeleteRemote},  // even when the remote file changed
        {100, 0, 0, sfilaUpload},
        {100, 100, 0, sfilaUpload},  // deleted remotely: put back
        {100, 0, 100, sfilaRecord},
        {100, 50, 100, sfilaRecord},
        {100, 100, 200, sfilaUpload},  // a changed remote file is overwritten
        {150, 100, 100, sfilaUpload},
        {150, 100, 200, sfilaUpload},
        {100, 0, 200, sfilaUpload},
        {101, 100, 100, sfilaUpload},
        {kWrapsTo100, 100, 100, sfilaUpload},
    };
    ExpectFileRows(RemoteMatchesLocal, rows, sizeof(rows) / sizeof(rows[0]));
}

TEST(SyncLogicTest, FileRulesLocalMatchesRemote)
{
    const FileRow rows[] = {
        {0, 0, 0, sfilaNone},
        {100, 100, 100, sfilaNone},
        {0, 100, 0, sfilaForget},
        {0, 0, 100, sfilaDownload},
        {0, 100, 100, sfilaDownload},  // deleted locally: put back
        {0, 100, 200, sfilaDownload},
        {100, 0, 0, sfilaDeleteLocal},  // local-only: deleted, never uploaded
        {100, 100, 0, sfilaDeleteLocal},
        {150, 100, 0, sfilaDeleteLocal},  // even when the local file changed
        {100, 0, 100, sfilaRecord},
        {100, 50, 100, sfilaRecord},
        {150, 100, 100, sfilaDownload},  // a changed local file is overwritten
        {100, 100, 200, sfilaDownload},
        {150, 100, 200, sfilaDownload},
        {100, 100, 101, sfilaDownload},
        {100, 100, kWrapsTo100, sfilaDownload},
    };
    ExpectFileRows(LocalMatchesRemote, rows, sizeof(rows) / sizeof(rows[0]));
}

// Over every combination of absent, equal and differing times: what each direction may do to
// each side, and which actions each of the run's three questions (local-only, remote-only,
// both sides) can get.
TEST(SyncLogicTest, DirectionsKeepTheirPromisesForEveryCombination)
{
    const SyncLogic& logic = SyncLogic::Instance();
    const int64_t times[] = {0, 100, 101, 200, kWrapsTo100};
    const DirectionSetting directions[] = {BothWays, RemoteMatchesLocal, LocalMatchesRemote};
    for (DirectionSetting direction : directions) {
        for (int64_t l : times) {
            for (int64_t d : times) {
                for (int64_t r : times) {
                    SyncFileLogicAction action = logic.GetSyncFileLogicAction(direction, l, d, r);
                    std::string where = Describe(direction, l, d, r);
                    EXPECT_NE(sfilaShortCircuit, action) << where;

                    if (d != 0 && l == 0 && r == 0) {
                        EXPECT_EQ(sfilaForget, action) << where;
                    }
                    if (direction == RemoteMatchesLocal) {
                        EXPECT_TRUE(action != sfilaDownload && action != sfilaConflict && action != sfilaDeleteLocal)
                            << where;
                    }
                    if (direction == LocalMatchesRemote) {
                        EXPECT_TRUE(action != sfilaUpload && action != sfilaConflict && action != sfilaDeleteRemote)
                            << where;
                    }
                    if (direction == BothWays) {
                        // A side is deleted only when the other side's deletion is the sole
                        // change: the file to delete is the one the last run recorded.
                        if (action == sfilaDeleteLocal) {
                            EXPECT_TRUE(l == d && r == 0) << where;
                        }
                        if (action == sfilaDeleteRemote) {
                            EXPECT_TRUE(r == d && l == 0) << where;
                        }
                        // A local file is overwritten only when it is unchanged since the last
                        // run, or kept as a conflict copy.
                        if (action == sfilaDownload && l != 0) {
                            EXPECT_EQ(l, d) << where;
                        }
                        // A remote file is overwritten only when it is unchanged since the last
                        // run or was deleted.
                        if (action == sfilaUpload && r != 0) {
                            EXPECT_EQ(r, d) << where;
                        }
                    }

                    // The run's questions never pass 0 for an existing file.
                    if (l != 0 && r == 0) {
                        EXPECT_TRUE(action == sfilaUpload || action == sfilaDeleteLocal) << where;
                    }
                    if (l == 0 && r != 0) {
                        EXPECT_TRUE(action == sfilaDownload || action == sfilaDeleteRemote) << where;
                    }
                    if (l != 0 && r != 0) {
                        EXPECT_TRUE(action == sfilaNone || action == sfilaDownload || action == sfilaUpload ||
                                    action == sfilaRecord || action == sfilaConflict)
                            << where;
                    }
                }
            }
        }
    }
}
