// The IPC link against a real nanomsg PAIR peer bound in the test (the streaming server's IPC end)
// and against nanocat.

#include "IpcServerEnd.h"
#include "Torvin_Ipc.h"
#include "support/LogCapture.h"
#include "support/SignalStorm.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nanomsg/nn.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace Torvin {
namespace {

using namespace std::chrono_literals;
using TestServer::IpcServerEnd;
using TorvinTest::LogCapture;
using TorvinTest::TempDir;
using TorvinTest::WaitUntil;

// What the link reported, in order, from its receive thread.
class LinkEvents {
public:
    void Attach(Torvin_Ipc& link) {
        link.SetCallbacks(
            [this] {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back("connected");
            },
            [this](const char* data, std::uint64_t size) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back("data:" + std::string(data, size));
            },
            [this] {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_events.push_back("disconnected");
            });
    }
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
        return WaitUntil([&] { return Events().size() >= count; }, timeout);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

void SetOption(Torvin_Ipc& link, int option, int value) {
    ASSERT_EQ(nn_setsockopt(link.Socket(), NN_SOL_SOCKET, option, &value, sizeof(value)), 0);
}

// The time-outs the IPC transport gives its link.
void ConfigureTimeouts(Torvin_Ipc& link, int receiveTimeoutMs = 300) {
    SetOption(link, NN_SNDTIMEO, 300);
    SetOption(link, NN_RCVTIMEO, receiveTimeoutMs);
}

bool SocketIsOpen(int socket) {
    int value = 0;
    std::size_t size = sizeof(value);
    return nn_getsockopt(socket, NN_SOL_SOCKET, NN_LINGER, &value, &size) == 0;
}

class IpcLinkTest : public ::testing::Test {
protected:
    std::string Address(const std::string& name = "link") const {
        return "ipc://" + dir.File(name);
    }
    // A link reporting to `events`, with the module's time-outs, connecting to Address().
    static std::unique_ptr<Torvin_Ipc> NewLink(LinkEvents& events, int receiveTimeoutMs = 300) {
        auto link = std::make_unique<Torvin_Ipc>();
        events.Attach(*link);
        ConfigureTimeouts(*link, receiveTimeoutMs);
        return link;
    }
    // A link to `server`, which is bound first, once its connected callback has run.
    std::unique_ptr<Torvin_Ipc> ConnectedLink(IpcServerEnd& server, LinkEvents& events) const {
        EXPECT_TRUE(server.Bind());
        auto link = NewLink(events);
        EXPECT_TRUE(link->Connect(Address()));
        EXPECT_TRUE(events.WaitForCount(1));
        return link;
    }

    TempDir dir;
    LogCapture log;
};

TEST_F(IpcLinkTest, ConnectsWithoutServerAndReportsThePeerOnceItBindsButNotWhenItGoes) {
    LinkEvents events;
    auto link = NewLink(events);
    ASSERT_TRUE(link->Connect(Address()));

    // Several probe intervals pass without a peer: no callback, no line per probe.
    std::this_thread::sleep_for(350ms);
    EXPECT_TRUE(events.Events().empty());
    EXPECT_FALSE(link->IsConnected());
    EXPECT_EQ(link->Send("\x02"), 0);
    EXPECT_EQ(log.Count("Torvin ipc client not connected!"), 1u);
    EXPECT_EQ(log.Lines().size(), 2u);  // "loop running" and the warning

    IpcServerEnd server(Address());
    ASSERT_TRUE(server.Bind());
    ASSERT_TRUE(events.WaitForCount(1));
    EXPECT_TRUE(link->IsConnected());
    EXPECT_EQ(log.Count("torvin_ipc client Connected!"), 1u);

    // Only the probe reached the server, as one empty message, and it is not repeated.
    std::this_thread::sleep_for(350ms);
    const auto frames = server.GetSession().Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].bytes.empty());
    EXPECT_THAT(events.Events(), ::testing::ElementsAre("connected"));

    EXPECT_EQ(link->Send(std::string("\x02\x22\x00", 3)), 3);
    ASSERT_TRUE(server.GetSession().WaitForFrames(2, 5s));
    EXPECT_EQ(server.GetSession().Frames()[1].bytes, std::string("\x02\x22\x00", 3));

    // A server that goes away is not reported: sends fail after the send time-out, once nanomsg
    // has noticed the close (it does so on its own thread, so a send right after may still land).
    server.Close();
    EXPECT_TRUE(WaitUntil([&] { return link->Send("\x02") == -1; }));
    EXPECT_TRUE(link->IsConnected());
    EXPECT_THAT(events.Events(), ::testing::ElementsAre("connected"));

    link.reset();
    EXPECT_THAT(events.Events(), ::testing::ElementsAre("connected", "disconnected"));
}

// An owned message is nanomsg's once sent and freed by the link when it is not: the sanitizer
// builds' leak check and double-free check hold the three outcomes to that.
TEST_F(IpcLinkTest, AnOwnedMessageArrivesUnchangedAndIsFreedWhenItCannotBeSent) {
    const auto owned = [](const std::string& bytes) {
        void* message = Torvin_Ipc::AllocateMessage(bytes.size());
        std::memcpy(message, bytes.data(), bytes.size());
        return Torvin_Ipc::OwnedMessage{message};
    };
    LinkEvents events;
    auto link = std::make_unique<Torvin_Ipc>();
    events.Attach(*link);
    ConfigureTimeouts(*link);
    ASSERT_TRUE(link->Connect(Address()));
    EXPECT_EQ(link->Send(owned("\x02"), 1), 0);

    IpcServerEnd server(Address());
    ASSERT_TRUE(server.Bind());
    ASSERT_TRUE(events.WaitForCount(1));
    const std::string frame("\x02\x22\x03\x0a\x01z", 6);
    EXPECT_EQ(link->Send(owned(frame), frame.size()), 6);
    ASSERT_TRUE(server.GetSession().WaitForFrames(2, 5s));
    EXPECT_EQ(server.GetSession().Frames()[1].bytes, frame);

    server.Close();
    EXPECT_TRUE(WaitUntil([&] { return link->Send(owned("\x02"), 1) == -1; }));
}

TEST_F(IpcLinkTest, DeliversWhatTheServerSentFirstButNoEmptyMessage) {
    IpcServerEnd server(Address());
    ASSERT_TRUE(server.Bind());
    // Both sends wait in the server until the link's end is attached.
    std::thread serverSends([&] {
        server.GetSession().SendRaw("");
        server.GetSession().SendRaw("first");
    });

    LinkEvents events;
    Torvin_Ipc link;
    events.Attach(link);
    ConfigureTimeouts(link);
    ASSERT_TRUE(link.Connect(Address()));
    serverSends.join();
    ASSERT_TRUE(events.WaitForCount(2));
    server.GetSession().SendRaw("second");
    ASSERT_TRUE(events.WaitForCount(3));
    EXPECT_THAT(events.Events(), ::testing::ElementsAre("connected", "data:first", "data:second"));
}

TEST_F(IpcLinkTest, DeletionDuringAReceiveEndsTheWaitAtOnce) {
    IpcServerEnd server(Address());
    ASSERT_TRUE(server.Bind());
    LinkEvents events;
    // A receive that would wait far longer than the deletion may take.
    auto link = NewLink(events, 20000);
    ASSERT_TRUE(link->Connect(Address()));
    ASSERT_TRUE(events.WaitForCount(1));
    std::this_thread::sleep_for(50ms);  // into the receive

    const auto start = std::chrono::steady_clock::now();
    link.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    EXPECT_THAT(events.Events(), ::testing::ElementsAre("connected", "disconnected"));
    const int closed = log.IndexOf("ipc closed!");
    ASSERT_GE(closed, 0);
    EXPECT_EQ(log.Lines()[closed].level, spdlog::level::warn);
    EXPECT_EQ(log.Lines()[closed].function, "Torvin::Torvin_Ipc::run");
    EXPECT_GT(log.IndexOf("Torvin_Ipc loop Stopped!"), closed);
}

// A host whose signal handlers lack SA_RESTART interrupts every wait of the link with EINTR.
TEST_F(IpcLinkTest, SignalsEndNeitherTheLoopNorASendAndTheSendTimeOutHoldsOverall) {
    IpcServerEnd server(Address());
    LinkEvents events;
    auto link = ConnectedLink(server, events);
    ASSERT_FALSE(HasFailure());

    TorvinTest::SignalStorm storm;
    constexpr int kMessages = 200;
    const auto outbound = [](int i) {
        return "out-" + std::to_string(i) + std::string(100000, 'o');
    };
    std::vector<std::string> expected = {"connected"};
    std::thread serverSends([&] {
        for (int i = 0; i < kMessages; ++i) {
            server.GetSession().SendRaw("in-" + std::to_string(i));
        }
    });
    for (int i = 0; i < kMessages; ++i) {
        expected.push_back("data:in-" + std::to_string(i));
        // Large enough that most sends wait for the one before to leave.
        const std::string message = outbound(i);
        if (link->Send(message) != static_cast<int>(message.size())) {
            ADD_FAILURE() << "send " << i << " failed";
            break;
        }
    }
    serverSends.join();
    ASSERT_TRUE(events.WaitForCount(expected.size(), 20s));
    EXPECT_EQ(events.Events(), expected);
    ASSERT_TRUE(server.GetSession().WaitForFrames(kMessages + 1, 20s));
    const auto frames = server.GetSession().Frames();
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_TRUE(frames[i + 1].bytes == outbound(i)) << i;
    }

    // With the server gone a send fails after its 300 ms in all: a time-out that started over at
    // every signal would not pass while the storm lasts.
    server.Close();
    std::chrono::steady_clock::duration failedSendTook{};
    ASSERT_TRUE(WaitUntil([&] {
        const auto start = std::chrono::steady_clock::now();
        const int sent = link->Send("\x02");
        failedSendTook = std::chrono::steady_clock::now() - start;
        return sent == -1;
    }));
    EXPECT_LT(failedSendTook, 2s);
    EXPECT_GE(failedSendTook, 250ms);

    EXPECT_TRUE(link->IsRunning());
    EXPECT_TRUE(link->IsConnected());
    EXPECT_FALSE(log.HasLineStartingWith("nn_recv error"));
    EXPECT_GT(TorvinTest::SignalStorm::Handled(), 100u);
    EXPECT_EQ(events.Events().size(), expected.size());  // no disconnected
}

TEST_F(IpcLinkTest, DeletingALinkWhoseLoopHasEndedCallsNothingMore) {
    IpcServerEnd server(Address());
    LinkEvents events;
    auto link = ConnectedLink(server, events);
    ASSERT_FALSE(HasFailure());

    // The loop ends by itself once its socket is gone under it.
    nn_close(link->Socket());
    ASSERT_TRUE(WaitUntil([&] { return !link->IsRunning(); }));
    ASSERT_TRUE(log.WaitFor("Torvin_Ipc loop Stopped!"));
    EXPECT_EQ(log.Count("ipc closed!"), 1u);
    EXPECT_THAT(events.Events(), ::testing::ElementsAre("connected", "disconnected"));
    EXPECT_FALSE(link->IsConnected());
    EXPECT_EQ(link->Send("\x02"), 0);

    link.reset();
    EXPECT_EQ(events.Events().size(), 2u);
}

// An exception from the owner's handling is the owner's fault; the link logs it and goes on.
TEST_F(IpcLinkTest, AnUpcallThatThrowsIsLoggedAndTheNextMessageStillArrives) {
    for (const std::string thrower : {"connected", "data"}) {
        SCOPED_TRACE(thrower);
        IpcServerEnd server(Address(thrower));
        ASSERT_TRUE(server.Bind());
        std::mutex mutex;
        std::vector<std::string> received;
        auto link = std::make_unique<Torvin_Ipc>();
        link->SetCallbacks(
            [&] {
                if (thrower == "connected") {
                    throw std::runtime_error("host fault");
                }
            },
            [&](const char* data, std::uint64_t size) {
                std::lock_guard<std::mutex> lock(mutex);
                received.emplace_back(data, size);
                if (thrower == "data" && received.size() == 1) {
                    throw std::runtime_error("host fault");
                }
            },
            [] {});
        ConfigureTimeouts(*link);
        ASSERT_TRUE(link->Connect(Address(thrower)));
        ASSERT_TRUE(WaitUntil([&] { return link->IsConnected(); }));
        server.GetSession().SendRaw("first");
        server.GetSession().SendRaw("second");
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return received.size() == 2;
        }));
        EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
        const auto failures = log.Find("Torvin_Ipc " + thrower + " callback failed: host fault");
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].level, spdlog::level::err);
        EXPECT_TRUE(link->IsRunning());
        link.reset();
    }
}

int GetOption(int socket, int option) {
    int value = 0;
    std::size_t size = sizeof(value);
    EXPECT_EQ(nn_getsockopt(socket, NN_SOL_SOCKET, option, &value, &size), 0);
    return value;
}

// After one message above the largest receive size nanomsg breaks every later pipe of the socket;
// the link replaces the socket, keeping its options, and finds the same server again.
TEST_F(IpcLinkTest, AnEndpointThatNoLongerConnectsGetsANewSocketWithTheSameOptions) {
    IpcServerEnd server(Address());
    ASSERT_TRUE(server.Bind());
    LinkEvents events;
    auto link = NewLink(events, 250);
    SetOption(*link, NN_RCVMAXSIZE, 1024);
    SetOption(*link, NN_RCVBUF, 123456);
    const int first = link->Socket();
    ASSERT_TRUE(link->Connect(Address()));
    ASSERT_TRUE(events.WaitForCount(1));

    server.GetSession().SendRaw(std::string(1025, 'x'));
    ASSERT_TRUE(events.WaitForCount(3, 15s));
    EXPECT_THAT(events.Events(), ::testing::ElementsAre("connected", "disconnected", "connected"));
    EXPECT_EQ(log.Count("torvin_ipc endpoint dead: no connection and no reconnect for 1000 ms, "
                        "reopening the socket"),
              1u);
    const int second = link->Socket();
    EXPECT_NE(second, first);
    EXPECT_FALSE(SocketIsOpen(first));
    EXPECT_EQ(GetOption(second, NN_RCVMAXSIZE), 1024);
    EXPECT_EQ(GetOption(second, NN_RCVBUF), 123456);
    EXPECT_EQ(GetOption(second, NN_RCVTIMEO), 250);
    EXPECT_EQ(GetOption(second, NN_SNDTIMEO), 300);

    // The new socket's probe reached the server, and messages pass both ways.
    server.GetSession().SendRaw("after");
    ASSERT_TRUE(events.WaitForCount(4));
    EXPECT_EQ(events.Events()[3], "data:after");
    EXPECT_EQ(link->Send("back"), 4);
    ASSERT_TRUE(WaitUntil([&] {
        const auto frames = server.GetSession().Frames();
        return !frames.empty() && frames.back().bytes == "back";
    }));
}

// The longest path a Unix socket address holds is 107 bytes; nanomsg would abort on a longer one.
TEST_F(IpcLinkTest, APathThatDoesNotFitAUnixSocketAddressFailsConnect) {
    struct Case {
        std::size_t pathLength;
        bool connects;
    };
    for (const Case& c : {Case{107, true}, Case{108, false}, Case{4000, false}}) {
        SCOPED_TRACE(c.pathLength);
        std::string path = dir.File("");
        path.append(c.pathLength - path.size(), 'p');
        LinkEvents events;
        auto link = std::make_unique<Torvin_Ipc>();
        events.Attach(*link);
        const int socket = link->Socket();
        EXPECT_EQ(link->Connect("ipc://" + path), c.connects);
        link.reset();
        EXPECT_TRUE(events.Events().empty());
        EXPECT_FALSE(SocketIsOpen(socket));
    }
    const std::vector<TorvinTest::LogLine> lines = log.Lines();
    const auto errors = std::count_if(lines.begin(), lines.end(), [](const TorvinTest::LogLine& l) {
        return l.level == spdlog::level::err && l.function == "Torvin::Torvin_Ipc::Connect";
    });
    EXPECT_EQ(errors, 2);
    EXPECT_EQ(log.Count("Torvin_Ipc loop running!"), 1u);  // no thread for a refused path
}

// nanocat, an independent PAIR peer, prints every message it receives in hex.
TEST_F(IpcLinkTest, ANanocatPeerReceivesTheProbeAndThenTheFrameUnchanged) {
    const std::string address = Address("nanocat");
    Poco::Pipe output;
    // nanocat ends one second after the last message; `timeout` bounds it should it not.
    Poco::ProcessHandle nanocat = Poco::Process::launch(
        "timeout", {"10", "nanocat", "--pair", "--bind", address, "--hex", "--recv-timeout", "1"},
        nullptr, &output, nullptr);

    LinkEvents events;
    Torvin_Ipc link;
    events.Attach(link);
    ConfigureTimeouts(link);
    ASSERT_TRUE(link.Connect(address));
    ASSERT_TRUE(events.WaitForCount(1));
    const std::string handshake(
        "\x02\x0A\x0A\x0A\x08"
        "3.2.39.0",
        13);
    EXPECT_EQ(link.Send(handshake), 13);

    Poco::PipeInputStream stream(output);
    std::stringstream printed;
    printed << stream.rdbuf();
    EXPECT_EQ(nanocat.wait(), 0);
    EXPECT_EQ(printed.str(),
              "\"\"\n"
              "\"\\x02\\x0a\\x0a\\x0a\\x08\\x33\\x2e\\x32\\x2e\\x33\\x39\\x2e\\x30\"\n");
}

}  // namespace
}  // namespace Torvin
