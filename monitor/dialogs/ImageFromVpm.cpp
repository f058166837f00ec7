// ImageFromVpm: the embedded pictures' decoder (see ImageFromVpm.h).
#include "ImageFromVpm.h"

#include <arpa/inet.h>

#include <wx/log.h>
#include <wx/mstream.h>

namespace {

constexpr int kBlankSide = 16;

// Word indices of the array's header (the layout is written out in images/pack_images.py).
enum VpmWord { vpmLength = 0, vpmType = 1, vpmConverted = 2, vpmFirstData = 3 };

}  // namespace

VpmImageBytes PrepareVpmImage(uint32_t* words)
{
    const uint32_t length = words[vpmLength];
    // Only a host whose byte order differs from the stored big-endian order converts; the flag
    // makes the second call free.
    if (words[vpmConverted] == 0 && ntohl(0x0110) != 0x0110) {
        words[vpmConverted] = 1;
        const size_t dataWords = (static_cast<size_t>(length) + 3) / 4;
        for (size_t i = 0; i < dataWords; ++i) {
            words[vpmFirstData + i] = ntohl(words[vpmFirstData + i]);
        }
    }
    VpmImageBytes bytes;
    bytes.data = reinterpret_cast<const unsigned char*>(words + vpmFirstData);
    bytes.length = length;
    bytes.type = VpmBitmapType(words[vpmType]);
    return bytes;
}

wxBitmapType VpmBitmapType(uint32_t typeWord)
{
    switch (typeWord) {
    case 1:
        return wxBITMAP_TYPE_JPEG;
    case 2:
        return wxBITMAP_TYPE_GIF;
    default:
        return wxBITMAP_TYPE_PNG;
    }
}

bool TryLoadImage(const void* data, size_t length, wxBitmapType type, wxImage& image)
{
    image = wxImage();
    if (data == nullptr || length == 0 || wxImage::FindHandler(type) == nullptr) {
        return false;
    }
    // The toolkit reports a failed read through wxLogError, which a GUI application shows as a
    // message box; the caller decides what a failure means instead.
    wxLogNull quiet;
    wxMemoryInputStream stream(data, length);
    return image.LoadFile(stream, type) && image.IsOk();
}

wxImage BlankImage()
{
    return wxImage(kBlankSide, kBlankSide, true);
}

wxImage ImageFromVpm(uint32_t* words)
{
    VpmImageBytes bytes = PrepareVpmImage(words);
    wxImage image;
    if (!TryLoadImage(bytes.data, bytes.length, bytes.type, image)) {
        return BlankImage();
    }
    return image;
}
