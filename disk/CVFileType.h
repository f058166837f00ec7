// CVFileType: the kind of a stored object in the simple disk layouts (the compatible and the
// 1.0 layout), where a file, a directory and the attributes of either are each an object of
// its own. The numbers are those the layouts' naming rules take.
#pragma once

#include <cstdint>

enum CVFileType : int32_t {
    cvfDirectory = 0,
    cvfFile = 1,
    cvfFileAttributes = 2,
    cvfDirectoryAttributes = 3,
};
