// The vault description record and its XML element and list (the forms are in
// BackupVaultInfo.h). The list reader is the foundation's record-list parser.
#include "BackupVaultInfo.h"

#include <cstdlib>

#include "CVException.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

const char* const kBackupVaultListName = "backupVaultList";

namespace {

// Decimal, as strtoll reads it; what it cannot read counts as 0 and a value beyond 64 bits
// as the nearest limit.
int64_t ReadTimeStampAttribute(VXMLElement* element)
{
    // The default is the text "0", so an absent attribute goes through the same conversion as a
    // present one. Reading stops at the first character that is no digit: "12ab" gives 12 and
    // "abc" gives 0.
    const char* text = element->GetAttributeValue("timeStamp", "0");
    const long long value = strtoll(text, nullptr, 10);
    return static_cast<int64_t>(value);
}

}  // namespace

// Null links mark a record that is on no list yet.
BackupVaultInfo::BackupVaultInfo() : timeStamp(0), m_Next{nullptr}, m_Prev{nullptr} {}

BackupVaultInfo::BackupVaultInfo(const char* backupGUID_, const char* configGUID_, const char* machineID_,
                                 const char* computerName_, int64_t timeStamp_)
    : backupGUID(backupGUID_), configGUID(configGUID_), machineID(machineID_), computerName(computerName_),
      timeStamp(timeStamp_), m_Next{nullptr}, m_Prev{nullptr}
{
}

// The links are not taken from the other record: they would point at its neighbors, while those
// neighbors know nothing of the copy.
BackupVaultInfo::BackupVaultInfo(const BackupVaultInfo& other)
    : backupGUID(other.backupGUID), configGUID(other.configGUID), machineID(other.machineID),
      computerName(other.computerName), timeStamp(other.timeStamp), m_Next{nullptr}, m_Prev{nullptr}
{
}

BackupVaultInfo& BackupVaultInfo::operator=(const BackupVaultInfo& other)
{
    // Only the data is assigned. A record that is on a list can therefore be overwritten in place
    // and keeps its position there.
    backupGUID = other.backupGUID;
    configGUID = other.configGUID;
    machineID = other.machineID;
    computerName = other.computerName;
    timeStamp = other.timeStamp;
    return *this;
}

void BackupVaultInfo::SaveToXML(CStr& out) const
{
    // The encoded texts are kept in named locals because AppendFormat receives bare character
    // pointers, which must stay valid until it has finished.
    const CStr encodedBackupGUID = XMLEncode(backupGUID);
    const CStr encodedConfigGUID = XMLEncode(configGUID);
    const CStr encodedMachineID = XMLEncode(machineID);
    const CStr encodedComputerName = XMLEncode(computerName);
    out.AppendFormat("<backupVaultInfo backupGUID='%s' configGUID='%s' machineID='%s' computerName='%s' "
                     "timeStamp='%d' />",
                     static_cast<const char*>(encodedBackupGUID), static_cast<const char*>(encodedConfigGUID),
                     static_cast<const char*>(encodedMachineID), static_cast<const char*>(encodedComputerName),
                     static_cast<int32_t>(static_cast<uint32_t>(timeStamp)));
}

void BackupVaultInfo::LoadFromXML(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    // Each read supplies a default, so loading into a record that was used before leaves no old
    // value behind. The list links are not touched.
    backupGUID = element->GetAttributeValue("backupGUID", "");
    configGUID = element->GetAttributeValue("configGUID", "");
    machineID = element->GetAttributeValue("machineID", "");
    computerName = element->GetAttributeValue("computerName", "");
    timeStamp = ReadTimeStampAttribute(element);
}

void SaveBackupVaultListToXML(const char* listName, BackupVaultInfoList* list, CStr& out)
{
    out.AppendFormat("<%s>", listName != nullptr ? listName : "");
    if (list != nullptr) {
        // The records are only read; the list and its ownership stay with the caller.
        for (BackupVaultInfo* info = list->BeginIteration(); info != nullptr; info = list->NextItem(info)) {
            info->SaveToXML(out);
        }
    }
    out.AppendFormat("</%s>", listName != nullptr ? listName : "");
}

// The caller must free the result with DeleteBackupVaultList, which removes the records together
// with the list.
BackupVaultInfoList* ParseBackupVaultList(CStr& text)
{
    return ParseOutXMLList<BackupVaultInfo, BackupVaultInfoList>(text);
}

// Takes the pointer by reference so that it can be cleared. A second call with the same variable
// then does nothing.
void DeleteBackupVaultList(BackupVaultInfoList*& list)
{
    if (list == nullptr) {
        return;
    }
    // The records go first, while the list can still reach them; deleting the list object comes
    // after.
    list->Clear(true);
    delete list;
    list = nullptr;
}
