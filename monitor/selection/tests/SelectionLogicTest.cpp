// The selection dialog's logic that needs no display: the worker's polling cadence, the file
// types table (order of new rows, group checks, header sort, cell texts), the selected-file rows,
// the wildcard text of the advanced options, and the picture and choice mappings.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BackupSelectionPanel.h"
#include "CVMBackupAdvancedOptionsDialog.h"
#include "CVMBackupSelectionDialog.h"
#include "FileTypesList.h"
#include "SelectedFileList.h"
#include "SelectionPollCadence.h"
#include "SelectionTreeImages.h"
#include "VelmorPortUnix.h"

namespace {

// Reads the keys in current row order, so comparing the result checks both which rows exist and
// how they are sorted.
std::vector<std::string> Keys(const FileTypeTable& table)
{
    std::vector<std::string> keys;
    for (int row = 0; row < table.Count(); ++row) {
        keys.push_back(table.GetKey(row).GetString());
    }
    return keys;
}

// Copies the texts and leaves the array with the caller, who must still free it where a function
// handed it over. The pointer must not be null.
std::vector<std::string> Strings(const VelmorStringArray* strings)
{
    std::vector<std::string> out;
    for (int i = 0; i < strings->Count(); ++i) {
        out.push_back(strings->GetAt(i)->GetString());
    }
    return out;
}

// Empty texts are appended like the others, which lets a test pass the extension of files that
// have none.
VelmorStringArray Extensions(const std::vector<std::string>& texts)
{
    VelmorStringArray strings(4, 25);
    for (const std::string& text : texts) {
        strings.Append(text.c_str());
    }
    return strings;
}

}  // namespace

// A fresh cadence waits 1000 ms between rounds, and an action shortens that to 200 ms until five
// rounds are done.
TEST(SelectionPollCadenceTest, AnActionAsksAtOnceThenFiveFastRoundsThenSlowsDown)
{
    SelectionPollCadence cadence;
    EXPECT_EQ(1000, cadence.WaitInterval());
    cadence.Overdrive();
    // The woken round and the four at 200 ms make five fast rounds; the fifth slows down.
    std::vector<int> intervals;
    std::vector<bool> woken;
    // The interval is read before the round is counted, so the first five readings are 200 and the
    // sixth, taken after the fifth RoundDone, is 1000. Only round 0 really waits, because the
    // action's wake-up is already pending and it returns at once; waiting in the later rounds
    // would merely run out their time.
    for (int round = 0; round < 6; ++round) {
        intervals.push_back(cadence.WaitInterval());
        woken.push_back(round == 0 ? cadence.WaitForNextRound() : false);
        cadence.RoundDone();
    }
    EXPECT_EQ((std::vector<int>{200, 200, 200, 200, 200, 1000}), intervals);
    EXPECT_TRUE(woken[0]);
    EXPECT_EQ(0, cadence.FastRounds());

    // An action during the fast rounds wakes the worker again without restarting the count.
    cadence.Overdrive();
    // Two rounds are counted before the second action and three after it. Together they reach
    // five, so the interval is back at 1000. Had the action restarted the count, three rounds
    // would not have been enough.
    cadence.RoundDone();
    cadence.RoundDone();
    cadence.Overdrive();
    EXPECT_TRUE(cadence.WaitForNextRound());
    EXPECT_EQ(2, cadence.FastRounds());
    cadence.RoundDone();
    cadence.RoundDone();
    cadence.RoundDone();
    EXPECT_EQ(1000, cadence.WaitInterval());
}

// Wake-ups are counted and not merged into one flag: two actions before the first wait satisfy two
// waits. A worker busy with a round therefore does not lose an action that arrives meanwhile.
TEST(SelectionPollCadenceTest, TwoQuickActionsWakeTheWorkerTwice)
{
    SelectionPollCadence cadence;
    cadence.Overdrive();
    cadence.Overdrive();
    EXPECT_TRUE(cadence.WaitForNextRound());
    EXPECT_TRUE(cadence.WaitForNextRound());
    // Nothing more is pending: the next wait runs its 200 ms out.
    EXPECT_FALSE(cadence.WaitForNextRound());
}

// How the two loops interleave is not fixed, so no exact final state can be expected. What must
// hold after the join is that the interval is one of its two values and that the count of fast
// rounds stays within 0 to 5.
TEST(SelectionPollCadenceTest, ActionsFromAnotherThreadWhileTheWorkerCountsStayConsistent)
{
    SelectionPollCadence cadence;
    std::thread actions([&] {
        for (int i = 0; i < 2000; ++i) {
            cadence.Overdrive();
        }
    });
    for (int i = 0; i < 2000; ++i) {
        cadence.RoundDone();
    }
    actions.join();
    EXPECT_TRUE(cadence.WaitInterval() == 200 || cadence.WaitInterval() == 1000);
    EXPECT_GE(cadence.FastRounds(), 0);
    EXPECT_LE(cadence.FastRounds(), 5);
}

// Rows are added in mixed order and no sort is called, so the order comes from insertion itself.
// Comparing bytes puts GROUP-10 before GROUP-2, because 1 is below 2 at the first differing
// character, and .TXT before .avi, because capitals come before small letters.
TEST(FileTypeTableTest, NewRowsTakeTheirPlaceGroupsFirstThenKeysByBytes)
{
    FileTypeTable table;
    table.UpdateCount(".mp3", 1, 10, nullptr);
    table.InsertGroup(2, typeUnchecked);
    table.UpdateCount(".avi", 2, 20, nullptr);
    table.InsertGroup(10, typeUnchecked);
    table.UpdateCount(".TXT", 3, 30, nullptr);
    EXPECT_EQ((std::vector<std::string>{"GROUP-10", "GROUP-2", ".TXT", ".avi", ".mp3"}), Keys(table));
    EXPECT_TRUE(table.updated);
}

TEST(FileTypeTableTest, AKnownKeyGetsItsCountReplacedAndOnlyNewExtensions)
{
    FileTypeTable table;
    VelmorStringArray first = Extensions({".avi", ""});
    table.UpdateCount("GROUP-1", 2, 100, &first);
    // The second list repeats .avi and adds .mkv, so a merge must keep the two known entries in
    // place, skip the repeat and append one.
    VelmorStringArray second = Extensions({".mkv", ".avi"});
    // Keys are looked up without regard to case.
    table.UpdateCount("group-1", 5, 700, &second);
    ASSERT_EQ(1, table.Count());
    // The new figures replace the old ones: 5 and not 2 + 5, 700 and not 100 + 700.
    EXPECT_EQ(5, table.Row(0)->count);
    EXPECT_EQ(700, table.Row(0)->size);
    // The empty extension is shown as (none), in the place where it was first added.
    EXPECT_EQ(".avi, (none), .mkv", std::string(table.CellText(0, 3).GetString()));
    EXPECT_EQ("All Videos", std::string(table.CellText(0, 0).GetString()));
    EXPECT_EQ(0, table.ImageOf(0));

    // A key of 20 characters is cut to 19 and is then not found by its full key.
    table.UpdateCount(".abcdefghijklmnopqrs", 1, 1, nullptr);
    // The cut key is in row 1, since the group row stays ahead of it.
    EXPECT_EQ(".abcdefghijklmnopqr", std::string(table.GetKey(1).GetString()));
    EXPECT_EQ(nullptr, table.Find(".abcdefghijklmnopqrs"));
}

// The group's own row becomes typeChecked, while its extensions get typeCheckedByGroup, a separate
// state with its own picture. The .txt row is outside group 1 and shows that the mark does not
// spread to every row.
TEST(FileTypeTableTest, CheckingAGroupMarksItsExtensionsAndUncheckingClearsThem)
{
    FileTypeTable table;
    table.InsertGroup(1, typeUnchecked);
    table.UpdateCount(".avi", 1, 1, nullptr);
    table.UpdateCount(".mkv", 1, 1, nullptr);
    table.UpdateCount(".txt", 1, 1, nullptr);
    table.UpdateChecked("GROUP-1", typeChecked);
    EXPECT_EQ(typeChecked, table.Find("GROUP-1")->checkState);
    EXPECT_EQ(typeCheckedByGroup, table.Find(".avi")->checkState);
    EXPECT_EQ(typeCheckedByGroup, table.Find(".mkv")->checkState);
    EXPECT_EQ(typeUnchecked, table.Find(".txt")->checkState);
    // Row 1 is .avi, directly after the group row, and picture 2 stands for a check that came from
    // the group.
    EXPECT_EQ(2, table.ImageOf(1));

    table.UpdateChecked("GROUP-1", typeUnchecked);
    EXPECT_EQ(typeUnchecked, table.Find(".avi")->checkState);
    // Earlier calls have already raised the flag, so it is lowered by hand here. Otherwise the
    // next check could not show that an unknown key leaves it alone.
    table.updated = false;
    table.UpdateChecked(".nothing", typeChecked);
    EXPECT_FALSE(table.updated);
}

// An extension without a known description is shown as the key followed by File, and its
// extensions column repeats the key. Column 4, row 1 and row -1 lie outside the table and give
// empty texts, or -1 for the picture, so callers need no range check of their own.
TEST(FileTypeTableTest, CellTextsForKnownAndUnknownTypes)
{
    FileTypeTable table;
    table.UpdateCount(".xyz", 12, 2048, nullptr);
    EXPECT_EQ(".xyz File", std::string(table.CellText(0, 0).GetString()));
    EXPECT_EQ("12", std::string(table.CellText(0, 1).GetString()));
    EXPECT_EQ(".xyz", std::string(table.CellText(0, 3).GetString()));
    EXPECT_EQ("", std::string(table.CellText(0, 4).GetString()));
    EXPECT_EQ("", std::string(table.CellText(1, 0).GetString()));
    EXPECT_EQ(-1, table.ImageOf(1));
    EXPECT_EQ("", std::string(table.GetKey(-1).GetString()));
}

// The direction turns the order inside the groups and inside the extensions, but never moves an
// extension above a group. By count ascending, GROUP-1 with 4 still stands before .mp3 with 1.
TEST(FileTypeTableTest, GroupRowsStayFirstInEveryColumnAndDirection)
{
    struct Case {
        int column;
        bool ascending;
        std::vector<std::string> keys;
    };
    // Column 0 does not follow the keys: ascending gives .txt, .mp3, .avi, the reverse of their
    // key order. Columns 1 and 2 follow the numbers set below, for example sizes 100, 200 and 300
    // for the same three rows.
    const Case cases[] = {
        {0, true, {"GROUP-2", "GROUP-1", ".txt", ".mp3", ".avi"}},
        {0, false, {"GROUP-1", "GROUP-2", ".avi", ".mp3", ".txt"}},
        {1, true, {"GROUP-2", "GROUP-1", ".mp3", ".avi", ".txt"}},
        {1, false, {"GROUP-1", "GROUP-2", ".txt", ".avi", ".mp3"}},
        {2, true, {"GROUP-2", "GROUP-1", ".txt", ".mp3", ".avi"}},
        {2, false, {"GROUP-1", "GROUP-2", ".avi", ".mp3", ".txt"}},
    };
    for (const Case& c : cases) {
        // Each case builds a new table, so its result cannot depend on the order left by the sort
        // before it.
        FileTypeTable table;
        table.UpdateCount(".avi", 2, 300, nullptr);
        table.UpdateCount(".mp3", 1, 200, nullptr);
        table.UpdateCount(".txt", 3, 100, nullptr);
        VelmorStringArray none(4, 25);
        // The groups are created through UpdateCount, with an empty extension list, because they
        // need counts and sizes to sort by and InsertGroup takes none.
        table.UpdateCount("GROUP-1", 4, 600, &none);
        table.UpdateCount("GROUP-2", 1, 50, &none);
        table.Sort(c.column, c.ascending, 0);
        EXPECT_EQ(c.keys, Keys(table)) << "column " << c.column << " ascending " << c.ascending;
    }
}

TEST(FileTypeTableTest, CheckedGroupKeysForASyncFolder)
{
    FileTypeTable table;
    table.InsertGroup(5, typeChecked);
    table.InsertGroup(1, typeUnchecked);
    table.InsertGroup(13, typeUnchecked);
    // GROUP-1 is a prefix of GROUP-13 and so comes first, leaving GROUP-13 in row 1 and GROUP-5 in
    // row 2. The toggle checks GROUP-13, and the returned keys then follow row order, not the
    // order in which the groups were added or checked.
    EXPECT_TRUE(table.ToggleRow(1));  // GROUP-13 in byte order
    EXPECT_FALSE(table.ToggleRow(7));
    EXPECT_EQ((std::vector<std::string>{"GROUP-13", "GROUP-5"}), table.CheckedGroupKeys());
}

// Adding a name twice keeps both rows. SetState returns the index of the row it changed, or -1
// when no name matches exactly, so b.txt finds row 0 and B.TXT finds nothing.
TEST(SelectedFileRowsTest, RowsStatesAndSorting)
{
    SelectedFileRows rows;
    rows.Add("b.txt", 5, fileIncluded);
    rows.Add("A.txt", 5000, fileNotInList);
    rows.Add("b.txt", 7, fileIncluded);
    // Only the first row of the name changes, and names compare with their case.
    EXPECT_EQ(0, rows.SetState("b.txt", fileExcluded));
    EXPECT_EQ(-1, rows.SetState("B.TXT", fileExcluded));
    EXPECT_EQ(2, rows.ImageOf(0));
    EXPECT_EQ(0, rows.ImageOf(1));
    EXPECT_EQ(1, rows.ImageOf(2));
    EXPECT_EQ("", std::string(rows.GetFilename(3).GetString()));
    EXPECT_EQ("", std::string(rows.CellText(3, 0).GetString()));

    rows.Sort(0, true, 0);
    EXPECT_EQ("A.txt", std::string(rows.GetFilename(0).GetString()));
    // Largest first; the two rows of one name keep apart by size.
    rows.Sort(1, false, 0);
    EXPECT_EQ("A.txt", std::string(rows.GetFilename(0).GetString()));
    EXPECT_EQ(1, rows.ImageOf(1)) << "the 7-byte b.txt";
    EXPECT_EQ(2, rows.ImageOf(2)) << "the 5-byte b.txt";
}

// Picture 3 is shared by the states in which something other than the file's own entry keeps it
// out, such as a wildcard, its type or its parent. A value outside the enumeration falls back to
// 0.
TEST(SelectedFileRowsTest, IncludeStatesShowTheirPictures)
{
    const std::pair<BackupFileIncludeState, int> cases[] = {
        {fileIncluded, 1},         {fileFolderNotIncluded, 3},
        {fileNotInList, 0},        {fileExcluded, 2},
        {fileWildcardExcluded, 3}, {fileTypeExcluded, 3},
        {fileParentExcluded, 3},   {static_cast<BackupFileIncludeState>(42), 0},
    };
    for (const auto& [state, slot] : cases) {
        EXPECT_EQ(slot, SelectedFileRows::IconIndexForFile(state)) << state;
    }
}

TEST(SelectionTreeImagesTest, CheckStatesPickTheirCheckBoxSlot)
{
    // The position in this array is the check state and the value is the picture slot. The slots
    // do not run in state order: state 2 uses slot 8 and state 3 uses slot 2, while states 8 and 9
    // share slot 5. Reordering either the states or the pictures breaks the mapping.
    const int expected[] = {0, 1, 8, 2, 6, 3, 7, 4, 5, 5, 0};
    for (int state = 0; state <= 10; ++state) {
        EXPECT_EQ(expected[state], SelectionTreeImages::SlotForCheckState(static_cast<BackupNodeCheckState>(state)))
            << state;
    }
}

// Two 16 by 16 pictures are placed side by side, 16 + 16 = 32 wide, with one transparent row above
// and one below, 16 + 2 = 18 high. A source pixel therefore moves down by one, and one from the
// second picture also moves right by 16.
TEST(SelectionTreeImagesTest, CompositeKeepsBothHalvesAndTransparentBorderRows)
{
    wxImage red(16, 16);
    red.SetRGB(wxRect(0, 0, 16, 16), 255, 0, 0);
    red.InitAlpha();
    wxImage masked(16, 16);
    masked.SetRGB(wxRect(0, 0, 16, 16), 0, 0, 255);
    // One pixel gets the mask colour. From 0,0 in the source it lands at 16,1 in the composite,
    // which is where its transparency is checked.
    masked.SetRGB(wxRect(0, 0, 1, 1), 1, 2, 3);
    masked.SetMaskColour(1, 2, 3);
    wxImage composite = SelectionTreeImages::Compose(red, masked);
    ASSERT_EQ(32, composite.GetWidth());
    ASSERT_EQ(18, composite.GetHeight());
    for (int x = 0; x < 32; ++x) {
        EXPECT_EQ(0, composite.GetAlpha(x, 0));
        EXPECT_EQ(0, composite.GetAlpha(x, 17));
    }
    EXPECT_EQ(255, composite.GetRed(3, 5));
    EXPECT_EQ(255, composite.GetAlpha(3, 5));
    EXPECT_EQ(255, composite.GetBlue(20, 5));
    // The masked pixel of the folder half is transparent.
    EXPECT_EQ(0, composite.GetAlpha(16, 1));
    // A source with neither alpha nor mask leaves its half transparent.
    wxImage plain(16, 16);
    EXPECT_EQ(0, SelectionTreeImages::Compose(plain, red).GetAlpha(4, 4));
}

TEST(AdvancedOptionsTextTest, WildcardLinesSplitAtEveryLineBreak)
{
    struct Case {
        const char* text;
        int platform;
        std::vector<std::string> wildcards;
    };
    // Carriage return and line feed both end a line, in either order, and the empty pieces between
    // them are dropped, so a blank line adds no wildcard. Spaces around a wildcard are kept.
    // Platform 0 turns slashes into backslashes, while platform 2 leaves them.
    const Case cases[] = {
        {"a\r\n\r\n*.tmp", 2, {"a", "*.tmp"}},
        {"a\n\r*.tmp\r", 2, {"a", "*.tmp"}},
        {"logs/old\n a ", 0, {"logs\\old", " a "}},
        {"logs/old", 2, {"logs/old"}},
        {"", 2, {}},
    };
    for (const Case& c : cases) {
        // The array comes back as an owned pointer, so it is held until the comparison is done and
        // then freed.
        std::unique_ptr<VelmorStringArray> wildcards(SplitWildcardText(c.text, c.platform));
        EXPECT_EQ(c.wildcards, Strings(wildcards.get())) << c.text;
    }
}

TEST(BackupSelectionPanelMappingTest, ChoiceIndexesAndIncludeTypes)
{
    const std::pair<int, IncludeTypeSetting> pairs[] = {
        {0, IncludeAllFiles}, {1, IncludeListedTypes}, {2, ExcludeListedTypes}, {3, IncludeListedFiles}};
    for (const auto& [index, setting] : pairs) {
        EXPECT_EQ(index, IncludeTypeToChoiceIndex(setting));
        EXPECT_EQ(setting, ChoiceIndexToIncludeType(index));
    }
    // IncludeNoOwnFiles has no entry in the choice. It maps to -1, which is also what wxWidgets
    // uses for no selection, and -1 maps back to it.
    EXPECT_EQ(-1, IncludeTypeToChoiceIndex(IncludeNoOwnFiles));
    EXPECT_EQ(IncludeNoOwnFiles, ChoiceIndexToIncludeType(-1));
}

// The job belongs to the disk without a target, yet both other disks are found: the search goes
// from the job up to the settings and then through all disks there. The disk without a target is
// skipped and adds no empty path.
TEST(SelectionMountPathsTest, EveryDiskWithANetworkDriveTargetOfThisPlatformIsKeptOut)
{
    GlobalConfig settings;
    auto* mounted = new BucketConfig;
    // The target is stored per platform, so it is set for the platform the test runs on; one set
    // for another platform would not belong in the list.
    mounted->networkDrive.Set(GetPlatform(), CStr("/mnt/disk-one"));
    auto* unmounted = new BucketConfig;
    auto* alsoMounted = new BucketConfig;
    alsoMounted->networkDrive.Set(GetPlatform(), CStr("/mnt/disk-three"));
    settings.AddBucketConfig(mounted);
    settings.AddBucketConfig(unmounted);
    settings.AddBucketConfig(alsoMounted);
    auto* job = new BackupJobConfig;
    unmounted->AddBackupJobConfig(job);
    std::unique_ptr<VelmorStringArray> paths(CVMBackupSelectionDialog::GetMountPaths(job));
    EXPECT_EQ((std::vector<std::string>{"/mnt/disk-one", "/mnt/disk-three"}), Strings(paths.get()));

    // A job outside any settings tree has no disks to keep out.
    BackupJobConfig loose;
    std::unique_ptr<VelmorStringArray> none(CVMBackupSelectionDialog::GetMountPaths(&loose));
    // A job without settings yields an empty array and not a null pointer, so the count can be
    // read directly.
    EXPECT_EQ(0, none->Count());
}
