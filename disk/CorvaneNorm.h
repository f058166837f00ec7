// CorvaneNorm: a disk decorator that lets its users name files in one Unicode normal form and
// still reach them when the disk holds them in the other. A name with accented letters can be
// stored composed (NFC) or decomposed (NFD), different clients store different forms, and the
// storage services compare names byte by byte. The decorator finds whichever form exists,
// hands listings out in its users' form and gives new names the form of the folder they are
// created in. The network drive and the local web server reach their disk only through it.
//
// What it is not: an owner of the disk (the wrapped disk outlives the decorator and is not
// deleted by it), nor a cache: every lookup asks the wrapped disk, whose directory cache
// answers. Paths of pure ASCII pass through unchanged and cost nothing.
//
// Threads: no state of its own beyond the constructor's values; safe wherever the wrapped
// disk is.
#pragma once

#include "CorvaneAPI.h"
#include "VelmorUnicode.h"

class CorvaneNorm : public CorvaneAPI {
public:
    // `form`: the form in which users give names and receive listings; `newForm`: the form of
    // a new name whose folder gives no hint. Throws xAssertFailed for a null disk.
    CorvaneNorm(CorvaneAPI* disk, NormalForm form, NormalForm newForm);
    ~CorvaneNorm() override = default;
    CorvaneNorm(const CorvaneNorm&) = delete;
    CorvaneNorm& operator=(const CorvaneNorm&) = delete;

    void CreateDirectory(const char* path, int runId) override;
    void ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked, bool noCache,
                  int runId) override;
    int OpenCachedContent(const char* path, bool untracked, int runId) override;
    std::unique_ptr<ContentFetch> FetchContent(const char* path, bool untracked, int runId) override;
    void WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                   bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                   BackupJobConfig* job) override;
    bool WriteLocalFile(const char* path, int fd, const CStr* attributes) override;
    DirectoryEntry* GetDirectoryEntry(const char* path) override;
    DirectoryList* GetDirectoryListing(const char* path, bool* found) override;
    void SetFileAttributes(const char* path, const CStr& attributes, int runId) override;
    void CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                      int runId) override;
    void Delete(const char* path, int runId, BackupJobConfig* job) override;
    // Hands `days` on to the wrapped disk.
    void RunArchiveCleanup(int days) override;
    void RunConsistencyCheck() override;
    CStr GetOperationReportXML() override;
    OperationReport* GetOperationReport(OperationReport* report) override;
    bool QuickAccessCheck(int bits) override;

    // The spelling of `path` to hand to the disk: as given when it exists so or is pure ASCII,
    // the other form when that exists, and for a new name the form its folder suggests.
    CStr GetPathToUse(const char* path);
    // The wrapped disk's PathExists, without any conversion.
    bool PathExistsExact(const char* path);
    // Converts every name with non-ASCII characters of the listing to `form`.
    static void NormalizeDirectoryList(DirectoryList* listing, NormalForm form);
    // Whether a byte of the text is above 127.
    static bool HasUnicodeChars(const char* text);

    CorvaneAPI* GetDisk() const { return m_Disk; }

private:
    NormalForm m_Form;
    NormalForm m_OtherForm;
    NormalForm m_NewForm;
    CorvaneAPI* m_Disk;  // not owned
};
