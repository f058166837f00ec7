// The rules of path fields: a folder that must exist on the service's machine, and characters
// that paths on some systems refuse. Messages carry the text literally.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "CVException.h"
#include "PathValidationRule.h"
#include "StubManager.h"
#include "FoundationTestUtil.h"

namespace {

// The service's machine: only the folders it was told of exist there.
class FoldersOfTheService : public dialogs_test::StubManager {
public:
    bool DirectoryExistsUTF8(const char* path) override
    {
        asked.push_back(path);
        return folders.count(path) != 0;
    }
    std::set<std::string> folders;
    std::vector<std::string> asked;
};

class ThrowingManager : public dialogs_test::StubManager {
public:
    bool DirectoryExistsUTF8(const char*) override
    {
        CV_THROW(xServiceTransport, "Transport error during mgr.DirectoryExistsUTF8");
    }
};

TEST(PathValidationRuleTest, RefusedCharacters)
{
    struct Case {
        const char* text;
        bool passes;
    } cases[] = {
        {"C:\\Users\\me\\Backups", true},  // a drive letter's colon is accepted
        {"/home/me/My Files", true},
        {"", true},
        {"/home/me/100%", true},
        {"/home/me/what?", false},
        {"/home/me/*.txt", false},
        {"/home/me/\"quoted\"", false},
        {"/home/me/<folder>", false},
        {"/home/me/a>b", false},
        {"/home/me/Ünïcødé ✓", true},
    };
    for (const Case& c : cases) {
        std::string message = CheckPathText(PathWithoutRefusedCharacters, c.text, nullptr);
        if (c.passes) {
            EXPECT_EQ("", message) << c.text;
        } else {
            EXPECT_EQ(std::string(c.text) + ": Path cannot contain any of: :?*\"<>", message);
        }
    }
}

TEST(PathValidationRuleTest, FolderMustExistOnTheServicesMachine)
{
    testutil::TempDir local;  // exists here, on the monitor's machine, not on the service's
    FoldersOfTheService manager;
    manager.folders = {"/srv/data", "/srv/Ünïcødé"};

    EXPECT_EQ("", CheckPathText(PathMustExist, "/srv/data", &manager));
    EXPECT_EQ("", CheckPathText(PathMustExist, "/srv/Ünïcødé", &manager));
    EXPECT_EQ(local.Path() + ": Path does not exist.", CheckPathText(PathMustExist, local.Path(), &manager));
    // A "%s" in the text is shown as typed, never read as a format.
    EXPECT_EQ("/srv/%s%n%d: Path does not exist.", CheckPathText(PathMustExist, "/srv/%s%n%d", &manager));
    EXPECT_EQ((std::vector<std::string>{"/srv/data", "/srv/Ünïcødé", local.Path(), "/srv/%s%n%d"}), manager.asked);

    // A NUL would cut the question short at an existing folder.
    EXPECT_EQ(std::string("/srv/data\0/x", 11) + ": Path does not exist.",
              CheckPathText(PathMustExist, std::string("/srv/data\0/x", 11), &manager));
    EXPECT_EQ(4u, manager.asked.size());

    // Under criterion 1 refused characters are not looked at, and other criteria pass anything.
    manager.folders.insert("/srv/what?");
    EXPECT_EQ("", CheckPathText(PathMustExist, "/srv/what?", &manager));
    EXPECT_EQ("", CheckPathText(0, "/nowhere/what?", &manager));
    EXPECT_EQ("", CheckPathText(3, "/nowhere/what?", &manager));
}

TEST(PathValidationRuleTest, ManagerFailuresReachTheCaller)
{
    ThrowingManager manager;
    try {
        CheckPathText(PathMustExist, "/srv/data", &manager);
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xServiceTransport, e.code);
    }
    try {
        CheckPathText(PathMustExist, "/srv/data", nullptr);
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xAssertFailed, e.code);
    }
}

}  // namespace
