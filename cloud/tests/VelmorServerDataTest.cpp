// The relay server's answers and the delta encoder without a network: checksums, loading of the
// update info and the resume info, the update stream for hand-written cases (expected record
// bytes written out literally), and the prefix check of a resumed upload.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "CVException.h"
#include "HTTPTestSupport.h"
#include "RelayTestSupport.h"
#include "VelmorServerData.h"
#include "VelmorServerRequest.h"
#include "VelmorXML.h"

using cloud_test::BuildUpdateReply;
using cloud_test::RandomBytes;
using cloud_test::StringSource;

namespace {

// Packs a number into four bytes, highest byte first, which is the order of the lengths and block
// indices in the expected streams. Each cast to char keeps just the low eight bits of the shifted
// value, so 258 becomes 00 00 01 02.
std::string U32(uint32_t value)
{
    std::string out(4, 0);
    out[0] = static_cast<char>(value >> 24);
    out[1] = static_cast<char>(value >> 16);
    out[2] = static_cast<char>(value >> 8);
    out[3] = static_cast<char>(value);
    return out;
}

// A record of type 2: the type byte, a four-byte length, then the text. "HDR" gives 1 + 4 + 3 = 8
// bytes, a size the long-run test relies on when it adds up its first piece.
std::string HeaderRecord(const std::string& text)
{
    return std::string(1, '\x02') + U32(static_cast<uint32_t>(text.size())) + text;
}

std::string LiteralRecord(const std::string& data)
{
    // The count-and-character constructor is needed for type 0: a plain "\x00" literal converted
    // to a string would be empty, and the record would lose its type byte.
    return std::string(1, '\x00') + U32(static_cast<uint32_t>(data.size())) + data;
}

// A record of type 1 carries no length. It is 9 bytes long, and both indices are inclusive, so
// MatchRecord(0, 2) stands for three stored blocks and MatchRecord(2, 2) for one.
std::string MatchRecord(uint32_t first, uint32_t last)
{
    return std::string(1, '\x01') + U32(first) + U32(last);
}

// The records of a stream in short ("H3 M0-2 L4096"), for failure messages.
std::string Describe(const std::string& stream)
{
    std::string out;
    size_t at = 0;
    // Each byte goes through unsigned char first. Where char is signed, a byte such as 0x90 would
    // otherwise be sign-extended and spoil the higher bits of the sum.
    auto u32 = [&](size_t p) {
        return (static_cast<uint32_t>(static_cast<unsigned char>(stream[p])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(stream[p + 1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(stream[p + 2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(stream[p + 3]));
    };
    // Five bytes, the type and one number, are the least that can be decoded, so a shorter tail is
    // left out. A payload length that runs past the end just moves the position beyond the stream
    // and ends the loop. Each entry starts with a space, which is why the callers' message text
    // has none before it.
    while (at + 5 <= stream.size()) {
        char type = stream[at];
        if (type == 1 && at + 9 <= stream.size()) {
            out += " M" + std::to_string(u32(at + 1)) + "-" + std::to_string(u32(at + 5));
            at += 9;
        } else {
            out += std::string(type == 2 ? " H" : " L") + std::to_string(u32(at + 1));
            at += 5 + u32(at + 1);
        }
    }
    return out;
}

// The whole update stream of newContent against a stored object oldContent, read through the
// PUT's body source in pieces of `piece` bytes; `sizes` receives each piece's length.
std::string Encode(const std::string& oldContent, const std::string& newContent, int blockSize, int piece = 16384,
                   std::vector<int>* sizes = nullptr)
{
    UpdateHashData hashes;
    std::string reply = BuildUpdateReply(oldContent, blockSize, 0x01020304u, "key");
    // EXPECT rather than ASSERT, here and below, because the fatal macros return without a value
    // and so can't be used in a function that returns a string.
    EXPECT_TRUE(hashes.UpdateFromServerReply(reply.data(), static_cast<unsigned>(reply.size())));
    StringSource source(newContent);
    UpdateFileInfo info(nullptr, &hashes, StringSource::Read, &source, static_cast<int64_t>(newContent.size()));
    // The order matters for the expected bytes: the header text is queued first, then one
    // GetNextUpdateData call is made, and only then is the body read. So the header record leads
    // every stream the tests compare.
    info.AddHeadersToOutgoingBuffer("HDR");
    bool flushed = false;
    VelmorServerRequest::GetNextUpdateData(info, true, flushed);
    EXPECT_FALSE(flushed);
    std::string stream;
    std::vector<char> buffer(static_cast<size_t>(piece));
    for (;;) {
        // Set to zero before each read because zero is what ends the loop. The final empty read is
        // not added to the sizes, so they list just the pieces that carried data.
        int produced = 0;
        EXPECT_TRUE(VelmorServerRequest::ReadUpdateBody(buffer.data(), &produced, piece, &info));
        if (produced == 0) {
            break;
        }
        if (sizes != nullptr) {
            sizes->push_back(produced);
        }
        stream.append(buffer.data(), static_cast<size_t>(produced));
    }
    return stream;
}

}  // namespace

// The low half holds s1, the sum of the bytes, and the high half s2, in which the first byte
// weighs most. As a signed value 0xFF is -1, so both halves become 0xFFFF; counted as unsigned it
// would give 0x00FF00FF.
TEST(VelmorServerDataTest, WeakChecksumCountsBytesAsSigned)
{
    const unsigned char ff = 0xFF;
    EXPECT_EQ(0xFFFFFFFFu, ComputeWeakChecksum(&ff, 1));
    const unsigned char abc[] = {'a', 'b', 'c'};
    // s1 = 97 + 98 + 99 = 294, s2 = 3*97 + 2*98 + 99 = 586.
    EXPECT_EQ((586u << 16) | 294u, ComputeWeakChecksum(abc, 3));
    const unsigned char mixed[] = {0x80, 0x01};
    // s1 = -128 + 1 = -127 -> 0xFF81; s2 = 2*(-128) + 1 = -255 -> 0xFF01.
    EXPECT_EQ(0xFF01FF81u, ComputeWeakChecksum(mixed, 2));
}

// Slides a 64-byte window over 600 bytes and compares every rolled value with one computed afresh.
// Up to start 536 a byte leaves and another enters. From 537 on the data has run out, so the
// window only loses its first byte, going from 63 bytes down to 1 at start 599.
TEST(VelmorServerDataTest, RollingStepAgreesWithTheFullChecksum)
{
    std::string data = RandomBytes(600, 7);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const int window = 64;
    uint32_t weak = ComputeWeakChecksum(bytes, window);
    int length = window;
    for (int start = 1; start < 600; ++start) {
        int next = std::min(window, 600 - start);
        // The length passed in is that of the window before the step, so it may be updated only
        // after the call. An unchanged length means a new byte enters at the end; otherwise the
        // flag is false and the 0 merely fills the last argument.
        weak = RollWeakChecksum(weak, length, bytes[start - 1], next == length,
                                next == length ? bytes[start + next - 1] : 0);
        length = next;
        // Stops at the first mismatch, since each value is rolled from the one before and all
        // later ones would be wrong too.
        ASSERT_EQ(ComputeWeakChecksum(bytes + start, length), weak) << "window at " << start;
    }
}

TEST(VelmorServerDataTest, UpdateInfoTableMustMatchTheBlockCount)
{
    std::string old = RandomBytes(10000, 1);
    std::string reply = BuildUpdateReply(old, 4096, 5, "k");
    UpdateHashData hashes;
    ASSERT_TRUE(hashes.UpdateFromServerReply(reply.data(), static_cast<unsigned>(reply.size())));
    EXPECT_EQ(3, hashes.m_NumBlocks);
    EXPECT_EQ(10000, hashes.m_FileSize);
    EXPECT_EQ(CStr("k"), hashes.m_UpdateKey);
    EXPECT_EQ(4096, hashes.GetBlockLength(hashes.GetBlockByIndex(0)));
    // 10000 bytes in blocks of 4096 make two full blocks and a last one of 10000 - 8192 = 1808
    // bytes. Indices outside 0 to 2 give a null pointer.
    EXPECT_EQ(1808, hashes.GetBlockLength(hashes.GetBlockByIndex(2)));
    EXPECT_EQ(nullptr, hashes.GetBlockByIndex(3));
    EXPECT_EQ(nullptr, hashes.GetBlockByIndex(-1));

    // Three bytes of a partial entry are ignored; a missing entry refuses the update.
    UpdateHashData extra;
    std::string padded = reply + "xyz";
    EXPECT_TRUE(extra.UpdateFromServerReply(padded.data(), static_cast<unsigned>(padded.size())));
    UpdateHashData shortTable;
    std::string cut = reply.substr(0, reply.size() - 20);
    EXPECT_FALSE(shortTable.UpdateFromServerReply(cut.data(), static_cast<unsigned>(cut.size())));
}

TEST(VelmorServerDataTest, UnusableUpdateInfoIsRefused)
{
    // Apart from the wrong root and the cut-off tag, each text spoils one thing: a missing or
    // non-numeric file size, a block size of zero or of the largest int, a hash size of 17 or 0.
    // The block count is 0 wherever it is given, so no table has to follow and its absence can't
    // be the cause of the refusal.
    const std::string xmlCases[] = {
        "<other><filesize>1</filesize></other>",
        "<updateinfo><blocksize>4096</blocksize><numblocks>0</numblocks><hashsize>16</hashsize></updateinfo>",
        "<updateinfo><filesize>0</filesize><blocksize>0</blocksize><numblocks>0</numblocks><hashsize>16</hashsize>"
        "</updateinfo>",
        "<updateinfo><filesize>0</filesize><blocksize>4096</blocksize><numblocks>0</numblocks><hashsize>17</hashsize>"
        "</updateinfo>",
        "<updateinfo><filesize>0</filesize><blocksize>4096</blocksize><numblocks>0</numblocks><hashsize>0</hashsize>"
        "</updateinfo>",
        "<updateinfo><filesize>0</filesize><blocksize>2147483647</blocksize><numblocks>0</numblocks>"
        "<hashsize>16</hashsize></updateinfo>",
        "<updateinfo><filesize>x</filesize><blocksize>4096</blocksize><numblocks>0</numblocks><hashsize>16</hashsize>"
        "</updateinfo>",
        "<updateinfo",
    };
    for (const std::string& xml : xmlCases) {
        // The XML is preceded by its length as four bytes, highest first, and that length counts
        // the four bytes themselves. Only the lowest byte is filled in here, so a new case must
        // keep its XML to 251 characters or fewer.
        std::string reply = std::string(1, 0) + std::string(1, 0) + std::string(1, 0) +
                            std::string(1, static_cast<char>(xml.size() + 4)) + xml;
        UpdateHashData hashes;
        EXPECT_FALSE(hashes.UpdateFromServerReply(reply.data(), static_cast<unsigned>(reply.size()))) << xml;
    }
    // A header length beyond the reply.
    UpdateHashData hashes;
    // The length bytes 0, 0, 1, 0 mean 256, while the whole reply has 8 bytes.
    const char tooLong[] = {0, 0, 1, 0, '<', 'a', '/', '>'};
    EXPECT_FALSE(hashes.UpdateFromServerReply(tooLong, sizeof(tooLong)));
}

TEST(VelmorServerDataTest, UpdateStreamsForHandWrittenCases)
{
    const int kBlock = 4096;
    std::string old = RandomBytes(3 * kBlock, 11);
    std::string oneByte = old;
    // XOR with a non-zero value always changes the byte, whatever the random data holds. Position
    // 4196 lies in block 1, so blocks 0 and 2 must still match.
    oneByte[kBlock + 100] = static_cast<char>(oneByte[kBlock + 100] ^ 0x5A);
    std::string allFF(3 * kBlock, '\xFF');
    std::string five = RandomBytes(5 * kBlock, 12);
    // The ten added bytes move stored block 2 from offset 8192 to 8202. Between the match of block
    // 0 and that point lie 8202 - 4096 = 4106 bytes, sent as literals of 4096 and 10.
    std::string inserted = five.substr(0, kBlock + 100) + "0123456789" + five.substr(kBlock + 100);

    // A literal holds at most one block, so 5000 new bytes with nothing stored become 4096 + 904.
    // In the 0xFF case all stored blocks are equal, and one record 0-2 comes out only if the block
    // after the last match is preferred. In the case of the last block's own length, the final
    // 1808 bytes start like block 0 but are too short for it and differ from stored block 2, so
    // they go as a literal.
    struct Case {
        const char* name;
        std::string oldContent;
        std::string newContent;
        std::string expected;
    } cases[] = {
        {"identical", old, old, HeaderRecord("HDR") + MatchRecord(0, 2)},
        {"one byte changed in block 1", old, oneByte,
         HeaderRecord("HDR") + MatchRecord(0, 0) + LiteralRecord(oneByte.substr(kBlock, kBlock)) + MatchRecord(2, 2)},
        {"insertion shifts the later blocks", five, inserted,
         HeaderRecord("HDR") + MatchRecord(0, 0) + LiteralRecord(inserted.substr(kBlock, kBlock)) +
             LiteralRecord(inserted.substr(2 * kBlock, 10)) + MatchRecord(2, 4)},
        {"run of 0xFF", allFF, allFF, HeaderRecord("HDR") + MatchRecord(0, 2)},
        {"empty new file", old, "", HeaderRecord("HDR")},
        {"short last block", old.substr(0, 10000), old.substr(0, 10000), HeaderRecord("HDR") + MatchRecord(0, 2)},
        {"last block only matches at its own length", old.substr(0, 10000), old.substr(0, 8192) + old.substr(0, 1808),
         HeaderRecord("HDR") + MatchRecord(0, 1) + LiteralRecord(old.substr(0, 1808))},
        {"nothing stored", "", old.substr(0, 5000),
         HeaderRecord("HDR") + LiteralRecord(old.substr(0, 4096)) + LiteralRecord(old.substr(4096, 904))},
    };
    for (const Case& c : cases) {
        std::string stream = Encode(c.oldContent, c.newContent, kBlock);
        EXPECT_EQ(c.expected, stream) << c.name << ":" << Describe(stream) << " instead of" << Describe(c.expected);
    }
}

TEST(VelmorServerDataTest, LongRunIsCutAboveOneMebibyte)
{
    const int kBlock = 4096;
    std::string old = RandomBytes(300 * kBlock, 21);
    std::string changed = old;
    for (int i = 0; i < kBlock; ++i) {
        // Inverting every byte of block 0 keeps it from matching, so the run starts at block 1. A
        // run ending at 257 spans exactly 256 * 4096 = 1048576 bytes, which is not yet more than
        // the limit; 258 is the first end that exceeds it.
        changed[static_cast<size_t>(i)] = static_cast<char>(~changed[static_cast<size_t>(i)]);
    }
    std::vector<int> sizes;
    std::string stream = Encode(old, changed, kBlock, 65536, &sizes);
    // The run from block 1 is sent once it spans more than 1 MiB ((258 - 1) * 4096 > 1048576).
    std::string expected =
        HeaderRecord("HDR") + LiteralRecord(changed.substr(0, kBlock)) + MatchRecord(1, 258) + MatchRecord(259, 299);
    EXPECT_EQ(expected, stream);
    // The cut makes the body source hand over what it has at once.
    ASSERT_EQ(2u, sizes.size());
    // 8 bytes of header, 5 + 4096 of literal and 9 of match make 4118, far below the 65536 the
    // buffer could take. The second piece is the 9-byte record for blocks 259 to 299.
    EXPECT_EQ(static_cast<int>(HeaderRecord("HDR").size() + 5 + kBlock + 9), sizes[0]);
}

TEST(VelmorServerDataTest, EndOfTheFileSourceIsHonouredWhicheverWayItIsSaid)
{
    // A source ends with false or with true and 0 bytes (the disk's end-of-body signal). Ending
    // at the announced size gives the whole stream; ending early fails the body rather than
    // storing a shortened file, and never spins on the ended source.
    std::string old = RandomBytes(3 * 4096, 3);
    UpdateHashData hashes;
    std::string reply = BuildUpdateReply(old, 4096, 9, "k");
    ASSERT_TRUE(hashes.UpdateFromServerReply(reply.data(), static_cast<unsigned>(reply.size())));
    // The source holds the first delivered bytes of the stored content, while the announced size
    // is what the update is told to expect. Only the fourth case has them equal, at 3 * 4096 =
    // 12288, and there the whole file matches as blocks 0-2.
    struct Case {
        bool endAnswer;
        int piece;
        size_t delivered;
        int64_t announced;
    };
    const Case cases[] = {
        {false, 1 << 20, 5000, 9000}, {true, 1 << 20, 5000, 9000}, {true, 1000, 5000, 9000},
        {true, 1000, 12288, 12288},   {true, 1 << 20, 0, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("endAnswer " + std::to_string(c.endAnswer) + ", piece " + std::to_string(c.piece) +
                     ", delivered " + std::to_string(c.delivered) + " of " + std::to_string(c.announced));
        StringSource source(old.substr(0, c.delivered));
        source.endAnswer = c.endAnswer;
        source.piece = c.piece;
        UpdateFileInfo info(nullptr, &hashes, StringSource::Read, &source, c.announced);
        info.AddHeadersToOutgoingBuffer("HDR");
        std::string stream;
        // The first GetNextUpdateData call is inside the try as well, because a short source may
        // be noticed there or only while the body is read.
        try {
            bool flushed = false;
            VelmorServerRequest::GetNextUpdateData(info, true, flushed);
            char buffer[65536];
            int produced = 0;
            while (VelmorServerRequest::ReadUpdateBody(buffer, &produced, sizeof(buffer), &info) && produced > 0) {
                stream.append(buffer, static_cast<size_t>(produced));
            }
            // Reached only when nothing was thrown, so a short source that ends the body quietly
            // fails here. The handler checks the reverse: an exception is acceptable only when
            // fewer bytes were delivered than announced.
            EXPECT_EQ(static_cast<int64_t>(c.delivered), c.announced) << "a short file must not end the body";
            EXPECT_EQ(HeaderRecord("HDR") + MatchRecord(0, 2), stream);
        } catch (const CVException& e) {
            EXPECT_EQ(xInsufficientData, e.code) << e.errorDetails.GetString();
            EXPECT_LT(static_cast<int64_t>(c.delivered), c.announced);
        }
    }
}

TEST(VelmorServerDataTest, ResumeInfoReplies)
{
    ServerResumeData data;
    VelmorServerRequest::ReadResumeReply(
        "<resumeinfo><crypttype>2</crypttype><cryptsalt>abc</cryptsalt><resumeoffset>5000000000</resumeoffset>"
        "<currenthash>0123456789abcdef0123456789abcdef</currenthash></resumeinfo>",
        data);
    // The offset is larger than 32 bits can hold, so a narrower conversion on the way would show.
    EXPECT_EQ(5000000000LL, data.m_ResumeOffset);
    EXPECT_EQ(CStr("2"), data.m_CryptData.m_CryptType);
    EXPECT_EQ(CStr("abc"), data.m_CryptData.m_CryptSalt);
    EXPECT_EQ(CStr("0123456789abcdef0123456789abcdef"), data.m_CurrentHash);

    ServerResumeData empty;
    // A value left from before makes the reset visible: an empty reply is no error and means
    // starting at 0.
    empty.m_ResumeOffset = 77;
    VelmorServerRequest::ReadResumeReply("", empty);
    EXPECT_EQ(0, empty.m_ResumeOffset);

    // Missing children leave their fields alone; the offset starts from 0.
    ServerResumeData partial;
    partial.m_ResumeOffset = 77;
    VelmorServerRequest::ReadResumeReply("<ResumeInfo><cryptsalt>s</cryptsalt></ResumeInfo>", partial);
    EXPECT_EQ(0, partial.m_ResumeOffset);
    EXPECT_EQ(CStr("s"), partial.m_CryptData.m_CryptSalt);

    // Unclosed XML is a parse failure, while well-formed XML with another root counts as a missing
    // offset. A proper root without the offset child, as in the partial case above, is accepted.
    // The reply text must appear in the error details.
    const struct {
        const char* reply;
        CVExceptionCode code;
    } failures[] = {{"<resumeinfo>", xXMLParseFailed}, {"<other/>", xMissingResumeOffset}};
    for (const auto& failure : failures) {
        ServerResumeData any;
        try {
            VelmorServerRequest::ReadResumeReply(failure.reply, any);
            ADD_FAILURE() << failure.reply;
        } catch (const CVException& e) {
            EXPECT_EQ(failure.code, e.code) << failure.reply;
            EXPECT_NE(std::string::npos, std::string(e.errorDetails).find(failure.reply));
        }
    }
}

TEST(VelmorServerDataTest, ResumedPrefixIsCheckedAgainstTheServerHash)
{
    std::string file = RandomBytes(100000, 5);
    std::string prefixHash = cloud_test::MD5Hex(file.substr(0, 40000));
    struct Case {
        const char* name;
        int64_t skip;
        std::string hash;
        std::string content;
        // The second case alters byte 39999, the last one inside the prefix, and still passes
        // because an empty hash turns the comparison off. The last case ends at 30000 bytes,
        // before the prefix is complete, and must be reported as too little data, not as a
        // mismatch.
        CVExceptionCode expected;  // xFailed: no failure
    } cases[] = {
        {"matching prefix", 40000, prefixHash, file, xFailed},
        {"no hash: not checked", 40000, "", file.substr(0, 39999) + "x" + file.substr(40000), xFailed},
        {"different prefix", 40000, prefixHash, "x" + file.substr(1), xResumeDataMismatch},
        {"file shorter than the prefix", 40000, prefixHash, file.substr(0, 30000), xInsufficientData},
    };
    for (const Case& c : cases) {
        StringSource source(c.content);
        ResumeFileInfo info("HEAD", StringSource::Read, &source, c.skip, c.hash.c_str());
        CVExceptionCode got = xFailed;
        try {
            info.SkipAndCheckPrefix();
        } catch (const CVException& e) {
            got = e.code;
        }
        EXPECT_EQ(c.expected, got) << c.name;
        if (got == xFailed) {
            // After a successful check the source must stand exactly at the skip offset, so that
            // the next read starts with the first byte after the prefix. This holds without a hash
            // too: the prefix is still passed over.
            EXPECT_EQ(static_cast<int64_t>(c.skip), static_cast<int64_t>(source.position)) << c.name;
        }
    }
}
