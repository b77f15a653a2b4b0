// A server that sends garbage, truncated frames, oversized or contradictory fragments and floods
// of audio: the module drops what it must, keeps its memory bounded, and goes on working.

#include "FaultFixture.h"
#include "IpcServerEnd.h"

#include <gmock/gmock.h>

#include <atomic>
#include <fstream>
#include <random>

namespace FaultTest {
namespace {

using ::testing::IsEmpty;
using Torvin::TestServer::IpcServerEnd;

constexpr std::uint32_t kAllFlags =
    kCapabilityDataChannel | kCapabilityAiVoice | kCapabilityFragment;

std::string UserDataFrame(const std::string& data) {
    Quintaris::datachannel message;
    message.mutable_user_data()->set_data(data);
    message.mutable_user_data()->set_binary(true);
    return std::string(1, '\x02') + message.SerializeAsString();
}

Quintaris::audio_slice_packet Slice(std::uint32_t id, std::uint32_t index, const std::string& data,
                                    bool last, bool stream) {
    Quintaris::audio_slice_packet slice;
    slice.set_audio_id(id);
    slice.set_slice_index(index);
    slice.set_data(data);
    slice.set_is_last(last);
    slice.set_stream_mode(stream);
    return slice;
}

std::string SliceFrame(const Quintaris::audio_slice_packet& slice) {
    Quintaris::datachannel message;
    *message.mutable_audio_slice_packet() = slice;
    return std::string(1, '\x02') + message.SerializeAsString();
}

// A line of this process's /proc status, such as VmHWM (the peak resident set), in bytes.
std::size_t StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoul(line.substr(field.size() + 1)) * 1024;  // "<n> kB"
        }
    }
    ADD_FAILURE() << "no " << field << " in /proc/self/status";
    return 0;
}
std::size_t PeakRss() {
    return StatusBytes("VmHWM");
}
// Lowers the peak resident set to what is resident now and returns it, so that a later PeakRss
// shows the growth from here on, whatever the process held before.
std::size_t ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
    return PeakRss();
}

// True, with `message` parsed, when `link` is a frame that the client dispatches.
bool IsFrame(const std::string& link, Quintaris::datachannel& message) {
    return !link.empty() && link[0] == '\x02' &&
           message.ParseFromArray(link.data() + 1, static_cast<int>(link.size() - 1));
}

class BadServerTest : public FaultFixture {
protected:
    void SetUp() override {
        Load();
        m_server = std::make_unique<IpcServerEnd>(m_address, Options(kAllFlags));
        ASSERT_TRUE(m_server->Bind());
        ASSERT_EQ(Start(), 0);
        ASSERT_TRUE(WaitConnected(1));
        ASSERT_EQ(m_api.registerAiVoice(OnAudio, &m_recorder), 0);
    }

    // Sends `link` and counts what it must deliver.
    void SendCounted(const std::string& link) {
        Quintaris::datachannel message;
        if (IsFrame(link, message)) {
            m_expectedPayloads += message.has_user_data() ? 1 : 0;
            m_expectedAudio +=
                message.has_audio_url_packet() || (message.has_audio_slice_packet() &&
                                                   message.audio_slice_packet().stream_mode())
                    ? 1
                    : 0;
        }
        ASSERT_GE(m_server->GetSession().SendRaw(link), 0);
    }

    // The module still answers both ways: a payload each way and a joined fragmented one.
    void ExpectStillWorking() {
        const std::string fragmented = Tagged("fragmented-after", 100000);
        for (const std::string& piece : Pieces(ClientInputHolding(fragmented), 0xABCDEF, 65535)) {
            ASSERT_GE(m_server->GetSession().SendRaw(piece), 0);
        }
        ASSERT_GE(m_server->GetSession().SendUserData(Tagged("plain-after"), true), 0);
        m_expectedPayloads += 2;
        ASSERT_TRUE(WaitPayloads(m_expectedPayloads, 60s));
        std::this_thread::sleep_for(200ms);
        const auto delivered = Delivered();
        ASSERT_EQ(delivered.size(), m_expectedPayloads);
        EXPECT_TRUE(delivered[m_expectedPayloads - 2].data == fragmented);
        EXPECT_EQ(delivered[m_expectedPayloads - 1].data, Tagged("plain-after"));

        const std::string out = Tagged("host-after", 200000);
        ASSERT_EQ(Send(out), static_cast<int>(out.size()));
        ASSERT_TRUE(m_server->GetSession().WaitForPayloads(1, 10s));
        EXPECT_THAT(CountTags(m_server->GetSession().Payloads()),
                    (std::map<std::string, int>{{"host-after", 1}}));
        EXPECT_THAT(
            m_recorder.Read<std::vector<int>>([](const Recorder& r) { return r.m_disconnected; }),
            IsEmpty());
    }

    std::unique_ptr<IpcServerEnd> m_server;
    std::size_t m_expectedPayloads = 0;
    std::size_t m_expectedAudio = 0;
};

TEST_F(BadServerTest, GarbageAndTruncatedFramesAreDroppedAndTheLinkGoesOn) {
    std::mt19937 random(20270101);
    for (int i = 0; i < 3000; ++i) {
        std::string garbage(random() % 300, '\0');
        for (char& byte : garbage) {
            byte = static_cast<char>(random());
        }
        if (i % 2 == 0 && !garbage.empty()) {
            garbage[0] = '\x02';  // a frame's type byte before bytes that rarely parse
        }
        SendCounted(garbage);
    }
    // Every cut of real frames: a user_data, a fragment piece and an audio slice.
    const std::vector<std::string> frames = {
        UserDataFrame(Tagged("cut", 40)),
        PieceFrame(77, 0, 2, 20, "0123456789"),
        SliceFrame(Slice(5, 0, "pcm", true, true)),
    };
    for (const std::string& frame : frames) {
        for (std::size_t length = 0; length < frame.size(); ++length) {
            SendCounted(frame.substr(0, length));
        }
    }
    SendCounted("");
    ExpectStillWorking();
}

TEST_F(BadServerTest, OversizedAndContradictoryFragmentsStayWithinBoundedMemory) {
    const std::size_t before = LiveHeapBytes();
    // Each announces a payload of the largest size in a million pieces; each session holds only
    // the one byte that came, so all of them stay open side by side.
    for (std::uint32_t sid = 1; sid <= 100; ++sid) {
        SendCounted(PieceFrame(sid, 0, 1u << 20, 0x7FFFFFFF, "a"));
    }
    const std::vector<std::string> contradictory = {
        PieceFrame(500, 0, 0xFFFFFFFF, 10, "a"),  // more pieces than bytes
        PieceFrame(501, 0, 1, ~0ull, "a"),        // beyond any payload
        PieceFrame(502, 0, 0, 10, "a"),           // no piece count
        PieceFrame(503, 0, 2, 4, "abc"),          // then more bytes than announced
        PieceFrame(503, 1, 2, 4, "def"),
        PieceFrame(504, 0, 3, 9, std::string("\0ab", 3)),  // then other counts and sizes
        PieceFrame(504, 0, 7, 1000, "zzz"),
        PieceFrame(504, 5, 3, 9, "out"),
        PieceFrame(505, 0, 2, 0, ""),  // nothing to join
    };
    for (const std::string& piece : contradictory) {
        SendCounted(piece);
    }
    // Session 504 still completes from its own pieces, with its first piece's count and size.
    SendCounted(PieceFrame(504, 2, 7, 1000, "ghi"));
    SendCounted(PieceFrame(504, 1, 7, 1000, "def"));
    m_expectedPayloads += 1;
    // Measured under TSan on a loaded machine: well below a second.
    ASSERT_TRUE(WaitPayloads(1, 10s));
    EXPECT_EQ(Delivered()[0].data, std::string("\0abdefghi", 9));

    const std::size_t grown = HeapGrowthSince(before);
    EXPECT_LT(grown, 4u << 20) << "the heap grew by " << grown << " bytes";
    EXPECT_EQ(m_log.Count("FragReasm limit"), 0u);
    ExpectStillWorking();
}

// Peak RSS, not the heap: a table that is allocated and zeroed, however briefly, shows here.
TEST_F(BadServerTest, AnnouncementsOfHugePayloadsCostTheHostNoMemory) {
    const std::size_t before = ResetPeakRss();
    for (std::uint32_t sid = 1; sid <= 2000; ++sid) {
        SendCounted(PieceFrame(sid, 0, 1u << 25, 1u << 25, "a"));
        SendCounted(PieceFrame(100000 + sid, 0, 1u << 20, 0x7FFFFFFF, "a"));
    }
    // The fragmented payload of ExpectStillWorking comes after all of them.
    ExpectStillWorking();
    const std::size_t grown = PeakRss() - before;
    EXPECT_LT(grown, 64u << 20) << "the peak RSS grew by " << grown << " bytes";
}

TEST_F(BadServerTest, AudioFloodsReachTheHostWithoutLossOrUnboundedGrowth) {
    // Counted, not kept, so that the heap shows what the module holds on to.
    static std::atomic<std::size_t> records{0};
    static std::atomic<std::size_t> bytes{0};
    ASSERT_EQ(m_api.registerAiVoice(
                  [](const vq_aivoice_data* record, void*) {
                      bytes += record->data_len;
                      ++records;
                  },
                  nullptr),
              0);
    const std::size_t before = LiveHeapBytes();
    const std::string slice(16384, 's');
    for (std::uint32_t i = 0; i < 4000; ++i) {
        SendCounted(SliceFrame(Slice(1, i, slice, i == 3999, true)));
    }
    for (std::uint32_t i = 0; i < 1000; ++i) {
        ASSERT_GE(
            m_server->GetSession().SendAudioUrl(i, "https://127.0.0.1/" + std::to_string(i), "nlg"),
            0);
        ++m_expectedAudio;
    }
    // Wholes that never get their last slice, each given up when the next id begins.
    for (std::uint32_t id = 10; id < 400; ++id) {
        SendCounted(SliceFrame(Slice(id, 0, slice, false, false)));
    }
    ASSERT_TRUE(TorvinTest::WaitUntil([this] { return records >= m_expectedAudio; }, 60s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(records.load(), m_expectedAudio);
    EXPECT_EQ(bytes.load(), 4000u * slice.size());
    // 70 MB went through; what stays is the worker's 4 MiB buffer for joining wholes.
    const std::size_t grown = HeapGrowthSince(before);
    EXPECT_LT(grown, 16u << 20) << "the heap grew by " << grown << " bytes";
    ExpectStillWorking();
}

}  // namespace
}  // namespace FaultTest
