// The account web service client: request building, reply parsing and the login's failure
// reporting. See VelmorWebServices.h.
#include "VelmorWebServices.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "BucketNames.h"
#include "CVConfiguration.h"
#include "CVExceptionReport.h"
#include "ECCKeyManager.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"
#include "VelmorHTTP.h"
#include "VelmorSecurityUtil.h"
#include "VelmorServiceHosts.h"
#include "VelmorStringUtil.h"
#include "VelmorTime.h"
#include "VelmorXML.h"

namespace {

// Identifies this client to the login.
const int kProductID = 14;
const int kVersionID = 110;
const int kPlatformID = 4;

const int kLowSpeedSeconds = 60;
// Defaults of the login's intervals when the reply gives none.
const int32_t kDefaultLoginInterval = 43000;
const int32_t kDefaultUpdateCheckInterval = 86400;
// Every feature bit but that of the backup (8) disables the feature on a listed disk.
const int32_t kListedDiskDisabledFeatures = -9;
// Both the size of the key array in CreateBucketInfoFromXML and the limit given to Split, which
// must agree.
const int kMaxLegacyKeys = 20;
// Total tries of GetBucketList, the first included: failures 1 to 3 are each followed by a pause,
// and the fourth is passed on to the caller.
const int kBucketListAttempts = 4;

// Consecutive failed logins share one activity number so that the next good login can clear
// their reports together; 0 while no failure is reported.
std::atomic<int32_t> loginFailureActivity(0);

// The key that signs share requests, together with the lock that must be held for each read or
// write of it. An empty key means that none is configured.
struct ShareKey {
    VFastMutex lock;
    CStr key;
};

ShareKey& ShareSigningKey()
{
    static ShareKey* key = new ShareKey();  // never destroyed: may be read by threads ending at exit
    return *key;
}

CStr Encode(const char* text)
{
    return URLEncode(text, true, true, kURLSafeCharacters, kURLHexDigitsLower);
}

// The encoded text for a format argument; the temporary lives to the end of the full
// expression, that is until the format has copied it.
#define Encoded(text) static_cast<const char*>(Encode(text))

// Lets optional arguments go straight to a %s directive, a comparison or a CStr: null is treated
// as an empty text.
const char* Text(const char* text)
{
    return text != nullptr ? text : "";
}

// A decimal number as the C library reads one (leading blanks and sign, then digits; none
// give 0), held to the 32-bit range so that an outsized value cannot overflow.
int32_t ParseDecimal(const char* text)
{
    errno = 0;
    long long value = strtoll(text, nullptr, 10);
    // On overflow strtoll already stops at the 64-bit limits, so even a longer number ends in one
    // of these two branches. For example "99999999999" gives 2147483647, "-99999999999" gives
    // -2147483648 and "12ab" gives 12.
    if (value > INT32_MAX) {
        return INT32_MAX;
    }
    if (value < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// The client of one call: trace off (queries carry passwords and tickets), host checked.
void PrepareClient(VelmorHTTP& http, const ConfigProxyServer* proxy)
{
    http.verifyHost = true;
    http.allowVerbose = false;
    // With a null proxy only the two flags are set. GetAwsAccounts makes use of this: it passes
    // null and then sets its proxy from a text.
    if (proxy != nullptr) {
        CStr packed = proxy->GetPackedString();
        http.SetProxyServer(packed);
    }
}

void Get(VelmorHTTP& http, VelmorHTTPResult& result, const CStr& query, const char* headers = nullptr)
{
    // The host is looked up for each request, so a change through SetServiceHost takes effect with
    // the next one, even between two attempts of GetBucketList.
    CStr host = GetServiceHost(ServiceHostAccount);
    http.Get(result, true, host, query, headers, kLowSpeedSeconds);
}

// For replies that did arrive but cannot be accepted: their status, headers and body travel in the
// exception, so that whoever catches it can still see what the service answered.
[[noreturn]] void ThrowBadResult(const VelmorHTTPResult& result, const char* message)
{
    throw CVException(xHTTPBadResult, __FILE__, __LINE__, "", "xHTTPBadResult", message, result.status, result.headers,
                      result.body);
}

void CheckSuccess(const VelmorHTTPResult& result, const char* message)
{
    if (!result.IsSuccess()) {
        ThrowBadResult(result, message);
    }
}

// Differs from ThrowBadResult in the exception type. Its callers have already passed CheckSuccess,
// so it stands for a good status with a body that lacks what the call needs.
[[noreturn]] void ThrowParseFailure(const VelmorHTTPResult& result, const char* message)
{
    throw CVException(xXMLParseFailed, __FILE__, __LINE__, "", "xXMLParseFailed", message, result.status,
                      result.headers, result.body);
}

// A document without a root element counts as a mismatch, so callers may use the root without a
// null check once this has returned true.
bool RootIs(const VXMLDoc& document, const char* name)
{
    VXMLElement* root = document.GetRootElement();
    return root != nullptr && strcasecmp(root->name.GetString(), name) == 0;
}

// The text of a child (name ignoring case); false when there is no such child.
bool ChildText(VXMLElement* element, const char* name, CStr& text)
{
    VXMLElement* child = element->GetChildByName(name);
    // A child that exists but is empty still returns true, with an empty text; callers that need
    // content must test for it. When the child is missing, the caller's text keeps its earlier
    // value.
    if (child == nullptr) {
        return false;
    }
    text = child->GetData();
    return true;
}

// A decimal child; false when it is missing or has no text.
bool ChildDecimal(VXMLElement* element, const char* name, int32_t& value)
{
    VXMLElement* child = element->GetChildByName(name);
    if (child == nullptr || *child->GetData() == 0) {
        return false;
    }
    // Text without digits still counts as present and gives 0. On a false return value stays
    // untouched, so a caller that shares one variable between several children must look at the
    // result first.
    value = ParseDecimal(child->GetData());
    return true;
}

// The text at a path from the root; an element without text counts as absent.
bool PathText(const VXMLDoc& document, const char* path, CStr& text)
{
    VXMLElement* element = document.GetElementByPath(path);
    // On a false return text keeps what an earlier call stored. ReadLoginReply reuses one variable
    // for all its fields and therefore reads it only after a true result.
    if (element == nullptr || *element->GetData() == 0) {
        return false;
    }
    text = element->GetData();
    return true;
}

// One debug line whatever the debug level.
#define WEB_DEBUG_ALWAYS(...)                                                                                          \
    do {                                                                                                               \
        VAutoMutex debugScope_(&debugLock);                                                                            \
        ExternDebugPrint(__VA_ARGS__);                                                                                 \
    } while (0)

// A carriage return or line feed inside a header value would end that header and begin another.
// GetPublishFileHeaders sends its values unencoded and so has to refuse such text beforehand. Null
// holds no line break, in line with Text, which sends it as empty.
bool HasLineBreak(const char* text)
{
    return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

// The login's reply, read into the caller's outputs; throws when it holds no ticket.
CStr ReadLoginReply(const VelmorHTTPResult& result, const char* userName, bool& isSubAccount, CStr* reportedUserName,
                    ECCKeyManager* keyStore, int32_t* userID, CStr* accountStatus, int32_t* loginInterval,
                    int32_t* updateCheckInterval)
{
    // The ticket is read first and both throws come before the first assignment to an output, so a
    // reply that cannot be read or has no ticket leaves the caller's values and the key store
    // unchanged.
    VXMLDoc document;
    if (document.ParseDocument(result.body, false) != 1) {
        ThrowBadResult(result, "Unable to read the login reply");
    }
    CStr ticket;
    PathText(document, "Success\\LoginTicket", ticket);
    if (ticket.IsEmpty()) {
        // Without a ticket nothing else can be done with the account: a failure, not a login.
        ThrowParseFailure(result, "The login reply holds no login ticket");
    }

    CStr text;
    // When the reply names no user, the name used for the login is reported back instead, so the
    // output is set either way.
    if (reportedUserName != nullptr) {
        *reportedUserName = PathText(document, "Success\\Username", text) ? text : CStr(Text(userName));
    }
    if (userID != nullptr) {
        *userID = PathText(document, "Success\\UserID", text) ? ParseDecimal(text) : 0;
    }
    if (loginInterval != nullptr) {
        *loginInterval =
            PathText(document, "Success\\LoginInterval", text) ? ParseDecimal(text) : kDefaultLoginInterval;
    }
    if (updateCheckInterval != nullptr) {
        *updateCheckInterval =
            PathText(document, "Success\\UpdateCheckInterval", text) ? ParseDecimal(text) : kDefaultUpdateCheckInterval;
    }
    // Unlike the outputs above, the status gets no default: without one in the reply the caller's
    // value stays as it was.
    if (accountStatus != nullptr && PathText(document, "Success\\AccountStatus", text)) {
        *accountStatus = text;
    }
    // Without this element the flag keeps the false that GetLoginTicket stored at its start.
    // "true" is accepted in any letter case, and any other text gives false.
    if (PathText(document, "Success\\IsSubAccount", text)) {
        isSubAccount = text.CompareNoCase("true") == 0;
    }

    if (keyStore != nullptr) {
        VXMLElement* accountKey = document.GetElementByPath("Success\\AccountKey");
        if (accountKey != nullptr && *accountKey->GetData() != 0) {
            const char* type = accountKey->GetAttributeValue("type", "public");
            // The comparison is exact: only a type of "public" is stored as a public key, and any
            // other type goes in as a private one.
            if (strcmp(type, "public") == 0) {
                keyStore->AddPublicKey(accountKey->GetData());
            } else {
                keyStore->AddPrivateKey(accountKey->GetData());
            }
        }
        // Independent of the account key above: a reply may hold both, and this one is added as a
        // private key without looking at a type.
        if (PathText(document, "Success\\SubAccountKey", text)) {
            keyStore->AddPrivateKey(text);
        }
    }
    return ticket;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

FoundAwsAccountInfo::FoundAwsAccountInfo(const char* nickname, const char* accessKey, bool hasSecretKey)
    : hasSecretKey(hasSecretKey), nickname(Text(nickname)), accessKey(Text(accessKey))
{
    // A new record belongs to no list yet, so its links start as null until it is put into one.
    m_Next[0] = nullptr;
    m_Prev[0] = nullptr;
}

PublishedFileLinkInfo::PublishedFileLinkInfo(const char* link, const char* expirationDate, const char* memo,
                                             const char* status)
    : link(Text(link)), expirationDate(Text(expirationDate)), memo(Text(memo)), status(Text(status))
{
    m_Next[0] = nullptr;
    m_Prev[0] = nullptr;
}

PublishedFileInfo::PublishedFileInfo(const char* fullPath) : fullPath(Text(fullPath)) {}

PublishedFileInfo::~PublishedFileInfo()
{
    // Clears the links along with the record, so CreatePublishedInfoFromXML can give up halfway by
    // deleting the info alone.
    links.Clear(true);
}

// Takes the caller's pointer by reference and sets it to null, so that a second call with the same
// variable does nothing.
void DeleteAwsAccountList(FoundAwsAccountList*& list)
{
    if (list == nullptr) {
        return;
    }
    list->Clear(true);
    delete list;
    list = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Login

CStr CVWebServices::GetLoginTicket(const char* hostname, const char* userName, const char* password, bool& isSubAccount,
                                   const ConfigProxyServer* proxy, CStr* errorText, CStr* reportedUserName,
                                   int64_t timestamp, bool reportUsage, const char* computerName,
                                   const char* keyHashSource, bool firstUse, int64_t usageFlags,
                                   ECCKeyManager* keyStore, int32_t* userID, CStr* accountStatus, CVException** failure,
                                   int32_t* loginInterval, int32_t* updateCheckInterval)
{
    // Set before anything can fail, so the caller finds a defined value after a failed login too.
    isSubAccount = false;
    CStr ticket;
    // The two levels split the work: the inner one turns every foreign exception into a
    // CVException, and the outer one then needs a single handler to fill the outputs and report
    // the failure.
    try {
        try {
            // Only a login with neither name nor password is stopped here, before any request is
            // made. If just one of them is missing, the request goes out and the service decides.
            if (*Text(userName) == 0 && *Text(password) == 0) {
                CV_THROW_FORMAT(xMissingLoginInformation,
                                "Attempting to login with missing field(s): %d %d %d.  Please contact Corvane "
                                "Support.",
                                0, 0, 0);
            }
            // Stays empty without a source; the query then carries an empty keyhash parameter
            // instead of leaving it out.
            CStr keyHash;
            if (keyHashSource != nullptr) {
                CalculateHashString(CStr(keyHashSource), keyHash);
            }
            CStr computer = computerName != nullptr ? CStr(computerName) : GetComputerNameUTF8();
            CStr query;
            query.Format("/sublogin.ashx?hostname=%s&username=%s&password=%s", Encoded(hostname), Encoded(userName),
                         Encoded(password));
            // The format reads each argument by its directive, hence the conversions: the flags go
            // in as int 1 or 0 for %d, and usageFlags as long for %ld.
            query.AppendFormat(
                "&timestamp=%d&reportusage=%d&computername=%s&machineid=%s&keyhash=%s&productid=%d&versionid=%d"
                "&platformid=%d&firstuse=%d&usageflags=%ld",
                static_cast<int32_t>(timestamp), reportUsage ? 1 : 0, Encoded(computer), Encoded(GetMachineKey()),
                static_cast<const char*>(keyHash), kProductID, kVersionID, kPlatformID, firstUse ? 1 : 0,
                static_cast<long>(usageFlags));

            VelmorHTTP http;
            PrepareClient(http, proxy);
            VelmorHTTPResult result;
            Get(http, result, query);
            // Tested ahead of CheckSuccess so that a refused login is reported as
            // xAccountLoginFailed. Any other unsuccessful status becomes xHTTPBadResult there.
            if (result.status == 403) {
                throw CVException(xAccountLoginFailed, __FILE__, __LINE__, "", "xAccountLoginFailed",
                                  "Unable to login.", result.status, result.headers, result.body);
            }
            CheckSuccess(result, "Unable to login");
            // Throws rather than return an empty ticket, so getting past this line means that the
            // login succeeded.
            ticket = ReadLoginReply(result, userName, isSubAccount, reportedUserName, keyStore, userID, accountStatus,
                                    loginInterval, updateCheckInterval);
        } catch (CVException&) {
            // Without this handler the catch-all below would also take the known failures and
            // replace their type and reply details with a plain xFailed.
            throw;
        } catch (...) {
            // The login never throws: anything else becomes an ordinary login failure.
            CV_THROW(xFailed, "Unexpected failure while logging in");
        }
    } catch (CVException& e) {
        // The empty ticket is how the caller learns that the login failed, since no exception
        // leaves this method for it.
        ticket = CStr();
        if (errorText != nullptr) {
            // The service's own message is preferred for display. Only when there is none is the
            // exception itself formatted, with all line ends at its end removed, so that
            // "Failed\r\n" becomes "Failed".
            if (!e.serverMessage.IsEmpty()) {
                *errorText = e.serverMessage;
            } else {
                std::string line(static_cast<const char*>(FormatExceptionBasic(&e)));
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                    line.pop_back();
                }
                *errorText = line.c_str();
            }
        }
        // The first failure of a row allocates the number and later ones reuse it. Three failed
        // logins in a row are thus reported under one activity, which the next good login can
        // clear with a single call.
        int32_t activity = loginFailureActivity.load();
        if (activity == 0) {
            activity = CVException::AllocateExceptionActivityID();
            loginFailureActivity.store(activity);
        }
        // Has to be set before the copy and the debug report below, as both are meant to carry the
        // shared number.
        e.exceptionActivityID = activity;
        // The exception object ends with this handler, so the caller gets a copy. It is made only
        // when an error text was asked for as well; otherwise the caller's failure pointer is not
        // written.
        if (errorText != nullptr && failure != nullptr) {
            *failure = e.Copy();
        }
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error attempting to log in");
        return ticket;
    }

    // Reads the number and resets it in one step, so of two logins that succeed at the same time
    // only one clears the reports. A later failure then starts a new activity.
    int32_t reported = loginFailureActivity.exchange(0);
    if (reported != 0) {
        VAutoMutex scope(&debugLock);
        ExternClearException(reported);
    }
    return ticket;
}

// ---------------------------------------------------------------------------------------------
// Online disks

VelmorList<FoundBucketInfo, VNullMutex>* CVWebServices::GetBucketList(const char* loginTicket,
                                                                      const ConfigProxyServer* proxy, bool personal,
                                                                      const char* getSecretKey)
{
    CStr query;
    query.Format("/bucketlist.ashx?loginticket=%s&personalaws=%d", Encoded(loginTicket), personal ? 1 : 0);
    if (getSecretKey != nullptr) {
        query.AppendFormat("&getsecretkey=%s", getSecretKey);
    }

    VelmorHTTPResult result;
    // Only exceptions lead to another attempt, each with a new client. A reply with an error
    // status leaves the loop like any other and fails in CheckSuccess below. The loop has no
    // condition of its own: it ends by the break or by the rethrow after the last attempt.
    for (int attempt = 1;; ++attempt) {
        try {
            VelmorHTTP http;
            PrepareClient(http, proxy);
            Get(http, result, query);
            break;
        } catch (CVException& e) {
            if (attempt >= kBucketListAttempts) {
                CV_RETHROW(e);
            }
            HTTPSleepMs(1000);
        }
    }
    CheckSuccess(result, "Unable to get the online disk list");

    VXMLDoc document;
    if (document.ParseDocument(result.body, false) != 1) {
        ThrowParseFailure(result, "Failed to parse get online disk list response");
    }
    // A reply can be well-formed XML and still not be a list, so the root's name is checked before
    // its children are read.
    if (!RootIs(document, "Success")) {
        ThrowParseFailure(result, "The online disk list response is not a success");
    }

    // Held by a plain pointer until it is returned, which is why the handler below has to delete
    // it. From the return on it belongs to the caller.
    auto* list = new VelmorList<FoundBucketInfo, VNullMutex>();
    try {
        VelmorList<VXMLElement, VNullMutex, 0>& children = document.GetRootElement()->children;
        for (VXMLElement* child = children.BeginIteration(); child != nullptr; child = children.NextItem(child)) {
            if (child->name != "Bucket") {
                continue;
            }
            FoundBucketInfo* info = CreateBucketInfoFromXML(child);
            // Null stands for a disk of an account type this client does not know: that disk is
            // skipped and the others are kept. A disk without its required elements throws
            // instead, and the whole list is given up.
            if (info == nullptr) {
                continue;
            }
            // Replaces the value that CreateBucketInfoFromXML took from the reply. In binary -9
            // has every bit set except the one worth 8, so whatever the reply says, only the
            // backup stays enabled on a listed disk.
            info->disabledFeatures = kListedDiskDisabledFeatures;
            list->PutRear(info);
        }
    } catch (CVException& e) {
        DeleteBucketList(list);
        CV_RETHROW(e);
    }
    return list;
}

// Has three outcomes: a new record that the caller owns, null for an unknown account type, or an
// exception when a required element is missing. GetBucketList and CreateBucket share it, so a
// change to the accepted elements affects both replies.
FoundBucketInfo* CVWebServices::CreateBucketInfoFromXML(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    CStr accessKey, secretKey, bucketName;
    // The three values must be present and also have content; since ChildText accepts an empty
    // child, emptiness is tested separately.
    if (!ChildText(element, "AccessKey", accessKey) || !ChildText(element, "SecretKey", secretKey) ||
        !ChildText(element, "BucketName", bucketName) || accessKey.IsEmpty() || secretKey.IsEmpty() ||
        bucketName.IsEmpty()) {
        CV_THROW(xXMLParseFailed, "Missing required element");
    }

    // Holds when the reply gives no account type or an empty one. An unknown type is treated
    // differently and returns null below, before the record is allocated.
    BucketAccountType accountType = BucketAccountManagedS3;
    CStr text;
    if (ChildText(element, "AccountType", text) && !text.IsEmpty()) {
        if (text == "s3personal") {
            accountType = BucketAccountOwnS3;
        } else if (text == "s3shared") {
            accountType = BucketAccountManagedS3;
        } else if (text == "loftstore") {
            accountType = BucketAccountLoftstore;
        } else if (text == "googles3") {
            accountType = BucketAccountGoogle;
        } else {
            return nullptr;
        }
    }

    FoundBucketInfo* info = new FoundBucketInfo();
    // From here on the record exists without an owner, so an exception of any kind must pass
    // through the handler that deletes it.
    try {
        info->fileName = bucketName;
        info->accessKey = accessKey;
        info->secretKey = secretKey;
        info->accountType = accountType;
        if (ChildText(element, "AccountName", text)) {
            info->accountNickname = text;
        }
        info->type = GetBucketTypeFromName(bucketName, accessKey, accountType);
        if (ChildText(element, "ShuffleBucket", text)) {
            info->shuffleBucket = text;
        }
        if (ChildText(element, "BucketPassword", text)) {
            info->password = text;
        }
        int32_t number = 0;
        // A missing Access leaves the default of the new record in place, whereas a missing
        // BucketID is stored as 0.
        if (ChildDecimal(element, "Access", number)) {
            info->access = number;
        }
        info->backendBucketID = ChildDecimal(element, "BucketID", number) ? number : 0;
        // The keys come as one comma-separated text, so "a,b,c" is appended as three keys in that
        // order. Only the entries that Split counted are read from the array.
        if (ChildText(element, "LegacyDecryptionKeys", text)) {
            CStr keys[kMaxLegacyKeys];
            int count = text.Split(",", keys, kMaxLegacyKeys, false);
            for (int i = 0; i < count; ++i) {
                info->decryptionKeys.Append(keys[i]);
            }
        }
        info->displayName = BucketNameToDisplayName(bucketName, accessKey, accountType);
        // Without the element no feature is disabled. This value lasts only for a disk from
        // CreateBucket, as GetBucketList overwrites it.
        info->disabledFeatures = ChildDecimal(element, "DisabledFeatures", number) ? number : 0;
        if (ChildText(element, "PlusServer", text)) {
            info->plusServer = text;
        } else {
            // Reached only when the reply has no PlusServer element at all. The relay follows from
            // the account type: a "googles3" disk gets the Google relay, while both "s3personal"
            // and "s3shared" get the default one. GetServiceHost is used so that a configured host
            // wins over the built-in name.
            VelmorServiceHost relay = accountType == BucketAccountLoftstore ? ServiceHostRelayLoftstore
                                      : accountType == BucketAccountGoogle  ? ServiceHostRelayGoogle
                                                                            : ServiceHostRelayDefault;
            info->plusServer = GetServiceHost(relay);
        }
        if (ChildDecimal(element, "BackupVaultActionRequired", number)) {
            int32_t bvv = number;
            CV_ASSERT(0 <= bvv);
            info->backupVaultActionRequired = bvv;
        }
    } catch (...) {
        delete info;
        throw;
    }
    return info;
}

FoundBucketInfo* CVWebServices::CreateBucket(const char* loginTicket, const char* bucketName, int32_t accountType,
                                             int32_t location, const ConfigProxyServer* proxy)
{
    // Every type other than Loftstore and Google is requested as managed S3. The request's words
    // are not those of the reply: "s3managed" here corresponds to "s3shared" in
    // CreateBucketInfoFromXML.
    const char* bucketType = accountType == BucketAccountLoftstore ? "loftstore"
                             : accountType == BucketAccountGoogle  ? "googles3"
                                                                   : "s3managed";
    CStr query;
    query.Format("/managebucket.ashx?request=createbucket&loginticket=%s&bucketname=%s&buckettype=%s&location=%s",
                 Encoded(loginTicket), Encoded(bucketName), bucketType, location == BucketLocationEU ? "eu" : "us");
    try {
        VelmorHTTP http;
        PrepareClient(http, proxy);
        VelmorHTTPResult result;
        Get(http, result, query);
        CheckSuccess(result, "Unable to create the online disk");
        VXMLDoc document;
        // Here the root is itself the Bucket element, not a Success element around several, so it
        // can be handed on directly.
        if (document.ParseDocument(result.body, false) != 1 || !RootIs(document, "Bucket")) {
            ThrowParseFailure(result, "Failed to parse create online disk response");
        }
        // May return null if the reply names an account type unknown to this client, so callers
        // have to check the result.
        return CreateBucketInfoFromXML(document.GetRootElement());
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void CVWebServices::DeleteBucket(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy)
{
    CStr query;
    query.Format("/managebucket.ashx?request=deletebucket&loginticket=%s&bucketname=%s", Encoded(loginTicket),
                 Encoded(bucketName));
    try {
        VelmorHTTP http;
        PrepareClient(http, proxy);
        VelmorHTTPResult result;
        Get(http, result, query);
        // The status alone decides; the body of the reply is not read.
        CheckSuccess(result, "Unable to delete the online disk");
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

// A notification that must not disturb the caller: exceptions end here in a debug line, and the
// reply itself is not looked at.
void CVWebServices::ShufflePingback(const char* loginTicket, const char* bucketName, const ConfigProxyServer* proxy)
{
    try {
        CStr query;
        query.Format("/api/bucketping?login_ticket=%s&bucket_name=%s&machine_id=%s", Encoded(loginTicket),
                     Encoded(bucketName), Encoded(GetMachineKey()));
        VelmorHTTP http;
        PrepareClient(http, proxy);
        VelmorHTTPResult result;
        Get(http, result, query);
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error notifying pingback about shuffle");
    } catch (...) {
        // Wraps the unknown failure in a CVException, because the debug macro reports exceptions
        // of that kind.
        CVException e(xFailed, __FILE__, __LINE__, "", "xFailed", nullptr, "Unexpected failure");
        VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Error notifying pingback about shuffle");
    }
}

// ---------------------------------------------------------------------------------------------
// Storage accounts

void CVWebServices::AddUpdateAwsAccount(const char* loginTicket, const char* nickname, const char* accessKey,
                                        const char* secretKey, const ConfigProxyServer* proxy)
{
    CStr query;
    query.Format("/manageawsaccount.ashx?request=put&loginticket=%s&nickname=%s&accesskey=%s", Encoded(loginTicket),
                 Encoded(nickname), Encoded(accessKey));
    // For a null or empty secret the parameter is left out altogether, so the service can tell
    // that none was given from the request itself.
    if (secretKey != nullptr && *secretKey != 0) {
        query.AppendFormat("&secretkey=%s", Encoded(secretKey));
    }
    try {
        VelmorHTTP http;
        PrepareClient(http, proxy);
        VelmorHTTPResult result;
        Get(http, result, query);
        CheckSuccess(result, "Unable to register the storage account");
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

FoundAwsAccountList* CVWebServices::GetAwsAccounts(const char* loginTicket, const char* proxyText)
{
    CStr query;
    query.Format("/manageawsaccount.ashx?loginticket=%s&request=get", Encoded(loginTicket));
    try {
        VelmorHTTP http;
        PrepareClient(http, nullptr);
        if (proxyText != nullptr && *proxyText != 0) {
            http.SetProxyServer(proxyText);
        }
        VelmorHTTPResult result;
        Get(http, result, query);
        CheckSuccess(result, "Unable to get the storage accounts");
        VXMLDoc document;
        if (document.ParseDocument(result.body, false) != 1) {
            ThrowParseFailure(result, "Failed to parse get online disk list response");
        }
        VXMLElement* accounts = document.GetElementByPath("Success\\AwsAccounts");
        // A reply without the AwsAccounts element is an error, while an element without accounts
        // gives an empty list.
        if (accounts == nullptr) {
            ThrowParseFailure(result, "The storage account list response holds no accounts");
        }
        FoundAwsAccountList* list = new FoundAwsAccountList();
        try {
            for (VXMLElement* child = accounts->children.BeginIteration(); child != nullptr;
                 child = accounts->children.NextItem(child)) {
                if (child->name == "AwsAccount") {
                    list->PutRear(CreateAwsAccountInfoFromXML(child));
                }
            }
        } catch (CVException&) {
            // The caller gets either the complete list or an exception: one faulty account gives
            // up those already read.
            DeleteAwsAccountList(list);
            throw;
        }
        return list;
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

FoundAwsAccountInfo* CVWebServices::CreateAwsAccountInfoFromXML(VXMLElement* element)
{
    CV_ASSERT(element != nullptr);
    CStr nickname, accessKey, hasSecretKey;
    // Here the children only have to exist. An empty nickname or access key is accepted, unlike
    // the required values of a disk.
    if (!ChildText(element, "Nickname", nickname) || !ChildText(element, "AccessKey", accessKey) ||
        !ChildText(element, "HasSecretKey", hasSecretKey)) {
        CV_THROW(xXMLParseFailed, "Missing required element");
    }
    // The flag is judged by its first character: "1" gives true, while "0", "true" and an empty
    // text give false.
    return new FoundAwsAccountInfo(nickname, accessKey, hasSecretKey.StartsWith('1'));
}

// ---------------------------------------------------------------------------------------------
// File sharing
//
// The share request is authenticated by its headers:
//
//     Date: <HTTP date>
//     Authorization: Base64(HMAC-SHA1(share-signing key,
//                                     <login ticket> "\n" <network path> "\n" <Date>))
//
// and carries the ticket, the paths and the display name as further headers, unencoded.

void CVWebServices::SetShareSigningKey(const char* key)
{
    ShareKey& stored = ShareSigningKey();
    VAutoMutex scope(&stored.lock);
    // Null is stored as an empty key, which removes the setting: HasShareSigningKey then returns
    // false and sharing a file throws.
    stored.key = Text(key);
}

bool CVWebServices::HasShareSigningKey()
{
    ShareKey& stored = ShareSigningKey();
    VAutoMutex scope(&stored.lock);
    return !stored.key.IsEmpty();
}

CStr CVWebServices::GetPublishFileHeaders(const char* loginTicket, const char* networkPath, const char* localPath,
                                          const char* displayName)
{
    CStr key;
    {
        // The lock covers only the reading of the key, so signing and debug output run without it.
        // A key set in the meantime counts from the next request on.
        ShareKey& stored = ShareSigningKey();
        VAutoMutex scope(&stored.lock);
        key = stored.key;
    }
    if (key.IsEmpty()) {
        CV_THROW(xInvalidSettingsData, "File sharing is not set up: no share-signing key is configured.");
    }
    // Must come before the text is signed and the headers are formatted, as both take these values
    // unchanged.
    if (HasLineBreak(loginTicket) || HasLineBreak(networkPath) || HasLineBreak(localPath) ||
        HasLineBreak(displayName)) {
        CV_THROW(xInvalidFilename, "A file whose name or path holds a line break cannot be shared.");
    }

    char date[kTimeTextBufferSize];
    // The time is turned into text once, and the same text goes into the signature and the Date
    // header. Formatting it a second time could give the next second, and the signature would no
    // longer fit the header.
    TimeToHTTPTime(Now(), date);
    CStr signText;
    // The order and the line feeds are part of what the service has to reproduce: ticket "T" and
    // path "p/a.txt" give "T\np/a.txt\n" followed by the date, with no line feed after it.
    signText.Format("%s\n%s\n%s", Text(loginTicket), Text(networkPath), date);
    // An HMAC-SHA1 is 20 bytes long, which Base64 with padding turns into 28 characters.
    unsigned char digest[20];
    hmac_sha1(signText, key, digest);
    CStr authorization = Base64EncodeStr(digest, sizeof(digest), kBase64Pad, kBase64Char62, kBase64Char63);

    // The ticket and the signature are credentials: the lines show that they were sent, not what.
    WEB_DEBUG_ALWAYS("[CVWebServices::GetPublishedFileHeaders] Date: %s, LoginTicket: [redacted], Authorization: "
                     "[redacted], URL: %s",
                     date, Text(networkPath));
    WEB_DEBUG_ALWAYS("[CVWebServices::GetPublishedFileHeaders] Sign String: [redacted]\n%s\n%s", Text(networkPath),
                     date);

    CStr headers;
    // The directive %! takes the address of a CStr, unlike %s, which takes plain characters. Each
    // header ends with its own line break, the last one included.
    headers.Format("Date: %s\r\nX-File-Display-Name: %s\r\nX-Local-File-Path: %s\r\nX-Network-File-Path: %s\r\n"
                   "X-Login-Ticket: %s\r\nAuthorization: %!\r\nContent-Type: text/xml\r\n",
                   date, Text(displayName), Text(localPath), Text(networkPath), Text(loginTicket), &authorization);
    return headers;
}

PublishedFileInfo* CVWebServices::PublishFile(const char* loginTicket, const char* expirationDate,
                                              const char* networkPath, const char* localPath, const char* displayName,
                                              const ConfigProxyServer* proxy)
{
    try {
        CStr query;
        query.Format("/backend/Shares.ashx?action=createfileshare&expirationdate=%s", Text(expirationDate));
        // Throws when no key is configured or a value holds a line break, so in those cases no
        // request is sent.
        CStr headers = GetPublishFileHeaders(loginTicket, networkPath, localPath, displayName);
        WEB_DEBUG_ALWAYS("[CVWebServices::PublishFile] requestURL: '%!'", &query);
        WEB_DEBUG_ALWAYS("[CVWebServices::PublishFile] extraHeaders: 'Date, X-File-Display-Name: %s, "
                         "X-Local-File-Path: %s, X-Network-File-Path: %s, X-Login-Ticket: [redacted], "
                         "Authorization: [redacted]'",
                         Text(displayName), Text(localPath), Text(networkPath));

        VelmorHTTP http;
        PrepareClient(http, proxy);
        VelmorHTTPResult result;
        Get(http, result, query, headers);
        CheckSuccess(result, "Unable to share the file");
        WEB_DEBUG_ALWAYS("[CVWebServers::PublishFile] %!", &result.body);

        VXMLDoc document;
        if (document.ParseDocument(result.body, false) != 1) {
            ThrowParseFailure(result, "Failed to parse FileSharing response");
        }
        return CreatePublishedInfoFromXML(&document);
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

PublishedFileInfo* CVWebServices::CreatePublishedInfoFromXML(VXMLDoc* document)
{
    CV_ASSERT(document != nullptr);
    if (!RootIs(*document, "shares")) {
        CV_THROW(xXMLParseFailed, "The file sharing response is not a share");
    }
    VXMLElement* root = document->GetRootElement();
    VXMLElement* fileName = root->GetChildByName("filename");
    VXMLElement* fullPath = root->GetChildByName("fullpath");
    // Only the presence of linksCount is required; its value is not compared with the number of
    // links read below.
    if (fileName == nullptr || fullPath == nullptr || root->GetChildByName("linksCount") == nullptr ||
        root->GetChildByName("links") == nullptr) {
        CV_THROW(xXMLParseFailed, "Missing Required Share Data");
    }
    PublishedFileInfo* info = new PublishedFileInfo(fullPath->GetData());
    info->fileName = fileName->GetData();
    // Each "links" child describes a single link through its own four children, so several links
    // arrive as several such elements, and the record keeps them in the order of the reply.
    for (VXMLElement* child = root->children.BeginIteration(); child != nullptr;
         child = root->children.NextItem(child)) {
        if (child->name != "links") {
            continue;
        }
        VXMLElement* link = child->GetChildByName("link");
        VXMLElement* expiration = child->GetChildByName("expirationdate");
        VXMLElement* memo = child->GetChildByName("memo");
        VXMLElement* status = child->GetChildByName("status");
        if (link == nullptr || expiration == nullptr || memo == nullptr || status == nullptr) {
            // No handler in this method cleans up, so the iteration is ended and the half-filled
            // record deleted before the exception leaves.
            root->children.CancelIteration();
            delete info;
            CV_THROW(xXMLParseFailed, "Missing Required Share Data");
        }
        info->links.PutRear(
            new PublishedFileLinkInfo(link->GetData(), expiration->GetData(), memo->GetData(), status->GetData()));
    }
    return info;
}

// ---------------------------------------------------------------------------------------------

int32_t CVWebServices::GetLoginFailureActivityForTesting()
{
    // A result of 0 means that no failed login is waiting to be cleared by a good one.
    return loginFailureActivity.load();
}

void CVWebServices::ResetLoginFailureActivityForTesting()
{
    // Only forgets the number; unlike a good login, it does not clear the reports made under it.
    loginFailureActivity.store(0);
}
