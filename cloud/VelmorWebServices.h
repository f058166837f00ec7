// CVWebServices: the client of the maker's account web service, the one place that knows its
// endpoints: the login that yields the login ticket, the list, creation and deletion of online
// disks, the notice after a disk's bucket was replaced, the user's registered storage accounts
// and the public share links of files. With it the small records those calls return.
//
// Every call is one HTTPS GET to the account-service host (a setting: ServiceHostAccount in
// VelmorServiceHosts.h) on an HTTP client of its own, made for the call and gone after it, so
// calls from any thread share nothing but the login's failure activity number. Caller-given
// query values are percent-encoded (letters, digits and "-_.!~*'()" kept, a space as "+", every
// other byte as "%" and two lower-case hex digits). Replies come from outside: every reply is
// parsed as untrusted XML, and anything unusable is a CVException, never a crash.
//
// Secrets: the query strings carry passwords and tickets, so the client's trace is never
// enabled and no debug line here shows a password, a login ticket, a secret key, the share
// request's Authorization or the share-signing key.
//
// This file does not keep tickets, schedule logins or turn disks into settings: the service
// manager does that with what these calls return.
#pragma once

#include <cstdint>

#include "CStrMgr.h"
#include "CVException.h"
#include "FoundBucketInfo.h"
#include "VFastMutex.h"
#include "VelmorList.h"

class ConfigProxyServer;
class ECCKeyManager;
class VXMLDoc;
class VXMLElement;
class VelmorHTTPResult;

// One storage account registered with the user's account.
class FoundAwsAccountInfo {
public:
    FoundAwsAccountInfo(const char* nickname, const char* accessKey, bool hasSecretKey);

    bool hasSecretKey;  // the account service holds the account's secret key
    CStr nickname;
    CStr accessKey;

    // Link pair 0 of VelmorList.
    FoundAwsAccountInfo* m_Next[1];
    FoundAwsAccountInfo* m_Prev[1];
};
typedef VelmorList<FoundAwsAccountInfo, VNullMutex> FoundAwsAccountList;

// One share link of a shared file.
class PublishedFileLinkInfo {
public:
    PublishedFileLinkInfo(const char* link, const char* expirationDate, const char* memo, const char* status);

    CStr link;  // the share's address
    CStr expirationDate;
    CStr memo;
    CStr status;

    // Link pair 0 of VelmorList.
    PublishedFileLinkInfo* m_Next[1];
    PublishedFileLinkInfo* m_Prev[1];
};

// The result of sharing one file. Owns its links and frees them with itself.
class PublishedFileInfo {
public:
    explicit PublishedFileInfo(const char* fullPath);
    ~PublishedFileInfo();
    PublishedFileInfo(const PublishedFileInfo&) = delete;
    PublishedFileInfo& operator=(const PublishedFileInfo&) = delete;

    CStr fileName;
    CStr fullPath;
    CStr localPath;  // empty when made; the caller sets the shared file's local path
    VelmorList<PublishedFileLinkInfo, VNullMutex> links;
};

// Deletes the list with every record on it and sets the caller's pointer to null.
void DeleteAwsAccountList(FoundAwsAccountList*& list);

class CVWebServices {
public:
    CVWebServices() = delete;

    // ------------------------------------------------------------------------------------
    // Login and online disks

    // Logs in and returns the login ticket, or the empty text when the login failed; never
    // throws. The optional outputs (null: not wanted) are written only on success, except
    // isSubAccount (always, false first) and, on failure, errorText (the server's message, else
    // the failure's one-line form) and failure (a heap copy the caller deletes, given only when
    // errorText is wanted too). The account's keys go into keyStore when one is given. A failure
    // is reported at debug level 3 and up under the login's activity number, which stays the
    // same over consecutive failures; the next successful login clears the report.
    // Called by one thread at a time (the owners serialise their logins).
    static CStr GetLoginTicket(const char* hostname, const char* userName, const char* password, bool& isSubAccount,
                               const ConfigProxyServer* proxy, CStr* errorText, CStr* reportedUserName,
                               int64_t timestamp, bool reportUsage, const char* computerName, const char* keyHashSource,
                               bool firstUse, int64_t usageFlags, ECCKeyManager* keyStore, int32_t* userID,
                               CStr* accountStatus, CVException** failure, int32_t* loginInterval,
                               int32_t* updateCheckInterval);

    // The account's disks, a new list owned by the caller (DeleteBucketList). Every record's
    // disabledFeatures is -9. getSecretKey, when given, is sent as it stands.
    static VelmorList<FoundBucketInfo, VNullMutex>*
    GetBucketList(const char* loginTicket, const ConfigProxyServer* proxy, bool personal, const char* getSecretKey);
    // One "Bucket" element as a new record owned by the caller; null when its account type is
    // not one this client knows. Missing "AccessKey", "SecretKey" or "BucketName" throws
    // xXMLParseFailed "Missing required element".
    static FoundBucketInfo* CreateBucketInfoFromXML(VXMLElement* element);
    // Creates a disk; the new record is the caller's (null for an unknown account type).
    static FoundBucketInfo* CreateBucket(const char* loginTicket, const char* bucketName, int32_t accountType,
                                         int32_t location, const ConfigProxyServer* proxy);
    static void DeleteBucket(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy);
    // Tells the service that the disk's bucket was replaced; never throws (a failure is only
    // reported at debug level 3 and up).
    static void ShufflePingback(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy);

    // ------------------------------------------------------------------------------------
    // Storage accounts and file sharing

    // Registers or updates a storage account; secretKey null or empty sends none.
    static void AddUpdateAwsAccount(const char* loginTicket, const char* nickname, const char* accessKey,
                                    const char* secretKey, const ConfigProxyServer* proxy);
    // The registered storage accounts, a new list owned by the caller (DeleteAwsAccountList).
    // proxyText is a packed proxy text (null or empty: direct).
    static FoundAwsAccountList* GetAwsAccounts(const char* loginTicket, const char* proxyText);
    static FoundAwsAccountInfo* CreateAwsAccountInfoFromXML(VXMLElement* element);

    // Shares a file; the new record is the caller's. Needs the share-signing key.
    static PublishedFileInfo* PublishFile(const char* loginTicket, const char* expirationDate, const char* networkPath,
                                          const char* localPath, const char* displayName,
                                          const ConfigProxyServer* proxy);
    // The extra header lines of the share request, signed with the share-signing key at the
    // current time (Now()). Throws xInvalidSettingsData when no key is set, and xInvalidFilename
    // when a path or name holds a line break (it would end the header early).
    static CStr GetPublishFileHeaders(const char* loginTicket, const char* networkPath, const char* localPath,
                                      const char* displayName);
    // A parsed share reply as a new record owned by the caller.
    static PublishedFileInfo* CreatePublishedInfoFromXML(VXMLDoc* document);

    // The key that signs share requests, shared with the account service. A setting of the
    // process (there is no built-in one); it is never logged. Any thread.
    static void SetShareSigningKey(const char* key);
    static bool HasShareSigningKey();

    // ------------------------------------------------------------------------------------
    // For tests only: the login's failure activity number, and putting it back to 0.
    static int32_t GetLoginFailureActivityForTesting();
    static void ResetLoginFailureActivityForTesting();
};
