#include "RawWebSocketPeer.h"
#include "WebSocketClient.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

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

// Reconnects 50 ms after every close, without limit, so that a test can drop connections quickly.
WebSocketReconnectSetting FastReconnect() {
    WebSocketReconnectSetting fast;
    fast.minDelay = 50;
    fast.maxDelay = 50;
    fast.delayPolicy = 0;
    fast.maxRetryCount = WebSocketReconnectSetting::kUnlimitedRetries;
    return fast;
}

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
    ASSERT_TRUE(peer.SendFrame(0x0, false, ""));  // empty and not final: valid, not a close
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
    EXPECT_EQ(events.Closes(), 0);
    EXPECT_TRUE(client.isConnected());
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
        const WebSocketReconnectSetting fast = FastReconnect();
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

TEST_F(WebSocketClientTest, MessagesUpToTheModulesFrameLimitArriveAndLongerClaimsCloseAtOnce) {
    Connect();
    // 64 MiB in frames of 1 MiB: well above any fixed receive bound, delivered whole.
    const std::string large = Pattern(64 * 1024 * 1024);
    constexpr std::size_t kFrame = 1024 * 1024;
    for (std::size_t at = 0; at < large.size(); at += kFrame) {
        ASSERT_TRUE(peer.SendFrame(at == 0 ? 0x2 : 0x0, at + kFrame >= large.size(),
                                   large.substr(at, kFrame)));
    }
    ASSERT_TRUE(events.WaitForMessages(1, 30s));
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        EXPECT_TRUE(events.messages[0].first == large);
        events.messages.clear();
    }
    EXPECT_EQ(events.Closes(), 0);

    // A header alone claiming more than a frame can be closes before any payload arrives.
    const std::pair<const char*, std::uint64_t> claims[] = {
        {"2^63", std::uint64_t{1} << 63},
        {"one byte past the type byte and 2^31-1", (std::uint64_t{1} << 31) + 1},
    };
    const WebSocketReconnectSetting fast = FastReconnect();
    client.setReconnect(&fast);
    int closes = 0;
    for (const auto& [name, claim] : claims) {
        if (closes > 0) {
            ASSERT_TRUE(peer.Accept(5s)) << name;
        }
        std::string header("\x82\x7F", 2);
        for (int shift = 56; shift >= 0; shift -= 8) {
            header += static_cast<char>((claim >> shift) & 0xFF);
        }
        ASSERT_TRUE(peer.SendBytes(header)) << name;
        const auto close = peer.ReadFrame(5s);
        ASSERT_TRUE(close) << name;
        EXPECT_EQ(close->opcode, 0x8) << name;
        EXPECT_EQ(close->payload, std::string("\x03\xF1", 2)) << name;  // 1009
        ASSERT_TRUE(events.WaitFor(events.closes, ++closes, 5s)) << name;
    }
}

TEST_F(WebSocketClientTest, PeerStallingInsideAFrameIsDroppedAtTheFrameDeadlineWhilePingsGoOn) {
    client.setPingInterval(100);
    client.setFrameTimeout(600);
    Connect();
    // A frame of 20 bytes whose payload trickles in one byte every 100 ms: never idle for long,
    // but never whole within the deadline either.
    ASSERT_TRUE(peer.SendBytes(std::string("\x82\x14", 2)));
    const auto begun = Clock::now();
    int pings = 0;
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
        peer.SendBytes("x");
        const auto until = Clock::now() + 100ms;
        while (Clock::now() < until) {
            const auto frame = peer.ReadFrame(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now() + 1ms));
            if (!frame) {
                break;
            }
            pings += frame->opcode == 0x9 ? 1 : 0;
        }
        closed = events.Closes() > 0;
    }
    ASSERT_TRUE(events.WaitFor(events.closes, 1, 5s));
    const auto lasted = Clock::now() - begun;
    EXPECT_GE(lasted, 550ms);
    EXPECT_LT(lasted, 1900ms);  // the whole frame would have taken 2 s
    EXPECT_GE(pings, 2);        // about six; a loaded machine may delay some
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_TRUE(events.messages.empty());
}

TEST_F(WebSocketClientTest, CallbacksThatThrowAreContainedAndTheConnectionGoesOn) {
    events.Attach(client);
    std::atomic<int> writesCompleted{0};
    const WebSocketReconnectSetting fast = FastReconnect();
    client.onopen = [&] {
        client.setReconnect(&fast);
        events.Bump(events.opens);
        throw std::runtime_error("open handler");
    };
    client.onmessage = [&](const char* data, std::size_t size, WebSocketOpcode opcode) {
        {
            std::lock_guard<std::mutex> lock(events.mutex);
            events.messages.emplace_back(std::string(data, size), opcode);
            events.changed.notify_all();
        }
        throw std::runtime_error("message handler");
    };
    client.onclose = [&] {
        events.Bump(events.closes);
        throw 42;  // not even an exception class
    };
    client.onWriteComplete = [&](const std::shared_ptr<WebSocketChannel>&) {
        ++writesCompleted;
        throw std::runtime_error("write-complete handler");
    };
    ASSERT_EQ(client.open(Url(peer.Port())), 0);
    ASSERT_TRUE(peer.Accept(5s));
    ASSERT_TRUE(events.WaitFor(events.opens, 1, 5s));

    ASSERT_TRUE(peer.SendFrame(0x2, true, "one"));
    ASSERT_TRUE(peer.SendFrame(0x2, true, "two"));
    ASSERT_TRUE(events.WaitForMessages(2, 5s));
    EXPECT_EQ(client.channel()->send("up", 2), 2);
    EXPECT_GE(writesCompleted.load(), 1);
    const auto frame = peer.ReadFrame(5s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "up");
    EXPECT_EQ(events.Closes(), 0);

    // A throwing close handler does not end the thread: reconnection still follows.
    peer.DropConnection();
    ASSERT_TRUE(events.WaitFor(events.closes, 1, 5s));
    ASSERT_TRUE(peer.Accept(5s));
    ASSERT_TRUE(events.WaitFor(events.opens, 2, 5s));
}

// Interrupts the client's threads with a signal whose handler does not restart system calls.
class SignalStorm {
public:
    SignalStorm() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: every blocking call returns EINTR
        sigaction(SIGUSR1, &action, &m_previous);
    }
    ~SignalStorm() {
        Stop();
        sigaction(SIGUSR1, &m_previous, nullptr);
    }
    void Target(pthread_t thread) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_targets.push_back(thread);
    }
    void Start() {
        m_signaller = std::thread([this] {
            while (!m_stop) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    for (const pthread_t thread : m_targets) {
                        pthread_kill(thread, SIGUSR1);
                    }
                    ++m_rounds;
                }
                std::this_thread::sleep_for(200us);
            }
        });
    }
    void Stop() {
        m_stop = true;
        if (m_signaller.joinable()) {
            m_signaller.join();
        }
    }
    int Rounds() const { return m_rounds; }

private:
    struct sigaction m_previous {};
    std::mutex m_mutex;
    std::vector<pthread_t> m_targets;  // each stays alive until Stop
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_rounds{0};
    std::thread m_signaller;
};

TEST_F(WebSocketClientTest, SignalsOnTheNetworkAndSendingThreadsDropNothing) {
    SignalStorm storm;
    std::atomic<bool> targeted{false};
    events.Attach(client);
    client.onopen = [&] {
        if (!targeted.exchange(true)) {
            storm.Target(pthread_self());
        }
        events.Bump(events.opens);
    };
    client.setPingInterval(20);
    ASSERT_EQ(client.open(Url(peer.Port())), 0);
    ASSERT_TRUE(peer.Accept(5s));
    ASSERT_TRUE(events.WaitFor(events.opens, 1, 5s));
    storm.Start();
    // A reconnection under the signals: the connect and the upgrade wait too.
    const WebSocketReconnectSetting fast = FastReconnect();
    client.setReconnect(&fast);
    peer.DropConnection();
    ASSERT_TRUE(peer.Accept(5s, {}, 100ms));
    ASSERT_TRUE(events.WaitFor(events.opens, 2, 5s));
    ASSERT_EQ(events.Closes(), 1);

    // Both ways at once while the signals fall: the peer sends messages in many small frames,
    // a sender thread writes messages larger than the socket buffers.
    constexpr int kMessages = 40;
    const std::string down = Pattern(200 * 1024);
    const std::string up = Pattern(300 * 1024);
    std::atomic<bool> sent{false};
    std::atomic<bool> released{false};  // the sender's thread must outlive the signals
    std::thread sender([&] {
        storm.Target(pthread_self());
        const auto channel = client.channel();
        for (int i = 0; i < kMessages; ++i) {
            EXPECT_EQ(channel->send(up.data(), static_cast<int>(up.size())),
                      static_cast<int>(up.size()));
        }
        sent = true;
        while (!released) {
            std::this_thread::sleep_for(1ms);
        }
    });
    std::string joined;
    int received = 0;
    auto reader = std::async(std::launch::async, [&] {
        while (received < kMessages) {
            const auto frame = peer.ReadFrame(10s);
            if (!frame) {
                return;
            }
            if (frame->opcode == 0x2 || frame->opcode == 0x0) {
                joined += frame->payload;
                if (joined.size() == up.size()) {
                    EXPECT_TRUE(joined == up) << "message " << received;
                    joined.clear();
                    ++received;
                }
            }
        }
    });
    bool peerSent = true;
    for (int i = 0; i < kMessages && peerSent; ++i) {
        for (std::size_t at = 0; at < down.size() && peerSent; at += 4096) {
            peerSent = peer.SendFrame(at == 0 ? 0x2 : 0x0, at + 4096 >= down.size(),
                                      down.substr(at, 4096));
        }
    }
    const bool allArrived = peerSent && events.WaitForMessages(kMessages, 30s);
    reader.wait();
    storm.Stop();
    released = true;
    sender.join();
    ASSERT_TRUE(peerSent);
    ASSERT_TRUE(allArrived);
    EXPECT_TRUE(sent);
    EXPECT_EQ(received, kMessages);
    EXPECT_GT(storm.Rounds(), 100);
    EXPECT_EQ(events.Closes(), 1);
    std::lock_guard<std::mutex> lock(events.mutex);
    for (const auto& [message, opcode] : events.messages) {
        EXPECT_TRUE(message == down);
    }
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
    const RefusingPort refusing;
    ClientEvents events;
    WebSocketClient client;
    events.Attach(client);
    ASSERT_EQ(client.open(Url(refusing.Port())), 0);
    ASSERT_TRUE(events.WaitFor(events.closes, 1, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events.Closes(), 1);
    EXPECT_EQ(events.opens, 0);
    EXPECT_FALSE(client.isConnected());
}

TEST_F(WebSocketClientTest, ArmedReconnectionConnectsAgainAfterTheServerDrops) {
    events.Attach(client);
    WebSocketReconnectSetting setting;
    setting.minDelay = 100;
    setting.maxDelay = 400;
    setting.delayPolicy = 2;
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
    constexpr std::uint32_t kUnlimited = WebSocketReconnectSetting::kUnlimitedRetries;
    struct Case {
        std::uint32_t minDelay;
        std::uint32_t maxDelay;
        std::uint32_t delayPolicy;
        std::uint32_t maxRetryCount;
        std::vector<std::uint32_t> delays;  // then no retry is left, when the list is short
        bool exhausted;
    };
    const Case cases[] = {
        {1000, 10000, 2, kUnlimited, {1000, 2000, 4000, 8000, 10000, 10000}, false},
        {500, 2000, 1, kUnlimited, {500, 1000, 1500, 2000, 2000}, false},
        {300, 1000, 0, 3, {300, 300, 300}, true},
        {100, 1000, 3, 0, {}, true},
    };
    for (const Case& c : cases) {
        WebSocketReconnectSetting setting;
        setting.minDelay = c.minDelay;
        setting.maxDelay = c.maxDelay;
        setting.delayPolicy = c.delayPolicy;
        setting.maxRetryCount = c.maxRetryCount;
        std::vector<std::uint32_t> delays;
        std::uint32_t delay = 0;
        while (delays.size() < c.delays.size() && setting.NextDelay(delay)) {
            delays.push_back(delay);
        }
        EXPECT_EQ(delays, c.delays) << "policy " << c.delayPolicy;
        if (c.exhausted) {
            EXPECT_FALSE(setting.NextDelay(delay)) << "policy " << c.delayPolicy;
        }
    }
}

TEST(WebSocketClientWrite, AbortedWriteEndsPromptlyAndItsBegunFrameIsFinishedLater) {
    RawWebSocketPeer peer(4096);
    ClientEvents events;
    WebSocketClient client;
    events.Attach(client);
    std::atomic<bool> abort{false};
    client.setWriteAbortCheck([&] { return abort.load(); });
    ASSERT_EQ(client.open(Url(peer.Port())), 0);
    ASSERT_TRUE(peer.Accept(5s));
    ASSERT_TRUE(events.WaitFor(events.opens, 1, 5s));

    // The peer does not read yet: far more than both socket buffers can hold.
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

    // Reading again, the peer gets whole frames only, the one cut short included, each with the
    // bytes it should carry; nothing follows the frame that was cut short.
    std::size_t offset = 0;
    while (auto frame = peer.ReadFrame(1s)) {
        ASSERT_EQ(frame->opcode, offset == 0 ? 0x2 : 0x0);
        ASSERT_EQ(frame->payload.size(), WebSocketChannel::kMaxFramePayload);
        ASSERT_EQ(frame->payload, data.substr(offset, frame->payload.size())) << offset;
        offset += frame->payload.size();
    }
    EXPECT_GT(offset, 0u);
    EXPECT_TRUE(channel->isConnected());
    EXPECT_TRUE(channel->isWriteComplete());
    ASSERT_TRUE(peer.SendFrame(0x2, true, "still here"));
    ASSERT_TRUE(events.WaitForMessages(1, 5s));
    EXPECT_EQ(events.Closes(), 0);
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
