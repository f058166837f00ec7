// FoundBucketInfo: one online disk found in the user's account, as the account service or the
// listing of an own storage account describes it, and its XML element "foundBucketInfo" that
// carries it between the service and the monitor.
//
// The element, one line appended to the caller's text, every text through XMLEncode:
//
//     <foundBucketInfo type='%d' accountType='%d' displayName='%s' fileName='%s'
//      accessKey='%s' secretKey='%s' password='%s' access='%d' accountNickname='%s'
//      disabledFeatures='%d' plusServer='%s' />
//
// (written on one line, with a single space between attributes). The backend id, the
// decryption keys, the shuffle text and the vault action do not travel in it.
//
// The record holds the storage secret key and the disk's password: they travel in the element
// because the monitor needs them to set up the disk, and must never be written to a log.
//
// A plain record with no locking; lists of records are VelmorList<FoundBucketInfo, VNullMutex>
// (link pair 0) and are freed with DeleteBucketList. It does not make the disk's settings.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "VFastMutex.h"
#include "VelmorList.h"
#include "VelmorStringArray.h"

class VXMLElement;
class BucketConfig;
class GlobalConfig;

class FoundBucketInfo {
public:
    FoundBucketInfo();
    // Copies every field; the copy is on no list.
    FoundBucketInfo(const FoundBucketInfo& other);
    FoundBucketInfo& operator=(const FoundBucketInfo& other);
    virtual ~FoundBucketInfo();

    // Appends the element "foundBucketInfo".
    virtual void SaveToXML(CStr& out);
    // Reads the attributes of the element (names compared ignoring case). An absent number
    // reads as 0 and an absent text as empty, so an element without "type" or "access" loads
    // 0, not the constructor's default. Fields outside the element keep their values. A null
    // element throws xAssertFailed.
    virtual void LoadFromXML(VXMLElement* element);

    // A new disk made from this record, owned by the caller: parent set to global, not added to
    // its list and without an id. The secret key is not copied: storage accounts keep theirs in
    // the global settings.
    BucketConfig* CreateBucketConfig(GlobalConfig* global) const;

    CStr fileName;                      // the disk's storage name (its "bucketName")
    int32_t type;                       // BucketType of fileName; 2 by default
    int32_t accountType;                // BucketAccountType
    CStr displayName;                   // the name shown to the user
    CStr accountNickname;               // name of the storage account that holds the disk
    CStr accessKey;                     // storage access key
    CStr secretKey;                     // storage secret key
    CStr password;                      // the disk's password (its "encryptionKey")
    CStr shuffleBucket;                 // the bucket that replaces the disk's bucket, when the service names one
    int32_t access;                     // 1 read, 2 write; 3 by default
    int32_t backendBucketID;            // the account service's id of the disk
    int32_t disabledFeatures;           // feature bits as in "bucketDisabledFeatures"
    VelmorStringArray decryptionKeys;   // further keys for reading older data
    CStr plusServer;                    // the disk's relay server
    int32_t backupVaultActionRequired;  // as the account service gives it, never negative

    // Link pair 0 of VelmorList.
    FoundBucketInfo* m_Next[1];
    FoundBucketInfo* m_Prev[1];
};

// Deletes the list and every record on it, and sets the caller's pointer to null. A null
// pointer is left alone.
void DeleteBucketList(VelmorList<FoundBucketInfo, VNullMutex>*& list);
