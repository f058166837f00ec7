// ChunkManager: turns the new blocks of a vault backup into chunk objects, and chunk objects
// back into blocks for a restore. One object per vault engine.
//
// Block record: the unit stored in a chunk object. A chunk object is its records one after the
// other in the order they were added: no chunk header, no padding, no trailer.
//
//     offset  width  field
//     0       1      flags: bit 0 (1) the data is zlib-compressed, bit 1 (2) the data is
//                    encrypted; the other bits are 0
//     1       16     IV, only when bit 1 is set: 16 random bytes drawn for this block
//     1 / 17  rest   the block's bytes, compressed when bit 0 is set, then encrypted when bit 1
//                    is set
//
// Compression is one zlib stream (RFC 1950: zlib header, deflate data, Adler-32 trailer), kept
// only when it is strictly shorter than the block. Records are written by libdeflate at
// kDefaultCompressionLevel unless SetCompressionLevel chose another of its levels 1-12; the level
// changes nothing for a reader, and any zlib stream reads back, those zlib itself wrote in
// earlier versions included. Encryption is AES-256 in counter mode through
// ActiveOperation::InitCrypt(key, salt, CryptAES256CTR), the key being the disk's encryption
// key and the salt the 32 lower-case hex digits of the MD5 digest of the 16 IV bytes; with an
// empty disk key nothing is encrypted and no IV is written. The vault database stores each
// record's offset in its chunk and its whole length (header plus data).
//
// Backup side. A chunk goes through these states:
//
//     current  --close-->  queued  --worker takes it-->  uploading  --stored-->  committed, released
//        (activeChunks)    (uploadQueue, activeChunks)   (uploadingChunks,        |
//                                                         activeChunks)           +--final failure--> released
//
// A chunk is committed to the vault database (its row, with the MD5 of its bytes, and its
// blocks' rows) only after its object has been stored, so a row never names an object that is
// not there. A failed or aborted chunk is released without a row; its object, if a write whose
// answer was lost stored it, is an object that no row names: never read, and overwritten
// whole if its number is ever written again. The
// producer blocks while 5 closed chunks wait. Each chunk is tried at most 6 times: 1 to 5 s
// apart, or, after a connection failure while the Internet cannot be reached, after a wait for
// the Internet (checked once a second) that counts as one of the 6. The first final failure is
// kept, sets the abort flag and surfaces through GetUploadException / WaitForUploadCompletion;
// later ones are dropped. With the abort flag set every queued chunk still passes a worker,
// fails at once and is released.
//
// Restore side. Chunks are downloaded (at most 21 attempts, 1 s apart or after the wait for the
// Internet) into cached files "<cache directory><vault GUID>-<chunk number>.chunk" holding the
// object's bytes as stored; the file of the chunk being read is held open and each block's
// record is read from it at its offset (a restore goes in folder order, so it moves between
// chunks about once per file, and a whole chunk reread each time costs more than the file's
// own bytes). The open file keeps reading after its name is deleted. A restore plans by chunk
// (BeginRestorePlan): it knows beforehand which chunks each file reads, so workers download
// every chunk once, in the order the run will read them and a bounded window ahead of it,
// while the files are written as their blocks arrive; a chunk's file stays on the local drive
// until the last file that reads it is done, however far apart its uses are. The plan also
// names the records the run will read: the worker that downloads a chunk decodes those
// (decrypts and inflates them) and caches the chunk decoded instead, its records' plain bytes
// one after the other, so that the reader only copies bytes into the files it writes. A record
// that does not decode fails only the reads of that record; a record the plan did not name is
// read from a fresh download of the chunk (see ReadBlockData). Which cached files hold decoded
// chunks, and where each record's plain bytes lie in them, is kept in memory only (the cache is
// emptied at the end of a restore). CleanOldestChunks
// trims a cache filled without a plan to max(50, chunks downloaded since the last trim) files,
// oldest first. The cache is emptied at the end of the restore.
//
// Parallel records. With encode threads set (the default: one per core the process may run
// on), AddBlock copies the block and hands it to the pool "BlockEncodeThreads", whose workers
// (batch threads, which do not preempt the operation thread) compress and encrypt blocks at
// the same time; the operation thread places finished records into chunks strictly
// in the order the blocks and the closing checks (CheckChunkFull) came, so chunks, records and
// chunk numbers are those a one-thread run makes. Until it is placed a block is found by
// FindBlockByHash among the pending ones; at most kMaxPendingBlocks wait, then the producer
// waits for the oldest. WaitForUploadCompletion places every pending block first; AbortUploads
// waits for the workers and drops them. A record's length is then known only once placed, so
// AddBlock answers 0 and the bytes reach the new-data counter when the record is placed.
//
// Threads: everything but the worker bodies is called on the vault engine's operation thread;
// 1 to `count` workers of the pool "ChunkUploadThreads" upload at the same time, each its own
// chunk. StartAbortUploads / StartAbortDownloads may be called from any thread. Waits go through
// ThreadSleepMs.
//
// Not here: the chunk objects' names and transfers (the online disk), the chunk model
// (ActiveChunk), the database rows (BackupDB), and which blocks are new (the caller).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ActiveChunk.h"
#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VThreadPool.h"
#include "VelmorLAS.h"
#include "VelmorList.h"

class BackupDB;
class CVException;
class ChunkManager;
class CorvaneBase;
struct HTTPDataReceivedContext;

// The context of one chunk transfer, handed to the data callbacks.
struct ChunkDataTransferHelper {
    ActiveChunk* chunkInProgress = nullptr;  // the chunk being sent (uploads)
    CStr received;                           // the bytes received so far (downloads)
    int32_t bytesTransferred = 0;            // bytes moved by the current attempt
    ChunkManager* chunkManager = nullptr;    // the owner: abort flag and counters
};

class ChunkManager {
public:
    // Record header bits and lengths.
    static const unsigned char kFlagCompressed = 1;
    static const unsigned char kFlagEncrypted = 2;
    static const int kIVLength = 16;
    static const int kPlainHeaderLength = 1;
    static const int kEncryptedHeaderLength = 1 + kIVLength;

    static const int kDefaultMinChunkSize = 768000;
    static const int kDefaultTargetChunkSize = 1048576;
    static const int kDefaultMaxChunkSize = 1572864;
    // The largest block the boundary function makes; the compression buffer is zlib's bound for it.
    static const int kLargestBlock = 1500000;
    // Block compression levels (libdeflate's: 1 fastest, 12 smallest). The default stores the
    // least of the levels that cost no more time than zlib's level 6, which earlier versions
    // used: on the benchmark corpus about 2 % fewer bytes of blocks at 1.5 times its speed; 10 to 12
    // save another 0.3 % at two to three times zlib 6's time per block.
    static constexpr int kLowestCompressionLevel = 1;
    static constexpr int kHighestCompressionLevel = 12;
    static constexpr int kDefaultCompressionLevel = 9;
    // The compression trial: slices of this length, for blocks of at least the minimum.
    static const int kCompressionTrialSlice = 4096;
    static const int kCompressionTrialMinimum = 4 * kCompressionTrialSlice;

    static const int kMaxQueuedChunks = 5;
    static const int kMaxPendingBlocks = 32;
    static const int kUploadAttempts = 6;
    static const int kDownloadAttempts = 21;
    static const int kRestoreCacheKeep = 50;
    static const unsigned int kUploadShutdownMs = 30000;

    // No thread runs yet. `backupDB` must outlive the object.
    explicit ChunkManager(BackupDB& backupDB);
    // Shuts the workers down as ShutdownUploadThreads does.
    ~ChunkManager();
    ChunkManager(const ChunkManager&) = delete;
    ChunkManager& operator=(const ChunkManager&) = delete;

    // Settings, made by the vault engine when a vault is opened. The disk is not owned.
    void SetCorvane(CorvaneBase* corvane) { disk = corvane; }
    void SetBackupGUID(const char* guid) { backupGUID = guid; }
    void SetLogBackupID(int id) { logBackupID = id; }
    void SetTargetChunkSize(int minimum, int target, int maximum);
    // Workers that compress and encrypt blocks; 0 does it all in AddBlock on the calling thread.
    // Only between runs (no block pending).
    void SetEncodeThreads(int count);
    int GetEncodeThreads() const { return encodeThreadCount; }
    // The level of block compression, kLowestCompressionLevel to kHighestCompressionLevel;
    // anything else is kDefaultCompressionLevel. Any level reads back alike. Only between runs.
    void SetCompressionLevel(int level);
    int GetCompressionLevel() const { return compressionLevel; }

    // ---- Backup side (operation thread)

    // Before a backup run's file phase, a cleanup or a restore: no chunk may be active
    // (xAssertFailed "activeChunks.Count() == 0"); clears the abort flag and the stored failure.
    void ResetState();
    // The id of a block with this hash in any active chunk, or -1.
    long FindBlockByHash(unsigned char* hash16);
    // Stores one new block as a record of the current chunk (closing it first when the block's
    // raw length would take it past the maximum); returns the record's length, or 0 when the
    // record is made by an encode worker (see Parallel records).
    int AddBlock(long blockID, char* data, int length, unsigned char* hash16);
    // After a block (nextLength: bytes still expected for the file; 0 at its end; negative counts
    // as the maximum chunk size): closes the current chunk when the closing rules say so.
    void CheckChunkFull(long nextLength);
    // Starts the worker pool (does nothing while it runs) / stops it, waiting at most 30 s.
    void StartUploadThreads(int count);
    void ShutdownUploadThreads();
    // Closes the current chunk, waits until every chunk is uploaded or released, then throws a
    // copy of the stored failure, if any.
    void WaitForUploadCompletion();
    // A copy of the stored failure (caller deletes), or null.
    CVException* GetUploadException();
    // Sets the abort flag. Any thread.
    void StartAbortUploads() { abortFlag = true; }
    // Sets the abort flag, waits until the workers have drained and releases the current chunk.
    void AbortUploads();

    // ---- Counters
    int64_t GetUploadCounter() const { return uploadCounter.load(); }
    void ClearUploadCounter() { uploadCounter = 0; }
    int64_t GetNewDataCounter() const { return newDataCounter.load(); }
    void ClearNewDataCounter() { newDataCounter = 0; }
    int64_t GetDownloadCounter() const { return downloadCounter.load(); }
    void ClearDownloadCounter() { downloadCounter = 0; }
    // The bytes downloaded since the last take, cleared in the same step (workers add to it).
    int64_t TakeDownloadCounter() { return downloadCounter.exchange(0); }
    void IncrementUploadCounter(long amount);
    void IncrementDownloadCounter(long amount);
    void IncrementNewDataCounter(long amount);

    // ---- Restore side (operation thread)

    // A record a planned restore will read: its chunk, offset and whole length (as the vault
    // database gives them).
    struct PlannedRecord {
        long chunkID = 0;
        int offset = 0;
        int length = 0;
    };

    // Makes sure the chunk's cached file exists, downloading it when needed.
    void EnsureDownloadedChunk(long chunkID);
    // The restore plan. `fileChunks` holds, for each file the run will restore in its order,
    // the distinct chunks it reads. Every chunk is downloaded once, by at most `parallel`
    // workers of the pool "ChunkDownloadThreads", in the order of first use and at most
    // `lookahead` chunks past the furthest one read so far; its cached file stays until the last
    // file that uses it is done (FinishPlannedUses), then it is deleted. The worker decodes the
    // chunk's `records` as it stores the chunk (a chunk with none named is cached as stored).
    // While a plan is active ReadBlockData waits for a planned chunk (throwing the download's
    // failure once: a later file that needs it downloads it itself) and downloads an unplanned
    // one itself. A new plan ends the one before.
    void BeginRestorePlan(const std::vector<std::vector<long>>& fileChunks, const std::vector<PlannedRecord>& records,
                          int parallel, size_t lookahead);
    // One planned file is done or passed over (its distinct chunks, as planned).
    void FinishPlannedUses(const std::vector<long>& chunkIDs);
    // Takes nothing more, waits for the downloads under way; the chunks they stored are then
    // cached chunks like any other (CleanAllDownloadedChunks calls it).
    void EndRestorePlan();
    // Distinct chunks of the active plan.
    size_t GetPlannedChunkCount();
    // The plain bytes of the record at `offset` with `length` bytes in that chunk (downloaded
    // already, or planned). From a decoded chunk: the bytes its worker made, or that worker's
    // failure to decode the record; a record the plan did not name is decoded here from a fresh
    // download of the chunk.
    CStr ReadBlockData(long chunkID, int offset, int length);
    // Trims the cache to max(50, chunks downloaded since the last trim) files.
    void CleanOldestChunks();
    // Deletes every cached file and closes the chunk file held open.
    void CleanAllDownloadedChunks();
    // Sets the abort flag. Any thread.
    void StartAbortDownloads() { abortFlag = true; }

    // ---- Steps, public for the tests and the engine's own use
    void DeleteLocalChunk(long chunkID);
    // Throws xInvalidFilename for a vault GUID that is empty or holds a "/".
    CStr GetLocalChunkPath(long chunkID);
    void SaveChunkLocally(long chunkID, CStr& data);
    // Writes the cached file (a download worker may call it: it touches no shared state).
    void StoreChunkFile(long chunkID, const CStr& data);
    void StoreChunkFile(long chunkID, const char* data, size_t length);
    // Whether the chunk's cached file holds the decoded records of a plan (tests).
    bool IsChunkCachedDecoded(long chunkID) const { return decodedChunks.count(chunkID) != 0; }
    // Opens the chunk's cached file for ReadBlockData, closing the one held before.
    void ActivateRestorationChunk(long chunkID);
    // Closes the chunk file held open, if any: the next read opens its file again.
    void ForgetRestorationChunk();
    // Turns a record into the block's plain bytes, in place.
    void StripDecryptUncompress(CStr& record);
    // Appends the plain bytes of the record `record` (`length` bytes, header included) to
    // `plain`; `key` is the disk's encryption key. Any thread. xInvalidBlockData for a record
    // that does not decode; `plain` then keeps only what it held before.
    void DecodeRecord(const char* record, int length, const CStr& key, std::string& plain);
    // One zlib stream at the object's level, in one call on this thread's compressor; the
    // compressed length, or -1 when it does not fit `maximum`. Any thread.
    int CompressBlock(const char* data, int length, char* output, int maximum);
    // False when a fast trial on three slices of the block does not shrink them: the block is
    // then stored raw without a full attempt. Blocks under kCompressionTrialMinimum always pass.
    // Any thread.
    static bool MayShrink(const char* data, int length);
    // Full compression attempts made by AddBlock so far.
    int64_t GetCompressionAttempts() const { return compressionAttempts.load(); }
    // The inflated length; xInvalidBlockData when the stream does not end within `maximum`.
    // Any thread (its own decompressor).
    int DecompressBlock(const char* data, int length, char* output, int maximum);
    void AllocateNewChunk();
    void QueueCurrentChunkForUpload();
    void CommitChunk(ActiveChunk* chunk);
    void ReleaseChunk(ActiveChunk* chunk);
    // Clears a chunk already off every list and gives it back to the pool.
    void RecycleChunk(ActiveChunk* chunk);
    // The body of every worker of "ChunkUploadThreads".
    void UploadThread();
    // Stores `failure` (taking it) when none is stored and sets the abort flag; else deletes it.
    void SetUploadException(CVException* failure);

    bool IsAborted() const { return abortFlag.load(); }
    // The size of the chunk being filled, or -1 when there is none.
    int32_t GetCurrentChunkSize() const { return currentChunk != nullptr ? currentChunk->CurrentSize() : -1; }
    int GetActiveChunkCount() const { return activeChunks.Count(); }
    int GetQueuedChunkCount() const { return uploadQueue.Count(); }
    const std::vector<int64_t>& GetDownloadedChunks() const { return downloadedChunks; }
    const std::vector<int64_t>& GetRecentChunks() const { return recentChunks; }
    // Instead of CleanOldestChunks when every cached chunk is kept for the rest of the run.
    void ClearRecentChunks() { recentChunks.clear(); }

    // Tests only: the Internet checks used by the transfer retries (null puts the process-wide
    // check back): `isOnlineNow` checks at once, `isOnline` may answer from the cache.
    void SetOnlineQueriesForTesting(std::function<bool()> isOnlineNow, std::function<bool()> isOnline);

    // The data callbacks of the transfers (context: a ChunkDataTransferHelper).
    static bool OnChunkDataUpload(char* buffer, int* length, int maximum, void* context);
    static void OnChunkDataDownload(const char* data, int length, const HTTPDataReceivedContext& context);

private:
    // A block waiting for its record, or a closing check waiting for the blocks before it.
    struct PendingStep {
        bool isCheck = false;
        long nextLength = 0;  // a check's argument
        long blockID = 0;
        int rawLength = 0;
        unsigned char hash[16] = {0};
        std::string raw;     // the block's bytes; freed once encoded
        std::string key;     // the disk's encryption key, or empty
        int level = 0;       // the compression level
        std::string record;  // header and stored bytes, made by a worker
        int headerLength = 0;
        bool done = false;                     // under encodeLock
        std::unique_ptr<CVException> failure;  // set by the worker instead of the record
    };
    // Where one record's plain bytes lie in a decoded chunk's cached file, or why it has none.
    struct DecodedRecord {
        int length = 0;  // the record's whole length, as planned
        int64_t plainOffset = 0;
        int plainLength = 0;
        std::shared_ptr<CVException> failure;  // the record did not decode
    };
    // The records of a decoded chunk, by offset in the stored chunk.
    typedef std::unordered_map<int, DecodedRecord> DecodedChunk;
    // A chunk of the restore plan, under downloadLock.
    struct PlannedChunk {
        enum State { kWaiting, kFetching, kStored, kFailed, kDropped };
        size_t order = 0;  // index of its first use in planOrder
        int usesLeft = 0;  // planned files that have not finished with it
        State state = kWaiting;
        std::unique_ptr<CVException> failure;      // kFailed
        std::vector<std::pair<int, int>> records;  // (offset, length) to decode, distinct
        std::shared_ptr<DecodedChunk> decoded;     // kStored with records
    };
    typedef VelmorList<ActiveChunk, VFastMutex, 0> ChunkQueue;
    typedef VelmorList<ActiveChunk, VFastMutex, 1> ActiveChunkList;

    static void* UploadThreadEntry(void* self);
    static void* EncodeThreadEntry(void* self);
    static void* DownloadThreadEntry(void* self);
    void DownloadPlannedChunks();
    // Returns once the chunk's cached file is there (see BeginRestorePlan).
    void WaitForPlannedChunk(long chunkID);
    // Downloads one chunk's object with the retries (thread safe).
    void FetchChunk(long chunkID, CStr& data);
    // Decodes `records` of the stored chunk `data` into `plain`, one after the other (thread
    // safe); a record that does not decode, or lies outside the chunk, gets its failure.
    std::shared_ptr<DecodedChunk> DecodeChunk(const CStr& data, const std::vector<std::pair<int, int>>& records,
                                              const CStr& key, std::string& plain);
    // The plain bytes of a record the decoded chunk's plan did not name: decoded from the chunk
    // downloaded afresh.
    CStr ReadUnplannedRecord(long chunkID, int offset, int length);
    void EncodeThread();
    // Makes the record of a pending block (thread safe: its own compressor and buffers).
    void EncodeStep(PendingStep& step, const CStr& key);
    // Places the finished steps at the front of the pending list; with `all`, waits for every one.
    void PlacePendingSteps(bool all);
    // Puts one record into the current chunk, closing it first when the raw length says so.
    void PlaceRecord(long blockID, int rawLength, const unsigned char* header, int headerLength, const char* stored,
                     int storedLength, unsigned char* hash16);
    void CheckChunkFullNow(long nextLength);
    // Closes the current chunk and queues it, whatever is pending.
    void QueueCurrentChunkNow();
    // Waits until the workers hold no pending step, then drops every pending step.
    void DropPendingSteps();
    // Takes the oldest queued chunk onto uploadingChunks (under the queue's lock, so that the
    // chunk is always on one of the two lists), or null.
    ActiveChunk* TakeQueuedChunk();
    // Uploads, commits and releases one taken chunk; a final failure is stored. Never throws.
    void UploadOneChunk(ActiveChunk* chunk);
    // When chunks are queued and the pool has no worker (none could be started), starts one, or
    // failing that uploads the queued chunks on the calling thread, so that no wait is endless.
    void EnsureQueueMoves();
    static void* ZlibAlloc(void* arena, unsigned int items, unsigned int size);
    static void ZlibFree(void* arena, void* address);
    // A zlib stream at `level` on the calling thread's compressor; its length, or -1 when it
    // does not fit `maximum`.
    static int CompressWith(const char* data, int length, char* output, int maximum, int level);
    // The stored form of a block: its zlib stream in `output` when the trial passes and the
    // stream is strictly shorter than the block, else -1. Counts the full attempts. Any thread.
    int ShrinkBlock(const char* data, int length, char* output, int maximum, int level);

    // Retry decision shared by uploads and downloads after a failed attempt `attempt` (1-based)
    // of at most `attempts`: false when the failure is final; otherwise waits (sleep of
    // `pauseMs`, or the wait for the Internet) and answers true.
    bool WaitBeforeRetry(const CVException& failure, int attempt, int attempts, unsigned int pauseMs);
    CStr EncryptionKey();

    BackupDB& backupDB;
    CorvaneBase* disk = nullptr;
    CStr backupGUID;
    int logBackupID = 0;

    VelmorLAS<ActiveChunk, ActiveChunk, VFastMutex> chunkPool;
    ActiveChunk* currentChunk = nullptr;
    ActiveChunkList activeChunks;
    ChunkQueue uploadQueue;
    ChunkQueue uploadingChunks;
    VThreadPool uploadPool;
    bool uploadThreadsStarted = false;
    int uploadThreadCount = 0;
    std::atomic<int> runningWorkers{0};  // workers inside UploadThread

    std::atomic<bool> abortFlag{false};
    CVException* uploadException = nullptr;
    VFastMutex uploadExceptionLock;

    int32_t minChunkSize = 0;
    int32_t targetChunkSize = 0;
    int32_t maxChunkSize = 0;

    char* compressBuffer = nullptr;
    int compressBufferLength = 0;
    std::atomic<int64_t> compressionAttempts{0};
    int compressionLevel = kDefaultCompressionLevel;

    int encodeThreadCount = 0;
    bool encodeThreadsStarted = false;
    VThreadPool encodePool;
    std::deque<std::unique_ptr<PendingStep>> pendingSteps;  // operation thread only, in order
    std::mutex encodeLock;                                  // guards encodeQueue, done, busy
    std::condition_variable encodeDone;
    std::deque<PendingStep*> encodeQueue;
    int encodeBusy = 0;  // steps a worker has taken and not finished

    VThreadPool downloadPool;
    bool downloadThreadsStarted = false;
    int downloadThreadCount = 0;
    std::mutex downloadLock;
    std::condition_variable downloadDone;
    bool planActive = false;  // written by the operation thread under downloadLock
    std::vector<long> planOrder;
    std::unordered_map<long, PlannedChunk> planned;
    size_t planNext = 0;  // the next index of planOrder a worker looks at
    size_t planUsed = 0;  // one past the furthest index read
    size_t planLookahead = 1;
    int planFetching = 0;
    CStr planKey;  // the disk's encryption key, for the workers' decoding
    // The cached files that hold decoded chunks (operation thread).
    std::unordered_map<long, std::shared_ptr<DecodedChunk>> decodedChunks;

    std::vector<int64_t> downloadedChunks;
    std::vector<int64_t> recentChunks;
    int64_t restorationChunkID = -1;
    int restorationChunkFile = -1;     // the open cached file of restorationChunkID, or -1
    int64_t restorationChunkSize = 0;  // its size when it was opened

    std::atomic<int64_t> uploadCounter{0};
    std::atomic<int64_t> downloadCounter{0};
    std::atomic<int64_t> newDataCounter{0};

    std::function<bool()> isOnlineNow;
    std::function<bool()> isOnline;
};
