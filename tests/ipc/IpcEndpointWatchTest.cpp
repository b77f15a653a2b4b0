// When the IPC link counts its endpoint as given up by nanomsg, from its statistics alone.

#include "Torvin_IpcEndpointWatch.h"

#include <gtest/gtest.h>

#include <vector>

namespace Torvin {
namespace {

using namespace std::chrono_literals;
using Clock = IpcEndpointWatch::Clock;

struct Step {
    std::chrono::milliseconds at;
    IpcEndpointSample sample;
    bool dead;
};

TEST(IpcEndpointWatchTest, DeadOnlyAfterTheGraceWithoutAConnectionOrAnAttempt) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"connected for long",
         {{500ms, {1, 0, 0}, false}, {5000ms, {1, 0, 0}, false}, {60000ms, {1, 0, 0}, false}}},
        // Every attempt to reach a server that is away fails and counts.
        {"server away, nanomsg retrying",
         {{900ms, {0, 0, 9}, false}, {1800ms, {0, 0, 18}, false}, {2700ms, {0, 0, 27}, false}}},
        {"connection attempt in progress", {{900ms, {0, 1, 0}, false}, {2000ms, {0, 1, 0}, false}}},
        // The pipe broke for good: no connection, no attempt that fails.
        {"endpoint given up",
         {{500ms, {1, 0, 0}, false}, {1000ms, {0, 0, 0}, false}, {1501ms, {0, 0, 0}, true}}},
        {"given up after a server that was away came back",
         {{500ms, {0, 0, 5}, false}, {1400ms, {0, 0, 5}, false}, {1600ms, {0, 0, 5}, true}}},
        {"exactly at the grace is not yet past it", {{1000ms, {0, 0, 0}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start = Clock::now();
        IpcEndpointWatch watch(100ms, start);
        EXPECT_EQ(watch.Grace(), 1000ms);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.at.count());
            EXPECT_EQ(watch.IsDead(step.sample, start + step.at), step.dead);
        }
    }
}

TEST(IpcEndpointWatchTest, TheGraceFollowsTheLongestReconnectWaitAndRestartBeginsAfresh) {
    const Clock::time_point start = Clock::now();
    IpcEndpointWatch watch(400ms, start);
    EXPECT_EQ(watch.Grace(), 4000ms);
    EXPECT_FALSE(watch.IsDead({0, 0, 3}, start + 3000ms));
    EXPECT_FALSE(watch.IsDead({0, 0, 3}, start + 7000ms));
    EXPECT_TRUE(watch.IsDead({0, 0, 3}, start + 7001ms));

    // A new socket's counts start at 0 again; that is no attempt of its own.
    watch.Restart(start + 8000ms);
    EXPECT_FALSE(watch.IsDead({0, 0, 0}, start + 12000ms));
    EXPECT_TRUE(watch.IsDead({0, 0, 0}, start + 12001ms));
}

}  // namespace
}  // namespace Torvin
