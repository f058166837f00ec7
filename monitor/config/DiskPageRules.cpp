// The display-free rules of an online disk's drive pages (DiskPageRules.h).
#include "DiskPageRules.h"

#include "MountPathRules.h"

namespace {

// What the interval field shows when the stored value is not a number of seconds.
const int kDefaultIntervalMinutes = 2;

}  // namespace

CacheValidationChoice ShowCacheCheckInterval(int storedSeconds, bool hasSyncFolders)
{
    CacheValidationChoice choice;
    // With -1 stored, a disk without sync folders gives {true, 2} and one with them {false, 2}. A
    // stored 300 gives {false, 5} in both cases.
    choice.onlyThisComputer = storedSeconds == -1 && !hasSyncFolders;
    // The -1 has to be caught before the division, which would turn it into 0 minutes. The
    // division drops part minutes: 90 seconds are shown as 1.
    choice.minutes = storedSeconds == -1 ? kDefaultIntervalMinutes : storedSeconds / 60;
    return choice;
}

int StoreCacheCheckInterval(const CacheValidationChoice& choice)
{
    // The minutes count only for several computers: {false, 5} gives 300, while {true, 5} gives
    // -1.
    return choice.onlyThisComputer ? -1 : choice.minutes * 60;
}

LimitChoice ShowLimit(int stored, int fieldValue)
{
    // ShowLimit(500, 100) gives {true, 500}; ShowLimit(0, 100) and ShowLimit(-1, 100) both give
    // {false, 100}.
    return LimitChoice{stored > 0, stored > 0 ? stored : fieldValue};
}

int StoreLimit(const LimitChoice& choice, int whenUnchecked)
{
    return choice.checked ? choice.value : whenUnchecked;
}

std::vector<std::string> ParseExcludedTypes(const std::string& text)
{
    static const char* const kTrimmed = " \t\r\n";
    std::vector<std::string> types;
    size_t begin = 0;
    // The last line needs no line break: its end becomes text.size(), which moves begin one past
    // the size and stops the loop. "a\r\n\n b" gives "a" and "b".
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(begin, end - begin);
        const size_t first = line.find_first_not_of(kTrimmed);
        if (first != std::string::npos) {
            types.push_back(line.substr(first, line.find_last_not_of(kTrimmed) - first + 1));
        }
        begin = end + 1;
    }
    return types;
}

std::string CheckDriveTarget(int servicePlatform, const std::string& text, const std::string& stored,
                             ICVManager* service)
{
    if (servicePlatform != PlatformLinux && servicePlatform != PlatformMac) {
        return std::string();
    }
    return CheckMountPathText(static_cast<PlatformVersion>(servicePlatform), text, text != stored ? service : nullptr);
}
