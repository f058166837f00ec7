// libFuzzer target for the restore list's reader, which takes the "rfList" parameter of an RPC
// call from outside. Besides crashes and sanitizer reports it checks one property: a list that
// was read without failure writes a form that reads back to the same number of entries and the
// same total size.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CVException.h"
#include "RestoreFileList.h"
#include "VelmorXML.h"

namespace {

// Reads the list from a "value" element around `content`; false when the text does not parse
// or the reader refuses it.
bool Read(const std::string& content, RestoreFileList& list)
{
    VXMLDoc document;
    const std::string text = "<value>" + content + "</value>";
    if (!document.ParseDocument(text.c_str(), false) || document.GetRootElement() == nullptr) {
        return false;
    }
    try {
        list.DeserializeFrom(document.GetRootElement());
    } catch (CVException&) {
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string content(reinterpret_cast<const char*>(data), size);
    RestoreFileList list;
    if (!Read(content.c_str(), list)) {
        return 0;
    }
    list.RemoveDupes();
    CStr written;
    list.SerializeTo(written);
    RestoreFileList back;
    if (!Read(std::string(written.GetString(), written.GetLength()), back) || back.Count() != list.Count() ||
        back.GetTotalSize() != list.GetTotalSize()) {
        __builtin_trap();
    }
    return 0;
}
