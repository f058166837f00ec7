// corvane-local-setup: writes the settings of the local default set-up that scripts/run starts
// the service on: the account login the local account stand-in accepts, the local object store's
// storage account, and one encrypted online disk of the 2.0 layout in a shared bucket of that
// store, with its drive mounted at a given folder. A 2.0 disk encrypts only once its key file
// exists, so the disk's password is set on the store before the settings are written. Built only
// with the test hooks (whose environment points it at the local store); it never replaces a
// settings file that exists.
//
//   corvane-local-setup SETTINGS CACHE ACCESS_KEY SECRET_KEY SHARED_BUCKET MOUNT_FOLDER PASSWORD
#include <stdio.h>
#include <unistd.h>

#include "CVConfiguration.h"
#include "CVException.h"
#include "CVExceptionReport.h"
#include "CorvaneBindings.h"
#include "ServiceProcess.h"
#include "TestHooks.h"
#include "VelmorConfigFile.h"

int main(int argc, char** argv)
{
    if (argc != 8) {
        fprintf(stderr, "usage: %s SETTINGS CACHE ACCESS_KEY SECRET_KEY SHARED_BUCKET MOUNT_FOLDER PASSWORD\n",
                argc > 0 ? argv[0] : "corvane-local-setup");
        return 2;
    }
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
        config.amazonAccounts.PutRear(ConfigAmazonAccount::Create("local store", argv[3], argv[4]));
        auto* disk = new BucketConfig;
        CStr name;
        name.Format("%s/1-Local", argv[5]);
        disk->bucketName.value = name;
        disk->accessKey.value = argv[3];
        disk->accountType.value = BucketAccountOwnS3;
        disk->encryptionKey.value = argv[7];
        disk->plusServer.value = "127.0.0.1:9";
        disk->bucketDisabledFeatures.value = 0;
        disk->networkDrive.mountPath.value = argv[6];
        config.AddBucketConfig(disk);

        // The key file, under the password, with encrypted names. A disk that has one already
        // (settings removed, store kept) opens with the same password instead.
        {
            CorvaneAdvS3 store;
            store.SetInitialConfiguration(disk, nullptr, nullptr);
            try {
                store.SetBucketPassword("", argv[7], true, nullptr);
            } catch (const CVException& failure) {
                store.SetBucketPassword(argv[7], argv[7], true, nullptr);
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
