// The Unicode-normalising disk decorator; the lookup rules are in the header.
#include "CorvaneNorm.h"

#include "CVException.h"
#include "ContentFetch.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "VelmorPath.h"

// The other form is derived, so a name has two spellings here: with form NFC the alternative is
// NFD, and any other form makes NFC the alternative.
CorvaneNorm::CorvaneNorm(CorvaneAPI* disk, NormalForm form, NormalForm newForm)
    : m_Form(form), m_OtherForm(form == NormalFormNFC ? NormalFormNFD : NormalFormNFC), m_NewForm(newForm), m_Disk(disk)
{
    if (disk == nullptr) {
        CV_THROW(xAssertFailed, "NULL != onlineDisk");
    }
}

bool CorvaneNorm::HasUnicodeChars(const char* text)
{
    // Pure ASCII text is the same in NFC and NFD, so this one test decides whether trying a second
    // spelling can make sense at all.
    return !VelmorUnicode::IsAscii(text);
}

bool CorvaneNorm::PathExistsExact(const char* path)
{
    return m_Disk->PathExists(path);
}

// Up to four existence checks run in a fixed order: the path as given, the path in the other form,
// the parent as given, the parent in the other form. Example with form and new form both NFC: a
// new file in an accented folder stored as NFD fails the first three checks, the fourth succeeds,
// and the whole path is returned in NFD. A null path is treated as the empty one.
CStr CorvaneNorm::GetPathToUse(const char* path)
{
    CStr given(path != nullptr ? path : "");
    if (!HasUnicodeChars(given) || PathExistsExact(given)) {
        return given;
    }
    CStr other = VelmorUnicode::NormalizePath(given, m_OtherForm);
    if (PathExistsExact(other)) {
        return other;
    }
    // Something new: follow the spelling of the folder it is made in.
    NormalForm form = m_NewForm;
    CStr parent = GetParentDirectory2(given, '/');
    // An ASCII parent fits both forms and so gives no hint; m_NewForm then stands.
    if (HasUnicodeChars(parent)) {
        if (PathExistsExact(parent)) {
            form = m_Form;
        } else if (PathExistsExact(VelmorUnicode::NormalizePath(parent, m_OtherForm))) {
            form = m_OtherForm;
        }
    }
    // Users' names count as being in m_Form already, so this case hands back the given bytes
    // without converting them.
    if (form == m_Form) {
        return given;
    }
    return VelmorUnicode::NormalizePath(given, form);
}

void CorvaneNorm::NormalizeDirectoryList(DirectoryList* listing, NormalForm form)
{
    if (listing == nullptr) {
        return;
    }
    // Entries are renamed in place and keep their position in the chain.
    for (DirectoryEntry* entry = listing->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        if (entry->HasPath() && HasUnicodeChars(entry->GetPath())) {
            CStr normal = VelmorUnicode::NormalizePath(entry->GetPath(), form);
            entry->SetFilename(normal);
        }
    }
}

void CorvaneNorm::CreateDirectory(const char* path, int runId)
{
    // A folder that already exists in the other form is addressed by its stored spelling, so the
    // wrapped disk meets the existing one instead of making a second that looks the same.
    m_Disk->CreateDirectory(GetPathToUse(path), runId);
}

void CorvaneNorm::ReadFile(const char* path, HTTPDataReceivedCallback callback, void* userData, bool untracked,
                           bool noCache, int runId)
{
    m_Disk->ReadFile(GetPathToUse(path), callback, userData, untracked, noCache, runId);
}

int CorvaneNorm::OpenCachedContent(const char* path, bool untracked, int runId)
{
    return m_Disk->OpenCachedContent(GetPathToUse(path), untracked, runId);
}

std::unique_ptr<ContentFetch> CorvaneNorm::FetchContent(const char* path, bool untracked, int runId)
{
    return m_Disk->FetchContent(GetPathToUse(path), untracked, runId);
}

void CorvaneNorm::WriteFile(const char* path, int64_t size, HTTPDataSourceCallback source, void* userData, bool noCache,
                            bool untracked, const CStr* attributes, int64_t* bytesSent, CStr* etag, int runId,
                            BackupJobConfig* job)
{
    m_Disk->WriteFile(GetPathToUse(path), size, source, userData, noCache, untracked, attributes, bytesSent, etag,
                      runId, job);
}

bool CorvaneNorm::WriteLocalFile(const char* path, int fd, const CStr* attributes)
{
    return m_Disk->WriteLocalFile(GetPathToUse(path), fd, attributes);
}

DirectoryEntry* CorvaneNorm::GetDirectoryEntry(const char* path)
{
    // GetPathToUse is not needed here: the lookup itself shows whether the spelling exists, so a
    // hit as given takes a single call. An entry found in the other form is renamed to the
    // caller's spelling, so the caller gets back the path it asked for.
    DirectoryEntry* entry = m_Disk->GetDirectoryEntry(path);
    if (entry == nullptr && HasUnicodeChars(path)) {
        entry = m_Disk->GetDirectoryEntry(VelmorUnicode::NormalizePath(path, m_OtherForm));
        if (entry != nullptr) {
            entry->SetFilename(path);
        }
    }
    return entry;
}

DirectoryList* CorvaneNorm::GetDirectoryListing(const char* path, bool* found)
{
    // A local flag is used because the caller may pass null for `found`, while the retry below
    // depends on the answer.
    bool exists = false;
    DirectoryList* listing = m_Disk->GetDirectoryListing(path, &exists);
    if (!exists && HasUnicodeChars(path)) {
        // The first answer is released before the pointer is reused for the second lookup.
        DeleteDirectoryList(listing);
        listing = nullptr;
        listing = m_Disk->GetDirectoryListing(VelmorUnicode::NormalizePath(path, m_OtherForm), &exists);
    }
    // This also runs when the folder was found as given, since its children may be stored in
    // either form.
    if (exists) {
        NormalizeDirectoryList(listing, m_Form);
    }
    if (found != nullptr) {
        *found = exists;
    }
    return listing;
}

void CorvaneNorm::SetFileAttributes(const char* path, const CStr& attributes, int runId)
{
    m_Disk->SetFileAttributes(GetPathToUse(path), attributes, runId);
}

void CorvaneNorm::CopyMovePath(const char* source, const char* destination, bool overwrite, bool move, bool noCache,
                               int runId)
{
    // Each path is resolved on its own, so the two may end up in different forms. A destination
    // that exists in the other form is resolved to that object, and `overwrite` then applies to
    // it.
    CStr destinationToUse = GetPathToUse(destination);
    CStr sourceToUse = GetPathToUse(source);
    m_Disk->CopyMovePath(sourceToUse, destinationToUse, overwrite, move, noCache, runId);
}

void CorvaneNorm::Delete(const char* path, int runId, BackupJobConfig* job)
{
    m_Disk->Delete(GetPathToUse(path), runId, job);
}

void CorvaneNorm::RunArchiveCleanup(int days)
{
    m_Disk->RunArchiveCleanup(days);
}

void CorvaneNorm::RunConsistencyCheck()
{
    m_Disk->RunConsistencyCheck();
}

CStr CorvaneNorm::GetOperationReportXML()
{
    return m_Disk->GetOperationReportXML();
}

OperationReport* CorvaneNorm::GetOperationReport(OperationReport* report)
{
    return m_Disk->GetOperationReport(report);
}

bool CorvaneNorm::QuickAccessCheck(int bits)
{
    return m_Disk->QuickAccessCheck(bits);
}
