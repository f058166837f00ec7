// corvane-local-setup: writes the settings of the local default set-up that scripts/run starts
// the service on: the account login the local account stand-in accepts, the local object store's
// storage account, and one encrypted online disk of the 2.0 layout in a shared bucket of that
// store, with its drive mounted at a given folder. A 2.0 disk encrypts only once its key file
// exists, so the disk's password is set on the store before the settings are written. Built only
// with the test hooks (whose environment points it at the local store); it never replaces a
// settings file that exists.
//
//   CORVANE_LOCAL_SECRET_KEY=... CORVANE_LOCAL_DISK_PASSWORD=... \
//   corvane-local-setup SETTINGS CACHE ACCESS_KEY SHARED_BUCKET MOUNT_FOLDER
//
// The store's secret key and the disk's password come through the environment, which only this
// user can read; a command line is shown to every local user.
//
// The disk sends every file straight to the store: block-level updates and resumable uploads
// ("deltaUpdates", "uploadResume") would send large files through the maker's relay server,
// which no local set-up has.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneBindings.h"
#include "ServiceProcess.h"
#include "TestHooks.h"
#include "VelmorConfigFile.h"

int main(int argc, char** argv)
{
    const char* secretKeyValue = getenv("CORVANE_LOCAL_SECRET_KEY");
    const char* passwordValue = getenv("CORVANE_LOCAL_DISK_PASSWORD");
    if (argc != 6 || secretKeyValue == nullptr || passwordValue == nullptr) {
        fprintf(stderr,
                "usage: CORVANE_LOCAL_SECRET_KEY=... CORVANE_LOCAL_DISK_PASSWORD=... "
                "%s SETTINGS CACHE ACCESS_KEY SHARED_BUCKET MOUNT_FOLDER\n",
                argc > 0 ? argv[0] : "corvane-local-setup");
        return 2;
    }
    const std::string secretKey = secretKeyValue;
    const std::string password = passwordValue;
    // Not handed on to anything this program starts.
    unsetenv("CORVANE_LOCAL_SECRET_KEY");
    unsetenv("CORVANE_LOCAL_DISK_PASSWORD");
    const char* settings = argv[1];
    if (access(settings, F_OK) == 0) {
        fprintf(stderr, "%s exists; it is left as it is.\n", settings);
        return 0;
    }
    int code = 0;
    VelmorInit(&globalStartupParams);
    ApplyTestHooksFromEnvironment();
    try {
        GlobalConfig config;
        config.cacheDirectory.value = argv[2];
        config.computerName.value = "local";
        config.loginAccount.userName.value = "local";
        config.loginAccount.password.value = "local";
        config.amazonAccounts.PutRear(ConfigAmazonAccount::Create("local store", argv[3], secretKey.c_str()));
        auto* disk = new BucketConfig;
        CStr name;
        name.Format("%s/1-Local", argv[4]);
        disk->bucketName.value = name;
        disk->accessKey.value = argv[3];
        disk->accountType.value = BucketAccountOwnS3;
        disk->encryptionKey.value = password.c_str();
        disk->plusServer.value = "127.0.0.1:9";
        disk->deltaUpdates.value = false;
        disk->uploadResume.value = false;
        disk->bucketDisabledFeatures.value = 0;
        disk->networkDrive.mountPath.value = argv[5];
        config.AddBucketConfig(disk);

        // The key file, under the password, with encrypted names. A disk that has one already
        // (settings removed, store kept) opens with the same password instead.
        {
            CorvaneAdvS3 store;
            store.SetInitialConfiguration(disk, nullptr, nullptr);
            try {
                store.SetBucketPassword("", password.c_str(), true, nullptr);
            } catch (const CVException& failure) {
                store.SetBucketPassword(password.c_str(), password.c_str(), true, nullptr);
            }
            store.Shutdown();
        }
        VelmorConfigFile::SaveConfigToFile(settings, &config, static_cast<ShouldAllowUserInteraction>(0));
        printf("Wrote %s\n", settings);
    } catch (const CVException& failure) {
        fprintf(stderr, "Unable to write %s: %s\n", settings, FormatExceptionBasic(&failure).GetString());
        code = 1;
    }
    VelmorCleanup();
    return code;
}
