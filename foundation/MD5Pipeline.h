// MD5Pipeline: an MD5 digest whose work runs on a helper thread once the data grows large, so
// that the thread feeding it (an upload's sender, a download's receiver) does not wait for it.
//
// Small inputs (below kInlineBytes in all) are digested on the caller's thread: a thread per
// small file would cost more than the digest. Past that, each piece fed is copied into a block
// and the blocks are digested in order by the helper thread; at most kBlocksInFlight blocks wait,
// after which the feeding thread waits too (the digest never falls unboundedly behind). If the
// helper thread cannot be started the digest simply stays on the caller's thread.
//
// The result is the MD5 of every byte fed, in order, exactly as MD5Helper would give it.
//
// What it is not: shareable. One object is fed and read by one thread at a time (the owner);
// only its own helper thread runs beside it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "AsyncThread.h"
#include "CStrMgr.h"

class MD5Pipeline {
public:
    MD5Pipeline();
    // Stops and joins the helper thread; the digest is dropped.
    ~MD5Pipeline();
    MD5Pipeline(const MD5Pipeline&) = delete;
    MD5Pipeline& operator=(const MD5Pipeline&) = delete;

    // Drops everything fed so far; the next UpdateHash starts a new digest.
    void Reset();
    void UpdateHash(const void* data, unsigned length);
    // Writes the 16 bytes of the digest of everything fed (when digest is not null); with
    // nothing fed, the digest of empty input. Waits for the helper thread and ends it. The next
    // UpdateHash starts a new digest.
    void FinalizeHash(unsigned char* digest);
    CStr FinalizeHashHex();
    // The digest of everything fed so far, while feeding may go on afterwards.
    void PeekHash(unsigned char* digest);
    // Bytes fed since the last Reset.
    int64_t GetTotal() const { return m_Total; }

    // Below this many bytes fed the digest stays on the caller's thread.
    static const unsigned kInlineBytes = 1u << 20;
    static const unsigned kBlockBytes = 1u << 20;
    static const unsigned kBlocksInFlight = 8;

private:
    class Worker;
    using Block = std::vector<unsigned char>;

    // Hands the block being filled to the helper thread.
    void SubmitFilling();
    // Waits until the helper thread has digested every block handed to it.
    void Drain();
    // Ends the helper thread (after Drain) and frees its blocks.
    void StopWorker();
    void DigestOnWorker();

    void* m_Context;  // the crypto library's digest context while started
    int64_t m_Total;
    std::unique_ptr<Worker> m_Worker;

    // Shared with the helper thread, under m_Lock.
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<Block> m_Queue;
    std::vector<Block> m_Free;
    bool m_Busy = false;
    bool m_Stopping = false;

    // The caller's side only.
    Block m_Filling;
};
