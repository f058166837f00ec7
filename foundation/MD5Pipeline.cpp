// MD5Pipeline: see MD5Pipeline.h. The digest context belongs to whichever side may touch it:
// the caller's thread while no helper thread runs or after Drain, the helper thread between.
#include "MD5Pipeline.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "CVException.h"
#include "VelmorEncoding.h"

// Computes an MD5 digest over data that arrives in pieces, moving the work to a helper thread once
// the running total passes kInlineBytes. UpdateHash gathers bytes into m_Filling and queues full
// blocks; DigestOnWorker takes them in order and returns the emptied buffers through m_Free.
// m_Lock guards the queue, the free list and the busy and stopping flags, and m_Changed signals
// their changes. Reading or finishing the digest first waits until the helper has nothing left to
// do.
class MD5Pipeline::Worker : public AsyncThread {
public:
    explicit Worker(MD5Pipeline& owner) : AsyncThread("MD5Pipeline"), m_Owner(owner) {}
    ~Worker() override { ShutdownAndWait(); }

protected:
    void ExecuteAsyncThread() override { m_Owner.DigestOnWorker(); }

private:
    MD5Pipeline& m_Owner;
};

namespace {

EVP_MD_CTX* NewMD5Context()
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr || EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        CV_THROW(xFailed, "Could not set up an MD5 digest");
    }
    return context;
}

}  // namespace

MD5Pipeline::MD5Pipeline() : m_Context(nullptr), m_Total(0) {}

MD5Pipeline::~MD5Pipeline()
{
    Reset();
}

void MD5Pipeline::Reset()
{
    // The helper must be gone before the context is freed, since it may still be digesting into
    // it.
    StopWorker();
    m_Filling.clear();
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_Context));
    m_Context = nullptr;
    m_Total = 0;
}

void MD5Pipeline::UpdateHash(const void* data, unsigned length)
{
    if (m_Context == nullptr) {
        m_Context = NewMD5Context();
    }
    m_Total += length;
    if (!m_Worker) {
        if (m_Total <= kInlineBytes) {
            EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_Context), data, length);
            return;
        }
        m_Worker = std::make_unique<Worker>(*this);
        m_Worker->StartAsyncThread(false);
    }
    if (!m_Worker->AsyncThreadRunning()) {
        // No helper thread could be had: the digest stays here.
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_Context), data, length);
        return;
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        // Zero capacity means the last block was handed to the queue, so a used buffer is taken
        // back, if there is one, to save an allocation.
        if (m_Filling.capacity() == 0) {
            std::lock_guard<std::mutex> lock(m_Lock);
            if (!m_Free.empty()) {
                m_Filling = std::move(m_Free.back());
                m_Free.pop_back();
            }
        }
        m_Filling.reserve(kBlockBytes);
        // With 10 bytes of room and 25 to add, the first pass copies 10 and submits the block, and
        // the second puts 15 into a new one.
        const unsigned room = kBlockBytes - static_cast<unsigned>(m_Filling.size());
        const unsigned step = std::min(room, length);
        m_Filling.insert(m_Filling.end(), bytes, bytes + step);
        bytes += step;
        length -= step;
        if (m_Filling.size() == kBlockBytes) {
            SubmitFilling();
        }
    }
}

void MD5Pipeline::SubmitFilling()
{
    if (m_Filling.empty()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_Lock);
    // Holds the caller back while kBlocksInFlight blocks wait, which bounds memory when data
    // arrives faster than it is digested.
    m_Changed.wait(lock, [this] { return m_Queue.size() < kBlocksInFlight; });
    m_Queue.push_back(std::move(m_Filling));
    m_Filling = Block();
    m_Changed.notify_all();
}

void MD5Pipeline::Drain()
{
    if (!m_Worker || !m_Worker->AsyncThreadRunning()) {
        return;
    }
    SubmitFilling();
    std::unique_lock<std::mutex> lock(m_Lock);
    // An empty queue is not enough: the helper removes a block before digesting it, and m_Busy
    // covers that gap.
    m_Changed.wait(lock, [this] { return m_Queue.empty() && !m_Busy; });
}

void MD5Pipeline::StopWorker()
{
    if (!m_Worker) {
        return;
    }
    Drain();
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Stopping = true;
        m_Changed.notify_all();
    }
    m_Worker.reset();
    std::lock_guard<std::mutex> lock(m_Lock);
    // Cleared so that a helper started later does not quit at its first empty queue.
    m_Stopping = false;
    m_Free.clear();
}

void MD5Pipeline::DigestOnWorker()
{
    std::unique_lock<std::mutex> lock(m_Lock);
    for (;;) {
        m_Changed.wait(lock, [this] { return !m_Queue.empty() || m_Stopping; });
        // Stopping takes effect only once the queue is empty, so queued blocks are still digested.
        if (m_Queue.empty()) {
            return;
        }
        Block block = std::move(m_Queue.front());
        m_Queue.pop_front();
        m_Busy = true;
        // Digesting runs unlocked so the caller can go on queuing; m_Busy keeps Drain waiting
        // meanwhile.
        lock.unlock();
        EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_Context), block.data(), block.size());
        // Clearing keeps the capacity, which makes the buffer worth recycling.
        block.clear();
        lock.lock();
        m_Free.push_back(std::move(block));
        m_Busy = false;
        m_Changed.notify_all();
    }
}

void MD5Pipeline::PeekHash(unsigned char* digest)
{
    if (m_Context == nullptr) {
        m_Context = NewMD5Context();
    }
    Drain();
    unsigned char result[16];
    unsigned int length = 0;
    // Finalizing ends a context, so a copy is finalized and the running digest can take more data.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(m_Context)) != 1 ||
        EVP_DigestFinal_ex(copy, result, &length) != 1) {
        EVP_MD_CTX_free(copy);
        CV_THROW(xFailed, "Could not read an MD5 digest");
    }
    EVP_MD_CTX_free(copy);
    if (digest != nullptr) {
        memcpy(digest, result, sizeof result);
    }
}

void MD5Pipeline::FinalizeHash(unsigned char* digest)
{
    StopWorker();
    if (m_Context == nullptr) {
        m_Context = NewMD5Context();
    }
    unsigned char result[16];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_Context), result, &length);
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_Context));
    m_Context = nullptr;
    if (digest != nullptr) {
        memcpy(digest, result, sizeof result);
    }
}

CStr MD5Pipeline::FinalizeHashHex()
{
    unsigned char digest[16];
    FinalizeHash(digest);
    return Base16Encode(digest, 16);
}
