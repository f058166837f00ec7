// libFuzzer target for the account service's replies: whatever the service answers is parsed
// as a document and read as a disk record, a storage account and a share, as the client does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CVException.h"
#include "VelmorWebServices.h"
#include "VelmorXML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A reply arrives as a body and is parsed as a C string: it ends at the first NUL.
    const std::string text(reinterpret_cast<const char*>(data), size);
    VXMLDoc document;
    if (document.ParseDocument(text.c_str(), false) != 1 || document.GetRootElement() == nullptr) {
        return 0;
    }
    try {
        delete CVWebServices::CreatePublishedInfoFromXML(&document);
    } catch (CVException&) {
    }
    VXMLElement* root = document.GetRootElement();
    for (VXMLElement* child = root->children.BeginIteration(); child != nullptr;
         child = root->children.NextItem(child)) {
        try {
            delete CVWebServices::CreateBucketInfoFromXML(child);
        } catch (CVException&) {
        }
        try {
            delete CVWebServices::CreateAwsAccountInfoFromXML(child);
        } catch (CVException&) {
        }
    }
    return 0;
}
