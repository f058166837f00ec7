// BackupJobOracleProxy: the monitor's counter of what one backup folder of a job would back up.
// The counting runs in the service, on a stand-alone oracle that the constructor creates there
// ("bjo.Create" with the job) and the destructor removes ("bjo.Delete"); each operation is one
// "bjo." call on it.
//
// Failures: every operation lets the call's failure through with a trail entry; a constructor
// that fails leaves no object (the job settings are deleted all the same). The destructor
// reports a failure (debug level 2, "Error") and goes on.
//
// Threads: no lock is taken; each call blocks its caller for up to 60 s.
#pragma once

#include <cstdint>

#include "BackupJobOracle.h"

class BackupJobOracleProxy : public IBackupJobOracle {
public:
    // Takes the job settings and deletes them once the call is built, before it is sent.
    explicit BackupJobOracleProxy(BackupJobConfig* job);
    ~BackupJobOracleProxy() override;
    BackupJobOracleProxy(const BackupJobOracleProxy&) = delete;
    BackupJobOracleProxy& operator=(const BackupJobOracleProxy&) = delete;

    // The folder settings stay the caller's.
    void StartBackupEnumeration(BackupDirectoryConfig* folder, bool countTypes) override;
    void CancelBackupEnumeration() override;
    void GetEnumerationCounts(int& count, int64_t& size) override;
    bool BackupEnumerationActive() override;

    int32_t GetObjectHandle() const { return objectHandle; }

private:
    int32_t objectHandle;
};
