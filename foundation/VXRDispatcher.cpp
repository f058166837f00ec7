// VXRDispatcher: the callable registry, the request paths and the deferred deletions.
#include "VXRDispatcher.h"

#include <vector>

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorSecurityUtil.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

// One piece of a request read by a reader, plus its terminating zero.
const int kRequestPieceSize = 4096;

// The random part of a handle: bits 30..8 (bit 31 stays clear, so handles are positive).
const uint32_t kHandleSecretMask = 0x7FFFFF00u;

VXRDispatcher::HandleSource handleSource = nullptr;

int SlotOfHandle(int handle)
{
    return static_cast<int>(static_cast<uint32_t>(handle) & 0xFF);
}

}  // namespace

VXRDispatcher::VXRDispatcher()
{
    for (Slot& slot : m_Slots) {
        slot.object = nullptr;
        slot.handle = 0;
        slot.lastUse = 0;
        slot.lastHandle = 0;
    }
}

VXRDispatcher::~VXRDispatcher() {}

// ---------------------------------------------------------------------------------------------
// Registry

int VXRDispatcher::RegisterCallableAtPosition(VXRCallable* object, int slotNumber)
{
    CV_ASSERT(slotNumber >= 0 && slotNumber < kSlotCount);
    VAutoMutex lock(&m_RegistryMutex);
    Slot& slot = m_Slots[slotNumber];
    // Bits 30..8 random and not all zero (a handle of 0 is a free slot's), and never the
    // slot's previous handle, so a stale handle does not reach the slot's next object.
    int32_t handle;
    do {
        uint32_t secret = (handleSource != nullptr ? handleSource() : GetRandomInt()) & kHandleSecretMask;
        handle = static_cast<int32_t>(secret | static_cast<uint32_t>(slotNumber));
    } while ((static_cast<uint32_t>(handle) & kHandleSecretMask) == 0 || handle == slot.lastHandle);
    slot.object = object;
    slot.handle = handle;
    slot.lastUse = Now();
    slot.lastHandle = handle;
    return slot.handle;
}

VXRDispatcher::HandleSource VXRDispatcher::SetHandleSourceForTesting(HandleSource source)
{
    HandleSource previous = handleSource;
    handleSource = source;
    return previous;
}

int VXRDispatcher::RegisterCallable(VXRCallable* object)
{
    if (object == nullptr) {
        return -1;
    }
    int handle;
    {
        VAutoMutex lock(&m_RegistryMutex);
        int oldest = 0;
        for (int i = 0; i < kSlotCount; ++i) {
            if (m_Slots[i].object == nullptr) {
                return RegisterCallableAtPosition(object, i);
            }
            if (m_Slots[i].lastUse < m_Slots[oldest].lastUse) {
                oldest = i;
            }
        }
        handle = RegisterCallableAtPosition(object, oldest);
    }
    // Written after the registry mutex is released: debugLock is the outermost lock.
    VELMOR_DEBUG_PRINT(3, "All callable slots in-use, reusing oldest");
    return handle;
}

void VXRDispatcher::UnregisterCallable(VXRCallable* object, bool deleteIt)
{
    {
        VAutoMutex lock(&m_RegistryMutex);
        for (Slot& slot : m_Slots) {
            if (slot.object == object) {
                slot.object = nullptr;
                slot.handle = 0;
                break;
            }
        }
    }
    if (deleteIt && object != nullptr) {
        DeleteCallable(object);
    }
}

void VXRDispatcher::UnregisterCallable(int handle, bool deleteIt)
{
    int slotNumber = SlotOfHandle(handle);
    if (slotNumber >= kSlotCount) {
        return;
    }
    VXRCallable* object = nullptr;
    {
        VAutoMutex lock(&m_RegistryMutex);
        Slot& slot = m_Slots[slotNumber];
        // Only this slot can hold the handle; a free slot holds nothing to unregister.
        if (slot.object == nullptr || slot.handle != handle) {
            return;
        }
        object = slot.object;
        slot.object = nullptr;
        slot.handle = 0;
    }
    if (deleteIt) {
        DeleteCallable(object);
    }
}

VXRCallable* VXRDispatcher::GetCallableByHandle(int handle)
{
    int slotNumber = SlotOfHandle(handle);
    if (slotNumber >= kSlotCount) {
        return nullptr;
    }
    VAutoMutex lock(&m_RegistryMutex);
    Slot& slot = m_Slots[slotNumber];
    if (slot.object == nullptr || slot.handle != handle) {
        return nullptr;
    }
    slot.lastUse = Now();
    return slot.object;
}

// ---------------------------------------------------------------------------------------------
// Calls under way

VXRDispatcher::Call* VXRDispatcher::FindCall(VXRCallable* object)
{
    for (Call& call : m_Calls) {
        if (call.object == object) {
            return &call;
        }
    }
    return nullptr;
}

VXRCallable* VXRDispatcher::BeginCall(VXRCallable* defaultObject, bool byHandle, int handle)
{
    VAutoMutex lock(&m_RegistryMutex);
    VXRCallable* target = byHandle ? GetCallableByHandle(handle) : defaultObject;
    if (target == nullptr) {
        return nullptr;
    }
    Call* call = FindCall(target);
    if (call != nullptr) {
        ++call->count;
    } else {
        m_Calls.push_back(Call{target, 1, false});
    }
    return target;
}

void VXRDispatcher::EndCall(VXRCallable* object)
{
    bool deleteNow = false;
    {
        VAutoMutex lock(&m_RegistryMutex);
        Call* call = FindCall(object);
        if (call == nullptr || --call->count > 0) {
            return;
        }
        deleteNow = call->deleteWhenIdle;
        m_Calls.erase(m_Calls.begin() + (call - m_Calls.data()));
    }
    if (deleteNow) {
        // The handler may have listed it for deferred deletion after it was deleted outright.
        RemoveFromDeferredList(object);
        delete object;
    }
}

// ---------------------------------------------------------------------------------------------
// Deletion

void VXRDispatcher::DeleteAfterResponse(VXRCallable* object)
{
    if (object != nullptr) {
        m_DeferredDeletions.Append(object);
    }
}

void VXRDispatcher::RemoveFromDeferredList(VXRCallable* object)
{
    VAutoMutex lock(m_DeferredDeletions.Mutex());
    for (int i = m_DeferredDeletions.Count() - 1; i >= 0; --i) {
        if (m_DeferredDeletions.GetAt(i) == object) {
            m_DeferredDeletions.RemoveAt(i);
        }
    }
}

void VXRDispatcher::DeleteCallable(VXRCallable* object)
{
    RemoveFromDeferredList(object);
    {
        VAutoMutex lock(&m_RegistryMutex);
        // An object registered twice (a fresh handle given out before the old one is freed)
        // must not stay reachable through its other slot once it is gone.
        for (Slot& slot : m_Slots) {
            if (slot.object == object) {
                slot.object = nullptr;
                slot.handle = 0;
            }
        }
        // A call of it runs on some thread: that call's end deletes it.
        Call* call = FindCall(object);
        if (call != nullptr) {
            call->deleteWhenIdle = true;
            return;
        }
    }
    // Deleted with no lock held: a destructor may unregister other objects or wait for threads.
    delete object;
}

void VXRDispatcher::RunDeferredDeletions()
{
    std::vector<VXRCallable*> objects;
    {
        VAutoMutex lock(m_DeferredDeletions.Mutex());
        int count = m_DeferredDeletions.Count();
        for (int i = 0; i < count; ++i) {
            objects.push_back(m_DeferredDeletions.GetAt(i));
        }
        m_DeferredDeletions.Clear();
    }
    for (size_t i = 0; i < objects.size(); ++i) {
        VXRCallable* object = objects[i];
        bool listedBefore = false;
        for (size_t j = 0; j < i && !listedBefore; ++j) {
            listedBefore = objects[j] == object;
        }
        if (!listedBefore) {
            DeleteCallable(object);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Requests

CStr VXRDispatcher::HandleRequest(VXRCallable* defaultObject, VXRRequestReader reader, void* context)
{
    VXRMethodCall call;
    ReadRequest(&call, reader, context);
    return HandleRequest(defaultObject, &call);
}

void VXRDispatcher::ReadRequest(VXRMethodCall* call, VXRRequestReader reader, void* context)
{
    VXMLDoc& document = call->GetDocument();
    document.StartParse(true);
    char piece[kRequestPieceSize];
    int pieceCount = 0;
    int length = 0;
    for (;;) {
        int delivered = 0;
        if (!reader(piece, delivered, kRequestPieceSize - 1, context)) {
            break;
        }
        if (delivered < 0 || delivered > kRequestPieceSize - 1) {
            CV_THROW_FORMAT(xAssertFailed, "Request reader delivered %d bytes into a buffer of %d", delivered,
                            kRequestPieceSize - 1);
        }
        length = delivered;
        ++pieceCount;
        piece[length] = 0;
        if (!document.ContinueParse(piece)) {
            CV_THROW_FORMAT(xXMLParseFailed, "Parse Error: %s (request piece %d, %d bytes)", document.GetErrorString(),
                            pieceCount, length);
        }
    }
    if (!document.EndParse()) {
        CV_THROW_FORMAT(xXMLParseFailed, "Parse Error: %s (request piece %d, %d bytes)", document.GetErrorString(),
                        pieceCount, length);
    }
}

CStr VXRDispatcher::HandleRequest(VXRCallable* defaultObject, const char* text)
{
    VXRMethodCall call;
    if (!call.GetDocument().ParseDocument(text != nullptr ? text : "", false)) {
        CV_THROW(xXMLParseFailed, call.GetDocument().GetErrorString());
    }
    return HandleRequest(defaultObject, &call);
}

CStr VXRDispatcher::HandleRequest(VXRCallable* defaultObject, VXRMethodCall* call)
{
    VXRMethodResponse response;
    response.StartParams();

    VXMLDoc& document = call->GetDocument();
    VXMLElement* methodCall = document.GetElementByPath("methodCall");
    VXMLElement* methodName = methodCall != nullptr ? methodCall->GetChildByName("methodName") : nullptr;
    VXMLElement* params = methodCall != nullptr ? methodCall->GetChildByName("params") : nullptr;
    if (methodName == nullptr || params == nullptr) {
        CV_THROW(xXMLParseFailed, "");
    }
    call->SetMethodName(methodName->GetData());
    call->SetXmlParamSource(params);

    // The default object decides whether the caller may be served at all, before any target is
    // looked up: a handle must not open a way around that decision.
    if (defaultObject != nullptr) {
        defaultObject->AdmitCall(this, call);
    }

    // A handle that does not resolve never falls back to the default object: the call was
    // meant for an object that is gone.
    const bool byHandle = call->ContainsParam("objectHandle");
    const int handle = byHandle ? call->GetIntParam("objectHandle") : 0;
    VXRCallable* target = BeginCall(defaultObject, byHandle, handle);
    if (target == nullptr) {
        CV_THROW_FORMAT(xBadObjectHandle, "Unable to find target object methodCall (%s)",
                        call->GetMethodName().GetString());
    }
    try {
        target->HandleMethodCall(this, call, &response);
    } catch (...) {
        EndCall(target);
        throw;
    }
    EndCall(target);
    response.EndParams();
    RunDeferredDeletions();
    return response.GetText();
}

// ---------------------------------------------------------------------------------------------
// Tracing

void VXRDispatcher::LogMethodCall(const VXRMethodCall* call)
{
    VELMOR_DEBUG_PRINT(5, "MethodCall: %s", call->GetMethodName().GetString());
}

void VXRDispatcher::LogMethodResponse(const VXRMethodResponse* response)
{
    if (response->IsFault()) {
        VELMOR_DEBUG_PRINT(5, "MethodResponse: faultCode=%d, faultString=%s", response->GetFaultCode(),
                           response->GetFaultString().GetString());
    } else {
        VELMOR_DEBUG_PRINT(5, "MethodResponse.");
    }
}
