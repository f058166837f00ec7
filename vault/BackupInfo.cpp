// The XML forms of BackupInfo and BackupStats (formats in BackupInfo.h).
#include "BackupInfo.h"

#include <cstdint>
#include <cstdlib>

#include "CVException.h"
#include "VelmorXML.h"

// Turns backup records and backup statistics into XML text and reads them back from parsed
// elements. Writing appends to the caller's string, so output builds up in call order and earlier
// content stays. Reading goes through one number helper, which gives 64-bit values that the
// loaders narrow where a field is 32 bits wide.
const char* const kBackupListName = "backupList";

namespace {

// The "0" default is parsed like any other text, and strtoll also yields 0 when the text has no
// leading digits, so callers can't tell absent from zero.
int64_t ReadNumberAttribute(VXMLElement* element, const char* name)
{
    return static_cast<int64_t>(strtoll(element->GetAttributeValue(name, "0"), nullptr, 10));
}

}  // namespace

void BackupInfo::SaveToXML(CStr& out) const
{
    // The casts keep the low 32 bits and match the int that %d takes from the variable arguments;
    // LoadFromXML undoes the wrap.
    out.AppendFormat("<backupInfo backupID='%d' startTime='%d' />", backupID,
                     static_cast<int32_t>(static_cast<uint32_t>(startTime)));
}

void BackupInfo::LoadFromXML(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    backupID = static_cast<int32_t>(ReadNumberAttribute(element, "backupID"));
    startTime = ReadNumberAttribute(element, "startTime");
    // The form carries the low 32 bits as a signed number, so a start after January 2038 arrives
    // negative. No backup starts before 1970: such a value is the time past 2038 it stands for.
    if (startTime < 0 && startTime >= INT32_MIN) {
        // For example, 2147483648 is written as -2147483648, and adding 4294967296 restores it.
        // Values below INT32_MIN can't come from the 32-bit form and stay as read.
        startTime += INT64_C(1) << 32;
    }
}

void SaveBackupListToXML(BackupInfoList* list, CStr& out)
{
    out.AppendFormat("<%s>", kBackupListName);
    // A null list gives the same empty backupList element as a list with no items.
    if (list != nullptr) {
        for (BackupInfo* info = list->BeginIteration(); info != nullptr; info = list->NextItem(info)) {
            info->SaveToXML(out);
        }
    }
    out.AppendFormat("</%s>", kBackupListName);
}

BackupInfoList* ParseBackupList(CStr& text)
{
    return ParseOutXMLList<BackupInfo, BackupInfoList>(text);
}

void BackupStats::SerializeTo(CStr& out)
{
    // Each cast to long makes the argument match %ld, since int64_t may be a different type.
    out.AppendFormat("<backupStats currentBackupFiles='%d' oldBackupFiles='%d' currentBackupTotalSize='%ld' "
                     "oldBackupTotalSize='%ld' currentBackupBlockSize='%ld' oldBackupBlockSize='%ld' "
                     "garbageSize='%ld'  />",
                     currentBackupFiles, oldBackupFiles, static_cast<long>(currentBackupTotalSize),
                     static_cast<long>(oldBackupTotalSize), static_cast<long>(currentBackupBlockSize),
                     static_cast<long>(oldBackupBlockSize), static_cast<long>(garbageSize));
}

void BackupStats::DeserializeFrom(VXMLElement* parent)
{
    // Takes the enclosing element, unlike BackupInfo::LoadFromXML, which takes its own. If the
    // parent is null or has no backupStats child, every field keeps its earlier value.
    VXMLElement* element = parent != nullptr ? parent->GetChildByName("backupStats") : nullptr;
    if (element == nullptr) {
        return;
    }
    currentBackupFiles = static_cast<int32_t>(ReadNumberAttribute(element, "currentBackupFiles"));
    oldBackupFiles = static_cast<int32_t>(ReadNumberAttribute(element, "oldBackupFiles"));
    currentBackupTotalSize = ReadNumberAttribute(element, "currentBackupTotalSize");
    oldBackupTotalSize = ReadNumberAttribute(element, "oldBackupTotalSize");
    currentBackupBlockSize = ReadNumberAttribute(element, "currentBackupBlockSize");
    oldBackupBlockSize = ReadNumberAttribute(element, "oldBackupBlockSize");
    garbageSize = ReadNumberAttribute(element, "garbageSize");
}
