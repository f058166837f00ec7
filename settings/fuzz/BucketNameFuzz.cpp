// libFuzzer target for the readers of online-disk names and of the found-disk list, both of
// which take text from the account service and from listings of storage accounts.
//
// The input, up to its first NUL, is read as a stored name under every account type (held in a
// heap block of exactly its size, so any read past the terminator is reported), and as a list
// of "foundBucketInfo" elements. Only CVExceptions may come out. One property is checked: a
// record written and read back once writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "BucketNames.h"
#include "CVException.h"
#include "FoundBucketInfo.h"
#include "VelmorXML.h"

namespace {

void ReadName(const char* name)
{
    for (int accountType = 0; accountType <= 4; ++accountType) {
        BucketAccountType account = static_cast<BucketAccountType>(accountType);
        GetBucketTypeFromName(name, name, account);
        BucketNameToDisplayName(name, name, account);
        try {
            GetBucketLocationFromBucket(account, name, name);
        } catch (const CVException&) {
        }
    }
    try {
        GetLSBucketLocationFromPath(name);
    } catch (const CVException&) {
    }
    try {
        GetS3BucketLocationFromPath(name);
    } catch (const CVException&) {
    }
}

// Reads one written element into a fresh record and writes that record again.
CStr Reload(const CStr& written)
{
    VXMLDoc document;
    if (document.ParseDocument(written, true) != 1 || document.GetRootElement() == nullptr) {
        __builtin_trap();  // what SaveToXML writes always parses
    }
    FoundBucketInfo record;
    record.LoadFromXML(document.GetRootElement());
    CStr again;
    record.SaveToXML(again);
    return again;
}

void ReadList(const char* input)
{
    CStr text(input);
    VelmorList<FoundBucketInfo, VNullMutex>* list = nullptr;
    try {
        list = ParseOutXMLList<FoundBucketInfo>(text);
    } catch (const CVException&) {
        return;
    }
    for (FoundBucketInfo* record = list->BeginIteration(); record != nullptr; record = list->NextItem(record)) {
        ReadName(record->fileName);
        ReadName(record->displayName);
        CStr first;
        record->SaveToXML(first);
        // The first pass may normalise (a CR LF pair is written as one line break).
        CStr second = Reload(first);
        if (Reload(second) != second) {
            __builtin_trap();
        }
    }
    DeleteBucketList(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t length = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> exact(new char[length + 1]);
    memcpy(exact.get(), data, length);
    exact[length] = 0;
    ReadName(exact.get());
    ReadList(exact.get());
    return 0;
}
