/*
 * Lets readers block on a file's content while a download thread is still filling that file. The
 * download reports arrived ranges, the length and failures; these reports change shared state
 * under one mutex and then wake the waiters, which test their own conditions again. Arrived bytes
 * are kept as merged ranges, so a read is covered only when one range holds all of it.
 * Cancellation is just a flag that the download has to poll.
 */
#include "ContentFetch.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "CVException.h"

std::unique_ptr<ContentFetch> ContentFetch::Whole(int descriptor)
{
    std::unique_ptr<ContentFetch> fetch(new ContentFetch(descriptor));
    // Only the flag is set: waits return at once, while Length() stays -1 and Available() stays 0.
    fetch->m_Complete = true;
    return fetch;
}

ContentFetch::ContentFetch(int descriptor) : m_Descriptor(descriptor) {}

ContentFetch::~ContentFetch()
{
    // The order matters: the flag lets a polling download stop early, and the join must precede
    // the close so that the thread never works beside a closed, possibly reused descriptor.
    Cancel();
    if (m_Thread.joinable()) {
        m_Thread.join();
    }
    if (m_Descriptor >= 0) {
        close(m_Descriptor);
    }
}

void ContentFetch::Start(std::function<void(ContentFetch&)> download)
{
    m_Thread = std::thread([this, download] {
        try {
            download(*this);
        } catch (CVException& e) {
            // An exception that left the thread function would terminate the process, so both
            // handlers turn it into a stored failure for the readers.
            Failed(e);
        } catch (...) {
            Failed(CVException(xFileReadFailed, __FILE__, __LINE__, "", "xFileReadFailed", nullptr,
                               "The download of a file's content failed"));
        }
        // A reader must never wait for a download that has ended.
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A download that returns without calling Finished or Failed gets a failure here; one
        // already recorded is kept.
        if (!m_Complete && m_Failure == nullptr) {
            m_Failure.reset(new CVException(xFileReadFailed, __FILE__, __LINE__, "", "xFileReadFailed", nullptr,
                                            "The download of a file's content ended without it"));
        }
        m_Changed.notify_all();
    });
}

void ContentFetch::WaitFor(int64_t begin, int64_t end)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    const FailedPart* failed = nullptr;
    // A read of the content's last byte waits until the download has ended, so that a
    // reader that read the whole file finds it filed in the cache (as on one stream); once the
    // download ended without it, the read is served if its own bytes are in.
    const auto last = [&] { return m_Length >= 0 ? std::min(end, m_Length) : end; };
    // With length 100 and bytes 0 to 100 in, WaitFor(0, 99) returns at once, but WaitFor(90, 100)
    // also needs Finished or a recorded failure.
    const auto served = [&] {
        if (m_Complete) {
            return true;
        }
        if (last() > begin && !CoveredLocked(begin, last())) {
            return false;
        }
        return m_Length < 0 || end < m_Length || m_Failure != nullptr;
    };
    auto settled = [&] {
        if (served()) {
            return true;
        }
        failed = last() > begin ? FailedPartLocked(begin, last()) : nullptr;
        return failed != nullptr || m_Failure != nullptr;
    };
    m_Changed.wait(lock, settled);
    // Tested again because the wait also ends on failure; bytes that are in win over a failure
    // elsewhere.
    if (served()) {
        return;
    }
    if (failed != nullptr) {
        // Thrown as a copy, since the stored failure may have to serve other readers too.
        throw CVException(*failed->failure);
    }
    throw CVException(*m_Failure);
}

bool ContentFetch::CoveredLocked(int64_t begin, int64_t end) const
{
    // The last range starting at or before begin is the only candidate, because touching ranges
    // are always merged.
    auto after = m_In.upper_bound(begin);
    if (after == m_In.begin()) {
        return false;
    }
    --after;
    return after->first <= begin && after->second >= end;
}

int64_t ContentFetch::AvailableLocked() const
{
    auto first = m_In.find(0);
    return first != m_In.end() ? first->second : 0;
}

const ContentFetch::FailedPart* ContentFetch::FailedPartLocked(int64_t begin, int64_t end) const
{
    for (const FailedPart& part : m_FailedParts) {
        if (part.begin < end && begin < part.end) {
            return &part;
        }
    }
    return nullptr;
}

int64_t ContentFetch::Available()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return AvailableLocked();
}

int64_t ContentFetch::Length()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Length;
}

bool ContentFetch::Complete()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Complete;
}

void ContentFetch::Cancel()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Cancelled = true;
}

bool ContentFetch::Cancelled() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Cancelled;
}

void ContentFetch::Delivered(int64_t count)
{
    int64_t at = 0;
    {
        // The lock is released before DeliveredAt takes the same non-recursive mutex, so
        // concurrent calls could pick the same offset; in-order delivery needs a single caller.
        std::lock_guard<std::mutex> lock(m_Mutex);
        at = AvailableLocked();
    }
    DeliveredAt(at, count);
}

void ContentFetch::DeliveredAt(int64_t offset, int64_t count)
{
    if (count <= 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        int64_t begin = offset;
        int64_t end = offset + count;
        // Merge with every range that touches or overlaps [begin, end).
        auto at = m_In.upper_bound(begin);
        // With ranges 0-10 and 20-30 held, delivering 10 bytes at 10 absorbs the left one here and
        // the right one in the loop, leaving 0-30.
        if (at != m_In.begin()) {
            auto before = std::prev(at);
            if (before->second >= begin) {
                begin = before->first;
                end = std::max(end, before->second);
                at = m_In.erase(before);
            }
        }
        while (at != m_In.end() && at->first <= end) {
            end = std::max(end, at->second);
            at = m_In.erase(at);
        }
        m_In[begin] = end;
    }
    m_Changed.notify_all();
}

void ContentFetch::SetLength(int64_t length)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Length = length;
    }
    m_Changed.notify_all();
}

void ContentFetch::FailedRange(int64_t begin, int64_t end, const CVException& failure)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_FailedParts.push_back(FailedPart{begin, end, std::shared_ptr<CVException>(failure.Copy())});
    }
    m_Changed.notify_all();
}

void ContentFetch::Finished()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Complete = true;
    }
    m_Changed.notify_all();
}

void ContentFetch::Failed(const CVException& failure)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Failure.reset(failure.Copy());
    }
    m_Changed.notify_all();
}
