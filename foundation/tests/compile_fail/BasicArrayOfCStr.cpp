// Must not compile: VelmorBasicArray moves its elements with realloc, which would copy a CStr's
// descriptor pointer without its reference count. The build runs this as a test that expects
// the refusal.
#include "CStrMgr.h"
#include "VelmorArray.h"

int main()
{
    VelmorBasicArray<CStr> strings(CStr(), 4, 25);
    return strings.Count();
}
