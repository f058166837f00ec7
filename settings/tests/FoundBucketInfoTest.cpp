// FoundBucketInfo: its defaults, the exact text of its element "foundBucketInfo", reading the
// element back (also from text that did not come from SaveToXML), copies and freeing lists.
#include "FoundBucketInfo.h"

#include <gtest/gtest.h>

#include <climits>

#include "CVConfiguration.h"
#include "CVException.h"
#include "VelmorXML.h"

namespace {

// A record with every field set, texts holding each character that the element must escape.
FoundBucketInfo MakeFilledRecord()
{
    FoundBucketInfo info;
    info.fileName = "cv2-317e57264a966286e99d010ff05dedab-us/12-Tom & Jerry's <Disk>";
    info.type = 2;
    info.accountType = 1;
    info.displayName = "Tom & Jerry's <Disk>";
    info.accountNickname = "My \"S3\"\taccount\n";
    info.accessKey = "AKIAIOSFODNN7EXAMPLE";
    info.secretKey = "wJalr/K7\"q>";
    info.password = "p<w>&'d \xc3\xa9t\xc3\xa9";
    info.shuffleBucket = "replacement";
    info.access = 1;
    info.backendBucketID = 4711;
    info.disabledFeatures = -9;
    info.decryptionKeys.Append("old key 1");
    info.decryptionKeys.Append("old key 2");
    info.plusServer = "plus.example.net";
    info.backupVaultActionRequired = 2;
    return info;
}

const char kFilledElement[] =
    "<foundBucketInfo type='2' accountType='1' displayName='Tom &amp; Jerry&apos;s &lt;Disk>' "
    "fileName='cv2-317e57264a966286e99d010ff05dedab-us/12-Tom &amp; Jerry&apos;s &lt;Disk>' "
    "accessKey='AKIAIOSFODNN7EXAMPLE' secretKey='wJalr/K7&quot;q>' password='p&lt;w>&amp;&apos;d \xc3\xa9t\xc3\xa9' "
    "access='1' accountNickname='My &quot;S3&quot;&#x9;account&#xA;' disabledFeatures='-9' "
    "plusServer='plus.example.net' />";

// Parses a document and loads its root element into the record.
void LoadFromText(FoundBucketInfo& info, const char* text)
{
    VXMLDoc document;
    ASSERT_EQ(1, document.ParseDocument(text, true)) << document.GetErrorString();
    ASSERT_NE(nullptr, document.GetRootElement());
    info.LoadFromXML(document.GetRootElement());
}

TEST(FoundBucketInfoTest, Defaults)
{
    FoundBucketInfo info;
    EXPECT_STREQ("", info.fileName);
    EXPECT_EQ(2, info.type);
    EXPECT_EQ(0, info.accountType);
    EXPECT_STREQ("", info.displayName);
    EXPECT_STREQ("", info.accountNickname);
    EXPECT_STREQ("", info.accessKey);
    EXPECT_STREQ("", info.secretKey);
    EXPECT_STREQ("", info.password);
    EXPECT_STREQ("", info.shuffleBucket);
    EXPECT_EQ(3, info.access);
    EXPECT_EQ(0, info.backendBucketID);
    EXPECT_EQ(0, info.disabledFeatures);
    EXPECT_EQ(0, info.decryptionKeys.Count());
    EXPECT_STREQ("", info.plusServer);
    EXPECT_EQ(0, info.backupVaultActionRequired);

    CStr out;
    info.SaveToXML(out);
    EXPECT_STREQ("<foundBucketInfo type='2' accountType='0' displayName='' fileName='' accessKey='' secretKey='' "
                 "password='' access='3' accountNickname='' disabledFeatures='0' plusServer='' />",
                 out);
}

TEST(FoundBucketInfoTest, SaveToXMLAppendsTheExactElement)
{
    FoundBucketInfo info = MakeFilledRecord();
    CStr out("<list>");
    info.SaveToXML(out);
    info.SaveToXML(out);
    EXPECT_STREQ((std::string("<list>") + kFilledElement + kFilledElement).c_str(), out);
}

TEST(FoundBucketInfoTest, RoundTripsThroughItsElement)
{
    FoundBucketInfo original = MakeFilledRecord();
    CStr text("<?xml version=\"1.0\" encoding=\"utf-8\" ?><foundBuckets>");
    original.SaveToXML(text);
    FoundBucketInfo second;
    second.fileName = "lscv2-eu-Second";
    second.type = 3;
    second.accountType = 2;
    second.SaveToXML(text);
    text += "</foundBuckets>";

    VelmorList<FoundBucketInfo, VNullMutex>* list = ParseOutXMLList<FoundBucketInfo>(text);
    ASSERT_NE(nullptr, list);
    ASSERT_EQ(2, list->Count());
    FoundBucketInfo* loaded = list->GetFirst();
    EXPECT_STREQ(original.fileName, loaded->fileName);
    EXPECT_EQ(2, loaded->type);
    EXPECT_EQ(1, loaded->accountType);
    EXPECT_STREQ(original.displayName, loaded->displayName);
    EXPECT_STREQ(original.accountNickname, loaded->accountNickname);
    EXPECT_STREQ(original.accessKey, loaded->accessKey);
    EXPECT_STREQ(original.secretKey, loaded->secretKey);
    EXPECT_STREQ(original.password, loaded->password);
    EXPECT_EQ(1, loaded->access);
    EXPECT_EQ(-9, loaded->disabledFeatures);
    EXPECT_STREQ("plus.example.net", loaded->plusServer);
    // Not carried by the element: a fresh record keeps its defaults.
    EXPECT_STREQ("", loaded->shuffleBucket);
    EXPECT_EQ(0, loaded->backendBucketID);
    EXPECT_EQ(0, loaded->decryptionKeys.Count());
    EXPECT_EQ(0, loaded->backupVaultActionRequired);
    // Written again, it gives the same text.
    CStr again;
    loaded->SaveToXML(again);
    EXPECT_STREQ(kFilledElement, again);

    FoundBucketInfo* next = list->NextItem(loaded);
    ASSERT_NE(nullptr, next);
    EXPECT_STREQ("lscv2-eu-Second", next->fileName);
    EXPECT_EQ(3, next->type);
    EXPECT_EQ(2, next->accountType);
    EXPECT_EQ(3, next->access);

    DeleteBucketList(list);
    EXPECT_EQ(nullptr, list);
}

TEST(FoundBucketInfoTest, LoadReadsAbsentAttributesAsZeroOrEmpty)
{
    FoundBucketInfo info = MakeFilledRecord();
    LoadFromText(info, "<foundBucketInfo fileName='My Disk' />");
    EXPECT_STREQ("My Disk", info.fileName);
    EXPECT_EQ(0, info.type);
    EXPECT_EQ(0, info.accountType);
    EXPECT_EQ(0, info.access);
    EXPECT_EQ(0, info.disabledFeatures);
    EXPECT_STREQ("", info.displayName);
    EXPECT_STREQ("", info.accessKey);
    EXPECT_STREQ("", info.secretKey);
    EXPECT_STREQ("", info.password);
    EXPECT_STREQ("", info.accountNickname);
    EXPECT_STREQ("", info.plusServer);
    // Fields outside the element keep what they held.
    EXPECT_STREQ("replacement", info.shuffleBucket);
    EXPECT_EQ(4711, info.backendBucketID);
    ASSERT_EQ(2, info.decryptionKeys.Count());
    EXPECT_STREQ("old key 2", *info.decryptionKeys.GetAt(1));
    EXPECT_EQ(2, info.backupVaultActionRequired);
}

TEST(FoundBucketInfoTest, LoadTakesAnyCaseAndAnyNumberText)
{
    struct Case {
        const char* typeText;
        int expected;
    };
    const Case cases[] = {
        {"3", 3},
        {"-9", -9},
        {" 4", 4},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"0x10", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typeText);
        FoundBucketInfo info;
        std::string text = std::string("<FOUNDBUCKETINFO TYPE='") + c.typeText + "' ACCESS='" + c.typeText +
                           "' FileName='a' ACCOUNTTYPE='1' disabledfeatures='" + c.typeText +
                           "' PLUSSERVER='p' accountnickname='n' />";
        LoadFromText(info, text.c_str());
        EXPECT_EQ(c.expected, info.type);
        EXPECT_EQ(c.expected, info.access);
        EXPECT_EQ(c.expected, info.disabledFeatures);
        EXPECT_EQ(1, info.accountType);
        EXPECT_STREQ("a", info.fileName);
        EXPECT_STREQ("p", info.plusServer);
        EXPECT_STREQ("n", info.accountNickname);
    }
}

TEST(FoundBucketInfoTest, BadInputFailsWithACVException)
{
    FoundBucketInfo info;
    try {
        info.LoadFromXML(nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const CVException& e) {
        EXPECT_EQ(xAssertFailed, e.code);
    }
    for (const char* text : {"", "<foundBuckets><foundBucketInfo type='1'></foundBuckets>", "not xml",
                             "<a><foundBucketInfo fileName='\x01' /></a>"}) {
        SCOPED_TRACE(text);
        CStr document(text);
        try {
            VelmorList<FoundBucketInfo, VNullMutex>* list = ParseOutXMLList<FoundBucketInfo>(document);
            DeleteBucketList(list);
            ADD_FAILURE() << "no exception";
        } catch (const CVException& e) {
            EXPECT_EQ(xXMLParseFailed, e.code);
        }
    }
}

TEST(FoundBucketInfoTest, CopiesAreDeepAndOnNoList)
{
    VelmorList<FoundBucketInfo, VNullMutex>* list = new VelmorList<FoundBucketInfo, VNullMutex>;
    FoundBucketInfo* first = new FoundBucketInfo(MakeFilledRecord());
    list->PutRear(first);
    list->PutRear(new FoundBucketInfo);

    FoundBucketInfo copy(*first);
    EXPECT_EQ(nullptr, copy.m_Next[0]);
    EXPECT_EQ(nullptr, copy.m_Prev[0]);
    CStr a;
    CStr b;
    first->SaveToXML(a);
    copy.SaveToXML(b);
    EXPECT_STREQ(a, b);
    EXPECT_STREQ("replacement", copy.shuffleBucket);
    EXPECT_EQ(4711, copy.backendBucketID);
    EXPECT_EQ(2, copy.backupVaultActionRequired);
    ASSERT_EQ(2, copy.decryptionKeys.Count());
    first->decryptionKeys.Clear(true);
    EXPECT_STREQ("old key 1", *copy.decryptionKeys.GetAt(0));

    // Assigning to a listed record changes its values, not its place in the list.
    FoundBucketInfo* last = list->NextItem(first);
    *first = FoundBucketInfo();
    EXPECT_EQ(last, first->m_Next[0]);
    EXPECT_EQ(2, list->Count());

    DeleteBucketList(list);
    EXPECT_EQ(nullptr, list);
    DeleteBucketList(list);  // a null list is left alone
    EXPECT_EQ(nullptr, list);
}

}  // namespace

TEST(FoundBucketInfoTest, CreateBucketConfigCopiesTheDiskFieldsButNotTheSecret)
{
    GlobalConfig global;
    FoundBucketInfo found;
    found.fileName = "cv2-0123456789abcdef0123456789abcdef-us/7Photos";
    found.accountType = 1;
    found.accessKey = "AKIAEXAMPLE";
    found.secretKey = "the secret";
    found.password = "disk password";
    found.access = 1;
    found.disabledFeatures = -9;
    found.backendBucketID = 4711;
    found.plusServer = "plus.example";

    BucketConfig* disk = found.CreateBucketConfig(&global);
    EXPECT_EQ(&global, disk->parent);
    EXPECT_EQ(0, global.buckets.Count()) << "not added to the global list";
    EXPECT_EQ(0, disk->bucketID.value) << "and without an id";
    EXPECT_EQ(BucketAccountType(1), disk->accountType.Get());
    EXPECT_STREQ("AKIAEXAMPLE", disk->accessKey.value);
    EXPECT_STREQ("cv2-0123456789abcdef0123456789abcdef-us/7Photos", disk->bucketName.value);
    EXPECT_EQ(1, disk->bucketAccess.value);
    EXPECT_EQ(-9, disk->bucketDisabledFeatures.value);
    EXPECT_STREQ("disk password", disk->encryptionKey.value);
    EXPECT_STREQ("4711", disk->backendBucketID.value);
    EXPECT_STREQ("plus.example", disk->plusServer.value);
    EXPECT_TRUE(disk->secretKey.value.IsEmpty()) << "storage accounts keep their own secrets";
    EXPECT_TRUE(disk->bucketName.modified) << "set through Set, so marked";
    delete disk;
}
