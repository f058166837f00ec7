// ReluctantBoxSizer: a box sizer that shrinks slowly after its contents get smaller, so that a
// panel of changing rows does not jump. Each Mark() (and each Remove) keeps the largest size
// seen as the sizer's minimum; after the delay the kept size shrinks by 30 percent every 30 ms
// until the contents' own size governs (ReluctantShrink holds the rule). The main window uses one
// vertical sizer with a delay of 1500 ms for its panel of running operations.
//
// The toolkit lays out an empty sizer as if it were hidden, without its minimum size; so while a
// removal leaves the sizer empty it holds a zero-sized spacer of its own until the shrink ends,
// and the kept size keeps governing the rows around it.
//
// Threads: the user-interface thread; the timer fires on it.
#pragma once

#include <wx/sizer.h>
#include <wx/timer.h>

#include "ReluctantShrink.h"

class ReluctantBoxSizer : public wxBoxSizer {
public:
    ReluctantBoxSizer(int orientation, int delayMs);
    ~ReluctantBoxSizer() override;

    // Keeps the sizer's current size (the larger in each direction) as its minimum and starts the
    // delay.
    void Mark();
    // Mark(), then the box sizer's own removal.
    bool Remove(wxSizer* sizer) override;
    // Whether the sizer holds its spacer now (it is empty of rows but still keeps a size).
    bool IsHoldingEmptySpace() const { return holder != nullptr; }
    // One firing of the timer: shrinks the kept size and lays the sizer and its window out.
    void OnTimer(wxTimerEvent& event);

    // The size kept as the minimum now (the sizer's minimum is the larger of it and its contents').
    wxSize GetKeptSize() const { return wxSize(shrink.KeptWidth(), shrink.KeptHeight()); }
    int GetDelayMs() const { return shrink.DelayMs(); }
    bool IsTimerRunning() const { return timer.IsRunning(); }

private:
    class RBSTimer : public wxTimer {
    public:
        explicit RBSTimer(ReluctantBoxSizer& sizer) : sizer(sizer) {}
        void Notify() override;

    private:
        ReluctantBoxSizer& sizer;
    };

    void ApplyKeptSize();
    void DropHolder();

    ReluctantShrink shrink;
    RBSTimer timer;
    wxSizerItem* holder = nullptr;  // the spacer that keeps an emptied sizer in its parent's layout
};
