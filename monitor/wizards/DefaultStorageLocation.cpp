// DefaultStorageLocation: the server-side options' choice of storage for a new disk.
#include "DefaultStorageLocation.h"

#include <cstring>

#include "CVConfiguration.h"
#include "MonitorAppServices.h"
#include "ServerSideSettings.h"

BucketAccountType DefaultStorageLocationFrom(const char* defaultStorage, const char* loftstoreDisabledOption,
                                             bool& loftstoreDisabled)
{
    // Only the exact text "1" withholds Loftstore; a null pointer, "0" or "true" leaves it on
    // offer. The flag is set before the returns below, so it is valid for each outcome.
    loftstoreDisabled = loftstoreDisabledOption != nullptr && strcmp(loftstoreDisabledOption, "1") == 0;
    if (defaultStorage != nullptr && strcmp(defaultStorage, "ls") == 0) {
        return BucketAccountLoftstore;
    }
    if (defaultStorage != nullptr && strcmp(defaultStorage, "gs3") == 0) {
        return BucketAccountGoogle;
    }
    // The comparisons are case-sensitive, so "s3", "GS3", an unknown word and a null pointer all
    // end here.
    return BucketAccountManagedS3;
}

BucketAccountType DefaultStorageLocation(bool& loftstoreDisabled)
{
    CStr proxy;
    IMonitorAppServices* app = GetMonitorAppServices();
    // Without application services or a proxy server, proxy stays empty and the options are still
    // requested.
    if (app != nullptr && app->GetProxyServer() != nullptr) {
        proxy = app->GetProxyServer()->GetPackedString();
    }
    ServerSideSettings& options = ServerSideSettings::Instance();
    const CStr storage = options.GetSetting("defaultstorage", "s3", proxy, -1);
    const CStr disabled = options.GetSetting("lsdisabled", "0", proxy, -1);
    return DefaultStorageLocationFrom(storage, disabled, loftstoreDisabled);
}
