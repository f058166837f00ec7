// Where a monitor window may stand: the usable area of the display that shows it, and a window
// cut and moved into that area (a size or place kept on a larger screen, or a window grown for
// its content, must never leave parts of it where the user cannot reach them).
#pragma once

#include <wx/gdicmn.h>

class wxWindow;

// The client area (without panels and docks) of the display showing `window`; the first
// display's when the window is on none or is null.
wxRect ScreenAreaOf(const wxWindow* window);

// Narrows and moves `window` so that it lies whole within ScreenAreaOf(window). Nothing happens
// where no display is known.
void KeepOnScreen(wxWindow* window);
