// The relay-write helpers every layout shares (CorvaneRelayWrite.h).
#include "CorvaneRelayWrite.h"

#include "ActiveOperation.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneBase.h"

void OnServerProgress(int64_t value, void* context)
{
    CorvaneBase::CopyProgress(static_cast<int>(value), static_cast<ActiveOperation*>(context));
}

void OnServerIdle(void* context)
{
    OnActiveOperationIdle(static_cast<ActiveOperation*>(context));
}

CStr DispositionFileName(const char* name)
{
    // Bytes are read as unsigned, so those of a UTF-8 name above 0x7F do not turn negative and
    // fall under the 0x20 test. A name of "a", line feed, "b" becomes "a%0ab".
    static const char kHex[] = "0123456789abcdef";
    CStr text;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c != '\0'; ++c) {
        if (*c < 0x20 || *c == 0x7F) {
            text.AddChar('%');
            text.AddChar(kHex[*c >> 4]);
            text.AddChar(kHex[*c & 0x0F]);
        } else {
            text.AddChar(static_cast<char>(*c));
        }
    }
    return text;
}

bool CanFallBack(const CVException& failure, const BucketConfig* config)
{
    // The code is tested first, so xNotSupported falls back even with a null config or the setting
    // off.
    return failure.code == xNotSupported || (config != nullptr && config->plusFallback.value);
}
