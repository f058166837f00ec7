// Fonts and wrapping of the monitor's static texts: every label of the monitor is made by
// CreateStaticText.
//
// Threads: the user-interface thread.
#pragma once

#include <wx/string.h>
#include <wx/window.h>

class CVStaticText;

// Changes the window's current font: each value greater than 0 replaces that property (weight
// and style take the toolkit's constants; 92, the older constant for bold, is bold too). With all
// three 0 the font stays as it is.
void SetStaticTextFont(wxWindow* window, int pointSize, int weight, int style);

// A new label (owned by parent) named "staticText" at the default position and size, its font
// set by SetStaticTextFont(pointSize, weight, no style) and, when wrapWidth is greater than 0,
// wrapped at that many pixels.
CVStaticText* CreateStaticText(wxWindow* parent, int id, const wxString& text, int pointSize, int weight,
                               int wrapWidth);
