// Exceptions rebuilt from received exception documents.
#include "VXRException.h"

#include "VXRExceptionDocument.h"
#include "VelmorXML.h"

// Turns the XML text of a fault, or an element that is already parsed, into a catchable exception;
// both converting constructors end in PopulateFromXML, the one place where the fields are read.
VXRException::VXRException() = default;

VXRException::VXRException(const char* faultString)
{
    if (faultString == nullptr || faultString[0] == '\0') {
        return;
    }
    VXMLDoc document;
    // A parse can also end without a root element; both cases throw here, before PopulateFromXML
    // is reached.
    if (!document.ParseDocument(faultString, false) || document.GetRootElement() == nullptr) {
        CV_THROW_FORMAT(xXMLParseFailed, "Error parsing faultString: %s", document.GetErrorString());
    }
    PopulateFromXML(document.GetRootElement());
}

VXRException::VXRException(VXMLElement* element)
{
    PopulateFromXML(element);
}

void VXRException::PopulateFromXML(VXMLElement* element)
{
    if (element == nullptr) {
        CV_THROW(xXMLParseFailed, "");
    }
    ReadExceptionDocument(element, *this);
}
