// The interval bookkeeping of the selection dialog's worker (see the header).
#include "SelectionPollCadence.h"

void SelectionPollCadence::Overdrive()
{
    m_IntervalMs.store(kFastIntervalMs);
    m_Wake.Post();
}

bool SelectionPollCadence::WaitForNextRound()
{
    return m_Wake.TimedWait(m_IntervalMs.load());
}

void SelectionPollCadence::RoundDone()
{
    if (m_IntervalMs.load() == kFastIntervalMs) {
        if (m_FastRounds.fetch_add(1) + 1 > kFastRoundLimit) {
            m_FastRounds.store(0);
            m_IntervalMs.store(kSlowIntervalMs);
        }
    }
}
