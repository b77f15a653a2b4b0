#include "DataChannelFragmentHelper.h"
#include "FragmentTestSupport.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <vector>

using Torvin::DataChannelFragmentHelper::BuildAndSendFragments;
using TorvinTest::DecodePiece;
using TorvinTest::LogCapture;
using TorvinTest::NotificationOfSize;

namespace {

// Records the pieces handed to the send function; the call numbered `failAt` (from 1) fails.
struct PieceRecorder {
    std::vector<Quintaris::user_data_fragment> pieces;
    int calls = 0;
    int failAt = 0;

    Torvin::DataChannelFragmentHelper::FragmentSendFunction Send() {
        return [this](const char* data, std::size_t len) -> std::int32_t {
            ++calls;
            if (calls == failAt) {
                return -1;
            }
            pieces.push_back(DecodePiece(std::string(data, len)));
            return static_cast<std::int32_t>(len);
        };
    }
};

Torvin::DataChannelFragmentHelper::SessionIdFunction FixedSessionId(std::uint32_t sid) {
    return [sid] { return sid; };
}

}  // namespace

TEST(FragmentSenderTest, CutsFortyThousandBytesIntoThreePiecesWithProgress) {
    LogCapture log;
    const std::string payload = NotificationOfSize(40000, true);
    PieceRecorder recorder;
    EXPECT_EQ(BuildAndSendFragments(payload.data(), payload.size(), true, 16384, recorder.Send(),
                                    FixedSessionId(1)),
              40000u);

    ASSERT_EQ(recorder.pieces.size(), 3u);
    const std::size_t sizes[] = {16384, 16384, 7232};
    std::string joined;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const Quintaris::user_data_fragment& piece = recorder.pieces[i];
        EXPECT_EQ(piece.sid(), 1u);
        EXPECT_EQ(piece.pid(), i);
        EXPECT_EQ(piece.packets(), 3u);
        EXPECT_EQ(piece.total_size(), 40000u);
        EXPECT_EQ(piece.data().size(), sizes[i]);
        EXPECT_EQ(piece.is_last(), i == 2);
        EXPECT_TRUE(piece.binary());
        joined += piece.data();
    }
    EXPECT_EQ(joined, payload);

    EXPECT_EQ(log.Find("FragSend start payload=40000 serialized=40000 already_wrapped=true "
                       "chunk=16384 packets=3 binary=true")
                  .size(),
              1u);
    EXPECT_EQ(log.Find("FragSend piece sid=1 pid=0/3 slice=16384 off=0 total=40000 last=false "
                       "progress=40.96%")
                  .size(),
              1u);
    EXPECT_EQ(log.Find("FragSend piece sid=1 pid=1/3 slice=16384 off=16384 total=40000 "
                       "last=false progress=81.92%")
                  .size(),
              1u);
    EXPECT_EQ(log.Find("FragSend piece sid=1 pid=2/3 slice=7232 off=32768 total=40000 last=true "
                       "progress=100.00%")
                  .size(),
              1u);
    const auto complete = log.Find(
        "FragSend complete sid=1 payload=40000 serialized=40000 packets=3 chunk=16384 "
        "binary=true");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].function, "Torvin::DataChannelFragmentHelper::BuildAndSendFragments");
}

TEST(FragmentSenderTest, PieceSizeIsClampedToTheLargestPiece) {
    struct Case {
        std::size_t serialized;
        std::uint64_t requested;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {
        {65535, 65536, {65535}},       {65536, 65536, {65535, 1}}, {65536, 0, {65535, 1}},
        {65536, 1u << 20, {65535, 1}}, {10, 4, {4, 4, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.serialized) + " by " + std::to_string(c.requested));
        const std::string payload = NotificationOfSize(c.serialized, false);
        PieceRecorder recorder;
        BuildAndSendFragments(payload.data(), payload.size(), false, c.requested, recorder.Send(),
                              FixedSessionId(3));
        std::vector<std::size_t> sizes;
        for (const auto& piece : recorder.pieces) {
            sizes.push_back(piece.data().size());
            EXPECT_EQ(piece.packets(), c.pieces.size());
        }
        EXPECT_EQ(sizes, c.pieces);
    }
}

TEST(FragmentSenderTest, WrapsUnlessThePayloadAlreadyIsADataChannelNotification) {
    Quintaris::AppNotification otherMember;
    otherMember.mutable_big_data_packet()->set_data("big");
    const std::string wrappedBin = NotificationOfSize(100, true);
    const std::string wrappedText = NotificationOfSize(100, false);
    struct Case {
        const char* name;
        std::string payload;
        bool binaryArgument;
        bool sentUnchanged;
        bool binaryFlag;
    };
    const std::vector<Case> cases = {
        {"already wrapped BIN, text argument", wrappedBin, false, true, true},
        {"already wrapped STRING, binary argument", wrappedText, true, true, false},
        {"another notification member", otherMember.SerializeAsString(), true, false, true},
        {"plain text", "hello", false, false, false},
        {"bytes that do not parse", std::string("\xFF\xFF\xFF", 3), true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PieceRecorder recorder;
        BuildAndSendFragments(c.payload.data(), c.payload.size(), c.binaryArgument, 65536,
                              recorder.Send(), FixedSessionId(1));
        ASSERT_EQ(recorder.pieces.size(), 1u);
        const Quintaris::user_data_fragment& piece = recorder.pieces[0];
        EXPECT_EQ(piece.binary(), c.binaryFlag);
        EXPECT_EQ(piece.total_size(), piece.data().size());
        if (c.sentUnchanged) {
            EXPECT_EQ(piece.data(), c.payload);
        } else {
            Quintaris::AppNotification sent;
            ASSERT_TRUE(sent.ParseFromString(piece.data()));
            ASSERT_EQ(sent.notification_case(), Quintaris::AppNotification::kAppDcMsg);
            EXPECT_EQ(sent.app_dc_msg().data(), c.payload);
            EXPECT_EQ(sent.app_dc_msg().type(), c.binaryFlag ? Quintaris::BIN : Quintaris::STRING);
        }
    }
}

// Every piece's frame is byte for byte what the message serialisers give: the wrapper
// serialised whole, cut at the piece size, each piece serialised as a datachannel. Piece sizes
// below the wrapper's header and payload sizes where a varint length gains a byte included.
TEST(FragmentSenderTest, PieceFramesEqualTheMessageSerialisersOutput) {
    for (const std::size_t size : {1, 115, 116, 127, 128, 16383, 16384, 70000}) {
        std::string payload(size, '\0');  // a zero first byte is never a notification
        for (std::size_t i = 1; i < size; ++i) {
            payload[i] = static_cast<char>(i * 13);
        }
        for (const bool binary : {false, true}) {
            Quintaris::AppNotification notification;
            notification.mutable_app_dc_msg()->set_type(binary ? Quintaris::BIN
                                                               : Quintaris::STRING);
            notification.mutable_app_dc_msg()->set_data(payload);
            const std::string wrapped = notification.SerializeAsString();
            for (const std::uint64_t chunk :
                 {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{16384}, std::uint64_t{65535}}) {
                SCOPED_TRACE(std::to_string(size) + " bytes, binary " + std::to_string(binary) +
                             ", pieces of " + std::to_string(chunk));
                if (wrapped.size() / chunk > 2000) {
                    continue;  // enough pieces of one byte have been compared
                }
                std::vector<std::string> frames;
                BuildAndSendFragments(
                    payload.data(), payload.size(), binary, chunk,
                    [&frames](const char* data, std::size_t len) {
                        frames.emplace_back(data, len);
                        return static_cast<std::int32_t>(len);
                    },
                    FixedSessionId(300));
                const std::size_t packets = (wrapped.size() + chunk - 1) / chunk;
                ASSERT_EQ(frames.size(), packets);
                for (std::size_t pid = 0; pid < packets; ++pid) {
                    Quintaris::datachannel expected;
                    auto* piece = expected.mutable_user_data_fragment();
                    piece->set_sid(300);
                    piece->set_pid(static_cast<std::uint32_t>(pid));
                    piece->set_packets(static_cast<std::uint32_t>(packets));
                    piece->set_total_size(wrapped.size());
                    piece->set_data(wrapped.substr(pid * chunk, chunk));
                    piece->set_is_last(pid + 1 == packets);
                    piece->set_binary(binary);
                    std::string frame;
                    ASSERT_TRUE(Torvin::WriteDataChannelFrame(expected, frame));
                    ASSERT_EQ(frames[pid], frame) << "piece " << pid;
                }
            }
        }
    }
}

TEST(FragmentSenderTest, AFailedPieceEndsThePayload) {
    LogCapture log;
    const std::string payload = NotificationOfSize(40000, true);
    PieceRecorder recorder;
    recorder.failAt = 2;
    EXPECT_EQ(BuildAndSendFragments(payload.data(), payload.size(), true, 16384, recorder.Send(),
                                    FixedSessionId(4)),
              40000u);
    EXPECT_EQ(recorder.calls, 2);
    ASSERT_EQ(recorder.pieces.size(), 1u);

    std::vector<std::string> tail;
    for (const auto& line : log.Lines()) {
        if (line.level >= spdlog::level::info) {
            tail.push_back(line.text);
        }
    }
    EXPECT_THAT(tail, testing::ElementsAre(
                          testing::StartsWith("FragSend start"),
                          "Fragment send fail sid=4 pid=1 slice=16384 ret=-1",
                          "FragSend complete sid=4 payload=40000 serialized=40000 packets=3 "
                          "chunk=16384 binary=true"));
}

TEST(FragmentSenderTest, ASessionIdOfZeroIsDrawnAgain) {
    std::vector<std::uint32_t> ids = {0, 9, 10};
    std::size_t draws = 0;
    PieceRecorder recorder;
    const std::string payload(100000, 'p');
    BuildAndSendFragments(payload.data(), payload.size(), false, 65535, recorder.Send(),
                          [&] { return ids[draws++]; });
    EXPECT_EQ(draws, 2u);
    ASSERT_EQ(recorder.pieces.size(), 2u);
    EXPECT_EQ(recorder.pieces[0].sid(), 9u);
    EXPECT_EQ(recorder.pieces[1].sid(), 9u);
}

TEST(FragmentSenderTest, AnEmptyPayloadSendsAndLogsNothing) {
    LogCapture log;
    PieceRecorder recorder;
    const char byte = 'x';
    EXPECT_EQ(BuildAndSendFragments(&byte, 0, false, 65536, recorder.Send(), FixedSessionId(1)),
              0u);
    EXPECT_EQ(BuildAndSendFragments(nullptr, 5, false, 65536, recorder.Send(), FixedSessionId(1)),
              0u);
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_TRUE(log.Lines().empty());
}

// A payload whose wrapper would reach 2^31 bytes cannot be serialised: it is reported as 0
// serialised bytes in one piece, and nothing is sent. The payload is a mapping of zero pages that
// is never written, so the test holds no such amount of memory.
TEST(FragmentSenderTest, APayloadTooLargeToWrapSendsNothing) {
    constexpr std::size_t kMapped = (1ull << 31) + 1;
    void* mapped =
        mmap(nullptr, kMapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    struct Case {
        std::uint64_t size;
        bool binary;
    };
    // The largest protobuf message, less the few bytes of the wrapper's header; and 2^31 + 1.
    for (const Case c : {Case{0x7FFFFFFFu - 5, false}, Case{kMapped, true}}) {
        SCOPED_TRACE(c.size);
        LogCapture log;
        PieceRecorder recorder;
        int draws = 0;
        EXPECT_EQ(BuildAndSendFragments(static_cast<const char*>(mapped), c.size, c.binary, 0,
                                        recorder.Send(), [&] { return ++draws, 7u; }),
                  c.size);
        EXPECT_EQ(recorder.calls, 0);
        EXPECT_EQ(draws, 1);
        const std::string size = std::to_string(c.size);
        const std::string binary = c.binary ? "true" : "false";
        std::vector<std::string> lines;
        for (const auto& line : log.Lines()) {
            lines.push_back(line.text);
        }
        EXPECT_THAT(lines, testing::ElementsAre(
                               "FragSend start payload=" + size +
                                   " serialized=0 already_wrapped=false chunk=65535 packets=1 "
                                   "binary=" +
                                   binary,
                               "FragSend complete sid=7 payload=" + size +
                                   " serialized=0 packets=1 chunk=65535 binary=" + binary));
    }
    munmap(mapped, kMapped);
}

// A sink that has no buffer for a piece (its link is out of memory) fails that piece as a failed
// send does.
TEST(FragmentSenderTest, ASinkWithoutABufferFailsThePiece) {
    struct NoSecondBuffer final : Torvin::DataChannelFragmentHelper::FragmentFrameSink {
        std::string buffer;
        int buffers = 0;
        int sends = 0;
        char* FrameBuffer(std::size_t size) override {
            buffer.assign(size, '\0');
            return ++buffers == 2 ? nullptr : buffer.data();
        }
        std::int32_t SendFrame(std::size_t size) override {
            ++sends;
            return static_cast<std::int32_t>(size);
        }
    } sink;
    LogCapture log;
    const std::string payload = NotificationOfSize(40000, true);
    EXPECT_EQ(
        BuildAndSendFragments(payload.data(), payload.size(), true, 16384, sink, FixedSessionId(5)),
        40000u);
    EXPECT_EQ(sink.buffers, 2);
    EXPECT_EQ(sink.sends, 1);
    EXPECT_EQ(log.Find("Fragment send fail sid=5 pid=1 slice=16384 ret=-1").size(), 1u);
}
