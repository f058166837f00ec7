// The rules of a backup folder and its walk, on one real folder tree in a temporary folder:
// every configuration is checked by the exact set of (entry, state) pairs that a walk reports.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BackupDirectorySearch.h"
#include "CVConfiguration.h"
#include "FoundationTestUtil.h"
#include "VelmorFileTypes.h"
#include "VelmorPortUnix.h"
#include "VelmorStringArray.h"

using testutil::TempDir;

namespace {

// Builds a real folder tree, walks it under many configurations and compares what the walk reports
// with an exact expected set. Fixture creates the tree that kTree describes, Recorder turns each
// callback into a line such as "F sub/s.txt 3", and Expected derives the wanted lines from kTree
// and a short list of changes. A new entry in the tree therefore affects every test that compares
// whole sets. The last test needs no tree and calls ShouldExclude directly.
const char kNewlineName[] = "nl\nname.txt";
// The bytes 0xff and 0xfe cannot occur in UTF-8, so this name shows that names are handled as raw
// bytes. The dot also ends the hex escape; a hex digit in its place would be read as part of it.
const char kBinaryName[] = "\xff\xfe.bin";

// Every entry of the fixture below the backup folder: "F path" for files, "D path" for folders.
// "link" (a link to sub) and "pipe" (a FIFO) are left out: ordinary walks do not list them.
const std::vector<std::string> kTree = {
    "F a.txt",
    "F b.TMP",
    "F c.tmp",
    "F README",
    "F photo.JPG",
    "F song.mp3",
    "F notes.odt",
    "F x.txt",
    "F weird*name.txt",
    "F weirdXname.txt",
    "F q?.txt",
    "F [x].txt",
    std::string("F ") + kNewlineName,
    std::string("F ") + kBinaryName,
    "D logs",
    "F logs/l.log",
    "D sub",
    "F sub/s.txt",
    "D sub/logs",
    "F sub/logs/deep.log",
    "D sub/cache",
    "F sub/cache/c.bin",
    "D mnt",
    "F mnt/m.txt",
    "D mnt/inner",
    "F mnt/inner/i.txt",
};

// Each test makes its own tree. The folders created here must agree with the "D" entries of kTree,
// because those entries are not used to create anything.
class Fixture {
public:
    Fixture()
    {
        // The backup folder is a sub-folder of the temporary one, so that a test can name a real
        // folder outside it.
        dir = temp / "d";
        // mkdir creates one level at a time, so parents come before their children; the empty
        // string creates the backup folder itself.
        for (const char* folder : {"", "/logs", "/sub", "/sub/logs", "/sub/cache", "/mnt", "/mnt/inner"}) {
            EXPECT_EQ(0, mkdir((dir + folder).c_str(), 0755)) << folder;
        }
        // Folders already exist at this point, so just the "F" entries are written, with one byte
        // each. substr(2) drops the kind and the space.
        for (const std::string& entry : kTree) {
            if (entry[0] == 'F') {
                EXPECT_TRUE(testutil::WriteFile(dir + "/" + entry.substr(2), "x")) << entry;
            }
        }
        // The target is relative to the folder holding the link. A walk that followed it would
        // report the files of sub a second time, as link/s.txt and so on.
        EXPECT_EQ(0, symlink("sub", (dir + "/link").c_str()));
        EXPECT_EQ(0, mkfifo((dir + "/pipe").c_str(), 0644));
    }

    TempDir temp;
    std::string dir;
};

// Records "F path state" / "D path state" with path relative to the walked backup folder.
class Recorder : public BackupSearchFileFinder {
public:
    // The slash is part of the stored base, so that cutting off the base leaves a relative path
    // without a leading slash.
    explicit Recorder(const std::string& base) : base(base + "/") {}

    void OnFile(const char* folder, VFoundFile* file, BackupFileIncludeState state, bool& abort) override
    {
        Record("F", folder, file, state, abort);
    }
    void OnDirectory(const char* folder, VFoundFile* dir, BackupFileIncludeState state, bool& abort) override
    {
        Record("D", folder, dir, state, abort);
    }

    // The set loses the order and any duplicates; tests that care about those look at lines.
    std::set<std::string> Set() const { return std::set<std::string>(lines.begin(), lines.end()); }

    std::string base;
    std::vector<std::string> lines;
    // A negative value means no abort. Otherwise the walk is told to stop once this many entries
    // have been recorded.
    int abortAfter = -1;

private:
    void Record(const char* kind, const char* folder, VFoundFile* entry, BackupFileIncludeState state, bool& abort)
    {
        std::string path = std::string(folder) + "/" + entry->fileName;
        // Zero means that the path begins with the base. An entry reported from outside the backup
        // folder fails here. With base "/t/d/", the path "/t/d/sub/s.txt" is recorded as
        // "sub/s.txt".
        EXPECT_EQ(0u, path.compare(0, base.size(), base)) << path;
        // The state is written as its number, which is what the changes given to Expected use as
        // well.
        lines.push_back(std::string(kind) + " " + path.substr(base.size()) + " " + std::to_string(state));
        if (abortAfter >= 0 && static_cast<int>(lines.size()) >= abortAfter) {
            abort = true;
        }
    }
};

// A search whose excluded entries are recorded.
class SkippingSearch : public BackupDirectorySearch {
public:
    using BackupDirectorySearch::BackupDirectorySearch;
    // Receives excluded folders as well as files, and stores full paths, unlike the relative ones
    // of Recorder.
    void ProcessExcludedFile(const char* folder, const char* name) override
    {
        skipped.insert(std::string(folder) + "/" + name);
    }
    std::set<std::string> skipped;
};

void SetList(ConfigStringArray& item, const std::vector<std::string>& values)
{
    // Clearing first makes the call replace the list rather than add to it.
    item.values.Clear(true);
    for (const std::string& value : values) {
        item.values.Append(value.c_str());
    }
}

// The whole tree with state 0, then each change applied: "path=N" sets the state, "path=-"
// removes the entry, "path/=-" removes everything below path.
std::set<std::string> Expected(const std::vector<std::string>& changes)
{
    // The kind stays in the key, so a change names just the path and the result still tells files
    // from folders.
    std::map<std::string, std::string> states;  // "F path" -> state
    for (const std::string& entry : kTree) {
        states[entry] = "0";
    }
    for (const std::string& change : changes) {
        // The last "=" splits the change, so a path may contain that sign itself. The path must
        // not be empty, since its last character is looked at below.
        size_t equals = change.rfind('=');
        std::string path = change.substr(0, equals);
        std::string state = change.substr(equals + 1);
        for (auto it = states.begin(); it != states.end();) {
            std::string entryPath = it->first.substr(2);
            // With a trailing slash the path is a prefix: "logs/" hits logs/l.log, but neither the
            // folder logs nor sub/logs/deep.log. Without it the whole path must be equal. A change
            // that hits nothing has no effect.
            bool hit = path.back() == '/' ? entryPath.compare(0, path.size(), path) == 0 : entryPath == path;
            if (hit && state == "-") {
                // erase returns the next entry, so the increment at the end of the loop must be
                // skipped.
                it = states.erase(it);
                continue;
            }
            if (hit) {
                it->second = state;
            }
            ++it;
        }
    }
    std::set<std::string> result;
    for (const auto& entry : states) {
        result.insert(entry.first + " " + entry.second);
    }
    return result;
}

// One configuration and its outcome. configure gets the folder as an argument because its path is
// known only at run time; changes uses the notation of Expected.
struct RulesCase {
    const char* what;
    std::function<void(BackupDirectoryConfig&, const std::string& dir)> configure;
    std::vector<std::string> changes;
};

// Removing a folder takes two changes, one for its own entry and one for everything below it.
const std::vector<std::string> kTopFilesOnly = {"logs=-", "logs/=-", "sub=-", "sub/=-", "mnt=-", "mnt/=-"};

// The base is taken by value, so the shared constant stays as it is.
std::vector<std::string> With(std::vector<std::string> base, const std::vector<std::string>& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

TEST(BackupDirectorySearch, EveryConfigurationGivesExactlyItsStates)
{
    Fixture fixture;
    // The groups are looked up instead of being written as numbers. The expected sets of the two
    // type cases depend on the checks below: notes.odt and the .log files must fall into the group
    // of a.txt, and c.bin must not.
    const int musicGroup = GetFileGroupForFile("song.mp3");
    const int textGroup = GetFileGroupForFile("a.txt");
    ASSERT_NE(0, musicGroup);
    ASSERT_EQ(textGroup, GetFileGroupForFile("x.odt"));
    ASSERT_EQ(textGroup, GetFileGroupForFile("x.log"));
    ASSERT_NE(textGroup, GetFileGroupForFile("x.bin"));

    const std::vector<RulesCase> cases = {
        {"all files", [](BackupDirectoryConfig&, const std::string&) {}, {}},
        {"file wildcards ignore case",
         [](BackupDirectoryConfig& c, const std::string&) { SetList(c.excludeFilesWildcard, {"*.TMP"}); },
         {"b.TMP=4", "c.tmp=4"}},
        {"file names keep case",
         [](BackupDirectoryConfig& c, const std::string&) { SetList(c.excludeFiles, {"*.TMP"}); },
         {"b.TMP=3"}},
        {"both file lists: the name list wins",
         [](BackupDirectoryConfig& c, const std::string&) {
             // c.tmp matches both lists and gets 3 from the name list. b.TMP matches just the list
             // that ignores case and gets 4.
             SetList(c.excludeFiles, {"*.tmp"});
             SetList(c.excludeFilesWildcard, {"*.tmp"});
         },
         {"b.TMP=4", "c.tmp=3"}},
        {"a file pattern with / is a whole path",
         [](BackupDirectoryConfig& c, const std::string& dir) {
             // Only the first pattern hits. The other two are compared with whole paths as well,
             // and since "*" does not cover a slash, neither reaches a.txt in the backup folder,
             // which keeps state 0.
             SetList(c.excludeFiles, {dir + "/sub/*.txt", "/*.txt", "*/a.txt"});
         },
         {"sub/s.txt=3"}},
        {"a folder name excludes it everywhere",
         [](BackupDirectoryConfig& c, const std::string&) { SetList(c.excludeDirectories, {"logs"}); },
         {"logs=3", "logs/=-", "sub/logs=3", "sub/logs/=-"}},
        {"a folder path excludes that folder only",
         [](BackupDirectoryConfig& c, const std::string& dir) { SetList(c.excludeDirectories, {dir + "/sub/logs"}); },
         {"sub/logs=3", "sub/logs/=-"}},
        {"folder names keep case",
         [](BackupDirectoryConfig& c, const std::string&) {
             // Both names differ from cache and logs in letter case alone, so no state changes.
             SetList(c.excludeDirectories, {"CACHE", "Logs"});
         },
         {}},
        {"folder wildcards ignore case, also in a path",
         [](BackupDirectoryConfig& c, const std::string& dir) {
             // CACH? is matched against the bare folder name and the second pattern against the
             // full path, where M* hits mnt. An excluded folder is reported itself, but nothing
             // below it is.
             SetList(c.excludeDirectoriesWildcard, {"CACH?", dir + "/M*"});
         },
         {"sub/cache=4", "sub/cache/=-", "mnt=4", "mnt/=-"}},
        {"only listed types: a group and an extension, case ignored",
         [musicGroup](BackupDirectoryConfig& c, const std::string&) {
             // Files of other types get 5, while folders keep 0 and are still entered, which is
             // why files deep in the tree appear in the changes.
             c.includeType.value = IncludeListedTypes;
             // The conversion is spelled out because the braces build std::string values, and
             // going there from the key would take two user-defined conversions in a row. song.mp3
             // passes by its group, photo.JPG by its extension.
             SetList(c.fileList, {FileTypeCounts::GetKeyForGroup(musicGroup).operator const char*(), ".jpg"});
         },
         {"a.txt=5", "b.TMP=5", "c.tmp=5", "README=5", "notes.odt=5", "x.txt=5", "weird*name.txt=5", "weirdXname.txt=5",
          "q?.txt=5", "[x].txt=5", std::string(kNewlineName) + "=5", std::string(kBinaryName) + "=5", "logs/l.log=5",
          "sub/s.txt=5", "sub/logs/deep.log=5", "sub/cache/c.bin=5", "mnt/m.txt=5", "mnt/inner/i.txt=5"}},
        {"all but listed types",
         [textGroup](BackupDirectoryConfig& c, const std::string&) {
             // The same list now works the other way round: the text group also takes out
             // notes.odt and the logs, and .TMP takes out c.tmp too. README has no extension and
             // stays at 0.
             c.includeType.value = ExcludeListedTypes;
             SetList(c.fileList, {FileTypeCounts::GetKeyForGroup(textGroup).operator const char*(), ".TMP"});
         },
         {"a.txt=5", "b.TMP=5", "c.tmp=5", "notes.odt=5", "x.txt=5", "weird*name.txt=5", "weirdXname.txt=5", "q?.txt=5",
          "[x].txt=5", std::string(kNewlineName) + "=5", "logs/l.log=5", "sub/s.txt=5", "sub/logs/deep.log=5",
          "mnt/m.txt=5", "mnt/inner/i.txt=5"}},
        {"listed files: exact names, no folders even with sub-folders on",
         [](BackupDirectoryConfig& c, const std::string&) {
             // The names are compared literally: "readme" does not include README, and the star in
             // weird*name.txt does not include weirdXname.txt. Sub-folders are switched on to show
             // that this mode leaves them out regardless.
             c.includeType.value = IncludeListedFiles;
             c.includeSubdirs.value = true;
             SetList(c.fileList, {"a.txt", "weird*name.txt", "readme", kNewlineName});
         },
         With(kTopFilesOnly, {"b.TMP=2", "c.tmp=2", "README=2", "photo.JPG=2", "song.mp3=2", "notes.odt=2", "x.txt=2",
                              "weirdXname.txt=2", "q?.txt=2", "[x].txt=2", std::string(kBinaryName) + "=2"})},
        {"not a backup folder",
         [](BackupDirectoryConfig& c, const std::string&) { c.includeType.value = IncludeNoOwnFiles; },
         {"a.txt=1",
          "b.TMP=1",
          "c.tmp=1",
          "README=1",
          "photo.JPG=1",
          "song.mp3=1",
          "notes.odt=1",
          "x.txt=1",
          "weird*name.txt=1",
          "weirdXname.txt=1",
          "q?.txt=1",
          "[x].txt=1",
          std::string(kNewlineName) + "=1",
          std::string(kBinaryName) + "=1",
          "logs/l.log=1",
          "sub/s.txt=1",
          "sub/logs/deep.log=1",
          "sub/cache/c.bin=1",
          "mnt/m.txt=1",
          "mnt/inner/i.txt=1"}},
        {"no sub-folders", [](BackupDirectoryConfig& c, const std::string&) { c.includeSubdirs.value = false; },
         kTopFilesOnly},
        {"hostile names are text: [x] is no class, * and ? in a name are no wildcards",
         [](BackupDirectoryConfig& c, const std::string&) {
             // Read as a character class, [x].txt would hit x.txt instead; that file has to keep
             // state 0.
             SetList(c.excludeFiles, {"[x].txt", "weirdXname.txt"});
             // The "?" has to match the newline, and the second pattern has to match a byte that
             // is not valid text.
             SetList(c.excludeFilesWildcard, {"nl?name.*", "\xff*"});
         },
         {"[x].txt=3", "weirdXname.txt=3", std::string(kNewlineName) + "=4", std::string(kBinaryName) + "=4"}},
        {"a name pattern never crosses a folder",
         [](BackupDirectoryConfig& c, const std::string& dir) {
             // No .log file lies directly in the backup folder, and logs/l.log is one level too
             // deep, so this pattern hits nothing.
             SetList(c.excludeFiles, {dir + "/*.log"});
             // The star stands for exactly one folder: sub/logs matches, the logs folder at the
             // top does not.
             SetList(c.excludeDirectories, {dir + "/*/logs"});
         },
         {"sub/logs=3", "sub/logs/=-"}},
    };

    for (const RulesCase& rules : cases) {
        SCOPED_TRACE(rules.what);
        BackupDirectoryConfig config;
        config.directoryName.value = fixture.dir.c_str();
        rules.configure(config, fixture.dir);
        BackupDirectorySearch search(&config, false);
        Recorder recorder(fixture.dir);
        // The arguments after the receiver are skipExcluded, the start folder (nullptr for the
        // backup folder itself), noRecursion, twoPass, links and special files.
        EXPECT_TRUE(search.EnumerateFiles(&recorder, false, nullptr, false, false, false, false));
        EXPECT_EQ(Expected(rules.changes), recorder.Set());
        // Comparing sets cannot show a duplicate, so the number of lines is checked against the
        // size of the set.
        EXPECT_EQ(recorder.lines.size(), recorder.Set().size()) << "an entry was reported twice";
    }
}

// The disk's network drive, reached through the folder's job and its disk.
TEST(BackupDirectorySearch, TheDisksMountFolderIsNotWalkedInto)
{
    Fixture fixture;
    BucketConfig disk;
    BackupJobConfig* job = new BackupJobConfig;
    // The search is given just the folder's configuration, so the path from there up to the disk
    // has to be in place before it runs.
    job->parent = &disk;
    disk.backupJobs.PutRear(job);
    BackupDirectoryConfig* config = new BackupDirectoryConfig;
    config->directoryName.value = fixture.dir.c_str();
    job->AddBackupDirectoryConfig(config);

    struct MountCase {
        const char* what;
        std::string mount;
        std::vector<std::string> changes;
    };
    // The mount folder mnt and its file m.txt keep state 0; its sub-folder inner gets 4 and is not
    // entered. The "/mn" case makes sure that a path is compared by whole folder names and not as
    // a plain prefix.
    const std::vector<MountCase> cases = {
        {"mounted inside the folder", fixture.dir + "/mnt", {"mnt/inner=4", "mnt/inner/=-"}},
        {"written with a trailing /", fixture.dir + "/mnt/", {"mnt/inner=4", "mnt/inner/=-"}},
        {"a longer name is another folder", fixture.dir + "/mn", {}},
        {"the drive disabled", "", {}},
    };
    for (const MountCase& mount : cases) {
        SCOPED_TRACE(mount.what);
        // The same disk serves all cases; each round overwrites the path for the running platform,
        // and an empty path stands for a disabled drive.
        disk.networkDrive.Set(GetPlatform(), mount.mount.c_str());
        BackupDirectorySearch search(config, false);
        Recorder recorder(fixture.dir);
        EXPECT_TRUE(search.EnumerateFiles(&recorder, false, nullptr, false, false, false, false));
        EXPECT_EQ(Expected(mount.changes), recorder.Set());
    }

    // The drive of another platform is no folder here.
    disk.networkDrive.Set(GetPlatform(), "");
    // Picks a platform other than the running one: 1 if that is 0, otherwise 0.
    disk.networkDrive.Set(static_cast<PlatformVersion>(GetPlatform() == 0 ? 1 : 0), (fixture.dir + "/mnt").c_str());
    BackupDirectorySearch search(config, false);
    // Asks for the state of one folder without a walk. The same folder got 4 when this path was
    // set for the running platform.
    EXPECT_EQ(fileIncluded, search.GetIncludeStateForDirectory((fixture.dir + "/mnt").c_str(), "inner", '/'));
}

// Covers which start folders EnumerateFiles accepts: they must lie in the backup folder, and the
// folders on the way, from the second level down, must not be excluded.
TEST(BackupDirectorySearch, AStartFolderIsRefusedWhenAFolderOnTheWayIsExcluded)
{
    Fixture fixture;
    const std::string& d = fixture.dir;
    struct StartCase {
        const char* what;
        std::vector<std::string> excludedFolders;
        std::string start;
        bool runs;
    };
    // For the start sub/cache, sub is the first level and is not tested, while cache is. In the
    // "*" case an empty name after the trailing slash would match the pattern and refuse the
    // start. The ".." case leads back to the same folder and is refused all the same.
    const std::vector<StartCase> cases = {
        {"the first level below the folder is not tested", {"sub"}, d + "/sub/cache", true},
        {"a deeper folder on the way is", {"sub", "cache"}, d + "/sub/cache", false},
        {"a trailing / changes nothing", {"cache"}, d + "/sub/cache/", false},
        {"a trailing / is no empty folder name", {"*"}, d + "/sub/", true},
        {"a folder pattern on the way", {d + "/sub/c*"}, d + "/sub/cache", false},
        {"the folder itself", {"d", "sub"}, d, true},
        {"outside the folder", {}, fixture.temp.Path(), false},
        {"climbing out through ..", {}, d + "/../d", false},
        {"a name that only begins like the folder", {}, d + "x", false},
    };
    for (const StartCase& start : cases) {
        SCOPED_TRACE(start.what);
        BackupDirectoryConfig config;
        config.directoryName.value = d.c_str();
        SetList(config.excludeDirectories, start.excludedFolders);
        BackupDirectorySearch search(&config, false);
        Recorder recorder(d);
        EXPECT_EQ(start.runs, search.EnumerateFiles(&recorder, false, start.start.c_str(), false, false, false, false));
        // A refused start must report nothing at all, not just return false.
        EXPECT_EQ(start.runs, !recorder.lines.empty());
    }

    // A backup folder written with a trailing "/" is the same folder.
    {
        BackupDirectoryConfig slashed;
        slashed.directoryName.value = (d + "/").c_str();
        BackupDirectorySearch search(&slashed, false);
        Recorder recorder(d);
        EXPECT_TRUE(search.EnumerateFiles(&recorder, false, d.c_str(), true, false, false, false));
        // These are the 14 files directly in the backup folder; noRecursion leaves out the three
        // folders and everything in them.
        EXPECT_EQ(14u, recorder.lines.size());
    }

    // A walk from an allowed start reports what lies below it, with the same rules.
    BackupDirectoryConfig config;
    config.directoryName.value = d.c_str();
    // Excluding sub affects neither a start at sub itself nor what lies below it: the entries
    // there are judged by their own names and come out with 0.
    SetList(config.excludeDirectories, {"sub"});
    BackupDirectorySearch search(&config, false);
    Recorder recorder(d);
    ASSERT_TRUE(search.EnumerateFiles(&recorder, false, (d + "/sub").c_str(), false, false, false, false));
    EXPECT_EQ((std::set<std::string>{"F sub/s.txt 0", "D sub/logs 0", "F sub/logs/deep.log 0", "D sub/cache 0",
                                     "F sub/cache/c.bin 0"}),
              recorder.Set());
}

TEST(BackupDirectorySearch, WalkOptions)
{
    Fixture fixture;
    const std::string& d = fixture.dir;
    BackupDirectoryConfig config;
    config.directoryName.value = d.c_str();
    // This configuration is shared by all blocks below. It excludes one file and the two folders
    // named logs, at the top and in sub.
    SetList(config.excludeFiles, {"a.txt"});
    SetList(config.excludeDirectories, {"logs"});

    {
        SCOPED_TRACE("skipExcluded hands excluded entries to ProcessExcludedFile");
        SkippingSearch search(&config, false);
        Recorder recorder(d);
        EXPECT_TRUE(search.EnumerateFiles(&recorder, true, nullptr, false, false, false, false));
        EXPECT_EQ(Expected({"a.txt=-", "logs=-", "logs/=-", "sub/logs=-", "sub/logs/=-"}), recorder.Set());
        // The files inside the excluded folders are missing here too, because those folders are
        // not entered.
        EXPECT_EQ((std::set<std::string>{d + "/a.txt", d + "/logs", d + "/sub/logs"}), search.skipped);
    }
    {
        SCOPED_TRACE("noRecursion lists the start folder's files only");
        SkippingSearch search(&config, false);
        Recorder recorder(d);
        // Not even the folders logs and cache are reported. The options for links and special
        // files are on, but sub holds neither.
        EXPECT_TRUE(search.EnumerateFiles(&recorder, false, (d + "/sub").c_str(), true, false, true, true));
        EXPECT_EQ((std::set<std::string>{"F sub/s.txt 0"}), recorder.Set());
    }
    {
        SCOPED_TRACE("links and special files only when asked, links never followed");
        BackupDirectorySearch search(&config, false);
        Recorder recorder(d);
        EXPECT_TRUE(search.EnumerateFiles(&recorder, false, nullptr, false, false, true, false));
        // The link is reported as a file although it points to a folder.
        EXPECT_EQ(1u, recorder.Set().count("F link 0"));
        EXPECT_EQ(0u, recorder.Set().count("F pipe 0"));
        Recorder both(d);
        EXPECT_TRUE(search.EnumerateFiles(&both, false, nullptr, false, false, true, true));
        std::set<std::string> expected = Expected({"a.txt=3", "logs=3", "logs/=-", "sub/logs=3", "sub/logs/=-"});
        expected.insert("F link 0");
        expected.insert("F pipe 0");
        // The exact comparison also proves that the link was not followed, since no entry below
        // link is expected.
        EXPECT_EQ(expected, both.Set());
    }
    {
        SCOPED_TRACE("twoPass reports a whole folder before entering any of its folders");
        BackupDirectorySearch search(&config, false);
        Recorder recorder(d);
        EXPECT_TRUE(search.EnumerateFiles(&recorder, false, nullptr, false, true, false, false));
        size_t lastTop = 0;
        // Starts one past the last index, so that the first deeper entry found lowers it.
        size_t firstDeeper = recorder.lines.size();
        for (size_t i = 0; i < recorder.lines.size(); ++i) {
            std::string path = recorder.lines[i].substr(2);
            // Cutting at the last space removes the state; a slash in what is left means that the
            // entry lies below the top level.
            bool deeper = path.substr(0, path.rfind(' ')).find('/') != std::string::npos;
            if (deeper) {
                firstDeeper = std::min(firstDeeper, i);
            } else {
                lastTop = i;
            }
        }
        // The last entry of the top level has to come before the first one from any sub-folder.
        EXPECT_LT(lastTop, firstDeeper);
        // The order changes, but the entries and states are those of the ordinary walk.
        EXPECT_EQ(Expected({"a.txt=3", "logs=3", "logs/=-", "sub/logs=3", "sub/logs/=-"}), recorder.Set());
    }
    {
        SCOPED_TRACE("the receiver aborts the walk");
        BackupDirectorySearch search(&config, false);
        for (int after : {1, 5}) {
            Recorder recorder(d);
            recorder.abortAfter = after;
            EXPECT_FALSE(search.EnumerateFiles(&recorder, false, nullptr, false, false, false, false));
            // Not one more entry may arrive after the receiver has set abort.
            EXPECT_EQ(static_cast<size_t>(after), recorder.lines.size());
        }
    }
}

TEST(BackupDirectorySearch, ShouldExcludeSeparatorsAndLetterCase)
{
    VelmorStringArray patterns(4, 25);
    // A pattern without a slash is matched against the name alone, one with a slash against folder
    // and name joined together.
    patterns.Append("*.TMP");
    patterns.Append("/home/u/cache/*");
    // The fourth argument makes the comparison ignore letter case; the next line shows the same
    // file passing without it.
    EXPECT_TRUE(ShouldExclude("/home/u/x", "a.tmp", patterns, true, '/'));
    EXPECT_FALSE(ShouldExclude("/home/u/x", "a.tmp", patterns, false, '/'));
    EXPECT_TRUE(ShouldExclude("/home/u/cache", "a.doc", patterns, false, '/'));
    // The slash in the pattern must match as well, so "cached" is not taken for "cache".
    EXPECT_FALSE(ShouldExclude("/home/u/cached", "a.doc", patterns, false, '/'));
    // The pattern covers what lies in the folder, not the folder itself, whose path ends before
    // the slash.
    EXPECT_FALSE(ShouldExclude("/home/u", "cache", patterns, false, '/'));

    // Lists written for a platform with another separator: "/" in a pattern stands for it, and
    // the path it is matched against is joined with it too.
    VelmorStringArray other(4, 25);
    other.Append("C:/Users/u/*.log");
    EXPECT_TRUE(ShouldExclude("C:\\Users\\u", "a.log", other, true, '\\'));
    // A folder that already ends in the separator must not get a second one, or the pattern would
    // no longer match.
    EXPECT_TRUE(ShouldExclude("C:\\Users\\u\\", "a.log", other, true, '\\'));
    EXPECT_FALSE(ShouldExclude("C:\\Users\\u\\x", "a.log", other, true, '\\'));

    // An empty list excludes nothing.
    VelmorStringArray none(4, 25);
    EXPECT_FALSE(ShouldExclude("/a", "b", none, true, '/'));
}

}  // namespace
