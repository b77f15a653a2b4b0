// A hundred start and stop cycles while eight host threads send. Start and stop must not overlap
// another call of the module's interface, so the host keeps them apart from its sends with a
// lock of its own; between them the senders run at full speed.

#include "FaultFixture.h"
#include "IpcServerEnd.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <shared_mutex>

namespace FaultTest {
namespace {

using ::testing::HasSubstr;
using Torvin::TestServer::IpcServerEnd;

constexpr int kSenders = 8;
constexpr int kCycles = 100;
constexpr int kFinalPerSender = 50;

std::string Name(int sender, int sequence) {
    return std::to_string(sender) + "-" + std::to_string(sequence);
}

using StartStopCycleTest = FaultFixture;

TEST_F(StartStopCycleTest, HundredCyclesWhileEightHostThreadsSend) {
    Load();
    SetEnv("TORVIN_ENV_DATACHANNEL_FRAGMENT_SIZE", "4096");
    IpcServerEnd server(m_address, Options(kCapabilityDataChannel | kCapabilityFragment));
    ASSERT_TRUE(server.Bind());
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(WaitConnected(1));

    std::shared_mutex hostLock;  // shared: a send; exclusive: a start or a stop
    std::atomic<bool> cycling{true};
    std::vector<std::set<int>> accepted(kSenders);
    std::vector<int> finalFirst(kSenders, -1);
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            int sequence = 0;
            const auto sendOne = [&] {
                // Small ones and ones past the fragment size.
                const std::string payload =
                    Tagged(Name(s, sequence), sequence % 3 == 0 ? 9000 : 100);
                std::shared_lock<std::shared_mutex> lock(hostLock);
                if (Send(payload) == static_cast<int>(payload.size())) {
                    accepted[s].insert(sequence);
                }
                ++sequence;
            };
            while (cycling) {
                sendOne();
                std::this_thread::yield();
            }
            finalFirst[s] = sequence;
            for (int i = 0; i < kFinalPerSender; ++i) {
                sendOne();
            }
        });
    }

    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        std::this_thread::sleep_for(2ms);
        {
            std::unique_lock<std::shared_mutex> lock(hostLock);
            m_api.stop();
        }
        std::this_thread::sleep_for(1ms);
        {
            std::unique_lock<std::shared_mutex> lock(hostLock);
            ASSERT_EQ(Start(), 0);
        }
        ASSERT_TRUE(WaitConnected(cycle + 1)) << "cycle " << cycle;
    }
    cycling = false;
    for (auto& sender : senders) {
        sender.join();
    }

    // Payloads accepted and still queued at a stop are dropped with their transport at the next
    // start; every other accepted payload arrives, once, in its sender's order. After the last
    // start nothing is dropped.
    std::size_t finalAccepted = 0;
    for (int s = 0; s < kSenders; ++s) {
        for (int i = 0; i < kFinalPerSender; ++i) {
            EXPECT_EQ(accepted[s].count(finalFirst[s] + i), 1u) << Name(s, finalFirst[s] + i);
        }
        finalAccepted += kFinalPerSender;
    }
    const auto allFinalArrived = [&] {
        std::size_t arrived = 0;
        for (const auto& [tag, count] : CountTags(server.GetSession().Payloads())) {
            const int s = std::stoi(tag.substr(0, tag.find('-')));
            arrived += std::stoi(tag.substr(tag.find('-') + 1)) >= finalFirst[s] ? count : 0;
        }
        return arrived >= finalAccepted;
    };
    ASSERT_TRUE(TorvinTest::WaitUntil(allFinalArrived, 30s));
    std::this_thread::sleep_for(200ms);

    std::vector<int> last(kSenders, -1);
    std::size_t arrived = 0;
    for (const auto& payload : server.GetSession().Payloads()) {
        const std::string tag = TagOf(payload.data);
        const int s = std::stoi(tag.substr(0, tag.find('-')));
        const int sequence = std::stoi(tag.substr(tag.find('-') + 1));
        EXPECT_EQ(accepted[s].count(sequence), 1u) << "never accepted: " << tag;
        EXPECT_GT(sequence, last[s]) << "out of order or twice: " << tag;
        last[s] = sequence;
        ++arrived;
    }
    for (int s = 0; s < kSenders; ++s) {
        EXPECT_EQ(last[s], finalFirst[s] + kFinalPerSender - 1) << "sender " << s;
    }
    // A link ended by a start discards the pieces still buffered in it, and each transport
    // counts its session ids from 1: the server may see an unfinished session begin again, and
    // nothing else.
    for (const std::string& fault : server.GetSession().Faults()) {
        EXPECT_THAT(fault, HasSubstr("restarts an unfinished session"));
    }
    EXPECT_EQ(server.GetSession().HandshakeCount(), static_cast<std::size_t>(kCycles + 1));
    // Each start ended the previous link, which reported its close.
    EXPECT_EQ(
        m_recorder.Read<std::size_t>([](const Recorder& r) { return r.m_disconnected.size(); }),
        static_cast<std::size_t>(kCycles));
    std::printf(
        "accepted %zu payloads, %zu arrived\n",
        [&] {
            std::size_t n = 0;
            for (const auto& a : accepted)
                n += a.size();
            return n;
        }(),
        arrived);
}

}  // namespace
}  // namespace FaultTest
