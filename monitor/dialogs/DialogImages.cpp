// The pictures of the error panel, error list and about box (DialogImages.h).
#include "DialogImages.h"

#include <wx/artprov.h>
#include <wx/bitmap.h>

namespace {

wxImage TransparentImage(int size)
{
    wxImage image(size, size);
    image.InitAlpha();
    unsigned char* alpha = image.GetAlpha();
    for (int i = 0; i < size * size; ++i) {
        alpha[i] = 0;
    }
    return image;
}

}  // namespace

wxImage ProductLogo48Image()
{
    return TransparentImage(48);
}

wxImage ProductLogo128Image()
{
    return TransparentImage(128);
}

wxImage ErrorListIconImage(ExceptionType kind)
{
    // The toolkit's own small icons of the kinds stand in for the embedded ones.
    wxArtID art = kind == ExceptionWarning ? wxART_WARNING : kind == ExceptionError ? wxART_ERROR : wxART_INFORMATION;
    wxBitmap bitmap = wxArtProvider::GetBitmap(art, wxART_OTHER, wxSize(16, 16));
    return bitmap.IsOk() ? bitmap.ConvertToImage() : TransparentImage(16);
}
