// The monitor's settings store: the file's exact bytes, reading it back (duplicates, a root in
// another case, bad files), the value forms, the safe replacement of the file, and the window
// and column-width decisions.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "CVMConfiguration.h"
#include "FoundationTestUtil.h"
#include "VelmorDebug.h"

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

namespace {

// Ends without a line break, so each expected text adds its own "\n" after it.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

// Lists the pairs in the store's order, so comparing two results checks the order as well as names
// and values.
std::vector<std::pair<std::string, std::string>> PairsOf(const GenericConfiguration& store)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < store.Count(); ++i) {
        pairs.emplace_back(store.GetAt(i)->name.GetString(), store.GetAt(i)->value.GetString());
    }
    return pairs;
}

}  // namespace

TEST(CVMConfigurationTest, WritesTheFileFormatExactly)
{
    TempDir folder;
    std::string path = folder / "corvane-monitor-settings.xml";

    // Without pairs the closing tag follows the opening one directly. With pairs, each pair and
    // the closing tag start on a new line, as the second expected text shows.
    CVMConfiguration empty;
    ASSERT_TRUE(empty.SaveSettingsFile(path.c_str()));
    EXPECT_EQ(ReadFile(path), std::string(kDeclaration) + "\n<MonitorConfiguration></MonitorConfiguration>");

    CVMConfiguration store;
    store.SaveSettingSize("monitor.size", wxSize(800, 600));
    store.SaveSettingPoint("monitor.position", wxPoint(-20, 35));
    store.SaveSetting("gateway.username", "ann@example.com");
    store.SaveIntSetting("updater.skip", -7);
    store.SaveSetting("prompt.nobackup", "");
    // Covers the five characters XML gives a meaning to: <, &, and both quotes are written as
    // entities, while > stays as it is.
    store.SaveSetting("gateway.domain", "a<b & \"c\" 'd' >");
    store.SaveSetting("monitor.size", "1024,768");  // replaced in place, not moved to the rear
    ASSERT_TRUE(store.SaveSettingsFile(path.c_str()));
    EXPECT_EQ(ReadFile(path), std::string(kDeclaration) +
                                  "\n<MonitorConfiguration>"
                                  "\n<monitor.size>1024,768</monitor.size>"
                                  "\n<monitor.position>-20,35</monitor.position>"
                                  "\n<gateway.username>ann@example.com</gateway.username>"
                                  "\n<updater.skip>-7</updater.skip>"
                                  "\n<prompt.nobackup></prompt.nobackup>"
                                  "\n<gateway.domain>a&lt;b &amp; &quot;c&quot; &apos;d&apos; ></gateway.domain>"
                                  "\n</MonitorConfiguration>");
}

TEST(CVMConfigurationTest, ReadsTheFileBackInItsOrder)
{
    TempDir folder;
    std::string path = folder / "settings.xml";
    // Duplicates keep the later value at the place of the first; the root's case does not
    // matter; attributes and deeper elements are ignored; an element without text is empty.
    ASSERT_TRUE(WriteFile(path, std::string(kDeclaration) + "\n<monitorCONFIGURATION>"
                                                            "\n<b>1</b>"
                                                            "\n<a x=\"attribute\">first</a>"
                                                            "\n<empty/>"
                                                            "\n<c>3</c>"
                                                            "\n<a>second</a>"
                                                            "\n</monitorCONFIGURATION>"));
    CVMConfiguration store;
    // Loading merges into what the store already holds. "kept" is not in the file and survives;
    // "c" is in both, so it takes the file's 3 but keeps its second place. The new names b, a and
    // empty follow in the file's order.
    store.SaveSetting("kept", "before");
    store.SaveSetting("c", "old");
    store.LoadSettingsFile(path.c_str());
    std::vector<std::pair<std::string, std::string>> expected = {
        {"kept", "before"}, {"c", "3"}, {"b", "1"}, {"a", "second"}, {"empty", ""}};
    EXPECT_EQ(PairsOf(store), expected);
    // Names are compared exactly.
    EXPECT_EQ(std::string(store.GetSetting("A", "none")), "none");
}

TEST(CVMConfigurationTest, RoundTripsValuesXmlCannotCarryPlainly)
{
    TempDir folder;
    std::string path = folder / "settings.xml";
    // XML 1.0 has no way to write most control characters, not even as references, and a lone byte
    // e9 is not valid UTF-8, yet both must come back byte for byte. The "utf8" value is split into
    // two literals because an e directly after \x9f would be taken as one more hex digit.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"lines", "one\ntwo\n\tthree"},
        {"control", std::string("bell\x07 and \x01")},
        {"notUtf8", std::string("caf\xe9")},
        {"utf8", "Stra\xc3\x9f"
                 "e \xe2\x82\xac"},
        {"markup", "<MonitorConfiguration>&amp;</x>]]>"},
    };
    CVMConfiguration store;
    for (const auto& value : values) {
        store.SaveSetting(value.first.c_str(), value.second.c_str());
    }
    ASSERT_TRUE(store.SaveSettingsFile(path.c_str()));
    CVMConfiguration loaded;
    loaded.LoadSettingsFile(path.c_str());
    // The loaded store started empty, so equality also shows that no pair was added or dropped.
    EXPECT_EQ(PairsOf(loaded), values);
}

TEST(CVMConfigurationTest, BadFilesLeaveTheStoreAsItWas)
{
    TempDir folder;
    struct Case {
        const char* what;
        std::string text;
    };
    // The first two files hold a complete <a>1</a>. Loading is all or nothing, so even that pair
    // must not reach the store when the rest of the file is cut or the root is a different one.
    const std::vector<Case> cases = {
        {"cut short", std::string(kDeclaration) + "\n<MonitorConfiguration>\n<a>1</a>\n<b>2"},
        {"another root", std::string(kDeclaration) + "\n<configuration>\n<a>1</a>\n</configuration>"},
        {"not XML", "a=1\nb=2\n"},
        {"empty", ""},
        {"NUL inside", std::string(kDeclaration) + "\n<MonitorConfiguration>\n<a>1\0</a>\n</MonitorConfiguration>"},
    };
    for (const Case& bad : cases) {
        std::string path = folder / "bad.xml";
        ASSERT_TRUE(WriteFile(path, bad.text));
        CVMConfiguration store;
        // The name "a" is also used in the files: a partly applied load would show up as 1 in
        // place of "mine".
        store.SaveSetting("a", "mine");
        store.LoadSettingsFile(path.c_str());
        EXPECT_EQ(PairsOf(store), (std::vector<std::pair<std::string, std::string>>{{"a", "mine"}})) << bad.what;
    }
    CVMConfiguration store;
    // A missing file is no error for the caller: the call returns and the store stays empty.
    store.LoadSettingsFile((folder / "missing.xml").c_str());
    EXPECT_EQ(store.Count(), 0);
}

TEST(CVMConfigurationTest, ValueForms)
{
    CVMConfiguration store;
    store.SaveSetting("empty", "");
    store.SaveSetting("spaced", "  42abc");
    store.SaveSetting("word", "many");
    store.SaveSetting("huge", "99999999999");
    store.SaveSetting("pair", "12,-5");
    store.SaveSetting("pairOfWords", "wide,tall");
    store.SaveSetting("noComma", "640x480");
    store.SaveSetting("halfPair", ",9");

    // An empty stored value is a value, not an absent one.
    EXPECT_EQ(std::string(store.GetSetting("empty", "default")), "");
    EXPECT_EQ(std::string(store.GetSetting("absent", "default")), "default");
    // A null default comes back as an empty text, so callers need no null check.
    EXPECT_EQ(std::string(store.GetSetting("absent", nullptr)), "");

    struct IntCase {
        const char* name;
        int expected;
    };
    // Leading spaces are skipped and reading stops at the first character that does not fit: "
    // 42abc" gives 42 and "12,-5" gives 12. Text without digits gives 0, and a number too large is
    // held at 2147483647. The default of -3 is used only for the absent name, not for the empty
    // value.
    for (const IntCase& c : std::vector<IntCase>{
             {"empty", 0}, {"spaced", 42}, {"word", 0}, {"huge", 2147483647}, {"pair", 12}, {"absent", -3}}) {
        EXPECT_EQ(store.GetIntSetting(c.name, -3), c.expected) << c.name;
    }

    struct SizeCase {
        const char* name;
        wxSize expected;
    };
    // The comma decides. With one, each side is read as an integer and a side without digits
    // becomes 0, so ",9" gives (0, 9) and "wide,tall" gives (0, 0). Without one the default is
    // returned, also for the empty value, which GetIntSetting reads as 0.
    for (const SizeCase& c : std::vector<SizeCase>{{"pair", wxSize(12, -5)},
                                                   {"pairOfWords", wxSize(0, 0)},
                                                   {"noComma", wxSize(7, 8)},
                                                   {"empty", wxSize(7, 8)},
                                                   {"halfPair", wxSize(0, 9)},
                                                   {"absent", wxSize(7, 8)}}) {
        EXPECT_EQ(store.GetSettingSize(c.name, wxSize(7, 8)), c.expected) << c.name;
        // Points follow the same rules as sizes. Both defaults are 7 and 8, so one expected value
        // serves for the two calls.
        EXPECT_EQ(store.GetSettingPoint(c.name, wxPoint(7, 8)), wxPoint(c.expected.x, c.expected.y)) << c.name;
    }
}

TEST(CVMConfigurationTest, ReplacesTheFileSafely)
{
    TempDir folder;
    std::string path = folder / "settings.xml";
    ASSERT_TRUE(WriteFile(path, "old content"));
    CVMConfiguration store;
    store.SaveSetting("a", "1");
    ASSERT_TRUE(store.SaveSettingsFile(path.c_str()));
    EXPECT_EQ(ReadFile(path),
              std::string(kDeclaration) + "\n<MonitorConfiguration>\n<a>1</a>\n</MonitorConfiguration>");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(testutil::SortedEntries(folder.Path()), std::vector<std::string>{"settings.xml"});

    // A folder that does not exist is not made; the save fails and the store keeps its pairs.
    std::string unmade = folder / "no-such-folder/settings.xml";
    // The failure is reported through the return value, and the pair is still in memory for a
    // later attempt.
    EXPECT_FALSE(store.SaveSettingsFile(unmade.c_str()));
    struct stat info;
    EXPECT_NE(stat((folder / "no-such-folder").c_str(), &info), 0);
    EXPECT_EQ(store.Count(), 1);
}

TEST(CVMConfigurationTest, NamesThatCannotBeTagsAreLeftOutSoTheFileStaysReadable)
{
    TempDir folder;
    std::string path = folder / "settings.xml";
    CVMConfiguration store;
    store.SaveSetting("good.name", "kept");
    // One tag that cannot be parsed would make the whole file unreadable, and a bad file is
    // ignored as a whole at loading, so every setting would be lost. The rule is narrower than
    // XML's own: "ns:name" and the accented name are legal XML names but are left out too.
    for (const char* bad : {"", "1starts.with.digit", "has space", "a<b", "ns:name", "caf\xc3\xa9", "-dash"}) {
        store.SaveSetting(bad, "lost");
    }
    // A leading underscore is accepted, and so are hyphens, dots and digits after the first
    // character.
    store.SaveSetting("_also-good.2", "kept too");
    ASSERT_TRUE(store.SaveSettingsFile(path.c_str()));
    CVMConfiguration loaded;
    loaded.LoadSettingsFile(path.c_str());
    std::vector<std::pair<std::string, std::string>> expected = {{"good.name", "kept"}, {"_also-good.2", "kept too"}};
    EXPECT_EQ(PairsOf(loaded), expected);
}

TEST(CVMConfigurationTest, RelativeNamesResolveToThePerUserFolder)
{
    TempDir home;
    TempDir workingFolder;
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    std::string previousHome = getenv("HOME") != nullptr ? getenv("HOME") : "";
    char previousFolder[4096];
    ASSERT_NE(getcwd(previousFolder, sizeof(previousFolder)), nullptr);
    // The lookup depends on HOME and on the current folder. Both belong to the whole process, so
    // they are put back at the end for the tests that follow.
    setenv("HOME", home.Path().c_str(), 1);
    ASSERT_EQ(chdir(workingFolder.Path().c_str()), 0);

    CVMConfiguration store;
    store.SaveSetting("a", "1");
    // The per-user folder is not made by the store.
    EXPECT_FALSE(store.SaveSettingsFile(kMonitorSettingsFileName));
    ASSERT_EQ(mkdir((home / ".corvane").c_str(), 0700), 0);
    EXPECT_TRUE(store.SaveSettingsFile(kMonitorSettingsFileName));
    EXPECT_NE(ReadFile(home / ".corvane/corvane-monitor-settings.xml").find("<a>1</a>"), std::string::npos);
    // A file in the program's folder wins over the per-user one.
    ASSERT_TRUE(
        WriteFile(workingFolder / kMonitorSettingsFileName,
                  std::string(kDeclaration) + "\n<MonitorConfiguration>\n<a>portable</a>\n</MonitorConfiguration>"));
    CVMConfiguration loaded;
    loaded.LoadSettingsFile(kMonitorSettingsFileName);
    // The per-user file holds 1 and the one in the working folder "portable", so the value tells
    // which of them was read.
    EXPECT_EQ(std::string(loaded.GetSetting("a", nullptr)), "portable");

    // Leaves the temporary working folder before its TempDir object goes out of scope.
    EXPECT_EQ(chdir(previousFolder), 0);
    setenv("HOME", previousHome.c_str(), 1);
}

TEST(CVMConfigurationTest, ColumnWidths)
{
    struct Case {
        const char* value;
        int columns;
        std::vector<int> expected;
    };
    // The result never has more entries than there are columns: five widths for three columns give
    // {10, 20, 30}, and no columns give an empty list. A comma at the end adds no entry. Negative
    // numbers and words become 0, which holds their place so that the 7 in "-4,x,7" still belongs
    // to column 2.
    const std::vector<Case> cases = {
        {"100,200,300", 3, {100, 200, 300}},
        {"100,,300", 3, {100}},  // the walk ends at the first empty piece
        {"0,200", 2, {0, 200}},  // 0 keeps column 0 and still sets column 1
        {"10,20,30,40,50", 3, {10, 20, 30}},
        {"100,200,", 5, {100, 200}},
        {"", 3, {}},
        {",5", 2, {}},
        {"-4,x,7", 3, {0, 0, 7}},
        {"100,200", 0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CVMConfiguration::ColumnWidthsToApply(c.value, c.columns), c.expected) << c.value;
    }
    // Writing keeps a 0 in the middle, so the widths after it stay with their columns.
    EXPECT_EQ(std::string(CVMConfiguration::FormatColumnWidths({120, 0, 33})), "120,0,33");
    EXPECT_EQ(std::string(CVMConfiguration::FormatColumnWidths({})), "");
}

TEST(CVMConfigurationTest, WindowPlacement)
{
    // One display at (0, 0), 1280 by 1024.
    auto onDisplay = [](const wxPoint& p) { return p.x >= 0 && p.y >= 0 && p.x < 1280 && p.y < 1024; };
    struct Case {
        const char* what;
        wxSize size;
        wxPoint position;
        wxPoint current;
        bool setSize;
        bool move;
        bool centre;
    };
    // Centring is the last resort, for a window that is not moved and whose current position is on
    // no display. The stored (5000, 40) lies beyond 1280 and is rejected: a window now at (5, 5)
    // then stays there, while one at (-900, 5) is centred.
    const std::vector<Case> cases = {
        {"both stored", wxSize(500, 400), wxPoint(30, 40), wxPoint(5, 5), true, true, false},
        {"zero size is no size", wxSize(0, 0), wxPoint(30, 40), wxPoint(5, 5), false, true, false},
        {"0,0 is no position", wxSize(500, 400), wxPoint(0, 0), wxPoint(5, 5), true, false, false},
        {"off screen, current on", wxSize(0, 0), wxPoint(5000, 40), wxPoint(5, 5), false, false, false},
        {"off screen, current off", wxSize(0, 0), wxPoint(5000, 40), wxPoint(-900, 5), false, false, true},
        {"nothing stored, current off", wxSize(0, 0), wxPoint(0, 0), wxPoint(3000, 3000), false, false, true},
    };
    for (const Case& c : cases) {
        CVMWindowPlacement placement = CVMConfiguration::PlanWindowPlacement(c.size, c.position, c.current, onDisplay);
        EXPECT_EQ(placement.setSize, c.setSize) << c.what;
        EXPECT_EQ(placement.move, c.move) << c.what;
        EXPECT_EQ(placement.centre, c.centre) << c.what;
        // The size and the position count only when their flag is set, so they are not compared
        // otherwise.
        if (placement.setSize) {
            EXPECT_EQ(placement.size, c.size) << c.what;
        }
        if (placement.move) {
            EXPECT_EQ(placement.position, c.position) << c.what;
        }
    }
}

// A monitor killed while it saves its settings leaves the previous file or the new one, never a
// cut one that would lose every setting at the next start.
TEST(CVMConfigurationTest, KilledWhileSavingLosesNothing)
{
    TempDir folder;
    std::string path = folder / "corvane-monitor-settings.xml";
    // Each pair takes a little over 100 bytes in the file, so a save writes about 300,000 bytes,
    // which gives the kill a good chance to land in the middle of one.
    const int kPairs = 3000;
    srand(static_cast<unsigned>(time(nullptr)));
    for (int round = 0; round < 8; ++round) {
        // The child sends one byte through this pipe after each finished save, which lets the
        // parent time the kill.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // With its own read end closed, the child is stopped by its next write if the parent
            // goes away, and the endless loop does not run on.
            close(ready[0]);
            CVMConfiguration store;
            for (int i = 0; i < kPairs; ++i) {
                CStr name;
                name.Format("window%d.size", i);
                store.SaveSetting(name, "a value long enough to make the file take a while to write, 1234567890");
            }
            for (int save = 1;; ++save) {
                // The number of the save goes into the file itself, so the parent can tell which
                // save it finds there.
                store.SaveIntSetting("save", save);
                if (!store.SaveSettingsFile(path.c_str()) || write(ready[1], "s", 1) != 1) {
                    // _exit ends the child at once, without running destructors or the remaining
                    // tests in this copy of the process.
                    _exit(1);
                }
            }
        }
        // Without this the parent would hold a write end itself, and the read below would wait
        // forever if the child died early instead of seeing the end of the pipe.
        close(ready[1]);
        // The kill comes during one of the first few saves after the first finished one.
        int savesBeforeKill = 1 + rand() % 3;
        char byte = 0;
        int saves = 0;
        // Also ends when the child exits by itself; saves is then too small and the assertion
        // below reports it.
        while (saves < savesBeforeKill && read(ready[0], &byte, 1) == 1) {
            ++saves;
        }
        kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure that the child is gone, so nothing is still writing when the file is
        // read.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(ready[0]);
        ASSERT_EQ(saves, savesBeforeKill) << "the child failed before the kill";

        CVMConfiguration loaded;
        loaded.LoadSettingsFile(path.c_str());
        // The 3000 window pairs and "save" make 3001. A cut file would be ignored at loading and
        // give 0.
        EXPECT_EQ(loaded.Count(), kPairs + 1) << "round " << round;
        // Not an exact match, because the child may finish further saves between its last counted
        // byte and the kill: after 2 bytes the file may hold save 2, 3 or a later one.
        EXPECT_GE(loaded.GetIntSetting("save", 0), saves) << "round " << round;
        // Only the file itself is left: the cut temporary of the killed save goes at the next save.
        CVMConfiguration next;
        next.SaveSetting("a", "1");
        ASSERT_TRUE(next.SaveSettingsFile(path.c_str()));
        EXPECT_EQ(testutil::SortedEntries(folder.Path()), std::vector<std::string>{"corvane-monitor-settings.xml"});
    }
}

// A save that cannot be written whole (a full disk, here a file-size limit in a child process)
// leaves the previous file as it was and reports the failure.
TEST(CVMConfigurationTest, SaveThatCannotFinishKeepsThePreviousFile)
{
    TempDir folder;
    std::string path = folder / "corvane-monitor-settings.xml";
    CVMConfiguration previous;
    previous.SaveSetting("gateway.username", "ann@example.com");
    ASSERT_TRUE(previous.SaveSettingsFile(path.c_str()));
    std::string before = ReadFile(path);

    // The limit is set in a child because it applies to a whole process, and a lowered hard limit
    // cannot be raised again without special rights.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
        // Each of the 2000 pairs takes at least 38 bytes in the file, more than 76,000 in all, so
        // the save is sure to run into the limit of 16384 bytes.
        struct rlimit limit = {16384, 16384};
        setrlimit(RLIMIT_FSIZE, &limit);
        CVMConfiguration store;
        for (int i = 0; i < 2000; ++i) {
            CStr name;
            name.Format("window%d.size", i);
            store.SaveSetting(name, "1024,768");
        }
        // The exit code is turned round: 0 means that the save reported its failure, which is what
        // the parent expects.
        _exit(store.SaveSettingsFile(path.c_str()) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WIFEXITED comes first because a child ended by a signal has no exit code to look at.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save reported success";
    EXPECT_EQ(ReadFile(path), before);
    CVMConfiguration loaded;
    loaded.LoadSettingsFile(path.c_str());
    EXPECT_EQ(std::string(loaded.GetSetting("gateway.username", nullptr)), "ann@example.com");
}
