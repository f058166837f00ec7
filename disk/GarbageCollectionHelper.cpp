// The client-side repacking of a vault's chunks (see GarbageCollectionHelper.h).
#include "GarbageCollectionHelper.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AsyncThread.h"
#include "CVException.h"
#include "CorvaneBase.h"
#include "VelmorDebug.h"
#include "VelmorOnlineCheck.h"

// Repacks a vault's chunks on the client: it downloads source chunks, copies byte runs out of them
// into destination chunks held in memory, and uploads those. A session runs from GCStart to
// GCComplete, and the calls between them must present its id. GCCreateChunk makes a destination,
// GCDownloadAndRepackChunk fills it and GCUploadChunk sends it and takes it out of the table, so a
// destination must exist before a move map names it and be filled before it is uploaded. Chunks
// come from one pool and go back to it emptied. Downloads and uploads share one retry loop.
const char* const GarbageCollectionHelper::kSessionID = "ONE_AND_ONLY_SESSION_ID";

namespace {

const int kChunkPoolInitialCount = 5;
const int kChunkPoolGrowthPercent = 25;

// The chunk model records what it holds as blocks. The collector copies byte runs without
// knowing which blocks they hold, so each run goes in as an anonymous entry: no hash, no id.
const unsigned char kAnonymousRunHash[kBlockHashLength] = {0};
const int64_t kAnonymousRunID = -1;

// The length is narrowed to 32 bits here, so callers must keep it at or below 2147483647. The
// download checks the whole chunk's size first, and a repack run can't be longer than its source
// chunk.
void AppendRun(ActiveChunk* chunk, const char* data, int64_t length)
{
    chunk->AddBlock(kAnonymousRunID, nullptr, 0, data, static_cast<int32_t>(length), kAnonymousRunHash);
}

// One line of repack instructions, checked.
struct RepackRun {
    // Counted in bytes from the start of the source chunk.
    int64_t offset;
    int64_t length;
    // Borrowed from m_Destinations, which keeps the chunk until it is uploaded or dropped.
    ActiveChunk* destination;
};

// A whole field of decimal digits (an optional leading "-"), within 64 bits.
bool ParseDecimal(const char* begin, const char* end, int64_t& value)
{
    if (begin == end) {
        return false;
    }
    const char* digits = *begin == '-' ? begin + 1 : begin;
    if (digits == end) {
        return false;
    }
    // The digits are checked by hand because strtoll alone would also accept leading blanks and a
    // plus sign.
    for (const char* p = digits; p < end; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    // The field is followed by a tab, a newline or the next field rather than a terminator, so
    // strtoll gets a terminated copy.
    std::string text(begin, end);
    // strtoll sets errno on overflow but doesn't clear it on success, so a stale ERANGE would
    // reject a good number. With the reset, 9223372036854775807 passes and 9223372036854775808 is
    // refused.
    errno = 0;
    char* stop = nullptr;
    long long parsed = strtoll(text.c_str(), &stop, 10);
    if (errno == ERANGE || stop != text.c_str() + text.size()) {
        return false;
    }
    value = parsed;
    return true;
}

// Travels through ReadChunkFile as the user data; the string belongs to DownloadIntoAllocatedChunk
// and outlives the call.
struct DownloadTarget {
    CStr* data;
};

void AppendDownloadedPiece(const char* data, int length, const HTTPDataReceivedContext& context)
{
    DownloadTarget* target = static_cast<DownloadTarget*>(context.userData);
    // A zero or negative length adds nothing; cast to unsigned, a negative one would become a huge
    // count.
    if (length > 0) {
        target->data->CoreAddChars(data, static_cast<unsigned>(length));
    }
}

// The read state of one upload attempt. The data is borrowed from the chunk, which must stay
// unchanged until the attempt ends.
struct UploadSource {
    const CStr* data;
    int64_t position;
};

// Hands out the next piece and returns false once nothing is left. With 10 bytes and a capacity of
// 4, the calls produce 4, 4 and 2 bytes, and the fourth produces 0 and returns false.
bool HandOutChunkData(char* buffer, int* produced, int capacity, void* context)
{
    UploadSource* source = static_cast<UploadSource*>(context);
    int64_t remaining = static_cast<int64_t>(source->data->GetLength()) - source->position;
    if (remaining <= 0 || capacity <= 0) {
        *produced = 0;
        // A call with no room in its buffer isn't the end of the data, so it still returns true
        // while bytes remain.
        return remaining <= 0 ? false : true;
    }
    int64_t count = remaining < capacity ? remaining : capacity;
    memcpy(buffer, source->data->GetString() + source->position, static_cast<size_t>(count));
    source->position += count;
    *produced = static_cast<int>(count);
    return true;
}

}  // namespace

GarbageCollectionHelper::GarbageCollectionHelper()
    : m_Disk(nullptr), m_ChunkPool(kChunkPoolInitialCount, kChunkPoolGrowthPercent),
      m_Destinations(&Int64Hash, &Int64Compare)
{
    // Null arguments select the real sleep and online checks, so the three functions are set
    // before a transfer can run.
    SetRetryFunctionsForTesting(nullptr, nullptr, nullptr);
}

GarbageCollectionHelper::~GarbageCollectionHelper()
{
    DropDestinationChunks();
}

// Each function is replaced on its own: a null one gets its real implementation back while the
// others may stay substituted.
void GarbageCollectionHelper::SetRetryFunctionsForTesting(std::function<void(unsigned int)> sleep,
                                                          std::function<bool()> isOnlineNow,
                                                          std::function<bool()> isOnline)
{
    m_Sleep = sleep ? sleep : [](unsigned int milliseconds) { ThreadSleepMs(milliseconds); };
    m_IsOnlineNow = isOnlineNow ? isOnlineNow : []() { return VelmorOnlineCheck::Instance().IsOnlineNow(nullptr); };
    m_IsOnline = isOnline ? isOnline : []() { return VelmorOnlineCheck::Instance().IsOnline(true, nullptr); };
}

void GarbageCollectionHelper::CheckSession(const char* session) const
{
    // An empty m_SessionID means no session is open. The id is the same constant in each session,
    // so this test is what refuses the old id after GCComplete.
    if (session == nullptr || m_SessionID.IsEmpty() || strcmp(session, m_SessionID) != 0) {
        CV_THROW(xAssertFailed, "session_check == gcSessionID");
    }
}

// The caller must first take the chunk out of m_Destinations if it is there; otherwise the table
// would still point to a chunk the pool can hand out again.
void GarbageCollectionHelper::ReturnChunk(ActiveChunk* chunk)
{
    chunk->Clear();
    m_ChunkPool.Release(chunk);
}

void GarbageCollectionHelper::DropDestinationChunks()
{
    ActiveChunk* cursor = nullptr;
    int bucket = 0;
    // The loop removes each chunk it visits, so it uses the table's removal iteration, which keeps
    // its place in cursor and bucket.
    for (ActiveChunk* chunk = m_Destinations.BeginRemovalIteration(cursor, bucket); chunk != nullptr;
         chunk = m_Destinations.NextRemovalIteration(cursor, bucket)) {
        m_Destinations.Remove(chunk);
        ReturnChunk(chunk);
    }
}

CStr GarbageCollectionHelper::GCStart(int /*runId*/)
{
    if (m_Disk == nullptr) {
        CV_THROW(xAssertFailed, "velmorDisk != NULL");
    }
    if (m_BackupGUID.IsEmpty()) {
        CV_THROW(xAssertFailed, "backupGUID != NULL");
    }
    // A session left open blocks the next one: only GCComplete empties the id, and a failed repack
    // or upload doesn't end the session.
    if (!m_SessionID.IsEmpty()) {
        CV_THROW(xAssertFailed, "gcSessionID.IsEmpty()");
    }
    m_SessionID = kSessionID;
    VELMOR_DEBUG_PRINT(4, "%s: Started", m_SessionID.GetString());
    return m_SessionID;
}

void GarbageCollectionHelper::GCCreateChunk(const char* session, int64_t chunkId, int /*runId*/)
{
    CheckSession(session);
    VELMOR_DEBUG_PRINT(4, "%s: CreateChunk -- ID = %ld", m_SessionID.GetString(), static_cast<long>(chunkId));
    ActiveChunk* chunk = m_ChunkPool.Get();
    // A pooled chunk keeps what its last user left; Clear makes it empty whatever that was.
    chunk->Clear();
    chunk->Init(chunkId);
    // From here the table holds the chunk under its id, where move maps and GCUploadChunk look it
    // up.
    m_Destinations.Insert(chunk);
}

bool GarbageCollectionHelper::GCDownloadAndRepackChunk(const char* session, int64_t chunkId, const CStr& moveMap,
                                                       int runId)
{
    CheckSession(session);
    // This chunk only carries the downloaded bytes. It never enters m_Destinations, and it goes
    // back to the pool on success and on failure alike.
    ActiveChunk* chunk = m_ChunkPool.Get();
    chunk->Clear();
    try {
        DownloadIntoAllocatedChunk(chunkId, chunk, runId);
        EmptyChunkIntoOtherChunks(chunk, moveMap);
    } catch (CVException& e) {
        VELMOR_DEBUG_PRINT(4, "Exception Detected during Chunk Download and Repacking");
        ReturnChunk(chunk);
        CV_RETHROW(e);
    } catch (...) {
        ReturnChunk(chunk);
        throw;
    }
    ReturnChunk(chunk);
    return true;
}

void GarbageCollectionHelper::DownloadIntoAllocatedChunk(int64_t chunkId, ActiveChunk* chunk, int runId)
{
    if (chunk == nullptr) {
        CV_THROW(xAssertFailed, "pChunk != NULL");
    }
    VELMOR_DEBUG_PRINT(4, "Downloading Chunk -- ID = %ld", static_cast<long>(chunkId));
    CorvaneBase* disk = m_Disk;
    CStr vaultGUID = m_BackupGUID;
    CStr data;
    RunTransfer([&]() {
        // Every attempt starts from nothing, so a broken download leaves no bytes behind.
        data.Empty();
        DownloadTarget target = {&data};
        disk->ReadChunkFile(vaultGUID, chunkId, &AppendDownloadedPiece, &target, runId);
    });
    // Checked before AppendRun, which would otherwise cut the length down to 32 bits.
    if (data.GetLength() > static_cast<unsigned>(INT32_MAX)) {
        CV_THROW_FORMAT(xFileTooLarge, "Backup chunk %ld is larger than 2147483647 bytes", static_cast<long>(chunkId));
    }
    chunk->Clear();
    chunk->Init(chunkId);
    // An empty download leaves an initialised chunk of size 0, for which only runs of offset 0 and
    // length 0 pass the range check.
    if (data.GetLength() > 0) {
        AppendRun(chunk, data.GetString(), data.GetLength());
    }
}

// Works in three passes: parse and check the lines, check how far each destination would grow,
// then copy. A line holds offset, length and destination id separated by tabs, so 4096, 100, 7
// appends source bytes 4096 to 4195 to chunk 7. Runs are appended in line order, which fixes their
// positions in the destination.
void GarbageCollectionHelper::EmptyChunkIntoOtherChunks(ActiveChunk* source, const CStr& moveMap)
{
    CV_ASSERT(source != nullptr);
    VELMOR_DEBUG_PRINT(4, "Repacking Chunk -- ID = %ld", static_cast<long>(source->Key()));
    const int64_t sourceSize = source->CurrentSize();

    // Every line is checked before the first byte moves: a half-applied repack would leave
    // destination chunks whose bytes no longer match what the vault engine expects of them.
    std::vector<RepackRun> runs;
    const char* text = moveMap.GetString();
    const char* end = text + moveMap.GetLength();
    for (const char* line = text; line < end;) {
        const char* lineEnd = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
        // The last line may lack a newline; next then lies past end and the loop stops.
        if (lineEnd == nullptr) {
            lineEnd = end;
        }
        const char* fields[4] = {line, nullptr, nullptr, nullptr};
        const char* fieldEnds[3] = {lineEnd, lineEnd, lineEnd};
        int fieldCount = 1;
        for (const char* p = line; p < lineEnd; ++p) {
            if (*p == '\t') {
                // Tabs after the second are counted but not stored, which keeps the index within
                // fieldEnds and still lets the count show that the line has too many fields.
                if (fieldCount < 3) {
                    fieldEnds[fieldCount - 1] = p;
                    fields[fieldCount] = p + 1;
                }
                ++fieldCount;
            }
        }
        const char* next = lineEnd + 1;
        // Lines without exactly three fields, blank ones included, are skipped, whereas a
        // three-field line with a bad number aborts the whole repack.
        if (fieldCount != 3) {
            line = next;
            continue;
        }
        int64_t offset = 0;
        int64_t length = 0;
        int64_t destinationNumber = 0;
        if (!ParseDecimal(fields[0], fieldEnds[0], offset) || !ParseDecimal(fields[1], fieldEnds[1], length) ||
            !ParseDecimal(fields[2], fieldEnds[2], destinationNumber)) {
            CStr bad(std::string(line, lineEnd).c_str());
            CV_THROW_FORMAT(xAssertFailed, "Repack instruction is not three decimal numbers: \"%s\"", bad.GetString());
        }
        ActiveChunk* destination = m_Destinations.Lookup(static_cast<long>(destinationNumber));
        if (destination == nullptr) {
            CV_THROW(xAssertFailed, "destinationChunk != NULL");
        }
        // Subtracting instead of adding offset and length keeps huge values from overflowing. For
        // a source of 100 bytes, offset 90 with length 10 passes and length 11 is refused.
        if (offset < 0 || length < 0 || offset > sourceSize || length > sourceSize - offset) {
            CV_THROW_FORMAT(xAssertFailed, "Repack run at offset %ld of %ld bytes lies outside chunk %ld of %ld bytes",
                            static_cast<long>(offset), static_cast<long>(length), static_cast<long>(source->Key()),
                            static_cast<long>(sourceSize));
        }
        runs.push_back(RepackRun{offset, length, destination});
        line = next;
    }

    // A destination chunk holds at most 2147483647 bytes; check the sums before the first copy
    // for the same reason as above.
    {
        std::vector<std::pair<ActiveChunk*, int64_t>> grown;
        for (const RepackRun& run : runs) {
            auto found = grown.begin();
            while (found != grown.end() && found->first != run.destination) {
                ++found;
            }
            if (found == grown.end()) {
                // The sum starts from what the destination already holds, since earlier source
                // chunks may have added to it. At 2000000000 bytes, a first run of 100000000 fits,
                // and a second one makes 2200000000 and throws before anything is copied.
                grown.emplace_back(run.destination, run.destination->CurrentSize());
                found = grown.end() - 1;
            }
            found->second += run.length;
            if (found->second > INT32_MAX) {
                CV_THROW_FORMAT(xFileTooLarge, "Backup chunk %ld would grow past 2147483647 bytes while repacking",
                                static_cast<long>(run.destination->Key()));
            }
        }
    }

    const char* sourceData = source->GetData().GetString();
    for (const RepackRun& run : runs) {
        VELMOR_DEBUG_PRINT(4, "Copying %d bytes from chunk %ld to chunk %ld beginning at offset %d",
                           static_cast<int>(run.length), static_cast<long>(source->Key()),
                           static_cast<long>(run.destination->Key()), static_cast<int>(run.offset));
        if (run.length > 0) {
            AppendRun(run.destination, sourceData + run.offset, run.length);
        }
    }
}

// The destination leaves the table whether the upload succeeds or fails. After a failure the same
// id is unknown until GCCreateChunk makes it again and it is refilled.
bool GarbageCollectionHelper::GCUploadChunk(const char* session, int64_t chunkId, int runId)
{
    CheckSession(session);
    VELMOR_DEBUG_PRINT(4, "%s: Uploading Chunk -- ID = %ld", m_SessionID.GetString(), static_cast<long>(chunkId));
    ActiveChunk* chunk = m_Destinations.Lookup(static_cast<long>(chunkId));
    if (chunk == nullptr) {
        CV_THROW(xAssertFailed, "chunkToUpload != NULL");
    }
    CorvaneBase* disk = m_Disk;
    CStr vaultGUID = m_BackupGUID;
    try {
        RunTransfer([&]() {
            // Every attempt sends the chunk from its first byte.
            UploadSource source = {&chunk->GetData(), 0};
            disk->WriteChunkFile(vaultGUID, chunkId, chunk->CurrentSize(), &HandOutChunkData, &source, runId);
        });
    } catch (CVException& e) {
        VELMOR_DEBUG_PRINT(4, "Exception Detected during Chunk Upload");
        m_Destinations.Remove(chunk);
        ReturnChunk(chunk);
        CV_RETHROW(e);
    } catch (...) {
        m_Destinations.Remove(chunk);
        ReturnChunk(chunk);
        throw;
    }
    m_Destinations.Remove(chunk);
    ReturnChunk(chunk);
    return true;
}

void GarbageCollectionHelper::GCComplete(const char* session, int /*runId*/)
{
    CheckSession(session);
    if (m_Destinations.Count() != 0) {
        VELMOR_DEBUG_PRINT(3, "%s: dropping %ld backup chunks that were created but never uploaded",
                           m_SessionID.GetString(), m_Destinations.Count());
        // Destinations that were never uploaded are discarded here, so the next session starts
        // with an empty table.
        DropDestinationChunks();
    }
    VELMOR_DEBUG_PRINT(4, "%s: Complete", m_SessionID.GetString());
    m_SessionID.Empty();
}

void GarbageCollectionHelper::RunTransfer(const std::function<void()>& attempt)
{
    RunWithTransferRetries(attempt, m_Sleep, m_IsOnlineNow, m_IsOnline, m_Cancel);
}

// Runs the attempt until it succeeds, fails for good or is cancelled. An attempt must be
// repeatable from its start, which is why both callers reset their data inside it. Only
// CVException is retried; other exceptions pass straight through.
void GarbageCollectionHelper::RunWithTransferRetries(const std::function<void()>& attempt,
                                                     const std::function<void(unsigned int)>& sleep,
                                                     const std::function<bool()>& isOnlineNow,
                                                     const std::function<bool()>& isOnline,
                                                     const std::atomic<bool>* cancel)
{
    // Waiting for the Internet has no end of its own: the cancel flag is its end.
    auto waitStep = [&] {
        // The flag is read before each sleep, not during it or before an attempt, so a cancel
        // takes effect at the next wait. The exception leaves the retry loop because it is thrown
        // from inside the catch block.
        if (cancel != nullptr && cancel->load()) {
            CV_THROW(xOperationAborted, "Operation Aborted");
        }
        sleep(kRetryWaitMs);
    };
    for (int failures = 0;;) {
        try {
            attempt();
            return;
        } catch (CVException& e) {
            ++failures;
            // The count covers all failures of this transfer and isn't reset after an offline
            // wait. The last permitted failure is rethrown without another sleep.
            if (e.IsNonRetriableException() || failures >= kTransferAttempts) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_PRINT(4, "Backup chunk transfer failed (attempt %d of %d), trying again: %s", failures,
                               kTransferAttempts, e.errorDetails.GetString());
            if (e.IsConnectionException() && !isOnlineNow()) {
                // Sleeps at least once before asking again. However long this wait lasts, it uses
                // up no attempts.
                do {
                    waitStep();
                } while (!isOnline());
            } else {
                waitStep();
            }
        }
    }
}
