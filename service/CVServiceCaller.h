// CVServiceCaller: the sender of the RPC call that the current thread serves. Whoever serves a
// call (the relay connection with the sender's relay address, the local endpoint with its
// client) opens a CVServiceCallerScope around HandleRequest, and the service's RPC object reads
// the sender from it to keep each monitor's hello apart from the others.
//
// The sender is an opaque text: two calls come from the same sender when their texts are equal.
// A call served without a scope has the empty sender. Scopes nest: the innermost one counts, and
// closing it brings back the one outside it. A scope belongs to the thread that opened it.
#pragma once

#include "CStrMgr.h"

class CVServiceCallerScope {
public:
    // `sender` is copied; null counts as empty.
    explicit CVServiceCallerScope(const char* sender);
    ~CVServiceCallerScope();
    CVServiceCallerScope(const CVServiceCallerScope&) = delete;
    CVServiceCallerScope& operator=(const CVServiceCallerScope&) = delete;

    // The sender of the innermost open scope of this thread, or "" when none is open.
    static CStr Current();

private:
    CStr m_Sender;
    CVServiceCallerScope* m_Outer;
};
