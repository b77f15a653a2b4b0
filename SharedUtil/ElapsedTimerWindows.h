#pragma once
// The stopwatch's clock on the high-resolution performance counter. The frequency is read once,
// at construction. Thread safety: as the stopwatch that owns it.

#include "ElapsedTimer.h"
#include "TorvinWindows.h"

namespace Torvin {

class ElapsedTimerWindows : public ElapsedTimer::ElapsedTimerImpl {
public:
    // Reads the counter or its frequency, with the performance counter's contract.
    using CounterReader = BOOL(WINAPI*)(LARGE_INTEGER*);

    ElapsedTimerWindows();
    // For a counter other than the system's (tests drive the clock by hand).
    ElapsedTimerWindows(CounterReader counter, CounterReader frequency);

    void Restart() override;
    double ElapsedMilliseconds() override;
    double ElapsedNanoseconds() override;
    double ElapsedMicroseconds() override;
    double ElapsedSeconds() override;

private:
    LONGLONG Now() const;

    CounterReader m_counter;
    LONGLONG m_frequency = 0;
    LONGLONG m_start = 0;
};

}  // namespace Torvin
