// CVServiceCaller: the per-thread chain of open caller scopes.
#include "CVServiceCaller.h"

namespace {
thread_local CVServiceCallerScope* innermostScope = nullptr;
}

CVServiceCallerScope::CVServiceCallerScope(const char* sender) : m_Sender(sender ? sender : ""), m_Outer(innermostScope)
{
    innermostScope = this;
}

CVServiceCallerScope::~CVServiceCallerScope()
{
    // Scopes must close in the reverse order of opening, as locals do; otherwise this could bring
    // back a pointer to a scope already destroyed.
    innermostScope = m_Outer;
}

CStr CVServiceCallerScope::Current()
{
    return innermostScope ? innermostScope->m_Sender : CStr("");
}
