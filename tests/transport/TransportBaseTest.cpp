/*
 * Drives a transport whose sends are recorded and checks what its worker thread makes of the
 * queue: the bytes that leave, their order, and when items wait, are dropped or stay behind.
 * Payloads enter through the two enqueue calls on the tests' own threads, the worker started by
 * Connect takes them in turn, and what it sends can be read back as SentFrame records. Connect
 * starts the worker while ReportConnected marks the link as up, so their order decides which state
 * the worker meets. Sending happens on another thread, so the tests wait for frames or log lines
 * before they inspect them.
 */
#include "DataChannelFrame.h"
#include "RecordingTransport.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

using Torvin::FragmentStrategy;
using TorvinTest::LogCapture;
using TorvinTest::RecordingTransport;
using TorvinTest::SentFrame;

namespace {

// A failed parse is reported as a non-fatal expectation, so the caller still gets a message and
// its own checks run on whatever was read.
Quintaris::datachannel Decode(const SentFrame& frame) {
    Quintaris::datachannel message;
    EXPECT_TRUE(Torvin::ReadDataChannelFrame(frame.bytes.data(), frame.bytes.size(), message));
    return message;
}

// Takes int because a value such as 0xFF does not fit a signed char and would be a narrowing error
// in a list of char. The cast keeps the low eight bits.
std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int value : values) {
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

// Its 13 bytes are the size the tests expect back from EnqueueSerialized and in the log lines
// about serialized items.
const std::string kHandshakeFrame =
    Bytes({0x02, 0x0A, 0x0A, 0x0A, 0x08, 0x33, 0x2E, 0x32, 0x2E, 0x33, 0x39, 0x2E, 0x30});

}  // namespace

TEST(TransportBaseTest, EmptyPayloadsAreRefusedAndOthersReturnTheirSize) {
    RecordingTransport transport;
    EXPECT_EQ(transport.EnqueueUserData("", false, false, 0), 0u);
    EXPECT_EQ(transport.EnqueueSerialized(""), 0u);
    EXPECT_EQ(transport.EnqueueUserData("abcd", false, false, 0), 4u);
    EXPECT_EQ(transport.EnqueueSerialized(kHandshakeFrame), 13u);

    // Both accepted items were queued before a worker existed. With the link already up, the
    // worker can send them as soon as Connect starts it.
    transport.ReportConnected();
    transport.Connect();
    ASSERT_TRUE(transport.WaitForFrames(2));
    transport.StopWorker();
    // The worker has been stopped, so the count can no longer change while it is compared.
    EXPECT_EQ(transport.Frames().size(), 2u);
}

TEST(TransportBaseTest, FramesLeaveByteForByte) {
    struct Case {
        const char* name;
        bool serialized;
        std::string payload;
        bool binary;
        bool exApi;
        std::int32_t router;
        std::string frame;
        bool waitOnLast;
    };
    // In the "router 5" frame, 0x0B is the length of the inner message: 5 bytes for the text
    // field, then three fields of 2 bytes each, 11 in total. Router 0 is left out of the frame,
    // which brings the length down to 9. Router -1 travels as an unsigned 32-bit varint of five
    // bytes, so the length becomes 5 + 2 + 2 + 6 = 15.
    const std::vector<Case> cases = {
        {"ready frame", true, kHandshakeFrame, true, false, 0, kHandshakeFrame, false},
        {"text", false, "abc", false, false, 0,
         Bytes({0x02, 0x22, 0x05, 0x0A, 0x03, 'a', 'b', 'c'}), true},
        {"router 5", false, "abc", true, true, 5,
         Bytes({0x02, 0x22, 0x0B, 0x0A, 0x03, 'a', 'b', 'c', 0x10, 0x01, 0x18, 0x01, 0x20, 0x05}),
         true},
        {"router 0", false, "abc", true, true, 0,
         Bytes({0x02, 0x22, 0x09, 0x0A, 0x03, 'a', 'b', 'c', 0x10, 0x01, 0x18, 0x01}), true},
        {"router -1", false, "abc", true, true, -1,
         Bytes({0x02, 0x22, 0x0F, 0x0A, 0x03, 'a', 'b', 'c', 0x10, 0x01, 0x18, 0x01, 0x20, 0xFF,
                0xFF, 0xFF, 0xFF, 0x0F}),
         true},
    };
    RecordingTransport transport;
    transport.ReportConnected();
    transport.Connect();
    // All cases go through one transport in a row, so frame i belongs to case i only as long as
    // the queue keeps its order and each payload makes one frame.
    for (const Case& c : cases) {
        if (c.serialized) {
            transport.EnqueueSerialized(c.payload);
        } else {
            transport.EnqueueUserData(c.payload, c.binary, c.exApi, c.router);
        }
    }
    ASSERT_TRUE(transport.WaitForFrames(cases.size()));
    const std::vector<SentFrame> frames = transport.Frames();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(frames[i].bytes, cases[i].frame);
        EXPECT_TRUE(frames[i].binaryOpcode);
        EXPECT_TRUE(frames[i].finOnLast);
        // User data asks to wait on its last frame and an already serialized frame does not. This
        // is the one send option that differs between the two kinds of item.
        EXPECT_EQ(frames[i].waitOnLast, cases[i].waitOnLast);
    }
}

TEST(TransportBaseTest, ItemsQueuedBeforeTheFirstConnectionLeaveInOrderOnceItIsUp) {
    RecordingTransport transport;
    // The worker starts while no link has ever been reported, so it has to hold the items. After a
    // lost link it drops them instead, as the next test shows.
    transport.Connect();
    transport.EnqueueUserData("one", false, false, 0);
    transport.EnqueueSerialized(kHandshakeFrame);
    transport.EnqueueUserData("three", true, false, 0);
    // The worker keeps putting the head back while it polls; give it many rounds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Queued after the worker has had time to take and return the head many times. If the head
    // were put back at the tail, "one" would no longer come first below.
    transport.EnqueueUserData("four", false, false, 0);
    EXPECT_TRUE(transport.Frames().empty());

    transport.ReportConnected();
    ASSERT_TRUE(transport.WaitForFrames(4));
    const std::vector<SentFrame> frames = transport.Frames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(Decode(frames[0]).user_data().data(), "one");
    EXPECT_EQ(frames[1].bytes, kHandshakeFrame);
    EXPECT_EQ(Decode(frames[2]).user_data().data(), "three");
    EXPECT_TRUE(Decode(frames[2]).user_data().binary());
    EXPECT_EQ(Decode(frames[3]).user_data().data(), "four");
}

TEST(TransportBaseTest, ItemsTakenWhileALostLinkIsDownAreDroppedWithAWarning) {
    LogCapture log;
    RecordingTransport transport;
    transport.ReportConnected();
    transport.Connect();
    transport.EnqueueUserData("before", false, false, 0);
    // Makes sure "before" has left while the link was up. Otherwise the worker might take it after
    // LoseLink and drop it, and the frame counts below would be off.
    ASSERT_TRUE(transport.WaitForFrames(1));

    transport.LoseLink();
    transport.EnqueueUserData("lost1", false, false, 0);
    transport.EnqueueSerialized(kHandshakeFrame);
    // Both warnings must appear before the link is reported up again, or the worker could take the
    // items late and send them. The sizes are those of the queued payloads: 5 for "lost1" and 13
    // for the handshake frame.
    ASSERT_TRUE(log.WaitFor("Transport not connected, drop pending message size=5", 1));
    ASSERT_TRUE(log.WaitFor("Transport not connected, drop pending message size=13", 1));

    transport.ReportConnected();
    transport.EnqueueUserData("after", false, false, 0);
    ASSERT_TRUE(transport.WaitForFrames(2));
    const std::vector<SentFrame> frames = transport.Frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(Decode(frames[1]).user_data().data(), "after");

    const auto warning = log.Find("Transport not connected, drop pending message size=5");
    // Indexing the first match is allowed because the wait above has already seen this line.
    EXPECT_EQ(warning[0].level, spdlog::level::warn);
    EXPECT_EQ(warning[0].function, "Torvin::DataChannelTransportBase::WorkerLoop");
}

TEST(TransportBaseTest, FragmentationDependsOnStrategyThresholdAndRouter) {
    struct Case {
        const char* name;
        FragmentStrategy strategy;
        std::size_t size;
        bool exApi;
        bool fragmented;
        std::string line;  // expected debug line beside "Worker evaluate", empty for none
    };
    // The comparison includes the threshold itself: 65536 bytes are fragmented, 65535 are not. The
    // last two cases are over the threshold but never reach the size decision, so neither a
    // "decide" nor a "skip" line is expected for them.
    const std::vector<Case> cases = {
        {"at threshold", FragmentStrategy::UserDataFragment, 65536, false, true,
         "Base decide fragment size=65536 threshold=65536 chunk=65536 (>=)"},
        {"below threshold", FragmentStrategy::UserDataFragment, 65535, false, false,
         "Base skip fragment size=65535 < threshold=65536 chunk=65536"},
        {"strategy none", FragmentStrategy::None, 70000, false, false, ""},
        {"router send", FragmentStrategy::UserDataFragment, 70000, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the line counts separate. It is declared before the
        // transport, so it is destroyed after it.
        LogCapture log;
        RecordingTransport transport;
        // Set before Connect, so that no worker is running yet when the strategy changes.
        transport.m_fragmentStrategy = c.strategy;
        transport.ReportConnected();
        transport.Connect();
        transport.EnqueueUserData(std::string(c.size, 'x'), true, c.exApi, 7);
        transport.EnqueueSerialized(kHandshakeFrame);  // marks the end of the payload's frames
        // The number of frames is what the test wants to find out, so it cannot wait for a count.
        // The handshake was queued last, and once it has been recorded the payload's frames are
        // there too.
        ASSERT_TRUE(transport.WaitForFrameBytes(kHandshakeFrame));
        std::vector<SentFrame> frames = transport.Frames();
        ASSERT_EQ(frames.back().bytes, kHandshakeFrame);
        frames.pop_back();

        const std::string evaluate =
            "Worker evaluate raw size=" + std::to_string(c.size) +
            " ex_api=" + (c.exApi ? "true" : "false") +
            " strategy=" + std::to_string(static_cast<int>(c.strategy)) +
            " threshold=65536 chunk=65536 doFragment=" + (c.fragmented ? "true" : "false");
        EXPECT_EQ(log.Find(evaluate).size(), 1u);
        EXPECT_EQ(log.HasLineStartingWith("Base decide fragment"), c.fragmented);
        // True for "below threshold" alone, the one case that names a line and is not fragmented.
        EXPECT_EQ(log.HasLineStartingWith("Base skip fragment"), !c.line.empty() && !c.fragmented);
        if (!c.line.empty()) {
            EXPECT_EQ(log.Find(c.line).size(), 1u);
        }

        if (c.fragmented) {
            ASSERT_EQ(frames.size(), 2u);  // the wrapped 65536 bytes exceed one piece
            for (const SentFrame& frame : frames) {
                EXPECT_EQ(Decode(frame).payload_case(), Quintaris::datachannel::kUserDataFragment);
            }
        } else {
            ASSERT_EQ(frames.size(), 1u);
            const Quintaris::datachannel message = Decode(frames[0]);
            const Quintaris::user_data& data = message.user_data();
            EXPECT_EQ(data.data().size(), c.size);
            // The router value 7 is passed in each case, but it reaches the message only for a
            // router send. Otherwise the field stays unset and reads as 0.
            EXPECT_EQ(data.has_router(), c.exApi);
            EXPECT_EQ(data.router(), c.exApi ? 7u : 0u);
        }
    }
}

TEST(TransportBaseTest, FailedSendsAreLoggedAndTheWorkerGoesOn) {
    LogCapture log;
    RecordingTransport transport;
    transport.SetSendResult(-5);
    transport.ReportConnected();
    transport.Connect();
    transport.EnqueueUserData("abc", false, false, 0);
    transport.EnqueueSerialized(kHandshakeFrame);
    ASSERT_TRUE(transport.WaitForFrames(2));
    // The worker handles items in order, so once the second failure is logged the first one must
    // be there as well and needs no wait.
    ASSERT_TRUE(log.WaitFor("Base send serialized failed ret=-5 size=13", 1));
    // Size 8 is that of the whole frame, not of the payload: "abc" takes 3 bytes, and the leading
    // byte, two tags and two lengths add 5.
    const auto failed = log.Find("Base send user_data failed ret=-5 size=8");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, spdlog::level::err);
}

TEST(TransportBaseTest, StopWorkerLeavesQueuedItemsUnsent) {
    RecordingTransport transport;
    transport.ReportConnected();
    // Set before Connect, so that the first send is certain to be held and the other three items
    // stay in the queue behind it.
    transport.HoldSends(true);
    transport.Connect();
    for (int i = 0; i < 4; ++i) {
        transport.EnqueueUserData("item" + std::to_string(i), false, false, 0);
    }
    ASSERT_TRUE(transport.WaitForSendsStarted(1));

    // StopWorker waits for the worker, which is stuck in the held send, so calling it on this
    // thread would block before the send could be released.
    std::thread stopper([&] { transport.StopWorker(); });
    // The send may be released only after the stop has been requested. Released earlier, the
    // worker could go on to "item1" before it noticed the stop.
    while (transport.WorkerRunning()) {
        std::this_thread::yield();
    }
    transport.HoldSends(false);  // lets the send in progress finish; the worker then ends
    stopper.join();
    transport.StopWorker();  // a second stop is harmless

    const std::vector<SentFrame> frames = transport.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(Decode(frames[0]).user_data().data(), "item0");
}

TEST(TransportBaseTest, StopWorkerEndsAWorkerWaitingForTheFirstConnection) {
    RecordingTransport transport;
    transport.Connect();
    transport.EnqueueUserData("kept", false, false, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    transport.StopWorker();
    // The link comes up with no worker running, so the item has to stay queued. The pause gives a
    // worker that wrongly survived the time to send it.
    transport.ReportConnected();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(transport.Frames().empty());

    transport.Connect();  // a new worker finds the item still queued
    ASSERT_TRUE(transport.WaitForFrames(1));
    EXPECT_EQ(Decode(transport.Frames()[0]).user_data().data(), "kept");
}

TEST(TransportBaseTest, ConcurrentProducersEachItemLeavesOnceInItsThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kItemsPerThread = 500;
    RecordingTransport transport;
    transport.ReportConnected();
    transport.Connect();

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop goes on changing t while the producers run.
        producers.emplace_back([&transport, t] {
            for (int i = 0; i < kItemsPerThread; ++i) {
                transport.EnqueueUserData(std::to_string(t) + ":" + std::to_string(i), false, false,
                                          0);
            }
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    ASSERT_TRUE(transport.WaitForFrames(kThreads * kItemsPerThread));
    transport.StopWorker();

    const std::vector<SentFrame> frames = transport.Frames();
    ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kItemsPerThread));
    // Holds the index expected next from each thread, starting at 0. A payload such as "3:17" must
    // arrive when the entry for thread 3 is 17, so a lost, repeated or reordered item shows up as
    // a mismatch. Items of different threads may interleave freely.
    std::map<int, int> nextOfThread;
    for (const SentFrame& frame : frames) {
        const std::string data = Decode(frame).user_data().data();
        const std::size_t colon = data.find(':');
        const int thread = std::stoi(data.substr(0, colon));
        const int index = std::stoi(data.substr(colon + 1));
        EXPECT_EQ(index, nextOfThread[thread]) << "thread " << thread;
        nextOfThread[thread] = index + 1;
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(nextOfThread[t], kItemsPerThread);
    }
}
