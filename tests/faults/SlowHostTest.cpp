// A host whose data callback blocks for a second: the link keeps receiving meanwhile (a handshake
// answer sent during the block reaches the connected callback at once), and afterwards every
// payload arrives once, in order.

#include "FaultFixture.h"
#include "IpcServerEnd.h"
#include "WebSocketServerEnd.h"

#include <atomic>
#include <memory>

namespace FaultTest {
namespace {

using Torvin::TestServer::IpcServerEnd;
using Torvin::TestServer::Session;
using Torvin::TestServer::WebSocketServerEnd;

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

enum class Link { Ipc, WebSocket };

class SlowHostTest : public FaultFixture, public ::testing::WithParamInterface<Link> {
protected:
    Session& StartServer() {
        const auto options = Options(kCapabilityDataChannel);
        if (GetParam() == Link::Ipc) {
            m_ipc = std::make_unique<IpcServerEnd>(m_address, options);
            EXPECT_TRUE(m_ipc->Bind());
            return m_ipc->GetSession();
        }
        m_ws = std::make_unique<WebSocketServerEnd>(options);
        EXPECT_TRUE(m_ws->Start());
        SetEnv("TORVIN_ENV_DATACHANNEL_WS_PORT", std::to_string(m_ws->Port()));
        return m_ws->GetSession();
    }

    std::unique_ptr<IpcServerEnd> m_ipc;
    std::unique_ptr<WebSocketServerEnd> m_ws;
};

TEST_P(SlowHostTest, DataCallbackBlockingASecondLosesNothingAndStallsNoLink) {
    Load();
    Session& server = StartServer();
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
                         [](const auto& param) {
                             return param.param == Link::Ipc ? "Ipc" : "WebSocket";
                         });

}  // namespace
}  // namespace FaultTest
