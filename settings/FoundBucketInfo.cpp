// FoundBucketInfo and its element "foundBucketInfo"; see FoundBucketInfo.h.
#include "FoundBucketInfo.h"

#include <climits>
#include <cstdlib>

#include "CVConfiguration.h"
#include "CVException.h"
#include "VelmorEncoding.h"
#include "VelmorXML.h"

namespace {

const int kDefaultType = 2;  // the 2.0 layout on S3
const int kDefaultAccess = 3;

// A base-10 attribute value. Text that is no number reads as 0, as it always did; a number out
// of range is held at the nearest 32-bit bound rather than wrapped.
int32_t ReadIntAttribute(VXMLElement* element, const char* name)
{
    const char* text = element->GetAttributeValue(name, "0");
    long value = strtol(text, nullptr, 10);
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

CStr ReadTextAttribute(VXMLElement* element, const char* name)
{
    return CStr(element->GetAttributeValue(name, ""));
}

}  // namespace

FoundBucketInfo::FoundBucketInfo()
    : type(kDefaultType), accountType(0), access(kDefaultAccess), backendBucketID(0), disabledFeatures(0),
      decryptionKeys(0, 25), backupVaultActionRequired(0), m_Next{nullptr}, m_Prev{nullptr}
{
}

FoundBucketInfo::FoundBucketInfo(const FoundBucketInfo& other)
    : fileName(other.fileName), type(other.type), accountType(other.accountType), displayName(other.displayName),
      accountNickname(other.accountNickname), accessKey(other.accessKey), secretKey(other.secretKey),
      password(other.password), shuffleBucket(other.shuffleBucket), access(other.access),
      backendBucketID(other.backendBucketID), disabledFeatures(other.disabledFeatures),
      decryptionKeys(other.decryptionKeys), plusServer(other.plusServer),
      backupVaultActionRequired(other.backupVaultActionRequired), m_Next{nullptr}, m_Prev{nullptr}
{
}

FoundBucketInfo& FoundBucketInfo::operator=(const FoundBucketInfo& other)
{
    if (this != &other) {
        // The links stay: they belong to whatever list holds this record.
        fileName = other.fileName;
        type = other.type;
        accountType = other.accountType;
        displayName = other.displayName;
        accountNickname = other.accountNickname;
        accessKey = other.accessKey;
        secretKey = other.secretKey;
        password = other.password;
        shuffleBucket = other.shuffleBucket;
        access = other.access;
        backendBucketID = other.backendBucketID;
        disabledFeatures = other.disabledFeatures;
        decryptionKeys = other.decryptionKeys;
        plusServer = other.plusServer;
        backupVaultActionRequired = other.backupVaultActionRequired;
    }
    return *this;
}

FoundBucketInfo::~FoundBucketInfo() {}

void FoundBucketInfo::SaveToXML(CStr& out)
{
    CStr encodedDisplayName = XMLEncode(displayName);
    CStr encodedFileName = XMLEncode(fileName);
    CStr encodedAccessKey = XMLEncode(accessKey);
    CStr encodedSecretKey = XMLEncode(secretKey);
    CStr encodedPassword = XMLEncode(password);
    CStr encodedNickname = XMLEncode(accountNickname);
    CStr encodedPlusServer = XMLEncode(plusServer);
    out.AppendFormat("<foundBucketInfo type='%d' accountType='%d' displayName='%s' fileName='%s' accessKey='%s' "
                     "secretKey='%s' password='%s' access='%d' accountNickname='%s' disabledFeatures='%d' "
                     "plusServer='%s' />",
                     type, accountType, static_cast<const char*>(encodedDisplayName),
                     static_cast<const char*>(encodedFileName), static_cast<const char*>(encodedAccessKey),
                     static_cast<const char*>(encodedSecretKey), static_cast<const char*>(encodedPassword), access,
                     static_cast<const char*>(encodedNickname), disabledFeatures,
                     static_cast<const char*>(encodedPlusServer));
}

void FoundBucketInfo::LoadFromXML(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    type = ReadIntAttribute(element, "type");
    accountType = ReadIntAttribute(element, "accountType");
    displayName = ReadTextAttribute(element, "displayName");
    fileName = ReadTextAttribute(element, "fileName");
    accessKey = ReadTextAttribute(element, "accessKey");
    secretKey = ReadTextAttribute(element, "secretKey");
    password = ReadTextAttribute(element, "password");
    access = ReadIntAttribute(element, "access");
    accountNickname = ReadTextAttribute(element, "accountNickname");
    disabledFeatures = ReadIntAttribute(element, "disabledFeatures");
    plusServer = ReadTextAttribute(element, "plusServer");
}

void DeleteBucketList(VelmorList<FoundBucketInfo, VNullMutex>*& list)
{
    if (list == nullptr) {
        return;
    }
    list->Clear(true);
    delete list;
    list = nullptr;
}

BucketConfig* FoundBucketInfo::CreateBucketConfig(GlobalConfig* global) const
{
    BucketConfig* disk = new BucketConfig();
    disk->parent = global;
    disk->accountType.Set(static_cast<BucketAccountType>(accountType));
    disk->accessKey.Set(accessKey);
    disk->bucketName.Set(fileName);
    disk->bucketAccess.Set(access);
    disk->bucketDisabledFeatures.Set(disabledFeatures);
    disk->encryptionKey.Set(password);
    disk->backendBucketID.Set(CStr::FormatStatic("%d", backendBucketID));
    disk->plusServer.Set(plusServer);
    return disk;
}
