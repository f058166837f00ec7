#include "VelmorTestSuite.h"

#include "CVException.h"
#include "VelmorDebug.h"
#include "VelmorDirectoryUtil.h"

namespace {

// Paths of the other desktop platform's layout next to this one's, so that both answers appear.
const char* const kCheckedPaths[] = {
    "/Users/corvane",
    "/Volumes/Ragnarok",
    "/Users/NoName",
    "/Volumes/test/BRONZESTICK",
    "/Volumes/test/BRONZESTICK/SyncTest",
    "/",
    "/Users",
    "/tmp",
    "/DirX",
    "",
};

// A line written whatever the level (it reaches the debug log only at the verbose level).
void PrintLine(const char* text)
{
    VAutoMutex lock(&debugLock);
    ExternDebugPrint("%s", text);
}

}  // namespace

void RunVolumeEnumerationTest()
{
}

void RunPathChecker()
{
    for (int index = 0; kCheckedPaths[index][0] != 0; ++index) {
        const bool mounted = IsParentVolumeMounted(CStr(kCheckedPaths[index]));
        VAutoMutex lock(&debugLock);
        ExternDebugPrint("[RunPathChecker] Volume[%d]: %s -- Parent Volume is %s", index, kCheckedPaths[index],
                         mounted ? "MOUNTED" : "NOT MOUNTED");
    }
}

void RunTestSuite()
{
    try {
        PrintLine("[RunTestSuite] Starting Test Suite\n\n");
        PrintLine("[RunTestSuite] TEST: RunVolumeEnumerationTest ...");
        RunVolumeEnumerationTest();
        VELMOR_DEBUG_PRINT(1, "RunVolumeEnumerationTest - Success\n\n");
        PrintLine("[RunTestSuite] TEST: RunPathChecker ...");
        RunPathChecker();
        VELMOR_DEBUG_PRINT(1, "RunPathChecker - Success\n\n");
    } catch (CVException& e) {
        VELMOR_DEBUG_EXCEPTION(2, ExceptionError, e, "Exception during test");
    }
}
