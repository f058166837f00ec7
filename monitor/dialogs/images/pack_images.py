#!/usr/bin/env python3
"""Packs PNG files into the monitor's embedded image arrays (C++ source and header).

Run by the build (monitor/dialogs/CMakeLists.txt) whenever images.txt or a picture changes:
    python3 pack_images.py <images.txt> <png folder> <output .cpp> <output .h>
images.txt names the arrays in order, one per line ("folder_vpm" packs png/folder.png).

Every array has this layout (ImageFromVpm.h reads it):
    word 0      length of the file in bytes             (native integer)
    word 1      file type: 0 PNG, 1 JPEG, 2 GIF           (native integer)
    word 2      0: data words as written here; ImageFromVpm sets 1 once it has put them into
                memory order                              (native integer)
    word 3 ...  the file's bytes, four per word, as big-endian values: the file's first byte is
                the most significant byte of word 3; the last word is filled with zero bits;
                ceil(length / 4) words
The arrays are not const: ImageFromVpm converts the data words in place on first use.

A file that is not a PNG, a missing file and a name without "_vpm" stop the build with a
message. Standard library only.
"""

import os
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
WORDS_PER_LINE = 8


def read_names(listing_path):
    names = []
    with open(listing_path) as listing:
        for number, line in enumerate(listing, 1):
            name = line.strip()
            if not name:
                continue
            if not name.endswith("_vpm") or not name.replace("_", "a").isalnum() or name[0].isdigit():
                sys.exit("%s:%d: %r is not an array name ending in _vpm" % (listing_path, number, name))
            if name in names:
                sys.exit("%s:%d: %s is listed twice" % (listing_path, number, name))
            names.append(name)
    return names


def data_words(data):
    padded = data + b"\0" * (-len(data) % 4)
    return [int.from_bytes(padded[i:i + 4], "big") for i in range(0, len(padded), 4)]


def array_text(name, data):
    words = ["%d" % len(data), "0", "0"] + ["0x%08x" % word for word in data_words(data)]
    lines = []
    for start in range(0, len(words), WORDS_PER_LINE):
        lines.append("    " + ", ".join(words[start:start + WORDS_PER_LINE]) + ",")
    return "uint32_t %s[] = {\n%s\n};\n" % (name, "\n".join(lines))


def write(path, text):
    # Whole or not at all: a build stopped half-way leaves no half-written array behind.
    temporary = path + ".tmp"
    with open(temporary, "w") as out:
        out.write(text)
    os.replace(temporary, path)


def main():
    if len(sys.argv) != 5:
        sys.exit("usage: pack_images.py <images.txt> <png folder> <output .cpp> <output .h>")
    listing_path, png_folder, source_path, header_path = sys.argv[1:]
    names = read_names(listing_path)
    notice = "// Made by monitor/dialogs/images/pack_images.py from images.txt and png/: do not edit.\n"

    header = [notice, "// The monitor's embedded pictures; ImageFromVpm (ImageFromVpm.h) decodes them.\n",
              "#pragma once\n\n#include <cstddef>\n#include <cstdint>\n\n"]
    header += ["extern uint32_t %s[];\n" % name for name in names]
    header.append("\n// Every array above with its name, in the order of the list.\n"
                  "struct EmbeddedImage {\n    const char* name;\n    uint32_t* words;\n};\n"
                  "extern const EmbeddedImage kEmbeddedImages[];\n"
                  "constexpr size_t kEmbeddedImageCount = %d;\n" % len(names))

    source = [notice, '#include "EmbeddedImages.h"\n\n']
    for name in names:
        path = os.path.join(png_folder, name[:-len("_vpm")] + ".png")
        try:
            with open(path, "rb") as picture:
                data = picture.read()
        except OSError as error:
            sys.exit("%s: %s" % (path, error.strerror))
        if not data.startswith(PNG_SIGNATURE):
            sys.exit("%s: not a PNG file" % path)
        source.append(array_text(name, data))
    source.append("\nconst EmbeddedImage kEmbeddedImages[] = {\n")
    source += ['    {"%s", %s},\n' % (name, name) for name in names]
    source.append("};\n")

    write(header_path, "".join(header))
    write(source_path, "".join(source))


if __name__ == "__main__":
    main()
