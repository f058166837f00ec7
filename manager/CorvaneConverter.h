// CorvaneConverter: copies a whole online disk from the 1.0 layout into the 2.0 layout, folder by
// folder and file by file, from an IConverterSource (the old disk) into an IConverterDestination
// (the new disk, whose ImportFile copies each file's object on the server). The upgrade task
// (UpgradeBucketTask.h) runs it on its thread and shows its counters as progress.
//
// The walk (RecursiveDirectoryCopy, from the root ""):
//   - a listing that fails is tried again once the Internet is reachable, up to ten retries;
//   - a name that is not valid UTF-8 is reported and every byte with the high bit set becomes
//     "_" in the new disk; the old disk is still read under the listed name;
//   - a folder is created with its attribute text (tried again like a listing), then walked;
//   - a file is imported; a missing source object (HTTP 404) is counted as an error at once,
//     other failures are tried again after pauses of 1 s, 2 s, ... 10 s and counted as an error
//     after ten retries. Files done counts every file, copied or given up.
// A listing or folder that still fails after its retries ends Convert with that failure; an
// abort stops the walk at the next entry. Offline periods use up no retries (OnlineWait.h).
//
// Threads: Init, Convert and ClearDisks on one thread (the upgrade task's); Abort and the
// counters from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "CStrMgr.h"
#include "OnlineWait.h"

class IConverterSource;
class IConverterDestination;

class CorvaneConverter {
public:
    // Retries of a listing, a folder or a file.
    static const int kMaxRetries = 10;

    CorvaneConverter();
    CorvaneConverter(const CorvaneConverter&) = delete;
    CorvaneConverter& operator=(const CorvaneConverter&) = delete;

    // Neither is owned; both must live until ClearDisks. Resets every counter and flag.
    void Init(IConverterSource* source, IConverterDestination* destination);
    // Walks the whole source disk; fileTotal is the expected number of files (for the progress).
    // Throws the failure that ended the walk; finished stays false then, and after an abort.
    void Convert(int fileTotal);
    // Stops the walk at the next entry and cancels the source's running operations.
    void Abort();
    // Forgets both disks.
    void ClearDisks();
    // Replaces the online check (before Convert); by default VelmorOnlineCheck.
    void SetOnlineProbe(OnlineProbe probe) { m_OnlineProbe = std::move(probe); }
    // True at once when the Internet is reachable, aborted or not; otherwise waits until it is
    // (true) or the converter is aborted (false).
    bool WaitForOnline(bool fresh);

    uint32_t GetFilesDone() const { return m_FilesDone.load(); }
    uint32_t GetFileTotal() const { return m_FileTotal.load(); }
    // Files whose copy failed.
    uint32_t GetErrorCount() const { return m_ErrorCount.load(); }
    bool IsAborted() const { return m_Aborted.load(); }
    // Convert walked the whole disk without being aborted.
    bool IsFinished() const { return m_Finished.load(); }

private:
    void RecursiveDirectoryCopy(const char* path);
    void CopyFolder(const CStr& destinationPath, const CStr& attributes);
    void CopyFile(class DirectoryEntry* entry, const CStr& sourcePath);

    std::atomic<uint32_t> m_FilesDone;
    std::atomic<uint32_t> m_FileTotal;
    IConverterSource* m_Source;
    IConverterDestination* m_Destination;
    std::atomic<uint32_t> m_ErrorCount;
    std::atomic<bool> m_Aborted;
    std::atomic<bool> m_Finished;
    OnlineProbe m_OnlineProbe;
};
