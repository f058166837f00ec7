// ReluctantBoxSizer: the kept minimum size and its timer (see ReluctantBoxSizer.h).
#include "ReluctantBoxSizer.h"

#include <wx/window.h>

// Holds a minimum size when rows go away, then lets it shrink on a timer. Mark records the current
// size and starts a single delay; at each firing OnTimer asks shrink whether to repeat, stop or
// carry on, and lays out again with the smaller size until the timer no longer runs and the
// minimum returns to zero.
ReluctantBoxSizer::ReluctantBoxSizer(int orientation, int delayMs)
    : wxBoxSizer(orientation), shrink(delayMs), timer(*this)
{
}

ReluctantBoxSizer::~ReluctantBoxSizer()
{
    timer.Stop();
}

void ReluctantBoxSizer::Mark()
{
    wxSize now = GetSize();
    shrink.Mark(now.GetWidth(), now.GetHeight());
    SetMinSize(shrink.KeptWidth(), shrink.KeptHeight());
    // A Mark during a running shrink restarts the timer, so the full delay begins anew.
    timer.StartOnce(shrink.DelayMs());
}

bool ReluctantBoxSizer::Remove(wxSizer* sizer)
{
    Mark();
    bool removed = wxBoxSizer::Remove(sizer);
    if (holder == nullptr && GetChildren().IsEmpty()) {
        holder = Add(0, 0);
    }
    return removed;
}

void ReluctantBoxSizer::DropHolder()
{
    if (holder == nullptr) {
        return;
    }
    int index = 0;
    for (wxSizerItem* item : GetChildren()) {
        if (item == holder) {
            // Removing by index also deletes the spacer item, so the loop must end here: the list
            // it walks has changed.
            wxBoxSizer::Remove(index);
            break;
        }
        ++index;
    }
    holder = nullptr;
}

void ReluctantBoxSizer::OnTimer(wxTimerEvent&)
{
    switch (shrink.Fire()) {
    case ReluctantShrink::RepeatEvery30Ms:
        timer.Start(ReluctantShrink::kRepeatMs, wxTIMER_CONTINUOUS);
        break;
    case ReluctantShrink::StopTimer:
        timer.Stop();
        break;
    case ReluctantShrink::KeepTimer:
        break;
    }
    if (!timer.IsRunning()) {
        // The shrink is over: the rows alone decide the size again.
        DropHolder();
        SetMinSize(0, 0);
        Layout();
        if (wxWindow* window = GetContainingWindow()) {
            window->Layout();
        }
        return;
    }
    ApplyKeptSize();
}

void ReluctantBoxSizer::ApplyKeptSize()
{
    SetMinSize(shrink.KeptWidth(), shrink.KeptHeight());
    Layout();
    if (wxWindow* window = GetContainingWindow()) {
        window->Layout();
    }
}

void ReluctantBoxSizer::RBSTimer::Notify()
{
    // Overriding Notify replaces the toolkit's own event sending, so the event is made here.
    wxTimerEvent event(*this);
    sizer.OnTimer(event);
}
