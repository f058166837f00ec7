// What the restore dialogs' window tests share: a real service manager with one disk on a new
// bucket of the Swift peer, started and checked, for the dialog under test to restore from.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ManagerTestSupport.h"
#include "VelmorSecurityUtil.h"

namespace selection_test {

class RestoreDialogManagerTest : public managertest::ManagerTest {
protected:
    // The bucket's name comes from `seed` made unique per run, so runs never share a bucket.
    // The disk runs its operations in the foreground, so what the dialog sees is settled.
    void StartManagerWithOneDisk(const char* seed, const char* configGuid)
    {
        CStr digest;
        CalculateHashString(CStr(corvane_test::SwiftPeer::UniqueName(seed).c_str()), digest);
        S3Request raw;
        peerS3.Configure(raw);
        std::string bucket = peerS3.NewBucket(raw, std::string("cv2-") + digest.GetString() + "-us");
        MakeManager();
        GlobalConfig* config = Settings({});
        config->configGUID.value = configGuid;
        config->computerName.value = "restore-host";
        BucketConfig* disk = DiskConfig(bucket + "/Live");
        disk->asyncOperations.value = false;
        config->AddBucketConfig(disk);
        diskId = disk->bucketID.value;
        manager->SetConfig(config);
        manager->Startup();
        ASSERT_EQ(1u, manager->GetBucketManagers().size());
    }

    int diskId = 0;
};

}  // namespace selection_test
