// The selection tree's pictures (see the header).
#include "SelectionTreeImages.h"

#include <wx/bitmap.h>
#include <wx/imaglist.h>

#include "EmbeddedImages.h"
#include "ImageFromVpm.h"

namespace {

// A 16 x 16 source as the halves need it: with an alpha channel (from its mask when it has
// only that), or null when it has neither (its half stays transparent).
wxImage PrepareHalf(const wxImage& source)
{
    // Copies of a wxImage share their pixels until one of them is changed, so the rescaling and
    // InitAlpha below leave the caller's image as it was.
    wxImage half = source;
    if (!half.IsOk()) {
        return wxImage();
    }
    if (half.GetWidth() != 16 || half.GetHeight() != 16) {
        half.Rescale(16, 16, wxIMAGE_QUALITY_HIGH);
    }
    if (!half.HasAlpha()) {
        if (!half.HasMask()) {
            return wxImage();
        }
        // InitAlpha turns the mask into an alpha channel: masked pixels become transparent, the
        // others opaque. CopyInto needs this because it reads GetAlpha for each pixel.
        half.InitAlpha();
    }
    return half;
}

// The starting canvas of both compose methods. InitAlpha makes an image without a mask fully
// opaque, so the alpha plane, one byte per pixel (32 * 18 = 576), is then cleared to zero.
wxImage TransparentImage()
{
    wxImage image(SelectionTreeImages::kWidth, SelectionTreeImages::kHeight);
    image.InitAlpha();
    unsigned char* alpha = image.GetAlpha();
    std::fill(alpha, alpha + SelectionTreeImages::kWidth * SelectionTreeImages::kHeight, 0);
    return image;
}

// Overwrites a 16 x 16 block of target and does not blend. The column must be at most 16, since
// column + 15 has to stay inside the 32 pixel width; source row 0 lands on row 1.
void CopyInto(wxImage& target, const wxImage& source, int column)
{
    wxImage half = PrepareHalf(source);
    if (!half.IsOk()) {
        return;
    }
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            target.SetRGB(column + x, 1 + y, half.GetRed(x, y), half.GetGreen(x, y), half.GetBlue(x, y));
            target.SetAlpha(column + x, 1 + y, half.GetAlpha(x, y));
        }
    }
}

}  // namespace

wxImage SelectionTreeImages::Compose(const wxImage& checkBox, const wxImage& folder)
{
    wxImage image = TransparentImage();
    CopyInto(image, checkBox, 0);
    CopyInto(image, folder, 16);
    return image;
}

wxImage SelectionTreeImages::ComposeCentred(const wxImage& source)
{
    wxImage image = TransparentImage();
    // Column 8 centres the source: (32 - 16) / 2.
    CopyInto(image, source, 8);
    return image;
}

// The numbers returned here are the slots named in the boxes table of Build, so the two must be
// changed together. For example, checkChecked gives 2, which that table fills with
// cb_checked_thick_vpm.
int SelectionTreeImages::SlotForCheckState(BackupNodeCheckState state)
{
    switch (state) {
    case checkUnchecked:
        return 1;
    case checkChildChecked:
        return 8;
    case checkChecked:
        return 2;
    case checkCheckedPartial:
        return 6;
    case checkParentChecked:
        return 3;
    case checkParentCheckedPartial:
        return 7;
    case checkManualExcluded:
        return 4;
    case checkWildcardExcluded:
    case checkParentManualExcluded:
        return 5;
    default:
        return 0;
    }
}

// Must run before IconIndexFor is of use: until then both index tables hold only zeros. Each
// position that Add returns is stored, so lookups don't depend on the order of adding.
wxImageList* SelectionTreeImages::Build()
{
    uint32_t* folders[kFolderIconTypes] = {folder_vpm,        drive_vpm,        folder_heart_vpm, folder_image_vpm,
                                           folder_camera_vpm, folder_table_vpm, folder_page_vpm,  folder_wrench_vpm,
                                           desktop_vpm,       folder_music_vpm, folder_font_vpm};
    // The check boxes in the order they are added, with the slot each fills.
    struct CheckBox {
        uint32_t* words;
        int slot;
    };
    // Position and slot differ for two entries: the third fills slot 3 and the fourth slot 2.
    // Folder type 2 with the third entry is picture 2 * 9 + 2 = 20, stored in m_Index[2][3].
    const CheckBox boxes[kCheckSlots] = {{nullptr, 0},
                                         {cb_unchecked_vpm, 1},
                                         {cb_checked_vpm, 3},
                                         {cb_checked_thick_vpm, 2},
                                         {cb_redx_vpm, 4},
                                         {cb_unchecked_gray_vpm, 5},
                                         {cb_checked_thick_graybg_vpm, 6},
                                         {cb_checked_graybg_vpm, 7},
                                         {cb_checked_gray_vpm, 8}};
    wxImage checkImages[kCheckSlots];
    // The check boxes are decoded once here and reused for all eleven folder types. The null entry
    // stays an invalid image, which leaves the left half transparent.
    for (int i = 0; i < kCheckSlots; ++i) {
        checkImages[i] = boxes[i].words != nullptr ? ImageFromVpm(boxes[i].words) : wxImage();
    }
    auto* list = new wxImageList(kWidth, kHeight, true, kFolderIconTypes * kCheckSlots + kSpecialImages);
    for (int type = 0; type < kFolderIconTypes; ++type) {
        wxImage folder = ImageFromVpm(folders[type]);
        for (int i = 0; i < kCheckSlots; ++i) {
            m_Index[type][boxes[i].slot] = list->Add(wxBitmap(Compose(checkImages[i], folder)));
        }
    }
    // This order fixes the m_Special indices that IconIndexFor uses; these pictures follow the 99
    // folder ones, at 99 to 103.
    uint32_t* specials[kSpecialImages] = {folder_star_vpm, group_vpm, folder_user_vpm, computer_vpm, drive_network_vpm};
    for (int i = 0; i < kSpecialImages; ++i) {
        m_Special[i] = list->Add(wxBitmap(ComposeCentred(ImageFromVpm(specials[i]))));
    }
    return list;
}

int SelectionTreeImages::IconIndexFor(BackupNodeType type, BackupNodeCheckState state, FolderIconType iconType) const
{
    switch (type) {
    case nodeCommonFolders:
        return m_Special[0];
    case nodeOtherUsers:
        return m_Special[1];
    case nodePublicFolders:
    case nodeUser:
        return m_Special[2];
    case nodeAllFolders:
        return m_Special[3];
    case nodeNetworkShares:
        return m_Special[4];
    case nodeFolder: {
        // The range check keeps an unexpected icon type from reading outside m_Index; row 0 is the
        // plain folder.
        int row = iconType >= 0 && iconType < kFolderIconTypes ? static_cast<int>(iconType) : 0;
        return m_Index[row][SlotForCheckState(state)];
    }
    default:
        return m_Index[0][0];
    }
}
