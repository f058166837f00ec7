// OperationReport: a snapshot of running or pending operations (kind, id, path, elapsed time,
// progress) that the service hands to the monitor over RPC. The disk base adds one entry per
// running operation, the write-back layer its pending operations, the manager's tasks and the
// vault engine theirs. The report copies the values: it holds no pointer to an operation.
//
// The foundation declares `class OperationReport;` opaquely (OperationReport.h) for the task
// list; this is its definition. The file has its own name so that "OperationReport.h" means one
// header in every include path.
//
// RPC form (the direct route of VXRSerializer.h; one line, no white space; members in this
// order; 64-bit numbers in the dialect's string form "_i8:%ld"):
//
//     <struct>
//       <member><name>extraOperations</name><value><int>N</int></value></member>
//       <member><name>extraSize</name><value><string>_i8:N</string></value></member>
//       <member><name>entries</name><value><array><data>
//         <value><struct>
//           <member><name>opType</name><value><int>N</int></value></member>
//           <member><name>operationID</name><value><int>N</int></value></member>
//           <member><name>path</name><value><string>TEXT</string></value></member>
//           <member><name>elapsedTime</name><value><int>N</int></value></member>
//           <member><name>totalProgress</name><value><string>_i8:N</string></value></member>
//           <member><name>maxProgress</name><value><string>_i8:N</string></value></member>
//         </struct></value> ...
//       </data></array></value></member>
//     </struct>
//
// A null path is written as an empty string. Reading matches member names exactly, ignores
// unknown members and leaves missing ones 0 (path: empty text). The form comes from outside
// (the monitor reads what the service wrote, and the other way round), so every malformed
// piece fails with a CVException; entries read before the fault stay in the report.
//
// Not thread-safe: a report is built and read by one thread at a time.
#pragma once

#include <cstdint>

#include "BlockAllocator.h"
#include "CStrMgr.h"
#include "OperationType.h"
#include "VXRSerializer.h"
#include "VelmorList.h"

class VXMLElement;

// One row. Lives in its report's arena, with its path text.
struct OperationReportEntry {
    OperationType opType;  // as received: check IsValidOperationType before naming it
    uint32_t operationID;
    const char* path;      // null when the operation has none
    uint32_t elapsedTime;  // seconds
    int64_t totalProgress;
    int64_t maxProgress;
    OperationReportEntry* m_Next[1];
    OperationReportEntry* m_Prev[1];
};

class OperationReport : public VelmorList<OperationReportEntry, VNullMutex, 0>, public VXRDirectlySerializable {
public:
    OperationReport();
    // The entries go with the arena; none is freed alone.
    ~OperationReport() override;
    OperationReport(const OperationReport&) = delete;
    OperationReport& operator=(const OperationReport&) = delete;

    // Appends an entry at the rear with a copy of the path (null stays null); returns it.
    OperationReportEntry* AddEntry(OperationType opType, uint32_t operationID, const char* path, int64_t maxProgress,
                                   uint32_t elapsedTime, int64_t totalProgress);

    void SerializeTo(CStr& out) override;
    // Reads the form above from its "value" element and appends its entries; the extra count
    // and size are taken when present. Failures: no "struct" in the value: xNotSupported; a
    // member without "name" or "value", an "entries" value without array data, an array item
    // without "struct": xXMLParseFailed; a member value of the wrong type: the reader's code.
    void DeserializeFrom(VXMLElement* element) override;
    // Reads one entry from its "struct" element and appends it; a member without "name" or
    // "value" fails with xXMLParseFailed and appends nothing.
    void DeserializeEntryFrom(VXMLElement* structElement);

    // How many further pending operations the report leaves out, and their total size in bytes.
    int32_t extraOperations;
    int64_t extraSize;

private:
    BlockAllocator m_Allocator;
};
