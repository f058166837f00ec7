// The static text helpers (see StaticTextHelpers.h).
#include "StaticTextHelpers.h"

#include <wx/font.h>

#include "CVStaticText.h"

void SetStaticTextFont(wxWindow* window, int pointSize, int weight, int style)
{
    // With nothing to change, SetFont is not called at all, as it would give the window a font of
    // its own.
    if (pointSize <= 0 && weight <= 0 && style <= 0) {
        return;
    }
    // This is a copy, so the changes reach the window only through SetFont at the end.
    wxFont font = window->GetFont();
    if (pointSize > 0) {
        font.SetPointSize(pointSize);
    }
    if (weight > 0) {
        // Takes the older constants (90 normal, 91 light, 92 bold) as well as numeric weights.
        font.SetNumericWeight(wxFont::ConvertFromLegacyWeightIfNecessary(weight));
    }
    if (style > 0) {
        font.SetStyle(static_cast<wxFontStyle>(style));
    }
    window->SetFont(font);
}

CVStaticText* CreateStaticText(wxWindow* parent, int id, const wxString& text, int pointSize, int weight,
                               int wrapWidth)
{
    auto* label = new CVStaticText(parent, id, text, wxDefaultPosition, wxDefaultSize, 0, "staticText");
    SetStaticTextFont(label, pointSize, weight, 0);
    // Wrapping has to follow the font, because the line breaks depend on how wide the text is in
    // it.
    if (wrapWidth > 0) {
        label->Wrap(wrapWidth);
    }
    return label;
}
