#pragma once
// The high-resolution performance counter. Thread safety: any thread, no state.

#include "WinTypes.h"

// Maps to: CLOCK_MONOTONIC in nanoseconds.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);

// Maps to: the monotonic clock's unit, 1,000,000,000 counts per second.
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
