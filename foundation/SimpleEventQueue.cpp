// SimpleEventQueue: queuing, capping and draining event texts.
#include "SimpleEventQueue.h"

#include <cstring>

// The array holds pointers to texts it owns, so only pointers move. With five texts and a count of
// 2, the first two are deleted, pointers 2 to 4 move to slots 0 to 2, and slots 3 and 4 are
// cleared.
void SimpleEventQueue::EventTexts::RemoveFront(int count)
{
    for (int i = 0; i < count; ++i) {
        delete m_Elements[i];
    }
    memmove(static_cast<void*>(m_Elements), static_cast<const void*>(m_Elements + count),
            sizeof(CStr*) * static_cast<size_t>(m_Count - count));
    // Without this the vacated tail would still hold pointers to texts that now belong to earlier
    // slots. SetCount comes last because both steps rely on the old count.
    memset(static_cast<void*>(m_Elements + m_Count - count), 0, sizeof(CStr*) * static_cast<size_t>(count));
    SetCount(m_Count - count);
}

SimpleEventQueue::SimpleEventQueue(int cap) : m_Cap(cap), m_QueuedBytes(0) {}

SimpleEventQueue::~SimpleEventQueue() {}

void SimpleEventQueue::AddEvent(const char* type, const char* data, bool deduplicate)
{
    VAutoMutex lock(&m_Lock);
    CStr event;
    event.Format("<event type=\"%s\">%s</event>", type != nullptr ? type : "", data != nullptr ? data : "");
    // The comparison covers the whole formatted text, so equal data under another type is a
    // different event.
    if (deduplicate && m_Events.Contains(event)) {
        return;
    }
    m_Events.Append(event);
    m_QueuedBytes += static_cast<int>(event.GetLength());
    if (m_Cap > 0 && m_QueuedBytes > m_Cap) {
        int dropped = 0;
        // Lengths are subtracted before RemoveFront deletes the texts. With a cap of 100, 90 bytes
        // queued and 30 added, dropping an oldest event of 25 leaves 95 and ends the loop.
        while (m_QueuedBytes > m_Cap && dropped < m_Events.Count()) {
            m_QueuedBytes -= static_cast<int>(m_Events.GetAt(dropped)->GetLength());
            ++dropped;
        }
        m_Events.RemoveFront(dropped);
    }
}

CStr SimpleEventQueue::PopEvents(int budget)
{
    VAutoMutex lock(&m_Lock);
    // The batch never holds more than what is queued, so a generous budget reserves no more.
    int capacity = budget < m_QueuedBytes ? budget : m_QueuedBytes;
    CStr batch(static_cast<unsigned>(capacity > 0 ? capacity : 0));
    int taken = 0;
    int count = m_Events.Count();
    // The first event is taken whatever its size, so one larger than the budget cannot block the
    // queue. After that, reaching the budget already stops: with a budget of 100 and events of 40
    // and 60 bytes, only the first is returned.
    while (taken < count) {
        const CStr* front = m_Events.GetAt(taken);
        // 64-bit sum: a budget near the 32-bit limit must not wrap into a negative comparison.
        if (taken > 0 &&
            static_cast<long>(batch.GetLength()) + static_cast<long>(front->GetLength()) >= static_cast<long>(budget)) {
            break;
        }
        batch += *front;
        ++taken;
    }
    if (taken > 0) {
        m_Events.RemoveFront(taken);
    }
    // The batch is exactly the removed texts joined, so its length is what they added to the
    // counter.
    m_QueuedBytes -= static_cast<int>(batch.GetLength());
    return batch;
}

int SimpleEventQueue::GetQueuedBytes()
{
    // While AddEvent trims, the counter can briefly exceed the cap; the lock hides that state.
    VAutoMutex lock(&m_Lock);
    return m_QueuedBytes;
}

int SimpleEventQueue::GetEventCount()
{
    VAutoMutex lock(&m_Lock);
    return m_Events.Count();
}
