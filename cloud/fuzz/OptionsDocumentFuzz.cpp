// libFuzzer target for the server-side options document: the parse of whatever the options host
// answers and the look-up of the options the program reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ServerSideSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The document arrives as a body and is parsed as a C string: it ends at the first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const char* const names[] = {"gatewayserver",
                                        "signingserver",
                                        "s3velmorservercount",
                                        "defaultstorage",
                                        "lsdisabled",
                                        "serversidegc",
                                        "chunkvalidation",
                                        "options",
                                        "",
                                        "a\\b"};
    for (const char* name : names) {
        ServerSideSettings::LookupSetting(text.c_str(), name, "default");
    }
    return 0;
}
