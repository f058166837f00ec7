// SimpleEventQueue: the bounded first-in, first-out queue in which the service keeps what it has
// to tell the monitor until the monitor's next poll. Owners derive from it (the service's RPC
// object, the service side of the backup-selection dialog) and drain it from their RPC handlers.
//
// One event is the text
//
//     <event type="TYPE">DATA</event>
//
// with TYPE and DATA inserted as given: the queue encodes nothing. Callers pass a type made of
// letters and data that is already valid XML content, because a drained batch goes into a
// response as raw XML. A batch is the concatenation of event texts in queue order, with no
// separator and no enclosing element.
//
// Bounds: with a cap above 0, adding an event drops the oldest events until the queued bytes
// (the sum of the queued texts' lengths) are within the cap again; an event longer than the cap
// is itself dropped. PopEvents hands out at least one event when the queue is not empty, and
// otherwise stops before the batch would reach its byte budget.
//
// Threads: every operation holds the queue's lock from start to end, so producers on any thread
// and the draining handler may run at once; a batch never holds half an event.
#pragma once

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorStringArray.h"

class SimpleEventQueue {
public:
    // `cap` is the largest number of queued bytes; 0 or less means no cap.
    explicit SimpleEventQueue(int cap);
    ~SimpleEventQueue();
    SimpleEventQueue(const SimpleEventQueue&) = delete;
    SimpleEventQueue& operator=(const SimpleEventQueue&) = delete;

    // Queues one event (a null type or data counts as empty). With `deduplicate`, an event whose
    // text equals one already queued, byte for byte, is not queued again. May drop the oldest
    // events to respect the cap.
    void AddEvent(const char* type, const char* data, bool deduplicate);

    // Removes events from the front and returns them as one batch; `budget` (bytes) limits the
    // batch as described above and sets its initial capacity. An empty queue gives "".
    CStr PopEvents(int budget);

    // For owners and tests: the queued bytes and the number of queued events.
    int GetQueuedBytes();
    int GetEventCount();

private:
    // The queued texts, with a removal of several front texts at once: draining or capping a
    // queue of many small events must not move the whole array once per event.
    class EventTexts : public VelmorStringArray {
    public:
        EventTexts() : VelmorStringArray(50, 25) {}
        // Deletes the first `count` texts (0 < count <= Count()) and closes the gap.
        void RemoveFront(int count);
    };

    EventTexts m_Events;
    VFastMutex m_Lock;
    int m_Cap;
    int m_QueuedBytes;
};
