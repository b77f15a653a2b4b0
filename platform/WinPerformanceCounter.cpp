#include "WinPerformanceCounter.h"

#include <ctime>

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    timespec now{};
    if (count == nullptr || clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        return FALSE;
    }
    count->QuadPart = static_cast<LONGLONG>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) {
        return FALSE;
    }
    frequency->QuadPart = 1'000'000'000;
    return TRUE;
}
