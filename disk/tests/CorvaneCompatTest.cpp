// The compatible layout: its object names and their reading back, directories that always count
// as changed, the disk key moved to the decryption keys, and the whole-bucket consistency check,
// over the in-memory store; then on the real S3 peer (Swift's S3 layer) through the S3 binding
// of the bulk layer: the names a plain S3 tool sees, delimited listings, and files encrypted
// before the move that stay readable while new ones are written in plain.
#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BindingTestSupport.h"
#include "CVConfiguration.h"
#include "CorvaneCompat.h"
#include "CorvaneLegacy.h"
#include "DiskTestUtil.h"
#include "FakeService.h"
#include "FoundationTestUtil.h"
#include "MemoryStorageRequest.h"
#include "SimpleTestDisk.h"
#include "SwiftPeer.h"
#include "SwiftPeerSession.h"
#include "ThreadTestUtil.h"

using bindingtest::DiskSettings;
using bindingtest::ListRaw;
using bindingtest::ReadRaw;
using simpletest::StoreCopyRelay;
using testutil::TempDir;

namespace {

// Both layouts run under the same test wrapper, so a test can point one disk of each kind at a
// single store and compare how they read the same object names.
typedef simpletest::SimpleTestDisk<CorvaneCompat> CompatDisk;
typedef simpletest::SimpleTestDisk<CorvaneLegacy> LegacyDisk;

// True for lowercase hex digits alone; "AB" of length 2 fails. The length is compared first
// because strchr also finds the terminating zero of its digit string, so a loop that ran past a
// shorter text would take its end for a digit.
bool IsHexText(const CStr& text, unsigned length)
{
    if (text.GetLength() != length) {
        return false;
    }
    for (unsigned i = 0; i < length; ++i) {
        if (strchr("0123456789abcdef", text.GetString()[i]) == nullptr) {
            return false;
        }
    }
    return true;
}

// The metadata header lines of a stored object, as they are sent back with a new write.
std::string MetadataLines(const CStr& headers)
{
    // Splits the headers at CRLF and keeps the lines whose name starts with the 11 characters of
    // "x-amz-meta-", in either case. "ETag: x" is dropped, while "X-Amz-Meta-a: 1" is kept as
    // written and gets its CRLF back, so the result can go straight into a write call as extra
    // headers.
    std::string lines;
    std::string all = headers.GetString();
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find("\r\n", start);
        // A last line without CRLF runs to the end of the text. start then becomes size + 2, which
        // is past the end and stops the loop.
        if (end == std::string::npos) {
            end = all.size();
        }
        std::string line = all.substr(start, end - start);
        if (strncasecmp(line.c_str(), "x-amz-meta-", 11) == 0) {
            lines += line + "\r\n";
        }
        start = end + 2;
    }
    return lines;
}

// The order of the members matters: relay points to store, and disk points to both, so the disk
// has to be built last and destroyed first. The disk starts unconfigured, which lets a test fill
// the store or set keys before it calls Configure.
class CorvaneCompatTest : public ::testing::Test {
protected:
    threadtest::ShortSleeps shortSleeps;
    TempDir folder;
    MemoryStorageRequest store;
    StoreCopyRelay relay{&store};
    CompatDisk disk{&store, &relay};
};

TEST_F(CorvaneCompatTest, ObjectNamesAndTheirReadingBack)
{
    disk.Configure(folder.Path());
    // The empty path is the root and gives "0.dir" whatever kind is asked for. Elsewhere the
    // leading slash is dropped and the kind decides the ending: "/a/b" as a directory becomes
    // "a/b/".
    struct Case {
        const char* path;
        CVFileType kind;
        const char* name;
    } cases[] = {
        {"", cvfDirectory, "0.dir"},      {"", cvfFile, "0.dir"},         {"", cvfFileAttributes, "0.dir"},
        {"/a/b.txt", cvfFile, "a/b.txt"}, {"/a/b", cvfDirectory, "a/b/"}, {"/a", cvfDirectory, "a/"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.name, disk.GetObjectName(c.path, c.kind).GetString()) << c.path;
    }
    // The way back: a trailing slash makes a directory, whether the listing reported it as an
    // object or as a common prefix, and the leading slash returns.
    struct Back {
        const char* name;
        FoundObjectType found;
        const char* path;
        CVFileType kind;
    } backs[] = {
        {"0.dir", FoundObject, "", cvfDirectory},
        {"a/", FoundCommonPrefix, "/a", cvfDirectory},
        {"a/b/", FoundObject, "/a/b", cvfDirectory},
        {"a/b.txt", FoundObject, "/a/b.txt", cvfFile},
    };
    for (const Back& b : backs) {
        // Starts as a kind that no row expects, so a call that forgets to set it fails the
        // comparison below.
        CVFileType kind = cvfFileAttributes;
        EXPECT_STREQ(b.path, disk.GetPathFromObjectName(b.found, b.name, kind, nullptr).GetString()) << b.name;
        EXPECT_EQ(b.kind, kind) << b.name;
    }
    EXPECT_STREQ("", disk.GetPrefixForDirectory("").GetString());
    EXPECT_STREQ("a/b/", disk.GetPrefixForDirectory("/a/b").GetString());
    EXPECT_STREQ("/", disk.GetListingSeparator());
    EXPECT_FALSE(disk.SupportsAttributes());

    // A file named like the root's object would vanish from every listing: it is refused.
    EXPECT_EQ(xInvalidFilename, disktest::ThrownCode([&] { disk.WriteText("/0.dir", "x"); }));
    // The root's own object may well exist by now, so what counts is that it does not hold the
    // refused text. Has comes first so that Get is asked for an existing object.
    EXPECT_FALSE(store.Has("0.dir") && store.Get("0.dir").data == "x");

    // Attributes given with a write are neither stored nor cached.
    const CStr attributes = simpletest::Attributes({{"mtime", "5"}});
    disk.CreateDirectory("/a", 0);
    disk.WriteText("/a/b.txt", "bee", &attributes);
    // The test never stored "0.dir" itself: the disk made the root's object. No further object
    // appears for the attributes.
    EXPECT_EQ((std::vector<std::string>{"0.dir", "a/", "a/b.txt"}), store.Names());
    EXPECT_EQ((std::vector<std::string>{"/a/b.txt"}), disk.Describe("/a"));
}

TEST_F(CorvaneCompatTest, DirectoriesAlwaysCountAsChanged)
{
    disk.Configure(folder.Path());
    disk.CreateDirectory("/d", 0);
    disk.WriteText("/d/f.txt", "content");
    CStr first;
    int64_t time = 0;
    // The tag goes in as what the caller knew and comes out as the current one. It starts empty
    // here; the time is optional, and later calls pass nullptr for it.
    EXPECT_TRUE(disk.CheckPathModified("/d", true, first, &time));
    EXPECT_TRUE(IsHexText(first, 32)) << first.GetString();
    EXPECT_GT(time, 0);
    // Passing the tag just received would report "unchanged" for a file. For a directory it must
    // still report a change and replace the tag, so the copy keeps the first value for comparison.
    CStr second = first;
    EXPECT_TRUE(disk.CheckPathModified("/d", true, second, nullptr));
    EXPECT_TRUE(IsHexText(second, 32));
    EXPECT_STRNE(first.GetString(), second.GetString());

    // A file is compared by its object's ETag.
    CStr etag;
    // With an empty tag the first check reports a change and fills in the ETag; the second check,
    // given that ETag, reports none.
    EXPECT_TRUE(disk.CheckPathModified("/d/f.txt", false, etag, nullptr));
    EXPECT_EQ(store.Get("d/f.txt").etag, etag.GetString());
    EXPECT_FALSE(disk.CheckPathModified("/d/f.txt", false, etag, nullptr));
}

TEST_F(CorvaneCompatTest, TheDiskKeyMovesToTheDecryptionKeys)
{
    // A file written encrypted under the key while the disk still used it.
    {
        TempDir writerFolder;
        // The writer shares the store but has its own cache folder. Its key is set before
        // Configure, since the keys are set up from the configuration at that point.
        LegacyDisk writer(&store, &relay);
        writer.Disk()->encryptionKey.value = "old key";
        writer.Configure(writerFolder.Path());
        writer.WriteText("/old.txt", "written before the move");
        // In the 1.0 layout "/old.txt" is stored as "1.old_-txt.file": the number of path parts,
        // then the name with its dot written as "_-". The object is stored again under its
        // compatible name together with its headers, because those carry what is needed to decrypt
        // it.
        MemoryStorageRequest::Object object = store.Get("1.old_-txt.file");
        store.Put("old.txt", object.data, object.headers);
    }

    // A decryption key is already present, so the test also shows that the moved key is appended
    // after it and does not replace it.
    disk.Disk()->encryptionKey.value = "old key";
    disk.Disk()->decryptionKeys.values.Append("key zero");
    disk.Configure(folder.Path());
    BucketConfig* config = disk.Disk();
    EXPECT_TRUE(config->encryptionKey.value.IsEmpty());
    // The move changes the configuration object itself, and the emptied key must report itself as
    // modified.
    EXPECT_TRUE(config->encryptionKey.Modified());
    EXPECT_EQ("key zero,old key", std::string(config->decryptionKeys.values.Join(",").GetString()));
    // Once only, however often the keys are set up.
    disk.SetupKeyManager();
    // Putting the key back imitates a configuration that still names it. The second setup must
    // move it out again without adding a duplicate, so the list stays "key zero,old key".
    config->encryptionKey.value = "old key";
    disk.SetupKeyManager();
    EXPECT_EQ("key zero,old key", std::string(config->decryptionKeys.values.Join(",").GetString()));
    EXPECT_FALSE(disk.GetKeyManager()->HasEncryptionKey());

    EXPECT_EQ("written before the move", disk.ReadText("/old.txt"));
    disk.WriteText("/new.txt", "written after");
    // The store holds the very text that was written, and its headers mention no encryption: with
    // no encryption key left, new files are written in plain.
    EXPECT_EQ("written after", store.Get("new.txt").data);
    EXPECT_EQ(std::string::npos, store.Get("new.txt").headers.find("crypt"));
}

TEST_F(CorvaneCompatTest, CheckOfTheWholeBucketCreatesMissingFolders)
{
    // The root's object is present from the start, so the repairs counted below concern the
    // folders above c.txt.
    store.Put("0.dir", "0123456789abcdef");
    store.Put("a/b/c.txt", "orphan");
    store.Put("top.txt", "top");
    disk.Configure(folder.Path());
    // Starting at -1 exposes a counter that the check leaves untouched, which a start of 0 would
    // hide for errors.
    int errors = -1, fixed = -1, files = -1, directories = -1;
    disk.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, errors);
    // The two repairs are the missing placeholders "a/" and "a/b/". The files are c.txt and
    // top.txt; the three directories are the root and the two just created.
    EXPECT_EQ(2, fixed);
    EXPECT_EQ(2, files);
    EXPECT_EQ(3, directories);
    EXPECT_EQ((std::vector<std::string>{"0.dir", "a/", "a/b/", "a/b/c.txt", "top.txt"}), store.Names());
    // One listing of the whole bucket, without delimiter.
    int listings = 0;
    for (const std::string& line : store.Journal()) {
        // The whole journal line is compared, with nothing after the space, so a listing logged
        // with further text would not count. The journal is read before Describe below, which does
        // its own listing.
        listings += line == "GetObjectListCB " ? 1 : 0;
    }
    EXPECT_EQ(1, listings);
    EXPECT_EQ((std::vector<std::string>{"/a/b/c.txt"}), disk.Describe("/a/b"));
}

// Keys that any S3 tool can store but that would step out of their folder (or name no entry)
// once read as paths: both older layouts refuse them, so listings skip them and the check
// counts them as errors instead of creating folders for them.
TEST_F(CorvaneCompatTest, NamesThatStepOutOfTheirFolderAreRefused)
{
    // The compatible rows have ".", ".." or an empty part, or begin with a slash. The legacy rows
    // reach the same through escapes, where "_2e" stands for a dot and "_2f" for a slash:
    // "1._2e_2e.file" would read as "/..". One row carries "_00", a zero byte that would cut the
    // name short as a C string.
    struct Case {
        bool legacy;
        const char* name;
    } hostile[] = {
        {false, "../evil.txt"},  {false, "docs/../../evil.txt"}, {false, "./dot.txt"},    {false, "docs/./x"},
        {false, "docs//x"},      {false, "/abs.txt"},            {false, ".."},           {false, "../"},
        {false, "docs/../"},     {false, "//"},                  {true, "1._2e_2e.file"}, {true, "2._2e_2e.evil.file"},
        {true, "1._2e.dir"},     {true, "2.docs..file"},         {true, "1..file"},       {true, "2.docs_2f_2e_2e.file"},
        {true, "1.a_00b.file"},  {true, "2._2e_2e.x.file.mtime_005.attr"},
    };
    TempDir legacyFolder;
    // Neither disk is configured yet: reading a name back works on the text alone and needs no
    // running configuration.
    LegacyDisk legacy(&store, &relay);
    for (const Case& c : hostile) {
        SCOPED_TRACE(c.name);
        CVFileType kind = cvfFile;
        CStr attributes;
        std::string message;
        EXPECT_EQ(xInvalidFilename, disktest::ThrownCode(
                                        [&] {
                                            if (c.legacy) {
                                                legacy.GetPathFromObjectName(FoundObject, c.name, kind, &attributes);
                                            } else {
                                                disk.GetPathFromObjectName(FoundObject, c.name, kind, nullptr);
                                            }
                                        },
                                        &message));
        // The message has to quote the object name as stored, so that whoever reads the error can
        // find the object in the bucket.
        EXPECT_NE(std::string::npos, message.find(c.name)) << message;
    }
    // Dots that stay inside a name are names.
    struct Good {
        // A part is refused for being exactly "." or "..", not for containing dots.
        // "1._2e_2eb.file" therefore reads as "/..b", and three dots make an ordinary name.
        bool legacy;
        const char* name;
        const char* path;
    } good[] = {
        {false, "..a", "/..a"},       {false, "a../.b", "/a../.b"},           {false, "docs/...", "/docs/..."},
        {true, "1._2e_2eb.file", "/..b"}, {true, "2.docs._2e_2e_2e.file", "/docs/..."},
    };
    for (const Good& g : good) {
        CVFileType kind = cvfFileAttributes;
        CStr path = g.legacy ? legacy.GetPathFromObjectName(FoundObject, g.name, kind, nullptr)
                             : disk.GetPathFromObjectName(FoundObject, g.name, kind, nullptr);
        EXPECT_STREQ(g.path, path.GetString()) << g.name;
    }

    // Stored beside real entries, they are skipped by the listings and counted by the checks.
    for (const Case& c : hostile) {
        // Put goes straight to the store and past the name checks of the disks, as another tool's
        // upload would.
        store.Put(c.name, "hostile");
    }
    store.Put("0.dir", "0123456789abcdef");
    // The folder docs and its file ok.txt are stored once in each layout, so both disks have a
    // valid entry to list beside the refused names.
    store.Put("docs/", "0123456789abcdef");
    store.Put("docs/ok.txt", "fine");
    store.Put("1.docs.dir", "");
    store.Put("2.docs.ok_-txt.file", "fine");
    disk.Configure(folder.Path());
    legacy.Configure(legacyFolder.Path());
    EXPECT_EQ((std::vector<std::string>{"/docs/ok.txt"}), disk.Describe("/docs"));
    EXPECT_EQ((std::vector<std::string>{"/docs/ok.txt"}), legacy.Describe("/docs"));
    // Names such as "docs/ok.txt" do not have the 1.0 form, so the legacy root shows just the
    // folder from "1.docs.dir".
    EXPECT_EQ((std::vector<std::string>{"/docs/"}), legacy.Describe(""));
    // To the compatible layout the 1.0 names are plain files of the root.
    EXPECT_EQ((std::vector<std::string>{"/1..file", "/1._2e.dir", "/1._2e_2e.file", "/1.a_00b.file", "/1.docs.dir",
                                        "/2._2e_2e.evil.file", "/2._2e_2e.x.file.mtime_005.attr", "/2.docs..file",
                                        "/2.docs.ok_-txt.file", "/2.docs_2f_2e_2e.file", "/docs/"}),
              disk.Describe(""));
    // Taken after both disks are configured, so any difference later comes from the checks. A
    // placeholder created for a refused name, for instance for the folder "..", would show up
    // here.
    const std::vector<std::string> before = store.Names();
    int errors = 0, fixed = 0, files = 0, directories = 0;
    legacy.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, fixed);
    EXPECT_EQ(before, store.Names());
    disk.RunConsistencyCheck(errors, fixed, files, directories);
    EXPECT_EQ(0, fixed);
    EXPECT_EQ(before, store.Names());
}

// The signing service knows the region only of 2.0-layout bucket names.
TEST(CorvaneCompatBindingTest, RemoteSignerCannotPlaceAnOlderLayoutsBucket)
{
    TempDir cache;
    DiskSettings settings(cache.Path() + "/", "my-compatible-disk", "AK", "", BucketAccountOwnS3, "");
    // The secret key goes to the signer and stays empty in the disk's settings, so the disk has to
    // ask the signer for its signatures.
    bindingtest::RecordingSigner signer("SK");
    CorvaneCompat disk;
    std::string message;
    EXPECT_EQ(xNotSupported,
              disktest::ThrownCode([&] { disk.SetInitialConfiguration(settings.disk, &signer, nullptr); }, &message));
    EXPECT_EQ("Unable to get a location for this online disk type", message);
    // The refusal leaves the disk as if it had never been set up, and it comes before the signer
    // is asked to sign anything.
    EXPECT_FALSE(disk.Configured());
    EXPECT_EQ(nullptr, disk.GetRunningConfiguration());
    EXPECT_TRUE(signer.Resources().empty());
}

// ---------------------------------------------------------------------------------------------
// On the S3 peer

class CorvaneCompatSwiftTest : public corvane_test::SwiftPeerTest {
protected:
    void SetUp() override
    {
        corvane_test::SwiftPeerTest::SetUp();
        // A skip or a fatal failure in the base class returns from that function alone, so it has
        // to be checked here before the peer is used.
        if (IsSkipped() || HasFailure()) {
            return;
        }
        // The order is fixed: the session is opened first, then raw gets its settings from it, and
        // the bucket is created through raw. The unique name keeps runs on the same peer apart.
        peerS3.Open(Peer());
        peerS3.Configure(raw);
        bucket = peerS3.NewBucket(raw, corvane_test::SwiftPeer::UniqueName("compat"));
    }
    // GoogleTest calls this even when SetUp returned early, so Close also runs on a session that
    // was not opened.
    void TearDown() override { peerS3.Close(); }

    // The disk keeps working with the configuration inside these settings and changes it when it
    // moves a key, so the returned object must outlive the disk. The password becomes the disk's
    // encryption key; an empty one means no encryption.
    std::unique_ptr<DiskSettings> Settings(const TempDir& cache, const std::string& password)
    {
        return std::make_unique<DiskSettings>(cache.Path() + "/", bucket, Peer().s3AccessKey, Peer().s3SecretKey,
                                              BucketAccountOwnS3, password);
    }

    static void Write(CorvaneAPI& disk, const char* path, const std::string& data)
    {
        bindingtest::PatternSource source(data, static_cast<int64_t>(data.size()));
        disk.WriteFile(path, source.size, bindingtest::PatternSource::Read, &source, false, false, nullptr, nullptr,
                       nullptr, 0, nullptr);
    }
    static std::string Read(CorvaneAPI& disk, const char* path)
    {
        std::string data;
        disk.ReadFile(path, bindingtest::AppendData, &data, false, true, 0);
        return data;
    }
    // The caller owns the listing, so each path is copied into a string before the list is
    // deleted. Directories get a trailing slash, and sorting makes the result independent of the
    // order of the listing.
    static std::vector<std::string> Describe(CorvaneAPI& disk, const char* path)
    {
        DirectoryList* listing = disk.GetDirectoryListing(path, nullptr);
        std::vector<std::string> described;
        for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = listing->NextItem(entry)) {
            described.push_back(std::string(entry->GetPath()) + (entry->isDirectory ? "/" : ""));
        }
        DeleteDirectoryList(listing);
        std::sort(described.begin(), described.end());
        return described;
    }

    threadtest::ShortSleeps shortSleeps;
    corvane_test::SwiftS3Session peerS3;
    S3Request raw;
    std::string bucket;
};

TEST_F(CorvaneCompatSwiftTest, PlainNamesAndDelimitedListings)
{
    TempDir writerCache;
    auto writer = Settings(writerCache, "");
    {
        // The writing disk is shut down and gone before the reader starts.
        CorvaneCompat disk;
        disk.SetInitialConfiguration(writer->disk, nullptr, nullptr);
        ASSERT_TRUE(disk.Configured());
        EXPECT_EQ(4711, disk.GetBoundStorageRequest().GetBucketID());
        disk.CreateDirectory("/docs", 0);
        Write(disk, "/docs/a.txt", "alpha");
        disk.CreateDirectory("/docs/sub", 0);
        Write(disk, "/docs/sub/deep.txt", "deep");
        disk.Shutdown();
    }
    EXPECT_EQ((std::vector<std::string>{"0.dir", "docs/", "docs/a.txt", "docs/sub/", "docs/sub/deep.txt"}),
              ListRaw(raw));
    EXPECT_EQ("alpha", ReadRaw(raw, "docs/a.txt"));

    // What another S3 tool puts there is a file of the disk.
    bindingtest::PatternSource tool("from a tool", 11);
    raw.WriteFile("docs/tool.txt", tool.size, bindingtest::PatternSource::Read, &tool, false, nullptr, nullptr);

    // A fresh cache folder makes the reader learn the entries from the bucket and not from what
    // the writer left on local disk.
    TempDir readerCache;
    auto reader = Settings(readerCache, "");
    CorvaneCompat disk;
    disk.SetInitialConfiguration(reader->disk, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"/docs/"}), Describe(disk, ""));
    // The delimiter folds "docs/sub/deep.txt" into the prefix "docs/sub/", so deep.txt appears one
    // level down. The placeholder "docs/" is not listed as an entry of itself.
    EXPECT_EQ((std::vector<std::string>{"/docs/a.txt", "/docs/sub/", "/docs/tool.txt"}), Describe(disk, "/docs"));
    EXPECT_EQ((std::vector<std::string>{"/docs/sub/deep.txt"}), Describe(disk, "/docs/sub"));
    EXPECT_EQ("from a tool", Read(disk, "/docs/tool.txt"));

    // The placeholder of a directory does not change with its contents: it always counts as
    // changed.
    CStr etag;
    EXPECT_TRUE(disk.CheckPathModified("/docs", true, etag, nullptr));
    CStr again = etag;
    EXPECT_TRUE(disk.CheckPathModified("/docs", true, again, nullptr));
    EXPECT_TRUE(IsHexText(etag, 32) && IsHexText(again, 32));
    EXPECT_STRNE(etag.GetString(), again.GetString());
    CStr fileTag;
    EXPECT_TRUE(disk.CheckPathModified("/docs/a.txt", false, fileTag, nullptr));
    EXPECT_FALSE(disk.CheckPathModified("/docs/a.txt", false, fileTag, nullptr));
    disk.Shutdown();
}

// The real S3 storage keeps keys such as "../evil.txt"; the disk lists only its own entries.
TEST_F(CorvaneCompatSwiftTest, KeysThatStepOutOfTheirFolderAreNotListed)
{
    // An HTTP client removes "." and ".." segments from a path, so those keys go in through the
    // store's native interface with their dots escaped; the store keeps them as written.
    std::string storageUrl;
    std::string token;
    corvane_test::LogInNative(Peer(), storageUrl, token);
    // An ASSERT inside the login helper ends just the helper, so the test has to stop itself here.
    ASSERT_FALSE(HasFatalFailure());
    // The storage address comes without a scheme, so the first slash separates the host from the
    // path. The path keeps that slash.
    const size_t slash = storageUrl.find('/');
    const std::string host = storageUrl.substr(0, slash);
    // Stores or deletes one key through the native interface. Dots are escaped and slashes are
    // left alone: "../evil.txt" is sent as "%2E%2E/evil%2Etxt".
    auto native = [&](bool put, const char* key) {
        std::string path = storageUrl.substr(slash) + "/" + bucket + "/";
        for (const char* c = key; *c != '\0'; ++c) {
            path += *c == '.' ? std::string("%2E") : std::string(1, *c);
        }
        VelmorHTTP client;
        client.verifyHost = true;
        VelmorHTTPResult result;
        CStr headers;
        headers.Format("X-Auth-Token: %s\r\n", token.c_str());
        if (put) {
            client.PutString(result, true, host.c_str(), path.c_str(), headers, CStr("stored by another tool"), 20,
                             false);
        } else {
            client.Delete(result, true, host.c_str(), path.c_str(), headers);
        }
        return result.IsSuccess();
    };
    const char* dotted[] = {"../evil.txt", "docs/../../up.txt", "docs/./dot.txt"};
    // The bucket's removal at the end cannot name them either.
    struct RemoveDotted {
        // The destructor runs however the test ends, also when an ASSERT returns early, and before
        // TearDown removes the bucket. It must be declared after native, which it calls, and
        // before the first key is stored.
        std::function<void()> remove;
        ~RemoveDotted() { remove(); }
    } removeDotted{[&] {
        for (const char* key : dotted) {
            EXPECT_TRUE(native(false, key)) << key;
        }
    }};
    for (const char* key : dotted) {
        ASSERT_TRUE(native(true, key)) << key;
    }
    // These keys have no "." or ".." segment, so they can go in through the S3 binding.
    for (const char* key : {"docs//twice.txt", "docs/ok.txt", "1._2e_2e.evil.file", "2.docs._2e_2e.file"}) {
        bindingtest::PatternSource source("stored by another tool", 22);
        raw.WriteFile(key, source.size, bindingtest::PatternSource::Read, &source, false, nullptr, nullptr);
    }
    for (const char* directory : {"docs/", "1.docs.dir"}) {
        bindingtest::PatternSource marker("0123456789abcdef", 16);
        raw.WriteFile(directory, marker.size, bindingtest::PatternSource::Read, &marker, false, nullptr, nullptr);
    }
    // Makes sure that the store kept the keys exactly as written. Had it normalised or dropped
    // them, the listings below would pass without testing anything.
    const std::vector<std::string> stored = ListRaw(raw);
    for (const char* key : {"../evil.txt", "docs/../../up.txt", "docs/./dot.txt", "docs//twice.txt"}) {
        ASSERT_NE(stored.end(), std::find(stored.begin(), stored.end(), key)) << key;
    }

    TempDir cache;
    auto settings = Settings(cache, "");
    CorvaneCompat disk;
    disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"/1._2e_2e.evil.file", "/1.docs.dir", "/2.docs._2e_2e.file", "/docs/"}),
              Describe(disk, ""));
    // With the delimiter the other keys arrive as the prefixes "docs/../", "docs/./" and "docs//",
    // and each of them is skipped.
    EXPECT_EQ((std::vector<std::string>{"/docs/ok.txt"}), Describe(disk, "/docs"));
    disk.Shutdown();

    TempDir legacyCache;
    auto legacySettings = Settings(legacyCache, "");
    CorvaneLegacy legacy;
    legacy.SetInitialConfiguration(legacySettings->disk, nullptr, nullptr);
    EXPECT_EQ((std::vector<std::string>{"/docs/"}), Describe(legacy, ""));
    // The one 1.0 name below docs reads as "/docs/..", so it is refused and the folder looks
    // empty.
    EXPECT_TRUE(Describe(legacy, "/docs").empty());
    legacy.Shutdown();
}

TEST_F(CorvaneCompatSwiftTest, KeyMovesToTheDecryptionKeys)
{
    // A 1.0-layout disk object writes a file encrypted under the key; it is put where the
    // compatible layout names it, with its crypt headers.
    TempDir legacyCache;
    auto legacySettings = Settings(legacyCache, "old key");
    {
        CorvaneLegacy legacy;
        legacy.SetInitialConfiguration(legacySettings->disk, nullptr, nullptr);
        ASSERT_TRUE(legacy.Configured());
        Write(legacy, "/old.txt", "written before the move");
        // Reading it back first shows that the key works, so a failure further down points to the
        // move and not to the writing.
        EXPECT_EQ("written before the move", Read(legacy, "/old.txt"));
        legacy.Shutdown();
    }
    const std::string cipherText = ReadRaw(raw, "1.old_-txt.file");
    // The raw bytes must not contain the plain text; otherwise the later read would succeed
    // without any key.
    EXPECT_EQ(std::string::npos, cipherText.find("before"));
    // The metadata has to travel with the bytes: without it the copy would be cipher text that the
    // disk takes for a plain file.
    const std::string metadata = MetadataLines(raw.GetFileHeaders("1.old_-txt.file"));
    EXPECT_NE(std::string::npos, metadata.find("aes_salted_")) << metadata;
    bindingtest::PatternSource copy(cipherText, static_cast<int64_t>(cipherText.size()));
    raw.WriteFile("old.txt", copy.size, bindingtest::PatternSource::Read, &copy, false, metadata.c_str(), nullptr);

    TempDir cache;
    // The same key is given as the disk's encryption key, as in a configuration from before the
    // move.
    auto settings = Settings(cache, "old key");
    CorvaneCompat disk;
    disk.SetInitialConfiguration(settings->disk, nullptr, nullptr);
    ASSERT_TRUE(disk.Configured());
    // The change is visible in the caller's own settings, since the disk alters the configuration
    // it was given.
    EXPECT_TRUE(settings->disk->encryptionKey.value.IsEmpty());
    EXPECT_EQ("old key", std::string(settings->disk->decryptionKeys.values.Join(",").GetString()));
    EXPECT_EQ("written before the move", Read(disk, "/old.txt"));

    Write(disk, "/new.txt", "written in plain");
    // Read past the disk, the object holds the plain text, and its metadata has no crypt header,
    // although the old key is still there for reading.
    EXPECT_EQ("written in plain", ReadRaw(raw, "new.txt"));
    EXPECT_EQ(std::string::npos, MetadataLines(raw.GetFileHeaders("new.txt")).find("crypt"));
    disk.Shutdown();
}

}  // namespace
