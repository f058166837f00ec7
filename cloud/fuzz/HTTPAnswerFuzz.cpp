// libFuzzer target for what the HTTP client reads from outside: header blocks of answers (status,
// lengths, interim blocks, single headers, ETags), URLs of redirects, packed proxy texts, and the
// redaction of trace text and of answer bodies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CVException.h"
#include "SecretRedaction.h"
#include "VelmorHTTP.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* input = text.c_str();
    try {
        VelmorHTTP::ParseHeaderBlock(input, size % 2 == 1);
    } catch (CVException&) {
        // A block without a status is refused; that is the expected outcome for most inputs.
    }
    CStr value;
    VelmorHTTP::ExtractHeader("Content-Length:", input, value);
    VelmorHTTP::ExtractHeader("Content-Range:", input, value);
    VelmorHTTP::ExtractEtagHeader(input, value);
    CStr host;
    CStr path;
    bool https = false;
    VelmorHTTP::SplitURL(input, host, path, https);
    VelmorHTTP::ParseProxyString(input);
    RedactSecretBody(input);
    CStr redacted = RedactSecretText(input);
    // Redaction never lets a header value through unchanged when it names a credential. A
    // carriage return or line feed ends the value (what follows is another line), and a NUL ends
    // the text the client sees.
    if (text.compare(0, 15, "Authorization: ") == 0 &&
        text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos && text.size() > 15 &&
        redacted != "Authorization: [redacted]") {
        __builtin_trap();
    }
    return 0;
}
