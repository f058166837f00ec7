// ContentFetch: one download of a file's content into the disk's file cache that can be read
// while it runs, so that a reader waits only for the bytes it asks for instead of the whole
// file. The disk starts it (CorvaneAPI::FetchContent); its own thread delivers the plain bytes,
// either in order on one stream or as several ranges of the file at once, each range in order;
// a reader asks WaitFor(begin, end) and then reads the descriptor.
//
// Guarantees:
// - Every byte handed out as arrived is the content of the one version the download reads;
//   nothing else of the descriptor is ever handed out as content while the download runs.
// - Once complete, the descriptor holds the whole content and a read past its end is the end of
//   the file. A download that failed never completes: a wait for bytes it did not deliver
//   throws its failure (a range that failed throws its own at once, while other ranges go on),
//   so a cut content never reads as a short file or as zeros.
// - The cache files the content only once it arrived whole (the disk's rule for every
//   download); a failed or cancelled fetch leaves no cached content behind.
//
// What it is not: a cache entry (the descriptor stays readable after the cache replaced or
// evicted the content), nor a retry loop (the disk's object read resumes broken transfers; a
// caller that wants another try starts another fetch).
//
// Threads: WaitFor, Available, Complete and Descriptor are called from any thread; so are the
// download's calls (a ranged download runs several threads). The destructor cancels a running
// download and waits for its thread, so the owner must not destroy the fetch from within the
// download's callbacks, and the disk must outlive it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class CVException;

class ContentFetch {
public:
    // A fetch of a content that is already whole in `descriptor` (owned from here on).
    static std::unique_ptr<ContentFetch> Whole(int descriptor);

    // `descriptor` (owned from here on) reads the file that the download fills.
    explicit ContentFetch(int descriptor);
    ~ContentFetch();
    ContentFetch(const ContentFetch&) = delete;
    ContentFetch& operator=(const ContentFetch&) = delete;

    // Runs `download` on the fetch's own thread. Once only.
    void Start(std::function<void(ContentFetch&)> download);

    // Blocks until bytes [begin, end) are in (those before the content's end, once its length
    // is known) or the download completed. Throws the failure of a range they lie in as soon
    // as it failed, else the download's failure when it ended (or was cancelled) without them.
    void WaitFor(int64_t begin, int64_t end);
    void WaitFor(int64_t end) { WaitFor(0, end); }
    int Descriptor() const { return m_Descriptor; }
    int64_t Available();
    // The content's length as the download's answer told it; -1 until then.
    int64_t Length();
    bool Complete();
    // Makes the download stop at its next piece with xOperationAborted.
    void Cancel();

    // ---------------------------------------------------------------------------------------
    // The download's side (its thread only)

    // True once Cancel was called.
    bool Cancelled() const;
    // `count` more bytes are in the file, right after the first Available() bytes.
    void Delivered(int64_t count);
    // Bytes [offset, offset + count) are in the file.
    void DeliveredAt(int64_t offset, int64_t count);
    // The content's length, once an answer told it.
    void SetLength(int64_t length);
    // Bytes [begin, end) will not come: reads that need any of them fail with `failure`.
    void FailedRange(int64_t begin, int64_t end, const CVException& failure);
    void Finished();
    void Failed(const CVException& failure);

private:
    // Bytes [begin, end) that will not come, and why.
    struct FailedPart {
        int64_t begin;
        int64_t end;
        std::shared_ptr<CVException> failure;
    };

    // Under the mutex.
    bool CoveredLocked(int64_t begin, int64_t end) const;
    int64_t AvailableLocked() const;
    const FailedPart* FailedPartLocked(int64_t begin, int64_t end) const;

    const int m_Descriptor;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    // The bytes in, as disjoint ranges begin -> end, neighbours merged.
    std::map<int64_t, int64_t> m_In;
    // The content's length; -1 while unknown.
    int64_t m_Length = -1;
    std::vector<FailedPart> m_FailedParts;
    bool m_Complete = false;
    bool m_Cancelled = false;
    std::unique_ptr<CVException> m_Failure;
    std::thread m_Thread;
};
