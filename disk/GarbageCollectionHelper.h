// GarbageCollectionHelper: the client-side repacking of a backup vault's chunks, used by a
// 2.0-layout disk when the relay server cannot do it next to the storage. A cleanup of the vault
// engine drives it through one session:
//
//     GCStart -> (GCCreateChunk | GCDownloadAndRepackChunk | GCUploadChunk)* -> GCComplete
//
//     closed (session id empty) --GCStart--> open ("ONE_AND_ONLY_SESSION_ID") --GCComplete--> closed
//
// GCCreateChunk makes an empty destination chunk in memory; GCDownloadAndRepackChunk downloads a
// source chunk through the disk and appends the byte runs that the repack instructions name to
// the destination chunks; GCUploadChunk writes a destination chunk through the disk and forgets
// it. The disk's vault operations ReadChunkFile and WriteChunkFile move the bytes.
//
// Repack instructions: lines separated by "\n", each three decimal fields separated by "\t":
//
//     <offset in the source chunk>\t<length of the run>\t<destination chunk number>
//
// Lines with another number of fields are skipped. The helper does not interpret a chunk's
// bytes: a destination chunk's layout is whatever the instructions make of it.
//
// Transfer retries (downloads and uploads): at most 51 attempts. A failure that no retry can
// mend is thrown at once; after a connection failure while the Internet check finds the
// Internet unreachable the helper waits in steps of 1 s until it is reachable again; after any
// other failure it waits 1 s. A set cancel flag (the cleanup's, which its cancel and the
// engine's shut-down set) ends any wait with xOperationAborted. The waits and the Internet queries go through replaceable
// functions so that tests run without waiting.
//
// Not here: deciding which runs are still needed, the choice of chunk numbers and deleting the
// old chunks (all the vault engine's), and the server-side collection (the relay server's).
//
// Threads: no lock of its own; one session at a time, driven by the vault engine's cleanup from
// one thread. The chunk pool is thread-safe, the destination table is not.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "ActiveChunk.h"
#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorHash.h"
#include "VelmorLAS.h"

class CorvaneBase;
class CVException;

class GarbageCollectionHelper {
public:
    // The session id of every client-side session.
    static const char* const kSessionID;
    // Attempts of one chunk transfer, and the wait between two of them.
    static const int kTransferAttempts = 51;
    static const unsigned int kRetryWaitMs = 1000;

    GarbageCollectionHelper();
    // Gives back every destination chunk still held.
    virtual ~GarbageCollectionHelper();
    GarbageCollectionHelper(const GarbageCollectionHelper&) = delete;
    GarbageCollectionHelper& operator=(const GarbageCollectionHelper&) = delete;

    void SetBackupGUID(const char* vaultGUID) { m_BackupGUID = vaultGUID; }
    // The disk whose ReadChunkFile and WriteChunkFile move the chunks; not owned.
    void SetCorvane(CorvaneBase* disk) { m_Disk = disk; }
    // The flag whose setting ends the transfer retries and their waits (null: none); not
    // owned, it must outlive the session.
    void SetCancelFlag(const std::atomic<bool>* cancel) { m_Cancel = cancel; }
    // True while a session is open.
    bool IsActive() const { return m_SessionID.NotEmpty(); }

    // Opens the session and returns its id. Fails with xAssertFailed without a disk
    // ("velmorDisk != NULL"), without a vault GUID ("backupGUID != NULL") or while a session is
    // open ("gcSessionID.IsEmpty()").
    virtual CStr GCStart(int runId);
    // Each operation below fails with xAssertFailed "session_check == gcSessionID" when
    // `session` is not the open session.
    //
    // Makes an empty destination chunk numbered `chunkId`.
    virtual void GCCreateChunk(const char* session, int64_t chunkId, int runId);
    // Downloads chunk `chunkId` and appends the runs the instructions name to their destination
    // chunks. All lines are checked before any byte is copied: a destination never created
    // ("destinationChunk != NULL"), a field that is not a decimal number or a run outside the
    // source chunk fails with xAssertFailed and leaves every destination chunk as it was.
    // Returns true.
    virtual bool GCDownloadAndRepackChunk(const char* session, int64_t chunkId, const CStr& moveMap, int runId);
    // Writes destination chunk `chunkId` and gives it back to the pool, whether the write
    // succeeded or not. A chunk never created fails with xAssertFailed "chunkToUpload != NULL".
    // Returns true.
    virtual bool GCUploadChunk(const char* session, int64_t chunkId, int runId);
    // Closes the session. Destination chunks that were created but not uploaded are dropped:
    // kept, they would take the runs of a later session's chunk of the same number.
    virtual void GCComplete(const char* session, int runId);

    // Downloads chunk `chunkId` into `chunk` (emptied before each attempt) under the retry rule;
    // on success the chunk carries the number. A null chunk fails with "pChunk != NULL".
    void DownloadIntoAllocatedChunk(int64_t chunkId, ActiveChunk* chunk, int runId);
    // Appends the runs of `moveMap` from `source` to the destination chunks (see above).
    void EmptyChunkIntoOtherChunks(ActiveChunk* source, const CStr& moveMap);

    // Destination chunks held now.
    long DestinationChunkCount() const { return m_Destinations.Count(); }

    // The waits of the retry rule: a sleep in milliseconds, the immediate Internet check and the
    // cached one. By default ThreadSleepMs and the process-wide VelmorOnlineCheck. A null
    // function puts that default back.
    void SetRetryFunctionsForTesting(std::function<void(unsigned int)> sleep, std::function<bool()> isOnlineNow,
                                     std::function<bool()> isOnline);

    // Runs `attempt` under the transfer retry rule with these wait functions; `cancel`, when
    // not null, is looked at before each wait step.
    static void RunWithTransferRetries(const std::function<void()>& attempt,
                                       const std::function<void(unsigned int)>& sleep,
                                       const std::function<bool()>& isOnlineNow, const std::function<bool()>& isOnline,
                                       const std::atomic<bool>* cancel = nullptr);

private:
    typedef VelmorLAS<ActiveChunk, ActiveChunk, VFastMutex> ChunkPool;
    // Link pair 1, so that the pool's free list (pair 0) never meets the table.
    typedef VelmorHash<ActiveChunk, int64_t, long, 100, VNullMutex, 1> ChunkTable;

    void CheckSession(const char* session) const;
    // Empties a chunk and gives it back to the pool.
    void ReturnChunk(ActiveChunk* chunk);
    void DropDestinationChunks();
    void RunTransfer(const std::function<void()>& attempt);

    CorvaneBase* m_Disk;
    ChunkPool m_ChunkPool;
    ChunkTable m_Destinations;
    CStr m_SessionID;
    CStr m_BackupGUID;
    std::function<void(unsigned int)> m_Sleep;
    std::function<bool()> m_IsOnlineNow;
    std::function<bool()> m_IsOnline;
    const std::atomic<bool>* m_Cancel = nullptr;
};
