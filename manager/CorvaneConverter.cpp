// CorvaneConverter: the walk over the old disk, its retries and its counters.
#include "CorvaneConverter.h"

#include <map>
#include <string>

#include "AsyncThread.h"
#include "CVException.h"
#include "DirectoryEntry.h"
#include "DirectoryList.h"
#include "IConverterDestination.h"
#include "IConverterSource.h"
#include "VelmorDebug.h"
#include "VelmorEncoding.h"

namespace {

// A listed name that is not valid UTF-8 gets "_" for every byte with the high bit set.
CStr ReplaceHighBitBytes(const char* path)
{
    // The text keeps its length and its ASCII bytes, so "/" still parts the folders. The whole
    // path is treated, not just the last name: entries below a renamed folder get the same changed
    // folder name as the folder itself.
    std::string changed(path);
    for (char& c : changed) {
        if ((static_cast<unsigned char>(c) & 0x80) != 0) {
            c = '_';
        }
    }
    return CStr(changed.c_str());
}

// The path an entry gets in the new disk.
CStr DestinationPathOf(const DirectoryEntry* entry)
{
    // Must give the same text as the renaming in RecursiveDirectoryCopy, which looks its result up
    // among the names counted with this function.
    return IsValidUTF8(entry->GetPath()) ? CStr(entry->GetPath()) : ReplaceHighBitBytes(entry->GetPath());
}

// Frees a folder's listing on every way out of the walk, a thrown failure included.
struct ListingOwner {
    DirectoryList* list;
    ~ListingOwner() { DeleteDirectoryList(list); }
};

}  // namespace

CorvaneConverter::CorvaneConverter()
    : m_FilesDone(0), m_FileTotal(0), m_Source(nullptr), m_Destination(nullptr), m_ErrorCount(0), m_Aborted(false),
      m_Finished(false), m_OnlineProbe(DefaultOnlineProbe())
{
}

void CorvaneConverter::Init(IConverterSource* source, IConverterDestination* destination)
{
    // An Abort made before this call is forgotten, as the flag is cleared below.
    m_Source = source;
    m_Destination = destination;
    m_FilesDone = 0;
    m_FileTotal = 0;
    m_ErrorCount = 0;
    m_Aborted = false;
    m_Finished = false;
}

void CorvaneConverter::Convert(int fileTotal)
{
    CV_ASSERT(m_Source != nullptr && m_Destination != nullptr);
    // A negative total would turn into a huge unsigned one (-1 into 4294967295), so it is taken as
    // 0.
    m_FileTotal = fileTotal > 0 ? static_cast<uint32_t>(fileTotal) : 0;
    try {
        RecursiveDirectoryCopy("");
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
    // An aborted walk can also return without an exception, so a normal return alone does not
    // prove that the whole disk was walked.
    if (!m_Aborted) {
        m_Finished = true;
    }
}

void CorvaneConverter::Abort()
{
    // Set before the cancel, so that a walk woken by its cancelled operation already finds the
    // flag.
    m_Aborted = true;
    IConverterSource* source = m_Source;
    if (source != nullptr) {
        source->CancelActiveOperation(-1);
    }
}

void CorvaneConverter::ClearDisks()
{
    // Counters and flags stay as they are and can still be read afterwards.
    m_Source = nullptr;
    m_Destination = nullptr;
}

bool CorvaneConverter::WaitForOnline(bool fresh)
{
    // The "::" picks the free function; the bare name would find this member instead.
    return ::WaitForOnline(m_OnlineProbe, fresh, [this] { return m_Aborted.load(); });
}

void CorvaneConverter::RecursiveDirectoryCopy(const char* path)
{
    ListingOwner listing{nullptr};
    // Retries run from 0 to 10, so a listing is tried 11 times at most, and the last failure is
    // passed on without waiting for the connection.
    for (int retries = 0;; ++retries) {
        try {
            listing.list = m_Source->GetDirectoryListing(path, nullptr);
            break;
        } catch (CVException& e) {
            if (retries >= kMaxRetries || !WaitForOnline(true)) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_PRINT(4, "Listing %s failed, trying again", path);
        }
    }
    if (listing.list == nullptr) {
        return;
    }

    // Renaming bad UTF-8 can give two entries of one folder the same new name; the new disk would
    // keep only the first, so every entry whose new name is taken twice is left out and counted
    // as an error (the old disk then stays).
    std::map<std::string, int> destinationNames;
    // This pass ends before the copying starts, because a clash must be known at the first of the
    // entries concerned. Files and folders share one set of names.
    for (DirectoryEntry* entry = listing.list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
        ++destinationNames[std::string(DestinationPathOf(entry).GetString())];
    }

    try {
        for (DirectoryEntry* entry = listing.list->GetFirst(); entry != nullptr; entry = entry->m_Next[0]) {
            // Leaves this folder only; each calling level finds the flag at its own next entry.
            if (m_Aborted) {
                break;
            }
            // Taken before SetFilename below changes the entry, whose path is the new disk's from
            // then on.
            const CStr sourcePath(entry->GetPath());
            if (!IsValidUTF8(sourcePath)) {
                CVException invalid(xInvalidFilename, __FILE__, __LINE__, "", "xInvalidFilename", nullptr,
                                    "Invalid UTF8 characters in filename");
                VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, invalid, "Renamed invalid filename: %s",
                                       sourcePath.GetString());
                entry->SetFilename(ReplaceHighBitBytes(sourcePath));
                // Only renamed entries are tested. With "a_" and "a" plus byte E9 in one folder,
                // the count for "a_" is 2: the second is left out, the first is still copied.
                if (destinationNames[std::string(entry->GetPath())] > 1) {
                    CVException clash(xInvalidFilename, __FILE__, __LINE__, "", "xInvalidFilename", nullptr,
                                      "The renamed filename is taken by another entry of the folder");
                    VELMOR_DEBUG_EXCEPTION(3, ExceptionError, clash, "Failed to convert renamed entry: %s",
                                           sourcePath.GetString());
                    ++m_ErrorCount;
                    // A folder left out is one error, and nothing below it is walked or counted as
                    // done.
                    if (!entry->isDirectory) {
                        ++m_FilesDone;
                    }
                    continue;
                }
            }
            if (entry->isDirectory) {
                // The folder is made under its new name before anything is put in it, while the
                // walk goes on under the listed name.
                CopyFolder(CStr(entry->GetPath()), entry->attributes);
                RecursiveDirectoryCopy(sourcePath);
            } else {
                CopyFile(entry, sourcePath);
                ++m_FilesDone;
            }
        }
    } catch (CVException& e) {
        CV_RETHROW(e);
    }
}

void CorvaneConverter::CopyFolder(const CStr& destinationPath, const CStr& attributes)
{
    for (int retries = 0;; ++retries) {
        try {
            // A failure to set the attributes repeats this call too, so the destination has to
            // accept a folder that is already there.
            m_Destination->CreateDirectory(destinationPath, 0);
            if (!attributes.IsEmpty()) {
                m_Destination->SetFileAttributes(destinationPath, attributes, 0);
            }
            return;
        } catch (CVException& e) {
            if (retries >= kMaxRetries || !WaitForOnline(true)) {
                CV_RETHROW(e);
            }
            VELMOR_DEBUG_PRINT(4, "Creating folder %s failed, trying again", destinationPath.GetString());
        }
    }
}

void CorvaneConverter::CopyFile(DirectoryEntry* entry, const CStr& sourcePath)
{
    for (int retries = 0;; ++retries) {
        // Declared outside the try block so that the reports below can name the object.
        CStr objectName;
        try {
            objectName = m_Source->GetObjectName(sourcePath, cvfFile);
            m_Destination->ImportFile(entry, objectName, m_Source->GetS3Request());
            return;
        } catch (CVException& e) {
            // Tested first, so the eleventh failure is counted whatever its kind, and the walk
            // goes on with the next file.
            if (retries >= kMaxRetries) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Failed to import file: %s (%s)", sourcePath.GetString(),
                                       objectName.GetString());
                ++m_ErrorCount;
                return;
            }
            // False means aborted while offline: this is the one failure CopyFile passes on, and
            // it ends the walk.
            if (!WaitForOnline(true)) {
                CV_RETHROW(e);
            }
            if (e.code == xHTTPBadResult && e.resultCode == 404) {
                VELMOR_DEBUG_EXCEPTION(3, ExceptionError, e, "Source file not found during conversion: %s",
                                       sourcePath.GetString());
                ++m_ErrorCount;
                return;
            }
            VELMOR_DEBUG_EXCEPTION(3, ExceptionWarning, e, "Retry import file: %s (%s)", sourcePath.GetString(),
                                   objectName.GetString());
            // The first failure (retries 0) pauses 1 s and the tenth (retries 9) 10 s, 55 s in all
            // for one file.
            ThreadSleepMs(static_cast<unsigned int>(retries + 1) * 1000);
        }
    }
}
