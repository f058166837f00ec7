// VXRDispatcher: the server side of the RPC dialect (VXRMethodCall.h, VXRMethodResponse.h). For
// each request it parses the call, finds the object the call is meant for, lets that object
// handle it and returns the response text. VXRCallable is the interface of such an object.
//
// Objects become reachable by registering in a registry of 255 slots, which gives each a handle;
// a call names its target with the parameter "objectHandle", and a call without it goes to the
// default object that the caller of HandleRequest names (the service's own object).
//
// Handles. A handle is the slot number in its low byte and random bits above it:
//
//     bit 31: 0   bits 30..8: random, not all zero   bits 7..0: slot number (0..254)
//
// The random part is drawn at each registration (nothing about it follows from the time or from
// earlier handles), so a caller cannot reach an object whose handle it was not given by guessing.
// A handle whose low byte is 255 names no slot. Handles come from outside (the monitor sends
// them back), so a lookup resolves only the exact handle its slot holds now: a freed slot, a slot
// taken over by another object or a handle that was never issued all give null. A slot never
// issues the same handle twice in a row, so a stale handle never reaches the slot's new object.
//
// Admission: before the target of a call is looked up, the request's default object is asked
// (VXRCallable::AdmitCall) whether the call may be served at all; a refusal throws, and no object
// is called. This is where the owner of the default object checks who is calling, for calls by
// handle as much as for its own.
//
// Full registry: a registration that finds no free slot takes over the least recently used
// one (last use: registration or successful lookup; the lowest slot among equal times). The
// object it held is neither deleted nor told; its handle stops resolving.
//
// Exceptions: the dispatcher catches nothing. A failure anywhere in a request, the target's own
// failures included, leaves HandleRequest as the thrown CVException, and the caller answers the
// request with a fault (VXRMethodResponse::SetFault).
//
// Deletion: objects are deleted through their VXRCallable part, by UnregisterCallable(..., true)
// and by the deferred deletions: a handler that ends its own object's life unregisters it without
// deleting it and hands it to DeleteAfterResponse, and the dispatcher deletes it once the current
// response has been built (after the next request that succeeds, when this one fails). An object
// the dispatcher deletes is first cleared from every slot that still holds it and from the
// deferred list, so no handle can reach it afterwards and it is deleted once.
//
// Threads: the registry operations take the registry mutex and may be called from any thread.
// HandleRequest holds no lock while the target works, so a handler may register and unregister
// objects, its own included. The dispatcher does not lock the objects it calls; the caller
// hands it one request at a time.
//
// Lifetime during a call: the target is found and marked as called in one step under the
// registry mutex. An object that is deleted through the dispatcher (UnregisterCallable with
// deleteIt, or a deferred deletion) while one of its calls runs, from any thread and the
// handler itself included, stops being reachable at once but is deleted only when its last
// call has returned, on the thread that served that call. Whoever deletes an object some other
// way must first make sure no call of it runs.
#pragma once

#include <cstdint>
#include <vector>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VXRMethodCall.h"
#include "VXRMethodResponse.h"
#include "VelmorArray.h"

class VXRDispatcher;

// An object reachable by RPC; the objects of other subsystems implement it as an additional base.
class VXRCallable {
public:
    virtual ~VXRCallable() {}

    // Reads the call's method name and named parameters (its parameter source is set), does the
    // work and adds its results to `response`, whose parameter list is already started; or
    // throws a CVException. Each object decides what to do with a method name it does not know
    // (most throw xMethodNotFound).
    virtual void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) = 0;

    // Asked of a request's default object for every call, whatever its target, once its method
    // name and parameters are known and before the target is looked up: throws a CVException to
    // refuse the call. Admits every call unless overridden.
    virtual void AdmitCall(VXRDispatcher* dispatcher, VXRMethodCall* call)
    {
        (void)dispatcher;
        (void)call;
    }
};

// Delivers a request in pieces: stores up to `maxLength` bytes in `buffer` and their count in
// `length` and returns true, or returns false when there is no more (what it stored then is not
// parsed).
typedef bool (*VXRRequestReader)(char* buffer, int& length, int maxLength, void* context);

class VXRDispatcher {
public:
    // The number of registry slots; a handle's low byte names one, 255 names none.
    static const int kSlotCount = 255;

    VXRDispatcher();
    // Deletes neither registered objects nor objects still waiting for deferred deletion.
    virtual ~VXRDispatcher();
    VXRDispatcher(const VXRDispatcher&) = delete;
    VXRDispatcher& operator=(const VXRDispatcher&) = delete;

    // Reads the request from `reader` in pieces of at most 4095 bytes, parsing as they come
    // (namespace processing on). A parse error throws xXMLParseFailed "Parse Error: ..." with
    // the parser's text; the request's own text is left out of the message, since requests may
    // carry passwords. Returns the response text.
    virtual CStr HandleRequest(VXRCallable* defaultObject, VXRRequestReader reader, void* context);
    // The reading half of the above: parses the request from `reader` into `call`, with the same
    // pieces and failures, so that a caller can read a request before it takes its turn at the
    // dispatcher and hand the parsed call over then.
    static void ReadRequest(VXRMethodCall* call, VXRRequestReader reader, void* context);
    // Parses the whole request text (namespace processing off; the text's "&amp;#x" forms become
    // character references first) and handles it. A text that does not parse throws
    // xXMLParseFailed with the parser's error text.
    virtual CStr HandleRequest(VXRCallable* defaultObject, const char* text);
    // Handles a call parsed into its own document: finds "methodCall", "methodName" and "params"
    // (a missing one throws xXMLParseFailed with an empty message), lets the default object admit
    // the call (AdmitCall; its refusal is thrown as it stands), targets the object of
    // "objectHandle" when the call has one (xBadObjectHandle "Unable to find target object
    // methodCall (NAME)" when it resolves to nothing; never the default object then), else the
    // default object, calls its HandleMethodCall, ends the response's parameter list, runs the
    // deferred deletions and returns the response text.
    virtual CStr HandleRequest(VXRCallable* defaultObject, VXRMethodCall* call);

    // Puts the object in the first free slot, else takes over the least recently used one, and
    // returns its handle; -1 (and nothing registered) for a null object.
    int RegisterCallable(VXRCallable* object);
    // Fills slot `slot` (0..254, else xAssertFailed): object, a new random handle, last use now.
    int RegisterCallableAtPosition(VXRCallable* object, int slot);
    // Frees the lowest slot that holds the object. With `deleteIt`, deletes a non-null object
    // whether or not it was registered, after clearing it from every slot and from the deferred
    // list; while a call of it runs, the deletion waits for that call to return.
    void UnregisterCallable(VXRCallable* object, bool deleteIt);
    // Frees the slot that holds exactly this handle, deleting its object with `deleteIt` (as
    // above). A handle that is in no slot changes nothing.
    void UnregisterCallable(int handle, bool deleteIt);
    // The object registered under exactly this handle, or null; a success refreshes the slot's
    // last use. The object is not held for the caller: use it only where nothing else can
    // delete it meanwhile.
    VXRCallable* GetCallableByHandle(int handle);

    // For a handler: `object` (already unregistered) is deleted once the current response has
    // been built. Any thread; null is ignored.
    void DeleteAfterResponse(VXRCallable* object);
    int PendingDeletionCount() const { return m_DeferredDeletions.Count(); }

    // Where the random bits of new handles come from (GetRandomInt unless set; null restores
    // it). For fuzzing, which must be able to name the objects; process-wide, not locked.
    typedef uint32_t (*HandleSource)();
    static HandleSource SetHandleSourceForTesting(HandleSource source);

    // Debug lines at level 5 for callers that want a trace: "MethodCall: NAME", and
    // "MethodResponse: faultCode=%d, faultString=%s" for a received fault, else "MethodResponse.".
    static void LogMethodCall(const VXRMethodCall* call);
    static void LogMethodResponse(const VXRMethodResponse* response);

private:
    struct Slot {
        VXRCallable* object;  // not owned; null when free
        int32_t handle;       // 0 when free
        int64_t lastUse;      // registration or last successful lookup, seconds since 1970
        // The last handle this slot issued, so that it never repeats one in a row; 0 before the
        // first.
        int32_t lastHandle;
    };

    // The deferred list with access to its own lock, so that a walk over it is one step.
    class DeferredList : public VelmorArray<VXRCallable, VFastMutex> {
    public:
        DeferredList() : VelmorArray<VXRCallable, VFastMutex>(false, 50, 25) {}
        VFastMutex* Mutex() const { return &m_Mutex; }
    };

    // An object whose HandleMethodCall runs now.
    struct Call {
        VXRCallable* object;
        int count;            // calls of it under way
        bool deleteWhenIdle;  // deleted through the dispatcher meanwhile
    };

    // Deletes `object` after clearing it from every slot and from the deferred list, or, while
    // a call of it runs, leaves the deletion to the end of that call.
    void DeleteCallable(VXRCallable* object);
    void RemoveFromDeferredList(VXRCallable* object);
    void RunDeferredDeletions();
    // Finds the target (the default object, or the one registered under the handle) and marks
    // it as called, in one step under the registry mutex; null when the handle resolves to
    // nothing.
    VXRCallable* BeginCall(VXRCallable* defaultObject, bool byHandle, int handle);
    // Ends the mark; deletes the object when it was deleted meanwhile and this was its last call.
    void EndCall(VXRCallable* object);
    Call* FindCall(VXRCallable* object);

    DeferredList m_DeferredDeletions;
    VFastMutex m_RegistryMutex;
    Slot m_Slots[kSlotCount];
    // Guarded by the registry mutex; as long as the number of requests served at once.
    std::vector<Call> m_Calls;
};
