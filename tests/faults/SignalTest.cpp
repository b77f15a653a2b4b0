// A host with a signal handler installed without SA_RESTART (a timer, a profiler, SIGCHLD), whose
// signals reach every thread of the process, the module's included, while the link is idle and
// during a burst in both directions. Every interrupted wait is tried again: every payload arrives
// once and in order, and the link is never reported lost.

#include "FaultFixture.h"
#include "support/SignalStorm.h"

#include <gmock/gmock.h>

#include <thread>

namespace FaultTest {
namespace {

using ::testing::IsEmpty;
using TorvinTest::SignalStorm;

constexpr int kPayloads = 500;

// Sizes from a few bytes to a little under the link's fragment threshold, so that many sends
// wait for the one before to leave.
std::string Burst(const std::string& direction, int i) {
    return Tagged(direction + std::to_string(i), static_cast<std::size_t>(i % 5) * 12000);
}

using SignalTest = LinkFixture;

TEST_P(SignalTest, SignalsToEveryThreadLoseNoPayloadAndReportNoLoss) {
    Load();
    auto& server = StartServer(Options(kCapabilityDataChannel));
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(WaitConnected(1));
    ASSERT_TRUE(server.WaitForHandshakes(1, 5s));

    SignalStorm storm;
    // Idle: every link thread waits in a receive, a ping or a probe.
    std::this_thread::sleep_for(1500ms);
    const std::uint64_t handledWhileIdle = SignalStorm::Handled();

    std::thread serverSends([&] {
        for (int i = 0; i < kPayloads; ++i) {
            ASSERT_GE(server.SendUserData(Burst("in-", i), true), 0) << i;
        }
    });
    for (int i = 0; i < kPayloads; ++i) {
        const std::string payload = Burst("out-", i);
        if (Send(payload) != static_cast<int>(payload.size())) {
            ADD_FAILURE() << "send " << i << " refused";
            break;
        }
    }
    serverSends.join();
    ASSERT_TRUE(server.WaitForPayloads(kPayloads, 60s));
    ASSERT_TRUE(WaitPayloads(kPayloads, 60s));
    std::this_thread::sleep_for(300ms);  // nothing more may follow, no loss may be reported

    const auto sent = server.Payloads();
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(kPayloads));
    const auto delivered = Delivered();
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kPayloads));
    for (int i = 0; i < kPayloads; ++i) {
        EXPECT_TRUE(sent[i].data == Burst("out-", i)) << i;
        EXPECT_TRUE(delivered[i].data == Burst("in-", i)) << i;
    }
    EXPECT_THAT(
        m_recorder.Read<std::vector<int>>([](const Recorder& r) { return r.m_disconnected; }),
        IsEmpty());
    EXPECT_EQ(m_recorder.Read<int>([](const Recorder& r) { return r.m_connected; }), 1);
    EXPECT_EQ(m_log.Count("failed ret="), 0u);
    EXPECT_GT(handledWhileIdle, 100u);
    EXPECT_GT(SignalStorm::Handled(), handledWhileIdle);
}

INSTANTIATE_TEST_SUITE_P(Links, SignalTest, ::testing::Values(Link::Ipc, Link::WebSocket),
                         LinkName);

}  // namespace
}  // namespace FaultTest
