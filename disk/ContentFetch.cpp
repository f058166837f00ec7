#include "ContentFetch.h"

#include <unistd.h>

#include "CVException.h"

std::unique_ptr<ContentFetch> ContentFetch::Whole(int descriptor)
{
    std::unique_ptr<ContentFetch> fetch(new ContentFetch(descriptor));
    fetch->m_Complete = true;
    return fetch;
}

ContentFetch::ContentFetch(int descriptor) : m_Descriptor(descriptor) {}

ContentFetch::~ContentFetch()
{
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
            Failed(e);
        } catch (...) {
            Failed(CVException(xFileReadFailed, __FILE__, __LINE__, "", "xFileReadFailed", nullptr,
                               "The download of a file's content failed"));
        }
        // A reader must never wait for a download that has ended.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Complete && m_Failure == nullptr) {
            m_Failure.reset(new CVException(xFileReadFailed, __FILE__, __LINE__, "", "xFileReadFailed", nullptr,
                                            "The download of a file's content ended without it"));
        }
        m_Changed.notify_all();
    });
}

void ContentFetch::WaitFor(int64_t end)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Changed.wait(lock, [&] { return m_Complete || m_Available >= end || m_Failure != nullptr; });
    if (m_Complete || m_Available >= end) {
        return;
    }
    throw CVException(*m_Failure);
}

int64_t ContentFetch::Available()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Available;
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
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Available += count;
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
