#include "ElapsedTimer.h"
#include "ElapsedTimerWindows.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// A counter the test moves by hand.
LONGLONG g_fakeCount = 0;
LONGLONG g_fakeFrequency = 0;

BOOL FakeCounter(LARGE_INTEGER* value) {
    value->QuadPart = g_fakeCount;
    return TRUE;
}

BOOL FakeFrequency(LARGE_INTEGER* value) {
    value->QuadPart = g_fakeFrequency;
    return TRUE;
}

std::unique_ptr<Torvin::ElapsedTimer> FakeStopwatch(LONGLONG frequency, LONGLONG start) {
    g_fakeFrequency = frequency;
    g_fakeCount = start;
    return std::make_unique<Torvin::ElapsedTimer>(
        std::make_unique<Torvin::ElapsedTimerWindows>(&FakeCounter, &FakeFrequency));
}

TEST(ElapsedTimerTest, ReadingsInEveryUnitFromTheCounterFrequency) {
    auto stopwatch = FakeStopwatch(10'000'000, 123'456'789);
    g_fakeCount += 25'000'000;

    EXPECT_DOUBLE_EQ(stopwatch->ElapsedMilliseconds(), 2500.0);
    EXPECT_DOUBLE_EQ(stopwatch->ElapsedNanoseconds(), 2.5e9);
    EXPECT_DOUBLE_EQ(stopwatch->ElapsedMicroseconds(), 2.5e6);
    EXPECT_DOUBLE_EQ(stopwatch->ElapsedSeconds(), 2.5);
    // Readings leave the stopwatch as it was.
    EXPECT_DOUBLE_EQ(stopwatch->ElapsedSeconds(), 2.5);
}

TEST(ElapsedTimerTest, ReadingsKeepFractionsOfAUnit) {
    auto stopwatch = FakeStopwatch(3, 0);
    g_fakeCount = 1;

    EXPECT_DOUBLE_EQ(stopwatch->ElapsedMilliseconds(), 1000.0 / 3.0);
}

TEST(ElapsedTimerTest, RestartCountsFromTheNewStart) {
    auto stopwatch = FakeStopwatch(1000, 0);
    g_fakeCount = 5000;
    stopwatch->Restart();
    g_fakeCount = 5250;

    EXPECT_DOUBLE_EQ(stopwatch->ElapsedMilliseconds(), 250.0);
}

TEST(ElapsedTimerTest, OnThePerformanceCounterReadingsStartSmallAndNeverDecrease) {
    Torvin::ElapsedTimer stopwatch;
    const double first = stopwatch.ElapsedMilliseconds();
    const double second = stopwatch.ElapsedMilliseconds();

    EXPECT_GE(first, 0.0);
    EXPECT_LT(first, 1000.0);
    EXPECT_GE(second, first);

    stopwatch.Restart();
    EXPECT_LE(stopwatch.ElapsedSeconds(), second / 1000.0 + 1.0);
}

}  // namespace
