// DeflateCStr/InflateCStr round trips and refusals, and the archives of ZipSingleFile read back
// with minizip's unzip interface and by their bytes.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <minizip/unzip.h>
#include <zlib.h>

#include "CVException.h"
#include "VelmorCompression.h"

namespace {

// Passes the length explicitly, so zero bytes inside the data are kept and do not end the string.
CStr MakeCStr(const std::string& bytes)
{
    CStr s;
    s.CoreAddChars(bytes.data(), static_cast<unsigned>(bytes.size()));
    return s;
}

// The counterpart of MakeCStr: it copies by length, so two results can be compared byte for byte,
// zero bytes included.
std::string Bytes(const CStr& s)
{
    return std::string(s.GetString(), s.GetLength());
}

// Bytes that do not compress, the same on every run.
std::string Noise(size_t count, uint32_t seed)
{
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        // The multiplication wraps modulo 2^32, which is well defined for unsigned values. The top
        // byte is used since the low bits of such a generator repeat after a short period.
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// A zlib stream of `count` zero bytes, made without holding them all in memory.
CStr ZerosStream(size_t count)
{
    // Feeds one shared 1 MiB block of zeros again and again and collects the output in 64 KiB
    // pieces, so only the small compressed stream grows.
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit(&z, Z_BEST_SPEED));
    static const std::vector<unsigned char> zeros(1 << 20, 0);
    std::vector<unsigned char> out(1 << 16);
    std::string stream;
    size_t left = count;
    int flush;
    do {
        size_t step = left < zeros.size() ? left : zeros.size();
        left -= step;
        // The last piece must carry Z_FINISH, or the stream would lack its end and check value.
        // For 268435457 bytes there are 256 full pieces with Z_NO_FLUSH and then one of a single
        // byte with Z_FINISH.
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = const_cast<unsigned char*>(zeros.data());
        z.avail_in = static_cast<uInt>(step);
        do {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            deflate(&z, flush);
            // Only the part that was filled is taken. A completely full buffer may mean that more
            // output is waiting, so the inner loop calls deflate again with the same input until
            // some room is left over.
            stream.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return MakeCStr(stream);
}

// Fails when a result comes back at all, and otherwise checks the code and the text. A null
// message means that only the code is compared.
void ExpectDeflateError(const CStr& stream, const char* message, unsigned maxOutput = VELMOR_INFLATE_MAX_OUTPUT)
{
    try {
        CStr result = InflateCStr(stream, maxOutput);
        ADD_FAILURE() << "expanded to " << result.GetLength() << " bytes without an error";
    } catch (const CVException& e) {
        EXPECT_EQ(xDeflateError, e.code);
        if (message != nullptr) {
            EXPECT_STREQ(message, e.errorDetails);
        }
    }
}

}  // namespace

TEST(VelmorCompressionTest, DeflateAndInflateRoundTrip)
{
    // Strings with zero bytes are built with a length, since a plain literal would stop at the
    // first one.
    const std::string cases[] = {
        "",
        std::string("a\0b\0\0c\0", 7),
        std::string(1, '\0'),
        "<methodCall><methodName>mgr.Ping</methodName></methodCall>",
        Noise(300 * 1024, 7),           // output larger than one 128 KiB step
        std::string(1024 * 1024, 'x'),  // expands over several steps
        Noise(128 * 1024, 9),           // output near the step size
        std::string(128 * 1024, '\0'),
    };
    for (const std::string& data : cases) {
        SCOPED_TRACE(data.size());
        CStr deflated = DeflateCStr(MakeCStr(data));
        // Two header bytes and a four-byte check value are the least a zlib stream can have; the
        // check also guards the two index reads below.
        ASSERT_GE(deflated.GetLength(), 6u);
        // RFC 1950 header for deflate with a 32 KiB window at the default level.
        EXPECT_EQ('\x78', deflated[0u]);
        // The top two bits of 0x9C are 2, the default level. Its low bits make the whole header
        // divisible by 31, as the format demands: 0x789C = 30876 = 31 * 996.
        EXPECT_EQ('\x9C', deflated[1u]);
        EXPECT_EQ(data, Bytes(InflateCStr(deflated)));
    }
}

TEST(VelmorCompressionTest, StreamsOfOtherWritersExpand)
{
    // Made by another zlib writer: "hello", and the empty input.
    EXPECT_EQ("hello",
              Bytes(InflateCStr(MakeCStr(std::string("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13)))));
    EXPECT_EQ("", Bytes(InflateCStr(MakeCStr(std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)))));
    // Empty input still gives eight bytes: two of header, two of an empty deflate block and the
    // Adler-32 value 1, which is where that sum starts.
    EXPECT_EQ(std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), Bytes(DeflateCStr(CStr())));
}

TEST(VelmorCompressionTest, GarbageAndDamagedStreamsAreErrors)
{
    const std::string hello("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13);
    std::string wrongCheck = hello;
    // The 13 bytes are 2 of header, 7 of data and 4 of check value, so index 12 is the last check
    // byte. The data still expands to "hello" and only the final comparison can fail.
    wrongCheck[12] ^= 0x01;
    std::string wrongData = hello;
    // Index 4 lies inside the compressed data. Which complaint zlib raises depends on what the
    // changed bits decode to, so this case has no expected text.
    wrongData[4] ^= 0x10;

    struct Case {
        const char* name;
        std::string stream;
        const char* message;
    };
    // The numbers in the messages are zlib's return codes: -3 is Z_DATA_ERROR and 2 is
    // Z_NEED_DICT. In the dictionary case the second byte, 0xBB, has bit 0x20 set, which announces
    // a dictionary that the reader does not have.
    const Case cases[] = {
        {"not a zlib stream", "this is not a zlib stream", "Error deflating string: -3"},
        {"wrong check value", wrongCheck, "Error deflating string: -3"},
        {"damaged data", wrongData, nullptr},
        {"preset dictionary", std::string("\x78\xbb\x00\x00\x00\x01", 6), "Error deflating string: 2"},
        {"trailing bytes", hello + "x", "Error deflating string: 1 byte(s) after the end of the compressed data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectDeflateError(MakeCStr(c.stream), c.message);
    }
}

TEST(VelmorCompressionTest, TruncatedStreamsAreErrorsNotPrefixes)
{
    // Noise followed by a run of one letter gives a stream long enough to be cut at half its
    // length. The cuts leave nothing, half the header, the header alone, half the stream, all but
    // the four check bytes and all but the last of them.
    const std::string data = Noise(200 * 1024, 3) + std::string(100 * 1024, 'z');
    const std::string stream = Bytes(DeflateCStr(MakeCStr(data)));
    for (size_t keep : {size_t(0), size_t(1), size_t(2), stream.size() / 2, stream.size() - 4, stream.size() - 1}) {
        SCOPED_TRACE(keep);
        ExpectDeflateError(MakeCStr(stream.substr(0, keep)),
                           "Error deflating string: -5 (the compressed data is truncated)");
    }
}

TEST(VelmorCompressionTest, InflationStopsBeyondTheCap)
{
    // 131072 is the 128 KiB step, so the sizes fall just below, on and just above it. For size 1
    // the refused cap is 0, which shows that 0 means no output and not "no limit".
    for (unsigned size : {1u, 131071u, 131072u, 131073u, 300000u}) {
        SCOPED_TRACE(size);
        CStr stream = ZerosStream(size);
        EXPECT_EQ(size, InflateCStr(stream, size).GetLength()) << "exactly at the cap is allowed";
        ExpectDeflateError(
            stream,
            ("Error deflating string: the data expands to more than " + std::to_string(size - 1) + " bytes").c_str(),
            size - 1);
    }
}

// The message must name 268435456 although the caller passes UINT_MAX, so the smaller of the two
// limits is the one that applies.
TEST(VelmorCompressionTest, DefaultCapIs256MiBAndCannotBeRaised)
{
    EXPECT_EQ(268435456u, VELMOR_INFLATE_MAX_OUTPUT);
    // A stream that expands one byte beyond the cap, with a caller's cap far above it.
    ExpectDeflateError(ZerosStream(size_t(VELMOR_INFLATE_MAX_OUTPUT) + 1),
                       "Error deflating string: the data expands to more than 268435456 bytes", UINT_MAX);
}

namespace {

class ZipSingleFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so this has to be a writeable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/VelmorCompressionTest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        m_Dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_Dir); }

    std::string PathOf(const char* name) const { return m_Dir + "/" + name; }

    void WriteFile(const std::string& path, const std::string& bytes) const
    {
        // The stream is a temporary that is destroyed at the end of the statement, which flushes
        // and closes the file before any reader opens it.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    static std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // Reads the archive back: exactly one entry with the given name and content, deflated at
    // the maximum level, no extra field, no entry comment, archive comment "No Comment".
    static void ExpectSingleEntryArchive(const std::string& zipPath, const char* entryName, const std::string& content)
    {
        unzFile zip = unzOpen(zipPath.c_str());
        ASSERT_NE(nullptr, zip);
        unz_global_info global;
        ASSERT_EQ(UNZ_OK, unzGetGlobalInfo(zip, &global));
        EXPECT_EQ(1u, global.number_entry);
        char comment[64] = {};
        // The return value is the number of comment bytes, and "No Comment" has 10. The buffer is
        // zeroed and larger, so the text is also terminated for the comparison.
        EXPECT_EQ(10, unzGetGlobalComment(zip, comment, sizeof(comment)));
        EXPECT_STREQ("No Comment", comment);

        ASSERT_EQ(UNZ_OK, unzGoToFirstFile(zip));
        unz_file_info info;
        char name[256] = {};
        ASSERT_EQ(UNZ_OK, unzGetCurrentFileInfo(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0));
        EXPECT_STREQ(entryName, name);
        EXPECT_EQ(unsigned(Z_DEFLATED), info.compression_method);
        // The mask 6 selects bits 1 and 2. The value 2 means that bit 1 is set and bit 2 is clear.
        EXPECT_EQ(2u, info.flag & 6) << "general purpose bits 1-2 say maximum compression";
        EXPECT_EQ(0u, info.size_file_extra);
        EXPECT_EQ(0u, info.size_file_comment);
        EXPECT_EQ(content.size(), info.uncompressed_size);

        ASSERT_EQ(UNZ_OK, unzOpenCurrentFile(zip));
        // The buffer is 16 bytes larger than expected, so an entry that is too long shows up in
        // the count and is not cut to fit. Reading up to the end also matters for the close below,
        // as minizip compares the CRC only when the whole entry was read.
        std::string read(content.size() + 16, '\0');
        int count = unzReadCurrentFile(zip, &read[0], static_cast<unsigned>(read.size()));
        EXPECT_EQ(static_cast<int>(content.size()), count);
        // A negative count is an error code, which must not be turned into a huge size.
        read.resize(count > 0 ? count : 0);
        EXPECT_TRUE(read == content) << "the entry's content differs";
        EXPECT_EQ(UNZ_OK, unzCloseCurrentFile(zip)) << "the CRC checks";
        EXPECT_EQ(UNZ_END_OF_LIST_OF_FILE, unzGoToNextFile(zip));
        unzClose(zip);
    }

    std::string m_Dir;
};

}  // namespace

TEST_F(ZipSingleFileTest, WritesOneEntryWithTheArchiveComment)
{
    const std::string cases[] = {
        "", "date,file,size\n2024-01-01,a.txt,12\n",
        std::string("nul\0inside", 10) + Noise(5000, 11),  // several 1 KiB pieces
        std::string(3 * 1024, 'q'),                        // ends on a piece boundary
    };
    int n = 0;
    for (const std::string& content : cases) {
        SCOPED_TRACE(content.size());
        const std::string source = PathOf(("backup-" + std::to_string(n) + ".csv").c_str());
        const std::string zipPath = PathOf(("backup-" + std::to_string(n) + ".zip").c_str());
        ++n;
        WriteFile(source, content);
        EXPECT_EQ(0, ZipSingleFile(source.c_str(), "backup.csv", zipPath.c_str(), "backup log"));
        ExpectSingleEntryArchive(zipPath, "backup.csv", content);

        // The end-of-central-directory record: one entry on this disk and in all, and the
        // comment's length and bytes at the very end of the file.
        const std::string bytes = ReadFile(zipPath);
        // The record has 22 fixed bytes and the comment 10, so it fills the last 32 bytes of the
        // file.
        const std::string tail = bytes.substr(bytes.size() - 32);
        // Four bytes of signature, two disk numbers of two bytes that are 0, and the two entry
        // counts, both 1 with the low byte first. The comment length stands at offset 20, right
        // before the text.
        EXPECT_EQ(std::string("PK\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00", 12), tail.substr(0, 12));
        EXPECT_EQ(std::string("\x0A\x00No Comment", 12), tail.substr(20));
        EXPECT_EQ(0, ReadFile(source).compare(content)) << "the source is left as it was";
    }
}

TEST_F(ZipSingleFileTest, FailuresThrowAndLeaveNoArchive)
{
    const std::string source = PathOf("backup.csv");
    WriteFile(source, "some log lines\n");
    const std::string missingFolder = PathOf("missing/out.zip");
    struct Case {
        const char* name;
        std::string source;
        std::string zipPath;
        CVExceptionCode code;
        std::string messageStart;
    };
    const Case cases[] = {
        {"missing source", PathOf("nothing.csv"), PathOf("a.zip"), xFileOpenFailed, "Error opening backup log"},
        // A folder opens for reading but cannot be read: a read error, not an empty file.
        {"unreadable source", m_Dir, PathOf("b.zip"), xFileReadFailed, "Error reading backup log: "},
        {"archive folder missing", source, missingFolder, xFileOpenFailed,
         "Error creating compressed backup log: " + missingFolder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ZipSingleFile(c.source.c_str(), "backup.csv", c.zipPath.c_str(), "backup log");
            ADD_FAILURE() << "no exception";
        } catch (const CVException& e) {
            EXPECT_EQ(c.code, e.code);
            // Only the start is compared, so a message may go on after it, for instance with the
            // system's reason.
            EXPECT_EQ(0, std::string(e.errorDetails).compare(0, c.messageStart.size(), c.messageStart))
                << e.errorDetails;
        }
        EXPECT_FALSE(std::filesystem::exists(c.zipPath));
    }
    // The exact list also shows that the missing folder of the third case was not created.
    EXPECT_EQ(std::vector<std::string>{"backup.csv"}, [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_Dir)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }()) << "nothing else is left in the folder";
}

TEST_F(ZipSingleFileTest, WriteFailuresThrowAndLeaveNoArchive)
{
    // A file-size limit makes the archive's writes fail with EFBIG: while the entry is written
    // (large source) or only when the archive is closed and flushed (small source).
    struct Case {
        const char* name;
        size_t sourceSize;
        rlim_t limit;
    };
    const Case cases[] = {
        {"while writing the entry", 400 * 1024, 16 * 1024},
        {"while closing the archive", 1000, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = PathOf("source.bin");
        const std::string zipPath = PathOf("out.zip");
        // Noise hardly shrinks, so the archive really exceeds the limit: 400 KiB against 16 KiB,
        // and 1000 bytes against 100.
        WriteFile(source, Noise(c.sourceSize, 5));
        // Flushes pending output first, since the child gets a copy of each stdio buffer and could
        // write it a second time.
        fflush(nullptr);
        pid_t child = fork();
        ASSERT_NE(-1, child);
        if (child == 0) {
            // The default action of SIGXFSZ ends the process. Once it is ignored, the write
            // returns EFBIG and the error path can run. The limit is set in the child so that the
            // test process keeps its own.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            int status = 1;  // returned without an error
            try {
                ZipSingleFile(source.c_str(), "source.bin", zipPath.c_str(), "source");
            } catch (const CVException& e) {
                status = e.code == xFileWriteFailed ? 0 : 2;
            }
            // _exit leaves without destructors or exit handlers, so the child does not remove the
            // fixture's folder or go on with the test run.
            _exit(status);
        }
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        // An exception of another type would abort the child, which fails here and not as one of
        // the exit statuses.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(0, WEXITSTATUS(status)) << "1: no error reported, 2: another error code";
        EXPECT_FALSE(std::filesystem::exists(zipPath));
    }
}

// Stored vault databases and relay messages hold deflated bytes: however DeflateCStr hands zlib
// its output space, the stream must be the one zlib writes in small steps.
TEST(VelmorCompressionTest, DeflatedBytesDoNotDependOnTheOutputSteps)
{
    const std::string cases[] = {Noise(300 * 1024, 3), std::string(3 * 1024 * 1024, 'y'), "hello"};
    for (const std::string& data : cases) {
        SCOPED_TRACE(data.size());
        z_stream z;
        memset(&z, 0, sizeof z);
        ASSERT_EQ(Z_OK, deflateInit(&z, Z_DEFAULT_COMPRESSION));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        std::string stepwise;
        unsigned char out[4096];
        int rc;
        do {
            z.next_out = out;
            z.avail_out = sizeof out;
            // Z_FINISH is passed from the first call because all input is present. deflate returns
            // Z_OK while it needs more output space and Z_STREAM_END once the stream is complete,
            // so the loop runs once for each 4096-byte step.
            rc = deflate(&z, Z_FINISH);
            stepwise.append(reinterpret_cast<char*>(out), sizeof out - z.avail_out);
        } while (rc == Z_OK);
        deflateEnd(&z);
        ASSERT_EQ(Z_STREAM_END, rc);
        EXPECT_EQ(stepwise, Bytes(DeflateCStr(MakeCStr(data))));
    }
}

// The expected length only sizes the first buffer: a wrong hint still gives the whole data,
// and the cap still holds.
TEST(VelmorCompressionTest, ExpectedLengthIsOnlyAHint)
{
    const std::string data = Noise(700 * 1024, 5);
    const CStr deflated = DeflateCStr(MakeCStr(data));
    const unsigned size = static_cast<unsigned>(data.size());
    // The hints run from none through one byte off either side to ten times the size. Each is
    // tried with a cap of exactly the size, which must pass, and one byte less, which must throw
    // even when the hint is larger than the cap.
    for (unsigned hint : {0u, 1u, size - 1, size, size + 1, 10 * size}) {
        SCOPED_TRACE(hint);
        EXPECT_EQ(data, Bytes(InflateCStr(deflated, VELMOR_INFLATE_MAX_OUTPUT, hint)));
        EXPECT_EQ(size, InflateCStr(deflated, size, hint).GetLength());
        EXPECT_THROW(InflateCStr(deflated, size - 1, hint), CVException);
    }
}
