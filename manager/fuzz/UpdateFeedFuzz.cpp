// libFuzzer target for the update feed: the parse of whatever the update host answers, and the
// local file name made from the enclosure's URL, which must always stay one plain name inside
// the download folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VelmorHTTP.h"
#include "VelmorUpdater.h"

namespace {

void CheckName(const char* path)
{
    CStr name = VelmorUpdater::UpdateFileNameFromURLPath(path);
    if (name.IsEmpty() || name.Len() > 128 || name[0] == '.' || strchr(name, '/') != nullptr ||
        strlen(name) != name.Len()) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The feed arrives as a body and is parsed as a C string: it ends at the first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckName(text.c_str());
    try {
        UpdateFeedItem item = VelmorUpdater::ParseFeed(text.c_str());
        CStr host;
        CStr path;
        bool https = false;
        if (VelmorHTTP::SplitURL(item.downloadURL, host, path, https)) {
            CheckName(path);
        }
    } catch (const CVException&) {
        // A feed that lacks a piece is refused; that is the expected outcome of most inputs.
    }
    return 0;
}
