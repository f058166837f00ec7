// StringArrayHelper: numbering distinct texts in the order they are first seen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CStrMgr.h"
#include "StringArrayHelper.h"

namespace {

// Checks that a new text gets the next index, counting from 0, and an equal text gets its old one
// back, with the pools in use and bypassed. The guard saves the bypass setting, switches it and
// restores it at the end of its scope, so an ASSERT that leaves the test early still puts it back.
class PoolsBypass {
public:
    explicit PoolsBypass(bool bypass) : m_Was(VelmorPoolsBypassed()) { VelmorSetPoolsBypassed(bypass); }
    ~PoolsBypass() { VelmorSetPoolsBypassed(m_Was); }

private:
    bool m_Was;
};

}  // namespace

TEST(StringArrayHelperTest, EqualTextsShareOneIndex)
{
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypassed" : "pooled");
        PoolsBypass mode(bypass);
        // Declared after the guard, so the table is both built and destroyed under the setting
        // being tested.
        StringArrayHelper table;
        // Equal texts at different addresses: compared by content, stored by pointer.
        std::string x1 = "x", x2 = "x", y = "y", z = "z";
        EXPECT_EQ(0, table.GetIndexForString(x1.c_str()));
        EXPECT_EQ(1, table.GetIndexForString(y.c_str()));
        EXPECT_EQ(0, table.GetIndexForString(x2.c_str()));
        EXPECT_EQ(2, table.GetIndexForString(z.c_str()));
        ASSERT_EQ(3, table.Count());
        EXPECT_STREQ("x", table.GetAt(0));
        EXPECT_EQ(x1.c_str(), table.GetAt(0)) << "the caller's pointer, not a copy";
        EXPECT_STREQ("y", table.GetAt(1));
        EXPECT_STREQ("z", table.GetAt(2));
        EXPECT_EQ(nullptr, table.GetAt(3));
        for (int i = 0; i < table.m_Entries.Count(); ++i) {
            EXPECT_EQ(i, table.m_Entries.GetAt(i)->m_Index);
        }
    }
}

TEST(StringArrayHelperTest, ManyPathsGetConsecutiveIndexes)
{
    std::vector<std::string> paths;
    for (int i = 0; i < 3000; ++i) {
        paths.push_back("/home/user/folder" + std::to_string(i));
    }
    StringArrayHelper table;
    // The second round must find 0 to 2999 again; a lookup that added entries would return 3000
    // for the first path.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 3000; ++i) {
            ASSERT_EQ(i, table.GetIndexForString(paths[i].c_str()));
        }
    }
    EXPECT_EQ(3000, table.Count());
    EXPECT_EQ(3000, table.m_Index.Count());
}
