// OperationLog: adding records and writing and reading the "operationLog" form.
#include "OperationLog.h"

#include <cstdlib>
#include <memory>

#include "VelmorEncoding.h"
#include "VelmorXML.h"

namespace {

const int kOperationLogBlockSize = 16384;

// Every record without details points here rather than at an arena copy of "".
const char kNoDetails[] = "";

// An attribute the element lacks is parsed from "0". strtoll stops at the first character that is
// not part of a number, so "12x" gives 12 and "abc" gives 0, and a value beyond 64 bits is clamped
// to the nearest limit.
int64_t ReadInt64Attribute(const VXMLElement* element, const char* name)
{
    return strtoll(element->GetAttributeValue(name, "0"), nullptr, 10);
}

// A 32-bit attribute keeps the low 32 bits of what was written, as a signed number.
int32_t ReadInt32Attribute(const VXMLElement* element, const char* name)
{
    // Going through uint32_t drops the high half: 2147483648 comes back as -2147483648, and
    // 4294967297 as 1.
    return static_cast<int32_t>(static_cast<uint32_t>(ReadInt64Attribute(element, name)));
}

}  // namespace

OperationLog::OperationLog() : m_Strings(kOperationLogBlockSize) {}

OperationLog::~OperationLog()
{
    // Done in the destructor's body because the members, and with them the arena holding the
    // records' texts, are destroyed only after it.
    m_Operations.Clear(true);
}

void OperationLog::AddOperation(OperationType opType, const char* bucket, const char* remotePath, int64_t fileSize,
                                int64_t amountTransferred, int64_t startTime, int duration, const char* result,
                                const char* details)
{
    // The unique_ptr owns the record until the list takes it over, so an exception while the texts
    // are copied does not leak it.
    std::unique_ptr<_OperationInfo> info(new _OperationInfo);
    info->opType = opType;
    info->bucket = m_Strings.StrDup(bucket);
    info->remotePath = m_Strings.StrDup(remotePath);
    info->fileSize = fileSize;
    info->amountTransferred = amountTransferred;
    info->startTime = startTime;
    info->duration = duration;
    info->result = m_Strings.StrDup(result);
    info->details = details != nullptr && details[0] != 0 ? m_Strings.StrDup(details) : kNoDetails;
    m_Operations.PutRear(info.release());
}

void OperationLog::SaveToXML(CStr& out) const
{
    out += "<operationLog>";
    for (_OperationInfo* info = m_Operations.BeginIteration(); info != nullptr; info = m_Operations.NextItem(info)) {
        // The encoded texts need named variables: the format call receives only raw pointers into
        // them.
        CStr bucket = XMLEncode(info->bucket);
        CStr remotePath = XMLEncode(info->remotePath);
        CStr result = XMLEncode(info->result);
        CStr details = XMLEncode(info->details);
        // The casts make each argument match its format specifier, which a variadic call does not
        // do by itself. A startTime of 2147483648 is written as -2147483648, and LoadFromXML reads
        // it back as that negative number.
        out.AppendFormat("<info opType='%d' bucket='%s' remotePath='%s' fileSize='%ld' amountTransferred='%ld' "
                         "startTime='%d' duration='%d' result='%s' details='%s' />",
                         static_cast<int>(info->opType), bucket.GetString(), remotePath.GetString(),
                         static_cast<long>(info->fileSize), static_cast<long>(info->amountTransferred),
                         static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(info->startTime))), info->duration,
                         result.GetString(), details.GetString());
    }
    out += "</operationLog>";
}

void OperationLog::LoadFromXML(VXMLElement* element)
{
    if (element == nullptr) {
        return;
    }
    // Records already in the log stay, and the loaded ones follow them in document order. The kind
    // is not checked against known values: any signed 32-bit number is stored.
    for (VXMLElement* child = element->children.BeginIteration(); child != nullptr;
         child = element->children.NextItem(child)) {
        AddOperation(static_cast<OperationType>(ReadInt32Attribute(child, "opType")),
                     child->GetAttributeValue("bucket", ""), child->GetAttributeValue("remotePath", ""),
                     ReadInt64Attribute(child, "fileSize"), ReadInt64Attribute(child, "amountTransferred"),
                     ReadInt32Attribute(child, "startTime"), ReadInt32Attribute(child, "duration"),
                     child->GetAttributeValue("result", ""), child->GetAttributeValue("details", ""));
    }
}
