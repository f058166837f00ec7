// The online-disk web server over real 2.0 disks (in-memory stores) on a loopback port: prefix
// routing, listings, downloads and ranges, the WebDAV methods, page actions guarded by the random
// value, the special pages, and hostile names everywhere a name is shown or sent back.
#include <gtest/gtest.h>

#include <zlib.h>

#include <thread>
#include <vector>

#include "CVServerTestSupport.h"
#include "VelmorXML.h"

using cvtest::DiskHas;
using cvtest::ReadDiskFile;
using cvtest::WriteDiskFile;
using davtest::Answer;

namespace {

// Tests that need live requests share this fixture. It brings the running server, its port, the
// two disks docs and docs2 under /Docs and /Docs2, the helpers Get and Exchange, and RV for the
// value that page actions need. A test puts files straight on a disk, sends a request, then checks
// both the answer and what the disk holds, so a right status with a wrong effect still fails. The
// registry tests below do without it and call a CVServer directly.
class CVServerTest : public cvtest::WebServerTest {};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". The tests use it where a part must appear exactly once, which a plain find
// cannot show.
int Occurrences(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Byte i is the letter at i % 26, so offset 0 is A, 10 is K, 26 is A again and 99 is V.
// Neighbouring bytes always differ, so a range that starts or ends one byte off gives another
// body.
std::string Hundred()
{
    std::string data;
    for (int i = 0; i < 100; ++i) {
        data += static_cast<char>('A' + i % 26);
    }
    return data;
}

TEST(CVServerRegistryTest, PrefixesMatchWholeComponentsLongestFirst)
{
    CVServer server(10);
    // Only the addresses of these two ints matter. They are not CorvaneAPI objects, so the calls
    // tested here must not use what the pointers point to.
    int a = 0, b = 0;
    CorvaneAPI* first = reinterpret_cast<CorvaneAPI*>(&a);
    CorvaneAPI* second = reinterpret_cast<CorvaneAPI*>(&b);
    // Both outputs start with a value that is wrong for an empty registry. The first call has to
    // clear them, not merely leave them alone.
    CStr prefix("x");
    CorvaneAPI* disk = first;
    EXPECT_FALSE(server.CheckSkipPrefix("/Docs/a", prefix, disk));
    EXPECT_TRUE(prefix.IsEmpty());
    EXPECT_EQ(nullptr, disk);

    // The shorter prefix is registered first. A search that took the first textual match would
    // hand /Docs2/a to the disk of /Docs.
    server.AddCorvane(first, "/Docs");
    server.AddCorvane(second, "/Docs2");
    // When nothing matches, the prefix comes back empty but the disk is still set, to the one with
    // the longest prefix, here second. /Docsx/a starts with the text /Docs but its first component
    // goes on, so it does not match; /docs/a shows that case counts.
    struct Case {
        const char* path;
        bool matched;
        const char* prefix;
        CorvaneAPI* disk;
    } cases[] = {
        {"/Docs/a", true, "/Docs", first}, {"/Docs2/a", true, "/Docs2", second}, {"/Docs", true, "/Docs", first},
        {"/Docsx/a", false, "", second},   {"/docs/a", false, "", second},       {"", false, "", second},
    };
    // prefix and disk carry over from one case to the next, so each call must overwrite both, also
    // when it reports no match.
    for (const Case& c : cases) {
        EXPECT_EQ(c.matched, server.CheckSkipPrefix(c.path, prefix, disk)) << c.path;
        EXPECT_STREQ(c.prefix, prefix.GetString()) << c.path;
        EXPECT_EQ(c.disk, disk) << c.path;
    }
    // With /Docs2 gone its paths match nothing, and the fallback is now the one disk left. /Docs
    // must not catch /Docs2/a either.
    server.RemoveCorvane(second);
    EXPECT_FALSE(server.CheckSkipPrefix("/Docs2/a", prefix, disk));
    EXPECT_EQ(first, disk);
    // A prefix must start with a slash and must not end with one; either mistake throws instead of
    // being corrected.
    EXPECT_THROW(server.AddCorvane(first, "/Docs/"), CVException);
    EXPECT_THROW(server.AddCorvane(first, "Docs"), CVException);
}

TEST(CVServerRegistryTest, LogKeepsNewestFirstAndAtMostOneOverItsMaximum)
{
    // With a maximum of 2, five entries leave three: 5, 4 and 3. The count may stand one above the
    // maximum, and the oldest entries are the ones dropped.
    CVServer server(2);
    for (int i = 1; i <= 5; ++i) {
        server.AddLogEntry(1000000000 + i, CStr::FormatStatic("entry %d", i));
    }
    EXPECT_EQ(3, server.GetLogEntryCount());
    const std::string log = server.GetLogData(false).GetString();
    // The bar before the text and the line break after it tie each search to one whole entry. A
    // smaller position means nearer the start, so newer entries come first.
    EXPECT_LT(log.find("|entry 5\n"), log.find("|entry 4\n"));
    EXPECT_LT(log.find("|entry 4\n"), log.find("|entry 3\n"));
    EXPECT_EQ(std::string::npos, log.find("entry 2"));
    // Passing true empties the log as it is read. The read with false above must have left the
    // entries in place.
    server.GetLogData(true);
    EXPECT_EQ(0, server.GetLogEntryCount());
    // The value is 16 lower-case hexadecimal digits, so it can go into a query or a form attribute
    // without escaping.
    EXPECT_EQ(16u, server.GetRandomValue().Len());
    EXPECT_EQ(std::string::npos,
              std::string(server.GetRandomValue().GetString()).find_first_not_of("0123456789abcdef"));
}

TEST_F(CVServerTest, RequestsReachTheDiskOfTheirPrefix)
{
    // The same name holds different text on each disk, so the body alone tells which disk
    // answered.
    WriteDiskFile(*docs, "/a.txt", "one");
    WriteDiskFile(*docs2, "/a.txt", "two");
    WriteDiskFile(*docs2, "/Docsx/a.txt", "unprefixed");
    EXPECT_EQ("one", Get("/Docs/a.txt").body);
    EXPECT_EQ("two", Get("/Docs2/a.txt").body);
    // No prefix matches: the path goes unchanged to the disk with the longest prefix.
    EXPECT_EQ("unprefixed", Get("/Docsx/a.txt").body);
    // A folder without its final "/" is sent to its page.
    Answer folder = Get("/Docs");
    // The redirect itself is checked, so Get has to return it and not follow it.
    EXPECT_EQ(302, folder.status);
    EXPECT_EQ("/Docs/", folder.Header("location"));
    EXPECT_EQ(404, Get("/Docs/missing.txt").status);
}

TEST_F(CVServerTest, HtmlAndXmlListings)
{
    // The names are chosen to separate the sorting rules. zfolder is last by name and comes first
    // only because it is a folder, while "A file.txt" and "b.txt" are then in name order. The five
    // bytes of b.txt give the size cell looked for below.
    WriteDiskFile(*docs, "/b.txt", "12345");
    WriteDiskFile(*docs, "/A file.txt", "x");
    docs->CreateDirectory("/zfolder", 0);
    docs->CreateDirectory("/~VersionArchive", 0);

    Answer html = Get("/Docs/");
    ASSERT_EQ(200, html.status);
    EXPECT_EQ("text/html; charset=utf-8", html.Header("content-type"));
    // Folders first, then by name; the archive folder is not shown.
    const size_t folder = html.body.find(">zfolder<");
    const size_t spaced = html.body.find(">A file.txt<");
    const size_t plain = html.body.find(">b.txt<");
    // A failed find returns npos, the largest size_t, which would pass as the right side of the
    // comparisons below. Hence each position is required first.
    ASSERT_NE(std::string::npos, folder);
    ASSERT_NE(std::string::npos, spaced);
    ASSERT_NE(std::string::npos, plain);
    EXPECT_LT(folder, spaced);
    EXPECT_LT(spaced, plain);
    EXPECT_EQ(std::string::npos, html.body.find("VersionArchive"));
    // Links are relative to the folder's page, which is why the page must be reached with its
    // final slash. A folder's link ends in a slash and a space is sent as %20.
    EXPECT_NE(std::string::npos, html.body.find("href=\"zfolder/\""));
    EXPECT_NE(std::string::npos, html.body.find("href=\"A%20file.txt\""));
    EXPECT_NE(std::string::npos, html.body.find("<td>5</td>"));
    EXPECT_NE(std::string::npos, html.body.find("Corvane Web Access"));
    EXPECT_NE(std::string::npos, html.body.find("visibility: visible"));
    EXPECT_NE(std::string::npos, html.body.find("name=\"rv\" value=\"" + RV() + "\""));
    // No name on this disk holds %%%, so any left in the page would be the page's own.
    EXPECT_EQ(std::string::npos, html.body.find("%%%"));

    Answer xml = Get("/Docs/?format=xml");
    ASSERT_EQ(200, xml.status);
    EXPECT_EQ("application/xml", xml.Header("content-type"));
    VXMLDoc document;
    ASSERT_TRUE(document.ParseDocument(xml.body.c_str(), false)) << xml.body;
    std::map<std::string, std::string> sizes;
    // The entries are siblings under the root, linked through m_Next[0]. Each is kept as "size
    // isdir", for example "5 0" for b.txt, with ? for an attribute that is missing.
    for (VXMLElement* e = document.GetRootElement()->children.GetFirst(); e != nullptr; e = e->m_Next[0]) {
        sizes[e->GetData()] = e->GetAttributeValue("size", "?") + std::string(" ") + e->GetAttributeValue("isdir", "?");
    }
    EXPECT_EQ("5 0", sizes["b.txt"]);
    // Only the part after the blank is compared, so a folder's size is left open. If the folder
    // were missing, the map would give an empty string, npos + 1 would wrap to 0, and the
    // comparison would fail without throwing.
    EXPECT_EQ("1", sizes["zfolder/"].substr(sizes["zfolder/"].find(' ') + 1));
    // Unlike the HTML page, the XML listing does include the archive folder.
    EXPECT_EQ(1u, sizes.count("~VersionArchive/"));

    EXPECT_EQ(404, Get("/Docs/nothing/").status);
}

TEST_F(CVServerTest, WithoutWriteAccessTheFormsAreHidden)
{
    // The access right is changed on the disk object itself, after the server has started. The
    // listing must still be answered, with only the forms hidden; with write access the same page
    // says visible.
    docs->Disk()->bucketAccess.value = kBucketAccessRead;
    Answer html = Get("/Docs/");
    ASSERT_EQ(200, html.status);
    EXPECT_NE(std::string::npos, html.body.find("visibility: hidden"));
}

TEST_F(CVServerTest, HeadAnswersSizeTypeAndTime)
{
    WriteDiskFile(*docs, "/page.html", "<p>hi</p>");
    docs->CreateDirectory("/f", 0);
    // The nine bytes of the file must be announced although no body follows. A folder answers as
    // text/html because a GET of it gives a page.
    Answer file = Exchange("HEAD", "/Docs/page.html");
    EXPECT_EQ(200, file.status);
    EXPECT_EQ("9", file.Header("content-length"));
    EXPECT_EQ("text/html", file.Header("content-type"));
    EXPECT_FALSE(file.Header("last-modified").empty());
    EXPECT_TRUE(file.body.empty());
    EXPECT_EQ("text/html", Exchange("HEAD", "/Docs/f").Header("content-type"));
    EXPECT_EQ(404, Exchange("HEAD", "/Docs/none").status);
}

TEST_F(CVServerTest, RangeTable)
{
    const std::string data = Hundred();
    WriteDiskFile(*docs, "/r.bin", data);
    // The file has 100 bytes, offsets 0 to 99. An end beyond the file is cut, so 90-500 gives
    // 90-99 and ten bytes. A start at 100 or later gives 416 with the size after the slash. Suffix
    // ranges, several ranges, reversed ones and ones that are not numbers are ignored, and the
    // whole file is sent with 200 and no Content-Range.
    struct Case {
        const char* range;
        int status;
        const char* contentRange;
        std::string body;
    } cases[] = {
        {"bytes=10-19", 206, "bytes 10-19/100", data.substr(10, 10)},
        {"bytes=10-", 206, "bytes 10-99/100", data.substr(10)},
        {"bytes=0-0", 206, "bytes 0-0/100", data.substr(0, 1)},
        {"bytes=90-500", 206, "bytes 90-99/100", data.substr(90)},
        {"bytes=-10", 200, "", data},
        {"bytes=0-1,5-6", 200, "", data},
        {"bytes=20-10", 200, "", data},
        {"bytes=x-", 200, "", data},
        {"bytes=200-", 416, "bytes */100", ""},
        {"bytes=100-", 416, "bytes */100", ""},
        // Ends and starts at or beyond the largest signed number: no overflow, whole or nothing.
        {"bytes=0-9223372036854775807", 206, "bytes 0-99/100", data},
        {"bytes=5-99999999999999999999", 206, "bytes 5-99/100", data.substr(5)},
        {"bytes=9223372036854775807-", 416, "bytes */100", ""},
        {"bytes=9223372036854775806-9223372036854775807", 416, "bytes */100", ""},
    };
    for (const Case& c : cases) {
        Answer answer = Get("/Docs/r.bin", std::string("Range: ") + c.range + "\r\n");
        EXPECT_EQ(c.status, answer.status) << c.range;
        EXPECT_EQ(c.contentRange, answer.Header("content-range")) << c.range;
        EXPECT_EQ(c.body, answer.body) << c.range;
        // Content-Length must be the number of bytes in this answer, not the size of the file: 10
        // for bytes=10-19. For a 416 it is left unchecked.
        if (c.status != 416) {
            EXPECT_EQ(std::to_string(c.body.size()), answer.Header("content-length")) << c.range;
        }
    }
}

TEST_F(CVServerTest, AThirdSimultaneousRangeOfThePathIsRefused)
{
    // The gate takes the place of docs under the same prefix, so reads made through the server can
    // be held while the test still writes to docs directly.
    cvtest::GateDisk gate(docs.get());
    server->RemoveCorvane(docs.get());
    server->AddCorvane(&gate, "/Docs");
    WriteDiskFile(*docs, "/r.bin", Hundred());
    WriteDiskFile(*docs, "/other.bin", Hundred());

    // The gate closes only after the files are written. From here until Release, reads through the
    // gate wait, which keeps the requests open for as long as the test needs.
    gate.Hold();
    const std::string request =
        "GET /Docs/r.bin HTTP/1.1\r\n" + HostHeader() + "Range: bytes=1-2\r\nConnection: close\r\n\r\n";
    davtest::RawConnection first(port);
    davtest::RawConnection second(port);
    ASSERT_TRUE(first.Send(request));
    ASSERT_TRUE(second.Send(request));
    // Sending is not enough: the server may not have started on the requests yet. Both must be
    // waiting in a read before the third is sent, or the third could be let in as one of the first
    // two.
    ASSERT_TRUE(gate.WaitForHeldReads(2));

    // Get waits for the full answer while the gate is still closed, so the refusal must come
    // without a read of the file.
    Answer third = Get("/Docs/r.bin", "Range: bytes=3-4\r\n");
    EXPECT_EQ(500, third.status);
    EXPECT_EQ("Too many simultaneous range requests", third.body);
    // Another path, and the same path without a range, are not limited.
    davtest::RawConnection otherPath(port);
    ASSERT_TRUE(otherPath.Send("GET /Docs/other.bin HTTP/1.1\r\n" + HostHeader() +
                               "Range: bytes=1-2\r\nConnection: close\r\n\r\n"));
    davtest::RawConnection whole(port);
    ASSERT_TRUE(whole.Send("GET /Docs/r.bin HTTP/1.1\r\n" + HostHeader() + "Connection: close\r\n\r\n"));
    // Four held reads are the two ranges, the other path and the whole file. Had one of the last
    // two been refused, the count would not get there.
    ASSERT_TRUE(gate.WaitForHeldReads(4));

    // The held requests must now finish normally; refusing the third has not disturbed the first
    // two.
    gate.Release();
    EXPECT_EQ(206, cvtest::ParseClosedAnswer(first.ReadUntilClosed()).status);
    EXPECT_EQ(206, cvtest::ParseClosedAnswer(second.ReadUntilClosed()).status);
    EXPECT_EQ(206, cvtest::ParseClosedAnswer(otherPath.ReadUntilClosed()).status);
    EXPECT_EQ(200, cvtest::ParseClosedAnswer(whole.ReadUntilClosed()).status);
    // The gate is a local object and is destroyed before the fixture's server, so the server must
    // let go of it first.
    server->RemoveCorvane(&gate);
}

TEST_F(CVServerTest, PutStoresPlainAndChunkedBodies)
{
    Answer plain = Exchange("PUT", "/Docs/p.txt", "", "plain body");
    EXPECT_EQ(200, plain.status);
    EXPECT_EQ("plain body", ReadDiskFile(*docs, "/p.txt"));
    // The entry returned is owned by the caller, hence the unique_ptr. The request gave no times,
    // yet the stored file must have a modified time and a ctime attribute.
    std::unique_ptr<DirectoryEntry> entry(docs->GetDirectoryEntry("/p.txt"));
    ASSERT_NE(nullptr, entry);
    EXPECT_GT(entry->GetLocalModifiedTime(0), 0);
    EXPECT_NE(nullptr, entry->GetAttribute("ctime"));

    // Each chunk is its size in hexadecimal and then its bytes: 5 for hello, 6 for " world" with
    // its blank, and 0 to end. That makes 11 bytes, the length announced in the next request.
    const std::string chunked = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    Answer withLength =
        Exchange("PUT", "/Docs2/c.txt", "Transfer-Encoding: chunked\r\nX-Expected-Entity-Length: 11\r\n", chunked);
    EXPECT_EQ(200, withLength.status);
    EXPECT_EQ("hello world", ReadDiskFile(*docs2, "/c.txt"));

    Answer noLength = Exchange("PUT", "/Docs/d.txt", "Transfer-Encoding: chunked\r\n", chunked);
    EXPECT_EQ(411, noLength.status);
    EXPECT_FALSE(DiskHas(*docs, "/d.txt"));

    // A body longer than announced is refused before anything is stored: no new file, and a
    // file already there keeps its content.
    Answer longer =
        Exchange("PUT", "/Docs/e.txt", "Transfer-Encoding: chunked\r\nX-Expected-Entity-Length: 4\r\n", chunked);
    EXPECT_EQ(400, longer.status);
    EXPECT_FALSE(DiskHas(*docs, "/e.txt"));
    WriteDiskFile(*docs, "/old.txt", "old content");
    // With 4 the first chunk of five bytes is already too long. With 0 the header is present and
    // must count as a length of nothing, not as absent, which would give 411.
    for (const char* announced : {"4", "0"}) {
        Answer overwrite = Exchange(
            "PUT", "/Docs/old.txt",
            std::string("Transfer-Encoding: chunked\r\nX-Expected-Entity-Length: ") + announced + "\r\n", chunked);
        EXPECT_EQ(400, overwrite.status) << announced;
        EXPECT_EQ("old content", ReadDiskFile(*docs, "/old.txt")) << announced;
    }

    // A compressed body does not tell the file's size either; with it, the file is stored inflated.
    const std::string text(5000, 'q');
    std::string deflated(compressBound(text.size()), '\0');
    // deflatedLength goes in as the room in the buffer and comes out as the bytes written. The
    // string is then cut to it, so that no unused zero bytes are sent after the compressed data.
    uLongf deflatedLength = deflated.size();
    ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(&deflated[0]), &deflatedLength,
                             reinterpret_cast<const Bytef*>(text.data()), text.size()));
    deflated.resize(deflatedLength);
    EXPECT_EQ(411, Exchange("PUT", "/Docs/z.txt", "Content-Encoding: deflate\r\n", deflated).status);
    EXPECT_FALSE(DiskHas(*docs, "/z.txt"));
    EXPECT_EQ(
        200, Exchange("PUT", "/Docs/z.txt", "Content-Encoding: deflate\r\nX-Expected-Entity-Length: 5000\r\n", deflated)
                 .status);
    EXPECT_EQ(text, ReadDiskFile(*docs, "/z.txt"));
    // The compressed body is far smaller than 4000 bytes, so the announced length must be held
    // against the inflated 5000. The file stored by the request before must survive the refusal.
    EXPECT_EQ(
        400, Exchange("PUT", "/Docs/z.txt", "Content-Encoding: deflate\r\nX-Expected-Entity-Length: 4000\r\n", deflated)
                 .status);
    EXPECT_EQ(text, ReadDiskFile(*docs, "/z.txt"));

    // Two requests on one kept-alive connection.
    davtest::RawConnection connection(port);
    // There is no "Connection: close" here, so the server must read exactly the four bytes of the
    // body. One more or less would spoil the start of the GET that follows on the same connection.
    ASSERT_TRUE(connection.Send("PUT /Docs/k.txt HTTP/1.1\r\n" + HostHeader() + "Content-Length: 4\r\n\r\nkeep"));
    EXPECT_EQ(200, connection.ReadAnswer().status);
    ASSERT_TRUE(connection.Send("GET /Docs/k.txt HTTP/1.1\r\n" + HostHeader() + "\r\n"));
    EXPECT_EQ("keep", connection.ReadAnswer().body);

    // The client is told 200 although nothing is stored. On reading, the name answers 404 even
    // when such a file is on the disk, as the next lines show.
    Answer dsStore = Exchange("PUT", "/Docs/x/.DS_Store", "", "junk");
    EXPECT_EQ(200, dsStore.status);
    EXPECT_FALSE(DiskHas(*docs, "/x/.DS_Store"));
    WriteDiskFile(*docs, "/.DS_Store", "present");
    EXPECT_EQ(404, Get("/Docs/.DS_Store").status);
    // Only the last name counts: names that merely hold the text are files like any other.
    for (const char* name : {"/notes.DS_Store.txt", "/.DS_Store.bak", "/x.DS_Store"}) {
        EXPECT_EQ(200, Exchange("PUT", std::string("/Docs") + name, "", "kept").status) << name;
        EXPECT_EQ("kept", ReadDiskFile(*docs, name)) << name;
        EXPECT_EQ("kept", Get(std::string("/Docs") + name).body) << name;
    }
}

TEST_F(CVServerTest, FolderDeleteCopyAndMoveAnswers)
{
    EXPECT_EQ(201, Exchange("MKCOL", "/Docs/newdir").status);
    // MKCOL makes one folder only. A missing parent is answered with 409 and is not created on the
    // way.
    EXPECT_EQ(409, Exchange("MKCOL", "/Docs/nowhere/newdir").status);
    std::unique_ptr<DirectoryEntry> folder(docs->GetDirectoryEntry("/newdir"));
    ASSERT_NE(nullptr, folder);
    EXPECT_TRUE(folder->isDirectory);

    WriteDiskFile(*docs, "/src.txt", "source");
    WriteDiskFile(*docs, "/existing.txt", "keep me");
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    EXPECT_EQ(201, Exchange("COPY", "/Docs/src.txt", "Destination: " + base + "/Docs/copy.txt\r\n").status);
    EXPECT_EQ("source", ReadDiskFile(*docs, "/copy.txt"));
    // "Overwrite: F" forbids replacing a target that exists, so the copy must stop with 412 before
    // touching it.
    EXPECT_EQ(
        412,
        Exchange("COPY", "/Docs/src.txt", "Destination: " + base + "/Docs/existing.txt\r\nOverwrite: F\r\n").status);
    EXPECT_EQ("keep me", ReadDiskFile(*docs, "/existing.txt"));
    // The %20 in the destination is decoded before the file is named, so the disk holds a real
    // blank.
    EXPECT_EQ(201,
              Exchange("MOVE", "/Docs/copy.txt", "Destination: " + base + "/Docs/newdir/moved%20here.txt\r\n").status);
    EXPECT_FALSE(DiskHas(*docs, "/copy.txt"));
    EXPECT_EQ("source", ReadDiskFile(*docs, "/newdir/moved here.txt"));

    // A destination longer than the server reads is refused, never cut to another name.
    const std::string deep = "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') +
                             "/" + std::string(200, 'd') + "/";
    docs->CreateDirectoryRecursive(deep.substr(0, deep.size() - 1).c_str(), 0);
    const std::string prefix = base + "/Docs" + deep;
    for (size_t length : {size_t(1023), size_t(1024), size_t(3000)}) {
        // The letter follows from the length: j for 1023, k for 1024 and 3000. If they shared one
        // letter, a name cut to 1023 would equal the file stored by the first round, and the check
        // for a cut name could not tell them apart.
        const std::string name(length - prefix.size(), static_cast<char>('a' + length % 26));
        Answer longName = Exchange("COPY", "/Docs/src.txt", "Destination: " + prefix + name + "\r\n");
        if (length <= 1023) {
            EXPECT_EQ(201, longName.status) << length;
            EXPECT_EQ("source", ReadDiskFile(*docs, deep + name)) << length;
        } else {
            EXPECT_EQ(414, longName.status) << length;
            // This is the name that cutting the destination at 1023 characters would have
            // produced.
            EXPECT_FALSE(DiskHas(*docs, deep + name.substr(0, 1023 - prefix.size()))) << length;
        }
    }

    Answer noScheme = Exchange("MOVE", "/Docs/src.txt", "Destination: /x\r\n");
    EXPECT_EQ(500, noScheme.status);
    // The text is compared as the server sends it, spelling included.
    EXPECT_NE(std::string::npos, noScheme.body.find("xInvalidDesintation"));
    EXPECT_EQ(500, Exchange("MOVE", "/Docs/src.txt").status);
    // A folder into its own tree fails; it is never answered as done.
    EXPECT_EQ(500, Exchange("COPY", "/Docs/newdir", "Destination: " + base + "/Docs/newdir/inner\r\n").status);
    // Another disk's prefix is not taken for a folder of this one.
    EXPECT_EQ(502, Exchange("COPY", "/Docs/src.txt", "Destination: " + base + "/Docs2/src.txt\r\n").status);
    // Two wrong outcomes are ruled out: a folder Docs2 made on the source's own disk, and a copy
    // written to the other disk.
    EXPECT_FALSE(DiskHas(*docs, "/Docs2/src.txt"));
    EXPECT_FALSE(DiskHas(*docs2, "/src.txt"));

    EXPECT_EQ(204, Exchange("DELETE", "/Docs/src.txt").status);
    EXPECT_FALSE(DiskHas(*docs, "/src.txt"));
    // Something that is not there is answered as such, not as a server failure.
    EXPECT_EQ(404, Exchange("DELETE", "/Docs/src.txt").status);
    EXPECT_EQ(404, Exchange("MOVE", "/Docs/src.txt", "Destination: " + base + "/Docs/gone.txt\r\n").status);
    // The root of a disk is never deleted through the server.
    EXPECT_EQ(403, Exchange("DELETE", "/Docs/").status);
    EXPECT_TRUE(DiskHas(*docs, "/existing.txt"));
}

TEST_F(CVServerTest, PropFindAnswers)
{
    docs->CreateDirectory("/dir", 0);
    WriteDiskFile(*docs, "/dir/one two.txt", "12");
    docs->CreateDirectory("/dir/sub", 0);

    // Depth 0 describes the folder alone, hence one response. The request had no final slash, but
    // the href of a folder gets one, and it is a full address with host and port.
    Answer zero = Exchange("PROPFIND", "/Docs/dir", "Depth: 0\r\n");
    ASSERT_EQ(207, zero.status);
    VXMLDoc document;
    ASSERT_TRUE(document.ParseDocument(zero.body.c_str(), true)) << zero.body;
    VXMLElement* multistatus = document.GetRootElement();
    ASSERT_EQ(1, multistatus->children.Count());
    const std::string href = document.GetElementByPath("DAV:multistatus\\DAV:response\\DAV:href")->GetData();
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(port) + "/Docs/dir/", href);

    Answer one = Exchange("PROPFIND", "/Docs/dir", "Depth: 1\r\n");
    ASSERT_EQ(207, one.status);
    // The href is percent-encoded while the display name keeps its blank. The file's two bytes
    // appear as its length.
    EXPECT_NE(std::string::npos, one.body.find("/Docs/dir/one%20two.txt</a:href>"));
    EXPECT_NE(std::string::npos, one.body.find("<a:displayname>one two.txt</a:displayname>"));
    EXPECT_NE(std::string::npos, one.body.find("<a:getcontentlength>2</a:getcontentlength>"));
    EXPECT_NE(std::string::npos, one.body.find("/Docs/dir/sub/</a:href>"));
    EXPECT_NE(std::string::npos, one.body.find("<a:collection/>"));

    // A missing Depth header means infinity in WebDAV, so both requests are refused in the same
    // way.
    EXPECT_EQ(500, Exchange("PROPFIND", "/Docs/dir", "Depth: infinity\r\n").status);
    EXPECT_EQ(500, Exchange("PROPFIND", "/Docs/dir").status);
    // The last argument, false, leaves out the Host header that Exchange otherwise adds. The
    // request is refused with 403 before its depth or path matters.
    EXPECT_EQ(403, Exchange("PROPFIND", "/Docs/dir", "Depth: 0\r\n", "", false).status);
    EXPECT_EQ(404, Exchange("PROPFIND", "/Docs/none", "Depth: 0\r\n").status);
}

TEST_F(CVServerTest, PropPatchStoresTimesAndAlwaysAnswersOneSuccess)
{
    WriteDiskFile(*docs, "/t.txt", "t");
    // The date is second 1000000000 of Unix time, and the attributes are hexadecimal text, so
    // 00000020 is 0x20. Both are read back from the entry below.
    const std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propertyupdate xmlns:D=\"DAV:\" "
                             "xmlns:Z=\"urn:schemas-microsoft-com:\"><D:set><D:prop>"
                             "<Z:Win32LastModifiedTime>Sun, 09 Sep 2001 01:46:40 GMT</Z:Win32LastModifiedTime>"
                             "<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes>"
                             "</D:prop></D:set></D:propertyupdate>";
    Answer answer = Exchange("PROPPATCH", "/Docs/t.txt", "Content-Type: text/xml\r\n", body);
    ASSERT_EQ(207, answer.status);
    // Two properties were set, yet there is one response with one status for both.
    EXPECT_EQ(1, Occurrences(answer.body, "<a:status>HTTP/1.1 200 OK</a:status>"));
    EXPECT_EQ(1, Occurrences(answer.body, "<a:response>"));
    std::unique_ptr<DirectoryEntry> entry(docs->GetDirectoryEntry("/t.txt"));
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(1000000000, entry->GetLocalModifiedTime(0));
    EXPECT_EQ(0x20u, entry->GetWin32FileAttributes(0));

    // A body that is not XML, or a file that is not there: still one success.
    EXPECT_EQ(207, Exchange("PROPPATCH", "/Docs/none.txt", "", "<not xml").status);
    // The constant success holds only for requests that are let in; without a Host header this one
    // is refused like the others.
    EXPECT_EQ(403, Exchange("PROPPATCH", "/Docs/t.txt", "", "", false).status);
}

TEST_F(CVServerTest, PageActionsRequireTheRandomValue)
{
    WriteDiskFile(*docs, "/dir/victim.txt", "v");
    // First no value is given, then one of the right length but wrong digits. Both must fail, and
    // the file must still be there before the real deletion is tried.
    Answer forged = Get("/Docs/dir/victim.txt?delete=1");
    EXPECT_EQ(500, forged.status);
    EXPECT_NE(std::string::npos, forged.body.find("Possible CSRF request"));
    EXPECT_EQ(500, Get("/Docs/dir/victim.txt?delete=1&rv=0000000000000000").status);
    EXPECT_TRUE(DiskHas(*docs, "/dir/victim.txt"));

    Answer deleted = Get("/Docs/dir/victim.txt?delete=1&rv=" + RV());
    EXPECT_EQ(302, deleted.status);
    // The file's own page is gone after the deletion, so the redirect goes to the folder that held
    // it.
    EXPECT_EQ("/Docs/dir/", deleted.Header("location"));
    EXPECT_FALSE(DiskHas(*docs, "/dir/victim.txt"));

    EXPECT_EQ(500, Get("/Docs/dir/?createdir=1&dir=made").status);
    EXPECT_FALSE(DiskHas(*docs, "/dir/made"));
    Answer made = Get("/Docs/dir/?createdir=1&dir=made%20here&rv=" + RV());
    EXPECT_EQ(302, made.status);
    EXPECT_EQ("/Docs/dir/", made.Header("location"));
    EXPECT_TRUE(DiskHas(*docs, "/dir/made here"));

    // %2F, %3F and %22 stand for a slash, a question mark and a double quote, so the name must be
    // checked after decoding. The empty name and the two dot names are refused as well.
    for (const char* bad : {"a%2Fb", "a\\b", "a:b", "a%3Fb", "a*b", "a%22b", "a<b", "a>b", "", "..", "."}) {
        // The right value is sent along, so the refusal can only come from the name.
        Answer refused = Get(std::string("/Docs/dir/?createdir=1&dir=") + bad + "&rv=" + RV());
        EXPECT_EQ(412, refused.status) << bad;
        EXPECT_EQ("Invalid directory name", refused.body) << bad;
    }

    // Publishing is an action as well.
    EXPECT_NE(std::string::npos, Get("/Docs/dir/?publish=1&paths=eA==").body.find("Possible CSRF request"));
    EXPECT_NE(std::string::npos, Get("/~publish?paths=eA==").body.find("Possible CSRF request"));
}

TEST_F(CVServerTest, UploadForm)
{
    docs->CreateDirectory("/up", 0);
    // The second line starts with a line break and two dashes, like a delimiter, but the announced
    // boundary does not follow. It must be stored as content and not end the file.
    const std::string content = std::string("line one\r\n--not the boundary\r\n") + std::string(3000, 'z');
    // The file name is sent as a whole Windows path, and only its last part, up.txt, may be used.
    // The line break just before the closing delimiter belongs to the delimiter, so it is not part
    // of the stored file.
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"C:\\tmp\\up.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        content + "\r\n--XyZ--\r\n";
    // The value travels in the query, not in a field of the form, and the page's own form does the
    // same through its action.
    Answer answer =
        Exchange("POST", "/Docs/up/?rv=" + RV(), "Content-Type: multipart/form-data; boundary=XyZ\r\n", body);
    EXPECT_EQ(302, answer.status);
    EXPECT_EQ("/Docs/up/", answer.Header("location"));
    EXPECT_EQ(content, ReadDiskFile(*docs, "/up/up.txt"));

    // A form of another page posts without the value, or with a wrong one: nothing is stored.
    WriteDiskFile(*docs, "/up/up.txt", "before");
    for (const std::string& target : {std::string("/Docs/up/"), std::string("/Docs/up/?rv=0123456789abcdef")}) {
        Answer forged = Exchange("POST", target, "Content-Type: multipart/form-data; boundary=XyZ\r\n", body);
        EXPECT_EQ(500, forged.status) << target;
        EXPECT_NE(std::string::npos, forged.body.find("Possible CSRF request")) << target;
        EXPECT_EQ("before", ReadDiskFile(*docs, "/up/up.txt")) << target;
    }
    // The page's own form carries the value.
    EXPECT_NE(std::string::npos, Get("/Docs/up/").body.find("action=\"?rv=" + RV() + "\""));

    const std::string noName =
        "--XyZ\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"\"\r\n\r\n\r\n--XyZ--\r\n";
    // Three uploads are refused with 405: an empty file name, a target without its final slash,
    // and a body whose type is not multipart. Each carries the right value, so that is not the
    // cause.
    EXPECT_EQ(
        405,
        Exchange("POST", "/Docs/up/?rv=" + RV(), "Content-Type: multipart/form-data; boundary=XyZ\r\n", noName).status);
    EXPECT_EQ(
        405,
        Exchange("POST", "/Docs/up?rv=" + RV(), "Content-Type: multipart/form-data; boundary=XyZ\r\n", body).status);
    EXPECT_EQ(405, Exchange("POST", "/Docs/up/?rv=" + RV(), "Content-Type: text/plain\r\n", body).status);
    const std::string dots =
        "--XyZ\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"..\"\r\n\r\nx\r\n--XyZ--\r\n";
    EXPECT_EQ(
        412,
        Exchange("POST", "/Docs/up/?rv=" + RV(), "Content-Type: multipart/form-data; boundary=XyZ\r\n", dots).status);
    // A closing delimiter that is not the announced one: the client hears of it.
    const std::string unclosed =
        "--XyZ\r\nContent-Disposition: form-data; name=\"filename\"; filename=\"u.txt\"\r\n\r\n"
        "abcdef\r\n--XyZ\r\n";
    EXPECT_EQ(400,
              Exchange("POST", "/Docs/up/?rv=" + RV(), "Content-Type: multipart/form-data; boundary=XyZ\r\n", unclosed)
                  .status);
}

TEST_F(CVServerTest, SpecialPages)
{
    Answer hello = Get("/~hello");
    EXPECT_EQ(200, hello.status);
    EXPECT_EQ("Hello world!", hello.body);
    // Special names work below a disk's prefix as well as at the root.
    EXPECT_EQ("Hello world!", Get("/Docs/~hello").body);

    Answer operations = Get("/~operations");
    EXPECT_EQ(200, operations.status);
    EXPECT_EQ("text/xml", operations.Header("content-type"));
    VXMLDoc document;
    EXPECT_TRUE(document.ParseDocument(operations.body.c_str(), false)) << operations.body;

    // A failed request is logged; the log is read and emptied.
    EXPECT_EQ(500, Exchange("PROPFIND", "/Docs/", "Depth: infinity\r\n").status);
    // Emptying the log changes state: only with the value.
    EXPECT_NE(std::string::npos, Get("/~logentries?remove=1").body.find("Possible CSRF request"));
    EXPECT_NE(std::string::npos, Get("/~logentries").body.find("|Request Failed: PROPFIND /Docs/"));
    Answer log = Get("/~logentries?remove=1&rv=" + RV());
    EXPECT_EQ(200, log.status);
    EXPECT_EQ("text/plain", log.Header("content-type"));
    EXPECT_NE(std::string::npos, log.body.find("|Request Failed: PROPFIND /Docs/"));
    EXPECT_EQ("", Get("/~logentries").body);
}

TEST_F(CVServerTest, OfflineAndNoDisk)
{
    // The address is changed before the reset, so that the next check goes to the new address. The
    // special page must still answer while files on a disk do not.
    SetServiceHost(ServiceHostOnlineCheck, "127.0.0.1:9");
    VelmorOnlineCheck::Instance().ResetForTesting();
    WriteDiskFile(*docs, "/a.txt", "a");
    Answer offline = Get("/Docs/a.txt");
    EXPECT_EQ(500, offline.status);
    EXPECT_EQ("No Internet Connection Detected (offline mode)", offline.body);
    EXPECT_EQ("Hello world!", Get("/~hello").body);
    VelmorOnlineCheck::Instance().ResetForTesting();
    SetServiceHost(ServiceHostOnlineCheck, onlineFake->HostPort().c_str());
    // The server must be back online before the disks are removed. Otherwise the 500 answers below
    // could come from offline mode and would say nothing about a missing disk.
    ASSERT_TRUE(VelmorOnlineCheck::Instance().IsOnlineNow(nullptr));

    server->RemoveCorvane(docs.get());
    server->RemoveCorvane(docs2.get());
    // Nothing registered: every request is still answered.
    EXPECT_EQ(500, Get("/Docs/a.txt").status);
    EXPECT_EQ(500, Exchange("PROPFIND", "/Docs/", "Depth: 0\r\n").status);
    EXPECT_EQ(500, Get("/~operations").status);
}

TEST_F(CVServerTest, DotNamesInPathsAreRefused)
{
    WriteDiskFile(*docs, "/a.txt", "a");
    // The dot names come in the middle of a path, as a single dot, percent-encoded and at the end.
    // Even a path that would lead back to an existing file on the same disk is refused, not
    // resolved.
    for (const char* path : {"/Docs/x/../a.txt", "/Docs/./a.txt", "/Docs/%2e%2e/a.txt", "/Docs/.."}) {
        EXPECT_EQ(400, Exchange("PUT", path, "", "evil").status) << path;
    }
    // The destination of a move is held to the same rule as the request path, and the source must
    // stay where it was.
    EXPECT_EQ(400, Exchange("MOVE", "/Docs/a.txt",
                            "Destination: http://127.0.0.1:" + std::to_string(port) + "/Docs/x/../b.txt\r\n")
                       .status);
    EXPECT_TRUE(DiskHas(*docs, "/a.txt"));
    EXPECT_FALSE(DiskHas(*docs, "/b.txt"));
}

// Names a user or another client may give a file; each is shown escaped and sent back intact.
TEST_F(CVServerTest, HostileNamesStayTextInPagesAndHeaders)
{
    // Each name aims at one place where text could be taken for something else: markup, quotes and
    // entities, control characters, the page's own %%% marks, the end of a CDATA section, and
    // UTF-8 bytes. The closing tag is written with a backslash because a slash would split the
    // name into a folder and a file.
    const std::vector<std::string> names = {
        "<script>alert(1)<\\script>.txt",
        "q\"uo'te&amp.txt",
        std::string("ctl\x01\x1f.txt"),
        "%%%rv%%%.txt",
        "]]>cdata.txt",
        "\xc3\xa9t\xc3\xa9.txt",
    };
    docs->CreateDirectory("/h", 0);
    for (const std::string& name : names) {
        WriteDiskFile(*docs, "/h/" + name, "x");
    }
    Answer html = Get("/Docs/h/");
    ASSERT_EQ(200, html.status);
    EXPECT_EQ(std::string::npos, html.body.find("<script>alert"));
    EXPECT_NE(std::string::npos, html.body.find("&lt;script&gt;alert(1)&lt;\\script&gt;.txt"));
    // The ampersand in the name is escaped once more, so a name that already holds &amp reads
    // &amp;amp in the page. Without this a browser would show a different name.
    EXPECT_NE(std::string::npos, html.body.find("q&quot;uo&#39;te&amp;amp.txt"));
    // The name looks like one of the page's marks but must be shown as it is, not replaced by the
    // random value.
    EXPECT_NE(std::string::npos, html.body.find(">%%%rv%%%.txt<"));
    EXPECT_NE(std::string::npos, html.body.find("href=\"%3cscript%3ealert(1)%3c%5cscript%3e.txt\""));
    EXPECT_NE(std::string::npos, html.body.find("href=\"q%22uo%27te%26amp.txt\""));

    Answer xml = Get("/Docs/h/?format=xml");
    VXMLDoc listing;
    // The names are compared after parsing, so how they are escaped is left open. What counts is
    // that the document parses and each name comes back byte for byte.
    ASSERT_TRUE(listing.ParseDocument(xml.body.c_str(), false)) << xml.body;
    std::vector<std::string> shown;
    for (VXMLElement* e = listing.GetRootElement()->children.GetFirst(); e != nullptr; e = e->m_Next[0]) {
        shown.push_back(e->GetData());
    }
    for (const std::string& name : names) {
        EXPECT_NE(shown.end(), std::find(shown.begin(), shown.end(), name)) << name;
    }

    Answer propfind = Exchange("PROPFIND", "/Docs/h", "Depth: 1\r\n");
    ASSERT_EQ(207, propfind.status);
    VXMLDoc properties;
    ASSERT_TRUE(properties.ParseDocument(propfind.body.c_str(), true)) << propfind.body;
    EXPECT_EQ(std::string::npos, propfind.body.find("<script>"));

    // A folder whose name holds a line break: the redirect after an action stays one header.
    docs->CreateDirectory("/e\r\nSet-Cookie: x=1", 0);
    WriteDiskFile(*docs, "/e\r\nSet-Cookie: x=1/f.txt", "f");
    // The encoded line break is decoded to find the folder and must be encoded again for the
    // location. Sent raw, it would end the header and start a second one, which the Set-Cookie
    // check would see.
    Answer redirect = Get("/Docs/e%0d%0aSet-Cookie:%20x=1/f.txt?delete=1&rv=" + RV());
    EXPECT_EQ(302, redirect.status);
    EXPECT_EQ("", redirect.Header("set-cookie"));
    // The colon and the equals sign are encoded too, although the request sent them plain.
    EXPECT_EQ("/Docs/e%0d%0aSet-Cookie%3a%20x%3d1/", redirect.Header("location"));
    EXPECT_FALSE(DiskHas(*docs, "/e\r\nSet-Cookie: x=1/f.txt"));
    // The location leads back to the folder.
    EXPECT_EQ(200, Get(redirect.Header("location")).status);

    // A Host header with markup is refused before it could be put in an href.
    Answer marked = Exchange("PROPFIND", "/Docs/h", "Depth: 0\r\nHost: a<b>&c\r\n", "", false);
    EXPECT_EQ(403, marked.status);
    EXPECT_EQ(std::string::npos, marked.body.find("a<b>"));
}

// Any local user, and any web page through a name that it points at 127.0.0.1 (DNS rebinding),
// can reach the port: only a request for the loopback name and this port is answered, so that
// no other page reads the listings or the random value in them.
TEST_F(CVServerTest, OnlyRequestsForTheLoopbackNameAndPortAreAnswered)
{
    docs->CreateDirectory("/dir", 0);
    const std::string p = std::to_string(port);
    // The other port is one higher, except at 65535, where that would not be a port number, so 1
    // is taken.
    const std::string other = std::to_string(port == 65535 ? 1 : port + 1);
    struct Case {
        std::string host;  // "" for none
        int status;
    } cases[] = {
        {"127.0.0.1:" + p, 200},
        {"localhost:" + p, 200},
        {"LocalHost:" + p, 200},
        {"", 403},
        {"127.0.0.1", 403},
        {"localhost", 403},
        {"127.0.0.1:" + other, 403},
        {"attacker.example:" + p, 403},
        {"127.0.0.1.attacker.example:" + p, 403},
        {"localhost.:" + p, 403},
        {"127.0.0.1:" + p + "x", 403},
        {"[::1]:" + p, 403},
    };
    for (const Case& c : cases) {
        Answer listing = Exchange("GET", "/Docs/dir/", c.host.empty() ? "" : "Host: " + c.host + "\r\n", "", false);
        EXPECT_EQ(c.status, listing.status) << c.host;
        // This checks both directions at once: the page holds the random value when it is answered
        // with 200 and must not hold it in a refusal.
        EXPECT_EQ(c.status == 200, listing.body.find(RV()) != std::string::npos) << c.host;
    }
    // Every method is refused alike, before anything is done.
    Answer put = Exchange("PUT", "/Docs/dir/p.txt", "Host: attacker.example:" + p + "\r\n", "data", false);
    EXPECT_EQ(403, put.status);
    EXPECT_FALSE(DiskHas(*docs, "/dir/p.txt"));
}

// A stored page is the user's file, not a page of the server: it must not run script on the
// server's origin, and an error answer tells what failed but not where in the program.
TEST_F(CVServerTest, UserFilesAreSandboxedAndErrorsCarryNoSourceLocations)
{
    WriteDiskFile(*docs, "/page.html", "<script>fetch('/Docs/')</script>");
    // The whole file and a part of it are both requested, since a partial answer needs the same
    // headers.
    for (const std::string& range : {std::string(), std::string("Range: bytes=0-3\r\n")}) {
        Answer page = Get("/Docs/page.html", range);
        EXPECT_EQ(range.empty() ? 200 : 206, page.status);
        EXPECT_EQ("nosniff", page.Header("x-content-type-options")) << range;
        // A sandbox policy without exceptions stops scripts and gives the page an origin of its
        // own, so a stored page cannot read the server's listings.
        EXPECT_EQ("sandbox", page.Header("content-security-policy")) << range;
    }
    EXPECT_EQ("sandbox", Exchange("HEAD", "/Docs/page.html").Header("content-security-policy"));

    Answer failed = Exchange("PROPFIND", "/Docs/", "Depth: infinity\r\n");
    EXPECT_EQ(500, failed.status);
    // The name of the error must reach the client, while file names and the word Location must
    // not.
    EXPECT_NE(std::string::npos, failed.body.find("xInfinityDepthRequested")) << failed.body;
    EXPECT_EQ(std::string::npos, failed.body.find(".cpp")) << failed.body;
    EXPECT_EQ(std::string::npos, failed.body.find("Location")) << failed.body;
}

}  // namespace
