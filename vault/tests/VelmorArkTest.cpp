// The database archives: round trips of the three formats, what Debian's unzip, gzip and bzip2
// make of them, the part layout of each format, the automatic part sizes, damaged and foreign
// archives, hostile entry names, the calling order of the archivers and the read-back check
// of a new archive.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <dirent.h>
#include <fcntl.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "DiskTestUtil.h"
#include "FoundationTestUtil.h"
#include "VBz2Archiver.h"
#include "VGzArchiver.h"
#include "VZipArchiver.h"
#include "VelmorArk.h"

namespace {

using disktest::ThrownCode;
using testutil::TempDir;

enum class Format { Zip, Gzip, Bzip2 };

const char* FormatName(Format format)
{
    switch (format) {
    case Format::Zip:
        return "zip";
    case Format::Gzip:
        return "gzip";
    default:
        return "bzip2";
    }
}

void ArchiveAs(Format format, const std::string& source, const std::string& archive, long& bytesDone, int partSize)
{
    switch (format) {
    case Format::Zip:
        VelmorArk::Archive<VZipArchiver>(source.c_str(), archive.c_str(), bytesDone, partSize);
        break;
    case Format::Gzip:
        VelmorArk::Archive<VGzArchiver>(source.c_str(), archive.c_str(), bytesDone, partSize);
        break;
    case Format::Bzip2:
        VelmorArk::Archive<VBz2Archiver>(source.c_str(), archive.c_str(), bytesDone, partSize);
        break;
    }
}

// Bytes that compress somewhat but not to nothing: runs of text with a seeded pseudo-random
// byte every few characters, as a database's pages are.
std::string DatabaseLikeBytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    uint32_t state = seed;
    static const char kText[] = "CREATE TABLE files(id INTEGER PRIMARY KEY, path TEXT, size INTEGER);";
    for (size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = (i % 7 == 0) ? static_cast<char>(state >> 24) : kText[i % (sizeof(kText) - 1)];
    }
    return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(fclose(file), 0);
}

std::string ReadFile(const std::string& path)
{
    std::string bytes;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    char piece[65536];
    size_t count;
    while ((count = fread(piece, 1, sizeof(piece), file)) > 0) {
        bytes.append(piece, count);
    }
    fclose(file);
    return bytes;
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// The names in a folder, sorted.
std::set<std::string> Listing(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    closedir(dir);
    return names;
}

// Runs a shell command and returns its standard output; *status gets its exit status.
std::string RunTool(const std::string& command, int* status)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char piece[65536];
    size_t count;
    while ((count = fread(piece, 1, sizeof(piece), pipe)) > 0) {
        output.append(piece, count);
    }
    int result = pclose(pipe);
    *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

// Expands the archive with the Debian tool of its format, writing the content to stdout.
std::string ExpandWithTool(Format format, const std::string& archive, int* status)
{
    switch (format) {
    case Format::Zip:
        return RunTool("unzip -p '" + archive + "' 2>/dev/null", status);
    case Format::Gzip:
        return RunTool("gzip -dc < '" + archive + "' 2>/dev/null", status);
    default:
        return RunTool("bzip2 -dc < '" + archive + "' 2>/dev/null", status);
    }
}

struct ZipEntry {
    std::string name;
    uint64_t size;
    unsigned long method;
};

// The entries of a zip archive in order, read with minizip's unzip interface; *comment gets
// the archive comment.
std::vector<ZipEntry> ListZip(const std::string& archive, std::string* comment)
{
    std::vector<ZipEntry> entries;
    unzFile zip = unzOpen64(archive.c_str());
    if (zip == nullptr) {
        return entries;
    }
    char text[256] = {0};
    unzGetGlobalComment(zip, text, sizeof(text) - 1);
    *comment = text;
    for (int result = unzGoToFirstFile(zip); result == UNZ_OK; result = unzGoToNextFile(zip)) {
        unz_file_info64 info;
        char name[256] = {0};
        unzGetCurrentFileInfo64(zip, &info, name, sizeof(name) - 1, nullptr, 0, nullptr, 0);
        entries.push_back({name, info.uncompressed_size, info.compression_method});
    }
    unzClose(zip);
    return entries;
}

// The content length of each bzip2 stream of the file, in order; empty when one of them is
// damaged.
std::vector<size_t> Bzip2StreamLengths(const std::string& archive)
{
    std::vector<size_t> lengths;
    std::string bytes = ReadFile(archive);
    size_t offset = 0;
    std::vector<char> out(1 << 20);
    while (offset < bytes.size()) {
        bz_stream stream;
        memset(&stream, 0, sizeof(stream));
        if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
            return {};
        }
        stream.next_in = &bytes[offset];
        stream.avail_in = static_cast<unsigned>(bytes.size() - offset);
        size_t length = 0;
        int result;
        do {
            stream.next_out = out.data();
            stream.avail_out = static_cast<unsigned>(out.size());
            result = BZ2_bzDecompress(&stream);
            length += out.size() - stream.avail_out;
        } while (result == BZ_OK && stream.avail_in > 0);
        offset = bytes.size() - stream.avail_in;
        BZ2_bzDecompressEnd(&stream);
        if (result != BZ_STREAM_END) {
            return {};
        }
        lengths.push_back(length);
    }
    return lengths;
}

// The content offsets at which a raw inflate can start afresh in a gzip file: after each full
// flush marker (an empty stored block, 00 00 FF FF), inflating the rest of the deflate data
// without any history must give the content from some offset to its end.
std::set<size_t> GzipRestartOffsets(const std::string& archive, const std::string& content)
{
    std::set<size_t> offsets;
    std::string bytes = ReadFile(archive);
    const std::string marker("\x00\x00\xff\xff", 4);
    for (size_t at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) {
        z_stream stream;
        memset(&stream, 0, sizeof(stream));
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            continue;
        }
        std::string rest;
        std::vector<char> out(65536);
        stream.next_in = reinterpret_cast<Bytef*>(&bytes[at + marker.size()]);
        stream.avail_in = static_cast<uInt>(bytes.size() - at - marker.size());
        int result;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            result = inflate(&stream, Z_NO_FLUSH);
            rest.append(out.data(), out.size() - stream.avail_out);
        } while (result == Z_OK);
        inflateEnd(&stream);
        if (result == Z_STREAM_END && rest.size() <= content.size() &&
            content.compare(content.size() - rest.size(), rest.size(), rest) == 0) {
            offsets.insert(content.size() - rest.size());
        }
    }
    return offsets;
}

const Format kFormats[] = {Format::Zip, Format::Gzip, Format::Bzip2};

}  // namespace

// Every format gives back the source exactly, for sizes around the part boundaries and for
// each kind of part size; the progress counter sees every byte; only the archive and the
// expanded file are left beside the source.
TEST(VelmorArkTest, EveryFormatRoundTrips)
{
    const size_t sizes[] = {0, 1, 4095, 4096, 4097, 32768 * 3 + 5, 300000};
    const int partSizes[] = {PartSize::Auto, PartSize::Single, 1000};
    for (Format format : kFormats) {
        for (size_t size : sizes) {
            for (int partSize : partSizes) {
                SCOPED_TRACE(std::string(FormatName(format)) + " size " + std::to_string(size) + " part " +
                             std::to_string(partSize));
                TempDir dir;
                const std::string content = DatabaseLikeBytes(size, static_cast<uint32_t>(size));
                WriteFile(dir / "db", content);
                long bytesDone = 5;
                ArchiveAs(format, dir / "db", dir / "db.1", bytesDone, partSize);
                EXPECT_EQ(bytesDone, static_cast<long>(size) + 5);
                VelmorArk::UnArchive((dir / "db.1").c_str(), (dir / "db.2").c_str());
                EXPECT_TRUE(ReadFile(dir / "db.2") == content);
                EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"db", "db.1", "db.2"}));
            }
        }
    }
}

namespace {

// The whole content of a gzip file as zlib's gz functions read it: the reading code of every
// vault version so far.
std::string GzReadAll(const std::string& path)
{
    std::string bytes;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) {
        return "(not opened)";
    }
    char piece[65536];
    int count;
    while ((count = gzread(file, piece, sizeof(piece))) > 0) {
        bytes.append(piece, static_cast<size_t>(count));
    }
    int error = Z_OK;
    gzerror(file, &error);
    gzclose(file);
    return count < 0 || error != Z_OK ? "(read failed)" : bytes;
}

}  // namespace

// The gzip writer ends each part's deflate data itself (libdeflate's final block reopened, or
// zlib's full flush for what libdeflate cannot give): whatever the content, the level and the
// part size (up to the largest gathered part, and past it, where parts are streamed), zlib's
// reader and VelmorArk expand the copy exactly, across the 1 MiB batches. And a copy written the
// old way, through zlib's gz functions, still expands.
TEST(VelmorArkTest, GzipCopiesOfEveryLevelAndTheOldWriterRead)
{
    const int previousLevel = VGzArchiver::GetCompressionLevel();
    const size_t size = 1300000;
    std::string random(size, '\0');
    uint32_t state = 5;
    for (char& c : random) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    struct Content {
        const char* name;
        std::string bytes;
    };
    const Content contents[] = {
        {"database-like", DatabaseLikeBytes(size, 3)}, {"random", random}, {"zeros", std::string(size, '\0')}};
    TempDir dir;
    for (const Content& content : contents) {
        WriteFile(dir / "db", content.bytes);
        for (int level : {1, 12}) {
            for (int partSize : {4096, 65536, 65537}) {
                SCOPED_TRACE(std::string(content.name) + " level " + std::to_string(level) + " part " +
                             std::to_string(partSize));
                VGzArchiver::SetCompressionLevel(level);
                long bytesDone = 0;
                VelmorArk::Archive<VGzArchiver>((dir / "db").c_str(), (dir / "db.gz").c_str(), bytesDone, partSize);
                EXPECT_TRUE(GzReadAll(dir / "db.gz") == content.bytes);
                VelmorArk::UnArchive((dir / "db.gz").c_str(), (dir / "expanded").c_str());
                EXPECT_TRUE(ReadFile(dir / "expanded") == content.bytes);
            }
        }

        SCOPED_TRACE(std::string(content.name) + " written by zlib's gz functions");
        gzFile old = gzopen((dir / "old.gz").c_str(), "wb");
        ASSERT_NE(old, nullptr);
        for (size_t at = 0; at < content.bytes.size(); at += 4096) {
            const unsigned count = static_cast<unsigned>(std::min<size_t>(4096, content.bytes.size() - at));
            ASSERT_EQ(gzwrite(old, content.bytes.data() + at, count), static_cast<int>(count));
            ASSERT_EQ(gzflush(old, Z_FULL_FLUSH), Z_OK);
        }
        ASSERT_EQ(gzclose(old), Z_OK);
        VelmorArk::UnArchive((dir / "old.gz").c_str(), (dir / "expanded").c_str());
        EXPECT_TRUE(ReadFile(dir / "expanded") == content.bytes);
    }
    VGzArchiver::SetCompressionLevel(previousLevel);
}

// Debian's tools read every archive: a database of several parts, and an empty one.
// The gzip writer holds parts back to compress them side by side and writes them itself: a disk
// that is full fails the copy wherever its bytes go out (the header, a batch, a streamed part, the
// end), never passes it as written.
TEST(VelmorArkTest, AGzipCopyOnAFullDiskFails)
{
    TempDir dir;
    // The disk is full from the first byte (/dev/full), or after the header (the process's file
    // size limit, whose signal is ignored so that the write fails with EFBIG instead).
    struct Case {
        const char* path;
        rlim_t limit;
        size_t partBytes;
        int parts;
    };
    const std::string limited = dir / "limited.gz";
    const Case cases[] = {
        {"/dev/full", RLIM_INFINITY, 4096, 8},
        {limited.c_str(), 64, 4096, 300},  // the first batch of 1 MiB
        {limited.c_str(), 64, 300000, 2},  // a part too large for a batch, streamed
        {limited.c_str(), 64, 4096, 8},    // everything at the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.partBytes) + " x " + std::to_string(c.parts));
        struct rlimit before;
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &before));
        struct rlimit limit = before;
        limit.rlim_cur = c.limit;
        void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
        VGzArchiver archiver;
        const std::string part(c.partBytes, 'd');
        const int code = ThrownCode([&] {
            archiver.OpenArchive(c.path, ArchiveMode::Write);
            for (int i = 0; i < c.parts; ++i) {
                archiver.OpenPart();
                archiver.Write(part.data(), part.size());
                archiver.ClosePart();
            }
            archiver.CloseArchive();
        });
        archiver.AbandonArchive();
        setrlimit(RLIMIT_FSIZE, &before);
        signal(SIGXFSZ, previous);
        EXPECT_EQ(code, xFileWriteFailed);
    }
}

TEST(VelmorArkTest, DebianToolsReadWhatIsWritten)
{
    for (Format format : kFormats) {
        for (size_t size : {size_t(0), size_t(200000)}) {
            SCOPED_TRACE(std::string(FormatName(format)) + " size " + std::to_string(size));
            TempDir dir;
            const std::string content = DatabaseLikeBytes(size, 7);
            WriteFile(dir / "db", content);
            long bytesDone = 0;
            ArchiveAs(format, dir / "db", dir / "db.archive", bytesDone, PartSize::Auto);
            int status = -1;
            const std::string expanded = ExpandWithTool(format, dir / "db.archive", &status);
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(expanded == content) << "the tool gave " << expanded.size() << " bytes";
        }
    }
    TempDir dir;
    WriteFile(dir / "db", DatabaseLikeBytes(50000, 3));
    long bytesDone = 0;
    VelmorArk::Archive<VZipArchiver>((dir / "db").c_str(), (dir / "db.zip").c_str(), bytesDone, 4096);
    int status = -1;
    RunTool("unzip -tq '" + (dir / "db.zip") + "' >/dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << "unzip finds the archive damaged";
}

// Parts as each format keeps them: zip entries named by their source offset, one bzip2 stream
// per part, and a full flush after each gzip part.
TEST(VelmorArkTest, PartsFollowThePartSize)
{
    TempDir dir;
    const std::string content = DatabaseLikeBytes(3500, 11);
    WriteFile(dir / "db", content);
    long bytesDone = 0;

    VelmorArk::Archive<VZipArchiver>((dir / "db").c_str(), (dir / "db.zip").c_str(), bytesDone, 1000);
    std::string comment;
    std::vector<ZipEntry> entries = ListZip(dir / "db.zip", &comment);
    EXPECT_EQ(comment, "DB");
    ASSERT_EQ(entries.size(), 4u);
    const char* names[] = {"0000000000", "0000001000", "0000002000", "0000003000"};
    const uint64_t entrySizes[] = {1000, 1000, 1000, 500};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].size, entrySizes[i]);
        EXPECT_EQ(entries[i].method, static_cast<unsigned long>(Z_DEFLATED));
    }

    VelmorArk::Archive<VBz2Archiver>((dir / "db").c_str(), (dir / "db.bz2").c_str(), bytesDone, 1000);
    EXPECT_EQ(Bzip2StreamLengths(dir / "db.bz2"), (std::vector<size_t>{1000, 1000, 1000, 500}));

    VelmorArk::Archive<VGzArchiver>((dir / "db").c_str(), (dir / "db.gz").c_str(), bytesDone, 1000);
    std::set<size_t> restarts = GzipRestartOffsets(dir / "db.gz", content);
    for (size_t offset : {1000, 2000, 3000}) {
        EXPECT_EQ(restarts.count(offset), 1u) << "no full flush before offset " << offset;
    }

    // The whole file as one part, and the automatic sizes of a small file.
    VelmorArk::Archive<VZipArchiver>((dir / "db").c_str(), (dir / "single.zip").c_str(), bytesDone, PartSize::Single);
    entries = ListZip(dir / "single.zip", &comment);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "0000000000");
    EXPECT_EQ(entries[0].size, 3500u);
    WriteFile(dir / "big", DatabaseLikeBytes(70000, 5));
    VelmorArk::Archive<VBz2Archiver>((dir / "big").c_str(), (dir / "big.bz2").c_str(), bytesDone, PartSize::Auto);
    EXPECT_EQ(Bzip2StreamLengths(dir / "big.bz2"), (std::vector<size_t>{32768, 32768, 4464}));
    VelmorArk::Archive<VZipArchiver>((dir / "big").c_str(), (dir / "big.zip").c_str(), bytesDone, PartSize::Auto);
    EXPECT_EQ(ListZip(dir / "big.zip", &comment).size(), 18u);  // 4096-byte parts
}

TEST(VelmorArkTest, AutomaticPartSizes)
{
    struct Case {
        long fileSize;
        long zip;
    };
    const Case cases[] = {
        {0, 4096},
        {268431359, 4096},    // 65535 parts of 4096 bytes
        {268431360, 8192},    // one more
        {300000000, 8192},    // 36,622 entries
        {1000000000, 16384},  // 61,036 entries
        {4294901759, 65536},
        {8589803519, 131072},
        {8589803520, 262144},
        {20000000000, 262144},  // 76,294 entries: the size stops growing
        {LONG_MAX, 262144},
    };
    VZipArchiver zip;
    VGzArchiver gzip;
    VBz2Archiver bzip2;
    for (const Case& c : cases) {
        EXPECT_EQ(zip.GetOptimalPartSize(c.fileSize), c.zip) << c.fileSize;
        EXPECT_EQ(gzip.GetOptimalPartSize(c.fileSize), 4096) << c.fileSize;
        EXPECT_EQ(bzip2.GetOptimalPartSize(c.fileSize), 32768) << c.fileSize;
    }
}

// A file that is no archive of a known format, or only looks like one, is refused without
// leaving anything under the destination's name.
TEST(VelmorArkTest, ForeignFilesAreRefusedAndLeaveNoOutput)
{
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    };
    const Case cases[] = {
        {"unknown magic", "SQLite format 3", xFileDecompressFailed},
        {"empty file", "", xFileDecompressFailed},
        {"PK but no zip", "PK\x03\x04 this is not a zip archive at all", xFileOpenFailed},
        {"gzip magic only", std::string("\x1f\x8b", 2), xFileDecompressFailed},
        {"BZh and garbage", "BZh9 not a bzip2 stream", xFileDecompressFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        WriteFile(dir / "download", c.bytes);
        std::string message;
        EXPECT_EQ(ThrownCode([&] { VelmorArk::UnArchive((dir / "download").c_str(), (dir / "db").c_str()); }, &message),
                  c.code)
            << message;
        EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"download"});
        if (c.code == xFileDecompressFailed && c.bytes.size() < 2) {
            EXPECT_EQ(message, "Failed to read compressed local backup database (unknown compression type): " +
                                   (dir / "download"));
        }
    }
    TempDir dir;
    WriteFile(dir / "download", "SQLite format 3");
    std::string message;
    EXPECT_EQ(ThrownCode([&] { VelmorArk::UnArchive((dir / "download").c_str(), (dir / "db").c_str()); }, &message),
              xFileDecompressFailed);
    EXPECT_EQ(message,
              "Failed to read compressed local backup database (unknown compression type): " + (dir / "download"));
    EXPECT_EQ(ThrownCode([&] { VelmorArk::UnArchive((dir / "missing").c_str(), (dir / "db").c_str()); }),
              xFileOpenFailed);
    EXPECT_FALSE(Exists(dir / "db"));
}

// A cut-off or damaged archive is an error, never a shorter database; a database already under
// the destination's name stays as it was.
TEST(VelmorArkTest, DamagedArchivesFailAndLeaveTheDestinationAlone)
{
    for (Format format : kFormats) {
        TempDir dir;
        const std::string content = DatabaseLikeBytes(150000, 21);
        WriteFile(dir / "db", content);
        long bytesDone = 0;
        ArchiveAs(format, dir / "db", dir / "good", bytesDone, PartSize::Auto);
        const std::string archive = ReadFile(dir / "good");
        ASSERT_GT(archive.size(), 100u);

        struct Damage {
            std::string what;
            std::string bytes;
        };
        std::vector<Damage> damages = {
            {"cut to a tenth", archive.substr(0, archive.size() / 10)},
            {"cut in half", archive.substr(0, archive.size() / 2)},
            {"last 12 bytes cut", archive.substr(0, archive.size() - 12)},
        };
        if (format == Format::Gzip) {
            // The trailer: CRC-32 and length of the content.
            damages.push_back({"last byte cut", archive.substr(0, archive.size() - 1)});
            damages.push_back({"trailer cut", archive.substr(0, archive.size() - 8)});
        }
        std::string flipped = archive;
        flipped[flipped.size() / 3] ^= 0x55;
        damages.push_back({"one byte changed", flipped});

        for (const Damage& damage : damages) {
            SCOPED_TRACE(std::string(FormatName(format)) + ": " + damage.what);
            WriteFile(dir / "download", damage.bytes);
            WriteFile(dir / "db.restored", "the previous database");
            std::string message;
            EXPECT_NE(
                ThrownCode([&] { VelmorArk::UnArchive((dir / "download").c_str(), (dir / "db.restored").c_str()); },
                           &message),
                0);
            EXPECT_EQ(ReadFile(dir / "db.restored"), "the previous database");
            EXPECT_EQ(Listing(dir.Path()), (std::set<std::string>{"db", "good", "download", "db.restored"}));
        }
    }
}

// Entry names are never paths: a zip whose entries are called "../x" or "/abs" only yields
// their content in the one output file.
TEST(VelmorArkTest, HostileEntryNamesNeverBecomePaths)
{
    TempDir outer;
    const std::string inner = outer / "work";
    ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
    const std::string absolute = outer / "absolute-target";
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"../escaped", "first "},
        {absolute, "second "},
        {"sub/../../../escaped2", "third "},
        {"", "fourth"},
    };
    zipFile zip = zipOpen64((inner + "/hostile.zip").c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& entry : entries) {
        zip_fileinfo info;
        memset(&info, 0, sizeof(info));
        ASSERT_EQ(zipOpenNewFileInZip(zip, entry.first.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                      Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, entry.second.data(), static_cast<unsigned>(entry.second.size())), ZIP_OK);
        ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
    ASSERT_EQ(zipClose(zip, "DB"), ZIP_OK);

    VelmorArk::UnArchive((inner + "/hostile.zip").c_str(), (inner + "/db").c_str());
    EXPECT_EQ(ReadFile(inner + "/db"), "first second third fourth");
    EXPECT_EQ(Listing(inner), (std::set<std::string>{"hostile.zip", "db"}));
    EXPECT_EQ(Listing(outer.Path()), std::set<std::string>{"work"});
    EXPECT_FALSE(Exists(absolute));
}

// Refused arguments and a source that cannot be read leave nothing behind.
TEST(VelmorArkTest, ArchiveRefusesBadArgumentsAndMissingSources)
{
    TempDir dir;
    WriteFile(dir / "db", "content");
    long bytesDone = 0;
    struct Case {
        std::string source;
        std::string destination;
        int partSize;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"", dir / "a", PartSize::Auto, xAssertFailed, "srcFilename.NotEmpty() && destFilename.NotEmpty()"},
        {dir / "db", "", PartSize::Auto, xAssertFailed, "srcFilename.NotEmpty() && destFilename.NotEmpty()"},
        {dir / "db", dir / "a", -3, xAssertFailed, "partSize >= PartSize::Auto"},
        {dir / "db", dir / "a", 0, xAssertFailed, "partSize != 0"},
        {dir / "missing", dir / "a", PartSize::Auto, xFileOpenFailed,
         "Failed to open local file for reading \"" + (dir / "missing") + "\": No such file or directory (2)"},
        {dir / "db", dir / "no-such-folder/a", PartSize::Auto, xFileOpenFailed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string message;
        EXPECT_EQ(ThrownCode(
                      [&] {
                          VelmorArk::Archive<VGzArchiver>(c.source.c_str(), c.destination.c_str(), bytesDone,
                                                          c.partSize);
                      },
                      &message),
                  c.code);
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message);
        }
        EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"db"});
    }
    EXPECT_EQ(bytesDone, 0);
}

// The archivers check their calling order.
TEST(VelmorArkTest, ArchiversCheckTheirCallingOrder)
{
    TempDir dir;
    for (Format format : kFormats) {
        SCOPED_TRACE(FormatName(format));
        std::unique_ptr<VArchiverBase> archiver;
        switch (format) {
        case Format::Zip:
            archiver.reset(new VZipArchiver);
            break;
        case Format::Gzip:
            archiver.reset(new VGzArchiver);
            break;
        case Format::Bzip2:
            archiver.reset(new VBz2Archiver);
            break;
        }
        std::string message;
        EXPECT_EQ(ThrownCode([&] { archiver->OpenPart(); }, &message), xAssertFailed);
        EXPECT_EQ(message, "mode == ArchiveMode::Write");
        EXPECT_EQ(ThrownCode([&] { archiver->CloseArchive(); }), 0) << "closing a closed archive does nothing";

        const std::string name = dir / (std::string("order.") + FormatName(format));
        archiver->OpenArchive(name.c_str(), ArchiveMode::Write);
        EXPECT_EQ(ThrownCode([&] { archiver->OpenArchive(name.c_str(), ArchiveMode::Write); }, &message),
                  xAssertFailed);
        EXPECT_EQ(message, "mode == ArchiveMode::Closed");
        EXPECT_EQ(ThrownCode([&] { archiver->Write("x", 1); }, &message), xAssertFailed);
        EXPECT_EQ(message, "isPartOpen");
        EXPECT_EQ(ThrownCode([&] { archiver->ClosePart(); }, &message), xAssertFailed);
        EXPECT_EQ(message, "isPartOpen");
        archiver->OpenPart();
        EXPECT_EQ(ThrownCode([&] { archiver->OpenPart(); }, &message), xAssertFailed);
        EXPECT_EQ(message, "!isPartOpen");
        archiver->Write("abc", 3);
        // Closing with a part open closes the part first; the archive reads back whole.
        archiver->CloseArchive();
        EXPECT_EQ(archiver->GetTotalBytesWritten(), 3);
        char buffer[16];
        EXPECT_EQ(ThrownCode([&] { archiver->Read(buffer, sizeof(buffer)); }, &message), xAssertFailed);
        EXPECT_EQ(message, "mode == ArchiveMode::Read");

        archiver->OpenArchive(name.c_str(), ArchiveMode::Read);
        EXPECT_EQ(archiver->GetTotalBytesWritten(), 0);
        std::string content;
        for (unsigned long count; (count = archiver->Read(buffer, 2)) > 0;) {
            content.append(buffer, count);
        }
        EXPECT_EQ(content, "abc");
        EXPECT_EQ(archiver->Read(buffer, 2), 0u) << "the end stays the end";
        EXPECT_EQ(archiver->GetTotalBytesRead(), 3);
        archiver->CloseArchive();
    }
}

namespace {

// Changes one byte of the new archive, through a descriptor of its own, once it is whole on the
// disk and before it is read back: what a fault of the disk under a new archive looks like. The
// byte is in the middle of the chosen part's bytes where the part reached the file as it was
// closed; a writer that gathers parts (gzip) has written nothing by then, and the middle of the
// whole file is damaged instead.
template <class Base> class DamagingArchiver : public Base {
public:
    explicit DamagingArchiver(int damagedPart) : m_DamagedPart(damagedPart) {}

    void OpenPart() override
    {
        if (m_Parts + 1 == m_DamagedPart) {
            m_PartStart = FileSize();
        }
        Base::OpenPart();
    }
    void ClosePart() override
    {
        Base::ClosePart();
        if (++m_Parts == m_DamagedPart) {
            m_PartEnd = FileSize();
        }
    }

protected:
    void OnArchiveWritten() override
    {
        const off_t at = m_PartEnd > m_PartStart ? m_PartStart + (m_PartEnd - m_PartStart) / 2 : FileSize() / 2;
        int descriptor = open(this->GetArchiveName().GetString(), O_RDWR);
        ASSERT_GE(descriptor, 0);
        char byte = 0;
        ASSERT_EQ(pread(descriptor, &byte, 1, at), 1);
        byte ^= 0x5A;
        ASSERT_EQ(pwrite(descriptor, &byte, 1, at), 1);
        close(descriptor);
    }

private:
    off_t FileSize()
    {
        struct stat info;
        return stat(this->GetArchiveName().GetString(), &info) == 0 ? info.st_size : 0;
    }

    int m_DamagedPart;
    int m_Parts = 0;
    off_t m_PartStart = 0;
    off_t m_PartEnd = 0;
};

}  // namespace

// The new archive is read back whole before it is published: damage in any part, also in a
// later bzip2 stream, fails the archiving and nothing appears under the destination's name.
TEST(VelmorArkTest, ANewArchiveIsReadBackWholeBeforeItIsPublished)
{
    TempDir dir;
    // Random bytes: the parts are stored nearly as they are, so the change lands in data.
    std::string content(5 * 32768, '\0');
    uint32_t state = 99;
    for (char& c : content) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    WriteFile(dir / "db", content);
    long bytesDone = 0;
    std::string message;
    {
        DamagingArchiver<VBz2Archiver> archiver(3);
        EXPECT_EQ(ThrownCode(
                      [&] {
                          VelmorArk::ArchiveWith(archiver, (dir / "db").c_str(), (dir / "db.bz2").c_str(), bytesDone,
                                                 PartSize::Auto);
                      },
                      &message),
                  xFileDecompressFailed);
    }
    EXPECT_EQ(message.rfind("Failed to verify newly created archive", 0), 0u) << message;
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"db"});
    {
        DamagingArchiver<VGzArchiver> archiver(2);
        EXPECT_EQ(ThrownCode([&] {
                      VelmorArk::ArchiveWith(archiver, (dir / "db").c_str(), (dir / "db.gz").c_str(), bytesDone, 32768);
                  }),
                  xFileDecompressFailed);
    }
    {
        DamagingArchiver<VZipArchiver> archiver(4);
        EXPECT_EQ(ThrownCode([&] {
                      VelmorArk::ArchiveWith(archiver, (dir / "db").c_str(), (dir / "db.zip").c_str(), bytesDone,
                                             32768);
                  }),
                  xFileDecompressFailed);
    }
    EXPECT_EQ(Listing(dir.Path()), std::set<std::string>{"db"});
}

namespace {

// Raw deflate data (no zlib header) of `bytes`.
std::string RawDeflate(const std::string& bytes)
{
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, bytes.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

std::string Bzip2Stream(const std::string& bytes)
{
    std::string out(bytes.size() + bytes.size() / 100 + 700, '\0');
    unsigned length = static_cast<unsigned>(out.size());
    BZ2_bzBuffToBuffCompress(&out[0], &length, const_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()), 1,
                             0, 30);
    out.resize(length);
    return out;
}

}  // namespace

// Archives that are well formed but hold less than they state: a zip entry whose data ends
// before its stated length (the library checks the CRC-32 only of an entry read to that
// length), and a bzip2 file whose first stream is empty, which must not end the reading.
TEST(VelmorArkTest, ContentIsNeverCutShortSilently)
{
    TempDir dir;
    const std::string whole = "first entry. second entry, whole.";
    zipFile zip = zipOpen64((dir / "short.zip").c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    zip_fileinfo info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(zipOpenNewFileInZip(zip, "0000000000", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                  Z_DEFAULT_COMPRESSION),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, whole.data(), 13), ZIP_OK);
    ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    // The second entry's data expands to 8 bytes, but it states the length and CRC-32 of 20.
    const std::string stated = whole.substr(13);
    const std::string data = RawDeflate(stated.substr(0, 8));
    ASSERT_EQ(zipOpenNewFileInZip2(zip, "0000000013", &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, 1),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())), ZIP_OK);
    ASSERT_EQ(
        zipCloseFileInZipRaw(zip, static_cast<uLong>(stated.size()),
                             crc32(0, reinterpret_cast<const Bytef*>(stated.data()), static_cast<uInt>(stated.size()))),
        ZIP_OK);
    ASSERT_EQ(zipClose(zip, "DB"), ZIP_OK);
    EXPECT_EQ(ThrownCode([&] { VelmorArk::UnArchive((dir / "short.zip").c_str(), (dir / "db").c_str()); }),
              xFileDecompressFailed);
    EXPECT_FALSE(Exists(dir / "db"));

    WriteFile(dir / "streams.bz2", Bzip2Stream("") + Bzip2Stream("after an empty part") + Bzip2Stream(""));
    VelmorArk::UnArchive((dir / "streams.bz2").c_str(), (dir / "db").c_str());
    EXPECT_EQ(ReadFile(dir / "db"), "after an empty part");
    // Bytes after the last stream that are no stream are damage, not an end.
    WriteFile(dir / "tail.bz2", Bzip2Stream("content") + "junk");
    EXPECT_EQ(ThrownCode([&] { VelmorArk::UnArchive((dir / "tail.bz2").c_str(), (dir / "db2").c_str()); }),
              xFileDecompressFailed);
    EXPECT_FALSE(Exists(dir / "db2"));
}

// From 65535 entries on, a zip archive states its entry count as 0xFFFF ("65535 or more"):
// with 4096-byte parts a database of 268,427,264 to 268,431,359 bytes gets exactly 65535. Such
// archives read back whole and end where their central directory ends; with exactly 65535
// entries Debian's unzip reads them too.
TEST(VelmorArkTest, ZipArchivesOfAtLeast65535Parts)
{
    for (size_t parts : {size_t(65535), size_t(65537)}) {
        SCOPED_TRACE(parts);
        TempDir dir;
        const std::string content = DatabaseLikeBytes(parts, 8);
        WriteFile(dir / "db", content);
        long bytesDone = 0;
        std::string message;
        ASSERT_EQ(
            ThrownCode(
                [&] { VelmorArk::Archive<VZipArchiver>((dir / "db").c_str(), (dir / "db.zip").c_str(), bytesDone, 1); },
                &message),
            0)
            << message;
        VelmorArk::UnArchive((dir / "db.zip").c_str(), (dir / "db.back").c_str());
        EXPECT_TRUE(ReadFile(dir / "db.back") == content);
        if (parts == 65535) {
            int status = -1;
            EXPECT_TRUE(ExpandWithTool(Format::Zip, dir / "db.zip", &status) == content);
            EXPECT_EQ(status, 0);
        }
        // Damage to the central directory of such an archive is still found.
        std::string archive = ReadFile(dir / "db.zip");
        archive.resize(archive.size() - 40);
        WriteFile(dir / "cut.zip", archive);
        EXPECT_NE(ThrownCode([&] { VelmorArk::UnArchive((dir / "cut.zip").c_str(), (dir / "cut").c_str()); }), 0);
        EXPECT_FALSE(Exists(dir / "cut"));
    }
}

// A process killed at any moment of an expansion leaves under the destination's name either
// nothing or one whole database, never a part of one. (The private temporary file of the
// expansion that was cut off may stay beside it.)
TEST(VelmorArkTest, AKilledExpansionNeverLeavesAPartialDatabase)
{
    TempDir dir;
    const std::string first = DatabaseLikeBytes(3000000, 1);
    const std::string second = DatabaseLikeBytes(3000000, 2);
    WriteFile(dir / "first", first);
    WriteFile(dir / "second", second);
    long bytesDone = 0;
    VelmorArk::Archive<VGzArchiver>((dir / "first").c_str(), (dir / "first.gz").c_str(), bytesDone, PartSize::Auto);
    VelmorArk::Archive<VBz2Archiver>((dir / "second").c_str(), (dir / "second.bz2").c_str(), bytesDone, PartSize::Auto);
    const std::string database = dir / "db";
    uint32_t state = 12345;
    for (int round = 0; round < 12; ++round) {
        state = state * 1103515245u + 12345u;
        const long delayNs = static_cast<long>(state % 60000000u);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child ends itself with SIGKILL after the delay, wherever it is.
            struct sigevent event;
            memset(&event, 0, sizeof(event));
            event.sigev_notify = SIGEV_SIGNAL;
            event.sigev_signo = SIGKILL;
            timer_t timer;
            struct itimerspec when;
            memset(&when, 0, sizeof(when));
            when.it_value.tv_nsec = delayNs + 1;
            if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 || timer_settime(timer, 0, &when, nullptr) != 0) {
                _exit(2);
            }
            for (;;) {
                try {
                    VelmorArk::UnArchive((dir / "first.gz").c_str(), database.c_str());
                    VelmorArk::UnArchive((dir / "second.bz2").c_str(), database.c_str());
                } catch (...) {
                    _exit(3);
                }
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << " status " << status;
        if (Exists(database)) {
            const std::string found = ReadFile(database);
            EXPECT_TRUE(found == first || found == second) << "round " << round << ": " << found.size() << " bytes";
        }
        for (const std::string& name : Listing(dir.Path())) {
            if (name.rfind("db.tmp-", 0) == 0) {
                unlink((dir / name).c_str());
            }
        }
    }
}
