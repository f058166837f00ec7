// The XML document model: the written form byte for byte, parsing (whole, incremental, file),
// the "&amp;#x" convention, paths, namespaces, list loading and hostile input.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FoundationTestUtil.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

namespace {

std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

const char kDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\" ?>";

// Feeds the text in pieces of `size` bytes through the incremental parse.
int ParseInPieces(VXMLDoc& document, const std::string& text, size_t size, bool namespaces)
{
    document.StartParse(namespaces);
    for (size_t offset = 0; offset < text.size(); offset += size) {
        std::string piece = text.substr(offset, size);
        if (!document.ContinueParse(piece.c_str())) {
            return 0;
        }
    }
    return document.EndParse();
}

long ArenaBytes(const VXMLDoc& document)
{
    long total = 0;
    for (int i = 0; i < document.GetArena().BlockCount(); ++i) {
        total += document.GetArena().BlockCapacity(i);
    }
    return total;
}

}  // namespace

TEST(VelmorXMLTest, WriterExampleAndItsParse)
{
    VXMLDoc document;
    const char* attributes[] = {"k", "1", nullptr};
    VXMLElement* root = document.AddElement(nullptr, "r", "t", attributes);
    document.AddElement(root, "c", "x", nullptr);
    const std::string written = std::string(kDecl) + "\n<r k=\"1\">t\n<c>x</c>\n</r>";
    ASSERT_EQ(written, Bytes(document.Encode()));

    VXMLDoc parsed;
    ASSERT_EQ(1, parsed.ParseDocument(written.c_str(), true)) << parsed.GetErrorString();
    VXMLElement* r = parsed.GetRootElement();
    ASSERT_NE(nullptr, r);
    EXPECT_EQ("r", std::string(r->name));
    EXPECT_STREQ("1", r->GetAttributeValue("k", nullptr));
    EXPECT_EQ("t\n\n", std::string(r->GetData())) << "the line breaks around the child belong to the root's text";
    ASSERT_EQ(1, r->children.Count());
    EXPECT_STREQ("x", r->children.GetFirst()->GetData());
    EXPECT_EQ(std::string(kDecl) + "\n<r k=\"1\">t&#xA;&#xA;\n<c>x</c>\n</r>", Bytes(parsed.Encode()));
    EXPECT_STREQ("", parsed.GetErrorString());
}

TEST(VelmorXMLTest, WriterForms)
{
    struct Case {
        const char* text;
        const char* written;
    };
    const Case cases[] = {
        {nullptr, "<e></e>"},
        {"", "<e></e>"},
        {"a > b", "<e>a > b</e>"},
        {"caf\xc3\xa9", "<e>caf\xc3\xa9</e>"},
        {"a\nb", "<e>a&#xA;b</e>"},
        {"a\r\nb\rc", "<e>a&#xA;b&#xD;c</e>"},
        {"tab\t", "<e>tab&#x9;</e>"},
        {"\"q\" 'a'", "<e>&quot;q&quot; &apos;a&apos;</e>"},
        {"x & y < z", "<e>x &amp; y &lt; z</e>"},
        {"bell\x07", "<e>bell&amp;#x7;</e>"},
    };
    for (const Case& c : cases) {
        VXMLDoc document;
        document.AddElement(nullptr, "e", c.text, nullptr);
        EXPECT_EQ(std::string(kDecl) + "\n" + c.written, Bytes(document.Encode())) << (c.text ? c.text : "(null)");
    }

    // Attribute values follow the same rule; names are written as they stand.
    VXMLDoc document;
    const char* attributes[] = {"plain", "a>b", "odd", "x\"<&\n", "empty", "", nullptr};
    VXMLElement* root = document.AddElement(nullptr, "list", nullptr, attributes);
    VXMLElement* item = document.AddElement(nullptr, "item", nullptr, nullptr);
    document.AddElement(item, "leaf", "1", nullptr);
    EXPECT_EQ(root, item->parent);
    EXPECT_EQ(std::string(kDecl) + "\n<list plain=\"a>b\" odd=\"x&quot;&lt;&amp;&#xA;\" empty=\"\">"
                                   "\n<item>\n<leaf>1</leaf>\n</item>\n</list>",
              Bytes(document.Encode()));

    VXMLDoc empty;
    EXPECT_EQ("", Bytes(empty.Encode()));
}

TEST(VelmorXMLTest, EscapedCharacterReferencesInMemoryAndInFiles)
{
    testutil::TempDir folder;
    struct Case {
        const char* text;
        int inMemory;  // ParseDocument turns "&amp;#x" into "&#x" first
        const char* memoryData;
        const char* fileData;  // LoadFromFile parses the text as it stands
    };
    const Case cases[] = {
        {"<a>&amp;#x41;</a>", 1, "A", "&#x41;"},
        {"<a>&amp;#xA;</a>", 1, "\n", "&#xA;"},
        {"<a>&amp;amp;#x41;</a>", 1, "&amp;#x41;", "&amp;#x41;"},
        // The escaped bytes come back as bytes: a control character, a byte that is not UTF-8.
        {"<a>&amp;#x1;</a>", 1, "\x01", "&#x1;"},
        {"<a>&amp;#x001f;&amp;#xDCE9;</a>", 1, "\x1f\xe9", "&#x001f;&#xDCE9;"},
        {"<a v='&amp;#x1;'>&amp;#x1;</a>", 1, "\x01", "&#x1;"},
        // Anything else keeps failing as a reference XML does not allow.
        {"<a>&amp;#x0;</a>", 0, nullptr, "&#x0;"},
        {"<a>&amp;#xd800;</a>", 0, nullptr, "&#xd800;"},
        {"<!DOCTYPE a><a>&amp;#x1;</a>", 0, nullptr, "&#x1;"},
    };
    for (const Case& c : cases) {
        VXMLDoc memory;
        int status = memory.ParseDocument(c.text, true);
        EXPECT_EQ(c.inMemory, status) << c.text << ": " << memory.GetErrorString();
        if (c.inMemory && status == 1) {
            EXPECT_STREQ(c.memoryData, memory.GetRootElement()->GetData()) << c.text;
        } else {
            EXPECT_STREQ("reference to invalid character number", memory.GetErrorString()) << c.text;
        }
        std::string path = folder / "doc.xml";
        ASSERT_TRUE(testutil::WriteFile(path, c.text));
        VXMLDoc file;
        ASSERT_TRUE(file.LoadFromFile(path.c_str())) << c.text << ": " << file.GetErrorString();
        EXPECT_STREQ(c.fileData, file.GetRootElement()->GetData()) << c.text;
    }

    // A literal "&#x" of a character in data does not survive the trip (the written form of
    // every readable document stays as it was).
    VXMLDoc reread;
    VXMLDoc onlyReference;
    onlyReference.AddElement(nullptr, "ref", "&#x41;", nullptr);
    ASSERT_EQ(1, reread.ParseDocument(onlyReference.Encode(), true));
    EXPECT_STREQ("A", reread.GetRootElement()->GetData());
}

TEST(VelmorXMLTest, FailuresAndTheirDebugLines)
{
    testutil::CleanDebugSink clean;
    testutil::RecordingEventSink monitor;
    SetDebugMonitorApp(&monitor);

    struct Case {
        const char* text;
        const char* error;
        bool logged;  // only failures that show while the text is fed are logged
    };
    const Case cases[] = {
        {nullptr, "no element found", false},
        {"", "no element found", false},
        {"<a><b>secret-hunter2</a>", "mismatched tag", true},
        {"<a>&#x1;</a>", "reference to invalid character number", true},
        {"<a>\xff</a>", "not well-formed (invalid token)", true},
        {"<a>x</a><b/>", "junk after document element", true},
        {"<a><b></b>", "no element found", false},
    };
    for (const Case& c : cases) {
        monitor.lines.clear();
        VXMLDoc document;
        EXPECT_EQ(0, document.ParseDocument(c.text, true)) << (c.text ? c.text : "(null)");
        EXPECT_STREQ(c.error, document.GetErrorString()) << (c.text ? c.text : "(null)");
        ASSERT_EQ(c.logged ? 1u : 0u, monitor.lines.size()) << (c.text ? c.text : "(null)");
        if (c.logged) {
            EXPECT_EQ(0u, monitor.lines[0].find(std::string("XML Parse failed: ") + c.error)) << monitor.lines[0];
            EXPECT_EQ(std::string::npos, monitor.lines[0].find("hunter2")) << "the document is never logged";
        }
    }

    // The elements built before the failure stay reachable.
    VXMLDoc truncated;
    EXPECT_EQ(0, truncated.ParseDocument("<a><b>1</b><c>2", true));
    ASSERT_NE(nullptr, truncated.GetElementByPath("a\\c"));
    EXPECT_STREQ("2", truncated.GetElementByPath("a\\c")->GetData());

    velmorDebugLevel = 2;
    monitor.lines.clear();
    VXMLDoc quiet;
    EXPECT_EQ(0, quiet.ParseDocument("<a></b>", true));
    EXPECT_TRUE(monitor.lines.empty()) << "below level 3 nothing is logged";
    SetDebugMonitorApp(nullptr);

    // Steps without a parse in progress fail instead of touching a freed parser.
    VXMLDoc idle;
    EXPECT_EQ(0, idle.ContinueParse("<a/>"));
    EXPECT_EQ(0, idle.EndParse());
    EXPECT_STRNE("", idle.GetErrorString());
}

TEST(VelmorXMLTest, PathsAndLookups)
{
    VXMLDoc document;
    ASSERT_EQ(1, document.ParseDocument("<Root a=\"1\" B=\"2\"><Items><Item n=\"x\">first</Item><item>second</item>"
                                        "</Items><Other/></Root>",
                                        true));
    VXMLElement* root = document.GetRootElement();
    struct Case {
        const char* path;
        const char* data;  // null: not found
    };
    const Case fromDocument[] = {
        {"Root\\Items\\Item", "first"},
        {"ROOT\\items\\ITEM", "first"},
        {"root", ""},
        {"Items\\Item", nullptr},  // the first name is the root's
        {"Root\\Missing", nullptr},
        {"", nullptr},
        {"Root\\\\Items", nullptr},
        {"Root\\Items\\", nullptr},
        {"\\Root", nullptr},
    };
    for (const Case& c : fromDocument) {
        VXMLElement* found = document.GetElementByPath(c.path);
        if (c.data == nullptr) {
            EXPECT_EQ(nullptr, found) << c.path;
        } else {
            ASSERT_NE(nullptr, found) << c.path;
            EXPECT_STREQ(c.data, found->GetData()) << c.path;
        }
    }
    VXMLElement* items = document.GetElementByPath(root, "items");
    ASSERT_NE(nullptr, items);
    EXPECT_EQ(items->children.GetFirst(), document.GetElementByPath(items, "ITEM"));
    EXPECT_EQ(nullptr, document.GetElementByPath(root, "Root\\Items")) << "from an element the first name is a child";
    EXPECT_EQ(nullptr, document.GetElementByPath(nullptr));

    EXPECT_EQ(items, root->GetChildByName("ITEMS"));
    EXPECT_EQ(nullptr, root->GetChildByName("Item"));
    EXPECT_STREQ("2", root->GetAttributeValue("b", nullptr));
    EXPECT_STREQ("1", root->GetAttributeValue("A", "none"));
    EXPECT_STREQ("none", root->GetAttributeValue("c", "none"));
    EXPECT_EQ(nullptr, root->GetAttributeValue("c", nullptr));

    // A name longer than 1023 characters matches nothing, even an element of that name.
    for (size_t length : {1023u, 1024u}) {
        std::string name(length, 'n');
        VXMLDoc longNames;
        longNames.AddElement(nullptr, name.c_str(), "v", nullptr);
        EXPECT_EQ(length == 1023u, longNames.GetElementByPath(name.c_str()) != nullptr) << length;
    }

    VXMLDoc empty;
    EXPECT_EQ(nullptr, empty.GetElementByPath("a"));
}

TEST(VelmorXMLTest, NamespaceProcessing)
{
    const char* text = "<r xmlns=\"urn:x\" xmlns:p=\"urn:y\" a=\"1\" p:b=\"2\"><c/><p:d/></r>";
    VXMLDoc withNamespaces;
    ASSERT_EQ(1, withNamespaces.ParseDocument(text, true));
    VXMLElement* root = withNamespaces.GetRootElement();
    EXPECT_EQ("urn:xr", std::string(root->name));
    EXPECT_EQ(2, root->attributes.Count()) << "declarations are consumed";
    EXPECT_STREQ("1", root->GetAttributeValue("a", nullptr)) << "the default namespace is for elements only";
    EXPECT_STREQ("2", root->GetAttributeValue("urn:yb", nullptr));
    EXPECT_EQ("urn:xc", std::string(root->children.GetFirst()->name));
    EXPECT_EQ("urn:yd", std::string(root->children.GetLast()->name));

    VXMLDoc without;
    ASSERT_EQ(1, without.ParseDocument(text, false));
    root = without.GetRootElement();
    EXPECT_EQ("r", std::string(root->name));
    EXPECT_STREQ("urn:x", root->GetAttributeValue("xmlns", nullptr));
    EXPECT_STREQ("2", root->GetAttributeValue("p:b", nullptr));
    EXPECT_EQ("p:d", std::string(root->children.GetLast()->name));

    VXMLDoc unbound;
    EXPECT_EQ(0, unbound.ParseDocument("<q:r/>", true));
    EXPECT_EQ(1, unbound.ParseDocument("<q:r/>", false));
}

TEST(VelmorXMLTest, IncrementalParseInPiecesEqualsWholeParse)
{
    // Long enough for many 4095-byte pieces, with multi-byte characters, references and
    // attributes falling across the piece boundaries.
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<list kind=\"test\">";
    for (int i = 0; i < 3000; ++i) {
        text += "\n<entry id=\"" + std::to_string(i) + "\" note=\"a &amp; b &#233;\">caf\xc3\xa9 \xe2\x82\xac " +
                std::to_string(i * 7) + " &lt;x&gt;<sub>\xf0\x9f\x98\x80</sub>tail</entry>";
    }
    text += "\n</list>";
    ASSERT_GT(text.size(), 20u * 4095u);

    VXMLDoc whole;
    ASSERT_EQ(1, whole.ParseDocument(text.c_str(), true)) << whole.GetErrorString();
    const std::string expected = Bytes(whole.Encode());
    for (size_t size : {4095u, 1u, 7u}) {
        VXMLDoc pieces;
        ASSERT_EQ(1, ParseInPieces(pieces, text, size, true)) << size << ": " << pieces.GetErrorString();
        EXPECT_EQ(expected, Bytes(pieces.Encode())) << size;
    }
    VXMLElement* last = whole.GetRootElement()->children.GetLast();
    EXPECT_STREQ("caf\xc3\xa9 \xe2\x82\xac 20993 <x>tail", last->GetData());
    EXPECT_STREQ("a & b \xc3\xa9", last->GetAttributeValue("note", nullptr));

    // The tree can be looked at before the end, and a failing piece stops the parse.
    VXMLDoc partial;
    partial.StartParse(true);
    ASSERT_EQ(1, partial.ContinueParse("<a><b>x</b><c"));
    ASSERT_NE(nullptr, partial.GetElementByPath("a\\b"));
    EXPECT_EQ(1, partial.ContinueParse(nullptr));
    EXPECT_EQ(0, partial.ContinueParse("></d></a>"));
    EXPECT_STREQ("mismatched tag", partial.GetErrorString());
    EXPECT_EQ(0, partial.EndParse());

    // A new parse replaces the tree.
    ASSERT_EQ(1, partial.ParseDocument("<z/>", true));
    EXPECT_EQ("z", std::string(partial.GetRootElement()->name));
    EXPECT_EQ(0, partial.GetRootElement()->children.Count());
}

TEST(VelmorXMLTest, DeclaredEncodingsAreConvertedToUTF8)
{
    VXMLDoc document;
    ASSERT_EQ(
        1, document.ParseDocument("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a v=\"\xe9\">\xe9t\xe9</a>", true));
    EXPECT_STREQ("\xc3\xa9t\xc3\xa9", document.GetRootElement()->GetData());
    EXPECT_STREQ("\xc3\xa9", document.GetRootElement()->GetAttributeValue("v", nullptr));
}

TEST(VelmorXMLTest, FilesRoundTrip)
{
    testutil::TempDir folder;
    VXMLDoc document;
    const char* attributes[] = {"name", "caf\xc3\xa9 & co", nullptr};
    VXMLElement* root = document.AddElement(nullptr, "settings", nullptr, attributes);
    document.AddElement(root, "item", "line one\nline two", nullptr);
    document.AddElement(root, "empty", nullptr, nullptr);
    std::string path = folder / "settings.xml";
    ASSERT_TRUE(document.SaveToFile(path.c_str()));
    EXPECT_EQ(Bytes(document.Encode()), testutil::ReadFile(path));

    VXMLDoc loaded;
    ASSERT_TRUE(loaded.LoadFromFile(path.c_str())) << loaded.GetErrorString();
    EXPECT_STREQ("caf\xc3\xa9 & co", loaded.GetRootElement()->GetAttributeValue("name", nullptr));
    EXPECT_STREQ("line one\nline two", loaded.GetElementByPath("settings\\item")->GetData());
    EXPECT_STREQ("", loaded.GetElementByPath("settings\\empty")->GetData());

    // A file larger than one read, with a multi-byte character on every read boundary.
    std::string big = "<big>";
    while (big.size() < 5 * 4095) {
        big += "\xc3\xa9";
    }
    big += "</big>";
    ASSERT_TRUE(testutil::WriteFile(path, big));
    ASSERT_TRUE(loaded.LoadFromFile(path.c_str())) << loaded.GetErrorString();
    EXPECT_EQ(big.substr(5, big.size() - 11), std::string(loaded.GetRootElement()->GetData()));

    // A NUL byte is an error, not the quiet end of the document.
    ASSERT_TRUE(testutil::WriteFile(path, std::string("<a></a>\0<junk", 13)));
    EXPECT_FALSE(loaded.LoadFromFile(path.c_str()));

    ASSERT_TRUE(testutil::WriteFile(path, "<a><b></a>"));
    EXPECT_FALSE(loaded.LoadFromFile(path.c_str()));
    EXPECT_STREQ("mismatched tag", loaded.GetErrorString());

    EXPECT_FALSE(loaded.LoadFromFile((folder / "missing.xml").c_str()));
    EXPECT_FALSE(document.SaveToFile((folder / "no/such/folder.xml").c_str()));
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_FALSE(document.SaveToFile("/dev/full")) << "a failed write is not reported as saved";
    }
}

TEST(VelmorXMLTest, TextsGrowInPlaceAndAcrossChildren)
{
    VXMLDoc document;
    VXMLElement* root = document.AddElement(nullptr, "r", "ab", nullptr);
    EXPECT_TRUE(root->SetCharacterData("cd", 2));
    EXPECT_TRUE(root->SetCharacterData("ignored", 0));
    document.AddElement(root, "child", "x", nullptr);
    EXPECT_TRUE(root->SetCharacterData("efg", 2));
    EXPECT_STREQ("abcdef", root->GetData());
    EXPECT_EQ(6, root->data.Len());
    EXPECT_FALSE(root->SetCharacterData("x", -1));
    EXPECT_STREQ("x", root->children.GetFirst()->GetData());

    VXMLElement* empty = document.AddElement(root, "e", nullptr, nullptr);
    EXPECT_TRUE(empty->SetCharacterData("new", 3));
    EXPECT_STREQ("new", empty->GetData());
    VXMLElement* other = document.AddElement(root, "o", nullptr, nullptr);
    EXPECT_STREQ("", other->GetData()) << "the shared empty text was not written to";
}

TEST(VelmorXMLTest, LongListsCostMemoryInProportion)
{
    // The root's text is interrupted by every child; copying it whole at each interruption
    // would take memory in the square of the count (about 800 MB here).
    const int count = 40000;
    std::string text = "<list>";
    for (int i = 0; i < count; ++i) {
        text += "\n<i></i>";
    }
    text += "\n</list>";
    VXMLDoc document;
    ASSERT_EQ(1, document.ParseDocument(text.c_str(), false));
    EXPECT_EQ(count, document.GetRootElement()->children.Count());
    EXPECT_EQ(count + 1, document.GetRootElement()->data.Len());
    EXPECT_LT(ArenaBytes(document), 32L * 1024 * 1024);
}

TEST(VelmorXMLTest, HostileNestingAndEntities)
{
    auto nested = [](int depth) {
        std::string text;
        for (int i = 0; i < depth; ++i) {
            text += "<d>";
        }
        for (int i = 0; i < depth; ++i) {
            text += "</d>";
        }
        return text;
    };
    VXMLDoc document;
    ASSERT_EQ(1, document.ParseDocument(nested(kMaxXMLNestingDepth).c_str(), true)) << document.GetErrorString();
    EXPECT_FALSE(Bytes(document.Encode()).empty());

    EXPECT_EQ(0, document.ParseDocument(nested(kMaxXMLNestingDepth + 1).c_str(), true));
    EXPECT_STREQ("elements nested too deeply", document.GetErrorString());
    EXPECT_EQ(0, document.ParseDocument(nested(200000).c_str(), true)) << "no stack overflow";
    EXPECT_EQ(0, ParseInPieces(document, nested(200000), 4095, true));
    EXPECT_STREQ("elements nested too deeply", document.GetErrorString());

    // Exponential entity expansion is refused.
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
    char previous = 'a';
    for (char name = 'b'; name <= 'k'; ++name, ++previous) {
        laughs += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 10; ++i) {
            laughs += std::string("&") + previous + ";";
        }
        laughs += "\">";
    }
    laughs += "]><l>&k;</l>";
    VXMLDoc text;
    EXPECT_EQ(0, text.ParseDocument(laughs.c_str(), true));
    EXPECT_LT(ArenaBytes(text), 8L * 1024 * 1024);

    // Elements made by entity expansion count towards the limit as well.
    std::string elements = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"<e/><e/><e/><e/><e/><e/><e/><e/>\">";
    previous = 'a';
    for (char name = 'b'; name <= 'h'; ++name, ++previous) {
        elements += std::string("<!ENTITY ") + name + " \"";
        for (int i = 0; i < 8; ++i) {
            elements += std::string("&") + previous + ";";
        }
        elements += "\">";
    }
    elements += "]><l>&h;</l>";
    VXMLDoc many;
    EXPECT_EQ(0, many.ParseDocument(elements.c_str(), true));
    EXPECT_LT(ArenaBytes(many), 64L * 1024 * 1024);
}

// Linux file names are bytes: whatever the locale, a text is stored as given and comes back
// byte for byte through Encode and ParseDocument.
TEST(VelmorXMLTest, AddedTextIsKeptAsGivenInAnyLocale)
{
    testutil::ScopedGeneratedLocale locale(LC_CTYPE, "en_US", "ISO-8859-1");
    if (!locale.Ok()) {
        GTEST_SKIP() << "cannot compile a Latin-1 locale here (localedef or the locales package is missing)";
    }
    VXMLDoc document;
    const char* attributes[] = {"v", "\xe9", nullptr};
    VXMLElement* root = document.AddElement(nullptr, "r", "caf\xe9", attributes);
    EXPECT_STREQ("caf\xe9", root->GetData());
    EXPECT_STREQ("\xe9", root->GetAttributeValue("v", nullptr));
    root->AddChild("c", "caf\xc3\xa9", nullptr);
    CStr text = document.Encode();
    EXPECT_NE(std::string::npos, Bytes(text).find("<c>caf\xc3\xa9</c>")) << "UTF-8 is written as it is";
    VXMLDoc reread;
    ASSERT_EQ(1, reread.ParseDocument(text, true)) << reread.GetErrorString();
    EXPECT_STREQ("caf\xe9\n\n", reread.GetRootElement()->GetData());
    EXPECT_STREQ("\xe9", reread.GetRootElement()->GetAttributeValue("v", nullptr));
    EXPECT_STREQ("caf\xc3\xa9", reread.GetElementByPath("r\\c")->GetData());
}

namespace {

// Writes each text as an element's text and as an attribute value, encodes, parses the text
// in memory and returns what came back (text, then value) for each.
std::vector<std::pair<std::string, std::string>> RoundTrip(const std::vector<std::string>& texts, int* status,
                                                           std::string* written = nullptr)
{
    VXMLDoc document;
    VXMLElement* root = document.AddElement(nullptr, "r", nullptr, nullptr);
    for (const std::string& text : texts) {
        const char* attributes[] = {"v", text.c_str(), nullptr};
        document.AddElement(root, "e", text.c_str(), attributes);
    }
    CStr text = document.Encode();
    if (written != nullptr) {
        *written = Bytes(text);
    }
    VXMLDoc reread;
    *status = reread.ParseDocument(text, true);
    std::vector<std::pair<std::string, std::string>> result;
    if (*status == 1) {
        for (VXMLElement* e = reread.GetRootElement()->children.GetFirst(); e != nullptr; e = e->m_Next[0]) {
            result.emplace_back(e->GetData(), e->GetAttributeValue("v", ""));
        }
    }
    return result;
}

std::string MarkerCharacter(uint32_t c)
{
    return {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
}

}  // namespace

// Names are bytes: control characters and bytes that are not UTF-8 (legal in Linux file names)
// come back from the written form exactly, as do the texts that resemble their escapes.
TEST(VelmorXMLTest, BytesXMLCannotHoldRoundTrip)
{
    std::vector<std::string> texts = {
        "caf\xe9-menu.txt",
        "ctl\x01name",
        "\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
        "\xc3\x28 \xe2\x82 \xf0\x90\x80 \xed\xa0\x80 \xef\xbf\xbf \xc0\x80 \xf5",
        "mixed \x01\xe9\xc3\xa9 tab\t quote' \"&<>",
        // Texts that look like the escapes or their references.
        "&#x1; &#xdce9; &#xq &#x41 &#x; &amp;#x1; &amp;amp;#xdce9;",
        // Characters of the private-use blocks the parse borrows, beside escaped bytes.
        MarkerCharacter(0x10FE01) + "\x01" + MarkerCharacter(0x10FD41) + "\xe9",
        "",
    };
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        texts.push_back(std::string(1, static_cast<char>(byte)));
    }
    int status = 0;
    std::string written;
    auto result = RoundTrip(texts, &status, &written);
    ASSERT_EQ(1, status) << written;
    ASSERT_EQ(texts.size(), result.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(texts[i], result[i].first) << "text " << i;
        EXPECT_EQ(texts[i], result[i].second) << "attribute value " << i;
    }
    EXPECT_TRUE(IsValidUTF8(written.c_str())) << "the written form is UTF-8";
    // The incremental parse gives the same bytes back, wherever the pieces are cut.
    for (size_t size : {1, 2, 5, 9, 4095}) {
        VXMLDoc pieces;
        ASSERT_EQ(1, ParseInPieces(pieces, written, size, true)) << size << ": " << pieces.GetErrorString();
        size_t i = 0;
        for (VXMLElement* e = pieces.GetRootElement()->children.GetFirst(); e != nullptr; e = e->m_Next[0], ++i) {
            ASSERT_LT(i, texts.size());
            EXPECT_EQ(texts[i], e->GetData()) << "in pieces of " << size << ", text " << i;
            EXPECT_EQ(texts[i], e->GetAttributeValue("v", "")) << "in pieces of " << size << ", value " << i;
        }
        EXPECT_EQ(texts.size(), i);
    }
    EXPECT_NE(std::string::npos, written.find("<e v=\"caf&amp;#xdce9;-menu.txt\">caf&amp;#xdce9;-menu.txt</e>"));
    EXPECT_NE(std::string::npos, written.find("ctl&amp;#x1;name")) << "the control characters' form is unchanged";

    // A document nested as the text of another (a record carried as a string value): its
    // texts come back after both parses. (Its attribute values, as for any nested document,
    // get their tabs and line breaks as spaces.)
    VXMLDoc outer;
    outer.AddElement(nullptr, "string", written.c_str(), nullptr);
    VXMLDoc outerRead;
    ASSERT_EQ(1, outerRead.ParseDocument(outer.Encode(), true));
    VXMLDoc inner;
    ASSERT_EQ(1, inner.ParseDocument(outerRead.GetRootElement()->GetData(), true)) << inner.GetErrorString();
    size_t i = 0;
    for (VXMLElement* e = inner.GetRootElement()->children.GetFirst(); e != nullptr; e = e->m_Next[0], ++i) {
        ASSERT_LT(i, texts.size());
        EXPECT_EQ(texts[i], e->GetData()) << "nested text " << i;
    }
    EXPECT_EQ(texts.size(), i);
}

// The incremental parse borrows one fixed block: a document that holds a character of it beside
// escaped bytes fails rather than have the character read as a byte; without escapes it is read
// as it stands. The whole parse takes another block.
TEST(VelmorXMLTest, APieceParseOfADocumentHoldingTheBorrowedBlockFails)
{
    const std::string reserved = MarkerCharacter(0x10FF41);
    std::string text = "<r>&amp;#x1;" + reserved + "</r>";
    VXMLDoc pieces;
    EXPECT_EQ(0, ParseInPieces(pieces, text, 4, true));
    EXPECT_STREQ("the document holds characters reserved for escaped bytes", pieces.GetErrorString());
    VXMLDoc whole;
    ASSERT_EQ(1, whole.ParseDocument(text.c_str(), true)) << whole.GetErrorString();
    EXPECT_EQ("\x01" + reserved, std::string(whole.GetRootElement()->GetData()));

    // Read before the first escape, or in a document without one, the character stays.
    for (const std::string& readable : {"<r a='" + reserved + "'>&amp;#x1;</r>", "<r>" + reserved + "</r>"}) {
        VXMLDoc document;
        ASSERT_EQ(1, ParseInPieces(document, readable, 4, true)) << readable << ": " << document.GetErrorString();
        std::string kept = document.GetRootElement()->GetAttributeValue("a", "");
        kept += document.GetRootElement()->GetData();
        EXPECT_NE(std::string::npos, kept.find(reserved)) << readable;
    }
}

// When every block the parse could borrow occurs in the document, escaped bytes are refused
// as before rather than read as something else.
TEST(VelmorXMLTest, EscapedBytesWithoutAFreeBlockFailTheParse)
{
    // Half the blocks used by a character as it stands, half by a reference to one.
    std::string text = "<r>";
    for (uint32_t block = 0x1000; block <= 0x10FF; ++block) {
        if (block % 2 == 0) {
            text += MarkerCharacter(block << 8 | 0x41);
        } else {
            char reference[16];
            snprintf(reference, sizeof reference, "&#x%X;", (block << 8) | 0x7F);
            text += reference;
        }
    }
    text += "&amp;#x1;</r>";
    VXMLDoc document;
    EXPECT_EQ(0, document.ParseDocument(text.c_str(), true));
    EXPECT_STREQ("reference to invalid character number", document.GetErrorString());

    text.replace(text.find(MarkerCharacter(0x100041)), 4, "a");  // one block free again
    VXMLDoc freed;
    ASSERT_EQ(1, freed.ParseDocument(text.c_str(), true)) << freed.GetErrorString();
    std::string data = freed.GetRootElement()->GetData();
    EXPECT_EQ("a", data.substr(0, 1));
    EXPECT_EQ('\x01', data.back());
}

TEST(VelmorXMLTest, StringViews)
{
    VXMLString empty;
    EXPECT_TRUE(empty.IsEmpty());
    EXPECT_EQ(0, empty.Len());
    EXPECT_STREQ("", empty.GetString());
    empty.SetValue(nullptr);
    EXPECT_STREQ("", static_cast<const char*>(empty));

    VXMLString abc;
    abc.SetValue("abc");
    VXMLString ab;
    ab.SetValue("abc", 2);  // a view of the first two bytes: its length rules comparisons
    VXMLString upper;
    upper.SetValue("ABC");
    EXPECT_EQ(3, abc.Len());
    EXPECT_TRUE(abc == "abc");
    EXPECT_TRUE("abc" == abc);
    EXPECT_TRUE(abc != upper);
    EXPECT_TRUE(abc != ab);
    EXPECT_FALSE(abc == static_cast<const char*>(nullptr));
    EXPECT_TRUE(nullptr != empty);
    EXPECT_TRUE(empty == "");
    VXMLString copy = abc;
    EXPECT_TRUE(copy == abc);
    EXPECT_EQ("abc", Bytes(abc.Cstr()));
}

namespace {

struct ListRecord {
    void LoadFromXML(VXMLElement* element)
    {
        name = element->GetAttributeValue("name", "");
        if (name == "bad") {
            CV_THROW(xBadXML, "bad record");
        }
    }
    std::string name;
    ListRecord* m_Next[1] = {nullptr};
    ListRecord* m_Prev[1] = {nullptr};
};

}  // namespace

TEST(VelmorXMLTest, ParseOutXMLList)
{
    CStr text("<vaults><vault name=\"a\"/><other name=\"b\"/><vault name=\"c\"/></vaults>");
    VelmorList<ListRecord>* list = ParseOutXMLList<ListRecord>(text);
    ASSERT_NE(nullptr, list);
    std::vector<std::string> names;
    for (ListRecord* record = list->BeginIteration(); record != nullptr; record = list->NextItem(record)) {
        names.push_back(record->name);
    }
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names);
    DeleteVelmorList(list, true);

    CStr empty("<anything>\n</anything>");
    list = ParseOutXMLList<ListRecord>(empty);
    EXPECT_EQ(0, list->Count());
    DeleteVelmorList(list, true);

    CStr broken("<vaults><vault></vaults>");
    try {
        ParseOutXMLList<ListRecord>(broken);
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xXMLParseFailed, e.code);
        EXPECT_EQ("Unable to parse list: mismatched tag", Bytes(e.errorDetails));
    }

    CStr failing("<l><r name=\"a\"/><r name=\"bad\"/></l>");
    try {
        ParseOutXMLList<ListRecord>(failing);
        FAIL() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xBadXML, e.code) << "the record's own exception passes through";
    }
}
