// Where a monitor window may stand (ScreenPlacement.h).
#include "ScreenPlacement.h"

#include <algorithm>

#include <wx/display.h>
#include <wx/window.h>

wxRect ScreenAreaOf(const wxWindow* window)
{
    const int display = window != nullptr ? wxDisplay::GetFromWindow(window) : wxNOT_FOUND;
    return wxDisplay(display != wxNOT_FOUND ? static_cast<unsigned>(display) : 0u).GetClientArea();
}

void KeepOnScreen(wxWindow* window)
{
    if (wxDisplay::GetCount() == 0) {
        return;
    }
    const wxRect area = ScreenAreaOf(window);
    wxRect placed = window->GetRect();
    placed.SetWidth(std::min(placed.GetWidth(), area.GetWidth()));
    placed.SetHeight(std::min(placed.GetHeight(), area.GetHeight()));
    placed.SetX(std::max(area.GetLeft(), std::min(placed.GetX(), area.GetRight() + 1 - placed.GetWidth())));
    placed.SetY(std::max(area.GetTop(), std::min(placed.GetY(), area.GetBottom() + 1 - placed.GetHeight())));
    if (placed != window->GetRect()) {
        window->SetSize(placed);
    }
}
