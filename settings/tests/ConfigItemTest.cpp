// The settings items: when a value change marks an item, the XML form of every kind of item
// (expected texts written out from the item forms), the loading rules for numbers, booleans,
// marks, missing and repeated elements, the encrypted and protected text forms, copies with and
// without marks, and lists.
#include <gtest/gtest.h>

#include <string>

#include "CVConfiguration.h"
#include "CVConfigurationBaseTypes.h"
#include "SettingsTestUtil.h"

using settingstest::LoadItem;
using settingstest::SaveItem;

namespace {

// Saving and loading in the encryption tests share this key; the wrong-key test passes a different
// one of the same length.
const char kKey[] = "00112233445566778899aabbccddeeff";

TEST(ConfigItemTest, SetMarksOnlyWhenTheValueChanges)
{
    // The value given at construction is the starting point and not a change, so setting the same
    // text again leaves the item clean and its element without an attribute.
    ConfigString text("name", "abc");
    text.Set(CStr("abc"));
    EXPECT_FALSE(text.Modified());
    EXPECT_EQ("\n<name>abc</name>", SaveItem(text));
    text.Set(CStr("ABC"));  // case counts
    EXPECT_TRUE(text.Modified());
    EXPECT_EQ("\n<name modified=\"1\">ABC</name>", SaveItem(text));

    ConfigInt number("n", 5);
    number.Set(5);
    EXPECT_FALSE(number.Modified());
    number.Set(6);
    EXPECT_TRUE(number.Modified());
    EXPECT_EQ(6, static_cast<int>(number));

    ConfigBool flag("b", true);
    flag.Set(true);
    EXPECT_FALSE(flag.Modified());
    flag.Set(false);
    EXPECT_TRUE(flag.Modified());

    // Enum items follow the same rule as numbers: setting the current value is no change.
    ConfigEnum<BackupJobType> kind("t", BackupJobTypeFileByFile);
    kind.Set(BackupJobTypeFileByFile);
    EXPECT_FALSE(kind.Modified());
    kind.Set(BackupJobTypeVault);
    EXPECT_TRUE(kind.Modified());

    // Assigning a value field directly is not a change the owner hears of.
    ConfigString direct("d", "");
    direct.value = "x";
    EXPECT_FALSE(direct.Modified());
}

TEST(ConfigItemTest, StringArraySetComparesEveryText)
{
    ConfigStringArray array("a");
    VelmorStringArray same(2, 25);
    // Two empty arrays compare equal, so this Set must not mark the item.
    array.Set(same);  // empty against empty
    EXPECT_FALSE(array.Modified());

    VelmorStringArray two(2, 25);
    two.Append("x");
    two.Append("y");
    array.Set(two);
    EXPECT_TRUE(array.Modified());
    ASSERT_EQ(2, array.values.Count());
    EXPECT_STREQ("y", *array.values.GetAt(1));

    // An unmarked copy has the same texts with a clean mark, which lets the next two calls show
    // whether Set compares contents.
    ConfigStringArray copy(array, false);
    copy.Set(two);
    EXPECT_FALSE(copy.Modified());
    // The texts are the same but their order is not. The comparison goes by position, so this
    // counts as a change and the new order is taken over.
    VelmorStringArray reordered(2, 25);
    reordered.Append("y");
    reordered.Append("x");
    copy.Set(reordered);
    EXPECT_TRUE(copy.Modified());
    EXPECT_STREQ("y", *copy.values.GetAt(0));
}

TEST(ConfigItemTest, SavedForms)
{
    // The sample holds four characters that must be escaped in the saved text: the less-than sign,
    // the ampersand and both kinds of quote.
    ConfigString text("title", "a<b&\"c'");
    EXPECT_EQ("\n<title>a&lt;b&amp;&quot;c&apos;</title>", SaveItem(text));
    // An empty value is written as an opening and a closing tag, not in the short form; the loader
    // accepts both.
    ConfigString empty("empty", "");
    EXPECT_EQ("\n<empty></empty>", SaveItem(empty));
    ConfigInt number("n", -12);
    EXPECT_EQ("\n<n>-12</n>", SaveItem(number));
    ConfigBool yes("y", true);
    ConfigBool no("n", false);
    EXPECT_EQ("\n<y>1</y>", SaveItem(yes));
    EXPECT_EQ("\n<n>0</n>", SaveItem(no));
    // Enums are stored by number, so renumbering the enumeration would change the meaning of
    // settings already saved.
    ConfigEnum<IncludeTypeSetting> include("includeType", IncludeListedFiles);
    EXPECT_EQ("\n<includeType>3</includeType>", SaveItem(include));

    ConfigStringArray array("fileList");
    EXPECT_EQ("\n<fileList></fileList>", SaveItem(array));
    // Appending to the values directly bypasses Set, so the expected form below has no mark.
    array.values.Append("*.doc");
    // An empty text keeps an element of its own; leaving it out would shift the texts after it
    // when the list is loaded again.
    array.values.Append("");
    EXPECT_EQ("\n<fileList>\n<value>*.doc</value>\n<value></value>\n</fileList>", SaveItem(array));
}

TEST(ConfigItemTest, NumbersLoadByStrtolRules)
{
    // Digits are read up to the first character that does not fit, in base 10: "12abc" gives 12,
    // "0x10" stops at the "x" and gives 0, and "abc" gives 0. 4294967297 is 2^32 + 1, so only 1 is
    // left in 32 bits.
    struct Case {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"42", 42}, {"-5", -5}, {"12abc", 12}, {"abc", 0}, {" 7", 7}, {"4294967297", 1}, {"0x10", 0},
    };
    for (const Case& c : cases) {
        // The start value 99 is not among the expected results, so a number that was not loaded at
        // all can't pass for a loaded 0.
        ConfigInt number("n", 99);
        LoadItem(number, std::string("<n>") + c.text + "</n>");
        EXPECT_EQ(c.expected, number.value) << c.text;
        // The enum item takes whatever number the text gives, with no range check: 42 is stored
        // although it is cast to an interval.
        ConfigEnum<BackupInterval> interval("n", BackupIntervalDaily);
        LoadItem(interval, std::string("<n>") + c.text + "</n>");
        EXPECT_EQ(c.expected, static_cast<int32_t>(interval.Get())) << c.text;
    }

    // No text: neither value nor mark changes.
    ConfigInt number("n", 99);
    // Set changes the value and marks it, so the load below could be seen to disturb either one.
    number.Set(98);
    LoadItem(number, "<n></n>");
    EXPECT_EQ(98, number.value);
    EXPECT_TRUE(number.Modified());
    ConfigBool flag("b", true);
    LoadItem(flag, "<b/>");
    EXPECT_TRUE(flag.value);

    // Only text that reads as the number 1 gives true: "01" is 1, "2" is not, and words such as
    // "true" read as 0.
    struct BoolCase {
        const char* text;
        bool expected;
    } boolCases[] = {{"1", true}, {"01", true}, {"0", false}, {"2", false}, {"yes", false}, {"true", false}};
    for (const BoolCase& c : boolCases) {
        // Each item starts with the opposite of the expected value, so the load has to change it
        // to pass.
        ConfigBool b("b", !c.expected);
        LoadItem(b, std::string("<b>") + c.text + "</b>");
        EXPECT_EQ(c.expected, b.value) << c.text;
    }
}

TEST(ConfigItemTest, OnlyTheTextOneMarks)
{
    // The attribute's name is matched without regard to case and with either kind of quote, but
    // its value must be the text 1. Words such as "true" do not mark.
    struct Case {
        const char* attribute;
        bool marked;
    } cases[] = {{" modified=\"1\"", true},    {" MODIFIED='1'", true},    {" modified=\"true\"", false},
                 {" modified=\"yes\"", false}, {" modified=\"0\"", false}, {"", false}};
    for (const Case& c : cases) {
        ConfigString text("s", "");
        // The mark starts as the opposite of the expected one. Loading must therefore also clear
        // an old mark when the attribute is missing or has another value.
        text.modified = !c.marked;
        LoadItem(text, std::string("<s") + c.attribute + ">v</s>");
        EXPECT_EQ(c.marked, text.Modified()) << c.attribute;
        EXPECT_STREQ("v", text.value);
    }
}

TEST(ConfigItemTest, MissingRepeatedAndCapitalisedElements)
{
    ConfigString name("jobName", "My Backup");
    name.Set(CStr("kept"));
    // An element that is missing leaves the item as it was, value and mark alike.
    LoadItem(name, "<other>x</other>");
    EXPECT_STREQ("kept", name.value);
    EXPECT_TRUE(name.Modified());

    // Element names are matched without regard to case and the first match wins. The element has
    // no mark attribute, so the mark from the earlier Set is cleared.
    LoadItem(name, "<JOBNAME>first</JOBNAME><jobName>second</jobName>");
    EXPECT_STREQ("first", name.value);
    EXPECT_FALSE(name.Modified());

    // An empty element empties a text item, unlike numbers and booleans, which keep their value.
    LoadItem(name, "<jobName/>");
    EXPECT_STREQ("", name.value);
}

TEST(ConfigItemTest, StringArrayLoadTakesEveryChild)
{
    ConfigStringArray array("list");
    // The old text must be gone after the load: the children replace the contents and are not
    // added to them.
    array.values.Append("old");
    LoadItem(array, "<list modified=\"1\"><value>a</value><other>b</other><value/></list>");
    ASSERT_EQ(3, array.values.Count());
    EXPECT_STREQ("a", *array.values.GetAt(0));
    EXPECT_STREQ("b", *array.values.GetAt(1));
    EXPECT_STREQ("", *array.values.GetAt(2));
    EXPECT_TRUE(array.Modified());

    // Present but empty, the element empties the array, and without the attribute the mark goes
    // too.
    LoadItem(array, "<list></list>");
    EXPECT_EQ(0, array.values.Count());
    EXPECT_FALSE(array.Modified());
}

TEST(ConfigItemTest, EncryptedValuesRoundTripUnderTheKey)
{
    settingstest::RecordedDebugOutput debug;
    ConfigEncryptedString secret("password", "s3cr3t");
    std::string saved = SaveItem(secret, kKey);
    const std::string head = "\n<password>ENCRYPTED:";
    // This must hold before the text is cut apart below, since the cipher part is found by the
    // length of this head.
    ASSERT_EQ(0u, saved.compare(0, head.size(), head)) << saved;
    EXPECT_EQ(std::string::npos, saved.find("s3cr3t"));

    // The part after the prefix is the string cipher's text of the value under the key.
    std::string cipher = saved.substr(head.size(), saved.size() - head.size() - std::string("</password>").size());
    CStr plain;
    // Decrypting directly, without the item's own loader, ties the saved form to the shared string
    // cipher. An error made alike in saving and loading would pass the round trip but not this
    // check.
    ASSERT_TRUE(DecryptString(cipher.c_str(), kKey, plain));
    EXPECT_STREQ("s3cr3t", plain);

    ConfigEncryptedString loaded("password", "");
    LoadItem(loaded, saved, kKey);
    EXPECT_STREQ("s3cr3t", loaded.value);
    // A successful load reports nothing; the recorder would hold a warning otherwise.
    EXPECT_TRUE(debug.sink.reports.empty());
}

TEST(ConfigItemTest, EmptyValuesAndMissingKeysAreWrittenPlain)
{
    ConfigEncryptedString empty("password", "");
    // An empty value is written without the prefix even when there is a key, so whether a password
    // is set can be seen in the saved text.
    EXPECT_EQ("\n<password></password>", SaveItem(empty, kKey));
    ConfigEncryptedString value("password", "open");
    // A null key and an empty key are treated alike: there is nothing to encrypt with, so the
    // value is written as it is.
    EXPECT_EQ("\n<password>open</password>", SaveItem(value, nullptr));
    EXPECT_EQ("\n<password>open</password>", SaveItem(value, ""));

    ConfigEncryptedString loaded("password", "x");
    // Text without the prefix is taken as it stands even when a key is given, so settings saved
    // without encryption still load.
    LoadItem(loaded, "<password>open</password>", kKey);
    EXPECT_STREQ("open", loaded.value);
}

TEST(ConfigItemTest, AWrongKeyGivesEmptyAndOneWarning)
{
    // The text is encrypted once and then loaded both with a different key and with none; both
    // must fail in the same way.
    CStr stored = ConfigEncryptedString::GetEncryptedSettingsString("hunter2", kKey);
    const char* keys[] = {"ffeeddccbbaa99887766554433221100", nullptr};
    for (const char* key : keys) {
        // The recorder is made anew for each key, so the count of one report applies to that load
        // alone.
        settingstest::RecordedDebugOutput debug;
        ConfigEncryptedString loaded("password", "previous");
        LoadItem(loaded, std::string("<password>") + stored.GetString() + "</password>", key);
        // The earlier value "previous" does not survive a failed load; the item becomes empty.
        EXPECT_STREQ("", loaded.value);
        ASSERT_EQ(1u, debug.sink.reports.size());
        EXPECT_EQ(xSettingsDecryptionFailed, debug.sink.reports[0].code);
        EXPECT_EQ(ExceptionWarning, debug.sink.reports[0].type);
        // The log may quote the stored, still encrypted text, but the plain value must not appear
        // in it.
        for (const auto& line : debug.sysLog.Lines()) {
            EXPECT_EQ(std::string::npos, line.text.find("hunter2"));
            EXPECT_NE(std::string::npos, line.text.find("Failed to decrypt configuration setting: ENCRYPTED:"));
        }
    }

    // Below the default debug level the value is lost just as quietly as before, without a report.
    settingstest::RecordedDebugOutput debug;
    velmorDebugLevel = 2;
    EXPECT_STREQ("", ConfigEncryptedString::GetDecryptedSettingsString("ENCRYPTED:AAAA", kKey));
    EXPECT_TRUE(debug.sink.reports.empty());
}

TEST(ConfigItemTest, EncryptedArrayKeepsThePlaceOfALostValue)
{
    settingstest::RecordedDebugOutput debug;
    ConfigEncryptedStringArray keys("decryptionKeys");
    keys.values.Append("one");
    keys.values.Append("");
    // The texts are encrypted one by one inside their value elements, and the empty one stays
    // empty there, as with a single item.
    std::string saved = SaveItem(keys, kKey);
    EXPECT_EQ(std::string::npos, saved.find("one"));
    EXPECT_NE(std::string::npos, saved.find("<value></value>"));

    ConfigEncryptedStringArray loaded("decryptionKeys");
    LoadItem(loaded, saved, kKey);
    ASSERT_EQ(2, loaded.values.Count());
    EXPECT_STREQ("one", *loaded.values.GetAt(0));
    EXPECT_STREQ("", *loaded.values.GetAt(1));

    // The first text can't be decrypted and becomes empty but keeps index 0, so "plain" remains at
    // index 1. Dropping it would move the later texts up.
    LoadItem(loaded, "<decryptionKeys><value>ENCRYPTED:garbage</value><value>plain</value></decryptionKeys>", kKey);
    ASSERT_EQ(2, loaded.values.Count());
    EXPECT_STREQ("", *loaded.values.GetAt(0));
    EXPECT_STREQ("plain", *loaded.values.GetAt(1));
    // Only the text that could not be decrypted is reported; the first load and the plain text add
    // nothing.
    EXPECT_EQ(1u, debug.sink.reports.size());
}

TEST(ConfigItemTest, ProtectedValuesArePlainBehindTheirPrefixHere)
{
    ConfigProtectedString key("configEncryptionKey", "abc");
    VXMLDoc document;
    VXMLElement* root = document.AddElement(nullptr, "r", nullptr, nullptr);
    // The two calls differ in the third argument alone: false writes the prefix, true leaves it
    // out. Both write into one root, so the forms stand side by side in the document.
    key.SaveToXML(root, nullptr, false, kNoUserInteraction);
    key.SaveToXML(root, nullptr, true, kNoUserInteraction);
    EXPECT_STREQ("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<r>\n<configEncryptionKey>PROTECTED:abc</"
                 "configEncryptionKey>\n<configEncryptionKey>abc</configEncryptionKey>\n</r>",
                 document.Encode());

    ConfigProtectedString loaded("configEncryptionKey", "");
    // The prefix is removed on loading. Text without it is accepted as it stands, and an empty
    // element empties the value.
    LoadItem(loaded, "<configEncryptionKey>PROTECTED:xyz</configEncryptionKey>");
    EXPECT_STREQ("xyz", loaded.value);
    LoadItem(loaded, "<configEncryptionKey>plain</configEncryptionKey>");
    EXPECT_STREQ("plain", loaded.value);
    LoadItem(loaded, "<configEncryptionKey/>");
    EXPECT_STREQ("", loaded.value);
}

TEST(ConfigItemTest, CopiesKeepMarksOnlyWhenAsked)
{
    ConfigString text("s", "a");
    text.Set(CStr("b"));
    ConfigStringArray array("a");
    // The mark is set by hand on an array without texts, so its copies show the handling of the
    // mark alone.
    array.modified = true;
    ConfigList<ConfigAmazonAccount> list("amazonAccounts");
    // Create marks the three members and PutRear marks the list, so the list has marks from two
    // sources here.
    list.PutRear(ConfigAmazonAccount::Create("n", "k", "s"));

    EXPECT_FALSE(ConfigString(text, false).Modified());
    EXPECT_TRUE(ConfigString(text, true).Modified());
    EXPECT_STREQ("b", ConfigString(text, false).value);
    EXPECT_FALSE(ConfigStringArray(array, false).Modified());
    EXPECT_TRUE(ConfigStringArray(array, true).Modified());
    // A copy without marks drops both the list's own mark and those of its elements, while the
    // elements and their values are still copied.
    ConfigList<ConfigAmazonAccount> unmarked(list, false);
    EXPECT_FALSE(unmarked.Modified());
    ASSERT_EQ(1, unmarked.Count());
    EXPECT_STREQ("s", unmarked.GetFirst()->secretKey.value);
    EXPECT_TRUE(ConfigList<ConfigAmazonAccount>(list, true).Modified());

    // A list whose only change is its own membership keeps that mark in a marked copy.
    list.GetFirst()->nickname.modified = false;
    list.GetFirst()->accessKey.modified = false;
    list.GetFirst()->secretKey.modified = false;
    EXPECT_TRUE(ConfigList<ConfigAmazonAccount>(list, true).Modified());
}

TEST(ConfigItemTest, AnAggregateCarriesTheMarkDownToTheChangedMemberOnly)
{
    ConfigRateLimit limit("uploadLimit");
    EXPECT_FALSE(limit.Modified());
    limit.rateLimit.Set(50);
    EXPECT_TRUE(limit.Modified());
    // The aggregate has no change of its own to record: its attribute appears because a member is
    // marked, and the untouched members are written without one.
    EXPECT_EQ("\n<uploadLimit modified=\"1\">"
              "\n<enableLimit>0</enableLimit>"
              "\n<rateLimit modified=\"1\">50</rateLimit>"
              "\n<limitTimeRange>0</limitTimeRange>"
              "\n<startTime>0</startTime>"
              "\n<endTime>0</endTime>"
              "\n</uploadLimit>",
              SaveItem(limit));

    // Loading the aggregate restores the member marks; its own attribute is not read.
    ConfigRateLimit loaded("uploadLimit");
    // The aggregate says it is modified but its member does not, so the result shows which of the
    // two counts. After loading, the mark follows from the members alone.
    LoadItem(loaded, "<uploadLimit modified=\"1\"><rateLimit>70</rateLimit></uploadLimit>");
    EXPECT_EQ(70, loaded.rateLimit.value);
    EXPECT_FALSE(loaded.Modified());
}

TEST(ConfigItemTest, ListsMarkTheirMembershipChanges)
{
    ConfigList<ConfigAmazonAccount> list("amazonAccounts");
    list.Clear(true);
    EXPECT_FALSE(list.Modified());  // emptying an empty list changes nothing

    ConfigAmazonAccount* account = new ConfigAmazonAccount;
    list.PutRear(account);
    EXPECT_TRUE(list.Modified());
    // Resetting the list's own mark before each step shows which operation sets it again.
    list.listModified = false;
    // Remove takes the element out and marks the list but does not free it, so the test deletes it
    // afterwards.
    list.Remove(account);
    EXPECT_TRUE(list.Modified());
    delete account;

    list.PutRear(new ConfigAmazonAccount);
    list.listModified = false;
    EXPECT_FALSE(list.Modified());
    // The list's own mark is off here, so Modified must be looking at the elements as well.
    list.GetFirst()->nickname.Set(CStr("x"));
    EXPECT_TRUE(list.Modified());
    list.GetFirst()->nickname.modified = false;
    // RemoveFirst hands the element to the caller, who must delete it. As the list is not marked,
    // a removal made this way goes unnoticed by Modified.
    delete list.RemoveFirst();  // a plain list operation: no mark
    EXPECT_FALSE(list.Modified());
    list.PutRear(new ConfigAmazonAccount);
    list.listModified = false;
    list.Clear(true);
    EXPECT_TRUE(list.Modified());
}

TEST(ConfigItemTest, ListForms)
{
    ConfigList<ConfigAmazonAccount> list("amazonAccounts");
    ConfigAmazonAccount* account = new ConfigAmazonAccount;
    account->accessKey.value = "AK";
    account->nickname.value = "mine";
    list.PutRear(account);
    // PutRear has just marked the list; without this reset the saved form would carry the
    // attribute.
    list.listModified = false;
    EXPECT_EQ("\n<amazonAccounts>\n<value>\n<amazonAccount>\n<accessKey>AK</accessKey>\n<secretKey></secretKey>"
              "\n<nickname>mine</nickname>\n</amazonAccount>\n</value>\n</amazonAccounts>",
              SaveItem(list));

    // Every child of the list's element holds one element, whatever the child's name; a child
    // without the element gives a default one.
    LoadItem(list,
             "<amazonAccounts modified=\"1\"><value><amazonAccount><accessKey>A1</accessKey></amazonAccount></value>"
             "<item><amazonAccount><accessKey>A2</accessKey></amazonAccount></item><value/></amazonAccounts>");
    // The account saved above is gone: three children give three elements, so loading replaces the
    // contents of the list.
    ASSERT_EQ(3, list.Count());
    EXPECT_STREQ("A1", list.GetAt(0)->accessKey.value);
    EXPECT_STREQ("A2", list.GetAt(1)->accessKey.value);
    EXPECT_STREQ("", list.GetAt(2)->accessKey.value);
    // Unlike an aggregate, a list reads the attribute of its element, because a change in
    // membership can't be told from the elements.
    EXPECT_TRUE(list.listModified);

    LoadItem(list, "<somethingElse/>");  // absent: as it was
    EXPECT_EQ(3, list.Count());
    LoadItem(list, "<amazonAccounts></amazonAccounts>");  // present and empty: emptied
    EXPECT_EQ(0, list.Count());
    // The element had no attribute, so the mark from the load before it is cleared along with the
    // elements.
    EXPECT_FALSE(list.Modified());
}

}  // namespace
