// The mount point and volume name rules: the patterns as tables, the platform switch, the
// "already holds files" check on real folders of the service's computer, and the error box of the
// function the pages call.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "CorvaneManager.h"
#include "DirectoryList.h"
#include "FoundationTestUtil.h"
#include "MountPathRules.h"
#include "StubManager.h"
#include "WindowTestSupport.h"

namespace {

// The service, on a computer whose folders are those below root on this one: the real service
// engine lists the folder there, and the questions are counted.
class ServiceFolders : public dialogs_test::StubManager {
public:
    // The root is put in front of the path as plain text, so it must have no trailing slash; an
    // empty root leaves absolute paths as they are, and the real folders of this computer are
    // listed.
    explicit ServiceFolders(std::string root) : m_Root(std::move(root)) {}
    DirectoryList* GetLocalDirectoryListing(const char* path, bool includeFiles) override
    {
        // Counted before the engine is asked, so a listing that fails still counts as a question.
        ++asked;
        // With root "/tmp/r", "/mnt/a" becomes "/tmp/r/mnt/a". A path without a leading slash,
        // such as a volume name, is passed on unchanged and so depends on the working folder of
        // the process.
        const std::string where = path[0] == '/' ? m_Root + path : std::string(path);
        return m_Engine->GetLocalDirectoryListing(where.c_str(), includeFiles);
    }
    int asked = 0;

private:
    std::string m_Root;
    std::unique_ptr<CorvaneManager> m_Engine{CorvaneManager::Create(nullptr, nullptr)};
};

}  // namespace

TEST(MountPathRulesTest, MountPointPattern)
{
    // Within one path component underscores may be followed by hyphens but not the other way
    // round: "/a_b_c-d-e" passes, while "/mnt/my-disk_2" and "/a_b-c_d" below are refused. A dot
    // may open a component, as in "/home/user/.corvane".
    const char* accepted[] = {"/mnt/corvane",      "/mnt/my_disk-2", "/home/user/.corvane", "/a-b-c", "/a_b_c",
                              "/Volumes/Backup.1", "/a_b-c-d",       "/a_b_c-d-e",          "/x"};
    for (const char* value : accepted) {
        EXPECT_TRUE(MatchesMountPointPattern(value)) << value;
    }
    // A hyphen or underscore has to stand between two other characters: doubled, mixed as in
    // "/a_-b", leading and trailing ones are all refused. So are an empty component, a trailing
    // slash, and the root itself.
    const char* refused[] = {"/mnt/my-disk_2",
                             "/",
                             "/mnt/",
                             "//mnt",
                             "/mnt//x",
                             "/a__b",
                             "/a_-b",
                             "/-a",
                             "/_a",
                             "/a-",
                             "/a_",
                             "/a_b-c_d",
                             "mnt/x",
                             "~/x",
                             "/mnt/my disk",
                             " /mnt",
                             "/mnt/x+y",
                             "/mnt:x",
                             "",
                             "/mnt/\xC3\xA9t\xC3\xA9",
                             "/mnt/a\\b"};
    for (const char* value : refused) {
        EXPECT_FALSE(MatchesMountPointPattern(value)) << value;
    }
    // The explicit length of 8 keeps the NUL and the "b" after it. Built without the length, the
    // string would end at "/mnt/a" and the embedded NUL would not be tested.
    EXPECT_FALSE(MatchesMountPointPattern(std::string("/mnt/a\0b", 8)));
}

TEST(MountPathRulesTest, VolumeNamePattern)
{
    // Unlike in a mount point, the separators are free here: a lone "-" is a name, and a hyphen
    // may come before a dot or after an underscore.
    for (const char* value : {"Corvane", "my_disk-2.b", "-", "A.b_C-9"}) {
        EXPECT_TRUE(MatchesVolumeNamePattern(value)) << value;
    }
    // The pattern itself refuses the empty string, yet CheckMountPathText accepts an empty value,
    // as the next test shows; the two must not be taken as the same rule.
    for (const char* value : {"", "my disk", "a/b", "a\\b", "caf\xC3\xA9", "a:b"}) {
        EXPECT_FALSE(MatchesVolumeNamePattern(value)) << value;
    }
}

TEST(MountPathRulesTest, PlatformDecidesWhichRuleApplies)
{
    // On the Mac the leading slash picks the rule: "/Volumes/my disk" gets the mount point
    // message, but "a/b" has its slash further in and gets the volume name message. Windows values
    // are accepted whatever they hold.
    const struct {
        PlatformVersion platform;
        const char* value;
        const char* message;  // null: valid
    } cases[] = {
        {PlatformLinux, "", nullptr},
        {PlatformMac, "", nullptr},
        {PlatformWindows, "my disk\\?", nullptr},
        {PlatformWindows, "/mnt//x", nullptr},
        {PlatformLinux, "/corvane-no-such-folder/x", nullptr},
        {PlatformLinux, "mnt/x", kMountPointPatternMessage},
        {PlatformLinux, "Corvane", kMountPointPatternMessage},
        {PlatformLinux, "/mnt/", kMountPointPatternMessage},
        {PlatformMac, "corvane-no-such-volume", nullptr},
        {PlatformMac, "my_disk-2.b", nullptr},
        {PlatformMac, "my disk", kVolumeNamePatternMessage},
        {PlatformMac, "a\\b", kVolumeNamePatternMessage},
        {PlatformMac, "a/b", kVolumeNamePatternMessage},
        {PlatformMac, "/Volumes/my disk", kMountPointPatternMessage},
        {PlatformMac, "/corvane-no-such-folder", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " on platform " + std::to_string(c.platform));
        // No service is passed, so only the text is judged and no folder is listed. An empty
        // result means valid, hence the null message is turned into "" before the comparison.
        EXPECT_EQ(CheckMountPathText(c.platform, c.value, nullptr), c.message != nullptr ? c.message : "");
    }
}

TEST(MountPathRulesTest, FolderThatHoldsAnythingButSpecialFilesIsRefused)
{
    testutil::TempDir temp;
    ASSERT_FALSE(temp.Path().empty());
    // The temporary path has to satisfy the pattern itself, or the cases below would be refused
    // for their text before the folder's contents mattered.
    ASSERT_TRUE(MatchesMountPointPattern(temp.Path())) << temp.Path();
    ASSERT_EQ(mkdir((temp / "empty").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((temp / "hidden").c_str(), 0700), 0);
    std::ofstream(temp / "hidden/.keep") << "x";
    ASSERT_EQ(mkdir((temp / "pipe").c_str(), 0700), 0);
    // A named pipe is neither a file nor a folder, and a folder holding just that still counts as
    // empty.
    ASSERT_EQ(mkfifo((temp / "pipe/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((temp / "folder").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((temp / "folder/sub").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((temp / "link").c_str(), 0700), 0);
    // The link's target does not exist, so this shows that the link itself is enough to make the
    // folder count as in use.
    ASSERT_EQ(symlink("/corvane-no-such-target", (temp / "link/dangling").c_str()), 0);

    ServiceFolders service("");
    // A folder that does not exist is valid too; only one that exists and holds something is
    // refused.
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"missing", true}, {"empty", true}, {"pipe", true}, {"hidden", false}, {"folder", false}, {"link", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckMountPathText(PlatformLinux, temp / c.name, &service),
                  c.valid ? "" : kMountPointNotEmptyMessage);
    }
    EXPECT_EQ(CheckMountPathText(PlatformLinux, temp / "folder", nullptr), "") << "no service: patterns only";
}

// The drive is mounted on the service's computer, which for a service reached through the relay
// is not the monitor's: the folder that must be empty is the service's, whatever the monitor's
// folder of that name holds.
TEST(MountPathRulesTest, TheFolderIsJudgedOnTheServicesComputer)
{
    testutil::TempDir monitorSide;
    testutil::TempDir serviceRoot;
    const std::string path = monitorSide / "drive";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    std::ofstream(path + "/monitor-file") << "x";
    // The path is absolute, so the monitor's whole path is rebuilt below the service's root, for
    // example "/tmp/s" + "/tmp/m/drive", which needs the parent folders as well.
    ASSERT_TRUE(std::filesystem::create_directories(serviceRoot.Path() + path));
    ServiceFolders service(serviceRoot.Path());

    EXPECT_EQ(CheckMountPathText(PlatformLinux, path, &service), "") << "the service's folder is empty";
    // One check costs one listing, which matters when the service is remote; it also proves that
    // the empty result came from asking the service.
    EXPECT_EQ(1, service.asked);
    // The unnamed stream is destroyed at the end of the statement, so the file is closed before
    // the folder is checked again.
    std::ofstream(serviceRoot.Path() + path + "/service-file") << "x";
    EXPECT_EQ(CheckMountPathText(PlatformLinux, path, &service), kMountPointNotEmptyMessage);
    const std::string onlyOnService = "/corvane-only-on-the-service";
    ASSERT_EQ(mkdir((serviceRoot.Path() + onlyOnService).c_str(), 0700), 0);
    std::ofstream(serviceRoot.Path() + onlyOnService + "/file") << "x";
    EXPECT_EQ(CheckMountPathText(PlatformLinux, onlyOnService, &service), kMountPointNotEmptyMessage);

    // A volume name is looked up by the service too, below its working folder.
    char* previous = getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    // ServiceFolders leaves "Backup" relative, so the process itself has to move to the service's
    // root for the name to be found there.
    ASSERT_EQ(chdir(serviceRoot.Path().c_str()), 0);
    ASSERT_EQ(mkdir("Backup", 0700), 0);
    std::ofstream("Backup/file") << "x";
    // Both results are kept until the working folder is restored, so that a failed expectation
    // cannot leave later tests in the temporary folder.
    const std::string inUse = CheckMountPathText(PlatformMac, "Backup", &service);
    const std::string unused = CheckMountPathText(PlatformMac, "Other", &service);
    EXPECT_EQ(chdir(previous), 0);
    // getcwd allocated this buffer because it was given a null one, and the caller has to release
    // it.
    free(previous);
    EXPECT_EQ(inUse, kMountPointNotEmptyMessage);
    EXPECT_EQ(unused, "");
}

TEST(MountPathRulesTest, PagesGetOneErrorBoxUnlessQuietAndTheValueUnchanged)
{
    testutil::TempDir temp;
    // One file makes the temporary folder itself the mount point that is refused as not empty.
    std::ofstream(temp / "file") << "x";
    ServiceFolders service("");
    const struct {
        wxString value;
        bool quiet;
        bool valid;
        const char* box;  // null: no box
    } cases[] = {
        {"", false, true, nullptr},
        {"/mnt/corvane-no-such-folder", false, true, nullptr},
        {"/mnt/my disk", false, false,
         "Validation Error: The mount point must be fully-qualified path and must contain "
         "valid characters."},
        {"/mnt/my disk", true, false, nullptr},
        {wxString::FromUTF8(temp.Path().c_str()), false, false,
         "Validation Error: The mount point directory exists but already contains files. Choose a different mount "
         "point."},
        {wxString::FromUTF8(temp.Path().c_str()), true, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf8Of(c.value) + (c.quiet ? " quiet" : ""));
        // Created anew for each case, so the recorded boxes start empty and a box from one case is
        // not counted in the next.
        MessageBoxAnswers answers(wxOK);
        const std::pair<bool, wxString> result = helpers::ValidateAndNormilizeMountPath(c.value, c.quiet, &service);
        EXPECT_EQ(result.first, c.valid);
        // The value comes back as it was given even when it is refused, so a page can keep what
        // was typed.
        EXPECT_EQ(result.second, c.value);
        if (c.box == nullptr) {
            EXPECT_TRUE(answers.asked.empty());
        } else {
            // This has to be an assertion that stops the test, since the next lines read the first
            // element.
            ASSERT_EQ(answers.asked.size(), 1u);
            EXPECT_EQ(answers.asked[0], c.box);
            EXPECT_EQ(answers.styles[0], wxOK | wxICON_ERROR);
        }
    }
}
