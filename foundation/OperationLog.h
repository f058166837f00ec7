// OperationLog: an in-memory list of finished operations on online disks (what was done to
// which remote path, how much was transferred, when, how long, with which outcome) and its XML
// form "operationLog", in which the service's logger sends a loaded log to the monitor.
//
// The form, on one line with nothing between the elements (the texts through XMLEncode, which
// also turns the apostrophe that would end an attribute into "&apos;"):
//
//     <operationLog><info opType='%d' bucket='%s' remotePath='%s' fileSize='%ld'
//       amountTransferred='%ld' startTime='%d' duration='%d' result='%s' details='%s' />...
//     </operationLog>
//
// startTime travels as its low 32 bits (a signed decimal), fileSize and amountTransferred as
// 64-bit decimals. Reading takes every child element of the given root, whatever its name, and
// an absent attribute as 0 or the empty text.
//
// It is not the log files (those belong to the logger) and not a list that shrinks: records are
// only added, and all of them and their texts live until the log is destroyed. The records'
// texts are kept in the log's own arena. No locking: one thread at a time.
#pragma once

#include <cstdint>

#include "BlockAllocator.h"
#include "CStrMgr.h"
#include "OperationReport.h"
#include "VFastMutex.h"
#include "VelmorList.h"

class VXMLElement;

// One finished operation. The texts point into the owning log's arena (details may point to a
// shared empty text instead) and are never null.
struct _OperationInfo {
    OperationType opType;
    const char* bucket;
    const char* remotePath;
    int64_t fileSize;
    int64_t amountTransferred;
    int64_t startTime;  // seconds since 1970
    int duration;       // seconds
    const char* result;
    const char* details;
    _OperationInfo* m_Next[1] = {nullptr};
    _OperationInfo* m_Prev[1] = {nullptr};
};

class OperationLog {
public:
    OperationLog();
    ~OperationLog();
    OperationLog(const OperationLog&) = delete;
    OperationLog& operator=(const OperationLog&) = delete;

    // Appends a record. Null texts count as empty; `details` is copied only when it has text.
    void AddOperation(OperationType opType, const char* bucket, const char* remotePath, int64_t fileSize,
                      int64_t amountTransferred, int64_t startTime, int duration, const char* result,
                      const char* details);

    // Appends the XML form of all records, oldest added first.
    void SaveToXML(CStr& out) const;
    // Appends one record per child element of `element` (the "operationLog" root, whose own
    // name is not examined). A null element adds nothing.
    void LoadFromXML(VXMLElement* element);

    // The records in the order added; they stay owned by the log.
    const VelmorList<_OperationInfo, VNullMutex, 0>& GetOperations() const { return m_Operations; }
    int Count() const { return m_Operations.Count(); }

private:
    VelmorList<_OperationInfo, VNullMutex, 0> m_Operations;
    // Declared after the list, so destroyed before it, as the records' texts die with it.
    BlockAllocator m_Strings;
};
