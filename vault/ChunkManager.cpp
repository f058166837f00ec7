// ChunkManager: block records, chunk closing, the upload workers and the restore chunk cache.
// The record format and the chunk states are told in ChunkManager.h.
#include "ChunkManager.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <new>

#include <openssl/rand.h>

#include "ActiveOperation.h"
#include "AsyncThread.h"
#include "BackupDB.h"
#include "BlockAllocator.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorHTTP.h"
#include "VelmorOnlineCheck.h"
#include "VelmorSecurityUtil.h"

namespace {

const int kChunkPoolInitialCount = 5;
const int kChunkPoolGrowthPercent = 25;
const int kZlibArenaBlockSize = 65536;
const unsigned int kQueuePollMs = 50;
const unsigned int kAbortPollMs = 10;
const unsigned int kOnlinePollMs = 1000;
const unsigned int kDownloadPauseMs = 1000;

[[noreturn]] void ThrowAssert(const char* text)
{
    throw CVException(xAssertFailed, __FILE__, __LINE__, "", "xAssertFailed", nullptr, text);
}

// An abort carries no text: it is no failure of its own.
[[noreturn]] void ThrowAborted()
{
    const char* noText = nullptr;
    throw CVException(xOperationAborted, __FILE__, __LINE__, "", "xOperationAborted", nullptr, noText);
}

// The salt of a record's cipher: the MD5 digest of its IV in lower-case hex.
CStr SaltFromIV(const unsigned char* iv)
{
    CStr salt;
    CalculateHashString(iv, ChunkManager::kIVLength, salt);
    return salt;
}

// libdeflate's coders, one per thread (compressors one per thread and level), made on first use
// and kept for the thread's life: a coder must not serve two threads at once, and making one
// (the top levels' match finders take megabytes) costs more than coding a block. Blocks are
// compressed at ChunkManager's level on the operation thread and in the encode workers, and
// decompressed wherever a restore reads them.
struct CompressorFree {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};
struct DecompressorFree {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

libdeflate_compressor* ThreadCompressor(int level)
{
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree>
        compressors[ChunkManager::kHighestCompressionLevel + 1];
    std::unique_ptr<libdeflate_compressor, CompressorFree>& compressor = compressors[level];
    if (!compressor) {
        compressor.reset(libdeflate_alloc_compressor(level));
        if (!compressor) {
            throw std::bad_alloc();
        }
    }
    return compressor.get();
}

libdeflate_decompressor* ThreadDecompressor()
{
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor;
    if (!decompressor) {
        decompressor.reset(libdeflate_alloc_decompressor());
        if (!decompressor) {
            throw std::bad_alloc();
        }
    }
    return decompressor.get();
}

// A failure that is not a CVException still has to reach the run as one.
CVException* CopyOfUnknownFailure(const char* what)
{
    return new CVException(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, what);
}

}  // namespace

ChunkManager::ChunkManager(BackupDB& backupDB)
    : backupDB(backupDB), chunkPool(kChunkPoolInitialCount, kChunkPoolGrowthPercent), uploadPool("ChunkUploadThreads"),
      encodePool("BlockEncodeThreads"), downloadPool("ChunkDownloadThreads"),
      isOnlineNow([]() { return VelmorOnlineCheck::Instance().IsOnlineNow(nullptr); }),
      isOnline([]() { return VelmorOnlineCheck::Instance().IsOnline(true, nullptr); })
{
    SetTargetChunkSize(kDefaultMinChunkSize, kDefaultTargetChunkSize, kDefaultMaxChunkSize);
    compressBufferLength = static_cast<int>(deflateBound(nullptr, kLargestBlock));
    compressBuffer = new char[compressBufferLength];
}

ChunkManager::~ChunkManager()
{
    // Workers still in a transfer stop at its next callback; none may outlive the object.
    abortFlag = true;
    DropPendingSteps();
    ShutdownUploadThreads();
    if (encodeThreadsStarted) {
        encodePool.Shutdown(kUploadShutdownMs);
        encodeThreadsStarted = false;
    }
    if (downloadThreadsStarted) {
        downloadPool.Shutdown(kUploadShutdownMs);
        downloadThreadsStarted = false;
    }
    while (runningWorkers.load() > 0) {
        ThreadSleepMs(kAbortPollMs);
    }
    // Chunks left on the lists (a run that neither waited nor aborted) go back to the pool.
    while (ActiveChunk* chunk = activeChunks.RemoveFirst()) {
        chunk->Clear();
        chunkPool.Release(chunk);
    }
    ForgetRestorationChunk();
    delete[] compressBuffer;
    delete uploadException;
}

void ChunkManager::SetTargetChunkSize(int minimum, int target, int maximum)
{
    minChunkSize = minimum;
    targetChunkSize = target;
    maxChunkSize = maximum;
}

void ChunkManager::SetOnlineQueriesForTesting(std::function<bool()> now, std::function<bool()> cached)
{
    isOnlineNow = now ? now : []() { return VelmorOnlineCheck::Instance().IsOnlineNow(nullptr); };
    isOnline = cached ? cached : []() { return VelmorOnlineCheck::Instance().IsOnline(true, nullptr); };
}

CStr ChunkManager::EncryptionKey()
{
    if (disk == nullptr) {
        ThrowAssert("disk != NULL");
    }
    return disk->GetEncryptionKey();
}

// ---------------------------------------------------------------------------------------------
// Backup side

void ChunkManager::ResetState()
{
    if (activeChunks.Count() != 0 || !pendingSteps.empty()) {
        ThrowAssert("activeChunks.Count() == 0");
    }
    VAutoMutex lock(&uploadExceptionLock);
    delete uploadException;
    uploadException = nullptr;
    abortFlag = false;
}

long ChunkManager::FindBlockByHash(unsigned char* hash16)
{
    for (const std::unique_ptr<PendingStep>& step : pendingSteps) {
        if (!step->isCheck && memcmp(step->hash, hash16, sizeof(step->hash)) == 0) {
            return step->blockID;
        }
    }
    // Held for the walk: a worker releases a chunk only after taking this lock, so every chunk
    // seen here still has its blocks.
    for (ActiveChunk* chunk = activeChunks.BeginIteration(); chunk != nullptr; chunk = activeChunks.NextItem(chunk)) {
        int64_t blockID = chunk->FindBlockByHash(hash16);
        if (blockID != -1) {
            VELMOR_DEBUG_PRINT(5, "CHUNK MANAGER: Found Block. ChunkID=%ld Block ID=%ld",
                               static_cast<long>(chunk->Key()), static_cast<long>(blockID));
            activeChunks.CancelIteration();
            return static_cast<long>(blockID);
        }
    }
    return -1;
}

void ChunkManager::AllocateNewChunk()
{
    // The number first: when the database fails, nothing has been taken.
    int64_t chunkID = backupDB.GetNextChunkID();
    ActiveChunk* chunk = chunkPool.Get();
    chunk->Init(chunkID);
    currentChunk = chunk;
    activeChunks.PutRear(chunk);
    VELMOR_DEBUG_PRINT(5, "Allocated Chunk:  ID = %ld", static_cast<long>(chunkID));
}

int ChunkManager::AddBlock(long blockID, char* data, int length, unsigned char* hash16)
{
    if (data == nullptr || length < 0 || hash16 == nullptr) {
        ThrowAssert("data != NULL && length >= 0 && hash != NULL");
    }
    VELMOR_DEBUG_PRINT(5, "CHUNK MANAGER: ADDBLOCK. Chunk not null = %d, BlockLength = %d, maxChunkSize = %d",
                       currentChunk != nullptr ? 1 : 0, length, maxChunkSize);
    if (encodeThreadCount > 0) {
        std::unique_ptr<PendingStep> step(new PendingStep);
        step->blockID = blockID;
        memcpy(step->hash, hash16, sizeof(step->hash));
        step->raw.assign(data, static_cast<size_t>(length));
        step->rawLength = length;
        // The key is read here, on the operation thread, and handed over as plain bytes.
        const CStr key = EncryptionKey();
        step->key.assign(key.GetString(), key.GetLength());
        step->level = compressionLevel;
        if (!encodeThreadsStarted) {
            encodePool.Init(1, encodeThreadCount, &ChunkManager::EncodeThreadEntry, this);
            encodeThreadsStarted = true;
        }
        PendingStep* handed = step.get();
        pendingSteps.push_back(std::move(step));
        {
            std::lock_guard<std::mutex> lock(encodeLock);
            encodeQueue.push_back(handed);
        }
        encodePool.WorkerSignal();
        if (encodePool.GetWorkerCount() == 0) {
            // No worker could be started: the record is made here, so nothing waits for ever.
            EncodeThread();
        }
        PlacePendingSteps(false);
        return 0;
    }

    unsigned char header[kEncryptedHeaderLength] = {0};
    int headerLength = kPlainHeaderLength;
    const char* stored = data;
    int storedLength = length;

    const int compressed = ShrinkBlock(data, length, compressBuffer, compressBufferLength, compressionLevel);
    VELMOR_DEBUG_PRINT(5, "Compressed block with %d bytes to %d bytes", length, compressed);
    if (compressed > 0) {
        header[0] |= kFlagCompressed;
        stored = compressBuffer;
        storedLength = compressed;
    }

    CStr key = EncryptionKey();
    std::unique_ptr<char[]> largeCopy;
    if (key.NotEmpty()) {
        unsigned char* iv = header + kPlainHeaderLength;
        if (RAND_bytes(iv, kIVLength) != 1) {
            ThrowAssert("RAND_bytes(iv, AES_BLOCK_SIZE) == 1");
        }
        // The caller's block stays as it is: the cipher runs over our own copy.
        char* target = compressBuffer;
        if (stored != compressBuffer) {
            if (storedLength > compressBufferLength) {
                largeCopy.reset(new char[storedLength]);
                target = largeCopy.get();
            }
            memcpy(target, stored, static_cast<size_t>(storedLength));
        }
        ActiveOperation operation(nullptr, Write, "");
        operation.InitCrypt(key, SaltFromIV(iv), CryptAES256CTR);
        operation.Encrypt(target, storedLength);
        header[0] |= kFlagEncrypted;
        headerLength = kEncryptedHeaderLength;
        stored = target;
    }

    PlaceRecord(blockID, length, header, headerLength, stored, storedLength, hash16);
    return headerLength + storedLength;
}

void ChunkManager::PlaceRecord(long blockID, int rawLength, const unsigned char* header, int headerLength,
                               const char* stored, int storedLength, unsigned char* hash16)
{
    // Admitted by its raw length, so a chunk ends at most one record header above the maximum.
    if (currentChunk != nullptr && static_cast<int64_t>(currentChunk->CurrentSize()) + rawLength > maxChunkSize) {
        VELMOR_DEBUG_PRINT(5, "CHUNK MANAGER: Finalizing Chunk ID=%ld", static_cast<long>(currentChunk->Key()));
        QueueCurrentChunkNow();
    }
    if (currentChunk == nullptr) {
        AllocateNewChunk();
    }
    currentChunk->AddBlock(blockID, header, headerLength, stored, storedLength, hash16);
    IncrementNewDataCounter(headerLength + storedLength);
}

void ChunkManager::SetEncodeThreads(int count)
{
    if (!pendingSteps.empty()) {
        ThrowAssert("pendingSteps.empty()");
    }
    if (encodeThreadsStarted) {
        encodePool.Shutdown(kUploadShutdownMs);
        encodeThreadsStarted = false;
    }
    encodeThreadCount = std::max(0, count);
}

void* ChunkManager::EncodeThreadEntry(void* self)
{
    ChunkManager* manager = static_cast<ChunkManager*>(self);
    // The workers only ever catch up with the operation thread, which alone finds boundaries
    // and places records: as batch threads, a worker that is woken for a block does not take
    // the core from the thread that just handed it over.
    sched_param batch;
    memset(&batch, 0, sizeof(batch));
    const int refused = pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    if (refused != 0) {
        VELMOR_DEBUG_PRINT(4, "Block encode worker keeps its scheduling (%s)", strerror(refused));
    }
    manager->runningWorkers.fetch_add(1);
    while (manager->encodePool.WorkerWait()) {
        manager->EncodeThread();
    }
    manager->runningWorkers.fetch_sub(1);
    return nullptr;
}

void ChunkManager::EncodeThread()
{
    for (;;) {
        PendingStep* step = nullptr;
        {
            std::lock_guard<std::mutex> lock(encodeLock);
            if (encodeQueue.empty()) {
                return;
            }
            step = encodeQueue.front();
            encodeQueue.pop_front();
            ++encodeBusy;
        }
        try {
            EncodeStep(*step, CStr(step->key.c_str()));
        } catch (CVException& e) {
            step->failure.reset(new CVException(e));
        } catch (std::exception& e) {
            step->failure.reset(CopyOfUnknownFailure(e.what()));
        }
        {
            std::lock_guard<std::mutex> lock(encodeLock);
            step->done = true;
            --encodeBusy;
        }
        encodeDone.notify_all();
    }
}

void ChunkManager::EncodeStep(PendingStep& step, const CStr& key)
{
    // The same record AddBlock makes on one thread: see there. Each worker compresses into a
    // buffer of its own, kept for its life: a fresh zeroed buffer of zlib's bound for every block
    // cost more than compressing a small block, and the record is then built and encrypted in
    // place, with no copy beyond the one into the record.
    thread_local std::unique_ptr<char[]> compressed;
    thread_local int compressedLength = 0;
    if (compressedLength < compressBufferLength) {
        compressed.reset(new char[compressBufferLength]);
        compressedLength = compressBufferLength;
    }
    const char* data = step.raw.data();
    const int length = static_cast<int>(step.raw.size());
    unsigned char header[kEncryptedHeaderLength] = {0};
    int headerLength = kPlainHeaderLength;
    const char* stored = data;
    int storedLength = length;
    const int produced = ShrinkBlock(data, length, compressed.get(), compressBufferLength, step.level);
    if (produced > 0) {
        header[0] |= kFlagCompressed;
        stored = compressed.get();
        storedLength = produced;
    }
    if (key.NotEmpty()) {
        if (RAND_bytes(header + kPlainHeaderLength, kIVLength) != 1) {
            ThrowAssert("RAND_bytes(iv, AES_BLOCK_SIZE) == 1");
        }
        header[0] |= kFlagEncrypted;
        headerLength = kEncryptedHeaderLength;
    }
    step.headerLength = headerLength;
    step.record.reserve(static_cast<size_t>(headerLength + storedLength));
    step.record.assign(reinterpret_cast<const char*>(header), static_cast<size_t>(headerLength));
    step.record.append(stored, static_cast<size_t>(storedLength));
    if (key.NotEmpty()) {
        ActiveOperation operation(nullptr, Write, "");
        operation.InitCrypt(key, SaltFromIV(header + kPlainHeaderLength), CryptAES256CTR);
        operation.Encrypt(&step.record[static_cast<size_t>(headerLength)], storedLength);
    }
    std::string().swap(step.raw);
    std::string().swap(step.key);
}

void ChunkManager::PlacePendingSteps(bool all)
{
    while (!pendingSteps.empty()) {
        PendingStep& step = *pendingSteps.front();
        if (!step.isCheck) {
            std::unique_lock<std::mutex> lock(encodeLock);
            const bool mustWait = all || pendingSteps.size() > static_cast<size_t>(kMaxPendingBlocks);
            if (!step.done && !mustWait) {
                return;
            }
            while (!step.done) {
                // A worker that was never started, or left, must not leave the wait endless.
                if (!encodeQueue.empty() && encodePool.GetWorkerCount() == 0) {
                    lock.unlock();
                    EncodeThread();
                    lock.lock();
                    continue;
                }
                encodeDone.wait_for(lock, std::chrono::milliseconds(kQueuePollMs));
            }
        }
        std::unique_ptr<PendingStep> taken = std::move(pendingSteps.front());
        pendingSteps.pop_front();
        if (taken->isCheck) {
            CheckChunkFullNow(taken->nextLength);
            continue;
        }
        if (taken->failure) {
            // Files already committed may name blocks still pending: the run cannot go on.
            CVException failure(*taken->failure);
            SetUploadException(new CVException(failure));
            throw failure;
        }
        const int headerLength = taken->headerLength;
        PlaceRecord(taken->blockID, taken->rawLength, reinterpret_cast<const unsigned char*>(taken->record.data()),
                    headerLength, taken->record.data() + headerLength,
                    static_cast<int>(taken->record.size()) - headerLength, taken->hash);
    }
}

void ChunkManager::DropPendingSteps()
{
    {
        std::unique_lock<std::mutex> lock(encodeLock);
        // Steps no worker has taken are never taken now; those taken are waited for.
        for (PendingStep* step : encodeQueue) {
            step->done = true;
        }
        encodeQueue.clear();
        while (encodeBusy > 0) {
            encodeDone.wait_for(lock, std::chrono::milliseconds(kAbortPollMs));
        }
    }
    pendingSteps.clear();
}

void ChunkManager::CheckChunkFull(long nextLength)
{
    if (!pendingSteps.empty()) {
        // Decided once the blocks before it are placed, on the sizes they give the chunk.
        std::unique_ptr<PendingStep> step(new PendingStep);
        step->isCheck = true;
        step->nextLength = nextLength;
        pendingSteps.push_back(std::move(step));
        PlacePendingSteps(false);
        return;
    }
    CheckChunkFullNow(nextLength);
}

void ChunkManager::CheckChunkFullNow(long nextLength)
{
    if (currentChunk == nullptr) {
        return;
    }
    if (nextLength < 0) {
        nextLength = maxChunkSize;
    }
    const int64_t size = currentChunk->CurrentSize();
    bool close;
    if (size < minChunkSize) {
        close = false;
    } else if (size >= maxChunkSize) {
        close = true;
    } else if (size > minChunkSize && nextLength == 0) {
        close = true;
    } else if (size <= targetChunkSize) {
        close = false;
    } else {
        close = size + nextLength > maxChunkSize;
    }
    if (!close) {
        VELMOR_DEBUG_PRINT(5, "CHECKING CHUNK FILL: Not full");
        return;
    }
    VELMOR_DEBUG_PRINT(5, "CHUNK MANAGER: Finalizing Chunk ID=%ld", static_cast<long>(currentChunk->Key()));
    QueueCurrentChunkNow();
}

void ChunkManager::QueueCurrentChunkForUpload()
{
    // The blocks handed over before belong in the chunk being closed.
    PlacePendingSteps(true);
    QueueCurrentChunkNow();
}

void ChunkManager::QueueCurrentChunkNow()
{
    if (currentChunk == nullptr) {
        return;
    }
    while (uploadQueue.Count() >= kMaxQueuedChunks && !abortFlag) {
        EnsureQueueMoves();
        ThreadSleepMs(kQueuePollMs);
    }
    ActiveChunk* chunk = currentChunk;
    uploadQueue.PutRear(chunk);
    currentChunk = nullptr;
    VELMOR_DEBUG_PRINT(5, "Queued Chunk %ld for upload", static_cast<long>(chunk->Key()));
    if (!uploadThreadsStarted) {
        StartUploadThreads(1);
    }
    uploadPool.WorkerSignal();
}

void ChunkManager::StartUploadThreads(int count)
{
    if (uploadThreadsStarted) {
        return;
    }
    if (count < 1) {
        count = 1;
    }
    uploadThreadCount = count;
    uploadPool.Init(1, count, &ChunkManager::UploadThreadEntry, this);
    uploadThreadsStarted = true;
}

void ChunkManager::ShutdownUploadThreads()
{
    if (!uploadThreadsStarted) {
        return;
    }
    uploadPool.Shutdown(kUploadShutdownMs);
    uploadThreadsStarted = false;
}

void* ChunkManager::UploadThreadEntry(void* self)
{
    ChunkManager* manager = static_cast<ChunkManager*>(self);
    manager->runningWorkers.fetch_add(1);
    manager->UploadThread();
    manager->runningWorkers.fetch_sub(1);
    return nullptr;
}

void ChunkManager::UploadThread()
{
    while (uploadPool.WorkerWait()) {
        ActiveChunk* chunk = TakeQueuedChunk();
        if (chunk != nullptr) {
            UploadOneChunk(chunk);
        }
    }
}

ActiveChunk* ChunkManager::TakeQueuedChunk()
{
    uploadQueue.Lock();
    ActiveChunk* chunk = uploadQueue.RemoveFirst();
    if (chunk != nullptr) {
        uploadingChunks.PutRear(chunk);
    }
    uploadQueue.Unlock();
    return chunk;
}

void ChunkManager::UploadOneChunk(ActiveChunk* chunk)
{
    ChunkDataTransferHelper cdh;
    cdh.chunkInProgress = chunk;
    cdh.chunkManager = this;
    try {
        for (int failures = 0;;) {
            if (abortFlag) {
                ThrowAborted();
            }
            if (disk == nullptr) {
                ThrowAssert("disk != NULL");
            }
            cdh.bytesTransferred = 0;
            try {
                disk->WriteChunkFile(backupGUID, chunk->Key(), chunk->CurrentSize(), &ChunkManager::OnChunkDataUpload,
                                     &cdh, logBackupID);
                break;
            } catch (CVException& e) {
                IncrementUploadCounter(-static_cast<long>(cdh.bytesTransferred));
                ++failures;
                if (!WaitBeforeRetry(e, failures, kUploadAttempts, static_cast<unsigned int>(failures) * 1000)) {
                    CV_RETHROW(e);
                }
            }
        }
        // Only a stored object gets its row: a row never names a chunk that is not there.
        CommitChunk(chunk);
    } catch (CVException& e) {
        SetUploadException(new CVException(e));
    } catch (std::exception& e) {
        SetUploadException(CopyOfUnknownFailure(e.what()));
    }
    // The chunk leaves the active list before the waiters can see the upload ended, so that
    // a run that has waited never counts it as still open.
    activeChunks.Remove(chunk);
    uploadingChunks.Remove(chunk);
    RecycleChunk(chunk);
}

bool ChunkManager::WaitBeforeRetry(const CVException& failure, int attempt, int attempts, unsigned int pauseMs)
{
    if (attempt >= attempts || failure.IsNonRetriableException()) {
        return false;
    }
    if (failure.IsConnectionException() && !isOnlineNow()) {
        // Waiting for the Internet uses up this attempt, like a pause would.
        while (!abortFlag && !isOnline()) {
            ThreadSleepMs(kOnlinePollMs);
        }
        return true;
    }
    ThreadSleepMs(pauseMs);
    return true;
}

void ChunkManager::CommitChunk(ActiveChunk* chunk)
{
    backupDB.CommitChunk(chunk);
}

void ChunkManager::ReleaseChunk(ActiveChunk* chunk)
{
    activeChunks.Remove(chunk);
    RecycleChunk(chunk);
}

void ChunkManager::RecycleChunk(ActiveChunk* chunk)
{
    chunk->Clear();
    chunkPool.Release(chunk);
}

void ChunkManager::SetUploadException(CVException* failure)
{
    VAutoMutex lock(&uploadExceptionLock);
    if (uploadException != nullptr) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, *failure, "A later chunk upload failure is dropped");
        delete failure;
        return;
    }
    uploadException = failure;
    abortFlag = true;
}

CVException* ChunkManager::GetUploadException()
{
    VAutoMutex lock(&uploadExceptionLock);
    return uploadException != nullptr ? new CVException(*uploadException) : nullptr;
}

void ChunkManager::EnsureQueueMoves()
{
    if (uploadQueue.Count() == 0 || (uploadThreadsStarted && uploadPool.GetWorkerCount() > 0)) {
        return;
    }
    if (!uploadThreadsStarted) {
        StartUploadThreads(1);
    } else {
        uploadPool.CreateWorker();
    }
    if (uploadPool.GetWorkerCount() > 0) {
        uploadPool.WorkerSignal();
        return;
    }
    VELMOR_DEBUG_PRINT(3, "No chunk upload worker could be started: uploading on the calling thread");
    while (ActiveChunk* chunk = TakeQueuedChunk()) {
        UploadOneChunk(chunk);
    }
}

void ChunkManager::WaitForUploadCompletion()
{
    try {
        PlacePendingSteps(true);
    } catch (CVException& e) {
        DropPendingSteps();
        SetUploadException(new CVException(e));
    }
    if (currentChunk != nullptr) {
        VELMOR_DEBUG_PRINT(5, "CHUNK MANAGER: Finalizing Final Chunk. ChunkID=%ld",
                           static_cast<long>(currentChunk->Key()));
        QueueCurrentChunkNow();
    }
    // A taken chunk moves from the queue to uploadingChunks under the queue's lock, so both
    // counts read under that lock never miss a chunk in flight.
    for (;;) {
        uploadQueue.Lock();
        bool done = uploadQueue.Count() == 0 && uploadingChunks.Count() == 0;
        uploadQueue.Unlock();
        if (done) {
            break;
        }
        EnsureQueueMoves();
        ThreadSleepMs(kQueuePollMs);
    }
    VAutoMutex lock(&uploadExceptionLock);
    if (uploadException != nullptr) {
        throw CVException(*uploadException);
    }
}

void ChunkManager::AbortUploads()
{
    abortFlag = true;
    DropPendingSteps();
    for (;;) {
        uploadQueue.Lock();
        bool done = (uploadQueue.Count() == 0 || !uploadThreadsStarted) && uploadingChunks.Count() == 0;
        uploadQueue.Unlock();
        if (done) {
            break;
        }
        EnsureQueueMoves();
        ThreadSleepMs(kAbortPollMs);
    }
    // Chunks queued while no worker ran are released here (each fails at once on the abort).
    while (ActiveChunk* chunk = TakeQueuedChunk()) {
        UploadOneChunk(chunk);
    }
    if (currentChunk != nullptr) {
        ReleaseChunk(currentChunk);
        currentChunk = nullptr;
    }
}

void ChunkManager::IncrementUploadCounter(long amount)
{
    uploadCounter.fetch_add(amount);
}

void ChunkManager::IncrementDownloadCounter(long amount)
{
    downloadCounter.fetch_add(amount);
}

void ChunkManager::IncrementNewDataCounter(long amount)
{
    newDataCounter.fetch_add(amount);
}

bool ChunkManager::OnChunkDataUpload(char* buffer, int* length, int maximum, void* context)
{
    ChunkDataTransferHelper* cdh = static_cast<ChunkDataTransferHelper*>(context);
    ChunkManager* manager = cdh->chunkManager;
    if (manager->abortFlag) {
        ThrowAborted();
    }
    const CStr& data = cdh->chunkInProgress->GetData();
    int remaining = static_cast<int>(data.GetLength()) - cdh->bytesTransferred;
    int count = std::max(0, std::min(maximum, remaining));
    if (count > 0) {
        memcpy(buffer, data.GetString() + cdh->bytesTransferred, static_cast<size_t>(count));
    }
    *length = count;
    cdh->bytesTransferred += count;
    manager->IncrementUploadCounter(count);
    return true;
}

void ChunkManager::OnChunkDataDownload(const char* data, int length, const HTTPDataReceivedContext& context)
{
    ChunkDataTransferHelper* cdh = static_cast<ChunkDataTransferHelper*>(context.userData);
    ChunkManager* manager = cdh->chunkManager;
    if (manager->abortFlag) {
        ThrowAborted();
    }
    if (length <= 0) {
        return;
    }
    // Chunk offsets are 32-bit: an answer longer than that is not a chunk of this vault.
    if (static_cast<int64_t>(cdh->received.GetLength()) + length > std::numeric_limits<int32_t>::max()) {
        CV_THROW(xFileTooLarge, "The downloaded chunk is larger than any chunk of a backup vault");
    }
    cdh->received.CoreAddChars(data, static_cast<unsigned>(length));
    cdh->bytesTransferred += length;
    manager->IncrementDownloadCounter(length);
}

// ---------------------------------------------------------------------------------------------
// Records

void* ChunkManager::ZlibAlloc(void* arena, unsigned int items, unsigned int size)
{
    return static_cast<BlockAllocator*>(arena)->Alloc(static_cast<unsigned long>(items) * size);
}

void ChunkManager::ZlibFree(void*, void*)
{
    // The arena is reset after each block.
}

int ChunkManager::CompressBlock(const char* data, int length, char* output, int maximum)
{
    return CompressWith(data, length, output, maximum, compressionLevel);
}

void ChunkManager::SetCompressionLevel(int level)
{
    compressionLevel =
        level >= kLowestCompressionLevel && level <= kHighestCompressionLevel ? level : kDefaultCompressionLevel;
}

int ChunkManager::ShrinkBlock(const char* data, int length, char* output, int maximum, int level)
{
    // The compressed form only when strictly shorter: the compressor gets room for one byte less
    // than the block and answers "does not fit" otherwise. A block whose samples show it will not
    // shrink (already compressed or random data) skips the costly full attempt. The one-thread
    // path and the encode workers both come here, with the same room, so they store the same bytes.
    if (length <= 0 || !MayShrink(data, length)) {
        return -1;
    }
    ++compressionAttempts;
    return CompressWith(data, length, output, std::min(maximum, length - 1), level);
}

int ChunkManager::CompressWith(const char* data, int length, char* output, int maximum, int level)
{
    if (length < 0 || maximum < 0 || level < kLowestCompressionLevel || level > kHighestCompressionLevel) {
        ThrowAssert("length >= 0 && maximum >= 0 && level is a compression level");
    }
    const size_t produced = libdeflate_zlib_compress(ThreadCompressor(level), data, static_cast<size_t>(length), output,
                                                     static_cast<size_t>(maximum));
    return produced > 0 ? static_cast<int>(produced) : -1;
}

bool ChunkManager::MayShrink(const char* data, int length)
{
    if (length < kCompressionTrialMinimum) {
        return true;
    }
    // Three slices (start, middle, end) side by side, compressed at the fastest level: a block
    // whose slices together do not shrink (compressed or random data) is almost surely so
    // throughout; any other goes through the full attempt, which still decides.
    const int trialLength = 3 * kCompressionTrialSlice;
    char trialInput[trialLength];
    char trialOutput[trialLength];
    const int starts[3] = {0, length / 2 - kCompressionTrialSlice / 2, length - kCompressionTrialSlice};
    for (int i = 0; i < 3; ++i) {
        memcpy(trialInput + i * kCompressionTrialSlice, data + starts[i], kCompressionTrialSlice);
    }
    return libdeflate_zlib_compress(ThreadCompressor(kLowestCompressionLevel), trialInput, trialLength, trialOutput,
                                    trialLength - 1) > 0;
}

int ChunkManager::DecompressBlock(const char* data, int length, char* output, int maximum)
{
    // libdeflate reads every zlib stream, whichever coder wrote it, at about twice zlib's speed.
    // A stream it refuses goes through zlib as well: zlib's answer names the fault as before
    // (and should the two ever disagree on a stream, zlib's reading is the one records have
    // always had).
    size_t produced = 0;
    const libdeflate_result result =
        length <= 0 || maximum < 0 ? LIBDEFLATE_BAD_DATA
                                   : libdeflate_zlib_decompress(ThreadDecompressor(), data, static_cast<size_t>(length),
                                                                output, static_cast<size_t>(maximum), &produced);
    if (result == LIBDEFLATE_SUCCESS && produced <= static_cast<size_t>(maximum)) {
        return static_cast<int>(produced);
    }
    VELMOR_DEBUG_PRINT(4, "libdeflate refused a block of length %d (%d); reading it with zlib", length,
                       static_cast<int>(result));
    // zlib's allocations in a fresh arena of this call: DecompressBlock may run on any thread.
    BlockAllocator arena(kZlibArenaBlockSize);
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    stream.zalloc = &ChunkManager::ZlibAlloc;
    stream.zfree = &ChunkManager::ZlibFree;
    stream.opaque = &arena;
    int zlibResult = inflateInit(&stream);
    if (zlibResult != Z_OK) {
        ThrowAssert("zlib_result == Z_OK");
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    stream.avail_in = static_cast<uInt>(std::max(length, 0));
    stream.next_out = reinterpret_cast<Bytef*>(output);
    stream.avail_out = static_cast<uInt>(std::max(maximum, 0));
    zlibResult = inflate(&stream, Z_FINISH);
    const int zlibProduced = static_cast<int>(stream.total_out);
    inflateEnd(&stream);
    if (zlibResult != Z_STREAM_END) {
        unsigned char first[4] = {0, 0, 0, 0};
        memcpy(first, data, static_cast<size_t>(std::max(0, std::min(length, 4))));
        CStr hex = GetHexString(first, 4);
        CV_THROW_FORMAT(xInvalidBlockData, "Unable to decompress block starting with 0x%s and length %d (%d)",
                        static_cast<const char*>(hex), length, zlibResult);
    }
    return zlibProduced;
}

void ChunkManager::StripDecryptUncompress(CStr& record)
{
    // The key only for an encrypted record: a plain one needs no disk.
    CStr key;
    if (record.Len() > 0 && (static_cast<unsigned char>(record[0u]) & kFlagEncrypted) != 0) {
        key = EncryptionKey();
    }
    std::string plain;
    DecodeRecord(record.GetString(), static_cast<int>(record.Len()), key, plain);
    record.Empty();
    record.CoreAddChars(plain.data(), static_cast<unsigned>(plain.size()));
}

void ChunkManager::DecodeRecord(const char* record, int length, const CStr& key, std::string& plain)
{
    if (length < 1) {
        ThrowAssert("rOneBlock.Len() > 0");
    }
    const unsigned char flags = static_cast<unsigned char>(record[0]);
    if ((flags & ~(kFlagCompressed | kFlagEncrypted)) != 0) {
        // Writers set no other bit: a record with one is damaged, not something to guess at.
        CV_THROW_FORMAT(xInvalidBlockData, "Block record with unknown flags 0x%x and length %d",
                        static_cast<int>(flags), length);
    }
    // Each thread keeps its buffers for its life: a fresh buffer of a whole block for every
    // record costs more than decoding a small one.
    thread_local std::string decrypted;
    thread_local std::unique_ptr<char[]> inflated;
    thread_local int inflatedLength = 0;
    const char* stored = record + kPlainHeaderLength;
    int storedLength = length - kPlainHeaderLength;
    if ((flags & kFlagEncrypted) != 0) {
        if (key.Len() == 0) {
            ThrowAssert("encryptionKey.Len() > 0");
        }
        if (length <= kEncryptedHeaderLength) {
            ThrowAssert("rOneBlock.Len() > AES_BLOCK_SIZE+1");
        }
        const unsigned char* iv = reinterpret_cast<const unsigned char*>(record) + kPlainHeaderLength;
        const size_t cipherLength = static_cast<size_t>(length - kEncryptedHeaderLength);
        ActiveOperation operation(nullptr, Read, "");
        operation.InitCrypt(key, SaltFromIV(iv), CryptAES256CTR);
        if ((flags & kFlagCompressed) == 0) {
            // Decrypted where it lands: the plain bytes are the block.
            const size_t before = plain.size();
            plain.append(record + kEncryptedHeaderLength, cipherLength);
            try {
                operation.Decrypt(&plain[before], static_cast<int>(cipherLength));
            } catch (...) {
                plain.resize(before);
                throw;
            }
            return;
        }
        decrypted.assign(record + kEncryptedHeaderLength, cipherLength);
        operation.Decrypt(&decrypted[0], static_cast<int>(cipherLength));
        stored = decrypted.data();
        storedLength = static_cast<int>(cipherLength);
    }
    if ((flags & kFlagCompressed) == 0) {
        plain.append(stored, static_cast<size_t>(storedLength));
        return;
    }
    if (inflatedLength < compressBufferLength) {
        inflated.reset(new char[compressBufferLength]);
        inflatedLength = compressBufferLength;
    }
    const int plainLength = DecompressBlock(stored, storedLength, inflated.get(), inflatedLength);
    plain.append(inflated.get(), static_cast<size_t>(plainLength));
}

// ---------------------------------------------------------------------------------------------
// Restore side

CStr ChunkManager::GetLocalChunkPath(long chunkID)
{
    // The GUID is the only text in the name: one that could leave the cache folder is refused.
    if (backupGUID.IsEmpty() || backupGUID.Find('/') != -1 || backupGUID.Len() != strlen(backupGUID)) {
        CV_THROW_FORMAT(xInvalidFilename, "Invalid backup vault identity for a chunk file: %s",
                        static_cast<const char*>(backupGUID));
    }
    if (disk == nullptr || disk->GetRunningConfiguration() == nullptr) {
        ThrowAssert("runningConfig != NULL");
    }
    CStr path = disk->GetRunningConfiguration()->GetBucketCacheDirectory();
    path.AppendFormat("%s-%ld.chunk", static_cast<const char*>(backupGUID), chunkID);
    return path;
}

void ChunkManager::EnsureDownloadedChunk(long chunkID)
{
    if (std::find(downloadedChunks.begin(), downloadedChunks.end(), chunkID) != downloadedChunks.end()) {
        return;
    }
    // The cached file's name is checked before anything is fetched.
    GetLocalChunkPath(chunkID);
    CStr data;
    FetchChunk(chunkID, data);
    SaveChunkLocally(chunkID, data);
    downloadedChunks.push_back(chunkID);
    recentChunks.push_back(chunkID);
}

void ChunkManager::FetchChunk(long chunkID, CStr& data)
{
    VELMOR_DEBUG_PRINT(4, "Downloading Chunk -- ID = %ld", chunkID);
    ChunkDataTransferHelper cdh;
    cdh.chunkManager = this;
    for (int failures = 0;;) {
        if (abortFlag) {
            ThrowAborted();
        }
        // Room for a whole chunk at once: grown piece by piece, the buffer is copied over and
        // over, and every growth takes the process-wide string lock the other downloads need.
        cdh.received = CStr(static_cast<unsigned>(std::max(maxChunkSize, static_cast<int32_t>(kDefaultMaxChunkSize))) +
                            kEncryptedHeaderLength);
        cdh.bytesTransferred = 0;
        try {
            disk->ReadChunkFile(backupGUID, chunkID, &ChunkManager::OnChunkDataDownload, &cdh, logBackupID);
            break;
        } catch (CVException& e) {
            IncrementDownloadCounter(-static_cast<long>(cdh.bytesTransferred));
            ++failures;
            if (!WaitBeforeRetry(e, failures, kDownloadAttempts, kDownloadPauseMs)) {
                CV_RETHROW(e);
            }
        }
    }
    data = cdh.received;
}

// ---------------------------------------------------------------------------------------------
// The restore plan

void ChunkManager::BeginRestorePlan(const std::vector<std::vector<long>>& fileChunks,
                                    const std::vector<PlannedRecord>& records, int parallel, size_t lookahead)
{
    EndRestorePlan();
    std::lock_guard<std::mutex> lock(downloadLock);
    planOrder.clear();
    planned.clear();
    planNext = 0;
    planUsed = 0;
    planFetching = 0;
    planLookahead = lookahead > 0 ? lookahead : 1;
    for (const std::vector<long>& chunks : fileChunks) {
        for (long chunkID : chunks) {
            auto found = planned.find(chunkID);
            if (found == planned.end()) {
                PlannedChunk entry;
                entry.order = planOrder.size();
                entry.usesLeft = 1;
                planned.emplace(chunkID, std::move(entry));
                planOrder.push_back(chunkID);
            } else {
                found->second.usesLeft += 1;
            }
        }
    }
    for (const PlannedRecord& record : records) {
        auto found = planned.find(record.chunkID);
        if (found != planned.end()) {
            found->second.records.emplace_back(record.offset, record.length);
        }
    }
    for (auto& entry : planned) {
        std::vector<std::pair<int, int>>& chunkRecords = entry.second.records;
        std::sort(chunkRecords.begin(), chunkRecords.end());
        chunkRecords.erase(std::unique(chunkRecords.begin(), chunkRecords.end()), chunkRecords.end());
    }
    planKey = !records.empty() && disk != nullptr ? disk->GetEncryptionKey() : CStr();
    planActive = true;
    if (planOrder.empty() || parallel < 1) {
        return;
    }
    if (!downloadThreadsStarted || downloadThreadCount != parallel) {
        if (downloadThreadsStarted) {
            downloadPool.Shutdown(kUploadShutdownMs);
        }
        downloadPool.Init(1, parallel, &ChunkManager::DownloadThreadEntry, this);
        downloadThreadsStarted = true;
        downloadThreadCount = parallel;
    }
    for (int i = 0; i < parallel; ++i) {
        downloadPool.WorkerSignal();
    }
}

void ChunkManager::EndRestorePlan()
{
    {
        std::unique_lock<std::mutex> lock(downloadLock);
        if (!planActive) {
            return;
        }
        // Nothing more is taken; the downloads under way run to their end (an abort cuts them).
        planActive = false;
        for (auto& entry : planned) {
            if (entry.second.state == PlannedChunk::kWaiting) {
                entry.second.state = PlannedChunk::kDropped;
            }
        }
        while (planFetching > 0) {
            downloadDone.wait_for(lock, std::chrono::milliseconds(kQueuePollMs));
        }
    }
    // Chunks stored for files the run did not reach are deleted with the rest.
    for (auto& entry : planned) {
        if (entry.second.state == PlannedChunk::kStored &&
            std::find(downloadedChunks.begin(), downloadedChunks.end(), entry.first) == downloadedChunks.end()) {
            downloadedChunks.push_back(entry.first);
            if (entry.second.decoded) {
                decodedChunks[entry.first] = entry.second.decoded;
            }
        }
    }
    planned.clear();
    planOrder.clear();
}

void ChunkManager::WaitForPlannedChunk(long chunkID)
{
    if (std::find(downloadedChunks.begin(), downloadedChunks.end(), chunkID) != downloadedChunks.end()) {
        return;
    }
    std::unique_ptr<CVException> failure;
    bool fetchHere = false;
    {
        std::unique_lock<std::mutex> lock(downloadLock);
        auto found = planActive ? planned.find(chunkID) : planned.end();
        if (found == planned.end() || found->second.state == PlannedChunk::kDropped) {
            fetchHere = true;
        } else {
            PlannedChunk& entry = found->second;
            if (entry.order + 1 > planUsed) {
                const size_t before = planUsed;
                planUsed = entry.order + 1;
                lock.unlock();
                // The window moved: idle workers may take the chunks it now holds.
                for (size_t i = before; i < planUsed && i < before + static_cast<size_t>(downloadThreadCount); ++i) {
                    downloadPool.WorkerSignal();
                }
                lock.lock();
            }
            while (entry.state == PlannedChunk::kWaiting || entry.state == PlannedChunk::kFetching) {
                if (abortFlag) {
                    break;
                }
                if (entry.state == PlannedChunk::kWaiting && downloadPool.GetWorkerCount() == 0) {
                    // No worker could be started: this thread downloads it.
                    entry.state = PlannedChunk::kDropped;
                    fetchHere = true;
                    break;
                }
                downloadDone.wait_for(lock, std::chrono::milliseconds(kQueuePollMs));
            }
            if (!fetchHere) {
                if (entry.state == PlannedChunk::kStored) {
                    downloadedChunks.push_back(chunkID);
                    if (entry.decoded) {
                        decodedChunks[chunkID] = entry.decoded;
                    } else {
                        decodedChunks.erase(chunkID);
                    }
                } else if (entry.state == PlannedChunk::kFailed) {
                    // This file fails with the download's failure; a later file that needs the
                    // chunk downloads it again on this thread.
                    failure = std::move(entry.failure);
                    entry.state = PlannedChunk::kDropped;
                } else if (abortFlag) {
                    lock.unlock();
                    ThrowAborted();
                }
            }
        }
    }
    if (failure) {
        CVException copy(*failure);
        throw copy;
    }
    if (fetchHere) {
        EnsureDownloadedChunk(chunkID);
    }
}

void ChunkManager::FinishPlannedUses(const std::vector<long>& chunkIDs)
{
    std::vector<std::pair<long, bool>> done;  // the chunk, and whether a worker stored it
    {
        std::lock_guard<std::mutex> lock(downloadLock);
        for (long chunkID : chunkIDs) {
            auto found = planned.find(chunkID);
            if (found == planned.end() || found->second.usesLeft <= 0) {
                continue;
            }
            PlannedChunk& entry = found->second;
            if (--entry.usesLeft > 0 || entry.state == PlannedChunk::kFetching) {
                // A chunk still being fetched goes with the rest at the end of the run.
                continue;
            }
            done.emplace_back(chunkID, entry.state == PlannedChunk::kStored);
            // Waiting: every file that needed it was passed over, and it is never downloaded.
            entry.state = PlannedChunk::kDropped;
            entry.failure.reset();
        }
    }
    for (const auto& chunk : done) {
        auto cached = std::find(downloadedChunks.begin(), downloadedChunks.end(), chunk.first);
        if (cached != downloadedChunks.end()) {
            if (restorationChunkID == chunk.first) {
                ForgetRestorationChunk();
            }
            downloadedChunks.erase(cached);
            DeleteLocalChunk(chunk.first);
        } else if (chunk.second) {
            // Stored ahead for files that never read it.
            DeleteLocalChunk(chunk.first);
        }
    }
}

size_t ChunkManager::GetPlannedChunkCount()
{
    std::lock_guard<std::mutex> lock(downloadLock);
    return planOrder.size();
}

void* ChunkManager::DownloadThreadEntry(void* self)
{
    ChunkManager* manager = static_cast<ChunkManager*>(self);
    manager->runningWorkers.fetch_add(1);
    while (manager->downloadPool.WorkerWait()) {
        manager->DownloadPlannedChunks();
    }
    manager->runningWorkers.fetch_sub(1);
    return nullptr;
}

void ChunkManager::DownloadPlannedChunks()
{
    for (;;) {
        long chunkID = 0;
        std::vector<std::pair<int, int>> records;
        CStr key;
        {
            std::lock_guard<std::mutex> lock(downloadLock);
            while (planActive && planNext < planOrder.size() &&
                   planned[planOrder[planNext]].state != PlannedChunk::kWaiting) {
                ++planNext;
            }
            // The window: at most `planLookahead` chunks past the furthest one the reader asked for.
            if (!planActive || abortFlag || planNext >= planOrder.size() || planNext >= planUsed + planLookahead) {
                return;
            }
            chunkID = planOrder[planNext++];
            PlannedChunk& entry = planned[chunkID];
            entry.state = PlannedChunk::kFetching;
            records = entry.records;
            key = planKey;
            ++planFetching;
        }
        std::unique_ptr<CVException> failure;
        std::shared_ptr<DecodedChunk> decoded;
        try {
            CStr data;
            FetchChunk(chunkID, data);
            if (records.empty()) {
                StoreChunkFile(chunkID, data);
            } else {
                std::string plain;
                decoded = DecodeChunk(data, records, key, plain);
                data.Empty();
                StoreChunkFile(chunkID, plain.data(), plain.size());
            }
        } catch (CVException& e) {
            failure.reset(new CVException(e));
        } catch (std::exception& e) {
            failure.reset(CopyOfUnknownFailure(e.what()));
        }
        {
            std::lock_guard<std::mutex> lock(downloadLock);
            PlannedChunk& entry = planned[chunkID];
            if (failure) {
                entry.state = PlannedChunk::kFailed;
                entry.failure = std::move(failure);
            } else {
                entry.state = PlannedChunk::kStored;
                entry.decoded = std::move(decoded);
            }
            --planFetching;
        }
        downloadDone.notify_all();
    }
}

void ChunkManager::SaveChunkLocally(long chunkID, CStr& data)
{
    if (restorationChunkID == chunkID) {
        // The file held open may be one the trim deleted: reads go to the new download.
        ForgetRestorationChunk();
    }
    // The file now holds the chunk as stored, whatever a plan's worker left there before.
    decodedChunks.erase(chunkID);
    StoreChunkFile(chunkID, data);
}

void ChunkManager::StoreChunkFile(long chunkID, const CStr& data)
{
    StoreChunkFile(chunkID, data.GetString(), data.GetLength());
}

void ChunkManager::StoreChunkFile(long chunkID, const char* data, size_t length)
{
    CStr path = GetLocalChunkPath(chunkID);
    VELMOR_DEBUG_PRINT(4, "Saving Chunk File: %s", static_cast<const char*>(path));
    FILE* file = fopen(path, "wb");
    if (file == nullptr) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to write Chunk file during restoration: %s.  Error = %s (%d)",
                        static_cast<const char*>(path), strerror(error), error);
    }
    size_t written = length > 0 ? fwrite(data, 1, length, file) : 0;
    int error = written == length ? 0 : errno;
    // A full disk may show only when the buffered rest is written out at the close.
    if (fclose(file) != 0 && error == 0) {
        error = errno != 0 ? errno : EIO;
        written = 0;
    }
    if (written != length) {
        // A short file must not stay behind under the chunk's name.
        unlink(path);
        if (error == 0) {
            error = EIO;
        }
        CV_THROW_FORMAT(xFileWriteFailed, "Error writing chunk file during restoration.  Error = %s (%d)",
                        strerror(error), error);
    }
}

void ChunkManager::ForgetRestorationChunk()
{
    if (restorationChunkFile != -1) {
        close(restorationChunkFile);
    }
    restorationChunkFile = -1;
    restorationChunkSize = 0;
    restorationChunkID = -1;
}

void ChunkManager::ActivateRestorationChunk(long chunkID)
{
    // Forgotten first: after a failure no stale file answers for this number.
    ForgetRestorationChunk();
    CStr path = GetLocalChunkPath(chunkID);
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file == -1) {
        int error = errno;
        CV_THROW_FORMAT(xFileOpenFailed, "Failed to open Chunk file during restoration: %s.  Error = %s (%d)",
                        static_cast<const char*>(path), strerror(error), error);
    }
    struct stat status;
    if (fstat(file, &status) != 0) {
        int error = errno;
        close(file);
        CV_THROW_FORMAT(xFileReadFailed, "Failed to read entire chunk file during restoration.  Error = %s (%d)",
                        strerror(error), error);
    }
    if (status.st_size < 0 || status.st_size > std::numeric_limits<int32_t>::max()) {
        close(file);
        CV_THROW_FORMAT(xFileReadFailed, "Failed to read entire chunk file during restoration.  Error = %s (%d)",
                        strerror(EFBIG), EFBIG);
    }
    restorationChunkFile = file;
    restorationChunkSize = static_cast<int64_t>(status.st_size);
    restorationChunkID = chunkID;
}

CStr ChunkManager::ReadBlockData(long chunkID, int offset, int length)
{
    if (restorationChunkID != chunkID) {
        if (planActive) {
            WaitForPlannedChunk(chunkID);
        }
        ActivateRestorationChunk(chunkID);
    }
    // Where the bytes lie in the cached file: the record itself, or its plain bytes decoded.
    int64_t fileOffset = offset;
    int fileLength = length;
    bool decoded = false;
    auto decodedChunk = decodedChunks.find(chunkID);
    if (decodedChunk != decodedChunks.end()) {
        auto found = decodedChunk->second->find(offset);
        if (found == decodedChunk->second->end() || found->second.length != length) {
            return ReadUnplannedRecord(chunkID, offset, length);
        }
        if (found->second.failure) {
            CVException copy(*found->second.failure);
            throw copy;
        }
        fileOffset = found->second.plainOffset;
        fileLength = found->second.plainLength;
        decoded = true;
    }
    // Offsets and lengths come from the vault database, which may come from storage.
    if (fileOffset < 0 || fileLength < 0 || fileOffset + fileLength > restorationChunkSize) {
        ThrowAssert("data_for_file.Len() == totalBlockLength");
    }
    offset = static_cast<int>(fileOffset);
    length = fileLength;
    CStr record;
    if (length > 0) {
        char* buffer = record.GetBuffer(length);
        int got = 0;
        int error = 0;
        while (got < length) {
            ssize_t count = pread(restorationChunkFile, buffer + got, static_cast<size_t>(length - got),
                                  static_cast<off_t>(offset) + got);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                error = count < 0 ? errno : 0;
                break;
            }
            got += static_cast<int>(count);
        }
        record.ReleaseBuffer(got);
        if (got != length) {
            // The file changed under us since it was opened: read it afresh next time.
            ForgetRestorationChunk();
            CV_THROW_FORMAT(xFileReadFailed, "Failed to read entire chunk file during restoration.  Error = %s (%d)",
                            strerror(error), error);
        }
    }
    if (!decoded) {
        StripDecryptUncompress(record);
    }
    return record;
}

CStr ChunkManager::ReadUnplannedRecord(long chunkID, int offset, int length)
{
    VELMOR_DEBUG_PRINT(4, "Restore: the record at %d of chunk %ld was not planned; downloading the chunk again", offset,
                       chunkID);
    CStr data;
    FetchChunk(chunkID, data);
    if (offset < 0 || length < 0 || static_cast<int64_t>(offset) + length > static_cast<int64_t>(data.Len())) {
        ThrowAssert("data_for_file.Len() == totalBlockLength");
    }
    CStr key;
    if (length > 0 && (static_cast<unsigned char>(data[static_cast<unsigned>(offset)]) & kFlagEncrypted) != 0) {
        key = EncryptionKey();
    }
    std::string plain;
    DecodeRecord(data.GetString() + offset, length, key, plain);
    CStr record;
    record.CoreAddChars(plain.data(), static_cast<unsigned>(plain.size()));
    return record;
}

std::shared_ptr<ChunkManager::DecodedChunk> ChunkManager::DecodeChunk(const CStr& data,
                                                                      const std::vector<std::pair<int, int>>& records,
                                                                      const CStr& key, std::string& plain)
{
    auto decoded = std::make_shared<DecodedChunk>();
    decoded->reserve(records.size());
    // Most records are compressed: room for about twice the stored bytes saves regrowing.
    plain.reserve(static_cast<size_t>(data.Len()) * 2);
    for (const std::pair<int, int>& place : records) {
        DecodedRecord entry;
        entry.length = place.second;
        entry.plainOffset = static_cast<int64_t>(plain.size());
        try {
            // Offsets and lengths come from the vault database, which may come from storage.
            if (place.first < 0 || place.second < 0 ||
                static_cast<int64_t>(place.first) + place.second > static_cast<int64_t>(data.Len())) {
                ThrowAssert("data_for_file.Len() == totalBlockLength");
            }
            DecodeRecord(data.GetString() + place.first, place.second, key, plain);
            entry.plainLength = static_cast<int>(static_cast<int64_t>(plain.size()) - entry.plainOffset);
        } catch (CVException& e) {
            // Only the files that read this record fail, when they come to it.
            VELMOR_DEBUG_EXCEPTION(4, ExceptionWarning, e, "Restore: the record at %d of a chunk does not decode",
                                   place.first);
            entry.failure = std::make_shared<CVException>(e);
        }
        (*decoded)[place.first] = std::move(entry);
    }
    return decoded;
}

void ChunkManager::CleanOldestChunks()
{
    const size_t count = downloadedChunks.size();
    if (count <= static_cast<size_t>(kRestoreCacheKeep)) {
        return;
    }
    if (recentChunks.size() < count) {
        // The chunks the last file used are the newest, whenever they were first downloaded.
        for (int64_t chunkID : recentChunks) {
            auto found = std::find(downloadedChunks.begin(), downloadedChunks.end(), chunkID);
            if (found != downloadedChunks.end()) {
                downloadedChunks.erase(found);
                downloadedChunks.push_back(chunkID);
            }
        }
    }
    const long keep = std::max(static_cast<long>(kRestoreCacheKeep), static_cast<long>(recentChunks.size()));
    const long excess = static_cast<long>(count) - keep;
    if (excess >= 0) {
        for (long i = 0; i < excess; ++i) {
            DeleteLocalChunk(static_cast<long>(downloadedChunks.front()));
            downloadedChunks.erase(downloadedChunks.begin());
        }
    } else {
        VELMOR_DEBUG_PRINT(
            3,
            "Unexpected error cleaning chunk files during restore.  Downloaded=%d, Used Last=%d, To Keep "
            "= %d",
            static_cast<int>(count), static_cast<int>(recentChunks.size()), static_cast<int>(keep));
    }
    recentChunks.clear();
}

void ChunkManager::CleanAllDownloadedChunks()
{
    EndRestorePlan();
    for (int64_t chunkID : downloadedChunks) {
        DeleteLocalChunk(static_cast<long>(chunkID));
    }
    downloadedChunks.clear();
    decodedChunks.clear();
    ForgetRestorationChunk();
}

void ChunkManager::DeleteLocalChunk(long chunkID)
{
    decodedChunks.erase(chunkID);
    try {
        CStr path = GetLocalChunkPath(chunkID);
        if (unlink(path) != 0) {
            int error = errno;
            CV_THROW_FORMAT(xFileDeleteFailed, "Unable to delete Chunk File (%d): %s File=%s", error, strerror(error),
                            static_cast<const char*>(path));
        }
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to delete local chunk file");
    }
}
