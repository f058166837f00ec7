// libFuzzer target for the expansion of downloaded database archives: the input is written as
// a file and expanded. Besides crashes and sanitizer reports it checks that a refused archive
// leaves nothing under the destination's name and no temporary file beside it.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "CVException.h"
#include "VelmorArk.h"

namespace {

std::string folder;

// The folder is made at the first input and removed when the run ends.
void RemoveFolder()
{
    rmdir(folder.c_str());
}

int CountEntries(const std::string& folder)
{
    int count = 0;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return -1;
    }
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        const std::string name = entry->d_name;
        count += name != "." && name != "..";
    }
    closedir(dir);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (folder.empty()) {
        char pattern[] = "/tmp/corvane-archive-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            __builtin_trap();
        }
        folder = pattern;
        atexit(RemoveFolder);
    }
    const std::string input = folder + "/download";
    const std::string output = folder + "/db";
    FILE* file = fopen(input.c_str(), "wb");
    if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
        __builtin_trap();
    }
    bool expanded = true;
    try {
        VelmorArk::UnArchive(input.c_str(), output.c_str());
    } catch (CVException&) {
        expanded = false;
    }
    if (CountEntries(folder) != (expanded ? 2 : 1)) {
        __builtin_trap();
    }
    unlink(output.c_str());
    unlink(input.c_str());
    return 0;
}
