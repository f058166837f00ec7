// ReluctantShrink: the size that ReluctantBoxSizer keeps as its minimum, and how it lets go of
// it. Display-free: the sizer feeds it its size and timer firings and applies what it answers.
//
// States: idle (no timer) -> Mark: the kept size is the largest size seen, and a one-shot timer
// of the delay starts -> first firing: the kept size shrinks to 70 percent and the timer repeats
// every 30 ms -> each later firing: 70 percent again, until both sides are 1 pixel or less, when
// the timer stops. A Mark at any point starts over from the delay with the larger size.
#pragma once

class ReluctantShrink {
public:
    // What the sizer does with its timer after a firing.
    enum TimerAction {
        KeepTimer,        // let the repeating timer go on
        RepeatEvery30Ms,  // restart the timer to fire every kRepeatMs
        StopTimer,        // the kept size no longer matters: stop
    };
    static constexpr int kRepeatMs = 30;

    explicit ReluctantShrink(int delayMs) : delayMs(delayMs) {}

    // The sizer's size now; the kept size becomes the larger of it and the kept one in each
    // direction. The sizer then starts its timer once for DelayMs().
    void Mark(int width, int height);
    // One timer firing: shrinks the kept size (70 percent, truncated) and says what to do with the
    // timer. The sizer then makes the kept size its minimum and lays itself out.
    TimerAction Fire();

    int KeptWidth() const { return keptWidth; }
    int KeptHeight() const { return keptHeight; }
    int DelayMs() const { return delayMs; }

private:
    int keptWidth = 0;
    int keptHeight = 0;
    int delayMs;
    // Whether the next firing ends the delay (rather than being a 30 ms step). Kept here rather
    // than read from the timer's interval, which cannot tell the two apart when the delay is
    // 30 ms itself.
    bool delayRunning = false;
};
