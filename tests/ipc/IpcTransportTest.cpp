// The IPC transport against the streaming server's IPC end bound in the test.

#include "AppInputSchema.pb.h"
#include "DataChannelIpcTransport.h"
#include "IpcServerEnd.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace Torvin {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;
using TestServer::IpcServerEnd;
using TorvinTest::LogCapture;
using TorvinTest::TempDir;
using TorvinTest::WaitUntil;

// Counts the transport callbacks and keeps the received messages.
class TransportEvents {
public:
    // The callbacks keep a pointer to this object, so it must outlive the transport. Attach before
    // Connect, or an early event is missed.
    void Attach(DataChannelTransportBase& transport) {
        transport.m_onConnected = [this] { ++connected; };
        transport.m_onDisconnected = [this] { ++disconnected; };
        transport.m_onMessage = [this](const char* data, std::size_t size, bool binary) {
            // Callbacks arrive on another thread while the test thread polls Messages(), so both
            // take the lock.
            std::lock_guard<std::mutex> lock(mutex);
            messages.emplace_back(std::string(data, size), binary);
        };
    }
    std::vector<std::pair<std::string, bool>> Messages() const {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

    std::atomic<int> connected{0};
    std::atomic<int> disconnected{0};
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, bool>> messages;
};

class IpcTransportTest : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture log;
    TransportEvents events;
};

TEST_F(IpcTransportTest, TheTaskIdBecomesTheAddressUnlessItBeginsWithTheLowerCasePrefix) {
    struct Case {
        std::string taskId;
        std::string address;
    };
    for (const Case& c : {Case{"abc", "ipc://abc"}, Case{"ipc://abc", "ipc://abc"},
                          Case{"IPC://abc", "ipc://IPC://abc"}}) {
        SCOPED_TRACE(c.taskId);
        const std::size_t before = log.Count("DataChannelIpcTransport connect addr:" + c.address);
        DataChannelIpcTransport transport(c.taskId);
        ASSERT_TRUE(transport.Connect());
        EXPECT_EQ(log.Count("DataChannelIpcTransport connect addr:" + c.address), before + 1);
    }
}

TEST_F(IpcTransportTest, ConnectsWithoutServerAndReportsConnectedOnlyOnceTheServerBinds) {
    const std::string path = dir.File("task");
    auto transport = std::make_unique<DataChannelIpcTransport>(path);
    events.Attach(*transport);
    ASSERT_TRUE(transport->Connect());
    EXPECT_FALSE(transport->IsConnected());
    // A second Connect only reports the link's state.
    EXPECT_FALSE(transport->Connect());
    EXPECT_EQ(log.Count("DataChannelIpcTransport connect addr:ipc://" + path), 1u);
    // A pause without a server gives a wrongly early callback the time to show itself; the count
    // must still be zero.
    std::this_thread::sleep_for(250ms);
    EXPECT_EQ(events.connected.load(), 0);

    IpcServerEnd server("ipc://" + path);
    ASSERT_TRUE(server.Bind());
    ASSERT_TRUE(WaitUntil([&] { return events.connected.load() == 1; }));
    EXPECT_TRUE(transport->IsConnected());
    EXPECT_TRUE(transport->Connect());

    // Whatever the server sends is handed up unchanged, always as binary.
    server.GetSession().SendUserData("text", false);
    server.GetSession().SendRaw("\x01not a frame");
    ASSERT_TRUE(WaitUntil([&] { return events.Messages().size() == 2; }));
    // Nine bytes: the lead byte 0x02, two bytes announcing 6 more, two announcing 4, then the
    // text. The false binary flag takes no bytes in the message; the true in the pair below comes
    // from the transport.
    std::string userData("\x02\x22\x06\x0A\x04text", 9);
    EXPECT_THAT(events.Messages(),
                ElementsAre(Pair(userData, true), Pair("\x01not a frame", true)));

    // Deleting a connected transport reports the close once, before the destructor returns.
    transport.reset();
    EXPECT_EQ(events.disconnected.load(), 1);
    EXPECT_EQ(events.connected.load(), 1);
}

TEST_F(IpcTransportTest, PayloadsQueuedBeforeTheServerExistsArriveInOrderOnceItBinds) {
    const std::string address = "ipc://" + dir.File("queued");
    DataChannelIpcTransport transport(address);
    ASSERT_TRUE(transport.Connect());
    // The 70000-byte payload stands between short ones so that a large message that overtakes or
    // is overtaken shows up in the order. No fragment strategy is set here, so it must arrive
    // whole.
    const std::vector<std::string> sent = {"one", "two", std::string(70000, 'x'), "four"};
    for (const std::string& payload : sent) {
        transport.EnqueueUserData(payload, payload == "two", false, 0);
    }
    // Leaves the queue time to meet an absent server; without the pause the bind could come first
    // and the test would prove less.
    std::this_thread::sleep_for(100ms);

    IpcServerEnd server(address);
    ASSERT_TRUE(server.Bind());
    ASSERT_TRUE(server.GetSession().WaitForPayloads(sent.size(), 5s));
    const auto payloads = server.GetSession().Payloads();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(payloads[i].data, sent[i]);
        EXPECT_EQ(payloads[i].binary, sent[i] == "two");
        EXPECT_FALSE(payloads[i].fragmented);
    }
    EXPECT_TRUE(server.GetSession().Frames().front().bytes.empty());  // the probe came first
}

TEST_F(IpcTransportTest, AFragmentedPayloadArrivesAsPiecesTheServerJoinsBackToTheEnvelope) {
    const std::string address = "ipc://" + dir.File("fragments");
    IpcServerEnd server(address);
    ASSERT_TRUE(server.Bind());
    DataChannelIpcTransport transport(address);
    transport.m_fragmentStrategy = FragmentStrategy::UserDataFragment;
    ASSERT_TRUE(transport.Connect());

    std::string big(1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The pattern repeats every 251 bytes, which does not divide the piece size of 65535, so
        // pieces joined in the wrong order give different bytes.
        big[i] = static_cast<char>(i * 131 % 251);
    }
    transport.EnqueueUserData(big, true, false, 0);
    transport.EnqueueUserData(std::string(65536, 't'), false, false, 0);
    ASSERT_TRUE(server.GetSession().WaitForPayloads(2, 10s));
    EXPECT_THAT(server.GetSession().Faults(), ::testing::IsEmpty());

    const auto payloads = server.GetSession().Payloads();
    // What is cut into pieces is the serialized envelope around the data, not the data itself, so
    // the expected bytes are built the same way.
    Quintaris::AppNotification envelope;
    envelope.mutable_app_dc_msg()->set_type(Quintaris::BIN);
    envelope.mutable_app_dc_msg()->set_data(big);
    const std::string expected = envelope.SerializeAsString();
    EXPECT_TRUE(payloads[0].fragmented);
    EXPECT_EQ(payloads[0].sid, 1u);
    EXPECT_TRUE(payloads[0].binary);
    // Division rounded up. The data alone is 1048576 bytes, 16 more than 16 full pieces of 65535,
    // so with the envelope's few extra bytes the result is 17.
    EXPECT_EQ(payloads[0].pieces, (expected.size() + 65534) / 65535);
    EXPECT_TRUE(payloads[0].data == expected);  // 1 MiB: no dump of the bytes on failure

    EXPECT_TRUE(payloads[1].fragmented);
    EXPECT_EQ(payloads[1].sid, 2u);
    EXPECT_FALSE(payloads[1].binary);
}

// Opens the id counter to the test, which needs no connection for it. SetCounter puts the counter
// right at the wrap instead of counting through 2^32 ids.
class CounterAtTransport : public DataChannelIpcTransport {
public:
    using DataChannelIpcTransport::DataChannelIpcTransport;
    using DataChannelIpcTransport::NextSessionId;
    void SetCounter(std::uint32_t value) { m_nextSessionId = value; }
};

TEST_F(IpcTransportTest, SessionIdsNeverBecomeZeroAcrossTheWrap) {
    CounterAtTransport transport("unused");
    EXPECT_EQ(transport.NextSessionId(), 1u);
    EXPECT_EQ(transport.NextSessionId(), 2u);
    transport.SetCounter(std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(transport.NextSessionId(), std::numeric_limits<std::uint32_t>::max());
    // The counter holds the id to hand out next: 4294967295 is returned as it is, the increment
    // overflows to 0, and 0 is skipped in favour of 1.
    EXPECT_EQ(transport.NextSessionId(), 1u);
    EXPECT_EQ(transport.NextSessionId(), 2u);
}

// nanomsg would abort the process on such a path; Connect refuses it instead.
TEST_F(IpcTransportTest, ATaskIdTooLongForAUnixSocketAddressFailsConnect) {
    DataChannelIpcTransport transport(std::string(200, 't'));
    events.Attach(transport);
    EXPECT_FALSE(transport.Connect());
    EXPECT_FALSE(transport.IsConnected());
    EXPECT_EQ(transport.SendRaw("\x02", 1, true, true, false), -1);
    EXPECT_EQ(transport.SendFragmented("x", 1, true), 0u);
    // Nothing was kept: a later Connect tries again, and fails again.
    EXPECT_FALSE(transport.Connect());
    // Two tries, two lines: the address is logged before it is refused. Where the first Connect
    // succeeded, as in the test with the late server, a second call adds no such line.
    EXPECT_EQ(log.Count("DataChannelIpcTransport connect addr:ipc://" + std::string(200, 't')), 2u);
    EXPECT_EQ(events.connected.load() + events.disconnected.load(), 0);
}

}  // namespace
}  // namespace Torvin
