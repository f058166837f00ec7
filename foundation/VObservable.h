// Publish and subscribe inside one process: the observer interface IObserver, the source
// interface IObservable, and VObservable, the one implementation of the source side.
//
// Delivery is synchronous: the thread that posts an event calls every registered observer in
// turn, in the order they were registered, before the post returns. Each observer receives its
// own heap copy of the event (made with E's copy constructor) and deletes it, at once or after
// keeping it; the caller's event stays the caller's. There is no queue and no thread here: a
// source that must not wait posts from a thread of its own, and an observer that must not hold
// the source up keeps the event and works on it later.
//
// The source never owns or deletes an observer. The cookie is the observer's own value, handed
// back with every event, so that one observer registered with several sources can tell them
// apart. An observer is removed from every source before it is destroyed.
//
// Locking: the observer list's lock (re-entrant) is held for a whole delivery, so adding,
// removing and clearing from other threads wait until every observer has been called, and two
// posts from two threads are delivered one after the other. From within OnEvent an observer may
// post to the same source on the same thread, but must not add or remove observers of it, nor
// wait for another thread that needs it.
#pragma once

#include "VFastMutex.h"
#include "VPolicyLock.h"
#include "VelmorList.h"

template <class E, class C> class IObserver {
public:
    virtual ~IObserver() {}
    // Handles one event. `event` belongs to the observer from the call on.
    virtual void OnEvent(C cookie, E* event) = 0;
};

template <class E, class C> class IObservable {
public:
    virtual ~IObservable() {}
    // Registers `observer` with `cookie`; an observer is registered at most once, the latest
    // registration counting.
    virtual void AddObserver(IObserver<E, C>* observer, C cookie) = 0;
    // Ends the registration of `observer`; an observer that is not registered changes nothing.
    // Once it has returned, the observer receives nothing more from this source.
    virtual void RemoveObserver(IObserver<E, C>* observer) = 0;
};

// One registration, owned by the observable's list.
template <class E, class C> struct VObserverListItem {
    VObserverListItem(IObserver<E, C>* o, C c) : observer(o), cookie(c) {}

    IObserver<E, C>* observer;  // not owned
    C cookie;
    VObserverListItem* m_Next[1] = {nullptr};
    VObserverListItem* m_Prev[1] = {nullptr};
};

// `Tag` selects nothing in the behaviour: it lets one class derive from two sources of the same
// event and cookie types (VObservable<E, int, 0> and VObservable<E, int, 1>), which would
// otherwise be the same base twice. The observer list always uses link pair 0.
template <class E, class C, int Tag = 0> class VObservable : public IObservable<E, C> {
    typedef VObserverListItem<E, C> Item;
    typedef VelmorList<Item, VFastMutex, 0> List;

public:
    VObservable() {}
    // Deletes the registrations; the observers are untouched.
    ~VObservable() override { ClearObservers(); }
    VObservable(const VObservable&) = delete;
    VObservable& operator=(const VObservable&) = delete;

    // Removes any earlier registration of `observer`, then registers it at the rear.
    void AddObserver(IObserver<E, C>* observer, C cookie) override
    {
        VPolicyLock<List> lock(m_Observers);
        this->RemoveObserver(observer);
        m_Observers.PutRear(new Item(observer, cookie));
    }

    void AddObserver(IObserver<E, C>* observer) { this->AddObserver(observer, C(0)); }

    void RemoveObserver(IObserver<E, C>* observer) override
    {
        VPolicyLock<List> lock(m_Observers);
        for (Item* item = m_Observers.GetFirst(); item != nullptr; item = item->m_Next[0]) {
            if (item->observer == observer) {
                m_Observers.Remove(item);
                delete item;
                return;
            }
        }
    }

    // Delivers a copy of `event` to every registered observer, in registration order. When a
    // copy cannot be made, or an observer throws, the failure leaves with the lock released;
    // the observers after it get nothing.
    void NotifyObservers(const E& event)
    {
        VPolicyLock<List> lock(m_Observers);
        for (Item* item = m_Observers.GetFirst(); item != nullptr; item = item->m_Next[0]) {
            item->observer->OnEvent(item->cookie, new E(event));
        }
    }

    void PostEvent(const E& event) { NotifyObservers(event); }

    void ClearObservers() { m_Observers.Clear(true); }

    int GetObserverCount() const { return m_Observers.Count(); }

private:
    List m_Observers;
};
