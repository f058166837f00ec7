// The relay server's answers (update info, resume info), the checksums of the block-level
// update, and the buffers of the update and resume streams. The formats are drawn in
// VelmorServerData.h.
#include "VelmorServerData.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

namespace {

// Each byte is widened to unsigned before its shift, so a first byte of 0x80 or more does not
// reach a sign bit. The bytes 00 00 01 02 give 258.
uint32_t ReadBigEndian32(const unsigned char* bytes)
{
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void AppendBigEndian32(CStr& out, uint32_t value)
{
    char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                     static_cast<char>(value)};
    // The explicit length matters because small values contain zero bytes, which would end a C
    // string.
    out.CoreAddChars(bytes, 4);
}

// Decimal texts of the replies; false when the text is not wholly a number of the type.
bool ParseInt64(const char* text, int64_t& value)
{
    // strtoll would read an empty text as 0 with nothing left over, so it has to be refused
    // beforehand.
    if (*text == 0) {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    long long parsed = strtoll(text, &end, 10);
    // Text left over after the digits, as in "12x", fails here. The output is written on success
    // only, and the callers count on that to keep their defaults.
    if (errno != 0 || *end != 0) {
        return false;
    }
    value = parsed;
    return true;
}

bool ParseInt32(const char* text, int32_t& value)
{
    int64_t wide = 0;
    if (!ParseInt64(text, wide) || wide < INT32_MIN || wide > INT32_MAX) {
        return false;
    }
    value = static_cast<int32_t>(wide);
    return true;
}

bool ParseUInt32(const char* text, uint32_t& value)
{
    int64_t wide = 0;
    // The range is tested on the wide value, so 4294967296 is refused instead of wrapping to 0.
    if (!ParseInt64(text, wide) || wide < 0 || wide > UINT32_MAX) {
        return false;
    }
    value = static_cast<uint32_t>(wide);
    return true;
}

// The root of a relay answer when it is the element `name` (any case), else null.
VXMLElement* AnswerRoot(const VXMLDoc& document, const char* name)
{
    VXMLElement* root = document.GetRootElement();
    if (root == nullptr || CStr(root->name.GetString()).CompareNoCase(name) != 0) {
        return nullptr;
    }
    return root;
}

// Reads the encryption fields both answers carry; false for any other element.
bool ReadCryptField(const VXMLElement& child, const char* text, _ServerCryptData& crypt)
{
    if (child.name == "crypttype") {
        crypt.m_CryptType = text;
    } else if (child.name == "cryptsalt") {
        crypt.m_CryptSalt = text;
    } else {
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Checksums

uint32_t ComputeWeakChecksum(const unsigned char* data, int length)
{
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    for (int i = 0; i < length; ++i) {
        // Bytes count as signed: 0xFF adds -1.
        s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(data[i])));
        s2 += s1;
    }
    return ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF);
}

// Moves the window one byte on without summing it again; length is the window's size before the
// move. From 1, 2, 3 (0x000A0006), dropping 1 and taking in 4 gives s1 = 6 - 1 + 4 = 9 and s2 = 10
// - 3 * 1 + 9 = 16, which is the checksum of 2, 3, 4. With hasIn false the window shrinks by one
// byte, as at the end of the data, and the next call must pass the smaller length.
uint32_t RollWeakChecksum(uint32_t checksum, int length, unsigned char out, bool hasIn, unsigned char in)
{
    uint32_t s1 = checksum & 0xFFFF;
    uint32_t s2 = checksum >> 16;
    uint32_t leaving = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(out)));
    s1 -= leaving;
    // The leaving byte was part of every running sum of the window, hence length times. Unsigned
    // wrap-around keeps the low 16 bits right even when the subtraction goes below zero.
    s2 -= static_cast<uint32_t>(length) * leaving;
    if (hasIn) {
        s1 += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(in)));
        s2 += s1;
    }
    return ((s2 & 0xFFFF) << 16) | (s1 & 0xFFFF);
}

// ---------------------------------------------------------------------------------------------
// ServerResumeData

bool ServerResumeData::UpdateFromServerXML(const VXMLDoc& document)
{
    VXMLElement* root = AnswerRoot(document, "resumeinfo");
    if (root == nullptr) {
        return false;
    }
    for (VXMLElement* child = root->children.BeginIteration(); child != nullptr;
         child = root->children.NextItem(child)) {
        const char* text = child->GetData();
        // An empty element is treated as absent, and its field keeps the value it had.
        if (*text == 0) {
            continue;
        }
        if (ReadCryptField(*child, text, m_CryptData)) {
            continue;
        }
        if (child->name == "resumeoffset") {
            int64_t offset = 0;
            // An offset that does not parse leaves m_ResumeOffset alone and does not fail the
            // call; the result tells only whether the root element was the expected one.
            if (ParseInt64(text, offset)) {
                m_ResumeOffset = offset;
            }
        } else if (child->name == "currenthash") {
            m_CurrentHash = text;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// UpdateHashData

UpdateHashData::UpdateHashData()
{
    // Empty buckets make GetChecksumMatch return null until a table has been read.
    memset(m_Buckets, 0, sizeof(m_Buckets));
}

UpdateHashData::~UpdateHashData()
{
    delete[] m_Blocks;
}

// The leading length counts its own four bytes. With a value of 304, the XML is the 300 bytes from
// offset 4 and the block table starts at offset 304.
bool UpdateHashData::UpdateFromServerReply(const char* reply, unsigned length)
{
    if (length < 4) {
        return false;
    }
    uint32_t headerLength = ReadBigEndian32(reinterpret_cast<const unsigned char*>(reply));
    // The lower bound keeps headerLength - 4 from wrapping to a huge unsigned count, the upper one
    // keeps both parts inside the reply.
    if (headerLength < 4 || headerLength > length) {
        return false;
    }
    CStr xml;
    xml.CoreAddChars(reply + 4, headerLength - 4);
    VXMLDoc document;
    if (!document.ParseDocument(xml, false)) {
        VELMOR_DEBUG_PRINT(4, "Relay update info does not parse: %s", document.GetErrorString());
        return false;
    }
    return UpdateFromServerXML(document, reply + headerLength, length - headerLength);
}

bool UpdateHashData::UpdateFromServerXML(const VXMLDoc& document, const char* table, unsigned tableLength)
{
    VXMLElement* root = AnswerRoot(document, "updateinfo");
    if (root == nullptr) {
        return false;
    }
    // -1 marks a number as not received. Resetting all four stops values of an earlier answer from
    // filling gaps in this one.
    m_FileSize = -1;
    m_BlockSize = -1;
    m_NumBlocks = -1;
    m_HashSize = -1;
    for (VXMLElement* child = root->children.BeginIteration(); child != nullptr;
         child = root->children.NextItem(child)) {
        const char* text = child->GetData();
        if (*text == 0) {
            continue;
        }
        if (ReadCryptField(*child, text, m_CryptData)) {
            continue;
        }
        // A number that does not read leaves its field at -1, which refuses the update.
        if (child->name == "filesize") {
            ParseInt64(text, m_FileSize);
        } else if (child->name == "blocksize") {
            ParseInt32(text, m_BlockSize);
        } else if (child->name == "numblocks") {
            ParseInt32(text, m_NumBlocks);
        } else if (child->name == "hashsize") {
            ParseInt32(text, m_HashSize);
        } else if (child->name == "hashseed") {
            uint32_t seed = 0;
            if (ParseUInt32(text, seed)) {
                // The seed arrives as a decimal number but is hashed as four bytes, most
                // significant first: 258 becomes 00 00 01 02. Another order would make every
                // strong hash comparison in VerifyChecksumMatch fail.
                m_HashSeed[0] = static_cast<unsigned char>(seed >> 24);
                m_HashSeed[1] = static_cast<unsigned char>(seed >> 16);
                m_HashSeed[2] = static_cast<unsigned char>(seed >> 8);
                m_HashSeed[3] = static_cast<unsigned char>(seed);
            }
        } else if (child->name == "updatekey") {
            m_UpdateKey = text;
        }
    }
    if (m_FileSize == -1 || m_BlockSize == -1 || m_NumBlocks == -1 || m_HashSize == -1) {
        return false;
    }
    // Values the server should never send: the encoder keeps two blocks in memory, and a strong
    // hash of 0 bytes would let a weak checksum alone decide that a block is unchanged.
    if (m_BlockSize <= 0 || m_BlockSize > kMaxBlockSize || m_NumBlocks < 0 || m_HashSize < 1 || m_HashSize > 16 ||
        m_FileSize < 0) {
        VELMOR_DEBUG_PRINT(4, "Relay update info unusable: blocksize=%d, numblocks=%d, hashsize=%d", m_BlockSize,
                           m_NumBlocks, m_HashSize);
        return false;
    }
    const unsigned entrySize = static_cast<unsigned>(m_HashSize) + 4;
    // Ties the announced block count to the bytes that really arrived, before anything is
    // allocated from it. With 16-byte hashes an entry takes 20 bytes, so 3 blocks need a table of
    // 60 to 79 bytes; an incomplete entry at the end is tolerated and not copied.
    if (tableLength / entrySize != static_cast<unsigned>(m_NumBlocks)) {
        return false;
    }
    m_BlockTable = "";
    m_BlockTable.CoreAddChars(table, static_cast<unsigned>(m_NumBlocks) * entrySize);

    memset(m_Buckets, 0, sizeof(m_Buckets));
    delete[] m_Blocks;
    // One array holds all blocks and the chains only point into it, so a single delete[] frees
    // them. The trailing () clears the m_Next links, and a null link is what ends a chain.
    m_Blocks = new _BlockHash[m_NumBlocks > 0 ? m_NumBlocks : 1]();
    // Appending at each chain's end keeps every chain in increasing block order.
    std::vector<_BlockHash*> tails(kBucketCount, nullptr);
    unsigned char* entries = reinterpret_cast<unsigned char*>(m_BlockTable.GetString());
    for (int i = 0; i < m_NumBlocks; ++i) {
        unsigned char* entry = entries + static_cast<size_t>(i) * entrySize;
        uint32_t weak = ReadBigEndian32(entry);
        // The weak checksum is rewritten in place in the machine's byte order, so later lookups
        // can copy it out directly. From here on the table is no longer in wire format. memcpy is
        // used because an entry size such as 7 leaves entries unaligned.
        memcpy(entry, &weak, 4);
        // GetChecksumMatch picks its bucket with the same modulo; the two must change together.
        unsigned bucket = weak % kBucketCount;
        if (tails[bucket] == nullptr) {
            m_Buckets[bucket] = &m_Blocks[i];
        } else {
            tails[bucket]->m_Next = &m_Blocks[i];
        }
        tails[bucket] = &m_Blocks[i];
    }
    return true;
}

// An entry is the 4-byte weak checksum followed by m_HashSize bytes of strong hash. With 16-byte
// hashes block 2 starts at offset 40 and its strong hash at 44. The block must belong to this
// object's m_Blocks.
const unsigned char* UpdateHashData::EntryOf(const _BlockHash* block) const
{
    size_t index = static_cast<size_t>(GetBlockIndex(block));
    return reinterpret_cast<const unsigned char*>(m_BlockTable.GetString()) +
           index * (static_cast<size_t>(m_HashSize) + 4);
}

uint32_t UpdateHashData::GetStoredWeakChecksum(const _BlockHash* block) const
{
    uint32_t weak = 0;
    memcpy(&weak, EntryOf(block), 4);
    return weak;
}

// Pass null for the first candidate and the previous result for the next one; null ends the
// search. A bucket mixes different checksums that share a remainder, so the full value is compared
// at each step. Candidates come in increasing block order.
_BlockHash* UpdateHashData::GetChecksumMatch(uint32_t weak, _BlockHash* after) const
{
    _BlockHash* candidate = after != nullptr ? after->m_Next : m_Buckets[weak % kBucketCount];
    while (candidate != nullptr && GetStoredWeakChecksum(candidate) != weak) {
        candidate = candidate->m_Next;
    }
    return candidate;
}

bool UpdateHashData::CheckChecksumMatch(const _BlockHash* block, uint32_t weak) const
{
    return GetStoredWeakChecksum(block) == weak;
}

// Settles a weak match by digesting the seed and then the data, and comparing the first m_HashSize
// of the 16 digest bytes. m_Digest is a shared member reset on each call, so two threads must not
// verify on the same object at once.
bool UpdateHashData::VerifyChecksumMatch(const _BlockHash* block, const unsigned char* data, int length)
{
    unsigned char digest[16];
    m_Digest.Reset();
    m_Digest.UpdateHash(m_HashSeed, 4);
    m_Digest.UpdateHash(data, static_cast<unsigned>(length));
    m_Digest.FinalizeHash(digest);
    return memcmp(digest, EntryOf(block) + 4, static_cast<size_t>(m_HashSize)) == 0;
}

_BlockHash* UpdateHashData::GetBlockByIndex(int index) const
{
    // Null past the end lets a caller ask for the block after the last one without testing the
    // count.
    if (index < 0 || index >= m_NumBlocks) {
        return nullptr;
    }
    return &m_Blocks[index];
}

int UpdateHashData::GetBlockLength(const _BlockHash* block) const
{
    // Only the last block can be short. A file of 2500 bytes in blocks of 1000 ends with one of
    // 500; a file of 2000 has remainder 0, and its last block is full.
    if (GetBlockIndex(block) == m_NumBlocks - 1) {
        int64_t remainder = m_FileSize % m_BlockSize;
        if (remainder != 0) {
            return static_cast<int>(remainder);
        }
    }
    return m_BlockSize;
}

// ---------------------------------------------------------------------------------------------
// UpdateFileInfo

UpdateFileInfo::UpdateFileInfo(VelmorServerRequest* owner, UpdateHashData* updateInfo, ServerDataReadCallback read,
                               void* readContext, int64_t fileSize)
    : m_Owner(owner), m_UpdateInfo(updateInfo), m_Read(read), m_ReadContext(readContext), m_BytesLeft(fileSize)
{
    // updateInfo must already hold an accepted answer, since its block size is used here, and it
    // must outlive this object, which keeps the pointer.
    m_Incoming.Buffer(2 * static_cast<unsigned>(updateInfo->m_BlockSize));
    m_Outgoing.Buffer(2 * static_cast<unsigned>(updateInfo->m_BlockSize));
}

// Tops the buffer up to two blocks behind the bytes it still holds. With blocks of 1000 and 700
// bytes held it asks for 1300, or for 400 if that is all the file has left. The result tells
// whether the buffer has data, not whether this call read some, so it stays true after the end of
// the file until the buffer is drained.
bool UpdateFileInfo::FillIncomingBuffer()
{
    if (m_BytesLeft <= 0 || m_SourceEnded) {
        return m_Incoming.NotEmpty();
    }
    const int64_t blockSize = m_UpdateInfo->m_BlockSize;
    int64_t wanted = 2 * blockSize - m_Incoming.GetLength();
    if (wanted > m_BytesLeft) {
        wanted = m_BytesLeft;
    }
    // The file has bytes left at this point, so this is reached when the buffer already holds two
    // blocks.
    if (wanted <= 0) {
        VELMOR_DEBUG_PRINT(4,
                           "In UpdateFileInfo::FillIncomingBuffer() setting wantedBytes=0, with blocksize=%d, "
                           "incomingBuffer.GetLength()=%d, fileBytesLeft=%d",
                           static_cast<int>(blockSize), static_cast<int>(m_Incoming.GetLength()),
                           static_cast<int>(m_BytesLeft));
        return m_Incoming.NotEmpty();
    }
    std::vector<char> piece(static_cast<size_t>(wanted));
    // The source may deliver less than was asked for, so reading goes on until the buffer is full
    // or the source ends.
    while (wanted > 0) {
        int count = 0;
        // A refusal and "true with 0 bytes" (the end-of-body signal of the disk's sources) both
        // end the file: asking again would spin on a source that has nothing more.
        if (!m_Read(piece.data(), &count, static_cast<int>(wanted), m_ReadContext) || count == 0) {
            m_SourceEnded = true;
            break;
        }
        // Checked before the bytes are used: a larger count would read past piece, and a negative
        // one would turn into a huge unsigned length.
        if (count < 0 || count > wanted) {
            CV_THROW_FORMAT(xAssertFailed, "The file source delivered %d bytes where %d were wanted", count,
                            static_cast<int>(wanted));
        }
        m_Incoming.CoreAddChars(piece.data(), static_cast<unsigned>(count));
        // Each byte enters the digest once, as it is read and in file order, whether it is later
        // sent as a literal or as a match.
        m_FileDigest.UpdateHash(piece.data(), static_cast<unsigned>(count));
        wanted -= count;
        m_BytesLeft -= count;
    }
    return m_Incoming.NotEmpty();
}

// A record is a type byte, a big-endian length and the text, so a text of 5 characters takes 10
// bytes. The types used here are 0 for literals, 1 for matches and 2 for headers.
void UpdateFileInfo::AddHeadersToOutgoingBuffer(const CStr& text)
{
    m_Outgoing.AddChar(2);
    AppendBigEndian32(m_Outgoing, text.GetLength());
    m_Outgoing.CoreAddChars(text.GetString(), text.GetLength());
}

void UpdateFileInfo::AddLiteralToOutgoingBuffer(const char* data, unsigned length)
{
    m_Outgoing.AddChar(0);
    AppendBigEndian32(m_Outgoing, length);
    m_Outgoing.CoreAddChars(data, length);
}

void UpdateFileInfo::AddMatchToOutgoingBuffer()
{
    // -1 means that no run is open. The run is cleared once written, so a second call without a
    // new run trips this assertion.
    CV_ASSERT(m_RunStart >= 0 && m_RunEnd >= 0);
    m_Outgoing.AddChar(1);
    AppendBigEndian32(m_Outgoing, static_cast<uint32_t>(m_RunStart));
    AppendBigEndian32(m_Outgoing, static_cast<uint32_t>(m_RunEnd));
    m_RunStart = -1;
    m_RunEnd = -1;
}

// ---------------------------------------------------------------------------------------------
// ResumeFileInfo

ResumeFileInfo::ResumeFileInfo(const CStr& header, ServerDataReadCallback read, void* readContext, int64_t skip,
                               const CStr& expectedHash)
    : m_PendingOutput(header), m_Read(read), m_ReadContext(readContext), m_BytesToSkip(skip),
      m_ExpectedHash(expectedHash)
{
}

// Reads the bytes the server already has without sending them. They feed two digests: m_FileDigest
// stays open for the rest of the file, while m_PrefixDigest is finalized here for the comparison.
void ResumeFileInfo::SkipAndCheckPrefix()
{
    const int kPiece = 16384;
    std::vector<char> work(kPiece);
    while (m_BytesToSkip > 0) {
        // A skip of 40000 bytes is read as 16384, 16384 and 7232, if the source fills each
        // request.
        int wanted = m_BytesToSkip < kPiece ? static_cast<int>(m_BytesToSkip) : kPiece;
        int count = 0;
        // Unlike in FillIncomingBuffer, a source that ends early is an error here: the local file
        // is then shorter than the part to be skipped.
        if (!m_Read(work.data(), &count, wanted, m_ReadContext) || count <= 0 || count > wanted) {
            CV_THROW(xInsufficientData, "Insufficient resume discard data");
        }
        m_FileDigest.UpdateHash(work.data(), static_cast<unsigned>(count));
        m_PrefixDigest.UpdateHash(work.data(), static_cast<unsigned>(count));
        m_BytesToSkip -= count;
    }
    // An empty expected hash turns the comparison off; the bytes have still been skipped and
    // digested.
    if (m_ExpectedHash.NotEmpty()) {
        unsigned char digest[16];
        FinalizeHashCopy(digest);
        CStr hex = GetHexString(digest, 16);
        if (hex != m_ExpectedHash) {
            CV_THROW(xResumeDataMismatch, "Local file different from server resume data");
        }
    }
}

// Finalizes the parallel prefix digest, not m_FileDigest, which must go on taking data after the
// check.
void ResumeFileInfo::FinalizeHashCopy(unsigned char digest[16])
{
    m_PrefixDigest.FinalizeHash(digest);
}
