// The relay server's description of what it already holds, and the client-side state of the two
// streams built on it: the block table of a stored object with the delta encoder's buffers
// (block-level update), and an interrupted upload with the check of the prefix the server
// already has (resumed upload). The disk layer reads the crypt records to continue an object's
// key stream or to skip what the server already has.
//
// Not here: the HTTP exchanges that fetch these answers and send the streams, and the encoding
// pass itself (VelmorServerRequest.h); the texts embedded in the streams (the flavours).
//
// Reply of "/velmortools/startupdate" (read by UpdateHashData::UpdateFromServerReply):
//
//   +------------------+-------------------------------+---------------------------------+
//   | L: uint32 BE     | L - 4 bytes of XML            | block table                     |
//   | (counts itself)  | <updateinfo> crypttype,       | numblocks entries, each:        |
//   |                  | cryptsalt, filesize,          |   weak checksum: uint32 BE      |
//   |                  | blocksize, numblocks,         |   hashsize bytes of            |
//   |                  | hashsize, hashseed, updatekey |   MD5(seed BE + block bytes)    |
//   +------------------+-------------------------------+---------------------------------+
//
// Reply of "/velmortools/startresume": <resumeinfo> with crypttype, cryptsalt, resumeoffset,
// currenthash (hex MD5 of the bytes the server holds).
//
// Update stream (body of the update PUT), all integers big-endian, no end record:
//
//   2, uint32 n, n bytes   header text; first record, exactly once
//   0, uint32 n, n bytes   literal: the next n bytes of the new content
//   1, uint32 a, uint32 b  match run: the stored object's blocks a to b, both included
//
// Weak checksum of a window c[0..n-1], bytes taken as signed 8-bit values:
//   s1 = sum c[i], s2 = sum (n - i) c[i], checksum = (s2 mod 2^16) << 16 | (s1 mod 2^16).
//
// Threads: each record and stream state belongs to the one operation that uses it.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VelmorSecurityUtil.h"

class VXMLDoc;
class VelmorServerRequest;

// The caller's source of file content: stores up to wanted bytes in buffer and their number in
// *count; false, or true with 0 bytes (the end-of-body signal of the disk's sources), when it
// can deliver no more. Either answer ends the file: the source is not asked again.
typedef bool (*ServerDataReadCallback)(char* buffer, int* count, int wanted, void* context);

// The cipher and salt of an existing object or partial upload, as the relay server reports
// them ("crypttype", "cryptsalt"); both empty when it reports none.
struct _ServerCryptData {
    CStr m_CryptType;
    CStr m_CryptSalt;
};

// An interrupted upload as the relay server holds it: m_ResumeOffset bytes whose MD5 is
// m_CurrentHash (hex). An offset of 0 means there is nothing to resume.
class ServerResumeData {
public:
    // Loads the children of the root "resumeinfo" that carry a text; missing ones leave their
    // fields unchanged. False only when the root is missing.
    bool UpdateFromServerXML(const VXMLDoc& document);

    _ServerCryptData m_CryptData;
    CStr m_CurrentHash;
    int64_t m_ResumeOffset = 0;
};

// The weak checksum of length bytes (file comment).
uint32_t ComputeWeakChecksum(const unsigned char* data, int length);
// Moves the window of length `length` whose first byte was `out` one byte on: with `hasIn`
// the new byte `in` enters (same length), without it the window shrinks by one.
uint32_t RollWeakChecksum(uint32_t checksum, int length, unsigned char out, bool hasIn, unsigned char in);

// One block of the stored object: only the link to the next block of the same bucket chain.
// A block's index is its position in UpdateHashData's link array.
struct _BlockHash {
    _BlockHash* m_Next;
};

// The relay server's block table of a stored object, for one block-level update.
class UpdateHashData {
public:
    static const int kBucketCount = 1009;
    // Block sizes above this are refused: the encoder keeps two blocks in memory.
    static const int kMaxBlockSize = 64 * 1024 * 1024;

    UpdateHashData();
    ~UpdateHashData();
    UpdateHashData(const UpdateHashData&) = delete;
    UpdateHashData& operator=(const UpdateHashData&) = delete;

    // The whole reply body of the update start: length prefix, XML, block table. False when it
    // is short, its XML does not parse or the update info is unusable.
    bool UpdateFromServerReply(const char* reply, unsigned length);
    // Loads the update info from the parsed XML and the block table from table. False when the
    // update cannot go ahead: a field missing, sizes that do not fit, a table of another length.
    bool UpdateFromServerXML(const VXMLDoc& document, const char* table, unsigned tableLength);

    // The next block after `after` in its chain (or the first of the chain of weak mod 1009)
    // whose stored weak checksum equals weak; null when none.
    _BlockHash* GetChecksumMatch(uint32_t weak, _BlockHash* after) const;
    bool CheckChecksumMatch(const _BlockHash* block, uint32_t weak) const;
    // Whether the seeded MD5 of data matches the block's strong hash.
    bool VerifyChecksumMatch(const _BlockHash* block, const unsigned char* data, int length);
    // Null when index is outside 0 to block count - 1.
    _BlockHash* GetBlockByIndex(int index) const;
    int GetBlockIndex(const _BlockHash* block) const { return static_cast<int>(block - m_Blocks); }
    // The block size, the last block's remainder for the last block.
    int GetBlockLength(const _BlockHash* block) const;
    uint32_t GetStoredWeakChecksum(const _BlockHash* block) const;

    // Entries of hashsize + 4 bytes; weak checksums in host order once loaded.
    CStr m_BlockTable;
    CStr m_UpdateKey;
    int64_t m_FileSize = -1;
    int32_t m_BlockSize = -1;
    int32_t m_NumBlocks = -1;
    int32_t m_HashSize = -1;
    unsigned char m_HashSeed[4] = {0, 0, 0, 0};
    _ServerCryptData m_CryptData;
    // Owned; m_NumBlocks entries.
    _BlockHash* m_Blocks = nullptr;
    _BlockHash* m_Buckets[kBucketCount];

private:
    const unsigned char* EntryOf(const _BlockHash* block) const;

    MD5Helper m_Digest;
};

// The state of one update stream (one update PUT).
class UpdateFileInfo {
public:
    // The buffers are reserved at twice the update info's block size.
    UpdateFileInfo(VelmorServerRequest* owner, UpdateHashData* updateInfo, ServerDataReadCallback read,
                   void* readContext, int64_t fileSize);

    // Tops up the incoming buffer to twice the block size from the file; true when it holds data.
    bool FillIncomingBuffer();
    void AddHeadersToOutgoingBuffer(const CStr& text);
    void AddLiteralToOutgoingBuffer(const char* data, unsigned length);
    // Emits the pending run and clears it; both ends must be set.
    void AddMatchToOutgoingBuffer();
    bool RunPending() const { return m_RunStart >= 0; }
    void FinalizeFileHash(unsigned char digest[16]) { m_FileDigest.FinalizeHash(digest); }

    VelmorServerRequest* m_Owner;
    UpdateHashData* m_UpdateInfo;
    CStr m_Incoming;
    CStr m_Outgoing;
    MD5Helper m_FileDigest;
    int32_t m_RunStart = -1;
    int32_t m_RunEnd = -1;
    ServerDataReadCallback m_Read;
    void* m_ReadContext;
    int64_t m_BytesLeft;
    // The source said it has no more data; it is not asked again.
    bool m_SourceEnded = false;
};

// The state of one resumed upload: the header block still to send, the prefix to skip and
// check, and the digest of the whole file.
class ResumeFileInfo {
public:
    ResumeFileInfo(const CStr& header, ServerDataReadCallback read, void* readContext, int64_t skip,
                   const CStr& expectedHash);

    // Reads and digests the prefix the server holds, then compares its MD5 with the expected
    // hash (when there is one): xInsufficientData when the file ends early,
    // xResumeDataMismatch when it differs.
    void SkipAndCheckPrefix();
    void UpdateFileHash(const void* data, unsigned length) { m_FileDigest.UpdateHash(data, length); }
    void FinalizeFileHash(unsigned char digest[16]) { m_FileDigest.FinalizeHash(digest); }
    // Finishes a copy of the digest while the running one goes on.
    void FinalizeHashCopy(unsigned char digest[16]);

    CStr m_PendingOutput;
    unsigned m_PendingSent = 0;
    ServerDataReadCallback m_Read;
    void* m_ReadContext;
    int64_t m_BytesToSkip;
    CStr m_ExpectedHash;
    MD5Helper m_FileDigest;
    // The digest has no copy: the prefix is fed to this second one as well, which
    // FinalizeHashCopy finishes.
    MD5Helper m_PrefixDigest;
};
