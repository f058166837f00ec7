// The window and list operations of the monitor's settings store (CVMConfiguration.h).
#include "CVMConfiguration.h"

#include <cstring>

#include <wx/app.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/toplevel.h>

namespace {

// Carries window geometry and list column widths between the toolkit and the text settings. KeyOf
// joins the caller's name and a suffix, and a save and its matching read must use the same suffix
// to meet. On the way back, PlanWindowPlacement and ColumnWidthsToApply decide what a stored value
// means, and GetWindowInfo and GetListViewInfo carry that out. The returned key is a temporary
// that lives until the end of the calling expression, long enough for the setting call it is
// passed to.
CStr KeyOf(const char* name, const char* suffix)
{
    CStr key(name);
    key += suffix;
    return key;
}

}  // namespace

wxSize CVMConfiguration::GetSettingSize(const char* name, const wxSize& defaultSize) const
{
    int width = 0;
    int height = 0;
    return GetSettingPair(name, width, height) ? wxSize(width, height) : defaultSize;
}

wxPoint CVMConfiguration::GetSettingPoint(const char* name, const wxPoint& defaultPoint) const
{
    int x = 0;
    int y = 0;
    return GetSettingPair(name, x, y) ? wxPoint(x, y) : defaultPoint;
}

void CVMConfiguration::SaveSettingSize(const char* name, const wxSize& size)
{
    SaveSettingPair(name, size.GetWidth(), size.GetHeight());
}

void CVMConfiguration::SaveSettingPoint(const char* name, const wxPoint& point)
{
    SaveSettingPair(name, point.x, point.y);
}

void CVMConfiguration::SaveWindowInfo(const char* name, wxTopLevelWindow* window)
{
    if (window == nullptr) {
        return;
    }
    // Both states are noted before the window is restored, since restoring changes what these
    // calls answer.
    bool maximized = window->IsMaximized();
    bool iconized = window->IsIconized();
    if (maximized || iconized) {
        // The normal state's geometry is what the next start should open with.
        if (maximized) {
            window->Maximize(false);
        }
        if (iconized) {
            window->Iconize(false);
        }
        if (wxTheApp != nullptr) {
            // Events queued during the restore are handled before the geometry is read, so other
            // handlers may run in the middle of this method.
            wxTheApp->ProcessPendingEvents();
        }
    }
    SaveSettingSize(KeyOf(name, ".size"), window->GetSize());
    SaveSettingPoint(KeyOf(name, ".position"), window->GetPosition());
    // A window that was both maximised and iconised goes back to maximised only.
    if (maximized) {
        window->Maximize(true);
    } else if (iconized) {
        window->Iconize(true);
    }
}

void CVMConfiguration::GetWindowInfo(const char* name, wxTopLevelWindow* window)
{
    if (window == nullptr) {
        return;
    }
    // The (0, 0) defaults stand for a missing setting, which PlanWindowPlacement takes as no size
    // and no position.
    CVMWindowPlacement placement = PlanWindowPlacement(
        GetSettingSize(KeyOf(name, ".size"), wxSize(0, 0)), GetSettingPoint(KeyOf(name, ".position"), wxPoint(0, 0)),
        window->GetPosition(), [](const wxPoint& point) { return wxDisplay::GetFromPoint(point) != wxNOT_FOUND; });
    // The size comes first because Centre works from the size the window has at that moment.
    if (placement.setSize) {
        window->SetSize(placement.size);
    }
    if (placement.move) {
        window->Move(placement.position);
    } else if (placement.centre) {
        window->Centre(wxBOTH);
    }
}

void CVMConfiguration::SaveListViewInfo(const char* name, wxListCtrl* list)
{
    if (list == nullptr) {
        return;
    }
    std::vector<int> widths;
    for (int column = 0; column < list->GetColumnCount(); ++column) {
        widths.push_back(list->GetColumnWidth(column));
    }
    SaveSetting(KeyOf(name, ".cwidths"), FormatColumnWidths(widths));
}

void CVMConfiguration::GetListViewInfo(const char* name, wxListCtrl* list)
{
    if (list == nullptr) {
        return;
    }
    std::vector<int> widths = ColumnWidthsToApply(GetSetting(KeyOf(name, ".cwidths"), nullptr), list->GetColumnCount());
    for (size_t column = 0; column < widths.size(); ++column) {
        // Columns beyond the stored widths, for example ones added since the save, keep their
        // present width as well.
        if (widths[column] > 0) {
            list->SetColumnWidth(static_cast<int>(column), widths[column]);
        }
    }
}

CVMWindowPlacement CVMConfiguration::PlanWindowPlacement(const wxSize& storedSize, const wxPoint& storedPosition,
                                                         const wxPoint& currentPosition,
                                                         const std::function<bool(const wxPoint&)>& onSomeDisplay)
{
    CVMWindowPlacement placement;
    if (storedSize != wxSize(0, 0)) {
        placement.setSize = true;
        placement.size = storedSize;
    }
    // Only this one point is tested, not the whole window. With (2000, 100) stored and the second
    // display gone, a window now at (50, 50) is neither moved nor centred.
    if (storedPosition != wxPoint(0, 0) && onSomeDisplay(storedPosition)) {
        placement.move = true;
        placement.position = storedPosition;
    } else if (!onSomeDisplay(currentPosition)) {
        placement.centre = true;
    }
    return placement;
}

std::vector<int> CVMConfiguration::ColumnWidthsToApply(const char* value, int columnCount)
{
    std::vector<int> widths;
    const char* piece = value != nullptr ? value : "";
    // For four columns "120,0,-5,80" gives 120, 0, 0, 80, and for two columns 120, 0. "120,,80"
    // gives just 120, because the second piece starts with a comma.
    while (static_cast<int>(widths.size()) < columnCount && *piece != 0 && *piece != ',') {
        // ParseInteger is handed the whole rest of the value, so it has to stop at the comma by
        // itself.
        int width = GenericConfiguration::ParseInteger(piece);
        widths.push_back(width > 0 ? width : 0);
        const char* comma = strchr(piece, ',');
        if (comma == nullptr) {
            break;
        }
        piece = comma + 1;
    }
    return widths;
}

CStr CVMConfiguration::FormatColumnWidths(const std::vector<int>& widths)
{
    CStr text;
    for (size_t i = 0; i < widths.size(); ++i) {
        if (i > 0) {
            text += ",";
        }
        text.AddInt(widths[i]);
    }
    return text;
}
