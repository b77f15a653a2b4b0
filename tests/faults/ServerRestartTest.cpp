// The streaming server dies in the middle of a fragmented transfer and comes back.

#include "FaultFixture.h"
#include "IpcServerEnd.h"
#include "WebSocketServerEnd.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <memory>

namespace FaultTest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Torvin::TestServer::IpcServerEnd;
using Torvin::TestServer::WebSocketServerEnd;

constexpr std::uint32_t kFlags = kCapabilityDataChannel | kCapabilityFragment;

// A fragmented payload of the viewer's, cut into four pieces.
std::vector<std::string> ViewerPieces(const std::string& name, std::uint32_t sid) {
    const std::string whole = ClientInputHolding(Tagged(name, 4000));
    return Pieces(whole, sid, (whole.size() + 3) / 4);
}

class ServerRestartTest : public FaultFixture {
protected:
    // Loads the module and starts it against an IPC server, up to the server's handshake.
    void StartAgainstIpcServer() {
        Load();
        m_server = std::make_unique<IpcServerEnd>(m_address, Options(kFlags));
        ASSERT_TRUE(m_server->Bind());
        ASSERT_EQ(Start(), 0);
        ASSERT_TRUE(WaitConnected(1));
        ASSERT_TRUE(m_server->GetSession().WaitForHandshakes(1, 5s));
    }

    std::unique_ptr<IpcServerEnd> m_server;
};

// Over IPC nothing reports the server's loss: the link still counts as connected, every send
// fails after its time-out and is dropped with its line, and once the server is back the next
// payloads go through without a new handshake. The pieces the dead server sent never complete,
// and no reconnect counts as a dead endpoint while the server is away.
TEST_F(ServerRestartTest, IpcServerKilledMidFragmentedTransferThenRestarted) {
    ASSERT_NO_FATAL_FAILURE(StartAgainstIpcServer());
    auto& server = m_server;

    // Half of a viewer payload, then the server dies.
    const auto dying = ViewerPieces("dying", 1);
    ASSERT_GE(server->GetSession().SendRaw(dying[0]), 0);
    ASSERT_GE(server->GetSession().SendRaw(dying[1]), 0);
    // And half of one of the host's: its first pieces reach the server, which then goes.
    const std::string large = Tagged("large-out", 600000);
    ASSERT_EQ(Send(large), static_cast<int>(large.size()));
    ASSERT_TRUE(server->GetSession().WaitForFrames(2, 5s));
    m_log.Mark();
    server.reset();
    // nanomsg notices the closed pipe on its own worker thread; a send before that is accepted
    // into the dead pipe and lost without any report, so give it time to notice.
    std::this_thread::sleep_for(500ms);

    // While it is away the host's payloads are accepted, and each is dropped with its line. The
    // large one (session 1) has either left in full before the server went or lost its rest.
    const std::vector<std::string> whileAway = {Tagged("away-0"), Tagged("away-1", 200000),
                                                Tagged("away-2")};
    for (const std::string& payload : whileAway) {
        ASSERT_EQ(Send(payload), static_cast<int>(payload.size()));
    }
    const auto dropLines = [this] {
        return m_log.Count("Base send user_data failed") + m_log.Count("Fragment send fail sid=");
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto expectedDrops = [&] {
        return whileAway.size() + m_log.Count("Fragment send fail sid=1 ");
    };
    while (dropLines() < expectedDrops() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(dropLines(), expectedDrops());

    server = std::make_unique<IpcServerEnd>(m_address, Options(kFlags));
    ASSERT_TRUE(server->Bind());
    for (const std::string& piece : ViewerPieces("fresh", 2)) {
        ASSERT_GE(server->GetSession().SendRaw(piece), 0);
    }
    ASSERT_GE(server->GetSession().SendUserData(Tagged("plain-after-restart"), true), 0);
    const std::vector<std::string> afterReturn = {Tagged("back-0"), Tagged("back-1", 300000),
                                                  Tagged("back-2")};
    for (const std::string& payload : afterReturn) {
        ASSERT_EQ(Send(payload), static_cast<int>(payload.size()));
    }
    ASSERT_TRUE(server->GetSession().WaitForPayloads(afterReturn.size(), 10s));
    std::this_thread::sleep_for(200ms);  // nothing more may follow

    const auto sent = server->GetSession().Payloads();
    EXPECT_THAT(CountTags(sent),
                (std::map<std::string, int>{{"back-0", 1}, {"back-1", 1}, {"back-2", 1}}));
    EXPECT_THAT(server->GetSession().Faults(), IsEmpty());
    EXPECT_EQ(server->GetSession().HandshakeCount(), 0u);

    ASSERT_TRUE(WaitPayloads(2));
    std::this_thread::sleep_for(200ms);
    const auto delivered = Delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_TRUE(delivered[0].data == Tagged("fresh", 4000));
    EXPECT_EQ(delivered[1].data, Tagged("plain-after-restart"));
    EXPECT_THAT(
        m_recorder.Read<std::vector<int>>([](const Recorder& r) { return r.m_disconnected; }),
        IsEmpty());
    EXPECT_EQ(m_recorder.Read<int>([](const Recorder& r) { return r.m_connected; }), 1);
    EXPECT_EQ(m_log.Count("torvin_ipc endpoint dead"), 0u);
}

// A restarted server starts its session ids afresh. The pieces of the dead server's payload under
// the same id are dropped before the new connection's first piece is joined.
TEST_F(ServerRestartTest, IpcRestartedServerReusingASessionIdGetsNothingOfTheDeadOnesPieces) {
    ASSERT_NO_FATAL_FAILURE(StartAgainstIpcServer());
    auto& server = m_server;

    const auto dead = Pieces(std::string(30000, 'A'), 1, 10000);
    ASSERT_GE(server->GetSession().SendRaw(dead[0]), 0);
    ASSERT_GE(server->GetSession().SendRaw(dead[1]), 0);
    // Both pieces leave the dying server within milliseconds; a close before they have would
    // lose them.
    std::this_thread::sleep_for(300ms);
    server.reset();
    std::this_thread::sleep_for(300ms);

    server = std::make_unique<IpcServerEnd>(m_address, Options(kFlags));
    ASSERT_TRUE(server->Bind());
    for (const std::string& piece : Pieces(std::string(30000, 'B'), 1, 10000)) {
        ASSERT_GE(server->GetSession().SendRaw(piece), 0);
    }
    ASSERT_TRUE(WaitPayloads(1));
    std::this_thread::sleep_for(200ms);
    const auto delivered = Delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].data == std::string(30000, 'B'))
        << delivered[0].data.size() << " bytes, "
        << std::count(delivered[0].data.begin(), delivered[0].data.end(), 'A') << " of them A";
    EXPECT_EQ(m_log.Count("FragReasm connection closed, drop open_sessions=1 "), 1u);
    EXPECT_THAT(
        m_recorder.Read<std::vector<int>>([](const Recorder& r) { return r.m_disconnected; }),
        IsEmpty());
}

// One message above the link's largest receive size makes nanomsg drop the pipe and break every
// later pipe of that socket at once, the restarted server's too. The module notices the endpoint
// that no longer connects, reports the link lost, opens a new socket and shakes hands again.
TEST_F(ServerRestartTest, IpcLinkKilledByAnOversizedMessageIsReopenedAndShakesHandsAgain) {
    Load();
    IpcServerEnd server(m_address, Options(kCapabilityDataChannel));
    ASSERT_TRUE(server.Bind());
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(WaitConnected(1));
    ASSERT_TRUE(server.GetSession().WaitForHandshakes(1, 5s));

    ASSERT_GE(server.GetSession().SendRaw(std::string(10 * 1024 * 1024 + 1, 'x')), 0);
    ASSERT_TRUE(m_log.WaitFor("torvin_ipc endpoint dead", 15s));
    ASSERT_TRUE(WaitConnected(2));
    EXPECT_EQ(server.GetSession().HandshakeCount(), 2u);
    EXPECT_THAT(
        m_recorder.Read<std::vector<int>>([](const Recorder& r) { return r.m_disconnected; }),
        ElementsAre(0));

    // Both ways again.
    ASSERT_EQ(Send(Tagged("out-after")), static_cast<int>(Tagged("out-after").size()));
    ASSERT_GE(server.GetSession().SendUserData(Tagged("in-after"), true), 0);
    ASSERT_TRUE(server.GetSession().WaitForPayloads(1, 5s));
    ASSERT_TRUE(WaitPayloads(1));
    EXPECT_EQ(server.GetSession().Payloads()[0].data, Tagged("out-after"));
    EXPECT_EQ(Delivered()[0].data, Tagged("in-after"));
    EXPECT_EQ(m_log.Count("torvin_ipc endpoint dead"), 1u);
}

// Over WebSocket the loss is reported (reason 0) and the module reconnects after 1, 2, 4 ...
// seconds, each failed attempt reported again; the new connection gets a new handshake, sends
// are refused while the link is down, and everything queued after the return arrives.
TEST_F(ServerRestartTest, WebSocketServerKilledAndRestartedReconnectsOnSchedule) {
    Load();
    WebSocketServerEnd server(Options(kFlags));
    ASSERT_TRUE(server.Start());
    SetEnv("TORVIN_ENV_DATACHANNEL_WS_PORT", std::to_string(server.Port()));
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(WaitConnected(1));

    const auto dying = ViewerPieces("dying", 1);
    ASSERT_GE(server.GetSession().SendRaw(dying[0]), 0);
    ASSERT_GE(server.GetSession().SendRaw(dying[1]), 0);
    std::this_thread::sleep_for(100ms);
    server.Stop();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_recorder.WaitFor([](const Recorder& r) { return r.m_disconnected.size() >= 1; }));

    // Refused at the door while the link is down.
    EXPECT_EQ(Send(Tagged("refused")), -1);

    // Away for 3.5 s: attempts at about 1 s and 3 s fail, the one at about 7 s succeeds.
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(
        m_recorder.Read<std::size_t>([](const Recorder& r) { return r.m_disconnected.size(); }),
        3u);
    ASSERT_TRUE(server.Start(server.Port()));
    ASSERT_TRUE(WaitConnected(2, 15s));
    const double back =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    EXPECT_GT(back, 5.5);
    EXPECT_LT(back, 9.5);
    EXPECT_EQ(server.GetSession().HandshakeCount(), 2u);
    EXPECT_THAT(
        m_recorder.Read<std::vector<int>>([](const Recorder& r) { return r.m_disconnected; }),
        ElementsAre(0, 0, 0));

    const std::vector<std::string> afterReturn = {Tagged("back-0"), Tagged("back-1", 300000),
                                                  Tagged("back-2")};
    for (const std::string& payload : afterReturn) {
        ASSERT_EQ(Send(payload), static_cast<int>(payload.size()));
    }
    // The new connection's server starts its session ids afresh: the dead connection's open
    // session under the same id was dropped when the close was reported.
    for (const std::string& piece : ViewerPieces("fresh", 1)) {
        ASSERT_GE(server.GetSession().SendRaw(piece), 0);
    }
    ASSERT_TRUE(server.GetSession().WaitForPayloads(afterReturn.size(), 10s));
    ASSERT_TRUE(WaitPayloads(1));
    std::this_thread::sleep_for(200ms);

    EXPECT_THAT(CountTags(server.GetSession().Payloads()),
                (std::map<std::string, int>{{"back-0", 1}, {"back-1", 1}, {"back-2", 1}}));
    EXPECT_THAT(server.GetSession().Faults(), IsEmpty());
    const auto delivered = Delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_TRUE(delivered[0].data == Tagged("fresh", 4000));
    EXPECT_EQ(m_log.Count("FragReasm connection closed, drop open_sessions=1 "), 1u);
}

}  // namespace
}  // namespace FaultTest
