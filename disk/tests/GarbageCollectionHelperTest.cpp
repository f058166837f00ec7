// The client-side repacking of vault chunks over a disk whose chunk transfers are kept in
// memory and can be made to fail: sessions, repack instructions, uploads and the retry rule with
// its waits counted instead of slept.
#include "GarbageCollectionHelper.h"

#include <gtest/gtest.h>

#include <atomic>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "CVException.h"
#include "DiskTestUtil.h"
#include "FakeLayout.h"

using disktest::ThrownCode;

namespace {

// These tests take a repacking session through its steps (start, create destinations, repack,
// upload, complete) and compare the bytes that end up in the disk's map with strings worked out by
// hand. The fixture joins a helper to an in-memory disk and a recorder of waits. Faults queued on
// the disk are used up one per transfer attempt, and answers queued on the recorder one per
// connectivity query, so a test scripts a transfer before starting it. The retry rule is also
// called directly with lambdas, without disk or session.
const char* const kVault = "0f6b1c2d-vault";

// A disk whose vault chunks live in a map. Reads hand chunks out in pieces of 7 bytes; each
// entry of `readFaults` / `writeFaults` makes one attempt fail, after `bytesBefore` bytes.
class ChunkDisk : public disktest::FakeLayout {
public:
    // A negative `bytesBefore` means no fault, and 0 fails before the first byte. The limit is
    // checked only between pieces, so the count rounds up to a whole piece: 10 on a read lets 14
    // bytes through, and 3 on a write takes 5.
    struct Fault {
        CVExceptionCode code;
        int64_t bytesBefore;
    };

    std::map<int64_t, std::string> chunks;
    std::deque<Fault> readFaults;
    std::deque<Fault> writeFaults;
    bool alwaysFailReads = false;
    int readAttempts = 0;
    int writeAttempts = 0;
    std::vector<std::string> vaultsSeen;

    void ReadChunkFile(const char* vaultGUID, int64_t chunkId, HTTPDataReceivedCallback callback, void* userData,
                       int) override
    {
        // Counted and recorded before anything can throw, so failed attempts show up in the totals
        // too.
        ++readAttempts;
        vaultsSeen.push_back(vaultGUID);
        // The code in this default is never thrown, because the -1 keeps both fault checks below
        // from firing.
        Fault fault = {xFailed, -1};
        if (alwaysFailReads) {
            fault = {xHTTPBadResult, 0};
        } else if (!readFaults.empty()) {
            fault = readFaults.front();
            readFaults.pop_front();
        }
        // A lookup with `find` keeps a missing id from being added to the map, which `operator[]`
        // would do. The queued fault has already been taken by now, so a read of a missing chunk
        // uses one up as well.
        auto found = chunks.find(chunkId);
        if (found == chunks.end()) {
            CV_THROW(xHTTPBadResult, "no such chunk (404)");
        }
        const std::string& data = found->second;
        HTTPDataReceivedContext context;
        context.contentLength = static_cast<int64_t>(data.size());
        context.totalLength = context.contentLength;
        context.userData = userData;
        for (size_t position = 0; position < data.size(); position += 7) {
            if (fault.bytesBefore >= 0 && static_cast<int64_t>(position) >= fault.bytesBefore) {
                break;
            }
            size_t piece = std::min<size_t>(7, data.size() - position);
            callback(data.data() + position, static_cast<int>(piece), context);
        }
        // Thrown after the loop, so the callback has already received the partial data, as with a
        // connection that breaks midway. A fault set beyond the chunk's end still fails, after all
        // of its bytes were delivered.
        if (fault.bytesBefore >= 0) {
            throw CVException(fault.code, __FILE__, __LINE__, "", "test", nullptr, "injected read failure");
        }
    }

    void WriteChunkFile(const char* vaultGUID, int64_t chunkId, int64_t size, HTTPDataSourceCallback source,
                        void* userData, int) override
    {
        ++writeAttempts;
        vaultsSeen.push_back(vaultGUID);
        Fault fault = {xFailed, -1};
        if (!writeFaults.empty()) {
            fault = writeFaults.front();
            writeFaults.pop_front();
        }
        std::string data;
        // Five bytes per request differs from the 7-byte read pieces, so uploads and downloads
        // split the same data at different places.
        char buffer[5];
        while (static_cast<int64_t>(data.size()) < size) {
            if (fault.bytesBefore >= 0 && static_cast<int64_t>(data.size()) >= fault.bytesBefore) {
                throw CVException(fault.code, __FILE__, __LINE__, "", "test", nullptr, "injected write failure");
            }
            int produced = 0;
            // A failed ASSERT returns from this function without throwing. The helper would then
            // see a successful upload, but the test is marked failed and the chunk is not stored.
            ASSERT_TRUE(source(buffer, &produced, sizeof(buffer), userData));
            ASSERT_GT(produced, 0);
            ASSERT_LE(produced, static_cast<int>(sizeof(buffer)));
            data.append(buffer, static_cast<size_t>(produced));
        }
        if (fault.bytesBefore >= 0) {
            throw CVException(fault.code, __FILE__, __LINE__, "", "test", nullptr, "injected write failure");
        }
        // Stored only once all `size` bytes have arrived, so an attempt that failed leaves the map
        // as it was. An existing chunk of the same id is replaced, not extended.
        chunks[chunkId] = data;
    }
};

// The helper's waits, recorded on a clock that moves only when the helper sleeps.
struct RecordedWaits {
    int64_t clockMs = 0;
    std::vector<unsigned int> sleeps;
    std::deque<bool> onlineNowAnswers;  // empty: online
    std::deque<bool> onlineAnswers;     // empty: online
    int onlineNowQueries = 0;

    // Must run before the first transfer that can fail, or the helper would wait with its own
    // functions. The lambdas keep `this`, so the recorder has to stay at the same address while
    // the helper may still call them.
    void Install(GarbageCollectionHelper& helper)
    {
        helper.SetRetryFunctionsForTesting(
            [this](unsigned int ms) {
                sleeps.push_back(ms);
                clockMs += ms;
            },
            [this]() {
                ++onlineNowQueries;
                return Next(onlineNowAnswers);
            },
            [this]() { return Next(onlineAnswers); });
    }

    // Takes the next scripted answer. Once the queue runs out the answer is online, so a script
    // that is too short ends an offline wait instead of prolonging it.
    static bool Next(std::deque<bool>& answers)
    {
        if (answers.empty()) {
            return true;
        }
        bool answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

// The letters wrap after 26, so a byte can be worked out from its offset: in `Bytes('a', 40)`
// offset 37 is 37 - 26 = 11, the letter 'l', and the last byte, at offset 39, is 'n'.
std::string Bytes(char first, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(static_cast<char>(first + i % 26));
    }
    return text;
}

class GarbageCollectionHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        helper.SetCorvane(&disk);
        helper.SetBackupGUID(kVault);
        waits.Install(helper);
        disk.chunks[1] = Bytes('a', 40);  // "abcdefghij..."
        disk.chunks[2] = Bytes('A', 30);
    }

    CStr Start() { return helper.GCStart(0); }

    // Declared before `helper`, which is given its address, so the disk is destroyed after the
    // helper.
    ChunkDisk disk;
    GarbageCollectionHelper helper;
    RecordedWaits waits;
};

TEST_F(GarbageCollectionHelperTest, RepacksRunsIntoDestinationChunksAndUploadsThem)
{
    CStr session = Start();
    EXPECT_STREQ("ONE_AND_ONLY_SESSION_ID", session);
    EXPECT_TRUE(helper.IsActive());
    helper.GCCreateChunk(session, 100, 0);
    // This id does not fit in 32 bits, so an id cut short anywhere between creation, instruction
    // parsing and upload would miss its chunk.
    helper.GCCreateChunk(session, 12345678901L, 0);

    // Runs land in instruction order, from two source chunks, into two destinations.
    EXPECT_TRUE(helper.GCDownloadAndRepackChunk(session, 1, CStr("0\t3\t100\n10\t5\t12345678901\n37\t3\t100"), 0));
    // Offset 29 is the last byte of the 30-byte source, 'D'. The second line has length 0, which
    // is accepted and adds nothing.
    EXPECT_TRUE(helper.GCDownloadAndRepackChunk(session, 2, CStr("29\t1\t100\n0\t0\t100\n"), 0));
    EXPECT_EQ(2, helper.DestinationChunkCount());

    EXPECT_TRUE(helper.GCUploadChunk(session, 100, 0));
    EXPECT_TRUE(helper.GCUploadChunk(session, 12345678901L, 0));
    // Chunk 100 collects "abc" from offset 0 and "lmn" from offset 37 of source 1, then "D" from
    // source 2. The second call appends to what the first one left.
    EXPECT_EQ("abclmnD", disk.chunks[100]);
    EXPECT_EQ("klmno", disk.chunks[12345678901L]);
    EXPECT_EQ(0, helper.DestinationChunkCount());
    // The source chunks are the engine's to delete.
    EXPECT_EQ(Bytes('a', 40), disk.chunks[1]);

    helper.GCComplete(session, 0);
    EXPECT_FALSE(helper.IsActive());
    for (const std::string& vault : disk.vaultsSeen) {
        EXPECT_EQ(kVault, vault);
    }
    EXPECT_TRUE(waits.sleeps.empty());
}

TEST_F(GarbageCollectionHelperTest, StartNeedsDiskVaultAndNoOpenSession)
{
    GarbageCollectionHelper bare;
    std::string message;
    // The disk is checked before the vault: with both missing the message names the disk, and only
    // after `SetCorvane` does it name the vault.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { bare.GCStart(0); }, &message));
    EXPECT_EQ("velmorDisk != NULL", message);
    bare.SetCorvane(&disk);
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { bare.GCStart(0); }, &message));
    EXPECT_EQ("backupGUID != NULL", message);

    CStr session = Start();
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { helper.GCStart(0); }, &message));
    EXPECT_EQ("gcSessionID.IsEmpty()", message);
    EXPECT_TRUE(helper.IsActive());

    // Closed again, a new session opens with the vault and disk kept.
    helper.GCComplete(session, 0);
    EXPECT_STREQ("ONE_AND_ONLY_SESSION_ID", Start());
}

TEST_F(GarbageCollectionHelperTest, EveryStepChecksTheSession)
{
    // Each step gets otherwise plausible arguments, so the session id is what is tested. Chunk 5
    // is never created, yet the expected message is still the session one, which shows that this
    // check comes first.
    const std::vector<std::pair<const char*, std::function<void(const char*)>>> steps = {
        {"GCCreateChunk", [&](const char* s) { helper.GCCreateChunk(s, 5, 0); }},
        {"GCDownloadAndRepackChunk", [&](const char* s) { helper.GCDownloadAndRepackChunk(s, 1, CStr(""), 0); }},
        {"GCUploadChunk", [&](const char* s) { helper.GCUploadChunk(s, 5, 0); }},
        {"GCComplete", [&](const char* s) { helper.GCComplete(s, 0); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.first);
        std::string message;
        // No session open, then a session open but another id given.
        EXPECT_EQ(xAssertFailed, ThrownCode([&] { step.second(GarbageCollectionHelper::kSessionID); }, &message));
        EXPECT_EQ("session_check == gcSessionID", message);
        CStr session = Start();
        EXPECT_EQ(xAssertFailed, ThrownCode([&] { step.second("another-session"); }, &message));
        EXPECT_EQ("session_check == gcSessionID", message);
        EXPECT_EQ(xAssertFailed, ThrownCode([&] { step.second(nullptr); }, &message));
        // Completing with the right id also proves that the rejected calls, a rejected GCComplete
        // among them, left the session open.
        helper.GCComplete(session, 0);
    }
    EXPECT_EQ(0, disk.readAttempts + disk.writeAttempts);
}

TEST_F(GarbageCollectionHelperTest, LinesWithoutExactlyThreeFieldsAreSkipped)
{
    CStr session = Start();
    helper.GCCreateChunk(session, 7, 0);
    // Only "2\t4\t7" has three fields; it copies 4 bytes from offset 2, "cdef". Lines with two or
    // four fields are passed over without an error, even where their numbers would make sense.
    CStr instructions("\n"
                      "5\t2\n"
                      "1\t2\t7\t9\n"
                      "just text\n"
                      "\n"
                      "2\t4\t7\n"
                      "\n");
    helper.GCDownloadAndRepackChunk(session, 1, instructions, 0);
    helper.GCUploadChunk(session, 7, 0);
    EXPECT_EQ("cdef", disk.chunks[7]);
}

TEST_F(GarbageCollectionHelperTest, BadInstructionsChangeNoDestinationChunk)
{
    CStr session = Start();
    helper.GCCreateChunk(session, 7, 0);
    // Gives chunk 7 the known content "AB", so anything a rejected call adds would show in the
    // final upload.
    helper.GCDownloadAndRepackChunk(session, 2, CStr("0\t2\t7"), 0);

    struct Case {
        const char* instructions;
        const char* message;  // null: only the code is checked
    };
    // Each case opens with a valid line that would append "abc" to chunk 7, followed by a bad one.
    // All lines therefore have to be checked before the first is applied. In the second case 38 +
    // 3 = 41 passes the end of the 40 bytes. An empty field still counts as a field, so that line
    // is an error and is not skipped.
    const Case cases[] = {
        {"0\t3\t7\n3\t3\t8", "destinationChunk != NULL"},
        {"0\t3\t7\n38\t3\t7", nullptr},     // runs past the end of the 40-byte source
        {"0\t3\t7\n-1\t3\t7", nullptr},     // negative offset
        {"0\t3\t7\n1\t-3\t7", nullptr},     // negative length
        {"0\t3\t7\n1\tthree\t7", nullptr},  // not a number
        {"0\t3\t7\n1\t\t7", nullptr},       // an empty field
        {"0\t3\t7\n1\t3\t7\r", nullptr},    // trailing garbage
        {"0\t3\t7\n0\t41\t7", nullptr},     // longer than the source
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instructions);
        std::string message;
        EXPECT_EQ(xAssertFailed,
                  ThrownCode([&] { helper.GCDownloadAndRepackChunk(session, 1, CStr(c.instructions), 0); }, &message));
        if (c.message != nullptr) {
            EXPECT_EQ(c.message, message);
        }
        EXPECT_EQ(1, helper.DestinationChunkCount());
    }
    // The first line of each case was never applied.
    helper.GCUploadChunk(session, 7, 0);
    EXPECT_EQ("AB", disk.chunks[7]);
}

TEST_F(GarbageCollectionHelperTest, UploadOfAChunkNeverCreatedFails)
{
    CStr session = Start();
    std::string message;
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { helper.GCUploadChunk(session, 99, 0); }, &message));
    EXPECT_EQ("chunkToUpload != NULL", message);
    EXPECT_EQ(0, disk.writeAttempts);
}

TEST_F(GarbageCollectionHelperTest, DownloadRetriedAfterConnectionErrorYieldsTheBytesOnce)
{
    // The first attempt breaks after 14 bytes with the Internet still reachable.
    disk.readFaults.push_back({xRecvDisconnected, 14});
    CStr session = Start();
    helper.GCCreateChunk(session, 50, 0);
    helper.GCDownloadAndRepackChunk(session, 1, CStr("0\t40\t50"), 0);
    helper.GCUploadChunk(session, 50, 0);

    // Without discarding the 14 bytes of the broken attempt, the source would hold 14 + 40 = 54
    // bytes and the run would start with the wrong data.
    EXPECT_EQ(Bytes('a', 40), disk.chunks[50]);
    EXPECT_EQ(2, disk.readAttempts);
    EXPECT_EQ(1, waits.onlineNowQueries);
    EXPECT_EQ(std::vector<unsigned int>({1000}), waits.sleeps);
}

TEST_F(GarbageCollectionHelperTest, UploadRetriedFromTheFirstByte)
{
    // The first attempt takes 10 bytes and the second 5, since the limit of 3 is only noticed
    // after a whole piece. The byte source has to go back to the start before each new attempt, or
    // the stored chunk would lack its beginning.
    disk.writeFaults.push_back({xHTTPBadResult, 10});
    disk.writeFaults.push_back({xSocketTimeout, 3});
    waits.onlineNowAnswers = {true};
    CStr session = Start();
    helper.GCCreateChunk(session, 50, 0);
    helper.GCDownloadAndRepackChunk(session, 2, CStr("0\t30\t50"), 0);
    helper.GCUploadChunk(session, 50, 0);

    EXPECT_EQ(Bytes('A', 30), disk.chunks[50]);
    EXPECT_EQ(3, disk.writeAttempts);
    // A status failure is not a connection failure: the Internet is asked only once.
    EXPECT_EQ(1, waits.onlineNowQueries);
    EXPECT_EQ(std::vector<unsigned int>({1000, 1000}), waits.sleeps);
}

TEST_F(GarbageCollectionHelperTest, OfflineWaitLastsUntilTheInternetIsBack)
{
    // A connection failure with the first query answered "offline" leads to the open-ended wait.
    // Three more offline answers and then an online one make four waits of 1000 ms, after which
    // the second read succeeds.
    disk.readFaults.push_back({xConnectFailed, 0});
    waits.onlineNowAnswers = {false};
    waits.onlineAnswers = {false, false, false, true};
    CStr session = Start();
    helper.GCCreateChunk(session, 50, 0);
    helper.GCDownloadAndRepackChunk(session, 1, CStr("0\t1\t50"), 0);

    EXPECT_EQ(2, disk.readAttempts);
    EXPECT_EQ(4000, waits.clockMs);
    EXPECT_EQ(4u, waits.sleeps.size());
}

TEST_F(GarbageCollectionHelperTest, FailedUploadForgetsTheChunk)
{
    // An aborted operation is not retried, so this single fault is enough to fail the upload.
    disk.writeFaults.push_back({xOperationAborted, 0});
    CStr session = Start();
    helper.GCCreateChunk(session, 50, 0);
    helper.GCDownloadAndRepackChunk(session, 1, CStr("0\t4\t50"), 0);
    EXPECT_EQ(xOperationAborted, ThrownCode([&] { helper.GCUploadChunk(session, 50, 0); }));
    EXPECT_EQ(0, helper.DestinationChunkCount());
    EXPECT_EQ(0u, disk.chunks.count(50));
    // The failed upload has already dropped the chunk, so a second call stops at the missing
    // destination. To send it again, a caller has to create and repack it anew.
    EXPECT_EQ(xAssertFailed, ThrownCode([&] { helper.GCUploadChunk(session, 50, 0); }));
}

// A cleanup that is cancelled, or an engine that shuts down, sets the flag: the wait for the
// Internet, which has no end of its own, and the plain waits between attempts end with it.
TEST(GarbageCollectionRetryRule, TheCancelFlagEndsTheWaitForTheInternetAndTheRetries)
{
    for (CVExceptionCode failure : {xConnectFailed, xHTTPBadResult}) {
        SCOPED_TRACE(GetExceptionCodeName(failure));
        std::atomic<bool> cancel{false};
        int steps = 0;
        int attempts = 0;
        int code = ThrownCode([&] {
            GarbageCollectionHelper::RunWithTransferRetries(
                [&] {
                    ++attempts;
                    throw CVException(failure, __FILE__, __LINE__, "", "test", nullptr, "always fails");
                },
                [&](unsigned int) {
                    // The flag is raised during the third wait. The limit of 100 below makes a
                    // wait that ignores the flag fail the test instead of hanging it.
                    if (++steps == 3) {
                        cancel = true;
                    }
                    if (steps > 100) {
                        CV_THROW(xAssertFailed, "the wait went on after the cancel");
                    }
                },
                [] { return false; }, [] { return false; }, &cancel);
        });
        EXPECT_EQ(xOperationAborted, code);
        EXPECT_EQ(3, steps);
        // Offline, the first failure leads straight into the wait for the Internet, so there is
        // just one attempt. With a status failure each of attempts 1 to 3 is followed by a wait;
        // the fourth still runs after the flag is set, and its failure then ends as
        // xOperationAborted with no fourth wait.
        EXPECT_EQ(failure == xConnectFailed ? 1 : 4, attempts);
    }
}

TEST(GarbageCollectionRetryRule, AtMostFiftyOneAttemptsAndNoRetryOfWhatCannotBeMended)
{
    struct Case {
        CVExceptionCode code;
        int attempts;
        int64_t waitedMs;
    };
    // 51 attempts have 50 waits of 1000 ms between them, which gives 50000; no wait follows the
    // last failure. The original code must reach the caller unchanged.
    const Case cases[] = {
        {xHTTPBadResult, 51, 50000}, {xRecvDisconnected, 51, 50000},  // online each time: plain 1 s waits
        {xOperationAborted, 1, 0},   {xUnknownEncryptionKey, 1, 0},  {xFileTooLarge, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GetExceptionCodeName(c.code));
        int attempts = 0;
        int64_t clockMs = 0;
        int code = ThrownCode([&] {
            GarbageCollectionHelper::RunWithTransferRetries(
                [&] {
                    ++attempts;
                    throw CVException(c.code, __FILE__, __LINE__, "", "test", nullptr, "always fails");
                },
                [&](unsigned int ms) { clockMs += ms; }, [] { return true; }, [] { return true; });
        });
        EXPECT_EQ(c.code, code);
        EXPECT_EQ(c.attempts, attempts);
        EXPECT_EQ(c.waitedMs, clockMs);
    }

    // Success on the 51st attempt still counts.
    int attempts = 0;
    GarbageCollectionHelper::RunWithTransferRetries(
        [&] {
            if (++attempts < 51) {
                CV_THROW(xHTTPBadResult, "fails");
            }
        },
        [](unsigned int) {}, [] { return true; }, [] { return true; });
    EXPECT_EQ(51, attempts);
}

TEST_F(GarbageCollectionHelperTest, MissingSourceChunkFailsAfterFiftyOneAttempts)
{
    CStr session = Start();
    helper.GCCreateChunk(session, 50, 0);
    // A missing chunk is reported with the same code as other status failures, so it goes through
    // the full series of retries before the error comes out.
    EXPECT_EQ(xHTTPBadResult, ThrownCode([&] { helper.GCDownloadAndRepackChunk(session, 77, CStr("0\t1\t50"), 0); }));
    EXPECT_EQ(51, disk.readAttempts);
    EXPECT_EQ(50000, waits.clockMs);
    // The destination is untouched and can still be uploaded.
    EXPECT_EQ(1, helper.DestinationChunkCount());
}

TEST_F(GarbageCollectionHelperTest, ChunksLeftByOneSessionDoNotLeakIntoTheNext)
{
    CStr session = Start();
    helper.GCCreateChunk(session, 7, 0);
    helper.GCDownloadAndRepackChunk(session, 1, CStr("0\t5\t7"), 0);
    helper.GCComplete(session, 0);  // the cleanup gave up before uploading chunk 7
    EXPECT_EQ(0, helper.DestinationChunkCount());

    session = Start();
    helper.GCCreateChunk(session, 7, 0);
    helper.GCDownloadAndRepackChunk(session, 2, CStr("0\t3\t7"), 0);
    helper.GCUploadChunk(session, 7, 0);
    // The same id is used in both sessions on purpose: bytes kept from the first would give
    // "abcdeABC".
    EXPECT_EQ("ABC", disk.chunks[7]);
    helper.GCComplete(session, 0);
}

// With the pools in use (not bypassed) chunks come back holding their last bytes; a reused
// chunk must start empty all the same.
TEST(GarbageCollectionHelperPooled, ReusedChunksStartEmpty)
{
    // The pool setting is global to the process, so it is saved here and put back at the end for
    // the other tests.
    const bool was = VelmorPoolsBypassed();
    VelmorSetPoolsBypassed(false);
    ResetActiveBlockPoolForTesting();
    {
        // The inner block destroys the helper, with any chunks it still holds, before the pool
        // setting is switched back.
        ChunkDisk disk;
        disk.chunks[1] = Bytes('a', 40);
        GarbageCollectionHelper helper;
        helper.SetCorvane(&disk);
        helper.SetBackupGUID(kVault);
        RecordedWaits waits;
        waits.Install(helper);
        for (int round = 0; round < 3; ++round) {
            CStr session = helper.GCStart(0);
            helper.GCCreateChunk(session, 7, 0);
            helper.GCCreateChunk(session, 8, 0);
            // Round 0 fills chunk 7 with "abcd" and chunk 8 with "ef"; later rounds put only "b"
            // into chunk 7. The shorter content matters: a reused chunk that kept its old length
            // would upload more than that one byte.
            helper.GCDownloadAndRepackChunk(session, 1, CStr(round == 0 ? "0\t4\t7\n4\t2\t8" : "1\t1\t7"), 0);
            helper.GCUploadChunk(session, 7, 0);
            helper.GCComplete(session, 0);  // chunk 8 is dropped unsent
        }
        EXPECT_EQ("b", disk.chunks[7]);
        EXPECT_EQ(0u, disk.chunks.count(8));
    }
    VelmorSetPoolsBypassed(was);
    ResetActiveBlockPoolForTesting();
}

}  // namespace
