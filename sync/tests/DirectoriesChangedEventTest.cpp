// The change notice between clients: its exact text, what is left out, escaping, and how
// tolerant reading is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DirectoriesChangedEvent.h"

namespace {

// Checks the change notice in both directions. A table of path lists is serialized, the text is
// compared exactly, and that same text is read back and compared with the paths that should
// survive. A second test gives hand-written text to the reader alone.
VelmorStringArray Paths(const std::vector<const char*>& paths)
{
    VelmorStringArray array(10, 25);
    for (const char* path : paths) {
        array.Append(path);
    }
    return array;
}

// Copies the texts into strings so that EXPECT_EQ compares content and order, not pointers.
std::vector<std::string> PathsOf(const DirectoriesChangedEvent& event)
{
    std::vector<std::string> paths;
    for (int i = 0; i < event.paths.Count(); ++i) {
        paths.push_back(event.paths.GetAt(i)->GetString());
    }
    return paths;
}

}  // namespace

TEST(DirectoriesChangedEventTest, NoticeTextAndItsReading)
{
    struct Case {
        std::vector<const char*> paths;
        const char* text;
        std::vector<std::string> read;
    };
    // "/~VersionArchive" and what lies below it are left out, but "/~VersionArchive old" stays, so
    // a bare prefix match would fail here. The ">" in "/a<b>" is written unescaped, unlike "&",
    // "<" and both quotes.
    const Case cases[] = {
        {{"/a", "/~VersionArchive/x"}, "<paths channel='fchg-0a'><path>/a</path></paths>", {"/a"}},
        {{"/~VersionArchive"}, "<paths channel='fchg-0a'></paths>", {}},
        {{"/~VersionArchive old", "/b/c"},
         "<paths channel='fchg-0a'><path>/~VersionArchive old</path><path>/b/c</path></paths>",
         {"/~VersionArchive old", "/b/c"}},
        {{"/R&D", "/a<b>", "/it's \"q\""},
         "<paths channel='fchg-0a'><path>/R&amp;D</path><path>/a&lt;b></path>"
         "<path>/it&apos;s &quot;q&quot;</path></paths>",
         {"/R&D", "/a<b>", "/it's \"q\""}},
        {{"/caf\xc3\xa9"}, "<paths channel='fchg-0a'><path>/caf\xc3\xa9</path></paths>", {"/caf\xc3\xa9"}},
    };
    for (const Case& c : cases) {
        CStr text = DirectoriesChangedEvent::CreateSerialized("fchg-0a", Paths(c.paths));
        EXPECT_STREQ(c.text, text.GetString());
        std::unique_ptr<DirectoriesChangedEvent> read = DirectoriesChangedEvent::Deserialize(text);
        // Must be an ASSERT: the next lines dereference the result.
        ASSERT_NE(nullptr, read) << c.text;
        EXPECT_STREQ("fchg-0a", read->channel.GetString());
        EXPECT_EQ(c.read, PathsOf(*read)) << c.text;
    }
}

TEST(DirectoriesChangedEventTest, ReadingTakesAnyChildrenAndRefusesWhatIsNotXml)
{
    // Root and child names are free, and a missing channel attribute reads as an empty text.
    std::unique_ptr<DirectoriesChangedEvent> other =
        DirectoriesChangedEvent::Deserialize("<changes><dir>/d</dir><x>/e/f</x></changes>");
    ASSERT_NE(nullptr, other);
    EXPECT_STREQ("", other->channel.GetString());
    EXPECT_EQ((std::vector<std::string>{"/d", "/e/f"}), PathsOf(*other));

    // Malformed text gives null, whereas a well-formed notice without paths gives an event with
    // none.
    for (const char* bad : {"", "\n<paths", "not xml at all", "<paths><path>/a</paths>"}) {
        EXPECT_EQ(nullptr, DirectoriesChangedEvent::Deserialize(bad)) << bad;
    }
}
