// libFuzzer target for the disk layer's readers of RPC values from the other side of the RPC
// boundary: the listing (DirectoryList) and the report of running operations
// (OperationReport).
//
// The input, up to its first NUL, is parsed as an XML document whose root stands for the
// "value" element; both records read it. Only CVExceptions may come out. One property is
// checked: whatever a record read (entries read before a fault included) writes a form that
// reads back, and from the second pass on writing and reading change nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "CVException.h"
#include "DirectoryList.h"
#include "DiskOperationReport.h"
#include "VelmorXML.h"

namespace {

// Reads the written form of a record into a fresh record of its type and writes that again;
// false when the written form does not parse (a control character in a text is written as a
// reference that the parser refuses).
template <class Record> bool Reload(const CStr& written, CStr& again)
{
    VXMLDoc document;
    const std::string text = std::string("<value>") + written.GetString() + "</value>";
    if (document.ParseDocument(text.c_str(), false) != 1 || document.GetRootElement() == nullptr) {
        return false;
    }
    Record record;
    try {
        record.DeserializeFrom(document.GetRootElement());
    } catch (const CVException&) {
        __builtin_trap();  // a written form always reads back
    }
    again.Empty();
    record.SerializeTo(again);
    return true;
}

template <class Record> void ReadRecord(VXMLElement* root)
{
    Record record;
    try {
        record.DeserializeFrom(root);
    } catch (const CVException&) {
    }
    CStr first;
    try {
        // What was read may hold what cannot be sent again (an attribute with the separator in
        // it): a refusal with its error is the answer, as the server's handler gives it.
        record.SerializeTo(first);
    } catch (const CVException&) {
        return;
    }
    CStr second;
    CStr third;
    if (Reload<Record>(first, second) && Reload<Record>(second, third) && third != second) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> exact(new char[length + 1]);
    memcpy(exact.get(), data, length);
    exact[length] = 0;
    VXMLDoc document;
    if (document.ParseDocument(exact.get(), false) != 1 || document.GetRootElement() == nullptr) {
        return 0;
    }
    ReadRecord<DirectoryList>(document.GetRootElement());
    ReadRecord<OperationReport>(document.GetRootElement());
    return 0;
}
