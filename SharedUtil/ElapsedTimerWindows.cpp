#include "ElapsedTimerWindows.h"

namespace Torvin {

ElapsedTimerWindows::ElapsedTimerWindows()
    : ElapsedTimerWindows(&::QueryPerformanceCounter, &::QueryPerformanceFrequency) {}

ElapsedTimerWindows::ElapsedTimerWindows(CounterReader counter, CounterReader frequency)
    : m_counter(counter) {
    LARGE_INTEGER value{};
    frequency(&value);
    m_frequency = value.QuadPart;
    m_start = Now();
}

LONGLONG ElapsedTimerWindows::Now() const {
    LARGE_INTEGER value{};
    m_counter(&value);
    return value.QuadPart;
}

void ElapsedTimerWindows::Restart() {
    m_start = Now();
}

// Divide first, then scale: the unit's factor is applied to the elapsed seconds.
double ElapsedTimerWindows::ElapsedSeconds() {
    const LONGLONG counts = Now() - m_start;
    return static_cast<double>(counts) / static_cast<double>(m_frequency);
}

double ElapsedTimerWindows::ElapsedMilliseconds() {
    return ElapsedSeconds() * 1e3;
}

double ElapsedTimerWindows::ElapsedNanoseconds() {
    return ElapsedSeconds() * 1e9;
}

double ElapsedTimerWindows::ElapsedMicroseconds() {
    return ElapsedSeconds() * 1e6;
}

}  // namespace Torvin
