// ImageFromVpm: turns one of the monitor's embedded pictures (EmbeddedImages.h, made by
// images/pack_images.py) into a toolkit image. The array layout is written out in the packer.
//
// The decoding needs no display: it reads the array into an in-memory stream and hands it to the
// toolkit's image reader of the array's type. It never fails to its caller: data that cannot be
// decoded gives a blank 16 by 16 image. Only a PNG reader is expected to be registered (the
// application registers it at start-up); JPEG and GIF data decode only where a reader for them
// was added.
//
// Threads: the user-interface thread, or any one thread at a time per array: the first call for
// an array converts its data words in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wx/image.h>

// The file held by an embedded array, ready to read.
struct VpmImageBytes {
    const unsigned char* data = nullptr;
    size_t length = 0;
    wxBitmapType type = wxBITMAP_TYPE_PNG;
};

// Puts the array's data words into memory order on its first call (word 2 becomes 1 on a
// little-endian host; on a big-endian host they already are and word 2 stays 0) and returns
// where the file's bytes lie. Later calls convert nothing.
VpmImageBytes PrepareVpmImage(uint32_t* words);

// The toolkit's image type of an array's type word: 1 JPEG, 2 GIF, 0 and any other value PNG.
wxBitmapType VpmBitmapType(uint32_t typeWord);

// Reads the picture in data into image; false (image left invalid) when it cannot be read. The
// toolkit's own error messages of a failed read are kept from the user: a missing picture is not
// worth a message box.
bool TryLoadImage(const void* data, size_t length, wxBitmapType type, wxImage& image);

// The blank image that stands for a picture that could not be read: 16 by 16, black.
wxImage BlankImage();

// The picture of an embedded array, or the blank image. May change the array on its first call.
wxImage ImageFromVpm(uint32_t* words);
