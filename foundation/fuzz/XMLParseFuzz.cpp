// libFuzzer target for the XML document model and the readers that take outside XML: the whole
// and the incremental parse, paths, lookups, the text form, and the exception of an HTTP error
// response (which reads a server's body).
//
// Besides crashes and sanitizer reports it checks one property: for a text without "&amp;#x"
// (which only the whole parse rewrites), the incremental parse in pieces reaches the same
// result and the same tree as the whole parse.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CVException.h"
#include "VelmorXML.h"

namespace {

void Walk(VXMLDoc& document)
{
    VXMLElement* root = document.GetRootElement();
    if (root == nullptr) {
        return;
    }
    document.GetElementByPath("Error\\Code");
    document.GetElementByPath(root, "a\\b");
    root->GetChildByName("item");
    root->GetAttributeValue("name", nullptr);
    for (VXMLElement* child = root->children.BeginIteration(); child != nullptr;
         child = root->children.NextItem(child)) {
        child->GetAttributeValue("value", "");
        child->GetChildByName("value");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parse interfaces take C strings: the text ends at the first NUL, as it would for
    // every caller. The size picks the mode, so every seed runs both ways as it is mutated.
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* input = text.c_str();
    const bool namespaces = size % 2 == 1;
    const size_t pieceSize = 1 + (size / 2) % 97;

    VXMLDoc whole;
    const int parsed = whole.ParseDocument(input, namespaces);
    Walk(whole);
    const CStr encoded = whole.Encode();

    if (strstr(input, "&amp;#x") == nullptr) {
        VXMLDoc pieces;
        pieces.StartParse(namespaces);
        const size_t length = strlen(input);
        int fed = 1;
        for (size_t offset = 0; offset < length && fed; offset += pieceSize) {
            std::string piece(input + offset, length - offset < pieceSize ? length - offset : pieceSize);
            fed = pieces.ContinueParse(piece.c_str());
        }
        const int ended = pieces.EndParse();
        if ((fed && ended) != (parsed != 0)) {
            __builtin_trap();
        }
        if (parsed) {
            const CStr again = pieces.Encode();
            if (again.GetLength() != encoded.GetLength() ||
                memcmp(again.GetString(), encoded.GetString(), encoded.GetLength()) != 0) {
                __builtin_trap();
            }
        }
    }

    // The written form is read again; whether it parses depends on the escaped references.
    VXMLDoc reread;
    reread.ParseDocument(encoded, false);
    Walk(reread);

    CVException http(xHTTPBadResult, "fuzz", 1, "", "xHTTPBadResult", "Request failed", 500, "", input);
    return 0;
}
