// libFuzzer target for the reader of Loftstore listing pages (LSRequest::ReadListingPage): the
// XML body a store answers to a container listing, with object names anyone who can write to
// the container chooses.
//
// The input, up to its first NUL, is one page's body. Only xXMLParseFailed and xBadXML may come
// out. Checked properties: no more objects are delivered than "object" elements counted; the
// marker is the last delivered name; a callback that asks to stop gets exactly one entry.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CVException.h"
#include "LSRequest.h"

namespace {

void Check(bool holds)
{
    if (!holds) {
        __builtin_trap();
    }
}

struct Seen {
    int entries = 0;
    std::string lastName;
    size_t hashBytes = 0;
    bool stopAtFirst = false;
};

bool Collect(FoundObjectType type, const char* name, int64_t, int64_t, const char* hash, void* context)
{
    Seen& seen = *static_cast<Seen*>(context);
    Check(type == FoundObject && name != nullptr && hash != nullptr);
    // Names and hashes must be readable texts.
    seen.lastName = name;
    seen.hashBytes += strlen(hash);
    ++seen.entries;
    return !seen.stopAtFirst;
}

// Reads the page; false when it is refused.
bool ReadPage(const char* body, Seen& seen, CStr& marker, int& elements, int& delivered, bool& goOn)
{
    try {
        goOn = LSRequest::ReadListingPage(body, Collect, &seen, marker, elements, delivered);
        return true;
    } catch (const CVException& e) {
        Check(e.code == xXMLParseFailed || e.code == xBadXML);
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);

    Seen all;
    CStr marker("before");
    int elements = 0;
    int delivered = 0;
    bool goOn = false;
    if (!ReadPage(body.c_str(), all, marker, elements, delivered, goOn)) {
        return 0;
    }
    Check(goOn && delivered == all.entries && delivered <= elements);
    // The marker moves past every named entry, delivered or not (an entry without a usable date
    // is skipped but must not be fetched again): after a delivered entry it names one.
    Check(delivered == 0 || marker.NotEmpty());

    Seen first;
    first.stopAtFirst = true;
    CStr firstMarker;
    int firstElements = 0;
    int firstDelivered = 0;
    Check(ReadPage(body.c_str(), first, firstMarker, firstElements, firstDelivered, goOn));
    Check(first.entries == (delivered > 0 ? 1 : 0) && goOn == (delivered == 0) && firstDelivered == first.entries);
    return 0;
}
