// Where a monitor window may stand: the work area of the display that shows it (the screen less
// the panels and docks the window manager keeps free), and a window cut and moved into that
// area. A size or place kept on a larger screen, or a window grown for its content, must never
// leave parts of it (its title bar, its buttons) where the user cannot reach them.
//
// The rectangle arithmetic is plain functions with no display; the window functions below apply
// it to real windows. What it is not: it never enlarges a window, and it does not follow a
// window the user drags (only a window shown or resized by the program is moved back).
#pragma once

#include <wx/gdicmn.h>

class wxWindow;

// What the window manager draws around a window's client area (title bar, borders), in pixels.
struct FrameExtents {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

// The extents of `drawn` that a toolkit reporting `outer` as the size of a window whose client
// area is `client` does not count: what the outer size already holds beyond the client area is
// taken off, each side's share from the top and the left first, none going below zero.
FrameExtents UncountedExtents(const wxSize& outer, const wxSize& client, const FrameExtents& drawn);

// The whole frame of a window reported at `window` (whose position is where its frame starts)
// when `uncounted` of its frame is not in the reported size; and the way back.
wxRect FrameOfWindow(const wxRect& window, const FrameExtents& uncounted);
wxRect WindowOfFrame(const wxRect& frame, const FrameExtents& uncounted);

// `frame` with its size kept and its centre on `over`'s centre.
wxRect CentredOn(const wxRect& frame, const wxRect& over);

// `frame` cut to `area` where it is wider or taller, then moved the least distance that puts it
// whole within `area`.
wxRect PlacedWithin(const wxRect& frame, const wxRect& area);

// The work area (without panels and docks) of the display showing `window`; the first
// display's when the window is on none or is null.
wxRect ScreenAreaOf(const wxWindow* window);

// Narrows and moves `window` so that its frame, title bar included, lies whole within
// ScreenAreaOf(window). Nothing happens where no display is known.
void KeepOnScreen(wxWindow* window);

// As KeepOnScreen, but a window with a top-level parent is first centred on that parent.
void PlaceOnScreen(wxWindow* window);

// Places every modal dialog of the process as it is shown (PlaceOnScreen; a modeless one is
// only kept on screen, where it was left) and keeps each on screen
// whenever the program resizes it (KeepOnScreen), whoever shows it, modal or not. Installed once
// for the process (a toolkit event filter); later calls do nothing. User-interface thread only.
void KeepDialogsOnScreen();
