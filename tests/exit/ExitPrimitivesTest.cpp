// The two pieces the exit teardown is built from: the gate that stops calls into the host (and
// log lines), and the joins that give up on a thread held past the exit bound.

#include "CallGate.h"
#include "ProcessExit.h"
#include "support/WaitUntil.h"

#include <Poco/Runnable.h>
#include <Poco/Thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Torvin::CallGate;

// A body that stays inside until released, as a host callback that does not return.
struct Held {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};

    void Run() {
        inside = true;
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
    }
    bool WaitInside() {
        return TorvinTest::WaitUntil([this] { return inside.load(); }, 10s);
    }
};

TEST(CallGateTest, RefusesEveryPassOnceClosed) {
    CallGate gate;
    {
        const CallGate::Pass pass(gate);
        EXPECT_TRUE(pass);
    }
    EXPECT_TRUE(gate.Close(0ms));
    const CallGate::Pass late(gate);
    EXPECT_FALSE(late);
    EXPECT_TRUE(gate.IsClosed());
}

TEST(CallGateTest, CloseWaitsForAPassInProgress) {
    CallGate gate;
    Held held;
    std::atomic<bool> left{false};
    std::thread caller([&] {
        const CallGate::Pass pass(gate);
        held.Run();
        left = true;  // before the pass goes
    });
    ASSERT_TRUE(held.WaitInside());
    bool drained = false;
    bool leftBeforeClose = false;
    std::thread closer([&] {
        drained = gate.Close(30s);
        leftBeforeClose = left.load();
    });
    std::this_thread::sleep_for(20ms);
    held.release = true;
    closer.join();
    caller.join();
    EXPECT_TRUE(drained);
    EXPECT_TRUE(leftBeforeClose);
}

TEST(CallGateTest, CloseGivesUpOnAPassThatStays) {
    CallGate gate;
    Held held;
    std::thread caller([&] {
        const CallGate::Pass pass(gate);
        held.Run();
    });
    ASSERT_TRUE(held.WaitInside());
    EXPECT_FALSE(gate.Close(20ms));
    held.release = true;
    caller.join();
    EXPECT_TRUE(gate.Close(0ms));
}

class HeldRunnable : public Poco::Runnable {
public:
    explicit HeldRunnable(Held& held) : m_held(held) {}
    void run() override { m_held.Run(); }

private:
    Held& m_held;
};

// Both kinds of thread: at process exit the join gives up on a held thread, which stays
// joinable and is joined once it has ended.
TEST(ExitJoinTest, GivesUpOnAThreadHeldPastTheBound) {
    Torvin::BeginProcessExit();
    Held held[2];
    Torvin::SignalledThread standard;
    standard.Start([&held] { held[0].Run(); });
    Poco::Thread poco;
    HeldRunnable pocoBody(held[1]);
    poco.start(pocoBody);
    const std::function<bool()> joins[] = {[&] { return standard.Join(); },
                                           [&] { return Torvin::JoinThread(poco); }};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "std::thread" : "Poco::Thread");
        EXPECT_TRUE(held[i].WaitInside());
        EXPECT_FALSE(joins[i]());
        held[i].release = true;
        EXPECT_TRUE(joins[i]());
    }
}

}  // namespace
