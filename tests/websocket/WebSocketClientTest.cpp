#include "RawWebSocketPeer.h"
#include "WebSocketClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace Torvin::Test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records what the client's callbacks report, for waiting on from the test's thread.
struct ClientEvents {
    std::mutex mutex;
    std::condition_variable changed;
    int opens = 0;
    int closes = 0;
    std::vector<std::pair<std::string, WebSocketOpcode>> messages;

    void Attach(WebSocketClient& client) {
        client.onopen = [this] { Bump(opens); };
        client.onclose = [this] { Bump(closes); };
        client.onmessage = [this](const char* data, std::size_t size, WebSocketOpcode opcode) {
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(std::string(data, size), opcode);
            changed.notify_all();
        };
    }
    void Bump(int& counter) {
        std::lock_guard<std::mutex> lock(mutex);
        ++counter;
        changed.notify_all();
    }
    bool WaitFor(const int& counter, int atLeast, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return counter >= atLeast; });
    }
    bool WaitForMessages(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return messages.size() >= count; });
    }
    int Closes() {
        std::lock_guard<std::mutex> lock(mutex);
        return closes;
    }
};

std::string Url(int port, const std::string& pathAndQuery = "/datachannel") {
    return "ws://127.0.0.1:" + std::to_string(port) + pathAndQuery;
}

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i * 7 + 3);
    }
    return bytes;
}

class WebSocketClientTest : public ::testing::Test {
protected:
    // Opens the client against the raw peer and waits until both ends see the connection.
    void Connect(const std::string& afterUpgrade = {}) {
        events.Attach(client);
        client.setWriteAbortCheck([this] { return abortWrites.load(); });
        ASSERT_EQ(client.open(Url(peer.Port(), "/datachannel?taskid=a%20b")), 0);
        ASSERT_TRUE(peer.Accept(5s, afterUpgrade));
        ASSERT_TRUE(events.WaitFor(events.opens, 1, 5s));
    }

    RawWebSocketPeer peer;
    ClientEvents events;
    std::atomic<bool> abortWrites{false};
    WebSocketClient client;
};

TEST_F(WebSocketClientTest, UpgradeRequestCarriesPathAndQueryUnchanged) {
    Connect();
    EXPECT_EQ(peer.Request().rfind("GET /datachannel?taskid=a%20b HTTP/1.1\r\n", 0), 0u)
        << peer.Request();
    EXPECT_TRUE(client.isConnected());
}

TEST_F(WebSocketClientTest, SendSplitsAt65535AndMasksEveryFrame) {
    Connect();
    struct Case {
        std::size_t size;
        WebSocketOpcode opcode;
        bool fin;
        std::vector<std::pair<std::size_t, std::uint8_t>> frames;  // payload size, opcode
        bool lastFin;
    };
    const Case cases[] = {
        {10, WebSocketOpcode::Text, true, {{10, 1}}, true},
        {65535, WebSocketOpcode::Binary, true, {{65535, 2}}, true},
        {65536, WebSocketOpcode::Binary, true, {{65535, 2}, {1, 0}}, true},
        {140000, WebSocketOpcode::Binary, false, {{65535, 2}, {65535, 0}, {8930, 0}}, false},
        {0, WebSocketOpcode::Continuation, true, {{0, 0}}, true},
    };
    const auto channel = client.channel();
    ASSERT_TRUE(channel);
    for (const Case& c : cases) {
        const std::string data = Pattern(c.size);
        // Sent from another thread while this one reads, so that no socket buffer has to hold it.
        auto sent = std::async(std::launch::async, [&] {
            return channel->send(data.data(), static_cast<int>(data.size()), c.opcode, c.fin);
        });
        std::vector<RawFrame> frames;
        while (frames.size() < c.frames.size()) {
            auto frame = peer.ReadFrame(5s);
            if (!frame) {
                abortWrites = true;  // lets a write stuck on a failed read end
                break;
            }
            frames.push_back(std::move(*frame));
        }
        ASSERT_EQ(sent.get(), static_cast<int>(c.size));
        ASSERT_EQ(frames.size(), c.frames.size()) << "size " << c.size;
        std::string joined;
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const RawFrame* frame = &frames[i];
            EXPECT_EQ(frame->payload.size(), c.frames[i].first) << "size " << c.size;
            EXPECT_EQ(frame->opcode, c.frames[i].second) << "size " << c.size;
            EXPECT_EQ(frame->fin, i + 1 == c.frames.size() && c.lastFin) << "size " << c.size;
            EXPECT_TRUE(frame->masked);
            joined += frame->payload;
        }
        EXPECT_EQ(joined, data) << "size " << c.size;
    }
}

TEST_F(WebSocketClientTest, WriteCompleteRunsOnTheSendingThreadAfterTheWrite) {
    // Close frames complete writes too, until the client is gone: the state outlives it.
    auto ranOn = std::make_shared<std::thread::id>();
    auto completeSeen = std::make_shared<bool>(false);
    client.onWriteComplete = [ranOn,
                              completeSeen](const std::shared_ptr<WebSocketChannel>& channel) {
        *ranOn = std::this_thread::get_id();
        *completeSeen = channel->isWriteComplete();
    };
    Connect();
    const std::string data = Pattern(1000);
    ASSERT_EQ(client.channel()->send(data.data(), 1000), 1000);
    EXPECT_EQ(*ranOn, std::this_thread::get_id());
    EXPECT_TRUE(*completeSeen);
}

TEST_F(WebSocketClientTest, JoinsFramesIntoOneMessageAndAnswersPingsInBetween) {
    Connect();
    ASSERT_TRUE(peer.SendFrame(0x1, false, "hel"));
    ASSERT_TRUE(peer.SendFrame(0x9, true, "pp"));
    ASSERT_TRUE(peer.SendFrame(0x0, false, "lo "));
    ASSERT_TRUE(peer.SendFrame(0x0, true, "world"));
    ASSERT_TRUE(peer.SendFrame(0x2, true, std::string("\0\x01", 2)));
    ASSERT_TRUE(events.WaitForMessages(2, 5s));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_EQ(events.messages[0].first, "hello world");
        EXPECT_EQ(events.messages[0].second, WebSocketOpcode::Text);
        EXPECT_EQ(events.messages[1].first, std::string("\0\x01", 2));
        EXPECT_EQ(events.messages[1].second, WebSocketOpcode::Binary);
    }
    const auto pong = peer.ReadFrame(5s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 0xA);
    EXPECT_EQ(pong->payload, "pp");
    EXPECT_TRUE(pong->masked);
}

TEST_F(WebSocketClientTest, DeliversAFrameSentTogetherWithTheUpgradeAnswer) {
    Connect(RawWebSocketPeer::EncodeFrame(0x2, true, "early"));
    ASSERT_TRUE(events.WaitForMessages(1, 5s));
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.messages[0].first, "early");
}

TEST_F(WebSocketClientTest, MessageAboveTheBoundClosesTheConnectionUndelivered) {
    client.setMaxMessageSize(1000);
    Connect();
    ASSERT_TRUE(peer.SendFrame(0x2, true, Pattern(1000)));  // exactly the bound: delivered
    ASSERT_TRUE(events.WaitForMessages(1, 5s));
    ASSERT_TRUE(peer.SendFrame(0x2, false, Pattern(600)));
    ASSERT_TRUE(peer.SendFrame(0x0, true, Pattern(600)));
    const auto close = peer.ReadFrame(5s);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, 0x8);
    EXPECT_EQ(close->payload, std::string("\x03\xF1", 2));  // 1009
    EXPECT_TRUE(peer.WaitForClose(5s));
    ASSERT_TRUE(events.WaitFor(events.closes, 1, 5s));
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.messages.size(), 1u);
}

TEST_F(WebSocketClientTest, ProtocolViolationsCloseTheConnection) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"continuation without a message", {RawWebSocketPeer::EncodeFrame(0x0, true, "x")}},
        {"new message inside a message",
         {RawWebSocketPeer::EncodeFrame(0x2, false, "x"),
          RawWebSocketPeer::EncodeFrame(0x2, true, "y")}},
        {"reserved opcode", {RawWebSocketPeer::EncodeFrame(0x3, true, "x")}},
    };
    events.Attach(client);
    ASSERT_EQ(client.open(Url(peer.Port())), 0);
    int expectedCloses = 0;
    for (const auto& [name, frames] : cases) {
        WebSocketReconnectSetting fast{50, 50, 0, 0, 0xFFFFFFFFu, 0};
        client.setReconnect(&fast);
        ASSERT_TRUE(peer.Accept(5s)) << name;
        for (const auto& frame : frames) {
            ASSERT_TRUE(peer.SendBytes(frame)) << name;
        }
        const auto answer = peer.ReadFrame(5s);
        ASSERT_TRUE(answer) << name;
        EXPECT_EQ(answer->opcode, 0x8) << name;
        EXPECT_EQ(answer->payload, std::string("\x03\xEA", 2)) << name;  // 1002
        ASSERT_TRUE(events.WaitFor(events.closes, ++expectedCloses, 5s)) << name;
    }
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_TRUE(events.messages.empty());
}

TEST_F(WebSocketClientTest, PingsAtTheSetInterval) {
    client.setPingInterval(100);
    Connect();
    const auto start = Clock::now();
    int pings = 0;
    while (Clock::now() - start < 1s) {
        const auto frame = peer.ReadFrame(500ms);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->opcode, 0x9);
        EXPECT_TRUE(frame->masked);
        ++pings;
    }
    // About ten in a second; a loaded machine may delay some.
    EXPECT_GE(pings, 5);
    EXPECT_LE(pings, 12);
}

TEST_F(WebSocketClientTest, CloseSendsACloseFrameAndReportsOnce) {
    Connect();
    client.close();
    const auto frame = peer.ReadFrame(5s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, 0x8);
    EXPECT_EQ(frame->payload, std::string("\x03\xE8", 2));  // 1000
    ASSERT_TRUE(events.WaitFor(events.closes, 1, 5s));
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.channel());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(events.Closes(), 1);
}

TEST_F(WebSocketClientTest, ReopensAfterClose) {
    Connect();
    client.close();
    ASSERT_TRUE(events.WaitFor(events.closes, 1, 5s));
    ASSERT_EQ(client.open(Url(peer.Port())), 0);
    ASSERT_TRUE(peer.Accept(5s));
    ASSERT_TRUE(events.WaitFor(events.opens, 2, 5s));
    EXPECT_EQ(client.open(Url(peer.Port())), -2);  // one connection at a time
}

TEST(WebSocketClientOpen, RejectsUrlsThatAreNotWebSocketUrls) {
    WebSocketClient client;
    for (const char* url : {"", "http://127.0.0.1:1/x", "ws://", "not a url at all"}) {
        EXPECT_EQ(client.open(url), -1) << url;
    }
}

TEST(WebSocketClientOpen, NoServerReportsOneCloseAndNoOpen) {
    int port = 0;
    {
        RawWebSocketPeer unused;  // a port that was free a moment ago and now has no listener
        port = unused.Port();
    }
    ClientEvents events;
    WebSocketClient client;
    events.Attach(client);
    ASSERT_EQ(client.open(Url(port)), 0);
    ASSERT_TRUE(events.WaitFor(events.closes, 1, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events.Closes(), 1);
    EXPECT_EQ(events.opens, 0);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(WebSocketClientTest, ArmedReconnectionConnectsAgainAfterTheServerDrops) {
    events.Attach(client);
    const WebSocketReconnectSetting setting{100, 400, 0, 2, 0xFFFFFFFFu, 0};
    client.onopen = [&] {
        client.setReconnect(&setting);
        events.Bump(events.opens);
    };
    ASSERT_EQ(client.open(Url(peer.Port())), 0);
    for (int connection = 1; connection <= 3; ++connection) {
        ASSERT_TRUE(peer.Accept(5s));
        ASSERT_TRUE(events.WaitFor(events.opens, connection, 5s));
        peer.DropConnection();
        ASSERT_TRUE(events.WaitFor(events.closes, connection, 5s));
    }
}

TEST(WebSocketReconnectSetting, DelaysFollowThePolicyWithinTheBounds) {
    struct Case {
        WebSocketReconnectSetting setting;
        std::vector<std::uint32_t> delays;  // then no retry is left, when the list is short
        bool exhausted;
    };
    const Case cases[] = {
        {{1000, 10000, 0, 2, 0xFFFFFFFFu, 0}, {1000, 2000, 4000, 8000, 10000, 10000}, false},
        {{500, 2000, 0, 1, 0xFFFFFFFFu, 0}, {500, 1000, 1500, 2000, 2000}, false},
        {{300, 1000, 0, 0, 3, 0}, {300, 300, 300}, true},
        {{100, 1000, 0, 3, 0, 0}, {}, true},
    };
    for (const Case& c : cases) {
        WebSocketReconnectSetting setting = c.setting;
        std::vector<std::uint32_t> delays;
        std::uint32_t delay = 0;
        while (delays.size() < c.delays.size() && setting.NextDelay(delay)) {
            delays.push_back(delay);
        }
        EXPECT_EQ(delays, c.delays) << "policy " << c.setting.delayPolicy;
        if (c.exhausted) {
            EXPECT_FALSE(setting.NextDelay(delay)) << "policy " << c.setting.delayPolicy;
        }
    }
}

TEST(WebSocketClientWrite, AbortCheckEndsAWriteThatCannotComplete) {
    RawWebSocketPeer peer(4096);
    ClientEvents events;
    WebSocketClient client;
    events.Attach(client);
    std::atomic<bool> abort{false};
    client.setWriteAbortCheck([&] { return abort.load(); });
    ASSERT_EQ(client.open(Url(peer.Port())), 0);
    ASSERT_TRUE(peer.Accept(5s));
    ASSERT_TRUE(events.WaitFor(events.opens, 1, 5s));

    // The peer never reads: far more than both socket buffers can hold.
    const std::string data = Pattern(64 * 1024 * 1024);
    auto channel = client.channel();
    auto write = std::async(std::launch::async, [&] {
        return channel->send(data.data(), static_cast<int>(data.size()));
    });
    ASSERT_EQ(write.wait_for(300ms), std::future_status::timeout);
    const auto stoppedAt = Clock::now();
    abort = true;
    ASSERT_EQ(write.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(write.get(), WebSocketChannel::kWriteAborted);
    EXPECT_LT(Clock::now() - stoppedAt, 1s);
    // Half a frame went out, so the connection cannot go on.
    ASSERT_TRUE(events.WaitFor(events.closes, 1, 5s));
    EXPECT_FALSE(channel->isConnected());
    EXPECT_EQ(channel->send("x", 1), WebSocketChannel::kNotConnected);
}

TEST(WebSocketClientLog, HookReceivesTheClientsEvents) {
    std::mutex mutex;
    std::vector<std::string> lines;
    WebSocketClient::SetLogHook([&](WebSocketLogLevel, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    {
        RawWebSocketPeer peer;
        ClientEvents events;
        WebSocketClient client;
        events.Attach(client);
        ASSERT_EQ(client.open(Url(peer.Port())), 0);
        ASSERT_TRUE(peer.Accept(5s));
        ASSERT_TRUE(events.WaitFor(events.opens, 1, 5s));
        peer.DropConnection();
        ASSERT_TRUE(events.WaitFor(events.closes, 1, 5s));
    }
    WebSocketClient::SetLogHook(nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    auto has = [&](const std::string& start) {
        for (const auto& line : lines) {
            if (line.rfind(start, 0) == 0) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(has("WebSocket connect 127.0.0.1:"));
    EXPECT_TRUE(has("WebSocket open "));
    EXPECT_TRUE(has("WebSocket closed "));
}

}  // namespace
}  // namespace Torvin::Test
