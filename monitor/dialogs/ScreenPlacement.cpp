// Where a monitor window may stand (ScreenPlacement.h).
//
// How the toolkit reports a top-level window: its position is where the window manager's frame
// starts, its size the client area plus the frame as far as the toolkit has learnt it. Until the
// window manager has framed one window of a kind, the toolkit counts no frame at all, so the
// title bar and borders of the first dialog would hang past the edge it was fitted to; what a
// dialog parent's frame holds stands in for the frame until then, and the window is fitted again
// once the toolkit grows it to its real frame (a resize this file watches).
#include "ScreenPlacement.h"

#include <algorithm>

#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/eventfilter.h>
#include <wx/window.h>

FrameExtents UncountedExtents(const wxSize& outer, const wxSize& client, const FrameExtents& drawn)
{
    FrameExtents uncounted = drawn;
    int countedWidth = std::max(0, outer.GetWidth() - client.GetWidth());
    int countedHeight = std::max(0, outer.GetHeight() - client.GetHeight());
    auto takeOff = [](int& side, int& counted) {
        const int taken = std::min(side, counted);
        side -= taken;
        counted -= taken;
    };
    takeOff(uncounted.left, countedWidth);
    takeOff(uncounted.right, countedWidth);
    takeOff(uncounted.top, countedHeight);
    takeOff(uncounted.bottom, countedHeight);
    return uncounted;
}

wxRect FrameOfWindow(const wxRect& window, const FrameExtents& uncounted)
{
    return wxRect(window.GetX(), window.GetY(), window.GetWidth() + uncounted.left + uncounted.right,
                  window.GetHeight() + uncounted.top + uncounted.bottom);
}

wxRect WindowOfFrame(const wxRect& frame, const FrameExtents& uncounted)
{
    return wxRect(frame.GetX(), frame.GetY(), frame.GetWidth() - uncounted.left - uncounted.right,
                  frame.GetHeight() - uncounted.top - uncounted.bottom);
}

wxRect CentredOn(const wxRect& frame, const wxRect& over)
{
    return wxRect(over.GetX() + (over.GetWidth() - frame.GetWidth()) / 2,
                  over.GetY() + (over.GetHeight() - frame.GetHeight()) / 2, frame.GetWidth(), frame.GetHeight());
}

wxRect PlacedWithin(const wxRect& frame, const wxRect& area)
{
    wxRect placed = frame;
    placed.SetWidth(std::min(placed.GetWidth(), area.GetWidth()));
    placed.SetHeight(std::min(placed.GetHeight(), area.GetHeight()));
    placed.SetX(std::max(area.GetLeft(), std::min(placed.GetX(), area.GetRight() + 1 - placed.GetWidth())));
    placed.SetY(std::max(area.GetTop(), std::min(placed.GetY(), area.GetBottom() + 1 - placed.GetHeight())));
    return placed;
}

wxRect ScreenAreaOf(const wxWindow* window)
{
    const int display = window != nullptr ? wxDisplay::GetFromWindow(window) : wxNOT_FOUND;
    return wxDisplay(display != wxNOT_FOUND ? static_cast<unsigned>(display) : 0u).GetClientArea();
}

namespace {

// The frame the toolkit has not counted in `window`'s size: none once it counts one; before
// that, what it counts for a dialog parent stands in (a main window's count holds its menu and
// tool bars, so it is no measure of a dialog's frame).
FrameExtents UncountedFrameOf(const wxWindow* window)
{
    if (window->GetHandle() == nullptr) {
        return FrameExtents();  // a box made only when shown has no client area yet
    }
    const wxSize outer = window->GetSize();
    const wxSize client = window->GetClientSize();
    if (outer != client) {
        return FrameExtents();
    }
    const wxWindow* parent = wxGetTopLevelParent(window->GetParent());
    if (dynamic_cast<const wxDialog*>(parent) == nullptr) {
        return FrameExtents();
    }
    FrameExtents drawn;
    const wxSize parentFrame = parent->GetSize() - parent->GetClientSize();
    drawn.left = parentFrame.GetWidth() / 2;
    drawn.right = parentFrame.GetWidth() - drawn.left;
    drawn.top = parentFrame.GetHeight();
    return UncountedExtents(outer, client, drawn);
}

void Place(wxWindow* window, bool centreOnParent)
{
    if (wxDisplay::GetCount() == 0) {
        return;
    }
    const FrameExtents uncounted = UncountedFrameOf(window);
    wxRect frame = FrameOfWindow(window->GetRect(), uncounted);
    const wxWindow* parent = window->IsTopLevel() ? wxGetTopLevelParent(window->GetParent()) : nullptr;
    if (centreOnParent && parent != nullptr && parent->IsShown()) {
        frame = CentredOn(frame, parent->GetRect());
    }
    const wxRect placed = WindowOfFrame(PlacedWithin(frame, ScreenAreaOf(window)), uncounted);
    if (placed != window->GetRect()) {
        window->SetSize(placed);
    }
}

// Sees every dialog's show and size events before the dialog does.
class DialogScreenKeeper : public wxEventFilter {
public:
    int FilterEvent(wxEvent& event) override
    {
        const wxEventType type = event.GetEventType();
        if (placing || (type != wxEVT_SHOW && type != wxEVT_SIZE)) {
            return Event_Skip;
        }
        auto* dialog = dynamic_cast<wxDialog*>(event.GetEventObject());
        if (dialog == nullptr || !dialog->IsTopLevel() || dialog->IsBeingDeleted() || !dialog->IsShown()) {
            return Event_Skip;
        }
        // A dialog moved here sends size events of its own: they find it in place.
        placing = true;
        if (type == wxEVT_SHOW) {
            // A modeless window (the history) opens where it was last left: it is only kept
            // on screen.
            if (static_cast<wxShowEvent&>(event).IsShown()) {
                Place(dialog, dialog->IsModal());
            }
        } else {
            Place(dialog, false);
        }
        placing = false;
        return Event_Skip;
    }

private:
    bool placing = false;
};

}  // namespace

void KeepOnScreen(wxWindow* window)
{
    Place(window, false);
}

void PlaceOnScreen(wxWindow* window)
{
    Place(window, true);
}

void KeepDialogsOnScreen()
{
    // Kept for the process's life: the toolkit's list of filters may outlive any owner.
    static DialogScreenKeeper* keeper = [] {
        auto* made = new DialogScreenKeeper();
        wxEvtHandler::AddFilter(made);
        return made;
    }();
    (void)keeper;
}
