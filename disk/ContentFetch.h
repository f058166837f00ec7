// ContentFetch: one download of a file's content into the disk's file cache that can be read
// while it runs, so that a reader waits only for the bytes it asks for instead of the whole
// file. The disk starts it (CorvaneAPI::FetchContent) and its own thread delivers the plain
// bytes in order; a reader asks WaitFor(end) and then reads the descriptor.
//
// Guarantees:
// - Bytes [0, Available()) of the descriptor are the content of the one version the download
//   reads; nothing past them is ever handed out as content while the download runs.
// - Once complete, the descriptor holds the whole content and a read past its end is the end of
//   the file. A download that failed never completes: a wait for bytes it did not deliver
//   throws its failure, so a cut content never reads as a short file.
// - The cache files the content only once it arrived whole (the disk's rule for every
//   download); a failed or cancelled fetch leaves no cached content behind.
//
// What it is not: a cache entry (the descriptor stays readable after the cache replaced or
// evicted the content), nor a retry loop (the disk's object read resumes broken transfers; a
// caller that wants another try starts another fetch).
//
// Threads: WaitFor, Available, Complete and Descriptor are called from any thread. The
// destructor cancels a running download and waits for its thread, so the owner must not
// destroy the fetch from within the download's callbacks, and the disk must outlive it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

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

    // Blocks until the first `end` bytes are in or the download completed. Throws the
    // download's failure when it failed (or was cancelled) before delivering them.
    void WaitFor(int64_t end);
    int Descriptor() const { return m_Descriptor; }
    int64_t Available();
    bool Complete();
    // Makes the download stop at its next piece with xOperationAborted.
    void Cancel();

    // ---------------------------------------------------------------------------------------
    // The download's side (its thread only)

    // True once Cancel was called.
    bool Cancelled() const;
    // `count` more bytes are in the file.
    void Delivered(int64_t count);
    void Finished();
    void Failed(const CVException& failure);

private:
    const int m_Descriptor;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int64_t m_Available = 0;
    bool m_Complete = false;
    bool m_Cancelled = false;
    std::unique_ptr<CVException> m_Failure;
    std::thread m_Thread;
};
