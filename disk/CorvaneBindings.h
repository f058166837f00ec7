// The storage bindings of the disk layouts: a binding adds one storage provider's request objects
// to a layout, configures them and the disk's caches from the disk's settings, and names the
// provider's metadata header prefix. The layouts themselves are written against the abstract
// BaseStorageRequest and VelmorServerRequest only.
//
//   CorvaneS3<Layout, StorageRequest, RelayRequest>   S3-style storage (Amazon, Google), signed
//                                                     with the local secret key or a remote signer
//   CorvaneLS<Layout>                                 the Loftstore object store (storage token)
//
//   CorvaneAdvS3   = CorvaneS3<CorvaneAdv, S3Request, S3VelmorServerRequest>    layout type 2
//   CorvaneAdvGS3  = CorvaneS3<CorvaneAdv, GS3Request, S3VelmorServerRequest>   layout type 4
//   CorvaneAdvLS   = CorvaneLS<CorvaneAdv>                                      layout type 3
//   CorvaneS3<CorvaneBulk, S3Request, S3VelmorServerRequest>                    under the simple
//                  layouts, types 0 and 1 (CorvaneSimple.h, CorvaneCompat.h, CorvaneLegacy.h)
//
// Each binding owns its storage request (inside LockingStorageRequest, so that writes and
// deletes of one object never overlap) and its relay-server request, and hands both to the bulk
// layer from its constructor. The metadata prefix ("x-amz-meta-" or "X-Object-Meta-") is the one
// under which the per-object encryption headers and the layouts' other metadata are stored.
//
// SetInitialConfiguration runs once, in this order:
//
//   already holds settings                  -> xAlreadyConfigured
//   settings checks                         -> xInvalidSettingsData
//   proxy, SSL, keys or signer or token, bandwidth reporter, relay ticket and host
//   bucket selection (S3 with a signer: from the bucket's name, no request; else the bucket
//   must exist: xBucketNotFound)
//   relay request <- storage request, bucket id <- "backendBucketID"
//   cache folder (xCreateCacheDirectoryFailed), "cache.db", directory cache, file cache
//   the disk holds its settings; key setup ("0.key" under "encryptionKey"): a failure drops the
//   settings again and fails with xBucketNotFound wrapping the key setup's exception
//   configured
//
// Not here: the layouts (CorvaneAdv.h, the bulk layer CorvaneBulk.h) and the requests
// (S3Request.h, LSRequest.h, S3VelmorServerRequest.h, LSVelmorServerRequest.h).
//
// Threads: SetInitialConfiguration, Reconfigure and UpdateLoginTicket are the owner's (the
// service manager's), called while no other operation uses the disk's request objects.
#pragma once

#include "BucketNames.h"
#include "CStrMgr.h"
#include "CVConfiguration.h"
#include "CVException.h"
#include "CorvaneAdv.h"
#include "LSRequest.h"
#include "LSVelmorServerRequest.h"
#include "LockingStorageRequest.h"
#include "S3Request.h"
#include "S3VelmorServerRequest.h"

class BandwidthReporter;
class CorvaneBulk;
class S3RequestSigner;

namespace corvane_binding {

// Longest access key and secret key the S3 bindings take.
constexpr int kMaxKeyLength = 100;
// Longest online disk name: the storage request adds up to 33 characters of its own to it, and
// the whole must stay within 255.
constexpr int kMaxBucketNameLength = 222;
// Flush interval of the directory cache, in seconds, unless listings are never checked.
constexpr int kDirectoryFlushSeconds = 10;

// The settings checks of the S3 bindings (xInvalidSettingsData with the user's message).
void CheckS3Settings(const BucketConfig& config, bool haveSigner, const CStr& secretKey);
// The settings checks of the Loftstore binding.
void CheckLSSettings(const BucketConfig& config);
// The configuration's global settings; xAssertFailed for a disk that is not in one.
GlobalConfig& GlobalOf(const BucketConfig& config);
// Selects the bucket after asking the storage service that it exists (xBucketNotFound, message
// the bucket name) and where it lies.
void SelectExistingBucket(BaseStorageRequest& storage, const char* bucketName);
// The disk's cache folder (the global cache folder, the bucket name and "/"), created when
// missing; xCreateCacheDirectoryFailed when it is not set, lies on a missing volume or cannot be
// made.
CStr PrepareCacheDirectory(const BucketConfig& config);
// Opens "cache.db" in the folder and starts the directory cache and the file cache with the
// disk's intervals and size limit. A disk whose caches already run (an earlier configuration
// failed in the key setup) keeps them and only takes the new intervals and limit.
void StartCaches(CorvaneBulk& disk, const BucketConfig& config, const CStr& folder);
// The directory cache's flush interval for a check interval.
inline int DirectoryFlushInterval(int checkInterval)
{
    return checkInterval == -1 ? -1 : kDirectoryFlushSeconds;
}

}  // namespace corvane_binding

// ---------------------------------------------------------------------------------------------
// S3-style storage

template <class Layout, class StorageRequest, class RelayRequest> class CorvaneS3 : public Layout {
public:
    CorvaneS3() { this->SetRequestObjects(&m_StorageRequest, &m_RelayRequest); }
    ~CorvaneS3() override = default;

    // signer: the remote request signer for disks the maker's signing service signs, or null
    // to sign with the storage account's secret key. reporter: may be null. Neither is owned.
    void SetInitialConfiguration(BucketConfig* config, S3RequestSigner* signer, BandwidthReporter* reporter) override
    {
        using namespace corvane_binding;
        CV_ASSERT(config != nullptr);
        if (this->m_RunningConfig != nullptr) {
            CV_THROW(xAlreadyConfigured, "");
        }
        try {
            GlobalConfig& global = GlobalOf(*config);
            const CStr secretKey = config->GetSecretKey();
            CheckS3Settings(*config, signer != nullptr, secretKey);

            const CStr proxy = global.proxyServer.GetPackedString();
            m_StorageRequest.SetProxyServer(proxy);
            m_RelayRequest.SetProxyServer(proxy);
            m_StorageRequest.SetUseSSL(global.useSSL.value);
            m_StorageRequest.SetAccessKeys(config->accessKey.value, secretKey);
            if (signer != nullptr) {
                m_StorageRequest.SetRequestSigner(signer);
            }
            if (reporter != nullptr) {
                m_StorageRequest.SetBandwidthReporter(reporter);
            }
            m_RelayRequest.SetLoginTicket(global.loginTicket.value);
            m_RelayRequest.SetPlusServer(config->plusServer.value);

            const CStr& bucketName = config->bucketName.value;
            if (signer != nullptr) {
                // The signing service signs only object requests of the disk's own bucket, so
                // the region comes from the name the bucket was made with.
                BucketLocation location =
                    GetBucketLocationFromBucket(config->GetAccountType(), bucketName, config->accessKey.value);
                m_StorageRequest.SetBucket(bucketName, location == BucketLocationUS);
            } else {
                SelectExistingBucket(m_StorageRequest, bucketName);
            }
            FinishConfiguration(config);
        } catch (CVException& e) {
            CV_RETHROW(e);
        }
    }

    CStr GetMetadataPrefix() override { return CStr("x-amz-meta-"); }

    LockingStorageRequest<StorageRequest>& GetBoundStorageRequest() { return m_StorageRequest; }
    RelayRequest& GetBoundRelayRequest() { return m_RelayRequest; }

protected:
    // Steps shared with the Loftstore binding: relay request, bucket id, caches, key setup.
    void FinishConfiguration(BucketConfig* config);

    LockingStorageRequest<StorageRequest> m_StorageRequest;
    RelayRequest m_RelayRequest;
};

// ---------------------------------------------------------------------------------------------
// The Loftstore object store

template <class Layout> class CorvaneLS : public Layout {
public:
    CorvaneLS() { this->SetRequestObjects(&m_StorageRequest, &m_RelayRequest); }
    ~CorvaneLS() override = default;

    // The signer is not used: Loftstore requests carry the storage token.
    void SetInitialConfiguration(BucketConfig* config, S3RequestSigner* /*signer*/,
                                 BandwidthReporter* reporter) override
    {
        using namespace corvane_binding;
        CV_ASSERT(config != nullptr);
        if (this->m_RunningConfig != nullptr) {
            CV_THROW(xAlreadyConfigured, "");
        }
        try {
            GlobalConfig& global = GlobalOf(*config);
            CheckLSSettings(*config);

            const CStr proxy = global.proxyServer.GetPackedString();
            m_StorageRequest.SetProxyServer(proxy);
            m_RelayRequest.SetProxyServer(proxy);
            m_StorageRequest.SetUseSSL(global.useSSL.value);
            ApplyLoginInfo(*config);
            if (reporter != nullptr) {
                m_StorageRequest.SetBandwidthReporter(reporter);
            }
            m_RelayRequest.SetLoginTicket(global.loginTicket.value);
            m_RelayRequest.SetPlusServer(config->plusServer.value);

            SelectExistingBucket(m_StorageRequest, config->bucketName.value);
            FinishConfiguration(config);
        } catch (CVException& e) {
            CV_RETHROW(e);
        }
    }

    // The bulk layer's reconfiguration, then the login information again when "useTarnlink"
    // changed (which also turns resumable and block-level uploads off while it is on).
    void Reconfigure(BucketConfig* config) override
    {
        Layout::Reconfigure(config);
        if (corvane_binding::GlobalOf(*config).useTarnlink.Modified()) {
            ApplyLoginInfo(*config);
        }
    }

    // The bulk layer's renewal (relay request), then the storage request's token.
    void UpdateLoginTicket() override
    {
        Layout::UpdateLoginTicket();
        if (this->m_RunningConfig != nullptr) {
            ApplyLoginInfo(*this->m_RunningConfig);
        }
    }

    CStr GetMetadataPrefix() override { return CStr("X-Object-Meta-"); }

    LockingStorageRequest<LSRequest>& GetBoundStorageRequest() { return m_StorageRequest; }
    LSVelmorServerRequest& GetBoundRelayRequest() { return m_RelayRequest; }

protected:
    // The storage URL (the disk's access key), the token (the login ticket) and the choice of
    // network. The internal network has no resumable or block-level uploads: both go off.
    void ApplyLoginInfo(BucketConfig& config)
    {
        GlobalConfig& global = corvane_binding::GlobalOf(config);
        const bool tarnlink = global.useTarnlink.value;
        m_StorageRequest.SetLoginInfo(config.accessKey.value, global.loginTicket.value, tarnlink);
        if (tarnlink) {
            config.uploadResume.Set(false);
            config.deltaUpdates.Set(false);
        }
    }

    void FinishConfiguration(BucketConfig* config);

    LockingStorageRequest<LSRequest> m_StorageRequest;
    LSVelmorServerRequest m_RelayRequest;
};

// ---------------------------------------------------------------------------------------------
// Steps 5 to 8 of both bindings

namespace corvane_binding {

// Hands the relay request its storage request, sets the bucket id, prepares the cache folder
// and the caches, then sets the key manager up with the settings held. On a key setup failure
// the settings are dropped again and xBucketNotFound (message the bucket name) wraps it.
// `runningConfig` and `configured` are the disk's own fields.
template <class Disk, class Relay>
void FinishBindingConfiguration(Disk& disk, BucketConfig* config, BaseStorageRequest& storage, Relay& relay,
                                BucketConfig*& runningConfig, bool& configured)
{
    relay.SetStorageRequest(&storage);
    storage.SetBucketID(atoi(config->backendBucketID.value));
    const CStr folder = PrepareCacheDirectory(*config);
    disk.SetCacheDirectory(folder);
    StartCaches(disk, *config, folder);
    runningConfig = config;
    try {
        disk.SetupKeyManager();
    } catch (CVException& e) {
        runningConfig = nullptr;
        CV_THROW_NESTED(xBucketNotFound, e, config->bucketName.value);
    }
    configured = true;
}

}  // namespace corvane_binding

template <class Layout, class StorageRequest, class RelayRequest>
void CorvaneS3<Layout, StorageRequest, RelayRequest>::FinishConfiguration(BucketConfig* config)
{
    corvane_binding::FinishBindingConfiguration(*this, config, m_StorageRequest, m_RelayRequest, this->m_RunningConfig,
                                                this->m_Configured);
}

template <class Layout> void CorvaneLS<Layout>::FinishConfiguration(BucketConfig* config)
{
    corvane_binding::FinishBindingConfiguration(*this, config, m_StorageRequest, m_RelayRequest, this->m_RunningConfig,
                                                this->m_Configured);
}

// ---------------------------------------------------------------------------------------------
// The disk objects of the 2.0 layout; they add nothing to their bindings.

class CorvaneAdvS3 : public CorvaneS3<CorvaneAdv, S3Request, S3VelmorServerRequest> {};
class CorvaneAdvGS3 : public CorvaneS3<CorvaneAdv, GS3Request, S3VelmorServerRequest> {};
class CorvaneAdvLS : public CorvaneLS<CorvaneAdv> {};
