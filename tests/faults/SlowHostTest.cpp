// A host whose data callback blocks for a second: the link keeps receiving meanwhile (a handshake
// answer sent during the block reaches the connected callback at once), and afterwards every
// payload arrives once, in order.

#include "FaultFixture.h"

#include <atomic>

namespace FaultTest {
namespace {

using Torvin::TestServer::Session;

constexpr int kPayloads = 500;

std::atomic<bool> g_blocking{false};
std::atomic<int> g_connectedWhileBlocked{0};

void OnConnectedNotingTheBlock(void* user) {
    if (g_blocking) {
        ++g_connectedWhileBlocked;
    }
    OnConnected(user);
}

// Records like the harness, but the first payload holds the "message queue" thread for 1 s.
void OnDataBlockingOnce(int type, const char* data, std::size_t size, void* user) {
    static std::atomic<bool> blocked{false};
    if (!blocked.exchange(true)) {
        g_blocking = true;
        std::this_thread::sleep_for(1s);
        g_blocking = false;
    }
    OnData(type, data, size, user);
}

using SlowHostTest = LinkFixture;

TEST_P(SlowHostTest, DataCallbackBlockingASecondLosesNothingAndStallsNoLink) {
    Load();
    Session& server = StartServer(Options(kCapabilityDataChannel));
    ASSERT_EQ(m_api.start(m_taskId.c_str(), OnConnectedNotingTheBlock, OnDataBlockingOnce,
                          OnDisconnected, &m_recorder),
              0);
    ASSERT_TRUE(WaitConnected(1));

    ASSERT_GE(server.SendUserData(Tagged("0"), true), 0);
    ASSERT_TRUE(TorvinTest::WaitUntil([] { return g_blocking.load(); }));
    // A handshake answer amid the payloads: the link hands it on while the host still blocks.
    for (int i = 1; i < kPayloads; ++i) {
        if (i == kPayloads / 3) {
            ASSERT_GE(server.SendServerHandshake(kCapabilityDataChannel), 0);
        }
        ASSERT_GE(server.SendUserData(Tagged(std::to_string(i), i % 7 == 0 ? 30000 : 20), true), 0);
    }
    ASSERT_TRUE(WaitConnected(2));
    EXPECT_EQ(g_connectedWhileBlocked.load(), 1) << "the link waited for the host";

    ASSERT_TRUE(WaitPayloads(kPayloads));
    std::this_thread::sleep_for(200ms);
    const auto delivered = Delivered();
    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kPayloads));
    for (int i = 0; i < kPayloads; ++i) {
        EXPECT_EQ(TagOf(delivered[i].data), std::to_string(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Links, SlowHostTest, ::testing::Values(Link::Ipc, Link::WebSocket),
                         LinkName);

}  // namespace
}  // namespace FaultTest
