// File-type table: the whole table checked row by row against lists written out here by hand
// (group, type code and MIME type of every extension), then the look-up rules: case, names
// without a dot, trailing dots, dotted folders, unknown extensions, and the first look-up
// racing on several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "VelmorFileTypes.h"
#include "VelmorStringArray.h"

namespace {

// One file group of the expected table in compact form. RowsOfGroup expands it into ExpectedRow
// values and AllRows joins the groups; the tests then build a file name from each row, look it up
// and compare the answer. Nothing here is read from the table under test, so a change to that
// table has to be repeated here by hand.
struct GroupList {
    int group;
    const char* name;
    // Has to equal the number of items in extensions: ExtensionsOfEachGroupInTableOrder asserts
    // the array size against it and then uses indexes up to it on the rows expanded from
    // extensions.
    int count;
    // Type code for the items that carry no note. In the music group this is 13, and only mp2
    // departs from it with 14.
    int defaultType;
    // ", "-separated extensions in table order; "(type N)" after one overrides the default.
    const char* extensions;
};

// The order of items matters, because ExtensionsOfEachGroupInTableOrder compares by position.
// Adjacent literals are joined before parsing, so a line may break inside a note, as in "deb (type
// " followed by "7)", but the joined text must keep exactly ", " between items and " (type "
// before a code. Adding or removing an item also means changing count, the counts in
// GroupCountsAndNames and the totals of 449 and 316 or 133.
const GroupList kGroups[] = {
    {0, "All Other Files", 8, 0, "(the empty extension), chm, ds_store, hlp, hsx, hxk, inf, tmp"},
    {1, "All Videos", 43, 14,
     "3gp, asx, avi, avs, bsf, divx, dl, dv, dvi, dvr-ms, fla, flc, fli, flic, flv, gl, ifo, ivf, m1v, m2p, m2ts, m2v, "
     "m4v, mgv, mkv, mov, mp2v, mp4, mpe, mpeg, mpg, ogm, qt, rm, swf (type 2), tp, trp, ts, vob, vro, wm, wmv, xvid"},
    {2, "All Music", 32, 13,
     "aa, aac, ac3, aif, aifc, aiff, aifr, asf, au, aud, cda, dts, jam, m3u, m4a, m4p, mid, midi, mp1, mp2 (type 14), "
     "mp2a, mp3, mpa, mpega, ogg, ra, ram, smf, wav, wave, wma, wpl"},
    {3, "All Archives", 56, 11,
     "7-zip, 7z, 7zip, a09, ace, ain, arj, bak, bin, bkf, bz, bz2, cab, cue, daa (type 16), dao (type 16), deb (type "
     "7), dmg (type 16), gtar, gz, gzip, hqx, img (type 16), iso (type 16), isz, jar, lha, lzh, lzw, msi, nrg (type "
     "16), r00, r01, r02, r03, rar, rpm (type 7), sit, sit5, sitd, sitx, tao (type 16), tar, tgz, tib (type 16), "
     "torrent, uif (type 16), wsz, z, z01, z02, z03, z04, z05, zip, zip2"},
    {4, "All Fonts", 11, 2, "abf, atm, bmf, fnt, fon, fond, ofm, otf, pfb, ttc, ttf"},
    {5, "All Pictures", 78, 4,
     "3ds, abr, act, ai, ai3, ai4, ai5, ai6, ai7, ai8, ani, asl, blend, bmp, c4d, cdr, cmx, cpl, cpt, cr2, crw, cur, "
     "dcr, dng, dwg, dxf, emf, eps, epsf, gif, icns, ico, ind, indd, indl, inx, jp2, jpeg, jpg, lwo, lws, ma, max, mb, "
     "mdi, mds, mng, mrw, odg, pbm, pdd, pgm, png, pnm, pov, ppm, psb, psd, psf, psp, qxd, qxp, raf, raw, svg, tga, "
     "thm, tif, tiff, vrml, wba (type 0), wmf, wrl, x3f, xar, xbm, xcf, xpm"},
    {6, "All Source code", 53, 8,
     "as, ascx, asm, asmx, asp, aspx, bas, c, cfm, cls, cpp, cs, csproj, cxx, do, dsp, dsw, f, f90, f95, h, hh, hpp, "
     "idl, java, js, jsf, lua, mel, pas, php, php2, php3, php4, php5, phps, phtml, pl, pm, py, pyc, pyo, rb, rc, resx, "
     "scpt, sln, tcl, tpl, vb, vbproj, vbs, vcproj"},
    {7, "All Executables", 18, 15,
     "8bf, bat, class, com, dll, exe, gadget, lnk, o, obj, ocx, pdb, so, sys, tlb, vbx, vxd, xpi"},
    {8, "All Virtual Machines", 17, 16,
     "hdd, nvram, pvs, sav, vfd, vhd, vmc, vmdk, vmem, vmsd, vmsn, vmss, vmtm, vmx, vmxf, vsv, vud"},
    {9, "All Databases", 26, 0,
     "3dr, accdb, accde, accdr, accdt, adn, adp, db, dbf, frm, ldb, ldf, mda, mdb, mde, mdf, mdn, mdv, mdw, mdx, myd, "
     "myi, odb, sql, wdb, wmdb"},
    {10, "All Config files", 3, 0, "cfg, ctt, ini"},
    {11, "All Web files", 9, 10,
     "css, dtd (type 17), htm, html, mhtml, rss (type 17), shtml, xsd (type 17), xsl (type 17)"},
    {12, "All E-Mail files", 3, 0, "eml, ost, pst"},
    {13, "All Documents", 92, 1,
     "1st (type 0), abw (type 9), chrt (type 5), csv, cwk, doc (type 9), docm (type 9), docx (type 9), dot (type 9), "
     "dotm (type 9), dotx (type 9), frame (type 0), insx (type 3), key (type 5), keynote (type 5), kil (type 4), kmz "
     "(type 3), kpr (type 5), kpt (type 5), ksp, kwd (type 9), kwt (type 9), log (type 0), lwp (type 9), maker (type "
     "0), mpp (type 3), nfo (type 0), odc (type 5), odf (type 0), odi (type 4), odm (type 9), odp (type 5), ods, odt "
     "(type 9), one (type 3), onepkg (type 3), onetoc (type 3), onetoc2 (type 3), otg (type 0), oth (type 9), otp "
     "(type 5), ots, ott (type 9), pages (type 9), pdf (type 12), pot (type 5), potm (type 5), potx (type 5), pps "
     "(type 5), ppsm (type 5), ppsx (type 5), ppt (type 5), pptm (type 5), pptx (type 5), prt (type 5), ps (type 12), "
     "pub (type 9), pxl, qpw, rtf (type 9), sdc, shw (type 5), slk, sxc, sxw (type 9), tax (type 0), thmx (type 5), "
     "txt (type 6), vcf (type 18), vds (type 3), vor (type 3), vsd (type 3), vst (type 3), wke, wki, wks, wku, wpd "
     "(type 9), wps (type 9), wpt (type 9), xlam, xls, xlsb, xlsm, xlsx, xlt, xltm, xltx, xml (type 17), xps (type 0), "
     "xsf (type 3), xsn (type 3)"},
};

// The reverse direction of the look-up: one MIME type with the extensions that declare it.
// EveryRowFoundWithItsGroupTypeAndMimeType inverts these lists into a map by extension, so an
// extension may stand in one list only.
struct MimeList {
    const char* mimeType;
    const char* extensions;
};

// Every row not listed here declares "application/octet-stream".
const MimeList kMimeTypes[] = {
    {"application/excel", "csv, xlam, xls, xlsb, xlsm, xlsx, xlt, xltm, xltx"},
    {"application/mac-binhex40", "hqx"},
    {"application/mac-compactpro", "cpt"},
    {"application/msonenote", "one, onetoc, onetoc2"},
    {"application/msword", "doc, docm, docx, dot, dotx"},
    {"application/ogg", "ogg"},
    {"application/pdf", "pdf"},
    {"application/postscript", "ai, eps, ps"},
    {"application/powerpoint", "potm, potx, pps, ppsm, ppsx, ppt, pptm, pptx"},
    {"application/rar", "rar"},
    {"application/vnd.oasis.opendocument.chart", "odc"},
    {"application/vnd.oasis.opendocument.database", "odb"},
    {"application/vnd.oasis.opendocument.formula", "odf"},
    {"application/vnd.oasis.opendocument.graphics", "odg"},
    {"application/vnd.oasis.opendocument.graphics-template", "otg"},
    {"application/vnd.oasis.opendocument.image", "odi"},
    {"application/vnd.oasis.opendocument.presentation", "odp"},
    {"application/vnd.oasis.opendocument.presentation-template", "otp"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.oasis.opendocument.spreadsheet-template", "ots"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.oasis.opendocument.text-master", "odm"},
    {"application/vnd.oasis.opendocument.text-template", "ott"},
    {"application/vnd.oasis.opendocument.text-web", "oth"},
    {"application/vnd.sun.xml.calc", "sxc"},
    {"application/vnd.sun.xml.writer", "sxw"},
    {"application/x-bittorrent", "torrent"},
    {"application/x-bzip2", "bz2"},
    {"application/x-compress", "z"},
    {"application/x-debian-package", "deb"},
    {"application/x-director", "dcr"},
    {"application/x-dvi", "dvi"},
    {"application/x-gtar", "gtar, tgz"},
    {"application/x-gzip", "gz"},
    {"application/x-httpd-php", "php, phtml"},
    {"application/x-javascript", "js"},
    {"application/x-kchart", "chrt"},
    {"application/x-killustrator", "kil"},
    {"application/x-kpresenter", "kpr, kpt"},
    {"application/x-kspread", "ksp"},
    {"application/x-kword", "kwd, kwt"},
    {"application/x-maker", "frame, maker"},
    {"application/x-msdos-program", "bat, com"},
    {"application/x-perl", "pl, pm"},
    {"application/x-rpm", "rpm"},
    {"application/x-shockwave-flash", "swf"},
    {"application/x-stuffit", "sit"},
    {"application/x-tar", "tar"},
    {"application/x-tcl", "tcl"},
    {"application/zip", "zip"},
    {"audio/basic", "au"},
    {"audio/midi", "mid, midi"},
    {"audio/mpeg", "aac, mp3"},
    {"audio/x-aiff", "aif, aifc, aiff"},
    {"audio/x-mpegurl", "m3u"},
    {"audio/x-realaudio", "ra"},
    {"audio/x-wav", "wav"},
    {"image/bmp", "bmp"},
    {"image/gif", "gif"},
    {"image/jpeg", "jpeg, jpg"},
    {"image/png", "png"},
    {"image/svg+xml", "svg"},
    {"image/tiff", "tif, tiff"},
    {"image/x-icon", "ico"},
    {"image/x-portable-anymap", "pnm"},
    {"image/x-portable-bitmap", "pbm"},
    {"image/x-portable-graymap", "pgm"},
    {"image/x-portable-pixmap", "ppm"},
    {"image/x-xbitmap", "xbm"},
    {"image/x-xpixmap", "xpm"},
    {"text/css", "css"},
    {"text/html", "htm, html"},
    {"text/plain", "c, cpp, h, hh, hpp, txt"},
    {"text/rtf", "rtf"},
    {"text/x-vCard", "vcf"},
    {"text/xml", "dtd, xml, xsl"},
    {"video/dl", "dl"},
    {"video/fli", "fli"},
    {"video/gl", "gl"},
    {"video/mpeg", "mp2, mpe, mpeg, mpg"},
    {"video/quicktime", "mov, qt"},
    {"video/x-flv", "flv"},
    {"video/x-msvideo", "avi"},
    {"x-world/x-vrml", "vrml, wrl"},
};

// One expanded row. The extension is lower case and has no leading dot; it is an empty string for
// the row that serves names without an extension.
struct ExpectedRow {
    std::string extension;
    int group;
    int fileType;
};

// Cuts the list at each ", " without trimming or checking the items. For "cfg, ctt, ini" the
// separators are found at 3 and 8, so the items start at 0, 5 and 10. A list without a separator
// gives one item, and an empty list gives one empty item, not none.
std::vector<std::string> SplitList(const char* list)
{
    std::vector<std::string> items;
    std::string text(list);
    size_t start = 0;
    while (true) {
        size_t end = text.find(", ", start);
        // When no separator is left, npos as the length takes the rest of the text. The item is
        // stored before the exit test below, otherwise the last one would be lost.
        items.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) {
            return items;
        }
        // Skips both characters of the separator; skipping only the comma would leave a leading
        // space on the next extension.
        start = end + 2;
    }
}

// Turns the items of one group into rows, keeping their order, and resolves the two special
// notations: a type note and the placeholder for the empty extension.
std::vector<ExpectedRow> RowsOfGroup(const GroupList& list)
{
    std::vector<ExpectedRow> rows;
    // Taken by value because the note is cut off the item below.
    for (std::string item : SplitList(list.extensions)) {
        int fileType = list.defaultType;
        size_t note = item.find(" (type ");
        if (note != std::string::npos) {
            // The marker " (type " is 7 characters long, so the number starts at note + 7, and
            // stoi stops at the closing bracket. In "mp2 (type 14)" the note is at 3, the text
            // from 10 is "14)" and the code becomes 14. The number has to be read before the
            // erase, which removes it and leaves "mp2".
            fileType = std::stoi(item.substr(note + 7));
            item.erase(note);
        }
        // The placeholder makes the empty extension visible in the list. Cleared, it turns names
        // such as "file." + extension into "file.", which is how the tests reach that row.
        if (item == "(the empty extension)") {
            item.clear();
        }
        rows.push_back({item, list.group, fileType});
    }
    return rows;
}

// Joins the groups in the order of kGroups, giving 449 rows. The list is built anew on each call,
// so a caller owns its copy.
std::vector<ExpectedRow> AllRows()
{
    std::vector<ExpectedRow> rows;
    for (const GroupList& list : kGroups) {
        std::vector<ExpectedRow> more = RowsOfGroup(list);
        rows.insert(rows.end(), more.begin(), more.end());
    }
    return rows;
}

// Upper-cases a copy of the text; digits and punctuation stay, so "7-zip" becomes "7-ZIP".
std::string Upper(std::string text)
{
    for (char& c : text) {
        // toupper is undefined for negative values other than EOF, which a plain char above 127
        // can be, hence the cast to unsigned char first.
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

// Whichever thread looks first triggers the one-time ordering of the table; every thread must
// see it complete. It runs first in this file so that, in this binary, it is the first look-up.
TEST(VelmorFileTypesTest, ConcurrentLookUpsAgree)
{
    // Built before any thread starts and only read afterwards, so the threads can share it without
    // a lock.
    std::vector<ExpectedRow> rows = AllRows();
    // Start gate: threads created early wait here until the last one exists, which makes their
    // first look-ups overlap. Without it the first thread could be done before the second has
    // started, and nothing would race.
    std::atomic<bool> go(false);
    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference and outlives the threads, since they are joined before the test
        // returns.
        threads.emplace_back([&rows, &go, &failures, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (size_t i = 0; i < rows.size(); ++i) {
                // Each thread walks the whole list but starts 57 rows after the previous one:
                // thread 0 at row 0, thread 7 at row 399. The modulo wraps the walk, so after row
                // 448 thread 7 goes on with row 0. The first look-ups therefore ask for different
                // rows at the same time.
                const ExpectedRow& row = rows[(i + static_cast<size_t>(t) * 57) % rows.size()];
                const MimeEntry* entry = GetMimeEntryForFile(("f." + row.extension).c_str());
                // The null test comes first because the other two read the entry. The extension is
                // compared as text, since its left side is a std::string.
                if (entry == nullptr || entry->fileGroup != row.group || row.extension != entry->extension) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    go.store(true);
    // Joining comes before the check, so the count is final when it is read.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, failures.load());
}

// Counts rows by the group the look-up returns, not by the group expected. A row filed under the
// wrong group shows up twice: one count too high, another too low.
TEST(VelmorFileTypesTest, GroupCountsAndNames)
{
    struct Count {
        int group;
        const char* name;
        int rows;
    };
    // Stated apart from kGroups on purpose of the comparison: if a row went missing from kGroups,
    // one look-up fewer would be made and the found count would fall below the number here.
    const Count counts[] = {
        {0, "All Other Files", 8},   {1, "All Videos", 43},       {2, "All Music", 32},
        {3, "All Archives", 56},     {4, "All Fonts", 11},        {5, "All Pictures", 78},
        {6, "All Source code", 53},  {7, "All Executables", 18},  {8, "All Virtual Machines", 17},
        {9, "All Databases", 26},    {10, "All Config files", 3}, {11, "All Web files", 9},
        {12, "All E-Mail files", 3}, {13, "All Documents", 92},
    };
    std::map<int, int> found;
    for (const ExpectedRow& row : AllRows()) {
        const MimeEntry* entry = GetMimeEntryForFile(("name." + row.extension).c_str());
        // Stops the test at a missing row, because the next line reads the entry.
        ASSERT_NE(nullptr, entry) << row.extension;
        ++found[entry->fileGroup];
    }
    int total = 0;
    for (const Count& c : counts) {
        EXPECT_STREQ(c.name, FileGroupToString(c.group)) << c.group;
        // A group that no row was found in is created here with 0, so it fails the comparison like
        // any other wrong count.
        EXPECT_EQ(c.rows, found[c.group]) << c.group;
        total += c.rows;
    }
    EXPECT_EQ(449, total);

    // Groups run from 0 to 13, so these are the values just outside both ends and two far beyond.
    // Each gets the fallback text, not null.
    for (int group : {-1, 14, 255, 1000}) {
        EXPECT_STREQ("Group: Unknown", FileGroupToString(group)) << group;
    }
}

// The main check, in three steps: invert the MIME lists, compare each row field by field, then
// check the totals. The totals catch what a row-by-row comparison cannot, such as two extensions
// sharing one entry or a MIME type given for an extension that no group lists.
TEST(VelmorFileTypesTest, EveryRowFoundWithItsGroupTypeAndMimeType)
{
    std::map<std::string, std::string> mimeOf;
    for (const MimeList& list : kMimeTypes) {
        for (const std::string& extension : SplitList(list.extensions)) {
            // emplace reports false if the extension is already there, so one listed under two
            // MIME types stops the test instead of silently keeping the first.
            ASSERT_TRUE(mimeOf.emplace(extension, list.mimeType).second) << extension;
        }
    }
    // The other side of the octet-stream total below: 449 rows less 133 with a MIME type of their
    // own leaves 316.
    ASSERT_EQ(133u, mimeOf.size());

    std::vector<ExpectedRow> rows = AllRows();
    ASSERT_EQ(449u, rows.size());
    // Entries are collected by address and extensions by text. The first shows that different
    // extensions lead to different entries, the second that the hand-written lists hold no
    // extension twice.
    std::set<const MimeEntry*> distinctEntries;
    std::set<std::string> distinctExtensions;
    int octetStream = 0;
    for (const ExpectedRow& row : rows) {
        // Adds the extension to each failure message in this pass; the checks below do not name
        // the row themselves.
        SCOPED_TRACE(row.extension);
        EXPECT_TRUE(distinctExtensions.insert(row.extension).second);
        // Tests for presence first, because operator[] would add an empty string for an extension
        // that is not in the map.
        std::string expectedMime =
            mimeOf.count(row.extension) != 0 ? mimeOf[row.extension] : "application/octet-stream";
        if (expectedMime == "application/octet-stream") {
            ++octetStream;
        }

        const MimeEntry* entry = GetMimeEntryForFile(("file." + row.extension).c_str());
        ASSERT_NE(nullptr, entry);
        distinctEntries.insert(entry);
        // The expected side is a std::string here and in the MIME check, so the characters are
        // compared, not the addresses.
        EXPECT_EQ(row.extension, entry->extension);
        EXPECT_EQ(row.group, entry->fileGroup);
        EXPECT_EQ(row.fileType, entry->fileType);
        EXPECT_EQ(expectedMime, entry->mimeType);
        // Has to be an assertion that ends the test, since strlen on the next lines must not
        // receive null.
        ASSERT_NE(nullptr, entry->description);
        EXPECT_GT(strlen(entry->description), 0u);
        EXPECT_LE(strlen(entry->description), 36u);

        // The same row whichever case the name is written in, through every look-up.
        std::string upper = "FILE." + Upper(row.extension);
        // Compares addresses: the upper-case name must lead to the very same entry, not merely to
        // one with equal fields.
        EXPECT_EQ(entry, GetMimeEntryForFile(upper.c_str()));
        EXPECT_EQ(expectedMime, GetMimeTypeForFile(upper.c_str()));
        EXPECT_EQ(row.fileType, GetFileTypeForFile(upper.c_str()));
        EXPECT_EQ(row.group, GetFileGroupForFile(upper.c_str()));
    }
    EXPECT_EQ(449u, distinctEntries.size());
    EXPECT_EQ(316, octetStream);
    // Looks from the MIME lists back to the rows. A misspelt extension in kMimeTypes would never
    // be asked for in the loop above; here it is named.
    for (const auto& pair : mimeOf) {
        EXPECT_EQ(1u, distinctExtensions.count(pair.first)) << "MIME type given for a missing row " << pair.first;
    }
}

// Checks the group listing by position against kGroups. The caller owns the returned array, so
// each one is held in a unique_ptr.
TEST(VelmorFileTypesTest, ExtensionsOfEachGroupInTableOrder)
{
    for (const GroupList& list : kGroups) {
        SCOPED_TRACE(list.group);
        std::unique_ptr<VelmorStringArray> extensions(GetExtensionsForGroup(list.group));
        ASSERT_NE(nullptr, extensions);
        std::vector<ExpectedRow> rows = RowsOfGroup(list);
        // Ends the test on a wrong size, so the loop below cannot run past the expected rows.
        ASSERT_EQ(list.count, extensions->Count());
        for (int i = 0; i < extensions->Count(); ++i) {
            const CStr* text = extensions->GetAt(i);
            ASSERT_NE(nullptr, text);
            // The listing puts a dot before each extension, which the rows here do not have. The
            // empty extension therefore comes out as a single ".".
            EXPECT_EQ("." + rows[static_cast<size_t>(i)].extension, std::string(*text)) << i;
        }
    }

    std::unique_ptr<VelmorStringArray> config(GetExtensionsForGroup(10));
    EXPECT_STREQ(".cfg,.ctt,.ini", config->Join(","));
    std::unique_ptr<VelmorStringArray> other(GetExtensionsForGroup(0));
    EXPECT_STREQ(".", *other->GetAt(0));
    // Every extension a group hands out finds its own row again.
    std::unique_ptr<VelmorStringArray> videos(GetExtensionsForGroup(1));
    // A listed item such as ".3gp" is passed on unchanged as a file name. This works because the
    // text after the last dot is what counts, even when nothing stands before the dot.
    for (int i = 0; i < videos->Count(); ++i) {
        EXPECT_EQ(1, GetFileGroupForFile(*videos->GetAt(i))) << *videos->GetAt(i);
    }

    // An unknown group gives an empty array, not null, so a caller can loop over the result
    // without a test but still has to delete it.
    for (int group : {14, -1, 255, 1000}) {
        std::unique_ptr<VelmorStringArray> none(GetExtensionsForGroup(group));
        ASSERT_NE(nullptr, none);
        EXPECT_EQ(0, none->Count()) << group;
    }
}

// Pins the exact wording for a sample of rows, where the test over the whole table only bounds the
// length to between 1 and 36 characters. The sample shows that descriptions belong to rows, not
// groups: zip, bak and iso share a group but have three different texts.
TEST(VelmorFileTypesTest, DescriptionsOfNamedRows)
{
    struct Case {
        const char* name;
        const char* description;
    };
    const Case cases[] = {
        {"README", "(No File Extension)"},
        {"a.txt", "Text File"},
        {"a.zip", "Compressed Archive File"},
        {"a.7z", "Compressed Archive File"},
        {"a.bak", "Backup File"},
        {"a.iso", "Binary Image File"},
        {"a.jpg", "JPEG Image"},
        {"a.mp3", "Compressed Audio"},
        {"a.avi", "Audio Video Interleave Movie"},
        {"a.exe", "Executable File"},
        {"a.dll", "Dynamic Library"},
        {"a.doc", "Microsoft Word Document"},
        {"a.csv", "Comma Separated Value File"},
        {"a.pdf", "Adobe Acrobat File"},
        {"a.html", "HTML file"},
        {"a.xml", "XML Document"},
        {"a.c", "C Source Code"},
        {"a.ini", "Text Configuration File"},
        {"a.log", "Log File"},
        {"a.eml", "E-mail File"},
        {"a.mdb", "Access Database"},
        {"a.vmdk", "Virtual Machine Disk"},
        {"a.ttf", "TrueType Font"},
        {"a.deb", "Debian Install Package"},
        {"a.torrent", "BitTorrent Information File"},
        {"a.tmp", "Temporary File"},
        {"a.vcf", "V-Card File"},
    };
    for (const Case& c : cases) {
        const MimeEntry* entry = GetMimeEntryForFile(c.name);
        ASSERT_NE(nullptr, entry) << c.name;
        EXPECT_STREQ(c.description, entry->description) << c.name;
    }
}

// Covers how a name is cut down to its extension, and what each function answers when there is no
// match. The columns are independent of each other: "tune.mp2" is in the music group 2, yet has
// type 14 and the MIME type video/mpeg.
TEST(VelmorFileTypesTest, LookUpsByName)
{
    const char* const octet = "application/octet-stream";
    struct Case {
        const char* name;
        const char* extension;  // of the row found, or null for none
        const char* mimeType;
        int fileType;
        int group;
    };
    const Case cases[] = {
        {"photo.JPG", "jpg", "image/jpeg", 4, 5},
        {"FILE.JPG", "jpg", "image/jpeg", 4, 5},
        {"Photo.JpEg", "jpeg", "image/jpeg", 4, 5},
        {"archive.tar.gz", "gz", "application/x-gzip", 11, 3},
        {"archive.TAR.GZ", "gz", "application/x-gzip", 11, 3},
        {"song.mp3", "mp3", "audio/mpeg", 13, 2},
        {"movie.mkv", "mkv", octet, 14, 1},
        {"notes.txt", "txt", "text/plain", 6, 13},
        {"backup.7z", "7z", octet, 11, 3},
        {"backup.7-zip", "7-zip", octet, 11, 3},
        {"intro.swf", "swf", "application/x-shockwave-flash", 2, 1},
        {"tune.mp2", "mp2", "video/mpeg", 14, 2},
        {"card.VCF", "vcf", "text/x-vCard", 18, 13},
        {".DS_Store", "ds_store", octet, 0, 0},
        {"old.Z", "z", "application/x-compress", 11, 3},
        {"/home/user/Documents/report.PDF", "pdf", "application/pdf", 12, 13},
        {"dir.d/sub/x.PnG", "png", "image/png", 4, 5},
        {"C:\\Users\\me\\clip.MOV", "mov", "video/quicktime", 14, 1},
        {".jpg", "jpg", "image/jpeg", 4, 5},
        // No dot, or nothing after the last dot: the row of the empty extension.
        {"README", "", octet, 0, 0},
        {"", "", octet, 0, 0},
        {"name.", "", octet, 0, 0},
        {"archive.tar.", "", octet, 0, 0},
        {"/usr/share/doc/README", "", octet, 0, 0},
        // Unknown extensions and dot-less names below a dotted folder find nothing.
        {"file.xyz", nullptr, octet, 0, 0},
        {"unknown.xyz", nullptr, octet, 0, 0},
        {"photo.jpgx", nullptr, octet, 0, 0},
        {"photo.jp", nullptr, octet, 0, 0},
        {"photo. jpg", nullptr, octet, 0, 0},
        {"/home/a.b/README", nullptr, octet, 0, 0},
        {"/srv/site.d/index", nullptr, octet, 0, 0},
        {"name.\xc3\xa9", nullptr, octet, 0, 0},
        {"name.!", nullptr, octet, 0, 0},
        {"name.~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~", nullptr, octet, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MimeEntry* entry = GetMimeEntryForFile(c.name);
        // The entry is the only thing that tells a miss from the row of the empty extension.
        // "file.xyz" and "README" both give application/octet-stream, type 0 and group 0, but only
        // "README" has an entry.
        if (c.extension == nullptr) {
            EXPECT_EQ(nullptr, entry);
        } else {
            ASSERT_NE(nullptr, entry);
            EXPECT_STREQ(c.extension, entry->extension);
        }
        // Checked for misses too: these three functions return their defaults where
        // GetMimeEntryForFile returns null.
        EXPECT_STREQ(c.mimeType, GetMimeTypeForFile(c.name));
        EXPECT_EQ(c.fileType, GetFileTypeForFile(c.name));
        EXPECT_EQ(c.group, GetFileGroupForFile(c.name));
    }

    // A null name counts as a miss and not as an empty name: "" finds the row of the empty
    // extension, null finds no entry.
    EXPECT_EQ(nullptr, GetMimeEntryForFile(nullptr));
    EXPECT_STREQ("application/octet-stream", GetMimeTypeForFile(nullptr));
    EXPECT_EQ(0, GetFileTypeForFile(nullptr));
    EXPECT_EQ(0, GetFileGroupForFile(nullptr));
}
