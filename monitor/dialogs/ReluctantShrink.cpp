// ReluctantShrink: the kept size of ReluctantBoxSizer (see ReluctantShrink.h).
#include "ReluctantShrink.h"

#include <algorithm>

// Mark can only raise the kept size while Fire only lowers it, so growth takes effect at once and
// shrinking is spread over timer firings.
void ReluctantShrink::Mark(int width, int height)
{
    keptWidth = std::max(keptWidth, width);
    keptHeight = std::max(keptHeight, height);
    delayRunning = true;
}

ReluctantShrink::TimerAction ReluctantShrink::Fire()
{
    // Truncation guarantees the end: 3 becomes 2, then 1, where the timer stops.
    keptWidth = static_cast<int>(keptWidth * 0.7);
    keptHeight = static_cast<int>(keptHeight * 0.7);
    if (delayRunning) {
        delayRunning = false;
        return RepeatEvery30Ms;
    }
    return keptWidth <= 1 && keptHeight <= 1 ? StopTimer : KeepTimer;
}
