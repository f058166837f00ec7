// libFuzzer target for the RPC dispatcher: a request from outside, whole or in pieces, against a
// registry that holds live objects, freed slots and an object that deletes itself. Any failure
// must be a CVException; a handle that names no live object must never reach one (the sanitizers
// report a use after free).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CVException.h"
#include "VXRDispatcher.h"
#include "VelmorTime.h"

namespace {

// Reads every kind of parameter the service's handlers read; the failures of wrong types are
// part of the game and are swallowed here, as the handlers' callers turn them into faults.
class ReadingCallable : public VXRCallable {
public:
    explicit ReadingCallable(bool deletable = false) : m_Deletable(deletable) {}

    void HandleMethodCall(VXRDispatcher* dispatcher, VXRMethodCall* call, VXRMethodResponse* response) override
    {
        const char* names[] = {"objectHandle", "text", "value", "flag", "size", "ratio"};
        for (const char* name : names) {
            try {
                if (call->ContainsParam(name)) {
                    response->AddParam(name, call->GetStringParam(name).GetString());
                    VXRValue* value = call->GetValueParam(name);
                    delete value;
                    call->GetIntParam(name);
                }
            } catch (const CVException&) {
            }
            try {
                call->GetBoolParam(name);
            } catch (const CVException&) {
            }
            try {
                call->GetInt64Param(name);
            } catch (const CVException&) {
            }
            try {
                call->GetDoubleParam(name);
            } catch (const CVException&) {
            }
        }
        if (call->GetMethodName() == "Delete" && m_Deletable) {
            dispatcher->UnregisterCallable(this, false);
            dispatcher->DeleteAfterResponse(this);
        } else if (call->GetMethodName() == "Fault") {
            response->SetFault(3, call->GetMethodName());
        } else if (call->GetMethodName() == "Throw") {
            CV_THROW(xMethodNotFound, "Method Throw not recognized.");
        }
    }

private:
    bool m_Deletable;
};

int64_t FixedTime()
{
    return 0;
}

// The random part of the handles: 256 times the number of the registration in this input.
uint32_t registrations = 0;
uint32_t CountingHandleSource()
{
    return 256u * ++registrations;
}

struct Pieces {
    const char* text;
    size_t length;
    size_t size;
    size_t offset;
};

bool ReadPiece(char* buffer, int& length, int maxLength, void* context)
{
    Pieces* pieces = static_cast<Pieces*>(context);
    if (pieces->offset >= pieces->length) {
        return false;
    }
    size_t count = pieces->length - pieces->offset;
    if (count > pieces->size) {
        count = pieces->size;
    }
    if (count > static_cast<size_t>(maxLength)) {
        count = static_cast<size_t>(maxLength);
    }
    memcpy(buffer, pieces->text + pieces->offset, count);
    pieces->offset += count;
    length = static_cast<int>(count);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // A handle is its slot number plus 256 times the number of its registration in this input,
    // so the fuzzer can name the objects.
    SetNowFunctionForTesting(&FixedTime);
    registrations = 0;
    VXRDispatcher::SetHandleSourceForTesting(&CountingHandleSource);
    VXRDispatcher dispatcher;
    ReadingCallable defaultObject;
    // Handles 256, 513, 770 and 1027: live objects. Handle 1284: freed, its object deleted.
    // Handle 1540 (slot 4 again): an object that deletes itself on "Delete".
    ReadingCallable live[4];
    for (ReadingCallable& object : live) {
        dispatcher.RegisterCallable(&object);
    }
    int freed = dispatcher.RegisterCallable(new ReadingCallable(true));
    dispatcher.UnregisterCallable(freed, true);
    int selfHandle = dispatcher.RegisterCallable(new ReadingCallable(true));

    try {
        if (size % 2 == 0) {
            dispatcher.HandleRequest(&defaultObject, text.c_str());
        } else {
            Pieces pieces = {text.c_str(), strlen(text.c_str()), 1 + (size / 2) % 4095, 0};
            dispatcher.HandleRequest(&defaultObject, &ReadPiece, &pieces);
        }
    } catch (const CVException&) {
    }
    // Whatever happened, the self-deleting object is either still registered or gone for good.
    VXRCallable* still = dispatcher.GetCallableByHandle(selfHandle);
    if (still != nullptr) {
        dispatcher.UnregisterCallable(selfHandle, true);
    } else if (dispatcher.PendingDeletionCount() > 0) {
        // Unregistered but its request failed afterwards: the next good request deletes it.
        dispatcher.HandleRequest(&defaultObject, "<methodCall><methodName>Ping</methodName><params/></methodCall>");
    }
    return 0;
}
