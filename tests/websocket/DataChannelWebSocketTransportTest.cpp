/*
 * Tests the WebSocket transport over real local connections, against two kinds of peer. A raw peer
 * shows the single frames, so the tests can check where messages are cut and which opcode, end
 * flag and mask each frame has. A full server end shows the behaviour over time: handshakes,
 * reconnect delays and a stop in the middle of a write. The transport's callbacks feed a shared
 * event record, which must be attached before Connect and must outlive the transport. Connect
 * merely starts an attempt, and its outcome arrives through those callbacks.
 */
#include "DataChannelFrame.h"
#include "DataChannelSchema.pb.h"
#include "DataChannelWebSocketTransport.h"
#include "RawWebSocketPeer.h"
#include "WebSocketServerEnd.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace Torvin::Test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the transport reports upward, with the moment of each disconnect.
struct TransportEvents {
    // Guards the counters and lists below, which the callbacks change while the test thread reads
    // them.
    std::mutex mutex;
    std::condition_variable changed;
    int connects = 0;
    std::vector<Clock::time_point> disconnects;
    std::vector<std::pair<std::string, bool>> messages;

    // The callbacks keep a pointer to this object. Fixtures and tests therefore declare the events
    // before the transport, so that they are destroyed after it.
    void Attach(DataChannelTransportBase& transport) {
        transport.m_onConnected = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            ++connects;
            changed.notify_all();
        };
        transport.m_onDisconnected = [this] {
            std::lock_guard<std::mutex> lock(mutex);
            disconnects.push_back(Clock::now());
            changed.notify_all();
        };
        transport.m_onMessage = [this](const char* data, std::size_t size, bool binary) {
            std::lock_guard<std::mutex> lock(mutex);
            // Copies the bytes, so that the record does not depend on the buffer passed to the
            // callback.
            messages.emplace_back(std::string(data, size), binary);
            changed.notify_all();
        };
    }
    // The condition runs with the mutex held, so it has to read the fields directly. Calling
    // Connects or Disconnects from it would lock the same mutex twice. On a timeout the result is
    // the condition's last answer.
    template <typename Done>
    bool WaitUntil(Done done, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }
    bool WaitForConnects(int count, std::chrono::milliseconds timeout) {
        return WaitUntil([&] { return connects >= count; }, timeout);
    }
    bool WaitForDisconnects(std::size_t count, std::chrono::milliseconds timeout) {
        return WaitUntil([&] { return disconnects.size() >= count; }, timeout);
    }
    int Connects() {
        std::lock_guard<std::mutex> lock(mutex);
        return connects;
    }
    std::size_t Disconnects() {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnects.size();
    }
};

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // Gives 1, 14, 27 and so on, cut to one byte. Neighbouring bytes differ, so a missing or
        // doubled byte at a cut shifts the rest and breaks the comparison.
        bytes[i] = static_cast<char>(i * 13 + 1);
    }
    return bytes;
}

TEST(DataChannelWebSocketTransportUrl, TaskIdIsPercentEncodedOutsideTheUnreservedCharacters) {
    // Encoding works on bytes, not characters: the two bytes C3 A9 become two escapes. The zero
    // byte needs the explicit length 3, or the string would end before it. The line break turns
    // into %0D%0A and so cannot begin a new header line in the request.
    const std::pair<std::string, std::string> cases[] = {
        {"t1", "t1"},
        {"Az09-._~", "Az09-._~"},
        {"a b", "a%20b"},
        {"a&x=1", "a%26x%3D1"},
        {"id#frag", "id%23frag"},
        {"50%", "50%25"},
        {"a\r\nX-Injected: 1", "a%0D%0AX-Injected%3A%201"},
        {"a+b/c?", "a%2Bb%2Fc%3F"},
        {std::string("\xC3\xA9\x00", 3), "%C3%A9%00"},
        {"", ""},
    };
    for (const auto& [taskId, encoded] : cases) {
        EXPECT_EQ(DataChannelWebSocketTransport::BuildUrl(8080, taskId),
                  "ws://127.0.0.1:8080/datachannel?taskid=" + encoded)
            << taskId;
    }
}

class WebSocketTransportWireTest : public ::testing::Test {
protected:
    void SetUp() override {
        events.Attach(transport);
        // The peer accepts on this same thread after Connect has returned. True means here that
        // the attempt was started, and the wait for the callback shows that the link is open.
        ASSERT_TRUE(transport.Connect());
        ASSERT_TRUE(peer.Accept(5s));
        ASSERT_TRUE(events.WaitForConnects(1, 5s));
    }

    // Runs `send` on another thread while this one reads `count` frames, so that no socket buffer
    // has to hold what is sent. A send still blocked after the reads is ended by a worker stop.
    template <typename Send>
    std::vector<RawFrame> SendAndRead(Send send, std::size_t count, std::int64_t expectedResult) {
        // The future's destructor also waits for the send to end, so a send that never returned
        // would hang the test. That is why a stop comes before the result is fetched.
        auto sent = std::async(std::launch::async, send);
        std::vector<RawFrame> frames;
        while (frames.size() < count) {
            auto frame = peer.ReadFrame(5s);
            // Ends on the first frame that fails to arrive, so a short sequence costs one timeout
            // instead of one for each missing frame.
            if (!frame) {
                break;
            }
            frames.push_back(std::move(*frame));
        }
        if (sent.wait_for(5s) != std::future_status::ready) {
            transport.StopWorker();
        }
        EXPECT_EQ(static_cast<std::int64_t>(sent.get()), expectedResult);
        // Does not end the test, so callers that index into the frames must assert the count
        // themselves.
        EXPECT_EQ(frames.size(), count);
        return frames;
    }

    // The order of the members matters: the transport is built with the peer's port, and it is
    // destroyed before the events its callbacks write to.
    RawWebSocketPeer peer{4096};
    TransportEvents events;
    DataChannelWebSocketTransport transport{peer.Port(), "task 1&x"};
};

TEST_F(WebSocketTransportWireTest, RequestCarriesTheEncodedTaskId) {
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the request line.
    EXPECT_EQ(peer.Request().rfind("GET /datachannel?taskid=task%201%26x HTTP/1.1\r\n", 0), 0u)
        << peer.Request();
    EXPECT_TRUE(transport.IsConnected());
}

TEST_F(WebSocketTransportWireTest, SendRawCutsOneMessageInto61440ByteFrames) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> frames;
    };
    // An exact multiple such as 3 * 61440 ends with a full frame and no empty one after it. A size
    // of 100000 leaves 100000 - 61440 = 38560 for the second frame.
    const Case cases[] = {
        {1, {1}},
        {61440, {61440}},
        {61441, {61440, 1}},
        {100000, {61440, 38560}},
        {3 * 61440, {61440, 61440, 61440}},
    };
    for (const Case& c : cases) {
        const std::string data = Pattern(c.size);
        // Waiting on the last frame must not change what goes over the wire, so both settings
        // expect the same frames.
        for (const bool waitOnLast : {true, false}) {
            const auto frames = SendAndRead(
                [&] { return transport.SendRaw(data.data(), data.size(), true, true, waitOnLast); },
                c.frames.size(), static_cast<std::int64_t>(c.size));
            ASSERT_EQ(frames.size(), c.frames.size()) << c.size;
            std::string joined;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                EXPECT_EQ(frames[i].payload.size(), c.frames[i]) << c.size << " frame " << i;
                // The first frame alone names the type. Those after it are continuations with
                // opcode 0, and the end flag is set on the last one.
                EXPECT_EQ(frames[i].opcode, i == 0 ? 0x2 : 0x0) << c.size << " frame " << i;
                EXPECT_EQ(frames[i].fin, i + 1 == c.frames.size()) << c.size << " frame " << i;
                EXPECT_TRUE(frames[i].masked);
                joined += frames[i].payload;
            }
            EXPECT_EQ(joined, data) << c.size;
        }
    }
    EXPECT_EQ(transport.SendRaw("x", 0, true, true, true), 0);
}

TEST_F(WebSocketTransportWireTest, QueuedUserPayloadLeavesAsOneBinaryUserDataMessage) {
    // The transport's fragment settings are left as they are here, and the payload stays one
    // user_data message. It is cut into WebSocket frames only.
    ASSERT_GT(transport.EnqueueUserData(Pattern(70000), true, false, 0), 0u);
    const auto first = peer.ReadFrame(5s);
    const auto second = peer.ReadFrame(5s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->opcode, 0x2);
    EXPECT_FALSE(first->fin);
    EXPECT_EQ(first->payload.size(), 61440u);
    EXPECT_EQ(second->opcode, 0x0);
    EXPECT_TRUE(second->fin);
    const std::string frame = first->payload + second->payload;
    Quintaris::datachannel message;
    ASSERT_EQ(frame[0], '\x02');
    // The message starts after the leading byte checked above, so the parse skips one byte and is
    // given one byte less.
    ASSERT_TRUE(message.ParseFromArray(frame.data() + 1, static_cast<int>(frame.size() - 1)));
    ASSERT_TRUE(message.has_user_data());
    EXPECT_EQ(message.user_data().data(), Pattern(70000));
    EXPECT_TRUE(message.user_data().binary());
}

TEST_F(WebSocketTransportWireTest, FullFragmentPieceLeavesAsOneMessageOfTwoFrames) {
    // At this size a full piece plus its message header no longer fits into 65535 bytes. The first
    // piece thus takes two WebSocket frames and the short second piece one, three in total.
    transport.m_fragmentChunk = 65535;
    const std::string payload = Pattern(70000);
    // Two pieces: 65535 bytes of the envelope, then the rest.
    const auto frames =
        SendAndRead([&] { return transport.SendFragmented(payload.data(), payload.size(), true); },
                    3, static_cast<std::int64_t>(payload.size()));
    ASSERT_EQ(frames.size(), 3u);
    // Groups the frames by message. Each end flag opens a new empty group, so one empty group is
    // left at the end and removed. If the last frame had no end flag, its unfinished group would
    // be removed instead and the count below would fail.
    std::vector<std::vector<RawFrame>> messages(1);
    for (const RawFrame& frame : frames) {
        messages.back().push_back(frame);
        if (frame.fin) {
            messages.emplace_back();
        }
    }
    messages.pop_back();
    ASSERT_EQ(messages.size(), 2u);
    // A piece of 65535 bytes makes a frame above 65535 bytes, which the client splits.
    ASSERT_EQ(messages[0].size(), 2u);
    EXPECT_EQ(messages[0][0].opcode, 0x2);
    EXPECT_EQ(messages[0][0].payload.size(), 65535u);
    EXPECT_EQ(messages[0][1].opcode, 0x0);
    ASSERT_EQ(messages[1].size(), 1u);
    EXPECT_EQ(messages[1][0].opcode, 0x2);

    for (std::uint32_t pid = 0; pid < 2; ++pid) {
        std::string frame;
        for (const RawFrame& part : messages[pid]) {
            frame += part.payload;
        }
        Quintaris::datachannel message;
        ASSERT_TRUE(message.ParseFromArray(frame.data() + 1, static_cast<int>(frame.size() - 1)));
        ASSERT_TRUE(message.has_user_data_fragment());
        // Both pieces carry the same sid, while pid counts them from 0 and the second is marked as
        // the last. The send's result is the caller's 70000 bytes, not the larger size of the
        // envelope.
        EXPECT_EQ(message.user_data_fragment().sid(), 1u);
        EXPECT_EQ(message.user_data_fragment().pid(), pid);
        EXPECT_EQ(message.user_data_fragment().is_last(), pid == 1);
        if (pid == 0) {
            EXPECT_EQ(message.user_data_fragment().data().size(), 65535u);
        }
    }
}

TEST_F(WebSocketTransportWireTest, ReceivedMessagesCarryTheirBinaryFlag) {
    ASSERT_TRUE(peer.SendFrame(0x2, true, "bin"));
    // A text message in two frames. The second is a continuation without a type of its own, so the
    // flag has to come from the first, and the parts must arrive as one message.
    ASSERT_TRUE(peer.SendFrame(0x1, false, "te"));
    ASSERT_TRUE(peer.SendFrame(0x0, true, "xt"));
    ASSERT_TRUE(events.WaitUntil([&] { return events.messages.size() >= 2; }, 5s));
    std::lock_guard<std::mutex> lock(events.mutex);
    EXPECT_EQ(events.messages[0], std::make_pair(std::string("bin"), true));
    EXPECT_EQ(events.messages[1], std::make_pair(std::string("text"), false));
}

TEST_F(WebSocketTransportWireTest, StopWorkerEndsAWriteThatCannotCompleteWithMinusTwo) {
    // The peer never reads; the frame is far larger than both socket buffers.
    const std::string data = Pattern(64 * 1024 * 1024);
    auto send = std::async(std::launch::async, [&] {
        return transport.SendFrame(data.data(), static_cast<std::int32_t>(data.size()),
                                   WebSocketOpcode::Binary, true, true);
    });
    // Proves that the write really is stuck before the stop. If it had finished by now, the stop
    // would have nothing to interrupt.
    ASSERT_EQ(send.wait_for(300ms), std::future_status::timeout);
    const auto stopAt = Clock::now();
    transport.StopWorker();
    EXPECT_LT(Clock::now() - stopAt, 1s);
    ASSERT_EQ(send.wait_for(2s), std::future_status::ready);
    // The result -2 marks a write ended by the stop, and the server test below looks for the same
    // number in the log.
    EXPECT_EQ(send.get(), -2);
}

TEST(DataChannelWebSocketTransport, NoServerReportsOneDisconnectAndDoesNotRetry) {
    const RefusingPort refusing;
    TransportEvents events;
    DataChannelWebSocketTransport transport(refusing.Port(), "t1");
    events.Attach(transport);
    // Returns true although nobody listens on the port. The failure is reported later as a
    // disconnect.
    EXPECT_TRUE(transport.Connect());
    ASSERT_TRUE(events.WaitForDisconnects(1, 5s));
    // A retry would come after 1 s.
    std::this_thread::sleep_for(1500ms);
    // Retries follow the loss of a link that was once open. Here none ever was, so the count must
    // stay at one.
    EXPECT_EQ(events.Disconnects(), 1u);
    EXPECT_EQ(events.Connects(), 0);
    EXPECT_FALSE(transport.IsConnected());
}

std::string HandshakeFrame() {
    Quintaris::datachannel message;
    message.mutable_client_handshake()->set_version("3.2.39.0");
    std::string frame;
    WriteDataChannelFrame(message, frame);
    return frame;
}

// The transport against the streaming server's WebSocket end; each open queues a handshake, as
// the client does.
class WebSocketTransportServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(started);
        events.Attach(transport);
        // Keeps the counting callback and runs it after the handshake is queued. Whoever sees the
        // connect count rise can then rely on the handshake being in the queue, on a reconnect
        // too.
        auto counted = transport.m_onConnected;
        transport.m_onConnected = [this, counted] {
            transport.EnqueueSerialized(HandshakeFrame());
            counted();
        };
        ASSERT_TRUE(transport.Connect());
        ASSERT_TRUE(events.WaitForConnects(1, 5s));
        ASSERT_TRUE(server.GetSession().WaitForHandshakes(1, 5s));
    }

    TestServer::WebSocketServerEnd server;
    // Members are initialised in the order they are declared, so the server is running before its
    // port is read for the transport. The result is kept because an assertion cannot be made here.
    // SetUp makes it.
    const bool started = server.Start();  // before the transport, which takes its port
    TransportEvents events;
    DataChannelWebSocketTransport transport{server.Port(), "task id&#%\n"};
};

TEST_F(WebSocketTransportServerTest, ServerDecodesTheTaskIdFromTheQuery) {
    EXPECT_EQ(server.LastTaskId(), "task id&#%\n");
    ASSERT_GT(transport.EnqueueUserData("hello", false, false, 0), 0u);
    ASSERT_TRUE(server.GetSession().WaitForPayloads(1, 5s));
    EXPECT_EQ(server.GetSession().Payloads()[0].data, "hello");
}

TEST_F(WebSocketTransportServerTest, ReconnectsAfterOneTwoAndFourSecondsWithANewHandshake) {
    // Read before the stop, because the transport goes on dialling the same port and the server
    // has to come back there.
    const std::uint16_t port = server.Port();
    server.Stop();
    // The lost connection, then the failed attempts after 1 s and after 2 s more.
    ASSERT_TRUE(events.WaitForDisconnects(3, 10s));
    // The third disconnect comes about 3 s after the loss and the next attempt 4 s later, so the
    // server has that time to be listening again.
    server.Start(port);
    ASSERT_TRUE(events.WaitForConnects(2, 10s));
    const auto reopened = Clock::now();
    ASSERT_TRUE(server.GetSession().WaitForHandshakes(2, 5s));
    EXPECT_EQ(server.ConnectionCount(), 2u);

    std::lock_guard<std::mutex> lock(events.mutex);
    ASSERT_EQ(events.disconnects.size(), 3u);
    const auto gap = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
    };
    // Delays are never shorter than set; a loaded machine may make them longer.
    const std::int64_t gaps[] = {gap(events.disconnects[0], events.disconnects[1]),
                                 gap(events.disconnects[1], events.disconnects[2]),
                                 gap(events.disconnects[2], reopened)};
    // The allowed ranges are 950 to 1900, 1950 to 2900 and 3950 to 4900 ms. They do not overlap,
    // so a delay that failed to double falls outside its range.
    const std::int64_t expected[] = {1000, 2000, 4000};
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(gaps[i], expected[i] - 50) << "retry " << i + 1;
        EXPECT_LE(gaps[i], expected[i] + 900) << "retry " << i + 1;
    }
}

TEST_F(WebSocketTransportServerTest, DroppedConnectionIsReopenedAfterOneSecond) {
    server.DropConnection();
    ASSERT_TRUE(events.WaitForDisconnects(1, 5s));
    const auto droppedAt = Clock::now();
    ASSERT_TRUE(events.WaitForConnects(2, 5s));
    // The moment is taken when this thread wakes, which may be slightly after the delay began,
    // hence 950 ms instead of the full second.
    EXPECT_GE(Clock::now() - droppedAt, 950ms);
    ASSERT_TRUE(server.GetSession().WaitForHandshakes(2, 5s));
    EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST_F(WebSocketTransportServerTest, StopDuringABlockedWriteEndsTheWorkerAndKeepsTheLinkOpen) {
    // The sink keeps the last 64 log records in memory, and the default logger is swapped for the
    // whole process. No assertion that could leave the test stands between the swap and the
    // restore.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
    server.SetReading(false);
    // 16 payloads of 4 MiB make 64 MiB, far more than is taken up while the server does not read.
    for (int i = 0; i < 16; ++i) {
        transport.EnqueueUserData(Pattern(4 * 1024 * 1024), true, false, 0);
    }
    // Long enough for the worker to fill both socket buffers and block in a write.
    std::this_thread::sleep_for(500ms);
    const auto stopAt = Clock::now();
    transport.StopWorker();
    EXPECT_LT(Clock::now() - stopAt, 1s);
    spdlog::set_default_logger(previous);
    bool sawMinusTwo = false;
    for (const auto& line : sink->last_raw()) {
        const std::string text(line.payload.data(), line.payload.size());
        // The space after -2 is part of the prefix, so a result such as -20 does not match.
        sawMinusTwo = sawMinusTwo || text.rfind("Base send user_data failed ret=-2 ", 0) == 0;
    }
    EXPECT_TRUE(sawMinusTwo);

    // The frame cut short is finished, not torn: the server reads on without a protocol error,
    // and its payloads still arrive over the same connection.
    server.SetReading(true);
    // The worker has stopped, but receiving does not depend on it, so a message from the server
    // must still get through.
    ASSERT_GE(server.GetSession().SendUserData("after stop", true), 0);
    // Runs inside WaitUntil with the mutex held, so it reads the list without locking. It looks
    // through all messages because others may have arrived first.
    const auto arrived = [&] {
        for (const auto& [frame, binary] : events.messages) {
            Quintaris::datachannel message;
            if (ReadDataChannelFrame(frame.data(), frame.size(), message) &&
                message.user_data().data() == "after stop") {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(events.WaitUntil(arrived, 5s));
    // Leaves time for a late protocol error to close the link, which would show up in the counts
    // below.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events.Disconnects(), 0u);
    EXPECT_EQ(events.Connects(), 1);
    EXPECT_EQ(server.ConnectionCount(), 1u);
    EXPECT_TRUE(transport.IsConnected());
}

}  // namespace
}  // namespace Torvin::Test
