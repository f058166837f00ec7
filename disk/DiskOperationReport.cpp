// OperationReport: entries in the report's arena, and the RPC form drawn in the header.
#include "DiskOperationReport.h"

#include <cstring>
#include <new>

#include "CVException.h"
#include "RPCStructMembers.h"
#include "VelmorXML.h"

namespace {

// Collects rows about operations and carries them over RPC in both directions. AddEntry puts each
// row and its path text in the arena and links it at the rear. SerializeTo writes the two extra
// totals and then the rows in list order; DeserializeFrom reads that struct and passes each array
// item to DeserializeEntryFrom, which ends in AddEntry.
const int kReportBlockSize = 4000;

}  // namespace

OperationReport::OperationReport() : extraOperations(0), extraSize(0), m_Allocator(kReportBlockSize) {}

OperationReport::~OperationReport()
{
    // The rows were built by placement new in arena memory, so they are only unlinked here;
    // deleting one would hand the heap a pointer it never gave out.
    Clear(false);
}

OperationReportEntry* OperationReport::AddEntry(OperationType opType, uint32_t operationID, const char* path,
                                                int64_t maxProgress, uint32_t elapsedTime, int64_t totalProgress)
{
    void* memory = m_Allocator.Alloc(sizeof(OperationReportEntry));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    // The empty parentheses zero every member, the list links included, before PutRear uses the
    // row.
    OperationReportEntry* entry = new (memory) OperationReportEntry();
    entry->opType = opType;
    entry->operationID = operationID;
    // The copy lets the caller's text go once this returns; DeserializeEntryFrom relies on that,
    // as it passes a local string.
    entry->path = path != nullptr ? m_Allocator.StrDup(path) : nullptr;
    entry->elapsedTime = elapsedTime;
    entry->totalProgress = totalProgress;
    entry->maxProgress = maxProgress;
    PutRear(entry);
    return entry;
}

void OperationReport::SerializeTo(CStr& out)
{
    VXRSerializer serializer(&out);
    serializer.StructStart();
    serializer.StructMember("extraOperations", static_cast<int>(extraOperations));
    serializer.StructMember("extraSize", static_cast<long>(extraSize));
    serializer.StructStartMember("entries");
    serializer.ArrayStart();
    for (OperationReportEntry* entry = GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        serializer.ValueStart();
        serializer.StructStart();
        serializer.StructMember("opType", static_cast<int>(entry->opType));
        // The dialect has no unsigned type: ids above 2^31 travel as negative ints and come
        // back whole.
        serializer.StructMember("operationID", static_cast<int>(entry->operationID));
        serializer.StructMember("path", entry->path != nullptr ? entry->path : "");
        serializer.StructMember("elapsedTime", static_cast<int>(entry->elapsedTime));
        serializer.StructMember("totalProgress", static_cast<long>(entry->totalProgress));
        serializer.StructMember("maxProgress", static_cast<long>(entry->maxProgress));
        serializer.StructEnd();
        serializer.ValueEnd();
    }
    // The closing calls mirror the opening ones in reverse: array, member, struct.
    serializer.ArrayEnd();
    serializer.StructEndMember();
    serializer.StructEnd();
}

void OperationReport::DeserializeFrom(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    VXMLElement* structElement = element->GetChildByName("struct");
    if (structElement == nullptr) {
        CV_THROW(xNotSupported, "An operation report must be an RPC struct");
    }
    ForEachRPCStructMember(structElement, "operation report", [this](const char* name, VXMLElement* value) {
        if (strcmp(name, "extraOperations") == 0) {
            // The totals are stored as soon as they are read, so a later failure does not undo
            // them. A total missing from the struct keeps its present value, which is 0 only in a
            // report where it was never set.
            extraOperations = DeserializeInt(value);
        } else if (strcmp(name, "extraSize") == 0) {
            extraSize = DeserializeInt64(value);
        } else if (strcmp(name, "entries") == 0) {
            VXMLElement* data = MoveToArrayData(value);
            if (data == nullptr) {
                CV_THROW(xXMLParseFailed, "Malformed operation report: its entries are not an array");
            }
            for (VXMLElement* item = data->children.GetFirst(); item != nullptr; item = item->m_Next[0]) {
                VXMLElement* entryStruct = item->GetChildByName("struct");
                if (entryStruct == nullptr) {
                    CV_THROW(xXMLParseFailed, "Malformed operation report: an entry is not a struct");
                }
                DeserializeEntryFrom(entryStruct);
            }
        }
    });
}

void OperationReport::DeserializeEntryFrom(VXMLElement* structElement)
{
    CV_ASSERT(structElement != nullptr);
    int32_t opType = 0;
    uint32_t operationID = 0;
    CStr path;
    uint32_t elapsedTime = 0;
    int64_t totalProgress = 0;
    int64_t maxProgress = 0;
    ForEachRPCStructMember(structElement, "operation report entry", [&](const char* name, VXMLElement* value) {
        if (strcmp(name, "opType") == 0) {
            opType = DeserializeInt(value);
        } else if (strcmp(name, "operationID") == 0) {
            // Undoes the cast in SerializeTo: id 4294967295 travels as -1, and the conversion
            // modulo 2^32 restores it.
            operationID = static_cast<uint32_t>(DeserializeInt(value));
        } else if (strcmp(name, "path") == 0) {
            path = DeserializeString(value);
        } else if (strcmp(name, "elapsedTime") == 0) {
            elapsedTime = static_cast<uint32_t>(DeserializeInt(value));
        } else if (strcmp(name, "totalProgress") == 0) {
            totalProgress = DeserializeInt64(value);
        } else if (strcmp(name, "maxProgress") == 0) {
            maxProgress = DeserializeInt64(value);
        }
    });
    // Reached only when every member was read, so a failure adds no partial row. AddEntry takes
    // maxProgress before totalProgress, both 64-bit, so swapping them would compile unnoticed.
    AddEntry(static_cast<OperationType>(opType), operationID, path, maxProgress, elapsedTime, totalProgress);
}
